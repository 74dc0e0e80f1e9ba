// The data-type table, the checks every face makes with it, and the byte-level frame codec.

#include "core/data_types.h"
#include "core/frame_codec.h"
#include "core/idec_frames.h"

#include <QByteArray>
#include <QString>
#include <gtest/gtest.h>
#include <vector>

using namespace varnok;
using namespace varnok::core;

namespace {

// Builds a request frame the way the codec must lay it out: the ENQ byte, the body, the
// two-character block check and a closing CR. The expected check digits are written out by hand in
// each call.
QByteArray frame(const char* body, const char* check) {
    return QByteArray(1, ENQ) + body + check + '\r';
}

} // namespace

// Each table row gives a letter's frame letter, whether it is a bit type, whether it can be
// written, and its highest operand. A letter counts as an alias exactly when its frame letter
// differs, so 'I' goes out as 'X' and 'q' goes out as 'y'.
TEST(DataTypeTable, LettersAliasesAndFrameLetters) {
    struct Row {
        char letter;
        char frameLetter;
        bool bit;
        bool writable;
        int lastOperand;
    };
    const Row rows[] = {
        {'D', 'D', false, true, 49999}, {'W', 'W', false, true, 9999}, {'X', 'X', false, false, 9999},
        {'Y', 'Y', false, true, 9999},  {'L', 'L', false, true, 9999}, {'x', 'x', true, false, 9999},
        {'y', 'y', true, true, 9999},   {'r', 'r', true, true, 9999},  {'I', 'X', false, false, 9999},
        {'i', 'x', true, false, 9999},  {'Q', 'Y', false, true, 9999}, {'q', 'y', true, true, 9999},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.letter);
        // ASSERT stops this row on a null entry, so the dereferences below never touch a missing
        // type.
        const DataType* type = dataTypeOf(row.letter);
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(type->frameLetter, row.frameLetter);
        EXPECT_EQ(type->bit, row.bit);
        EXPECT_EQ(type->writable, row.writable);
        EXPECT_EQ(type->lastOperand, row.lastOperand);
        EXPECT_EQ(type->isAlias(), row.letter != row.frameLetter);
    }
    // Lookup by string is case sensitive and wants exactly one character. Lower-case 'd', an empty
    // string, two letters and a multi-byte UTF-8 character all yield null.
    for (const char* unknown : {"A", "d", "Z", "", "DD", "\xc3\x84"}) {
        EXPECT_EQ(dataTypeOf(QString::fromUtf8(unknown)), nullptr) << unknown;
    }
    // Frames carry frame letters and the extended letter, never an alias.
    EXPECT_EQ(frameDataType('A'), dataTypeOf('D'));
    EXPECT_EQ(frameDataType('I'), nullptr);
    EXPECT_EQ(frameDataType('q'), nullptr);
    EXPECT_EQ(frameDataType('x'), dataTypeOf('x'));
    // These are compared as whole strings, so both the order and the membership of each letter
    // list are fixed.
    EXPECT_EQ(wordLetters(), QStringLiteral("DWXYMORTCctL"));
    EXPECT_EQ(bitLetters(), QStringLiteral("xymor"));
    EXPECT_EQ(aliasLetters(), QStringLiteral("IiQq"));
}

// frameSpans cuts a request into frames. D operands from 10000 up travel in the extended form, so
// a run across 9999 splits in two: D9995 x10 becomes 9995 x5 plain and 10000 x5 extended. Bit
// types always get one span per bit, so y5 x3 gives three spans.
TEST(DataTypeTable, FrameSpansSplitAtTheExtendedFormAndPerBit) {
    struct Case {
        char letter;
        int first;
        int count;
        std::vector<FrameSpan> spans;
    };
    const Case cases[] = {
        {'D', 10, 10, {{10, 10, false}}},
        {'D', 9999, 1, {{9999, 1, false}}},
        {'D', 9999, 2, {{9999, 1, false}, {10000, 1, true}}},
        {'D', 9995, 10, {{9995, 5, false}, {10000, 5, true}}},
        {'D', 10000, 100, {{10000, 100, true}}},
        {'W', 9990, 10, {{9990, 10, false}}},
        {'y', 5, 3, {{5, 1, false}, {6, 1, false}, {7, 1, false}}},
        {'q', 0, 1, {{0, 1, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.letter << c.first << " x" << c.count);
        // Every letter in the cases must be in the table, since the lookup result is dereferenced
        // without a check.
        const std::vector<FrameSpan> spans = frameSpans(*dataTypeOf(c.letter), c.first, c.count);
        ASSERT_EQ(spans.size(), c.spans.size());
        for (std::size_t i = 0; i < spans.size(); ++i) {
            EXPECT_EQ(spans[i].first, c.spans[i].first);
            EXPECT_EQ(spans[i].count, c.spans[i].count);
            EXPECT_EQ(spans[i].extended, c.spans[i].extended);
        }
    }
}

// Each case expects the first refusal that applies. An unknown type wins over a bad device: "Z" at
// device 256 is refused as UnknownDataType. The last operand is first + count - 1, so D49995 x10
// reaches 50004, past 49999. Value ranges differ by type: D takes -32768 to 65535, while W takes 0
// to 9999.
TEST(DataTypeTable, ChecksRefuseInOrderAndNameTheValue) {
    struct Case {
        bool write;
        int device;
        const char* letter;
        int first;
        QList<int> values; // a read's count is values.size()
        Refusal refusal;
        const char* message;
    };
    const Case cases[] = {
        {false, 0, "D", 49990, QList<int>(10), Refusal::None, ""},
        {false, 0, "Z", 0, {0}, Refusal::UnknownDataType, "unknown data type \"Z\""},
        {false, 256, "Z", 0, {0}, Refusal::UnknownDataType, "unknown data type"},
        {false, 256, "D", 0, {0}, Refusal::DeviceOutOfRange, "device 256 is out of range (0 to 255)"},
        {false, -1, "D", 0, {0}, Refusal::DeviceOutOfRange, "device -1 is out of range (0 to 255)"},
        {false, 0, "D", 50000, {0}, Refusal::OperandOutOfRange, "operand 50000 is out of range (0 to 49999)"},
        {false, 0, "W", 10000, {0}, Refusal::OperandOutOfRange, "operand 10000 is out of range (0 to 9999)"},
        {false, 0, "D", 49995, QList<int>(10), Refusal::OperandOutOfRange,
         "last operand 50004 is out of range (0 to 49999)"},
        {false, 0, "y", 9999, QList<int>(2), Refusal::OperandOutOfRange,
         "last operand 10000 is out of range (0 to 9999)"},
        {false, 0, "D", 0, {}, Refusal::CountOutOfRange, "count 0 is out of range (1 to 100)"},
        {false, 0, "D", 0, QList<int>(101), Refusal::CountOutOfRange, "count 101 is out of range (1 to 100)"},
        {false, 0, "X", 0, {0}, Refusal::None, ""},
        {true, 0, "X", 0, {1}, Refusal::NotWritable, "data type \"X\" (inputs) cannot be written"},
        {true, 0, "i", 0, {1}, Refusal::NotWritable, "cannot be written"},
        {true, 0, "D", 0, {-32768, 65535}, Refusal::None, ""},
        {true,
         0,
         "D",
         0,
         {0, 65536},
         Refusal::ValueOutOfRange,
         "value 65536 is out of range (-32768 to 65535)"},
        {true, 0, "W", 0, {9999, -1}, Refusal::ValueOutOfRange, "value -1 is out of range (0 to 9999)"},
        {true, 0, "q", 5, {1, 0, 2}, Refusal::BitValueNotBinary, "bit value 2 is not 0 or 1"},
        {true, 0, "Q", 5, {-1}, Refusal::None, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.write ? "write " : "read ") << c.letter << c.first);
        // A read's count comes from the size of the value list, so an empty list tests count 0 and
        // QList<int>(101) tests count 101.
        const Check check = c.write ? checkWrite(c.device, QString::fromLatin1(c.letter), c.first, c.values)
                                    : checkRead(c.device, QString::fromLatin1(c.letter), c.first,
                                                static_cast<int>(c.values.size()));
        EXPECT_EQ(check.refusal, c.refusal);
        // The expected message only has to appear somewhere in the actual one. An empty expected
        // message therefore matches any text, and the refusal alone is checked.
        EXPECT_TRUE(check.message.contains(QLatin1String(c.message))) << check.message.toStdString();
        EXPECT_EQ(check.ok(), c.refusal == Refusal::None);
    }
}

TEST(DataTypeTable, MessagesEchoLongArgumentsCut) {
    // A 100000-character type name is echoed into the message, but cut short so the whole message
    // stays under 200 characters.
    const QString huge(100000, QLatin1Char('Z'));
    const Check check = checkRead(0, huge, 0, 1);
    EXPECT_EQ(check.refusal, Refusal::UnknownDataType);
    EXPECT_LT(check.message.size(), 200);
}

// The count field holds the byte count in hex, two bytes per word. Ten words give 20, written
// "14", and one word gives "02". A plain operand is four decimal digits, while the extended form
// writes 10000 as hex "2710". A bit write carries no count, only the one-character value.
TEST(FrameCodec, BuildsTheWorkedExamples) {
    const DataType& D = *dataTypeOf('D');
    const DataType& y = *dataTypeOf('y');
    const int one = 1;
    const int thousand = 1000;
    EXPECT_EQ(readFrame(0, D, {0, 10, false}), frame("000RD000014", "26"));
    EXPECT_EQ(readFrame(0, D, {10, 10, false}), frame("000RD001014", "27"));
    EXPECT_EQ(writeFrame(0, y, {5, 1, false}, &one), frame("000Wy00051", "2F"));
    EXPECT_EQ(writeFrame(0, D, {15, 1, false}, &thousand), frame("000WD00150203E8", "5E"));
    EXPECT_EQ(readFrame(0, D, {10000, 1, true}), frame("000RA271002", "20"));
    // Aliases go as their frame letters; devices as two hexadecimal digits.
    EXPECT_EQ(readFrame(255, *dataTypeOf('q'), {7, 1, false}).mid(1, 9), QByteArray("FF0Ry0007"));
}

// Hex writes a value as four upper-case digits. Negatives become 16-bit two's complement, so -1
// reads back as 65535 and -32768 as 32768. Low-byte-first swaps the two bytes: 4660 is 0x1234 and
// is written "3412". Decimal pads to four digits.
TEST(FrameCodec, EncodesAndDecodesWordsOfEveryCoding) {
    struct Case {
        WordCoding coding;
        int value;
        const char* text;
        int decoded; // what the text reads back as
    };
    const Case cases[] = {
        {WordCoding::Hex, 1000, "03E8", 1000},
        {WordCoding::Hex, 65535, "FFFF", 65535},
        {WordCoding::Hex, -1, "FFFF", 65535},
        {WordCoding::Hex, -32768, "8000", 32768},
        {WordCoding::HexLowByteFirst, 4660, "3412", 4660},
        {WordCoding::HexLowByteFirst, 1, "0100", 1},
        {WordCoding::Decimal, 123, "0123", 123},
        {WordCoding::Decimal, 9999, "9999", 9999},
        {WordCoding::Decimal, 0, "0000", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // There is no terminator: encodeWord must write exactly four characters, and exactly four
        // are compared.
        char out[4];
        encodeWord(out, c.coding, c.value);
        EXPECT_EQ(QByteArray(out, 4), QByteArray(c.text));
        EXPECT_EQ(decodeWord(c.text, c.coding), c.decoded);
    }
    // Decoding accepts lower-case hex but returns -1 for any character outside the coding's
    // digits, including a leading space.
    EXPECT_EQ(decodeWord("03e8", WordCoding::Hex), 1000);
    EXPECT_EQ(decodeWord("03G8", WordCoding::Hex), -1);
    EXPECT_EQ(decodeWord("00A0", WordCoding::Decimal), -1);
    EXPECT_EQ(decodeWord(" 123", WordCoding::Decimal), -1);
}

TEST(FrameCodec, DecodesReplyDataStrictly) {
    // decodeData appends to the list, so the 7 already in it must survive a successful decode.
    QList<int> out{7};
    EXPECT_TRUE(decodeData("03E80001", *dataTypeOf('D'), out));
    EXPECT_EQ(out, (QList<int>{7, 1000, 1}));
    // Six characters are one and a half words, so the whole reply is refused.
    EXPECT_FALSE(decodeData("03E800", *dataTypeOf('D'), out)); // not a whole number of words
    EXPECT_FALSE(decodeData("03E8zz01", *dataTypeOf('D'), out));
    EXPECT_EQ(out, (QList<int>{7, 1000, 1})); // unchanged by a failure
    // A bit reply must be exactly one character, either '0' or '1'. An empty reply or two
    // characters fail just as '2' does.
    EXPECT_TRUE(decodeData("1", *dataTypeOf('y'), out));
    EXPECT_EQ(out.last(), 1);
    for (const char* bad : {"2", "", "01"}) {
        EXPECT_FALSE(decodeData(bad, *dataTypeOf('y'), out)) << bad;
    }
}

TEST(FrameCodec, ReplyShapesLengthsAndBlockChecks) {
    const QByteArray good = QByteArray(1, ACK) + "000" + "03E8" + "";
    // The block check covers everything from the ACK to the end of the data. It is appended as two
    // upper-case hex digits and then a CR.
    const QByteArray withCheck = good + QByteArray(1, kUpperHex[blockCheck(good, 0, good.size()) >> 4]) +
                                 kUpperHex[blockCheck(good, 0, good.size()) & 0xF] + '\r';
    EXPECT_TRUE(blockCheckMatches(withCheck));
    QByteArray lower = withCheck;
    lower[lower.size() - 3] = char(QChar::fromLatin1(lower[lower.size() - 3]).toLower().toLatin1());
    // Only the first check digit is lowered. If that digit is a number, the frame is unchanged and
    // must still match; if it is a letter, the lower-case form must be rejected.
    EXPECT_EQ(blockCheckMatches(lower), lower == withCheck); // the code is upper case only
    EXPECT_FALSE(blockCheckMatches(withCheck.chopped(1) + 'x'));
    EXPECT_FALSE(blockCheckMatches(QByteArray("\r")));

    // A reply is ACK, a two-digit device and then a status character: '0' means good and '2' means
    // an error. A '1', a leading 0x15 in place of the ACK, or a reply too short to hold the status
    // are all Unrecognised.
    EXPECT_EQ(classifyReply(withCheck), ReplyKind::Good);
    EXPECT_EQ(classifyReply(QByteArray(1, ACK) + "002069\r"), ReplyKind::Error);
    EXPECT_EQ(classifyReply(QByteArray(1, ACK) + "001"), ReplyKind::Unrecognised);
    EXPECT_EQ(classifyReply(QByteArray("\x15"
                                       "000")),
              ReplyKind::Unrecognised);
    EXPECT_EQ(classifyReply(QByteArray(1, ACK) + "00"), ReplyKind::Unrecognised);

    const DataType& D = *dataTypeOf('D');
    const int values[2] = {1, 2};
    // The expected good-reply length is derived from the request frame itself. A read of ten D
    // words gives 1 ACK + 2 device + 1 status + 40 data + 2 check + 1 CR = 47.
    EXPECT_EQ(goodReplyLengthOf(readFrame(0, D, {10, 10, false})), goodReplyLength(D, false, 10));
    EXPECT_EQ(goodReplyLength(D, false, 10), 47);
    EXPECT_EQ(goodReplyLengthOf(readFrame(0, *dataTypeOf('x'), {3, 1, false})), kBitReadReplyLength);
    EXPECT_EQ(goodReplyLengthOf(writeFrame(0, D, {3, 2, false}, values)), kWriteReplyLength);
    // Without the leading ENQ the request is not recognised, and the length comes back as 0.
    EXPECT_EQ(goodReplyLengthOf(QByteArray("000RD00001426\r")), 0); // no ENQ
}

// The control's text frames and the byte codec lay frames out by one rule: for every data type, form and
// device they give the same characters.
TEST(FrameCodec, TheControlsTextFramesAreTheSameBytes) {
    // For every non-alias type, first operands at the form boundaries and devices 0, 10 and 255,
    // the text builders and the byte codec must produce identical characters for both reads and
    // writes.
    for (const DataType& type : dataTypes()) {
        if (type.isAlias()) {
            continue; // the control sends aliases unchanged on reads and maps them itself on writes
        }
        for (const int first : {0, 9999, 10000, 49999}) {
            if (first > type.lastOperand) {
                continue;
            }
            const int count = type.bit ? 1 : 3;
            // The count is clipped at the type's last operand, and only the first span is taken.
            // For D at 9999 with count 3, this leaves 9999 x1 in the plain form.
            const FrameSpan span =
                frameSpans(type, first, std::min(count, type.lastOperand - first + 1)).front();
            for (const int device : {0, 10, 255}) {
                SCOPED_TRACE(testing::Message() << type.letter << first << " at " << device);
                const QString letter(QLatin1Char(type.letter));
                const QString text = frames::Build_Read_Frame(device, letter, span.first, span.count);
                EXPECT_EQ(text.toLatin1(), readFrame(device, type, span));
                QList<int> values;
                QString data;
                for (int i = 0; i < span.count; ++i) {
                    // Bit values alternate 0 and 1. Word values are 1234, 2468 and 3702, each
                    // capped at the type's maximum value.
                    const int v = type.bit ? i % 2 : std::min(type.maxValue, 1234 * (i + 1));
                    values.append(v);
                    // The text path encodes words from a float, using the coding chosen for the
                    // letter, and its output must still match the integer codec.
                    data += type.bit ? QString::number(v)
                                     : frames::Encode_Word(frames::Write_Encoding_Of(letter), float(v));
                }
                const QString write =
                    frames::Build_Write_Frame(QString::number(device), letter, QString::number(span.first),
                                              QString::number(span.count), data);
                EXPECT_EQ(write.toLatin1(), writeFrame(device, type, span, values.constData()));
            }
        }
    }
}

namespace {

// ACK, the body, its block check code, CR.
QByteArray reply(const QByteArray& body) {
    // Builds a reply with a correct block check over the ACK and the body, so each case below can
    // break one thing at a time.
    const QByteArray head = QByteArray(1, ACK) + body;
    const unsigned sum = blockCheck(head, 0, head.size());
    return head + kUpperHex[sum >> 4] + kUpperHex[sum & 0xF] + '\r';
}

} // namespace

// A frame judged against the request in flight: device 3, a read of one "D" word (a good reply of 11).
TEST(FrameCodec, ScanningAFrameFindsTheReplyBehindNoiseAndTellsWhatElseItIs) {
    // Replaces the second check digit with whichever of 'A' or 'B' differs from it. The reply
    // keeps its shape, but its check is now wrong.
    QByteArray garbledGood = reply("0300005");
    garbledGood[garbledGood.size() - 2] = garbledGood[garbledGood.size() - 2] == 'A' ? 'B' : 'A';
    // Flips the first check digit of the error reply between '0' and '1', so this reply also fails
    // its check.
    QByteArray garbledError = reply("03207");
    garbledError[garbledError.size() - 3] = garbledError[garbledError.size() - 3] == '0' ? '1' : '0';
    struct Case {
        const char* name;
        QByteArray frame;
        ReplyVerdict verdict;
        qsizetype start;
        QList<int> values;
    };
    // Stale means a well-formed reply that does not fit the request: another device, another
    // length, or a write acknowledgement. BadBlockCheck means the frame fits the request's shape
    // but not its check; an error reply with no check digits or one extra character is also judged
    // this way. Unrecognised covers everything else. After noise, start is the index of the real
    // ACK: "\x01\x06\x06 " is four bytes, and its two ACKs are false starts.
    const Case cases[] = {
        {"good", reply("030BEEF"), ReplyVerdict::Good, 0, {0xBEEF}},
        {"good after noise", "\x01\x06\x06 " + reply("030BEEF"), ReplyVerdict::Good, 4, {0xBEEF}},
        {"good, lower-case hex data", reply("030beef"), ReplyVerdict::Good, 0, {0xBEEF}},
        {"error reply", reply("03207"), ReplyVerdict::ControllerError, 0, {}},
        {"error reply after noise", "xy" + reply("03206"), ReplyVerdict::ControllerError, 2, {}},
        {"good reply, wrong block check", garbledGood, ReplyVerdict::BadBlockCheck, -1, {}},
        {"error reply, wrong block check", garbledError, ReplyVerdict::BadBlockCheck, -1, {}},
        {"error reply, no block check", QByteArray(1, ACK) + "03207\r", ReplyVerdict::BadBlockCheck, -1, {}},
        {"error reply, too long", reply("032070"), ReplyVerdict::BadBlockCheck, -1, {}},
        {"another device's reply", reply("040BEEF"), ReplyVerdict::Stale, -1, {}},
        {"another length", reply("0300010002"), ReplyVerdict::Stale, -1, {}},
        {"another device's error reply", reply("04207"), ReplyVerdict::Stale, -1, {}},
        {"a write acknowledgement", reply("030"), ReplyVerdict::Stale, -1, {}},
        {"another length, garbled",
         reply("0300010002").replace("\r", "x\r"),
         ReplyVerdict::Unrecognised,
         -1,
         {}},
        {"data that are no digits", reply("03000G5"), ReplyVerdict::Unrecognised, -1, {}},
        {"no ACK", "\x15" + reply("030BEEF").mid(1), ReplyVerdict::Unrecognised, -1, {}},
        {"a lone CR", "\r", ReplyVerdict::Unrecognised, -1, {}},
        {"no CR", reply("030BEEF").chopped(1), ReplyVerdict::Unrecognised, -1, {}},
    };
    const DataType& D = *dataTypeOf('D');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QList<int> values;
        // The request in flight is device 3 with a good length of 11. The D type is passed so the
        // data can be decoded into values.
        const ReplyScan scan = scanReply(c.frame, 3, goodReplyLength(D, false, 1), &D, values);
        EXPECT_EQ(scan.verdict, c.verdict);
        // A start index is only checked where the case gives one, that is, where it is
        // non-negative.
        if (c.start >= 0) {
            EXPECT_EQ(scan.start, c.start);
        }
        // As vectors: Qt 6.4 compares an empty list that holds storage with one that holds none by passing a
        // null pointer to memcmp, which the undefined-behaviour sanitizer reports.
        EXPECT_EQ(std::vector<int>(values.begin(), values.end()),
                  std::vector<int>(c.values.begin(), c.values.end()));
    }
    // A write's acknowledgement carries no data; bits are one character.
    QList<int> none;
    // A write acknowledgement carries no data, so no type is passed and no values are decoded.
    EXPECT_EQ(scanReply(reply("030"), 3, kWriteReplyLength, nullptr, none).verdict, ReplyVerdict::Good);
    QList<int> bit;
    EXPECT_EQ(scanReply(reply("0301"), 3, kBitReadReplyLength, dataTypeOf('y'), bit).verdict,
              ReplyVerdict::Good);
    EXPECT_EQ(bit, QList<int>{1});
    // A bit character other than '0' or '1' makes the whole reply Unrecognised, even though its
    // length is right.
    EXPECT_EQ(scanReply(reply("0302"), 3, kBitReadReplyLength, dataTypeOf('y'), bit).verdict,
              ReplyVerdict::Unrecognised);
}

// Every ACK is a possible start of a reply, yet the scan looks at each character a fixed number of times: a
// frame of two million ACK characters is judged at once, not in the hours a block check from each would take.
TEST(FrameCodec, ScanningAFrameOfManyAckCharactersTakesOnePass) {
    const QByteArray acks(2000000, ACK);
    QList<int> values;
    // With only a CR after the flood, no reply can be found.
    EXPECT_EQ(scanReply(acks + '\r', 0, 11, dataTypeOf('D'), values).verdict, ReplyVerdict::Unrecognised);
    const ReplyScan behind = scanReply(acks + reply("0000007"), 0, 11, dataTypeOf('D'), values);
    EXPECT_EQ(behind.verdict, ReplyVerdict::Good);
    // The real reply begins right after the flood, at index 2000000.
    EXPECT_EQ(behind.start, acks.size());
    EXPECT_EQ(values, QList<int>{7});
}

// A word read widened to resynchronise a line: below its first operand where its form reaches, else above
// its last; never into the other form, past the data type's last operand, or past the count limit.
TEST(DataTypeTable, WideningAReadStaysInItsFormAndItsDataType) {
    // widenSpan adds operands to a word read, and before counts how many were added below the
    // first. D10 x10 +1 becomes 9 x11, with before 1. D0 x1 +2 cannot go below 0, so it becomes 0
    // x3 with before 0. An extended span at 10000 cannot drop into the plain form.
    struct Case {
        char letter;
        FrameSpan span;
        int more;
        FrameSpan widened; // count 0: cannot
        int before;
    };
    const Case cases[] = {
        {'D', {10, 10, false}, 1, {9, 11, false}, 1},
        {'D', {0, 1, false}, 2, {0, 3, false}, 0},       // nothing below 0: above instead
        {'D', {10000, 1, true}, 1, {10000, 2, true}, 0}, // the extended form starts at 10000
        {'D', {10001, 2, true}, 1, {10000, 3, true}, 1},
        {'D', {9999, 1, false}, 1, {9998, 2, false}, 1},
        {'W', {0, 9999, false}, 1, {0, 0, false}, 0}, // past the count limit
        {'W', {0, 100, false}, 1, {0, 0, false}, 0},
        {'D', {49999, 1, true}, 1, {49998, 2, true}, 1},
        {'y', {5, 1, false}, 1, {5, 0, false}, 0}, // bits go one per frame
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.letter << c.span.first << " x" << c.span.count << " +" << c.more);
        // A count of 0 means the span cannot widen. This happens for W 0 x100 +1, whose 101 would
        // pass the count limit, and for every bit type.
        const WidenedSpan w = widenSpan(*dataTypeOf(c.letter), c.span, c.more);
        EXPECT_EQ(w.span.count, c.widened.count);
        if (c.widened.count > 0) {
            EXPECT_EQ(w.span.first, c.widened.first);
            EXPECT_EQ(w.span.extended, c.widened.extended);
            EXPECT_EQ(w.before, c.before);
        }
    }
    // The type used to check the line is D, and its operand range is at least as long as the
    // largest count.
    EXPECT_EQ(lineCheckType().letter, 'D');
    EXPECT_EQ(lineCheckType().lastOperand >= kMaxCount, true);
}
