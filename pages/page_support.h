#pragma once
// Helpers shared by the property pages and the About box: twips and fonts.

#include <QFont>
#include <QRect>
#include <QSize>
#include <QString>

class QWidget;

namespace varnok::pages {

// Twips to pixels with the logical DPI of the screen that shows `widget`.
QRect twipsRect(const QWidget* widget, int left, int top, int width, int height);
QSize twipsSize(const QWidget* widget, int width, int height);
// Places `widget` at a position in twips inside its parent, keeping its size.
void moveToTwips(QWidget* widget, int left, int top);

// The family the pages' texts are set in: Times New Roman, or the metric-compatible Liberation Serif where
// Times New Roman is not installed.
QString serifFamily();
// Times New Roman (or its stand-in) at 9 points.
QFont serifFont(bool bold, bool underline);

} // namespace varnok::pages
