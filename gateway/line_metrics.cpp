/*
 * Measures each line: record() sends each finished reply either into the device's latency
 * histogram or into its last error. sampleBytes() keeps a sliding window of byte counts, and
 * wireUse() turns the first and last samples into a share of the wire, using the baud rate and
 * bits per character that wireFormatOf() took from the line's settings.
 */
#include "gateway/line_metrics.h"

#include <varnok/client.h>

#include <QStringList>

namespace varnok::gateway {

// The bucket is the first bound not below the value: 0.03 s goes to 0.05 and exactly 0.025 to
// 0.025; above 5 s it goes to the extra last slot. Counts are per bucket, not cumulative.
void LatencyBuckets::record(double seconds) {
    std::size_t bucket = 0;
    while (bucket < kUpperBoundsS.size() && seconds > kUpperBoundsS[bucket]) {
        ++bucket;
    }
    ++counts[bucket];
    ++count;
    sumS += seconds;
}

WireFormat wireFormatOf(const QString& settings) {
    const QStringList fields = settings.split(QLatin1Char(','));
    if (fields.size() != 4) {
        return {};
    }
    bool baudOk = false;
    bool dataOk = false;
    bool stopOk = false;
    const int baud = fields[0].trimmed().toInt(&baudOk);
    const int data = fields[2].trimmed().toInt(&dataOk);
    const double stop = fields[3].trimmed().toDouble(&stopOk);
    if (!baudOk || !dataOk || !stopOk || baud <= 0) {
        return {};
    }
    // Any parity other than "n" adds a bit: "9600,E,8,1" gives 1+8+1+1 = 11 bits, and "9600,N,8,1"
    // gives 10.
    const bool parity = fields[1].trimmed().compare(QLatin1String("n"), Qt::CaseInsensitive) != 0;
    return {baud, 1 + data + (parity ? 1 : 0) + stop};
}

LineMetrics::LineMetrics(int devices, const QString& settings)
    : devices_(devices), format_(wireFormatOf(settings)) {}

// An out-of-range index is ignored; latency arrives in milliseconds and is stored in seconds.
void LineMetrics::record(int device, const Reply& reply) {
    if (device < 0 || device >= devices_.size()) {
        return;
    }
    Device& d = devices_[device];
    if (reply.result() == Reply::Success) {
        d.latency.record(reply.latency() / 1000.0);
    } else if (reply.result() != Reply::Aborted) {
        d.lastError = reply.errorString();
        d.lastErrorTime = QDateTime::currentDateTimeUtc();
    }
}

void LineMetrics::sampleBytes(quint64 total, qint64 nowMs) {
    samples_.emplace_back(nowMs, total);
    // With samples at 0 to 11 s, at 11 the second oldest is 1 and 11-1 ≥ 10, so 0 is dropped; then
    // 11-2 < 10 stops it, leaving a window of 10 s.
    while (samples_.size() > 2 && samples_.back().first - samples_[1].first >= kWindowS * 1000) {
        samples_.pop_front();
    }
}

double LineMetrics::wireUse() const {
    if (samples_.size() < 2 || format_.baud <= 0) {
        return 0;
    }
    const auto& [firstMs, firstBytes] = samples_.front();
    const auto& [lastMs, lastBytes] = samples_.back();
    // A count that went backwards, or no time between the samples, gives 0.
    if (lastMs <= firstMs || lastBytes < firstBytes) {
        return 0;
    }
    const double seconds = double(lastMs - firstMs) / 1000.0;
    // 960 bytes in 1 s at 9600 baud with 10 bits per character give 960·10/9600/1 = 1.0.
    return double(lastBytes - firstBytes) * format_.bitsPerChar / format_.baud / seconds;
}

} // namespace varnok::gateway
