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

    void setCharacterTime(double characterNs) { characterNs_ = characterNs; }
    // Everything received and not yet taken, including what the system holds right now.
    QByteArray takeAll();
    // The reader needs `count` more characters before what it holds can change anything (see
    // LineBackend::awaitBytes). Every announcement ends the hold unless the reader asks again inside it.
    void awaitBytes(int count);
    // A frame went out: the next reply's timing starts with its first character.
    void frameSent() { anchorNs_ = -1; }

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
};

} // namespace varnok
