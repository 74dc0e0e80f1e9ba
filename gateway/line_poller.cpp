#include "gateway/line_poller.h"

#include "gateway/gateway_log.h"

#include <algorithm>

namespace varnok::gateway {

namespace {

constexpr int kFirstOpenDelayMs = 500;
constexpr int kLastOpenDelayMs = 10000;

QList<ScheduledGroup> groupsOf(const LineConfig& config, QList<LinePoller::GroupRef>& refs) {
    QList<ScheduledGroup> groups;
    for (int d = 0; d < config.devices.size(); ++d) {
        const QList<PollConfig>& polls = config.devices[d].polls;
        for (int p = 0; p < polls.size(); ++p) {
            groups << ScheduledGroup{d, polls[p].type, polls[p].first, polls[p].count, polls[p].intervalMs};
            refs << LinePoller::GroupRef{d, p};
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
    if (config_.silenceGuardMs >= 0) {
        client_.setSilenceGuard(config_.silenceGuardMs);
    }
    client_.setEcho(config_.echo);
    client_.setTurnaround(config_.turnaroundMs);
    client_.setRs485({config_.rs485, config_.rtsOnSend, config_.delayBeforeSendMs, config_.delayAfterSendMs});
    wakeTimer_.setSingleShot(true);
    wakeTimer_.setTimerType(Qt::PreciseTimer);
    openTimer_.setSingleShot(true);
    connect(&wakeTimer_, &QTimer::timeout, this, &LinePoller::pump);
    connect(&openTimer_, &QTimer::timeout, this, &LinePoller::tryOpen);
    connect(&client_, &Client::stateChanged, this, &LinePoller::onStateChanged);
    connect(&client_, &Client::errorOccurred, this, [this](int, const QString& text) {
        if (text != lastOpenError_) {
            lastOpenError_ = text;
            qCWarning(lcGateway).noquote() << QStringLiteral("line %1: %2").arg(name_, text);
        }
    });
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
}

void LinePoller::tryOpen() {
    if (!running_) {
        return;
    }
    if (client_.open()) {
        openDelayMs_ = kFirstOpenDelayMs;
        lastOpenError_.clear();
        qCInfo(lcGateway).noquote() << QStringLiteral("line %1: %2 open").arg(name_, config_.port);
        return; // polling starts from the state change
    }
    if (client_.errorString() != lastOpenError_) {
        lastOpenError_ = client_.errorString();
        qCWarning(lcGateway).noquote()
            << QStringLiteral("line %1: %2 (trying again)").arg(name_, client_.errorString());
    }
    reportDown();
    openTimer_.start(openDelayMs_);
    openDelayMs_ = std::min(openDelayMs_ * 2, kLastOpenDelayMs);
}

void LinePoller::reportDown() {
    for (const int device : schedule_.lineDown()) {
        emit statusChanged(device, PollSchedule::Status::Offline);
    }
}

void LinePoller::onStateChanged(Client::State state) {
    if (state == Client::Open) {
        lastOpenError_.clear();
        schedule_.lineUp(now());
        pump();
    } else if (state == Client::Lost) {
        qCWarning(lcGateway).noquote() << QStringLiteral("line %1: lost, reopening").arg(name_);
        wakeTimer_.stop();
        reportDown();
    }
}

void LinePoller::pump() {
    if (!running_ || inFlight_ || client_.state() != Client::Open) {
        return;
    }
    qint64 wake = -1;
    const std::optional<ScheduledRead> read = schedule_.next(now(), &wake);
    if (!read) {
        if (wake >= 0) {
            wakeTimer_.start(static_cast<int>(std::clamp<qint64>(wake - now(), 0, 86400000)));
        }
        return;
    }
    wakeTimer_.stop();
    inFlight_ = true;
    const int device = config_.devices[read->device].device;
    Reply* reply = client_.read(device, read->type, read->first, read->count);
    connect(reply, &Reply::finished, this, [this, reply, r = *read] { onFinished(reply, r); });
}

void LinePoller::onFinished(Reply* reply, const ScheduledRead& issued) {
    reply->deleteLater();
    // The poll started when its first frame went out, which may be later than the request was made (the
    // client holds frames back while the line must stay silent after a timeout).
    ScheduledRead read = issued;
    if (reply->attempts() > 0) {
        read.startMs = std::max(issued.startMs, now() - static_cast<qint64>(reply->latency()));
    }
    inFlight_ = false;
    const Reply::Result result = reply->result();
    if (result == Reply::Aborted) {
        return; // the line was closed
    }
    // A controller error is an answer: the device is there, the request was wrong for it.
    const bool answered = result == Reply::Success || result == Reply::ControllerError;
    const std::optional<PollSchedule::Status> changed = schedule_.finished(read, answered, now());
    // The next read is made now; the client sends it when this handler has returned. The values are
    // published after that, from the event loop, so the line does not wait for the broker.
    pump();
    const auto what = [&] {
        return QStringLiteral("device %1, %2%3 (%4)")
            .arg(reply->device())
            .arg(read.type)
            .arg(read.first)
            .arg(read.count);
    };
    if (result == Reply::Success) {
        if (!failingReads_.isEmpty()) {
            failingReads_.remove(what());
        }
        QMetaObject::invokeMethod(
            this, [this, read, values = reply->values()] { emit polled(read, values); },
            Qt::QueuedConnection);
    } else if (result == Reply::ControllerError && !failingReads_.contains(what())) {
        // Said once until the read succeeds again: a wrong operand would otherwise fill the log.
        failingReads_.insert(what());
        qCWarning(lcGateway).noquote()
            << QStringLiteral("line %1: %2: %3").arg(name_, what(), reply->errorString());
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

void LinePoller::write(int device, const QString& type, int operand, int value,
                       const std::function<void(const Reply&)>& done) {
    Reply* reply = client_.write(config_.devices[device].device, type, operand, {value});
    connect(reply, &Reply::finished, this, [this, reply, device, done] {
        reply->deleteLater();
        emit wrote(device);
        done(*reply);
    });
}

} // namespace varnok::gateway
