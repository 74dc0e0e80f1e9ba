#pragma once
// Cutting what a listener hears into frames: a command runs from ENQ to CR, a reply from ACK to CR. No
// character of a frame's inside is ENQ, ACK or CR, so the cut is exact. Whatever lies between frames, a
// frame cut short by the start of another, and a frame longer than any the protocol makes, is garbage:
// skipped and counted.

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>
#include <vector>

namespace varnok::monitor {

// One frame as it crossed the line.
struct WireFrame {
    enum class Kind { Command, Reply };
    Kind kind = Kind::Command;
    QByteArray bytes;   // from ENQ or ACK through CR
    qint64 firstUs = 0; // when its first character came (monotonic clock, microseconds)
    qint64 lastUs = 0;  // when its CR came
    int port = 0;       // which of the listener's ports it came on
};

class FrameSplitter {
public:
    // Longer than the longest frame the fields allow (a byte count of 255: a write of 525 characters, the
    // reply to a read of 517): anything longer is garbage, and no buffer grows past it.
    static constexpr int kMaxFrameLength = 1024;

    explicit FrameSplitter(int port = 0) : port_(port) {}

    // Takes `bytes`, character i of which came at `stamps[i]` (never decreasing), and appends the frames they
    // complete to `out`.
    void feed(QByteArrayView bytes, const qint64* stamps, std::vector<WireFrame>& out);

    // The frame begun and not yet ended (empty between frames), and when its first character came.
    QByteArrayView partial() const { return current_; }
    bool inFrame() const { return !current_.isEmpty(); }
    WireFrame::Kind partialKind() const { return kind_; }
    qint64 partialFirstUs() const { return firstUs_; }

    // Characters skipped as garbage.
    quint64 garbageBytes() const { return garbageBytes_; }
    // Every character taken.
    quint64 bytesSeen() const { return bytesSeen_; }
    int port() const { return port_; }

private:
    void skip(qsizetype count);

    int port_;
    QByteArray current_;
    WireFrame::Kind kind_ = WireFrame::Kind::Command;
    qint64 firstUs_ = 0;
    quint64 garbageBytes_ = 0;
    quint64 bytesSeen_ = 0;
};

} // namespace varnok::monitor
