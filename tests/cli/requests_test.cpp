// varnok read and write against idec-sim: every output format, bit types, write and read back, retries,
// the trace and the statistics, and the exit code of every outcome.

#include "varnok_process.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <gtest/gtest.h>

using namespace varnok::test;

namespace {

// Tests call start() for a simulator, set() to fill its registers and run() for a varnok command,
// and use sim for direct reads and simulator commands.
class CliReadWrite : public VarnokOnSim {};

struct FormatCase {
    const char* name;
    QStringList arguments;
    const char* out;
};

TEST_F(CliReadWrite, ReadPrintsEachFormat) {
    // Devices 0 and 3 are both answered, so one case can read device 3, where D10 holds 7 instead
    // of device 0's 43.
    start({QStringLiteral("--devices"), QStringLiteral("0,3")});
    set(QStringLiteral("D"), 10, {43, 44, 65535});
    set(QStringLiteral("3:D"), 10, {7});
    const QStringList d10 = {"-t", "D", "-r", "10", "-c", "3"};
    // Worked values: 43 is 0x002B in hex, and 65535 read as a signed 16-bit word is -1; json lines
    // hold L where the latency stands, since output is compared through Masked.
    const std::vector<FormatCase> cases = {
        {"text", d10, "D10: 43\nD11: 44\nD12: 65535\n"},
        {"hex", d10 + QStringList{"--hex"}, "D10: 0x002B\nD11: 0x002C\nD12: 0xFFFF\n"},
        {"signed", d10 + QStringList{"--signed"}, "D10: 43\nD11: 44\nD12: -1\n"},
        {"quiet", d10 + QStringList{"-q"}, "43\n44\n65535\n"},
        {"csv", d10 + QStringList{"-o", "csv"}, "operand,value\nD10,43\nD11,44\nD12,65535\n"},
        {"csv hex", d10 + QStringList{"-o", "csv", "--hex"},
         "operand,value\nD10,0x002B\nD11,0x002C\nD12,0xFFFF\n"},
        {"csv quiet", d10 + QStringList{"-o", "csv", "-q"}, "D10,43\nD11,44\nD12,65535\n"},
        {"json", d10 + QStringList{"-o", "json"},
         "{\"device\":0,\"type\":\"D\",\"first\":10,\"values\":[43,44,65535],\"result\":\"0\",\"latency_ms\":"
         "L}\n"},
        {"json signed", d10 + QStringList{"-o", "json", "--signed"},
         "{\"device\":0,\"type\":\"D\",\"first\":10,\"values\":[43,44,-1],\"result\":\"0\",\"latency_ms\":L}"
         "\n"},
        {"other device", {"-d", "3", "-t", "D", "-r", "10"}, "D10: 7\n"},
        {"long options",
         {"--device", "3", "--type", "D", "--first", "10", "--count", "1", "--output", "text"},
         "D10: 7\n"},
    };
    // Each case must exit 0, print exactly its expected text and leave standard error empty; the
    // case name is printed with any failure.
    for (const FormatCase& c : cases) {
        const VarnokRun r = run(QStringLiteral("read"), c.arguments);
        EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.err.toStdString();
        EXPECT_EQ(Masked(r.out).toStdString(), c.out) << c.name;
        EXPECT_TRUE(r.err.isEmpty()) << c.name << ": " << r.err.toStdString();
    }
}

TEST_F(CliReadWrite, BitTypesReadAndWriteSingleBits) {
    // 0x20 in word Y0 sets only bit 5, so of y4, y5 and y6 only y5 reads 1.
    start();
    set(QStringLiteral("Y"), 0, {0x20}); // y5
    VarnokRun r = run(QStringLiteral("read"), {"-t", "y", "-r", "4", "-c", "3"});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, QStringLiteral("y4: 0\ny5: 1\ny6: 0\n"));
    // Bits stay 0 or 1 whatever the word options say.
    r = run(QStringLiteral("read"), {"-t", "q", "-r", "5", "--hex"});
    EXPECT_EQ(r.out, QStringLiteral("q5: 1\n"));
    // Q is Y under another letter, and keeps its letter in the output.
    r = run(QStringLiteral("read"), {"-t", "Q", "-r", "0", "--hex"});
    EXPECT_EQ(r.out, QStringLiteral("Q0: 0x0020\n"));

    // Two values write two neighbouring bits, y5 and y6; sim.get with a lower-case y reads them
    // back bit by bit.
    r = run(QStringLiteral("write"), {"-t", "y", "-r", "5", "0", "1"});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, QStringLiteral("y5: written\ny6: written\n"));
    EXPECT_EQ(sim.get(QStringLiteral("y"), 5, 2), (std::vector<int>{0, 1}));
    r = run(QStringLiteral("write"), {"-t", "m", "-r", "17", "1", "-o", "json"});
    EXPECT_EQ(
        Masked(r.out),
        QStringLiteral(
            "{\"device\":0,\"type\":\"m\",\"first\":17,\"values\":[1],\"result\":\"0\",\"latency_ms\":L}\n"));
    // Bit m17 lands in word M1 as the value 2: 17 is 16 + 1, so it is bit 1 of the second 16-bit
    // word.
    EXPECT_EQ(sim.get(QStringLiteral("M"), 1), (std::vector<int>{2}));
}

TEST_F(CliReadWrite, WriteIsReadBack) {
    start();
    // The "--" ends option parsing so -2 is a value; 0x10 is taken as hexadecimal 16, and -2 is
    // stored as its 16-bit two's complement 65534.
    VarnokRun r = run(QStringLiteral("write"), {"-t", "D", "-r", "15", "1234", "0x10", "--", "-2"});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, QStringLiteral("D15: written\nD16: written\nD17: written\n"));
    EXPECT_EQ(sim.get(QStringLiteral("D"), 15, 3), (std::vector<int>{1234, 16, 65534}));
    r = run(QStringLiteral("read"), {"-t", "D", "-r", "15", "-c", "3", "--signed"});
    EXPECT_EQ(r.out, QStringLiteral("D15: 1234\nD16: 16\nD17: -2\n"));

    // A negative value needs no "--" in front, wherever it stands among the options.
    r = run(QStringLiteral("write"), {"-t", "D", "-r", "16", "-3", "--timeout", "500"});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, QStringLiteral("D16: written\n"));
    // -3 is stored as 65536 - 3 = 65533.
    EXPECT_EQ(sim.get(QStringLiteral("D"), 16), (std::vector<int>{65533}));

    // Data registers above 9999 (the extended form), W in decimal, csv and json of a write.
    r = run(QStringLiteral("write"), {"-t", "D", "-r", "12345", "7", "8", "-o", "csv"});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, QStringLiteral("operand,value\nD12345,7\nD12346,8\n"));
    // The read-back uses -q so that only the two values are compared.
    EXPECT_EQ(run(QStringLiteral("read"), {"-t", "D", "-r", "12345", "-c", "2", "-q"}).out,
              QStringLiteral("7\n8\n"));
    r = run(QStringLiteral("write"), {"-t", "W", "-r", "3", "9999", "-o", "json"});
    EXPECT_EQ(Masked(r.out), QStringLiteral("{\"device\":0,\"type\":\"W\",\"first\":3,\"values\":[9999],"
                                            "\"result\":\"0\",\"latency_ms\":L}\n"));
    EXPECT_EQ(sim.get(QStringLiteral("W"), 3), (std::vector<int>{9999}));
    // -q writes quietly.
    r = run(QStringLiteral("write"), {"-t", "D", "-r", "0", "5", "-q"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    EXPECT_EQ(sim.get(QStringLiteral("D"), 0), (std::vector<int>{5}));
}

// One failure: the simulator commands set before the run, the varnok command and its arguments,
// the exact standard error, and the result the json form must report.
struct FailureCase {
    const char* name;
    QStringList faults; // simulator commands before the run
    QString command;
    QStringList arguments;
    const char* message; // the whole of standard error
    const char* json;    // the json "result"
};

TEST_F(CliReadWrite, ControllerAndLineErrorsExitOneWithTheirMeaning) {
    start();
    // Results 29 and 30 both mean no reply within the timeout, one for a read and one for a write;
    // those cases set no fault but address device 5, which gets no reply here, and a 50 ms timeout
    // keeps the wait short.
    const std::vector<FailureCase> cases = {
        {"controller error 07",
         {"fault error 1", "fault error-code 07"},
         "read",
         {"-t", "D", "-r", "10"},
         "varnok: D10: controller error 07 (address not present)\n",
         "24"},
        {"controller error 06 on a write",
         {"fault error 1", "fault error-code 06"},
         "write",
         {"-t", "D", "-r", "10", "1"},
         "varnok: D10: controller error 06 (malformed frame or wrong block check code)\n",
         "20"},
        // The controller's own refusal; inputs, read only in the data-type table, are refused before the
        // line.
        {"read-only data type",
         {"fault error 1", "fault error-code 08"},
         "write",
         {"-t", "D", "-r", "0", "1"},
         "varnok: D0: controller error 08 (data type cannot be written)\n",
         "22"},
        {"wrong block check code",
         {"fault corrupt-bcc 1"},
         "read",
         {"-t", "D", "-r", "10"},
         "varnok: D10: result 27: wrong block check code in the reply\n",
         "27"},
        {"no reply",
         {},
         "read",
         {"-d", "5", "-t", "D", "-r", "10", "--timeout", "50"},
         "varnok: D10: result 29: no reply within the timeout\n",
         "29"},
        {"no reply to a write",
         {},
         "write",
         {"-d", "5", "-t", "D", "-r", "10", "1", "--timeout", "50"},
         "varnok: D10: result 30: no reply within the timeout\n",
         "30"},
    };
    // Each case sets its faults, runs once in text and once in json, then turns faults off so the
    // next case meets a simulator without faults.
    for (const FailureCase& c : cases) {
        // A simulator command counts as accepted when its reply starts with "ok"; a refused one
        // stops the test, since the case would then check the wrong thing.
        for (const QString& command : c.faults) {
            ASSERT_TRUE(sim.command(command).startsWith(QLatin1String("ok"))) << command.toStdString();
        }
        const VarnokRun text = run(c.command, c.arguments);
        EXPECT_EQ(text.exitCode, 1) << c.name;
        EXPECT_EQ(text.err.toStdString(), c.message) << c.name;
        // In text form a failure prints nothing on standard output; the whole message is on
        // standard error.
        EXPECT_TRUE(text.out.isEmpty()) << c.name << ": " << text.out.toStdString();

        // The json form also exits 1 and carries the outcome in its "result" field.
        const VarnokRun json = run(c.command, c.arguments + QStringList{"-o", "json"});
        EXPECT_EQ(json.exitCode, 1) << c.name;
        EXPECT_TRUE(json.out.contains(QStringLiteral("\"result\":\"%1\"").arg(QLatin1String(c.json))))
            << c.name << ": " << json.out.toStdString();
        // A failed read reports an empty values list; writes are not checked for one.
        if (c.command == QLatin1String("read")) {
            EXPECT_TRUE(json.out.contains(QLatin1String("\"values\":[]"))) << c.name;
        }
        ASSERT_TRUE(sim.command(QStringLiteral("fault off")).startsWith(QLatin1String("ok")));
    }
}

TEST_F(CliReadWrite, ASuccessOnARetryIsASuccess) {
    // With this seed the first reply comes with a wrong block check code.
    const QStringList faulty = {"--corrupt-bcc", "0.5", "--seed", "1"};
    start(faulty);
    // Without retries the one corrupted reply fails the read with result 27.
    const VarnokRun once = run(QStringLiteral("read"), {"-t", "D", "-r", "10"});
    EXPECT_EQ(once.exitCode, 1);
    EXPECT_TRUE(once.err.contains(QLatin1String("result 27"))) << once.err.toStdString();
    // The simulator is stopped and started again with the same seed, so the same fault sequence
    // repeats from its first reply; D10 is set after the restart, on the new simulator.
    sim.stop();

    start(faulty);
    set(QStringLiteral("D"), 10, {99});
    const VarnokRun retried =
        run(QStringLiteral("read"), {"-t", "D", "-r", "10", "--retries", "20", "--stats"});
    EXPECT_EQ(retried.exitCode, 0) << retried.err.toStdString();
    EXPECT_EQ(retried.out, QStringLiteral("D10: 99\n"));
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral(R"(statistics: device 0: 1 requests \(Success 1\), (\d+) retries)"))
            .match(retried.err);
    ASSERT_TRUE(m.hasMatch()) << retried.err.toStdString();
    // At least one retry must be counted, since the first reply was corrupt.
    EXPECT_GE(m.captured(1).toInt(), 1);
}

// A run that timed out leaves its reply on its way; the next run, on the same line, must not print it as the
// answer to its own read. Its first frame waits for the silence guard, which --silence-guard sets.
TEST_F(CliReadWrite, AReplyAnEarlierRunLeftOnItsWayIsNotTheNextRunsAnswer) {
    // Every reply is delayed 600 ms, so the first run, with a 100 ms timeout, gives up while D0's
    // reply of 111 is still on its way.
    start({"--delay", "1", "--delay-ms", "600"});
    set(QStringLiteral("D"), 0, {111});
    set(QStringLiteral("D"), 5, {555});
    const VarnokRun gaveUp = run(QStringLiteral("read"), {"-t", "D", "-r", "0", "--timeout", "100"});
    EXPECT_EQ(gaveUp.exitCode, 1) << gaveUp.err.toStdString();
    // With the delay off, the second run waits up to 1500 ms and must print D5's 555, not the 111
    // left from the first run.
    ASSERT_TRUE(sim.command(QStringLiteral("fault delay 0")).startsWith(QLatin1String("ok")));
    const VarnokRun next = run(QStringLiteral("read"), {"-t", "D", "-r", "5", "--timeout", "1500"});
    EXPECT_EQ(next.exitCode, 0) << next.err.toStdString();
    EXPECT_EQ(next.out.toStdString(), "D5: 555\n");

    // A guard longer than the timeout: the run lasts at least that long.
    QElapsedTimer clock;
    clock.start();
    // The run must take at least 1200 ms and still succeed, so the wait for the guard does not use
    // up the reply timeout.
    const VarnokRun guarded = run(QStringLiteral("read"), {"-t", "D", "-r", "5", "--silence-guard", "1200"});
    EXPECT_GE(clock.elapsed(), 1200);
    EXPECT_EQ(guarded.exitCode, 0) << guarded.err.toStdString();
    EXPECT_EQ(guarded.out.toStdString(), "D5: 555\n");
}

TEST_F(CliReadWrite, TraceAndStatisticsGoToStandardError) {
    start();
    set(QStringLiteral("D"), 10, {43});
    // Standard output holds only the value; standard error holds exactly three lines: the frame
    // sent, the frame received and the statistics.
    const VarnokRun r = run(QStringLiteral("read"), {"-t", "D", "-r", "10", "--trace", "--stats"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, QStringLiteral("D10: 43\n"));
    const QStringList lines = r.err.split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3) << r.err.toStdString();
    // The regexes check only the shape of each trace line: a time with three decimals, the
    // direction sign, and the frame with control characters in angle brackets; each dot accepts
    // any one character.
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^trace +\d+\.\d{3} > <ENQ>000RD001002..<CR>$)"))
                    .match(lines[0])
                    .hasMatch())
        << lines[0].toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^trace +\d+\.\d{3} < <ACK>000002B..<CR>$)"))
                    .match(lines[1])
                    .hasMatch())
        << lines[1].toStdString();
    // Only the start of the statistics line is fixed; anything after the received count may vary.
    EXPECT_TRUE(lines[2].startsWith(
        QLatin1String("statistics: device 0: 1 requests (Success 1), 0 retries, 15 bytes sent, 11 received")))
        << lines[2].toStdString();

    // Without --trace the line is quiet on standard error.
    EXPECT_TRUE(run(QStringLiteral("read"), {"-t", "D", "-r", "10"}).err.isEmpty());
}

TEST_F(CliReadWrite, ComPortsMapThroughTheirVariables) {
    start();
    set(QStringLiteral("D"), 10, {43});
    // The system environment is copied so the run keeps the rest of it; VARNOK_COM2 maps to the
    // simulator and VARNOK_COM3 to a path that does not exist.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VARNOK_COM2"), sim.device());
    env.insert(QStringLiteral("VARNOK_COM3"), QStringLiteral("/dev/varnok-no-such-device"));
    // The lower-case name com2 finds the variable VARNOK_COM2.
    VarnokRun r = runVarnok({"read", "-p", "com2", "-t", "D", "-r", "10"}, 15000, env);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, QStringLiteral("D10: 43\n"));

    // COM3 maps to a missing path: exit 2, and the message names both the port and the path it
    // maps to.
    r = runVarnok({"read", "-p", "COM3", "-t", "D", "-r", "10"}, 15000, env);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.startsWith(
        QLatin1String("varnok: -p: port COM3 (/dev/varnok-no-such-device) does not exist\n")))
        << r.err.toStdString();
}

// A path that exists but is a regular file, not a terminal, fails at open with exit 3, unlike a
// missing path, which exits 2 as a bad argument.
TEST(CliOpenFailure, ANodeThatIsNoTerminalExitsThree) {
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    const VarnokRun r = runVarnok({"read", "-p", file.fileName(), "-t", "D", "-r", "10"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("varnok: cannot open %1: ").arg(file.fileName())))
        << r.err.toStdString();
    // The system's reason is told, in brackets.
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(\(.+\)\n$)")).match(r.err).hasMatch())
        << r.err.toStdString();
    EXPECT_TRUE(r.out.isEmpty());
}

// The simulator's device refuses RS-485 mode, so the run exits 3 with the refusal and the system's
// reason in brackets.
TEST(CliOpenFailure, ADeviceThatRefusesRs485ModeExitsThreeWithTheReason) {
    SimProcess sim;
    QString error;
    ASSERT_TRUE(sim.start({}, &error)) << error.toStdString();
    const VarnokRun r = runVarnok(
        {"read", "-p", sim.device(), "-t", "D", "-r", "10", "--rs485", "on", "--delay-before", "2"});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_TRUE(
        r.err.startsWith(QStringLiteral("varnok: cannot open %1: RS-485 mode refused: ").arg(sim.device())))
        << r.err.toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(\(.+\)\n$)")).match(r.err).hasMatch())
        << r.err.toStdString();
    // No frame reaches the simulator: the refusal comes before anything is sent.
    EXPECT_EQ(framesSeen(sim), 0);
}

TEST(CliTwoWire, TheEchoIsTakenOffAndACollisionExitsOne) {
    SimProcess sim;
    QString error;
    // The simulator is started with --echo, so the line also carries back what varnok sends.
    ASSERT_TRUE(sim.start({QStringLiteral("--echo")}, &error)) << error.toStdString();
    ASSERT_TRUE(sim.command(QStringLiteral("set D 10 43")).startsWith(QLatin1String("ok")));
    const QStringList read{"read", "-p", sim.device(), "-t", "D", "-r", "10"};

    // Without varnok's own --echo the read fails with result 19, an unrecognised reply.
    VarnokRun r = runVarnok(read);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, QStringLiteral("varnok: D10: result 19: unrecognised reply\n"));

    // With --echo on both sides the read succeeds.
    r = runVarnok(read + QStringList{"--echo"});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, QStringLiteral("D10: 43\n"));

    // With the collision fault on, the run reports a line collision and exits 1; the 100 ms
    // timeout keeps it short.
    ASSERT_TRUE(sim.command(QStringLiteral("fault collide 1")).startsWith(QLatin1String("ok")));
    r = runVarnok(read + QStringList{"--echo", "--timeout", "100"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, QStringLiteral("varnok: D10: line collision\n"));
}

// A path in a fresh temporary folder that does not exist exits 2 with the usage line, like any
// other bad argument.
TEST(CliOpenFailure, AMissingPortIsABadArgument) {
    QTemporaryDir dir;
    const QString missing = dir.filePath(QStringLiteral("ttyUSB9"));
    const VarnokRun r = runVarnok({"read", "-p", missing, "-t", "D", "-r", "10"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err,
              QStringLiteral("varnok: -p: port %1 does not exist\nusage: varnok read -p PORT [-s SETTINGS] "
                             "[-d DEVICE] -t TYPE -r FIRST [-c COUNT] [options]\n")
                  .arg(missing));
}

} // namespace
