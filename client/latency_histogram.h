#pragma once
// Latencies kept as counts in buckets 2 % wide, from 1 microsecond to 100 seconds: percentiles to within 2 %
// over any number of requests in a few kilobytes.

#include <QtGlobal>
#include <vector>

namespace varnok {

class LatencyHistogram {
public:
    void record(double ms);
    // The latency below which `fraction` (0 to 1) of the recorded ones lie, as the upper edge of its
    // bucket (never above the largest recorded); 0 when none were recorded.
    double percentile(double fraction) const;
    double max() const { return max_; }
    quint64 count() const { return count_; }

private:
    std::vector<quint32> buckets_;
    quint64 count_ = 0;
    double max_ = 0;
};

} // namespace varnok
