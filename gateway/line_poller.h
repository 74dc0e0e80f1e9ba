#pragma once
// One serial line of the gateway: its client, its poll schedule, and the writes that come for its devices.
// One read at a time goes to the client, so that writes (first in the client's queue) never wait behind a
// queue of reads and the schedule decides each next read with what it knows then.

#include "gateway/gateway_config.h"
#include "gateway/poll_schedule.h"

#include <varnok/client.h>

#include <QElapsedTimer>
#include <QObject>
#include <QSet>
#include <QTimer>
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

    // Writes one value; `done` receives the finished reply (which is deleted after it returns).
    void write(int device, const QString& type, int operand, int value,
               const std::function<void(const Reply&)>& done);

    const LineConfig& config() const { return config_; }
    PollSchedule::Status status(int device) const { return schedule_.status(device); }
    // The client's statistics, per device number.
    QVariantMap statistics() const { return client_.statistics(); }
    // The groups, as the schedule numbers them: which device (index) and which poll of it each one is.
    struct GroupRef {
        int device = 0;
        int poll = 0;
    };
    const QList<GroupRef>& groupRefs() const { return groupRefs_; }

    // The line's client, for the faces that put requests of their own on the line (the Modbus server).
    Client& client() { return client_; }
    // The clock of the schedule's times (ScheduledRead::startMs).
    qint64 clockMs() const { return now(); }

signals:
    // A read succeeded: `values` holds one value per operand of `read` (first .. first + count - 1).
    void polled(const varnok::gateway::ScheduledRead& read, const QList<int>& values);
    void statusChanged(int device, varnok::gateway::PollSchedule::Status status);
    // A write made through write() finished, whatever its outcome (`device` is an index, as in
    // statusChanged).
    void wrote(int device);

private:
    void pump();
    void onFinished(Reply* reply, const ScheduledRead& issued);
    void onStateChanged(Client::State state);
    void tryOpen();
    void reportDown();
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
    QString lastOpenError_;
    QSet<QString> failingReads_; // reads refused by their controller, reported once
    bool running_ = false;
    bool inFlight_ = false;
};

} // namespace varnok::gateway
