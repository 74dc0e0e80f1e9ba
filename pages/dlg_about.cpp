#include "pages/dlg_about.h"

#include "pages/page_support.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScreen>

namespace varnok::pages {

namespace {

const QColor kBackground(0x80, 0x80, 0xFF); // light blue
const QColor kLightGreen(0x80, 0xFF, 0x80);
const QColor kLightYellow(0xFF, 0xFF, 0x80);

const char* const kProductTitle = "Varnok";

// Draws a small controller: a module with a terminal strip along its top, status lamps and a port.
void drawControllerModule(QPainter& p, const QRectF& body, bool withCable) {
    const qreal w = body.width();
    const qreal h = body.height();
    // Housing.
    p.setPen(QPen(QColor(0x30, 0x30, 0x30), qMax<qreal>(1.0, w / 40)));
    p.setBrush(QColor(0xD8, 0xD4, 0xC8));
    p.drawRoundedRect(body, w / 14, w / 14);
    // Terminal strips, top and bottom, with their screws.
    const int screws = 6;
    for (const qreal top : {body.top() + h * 0.04, body.bottom() - h * 0.16}) {
        const QRectF strip(body.left() + w * 0.08, top, w * 0.84, h * 0.12);
        p.setBrush(QColor(0x2E, 0x5E, 0x3A));
        p.drawRect(strip);
        p.setBrush(QColor(0xC0, 0xC0, 0xC0));
        for (int i = 0; i < screws; ++i) {
            const qreal cx = strip.left() + strip.width() * (i + 0.5) / screws;
            const qreal r = qMin(strip.height() * 0.32, strip.width() / screws * 0.35);
            p.drawEllipse(QPointF(cx, strip.center().y()), r, r);
        }
    }
    // Name plate.
    p.setBrush(QColor(0x20, 0x30, 0x60));
    const QRectF plate(body.left() + w * 0.12, body.top() + h * 0.24, w * 0.76, h * 0.18);
    p.drawRect(plate);
    // Status lamps: run, power, error, and a row of output lamps.
    const QColor lamps[] = {QColor(0x30, 0xE0, 0x30), QColor(0x30, 0xE0, 0x30), QColor(0xE0, 0x30, 0x30),
                            QColor(0xF0, 0xC0, 0x20), QColor(0xF0, 0xC0, 0x20), QColor(0x60, 0x60, 0x60)};
    const qreal lampY = body.top() + h * 0.52;
    for (int i = 0; i < 6; ++i) {
        const qreal cx = body.left() + w * (0.18 + 0.128 * i);
        p.setBrush(lamps[i]);
        p.drawEllipse(QPointF(cx, lampY), w * 0.045, w * 0.045);
    }
    // The communication port: a small D-shaped socket.
    const QRectF port(body.left() + w * 0.32, body.top() + h * 0.62, w * 0.36, h * 0.12);
    QPainterPath socket;
    socket.moveTo(port.topLeft());
    socket.lineTo(port.topRight());
    socket.lineTo(port.right() - port.width() * 0.12, port.bottom());
    socket.lineTo(port.left() + port.width() * 0.12, port.bottom());
    socket.closeSubpath();
    p.setBrush(QColor(0x50, 0x50, 0x50));
    p.drawPath(socket);
    if (!withCable) {
        return;
    }
    // A serial cable leaves the socket, loops down and ends in a 9-pin plug.
    const QPointF from(port.center().x(), port.bottom());
    QPainterPath cable;
    cable.moveTo(from);
    const QPointF plugTop(body.left() + w * 0.72, body.bottom() + h * 0.36);
    cable.cubicTo(QPointF(from.x(), body.bottom() + h * 0.35),
                  QPointF(body.left() - w * 0.05, body.bottom() + h * 0.2), plugTop);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(0x30, 0x30, 0x30), w * 0.07, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(cable);
    p.setPen(QPen(QColor(0x90, 0x90, 0x98), w * 0.035, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(cable);
    const QRectF plug(plugTop.x() - w * 0.26, plugTop.y(), w * 0.52, h * 0.2);
    QPainterPath shell;
    shell.moveTo(plug.topLeft());
    shell.lineTo(plug.topRight());
    shell.lineTo(plug.right() - plug.width() * 0.14, plug.bottom());
    shell.lineTo(plug.left() + plug.width() * 0.14, plug.bottom());
    shell.closeSubpath();
    p.setPen(QPen(QColor(0x20, 0x20, 0x20), qMax<qreal>(1.0, w / 60)));
    p.setBrush(QColor(0x88, 0x88, 0x98));
    p.drawPath(shell);
    p.setBrush(QColor(0xE8, 0xD0, 0x60));
    p.setPen(Qt::NoPen);
    for (int row = 0; row < 2; ++row) {
        const int pins = row == 0 ? 5 : 4;
        for (int i = 0; i < pins; ++i) {
            const qreal span = plug.width() * (row == 0 ? 0.6 : 0.48);
            const qreal cx = plug.center().x() - span / 2 + span * i / (pins - 1);
            const qreal cy = plug.top() + plug.height() * (row == 0 ? 0.35 : 0.68);
            p.drawEllipse(QPointF(cx, cy), w * 0.028, w * 0.028);
        }
    }
}

// The icon: a small controller.
class ControllerIcon : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF area = QRectF(rect()).adjusted(1, 3, -1, -3);
        drawControllerModule(p, area, false);
    }
};

// The picture: a controller on its mounting rail with a serial cable plugged in.
class ControllerPicture : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal w = width();
        const qreal h = height();
        // The mounting rail behind the module.
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xA0, 0xA0, 0xA8));
        p.drawRect(QRectF(0, h * 0.22, w, h * 0.07));
        p.setBrush(QColor(0x70, 0x70, 0x78));
        p.drawRect(QRectF(0, h * 0.285, w, h * 0.012));
        drawControllerModule(p, QRectF(w * 0.1, h * 0.02, w * 0.8, h * 0.5), true);
    }
};

// The separator: a horizontal line 3 pixels wide.
class Separator : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), QColor(0x20, 0x20, 0x40));
    }
};

QLabel* addLabel(QWidget* parent, const char* name, const QString& text, int left, int top, const QFont& font,
                 const QColor& colour = QColor()) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setFont(font);
    label->setAttribute(Qt::WA_TranslucentBackground);
    if (colour.isValid()) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, colour);
        label->setPalette(palette);
    }
    label->adjustSize();
    moveToTwips(label, left, top);
    return label;
}

} // namespace

DlgAbout::DlgAbout(QWidget* parent)
    : QDialog(parent, (parent ? Qt::Dialog : Qt::Tool) | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("DlgAbout"));
    setWindowTitle(QStringLiteral("About %1").arg(QLatin1String(kProductTitle)));
    setFixedSize(twipsSize(this, 5670, 3405));
    setSizeGripEnabled(false);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, kBackground);
    palette.setColor(QPalette::WindowText, Qt::black);
    setPalette(palette);

    const QFont bold = SerifFont(true, false);
    addLabel(this, "lblTitle", QStringLiteral("IDEC Computer-Link Communication Control"), 120, 75,
             SerifFont(true, true), kLightGreen);
    lbl_Version = addLabel(this, "lbl_Version", QStringLiteral("Version"), 120, 480, bold);
    addLabel(this, "lblOwnership", QStringLiteral("Property of Varnok"), 120, 720, bold);
    addLabel(this, "lblRights", QStringLiteral("All rights reserved."), 120, 960, bold);
    addLabel(this, "lblDesigner", QStringLiteral("Designed by the Varnok team"), 120, 1200, font());
    addLabel(this, "lblMail", QStringLiteral("Mail : support@varnok.example"), 120, 1440, font());

    auto* icon = new ControllerIcon(this);
    icon->setObjectName(QStringLiteral("picIcon"));
    icon->setGeometry(twipsRect(this, 120, 1800, 480, 480));

    addLabel(this, "lblMaker", QStringLiteral("Made by Varnok"), 720, 1920, bold, kLightYellow);

    // The line runs from 120 to 5520 twips at 2400, 3 pixels wide, centred on its height.
    auto* separator = new Separator(this);
    separator->setObjectName(QStringLiteral("linSeparator"));
    const QRect line = twipsRect(this, 120, 2400, 5400, 0);
    separator->setGeometry(line.left(), line.top() - 1, line.width(), 3);

    auto* disclaimer = new QLabel(
        QStringLiteral("This control is provided as it is, without warranty of any kind. Check the values it "
                       "reads from and writes to a controller before a running plant depends on them."),
        this);
    disclaimer->setObjectName(QStringLiteral("lblDisclaimer"));
    disclaimer->setWordWrap(true);
    disclaimer->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    disclaimer->setAttribute(Qt::WA_TranslucentBackground);
    disclaimer->setGeometry(twipsRect(this, 120, 2520, 5415, 945));

    auto* frame = new QWidget(this);
    frame->setObjectName(QStringLiteral("picFrame"));
    frame->setAutoFillBackground(true);
    QPalette black = frame->palette();
    black.setColor(QPalette::Window, Qt::black);
    frame->setPalette(black);
    frame->setGeometry(twipsRect(this, 3600, 360, 1935, 1935));
    auto* picture = new ControllerPicture(frame);
    picture->setObjectName(QStringLiteral("picController"));
    picture->setGeometry(twipsRect(this, 360, 130, 1245, 1650));
}

QString DlgAbout::VersionText() {
    return QStringLiteral("Version : %1.%2.%3")
        .arg(VARNOK_VERSION_MAJOR)
        .arg(VARNOK_VERSION_MINOR)
        .arg(VARNOK_VERSION_PATCH);
}

bool DlgAbout::event(QEvent* event) {
    if (event->type() == QEvent::WindowActivate) {
        lbl_Version->setText(VersionText());
        lbl_Version->adjustSize();
    }
    return QDialog::event(event);
}

void DlgAbout::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Centred on the screen, not on the window that opened it.
    if (QScreen* where = screen()) {
        const QRect available = where->availableGeometry();
        const QRect outer = frameGeometry();
        move(available.center() - QPoint(outer.width() / 2, outer.height() / 2) + (pos() - outer.topLeft()));
    }
}

void DlgAbout::keyPressEvent(QKeyEvent* event) {
    // No button answers Escape or Enter: only the window's close button closes the dialog.
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->ignore();
        return;
    }
    QDialog::keyPressEvent(event);
}

void Show_About_Box(QWidget* parent) {
    // A fresh dialog for every call, gone again when the call returns.
    QPointer<DlgAbout> dialog = new DlgAbout(parent);
    dialog->exec();
    delete dialog.data();
}

} // namespace varnok::pages
