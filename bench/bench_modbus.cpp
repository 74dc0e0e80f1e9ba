// varnok-gateway's Modbus TCP server, in one run:
//   1. requests per second answered from the cache, against a libmodbus TCP server answering from its own
//      memory on the same machine, each asked by the same libmodbus client, one request after another;
//   2. the time the gateway adds to a read that goes to the line, beyond the serial exchange itself.
//
//   bench_modbus [--seconds 5] [--count 2000]
//
// This program plays the controller: a pseudo-terminal answered by the simulator's controller logic on a
// thread of its own, paced as a line of the configured speed would carry the frames (the gateway's client
// times its reads by the line's speed too). For every frame it notes when the frame's first character
// arrived and when its reply's last character left: that is the serial exchange. A pass-through read's added
// time is the client's round trip less that exchange: the TCP hops, the gateway's own work in both
// directions, its wake-up after the reply and the pseudo-terminal's hand-over.
// The gateway is a process of its own, as in a plant. Aims: the cache at least half the libmodbus server's
// rate; the added time's 99th percentile under 1 ms. Exit code 1 when an aim is missed.

#include "bench/bench_util.h"
#include "sim/sim_faults.h"
#include "sim/sim_protocol.h"

#include <modbus/modbus.h>
#include <varnok/client.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <time.h>
#include <unistd.h>

using namespace varnok::bench;

namespace {

int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// The controller on the near end of a pseudo-terminal, on its own thread.
class Controller {
public:
    static constexpr int kBaud = 19200;
    static constexpr int kBitsPerChar = 10; // 7E1

    struct Exchange {
        std::int64_t frameStart = 0; // the frame's first character read
        std::int64_t replyEnd = 0;   // the reply's last character left
    };

    Controller() {
        planner_.line.baud = kBaud;
        planner_.line.bitsPerChar = kBitsPerChar;
    }

    ~Controller() {
        stop();
        for (const int fd : {master_, slave_, wake_[0], wake_[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    bool open(QString& error) {
        char name[256] = {};
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
            error = QStringLiteral("openpty: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        termios raw{};
        ::tcgetattr(slave_, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(slave_, TCSANOW, &raw);
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
        device_ = QString::fromLocal8Bit(name);
        for (int k = 0; k < 100; ++k) {
            controller_.set(0, 'D', k, std::uint16_t(1000 + k));
        }
        thread_ = std::thread([this] { run(); });
        return true;
    }
    QString device() const { return device_; }

    void stop() {
        if (thread_.joinable()) {
            [[maybe_unused]] const ssize_t n = ::write(wake_[1], "x", 1);
            thread_.join();
        }
    }

    // The exchanges since the last call.
    std::vector<Exchange> take() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(exchanges_, {});
    }
    // The next exchange, waiting up to `timeoutMs` for its record (the reply may be read before the record
    // is made); nothing when none comes.
    std::optional<Exchange> next(int timeoutMs = 200) {
        const std::int64_t deadline = nowNs() + std::int64_t(timeoutMs) * 1000000;
        for (;;) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (!exchanges_.empty()) {
                    const Exchange e = exchanges_.front();
                    exchanges_.erase(exchanges_.begin());
                    return e;
                }
            }
            if (nowNs() > deadline) {
                return std::nullopt;
            }
            ::usleep(50);
        }
    }

private:
    void run() {
        pollfd fds[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        char buffer[1024];
        while (::poll(fds, 2, -1) >= 0 && (fds[1].revents & POLLIN) == 0) {
            for (;;) {
                const ssize_t n = ::read(master_, buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                for (const auto& frame : assembler_.feed(buffer, int(n), nowNs())) {
                    const idecsim::Answer a = controller_.handleFrame(frame.bytes);
                    if (a.silent) {
                        continue;
                    }
                    // The reply goes out whole when its last character would have left.
                    const idecsim::PlannedReply planned =
                        planner_.plan(a.reply, idecsim::FaultDecision{}, frame.start, int(frame.bytes.size()),
                                      nowNs(), lineFree_);
                    lineFree_ = planned.due.back();
                    timespec due{time_t(lineFree_ / 1000000000), long(lineFree_ % 1000000000)};
                    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
                    }
                    qsizetype written = 0;
                    while (written < planned.bytes.size()) {
                        const ssize_t w = ::write(master_, planned.bytes.constData() + written,
                                                  std::size_t(planned.bytes.size() - written));
                        if (w <= 0) {
                            break;
                        }
                        written += w;
                    }
                    const std::lock_guard<std::mutex> lock(mutex_);
                    exchanges_.push_back({frame.start, std::max(nowNs(), lineFree_)});
                }
            }
        }
    }

    int master_ = -1;
    int slave_ = -1;
    int wake_[2] = {-1, -1};
    QString device_;
    idecsim::Controller controller_;
    idecsim::FrameAssembler assembler_;
    idecsim::ReplyPlanner planner_;
    std::int64_t lineFree_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Exchange> exchanges_;
};

// varnok-gateway on one configuration, quiet; stopped when it goes.
class Gateway {
public:
    ~Gateway() {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            if (!process_.waitForFinished(5000)) {
                process_.kill();
                process_.waitForFinished(5000);
            }
        }
    }
    bool start(const QString& json, const QString& folder, QString& error) {
        QFile file(folder + QStringLiteral("/gateway.json"));
        if (!file.open(QIODevice::WriteOnly) || file.write(json.toUtf8()) < 0) {
            error = QStringLiteral("cannot write %1").arg(file.fileName());
            return false;
        }
        file.close();
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.setStandardErrorFile(QProcess::nullDevice());
        process_.start(programFolder() + QStringLiteral("/varnok-gateway"), {file.fileName()});
        if (!process_.waitForStarted(10000)) {
            error = QStringLiteral("cannot start varnok-gateway: %1").arg(process_.errorString());
            return false;
        }
        return true;
    }
    pid_t pid() const { return static_cast<pid_t>(process_.processId()); }

private:
    QProcess process_;
};

// A libmodbus client on 127.0.0.1:port, once a read of `address` succeeds (within 20 s).
modbus_t* connectClient(int port, int address) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
        modbus_set_slave(ctx, 1);
        modbus_set_response_timeout(ctx, 2, 0);
        std::uint16_t value = 0;
        if (modbus_connect(ctx) == 0 && modbus_read_registers(ctx, address, 1, &value) == 1) {
            return ctx;
        }
        modbus_close(ctx);
        modbus_free(ctx);
        ::usleep(100000);
    }
    return nullptr;
}

struct Rate {
    double perSecond = 0;
    long errors = 0;
};

// Reads `count` registers from `address` as often as the server answers, for `seconds`.
Rate readRate(modbus_t* ctx, int address, int count, double seconds) {
    std::uint16_t values[125];
    long done = 0;
    Rate r;
    const std::int64_t start = nowNs();
    const std::int64_t end = start + std::int64_t(seconds * 1e9);
    std::int64_t now = start;
    while (now < end) {
        if (modbus_read_registers(ctx, address, count, values) != count) {
            ++r.errors;
        }
        ++done;
        now = nowNs();
    }
    r.perSecond = double(done) / (double(now - start) / 1e9);
    return r;
}

// The libmodbus server: answers from its own memory, one connection, until the client goes.
Rate libmodbusRate(double seconds, QString& error) {
    const int port = freePort();
    modbus_t* server = modbus_new_tcp("127.0.0.1", port);
    modbus_mapping_t* memory = modbus_mapping_new(0, 0, 100, 0);
    const int listening = modbus_tcp_listen(server, 1);
    if (listening < 0) {
        error = QStringLiteral("libmodbus server: %1").arg(QString::fromLocal8Bit(modbus_strerror(errno)));
        return {};
    }
    std::thread serve([&] {
        int s = listening;
        if (modbus_tcp_accept(server, &s) < 0) {
            return;
        }
        std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        for (;;) {
            const int n = modbus_receive(server, query);
            if (n < 0) {
                break;
            }
            if (n > 0) {
                modbus_reply(server, query, n, memory);
            }
        }
    });
    Rate r;
    modbus_t* client = connectClient(port, 0);
    if (client != nullptr) {
        r = readRate(client, 0, 10, seconds);
        modbus_close(client);
        modbus_free(client);
    } else {
        error = QStringLiteral("cannot reach the libmodbus server");
    }
    serve.join();
    ::close(listening);
    modbus_mapping_free(memory);
    modbus_close(server);
    modbus_free(server);
    return r;
}

QString gatewayConfig(const QString& device, int pollIntervalMs, int cacheMs, int port) {
    return QStringLiteral(R"({ "mqtt": { "client_id": "bench", "port": %1 },
        "lines": [ { "port": "%2", "settings": "19200,e,7,1", "timeout_ms": 500,
                     "devices": [ { "device": 0, "polls": [ { "type": "D", "first": 0, "count": 10,
                                                              "interval_ms": %3 } ] } ] } ],
        "modbus": { "listen": "127.0.0.1:%4", "cache_ms": %5,
                    "units": [ { "unit": 1, "line": "0", "device": 0 } ] } })")
        .arg(freePort())
        .arg(device)
        .arg(pollIntervalMs)
        .arg(port)
        .arg(cacheMs);
}

// The client alone on the same kind of line, in this process: what the line engine itself takes beyond the
// exchange, the part of the gateway's added time that is not the Modbus front's.
std::vector<std::int64_t> clientAdded(int count, long& unmatched, QString& error) {
    std::vector<std::int64_t> added;
    Controller controller;
    if (!controller.open(error)) {
        return added;
    }
    varnok::Client client;
    client.setPortName(controller.device());
    client.setSettings(QStringLiteral("19200,e,7,1"));
    client.setTimeout(500);
    if (!client.open()) {
        error = client.errorString();
        return added;
    }
    for (int k = -200; k < count; ++k) {
        QEventLoop loop;
        const std::int64_t start = nowNs();
        varnok::Reply* reply = client.read(0, QStringLiteral("D"), 50, 1);
        QObject::connect(reply, &varnok::Reply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const std::int64_t end = nowNs();
        const bool good = reply->result() == varnok::Reply::Success;
        reply->deleteLater();
        const std::optional<Controller::Exchange> seen = controller.next();
        if (k < 0) {
            continue; // warm-up
        }
        if (!good || !seen || !controller.take().empty()) {
            ++unmatched;
            continue;
        }
        added.push_back(end - start - (seen->replyEnd - seen->frameStart));
    }
    return added;
}

QString us(double ns) {
    return QString::number(ns / 1e3, 'f', 0);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    double seconds = 5;
    int count = 2000;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (arg == "--count" && i + 1 < argc) {
            count = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: bench_modbus [--seconds S] [--count N]\n");
            return 2;
        }
    }
    QTextStream out(stdout);
    QTemporaryDir dir;
    QString error;
    out << "## Modbus TCP server\n\n" << machineSummary() << "\n\n";

    // 1. The cache against libmodbus's own server, ten registers a request.
    const Rate peer = libmodbusRate(seconds, error);
    if (!error.isEmpty()) {
        std::fprintf(stderr, "bench_modbus: %s\n", qPrintable(error));
        return 1;
    }
    Rate cached;
    {
        Controller controller;
        Gateway gateway;
        const int port = freePort();
        if (!controller.open(error) ||
            !gateway.start(gatewayConfig(controller.device(), 100, 1000, port), dir.path(), error)) {
            std::fprintf(stderr, "bench_modbus: %s\n", qPrintable(error));
            return 1;
        }
        modbus_t* client = connectClient(port, 0);
        if (client == nullptr) {
            std::fprintf(stderr, "bench_modbus: the gateway does not answer\n");
            return 1;
        }
        const std::size_t framesBefore = controller.take().size();
        cached = readRate(client, 0, 10, seconds);
        const std::size_t frames = controller.take().size();
        modbus_close(client);
        modbus_free(client);
        out << "Reads of ten holding registers, one after another from one libmodbus client, for " << seconds
            << " s each (the polls put " << frames << " frames on the line meanwhile; " << framesBefore
            << " before):\n\n";
    }
    const double share = peer.perSecond > 0 ? cached.perSecond / peer.perSecond : 0;
    out << "| server | requests/s | errors |\n|---|---:|---:|\n";
    out << "| libmodbus, from its own memory | " << QString::number(peer.perSecond, 'f', 0) << " | "
        << peer.errors << " |\n";
    out << "| varnok-gateway, from its cache | " << QString::number(cached.perSecond, 'f', 0) << " | "
        << cached.errors << " |\n\n";
    out << "The cache answers at " << QString::number(100 * share, 'f', 0)
        << " % of libmodbus's rate (aim: at least 50 %).\n\n";

    // 2. Reads that go to the line: one register nobody polls, no cache.
    std::vector<std::int64_t> added;
    std::vector<std::int64_t> roundTrips;
    std::vector<std::int64_t> exchanges;
    long unmatched = 0;
    {
        Controller controller;
        Gateway gateway;
        const int port = freePort();
        if (!controller.open(error) ||
            !gateway.start(gatewayConfig(controller.device(), 3600000, 0, port), dir.path(), error)) {
            std::fprintf(stderr, "bench_modbus: %s\n", qPrintable(error));
            return 1;
        }
        modbus_t* client = connectClient(port, 50);
        if (client == nullptr) {
            std::fprintf(stderr, "bench_modbus: the gateway does not answer\n");
            return 1;
        }
        std::uint16_t value = 0;
        for (int k = 0; k < 200; ++k) { // warm-up
            modbus_read_registers(client, 50, 1, &value);
        }
        controller.take();
        for (int k = 0; k < count; ++k) {
            const std::int64_t start = nowNs();
            const int n = modbus_read_registers(client, 50, 1, &value);
            const std::int64_t end = nowNs();
            const std::optional<Controller::Exchange> seen = controller.next();
            if (n != 1 || !seen || !controller.take().empty()) {
                ++unmatched;
                continue;
            }
            const std::int64_t exchange = seen->replyEnd - seen->frameStart;
            roundTrips.push_back(end - start);
            exchanges.push_back(exchange);
            added.push_back(end - start - exchange);
        }
        modbus_close(client);
        modbus_free(client);
    }
    long clientUnmatched = 0;
    std::vector<std::int64_t> byClient = clientAdded(count, clientUnmatched, error);
    if (!error.isEmpty()) {
        std::fprintf(stderr, "bench_modbus: %s\n", qPrintable(error));
        return 1;
    }
    const LatencyStats c = summarise(byClient);
    const LatencyStats a = summarise(added);
    const LatencyStats rt = summarise(roundTrips);
    const LatencyStats ex = summarise(exchanges);
    out << "Pass-through reads of one register, " << a.count << " of " << count << " matched to their frame ("
        << unmatched << " not):\n\n";
    out << "| µs | p50 | p99 | mean |\n|---|---:|---:|---:|\n";
    out << "| Modbus round trip | " << us(double(rt.median)) << " | " << us(double(rt.p99)) << " | "
        << us(rt.mean) << " |\n";
    out << "| the controller's exchange | " << us(double(ex.median)) << " | " << us(double(ex.p99)) << " | "
        << us(ex.mean) << " |\n";
    out << "| added by the gateway | " << us(double(a.median)) << " | " << us(double(a.p99)) << " | "
        << us(a.mean) << " |\n";
    out << "| of that, the client alone (in this process, " << c.count << " reads) | " << us(double(c.median))
        << " | " << us(double(c.p99)) << " | " << us(c.mean) << " |\n\n";
    out << "Aim: the added time's p99 under 1000 µs.\n";
    out << "load average at the end: " << QString::number(loadAverage(), 'f', 2) << "\n";
    out.flush();
    const bool missed = share < 0.5 || a.count == 0 || a.p99 >= 1000000 || cached.errors > 0;
    if (missed) {
        std::fprintf(stderr, "bench_modbus: an aim was missed\n");
    }
    return missed ? 1 : 0;
}
