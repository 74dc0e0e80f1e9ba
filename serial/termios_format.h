#pragma once
// The terminal interface's names for a line's speed and character format, for every part that opens a
// serial device on Unix itself (the line, the bus monitor's read-only ports).

#include <termios.h>

namespace varnok {

// The Bnnn constant of a baud rate, or B0 when the terminal interface names none.
speed_t termiosSpeed(int baud);

// Puts the data bits (5 to 8), the parity (N E O M S) and one or two stop bits into `t`'s control flags.
// False for a parity it does not know, which leaves the parity off.
bool setTermiosFormat(termios& t, int dataBits, char parity, bool twoStopBits);

} // namespace varnok
