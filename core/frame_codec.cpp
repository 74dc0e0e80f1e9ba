// The frames of the computer-link protocol at the byte level.

#include "core/frame_codec.h"

namespace varnok::core {

namespace {

// `c` as a digit of the coding's base (10 or 16, hex letters of either case), or -1.
int digitOf(char c, int base) {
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
    if (extended) {
        writeHexDigits(out, static_cast<unsigned>(operand), 4);
        return;
    }
    for (int i = 3; i >= 0; --i) {
        out[i] = static_cast<char>('0' + operand % 10);
        operand /= 10;
    }
}

void buildFrame(QByteArray& frame, int device, char command, const DataType& type, const FrameSpan& span,
                std::string_view data) {
    char operand[4];
    writeOperand(operand, span.first, span.extended);
    const char letter = span.extended ? kExtendedLetter : type.frameLetter;
    CommandFields<char> fields;
    fields.device = static_cast<unsigned>(device);
    fields.command = command;
    fields.type = std::string_view(&letter, 1);
    fields.operand = operand;
    fields.wordForm = !type.bit;
    fields.byteCount = static_cast<unsigned>(2 * span.count);
    fields.data = data;
    frame.resize(static_cast<qsizetype>(fields.length()));
    writeCommandFrame(frame.data(), fields);
}

} // namespace

void readFrame(QByteArray& out, int device, const DataType& type, const FrameSpan& span) {
    buildFrame(out, device, 'R', type, span, {});
}

void writeFrame(QByteArray& out, int device, const DataType& type, const FrameSpan& span, const int* values) {
    if (type.bit) {
        const char bit = values[0] != 0 ? '1' : '0';
        buildFrame(out, device, 'W', type, span, std::string_view(&bit, 1));
        return;
    }
    char data[4 * kMaxCount];
    const int count = std::min(span.count, kMaxCount);
    for (int i = 0; i < count; ++i) {
        encodeWord(data + 4 * i, type.coding, values[i]);
    }
    buildFrame(out, device, 'W', type, span, std::string_view(data, static_cast<std::size_t>(4 * count)));
}

QByteArray readFrame(int device, const DataType& type, const FrameSpan& span) {
    QByteArray frame;
    readFrame(frame, device, type, span);
    return frame;
}

QByteArray writeFrame(int device, const DataType& type, const FrameSpan& span, const int* values) {
    QByteArray frame;
    writeFrame(frame, device, type, span, values);
    return frame;
}

int goodReplyLength(const DataType& type, bool write, int count) {
    if (write) {
        return kWriteReplyLength;
    }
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
        writeHexDigits(out, static_cast<unsigned>(value) & 0xFFFFu, 4);
        return;
    case WordCoding::HexLowByteFirst: {
        const unsigned word = static_cast<unsigned>(value) & 0xFFFFu;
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
            out.resize(before);
            return false;
        }
        out.append(value);
    }
    return true;
}

ReplyScan scanReply(QByteArrayView frame, int device, int goodLength, const DataType* type,
                    QList<int>& values) {
    const qsizetype n = frame.size();
    ReplyScan scan;
    if (n < kReplyOverhead || frame[n - 1] != CR) {
        return scan;
    }
    // The block check of a reply from `start` is the exclusive-or of the characters from there to the last
    // three: all of them before the last three, less those before `start`, kept as the scan goes.
    const unsigned all = blockCheck(frame, 0, n - 3);
    const auto checkFrom = [&](unsigned before) {
        const unsigned sum = all ^ before;
        return frame[n - 3] == kUpperHex[sum >> 4] && frame[n - 2] == kUpperHex[sum & 0xFu];
    };
    bool garbled = false;
    bool stale = false;
    unsigned before = 0; // exclusive-or of the characters before `start`
    for (qsizetype start = 0; start + kReplyOverhead <= n; before ^= codeOf(frame[start]) & 0xFFu, ++start) {
        if (frame[start] != ACK) {
            continue;
        }
        const qsizetype length = n - start;
        const bool ofDevice = hexByte(frame.data() + start + 1) == device;
        const char kind = frame[start + 3];
        if (kind == '0') {
            const bool fits = ofDevice && length == goodLength;
            if (!checkFrom(before)) {
                garbled = garbled || fits;
                continue;
            }
            if (!fits) {
                if (!stale) {
                    stale = true;
                    scan = {ReplyVerdict::Stale, start, hexByte(frame.data() + start + 1), int(length)};
                }
                continue;
            }
            if (type != nullptr &&
                !decodeData(frame.sliced(start + 4, length - kReplyOverhead), *type, values)) {
                continue;
            }
            return {ReplyVerdict::Good, start, device, goodLength};
        }
        if (kind == '2') {
            // An error reply is garbled unless it has exactly its length and its block check code.
            if (length != kErrorReplyLength || !checkFrom(before)) {
                garbled = garbled || ofDevice;
                continue;
            }
            if (!ofDevice) {
                if (!stale) {
                    stale = true;
                    scan = {ReplyVerdict::Stale, start, hexByte(frame.data() + start + 1), 0};
                }
                continue;
            }
            return {ReplyVerdict::ControllerError, start, device, 0};
        }
    }
    if (garbled) {
        return {ReplyVerdict::BadBlockCheck, -1, -1, 0};
    }
    return stale ? scan : ReplyScan{};
}

int hexByte(const char* two) {
    const int high = digitOf(two[0], 16);
    const int low = digitOf(two[1], 16);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

} // namespace varnok::core
