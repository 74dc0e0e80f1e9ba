#include "testapp/form1.h"

#include "core/idec_interface.h"
#include "core/text_helpers.h"
#include "core/twips.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QFontDatabase>
#include <QLabel>
#include <QLoggingCategory>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>

// The resource file of the program's form data; a static library needs its resources registered by hand.
static void initFormResources() {
    Q_INIT_RESOURCE(dravik);
}

// Every reply line the window shows, for a person watching a run without a display. Off by default;
// QT_LOGGING_RULES="dravik.replies.info=true" switches it on.
Q_LOGGING_CATEGORY(lcReplies, "dravik.replies", QtWarningMsg)

namespace dravik {

using varnok::Decimal_Text;
using varnok::Leading_Number;
using varnok::twipsToPixels;
using varnok::Zero_Fill;
using namespace varnok::platform;

namespace {

// Client area of the window, in twips.
constexpr int kFormWidth = 11205;
constexpr int kFormHeight = 7395;

// The twenty value labels: elements 0 to 9 in one column, 10 to 19 in the next.
constexpr int kValueLabels = 20;
constexpr int kValuesPerBlock = 10;

const QString kSeparator = QStringLiteral(" / ");
const QString kReadLow = QStringLiteral("Read_DR0-9");
const QString kReadHigh = QStringLiteral("Read_DR10-19");

// The first of these families that is installed; the window's font when none is.
QString closestFamily(const QStringList& wanted) {
    const QStringList installed = QFontDatabase::families();
    for (const QString& family : wanted) {
        if (installed.contains(family, Qt::CaseInsensitive)) {
            return family;
        }
    }
    return {};
}

} // namespace

QByteArray savedFormData() {
    initFormResources();
    QFile file(QStringLiteral(":/forms/Form1.frm"));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.readAll();
}

Form1::Form1(ComponentLoader& loader, const QByteArray& formData, QWidget* parent)
    : QWidget(parent), loader_(loader), host_(QString::fromLatin1(kControlName), true),
      endProgram_([] { QCoreApplication::exit(0); }) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Communication test program"));
    // The window's font, which every text but VAL_DR15 uses: MS Sans Serif 8.25 pt, or the closest sans
    // serif installed, so that the texts fit the places the window gives them.
    QFont windowFont = font();
    const QString family =
        closestFamily({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                       QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                       QStringLiteral("Nimbus Sans"), QStringLiteral("DejaVu Sans")});
    if (!family.isEmpty()) {
        windowFont.setFamily(family);
    }
    windowFont.setPointSizeF(8.25);
    setFont(windowFont);
    resize(twipsToPixels(QSize(kFormWidth, kFormHeight), logicalDpiX(), logicalDpiY()));
    buildControls();
    createControl(formData);
}

Form1::~Form1() {
    Timer1->stop();
    Timer2->stop();
    if (control_ != nullptr) {
        control_->Advise(nullptr);
        control_->Release();
        control_ = nullptr;
    }
}

void Form1::buildControls() {
    // Every control sits at a fixed place in twips; nothing moves when the window is resized.
    auto place = [&](QWidget* widget, const char* name, int x, int y, int w, int h) {
        widget->setObjectName(QLatin1String(name));
        widget->setGeometry(twipsToPixels(QRect(x, y, w, h), logicalDpiX(), logicalDpiY()));
    };
    auto label = [&](const char* name, const QString& text, int x, int y, int w, int h) {
        auto* l = new QLabel(text, this);
        l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        place(l, name, x, y, w, h);
        return l;
    };
    auto button = [&](const char* name, const QString& text, int x, int y, int w, int h) {
        auto* b = new QPushButton(text, this);
        b->setAutoDefault(false);
        place(b, name, x, y, w, h);
        return b;
    };

    SET = button("SET", QStringLiteral("SET Q5"), 3840, 720, 1335, 735);
    RST = button("RST", QStringLiteral("RST Q5"), 3840, 1680, 1335, 735);
    Command1 = button("Command1", QStringLiteral("END"), 3840, 2640, 1335, 735);
    READDR = button("READDR", QStringLiteral("Read DR 0-9"), 6240, 720, 1455, 735);

    HScroll1 = new QScrollBar(Qt::Horizontal, this);
    place(HScroll1, "HScroll1", 480, 3960, 5055, 375);
    HScroll1->setRange(0, 32767);
    HScroll1->setSingleStep(1);
    HScroll1->setPageStep(100);
    HScroll1->setValue(0);
    // valueChanged also fires while the thumb is dragged: the value label follows the thumb.
    HScroll1->setTracking(true);

    VAL_DR15 = label("VAL_DR15", QStringLiteral("0"), 480, 4560, 2175, 375);
    QFont big = font();
    big.setPointSize(18);
    big.setBold(true);
    VAL_DR15->setFont(big);

    Send = button("Send", QStringLiteral("Send to DR 15"), 3600, 4440, 1815, 615);
    Label2 = label("Label2", QStringLiteral("Reply on drive out command"), 360, 6000, 2535, 375);
    Lbl_Reply = label("Lbl_Reply", QString(), 3240, 6000, 7815, 375);
    Label3 = label("Label3", QStringLiteral("Reply on cont. read command"), 360, 6720, 2535, 375);
    Lbl_CRead_Reply = label("Lbl_CRead_Reply", QString(), 3240, 6720, 7935, 375);

    for (int index = 0; index < kValueLabels; ++index) {
        const bool low = index < kValuesPerBlock;
        const int row = low ? index : index - kValuesPerBlock;
        QLabel* l = label("Label1", QStringLiteral("DR%1=").arg(index, 2, 10, QLatin1Char('0')),
                          low ? 6240 : 8760, 1800 + 360 * row, 1695, 255);
        l->setProperty("index", index);
        Label1_[static_cast<std::size_t>(index)] = l;
    }

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(10);
    Timer2 = new QTimer(this);
    Timer2->setObjectName(QStringLiteral("Timer2"));
    Timer2->setInterval(20);

    connect(Timer1, &QTimer::timeout, this, [this] { Timer1_Timer(); });
    connect(Timer2, &QTimer::timeout, this, [this] { Timer2_Timer(); });
    connect(HScroll1, &QScrollBar::valueChanged, this, [this](int value) { HScroll1_Change(value); });
    connect(SET, &QPushButton::clicked, this, [this] { Pending_Command = SetQ5; });
    connect(RST, &QPushButton::clicked, this, [this] { Pending_Command = ResetQ5; });
    connect(READDR, &QPushButton::clicked, this, [this] { Pending_Command = ReadD0to9; });
    connect(Send, &QPushButton::clicked, this, [this] { Pending_Command = WriteD15; });
    connect(Command1, &QPushButton::clicked, this, [this] { Command1_Click(); });
}

bool Form1::createControl(const QByteArray& formData) {
    FormData form;
    FormDataError formError;
    if (!parseFormData(formData, &form, &formError)) {
        loadError_ = QStringLiteral("The form data of Form1 cannot be read: %1").arg(formError.message());
        return false;
    }
    ControlData* saved = form.control(QString::fromLatin1(kControlName));
    if (saved == nullptr) {
        loadError_ =
            QStringLiteral("The form data of Form1 hold no control %1.").arg(QLatin1String(kControlName));
        return false;
    }

    QString error;
    IControl* control = loader_.createControl(saved->className, &host_, this, &error);
    if (control == nullptr) {
        loadError_ = QStringLiteral("The control %1 cannot be created: %2").arg(saved->name, error);
        return false;
    }
    FormPropertyBag bag(*saved);
    DispatchError loadFailure;
    if (!control->Load(bag, &loadFailure)) {
        loadError_ = QStringLiteral("The saved properties of %1 cannot be restored: error %2 (%3)")
                         .arg(saved->name)
                         .arg(loadFailure.number)
                         .arg(loadFailure.description);
        control->Release();
        return false;
    }
    control_ = control;
    if (QWidget* face = control_->Widget()) {
        face->setObjectName(saved->name);
        face->setGeometry(twipsToPixels(QRect(1080, 840, 1695, 2250), logicalDpiX(), logicalDpiY()));
        face->show();
    }
    control_->Advise(this);
    return true;
}

void Form1::start() {
    if (control_ == nullptr) {
        return;
    }
    putProperty(control_, varnok::dispid::CommPort, 0); // COM1
    putProperty(control_, varnok::dispid::Settings, QStringLiteral("9600,e,7,1"));
    putProperty(control_, varnok::dispid::OverTime, QStringLiteral("500"));
    // The outcome of opening comes back in Error; the window does not look at it: a port that did not open
    // shows as failed requests on the reply lines.
    openPort(QStringLiteral("1"));
    Timer1->start();
    Timer2->start();
}

bool Form1::busy() {
    QVariant result;
    if (!getProperty(control_, varnok::dispid::Busy_Flag, &result)) {
        return true; // a control that cannot answer gets no request
    }
    return result.toBool();
}

void Form1::openPort(const QString& portOpen) {
    QVariantList args{portOpen, QString()};
    DispatchError error;
    control_->Invoke(varnok::dispid::Open_Port, InvokeKind::Method, args, nullptr, &error);
}

void Form1::issue(int command) {
    const QString device = QStringLiteral("0");
    QVariantList args;
    int member = varnok::dispid::IdecWrite;
    switch (command) {
    case SetQ5:
        args = {QStringLiteral("SET_Q"), device,
                QStringLiteral("q"),     QStringLiteral("5"),
                QStringLiteral("00001"), QStringLiteral("1")};
        break;
    case ResetQ5:
        args = {QStringLiteral("RST_Q"), device,
                QStringLiteral("q"),     QStringLiteral("5"),
                QStringLiteral("00000"), QStringLiteral("1")};
        break;
    case ReadD0to9:
        member = varnok::dispid::IdecRead;
        args = {kReadLow, device, QStringLiteral("D"), QStringLiteral("0"), QStringLiteral("10")};
        break;
    case WriteD15:
        args = {QStringLiteral("SEND"),
                device,
                QStringLiteral("D"),
                QStringLiteral("15"),
                Zero_Fill(VAL_DR15->text(), 5),
                QStringLiteral("1")};
        break;
    case ReadD10to19:
        member = varnok::dispid::IdecRead;
        args = {kReadHigh, device, QStringLiteral("D"), QStringLiteral("10"), QStringLiteral("10")};
        break;
    default:
        return;
    }
    DispatchError error;
    control_->Invoke(member, InvokeKind::Method, args, nullptr, &error);
}

// Issues the pending command as soon as the control is idle.
void Form1::Timer1_Timer() {
    if (control_ == nullptr || busy()) {
        return;
    }
    if (Pending_Command >= SetQ5 && Pending_Command <= ReadD10to19) {
        issue(Pending_Command);
        Pending_Command = Nothing;
    }
}

// Schedules the continuous read whenever the control is idle and nothing else waits.
void Form1::Timer2_Timer() {
    if (control_ == nullptr) {
        return;
    }
    if (!busy() && Pending_Command == Nothing) {
        Pending_Command = ReadD10to19;
    }
}

void Form1::HScroll1_Change(int value) {
    VAL_DR15->setText(Decimal_Text(static_cast<double>(value)));
}

// END: the program ends at once; the port is not closed first.
void Form1::Command1_Click() {
    ended_ = true;
    Timer1->stop();
    Timer2->stop();
    if (endProgram_) {
        endProgram_();
    }
}

void Form1::closeEvent(QCloseEvent* event) {
    Timer1->stop();
    Timer2->stop();
    if (control_ != nullptr && !ended_) {
        openPort(QStringLiteral("0"));
    }
    event->accept();
}

void Form1::Event(int dispId, const QStringList& args) {
    if (dispId == varnok::eventid::ReplyIdecRead && args.size() == 5) {
        ReplyIdecRead(args[0], args[1], args[2], args[3], args[4]);
    } else if (dispId == varnok::eventid::ReplyIdecWrite && args.size() == 4) {
        ReplyIdecWrite(args[0], args[1], args[2], args[3]);
    }
    // ReplyIdecBusy is not handled: Timer1 and Timer2 poll Busy_Flag instead.
}

void Form1::ReplyIdecWrite(const QString& User_REF, const QString& Device, const QString& DataType,
                           const QString& Error_Desc) {
    Lbl_Reply->setText(User_REF + kSeparator + Device + kSeparator + DataType + kSeparator + Error_Desc +
                       kSeparator);
    qCInfo(lcReplies).noquote() << "reply line:" << Lbl_Reply->text();
}

void Form1::ReplyIdecRead(const QString& User_REF, const QString& Device, const QString& DataType,
                          const QString& PLC_DATA, const QString& Error_Desc) {
    QLabel* line = nullptr;
    int first = 0;
    if (User_REF == kReadLow) {
        line = Lbl_Reply;
        first = 0;
    } else if (User_REF == kReadHigh) {
        line = Lbl_CRead_Reply;
        first = kValuesPerBlock;
    } else {
        return; // not one of the window's reads
    }
    if (Leading_Number(Error_Desc) == 0) {
        showValues(first, PLC_DATA);
    }
    // A failed read keeps the values shown; its PLC_DATA is the placeholder "   -1".
    line->setText(User_REF + kSeparator + Device + kSeparator + DataType + kSeparator + Error_Desc +
                  kSeparator + PLC_DATA);
    qCInfo(lcReplies).noquote() << "reply line:" << line->text();
}

void Form1::showValues(int first, const QString& PLC_DATA) {
    // Fields of five characters from the start; their number is the length / 5 rounded to the nearest whole
    // number. A block has ten labels: further fields have no label and are left out.
    const auto fields = static_cast<int>(varnok::Round_Half_Even(static_cast<double>(PLC_DATA.size()) / 5.0));
    for (int k = 0; k < fields && k < kValuesPerBlock; ++k) {
        const int index = first + k;
        const double value = Leading_Number(PLC_DATA.mid(k * 5, 5));
        label1(index)->setText(QStringLiteral("DR") + Decimal_Text(static_cast<double>(index)) +
                               QStringLiteral("= ") + Decimal_Text(value));
    }
}

} // namespace dravik
