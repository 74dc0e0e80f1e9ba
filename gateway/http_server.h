#pragma once
// A small HTTP/1.1 server for the gateway's own pages, on QTcpServer in the event loop, bounded in every
// direction, so that no client can hold up the lines:
// - GET and HEAD only (405 for any other method), no request body (413), a fixed table of paths (404);
// - the request head through HttpRequestParser: request line and head capped (414, 431), anything malformed
//   answered 400 and the connection closed;
// - at most maxConnections at once: one more gets 503 and is closed;
// - a request must arrive whole, and each response must be taken by the client, within idleTimeoutMs of the
//   previous exchange (or of connecting), else the connection is closed. Bytes trickling in do not extend it;
// - Qt reads no more from a socket than one head can take, and the next request of a connection is read
//   only once the previous response has been taken, so memory per connection stays bounded.

#include "gateway/http_request.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <functional>
#include <map>

class QTcpServer;

namespace varnok::gateway {

class HttpServer : public QObject {
    Q_OBJECT
public:
    struct Limits {
        int maxConnections = 16;
        int idleTimeoutMs = 10000;
    };
    struct Response {
        int status = 200;
        QByteArray contentType;
        QByteArray body;
        QList<std::pair<QByteArray, QByteArray>> headers; // further header fields
    };
    using Handler = std::function<Response(const HttpRequest&)>;

    explicit HttpServer(const Limits& limits, QObject* parent = nullptr);
    ~HttpServer() override;

    // Answers GET and HEAD of `path` (exactly, the query aside) with what `handler` returns.
    void route(const QByteArray& path, Handler handler);
    // Starts listening. False with `error` when the address cannot be bound.
    bool listen(const QHostAddress& address, quint16 port, QString* error);
    quint16 port() const;

    int connections() const { return connections_; }
    // Responses sent, per status code.
    const std::map<int, quint64>& responses() const { return responses_; }

private:
    friend class HttpConnection;
    void onNewConnection();
    Response respond(const HttpRequest& request);
    void counted(int status) { ++responses_[status]; }

    Limits limits_;
    QTcpServer* server_;
    QHash<QByteArray, Handler> routes_;
    int connections_ = 0;
    std::map<int, quint64> responses_;
};

// The bytes of a response: status line, header fields (Content-Length among them), and the body unless
// `head` is set. `keepAlive` chooses "Connection: keep-alive" or "close".
QByteArray serializeResponse(const HttpServer::Response& response, bool head, bool keepAlive);

} // namespace varnok::gateway
