// A baud rate without a Bnnn constant, on Linux: the kernel's termios2 takes any rate (BOTHER). Its
// structure clashes with the C library's termios, so it lives in a file of its own.

#include <asm/termbits.h>
#include <cerrno>
#include <sys/ioctl.h>

namespace varnok {

int setCustomBaud(int fd, int baud) {
    struct termios2 t {};
    if (::ioctl(fd, TCGETS2, &t) != 0) {
        return errno;
    }
    t.c_cflag &= ~tcflag_t(CBAUD);
    t.c_cflag |= BOTHER;
    t.c_ispeed = static_cast<speed_t>(baud);
    t.c_ospeed = static_cast<speed_t>(baud);
    if (::ioctl(fd, TCSETS2, &t) != 0) {
        return errno;
    }
    struct termios2 back {};
    if (::ioctl(fd, TCGETS2, &back) != 0) {
        return errno;
    }
    return back.c_ospeed == static_cast<speed_t>(baud) ? 0 : EINVAL;
}

} // namespace varnok
