// The data-type table, the checks every face makes with it, and the byte-level frame codec.

#include "core/data_types.h"
#include "core/frame_codec.h"
#include "core/idec_frames.h"

#include <QByteArray>
#include <QString>
#include <gtest/gtest.h>

using namespace varnok;
using namespace varnok::core;

namespace {

QByteArray frame(const char* body, const char* check) {
    return QByteArray(1, ENQ) + body + check + '\r';
}

} // namespace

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
        const DataType* type = dataTypeOf(row.letter);
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(type->frameLetter, row.frameLetter);
        EXPECT_EQ(type->bit, row.bit);
        EXPECT_EQ(type->writable, row.writable);
        EXPECT_EQ(type->lastOperand, row.lastOperand);
        EXPECT_EQ(type->isAlias(), row.letter != row.frameLetter);
    }
    for (const char* unknown : {"A", "d", "Z", "", "DD", "\xc3\x84"}) {
        EXPECT_EQ(dataTypeOf(QString::fromUtf8(unknown)), nullptr) << unknown;
    }
    // Frames carry frame letters and the extended letter, never an alias.
    EXPECT_EQ(frameDataType('A'), dataTypeOf('D'));
    EXPECT_EQ(frameDataType('I'), nullptr);
    EXPECT_EQ(frameDataType('q'), nullptr);
    EXPECT_EQ(frameDataType('x'), dataTypeOf('x'));
    EXPECT_EQ(wordLetters(), QStringLiteral("DWXYMORTCctL"));
    EXPECT_EQ(bitLetters(), QStringLiteral("xymor"));
    EXPECT_EQ(aliasLetters(), QStringLiteral("IiQq"));
}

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
        const std::vector<FrameSpan> spans = frameSpans(*dataTypeOf(c.letter), c.first, c.count);
        ASSERT_EQ(spans.size(), c.spans.size());
        for (std::size_t i = 0; i < spans.size(); ++i) {
            EXPECT_EQ(spans[i].first, c.spans[i].first);
            EXPECT_EQ(spans[i].count, c.spans[i].count);
            EXPECT_EQ(spans[i].extended, c.spans[i].extended);
        }
    }
}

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
        const Check check = c.write ? checkWrite(c.device, QString::fromLatin1(c.letter), c.first, c.values)
                                    : checkRead(c.device, QString::fromLatin1(c.letter), c.first,
                                                static_cast<int>(c.values.size()));
        EXPECT_EQ(check.refusal, c.refusal);
        EXPECT_TRUE(check.message.contains(QLatin1String(c.message))) << check.message.toStdString();
        EXPECT_EQ(check.ok(), c.refusal == Refusal::None);
    }
}

TEST(DataTypeTable, MessagesEchoLongArgumentsCut) {
    const QString huge(100000, QLatin1Char('Z'));
    const Check check = checkRead(0, huge, 0, 1);
    EXPECT_EQ(check.refusal, Refusal::UnknownDataType);
    EXPECT_LT(check.message.size(), 200);
}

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
        char out[4];
        encodeWord(out, c.coding, c.value);
        EXPECT_EQ(QByteArray(out, 4), QByteArray(c.text));
        EXPECT_EQ(decodeWord(c.text, c.coding), c.decoded);
    }
    EXPECT_EQ(decodeWord("03e8", WordCoding::Hex), 1000);
    EXPECT_EQ(decodeWord("03G8", WordCoding::Hex), -1);
    EXPECT_EQ(decodeWord("00A0", WordCoding::Decimal), -1);
    EXPECT_EQ(decodeWord(" 123", WordCoding::Decimal), -1);
}

TEST(FrameCodec, DecodesReplyDataStrictly) {
    QList<int> out{7};
    EXPECT_TRUE(decodeData("03E80001", *dataTypeOf('D'), out));
    EXPECT_EQ(out, (QList<int>{7, 1000, 1}));
    EXPECT_FALSE(decodeData("03E800", *dataTypeOf('D'), out)); // not a whole number of words
    EXPECT_FALSE(decodeData("03E8zz01", *dataTypeOf('D'), out));
    EXPECT_EQ(out, (QList<int>{7, 1000, 1})); // unchanged by a failure
    EXPECT_TRUE(decodeData("1", *dataTypeOf('y'), out));
    EXPECT_EQ(out.last(), 1);
    for (const char* bad : {"2", "", "01"}) {
        EXPECT_FALSE(decodeData(bad, *dataTypeOf('y'), out)) << bad;
    }
}

TEST(FrameCodec, ReplyShapesLengthsAndBlockChecks) {
    const QByteArray good = QByteArray(1, ACK) + "000" + "03E8" + "";
    const QByteArray withCheck = good + QByteArray(1, kUpperHex[blockCheck(good, 0, good.size()) >> 4]) +
                                 kUpperHex[blockCheck(good, 0, good.size()) & 0xF] + '\r';
    EXPECT_TRUE(blockCheckMatches(withCheck));
    QByteArray lower = withCheck;
    lower[lower.size() - 3] = char(QChar::fromLatin1(lower[lower.size() - 3]).toLower().toLatin1());
    EXPECT_EQ(blockCheckMatches(lower), lower == withCheck); // the code is upper case only
    EXPECT_FALSE(blockCheckMatches(withCheck.chopped(1) + 'x'));
    EXPECT_FALSE(blockCheckMatches(QByteArray("\r")));

    EXPECT_EQ(classifyReply(withCheck), ReplyKind::Good);
    EXPECT_EQ(classifyReply(QByteArray(1, ACK) + "002069\r"), ReplyKind::Error);
    EXPECT_EQ(classifyReply(QByteArray(1, ACK) + "001"), ReplyKind::Unrecognised);
    EXPECT_EQ(classifyReply(QByteArray("\x15"
                                       "000")),
              ReplyKind::Unrecognised);
    EXPECT_EQ(classifyReply(QByteArray(1, ACK) + "00"), ReplyKind::Unrecognised);

    const DataType& D = *dataTypeOf('D');
    const int values[2] = {1, 2};
    EXPECT_EQ(goodReplyLengthOf(readFrame(0, D, {10, 10, false})), goodReplyLength(D, false, 10));
    EXPECT_EQ(goodReplyLength(D, false, 10), 47);
    EXPECT_EQ(goodReplyLengthOf(readFrame(0, *dataTypeOf('x'), {3, 1, false})), kBitReadReplyLength);
    EXPECT_EQ(goodReplyLengthOf(writeFrame(0, D, {3, 2, false}, values)), kWriteReplyLength);
    EXPECT_EQ(goodReplyLengthOf(QByteArray("000RD00001426\r")), 0); // no ENQ
}

// The control's text frames and the byte codec lay frames out by one rule: for every data type, form and
// device they give the same characters.
TEST(FrameCodec, TheControlsTextFramesAreTheSameBytes) {
    for (const DataType& type : dataTypes()) {
        if (type.isAlias()) {
            continue; // the control sends aliases unchanged on reads and maps them itself on writes
        }
        for (const int first : {0, 9999, 10000, 49999}) {
            if (first > type.lastOperand) {
                continue;
            }
            const int count = type.bit ? 1 : 3;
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
                    const int v = type.bit ? i % 2 : std::min(type.maxValue, 1234 * (i + 1));
                    values.append(v);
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
