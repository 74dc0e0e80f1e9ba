// Listening to a line: reading the ports, timing and cutting their characters, pairing the frames.

#include "monitor/line_listener.h"

#include "core/frame_parse.h"
#include "core/varnok_error.h"
#include "monitor/listen_port.h"

#include <varnok/client.h>

#include <QPointer>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <unistd.h>

namespace varnok::monitor {

namespace {

// Characters read from one port in one pass of the event loop, at most: a port that never stops delivering
// (an unpaced line much faster than the listener) shares the loop with everything else.
constexpr int kReadPerPass = 64 * 1024;
constexpr int kReadChunk = 4096;
// A hold shorter than this is not worth a timer: the next arrival notifies.
constexpr qint64 kShortestHoldUs = 1000;

} // namespace

struct LineListener::Port {
    QString name;
    QString device;
    int fd = -1;
    FrameSplitter splitter;
    std::unique_ptr<QSocketNotifier> notifier;
    QTimer holdTimer;
    bool holding = false;
    qint64 holdFromUs = 0;  // the last character's time when the hold began
    qint64 lastStampUs = 0; // the last character's time
    std::vector<qint64> stamps;

    explicit Port(int index) : splitter(index) {}
    ~Port() {
        notifier.reset();
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

LineListener::LineListener(const ListenerSettings& settings, QObject* parent)
    : QObject(parent), settings_(settings), tracker_(qint64(settings.timeoutMs) * 1000) {
    deadline_.setSingleShot(true);
    deadline_.setTimerType(Qt::PreciseTimer);
    connect(&deadline_, &QTimer::timeout, this, &LineListener::onActivity);
}

LineListener::~LineListener() {
    close();
}

bool LineListener::setUp(QString* error) {
    try {
        lineSettings_ = parseSettings(settings_.settings);
    } catch (const VarnokError& e) {
        *error = e.text();
        return false;
    }
    bitsPerCharacter_ = 1 + lineSettings_.dataBits + (lineSettings_.parity == 'N' ? 0 : 1) +
                        static_cast<int>(std::ceil(lineSettings_.stopBits));
    characterUs_ = 1e6 * bitsPerCharacter_ / lineSettings_.baud;
    return true;
}

bool LineListener::open(QString* error) {
    close();
    if (!setUp(error)) {
        return false;
    }
    const qint64 now = monotonicUs();
    for (int i = 0; i < settings_.ports.size(); ++i) {
        auto port = std::make_unique<Port>(i);
        port->name = settings_.ports[i];
        port->device = Client::deviceForPortName(port->name);
        port->fd = openListenPort(port->device, lineSettings_, error);
        if (port->fd < 0) {
            close();
            return false;
        }
        port->lastStampUs = now;
        port->notifier = std::make_unique<QSocketNotifier>(port->fd, QSocketNotifier::Read);
        connect(port->notifier.get(), &QSocketNotifier::activated, this, &LineListener::onActivity);
        port->holdTimer.setSingleShot(true);
        port->holdTimer.setTimerType(Qt::PreciseTimer);
        connect(&port->holdTimer, &QTimer::timeout, this, &LineListener::onActivity);
        ports_.push_back(std::move(port));
    }
    return true;
}

void LineListener::close() {
    for (const auto& port : ports_) {
        closedBytes_ += port->splitter.bytesSeen();
        closedGarbage_ += port->splitter.garbageBytes();
    }
    ports_.clear();
    deadline_.stop();
    tracker_ = ExchangeTracker(qint64(settings_.timeoutMs) * 1000);
    frames_.clear();
    exchanges_.clear();
}

quint64 LineListener::bytesSeen() const {
    quint64 n = closedBytes_;
    for (const auto& port : ports_) {
        n += port->splitter.bytesSeen();
    }
    return n;
}

quint64 LineListener::garbageBytes() const {
    quint64 n = closedGarbage_;
    for (const auto& port : ports_) {
        n += port->splitter.garbageBytes();
    }
    return n;
}

void LineListener::onActivity() {
    if (delivering_ || ports_.empty()) {
        return;
    }
    drain();
}

bool LineListener::readPort(Port& port, qint64 nowUs) {
    char buffer[kReadChunk];
    bool afterHold = port.holding;
    port.holding = false;
    for (int total = 0; total < kReadPerPass;) {
        const ssize_t got = ::read(port.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        if (got <= 0) {
            const QString why =
                got == 0 ? QStringLiteral("the line hung up") : QString::fromLocal8Bit(std::strerror(errno));
            failure_ = QStringLiteral("%1: %2").arg(port.device, why);
            return false;
        }
        total += int(got);
        // The last character came now, unless the port was held: then its characters came one after the
        // other from the hold's start, at the line's speed, and no later than now.
        const qint64 n = got;
        qint64 last = nowUs;
        if (afterHold) {
            last = std::clamp(port.holdFromUs + qint64(std::llround(double(n) * characterUs_)),
                              port.lastStampUs, nowUs);
            afterHold = false;
        }
        port.stamps.resize(std::size_t(n));
        for (qint64 i = 0; i < n; ++i) {
            const qint64 t = last - qint64(std::llround(double(n - 1 - i) * characterUs_));
            port.lastStampUs = std::max(port.lastStampUs, std::min(t, nowUs));
            port.stamps[std::size_t(i)] = port.lastStampUs;
        }
        port.splitter.feed(QByteArrayView(buffer, n), port.stamps.data(), frames_);
    }
    return true;
}

bool LineListener::drain() {
    const qint64 now = monotonicUs();
    for (const auto& port : ports_) {
        if (!readPort(*port, now)) {
            close();
            emit failed(failure_);
            return false;
        }
    }
    if (ports_.size() > 1) {
        std::stable_sort(frames_.begin(), frames_.end(),
                         [](const WireFrame& a, const WireFrame& b) { return a.firstUs < b.firstUs; });
    }
    for (const WireFrame& frame : frames_) {
        tracker_.take(frame, exchanges_);
    }
    tracker_.expire(now, exchanges_);
    if (!deliver()) {
        return false;
    }
    hold(now);
    return true;
}

bool LineListener::deliver() {
    QPointer<LineListener> self(this);
    delivering_ = true;
    // Frames first, then the exchanges they ended: a handler that closes the listener stops both.
    std::vector<WireFrame> frames;
    frames.swap(frames_);
    for (const WireFrame& frame : frames) {
        emit frameSeen(frame);
        if (!self || ports_.empty()) {
            if (self) {
                delivering_ = false;
            }
            return false;
        }
    }
    std::vector<Exchange> exchanges;
    exchanges.swap(exchanges_);
    for (const Exchange& exchange : exchanges) {
        emit exchangeSeen(exchange);
        if (!self || ports_.empty()) {
            if (self) {
                delivering_ = false;
            }
            return false;
        }
    }
    // The buffers' room is kept for the next pass.
    frames.clear();
    frames_.swap(frames);
    exchanges.clear();
    exchanges_.swap(exchanges);
    delivering_ = false;
    return true;
}

void LineListener::hold(qint64 nowUs) {
    for (const auto& port : ports_) {
        int wanted = 1;
        if (port->splitter.inFrame()) {
            const QByteArrayView partial = port->splitter.partial();
            if (port->splitter.partialKind() == WireFrame::Kind::Command) {
                wanted = core::commandCharactersWanted(partial);
            } else {
                const int awaited = tracker_.awaitedReplyLength();
                wanted =
                    core::replyCharactersWanted(awaited > 0 ? awaited : core::kErrorReplyLength, partial);
            }
        }
        const qint64 wait = port->lastStampUs + qint64(std::llround(double(wanted) * characterUs_)) - nowUs;
        if (wanted <= 1 || wait < kShortestHoldUs) {
            port->holdTimer.stop();
            port->notifier->setEnabled(true);
            continue;
        }
        port->notifier->setEnabled(false);
        port->holding = true;
        port->holdFromUs = port->lastStampUs;
        port->holdTimer.start(int((wait + 999) / 1000));
    }
    if (tracker_.waiting()) {
        const qint64 left = std::max<qint64>(0, tracker_.deadlineUs() - nowUs);
        deadline_.start(int(std::min<qint64>((left + 999) / 1000, 24LL * 3600 * 1000)));
    } else {
        deadline_.stop();
    }
}

} // namespace varnok::monitor
