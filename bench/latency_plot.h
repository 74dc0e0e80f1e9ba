#pragma once
// The latency distribution of several clients as a picture: one cumulative curve per client over a
// logarithmic time axis, drawn with QPainter into a PNG.

#include <QColor>
#include <QString>
#include <cstdint>
#include <vector>

namespace varnok::bench {

struct LatencySeries {
    QString name;
    QColor color;
    std::vector<std::int64_t> sortedNs; // ascending
};

// Writes the plot to `file`; false when the file cannot be written.
bool drawLatencyPlot(const std::vector<LatencySeries>& series, const QString& title, const QString& subtitle,
                     const QString& file);

} // namespace varnok::bench
