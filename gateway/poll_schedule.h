#pragma once
// Which read goes out next on one line. Pure: the caller passes the time (milliseconds of a monotonic clock)
// and makes the reads; the schedule only decides.
//
// - A group is polled no sooner than its interval after its previous poll started: the interval is a floor,
//   and a late group is polled once, never several times to catch up.
// - The group due longest goes first; among groups due at the same moment the shorter interval goes first.
//   So every device on the line gets its turn, however slow another one is.
// - Due groups of one device and data type whose operands overlap or touch are read in one request (up to 100
//   operands) where that saves frames (the core's frameSpans; bits go one frame each), so an operand wanted
//   by several groups is read once. A group that is about to be due waits for such a group (up to a quarter
//   of its own interval) to be read together with it. A read from D9999 into D10000 goes in two frames.
// - A device is offline after `offlineAfter` consecutive failed polls, and online again at its first
//   success. While offline it is tried once every probeIntervalMs with one of its groups, and its groups
//   are not polled at their own rates.

#include <QList>
#include <QString>
#include <optional>

namespace varnok::gateway {

struct ScheduledGroup {
    int device = 0; // index of the device in the line
    QString type;
    int first = 0;
    int count = 1;
    int intervalMs = 0;
};

struct ScheduledRead {
    int device = 0;
    QString type;
    int first = 0;
    int count = 0;
    QList<int> groups; // the groups this read serves, by index
    bool probe = false;
    qint64 startMs = 0;
};

class PollSchedule {
public:
    static constexpr int kProbeIntervalMs = 2000;

    enum class Status { Unknown, Online, Offline };

    PollSchedule(int deviceCount, int offlineAfter, const QList<ScheduledGroup>& groups);

    // The read to make at `nowMs`, or nothing; then `wakeMs` (when given) receives the moment to ask again,
    // -1 when nothing is ever due.
    std::optional<ScheduledRead> next(qint64 nowMs, qint64* wakeMs = nullptr);
    // Records the outcome of a read `next` gave: `answered` when the device answered with data. Returns the
    // device's new status when it changed.
    std::optional<Status> finished(const ScheduledRead& read, bool answered, qint64 nowMs);
    // The line failed: every device is offline, and not tried, until lineUp(). Returns the devices whose
    // status changed.
    QList<int> lineDown();
    // The line is back: offline devices are tried at once.
    void lineUp(qint64 nowMs);

    Status status(int device) const { return devices_[device].status; }
    const QList<ScheduledGroup>& groups() const { return groups_; }

private:
    struct DeviceState {
        Status status = Status::Unknown;
        int failures = 0;
        qint64 nextProbeMs = 0;
        int probeGroup = -1; // the group with the shortest interval
    };

    qint64 readyMs(int group) const;

    QList<ScheduledGroup> groups_;
    QList<QList<int>> family_;   // per group: the other groups of its device and data type
    QList<QList<int>> partners_; // of those, the ones it can be read with
    QList<qint64> nextDueMs_;
    QList<DeviceState> devices_;
    int offlineAfter_;
};

} // namespace varnok::gateway
