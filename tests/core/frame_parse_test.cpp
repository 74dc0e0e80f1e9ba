// Reading command and reply frames back, as a listener on the line does: every form the codec builds, frames
// no face would build, and the verdict on replies.

#include "core/data_types.h"
#include "core/frame_codec.h"
#include "core/frame_parse.h"

#include <QByteArray>
#include <QList>
#include <gtest/gtest.h>
#include <vector>

using namespace varnok::core;

namespace {

// A frame of `start` (ENQ or ACK) and `body`, with its block check code and CR.
QByteArray framed(char start, const QByteArray& body) {
    // The check code is computed over the start character as well as the body, so the same body
    // framed with ENQ and with ACK gets different codes.
    const QByteArray head = start + body;
    const unsigned sum = blockCheck(head, 0, head.size());
    // The sum is written as two upper-case hex digits through kUpperHex, high nibble first: a sum
    // of 0x26 gives '2' then '6'. CR ends the frame.
    return head + kUpperHex[sum >> 4] + kUpperHex[sum & 15] + '\r';
}

// Builds a command frame with a correct check code, so a case can vary one field of the body
// without working out the code by hand.
QByteArray command(const QByteArray& body) {
    return framed(ENQ, body);
}

// Builds a reply frame. It is also handed to parseCommand to show that a frame not starting with
// ENQ is not read as a command.
QByteArray reply(const QByteArray& body) {
    return framed(ACK, body);
}

} // namespace

// Round trip: each frame that readFrame or writeFrame builds must come back from parseCommand with
// the same device, command, type, operand span and values.
TEST(FrameParse, CommandsOfEveryFormAndTypeReadBackAsBuilt) {
    // Every data type of the table, read and (where writable) written, in both forms where it has them.
    struct Case {
        // The letter is looked up with dataTypeOf, so it can be an alias letter as well as a frame
        // letter.
        char letter;
        // First operand number. The large D operands are there to take the extended branch where
        // the type allows it.
        int first;
        // Number of words or bits. Together with the write flag, it fixes the good reply length
        // checked below.
        int count;
    };
    // Each letter here must be known to dataTypeOf, because its result is dereferenced without a
    // check.
    const Case cases[] = {
        {'D', 10, 10}, {'D', 0, 100},  {'D', 10000, 3}, {'D', 49999, 1}, {'W', 5, 2}, {'X', 0, 1},
        {'Y', 3, 4},   {'M', 9999, 1}, {'O', 1, 1},     {'R', 2, 2},     {'T', 7, 1}, {'C', 8, 1},
        {'c', 9, 1},   {'t', 4, 1},    {'L', 6, 5},     {'x', 17, 1},    {'y', 5, 1}, {'m', 0, 1},
        {'o', 9, 1},   {'r', 3, 1},    {'I', 1, 1},     {'i', 2, 1},     {'Q', 3, 2}, {'q', 4, 1},
    };
    for (const Case& c : cases) {
        // Resolves the case's letter to its table entry. For an alias letter this entry is not the
        // one the frame letter leads back to, which is why entries are compared by frame letter
        // further down.
        const DataType& type = *dataTypeOf(c.letter);
        // The extended form is used only when the type has one and the first operand is past
        // kLastPlainOperand. Otherwise the plain form is kept even for a large operand.
        const FrameSpan span{c.first, c.count, type.extendedForm && c.first > kLastPlainOperand};
        QList<int> values;
        for (int i = 0; i < c.count; ++i) {
            // Bit types alternate 0 and 1 by operand parity. Decimal-coded words count down from
            // 9999 so they stay within four decimal digits. Other words count up from 0xA5F0,
            // which mixes letter and digit nibbles: a count of 5 gives 0xA5F0 to 0xA5F4.
            values.append(type.bit ? (c.first + i) % 2
                                   : (type.coding == WordCoding::Decimal ? 9999 - i : 0xA5F0 + i));
        }
        // Every case is tried as a read first, then as a write.
        for (const bool write : {false, true}) {
            // Types that cannot be written are only read.
            if (write && !type.writable) {
                continue;
            }
            // The trace names the case, for example "D10 x10 read", so a failure shows which row
            // and direction broke.
            SCOPED_TRACE(testing::Message()
                         << c.letter << c.first << " x" << c.count << (write ? " write" : " read"));
            // Device 7 is used throughout, so the device field never collides with the all-zero
            // head that other fields carry.
            const QByteArray frame =
                write ? writeFrame(7, type, span, values.constData()) : readFrame(7, type, span);
            const CommandFrame parsed = parseCommand(frame);
            // Every built frame must be a known command with a valid check code.
            EXPECT_TRUE(parsed.known);
            EXPECT_TRUE(parsed.blockCheckOk);
            EXPECT_EQ(parsed.device, 7);
            EXPECT_EQ(parsed.command, write ? 'W' : 'R');
            // An extended frame carries 'A' in the type position instead of the type's own frame
            // letter.
            EXPECT_EQ(parsed.typeCharacter, span.extended ? 'A' : type.frameLetter);
            // The type character must lead back to the very table entry the parser chose.
            EXPECT_EQ(frameDataType(parsed.typeCharacter), parsed.type);
            EXPECT_EQ(parsed.type->frameLetter, type.frameLetter);
            EXPECT_EQ(parsed.extended, span.extended);
            EXPECT_EQ(parsed.first, c.first);
            EXPECT_EQ(parsed.count, c.count);
            // Only writes carry values. A read parses to an empty list.
            EXPECT_EQ(parsed.values, write ? values : QList<int>());
            // The expected reply length comes out the same three ways: from the parsed frame, from
            // the type, direction and count, and straight from the frame's bytes.
            EXPECT_EQ(parsed.goodReplyLength(), goodReplyLength(type, write, c.count));
            EXPECT_EQ(parsed.goodReplyLength(), goodReplyLengthOf(frame));
            // Every start of the frame asks for no more than the rest of it, and for something.
            for (qsizetype n = 1; n < frame.size(); ++n) {
                // The parser must always ask for at least one more character, and never overshoot
                // the real frame once it can know the frame's shape.
                const int wanted = commandCharactersWanted(QByteArrayView(frame).first(n));
                EXPECT_GE(wanted, 1);
                // Six characters reach the type position (ENQ, two device digits, '0', command,
                // type). Before that a bit frame cannot be told from a word frame.
                if (n >= 6 || !type.bit) { // a bit frame is shorter than a word read
                    EXPECT_LE(wanted, frame.size() - n) << n;
                }
            }
            // Even a whole frame asks for one more character rather than zero.
            EXPECT_EQ(commandCharactersWanted(frame), 1);
        }
    }
}

// Hand-built frames that the codec never produces. Each records how far parsing got: device,
// command and type character are kept as read, even when the frame as a whole is not known.
TEST(FrameParse, CommandsNoFaceWouldSendAreKeptAsFarAsTheyRead) {
    struct Case {
        const char* what;
        QByteArray frame;
        // Whether the frame is one the parser fully understands. Every case with false here must
        // also give a good reply length of 0.
        bool known;
        bool blockCheckOk;
        // -1 where the two device characters are not hex, or are missing.
        int device;
        // The character at the command position, or 0 when the frame is too short to have one.
        char command;
        // The character at the type position, kept even when it is not a type; it is CR for the
        // too-short frame.
        char type;
    };
    // "fourth character not 0" still reads device 0 from "00", while its '1' makes the frame
    // unknown. The all-zero and lower-case check codes are the only bad checks. The alias letter
    // 'Q' is rejected because frames carry only frame letters.
    const Case cases[] = {
        {"odd byte count read", command("000RD001003"), true, true, 0, 'R', 'D'},
        {"zero byte count read", command("000RD001000"), true, true, 0, 'R', 'D'},
        {"lower-case hex device", command("1f0RD001002"), true, true, 31, 'R', 'D'},
        {"another command", command("000ZD001002"), false, true, 0, 'Z', 'D'},
        {"unknown letter", command("000RZ001002"), false, true, 0, 'R', 'Z'},
        {"an alias letter in a frame", command("000RQ001002"), false, true, 0, 'R', 'Q'},
        {"fourth character not 0", command("001RD001002"), false, true, 0, 'R', 'D'},
        {"device not hex", command("0G0RD001002"), false, true, -1, 'R', 'D'},
        {"operand not decimal", command("000RD00A102"), false, true, 0, 'R', 'D'},
        {"extended operand not hex", command("000RA27G002"), false, true, 0, 'R', 'A'},
        {"byte count not hex", command("000RD0010X2"), false, true, 0, 'R', 'D'},
        {"read with data", command("000RD0010021234"), false, true, 0, 'R', 'D'},
        {"write shorter than its count", command("000WD0010041234"), false, true, 0, 'W', 'D'},
        {"write with an odd count", command("000WD001003123456"), false, true, 0, 'W', 'D'},
        {"write of W not decimal", command("000WW00010212A4"), false, true, 0, 'W', 'W'},
        {"bit write of 2", command("000Wy00052"), false, true, 0, 'W', 'y'},
        {"bit read with a byte count", command("000Ry000502"), false, true, 0, 'R', 'y'},
        {"wrong block check",
         QByteArray("\x05"
                    "000RD00100200\r"),
         true, false, 0, 'R', 'D'},
        {"lower-case block check",
         QByteArray("\x05"
                    "000RO0010022b\r"),
         true, false, 0, 'R', 'O'},
        {"too short",
         QByteArray("\x05"
                    "000R\r"),
         false, false, 0, 'R', '\r'},
        {"only ENQ", QByteArray("\x05"), false, false, -1, 0, 0},
        {"not a command", reply("000"), false, true, -1, 0, 0},
    };
    // Each case is parsed on its own. No state carries over between frames.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CommandFrame parsed = parseCommand(c.frame);
        EXPECT_EQ(parsed.known, c.known);
        // A valid check code counts only on a frame that starts with ENQ, so the reply case
        // reports false even though its code is correct.
        EXPECT_EQ(parsed.blockCheckOk, c.blockCheckOk && c.frame[0] == ENQ);
        EXPECT_EQ(parsed.device, c.device);
        EXPECT_EQ(parsed.command, c.command);
        EXPECT_EQ(parsed.typeCharacter, c.type);
        // An unknown frame promises no reply length at all.
        if (!parsed.known) {
            EXPECT_EQ(parsed.goodReplyLength(), 0);
        }
    }
    // An odd byte count asks for the whole words and half of one more: the reply carries two characters per
    // byte, and the half word is left out of the values.
    const CommandFrame odd = parseCommand(command("000RD001003"));
    // A byte count of 3 holds one whole word, so count is 1.
    EXPECT_EQ(odd.count, 1);
    // ACK, three head characters, six data characters for three bytes, two check digits and CR:
    // 1+3+6+2+1 = 13.
    EXPECT_EQ(odd.goodReplyLength(), 13);
    // Data "ABCD12" is six characters, matching the three bytes. Its trailing "12" is the half
    // word.
    const ReplyJudgement v = judgeReply(odd, reply("000ABCD12"));
    EXPECT_EQ(v.verdict, Verdict::Ok);
    EXPECT_EQ(v.values, QList<int>{0xABCD});
}

TEST(FrameParse, ReplyVerdictsAgainstTheirCommand) {
    // The comments on these commands give the operands and coding that each reply below is judged
    // against.
    const CommandFrame readD = parseCommand(command("000RD001004")); // D10, D11
    const CommandFrame readX = parseCommand(command("000RX000002")); // X0, low byte first
    const CommandFrame readW = parseCommand(command("000RW000004")); // W0, W1, decimal
    const CommandFrame readBit = parseCommand(command("000Ry0005")); // y5
    // Byte count 02 with data "0007" writes one word, 7, to D0015.
    const CommandFrame writeD = parseCommand(command("000WD0015020007"));
    const CommandFrame other = parseCommand(command("000ZD001002"));
    // Every case below refers to one of these commands, so nothing is judged if any of them failed
    // to parse as expected.
    ASSERT_TRUE(readD.known && readX.known && readW.known && readBit.known && writeD.known);
    ASSERT_FALSE(other.known);
    EXPECT_EQ(writeD.values, QList<int>{7});

    struct Case {
        const char* what;
        // Held by reference to the commands above, which outlive the table.
        const CommandFrame& command;
        QByteArray reply;
        Verdict verdict;
        QList<int> values;
        // The two characters after "002", kept as text, even when they are not digits.
        QByteArray code;
    };
    // An unknown command takes any good reply without values. A bad check code wins over a
    // controller error. A reply with no check code is unrecognised rather than a bad check. A
    // third error character makes the reply unrecognised.
    const Case cases[] = {
        {"two words", readD, reply("00000AB0102"), Verdict::Ok, {0x00AB, 0x0102}, {}},
        {"lower-case data", readD, reply("00000ab0102"), Verdict::Ok, {0x00AB, 0x0102}, {}},
        {"low byte first", readX, reply("0000102"), Verdict::Ok, {0x0201}, {}},
        {"decimal", readW, reply("00012349999"), Verdict::Ok, {1234, 9999}, {}},
        {"a bit", readBit, reply("0001"), Verdict::Ok, {1}, {}},
        {"write acknowledged", writeD, reply("000"), Verdict::Ok, {}, {}},
        {"another command acknowledged", other, reply("0001234"), Verdict::Ok, {}, {}},
        {"controller error", readD, reply("00207"), Verdict::ControllerError, {}, "07"},
        {"controller error of another command", other, reply("00206"), Verdict::ControllerError, {}, "06"},
        {"error code not a number", writeD, reply("002??"), Verdict::ControllerError, {}, "??"},
        {"wrong block check",
         readD,
         QByteArray("\x06"
                    "00000AB010200\r"),
         Verdict::BadBlockCheck,
         {},
         {}},
        {"error with a wrong block check",
         readD,
         QByteArray("\x06"
                    "0020700\r"),
         Verdict::BadBlockCheck,
         {},
         {}},
        {"no block check",
         readD,
         QByteArray("\x06"
                    "000\r"),
         Verdict::Unrecognised,
         {},
         {}},
        {"one word short", readD, reply("00000AB"), Verdict::Unrecognised, {}, {}},
        {"one word long", readD, reply("00000AB01020304"), Verdict::Unrecognised, {}, {}},
        {"a write's reply to a read", readD, reply("000"), Verdict::Unrecognised, {}, {}},
        {"data not hex", readD, reply("00000AG0102"), Verdict::Unrecognised, {}, {}},
        {"W not decimal", readW, reply("00012A49999"), Verdict::Unrecognised, {}, {}},
        {"bit of 2", readBit, reply("0002"), Verdict::Unrecognised, {}, {}},
        {"long error reply", readD, reply("002077"), Verdict::Unrecognised, {}, {}},
        {"fourth character 1", readD, reply("00100AB0102"), Verdict::Unrecognised, {}, {}},
        {"not a reply", readD, command("000RD001004"), Verdict::Unrecognised, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // judgeReply looks at the reply only in the light of the command: its length, coding and
        // byte order all follow from what was asked.
        const ReplyJudgement v = judgeReply(c.command, c.reply);
        EXPECT_EQ(v.verdict, c.verdict);
        // As vectors: Qt 6.4 compares an empty list that holds storage with one that holds none by passing a
        // null pointer to memcmp, which the undefined-behaviour sanitizer reports.
        EXPECT_EQ(std::vector<int>(v.values.begin(), v.values.end()),
                  std::vector<int>(c.values.begin(), c.values.end()));
        // A verdict other than ControllerError carries an empty code.
        EXPECT_EQ(v.code, c.code);
    }
}

// parseReply needs no command. It reports only the sender's device, the kind of reply and whether
// the check code holds.
TEST(FrameParse, RepliesNameTheirDeviceAndKind) {
    struct Case {
        QByteArray frame;
        ReplyKind kind;
        int device;
        bool blockCheckOk;
    };
    // The kind follows the character after the device and does not depend on the device: "0G"
    // gives device -1 yet a Good reply, and '9' makes it Unrecognised. The last case shows a Good
    // kind even when the check code fails.
    const Case cases[] = {
        {reply("1F01234"), ReplyKind::Good, 31, true},
        {reply("FF207"), ReplyKind::Error, 255, true},
        {reply("0G0"), ReplyKind::Good, -1, true},
        {reply("009"), ReplyKind::Unrecognised, 0, true},
        {QByteArray("\x06"
                    "0"),
         ReplyKind::Unrecognised, -1, false},
        {QByteArray("\x06"
                    "00000\r"),
         ReplyKind::Good, 0, false},
    };
    for (const Case& c : cases) {
        // Percent-encoding keeps ACK, CR and other control bytes readable in the trace.
        SCOPED_TRACE(c.frame.toPercentEncoding().toStdString());
        const ReplyFrame parsed = parseReply(c.frame);
        EXPECT_EQ(parsed.kind, c.kind);
        EXPECT_EQ(parsed.device, c.device);
        EXPECT_EQ(parsed.blockCheckOk, c.blockCheckOk);
    }
}
