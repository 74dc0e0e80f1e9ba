// The bus monitor's own figures, measured on the built `varnok monitor` as a user runs it:
//   decode  the decoding rate on an unpaced tap: a pseudo-terminal this program fills with exchanges as fast
//           as the monitor takes them (a master and a controller could not make them that fast), the monitor
//           writing one json line per exchange to /dev/null; against the byte rate of a 115200-baud line
//   paced   CPU per exchange on a line paced at 9600 baud (7E1): idec-sim with a tap, the client in this
//           program reading ten words with four requests always queued, the monitor on the tap; the
//           monitor's CPU per exchange against the client's CPU per round trip in the same run
//   bench_monitor [decode] [paced] [--exchanges N] [--baud B] [--seconds S]

#include "bench/bench_util.h"

#include <varnok/client.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

// Measures the varnok monitor as a separate process, in two ways. In decode mode this program
// writes a fixed cycle of checksummed frames into a raw pseudo-terminal as fast as the monitor
// drains it. The monitor is told to stop after exactly that many exchanges, so reaping it gives
// both the elapsed time and its CPU from the kernel's accounting. In paced mode idec-sim paces a
// line and copies it to a tap, a varnok::Client here keeps four reads in flight, the monitor
// listens on the tap, and CPU on both sides is sampled around a timed window after a warm-up.
// Child starts the monitor with its standard error in a file, which is polled for the listening
// line before any traffic and read again for the closing summary.
extern char** environ;

using namespace varnok::bench;

namespace {

// One stream on standard output shared by both runs; its text stays buffered until flush(), which
// each run calls after its table.
QTextStream& out() {
    static QTextStream stream(stdout);
    return stream;
}

// Builds a frame from the start character, the body, the XOR of every byte of both as two
// upper-case hex digits, and a carriage return. For example start 'A' (0x41) with body "B" (0x42)
// gives a sum of 0x03, padded to "03", so the frame is "AB03\r".
QByteArray framed(char start, const QByteArray& body) {
    QByteArray head = start + body;
    unsigned sum = 0;
    for (const char c : head) {
        sum ^= static_cast<unsigned char>(c);
    }
    return head + QByteArray::number(sum, 16).toUpper().rightJustified(2, '0') + '\r';
}

// The exchanges of the decoding run, over and over: a read of ten words, a write, a bit read, a read of 100
// words, and an error reply.
QByteArray exchangeCycle(int& exchanges) {
    // One hundred words as four upper-case hex digits each, counting up from 0x1000 ("1000",
    // "1001", ... "1063"); the ten-word reply uses the first 40 characters, the hundred-word reply
    // all 400.
    QByteArray words;
    for (int i = 0; i < 100; ++i) {
        words += QByteArray::number(0x1000 + i, 16).toUpper();
    }
    const QByteArray cycle = framed('\x05', "000RD001014") + framed('\x06', "000" + words.left(40)) +
                             framed('\x05', "000WD0015020007") + framed('\x06', "000") +
                             framed('\x05', "000Ry0005") + framed('\x06', "0001") +
                             framed('\x05', "000RD0100C8") + framed('\x06', "000" + words) +
                             framed('\x05', "000RD999902") + framed('\x06', "00207");
    // Handed back through the reference so the caller can turn a wanted number of exchanges into
    // whole cycles; it must equal the number of request-reply pairs in cycle.
    exchanges = 5;
    return cycle;
}

// A child process with standard output to /dev/null and standard error to a file.
struct Child {
    // -1 while no child runs: before start() and after wait() has reaped it.
    pid_t pid = -1;
    QString errFile;

    // Spawns arguments[0] as a path, since posix_spawn does no PATH search, with the whole list as
    // its argv. The encoded strings live in storage until the spawn returns because argv points
    // into them. Standard error is truncated, so err() shows only this run's text. Returns false
    // when the spawn fails.
    bool start(const QStringList& arguments, const QString& errorFile) {
        errFile = errorFile;
        std::vector<QByteArray> storage;
        for (const QString& a : arguments) {
            storage.push_back(QFile::encodeName(a));
        }
        std::vector<char*> argv;
        for (QByteArray& s : storage) {
            argv.push_back(s.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const QByteArray err = QFile::encodeName(errorFile);
        posix_spawn_file_actions_addopen(&actions, 2, err.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0;
    }
    // Reads the whole error file afresh on each call; an empty string when the file cannot be
    // opened.
    QString err() const {
        QFile f(errFile);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    // Waits until its standard error says it listens.
    bool waitListening(int timeoutMs = 20000) const {
        // Polls every 10 ms, so the default 20000 ms allows about 2000 reads of the error file
        // before giving up.
        const std::int64_t deadline = nowNs() + std::int64_t(timeoutMs) * 1000000;
        while (nowNs() < deadline) {
            if (err().contains(QLatin1String("listening on"))) {
                return true;
            }
            ::usleep(10000);
        }
        return false;
    }
    // The CPU its threads have used so far (the scheduler's count, nanoseconds).
    std::int64_t cpuNs() const {
        std::int64_t total = 0;
        // Adds up, over each thread directory listed under /proc for the child, the first field of
        // its schedstat, the nanoseconds that thread has run on a CPU; a file that cannot be
        // opened adds nothing.
        const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
        for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile f(tasks.filePath(task + QStringLiteral("/schedstat")));
            if (f.open(QIODevice::ReadOnly)) {
                total += f.readAll().split(' ').value(0).toLongLong();
            }
        }
        return total;
    }
    // Waits for its end; returns its CPU (user and system, from the kernel's accounting), -1 on failure.
    std::int64_t wait(int* exitCode = nullptr) {
        int status = 0;
        rusage usage{};
        // wait4 blocks until the child ends and reaps it, so the rusage covers the child's whole
        // life.
        if (::wait4(pid, &status, 0, &usage) != pid) {
            return -1;
        }
        // Marks the child as gone so its pid is not used again.
        pid = -1;
        // A child ended by a signal has no exit status and reports -1.
        if (exitCode != nullptr) {
            *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        // User plus system time in nanoseconds: 1.5 s user and 0.25 s system give (1 + 0) × 1e9 +
        // (500000 + 250000) × 1000 = 1.75e9.
        return (std::int64_t(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000000LL +
               (std::int64_t(usage.ru_utime.tv_usec) + usage.ru_stime.tv_usec) * 1000LL;
    }
};

int runDecode(const QString& varnok, std::int64_t wanted) {
    out() << "## Decoding rate on an unpaced tap\n\n"
          << "Machine: " << machineSummary() << "  \n"
          << "`varnok monitor -o json` on a pseudo-terminal that this program fills as fast as the monitor "
             "reads "
             "it, its output to /dev/null. The exchanges: a read of 10 words, a write, a bit read, a read of "
             "100 "
             "words, an error reply (111 characters on average). Rate: characters from the first written to "
             "the "
             "monitor's exit at its last exchange (-n).\n\n";
    int perCycle = 0;
    const QByteArray cycle = exchangeCycle(perCycle);
    // Whole cycles only: the default 200000 gives 40000 cycles and 200000 exchanges, 12 gives 2
    // cycles and 10 exchanges, and anything under 5 still gives one cycle.
    const std::int64_t cycles = std::max<std::int64_t>(1, wanted / perCycle);
    const std::int64_t exchanges = cycles * perCycle;
    // This program keeps the master end and writes into it; the monitor opens the slave end by its
    // name.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        out() << "error: no pseudo-terminal\n";
        return 1;
    }
    const QString tap = QString::fromLocal8Bit(::ptsname(master));
    // Held open raw on this side too, so that nothing the monitor's open does echoes into the stream.
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    QTemporaryDir dir;
    Child monitor;
    // -n makes the monitor exit after exactly the exchanges that will be written, so wait() below
    // marks the end of decoding; the tap is read as 115200 8N1.
    if (!monitor.start({varnok, QStringLiteral("monitor"), QStringLiteral("-p"), tap, QStringLiteral("-s"),
                        QStringLiteral("115200,n,8,1"), QStringLiteral("-o"), QStringLiteral("json"),
                        QStringLiteral("-n"), QString::number(exchanges)},
                       dir.filePath(QStringLiteral("monitor.err"))) ||
        !monitor.waitListening()) {
        out() << "error: the monitor did not start: " << monitor.err() << "\n";
        return 1;
    }
    // The clock starts once the monitor listens and stops after it exits, so its start-up is left
    // out but its exit is counted.
    const std::int64_t start = nowNs();
    std::int64_t written = 0;
    for (std::int64_t c = 0; c < cycles; ++c) {
        // Loops over partial writes; a write blocks while the pseudo-terminal's buffer is full,
        // which paces this side to the monitor's reading, and EINTR is retried.
        for (qsizetype done = 0; done < cycle.size();) {
            const ssize_t n = ::write(master, cycle.constData() + done, std::size_t(cycle.size() - done));
            if (n > 0) {
                done += n;
                written += n;
            } else if (errno != EINTR) {
                out() << "error: write: " << std::strerror(errno) << "\n";
                return 1;
            }
        }
    }
    int exitCode = -1;
    const std::int64_t cpu = monitor.wait(&exitCode);
    const double seconds = double(nowNs() - start) / 1e9;
    ::close(slave);
    ::close(master);
    const double rate = double(written) / seconds;
    // Characters a 115200-baud line carries per second at 10 bits each: 11520.
    const double line = 115200.0 / 10.0;
    // Everything after the second occurrence of "varnok: monitor: " in the monitor's standard
    // error, printed as its own summary.
    const QString summary = monitor.err().section(QLatin1String("varnok: monitor: "), 2).trimmed();
    out() << "| exchanges | characters | seconds | characters/s | exchanges/s | times a 115200-baud line | "
             "monitor "
             "CPU µs/exchange | aim |\n|---|---|---|---|---|---|---|---|\n"
          << "| " << exchanges << " | " << written << " | " << QString::number(seconds, 'f', 2) << " | "
          << QString::number(rate, 'f', 0) << " | " << QString::number(double(exchanges) / seconds, 'f', 0)
          << " | " << QString::number(rate / line, 'f', 1) << " | "
          << QString::number(double(cpu) / 1e3 / double(exchanges), 'f', 2) << " | >= 100 |\n\n"
          << "The monitor: exit " << exitCode << ", \"" << summary << "\".\n\n";
    out().flush();
    // Passes only on a clean exit and a rate of at least 100 such lines, 1152000 characters a
    // second.
    return exitCode == 0 && rate >= 100 * line ? 0 : 1;
}

int runPaced(const QString& folder, int baud, double seconds) {
    out()
        << "## CPU per exchange on a paced line\n\n"
        << "Machine: " << machineSummary() << "  \n"
        << "idec-sim paced at " << baud << " baud, 7E1, with a tap; the client in this program reads D10 to "
        << "D19 with four requests always queued (15 + 47 characters a round trip); `varnok monitor -o json` "
           "on the tap, its output to /dev/null. CPU: this program's process clock for the client, the "
           "scheduler's count of the monitor's threads; "
        << seconds << " s after 3 s of warm-up.\n\n";
    PeerProcess sim;
    QString line;
    QString error;
    if (!sim.start(folder + QStringLiteral("/idec-sim"),
                   {QStringLiteral("--tap"), QStringLiteral("--baud"), QString::number(baud),
                    QStringLiteral("--counter"), QStringLiteral("D10-D19")},
                   {}, line, error)) {
        out() << "error: " << error << "\n";
        return 1;
    }
    // idec-sim's first line names the device the client opens, its next line the tap the monitor
    // listens on.
    const QString device = announcedDevice(line);
    const QString tap = announcedDevice(sim.nextLine());
    // For 9600 this gives "9600,e,7,1"; the monitor and the client share it so both frame
    // characters alike.
    const QString settings = QStringLiteral("%1,e,7,1").arg(baud);
    QTemporaryDir dir;
    Child monitor;
    if (!monitor.start({folder + QStringLiteral("/varnok"), QStringLiteral("monitor"), QStringLiteral("-p"),
                        tap, QStringLiteral("-s"), settings, QStringLiteral("-o"), QStringLiteral("json")},
                       dir.filePath(QStringLiteral("monitor.err"))) ||
        !monitor.waitListening()) {
        out() << "error: the monitor did not start: " << monitor.err() << "\n";
        return 1;
    }

    varnok::Client client;
    client.setPortName(device);
    client.setSettings(settings);
    client.setTimeout(500);
    if (!client.open()) {
        out() << "error: " << client.errorString() << "\n";
        return 1;
    }
    std::int64_t roundTrips = 0;
    std::int64_t errors = 0;
    bool running = true;
    // Four different reads (D10, D20, D30, D40, ten words each), so that the client's queue never merges two.
    std::function<void(int)> issue = [&](int slot) {
        varnok::Reply* reply = client.read(0, QStringLiteral("D"), 10 + 10 * slot, 10);
        QObject::connect(reply, &varnok::Reply::finished, reply, [&, reply, slot] {
            // deleteLater, because the reply is still emitting finished when this runs.
            reply->deleteLater();
            // Once the window is over the handler neither counts nor re-issues, so nothing is
            // queued again while the client is shut down.
            if (!running) {
                return;
            }
            if (reply->result() == varnok::Reply::Success) {
                ++roundTrips;
            } else {
                ++errors;
            }
            issue(slot);
        });
    };
    for (int slot = 0; slot < 4; ++slot) {
        issue(slot);
    }
    // Runs the application's event loop until a single-shot timer exits it after s seconds; the
    // client's reads progress only inside it.
    const auto runFor = [](double s) {
        QTimer::singleShot(int(s * 1000), QCoreApplication::instance(), [] { QCoreApplication::exit(0); });
        QCoreApplication::exec();
    };
    runFor(3);
    // Baselines taken after the 3 s warm-up, so the figures below cover only the measured window.
    const std::int64_t trips0 = roundTrips;
    const std::int64_t clientCpu0 = cpuNs();
    const std::int64_t monitorCpu0 = monitor.cpuNs();
    const std::int64_t wall0 = nowNs();
    runFor(seconds);
    const std::int64_t trips = roundTrips - trips0;
    const std::int64_t clientCpu = cpuNs() - clientCpu0;
    const std::int64_t monitorCpu = monitor.cpuNs() - monitorCpu0;
    const double wall = double(nowNs() - wall0) / 1e9;
    // errors has counted since the first read, warm-up included, and stops growing once running is
    // false.
    const std::int64_t windowErrors = errors;
    running = false;
    client.abortAll();
    client.close();
    ::kill(monitor.pid, SIGINT);
    int exitCode = -1;
    monitor.wait(&exitCode);
    sim.stop();
    // Each round trip is one exchange on the tap, so both CPU figures divide by trips; with none,
    // both are 0.
    const double clientUs = trips > 0 ? double(clientCpu) / 1e3 / double(trips) : 0;
    const double monitorUs = trips > 0 ? double(monitorCpu) / 1e3 / double(trips) : 0;
    const QString summary = monitor.err().section(QLatin1String("varnok: monitor: "), 2).trimmed();
    out()
        << "| baud | seconds | round trips | errors | round trips/s | client CPU µs/round trip | monitor CPU "
           "µs/exchange | monitor / client | aim |\n|---|---|---|---|---|---|---|---|---|\n"
        << "| " << baud << " | " << QString::number(wall, 'f', 1) << " | " << trips << " | " << errors
        << " | " << QString::number(double(trips) / wall, 'f', 2) << " | "
        << QString::number(clientUs, 'f', 1) << " | " << QString::number(monitorUs, 'f', 1) << " | "
        << QString::number(clientUs > 0 ? monitorUs / clientUs : 0, 'f', 2) << " | <= 1.0 |\n\n"
        << "The monitor heard, in all: \"" << summary << "\" (exit " << exitCode
        << "). Load average (1 min) at "
        << "the end: " << QString::number(loadAverage(), 'f', 2) << ".\n\n";
    out().flush();
    // Passes with no errors since the start, a clean monitor exit, and the monitor spending no
    // more CPU per exchange than the client per round trip.
    return windowErrors == 0 && exitCode == 0 && monitorUs <= clientUs ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList modes;
    std::int64_t exchanges = 200000;
    int baud = 9600;
    double seconds = 30;
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        // Modes may repeat or come in any order; each runs at most once, decode first.
        if (a == QLatin1String("decode") || a == QLatin1String("paced")) {
            modes += a;
        } else if (a == QLatin1String("--exchanges") && i + 1 < args.size()) {
            exchanges = args[++i].toLongLong();
        } else if (a == QLatin1String("--baud") && i + 1 < args.size()) {
            baud = args[++i].toInt();
        } else if (a == QLatin1String("--seconds") && i + 1 < args.size()) {
            seconds = args[++i].toDouble();
        } else {
            // An unknown word, or an option missing its value, ends the program with status 2.
            std::fprintf(stderr,
                         "usage: bench_monitor [decode] [paced] [--exchanges N] [--baud B] [--seconds S]\n");
            return 2;
        }
    }
    if (modes.isEmpty()) {
        // With no mode named, both run.
        modes = {QStringLiteral("decode"), QStringLiteral("paced")};
    }
    const QString folder = programFolder();
    // Each run returns 0 or 1, so failures counts the runs that failed or missed their aim.
    int failures = 0;
    if (modes.contains(QLatin1String("decode"))) {
        failures += runDecode(folder + QStringLiteral("/varnok"), exchanges);
    }
    if (modes.contains(QLatin1String("paced"))) {
        failures += runPaced(folder, baud, seconds);
    }
    return failures == 0 ? 0 : 1;
}
