#pragma once
// The kernel's RS-485 mode of a serial device (Linux TIOCSRS485): the driver switches the transmitter on
// for sending, with delays before and after, so that a two-wire line needs no direction switching of ours.

#include <QString>

namespace varnok {

struct Rs485Options {
    bool enabled = false;
    bool rtsOnSend = true; // RTS active while sending (else while not sending)
    int delayBeforeSendMs = 0;
    int delayAfterSendMs = 0;

    bool operator==(const Rs485Options& o) const {
        return enabled == o.enabled && rtsOnSend == o.rtsOnSend && delayBeforeSendMs == o.delayBeforeSendMs &&
               delayAfterSendMs == o.delayAfterSendMs;
    }
};

// The fields of the kernel's structure as the options fill them (a seam: tests check it without a device).
struct Rs485Fields {
    unsigned flags = 0;
    unsigned delayRtsBeforeSend = 0;
    unsigned delayRtsAfterSend = 0;
};
Rs485Fields rs485Fields(const Rs485Options& options);
Rs485Options rs485Options(const Rs485Fields& fields);

// Sets RS-485 mode on the open descriptor as `wanted` says and reads back what the driver took (kernels
// round the delays, and some refuse parts). Returns 0, or the system's error number when the device refuses
// the mode (a pseudo-terminal or a plain serial port does). With `wanted.enabled` false nothing is asked
// of the device and `taken` is `wanted`.
int applyRs485(int fd, const Rs485Options& wanted, Rs485Options* taken);

} // namespace varnok
