// The control against the simulated controller over a real pseudo-terminal: every road a request can take.

#include <varnok/idec_driver.h>

#include "recording_host.h"
#include "sim_process.h"

#include <vector>

#include <gtest/gtest.h>

using namespace varnok;
using varnok::test::RecordingHost;
using varnok::test::SimProcess;
using varnok::test::waitFor;

namespace {

// Each test calls start() to launch its own simulator and driver, and the driver's events collect
// in host. finish() turns one request's events into its single result line.
class ControlOnSim : public ::testing::Test {
protected:
    void TearDown() override {
        // The port is set to "0" (start() opens it with "1"), and what that reports is ignored.
        // The driver is deleted before the simulator is stopped.
        if (driver != nullptr) {
            QString error;
            driver->Open_Port("0", error);
            delete driver;
        }
        sim.stop();
        // Unsetting the variable keeps this test's pseudo-terminal from leaking into the next
        // test.
        qunsetenv("VARNOK_COM1");
    }

    void start(const QStringList& simArgs = {}) {
        QString error;
        ASSERT_TRUE(sim.start(simArgs, &error)) << error.toStdString();
        // The variable is set before Open_Port below, which opens COM1 through it.
        qputenv("VARNOK_COM1", sim.device().toLocal8Bit());
        driver = new Idec_driver(&host);
        driver->setEventSink(&host);
        // The late-reply test lowers this to "60", below the simulator's 250 ms delay, so that its
        // reply misses the deadline.
        driver->setOverTime("300");
        QString outcome;
        driver->Open_Port("1", outcome);
        ASSERT_EQ(outcome, QStringLiteral("0"));
        // Drops the events raised while opening, so that finish() sees only the events of its own
        // request.
        host.clear();
    }

    // Runs one request to its end and returns its result event (the last read or write event).
    QString finish() {
        // Both conditions are needed: the request must no longer be busy, and it must have raised
        // at least one event.
        const bool ended = waitFor([&] { return !driver->Busy_Flag() && !host.events().isEmpty(); }, 5000);
        EXPECT_TRUE(ended) << "the request never ended";
        // Events that follow the busy "0" on some paths are raised within the same notification.
        QString last;
        // For example, "busy 1", "read R|0|D|00042|0", "busy 0" gives "read R|0|D|00042|0". If
        // only busy events arrived, the result is an empty string.
        for (const QString& event : host.events()) {
            if (!event.startsWith(QLatin1String("busy "))) {
                last = event;
            }
        }
        host.clear();
        return last;
    }
    QString read(QString type, QString operand, QString count, QString device = "0") {
        QString ref = "R";
        driver->IdecRead(ref, device, type, operand, count);
        return finish();
    }
    QString write(QString type, QString operand, QString data, QString count = "1", QString device = "0") {
        QString ref = "W";
        driver->IdecWrite(ref, device, type, operand, data, count);
        return finish();
    }

    SimProcess sim;
    // One operand of the simulator's memory, or -1 when it refused.
    int simValue(const char* type, int operand) {
        const std::vector<int> values = sim.get(QString::fromLatin1(type), operand);
        return values.empty() ? -1 : values.front();
    }
    RecordingHost host;
    Idec_driver* driver = nullptr;
};

TEST_F(ControlOnSim, ReadsWhatTheControllerHolds) {
    start();
    // Each word is read back as five digits: 0 gives 00000, 1 gives 00001 and 4660 gives 04660.
    // All ten are joined into one field.
    ASSERT_EQ(sim.command("set D 10 0 1 4660 65535 32768 9 10 11 12 13"), "ok");
    EXPECT_EQ(read("D", "10", "10"),
              "read R|0|D|" + QString("00000000010466065535327680000900010000110001200013") + "|0");
}

TEST_F(ControlOnSim, WordWritesRoundTripForEveryWritableType) {
    start({"--read-only="});
    struct Case {
        QString type;
        QString value;    // as the host writes it, five characters
        int stored;       // what the controller holds
        QString readBack; // as the host reads it back
    };
    // "L" written as "   -1" is stored as 65535, which is -1 taken as a 16-bit two's complement
    // word. Every other type stores and reads back the five-digit number unchanged.
    const Case cases[] = {
        {"W", "01234", 1234, "01234"},  {"X", "04660", 4660, "04660"}, {"Y", "00001", 1, "00001"},
        {"M", "65535", 65535, "65535"}, {"O", "00256", 256, "00256"},  {"R", "32768", 32768, "32768"},
        {"D", "01000", 1000, "01000"},  {"T", "00042", 42, "00042"},   {"C", "00007", 7, "00007"},
        {"c", "00300", 300, "00300"},   {"t", "09999", 9999, "09999"}, {"L", "   -1", 65535, "65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type.toStdString());
        // Each type is checked three ways at operand 20: the driver's write result, the
        // simulator's memory read directly, and a read back through the driver.
        EXPECT_EQ(write(c.type, "20", c.value), "write W|0|" + c.type + "|0");
        EXPECT_EQ(simValue(c.type.toLatin1().constData(), 20), c.stored);
        EXPECT_EQ(read(c.type, "20", "1"), "read R|0|" + c.type + "|" + c.readBack + "|0");
    }
    // Several words at once, in order.
    EXPECT_EQ(write("D", "100", "000010000200003", "3"), "write W|0|D|0");
    EXPECT_EQ(sim.command("get D 100 3"), "ok 1 2 3");
    EXPECT_EQ(read("D", "100", "3"), "read R|0|D|000010000200003|0");
}

TEST_F(ControlOnSim, BitSetAndResetReadBack) {
    start();
    EXPECT_EQ(write("q", "5", "00001"), "write W|0|q|0");
    EXPECT_EQ(simValue("y", 5), 1);
    EXPECT_EQ(read("y", "5", "1"), "read R|0|q|00001|0"); // reported with the alias of the last write
    EXPECT_EQ(write("y", "5", "00000"), "write W|0|y|0");
    EXPECT_EQ(simValue("y", 5), 0);
    EXPECT_EQ(read("y", "5", "1"), "read R|0|y|00000|0");
}

TEST_F(ControlOnSim, ExtendedDataRegisters) {
    start();
    EXPECT_EQ(write("D", "12345", "00777"), "write W|0|A|0"); // the extended form reports "A"
    EXPECT_EQ(simValue("D", 12345), 777);
    EXPECT_EQ(read("D", "12345", "1"), "read R|0|A|00777|0");
    ASSERT_EQ(sim.command("set D 49999 4660"), "ok");
    EXPECT_EQ(read("D", "49999", "1"), "read R|0|A|04660|0");
}

TEST_F(ControlOnSim, ErrorRepliesReachTheHostAsTheirCodes) {
    start();
    // Inputs are read-only in the simulator: "08".
    EXPECT_EQ(write("I", "0", "00001"), "write W|0|I|22");
    // An unknown data type and an area overrun: "07".
    EXPECT_EQ(read("Z", "0", "1"), "read R|0|Z|   -1|24");
    // A count of 10 from 9995 reaches operand 10004.
    EXPECT_EQ(read("T", "9995", "10"), "read R|0|T|   -1|24");
    // A negative decimal value is no four-digit field: "06".
    EXPECT_EQ(write("W", "0", "   -5"), "write W|0|W|20");
    // Injected error codes.
    ASSERT_EQ(sim.command("fault error-code 07"), "ok");
    ASSERT_EQ(sim.command("fault error 1"), "ok");
    EXPECT_EQ(write("D", "0", "00001"), "write W|0|D|21");
    ASSERT_EQ(sim.command("fault error-code 01"), "ok");
    QString ref = "R", device = "0", type = "D", operand = "0", count = "1";
    // The events are checked directly here, because finish() would give an empty string and could
    // not tell that no reply event came.
    driver->IdecRead(ref, device, type, operand, count);
    ASSERT_TRUE(waitFor([&] { return !driver->Busy_Flag(); }));
    EXPECT_EQ(host.events(), QStringList({"busy 1", "busy 0"})); // another code: no reply event
}

TEST_F(ControlOnSim, DroppedReplyTimesOutAndTheNextRequestSucceeds) {
    start();
    ASSERT_EQ(sim.command("set D 0 42"), "ok");
    // The drop stays in force until "fault off", so the write after the read fails too, with a
    // different code. Only after "fault off" does the read return 42.
    ASSERT_EQ(sim.command("fault drop 1"), "ok");
    EXPECT_EQ(read("D", "0", "1"), "read R|0|D|   -1|29");
    EXPECT_EQ(write("D", "1", "00005"), "write W|0|D|30");
    ASSERT_EQ(sim.command("fault off"), "ok");
    EXPECT_EQ(read("D", "0", "1"), "read R|0|D|00042|0");
}

TEST_F(ControlOnSim, SilentDeviceTimesOut) {
    start();
    EXPECT_EQ(read("D", "0", "1", "5"), "read R|5|D|   -1|29");
}

TEST_F(ControlOnSim, CorruptedBlockCheckCode) {
    start();
    ASSERT_EQ(sim.command("fault corrupt-bcc 1"), "ok");
    EXPECT_EQ(read("D", "0", "10"), "read R|0|D|   -1|27");
    EXPECT_EQ(write("D", "0", "00001"), "write W|0|D|26");
}

TEST_F(ControlOnSim, ReplySplitIntoManyChunks) {
    start();
    ASSERT_EQ(sim.command("set D 0 1 2 3 4 5 6 7 8 9 10"), "ok");
    ASSERT_EQ(sim.command("fault split 1"), "ok");
    // Ten rounds, so that split replies are handled again and again, not just once.
    for (int round = 0; round < 10; ++round) {
        EXPECT_EQ(read("D", "0", "10"), "read R|0|D|00001000020000300004000050000600007000080000900010|0");
    }
}

TEST_F(ControlOnSim, NoiseBeforeAReplyMakesItUnrecognised) {
    start();
    ASSERT_EQ(sim.command("fault noise 1"), "ok");
    EXPECT_EQ(read("D", "0", "1"), "read R|0|D|   -1|19");
    ASSERT_EQ(sim.command("fault off"), "ok");
    EXPECT_EQ(read("D", "0", "1"), "read R|0|D|00000|0");
}

TEST_F(ControlOnSim, LateReplyIsASecondResultForTheRequestThatTimedOut) {
    start();
    driver->setOverTime("60");
    ASSERT_EQ(sim.command("set D 3 1234"), "ok");
    ASSERT_EQ(sim.command("fault delay-ms 250"), "ok");
    ASSERT_EQ(sim.command("fault delay 1"), "ok");
    // Both results carry the ref "Late". The raw events are checked because finish() would stop at
    // the first result.
    QString ref = "Late", device = "0", type = "D", operand = "3", count = "1";
    driver->IdecRead(ref, device, type, operand, count);
    ASSERT_TRUE(waitFor([&] { return host.events().size() >= 5; }, 3000));
    EXPECT_EQ(host.events(),
              QStringList({"busy 1", "busy 0", "read Late|0|D|   -1|29", "read Late|0|D|01234|0", "busy 0"}));
}

} // namespace
