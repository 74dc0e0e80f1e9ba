/*
 * Keeps latencies in milliseconds as counts in log-spaced buckets 2 % apart and answers
 * percentiles by walking the counts upward. record() allocates the buckets on first use.
 */
#include "client/latency_histogram.h"

#include <algorithm>
#include <cmath>

namespace varnok {

namespace {

constexpr double kGrowth = 1.02;
constexpr double kSmallestMs = 0.001;
const double kLogGrowth = std::log(kGrowth);
// ln(1e8)/ln(1.02) is about 930.2, rounded up to 931, plus one gives 932 buckets; the last upper
// edge lies a little past 100 seconds.
const int kBuckets = static_cast<int>(std::ceil(std::log(100000.0 / kSmallestMs) / kLogGrowth)) + 1;

int bucketOf(double ms) {
    if (!(ms > kSmallestMs)) {
        return 0;
    }
    // 1 ms gives ln(1000)/ln(1.02), about 348.8, so bucket 349, whose upper edge is about 1.003
    // ms.
    const int index = static_cast<int>(std::ceil(std::log(ms / kSmallestMs) / kLogGrowth));
    return std::min(index, kBuckets - 1);
}

double upperEdge(int bucket) {
    return kSmallestMs * std::pow(kGrowth, bucket);
}

} // namespace

void LatencyHistogram::record(double ms) {
    if (buckets_.empty()) {
        buckets_.assign(static_cast<std::size_t>(kBuckets), 0);
    }
    ++buckets_[static_cast<std::size_t>(bucketOf(ms))];
    ++count_;
    max_ = std::max(max_, ms);
}

double LatencyHistogram::percentile(double fraction) const {
    if (count_ == 0) {
        return 0;
    }
    const auto wanted = static_cast<quint64>(std::ceil(std::clamp(fraction, 0.0, 1.0) * double(count_)));
    quint64 seen = 0;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
        seen += buckets_[i];
        if (seen >= std::max<quint64>(wanted, 1)) {
            return std::min(upperEdge(static_cast<int>(i)), max_);
        }
    }
    return max_;
}

} // namespace varnok
