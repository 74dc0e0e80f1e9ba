#pragma once
// The controller side of the computer-link protocol: operand memory of the simulated devices, and the answer
// to one command frame. Pure logic, no I/O and no clock, so that tests can drive it directly.
//
// Memory model (per simulated device):
//   word areas W X Y M O R T C c t L: operands 0..9999, one 16-bit word each;
//   word area D: operands 0..49999 (0..9999 through "D", all of it through the extended letter "A", whose
//   operand field is four hexadecimal digits: 2710 is D10000, C34F is D49999);
//   bit letters x y m o r address bit n%16 of word n/16 of X Y M O R (y5 is bit 5 of Y0, y17 bit 1 of Y1).
//
// Error codes of error replies:
//   "06" the frame is malformed: wrong block check code, fixed character not "0", command not R or W, a
//        length that does not fit its form, a field with characters that are not digits of its kind;
//   "07" an address the device does not have: unknown data type letter, byte count 0 or odd, operand (or
//        operand plus word count) beyond the area;
//   "08" a write to a read-only data type.
// A frame whose device field is not two hexadecimal digits, or names a device that is not simulated, gets
// no reply at all.

#include <QByteArray>
#include <QString>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace idecsim {

inline constexpr char ENQ = 0x05;
inline constexpr char ACK = 0x06;
inline constexpr char CR = 0x0D;

// Largest frame the assembler keeps (a word write of 127 words is 523 characters).
inline constexpr int Max_Frame_Length = 1024;

// The word letters in area order.
inline constexpr char Word_Letters[] = "WXYMORDTCctL";
inline constexpr int Area_Count = 12;

// The area index of a word letter, or -1.
int areaOf(char letter);
// The word area that holds the bits of a bit letter (x y m o r -> X Y M O R), or -1.
int bitAreaOf(char letter);
// Number of words in an area.
int areaSize(int area);

// Exclusive-or of the bytes.
std::uint8_t xorOf(const QByteArray& bytes);
// Two upper-case hexadecimal digits.
QByteArray hex2(std::uint8_t value);
// The bytes with control characters written as <ENQ>, <ACK>, <CR> or <xNN>, for logs.
QString printable(const QByteArray& bytes);

struct DeviceMemory {
    std::array<std::vector<std::uint16_t>, Area_Count> areas;
    DeviceMemory();
};

// What one command frame gets.
struct Answer {
    bool silent = true;    // no reply (not addressed to a simulated device)
    QByteArray reply;      // complete reply, block check code and CR included
    QByteArray errorCode;  // empty for a good reply
    bool executed = false; // a write was stored
};

class Controller {
public:
    explicit Controller(std::set<int> devices = {0});

    const std::set<int>& devices() const { return devices_; }
    // Letters refused for writes with "08" (word and bit letters; "D" also covers "A").
    void setReadOnly(const QByteArray& letters) { readOnly_ = letters; }
    QByteArray readOnly() const { return readOnly_; }

    // The simulated device a frame (ENQ first, CR last) is addressed to, or -1 when it is for no one here.
    int addressed(const QByteArray& frame) const;
    // Answers one frame: ENQ first, CR last.
    Answer handleFrame(const QByteArray& frame);

    // An error reply from the device with the given code (two characters).
    static QByteArray errorReply(int device, const QByteArray& code);
    // A good reply carrying the data characters.
    static QByteArray goodReply(int device, const QByteArray& data);

    // Direct memory access for the control commands and the counters. `letter` is a word letter, a bit
    // letter (value 0 or 1) or "A" (same as "D"). Return false for an unknown letter, device or operand.
    bool get(int device, char letter, int operand, std::uint16_t& value) const;
    bool set(int device, char letter, int operand, std::uint16_t value);
    // Adds 1 (modulo 65536) to words first..last of an area on every device.
    void increment(int area, int first, int last);

private:
    Answer refuse(int device, const char* code);

    std::set<int> devices_;
    std::map<int, DeviceMemory> memory_;
    QByteArray readOnly_ = "Xx";
};

// Collects command frames out of the bytes that arrive. Bytes before an ENQ are discarded; an ENQ inside a
// frame starts the frame anew; a frame longer than Max_Frame_Length is discarded up to the next ENQ.
class FrameAssembler {
public:
    // Appends bytes that arrived at time `now` (any monotonic count); returns the frames (ENQ..CR) they
    // completed, each with the time its ENQ arrived.
    struct Frame {
        QByteArray bytes;
        std::int64_t start = 0;
    };
    std::vector<Frame> feed(const char* data, int size, std::int64_t now);

    std::uint64_t discardedBytes() const { return discarded_; }
    bool inFrame() const { return inFrame_; }

private:
    QByteArray current_;
    bool inFrame_ = false;
    std::int64_t start_ = 0;
    std::uint64_t discarded_ = 0;
};

} // namespace idecsim
