#pragma once
// Shared pieces of the benchmark programs: clocks, the process's own CPU time and memory, latency
// statistics, and the peer processes (simulators and servers) a benchmark starts and stops.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

namespace varnok::bench {

// Monotonic clock, nanoseconds.
std::int64_t nowNs();
// CPU time of this process so far, nanoseconds, as the scheduler counts it (CLOCK_PROCESS_CPUTIME_ID). The
// kernel may split it into user and system time only by sampling at its tick (RUSAGE_SELF): that sampled
// system time and sampled total go to `systemNs` and `sampledNs` when given, for the system share of an
// interval (systemShare).
std::int64_t cpuNs(std::int64_t* systemNs = nullptr, std::int64_t* sampledNs = nullptr);
// The system part of `cpuDeltaNs`, taken at the share that the sampled figures of the same interval give.
std::int64_t systemShare(std::int64_t cpuDeltaNs, std::int64_t systemDeltaNs, std::int64_t sampledDeltaNs);
// Peak resident set size of this process (ru_maxrss), KiB.
long peakRssKib();
// Resident set size now (/proc/self/statm), KiB.
long currentRssKib();

// Median, 99th percentile and mean of a set of latencies (nanoseconds).
struct LatencyStats {
    std::int64_t median = 0;
    std::int64_t p99 = 0;
    double mean = 0;
    std::size_t count = 0;
};
// Sorts `samples` in place.
LatencyStats summarise(std::vector<std::int64_t>& samples);

// A process of ours running beside the benchmark: a simulator or a server.
class PeerProcess {
public:
    PeerProcess() = default;
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Starts `program` with `args` and `extraEnv` ("NAME=value") added to the environment. Its standard
    // output comes back through a pipe: Start returns once the program has printed its first line (its
    // "listening on DEVICE" announcement), which `firstLine` receives. False with `error` on failure or
    // when no line comes within `timeoutMs`; with `timeoutMs` 0 it returns at once, waiting for nothing.
    bool start(const QString& program, const QStringList& args, const QStringList& extraEnv,
               QString& firstLine, QString& error, int timeoutMs = 10000);
    // Sends one line to its standard input and returns the first line it answers (empty on timeout).
    QString ask(const QString& line, int timeoutMs = 5000);
    // The next line of its standard output (empty on timeout): what it announces after the first line.
    QString nextLine(int timeoutMs = 5000) { return readLine(timeoutMs); }
    // SIGTERM, then waits for the end. The process's own CPU time (user + system) is kept.
    void stop();
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // CPU time the process used, known after stop(); nanoseconds.
    std::int64_t cpuNs() const { return cpuNs_; }

private:
    QString readLine(int timeoutMs);

    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    QByteArray pending_;
    std::int64_t cpuNs_ = 0;
};

// The device an announcement "...: listening on DEVICE" names (the last word of the line).
QString announcedDevice(const QString& line);

// The folder this program lies in (the simulator and Dravik are built beside it).
QString programFolder();

// A line of the machine's description: CPU model and cores, kernel, load average.
QString machineSummary();
// The 1-minute load average.
double loadAverage();

} // namespace varnok::bench
