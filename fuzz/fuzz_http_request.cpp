// The gateway's HTTP request-head parser under arbitrary bytes.
//
// The first byte chooses how the rest arrives: whole, or in pieces of 1 to 16 bytes (the parser sees the
// growing buffer, as a connection hands it over). Heads are taken one after another, as requests sent behind
// each other on one connection.
//
// What must hold: the same verdicts however the bytes arrive; a head that is taken has a method that is a
// token, a path starting with "/" (or "*" for OPTIONS), HTTP/1.0 or 1.1, at most 64 fields with lower-case
// token names and values without control characters, and no more bytes than the bound; a refusal carries 400,
// 414, 431 or 505; and the parser never waits for more once the bound is reached.

#include "gateway/http_request.h"

#include "fuzz/fuzz_check.h"

#include <QList>
#include <cstdint>

using namespace varnok::gateway;
using State = HttpRequestParser::State;

namespace {

struct Verdict {
    State state;
    int status;
    QByteArray method;
    QByteArray path;
    int minorVersion;
    bool keepAlive;
    qsizetype headLength;
    int fields;
    bool operator==(const Verdict& o) const {
        return state == o.state && status == o.status && method == o.method && path == o.path &&
               minorVersion == o.minorVersion && keepAlive == o.keepAlive && headLength == o.headLength &&
               fields == o.fields;
    }
};

bool isToken(const QByteArray& text, bool lowerCase) {
    if (text.isEmpty()) {
        return false;
    }
    for (const char c : text) {
        const bool alpha = (c >= 'a' && c <= 'z') || (!lowerCase && c >= 'A' && c <= 'Z');
        if (!alpha && !(c >= '0' && c <= '9') && !QByteArrayView("!#$%&'*+-.^_`|~").contains(c)) {
            return false;
        }
    }
    return true;
}

Verdict check(const HttpRequestParser& parser, qsizetype buffered) {
    Verdict v{parser.state(), 0, {}, {}, -1, false, 0, 0};
    if (v.state == State::NeedMore) {
        CHECK(buffered < HttpRequestParser::kMaxHead, QString::number(buffered));
    } else if (v.state == State::Failed) {
        v.status = parser.failureStatus();
        CHECK(v.status == 400 || v.status == 414 || v.status == 431 || v.status == 505,
              QString::number(v.status));
    } else {
        const HttpRequest& r = parser.request();
        v.method = r.method;
        v.path = r.path;
        v.minorVersion = r.minorVersion;
        v.keepAlive = r.keepAlive;
        v.headLength = parser.headLength();
        v.fields = int(r.fields.size());
        CHECK(isToken(r.method, false) && r.method.size() <= 32, QString::fromLatin1(r.method));
        CHECK(r.path.startsWith('/') || (r.path == "*" && r.method == "OPTIONS"),
              QString::fromLatin1(r.path));
        CHECK(r.minorVersion == 0 || r.minorVersion == 1, QString::number(r.minorVersion));
        CHECK(v.headLength > 0 && v.headLength <= HttpRequestParser::kMaxHead && v.headLength <= buffered,
              QString::number(v.headLength));
        CHECK(r.fields.size() <= HttpRequestParser::kMaxFields, QString::number(r.fields.size()));
        CHECK(r.contentLength >= 0, QString::number(r.contentLength));
        for (const auto& [name, value] : r.fields) {
            CHECK(isToken(name, true), QString::fromLatin1(name));
            for (const char c : value) {
                const auto u = static_cast<unsigned char>(c);
                CHECK(u >= 0x20 || c == '\t', QString::fromLatin1(value));
                CHECK(u != 0x7f, QString::fromLatin1(value));
            }
        }
    }
    return v;
}

// Every verdict, heads one after another, with the bytes arriving in pieces (`piece` 0: all at once).
QList<Verdict> verdicts(const QByteArray& bytes, int piece, std::uint8_t seed) {
    QList<Verdict> out;
    QByteArray buffer;
    qsizetype fed = 0;
    HttpRequestParser parser;
    for (int round = 0; round < 10000; ++round) {
        if (fed < bytes.size()) {
            const qsizetype n = piece == 0 ? bytes.size() : 1 + (seed + round) % piece;
            buffer += bytes.mid(fed, n);
            fed += std::min(n, bytes.size() - fed);
        }
        const State state = parser.parse(buffer);
        if (state == State::NeedMore) {
            if (fed >= bytes.size()) {
                out << check(parser, buffer.size());
                return out;
            }
            continue;
        }
        out << check(parser, buffer.size());
        if (state == State::Failed) {
            return out;
        }
        buffer.remove(0, parser.headLength());
        parser.reset();
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const int piece = data[0] % 17;
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    const QList<Verdict> whole = verdicts(bytes, 0, 0);
    const QList<Verdict> pieces = verdicts(bytes, piece == 0 ? 1 : piece, data[0]);
    CHECK(whole == pieces, QStringLiteral("%1 verdicts whole, %2 in pieces of up to %3 bytes")
                               .arg(whole.size())
                               .arg(pieces.size())
                               .arg(piece));
    return 0;
}
