#include "gateway/set_request.h"

#include "gateway/operands.h"

#include "core/data_types.h"

#include <limits>

namespace varnok::gateway {

SetRequestParser::SetRequestParser(const GatewayConfig& config)
    : prefix_((config.mqtt.baseTopic + QLatin1Char('/') + config.mqtt.clientId + QLatin1Char('/')).toUtf8()) {
    for (int l = 0; l < config.lines.size(); ++l) {
        const LineConfig& line = config.lines[l];
        for (int d = 0; d < line.devices.size(); ++d) {
            const DeviceConfig& device = line.devices[d];
            devices_.insert(lineLevel(config, l) + QLatin1Char('/') + deviceLevel(device), {l, d});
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
    if (topic.size() < prefix_.size() + kSet.size() || !topic.startsWith(prefix_) || !topic.endsWith(kSet)) {
        return out;
    }
    const QByteArrayView middle = topic.sliced(prefix_.size(), topic.size() - prefix_.size() - kSet.size());
    // Exactly three levels: line, device, operand.
    const qsizetype slash1 = middle.indexOf('/');
    const qsizetype slash2 = slash1 < 0 ? -1 : middle.indexOf('/', slash1 + 1);
    if (slash2 < 0 || middle.indexOf('/', slash2 + 1) >= 0) {
        return out;
    }
    const QByteArrayView levels[] = {middle.first(slash1), middle.sliced(slash1 + 1, slash2 - slash1 - 1),
                                     middle.sliced(slash2 + 1)};
    out.resultTopic = topic.chopped(3).toByteArray() + "result";
    out.kind = SetRequest::Refused;

    const QString where = QString::fromUtf8(levels[0]) + QLatin1Char('/') + QString::fromUtf8(levels[1]);
    const auto device = devices_.constFind(where);
    if (device == devices_.cend()) {
        out.reason = QStringLiteral("no device %1 on this gateway").arg(where);
        return out;
    }
    const QString name = QString::fromUtf8(levels[2]);
    const std::optional<OperandName> operand = parseOperandName(name);
    if (!operand || !writable_.value(*device).contains(name)) {
        out.reason = QStringLiteral("not writable: %1 is not in the device's writable list").arg(name);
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
    // The value's range is the data type's, told in the table's words.
    const core::DataType& type = *core::dataTypeOf(operand->type);
    if (number->tooLarge) {
        out.reason = QStringLiteral("out of range: the value has more digits than any data type takes");
        return out;
    }
    if (number->value < std::numeric_limits<int>::min() || number->value > std::numeric_limits<int>::max()) {
        out.reason =
            QStringLiteral("out of range: %1")
                .arg(core::outOfRange(QStringLiteral("value"), number->value, type.minValue, type.maxValue));
        return out;
    }
    // The device number was checked with the configuration; any one in range serves the value's check.
    const core::Check check = core::checkWrite(0, operand->type, operand->number, {int(number->value)});
    if (!check.ok()) {
        out.reason = (check.refusal == core::Refusal::NotWritable ? QStringLiteral("not writable: %1")
                                                                  : QStringLiteral("out of range: %1"))
                         .arg(check.message);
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
