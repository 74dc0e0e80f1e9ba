#include "control/idec_driver.h"

#include "core/text_helpers.h"
#include "core/variant_convert.h"
#include "core/varnok_error.h"
#include "pages/dlg_about.h"

#include <QFont>
#include <QLinearGradient>
#include <QLoggingCategory>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QResizeEvent>
#include <cmath>
#include <limits>

namespace varnok {

namespace {

const QString kDefaultSettings = QStringLiteral("9600,e,7,1");
constexpr int kDefaultOverTime = RequestMachine::kDefaultOverTime;

// Logical pixels for a length in twips (1440 per inch) on the widget's screen.
int toPixels(double twips, int dpi) {
    return static_cast<int>(std::lround(twips * dpi / 1440.0));
}

// The number an Open_Port argument starts with: blanks skipped, then the longest decimal number.
double leadingDecimal(const QString& text) {
    int i = 0;
    const int n = static_cast<int>(text.size());
    while (i < n && (text[i] == QLatin1Char(' ') || text[i] == QLatin1Char('\t'))) {
        ++i;
    }
    const int start = i;
    if (i < n && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
        ++i;
    }
    int digits = 0;
    while (i < n && text[i].isDigit() && text[i].unicode() < 0x80) {
        ++i;
        ++digits;
    }
    if (i < n && text[i] == QLatin1Char('.')) {
        ++i;
        while (i < n && text[i].isDigit() && text[i].unicode() < 0x80) {
            ++i;
            ++digits;
        }
    }
    if (digits == 0) {
        return 0;
    }
    int end = i;
    if (i < n && (text[i] == QLatin1Char('e') || text[i] == QLatin1Char('E'))) {
        int j = i + 1;
        if (j < n && (text[j] == QLatin1Char('+') || text[j] == QLatin1Char('-'))) {
            ++j;
        }
        const int expStart = j;
        while (j < n && text[j].isDigit() && text[j].unicode() < 0x80) {
            ++j;
        }
        if (j > expStart) {
            end = j;
        }
    }
    bool ok = false;
    const double value = text.mid(start, end - start).toDouble(&ok);
    return ok ? value : 0;
}

// White bold label text on the face.
QFont faceFont() {
    QFont font(QStringLiteral("Verdana"));
    font.setStyleHint(QFont::SansSerif);
    font.setFamilies(
        {QStringLiteral("Verdana"), QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans")});
    font.setPointSizeF(8.25);
    font.setBold(true);
    return font;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Life cycle

Idec_driver::Idec_driver(platform::IAmbientHost* host, QWidget* parent)
    : QWidget(parent), host_(host), machine_(new RequestMachine(*this, this)), MSComm_(&machine_->comm()) {
    setObjectName(QStringLiteral("Idec_driver"));
    setAttribute(Qt::WA_OpaquePaintEvent, false);

    const int dpi = logicalDpiX() > 0 ? logicalDpiX() : 96;
    lblCaption_ = new QLabel(QStringLiteral("Idec"), this);
    lblCaption_->setObjectName(QStringLiteral("lblCaption"));
    Label1_ = new QLabel(QStringLiteral("Com"), this);
    Label1_->setObjectName(QStringLiteral("Label1"));
    for (QLabel* label : {lblCaption_, Label1_}) {
        label->setFont(faceFont());
        label->setAttribute(Qt::WA_TranslucentBackground);
        label->setAutoFillBackground(false);
        label->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
        label->adjustSize();
    }
    lblCaption_->move(toPixels(80, dpi), toPixels(1750, dpi));
    Label1_->move(toPixels(75, dpi), toPixels(1920, dpi));

    // Initialise, in its order.
    setEnabled(true);
    setSettings(kDefaultSettings);
    setBeepenabled(true);
    setCommPort(COM1);
    machine_->restoreOverTime(kDefaultOverTime);

    resize(toPixels(kWidthTwips, dpi), toPixels(kHeightTwips, dpi));
}

// Terminate does nothing of its own; in particular the port is not closed by the control.
Idec_driver::~Idec_driver() {
    sink_ = nullptr;
    machine_->stop();
}

void Idec_driver::release() {
    sink_ = nullptr;
    machine_->stop();
    if (raiseDepth_ > 0) {
        // Destroyed from inside one of its own events: finish the frames on the stack first.
        released_ = true;
        hide();
        deleteLater();
    } else {
        delete this;
    }
}

void Idec_driver::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (resizing_) {
        return;
    }
    resizing_ = true;
    const int dpi = logicalDpiX() > 0 ? logicalDpiX() : 96;
    const QSize fixed(toPixels(kWidthTwips, dpi), toPixels(kHeightTwips, dpi));
    if (size() != fixed) {
        resize(fixed);
    }
    update();
    resizing_ = false;
}

void Idec_driver::paintEvent(QPaintEvent* /*event*/) {
    // The face: a small controller module with its terminals, status lamps and serial connector.
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double w = width();
    const double h = height();

    QLinearGradient body(0, 0, w, 0);
    body.setColorAt(0, QColor(0x3a, 0x46, 0x58));
    body.setColorAt(0.5, QColor(0x4c, 0x5b, 0x72));
    body.setColorAt(1, QColor(0x33, 0x3e, 0x4f));
    p.setPen(QPen(QColor(0x1d, 0x24, 0x2e), 1.5));
    p.setBrush(body);
    p.drawRoundedRect(QRectF(1, 1, w - 2, h - 2), 5, 5);

    // Terminal strip with screws.
    const QRectF strip(6, 5, w - 12, h * 0.12);
    p.setBrush(QColor(0x20, 0x26, 0x30));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(strip, 2, 2);
    const int screws = 6;
    for (int i = 0; i < screws; ++i) {
        const double cx = strip.left() + (i + 0.5) * strip.width() / screws;
        const double cy = strip.center().y();
        p.setBrush(QColor(0xc8, 0xcc, 0xd2));
        p.drawEllipse(QPointF(cx, cy), 3.2, 3.2);
        p.setPen(QPen(QColor(0x50, 0x55, 0x5c), 1));
        p.drawLine(QPointF(cx - 2, cy), QPointF(cx + 2, cy));
        p.setPen(Qt::NoPen);
    }

    // Status lamps.
    const double lampY = strip.bottom() + h * 0.07;
    const QColor lamps[] = {QColor(0x4c, 0xe0, 0x5a), QColor(0xf5, 0xc0, 0x2c), QColor(0xe0, 0x4a, 0x3c)};
    for (int i = 0; i < 3; ++i) {
        const QPointF c(12 + i * 13, lampY);
        p.setBrush(lamps[i]);
        p.drawEllipse(c, 3.5, 3.5);
    }

    // Display window.
    const QRectF display(8, lampY + 10, w - 16, h * 0.2);
    QLinearGradient glass(display.topLeft(), display.bottomLeft());
    glass.setColorAt(0, QColor(0x9f, 0xd8, 0xb4));
    glass.setColorAt(1, QColor(0x6e, 0xb5, 0x8c));
    p.setBrush(glass);
    p.setPen(QPen(QColor(0x1d, 0x24, 0x2e), 1));
    p.drawRoundedRect(display, 2, 2);
    p.setPen(QPen(QColor(0x22, 0x4a, 0x33), 1.2));
    for (int i = 0; i < 3; ++i) {
        const double y = display.top() + (i + 1) * display.height() / 4;
        p.drawLine(QPointF(display.left() + 5, y),
                   QPointF(display.left() + 5 + (w - 30) * (0.9 - 0.2 * i), y));
    }

    // Serial connector.
    const QRectF port(w * 0.25, display.bottom() + 9, w * 0.5, h * 0.1);
    QPainterPath trapezoid;
    trapezoid.moveTo(port.topLeft());
    trapezoid.lineTo(port.topRight());
    trapezoid.lineTo(port.right() - 4, port.bottom());
    trapezoid.lineTo(port.left() + 4, port.bottom());
    trapezoid.closeSubpath();
    p.setBrush(QColor(0xb0, 0xb6, 0xbe));
    p.setPen(QPen(QColor(0x1d, 0x24, 0x2e), 1));
    p.drawPath(trapezoid);
    p.setBrush(QColor(0x30, 0x30, 0x30));
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 5; ++i) {
        p.drawEllipse(QPointF(port.left() + 7 + i * (port.width() - 14) / 4, port.center().y() - 2), 1.3,
                      1.3);
    }
    for (int i = 0; i < 4; ++i) {
        p.drawEllipse(QPointF(port.left() + 9 + i * (port.width() - 18) / 3, port.center().y() + 3), 1.3,
                      1.3);
    }

    // Name plate behind the caption and port labels.
    const QRectF plate(3, h * 0.74, w - 6, h * 0.26 - 4);
    p.setBrush(QColor(0x1f, 0x3a, 0x66));
    p.drawRoundedRect(plate, 3, 3);
}

// ---------------------------------------------------------------------------------------------------------
// Events and notifications

bool Idec_driver::raise(int dispId, const QStringList& args) {
    if (sink_ == nullptr) {
        return !released_;
    }
    QPointer<Idec_driver> alive(this);
    ++raiseDepth_;
    sink_->Event(dispId, args);
    if (!alive) {
        return false;
    }
    --raiseDepth_;
    return !released_;
}

void Idec_driver::changed(const QString& property) {
    if (host_ != nullptr) {
        host_->PropertyChanged(property);
    }
}

bool Idec_driver::raiseEvent(int dispId, const QStringList& args) {
    return raise(dispId, args);
}

void Idec_driver::propertyChanged(const QString& name) {
    changed(name);
}

void Idec_driver::failureBeep() {
    beep();
}

void Idec_driver::beep() {
    if (Beepenabled_ && host_ != nullptr) {
        host_->Beep();
    }
}

// ---------------------------------------------------------------------------------------------------------
// Properties

int Idec_driver::CommPort() const {
    const short port = MSComm_->CommPort();
    return port >= 1 && port <= 4 ? port - 1 : COM1;
}

void Idec_driver::setCommPort(int value) {
    // Every failure ends the setter silently; nothing done before it is undone.
    try {
        const std::optional<bool> running = host_ != nullptr ? host_->UserMode() : std::nullopt;
        if (!running.has_value()) {
            return;
        }
        const bool inRange = value >= COM1 && value <= COM4;
        if (*running) {
            bool wasOpen = false;
            if (MSComm_->PortOpen()) {
                MSComm_->setPortOpen(false);
                wasOpen = true;
            }
            if (inRange) {
                MSComm_->setCommPort(static_cast<short>(value + 1));
            }
            changed(QStringLiteral("CommPort"));
            if (wasOpen) {
                MSComm_->setPortOpen(true);
            }
        } else {
            if (inRange) {
                MSComm_->setCommPort(static_cast<short>(value + 1));
            }
            changed(QStringLiteral("CommPort"));
        }
    } catch (const VarnokError&) {
    }
}

QString Idec_driver::Settings() const {
    return MSComm_->Settings();
}

void Idec_driver::setSettings(const QString& text) {
    MSComm_->setSettings(text);
    changed(QStringLiteral("Settings"));
}

void Idec_driver::setBeepenabled(bool value) {
    Beepenabled_ = value;
    changed(QStringLiteral("BeepEnabled"));
}

QString Idec_driver::Caption() const {
    return lblCaption_->text();
}

void Idec_driver::setCaption(const QString& text) {
    lblCaption_->setText(text);
    lblCaption_->adjustSize();
    changed(QStringLiteral("Caption"));
}

void Idec_driver::Open_Port(const QString& PortOpen, QString& Error) {
    try {
        MSComm_->setPortOpen(leadingDecimal(PortOpen) == 1.0);
        Error = QStringLiteral("0");
    } catch (const VarnokError& error) {
        const int number = error.number();
        Error = number >= 0 ? QLatin1Char(' ') + QString::number(number) : QString::number(number);
    }
}

void Idec_driver::ShowAboutBox() {
    pages::Show_About_Box(this);
}

// ---------------------------------------------------------------------------------------------------------
// Persistence

void Idec_driver::WriteProperties(platform::IPropertyBag& bag) {
    const QString name = host_ != nullptr ? host_->DisplayName() : QString();
    bag.Write(QStringLiteral("Caption"), Caption(), name);
    bag.Write(QStringLiteral("Enabled"), isEnabled(), true);
    bag.Write(QStringLiteral("Settings"), Settings(), kDefaultSettings);
    bag.Write(QStringLiteral("BeepEnabled"), Beepenabled_, true);
    bag.Write(QStringLiteral("CommPort"), static_cast<qint32>(CommPort()), static_cast<qint16>(COM1));
    bag.Write(QStringLiteral("OverTime"), OverTime(), static_cast<qint16>(kDefaultOverTime));
}

void Idec_driver::ReadProperties(platform::IPropertyBag& bag) {
    const QString name = host_ != nullptr ? host_->DisplayName() : QString();
    setCaption(bag.Read(QStringLiteral("Caption"), name).toString());
    setEnabled(To_Boolean(bag.Read(QStringLiteral("Enabled"), true)));
    setSettings(bag.Read(QStringLiteral("Settings"), kDefaultSettings).toString());
    setBeepenabled(To_Boolean(bag.Read(QStringLiteral("BeepEnabled"), true)));
    setCommPort(static_cast<int>(
        To_Whole(bag.Read(QStringLiteral("CommPort"), static_cast<qint16>(COM1)), INT32_MIN, INT32_MAX)));
    // A stored number outside 1 to 65535, however large, becomes 500; only a value that is no number fails.
    const double overTime = Round_Half_Even(
        To_Number(bag.Read(QStringLiteral("OverTime"), static_cast<qint16>(kDefaultOverTime))));
    machine_->restoreOverTime(overTime);
}

} // namespace varnok
