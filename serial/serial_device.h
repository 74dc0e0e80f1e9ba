#pragma once
// Serial devices as the lines open them: what kind a device is, the error number of a failed open, and the
// two lines on a device (one per platform family, behind LineBackend).

#include "serial/line.h"

#include <QSerialPort>
#include <QString>
#include <memory>

namespace varnok {

// Whether a device (path or symlink) is a pseudo-terminal: one carries bytes, not a character format, so
// only the baud rate is applied to it.
bool isPseudoTerminal(const QString& device);

// The number for a failed open: QSerialPort's error, and the system's error number from opening the device
// node (0: the node opens and is a terminal).
int openErrorNumber(QSerialPort::SerialPortError error, int probeErrno);

// The line on Unix: the device's descriptor opened, locked and set up with termios by the line itself, read
// by a reader of its own that can hold notifications back (unix_line_reader.h), written without waiting.
std::unique_ptr<LineBackend> makeUnixSerialLine();
// The line on QSerialPort, for systems without the Unix line.
std::unique_ptr<LineBackend> makeQtSerialLine();

} // namespace varnok
