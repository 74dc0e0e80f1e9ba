#include "gateway/operands.h"

#include <limits>

namespace varnok::gateway {

std::optional<DataType> dataTypeOf(QStringView letter) {
    if (letter.size() != 1) {
        return std::nullopt;
    }
    const char16_t c = letter[0].unicode();
    if (c == u'D') {
        return DataType{'D', OperandKind::Word, 49999};
    }
    if (c == u'W') {
        return DataType{'W', OperandKind::DecimalWord, 9999};
    }
    if (QStringView(u"XYMORTCctLIQ").contains(QChar(c))) {
        return DataType{static_cast<char>(c), OperandKind::Word, 9999};
    }
    if (QStringView(u"xymoriq").contains(QChar(c))) {
        return DataType{static_cast<char>(c), OperandKind::Bit, 9999};
    }
    return std::nullopt;
}

int segmentOf(const DataType& type, int operand) {
    return type.letter == 'D' && operand > 9999 ? 1 : 0;
}

ValueRange valueRangeOf(const DataType& type) {
    switch (type.kind) {
    case OperandKind::Word:
        return {-32768, 65535};
    case OperandKind::DecimalWord:
        return {0, 9999};
    case OperandKind::Bit:
        return {0, 1};
    }
    return {};
}

std::optional<OperandName> parseOperandName(QStringView text) {
    if (text.size() < 2 || text.size() > 6) {
        return std::nullopt;
    }
    const std::optional<DataType> type = dataTypeOf(text.first(1));
    if (!type) {
        return std::nullopt;
    }
    const QStringView digits = text.sliced(1);
    if (digits.size() > 1 && digits[0] == u'0') {
        return std::nullopt;
    }
    int number = 0;
    for (const QChar c : digits) {
        if (c < u'0' || c > u'9') {
            return std::nullopt;
        }
        number = number * 10 + (c.unicode() - u'0');
    }
    if (number > type->lastOperand) {
        return std::nullopt;
    }
    return OperandName{text.first(1).toString(), number};
}

QString operandName(const QString& type, int number) {
    return type + QString::number(number);
}

std::optional<ParsedNumber> parseDecimal(QByteArrayView text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && blank(text[begin])) {
        ++begin;
    }
    while (end > begin && blank(text[end - 1])) {
        --end;
    }
    bool negative = false;
    if (begin < end && text[begin] == '-') {
        negative = true;
        ++begin;
    }
    if (begin == end) {
        return std::nullopt;
    }
    ParsedNumber out;
    for (qsizetype i = begin; i < end; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        if (!out.tooLarge) {
            out.value = out.value * 10 + (c - '0');
            out.tooLarge = out.value > std::numeric_limits<qint32>::max();
        }
    }
    if (out.tooLarge) {
        out.value = 0;
    } else if (negative) {
        out.value = -out.value;
    }
    return out;
}

} // namespace varnok::gateway
