#pragma once
// The data types of the computer-link protocol, in one table that every face reads: the client, the
// command-line tool, the gateway, the bus monitor, the control's frame routines. No other file lists the
// letters, their ranges or their frame forms.
//
// A request names a data type by one letter and a range of operands. Words are 16 bits; bits are one
// character each and go one frame per operand. Data registers "D" above 9999 go in the extended forms: the
// letter "A" and the operand in four hexadecimal digits. A request that runs from D9999 into D10000 is sent
// as two frames, one of each form (see `frameSpans`).

#include "core/messages.h"

#include <QChar>
#include <QList>
#include <QString>
#include <QStringView>
#include <array>
#include <cstddef>
#include <vector>

namespace varnok::core {

// How the words of a data type travel in the frames: four characters each.
enum class WordCoding : unsigned char {
    Hex,             // four hexadecimal digits, high byte first (D T C c t L)
    HexLowByteFirst, // four hexadecimal digits, low byte first (X Y M O R)
    Decimal,         // four decimal digits (W)
};

struct DataType {
    char letter;       // as callers write it
    char frameLetter;  // as it goes into a frame: the aliases I i Q q go as X x Y y
    const char* name;  // what the operands are, in English
    bool bit;          // one bit per operand: one character in a frame, one frame per operand
    bool writable;     // the controller takes writes (inputs are read only)
    WordCoding coding; // words only
    int lastOperand;   // the highest operand number
    int minValue;      // the range a written value must lie in; negative words go as two's complement
    int maxValue;
    bool extendedForm; // operands above kLastPlainOperand go in the extended forms (letter kExtendedLetter)

    bool isAlias() const { return letter != frameLetter; }
    // The highest operand a frame starting at `first` can reach: the plain form ends at 9999.
    int lastInFrame(int first) const;
};

inline constexpr int kMaxDevice = 255;
// The operand field of the plain forms holds four decimal digits.
inline constexpr int kLastPlainOperand = 9999;
// The data type character of the extended data-register forms.
inline constexpr char kExtendedLetter = 'A';
// Operands in one request, and words in one frame.
inline constexpr int kMaxCount = 100;

// Every data type, words first, then bits, then the aliases.
const std::array<DataType, 21>& dataTypes();

// The data type of a letter (aliases included), or nullptr. The text must be exactly one letter.
const DataType* dataTypeOf(QChar letter);
const DataType* dataTypeOf(QStringView letter);
const DataType* dataTypeOf(char letter);
// The data type a frame's data type character stands for: a frame letter, or "A" for the data registers of
// the extended forms; nullptr for any other character. Aliases never appear in frames.
const DataType* frameDataType(char frameLetter);

// The letters as one text ("DWXYMORTCctL", "xymor", "IiQq") for messages and help texts.
QString wordLetters();
QString bitLetters();
QString aliasLetters();

// One frame of a request: `count` operands from `first`, in the extended form or not.
struct FrameSpan {
    int first = 0;
    int count = 0;
    bool extended = false;
};
// The frames a checked request of `count` operands from `first` goes in, in order: one per bit; for words
// one, or two when the request runs from D9999 into D10000.
std::vector<FrameSpan> frameSpans(const DataType& type, int first, int count);

// Why a request cannot be sent, checked before anything goes on the line.
enum class Refusal {
    None,
    UnknownDataType,   // not a letter of the table
    DeviceOutOfRange,  // outside 0 to 255
    OperandOutOfRange, // first or last operand outside 0 to the type's last operand
    CountOutOfRange,   // outside 1 to kMaxCount
    NotWritable,       // a write to a read-only data type
    ValueOutOfRange,   // a word value outside the type's range
    BitValueNotBinary, // a bit value other than 0 or 1
};

struct Check {
    Refusal refusal = Refusal::None;
    QString message; // what is wrong, in English, naming the value; empty for None
    bool ok() const { return refusal == Refusal::None; }
};

// The checks a read or a write passes before its frames are built, in this order: data type, device,
// operand, count, writability, values (the first bad one is named).
Check checkRead(int device, QStringView letter, int first, int count);
Check checkWrite(int device, QStringView letter, int first, const QList<int>& values);

// "<what> <value> is out of range (<min> to <max>)", in the wording of core/messages.h.
QString outOfRange(const QString& what, qint64 value, qint64 min, qint64 max);
// An argument as a message echoes it (core/messages.h).
using varnok::echoed;

} // namespace varnok::core
