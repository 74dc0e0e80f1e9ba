// The frames of the computer-link protocol at the byte level.

#include "core/frame_codec.h"

namespace varnok::core {

namespace {

// `c` as a digit of the coding's base (10 or 16, hex letters of either case), or -1.
int digitOf(char c, int base) {
    // A hex letter is rejected in base 10 because its digit of 10 or more fails digit < base.
    int digit = -1;
    if (c >= '0' && c <= '9') {
        digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
    }
    return digit < base ? digit : -1;
}

// The operand field: four decimal digits, or four hexadecimal digits in the extended forms.
void writeOperand(char* out, int operand, bool extended) {
    // Extended operands take four hex digits; for example, 10000 becomes "2710".
    if (extended) {
        writeHexDigits(out, static_cast<unsigned>(operand), 4);
        return;
    }
    // Plain operands take four decimal digits with leading zeros; for example, 42 becomes "0042".
    // The frame spans keep these operands at or below 9999.
    for (int i = 3; i >= 0; --i) {
        out[i] = static_cast<char>('0' + operand % 10);
        operand /= 10;
    }
}

QByteArray buildFrame(int device, char command, const DataType& type, const FrameSpan& span,
                      std::string_view data) {
    char operand[4];
    writeOperand(operand, span.first, span.extended);
    // Extended spans send 'A' in place of the type's frame letter.
    const char letter = span.extended ? kExtendedLetter : type.frameLetter;
    CommandFields<char> fields;
    fields.device = static_cast<unsigned>(device);
    fields.command = command;
    fields.type = std::string_view(&letter, 1);
    fields.operand = operand;
    fields.wordForm = !type.bit;
    // There are two bytes per word, so 3 words give "06". Bit frames set wordForm false and omit
    // this field.
    fields.byteCount = static_cast<unsigned>(2 * span.count);
    fields.data = data;
    // The array is sized exactly by fields.length() and then filled in full by writeCommandFrame.
    QByteArray frame(static_cast<qsizetype>(fields.length()), Qt::Uninitialized);
    writeCommandFrame(frame.data(), fields);
    return frame;
}

} // namespace

QByteArray readFrame(int device, const DataType& type, const FrameSpan& span) {
    return buildFrame(device, 'R', type, span, {});
}

QByteArray writeFrame(int device, const DataType& type, const FrameSpan& span, const int* values) {
    if (type.bit) {
        // A bit span holds one operand, so only values[0] is read; any nonzero value is sent as
        // '1'.
        const char bit = values[0] != 0 ? '1' : '0';
        return buildFrame(device, 'W', type, span, std::string_view(&bit, 1));
    }
    // The buffer fits kMaxCount words, and the count is clipped to that size so the buffer cannot
    // overrun.
    char data[4 * kMaxCount];
    const int count = std::min(span.count, kMaxCount);
    for (int i = 0; i < count; ++i) {
        encodeWord(data + 4 * i, type.coding, values[i]);
    }
    return buildFrame(device, 'W', type, span, std::string_view(data, static_cast<std::size_t>(4 * count)));
}

int goodReplyLength(const DataType& type, bool write, int count) {
    if (write) {
        return kWriteReplyLength;
    }
    // For example, a read of 3 words expects 7 + 12 = 19 characters.
    return type.bit ? kBitReadReplyLength : kReplyOverhead + 4 * count;
}

void encodeWord(char* out, WordCoding coding, int value) {
    switch (coding) {
    case WordCoding::Decimal:
        for (int i = 3; i >= 0; --i) {
            out[i] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        return;
    case WordCoding::Hex:
        // Masking sends negatives as two's complement; for example, -1 becomes "FFFF".
        writeHexDigits(out, static_cast<unsigned>(value) & 0xFFFFu, 4);
        return;
    case WordCoding::HexLowByteFirst: {
        const unsigned word = static_cast<unsigned>(value) & 0xFFFFu;
        // The low byte goes first, so 0x1234 becomes "3412".
        writeHexDigits(out, word & 0xFFu, 2);
        writeHexDigits(out + 2, word >> 8, 2);
        return;
    }
    }
}

int decodeWord(const char* in, WordCoding coding) {
    if (coding == WordCoding::Decimal) {
        int value = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = digitOf(in[i], 10);
            if (digit < 0) {
                // -1 cannot collide with a real word, since words decode to 0 to 65535.
                return -1;
            }
            value = value * 10 + digit;
        }
        return value;
    }
    const int first = hexByte(in);
    const int second = hexByte(in + 2);
    if (first < 0 || second < 0) {
        return -1;
    }
    // For example, "3412" read low byte first gives 0x12 * 256 + 0x34 = 0x1234.
    return coding == WordCoding::HexLowByteFirst ? second * 256 + first : first * 256 + second;
}

bool decodeData(QByteArrayView data, const DataType& type, QList<int>& out) {
    if (type.bit) {
        if (data.size() != 1 || (data[0] != '0' && data[0] != '1')) {
            return false;
        }
        out.append(data[0] - '0');
        return true;
    }
    if (data.size() % 4 != 0) {
        return false;
    }
    const qsizetype before = out.size();
    out.reserve(before + data.size() / 4);
    for (qsizetype i = 0; i < data.size(); i += 4) {
        const int value = decodeWord(data.data() + i, type.coding);
        if (value < 0) {
            // Words already appended are removed again, so on failure out keeps only what it held
            // before the call.
            out.resize(before);
            return false;
        }
        out.append(value);
    }
    return true;
}

int hexByte(const char* two) {
    const int high = digitOf(two[0], 16);
    const int low = digitOf(two[1], 16);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

} // namespace varnok::core
