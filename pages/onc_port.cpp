#include "pages/onc_port.h"

#include "pages/page_support.h"
#include "serial/mscomm.h"

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>

namespace varnok::pages {

namespace {

const QStringList kPorts{QStringLiteral("COM1"), QStringLiteral("COM2"), QStringLiteral("COM3"),
                         QStringLiteral("COM4")};
const QStringList kBauds{QStringLiteral("19200"), QStringLiteral("9600"), QStringLiteral("4800"),
                         QStringLiteral("2400"), QStringLiteral("1200")};
const QStringList kDataBits{QStringLiteral("7"), QStringLiteral("8")};
const QStringList kParities{QStringLiteral("Even"), QStringLiteral("Odd"), QStringLiteral("None")};
const QStringList kStopBits{QStringLiteral("1"), QStringLiteral("2")};

struct ListLayout {
    const char* name;
    int top;
    const QStringList* items;
    const char* label;
    int labelLeft;
    int labelTop;
};

// Positions in twips inside Frame1; every list is 1335 x 315 at left 1320. Listed in the order of the
// page's lists Combo1 to Combo5.
const ListLayout kLists[5] = {
    {"Combo1", 555, &kPorts, "Comm  Port  :", 120, 600},
    {"Combo2", 885, &kBauds, "Baud Rate :", 300, 930},
    {"Combo3", 1215, &kDataBits, "Data Bits :", 375, 1260},
    {"Combo4", 1560, &kParities, "Parity :", 630, 1590},
    {"Combo5", 1875, &kStopBits, "Stop Bits :", 390, 1920},
};

int parityIndex(const QString& letter) {
    // Loading recognises the letters in either case: Apply writes them in upper case, the control's
    // default holds a lower-case one.
    if (letter == QLatin1String("e") || letter == QLatin1String("E")) {
        return 0;
    }
    if (letter == QLatin1String("o") || letter == QLatin1String("O")) {
        return 1;
    }
    if (letter == QLatin1String("n") || letter == QLatin1String("N")) {
        return 2;
    }
    return -1;
}

} // namespace

ONCPort::ONCPort(QWidget* parent) : PropertyPageBase(parent, QStringLiteral("Port Settings")) {
    setObjectName(QStringLiteral("ONCPort"));

    Frame1 = new QGroupBox(QStringLiteral("Communication Port Settings  :"), this);
    Frame1->setObjectName(QStringLiteral("Frame1"));
    Frame1->setFont(serifFont(true, true));
    Frame1->setGeometry(twipsRect(this, 120, 240, 3255, 2415));

    // The lists keep the ordinary font rather than the frame's caption font; set field by field, so that
    // nothing of the caption font is inherited.
    QFont listFont = QApplication::font("QComboBox");
    listFont.setFamily(listFont.family());
    listFont.setPointSizeF(listFont.pointSizeF());
    listFont.setBold(false);
    listFont.setUnderline(false);
    for (int i = 0; i < 5; ++i) {
        const ListLayout& layout = kLists[i];
        auto* label = new QLabel(QString::fromLatin1(layout.label), Frame1);
        label->setObjectName(QStringLiteral("Label%1").arg(i + 1));
        label->setFont(serifFont(true, false));
        label->adjustSize();
        moveToTwips(label, layout.labelLeft, layout.labelTop);

        auto* combo = new QComboBox(Frame1);
        combo->setObjectName(QString::fromLatin1(layout.name));
        combo->setFont(listFont);
        // A drop-down list whose text can be typed over; typed text is never added to the items and is
        // not completed from them.
        combo->setEditable(true);
        combo->setInsertPolicy(QComboBox::NoInsert);
        combo->setCompleter(nullptr);
        // An editable QComboBox matches its text against the items when editing ends (focus leaves, Return)
        // and selects the matching item as if the user had picked it. Typed text stays typed text here until
        // the user picks from the list.
        QObject::disconnect(combo->lineEdit(), &QLineEdit::editingFinished, combo, nullptr);
        combo->setGeometry(twipsRect(this, 1320, layout.top, 1335, 315));
        combos_[i] = combo;
    }

    INIT_Delay = new QTimer(this);
    INIT_Delay->setObjectName(QStringLiteral("INIT_Delay"));
    INIT_Delay->setInterval(12);
    connect(INIT_Delay, &QTimer::timeout, this, [this] {
        INIT_Delay->stop();
        platform::DispatchError error;
        if (!load(&error)) {
            reportError(error);
        }
    });

    // Initialise: fill the lists, select the first item of each, start the delayed load.
    for (int i = 0; i < 5; ++i) {
        QComboBox* combo = combos_[i];
        combo->addItems(*kLists[i].items);
        combo->setCurrentIndex(0);
        const List list = static_cast<List>(i);
        connect(combo, &QComboBox::activated, this, [this, list] { listClicked(list); });
        connect(combo->lineEdit(), &QLineEdit::textEdited, this, [this, list] { textTyped(list); });
    }
    INIT_Delay->start();
}

void ONCPort::loadIndex(List list, int index) {
    // The index is remembered before it is selected, so the click handling finds no difference.
    remembered_[list] = static_cast<quint8>(index);
    combos_[list]->setCurrentIndex(index);
    listClicked(list);
}

bool ONCPort::load(platform::DispatchError* error) {
    if (selectedControls().isEmpty()) {
        return true;
    }
    platform::IDispatch* control = selectedControls().first();

    QVariant value;
    if (!platform::getProperty(control, QStringLiteral("CommPort"), &value, error)) {
        return false;
    }
    bool isNumber = false;
    const int port = value.toInt(&isNumber);
    if (isNumber && port >= 0 && port < kPorts.size()) {
        loadIndex(Port, port);
    }

    if (!platform::getProperty(control, QStringLiteral("Settings"), &value, error)) {
        return false;
    }
    // The fields by their places, as the serial component reads them; each one a list does not hold leaves
    // that list as it was.
    const SettingsFields fields = settingsFields(value.toString());
    if (!fields.hasComma) {
        return true; // no fields at all
    }
    if (const int index = int(kBauds.indexOf(fields.baud)); index >= 0) {
        loadIndex(Baud, index);
    }
    if (const int index = int(kDataBits.indexOf(fields.dataBits)); index >= 0) {
        loadIndex(Data, index);
    }
    if (const int index = parityIndex(fields.parity); index >= 0) {
        loadIndex(Parity, index);
    }
    // The stop bits by their first character: "1.5" shows as "1".
    if (const int index = int(kStopBits.indexOf(fields.stopBits.left(1))); index >= 0) {
        loadIndex(Stop, index);
    }
    return true;
}

void ONCPort::listClicked(List list) {
    // A pick that differs from what the last load showed marks the page; nothing unmarks it.
    if (combos_[list]->currentIndex() != remembered_[list]) {
        setChanged(true);
    }
}

void ONCPort::textTyped(List list) {
    // Typed text selects no item: the list's index goes out of range while the text stays as typed.
    QComboBox* combo = combos_[list];
    QLineEdit* edit = combo->lineEdit();
    if (combo->currentIndex() < 0) {
        return;
    }
    const QString text = edit->text();
    const int cursor = edit->cursorPosition();
    combo->setCurrentIndex(-1);
    combo->setEditText(text);
    edit->setCursorPosition(cursor);
}

bool ONCPort::Apply(platform::DispatchError* error) {
    const int port = combos_[Port]->currentIndex();
    const int baud = combos_[Baud]->currentIndex();
    const bool writePort = port >= 0 && port < kPorts.size();
    const bool writeSettings = baud >= 0 && baud < kBauds.size();
    // "9600,E,7,1": the baud rate of the picked item, then the texts shown in the parity, data-bit and
    // stop-bit lists, typed or picked, the parity reduced to its first letter in upper case.
    const QString settings = kBauds.value(baud) + QLatin1Char(',') +
                             combos_[Parity]->currentText().left(1).toUpper() + QLatin1Char(',') +
                             combos_[Data]->currentText() + QLatin1Char(',') + combos_[Stop]->currentText();

    for (platform::IDispatch* control : selectedControls()) {
        if (writePort && !platform::putProperty(control, QStringLiteral("CommPort"), port, error)) {
            return false;
        }
        if (writeSettings && !platform::putProperty(control, QStringLiteral("Settings"), settings, error)) {
            return false;
        }
    }
    // The changed state stays set: the page keeps offering the same values to apply again.
    return true;
}

} // namespace varnok::pages
