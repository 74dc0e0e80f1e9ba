// The Port Settings page against fake controls: loading, the changed rules, Apply, the delayed load,
// failures, and where its elements sit.

#include "fake_control.h"
#include "pages/onc_port.h"
#include "pages/page_support.h"
#include "recording_host.h"

#include <QComboBox>
#include <QFontDatabase>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

using varnok::pages::ONCPort;
using varnok::platform::DispatchError;
using varnok::platform::IDispatch;
using varnok::test::FakeControl;
using varnok::test::RecordingSite;

namespace {

// Collects the current texts of lists 1 to 5 in page order: port, baud rate, data bits, parity,
// stop bits. The expected lists in the tests follow this order.
QStringList shown(const ONCPort& page) {
    QStringList texts;
    for (int n = 1; n <= 5; ++n) {
        texts << page.combo(n)->currentText();
    }
    return texts;
}

// Drops the error; tests that check an error call SetObjects themselves.
bool load(ONCPort& page, QList<IDispatch*> controls) {
    DispatchError error;
    return page.SetObjects(controls, &error);
}

// Picks item `index` of a list as a user does, with the keyboard, so that the list reports an activation.
void pick(QComboBox* combo, int index) {
    // Each arrow key moves one item, and the list emits activated for it. index must lie within
    // the list, because at either end a key press no longer moves the selection.
    while (combo->currentIndex() < index) {
        QTest::keyClick(combo, Qt::Key_Down);
    }
    while (combo->currentIndex() > index) {
        QTest::keyClick(combo, Qt::Key_Up);
    }
}

// Clears the list's line edit and types into it, the way retype does for a plain edit. This
// changes the shown text without picking an item from the list.
void typeInto(QComboBox* combo, const QString& text) {
    combo->lineEdit()->selectAll();
    QTest::keyClick(combo->lineEdit(), Qt::Key_Backspace);
    QTest::keyClicks(combo->lineEdit(), text);
}

} // namespace

TEST(OncPort, StartsWithTheItemsInOrderAndTheFirstOfEachSelected) {
    ONCPort page;
    const QList<QStringList> items = {{"COM1", "COM2", "COM3", "COM4"},
                                      {"19200", "9600", "4800", "2400", "1200"},
                                      {"7", "8"},
                                      {"Even", "Odd", "None"},
                                      {"1", "2"}};
    for (int n = 1; n <= 5; ++n) {
        QComboBox* combo = page.combo(n);
        EXPECT_EQ(combo->objectName(), QStringLiteral("Combo%1").arg(n));
        EXPECT_TRUE(combo->isEditable());
        QStringList texts;
        for (int i = 0; i < combo->count(); ++i) {
            texts << combo->itemText(i);
        }
        EXPECT_EQ(texts, items[n - 1]) << "Combo" << n;
        EXPECT_EQ(combo->currentIndex(), 0);
    }
    EXPECT_EQ(page.Caption(), QStringLiteral("Port Settings"));
    EXPECT_FALSE(page.IsChanged());
    // A 12 ms timer is already running straight after construction, before any SetObjects call;
    // the delayed-load test relies on it.
    EXPECT_EQ(page.initDelay()->interval(), 12);
    EXPECT_TRUE(page.initDelay()->isActive());
}

// The port number counts from 0, so 0 to 3 give COM1 to COM4. The settings text is read as baud,
// parity letter, data bits, stop bits, while the lists run port, baud, data bits, parity, stop
// bits: "19200,n,8,2" gives 19200, None, 8, 2. The parity letter matches in either case. "1.5"
// matches no stop-bit item, so that list keeps its first item, "1".
TEST(OncPort, LoadsPortAndSettingsOfTheFirstControl) {
    struct Case {
        int port;
        const char* settings;
        QStringList expected; // port, baud, data bits, parity, stop bits
    };
    const Case cases[] = {
        {0, "9600,e,7,1", {"COM1", "9600", "7", "Even", "1"}},
        {1, "19200,n,8,2", {"COM2", "19200", "8", "None", "2"}},
        {2, "4800,o,7,1", {"COM3", "4800", "7", "Odd", "1"}},
        {3, "2400,N,8,1", {"COM4", "2400", "8", "None", "1"}},
        {0, "1200,O,7,2", {"COM1", "1200", "7", "Odd", "2"}},
        {0, "9600,E,8,1", {"COM1", "9600", "8", "Even", "1"}},
        {1, "9600,e,7,1.5", {"COM2", "9600", "7", "Even", "1"}},
    };
    for (const Case& c : cases) {
        ONCPort page;
        RecordingSite site;
        page.SetPageSite(&site);
        FakeControl control(c.port, QString::fromLatin1(c.settings));
        ASSERT_TRUE(load(page, {&control}));
        EXPECT_EQ(shown(page), c.expected) << c.settings;
        // The page's own selections mark nothing.
        EXPECT_FALSE(page.IsChanged()) << c.settings;
        EXPECT_EQ(site.changes, 0) << c.settings;
    }
}

// Each case reloads the same control with new settings, and a field that matches no item leaves
// its list untouched. "9600,x,9,3" sets only the baud rate, and "9600,e" only baud and parity. A
// text with no comma is ignored entirely, so "9600" alone leaves 19200 shown. The port stays COM2
// because the control's port does not change.
TEST(OncPort, FieldsThatMatchNothingLeaveTheirListsAsTheyWere) {
    struct Case {
        const char* settings;
        QStringList expected;
    };
    // Each starts from a page that showed COM2, 19200, 8, Odd, 2.
    const Case cases[] = {
        {"300,e,7,1", {"COM2", "19200", "7", "Even", "1"}},
        {"9600,x,9,3", {"COM2", "9600", "8", "Odd", "2"}},
        {"9600,even,7,1", {"COM2", "9600", "8", "Even", "2"}}, // the fields are single characters
        {"9600", {"COM2", "19200", "8", "Odd", "2"}},          // no comma: no fields at all
        {"9600,e", {"COM2", "9600", "8", "Even", "2"}},
        {"", {"COM2", "19200", "8", "Odd", "2"}},
        {" 9600,e,7,1", {"COM2", "19200", "7", "Even", "1"}}, // comparisons are exact
    };
    for (const Case& c : cases) {
        ONCPort page;
        FakeControl control(1, QStringLiteral("19200,o,8,2"));
        ASSERT_TRUE(load(page, {&control}));
        control.settings = QString::fromLatin1(c.settings);
        ASSERT_TRUE(load(page, {&control}));
        EXPECT_EQ(shown(page), c.expected) << c.settings;
        EXPECT_FALSE(page.IsChanged()) << c.settings;
    }
}

// Apply writes both properties even when nothing was changed, CommPort first. The parity goes out
// as an upper-case letter, so the loaded "e" comes back as "E".
TEST(OncPort, AppliesTheShownValuesWithAnUpperCaseParityLetter) {
    ONCPort page;
    FakeControl control(0, QStringLiteral("9600,e,7,1"));
    ASSERT_TRUE(load(page, {&control}));
    DispatchError error;
    ASSERT_TRUE(page.Apply(&error));
    EXPECT_EQ(control.puts, (QStringList{"CommPort=0", "Settings=9600,E,7,1"}));
}

TEST(OncPort, AnAppliedParityIsRecognisedAtTheNextLoad) {
    ONCPort page;
    FakeControl control(0, QStringLiteral("9600,e,7,1"));
    ASSERT_TRUE(load(page, {&control}));
    pick(page.combo(4), 2); // None
    DispatchError error;
    ASSERT_TRUE(page.Apply(&error));
    ASSERT_EQ(control.settings, QStringLiteral("9600,N,7,1"));

    // A fresh page recognises the "N" written here, just as it recognises the lower-case letters.
    ONCPort fresh;
    ASSERT_TRUE(load(fresh, {&control}));
    EXPECT_EQ(fresh.combo(4)->currentText(), QStringLiteral("None"));
}

// 300 matches no baud item, so the list still shows 4800 from the first load. Apply then combines
// that with the newly loaded o, 8, 2.
TEST(OncPort, AnUnknownBaudRateKeepsThePreviousSelectionForApply) {
    ONCPort page;
    FakeControl control(0, QStringLiteral("4800,e,7,1"));
    ASSERT_TRUE(load(page, {&control}));
    control.settings = QStringLiteral("300,o,8,2");
    ASSERT_TRUE(load(page, {&control}));
    EXPECT_EQ(page.combo(2)->currentText(), QStringLiteral("4800"));
    DispatchError error;
    ASSERT_TRUE(page.Apply(&error));
    EXPECT_EQ(control.puts.last(), QStringLiteral("Settings=4800,O,8,2"));
}

// Runs for each list in turn: picking another item marks the page and reports once, and picking
// the loaded item back keeps the mark. loaded == 0 ? 1 : 0 always chooses an index different from
// the loaded one.
TEST(OncPort, PickingAnotherItemMarksThePageAndPickingBackKeepsTheMark) {
    for (int n = 1; n <= 5; ++n) {
        ONCPort page;
        RecordingSite site;
        page.SetPageSite(&site);
        FakeControl control(0, QStringLiteral("9600,e,7,1"));
        ASSERT_TRUE(load(page, {&control}));
        QComboBox* combo = page.combo(n);
        const int loaded = combo->currentIndex();

        // Picking the loaded item again is no change.
        QSignalSpy activated(combo, &QComboBox::activated);
        pick(combo, loaded == 0 ? 1 : 0);
        // The spy confirms that the change came through activation, the path a user's pick takes.
        ASSERT_FALSE(activated.isEmpty()) << "Combo" << n;
        EXPECT_TRUE(page.IsChanged()) << "Combo" << n;
        EXPECT_EQ(site.changes, 1) << "Combo" << n;

        pick(combo, loaded);
        EXPECT_TRUE(page.IsChanged()) << "Combo" << n;
    }
}

TEST(OncPort, ActivatingTheLoadedItemMarksNothing) {
    ONCPort page;
    FakeControl control(2, QStringLiteral("4800,o,8,2"));
    ASSERT_TRUE(load(page, {&control}));
    for (int n = 1; n <= 5; ++n) {
        QComboBox* combo = page.combo(n);
        // Emitting activated with the index already selected, as a reselection by the user would,
        // marks the page for no list.
        emit combo->activated(combo->currentIndex());
    }
    EXPECT_FALSE(page.IsChanged());
}

// Typed text never marks the page. At Apply, the data bits, parity and stop bits lists give their
// text as shown, with parity cut to an upper-case first letter: "mark" becomes "M", and an empty
// text leaves that field empty.
TEST(OncPort, TypedTextMarksNothingAndIsUsedAsShownWhereItCan) {
    struct Case {
        int list;
        const char* typed;
        QStringList puts; // what Apply writes to a control on COM2 with "9600,e,7,1"
    };
    const Case cases[] = {
        {3, "6", {"CommPort=1", "Settings=9600,E,6,1"}},
        {4, "mark", {"CommPort=1", "Settings=9600,M,7,1"}},
        {4, "", {"CommPort=1", "Settings=9600,,7,1"}},
        {5, "1.5", {"CommPort=1", "Settings=9600,E,7,1.5"}},
        // Typed text in the port or baud list selects no item: that value is not written.
        {1, "COM9", {"Settings=9600,E,7,1"}},
        {2, "300", {"CommPort=1"}},
        {2, "9600", {"CommPort=1"}},
    };
    for (const Case& c : cases) {
        ONCPort page;
        RecordingSite site;
        page.SetPageSite(&site);
        FakeControl control(1, QStringLiteral("9600,e,7,1"));
        ASSERT_TRUE(load(page, {&control}));
        typeInto(page.combo(c.list), QString::fromLatin1(c.typed));
        EXPECT_EQ(page.combo(c.list)->currentText(), QString::fromLatin1(c.typed));
        EXPECT_FALSE(page.IsChanged()) << c.typed;
        EXPECT_EQ(site.changes, 0) << c.typed;
        DispatchError error;
        ASSERT_TRUE(page.Apply(&error)) << c.typed;
        // Typing "9600", the text of an existing item, still leaves no baud item picked, so the
        // whole Settings put is skipped. A typed port skips only the CommPort put.
        EXPECT_EQ(control.puts, c.puts) << c.typed;
    }
}

TEST(OncPort, TypedTextIsNeverAddedToTheItems) {
    ONCPort page;
    typeInto(page.combo(2), QStringLiteral("300"));
    // Pressing Return, which by QComboBox default inserts the typed text as an item, leaves the
    // count at 5 and no "300" item.
    QTest::keyClick(page.combo(2)->lineEdit(), Qt::Key_Return);
    EXPECT_EQ(page.combo(2)->count(), 5);
    EXPECT_EQ(page.combo(2)->findText(QStringLiteral("300")), -1);
}

// The page shows the first control's values (port 2 is COM3). Apply writes those same values to
// all three controls, each getting CommPort and then Settings.
TEST(OncPort, ShowsTheFirstOfSeveralControlsAndAppliesToAllInOrder) {
    ONCPort page;
    FakeControl first(2, QStringLiteral("4800,o,8,2"));
    FakeControl second(0, QStringLiteral("9600,e,7,1"));
    FakeControl third(3, QStringLiteral("1200,n,7,1"));
    ASSERT_TRUE(load(page, {&first, &second, &third}));
    EXPECT_EQ(shown(page), (QStringList{"COM3", "4800", "8", "Odd", "2"}));
    DispatchError error;
    ASSERT_TRUE(page.Apply(&error));
    for (FakeControl* control : {&first, &second, &third}) {
        EXPECT_EQ(control->puts, (QStringList{"CommPort=2", "Settings=4800,O,8,2"}));
    }
}

// Picking index 1 selects COM2, which is written as CommPort=1. The second control takes the
// CommPort put but refuses Settings, so Apply stops there and returns false with the number and
// description copied. The third control is never written.
TEST(OncPort, ARejectedSettingsTextStopsAtThatControl) {
    ONCPort page;
    FakeControl first(0, QStringLiteral("9600,e,7,1"));
    FakeControl second;
    FakeControl third;
    second.failSettingsPut = DispatchError{380, QStringLiteral("Invalid property value")};
    ASSERT_TRUE(load(page, {&first, &second, &third}));
    pick(page.combo(1), 1);
    DispatchError error;
    EXPECT_FALSE(page.Apply(&error));
    EXPECT_EQ(error.number, 380);
    EXPECT_EQ(error.description, QStringLiteral("Invalid property value"));
    EXPECT_EQ(first.puts, (QStringList{"CommPort=1", "Settings=9600,E,7,1"}));
    EXPECT_EQ(second.puts, (QStringList{"CommPort=1"}));
    EXPECT_TRUE(third.puts.isEmpty());
}

// Unlike the General page, this page stays marked after a successful Apply. Stop-bits item 1 is
// "2", hence "9600,E,7,2".
TEST(OncPort, KeepsItsChangedStateAfterApply) {
    ONCPort page;
    FakeControl control;
    ASSERT_TRUE(load(page, {&control}));
    pick(page.combo(5), 1);
    ASSERT_TRUE(page.IsChanged());
    DispatchError error;
    ASSERT_TRUE(page.Apply(&error));
    EXPECT_TRUE(page.IsChanged());
    EXPECT_EQ(control.settings, QStringLiteral("9600,E,7,2"));
}

// SetObjects reads the control once, then the test changes the control's fields behind the page.
// The timer can fire only once the event loop runs, which happens only after SetObjects has
// loaded. Its load then picks up the new values without marking the page.
TEST(OncPort, LoadsAgainWhenTheStartTimerFires) {
    ONCPort page;
    FakeControl control(0, QStringLiteral("9600,e,7,1"));
    ASSERT_TRUE(load(page, {&control}));
    ASSERT_EQ(control.settingsGets, 1);
    control.commPort = 3;
    control.settings = QStringLiteral("2400,n,8,2");
    ASSERT_TRUE(varnok::test::waitFor([&] { return control.settingsGets == 2; }));
    EXPECT_EQ(shown(page), (QStringList{"COM4", "2400", "8", "None", "2"}));
    EXPECT_FALSE(page.initDelay()->isActive());
    EXPECT_FALSE(page.IsChanged());
    // The timer fires once only.
    QTest::qWait(50);
    // 50 ms is more than four 12 ms intervals, and still there is no third read.
    EXPECT_EQ(control.settingsGets, 2);
}

// Failing the CommPort read makes SetObjects return false with that error.
TEST(OncPort, ReadFailuresReachTheCallerOrTheSite) {
    FakeControl control;
    control.failCommPortGet = DispatchError{68, QStringLiteral("Device unavailable")};
    {
        ONCPort page;
        DispatchError error;
        EXPECT_FALSE(page.SetObjects({&control}, &error));
        EXPECT_EQ(error.number, 68);
    }
    {
        // A failure of the delayed load has no caller: the site hears of it.
        ONCPort page;
        RecordingSite site;
        page.SetPageSite(&site);
        DispatchError error;
        // Although SetObjects failed, the page still reads the controls again when the timer
        // fires, and that failure goes to PageError.
        EXPECT_FALSE(page.SetObjects({&control}, &error));
        ASSERT_TRUE(varnok::test::waitFor([&] { return !site.errors.isEmpty(); }));
        EXPECT_EQ(site.errors.first().number, 68);
    }
}

TEST(OncPort, ElementsSitAtTheirPlacesAt96Dpi) {
    ONCPort page;
    ASSERT_EQ(page.logicalDpiX(), 96);
    ASSERT_EQ(page.logicalDpiY(), 96);
    EXPECT_EQ(page.size(), QSize(320, 240)); // 4800 x 3600 twips
    auto* frame = page.findChild<QGroupBox*>(QStringLiteral("Frame1"));
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->geometry(), QRect(8, 16, 217, 161));
    // The title, like the label texts below, is compared exactly, including the two spaces before
    // the colon.
    EXPECT_EQ(frame->title(), QStringLiteral("Communication Port Settings  :"));
    EXPECT_TRUE(frame->font().bold());
    EXPECT_TRUE(frame->font().underline());
    EXPECT_EQ(frame->font().pointSizeF(), 9.0);
    EXPECT_EQ(frame->font().family(), varnok::pages::serifFamily());

    // Tops are y positions inside the frame, since each list's parent is the frame.
    const int tops[] = {37, 59, 81, 104, 125};
    for (int n = 1; n <= 5; ++n) {
        EXPECT_EQ(page.combo(n)->parentWidget(), frame);
        EXPECT_EQ(page.combo(n)->geometry(), QRect(88, tops[n - 1], 89, 21)) << "Combo" << n;
        // The lists do not take the frame's caption style.
        EXPECT_FALSE(page.combo(n)->font().bold()) << "Combo" << n;
        EXPECT_FALSE(page.combo(n)->font().underline()) << "Combo" << n;
    }
    struct LabelPlace {
        const char* text;
        QPoint at;
    };
    // Labels are found by exact text, including the doubled spaces in "Comm  Port  :". Their
    // positions are relative to the frame.
    const LabelPlace labels[] = {{"Comm  Port  :", {8, 40}},
                                 {"Baud Rate :", {20, 62}},
                                 {"Data Bits :", {25, 84}},
                                 {"Parity :", {42, 106}},
                                 {"Stop Bits :", {26, 128}}};
    const QList<QLabel*> found = frame->findChildren<QLabel*>();
    for (const LabelPlace& place : labels) {
        const auto it = std::find_if(found.begin(), found.end(),
                                     [&](QLabel* l) { return l->text() == QLatin1String(place.text); });
        ASSERT_NE(it, found.end()) << place.text;
        EXPECT_EQ((*it)->pos(), place.at) << place.text;
        EXPECT_TRUE((*it)->font().bold()) << place.text;
        EXPECT_EQ((*it)->font().family(), varnok::pages::serifFamily());
    }
}

// serifFamily() must give the first family when it is installed, otherwise the second. With
// neither installed, the test is skipped rather than failed.
TEST(OncPort, PrefersTimesNewRomanAndOtherwiseItsMetricTwin) {
    const QStringList families = QFontDatabase::families();
    const QString family = varnok::pages::serifFamily();
    if (families.contains(QStringLiteral("Times New Roman"))) {
        EXPECT_EQ(family, QStringLiteral("Times New Roman"));
    } else if (families.contains(QStringLiteral("Liberation Serif"))) {
        EXPECT_EQ(family, QStringLiteral("Liberation Serif"));
    } else {
        GTEST_SKIP() << "neither serif family is installed";
    }
}
