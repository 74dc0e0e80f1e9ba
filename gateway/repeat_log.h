#pragma once
// Logging a problem that repeats: each distinct one is said once, then, while it lasts, how often it came
// again in each minute ("... (again 57 times in the last minute)"). A minute without it ends it; if it comes
// back, it is said in full again.

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <optional>

namespace varnok::gateway {

// The bookkeeping, with the time passed in (milliseconds of a monotonic clock).
class RepeatCounter {
public:
    static constexpr qint64 kPeriodMs = 60000;

    // One occurrence of the problem `key`; true when it is to be said in full (`text`).
    bool occurred(const QString& key, const QString& text, qint64 nowMs);

    struct Summary {
        QString text;  // as said in full
        quint64 count; // occurrences since it was said, in the last period
    };
    // The periods that have ended by `nowMs`: a summary for each problem that came again in its period; a
    // problem that did not is forgotten.
    QList<Summary> due(qint64 nowMs);
    // When the next period ends; -1 when no problem is being counted.
    qint64 nextDueMs() const;
    // The problem is over (what it concerned works again): it is forgotten, and a summary is returned when
    // it came again since it was last said or summed up.
    std::optional<Summary> forget(const QString& key);

private:
    struct Entry {
        QString text;
        qint64 periodEndMs = 0;
        quint64 count = 0;
    };
    QHash<QString, Entry> entries_;
};

// The same on the event loop, to the gateway's logging category as warnings.
class RepeatLog : public QObject {
    Q_OBJECT
public:
    explicit RepeatLog(QObject* parent = nullptr);

    void warn(const QString& key, const QString& text);
    // The problem is over: a count still owed is said now, and the next occurrence is said in full.
    void forget(const QString& key);

private:
    void flush();
    void schedule();

    RepeatCounter counter_;
    QElapsedTimer clock_;
    QTimer timer_;
};

} // namespace varnok::gateway
