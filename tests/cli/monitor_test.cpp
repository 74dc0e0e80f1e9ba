// varnok monitor end to end: varnok (poll, read, write) is the master of idec-sim, and the monitor listens on
// the simulator's tap. Every exchange the master made appears once with the master's values; the
// simulator's faults show up as their results; nothing reaches the line from the monitor; the capture it
// writes is read by tshark with the dissector that ships with it.

#include "varnok_process.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <gtest/gtest.h>

#include <csignal>

using namespace varnok::test;

namespace {

// Upper bound for every wait on the monitor: startup, output lines and its end.
constexpr int kWaitMs = 20000;

// varnok monitor running beside the test.
class Monitor {
public:
    // A test that returns early on a failed assertion leaves no monitor process running.
    ~Monitor() { stop(); }

    // Starts it and waits until it listens.
    void start(const QStringList& arguments) {
        // The monitor's standard error is read while it starts, so its "listening on" line shows
        // that it is ready before any master is run.
        process_.start(varnokProgram(), QStringList{QStringLiteral("monitor")} + arguments);
        ASSERT_TRUE(process_.waitForStarted(10000));
        QElapsedTimer clock;
        clock.start();
        // Polls in 100 ms steps and drains both streams each time, so output written during
        // startup is kept in out_. The loop stops at the "listening on" line, at kWaitMs, or at
        // the first assertion that the process is no longer running, which reports its standard
        // error.
        while (!err_.contains(QLatin1String("listening on")) && clock.elapsed() < kWaitMs) {
            process_.waitForReadyRead(100);
            err_ += QString::fromUtf8(process_.readAllStandardError());
            out_ += QString::fromUtf8(process_.readAllStandardOutput());
            ASSERT_EQ(process_.state(), QProcess::Running) << err_.toStdString();
        }
        ASSERT_TRUE(err_.contains(QLatin1String("listening on"))) << err_.toStdString();
    }
    // Waits until its standard output holds `lines` lines.
    bool waitForLines(int lines) {
        QElapsedTimer clock;
        clock.start();
        while (out_.count(u'\n') < lines && clock.elapsed() < kWaitMs) {
            process_.waitForReadyRead(100);
            out_ += QString::fromUtf8(process_.readAllStandardOutput());
            err_ += QString::fromUtf8(process_.readAllStandardError());
        }
        return out_.count(u'\n') >= lines;
    }
    // Ctrl-C, then its exit code.
    int interrupt() {
        ::kill(pid_t(process_.processId()), SIGINT);
        return finish();
    }
    // Waits for an end of its own; returns the exit code (-1: it did not end).
    int finish() {
        // Output still buffered is drained after the wait. A process that was killed by a signal
        // or crashed gives -1, so a return of 0 means the monitor handled SIGINT itself and exited
        // with code 0.
        const bool ended = process_.waitForFinished(kWaitMs);
        out_ += QString::fromUtf8(process_.readAllStandardOutput());
        err_ += QString::fromUtf8(process_.readAllStandardError());
        return ended && process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    // SIGKILL with a bounded wait, used only when the process is still running.
    void stop() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    QStringList lines() const { return out_.split(u'\n', Qt::SkipEmptyParts); }
    // One object per output line. A line that is not a JSON object parses to an empty object,
    // which is still appended, so indices stay aligned with lines().
    QList<QJsonObject> objects() const {
        QList<QJsonObject> out;
        for (const QString& line : lines()) {
            out += QJsonDocument::fromJson(line.toUtf8()).object();
        }
        return out;
    }
    QString err() const { return err_; }

private:
    // out_ and err_ collect everything the monitor printed since start and are never cleared; all
    // the counts above depend on that.
    QProcess process_;
    QString out_;
    QString err_;
};

// The master's bytes sent, from its --stats lines.
qint64 bytesSent(const QString& statistics) {
    // Sums every "N bytes sent" in the concatenated --stats output of several master runs.
    static const QRegularExpression sent(QStringLiteral(R"((\d+) bytes sent)"));
    qint64 total = 0;
    for (auto it = sent.globalMatch(statistics); it.hasNext();) {
        total += it.next().captured(1).toLongLong();
    }
    return total;
}

// Asks the simulator for its statistics and reads received=N. It returns -1 when that field is
// missing, which can never equal a positive count of bytes sent.
qint64 simReceived(SimProcess& sim) {
    static const QRegularExpression received(QStringLiteral(R"(\breceived=(\d+))"));
    const QRegularExpressionMatch m = received.match(sim.command(QStringLiteral("stats")));
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

// A value that is not an array gives an empty list; entries that are not numbers become 0.
QList<int> intsOf(const QJsonValue& array) {
    QList<int> out;
    for (const QJsonValue& v : array.toArray()) {
        out += v.toInt();
    }
    return out;
}

// In alphabetical order because QJsonObject::keys() returns its keys sorted. Comparing with
// EXPECT_EQ fails on any extra key, such as "code", or on any missing one.
const QStringList kExactKeys = {"count",   "device", "first", "latency_ms", "op",    "reply",
                                "request", "result", "time",  "type",       "values"};

class MonitorOnSim : public VarnokOnSim {};

} // namespace

// The master's four runs are sequential, so the monitor's first 25 objects are the poll's rounds,
// then the write, the bit read and the extended read: 28 in all.
TEST_F(MonitorOnSim, EveryExchangeOfTheMasterAppearsOnceWithItsValuesAndNothingIsSent) {
    // Paced as a line at 19200 baud, 7E1: a read of ten words is 15 + 47 characters of 0.52 ms.
    start({QStringLiteral("--tap"), QStringLiteral("--counter"), QStringLiteral("D10-D19"),
           QStringLiteral("--tick"), QStringLiteral("10"), QStringLiteral("--baud"),
           QStringLiteral("19200")});
    set(QStringLiteral("D"), 10005, {4242});
    Monitor monitor;
    // The monitor listens on the simulator's tap with the same line settings as the master, and
    // prints JSON so fields can be compared.
    monitor.start({"-p", sim.tap(), "-s", "19200,e,7,1", "-o", "json"});

    // 25 rounds of D10..D19 with no pause. The JSON output gives each round's values to compare,
    // and --stats puts the bytes sent on standard error.
    const VarnokRun poll =
        run(QStringLiteral("poll"), {"-s", "19200,e,7,1", "-t", "D", "-r", "10", "-c", "10", "-l", "0", "-n",
                                     "25", "-o", "json", "--stats"});
    ASSERT_EQ(poll.exitCode, 0) << poll.err.toStdString();
    // "--" keeps -2 from being taken as an option. The monitor later shows it as the 16-bit word
    // 65536 - 2 = 65534.
    const VarnokRun write =
        run(QStringLiteral("write"), {"-s", "19200,e,7,1", "-t", "D", "-r", "15", "--stats", "--", "-2"});
    ASSERT_EQ(write.exitCode, 0) << write.err.toStdString();
    // Read as q; the monitor reports the letter y, in line with the table's "IiQq as XxYy".
    const VarnokRun bit = run(QStringLiteral("read"), {"-s", "19200,e,7,1", "-t", "q", "-r", "5", "--stats"});
    ASSERT_EQ(bit.exitCode, 0) << bit.err.toStdString();
    // Beyond D9999, so it goes in the extended form; the monitor shows the letter sent, A, with
    // the operand 10005.
    const VarnokRun extended =
        run(QStringLiteral("read"), {"-s", "19200,e,7,1", "-t", "D", "-r", "10005", "-o", "json", "--stats"});
    ASSERT_EQ(extended.exitCode, 0) << extended.err.toStdString();

    ASSERT_TRUE(monitor.waitForLines(28)) << monitor.err().toStdString();
    EXPECT_EQ(monitor.interrupt(), 0) << "Ctrl-C ends it with exit 0";
    const QList<QJsonObject> heard = monitor.objects();
    ASSERT_EQ(heard.size(), 28) << "each exchange once";

    // The poll's 25 reads, each with the values the master got.
    const QStringList polled = poll.out.split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(polled.size(), 25);
    std::vector<double> latencies;
    // Index i of what was heard must match line i of the poll's own output, which holds only
    // because nothing else used the line during the poll.
    for (int i = 0; i < 25; ++i) {
        SCOPED_TRACE(i);
        const QJsonObject m = heard[i];
        QStringList keys = m.keys();
        EXPECT_EQ(keys, kExactKeys);
        EXPECT_EQ(m.value(QStringLiteral("device")).toInt(-1), 0);
        EXPECT_EQ(m.value(QStringLiteral("op")).toString(), QStringLiteral("read"));
        EXPECT_EQ(m.value(QStringLiteral("type")).toString(), QStringLiteral("D"));
        EXPECT_EQ(m.value(QStringLiteral("first")).toInt(), 10);
        EXPECT_EQ(m.value(QStringLiteral("count")).toInt(), 10);
        EXPECT_EQ(m.value(QStringLiteral("result")).toString(), QStringLiteral("ok"));
        EXPECT_EQ(
            intsOf(m.value(QStringLiteral("values"))),
            intsOf(QJsonDocument::fromJson(polled[i].toUtf8()).object().value(QStringLiteral("values"))));
        latencies.push_back(m.value(QStringLiteral("latency_ms")).toDouble());
        // UTC, ISO 8601, with microseconds.
        EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$)"))
                        .match(m.value(QStringLiteral("time")).toString())
                        .hasMatch())
            << m.value(QStringLiteral("time")).toString().toStdString();
        // The monitor shows control characters in angle brackets; all 25 rounds send the same
        // command.
        EXPECT_EQ(m.value(QStringLiteral("request")).toString(), QStringLiteral("<ENQ>000RD00101427<CR>"));
        EXPECT_TRUE(m.value(QStringLiteral("reply")).toString().startsWith(QLatin1String("<ACK>000")));
        // Fixed-width ISO timestamps sort as strings in time order, so a string comparison checks
        // that time strictly increases.
        if (i > 0) {
            EXPECT_GT(m.value(QStringLiteral("time")).toString(),
                      heard[i - 1].value(QStringLiteral("time")).toString());
        }
    }
    // Timed at the command's first character and the reply's last: most exchanges 61 character times apart
    // (the line's own time, however late the listener was woken; a few may be told a little off then).
    std::sort(latencies.begin(), latencies.end());
    // The median of 25 is element 12. At 7E1 a character is 10 bits (start, 7 data, parity, stop),
    // so 61 characters at 19200 baud take 61 * 10 * 1000 / 19200 ≈ 31.8 ms, with 1 ms allowed.
    EXPECT_NEAR(latencies[latencies.size() / 2], 61 * 10 * 1000.0 / 19200, 1.0);
    // The write's values come from its command; a bit; an operand of the extended form, its letter as sent.
    EXPECT_EQ(heard[25].value(QStringLiteral("op")).toString(), QStringLiteral("write"));
    EXPECT_EQ(intsOf(heard[25].value(QStringLiteral("values"))), QList<int>{65534});
    EXPECT_EQ(heard[25].value(QStringLiteral("result")).toString(), QStringLiteral("ok"));
    EXPECT_EQ(heard[26].value(QStringLiteral("type")).toString(), QStringLiteral("y"));
    EXPECT_EQ(heard[26].value(QStringLiteral("first")).toInt(), 5);
    EXPECT_EQ(heard[27].value(QStringLiteral("type")).toString(), QStringLiteral("A"));
    EXPECT_EQ(heard[27].value(QStringLiteral("first")).toInt(), 10005);
    EXPECT_EQ(intsOf(heard[27].value(QStringLiteral("values"))), QList<int>{4242});

    // Nothing from the monitor reached the line: the simulator received exactly what the master sent.
    const qint64 sent = bytesSent(poll.err + write.err + bit.err + extended.err);
    EXPECT_GT(sent, 0);
    // Equal counts mean the simulator received only the master's bytes.
    EXPECT_EQ(simReceived(sim), sent);
    // The summary the monitor writes to standard error when Ctrl-C ends it.
    EXPECT_TRUE(monitor.err().contains(QLatin1String("varnok: monitor: 28 exchanges (ok 28)")))
        << monitor.err().toStdString();
}

TEST_F(MonitorOnSim, FaultsShowUpAsTheirResults) {
    // The simulator answers its error fault with code 07, which the error phase expects in the
    // monitor's "code" field.
    start({QStringLiteral("--tap"), QStringLiteral("--error-code"), QStringLiteral("07")});
    Monitor monitor;
    // The monitor's 150 ms timeout is longer than the master's 100 ms in the phases, but shorter
    // than the 400 ms delay used at the end.
    monitor.start({QStringLiteral("-p"), sim.tap(), QStringLiteral("-o"), QStringLiteral("json"),
                   QStringLiteral("--timeout"), QStringLiteral("150")});
    // A simulator fault, the result the monitor must report for it, and the error code it must
    // show, or nullptr when no "code" key may appear.
    struct Phase {
        const char* fault;
        const char* result;
        const char* code;
    };
    const Phase phases[] = {
        {"drop", "no reply", nullptr},
        {"corrupt-bcc", "bad block check", nullptr},
        {"error", "controller error", "07"},
        {"noise", "ok", nullptr},
        {"split", "ok", nullptr},
    };
    // A running total, because waitForLines counts everything the monitor has printed so far.
    int lines = 0;
    for (const Phase& p : phases) {
        SCOPED_TRACE(p.fault);
        // Each fault is cleared before the next is set, so faults never stack across phases.
        ASSERT_EQ(sim.command(QStringLiteral("fault off")), QStringLiteral("ok"));
        ASSERT_EQ(sim.command(QStringLiteral("fault %1 1").arg(QLatin1String(p.fault))),
                  QStringLiteral("ok"));
        // Three exchanges per phase. Only finished is checked, because the drop, corrupt-bcc and
        // error phases make the master fail.
        const VarnokRun master = run(QStringLiteral("poll"), {"-t", "D", "-r", "10", "-c", "3", "-l", "0",
                                                              "-n", "3", "--timeout", "100"});
        ASSERT_TRUE(master.finished);
        lines += 3;
        ASSERT_TRUE(monitor.waitForLines(lines)) << monitor.err().toStdString();
        const QList<QJsonObject> heard = monitor.objects();
        // Only this phase's three newest objects are checked.
        for (int i = lines - 3; i < lines; ++i) {
            EXPECT_EQ(heard[i].value(QStringLiteral("result")).toString(), QLatin1String(p.result));
            EXPECT_EQ(heard[i].contains(QStringLiteral("code")), p.code != nullptr);
            if (p.code) {
                EXPECT_EQ(heard[i].value(QStringLiteral("code")).toString(), QLatin1String(p.code));
            }
            // Latency and reply are null exactly when no reply was heard.
            EXPECT_EQ(heard[i].value(QStringLiteral("latency_ms")).isNull(),
                      QLatin1String(p.result) == "no reply");
            EXPECT_EQ(heard[i].value(QStringLiteral("reply")).isNull(),
                      QLatin1String(p.result) == "no reply");
        }
    }
    // A reply later than the monitor's timeout, which the master still took: no reply, then an unpaired
    // reply.
    ASSERT_EQ(sim.command(QStringLiteral("fault off")), QStringLiteral("ok"));
    // A 400 ms delay outlasts the monitor's 150 ms timeout but not the master's 2000 ms. The
    // monitor closes the exchange as "no reply", then sees the late reply with no command open.
    ASSERT_EQ(sim.command(QStringLiteral("fault delay 1")), QStringLiteral("ok"));
    ASSERT_EQ(sim.command(QStringLiteral("fault delay-ms 400")), QStringLiteral("ok"));
    const VarnokRun late = run(QStringLiteral("read"), {"-t", "D", "-r", "10", "--timeout", "2000"});
    EXPECT_EQ(late.exitCode, 0) << late.err.toStdString();
    ASSERT_TRUE(monitor.waitForLines(lines + 2));
    const QList<QJsonObject> heard = monitor.objects();
    EXPECT_EQ(heard[lines].value(QStringLiteral("result")).toString(), QStringLiteral("no reply"));
    // The unpaired reply carries no request and no operation.
    EXPECT_EQ(heard[lines + 1].value(QStringLiteral("result")).toString(), QStringLiteral("unpaired reply"));
    EXPECT_TRUE(heard[lines + 1].value(QStringLiteral("request")).isNull());
    EXPECT_TRUE(heard[lines + 1].value(QStringLiteral("op")).isNull());
    EXPECT_EQ(monitor.interrupt(), 0);
    // The noise before the replies was skipped and counted.
    static const QRegularExpression garbage(QStringLiteral(R"(, (\d+) characters of garbage)"));
    const QRegularExpressionMatch m = garbage.match(monitor.err());
    ASSERT_TRUE(m.hasMatch()) << monitor.err().toStdString();
    // The noise phase put characters before the replies; the monitor's summary must count at least
    // three as garbage.
    EXPECT_GE(m.captured(1).toInt(), 3);
}

TEST_F(MonitorOnSim, TheTwoHalvesOfAYCableAndEveryOutputFormat) {
    // With a tap pair, the commands and the replies arrive on two separate ports, as with the two
    // halves of a Y cable; the monitor is given both.
    start({QStringLiteral("--tap-pair"), QStringLiteral("--baud"), QStringLiteral("19200")});
    set(QStringLiteral("D"), 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    struct Format {
        QStringList options;
        QRegularExpression line;
    };
    // The text line and its --hex variant show a latency with one decimal; the CSV line has
    // milliseconds with three decimals and an empty code field. In CSV the time is
    // hh:mm:ss.uuuuuu, 8 + 1 + 6 = 15 characters.
    const Format formats[] = {
        {{},
         QRegularExpression(QStringLiteral(
             R"(^\d\d:\d\d:\d\d\.\d{6}  dev 0  read D10\.\.D19  ok  1 2 3 4 5 6 7 8 9 10  \d+\.\d ms$)"))},
        {{"--hex"},
         QRegularExpression(QStringLiteral(
             R"(^\d\d:\d\d:\d\d\.\d{6}  dev 0  read D10\.\.D19  ok  0x0001 0x0002 0x0003 .* 0x000A  \d+\.\d ms$)"))},
        {{"-o", "csv"},
         QRegularExpression(QStringLiteral(
             R"(^\d{4}-\d\d-\d\dT[0-9:.]{15}Z,0,read,D,10,10,1 2 3 4 5 6 7 8 9 10,ok,,\d+\.\d{3},<ENQ>000RD00101427<CR>,<ACK>000[0-9A-F]{40}[0-9A-F]{2}<CR>$)"))},
    };
    for (const Format& f : formats) {
        SCOPED_TRACE(f.options.join(u' ').toStdString());
        Monitor monitor;
        // A fresh monitor per format. "-n 2" ends it after two exchanges, which the master's two
        // polls supply.
        monitor.start(
            QStringList{"-p", sim.tapCommands(), "-p", sim.tapReplies(), "-s", "19200,e,7,1", "-n", "2"} +
            f.options);
        const VarnokRun master = run(QStringLiteral("poll"), {"-s", "19200,e,7,1", "-t", "D", "-r", "10",
                                                              "-c", "10", "-l", "0", "-n", "2"});
        ASSERT_EQ(master.exitCode, 0);
        // The monitor ends by itself at -n 2, so finish() is used rather than interrupt().
        EXPECT_EQ(monitor.finish(), 0) << "-n 2 ends it";
        QStringList lines = monitor.lines();
        // CSV starts with a header line, which is checked and removed before the data lines are
        // counted.
        if (f.options.contains(QStringLiteral("csv"))) {
            ASSERT_FALSE(lines.isEmpty());
            EXPECT_EQ(lines.takeFirst(),
                      QStringLiteral(
                          "time,device,op,type,first,count,values,result,code,latency_ms,request,reply"));
        }
        ASSERT_EQ(lines.size(), 2) << lines.join(u'\n').toStdString();
        for (const QString& line : lines) {
            EXPECT_TRUE(f.line.match(line).hasMatch()) << line.toStdString();
        }
    }
}

// --as shows what another master reads and writes as values of a type: a float in two words of a write and
// of a read, scaled, and a word left over.
TEST_F(MonitorOnSim, TypedValuesOfWhatTheMasterReadsAndWrites) {
    start({QStringLiteral("--tap"), QStringLiteral("--baud"), QStringLiteral("19200")});
    Monitor monitor;
    // Must match the write's --as and --scale to show its values; "-n 3" ends the monitor after
    // the three runs below.
    monitor.start(
        {"-p", sim.tap(), "-s", "19200,e,7,1", "-o", "json", "-n", "3", "--as", "float32", "--scale", "0.5"});
    // 21.5 / 0.5 = 43 as IEEE 754 single, high word first.
    const VarnokRun write = run(QStringLiteral("write"), {"-s", "19200,e,7,1", "-t", "D", "-r", "20", "--as",
                                                          "float32", "--scale", "0.5", "21.5"});
    ASSERT_EQ(write.exitCode, 0) << write.err.toStdString();
    // Two words read back, so the monitor shows them as the one float written.
    const VarnokRun read =
        run(QStringLiteral("read"), {"-s", "19200,e,7,1", "-t", "D", "-r", "20", "-c", "2"});
    ASSERT_EQ(read.exitCode, 0) << read.err.toStdString();
    // Three words: D20 and D21 make one float, and D22 is left over.
    const VarnokRun odd =
        run(QStringLiteral("read"), {"-s", "19200,e,7,1", "-t", "D", "-r", "20", "-c", "3"});
    ASSERT_EQ(odd.exitCode, 0) << odd.err.toStdString();
    ASSERT_EQ(monitor.finish(), 0) << monitor.err().toStdString();
    const QList<QJsonObject> objects = monitor.objects();
    ASSERT_EQ(objects.size(), 3) << monitor.lines().join(u'\n').toStdString();
    const char* const ops[] = {"write", "read", "read"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(objects[i].value(QStringLiteral("op")).toString(), QLatin1String(ops[i]));
        EXPECT_EQ(objects[i].value(QStringLiteral("result")).toString(), QStringLiteral("ok"));
    }
    // The write and the two-word read each show a single value, the scaled float.
    for (int i = 0; i < 2; ++i) {
        const QJsonArray values = objects[i].value(QStringLiteral("values")).toArray();
        ASSERT_EQ(values.size(), 1);
        EXPECT_NEAR(values[0].toDouble(), 21.5, 1e-4);
    }
    const QJsonArray values = objects[2].value(QStringLiteral("values")).toArray();
    ASSERT_EQ(values.size(), 2);
    EXPECT_NEAR(values[0].toDouble(), 21.5, 1e-4);
    EXPECT_TRUE(values[1].isNull()) << "D22 alone holds no float";
}

TEST_F(MonitorOnSim, TheTableOfValuesAndTheStatistics) {
    // The simulator answers devices 0 and 3 only, so the read addressed to device 7 below gets no
    // reply.
    start({QStringLiteral("--tap"), QStringLiteral("--devices"), QStringLiteral("0,3")});
    set(QStringLiteral("0:D"), 10, {11, 12});
    set(QStringLiteral("3:W"), 0, {9999});
    Monitor monitor;
    // Values table and per-device statistics; Ctrl-C ends the run before the 60 seconds are up.
    monitor.start({"-p", sim.tap(), "--values", "--stats", "--seconds", "60"});
    ASSERT_EQ(run(QStringLiteral("read"), {"-t", "D", "-r", "10", "-c", "2"}).exitCode, 0);
    ASSERT_EQ(run(QStringLiteral("read"), {"-d", "3", "-t", "W", "-r", "0"}).exitCode, 0);
    ASSERT_EQ(run(QStringLiteral("write"), {"-d", "3", "-t", "q", "-r", "5", "1"}).exitCode, 0);
    // Device 7 is not simulated, so the master gives up after 50 ms and exits 1.
    ASSERT_EQ(run(QStringLiteral("read"), {"-d", "7", "-t", "D", "-r", "0", "--timeout", "50"}).exitCode, 1);
    QThread::msleep(700); // the last command's no reply
    EXPECT_EQ(monitor.interrupt(), 0);
    // Not on a terminal: the table once, at the end.
    EXPECT_EQ(
        monitor.lines(),
        (QStringList{
            QStringLiteral("4 exchanges (ok 3, no reply 1), 0 characters of garbage on %1").arg(sim.tap()),
            "device 0", "  D10: 11    D11: 12", "device 3", "  W0: 9999   y5: 1"}));
    // Per-device statistics go to standard error; device 7 counts one exchange with no reply.
    EXPECT_TRUE(monitor.err().contains(QRegularExpression(QStringLiteral(
        R"(statistics: device 0: 1 exchanges, 1 ok, 0 errors, 0 no reply, latency p50 \d+\.\d{3} ms)"))))
        << monitor.err().toStdString();
    EXPECT_TRUE(monitor.err().contains(QLatin1String("statistics: device 3: 2 exchanges, 2 ok")));
    EXPECT_TRUE(monitor.err().contains(
        QLatin1String("statistics: device 7: 1 exchanges, 0 ok, 0 errors, 1 no reply")));
    // Line totals: characters, garbage, time and the share of the wire in use.
    EXPECT_TRUE(monitor.err().contains(QRegularExpression(QStringLiteral(
        R"(statistics: line: \d+ characters \(0 of garbage\) in \d+\.\d s, \d+\.\d % of the wire)"))));
}

TEST_F(MonitorOnSim, ACaptureThatTsharkReadsWithTheDissector) {
    start({QStringLiteral("--tap"), QStringLiteral("--error-code"), QStringLiteral("07")});
    QTemporaryDir dir;
    const QString capture = dir.filePath(QStringLiteral("line.pcap"));
    Monitor monitor;
    // "-n 3" ends the monitor after the three exchanges below and closes the capture for tshark.
    monitor.start({"-p", sim.tap(), "--pcap", capture, "-n", "3"});
    ASSERT_EQ(run(QStringLiteral("read"), {"-t", "D", "-r", "10", "-c", "2"}).exitCode, 0);
    // D10020 is beyond D9999, so the dissector shows the extended form A, with the value 7 in four
    // hex digits.
    ASSERT_EQ(run(QStringLiteral("write"), {"-t", "D", "-r", "10020", "7"}).exitCode, 0);
    ASSERT_EQ(sim.command(QStringLiteral("fault corrupt-bcc 1")), QStringLiteral("ok"));
    // After corrupt-bcc is set, this read is expected to fail, so its exit code is not checked;
    // the monitor still records its frames.
    run(QStringLiteral("read"), {"-t", "y", "-r", "5"});
    ASSERT_EQ(monitor.finish(), 0);

    QProcess tshark;
    // The dissector is loaded as a Lua script with -X. One line per packet, fields separated by
    // "|".
    tshark.start(QStringLiteral("tshark"),
                 {"-X", QStringLiteral("lua_script:%1").arg(QStringLiteral(VARNOK_DISSECTOR)),
                  "-r", capture,
                  "-T", "fields",
                  "-E", "separator=|",
                  "-e", "frame.time_epoch",
                  "-e", "varnok.kind",
                  "-e", "varnok.device",
                  "-e", "varnok.command",
                  "-e", "varnok.type",
                  "-e", "varnok.operand",
                  "-e", "varnok.count",
                  "-e", "varnok.data",
                  "-e", "varnok.bcc",
                  "-e", "varnok.bcc_ok"});
    ASSERT_TRUE(tshark.waitForFinished(60000)) << "tshark (scripts/setup.sh installs it)";
    ASSERT_EQ(tshark.exitCode(), 0) << tshark.readAllStandardError().toStdString();
    const QStringList rows =
        QString::fromUtf8(tshark.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    // A read, a write and a read, each a command and a reply, each in its own packet.
    ASSERT_EQ(rows.size(), 6) << "one packet per frame";
    const QStringList expected = {
        "command|0|R (read)|D (data register)|10|2||26|1",
        "reply|0||||||",
        "command|0|W (write)|A (data register (extended form))|10020|1|0007|",
        "reply|0||||||",
        "command|0|R (read)|y (output)|5|1||1B|1",
        "reply|0||||||",
    };
    double previous = 0;
    for (int i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const QStringList fields = rows[i].split(u'|');
        // The epoch time plus the nine dissector fields.
        ASSERT_EQ(fields.size(), 10);
        const double time = fields[0].toDouble();
        EXPECT_GT(time, 1.5e9) << "timestamped at the frame's first character, in the epoch";
        EXPECT_GE(time, previous);
        previous = time;
        // The row from kind onward must start with the expected kind through data. The check code
        // and its result are left to the next check.
        EXPECT_TRUE(rows[i].section(u'|', 1).startsWith(expected[i].section(u'|', 0, 6)))
            << rows[i].toStdString();
        // Every block check code matches but the faulted one.
        EXPECT_EQ(fields[9], i == 5 ? QStringLiteral("0") : QStringLiteral("1")) << rows[i].toStdString();
    }
}

TEST_F(MonitorOnSim, BadArgumentsAndPortsThatCannotBeOpened) {
    start({QStringLiteral("--tap")});
    // Printed with every exit 2 and never with exit 3, as checked in the loop.
    const QString usage = QStringLiteral("usage: varnok monitor -p PORT");
    struct Case {
        QStringList arguments;
        int exitCode;
        const char* message;
    };
    // Exit 3 is kept for a port that cannot be opened and a capture file that cannot be written. A
    // port that does not exist is a bad argument and exits 2.
    const Case cases[] = {
        {{"monitor"}, 2, "varnok: -p: no port given\n"},
        {{"monitor", "-p", "TAP", "-p", "TAP"}, 2, "given twice"},
        {{"monitor", "-p", "TAP", "-p", "/dev/null", "-p", "/dev/zero"}, 2, "at most two ports"},
        {{"monitor", "-p", "TAP", "-o", "xml"}, 2, "-o: unknown output format \"xml\""},
        {{"monitor", "-p", "TAP", "--values", "-o", "json"}, 2, "--values shows a table"},
        {{"monitor", "-p", "TAP", "-n", "0"}, 2, "-n: 0 is out of range (1 to "},
        {{"monitor", "-p", "TAP", "--timeout", "soon"}, 2, "--timeout: \"soon\" is not a whole number"},
        {{"monitor", "-p", "TAP", "--hex", "--signed"}, 2, "--hex and --signed exclude each other"},
        {{"monitor", "-p", "TAP", "-s", "9600,x,7,1"}, 2, "-s: "},
        {{"monitor", "-p", "TAP", "-t", "D"}, 2, "Unknown option 't'"},
        {{"monitor", "-p", "TAP", "now"}, 2, "monitor takes no values: \"now\""},
        {{"monitor", "-p", "/dev/nonexistent"}, 2, "-p: port /dev/nonexistent does not exist"},
        {{"monitor", "-p", "/dev/null"}, 3, "varnok: cannot open /dev/null: not a serial device"},
        {{"monitor", "-p", "TAP", "--pcap", "/nonexistent/x.pcap"}, 3, "varnok: --pcap: cannot write"},
        {{"monitor", "-p", "TAP", "--as", "float64"}, 2, "--as: unknown value type \"float64\""},
        {{"monitor", "-p", "TAP", "--scale", "2"}, 2, "--scale needs --as"},
        {{"monitor", "-p", "TAP", "--as", "int16", "--word-order", "low_first"},
         2,
         "--word-order applies only"},
        {{"monitor", "-p", "TAP", "--as", "int32", "--hex"}, 2, "--as and --hex exclude each other"},
    };
    for (const Case& c : cases) {
        QStringList arguments = c.arguments;
        // Only an argument that is exactly TAP is replaced by the simulator's tap.
        arguments.replaceInStrings(QRegularExpression(QStringLiteral("^TAP$")), sim.tap());
        SCOPED_TRACE(arguments.join(u' ').toStdString());
        const VarnokRun r = runVarnok(arguments);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QLatin1String(c.message))) << r.err.toStdString();
        EXPECT_EQ(r.err.contains(usage), c.exitCode == 2) << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty());
    }
    // Monitor help must show its usage line, its own options and the exit codes.
    const VarnokRun help = runVarnok({"monitor", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* text :
         {"Usage: varnok monitor -p PORT", "-p, --port <PORT>", "--timeout <MS>", "--values", "--stats",
          "-n, --times <EXCHANGES>", "--seconds <S>", "--pcap <FILE>", "Exit codes:"}) {
        EXPECT_TRUE(help.out.contains(QLatin1String(text))) << text;
    }
}
