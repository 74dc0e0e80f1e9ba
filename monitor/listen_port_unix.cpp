// Opening a serial device to listen only, on Unix.

#include "monitor/listen_port.h"

#include "serial/termios_format.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>

namespace varnok::monitor {

namespace {

QString reason() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

int openListenPort(const QString& device, const LineSettings& settings, QString* error) {
    const int fd =
        ::open(QFile::encodeName(device).constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = QStringLiteral("%1: %2").arg(device, reason());
        return -1;
    }
    const auto fail = [&](const QString& why) {
        *error = QStringLiteral("%1: %2").arg(device, why);
        ::close(fd);
        return -1;
    };
    termios t{};
    if (!::isatty(fd) || ::tcgetattr(fd, &t) != 0) {
        return fail(QStringLiteral("not a serial device"));
    }
    // Raw at once: a character that came before this would otherwise be echoed back onto the line.
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    const bool pty = isPseudoTerminal(device);
    const speed_t speed = termiosSpeed(settings.baud);
    if (speed != B0) {
        ::cfsetispeed(&t, speed);
        ::cfsetospeed(&t, speed);
    } else if (!pty) {
        return fail(QStringLiteral("baud rate %1 is not one the device takes").arg(settings.baud));
    }
    if (!pty) {
        // A parity it does not know listens without one, as before.
        setTermiosFormat(t, settings.dataBits, settings.parity, settings.stopBits > 1);
    }
    if (::tcsetattr(fd, TCSANOW, &t) != 0 && !pty) {
        return fail(QStringLiteral("line format refused: %1").arg(reason()));
    }
    // What came before: characters of a frame half heard, and any echo the terminal queued before it was raw.
    ::tcflush(fd, TCIOFLUSH);
    return fd;
}

PortWaiter::~PortWaiter() {
    if (timerFd_ >= 0) {
        ::close(timerFd_);
    }
    if (waitFd_ >= 0) {
        ::close(waitFd_);
    }
}

bool PortWaiter::open(QString* error) {
    waitFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    timerFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = 2; // the wake-up; ports are 0 and 1
    if (waitFd_ < 0 || timerFd_ < 0 || ::epoll_ctl(waitFd_, EPOLL_CTL_ADD, timerFd_, &event) != 0) {
        *error = QStringLiteral("cannot wait for the ports: %1").arg(reason());
        return false;
    }
    return true;
}

bool PortWaiter::add(int fd, int index) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = std::uint32_t(index);
    if (index < 0 || index > 1 || ::epoll_ctl(waitFd_, EPOLL_CTL_ADD, fd, &event) != 0) {
        return false;
    }
    fds_[index] = fd;
    watching_[index] = true;
    return true;
}

void PortWaiter::setWatching(int index, bool on) {
    if (watching_[index] == on) {
        return;
    }
    // Not watched, a port still reports a hang-up: a failed device is never held back unseen.
    epoll_event event{};
    event.events = on ? std::uint32_t(EPOLLIN) : 0u;
    event.data.u32 = std::uint32_t(index);
    ::epoll_ctl(waitFd_, EPOLL_CTL_MOD, fds_[index], &event);
    watching_[index] = on;
}

void PortWaiter::wakeAt(qint64 monotonicUs) {
    if (monotonicUs == wakeUs_) {
        return;
    }
    wakeUs_ = monotonicUs;
    // Absolute; a moment already past fires at once, and zero disarms.
    itimerspec when{};
    if (monotonicUs >= 0) {
        const qint64 at = std::max<qint64>(monotonicUs, 1);
        when.it_value.tv_sec = time_t(at / 1000000);
        when.it_value.tv_nsec = long(at % 1000000) * 1000;
    }
    ::timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &when, nullptr);
}

void PortWaiter::takeWakeUp(qint64 nowUs, bool anyway) {
    if (wakeUs_ < 0 || (nowUs < wakeUs_ && !anyway)) {
        return;
    }
    std::uint64_t expirations = 0;
    if (::read(timerFd_, &expirations, sizeof expirations) > 0 || nowUs >= wakeUs_) {
        wakeUs_ = -1; // spent: a timer descriptor fires once
    }
}

} // namespace varnok::monitor
