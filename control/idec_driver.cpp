/*
 * Implements the control widget: a fixed-size face painted by paintController with two labels,
 * whose properties forward to the port object MSComm_ and to the RequestMachine that runs
 * requests. The machine talks back through MachineHost, whose events, change notes and beeps reach
 * host_, either OwnHost for a control a Qt program made or the container's host. raise hands each
 * event to the sink and then to a Qt signal, counting nesting so release can defer deletion.
 * Setters go through putAndNotify, and Write/ReadProperties persist them with matching defaults.
 */
#include <varnok/idec_driver.h>

#include "control/about_box.h"
#include "control/controller_picture.h"
#include "core/idec_interface.h"
#include "core/text_helpers.h"
#include "core/twips.h"
#include "core/variant_convert.h"
#include "core/varnok_error.h"
#include "engine/request_machine.h"
#include "platform/com.h"
#include "serial/mscomm.h"

#include <QApplication>
#include <QFont>
#include <QLabel>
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
    // Twips are 1/1440 inch, so at 96 dpi the 1695 x 2250 twip face comes to about 113 x 150
    // pixels.
    return twipsToPixels(QSize(Idec_driver::kWidthTwips, Idec_driver::kHeightTwips), face.logicalDpiX(),
                         face.logicalDpiY());
}

// White bold label text on the face.
QFont faceFont() {
    QFont font(QStringLiteral("Verdana"));
    font.setStyleHint(QFont::SansSerif);
    // The family list gives fallbacks where Verdana is not installed.
    font.setFamilies(
        {QStringLiteral("Verdana"), QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans")});
    font.setPointSizeF(8.25);
    font.setBold(true);
    return font;
}

// Runs a put and, when it changed the property's value, emits the property's NOTIFY signal with the new
// value. A put that throws changed nothing and emits nothing.
template <typename Get, typename Notify, typename Put>
void putAndNotify(Idec_driver& control, Get get, Notify notify, Put&& put) {
    // The getter runs before and after the put; only a difference emits, so setting a property to
    // its current value sends no signal.
    const auto before = (control.*get)();
    put();
    const auto after = (control.*get)();
    if (after != before) {
        emit(control.*notify)(after);
    }
}

// A write through the Qt property system has no error channel: a value the put refuses is reported here, and
// the property keeps its old value.
void writeOrWarn(Idec_driver& control, void (Idec_driver::*put)(const QString&), const char* property,
                 const QString& value) {
    // Only VarnokError is caught; the warning names the class, object name, property and value
    // with the error's number and text.
    try {
        (control.*put)(value);
    } catch (const VarnokError& error) {
        qWarning().noquote() << QStringLiteral("%1 %2: %3 refused \"%4\": error %5, %6")
                                    .arg(QString::fromLatin1(control.metaObject()->className()),
                                         control.objectName(), QString::fromLatin1(property), value)
                                    .arg(error.number())
                                    .arg(error.text());
    }
}

} // namespace

// What the request machine asks of the control.
class Idec_driver::MachineHost : public RequestMachine::Host {
public:
    explicit MachineHost(Idec_driver& control) : control_(control) {}
    // Passes back raise's answer, false once the control has been released.
    bool raiseEvent(int dispId, const QStringList& args) override { return control_.raise(dispId, args); }
    void propertyChanged(const QString& name) override { control_.changed(name); }
    void failureBeep() override { control_.beep(); }

private:
    Idec_driver& control_;
};

// The host of a control that a Qt program made itself: the program runs, the instance is named by its
// object name, and the NOTIFY signals carry the property changes.
class Idec_driver::OwnHost : public platform::IAmbientHost {
public:
    explicit OwnHost(const Idec_driver& control) : control_(control) {}
    // A control made by a Qt program always counts as running, so a CommPort put takes the
    // close-and-reopen path.
    std::optional<bool> UserMode() override { return true; }
    QString DisplayName() override { return control_.objectName(); }
    // Nothing to pass on: the NOTIFY signals already carry changes.
    void PropertyChanged(const QString& /*name*/) override {}
    void Beep() override { QApplication::beep(); }

private:
    const Idec_driver& control_;
};

// ---------------------------------------------------------------------------------------------------------
// Life cycle

Idec_driver::Idec_driver(QWidget* parent)
    : QWidget(parent), ownHost_(new OwnHost(*this)), host_(ownHost_), machineHost_(new MachineHost(*this)),
      machine_(new RequestMachine(*machineHost_, this)), MSComm_(&machine_->comm()) {
    initialise();
}

Idec_driver::Idec_driver(platform::IAmbientHost* host, QWidget* parent)
    : QWidget(parent), host_(host), machineHost_(new MachineHost(*this)),
      machine_(new RequestMachine(*machineHost_, this)), MSComm_(&machine_->comm()) {
    // With a container host, which may be null; changes and beeps then go nowhere.
    initialise();
}

void Idec_driver::initialise() {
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
    // Positions are given in twips and converted at this screen's dpi.
    lblCaption_->move(twipsToPixels(QPoint(80, 1750), logicalDpiX(), logicalDpiY()));
    Label1_->move(twipsToPixels(QPoint(75, 1920), logicalDpiX(), logicalDpiY()));

    // Initialise, in its order.
    setEnabled(true);
    // Each default goes through its setter, so the host hears of each property as it is set.
    setSettings(kDefaultSettings);
    setBeepenabled(true);
    setCommPort(COM1);
    // restoreOverTime, the same path ReadProperties uses for a stored value.
    machine_->restoreOverTime(kDefaultOverTime);

    // Sized last, to the fixed face; resizeEvent holds it there.
    resize(faceSize(*this));
}

// Terminate does nothing of its own; in particular the port is not closed by the control.
Idec_driver::~Idec_driver() {
    // The sink is cleared and the machine stopped before anything is deleted, so no event fires
    // into a half-destroyed control.
    sink_ = nullptr;
    machine_->stop();
    // The machine goes before what it talks to.
    delete machine_;
    delete machineHost_;
    delete ownHost_;
}

void Idec_driver::release() {
    sink_ = nullptr;
    machine_->stop();
    // raiseDepth_ above zero means raise is on the stack; released_ makes it skip the Qt signal
    // and return false, and the widget is deleted only once the event loop runs again.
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
    // resize inside resizeEvent can cause another resize event; the flag stops that recursion.
    if (resizing_) {
        return;
    }
    resizing_ = true;
    const QSize fixed = faceSize(*this);
    // Any other size, from a layout or the host, snaps back to the face size.
    if (size() != fixed) {
        resize(fixed);
    }
    update();
    resizing_ = false;
}

void Idec_driver::paintEvent(QPaintEvent* /*event*/) {
    // The face: the picture of a small controller module.
    QPainter p(this);
    // Inset by one pixel so the housing's outline is not clipped at the widget's edge.
    paintController(p, QRectF(rect()).adjusted(1, 1, -1, -1));
}

// ---------------------------------------------------------------------------------------------------------
// Events and notifications

bool Idec_driver::raise(int dispId, const QStringList& args) {
    // A control released in an earlier event raises nothing more.
    if (released_) {
        return false;
    }
    // Detects deletion during the sink's handler; once the widget is gone, no member may be
    // touched, raiseDepth_ included.
    QPointer<Idec_driver> alive(this);
    ++raiseDepth_;
    if (sink_ != nullptr) {
        sink_->Event(dispId, args);
    }
    // The Qt signal follows the event, unless the host let the control go inside it.
    if (alive && !released_) {
        emitEvent(dispId, args);
    }
    if (!alive) {
        return false;
    }
    --raiseDepth_;
    // True only if the control lived through the event and was not released in it.
    return !released_;
}

void Idec_driver::emitEvent(int dispId, const QStringList& args) {
    switch (dispId) {
    case eventid::ReplyIdecBusy:
        // Busy is true only for the text "1"; missing arguments arrive as empty strings through
        // value().
        emit replyIdecBusy(args.value(0) == QLatin1String("1"));
        break;
    case eventid::ReplyIdecRead:
        emit replyIdecRead(args.value(0), args.value(1), args.value(2), args.value(3), args.value(4));
        break;
    case eventid::ReplyIdecWrite:
        emit replyIdecWrite(args.value(0), args.value(1), args.value(2), args.value(3));
        break;
    default:
        break;
    }
}

void Idec_driver::changed(const QString& property) {
    if (host_ != nullptr) {
        host_->PropertyChanged(property);
    }
}

void Idec_driver::beep() {
    // Failure beeps are dropped while BeepEnabled is off.
    if (Beepenabled_ && host_ != nullptr) {
        host_->Beep();
    }
}

// ---------------------------------------------------------------------------------------------------------
// Requests

void Idec_driver::IdecRead(QString& Reference, QString& Device, QString& Data_Type, QString& First_Operand,
                           QString& Lenght) {
    // By reference: the machine's write-backs reach the caller's strings, and through the dispatch
    // layer its arguments.
    machine_->IdecRead(Reference, Device, Data_Type, First_Operand, Lenght);
}

void Idec_driver::IdecWrite(QString& Reference, QString& Device, QString& Data_Type, QString& First_Operand,
                            QString& PLC_DATA, QString& Lenght) {
    machine_->IdecWrite(Reference, Device, Data_Type, First_Operand, PLC_DATA, Lenght);
}

// ---------------------------------------------------------------------------------------------------------
// Properties

Idec_driver::CP Idec_driver::CommPort() const {
    const short port = MSComm_->CommPort();
    // Ports 1 to 4 map to enum values 0 to 3; any other port number reads as COM1.
    return port >= 1 && port <= 4 ? static_cast<CP>(port - 1) : COM1;
}

void Idec_driver::setCommPort(int value) {
    putAndNotify(*this, &Idec_driver::CommPort, &Idec_driver::commPortChanged, [&] { putCommPort(value); });
}

void Idec_driver::putCommPort(int value) {
    // Every failure ends the setter silently; nothing done before it is undone.
    try {
        // No answer from the host (nullopt, as after Release) ends the put with nothing changed.
        const std::optional<bool> running = host_ != nullptr ? host_->UserMode() : std::nullopt;
        if (!running.has_value()) {
            return;
        }
        // A value outside COM1..COM4 changes no port number, yet the change is still reported and
        // an open port is still closed and reopened.
        const bool inRange = value >= COM1 && value <= COM4;
        if (*running) {
            bool wasOpen = false;
            // Closed while the number changes and reopened after; an error while reopening is
            // swallowed below, leaving the port closed.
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
    putAndNotify(*this, &Idec_driver::Settings, &Idec_driver::settingsChanged, [&] {
        MSComm_->setSettings(text);
        // Reported on every put, even of the same value, while the NOTIFY signal comes only on a
        // change.
        changed(QStringLiteral("Settings"));
    });
}

void Idec_driver::writeSettings(const QString& text) {
    writeOrWarn(*this, &Idec_driver::setSettings, "Settings", text);
}

QString Idec_driver::OverTime() const {
    return machine_->OverTime();
}

void Idec_driver::setOverTime(const QString& text) {
    putAndNotify(*this, &Idec_driver::OverTime, &Idec_driver::overTimeChanged,
                 [&] { machine_->setOverTime(text); });
}

void Idec_driver::writeOverTime(const QString& text) {
    writeOrWarn(*this, &Idec_driver::setOverTime, "OverTime", text);
}

bool Idec_driver::Busy_Flag() const {
    return machine_->Busy_Flag();
}

void Idec_driver::setBusy_Flag(const QVariant& value) {
    // Passed straight to the machine, with no NOTIFY signal of its own.
    machine_->setBusy_Flag(value);
}

void Idec_driver::setBeepenabled(bool value) {
    putAndNotify(*this, &Idec_driver::Beepenabled, &Idec_driver::beepenabledChanged, [&] {
        Beepenabled_ = value;
        // Reported as "BeepEnabled", the stored property's name, not the member's spelling.
        changed(QStringLiteral("BeepEnabled"));
    });
}

QString Idec_driver::Caption() const {
    return lblCaption_->text();
}

void Idec_driver::setCaption(const QString& text) {
    putAndNotify(*this, &Idec_driver::Caption, &Idec_driver::captionChanged, [&] {
        lblCaption_->setText(text);
        // Resized to fit the new text.
        lblCaption_->adjustSize();
        changed(QStringLiteral("Caption"));
    });
}

void Idec_driver::Open_Port(const QString& PortOpen, QString& Error) {
    try {
        // Text whose leading number is 1 opens the port; "0" closes it.
        MSComm_->setPortOpen(leadingDecimal(PortOpen) == 1.0);
        Error = QStringLiteral("0");
    } catch (const VarnokError& error) {
        const int number = error.number();
        // Non-negative numbers get a leading space and negative ones keep their sign: 8005 gives "
        // 8005", -1 gives "-1".
        Error = number >= 0 ? QLatin1Char(' ') + QString::number(number) : QString::number(number);
    }
}

namespace {
// One function for every control in the process.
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
    // Each third argument is the default, the same one ReadProperties passes; the caption's
    // default is the host's display name for this instance.
    const QString name = host_ != nullptr ? host_->DisplayName() : QString();
    bag.Write(QStringLiteral("Caption"), Caption(), name);
    bag.Write(QStringLiteral("Enabled"), isEnabled(), true);
    bag.Write(QStringLiteral("Settings"), Settings(), kDefaultSettings);
    bag.Write(QStringLiteral("BeepEnabled"), Beepenabled_, true);
    // Written as a 32-bit value against a 16-bit default.
    bag.Write(QStringLiteral("CommPort"), static_cast<qint32>(CommPort()), static_cast<qint16>(COM1));
    bag.Write(QStringLiteral("OverTime"), OverTime(), static_cast<qint16>(kDefaultOverTime));
}

void Idec_driver::ReadProperties(platform::IPropertyBag& bag) {
    const QString name = host_ != nullptr ? host_->DisplayName() : QString();
    // Applied through the setters, so each property read notifies the host and signals on change.
    setCaption(bag.Read(QStringLiteral("Caption"), name).toString());
    setEnabled(To_Boolean(bag.Read(QStringLiteral("Enabled"), true)));
    setSettings(bag.Read(QStringLiteral("Settings"), kDefaultSettings).toString());
    setBeepenabled(To_Boolean(bag.Read(QStringLiteral("BeepEnabled"), true)));
    // Bounded to the 32-bit range here; putCommPort then applies the COM range.
    setCommPort(static_cast<int>(
        To_Whole(bag.Read(QStringLiteral("CommPort"), static_cast<qint16>(COM1)), INT32_MIN, INT32_MAX)));
    // A stored number outside 1 to 65535, however large, becomes 500; only a value that is no number fails.
    const double overTime = Round_Half_Even(
        To_Number(bag.Read(QStringLiteral("OverTime"), static_cast<qint16>(kDefaultOverTime))));
    // The rounded number goes to restoreOverTime, and a change is signalled as a put would be.
    putAndNotify(*this, &Idec_driver::OverTime, &Idec_driver::overTimeChanged,
                 [&] { machine_->restoreOverTime(overTime); });
}

} // namespace varnok
