#pragma once
// Home Assistant's MQTT discovery of the gateway's tags: one retained message per tag under
// <prefix>/<component>/<object_id>/config, and one for the gateway itself, the device its controllers are
// reached through. Pure: the messages are made from the configuration alone.
//
// Each tag is a sensor or a binary_sensor, or a number or a switch when it is writable, of the device block
// of its controller; the entity is available while both the gateway's and the controller's status say
// "online".
//
// What was announced before is read back from the broker, not kept in a file: the gateway subscribes to the
// discovery messages under the prefix at every connection, and the retained ones of this gateway (its unique
// ids, and state topics under its own <base>/<gateway>/) that the configuration no longer has are cleared
// with an empty retained message. So a tag removed while the gateway was stopped goes at the next start, and
// nothing depends on a state file that could disagree with the broker.

#include "gateway/gateway_config.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

namespace varnok::gateway {

// Letters, digits, "_" and "-" stay; every other character becomes "_".
QString discoveryIdPart(const QString& text);
// "<gateway>_<line>_<device>_<tag>", each part as discoveryIdPart makes it. A tag's unique id is "varnok_"
// and its object id.
QString discoveryObjectId(const QString& gateway, const QString& line, const QString& device,
                          const QString& tag);
// The object id of a tag of the configuration, by index.
QString discoveryObjectId(const GatewayConfig& config, int line, int device, int tag);

struct DiscoveryMessage {
    QByteArray topic;   // <prefix>/<component>/<object_id>/config
    QByteArray payload; // compact JSON
};

// Every discovery message of the configuration: the gateway's first, then the tags' in the order of the file.
// Empty when Home Assistant is not enabled.
QList<DiscoveryMessage> discoveryMessages(const GatewayConfig& config);

// Whether a topic has the shape of a discovery message's under the prefix:
// <prefix>/<component>/<object_id>/config.
bool isDiscoveryTopic(const QString& prefix, QByteArrayView topic);

// Whether a message found under the prefix is a discovery message this gateway published: a topic
// <prefix>/<component>/<object_id>/config, and a JSON object whose "unique_id" begins with this gateway's
// "varnok_<gateway>_" and whose "state_topic" lies under its "<base>/<gateway>/". Payloads over 64 KiB are
// not looked into.
bool isOwnDiscovery(const GatewayConfig& config, QByteArrayView topic, QByteArrayView payload);

} // namespace varnok::gateway
