#pragma once
// Reading frames back, as a listener on the line sees them: a command frame field by field, a reply frame,
// and the verdict on a reply to a given command. The layout is the one frame_codec.h builds; a listener
// also meets frames that no face of ours would send, so every field is checked for characters of its kind
// and nothing is assumed about where a frame came from.

#include "core/data_types.h"
#include "core/frame_codec.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

namespace varnok::core {

// Shortest command frame: a bit read (ENQ, device, "0", "R", type, operand, block check code, CR).
inline constexpr int kShortestCommandLength = 13;
// A word read: the bit read's fields and a byte count.
inline constexpr int kWordReadLength = 15;

// A command frame read field by field.
struct CommandFrame {
    // A read or a write of a data type of the table, every field of its kind and the length of its form.
    // A frame that is not (another command, an unknown letter, a field that is not digits) keeps what
    // could be read of it and is shown as it is.
    bool known = false;
    bool blockCheckOk = false; // the frame ends in the right block check code and CR
    int device = -1;           // -1: the device field is not two hexadecimal digits
    char command = 0;          // the fifth character as sent ("R", "W"); 0 for a frame too short for it
    char typeCharacter = 0;    // the data type character as sent ("A" in the extended forms)
    const DataType* type = nullptr;
    bool extended = false;
    int first = 0;     // the first operand
    int count = 0;     // operands: words of the byte count, or 1 for a bit
    int byteCount = 0; // the word forms' byte count
    QList<int> values; // a write's values

    bool isWrite() const { return command == 'W'; }
    // Length of a good reply to this frame, CR included; 0 when the frame is not known.
    int goodReplyLength() const;
};

// `frame` runs from its ENQ to its CR.
CommandFrame parseCommand(QByteArrayView frame);

// How many more characters `received`, the start of a command frame (ENQ first), needs before it can be
// whole: a word read's length until the data type tells the form, then the form's, a word write's once its
// byte count is there. At least 1.
int commandCharactersWanted(QByteArrayView received);

// A reply frame read field by field.
struct ReplyFrame {
    ReplyKind kind = ReplyKind::Unrecognised;
    int device = -1; // -1: the device field is not two hexadecimal digits
    bool blockCheckOk = false;
};

// `frame` runs from its ACK to its CR.
ReplyFrame parseReply(QByteArrayView frame);

// What a reply says to a command frame.
enum class Verdict {
    Ok,              // a good reply of the command's shape (its data decoded for a known read)
    ControllerError, // an error reply: `code` holds the controller's code
    BadBlockCheck,   // a good or error reply whose block check code is wrong
    Unrecognised,    // anything else: neither good nor error, or a good reply that does not fit the command
};

struct ReplyJudgement {
    Verdict verdict = Verdict::Unrecognised;
    QList<int> values; // Ok for a known read: one per operand
    QByteArray code;   // ControllerError: the two characters of the code
};

// The verdict on `reply` (ACK to CR) as the answer to `command`, whatever devices the two name. For a
// command that is not known, a good reply is Ok when its block check code matches, and carries no values.
ReplyJudgement judgeReply(const CommandFrame& command, QByteArrayView reply);

} // namespace varnok::core
