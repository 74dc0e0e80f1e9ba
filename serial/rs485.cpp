/*
 * Converts RS-485 options to and from the kernel structure's fields and asks the driver for the
 * mode on an open descriptor. applyRs485 builds the structure through rs485Fields, sets it, reads
 * it back and turns that into options through rs485Options, so the caller sees what the driver
 * actually took. Off Linux the flag bits are local values, so the field conversion still works,
 * while applying the mode fails.
 */
#include "serial/rs485.h"

#include <algorithm>
#include <cerrno>

#ifdef Q_OS_LINUX
#include <linux/serial.h>
#include <sys/ioctl.h>
#endif

namespace varnok {

namespace {

#ifdef Q_OS_LINUX
constexpr unsigned kEnabled = SER_RS485_ENABLED;
constexpr unsigned kRtsOnSend = SER_RS485_RTS_ON_SEND;
constexpr unsigned kRtsAfterSend = SER_RS485_RTS_AFTER_SEND;
#else
constexpr unsigned kEnabled = 1u << 0;
constexpr unsigned kRtsOnSend = 1u << 1;
constexpr unsigned kRtsAfterSend = 1u << 2;
#endif

// Negative delays become 0 before the unsigned conversion: -5 gives 0.
unsigned milliseconds(int ms) {
    return static_cast<unsigned>(std::max(ms, 0));
}

} // namespace

Rs485Fields rs485Fields(const Rs485Options& options) {
    Rs485Fields f;
    // Disabled options give all-zero fields, delays included.
    if (!options.enabled) {
        return f;
    }
    // RTS is the transmitter's enable: asserted while sending, released after, or the other way round.
    f.flags = kEnabled | (options.rtsOnSend ? kRtsOnSend : kRtsAfterSend);
    f.delayRtsBeforeSend = milliseconds(options.delayBeforeSendMs);
    f.delayRtsAfterSend = milliseconds(options.delayAfterSendMs);
    return f;
}

Rs485Options rs485Options(const Rs485Fields& fields) {
    Rs485Options o;
    o.enabled = (fields.flags & kEnabled) != 0;
    o.rtsOnSend = (fields.flags & kRtsOnSend) != 0;
    o.delayBeforeSendMs = static_cast<int>(fields.delayRtsBeforeSend);
    o.delayAfterSendMs = static_cast<int>(fields.delayRtsAfterSend);
    return o;
}

int applyRs485(int fd, const Rs485Options& wanted, Rs485Options* taken) {
    if (!wanted.enabled) {
        *taken = wanted;
        return 0;
    }
#ifdef Q_OS_LINUX
    const Rs485Fields fields = rs485Fields(wanted);
    serial_rs485 conf{};
    conf.flags = fields.flags;
    conf.delay_rts_before_send = fields.delayRtsBeforeSend;
    conf.delay_rts_after_send = fields.delayRtsAfterSend;
    if (::ioctl(fd, TIOCSRS485, &conf) != 0) {
        return errno;
    }
    // The read-back catches delays the driver rounded or flags it dropped.
    serial_rs485 back{};
    if (::ioctl(fd, TIOCGRS485, &back) != 0) {
        return errno;
    }
    *taken = rs485Options({back.flags, back.delay_rts_before_send, back.delay_rts_after_send});
    if (!taken->enabled) {
        return EINVAL; // the driver took the request but left the mode off
    }
    return 0;
#else
    (void)fd;
    (void)taken;
    return ENOTSUP;
#endif
}

} // namespace varnok
