/*
 * Decides what a write request on a /set topic becomes. The constructor builds the topic prefix, a
 * map from "<line>/<device>" to the pair of line and device indexes, and each device's set of
 * writable operand names. parse checks in a fixed order. It returns Ignored unless the topic has
 * exactly three levels between the prefix and "/set". After that it refuses an unknown device, an
 * operand name that is not in the list, a retained message, a payload that is not a number, or a
 * value outside its range. Otherwise it accepts with indexes, operand and value.
 */
#include "gateway/set_request.h"

#include "gateway/operands.h"

#include "core/messages.h"

namespace varnok::gateway {

SetRequestParser::SetRequestParser(const GatewayConfig& config)
    : prefix_((config.mqtt.baseTopic + QLatin1Char('/') + config.mqtt.clientId + QLatin1Char('/')).toUtf8()) {
    for (int l = 0; l < config.lines.size(); ++l) {
        const LineConfig& line = config.lines[l];
        for (int d = 0; d < line.devices.size(); ++d) {
            const DeviceConfig& device = line.devices[d];
            // QHash::insert replaces an existing key, so two devices with the same level string
            // leave only the later one.
            devices_.insert(lineLevel(config, l) + QLatin1Char('/') + deviceLevel(device), {l, d});
            // operator[] creates an empty set even for a device with no writable operands.
            QSet<QString>& names = writable_[{l, d}];
            for (const WritableOperand& operand : device.writable) {
                names.insert(operandName(operand.type, operand.number));
            }
        }
    }
}

SetRequest SetRequestParser::parse(QByteArrayView topic, QByteArrayView payload, bool retained) const {
    SetRequest out;
    static constexpr QByteArrayView kSet("/set");
    // The size check comes first so that the slice below never gets a negative length.
    if (topic.size() < prefix_.size() + kSet.size() || !topic.startsWith(prefix_) || !topic.endsWith(kSet)) {
        return out;
    }
    const QByteArrayView middle = topic.sliced(prefix_.size(), topic.size() - prefix_.size() - kSet.size());
    // Exactly three levels: line, device, operand.
    const qsizetype slash1 = middle.indexOf('/');
    // Worked example: "l1/d2/D20" has slashes at 2 and 5 and no third, so it is accepted. "l1/d2"
    // has no second slash, and "a/b/c/d" has a third, so both are ignored.
    const qsizetype slash2 = slash1 < 0 ? -1 : middle.indexOf('/', slash1 + 1);
    if (slash2 < 0 || middle.indexOf('/', slash2 + 1) >= 0) {
        return out;
    }
    const QByteArrayView levels[] = {middle.first(slash1), middle.sliced(slash1 + 1, slash2 - slash1 - 1),
                                     middle.sliced(slash2 + 1)};
    // chopped(3) drops "set" and keeps the slash, so ".../D20/set" becomes ".../D20/result". Every
    // return from here on is a Refused with a result topic.
    out.resultTopic = topic.chopped(3).toByteArray() + "result";
    out.kind = SetRequest::Refused;

    const QString where = QString::fromUtf8(levels[0]) + QLatin1Char('/') + QString::fromUtf8(levels[1]);
    const auto device = devices_.constFind(where);
    if (device == devices_.cend()) {
        out.reason = QStringLiteral("no device %1 on this gateway").arg(echoed(where));
        return out;
    }
    const QString name = QString::fromUtf8(levels[2]);
    const std::optional<OperandName> operand = parseOperandName(name);
    // The name must both parse as an operand and appear exactly as written in the device's list.
    // value() gives an empty set for a missing key.
    if (!operand || !writable_.value(*device).contains(name)) {
        out.reason =
            QStringLiteral("not writable: %1 is not in the device's writable list").arg(echoed(name));
        return out;
    }
    if (retained) {
        out.reason = QStringLiteral(
            "a retained request is not carried out when it is delivered again: send writes without retain");
        return out;
    }
    const std::optional<ParsedNumber> number = parseDecimal(payload);
    if (!number) {
        out.reason = QStringLiteral("not a number: the payload must be a decimal whole number");
        return out;
    }
    // The allowed range comes from the data type of the operand's type letter.
    const ValueRange range = valueRangeOf(*dataTypeOf(operand->type));
    // tooLarge is tested before the bounds, because it marks a payload whose digits exceed what
    // value can hold.
    if (number->tooLarge || number->value < range.min || number->value > range.max) {
        out.reason = QStringLiteral("%1: %2").arg(
            name, outOfRange(QString::fromUtf8(payload).trimmed(), range.min, range.max));
        return out;
    }
    out.kind = SetRequest::Accepted;
    out.line = device->first;
    out.device = device->second;
    out.type = operand->type;
    out.operand = operand->number;
    out.value = static_cast<int>(number->value);
    return out;
}

} // namespace varnok::gateway
