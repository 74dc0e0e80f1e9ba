#pragma once
// The listener's clock: frames are timed on the monotonic clock, so that latencies never jump with the
// system's time; their wall-clock time is the time of day when the clock was made, plus what has run since.

#include <QString>
#include <QtGlobal>

namespace varnok::monitor {

// Microseconds of the monotonic clock.
qint64 monotonicUs();

class MonitorClock {
public:
    MonitorClock();
    // Microseconds since the epoch (UTC) of a monotonic reading.
    qint64 wallUs(qint64 monotonicUs) const { return wallStartUs_ + (monotonicUs - monotonicStartUs_); }

private:
    qint64 monotonicStartUs_;
    qint64 wallStartUs_;
};

// "2026-03-02T09:15:04.250123Z": ISO 8601, UTC, microseconds.
QString isoUtc(qint64 wallUs);
// "09:15:04.250123": the time of day, local, microseconds.
QString timeOfDay(qint64 wallUs);

} // namespace varnok::monitor
