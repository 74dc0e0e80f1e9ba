#pragma once
// Data types and operand names as the gateway's configuration and topics use them: "D10", "q5", "W200".
// Pure functions, no I/O.

#include <QByteArrayView>
#include <QString>
#include <QStringView>
#include <optional>

namespace varnok::gateway {

enum class OperandKind {
    Word,        // 16-bit word, written as -32768 to 65535 and read as 0 to 65535
    DecimalWord, // "W": four decimal digits, 0 to 9999
    Bit,         // 0 or 1; the client sends one frame per bit
};

struct DataType {
    char letter = 0;
    OperandKind kind = OperandKind::Word;
    int lastOperand = 9999; // 49999 for "D"
};

// The data type of a letter the client reads and writes (W X Y M O R D T C c t L, x y m o r, and the
// aliases I i Q q), or nothing.
std::optional<DataType> dataTypeOf(QStringView letter);

// Which range of operand numbers a read can span in one frame: "D" above 9999 goes in the extended form, so
// a read never mixes D9999 and D10000.
int segmentOf(const DataType& type, int operand);

// The range a value written to the type must lie in.
struct ValueRange {
    int min = 0;
    int max = 0;
};
ValueRange valueRangeOf(const DataType& type);

struct OperandName {
    QString type; // one letter, as written
    int number = 0;
};

// "D15" or "q5": a data type letter, then the operand number in decimal without sign or leading zeros, within
// the type's range. Nothing for anything else.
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
