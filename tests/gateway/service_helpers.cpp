/*
 * Drives a server from plain sockets: a non-blocking TCP connection to the loopback address, one
 * HTTP request written and one response read, and a Unix datagram socket whose messages are
 * collected on a thread of its own. httpExchange opens the connection through openConnection and
 * waits through ready, with one clock shared by every wait of the exchange. It reads until the
 * header block has ended and Content-Length bytes of body have come, or until the peer closes or
 * time runs out. NotifySocket's reader thread appends to a list under a mutex that messages and
 * times read through, and the destructor stops and joins that thread before closing the
 * descriptor.
 */
#include "service_helpers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace varnok::test {

namespace {

// Port and address are put in network byte order; the port is cut to 16 bits, so 65537 becomes 1.
sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Waits until `fd` is readable (or `events`) or the time is up.
bool ready(int fd, short events, const QElapsedTimer& clock, int timeoutMs) {
    // The time left is the budget less what the caller's clock has run, so a caller looping on
    // ready spends one budget over all its waits: with 10000 ms and 9990 elapsed, poll gets 10 ms.
    const qint64 left = timeoutMs - clock.elapsed();
    if (left <= 0) {
        return false;
    }
    pollfd p{fd, events, 0};
    // A timeout (0) and an error (-1) both count as not ready; a hang-up or error event counts as
    // ready, so the caller's next send or recv sees it.
    return ::poll(&p, 1, int(left)) > 0;
}

} // namespace

// Lines without a colon, or starting with one, are skipped; names are compared trimmed and
// lowercased, the first match wins, and trimming the value also drops the \r left by splitting on
// \n alone.
QByteArray HttpReply::field(const QByteArray& name) const {
    for (const QByteArray& line : head.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower()) {
            return line.mid(colon + 1).trimmed();
        }
    }
    return QByteArray();
}

int openConnection(int port) {
    // Non-blocking from the start, so connect returns at once with EINPROGRESS while the handshake
    // goes on; a caller learns it finished by polling for POLLOUT.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    const sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True as soon as recv reports end of file or an error other than EAGAIN or EINTR; false when
// ready gives up because the time ran out first.
bool waitForClose(int fd, int timeoutMs, QByteArray* received) {
    QElapsedTimer clock;
    clock.start();
    char buffer[4096];
    while (ready(fd, POLLIN, clock, timeoutMs)) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            if (received) {
                received->append(buffer, n);
            }
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            return true;
        }
    }
    return false;
}

HttpReply httpExchange(int port, const QByteArray& request, int timeoutMs) {
    HttpReply reply;
    QElapsedTimer clock;
    clock.start();
    const int fd = openConnection(port);
    // A non-blocking connect is seen to finish by waiting until the socket is writable.
    if (fd < 0 || !ready(fd, POLLOUT, clock, timeoutMs)) {
        if (fd >= 0) {
            ::close(fd);
        }
        return reply;
    }
    qsizetype sent = 0;
    // MSG_NOSIGNAL makes a send to a peer that has closed fail instead of raising SIGPIPE.
    while (sent < request.size() && ready(fd, POLLOUT, clock, timeoutMs)) {
        const ssize_t n =
            ::send(fd, request.constData() + sent, std::size_t(request.size() - sent), MSG_NOSIGNAL);
        if (n <= 0) {
            break; // the server may answer and close before taking everything
        }
        sent += n;
    }
    QByteArray in;
    char buffer[65536];
    qsizetype headEnd = -1;
    qint64 length = -1;
    while (ready(fd, POLLIN, clock, timeoutMs)) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            reply.closed = true;
            break;
        }
        in.append(buffer, n);
        // The head is looked for only until first found, so a blank line inside the body is never
        // taken for it.
        if (headEnd < 0 && (headEnd = in.indexOf("\r\n\r\n")) >= 0) {
            reply.head = in.left(headEnd);
            const QByteArray value = reply.field("content-length");
            length = value.isEmpty() ? -1 : value.toLongLong();
        }
        // The body starts 4 bytes past headEnd: with headEnd 30, Content-Length 5 and 39 bytes in,
        // 39 - 30 - 4 = 5 ends the loop; without Content-Length only a close or the timeout ends
        // it.
        if (headEnd >= 0 && length >= 0 && in.size() - headEnd - 4 >= length) {
            break;
        }
    }
    if (headEnd >= 0) {
        reply.body = in.mid(headEnd + 4);
        const QList<QByteArray> status = reply.head.left(reply.head.indexOf('\r')).split(' ');
        // The status is the second blank-separated word of the first line: "HTTP/1.1 404 Not
        // Found" gives 404; fewer than two words give 0.
        reply.status = status.size() >= 2 ? status[1].toInt() : 0;
    }
    if (!reply.closed) {
        // When the loop stopped on Content-Length and the server said Connection: close, up to 2
        // more seconds are spent seeing it close; the comparison is exact, so "Close" does not
        // count.
        reply.closed = reply.field("connection") == "close" && waitForClose(fd, 2000);
    }
    ::close(fd);
    return reply;
}

HttpReply httpGet(int port, const QByteArray& path, const QByteArray& method) {
    return httpExchange(port,
                        method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

NotifySocket::NotifySocket() {
    path_ = dir_.filePath(QStringLiteral("notify")).toLocal8Bit();
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.constData());
    // A failed bind is recorded, not thrown, so callers check bound() before using the socket.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // The 50 ms receive timeout makes the blocking recv return regularly, so the reader sees stop_
    // and the destructor's join waits at most about that long.
    timeval timeout{0, 50000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    clock_.start();
    reader_ = std::thread([this] {
        char buffer[4096];
        while (!stop_) {
            // A recv that times out returns -1 and the loop just tries again; a datagram longer
            // than the buffer is cut to 4096 bytes.
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                const std::lock_guard<std::mutex> lock(mutex_);
                messages_.append({clock_.elapsed(), QByteArray(buffer, n)});
            }
        }
    });
}

NotifySocket::~NotifySocket() {
    // stop_ is set before join so the thread leaves its loop, and fd_ is closed only after join
    // because the thread still reads it.
    stop_ = true;
    reader_.join();
    ::close(fd_);
}

QList<std::pair<qint64, QByteArray>> NotifySocket::messages() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

QList<qint64> NotifySocket::times(const QByteArray& message) const {
    QList<qint64> out;
    // Works on one snapshot, matching whole datagrams byte for byte; the times come in arrival
    // order.
    for (const auto& [at, text] : messages()) {
        if (text == message) {
            out << at;
        }
    }
    return out;
}

} // namespace varnok::test
