/*
 * Serves the gateway's pages over HTTP. HttpServer accepts sockets and either wraps each one in an
 * HttpConnection or, once maxConnections are open, answers 503 and closes it. A connection feeds
 * the bytes it receives to its parser and passes each complete head to HttpServer::respond(),
 * which checks the method and looks the path up in the route table; the serialized answer is then
 * written. While an answer is being written no bytes are read, and one idle timer bounds both the
 * wait for a request and the wait for the client to take the answer. Through friend access the
 * connections keep the server's connection count and its responses per status code.
 */
#include "gateway/http_server.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace varnok::gateway {

namespace {

// For 404 the body is "404 Not Found: no such page\n".
HttpServer::Response plain(int status, const QByteArray& text) {
    return {status,
            QByteArrayLiteral("text/plain; charset=utf-8"),
            QByteArray::number(status) + ' ' + httpReasonPhrase(status) + ": " + text + '\n',
            {}};
}

} // namespace

// One accepted connection: reads one request head at a time, answers it, and reads the next only once the
// answer has been taken.
class HttpConnection : public QObject {
public:
    // The connection is a child of the server and the socket a child of the connection, so
    // deleting the connection also frees the socket.
    HttpConnection(HttpServer* server, QTcpSocket* socket)
        : QObject(server), server_(server), socket_(socket) {
        ++server_->connections_;
        socket_->setParent(this);
        // Qt stops taking bytes from the system once one head's worth is waiting, which bounds
        // memory.
        socket_->setReadBufferSize(HttpRequestParser::kMaxHead);
        idle_.setSingleShot(true);
        connect(&idle_, &QTimer::timeout, this, [this] { drop(); });
        connect(socket_, &QTcpSocket::readyRead, this, [this] { onReadable(); });
        connect(socket_, &QTcpSocket::bytesWritten, this, [this] { onWritten(); });
        connect(socket_, &QTcpSocket::disconnected, this, [this] { drop(); });
        connect(socket_, &QTcpSocket::errorOccurred, this, [this] {
            // Errors while still connected are left alone; the connection is dropped only once the
            // socket is no longer connected.
            if (socket_->state() != QAbstractSocket::ConnectedState) {
                drop();
            }
        });
        // The timer is not restarted by reads, so slow bytes give no extra time.
        idle_.start(server_->limits_.idleTimeoutMs);
        onReadable(); // bytes that came with the connection
    }
    ~HttpConnection() override { --server_->connections_; }

private:
    void onReadable() {
        if (writing_ || dropped_) {
            return;
        }
        // buffer_ never grows beyond kMaxHead; a full buffer without a complete head makes the
        // parser fail with 431.
        const qint64 room = HttpRequestParser::kMaxHead - buffer_.size();
        if (room > 0 && socket_->bytesAvailable() > 0) {
            buffer_ += socket_->read(room);
        }
        switch (parser_.parse(buffer_)) {
        case HttpRequestParser::State::NeedMore:
            return;
        case HttpRequestParser::State::Failed:
            send(plain(parser_.failureStatus(), parser_.failureReason()), false, false);
            return;
        case HttpRequestParser::State::Done:
            break;
        }
        // A copy is needed because reset() clears the parser's request.
        const HttpRequest request = parser_.request();
        // The head is removed before reset() because the parser counts positions from the buffer's
        // start; any pipelined bytes stay for the next parse.
        buffer_.remove(0, parser_.headLength());
        parser_.reset();
        // An announced body is refused and the connection is closed, since its bytes would
        // otherwise be read as the next head.
        if (request.contentLength > 0) {
            send(plain(413, "a request body is not taken"), false, false);
            return;
        }
        send(server_->respond(request), request.method == "HEAD", request.keepAlive);
    }

    void send(const HttpServer::Response& response, bool head, bool keepAlive) {
        // The status is counted when the answer is queued, not when the client has taken it.
        server_->counted(response.status);
        writing_ = true;
        closing_ = !keepAlive;
        // The client has as long to take the response as it had to send the request.
        idle_.start(server_->limits_.idleTimeoutMs);
        socket_->write(serializeResponse(response, head, keepAlive));
    }

    void onWritten() {
        // bytesWritten fires per chunk; the exchange ends only once nothing is left to write.
        if (!writing_ || socket_->bytesToWrite() > 0) {
            return;
        }
        writing_ = false;
        if (closing_) {
            // A graceful close: the disconnected signal then calls drop().
            socket_->disconnectFromHost();
            return;
        }
        idle_.start(server_->limits_.idleTimeoutMs);
        onReadable(); // a request sent behind the last one
    }

    // The timeout, disconnected and errorOccurred can each call this, so it runs only once;
    // deleteLater is used because the call comes from the socket's own signals.
    void drop() {
        if (dropped_) {
            return;
        }
        dropped_ = true;
        idle_.stop();
        socket_->abort();
        deleteLater();
    }

    HttpServer* server_;
    QTcpSocket* socket_;
    QByteArray buffer_;
    HttpRequestParser parser_;
    QTimer idle_;
    bool writing_ = false;
    bool closing_ = false;
    bool dropped_ = false;
};

HttpServer::HttpServer(const Limits& limits, QObject* parent)
    : QObject(parent), limits_(limits), server_(new QTcpServer(this)) {
    connect(server_, &QTcpServer::newConnection, this, &HttpServer::onNewConnection);
}

HttpServer::~HttpServer() {
    // The connections first, while the count they keep is still there.
    const QObjectList children = this->children();
    qDeleteAll(children);
}

void HttpServer::route(const QByteArray& path, Handler handler) {
    // A second handler for the same path replaces the first.
    routes_.insert(path, std::move(handler));
}

bool HttpServer::listen(const QHostAddress& address, quint16 port, QString* error) {
    if (!server_->listen(address, port)) {
        *error = server_->errorString();
        return false;
    }
    return true;
}

quint16 HttpServer::port() const {
    return server_->serverPort();
}

void HttpServer::onNewConnection() {
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
        // Every pending socket is handled in one call, each checked against the current count.
        if (connections_ < limits_.maxConnections) {
            new HttpConnection(this, socket);
            continue;
        }
        // One too many: told so and closed once that is written, or dropped if it is not taken in time.
        counted(503);
        // Nothing is read from a refused socket, so a small buffer is enough.
        socket->setReadBufferSize(1024);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // The socket is the timer's context, so the call is dropped if the socket is deleted
        // first.
        QTimer::singleShot(limits_.idleTimeoutMs, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        Response busy = plain(503, "too many connections");
        busy.headers.append({QByteArrayLiteral("Retry-After"), QByteArrayLiteral("1")});
        socket->write(serializeResponse(busy, false, false));
        socket->disconnectFromHost();
    }
}

HttpServer::Response HttpServer::respond(const HttpRequest& request) {
    // The method is checked before the path, so an unknown method on an unknown path gets 405, not
    // 404.
    if (request.method != "GET" && request.method != "HEAD") {
        Response refused = plain(405, "only GET and HEAD");
        refused.headers.append({QByteArrayLiteral("Allow"), QByteArrayLiteral("GET, HEAD")});
        return refused;
    }
    // The match is exact on the path with its query already removed.
    const auto route = routes_.constFind(request.path);
    if (route == routes_.cend()) {
        return plain(404, "no such page");
    }
    return (*route)(request);
}

QByteArray serializeResponse(const HttpServer::Response& response, bool head, bool keepAlive) {
    QByteArray out;
    out.reserve(256 + (head ? 0 : response.body.size()));
    out +=
        "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + httpReasonPhrase(response.status) + "\r\n";
    if (!response.contentType.isEmpty()) {
        out += "Content-Type: " + response.contentType + "\r\n";
    }
    // HEAD reports the length of the body it leaves out, the same as GET would.
    out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    for (const auto& [name, value] : response.headers) {
        out += name + ": " + value + "\r\n";
    }
    out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (!head) {
        out += response.body;
    }
    return out;
}

} // namespace varnok::gateway
