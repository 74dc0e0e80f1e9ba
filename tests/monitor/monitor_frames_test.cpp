// The monitor's frame splitter and pairing: what a listener hears cut into frames however it arrives,
// garbage skipped and counted, and frames paired into exchanges with every result.

#include "core/frame_codec.h"
#include "monitor/exchange_tracker.h"
#include "monitor/frame_splitter.h"

#include <QByteArray>
#include <gtest/gtest.h>
#include <numeric>
#include <vector>

using namespace varnok;
using namespace varnok::monitor;

namespace {

// Builds one frame: the start character, then the body, then the block check of both as two
// characters from kUpperHex, then CR. `sum >> 4` picks the high four bits and `sum & 15` the low
// four, so a sum of 0x3A takes kUpperHex[3] and then kUpperHex[10].
QByteArray framed(char start, const QByteArray& body) {
    const QByteArray head = start + body;
    const unsigned sum = core::blockCheck(head, 0, head.size());
    return head + core::kUpperHex[sum >> 4] + core::kUpperHex[sum & 15] + '\r';
}
// Commands open with core::ENQ and replies with core::ACK, and the splitter and `at` below tell
// the two kinds apart by that first character.
QByteArray command(const QByteArray& body) {
    return framed(core::ENQ, body);
}
QByteArray reply(const QByteArray& body) {
    return framed(core::ACK, body);
}

// Feeds `bytes` in pieces cut at `cuts`, character i at time 1000 * i.
std::vector<WireFrame> split(FrameSplitter& splitter, const QByteArray& bytes,
                             std::vector<qsizetype> cuts = {}) {
    // Stamp i is 1000 * i, so a frame's expected times follow from where it starts in the stream.
    std::vector<qint64> stamps(std::size_t(bytes.size()));
    std::iota(stamps.begin(), stamps.end(), 0);
    for (qint64& s : stamps) {
        s *= 1000;
    }
    // The stream's end is the last cut, so the final piece runs to the end. A cut of 0 or of
    // bytes.size() gives an empty piece, which feed must also take.
    cuts.push_back(bytes.size());
    std::vector<WireFrame> out;
    qsizetype from = 0;
    for (const qsizetype cut : cuts) {
        // The stamp pointer moves with `from`, so each piece's stamps match its characters. `out`
        // gathers across feeds, so a frame cut between pieces must be carried inside the splitter.
        splitter.feed(QByteArrayView(bytes).sliced(from, cut - from), stamps.data() + from, out);
        from = cut;
    }
    return out;
}

} // namespace

TEST(FrameSplitter, CutsFramesByTheirFirstCharacterAndCountsGarbageAtEverySplit) {
    const QByteArray readD = command("000RD001002");
    const QByteArray answer = reply("0000102");
    // Noise before a reply, a lone CR, a reply cut short by the next command, noise holding ENQ and ACK, and
    // noise after the last frame.
    const std::vector<std::pair<QByteArray, bool>> parts = {
        {"zz", false},
        {readD, true},
        {"\x15q", false},
        {answer, true},
        {"\r", false},
        {reply("00012").left(5), false},
        {readD, true},
        {"\x05"
         "12",
         false},
        {answer, true},
        {"x", false},
    };
    QByteArray stream;
    std::vector<std::pair<QByteArray, qsizetype>> frames; // each frame and where it starts
    quint64 garbage = 0;
    // A frame's start is the stream's length before its bytes are appended. readD follows "zz", so
    // it starts at 2.
    for (const auto& [bytes, frame] : parts) {
        if (frame) {
            frames.emplace_back(bytes, stream.size());
        } else {
            garbage += quint64(bytes.size());
        }
        stream += bytes;
    }
    // Each cut from 0 to the full length, both ends included, splits the stream into two feeds
    // exactly once, with a fresh splitter each time.
    for (qsizetype cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        // The port given here is expected back on every frame.
        FrameSplitter splitter(1);
        const std::vector<WireFrame> got = split(splitter, stream, {cut});
        ASSERT_EQ(got.size(), frames.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            const auto& [bytes, start] = frames[i];
            EXPECT_EQ(got[i].bytes, bytes);
            EXPECT_EQ(got[i].port, 1);
            EXPECT_EQ(got[i].kind, bytes[0] == core::ENQ ? WireFrame::Kind::Command : WireFrame::Kind::Reply);
            // Timed at their first and last characters.
            EXPECT_EQ(got[i].firstUs, 1000 * start);
            // readD is 15 characters: ENQ, 11 body characters, 2 check characters and CR. Starting
            // at 2, its last character is at 16, so lastUs is 16000.
            EXPECT_EQ(got[i].lastUs, 1000 * (start + bytes.size() - 1));
        }
        // Garbage is the summed size of the noise parts and nothing else. bytesSeen counts every
        // byte, and the stream ends on noise, so no frame is left open.
        EXPECT_EQ(splitter.garbageBytes(), garbage);
        EXPECT_EQ(splitter.bytesSeen(), quint64(stream.size()));
        EXPECT_FALSE(splitter.inFrame());
    }
    // One character at a time gives the same.
    FrameSplitter splitter;
    // Cuts at 1 to size - 1 feed each character alone.
    std::vector<qsizetype> every(std::size_t(stream.size() - 1));
    std::iota(every.begin(), every.end(), 1);
    EXPECT_EQ(split(splitter, stream, every).size(), frames.size());
    EXPECT_EQ(splitter.garbageBytes(), garbage);
}

TEST(FrameSplitter, AFrameLongerThanAnyIsGarbageAndNothingGrowsPastTheBound) {
    FrameSplitter splitter;
    // ACK, 3000 zeros and CR make 3002 characters. Cuts at 500 and 1500 spread them over three
    // feeds, and all 3002 must be counted as garbage while the command after them still comes out
    // whole.
    const QByteArray longOne = "\x06" + QByteArray(3000, '0') + "\r";
    std::vector<WireFrame> got = split(splitter, longOne + command("000RD001002"), {500, 1500});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, command("000RD001002"));
    EXPECT_EQ(splitter.garbageBytes(), quint64(longOne.size()));
    // Begun and never ended: held up to the bound only.
    FrameSplitter open;
    // ENQ and 5000 ones never reach a CR. Each of the 5001 bytes is either held in `partial()` or
    // counted as garbage, and the held part stays within kMaxFrameLength.
    split(open, "\x05" + QByteArray(5000, '1'));
    EXPECT_LE(open.partial().size(), FrameSplitter::kMaxFrameLength);
    EXPECT_EQ(open.garbageBytes() + quint64(open.partial().size()), 5001u);
}

namespace {

// Makes a frame as the splitter would: the kind comes from the first character, and the last
// character is 1000 per character after the first. The port defaults to 0.
WireFrame at(const QByteArray& bytes, qint64 firstUs, int port = 0) {
    WireFrame f;
    f.kind = bytes[0] == core::ENQ ? WireFrame::Kind::Command : WireFrame::Kind::Reply;
    f.bytes = bytes;
    f.firstUs = firstUs;
    f.lastUs = firstUs + 1000 * (bytes.size() - 1);
    f.port = port;
    return f;
}

} // namespace

TEST(ExchangeTracker, PairsByDeviceAndOrderWithEveryResult) {
    // The timeout is in the same unit as the frame times. A 15-character command at 0 ends at
    // 14000, so it waits until 114000.
    const qint64 timeout = 100000; // 100 ms
    struct Frame {
        QByteArray bytes;
        qint64 firstUs;
    };
    struct Expected {
        Result result;
        int device;
        QList<int> values;
        QByteArray code;
        bool command;
        bool reply;
    };
    struct Case {
        const char* what;
        std::vector<Frame> frames;
        // Only "no reply within the timeout" (200000, past 114000) and "waiting, not yet out of
        // time" (50000, before it) pass an endUs other than 0.
        qint64 endUs; // expire() then
        std::vector<Expected> exchanges;
    };
    const QByteArray readD = command("000RD001004");    // device 0, D10 and D11
    const QByteArray readDev3 = command("030RD001002"); // device 3, D10
    const QByteArray writeD = command("000WD0015020007");
    const QByteArray other = command("000ZD001002");
    // Each case lists its exchanges in the order they must come out. The reply at 150000 in "a
    // reply after the timeout is unpaired" is later than the 114000 deadline of the read at 0.
    const Case cases[] = {
        {"a read and its reply",
         {{readD, 0}, {reply("00000AB0102"), 20000}},
         0,
         {{Result::Ok, 0, {0xAB, 0x102}, {}, true, true}}},
        {"a write takes its values from the command",
         {{writeD, 0}, {reply("000"), 30000}},
         0,
         {{Result::Ok, 0, {7}, {}, true, true}}},
        {"a write refused keeps its values",
         {{writeD, 0}, {reply("00208"), 30000}},
         0,
         {{Result::ControllerError, 0, {7}, "08", true, true}}},
        {"controller error",
         {{readD, 0}, {reply("00207"), 20000}},
         0,
         {{Result::ControllerError, 0, {}, "07", true, true}}},
        {"bad block check",
         {{readD, 0},
          {"\x06"
           "00000AB010200\r",
           20000}},
         0,
         {{Result::BadBlockCheck, 0, {}, {}, true, true}}},
        {"unrecognised",
         {{readD, 0}, {reply("00000AB"), 20000}},
         0,
         {{Result::Unrecognised, 0, {}, {}, true, true}}},
        {"no reply within the timeout", {{readD, 0}}, 200000, {{Result::NoReply, 0, {}, {}, true, false}}},
        {"waiting, not yet out of time", {{readD, 0}}, 50000, {}},
        {"no reply before the next command",
         {{readD, 0}, {readD, 40000}, {reply("00000010002"), 70000}},
         0,
         {{Result::NoReply, 0, {}, {}, true, false}, {Result::Ok, 0, {1, 2}, {}, true, true}}},
        {"a reply after the timeout is unpaired",
         {{readD, 0}, {reply("00000010002"), 150000}},
         0,
         {{Result::NoReply, 0, {}, {}, true, false}, {Result::UnpairedReply, 0, {}, {}, false, true}}},
        {"a reply with nothing waiting",
         {{reply("0000001"), 0}},
         0,
         {{Result::UnpairedReply, 0, {}, {}, false, true}}},
        {"a reply of another device is unpaired; the command still waits",
         {{readDev3, 0}, {reply("0000001"), 20000}, {reply("0300001"), 40000}},
         0,
         {{Result::UnpairedReply, 0, {}, {}, false, true}, {Result::Ok, 3, {1}, {}, true, true}}},
        {"a reply whose device cannot be read pairs by order",
         {{readDev3, 0}, {reply("0G00001"), 20000}},
         0,
         {{Result::Ok, 3, {1}, {}, true, true}}},
        {"a command not known pairs and is kept whole",
         {{other, 0}, {reply("000ABCD"), 20000}},
         0,
         {{Result::Ok, 0, {}, {}, true, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh tracker, so nothing waits over from an earlier case.
        ExchangeTracker tracker(timeout);
        std::vector<Exchange> out;
        for (const Frame& f : c.frames) {
            tracker.take(at(f.bytes, f.firstUs), out);
        }
        tracker.expire(c.endUs, out);
        ASSERT_EQ(out.size(), c.exchanges.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            const Exchange& e = out[i];
            const Expected& x = c.exchanges[i];
            SCOPED_TRACE(i);
            // On a mismatch, the result's readable text is printed beside the number.
            EXPECT_EQ(e.result, x.result) << resultText(e.result).toStdString();
            EXPECT_EQ(e.device, x.device);
            EXPECT_EQ(e.values, x.values);
            EXPECT_EQ(e.code, x.code);
            EXPECT_EQ(e.hasCommand, x.command);
            // A request is present exactly when the exchange has a command, and a latency of 0 or
            // more exists only when both command and reply are present.
            EXPECT_EQ(!e.request.isEmpty(), x.command);
            EXPECT_EQ(!e.reply.isEmpty(), x.reply);
            EXPECT_EQ(e.latencyMs() >= 0, x.command && x.reply);
        }
    }
}

TEST(ExchangeTracker, LatencyRunsFromTheCommandsFirstCharacterToTheRepliesLast) {
    ExchangeTracker tracker(500000);
    std::vector<Exchange> out;
    const QByteArray cmd = command("000RD001014");
    const QByteArray rep = reply("000" + QByteArray(40, '1'));
    tracker.take(at(cmd, 1000000), out);
    EXPECT_TRUE(tracker.waiting());
    // The 11-character read body is expected to await a reply of ACK, "000", 40 characters, 2
    // check characters and CR, which is 47.
    EXPECT_EQ(tracker.awaitedReplyLength(), rep.size());
    // The deadline counts from the command's last character: 1000000 + 14000 + 500000 = 1514000.
    EXPECT_EQ(tracker.deadlineUs(), 1000000 + 1000 * (cmd.size() - 1) + 500000);
    // The reply starts 3000 after the character that would follow the command, at 1018000, and its
    // last character is at 1018000 + 46000 = 1064000.
    tracker.take(at(rep, 1000000 + 1000 * cmd.size() + 3000), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(tracker.waiting());
    EXPECT_EQ(out[0].firstUs, 1000000);
    // (1064000 - 1000000) / 1000 = 64 ms, which is 15 + 3 + 47 - 1.
    EXPECT_DOUBLE_EQ(out[0].latencyMs(), double(cmd.size() + 3 + rep.size() - 1));
    // The names of each result value as `resultText` must give them.
    EXPECT_EQ(resultText(Result::Ok), QStringLiteral("ok"));
    EXPECT_EQ(resultText(Result::ControllerError), QStringLiteral("controller error"));
    EXPECT_EQ(resultText(Result::NoReply), QStringLiteral("no reply"));
    EXPECT_EQ(resultText(Result::BadBlockCheck), QStringLiteral("bad block check"));
    EXPECT_EQ(resultText(Result::Unrecognised), QStringLiteral("unrecognised"));
    EXPECT_EQ(resultText(Result::UnpairedReply), QStringLiteral("unpaired reply"));
}
