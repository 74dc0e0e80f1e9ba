/*
 * Two helpers that turn line settings into terminal interface values: a baud rate into its speed
 * constant, and a character format into control flags. Both only edit values; applying them to a
 * descriptor is the caller's job.
 */
#include "serial/termios_format.h"

namespace varnok {

// Searches a table that holds only the speeds this system defines; 460800, say, gives B460800
// where that constant exists and B0 elsewhere.
speed_t termiosSpeed(int baud) {
    static constexpr struct {
        int baud;
        speed_t speed;
    } kSpeeds[] = {
        {50, B50},           {75, B75},         {110, B110},       {134, B134},     {150, B150},
        {200, B200},         {300, B300},       {600, B600},       {1200, B1200},   {1800, B1800},
        {2400, B2400},       {4800, B4800},     {9600, B9600},     {19200, B19200}, {38400, B38400},
        {57600, B57600},     {115200, B115200}, {230400, B230400},
#ifdef B460800
        {460800, B460800},
#endif
#ifdef B500000
        {500000, B500000},
#endif
#ifdef B576000
        {576000, B576000},
#endif
#ifdef B921600
        {921600, B921600},
#endif
#ifdef B1000000
        {1000000, B1000000},
#endif
#ifdef B1152000
        {1152000, B1152000},
#endif
#ifdef B1500000
        {1500000, B1500000},
#endif
#ifdef B2000000
        {2000000, B2000000},
#endif
    };
    for (const auto& entry : kSpeeds) {
        if (entry.baud == baud) {
            return entry.speed;
        }
    }
    return B0;
}

bool setTermiosFormat(termios& t, int dataBits, char parity, bool twoStopBits) {
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    // Clamps dataBits: below 5 gives CS5, above 8 gives CS8, and 7 gives index 2, CS7.
    t.c_cflag = (t.c_cflag & ~tcflag_t(CSIZE)) | kSizes[dataBits < 5 ? 0 : dataBits > 8 ? 3 : dataBits - 5];
    // Clears the previous format's bits first, so none of them survive.
    t.c_cflag &= ~tcflag_t(PARENB | PARODD | CSTOPB);
#ifdef CMSPAR
    t.c_cflag &= ~tcflag_t(CMSPAR);
#endif
    bool known = true;
    switch (parity) {
    case 'E':
        t.c_cflag |= PARENB;
        break;
    case 'O':
        t.c_cflag |= PARENB | PARODD;
        break;
#ifdef CMSPAR
    // Without CMSPAR, 'M' and 'S' reach the default case and return false.
    case 'M':
        t.c_cflag |= PARENB | PARODD | CMSPAR;
        break;
    case 'S':
        t.c_cflag |= PARENB | CMSPAR;
        break;
#endif
    case 'N':
        break;
    default:
        known = false;
    }
    if (twoStopBits) {
        t.c_cflag |= CSTOPB;
    }
    return known;
}

} // namespace varnok
