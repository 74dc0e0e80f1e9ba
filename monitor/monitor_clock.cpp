/*
 * Reads the monotonic and real-time clocks in microseconds and turns a wall-clock count into text.
 * Each formatter splits the count into whole seconds, which QDateTime formats, and a six-digit
 * fraction appended by hand, since QDateTime keeps only milliseconds.
 */
#include "monitor/monitor_clock.h"

#include <QDateTime>
#include <QTimeZone>
#include <ctime>

namespace varnok::monitor {

namespace {

qint64 clockUs(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

QString sixDigits(qint64 wallUs) {
    // The second modulo keeps the fraction in 0..999999 before the epoch: -1 µs gives (-1 +
    // 1000000) % 1000000 = 999999.
    const qint64 fraction = ((wallUs % 1000000) + 1000000) % 1000000;
    return QStringLiteral("%1").arg(fraction, 6, 10, QLatin1Char('0'));
}

qint64 wholeSecondsMs(qint64 wallUs) {
    const qint64 fraction = ((wallUs % 1000000) + 1000000) % 1000000;
    // Subtracting that fraction rounds down, so -1 µs becomes -1000 ms, the second that matches
    // the fraction shown.
    return (wallUs - fraction) / 1000;
}

} // namespace

qint64 monotonicUs() {
    return clockUs(CLOCK_MONOTONIC);
}

MonitorClock::MonitorClock() : monotonicStartUs_(monotonicUs()), wallStartUs_(clockUs(CLOCK_REALTIME)) {}

QString isoUtc(qint64 wallUs) {
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(wholeSecondsMs(wallUs), QTimeZone::utc());
    return t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.")) + sixDigits(wallUs) + QLatin1Char('Z');
}

QString timeOfDay(qint64 wallUs) {
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(wholeSecondsMs(wallUs));
    return t.toString(QStringLiteral("HH:mm:ss.")) + sixDigits(wallUs);
}

} // namespace varnok::monitor
