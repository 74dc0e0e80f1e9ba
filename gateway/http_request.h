#pragma once
// The head of one HTTP/1.x request (request line and header fields up to the empty line), read from the bytes
// a connection has received so far. Bounded: the request line, the head and the number of fields are capped,
// and each byte is looked at a fixed number of times however the bytes arrive. Pure: no I/O.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <utility>

namespace varnok::gateway {

struct HttpRequest {
    QByteArray method;        // as sent: "GET", "HEAD", ...
    QByteArray target;        // as sent: "/metrics?x=1", "http://host/metrics"
    QByteArray path;          // the target's path without the query: "/metrics"
    int minorVersion = 1;     // HTTP/1.0 or HTTP/1.1
    bool keepAlive = true;    // the client lets the connection stay open after the response
    qint64 contentLength = 0; // a body announced with the request (this server reads none)
    QList<std::pair<QByteArray, QByteArray>> fields; // names in lower case, values without surrounding blanks

    // The value of the first field of that name (lower case), empty when there is none.
    QByteArray field(QByteArrayView name) const;
};

class HttpRequestParser {
public:
    static constexpr int kMaxRequestLine = 2048; // bytes, line end included
    static constexpr int kMaxHead = 8192;        // bytes of the whole head, blank line included
    static constexpr int kMaxFields = 64;

    enum class State {
        NeedMore, // no complete head yet, and nothing wrong so far
        Done,     // request() holds the head, which takes headLength() bytes of the buffer
        Failed,   // the bytes are not a request this server takes: answer failureStatus() and close
    };

    // Looks at the bytes received so far: the same buffer at every call, grown by what came since (the
    // caller removes the head after Done and calls reset()). Bytes already looked at are not scanned again.
    State parse(QByteArrayView buffer);
    void reset();

    State state() const { return state_; }
    const HttpRequest& request() const { return request_; }
    qsizetype headLength() const { return headLength_; }
    // 400, 414 (request line too long), 431 (head or field count too large), 505 (HTTP version).
    int failureStatus() const { return failureStatus_; }
    const char* failureReason() const { return failureReason_; }

private:
    State fail(int status, const char* reason);
    State parseHead(QByteArrayView head);
    bool parseRequestLine(QByteArrayView line);

    State state_ = State::NeedMore;
    qsizetype scanned_ = 0;   // where the line being looked for starts (after the request line)
    qsizetype searched_ = 0;  // bytes of that line already searched for its end
    qsizetype lineStart_ = 0; // where the request line starts (after leading empty lines)
    bool requestLineSeen_ = false;
    HttpRequest request_;
    qsizetype headLength_ = 0;
    int failureStatus_ = 0;
    const char* failureReason_ = "";
};

// The reason phrase of a status code this server sends ("OK", "Not Found", ...).
const char* httpReasonPhrase(int status);

} // namespace varnok::gateway
