// The control's Qt face: its Qt properties against the dispatch interface, the NOTIFY signals, refused
// writes through the property system, and the Qt signals beside the events.

#include "control/idec_driver_internals.h"
#include <varnok/idec_driver.h>

#include "control/idec_dispatch.h"
#include "core/idec_frames.h"
#include "port_change.h"
#include "recording_host.h"
#include "scripted_line.h"

#include <QMetaEnum>
#include <QMetaProperty>
#include <QPointer>
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace varnok;
using varnok::test::callsOnPortChange;
using varnok::test::RecordingHost;
using varnok::test::ScriptedLine;
using varnok::test::waitFor;

namespace {

const QString ACK = QString(QChar(frames::ACK));

// Builds a reply frame from a body. Calc_BCC's result gives both the two check characters and the
// closing CR, as the requests tests spell out.
QString reply(const QString& body) {
    return ACK + body + frames::Calc_BCC(ACK + body);
}

// indexOfProperty gives -1 for an unknown name and property(-1) is an invalid QMetaProperty, so a
// misspelt name fails the isValid assertion rather than crashing.
QMetaProperty metaProperty(const char* name) {
    const QMetaObject& meta = Idec_driver::staticMetaObject;
    return meta.property(meta.indexOfProperty(name));
}

// Collects the warnings Qt's message handler sees while it lives.
class WarningCatcher {
public:
    // The list is cleared on entry, so each catcher sees only the warnings raised during its own
    // lifetime.
    WarningCatcher() {
        messages().clear();
        previous_ =
            qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
                // Anything but a warning is dropped, not passed on to the previous handler.
                if (type == QtWarningMsg) {
                    messages() << text;
                }
            });
    }
    // Restores whatever handler was installed before, so warnings outside the catcher's scope
    // reach the normal output again.
    ~WarningCatcher() { qInstallMessageHandler(previous_); }
    static QStringList& messages() {
        static QStringList list;
        return list;
    }

private:
    QtMessageHandler previous_;
};

// ---------------------------------------------------------------------------------------------------------
// The properties as the meta-object system sees them

struct Declared {
    const char* name;
    int type;
    bool designable;
    // A property without a NOTIFY signal is marked by nullptr; the loop then expects
    // hasNotifySignal to be false.
    const char* notify; // nullptr: none
};

TEST(QtProperties, AreDeclaredWithTheirTypesAndNotifySignals) {
    const int cp = QMetaType::fromType<Idec_driver::CP>().id();
    const Declared table[] = {
        {"CommPort", cp, true, "commPortChanged"},
        {"Settings", QMetaType::QString, true, "settingsChanged"},
        {"OverTime", QMetaType::QString, true, "overTimeChanged"},
        {"Beepenabled", QMetaType::Bool, true, "beepenabledChanged"},
        {"Caption", QMetaType::QString, true, "captionChanged"},
        {"Busy_Flag", QMetaType::Bool, false, nullptr},
    };
    for (const Declared& d : table) {
        SCOPED_TRACE(d.name);
        const QMetaProperty p = metaProperty(d.name);
        ASSERT_TRUE(p.isValid());
        EXPECT_EQ(p.metaType().id(), d.type);
        EXPECT_TRUE(p.isReadable());
        EXPECT_TRUE(p.isWritable());
        // Designable and stored are checked against the same flag: a property is expected to be
        // either both or neither.
        EXPECT_EQ(p.isDesignable(), d.designable);
        EXPECT_EQ(p.isStored(), d.designable);
        EXPECT_EQ(p.hasNotifySignal(), d.notify != nullptr);
        if (d.notify != nullptr) {
            EXPECT_EQ(p.notifySignal().name(), QByteArray(d.notify));
        }
    }
}

TEST(QtProperties, CommPortIsTheEnumerationCp) {
    const QMetaProperty p = metaProperty("CommPort");
    ASSERT_TRUE(p.isEnumType());
    const QMetaEnum cp = p.enumerator();
    EXPECT_STREQ(cp.name(), "CP");
    // Exactly four keys are allowed. Key i is "COM" followed by i+1 and has value i, so COM1 is 0
    // and COM4 is 3.
    ASSERT_EQ(cp.keyCount(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(cp.key(i), "COM" + QByteArray::number(i + 1));
        EXPECT_EQ(cp.value(i), i);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Qt properties and the dispatch interface agree both ways

// The control behind its dispatch interface, as a host holds it; released at the end.
class Both : public ::testing::Test {
protected:
    void SetUp() override {
        // The driver is reached through the dispatch object that owns it. It is held in a QPointer
        // so tests can see it become null once the object is gone.
        object = new IdecControlObject(&host, nullptr);
        driver = object->driver();
        line = new ScriptedLine;
        // setBackend takes ownership through the unique_ptr. The raw pointer in `line` is kept
        // only to script the line and read what was sent.
        IdecDriverInternals::comm(*driver).setBackend(std::unique_ptr<LineBackend>(line));
        // Drops whatever the construction and backend swap logged, so each test's log starts
        // empty.
        host.clear();
    }
    void TearDown() override {
        // A test that released the object itself sets `object` to nullptr, which keeps the object
        // from being released twice.
        if (object != nullptr) {
            object->Release();
        }
    }

    QVariant dispatchGet(const char* name) {
        QVariant value;
        platform::DispatchError error;
        // On failure the dispatch error's description is printed beside the assertion.
        EXPECT_TRUE(platform::getProperty(object, QString::fromLatin1(name), &value, &error))
            << error.description.toStdString();
        return value;
    }
    bool dispatchPut(const char* name, const QVariant& value, platform::DispatchError* error = nullptr) {
        return platform::putProperty(object, QString::fromLatin1(name), value, error);
    }

    RecordingHost host;
    IdecControlObject* object = nullptr; // nullptr once the test released it
    QPointer<Idec_driver> driver;
    ScriptedLine* line = nullptr;
};

struct Agreement {
    const char* name;
    QVariant qtValue;       // written through QMetaProperty
    QVariant dispatchSeen;  // what the dispatch get then returns
    QVariant dispatchValue; // written through the dispatch put
    QVariant qtSeen;        // what the Qt property then reads
    const char* changed;    // the host's notification for either put
};

TEST_F(Both, PropertiesAgreeBothWays) {
    const Agreement table[] = {
        {"CommPort", QVariant::fromValue(Idec_driver::COM3), 2, 1, QVariant::fromValue(Idec_driver::COM2),
         "CommPort"},
        {"Settings", "19200,N,8,2", "19200,N,8,2", "4800,o,7,1", "4800,o,7,1", "Settings"},
        {"OverTime", "700", "700", "1234", "1234", "OverTime"},
        {"Beepenabled", false, false, true, true, "BeepEnabled"},
        {"Caption", "Pump", "Pump", "Press 2", "Press 2", "Caption"},
        {"Busy_Flag", true, true, false, false, "Busy_Flag"},
    };
    for (const Agreement& a : table) {
        SCOPED_TRACE(a.name);
        host.clear();
        ASSERT_TRUE(driver->setProperty(a.name, a.qtValue));
        EXPECT_EQ(dispatchGet(a.name), a.dispatchSeen);
        // A put through the Qt face must give the host exactly one notification, named as in the
        // table.
        EXPECT_EQ(host.log, QStringList({QStringLiteral("changed ") + a.changed}));

        host.clear();
        ASSERT_TRUE(dispatchPut(a.name, a.dispatchValue));
        EXPECT_EQ(driver->property(a.name), a.qtSeen);
        // A put through the dispatch interface must likewise give exactly one notification, so
        // neither face reports a change twice.
        EXPECT_EQ(host.log, QStringList({QStringLiteral("changed ") + a.changed}));
    }
}

TEST_F(Both, CommPortTakesItsKeyNames) {
    // The Qt property system turns the text "COM4" into the enumeration through its key names,
    // giving value 3.
    ASSERT_TRUE(driver->setProperty("CommPort", "COM4"));
    EXPECT_EQ(dispatchGet("CommPort"), 3);
    EXPECT_EQ(driver->CommPort(), Idec_driver::COM4);
}

// ---------------------------------------------------------------------------------------------------------
// NOTIFY: once per change, whichever face made it

struct Change {
    const char* name;
    const char* signal; // SIGNAL() form
    QVariant value;     // differs from the control's initial value
};

TEST_F(Both, NotifyFiresOncePerChange) {
    const Change table[] = {
        {"CommPort", SIGNAL(commPortChanged(varnok::Idec_driver::CP)),
         QVariant::fromValue(Idec_driver::COM2)},
        {"Settings", SIGNAL(settingsChanged(QString)), "2400,n,8,1"},
        {"OverTime", SIGNAL(overTimeChanged(QString)), "80"},
        {"Beepenabled", SIGNAL(beepenabledChanged(bool)), false},
        {"Caption", SIGNAL(captionChanged(QString)), "Line 3"},
    };
    for (const Change& c : table) {
        SCOPED_TRACE(c.name);
        QSignalSpy spy(driver, c.signal);
        ASSERT_TRUE(spy.isValid());
        const QVariant initial = driver->property(c.name);
        // The table's values are chosen to differ from the initial ones, so the first write is a
        // real change.
        ASSERT_NE(initial, c.value);

        ASSERT_TRUE(driver->setProperty(c.name, c.value));
        ASSERT_EQ(spy.count(), 1);
        EXPECT_EQ(spy.at(0).at(0), c.value);

        // The same value again: the host still hears the put, but nothing changed.
        host.clear();
        ASSERT_TRUE(driver->setProperty(c.name, c.value));
        EXPECT_EQ(spy.count(), 1);
        // The host log still holds one entry for the repeated put, while the spy count stays at 1.
        EXPECT_EQ(host.log.size(), 1);

        // Back through the dispatch interface: one more change.
        ASSERT_TRUE(dispatchPut(c.name, initial.typeId() == QMetaType::fromType<Idec_driver::CP>().id()
                                            ? QVariant(initial.toInt())
                                            : initial));
        ASSERT_EQ(spy.count(), 2);
        EXPECT_EQ(spy.at(1).at(0), initial);
    }
}

TEST_F(Both, CommPortOutOfRangeIsHeardByTheHostButChangesNothing) {
    QSignalSpy spy(driver, &Idec_driver::commPortChanged);
    // 4 is one past COM4's value 3. The put still succeeds and the host is told, but the port
    // stays at its initial COM1 and no signal fires.
    ASSERT_TRUE(dispatchPut("CommPort", 4));
    EXPECT_EQ(host.log, QStringList({"changed CommPort"}));
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(driver->CommPort(), Idec_driver::COM1);
}

TEST_F(Both, RestoredOverTimeNotifiesWithoutTellingTheHost) {
    class Bag : public platform::IPropertyBag {
    public:
        QVariant Read(const QString& name, const QVariant& defaultValue) override {
            // Only OverTime is given a stored value, 70 as an int. Every other name falls back to
            // the default the control asks with.
            return name == QLatin1String("OverTime") ? QVariant(70) : defaultValue;
        }
        void Write(const QString&, const QVariant&, const QVariant&) override {}
    } bag;
    QSignalSpy spy(driver, &Idec_driver::overTimeChanged);
    platform::DispatchError error;
    ASSERT_TRUE(object->Load(bag, &error)) << error.description.toStdString();
    ASSERT_EQ(spy.count(), 1);
    // The restored int reaches the signal as the text "70", since OverTime is a string property.
    EXPECT_EQ(spy.at(0).at(0), QStringLiteral("70"));
    EXPECT_FALSE(host.log.contains("changed OverTime"));
}

// ---------------------------------------------------------------------------------------------------------
// Refused writes through the property system keep the old value, emit nothing and warn

struct Refused {
    const char* name;
    QString value;
    int number; // the error the dispatch put reports for the same value
};

TEST_F(Both, RefusedPropertyWritesKeepTheOldValueAndWarn) {
    const Refused table[] = {
        {"Settings", "x", 380},
        {"Settings", "9600,e,9,1", 380},
        {"OverTime", "12abc", 13},
    };
    for (const Refused& r : table) {
        // Appending the std::string to the const char* name builds the trace text, for example
        // "Settings x".
        SCOPED_TRACE(r.name + (" " + r.value.toStdString()));
        const QVariant before = driver->property(r.name);
        QSignalSpy settings(driver, &Idec_driver::settingsChanged);
        QSignalSpy overTime(driver, &Idec_driver::overTimeChanged);
        host.clear();
        {
            WarningCatcher warnings;
            // The return value is ignored: a refused write shows up only through the warning and
            // the unchanged value.
            driver->setProperty(r.name, r.value);
            // Exactly one warning is expected, and it names both the property and the error
            // number.
            ASSERT_EQ(WarningCatcher::messages().size(), 1);
            const QString warning = WarningCatcher::messages().first();
            EXPECT_TRUE(warning.contains(QLatin1String(r.name))) << warning.toStdString();
            EXPECT_TRUE(warning.contains(QStringLiteral("error %1").arg(r.number))) << warning.toStdString();
        }
        EXPECT_EQ(driver->property(r.name), before);
        EXPECT_EQ(settings.count() + overTime.count(), 0);
        // A refused write gives the host no notification, unlike a repeated valid put.
        EXPECT_TRUE(host.log.isEmpty());

        // The dispatch put refuses the same value with the same number.
        platform::DispatchError error;
        EXPECT_FALSE(dispatchPut(r.name, r.value, &error));
        EXPECT_EQ(error.number, r.number);
        EXPECT_EQ(driver->property(r.name), before);
    }
}

// ---------------------------------------------------------------------------------------------------------
// The Qt signals beside the events

// Logs the Qt signals into the host's log, beside the events: "qt busy 1", "qt read R|0|D|...|0", ...
void logSignals(Idec_driver* driver, RecordingHost& host) {
    // Each connection uses the driver as its context object, so it ends when the driver is
    // destroyed. The captured host must outlive that.
    QObject::connect(driver, &Idec_driver::replyIdecBusy, driver,
                     [&host](bool busy) { host.log << QStringLiteral("qt busy %1").arg(busy ? 1 : 0); });
    QObject::connect(driver, &Idec_driver::replyIdecRead, driver,
                     [&host](const QString& ref, const QString& device, const QString& type,
                             const QString& data, const QString& code) {
                         // The read signal's five arguments are logged joined by '|', in the same
                         // form as the host's events, so entries can be paired with them.
                         host.log << "qt read " + QStringList({ref, device, type, data, code}).join('|');
                     });
    QObject::connect(
        driver, &Idec_driver::replyIdecWrite, driver,
        [&host](const QString& ref, const QString& device, const QString& type, const QString& code) {
            host.log << "qt write " + QStringList({ref, device, type, code}).join('|');
        });
}

// The control as a dispatch host holds it, its events going to the host's sink, with the port open.
class Signals : public Both {
protected:
    void SetUp() override {
        Both::SetUp();
        // Advise routes the control's events to the host's sink, so events and signals land in the
        // same log.
        object->Advise(&host);
        QString error;
        // The port is opened with "1", and an error text of "0" is what counts as success.
        driver->Open_Port(QStringLiteral("1"), error);
        ASSERT_EQ(error, QStringLiteral("0"));
        logSignals(driver, host);
        host.clear();
    }

    // The log without notifications and beeps.
    QStringList eventsAndSignals() const {
        QStringList out;
        for (const QString& entry : host.log) {
            // Property notifications and beeps are left out, so only events and "qt " signal
            // entries are compared.
            if (!entry.startsWith(QLatin1String("changed ")) && entry != QLatin1String("beep")) {
                out << entry;
            }
        }
        return out;
    }
    // Every event followed at once by its signal.
    static QStringList paired(const QStringList& events) {
        QStringList out;
        for (const QString& event : events) {
            // For example {"busy 1"} becomes {"busy 1", "qt busy 1"}: each event is expected to be
            // followed at once by its signal, before anything else.
            out << event << QStringLiteral("qt ") + event;
        }
        return out;
    }
};

struct Road {
    const char* name;
    std::function<void(Idec_driver&, ScriptedLine&)> run;
    QStringList events;
};

TEST_F(Signals, FollowEveryEventInItsOrder) {
    const Road roads[] = {
        {"read",
         [](Idec_driver& d, ScriptedLine& line) {
             QString ref = "R", device = "0", type = "D", first = "10", count = "2";
             d.IdecRead(ref, device, type, first, count);
             // The reply words 000A and 00FF become the five-digit decimals 00010 and 00255, which
             // gives the data "0001000255".
             line.deliver(reply("000" + QStringLiteral("000A00FF")));
         },
         {"busy 1", "read R|0|D|0001000255|0", "busy 0"}},
        {"write",
         [](Idec_driver& d, ScriptedLine& line) {
             QString ref = "W", device = "0", type = "D", first = "15", data = "00042", count = "1";
             d.IdecWrite(ref, device, type, first, data, count);
             line.deliver(reply("00"));
         },
         {"busy 1", "write W|0|D|0", "busy 0"}},
        {"refusal while busy",
         [](Idec_driver& d, ScriptedLine& line) {
             QString ref = "R1", device = "0", type = "D", first = "0", count = "1";
             d.IdecRead(ref, device, type, first, count);
             QString ref2 = "R2", device2 = "3", type2 = "W", first2 = "0", count2 = "1";
             d.IdecRead(ref2, device2, type2, first2, count2);
             // R2 is refused with 10 while R1 is in flight. R1's reply word 0007 then gives
             // "00007".
             line.deliver(reply("0000007"));
         },
         {"busy 1", "read R2|3|W|   -1|10", "read R1|0|D|00007|0", "busy 0"}},
        {"timeout",
         [](Idec_driver& d, ScriptedLine&) {
             // A 30 ms timeout lets the test end quickly. The timeout reports busy 0 before the
             // read event with code 29.
             d.setOverTime("30");
             QString ref = "T", device = "0", type = "D", first = "0", count = "1";
             d.IdecRead(ref, device, type, first, count);
             EXPECT_TRUE(waitFor([&] { return !d.Busy_Flag(); }));
         },
         {"busy 1", "busy 0", "read T|0|D|   -1|29"}},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        host.clear();
        road.run(*driver, *line);
        // host.events() must match the road's event list, and eventsAndSignals must interleave
        // each of those events with its Qt signal.
        EXPECT_EQ(host.events(), road.events);
        EXPECT_EQ(eventsAndSignals(), paired(road.events));
    }
}

TEST_F(Signals, NoSignalForAnEventInsideWhichTheHostReleasedTheControl) {
    // The host releases the control from inside the "busy 1" event. std::exchange clears `object`
    // so TearDown does not release it again.
    host.onEvent = [&](int, const QStringList& args) {
        if (args == QStringList({"1"})) {
            std::exchange(object, nullptr)->Release();
        }
    };
    QString ref = "R", device = "0", type = "D", first = "0", count = "1";
    driver->IdecRead(ref, device, type, first, count);
    // The event that triggered the release gets no Qt signal after it, and no frame is sent.
    EXPECT_EQ(eventsAndSignals(), QStringList({"busy 1"}));
    EXPECT_TRUE(line->sent.isEmpty());
    // The driver is not gone at once, so the test waits for the QPointer to become null.
    EXPECT_TRUE(waitFor([&] { return driver.isNull(); }));
}

TEST_F(Signals, ReleasingFromASlotStopsTheControlAsReleasingFromAnEventDoes) {
    // This slot is connected after logSignals' own, and Qt calls slots in connection order, so "qt
    // busy 1" is logged before the release.
    QObject::connect(driver, &Idec_driver::replyIdecBusy, driver, [&](bool busy) {
        if (busy) {
            driver->release();
        }
    });
    QString ref = "R", device = "0", type = "D", first = "0", count = "1";
    driver->IdecRead(ref, device, type, first, count);
    EXPECT_EQ(eventsAndSignals(), QStringList({"busy 1", "qt busy 1"}));
    EXPECT_TRUE(line->sent.isEmpty());
    EXPECT_TRUE(waitFor([&] { return driver.isNull(); }));
}

TEST(SignalsWithoutASink, StillComeForAQtProgram) {
    // A driver made on its own, with no event sink and no open port.
    Idec_driver driver;
    RecordingHost log;
    logSignals(&driver, log);
    QString ref = "R", device = "300", type = "D", first = "0", count = "1";
    // Device 300 is out of range, so the read is refused at once with 11. The Qt signal still
    // fires even though there is no event sink.
    driver.IdecRead(ref, device, type, first, count);
    EXPECT_EQ(log.log, QStringList({"qt read R|300|D|   -1|11"}));
}

// ---------------------------------------------------------------------------------------------------------
// A control a Qt program makes itself

TEST(OwnHost, RunsAndIsNamedByItsObjectName) {
    Idec_driver driver;
    // In run mode a port change closes the open port and opens it again on the new one.
    const QStringList calls = callsOnPortChange(driver, Idec_driver::COM2);
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0], QStringLiteral("close"));
    EXPECT_TRUE(calls[1].startsWith(QLatin1String("open ")));

    // The instance name is the caption's default.
    driver.setObjectName(QStringLiteral("pumpLink"));
    // The bag captures the default the control gives for Caption when writing. On reading it
    // returns every default unchanged.
    class Bag : public platform::IPropertyBag {
    public:
        QVariant captionDefault;
        QVariant Read(const QString&, const QVariant& defaultValue) override { return defaultValue; }
        void Write(const QString& name, const QVariant&, const QVariant& defaultValue) override {
            if (name == QLatin1String("Caption")) {
                captionDefault = defaultValue;
            }
        }
    } bag;
    // Writing properties shows the object name as Caption's default, and reading them back with
    // defaults leaves Caption equal to that name.
    driver.WriteProperties(bag);
    EXPECT_EQ(bag.captionDefault, QStringLiteral("pumpLink"));
    driver.ReadProperties(bag);
    EXPECT_EQ(driver.Caption(), QStringLiteral("pumpLink"));
}

} // namespace
