// The text-and-number helpers: reading numbers out of texts, writing them back, strict conversion.

#include "core/text_helpers.h"
#include "core/varnok_error.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>

using namespace varnok;

namespace {

// Runs `call` and returns the error number it raised, or 0 when it raised nothing.
int errorNumberOf(const std::function<void()>& call) {
    // Only VarnokError is caught here; any other exception leaves this helper and fails the test
    // that called it.
    try {
        call();
    } catch (const VarnokError& error) {
        return error.number();
    }
    return 0;
}

// Each case pairs an input text with the exact double it must give. The tests compare with
// EXPECT_EQ, so a result must be bit-for-bit equal and not merely close.
struct NumberCase {
    const char* text;
    double expected;
};

class LeadingNumberTable : public ::testing::TestWithParam<NumberCase> {};

TEST_P(LeadingNumberTable, ReadsTheNumberAtTheStart) {
    const NumberCase& c = GetParam();
    const double value = Leading_Number(QString::fromUtf8(c.text));
    EXPECT_EQ(value, c.expected) << "text: \"" << c.text << "\"";
    // EXPECT_EQ treats -0.0 and 0 as equal, so cases such as "-0" and "-0.000" would pass even if
    // they gave negative zero. This check catches that, by asking for the sign bit together with a
    // zero value.
    EXPECT_FALSE(std::signbit(value) && value == 0) << "negative zero from \"" << c.text << "\"";
}

// Reading stops at the first character that cannot extend the number. "1.2.3" gives 1.2. A bare
// exponent marker with no digits is left unread, so "1e" and "1e+" give 1. "D" is no exponent
// letter, so "1D3" gives 1. A doubled sign or a lone "-" or "." gives 0.
INSTANTIATE_TEST_SUITE_P(
    Decimal, LeadingNumberTable,
    ::testing::Values(NumberCase{"12ab", 12}, NumberCase{"", 0}, NumberCase{"abc", 0}, NumberCase{"12", 12},
                      NumberCase{"01000", 1000}, NumberCase{"00001", 1}, NumberCase{"+7", 7},
                      NumberCase{"-5", -5}, NumberCase{"1.5", 1.5}, NumberCase{".5", 0.5},
                      NumberCase{"-.25", -0.25}, NumberCase{"5.", 5}, NumberCase{"0.1", 0.1},
                      NumberCase{"1.2.3", 1.2}, NumberCase{"1e3", 1000}, NumberCase{"1E3", 1000},
                      NumberCase{"1E+3", 1000}, NumberCase{"1E-2", 0.01}, NumberCase{"2.5e1x", 25},
                      NumberCase{"1e", 1}, NumberCase{"1e+", 1}, NumberCase{"1ex5", 1}, NumberCase{"1D3", 1},
                      NumberCase{"--5", 0}, NumberCase{"-", 0}, NumberCase{".", 0}, NumberCase{"-0", 0},
                      NumberCase{"-0.000", 0}, NumberCase{"e5", 0},
                      NumberCase{"123456789012345678", 123456789012345678.0},
                      NumberCase{"\xd9\xa1\xd9\xa2", 0} /* digits of another script do not count */));

// Spaces, tabs and newlines are skipped even inside the number. So "1 . 5" reads as 1.5, "- 5" as
// -5, and "& H F F" as hexadecimal 255. A carriage return is not skipped, so the number in "\r5"
// is never reached.
INSTANTIATE_TEST_SUITE_P(BlanksAnywhere, LeadingNumberTable,
                         ::testing::Values(NumberCase{"1 2", 12}, NumberCase{"  42", 42},
                                           NumberCase{"\t\n 7", 7}, NumberCase{"- 5", -5},
                                           NumberCase{"1 . 5", 1.5}, NumberCase{"1 e 3", 1000},
                                           NumberCase{"1\t0\n0", 100}, NumberCase{"12 ab", 12},
                                           NumberCase{"   ", 0}, NumberCase{"& H F F", 255},
                                           NumberCase{"\r5", 0} /* CR is no blank */));

// With up to four hex digits the value is read as 16-bit two's complement. &HFFFF gives -1 and
// &H8000 gives -32768. Neither "&O" nor a sign before "&H" starts a number, and reading stops at
// the first non-hex digit, so "&H12G4" gives 0x12.
INSTANTIATE_TEST_SUITE_P(
    Hexadecimal, LeadingNumberTable,
    ::testing::Values(NumberCase{"&HFFFF", -1}, NumberCase{"&H8000", -32768}, NumberCase{"&H7FFF", 32767},
                      NumberCase{"&HFF", 255}, NumberCase{"&hff", 255}, NumberCase{"&H0A", 10},
                      NumberCase{"&H1F", 31}, NumberCase{"&H12G4", 0x12}, NumberCase{"&H", 0},
                      NumberCase{"&HG", 0}, NumberCase{"&", 0}, NumberCase{"&O17", 0}, NumberCase{"-&H5", 0},
                      // More than four digits: 32-bit two's complement, leading zeros count as digits.
                      NumberCase{"&H10000", 65536}, NumberCase{"&H0FFFF", 65535},
                      NumberCase{"&HFFFFFFFF", -1}, NumberCase{"&H80000000", -2147483648.0},
                      NumberCase{"&H7FFFFFFF", 2147483647},
                      // Beyond 32 bits the digits are read only as far as they fit.
                      NumberCase{"&H123456789", 0x12345678}, NumberCase{"&H00000000000000FF", 255}));

// leadingDecimal is narrower than Leading_Number. It skips only leading spaces and tabs, so "\n1"
// gives 0. It never skips blanks inside the number, so "1 0" gives 1 and "- 1" gives 0. It does
// not read "&H" at all.
TEST(LeadingDecimal, SkipsLeadingBlanksAndReadsOnlyADecimalNumber) {
    const NumberCase cases[] = {
        {"1", 1},      {"1.0", 1},  {" 1", 1},   {"\t 1", 1},         {"1abc", 1}, {"0", 0},
        {"2", 2},      {"", 0},     {"abc", 0},  {"1e0", 1},          {"-1", -1},  {"+.5", 0.5},
        {"1e3", 1000}, {"1e", 1},   {"1e+x", 1}, {"-2.5E-1x", -0.25}, {"  -", 0},  {".", 0},
        {"1 0", 1},    {"1. 5", 1}, {"&H1", 0},  {" &H10", 0},        {"\n1", 0},  {"- 1", 0}};
    for (const NumberCase& c : cases) {
        EXPECT_EQ(leadingDecimal(QString::fromLatin1(c.text)), c.expected) << "\"" << c.text << "\"";
    }
}

// end is the index just past the last character read. plainInteger holds only for digits with at
// most a leading "-". A "+", a point, an exponent or a hex prefix clears it. An unfinished
// exponent as in "1E" is not read, so that case still counts as plain, with end 1.
TEST(ScanNumber, TellsWhereTheNumberEndsAndWhetherItIsAPlainInteger) {
    const struct {
        const char* text;
        bool found;
        qsizetype end;
        bool plainInteger;
        double value;
    } cases[] = {{"12", true, 2, true, 12},   {"-12", true, 3, true, -12},  {"+12", true, 3, false, 12},
                 {"12.", true, 3, false, 12}, {"1.5", true, 3, false, 1.5}, {"1e3", true, 3, false, 1000},
                 {"1E", true, 1, true, 1},    {"12ab", true, 2, true, 12},  {"&H10", true, 4, false, 16},
                 {"-", false, 0, false, 0},   {"", false, 0, false, 0},     {"&G", false, 0, false, 0},
                 {"007", true, 3, true, 7},   {"1 2", true, 1, true, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The third argument false keeps blanks from being skipped, so "1 2" ends after its first
        // digit.
        const NumberScan scan = Scan_Number(QString::fromLatin1(c.text), 0, false);
        EXPECT_EQ(scan.found, c.found);
        EXPECT_EQ(scan.end, c.end);
        EXPECT_EQ(scan.plainInteger, c.plainInteger);
        EXPECT_EQ(scan.value, c.value);
    }
    // With blanks skipped the number runs on across them.
    EXPECT_EQ(Scan_Number(QStringLiteral("1 2"), 0, true).value, 12);
    // The second argument is the index to start at, here just past the "x".
    EXPECT_EQ(Scan_Number(QStringLiteral("x-3"), 1, false).value, -3);
}

TEST(LeadingNumber, HugeAndTinyNumbersStayWellDefined) {
    // Exponents too large for a double give an infinity of the right sign, not an error or a
    // wrapped value. A 60-digit exponent must not overflow while it is being counted.
    EXPECT_EQ(Leading_Number(QStringLiteral("1e99999")), HUGE_VAL);
    EXPECT_EQ(Leading_Number(QStringLiteral("-1e99999")), -HUGE_VAL);
    EXPECT_EQ(Leading_Number(QStringLiteral("1e309")), HUGE_VAL);
    EXPECT_EQ(Leading_Number(QStringLiteral("1.7976931348623157e308")), DBL_MAX);
    EXPECT_EQ(Leading_Number(QStringLiteral("1e") + QString(60, QLatin1Char('9'))), HUGE_VAL);
    // Exponents far below the smallest subnormal give 0.0, even though 1 was written before them.
    EXPECT_EQ(Leading_Number(QStringLiteral("1e-") + QString(60, QLatin1Char('9'))), 0.0);
    EXPECT_EQ(Leading_Number(QStringLiteral("1e-99999")), 0.0);
    EXPECT_EQ(Leading_Number(QStringLiteral("4.9406564584124654e-324")), 4.9406564584124654e-324);
    EXPECT_EQ(Leading_Number(QString(100000, QLatin1Char('9'))), HUGE_VAL);
    EXPECT_EQ(Leading_Number(QStringLiteral("0.") + QString(100000, QLatin1Char('0')) + QStringLiteral("1")),
              0.0);
    // Many digits are still read to the correctly rounded double, with the exponent counted right.
    EXPECT_EQ(Leading_Number(QStringLiteral("1") + QString(500, QLatin1Char('0')) + QStringLiteral("e-500")),
              1.0);
    // The digit 5 stands 401 places after the point, that is 5e-401, and e401 brings it back to
    // exactly 5.
    EXPECT_EQ(Leading_Number(QStringLiteral("0.") + QString(400, QLatin1Char('0')) + QStringLiteral("5e401")),
              5.0);
    // 1000 ones shifted down by 990 places leave ten ones before the point, so the expected value
    // is 1111111111.111…, rounded to a double.
    EXPECT_EQ(Leading_Number(QString(1000, QLatin1Char('1')) + QStringLiteral("e-990")),
              1111111111.11111111111111111111);
}

TEST(LeadingNumber, NeverGivesNaNOnArbitraryText) {
    // The alphabet mixes number characters, the hex prefix letters, blanks and two non-ASCII
    // characters. This makes partial numbers, signs and exponents in odd orders common.
    const QString alphabet = QStringLiteral("0123456789+-.eE&hHfF \t\nx") + QChar(0x00E9) + QChar(0x2003);
    // A fixed seed makes every run try the same 20000 texts, so a failure can be reproduced. The
    // ASSERT stops at the first NaN and prints the text that caused it.
    std::mt19937 random(20240601);
    for (int round = 0; round < 20000; ++round) {
        QString text;
        const int length = static_cast<int>(random() % 24);
        for (int i = 0; i < length; ++i) {
            text.append(alphabet[static_cast<qsizetype>(random() % alphabet.size())]);
        }
        ASSERT_FALSE(std::isnan(Leading_Number(text))) << text.toStdString();
    }
}

TEST(LeadingNumber, PlainDigitStringsGiveTheCorrectlyRoundedValue) {
    // Short digit strings take a direct road; a trailing blank sends the same digits the general way. Both
    // must give what the C library reads, on both sides of the 15-digit boundary.
    std::mt19937 random(1509);
    for (int round = 0; round < 20000; ++round) {
        // Lengths run from 1 to 20 digits, which covers both sides of the 15-digit boundary named
        // above.
        const int length = 1 + static_cast<int>(random() % 20);
        std::string digits;
        for (int i = 0; i < length; ++i) {
            // Leading zeros now and then.
            digits.push_back(static_cast<char>('0' + (random() % 4 == 0 ? 0 : random() % 10)));
        }
        const QString text = QString::fromStdString(digits);
        // strtod is the reference: for plain decimal digits it gives the correctly rounded double.
        const double expected = std::strtod(digits.c_str(), nullptr);
        ASSERT_EQ(Leading_Number(text), expected) << digits;
        ASSERT_EQ(Leading_Number(text + QLatin1Char(' ')), expected) << digits;
    }
    EXPECT_EQ(Leading_Number(QStringLiteral("999999999999999")), 999999999999999.0);
    // Sixteen nines cannot be held exactly in a double, so the nearest double, 1e16, is expected.
    EXPECT_EQ(Leading_Number(QStringLiteral("9999999999999999")), 1e16);
    EXPECT_EQ(Leading_Number(QStringLiteral("000000000000000")), 0.0);
}

TEST(LeadingNumber, ReadsBackWhatDecimalTextWrites) {
    // Any double given by 15 significant digits prints as those digits and reads back unchanged.
    std::mt19937_64 random(7);
    for (int round = 0; round < 5000; ++round) {
        // The mantissa is always 15 digits, from 100000000000000 to 999999999999999. Subtracting
        // 14 from the exponent places the point after the first digit. For example, digits
        // 123456789012345 with exponent 0 are written as "123456789012345e-14", which is
        // 1.23456789012345.
        const QString digits = QString::number(100000000000000ull + random() % 900000000000000ull);
        const int exponent = static_cast<int>(random() % 80) - 40;
        const QString written = QStringLiteral("%1%2e%3")
                                    .arg(round % 2 ? QStringLiteral("-") : QString())
                                    .arg(digits)
                                    .arg(exponent - 14);
        const double value = Leading_Number(written);
        // The parsed double is written back with Decimal_Text and read again. The second read must
        // give the same double, so the output keeps every digit the value needs.
        ASSERT_EQ(Leading_Number(Decimal_Text(value)), value)
            << written.toStdString() << " -> " << Decimal_Text(value).toStdString();
    }
}

TEST(RoundHalfEven, HalvesGoToTheEvenNeighbour) {
    const struct {
        double in, out;
    } cases[] = {{0.5, 0},   {1.5, 2}, {2.5, 2}, {3.5, 4},   {-0.5, 0}, {-1.5, -2},
                 {-2.5, -2}, {2.4, 2}, {2.6, 3}, {-2.6, -3}, {7, 7},    {0.49999999999999994, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(Round_Half_Even(c.in), c.out) << c.in;
    }
}

TEST(HexText, UpperCaseDigitsWithoutLeadingZeros) {
    const struct {
        double in;
        const char* out;
    } cases[] = {{0, "0"},
                 {255, "FF"},
                 {10, "A"},
                 {4660, "1234"},
                 {1000, "3E8"},
                 {3.5, "4"},
                 {2.5, "2"},
                 {-1, "FFFFFFFF"},
                 {-0.4, "0"},
                 {65536, "10000"},
                 {2147483647, "7FFFFFFF"},
                 {2147483647.4, "7FFFFFFF"},
                 {-2147483648.0, "80000000"},
                 {-2147483648.5, "80000000"}};
    for (const auto& c : cases) {
        EXPECT_EQ(Hex_Text(c.in), QString::fromLatin1(c.out)) << c.in;
    }
}

TEST(HexText, OverflowOutsideTheSigned32BitRange) {
    // Each value leaves the signed 32-bit range after rounding. 2147483647.5 is a half whose even
    // neighbour is 2147483648, one past the maximum. NaN and the infinities are refused the same
    // way.
    for (const double value : {2147483648.0, 2147483647.5, -2147483649.0, 4294967295.0, 1e300, HUGE_VAL,
                               -HUGE_VAL, std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_EQ(errorNumberOf([&] { Hex_Text(value); }), kErrOverflow) << value;
    }
}

TEST(ZeroFill, KeepsTheLastCharactersOfZerosAndText) {
    const struct {
        const char* text;
        int width;
        const char* out;
    } cases[] = {{"5", 4, "0005"},     {"12345", 4, "2345"}, {"", 2, "00"},  {"-5", 4, "00-5"},
                 {"1.5", 4, "01.5"},   {"FF", 2, "FF"},      {"A", 2, "0A"}, {"ABC", 0, ""},
                 {"4660", 5, "04660"}, {"1", 5, "00001"},    {"12", -1, ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(Zero_Fill(QString::fromLatin1(c.text), c.width), QString::fromLatin1(c.out))
            << c.text << " to " << c.width;
    }
}

TEST(DecimalText, DoubleInPlainDigits) {
    const struct {
        double in;
        const char* out;
    } cases[] = {{0, "0"},
                 {-0.0, "0"},
                 {5, "5"},
                 {-5, "-5"},
                 {1.5, "1.5"},
                 {0.5, "0.5"},
                 {-0.25, "-0.25"},
                 {0.1, "0.1"},
                 {100.25, "100.25"},
                 {65535, "65535"},
                 {1.0 / 3, "0.3333333333333333"},
                 {2.0 / 3, "0.6666666666666666"},
                 {0.1 + 0.2, "0.30000000000000004"},
                 {123456789012345, "123456789012345"},
                 {999999999999999, "999999999999999"},
                 {1e15, "1000000000000000"},
                 {1234567890123456, "1234567890123456"},
                 {1.5e7, "15000000"},
                 {-1e20, "-100000000000000000000"},
                 {1.5e20, "150000000000000000000"},
                 {1e23, "100000000000000000000000"},
                 {1e-9, "0.000000001"},
                 {1e-15, "0.000000000000001"},
                 {1e-16, "0.0000000000000001"},
                 {1.5e-20, "0.000000000000000000015"},
                 {-1e-20, "-0.00000000000000000001"},
                 {0.0123456789012345, "0.0123456789012345"},
                 {12345.678, "12345.678"}};
    for (const auto& c : cases) {
        EXPECT_EQ(Decimal_Text(c.in), QString::fromLatin1(c.out)) << c.in;
    }
    // The largest double: its 17 shortest digits, then zeros up to 309 digits.
    EXPECT_EQ(Decimal_Text(DBL_MAX), QStringLiteral("17976931348623157") + QString(292, QLatin1Char('0')));
    // The smallest: 323 zeros after the point, then its shortest digits.
    EXPECT_EQ(Decimal_Text(std::numeric_limits<double>::denorm_min()),
              QStringLiteral("0.") + QString(323, QLatin1Char('0')) + QStringLiteral("5"));
}

TEST(DecimalText, FloatInTheShortestDigitsThatGiveItBack) {
    const struct {
        float in;
        std::string out;
    } cases[] = {{0.1f, "0.1"},
                 {1.1f, "1.1"},
                 {1.5f, "1.5"},
                 {0.5f, "0.5"},
                 {-5.f, "-5"},
                 {12000.f, "12000"},
                 {70000.f, "70000"},
                 {99999.f, "99999"},
                 {1234567.f, "1234567"},
                 {12345678.f, "12345678"},
                 {1.5e7f, "15000000"},
                 {1e-9f, "0.000000001"},
                 {1.0f / 3, "0.33333334"},
                 {3e38f, "3" + std::string(38, '0')},
                 {-0.0f, "0"}};
    for (const auto& c : cases) {
        EXPECT_EQ(Decimal_Text(c.in), QString::fromStdString(c.out)) << c.in;
    }
}

// Plain positional text at every magnitude: an optional "-", digits, and "." with digits only when not
// whole; never an exponent; and the text reads back as the same number.
TEST(DecimalText, PlainAndExactAtEveryMagnitude) {
    // The pattern allows no leading zeros except a single 0 before the point. It allows no "+", no
    // exponent, no trailing point and no trailing zeros after the point.
    const QRegularExpression plain(QStringLiteral("^-?(0|[1-9][0-9]*)(\\.[0-9]*[1-9])?$"));
    // Writes a double or a float and reads it back as that type.
    const auto check = [&](auto number) {
        // Random bit patterns include NaNs and infinities, which have no plain digit form, so they
        // are skipped.
        if (!std::isfinite(number)) {
            return;
        }
        const QString text = Decimal_Text(number);
        ASSERT_TRUE(plain.match(text).hasMatch()) << text.toStdString();
        ASSERT_EQ(static_cast<decltype(number)>(Leading_Number(text)), number) << text.toStdString();
    };
    std::mt19937_64 random(1234);
    for (int round = 0; round < 20000; ++round) {
        // Random bit patterns cover every exponent, subnormals included.
        const std::uint64_t bits = random();
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        check(value);
        // The low 32 bits of the same pattern are reused as a float, so floats get every exponent
        // as well.
        const auto floatBits = static_cast<std::uint32_t>(bits);
        float single = 0;
        std::memcpy(&single, &floatBits, sizeof single);
        check(single);
        // An ASSERT inside the lambda only returns from the lambda. Without this check the loop
        // would keep going after a fatal failure and pile up more failures.
        if (HasFatalFailure()) {
            return;
        }
    }
}

TEST(StrictNumber, AcceptsOnlyAWholeNumberText) {
    // Blanks before and after the number are allowed, and so are the hex and exponent forms.
    // "&HFFFF" still gives -1 and "&H10000" gives 65536, the same as with Leading_Number.
    const NumberCase good[] = {{" 12 ", 12},  {"1.5", 1.5},   {"-3", -3},    {"+3", 3},
                               {"&HFF", 255}, {"&HFFFF", -1}, {"1e3", 1000}, {"\t7\n", 7},
                               {".5", 0.5},   {"5.", 5},      {"0", 0},      {"&H10000", 65536}};
    for (const auto& c : good) {
        EXPECT_EQ(Strict_Number(QString::fromLatin1(c.text)), c.expected) << c.text;
    }
    // Unlike Leading_Number, the whole text must be one number. Trailing characters, blanks inside
    // the number, an unfinished exponent, a comma and a carriage return all give a type mismatch.
    // So does empty or blank-only text.
    for (const char* text : {"", "  ", "abc", "12ab", "1 2", "1e", "1e+", "-", ".", "&H", "&HG", "- 5", "1,5",
                             "--1", "&H12 34", "\r1"}) {
        EXPECT_EQ(errorNumberOf([&] { Strict_Number(QString::fromLatin1(text)); }), kErrTypeMismatch)
            << "\"" << text << "\"";
    }
    // A number that cannot be represented gives an overflow instead of an infinity. Hex digits
    // beyond 32 bits do the same, where Leading_Number would drop them.
    for (const char* text : {"1e999", "-1e999", "&H123456789"}) {
        EXPECT_EQ(errorNumberOf([&] { Strict_Number(QString::fromLatin1(text)); }), kErrOverflow) << text;
    }
}

TEST(StrictWhole, RoundsHalvesToEvenAndChecksTheRange) {
    const struct {
        const char* text;
        std::int64_t out;
    } good[] = {{"2.5", 2}, {"3.5", 4}, {"0.5", 0}, {"255", 255}, {"255.4", 255}, {"-0.5", 0}, {"&HFF", 255}};
    for (const auto& c : good) {
        EXPECT_EQ(Strict_Whole(QString::fromLatin1(c.text), 0, 255), c.out) << c.text;
    }
    // The range 0 to 255 includes both ends and is checked after rounding. "255.5" rounds to 256
    // and "-0.6" rounds to -1, so both fail.
    for (const char* text : {"255.5", "256", "-1", "-0.6", "1e999"}) {
        EXPECT_EQ(errorNumberOf([&] { Strict_Whole(QString::fromLatin1(text), 0, 255); }), kErrOverflow)
            << text;
    }
    for (const char* text : {"", "x", "1 0"}) {
        EXPECT_EQ(errorNumberOf([&] { Strict_Whole(QString::fromLatin1(text), 0, 255); }), kErrTypeMismatch)
            << text;
    }
    constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
    constexpr auto highest = std::numeric_limits<std::int64_t>::max();
    // The largest 64-bit integer is about 9.22e18, so 9.2e18 fits while 9.3e18 of either sign is
    // an overflow.
    EXPECT_EQ(Strict_Whole(QStringLiteral("9.2e18"), lowest, highest), 9200000000000000000);
    EXPECT_EQ(errorNumberOf([&] { Strict_Whole(QStringLiteral("9.3e18"), lowest, highest); }), kErrOverflow);
    EXPECT_EQ(errorNumberOf([&] { Strict_Whole(QStringLiteral("-9.3e18"), lowest, highest); }), kErrOverflow);
}

} // namespace
