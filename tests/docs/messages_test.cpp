// What varnok, idec-sim, varnok-gateway, varnok-designer and Dravik say when something is wrong: one prefix
// per program, one wording for a value out of range, arguments echoed back no longer than a reader can take
// in, and a device that another program holds never told as a permission error.

#include "program_run.h"
#include "sim_process.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>

#include <gtest/gtest.h>

namespace varnok::test {
namespace {

QString path(const char* name) {
    return program(QString::fromLatin1(name)).path;
}

QStringList args(std::initializer_list<const char*> list) {
    QStringList out;
    for (const char* a : list) {
        out << QString::fromLatin1(a);
    }
    return out;
}

// A configuration of one line whose first poll group is `group`.
QByteArray configuration(const QByteArray& mqtt, const QByteArray& port, const QByteArray& group) {
    // The mqtt text is spliced in straight after the client id, so callers pass it with a leading
    // comma: ", \"port\": 70000" gives {"mqtt": {"client_id": "gw", "port": 70000}, ...}. Neither
    // port nor group is escaped, and group must be the text of one poll object, which becomes
    // polls[0] of device 0 on lines[0].
    return "{\"mqtt\": {\"client_id\": \"gw\"" + mqtt + "}, \"lines\": [{\"port\": \"" + port +
           "\", \"devices\": [{\"device\": 0, \"polls\": [" + group + "]}]}]}";
}

// A failed open is recorded as a failed expectation, but the path is still returned, so the test
// runs on and fails later with its own message. The QFile closes at the end of this function, so
// the content is on disk before any program reads it.
QString writeFile(QTemporaryDir& dir, const char* name, const QByteArray& content) {
    QFile file(dir.filePath(QString::fromLatin1(name)));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    return file.fileName();
}

// Every line a program wrote to standard error begins with its name, or is the usage line that follows.
void expectOnePrefix(const QString& name, const QString& err) {
    // Empty pieces are skipped, so the trailing newline of the last message is not taken as a line
    // without a prefix. A usage line passes only if the program's name follows "usage: " directly.
    for (const QString& line : err.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        EXPECT_TRUE(line.startsWith(name + QStringLiteral(": ")) ||
                    line.startsWith(QStringLiteral("usage: ") + name))
            << name.toStdString() << " wrote: " << line.toStdString();
    }
}

// One row of the Refusals table; name becomes the test's name and must be unique.
struct Refusal {
    const char* name;
    const char* program;
    QStringList arguments;
    // When input is non-empty, the program is driven by commands on standard input and its answer
    // is looked for on standard output.
    QByteArray input;     // on standard input
    const char* expected; // a line the program writes (on standard error, or standard output for input)
};

class Refusals : public ::testing::TestWithParam<Refusal> {};

// Each of these is refused with the message given, which carries the program's prefix; a value out of range
// has the one wording, and nothing says "outside".
TEST_P(Refusals, SayWhatWasWrongInTheOneWording) {
    // Runs the program with a 15 second limit, feeding input on standard input.
    const Refusal& r = GetParam();
    const ProgramRun run = runProgram(path(r.program), r.arguments, 15000, r.input);
    ASSERT_TRUE(run.finished);
    // Command answers such as "error operand ..." carry no program prefix. So the exit code and
    // prefix checks below apply only to refusals of arguments, which must end with exit code 2.
    const QString said = r.input.isEmpty() ? run.err : run.out;
    EXPECT_TRUE(said.contains(QString::fromUtf8(r.expected))) << said.toStdString();
    if (r.input.isEmpty()) {
        EXPECT_EQ(run.exitCode, 2);
        expectOnePrefix(QString::fromLatin1(r.program), run.err);
    }
    // Matches a token, then the fixed wording with both bounds. For example, in "-l: -1 is out of
    // range (0 to 86400000)", \S+ takes "-1" and both bounds fit -?\d+. It is static so it is
    // compiled once for all rows.
    static const QRegularExpression oneWording(QStringLiteral(R"(\S+ is out of range \(-?\d+ to -?\d+\))"));
    // Both streams are searched, and any line that mentions "range" at all must use the one
    // wording. So a message that says "range" in some other sense would fail here.
    for (const QString& line : (run.err + run.out).split(QLatin1Char('\n'))) {
        if (line.contains(QLatin1String("range"))) {
            EXPECT_TRUE(oneWording.match(line).hasMatch()) << line.toStdString();
        }
        EXPECT_FALSE(line.contains(QLatin1String("outside"))) << line.toStdString();
    }
}

// One poll group of a single D operand every 100 ms, valid on its own, used where the
// configuration must get past checking.
const QByteArray kGroup = R"({"type": "D", "first": 0, "count": 1, "interval_ms": 100})";

// The lambda names each case after its name field, which is why names hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Refusals,
    ::testing::Values(Refusal{"varnok_device",
                              "varnok",
                              args({"read", "-p", "/dev/null", "-d", "300", "-t", "D", "-r", "0"}),
                              {},
                              "varnok: -d: 300 is out of range (0 to 255)\n"},
                      Refusal{"varnok_first",
                              "varnok",
                              args({"read", "-p", "/dev/null", "-t", "D", "-r", "50000"}),
                              {},
                              "varnok: -r: 50000 is out of range (0 to 49999)\n"},
                      Refusal{"varnok_first_of_its_type",
                              "varnok",
                              args({"read", "-p", "/dev/null", "-t", "W", "-r", "10000"}),
                              {},
                              "varnok: -r: operand W10000 is out of range (0 to 9999)\n"},
                      Refusal{"varnok_count",
                              "varnok",
                              args({"read", "-p", "/dev/null", "-t", "D", "-r", "0", "-c", "101"}),
                              {},
                              "varnok: -c: 101 is out of range (1 to 100)\n"},
                      Refusal{"varnok_word",
                              "varnok",
                              args({"write", "-p", "/dev/null", "-t", "D", "-r", "0", "70000"}),
                              {},
                              "varnok: value 70000 is out of range (-32768 to 65535)\n"},
                      Refusal{"varnok_negative_interval",
                              "varnok",
                              args({"poll", "-p", "/dev/null", "-t", "D", "-r", "0", "-l", "-1"}),
                              {},
                              "varnok: -l: -1 is out of range (0 to 86400000)\n"},
                      Refusal{"varnok_not_a_number",
                              "varnok",
                              args({"read", "-p", "/dev/null", "-t", "D", "-r", "x"}),
                              {},
                              "varnok: -r: \"x\" is not a whole number\n"},
                      Refusal{"sim_tick",
                              "idec-sim",
                              args({"--tick", "0"}),
                              {},
                              "idec-sim: --tick: 0 is out of range (1 to 3600000)\n"},
                      Refusal{"sim_rate",
                              "idec-sim",
                              args({"--drop", "2"}),
                              {},
                              "idec-sim: --drop: 2 is out of range (0 to 1)\n"},
                      Refusal{"sim_not_a_number",
                              "idec-sim",
                              args({"--baud", "fast"}),
                              {},
                              "idec-sim: --baud: \"fast\" is not a whole number\n"},
                      Refusal{"sim_command_operand",
                              "idec-sim",
                              {},
                              "get D 50000\nquit\n",
                              "error operand 50000 is out of range (0 to 49999)\n"},
                      Refusal{"sim_command_bit",
                              "idec-sim",
                              {},
                              "get y 160000\nquit\n",
                              "error operand 160000 is out of range (0 to 159999)\n"},
                      Refusal{"sim_command_rate",
                              "idec-sim",
                              {},
                              "fault drop 2\nquit\n",
                              "error rate 2 is out of range (0 to 1)\n"},
                      Refusal{"sim_command_milliseconds",
                              "idec-sim",
                              {},
                              "fault delay-ms 700000\nquit\n",
                              "error milliseconds 700000 is out of range (0 to 600000)\n"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// The gateway's configuration words a value out of range the same way.
TEST(GatewayMessages, AValueOutOfRangeHasTheOneWording) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The file carries two faults at once, mqtt.port 70000 and a poll count of 200. Both must be
    // reported in one run, each with the file path and the JSON path of the value.
    const QString file =
        writeFile(dir, "gw.json",
                  configuration(", \"port\": 70000", "/dev/ttyUSB0",
                                R"({"type": "D", "first": 0, "count": 200, "interval_ms": 100})"));
    // With --check, the gateway validates the file and exits; it is expected to exit with 2 rather
    // than stop at the first fault.
    const ProgramRun run = runProgram(path("varnok-gateway"), {QStringLiteral("--check"), file});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.err.contains(
        QStringLiteral("varnok-gateway: %1: mqtt.port: 70000 is out of range (1 to 65535)\n").arg(file)))
        << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(
        QStringLiteral(
            "varnok-gateway: %1: lines[0].devices[0].polls[0].count: 200 is out of range (1 to 100)\n")
            .arg(file)))
        << run.err.toStdString();
    expectOnePrefix(QStringLiteral("varnok-gateway"), run.err);
}

// A running gateway logs lines and the broker coming and going with the same one prefix as its other
// messages.
TEST(GatewayMessages, ItsLogLinesCarryTheOnePrefix) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Port 1 of 127.0.0.1: nobody listens there, so the broker refuses at once.
    const QString file =
        writeFile(dir, "gw.json",
                  configuration(", \"host\": \"127.0.0.1\", \"port\": 1",
                                dir.filePath(QStringLiteral("no-such-tty")).toUtf8(), kGroup));
    // The hook runs while the gateway is alive. peek reads standard error without taking it from
    // the buffer, so the output stays in QProcess's buffer. The loop gives up after 500 rounds of
    // at most 20 ms each, about 10 s, and SIGTERM is sent either way.
    const ProgramRun run = runProgram(path("varnok-gateway"), {file}, 20000, {}, [](QProcess& gateway) {
        // Stopped once it has told of both, the broker and the line (or after 10 s).
        gateway.setReadChannel(QProcess::StandardError);
        for (int i = 0; i < 500; ++i) {
            const QByteArray seen = gateway.peek(1 << 16);
            if (seen.contains("no-such-tty") && seen.contains("broker")) {
                break;
            }
            gateway.waitForReadyRead(20);
        }
        ::kill(static_cast<pid_t>(gateway.processId()), SIGTERM);
    });
    ASSERT_TRUE(run.finished);
    // At least two lines are expected: one for the line and one for the broker.
    EXPECT_GE(run.err.count(QLatin1Char('\n')), 2) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QLatin1String("no-such-tty"))) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QLatin1String("broker"))) << run.err.toStdString();
    expectOnePrefix(QStringLiteral("varnok-gateway"), run.err);
}

// ---------------------------------------------------------------------------------------------------------
// A 100 KB argument is echoed cut, in every place a program echoes what it was given.

struct LongArgument {
    // One row of the LongArguments table; expectedExit is the code the program must return after
    // refusing.
    const char* name;
    const char* program;
    QStringList arguments; // "LONG" stands for the long argument, "/tmp/LONG" for it in a path
    int expectedExit;
};

class LongArguments : public ::testing::TestWithParam<LongArgument> {};

TEST_P(LongArguments, AreEchoedCut) {
    const LongArgument& c = GetParam();
    // 100000 characters, so the cut echo reports a six-digit count. "1LONG" gives 100001, "--LONG"
    // 100002 and "/tmp/LONG" 100005, and each fits \d{6} in the check below.
    const QString longText(100000, QLatin1Char('7'));
    QStringList arguments = c.arguments;
    for (QString& a : arguments) {
        a.replace(QStringLiteral("LONG"), longText);
    }
    const ProgramRun run = runProgram(path(c.program), arguments);
    ASSERT_TRUE(run.finished);
    // Only the first 300 characters go into a failure message, so a program that echoes the whole
    // argument does not flood the test log.
    EXPECT_EQ(run.exitCode, c.expectedExit) << run.err.left(300).toStdString();
    // The whole of standard error, every line included, must stay under 1000 characters.
    EXPECT_LT(run.err.size(), 1000) << run.err.left(300).toStdString();
    // The cut echo must end with "... (N characters)", N being the length of what was given.
    EXPECT_TRUE(run.err.contains(QRegularExpression(QStringLiteral(R"(\.\.\. \(\d{6} characters\))"))))
        << run.err.left(1000).toStdString();
    expectOnePrefix(QString::fromLatin1(c.program), run.err);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LongArguments,
    ::testing::Values(
        LongArgument{"varnok_unknown_option", "varnok", args({"--LONG"}), 2},
        LongArgument{"varnok_unknown_command", "varnok", args({"LONG"}), 2},
        LongArgument{"varnok_type", "varnok", args({"read", "-p", "/dev/null", "-t", "LONG", "-r", "0"}), 2},
        LongArgument{"varnok_number", "varnok", args({"read", "-p", "/dev/null", "-t", "D", "-r", "LONG"}),
                     2},
        LongArgument{"varnok_value", "varnok",
                     args({"write", "-p", "/dev/null", "-t", "D", "-r", "0", "1LONG"}), 2},
        LongArgument{"varnok_port", "varnok", args({"read", "-p", "/tmp/LONG", "-t", "D", "-r", "0"}), 2},
        LongArgument{"varnok_settings", "varnok",
                     args({"read", "-p", "/dev/null", "-s", "LONG", "-t", "D", "-r", "0"}), 2},
        LongArgument{"sim_unknown_option", "idec-sim", args({"--LONG"}), 2},
        LongArgument{"sim_counter", "idec-sim", args({"--counter", "LONG"}), 2},
        LongArgument{"sim_number", "idec-sim", args({"--tick", "LONG"}), 2},
        LongArgument{"sim_link", "idec-sim", args({"--link", "/tmp/LONG"}), 1},
        LongArgument{"gateway_unknown_option", "varnok-gateway", args({"--LONG"}), 2},
        LongArgument{"gateway_configuration", "varnok-gateway", args({"--check", "/tmp/LONG"}), 2},
        LongArgument{"designer_unknown_option", "varnok-designer", args({"--LONG"}), 2},
        LongArgument{"dravik_unknown_option", "Dravik", args({"--LONG"}), 2}),
    [](const ::testing::TestParamInfo<LongArgument>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------------

TEST(DeviceInUse, IsNeverToldAsAPermissionError) {
    SimProcess sim;
    QString error;
    // The simulator provides the device both varnok runs open; a failed start stops the test with
    // the simulator's reason.
    ASSERT_TRUE(sim.start({}, &error)) << error.toStdString();
    // A poll holds the line; a read beside it finds the device in use.
    QProcess holder;
    // -l 100 with -n 100000 keeps the poll running far longer than the test, so it still holds the
    // device when the read starts.
    holder.start(path("varnok"),
                 {QStringLiteral("poll"), QStringLiteral("-p"), sim.device(), QStringLiteral("-t"),
                  QStringLiteral("D"), QStringLiteral("-r"), QStringLiteral("0"), QStringLiteral("-l"),
                  QStringLiteral("100"), QStringLiteral("-n"), QStringLiteral("100000")});
    ASSERT_TRUE(holder.waitForStarted());
    // The first record on standard output shows that the poll has opened the device. Without this
    // wait, the read could open the device first and would not meet it in use.
    ASSERT_TRUE(holder.waitForReadyRead(10000)) << "the poll printed no record";
    const ProgramRun run = runProgram(
        path("varnok"), {QStringLiteral("read"), QStringLiteral("-p"), sim.device(), QStringLiteral("-t"),
                         QStringLiteral("D"), QStringLiteral("-r"), QStringLiteral("0")});
    ::kill(static_cast<pid_t>(holder.processId()), SIGINT);
    holder.waitForFinished(10000);
    sim.stop();
    // Exit code 3 is the one expected for a device that cannot be opened, distinct from the 2 of
    // refused arguments.
    EXPECT_EQ(run.exitCode, 3) << run.err.toStdString();
    EXPECT_TRUE(run.err.startsWith(QStringLiteral("varnok: cannot open %1: Device in use").arg(sim.device())))
        << run.err.toStdString();
    // "ermission" catches both "Permission" and "permission" anywhere in the message.
    EXPECT_FALSE(run.err.contains(QLatin1String("ermission"))) << run.err.toStdString();
}

} // namespace
} // namespace varnok::test
