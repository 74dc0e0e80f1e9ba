#pragma once
// A listener on a line that someone else drives: one port that hears both directions (a two-wire RS-485
// line, or a tap), or two ports for the two halves of an RS-232 Y-cable. It never writes a byte: the ports
// are opened read-only and raw.
//
// Frames are cut and paired as frame_splitter.h and exchange_tracker.h say. Each frame is timed at its
// first character. To keep a slow line from waking the listener once per character, it wakes at the first
// character of a command and then holds its ports until the rest of the command can be there at the line's
// speed, then the whole of its reply (when a master repeats itself, the last exchanges' shape tells both at
// the first character), and again for what is still missing.
// Characters that came together in one read are timed at the line's speed: those of frames that ended during
// a hold as soon as the line could carry them after its start, the others back from the last, which came
// when it was read. A line that brings characters faster than its speed (a pseudo-terminal fed at once) is
// not held.

#include "monitor/exchange_tracker.h"
#include "monitor/frame_splitter.h"
#include "monitor/monitor_clock.h"
#include "serial/mscomm.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

class QSocketNotifier;

namespace varnok::monitor {

class PortWaiter;

struct ListenerSettings {
    QStringList ports; // one or two: device paths, or COM1 to COM4 as the client maps them
    QString settings = QStringLiteral("9600,e,7,1");
    int timeoutMs = 500; // a command with no reply ended within this is "no reply"
};

class LineListener : public QObject {
    Q_OBJECT
public:
    explicit LineListener(const ListenerSettings& settings, QObject* parent = nullptr);
    ~LineListener() override;

    // Checks the settings text; false with `error` when it is not valid (nothing is opened).
    bool setUp(QString* error);
    // Opens every port. False with `error` (the device and the reason) when one cannot be opened; then none
    // is open.
    bool open(QString* error);
    // Closes the ports; a command still waiting is dropped, not reported.
    void close();
    bool isOpen() const { return !ports_.empty(); }

    const MonitorClock& clock() const { return clock_; }
    // One character's time on the line, in microseconds, and the line's speed.
    double characterUs() const { return characterUs_; }
    int bitsPerCharacter() const { return bitsPerCharacter_; }
    int baud() const { return lineSettings_.baud; }
    // Characters heard on all ports, and those among them skipped as garbage.
    quint64 bytesSeen() const;
    quint64 garbageBytes() const;

signals:
    // Every frame, in the order of their first characters.
    void frameSeen(const varnok::monitor::WireFrame& frame);
    // Every exchange, when it ends.
    void exchangeSeen(const varnok::monitor::Exchange& exchange);
    // A port failed (the device went away); the listener has closed every port.
    void failed(const QString& reason);

private:
    struct Port;
    void onActivity();
    // Reads every port, pairs what they completed, and says it; false when the listener was closed
    // meanwhile.
    bool drain();
    bool readPort(Port& port);
    void stamp(Port& port, QByteArrayView bytes, bool afterHold, qint64 nowUs);
    void hold(qint64 nowUs);
    bool deliver();

    ListenerSettings settings_;
    LineSettings lineSettings_;
    int bitsPerCharacter_ = 10;
    double characterUs_ = 1000;
    MonitorClock clock_;
    std::vector<std::unique_ptr<Port>> ports_;
    std::unique_ptr<PortWaiter> waiter_;
    std::unique_ptr<QSocketNotifier> notifier_;
    ExchangeTracker tracker_;
    // The shape of the last exchange, which the next one most likely repeats (a master polls): the lengths
    // of its command and its reply (0 when it had none).
    int lastCommandLength_ = 0;
    int lastReplyLength_ = 0;
    bool repeated_ = false;  // the last two exchanges had one shape
    qint64 fastUntilUs_ = 0; // no holds until then: the line was faster than its speed
    std::vector<WireFrame> frames_;
    std::vector<Exchange> exchanges_;
    quint64 closedBytes_ = 0; // of ports closed before
    quint64 closedGarbage_ = 0;
    bool delivering_ = false;
    QString failure_;
};

} // namespace varnok::monitor
