#pragma once
// Reading an open terminal's descriptor on Unix. Every arrival is announced at once, unless the reader has
// said that it needs more characters than can have arrived yet: then the announcement waits until they are
// due at the line's speed. On Linux the descriptor and a timer descriptor sit in an epoll set behind one
// notifier, so holding back and letting go cost a system call each and never touch the event loop's own
// registrations; elsewhere nothing is held back.

#include <QByteArray>
#include <QObject>
#include <memory>

class QSocketNotifier;

namespace varnok {

class UnixLineReader : public QObject {
    Q_OBJECT
public:
    // Reads `fd` (open, non-blocking), whose characters take `characterNs` each on the line.
    UnixLineReader(int fd, double characterNs, QObject* parent = nullptr);
    ~UnixLineReader() override;

    void setCharacterTime(double characterNs);
    // Everything received and not yet taken, including what the system holds right now.
    QByteArray takeAll();
    // Drops what was received and not yet taken (what the system holds is the caller's to flush).
    void discard() { pending_.clear(); }
    // The reader needs `count` more characters before what it holds can change anything (see
    // LineBackend::awaitBytes). Every announcement ends the hold unless the reader asks again inside it.
    void awaitBytes(int count);
    // A frame of `characters` went out: the next reply's timing starts with its first character. A reader
    // that asks to wait right after this (before anything arrived) is held until the reply can be as long
    // as it asks, counted from the end of the frame on the line plus the time the peer has been taking to
    // answer, once the line has shown that its peer answers no faster than the line's speed.
    void frameSent(int characters);

    // The peer's usual delay between the end of a frame and the first character of its reply, or -1 while
    // it is not known, or when the line has carried replies faster than its speed (a pseudo-terminal whose
    // far end is not paced): no hold is then made before a reply has begun.
    qint64 answerDelayNs() const { return answerDelayNs_; }
    // Whether an announcement is being held back now.
    bool holding() const { return armed_; }

signals:
    void readyRead();
    // The descriptor hung up or failed; nothing more is read.
    void failed();

private:
    void onActivated();
    bool fetch();
    void announce();
    void release();
    void setWatching(bool on);
    void arm(qint64 dueNs);
    bool hangUp() const;
    void updateAnswerDelay();

    int fd_;
    int epollFd_ = -1;
    int timerFd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    QByteArray pending_;
    double characterNs_;
    bool watching_ = true;     // arrivals on fd_ wake the notifier
    bool armed_ = false;       // the timer runs
    bool justFetched_ = false; // inside an announcement, before its first take
    bool releaseAfter_ = false;
    bool failed_ = false;
    qint64 fetched_ = 0;     // characters read since the reader started
    qint64 anchorNs_ = -1;   // when the last character read on arrival came; -1 since the last frame sent
    qint64 anchorBytes_ = 0; // fetched_ then
    qint64 sentNs_ = -1;     // when the last frame was handed over
    int sentCharacters_ = 0;
    qint64 fetchedAtSend_ = 0;
    bool holdBeforeReply_ = false; // a hold may start before the reply to the last frame has begun
    bool sampling_ = false;        // the first character of that reply is still to be timed
    quint64 frames_ = 0;
    quint64 samples_ = 0; // delays measured so far; the newest kDelaySamples count
    static constexpr int kDelaySamples = 8;
    qint64 delays_[kDelaySamples] = {};
    int delayCount_ = 0;
    qint64 answerDelayNs_ = -1; // from the samples above, kept as they change
    qint64 armedDueNs_ = 0;
    qint64 wakeLatencyNs_ = 0; // how late the timer has been waking the reader, smoothed
};

} // namespace varnok
