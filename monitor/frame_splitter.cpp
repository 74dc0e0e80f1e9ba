// Cutting a listener's bytes into frames.

#include "monitor/frame_splitter.h"

#include "core/frame_codec.h"

namespace varnok::monitor {

void FrameSplitter::skip(qsizetype count) {
    garbageBytes_ += static_cast<quint64>(count);
}

void FrameSplitter::feed(QByteArrayView bytes, const qint64* stamps, std::vector<WireFrame>& out) {
    bytesSeen_ += static_cast<quint64>(bytes.size());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    while (i < n) {
        const char c = bytes[i];
        if (c == core::ENQ || c == core::ACK) {
            // A frame starts; one that was still open was cut short.
            skip(current_.size());
            current_.clear();
            current_.reserve(64);
            current_ += c;
            kind_ = c == core::ENQ ? WireFrame::Kind::Command : WireFrame::Kind::Reply;
            firstUs_ = stamps[i];
            ++i;
            continue;
        }
        if (current_.isEmpty()) {
            // Between frames: everything up to the next frame start is garbage.
            qsizetype j = i;
            while (j < n && bytes[j] != core::ENQ && bytes[j] != core::ACK) {
                ++j;
            }
            skip(j - i);
            i = j;
            continue;
        }
        // Inside a frame: take characters up to its CR or the next frame start.
        qsizetype j = i;
        while (j < n && bytes[j] != core::CR && bytes[j] != core::ENQ && bytes[j] != core::ACK) {
            ++j;
        }
        const bool ended = j < n && bytes[j] == core::CR;
        const qsizetype take = ended ? j + 1 - i : j - i;
        if (current_.size() + take > kMaxFrameLength) {
            // Longer than any frame: garbage, up to and including its CR.
            skip(current_.size() + take);
            current_.clear();
            i += take;
            continue;
        }
        current_.append(bytes.data() + i, take);
        i += take;
        if (ended) {
            WireFrame frame;
            frame.kind = kind_;
            frame.bytes = current_;
            frame.firstUs = firstUs_;
            frame.lastUs = stamps[i - 1];
            frame.port = port_;
            out.push_back(std::move(frame));
            current_.clear();
        }
    }
}

} // namespace varnok::monitor
