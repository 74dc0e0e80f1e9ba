// The data-type table of the computer-link protocol and the checks every request passes.

#include "core/data_types.h"

#include <algorithm>

namespace varnok::core {

namespace {

// The word limits cover both the signed and the unsigned 16-bit reading, so -1 and 65535 both pass
// the checks; encodeWord keeps only the low 16 bits, which makes them the same word on the line.
constexpr int kWordMin = -32768;
constexpr int kWordMax = 65535;

// A word type defaults to writable, the plain operand range 0 to 9999 and no extended form; the
// letter also serves as the frame letter, so isAlias is false.
constexpr DataType word(char letter, const char* name, WordCoding coding, bool writable = true) {
    return {letter, letter, name, false, writable, coding, kLastPlainOperand, kWordMin, kWordMax, false};
}
// Bits carry Hex coding only as a placeholder, since the coding is read for words only; their
// value range 0 to 1 is what lets checkWrite report BitValueNotBinary.
constexpr DataType bit(char letter, const char* name, bool writable = true) {
    return {letter, letter, name, true, writable, WordCoding::Hex, kLastPlainOperand, 0, 1, false};
}
// An alias copies every field of its target and changes only the caller's letter, so frameLetter
// stays the target's and isAlias becomes true; for example, alias(kInputWord, 'I') is read-only
// and goes into frames as 'X'.
constexpr DataType alias(DataType of, char letter) {
    of.letter = letter;
    return of;
}

constexpr DataType kInputWord = word('X', "inputs", WordCoding::HexLowByteFirst, false);
constexpr DataType kOutputWord = word('Y', "outputs", WordCoding::HexLowByteFirst);
constexpr DataType kInputBit = bit('x', "input", false);
constexpr DataType kOutputBit = bit('y', "output");

// The order is words, then bits, then aliases, as dataTypes promises and lettersWhere relies on.
// Only 'D' has the extended form, with operands up to 49999, and 'W' is decimal with values
// limited to 0 to 9999.
constexpr std::array<DataType, 21> kTable = {{
    {'D', 'D', "data register", false, true, WordCoding::Hex, 49999, kWordMin, kWordMax, true},
    {'W', 'W', "decimal word", false, true, WordCoding::Decimal, kLastPlainOperand, 0, 9999, false},
    kInputWord,
    kOutputWord,
    word('M', "internal relays", WordCoding::HexLowByteFirst),
    word('O', "O relays", WordCoding::HexLowByteFirst),
    word('R', "shift register bits", WordCoding::HexLowByteFirst),
    word('T', "timer preset", WordCoding::Hex),
    word('C', "counter preset", WordCoding::Hex),
    word('c', "counter current value", WordCoding::Hex),
    word('t', "timer current value", WordCoding::Hex),
    word('L', "link register", WordCoding::Hex),
    kInputBit,
    kOutputBit,
    bit('m', "internal relay"),
    bit('o', "O relay"),
    bit('r', "shift register bit"),
    alias(kInputWord, 'I'),
    alias(kInputBit, 'i'),
    alias(kOutputWord, 'Q'),
    alias(kOutputBit, 'q'),
}};

// Table index per ASCII letter, -1 for none.
constexpr std::array<signed char, 128> indexByLetter() {
    // Zero-initialisation alone would map every letter to row 0 ('D'), so each slot is set to -1
    // first.
    std::array<signed char, 128> index{};
    for (auto& i : index) {
        i = -1;
    }
    for (std::size_t i = 0; i < kTable.size(); ++i) {
        // Each letter maps to its own row; frame letters are not entered, which is why
        // frameDataType looks them up through the caller letters of the same value.
        index[static_cast<std::size_t>(kTable[i].letter)] = static_cast<signed char>(i);
    }
    return index;
}
constexpr std::array<signed char, 128> kIndex = indexByLetter();

// Letters come back in table order for the rows where pick is true.
QString lettersWhere(bool (*pick)(const DataType&)) {
    QString letters;
    for (const DataType& t : kTable) {
        if (pick(t)) {
            letters += QLatin1Char(t.letter);
        }
    }
    return letters;
}

Check refuse(Refusal refusal, const QString& message) {
    return {refusal, message};
}

// The checks reads and writes share: data type, device, operands and count.
Check checkRange(int device, QStringView letter, int first, int count, const DataType*& type) {
    // type is assigned before any refusal, so the caller sees nullptr only when the data type
    // itself is refused.
    type = dataTypeOf(letter);
    if (type == nullptr) {
        return refuse(
            Refusal::UnknownDataType,
            QStringLiteral("unknown data type \"%1\" (words %2, bits %3, %4 as %5)")
                .arg(echoed(letter), wordLetters(), bitLetters(), aliasLetters(), QStringLiteral("XxYy")));
    }
    // The checks run in a fixed order, and only the first failing field is named.
    if (device < 0 || device > kMaxDevice) {
        return refuse(Refusal::DeviceOutOfRange, outOfRange(QStringLiteral("device"), device, 0, kMaxDevice));
    }
    if (first < 0 || first > type->lastOperand) {
        return refuse(Refusal::OperandOutOfRange,
                      outOfRange(QStringLiteral("operand"), first, 0, type->lastOperand));
    }
    if (count < 1 || count > kMaxCount) {
        return refuse(Refusal::CountOutOfRange, outOfRange(QStringLiteral("count"), count, 1, kMaxCount));
    }
    // The last operand is computed in 64 bits. For example, D from 49950 with count 60 gives
    // 50009, which is past 49999 and is refused as the last operand.
    const qint64 last = qint64(first) + count - 1;
    if (last > type->lastOperand) {
        return refuse(Refusal::OperandOutOfRange,
                      outOfRange(QStringLiteral("last operand"), last, 0, type->lastOperand));
    }
    return {};
}

} // namespace

// For example, D from 9990 gives 9999 and D from 10000 gives 49999; a bit gives its own operand,
// so each bit gets a frame of its own.
int DataType::lastInFrame(int first) const {
    if (bit) {
        return first;
    }
    return extendedForm && first <= kLastPlainOperand ? kLastPlainOperand : lastOperand;
}

const std::array<DataType, 21>& dataTypes() {
    return kTable;
}

const DataType* dataTypeOf(char letter) {
    // The cast to unsigned keeps a negative char from indexing before the array.
    const auto u = static_cast<unsigned char>(letter);
    if (u >= kIndex.size() || kIndex[u] < 0) {
        return nullptr;
    }
    return &kTable[static_cast<std::size_t>(kIndex[u])];
}

const DataType* dataTypeOf(QChar letter) {
    return letter.unicode() < 128 ? dataTypeOf(static_cast<char>(letter.unicode())) : nullptr;
}

const DataType* dataTypeOf(QStringView letter) {
    // Any other length, empty included, gives nullptr.
    return letter.size() == 1 ? dataTypeOf(letter.front()) : nullptr;
}

const DataType* frameDataType(char frameLetter) {
    // 'A' stands only for the data registers, the one type with the extended form.
    if (frameLetter == kExtendedLetter) {
        return dataTypeOf('D');
    }
    const DataType* type = dataTypeOf(frameLetter);
    return type != nullptr && !type->isAlias() ? type : nullptr;
}

QString wordLetters() {
    return lettersWhere([](const DataType& t) { return !t.bit && !t.isAlias(); });
}

QString bitLetters() {
    return lettersWhere([](const DataType& t) { return t.bit && !t.isAlias(); });
}

QString aliasLetters() {
    return lettersWhere([](const DataType& t) { return t.isAlias(); });
}

// For example, D from 9995 with count 10 gives {9995,5,plain} and then {10000,5,extended}, because
// lastInFrame(10000) is 49999, which is cut to end - 1 = 10004. Bits x from 3 with count 2 give
// {3,1} and {4,1}.
std::vector<FrameSpan> frameSpans(const DataType& type, int first, int count) {
    std::vector<FrameSpan> spans;
    const int end = first + count; // one past the last operand
    for (int at = first; at < end;) {
        const int last = std::min(type.lastInFrame(at), end - 1);
        spans.push_back({at, last - at + 1, type.extendedForm && at > kLastPlainOperand});
        at = last + 1;
    }
    return spans;
}

Check checkRead(int device, QStringView letter, int first, int count) {
    const DataType* type = nullptr;
    // The type found is discarded; a read needs only the range checks.
    return checkRange(device, letter, first, count, type);
}

Check checkWrite(int device, QStringView letter, int first, const QList<int>& values) {
    const DataType* type = nullptr;
    // The count is the number of values, so an empty list is refused as CountOutOfRange.
    Check check = checkRange(device, letter, first, static_cast<int>(values.size()), type);
    if (!check.ok()) {
        return check;
    }
    // type is non-null here because checkRange passed.
    if (!type->writable) {
        return refuse(Refusal::NotWritable, QStringLiteral("data type \"%1\" (%2) cannot be written")
                                                .arg(QLatin1Char(type->letter))
                                                .arg(QLatin1String(type->name)));
    }
    // The first value outside the range ends the check; later values are not examined.
    for (const int v : values) {
        if (v >= type->minValue && v <= type->maxValue) {
            continue;
        }
        if (type->bit) {
            return refuse(Refusal::BitValueNotBinary, QStringLiteral("bit value %1 is not 0 or 1").arg(v));
        }
        return refuse(Refusal::ValueOutOfRange,
                      outOfRange(QStringLiteral("value"), v, type->minValue, type->maxValue));
    }
    return {};
}

QString outOfRange(const QString& what, qint64 value, qint64 min, qint64 max) {
    // The subject is prefixed to the shared wording of the core messages.
    return what + QLatin1Char(' ') + varnok::outOfRange(value, min, max);
}

} // namespace varnok::core
