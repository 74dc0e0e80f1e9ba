/*
 * Implements the protocol side: area lookup, hexadecimal and block check helpers, per-device
 * memory, the answer to one frame and the assembly of frames from raw bytes.
 * Controller::handleFrame checks a frame in a fixed order (addressee, length, block check code,
 * fixed character, command, data type, form length, fields, range, read-only) and either refuses
 * it with "06", "07" or "08" or reads or writes memory_[device]. get, set and increment reach that
 * same memory directly and bypass the frame checks. FrameAssembler::feed cuts incoming bytes into
 * ENQ..CR frames for the caller to pass to handleFrame. Each simulated device gets its memory in
 * the constructor, so lookups by device in handleFrame find an existing entry.
 */
#include "sim/sim_protocol.h"

#include <algorithm>
#include <cstring>

namespace idecsim {

namespace {

constexpr int Word_Area_Size = 10000;
constexpr int D_Area_Size = 50000;
constexpr int D_Area = 6; // index of 'D' in Word_Letters

enum class Encoding { Decimal, HexLowByteFirst, Hex };

// W words travel as four decimal digits, X Y M O R as hexadecimal with the low byte first, and
// every other area as plain hexadecimal.
Encoding encodingOf(int area) {
    switch (Word_Letters[area]) {
    case 'W':
        return Encoding::Decimal;
    case 'X':
    case 'Y':
    case 'M':
    case 'O':
    case 'R':
        return Encoding::HexLowByteFirst;
    default:
        return Encoding::Hex;
    }
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// `count` hexadecimal (or decimal) digits from `pos`, or -1 when any is not a digit of that kind.
int numberAt(const QByteArray& text, int pos, int count, bool hex) {
    // A field running past the end counts as not a number, so a short frame gives -1 without
    // reading beyond it. At most four digits are read, so the value cannot overflow.
    if (pos + count > text.size()) {
        return -1;
    }
    int value = 0;
    for (int i = 0; i < count; ++i) {
        const char c = text[pos + i];
        const int digit = hex ? hexDigit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (digit < 0) {
            return -1;
        }
        value = value * (hex ? 16 : 10) + digit;
    }
    return value;
}

// Examples for 0x1234: Decimal gives "4660", Hex gives "1234", HexLowByteFirst gives "3412".
// Decimal keeps only value % 10000, so 12345 goes out as "2345".
QByteArray encode(Encoding encoding, std::uint16_t value) {
    static const char digits[] = "0123456789ABCDEF";
    QByteArray out(4, '0');
    switch (encoding) {
    case Encoding::Decimal: {
        int v = value % 10000;
        for (int i = 3; i >= 0; --i) {
            out[i] = char('0' + v % 10);
            v /= 10;
        }
        break;
    }
    case Encoding::Hex:
        out[0] = digits[(value >> 12) & 0xF];
        out[1] = digits[(value >> 8) & 0xF];
        out[2] = digits[(value >> 4) & 0xF];
        out[3] = digits[value & 0xF];
        break;
    case Encoding::HexLowByteFirst:
        out[0] = digits[(value >> 4) & 0xF];
        out[1] = digits[value & 0xF];
        out[2] = digits[(value >> 12) & 0xF];
        out[3] = digits[(value >> 8) & 0xF];
        break;
    }
    return out;
}

// Four data characters to a word, or -1 when they are not digits of the encoding.
int decode(Encoding encoding, const QByteArray& text, int pos) {
    switch (encoding) {
    case Encoding::Decimal:
        return numberAt(text, pos, 4, false);
    case Encoding::Hex:
        return numberAt(text, pos, 4, true);
    // This is the inverse of encode: "3412" gives low 0x34 and high 0x12, so the result is 0x1234.
    case Encoding::HexLowByteFirst: {
        const int low = numberAt(text, pos, 2, true);
        const int high = numberAt(text, pos + 2, 2, true);
        return low < 0 || high < 0 ? -1 : (high << 8) | low;
    }
    }
    return -1;
}

} // namespace

int areaOf(char letter) {
    // strchr also matches the string's terminating NUL, which would yield index 12, one past the
    // last area, so NUL is refused first.
    if (letter == 0) {
        return -1;
    }
    const char* at = std::strchr(Word_Letters, letter);
    return at ? int(at - Word_Letters) : -1;
}

int bitAreaOf(char letter) {
    // Only these five lower-case letters are bit letters; 'c' and 't' are word areas in their own
    // right and give -1 here.
    switch (letter) {
    case 'x':
        return areaOf('X');
    case 'y':
        return areaOf('Y');
    case 'm':
        return areaOf('M');
    case 'o':
        return areaOf('O');
    case 'r':
        return areaOf('R');
    default:
        return -1;
    }
}

// D is the only area with 50000 words; every other area has 10000.
int areaSize(int area) {
    return area == D_Area ? D_Area_Size : Word_Area_Size;
}

std::uint8_t xorOf(const QByteArray& bytes) {
    std::uint8_t sum = 0;
    for (char c : bytes) {
        sum ^= std::uint8_t(c);
    }
    return sum;
}

QByteArray hex2(std::uint8_t value) {
    static const char digits[] = "0123456789ABCDEF";
    QByteArray out(2, '0');
    out[0] = digits[value >> 4];
    out[1] = digits[value & 0xF];
    return out;
}

QString printable(const QByteArray& bytes) {
    QString out;
    for (char ch : bytes) {
        const auto c = std::uint8_t(ch);
        if (c == std::uint8_t(ENQ)) {
            out += QLatin1String("<ENQ>");
        } else if (c == std::uint8_t(ACK)) {
            out += QLatin1String("<ACK>");
        } else if (c == std::uint8_t(CR)) {
            out += QLatin1String("<CR>");
        } else if (c < 0x20 || c >= 0x7F) {
            // Other control bytes and bytes of 0x7F or above are written as two lower-case
            // hexadecimal digits, for example <x02> or <xff>.
            out += QStringLiteral("<x%1>").arg(c, 2, 16, QLatin1Char('0'));
        } else {
            out += QLatin1Char(char(c));
        }
    }
    return out;
}

DeviceMemory::DeviceMemory() {
    for (int area = 0; area < Area_Count; ++area) {
        areas[area].assign(areaSize(area), 0);
    }
}

Controller::Controller(std::set<int> devices) : devices_(std::move(devices)) {
    for (int device : devices_) {
        // Creates a zeroed memory for each simulated device. Other devices have no entry, so get
        // and set refuse them and increment never touches them.
        memory_[device];
    }
}

namespace {

// ACK, the device, the status character ('0' good, '2' error), `body`, the block check code and CR.
QByteArray replyFrame(int device, char status, const QByteArray& body) {
    QByteArray reply;
    // Seven fixed characters: ACK, two device digits, status, two code digits and CR.
    reply.reserve(body.size() + 7);
    reply += ACK;
    reply += hex2(std::uint8_t(device));
    reply += status;
    reply += body;
    // The code covers everything from ACK through the body.
    reply += hex2(xorOf(reply));
    reply += CR;
    return reply;
}

} // namespace

QByteArray Controller::errorReply(int device, const QByteArray& code) {
    return replyFrame(device, '2', code);
}

QByteArray Controller::goodReply(int device, const QByteArray& data) {
    return replyFrame(device, '0', data);
}

Answer Controller::refuse(int device, const char* code) {
    Answer answer;
    answer.silent = false;
    answer.errorCode = code;
    answer.reply = errorReply(device, answer.errorCode);
    return answer;
}

int Controller::addressed(const QByteArray& f) const {
    const int n = f.size();
    if (n < 4 || f[0] != ENQ || f[n - 1] != CR) {
        return -1;
    }
    // The device field is two hexadecimal digits, so "0A" addresses device 10. Any device that is
    // not simulated gives -1, and the frame is answered with silence.
    const int device = numberAt(f, 1, 2, true);
    return device >= 0 && devices_.count(device) != 0 ? device : -1;
}

Answer Controller::handleFrame(const QByteArray& f) {
    const int n = f.size();
    // Positions below are 0-based: f[0] ENQ, f[1..2] device, f[3] "0", f[4] command, f[5] data type,
    // f[6..9] operand, f[10..11] byte count (word forms), then data, block check code, CR.
    const int device = addressed(f);
    if (device < 0) {
        return {};
    }
    // Nine characters are needed before the code at n - 3 and the fields up to f[5] can be read.
    if (n < 9) {
        return refuse(device, "06");
    }
    // The received code must be the exclusive-or of every byte before it, the ENQ included. Its
    // digits may be in either case, because numberAt accepts both.
    const int bcc = numberAt(f, n - 3, 2, true);
    if (bcc < 0 || bcc != xorOf(f.left(n - 3))) {
        return refuse(device, "06");
    }
    const char command = f[4];
    if (f[3] != '0' || (command != 'R' && command != 'W')) {
        return refuse(device, "06");
    }
    const bool write = command == 'W';
    const char letter = f[5];
    // 'A' reaches area D with a hexadecimal operand, so "2710" addresses D10000, beyond what the
    // decimal "D" field can express.
    const bool extended = letter == 'A';
    const int bitArea = bitAreaOf(letter);
    const int area = extended ? D_Area : bitArea >= 0 ? bitArea : areaOf(letter);
    if (area < 0) {
        return refuse(device, "07");
    }
    DeviceMemory& memory = memory_[device];
    std::vector<std::uint16_t>& words = memory.areas[area];
    const bool readOnly = readOnly_.contains(letter) || (extended && readOnly_.contains('D'));

    if (bitArea >= 0) {
        // Bit forms: 13 characters for a read, 14 for a write (one data character).
        if (n != (write ? 14 : 13)) {
            return refuse(device, "06");
        }
        const int operand = numberAt(f, 6, 4, false);
        if (operand < 0) {
            return refuse(device, "06");
        }
        // The operand is decimal, and y17 means bit 1 of word 1.
        const int word = operand / 16;
        const std::uint16_t mask = std::uint16_t(1u << (operand % 16));
        if (word >= int(words.size())) {
            return refuse(device, "07");
        }
        if (!write) {
            Answer answer;
            answer.silent = false;
            answer.reply = goodReply(device, (words[word] & mask) ? "1" : "0");
            return answer;
        }
        const char value = f[10];
        // The data character is checked before read-only status, so a bad value gets "06" even for
        // a read-only letter.
        if (value != '0' && value != '1') {
            return refuse(device, "06");
        }
        if (readOnly) {
            return refuse(device, "08");
        }
        words[word] = value == '1' ? std::uint16_t(words[word] | mask) : std::uint16_t(words[word] & ~mask);
        Answer answer;
        answer.silent = false;
        answer.executed = true;
        answer.reply = goodReply(device, {});
        return answer;
    }

    // Word forms: ENQ dd 0 C T oooo bb [data] BCC CR.
    if (n < 15) {
        return refuse(device, "06");
    }
    const int operand = numberAt(f, 6, 4, extended);
    const int byteCount = numberAt(f, 10, 2, true);
    if (operand < 0 || byteCount < 0) {
        return refuse(device, "06");
    }
    // The byte count is hexadecimal, so "7E" is 126 bytes, or 63 words.
    if (byteCount == 0 || byteCount % 2 != 0) {
        return refuse(device, "07");
    }
    const int count = byteCount / 2;
    if (n != (write ? 15 + 4 * count : 15)) {
        return refuse(device, "06");
    }
    const Encoding encoding = encodingOf(area);
    std::vector<int> values;
    // Every data field is decoded before the range and read-only checks, so malformed data gets
    // "06" before an out-of-range address could get "07" or a read-only letter "08".
    if (write) {
        values.reserve(count);
        for (int k = 0; k < count; ++k) {
            const int value = decode(encoding, f, 12 + 4 * k);
            if (value < 0) {
                return refuse(device, "06");
            }
            values.push_back(value);
        }
    }
    // Example: reading two words from extended operand C34F (D49999) gives 49999 + 2 > 50000,
    // which is refused with "07".
    if (operand + count > int(words.size())) {
        return refuse(device, "07");
    }
    Answer answer;
    answer.silent = false;
    if (write) {
        // Read-only status is checked after range, so an out-of-range write to a read-only letter
        // gets "07". No word is stored unless all checks pass.
        if (readOnly) {
            return refuse(device, "08");
        }
        for (int k = 0; k < count; ++k) {
            words[operand + k] = std::uint16_t(values[k]);
        }
        answer.executed = true;
        answer.reply = goodReply(device, {});
        return answer;
    }
    QByteArray data;
    data.reserve(4 * count);
    // Each word takes four characters in its area's encoding.
    for (int k = 0; k < count; ++k) {
        data += encode(encoding, words[operand + k]);
    }
    answer.reply = goodReply(device, data);
    return answer;
}

// Unlike a frame, "D" reaches all 50000 words here, because the operand is a plain integer checked
// only against areaSize. Bit letters give 0 or 1.
bool Controller::get(int device, char letter, int operand, std::uint16_t& value) const {
    const auto it = memory_.find(device);
    if (it == memory_.end() || operand < 0) {
        return false;
    }
    const int bitArea = bitAreaOf(letter);
    if (bitArea >= 0) {
        const auto& words = it->second.areas[bitArea];
        // A bit area holds 16 bits per word, so bit operands run up to 10000 * 16 - 1.
        if (operand / 16 >= int(words.size())) {
            return false;
        }
        value = (words[operand / 16] >> (operand % 16)) & 1u;
        return true;
    }
    const int area = letter == 'A' ? D_Area : areaOf(letter);
    if (area < 0 || operand >= areaSize(area)) {
        return false;
    }
    value = it->second.areas[area][operand];
    return true;
}

bool Controller::set(int device, char letter, int operand, std::uint16_t value) {
    const auto it = memory_.find(device);
    if (it == memory_.end() || operand < 0) {
        return false;
    }
    const int bitArea = bitAreaOf(letter);
    if (bitArea >= 0) {
        auto& words = it->second.areas[bitArea];
        // For bit letters, any value above 1 is refused rather than truncated.
        if (operand / 16 >= int(words.size()) || value > 1) {
            return false;
        }
        const std::uint16_t mask = std::uint16_t(1u << (operand % 16));
        auto& word = words[operand / 16];
        word = value ? std::uint16_t(word | mask) : std::uint16_t(word & ~mask);
        return true;
    }
    const int area = letter == 'A' ? D_Area : areaOf(letter);
    if (area < 0 || operand >= areaSize(area)) {
        return false;
    }
    it->second.areas[area][operand] = value;
    return true;
}

// The range is clamped to the area, and first > last changes nothing. Each word wraps from 65535
// to 0.
void Controller::increment(int area, int first, int last) {
    if (area < 0 || area >= Area_Count) {
        return;
    }
    first = std::max(first, 0);
    last = std::min(last, areaSize(area) - 1);
    for (auto& [device, memory] : memory_) {
        auto& words = memory.areas[area];
        for (int k = first; k <= last; ++k) {
            words[k] = std::uint16_t(words[k] + 1);
        }
    }
}

std::vector<FrameAssembler::Frame> FrameAssembler::feed(const char* data, int size, std::int64_t now) {
    std::vector<Frame> frames;
    for (int i = 0; i < size; ++i) {
        const char c = data[i];
        // An ENQ counts any partial frame as discarded and restarts. start_ keeps that ENQ's time,
        // even when the frame finishes in a later call.
        if (c == ENQ) {
            discarded_ += current_.size();
            current_.clear();
            current_ += c;
            inFrame_ = true;
            start_ = now;
            continue;
        }
        if (!inFrame_) {
            ++discarded_;
            continue;
        }
        current_ += c;
        // CR is checked before length, so a frame whose CR is its 1024th byte is still kept. Any
        // other byte reaching that length discards the frame, and the bytes after it are discarded
        // one by one until the next ENQ.
        if (c == CR) {
            frames.push_back({current_, start_});
            current_.clear();
            inFrame_ = false;
        } else if (current_.size() >= Max_Frame_Length) {
            discarded_ += current_.size();
            current_.clear();
            inFrame_ = false;
        }
    }
    return frames;
}

} // namespace idecsim
