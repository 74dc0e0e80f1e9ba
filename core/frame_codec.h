#pragma once
// The frames of the computer-link protocol at the byte level: building a request, the length of a good
// reply, classifying a reply, its block check code and its data. Every face builds and reads frames here;
// the control's text routines (idec_frames.h) are thin wrappers over the same layout.
//
// Command frame:
//   ENQ | device (2 hex) | "0" | command R/W | data type | operand (4) | byte count (2 hex, word forms) |
//   data (4 per word, or 1 for a bit write) | block check (2 hex) | CR
// Reply frame:
//   ACK | device (2 hex) | "0" good / "2" error | data, or the 2-character error code | block check | CR
// The block check code is the exclusive-or of every character before it, as two upper-case hexadecimal
// digits.

#include "core/data_types.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QChar>
#include <QList>
#include <algorithm>
#include <string_view>

namespace varnok::core {

inline constexpr char ENQ = 0x05;
inline constexpr char ACK = 0x06;
inline constexpr char CR = 0x0D;

// Length of an error reply: ACK, device, "2", error code, block check code, CR.
inline constexpr int kErrorReplyLength = 9;
// Characters of a good reply around its data: ACK, device, "0", block check code, CR.
inline constexpr int kReplyOverhead = 7;
// Length of a good reply to a write, and to a bit read (one data character).
inline constexpr int kWriteReplyLength = kReplyOverhead;
inline constexpr int kBitReadReplyLength = kReplyOverhead + 1;

inline constexpr char kUpperHex[] = "0123456789ABCDEF";

// The code of a character of a byte text or of a text.
inline constexpr unsigned codeOf(char c) {
    return static_cast<unsigned char>(c);
}
inline constexpr unsigned codeOf(char16_t c) {
    return c;
}
inline unsigned codeOf(QChar c) {
    return c.unicode();
}

// The block check of characters `from` to `to` (exclusive) of a text: the exclusive-or of their low bytes.
template <typename Text> unsigned blockCheck(const Text& text, qsizetype from, qsizetype to) {
    unsigned sum = 0;
    for (qsizetype i = from; i < to; ++i) {
        sum ^= codeOf(text[i]) & 0xFFu;
    }
    return sum;
}

// ---------------------------------------------------------------------------------------------------------
// Building a command frame

// The fields of a command frame, as characters of type Ch (char for bytes, char16_t for the control's
// texts). `operand` points at the four characters of the operand field.
template <typename Ch> struct CommandFields {
    unsigned device = 0; // its low eight bits go in two hexadecimal digits
    char command = 'R';  // 'R' or 'W'
    std::basic_string_view<Ch> type;
    const Ch* operand = nullptr;
    bool wordForm = true;   // the word forms carry a byte count; the bit forms do not
    unsigned byteCount = 0; // its low eight bits go in two hexadecimal digits
    std::basic_string_view<Ch> data;

    std::size_t length() const { return 5 + type.size() + 4 + (wordForm ? 2 : 0) + data.size() + 3; }
};

// Writes `value`'s low 4 x `width` bits as `width` upper-case hexadecimal digits.
template <typename Ch> Ch* writeHexDigits(Ch* out, unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<Ch>(kUpperHex[value & 0xFu]);
        value >>= 4;
    }
    return out + width;
}

// Writes the whole frame, block check code and CR included, into `out` (fields.length() characters).
template <typename Ch> void writeCommandFrame(Ch* out, const CommandFields<Ch>& f) {
    Ch* const start = out;
    Ch* p = out;
    *p++ = static_cast<Ch>(ENQ);
    p = writeHexDigits(p, f.device & 0xFFu, 2);
    *p++ = static_cast<Ch>('0');
    *p++ = static_cast<Ch>(f.command);
    p = std::copy(f.type.begin(), f.type.end(), p);
    p = std::copy(f.operand, f.operand + 4, p);
    if (f.wordForm) {
        p = writeHexDigits(p, f.byteCount & 0xFFu, 2);
    }
    p = std::copy(f.data.begin(), f.data.end(), p);
    const std::basic_string_view<Ch> written(start, static_cast<std::size_t>(p - start));
    p = writeHexDigits(p, blockCheck(written, 0, static_cast<qsizetype>(written.size())), 2);
    *p = static_cast<Ch>(CR);
}

// The request frames of a checked request (core::checkRead / checkWrite), one per frame span.
QByteArray readFrame(int device, const DataType& type, const FrameSpan& span);
// `values` holds span.count values in the type's range (one for a bit).
QByteArray writeFrame(int device, const DataType& type, const FrameSpan& span, const int* values);

// Length of a good reply to a frame of the span, CR included.
int goodReplyLength(const DataType& type, bool write, int count);

// ---------------------------------------------------------------------------------------------------------
// Words

// Writes one word of a checked value (in the type's range) as four characters.
void encodeWord(char* out, WordCoding coding, int value);
// One word from four characters, or -1 when they are not digits of the coding (either case of hex).
int decodeWord(const char* in, WordCoding coding);
// The values of a good reply's data characters: words of the coding (the data must be a whole number of
// words), or one bit "0"/"1". False, with `out` unchanged, when the characters are not what the type sends.
bool decodeData(QByteArrayView data, const DataType& type, QList<int>& out);

// ---------------------------------------------------------------------------------------------------------
// Replies

// True when the text ends in the block check code of everything before it (two upper-case hexadecimal
// digits) and CR.
template <typename Text> bool blockCheckMatches(const Text& frame) {
    const qsizetype n = frame.size();
    if (n < 3) {
        return false;
    }
    const unsigned sum = blockCheck(frame, 0, n - 3);
    return codeOf(frame[n - 3]) == unsigned(kUpperHex[sum >> 4]) &&
           codeOf(frame[n - 2]) == unsigned(kUpperHex[sum & 0xFu]) && codeOf(frame[n - 1]) == unsigned(CR);
}
// Two hexadecimal characters (either case) as a number, or -1.
int hexByte(const char* two);

enum class ReplyKind { Good, Error, Unrecognised };
// By its first and fourth characters: ACK and "0" is a good reply, ACK and "2" an error reply.
template <typename Text> ReplyKind classifyReply(const Text& reply) {
    if (reply.size() < 4 || codeOf(reply[0]) != ACK) {
        return ReplyKind::Unrecognised;
    }
    if (codeOf(reply[3]) == '0') {
        return ReplyKind::Good;
    }
    if (codeOf(reply[3]) == '2') {
        return ReplyKind::Error;
    }
    return ReplyKind::Unrecognised;
}

// How many characters to wait for, after sending a command whose good reply is `goodLength` long, before
// looking at what has come: the whole good reply when it is short, so that a reply on a slow line costs one
// wake-up; else an error reply's length. An error reply to a short reply's command is then seen when the
// good reply would have been whole, at most kWholeReplyHold - kErrorReplyLength character times late.
inline constexpr int kWholeReplyHold = 64;
inline constexpr int charactersAwaitedAfterSend(int goodLength) {
    return goodLength <= kWholeReplyHold ? goodLength : kErrorReplyLength;
}

// How many more characters `received`, the start of a reply, needs before it can be a whole reply of the
// shapes expected for a command whose good reply is `goodLength` long: an error reply until its fourth
// character tells them apart, then the shape that it names. At least 1, and 1 whenever the characters fit
// neither shape, so that a line delivering them may hold back only while a well-formed reply is on its way.
template <typename Text> int replyCharactersWanted(int goodLength, const Text& received) {
    const int size = static_cast<int>(received.size());
    if (size == 0 || codeOf(received[0]) != ACK || goodLength <= 0) {
        return 1;
    }
    int whole = 0;
    if (size < 4) {
        whole = std::min(goodLength, kErrorReplyLength);
    } else if (codeOf(received[3]) == '0') {
        whole = goodLength;
    } else if (codeOf(received[3]) == '2') {
        whole = kErrorReplyLength;
    }
    return std::max(1, whole - size);
}

// Reads characters as the byte count and device fields are read: blanks skipped, hexadecimal digits of
// either case until the first other character, at most `count` characters; no digit gives 0.
template <typename Text> int leadingHexValue(const Text& text, int from, int count) {
    int value = 0;
    const int end = std::min(static_cast<int>(text.size()), from + count);
    for (int i = std::max(0, from); i < end; ++i) {
        const unsigned u = codeOf(text[i]);
        if (u == ' ' || u == '\t' || u == '\n') {
            continue;
        }
        int digit;
        if (u >= '0' && u <= '9') {
            digit = int(u - '0');
        } else if (u >= 'A' && u <= 'F') {
            digit = int(u - 'A' + 10);
        } else if (u >= 'a' && u <= 'f') {
            digit = int(u - 'a' + 10);
        } else {
            break;
        }
        value = value * 16 + digit;
    }
    return value;
}

// Length of a good reply to the command frame `command`, CR included: kWriteReplyLength for a write,
// kBitReadReplyLength for a bit read, 7 + 2 x the byte count for a word read; 0 for a text that is no
// command frame. Reads the frame's fields by position, as they stand.
template <typename Text> int goodReplyLengthOf(const Text& command) {
    if (command.size() < 13 || codeOf(command[0]) != ENQ) {
        return 0;
    }
    if (codeOf(command[4]) == 'W') {
        return kWriteReplyLength;
    }
    if (codeOf(command[4]) != 'R') {
        return 0;
    }
    if (command.size() == 13) {
        const unsigned letter = codeOf(command[5]);
        const DataType* type = letter < 128 ? frameDataType(static_cast<char>(letter)) : nullptr;
        if (type != nullptr && type->bit) {
            return kBitReadReplyLength; // a bit read: no byte count
        }
    }
    return kReplyOverhead + 2 * leadingHexValue(command, 10, 2);
}

} // namespace varnok::core
