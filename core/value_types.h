#pragma once
// Typed values over the words of the data-type table: a bool (a bit operand, or one bit of a word), 16- and
// 32-bit integers, IEEE 754 single floats, and BCD, each converted from words to a value and back. A value
// of two words sits on two consecutive operands, in the order the word order names; it always lies in one
// frame, so that a write never leaves the controller holding half of it.
//
// A value is `raw x scale + offset`, where raw is what the words hold. Writing goes the other way, and is
// refused when the value is not finite, outside the type's range, or not a whole raw value of an integer
// type (21.55 with a scale of 0.1).
//
// Pure: no event loop, no I/O. The command-line tool and the gateway both read their values here.

#include "core/data_types.h"

#include <QString>
#include <QStringView>
#include <array>
#include <optional>

namespace varnok::core {

enum class ValueType : unsigned char { Bool, UInt16, Int16, UInt32, Int32, Float32, Bcd16, Bcd32 };

// The order of the two words of a 32-bit value on consecutive operands.
enum class WordOrder : unsigned char {
    HighFirst, // the high word on the first operand (the default)
    LowFirst,
};

struct ValueTypeInfo {
    ValueType type;
    const char* name; // as configurations and command lines write it: "float32"
    int words;        // operands one value takes: 1, or 2
    double min;       // the range of the raw value
    double max;
    bool integral; // raw values are whole numbers
};

// Every value type, in the order of the enum.
const std::array<ValueTypeInfo, 8>& valueTypes();
const ValueTypeInfo& infoOf(ValueType type);
// The value type of a name ("float32"), or nothing.
std::optional<ValueType> valueTypeOf(QStringView name);
// The names as one text for messages: "bool, uint16, int16, uint32, int32, float32, bcd16, bcd32".
QString valueTypeNames();

// "high_first" or "low_first", or nothing.
std::optional<WordOrder> wordOrderOf(QStringView name);
QString wordOrderName(WordOrder order);

// How the words of one value become the value and back.
struct ValueFormat {
    ValueType type = ValueType::UInt16;
    WordOrder order = WordOrder::HighFirst;
    int bit = -1;       // a bool in a word: its bit, 0 to 15; -1 otherwise
    double scale = 1.0; // finite and not 0; not used for bool
    double offset = 0.0;

    // Operands one value takes.
    int words() const { return infoOf(type).words; }
};

// Where a typed value lives: an operand of the table, and the bit of a word that holds a bool.
struct ValueOperand {
    const DataType* dataType = nullptr;
    int number = 0;
    int bit = -1; // 0 to 15 for a bit of a word ("D20.3"); -1 otherwise
};

// "D20", "D20.3" (bit 3 of D20) or "m5": a data type letter of the table, the operand number in decimal
// without sign or leading zeros within the type's range, and for a word optionally "." and a bit 0 to 15.
// Nothing, with `why` (when given) saying what is wrong, for anything else.
std::optional<ValueOperand> parseValueOperand(QStringView text, QString* why = nullptr);
// "D20", "D20.3".
QString valueOperandName(const ValueOperand& operand);

// Whether a scale can be used: finite and not 0, so that a value can be turned back into words.
bool usableScale(double scale);

// Whether `count` values of the format fit from operand `first` of the data type: a bit operand holds only a
// bool; a bool in a word needs its bit, and only a bool takes a bit; a data type whose words do not hold all
// 16 bits (W: four decimal digits) holds only uint16 and bools; every value lies within the data type and in
// one frame.
struct Fit {
    enum Problem {
        None,
        TypeMismatch, // the value type does not suit the data type, or the bit
        PastEnd,      // the last word lies past the data type's last operand
        AcrossFrames, // a value would lie in two frames (D9999 and D10000)
    };
    Problem problem = None;
    QString message; // what is wrong, naming the operands; empty when they fit
    bool ok() const { return problem == None; }
};
Fit checkFit(const ValueFormat& format, const DataType& type, int first, int count = 1);

// Why a bool in a word is never written: for messages that refuse it before a value is given.
QString bitOfWordNotWritable();

// Words to a value: `words` holds format.words() words as read (0 to 65535; for a bit operand 0 or 1).
struct Decoded {
    bool ok = false;
    double value = 0; // scaled; a bool is 0 or 1
    QString error;    // the words are not a value of the type: "BCD digit above 9 in 0x12A4"
};
Decoded decodeValue(const ValueFormat& format, const int* words);

// Why a value cannot be written.
enum class ValueRefusal {
    None,
    NotFinite,        // NaN or an infinity, given or after reverse scaling
    OutOfRange,       // outside the type's range (and the data type's, for a one-word type)
    NotRepresentable, // not a whole raw value of an integer type, or too small for float32
    NotBinary,        // a bool other than 0 or 1
    NotWritable,      // a bit of a word: the protocol writes whole words only
};

// A value to the words that hold it, in the format's word order.
struct Encoded {
    ValueRefusal refusal = ValueRefusal::None;
    QString error; // what is wrong, naming the value and the range it must lie in
    std::array<int, 2> words{};
    int count = 0; // words filled in (format.words())
    bool ok() const { return refusal == ValueRefusal::None; }
};
// `type` is the data type the words go to (its word range limits a one-word value).
Encoded encodeValue(const ValueFormat& format, const DataType& type, double value);

// The range of values a format can write to the data type, scaled: from `min` to `max`.
struct ValueRange {
    double min = 0;
    double max = 0;
};
ValueRange valueRange(const ValueFormat& format, const DataType& type);

// A value as it is published and printed: a bool "true" or "false"; a number in the shortest form that
// reads back as the same number to 15 significant digits, a float32 without scaling to the float's own
// precision ("21.1", not "21.100000381469727"); never "-0".
QString valueText(const ValueFormat& format, double value);
// A number in that form, for any double (ranges in messages).
QString numberText(double value);

// Text to a value: for a bool "true", "false", "1" or "0"; else a decimal number ("21.5", "-3", "1e3").
// NaN, infinities, hexadecimal and anything else are refused with `why`.
std::optional<double> parseValueText(QStringView text, ValueType type, QString* why = nullptr);

} // namespace varnok::core
