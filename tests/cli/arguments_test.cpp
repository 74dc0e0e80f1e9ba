// varnok's command line: every bad argument is refused with what was wrong, the usage line and exit code 2,
// before anything is opened, so not one frame reaches the controller. Help and version.

#include "varnok_process.h"

#include <varnok/version.h>

#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace varnok::test;

namespace {

const QString kReadUsage = QStringLiteral(
    "usage: varnok read -p PORT [-s SETTINGS] [-d DEVICE] -t TYPE -r FIRST [-c COUNT] [options]\n");
const QString kWriteUsage = QStringLiteral(
    "usage: varnok write -p PORT [-s SETTINGS] [-d DEVICE] -t TYPE -r FIRST VALUE [VALUE...] [options]\n");
const QString kGeneralUsage =
    QStringLiteral("usage: varnok read|write|poll|scan|ports [options] (see varnok --help)\n");

struct BadCase {
    QStringList arguments; // "PORT" stands for the simulator's device
    const char* message;   // the first line of standard error
    QString usage;
};

class CliBadArguments : public VarnokOnSim {};

TEST_F(CliBadArguments, AreRefusedWithExitTwoAndNoFrameOnTheLine) {
    start();
    const std::vector<BadCase> cases = {
        {{}, "no command given", kGeneralUsage},
        {{"fetch", "-p", "PORT"}, "unknown command \"fetch\"", kGeneralUsage},
        {{"read", "-p", "PORT", "-t", "D", "-r", "1", "--bogus"}, "Unknown option 'bogus'.", kReadUsage},
        {{"read", "-p", "PORT", "-t", "D", "-r"}, "Missing value after '-r'.", kReadUsage},
        {{"read", "-t", "D", "-r", "1"}, "-p: no port given", kReadUsage},
        {{"read", "-p", "PORT", "-r", "1"}, "-t: no data type given", kReadUsage},
        {{"read", "-p", "PORT", "-t", "D"}, "-r: no first operand given", kReadUsage},
        {{"read", "-p", "PORT", "-t", "Z", "-r", "1"},
         "-t: unknown data type \"Z\" (words D W X Y M O R T C c t L, bits x y m o r, or I i Q q)",
         kReadUsage},
        {{"read", "-p", "PORT", "-t", "d", "-r", "1"},
         "-t: unknown data type \"d\" (words D W X Y M O R T C c t L, bits x y m o r, or I i Q q)",
         kReadUsage},
        {{"read", "-p", "PORT", "-t", "DW", "-r", "1"},
         "-t: unknown data type \"DW\" (words D W X Y M O R T C c t L, bits x y m o r, or I i Q q)",
         kReadUsage},
        {{"read", "-p", "PORT", "-t", "D", "-r", "ten"}, "-r: \"ten\" is not a whole number", kReadUsage},
        {{"read", "-p", "PORT", "-t", "D", "-r", "-1"}, "-r: -1 is out of range (0 to 49999)", kReadUsage},
        {{"read", "-p", "PORT", "-t", "D", "-r", "50000"},
         "-r: 50000 is out of range (0 to 49999)",
         kReadUsage},
        {{"read", "-p", "PORT", "-t", "W", "-r", "10000"},
         "-r: operand W10000 is out of range (0 to 9999)",
         kReadUsage},
        {{"read", "-p", "PORT", "-t", "y", "-r", "9999", "-c", "2"},
         "-c: 2 operands from y9999 go beyond y9999",
         kReadUsage},
        {{"read", "-p", "PORT", "-t", "D", "-r", "1", "-c", "0"},
         "-c: 0 is out of range (1 to 100)",
         kReadUsage},
        {{"read", "-p", "PORT", "-t", "D", "-r", "1", "-c", "101"},
         "-c: 101 is out of range (1 to 100)",
         kReadUsage},
        {{"read", "-p", "PORT", "-t", "D", "-r", "1", "-d", "256"},
         "-d: 256 is out of range (0 to 255)",
         kReadUsage},
        {{"read", "-p", "PORT", "-t", "D", "-r", "1", "-d", "-1"},
         "-d: -1 is out of range (0 to 255)",
         kReadUsage},
        {{"read", "-p", "PORT", "-t", "D", "-r", "1", "-o", "xml"},
         "-o: unknown output format \"xml\" (text, csv or json)",
         kReadUsage},
        {{"read", "-p", "PORT", "-t", "D", "-r", "1", "-s", "9600,q,7,1"},
         "-s: Invalid property value: settings \"9600,q,7,1\": parity must be one of e, o, n, m, s",
         kReadUsage},
        {{"read", "-p", "PORT", "-t", "D", "-r", "1", "--timeout", "0"},
         "--timeout: 0 is out of range (1 to 600000)",
         kReadUsage},
        {{"read", "-p", "PORT", "-t", "D", "-r", "1", "--hex", "--signed"},
         "--hex and --signed exclude each other",
         kReadUsage},
        {{"read", "-p", "PORT", "-t", "D", "-r", "1", "-l", "100"}, "-l does not apply to read", kReadUsage},
        {{"read", "-p", "PORT", "-t", "D", "-r", "1", "5"}, "read takes no values: \"5\"", kReadUsage},
        {{"write", "-p", "PORT", "-t", "D", "-r", "1"},
         "write needs a value for each operand; none given",
         kWriteUsage},
        {{"write", "-p", "PORT", "-t", "D", "-r", "1", "12a"},
         "value \"12a\" is not a number (decimal, or hexadecimal with 0x)",
         kWriteUsage},
        {{"write", "-p", "PORT", "-t", "D", "-r", "1", "0x"},
         "value \"0x\" is not a number (decimal, or hexadecimal with 0x)",
         kWriteUsage},
        {{"write", "-p", "PORT", "-t", "D", "-r", "1", "65536"},
         "value 65536 is out of range (-32768 to 65535)",
         kWriteUsage},
        {{"write", "-p", "PORT", "-t", "D", "-r", "1", "--", "-32769"},
         "value -32769 is out of range (-32768 to 65535)",
         kWriteUsage},
        {{"write", "-p", "PORT", "-t", "W", "-r", "1", "10000"},
         "value 10000 is out of range (0 to 9999)",
         kWriteUsage},
        {{"write", "-p", "PORT", "-t", "y", "-r", "1", "2"}, "value 2 is out of range (0 to 1)", kWriteUsage},
        {{"write", "-p", "PORT", "-t", "D", "-r", "1", "-c", "2", "5"},
         "-c 2, but 1 values given: write takes one value per operand",
         kWriteUsage},
        {{"write", "-p", "PORT", "-t", "D", "-r", "1", "--hex", "5"},
         "--hex does not apply to write",
         kWriteUsage},
        {{"poll", "-p", "PORT", "-t", "D", "-r", "1", "-n", "0"},
         "-n: 0 is out of range (1 to 2147483647)",
         QStringLiteral("usage: varnok poll -p PORT [-s SETTINGS] [-d DEVICE] -t TYPE -r FIRST [-c COUNT] "
                        "[-l INTERVAL_MS] [-n TIMES] [options]\n")},
        {{"scan", "-p", "PORT", "--devices", "3-1"},
         "--devices: range 3-1 runs backwards",
         QStringLiteral("usage: varnok scan -p PORT [-s SETTINGS] [--devices 0-255] [options]\n")},
        {{"scan", "-p", "PORT", "--devices", "0-256"},
         "--devices: 256 is out of range (0 to 255)",
         QStringLiteral("usage: varnok scan -p PORT [-s SETTINGS] [--devices 0-255] [options]\n")},
        {{"scan", "-p", "PORT", "-c", "2"},
         "-c does not apply to scan",
         QStringLiteral("usage: varnok scan -p PORT [-s SETTINGS] [--devices 0-255] [options]\n")},
        {{"read", "-p", "PORT", "-t", "D", "-r", "1", "--rs485", "maybe"},
         "--rs485: \"maybe\" is neither on nor off",
         kReadUsage},
        {{"read", "-p", "PORT", "-t", "D", "-r", "1", "--delay-before", "3"},
         "--rts-on-send, --delay-before and --delay-after need --rs485 on",
         kReadUsage},
        {{"read", "-p", "PORT", "-t", "D", "-r", "1", "--rs485", "on", "--delay-after", "-1"},
         "--delay-after: -1 is out of range (0 to 10000)",
         kReadUsage},
        {{"read", "-p", "PORT", "-t", "D", "-r", "1", "--turnaround", "fast"},
         "--turnaround: \"fast\" is not a whole number",
         kReadUsage},
        {{"ports", "-p", "PORT"},
         "-p does not apply to ports",
         QStringLiteral("usage: varnok ports [-o text|csv|json]\n")},
    };
    const int before = framesSeen(sim);
    ASSERT_GE(before, 0);
    for (const BadCase& c : cases) {
        QStringList arguments = c.arguments;
        arguments.replaceInStrings(QRegularExpression(QStringLiteral("^PORT$")), sim.device());
        const VarnokRun r = runVarnok(arguments);
        const std::string name = c.arguments.join(u' ').toStdString();
        EXPECT_EQ(r.exitCode, 2) << name;
        EXPECT_EQ(r.err.toStdString(),
                  (QStringLiteral("varnok: %1\n").arg(QString::fromUtf8(c.message)) + c.usage).toStdString())
            << name;
        EXPECT_TRUE(r.out.isEmpty()) << name << ": " << r.out.toStdString();
        EXPECT_EQ(framesSeen(sim), before) << name << ": a frame reached the line";
    }
}

TEST(CliHelp, NamesEveryCommandOptionAndExitCode) {
    const VarnokRun r = runVarnok({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    for (const char* text :
         {"varnok read -p PORT", "varnok write -p PORT", "varnok poll -p PORT", "varnok scan -p PORT",
          "varnok ports", "--timeout <MS>", "--retries <N>", "--trace", "--stats", "--hex", "--signed",
          "-o, --output <FORMAT>", "Exit codes:", "0  every request succeeded",
          "1  a controller or line error", "2  a bad argument, or the port does not exist",
          "3  the port could not be opened"}) {
        EXPECT_TRUE(r.out.contains(QString::fromUtf8(text))) << text;
    }
    EXPECT_TRUE(r.err.isEmpty());

    const VarnokRun v = runVarnok({"--version"});
    EXPECT_EQ(v.exitCode, 0);
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^varnok \d+\.\d+\.\d+\n$)")).match(v.out).hasMatch())
        << v.out.toStdString();
    EXPECT_EQ(v.out, QStringLiteral("varnok " VARNOK_VERSION_STRING "\n"));
}

QString sourceText(const char* name) {
    QFile file(QStringLiteral(VARNOK_CLI_SOURCE "/%1").arg(QLatin1String(name)));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

TEST(CliHelp, TheManPageAndTheCompletionKnowEveryOption) {
    const VarnokRun help = runVarnok({"--help"});
    const QString options = help.out.mid(help.out.indexOf(QLatin1String("Options:")));
    const QString manPage = sourceText("varnok.1");
    const QString completion = sourceText("varnok.bash-completion");
    ASSERT_FALSE(manPage.isEmpty());
    ASSERT_FALSE(completion.isEmpty());
    QStringList names;
    static const QRegularExpression longName(QStringLiteral(R"(^  (?:-\S, )?--([a-z-]+))"),
                                             QRegularExpression::MultilineOption);
    for (auto it = longName.globalMatch(options); it.hasNext();) {
        names += it.next().captured(1);
    }
    ASSERT_GE(names.size(), 15) << options.toStdString();
    for (const QString& name : names) {
        if (name == QLatin1String("help-all")) {
            continue; // Qt's own
        }
        EXPECT_TRUE(manPage.contains(QStringLiteral("\\-\\-%1").arg(name)))
            << "varnok.1 lacks --" << name.toStdString();
        EXPECT_TRUE(completion.contains(QStringLiteral("--%1").arg(name)))
            << "the completion lacks --" << name.toStdString();
    }
    for (const char* command : {"read", "write", "poll", "scan", "ports"}) {
        EXPECT_TRUE(manPage.contains(QStringLiteral(".B varnok %1").arg(QLatin1String(command)))) << command;
        EXPECT_TRUE(completion.contains(QLatin1String(command))) << command;
    }
}

} // namespace
