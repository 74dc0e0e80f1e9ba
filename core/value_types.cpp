// Typed values over words: the conversions both ways, their checks, and their texts.

#include "core/value_types.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace varnok::core {

namespace {

// The largest float, as the float's own shortest decimal: it reads back as that float.
constexpr double kFloatMax = 3.4028235e38;
// The build fails here if the literal does not convert exactly to the largest float, which keeps
// the float32 range in the table honest.
static_assert(static_cast<float>(kFloatMax) == std::numeric_limits<float>::max());
// Doubles from here on round to an infinity as floats.
const double kFloatOverflow = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);

// infoOf indexes this array by the enum value, so the entries must stay in the enum's order. min
// and max are the raw ranges that rawRange and valueRange start from. words is the number of
// consecutive operands one value takes.
constexpr std::array<ValueTypeInfo, 8> kTypes = {{
    {ValueType::Bool, "bool", 1, 0, 1, true},
    {ValueType::UInt16, "uint16", 1, 0, 65535, true},
    {ValueType::Int16, "int16", 1, -32768, 32767, true},
    {ValueType::UInt32, "uint32", 2, 0, 4294967295.0, true},
    {ValueType::Int32, "int32", 2, -2147483648.0, 2147483647, true},
    {ValueType::Float32, "float32", 2, -kFloatMax, kFloatMax, false},
    {ValueType::Bcd16, "bcd16", 1, 0, 9999, true},
    {ValueType::Bcd32, "bcd32", 2, 0, 99999999, true},
}};

// The only two texts wordOrderOf accepts, and the two wordOrderName writes.
constexpr char kHighFirst[] = "high_first";
constexpr char kLowFirst[] = "low_first";

// Whether the data type's words hold every 16-bit pattern (all but W's four decimal digits).
bool holdsWholeWords(const DataType& type) {
    // A data type ranging from -32768 to 65535 passes, so it takes int16 and uint16 alike. One
    // whose maxValue is 9999 fails: checkFit then admits only uint16 and bool, and rawRange
    // narrows uint16 to 0 to 9999.
    return type.minValue <= -32768 && type.maxValue >= 65535;
}

QString hexWord(int word) {
    // Masks to the low 16 bits and pads to four upper-case hex digits: -1 gives "0xFFFF", 18 gives
    // "0x0012".
    return QStringLiteral("0x") + QStringLiteral("%1").arg(word & 0xFFFF, 4, 16, QLatin1Char('0')).toUpper();
}

// The words of a two-word value as they lie in memory, for messages.
QString hexWords(const int* words, int count) {
    // Expects count of at least 1; the words are separated by single spaces, as in "0x1234
    // 0x5678".
    QString text = hexWord(words[0]);
    for (int i = 1; i < count; ++i) {
        text += u' ' + hexWord(words[i]);
    }
    return text;
}

// The 32 bits of a two-word value, high word first, from the words in memory order.
quint32 joinWords(const int* words, WordOrder order) {
    // Words {0x1234, 0x5678} give 0x12345678 with HighFirst and 0x56781234 with LowFirst; the
    // masks cut a negative int down to its 16 bits first.
    const quint32 first = quint32(words[0]) & 0xFFFFu;
    const quint32 second = quint32(words[1]) & 0xFFFFu;
    return order == WordOrder::HighFirst ? (first << 16) | second : (second << 16) | first;
}

void splitWords(quint32 bits, WordOrder order, std::array<int, 2>& words) {
    // The inverse of joinWords: 0x12345678 with LowFirst puts 0x5678 on the first operand and
    // 0x1234 on the second.
    const int high = int(bits >> 16);
    const int low = int(bits & 0xFFFFu);
    words = order == WordOrder::HighFirst ? std::array<int, 2>{high, low} : std::array<int, 2>{low, high};
}

// Four BCD digits of a word, or -1 when one of them is above 9.
int bcdDigits(quint32 word) {
    int value = 0;
    // Reads the nibbles from the top down: 0x1234 gives 1234, while 0x12A4 stops at the A and
    // returns -1, which decodeValue reports as an error.
    for (int shift = 12; shift >= 0; shift -= 4) {
        const quint32 digit = (word >> shift) & 0xFu;
        if (digit > 9) {
            return -1;
        }
        value = value * 10 + int(digit);
    }
    return value;
}

quint32 bcdWord(int value) {
    quint32 word = 0;
    // Puts the lowest decimal digit in the lowest nibble, so 1234 gives 0x1234. Only four digits
    // are taken, so callers pass 0 to 9999; the range checks in encodeValue hold each call to
    // that.
    for (int shift = 0; shift < 16; shift += 4) {
        word |= quint32(value % 10) << shift;
        value /= 10;
    }
    return word;
}

// A float as the shortest decimal that reads back as the same float, as a double: 21.1f gives 21.1.
double floatAsDecimal(float f) {
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, f);
    // If the text does not read back, out keeps the float widened to a double.
    double out = f;
    std::from_chars(text, written.ptr, out);
    return out;
}

// The raw range of the format on the data type: a one-word value also within the data type's word range.
ValueRange rawRange(const ValueFormat& format, const DataType& type) {
    const ValueTypeInfo& info = infoOf(format.type);
    ValueRange range{info.min, info.max};
    // Bool is left alone because 0 and 1 fit any word. Only one-word types are narrowed, since
    // checkFit refuses two-word types on such data types. For example, uint16 on a data type
    // ranging 0 to 9999 gets 0 to 9999.
    if (info.words == 1 && format.type != ValueType::Bool && !holdsWholeWords(type)) {
        range.min = std::max<double>(range.min, type.minValue);
        range.max = std::min<double>(range.max, type.maxValue);
    }
    return range;
}

Encoded refuse(ValueRefusal refusal, const QString& error) {
    // A refusal keeps count at 0 and both words at zero.
    Encoded out;
    out.refusal = refusal;
    out.error = error;
    return out;
}

} // namespace

const std::array<ValueTypeInfo, 8>& valueTypes() {
    return kTypes;
}

const ValueTypeInfo& infoOf(ValueType type) {
    return kTypes[static_cast<std::size_t>(type)];
}

std::optional<ValueType> valueTypeOf(QStringView name) {
    for (const ValueTypeInfo& info : kTypes) {
        // The match is exact and case-sensitive, so "Float32" yields nothing.
        if (name == QLatin1String(info.name)) {
            return info.type;
        }
    }
    return std::nullopt;
}

QString valueTypeNames() {
    QString names;
    for (const ValueTypeInfo& info : kTypes) {
        if (!names.isEmpty()) {
            names += QStringLiteral(", ");
        }
        names += QLatin1String(info.name);
    }
    return names;
}

std::optional<WordOrder> wordOrderOf(QStringView name) {
    if (name == QLatin1String(kHighFirst)) {
        return WordOrder::HighFirst;
    }
    if (name == QLatin1String(kLowFirst)) {
        return WordOrder::LowFirst;
    }
    return std::nullopt;
}

QString wordOrderName(WordOrder order) {
    return QLatin1String(order == WordOrder::HighFirst ? kHighFirst : kLowFirst);
}

std::optional<ValueOperand> parseValueOperand(QStringView text, QString* why) {
    // why is written only when the caller passed one; the result is empty either way.
    const auto fail = [&](const QString& message) -> std::optional<ValueOperand> {
        if (why != nullptr) {
            *why = message;
        }
        return std::nullopt;
    };
    const QString shown = echoed(text);
    const auto form = [&] {
        return QStringLiteral("\"%1\" is not an operand such as \"D20\", \"D20.3\" (bit 3 of D20) or \"m5\"")
            .arg(shown);
    };
    if (text.isEmpty()) {
        return fail(form());
    }
    ValueOperand out;
    out.dataType = dataTypeOf(text.front());
    if (out.dataType == nullptr) {
        return fail(QStringLiteral("\"%1\": unknown data type \"%2\" (words %3, bits %4, %5 as XxYy)")
                        .arg(shown, echoed(text.first(1)), wordLetters(), bitLetters(), aliasLetters()));
    }
    // Digits up to the end or a ".", then the bit.
    const qsizetype dot = text.indexOf(u'.');
    // For "D20.3" the number part is "20"; without a dot it is everything after the letter.
    const QStringView number = dot < 0 ? text.sliced(1) : text.sliced(1, dot - 1);
    const auto whole = [](QStringView digits, int limit) {
        // Returns -1 for a malformed number: empty, more than five digits, a leading zero as in
        // "D020", or a non-digit. Returns -2 for well-formed digits above limit. Five digits at
        // most keep value within int before the limit test.
        if (digits.isEmpty() || digits.size() > 5 || (digits.size() > 1 && digits.front() == u'0')) {
            return -1;
        }
        int value = 0;
        for (const QChar c : digits) {
            if (c < u'0' || c > u'9') {
                return -1;
            }
            value = value * 10 + (c.unicode() - u'0');
        }
        return value <= limit ? value : -2;
    };
    out.number = whole(number, out.dataType->lastOperand);
    // -2 is tested before the general failure, so an operand past the type's last one gets a range
    // message rather than the form message.
    if (out.number == -2) {
        return fail(outOfRange(QStringLiteral("operand"), number.toLongLong(), 0, out.dataType->lastOperand));
    }
    if (out.number < 0) {
        return fail(form());
    }
    if (dot >= 0) {
        // A bit operand cannot take ".n", so "m5.1" is refused.
        if (out.dataType->bit) {
            return fail(QStringLiteral("\"%1\": %2%3 is a bit already; only a word has bits")
                            .arg(shown)
                            .arg(QLatin1Char(out.dataType->letter))
                            .arg(out.number));
        }
        // The bit must take the rest of the text: "D20.16" gives -2 and a range message, "D20."
        // and "D20.3.1" give -1 and the form message.
        out.bit = whole(text.sliced(dot + 1), 15);
        if (out.bit == -2) {
            return fail(outOfRange(QStringLiteral("bit"), text.sliced(dot + 1).toLongLong(), 0, 15));
        }
        if (out.bit < 0) {
            return fail(form());
        }
    }
    return out;
}

QString valueOperandName(const ValueOperand& operand) {
    // The reverse of parseValueOperand: the number in decimal without leading zeros, then ".bit"
    // only when a bit is set.
    QString name = QLatin1Char(operand.dataType->letter) + QString::number(operand.number);
    if (operand.bit >= 0) {
        name += u'.' + QString::number(operand.bit);
    }
    return name;
}

bool usableScale(double scale) {
    // encodeValue divides by the scale, so zero, NaN or an infinity would leave no way back to
    // words.
    return std::isfinite(scale) && scale != 0.0;
}

Fit checkFit(const ValueFormat& format, const DataType& type, int first, int count) {
    const ValueTypeInfo& info = infoOf(format.type);
    const QLatin1String typeName(info.name);
    const auto operand = [&](qint64 number) { return QLatin1Char(type.letter) + QString::number(number); };
    const auto mismatch = [](const QString& message) { return Fit{Fit::TypeMismatch, message}; };
    // The type checks come first, then the end of the data type, then the frames, and the first
    // failure is returned.
    if (type.bit) {
        if (format.type != ValueType::Bool) {
            return mismatch(QStringLiteral("%1 does not fit %2: a bit operand holds a bool")
                                .arg(typeName, operand(first)));
        }
    } else if (format.type == ValueType::Bool && format.bit < 0) {
        return mismatch(
            QStringLiteral("a bool in a word needs the bit: \"%1.0\" to \"%1.15\"").arg(operand(first)));
    } else if (format.type != ValueType::Bool && format.bit >= 0) {
        return mismatch(QStringLiteral("%1 does not fit a bit of a word: a bit holds a bool").arg(typeName));
    } else if (!holdsWholeWords(type) && format.type != ValueType::Bool && format.type != ValueType::UInt16) {
        return mismatch(
            QStringLiteral("%1 does not fit %2 (%3): its words hold %4 to %5, so only uint16 and bool fit")
                .arg(typeName, QString(QLatin1Char(type.letter)), QLatin1String(type.name))
                .arg(type.minValue)
                .arg(type.maxValue));
    }
    // Computed in 64 bits so that first plus count times words cannot overflow; int32 at D9999
    // with count 1 ends at 10000.
    const qint64 last = qint64(first) + qint64(count) * info.words - 1;
    if (first < 0 || first > type.lastOperand || last > type.lastOperand) {
        return {Fit::PastEnd, QStringLiteral("the value%1 would end at %2, past %3")
                                  .arg(count > 1 ? QStringLiteral("s") : QString(), operand(last),
                                       operand(type.lastOperand))};
    }
    for (int k = 0; k < count; ++k) {
        // Each value is checked on its own, from first plus k times its word count; a span count
        // other than one means its words fall into two frames.
        const int at = first + k * info.words;
        if (frameSpans(type, at, info.words).size() != 1) {
            return {Fit::AcrossFrames,
                    QStringLiteral("%1 and %2 are read and written in different frames, so a "
                                   "%3 there could not be written in one")
                        .arg(operand(at), operand(at + 1), typeName)};
        }
    }
    return {};
}

QString bitOfWordNotWritable() {
    return QStringLiteral("a bit of a word cannot be written: the protocol writes whole words, and reading, "
                          "changing and writing back the word could undo a change the controller made to its "
                          "other bits meanwhile");
}

Decoded decodeValue(const ValueFormat& format, const int* words) {
    Decoded out;
    const quint32 first = quint32(words[0]) & 0xFFFFu;
    double raw = 0;
    switch (format.type) {
    case ValueType::Bool:
        out.ok = true;
        // With a bit the value is that bit of the word; without one, any nonzero word is 1.
        out.value = format.bit >= 0 ? double((first >> format.bit) & 1u) : double(first != 0);
        return out;
    case ValueType::UInt16:
        raw = first;
        break;
    case ValueType::Int16:
        // Two's complement by hand: 0xFFFF gives -1, 0x8000 gives -32768.
        raw = first >= 0x8000u ? double(first) - 65536.0 : double(first);
        break;
    case ValueType::UInt32:
        raw = joinWords(words, format.order);
        break;
    case ValueType::Int32:
        // Reading the 32 bits as signed turns 0xFFFFFFFF into -1.
        raw = static_cast<qint32>(joinWords(words, format.order));
        break;
    case ValueType::Float32: {
        const quint32 bits = joinWords(words, format.order);
        float f;
        static_assert(sizeof f == sizeof bits);
        // memcpy reinterprets the 32 bits as a float without changing them.
        std::memcpy(&f, &bits, sizeof f);
        if (!std::isfinite(f)) {
            out.error = QStringLiteral("float32 %1 is %2, not a number")
                            .arg(hexWords(words, 2),
                                 std::isnan(f) ? QStringLiteral("NaN") : QStringLiteral("an infinity"));
            return out;
        }
        // 21.1f thus decodes as 21.1, not 21.100000381469727, before any scaling.
        raw = floatAsDecimal(f);
        break;
    }
    case ValueType::Bcd16:
    case ValueType::Bcd32: {
        const bool two = format.type == ValueType::Bcd32;
        const quint32 bits = two ? joinWords(words, format.order) : first;
        const int high = two ? bcdDigits(bits >> 16) : 0;
        const int low = bcdDigits(bits & 0xFFFFu);
        if (high < 0 || low < 0) {
            out.error = QStringLiteral("%1 %2 has a digit above 9, so it is no BCD value")
                            .arg(QLatin1String(infoOf(format.type).name), hexWords(words, two ? 2 : 1));
            return out;
        }
        // For bcd32, 0x12345678 gives 1234 from the high word and 5678 from the low word, so
        // 12345678.
        raw = double(high) * 10000 + low;
        break;
    }
    }
    // A format with scale 1 and offset 0 passes raw through untouched, with no arithmetic.
    out.value = format.scale == 1.0 && format.offset == 0.0 ? raw : raw * format.scale + format.offset;
    // A large raw times a huge scale can reach an infinity, for example 3e38 times 1e300; ok then
    // stays false.
    if (!std::isfinite(out.value)) {
        out.error = QStringLiteral("%1 times the scale %2 is beyond any number")
                        .arg(numberText(raw), numberText(format.scale));
        return out;
    }
    out.ok = true;
    return out;
}

ValueRange valueRange(const ValueFormat& format, const DataType& type) {
    const ValueRange raw = rawRange(format, type);
    if (format.type == ValueType::Bool) {
        // A bool keeps 0 to 1, since the scale is not used for it.
        return raw;
    }
    const double a = raw.min * format.scale + format.offset;
    const double b = raw.max * format.scale + format.offset;
    // A negative scale swaps the ends: uint16 with scale -0.1 gives a from 0 and b from -6553.5,
    // so the range is -6553.5 to 0.
    return {std::min(a, b), std::max(a, b)};
}

Encoded encodeValue(const ValueFormat& format, const DataType& type, double value) {
    const ValueTypeInfo& info = infoOf(format.type);
    const QLatin1String typeName(info.name);
    if (!std::isfinite(value)) {
        return refuse(ValueRefusal::NotFinite, QStringLiteral("the value is not a finite number"));
    }
    Encoded out;
    // Set early so that every successful return carries the word count; results built by refuse
    // keep 0.
    out.count = info.words;
    if (format.type == ValueType::Bool) {
        if (format.bit >= 0) {
            return refuse(ValueRefusal::NotWritable, bitOfWordNotWritable());
        }
        // Only exactly 0 or 1 is accepted, so 0.5 is refused rather than rounded.
        if (value != 0.0 && value != 1.0) {
            return refuse(
                ValueRefusal::NotBinary,
                QStringLiteral("value %1 is not a bool (true, false, 1 or 0)").arg(numberText(value)));
        }
        out.words[0] = int(value);
        return out;
    }
    // The scaled range is used only in the message, so it names the bounds the user typed values
    // against.
    const ValueRange scaled = valueRange(format, type);
    const auto outOfRange = [&] {
        return refuse(ValueRefusal::OutOfRange,
                      QStringLiteral("%1 value %2")
                          .arg(typeName, varnok::outOfRange(numberText(value), numberText(scaled.min),
                                                            numberText(scaled.max))));
    };
    // The exact reverse of decodeValue's scaling, with the identity format passing the value
    // through unchanged.
    const double raw =
        format.scale == 1.0 && format.offset == 0.0 ? value : (value - format.offset) / format.scale;
    // A huge value divided by a tiny scale can reach an infinity and is reported as out of range.
    if (!std::isfinite(raw)) {
        return outOfRange();
    }
    if (format.type == ValueType::Float32) {
        // kFloatOverflow is 2^128 - 2^103, halfway between the largest float (2^128 - 2^104) and
        // 2^128. From there the cast rounds to an infinity, so such values are refused here.
        // Values just above kFloatMax but below the midpoint still round down to the largest
        // float.
        if (std::abs(raw) >= kFloatOverflow) {
            return outOfRange();
        }
        const float f = static_cast<float>(raw);
        // A value that rounds to a float 0 is refused unless it equals the offset. With scale 1
        // and offset 0, 1e-50 would be written as 0, so it is refused, while 0 itself passes.
        if (f == 0.0f && value != format.offset) {
            return refuse(
                ValueRefusal::NotRepresentable,
                QStringLiteral("value %1 cannot be written as float32: it is too small and would be "
                               "written as 0")
                    .arg(numberText(value)));
        }
        quint32 bits;
        std::memcpy(&bits, &f, sizeof bits);
        splitWords(bits, format.order, out.words);
        return out;
    }
    // The unscaled range, narrowed to the data type for one-word types.
    const ValueRange range = rawRange(format, type);
    // The range is tested on the rounded value before the whole-number test, so 70000 for uint16
    // is reported as out of range, not as unrepresentable.
    const double whole = std::nearbyint(raw);
    if (whole < range.min || whole > range.max) {
        return outOfRange();
    }
    // The division of a value such as 21.5 by 0.1 is off the whole number by a few units of its last place.
    if (std::abs(raw - whole) > std::max(1e-9, std::abs(raw) * 1e-12)) {
        return refuse(
            ValueRefusal::NotRepresentable,
            QStringLiteral("value %1 cannot be written as %2: with scale %3 and offset %4 it is %5, "
                           "not a whole number")
                .arg(numberText(value), typeName, numberText(format.scale), numberText(format.offset),
                     numberText(raw)));
    }
    switch (format.type) {
    case ValueType::UInt16:
    case ValueType::Int16:
        // The mask turns int16 -1 into 0xFFFF; uint16 values already fit.
        out.words[0] = int(whole) & 0xFFFF;
        break;
    case ValueType::UInt32:
    case ValueType::Int32:
        // The step through qint64 lets a negative int32 wrap to its 32-bit pattern: -2 becomes
        // 0xFFFFFFFE.
        splitWords(static_cast<quint32>(static_cast<qint64>(whole)), format.order, out.words);
        break;
    case ValueType::Bcd16:
        out.words[0] = int(bcdWord(int(whole)));
        break;
    case ValueType::Bcd32: {
        const qint64 n = static_cast<qint64>(whole);
        // 12345678 splits into 1234 and 5678, which become the BCD words 0x1234 and 0x5678 before
        // the word order is applied.
        splitWords((bcdWord(int(n / 10000)) << 16) | bcdWord(int(n % 10000)), format.order, out.words);
        break;
    }
    case ValueType::Bool:
    // Bool and Float32 have already returned, so nothing is left to do for them here.
    case ValueType::Float32:
        break;
    }
    return out;
}

QString numberText(double value) {
    // -0.0 compares equal to 0.0, so a negative zero prints as "0".
    if (value == 0.0) {
        return QStringLiteral("0");
    }
    // 15 significant digits hide the last-place noise of division: 215.00000000000003 prints as
    // "215".
    return QString::number(value, 'g', 15);
}

QString valueText(const ValueFormat& format, double value) {
    if (format.type == ValueType::Bool) {
        // Any nonzero value prints as true.
        return value != 0.0 ? QStringLiteral("true") : QStringLiteral("false");
    }
    return numberText(value);
}

std::optional<double> parseValueText(QStringView text, ValueType type, QString* why) {
    const auto fail = [&](const QString& message) -> std::optional<double> {
        if (why != nullptr) {
            *why = message;
        }
        return std::nullopt;
    };
    if (type == ValueType::Bool) {
        // Only the exact lowercase words are accepted, so "TRUE" is refused.
        if (text == u"true" || text == u"1") {
            return 1.0;
        }
        if (text == u"false" || text == u"0") {
            return 0.0;
        }
        return fail(QStringLiteral("\"%1\" is not a bool: true, false, 1 or 0").arg(echoed(text)));
    }
    // [+-] digits [. digits] [e [+-] digits], with a digit before or after the point.
    const auto notANumber = [&] {
        return fail(
            QStringLiteral("\"%1\" is not a decimal number such as 21.5, -3 or 1e3").arg(echoed(text)));
    };
    constexpr qsizetype kMaxLength = 64;
    // The length cap keeps the copy within the 65-byte ascii buffer, since each accepted character
    // adds at most one byte.
    if (text.isEmpty() || text.size() > kMaxLength) {
        return notANumber();
    }
    char ascii[kMaxLength + 1];
    qsizetype i = 0;
    qsizetype n = 0;
    const auto digits = [&] {
        const qsizetype from = i;
        // Copies a run of ASCII digits into ascii and returns how many it took.
        while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
            ascii[n++] = char(text[i++].unicode());
        }
        return i - from;
    };
    if (text[i] == u'+' || text[i] == u'-') {
        // The plus sign is checked but not copied, and from_chars then reads the digits as a
        // positive number.
        if (text[i] == u'-') {
            ascii[n++] = '-';
        }
        ++i;
    }
    // Digits on both sides of the point count, so ".5" and "5." pass while "." and "-" are
    // refused.
    qsizetype mantissa = digits();
    if (i < text.size() && text[i] == u'.') {
        ascii[n++] = '.';
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) {
        return notANumber();
    }
    if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
        ascii[n++] = 'e';
        ++i;
        // The exponent's sign is copied as given; "1e" and "1e+" are refused for lack of digits.
        if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
            ascii[n++] = char(text[i++].unicode());
        }
        if (digits() == 0) {
            return notANumber();
        }
    }
    // Anything left over is refused: "1.5x", " 1", "0x10" and "inf" all stop here.
    if (i != text.size()) {
        return notANumber();
    }
    double value = 0;
    const std::from_chars_result result = std::from_chars(ascii, ascii + n, value);
    // A well-formed number beyond a double, such as "1e400", gets its own message.
    if (result.ec == std::errc::result_out_of_range) {
        return fail(QStringLiteral("%1 is beyond the range of numbers").arg(echoed(text)));
    }
    // Any other failure of from_chars falls back to the general message.
    if (result.ec != std::errc() || result.ptr != ascii + n) {
        return notANumber();
    }
    return value;
}

} // namespace varnok::core
