// varnok-gateway under full load: several serial lines, each with several controllers polled as fast as the
// line allows, published to a mosquitto broker on loopback and read back by a subscriber.
//
//   bench_gateway [--lines 4] [--devices 4] [--baud 19200] [--seconds 30] [--warmup 3] [--qos 1] [--scrape]
//
// With --scrape the gateway also serves its HTTP endpoint, and the measured time is cut into alternating
// windows: in every other one this program fetches /metrics once a second, as Prometheus would. The gateway's
// CPU in the windows with and without the scrapes is set side by side.
//
// This program plays the controllers: one pseudo-terminal per line, answered by the simulator's controller
// logic and paced as a line of that speed would carry the frames (10 bits a character, as 7E1), on a thread
// of its own. Before each reply it writes a new sequence number into D10 to D19 of the device, and it notes
// when the reply's last character left. The subscriber (on the main thread) notes when the broker delivered
// the publication carrying that number: the difference is the latency. The gateway and the broker are
// processes of their own, as in a plant; their CPU time comes from /proc.

#include "bench/bench_util.h"
#include "gateway/mqtt_connection.h"
#include "sim/sim_faults.h"
#include "sim/sim_protocol.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <QTimer>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <pty.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>
#include <unordered_map>

using namespace varnok::bench;

namespace {

// Ten bits a character: start bit, seven data bits, even parity and a stop bit, matching the 7E1
// settings the gateway is given.
constexpr int kBitsPerChar = 10; // 7E1
// The block every poll reads and every reply carries sequence numbers in; the subscriber reads the
// number back from D10.
constexpr int kFirst = 10;       // D10 to D19
constexpr int kCount = 10;

// What the controllers and the subscriber share: when each numbered reply left, and how many exchanges each
// line has completed.
struct Shared {
    // Guards replyEnds only; the counters in exchanges are atomic and are read without it.
    std::mutex mutex;
    // Written on the controllers' thread once per reply and read by the subscriber on the main
    // thread; entries are never removed, so it grows to at most 65536 entries a line, a later
    // reply overwriting an earlier one of the same number.
    std::unordered_map<std::uint64_t, std::int64_t> replyEnds; // (line, sequence number) -> nowNs
    // One counter per line, incremented on the controllers' thread after each reply is written and
    // summed on the main thread; sized once in the constructor, as atomics cannot be moved.
    std::vector<std::atomic<long>> exchanges;

    // Each counter starts at zero.
    explicit Shared(int lines) : exchanges(static_cast<std::size_t>(lines)) {}
    static std::uint64_t key(int line, int sequence) {
        return std::uint64_t(line) << 32 | std::uint32_t(sequence);
    }
};

// One line's controllers on the near end of a pseudo-terminal.
class PacedLine : public QObject {
public:
    // The controller answers device numbers 0 to devices − 1; the planner paces replies at `baud`
    // with 10 bits a character.
    PacedLine(int line, int devices, int baud, Shared& shared)
        : line_(line), shared_(shared), controller_(deviceSet(devices)) {
        planner_.line.baud = baud;
        planner_.line.bitsPerChar = kBitsPerChar;
    }
    ~PacedLine() override {
        // Only descriptors that open() created are closed; -1 marks one never opened.
        for (const int fd : {master_, slave_, timer_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    // Opens the pseudo-terminal; the gateway opens `device()`.
    bool open(QString& error) {
        char name[256] = {};
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
            error = QStringLiteral("openpty: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        // Raw mode on the far end keeps the terminal layer from changing or echoing the frames'
        // bytes; the near end is made non-blocking so onReadable's loop ends when no data is left,
        // and close-on-exec keeps these descriptors out of processes spawned later, such as the
        // gateway.
        termios raw{};
        ::tcgetattr(slave_, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(slave_, TCSANOW, &raw);
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
        // Replies go out when this timer fires; answer() arms it with absolute CLOCK_MONOTONIC
        // deadlines.
        timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        device_ = QString::fromLocal8Bit(name);
        // Succeeds only when the timer exists as well as the pseudo-terminal.
        return timer_ >= 0;
    }
    QString device() const { return device_; }

    // On the controllers' thread.
    void start() {
        // A QSocketNotifier works in the thread that creates it, so these must be made here, on
        // the controllers' thread after moveToThread, which main arranges through a blocking
        // queued call.
        readNotifier_ = std::make_unique<QSocketNotifier>(master_, QSocketNotifier::Read);
        timerNotifier_ = std::make_unique<QSocketNotifier>(timer_, QSocketNotifier::Read);
        connect(readNotifier_.get(), &QSocketNotifier::activated, this, [this] { onReadable(); });
        connect(timerNotifier_.get(), &QSocketNotifier::activated, this, [this] { onTimer(); });
    }

    // On the controllers' thread, before it ends.
    void stop() {
        // Destroying the notifiers on their own thread ends the callbacks; the descriptors stay
        // open until the destructor.
        readNotifier_.reset();
        timerNotifier_.reset();
    }

private:
    static std::set<int> deviceSet(int devices) {
        // For 4 devices the set is {0, 1, 2, 3}.
        std::set<int> out;
        for (int d = 0; d < devices; ++d) {
            out.insert(d);
        }
        return out;
    }

    void onReadable() {
        char buffer[1024];
        // Reads until read() returns 0 or fails (EAGAIN on the non-blocking near end), so one
        // activation drains every byte waiting.
        for (;;) {
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) {
                return;
            }
            // The assembler joins the bytes, stamped with their arrival time, into complete
            // frames: one read may yield none, one or several.
            for (const auto& frame : assembler_.feed(buffer, int(n), nowNs())) {
                answer(frame);
            }
        }
    }

    void answer(const idecsim::FrameAssembler::Frame& frame) {
        const int device = controller_.addressed(frame.bytes);
        // A frame naming none of this line's devices gets no reply, and no sequence number is used
        // up.
        if (device < 0) {
            return;
        }
        // One counter for all devices of the line, starting at 1.
        const int sequence = ++sequence_;
        for (int k = 0; k < kCount; ++k) {
            // D10 to D19 of the addressed device get sequence, sequence + 1 and so on, kept to 16
            // bits: sequence 70000 puts 4464 in D10. This comes before handleFrame, so the reply
            // carries the new numbers.
            controller_.set(device, 'D', kFirst + k, std::uint16_t((sequence + k) & 0xFFFF));
        }
        const idecsim::Answer a = controller_.handleFrame(frame.bytes);
        // The planner gets no fault, the command's start and length, the present time and
        // lineFree_, the due time of the previous reply's last character.
        const idecsim::PlannedReply planned = planner_.plan(a.reply, idecsim::FaultDecision{}, frame.start,
                                                            int(frame.bytes.size()), nowNs(), lineFree_);
        // Nothing planned means no reply; lineFree_ and the timer stay as they were.
        if (planned.bytes.isEmpty()) {
            return;
        }
        // Due time of this reply's last character, which is when the timer fires.
        lineFree_ = planned.due.back();
        // The whole reply goes out when its last character would have: the moment the latency counts from.
        pending_ = planned.bytes;
        pendingSequence_ = sequence;
        itimerspec when{};
        // The absolute deadline split into whole seconds and nanoseconds: 12345678901 ns becomes
        // 12 s and 345678901 ns.
        when.it_value.tv_sec = time_t(lineFree_ / 1000000000);
        when.it_value.tv_nsec = long(lineFree_ % 1000000000);
        ::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr);
    }

    void onTimer() {
        std::uint64_t expirations = 0;
        // Reading the expiration count clears the timer's readable state so the notifier stops
        // firing; with nothing pending there is nothing to send.
        if (::read(timer_, &expirations, sizeof expirations) < 0 || pending_.isEmpty()) {
            return;
        }
        qsizetype written = 0;
        // Writes until the whole reply is out; on a failed or empty write the loop stops and the
        // rest is dropped, since pending_ is cleared below.
        while (written < pending_.size()) {
            const ssize_t n =
                ::write(master_, pending_.constData() + written, std::size_t(pending_.size() - written));
            if (n <= 0) {
                break;
            }
            written += n;
        }
        // The moment the reply's last character left: the start of every latency measured for this
        // sequence number.
        const std::int64_t end = nowNs();
        pending_.clear();
        {
            const std::lock_guard<std::mutex> lock(shared_.mutex);
            // Masked to 16 bits to match the number D10 carries, which is all the subscriber sees.
            shared_.replyEnds[Shared::key(line_, pendingSequence_ & 0xFFFF)] = end;
        }
        // Counted only once a reply has been written out.
        ++shared_.exchanges[std::size_t(line_)];
    }

    int line_;
    Shared& shared_;
    idecsim::Controller controller_;
    idecsim::FrameAssembler assembler_;
    idecsim::ReplyPlanner planner_;
    int master_ = -1;
    int slave_ = -1;
    int timer_ = -1;
    QString device_;
    std::unique_ptr<QSocketNotifier> readNotifier_;
    std::unique_ptr<QSocketNotifier> timerNotifier_;
    // Nanoseconds; when the line is next free, as the planner last reported it.
    std::int64_t lineFree_ = 0;
    QByteArray pending_;
    int pendingSequence_ = 0;
    // Last sequence number handed out; incremented before each use.
    int sequence_ = 0;
};

// User plus system CPU time of a process so far, nanoseconds; -1 when it cannot be read.
std::int64_t processCpuNs(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QByteArray text = stat.readAll();
    // Fields after the command name (which may hold blanks) start behind its closing parenthesis.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // Skipping ") " puts the process state at fields[0], so fields[11] and fields[12] are the user
    // and system times in clock ticks, fields 14 and 15 of the proc stat line.
    if (fields.size() < 13) {
        return -1;
    }
    // Ticks to nanoseconds: 250 ticks at 100 a second are 2.5 s, 2500000000 ns.
    const double ticks = double(::sysconf(_SC_CLK_TCK));
    return std::int64_t((fields[11].toLongLong() + fields[12].toLongLong()) / ticks * 1e9);
}

// CPU time of all threads of a process so far, nanoseconds, as the scheduler counts it exactly
// (/proc/<pid>/task/*/schedstat); -1 when it cannot be read.
std::int64_t processSchedNs(pid_t pid) {
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    std::int64_t total = 0;
    bool any = false;
    // Threads that have already ended are not listed, so their time is not in the sum; a thread
    // whose file cannot be opened is skipped.
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks.filePath(task + QStringLiteral("/schedstat")));
        if (stat.open(QIODevice::ReadOnly)) {
            // The first number in schedstat is the thread's time on a CPU, in nanoseconds.
            total += stat.readAll().split(' ').value(0).toLongLong();
            any = true;
        }
    }
    return any ? total : -1;
}

int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    // Binding to port 0 on loopback lets the kernel choose a free port, read back with
    // getsockname; 0 is returned when either call fails, and the socket is closed before the port
    // is used.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

QString us(double ns) {
    // 1234567 ns gives "1235" here in microseconds; ms() below gives "1.23".
    return QString::number(ns / 1e3, 'f', 0);
}

QString ms(double ns) {
    return QString::number(ns / 1e6, 'f', 2);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int lines = 4;
    int devices = 4;
    int baud = 19200;
    double seconds = 30;
    double warmup = 3;
    int qos = 1;
    bool scrape = false;
    // Each option but --scrape takes the next argument; an unknown option or a missing value
    // prints the usage and exits 2. Values are taken as atoi and atof give them, with no range
    // check.
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg = argv[i];
        const bool value = i + 1 < argc;
        if (arg == "--lines" && value) {
            lines = std::atoi(argv[++i]);
        } else if (arg == "--devices" && value) {
            devices = std::atoi(argv[++i]);
        } else if (arg == "--baud" && value) {
            baud = std::atoi(argv[++i]);
        } else if (arg == "--seconds" && value) {
            seconds = std::atof(argv[++i]);
        } else if (arg == "--warmup" && value) {
            warmup = std::atof(argv[++i]);
        } else if (arg == "--qos" && value) {
            qos = std::atoi(argv[++i]);
        } else if (arg == "--scrape") {
            scrape = true;
        } else {
            std::fprintf(stderr, "usage: bench_gateway [--lines N] [--devices N] [--baud B] [--seconds S] "
                                 "[--warmup S] [--qos 0-2] [--scrape]\n");
            return 2;
        }
    }
    QTextStream out(stdout);
    QTemporaryDir dir;
    QString error;
    QString ignored;

    // The broker: on loopback, quiet, as the user running the benchmark (mosquitto started as root changes to
    // the user its configuration names).
    const int port = freePort();
    // The effective user's name goes into the broker's configuration; "root" is used when it
    // cannot be looked up.
    const passwd* user = ::getpwuid(::geteuid());
    QFile conf(dir.filePath(QStringLiteral("mosquitto.conf")));
    if (!conf.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "bench_gateway: cannot write %s\n", qPrintable(conf.fileName()));
        return 1;
    }
    // Listener on loopback only, anonymous clients, no persistence, only errors logged, and up to
    // 100000 queued messages.
    conf.write(
        QStringLiteral("listener %1 127.0.0.1\nallow_anonymous true\npersistence false\nlog_type error\n"
                       "max_queued_messages 100000\nuser %2\n")
            .arg(port)
            .arg(QString::fromLocal8Bit(user ? user->pw_name : "root"))
            .toUtf8());
    conf.close();
    PeerProcess broker;
    if (!broker.start(QStringLiteral("/usr/sbin/mosquitto"), {QStringLiteral("-c"), conf.fileName()}, {},
                      ignored, error, 0)) {
        std::fprintf(stderr, "bench_gateway: %s\n", qPrintable(error));
        return 1;
    }

    // The controllers, on their own thread.
    Shared shared(lines);
    std::vector<std::unique_ptr<PacedLine>> paced;
    QThread controllers;
    QString lineConfigs;
    // Each line's pseudo-terminal is opened here, its name written into the gateway's
    // configuration, and the object moved to the controllers' thread before that thread starts.
    for (int l = 0; l < lines; ++l) {
        auto line = std::make_unique<PacedLine>(l, devices, baud, shared);
        if (!line->open(error)) {
            std::fprintf(stderr, "bench_gateway: %s\n", qPrintable(error));
            return 1;
        }
        QString deviceConfigs;
        for (int d = 0; d < devices; ++d) {
            // One poll group per device, D10 to D19 at interval 0; the ", " separator only from
            // the second device on, so 2 devices give two comma-separated objects.
            deviceConfigs +=
                QStringLiteral(
                    R"(%1{ "device": %2, "polls": [ { "type": "D", "first": %3, "count": %4, "interval_ms": 0 } ] })")
                    .arg(d > 0 ? QStringLiteral(", ") : QString())
                    .arg(d)
                    .arg(kFirst)
                    .arg(kCount);
        }
        // Line names are "l" plus the index; the subscriber takes the line number back from the
        // topic by dropping that first letter.
        lineConfigs +=
            QStringLiteral(
                R"(%1{ "name": "l%2", "port": "%3", "settings": "%4,e,7,1", "timeout_ms": 200, "devices": [ %5 ] })")
                .arg(l > 0 ? QStringLiteral(", ") : QString())
                .arg(l)
                .arg(line->device())
                .arg(baud)
                .arg(deviceConfigs);
        line->moveToThread(&controllers);
        paced.push_back(std::move(line));
    }
    // start() must run on the controllers' thread; the blocking queued call waits until it has,
    // which needs the thread already running.
    controllers.start();
    for (const auto& line : paced) {
        QMetaObject::invokeMethod(
            line.get(), [l = line.get()] { l->start(); }, Qt::BlockingQueuedConnection);
    }

    // The gateway.
    QFile config(dir.filePath(QStringLiteral("gateway.json")));
    if (!config.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "bench_gateway: cannot write %s\n", qPrintable(config.fileName()));
        return 1;
    }
    // The HTTP block goes into the configuration only with --scrape.
    const int httpPort = scrape ? freePort() : 0;
    config.write(
        QStringLiteral(
            R"({ "mqtt": { "client_id": "gw", "base_topic": "bench", "port": %1, "qos": %2 }, %3 "lines": [ %4 ] })")
            .arg(port)
            .arg(qos)
            .arg(scrape ? QStringLiteral(R"("http": { "listen": "127.0.0.1:%1" },)").arg(httpPort)
                        : QString())
            .arg(lineConfigs)
            .toUtf8());
    config.close();

    // The subscriber: the gateway's own MQTT connection class, in this thread's event loop.
    varnok::gateway::MqttConnection::Settings settings;
    // The subscriber's own client id and last will, apart from the gateway's "gw".
    settings.port = port;
    settings.clientId = QStringLiteral("bench-subscriber");
    settings.willTopic = "bench/subscriber";
    settings.willPayload = "gone";
    varnok::gateway::MqttConnection subscriber(settings);
    bool measuring = false;
    std::int64_t windowStart = 0;
    std::vector<std::int64_t> jsonLatency;
    std::vector<std::int64_t> valueLatency;
    std::vector<long> publications(std::size_t(lines), 0);
    // Subscribes once connected: the group JSON under polls/# and the single value D10, both at
    // the gateway's QoS.
    QObject::connect(&subscriber, &varnok::gateway::MqttConnection::connected, &subscriber, [&] {
        subscriber.subscribe("bench/gw/+/+/polls/#", qos);
        subscriber.subscribe("bench/gw/+/+/D10", qos);
    });
    QObject::connect(&subscriber, &varnok::gateway::MqttConnection::messageReceived, &subscriber,
                     [&](const QByteArray& topic, const QByteArray& payload, bool) {
                         const std::int64_t now = nowNs();
                         const QList<QByteArray> levels = topic.split('/');
                         if (!measuring || levels.size() < 5 || levels[2].size() < 2) {
                             return;
                         }
                         const int line = levels[2].mid(1).toInt();
                         const bool json = levels[4] == "polls";
                         // The group JSON carries the number as values.D10, -1 when absent; the
                         // single-value payload is the number itself.
                         const int sequence = json ? QJsonDocument::fromJson(payload)
                                                         .object()
                                                         .value(QStringLiteral("values"))
                                                         .toObject()
                                                         .value(QStringLiteral("D10"))
                                                         .toInt(-1)
                                                   : payload.toInt();
                         std::int64_t end = -1;
                         {
                             const std::lock_guard<std::mutex> lock(shared.mutex);
                             const auto it = shared.replyEnds.find(Shared::key(line, sequence));
                             if (it != shared.replyEnds.end()) {
                                 end = it->second;
                             }
                         }
                         // Unknown numbers give -1 and are dropped, as are replies that left
                         // before the measured time began, such as the warm-up's. A kept latency
                         // runs from the reply's last character leaving to delivery here, through
                         // gateway and broker.
                         if (end < windowStart) {
                             return;
                         }
                         (json ? jsonLatency : valueLatency).push_back(now - end);
                         // Only the group JSON counts as a line's publication.
                         if (json) {
                             ++publications[std::size_t(line)];
                         }
                     });
    if (!subscriber.start(&error)) {
        std::fprintf(stderr, "bench_gateway: %s\n", qPrintable(error));
        return 1;
    }

    PeerProcess gateway;
    if (!gateway.start(programFolder() + QStringLiteral("/varnok-gateway"), {config.fileName()}, {}, ignored,
                       error, 0)) {
        std::fprintf(stderr, "bench_gateway: %s\n", qPrintable(error));
        return 1;
    }

    // Warm-up, then the measured window.
    const auto runFor = [&](double s) {
        // Everything on the main thread, subscriber and scrapes included, runs only inside this
        // event loop: 3 s gives a 3000 ms timer that ends app.exec().
        QTimer::singleShot(int(s * 1000), &app, &QCoreApplication::quit);
        app.exec();
    };
    runFor(warmup);
    std::vector<long> exchangesBefore;
    for (const auto& e : shared.exchanges) {
        exchangesBefore.push_back(e.load());
    }
    // Baselines for the whole-window figures, taken after warm-up, from /proc stat in clock ticks.
    const std::int64_t gatewayCpuBefore = processCpuNs(gateway.pid());
    const std::int64_t brokerCpuBefore = processCpuNs(broker.pid());
    windowStart = nowNs();
    // From here on, deliveries count.
    measuring = true;
    // The scraper: GET /metrics once a second on a connection of its own, while `scraping` is set.
    struct Mode {
        std::int64_t ns = 0;
        std::int64_t cpu = 0;
        long polls = 0;
    };
    // Index 0 collects windows without scrapes, index 1 those with.
    Mode modes[2]; // not scraped, scraped
    bool scraping = false;
    long scrapes = 0;
    qint64 scrapedBytes = 0;
    std::vector<std::int64_t> scrapeTimes;
    QTimer scrapeTimer;
    QObject::connect(&scrapeTimer, &QTimer::timeout, &app, [&] {
        if (!scraping) {
            return;
        }
        // Each scrape opens a new connection; the socket and the buffer live until the server
        // closes it.
        auto* socket = new QTcpSocket(&app);
        auto* received = new QByteArray;
        const std::int64_t start = nowNs();
        QObject::connect(socket, &QTcpSocket::connected, socket, [socket] {
            socket->write("GET /metrics HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n");
        });
        QObject::connect(socket, &QTcpSocket::readyRead, socket,
                         [socket, received] { *received += socket->readAll(); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [&, socket, received, start] {
            *received += socket->readAll();
            // Only a 200 response counts: the body size is the total less the headers and the
            // blank line, so 1000 bytes with headers ending at 100 give 896, and the time runs
            // from the connect to the close.
            if (received->startsWith("HTTP/1.1 200")) {
                ++scrapes;
                scrapedBytes += received->size() - received->indexOf("\r\n\r\n") - 4;
                scrapeTimes.push_back(nowNs() - start);
            }
            delete received;
            socket->deleteLater();
        });
        socket->connectToHost(QStringLiteral("127.0.0.1"), quint16(httpPort));
    });
    // The timer ticks every second from here on; outside the scraped windows each tick returns at
    // once.
    scrapeTimer.start(1000);
    const auto exchangesSoFar = [&] {
        long total = 0;
        for (const auto& e : shared.exchanges) {
            total += e.load();
        }
        return total;
    };
    constexpr int kScrapeWindows = 6;
    // With --scrape, six windows of seconds / 6, scraped in the odd ones (1, 3, 5): 30 s gives
    // three 5 s windows of each kind. Without it, one window of the full time, counted as not
    // scraped.
    for (int w = 0; w < (scrape ? kScrapeWindows : 1); ++w) {
        scraping = scrape && w % 2 == 1;
        // Per window, CPU comes from the scheduler's per-thread counts, finer than the clock ticks
        // of processCpuNs.
        const std::int64_t cpu = processSchedNs(gateway.pid());
        const std::int64_t start = nowNs();
        const long polls = exchangesSoFar();
        runFor(scrape ? seconds / kScrapeWindows : seconds);
        Mode& mode = modes[scraping ? 1 : 0];
        mode.cpu += processSchedNs(gateway.pid()) - cpu;
        mode.ns += nowNs() - start;
        mode.polls += exchangesSoFar() - polls;
    }
    scraping = false;
    measuring = false;
    const std::int64_t windowNs = nowNs() - windowStart;
    // Whole-window CPU in clock ticks, as the general figures below use.
    const std::int64_t gatewayCpu = processCpuNs(gateway.pid()) - gatewayCpuBefore;
    const std::int64_t brokerCpu = processCpuNs(broker.pid()) - brokerCpuBefore;
    std::vector<long> exchanges;
    long totalExchanges = 0;
    for (int l = 0; l < lines; ++l) {
        exchanges.push_back(shared.exchanges[std::size_t(l)].load() - exchangesBefore[std::size_t(l)]);
        totalExchanges += exchanges.back();
    }
    // The gateway and broker stop first, then the notifiers are removed on the controllers'
    // thread, which must still run for the blocking call, and only then does that thread end.
    gateway.stop();
    broker.stop();
    for (const auto& line : paced) {
        QMetaObject::invokeMethod(
            line.get(), [l = line.get()] { l->stop(); }, Qt::BlockingQueuedConnection);
    }
    controllers.quit();
    controllers.wait();

    // Rates are over this window; the wire limit next is (15 + 7 + 4 × 10) × 10 = 620 bits a round
    // trip, so 19200 baud allows 30.97 polls a second on one line, shared by all its devices.
    const double windowS = double(windowNs) / 1e9;
    // A read of ten words: a command of 15 characters and a reply of 47.
    const double wireLimit = double(baud) / ((15 + 7 + 4 * kCount) * kBitsPerChar);
    out << "## Gateway: " << lines << " lines x " << devices << " devices at " << baud
        << " baud (7E1, paced), D10-D19 of every device as often as the line allows, QoS " << qos << ", "
        << QString::number(windowS, 'f', 1) << " s\n\n";
    out << "| Line | Polls/s | Wire limit | Ratio | Group JSON received/s |\n|---|---|---|---|---|\n";
    // Lowest ratio of any line to its wire limit.
    double worst = 1e9;
    for (int l = 0; l < lines; ++l) {
        const double rate = double(exchanges[std::size_t(l)]) / windowS;
        worst = std::min(worst, rate / wireLimit);
        out << "| l" << l << " | " << QString::number(rate, 'f', 2) << " | "
            << QString::number(wireLimit, 'f', 2) << " | "
            << QString::number(100.0 * rate / wireLimit, 'f', 2) << " % | "
            << QString::number(double(publications[std::size_t(l)]) / windowS, 'f', 2) << " |\n";
    }
    const LatencyStats json = summarise(jsonLatency);
    const LatencyStats value = summarise(valueLatency);
    out << "\n| Figure | Value |\n|---|---|\n";
    out << "| Worst line, share of its wire limit | " << QString::number(100.0 * worst, 'f', 2) << " % |\n";
    out << "| Gateway CPU, all lines | "
        << QString::number(100.0 * double(gatewayCpu) / double(windowNs), 'f', 2) << " % of one core |\n";
    out << "| Gateway CPU per line | "
        << QString::number(100.0 * double(gatewayCpu) / double(windowNs) / lines, 'f', 2)
        << " % of one core |\n";
    out << "| Gateway CPU per poll (11 publications) | "
        << us(totalExchanges > 0 ? double(gatewayCpu) / double(totalExchanges) : 0) << " µs |\n";
    out << "| Broker CPU | " << QString::number(100.0 * double(brokerCpu) / double(windowNs), 'f', 2)
        << " % of one core |\n";
    out << "| Reply's last character to the group JSON delivered, p50 / p99 | " << ms(double(json.median))
        << " / " << ms(double(json.p99)) << " ms (" << json.count << " samples) |\n";
    out << "| Reply's last character to D10's value delivered, p50 / p99 | " << ms(double(value.median))
        << " / " << ms(double(value.p99)) << " ms (" << value.count << " samples) |\n";
    if (scrape) {
        const LatencyStats scrapeTime = summarise(scrapeTimes);
        out << "\n### /metrics scraped once a second, in every other of " << kScrapeWindows << " windows of "
            << QString::number(seconds / kScrapeWindows, 'f', 1) << " s\n\n";
        out << "| Windows | Gateway CPU, all lines | Gateway CPU per line | Gateway CPU per poll | Scrapes | "
               "/metrics size | Scrape time p50 / p99 |\n|---|---|---|---|---|---|---|\n";
        for (int m = 0; m < 2; ++m) {
            // CPU per nanosecond of wall time in that kind of window: 0.05 means 5 % of one core.
            const double share = modes[m].ns > 0 ? double(modes[m].cpu) / double(modes[m].ns) : 0;
            out << (m == 0 ? "| not scraped" : "| /metrics every second") << " | "
                << QString::number(100.0 * share, 'f', 2) << " % | "
                << QString::number(100.0 * share / lines, 'f', 2) << " % | "
                << us(modes[m].polls > 0 ? double(modes[m].cpu) / double(modes[m].polls) : 0) << " µs | ";
            if (m == 0) {
                out << "0 | | |\n";
            } else {
                out << scrapes << " | " << (scrapes > 0 ? scrapedBytes / scrapes : 0) << " bytes | "
                    << ms(double(scrapeTime.median)) << " / " << ms(double(scrapeTime.p99)) << " ms |\n";
            }
        }
        const double idleShare = modes[0].ns > 0 ? double(modes[0].cpu) / double(modes[0].ns) : 0;
        // The scraped windows' CPU beyond what the unscraped rate would spend in the same time: a
        // 5 % share over 15 s expects 0.75 s, so 0.9 s measured leaves 0.15 s, or 10 ms each over
        // 15 scrapes.
        const double extra = double(modes[1].cpu) - idleShare * double(modes[1].ns);
        out << "\nThe scrapes' own CPU: " << ms(scrapes > 0 ? extra / double(scrapes) : 0)
            << " ms per scrape (the difference of the two kinds of window, spread over the scrapes). CPU in "
               "this "
               "table is the scheduler's exact count over every thread of the gateway.\n";
    }
    out << "\n" << machineSummary() << "\n";
    // Exits 0 whatever the figures; only setup failures return 1, and bad options return 2.
    return 0;
}
