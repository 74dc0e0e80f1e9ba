#pragma once
// The picture of a small controller module: a terminal strip with its screws, status lamps, a display, the
// serial socket and a name plate along the bottom. It is the control's face, and the About box shows it too.

#include <QPainterPath>
#include <QRectF>

class QPainter;

namespace varnok {

// The module's width to its height, that of the control's face (1695 x 2250 twips).
inline constexpr double kControllerAspect = 1695.0 / 2250.0;

// Paints the module filling `body`; every part scales with it. Returns the rectangle of the serial socket,
// for a picture that plugs a cable into it.
QRectF paintController(QPainter& painter, const QRectF& body);

// The outline of a D-shaped serial connector filling `rect`: its lower corners drawn in by `inset` times its
// width. The socket of the module has one; a plug for it has another.
QPainterPath connectorShell(const QRectF& rect, qreal inset);

} // namespace varnok
