#include "control/idec_driver.h"

#include "control/controller_picture.h"
#include "core/idec_frames.h"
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

// The line trace: every frame sent and every chunk received, control characters by name. Off by default;
// QT_LOGGING_RULES="varnok.line.debug=true" switches it on.
Q_LOGGING_CATEGORY(lcLine, "varnok.line", QtWarningMsg)

namespace varnok {

namespace {

using frames::ReplyKind;

const QString kDefaultSettings = QStringLiteral("9600,e,7,1");
constexpr int kDefaultOverTime = 500;

QString readable(const QString& text) {
    QString out;
    out.reserve(text.size() + 16);
    for (const QChar c : text) {
        switch (c.unicode()) {
        case frames::ENQ:
            out += QLatin1String("<ENQ>");
            break;
        case frames::ACK:
            out += QLatin1String("<ACK>");
            break;
        case frames::CR:
            out += QLatin1String("<CR>");
            break;
        case 0x0A:
            out += QLatin1String("<LF>");
            break;
        default:
            if (c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() < 0xA0)) {
                out += QStringLiteral("<%1>").arg(c.unicode(), 2, 16, QLatin1Char('0')).toUpper();
            } else {
                out += c;
            }
        }
    }
    return out;
}

// The text of a code or flag an event carries. "0" and "1", raised on every round trip, are literals that
// cost no allocation.
QString codeText(const char* code) {
    if (code[0] == '0' && code[1] == '\0') {
        return QStringLiteral("0");
    }
    if (code[0] == '1' && code[1] == '\0') {
        return QStringLiteral("1");
    }
    return QString::fromLatin1(code);
}

// The character at 1-based `position`, or a null character past the end (Char_At without a text).
QChar charAt(const QString& text, int position) {
    return position >= 1 && position <= text.size() ? text[position - 1] : QChar();
}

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

// The result code refusing a request's device, operand and count, or nullptr when they are in range.
const char* rangeRefusal(double device, double operand, double count, const QString& dataType) {
    if (!(device >= 0 && device <= 255)) {
        return result::DeviceOutOfRange;
    }
    // Only data registers have an extended form; any other operand above 9999 does not fit the four-digit
    // operand field and would address another operand.
    if (!(operand >= 0 && operand <= 49999) || (operand > 9999 && dataType != QLatin1String("D"))) {
        return result::OperandOutOfRange;
    }
    if (!(count >= 0 && count <= 100)) {
        return result::LenghtOutOfRange;
    }
    return nullptr;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Life cycle

Idec_driver::Idec_driver(platform::IAmbientHost* host, QWidget* parent)
    : QWidget(parent), host_(host), MSComm_(new MSComm(this)) {
    setObjectName(QStringLiteral("Idec_driver"));
    setAttribute(Qt::WA_OpaquePaintEvent, false);

    Drout_Overtime_.setSingleShot(true);
    Drout_Overtime_.setTimerType(Qt::PreciseTimer);
    Drout_Overtime_.setInterval(kDefaultOverTime);
    connect(&Drout_Overtime_, &QTimer::timeout, this, &Idec_driver::onOverTime);
    connect(MSComm_, &MSComm::OnComm, this, &Idec_driver::onComm);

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
    OverTime_ = kDefaultOverTime;
    Drout_Overtime_.setInterval(OverTime_);

    resize(faceSize(*this));
}

// Terminate does nothing of its own; in particular the port is not closed by the control.
Idec_driver::~Idec_driver() {
    sink_ = nullptr;
    Drout_Overtime_.stop();
}

void Idec_driver::release() {
    sink_ = nullptr;
    Drout_Overtime_.stop();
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

bool Idec_driver::raiseBusy(const char* value) {
    return raise(eventid::ReplyIdecBusy, {codeText(value)});
}

bool Idec_driver::raiseRead(const QString& ref, const QString& device, const QString& dataType,
                            const QString& plcData, const QString& code) {
    return raise(eventid::ReplyIdecRead, {ref, device, dataType, plcData, code});
}

bool Idec_driver::raiseWrite(const QString& ref, const QString& device, const QString& dataType,
                             const QString& code) {
    return raise(eventid::ReplyIdecWrite, {ref, device, dataType, code});
}

void Idec_driver::changed(const QString& property) {
    if (host_ != nullptr) {
        host_->PropertyChanged(property);
    }
}

void Idec_driver::beep() {
    if (Beepenabled_ && host_ != nullptr) {
        host_->Beep();
    }
}

// Sets the busy flag, tells the host, and announces it.
bool Idec_driver::setBusy(bool busy) {
    busy_ = busy;
    changed(QStringLiteral("Busy_Flag"));
    return raiseBusy(busy ? "1" : "0");
}

// ---------------------------------------------------------------------------------------------------------
// Requests

void Idec_driver::IdecRead(QString& Reference, QString& Device, QString& Data_Type, QString& First_Operand,
                           QString& Lenght) {
    if (busy_) {
        raiseRead(Reference, Device, Data_Type, QString::fromLatin1(kNoData),
                  QString::fromLatin1(result::Busy));
        return;
    }
    // The caller's texts may be changed by a handler of an event raised below; refusals report them as
    // they stand when raised.
    const QString ref = Reference;
    try {
        Current_Reference_ = Reference;
        const double device = Leading_Number(Device);
        const double operand = Leading_Number(First_Operand);
        const double count = Leading_Number(Lenght);
        if (const char* refusal = rangeRefusal(device, operand, count, Data_Type)) {
            raiseRead(Reference, Device, Data_Type, QString::fromLatin1(kNoData),
                      QString::fromLatin1(refusal));
            return;
        }
        if (count == 0) {
            Lenght = QStringLiteral("1");
        }
        // The numbers just read are the ones the frame needs; the texts are not read a second time.
        const QString frame = frames::Build_Read_Frame(device, Data_Type, operand, count == 0 ? 1 : count);
        if (!setBusy(true)) {
            return;
        }
        Send_Frame(frame);
    } catch (const VarnokError&) {
        raiseRead(ref, Device, Data_Type, QString::fromLatin1(kNoData),
                  QString::fromLatin1(result::ReadPrepareError));
    }
}

void Idec_driver::IdecWrite(QString& Reference, QString& Device, QString& Data_Type, QString& First_Operand,
                            QString& PLC_DATA, QString& Lenght) {
    const QString ref = Reference;
    // Read the values first: a Lenght that is not a whole number text from 0 to 110 ends the call here.
    std::vector<float> values;
    try {
        const std::int64_t k = Strict_Whole(Lenght, 0, 255);
        if (k > 110) {
            throw overflowError();
        }
        QString data = PLC_DATA;
        data.reserve(data.size() + 5 * (k + 1));
        for (std::int64_t i = 0; i <= k; ++i) {
            data += QLatin1String("00000");
        }
        values.reserve(static_cast<size_t>(k) + 1);
        for (std::int64_t i = 0; i <= k; ++i) {
            // Values are held in single precision; one beyond its range is an overflow.
            const double value = Leading_Number(data.mid(static_cast<int>(5 * i), 5));
            if (!(std::fabs(value) <= std::numeric_limits<float>::max())) {
                throw overflowError();
            }
            values.push_back(static_cast<float>(value));
        }
    } catch (const VarnokError&) {
        raiseWrite(ref, Device, Data_Type, QString::fromLatin1(result::WritePrepareError));
        return;
    }

    if (busy_) {
        raiseWrite(Reference, Device, Data_Type, QString::fromLatin1(result::Busy));
        return;
    }

    try {
        Current_Reference_ = Reference;
        const double device = Leading_Number(Device);
        const double operand = Leading_Number(First_Operand);
        const double count = Leading_Number(Lenght);
        if (const char* refusal = rangeRefusal(device, operand, count, Data_Type)) {
            raiseWrite(Reference, Device, Data_Type, QString::fromLatin1(refusal));
            return;
        }
        if (count == 0) {
            Lenght = QStringLiteral("1");
        }

        Alias_Flag_ = false;
        if (frames::Alias_Forward(Data_Type)) {
            Alias_Flag_ = true;
        }

        QString dataField;
        const frames::WriteEncoding encoding = frames::Write_Encoding_Of(Data_Type);
        switch (encoding) {
        case frames::WriteEncoding::NotWritable:
            raiseWrite(Reference, Device, Data_Type, QString::fromLatin1(result::NotWritable));
            return;
        case frames::WriteEncoding::Bit:
            if (values[0] != 0.0f && values[0] != 1.0f) {
                raiseWrite(Reference, Device, Data_Type, QString::fromLatin1(result::BitValueNotBinary));
                return;
            }
            dataField = values[0] == 0.0f ? QStringLiteral("0") : QStringLiteral("1");
            break;
        default: {
            const int words = frames::Write_Word_Count(Leading_Number(Lenght));
            if (words < 0 || words > static_cast<int>(values.size())) {
                throw overflowError();
            }
            dataField.reserve(4 * words);
            for (int i = 0; i < words; ++i) {
                dataField += frames::Encode_Word(encoding, values[static_cast<size_t>(i)]);
            }
        }
        }

        const QString frame = frames::Build_Write_Frame(Device, Data_Type, First_Operand, Lenght, dataField);
        if (!setBusy(true)) {
            return;
        }
        Send_Frame(frame);
    } catch (const VarnokError&) {
        raiseWrite(ref, Device, Data_Type, QString::fromLatin1(result::WritePrepareError));
    }
}

void Idec_driver::Send_Frame(const QString& frame) {
    Last_Command_ = frame;
    Drout_Overtime_.start(OverTime_);
    qCDebug(lcLine).noquote() << "sent" << readable(frame);
    try {
        MSComm_->setOutput(frame);
    } catch (const VarnokError& error) {
        qCDebug(lcLine).noquote() << "send failed:" << error.number() << error.text();
        beep();
        raiseWrite(Current_Reference_, QString(), QString(), QString::fromLatin1(result::SendFailed));
    }
}

// ---------------------------------------------------------------------------------------------------------
// Replies

void Idec_driver::onComm() {
    if (MSComm_->CommEvent() == commevent::Receive) {
        Check_Reply(Last_Command_);
    }
}

void Idec_driver::Check_Reply(QString& lastCommand) {
    const QString chunk = MSComm_->Input();
    if (!chunk.isEmpty()) {
        qCDebug(lcLine).noquote() << "received" << readable(chunk);
    }
    Rx_Buffer_ += chunk;
    if (Rx_Buffer_.size() > kRxBufferLimit) {
        // A line that never ends its frame must not grow memory: keep the newest characters only. The
        // request still ends by its timeout, or by the next CR as an unrecognised reply.
        Rx_Buffer_.remove(0, Rx_Buffer_.size() - kRxBufferLimit);
    }
    if (!Rx_Buffer_.endsWith(QChar(frames::CR))) {
        return;
    }
    Drout_Overtime_.stop();

    // Everything reported about this reply is taken now: a handler of an event raised below may start the
    // next request, which must not change what this reply reports.
    const QString reply = Rx_Buffer_;
    const QString command = lastCommand;
    const QString ref = Current_Reference_;
    const bool isWrite = charAt(command, 5) == u'W';
    const QString device = frames::Device_Text(command);
    const QString dataType = frames::Map_DataType_Back(frames::Char_At(command, 6), Alias_Flag_);
    const auto noData = [] { return QString::fromLatin1(kNoData); };

    auto closeRequest = [this]() {
        Rx_Buffer_.clear();
        return setBusy(false);
    };
    auto unrecognised = [&]() {
        beep();
        bool alive =
            isWrite ? raiseWrite(ref, device, dataType, QString::fromLatin1(result::WriteUnrecognisedReply))
                    : raiseRead(ref, device, dataType, noData(),
                                QString::fromLatin1(result::ReadUnrecognisedReply));
        if (alive) {
            closeRequest();
        }
    };

    switch (frames::Classify_Reply(reply)) {
    case ReplyKind::Good:
        if (frames::Reply_BCC_Matches(reply)) {
            switch (Decode_Reply(command, reply)) {
            case Decoded::NoFit:
                unrecognised();
                return;
            case Decoded::Reported:
                closeRequest();
                return;
            case Decoded::Gone:
                return;
            }
        } else {
            beep();
            if (!closeRequest()) {
                return;
            }
            if (isWrite) {
                raiseWrite(ref, device, dataType, QString::fromLatin1(result::WriteBadBCC));
            } else {
                raiseRead(ref, device, dataType, noData(), QString::fromLatin1(result::ReadBadBCC));
            }
        }
        return;
    case ReplyKind::Error: {
        beep();
        const QString code = frames::Error_Code_Of(reply);
        static const char* const writeCodes[] = {result::WriteError06, result::WriteError07,
                                                 result::WriteError08};
        static const char* const readCodes[] = {result::ReadError06, result::ReadError07,
                                                result::ReadError08};
        int index = -1;
        if (code == QLatin1String("06")) {
            index = 0;
        } else if (code == QLatin1String("07")) {
            index = 1;
        } else if (code == QLatin1String("08")) {
            index = 2;
        }
        bool alive = true;
        if (index >= 0) {
            alive = isWrite
                        ? raiseWrite(ref, device, dataType, QString::fromLatin1(writeCodes[index]))
                        : raiseRead(ref, device, dataType, noData(), QString::fromLatin1(readCodes[index]));
        }
        if (alive) {
            closeRequest();
        }
        return;
    }
    case ReplyKind::Unrecognised:
        unrecognised();
        return;
    }
}

Idec_driver::Decoded Idec_driver::Decode_Reply(const QString& command, const QString& reply) {
    const QChar letter = charAt(command, 5);
    const QString device = frames::Device_Text(reply);
    const QString dataType = frames::Map_DataType_Back(frames::Char_At(command, 6), Alias_Flag_);
    if (letter == u'R') {
        const frames::DecodedRead decoded = frames::Decode_Read_Data(command, reply);
        if (!decoded.fits) {
            return Decoded::NoFit;
        }
        return raiseRead(Current_Reference_, device, dataType, decoded.plcData, codeText(result::Success))
                   ? Decoded::Reported
                   : Decoded::Gone;
    }
    if (letter == u'W') {
        return raiseWrite(Current_Reference_, device, dataType, codeText(result::Success)) ? Decoded::Reported
                                                                                           : Decoded::Gone;
    }
    return Decoded::Reported;
}

void Idec_driver::onOverTime() {
    // The request's values are taken before anything is raised, so that a request started from the busy
    // event is not reported in place of the one that timed out.
    const QString ref = Current_Reference_;
    const QString device =
        Decimal_Text(Leading_Number(QStringLiteral("&H") + frames::Mid(Last_Command_, 2, 2)));
    const QString dataType = frames::Map_DataType_Back(frames::Char_At(Last_Command_, 6), Alias_Flag_);
    const QString letter = frames::Char_At(Last_Command_, 5);

    Drout_Overtime_.stop();
    Rx_Buffer_.clear();
    if (!setBusy(false)) {
        return;
    }
    beep();
    if (letter == QLatin1String("R")) {
        raiseRead(ref, device, dataType, QString::fromLatin1(kNoData),
                  QString::fromLatin1(result::ReadTimeout));
    } else if (letter == QLatin1String("W")) {
        raiseWrite(ref, device, dataType, QString::fromLatin1(result::WriteTimeout));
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

QString Idec_driver::OverTime() const {
    return Decimal_Text(static_cast<double>(OverTime_));
}

void Idec_driver::setOverTime(const QString& text) {
    const double lenient = Leading_Number(text);
    int value = kDefaultOverTime;
    if (lenient >= 1 && lenient <= 65535) {
        const double whole = Round_Half_Even(Strict_Number(text));
        if (!(whole >= 1 && whole <= 65535)) {
            throw overflowError();
        }
        value = static_cast<int>(whole);
    }
    OverTime_ = value;
    // A running countdown restarts with the new length (the interval always equals OverTime).
    Drout_Overtime_.setInterval(OverTime_);
    changed(QStringLiteral("OverTime"));
}

void Idec_driver::setBusy_Flag(const QVariant& value) {
    busy_ = To_Boolean(value);
    changed(QStringLiteral("Busy_Flag"));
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
    OverTime_ = overTime >= 1 && overTime <= 65535 ? static_cast<int>(overTime) : kDefaultOverTime;
    Drout_Overtime_.setInterval(OverTime_);
}

} // namespace varnok
