#pragma once
// What the gateway's service tests talk to it with: raw HTTP over TCP, and a socket standing in for
// systemd's notify socket.

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QTemporaryDir>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

namespace varnok::test {

struct HttpReply {
    int status = 0;  // 0: no status line came
    QByteArray head; // status line and header fields
    QByteArray body;
    bool closed = false;                            // the server closed the connection after it
    QByteArray field(const QByteArray& name) const; // a header field's value, name in any case
};

// Connects to 127.0.0.1:`port`, sends `request` and reads one response (by its Content-Length, or until the
// server closes). A status of 0 when nothing came within `timeoutMs`.
HttpReply httpExchange(int port, const QByteArray& request, int timeoutMs = 10000);
// GET (or HEAD) of `path`, HTTP/1.1, the connection closed after it.
HttpReply httpGet(int port, const QByteArray& path, const QByteArray& method = "GET");

// A TCP connection to 127.0.0.1:`port` held open, non-blocking; -1 when it cannot be made.
int openConnection(int port);
// Whether the server has closed `fd` (end of file or reset) once `timeoutMs` have passed or before; the
// bytes that came meanwhile go to `received`.
bool waitForClose(int fd, int timeoutMs, QByteArray* received = nullptr);

// A datagram socket in a folder of its own, read on a thread so that each message is timed on arrival
// however busy the event loop of the test is.
class NotifySocket {
public:
    NotifySocket();
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool bound() const { return bound_; }
    QByteArray path() const { return path_; }
    // Milliseconds since the socket was made.
    qint64 now() const { return clock_.elapsed(); }
    // Every message so far with the time it came.
    QList<std::pair<qint64, QByteArray>> messages() const;
    // When `message` came, each time.
    QList<qint64> times(const QByteArray& message) const;

private:
    QTemporaryDir dir_;
    QByteArray path_;
    int fd_ = -1;
    bool bound_ = false;
    QElapsedTimer clock_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    QList<std::pair<qint64, QByteArray>> messages_;
    std::thread reader_;
};

} // namespace varnok::test
