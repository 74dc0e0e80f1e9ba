// The monitor's frame splitter and pairing under any byte stream, on one port or the two of a Y-cable.
//
// Input: bytes from the front, cut into chunks; from the back (FuzzedDataProvider takes numbers from the
// end) one byte per chunk, its high bits the chunk's length and its low bit the port it comes on, then the
// steps of the clock.
//
// What must hold: every character is a frame's, garbage, or part of the frame still open; every frame runs
// from ENQ or ACK to its CR, with none of the three inside, no longer than the bound; an exchange has a
// command or is an unpaired reply, a reply or is "no reply"; an "ok" read of a known command carries one
// value per operand and a write its command's values; latency is never negative; a command waits for no
// more than one timeout once the clock has passed it.

#include "core/frame_codec.h"
#include "monitor/exchange_tracker.h"
#include "monitor/frame_splitter.h"

#include "fuzz/fuzz_check.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <vector>

using namespace varnok;
using namespace varnok::monitor;

namespace {

constexpr qint64 kTimeoutUs = 500000;

void checkFrame(const WireFrame& f) {
    const QString what = QString::fromLatin1(f.bytes.toHex());
    CHECK(f.bytes.size() >= 2 && f.bytes.size() <= FrameSplitter::kMaxFrameLength, what);
    CHECK(f.bytes.front() == (f.kind == WireFrame::Kind::Command ? core::ENQ : core::ACK), what);
    CHECK(f.bytes.back() == core::CR, what);
    for (qsizetype i = 1; i + 1 < f.bytes.size(); ++i) {
        const char c = f.bytes[i];
        CHECK(c != core::ENQ && c != core::ACK && c != core::CR, what);
    }
    CHECK(f.firstUs <= f.lastUs, what);
}

void checkExchange(const Exchange& e) {
    const QString what = QString::fromLatin1(e.request.toHex() + ' ' + e.reply.toHex());
    CHECK(e.hasCommand == !e.request.isEmpty(), what);
    CHECK(e.hasCommand || e.result == Result::UnpairedReply, what);
    CHECK((e.result == Result::NoReply) == e.reply.isEmpty(), what);
    CHECK(e.latencyMs() >= 0 || !e.hasCommand || e.reply.isEmpty(), what);
    CHECK(e.code.isEmpty() == (e.result != Result::ControllerError), what);
    if (e.result == Result::Ok && e.hasCommand && e.command.known) {
        if (e.command.isWrite()) {
            CHECK(e.values == e.command.values, what);
        } else {
            CHECK(e.values.size() == e.command.count, what);
        }
    }
    if (!e.hasCommand || !e.command.known) {
        CHECK(e.values.isEmpty(), what);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const qint64 stepUs = in.ConsumeIntegralInRange<qint64>(0, 4000);
    const qint64 pauseUs = in.ConsumeIntegralInRange<qint64>(0, 2 * kTimeoutUs);
    FrameSplitter splitters[2] = {FrameSplitter(0), FrameSplitter(1)};
    ExchangeTracker tracker(kTimeoutUs);
    std::vector<WireFrame> frames;
    std::vector<Exchange> exchanges;
    std::vector<qint64> stamps;
    qint64 now = 0;
    quint64 total = 0;
    quint64 frameBytes = 0;
    while (in.remaining_bytes() > 0) {
        const std::uint8_t control = in.ConsumeIntegral<std::uint8_t>();
        const std::string chunk = in.ConsumeBytesAsString(std::size_t(control >> 1) + 1);
        const int port = control & 1;
        stamps.resize(chunk.size());
        for (qint64& s : stamps) {
            now += stepUs;
            s = now;
        }
        frames.clear();
        splitters[port].feed(QByteArrayView(chunk.data(), qsizetype(chunk.size())), stamps.data(), frames);
        total += chunk.size();
        for (const WireFrame& f : frames) {
            checkFrame(f);
            frameBytes += quint64(f.bytes.size());
            tracker.take(f, exchanges);
        }
        now += pauseUs * (control & 2 ? 1 : 0);
        tracker.expire(now, exchanges);
        CHECK(!tracker.waiting() || tracker.deadlineUs() > now, QString::number(now));
        for (const FrameSplitter& s : splitters) {
            CHECK(s.partial().size() <= FrameSplitter::kMaxFrameLength, QString::number(s.partial().size()));
        }
    }
    // Every character is a frame's, garbage, or in the frame still open.
    quint64 accounted = frameBytes;
    for (const FrameSplitter& s : splitters) {
        accounted += s.garbageBytes() + quint64(s.partial().size());
    }
    CHECK(accounted == total, QStringLiteral("%1 != %2").arg(accounted).arg(total));
    for (const Exchange& e : exchanges) {
        checkExchange(e);
    }
    std::uint64_t seen = 0;
    for (const FrameSplitter& s : splitters) {
        seen += s.bytesSeen();
    }
    CHECK(seen == total, QString::number(seen));
    return 0;
}
