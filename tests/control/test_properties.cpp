// Port and behaviour properties, the life cycle, and property persistence of the control.

#include "control/idec_driver_internals.h"
#include <varnok/idec_driver.h>

#include "recording_host.h"
#include "scripted_line.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QMap>
#include <QPointer>
#include <QResizeEvent>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <gtest/gtest.h>

using namespace varnok;
using varnok::test::RecordingHost;
using varnok::test::ScriptedLine;

namespace {

// A property bag over a map; records the order of reads and writes.
class MapBag : public platform::IPropertyBag {
public:
    // Stored keys. Read returns the stored value when the key is present and the caller's default
    // otherwise, so an empty bag hands back every default.
    QMap<QString, QVariant> values;
    QStringList reads;
    // Each entry is "name=value|default", so a test can check the order of keys, the value saved
    // and the default passed with it.
    QStringList writes;
    QVariant Read(const QString& name, const QVariant& defaultValue) override {
        reads << name;
        return values.contains(name) ? values.value(name) : defaultValue;
    }
    // Stores the value even when it equals the default, so reading the same bag later returns
    // exactly what was saved.
    void Write(const QString& name, const QVariant& value, const QVariant& defaultValue) override {
        writes << name + "=" + value.toString() + "|" + defaultValue.toString();
        values[name] = value;
    }
};

// Fixture that gives the control a ScriptedLine as its line backend, so opens, closes and setting
// changes are recorded as text in line->calls and no real device is touched.
class Properties : public ::testing::Test {
protected:
    void SetUp() override {
        driver = new Idec_driver(&host);
        driver->setEventSink(&host);
        line = new ScriptedLine;
        // The unique_ptr hands the line to the comm object. The raw pointer kept in the fixture
        // stays usable only while the driver lives, which is why TearDown deletes only the driver.
        IdecDriverInternals::comm(*driver).setBackend(std::unique_ptr<LineBackend>(line));
        // Drops the notifications the constructor raised, so each test's log holds only its own.
        host.clear();
    }
    void TearDown() override { delete driver; }

    RecordingHost host;
    Idec_driver* driver = nullptr;
    ScriptedLine* line = nullptr;
};

TEST(Initialise, SetsDefaultsAndNotifiesThePuts) {
    RecordingHost host;
    Idec_driver driver(&host);
    // The constructor's puts notify in this order. OverTime and Caption get their values without a
    // notification.
    EXPECT_EQ(host.log, QStringList({"changed Settings", "changed BeepEnabled", "changed CommPort"}));
    EXPECT_TRUE(driver.isEnabled());
    EXPECT_EQ(driver.Settings(), QStringLiteral("9600,e,7,1"));
    EXPECT_TRUE(driver.Beepenabled());
    EXPECT_EQ(driver.CommPort(), COM1);
    EXPECT_EQ(driver.OverTime(), QStringLiteral("500"));
    // The OverTime text "500" also sets the interval of the Drout_Overtime timer, which is idle
    // right after construction.
    EXPECT_EQ(IdecDriverInternals::Drout_Overtime(driver).interval(), 500);
    EXPECT_FALSE(IdecDriverInternals::Drout_Overtime(driver).isActive());
    EXPECT_FALSE(driver.Busy_Flag());
    EXPECT_EQ(driver.Caption(), QStringLiteral("Idec"));
    EXPECT_FALSE(IdecDriverInternals::comm(driver).PortOpen());
}

TEST(Initialise, HostWithoutRunModeLeavesThePortAtOne) {
    RecordingHost host;
    host.userMode = std::nullopt;
    Idec_driver driver(&host);
    // When the host reports no run mode, the CommPort notification is missing and the component's
    // port stays at 1.
    EXPECT_EQ(host.log, QStringList({"changed Settings", "changed BeepEnabled"}));
    EXPECT_EQ(IdecDriverInternals::comm(driver).CommPort(), 1);
}

TEST_F(Properties, CommPortPutAtRunTimeReopensAnOpenPort) {
    QString error;
    // Open_Port takes text: "1" opens, "0" closes, and an error of "0" means the call succeeded.
    driver->Open_Port("1", error);
    ASSERT_EQ(error, QStringLiteral("0"));
    // Forgets the open call, so only the put's closing and reopening is checked.
    line->calls.clear();
    driver->setCommPort(COM3);
    EXPECT_EQ(driver->CommPort(), COM3);
    // The enum value is the component's port minus one: COM3 is port 3.
    EXPECT_EQ(IdecDriverInternals::comm(*driver).CommPort(), 3);
    EXPECT_TRUE(IdecDriverInternals::comm(*driver).PortOpen());
    // Closed once on the old port, opened once on the new one.
    EXPECT_EQ(line->calls, QStringList({"close", "open " + deviceForPort(3)}));

    // Out of range: the number stays, the port is closed and reopened, the notification still goes out.
    host.clear();
    // -1 and 4 lie outside the enum values 0 to 3 (COM1 to COM4). Each still closes and reopens
    // the line on port 3.
    for (int v : {-1, 4}) {
        line->calls.clear();
        driver->setCommPort(v);
        EXPECT_EQ(driver->CommPort(), COM3);
        EXPECT_TRUE(IdecDriverInternals::comm(*driver).PortOpen());
        EXPECT_EQ(line->calls, QStringList({"close", "open " + deviceForPort(3)})) << v;
    }
    // One notification for each put, even though neither number was kept.
    EXPECT_EQ(host.log, QStringList({"changed CommPort", "changed CommPort"}));

    // A closed port stays closed.
    driver->Open_Port("0", error);
    line->calls.clear();
    driver->setCommPort(COM2);
    EXPECT_TRUE(line->calls.isEmpty());
    EXPECT_FALSE(IdecDriverInternals::comm(*driver).PortOpen());
}

TEST_F(Properties, CommPortPutFailureIsSilentAndKeepsTheNewNumber) {
    QString error;
    driver->Open_Port("1", error);
    // From here every open of the line fails. The put swallows the failure and keeps COM2, and the
    // next Open_Port reports the component's number " 8010", with its leading space.
    line->refuseOpen = true;
    driver->setCommPort(COM2);
    EXPECT_EQ(driver->CommPort(), COM2);
    EXPECT_FALSE(IdecDriverInternals::comm(*driver).PortOpen());
    driver->Open_Port("1", error);
    EXPECT_EQ(error, QStringLiteral(" 8010"));
}

TEST_F(Properties, CommPortPutAtDesignTimeNeverOpensOrCloses) {
    // Design time: the put stores the number and notifies, and never reaches the line.
    host.userMode = false;
    driver->setCommPort(COM4);
    EXPECT_EQ(driver->CommPort(), COM4);
    EXPECT_FALSE(IdecDriverInternals::comm(*driver).PortOpen());
    EXPECT_TRUE(line->calls.isEmpty());
    EXPECT_EQ(host.log, QStringList({"changed CommPort"}));
}

TEST_F(Properties, CommPortMapsComponentPortsOneToOne) {
    // The component itself refuses numbers beyond 4, so a control never sees one; 1 to 4 map one to one.
    for (short port = 1; port <= 4; ++port) {
        IdecDriverInternals::comm(*driver).setCommPort(port);
        EXPECT_EQ(driver->CommPort(), port - 1);
    }
    // Port 5 is refused inside the component with a VarnokError, so the control's property never
    // has to map it.
    EXPECT_THROW(IdecDriverInternals::comm(*driver).setCommPort(5), VarnokError);
}

TEST_F(Properties, OpenPortReadsALeadingNumber) {
    struct Case {
        QString text;
        bool open;
    };
    // Only a leading number of 1 opens. For example "1abc", " 1" and "1e0" read as 1, while "2",
    // "-1", "" and "abc" leave the port closed, and every case still reports "0".
    const Case cases[] = {{"1", true},  {"1.0", true}, {" 1", true},   {"1abc", true}, {"0", false},
                          {"2", false}, {"", false},   {"abc", false}, {"1e0", true},  {"-1", false}};
    for (const Case& c : cases) {
        QString error = "unchanged";
        driver->Open_Port(c.text, error);
        EXPECT_EQ(error, QStringLiteral("0")) << c.text.toStdString();
        EXPECT_EQ(IdecDriverInternals::comm(*driver).PortOpen(), c.open) << c.text.toStdString();
        if (c.open) {
            // Closes again so the next case starts from a closed port; a second "1" on an open
            // port would report " 8005" instead.
            driver->Open_Port("0", error);
        }
    }
    // Open_Port raises no event for any of these inputs.
    EXPECT_TRUE(host.events().isEmpty());
}

TEST_F(Properties, OpenPortReportsTheComponentsNumber) {
    QString error;
    driver->Open_Port("1", error);
    // Opening a port that is already open reports " 8005" and leaves the port open.
    driver->Open_Port("1", error);
    EXPECT_EQ(error, QStringLiteral(" 8005"));
    EXPECT_TRUE(IdecDriverInternals::comm(*driver).PortOpen());
    host.clear();
    driver->Open_Port("0", error);
    line->refuseOpen = true;
    driver->Open_Port("1", error);
    EXPECT_EQ(error, QStringLiteral(" 8010"));
    EXPECT_TRUE(host.log.isEmpty()); // no event, no beep
}

TEST_F(Properties, SettingsPutPassesThroughOrFailsWithoutNotification) {
    QString error;
    driver->Open_Port("1", error);
    line->calls.clear();
    driver->setSettings("19200,N,8,2");
    EXPECT_EQ(driver->Settings(), QStringLiteral("19200,N,8,2"));
    EXPECT_TRUE(IdecDriverInternals::comm(*driver).PortOpen());
    // The open line takes the new settings without being closed or opened again.
    EXPECT_EQ(line->calls, QStringList({"apply 19200"}));
    EXPECT_EQ(host.log, QStringList({"changed Settings"}));
    host.clear();
    // Each of these texts is refused with InvalidPropertyValue: a lone word, three fields instead
    // of four, and an empty string. The last good value stays, and nothing is notified.
    for (const QString& bad : {QStringLiteral("fast"), QStringLiteral("9600,e,7"), QStringLiteral("")}) {
        try {
            driver->setSettings(bad);
            ADD_FAILURE() << "accepted " << bad.toStdString();
        } catch (const VarnokError& e) {
            EXPECT_EQ(e.number(), commerr::InvalidPropertyValue);
        }
    }
    EXPECT_EQ(driver->Settings(), QStringLiteral("19200,N,8,2"));
    EXPECT_TRUE(host.log.isEmpty());
}

TEST_F(Properties, PutsNameTheirProperty) {
    // Each put notifies under its own property name, in the order of the calls.
    driver->setBeepenabled(false);
    driver->setCaption("Line 2");
    EXPECT_EQ(driver->Caption(), QStringLiteral("Line 2"));
    EXPECT_FALSE(driver->Beepenabled());
    EXPECT_EQ(host.log, QStringList({"changed BeepEnabled", "changed Caption"}));
}

TEST_F(Properties, SaveWritesSixKeysInOrderWithDefaults) {
    driver->setCaption("Idec");
    MapBag bag;
    // Six keys in a fixed order, each with its default. Caption's default is "Idec_driver1" even
    // though the constructor sets "Idec", and CommPort is saved as the enum value 0 (COM1).
    driver->WriteProperties(bag);
    EXPECT_EQ(bag.writes,
              QStringList({"Caption=Idec|Idec_driver1", "Enabled=true|true", "Settings=9600,e,7,1|9600,e,7,1",
                           "BeepEnabled=true|true", "CommPort=0|0", "OverTime=500|500"}));
}

TEST_F(Properties, ReadRestoresWhatWasSaved) {
    driver->setCaption("Pump");
    driver->setSettings("4800,O,8,2");
    driver->setBeepenabled(false);
    driver->setCommPort(COM3);
    driver->setOverTime("70");
    MapBag bag;
    driver->WriteProperties(bag);

    // A second control under another host reads the saved bag, so nothing can carry over from the
    // first control's state.
    RecordingHost other;
    other.displayName = "Idec_driver2";
    Idec_driver copy(&other);
    // Drops the notifications from the copy's constructor, so the log holds only what
    // ReadProperties raised.
    other.clear();
    copy.ReadProperties(bag);
    // Keys are read in the same order WriteProperties wrote them.
    EXPECT_EQ(bag.reads,
              QStringList({"Caption", "Enabled", "Settings", "BeepEnabled", "CommPort", "OverTime"}));
    EXPECT_EQ(copy.Caption(), QStringLiteral("Pump"));
    EXPECT_EQ(copy.Settings(), QStringLiteral("4800,O,8,2"));
    EXPECT_FALSE(copy.Beepenabled());
    EXPECT_EQ(copy.CommPort(), COM3);
    EXPECT_EQ(copy.OverTime(), QStringLiteral("70"));
    // The stored "70" reaches the timer as an interval of 70 ms.
    EXPECT_EQ(IdecDriverInternals::Drout_Overtime(copy).interval(), 70);
    // The puts notify; the timeout is stored without one.
    EXPECT_EQ(other.log, QStringList({"changed Caption", "changed Settings", "changed BeepEnabled",
                                      "changed CommPort"}));
}

TEST_F(Properties, MissingKeysGiveTheDefaults) {
    MapBag empty;
    driver->setSettings("1200,n,8,1");
    driver->setCommPort(COM2);
    // Reading an empty bag resets values the test had changed (Settings, CommPort) to their
    // defaults, not to what they were before.
    driver->ReadProperties(empty);
    EXPECT_EQ(driver->Caption(), QStringLiteral("Idec_driver1"));
    EXPECT_TRUE(driver->isEnabled());
    EXPECT_EQ(driver->Settings(), QStringLiteral("9600,e,7,1"));
    EXPECT_TRUE(driver->Beepenabled());
    EXPECT_EQ(driver->CommPort(), COM1);
    EXPECT_EQ(IdecDriverInternals::Drout_Overtime(*driver).interval(), 500);
}

TEST_F(Properties, StoredOverTimeOutsideItsRangeBecomes500) {
    // Numbers and numeric text alike: 0, -5, 70000, "1e30" and -1e300 each end as 500, both in the
    // stored value and in the timer's interval.
    for (const QVariant& stored : {QVariant(0), QVariant(-5), QVariant(70000), QVariant("0"),
                                   QVariant("70000"), QVariant("1e30"), QVariant(-1e300)}) {
        MapBag bag;
        bag.values["OverTime"] = stored;
        driver->ReadProperties(bag);
        EXPECT_EQ(IdecDriverInternals::overTimeValue(*driver), 500) << stored.toString().toStdString();
        EXPECT_EQ(IdecDriverInternals::Drout_Overtime(*driver).interval(), 500);
    }
}

TEST_F(Properties, ReadFailureStopsTheRemainingKeys) {
    MapBag bag;
    bag.values["Settings"] = "not settings";
    bag.values["BeepEnabled"] = false;
    try {
        // The bad Settings value throws and stops the read. BeepEnabled, which comes later, is
        // never read, so it stays true even though the bag holds false.
        driver->ReadProperties(bag);
        ADD_FAILURE() << "no error";
    } catch (const VarnokError& e) {
        EXPECT_EQ(e.number(), commerr::InvalidPropertyValue);
    }
    EXPECT_EQ(bag.reads, QStringList({"Caption", "Enabled", "Settings"}));
    EXPECT_TRUE(driver->Beepenabled());

    MapBag overTime;
    overTime.values["OverTime"] = "soon";
    try {
        // Text that is not a number gives kErrTypeMismatch rather than the fallback of 500 used
        // for out-of-range numbers, and the previous value stays.
        driver->ReadProperties(overTime);
        ADD_FAILURE() << "no error";
    } catch (const VarnokError& e) {
        EXPECT_EQ(e.number(), kErrTypeMismatch);
    }
    EXPECT_EQ(IdecDriverInternals::overTimeValue(*driver), 500);
}

TEST_F(Properties, AnySizeEndsAtTheFixedSize) {
    const int dpi = driver->logicalDpiX();
    // The fixed size is 1695 by 2250 twips at 1440 twips an inch. At 96 dpi that is 162720 / 1440
    // = 113 by 216000 / 1440 = 150 pixels, so the asked size of 113 by 151 differs by one pixel.
    const QSize fixed(qRound(1695.0 * dpi / 1440), qRound(2250.0 * dpi / 1440));
    EXPECT_EQ(driver->size(), fixed);
    for (const QSize asked : {QSize(10, 10), QSize(800, 600), QSize(113, 151)}) {
        driver->resize(asked);
        driver->show();
        QCoreApplication::processEvents();
        EXPECT_EQ(driver->size(), fixed);
    }
}

// Watches every run of the resize handler: how deeply runs nest, and whether a nested run went past the
// guard (it would clear the guard on its way out while the outer run still holds it).
class ResizeWatch : public Idec_driver {
public:
    using Idec_driver::Idec_driver;
    // Number of handler runs currently on the stack. maxDepth keeps the highest value reached.
    int depth = 0;
    int maxDepth = 0;
    int nestedRuns = 0;
    int nestedRunsUnguarded = 0;
    int nestedRunsThatRanTheBody = 0;

protected:
    // Reads the guard before and after the base handler runs. A nested run that finds the guard
    // clear, or leaves it clear while the outer run is still going, is counted.
    void resizeEvent(QResizeEvent* event) override {
        ++depth;
        maxDepth = std::max(maxDepth, depth);
        const bool nested = depth > 1;
        if (nested) {
            ++nestedRuns;
            nestedRunsUnguarded += IdecDriverInternals::resizeGuard(*this) ? 0 : 1;
        }
        Idec_driver::resizeEvent(event);
        if (nested && !IdecDriverInternals::resizeGuard(*this)) {
            ++nestedRunsThatRanTheBody;
        }
        --depth;
    }
};

TEST(Resize, TheHandlerNeverRunsInsideItself) {
    RecordingHost host;
    QWidget form;
    // The form is shown, so each resize delivers its event before resize() returns, and the checks
    // right after it see the handler finished.
    auto* watch = new ResizeWatch(&host, &form);
    form.show();
    const QSize fixed = watch->size();
    // 10x10 and 800x600 each start exactly one nested run. Asking for the size the control already
    // has raises no resize, so the total is 2.
    for (const QSize asked : {QSize(10, 10), QSize(800, 600), fixed}) {
        watch->resize(asked);
        EXPECT_EQ(watch->size(), fixed);
        EXPECT_FALSE(IdecDriverInternals::resizeGuard(*watch));
        EXPECT_EQ(watch->depth, 0);
    }
    // A size other than the fixed one makes the handler resize the control, which raises a further resize
    // while the first runs; that one returns at the guard.
    EXPECT_EQ(watch->nestedRuns, 2);
    EXPECT_EQ(watch->maxDepth, 2);
    EXPECT_EQ(watch->nestedRunsUnguarded, 0);
    EXPECT_EQ(watch->nestedRunsThatRanTheBody, 0);
}

TEST(AboutBox, EveryCallShowsAFreshDialogCentredOnTheScreen) {
    RecordingHost host;
    // The window that holds the control sits in a corner, so centring on it would show.
    QWidget form;
    form.setGeometry(10, 10, 200, 200);
    auto* driver = new Idec_driver(&host, &form);
    form.show();

    struct Shown {
        QPointer<QDialog> dialog;
        bool fresh = false; // carries no mark of an earlier call
        QPoint centre;
        QPoint screenCentre;
    };
    QList<Shown> shown;
    for (int call = 0; call < 2; ++call) {
        // Runs inside the dialog's modal loop while ShowAboutBox is still blocked. It records the
        // dialog and marks it "seen", so a dialog reused on the second call would not count as
        // fresh, and then closes it so the call can return.
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            ASSERT_NE(dialog->screen(), nullptr);
            shown.append({dialog, !dialog->property("seen").isValid(), dialog->frameGeometry().center(),
                          dialog->screen()->availableGeometry().center()});
            dialog->setProperty("seen", true);
            dialog->close();
        });
        driver->ShowAboutBox();
        ASSERT_EQ(shown.size(), call + 1);
        // The call returns with the dialog closed and gone.
        EXPECT_TRUE(shown.last().dialog.isNull());
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
    for (const Shown& s : shown) {
        EXPECT_TRUE(s.fresh);
        // Two pixels of slack allow for rounding when the frame is centred.
        EXPECT_LE((s.centre - s.screenCentre).manhattanLength(), 2)
            << s.centre.x() << "," << s.centre.y() << " vs " << s.screenCentre.x() << ","
            << s.screenCentre.y();
    }
}

TEST_F(Properties, DestroyingWithARequestInFlightRaisesNothing) {
    QString error;
    driver->Open_Port("1", error);
    // A 5 ms timeout, so the request's timer would fire well inside the 30 ms wait after deletion
    // if it outlived the control.
    driver->setOverTime("5");
    // The request in flight and its armed timer die with the control: no event, no beep afterwards.
    QString ref = "R", dev = "0", type = "D", op = "0", len = "1";
    driver->IdecRead(ref, dev, type, op, len);
    host.clear();
    delete driver;
    driver = nullptr;
    varnok::test::waitFor([] { return false; }, 30);
    EXPECT_TRUE(host.log.isEmpty());
    // A fresh control, so TearDown still has something to delete.
    driver = new Idec_driver(&host);
}

} // namespace
