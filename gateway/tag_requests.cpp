/*
 * Builds tag topics and judges writes sent to "<base>/<gateway>/<line>/<device>/tag/<name>/set".
 * The constructor fills refs_ with one key per device, whose tag index is -1, and one key per
 * device and tag. parse returns Ignored unless the topic has exactly four levels with "tag" third.
 * After that it refuses, in this order: an unknown device, an unknown tag, a tag that is not
 * writable, a retained message, text that is not a value, a value outside the tag's bounds, and a
 * value that cannot be encoded. An accepted write carries the encoded words and the first operand
 * number.
 */
#include "gateway/tag_requests.h"

namespace varnok::gateway {

namespace {

// Values come as short texts; anything longer is no value.
constexpr qsizetype kMaxPayload = 64;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

// The prefix ends in a slash, so tagTopic only appends "tag/<name>".
QByteArray deviceTopicPrefix(const GatewayConfig& config, int line, int device) {
    return (config.mqtt.baseTopic + QLatin1Char('/') + config.mqtt.clientId + QLatin1Char('/') +
            lineLevel(config, line) + QLatin1Char('/') + deviceLevel(config.lines[line].devices[device]) +
            QLatin1Char('/'))
        .toUtf8();
}

QByteArray tagTopic(const GatewayConfig& config, int line, int device, int tag) {
    return deviceTopicPrefix(config, line, device) + "tag/" +
           config.lines[line].devices[device].tags[tag].name.toUtf8();
}

TagRequestParser::TagRequestParser(const GatewayConfig& config)
    : config_(config),
      prefix_((config.mqtt.baseTopic + QLatin1Char('/') + config.mqtt.clientId + QLatin1Char('/')).toUtf8()) {
    for (int l = 0; l < config.lines.size(); ++l) {
        const LineConfig& line = config.lines[l];
        for (int d = 0; d < line.devices.size(); ++d) {
            const DeviceConfig& device = line.devices[d];
            const QString where = lineLevel(config, l) + QLatin1Char('/') + deviceLevel(device);
            // The device-only key lets parse tell "no device" apart from "no tag" before it looks
            // up the tag.
            refs_.insert(where, {l, d, -1});
            for (int t = 0; t < device.tags.size(); ++t) {
                refs_.insert(where + QLatin1Char('/') + device.tags[t].name, {l, d, t});
            }
        }
    }
}

TagRequest TagRequestParser::parse(QByteArrayView topic, QByteArrayView payload, bool retained) const {
    TagRequest out;
    static constexpr QByteArrayView kSet("/set");
    if (topic.size() < prefix_.size() + kSet.size() || !topic.startsWith(prefix_) || !topic.endsWith(kSet)) {
        return out;
    }
    const QByteArrayView middle = topic.sliced(prefix_.size(), topic.size() - prefix_.size() - kSet.size());
    // Exactly four levels: line, device, "tag", name.
    QByteArrayView levels[4];
    qsizetype from = 0;
    // The first three levels must end at a slash and the fourth must not. Worked example:
    // "l1/d2/tag/temp" splits at 2, 5 and 9 into "l1", "d2", "tag" and "temp". "l1/d2/tag" finds
    // no slash at the third level and is ignored.
    for (int i = 0; i < 4; ++i) {
        const qsizetype slash = middle.indexOf('/', from);
        if ((i < 3) != (slash >= 0)) {
            return out;
        }
        levels[i] = middle.sliced(from, (slash < 0 ? middle.size() : slash) - from);
        from = slash + 1;
    }
    // A well-shaped topic whose third level is not "tag" is ignored rather than refused.
    if (levels[2] != QByteArrayView("tag")) {
        return out;
    }
    out.resultTopic = topic.chopped(3).toByteArray() + "result";
    out.kind = TagRequest::Refused;

    const QString device = QString::fromUtf8(levels[0]) + QLatin1Char('/') + QString::fromUtf8(levels[1]);
    const QString name = QString::fromUtf8(levels[3]);
    // Checking the device key first gives a more precise refusal than the tag lookup alone would.
    if (!refs_.contains(device)) {
        out.reason = QStringLiteral("no device %1 on this gateway").arg(device);
        return out;
    }
    const auto ref = refs_.constFind(device + QLatin1Char('/') + name);
    if (ref == refs_.cend()) {
        out.reason = QStringLiteral("no tag %1 on device %2").arg(name, device);
        return out;
    }
    const TagConfig& tag = config_.lines[ref->line].devices[ref->device].tags[ref->tag];
    if (!tag.writable) {
        out.reason = QStringLiteral("not writable: %1 is not a writable tag").arg(name);
        return out;
    }
    if (retained) {
        out.reason = QStringLiteral(
            "a retained request is not carried out when it is delivered again: send writes without retain");
        return out;
    }
    QByteArrayView text = payload;
    // Spaces, tabs, CR and LF are trimmed from both ends before the length limit and the parse
    // apply.
    while (!text.isEmpty() && isBlank(text.front())) {
        text = text.sliced(1);
    }
    while (!text.isEmpty() && isBlank(text.back())) {
        text.chop(1);
    }
    QString why;
    // Text over 64 bytes after trimming is not parsed. why then stays empty, which selects the
    // length message below.
    const std::optional<double> value =
        text.size() <= kMaxPayload ? core::parseValueText(QString::fromUtf8(text), tag.format.type, &why)
                                   : std::nullopt;
    if (!value) {
        out.reason =
            QStringLiteral("not a value: %1")
                .arg(why.isEmpty() ? QStringLiteral("longer than %1 characters").arg(kMaxPayload) : why);
        return out;
    }
    // A bound the tag leaves unset imposes no limit here. Worked example: with min 0 and no max,
    // the value -5 is refused with 0 and the type's maximum as the range shown.
    if ((tag.min && *value < *tag.min) || (tag.max && *value > *tag.max)) {
        // A bound the tag does not set is its type's.
        const core::ValueRange range = core::valueRange(tag.format, *core::dataTypeOf(tag.type));
        out.reason = QStringLiteral("%1: %2").arg(
            name, varnok::outOfRange(core::numberText(*value), core::numberText(tag.min.value_or(range.min)),
                                     core::numberText(tag.max.value_or(range.max))));
        return out;
    }
    // Encoding can still fail for a value within bounds; its error text becomes the reason as it
    // stands.
    const core::Encoded encoded = core::encodeValue(tag.format, *core::dataTypeOf(tag.type), *value);
    if (!encoded.ok()) {
        out.reason = encoded.error;
        return out;
    }
    out.kind = TagRequest::Accepted;
    out.line = ref->line;
    out.device = ref->device;
    out.tag = ref->tag;
    out.type = tag.type;
    // first is the operand number of the first word; the words that follow belong to consecutive
    // operands.
    out.first = tag.number;
    for (int i = 0; i < encoded.count; ++i) {
        out.words << encoded.words[i];
    }
    return out;
}

} // namespace varnok::gateway
