#pragma once
// Opening a serial device to listen only: read-only, raw (no echo, nothing translated), with the line's
// speed and character format. Opened read-only, the device cannot be written through the descriptor; raw,
// the terminal layer echoes nothing back onto the line either. On a pseudo-terminal only the speed is set,
// as for every line of ours.

#include "serial/mscomm.h"

#include <QString>

namespace varnok::monitor {

// The descriptor (non-blocking, closed on exec), or -1 with `error` saying why: the device and the system's
// reason.
int openListenPort(const QString& device, const LineSettings& settings, QString* error);

} // namespace varnok::monitor
