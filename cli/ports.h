#pragma once
// Serial ports: the device a port name stands for, and the list the ports command prints.

#include "cli/arguments.h"

#include <QString>

namespace varnok::cli {

// The device a port name opens: COM1 to COM4 (any case) through VARNOK_COM<n>, else /dev/ttyS<n-1>, as the
// client maps them; any other name as it is.
QString portDevice(const QString& port);

// The stable names of serial devices: the links in `folder` (the system's /dev/serial/by-id by default),
// each with the device it leads to, sorted by name. A USB adapter keeps its name there when it comes back
// as another ttyUSB.
struct StableName {
    QString link;
    QString device;
};
QList<StableName> stableNames(const QString& folder = QStringLiteral("/dev/serial/by-id"));

// Prints the serial ports the system knows and the COM1 to COM4 mapping; returns the exit code.
int listPorts(const Invocation& options);

} // namespace varnok::cli
