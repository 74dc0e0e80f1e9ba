/*
 * Draws a set of latency distributions as one PNG picture. drawLatencyPlot first finds a time
 * range shared by every series, from the 0.1st to the 99.9th percentile sample, and widens it to
 * whole decades on a log axis. It then paints the grid, one cumulative curve per series, the
 * titles and a legend that wraps onto new rows. The curves use upper_bound and the legend takes
 * the median by index, so each series must be sorted ascending. Empty series are skipped at every
 * step, and when none has samples the axis falls back to 1 µs to 1 ms.
 */
#include "bench/latency_plot.h"

#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace varnok::bench {

namespace {

// Milliseconds from 1e6 ns up, microseconds below, each to three significant digits: 2.5e6 gives
// "2.5 ms" and 200000 gives "200 µs".
QString durationLabel(double ns) {
    if (ns >= 1e6) {
        return QStringLiteral("%1 ms").arg(ns / 1e6, 0, 'g', 3);
    }
    return QStringLiteral("%1 µs").arg(ns / 1e3, 0, 'g', 3);
}

} // namespace

bool drawLatencyPlot(const std::vector<LatencySeries>& series, const QString& title, const QString& subtitle,
                     const QString& file) {
    constexpr int W = 1000;
    constexpr int H = 630;
    // The plot area leaves 90 px at the left and top and 40 px at the right. It leaves 110 px
    // below (bottom at 520) for the tick labels, the axis name and the legend rows.
    const QRectF area(90, 90, W - 130, H - 200);

    // The time axis spans whole decades around every sample between the 0.1st and the 99.9th percentile.
    double lo = 1e12;
    // lo starts above and hi below any real range, so the first non-empty series sets both; if no
    // series has samples, lo stays above hi and the fallback below applies.
    double hi = 1;
    for (const LatencySeries& s : series) {
        if (s.sortedNs.empty()) {
            continue;
        }
        const std::size_t n = s.sortedNs.size();
        // n / 1000 indexes the 0.1st percentile; below 1000 samples it is 0, so the minimum and
        // maximum are used. The floor of 1 ns keeps log10 defined.
        lo = std::min(lo, double(std::max<std::int64_t>(1, s.sortedNs[n / 1000])));
        hi = std::max(hi, double(s.sortedNs[n - 1 - n / 1000]));
    }
    if (lo > hi) {
        lo = 1e3;
        hi = 1e6;
    }
    const double decadeLo = std::floor(std::log10(lo));
    // For lo 3500 and hi 42000 the axis runs over decades 3 to 5 (1 µs to 100 µs). When lo and hi
    // round to the same decade (both 1000), the top is pushed one decade up so the width is never
    // zero.
    const double decadeHi = std::max(decadeLo + 1, std::ceil(std::log10(hi)));
    const auto xOf = [&](double ns) {
        // Durations outside the range are pinned to the left or right edge instead of leaving the
        // area.
        const double t = (std::log10(std::max(ns, 1.0)) - decadeLo) / (decadeHi - decadeLo);
        return area.left() + std::clamp(t, 0.0, 1.0) * area.width();
    };
    const auto yOf = [&](double fraction) { return area.bottom() - fraction * area.height(); };

    QImage image(W, H, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(13);
    p.setFont(font);

    // Grid: decades and their 2x and 5x lines; fractions in tenths.
    for (double d = decadeLo; d <= decadeHi; d += 1) {
        for (const double m : {1.0, 2.0, 5.0}) {
            const double ns = m * std::pow(10.0, d);
            const double x = xOf(ns);
            // In the top decade only its 1x line fits, so the 2x and 5x lines stop there; the 1e-9
            // absorbs rounding in log10 of an exact power of ten.
            if (std::log10(ns) > decadeHi + 1e-9) {
                break;
            }
            p.setPen(QPen(m == 1.0 ? QColor(200, 200, 200) : QColor(235, 235, 235), 1));
            p.drawLine(QPointF(x, area.top()), QPointF(x, area.bottom()));
            p.setPen(Qt::black);
            p.drawText(QRectF(x - 40, area.bottom() + 6, 80, 18), Qt::AlignHCenter | Qt::AlignTop,
                       durationLabel(ns));
        }
    }
    // Eleven lines from 0 % to 100 %; the 50 % line is darker and dashed so the medians can be
    // read off it.
    for (int i = 0; i <= 10; ++i) {
        const double y = yOf(i / 10.0);
        p.setPen(QPen(i == 5 ? QColor(170, 170, 170) : QColor(225, 225, 225), 1,
                      i == 5 ? Qt::DashLine : Qt::SolidLine));
        p.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
        p.setPen(Qt::black);
        p.drawText(QRectF(area.left() - 50, y - 9, 44, 18), Qt::AlignRight | Qt::AlignVCenter,
                   QStringLiteral("%1%").arg(i * 10));
    }
    p.setPen(QPen(Qt::black, 1));
    p.drawRect(area);

    // One cumulative curve per client: the fraction of round trips that took at most x.
    for (const LatencySeries& s : series) {
        if (s.sortedNs.empty()) {
            continue;
        }
        QPainterPath path;
        const double n = double(s.sortedNs.size());
        bool started = false;
        // One point per pixel column: the column maps back to a duration on the log axis.
        // upper_bound counts the samples at most that long (truncated to whole ns), so the curve
        // is the empirical cumulative distribution; it is flat at 0 or 1 outside the samples.
        for (int px = 0; px <= int(area.width()); ++px) {
            const double ns = std::pow(10.0, decadeLo + (decadeHi - decadeLo) * px / area.width());
            const auto below = std::upper_bound(s.sortedNs.begin(), s.sortedNs.end(), std::int64_t(ns));
            const double fraction = double(below - s.sortedNs.begin()) / n;
            const QPointF point(area.left() + px, yOf(fraction));
            if (!started) {
                path.moveTo(point);
                started = true;
            } else {
                path.lineTo(point);
            }
        }
        p.setPen(QPen(s.color, 2.5));
        p.setBrush(Qt::NoBrush);
        p.drawPath(path);
    }

    // Titles, axis names and the legend with each client's median.
    QFont big = font;
    big.setPixelSize(18);
    big.setBold(true);
    p.setFont(big);
    p.setPen(Qt::black);
    p.drawText(QRectF(0, 16, W, 26), Qt::AlignHCenter, title);
    p.setFont(font);
    p.drawText(QRectF(0, 46, W, 20), Qt::AlignHCenter, subtitle);
    p.drawText(QRectF(area.left(), area.bottom() + 28, area.width(), 20), Qt::AlignHCenter,
               QStringLiteral("latency of one round trip, request call to data (logarithmic)"));
    // save and restore confine the rotation to the vertical axis name.
    p.save();
    p.translate(22, area.center().y());
    p.rotate(-90);
    p.drawText(QRectF(-150, -10, 300, 20), Qt::AlignHCenter, QStringLiteral("round trips at most this long"));
    p.restore();

    // Entries side by side, on a new row where the next would not fit.
    const QFontMetrics metrics(font);
    // The legend starts 54 px under the plot, below the tick labels and the axis name.
    double legendY = area.bottom() + 54;
    double legendX = area.left();
    for (const LatencySeries& s : series) {
        if (s.sortedNs.empty()) {
            continue;
        }
        // Index size / 2 is the middle sample, or the upper of the two middle ones for an even
        // count.
        const double median = double(s.sortedNs[s.sortedNs.size() / 2]);
        const QString label = QStringLiteral("%1 (median %2)").arg(s.name, durationLabel(median));
        // 32 px hold the colour stroke and its gap before the text, and 24 px separate one entry
        // from the next.
        const double width = 32 + metrics.horizontalAdvance(label) + 24;
        // A new row is started only when the entry is not the first of its row, so an entry wider
        // than the plot still gets drawn on a row of its own.
        if (legendX > area.left() && legendX + width > area.right()) {
            legendX = area.left();
            legendY += 24;
        }
        p.setPen(QPen(s.color, 4));
        p.drawLine(QPointF(legendX, legendY + 9), QPointF(legendX + 26, legendY + 9));
        p.setPen(Qt::black);
        p.drawText(QRectF(legendX + 32, legendY, width - 32, 20), Qt::AlignLeft | Qt::AlignVCenter, label);
        legendX += width;
    }
    p.end();
    // Saves as PNG whatever the extension of `file`; the result is false when the file cannot be
    // written.
    return image.save(file, "PNG");
}

} // namespace varnok::bench
