// The HTTP request-head parser of the gateway's endpoint: what it takes, what it refuses with which status,
// its bounds, and that the way the bytes arrive changes nothing.

#include "gateway/http_request.h"

#include <gtest/gtest.h>

#include <string>

using namespace varnok::gateway;
using State = HttpRequestParser::State;

namespace {

// A flat snapshot of all that the parser reports, so two runs over the same bytes can be compared
// with a single ==. Members keep their defaults (status 0, minorVersion -1, contentLength -1,
// headLength 0) unless the state fills them.
struct Outcome {
    State state = State::NeedMore;
    int status = 0;
    QByteArray method;
    QByteArray path;
    int minorVersion = -1;
    bool keepAlive = false;
    qint64 contentLength = -1;
    qsizetype headLength = 0;
    QList<std::pair<QByteArray, QByteArray>> fields;

    // Every member is compared, and the field list is compared in order. A byte-by-byte or split
    // run therefore matches the whole run only if it reached the same verdict and read the same
    // head.
    bool operator==(const Outcome& o) const {
        return state == o.state && status == o.status && method == o.method && path == o.path &&
               minorVersion == o.minorVersion && keepAlive == o.keepAlive &&
               contentLength == o.contentLength && headLength == o.headLength && fields == o.fields;
    }
};

// Reads only what the state allows: the failure status for Failed, and the request plus head
// length for Done. A NeedMore parser leaves the Outcome at its defaults, so two incomplete runs
// compare equal.
Outcome outcomeOf(const HttpRequestParser& parser) {
    Outcome o;
    o.state = parser.state();
    if (o.state == State::Failed) {
        o.status = parser.failureStatus();
    } else if (o.state == State::Done) {
        const HttpRequest& r = parser.request();
        o.method = r.method;
        o.path = r.path;
        o.minorVersion = r.minorVersion;
        o.keepAlive = r.keepAlive;
        o.contentLength = r.contentLength;
        o.headLength = parser.headLength();
        o.fields = r.fields;
    }
    return o;
}

// A literal with every byte in it, NUL too.
template <std::size_t N> QByteArray bytesOf(const char (&text)[N]) {
    // N counts the literal's terminating NUL, so N - 1 keeps exactly the written bytes. Building
    // from a plain const char* would stop at the first embedded NUL, which the nul_in_field row
    // depends on.
    return QByteArray(text, qsizetype(N - 1));
}

// The bytes handed over whole.
Outcome whole(const QByteArray& bytes) {
    // One parse call over the complete input, the baseline the other ways of feeding are held to.
    HttpRequestParser parser;
    parser.parse(bytes);
    return outcomeOf(parser);
}

// The same bytes arriving one at a time: the parser sees the growing buffer and stops at its first verdict.
Outcome byteByByte(const QByteArray& bytes) {
    HttpRequestParser parser;
    // Each call passes the prefix of n bytes from the start, not just the new byte. The parser
    // thus sees one buffer growing by a byte each time, e.g. "G", "GE", "GET" for "GET".
    for (qsizetype n = 1; n <= bytes.size(); ++n) {
        // Stops at the first Done or Failed, so later bytes never reach the parser. The verdict
        // given on a prefix must already equal the whole run's.
        if (parser.parse(QByteArrayView(bytes).first(n)) != State::NeedMore) {
            break;
        }
    }
    return outcomeOf(parser);
}

// One table row: a label, the input bytes, the expected final state and, only when that state is
// Failed, the expected HTTP status.
struct Case {
    const char* name;
    QByteArray bytes;
    State state;
    int status; // for Failed
};

// Lets gtest name a failing row by its label instead of dumping its raw, possibly binary bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class HttpRequestHeads : public ::testing::TestWithParam<Case> {};

// Each row is checked three ways: parsed whole, fed byte by byte, and split once into two parse
// calls. All three must give the same Outcome.
TEST_P(HttpRequestHeads, AreTakenOrRefusedWithTheirStatusHoweverTheBytesArrive) {
    const Case& c = GetParam();
    const Outcome all = whole(c.bytes);
    EXPECT_EQ(all.state, c.state);
    // outcomeOf leaves status at 0 for every state but Failed, so the row's status only counts
    // there.
    EXPECT_EQ(all.status, c.state == State::Failed ? c.status : 0);
    EXPECT_TRUE(byteByByte(c.bytes) == all) << "arriving byte by byte gives another verdict";
    // Split once anywhere: the same again.
    for (qsizetype cut = 1; cut < c.bytes.size(); cut += std::max<qsizetype>(1, c.bytes.size() / 37)) {
        // The cut step is size / 37, at least 1. Inputs under 74 bytes are cut at every position,
        // while a 2,100-byte row takes about 37 cuts. Each cut gets a fresh parser.
        HttpRequestParser parser;
        // The second call passes the whole buffer again, first part included, and only when the
        // first part left NeedMore. A verdict already given on the first part must match the whole
        // run's.
        if (parser.parse(QByteArrayView(c.bytes).first(cut)) == State::NeedMore) {
            parser.parse(c.bytes);
        }
        EXPECT_TRUE(outcomeOf(parser) == all) << "cut at " << cut;
    }
}

// Builds the long inputs the bounds need; repeated("a", 2100), for instance, is 2,100 bytes.
QByteArray repeated(const QByteArray& text, int times) {
    QByteArray out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

// Rows cover accepted heads, incomplete ones left at NeedMore, and refusals with 400, 414, 431 or
// 505. most_fields and too_many_fields differ by one field: Host plus 63 is accepted, Host plus 64
// gets 431. The lambda names each generated test after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpRequestHeads,
    ::testing::Values(
        Case{"get", "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n", State::Done, 0},
        Case{"head_bare_line_ends", "HEAD / HTTP/1.1\nHost: a\n\n", State::Done, 0},
        Case{"http10_without_host", "GET / HTTP/1.0\r\n\r\n", State::Done, 0},
        Case{"empty_lines_first", "\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", State::Done, 0},
        Case{"absolute_form", "GET http://gw:8080/api/status?x=1 HTTP/1.1\r\nHost: gw\r\n\r\n", State::Done,
             0},
        Case{"later_minor_version", "GET / HTTP/1.7\r\nHost: a\r\n\r\n", State::Done, 0},
        Case{"other_method_is_parsed", "DELETE / HTTP/1.1\r\nHost: a\r\n\r\n", State::Done, 0},
        Case{"incomplete", "GET / HTTP/1.1\r\nHost: a\r\n", State::NeedMore, 0},
        Case{"incomplete_line", "GET /metr", State::NeedMore, 0},
        Case{"garbage", bytesOf("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 \n"), State::Failed, 400},
        Case{"tls_hello_without_line_end",
             bytesOf("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03") + repeated("\x01", 2100), State::Failed,
             400},
        Case{"two_spaces", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", State::Failed, 400},
        Case{"no_version", "GET /\r\nHost: a\r\n\r\n", State::Failed, 400},
        Case{"lower_case_version", "GET / http/1.1\r\n\r\n", State::Failed, 400},
        Case{"http2", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", State::Failed, 505},
        Case{"http09", "GET / HTTP/0.9\r\n\r\n", State::Failed, 505},
        Case{"control_in_target", "GET /a\x01 HTTP/1.1\r\n\r\n", State::Failed, 400},
        Case{"relative_target", "GET metrics HTTP/1.1\r\nHost: a\r\n\r\n", State::Failed, 400},
        Case{"asterisk_with_get", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", State::Failed, 400},
        Case{"method_with_separator", "GE(T / HTTP/1.1\r\nHost: a\r\n\r\n", State::Failed, 400},
        Case{"no_host", "GET / HTTP/1.1\r\n\r\n", State::Failed, 400},
        Case{"two_hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", State::Failed, 400},
        Case{"folded_field", "GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\n 2\r\n\r\n", State::Failed, 400},
        Case{"space_before_colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", State::Failed, 400},
        Case{"field_without_colon", "GET / HTTP/1.1\r\nHost: a\r\nnonsense\r\n\r\n", State::Failed, 400},
        Case{"nul_in_field", bytesOf("GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n"), State::Failed, 400},
        Case{"chunked_body", "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", State::Failed,
             400},
        Case{"bad_length", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", State::Failed, 400},
        Case{"two_lengths", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
             State::Failed, 400},
        Case{"target_too_long", "GET /" + repeated("a", 2100) + " HTTP/1.1\r\nHost: a\r\n\r\n", State::Failed,
             414},
        Case{"line_too_long_without_line_end", "GET /" + repeated("a", 2100), State::Failed, 414},
        // Whether a long line is a request at all is judged on its first bytes only, and the head's bound
        // counts when it comes before the line's.
        Case{"long_line_with_its_first_space_late", repeated("a", 2060) + " / HTTP/1.1\r\nHost: a\r\n\r\n",
             State::Failed, 400},
        Case{"long_line_after_many_empty_lines",
             repeated("\r\n", 3500) + "GET /" + repeated("a", 2100) + " HTTP/1.1\r\nHost: a\r\n\r\n",
             State::Failed, 431},
        Case{"head_too_large",
             "GET / HTTP/1.1\r\nHost: a\r\n" + repeated("X-Filler: " + repeated("f", 90) + "\r\n", 85) +
                 "\r\n",
             State::Failed, 431},
        Case{"field_too_large_without_end", "GET / HTTP/1.1\r\nHost: a\r\nX: " + repeated("f", 9000),
             State::Failed, 431},
        Case{"too_many_fields", "GET / HTTP/1.1\r\nHost: a\r\n" + repeated("X: 1\r\n", 64) + "\r\n",
             State::Failed, 431},
        Case{"most_fields", "GET / HTTP/1.1\r\nHost: a\r\n" + repeated("X: 1\r\n", 63) + "\r\n", State::Done,
             0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// After the head's empty line the bytes start a second request, so parse must stop at the first
// head. An upper-case HOST with blanks around its value checks that fields are found by lower-case
// name with trimmed values.
TEST(HttpRequest, TheHeadIsReadAsTheServerNeedsIt) {
    HttpRequestParser parser;
    const QByteArray bytes = "GET http://gw/api/status?fresh=1 HTTP/1.1\r\nHOST:  gw:8080 \r\n"
                             "Connection: Upgrade, close\r\nContent-Length: 0\r\n\r\nGET / HTTP/1.1";
    // ASSERT so that request() is read only after Done.
    ASSERT_EQ(parser.parse(bytes), State::Done);
    const HttpRequest& r = parser.request();
    EXPECT_EQ(r.method, "GET");
    // path drops the scheme, authority and query of the absolute-form target, while target keeps
    // the whole text.
    EXPECT_EQ(r.path, "/api/status");
    EXPECT_EQ(r.target, "http://gw/api/status?fresh=1");
    EXPECT_EQ(r.minorVersion, 1);
    // HTTP/1.1 with close listed in Connection, even next to Upgrade, is expected to end
    // keep-alive.
    EXPECT_FALSE(r.keepAlive);
    EXPECT_EQ(r.contentLength, 0);
    EXPECT_EQ(r.field("host"), "gw:8080") << "names in lower case, values without the blanks around them";
    // The head ends at its empty line; what follows is the next request's.
    EXPECT_EQ(parser.headLength(), bytes.indexOf("\r\n\r\n") + 4);

    // HTTP/1.0 closes unless asked otherwise; HTTP/1.1 keeps the connection unless told to close it.
    const auto keepAlive = [](const QByteArray& head) {
        // A fresh parser per head, so each answer depends on that head alone. The EXPECT inside
        // reports any head that did not parse.
        HttpRequestParser p;
        EXPECT_EQ(p.parse(head), State::Done) << head.constData();
        return p.request().keepAlive;
    };
    EXPECT_FALSE(keepAlive("GET / HTTP/1.0\r\n\r\n"));
    EXPECT_TRUE(keepAlive("GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"));
    EXPECT_TRUE(keepAlive("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    // CLOSE in upper case still closes, so the Connection token is expected to match without
    // regard to case.
    EXPECT_FALSE(keepAlive("GET / HTTP/1.1\r\nHost: a\r\nConnection: CLOSE\r\n\r\n"));
}

// Two heads arrive in one buffer; the first is consumed, then the parser is reset before it sees
// the second.
TEST(HttpRequest, AResetParserTakesTheNextRequest) {
    HttpRequestParser parser;
    QByteArray buffer = "GET /a HTTP/1.1\r\nHost: a\r\n\r\nHEAD /b HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_EQ(parser.parse(buffer), State::Done);
    EXPECT_EQ(parser.request().path, "/a");
    // Removing headLength bytes drops exactly the first head with its empty line, so the buffer
    // then starts at "HEAD".
    buffer.remove(0, parser.headLength());
    parser.reset();
    ASSERT_EQ(parser.parse(buffer), State::Done);
    EXPECT_EQ(parser.request().method, "HEAD");
    EXPECT_EQ(parser.request().path, "/b");
}

// Each prefix leaves the unending bytes at another spot: nowhere, after a complete field, inside a
// field value, after empty lines, and inside the target. The 'a' padding never ends a line, so
// only the bound can end the wait.
TEST(HttpRequest, NoHeadLargerThanTheBoundIsEverWaitedFor) {
    // Whatever the bytes, the parser gives its verdict by the time the bound is reached.
    const QByteArray prefixes[] = {"", "GET / HTTP/1.1\r\nHost: a\r\n", "GET / HTTP/1.1\r\nX: ", "\r\n\r\n",
                                   "GET /"};
    for (const QByteArray& prefix : prefixes) {
        QByteArray bytes = prefix;
        // Grows the input to exactly kMaxHead bytes; the prefix "GET /", for example, gets
        // kMaxHead - 5 letters. Failed is expected at that size, not later.
        while (bytes.size() < HttpRequestParser::kMaxHead) {
            bytes += 'a';
        }
        HttpRequestParser parser;
        EXPECT_EQ(parser.parse(bytes), State::Failed) << prefix.constData();
    }
}

} // namespace
