// The property-page host with the real pages: the Apply button follows the pages' changed state, Apply,
// OK and Cancel, and failures shown with their numbers.

#include "fake_control.h"
#include "pages/onc_general.h"
#include "pages/onc_port.h"
#include "platform/page_host.h"
#include "recording_host.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

using varnok::pages::ONCGeneral;
using varnok::pages::ONCPort;
using varnok::platform::DispatchError;
using varnok::platform::PropertyPageHost;
using varnok::test::FakeControl;

namespace {

struct Fixture {
    ONCGeneral* general = new ONCGeneral;
    ONCPort* port = new ONCPort;
    PropertyPageHost host{{general, port}};
    QList<DispatchError> shownErrors;

    Fixture() {
        host.setErrorHandler([this](const DispatchError& error) { shownErrors << error; });
        // The port page loads again 12 ms after it is made. Let that pass first, as it does before any user
        // can act: a pick made before it would be undone by it, and the test would race the timer.
        EXPECT_TRUE(QTest::qWaitFor([this] { return !port->initDelay()->isActive(); }, 5000));
    }
    void pickNextPort() { QTest::keyClick(port->combo(1), Qt::Key_Down); }
    void typeCaption(const QString& text) {
        general->captionEdit()->selectAll();
        QTest::keyClicks(general->captionEdit(), text);
    }
};

} // namespace

TEST(PageHost, ShowsOneTabPerPageAndLoadsThemFromTheSelection) {
    Fixture f;
    FakeControl control(2, QStringLiteral("4800,o,8,2"), QStringLiteral("Pump"));
    ASSERT_TRUE(f.host.setObjects({&control}));
    ASSERT_EQ(f.host.tabs()->count(), 2);
    EXPECT_EQ(f.host.tabs()->tabText(0), QStringLiteral("General"));
    EXPECT_EQ(f.host.tabs()->tabText(1), QStringLiteral("Port Settings"));
    EXPECT_EQ(f.general->captionEdit()->text(), QStringLiteral("Pump"));
    EXPECT_EQ(f.port->combo(1)->currentText(), QStringLiteral("COM3"));
    EXPECT_FALSE(f.host.applyButton()->isEnabled());
}

TEST(PageHost, ApplyIsEnabledWhileAnyPageHoldsChanges) {
    Fixture f;
    FakeControl control;
    ASSERT_TRUE(f.host.setObjects({&control}));
    f.host.show();

    f.typeCaption(QStringLiteral("Tank"));
    EXPECT_TRUE(f.host.applyButton()->isEnabled());
    QTest::mouseClick(f.host.applyButton(), Qt::LeftButton);
    EXPECT_EQ(control.puts, QStringList{QStringLiteral("Caption=Tank")});
    // The General page clears its mark on Apply.
    EXPECT_FALSE(f.host.applyButton()->isEnabled());

    f.pickNextPort();
    EXPECT_TRUE(f.host.applyButton()->isEnabled());
    QTest::mouseClick(f.host.applyButton(), Qt::LeftButton);
    EXPECT_EQ(control.puts.mid(1), (QStringList{"CommPort=1", "Settings=9600,E,7,1"}));
    // The Port Settings page does not clear its own mark; the host does after the successful Apply.
    EXPECT_FALSE(f.port->IsChanged());
    EXPECT_FALSE(f.host.applyButton()->isEnabled());
    EXPECT_TRUE(f.shownErrors.isEmpty());
}

// After a successful Apply the host has cleared the page's changed state: neither a second Apply nor OK
// writes the same values again, while a new pick marks the page anew.
TEST(PageHost, AfterASuccessfulApplyOnlyANewPickIsWritten) {
    Fixture f;
    FakeControl control;
    ASSERT_TRUE(f.host.setObjects({&control}));
    f.host.show();
    f.pickNextPort();
    QTest::mouseClick(f.host.applyButton(), Qt::LeftButton);
    ASSERT_EQ(control.puts, (QStringList{"CommPort=1", "Settings=9600,E,7,1"}));
    EXPECT_TRUE(f.host.applyChanges());
    EXPECT_EQ(control.puts.size(), 2);

    f.pickNextPort();
    EXPECT_TRUE(f.port->IsChanged());
    EXPECT_TRUE(f.host.applyButton()->isEnabled());
    QTest::mouseClick(f.host.applyButton(), Qt::LeftButton);
    EXPECT_EQ(control.puts.mid(2), (QStringList{"CommPort=2", "Settings=9600,E,7,1"}));

    QTest::mouseClick(f.host.okButton(), Qt::LeftButton);
    EXPECT_EQ(control.puts.size(), 4);
    EXPECT_EQ(f.host.result(), QDialog::Accepted);
}

TEST(PageHost, OkAppliesOnlyChangedPagesAndCloses) {
    Fixture f;
    FakeControl control;
    ASSERT_TRUE(f.host.setObjects({&control}));
    f.host.show();
    f.pickNextPort();
    QTest::mouseClick(f.host.okButton(), Qt::LeftButton);
    EXPECT_EQ(control.puts, (QStringList{"CommPort=1", "Settings=9600,E,7,1"}));
    EXPECT_EQ(f.host.result(), QDialog::Accepted);
    EXPECT_FALSE(f.host.isVisible());
}

TEST(PageHost, AFailureIsShownWithItsNumberAndKeepsTheWindowOpen) {
    Fixture f;
    FakeControl control;
    control.failSettingsPut = DispatchError{380, QStringLiteral("Invalid property value")};
    ASSERT_TRUE(f.host.setObjects({&control}));
    f.host.show();
    f.host.tabs()->setCurrentIndex(0);
    f.pickNextPort();
    QTest::mouseClick(f.host.okButton(), Qt::LeftButton);
    ASSERT_EQ(f.shownErrors.size(), 1);
    EXPECT_EQ(f.shownErrors.first().number, 380);
    EXPECT_EQ(f.shownErrors.first().description, QStringLiteral("Invalid property value"));
    EXPECT_TRUE(f.host.isVisible());
    EXPECT_EQ(f.host.tabs()->currentWidget(), f.port);
    // A failed Apply keeps the page's changed state.
    EXPECT_TRUE(f.port->IsChanged());
    EXPECT_TRUE(f.host.applyButton()->isEnabled());
}

TEST(PageHost, CancelWritesNothing) {
    Fixture f;
    FakeControl control;
    ASSERT_TRUE(f.host.setObjects({&control}));
    f.host.show();
    f.typeCaption(QStringLiteral("Tank"));
    f.pickNextPort();
    QTest::mouseClick(f.host.cancelButton(), Qt::LeftButton);
    EXPECT_EQ(f.host.result(), QDialog::Rejected);
    EXPECT_TRUE(control.puts.isEmpty());
}

TEST(PageHost, ShowsAFailureWhileLoading) {
    Fixture f;
    FakeControl control;
    control.failCommPortGet = DispatchError{68, QStringLiteral("Device unavailable")};
    EXPECT_FALSE(f.host.setObjects({&control}));
    ASSERT_FALSE(f.shownErrors.isEmpty());
    EXPECT_EQ(f.shownErrors.first().number, 68);
}

namespace {

// How the user leaves a list after typing into it.
enum class Leave { Tab, Return, Apply, Ok };

const char* name(Leave leave) {
    switch (leave) {
    case Leave::Tab:
        return "Tab";
    case Leave::Return:
        return "Return";
    case Leave::Apply:
        return "Apply";
    case Leave::Ok:
        break;
    }
    return "OK";
}

// Shows the host on the Port Settings tab, types `text` into list `number` as a user does (the list has the
// keyboard focus), then leaves it.
void typeAndLeave(Fixture& f, int number, const QString& text, Leave leave) {
    f.host.show();
    f.host.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f.host));
    f.host.tabs()->setCurrentWidget(f.port);
    QComboBox* combo = f.port->combo(number);
    combo->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(combo->lineEdit()->hasFocus());
    combo->lineEdit()->selectAll();
    QTest::keyClicks(combo->lineEdit(), text);
    switch (leave) {
    case Leave::Tab:
        QTest::keyClick(combo->lineEdit(), Qt::Key_Tab);
        ASSERT_FALSE(combo->lineEdit()->hasFocus());
        break;
    case Leave::Return:
        // Return ends the editing and reaches the window's default button, OK.
        QTest::keyClick(combo->lineEdit(), Qt::Key_Return);
        break;
    case Leave::Apply:
        QTest::mouseClick(f.host.applyButton(), Qt::LeftButton);
        break;
    case Leave::Ok:
        QTest::mouseClick(f.host.okButton(), Qt::LeftButton);
        break;
    }
}

} // namespace

// Text typed into a list stays typed text when the list loses the focus: it is not matched against the
// items, so it neither marks the page nor counts as a pick of the baud or port list.
TEST(PageHost, TypedTextThatMatchesAnItemIsNoPickWhenTheListIsLeft) {
    // Apply is not among the ways out here: with nothing picked it is disabled.
    for (const Leave leave : {Leave::Tab, Leave::Return, Leave::Ok}) {
        SCOPED_TRACE(name(leave));
        Fixture f;
        FakeControl control(0, QStringLiteral("9600,e,7,1"));
        ASSERT_TRUE(f.host.setObjects({&control}));
        typeAndLeave(f, 2, QStringLiteral("19200"), leave);
        EXPECT_FALSE(f.port->IsChanged());
        EXPECT_FALSE(f.host.applyButton()->isEnabled());
        EXPECT_EQ(f.port->combo(2)->currentIndex(), -1);
        EXPECT_EQ(f.port->combo(2)->currentText(), QStringLiteral("19200"));
        EXPECT_TRUE(control.puts.isEmpty());
    }
}

// With picks in the port and data-bit lists and a baud rate typed: the port is written, the settings (and
// with them the picked data bits) are not, because the baud list has no item selected.
TEST(PageHost, TypedBaudTextWritesNoSettingsAtApplyOrOk) {
    for (const Leave leave : {Leave::Return, Leave::Apply, Leave::Ok}) {
        SCOPED_TRACE(name(leave));
        Fixture f;
        FakeControl control(0, QStringLiteral("9600,e,7,1"));
        ASSERT_TRUE(f.host.setObjects({&control}));
        f.host.tabs()->setCurrentWidget(f.port);
        f.pickNextPort();
        QTest::keyClick(f.port->combo(3), Qt::Key_Down);
        ASSERT_EQ(f.port->combo(3)->currentText(), QStringLiteral("8"));
        typeAndLeave(f, 2, QStringLiteral("4800"), leave);
        EXPECT_EQ(control.puts, QStringList{QStringLiteral("CommPort=1")});
        EXPECT_EQ(control.settings, QStringLiteral("9600,e,7,1"));
        EXPECT_TRUE(f.shownErrors.isEmpty());
        EXPECT_EQ(f.host.isVisible(), leave == Leave::Apply);
    }
}
