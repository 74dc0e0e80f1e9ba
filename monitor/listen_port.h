#pragma once
// Opening a serial device to listen only: read-only, raw (no echo, nothing translated), with the line's
// speed and character format. Opened read-only, the device cannot be written through the descriptor; raw,
// the terminal layer echoes nothing back onto the line either. On a pseudo-terminal only the speed is set,
// as for every line of ours.

#include "serial/mscomm.h"

#include <QString>
#include <QtGlobal>

namespace varnok::monitor {

// The descriptor (non-blocking, closed on exec), or -1 with `error` saying why: the device and the system's
// reason.
int openListenPort(const QString& device, const LineSettings& settings, QString* error);

// Waiting for a listener's ports: one descriptor for the event loop, behind which each port can be held
// back and one wake-up set to the microsecond. Holding a port back and letting it go cost a system call each
// and never touch the event loop's own registrations.
class PortWaiter {
public:
    PortWaiter() = default;
    ~PortWaiter();
    PortWaiter(const PortWaiter&) = delete;
    PortWaiter& operator=(const PortWaiter&) = delete;

    // False with `error` when the system refuses.
    bool open(QString* error);
    // The descriptor that is readable whenever a watched port has characters or the wake-up is due.
    int handle() const { return waitFd_; }
    // Watches `fd` as port `index` (0 or 1). False when the system refuses.
    bool add(int fd, int index);
    void setWatching(int index, bool on);
    // The wake-up, on the monotonic clock (monotonicUs()); -1 for none.
    void wakeAt(qint64 monotonicUs);
    // Takes the wake-up when it is due at `nowUs` (or `anyway`), so that the handle stops being readable for
    // it; the ports stop being readable for characters when they are read.
    void takeWakeUp(qint64 nowUs, bool anyway = false);

private:
    int waitFd_ = -1;
    int timerFd_ = -1;
    int fds_[2] = {-1, -1};
    bool watching_[2] = {false, false};
    qint64 wakeUs_ = -1;
};

} // namespace varnok::monitor
