// However the line cuts a reply into chunks, the control reports the same: every good, error and
// unrecognised reply of the table is fed whole, at every two-chunk split point and one character at a time,
// and each way gives the same log (events, change notifications and beeps) in the same order, which is
// also the log the table expects.

#include "control/idec_driver_internals.h"
#include <varnok/idec_driver.h>

#include "core/idec_frames.h"
#include "recording_host.h"
#include "scripted_line.h"

#include <QByteArray>
#include <QTimer>
#include <gtest/gtest.h>

using namespace varnok;
using varnok::test::RecordingHost;
using varnok::test::ScriptedLine;

namespace {

const QByteArray ACK("\x06");
const QByteArray CR("\r");

QByteArray bcc(const QByteArray& text) {
    return frames::Calc_BCC(QString::fromLatin1(text)).toLatin1().left(2);
}
// ACK, the body, its block check code, CR.
QByteArray good(const QByteArray& body) {
    return ACK + body + bcc(ACK + body) + CR;
}
QByteArray error(const QByteArray& code) {
    return good("002" + code);
}

struct Request {
    bool write;
    const char* type;
    const char* operand;
    const char* count;
    const char* data = "";
};

struct Case {
    const char* name;
    Request request;
    QByteArray reply;
    QStringList expected; // the events after "busy 1"
};

const Request ReadD2{false, "D", "0", "2"};
const Request ReadD1{false, "D", "0", "1"};
const Request WriteD{true, "D", "15", "1", "01000"};

std::vector<Case> cases() {
    const QByteArray tooLong = QByteArray(1500, 'A') + CR; // past the receive buffer's bound
    return {
        {"read_two_words", ReadD2, good("0001234FFFF"), {"read R|0|D|0466065535|0", "busy 0"}},
        {"read_x_low_byte_first_device_31",
         {false, "X", "0", "1"},
         good("1F00100"),
         {"read R|31|X|00001|0", "busy 0"}},
        {"read_w_decimal", {false, "W", "7", "1"}, good("0000123"), {"read R|0|W|00123|0", "busy 0"}},
        {"read_bit", {false, "y", "5", "1"}, good("0001"), {"read R|0|y|00001|0", "busy 0"}},
        {"read_extended", {false, "D", "10000", "1"}, good("0000A00"), {"read R|0|A|02560|0", "busy 0"}},
        {"read_device_0A", ReadD1, good("0A00001"), {"read R|10|D|00001|0", "busy 0"}},
        {"write_ack", WriteD, good("000"), {"write R|0|D|0", "busy 0"}},
        {"write_alias_ack", {true, "Q", "3", "1", "00007"}, good("000"), {"write R|0|Q|0", "busy 0"}},
        {"write_ack_with_data", WriteD, good("000XYZ"), {"write R|0|D|0", "busy 0"}},
        {"read_error_06", ReadD1, error("06"), {"read R|0|D|   -1|23", "busy 0"}},
        {"read_error_07", ReadD1, error("07"), {"read R|0|D|   -1|24", "busy 0"}},
        {"read_error_08", ReadD1, error("08"), {"read R|0|D|   -1|25", "busy 0"}},
        {"write_error_06", WriteD, error("06"), {"write R|0|D|20", "busy 0"}},
        {"write_error_07", WriteD, error("07"), {"write R|0|D|21", "busy 0"}},
        {"write_error_08", WriteD, error("08"), {"write R|0|D|22", "busy 0"}},
        {"error_other_code", ReadD1, error("99"), {"busy 0"}},
        {"error_unchecked_bcc", WriteD, ACK + "00207" + "ZZ" + CR, {"write R|0|D|21", "busy 0"}},
        {"read_bad_bcc", ReadD1, ACK + "0001234" + "00" + CR, {"busy 0", "read R|0|D|   -1|27"}},
        {"read_lower_case_bcc",
         ReadD1,
         ACK + "000A008" + bcc(ACK + "000A008").toLower() + CR,
         {"busy 0", "read R|0|D|   -1|27"}},
        {"write_bad_bcc", WriteD, ACK + "000" + "99" + CR, {"busy 0", "write R|0|D|26"}},
        {"read_lone_cr", ReadD1, CR, {"read R|0|D|   -1|19", "busy 0"}},
        {"read_not_ack",
         ReadD1,
         "\x15"
         "0001234" +
             bcc("\x15"
                 "0001234") +
             CR,
         {"read R|0|D|   -1|19", "busy 0"}},
        {"read_too_short", ReadD1, ACK + "00" + CR, {"read R|0|D|   -1|19", "busy 0"}},
        {"read_noise_before", ReadD1, "\x01\x7f" + good("0001234"), {"read R|0|D|   -1|19", "busy 0"}},
        {"read_fewer_data", ReadD2, good("0001234"), {"read R|0|D|   -1|19", "busy 0"}},
        {"read_more_data", ReadD1, good("000123456"), {"read R|0|D|   -1|19", "busy 0"}},
        {"read_bit_not_binary", {false, "x", "0", "1"}, good("0002"), {"read R|0|x|   -1|19", "busy 0"}},
        {"write_unrecognised", WriteD, "NAK" + CR, {"write R|0|D|18", "busy 0"}},
        {"read_past_buffer_bound", ReadD1, tooLong, {"read R|0|D|   -1|19", "busy 0"}},
    };
}

// One run: a fresh control with the request in flight, the reply delivered in the given chunks.
QStringList run(const Case& c, const QList<QByteArray>& chunks, QString* failure) {
    RecordingHost host;
    auto* driver = new Idec_driver(&host);
    driver->setEventSink(&host);
    auto* line = new ScriptedLine;
    IdecDriverInternals::comm(*driver).setBackend(std::unique_ptr<LineBackend>(line));
    QString error;
    driver->Open_Port(QStringLiteral("1"), error);

    QString ref = QStringLiteral("R"), device = QStringLiteral("0"),
            type = QString::fromLatin1(c.request.type), operand = QString::fromLatin1(c.request.operand),
            count = QString::fromLatin1(c.request.count), data = QString::fromLatin1(c.request.data);
    if (c.request.write) {
        driver->IdecWrite(ref, device, type, operand, data, count);
    } else {
        driver->IdecRead(ref, device, type, operand, count);
    }
    if (!driver->Busy_Flag()) {
        *failure = QStringLiteral("request not accepted");
    }
    host.clear();
    for (const QByteArray& chunk : chunks) {
        line->deliver(chunk);
    }
    if (driver->Busy_Flag() || !IdecDriverInternals::Rx_Buffer(*driver).isEmpty() ||
        IdecDriverInternals::Drout_Overtime(*driver).isActive()) {
        *failure = QStringLiteral("not idle after the reply");
    }
    delete driver;
    return host.log;
}

// Test names and failure messages show the case by its name.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class SplitInvariance : public ::testing::TestWithParam<Case> {};

TEST_P(SplitInvariance, WholeEverySplitAndByteByByteGiveTheSameLog) {
    const Case& c = GetParam();
    QString failure;
    const QStringList whole = run(c, {c.reply}, &failure);
    ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();

    QStringList events;
    for (const QString& entry : whole) {
        if (!entry.startsWith(QLatin1String("changed")) && entry != QLatin1String("beep")) {
            events << entry;
        }
    }
    EXPECT_EQ(events, c.expected);
    // Every path but a good reply with a right block check code beeps once.
    const bool success = c.expected.size() == 2 && c.expected[0].endsWith(QLatin1String("|0"));
    EXPECT_EQ(whole.count(QStringLiteral("beep")), success ? 0 : 1);

    for (int cut = 1; cut < c.reply.size(); ++cut) {
        const QStringList split = run(c, {c.reply.left(cut), c.reply.mid(cut)}, &failure);
        ASSERT_TRUE(failure.isEmpty()) << failure.toStdString() << " at split " << cut;
        ASSERT_EQ(split, whole) << "split at " << cut;
    }

    QList<QByteArray> bytes;
    for (char b : c.reply) {
        bytes << QByteArray(1, b);
    }
    EXPECT_EQ(run(c, bytes, &failure), whole) << "one character at a time";
    EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();

    // Empty notifications in between change nothing either.
    QList<QByteArray> withEmpty;
    for (const QByteArray& b : bytes) {
        withEmpty << QByteArray() << b;
    }
    EXPECT_EQ(run(c, withEmpty, &failure), whole) << "with empty notifications";
}

INSTANTIATE_TEST_SUITE_P(Replies, SplitInvariance, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

// The one thing a split does change: a CR inside the reply. Whole, two frames in one chunk are one
// (unrecognised here, as its block check fails over both); cut after the first CR they are two replies,
// the second taken as a late reply to the same command.
TEST(SplitInvarianceLimits, ACarriageReturnAtTheEndOfAChunkEndsTheReplyThere) {
    const Case c{"two_frames", ReadD1, good("0000001") + good("0000002"), {}};
    QString failure;
    const QStringList whole = run(c, {c.reply}, &failure);
    const QStringList cut = run(c, {good("0000001"), good("0000002")}, &failure);
    EXPECT_TRUE(whole.contains(QStringLiteral("read R|0|D|   -1|27")))
        << whole.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(cut.filter(QStringLiteral("read ")),
              QStringList({QStringLiteral("read R|0|D|00001|0"), QStringLiteral("read R|0|D|00002|0")}));
}

} // namespace
