// Command frames, write encodings, reply classification and block checks, and read data decoding.

#include "core/idec_frames.h"
#include "core/text_helpers.h"
#include "core/varnok_error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

using namespace varnok;
using namespace varnok::frames;

namespace {

// Every test string is Latin-1, so each character stands for one byte on the line.
QString text(const char* latin1) {
    return QString::fromLatin1(latin1);
}

// ENQ, the written-out characters, then the block check code and CR.
QString commandFrame(const char* body, const char* bcc) {
    // The expected code is given without its CR, which is added here to match what Calc_BCC
    // returns.
    return QChar(ENQ) + text(body) + text(bcc) + QChar(CR);
}

// A good reply from device 0 carrying `data`, with its correct block check code.
QString goodReply(const QString& data) {
    // A good reply's head is ACK, device "00" and '0'. The data follows at once.
    const QString head = QChar(ACK) + QStringLiteral("000") + data;
    // Calc_BCC already ends in CR, so this is the whole frame: 7 characters plus the data.
    return head + Calc_BCC(head);
}

// Returns 0 when the call returns normally. Only VarnokError is caught; any other exception leaves
// the test.
int errorNumberOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const VarnokError& error) {
        return error.number();
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------------------
// Block check code and text access

TEST(CalcBCC, ExclusiveOrOfAllCharactersAsTwoHexDigitsAndCR) {
    const struct {
        QString in;
        const char* out;
    } cases[] = {
        {QChar(ENQ) + text("000RD000014"), "26\r"},
        {QChar(ENQ) + text("000RD001014"), "27\r"},
        {QChar(ENQ) + text("000Wy00051"), "2F\r"},
        {QChar(ENQ) + text("000Wy00050"), "2E\r"},
        {QChar(ENQ) + text("000WD00150203E8"), "5E\r"},
        {QChar(ENQ) + text("000WD00000400010002"), "21\r"},
        {QChar(ENQ) + text("000WA27100203E8"), "5B\r"},
        {QChar(ENQ) + text("000RA271002"), "20\r"},
        {QChar(ACK) + text("000"), "36\r"},
        {QChar(ACK) + text("0001234"), "32\r"},
        {QString(), "00\r"},
        {text("AA"), "00\r"},
        {QString(QChar(0x00FF)), "FF\r"},
        {QString(QChar(0x1234)), "34\r"}, // only the low byte of a character enters the sum
        {QString(QChar(0x0100)) + QChar(0x0001), "01\r"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Calc_BCC(c.in), text(c.out)) << c.in.toStdString();
    }
}

TEST(CalcBCC, CopesWithLongTexts) {
    // 2^20 'A's is an even count and cancels to 00. One more leaves a single 0x41.
    EXPECT_EQ(Calc_BCC(QString(1 << 20, QLatin1Char('A'))), text("00\r"));
    EXPECT_EQ(Calc_BCC(QString((1 << 20) + 1, QLatin1Char('A'))), text("41\r"));
}

// Positions count from one. Asking past the end clips the text ("EF" from position 5 for four
// characters). Position 0, a zero count or a negative count gives empty text.
TEST(TextAccess, CharAtAndMidCountFromOneAndStopAtTheEnd) {
    const QString s = text("ABCDEF");
    EXPECT_EQ(Char_At(s, 1), text("A"));
    EXPECT_EQ(Char_At(s, 6), text("F"));
    EXPECT_EQ(Char_At(s, 7), QString());
    EXPECT_EQ(Char_At(s, 0), QString());
    EXPECT_EQ(Char_At(QString(), 1), QString());
    EXPECT_EQ(Mid(s, 2, 3), text("BCD"));
    EXPECT_EQ(Mid(s, 5, 4), text("EF"));
    EXPECT_EQ(Mid(s, 7, 2), QString());
    EXPECT_EQ(Mid(s, 0, 2), QString());
    EXPECT_EQ(Mid(s, 2, 0), QString());
    EXPECT_EQ(Mid(s, 2, -1), QString());
}

// ---------------------------------------------------------------------------------------------------------
// Data types and fields

TEST(DataTypes, BitTypesAndTheExtendedCaseCompareExactly) {
    // Only the five lower-case letters are bit types.
    for (const char* t : {"x", "y", "m", "o", "r"}) {
        EXPECT_TRUE(Is_Bit_Type(text(t))) << t;
    }
    // The comparison is exact: upper case, doubled letters and a leading blank are all rejected.
    for (const char* t : {"X", "Y", "M", "O", "R", "D", "i", "q", "xx", "", " x"}) {
        EXPECT_FALSE(Is_Bit_Type(text(t))) << t;
    }
    // Only "D" past 9999 is extended, and 9999.5 already counts. The comparison is case-sensitive
    // and does not hold for W.
    EXPECT_FALSE(Is_Extended(text("D"), 9999));
    EXPECT_TRUE(Is_Extended(text("D"), 9999.5));
    EXPECT_TRUE(Is_Extended(text("D"), 10000));
    EXPECT_FALSE(Is_Extended(text("d"), 10000));
    EXPECT_FALSE(Is_Extended(text("W"), 12345));
    EXPECT_FALSE(Is_Extended(text("DD"), 10000));
}

TEST(Fields, DeviceOperandAndByteCount) {
    // Two hex digits, rounded half to even: 3.5 gives 4 and 2.5 gives 2.
    EXPECT_EQ(Device_Field(255), text("FF"));
    EXPECT_EQ(Device_Field(10), text("0A"));
    EXPECT_EQ(Device_Field(3.5), text("04"));
    EXPECT_EQ(Device_Field(2.5), text("02"));
    EXPECT_EQ(Device_Field(0), text("00"));

    // The plain operand is the last four characters of the decimal text, zero-filled: 12345 gives
    // "2345", and 5.5 keeps its point as "05.5".
    EXPECT_EQ(Operand_Field(0, false), text("0000"));
    EXPECT_EQ(Operand_Field(15, false), text("0015"));
    EXPECT_EQ(Operand_Field(9999, false), text("9999"));
    EXPECT_EQ(Operand_Field(12345, false), text("2345"));
    EXPECT_EQ(Operand_Field(5.5, false), text("05.5"));
    // Plain decimal text at any magnitude: 0.00000000000000000001 and 1500000000000000.
    EXPECT_EQ(Operand_Field(1e-20, false), text("0001"));
    EXPECT_EQ(Operand_Field(1.5e15, false), text("0000"));
    // The extended operand is four hex digits of the value rounded half to even: 10000.5 gives
    // 10000 (2710) and 10001.5 gives 10002 (2712).
    EXPECT_EQ(Operand_Field(10000, true), text("2710"));
    EXPECT_EQ(Operand_Field(49999, true), text("C34F"));
    EXPECT_EQ(Operand_Field(10000.5, true), text("2710"));
    EXPECT_EQ(Operand_Field(10001.5, true), text("2712"));

    // Words are doubled to bytes and written as two hex digits: 10 words are 20 bytes, 0x14, and
    // 100 words are 200 bytes, 0xC8.
    EXPECT_EQ(Byte_Count_Field(1), text("02"));
    EXPECT_EQ(Byte_Count_Field(10), text("14"));
    EXPECT_EQ(Byte_Count_Field(100), text("C8"));
    EXPECT_EQ(Byte_Count_Field(0), text("00"));
    EXPECT_EQ(Byte_Count_Field(0.25), text("00")); // 0.5 rounds to 0
    EXPECT_EQ(Byte_Count_Field(0.75), text("02")); // 1.5 rounds to 2
    EXPECT_EQ(Byte_Count_Field(1.25), text("02")); // 2.5 rounds to 2
    EXPECT_EQ(Byte_Count_Field(1.5), text("03"));
}

// The outcome of a text-valued call: its text, or the error number it raised.
struct Outcome {
    // The text a call returned, or empty when it raised an error.
    QString text;
    // 0 when the call returned normally.
    int error = 0;
    // Equal outcomes mean the same text, or the same error number with no text.
    bool operator==(const Outcome& other) const { return text == other.text && error == other.error; }
};
// Lets two calls be compared even when both raise errors, so one function must fail exactly where
// its reference fails.
Outcome outcomeOf(const std::function<QString()>& call) {
    try {
        return {call(), 0};
    } catch (const VarnokError& error) {
        return {QString(), error.number()};
    }
}

// Numbers around every edge of the fields: whole, halves, fractions, negatives, beyond 16 and 32 bits.
std::vector<double> fieldNumbers() {
    // Fixed edges: signed zero, halves on both sides of even, the 9999/10000 boundary, 16- and
    // 32-bit limits, a value too large for any field, infinity and NaN.
    std::vector<double> numbers = {
        0,           -0.0,        0.5,   1.5,     2.5,   9999,       9999.5,
        10000,       12345,       49999, 65535.5, 99999, -1,         -0.5,
        -1.5,        -9999,       255.5, 256,     1e9,   2147483647, 2147483647.5,
        -2147483648, -2147483649, 1e300, 0.1,     5.5,   1234.25,    std::numeric_limits<double>::infinity(),
        std::nan("")};
    // A fixed seed makes every run draw the same numbers.
    std::mt19937_64 random(2718);
    for (int i = 0; i < 3000; ++i) {
        // The magnitude is 2^(k-2) for k from 0 to 35, so values range from a quarter up to 2^33,
        // across both the 16- and 32-bit limits.
        const double magnitude = std::ldexp(1.0, static_cast<int>(random() % 36) - 2);
        double value = std::uniform_real_distribution<double>(-magnitude, magnitude)(random);
        // A third of the draws are whole numbers and a third are halves, which hit the rounding
        // ties. The rest stay fractional.
        if (i % 3 == 0) {
            value = std::round(value);
        } else if (i % 3 == 1) {
            value = std::round(value * 2) / 2;
        }
        numbers.push_back(value);
    }
    return numbers;
}

// Each field function must give exactly the Zero_Fill of its helper text at the field's width,
// including raising the same error for the same number.
TEST(Fields, AreTheZeroFilledHelperTextsForEveryNumber) {
    for (const double x : fieldNumbers()) {
        SCOPED_TRACE(x);
        EXPECT_EQ(outcomeOf([&] { return Device_Field(x); }),
                  outcomeOf([&] { return Zero_Fill(Hex_Text(x), 2); }));
        EXPECT_EQ(outcomeOf([&] { return Operand_Field(x, false); }),
                  outcomeOf([&] { return Zero_Fill(Decimal_Text(x), 4); }));
        EXPECT_EQ(outcomeOf([&] { return Operand_Field(x, true); }),
                  outcomeOf([&] { return Zero_Fill(Hex_Text(x), 4); }));
        // The byte count is twice the word count, rounded half to even before it is written in
        // hex.
        EXPECT_EQ(outcomeOf([&] { return Byte_Count_Field(x); }),
                  outcomeOf([&] { return Zero_Fill(Hex_Text(Round_Half_Even(2 * x)), 2); }));
    }
}

// ---------------------------------------------------------------------------------------------------------
// Read frames

struct ReadFrameCase {
    // Every field is passed as text, so the builder's own reading of numbers is exercised too.
    const char* device;
    const char* dataType;
    const char* operand;
    const char* lenght;
    // The characters between ENQ and the check code.
    const char* body;
    const char* bcc;
};

class ReadFrames : public ::testing::TestWithParam<ReadFrameCase> {};

TEST_P(ReadFrames, ByteForByte) {
    const ReadFrameCase& c = GetParam();
    // The whole frame is compared, check code and CR included.
    EXPECT_EQ(Build_Read_Frame(text(c.device), text(c.dataType), text(c.operand), text(c.lenght)),
              commandFrame(c.body, c.bcc));
}

// Device 255 becomes "FF", 100 words become byte count "C8", lower-case "d" stays plain past 9999,
// and 10000 becomes the extended operand "A2710".
INSTANTIATE_TEST_SUITE_P(
    Forms, ReadFrames,
    ::testing::Values(
        // Word reads.
        ReadFrameCase{"0", "D", "0", "10", "000RD000014", "26"},
        ReadFrameCase{"0", "D", "10", "10", "000RD001014", "27"},
        ReadFrameCase{"0", "D", "9999", "1", "000RD999902", "21"},
        ReadFrameCase{"255", "D", "0", "100", "FF0RD0000C8", "58"},
        ReadFrameCase{"10", "D", "0", "1", "0A0RD000002", "50"},
        ReadFrameCase{"3.5", "D", "0", "1", "040RD000002", "25"},
        ReadFrameCase{"0", "W", "12345", "1", "000RW234502", "32"},
        ReadFrameCase{"0", "D", "5.5", "1", "000RD05.502", "3F"},
        ReadFrameCase{"0", "D", "1e-20", "1", "000RD000102", "20"}, // 0.00000000000000000001
        ReadFrameCase{"0", "d", "10", "1", "000Rd001002", "00"},    // also a frame whose check code is 00
        ReadFrameCase{"0", "I", "0", "1", "000RI000002", "2C"},     // no translation on reads
        // Numbers are read with Leading_Number.
        ReadFrameCase{" 1 ", "D", "&H10", "1", "010RD001602", "27"},
        // Data type texts are inserted whole.
        ReadFrameCase{"0", "DD", "0", "1", "000RDD000002", "65"},
        ReadFrameCase{"0", "", "0", "1", "000R000002", "65"},
        // Extended data-register reads.
        ReadFrameCase{"0", "D", "10000", "1", "000RA271002", "20"},
        ReadFrameCase{"0", "D", "49999", "1", "000RAC34F02", "26"},
        // Bit read: no byte count, Lenght not sent.
        ReadFrameCase{"0", "x", "5", "7", "000Rx0005", "1A"}));

// Every combination (5 types, 15 devices, 15 operands, 4 lengths: 4500 frames) must give the same
// frame, or the same error, whether the numbers are passed as text or as what Leading_Number reads
// from it.
TEST(ReadFrames, FromNumbersAsFromTheTextsThatGiveThem) {
    const char* const texts[] = {"0",   "10",   "255", "3.5",  "-1",  "9999",       "10000", "49999",
                                 "100", "0.25", "1.5", "&H10", "1e9", "5000000000", " 7 "};
    for (const char* dataType : {"D", "W", "x", "DD", ""}) {
        for (const char* device : texts) {
            for (const char* operand : texts) {
                // "1e12" words is far beyond any byte count, so both sides are expected to raise
                // the same error there.
                for (const char* lenght : {"1", "10", "0.25", "1e12"}) {
                    SCOPED_TRACE(testing::Message()
                                 << device << " " << dataType << " " << operand << " " << lenght);
                    EXPECT_EQ(outcomeOf([&] {
                                  return Build_Read_Frame(Leading_Number(text(device)), text(dataType),
                                                          Leading_Number(text(operand)),
                                                          Leading_Number(text(lenght)));
                              }),
                              outcomeOf([&] {
                                  return Build_Read_Frame(text(device), text(dataType), text(operand),
                                                          text(lenght));
                              }));
                }
            }
        }
    }
    // And a frame from numbers is the frame of the table above.
    EXPECT_EQ(Build_Read_Frame(0.0, text("D"), 10.0, 10.0), commandFrame("000RD001014", "27"));
    EXPECT_EQ(Build_Read_Frame(0.0, text("D"), 49999.0, 1.0), commandFrame("000RAC34F02", "26"));
    // Ten thousand million words do not fit the byte count, and the builder raises error 6 instead
    // of writing a field.
    EXPECT_EQ(errorNumberOf([] { Build_Read_Frame(0.0, text("D"), 0.0, 1e10); }), 6);
}

TEST(ReadFrames, BitReadHasThirteenCharactersAndWordReadFifteen) {
    // The bit frame is ENQ, nine characters with no byte count, two check digits and CR, making
    // 13. The word frame has two more for its byte count.
    EXPECT_EQ(Build_Read_Frame(text("0"), text("x"), text("5"), text("1")).size(), 13);
    EXPECT_EQ(Build_Read_Frame(text("0"), text("D"), text("5"), text("1")).size(), 15);
    // Index 5 counted from zero is the type position, which holds 'A' for an extended read.
    EXPECT_EQ(Build_Read_Frame(text("0"), text("D"), text("10000"), text("1")).mid(5, 1), text("A"));
}

// ---------------------------------------------------------------------------------------------------------
// Write encodings and frames

TEST(WriteEncodings, ByDataType) {
    const struct {
        const char* dataType;
        WriteEncoding encoding;
    } cases[] = {{"W", WriteEncoding::Decimal},
                 {"X", WriteEncoding::HexLowByteFirst},
                 {"Y", WriteEncoding::HexLowByteFirst},
                 {"M", WriteEncoding::HexLowByteFirst},
                 {"O", WriteEncoding::HexLowByteFirst},
                 {"R", WriteEncoding::HexLowByteFirst},
                 {"D", WriteEncoding::Hex},
                 {"T", WriteEncoding::Hex},
                 {"C", WriteEncoding::Hex},
                 {"c", WriteEncoding::Hex},
                 {"t", WriteEncoding::Hex},
                 {"L", WriteEncoding::Hex},
                 {"x", WriteEncoding::Bit},
                 {"y", WriteEncoding::Bit},
                 {"m", WriteEncoding::Bit},
                 {"o", WriteEncoding::Bit},
                 {"r", WriteEncoding::Bit},
                 {"Z", WriteEncoding::NotWritable},
                 {"w", WriteEncoding::NotWritable},
                 {"A", WriteEncoding::NotWritable},
                 {"I", WriteEncoding::NotWritable}, // aliases are translated before this
                 {"DD", WriteEncoding::NotWritable},
                 {"", WriteEncoding::NotWritable}};
    for (const auto& c : cases) {
        EXPECT_EQ(Write_Encoding_Of(text(c.dataType)), c.encoding) << "\"" << c.dataType << "\"";
    }
}

// Values pass through float. Decimal writes keep the last four characters of the decimal text, so
// -5 is "00-5" and 12345 is "2345". Hex takes the value modulo 65536, so 70000 becomes 4464 =
// 0x1170 and -1 becomes FFFF. Halves round to even. Low byte first turns 0x1234 into "3412".
TEST(WriteEncodings, OneValue) {
    const struct {
        WriteEncoding encoding;
        float value;
        const char* out;
    } cases[] = {{WriteEncoding::Decimal, 123, "0123"},
                 {WriteEncoding::Decimal, 12345, "2345"},
                 {WriteEncoding::Decimal, -5, "00-5"},
                 {WriteEncoding::Decimal, 1.5f, "01.5"},
                 {WriteEncoding::Decimal, 70000, "0000"},
                 {WriteEncoding::Decimal, 12000, "2000"},
                 {WriteEncoding::Decimal, 0.1f, "00.1"},
                 {WriteEncoding::Decimal, 1.5e7f, "0000"},   // 15000000
                 {WriteEncoding::Decimal, 1e-9f, "0001"},    // 0.000000001
                 {WriteEncoding::Decimal, -2.5e-8f, "0025"}, // -0.000000025
                 {WriteEncoding::Decimal, 3e38f, "0000"},
                 {WriteEncoding::Hex, 1000, "03E8"},
                 {WriteEncoding::Hex, 65535, "FFFF"},
                 {WriteEncoding::Hex, 65536, "0000"},
                 {WriteEncoding::Hex, -1, "FFFF"},
                 {WriteEncoding::Hex, 70000, "1170"},
                 {WriteEncoding::Hex, 12000, "2EE0"},
                 {WriteEncoding::Hex, 2.5f, "0002"},
                 {WriteEncoding::Hex, 3.5f, "0004"},
                 {WriteEncoding::Hex, 0, "0000"},
                 {WriteEncoding::HexLowByteFirst, 4660, "3412"},
                 {WriteEncoding::HexLowByteFirst, 1, "0100"},
                 {WriteEncoding::HexLowByteFirst, -1, "FFFF"},
                 {WriteEncoding::Bit, 1, "1"},
                 {WriteEncoding::Bit, 0, "0"},
                 {WriteEncoding::NotWritable, 1, ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(Encode_Word(c.encoding, c.value), text(c.out)) << c.value;
    }
}

// Outside the signed 32-bit range, or for infinity or NaN, every encoding raises kErrOverflow
// rather than producing a word, even the bit encoding.
TEST(WriteEncodings, OverflowBeyondThe32BitRangeAndForNonFiniteValues) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        WriteEncoding encoding;
        float value;
    } cases[] = {
        {WriteEncoding::Hex, 3e9f},     {WriteEncoding::Hex, -3e9f},   {WriteEncoding::HexLowByteFirst, 3e9f},
        {WriteEncoding::Hex, inf},      {WriteEncoding::Hex, nan},     {WriteEncoding::Decimal, inf},
        {WriteEncoding::Decimal, -inf}, {WriteEncoding::Decimal, nan}, {WriteEncoding::Bit, inf}};
    for (const auto& c : cases) {
        EXPECT_EQ(errorNumberOf([&] { Encode_Word(c.encoding, c.value); }), kErrOverflow) << c.value;
    }
    // Within the 32-bit range nothing overflows; the value is taken modulo 65536.
    EXPECT_EQ(Encode_Word(WriteEncoding::Hex, 2147483520.f), text("FF80"));
}

// Ties round to even: 2.5 gives 3 and 3.5 also gives 3, while 0.5 and 1.5 both give 1.
TEST(WriteWordCount, OneOrRoundedLenghtMinusOnePlusOne) {
    const struct {
        double lenght;
        int words;
    } cases[] = {{1, 1},   {2, 2},   {10, 10}, {100, 100}, {0.5, 1},
                 {1.5, 1}, {2.5, 3}, {3.5, 3}, {1.2, 1},   {1.7, 2}};
    for (const auto& c : cases) {
        EXPECT_EQ(Write_Word_Count(c.lenght), c.words) << c.lenght;
    }
    // Below one word there is no valid count: negative, never 0.
    for (const double lenght : {0.3, 0.49, 0.0, -4.0, std::numeric_limits<double>::quiet_NaN(), -HUGE_VAL}) {
        EXPECT_LT(Write_Word_Count(lenght), 0) << lenght;
    }
    // An infinite length saturates at the largest int instead of raising an error.
    EXPECT_EQ(Write_Word_Count(HUGE_VAL), std::numeric_limits<int>::max());
}

// The data is already encoded text and is written into the frame as given.
struct WriteFrameCase {
    const char* device;
    const char* dataType;
    const char* operand;
    const char* lenght;
    const char* data;
    const char* body;
    const char* bcc;
};

class WriteFrames : public ::testing::TestWithParam<WriteFrameCase> {};

TEST_P(WriteFrames, ByteForByte) {
    const WriteFrameCase& c = GetParam();
    EXPECT_EQ(
        Build_Write_Frame(text(c.device), text(c.dataType), text(c.operand), text(c.lenght), text(c.data)),
        commandFrame(c.body, c.bcc));
}

// A bit write has no byte count and a single data character. The two-word write sends byte count
// 04 with eight hex characters. A W operand of 12345 is cut to its last four digits.
INSTANTIATE_TEST_SUITE_P(
    Forms, WriteFrames,
    ::testing::Values(WriteFrameCase{"0", "y", "5", "1", "1", "000Wy00051", "2F"},
                      WriteFrameCase{"0", "y", "5", "1", "0", "000Wy00050", "2E"},
                      WriteFrameCase{"0", "x", "0", "1", "1", "000Wx00001", "2B"},
                      WriteFrameCase{"0", "D", "15", "1", "03E8", "000WD00150203E8", "5E"},
                      WriteFrameCase{"0", "D", "0", "2", "00010002", "000WD00000400010002", "21"},
                      WriteFrameCase{"0", "D", "10000", "1", "03E8", "000WA27100203E8", "5B"},
                      WriteFrameCase{"0", "W", "12345", "1", "0123", "000WW2345020123", "37"},
                      WriteFrameCase{"0", "X", "0", "1", "3412", "000WX0000023412", "3C"}));

// Fourteen is ENQ, ten body characters and three for the check code and CR. A word write is a word
// read's fifteen plus four characters per word, two words here.
TEST(WriteFrames, BitWriteHasFourteenCharacters) {
    EXPECT_EQ(Build_Write_Frame(text("0"), text("y"), text("5"), text("1"), text("1")).size(), 14);
    EXPECT_EQ(Build_Write_Frame(text("0"), text("D"), text("0"), text("2"), text("00010002")).size(), 15 + 8);
}

// All 65536 words are round-tripped for D (plain hex) and X (low byte first): an encoding error in
// either direction shows up as a wrong number.
TEST(WriteEncodings, EveryWordSurvivesEncodingAndDecoding) {
    // What a write puts into a register, a read of the same data type reports back as the same number.
    for (const char* dataType : {"D", "X"}) {
        const QString command = Build_Read_Frame(text("0"), text(dataType), text("0"), text("1"));
        const WriteEncoding encoding = Write_Encoding_Of(text(dataType));
        for (int value = 0; value <= 65535; ++value) {
            const DecodedRead decoded =
                Decode_Read_Data(command, goodReply(Encode_Word(encoding, static_cast<float>(value))));
            ASSERT_TRUE(decoded.fits);
            // A decoded word is reported as five zero-filled decimal digits.
            ASSERT_EQ(decoded.plcData, Zero_Fill(QString::number(value), 5)) << dataType << " " << value;
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Aliases

TEST(Aliases, ForwardReplacesIiQqOnly) {
    const struct {
        const char* in;
        const char* out;
        bool replaced;
    } cases[] = {{"I", "X", true},  {"i", "x", true},  {"Q", "Y", true},    {"q", "y", true},
                 {"X", "X", false}, {"D", "D", false}, {"II", "II", false}, {"", "", false}};
    for (const auto& c : cases) {
        QString dataType = text(c.in);
        EXPECT_EQ(Alias_Forward(dataType), c.replaced) << c.in;
        EXPECT_EQ(dataType, text(c.out)) << c.in;
    }
}

// With the flag clear, nothing is mapped back, so a type that was never aliased keeps its own
// letter.
TEST(Aliases, MapDataTypeBackOnlyWhileTheFlagIsSet) {
    const struct {
        const char* in;
        const char* withFlag;
    } cases[] = {{"X", "I"}, {"x", "i"}, {"Y", "Q"}, {"y", "q"},  {"A", "A"},
                 {"D", "D"}, {"I", "I"}, {"", ""},   {"XX", "XX"}};
    for (const auto& c : cases) {
        EXPECT_EQ(Map_DataType_Back(text(c.in), true), text(c.withFlag)) << c.in;
        EXPECT_EQ(Map_DataType_Back(text(c.in), false), text(c.in)) << c.in;
    }
    // Forward, then back with the flag set, restores each alias letter.
    for (const char* alias : {"I", "i", "Q", "q"}) {
        QString dataType = text(alias);
        ASSERT_TRUE(Alias_Forward(dataType));
        EXPECT_EQ(Map_DataType_Back(dataType, true), text(alias));
    }
}

// ---------------------------------------------------------------------------------------------------------
// Replies

TEST(Replies, Classification) {
    const struct {
        QString reply;
        ReplyKind kind;
    } cases[] = {
        {QChar(ACK) + text("00036\r"), ReplyKind::Good},
        {QChar(ACK) + text("000123432\r"), ReplyKind::Good},
        {QChar(ACK) + text("00207xx\r"), ReplyKind::Error},
        {QChar(ACK) + text("002"), ReplyKind::Error},
        {text("\r"), ReplyKind::Unrecognised},
        {QString(), ReplyKind::Unrecognised},
        {QChar(ACK) + text("00"), ReplyKind::Unrecognised},
        {QChar(ACK) + text("003xx\r"), ReplyKind::Unrecognised},
        {QChar(0x15) + text("00036\r"), ReplyKind::Unrecognised},
        {QChar(ENQ) + text("00036\r"), ReplyKind::Unrecognised},
        {QChar(ACK + 0x100) + text("00036\r"), ReplyKind::Unrecognised},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Classify_Reply(c.reply), c.kind) << c.reply.toStdString();
    }
}

// The last three characters must equal Calc_BCC of everything before them, case and CR included.
TEST(Replies, BlockCheckComparesTheLastThreeCharactersExactly) {
    EXPECT_TRUE(Reply_BCC_Matches(QChar(ACK) + text("00036\r")));
    EXPECT_TRUE(Reply_BCC_Matches(QChar(ACK) + text("000123432\r")));
    EXPECT_TRUE(Reply_BCC_Matches(QChar(ACK) + text("00000093F\r")));
    EXPECT_FALSE(Reply_BCC_Matches(QChar(ACK) + text("00000093f\r"))); // lower case fails
    EXPECT_FALSE(Reply_BCC_Matches(QChar(ACK) + text("000123433\r")));
    EXPECT_FALSE(Reply_BCC_Matches(QChar(ACK) + text("00036\n")));
    EXPECT_FALSE(Reply_BCC_Matches(QChar(ACK) + text("00036")));
    EXPECT_FALSE(Reply_BCC_Matches(text("\r")));
    EXPECT_FALSE(Reply_BCC_Matches(QString()));
    // Two frames in one buffer: the check runs over everything before the last three characters.
    const QString twice = QChar(ACK) + text("00036\r") + QChar(ACK) + text("000");
    // The sum runs over both frames, so a buffer holding a reply plus the head of another still
    // checks only against its own tail.
    EXPECT_TRUE(Reply_BCC_Matches(twice + Calc_BCC(twice)));
}

TEST(Replies, ErrorCodeAndDeviceText) {
    // The two characters after "002". They are empty when the reply stops there.
    EXPECT_EQ(Error_Code_Of(QChar(ACK) + text("00207xx\r")), text("07"));
    EXPECT_EQ(Error_Code_Of(QChar(ACK) + text("002")), QString());

    // The two device characters are read as hex and given as decimal text. An empty frame gives
    // "0", and a single digit is read alone.
    EXPECT_EQ(Device_Text(QChar(ACK) + text("1F0") + text("36\r")), text("31"));
    EXPECT_EQ(Device_Text(commandFrame("0A0RD000002", "50")), text("10"));
    EXPECT_EQ(Device_Text(commandFrame("FF0RD0000C8", "58")), text("255"));
    EXPECT_EQ(Device_Text(QChar(ACK) + text("ff0")), text("255"));
    EXPECT_EQ(Device_Text(QChar(ACK) + text("000")), text("0"));
    EXPECT_EQ(Device_Text(QString()), text("0"));
    EXPECT_EQ(Device_Text(QChar(ACK) + text("1")), text("1"));
}

TEST(Replies, DeviceTextReadsAsTheHexadecimalPrefixWould) {
    // Every frame of up to three characters over an alphabet of hex digits of both cases, blanks, the
    // characters of "&H" itself, signs, points, control and non-Latin characters: the same text as reading
    // "&H" followed by positions 2-3 with Leading_Number.
    const QString alphabet =
        QStringLiteral("09afAFgG &Hh-+.eE\t\n\r") + QChar(0) + QChar(0x00E9) + QChar(0x0661) + QChar(0xFF10);
    // The reference reads "&H" followed by the two device characters, as Leading_Number would.
    const auto reference = [](const QString& frame) {
        return Decimal_Text(Leading_Number(QStringLiteral("&H") + Mid(frame, 2, 2)));
    };
    EXPECT_EQ(Device_Text(QString()), reference(QString()));
    // Both reply and command heads are tried. Neither head is taken into the device reading.
    for (const QChar head : {QChar(ACK), QChar(ENQ)}) {
        EXPECT_EQ(Device_Text(QString(head)), reference(QString(head)));
        for (const QChar c1 : alphabet) {
            const QString one = QString(head) + c1;
            ASSERT_EQ(Device_Text(one), reference(one)) << one.toStdString();
            for (const QChar c2 : alphabet) {
                // "0R" is appended so that the two-character device is followed by the rest of a
                // command head, which must not change the reading.
                const QString two = one + c2 + QStringLiteral("0R");
                ASSERT_EQ(Device_Text(two), reference(two)) << two.toStdString();
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Read data decoding

struct DecodeCase {
    // The data type of the read command, which decides how the reply's groups are decoded.
    const char* dataType;
    // The word count as text, which becomes the byte count that fixes the expected data length.
    const char* lenght;
    // The reply's data characters, placed after the good head by goodReply.
    const char* data;
    // The expected decoded text: five zero-filled decimal digits per whole word.
    const char* plcData;
};

class DecodeWords : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeWords, ByDataTypeOfTheCommand) {
    const DecodeCase& c = GetParam();
    // Only the command's type and byte count steer decoding. Device and operand are fixed.
    const QString command = Build_Read_Frame(text("0"), text(c.dataType), text("0"), text(c.lenght));
    const DecodedRead decoded = Decode_Read_Data(command, goodReply(text(c.data)));
    EXPECT_TRUE(decoded.fits);
    EXPECT_EQ(decoded.plcData, text(c.plcData));
}

// D reads 1234 as 4660, while X swaps bytes to 3412 = 13330. "12G4" reads as far as "12" = 18, and
// W's "-123" wraps to 65536 - 123 = 65413. A byte count of 3 decodes one word of 00FF, and 12 is
// left over.
INSTANTIATE_TEST_SUITE_P(
    Values, DecodeWords,
    ::testing::Values(DecodeCase{"D", "2", "1234FFFF", "0466065535"},
                      DecodeCase{"X", "2", "1234FFFF", "1333065535"}, DecodeCase{"D", "1", "0000", "00000"},
                      DecodeCase{"D", "1", "8000", "32768"}, DecodeCase{"D", "1", "FFFF", "65535"},
                      DecodeCase{"D", "1", "ffff", "65535"}, DecodeCase{"W", "1", "0123", "00123"},
                      DecodeCase{"X", "1", "0100", "00001"}, DecodeCase{"X", "1", "0001", "00256"},
                      DecodeCase{"Y", "1", "0001", "00256"}, DecodeCase{"M", "1", "FF00", "00255"},
                      DecodeCase{"O", "1", "0080", "32768"}, DecodeCase{"R", "1", "3412", "04660"},
                      DecodeCase{"L", "1", "00FF", "00255"}, DecodeCase{"T", "1", "00FF", "00255"},
                      DecodeCase{"C", "1", "00FF", "00255"}, DecodeCase{"t", "1", "00FF", "00255"},
                      DecodeCase{"c", "1", "00FF", "00255"},
                      // Data types without a row give 0.
                      DecodeCase{"d", "1", "00FF", "00000"}, DecodeCase{"I", "2", "00FF1234", "0000000000"},
                      DecodeCase{"Z", "1", "1234", "00000"},
                      // Groups that are not well-formed are read as far as they are numbers.
                      DecodeCase{"D", "1", "12G4", "00018"}, DecodeCase{"D", "1", "1 2 ", "00018"},
                      DecodeCase{"D", "1", "-123", "00000"}, DecodeCase{"W", "1", "-123", "65413"},
                      DecodeCase{"W", "1", "12ab", "00012"}, DecodeCase{"W", "1", "01.5", "001.5"},
                      DecodeCase{"W", "1", "9999", "09999"},
                      // An odd byte count leaves its last byte unreported.
                      DecodeCase{"D", "1.5", "00FF12", "00255"}));

// 00FF gives 255 and 8000 gives 32768, decoded as plain hex.
TEST(DecodeWords, ExtendedReadDecodesAsA) {
    const QString command = Build_Read_Frame(text("0"), text("D"), text("10000"), text("2"));
    const DecodedRead decoded = Decode_Read_Data(command, goodReply(text("00FF8000")));
    EXPECT_TRUE(decoded.fits);
    EXPECT_EQ(decoded.plcData, text("0025532768"));
}

// k times 601 reaches 59499 at k = 99, so every word fits 16 bits. A hundred words of five digits
// give 500 characters.
TEST(DecodeWords, HundredWordsGiveFiveHundredCharacters) {
    const QString command = Build_Read_Frame(text("0"), text("D"), text("0"), text("100"));
    QString data;
    for (int k = 0; k < 100; ++k) {
        data += Zero_Fill(Hex_Text(k * 601), 4);
    }
    const DecodedRead decoded = Decode_Read_Data(command, goodReply(data));
    ASSERT_TRUE(decoded.fits);
    ASSERT_EQ(decoded.plcData.size(), 500);
    EXPECT_EQ(decoded.plcData.mid(0, 5), text("00000"));
    EXPECT_EQ(decoded.plcData.mid(5, 5), text("00601"));
    EXPECT_EQ(decoded.plcData.mid(495, 5), text("59499"));
}

// Two words need exactly eight data characters. Fewer or more, even one, gives fits false and no
// data.
TEST(DecodeWords, DataMustBeExactlyWhatTheCommandAskedFor) {
    const QString twoWords = Build_Read_Frame(text("0"), text("D"), text("0"), text("2"));
    for (const char* data : {"", "1234", "1234FFF", "1234FFFF0", "1234FFFF0000"}) {
        const DecodedRead decoded = Decode_Read_Data(twoWords, goodReply(text(data)));
        EXPECT_FALSE(decoded.fits) << data;
        EXPECT_TRUE(decoded.plcData.isEmpty()) << data;
    }
    // Frames too short to hold a head and a check code.
    for (const QString& reply :
         {QString(), text("\r"), QChar(ACK) + text("000\r"), QChar(ACK) + text("0003\r")}) {
        EXPECT_FALSE(Decode_Read_Data(twoWords, reply).fits);
    }
    // An odd byte count asks for two characters per byte.
    const QString threeBytes = Build_Read_Frame(text("0"), text("D"), text("0"), text("1.5"));
    EXPECT_FALSE(Decode_Read_Data(threeBytes, goodReply(text("00FF"))).fits);
    EXPECT_FALSE(Decode_Read_Data(threeBytes, goodReply(text("00FF1234"))).fits);
}

TEST(DecodeWords, ByteCountZeroFitsOnlyWithoutData) {
    // Characters 10 and 11, counted from zero, are the byte count, here "00".
    const QString none = Build_Read_Frame(text("0"), text("D"), text("0"), text("0"));
    ASSERT_EQ(none.mid(10, 2), text("00"));
    const DecodedRead empty = Decode_Read_Data(none, goodReply(QString()));
    EXPECT_TRUE(empty.fits);
    EXPECT_EQ(empty.plcData, QString());
    EXPECT_FALSE(Decode_Read_Data(none, goodReply(text("1234"))).fits);
    // No command sent yet: no byte count, so nothing is expected either.
    EXPECT_TRUE(Decode_Read_Data(QString(), goodReply(QString())).fits);
    EXPECT_FALSE(Decode_Read_Data(QString(), goodReply(text("1234"))).fits);
}

// A property test: three thousand random commands and data, checked against a reference that
// follows the decoding rules group by group.
TEST(DecodeWords, AsTheHelpersReadEveryGroup) {
    // Random groups, mostly hex digits but also blanks, signs, points and letters, decoded for each kind
    // of data type, against the reading of each group (and of the byte count) by Leading_Number.
    const QString alphabet = QStringLiteral("0123456789ABCDEFabcdef0123456789 \t\n-+.eEgG&H");
    std::mt19937 random(4242);
    const auto randomText = [&](int length) {
        QString t;
        for (int i = 0; i < length; ++i) {
            t.append(alphabet[static_cast<qsizetype>(random() % alphabet.size())]);
        }
        return t;
    };
    for (int round = 0; round < 3000; ++round) {
        const char* const types[] = {"D", "X", "W", "L", "M", "Z"};
        const char* const type = types[round % 6];
        // Command head, type, operand, then a byte count that is usually but not always clean hex.
        const QString count = round % 5 == 0 ? randomText(2) : Zero_Fill(Hex_Text(random() % 41), 2);
        // The command's check code is a "00" placeholder. Decoding does not check it, and the test
        // relies on that.
        const QString command = QChar(ENQ) + text("000R") + text(type) + text("0000") + count + text("00\r");
        // The byte count the decoder is expected to read: Leading_Number of "&H" followed by the
        // count.
        const double bytes = Leading_Number(QStringLiteral("&H") + count);
        // Every seventh round has a random data length up to 89. The others have exactly two
        // characters per byte.
        const int length = round % 7 == 0 ? static_cast<int>(random() % 90) : 2 * static_cast<int>(bytes);
        const QString data = randomText(length);
        SCOPED_TRACE(command.toStdString() + " / " + data.toStdString());

        QString expected;
        // Only whole words are expected, so an odd byte count drops its last byte by integer
        // division.
        for (int k = 0; k < static_cast<int>(bytes) / 2; ++k) {
            const QString group = data.mid(4 * k, 4);
            double value = 0;
            // W is decimal; X and M swap their two bytes before reading hex; Z gives 0; every
            // other type is read as plain hex.
            if (text(type) == text("W")) {
                value = Leading_Number(group);
            } else if (text(type) == text("X") || text(type) == text("M")) {
                value = Leading_Number(QStringLiteral("&H") + group.mid(2, 2) + group.mid(0, 2));
            } else if (text(type) != text("Z")) {
                value = Leading_Number(QStringLiteral("&H") + group);
            }
            // Negative readings wrap into the 16-bit range: -1 becomes 65535.
            if (value < 0) {
                value += 65536;
            }
            expected += Zero_Fill(Decimal_Text(value), 5);
        }
        const DecodedRead decoded = Decode_Read_Data(command, goodReply(data));
        // The data fits exactly when it has two characters per byte. Otherwise nothing is
        // reported.
        ASSERT_EQ(decoded.fits, data.size() == 2 * static_cast<qsizetype>(bytes));
        ASSERT_EQ(decoded.plcData, decoded.fits ? expected : QString());
    }
}

// A bit read's reply carries exactly one character, '0' or '1'. Anything else, including an extra
// character, does not fit.
TEST(DecodeBits, OneCharacterZeroOrOne) {
    for (const char* dataType : {"x", "y", "m", "o", "r"}) {
        const QString command = Build_Read_Frame(text("0"), text(dataType), text("5"), text("1"));
        ASSERT_EQ(command.size(), 13);
        const DecodedRead on = Decode_Read_Data(command, goodReply(text("1")));
        EXPECT_TRUE(on.fits);
        EXPECT_EQ(on.plcData, text("00001"));
        const DecodedRead off = Decode_Read_Data(command, goodReply(text("0")));
        EXPECT_TRUE(off.fits);
        EXPECT_EQ(off.plcData, text("00000"));
        for (const char* data : {"", "2", " ", "10", "01", "0000"}) {
            const DecodedRead bad = Decode_Read_Data(command, goodReply(text(data)));
            EXPECT_FALSE(bad.fits) << dataType << " \"" << data << "\"";
            EXPECT_TRUE(bad.plcData.isEmpty());
        }
    }
}

} // namespace

namespace {

// A good reply is ACK, a three-character head, the data and three characters for the check code
// and CR. Ten words give 1+3+40+3 = 47, a bit gives 8, and a write's acknowledgement 7. A frame
// that is not a known command gives 0.
TEST(ReplyLengths, AGoodReplysLengthFollowsFromItsCommand) {
    struct Case {
        const char* name;
        QString command;
        int length;
    };
    const Case cases[] = {
        {"word read of ten", Build_Read_Frame(0, text("D"), 10, 10), 47},
        {"word read of one", Build_Read_Frame(3, text("W"), 0, 1), 11},
        {"word read of a hundred", Build_Read_Frame(0, text("D"), 0, 100), 407},
        {"extended read", Build_Read_Frame(0, text("D"), 10000, 2), 15},
        {"bit read", Build_Read_Frame(0, text("y"), 5, 1), 8},
        {"word write", Build_Write_Frame(text("0"), text("D"), text("15"), text("1"), text("03E8")), 7},
        {"bit write", Build_Write_Frame(text("0"), text("y"), text("5"), text("1"), text("1")), 7},
        {"empty", QString(), 0},
        {"no ENQ", text("000RD00101427\r"), 0},
        {"another command letter", commandFrame("000XD001014", "27"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Good_Reply_Length(c.command), c.length);
    }
}

TEST(ReplyLengths, CharactersWantedUntilAReplyOfTheExpectedShapesCanBeWhole) {
    // Forty data characters plus the seven of head and tail.
    const QString good47 = goodReply(text("0001").repeated(10)); // 47 characters
    ASSERT_EQ(good47.size(), 47);
    // The error reply used here is nine characters: ACK, "002", code "07", check digits "00" and
    // CR.
    const QString error = QChar(ACK) + text("002") + text("07") + text("00") + QChar(CR);
    struct Case {
        const char* name;
        int goodLength;
        QString received;
        int wanted;
    };
    // Until the fourth character shows the kind, a long read is waited for only as far as the
    // error reply: one character in, 9 - 1 = 8 are wanted. After a good fourth character, 47 - 4 =
    // 43 are wanted; after an error one, 9 - 4 = 5. A reply no command can match asks for one
    // character at a time.
    const Case cases[] = {
        {"nothing yet", 47, QString(), 1},
        {"ACK of a long read: up to an error reply's length", 47, good47.left(1), 8},
        {"three characters", 47, good47.left(3), 6},
        {"a good reply's fourth character", 47, good47.left(4), 43},
        {"most of it", 47, good47.left(46), 1},
        {"all of it", 47, good47, 1},
        {"an error reply's fourth character", 47, error.left(4), 5},
        {"a short good reply is waited for as a whole", 7, good47.left(1), 6},
        {"no ACK first", 47, text("x"), 1},
        {"neither good nor error", 47, QChar(ACK) + text("009"), 1},
        {"longer than expected", 11, good47.left(20), 1},
        {"no command", 0, good47.left(1), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Reply_Characters_Wanted(c.goodLength, c.received), c.wanted);
        // The Latin-1 byte form must give the same count as the text form.
        EXPECT_EQ(Reply_Characters_Wanted(c.goodLength, c.received.toLatin1()), c.wanted);
    }
}

// After sending, a good reply up to kWholeReplyHold characters long is awaited whole. A longer one
// is awaited only as far as kErrorReplyLength, since an error reply could end there.
TEST(ReplyLengths, AfterSendingAShortReplyIsAwaitedWholeALongOneAsFarAsAnErrorReply) {
    struct Case {
        const char* name;
        int goodLength;
        int awaited;
    };
    const Case cases[] = {
        {"a write's acknowledgement", 7, 7},
        {"a bit read", 8, 8},
        {"ten words", 47, 47},
        {"the longest reply awaited whole", kWholeReplyHold, kWholeReplyHold},
        {"one character longer", kWholeReplyHold + 1, kErrorReplyLength},
        {"a hundred words", 407, kErrorReplyLength},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Characters_Awaited_After_Send(c.goodLength), c.awaited);
    }
}

} // namespace
