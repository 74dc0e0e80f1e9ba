// varnok's command line: every bad argument is refused with what was wrong, the usage line and exit code 2,
// before anything is opened, so not one frame reaches the controller. Help and version.

#include "varnok_process.h"

#include "core/data_types.h"

#include <varnok/version.h>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace varnok::test;

namespace {

// The usage line read prints after a refusal, kept byte for byte with its trailing newline because
// the test below compares the whole of standard error, not a prefix.
const QString kReadUsage = QStringLiteral(
    "usage: varnok read -p PORT [-s SETTINGS] [-d DEVICE] -t TYPE -r FIRST [-c COUNT] [options]\n");
const QString kWriteUsage = QStringLiteral(
    "usage: varnok write -p PORT [-s SETTINGS] [-d DEVICE] -t TYPE -r FIRST VALUE [VALUE...] [options]\n");
// Printed when no command or an unknown command is given: without a known command there is no
// command-specific usage line to show.
const QString kGeneralUsage =
    QStringLiteral("usage: varnok read|write|poll|scan|ports|monitor [options] (see varnok --help)\n");

// One refused invocation. Standard error must equal exactly "varnok: " + message + "\n" + usage;
// standard output must stay empty and the simulator must see no new frame.
struct BadCase {
    QStringList arguments; // "PORT" stands for the simulator's device
    const char* message;   // the first line of standard error
    // The exact usage line of the command, newline included. Read and write share the constants
    // above; poll, scan and ports spell theirs out in place.
    QString usage;
};

// The fixture's simulator is used only as a frame counter here: framesSeen(sim) before and after
// each run shows whether anything reached the line.
class CliBadArguments : public VarnokOnSim {};

// All cases share one simulator and one baseline taken before the loop, so once a case lets a
// frame through, that case and every later one fail the frame check.
TEST_F(CliBadArguments, AreRefusedWithExitTwoAndNoFrameOnTheLine) {
    start();
    // The range cases pin the table's bounds per type: D takes 0 to 49999 and W 0 to 9999. With -c
    // the last operand is checked too: y from 9999 with -c 2 ends at 9999 + 2 - 1 = 10000. A
    // number too long for any integer, 99999999999999999999, is still reported as out of range,
    // not as "not a whole number". A negative write value needs "--" so it is not taken as an
    // option.
    const std::vector<BadCase> cases = {
        {{}, "no command given", kGeneralUsage},
        {{"fetch", "-p", "PORT"}, "unknown command \"fetch\"", kGeneralUsage},
        {{"read", "-p", "PORT", "-t", "D", "-r", "1", "--bogus"}, "Unknown option 'bogus'.", kReadUsage},
        {{"read", "-p", "PORT", "-t", "D", "-r"}, "Missing value after '-r'.", kReadUsage},
        {{"read", "-t", "D", "-r", "1"}, "-p: no port given", kReadUsage},
        {{"read", "-p", "PORT", "-r", "1"}, "-t: no data type given", kReadUsage},
        {{"read", "-p", "PORT", "-t", "D"}, "-r: no first operand given", kReadUsage},
        {{"read", "-p", "PORT", "-t", "Z", "-r", "1"},
         "-t: unknown data type \"Z\" (words DWXYMORTCctL, bits xymor, IiQq as XxYy)",
         kReadUsage},
        {{"read", "-p", "PORT", "-t", "d", "-r", "1"},
         "-t: unknown data type \"d\" (words DWXYMORTCctL, bits xymor, IiQq as XxYy)",
         kReadUsage},
        {{"read", "-p", "PORT", "-t", "DW", "-r", "1"},
         "-t: unknown data type \"DW\" (words DWXYMORTCctL, bits xymor, IiQq as XxYy)",
         kReadUsage},
        {{"read", "-p", "PORT", "-t", "D", "-r", "ten"}, "-r: \"ten\" is not a whole number", kReadUsage},
        {{"read", "-p", "PORT", "-t", "D", "-r", "-1"}, "-r: -1 is out of range (0 to 49999)", kReadUsage},
        {{"read", "-p", "PORT", "-t", "D", "-r", "50000"},
         "-r: 50000 is out of range (0 to 49999)",
         kReadUsage},
        {{"read", "-p", "PORT", "-t", "W", "-r", "10000"},
         "-r: 10000 is out of range (0 to 9999)",
         kReadUsage},
        {{"read", "-p", "PORT", "-t", "y", "-r", "9999", "-c", "2"},
         "-c: last operand 10000 is out of range (0 to 9999)",
         kReadUsage},
        {{"read", "-p", "PORT", "-t", "D", "-r", "99999999999999999999"},
         "-r: 99999999999999999999 is out of range (0 to 49999)",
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
        {{"write", "-p", "PORT", "-t", "D", "-r", "1", "0x100000000"},
         "value 0x100000000 is out of range (-32768 to 65535)",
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
        {{"read", "-p", "PORT", "-t", "D", "-r", "1", "--silence-guard", "-1"},
         "--silence-guard: -1 is out of range (0 to 600000)",
         kReadUsage},
        {{"ports", "-p", "PORT"},
         "-p does not apply to ports",
         QStringLiteral("usage: varnok ports [-o text|csv|json]\n")},
    };
    // The baseline must be a real count, zero or more, before the equality checks in the loop can
    // mean anything.
    const int before = framesSeen(sim);
    ASSERT_GE(before, 0);
    for (const BadCase& c : cases) {
        QStringList arguments = c.arguments;
        // The anchored pattern replaces only an argument that is exactly PORT. The failure name on
        // the next line is built from the unreplaced list, so it reads the same whatever device
        // the simulator got.
        arguments.replaceInStrings(QRegularExpression(QStringLiteral("^PORT$")), sim.device());
        const VarnokRun r = runVarnok(arguments);
        const std::string name = c.arguments.join(u' ').toStdString();
        EXPECT_EQ(r.exitCode, 2) << name;
        // The comparison is exact: the message line with its "varnok: " prefix, then the usage
        // line, and nothing else, not even a blank line.
        EXPECT_EQ(r.err.toStdString(),
                  (QStringLiteral("varnok: %1\n").arg(QString::fromUtf8(c.message)) + c.usage).toStdString())
            << name;
        EXPECT_TRUE(r.out.isEmpty()) << name << ": " << r.out.toStdString();
        // Compared with the single baseline from before the loop, not with a count from just
        // before this case.
        EXPECT_EQ(framesSeen(sim), before) << name << ": a frame reached the line";
    }
}

// The edges of the data-type table, as every command meets them: what lies inside runs, what lies outside is
// refused in the table's words before anything reaches the line.
struct TableCase {
    QStringList arguments; // after the command and "-p PORT"
    // The command passed to run(); in the loop, poll cases get "-n 1 -q" and scan cases "--devices
    // 0" appended before the run.
    const char* command;
    const char* out;     // accepted: the output; refused: empty
    const char* message; // refused: the first line of standard error; accepted: nullptr
};

// Same simulator fixture; here accepted cases really talk to it, so frame counts rise.
class CliDataTypeTable : public VarnokOnSim {};

// D9999 and D10000 are preset to 11 and 12 and D49999 to 13, so the accepted reads at the table's
// edges have known output.
TEST_F(CliDataTypeTable, AcceptsWhatTheTableHoldsAndRefusesTheRestInItsWords) {
    start();
    set(QStringLiteral("D"), 9999, {11, 12});
    set(QStringLiteral("D"), 49999, {13});
    // Accepted cases sit on the last valid values: W9999, D49999, -c 100 for I, and D9999 with -c
    // 2 crossing into D10000. The write of three values from D9998 ends at D10000. Refused cases
    // sit one step past: D49999 with -c 2 gives a last operand of 49999 + 2 - 1 = 50000.
    const std::vector<TableCase> cases = {
        // D9999 and D10000 go in two frames of one request.
        {{"-t", "D", "-r", "9999", "-c", "2"}, "read", "D9999: 11\nD10000: 12\n", nullptr},
        {{"-t", "D", "-r", "49999"}, "read", "D49999: 13\n", nullptr},
        {{"-t", "W", "-r", "9999"}, "read", "W9999: 0\n", nullptr},
        {{"-t", "I", "-r", "0", "-c", "100"}, "read", nullptr, nullptr},
        {{"-t", "D", "-r", "9998", "-c", "3", "1", "2", "3"},
         "write",
         "D9998: written\nD9999: written\nD10000: written\n",
         nullptr},
        {{"-t", "D", "-r", "9999", "-c", "2"}, "poll", nullptr, nullptr},
        {{"-t", "W", "-r", "10000"}, "read", "", "-r: 10000 is out of range (0 to 9999)"},
        {{"-t", "D", "-r", "50000"}, "read", "", "-r: 50000 is out of range (0 to 49999)"},
        {{"-t", "D", "-r", "49999", "-c", "2"},
         "read",
         "",
         "-c: last operand 50000 is out of range (0 to 49999)"},
        {{"-t", "D", "-r", "0", "-c", "0"}, "read", "", "-c: 0 is out of range (1 to 100)"},
        {{"-t", "D", "-r", "0", "-c", "101"}, "poll", "", "-c: 101 is out of range (1 to 100)"},
        {{"-t", "W", "-r", "10000"}, "scan", "", "-r: 10000 is out of range (0 to 9999)"},
        {{"-t", "X", "-r", "0", "1"}, "write", "", "-t: data type \"X\" (inputs) cannot be written"},
        {{"-t", "I", "-r", "0", "1"}, "write", "", "-t: data type \"I\" (inputs) cannot be written"},
        {{"-t", "x", "-r", "0", "1"}, "write", "", "-t: data type \"x\" (input) cannot be written"},
        {{"-t", "i", "-r", "0", "1"}, "write", "", "-t: data type \"i\" (input) cannot be written"},
    };
    // The baseline is taken per case, unlike the previous test, because accepted cases do send
    // frames and raise the count.
    for (const TableCase& c : cases) {
        const int before = framesSeen(sim);
        QStringList arguments = c.arguments;
        // "-n 1" makes the poll end after one round, so run() returns instead of polling on.
        if (QLatin1String(c.command) == QLatin1String("poll")) {
            arguments += {"-n", "1", "-q"};
        }
        // Keeps any scan to device 0; the one scan case here is refused anyway, before the line is
        // touched.
        if (QLatin1String(c.command) == QLatin1String("scan")) {
            arguments += {"--devices", "0"};
        }
        // run() takes the command and the arguments after it; as TableCase's comment says, its
        // arguments come without "-p PORT".
        const VarnokRun r = run(QString::fromLatin1(c.command), arguments);
        const std::string name = (QLatin1String(c.command) + u' ' + c.arguments.join(u' ')).toStdString();
        // A null message means accepted: exit 0, silent standard error, at least one new frame,
        // and output compared only when out is not null. That leaves the 100-input read and the
        // poll unpinned.
        if (c.message == nullptr) {
            EXPECT_EQ(r.exitCode, 0) << name << ": " << r.err.toStdString();
            EXPECT_TRUE(r.err.isEmpty()) << name << ": " << r.err.toStdString();
            if (c.out != nullptr) {
                EXPECT_EQ(r.out.toStdString(), c.out) << name;
            }
            EXPECT_GT(framesSeen(sim), before) << name;
            continue;
        }
        // Only the first line of standard error is compared; the usage line after it is already
        // covered by the test above.
        EXPECT_EQ(r.exitCode, 2) << name;
        EXPECT_EQ(r.err.section(u'\n', 0, 0).toStdString(), "varnok: " + std::string(c.message)) << name;
        EXPECT_TRUE(r.out.isEmpty()) << name;
        EXPECT_EQ(framesSeen(sim), before) << name << ": a frame reached the line";
    }
    // The write reached the controller across the two forms.
    const VarnokRun back = run(QStringLiteral("read"), {"-t", "D", "-r", "9998", "-c", "3", "-q"});
    EXPECT_EQ(back.out, QStringLiteral("1\n2\n3\n"));
}

// Runs without a simulator. Each text need only appear somewhere in standard output; neither order
// nor position is checked.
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

    // The pattern checks the shape of the version line, three dotted numbers. The line after it
    // checks that the line is exactly the version the program was built with.
    const VarnokRun v = runVarnok({"--version"});
    EXPECT_EQ(v.exitCode, 0);
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^varnok \d+\.\d+\.\d+\n$)")).match(v.out).hasMatch())
        << v.out.toStdString();
    EXPECT_EQ(v.out, QStringLiteral("varnok " VARNOK_VERSION_STRING "\n"));
}

// Each command's help: its own usage line first, its own options and none of the others'.
struct CommandHelpCase {
    // Placed where the command and "--help" or "-h" would go, in any order and mixed with other
    // options.
    QStringList arguments;
    // Expected after "Usage: " with a capital U, unlike the lowercase "usage: " of a refusal.
    const char* usage;
    // Texts that must appear in this command's help.
    std::vector<const char*> has;
    // Texts that must not appear: options and usage lines of other commands, or exit codes that do
    // not apply to this one.
    std::vector<const char*> lacks;
};

// Help wins over validation: poll asks for help with an incomplete command line and /dev/null as
// its port and still exits 0. "--help scan" puts help before the command.
TEST(CliHelp, EachCommandPrintsItsOwnUsageAndOptions) {
    const std::vector<CommandHelpCase> cases = {
        {{"read", "--help"},
         "varnok read -p PORT [-s SETTINGS] [-d DEVICE] -t TYPE -r FIRST [-c COUNT] [options]",
         {"--device <DEVICE>", "--count <COUNT>", "--hex", "--signed", "COUNT     1 to 100",
          "TYPE      words", "130  interrupted by Ctrl-C\n"},
         {"--devices", "--interval", "--times", "VALUE", "varnok write", "--version"}},
        {{"write", "-h"},
         "varnok write -p PORT [-s SETTINGS] [-d DEVICE] -t TYPE -r FIRST VALUE [VALUE...] [options]",
         {"--count <COUNT>", "VALUE     decimal", "read only: X x I i"},
         {"--hex", "--signed", "--devices", "--interval", "varnok read"}},
        {{"poll", "-p", "/dev/null", "-t", "D", "--help"},
         "varnok poll -p PORT [-s SETTINGS] [-d DEVICE] -t TYPE -r FIRST [-c COUNT] [-l INTERVAL_MS] [-n "
         "TIMES] "
         "[options]",
         {"--interval <INTERVAL_MS>", "--times <TIMES>", "--hex", "1  a poll failed"},
         {"--devices", "VALUE", "varnok scan", "130"}},
        {{"--help", "scan"},
         "varnok scan -p PORT [-s SETTINGS] [--devices 0-255] [options]",
         {"--devices <LIST>", "--type <TYPE>", "130  interrupted by Ctrl-C, after listing what it found"},
         {"--device <DEVICE>", "--count", "--hex", "--interval", "DEVICE    0 to", "varnok poll"}},
        {{"ports", "--help"},
         "varnok ports [-o text|csv|json]",
         {"--output <FORMAT>", "--quiet"},
         {"--port", "--type", "PORT      a device", "3  the port could not be opened"}},
    };
    for (const CommandHelpCase& c : cases) {
        const VarnokRun r = runVarnok(c.arguments);
        const std::string name = c.arguments.join(u' ').toStdString();
        EXPECT_EQ(r.exitCode, 0) << name;
        EXPECT_TRUE(r.err.isEmpty()) << name << ": " << r.err.toStdString();
        // The help must begin with its own usage line; the general help and other commands' lines
        // are ruled out by the lacks lists.
        EXPECT_TRUE(r.out.startsWith(QStringLiteral("Usage: %1\n").arg(QLatin1String(c.usage))))
            << name << ":\n"
            << r.out.toStdString();
        for (const char* text : c.has) {
            EXPECT_TRUE(r.out.contains(QString::fromUtf8(text))) << name << " lacks " << text;
        }
        for (const char* text : c.lacks) {
            EXPECT_FALSE(r.out.contains(QString::fromUtf8(text))) << name << " shows " << text;
        }
    }
}

// Reads a file from the CLI source directory. It returns an empty string when the file cannot be
// opened, which the callers' ASSERT_FALSE(isEmpty()) turns into a failure.
QString sourceText(const char* name) {
    QFile file(QStringLiteral(VARNOK_CLI_SOURCE "/%1").arg(QLatin1String(name)));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

TEST(CliHelp, TheManPageAndTheCompletionKnowEveryOption) {
    const VarnokRun help = runVarnok({"--help"});
    // Only the part from "Options:" on is searched, so long names that appear in usage lines above
    // it are not collected.
    const QString options = help.out.mid(help.out.indexOf(QLatin1String("Options:")));
    const QString manPage = sourceText("varnok.1");
    const QString completion = sourceText("varnok.bash-completion");
    ASSERT_FALSE(manPage.isEmpty());
    ASSERT_FALSE(completion.isEmpty());
    QStringList names;
    // Matches option lines indented by two spaces, with or without a short form, and captures the
    // long name. "  -o, --output <FORMAT>" gives "output".
    static const QRegularExpression longName(QStringLiteral(R"(^  (?:-\S, )?--([a-z-]+))"),
                                             QRegularExpression::MultilineOption);
    for (auto it = longName.globalMatch(options); it.hasNext();) {
        names += it.next().captured(1);
    }
    // A floor on the count, so a pattern that stops matching cannot let the loop below pass on an
    // empty list.
    ASSERT_GE(names.size(), 15) << options.toStdString();
    for (const QString& name : names) {
        if (name == QLatin1String("help-all")) {
            continue; // Qt's own
        }
        // roff writes a literal hyphen as "\-", so --timeout is looked for as \-\-timeout in the
        // man page.
        EXPECT_TRUE(manPage.contains(QStringLiteral("\\-\\-%1").arg(name)))
            << "varnok.1 lacks --" << name.toStdString();
        EXPECT_TRUE(completion.contains(QStringLiteral("--%1").arg(name)))
            << "the completion lacks --" << name.toStdString();
    }
    for (const char* command : {"read", "write", "poll", "scan", "ports"}) {
        // ".B" is the roff bold macro; each command must have such a line in the man page. The
        // completion need only contain the command word somewhere.
        EXPECT_TRUE(manPage.contains(QStringLiteral(".B varnok %1").arg(QLatin1String(command)))) << command;
        EXPECT_TRUE(completion.contains(QLatin1String(command))) << command;
    }
}

TEST(CliHelp, TheCompletionOffersTheLettersOfTheDataTypeTable) {
    // The completion asks the program being completed; the program takes the letters from the core's table.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The built program's directory goes first on PATH, so the completion, which asks the program,
    // runs this build and not one installed elsewhere.
    environment.insert(QStringLiteral("PATH"), QFileInfo(varnokProgram()).absolutePath() + QLatin1Char(':') +
                                                   environment.value(QStringLiteral("PATH")));
    QProcess bash;
    bash.setProcessEnvironment(environment);
    // In "bash -c", $0 is the next argument, the completion file. COMP_WORDS and COMP_CWORD set up
    // "varnok read -t " with the cursor on the empty word after -t; _varnok fills COMPREPLY, which
    // is echoed space-separated.
    bash.start(QStringLiteral("bash"),
               {QStringLiteral("-c"),
                QStringLiteral("source \"$0\"; COMP_WORDS=(varnok read -t \"\"); COMP_CWORD=3; _varnok; "
                               "echo \"${COMPREPLY[*]}\""),
                QStringLiteral(VARNOK_CLI_SOURCE "/varnok.bash-completion")});
    ASSERT_TRUE(bash.waitForFinished(15000));
    EXPECT_EQ(bash.exitCode(), 0) << bash.readAllStandardError().toStdString();
    QString expected;
    // The expected string is the table's letters in table order. Spaces are removed from the reply
    // before comparing, so "D W X" becomes "DWX" and the completion must offer the letters in the
    // same order.
    for (const auto& type : varnok::core::dataTypes()) {
        expected += QLatin1Char(type.letter);
    }
    QString offered = QString::fromUtf8(bash.readAllStandardOutput()).trimmed();
    offered.remove(u' ');
    EXPECT_EQ(offered.toStdString(), expected.toStdString());
}

} // namespace
