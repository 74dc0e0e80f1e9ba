// Typed values over words: every type and word order both ways, with their edges, the refusals of writes
// and the replies that hold no value of their type.

#include "core/value_types.h"

#include <QString>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

using namespace varnok::core;

namespace {

constexpr WordOrder kHigh = WordOrder::HighFirst;
constexpr WordOrder kLow = WordOrder::LowFirst;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Looks up the data type of an operand letter such as 'D' or 'y'; an unknown letter fails the
// calling test.
const DataType& typeOf(char letter) {
    const DataType* type = dataTypeOf(letter);
    EXPECT_NE(type, nullptr) << letter;
    return *type;
}

// Builds a value format with the defaults most rows use: high word first, scale 1, offset 0, and
// bit -1, which is the whole word and not one of its bits, as the parsed operand "D20" with bit -1
// shows below.
ValueFormat format(ValueType type, WordOrder order = kHigh, double scale = 1.0, double offset = 0.0,
                   int bit = -1) {
    ValueFormat f;
    f.type = type;
    f.order = order;
    f.scale = scale;
    f.offset = offset;
    f.bit = bit;
    return f;
}

// Labels a format for failure traces, for example "int16 high_first x0.1 +0 bit -1", so a failing
// row can be told from its neighbours.
QString name(const ValueFormat& f) {
    return QStringLiteral("%1 %2 x%3 +%4 bit %5")
        .arg(QLatin1String(infoOf(f.type).name), wordOrderName(f.order))
        .arg(f.scale)
        .arg(f.offset)
        .arg(f.bit);
}

} // namespace

// Each name maps to its type and back, with one word for bool and the 16-bit types and two for the
// 32-bit ones.
TEST(ValueTypes, NamesWordsAndWordOrders) {
    const std::vector<std::pair<const char*, int>> names = {{"bool", 1},   {"uint16", 1}, {"int16", 1},
                                                            {"uint32", 2}, {"int32", 2},  {"float32", 2},
                                                            {"bcd16", 1},  {"bcd32", 2}};
    for (const auto& [text, words] : names) {
        const std::optional<ValueType> type = valueTypeOf(QString::fromUtf8(text));
        ASSERT_TRUE(type.has_value()) << text;
        EXPECT_EQ(QLatin1String(infoOf(*type).name), QLatin1String(text));
        EXPECT_EQ(infoOf(*type).words, words) << text;
    }
    // Names match exactly: a different case, a trailing space or a near name such as "float" gives
    // no type.
    for (const char* unknown : {"", "float", "Float32", "int64", "uint32 ", "double"}) {
        EXPECT_FALSE(valueTypeOf(QString::fromUtf8(unknown))) << unknown;
    }
    // The joined list keeps the order of the names above, with a comma and a space between them.
    EXPECT_EQ(valueTypeNames(), QStringLiteral("bool, uint16, int16, uint32, int32, float32, bcd16, bcd32"));
    EXPECT_EQ(wordOrderOf(u"high_first"), kHigh);
    EXPECT_EQ(wordOrderOf(u"low_first"), kLow);
    // Word orders are matched by their exact lower-case names only.
    EXPECT_FALSE(wordOrderOf(u"big_endian"));
    EXPECT_FALSE(wordOrderOf(u"High_First"));
    EXPECT_EQ(wordOrderName(kLow), QStringLiteral("low_first"));
}

// Each row goes both ways: the words read give the value and its text, and the value written gives the words.
TEST(ValueTypes, ConversionsBothWaysForEveryTypeAndWordOrder) {
    // A row gives the operand letter its format is checked against, the words as they sit in the
    // operand, the value and text they read as, and whether writing that value gives the same
    // words.
    struct Row {
        ValueFormat format;
        char letter;
        std::vector<int> words;
        double value;
        const char* text;
        bool writes; // the value written gives the words back
    };
    // Kept only for the check at the end that the literal used in the float rows is exactly the
    // largest float.
    const float floatMax = std::numeric_limits<float>::max();
    // In high-first rows the first word holds the upper 16 bits; in low-first rows the second word
    // does. So {0x5678, 0x1234} low first reads as 0x12345678 = 305419896, and int32 {0xFFFE,
    // 0xFFFF} low first reads as 0xFFFFFFFE = -2. Scaled rows: 650 x 0.1 - 40 = 25, 10 x -2 + 100
    // = 80, low-first {0x86A0, 0x0001} = 0x186A0 = 100000 x 0.001 = 100, and BCD 0x2150 = 2150 x
    // 0.01 = 21.5.
    const Row rows[] = {
        // A bool on a bit operand, and a bit of a word (read only: words are written whole).
        {format(ValueType::Bool), 'y', {1}, 1, "true", true},
        {format(ValueType::Bool), 'y', {0}, 0, "false", true},
        {format(ValueType::Bool, kHigh, 1, 0, 3), 'D', {0x0008}, 1, "true", false},
        {format(ValueType::Bool, kHigh, 1, 0, 3), 'D', {0xFFF7}, 0, "false", false},
        {format(ValueType::Bool, kHigh, 1, 0, 15), 'D', {0x8000}, 1, "true", false},
        {format(ValueType::Bool, kHigh, 1, 0, 0), 'D', {0xFFFE}, 0, "false", false},
        // 16 bits.
        {format(ValueType::UInt16), 'D', {0}, 0, "0", true},
        {format(ValueType::UInt16), 'D', {65535}, 65535, "65535", true},
        {format(ValueType::UInt16), 'W', {9999}, 9999, "9999", true},
        {format(ValueType::Int16), 'D', {0x8000}, -32768, "-32768", true},
        {format(ValueType::Int16), 'D', {0x7FFF}, 32767, "32767", true},
        {format(ValueType::Int16), 'D', {0xFFFF}, -1, "-1", true},
        {format(ValueType::Int16), 'L', {0}, 0, "0", true},
        // 32 bits in both word orders.
        {format(ValueType::UInt32, kHigh), 'D', {0x0001, 0x0000}, 65536, "65536", true},
        {format(ValueType::UInt32, kLow), 'D', {0x0000, 0x0001}, 65536, "65536", true},
        {format(ValueType::UInt32, kHigh), 'D', {0xFFFF, 0xFFFF}, 4294967295.0, "4294967295", true},
        {format(ValueType::UInt32, kLow), 'D', {0x5678, 0x1234}, 0x12345678, "305419896", true},
        {format(ValueType::UInt32, kHigh), 'C', {0, 0}, 0, "0", true},
        {format(ValueType::Int32, kHigh), 'D', {0x8000, 0x0000}, -2147483648.0, "-2147483648", true},
        {format(ValueType::Int32, kLow), 'D', {0x0000, 0x8000}, -2147483648.0, "-2147483648", true},
        {format(ValueType::Int32, kHigh), 'D', {0x7FFF, 0xFFFF}, 2147483647, "2147483647", true},
        {format(ValueType::Int32, kLow), 'D', {0xFFFF, 0x7FFF}, 2147483647, "2147483647", true},
        {format(ValueType::Int32, kHigh), 'D', {0xFFFF, 0xFFFF}, -1, "-1", true},
        {format(ValueType::Int32, kLow), 'D', {0xFFFE, 0xFFFF}, -2, "-2", true},
        // IEEE 754 single: the float's own digits, its largest, its smallest and a negative zero.
        {format(ValueType::Float32, kHigh), 'D', {0x41AC, 0x0000}, 21.5, "21.5", true},
        {format(ValueType::Float32, kLow), 'D', {0x0000, 0x41AC}, 21.5, "21.5", true},
        {format(ValueType::Float32, kHigh), 'D', {0x41A8, 0xCCCD}, 21.1, "21.1", true},
        {format(ValueType::Float32, kLow), 'D', {0xCCCD, 0x41A8}, 21.1, "21.1", true},
        {format(ValueType::Float32, kHigh), 'D', {0xC2F6, 0xE979}, -123.456, "-123.456", true},
        {format(ValueType::Float32, kHigh), 'D', {0x7F7F, 0xFFFF}, 3.4028235e38, "3.4028235e+38", true},
        {format(ValueType::Float32, kLow), 'D', {0xFFFF, 0xFF7F}, -3.4028235e38, "-3.4028235e+38", true},
        {format(ValueType::Float32, kHigh), 'D', {0x0000, 0x0001}, 1e-45, "1e-45", true},
        {format(ValueType::Float32, kHigh), 'D', {0x0080, 0x0000}, 1.1754944e-38, "1.1754944e-38", true},
        {format(ValueType::Float32, kHigh), 'D', {0x0000, 0x0000}, 0, "0", true},
        {format(ValueType::Float32, kHigh), 'D', {0x8000, 0x0000}, 0, "0", false},
        // BCD: four digits a word, the high four first in the high word.
        {format(ValueType::Bcd16), 'D', {0x1234}, 1234, "1234", true},
        {format(ValueType::Bcd16), 'T', {0x9999}, 9999, "9999", true},
        {format(ValueType::Bcd16), 'D', {0x0000}, 0, "0", true},
        {format(ValueType::Bcd32, kHigh), 'D', {0x1234, 0x5678}, 12345678, "12345678", true},
        {format(ValueType::Bcd32, kLow), 'D', {0x5678, 0x1234}, 12345678, "12345678", true},
        {format(ValueType::Bcd32, kHigh), 'D', {0x9999, 0x9999}, 99999999, "99999999", true},
        {format(ValueType::Bcd32, kLow), 'D', {0x0001, 0x0000}, 1, "1", true},
        // Scale and offset: value = raw x scale + offset.
        {format(ValueType::Int16, kHigh, 0.1), 'D', {215}, 21.5, "21.5", true},
        {format(ValueType::Int16, kHigh, 0.1), 'D', {0xFFF6}, -1, "-1", true},
        {format(ValueType::Int16, kHigh, 0.1), 'D', {3}, 0.3, "0.3", true},
        {format(ValueType::UInt16, kHigh, 0.1, -40), 'D', {650}, 25, "25", true},
        {format(ValueType::UInt16, kHigh, -2, 100), 'D', {10}, 80, "80", true},
        {format(ValueType::UInt32, kLow, 0.001), 'D', {0x86A0, 0x0001}, 100, "100", true},
        {format(ValueType::Float32, kHigh, 2, 1), 'D', {0x41AC, 0x0000}, 44, "44", true},
        {format(ValueType::Bcd16, kHigh, 0.01), 'D', {0x2150}, 21.5, "21.5", true},
    };
    // The bit rows do not write because encodeValue refuses a bit of a word. The negative-zero row
    // does not write because its value 0 writes as 0x0000 0x0000, not as 0x8000 0x0000.
    for (const Row& row : rows) {
        const ValueFormat& f = row.format;
        SCOPED_TRACE(name(f).toStdString() + " on " + row.letter);
        // The row's word list must hold the format's word count, since decodeValue is given only a
        // pointer to the words.
        ASSERT_EQ(static_cast<int>(row.words.size()), f.words());
        // An empty message means the format fits the operand. Operand 20 lies far from any frame
        // or range edge, so only the type and its letter are tested here.
        ASSERT_EQ(checkFit(f, typeOf(row.letter), 20).message, QString());
        const Decoded decoded = decodeValue(f, row.words.data());
        ASSERT_TRUE(decoded.ok) << decoded.error.toStdString();
        // The float rows expect the float's shortest decimal, not its exact binary value. The
        // smallest denormal, about 1.4e-45, is expected as 1e-45 under EXPECT_DOUBLE_EQ, which
        // allows only a few units in the last place.
        EXPECT_DOUBLE_EQ(decoded.value, row.value);
        // The text shows the float's own digits: 0x41A8 0xCCCD reads as "21.1".
        EXPECT_EQ(valueText(f, decoded.value), QLatin1String(row.text));
        // Read-only rows stop after the read checks.
        if (!row.writes) {
            continue;
        }
        // Written from the value, and from the value as its text reads back.
        for (const double value : {row.value, *parseValueText(QString::fromUtf8(row.text), f.type)}) {
            const Encoded encoded = encodeValue(f, typeOf(row.letter), value);
            ASSERT_TRUE(encoded.ok()) << encoded.error.toStdString();
            // encodeValue reports how many words it filled, which must equal the format's word
            // count.
            ASSERT_EQ(encoded.count, f.words());
            for (int i = 0; i < encoded.count; ++i) {
                EXPECT_EQ(encoded.words[i], row.words[i]) << "word " << i;
            }
        }
    }
    // The edge rows test the real edge only if 3.4028235e38 is exactly the largest float.
    EXPECT_EQ(floatMax, 3.4028235e38f);
}

TEST(ValueTypes, WritesOutOfRangeNotFiniteOrNotRepresentableAreRefused) {
    // Each row pairs a value with the refusal kind expected and a part of its message.
    struct Row {
        ValueFormat format;
        char letter;
        double value;
        ValueRefusal refusal;
        const char* message; // a part of the message
    };
    // With scale and offset, the range is worked out on the value. Int16 in tenths spans -3276.8
    // to 3276.7. Uint16 x 0.1 - 40 spans -40 to 65535 x 0.1 - 40 = 6513.5. A scale of -1 turns
    // 0..65535 into -65535..0, so 1 is out of range. The 'W' row is limited to 9999 by its
    // operand, not by uint16.
    const Row rows[] = {
        {format(ValueType::UInt16), 'D', 65536, ValueRefusal::OutOfRange,
         "uint16 value 65536 is out of range (0 to 65535)"},
        {format(ValueType::UInt16), 'D', -1, ValueRefusal::OutOfRange, "(0 to 65535)"},
        {format(ValueType::UInt16), 'D', 1.5, ValueRefusal::NotRepresentable, "1.5, not a whole number"},
        {format(ValueType::UInt16), 'W', 10000, ValueRefusal::OutOfRange, "(0 to 9999)"},
        {format(ValueType::Int16), 'D', 32768, ValueRefusal::OutOfRange, "(-32768 to 32767)"},
        {format(ValueType::Int16), 'D', -32769, ValueRefusal::OutOfRange, "(-32768 to 32767)"},
        {format(ValueType::UInt32), 'D', 4294967296.0, ValueRefusal::OutOfRange, "(0 to 4294967295)"},
        {format(ValueType::UInt32, kLow), 'D', -0.6, ValueRefusal::OutOfRange, "(0 to 4294967295)"},
        {format(ValueType::Int32), 'D', 2147483648.0, ValueRefusal::OutOfRange,
         "(-2147483648 to 2147483647)"},
        {format(ValueType::Int32), 'D', -2147483649.0, ValueRefusal::OutOfRange,
         "(-2147483648 to 2147483647)"},
        {format(ValueType::Float32), 'D', kNaN, ValueRefusal::NotFinite, "not a finite number"},
        {format(ValueType::Float32, kLow), 'D', kInf, ValueRefusal::NotFinite, "not a finite number"},
        {format(ValueType::Float32), 'D', -kInf, ValueRefusal::NotFinite, "not a finite number"},
        {format(ValueType::Int16), 'D', kNaN, ValueRefusal::NotFinite, "not a finite number"},
        {format(ValueType::Float32), 'D', 1e39, ValueRefusal::OutOfRange,
         "(-3.4028235e+38 to 3.4028235e+38)"},
        {format(ValueType::Float32), 'D', 3.41e38, ValueRefusal::OutOfRange,
         "float32 value 3.41e+38 is out of range"},
        {format(ValueType::Float32), 'D', 1e-50, ValueRefusal::NotRepresentable, "too small"},
        {format(ValueType::Float32, kHigh, 1e300), 'D', 1e-300, ValueRefusal::NotRepresentable, "too small"},
        {format(ValueType::Bcd16), 'D', 10000, ValueRefusal::OutOfRange, "(0 to 9999)"},
        {format(ValueType::Bcd16), 'D', -1, ValueRefusal::OutOfRange, "(0 to 9999)"},
        {format(ValueType::Bcd32), 'D', 100000000, ValueRefusal::OutOfRange, "(0 to 99999999)"},
        {format(ValueType::Bcd32), 'D', 0.5, ValueRefusal::NotRepresentable, "not a whole number"},
        // After reverse scaling: a setpoint in tenths takes 21.5 but not 21.55, and not past 3276.7.
        {format(ValueType::Int16, kHigh, 0.1), 'D', 21.55, ValueRefusal::NotRepresentable,
         "value 21.55 cannot be written as int16: with scale 0.1 and offset 0 it is 215.5, not a whole "
         "number"},
        {format(ValueType::Int16, kHigh, 0.1), 'D', 3276.8, ValueRefusal::OutOfRange, "(-3276.8 to 3276.7)"},
        {format(ValueType::UInt16, kHigh, 0.1, -40), 'D', -40.5, ValueRefusal::OutOfRange, "(-40 to 6513.5)"},
        {format(ValueType::UInt16, kHigh, -1), 'D', 1, ValueRefusal::OutOfRange, "(-65535 to 0)"},
        {format(ValueType::UInt16, kHigh, 1e-300), 'D', 1e10, ValueRefusal::OutOfRange, "out of range"},
        {format(ValueType::Bool), 'y', 2, ValueRefusal::NotBinary, "not a bool"},
        {format(ValueType::Bool), 'y', 0.5, ValueRefusal::NotBinary, "not a bool"},
        {format(ValueType::Bool, kHigh, 1, 0, 3), 'D', 1, ValueRefusal::NotWritable, "bit of a word"},
    };
    // A raw value beyond a double is refused either way. 1e10 at scale 1e-300 needs a raw 1e310
    // and is out of range. 1e-300 at scale 1e300 needs a raw 1e-600 and is too small, like 1e-50,
    // which lies below the smallest float. NaN is refused as not finite even for int16.
    for (const Row& row : rows) {
        SCOPED_TRACE(name(row.format).toStdString() + " " + std::to_string(row.value));
        const Encoded encoded = encodeValue(row.format, typeOf(row.letter), row.value);
        EXPECT_EQ(encoded.refusal, row.refusal);
        EXPECT_FALSE(encoded.ok());
        EXPECT_TRUE(encoded.error.contains(QLatin1String(row.message))) << encoded.error.toStdString();
    }
}

// A reply whose words hold no value of the format is refused, with its words in hex in the order
// they were read: the low-first bcd32 row reports "0x1234 0xB678" as given. A digit above 9 breaks
// BCD, and the NaN and infinity patterns break float32.
TEST(ValueTypes, RepliesThatHoldNoValueOfTheTypeAreBadData) {
    struct Row {
        ValueFormat format;
        std::vector<int> words;
        const char* message;
    };
    // The largest float times scale 1e300 is about 3.4e338, past the largest double, so it is
    // "beyond any number".
    const Row rows[] = {
        {format(ValueType::Bcd16), {0x12A4}, "bcd16 0x12A4 has a digit above 9"},
        {format(ValueType::Bcd16), {0xA000}, "0xA000"},
        {format(ValueType::Bcd16), {0x000F}, "0x000F"},
        {format(ValueType::Bcd32, kHigh), {0x1234, 0x567F}, "bcd32 0x1234 0x567F has a digit above 9"},
        {format(ValueType::Bcd32, kLow), {0x1234, 0xB678}, "0x1234 0xB678"},
        {format(ValueType::Float32, kHigh), {0x7FC0, 0x0000}, "float32 0x7FC0 0x0000 is NaN"},
        {format(ValueType::Float32, kLow), {0x0001, 0xFF80}, "is NaN"},
        {format(ValueType::Float32, kHigh), {0x7F80, 0x0000}, "is an infinity"},
        {format(ValueType::Float32, kLow), {0x0000, 0xFF80}, "is an infinity"},
        {format(ValueType::Float32, kHigh, 1e300), {0x7F7F, 0xFFFF}, "beyond any number"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(name(row.format).toStdString());
        const Decoded decoded = decodeValue(row.format, row.words.data());
        EXPECT_FALSE(decoded.ok) << decoded.value;
        EXPECT_TRUE(decoded.error.contains(QLatin1String(row.message))) << decoded.error.toStdString();
    }
}

// An operand is its type letter, a number without leading zeros, and an optional ".bit" from 0 to
// 15, also without leading zeros. A lone 0 is accepted both as the number and as the bit, as in
// "D0.0".
TEST(ValueTypes, OperandsWithTheirBits) {
    struct Good {
        const char* text;
        char letter;
        int number;
        int bit;
    };
    const Good good[] = {{"D20", 'D', 20, -1},       {"D20.3", 'D', 20, 3}, {"D0.0", 'D', 0, 0},
                         {"D49999", 'D', 49999, -1}, {"m5", 'm', 5, -1},    {"D20.15", 'D', 20, 15},
                         {"W9999", 'W', 9999, -1},   {"q5", 'q', 5, -1},    {"C100.7", 'C', 100, 7}};
    for (const Good& g : good) {
        QString why;
        const std::optional<ValueOperand> operand = parseValueOperand(QString::fromUtf8(g.text), &why);
        ASSERT_TRUE(operand.has_value()) << g.text << ": " << why.toStdString();
        EXPECT_EQ(operand->dataType->letter, g.letter) << g.text;
        EXPECT_EQ(operand->number, g.number) << g.text;
        EXPECT_EQ(operand->bit, g.bit) << g.text;
        // valueOperandName rebuilds exactly the text that was parsed, so each accepted operand
        // reads and writes back unchanged.
        EXPECT_EQ(valueOperandName(*operand), QLatin1String(g.text));
    }
    struct Bad {
        const char* text;
        const char* message;
    };
    // The messages differ by stage: malformed text; an unknown letter (letters are case-sensitive,
    // so 'd' is unknown while 'm' is known); a bit on an operand that is a bit already; and a
    // number past its type's last operand, D49999 or X9999. Six digits, as in "D123456", are
    // refused as malformed rather than out of range.
    const Bad bad[] = {
        {"", "is not an operand"},
        {"D", "is not an operand"},
        {"D050", "is not an operand"},
        {"D-1", "is not an operand"},
        {"D20.", "is not an operand"},
        {"D20.03", "is not an operand"},
        {"D20.3.1", "is not an operand"},
        {"D 20", "is not an operand"},
        {"D20.16", "bit 16 is out of range (0 to 15)"},
        {"m5.1", "m5 is a bit already"},
        {"Z1", "unknown data type \"Z\""},
        {"d20", "unknown data type \"d\""},
        {"D50000", "operand 50000 is out of range (0 to 49999)"},
        {"X10000", "operand 10000 is out of range (0 to 9999)"},
        {"D123456", "is not an operand"},
    };
    for (const Bad& b : bad) {
        QString why;
        EXPECT_FALSE(parseValueOperand(QString::fromUtf8(b.text), &why)) << b.text;
        EXPECT_TRUE(why.contains(QLatin1String(b.message))) << b.text << ": " << why.toStdString();
    }
}

// checkFit takes the first operand and a count of values placed one after another, and "end at"
// names the last word used. A float32 at D49999 ends at D50000. Five uint32 from D49990 use D49990
// to D49999, while six end at D50001.
TEST(ValueTypes, ATypeFitsItsOperandAndLiesInOneFrame) {
    // On a 'W' operand, whose words hold 0 to 9999, only uint16 and a bool on a bit fit. A bool on
    // a word operand needs a bit, and no type but bool can take one.
    struct Row {
        ValueFormat format;
        char letter;
        int first;
        int count;
        Fit::Problem problem;
        const char* message; // empty: it fits
    };
    // Frames are checked per value, not per run. Two float32 from D9998 put one value in
    // D9998-D9999 and the next in D10000-D10001, which fits. Two int32 from D9997 put the second
    // value across D9999 and D10000, which does not.
    const Row rows[] = {
        {format(ValueType::Float32), 'D', 20, 1, Fit::None, ""},
        {format(ValueType::Float32), 'x', 5, 1, Fit::TypeMismatch,
         "float32 does not fit x5: a bit operand holds a bool"},
        {format(ValueType::UInt16), 'm', 5, 1, Fit::TypeMismatch, "uint16 does not fit m5"},
        {format(ValueType::Bool), 'm', 5, 1, Fit::None, ""},
        {format(ValueType::Bool), 'D', 20, 1, Fit::TypeMismatch,
         "a bool in a word needs the bit: \"D20.0\" to \"D20.15\""},
        {format(ValueType::Bool, kHigh, 1, 0, 3), 'D', 20, 1, Fit::None, ""},
        {format(ValueType::UInt16, kHigh, 1, 0, 3), 'D', 20, 1, Fit::TypeMismatch,
         "uint16 does not fit a bit of a word"},
        {format(ValueType::UInt16), 'W', 0, 1, Fit::None, ""},
        {format(ValueType::Int16), 'W', 0, 1, Fit::TypeMismatch,
         "int16 does not fit W (decimal word): its words hold 0 to 9999"},
        {format(ValueType::Float32), 'W', 0, 1, Fit::TypeMismatch, "only uint16 and bool fit"},
        {format(ValueType::Bool, kHigh, 1, 0, 2), 'W', 0, 1, Fit::None, ""},
        {format(ValueType::Float32), 'D', 49998, 1, Fit::None, ""},
        {format(ValueType::Float32), 'D', 49999, 1, Fit::PastEnd,
         "the value would end at D50000, past D49999"},
        {format(ValueType::UInt32), 'X', 9999, 1, Fit::PastEnd, "would end at X10000, past X9999"},
        {format(ValueType::UInt16), 'D', 49999, 1, Fit::None, ""},
        {format(ValueType::Float32), 'D', 9999, 1, Fit::AcrossFrames,
         "D9999 and D10000 are read and written in different frames, so a float32 there could not be written "
         "in one"},
        {format(ValueType::Float32), 'D', 9998, 1, Fit::None, ""},
        {format(ValueType::Float32), 'D', 9998, 2, Fit::None, ""},
        {format(ValueType::Int32), 'D', 9997, 2, Fit::AcrossFrames, "D9999 and D10000"},
        {format(ValueType::UInt32), 'D', 49990, 5, Fit::None, ""},
        {format(ValueType::UInt32), 'D', 49990, 6, Fit::PastEnd,
         "the values would end at D50001, past D49999"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(name(row.format).toStdString() + " " + row.letter + std::to_string(row.first));
        const Fit fit = checkFit(row.format, typeOf(row.letter), row.first, row.count);
        EXPECT_EQ(fit.problem, row.problem);
        // An empty expected message marks a row that fits; the contains check then passes for it,
        // since every string contains the empty one.
        EXPECT_EQ(fit.ok(), *row.message == 0);
        EXPECT_TRUE(fit.message.contains(QLatin1String(row.message))) << fit.message.toStdString();
    }
}

// Value texts take an optional sign, a decimal point with digits on either side, an exponent and
// leading zeros. Bool takes only "true", "false", "1" and "0".
TEST(ValueTypes, TextsOfValues) {
    struct Good {
        const char* text;
        ValueType type;
        double value;
    };
    const Good good[] = {
        {"21.5", ValueType::Float32, 21.5}, {"-3", ValueType::Int16, -3},
        {"+4", ValueType::UInt16, 4},       {"1e3", ValueType::UInt32, 1000},
        {"1E-2", ValueType::Float32, 0.01}, {".5", ValueType::Float32, 0.5},
        {"5.", ValueType::Float32, 5},      {"0", ValueType::UInt16, 0},
        {"007", ValueType::UInt16, 7},      {"true", ValueType::Bool, 1},
        {"false", ValueType::Bool, 0},      {"1", ValueType::Bool, 1},
        {"0", ValueType::Bool, 0},
    };
    for (const Good& g : good) {
        QString why;
        const std::optional<double> value = parseValueText(QString::fromUtf8(g.text), g.type, &why);
        ASSERT_TRUE(value.has_value()) << g.text << ": " << why.toStdString();
        EXPECT_DOUBLE_EQ(*value, g.value) << g.text;
    }
    struct Bad {
        const char* text;
        ValueType type;
    };
    // These are refused: NaN and infinity in any spelling, hexadecimal, spaces around the number,
    // a comma as decimal mark, a bare exponent or point, upper-case TRUE, and 1e400, which
    // overflows a double.
    const Bad bad[] = {{"nan", ValueType::Float32}, {"NaN", ValueType::Float32},
                       {"inf", ValueType::Float32}, {"-Infinity", ValueType::Float32},
                       {"0x10", ValueType::UInt16}, {"", ValueType::UInt16},
                       {" 1", ValueType::UInt16},   {"1 ", ValueType::UInt16},
                       {"--1", ValueType::Int16},   {"1e", ValueType::Float32},
                       {"e3", ValueType::Float32},  {".", ValueType::Float32},
                       {"1,5", ValueType::Float32}, {"1e400", ValueType::Float32},
                       {"TRUE", ValueType::Bool},   {"2", ValueType::Bool},
                       {"on", ValueType::Bool},     {"21.5", ValueType::Bool}};
    for (const Bad& b : bad) {
        QString why;
        EXPECT_FALSE(parseValueText(QString::fromUtf8(b.text), b.type, &why)) << b.text;
        EXPECT_FALSE(why.isEmpty()) << b.text;
    }
    // Sixty-five 1s make a finite number near 1.1e64, so this refusal comes from the length of the
    // text alone.
    EXPECT_FALSE(parseValueText(QString(65, u'1'), ValueType::Float32));

    // numberText gives short decimals. The double 0.1 + 0.2, which is 0.30000000000000004, prints
    // as "0.3"; negative zero prints as "0"; the 32-bit extremes print in full; and 1e20 prints in
    // exponent form.
    EXPECT_EQ(numberText(0.1 + 0.2), QStringLiteral("0.3"));
    EXPECT_EQ(numberText(-0.0), QStringLiteral("0"));
    EXPECT_EQ(numberText(4294967295.0), QStringLiteral("4294967295"));
    EXPECT_EQ(numberText(-2147483648.0), QStringLiteral("-2147483648"));
    EXPECT_EQ(numberText(1e20), QStringLiteral("1e+20"));
    EXPECT_EQ(numberText(215 * 0.1), QStringLiteral("21.5"));
}

// valueRange gives the range after scale and offset. Uint16 at scale -2 and offset 10 maps raw 0
// to 10 and raw 65535 to -131060, so a negative scale swaps which raw end gives the minimum. Bcd32
// at 0.01 tops out at 99999999 x 0.01 = 999999.99, and 'W' caps uint16 at 9999.
TEST(ValueTypes, RangesAreScaledAndFollowTheDataType) {
    struct Row {
        ValueFormat format;
        char letter;
        double min;
        double max;
    };
    const Row rows[] = {
        {format(ValueType::Int16, kHigh, 0.1), 'D', -3276.8, 3276.7},
        {format(ValueType::UInt16, kHigh, -2, 10), 'D', -131060, 10},
        {format(ValueType::UInt16), 'W', 0, 9999},
        {format(ValueType::UInt32), 'D', 0, 4294967295.0},
        {format(ValueType::Bcd32, kLow, 0.01), 'D', 0, 999999.99},
        {format(ValueType::Bool), 'y', 0, 1},
        {format(ValueType::Float32), 'D', -3.4028235e38, 3.4028235e38},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(name(row.format).toStdString());
        const ValueRange range = valueRange(row.format, typeOf(row.letter));
        EXPECT_DOUBLE_EQ(range.min, row.min);
        EXPECT_DOUBLE_EQ(range.max, row.max);
    }
    // A scale must be finite and nonzero; a negative one is usable.
    EXPECT_TRUE(usableScale(0.1));
    EXPECT_TRUE(usableScale(-1));
    EXPECT_FALSE(usableScale(0));
    EXPECT_FALSE(usableScale(kInf));
    EXPECT_FALSE(usableScale(kNaN));
}
