#include "serial/unix_line_reader.h"

#include <QPointer>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <poll.h>
#include <unistd.h>

#ifdef Q_OS_LINUX
#include <sys/epoll.h>
#include <sys/timerfd.h>
#endif

namespace varnok {

namespace {

// An announcement waits at most this much beyond the moment the awaited characters are due, and not at all
// when they are due sooner than kMinHoldNs.
constexpr double kHoldMarginChars = 0.1;
constexpr qint64 kMinHoldNs = 300000;
// The reader's own wake-up latency, as its timer shows it, counts up to this much.
constexpr qint64 kMaxWakeLatencyNs = 300000;

qint64 monotonicNs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<qint64>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace

UnixLineReader::UnixLineReader(int fd, double characterNs, QObject* parent)
    : QObject(parent), fd_(fd), characterNs_(characterNs) {
    int watched = fd_;
#ifdef Q_OS_LINUX
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    timerFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    epoll_event line{};
    line.events = EPOLLIN;
    line.data.fd = fd_;
    epoll_event timer{};
    timer.events = EPOLLIN;
    timer.data.fd = timerFd_;
    if (epollFd_ >= 0 && timerFd_ >= 0 && ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd_, &line) == 0 &&
        ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, timerFd_, &timer) == 0) {
        watched = epollFd_;
    } else {
        // Without them the reader announces every arrival, as a line without holding does.
        for (int* own : {&epollFd_, &timerFd_}) {
            if (*own >= 0) {
                ::close(*own);
                *own = -1;
            }
        }
    }
#endif
    notifier_ = std::make_unique<QSocketNotifier>(watched, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &UnixLineReader::onActivated);
}

UnixLineReader::~UnixLineReader() {
    notifier_.reset();
    for (const int own : {epollFd_, timerFd_}) {
        if (own >= 0) {
            ::close(own);
        }
    }
}

void UnixLineReader::onActivated() {
    bool expired = false;
#ifdef Q_OS_LINUX
    if (epollFd_ >= 0) {
        epoll_event ready[2];
        const int n = ::epoll_wait(epollFd_, ready, 2, 0);
        bool arrived = false;
        for (int i = 0; i < n; ++i) {
            (ready[i].data.fd == timerFd_ ? expired : arrived) = true;
        }
        if (expired) {
            std::uint64_t expirations = 0;
            [[maybe_unused]] const ssize_t r = ::read(timerFd_, &expirations, sizeof expirations);
            armed_ = false;
            // How late the timer woke this reader: every arrival is seen about that late too.
            const qint64 late = std::clamp<qint64>(monotonicNs() - armedDueNs_, 0, kMaxWakeLatencyNs);
            wakeLatencyNs_ += (late - wakeLatencyNs_) / 8;
        }
        if (!expired && !arrived) {
            return;
        }
    }
#endif
    const qint64 before = fetched_;
    if (!fetch()) {
        return;
    }
    if (!expired && fetched_ > before) {
        // Read as soon as it arrived: the newest character came now.
        anchorNs_ = monotonicNs();
        anchorBytes_ = fetched_;
        if (sampling_ && before == fetchedAtSend_) {
            // The first characters of a reply: when did they start, after the frame had crossed the line?
            const qint64 firstNs =
                anchorNs_ - static_cast<qint64>(double(fetched_ - before - 1) * characterNs_);
            delays_[samples_++ % kDelaySamples] =
                firstNs - (sentNs_ + static_cast<qint64>(sentCharacters_ * characterNs_));
            delayCount_ = std::min(delayCount_ + 1, kDelaySamples);
            updateAnswerDelay();
        }
        sampling_ = false;
    } else if (expired && fetched_ > before && anchorNs_ < 0 && holdBeforeReply_ &&
               before == fetchedAtSend_) {
        // A hold made before the reply began: its characters came when the peer's usual timing has them
        // come, not when the timer woke the reader.
        anchorBytes_ = fetched_;
        anchorNs_ = std::min(
            monotonicNs(),
            sentNs_ + answerDelayNs() +
                static_cast<qint64>(double(sentCharacters_ + fetched_ - fetchedAtSend_ - 1) * characterNs_));
    } else if (expired && fetched_ == before && holdBeforeReply_ && before == fetchedAtSend_) {
        // The reply is later than the peer has been answering: its first character is timed, so that a
        // peer that has slowed down is learnt at once.
        sampling_ = true;
    }
    if (!pending_.isEmpty()) {
        announce();
    } else if (expired) {
        release(); // nothing came while holding: take the next character as it comes
    }
}

bool UnixLineReader::fetch() {
    if (failed_) {
        return false;
    }
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n > 0) {
            pending_.append(chunk, n);
            fetched_ += n;
            if (static_cast<size_t>(n) < sizeof chunk) {
                return true; // a terminal hands over all it holds at once
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        if (n == 0 && !hangUp()) {
            return true; // with no minimum count set, a terminal answers "nothing yet" with 0
        }
        // A hang-up, or an error (the far end or the device gone).
        failed_ = true;
        notifier_->setEnabled(false);
        emit failed();
        return false;
    }
}

bool UnixLineReader::hangUp() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

QByteArray UnixLineReader::takeAll() {
    if (!std::exchange(justFetched_, false)) {
        fetch();
    }
    QByteArray out;
    out.swap(pending_);
    return out;
}

void UnixLineReader::announce() {
    justFetched_ = true;
    releaseAfter_ = true; // unless the reader asks to wait again
    const QPointer<UnixLineReader> alive(this);
    emit readyRead();
    if (!alive) {
        return;
    }
    justFetched_ = false;
    if (std::exchange(releaseAfter_, false)) {
        release();
    }
}

void UnixLineReader::frameSent(int characters) {
    sentNs_ = monotonicNs();
    sentCharacters_ = characters;
    fetchedAtSend_ = fetched_;
    anchorNs_ = -1;
    // Every eighth reply is awaited from its first character on, so that the peer's delay keeps being
    // measured; so is every reply while the delay is not known.
    holdBeforeReply_ = ++frames_ % kDelaySamples != 0 && answerDelayNs() >= 0;
    sampling_ = !holdBeforeReply_;
}

void UnixLineReader::setCharacterTime(double characterNs) {
    characterNs_ = characterNs;
    updateAnswerDelay();
}

void UnixLineReader::updateAnswerDelay() {
    answerDelayNs_ = -1;
    if (delayCount_ < kDelaySamples / 2) {
        return;
    }
    qint64 sorted[kDelaySamples];
    for (int i = 0; i < delayCount_; ++i) { // a handful: insertion sort
        int j = i;
        for (; j > 0 && sorted[j - 1] > delays_[i]; --j) {
            sorted[j] = sorted[j - 1];
        }
        sorted[j] = delays_[i];
    }
    if (sorted[0] < -static_cast<qint64>(characterNs_ / 2)) {
        return; // a reply came sooner than the line could carry it
    }
    answerDelayNs_ = std::max<qint64>(0, sorted[delayCount_ / 2]);
}

void UnixLineReader::awaitBytes(int count) {
    releaseAfter_ = false;
    if (timerFd_ < 0 || count <= 1 || failed_) {
        release();
        return;
    }
    // When the character the reader waits for is due: counted from the last arrival read as it happened, at
    // one character time per character; before a reply has begun, from the end of the frame on the line and
    // the peer's usual delay; else from now.
    const qint64 now = monotonicNs();
    const qint64 target = fetched_ + count;
    qint64 due = now + static_cast<qint64>((count + kHoldMarginChars) * characterNs_);
    if (anchorNs_ >= 0) {
        due = anchorNs_ + static_cast<qint64>((target - anchorBytes_ + kHoldMarginChars) * characterNs_);
    } else if (fetched_ == fetchedAtSend_ && sentNs_ >= 0) {
        const qint64 delay = answerDelayNs();
        if (delay < 0 || !holdBeforeReply_) {
            release(); // take the first character as it comes, and learn from it
            return;
        }
        // The reply's first character comes `delay` after the frame has crossed the line, the count-th
        // count - 1 character times later.
        due = sentNs_ + delay +
              static_cast<qint64>((sentCharacters_ + count - 1 + kHoldMarginChars) * characterNs_);
    }
    // The due moment was reckoned from arrivals seen a wake-up late (the peer's delay and the anchor carry
    // one), and the timer wakes the reader a wake-up late: it is set two of them sooner.
    due -= 2 * wakeLatencyNs_;
    if (due - now < kMinHoldNs) {
        release();
        return;
    }
    setWatching(false);
    arm(due);
}

void UnixLineReader::release() {
    if (armed_) {
        arm(0);
    }
    setWatching(true);
}

void UnixLineReader::setWatching(bool on) {
    if (watching_ == on) {
        return;
    }
    watching_ = on;
#ifdef Q_OS_LINUX
    if (epollFd_ >= 0) {
        // A hang-up or an error still wakes the notifier while arrivals do not.
        epoll_event line{};
        line.events = on ? std::uint32_t(EPOLLIN) : 0u;
        line.data.fd = fd_;
        ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd_, &line);
    }
#endif
}

void UnixLineReader::arm(qint64 dueNs) {
#ifdef Q_OS_LINUX
    itimerspec expiry{};
    expiry.it_value.tv_sec = static_cast<time_t>(dueNs / 1000000000);
    expiry.it_value.tv_nsec = static_cast<long>(dueNs % 1000000000);
    ::timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &expiry, nullptr);
    armedDueNs_ = dueNs;
    armed_ = dueNs != 0;
#else
    Q_UNUSED(dueNs);
#endif
}

} // namespace varnok
