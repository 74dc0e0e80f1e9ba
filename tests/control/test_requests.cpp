// The control against a scripted line: requests, replies, timeouts, and the order of every effect.

#include "control/idec_driver_internals.h"
#include <varnok/idec_driver.h>

#include "core/idec_frames.h"
#include "core/idec_interface.h"
#include "recording_host.h"
#include "scripted_line.h"

#include <QElapsedTimer>
#include <QTimer>
#include <gtest/gtest.h>

using namespace varnok;
using varnok::test::RecordingHost;
using varnok::test::ScriptedLine;
using varnok::test::waitFor;

namespace {

const QString ENQ = QString(QChar(frames::ENQ));
const QString ACK = QString(QChar(frames::ACK));
const QString CR = QString(QChar(frames::CR));

// A reply frame with its block check code: ACK, the body, BCC, CR.
QString reply(const QString& body) {
    // The closing CR is not added here: Calc_BCC supplies it after the two check characters, as
    // the expected frame "27" + CR below shows.
    return ACK + body + frames::Calc_BCC(ACK + body);
}

class Requests : public ::testing::Test {
protected:
    void SetUp() override {
        // The host is both the driver's parent argument and its event sink, so property
        // notifications and events share one log.
        driver = new Idec_driver(&host);
        driver->setEventSink(&host);
        line = new ScriptedLine;
        IdecDriverInternals::comm(*driver).setBackend(std::unique_ptr<LineBackend>(line));
        QString error;
        driver->Open_Port(QStringLiteral("1"), error);
        ASSERT_EQ(error, QStringLiteral("0"));
        host.clear();
    }
    // Tests that release the driver themselves set it to nullptr, which makes this delete do
    // nothing.
    void TearDown() override { delete driver; }

    void read(QString ref, QString device, QString type, QString operand, QString count) {
        driver->IdecRead(ref, device, type, operand, count);
    }
    void write(QString ref, QString device, QString type, QString operand, QString data, QString count) {
        driver->IdecWrite(ref, device, type, operand, data, count);
    }
    // Idle means Busy_Flag is false. The timeout timer is checked on its own, since clearing the
    // flag does not stop it.
    bool idle() const { return !driver->Busy_Flag(); }

    RecordingHost host;
    Idec_driver* driver = nullptr;
    ScriptedLine* line = nullptr;
};

TEST_F(Requests, ContinuousReadTravelsTheWholeRoad) {
    read("Read_DR10-19", "0", "D", "10", "10");

    // Reading 10 words from operand 10 of device 0: the operand field is "0010" and the count
    // field is 14 hex, 20 bytes or two per word.
    EXPECT_EQ(line->lastSent(), ENQ + "000RD001014" + "27" + CR);
    EXPECT_EQ(IdecDriverInternals::Last_Command(*driver), line->lastSent());
    EXPECT_TRUE(IdecDriverInternals::Drout_Overtime(*driver).isActive());
    EXPECT_EQ(host.log, QStringList({"changed Busy_Flag", "busy 1"}));

    // Ten words 0 to 9 delivered in three chunks; only the last, ending in CR, completes the reply.
    QString data;
    for (int i = 0; i < 10; ++i) {
        // Word i is i*1000+i in four upper-case hex digits, for example i=1 gives 1001, which is
        // "03E9".
        data += QStringLiteral("%1").arg(i * 1000 + i, 4, 16, QLatin1Char('0')).toUpper();
    }
    const QString full = reply("000" + data);
    // The first two chunks hold no final CR, so nothing is raised and the control stays busy.
    line->deliver(full.left(7));
    line->deliver(full.mid(7, 20));
    EXPECT_EQ(host.log.size(), 2);
    EXPECT_TRUE(driver->Busy_Flag());
    line->deliver(full.mid(27));

    QString expected;
    for (int i = 0; i < 10; ++i) {
        // Each word comes back as five decimal digits, for example "01001". Ten words make 50
        // characters.
        expected += QStringLiteral("%1").arg(i * 1000 + i, 5, 10, QLatin1Char('0'));
    }
    ASSERT_EQ(expected.size(), 50);
    EXPECT_EQ(host.log,
              QStringList({"changed Busy_Flag", "busy 1", "read Read_DR10-19|0|D|" + expected + "|0",
                           "changed Busy_Flag", "busy 0"}));
    EXPECT_TRUE(idle());
    EXPECT_FALSE(IdecDriverInternals::Drout_Overtime(*driver).isActive());
    EXPECT_TRUE(IdecDriverInternals::Rx_Buffer(*driver).isEmpty());
    EXPECT_EQ(IdecDriverInternals::Last_Command(*driver),
              ENQ + "000RD00101427" + CR); // kept after the request ends
}

// Refusals raised by the call itself: the event, its arguments, and no frame sent.
struct Refusal {
    const char* name;
    bool isWrite;
    QStringList args; // Reference, Device, Data_Type, First_Operand, [PLC_DATA,] Lenght
    QString expected;
};

class Refusals : public Requests, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, AreReportedAtOnceAndSendNothing) {
    const Refusal& c = GetParam();
    // The arguments are copied because IdecRead and IdecWrite take non-const references and may
    // write back into them.
    QStringList a = c.args;
    if (c.isWrite) {
        driver->IdecWrite(a[0], a[1], a[2], a[3], a[4], a[5]);
    } else {
        driver->IdecRead(a[0], a[1], a[2], a[3], a[4]);
    }
    EXPECT_EQ(host.log, QStringList({c.expected}));
    EXPECT_TRUE(line->sent.isEmpty());
    EXPECT_TRUE(idle());
    EXPECT_FALSE(IdecDriverInternals::Drout_Overtime(*driver).isActive());
    EXPECT_TRUE(IdecDriverInternals::Last_Command(*driver).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Codes, Refusals,
    ::testing::Values(
        Refusal{"read_device_256", false, {"R", "256", "D", "0", "1"}, "read R|256|D|   -1|11"},
        Refusal{"read_device_minus1", false, {"R", "-1", "D", "0", "1"}, "read R|-1|D|   -1|11"},
        Refusal{"read_device_255_5", false, {"R", "255.5", "D", "0", "1"}, "read R|255.5|D|   -1|11"},
        Refusal{"read_operand_50000", false, {"R", "0", "D", "50000", "1"}, "read R|0|D|   -1|12"},
        Refusal{"read_operand_negative", false, {"R", "0", "D", "-1", "1"}, "read R|0|D|   -1|12"},
        Refusal{"read_w_operand_12345", false, {"R", "0", "W", "12345", "1"}, "read R|0|W|   -1|12"},
        Refusal{"read_bit_operand_10000", false, {"R", "0", "y", "10000", "1"}, "read R|0|y|   -1|12"},
        Refusal{"read_lenght_101", false, {"R", "0", "D", "0", "101"}, "read R|0|D|   -1|13"},
        Refusal{"read_lenght_minus1", false, {"R", "0", "D", "0", "-1"}, "read R|0|D|   -1|13"},
        Refusal{"write_device_256", true, {"W", "256", "D", "0", "00001", "1"}, "write W|256|D|11"},
        Refusal{"write_operand_50000", true, {"W", "0", "D", "50000", "00001", "1"}, "write W|0|D|12"},
        Refusal{"write_w_operand_12345", true, {"W", "0", "W", "12345", "00001", "1"}, "write W|0|W|12"},
        Refusal{"write_lenght_101", true, {"W", "0", "D", "0", "00001", "101"}, "write W|0|D|13"},
        Refusal{"write_lenght_110", true, {"W", "0", "D", "0", "00001", "110"}, "write W|0|D|13"},
        Refusal{"write_type_Z", true, {"W", "0", "Z", "0", "00001", "1"}, "write W|0|Z|14"},
        Refusal{"write_type_lower_w", true, {"W", "0", "w", "0", "00001", "1"}, "write W|0|w|14"},
        Refusal{"write_lenght_empty", true, {"W", "0", "D", "0", "00001", ""}, "write W|0|D|15"},
        Refusal{"write_lenght_111", true, {"W", "0", "D", "0", "00001", "111"}, "write W|0|D|15"},
        Refusal{"write_lenght_256", true, {"W", "0", "D", "0", "00001", "256"}, "write W|0|D|15"},
        Refusal{"write_lenght_minus1", true, {"W", "0", "D", "0", "00001", "-1"}, "write W|0|D|15"},
        Refusal{"write_lenght_text", true, {"W", "0", "D", "0", "00001", "2x"}, "write W|0|D|15"},
        Refusal{"write_lenght_0_3", true, {"W", "0", "D", "0", "00001", "0.3"}, "write W|0|D|15"},
        Refusal{"write_overflow", true, {"W", "0", "D", "0", "9e99 ", "1"}, "write W|0|D|15"},
        Refusal{"write_bit_value_2", true, {"W", "0", "q", "5", "00002", "1"}, "write W|0|y|17"},
        Refusal{"write_bit_value_half", true, {"W", "0", "y", "5", "0.5", "1"}, "write W|0|y|17"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(Requests, RefusalWhileBusyKeepsTheRequestInFlight) {
    read("First", "0", "D", "0", "10");
    host.clear();
    // Invalid arguments too: the busy test comes first.
    read("Second", "999", "x", "0", "500");
    write("Third", "0", "Q", "5", "00001", "1");
    write("Fourth", "0", "D", "0", "1", ""); // PLC_DATA is read before the busy test
    EXPECT_EQ(host.log,
              QStringList({"read Second|999|x|   -1|10", "write Third|0|Q|10", "write Fourth|0|D|15"}));
    EXPECT_EQ(IdecDriverInternals::Current_Reference(*driver), QStringLiteral("First"));
    // Refused requests leave the alias flag untouched, even though "Third" would have changed it.
    EXPECT_FALSE(IdecDriverInternals::Alias_Flag(*driver));
    EXPECT_EQ(line->sent.size(), 1);

    host.clear();
    // Ten zero words complete the first read, which proves the refusals did not disturb it.
    line->deliver(reply("000" + QString(40, QLatin1Char('0'))));
    ASSERT_FALSE(host.events().isEmpty());
    EXPECT_TRUE(host.events().front().startsWith("read First|0|D|00000"));
}

TEST_F(Requests, ReadWritesBackLenghtAndSendsItsForm) {
    struct Case {
        QString type, operand, lenght, writtenBack, frameBody;
    };
    const Case cases[] = {
        {"D", "0", "0", "1", "000RD000002"},
        {"D", "0", "", "1", "000RD000002"},
        {"D", "0", "abc", "1", "000RD000002"},
        {"D", "0", "100", "100", "000RD0000C8"},
        {"D", "9999", "1", "1", "000RD999902"},
        {"D", "10000", "1", "1", "000RA271002"},
        {"D", "49999", "1", "1", "000RAC34F02"},
        {"x", "5", "7", "7", "000Rx0005"},
        {"I", "3", "1", "1", "000RI000302"},
        {"d", "1", "1", "1", "000Rd000102"},
        // The operand field holds the last four characters of the operand's plain decimal text.
        {"D", "1e-20", "1", "1", "000RD000102"},
        {"D", "0.00125", "1", "1", "000RD012502"},
    };
    for (const Case& c : cases) {
        QString ref = "R", device = "0", type = c.type, operand = c.operand, lenght = c.lenght;
        driver->IdecRead(ref, device, type, operand, lenght);
        EXPECT_EQ(lenght, c.writtenBack) << c.type.toStdString() << c.lenght.toStdString();
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(line->lastSent(), ENQ + c.frameBody + frames::Calc_BCC(ENQ + c.frameBody))
            << c.frameBody.toStdString();
        // Clearing the busy flag by hand lets the next case send without waiting for a reply.
        driver->setBusy_Flag(false);
    }
}

TEST_F(Requests, DeviceWithoutNumberIsDeviceZero) {
    read("R", "abc", "D", "0", "1");
    // Non-numeric device text gives device field 000, as device 0 would.
    EXPECT_EQ(line->lastSent(), ENQ + "000RD000002" + frames::Calc_BCC(ENQ + "000RD000002"));
}

TEST_F(Requests, WriteFramesFollowTheirDataType) {
    struct Case {
        QString type, operand, data, lenght, frameBody, typeAfter;
    };
    const Case cases[] = {
        {"q", "5", "00001", "1", "000Wy00051", "y"},
        {"q", "5", "00000", "1", "000Wy00050", "y"},
        {"D", "15", "01000", "1", "000WD00150203E8", "D"},
        {"D", "0", "0000100002", "2", "000WD00000400010002", "D"},
        {"X", "0", "04660", "1", "000WX0000023412", "X"},
        {"I", "0", "00001", "1", "000WX0000020100", "X"},
        {"D", "10000", "01000", "1", "000WA27100203E8", "D"},
        {"D", "0", "12", "1", "000WD0000022EE0", "D"},
        {"W", "0", "12", "1", "000WW0000022000", "W"},
        {"D", "0", "70000", "1", "000WD0000021170", "D"},
        {"W", "0", "70000", "1", "000WW0000020000", "W"},
        {"D", "0", "   -1", "1", "000WD000002FFFF", "D"},
        {"y", "5", "abcde", "1", "000Wy00050", "y"},
        {"D", "0", "", "0", "000WD0000020000", "D"},
        // A decimal word is the last four characters of the value's plain decimal text, never an exponent:
        // 15000000 and 0.000000001.
        {"W", "0", "1.5E7", "1", "000WW0000020000", "W"},
        {"W", "0", "1E-09", "1", "000WW0000020001", "W"},
        {"W", "0", "-1E-7", "1", "000WW0000020001", "W"},
    };
    for (const Case& c : cases) {
        QString ref = "W", device = "0", type = c.type, operand = c.operand, data = c.data, lenght = c.lenght;
        driver->IdecWrite(ref, device, type, operand, data, lenght);
        EXPECT_EQ(type, c.typeAfter) << c.frameBody.toStdString();
        EXPECT_EQ(line->lastSent(), ENQ + c.frameBody + frames::Calc_BCC(ENQ + c.frameBody))
            << c.frameBody.toStdString();
        EXPECT_EQ(data, c.data); // PLC_DATA is not written back
        driver->setBusy_Flag(false);
    }
}

TEST_F(Requests, SetQ5IsSentAsYAndReportedAsQ) {
    QString ref = "SET_Q", device = "0", type = "q", operand = "5", data = "00001", lenght = "1";
    driver->IdecWrite(ref, device, type, operand, data, lenght);
    // The alias step rewrites the caller's type to y and sets Alias_Flag. The write event then
    // reports q, as the request was made.
    EXPECT_EQ(type, QStringLiteral("y"));
    EXPECT_TRUE(IdecDriverInternals::Alias_Flag(*driver));
    EXPECT_EQ(line->lastSent(), ENQ + "000Wy00051" + "2F" + CR);
    line->deliver(ACK + "00036" + CR);
    EXPECT_EQ(host.events(), QStringList({"busy 1", "write SET_Q|0|q|0", "busy 0"}));
}

TEST_F(Requests, AliasFlagGovernsLaterReadsUntilAPlainWrite) {
    // A write of type Q sets the alias flag, so the following read of Y is reported as Q.
    write("Q", "0", "Q", "0", "00001", "1");
    line->deliver(reply("00"));
    host.clear();
    read("R", "0", "Y", "0", "1");
    line->deliver(reply("000" + QStringLiteral("0100")));
    EXPECT_EQ(host.events().value(1), QStringLiteral("read R|0|Q|00001|0"));

    // A plain D write clears the flag, and after it a Y read is reported as Y.
    write("D", "0", "D", "0", "00001", "1");
    EXPECT_FALSE(IdecDriverInternals::Alias_Flag(*driver));
    line->deliver(reply("00"));
    host.clear();
    read("R", "0", "Y", "0", "1");
    line->deliver(reply("000" + QStringLiteral("0100")));
    EXPECT_EQ(host.events().value(1), QStringLiteral("read R|0|Y|00001|0"));

    // A refused write after the alias step leaves the flag as that step set it.
    write("Q2", "0", "q", "5", "00002", "1");
    EXPECT_TRUE(IdecDriverInternals::Alias_Flag(*driver));
    write("Z", "0", "Z", "0", "00001", "1");
    EXPECT_FALSE(IdecDriverInternals::Alias_Flag(*driver));
}

// Replies of every kind to a read and to a write: event, arguments and order of effects.
struct ReplyCase {
    const char* name;
    bool toWrite;
    QString body; // reply without ACK; BCC added unless `raw`
    bool raw;
    QStringList expected;
};

class Replies : public Requests, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(Replies, EndTheRequestInTheirOrder) {
    const ReplyCase& c = GetParam();
    driver->setBeepenabled(true);
    if (c.toWrite) {
        // Device 31 is used so that a good read's reply device field, 1F, decodes back to 31.
        write("REF", "31", "D", "15", "01000", "1");
    } else {
        read("REF", "31", "D", "10", "1");
    }
    host.clear();
    // Raw cases go on the line exactly as written. The others are wrapped by reply().
    line->deliver(c.raw ? c.body : reply(c.body));
    EXPECT_EQ(host.log, c.expected);
    EXPECT_TRUE(idle());
    EXPECT_FALSE(IdecDriverInternals::Drout_Overtime(*driver).isActive());
    EXPECT_TRUE(IdecDriverInternals::Rx_Buffer(*driver).isEmpty());
}

// The effects that end every request: the busy notification, then the "busy 0" event.
const QStringList kEnd = {"changed Busy_Flag", "busy 0"};

INSTANTIATE_TEST_SUITE_P(
    Paths, Replies,
    ::testing::Values(
        ReplyCase{"read_good", false, "1F01234", false, QStringList{"read REF|31|D|04660|0"} + kEnd},
        ReplyCase{"write_good", true, "000", false, QStringList{"write REF|0|D|0"} + kEnd},
        ReplyCase{"write_good_with_data", true, "0001234", false, QStringList{"write REF|0|D|0"} + kEnd},
        ReplyCase{"read_bad_bcc", false, ACK + "0001234" + "33" + CR, true,
                  QStringList{"beep"} + kEnd + QStringList{"read REF|31|D|   -1|27"}},
        ReplyCase{"read_lowercase_bcc", false, ACK + "0000009" + frames::Calc_BCC(ACK + "0000009").toLower(),
                  true, QStringList{"beep"} + kEnd + QStringList{"read REF|31|D|   -1|27"}},
        ReplyCase{"write_bad_bcc", true, ACK + "000" + "00" + CR, true,
                  QStringList{"beep"} + kEnd + QStringList{"write REF|31|D|26"}},
        ReplyCase{"read_error_06", false, ACK + "002" + "06" + CR, true,
                  QStringList{"beep", "read REF|31|D|   -1|23"} + kEnd},
        ReplyCase{"read_error_07", false, ACK + "002" + "07xx" + CR, true,
                  QStringList{"beep", "read REF|31|D|   -1|24"} + kEnd},
        ReplyCase{"read_error_08", false, ACK + "002" + "08" + CR, true,
                  QStringList{"beep", "read REF|31|D|   -1|25"} + kEnd},
        ReplyCase{"write_error_06", true, ACK + "002" + "06" + CR, true,
                  QStringList{"beep", "write REF|31|D|20"} + kEnd},
        ReplyCase{"write_error_07", true, ACK + "002" + "07" + CR, true,
                  QStringList{"beep", "write REF|31|D|21"} + kEnd},
        ReplyCase{"write_error_08", true, ACK + "002" + "08" + CR, true,
                  QStringList{"beep", "write REF|31|D|22"} + kEnd},
        ReplyCase{"read_error_other_code", false, ACK + "002" + "01" + CR, true, QStringList{"beep"} + kEnd},
        ReplyCase{"read_lone_cr", false, CR, true, QStringList{"beep", "read REF|31|D|   -1|19"} + kEnd},
        ReplyCase{"write_lone_cr", true, CR, true, QStringList{"beep", "write REF|31|D|18"} + kEnd},
        ReplyCase{"read_not_ack", false,
                  "\x15"
                  "0001234" +
                      CR,
                  true, QStringList{"beep", "read REF|31|D|   -1|19"} + kEnd},
        ReplyCase{"read_short_data", false, "000123", false,
                  QStringList{"beep", "read REF|31|D|   -1|19"} + kEnd},
        ReplyCase{"read_long_data", false, "00012345678", false,
                  QStringList{"beep", "read REF|31|D|   -1|19"} + kEnd},
        ReplyCase{"two_frames_in_one_chunk", false, ACK + "0001234" + "32" + CR + ACK + "0005678" + "3A" + CR,
                  true, QStringList{"beep"} + kEnd + QStringList{"read REF|31|D|   -1|27"}}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST_F(Requests, NoBeepWhenBeepIsOff) {
    driver->setBeepenabled(false);
    read("R", "0", "D", "0", "1");
    line->deliver(CR);
    // A lone CR still raises the read with 19, but without a beep.
    EXPECT_EQ(host.count("beep"), 0);
    EXPECT_EQ(host.events().value(1), QStringLiteral("read R|0|D|   -1|19"));
}

TEST_F(Requests, ChunkWithCharactersAfterCrWaitsForTheNextCr) {
    read("R", "0", "D", "0", "1");
    host.clear();
    const QString good = reply("0001234");
    // The chunk ends in "xy", not CR, so the complete frame inside it is not processed yet.
    line->deliver(good + "xy");
    EXPECT_TRUE(host.log.isEmpty());
    EXPECT_TRUE(driver->Busy_Flag());
    line->deliver(QString(CR));
    // The buffer now ends in "xy" CR: its last three characters are no block check code.
    EXPECT_EQ(host.events(), QStringList({"busy 0", "read R|0|D|   -1|27"}));
    EXPECT_TRUE(idle());
}

TEST_F(Requests, FrameBeforeAnyCommandCountsAsARead) {
    // A good frame with no command sent ends busy but raises no event. A lone CR afterwards is
    // reported as a read with empty reference and type and device 0.
    line->deliver(reply("0001234"));
    EXPECT_EQ(host.log, kEnd);
    line->deliver(CR);
    EXPECT_EQ(host.events().value(1), QStringLiteral("read |0||   -1|19"));
}

TEST_F(Requests, BitReadIsDecodedAsOneField) {
    read("B", "0", "y", "5", "1");
    // The frame is ENQ, nine characters "000Ry0005", two check characters and CR, 13 in all, with
    // no count field.
    EXPECT_EQ(line->lastSent().size(), 13);
    line->deliver(reply("0001"));
    EXPECT_EQ(host.events().value(1), QStringLiteral("read B|0|y|00001|0"));
    read("B", "0", "y", "5", "1");
    line->deliver(reply("0000"));
    EXPECT_EQ(host.events().value(4), QStringLiteral("read B|0|y|00000|0"));
}

TEST_F(Requests, TimeoutEndsAReadNotBeforeOverTime) {
    driver->setOverTime("60");
    QElapsedTimer clock;
    clock.start();
    read("Read_DR10-19", "10", "D", "10", "10");
    // The partial reply never completes. The timeout clears it with the buffer and then reports 29
    // after busy 0 and the beep.
    line->deliver(ACK + "0A0"); // part of a reply: dropped with the buffer
    host.clear();
    ASSERT_TRUE(waitFor([&] { return idle(); }));
    EXPECT_GE(clock.elapsed(), 60);
    EXPECT_EQ(host.log,
              QStringList({"changed Busy_Flag", "busy 0", "beep", "read Read_DR10-19|10|D|   -1|29"}));
    EXPECT_TRUE(IdecDriverInternals::Rx_Buffer(*driver).isEmpty());
    EXPECT_FALSE(IdecDriverInternals::Drout_Overtime(*driver).isActive());
}

TEST_F(Requests, ClosingThePortLeavesTheRequestToItsTimeout) {
    driver->setOverTime("40");
    QElapsedTimer clock;
    clock.start();
    read("R", "0", "D", "0", "1");
    host.clear();
    QString error;
    // Opening with "0" closes the port without ending the request.
    driver->Open_Port("0", error);
    ASSERT_EQ(error, QStringLiteral("0"));
    ASSERT_FALSE(IdecDriverInternals::comm(*driver).PortOpen());
    // Closing ends nothing: the request stays in flight with its timer armed, and nothing is raised.
    EXPECT_TRUE(driver->Busy_Flag());
    EXPECT_TRUE(IdecDriverInternals::Drout_Overtime(*driver).isActive());
    EXPECT_TRUE(host.log.isEmpty());

    ASSERT_TRUE(waitFor([&] { return idle(); }));
    EXPECT_GE(clock.elapsed(), 40);
    EXPECT_EQ(host.log, QStringList({"changed Busy_Flag", "busy 0", "beep", "read R|0|D|   -1|29"}));
}

TEST_F(Requests, TimeoutOfAWriteReportsTheAliasAndTheExtendedType) {
    driver->setOverTime("20");
    // On timeout a write reports 30 with the type the caller gave, here i, even though the alias
    // step rewrote it.
    write("SET_Q", "0", "i", "5", "00001", "1");
    ASSERT_TRUE(waitFor([&] { return idle(); }));
    EXPECT_EQ(host.events().back(), QStringLiteral("write SET_Q|0|i|30"));
    read("EXT", "0", "D", "10000", "1");
    ASSERT_TRUE(waitFor([&] { return idle(); }));
    // A read of D at operand 10000 reports type A on timeout.
    EXPECT_EQ(host.events().back(), QStringLiteral("read EXT|0|A|   -1|29"));
}

TEST_F(Requests, SendFailureIsSixteenThenTheTimeout) {
    driver->setOverTime("30");
    QString error;
    driver->Open_Port("0", error);
    ASSERT_EQ(error, QStringLiteral("0"));
    host.clear();
    read("R", "0", "D", "0", "10");
    // With the port closed the send fails at once with 16. It is reported as a write event with
    // empty device and type even for a read, and the request stays busy until its timeout.
    EXPECT_EQ(host.log, QStringList({"changed Busy_Flag", "busy 1", "beep", "write R|||16"}));
    EXPECT_TRUE(driver->Busy_Flag());
    EXPECT_EQ(IdecDriverInternals::Last_Command(*driver), ENQ + "000RD00001426" + CR);
    ASSERT_TRUE(waitFor([&] { return idle(); }));
    EXPECT_EQ(host.log.mid(4), QStringList({"changed Busy_Flag", "busy 0", "beep", "read R|0|D|   -1|29"}));

    host.clear();
    write("W", "0", "D", "0", "00001", "1");
    ASSERT_TRUE(waitFor([&] { return idle(); }));
    EXPECT_EQ(host.events(), QStringList({"busy 1", "write W|||16", "busy 0", "write W|0|D|30"}));
}

TEST_F(Requests, TwoTimeoutsGiveOneEventEach) {
    driver->setOverTime("15");
    read("A", "0", "D", "0", "1");
    ASSERT_TRUE(waitFor([&] { return idle(); }));
    read("B", "0", "D", "0", "1");
    ASSERT_TRUE(waitFor([&] { return idle(); }));
    // An extra 60 ms with no further events shows that neither timer fires a second time.
    waitFor([] { return false; }, 60);
    EXPECT_EQ(host.events(), QStringList({"busy 1", "busy 0", "read A|0|D|   -1|29", "busy 1", "busy 0",
                                          "read B|0|D|   -1|29"}));
}

TEST_F(Requests, LateReplyIsTakenAgainstTheLastCommand) {
    driver->setOverTime("15");
    read("A", "0", "D", "0", "1");
    ASSERT_TRUE(waitFor([&] { return idle(); }));
    host.clear();
    // A reply arriving after the timeout is still decoded against the last command and reported as
    // read A with 04660.
    line->deliver(reply("0001234"));
    EXPECT_EQ(host.log, QStringList({"read A|0|D|04660|0"}) + kEnd);
}

TEST_F(Requests, BusyFlagWritesForceTheStateWithoutEvents) {
    read("R", "0", "D", "0", "1");
    host.clear();
    // Text that is not a boolean throws a type mismatch and leaves the flag as it was.
    EXPECT_THROW(driver->setBusy_Flag(QStringLiteral("maybe")), VarnokError);
    EXPECT_TRUE(driver->Busy_Flag());
    try {
        driver->setBusy_Flag(QStringLiteral("maybe"));
    } catch (const VarnokError& error) {
        EXPECT_EQ(error.number(), kErrTypeMismatch);
    }
    // Each accepted write logs only "changed Busy_Flag", never a busy event, and "-1" counts as
    // true.
    driver->setBusy_Flag(0);
    EXPECT_FALSE(driver->Busy_Flag());
    EXPECT_TRUE(IdecDriverInternals::Drout_Overtime(*driver).isActive()); // the timer keeps running
    driver->setBusy_Flag(QStringLiteral("True"));
    EXPECT_TRUE(driver->Busy_Flag());
    driver->setBusy_Flag(QStringLiteral("0"));
    EXPECT_FALSE(driver->Busy_Flag());
    driver->setBusy_Flag(QStringLiteral("-1"));
    EXPECT_TRUE(driver->Busy_Flag());
    EXPECT_EQ(host.log, QStringList({"changed Busy_Flag", "changed Busy_Flag", "changed Busy_Flag",
                                     "changed Busy_Flag"}));
}

TEST_F(Requests, OverTimePutFollowsItsRule) {
    struct Case {
        QString text;
        int stored;
    };
    // Values of 0 or less, above 65535, non-numeric or empty fall back to 500. Fractions round
    // half to even, so 1.5 and 2.5 both give 2, and 0.5 rounds to 0 and so gives 500. Leading
    // zeros and surrounding spaces are accepted.
    const Case cases[] = {{"0", 500},       {"-5", 500},      {"abc", 500},  {"", 500},  {"65536", 500},
                          {"65535", 65535}, {"40000", 40000}, {"1", 1},      {"1.5", 2}, {"2.5", 2},
                          {"0.5", 500},     {"0250", 250},    {" 300 ", 300}};
    for (const Case& c : cases) {
        driver->setOverTime(c.text);
        EXPECT_EQ(IdecDriverInternals::overTimeValue(*driver), c.stored) << c.text.toStdString();
        EXPECT_EQ(IdecDriverInternals::Drout_Overtime(*driver).interval(), c.stored);
        EXPECT_EQ(driver->OverTime(), QString::number(c.stored));
    }
    host.clear();
    driver->setOverTime("250");
    // Text that starts numeric but holds other characters throws a type mismatch, unlike "abc",
    // which gives 500.
    for (const QString& bad : {QStringLiteral("12ab"), QStringLiteral("1 2")}) {
        try {
            driver->setOverTime(bad);
            ADD_FAILURE() << "no error for " << bad.toStdString();
        } catch (const VarnokError& error) {
            EXPECT_EQ(error.number(), kErrTypeMismatch);
        }
    }
    EXPECT_EQ(driver->OverTime(), QStringLiteral("250"));
    // Only the put of "250" notifies the host. The two throwing puts notify nothing.
    EXPECT_EQ(host.log, QStringList({"changed OverTime"}));
}

// Hosts call back into the control from inside its events.
TEST_F(Requests, RequestFromBusyOneHandlerIsRefused) {
    host.onEvent = [&](int id, const QStringList& args) {
        if (id == eventid::ReplyIdecBusy && args[0] == "1") {
            // A request started from the "busy 1" event is refused with 10, and only the outer
            // frame is sent.
            read("Inner", "0", "D", "0", "1");
        }
    };
    read("Outer", "0", "D", "0", "1");
    host.onEvent = nullptr;
    EXPECT_EQ(host.events(), QStringList({"busy 1", "read Inner|0|D|   -1|10"}));
    EXPECT_EQ(line->sent.size(), 1);
    EXPECT_EQ(IdecDriverInternals::Current_Reference(*driver), QStringLiteral("Outer"));
}

TEST_F(Requests, RequestFromDataEventIsRefusedAndFromBusyZeroAccepted) {
    host.onEvent = [&](int id, const QStringList& args) {
        if (id == eventid::ReplyIdecRead && args[0] == "A") {
            read("FromData", "0", "D", "0", "1");
        }
        if (id == eventid::ReplyIdecBusy && args[0] == "0" && line->sent.size() == 1) {
            // The line->sent.size() == 1 guard limits this to the first busy 0. A request started
            // there is accepted and leaves the control busy with FromBusy0.
            read("FromBusy0", "0", "D", "1", "1");
        }
    };
    read("A", "0", "D", "0", "1");
    line->deliver(reply("0001234"));
    host.onEvent = nullptr;
    EXPECT_EQ(host.events(), QStringList({"busy 1", "read A|0|D|04660|0", "read FromData|0|D|   -1|10",
                                          "busy 0", "busy 1"}));
    EXPECT_TRUE(driver->Busy_Flag());
    EXPECT_EQ(line->sent.size(), 2);
    EXPECT_EQ(IdecDriverInternals::Current_Reference(*driver), QStringLiteral("FromBusy0"));
}

TEST_F(Requests, BadBccEventKeepsItsOwnRequestWhenTheNextStartsFromBusyZero) {
    host.onEvent = [&](int id, const QStringList& args) {
        if (id == eventid::ReplyIdecBusy && args[0] == "0" && line->sent.size() == 1) {
            write("Next", "0", "Q", "1", "00001", "1");
        }
    };
    read("First", "0", "D", "0", "1");
    line->deliver(ACK + "0001234" + "00" + CR);
    host.onEvent = nullptr;
    // The bad check code event comes after the next request's "busy 1", yet it still reports
    // First, its own request.
    EXPECT_EQ(host.events(), QStringList({"busy 1", "busy 0", "busy 1", "read First|0|D|   -1|27"}));
}

TEST_F(Requests, TimeoutReportsItsOwnRequestWhenTheNextStartsFromBusyZero) {
    driver->setOverTime("15");
    host.onEvent = [&](int id, const QStringList& args) {
        if (id == eventid::ReplyIdecBusy && args[0] == "0" && line->sent.size() == 1) {
            write("Next", "3", "Q", "1", "00001", "1");
        }
    };
    read("First", "0", "D", "0", "1");
    // The timed-out First is reported after Next has already started, and Next stays in flight.
    ASSERT_TRUE(waitFor([&] { return host.events().size() >= 4; }));
    host.onEvent = nullptr;
    EXPECT_EQ(host.events().mid(0, 4),
              QStringList({"busy 1", "busy 0", "busy 1", "read First|0|D|   -1|29"}));
    EXPECT_TRUE(driver->Busy_Flag());
    EXPECT_EQ(IdecDriverInternals::Current_Reference(*driver), QStringLiteral("Next"));
}

TEST_F(Requests, ReleaseFromInsideAnEventStopsEverything) {
    auto* sink = &host;
    int after = 0;
    host.onEvent = [&](int id, const QStringList&) {
        if (driver == nullptr) {
            ++after;
            return;
        }
        if (id == eventid::ReplyIdecRead) {
            driver->release();
            // Clearing the pointer makes TearDown's delete do nothing and lets the handler count
            // any event that arrives after the release.
            driver = nullptr;
        }
    };
    read("A", "0", "D", "0", "1");
    line->deliver(reply("0001234"));
    // Waiting 30 ms gives any queued work time to run. No event may follow the release, not even
    // busy 0.
    waitFor([] { return false; }, 30);
    EXPECT_EQ(after, 0);
    EXPECT_EQ(sink->events(), QStringList({"busy 1", "read A|0|D|04660|0"}));
}

// Bad input on the line never leaves the control busy past its timeout, nor grows memory.
TEST_F(Requests, GarbageOnTheLineIsBoundedAndEndsByTimeout) {
    driver->setOverTime("40");
    read("R", "0", "D", "0", "1");
    QByteArray noise(100000, '\0');
    for (int i = 0; i < noise.size(); ++i) {
        // Every 13th byte is 0xFF. The others spread over 0x20 and up through the prime step 7919.
        noise[i] = static_cast<char>(i % 13 == 0 ? 0xFF : 0x20 + (i * 7919) % 200);
        if (noise[i] == '\r') {
            noise[i] = 'x';
        }
    }
    // Fifty chunks of 2000 bytes. The receive buffer must never grow past kRxBufferLimit, whatever
    // arrives.
    for (int i = 0; i < 50; ++i) {
        line->deliver(noise.mid(i * 2000, 2000));
        EXPECT_LE(IdecDriverInternals::Rx_Buffer(*driver).size(), IdecDriverInternals::kRxBufferLimit);
    }
    ASSERT_TRUE(waitFor([&] { return idle(); }));
    EXPECT_EQ(host.events().back(), QStringLiteral("read R|0|D|   -1|29"));
    EXPECT_TRUE(IdecDriverInternals::Rx_Buffer(*driver).isEmpty());

    // The next request works.
    read("S", "0", "D", "0", "1");
    line->deliver(reply("0000042"));
    // The reply word 0042 hex is 66, so S reads "00066". The second-to-last event is checked
    // because busy 0 follows it.
    EXPECT_EQ(host.events().at(host.events().size() - 2), QStringLiteral("read S|0|D|00066|0"));
}

TEST_F(Requests, OverlongReplyIsUnrecognised) {
    read("R", "0", "D", "0", "1");
    QString body = "000" + QString(3000, QLatin1Char('A'));
    // A body of 3000 characters is not accepted as a reply. It ends as code 19 with the control
    // idle.
    line->deliver(reply(body));
    EXPECT_TRUE(idle());
    EXPECT_TRUE(host.events().contains("read R|0|D|   -1|19"));
}

} // namespace
