/*
 * Draws the controller module with QPainter, placing every part as a fraction of the body's width
 * or height so the picture scales with any rectangle. paintController works down the face from the
 * terminal strip to the name plate and uses connectorShell for the serial socket's outline. It
 * saves the painter's state first and restores it before returning the socket's rectangle, so the
 * caller's pen, brush and hints are left as they were.
 */
#include "control/controller_picture.h"

#include <QLinearGradient>
#include <QPainter>

namespace varnok {

// A trapezoid whose top edge spans the full width and whose bottom corners move in by inset times
// the width: a 100-wide rect with inset 0.07 has its bottom edge from 7 to 93.
QPainterPath connectorShell(const QRectF& rect, qreal inset) {
    QPainterPath shell;
    shell.moveTo(rect.topLeft());
    shell.lineTo(rect.topRight());
    shell.lineTo(rect.right() - rect.width() * inset, rect.bottom());
    shell.lineTo(rect.left() + rect.width() * inset, rect.bottom());
    shell.closeSubpath();
    return shell;
}

QRectF paintController(QPainter& p, const QRectF& body) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const qreal x = body.left();
    const qreal y = body.top();
    const qreal w = body.width();
    const qreal h = body.height();
    const QColor outline(0x1d, 0x24, 0x2e);
    // The outline width grows with the body but never drops below one: a 150-wide body gives 2, a
    // 60-wide one gives 1.
    const qreal line = qMax<qreal>(1.0, w / 75);

    // Housing.
    QLinearGradient housing(x, 0, x + w, 0);
    housing.setColorAt(0, QColor(0x3a, 0x46, 0x58));
    housing.setColorAt(0.5, QColor(0x4c, 0x5b, 0x72));
    housing.setColorAt(1, QColor(0x33, 0x3e, 0x4f));
    p.setPen(QPen(outline, line));
    p.setBrush(housing);
    p.drawRoundedRect(body, w * 0.045, w * 0.045);

    // Terminal strip with its screws.
    const QRectF strip(x + w * 0.053, y + h * 0.033, w * 0.894, h * 0.12);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x20, 0x26, 0x30));
    p.drawRoundedRect(strip, w * 0.018, w * 0.018);
    const int screws = 6;
    // Capped at 40% of the strip's height so the screws stay inside a short strip.
    const qreal screw = qMin(w * 0.028, strip.height() * 0.4);
    for (int i = 0; i < screws; ++i) {
        // Centres sit in the middle of six equal slots: a 120-wide strip puts them at 10, 30, 50,
        // 70, 90 and 110 from its left.
        const QPointF centre(strip.left() + (i + 0.5) * strip.width() / screws, strip.center().y());
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xc8, 0xcc, 0xd2));
        p.drawEllipse(centre, screw, screw);
        p.setPen(QPen(QColor(0x50, 0x55, 0x5c), qMax<qreal>(0.5, line * 0.6)));
        p.drawLine(centre - QPointF(screw * 0.6, 0), centre + QPointF(screw * 0.6, 0));
    }

    // Status lamps: run, power, error.
    p.setPen(Qt::NoPen);
    const qreal lampY = strip.bottom() + h * 0.07;
    const QColor lamps[] = {QColor(0x4c, 0xe0, 0x5a), QColor(0xf5, 0xc0, 0x2c), QColor(0xe0, 0x4a, 0x3c)};
    for (int i = 0; i < 3; ++i) {
        p.setBrush(lamps[i]);
        p.drawEllipse(QPointF(x + w * (0.106 + 0.115 * i), lampY), w * 0.031, w * 0.031);
    }

    // Display window with three lines of text.
    const QRectF display(x + w * 0.071, lampY + h * 0.067, w * 0.858, h * 0.2);
    QLinearGradient glass(display.topLeft(), display.bottomLeft());
    glass.setColorAt(0, QColor(0x9f, 0xd8, 0xb4));
    glass.setColorAt(1, QColor(0x6e, 0xb5, 0x8c));
    p.setBrush(glass);
    p.setPen(QPen(outline, qMax<qreal>(0.5, line * 0.7)));
    p.drawRoundedRect(display, w * 0.018, w * 0.018);
    p.setPen(QPen(QColor(0x22, 0x4a, 0x33), qMax<qreal>(0.5, line * 0.8)));
    for (int i = 0; i < 3; ++i) {
        // Lines at a quarter, half and three quarters of the display's height, each shorter: 0.9,
        // 0.7 and 0.5 of 0.735 times the width.
        const qreal ly = display.top() + (i + 1) * display.height() / 4;
        p.drawLine(QPointF(display.left() + w * 0.044, ly),
                   QPointF(display.left() + w * 0.044 + w * 0.735 * (0.9 - 0.2 * i), ly));
    }

    // Serial socket: a D-shaped shell with two rows of pins.
    const QRectF socket(x + w * 0.25, display.bottom() + h * 0.06, w * 0.5, h * 0.1);
    p.setBrush(QColor(0xb0, 0xb6, 0xbe));
    p.setPen(QPen(outline, qMax<qreal>(0.5, line * 0.7)));
    p.drawPath(connectorShell(socket, 0.07));
    p.setBrush(QColor(0x30, 0x30, 0x30));
    p.setPen(Qt::NoPen);
    const qreal pin = qMax<qreal>(0.4, w * 0.0115);
    for (int row = 0; row < 2; ++row) {
        const int pins = row == 0 ? 5 : 4;
        // Five pins on the upper row, four on the narrower lower one; dividing by pins minus one
        // puts the first and last pin at the span's ends.
        const qreal span = socket.width() * (row == 0 ? 0.75 : 0.68);
        const qreal py = socket.center().y() + (row == 0 ? -0.2 : 0.3) * socket.height();
        for (int i = 0; i < pins; ++i) {
            p.drawEllipse(QPointF(socket.center().x() - span / 2 + span * i / (pins - 1), py), pin, pin);
        }
    }

    // Name plate along the bottom, behind the caption and port labels of the face.
    const QRectF plate(x + w * 0.027, y + h * 0.74, w * 0.946, h * 0.233);
    p.setBrush(QColor(0x1f, 0x3a, 0x66));
    p.drawRoundedRect(plate, w * 0.027, w * 0.027);

    p.restore();
    return socket;
}

} // namespace varnok
