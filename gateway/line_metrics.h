#pragma once
// What the gateway measures of one line beside the client's own statistics: a latency histogram per device
// with buckets suited to serial lines, each device's last error, and the share of the wire in use over the
// last seconds.

#include <QDateTime>
#include <QList>
#include <QString>
#include <array>
#include <deque>

namespace varnok {
class Reply;
}

namespace varnok::gateway {

struct LatencyBuckets {
    // Upper bounds in seconds: a frame at 9600 baud takes from about 15 ms (a bit) to 0.5 s (100 words).
    static constexpr std::array<double, 10> kUpperBoundsS = {0.005, 0.01, 0.025, 0.05, 0.1,
                                                             0.25,  0.5,  1,     2.5,  5};
    std::array<quint64, kUpperBoundsS.size() + 1> counts{}; // per bucket; the last one is above 5 s
    quint64 count = 0;
    double sumS = 0;

    void record(double seconds);
};

// The baud rate and the bits one character takes on the wire (start, data, parity, stop) of a settings text
// "baud,parity,data,stop"; 0 for a text not of that shape.
struct WireFormat {
    int baud = 0;
    double bitsPerChar = 0;
};
WireFormat wireFormatOf(const QString& settings);

class LineMetrics {
public:
    static constexpr int kWindowS = 10; // wire use is measured over this many seconds

    LineMetrics(int devices, const QString& settings);

    // A finished request of the device (by its index on the line): successes go into the histogram, failures
    // other than aborts become the device's last error.
    void record(int device, const Reply& reply);
    // The line's bytes sent and received so far (the client's count), sampled once a second.
    void sampleBytes(quint64 total, qint64 nowMs);

    // Share of the wire's time that the bytes of the last kWindowS seconds took (0 to 1, or a little above
    // on a line that carries both directions at once); 0 until two samples are there.
    double wireUse() const;
    const LatencyBuckets& latency(int device) const { return devices_[device].latency; }
    const QString& lastError(int device) const { return devices_[device].lastError; }
    const QDateTime& lastErrorTime(int device) const { return devices_[device].lastErrorTime; }

private:
    struct Device {
        LatencyBuckets latency;
        QString lastError;
        QDateTime lastErrorTime;
    };
    QList<Device> devices_;
    WireFormat format_;
    std::deque<std::pair<qint64, quint64>> samples_; // (ms, bytes), oldest first
};

} // namespace varnok::gateway
