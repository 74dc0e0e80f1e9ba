#pragma once
// One serial line of the gateway: its client, its poll schedule, and the writes that come for its devices.
// One request at a time goes to the client, writes before reads, so that writes never wait behind a queue of
// reads, the schedule decides each next read with what it knows then, and a write whose time has run out is
// refused at the moment it would have gone out.

#include "gateway/gateway_config.h"
#include "gateway/poll_schedule.h"
#include "gateway/repeat_log.h"

#include <varnok/client.h>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <deque>
#include <functional>

namespace varnok::gateway {

class LinePoller : public QObject {
    Q_OBJECT
public:
    LinePoller(const LineConfig& config, const QString& name, QObject* parent = nullptr);
    ~LinePoller() override;

    // Opens the line and starts polling. A line that cannot be opened is tried again with a backoff from
    // 0.5 s doubling to 10 s; its devices are offline meanwhile.
    void start();
    // Stops polling and closes the line; requests in flight finish as aborted.
    void stop();

    static constexpr int kMaxQueuedWrites = 64;

    // The outcome of a write: "0", the control's result code, or the client's result name where the control
    // has none ("LineDown", "Aborted", ...); or "refused" when it was not sent (with `reason`).
    struct WriteOutcome {
        QString result;
        QString reason;
    };
    static WriteOutcome outcomeOf(const Reply& reply);

    // Writes one value once the line is free, before any read; `done` receives the outcome. A write still
    // waiting when `deadline` passes is refused instead of sent, as is one that finds kMaxQueuedWrites
    // waiting. Writes to a line that is not open go to the client at once, which fails them.
    void write(int device, const QString& type, int operand, int value, QDeadlineTimer deadline,
               const std::function<void(const WriteOutcome&)>& done);
    // Writes values to consecutive operands from `first` on, as one request, in the same way.
    void write(int device, const QString& type, int first, const QList<int>& values, QDeadlineTimer deadline,
               const std::function<void(const WriteOutcome&)>& done);

    const LineConfig& config() const { return config_; }
    PollSchedule::Status status(int device) const { return schedule_.status(device); }
    Client::State clientState() const { return client_.state(); }
    bool isRunning() const { return running_; }
    // The client's statistics, per device number.
    QVariantMap statistics() const { return client_.statistics(); }
    // The groups, as the schedule numbers them: which device (index) and which poll of it each one is, or
    // which tag (then poll is -1). A device's polls come before its tags.
    struct GroupRef {
        int device = 0;
        int poll = 0;
        int tag = -1;
    };
    const QList<GroupRef>& groupRefs() const { return groupRefs_; }

    // The line's client, for the faces that put requests of their own on the line (the Modbus server).
    Client& client() { return client_; }
    // A request such a face put on the client finished, for the device with this index on the line: it counts
    // for the device as its polls and writes do (answered). -1, a device the line does not list, counts for
    // none.
    void requestFinished(int device, const Reply& reply);
    // The clock of the schedule's times (ScheduledRead::startMs).
    qint64 clockMs() const { return now(); }

signals:
    // A read succeeded: `values` holds one value per operand of `read` (first .. first + count - 1).
    void polled(const varnok::gateway::ScheduledRead& read, const QList<int>& values);
    void statusChanged(int device, varnok::gateway::PollSchedule::Status status);
    // Every finished request, reads and writes, of the device (by its index on the line).
    void answered(int device, const varnok::Reply& reply);
    // A write made through write() finished, whatever its outcome (`device` is an index, as in
    // statusChanged).
    void wrote(int device);

private:
    struct PendingWrite {
        int device = 0;
        QString type;
        int operand = 0;
        QList<int> values;
        QDeadlineTimer deadline;
        std::function<void(const WriteOutcome&)> done;
    };

    void pump();
    // The first write still in time goes out (those whose deadline passed are refused); false when none.
    bool sendWrite();
    // `holdsLine`: the write is the one request the poller has in the client.
    void sendWrite(PendingWrite write, bool holdsLine);
    void flushWrites();
    void onFinished(Reply* reply, const ScheduledRead& issued);
    void onStateChanged(Client::State state);
    void tryOpen();
    void reportDown();
    // The line cannot be opened or failed (said once, then counted), or works again.
    void lineProblem(const QString& problem, const QString& text);
    void lineWorks();
    qint64 now() const { return clock_.elapsed(); }

    LineConfig config_;
    QString name_;
    Client client_;
    QList<GroupRef> groupRefs_; // filled while schedule_ is made: declared before it
    PollSchedule schedule_;
    QElapsedTimer clock_;
    QTimer wakeTimer_;
    QTimer openTimer_;
    int openDelayMs_ = 500;
    QString lineProblem_; // what is wrong with the line itself now, as its repeats are keyed
    RepeatLog repeats_;   // problems of the line and refusals of its controllers: once, then counted
    std::deque<PendingWrite> writes_;
    bool running_ = false;
    bool inFlight_ = false;
};

} // namespace varnok::gateway
