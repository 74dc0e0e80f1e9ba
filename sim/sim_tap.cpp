/*
 * Copies the characters crossing the line onto pseudo-terminals for listeners. commandBytes and
 * replyBytes give each character a due time, and carry puts it into each channel that takes its
 * direction, keeping every queue sorted by due time. flush writes whatever is due without
 * blocking. When a write is refused, the channel's write notifier is enabled; otherwise the
 * earliest remaining due time arms the single timerfd. Both notifiers call flush again. The byte
 * methods do nothing until open has added channels.
 */
#include "sim/sim_tap.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#ifdef Q_OS_LINUX
#include <sys/timerfd.h>
#endif

namespace idecsim {

namespace {

// Due times are compared against this value in flush, so every caller's due time must use the same
// monotonic nanosecond count.
std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

struct Tap::Channel {
    Carries carries = Carries::Both;
    int master = -1;
    int slave = -1;
    QString path;
    // Characters and when each is due, in wire order.
    std::deque<std::pair<char, std::int64_t>> queue;
    std::unique_ptr<QSocketNotifier> writable;

    // The notifier goes first so that it never watches a descriptor that has already been closed.
    ~Channel() {
        writable.reset();
        if (master >= 0) {
            ::close(master);
        }
        if (slave >= 0) {
            ::close(slave);
        }
    }
};

Tap::Tap() = default;

Tap::~Tap() {
    // The notifier is reset before its timer descriptor is closed, for the same reason as in
    // Channel.
    timerNotifier_.reset();
    if (timerFd_ >= 0) {
        ::close(timerFd_);
    }
}

bool Tap::open(const std::vector<Carries>& channels, QString& error) {
    for (const Carries carries : channels) {
        auto channel = std::make_unique<Channel>();
        channel->carries = carries;
        // O_NOCTTY keeps the new pseudo-terminal from becoming the process's controlling terminal.
        channel->master = ::posix_openpt(O_RDWR | O_NOCTTY);
        char name[256];
        if (channel->master < 0 || ::grantpt(channel->master) != 0 || ::unlockpt(channel->master) != 0 ||
            ::ptsname_r(channel->master, name, sizeof name) != 0) {
            error = QStringLiteral("cannot open a pseudo-terminal for the tap: %1")
                        .arg(QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        channel->path = QString::fromLocal8Bit(name);
        // Held open, raw, so that the tap stays usable while listeners come and go and echoes nothing.
        channel->slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (channel->slave < 0) {
            error = QStringLiteral("cannot open %1: %2")
                        .arg(channel->path, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        termios raw{};
        if (::tcgetattr(channel->slave, &raw) == 0) {
            ::cfmakeraw(&raw);
            ::tcsetattr(channel->slave, TCSANOW, &raw);
        }
        ::fcntl(channel->master, F_SETFL, ::fcntl(channel->master, F_GETFL) | O_NONBLOCK);
        ::fcntl(channel->master, F_SETFD, FD_CLOEXEC);
        // The master is made non-blocking above, so flush never stalls on a slow listener. This
        // notifier starts disabled and is enabled only after a write is refused.
        channel->writable = std::make_unique<QSocketNotifier>(channel->master, QSocketNotifier::Write);
        channel->writable->setEnabled(false);
        QObject::connect(channel->writable.get(), &QSocketNotifier::activated, channel->writable.get(),
                         [this, raw = channel.get()] {
                             // Disabling it first stops the notifier from firing over and over
                             // while the terminal stays writable. flush enables it again if a
                             // write is still refused.
                             raw->writable->setEnabled(false);
                             flush();
                         });
        channels_.push_back(std::move(channel));
    }
#ifdef Q_OS_LINUX
    timerFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timerFd_ < 0) {
        error = QStringLiteral("cannot make the tap's timer: %1")
                    .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    timerNotifier_ = std::make_unique<QSocketNotifier>(timerFd_, QSocketNotifier::Read);
    QObject::connect(timerNotifier_.get(), &QSocketNotifier::activated, timerNotifier_.get(), [this] {
        std::uint64_t expirations = 0;
        // Reading drains the expiration count so the notifier stops reporting the descriptor as
        // readable; the count itself is not used.
        const ssize_t ignored = ::read(timerFd_, &expirations, sizeof expirations);
        (void)ignored;
        flush();
    });
    return true;
#else
    error = QStringLiteral("a tap needs Linux");
    return false;
#endif
}

QString Tap::path(int channel) const {
    // The index is not checked; it must be below the number of channels that open added.
    return channels_[std::size_t(channel)]->path;
}

void Tap::carry(bool command, char byte, std::int64_t due) {
    for (const auto& channel : channels_) {
        // A Both channel takes every character. A Commands channel skips replies and a Replies
        // channel skips commands: a command is skipped only by a Replies channel.
        if (channel->carries == (command ? Carries::Replies : Carries::Commands)) {
            continue;
        }
        auto& queue = channel->queue;
        // The limit applies to each channel, so dropped_ counts one drop per channel that
        // overflows.
        if (queue.size() >= std::size_t(Max_Queued_Bytes)) {
            queue.pop_front();
            ++dropped_;
        }
        // In wire order: after every character due no later than this one. Commands and replies only
        // overlap when the master sends before a late reply has ended, as a collision on the line would.
        auto at = queue.end();
        // Walking back from the end places a character after others with an equal due time. For
        // example, with dues 10, 20, 30 and a new due of 25, it lands between 20 and 30.
        while (at != queue.begin() && std::prev(at)->second > due) {
            --at;
        }
        queue.emplace(at, byte, due);
    }
}

void Tap::commandBytes(const char* data, int size, std::int64_t now, std::int64_t charNs) {
    if (channels_.empty()) {
        return;
    }
    // A character is on the wire one character time after the one before it, and not before it arrived.
    std::int64_t due = std::max(now, commandDue_);
    // Example: now=100, commandDue_=0, charNs=10, three characters give dues 110, 120, 130. A
    // command arriving at 115 then starts from 130, giving 140. With charNs 0 every character is
    // due at now.
    for (int i = 0; i < size; ++i) {
        due += charNs;
        carry(true, data[i], due);
    }
    commandDue_ = due;
    flush();
}

void Tap::replyBytes(const QByteArray& bytes, const std::vector<std::int64_t>& due) {
    if (channels_.empty()) {
        return;
    }
    // Only as many characters as there are both bytes and due times are carried.
    for (int i = 0; i < bytes.size() && std::size_t(i) < due.size(); ++i) {
        carry(false, bytes[i], due[std::size_t(i)]);
    }
    flush();
}

void Tap::flush() {
    const std::int64_t now = nowNs();
    std::int64_t next = -1;
    char ready[4096];
    for (const auto& channel : channels_) {
        auto& queue = channel->queue;
        while (!queue.empty() && queue.front().second <= now) {
            int n = 0;
            // Consecutive due characters from the front are sent in batches of at most 4096 per
            // write.
            while (n < int(sizeof ready) && std::size_t(n) < queue.size() &&
                   queue[std::size_t(n)].second <= now) {
                ready[n] = queue[std::size_t(n)].first;
                ++n;
            }
            const ssize_t written = ::write(channel->master, ready, std::size_t(n));
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                // The listener is behind: go on when the tap takes characters again.
                channel->writable->setEnabled(true);
                break;
            }
            // A partial write removes only what was taken, and the loop tries the rest.
            queue.erase(queue.begin(), queue.begin() + written);
        }
        // A channel waiting for its write notifier does not set the timer, because the notifier
        // resumes it.
        if (!queue.empty() && !channel->writable->isEnabled() && (next < 0 || queue.front().second < next)) {
            next = queue.front().second;
        }
    }
    if (next >= 0) {
        arm(next);
    }
}

void Tap::arm(std::int64_t due) {
#ifdef Q_OS_LINUX
    // Absolute on the monotonic clock; a moment already past fires at once (0 would disarm).
    itimerspec when{};
    due = std::max<std::int64_t>(due, 1);
    // Example: a due of 2500000000 becomes 2 s and 500000000 ns.
    when.it_value.tv_sec = time_t(due / 1000000000);
    when.it_value.tv_nsec = long(due % 1000000000);
    ::timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &when, nullptr);
#else
    (void)due;
#endif
}

} // namespace idecsim
