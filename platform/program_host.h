#pragma once
// The ambient side of a host program: one ProgramHost per control instance answers its run mode and its
// name, passes property-changed notifications on, and sounds the system beep.

#include "platform/com.h"

#include <functional>
#include <optional>

namespace varnok::platform {

class ProgramHost : public IAmbientHost {
public:
    // A running program answers user mode True; a form designer sets False.
    explicit ProgramHost(QString displayName = {}, std::optional<bool> userMode = true);

    void setUserMode(std::optional<bool> userMode) { userMode_ = userMode; }
    void setDisplayName(const QString& name) { displayName_ = name; }
    // Called with the property name on every change notification (a designer marks its form dirty).
    void setPropertyChangedHandler(std::function<void(const QString&)> handler) {
        onChanged_ = std::move(handler);
    }

    std::optional<bool> UserMode() override { return userMode_; }
    QString DisplayName() override { return displayName_; }
    void PropertyChanged(const QString& name) override;
    // QApplication::beep().
    void Beep() override;

private:
    QString displayName_;
    std::optional<bool> userMode_;
    std::function<void(const QString&)> onChanged_;
};

} // namespace varnok::platform
