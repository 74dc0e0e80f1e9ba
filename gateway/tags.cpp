/*
 * Keeps one state per configured tag, built once from the configuration and grouped per line, so
 * that a poll only scans the tags of the line it came from. Polled words are decoded into values
 * and published retained when first known or when they move past the deadband. Incoming messages
 * are sorted here: Home Assistant's status and discovery topics go to onDiscoveryMessage, tag
 * writes go through the request parser to io_.write, and each write's outcome is published to its
 * result topic. The io_ callbacks must be set before any method runs, since every broker and line
 * access goes through them.
 */
#include "gateway/tags.h"

#include "gateway/gateway.h"
#include "gateway/gateway_log.h"

#include <varnok/client.h>

#include <cmath>

namespace varnok::gateway {

Tags::Tags(const GatewayConfig& config, Io io)
    : config_(config), io_(std::move(io)), requests_(config_), tagsOfLine_(config_.lines.size()) {
    for (int l = 0; l < config_.lines.size(); ++l) {
        const LineConfig& line = config_.lines[l];
        for (int d = 0; d < line.devices.size(); ++d) {
            for (int t = 0; t < line.devices[d].tags.size(); ++t) {
                TagState state;
                state.line = l;
                state.device = d;
                // Points into the member copy config_, not into the constructor's argument, so the
                // pointer stays valid for as long as this object lives.
                state.config = &line.devices[d].tags[t];
                state.topic = tagTopic(config_, l, d, t);
                state.where = lineLevel(config_, l) + QLatin1Char('/') + deviceLevel(line.devices[d]) +
                              QStringLiteral("/tag/") + state.config->name;
                // The index is taken before the append, so it is the position the tag is about to
                // get: with three tags already stored, the new one is index 3.
                tagsOfLine_[l] << static_cast<int>(tags_.size());
                tags_ << state;
            }
        }
    }
    if (config_.homeassistant.enabled) {
        // Left empty when Home Assistant is off; the emptiness is the test onConnected and
        // onMessage use for whether discovery is enabled.
        discoveryPrefix_ = config_.homeassistant.prefix.toUtf8() + '/';
        birthTopic_ = discoveryPrefix_ + "status";
        discovery_ = discoveryMessages(config_);
        for (const DiscoveryMessage& message : discovery_) {
            // Lets onDiscoveryMessage tell the messages of current tags from stale retained ones
            // under the same prefix.
            discoveryTopics_.insert(message.topic);
        }
    }
}

void Tags::onConnected() {
    // With no tags, onMessage returns false before parsing anyway, so the subscription would bring
    // nothing.
    if (!tags_.isEmpty()) {
        io_.subscribe(requests_.subscription());
    }
    if (!discoveryPrefix_.isEmpty()) {
        // Subscribed before anything is published: what comes flagged as retained was there before.
        io_.subscribe(birthTopic_);
        io_.subscribe(discoveryPrefix_ + "+/+/config");
    }
    // A new connection: the broker may have lost everything, so everything known goes out once.
    for (TagState& tag : tags_) {
        // Clearing the flag makes publishValue skip the deadband test, so every known value goes
        // out once; tags not yet known are still skipped.
        tag.published = false;
        publishValue(tag);
    }
    publishDiscovery();
}

QList<Tags::Shown> Tags::shown() const {
    QList<Shown> out;
    for (const TagState& tag : tags_) {
        if (!tag.known) {
            continue;
        }
        // The value shown goes through the same text that is published: a bool is true only for
        // "true", any other type is parsed as a number, e.g. "21.5" gives 21.5.
        const QString text = core::valueText(tag.config->format, tag.value);
        const QJsonValue value = tag.config->format.type == core::ValueType::Bool
                                     ? QJsonValue(text == QLatin1String("true"))
                                     : QJsonValue(text.toDouble());
        out << Shown{tag.line, tag.device, tag.config->name, value, tag.config->unit};
    }
    return out;
}

void Tags::publishDiscovery() {
    for (const DiscoveryMessage& message : discovery_) {
        io_.publish(message.topic, message.payload, true);
    }
}

void Tags::publishValue(TagState& tag) {
    // Strictly more than the deadband: with deadband 0.5 and 20.0 published, 20.5 is held back and
    // 20.6 is sent.
    if (!tag.known || (tag.published && !(std::abs(tag.value - tag.publishedValue) > tag.config->deadband))) {
        return;
    }
    // The published state moves only on a successful send, so a failed publish is tried again at
    // the next poll.
    if (io_.publish(tag.topic, core::valueText(tag.config->format, tag.value).toUtf8(), true)) {
        tag.published = true;
        tag.publishedValue = tag.value;
    }
}

void Tags::onPolled(int line, int device, const QString& type, int first, const QList<int>& values) {
    if (line < 0 || line >= tagsOfLine_.size()) {
        return;
    }
    // With first 100 and four values, end is 104; a two-word tag at 103 needs 105 and is skipped.
    const int end = first + static_cast<int>(values.size()); // one past the last operand read
    for (const int index : tagsOfLine_[line]) {
        TagState& tag = tags_[index];
        const TagConfig& config = *tag.config;
        const int words = config.format.words();
        if (tag.device != device || config.type != type || config.number < first ||
            config.number + words > end) {
            continue;
        }
        const core::Decoded decoded =
            core::decodeValue(config.format, values.constData() + (config.number - first));
        if (!decoded.ok) {
            // Logs only when the error text changes, so a tag that stays bad does not warn at
            // every poll.
            if (decoded.error != tag.badData) {
                tag.badData = decoded.error;
                qCWarning(lcGateway).noquote() << QStringLiteral("%1: %2 holds no value: %3")
                                                      .arg(tag.where, config.operand, decoded.error);
            }
            continue;
        }
        // Clearing lets the same error be logged again if it comes back after a good read.
        tag.badData.clear();
        tag.value = decoded.value;
        tag.known = true;
        publishValue(tag);
    }
}

bool Tags::onMessage(const QByteArray& topic, const QByteArray& payload, bool retained, bool stopping) {
    if (!discoveryPrefix_.isEmpty() &&
        (topic == birthTopic_ || isDiscoveryTopic(config_.homeassistant.prefix, topic))) {
        return onDiscoveryMessage(topic, payload, retained);
    }
    if (tags_.isEmpty()) {
        return false;
    }
    const TagRequest request = requests_.parse(topic, payload, retained);
    if (request.kind == TagRequest::Ignored) {
        return false;
    }
    // While stopping, even a valid request is answered as refused and nothing reaches the line.
    if (request.kind == TagRequest::Refused || stopping) {
        io_.publish(request.resultTopic,
                    resultJson(QStringLiteral("refused"),
                               stopping ? QStringLiteral("the gateway is stopping") : request.reason),
                    false);
        return true;
    }
    io_.write(request.line, request.device, request.type, request.first, request.words,
              [this, alive = std::weak_ptr<int>(lifetime_),
               topic = request.resultTopic](const QString& result, const QString& reason) {
                  if (!alive.expired()) {
                      io_.publish(topic, resultJson(result, reason), false);
                  }
              });
    return true;
}

bool Tags::onDiscoveryMessage(const QByteArray& topic, const QByteArray& payload, bool retained) {
    if (topic == birthTopic_) {
        // Home Assistant came (back): it has forgotten what it was told. A retained "online" is what it said
        // before this connection, when everything went out already.
        if (!retained && payload == "online") {
            qCInfo(lcGateway) << "Home Assistant is online: discovery messages published again";
            publishDiscovery();
        }
        // The status topic counts as handled whatever its payload.
        return true;
    }
    // Only what the broker kept from before this connection; what comes live is this gateway's own, or news.
    if (retained && !discoveryTopics_.contains(topic) && isOwnDiscovery(config_, topic, payload)) {
        qCInfo(lcGateway).noquote()
            << QStringLiteral("discovery message %1 cleared: its tag is gone").arg(QString::fromUtf8(topic));
        io_.publish(topic, QByteArray(), true);
    }
    return true;
}

} // namespace varnok::gateway
