// The command-line tool's own figures, measured on the built program as a user runs it:
//   - line use of "varnok poll -l 0" against idec-sim paced at the baud rate (7E1), from the tool's own
//     json records: start of the second read to start of the last, and its CPU per round trip;
//   - the time a one-shot "varnok read" takes beyond its exchange, from process start to exit, against the
//     exchange's wire time, with the default silence guard at open and with --silence-guard 0.
//   bench_cli [--baud 9600,19200] [--seconds S] [--runs N]

#include "bench/bench_util.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTextStream>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

using namespace varnok::bench;

namespace {

// A read of D10 to D19: 15 characters out, 7 + 40 back, 10 bits each at 7E1.
constexpr int kFirst = 10;
constexpr int kCount = 10;
constexpr double kCharactersPerRoundTrip = 15 + 47;
constexpr double kBitsPerCharacter = 10;

QTextStream& out() {
    static QTextStream stream(stdout);
    return stream;
}

double wireLimit(int baud) {
    return baud / (kBitsPerCharacter * kCharactersPerRoundTrip);
}

double wireMs(int baud) {
    return 1000.0 / wireLimit(baud);
}

struct ChildRun {
    bool ok = false;
    int exitCode = -1;
    std::int64_t wallNs = 0;
    std::int64_t cpuNs = 0;
};

// Runs the program with its standard output to `outputFile`, from spawn to the end of wait4.
ChildRun runChild(const QString& program, const QStringList& arguments, const QString& outputFile) {
    std::vector<QByteArray> storage;
    storage.push_back(QFile::encodeName(program));
    for (const QString& a : arguments) {
        storage.push_back(a.toLocal8Bit());
    }
    std::vector<char*> argv;
    for (QByteArray& s : storage) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const QByteArray path = QFile::encodeName(outputFile);
    posix_spawn_file_actions_addopen(&actions, 1, path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ChildRun run;
    const std::int64_t start = nowNs();
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return run;
    }
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) {
        return run;
    }
    run.wallNs = nowNs() - start;
    run.cpuNs = (std::int64_t(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000000LL +
                (std::int64_t(usage.ru_utime.tv_usec) + usage.ru_stime.tv_usec) * 1000LL;
    run.ok = WIFEXITED(status);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// idec-sim paced at `baud`, 7E1, with D10-D19 counting; false (and why, on standard error) when it fails.
bool startSimulator(PeerProcess& sim, int baud, QString& device) {
    QString line;
    QString error;
    const QStringList args = {QStringLiteral("--baud"), QString::number(baud), QStringLiteral("--counter"),
                              QStringLiteral("D10-D19")};
    if (!sim.start(programFolder() + QStringLiteral("/idec-sim"), args, {}, line, error)) {
        std::fprintf(stderr, "bench_cli: %s\n", qPrintable(error));
        return false;
    }
    device = announcedDevice(line);
    return true;
}

double median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(std::ceil(p * double(v.size()))) - 1)];
}

QString fixed(double v, int decimals) {
    return QString::number(v, 'f', decimals);
}

// One run of "varnok poll" of `records` records against a fresh simulator: what its json records say.
struct PollRun {
    bool ok = false;
    int seen = 0;
    int errors = 0;
    double rate = 0; // records after the second over the time from the second record's start to the last's
    std::vector<double> latencies;
    std::int64_t cpuNs = 0;
};

PollRun pollOnce(int baud, int records, const QString& varnok, const QString& file) {
    PollRun result;
    PeerProcess sim;
    QString device;
    if (!startSimulator(sim, baud, device)) {
        return result;
    }
    // The client's settings name the simulator's speed: it times its reads of the reply by them.
    const QStringList arguments = QStringLiteral("poll -p %1 -s %2,e,7,1 -t D -r %3 -c %4 -l 0 -n %5 -o json")
                                      .arg(device)
                                      .arg(baud)
                                      .arg(kFirst)
                                      .arg(kCount)
                                      .arg(records)
                                      .split(u' ');
    const ChildRun run = runChild(varnok, arguments, file);
    sim.stop();
    QFile json(file);
    if (!run.ok || !json.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "bench_cli: varnok poll failed at %d baud\n", baud);
        return result;
    }
    result.ok = true;
    result.cpuNs = run.cpuNs;
    qint64 secondMs = -1;
    qint64 lastMs = -1;
    for (const QByteArray& line : json.readAll().split('\n')) {
        if (line.isEmpty()) {
            continue;
        }
        const QJsonObject record = QJsonDocument::fromJson(line).object();
        const qint64 ms =
            QDateTime::fromString(record.value(QStringLiteral("timestamp")).toString(), Qt::ISODateWithMs)
                .toMSecsSinceEpoch();
        ++result.seen;
        // The first record's read is made at once, and its frame waits for the silence the line keeps at
        // open: the rhythm of the polls starts with the second.
        if (result.seen == 2) {
            secondMs = ms;
        }
        lastMs = ms;
        if (record.value(QStringLiteral("result")).toString() != QLatin1String("0")) {
            ++result.errors;
        } else {
            result.latencies.push_back(record.value(QStringLiteral("latency_ms")).toDouble());
        }
    }
    result.rate =
        secondMs >= 0 && lastMs > secondMs ? double(result.seen - 2) * 1000.0 / double(lastMs - secondMs) : 0;
    return result;
}

int runPoll(const QList<int>& bauds, double seconds, const QString& varnok, const QString& folder) {
    out()
        << "## varnok poll -l 0: line use against idec-sim paced at the baud rate, 7E1\n\n"
        << "Machine: " << machineSummary() << "  \n"
        << "Reading D10 to D19 is 15 + 47 characters of 10 bits; the wire allows baud / 620 round trips per "
           "second. Rate: records after the second over the time from the second record's start to the "
           "last's "
           "(the tool's own timestamps; the first read waits for the silence the line keeps at open). CPU: "
           "of the whole run (process start and exit, the open, the records) per record, and per further "
           "record: the difference between this run and one of a tenth as many records, over the difference "
           "in records.\n\n"
        << "| baud | records | errors | round trips/s | wire limit/s | ratio | median latency ms | wire ms | "
           "p99 latency ms | CPU of varnok µs/round trip | CPU per further round trip µs |\n"
        << "|---|---|---|---|---|---|---|---|---|---|---|\n";
    out().flush();
    int failures = 0;
    for (const int baud : bauds) {
        const int records = std::max(20, static_cast<int>(std::lround(wireLimit(baud) * seconds)));
        const int fewer = std::max(10, records / 10);
        const PollRun small =
            pollOnce(baud, fewer, varnok, folder + QStringLiteral("/poll-%1-short.json").arg(baud));
        const PollRun run =
            pollOnce(baud, records, varnok, folder + QStringLiteral("/poll-%1.json").arg(baud));
        if (!small.ok || !run.ok) {
            return 1;
        }
        const double ratio = run.rate / wireLimit(baud);
        failures += (run.errors > 0 || run.seen != records || ratio < 0.98) ? 1 : 0;
        const double furtherUs =
            run.seen > small.seen ? double(run.cpuNs - small.cpuNs) / 1e3 / double(run.seen - small.seen) : 0;
        out() << "| " << baud << " | " << run.seen << " | " << run.errors << " | " << fixed(run.rate, 2)
              << " | " << fixed(wireLimit(baud), 2) << " | " << fixed(ratio * 100, 2) << " % | "
              << fixed(median(run.latencies), 3) << " | " << fixed(wireMs(baud), 3) << " | "
              << fixed(percentile(run.latencies, 0.99), 3) << " | "
              << fixed(double(run.cpuNs) / 1e3 / run.seen, 1) << " | " << fixed(furtherUs, 1) << " |\n";
        out().flush();
    }
    out() << "\n";
    return failures == 0 ? 0 : 1;
}

// `guard`: the --silence-guard given, or -1 for the default (as long as the timeout, 500 ms).
int runOneShot(int runs, const QString& varnok, const QString& folder, int guard) {
    constexpr int baud = 9600;
    PeerProcess sim;
    QString device;
    if (!startSimulator(sim, baud, device)) {
        return 1;
    }
    std::vector<double> wall;
    std::vector<double> beyond;
    std::vector<double> exchange;
    std::vector<double> cpu;
    int errors = 0;
    const QString file = folder + QStringLiteral("/read.json");
    const QString guardOption = guard < 0 ? QString() : QStringLiteral(" --silence-guard %1").arg(guard);
    const QStringList arguments = QStringLiteral("read -p %1 -s %2,e,7,1 -t D -r %3 -c %4 -o json%5")
                                      .arg(device)
                                      .arg(baud)
                                      .arg(kFirst)
                                      .arg(kCount)
                                      .arg(guardOption)
                                      .split(u' ');
    for (int i = 0; i < runs; ++i) {
        const ChildRun run = runChild(varnok, arguments, file);
        QFile json(file);
        if (!run.ok || run.exitCode != 0 || !json.open(QIODevice::ReadOnly)) {
            ++errors;
            continue;
        }
        const QJsonObject record = QJsonDocument::fromJson(json.readAll()).object();
        const double ms = double(run.wallNs) / 1e6;
        wall.push_back(ms);
        beyond.push_back(ms - wireMs(baud));
        exchange.push_back(record.value(QStringLiteral("latency_ms")).toDouble());
        cpu.push_back(double(run.cpuNs) / 1e6);
    }
    sim.stop();
    out() << "## varnok read" << guardOption << ": one-shot, process start to exit\n\n"
          << runs << " runs of `varnok read -t D -r 10 -c 10 -o json" << guardOption
          << "` against idec-sim paced at " << baud << " baud, 7E1. The exchange's wire time is "
          << fixed(wireMs(baud), 3) << " ms; the tool's own time is the rest"
          << (guard < 0 ? ", the silence the line keeps at open (the timeout, 500 ms) included" : "")
          << ".\n\n"
          << "| | median ms | p90 ms | max ms |\n|---|---|---|---|\n"
          << "| process start to exit | " << fixed(median(wall), 2) << " | "
          << fixed(percentile(wall, 0.9), 2) << " | " << fixed(percentile(wall, 1.0), 2) << " |\n"
          << "| beyond the wire time | " << fixed(median(beyond), 2) << " | "
          << fixed(percentile(beyond, 0.9), 2) << " | " << fixed(percentile(beyond, 1.0), 2) << " |\n"
          << "| the exchange as the tool measured it (latency_ms) | " << fixed(median(exchange), 2) << " | "
          << fixed(percentile(exchange, 0.9), 2) << " | " << fixed(percentile(exchange, 1.0), 2) << " |\n"
          << "| CPU of the process (user + system) | " << fixed(median(cpu), 2) << " | "
          << fixed(percentile(cpu, 0.9), 2) << " | " << fixed(percentile(cpu, 1.0), 2) << " |\n\n"
          << "Failed runs: " << errors << ".\n\n";
    out().flush();
    // The aim (under 50 ms of its own) is the tool's cost; the default guard at open is a choice of safety.
    return errors == 0 && (guard < 0 || percentile(beyond, 0.9) < 50) ? 0 : 1;
}

int usage() {
    std::fprintf(stderr, "usage: bench_cli [--baud 9600,19200] [--seconds S] [--runs N]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    QList<int> bauds{9600, 19200};
    double seconds = 30;
    int runs = 50;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--seconds" && hasValue) {
            seconds = std::atof(argv[++i]);
        } else if (arg == "--runs" && hasValue) {
            runs = std::atoi(argv[++i]);
        } else if (arg == "--baud" && hasValue) {
            bauds.clear();
            for (const QByteArray& b : QByteArray(argv[++i]).split(',')) {
                bauds << b.toInt();
            }
        } else {
            return usage();
        }
    }
    if (seconds <= 0 || runs < 1 || bauds.isEmpty()) {
        return usage();
    }
    QTemporaryDir folder;
    const QString varnok = programFolder() + QStringLiteral("/varnok");
    const int poll = runPoll(bauds, seconds, varnok, folder.path());
    const int oneShot =
        runOneShot(runs, varnok, folder.path(), -1) | runOneShot(runs, varnok, folder.path(), 0);
    out() << "Load average (1 min) at the end: " << fixed(loadAverage(), 2) << ".\n";
    out().flush();
    return poll == 0 && oneShot == 0 ? 0 : 1;
}
