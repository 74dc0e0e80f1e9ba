/*
 * Builds the About dialog from fixed labels placed in twips, a painted controller icon, a painted
 * picture of the controller on its rail with cable and plug, a drawn separator and a wrapped
 * disclaimer. The version label is refilled each time the window is activated, and the dialog
 * centres itself on its screen when shown. showAboutBox creates, runs modally and deletes one
 * dialog per call. Escape and Enter are swallowed, so only the close button ends it.
 */
#include "pages/dlg_about.h"

#include "control/controller_picture.h"
#include "pages/page_support.h"

#include <varnok/version.h>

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

// The largest rectangle of the controller's proportions inside `area`, centred across it, at its top.
QRectF controllerIn(const QRectF& area) {
    // The height is bounded by the area's height and by its width over the aspect: an area 100
    // wide and 200 high with an aspect of 2 gives height 50, width 100.
    const qreal height = qMin(area.height(), area.width() / kControllerAspect);
    const qreal width = height * kControllerAspect;
    return QRectF(area.center().x() - width / 2, area.top(), width, height);
}

// The icon: the controller.
class ControllerIcon : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // The one-pixel inset keeps the drawing off the widget's edges.
        paintController(p, controllerIn(QRectF(rect()).adjusted(1, 1, -1, -1)));
    }
};

// The picture: the controller on its mounting rail, with a serial cable plugged into its socket.
class ControllerPicture : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal w = width();
        const qreal h = height();
        // The module takes the upper part, from 2% down and 66% high, leaving the lower part for
        // the cable and plug at 84%.
        const QRectF module = controllerIn(QRectF(0, h * 0.02, w, h * 0.66));

        // The mounting rail behind the module.
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xA0, 0xA0, 0xA8));
        // The rail is drawn before the module, so paintController paints the module over it.
        p.drawRect(QRectF(0, module.top() + module.height() * 0.3, w, h * 0.06));
        p.setBrush(QColor(0x70, 0x70, 0x78));
        p.drawRect(QRectF(0, module.top() + module.height() * 0.3 + h * 0.05, w, h * 0.012));

        // paintController returns the socket's rectangle, where the cable starts.
        const QRectF socket = paintController(p, module);

        // The cable leaves the socket, loops down beside the module and ends in a 9-pin plug.
        const QPointF from(socket.center().x(), socket.bottom());
        const QRectF plug(w * 0.5 - w * 0.2, h * 0.84, w * 0.4, h * 0.13);
        QPainterPath cable;
        cable.moveTo(from);
        // The first control point drops the cable straight below the module, the second pulls it
        // towards the left edge, and it ends at the top centre of the plug.
        cable.cubicTo(QPointF(from.x(), module.bottom() + h * 0.1), QPointF(w * 0.1, module.bottom()),
                      QPointF(plug.center().x(), plug.top()));
        p.setBrush(Qt::NoBrush);
        // A wide dark stroke and then a narrower light one over the same path give the cable an
        // outline.
        p.setPen(QPen(QColor(0x30, 0x30, 0x30), w * 0.05, Qt::SolidLine, Qt::RoundCap));
        p.drawPath(cable);
        p.setPen(QPen(QColor(0x90, 0x90, 0x98), w * 0.025, Qt::SolidLine, Qt::RoundCap));
        p.drawPath(cable);

        // The outline is at least one pixel wide however small the picture.
        p.setPen(QPen(QColor(0x20, 0x20, 0x20), qMax<qreal>(1.0, w / 60)));
        p.setBrush(QColor(0x88, 0x88, 0x98));
        p.drawPath(connectorShell(plug, 0.14));
        p.setBrush(QColor(0xE8, 0xD0, 0x60));
        p.setPen(Qt::NoPen);
        for (int row = 0; row < 2; ++row) {
            // Five pins over 60% of the plug's width on the top row, four over 48% below.
            const int pins = row == 0 ? 5 : 4;
            const qreal span = plug.width() * (row == 0 ? 0.6 : 0.48);
            const qreal cy = plug.top() + plug.height() * (row == 0 ? 0.35 : 0.68);
            for (int i = 0; i < pins; ++i) {
                // Dividing by pins - 1 (4 or 3) puts the first and last pins at the ends of the
                // span.
                const qreal cx = plug.center().x() - span / 2 + span * i / (pins - 1);
                p.drawEllipse(QPointF(cx, cy), w * 0.02, w * 0.02);
            }
        }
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

// The label is translucent so the dialog's blue shows through. Its text colour changes only for a
// valid colour, which the default QColor() is not. It is sized to its text before being placed, so
// the twips give its top-left.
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

    // One family for every text: the styles given for title, version, ownership, rights and maker, plain
    // for the others.
    const QFont bold = serifFont(true, false);
    const QFont plain = serifFont(false, false);
    addLabel(this, "lblTitle", QStringLiteral("IDEC Computer-Link Communication Control"), 120, 75,
             serifFont(true, true), kLightGreen);
    // The label starts with placeholder text; event() writes the real version on activation.
    lbl_Version = addLabel(this, "lbl_Version", QStringLiteral("Version"), 120, 480, bold);
    addLabel(this, "lblOwnership", QStringLiteral("Property of Varnok"), 120, 720, bold);
    addLabel(this, "lblRights", QStringLiteral("All rights reserved."), 120, 960, bold);
    addLabel(this, "lblDesigner", QStringLiteral("Designed by the Varnok team"), 120, 1200, plain);
    addLabel(this, "lblMail", QStringLiteral("Mail : support@varnok.example"), 120, 1440, plain);

    auto* icon = new ControllerIcon(this);
    icon->setObjectName(QStringLiteral("picIcon"));
    icon->setGeometry(twipsRect(this, 120, 1800, 480, 480));

    addLabel(this, "lblMaker", QStringLiteral("Made by Varnok"), 720, 1920, bold, kLightYellow);

    // The line runs from 120 to 5520 twips at 2400, 3 pixels wide, centred on its height.
    auto* separator = new Separator(this);
    separator->setObjectName(QStringLiteral("linSeparator"));
    const QRect line = twipsRect(this, 120, 2400, 5400, 0);
    // The rectangle has zero height; starting one pixel above it and three high centres the line
    // on it.
    separator->setGeometry(line.left(), line.top() - 1, line.width(), 3);

    auto* disclaimer = new QLabel(
        QStringLiteral("This control is provided as it is, without warranty of any kind. Check the values it "
                       "reads from and writes to a controller before a running plant depends on them."),
        this);
    disclaimer->setObjectName(QStringLiteral("lblDisclaimer"));
    disclaimer->setFont(plain);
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
    // The picture is a child of the black frame, so its geometry is relative to the frame.
    frame->setGeometry(twipsRect(this, 3600, 360, 1935, 1935));
    auto* picture = new ControllerPicture(frame);
    picture->setObjectName(QStringLiteral("picController"));
    picture->setGeometry(twipsRect(this, 360, 130, 1245, 1650));
}

QString DlgAbout::versionText() {
    return QStringLiteral("Version : %1.%2.%3")
        .arg(VARNOK_VERSION_MAJOR)
        .arg(VARNOK_VERSION_MINOR)
        .arg(VARNOK_VERSION_PATCH);
}

bool DlgAbout::event(QEvent* event) {
    if (event->type() == QEvent::WindowActivate) {
        // adjustSize follows, so the longer version text is not clipped to the placeholder's
        // width.
        lbl_Version->setText(versionText());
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
        // The centre minus half the frame's size is where the frame's corner goes, e.g. centre
        // (960,540) and frame 400x300 give (760,390). The offset of pos() from that corner is
        // added because move() positions by pos().
        move(available.center() - QPoint(outer.width() / 2, outer.height() / 2) + (pos() - outer.topLeft()));
    }
}

void DlgAbout::keyPressEvent(QKeyEvent* event) {
    // No button answers Escape or Enter: only the window's close button closes the dialog.
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Ignored before QDialog sees them, so its default handling of Escape and Enter never
        // runs.
        event->ignore();
        return;
    }
    QDialog::keyPressEvent(event);
}

void showAboutBox(QWidget* parent) {
    // A fresh dialog for every call, gone again when the call returns.
    QPointer<DlgAbout> dialog = new DlgAbout(parent);
    dialog->exec();
    delete dialog.data();
}

} // namespace varnok::pages
