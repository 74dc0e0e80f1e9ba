// Documentation that cannot drift from the programs: each check reads what a program says of itself (its
// --help, its exit codes, its tables of error numbers) and the text that documents it, so that an option, a
// code or a number added on one side and not the other fails here.

#include "program_run.h"
#include "sim/sim_faults.h"
#include "sim_process.h"

#include <varnok/client.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <csignal>

#include <gtest/gtest.h>

namespace varnok::test {
namespace {

using Names = QSet<QString>;

// Sorts the names and joins them with spaces, so that a set difference prints in a stable order
// and an empty set gives "", which the tests compare against.
std::string listed(const Names& names) {
    QStringList sorted(names.begin(), names.end());
    sorted.sort();
    return sorted.join(QStringLiteral(" ")).toStdString();
}

// ---------------------------------------------------------------------------------------------------------
// Reading a manual page's source and a program's --help

// The text of section `name` (".SH NAME" up to the next ".SH"), subsections included.
QString manSection(const QString& page, const QString& name) {
    // Matches ".SH NAME" or ".SH "NAME"" alone on its line. The name is escaped so that it is
    // matched literally, for example "EXIT STATUS" with its blank, and MultilineOption lets ^ and
    // $ match at each line.
    const QRegularExpression start(
        QStringLiteral("^\\.SH \"?%1\"?\\s*$").arg(QRegularExpression::escape(name)),
        QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = start.match(page);
    if (!m.hasMatch()) {
        return QString();
    }
    // The section's text begins where the heading's match ends.
    const qsizetype from = m.capturedEnd();
    // Only ".SH " ends a section, so ".SS" subsections stay inside it.
    static const QRegularExpression next(QStringLiteral("^\\.SH "), QRegularExpression::MultilineOption);
    const QRegularExpressionMatch end = next.match(page, from);
    // When no later ".SH" exists, a length of -1 makes mid() take the rest of the page.
    return page.mid(from, end.hasMatch() ? end.capturedStart() - from : -1);
}

// The tag lines of a section: the line after each ".TP".
QStringList tags(const QString& section) {
    QStringList out;
    const QStringList lines = section.split(QLatin1Char('\n'));
    // The loop stops one line short, so lines[i + 1] always exists; a ".TP" on the last line adds
    // nothing.
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        // Trimming lets an indented ".TP", or one with trailing blanks, count.
        if (lines[i].trimmed() == QLatin1String(".TP")) {
            out << lines[i + 1];
        }
    }
    return out;
}

// Option names ("-p", "--port") in roff text, where a minus is written "\-".
Names roffOptions(const QString& text) {
    Names out;
    // A long option is "\-\-" followed by its name, so "\-\-port" gives "--port".
    static const QRegularExpression longName(QStringLiteral(R"(\\-\\-([A-Za-z0-9][A-Za-z0-9-]*))"));
    // A short option is a single "\-" and one letter or digit. It may not follow a backslash,
    // letter, digit or minus, and may not be followed by a name character. This keeps the "\-"
    // pairs of "\-\-port" and words such as "a\-b" out, so "\-p, \-\-port" gives exactly "-p" and
    // "--port".
    static const QRegularExpression shortName(
        QStringLiteral(R"((?<![\\A-Za-z0-9-])\\-([A-Za-z0-9])(?![A-Za-z0-9-]))"));
    for (auto it = longName.globalMatch(text); it.hasNext();) {
        out << QStringLiteral("--") + it.next().captured(1);
    }
    for (auto it = shortName.globalMatch(text); it.hasNext();) {
        out << QStringLiteral("-") + it.next().captured(1);
    }
    return out;
}

// The options a manual page describes: the tags of its OPTIONS section.
Names manOptions(const QString& page) {
    // Only tag lines are scanned, so an option that is named only in another option's description
    // is not counted.
    return roffOptions(tags(manSection(page, QStringLiteral("OPTIONS"))).join(QLatin1Char('\n')));
}

// The exit codes a manual page lists: the tags of its EXIT STATUS section.
QSet<int> manExitCodes(const QString& page) {
    QSet<int> out;
    // A tag counts only when it is exactly ".B" and one number, so ".B 2" gives 2; any other tag
    // is skipped.
    static const QRegularExpression code(QStringLiteral(R"(^\.B\s+(\d+)\s*$)"));
    for (const QString& tag : tags(manSection(page, QStringLiteral("EXIT STATUS")))) {
        const QRegularExpressionMatch m = code.match(tag.trimmed());
        if (m.hasMatch()) {
            out << m.captured(1).toInt();
        }
    }
    return out;
}

// The lines of a --help text from the line `heading` to the next line that is not indented.
QStringList helpBlock(const QString& help, const QString& heading) {
    QStringList out;
    bool inside = false;
    // The heading line itself is not kept. The block then runs to the first non-empty line that
    // does not begin with a blank, and blank lines inside it are kept. Without the heading, the
    // result is empty.
    for (const QString& line : help.split(QLatin1Char('\n'))) {
        if (line.trimmed() == heading) {
            inside = true;
            continue;
        }
        if (inside && !line.isEmpty() && !line.startsWith(QLatin1Char(' '))) {
            break;
        }
        if (inside) {
            out << line;
        }
    }
    return out;
}

// The options a --help text lists: each line of its "Options:" block that begins with an option.
Names helpOptions(const QString& help) {
    Names out;
    // Matches an indented line that begins with an optional short option, an optional ", " and an
    // optional long option. "  -p, --port <PORT>" gives both and "      --help" gives one. A
    // wrapped description line still matches, but with both groups empty, so it adds nothing.
    static const QRegularExpression entry(
        QStringLiteral(R"(^\s+(-[A-Za-z0-9])?(?:, )?(--[A-Za-z0-9][A-Za-z0-9-]*)?)"));
    for (const QString& line : helpBlock(help, QStringLiteral("Options:"))) {
        const QRegularExpressionMatch m = entry.match(line);
        for (int group = 1; group <= 2; ++group) {
            if (!m.captured(group).isEmpty()) {
                out << m.captured(group);
            }
        }
    }
    return out;
}

// The exit codes a --help text lists in its "Exit codes:" block.
QSet<int> helpExitCodes(const QString& help) {
    QSet<int> out;
    // An indented number followed by a blank: "  2  bad argument" gives 2.
    static const QRegularExpression entry(QStringLiteral(R"(^\s+(\d+)\s)"));
    for (const QString& line : helpBlock(help, QStringLiteral("Exit codes:"))) {
        const QRegularExpressionMatch m = entry.match(line);
        if (m.hasMatch()) {
            out << m.captured(1).toInt();
        }
    }
    return out;
}

// Sorts the codes numerically and joins them with blanks, so two sets compare as text and a
// failure prints them in order.
std::string codes(const QSet<int>& set) {
    QList<int> sorted(set.begin(), set.end());
    std::sort(sorted.begin(), sorted.end());
    QStringList text;
    for (const int c : sorted) {
        text << QString::number(c);
    }
    return text.join(QLatin1Char(' ')).toStdString();
}

// ---------------------------------------------------------------------------------------------------------
// Every program: --help and the manual page tell the same options and exit codes.

class EveryProgram : public ::testing::TestWithParam<ProgramInfo> {};

// The two sets are compared in both directions, each with its own message, so an option added to
// only one side fails.
TEST_P(EveryProgram, HelpAndManualPageNameTheSameOptions) {
    const ProgramInfo& p = GetParam();
    const ProgramRun help = runProgram(p.path, {QStringLiteral("--help")});
    ASSERT_EQ(help.exitCode, 0) << help.err.toStdString();
    const QString page = sourceText(p.manPage);
    ASSERT_FALSE(page.isEmpty()) << p.manPage.toStdString();

    const Names shown = helpOptions(help.out);
    const Names documented = manOptions(page);
    // Requiring --help proves the "Options:" block was found. Without this, two empty sets would
    // pass both comparisons.
    ASSERT_TRUE(shown.contains(QStringLiteral("--help"))) << help.out.toStdString();
    EXPECT_EQ(listed(shown - documented), "") << "shown by --help but not in " << p.manPage.toStdString();
    EXPECT_EQ(listed(documented - shown), "")
        << "in " << p.manPage.toStdString() << " but not shown by --help";
}

TEST_P(EveryProgram, HelpAndManualPageListTheSameExitCodes) {
    const ProgramInfo& p = GetParam();
    const ProgramRun help = runProgram(p.path, {QStringLiteral("--help")});
    ASSERT_EQ(help.exitCode, 0) << help.err.toStdString();
    const QSet<int> shown = helpExitCodes(help.out);
    const QSet<int> documented = manExitCodes(sourceText(p.manPage));
    // A non-empty set proves the "Exit codes:" block was parsed. Otherwise an empty set could
    // equal a page that also lists nothing.
    ASSERT_FALSE(shown.isEmpty()) << "--help lists no exit codes:\n" << help.out.toStdString();
    EXPECT_EQ(codes(shown), codes(documented)) << "--help against " << p.manPage.toStdString();
}

// The exit codes written into a program's own sources: the whole-number arguments of its exit() calls, and
// what main.cpp returns, as literals or the branches of a "? :".
QSet<int> exitCodesInSources(const QString& folder) {
    QSet<int> out;
    // Captures the argument text of exit(), _exit() and showHelp() calls, and the expression of
    // each return, up to the semicolon.
    static const QRegularExpression exitCall(QStringLiteral(R"(\b(?:_?exit|showHelp)\s*\(([^;]*)\)\s*;)"));
    static const QRegularExpression returned(QStringLiteral(R"(\breturn\s+([^;]*);)"));
    // Takes a number only when it is the whole expression, or a branch of "? :". "ok ? 0 : 1"
    // gives 0 and 1, and "2" gives 2, while "x + 1" or "a.exec()" give nothing.
    static const QRegularExpression branch(QStringLiteral(R"((?:^|[?:])\s*(\d+)\s*(?=$|:))"));
    const auto take = [&](const QString& expression) {
        for (auto it = branch.globalMatch(expression.trimmed()); it.hasNext();) {
            out << it.next().captured(1).toInt();
        }
    };
    // Only the folder's own *.cpp files are read, not its subfolders; each is read again through
    // sourceText by its path relative to the sources.
    QDirIterator files(sourcePath(folder), {QStringLiteral("*.cpp")}, QDir::Files);
    while (files.hasNext()) {
        const QString path = files.next();
        const QString text = sourceText(folder + QLatin1Char('/') + QFileInfo(path).fileName());
        for (auto it = exitCall.globalMatch(text); it.hasNext();) {
            take(it.next().captured(1));
        }
        // Returns are counted only in main.cpp, since a return anywhere else gives a function's
        // result, not the process's exit code.
        if (QFileInfo(path).fileName() == QLatin1String("main.cpp")) {
            for (auto it = returned.globalMatch(text); it.hasNext();) {
                take(it.next().captured(1));
            }
        }
    }
    return out;
}

TEST_P(EveryProgram, EveryExitCodeInItsSourcesIsInTheManualPage) {
    const ProgramInfo& p = GetParam();
    const QSet<int> inSources = exitCodesInSources(p.sourceFolder);
    // Checks that the scan found something, either a 0 or at least two codes. An empty set would
    // pass the subset check below without testing anything.
    ASSERT_TRUE(inSources.contains(0) || inSources.size() > 1) << p.sourceFolder.toStdString();
    const QSet<int> documented = manExitCodes(sourceText(p.manPage));
    // Only one direction is checked: each literal in the sources must be listed, while the page
    // may list codes that have no literal in the sources.
    EXPECT_EQ(codes(inSources - documented), "")
        << "returned in " << p.sourceFolder.toStdString() << "/ but not in " << p.manPage.toStdString();
}

TEST_P(EveryProgram, AnUnknownOptionExitsTwo) {
    const ProgramInfo& p = GetParam();
    // Both a long and a short unknown option must exit with 2, and the error text must begin with
    // the program's name and ": ".
    for (const char* option : {"--no-such-option", "-Z"}) {
        const ProgramRun run = runProgram(p.path, {QString::fromLatin1(option)});
        EXPECT_EQ(run.exitCode, 2) << p.name.toStdString() << " " << option << ": " << run.err.toStdString();
        EXPECT_TRUE(run.err.startsWith(p.name + QStringLiteral(": "))) << run.err.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, EveryProgram, ::testing::ValuesIn(programs()),
    [](const ::testing::TestParamInfo<ProgramInfo>& info) {
        // Test names may hold only letters, digits and underscores, so a program name such as
        // "idec-sim" becomes "idec_sim".
        return QString(info.param.name).replace(QLatin1Char('-'), QLatin1Char('_')).toStdString();
    });

// The simulator's --help names every parity its --format takes, and no other.
TEST(SimulatorHelp, NamesEveryParityTheFormatTakes) {
    QString taken;
    // Asks the simulator's own parser which letters it takes as parity: each of the formats "7A1"
    // to "7Z1" is tried, and a count above zero adds the letter.
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        if (idecsim::bitsPerChar(QStringLiteral("7") + QLatin1Char(letter) + QStringLiteral("1")) > 0) {
            taken += QLatin1Char(letter);
        }
    }
    ASSERT_FALSE(taken.isEmpty());
    const ProgramRun help = runProgram(program(QStringLiteral("idec-sim")).path, {QStringLiteral("--help")});
    // The --format entry, its wrapped lines joined.
    const QString entry =
        help.out.mid(help.out.indexOf(QLatin1String("--format <FORMAT>")), 300).simplified();
    // Captures capital letters joined by "/" after "parity"; "parity A/B" gives "A/B", and the
    // slashes are then removed.
    static const QRegularExpression parities(QStringLiteral(R"(parity ([A-Z](?:/[A-Z])*))"));
    const QRegularExpressionMatch m = parities.match(entry);
    ASSERT_TRUE(m.hasMatch()) << help.out.toStdString();
    QString named = m.captured(1).remove(QLatin1Char('/'));
    // Both strings are sorted, so the order in which the help names the letters does not matter,
    // but a letter named twice still fails.
    std::sort(named.begin(), named.end());
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(named.toStdString(), taken.toStdString());
    // The manual page names them too.
    for (const QChar letter : taken) {
        // Each letter must appear as a whole word after "parity" on one line of the manual page's
        // source.
        EXPECT_TRUE(sourceText(QStringLiteral("sim/idec-sim.1"))
                        .contains(QRegularExpression(QStringLiteral("parity [^\\n]*\\b%1\\b").arg(letter))))
            << "idec-sim.1 does not name parity " << QString(letter).toStdString();
    }
}

// Every field of varnok's json output is named in its manual page.
Names jsonKeys(const QJsonValue& value) {
    // Walks the value recursively and collects the keys of objects at every depth, including those
    // inside arrays; scalars add nothing.
    Names out;
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            out << it.key();
            out += jsonKeys(it.value());
        }
    } else if (value.isArray()) {
        for (const QJsonValue& item : value.toArray()) {
            out += jsonKeys(item);
        }
    }
    return out;
}

TEST(VarnokOutput, EveryJsonFieldIsInTheManualPage) {
    SimProcess sim;
    QString error;
    ASSERT_TRUE(sim.start({}, &error)) << error.toStdString();
    const QString varnok = program(QStringLiteral("varnok")).path;
    // The options every request run shares: the simulator's device as the port and json as the
    // output format.
    const QStringList on{QStringLiteral("-p"), sim.device(), QStringLiteral("-o"), QStringLiteral("json")};
    // A port of each kind: the simulator's device as COM1, and a stable name when the machine has one.
    qputenv("VARNOK_COM1", sim.device().toLocal8Bit());
    // Four runs: the port list, a read, a write that fails, and a poll that stops after one
    // sample. Together they produce each kind of line the checks below expect.
    const QList<QStringList> runs{
        {QStringLiteral("ports"), QStringLiteral("-o"), QStringLiteral("json")},
        QStringList{QStringLiteral("read")} + on +
            QStringList{QStringLiteral("-t"), QStringLiteral("D"), QStringLiteral("-r"), QStringLiteral("0")},
        // A device that never answers: a failed request.
        QStringList{QStringLiteral("write")} + on +
            QStringList{QStringLiteral("-d"), QStringLiteral("5"), QStringLiteral("--timeout"),
                        QStringLiteral("50"), QStringLiteral("-t"), QStringLiteral("D"), QStringLiteral("-r"),
                        QStringLiteral("0"), QStringLiteral("1")},
        QStringList{QStringLiteral("poll")} + on +
            QStringList{QStringLiteral("-t"), QStringLiteral("D"), QStringLiteral("-r"), QStringLiteral("0"),
                        QStringLiteral("-n"), QStringLiteral("1")},
    };
    Names keys;
    for (const QStringList& arguments : runs) {
        const ProgramRun run = runProgram(varnok, arguments);
        // Every non-empty line of output must parse as its own JSON object; a line that does not
        // stops the test.
        for (const QString& line : run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8());
            ASSERT_TRUE(document.isObject()) << line.toStdString();
            keys += jsonKeys(document.object());
        }
    }
    // The variable is cleared and the simulator stopped once all runs are done, before the checks.
    qunsetenv("VARNOK_COM1");
    sim.stop();
    // ports, and the request's fields with a failure's "error" and a poll's "timestamp".
    for (const char* expected : {"ports", "stable", "com", "exists", "values", "error", "timestamp"}) {
        // Proves the runs produced the kinds of output expected, so the check below is not passed
        // by a nearly empty set of keys.
        EXPECT_TRUE(keys.contains(QString::fromLatin1(expected))) << expected;
    }
    const QString output = manSection(sourceText(QStringLiteral("cli/varnok.1")), QStringLiteral("OUTPUT"));
    for (const QString& key : keys) {
        // The key must appear in double quotes, so the same word used in plain prose does not
        // count.
        EXPECT_TRUE(output.contains(QLatin1Char('"') + key + QLatin1Char('"')))
            << "the json field \"" << key.toStdString() << "\" is not in varnok.1's OUTPUT";
    }
}

// ---------------------------------------------------------------------------------------------------------
// What the programs really return is in their manual pages.

struct ExitCase {
    const char* name;
    const char* program;
    int expected;
};

// Each case sets up what it needs and runs its program.
ProgramRun runCase(const std::string& name, SimProcess& sim, QTemporaryDir& dir) {
    // Starts the shared simulator with the given options and returns its device. A failure to
    // start is only recorded, and the device is still returned.
    const auto simulator = [&](const QStringList& options) {
        QString error;
        EXPECT_TRUE(sim.start(options, &error)) << error.toStdString();
        return sim.device();
    };
    // Writes the content to a file in the temporary folder and returns its path. The file is
    // closed when f goes out of scope, before the program runs.
    const auto file = [&](const char* fileName, const QByteArray& content) {
        QFile f(dir.filePath(QString::fromLatin1(fileName)));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return f.fileName();
    };
    const QString varnok = program(QStringLiteral("varnok")).path;
    const QString gateway = program(QStringLiteral("varnok-gateway")).path;
    const QString idecSim = program(QStringLiteral("idec-sim")).path;
    // The configuration that the good case expects --check to accept: one line, one device, one
    // poll.
    const QByteArray config = R"({"mqtt": {"client_id": "gw"}, "lines": [{"port": "/dev/ttyUSB0",
        "devices": [{"device": 0, "polls": [{"type": "D", "first": 0, "count": 1, "interval_ms": 100}]}]}]})";

    // The case is chosen by name. Each branch builds only what its case needs and returns the
    // program's run.
    if (name == "varnok_success") {
        return runProgram(varnok,
                          {QStringLiteral("read"), QStringLiteral("-p"), simulator({}), QStringLiteral("-t"),
                           QStringLiteral("D"), QStringLiteral("-r"), QStringLiteral("0")});
    }
    if (name == "varnok_controller_error") {
        // Timer presets are read only in this controller: it refuses the write with "08".
        return runProgram(varnok, {QStringLiteral("write"), QStringLiteral("-p"),
                                   simulator({QStringLiteral("--read-only"), QStringLiteral("T")}),
                                   QStringLiteral("-t"), QStringLiteral("T"), QStringLiteral("-r"),
                                   QStringLiteral("0"), QStringLiteral("1")});
    }
    // The table expects this case to exit with 2, for its register number 50000.
    if (name == "varnok_bad_argument") {
        return runProgram(varnok, {QStringLiteral("read"), QStringLiteral("-p"), QStringLiteral("/dev/null"),
                                   QStringLiteral("-t"), QStringLiteral("D"), QStringLiteral("-r"),
                                   QStringLiteral("50000")});
    }
    if (name == "varnok_cannot_open") {
        // A node that is not a terminal.
        return runProgram(varnok, {QStringLiteral("read"), QStringLiteral("-p"), file("plain", "x"),
                                   QStringLiteral("-t"), QStringLiteral("D"), QStringLiteral("-r"),
                                   QStringLiteral("0")});
    }
    if (name == "varnok_interrupted") {
        // The controller never answers; Ctrl-C comes once the frame has reached it.
        const QString device = simulator({QStringLiteral("--drop"), QStringLiteral("1")});
        // The last argument runs while the program runs. It polls the simulator's stats up to 1000
        // times, 10 ms apart (about ten seconds in all), until at least one frame is counted, then
        // sends SIGINT. The table expects 130.
        return runProgram(
            varnok,
            {QStringLiteral("read"), QStringLiteral("-p"), device, QStringLiteral("-t"), QStringLiteral("D"),
             QStringLiteral("-r"), QStringLiteral("0"), QStringLiteral("--timeout"), QStringLiteral("60000")},
            30000, {}, [&sim](QProcess& process) {
                // "[1-9]" requires a first digit other than zero, so a count of 0 fails and 10 or
                // more still matches.
                static const QRegularExpression oneFrame(QStringLiteral("^ok frames=[1-9]"));
                for (int i = 0; i < 1000 && !oneFrame.match(sim.command(QStringLiteral("stats"))).hasMatch();
                     ++i) {
                    QThread::msleep(10);
                }
                ::kill(static_cast<pid_t>(process.processId()), SIGINT);
            });
    }
    if (name == "sim_quit") {
        // The simulator reads "quit" from its standard input and must exit with 0.
        return runProgram(idecSim, {}, 15000, "quit\n");
    }
    if (name == "sim_no_link") {
        // The folder "missing" does not exist in the fresh temporary folder, so the link cannot be
        // made.
        return runProgram(idecSim, {QStringLiteral("--link"), dir.filePath(QStringLiteral("missing/com1"))});
    }
    if (name == "sim_bad_argument") {
        return runProgram(idecSim, {QStringLiteral("--tick"), QStringLiteral("0")});
    }
    if (name == "gateway_check_good") {
        return runProgram(gateway, {QStringLiteral("--check"), file("good.json", config)});
    }
    if (name == "gateway_check_bad") {
        // "{}" parses as JSON but names nothing, and the table expects 2.
        return runProgram(gateway, {QStringLiteral("--check"), file("bad.json", "{}")});
    }
    if (name == "gateway_no_configuration") {
        return runProgram(gateway, {});
    }
    // An unknown name fails the test and returns a default ProgramRun.
    ADD_FAILURE() << "no case " << name;
    return {};
}

class WhatProgramsReturn : public ::testing::TestWithParam<ExitCase> {};

TEST_P(WhatProgramsReturn, IsInTheirManualPages) {
    const ExitCase& c = GetParam();
    // A simulator and a folder are made for every case, even one that uses neither, and the
    // simulator is stopped before the checks.
    SimProcess sim;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const ProgramRun run = runCase(c.name, sim, dir);
    sim.stop();
    // A run that did not finish gives no exit code worth comparing.
    ASSERT_TRUE(run.finished) << run.err.toStdString();
    EXPECT_EQ(run.exitCode, c.expected) << run.err.toStdString();
    const ProgramInfo& p = program(QString::fromLatin1(c.program));
    // Beyond matching the table, the code actually returned must be one the program's manual page
    // lists.
    EXPECT_TRUE(manExitCodes(sourceText(p.manPage)).contains(run.exitCode))
        << c.program << " returned " << run.exitCode << ", which " << p.manPage.toStdString()
        << " does not list";
}

// Each row pairs a case with the program whose manual page must list its code, and with that code.
INSTANTIATE_TEST_SUITE_P(
    Table, WhatProgramsReturn,
    ::testing::Values(ExitCase{"varnok_success", "varnok", 0},
                      ExitCase{"varnok_controller_error", "varnok", 1},
                      ExitCase{"varnok_bad_argument", "varnok", 2},
                      ExitCase{"varnok_cannot_open", "varnok", 3},
                      ExitCase{"varnok_interrupted", "varnok", 130}, ExitCase{"sim_quit", "idec-sim", 0},
                      ExitCase{"sim_no_link", "idec-sim", 1}, ExitCase{"sim_bad_argument", "idec-sim", 2},
                      ExitCase{"gateway_check_good", "varnok-gateway", 0},
                      ExitCase{"gateway_check_bad", "varnok-gateway", 2},
                      ExitCase{"gateway_no_configuration", "varnok-gateway", 2}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------------
// Every example configuration passes the gateway's --check.

struct Example {
    QString where;
    QByteArray text;
};

// The pages of the documentation and the README.
QStringList pages() {
    // The README and every .md file below docs/, as paths relative to the sources, sorted so that
    // tests visit them in a stable order.
    QStringList out{QStringLiteral("README.md")};
    QDirIterator it(sourcePath(QStringLiteral("docs")), {QStringLiteral("*.md")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        out << QDir(sourcePath(QString())).relativeFilePath(it.next());
    }
    out.sort();
    return out;
}

// A text is a gateway configuration when it names "lines" or "mqtt" at its top.
bool isConfiguration(const QByteArray& text) {
    // The test looks only at the top level, so a key nested deeper does not make a text a
    // configuration.
    const QJsonDocument document = QJsonDocument::fromJson(text);
    if (document.isObject()) {
        return document.object().contains(QLatin1String("lines")) ||
               document.object().contains(QLatin1String("mqtt"));
    }
    // A text that does not parse is a configuration example gone wrong when it looks like one.
    return text.contains("\"lines\"") && text.contains("\"devices\"");
}

// Gathers candidates from three places (the json fences of the pages, the no-fill blocks of the
// manual pages, and the .json files of two folders), then keeps only configurations.
std::vector<Example> examples() {
    std::vector<Example> out;
    // ```json blocks of the pages.
    static const QRegularExpression fence(QStringLiteral(R"(^```json[ \t]*\n(.*?)^```)"),
                                          QRegularExpression::MultilineOption |
                                              QRegularExpression::DotMatchesEverythingOption);
    for (const QString& page : pages()) {
        const QString text = sourceText(page);
        for (auto it = fence.globalMatch(text); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            const int line = static_cast<int>(text.left(m.capturedStart()).count(QLatin1Char('\n'))) + 1;
            out.push_back({QStringLiteral("%1:%2").arg(page).arg(line), m.captured(1).toUtf8()});
        }
    }
    // Example blocks of the manual pages (".nf" to ".fi").
    static const QRegularExpression noFill(QStringLiteral(R"(^\.nf\s*\n(.*?)^\.fi)"),
                                           QRegularExpression::MultilineOption |
                                               QRegularExpression::DotMatchesEverythingOption);
    for (const ProgramInfo& p : programs()) {
        QDirIterator it(sourcePath(p.sourceFolder), {QStringLiteral("*.[1-8]")}, QDir::Files);
        while (it.hasNext()) {
            const QString relative = p.sourceFolder + QLatin1Char('/') + QFileInfo(it.next()).fileName();
            const QString text = sourceText(relative);
            for (auto m = noFill.globalMatch(text); m.hasNext();) {
                QString block = m.next().captured(1);
                // Roff writes a minus as "\-", so it is turned back into "-" for the block to
                // parse as JSON.
                block.replace(QStringLiteral("\\-"), QStringLiteral("-"));
                out.push_back({relative, block.toUtf8()});
            }
        }
    }
    // Files of examples/ and of the gateway's folder.
    for (const QString& folder : {QStringLiteral("examples"), QStringLiteral("gateway")}) {
        // Unlike the folder of manual pages, these folders are searched with their subfolders.
        QDirIterator it(sourcePath(folder), {QStringLiteral("*.json")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile file(path);
            EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
            out.push_back({QDir(sourcePath(QString())).relativeFilePath(path), file.readAll()});
        }
    }
    // Blocks that are not configurations are dropped, so other JSON examples are never handed to
    // --check.
    out.erase(
        std::remove_if(out.begin(), out.end(), [](const Example& e) { return !isConfiguration(e.text); }),
        out.end());
    return out;
}

TEST(ExampleConfigurations, EveryOnePassesTheGatewaysCheck) {
    const std::vector<Example> found = examples();
    // The gateway's page shows one, and the gateway's folder holds its example file.
    ASSERT_GE(found.size(), 2U);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    int n = 0;
    for (const Example& example : found) {
        // Each example is written to its own numbered file. A failure names the page and line it
        // came from, not the temporary file.
        const QString path = dir.filePath(QStringLiteral("example%1.json").arg(++n));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(example.text);
        file.close();
        const ProgramRun run =
            runProgram(program(QStringLiteral("varnok-gateway")).path, {QStringLiteral("--check"), path});
        EXPECT_EQ(run.exitCode, 0) << example.where.toStdString() << ":\n" << run.err.toStdString();
    }
}

// Every key the gateway's configuration reader takes: the lists it gives onlyKeys(), which refuses the rest.
TEST(ExampleConfigurations, EveryKeyTheGatewayTakesIsDocumented) {
    // Captures the braces of an onlyKeys() call when no ";" or "{" comes before them. Each quoted
    // word inside is then a key, so onlyKeys(o, {"port", "devices"}) gives port and devices.
    static const QRegularExpression known(QStringLiteral(R"(onlyKeys\([^;{]*\{([^}]*)\}\))"));
    static const QRegularExpression quotedKey(QStringLiteral(R"re("([A-Za-z0-9_]+)")re"));
    Names keys;
    QDirIterator files(sourcePath(QStringLiteral("gateway")), {QStringLiteral("*.cpp")}, QDir::Files);
    while (files.hasNext()) {
        const QString text = sourceText(QStringLiteral("gateway/") + QFileInfo(files.next()).fileName());
        for (auto it = known.globalMatch(text); it.hasNext();) {
            for (auto k = quotedKey.globalMatch(it.next().captured(1)); k.hasNext();) {
                keys << k.next().captured(1);
            }
        }
    }
    // At least 20 keys shows the scan still finds the reader's calls. An empty set would pass the
    // loop below without testing anything.
    ASSERT_GE(keys.size(), 20);
    const QString guide = sourceText(QStringLiteral("docs/gateway.md"));
    const QString manual = sourceText(QStringLiteral("gateway/varnok-gateway.json.5"));
    for (const QString& key : keys) {
        // The guide must show the key inside an inline code span on a single line, while the
        // manual page needs only the word.
        const QRegularExpression inCode(QStringLiteral("`[^`\n]*\\b%1\\b[^`\n]*`").arg(key));
        const QRegularExpression word(QStringLiteral("\\b%1\\b").arg(key));
        EXPECT_TRUE(inCode.match(guide).hasMatch()) << key.toStdString() << " is not on docs/gateway.md";
        EXPECT_TRUE(word.match(manual).hasMatch())
            << key.toStdString() << " is not in varnok-gateway.json(5)";
    }
}

// ---------------------------------------------------------------------------------------------------------
// Every error number of the code's tables is on the errors page.

// The constants of a table in a header: "inline constexpr int Name = 8010;" (or a text "10") within the
// namespace `space`, or, without one, those whose name matches `names`.
QStringList tableEntries(const QString& header, const QString& space, const QString& names = QString()) {
    // With a namespace, only its text counts, from "namespace space {" up to the first "}" at the
    // start of a line. A namespace not found leaves no text, and so no entries.
    QString text = sourceText(header);
    if (!space.isEmpty()) {
        const QRegularExpression block(QStringLiteral(R"(namespace %1 \{(.*?)\n\})").arg(space),
                                       QRegularExpression::DotMatchesEverythingOption);
        text = block.match(text).captured(1);
    }
    // Matches int or const char* constants, with optional quotes and minus, and keeps the number
    // as text: a constant "= \"10\";" gives "10".
    const QRegularExpression entry(
        QStringLiteral(R"re(inline constexpr (?:int|const char\*) (%1) = "?(-?\d+)"?;)re")
            .arg(names.isEmpty() ? QStringLiteral("\\w+") : names));
    QStringList out;
    for (auto it = entry.globalMatch(text); it.hasNext();) {
        out << it.next().captured(2);
    }
    return out;
}

TEST(ErrorsPage, HoldsEveryNumberOfTheCodesTables) {
    const QString page = sourceText(QStringLiteral("docs/errors.md"));
    ASSERT_FALSE(page.isEmpty());
    // Each table is where the code keeps it; a table that moves must be found again here.
    struct Table {
        const char* header;
        const char* space;
        const char* names;
        bool quoted; // the page writes it as a text, "24"
    };
    // A quoted table must appear on the page in double quotes. Any other table must appear as a
    // whole word on a line that begins with "|", that is, in a row of a table.
    const Table tables[] = {
        {"serial/line.h", "commerr", "", false},        // the serial component's error numbers
        {"core/idec_interface.h", "result", "", true},  // the control's result codes
        {"core/varnok_error.h", "", "kErr\\w+", false}, // the members' own error numbers
        {"platform/com.h", "", "kErr\\w+", false},      // the dispatch layer's error numbers
    };
    for (const Table& table : tables) {
        const QStringList numbers =
            tableEntries(QString::fromLatin1(table.header), QString::fromLatin1(table.space),
                         QString::fromLatin1(table.names));
        // An empty list means the table has moved or changed its form, not that it has no numbers.
        EXPECT_FALSE(numbers.isEmpty()) << "no table found in " << table.header;
        for (const QString& number : numbers) {
            const QRegularExpression onPage(table.quoted ? QStringLiteral("\"%1\"").arg(number)
                                                         : QStringLiteral(R"(^\|.*\b%1\b)").arg(number),
                                            QRegularExpression::MultilineOption);
            EXPECT_TRUE(onPage.match(page).hasMatch())
                << number.toStdString() << " of " << table.header << " is not in docs/errors.md";
        }
    }
}

TEST(ErrorsPage, HoldsEveryResultAndErrorEnumOfTheClient) {
    const QString page = sourceText(QStringLiteral("docs/errors.md"));
    int enums = 0;
    for (const QMetaObject* meta : {&Client::staticMetaObject, &Reply::staticMetaObject}) {
        // Starting at the offset keeps only the enums declared in this class itself. Only "Result"
        // and enums whose names end in "Error" are checked, and each key must appear on the page
        // in backticks.
        for (int e = meta->enumeratorOffset(); e < meta->enumeratorCount(); ++e) {
            const QMetaEnum metaEnum = meta->enumerator(e);
            const QString name = QString::fromLatin1(metaEnum.name());
            if (name != QLatin1String("Result") && !name.endsWith(QLatin1String("Error"))) {
                continue;
            }
            ++enums;
            for (int k = 0; k < metaEnum.keyCount(); ++k) {
                const QString key = QString::fromLatin1(metaEnum.key(k));
                EXPECT_TRUE(page.contains(QLatin1Char('`') + key + QLatin1Char('`')))
                    << meta->className() << "::" << metaEnum.name() << "::" << key.toStdString()
                    << " is not in docs/errors.md";
            }
        }
    }
    // At least one such enum must be found, so a renamed enum cannot leave the loop with nothing
    // to check.
    EXPECT_GE(enums, 1);
}

TEST(ErrorsPage, ListsTheExitCodesOfEveryProgramAsItsManualPageDoes) {
    const QString page = sourceText(QStringLiteral("docs/errors.md"));
    for (const ProgramInfo& p : programs()) {
        // The program's own table: from its heading to the next heading.
        const QRegularExpression section(
            QStringLiteral(R"(^### %1\s*\n(.*?)(?=^#|\z))").arg(QRegularExpression::escape(p.name)),
            QRegularExpression::MultilineOption | QRegularExpression::DotMatchesEverythingOption);
        // The program's section runs from its "### name" heading to the next line beginning with
        // "#" or the end of the page. A missing heading gives an empty table, which then fails
        // against the manual page's codes.
        const QString table = section.match(page).captured(1);
        QSet<int> onPage;
        // Only rows whose first cell is a number count, so the header and separator rows are
        // skipped.
        static const QRegularExpression row(QStringLiteral(R"(^\| (\d+) \|)"),
                                            QRegularExpression::MultilineOption);
        for (auto it = row.globalMatch(table); it.hasNext();) {
            onPage << it.next().captured(1).toInt();
        }
        EXPECT_EQ(codes(onPage), codes(manExitCodes(sourceText(p.manPage))))
            << "docs/errors.md, \"### " << p.name.toStdString() << "\", against " << p.manPage.toStdString();
    }
}

// ---------------------------------------------------------------------------------------------------------
// The pages: every link reaches its file and heading, every manual page renders without a warning.

// GitHub's anchor of a heading: lower case, blanks to "-", punctuation dropped.
QString anchor(const QString& heading) {
    // Trims and lowers the heading, keeps letters, digits, "-" and "_", turns each blank into "-"
    // and drops the rest: "Exit codes (varnok)" gives "exit-codes-varnok".
    QString out;
    for (const QChar c : heading.trimmed().toLower()) {
        if (c.isLetterOrNumber() || c == u'-' || c == u'_') {
            out += c;
        } else if (c == u' ') {
            out += u'-';
        }
    }
    return out;
}

TEST(Pages, EveryLinkReachesItsFileAndHeading) {
    // A link's target is the text in parentheses after "]", without blanks or ")"; targets
    // containing "://" are skipped, so only links between files of the sources are checked.
    static const QRegularExpression link(QStringLiteral(R"(\]\(([^)\s]+)\))"));
    static const QRegularExpression heading(QStringLiteral(R"(^#+\s+(.*)$)"),
                                            QRegularExpression::MultilineOption);
    int links = 0;
    for (const QString& page : pages()) {
        const QString text = sourceText(page);
        for (auto it = link.globalMatch(text); it.hasNext();) {
            const QString target = it.next().captured(1);
            if (target.contains(QLatin1String("://"))) {
                continue;
            }
            ++links;
            const QString file = target.section(QLatin1Char('#'), 0, 0);
            const QString fragment = target.section(QLatin1Char('#'), 1);
            // An empty file part links within the same page. Any other is taken relative to the
            // page's folder and cleaned, so "../README.md#documentation-map" on docs/a.md gives
            // README.md and the fragment documentation-map.
            const QString resolved =
                file.isEmpty() ? page : QDir::cleanPath(QFileInfo(page).path() + QLatin1Char('/') + file);
            // The first missing file stops the test, since its headings cannot be read.
            ASSERT_TRUE(QFileInfo::exists(sourcePath(resolved)))
                << page.toStdString() << ": " << target.toStdString();
            if (!fragment.isEmpty()) {
                Names anchors;
                // The fragment must equal the anchor of some heading of any level in the target
                // page.
                for (auto h = heading.globalMatch(sourceText(resolved)); h.hasNext();) {
                    anchors << anchor(h.next().captured(1));
                }
                EXPECT_TRUE(anchors.contains(fragment)) << page.toStdString() << ": " << target.toStdString();
            }
        }
    }
    // At least 20 local links shows the link pattern still matches the pages.
    EXPECT_GE(links, 20);
}

TEST(Pages, EachDocsPageSaysForWhomAndLinksBackToTheMap) {
    for (const QString& page : pages()) {
        if (!page.startsWith(QLatin1String("docs/"))) {
            continue;
        }
        const QString text = sourceText(page);
        // The search for a blank line begins two characters past the first newline, so a blank
        // line right after the title is skipped. The head is then the title and the first
        // paragraph, or the whole page when no later blank line exists.
        const QString head =
            text.left(text.indexOf(QStringLiteral("\n\n"), text.indexOf(QLatin1Char('\n')) + 2));
        EXPECT_TRUE(head.contains(QLatin1String("For ")))
            << page.toStdString() << " does not start with whom it is for";
        EXPECT_TRUE(head.contains(QLatin1String("(../README.md#documentation-map)")))
            << page.toStdString() << " does not link back to the map";
    }
}

TEST(Pages, EveryManualPageRendersWithoutAWarning) {
    // Without groff the test is skipped, not failed.
    if (QStandardPaths::findExecutable(QStringLiteral("groff")).isEmpty()) {
        GTEST_SKIP() << "groff is not installed (scripts/setup.sh installs groff-base)";
    }
    for (const ProgramInfo& p : programs()) {
        QDirIterator it(sourcePath(p.sourceFolder), {QStringLiteral("*.[1-8]")}, QDir::Files);
        while (it.hasNext()) {
            QProcess groff;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            // A fixed UTF-8 locale keeps the result from depending on the caller's locale.
            environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
            groff.setProcessEnvironment(environment);
            // -man loads the manual macros, -ww turns on all warnings and -z discards the output,
            // so only the exit code and the warnings on standard error are left to check.
            groff.start(QStringLiteral("groff"),
                        {QStringLiteral("-man"), QStringLiteral("-ww"), QStringLiteral("-z"), it.next()});
            ASSERT_TRUE(groff.waitForFinished(30000));
            EXPECT_EQ(groff.exitCode(), 0);
            EXPECT_EQ(QString::fromUtf8(groff.readAllStandardError()).toStdString(), "")
                << it.filePath().toStdString();
        }
    }
}

} // namespace
} // namespace varnok::test
