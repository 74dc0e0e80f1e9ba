// The gateway's configuration reader under arbitrary bytes.
//
// What must hold: a text is either refused, with 1 to 100 errors, none with an empty path, and nothing of the
// configuration kept, or accepted with every value within the ranges the reader promises: names that are
// topic levels and unique where they must be, device numbers 0 to 255 and unique per line, poll groups of 1
// to 100 operands that exist (a group from D9999 into D10000 is read in two frames), writable operands of
// writable data types whose topics the write parser maps back to exactly that operand, an HTTP endpoint
// (when there is one) on an IP address and a port, with its limits in range; listen-only lines with no
// polls, no writable operands, nothing that sends, and every write to them refused. Tags are named as topic
// levels, unique per device, with an operand their type fits, a usable scale and a deadband of 0 or more;
// only those that can be written are writable, and a write of their offset (raw 0) goes to their own words;
// with Home Assistant, every tag has an object id of its own and a discovery message the gateway knows as
// its own.

#include "gateway/discovery.h"
#include "gateway/gateway_config.h"
#include "gateway/operands.h"
#include "gateway/set_request.h"
#include "gateway/tag_requests.h"

#include "core/data_types.h"

#include "fuzz/fuzz_check.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QRegularExpression>
#include <QSet>
#include <cmath>
#include <cstdint>

using namespace varnok::gateway;
namespace core = varnok::core;

namespace {

bool isLevel(const QString& level) {
    return !level.isEmpty() && level.size() <= 64 && !level.startsWith(QLatin1Char('$')) &&
           !level.contains(QLatin1Char('/')) && !level.contains(QLatin1Char('+')) &&
           !level.contains(QLatin1Char('#'));
}

void checkTag(const GatewayConfig& c, const TagRequestParser& parser, int l, int d, int t) {
    const TagConfig& tag = c.lines[l].devices[d].tags[t];
    static const QRegularExpression nameForm(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    CHECK(nameForm.match(tag.name).hasMatch() && tag.name != QLatin1String("set") &&
              tag.name != QLatin1String("result"),
          tag.name);
    for (int other = 0; other < t; ++other) {
        CHECK(c.lines[l].devices[d].tags[other].name != tag.name, tag.name);
    }
    const std::optional<core::ValueOperand> operand = core::parseValueOperand(tag.operand);
    CHECK(operand && QString(QLatin1Char(operand->dataType->letter)) == tag.type &&
              operand->number == tag.number && operand->bit == tag.format.bit,
          tag.operand);
    CHECK(core::checkFit(tag.format, *operand->dataType, tag.number).ok(), tag.operand);
    CHECK(core::usableScale(tag.format.scale) && std::isfinite(tag.format.offset) &&
              std::isfinite(tag.deadband) && tag.deadband >= 0,
          tag.name);
    CHECK(tag.intervalMs >= 0 && tag.intervalMs <= 86400000, QString::number(tag.intervalMs));
    CHECK(!tag.writable || (operand->dataType->writable && tag.format.bit < 0), tag.operand);
    CHECK(!(tag.min && tag.max) || *tag.min < *tag.max, tag.name);
    CHECK((!tag.min && !tag.max) || tag.writable, tag.name);

    // A write of the value that raw 0 stands for, when its text reads back as exactly that value.
    const QByteArray topic = tagTopic(c, l, d, t) + "/set";
    const double zero = tag.format.type == core::ValueType::Bool ? 0.0 : tag.format.offset;
    const QString text = core::valueText(tag.format, zero);
    const TagRequest request = parser.parse(topic, text.toUtf8(), false);
    const QString what =
        QString::fromUtf8(topic) + QLatin1Char(' ') + text + QLatin1Char(' ') + request.reason;
    CHECK(request.kind != TagRequest::Ignored && request.resultTopic == topic.chopped(3) + "result", what);
    if (!tag.writable) {
        CHECK(request.kind == TagRequest::Refused, what);
        return;
    }
    if (core::parseValueText(text, tag.format.type) != zero) {
        return;
    }
    const bool inRange = (!tag.min || zero >= *tag.min) && (!tag.max || zero <= *tag.max);
    CHECK((request.kind == TagRequest::Accepted) == inRange, what);
    if (request.kind == TagRequest::Accepted) {
        CHECK(request.line == l && request.device == d && request.tag == t && request.type == tag.type &&
                  request.first == tag.number && request.words == QList<int>(tag.format.words(), 0),
              what);
    }
}

void checkAccepted(const GatewayConfig& c) {
    CHECK(isLevel(c.mqtt.clientId), c.mqtt.clientId);
    CHECK(!c.mqtt.host.isEmpty(), c.mqtt.host);
    CHECK(c.mqtt.port >= 1 && c.mqtt.port <= 65535, QString::number(c.mqtt.port));
    CHECK(c.mqtt.qos >= 0 && c.mqtt.qos <= 2, QString::number(c.mqtt.qos));
    CHECK(c.mqtt.keepaliveS >= 5 && c.mqtt.keepaliveS <= 65535, QString::number(c.mqtt.keepaliveS));
    for (const QString& level : c.mqtt.baseTopic.split(QLatin1Char('/'))) {
        CHECK(isLevel(level), c.mqtt.baseTopic);
    }
    CHECK(c.mqtt.passwordFile.isEmpty() || !c.mqtt.username.isEmpty(), c.mqtt.passwordFile);
    CHECK(c.mqtt.sessionExpiryS >= 0, QString::number(c.mqtt.sessionExpiryS));
    if (c.http.enabled) {
        CHECK(!QHostAddress(c.http.address).isNull(), c.http.address);
        CHECK(c.http.port >= 1 && c.http.port <= 65535, QString::number(c.http.port));
        CHECK(c.http.maxConnections >= 1 && c.http.maxConnections <= 1000,
              QString::number(c.http.maxConnections));
        CHECK(c.http.idleTimeoutMs >= 100 && c.http.idleTimeoutMs <= 600000,
              QString::number(c.http.idleTimeoutMs));
    }
    CHECK(c.http.enabled == c.json.contains(QLatin1String("http")), QString());
    CHECK(!c.lines.isEmpty(), QString());

    const SetRequestParser parser(c);
    const TagRequestParser tagParser(c);
    QSet<QString> objectIds;
    int tagCount = 0;
    const QByteArray prefix =
        (c.mqtt.baseTopic + QLatin1Char('/') + c.mqtt.clientId + QLatin1Char('/')).toUtf8();
    CHECK(parser.subscription() == prefix + "+/+/+/set", QString::fromUtf8(parser.subscription()));
    QSet<QString> lineLevels;
    QSet<QString> ports;
    for (int l = 0; l < c.lines.size(); ++l) {
        const LineConfig& line = c.lines[l];
        const QString level = lineLevel(c, l);
        CHECK(isLevel(level) && level != QLatin1String("status"), level);
        CHECK(!lineLevels.contains(level), level);
        lineLevels.insert(level);
        CHECK(!line.port.isEmpty() && !ports.contains(line.port), line.port);
        ports.insert(line.port);
        CHECK(line.timeoutMs >= 1 && line.timeoutMs <= 60000, QString::number(line.timeoutMs));
        CHECK(line.retries >= 0 && line.retries <= 10, QString::number(line.retries));
        CHECK(line.offlineAfter >= 1 && line.offlineAfter <= 1000, QString::number(line.offlineAfter));
        CHECK(line.silenceGuardMs >= -1 && line.silenceGuardMs <= 60000,
              QString::number(line.silenceGuardMs));
        // A listen-only line polls nothing, takes no writes and sends nothing; its devices may be left out.
        CHECK(!line.devices.isEmpty() || line.listenOnly, level);
        CHECK(!line.listenOnly || (line.retries == 0 && line.silenceGuardMs == -1 && !line.echo &&
                                   line.turnaroundMs == 0 && !line.rs485),
              level);
        if (line.listenOnly) {
            const SetRequest request = parser.parse(prefix + level.toUtf8() + "/0/D0/set", "1", false);
            CHECK(request.kind == SetRequest::Refused && request.reason == QLatin1String("listen-only line"),
                  level + QLatin1Char(' ') + request.reason);
        }
        QSet<int> numbers;
        QSet<QString> deviceLevels;
        for (int d = 0; d < line.devices.size(); ++d) {
            const DeviceConfig& device = line.devices[d];
            CHECK(device.device >= 0 && device.device <= 255 && !numbers.contains(device.device),
                  QString::number(device.device));
            numbers.insert(device.device);
            const QString dLevel = deviceLevel(device);
            CHECK(isLevel(dLevel) && !deviceLevels.contains(dLevel), dLevel);
            deviceLevels.insert(dLevel);
            CHECK(device.polls.isEmpty() || !line.listenOnly, dLevel);
            CHECK(device.tags.isEmpty() || !line.listenOnly, dLevel);
            CHECK(device.writable.isEmpty() || !line.listenOnly, dLevel);
            for (const PollConfig& poll : device.polls) {
                const varnok::core::DataType* type = varnok::core::dataTypeOf(poll.type);
                CHECK(type != nullptr, poll.type);
                const int last = poll.first + poll.count - 1;
                CHECK(poll.count >= 1 && poll.count <= 100, QString::number(poll.count));
                CHECK(poll.first >= 0 && last <= type->lastOperand, QString::number(last));
                CHECK(poll.intervalMs >= 0 && poll.intervalMs <= 86400000, QString::number(poll.intervalMs));
            }
            for (const WritableOperand& operand : device.writable) {
                CHECK(varnok::core::dataTypeOf(operand.type)->writable, operand.type);
                const QString name = operandName(operand.type, operand.number);
                const QByteArray topic =
                    prefix + (level + QLatin1Char('/') + dLevel + QLatin1Char('/') + name).toUtf8() + "/set";
                const SetRequest request = parser.parse(topic, "1", false);
                CHECK(request.kind == SetRequest::Accepted && request.line == l && request.device == d &&
                          request.type == operand.type && request.operand == operand.number &&
                          request.value == 1,
                      QString::fromUtf8(topic) + QLatin1Char(' ') + request.reason);
            }
            CHECK(line.listenOnly || !device.polls.isEmpty() || !device.tags.isEmpty(), dLevel);
            for (int t = 0; t < device.tags.size(); ++t) {
                checkTag(c, tagParser, l, d, t);
                const QString id = discoveryObjectId(c, l, d, t);
                CHECK(!c.homeassistant.enabled || !objectIds.contains(id), id);
                objectIds.insert(id);
                ++tagCount;
            }
        }
    }
    const QList<DiscoveryMessage> messages = discoveryMessages(c);
    if (!c.homeassistant.enabled) {
        CHECK(messages.isEmpty(), QString());
        return;
    }
    for (const QString& level : c.homeassistant.prefix.split(QLatin1Char('/'))) {
        CHECK(isLevel(level), c.homeassistant.prefix);
    }
    CHECK(messages.size() == tagCount + 1, QString::number(messages.size()));
    QSet<QByteArray> topics;
    for (const DiscoveryMessage& message : messages) {
        CHECK(!topics.contains(message.topic), QString::fromUtf8(message.topic));
        topics.insert(message.topic);
        CHECK(isOwnDiscovery(c, message.topic, message.payload), QString::fromUtf8(message.payload));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    new QCoreApplication(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray json(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const ConfigResult result = parseConfig(json);
    if (!result.errors.isEmpty()) {
        CHECK(result.errors.size() <= 100, QString::number(result.errors.size()));
        CHECK(result.config.lines.isEmpty() && result.config.mqtt.clientId.isEmpty(), result.errors.first());
        for (const QString& error : result.errors) {
            CHECK(!error.isEmpty() && !error.startsWith(QStringLiteral(": ")), error); // never an empty path
        }
        return 0;
    }
    checkAccepted(result.config);
    return 0;
}
