/*
 * Parses the head of an HTTP/1.x request step by step from a buffer that the connection keeps
 * growing. parse() skips leading empty lines and waits for the request line. parseRequestLine()
 * checks that line and splits it into method, target, path and version. parse() then looks for the
 * empty line that ends the head, keeping scanned_ and searched_ so each call resumes where the
 * last stopped, and passes the whole head to parseHead(), which walks the field lines again and
 * applies the Host, Content-Length, Transfer-Encoding and Connection rules. Every rejection goes
 * through fail(), and both Failed and Done stay until reset().
 */
#include "gateway/http_request.h"

#include <algorithm>

namespace varnok::gateway {

namespace {

// A character of a token (method, field name): RFC 9110 "tchar".
bool isTokenChar(char c) {
    // Bytes above 0x7e fail both this test and the switch, whatever the signedness of char.
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        return true;
    }
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
        return true;
    default:
        return false;
    }
}

// An empty text is no token, so an empty method or field name is refused here.
bool isToken(QByteArrayView text) {
    if (text.isEmpty()) {
        return false;
    }
    for (const char c : text) {
        if (!isTokenChar(c)) {
            return false;
        }
    }
    return true;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Strips only spaces and tabs, never CR or LF, and only narrows the view.
QByteArrayView trimmed(QByteArrayView text) {
    while (!text.isEmpty() && isBlank(text.front())) {
        text = text.sliced(1);
    }
    while (!text.isEmpty() && isBlank(text.back())) {
        text.chop(1);
    }
    return text;
}

// A line without its line end (LF or CRLF).
QByteArrayView withoutLineEnd(QByteArrayView line) {
    if (line.endsWith('\n')) {
        line.chop(1);
    }
    if (line.endsWith('\r')) {
        line.chop(1);
    }
    return line;
}

bool equalsIgnoringCase(QByteArrayView a, QByteArrayView b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

// A linear search where the first match wins. The comparison is exact, so the name must be lower
// case as stored, and an empty result can mean either no such field or an empty value.
QByteArray HttpRequest::field(QByteArrayView name) const {
    for (const auto& [key, value] : fields) {
        if (key == name) {
            return value;
        }
    }
    return QByteArray();
}

// Every position is counted from the buffer's start, so the caller must remove the finished head
// before the next parse().
void HttpRequestParser::reset() {
    *this = HttpRequestParser();
}

HttpRequestParser::State HttpRequestParser::fail(int status, const char* reason) {
    state_ = State::Failed;
    failureStatus_ = status;
    failureReason_ = reason;
    return state_;
}

HttpRequestParser::State HttpRequestParser::parse(QByteArrayView buffer) {
    // Done and Failed are sticky: further bytes change nothing until reset().
    if (state_ != State::NeedMore) {
        return state_;
    }
    const qsizetype size = buffer.size();
    if (!requestLineSeen_) {
        // Empty lines before the request line are skipped (they count toward the head's bound).
        while (lineStart_ < size && (buffer[lineStart_] == '\r' || buffer[lineStart_] == '\n')) {
            ++lineStart_;
        }
        // On a resumed call, bytes already searched on earlier calls are not searched again.
        scanned_ = std::max(scanned_, lineStart_);
        // The line must end within kMaxRequestLine bytes and within the head's bound, whichever comes first;
        // the verdict depends only on those first bytes, so it is the same however the bytes arrive.
        const qsizetype end = buffer.indexOf('\n', scanned_);
        // With lineStart_ 0 the bound is 2048, so a 3000-byte line fails once 2048 bytes are in.
        // After 7000 bytes of empty lines, 9048 > 8192, so the head's bound of 8192 applies and
        // the answer is 431.
        const bool lineBoundFirst = lineStart_ + kMaxRequestLine <= kMaxHead;
        const qsizetype bound = lineBoundFirst ? lineStart_ + kMaxRequestLine : qsizetype(kMaxHead);
        if (end < 0 ? size >= bound : end + 1 > bound) {
            if (!lineBoundFirst) {
                return fail(431, "head too large");
            }
            // A space after at least one byte makes the line look like a request whose target is
            // too long (414); without one it is not a request (400).
            const bool methodSeen = buffer.sliced(lineStart_, kMaxRequestLine).indexOf(' ') > 0;
            return fail(methodSeen ? 414 : 400, methodSeen ? "request line too long" : "not a request");
        }
        if (end < 0) {
            // The next call searches only the bytes that arrived since.
            scanned_ = size;
            return State::NeedMore;
        }
        // A bad request line is answered at once, without waiting for the rest of the head.
        if (!parseRequestLine(withoutLineEnd(buffer.sliced(lineStart_, end + 1 - lineStart_)))) {
            return state_;
        }
        requestLineSeen_ = true;
        scanned_ = end + 1;
    }
    // The head ends with an empty line; scanned_ is always at the start of a field line here, and nothing
    // before searched_ is a line end.
    for (;;) {
        // Every line here ends with LF, including the blank line that ends the head.
        const qsizetype end = buffer.indexOf('\n', std::max(scanned_, searched_));
        if (end < 0) {
            searched_ = size;
            // Without an LF, a buffer that has already reached kMaxHead bytes can no longer hold a
            // complete head.
            if (size >= kMaxHead) {
                return fail(431, "head too large");
            }
            return State::NeedMore;
        }
        // An LF at index 8192 makes the head 8193 bytes long, one more than allowed.
        if (end + 1 > kMaxHead) {
            return fail(431, "head too large");
        }
        const bool empty = withoutLineEnd(buffer.sliced(scanned_, end + 1 - scanned_)).isEmpty();
        scanned_ = end + 1;
        if (empty) {
            // The length includes the blank line, so the caller removes exactly the head and keeps
            // any bytes of a next request.
            headLength_ = end + 1;
            return parseHead(buffer.first(headLength_));
        }
    }
}

bool HttpRequestParser::parseRequestLine(QByteArrayView line) {
    const qsizetype space1 = line.indexOf(' ');
    const qsizetype space2 = space1 < 0 ? -1 : line.indexOf(' ', space1 + 1);
    // Exactly two spaces are required; with "GET  / HTTP/1.1" the target is empty and is refused
    // further down.
    if (space2 < 0 || line.indexOf(' ', space2 + 1) >= 0) {
        fail(400, "malformed request line");
        return false;
    }
    const QByteArrayView method = line.first(space1);
    const QByteArrayView target = line.sliced(space1 + 1, space2 - space1 - 1);
    const QByteArrayView version = line.sliced(space2 + 1);
    if (!isToken(method) || method.size() > 32) {
        fail(400, "malformed method");
        return false;
    }
    if (target.isEmpty()) {
        fail(400, "malformed request target");
        return false;
    }
    // Only visible ASCII is allowed in the target; a byte of 0x80 or above is below 0x21 when char
    // is signed and above 0x7e when it is not.
    for (const char c : target) {
        if (c < 0x21 || c > 0x7e) {
            fail(400, "malformed request target");
            return false;
        }
    }
    // Only the exact shape "HTTP/d.d" passes; "HTTP/1.10" fails the length check.
    if (version.size() != 8 || !version.startsWith("HTTP/") || version[5] < '0' || version[5] > '9' ||
        version[6] != '.' || version[7] < '0' || version[7] > '9') {
        fail(400, "malformed HTTP version");
        return false;
    }
    // "HTTP/2.0" is well formed but gets 505.
    if (version[5] != '1') {
        fail(505, "HTTP version not supported");
        return false;
    }
    request_.method = method.toByteArray();
    request_.target = target.toByteArray();
    // A later minor version is taken as the highest this server speaks.
    request_.minorVersion = version[7] == '0' ? 0 : 1;

    QByteArrayView path = target;
    if (target.startsWith('/')) {
        // origin-form
    } else if (target.size() > 7 &&
               (equalsIgnoringCase(target.first(7), "http://") ||
                (target.size() > 8 && equalsIgnoringCase(target.first(8), "https://")))) {
        // absolute-form: the path starts after the authority.
        const qsizetype authority = target.indexOf("//") + 2;
        const qsizetype slash = target.indexOf('/', authority);
        path = slash < 0 ? QByteArrayView("/") : target.sliced(slash);
    } else if (target == "*" && method == "OPTIONS") {
        // asterisk-form
    } else {
        fail(400, "malformed request target");
        return false;
    }
    const qsizetype query = path.indexOf('?');
    request_.path = (query < 0 ? path : path.first(query)).toByteArray();
    return true;
}

HttpRequestParser::State HttpRequestParser::parseHead(QByteArrayView head) {
    // The field lines lie between the request line and the empty line that ends the head.
    qsizetype at = head.indexOf('\n', lineStart_) + 1;
    int hosts = 0;
    // Keep-alive is the default in HTTP/1.1 and close in 1.0; the last close or keep-alive option
    // seen decides.
    bool close = request_.minorVersion == 0;
    bool contentLengthSeen = false;
    while (at < head.size()) {
        const qsizetype end = head.indexOf('\n', at);
        const QByteArrayView line = withoutLineEnd(head.sliced(at, end + 1 - at));
        at = end + 1;
        if (line.isEmpty()) {
            break;
        }
        // The count is checked before appending, so 64 fields pass and the 65th is refused.
        if (request_.fields.size() >= kMaxFields) {
            return fail(431, "too many header fields");
        }
        if (isBlank(line.front())) {
            return fail(400, "folded header field");
        }
        const qsizetype colon = line.indexOf(':');
        // "Host : x" fails here because the name "Host " holds a space.
        if (colon <= 0 || !isToken(line.first(colon))) {
            return fail(400, "malformed header field");
        }
        const QByteArrayView value = trimmed(line.sliced(colon + 1));
        for (const char c : value) {
            const auto u = static_cast<unsigned char>(c);
            // Tab and bytes of 0x80 and above are allowed; the unsigned cast keeps this
            // independent of char's signedness.
            if ((u < 0x20 && c != '\t') || u == 0x7f) {
                return fail(400, "control character in a header field");
            }
        }
        QByteArray name = line.first(colon).toByteArray().toLower();
        if (name == "host") {
            ++hosts;
        } else if (name == "transfer-encoding") {
            return fail(400, "a request body is not taken");
        } else if (name == "content-length") {
            // At most 15 plain digits with no sign, so the value always fits in a qint64. "5, 5"
            // is refused, a repeated "5" is accepted and a different repeat is refused.
            bool ok = value.size() <= 15 && !value.isEmpty();
            for (const char c : value) {
                ok = ok && c >= '0' && c <= '9';
            }
            const qint64 length = ok ? value.toLongLong() : -1;
            if (!ok || (contentLengthSeen && length != request_.contentLength)) {
                return fail(400, "malformed Content-Length");
            }
            contentLengthSeen = true;
            request_.contentLength = length;
        } else if (name == "connection") {
            QByteArrayView rest = value;
            while (!rest.isEmpty()) {
                const qsizetype comma = rest.indexOf(',');
                const QByteArrayView option = trimmed(comma < 0 ? rest : rest.first(comma));
                rest = comma < 0 ? QByteArrayView() : rest.sliced(comma + 1);
                if (equalsIgnoringCase(option, "close")) {
                    close = true;
                } else if (equalsIgnoringCase(option, "keep-alive")) {
                    close = false;
                }
            }
        }
        // Every field is kept, duplicates included, with its name in lower case.
        request_.fields.append({std::move(name), value.toByteArray()});
    }
    // HTTP/1.1 needs exactly one Host; in 1.0 any number is taken.
    if (request_.minorVersion == 1 && hosts != 1) {
        return fail(400, hosts == 0 ? "Host missing" : "more than one Host");
    }
    request_.keepAlive = !close;
    state_ = State::Done;
    return state_;
}

// Any code without a case here gets "Unknown".
const char* httpReasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 413:
        return "Content Too Large";
    case 414:
        return "URI Too Long";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "Unknown";
    }
}

} // namespace varnok::gateway
