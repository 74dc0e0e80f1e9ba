/*
 * Builds Home Assistant MQTT discovery messages for the gateway and each configured tag, and
 * recognises discovery messages this gateway published. discoveryMessages returns none when
 * discovery is disabled; otherwise it returns one binary_sensor message for the gateway's status,
 * then one per tag in line, device and tag order. Each message pairs a config topic under the
 * discovery prefix with a compact JSON payload whose unique_id begins with the gateway identifier
 * and an underscore, and whose state topic lies under base topic/client id/. isOwnDiscovery tests
 * exactly those two prefixes, so changing either format on one side breaks the other.
 */
#include "gateway/discovery.h"

#include "gateway/tag_requests.h"

#include <varnok/version.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cmath>

namespace varnok::gateway {

namespace {

// A payload larger than this is never parsed by isOwnDiscovery and counts as not the gateway's
// own.
constexpr qsizetype kMaxLookedAt = 64 * 1024;
// Home Assistant takes no finer step for a number.
constexpr double kFinestStep = 0.001;

// The gateway's status payloads, used both for its connectivity sensor and for every availability
// entry.
const QString kOnline = QStringLiteral("online");
const QString kOffline = QStringLiteral("offline");

QString gatewayIdentifier(const GatewayConfig& config) {
    // Every unique_id this file builds starts with this value plus '_', which isOwnDiscovery
    // relies on.
    return QStringLiteral("varnok_") + discoveryIdPart(config.mqtt.clientId);
}

QString gatewayTopicPrefix(const GatewayConfig& config) {
    // The client id is used raw here, unlike in the identifier: base "plant" and client "gw 1"
    // give "plant/gw 1/".
    return config.mqtt.baseTopic + QLatin1Char('/') + config.mqtt.clientId + QLatin1Char('/');
}

QJsonObject availability(const QString& topic) {
    return {{QStringLiteral("topic"), topic},
            {QStringLiteral("payload_available"), kOnline},
            {QStringLiteral("payload_not_available"), kOffline}};
}

// Prefix "homeassistant", component "sensor" and object id "gw_line_dev_temp" give
// "homeassistant/sensor/gw_line_dev_temp/config".
QByteArray configTopic(const GatewayConfig& config, const char* component, const QString& objectId) {
    return (config.homeassistant.prefix + QLatin1Char('/') + QLatin1String(component) + QLatin1Char('/') +
            objectId + QStringLiteral("/config"))
        .toUtf8();
}

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The gateway as a device of its own, with its status as a connectivity sensor: the controllers' devices are
// reached through it.
DiscoveryMessage gatewayMessage(const GatewayConfig& config) {
    // Client "gw 1" gives object id "gw_1_status" and unique_id "varnok_gw_1_status", the gateway
    // identifier followed by "_status".
    const QString objectId = discoveryIdPart(config.mqtt.clientId) + QStringLiteral("_status");
    QJsonObject device{{QStringLiteral("identifiers"), QJsonArray{gatewayIdentifier(config)}},
                       {QStringLiteral("name"), config.mqtt.clientId},
                       {QStringLiteral("model"), QStringLiteral("varnok-gateway")},
                       {QStringLiteral("sw_version"), QStringLiteral(VARNOK_VERSION_STRING)}};
    QJsonObject payload{
        {QStringLiteral("name"), QStringLiteral("status")},
        {QStringLiteral("unique_id"), QStringLiteral("varnok_") + objectId},
        {QStringLiteral("object_id"), objectId},
        {QStringLiteral("state_topic"), gatewayTopicPrefix(config) + QStringLiteral("status")},
        {QStringLiteral("payload_on"), kOnline},
        {QStringLiteral("payload_off"), kOffline},
        {QStringLiteral("device_class"), QStringLiteral("connectivity")},
        {QStringLiteral("entity_category"), QStringLiteral("diagnostic")},
        {QStringLiteral("qos"), config.mqtt.qos},
        {QStringLiteral("device"), device}};
    return {configTopic(config, "binary_sensor", objectId), compact(payload)};
}

DiscoveryMessage tagMessage(const GatewayConfig& config, int l, int d, int t) {
    const DeviceConfig& deviceConfig = config.lines[l].devices[d];
    const TagConfig& tag = deviceConfig.tags[t];
    const QString objectId = discoveryObjectId(config, l, d, t);
    const QString stateTopic = QString::fromUtf8(tagTopic(config, l, d, t));
    const QString deviceStatus =
        QString::fromUtf8(deviceTopicPrefix(config, l, d)) + QStringLiteral("status");
    const bool isBool = tag.format.type == core::ValueType::Bool;
    // A Bool tag becomes a switch when writable and a binary_sensor otherwise; any other type
    // becomes a number or a sensor.
    const char* component =
        isBool ? (tag.writable ? "switch" : "binary_sensor") : (tag.writable ? "number" : "sensor");

    const QString lineLevelText = lineLevel(config, l);
    // Gateway identifier plus the sanitised line and device levels, so all tags of one controller
    // share a single device entry, linked to the gateway through via_device.
    const QString deviceId = gatewayIdentifier(config) + QLatin1Char('_') + discoveryIdPart(lineLevelText) +
                             QLatin1Char('_') + discoveryIdPart(deviceLevel(deviceConfig));
    // Without a configured name the device is shown as, for example, "line1 device 3".
    const QString deviceName =
        deviceConfig.name.isEmpty()
            ? QStringLiteral("%1 device %2").arg(lineLevelText).arg(deviceConfig.device)
            : deviceConfig.name;
    const QJsonObject device{
        {QStringLiteral("identifiers"), QJsonArray{deviceId}},
        {QStringLiteral("name"), deviceName},
        {QStringLiteral("manufacturer"), QStringLiteral("IDEC")},
        {QStringLiteral("model"), QStringLiteral("IDEC controller, device %1").arg(deviceConfig.device)},
        {QStringLiteral("via_device"), gatewayIdentifier(config)}};

    // With availability_mode "all", the entity is available only while both the gateway's and the
    // device's status topics read "online".
    QJsonObject payload{{QStringLiteral("name"), tag.name},
                        {QStringLiteral("unique_id"), QStringLiteral("varnok_") + objectId},
                        {QStringLiteral("object_id"), objectId},
                        {QStringLiteral("state_topic"), stateTopic},
                        {QStringLiteral("availability"),
                         QJsonArray{availability(gatewayTopicPrefix(config) + QStringLiteral("status")),
                                    availability(deviceStatus)}},
                        {QStringLiteral("availability_mode"), QStringLiteral("all")},
                        {QStringLiteral("qos"), config.mqtt.qos},
                        {QStringLiteral("device"), device}};
    if (tag.writable) {
        // Commands arrive on the state topic with "/set" appended.
        payload.insert(QStringLiteral("command_topic"), stateTopic + QStringLiteral("/set"));
    }
    if (!tag.unit.isEmpty()) {
        payload.insert(QStringLiteral("unit_of_measurement"), tag.unit);
    }
    if (!tag.deviceClass.isEmpty()) {
        payload.insert(QStringLiteral("device_class"), tag.deviceClass);
    }
    // The on and off payloads must match the text published on the state topic; state_on and
    // state_off are set only for a switch.
    if (isBool) {
        // As published, and as /set takes them.
        payload.insert(QStringLiteral("payload_on"), QStringLiteral("true"));
        payload.insert(QStringLiteral("payload_off"), QStringLiteral("false"));
        if (tag.writable) {
            payload.insert(QStringLiteral("state_on"), QStringLiteral("true"));
            payload.insert(QStringLiteral("state_off"), QStringLiteral("false"));
        }
    } else if (tag.writable) {
        // Without them Home Assistant offers 1 to 100 in steps of 1.
        const core::ValueRange range = core::valueRange(tag.format, *core::dataTypeOf(tag.type));
        // An integral type steps by the magnitude of its scale, so a scale of -0.1 gives 0.1; a
        // scale of 0, or any non-integral type, ends at the finest step through the max below.
        const double step = core::infoOf(tag.format.type).integral ? std::abs(tag.format.scale) : kFinestStep;
        // A configured min or max overrides the range the format and data type allow.
        payload.insert(QStringLiteral("min"), tag.min ? *tag.min : range.min);
        payload.insert(QStringLiteral("max"), tag.max ? *tag.max : range.max);
        payload.insert(QStringLiteral("step"), std::max(step, kFinestStep));
    }
    return {configTopic(config, component, objectId), compact(payload)};
}

} // namespace

QString discoveryIdPart(const QString& text) {
    QString out = text;
    for (QChar& c : out) {
        const char16_t u = c.unicode();
        const bool kept = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
                          u == u'_' || u == u'-';
        if (!kept) {
            c = u'_';
        }
    }
    return out;
}

QString discoveryObjectId(const QString& gateway, const QString& line, const QString& device,
                          const QString& tag) {
    // Joins the four sanitised parts with '_'; the gateway part matches the one inside
    // gatewayIdentifier, so the unique_id "varnok_" plus this id carries the identifier prefix.
    return discoveryIdPart(gateway) + QLatin1Char('_') + discoveryIdPart(line) + QLatin1Char('_') +
           discoveryIdPart(device) + QLatin1Char('_') + discoveryIdPart(tag);
}

QString discoveryObjectId(const GatewayConfig& config, int line, int device, int tag) {
    const DeviceConfig& d = config.lines[line].devices[device];
    return discoveryObjectId(config.mqtt.clientId, lineLevel(config, line), deviceLevel(d), d.tags[tag].name);
}

QList<DiscoveryMessage> discoveryMessages(const GatewayConfig& config) {
    QList<DiscoveryMessage> messages;
    if (!config.homeassistant.enabled) {
        return messages;
    }
    messages << gatewayMessage(config);
    for (int l = 0; l < config.lines.size(); ++l) {
        for (int d = 0; d < config.lines[l].devices.size(); ++d) {
            for (int t = 0; t < config.lines[l].devices[d].tags.size(); ++t) {
                messages << tagMessage(config, l, d, t);
            }
        }
    }
    return messages;
}

bool isDiscoveryTopic(const QString& prefix, QByteArrayView topic) {
    const QByteArray start = prefix.toUtf8() + '/';
    static constexpr QByteArrayView kConfig("/config");
    // The size test leaves room for both the prefix and "/config" without overlap, so the slice
    // below is never negative.
    if (topic.size() < start.size() + kConfig.size() || !topic.startsWith(start) ||
        !topic.endsWith(kConfig)) {
        return false;
    }
    // <component>/<object_id>
    const QByteArrayView middle = topic.sliced(start.size(), topic.size() - start.size() - kConfig.size());
    const qsizetype slash = middle.indexOf('/');
    return slash > 0 && slash < middle.size() - 1 && middle.indexOf('/', slash + 1) < 0;
}

bool isOwnDiscovery(const GatewayConfig& config, QByteArrayView topic, QByteArrayView payload) {
    // An empty payload, such as a cleared retained message, is never counted as the gateway's own.
    if (payload.isEmpty() || payload.size() > kMaxLookedAt ||
        !isDiscoveryTopic(config.homeassistant.prefix, topic)) {
        return false;
    }
    const QJsonDocument document = QJsonDocument::fromJson(payload.toByteArray());
    if (!document.isObject()) {
        return false;
    }
    const QJsonObject object = document.object();
    // Text that is not JSON, or is not an object, has already returned false; a missing field
    // reads as an empty string and fails its prefix test.
    return object.value(QStringLiteral("unique_id"))
               .toString()
               .startsWith(gatewayIdentifier(config) + QLatin1Char('_')) &&
           object.value(QStringLiteral("state_topic")).toString().startsWith(gatewayTopicPrefix(config));
}

} // namespace varnok::gateway
