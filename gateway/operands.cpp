/*
 * Reads operand names such as a type letter followed by a number, checked against the core's
 * data-type table, writes them back, and parses signed decimal text from bytes into a 64-bit value
 * flagged when it exceeds 32 bits.
 */
#include "gateway/operands.h"

#include "core/data_types.h"

#include <limits>

namespace varnok::gateway {

std::optional<OperandName> parseOperandName(QStringView text) {
    if (text.size() < 2) {
        return std::nullopt;
    }
    const core::DataType* type = core::dataTypeOf(text.front());
    if (type == nullptr) {
        return std::nullopt;
    }
    const QStringView digits = text.sliced(1);
    // Limiting the digit count to that of lastOperand also keeps `number` from overflowing; with a
    // lastOperand of 9999, five digits fail. "0" passes, "05" fails.
    if (digits.size() > QString::number(type->lastOperand).size() ||
        (digits.size() > 1 && digits[0] == u'0')) {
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
    // The letter keeps its case as written.
    return OperandName{text.first(1).toString(), number};
}

QString operandName(const QString& type, int number) {
    return type + QString::number(number);
}

std::optional<ParsedNumber> parseDecimal(QByteArrayView text) {
    // Only these ASCII blanks are trimmed; a "+" sign is rejected like any other character.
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
    // An empty or all-blank text, or a lone "-", is rejected.
    if (begin == end) {
        return std::nullopt;
    }
    ParsedNumber out;
    for (qsizetype i = begin; i < end; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        // Accumulation stops past the 32-bit maximum, but the loop still checks the remaining
        // characters: "99999999999x" is rejected, "99999999999" is tooLarge. "-2147483648" is
        // tooLarge too, because the magnitude is compared with the maximum.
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
