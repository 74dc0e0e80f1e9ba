// Text-and-number helpers: the one reading of numbers in texts, and the one way of writing them.

#include "core/text_helpers.h"

#include "core/varnok_error.h"

#include <QStringView>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

namespace varnok {

namespace {

bool isBlank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n';
}
bool isDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

int hexDigitValue(char16_t c) {
    if (c >= u'0' && c <= u'9') {
        return c - u'0';
    }
    if (c >= u'A' && c <= u'F') {
        return c - u'A' + 10;
    }
    if (c >= u'a' && c <= u'f') {
        return c - u'a' + 10;
    }
    return -1;
}

// Significant decimal digits kept for the conversion. More never change a correctly rounded double.
constexpr std::size_t kMaxSignificantDigits = 800;
// Beyond these decimal exponents of 0.ddd×10^e a double is infinite or zero.
constexpr std::int64_t kExponentLimit = 400;
constexpr std::int64_t kExponentSaturation = std::int64_t{1} << 40;

// Reads characters one by one; in lenient mode blanks are skipped wherever they stand.
class Cursor {
public:
    Cursor(QStringView text, qsizetype start, bool skipBlanks)
        : text_(text), pos_(start), skip_(skipBlanks) {}

    char16_t peek() {
        if (skip_) {
            while (pos_ < text_.size() && isBlank(text_[pos_].unicode())) {
                ++pos_;
            }
        }
        return pos_ < text_.size() ? text_[pos_].unicode() : char16_t{0};
    }
    void advance() { ++pos_; }
    qsizetype pos() const { return pos_; }
    void rewind(qsizetype pos) { pos_ = pos; }

private:
    QStringView text_;
    qsizetype pos_;
    bool skip_;
};

// "&H" already consumed. Digits are taken while the value fits in 32 bits; up to four digits read as a 16-bit
// two's-complement number, more as a 32-bit one.
void scanHex(Cursor& in, NumberScan& out) {
    std::uint64_t value = 0;
    int count = 0;
    for (;;) {
        const int digit = hexDigitValue(in.peek());
        if (digit < 0) {
            break;
        }
        const std::uint64_t next = value * 16 + static_cast<std::uint64_t>(digit);
        if (next > 0xFFFFFFFFull) {
            out.overflow = true;
            break;
        }
        value = next;
        ++count;
        in.advance();
    }
    if (out.overflow) {
        // The remaining digits belong to the number even though they are not read into it.
        while (hexDigitValue(in.peek()) >= 0) {
            in.advance();
        }
    }
    out.found = count > 0;
    out.end = in.pos();
    std::int64_t signedValue = static_cast<std::int64_t>(value);
    if (count <= 4) {
        if (value >= 0x8000) {
            signedValue -= 0x10000;
        }
    } else if (value >= 0x80000000ull) {
        signedValue -= std::int64_t{1} << 32;
    }
    out.value = static_cast<double>(signedValue);
}

void scanDecimal(Cursor& in, NumberScan& out) {
    bool negative = false;
    const qsizetype start = in.pos();
    const bool plus = in.peek() == u'+';
    if (in.peek() == u'-' || plus) {
        negative = !plus;
        in.advance();
    }
    bool point = false;
    bool exponentTaken = false;

    // The value is 0.<mantissa> × 10^exponent10.
    std::string mantissa;
    std::int64_t exponent10 = 0;
    bool anyDigit = false;
    while (isDigit(in.peek())) {
        const char digit = static_cast<char>(in.peek());
        anyDigit = true;
        if (!mantissa.empty() || digit != '0') {
            if (mantissa.size() < kMaxSignificantDigits) {
                mantissa.push_back(digit);
            }
            ++exponent10;
        }
        in.advance();
    }
    if (in.peek() == u'.') {
        point = true;
        in.advance();
        while (isDigit(in.peek())) {
            const char digit = static_cast<char>(in.peek());
            anyDigit = true;
            if (mantissa.empty() && digit == '0') {
                --exponent10;
            } else if (mantissa.size() < kMaxSignificantDigits) {
                mantissa.push_back(digit);
            }
            in.advance();
        }
    }
    if (!anyDigit) {
        in.rewind(start);
        out.end = start;
        return;
    }
    out.found = true;
    out.end = in.pos();

    if (in.peek() == u'E' || in.peek() == u'e') {
        const qsizetype beforeExponent = in.pos();
        in.advance();
        bool negativeExponent = false;
        if (in.peek() == u'-' || in.peek() == u'+') {
            negativeExponent = in.peek() == u'-';
            in.advance();
        }
        if (isDigit(in.peek())) {
            std::int64_t exponent = 0;
            while (isDigit(in.peek())) {
                exponent = std::min(exponent * 10 + (in.peek() - u'0'), kExponentSaturation);
                in.advance();
            }
            exponent10 += negativeExponent ? -exponent : exponent;
            out.end = in.pos();
            exponentTaken = true;
        } else {
            in.rewind(beforeExponent); // "1E" is the number 1 followed by a letter
        }
    }
    out.plainInteger = !plus && !point && !exponentTaken;

    while (!mantissa.empty() && mantissa.back() == '0') {
        mantissa.pop_back();
    }
    if (mantissa.empty() || exponent10 < -kExponentLimit) {
        out.value = 0.0; // zero, or too small for a double: no "-0"
        return;
    }
    if (exponent10 > kExponentLimit) {
        out.overflow = true;
        out.value = negative ? -HUGE_VAL : HUGE_VAL;
        return;
    }
    const std::int64_t scale = exponent10 - static_cast<std::int64_t>(mantissa.size());
    mantissa.push_back('e');
    mantissa += std::to_string(scale);
    double magnitude = 0.0;
    const auto [ptr, ec] = std::from_chars(mantissa.data(), mantissa.data() + mantissa.size(), magnitude);
    (void)ptr;
    if (ec == std::errc::result_out_of_range) {
        if (exponent10 > 0) {
            out.overflow = true;
            magnitude = HUGE_VAL;
        } else {
            magnitude = 0.0;
        }
    } else if (std::isinf(magnitude)) {
        out.overflow = true;
    }
    if (magnitude == 0.0) {
        out.value = 0.0;
        return;
    }
    out.value = negative ? -magnitude : magnitude;
}

} // namespace

NumberScan Scan_Number(QStringView text, qsizetype start, bool skipBlanks) {
    NumberScan out;
    out.end = start;
    Cursor in(text, start, skipBlanks);
    if (in.peek() == u'&') {
        const qsizetype ampersand = in.pos();
        in.advance();
        const char16_t marker = in.peek();
        if (marker == u'H' || marker == u'h') {
            in.advance();
            scanHex(in, out);
            if (!out.found) {
                out.end = ampersand;
            }
        }
        return out;
    }
    scanDecimal(in, out);
    return out;
}

double Leading_Number(const QString& text) {
    // Most texts are a few plain digits ("0", "10"): read them directly. Up to 15 digits a double holds the
    // value exactly, which is what the full scan gives too.
    const qsizetype n = text.size();
    if (n > 0 && n <= 15) {
        std::int64_t value = 0;
        qsizetype i = 0;
        for (; i < n; ++i) {
            const char16_t c = text[i].unicode();
            if (!isDigit(c)) {
                break;
            }
            value = value * 10 + (c - u'0');
        }
        if (i == n) {
            return static_cast<double>(value);
        }
    }
    return Scan_Number(text, 0, true).value;
}

double leadingDecimal(QStringView text) {
    qsizetype start = 0;
    while (start < text.size() && (text[start] == u' ' || text[start] == u'\t')) {
        ++start;
    }
    if (start < text.size() && text[start] == u'&') {
        return 0; // "&H" starts no decimal number
    }
    return Scan_Number(text, start, false).value;
}

double Round_Half_Even(double value) {
    return std::nearbyint(value);
}

std::uint32_t Hex_Bits(double number) {
    const double rounded = std::nearbyint(number);
    // NaN fails both comparisons and lands here too.
    if (!(rounded >= -2147483648.0 && rounded <= 2147483647.0)) {
        throw overflowError();
    }
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(rounded));
}

QString Hex_Text(double number) {
    const std::uint32_t bits = Hex_Bits(number);
    char buffer[8];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, bits, 16);
    (void)ec;
    QString text;
    text.reserve(end - buffer);
    for (const char* p = buffer; p != end; ++p) {
        text.append(QChar(static_cast<char16_t>(*p >= 'a' ? *p - 'a' + 'A' : *p)));
    }
    return text;
}

QString Zero_Fill(const QString& text, int width) {
    if (width <= 0) {
        return QString();
    }
    if (text.size() >= width) {
        return text.right(width);
    }
    QString filled(width - text.size(), QLatin1Char('0'));
    filled += text;
    return filled;
}

namespace {

// Plain positional digits of a finite number: the shortest digits that give the number back, written out
// with zeros to the decimal point, never an exponent. Whole numbers below `plainWholeLimit` (exact in T)
// take the short road of integer digits.
template <typename T> QString decimalText(T number, T plainWholeLimit) {
    if (std::isnan(number)) {
        return QStringLiteral("NaN");
    }
    if (std::isinf(number)) {
        return number < 0 ? QStringLiteral("-Inf") : QStringLiteral("Inf");
    }
    char buffer[64];
    if (std::abs(number) < plainWholeLimit && number == std::trunc(number)) {
        const auto whole = static_cast<long long>(number);
        const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, whole);
        (void)ec;
        return QString::fromLatin1(buffer, end - buffer);
    }

    // The shortest round-trip digits as d.ddd…e±x, then placed around the decimal point.
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
    (void)ec;
    const char* p = buffer;
    const bool negative = *p == '-';
    if (negative) {
        ++p;
    }
    std::string digits;
    while (p != end && *p != 'e') {
        if (*p != '.') {
            digits.push_back(*p);
        }
        ++p;
    }
    int exponent = 0;
    if (p != end) {
        ++p; // 'e'
        std::from_chars(*p == '+' ? p + 1 : p, end, exponent);
    }
    while (digits.size() > 1 && digits.back() == '0') {
        digits.pop_back();
    }
    const int count = static_cast<int>(digits.size());

    std::string text;
    text.reserve(static_cast<std::size_t>(count + std::abs(exponent) + 3));
    if (negative) {
        text.push_back('-');
    }
    if (exponent >= 0) {
        const int integerDigits = exponent + 1;
        text.append(digits, 0, static_cast<std::size_t>(std::min(count, integerDigits)));
        if (count < integerDigits) {
            text.append(static_cast<std::size_t>(integerDigits - count), '0');
        } else if (count > integerDigits) {
            text.push_back('.');
            text.append(digits, static_cast<std::size_t>(integerDigits), std::string::npos);
        }
    } else {
        text.append("0.");
        text.append(static_cast<std::size_t>(-exponent - 1), '0');
        text.append(digits);
    }
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

QString Decimal_Text(double number) {
    return decimalText<double>(number, 1e15);
}

QString Decimal_Text(float number) {
    return decimalText<float>(number, 1e7f);
}

double Strict_Number(const QString& text) {
    qsizetype start = 0;
    while (start < text.size() && isBlank(text[start].unicode())) {
        ++start;
    }
    const NumberScan scan = Scan_Number(text, start, false);
    qsizetype rest = scan.end;
    while (rest < text.size() && isBlank(text[rest].unicode())) {
        ++rest;
    }
    if (!scan.found || rest != text.size()) {
        throw typeMismatchError();
    }
    if (scan.overflow) {
        throw overflowError();
    }
    return scan.value;
}

std::int64_t Strict_Whole(const QString& text, std::int64_t min, std::int64_t max) {
    const double rounded = std::nearbyint(Strict_Number(text));
    // 2^63 is the first double beyond the int64 range.
    if (!(rounded >= -9223372036854775808.0 && rounded < 9223372036854775808.0)) {
        throw overflowError();
    }
    const auto whole = static_cast<std::int64_t>(rounded);
    if (whole < min || whole > max) {
        throw overflowError();
    }
    return whole;
}

} // namespace varnok
