#pragma once
// A host for tests: answers run mode and the instance name, and records every change notification, beep
// and event in one ordered log ("busy 1", "changed Busy_Flag", "beep", "read R1|0|D|...|0", ...).

#include "platform/com.h"

#include <QStringList>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

// Readable failure messages for texts: control characters shown by their code.
inline void PrintTo(const QString& text, std::ostream* os) {
    std::string out = "\"";
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e) {
            char code[8];
            std::snprintf(code, sizeof code, "<%02X>", c.unicode());
            out += code;
        } else {
            out += static_cast<char>(c.unicode());
        }
    }
    *os << out << "\"";
}

namespace varnok::test {

class RecordingHost : public platform::IAmbientHost, public platform::IEventSink {
public:
    std::optional<bool> userMode = true;
    QString displayName = QStringLiteral("Idec_driver1");
    QStringList log;
    // Called after each event has been logged, inside the control's raising of it.
    std::function<void(int dispId, const QStringList& args)> onEvent;

    std::optional<bool> UserMode() override { return userMode; }
    QString DisplayName() override { return displayName; }
    void PropertyChanged(const QString& name) override;
    void Beep() override;
    void Event(int dispId, const QStringList& args) override;

    // Only the events, in order.
    QStringList events() const;
    int count(const QString& entry) const { return log.count(entry); }
    void clear() { log.clear(); }
};

// Runs the event loop until `done` holds or `timeoutMs` passes; returns whether it holds.
bool waitFor(const std::function<bool()>& done, int timeoutMs = 5000);

} // namespace varnok::test
