/*
 * One polled serial line: a client, a PollSchedule and a queue of writes. pump() is the one place
 * the poller issues its own requests. It returns while one is in flight; otherwise it sends the
 * first queued write still in time, or asks the schedule for the next due read, or arms wakeTimer_
 * for when one will be due. Each reply's finished handler clears inFlight_ and calls pump() again,
 * so at most one request holding the line is outstanding. On Open the schedule is told the line is
 * up and polling begins. On Lost, devices go offline and queued writes are handed to the client to
 * fail.
 */
#include "gateway/line_poller.h"

#include "gateway/gateway_log.h"

#include <algorithm>

namespace varnok::gateway {

namespace {

constexpr int kFirstOpenDelayMs = 500;
constexpr int kLastOpenDelayMs = 10000;

// Flattens each device's polls, then its tags, into one list, and fills refs in step so that
// groups[i] and refs[i] describe the same group. For example, device 0 with two polls and one tag
// gives groups 0 and 1 (polls 0, 1) and group 2 (tag 0, poll -1).
QList<ScheduledGroup> groupsOf(const LineConfig& config, QList<LinePoller::GroupRef>& refs) {
    QList<ScheduledGroup> groups;
    for (int d = 0; d < config.devices.size(); ++d) {
        const QList<PollConfig>& polls = config.devices[d].polls;
        for (int p = 0; p < polls.size(); ++p) {
            // A group names the device by its index in config.devices; the device's number is
            // looked up only when a request is sent.
            groups << ScheduledGroup{d, polls[p].type, polls[p].first, polls[p].count, polls[p].intervalMs};
            refs << LinePoller::GroupRef{d, p};
        }
        // A tag's words join the schedule as a group of their own: read with polls and tags they touch.
        const QList<TagConfig>& tags = config.devices[d].tags;
        for (int t = 0; t < tags.size(); ++t) {
            // A tag's group starts at its number and spans as many words as its format takes.
            groups << ScheduledGroup{d, tags[t].type, tags[t].number, tags[t].format.words(),
                                     tags[t].intervalMs};
            refs << LinePoller::GroupRef{d, -1, t};
        }
    }
    return groups;
}

} // namespace

LinePoller::LinePoller(const LineConfig& config, const QString& name, QObject* parent)
    : QObject(parent), config_(config), name_(name),
      schedule_(static_cast<int>(config.devices.size()), config.offlineAfter, groupsOf(config, groupRefs_)) {
    client_.setPortName(config_.port);
    client_.setSettings(config_.settings); // checked when the configuration was read
    client_.setTimeout(config_.timeoutMs);
    client_.setRetries(config_.retries);
    // A negative silenceGuardMs leaves the client's own silence guard unchanged.
    if (config_.silenceGuardMs >= 0) {
        client_.setSilenceGuard(config_.silenceGuardMs);
    }
    client_.setEcho(config_.echo);
    client_.setTurnaround(config_.turnaroundMs);
    client_.setRs485({config_.rs485, config_.rtsOnSend, config_.delayBeforeSendMs, config_.delayAfterSendMs});
    wakeTimer_.setSingleShot(true);
    // A precise timer, so that a read due at a given millisecond is not sent late by a coarse
    // timer's slack.
    wakeTimer_.setTimerType(Qt::PreciseTimer);
    openTimer_.setSingleShot(true);
    connect(&wakeTimer_, &QTimer::timeout, this, &LinePoller::pump);
    connect(&openTimer_, &QTimer::timeout, this, &LinePoller::tryOpen);
    connect(&client_, &Client::stateChanged, this, &LinePoller::onStateChanged);
    connect(&client_, &Client::errorOccurred, this, [this](int, const QString& text) {
        lineProblem(text, QStringLiteral("line %1: %2").arg(name_, text));
    });
    // now(), and so every schedule time, counts milliseconds from here.
    clock_.start();
}

LinePoller::~LinePoller() {
    stop();
}

void LinePoller::start() {
    running_ = true;
    tryOpen();
}

void LinePoller::stop() {
    running_ = false;
    wakeTimer_.stop();
    openTimer_.stop();
    client_.close();
    // Writes that never reached the client end as the client ends its own.
    std::deque<PendingWrite> waiting;
    // The queue is swapped into a local deque before any callback runs, so a done() that queues
    // another write does not alter the deque being walked.
    waiting.swap(writes_);
    for (const PendingWrite& write : waiting) {
        write.done({Reply::resultName(Reply::Aborted), QStringLiteral("the line was closed")});
    }
}

void LinePoller::tryOpen() {
    if (!running_) {
        return;
    }
    // Success resets the backoff and clears the line problem; polling waits for the client's Open
    // state change.
    if (client_.open()) {
        openDelayMs_ = kFirstOpenDelayMs;
        lineWorks();
        qCInfo(lcGateway).noquote() << QStringLiteral("line %1: %2 open").arg(name_, config_.port);
        return; // polling starts from the state change
    }
    lineProblem(client_.errorString(),
                QStringLiteral("line %1: %2 (trying again)").arg(name_, client_.errorString()));
    // Each device the schedule reports from lineDown() is announced offline while the line stays
    // closed.
    reportDown();
    openTimer_.start(openDelayMs_);
    // Same backoff as the monitor: wait with the current delay, then double it up to 10000 ms.
    openDelayMs_ = std::min(openDelayMs_ * 2, kLastOpenDelayMs);
}

void LinePoller::lineProblem(const QString& problem, const QString& text) {
    // When the problem changes, the old key is forgotten in repeats_, so if it comes back it is
    // logged afresh rather than only counted.
    if (!lineProblem_.isEmpty() && lineProblem_ != problem) {
        repeats_.forget(lineProblem_);
    }
    lineProblem_ = problem;
    repeats_.warn(problem, text);
}

void LinePoller::lineWorks() {
    if (!lineProblem_.isEmpty()) {
        repeats_.forget(lineProblem_);
        lineProblem_.clear();
    }
}

void LinePoller::reportDown() {
    for (const int device : schedule_.lineDown()) {
        emit statusChanged(device, PollSchedule::Status::Offline);
    }
}

void LinePoller::onStateChanged(Client::State state) {
    // The schedule learns when the line came up, and pump() issues the first read at once.
    if (state == Client::Open) {
        lineWorks();
        schedule_.lineUp(now());
        pump();
    } else if (state == Client::Lost) {
        qCWarning(lcGateway).noquote() << QStringLiteral("line %1: lost, reopening").arg(name_);
        wakeTimer_.stop();
        reportDown();
        flushWrites();
    }
}

void LinePoller::pump() {
    // One request at a time, and only while running on an open line.
    if (!running_ || inFlight_ || client_.state() != Client::Open) {
        return;
    }
    // Writes go before reads, so a write waits at most for the request already in flight.
    if (sendWrite()) {
        return;
    }
    qint64 wake = -1;
    // Either a read is due now, or wake receives the absolute time at which the next one will be.
    const std::optional<ScheduledRead> read = schedule_.next(now(), &wake);
    if (!read) {
        if (wake >= 0) {
            // The absolute wake time becomes a delay, clamped to 0..86400000 ms so that a past
            // time fires at once and the value fits an int. For example, wake 1200 at now 1000
            // gives 200 ms.
            wakeTimer_.start(static_cast<int>(std::clamp<qint64>(wake - now(), 0, 86400000)));
        }
        return;
    }
    // A read goes out now, so a pending wake is dropped; the pump() after it finishes arms a new
    // one.
    wakeTimer_.stop();
    inFlight_ = true;
    const int device = config_.devices[read->device].device;
    Reply* reply = client_.read(device, read->type, read->first, read->count);
    // The read is copied into the lambda because the optional holding it ends with this call.
    connect(reply, &Reply::finished, this, [this, reply, r = *read] { onFinished(reply, r); });
}

void LinePoller::onFinished(Reply* reply, const ScheduledRead& issued) {
    // deleteLater, because this runs inside the reply's own finished signal.
    reply->deleteLater();
    // The poll started when its first frame went out, which may be later than the request was made (the
    // client holds frames back while the line must stay silent after a timeout).
    ScheduledRead read = issued;
    if (reply->attempts() > 0) {
        // Example: startMs 1000, a reply finishing at now 1500 with latency 120 gives startMs
        // 1380. If no frame went out, startMs stays as issued.
        read.startMs = std::max(issued.startMs, now() - static_cast<qint64>(reply->latency()));
    }
    // Cleared before pump() below, which would otherwise return without issuing the next request.
    inFlight_ = false;
    emit answered(read.device, *reply);
    const Reply::Result result = reply->result();
    // An aborted read neither updates the schedule nor pumps again.
    if (result == Reply::Aborted) {
        return; // the line was closed
    }
    // A controller error is an answer: the device is there, the request was wrong for it.
    const bool answered = result == Reply::Success || result == Reply::ControllerError;
    // changed has a value only when this result moves the device to a new status.
    const std::optional<PollSchedule::Status> changed = schedule_.finished(read, answered, now());
    // The next read is made now; the client sends it when this handler has returned. The values are
    // published after that, from the event loop, so the line does not wait for the broker.
    pump();
    // Built only when a controller error is logged.
    const auto what = [&] {
        return QStringLiteral("device %1, %2%3 (%4)")
            .arg(reply->device())
            .arg(read.type)
            .arg(read.first)
            .arg(read.count);
    };
    if (result == Reply::Success) {
        QMetaObject::invokeMethod(
            this, [this, read, values = reply->values()] { emit polled(read, values); },
            Qt::QueuedConnection);
    } else if (result == Reply::ControllerError) {
        // The same refusal of a device is said once, then counted: a wrong operand would fill the log.
        repeats_.warn(QStringLiteral("%1 %2").arg(reply->device()).arg(reply->errorString()),
                      QStringLiteral("line %1: %2: %3").arg(name_, what(), reply->errorString()));
    }
    if (changed) {
        qCInfo(lcGateway).noquote() << QStringLiteral("line %1: device %2 %3")
                                           .arg(name_)
                                           .arg(reply->device())
                                           .arg(*changed == PollSchedule::Status::Online
                                                    ? QStringLiteral("online")
                                                    : QStringLiteral("offline"));
        emit statusChanged(read.device, *changed);
    }
}

// A device index below zero belongs to no device and is not reported.
void LinePoller::requestFinished(int device, const Reply& reply) {
    if (device >= 0) {
        emit answered(device, reply);
    }
}

LinePoller::WriteOutcome LinePoller::outcomeOf(const Reply& reply) {
    // Success is always "0"; otherwise the control's result code, or the result's name when the
    // code is empty.
    if (reply.result() == Reply::Success) {
        return {QStringLiteral("0"), QString()};
    }
    // The client's own outcomes (line down, aborted, ...) have no code of the control: their name stands.
    const QString code = reply.resultCode();
    return {code.isEmpty() ? Reply::resultName(reply.result()) : code, reply.errorString()};
}

void LinePoller::write(int device, const QString& type, int operand, int value, QDeadlineTimer deadline,
                       const std::function<void(const WriteOutcome&)>& done) {
    // A single value goes out as a one-element list through the general overload.
    write(device, type, operand, QList<int>{value}, deadline, done);
}

void LinePoller::write(int device, const QString& type, int first, const QList<int>& values,
                       QDeadlineTimer deadline, const std::function<void(const WriteOutcome&)>& done) {
    PendingWrite write{device, type, first, values, deadline, done};
    // On a line that is not open the write is not queued and does not count against the limit.
    // holdsLine is false, so neither inFlight_ nor pump() is touched.
    if (client_.state() != Client::Open) {
        sendWrite(std::move(write), false); // the client fails it: the line is down
        return;
    }
    // With 64 writes already waiting, the 65th is refused at once, and done runs before write()
    // returns.
    if (writes_.size() >= std::size_t(kMaxQueuedWrites)) {
        done({QStringLiteral("refused"),
              QStringLiteral("too many writes waiting: %1 are queued on the line").arg(kMaxQueuedWrites)});
        return;
    }
    writes_.push_back(std::move(write));
    // If the line is idle, the write goes out from this call.
    pump();
}

bool LinePoller::sendWrite() {
    while (!writes_.empty()) {
        PendingWrite write = std::move(writes_.front());
        writes_.pop_front();
        // Expired writes are refused and the loop moves on. With three queued and the first
        // expired, the first is refused and the second is sent.
        if (write.deadline.hasExpired()) {
            write.done(
                {QStringLiteral("refused"),
                 QStringLiteral("expired: its message expiry interval ran out before the line was free")});
            continue;
        }
        // Set before the call, so that a pump() reached meanwhile issues nothing more.
        inFlight_ = true;
        sendWrite(std::move(write), true);
        return true;
    }
    return false;
}

void LinePoller::sendWrite(PendingWrite write, bool holdsLine) {
    // The device index from the write is mapped to the device's number on the line.
    Reply* reply =
        client_.write(config_.devices[write.device].device, write.type, write.operand, write.values);
    connect(reply, &Reply::finished, this,
            [this, reply, holdsLine, device = write.device, done = write.done] {
                reply->deleteLater();
                // Only the write holding the line clears inFlight_ and pumps on. The others went
                // to the client outside the one-at-a-time rule.
                if (holdsLine) {
                    inFlight_ = false;
                }
                emit answered(device, *reply);
                emit wrote(device);
                done(outcomeOf(*reply));
                if (holdsLine) {
                    pump();
                }
            });
}

void LinePoller::flushWrites() {
    std::deque<PendingWrite> waiting;
    // Swapped out first, as in stop(), so callbacks that add writes do not change the deque being
    // walked.
    waiting.swap(writes_);
    for (PendingWrite& write : waiting) {
        sendWrite(std::move(write), false);
    }
}

} // namespace varnok::gateway
