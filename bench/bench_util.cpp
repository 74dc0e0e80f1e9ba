/*
 * Provides the measurement helpers a benchmark needs: monotonic and CPU clocks, resident memory,
 * latency percentiles and a short description of the host. It also has PeerProcess, which runs a
 * child program with its stdin and stdout on pipes and exchanges newline-terminated text with it.
 * start spawns the child and can wait for a first announced line. ask writes one line and reads
 * the reply through readLine, which keeps unread bytes in pending_ between calls. stop ends and
 * reaps the child, records its CPU time and closes both pipes, and the destructor calls it.
 */
#include "bench/bench_util.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <numeric>
#include <poll.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace varnok::bench {

std::int64_t nowNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // CLOCK_MONOTONIC is not moved by wall-clock changes, so differences between two calls are
    // usable as durations.
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace {
std::int64_t toNs(const timeval& tv) {
    return std::int64_t(tv.tv_sec) * 1000000000 + std::int64_t(tv.tv_usec) * 1000;
}
} // namespace

// The return value comes from the precise process CPU clock. The optional outputs come from the
// coarser getrusage counters, and a null pointer skips that output.
std::int64_t cpuNs(std::int64_t* systemNs, std::int64_t* sampledNs) {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    if (systemNs != nullptr) {
        *systemNs = toNs(usage.ru_stime);
    }
    if (sampledNs != nullptr) {
        *sampledNs = toNs(usage.ru_utime) + toNs(usage.ru_stime);
    }
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Scales the precise CPU delta by the system share seen in the rusage counters. For example, 200
// ms CPU with 30 ms system out of 60 ms sampled gives 100 ms. A zero or negative sampled delta
// returns 0 instead of dividing by it.
std::int64_t systemShare(std::int64_t cpuDeltaNs, std::int64_t systemDeltaNs, std::int64_t sampledDeltaNs) {
    if (sampledDeltaNs <= 0) {
        return 0;
    }
    return std::int64_t(double(cpuDeltaNs) * double(systemDeltaNs) / double(sampledDeltaNs));
}

long peakRssKib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

long currentRssKib() {
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly)) {
        return -1;
    }
    // statm counts pages and its second field is resident pages. The result multiplies that by the
    // page size in KiB, for example 4096 bytes gives 4.
    const QList<QByteArray> fields = statm.readAll().split(' ');
    if (fields.size() < 2) {
        return -1;
    }
    return fields[1].toLong() * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Sorts the caller's vector in place. Empty input returns count 0 with the other fields left at
// their defaults.
LatencyStats summarise(std::vector<std::int64_t>& samples) {
    LatencyStats stats;
    stats.count = samples.size();
    if (samples.empty()) {
        return stats;
    }
    std::sort(samples.begin(), samples.end());
    // Rounds q times the last index to the nearest index and clamps it. For 101 samples, 0.5 gives
    // index 50 and 0.99 gives 99.5, truncated to 99.
    const auto at = [&](double q) {
        const std::size_t index =
            std::min(samples.size() - 1, std::size_t(q * double(samples.size() - 1) + 0.5));
        return samples[index];
    };
    stats.median = at(0.5);
    stats.p99 = at(0.99);
    stats.mean = std::accumulate(samples.begin(), samples.end(), 0.0) / double(samples.size());
    return stats;
}

PeerProcess::~PeerProcess() {
    stop();
}

bool PeerProcess::start(const QString& program, const QStringList& args, const QStringList& extraEnv,
                        QString& firstLine, QString& error, int timeoutMs) {
    int outPipe[2];
    int inPipe[2];
    // O_CLOEXEC keeps the pipe ends out of the child. The dup2 actions give the child its own
    // stdin and stdout copies without that flag.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(inPipe, O_CLOEXEC) != 0) {
        error = QStringLiteral("pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);

    // argv holds pointers into argStore's buffers, so argStore must stay alive until posix_spawn
    // returns.
    std::vector<QByteArray> argStore;
    argStore.push_back(QFile::encodeName(program));
    for (const QString& a : args) {
        argStore.push_back(a.toLocal8Bit());
    }
    std::vector<char*> argv;
    for (QByteArray& a : argStore) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    // The child inherits this process's environment, followed by the extraEnv entries.
    std::vector<QByteArray> envStore;
    for (char** e = environ; *e != nullptr; ++e) {
        envStore.emplace_back(*e);
    }
    for (const QString& e : extraEnv) {
        envStore.push_back(e.toLocal8Bit());
    }
    std::vector<char*> envp;
    for (QByteArray& e : envStore) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn does not search PATH, so program must be a usable path. rc is an error number,
    // not errno.
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(inPipe[0]);
    if (rc != 0) {
        ::close(outPipe[0]);
        ::close(inPipe[1]);
        error = QStringLiteral("cannot start %1: %2").arg(program, QString::fromLocal8Bit(std::strerror(rc)));
        return false;
    }
    pid_ = pid;
    out_ = outPipe[0];
    in_ = inPipe[1];
    // A timeout of 0 skips the handshake and leaves firstLine untouched.
    if (timeoutMs == 0) {
        return true;
    }
    firstLine = readLine(timeoutMs);
    if (firstLine.isEmpty()) {
        error = QStringLiteral("%1 announced nothing").arg(program);
        stop();
        return false;
    }
    return true;
}

// Returns the line without its newline and keeps any bytes after it in pending_. A timeout, end of
// file, read error or closed pipe all return an empty string, which looks the same as an empty
// line.
QString PeerProcess::readLine(int timeoutMs) {
    const std::int64_t deadline = nowNs() + std::int64_t(timeoutMs) * 1000000;
    for (;;) {
        const int newline = pending_.indexOf('\n');
        if (newline >= 0) {
            const QString line = QString::fromLocal8Bit(pending_.left(newline));
            pending_.remove(0, newline + 1);
            return line;
        }
        const std::int64_t left = deadline - nowNs();
        if (left <= 0 || out_ < 0) {
            return {};
        }
        pollfd p{out_, POLLIN, 0};
        // The extra millisecond stops poll from being given 0 when less than 1 ms remains. A poll
        // timeout or failure loops back to check the deadline.
        if (::poll(&p, 1, int(left / 1000000) + 1) <= 0) {
            continue;
        }
        char buffer[512];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n <= 0) {
            return {};
        }
        pending_.append(buffer, int(n));
    }
}

QString PeerProcess::ask(const QString& line, int timeoutMs) {
    if (in_ < 0) {
        return {};
    }
    const QByteArray bytes = line.toLocal8Bit() + '\n';
    // A short or failed write returns an empty string without reading.
    if (::write(in_, bytes.constData(), std::size_t(bytes.size())) != bytes.size()) {
        return {};
    }
    return readLine(timeoutMs);
}

void PeerProcess::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        rusage usage{};
        // A process that does not end within five seconds of SIGTERM is killed.
        const std::int64_t deadline = nowNs() + 5000000000LL;
        pid_t done = 0;
        while ((done = ::wait4(pid_, &status, WNOHANG, &usage)) == 0 && nowNs() < deadline) {
            ::usleep(10000);
        }
        if (done == 0) {
            ::kill(pid_, SIGKILL);
            done = ::wait4(pid_, &status, 0, &usage);
        }
        // cpuNs_ changes only when the child was actually reaped.
        if (done == pid_) {
            cpuNs_ = toNs(usage.ru_utime) + toNs(usage.ru_stime);
        }
        // pid_ and the descriptors are reset to -1, so later calls, including the destructor's, do
        // nothing.
        pid_ = -1;
    }
    if (out_ >= 0) {
        ::close(out_);
        out_ = -1;
    }
    if (in_ >= 0) {
        ::close(in_);
        in_ = -1;
    }
}

// Takes the last space-separated word, so "ready on dev3" gives "dev3", and a blank line gives an
// empty string.
QString announcedDevice(const QString& line) {
    const QStringList words = line.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return words.isEmpty() ? QString() : words.last();
}

QString programFolder() {
    // Resolves the /proc link to the running executable and returns its directory.
    return QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath();
}

double loadAverage() {
    double load[1] = {0};
    // Returns -1 when getloadavg cannot provide a value.
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

QString machineSummary() {
    QString model;
    int cpus = 0;
    QFile info(QStringLiteral("/proc/cpuinfo"));
    if (info.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : info.readAll().split('\n')) {
            // Only the first model name is kept, and each "processor" entry counts as one logical
            // CPU.
            if (line.startsWith("model name") && model.isEmpty()) {
                model = QString::fromLatin1(line.mid(line.indexOf(':') + 1)).trimmed();
            }
            if (line.startsWith("processor")) {
                ++cpus;
            }
        }
    }
    utsname name{};
    ::uname(&name);
    return QStringLiteral("%1, %2 logical CPUs, Linux %3, load %4")
        .arg(model.isEmpty() ? QStringLiteral("unknown CPU") : model)
        .arg(cpus)
        .arg(QString::fromLatin1(name.release))
        .arg(loadAverage(), 0, 'f', 2);
}

} // namespace varnok::bench
