#pragma once
// Operand names as the gateway's configuration and topics use them: "D10", "q5", "W200". The data types,
// their ranges and frame forms are the core's table (core/data_types.h). Pure functions, no I/O.

#include <QByteArrayView>
#include <QString>
#include <QStringView>
#include <optional>

namespace varnok::gateway {

struct OperandName {
    QString type; // one letter, as written
    int number = 0;
};

// "D15" or "q5": a data type letter of the table, then the operand number in decimal without sign or leading
// zeros, within the type's range. Nothing for anything else.
std::optional<OperandName> parseOperandName(QStringView text);
QString operandName(const QString& type, int number);

// A decimal integer, optionally with a leading "-", surrounded by nothing but ASCII blanks. Numbers too long
// for 32 bits give `tooLarge` instead. Nothing for any other text.
struct ParsedNumber {
    qint64 value = 0;
    bool tooLarge = false;
};
std::optional<ParsedNumber> parseDecimal(QByteArrayView text);

} // namespace varnok::gateway
