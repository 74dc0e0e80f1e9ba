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
// A hold shorter than this is not worth a wake-up of its own: the next arrival notifies.
constexpr qint64 kShortestHoldUs = 500;
// How long a line that brought characters faster than its speed is not held, and how many characters more
// than its speed allows a read may bring before it counts as such.
constexpr qint64 kFastLineHoldOffUs = 1000000;
constexpr qint64 kBurstCharacters = 64;

} // namespace

struct LineListener::Port {
    QString name;
    QString device;
    int fd = -1;
    FrameSplitter splitter;
    bool holding = false;
    bool holdInFrame = false; // the hold began inside a frame
    qint64 holdFromUs = 0;    // the time the awaited characters are counted from
    qint64 holdDueUs = 0;     // when they can all be there
    qint64 lastStampUs = 0;   // the last character's time
    qint64 lastReadUs = 0;    // when characters were last read
    std::vector<qint64> stamps;

    explicit Port(int index) : splitter(index) {}
    ~Port() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

LineListener::LineListener(const ListenerSettings& settings, QObject* parent)
    : QObject(parent), settings_(settings), tracker_(qint64(settings.timeoutMs) * 1000) {}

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
    waiter_ = std::make_unique<PortWaiter>();
    if (!waiter_->open(error)) {
        close();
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
        if (!waiter_->add(port->fd, i)) {
            *error = QStringLiteral("%1: cannot wait for it").arg(port->device);
            close();
            return false;
        }
        port->lastStampUs = now;
        port->lastReadUs = now;
        ports_.push_back(std::move(port));
    }
    notifier_ = std::make_unique<QSocketNotifier>(waiter_->handle(), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &LineListener::onActivity);
    return true;
}

void LineListener::close() {
    for (const auto& port : ports_) {
        closedBytes_ += port->splitter.bytesSeen();
        closedGarbage_ += port->splitter.garbageBytes();
    }
    notifier_.reset();
    ports_.clear();
    waiter_.reset();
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

bool LineListener::readPort(Port& port) {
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
        const qint64 n = got;
        // Timed right after the read: a process on a busy machine may lose the processor between two reads.
        const qint64 nowUs = monotonicUs();
        // Far more characters than the line could have carried since the last read: the far end is faster
        // than the settings (a pseudo-terminal fed at once), not just late (a burst from an adapter, or a
        // sender that fell behind). Holding would only delay it: no holds for a while.
        if (double(n - kBurstCharacters) * characterUs_ > double(nowUs - port.lastReadUs)) {
            fastUntilUs_ = nowUs + kFastLineHoldOffUs;
        }
        stamp(port, QByteArrayView(buffer, n), afterHold, nowUs);
        port.lastReadUs = nowUs;
        afterHold = false;
        port.splitter.feed(QByteArrayView(buffer, n), port.stamps.data(), frames_);
        if (got < kReadChunk) {
            return true; // a terminal hands over everything it has: nothing more is waiting
        }
    }
    return true;
}

void LineListener::stamp(Port& port, QByteArrayView bytes, bool afterHold, qint64 nowUs) {
    // The characters of a read came one after the other at the line's speed, the last of them now. But what
    // came during a hold that began inside a frame, up to the last frame that ended in it, came as soon as
    // the line could carry it after the hold's start; only what follows is still coming. (After a hold that
    // began between frames, nothing tells when the next frame began.)
    const qsizetype n = bytes.size();
    const qsizetype lastEnd = afterHold && port.holdInFrame ? bytes.lastIndexOf(core::CR) : -1;
    port.stamps.resize(std::size_t(n));
    // None came before the port was last read: it would have been read then. Characters that came faster
    // than the line's speed (a far end faster than the settings) are spread over the time since.
    port.lastStampUs = std::max(port.lastStampUs, port.lastReadUs);
    const double since = double(nowUs - port.lastReadUs);
    const double characterUs = std::min(characterUs_, since > 0 ? since / double(n) : 0.0);
    for (qsizetype i = 0; i < n; ++i) {
        const qint64 t = i <= lastEnd ? port.holdFromUs + qint64(std::llround(double(i + 1) * characterUs_))
                                      : nowUs - qint64(std::llround(double(n - 1 - i) * characterUs));
        port.lastStampUs = std::max(port.lastStampUs, std::min(t, nowUs));
        port.stamps[std::size_t(i)] = port.lastStampUs;
    }
}

bool LineListener::drain() {
    const qint64 now = monotonicUs();
    waiter_->takeWakeUp(now);
    // Every port, held or not: a frame on one is never taken before an earlier one still unread on the other.
    const quint64 before = bytesSeen();
    qint64 readBefore[2] = {0, 0};
    for (const auto& port : ports_) {
        readBefore[port->splitter.port()] = port->lastReadUs;
        if (!readPort(*port)) {
            close();
            emit failed(failure_);
            return false;
        }
    }
    if (bytesSeen() == before) {
        waiter_->takeWakeUp(now, true); // woken with nothing to read: the wake-up, however early it came
    }
    if (ports_.size() > 1) {
        std::stable_sort(frames_.begin(), frames_.end(),
                         [](const WireFrame& a, const WireFrame& b) { return a.firstUs < b.firstUs; });
        // A command and a reply that both came whole on the two ports since they were last read (a listener
        // kept from the processor for longer than they took) are timed back from one moment and may look
        // the wrong way round: the command comes first.
        for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
            WireFrame& a = frames_[i];
            WireFrame& b = frames_[i + 1];
            if (a.kind == WireFrame::Kind::Reply && b.kind == WireFrame::Kind::Command && a.port != b.port &&
                a.firstUs > readBefore[a.port] && b.firstUs > readBefore[b.port]) {
                std::swap(a, b);
            }
        }
    }
    for (const WireFrame& frame : frames_) {
        tracker_.take(frame, exchanges_);
    }
    tracker_.expire(monotonicUs(), exchanges_);
    for (const Exchange& e : exchanges_) {
        if (e.hasCommand) {
            const int command = int(e.request.size());
            const int reply = int(e.reply.size());
            repeated_ = command == lastCommandLength_ && reply == lastReplyLength_;
            lastCommandLength_ = command;
            lastReplyLength_ = reply;
        }
    }
    if (!deliver()) {
        return false;
    }
    hold(monotonicUs());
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
    const int awaited = tracker_.awaitedReplyLength();
    qint64 wake = tracker_.waiting() ? tracker_.deadlineUs() : -1;
    for (const auto& port : ports_) {
        // How many characters can change anything, counted from when.
        int wanted = 1;
        qint64 from = port->lastStampUs;
        if (port->splitter.inFrame()) {
            const QByteArrayView partial = port->splitter.partial();
            if (port->splitter.partialKind() == WireFrame::Kind::Command) {
                wanted = core::commandCharactersWanted(partial);
                if (repeated_ && lastCommandLength_ > partial.size()) {
                    // The last two exchanges had one shape: most likely the next has it too. Its command's
                    // rest and its reply can be there no sooner.
                    wanted =
                        std::max<int>(wanted, lastCommandLength_ - int(partial.size()) + lastReplyLength_);
                }
            } else if (partial.size() >= 4 || awaited == 0) {
                wanted =
                    core::replyCharactersWanted(awaited > 0 ? awaited : core::kErrorReplyLength, partial);
            } else {
                // A reply is awaited whole: an error reply that ends sooner is timed by its end all the same.
                wanted = std::max<int>(1, awaited - int(partial.size()));
            }
        } else if (awaited > 0 && tracker_.commandLastUs() >= port->lastStampUs - qint64(characterUs_)) {
            // The command has ended and nothing of its reply has come: the reply can be whole no sooner
            // than its length after the command's end.
            wanted = awaited;
            from = tracker_.commandLastUs();
        }
        const qint64 due = from + qint64(std::llround(double(wanted) * characterUs_));
        if (wanted <= 1 || due - nowUs < kShortestHoldUs || nowUs < fastUntilUs_) {
            waiter_->setWatching(port->splitter.port(), true);
            continue;
        }
        waiter_->setWatching(port->splitter.port(), false);
        port->holding = true;
        port->holdInFrame = port->splitter.inFrame();
        port->holdFromUs = from;
        port->holdDueUs = due;
        wake = wake < 0 ? due : std::min(wake, due);
    }
    waiter_->wakeAt(wake);
}

} // namespace varnok::monitor
