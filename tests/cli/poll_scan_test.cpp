// varnok poll, scan and ports against idec-sim: records in every format, failed records, the interval, the
// line going down while polling, Ctrl-C, the redraw and the progress line on a real terminal, and the list of
// ports with the COM mapping.

#include "varnok_process.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <memory>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

using namespace varnok::test;

namespace {

// A pseudo-terminal standing in for the user's terminal: the program writes to its slave side, the test reads
// what arrived on the master side.
class Terminal {
public:
    // On any failure while opening the master, it returns early with slave_ still -1, so isOpen()
    // reports false.
    explicit Terminal(int columns) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            return;
        }
        path_ = QString::fromLocal8Bit(::ptsname(master_));
        // Held open by the test too, so that what the program wrote stays readable after it ended.
        slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
        // Raw mode turns off the line discipline's output processing, so the bytes the program
        // writes reach the master side unchanged, with no \n turned into \r\n.
        termios raw{};
        ::tcgetattr(slave_, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(slave_, TCSANOW, &raw);
        // The window size is set on the master so that the program sees this many columns, with 24
        // rows.
        winsize size{};
        size.ws_col = static_cast<unsigned short>(columns);
        size.ws_row = 24;
        ::ioctl(master_, TIOCSWINSZ, &size);
        ::fcntl(master_, F_SETFL, O_NONBLOCK);
    }
    // Closes only the descriptors that were actually opened.
    ~Terminal() {
        if (slave_ >= 0) {
            ::close(slave_);
        }
        if (master_ >= 0) {
            ::close(master_);
        }
    }
    // The object owns two descriptors, so a copy would close them twice.
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool isOpen() const { return slave_ >= 0; }
    QString path() const { return path_; }
    // Reads until read() returns 0 or -1. Because the master is non-blocking, -1 with EAGAIN ends
    // the loop once the buffered output is drained, instead of hanging. The bytes are decoded as
    // UTF-8.
    QString readAll() {
        QByteArray bytes;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(master_, buffer, sizeof buffer)) > 0) {
            bytes.append(buffer, n);
        }
        return QString::fromUtf8(bytes);
    }

private:
    // The master side, read by the test; -1 until opened.
    int master_ = -1;
    // The slave side. The test keeps it open so the output stays readable after the program has
    // ended.
    int slave_ = -1;
    QString path_;
};

// Adds launching a long-running varnok and reading its output incrementally, for tests that must
// act on the process while it runs.
class CliPollScan : public VarnokOnSim {
protected:
    // Starts varnok without waiting for its end.
    std::unique_ptr<QProcess> launch(const QString& command, const QStringList& arguments) {
        // Every command gets -p with the simulator's device before the caller's arguments. A
        // failed start is only recorded as a test failure, and the process is still returned.
        auto process = std::make_unique<QProcess>();
        process->start(varnokProgram(), QStringList{command, QStringLiteral("-p"), sim.device()} + arguments);
        EXPECT_TRUE(process->waitForStarted(10000));
        return process;
    }
    // Waits until the process has written `lines` lines in all; returns everything it wrote.
    static QString waitForLines(QProcess& process, QString& seen, int lines) {
        QElapsedTimer clock;
        clock.start();
        // Polls in 100 ms steps, and gives up after 10 s even if fewer lines have arrived. Callers
        // must check the output themselves.
        while (seen.count(u'\n') < lines && clock.elapsed() < 10000) {
            process.waitForReadyRead(100);
            seen += QString::fromUtf8(process.readAllStandardOutput());
        }
        return seen;
    }
};

struct PollFormat {
    const char* name;
    QStringList arguments;
    // Compared against Masked output. TIMESTAMP and L mark the timestamp and the latency.
    QString out; // masked
};

// D10 and D11 are set to 1 and 2. Each format is then run for five polls of two registers, 10 ms
// apart.
TEST_F(CliPollScan, PollGivesOneRecordPerPollInEachFormat) {
    start();
    set(QStringLiteral("D"), 10, {1, 2});
    const QStringList base = {"-t", "D", "-r", "10", "-c", "2", "-n", "5", "-l", "10"};
    // In json the latency is the number L, not a quoted string.
    const QString json = "{\"timestamp\":\"TIMESTAMP\",\"device\":0,\"type\":\"D\",\"first\":10,\"values\":["
                         "1,2],\"result\":\"0\","
                         "\"latency_ms\":L}\n";
    // csv prints a header named after the registers, unless -q is given. Text in quiet mode keeps
    // only the values.
    const std::vector<PollFormat> cases = {
        {"text", base, QStringLiteral("TIMESTAMP  D10: 1  D11: 2\n").repeated(5)},
        {"quiet", base + QStringList{"-q"}, QStringLiteral("1 2\n").repeated(5)},
        {"csv", base + QStringList{"-o", "csv"},
         "timestamp,result,D10,D11\n" + QStringLiteral("TIMESTAMP,0,1,2\n").repeated(5)},
        {"csv quiet", base + QStringList{"-o", "csv", "-q"}, QStringLiteral("TIMESTAMP,0,1,2\n").repeated(5)},
        {"json", base + QStringList{"-o", "json"}, json.repeated(5)},
    };
    for (const PollFormat& c : cases) {
        // Counting frames before and after each run shows that one poll is one frame: 5 records
        // take exactly 5 reads.
        const int before = framesSeen(sim);
        const VarnokRun r = run(QStringLiteral("poll"), c.arguments);
        EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.err.toStdString();
        EXPECT_EQ(Masked(r.out).toStdString(), c.out.toStdString()) << c.name;
        EXPECT_TRUE(r.err.isEmpty()) << c.name << ": " << r.err.toStdString();
        // One read per record, nothing more on the line.
        EXPECT_EQ(framesSeen(sim) - before, 5) << c.name;
    }
}

// Nothing answers as device 5, so each of the three polls times out after 30 ms and gives result
// 29 with empty value fields.
TEST_F(CliPollScan, FailedPollsAreRecordsWithEmptyValues) {
    start();
    const VarnokRun r = run(QStringLiteral("poll"), {"-d", "5", "-t", "D", "-r", "10", "-c", "2", "-n", "3",
                                                     "-l", "0", "--timeout", "30", "-o", "csv"});
    // Any failed poll makes the exit code 1, though every record is still printed.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(Masked(r.out), "timestamp,result,D10,D11\n" + QStringLiteral("TIMESTAMP,29,,\n").repeated(3));
    // The failure is told once when it starts, and summed up at the end.
    EXPECT_EQ(r.err,
              QStringLiteral("varnok: D10: result 29: no reply within the timeout\n"
                             "varnok: 3 of 3 polls failed; the last: D10: result 29: no reply within the "
                             "timeout\n"));
}

TEST_F(CliPollScan, IntervalRunsFromStartToStartAndReadsNeverOverlap) {
    // Paced at 19200 baud, reading D10-D19 takes at least 62 characters of 10 bits: 32.3 ms.
    start({"--baud", "19200"});
    // Parses the first csv column of each line after the header as an ISO time with milliseconds.
    const auto timestamps = [](const QString& csv) {
        QList<QDateTime> out;
        for (const QString& line : csv.split(u'\n', Qt::SkipEmptyParts).mid(1)) {
            out += QDateTime::fromString(line.section(u',', 0, 0), Qt::ISODateWithMs);
        }
        return out;
    };
    VarnokRun r =
        run(QStringLiteral("poll"), {"-t", "D", "-r", "10", "-c", "10", "-n", "4", "-l", "150", "-o", "csv"});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    QList<QDateTime> t = timestamps(r.out);
    ASSERT_EQ(t.size(), 4) << r.out.toStdString();
    // With a 150 ms interval, consecutive starts must be at least 149 ms apart, leaving a
    // millisecond for stamps that carry only milliseconds.
    for (qsizetype i = 1; i < t.size(); ++i) {
        EXPECT_GE(t[i - 1].msecsTo(t[i]), 149) << "poll " << i;
    }

    // Back to back: each read starts only once the one before has ended.
    const int before = framesSeen(sim);
    // With -l 0 the next poll starts as soon as the last one ends. Ten registers at 19200 baud
    // take over 32 ms, so starts must be at least 31 ms apart.
    r = run(QStringLiteral("poll"), {"-t", "D", "-r", "10", "-c", "10", "-n", "5", "-l", "0", "-o", "csv"});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    t = timestamps(r.out);
    ASSERT_EQ(t.size(), 5) << r.out.toStdString();
    for (qsizetype i = 1; i < t.size(); ++i) {
        EXPECT_GE(t[i - 1].msecsTo(t[i]), 31) << "poll " << i;
    }
    // Five frames for five polls means no read was sent while another was still pending.
    EXPECT_EQ(framesSeen(sim) - before, 5);
}

TEST_F(CliPollScan, LineDownWhilePollingGivesRecordsAndEnds) {
    start();
    // A 100 ms timeout and a 50 ms interval let the remaining polls fail quickly once the
    // simulator is gone.
    auto process = launch(QStringLiteral("poll"), {"-t", "D", "-r", "10", "-c", "2", "-n", "12", "-l", "50",
                                                   "--timeout", "100", "-o", "csv"});
    QString out;
    waitForLines(*process, out, 4); // the header and three records
    // Killed after three successful records, so the remaining nine polls run against a dead line.
    sim.kill();
    ASSERT_TRUE(process->waitForFinished(15000)) << "the poll hung after the line went down";
    out += QString::fromUtf8(process->readAllStandardOutput());
    const QString err = QString::fromUtf8(process->readAllStandardError());
    EXPECT_EQ(process->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process->exitCode(), 1);

    // After the header, all 12 records must be there. The poll goes on through failures rather
    // than stopping at the first one.
    const QStringList records = Masked(out).split(u'\n', Qt::SkipEmptyParts).mid(1);
    ASSERT_EQ(records.size(), 12) << out.toStdString();
    EXPECT_TRUE(records.first().startsWith(QLatin1String("TIMESTAMP,0,"))) << records.first().toStdString();
    EXPECT_EQ(records.last(), QStringLiteral("TIMESTAMP,line down,,"));
    // Once the line is down no read succeeds, and failed records carry no values.
    const qsizetype firstFailure = records.indexOf(QRegularExpression(QStringLiteral("TIMESTAMP,[^0].*")));
    ASSERT_GE(firstFailure, 3);
    for (qsizetype i = firstFailure; i < records.size(); ++i) {
        EXPECT_TRUE(records[i].endsWith(QLatin1String(",,"))) << records[i].toStdString();
    }
    EXPECT_TRUE(err.contains(QLatin1String("varnok: D10: line down"))) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("polls failed; the last: D10: line down"))) << err.toStdString();
}

// Without -n, the poll runs until interrupted. SIGINT must end it with exit code 0, after the last
// record's full line and the statistics.
TEST_F(CliPollScan, CtrlCEndsAPollCleanlyWithTheStatistics) {
    start();
    auto process = launch(QStringLiteral("poll"), {"-t", "D", "-r", "10", "-l", "20", "--stats", "-q"});
    QString out;
    waitForLines(*process, out, 3);
    ::kill(static_cast<pid_t>(process->processId()), SIGINT);
    ASSERT_TRUE(process->waitForFinished(10000));
    out += QString::fromUtf8(process->readAllStandardOutput());
    const QString err = QString::fromUtf8(process->readAllStandardError());
    EXPECT_EQ(process->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process->exitCode(), 0) << err.toStdString();
    EXPECT_TRUE(out.endsWith(u'\n'));
    // Every record printed is one success in the statistics.
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral(R"(^statistics: device 0: \d+ requests \(Success (\d+)[,)])"))
            .match(err);
    ASSERT_TRUE(m.hasMatch()) << err.toStdString();
    // Each quiet line is one successful poll, so the line count must equal the reported successes.
    EXPECT_EQ(m.captured(1).toInt(), out.count(u'\n'));
    EXPECT_GE(out.count(u'\n'), 3);
}

// Only stdout goes to the pseudo-terminal, an 80-column one. Twelve registers, D10 to D21, are
// polled three times.
TEST_F(CliPollScan, PollRedrawsOneBlockOnATerminal) {
    start();
    set(QStringLiteral("D"), 10, {7});
    Terminal terminal(80);
    ASSERT_TRUE(terminal.isOpen());
    QProcess process;
    process.setStandardOutputFile(terminal.path());
    process.start(varnokProgram(),
                  {"poll", "-p", sim.device(), "-t", "D", "-r", "10", "-c", "12", "-n", "3", "-l", "10"});
    ASSERT_TRUE(process.waitForFinished(15000));
    EXPECT_EQ(process.exitCode(), 0);
    const QString screen = terminal.readAll();

    // Three blocks of the same height, the second and third each drawn over the one before.
    static const QRegularExpression up(QStringLiteral("\033\\[(\\d+)A"));
    // Splitting at each cursor-up sequence must give three blocks, so there are exactly two
    // redraws.
    const QStringList blocks = screen.split(up);
    ASSERT_EQ(blocks.size(), 3) << screen.toStdString();
    // Each block's newline count must equal the number of lines the first cursor-up moves. Each
    // redraw then lands exactly on top of the block before it.
    const QRegularExpressionMatch m = up.match(screen);
    for (const QString& block : blocks) {
        EXPECT_EQ(block.count(u'\n'), m.captured(1).toInt()) << block.toStdString();
    }
    EXPECT_TRUE(blocks.last().contains(QLatin1String("polls 3  ok 3  errors 0")))
        << blocks.last().toStdString();
    // Twelve values in columns that fit 80 characters.
    EXPECT_TRUE(blocks.last().contains(QLatin1String("D10: 7"))) << blocks.last().toStdString();
    EXPECT_TRUE(blocks.last().contains(QLatin1String("D21: 0"))) << blocks.last().toStdString();
    // Width is checked after removing the carriage-return-and-clear-line prefix, which takes no
    // columns on screen.
    for (const QString& line : blocks.last().split(u'\n')) {
        EXPECT_LE(QString(line).remove(QStringLiteral("\r\033[K")).size(), 80) << line.toStdString();
    }

    // Not on a terminal: plain lines, no control sequences.
    const VarnokRun plain = run(QStringLiteral("poll"), {"-t", "D", "-r", "10", "-n", "2", "-l", "10"});
    EXPECT_FALSE(plain.out.contains(u'\033'));
    EXPECT_EQ(Masked(plain.out), QStringLiteral("TIMESTAMP  D10: 7\n").repeated(2));
}

struct ScanCase {
    const char* name;
    QStringList arguments;
    QString out;
};

// Only devices 0, 3 and 7 answer. The 30 ms timeout keeps the scan of 0-9 short.
TEST_F(CliPollScan, ScanFindsTheSimulatedDevicesAndNothingElse) {
    start({"--devices", "0,3,7"});
    const QStringList range = {"--devices", "0-9", "--timeout", "30"};
    const QString json = "{\"device\":%1,\"type\":\"D\",\"first\":0,\"values\":[0],\"result\":\"0\","
                         "\"latency_ms\":L}\n";
    const std::vector<ScanCase> cases = {
        {"text", range, "device 0: ok\ndevice 3: ok\ndevice 7: ok\n"},
        {"quiet", range + QStringList{"-q"}, "0\n3\n7\n"},
        {"csv", range + QStringList{"-o", "csv"}, "device,result,latency_ms\n0,0,L\n3,0,L\n7,0,L\n"},
        {"json", range + QStringList{"-o", "json"}, json.arg(0) + json.arg(3) + json.arg(7)},
        {"a list", {"--devices", "1,2,3,9,7", "--timeout", "30"}, "device 3: ok\ndevice 7: ok\n"},
    };
    for (const ScanCase& c : cases) {
        const VarnokRun r = run(QStringLiteral("scan"), c.arguments);
        EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.err.toStdString();
        QString out = Masked(r.out);
        // Latency values with three decimals at the end of csv and json lines are replaced by L
        // before comparing.
        out.replace(QRegularExpression(QStringLiteral(R"(,\d+\.\d{3}\n)")), QStringLiteral(",L\n"));
        EXPECT_EQ(out.toStdString(), c.out.toStdString()) << c.name;
        // No progress line when the output is not a terminal.
        EXPECT_TRUE(r.err.isEmpty()) << c.name << ": " << r.err.toStdString();
    }
}

// Device 2 is the only one simulated, so scanning 0 and 1 finds nothing. That gives exit code 1
// and empty stdout, with the reason on stderr.
TEST_F(CliPollScan, ScanListsErrorRepliesAndExitsOneWhenNobodyAnswers) {
    start({"--devices", "2"});
    VarnokRun r = run(QStringLiteral("scan"), {"--devices", "0,1", "--timeout", "30"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.isEmpty());
    EXPECT_EQ(r.err, QStringLiteral("varnok: no device answered\n"));

    // An error reply is an answer too, told with its result.
    ASSERT_TRUE(sim.command(QStringLiteral("fault error 1")).startsWith(QLatin1String("ok")));
    // With these two faults set, the simulator replies with an error. The scan of 0-3 must still
    // count device 2 as found, printing the error and exiting 0.
    ASSERT_TRUE(sim.command(QStringLiteral("fault error-code 07")).startsWith(QLatin1String("ok")));
    r = run(QStringLiteral("scan"), {"--devices", "0-3", "--timeout", "30", "-t", "W", "-r", "5"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, QStringLiteral("device 2: controller error 07 (address not present)\n"));
}

// The default scan covers the whole range, so it would still be running long after the first
// device answers.
TEST_F(CliPollScan, ScanEndsWhenTheLineGoesDown) {
    start();
    // The whole range would take seconds of timeouts; the line goes down after the first answer.
    auto process = launch(QStringLiteral("scan"), {"--timeout", "30"});
    // The first line is device 0's answer. The simulator is then killed, and the scan must end
    // with exit 1 instead of timing out through every remaining address.
    QString out;
    waitForLines(*process, out, 1);
    sim.kill();
    ASSERT_TRUE(process->waitForFinished(10000)) << "the scan hung after the line went down";
    out += QString::fromUtf8(process->readAllStandardOutput());
    const QString err = QString::fromUtf8(process->readAllStandardError());
    EXPECT_EQ(process->exitCode(), 1);
    EXPECT_EQ(out, QStringLiteral("device 0: ok\n"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^varnok: device \d+: line down)")).match(err).hasMatch())
        << err.toStdString();
}

struct InterruptCase {
    const char* name;
    QStringList simArguments;
    QStringList arguments;
    // When no device answers there is no output to wait for, so 0 means waiting until three frames
    // have gone out.
    int linesBefore; // lines of output to wait for before Ctrl-C (0: wait for frames on the line instead)
    QString out;
    // Matched with endsWith against the first stderr line, after the position part.
    const char* summary; // how standard error's first line ends
};

TEST_F(CliPollScan, CtrlCEndsAScanWithWhatItFoundAndExitCode130) {
    const QString json = "{\"device\":%1,\"type\":\"D\",\"first\":0,\"values\":[0],\"result\":\"0\","
                         "\"latency_ms\":L}\n";
    const std::vector<InterruptCase> cases = {
        {"two found",
         {"--devices", "0,3"},
         {"--timeout", "100", "--stats"},
         2,
         "device 0: ok\ndevice 3: ok\n",
         "; 2 answered: 0, 3"},
        {"json", {"--devices", "1"}, {"--timeout", "100", "-o", "json"}, 1, json.arg(1), "; 1 answered: 1"},
        {"none found",
         {"--devices", "255"},
         {"--timeout", "100", "--devices", "0-254"},
         0,
         "",
         "; no device answered"},
    };
    // Each case starts its own simulator, and sim.stop() at the end frees it for the next one.
    for (const InterruptCase& c : cases) {
        start(c.simArguments);
        auto process = launch(QStringLiteral("scan"), c.arguments);
        QString out;
        if (c.linesBefore > 0) {
            waitForLines(*process, out, c.linesBefore);
        } else {
            QElapsedTimer clock;
            clock.start();
            // waitForFinished(50) serves as a 50 ms pause that returns early if the scan ends. The
            // state check after the loop catches that case.
            while (framesSeen(sim) < 3 && clock.elapsed() < 10000) {
                process->waitForFinished(50);
            }
        }
        // The interrupt must reach a scan that is still running. Otherwise the 130 exit code and
        // the summary would not be tested.
        ASSERT_EQ(process->state(), QProcess::Running) << c.name << ": the scan ended before Ctrl-C";
        ::kill(static_cast<pid_t>(process->processId()), SIGINT);
        ASSERT_TRUE(process->waitForFinished(10000)) << c.name;
        out += QString::fromUtf8(process->readAllStandardOutput());
        const QString err = QString::fromUtf8(process->readAllStandardError());
        EXPECT_EQ(process->exitStatus(), QProcess::NormalExit) << c.name;
        EXPECT_EQ(process->exitCode(), 130) << c.name << ": " << err.toStdString();
        QString masked = Masked(out);
        EXPECT_EQ(masked.toStdString(), c.out.toStdString()) << c.name;
        // The first stderr line names the device being tried and its place in the range, then ends
        // with what was found.
        const QString first = err.section(u'\n', 0, 0);
        EXPECT_TRUE(
            QRegularExpression(QStringLiteral(R"(^varnok: scan interrupted at device \d+ \(\d+ of \d+\))"))
                .match(first)
                .hasMatch())
            << c.name << ": " << err.toStdString();
        EXPECT_TRUE(first.endsWith(QLatin1String(c.summary))) << c.name << ": " << err.toStdString();
        // An interrupted scan with no answers gives only its own summary, not the plain "no device
        // answered" message.
        EXPECT_FALSE(err.contains(QLatin1String("varnok: no device answered"))) << c.name;
        if (c.arguments.contains(QLatin1String("--stats"))) {
            EXPECT_TRUE(err.contains(QLatin1String("\nstatistics: device 0: "))) << err.toStdString();
        }
        sim.stop();
    }
}

// Only device 3 answers. stdout and stderr both go to one pseudo-terminal, so the progress line
// and the results interleave as a user would see them.
TEST_F(CliPollScan, ScanShowsItsProgressOnATerminal) {
    start({"--devices", "3"});
    Terminal terminal(80);
    ASSERT_TRUE(terminal.isOpen());
    QProcess process;
    process.setStandardOutputFile(terminal.path());
    process.setStandardErrorFile(terminal.path());
    process.start(varnokProgram(), {"scan", "-p", sim.device(), "--devices", "0-5", "--timeout", "30"});
    ASSERT_TRUE(process.waitForFinished(15000));
    EXPECT_EQ(process.exitCode(), 0);
    const QString screen = terminal.readAll();
    // Progress counts are 1-based positions in the range. After device 3, the answered count is 1.
    EXPECT_TRUE(screen.contains(QLatin1String("scanning device 0 (1 of 6), 0 answered")))
        << screen.toStdString();
    EXPECT_TRUE(screen.contains(QLatin1String("scanning device 5 (6 of 6), 1 answered")))
        << screen.toStdString();
    // The progress line is cleared before a result and at the end.
    EXPECT_TRUE(screen.contains(QLatin1String("\r\033[Kdevice 3: ok\n"))) << screen.toStdString();
    // The last thing written is the erase of the progress line, so no stale text is left on the
    // screen.
    EXPECT_TRUE(screen.endsWith(QLatin1String("\r\033[K"))) << screen.toStdString();
}

TEST_F(CliPollScan, PortsListTheComMapping) {
    start();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // COM1 is mapped through the environment to the simulator's device.
    env.insert(QStringLiteral("VARNOK_COM1"), sim.device());
    // With COM2 removed, it falls back to its default device.
    env.remove(QStringLiteral("VARNOK_COM2"));

    VarnokRun r = runVarnok({"ports"}, 15000, env);
    EXPECT_EQ(r.exitCode, 0);
    const QStringList lines = r.out.split(u'\n');
    EXPECT_TRUE(lines.contains(QStringLiteral("COM1 = %1 (VARNOK_COM1)").arg(sim.device())))
        << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QLatin1String("COM2 = /dev/ttyS1 (default"))) << r.out.toStdString();

    r = runVarnok({"ports", "-o", "json"}, 15000, env);
    EXPECT_EQ(r.exitCode, 0);
    QJsonParseError error{};
    const QJsonObject doc = QJsonDocument::fromJson(r.out.toUtf8(), &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << r.out.toStdString();
    EXPECT_TRUE(doc.value(QStringLiteral("ports")).isArray());
    const QJsonArray com = doc.value(QStringLiteral("com")).toArray();
    // The com array has four entries, and COM1 comes first.
    ASSERT_EQ(com.size(), 4);
    const QJsonObject com1 = com[0].toObject();
    EXPECT_EQ(com1.value(QStringLiteral("name")).toString(), QStringLiteral("COM1"));
    EXPECT_EQ(com1.value(QStringLiteral("device")).toString(), sim.device());
    EXPECT_EQ(com1.value(QStringLiteral("from")).toString(), QStringLiteral("VARNOK_COM1"));
    EXPECT_TRUE(com1.value(QStringLiteral("exists")).toBool());

    r = runVarnok({"ports", "-o", "csv"}, 15000, env);
    EXPECT_EQ(r.exitCode, 0);
    // In the csv row for COM1, the description column holds the variable name it came from, and
    // the manufacturer and serial columns are empty.
    EXPECT_TRUE(r.out.startsWith(QLatin1String("kind,name,device,description,manufacturer,serial_number\n")));
    EXPECT_TRUE(r.out.contains(QStringLiteral("com,COM1,%1,VARNOK_COM1,,\n").arg(sim.device())))
        << r.out.toStdString();
}

} // namespace
