// Reading command and reply frames back, field by field.

#include "core/frame_parse.h"

#include <algorithm>

namespace varnok::core {

namespace {

// Length of a bit write: a bit read's and one data character.
constexpr int kBitWriteLength = kShortestCommandLength + 1;

// The operand field: four decimal digits, or four hexadecimal digits in the extended forms; -1 when the
// characters are not such digits.
int operandOf(const char* four, bool extended) {
    if (extended) {
        const int high = hexByte(four);
        const int low = hexByte(four + 2);
        return high < 0 || low < 0 ? -1 : high * 256 + low;
    }
    return decodeWord(four, WordCoding::Decimal);
}

} // namespace

int CommandFrame::goodReplyLength() const {
    if (!known) {
        return 0;
    }
    if (isWrite()) {
        return kWriteReplyLength;
    }
    return type->bit && !extended ? kBitReadReplyLength : kReplyOverhead + 2 * byteCount;
}

CommandFrame parseCommand(QByteArrayView frame) {
    CommandFrame out;
    const qsizetype n = frame.size();
    if (n < 1 || frame[0] != ENQ) {
        return out;
    }
    out.blockCheckOk = blockCheckMatches(frame);
    if (n >= 3) {
        out.device = hexByte(frame.data() + 1);
    }
    if (n >= 5) {
        out.command = frame[4];
    }
    if (n >= 6) {
        out.typeCharacter = frame[5];
        out.extended = out.typeCharacter == kExtendedLetter;
        out.type = frameDataType(out.typeCharacter);
    }
    if (n < kShortestCommandLength || out.device < 0 || frame[3] != '0' || frame[n - 1] != CR ||
        (out.command != 'R' && out.command != 'W') || out.type == nullptr) {
        return out;
    }
    out.first = operandOf(frame.data() + 6, out.extended);
    if (out.first < 0) {
        out.first = 0;
        return out;
    }
    const bool write = out.isWrite();
    if (out.type->bit && !out.extended) {
        out.count = 1;
        if (!write) {
            out.known = n == kShortestCommandLength;
            return out;
        }
        if (n != kBitWriteLength || (frame[10] != '0' && frame[10] != '1')) {
            return out;
        }
        out.values.append(frame[10] - '0');
        out.known = true;
        return out;
    }
    if (n < kWordReadLength) {
        return out;
    }
    const int byteCount = hexByte(frame.data() + 10);
    if (byteCount < 0) {
        return out;
    }
    out.byteCount = byteCount;
    // An odd byte count asks for a whole number of words and half of one more; the half is left out.
    out.count = byteCount / 2;
    if (!write) {
        out.known = n == kWordReadLength;
        return out;
    }
    // Four characters per word: a write's byte count is even.
    if (byteCount % 2 != 0 || n != kWordReadLength + 2 * byteCount) {
        return out;
    }
    out.known = decodeData(frame.sliced(12, 2 * byteCount), *out.type, out.values);
    return out;
}

int commandCharactersWanted(QByteArrayView received) {
    const qsizetype n = received.size();
    if (n == 0 || received[0] != ENQ) {
        return 1;
    }
    qsizetype whole = kWordReadLength; // until the data type tells the form
    if (n >= 6) {
        const DataType* type = frameDataType(received[5]);
        const bool write = received[4] == 'W';
        if (type != nullptr && type->bit && received[5] != kExtendedLetter) {
            whole = write ? kBitWriteLength : kShortestCommandLength;
        } else if (write) {
            const int byteCount = n >= 12 ? hexByte(received.data() + 10) : -1;
            whole =
                kWordReadLength + 2 * std::max(byteCount, 2); // at least one word until the count is there
        }
    }
    return static_cast<int>(std::max<qsizetype>(1, whole - n));
}

ReplyFrame parseReply(QByteArrayView frame) {
    ReplyFrame out;
    out.kind = classifyReply(frame);
    if (frame.size() >= 3) {
        out.device = hexByte(frame.data() + 1);
    }
    out.blockCheckOk = blockCheckMatches(frame);
    return out;
}

ReplyJudgement judgeReply(const CommandFrame& command, QByteArrayView reply) {
    ReplyJudgement out;
    const ReplyFrame frame = parseReply(reply);
    const qsizetype n = reply.size();
    if (frame.kind == ReplyKind::Unrecognised || n < kReplyOverhead) {
        return out;
    }
    if (!frame.blockCheckOk) {
        out.verdict = Verdict::BadBlockCheck;
        return out;
    }
    if (frame.kind == ReplyKind::Error) {
        if (n == kErrorReplyLength) {
            out.verdict = Verdict::ControllerError;
            out.code = reply.sliced(4, 2).toByteArray();
        }
        return out;
    }
    if (!command.known) {
        out.verdict = Verdict::Ok; // nothing to hold the data against
        return out;
    }
    if (n != command.goodReplyLength()) {
        return out;
    }
    if (!command.isWrite()) {
        const bool bit = command.type->bit && !command.extended;
        const QByteArrayView data = reply.sliced(4, bit ? 1 : 4 * command.count);
        if (!decodeData(data, *command.type, out.values)) {
            return out;
        }
    }
    out.verdict = Verdict::Ok;
    return out;
}

} // namespace varnok::core
