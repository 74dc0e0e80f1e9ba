/*
 * Logs a repeating problem once in full and then only counts its repeats, one period at a time.
 * RepeatCounter keeps one entry per caller's key, holding the first text, a count of repeats and
 * the end of the current period. RepeatLog feeds it times from a QElapsedTimer started at
 * construction. It arms a single-shot QTimer for the earliest period end, and each timeout logs
 * the summaries that are due and arms the timer again. forget drops a key at once and logs any
 * count it still owes.
 */
#include "gateway/repeat_log.h"

#include "gateway/gateway_log.h"

#include <algorithm>

namespace varnok::gateway {

// An existing key only has its count raised and keeps its stored text. A new key starts with count
// 0 and a period ending 60000 ms from now.
bool RepeatCounter::occurred(const QString& key, const QString& text, qint64 nowMs) {
    const auto it = entries_.find(key);
    if (it != entries_.end()) {
        ++it->count;
        return false;
    }
    entries_.insert(key, Entry{text, nowMs + kPeriodMs, 0});
    return true;
}

// Entries whose period has not ended are left as they are. An ended period with no repeats drops
// the entry. An ended period with repeats yields a summary, resets the count and starts the next
// period.
QList<RepeatCounter::Summary> RepeatCounter::due(qint64 nowMs) {
    QList<Summary> out;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->periodEndMs > nowMs) {
            ++it;
        } else if (it->count == 0) {
            it = entries_.erase(it); // a quiet period: it is over
        } else {
            out.append({it->text, it->count});
            it->count = 0;
            // The next period follows on from this one (once, however late this is asked).
            it->periodEndMs = std::max(it->periodEndMs + kPeriodMs, nowMs + 1);
            ++it;
        }
    }
    return out;
}

// Both an unknown key and a key with no repeats give nullopt; in either case the entry is gone
// afterwards.
std::optional<RepeatCounter::Summary> RepeatCounter::forget(const QString& key) {
    const auto it = entries_.constFind(key);
    if (it == entries_.cend()) {
        return std::nullopt;
    }
    // The entry is copied before the erase because the iterator is no longer valid after it.
    const Entry entry = *it;
    entries_.erase(it);
    if (entry.count == 0) {
        return std::nullopt;
    }
    return Summary{entry.text, entry.count};
}

// The earliest period end is found by a linear scan. Stored ends are always positive, so -1 can
// only mean the hash is empty.
qint64 RepeatCounter::nextDueMs() const {
    qint64 next = -1;
    for (const Entry& entry : entries_) {
        if (next < 0 || entry.periodEndMs < next) {
            next = entry.periodEndMs;
        }
    }
    return next;
}

// The clock starts here, so every time value passed to the counter is in milliseconds since this
// object was made.
RepeatLog::RepeatLog(QObject* parent) : QObject(parent) {
    clock_.start();
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &RepeatLog::flush);
}

void RepeatLog::warn(const QString& key, const QString& text) {
    // Only the first occurrence of a key is logged at once. Later ones show up as counts such as
    // "(again 1 time in the last minute)".
    if (counter_.occurred(key, text, clock_.elapsed())) {
        qCWarning(lcGateway).noquote() << text;
    }
    // Scheduling here gives a newly inserted key a pending timeout.
    schedule();
}

void RepeatLog::forget(const QString& key) {
    if (const std::optional<RepeatCounter::Summary> summary = counter_.forget(key)) {
        qCWarning(lcGateway).noquote()
            << QStringLiteral("%1 (again %2 %3 before it ended)")
                   .arg(summary->text)
                   .arg(summary->count)
                   .arg(summary->count == 1 ? QStringLiteral("time") : QStringLiteral("times"));
    }
}

void RepeatLog::flush() {
    // Each summary describes one ended period, and due has already reset its count.
    for (const RepeatCounter::Summary& summary : counter_.due(clock_.elapsed())) {
        qCWarning(lcGateway).noquote()
            << QStringLiteral("%1 (again %2 %3 in the last minute)")
                   .arg(summary.text)
                   .arg(summary.count)
                   .arg(summary.count == 1 ? QStringLiteral("time") : QStringLiteral("times"));
    }
    schedule();
}

void RepeatLog::schedule() {
    const qint64 next = counter_.nextDueMs();
    if (next < 0) {
        timer_.stop();
    } else if (!timer_.isActive()) {
        // A running timer is left alone. A new entry ends a full period after now, so it never
        // ends before the pending timeout. An end that is already past gives 0, and the timer
        // fires at once. forget does not reschedule, so a timeout may find nothing due; schedule
        // then stops the timer or arms it again.
        timer_.start(int(std::max<qint64>(0, next - clock_.elapsed())));
    }
}

} // namespace varnok::gateway
