/*
 * Converts page geometry given in twips to pixels at the widget's own logical DPI, and picks the
 * serif family and the 9-point font that the pages draw their text in.
 */
#include "pages/page_support.h"

#include "core/twips.h"

#include <QFontDatabase>
#include <QWidget>

namespace varnok::pages {

QRect twipsRect(const QWidget* widget, int left, int top, int width, int height) {
    return twipsToPixels(QRect(left, top, width, height), widget->logicalDpiX(), widget->logicalDpiY());
}

QSize twipsSize(const QWidget* widget, int width, int height) {
    return twipsToPixels(QSize(width, height), widget->logicalDpiX(), widget->logicalDpiY());
}

void moveToTwips(QWidget* widget, int left, int top) {
    widget->move(twipsToPixels(QPoint(left, top), widget->logicalDpiX(), widget->logicalDpiY()));
}

QString serifFamily() {
    // The family search runs once, on the first call, and its answer is kept for the rest of the
    // process, so a font installed later is not noticed.
    static const QString family = [] {
        const QStringList families = QFontDatabase::families();
        for (const char* wanted : {"Times New Roman", "Liberation Serif"}) {
            if (families.contains(QLatin1String(wanted), Qt::CaseInsensitive)) {
                return QString::fromLatin1(wanted);
            }
        }
        // With neither font installed, the generic name "Serif" is handed over, and the serif
        // style hint set in serifFont backs it up.
        return QStringLiteral("Serif");
    }();
    return family;
}

QFont serifFont(bool bold, bool underline) {
    QFont font(serifFamily());
    font.setPointSizeF(9);
    font.setBold(bold);
    font.setUnderline(underline);
    font.setStyleHint(QFont::Serif);
    return font;
}

} // namespace varnok::pages
