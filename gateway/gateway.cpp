/*
 * Runs the gateway. The constructor builds one LineInfo per configured line, with its poller,
 * metrics and topic names, and then the Tags. start() brings up HTTP, MQTT, the optional Modbus
 * server, the lines and the timers. A poll goes from LinePoller::polled into onPolled, which
 * updates OperandState entries through each line's GroupInfo pointers and publishes the group's
 * JSON and any changed operand values. Incoming MQTT messages go to the tags first, then to the
 * set-request parser, whose writes go to the line's poller and whose outcomes are published as
 * resultJson. onConnected republishes everything known, and shutdown() sends "offline" and waits
 * for the broker before finished().
 */
#include "gateway/gateway.h"

#include "gateway/gateway_log.h"
#include "gateway/http_server.h"
#include "gateway/line_metrics.h"
#include "gateway/line_monitor.h"
#include "gateway/line_poller.h"
#include "gateway/modbus_server.h"
#include "gateway/mqtt_connection.h"
#include "gateway/operands.h"
#include "gateway/tags.h"

#include <varnok/client.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace varnok::gateway {

namespace {

// The payloads of the gateway's and devices' retained status topics; kOffline is also the last
// will's payload.
const QByteArray kOnline = QByteArrayLiteral("online");
const QByteArray kOffline = QByteArrayLiteral("offline");

// Unknown also maps to "offline" here, but publishStatus never passes Unknown.
QByteArray statusText(PollSchedule::Status status) {
    return status == PollSchedule::Status::Online ? kOnline : kOffline;
}

} // namespace

// Built by hand so that "reason" appears only when non-empty; for example, ("ok", "") gives
// {"result":"ok"}.
QByteArray resultJson(const QString& result, const QString& reason) {
    // A JSON text of one string, taken from an array of one.
    const auto text = [](const QString& s) {
        // Qt's JSON writer escapes the string. For "ok", the array is ["ok"] (6 bytes), and mid(1,
        // 4) keeps "ok" with its quotes.
        const QByteArray array = QJsonDocument(QJsonArray{s}).toJson(QJsonDocument::Compact);
        return array.mid(1, array.size() - 2);
    };
    QByteArray out = "{\"result\":" + text(result);
    if (!reason.isEmpty()) {
        out += ",\"reason\":" + text(reason);
    }
    return out + '}';
}

// statusTopic_ is "<base>/<clientId>/status". publishModbusStatistics chops its last 6 characters
// ("status") to reach the gateway's prefix.
Gateway::Gateway(const GatewayConfig& config, const QString& password, QObject* parent)
    : QObject(parent), config_(config), password_(password),
      statusTopic_(
          (config.mqtt.baseTopic + QLatin1Char('/') + config.mqtt.clientId + QStringLiteral("/status"))
              .toUtf8()),
      setParser_(config) {
    // Lines are built in configuration order. The index is set after construction so the polled
    // lambda can pass raw->index to tags_.
    for (int l = 0; l < config_.lines.size(); ++l) {
        lines_.push_back(makeLine(config_.lines[l], lineLevel(config_, l)));
        lines_.back()->index = l;
    }

    // The lines' polled lambdas dereference tags_ only when a poll arrives, which happens only
    // after start(), so creating the tags after the lines is enough.
    makeTags();

    statsTimer_.setInterval(kStatsIntervalMs);
    connect(&statsTimer_, &QTimer::timeout, this, &Gateway::publishStatistics);
    sampleTimer_.setInterval(1000);
    connect(&sampleTimer_, &QTimer::timeout, this, &Gateway::sampleLines);
    // When the broker has not drained within kShutdownWaitMs, the timer fires. Because it is then
    // no longer active, finishShutdownWhenIdle goes ahead even though the connection is not idle.
    shutdownTimer_.setSingleShot(true);
    connect(&shutdownTimer_, &QTimer::timeout, this, [this] {
        qCWarning(lcGateway) << "the broker did not take the last messages in time";
        finishShutdownWhenIdle();
    });
    // Guarantees ready() within kReadyWaitMs even if the broker's first attempt never ends;
    // markReady is also connected to attemptEnded.
    readyTimer_.setSingleShot(true);
    connect(&readyTimer_, &QTimer::timeout, this, &Gateway::markReady);
    retireTimer_.setSingleShot(true);
    connect(&retireTimer_, &QTimer::timeout, this, [this] { retiring_.reset(); });
}

// Without these resets, members would be destroyed in reverse declaration order, so the monitor
// would go before the poller. Resetting explicitly keeps metrics, devices and operands alive while
// the poller's closing callbacks still reach them.
Gateway::LineInfo::~LineInfo() {
    poller.reset();
    monitor.reset();
}

Gateway::~Gateway() {
    // The endpoint and the lines go first, while everything their last callbacks reach is still there:
    // closing a line ends its requests, and a write's outcome is published through the MQTT connection.
    shuttingDown_ = true;
    http_.reset();
    modbus_.reset(); // it holds the lines' pollers
    lines_.clear();
}

void Gateway::makeTags() {
    Tags::Io io;
    // Returns false while no connection exists, so a tag's publication simply fails until the
    // broker is reached.
    io.publish = [this](const QByteArray& topic, const QByteArray& payload, bool retain) {
        return mqtt_ && mqtt_->publish(topic, payload, config_.mqtt.qos, retain);
    };
    io.subscribe = [this](const QByteArray& pattern) {
        if (mqtt_) {
            mqtt_->subscribe(pattern, config_.mqtt.qos);
        }
    };
    // Tag writes use a deadline that never expires, unlike /set writes, whose deadline can come
    // from an MQTT 5 message expiry.
    io.write = [this](int line, int device, const QString& type, int first, const QList<int>& words,
                      const std::function<void(const QString&, const QString&)>& done) {
        lines_[std::size_t(line)]->poller->write(
            device, type, first, words, QDeadlineTimer(QDeadlineTimer::Forever),
            [done](const LinePoller::WriteOutcome& outcome) { done(outcome.result, outcome.reason); });
    };
    tags_ = std::make_unique<Tags>(config_, io);
}

// Topics are named before the signals are connected, so line.groups already matches the schedule
// when the first polled signal arrives. The gateway handles a poll before the tags do.
std::unique_ptr<Gateway::LineInfo> Gateway::makeLine(const LineConfig& config, const QString& level) {
    if (config.listenOnly) {
        return listenOnlyLine(config, level);
    }
    auto line = std::make_unique<LineInfo>();
    line->config = config;
    line->level = level;
    line->metrics = std::make_unique<LineMetrics>(int(config.devices.size()), config.settings);
    line->poller = std::make_unique<LinePoller>(config, level);
    nameTopics(*line);
    // The raw pointer stays valid because the poller belongs to the same LineInfo and is destroyed
    // first, which ends its connections.
    LineInfo* raw = line.get();
    connect(raw->poller.get(), &LinePoller::polled, this,
            [this, raw](const ScheduledRead& read, const QList<int>& values) {
                onPolled(*raw, read, values);
                tags_->onPolled(raw->index, read.device, read.type, read.first, values);
            });
    connect(raw->poller.get(), &LinePoller::statusChanged, this,
            [this, raw](int device, PollSchedule::Status status) { onStatusChanged(*raw, device, status); });
    connect(raw->poller.get(), &LinePoller::answered, this,
            [raw](int device, const Reply& reply) { raw->metrics->record(device, reply); });
    return line;
}

// Existing DeviceInfo entries and operand values are kept, so renaming after a reload keeps
// statuses and values. Only groups are rebuilt, in groupRefs() order, which is the order
// read.groups indexes.
void Gateway::nameTopics(LineInfo& line) {
    if (line.monitor) {
        nameHeardTopics(line);
        return;
    }
    const QString gatewayPrefix = config_.mqtt.baseTopic + QLatin1Char('/') + config_.mqtt.clientId;
    const LineConfig& lineConfig = line.config;
    for (int d = 0; d < lineConfig.devices.size(); ++d) {
        const DeviceConfig& device = lineConfig.devices[d];
        // For example, base "plant", client "gw1", line level "L1" and device level "D5" give
        // "plant/gw1/L1/D5/".
        const QByteArray prefix = (gatewayPrefix + QLatin1Char('/') + line.level + QLatin1Char('/') +
                                   deviceLevel(device) + QLatin1Char('/'))
                                      .toUtf8();
        // The device list only grows here; entries already present keep their status.
        if (line.devices.size() <= d) {
            line.devices << DeviceInfo();
        }
        DeviceInfo& info = line.devices[d];
        info.statusTopic = prefix + "status";
        info.statsTopic = prefix + "stats";
        info.number = QString::number(device.device);
    }
    line.groups.clear();
    for (const LinePoller::GroupRef& ref : line.poller->groupRefs()) {
        const DeviceConfig& device = lineConfig.devices[ref.device];
        if (ref.tag >= 0) {
            // A tag's words are kept with the polled values, and published as the tag.
            const TagConfig& tag = device.tags[ref.tag];
            GroupInfo group;
            group.first = tag.number;
            // A tag spanning two words, for example, gets operands number and number+1. Their
            // entries keep an empty topic, so they are never published on their own.
            for (int k = 0; k < tag.format.words(); ++k) {
                group.operands << &line.operands[{ref.device, tag.type, tag.number + k}];
            }
            line.groups << group;
            continue;
        }
        const PollConfig& poll = device.polls[ref.poll];
        // Removes "status" (6 characters) to leave ".../<line>/<device>/".
        const QByteArray prefix = line.devices[ref.device].statusTopic.chopped(6); // ".../<device>/"
        GroupInfo group;
        group.first = poll.first;
        // For example, type "D", first 10 and count 10 give ".../polls/D10-19".
        group.topic = prefix + "polls/" + poll.type.toUtf8() + QByteArray::number(poll.first) + '-' +
                      QByteArray::number(poll.first + poll.count - 1);
        for (int k = 0; k < poll.count; ++k) {
            const QByteArray name = operandName(poll.type, poll.first + k).toUtf8();
            // Keys are precomputed, such as "\"D10\":", so that onPolled only appends numbers.
            group.keys << '"' + name + "\":";
            // If a tag's group already created this operand, operator[] returns the same entry,
            // which now gets a topic. std::map keeps earlier pointers valid across insertions.
            OperandState& operand = line.operands[{ref.device, poll.type, poll.first + k}];
            operand.topic = prefix + name;
            group.operands << &operand;
        }
        line.groups << group;
    }
}

std::unique_ptr<MqttConnection> Gateway::makeMqtt() const {
    MqttConnection::Settings settings;
    settings.host = config_.mqtt.host;
    settings.port = config_.mqtt.port;
    settings.clientId = config_.mqtt.clientId;
    settings.keepaliveS = config_.mqtt.keepaliveS;
    settings.username = config_.mqtt.username;
    settings.password = password_;
    // The CA file is passed only with TLS on; otherwise it is empty.
    settings.caFile = config_.mqtt.tls ? config_.mqtt.caFile : QString();
    settings.sessionExpiryS = config_.mqtt.sessionExpiryS;
    settings.willTopic = statusTopic_;
    settings.willPayload = kOffline;
    settings.willQos = config_.mqtt.qos;
    settings.willRetain = true;
    return std::make_unique<MqttConnection>(settings);
}

bool Gateway::startMqtt(QString* error) {
    mqtt_ = makeMqtt();
    connect(mqtt_.get(), &MqttConnection::connected, this, &Gateway::onConnected);
    connect(mqtt_.get(), &MqttConnection::messageReceived, this, &Gateway::onMessage);
    connect(mqtt_.get(), &MqttConnection::attemptEnded, this, &Gateway::markReady);
    return mqtt_->start(error);
}

QList<LinePoller*> Gateway::pollers() const {
    QList<LinePoller*> pollers;
    for (const auto& line : lines_) {
        pollers << line->poller.get(); // nullptr for a listen-only line
    }
    return pollers;
}

bool Gateway::startModbus(QString* error) {
    // Passes each line's poller, null for a listen-only line. On a failed listen, modbus_ is reset
    // to null, so publishModbusStatistics skips it.
    modbus_ = std::make_unique<ModbusServer>(config_.modbus, pollers());
    if (!modbus_->listen(error)) {
        modbus_.reset();
        return false;
    }
    return true;
}

// Returns on the first step that fails, with that step's error; the lines and timers start only
// when every step succeeded.
bool Gateway::start(QString* error) {
    started_ = QDateTime::currentDateTimeUtc();
    if (!startHttp(error) || !startMqtt(error)) {
        return false;
    }
    if (config_.modbus.enabled && !startModbus(error)) {
        return false;
    }
    for (const auto& line : lines_) {
        line->start();
    }
    statsTimer_.start();
    sampleTimer_.start();
    readyTimer_.start(kReadyWaitMs);
    return true;
}

// Called by readyTimer_ and by every attemptEnded; the flag makes ready() come once.
void Gateway::markReady() {
    if (!ready_) {
        ready_ = true;
        readyTimer_.stop();
        emit ready();
    }
}

void Gateway::sampleLines() {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (const auto& line : lines_) {
        // One running total per line over all its devices; for example, devices with 100+50 and
        // 20+30 bytes give 200.
        quint64 bytes = 0;
        const QVariantMap statistics = line->statistics();
        for (const QVariant& device : statistics) {
            const QVariantMap map = device.toMap();
            bytes += map.value(QStringLiteral("bytesSent")).toULongLong() +
                     map.value(QStringLiteral("bytesReceived")).toULongLong();
        }
        line->metrics->sampleBytes(bytes, now);
    }
}

void Gateway::onConnected() {
    const int qos = config_.mqtt.qos;
    // Retained "online" replaces the will's "offline" that the broker may hold from an earlier
    // disconnection.
    mqtt_->publish(statusTopic_, kOnline, qos, true);
    mqtt_->subscribe(setParser_.subscription(), qos);
    // std::exchange empties the set first, so each stale topic is cleared once, on this
    // connection.
    for (const QByteArray& topic : std::exchange(clearOnConnect_, {})) {
        mqtt_->publish(topic, QByteArray(), qos, true);
    }
    // A new connection: the broker may have lost everything, so everything known goes out once.
    for (const auto& line : lines_) {
        for (const DeviceInfo& device : line->devices) {
            publishStatus(device);
        }
        for (auto& [key, operand] : line->operands) {
            // Clearing the flag makes publishValue send the value even though it has not changed.
            operand.published = false;
            publishValue(operand);
        }
    }
    tags_->onConnected();
}

void Gateway::publishValue(OperandState& operand) {
    // Skips an operand that only tags read (no topic), one never polled, and one unchanged since
    // its last accepted publication. A refused publish leaves published as it was, so the next
    // poll tries again.
    if (operand.topic.isEmpty() || !operand.known ||
        (operand.published && operand.publishedValue == operand.value)) {
        return;
    }
    if (mqtt_->publish(operand.topic, QByteArray::number(operand.value), config_.mqtt.qos, true)) {
        operand.published = true;
        operand.publishedValue = operand.value;
    }
}

void Gateway::publishStatus(const DeviceInfo& device) {
    // A device never polled has no status to announce.
    if (device.status != PollSchedule::Status::Unknown) {
        mqtt_->publish(device.statusTopic, statusText(device.status), config_.mqtt.qos, true);
    }
}

void Gateway::onPolled(LineInfo& line, const ScheduledRead& read, const QList<int>& values) {
    // A read with the wrong number of values is dropped whole, and no group is updated.
    if (values.size() != read.count) {
        return;
    }
    const QByteArray timestamp = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toLatin1();
    for (const int g : read.groups) {
        GroupInfo& group = line.groups[g];
        // For example, a read with first 10 and a group with first 15 give offset 5, so the group
        // takes values[5] onward.
        const int offset = group.first - read.first;
        if (group.topic.isEmpty()) {
            for (int k = 0; k < group.operands.size(); ++k) {
                group.operands[k]->value = values[offset + k];
                group.operands[k]->known = true;
            }
            continue;
        }
        QByteArray json;
        json.reserve(64 + 12 * group.keys.size());
        json += "{\"timestamp\":\"" + timestamp + "\",\"result\":\"0\",\"values\":{";
        for (int k = 0; k < group.keys.size(); ++k) {
            const int value = values[offset + k];
            if (k > 0) {
                json += ',';
            }
            json += group.keys[k];
            json += QByteArray::number(value);
            OperandState& operand = *group.operands[k];
            operand.value = value;
            operand.known = true;
        }
        json += "}}";
        // The group message is not retained, while each operand's value below is retained.
        mqtt_->publish(group.topic, json, config_.mqtt.qos, false);
        for (OperandState* operand : group.operands) {
            publishValue(*operand);
        }
    }
}

void Gateway::onStatusChanged(LineInfo& line, int device, PollSchedule::Status status) {
    DeviceInfo& info = line.devices[device];
    info.status = status;
    publishStatus(info);
}

void Gateway::publishStatistics() {
    for (const auto& line : lines_) {
        const QVariantMap statistics = line->statistics();
        for (const DeviceInfo& device : line->devices) {
            // A line's statistics are keyed by device number in text, matching DeviceInfo::number.
            const auto it = statistics.constFind(device.number);
            if (it != statistics.cend()) {
                const QByteArray json =
                    QJsonDocument(QJsonObject::fromVariantMap(it->toMap())).toJson(QJsonDocument::Compact);
                mqtt_->publish(device.statsTopic, json, config_.mqtt.qos, false);
            }
        }
    }
    publishModbusStatistics();
}

void Gateway::publishModbusStatistics() {
    if (modbus_) {
        const QJsonObject json = QJsonObject::fromVariantMap(modbus_->statisticsMap());
        mqtt_->publish(statusTopic_.chopped(6) + "modbus/stats",
                       QJsonDocument(json).toJson(QJsonDocument::Compact), config_.mqtt.qos, false);
    }
}

void Gateway::publishResult(const QByteArray& topic, const QByteArray& json) {
    if (mqtt_) {
        mqtt_->publish(topic, json, config_.mqtt.qos, false);
    }
}

void Gateway::onMessage(const QByteArray& topic, const QByteArray& payload, bool retained, int expiryS) {
    // Tag topics are handled first; true means the message was a tag's and is done.
    if (tags_->onMessage(topic, payload, retained, shuttingDown_)) {
        return;
    }
    const SetRequest request = setParser_.parse(topic, payload, retained);
    if (request.kind == SetRequest::Ignored) {
        return;
    }
    // A refusal is published to the request's result topic; while stopping, the reason is always
    // "the gateway is stopping".
    if (request.kind == SetRequest::Refused || shuttingDown_) {
        publishResult(request.resultTopic,
                      resultJson(QStringLiteral("refused"),
                                 shuttingDown_ ? QStringLiteral("the gateway is stopping") : request.reason));
        return;
    }
    // A message expiry interval (MQTT 5) bounds how long the write may wait for its line.
    const QDeadlineTimer deadline = expiryS >= 0 ? QDeadlineTimer(qint64(expiryS) * 1000, Qt::PreciseTimer)
                                                 : QDeadlineTimer(QDeadlineTimer::Forever);
    lines_[request.line]->poller->write(
        request.device, request.type, request.operand, request.value, deadline,
        [this, topic = request.resultTopic](const LinePoller::WriteOutcome& outcome) {
            publishResult(topic, resultJson(outcome.result, outcome.reason));
        });
}

void Gateway::shutdown() {
    // A second call does nothing.
    if (shuttingDown_) {
        return;
    }
    shuttingDown_ = true;
    statsTimer_.stop();
    if (modbus_) {
        modbus_->close();
    }
    for (const auto& line : lines_) {
        line->stop();
    }
    // Without a live connection there is nothing to flush. finished() is queued so that a caller
    // connecting to it after shutdown() returns still receives it.
    if (!mqtt_ || !mqtt_->isConnected()) {
        done_ = true;
        QMetaObject::invokeMethod(this, &Gateway::finished, Qt::QueuedConnection);
        return;
    }
    for (const auto& line : lines_) {
        for (const DeviceInfo& device : line->devices) {
            mqtt_->publish(device.statusTopic, kOffline, config_.mqtt.qos, true);
        }
    }
    mqtt_->publish(statusTopic_, kOffline, config_.mqtt.qos, true);
    // Outside libmosquitto's callbacks, where a packet is only queued and not yet written.
    connect(mqtt_.get(), &MqttConnection::progressed, this, &Gateway::finishShutdownWhenIdle,
            Qt::QueuedConnection);
    shutdownTimer_.start(kShutdownWaitMs);
    QMetaObject::invokeMethod(this, &Gateway::finishShutdownWhenIdle, Qt::QueuedConnection);
}

void Gateway::finishShutdownWhenIdle() {
    // Waits while the connection is busy and the timer runs; done_ keeps later progress signals
    // from disconnecting or emitting finished() again.
    if (done_ || (!mqtt_->isIdle() && shutdownTimer_.isActive())) {
        return;
    }
    done_ = true;
    shutdownTimer_.stop();
    mqtt_->disconnectFromBroker();
    emit finished();
}

} // namespace varnok::gateway
