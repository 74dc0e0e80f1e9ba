#include "control/idec_driver.h"

#include "control/controller_picture.h"
#include "core/text_helpers.h"
#include "core/twips.h"
#include "core/variant_convert.h"
#include "core/varnok_error.h"

#include <QFont>
#include <QLoggingCategory>
#include <QPainter>
#include <QPointer>
#include <QResizeEvent>
#include <cmath>
#include <limits>

namespace varnok {

namespace {

const QString kDefaultSettings = QStringLiteral("9600,e,7,1");
constexpr int kDefaultOverTime = RequestMachine::kDefaultOverTime;

// The face's fixed size in logical pixels of the screen that shows it.
QSize faceSize(const QWidget& face) {
    return twipsToPixels(QSize(Idec_driver::kWidthTwips, Idec_driver::kHeightTwips), face.logicalDpiX(),
                         face.logicalDpiY());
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
    lblCaption_->move(twipsToPixels(QPoint(80, 1750), logicalDpiX(), logicalDpiY()));
    Label1_->move(twipsToPixels(QPoint(75, 1920), logicalDpiX(), logicalDpiY()));

    // Initialise, in its order.
    setEnabled(true);
    setSettings(kDefaultSettings);
    setBeepenabled(true);
    setCommPort(COM1);
    machine_->restoreOverTime(kDefaultOverTime);

    resize(faceSize(*this));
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
    const QSize fixed = faceSize(*this);
    if (size() != fixed) {
        resize(fixed);
    }
    update();
    resizing_ = false;
}

void Idec_driver::paintEvent(QPaintEvent* /*event*/) {
    // The face: the picture of a small controller module.
    QPainter p(this);
    paintController(p, QRectF(rect()).adjusted(1, 1, -1, -1));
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

namespace {
AboutBoxFunction aboutBox = nullptr;
} // namespace

void setAboutBoxFunction(AboutBoxFunction show) {
    aboutBox = show;
}

void Idec_driver::ShowAboutBox() {
    if (aboutBox != nullptr) {
        aboutBox(this);
    }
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
