/*
 * A listen-only line monitor. The listener's exchangeSeen and failed signals drive per-device
 * online and offline state and the seen signal. start() sets running_ and tries to open the
 * listener. A failed open arms a single-shot timer that calls tryOpen again with a doubling delay,
 * until an open succeeds or stop() clears running_. Device state lives in devices_, keyed by
 * device number, and setStatus() is the one place that changes it, emitting statusChanged only on
 * a real change. Every counted exchange also goes into statistics_, which statistics() turns into
 * a nested map.
 */
#include "gateway/line_monitor.h"

#include "gateway/gateway_log.h"

#include <algorithm>

namespace varnok::gateway {

namespace {

// The reopen delay starts at this value and returns to it after each successful open. Each failed
// open doubles it, capped at kLastOpenDelayMs, so the waits run 500, 1000, 2000, 4000, 8000 and
// then 10000 ms from then on.
constexpr int kFirstOpenDelayMs = 500;
constexpr int kLastOpenDelayMs = 10000;

// Settings for the one configured port; the line's serial settings and timeout pass through
// unchanged.
monitor::ListenerSettings listenerSettings(const LineConfig& config) {
    monitor::ListenerSettings s;
    s.ports = {config.port};
    s.settings = config.settings;
    s.timeoutMs = config.timeoutMs;
    return s;
}

} // namespace

LineMonitor::LineMonitor(const LineConfig& config, const QString& name, QObject* parent)
    : QObject(parent), config_(config), name_(name), listener_(listenerSettings(config)) {
    // Single-shot: each failed attempt arms the next one itself, so retries end once an open
    // succeeds or running_ goes false.
    openTimer_.setSingleShot(true);
    connect(&openTimer_, &QTimer::timeout, this, &LineMonitor::tryOpen);
    connect(&listener_, &monitor::LineListener::exchangeSeen, this, &LineMonitor::onExchange);
    connect(&listener_, &monitor::LineListener::failed, this, &LineMonitor::onFailed);
}

LineMonitor::~LineMonitor() {
    stop();
}

void LineMonitor::start() {
    running_ = true;
    tryOpen();
}

// running_ is cleared first, so a tryOpen reached after this returns without reopening the
// listener.
void LineMonitor::stop() {
    running_ = false;
    openTimer_.stop();
    listener_.close();
}

void LineMonitor::tryOpen() {
    if (!running_) {
        return;
    }
    QString error;
    // On success the backoff resets and the remembered error is cleared, so a later failure is
    // logged again even if its text matches an earlier one.
    if (listener_.open(&error)) {
        openDelayMs_ = kFirstOpenDelayMs;
        lastError_.clear();
        qCInfo(lcGateway).noquote()
            << QStringLiteral("line %1: %2 open, listening only").arg(name_, config_.port);
        return;
    }
    // The same error on consecutive attempts is logged once; lastError_ holds the text last
    // logged.
    if (error != lastError_) {
        lastError_ = error;
        qCWarning(lcGateway).noquote() << QStringLiteral("line %1: %2 (trying again)").arg(name_, error);
    }
    // The timer starts with the current delay, and the delay is doubled only afterwards. After
    // three failures the waits were 500, 1000 and 2000 ms, and openDelayMs_ is now 4000.
    openTimer_.start(openDelayMs_);
    openDelayMs_ = std::min(openDelayMs_ * 2, kLastOpenDelayMs);
}

// Every device already in devices_ is set offline and its silence count is reset. The reopen uses
// the current delay without doubling it.
void LineMonitor::onFailed(const QString& reason) {
    qCWarning(lcGateway).noquote() << QStringLiteral("line %1: lost (%2), reopening").arg(name_, reason);
    for (auto& [device, state] : devices_) {
        state.silentCommands = 0;
        setStatus(device, PollSchedule::Status::Offline);
    }
    openTimer_.start(openDelayMs_);
}

void LineMonitor::setStatus(int device, PollSchedule::Status status) {
    // operator[] creates an entry with status Unknown for a device not seen before, so its first
    // Online or Offline always logs and emits.
    DeviceState& state = devices_[device];
    if (state.status == status) {
        return;
    }
    state.status = status;
    qCInfo(lcGateway).noquote() << QStringLiteral("line %1: device %2 %3")
                                       .arg(name_)
                                       .arg(device)
                                       .arg(status == PollSchedule::Status::Online
                                                ? QStringLiteral("online")
                                                : QStringLiteral("offline"));
    emit statusChanged(device, status);
}

void LineMonitor::onExchange(const monitor::Exchange& exchange) {
    // An exchange without a device is neither counted in the statistics nor applied to any device
    // state.
    if (exchange.device < 0) {
        return; // no device to tell it to
    }
    statistics_.record(exchange);
    const int device = exchange.device;
    if (exchange.result == monitor::Result::NoReply) {
        DeviceState& state = devices_[device];
        // With offlineAfter 3, the third unanswered command in a row sets the device offline.
        // Further silences call setStatus again, which returns early because the status is
        // unchanged.
        if (++state.silentCommands >= config_.offlineAfter) {
            setStatus(device, PollSchedule::Status::Offline);
        }
        return;
    }
    // Anything the controller said, an error reply or a garbled one too, shows that it is there.
    devices_[device].silentCommands = 0;
    setStatus(device, PollSchedule::Status::Online);
    // Only a good reply to a recognised command that carried at least one value is published; the
    // letter is that command type's single character.
    if (exchange.result == monitor::Result::Ok && exchange.hasCommand && exchange.command.known &&
        !exchange.values.isEmpty()) {
        emit seen(device, QString(QLatin1Char(exchange.command.type->letter)), exchange.command.first,
                  exchange.values);
    }
}

// Keys are device numbers as decimal strings. Each value holds that device's counters and its
// latency at the 50th and 99th percentile and the maximum.
QVariantMap LineMonitor::statistics() const {
    QVariantMap all;
    for (const auto& [device, d] : statistics_.devices()) {
        QVariantMap m;
        m.insert(QStringLiteral("exchanges"), d.exchanges);
        m.insert(QStringLiteral("ok"), d.ok);
        m.insert(QStringLiteral("controllerErrors"), d.controllerErrors);
        m.insert(QStringLiteral("badBlockChecks"), d.badBlockChecks);
        m.insert(QStringLiteral("unrecognised"), d.unrecognised);
        m.insert(QStringLiteral("noReplies"), d.noReplies);
        m.insert(QStringLiteral("unpairedReplies"), d.unpairedReplies);
        m.insert(QStringLiteral("latencyP50Ms"), d.latency.percentile(0.5));
        m.insert(QStringLiteral("latencyP99Ms"), d.latency.percentile(0.99));
        m.insert(QStringLiteral("latencyMaxMs"), d.latency.max());
        all.insert(QString::number(device), m);
    }
    return all;
}

} // namespace varnok::gateway
