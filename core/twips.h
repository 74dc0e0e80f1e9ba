#pragma once
// Twips, the unit of the sizes and places of windows, pages and controls: 1440 to the inch, so 15 to the
// pixel on a screen of 96 logical dots per inch. Horizontal lengths convert with the horizontal logical DPI
// of the screen that shows the window, vertical ones with the vertical DPI.

#include <QPoint>
#include <QRect>
#include <QSize>
#include <cmath>

namespace varnok {

inline constexpr int kTwipsPerInch = 1440;

// Logical pixels for a length in twips at `dpi` logical dots per inch, to the nearest pixel.
inline int twipsToPixels(double twips, double dpi) {
    return static_cast<int>(std::lround(twips * dpi / kTwipsPerInch));
}

// Twips for a length in logical pixels at `dpi` logical dots per inch, to the nearest twip.
inline int pixelsToTwips(double pixels, double dpi) {
    return static_cast<int>(std::lround(pixels * kTwipsPerInch / dpi));
}

inline QPoint twipsToPixels(const QPoint& twips, double dpiX, double dpiY) {
    return {twipsToPixels(twips.x(), dpiX), twipsToPixels(twips.y(), dpiY)};
}

inline QSize twipsToPixels(const QSize& twips, double dpiX, double dpiY) {
    return {twipsToPixels(twips.width(), dpiX), twipsToPixels(twips.height(), dpiY)};
}

inline QRect twipsToPixels(const QRect& twips, double dpiX, double dpiY) {
    return {twipsToPixels(twips.topLeft(), dpiX, dpiY), twipsToPixels(twips.size(), dpiX, dpiY)};
}

inline QPoint pixelsToTwips(const QPoint& pixels, double dpiX, double dpiY) {
    return {pixelsToTwips(pixels.x(), dpiX), pixelsToTwips(pixels.y(), dpiY)};
}

} // namespace varnok
