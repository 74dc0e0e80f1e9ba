// A host's view of the built control library: loaded at run time (this program does not link it), the
// control created by class name through the entry points, driven only by dispatch ids, its events received
// through a sink, its form data saved and restored, the library registered and unloaded.
#include "core/idec_interface.h"
#include "platform/com.h"
#include "platform/component_loader.h"
#include "platform/component_registry.h"
#include "platform/form_data.h"
#include "recording_host.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

using namespace varnok;
using namespace varnok::platform;
using varnok::test::RecordingHost;
using varnok::test::waitFor;

namespace {

// The directory that holds the built library: VARNOK_TEST_BIN when it is set and not empty,
// otherwise the directory of the running test program.
QString binDir() {
    const QString dir = qEnvironmentVariable("VARNOK_TEST_BIN");
    return dir.isEmpty() ? QCoreApplication::applicationDirPath() : dir;
}

// The library is loaded from this exact file name, so a build that puts it elsewhere must set
// VARNOK_TEST_BIN.
QString libraryPath() {
    return binDir() + QStringLiteral("/libVarnok.so.1");
}

// Each test gets its own registry file in a temporary directory, a freshly loaded library and a
// parent window. Every control made through create is tracked in controls_ so TearDown can release
// it, and release() takes a control out of that list.
class HostTest : public ::testing::Test {
protected:
    // VARNOK_REGISTRY is set before the loader is built, so registration writes land in the
    // temporary file (RegistrationAddsAndRemovesTheLibrarysEntry reads it back). A failed load
    // stops the test and prints the loader's error text.
    void SetUp() override {
        ASSERT_TRUE(registryDir_.isValid());
        registry_ = registryDir_.filePath(QStringLiteral("components.reg"));
        qputenv("VARNOK_REGISTRY", QFile::encodeName(registry_));
        loader_ = std::make_unique<ComponentLoader>();
        QString error;
        library_ = loader_->load(libraryPath(), &error);
        ASSERT_NE(library_, nullptr) << error.toStdString();
        window_ = std::make_unique<QWidget>();
    }

    // The order matters. Controls are released first, then the parent window is destroyed, and
    // then posted deferred deletions are delivered. Only after that is the loader reset, so
    // widgets queued for later deletion are destroyed while the library is still loaded.
    void TearDown() override {
        // Holds only controls that no test released itself, because release() removes them first;
        // so no control is released twice.
        for (IControl* control : controls_) {
            control->Release();
        }
        controls_.clear();
        window_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        loader_.reset();
        // Cleared so that the next test's SetUp starts without this test's registry path.
        qunsetenv("VARNOK_REGISTRY");
    }

    // A new control through DllGetClassObject and the class factory, its events going to `host`.
    IControl* create(RecordingHost& host) {
        // Class lookup is by exact, case-sensitive name; see ClassObjectsByNameAndInterface.
        void* object = nullptr;
        // EXPECT rather than ASSERT, because a helper that returns a value cannot use ASSERT. On
        // failure the null factory makes create return null, which each test checks with
        // ASSERT_NE.
        EXPECT_EQ(library_->getClassObject("Varnok.Idec_driver", kClassFactoryInterface, &object), kOk);
        auto* factory = static_cast<IClassFactory*>(object);
        if (factory == nullptr) {
            return nullptr;
        }
        // The factory receives the event host and the fixture's window as parent;
        // MemberNamesGiveTheirDispatchIds checks the widget's parent.
        IControl* control = factory->CreateInstance(&host, window_.get());
        if (control != nullptr) {
            // Subscribes the host to the control's events, so calls made after this point show up
            // in host.events().
            control->Advise(&host);
            controls_ << control;
        }
        return control;
    }

    void release(IControl* control) {
        // Removed before Release so TearDown never releases the same pointer again; removeOne
        // drops only the first match.
        controls_.removeOne(control);
        control->Release();
    }

    // Resolves a member name to its dispatch id. An unknown name records a failure but still
    // returns kDispIdUnknown, and Invoke then rejects that id with kErrMemberNotFound.
    static int id(IControl* control, const char* name) {
        const int dispId = control->GetIDOfName(QString::fromLatin1(name));
        EXPECT_NE(dispId, kDispIdUnknown) << name;
        return dispId;
    }

    // A property read with no arguments. On failure the test output shows the dispatch error's
    // number and description.
    static QVariant get(IControl* control, const char* name) {
        QVariantList args;
        QVariant result;
        DispatchError error;
        EXPECT_TRUE(control->Invoke(id(control, name), InvokeKind::PropertyGet, args, &result, &error))
            << name << ": " << error.number << " " << error.description.toStdString();
        return result;
    }

    // The error number of a put, 0 when it succeeded.
    static int put(IControl* control, const char* name, const QVariant& value,
                   DispatchError* errorOut = nullptr) {
        // A property put carries its new value as the single argument.
        QVariantList args{value};
        DispatchError error;
        const bool ok = control->Invoke(id(control, name), InvokeKind::PropertyPut, args, nullptr, &error);
        // Copied even when the put succeeded, so a caller always gets the last error record.
        if (errorOut) {
            *errorOut = error;
        }
        return ok ? 0 : error.number;
    }

    // args is passed by reference because the control writes values back into the caller's list,
    // for example a count of 0 coming back as "1". Errors go to a local when the caller passes
    // none.
    static bool call(IControl* control, const char* name, QVariantList& args,
                     DispatchError* error = nullptr) {
        DispatchError ignored;
        return control->Invoke(id(control, name), InvokeKind::Method, args, nullptr,
                               error ? error : &ignored);
    }

    // Removed together with the registry file when the fixture is destroyed.
    QTemporaryDir registryDir_;
    QString registry_;
    std::unique_ptr<ComponentLoader> loader_;
    // Not owned: it stays valid only while loader_ lives, and TearDown resets loader_ last.
    const LoadedLibrary* library_ = nullptr;
    // Parent of every control made by create; ControlDestroyedWithItsWindowReportsItsAbsence
    // resets it early.
    std::unique_ptr<QWidget> window_;
    QList<IControl*> controls_;
};

} // namespace

TEST_F(HostTest, ClassObjectsByNameAndInterface) {
    // Seeded with the non-null value 1, so each check after a failure shows that the call wrote
    // null instead of leaving the old value.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(library_->getClassObject("Varnok.Idec_driver", kClassFactoryInterface, &object), kOk);
    EXPECT_NE(object, nullptr);
    object = reinterpret_cast<void*>(1);
    EXPECT_EQ(library_->getClassObject("Varnok.Idec_driver", "IPropertyPageFactory", &object), kNoInterface);
    EXPECT_EQ(object, nullptr);
    object = reinterpret_cast<void*>(1);
    EXPECT_EQ(library_->getClassObject("Varnok.Nothing", kClassFactoryInterface, &object),
              kClassNotAvailable);
    EXPECT_EQ(object, nullptr);
    // Same class name in lower case: lookup does not ignore case.
    EXPECT_EQ(library_->getClassObject("varnok.idec_driver", kClassFactoryInterface, &object),
              kClassNotAvailable);
    // A null out-pointer, class name or interface name each gives kFail instead of an interface
    // error.
    EXPECT_EQ(library_->getClassObject("Varnok.Idec_driver", kClassFactoryInterface, nullptr), kFail);
    EXPECT_EQ(library_->getClassObject(nullptr, kClassFactoryInterface, &object), kFail);
    EXPECT_EQ(library_->getClassObject("Varnok.Idec_driver", nullptr, &object), kFail);
}

TEST_F(HostTest, MemberNamesGiveTheirDispatchIds) {
    RecordingHost host;
    IControl* control = create(host);
    ASSERT_NE(control, nullptr);
    // Every entry of kMembers must resolve to its own dispatch id.
    for (const MemberInfo& member : kMembers) {
        EXPECT_EQ(
            control->GetIDOfName(QString::fromLatin1(member.name.data(), qsizetype(member.name.size()))),
            member.dispId);
    }
    // No case folding and no trimming; a misspelling, the event name ReplyIdecBusy and the
    // unlisted name Enabled are all unknown.
    for (const char* name : {"idecread", "IdecRead ", "", "Lenght", "ReplyIdecBusy", "Enabled"}) {
        EXPECT_EQ(control->GetIDOfName(QString::fromLatin1(name)), kDispIdUnknown) << name;
    }
    EXPECT_EQ(control->PropertyPages(), (QStringList{"General", "Port Settings"}));
    EXPECT_EQ(control->Widget()->parentWidget(), window_.get());
}

TEST_F(HostTest, ReadOnAClosedPortReportsSendFailureThenTimeoutWithWriteBacks) {
    RecordingHost host;
    IControl* control = create(host);
    ASSERT_NE(control, nullptr);
    ASSERT_EQ(put(control, "OverTime", QStringLiteral("60")), 0);
    EXPECT_EQ(get(control, "OverTime").toString(), "60");

    // Reference, device, register letter, start address and count; the count of 0 is written back
    // as "1".
    QVariantList args{QStringLiteral("R1"), QStringLiteral("0"), QStringLiteral("D"), QStringLiteral("10"),
                      QStringLiteral("0")};
    QElapsedTimer clock;
    clock.start();
    // The call returns before any reply arrives. The busy event and the write event with the
    // failed send are raised inside the call, on the port that was never opened.
    ASSERT_TRUE(call(control, "IdecRead", args));
    // By reference: a count of 0 is sent as 1 and the caller's text says so.
    EXPECT_EQ(args[4].toString(), "1");
    EXPECT_EQ(args[0].toString(), "R1");
    EXPECT_EQ(host.events(), (QStringList{"busy 1", "write R1|||16"}));
    EXPECT_TRUE(get(control, "Busy_Flag").toBool());

    // The last two events come from the reply timer: busy cleared, then a read event for the same
    // reference carrying -1.
    ASSERT_TRUE(waitFor([&] { return host.events().size() == 4; }));
    EXPECT_GE(clock.elapsed(), 60);
    EXPECT_EQ(host.events(), (QStringList{"busy 1", "write R1|||16", "busy 0", "read R1|0|D|   -1|29"}));
    EXPECT_FALSE(get(control, "Busy_Flag").toBool());
    // Busy changes are announced to the host as property changes.
    EXPECT_EQ(host.count("changed Busy_Flag"), 2);
}

TEST_F(HostTest, WriteRewritesTheAliasLetterInTheCallersText) {
    RecordingHost host;
    IControl* control = create(host);
    ASSERT_NE(control, nullptr);
    ASSERT_EQ(put(control, "OverTime", QStringLiteral("40")), 0);
    ASSERT_EQ(put(control, "Beepenabled", false), 0);
    // IdecWrite takes six arguments; the register letter q is rewritten in the caller's list, and
    // the sixth argument "0" comes back as "1".
    QVariantList args{QStringLiteral("W1"), QStringLiteral("0"),     QStringLiteral("q"),
                      QStringLiteral("5"),  QStringLiteral("00001"), QStringLiteral("0")};
    ASSERT_TRUE(call(control, "IdecWrite", args));
    EXPECT_EQ(args[2].toString(), "y");
    EXPECT_EQ(args[5].toString(), "1");
    // Every write-back leaves a QString in the caller's list.
    for (const QVariant& arg : args) {
        EXPECT_EQ(arg.typeId(), QMetaType::QString);
    }
    ASSERT_TRUE(waitFor([&] { return host.events().size() == 4; }));
    // The timeout reports the letter the host gave.
    EXPECT_EQ(host.events(), (QStringList{"busy 1", "write W1|||16", "busy 0", "write W1|0|q|30"}));
    EXPECT_EQ(host.count("beep"), 0);

    // A request while busy is refused with the second call's own reference.
    QVariantList first{QStringLiteral("A"), QStringLiteral("0"), QStringLiteral("D"), QStringLiteral("0"),
                       QStringLiteral("1")};
    QVariantList second{QStringLiteral("B"), QStringLiteral("3"), QStringLiteral("M"), QStringLiteral("0"),
                        QStringLiteral("1")};
    // Clears the log so the next comparison sees only this pair of calls.
    host.clear();
    ASSERT_TRUE(call(control, "IdecRead", first));
    // The first call is still busy, so this call gets no busy or write event. It is answered at
    // once with a read event carrying B, its device 3 and its letter M.
    ASSERT_TRUE(call(control, "IdecRead", second));
    EXPECT_EQ(host.events(), (QStringList{"busy 1", "write A|||16", "read B|3|M|   -1|10"}));
}

TEST_F(HostTest, ArgumentsOfOtherTypesAreConvertedToText) {
    RecordingHost host;
    IControl* control = create(host);
    ASSERT_NE(control, nullptr);
    // Numbers become their decimal text; the write-back replaces them with texts.
    QVariantList args{42, 0, QStringLiteral("D"), 10, 0};
    ASSERT_TRUE(call(control, "IdecRead", args));
    // The control replaces the integers with their decimal texts, including the count 0 that
    // becomes "1".
    EXPECT_EQ(args, (QVariantList{"42", "0", "D", "10", "1"}));
    EXPECT_EQ(host.events().value(1), "write 42|||16");
}

TEST_F(HostTest, PropertiesGetAndPutWithTheirErrors) {
    RecordingHost host;
    IControl* control = create(host);
    ASSERT_NE(control, nullptr);
    // Clears the creation-time events so the final checks see only what these puts raised.
    host.clear();

    // The default port is the integer 0; persistence_test shows it equals COM1.
    EXPECT_EQ(get(control, "CommPort"), QVariant(0));
    EXPECT_EQ(put(control, "CommPort", 2), 0);
    EXPECT_EQ(get(control, "CommPort"), QVariant(2));
    EXPECT_EQ(put(control, "CommPort", QStringLiteral("3")), 0);
    EXPECT_EQ(get(control, "CommPort").toInt(), 3);
    EXPECT_EQ(put(control, "CommPort", QStringLiteral("abc")), 13);
    EXPECT_EQ(get(control, "CommPort").toInt(), 3);

    EXPECT_EQ(get(control, "Beepenabled"), QVariant(true));
    // A value to put, the error number it must give, and the value Beepenabled must hold
    // afterwards.
    struct BoolCase {
        QVariant value;
        int error;
        bool expected;
    };
    // True and false texts are accepted in any case, and any non-zero number, including the text
    // "-1", means true. Unreadable text and lists give 13 and leave the value unchanged.
    const QList<BoolCase> bools = {
        {false, 0, false},
        {QStringLiteral("True"), 0, true},
        {QStringLiteral("false"), 0, false},
        {1, 0, true},
        {QStringLiteral("0"), 0, false},
        {QStringLiteral("-1"), 0, true},
        {QStringLiteral("maybe"), 13, true},
        {QVariantList{1}, 13, true},
    };
    for (const BoolCase& c : bools) {
        // Reset to true before each case, so a rejected put must leave true behind.
        put(control, "Beepenabled", true);
        EXPECT_EQ(put(control, "Beepenabled", c.value), c.error) << c.value.toString().toStdString();
        EXPECT_EQ(get(control, "Beepenabled").toBool(), c.expected) << c.value.toString().toStdString();
    }

    // The serial settings text a new control starts with.
    EXPECT_EQ(get(control, "Settings").toString(), "9600,e,7,1");
    EXPECT_EQ(put(control, "Settings", QStringLiteral("4800,n,8,1")), 0);
    EXPECT_EQ(get(control, "Settings").toString(), "4800,n,8,1");
    DispatchError settingsError;
    // The serial component's own number for a settings text it cannot use passes through.
    EXPECT_EQ(put(control, "Settings", QStringLiteral("fast"), &settingsError), 380);
    EXPECT_FALSE(settingsError.description.isEmpty());
    // The refused text left the previous settings in place.
    EXPECT_EQ(get(control, "Settings").toString(), "4800,n,8,1");

    // OverTime is read back as text, with a default of 500.
    EXPECT_EQ(get(control, "OverTime").toString(), "500");
    // Stored in normalised form: "0250" reads back as "250".
    EXPECT_EQ(put(control, "OverTime", QStringLiteral("0250")), 0);
    EXPECT_EQ(get(control, "OverTime").toString(), "250");
    DispatchError mismatch;
    EXPECT_EQ(put(control, "OverTime", QStringLiteral("12ab"), &mismatch), 13);
    EXPECT_EQ(mismatch.description, "Type mismatch");
    EXPECT_EQ(get(control, "OverTime").toString(), "250");
    // Accepted with no error, but out of range: OverTime falls back to 500. persistence_test shows
    // 65535 kept and 70000 replaced.
    EXPECT_EQ(put(control, "OverTime", 70000), 0);
    EXPECT_EQ(get(control, "OverTime").toString(), "500");

    // Busy_Flag has a bool type and, unlike the other properties, the host may also write it.
    EXPECT_EQ(get(control, "Busy_Flag").typeId(), QMetaType::Bool);
    EXPECT_EQ(put(control, "Busy_Flag", QStringLiteral("maybe")), 13);
    EXPECT_FALSE(get(control, "Busy_Flag").toBool());
    EXPECT_EQ(put(control, "Busy_Flag", true), 0);
    EXPECT_TRUE(get(control, "Busy_Flag").toBool());
    EXPECT_EQ(put(control, "Busy_Flag", 0), 0);
    EXPECT_FALSE(get(control, "Busy_Flag").toBool());

    EXPECT_EQ(put(control, "Caption", QStringLiteral("Plant 1")), 0);
    EXPECT_EQ(get(control, "Caption").toString(), "Plant 1");

    // Every successful put told the host; writes of Busy_Flag raised no event.
    EXPECT_TRUE(host.events().isEmpty());
    // The change notice spells the name BeepEnabled, while put uses the dispatch name Beepenabled.
    for (const char* name : {"changed CommPort", "changed BeepEnabled", "changed Settings",
                             "changed OverTime", "changed Busy_Flag", "changed Caption"}) {
        EXPECT_GT(host.count(QString::fromLatin1(name)), 0) << name;
    }
}

TEST_F(HostTest, DispatchErrorsHaveTheirNumbers) {
    RecordingHost host;
    IControl* control = create(host);
    ASSERT_NE(control, nullptr);
    host.clear();
    // A label for the trace, the dispatch id, the kind of call, its arguments and the error number
    // Invoke must report.
    struct Case {
        const char* what;
        int dispId;
        InvokeKind kind;
        QVariantList args;
        int number;
    };
    const QList<Case> cases = {
        {"unknown id", 12345, InvokeKind::Method, {}, kErrMemberNotFound},
        {"unknown id as a property", kDispIdUnknown, InvokeKind::PropertyGet, {}, kErrMemberNotFound},
        {"method read as a property", dispid::IdecRead, InvokeKind::PropertyGet, {}, kErrMemberNotFound},
        {"property called as a method", dispid::Caption, InvokeKind::Method, {}, kErrMemberNotFound},
        {"IdecRead with 4 arguments",
         dispid::IdecRead,
         InvokeKind::Method,
         {"R", "0", "D", "1"},
         kErrWrongArgumentCount},
        {"IdecWrite with 7 arguments",
         dispid::IdecWrite,
         InvokeKind::Method,
         {"W", "0", "D", "1", "1", "1", "x"},
         kErrWrongArgumentCount},
        {"Open_Port with 1 argument", dispid::Open_Port, InvokeKind::Method, {"1"}, kErrWrongArgumentCount},
        {"ShowAboutBox with an argument",
         dispid::ShowAboutBox,
         InvokeKind::Method,
         {"x"},
         kErrWrongArgumentCount},
        {"get with an argument", dispid::Caption, InvokeKind::PropertyGet, {"x"}, kErrWrongArgumentCount},
        {"put without a value", dispid::Caption, InvokeKind::PropertyPut, {}, kErrWrongArgumentCount},
        {"a list as a text argument",
         dispid::IdecRead,
         InvokeKind::Method,
         {"R", "0", QVariantList{"D"}, "1", "1"},
         13},
        {"a list as the caption", dispid::Caption, InvokeKind::PropertyPut, {QVariantList{}}, 13},
    };
    // Taken by value because Invoke takes a non-const argument list and the table is const.
    for (Case c : cases) {
        SCOPED_TRACE(c.what);
        DispatchError error;
        // Seeded with a valid value, so the check below shows that a failed Invoke leaves the
        // result invalid.
        QVariant result = 7;
        EXPECT_FALSE(control->Invoke(c.dispId, c.kind, c.args, &result, &error));
        EXPECT_EQ(error.number, c.number);
        EXPECT_FALSE(error.description.isEmpty());
        EXPECT_FALSE(result.isValid());
    }
    // Nothing reached the control.
    EXPECT_TRUE(host.log.isEmpty()) << host.log.join(", ").toStdString();
    // None of the rejected IdecRead calls set the busy flag.
    EXPECT_FALSE(get(control, "Busy_Flag").toBool());
}

TEST_F(HostTest, OpenPortReportsIntoTheCallersErrorText) {
    // A port whose device does not exist, and one on a real pseudo-terminal.
    int master = -1;
    int slave = -1;
    char name[256] = {};
    // Creates a pseudo-terminal; name receives the path of its slave side, which the control will
    // open.
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    // CommPort n opens the device named by VARNOK_COM(n+1). Below, port 2 uses COM3, the device
    // that does not exist, and port 1 uses COM2, the pseudo-terminal.
    qputenv("VARNOK_COM3", "/nonexistent/varnok-test-device");
    qputenv("VARNOK_COM2", name);

    RecordingHost host;
    IControl* control = create(host);
    ASSERT_NE(control, nullptr);
    ASSERT_EQ(put(control, "CommPort", 2), 0);
    // The first argument "1" asks for the port to open; the second receives the result text in
    // place of whatever it held.
    QVariantList args{QStringLiteral("1"), QStringLiteral("unchanged?")};
    ASSERT_TRUE(call(control, "Open_Port", args));
    EXPECT_EQ(args[0].toString(), "1");
    const QString failure = args[1].toString();
    // A failed open writes a space followed by a positive number.
    EXPECT_TRUE(failure.startsWith(QLatin1Char(' ')) && failure.trimmed().toInt() > 0)
        << failure.toStdString();

    ASSERT_EQ(put(control, "CommPort", 1), 0);
    // Port 1 is the pseudo-terminal, so the open succeeds and writes "0".
    args = {QStringLiteral("1"), QString()};
    ASSERT_TRUE(call(control, "Open_Port", args));
    EXPECT_EQ(args[1].toString(), "0");

    // A request goes out on the line.
    ASSERT_EQ(put(control, "OverTime", QStringLiteral("100")), 0);
    // Device 0, register D, start address 10, count 10.
    QVariantList read{QStringLiteral("R"), QStringLiteral("0"), QStringLiteral("D"), QStringLiteral("10"),
                      QStringLiteral("10")};
    ASSERT_TRUE(call(control, "IdecRead", read));
    QByteArray received;
    // Non-blocking, so each poll inside waitFor returns at once and the event loop keeps running
    // between polls.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    ASSERT_TRUE(waitFor([&] {
        char buffer[256];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0) {
            received.append(buffer, n);
        }
        // A request frame ends with a carriage return.
        return received.endsWith('\r');
    }));
    // Device 0, read, data registers from 10, 20 bytes, block check code 27.
    EXPECT_EQ(received, QByteArray("\x05"
                                   "000RD00101427\r"));
    // Nothing answers on the line, so after the 100 ms timeout the log holds busy, busy cleared
    // and the read with -1. There is no write event, because the send succeeded.
    ASSERT_TRUE(waitFor([&] { return host.events().size() == 3; }));
    EXPECT_EQ(host.events().last(), "read R|0|D|   -1|29");

    // "0" closes the port, and success is again reported as "0".
    args = {QStringLiteral("0"), QString()};
    ASSERT_TRUE(call(control, "Open_Port", args));
    EXPECT_EQ(args[1].toString(), "0");
    // Released before the pseudo-terminal is closed, while the port still has a device behind it.
    release(control);
    ::close(master);
    ::close(slave);
    qunsetenv("VARNOK_COM2");
    qunsetenv("VARNOK_COM3");
}

TEST_F(HostTest, ShowAboutBoxRunsAModalDialog) {
    RecordingHost host;
    IControl* control = create(host);
    ASSERT_NE(control, nullptr);
    QString shownTitle;
    bool sawDialog = false;
    // ShowAboutBox does not return until its dialog is closed. The timer fires inside the dialog's
    // own event loop every 20 ms and rejects whatever modal dialog is active.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            sawDialog = true;
            shownTitle = dialog->windowTitle();
            dialog->reject();
        }
    });
    closer.start(20);
    QVariantList none;
    DispatchError error;
    EXPECT_TRUE(call(control, "ShowAboutBox", none, &error)) << error.description.toStdString();
    EXPECT_TRUE(sawDialog);
    // No modal widget is left after the call returns.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(HostTest, ReleaseEndsEventsAndLetsTheLibraryUnload) {
    RecordingHost host;
    IControl* first = create(host);
    IControl* second = create(host);
    ASSERT_TRUE(first && second);
    // Reports kFalse while any instance lives.
    EXPECT_EQ(library_->canUnloadNow(), kFalse);

    // A 30 ms timeout would fire well inside the 150 ms wait below if the released control were
    // still running.
    ASSERT_EQ(put(first, "OverTime", QStringLiteral("30")), 0);
    QVariantList args{QStringLiteral("R"), QStringLiteral("0"), QStringLiteral("D"), QStringLiteral("0"),
                      QStringLiteral("1")};
    ASSERT_TRUE(call(first, "IdecRead", args));
    // A guarded pointer that becomes null when the widget is deleted.
    QPointer<QWidget> face = first->Widget();
    release(first);
    // On a direct release the widget is gone at once, without running the event loop.
    EXPECT_TRUE(face.isNull());
    EXPECT_EQ(library_->canUnloadNow(), kFalse); // the second still lives
    const QStringList before = host.events();
    // The released control's timeout would have fired by now.
    QElapsedTimer clock;
    clock.start();
    // Used only as a 150 ms wait that keeps the event loop running; the result is ignored.
    waitFor([&] { return clock.elapsed() > 150; }, 1000);
    EXPECT_EQ(host.events(), before);

    release(second);
    EXPECT_EQ(library_->canUnloadNow(), kOk);
    // unloadUnused returns how many libraries it keeps loaded: 0 now, and 1 in
    // LoaderCreatesTheControlByClassName while an instance lives.
    EXPECT_EQ(loader_->unloadUnused(), 0);
}

TEST_F(HostTest, ReleaseFromInsideAnEventIsSafe) {
    RecordingHost host;
    IControl* control = create(host);
    ASSERT_NE(control, nullptr);
    ASSERT_EQ(put(control, "OverTime", QStringLiteral("20")), 0);
    QPointer<QWidget> face = control->Widget();
    // Release from the busy "1" event, raised inside the IdecRead call.
    bool released = false;
    // The hook sees each event's dispatch id and arguments as the control raises them, here inside
    // the IdecRead call.
    host.onEvent = [&](int dispId, const QStringList& eventArgs) {
        if (!released && dispId == eventid::ReplyIdecBusy && eventArgs.value(0) == "1") {
            released = true;
            release(control);
        }
    };
    QVariantList args{QStringLiteral("R"), QStringLiteral("0"), QStringLiteral("D"), QStringLiteral("0"),
                      QStringLiteral("1")};
    EXPECT_TRUE(call(control, "IdecRead", args));
    // After the release inside the busy event, the call raised no write event.
    EXPECT_EQ(host.events(), QStringList{"busy 1"});
    // The count write-back still reached the caller's list.
    EXPECT_EQ(args[4].toString(), "1");
    // Gone once the event loop has run; nothing further reached the host.
    ASSERT_TRUE(waitFor([&] { return face.isNull() && library_->canUnloadNow() == kOk; }));
    QElapsedTimer clock;
    clock.start();
    // 80 ms is well past the 20 ms timeout that would have produced more events.
    waitFor([&] { return clock.elapsed() > 80; }, 1000);
    EXPECT_EQ(host.events(), QStringList{"busy 1"});
}

TEST_F(HostTest, ReleaseFromAChangeNotificationIsSafe) {
    RecordingHost host;
    IControl* control = create(host);
    ASSERT_NE(control, nullptr);
    QPointer<QWidget> face = control->Widget();
    // Calls onChange after recording the change. The callback is moved out and cleared before it
    // runs, so it fires only once and the release it makes cannot trigger it again.
    struct ReleasingHost : RecordingHost {
        std::function<void()> onChange;
        void PropertyChanged(const QString& name) override {
            RecordingHost::PropertyChanged(name);
            if (onChange) {
                auto once = std::move(onChange);
                onChange = nullptr;
                once();
            }
        }
    };
    ReleasingHost releasing;
    IControl* other = create(releasing);
    ASSERT_NE(other, nullptr);
    QPointer<QWidget> otherFace = other->Widget();
    releasing.onChange = [&] { release(other); };
    // The put still reports success although its own change notice released the control.
    EXPECT_EQ(put(other, "Caption", QStringLiteral("bye")), 0);
    // As with a release inside an event, the widget disappears only after deferred deletion runs.
    ASSERT_TRUE(waitFor([&] { return otherFace.isNull(); }));
    // A released control answers nothing more.
    EXPECT_EQ(library_->canUnloadNow(), kFalse);
    release(control);
    EXPECT_TRUE(face.isNull());
    EXPECT_EQ(library_->canUnloadNow(), kOk);
}

TEST_F(HostTest, ControlDestroyedWithItsWindowReportsItsAbsence) {
    RecordingHost host;
    IControl* control = create(host);
    ASSERT_NE(control, nullptr);
    // Destroying the parent window deletes the control's widget while the host still holds the
    // object.
    window_.reset();
    QVariant result;
    QVariantList args;
    DispatchError error;
    EXPECT_FALSE(control->Invoke(dispid::Caption, InvokeKind::PropertyGet, args, &result, &error));
    EXPECT_EQ(error.number, kErrObjectGone);
    EXPECT_EQ(library_->canUnloadNow(), kFalse); // the host still holds the object
    release(control);
    EXPECT_EQ(library_->canUnloadNow(), kOk);
}

TEST_F(HostTest, FormDataSavedByOneInstanceRestoreAnother) {
    RecordingHost host;
    // The name the host gives this control in its form.
    host.displayName = QStringLiteral("Idec_driver1");
    IControl* control = create(host);
    ASSERT_NE(control, nullptr);
    // A fresh control saves only what differs from the defaults: its design caption.
    FormData form{QStringLiteral("Form1"), {ControlData{"Varnok.Idec_driver", "Idec_driver1", {}}}};
    {
        // The bag writes into form.controls[0]; the block ends it before the values are checked.
        FormPropertyBag bag(form.controls[0]);
        DispatchError error;
        ASSERT_TRUE(control->Save(bag, &error)) << error.description.toStdString();
    }
    EXPECT_EQ(form.controls[0].values,
              (QList<QPair<QString, QVariant>>{{"Caption", QStringLiteral("Idec")}}));

    // The puts are not checked here; the restored values below show whether they took effect.
    put(control, "Caption", QStringLiteral("Line 2"));
    put(control, "Settings", QStringLiteral("19200,O,8,2"));
    put(control, "Beepenabled", false);
    put(control, "CommPort", 3);
    put(control, "OverTime", QStringLiteral("70"));
    {
        FormPropertyBag bag(form.controls[0]);
        DispatchError error;
        ASSERT_TRUE(control->Save(bag, &error)) << error.description.toStdString();
    }
    // A round trip through the form text, as a host would save a form and later reopen it.
    const QByteArray saved = writeFormData(form);
    FormData restored;
    FormDataError formError;
    ASSERT_TRUE(parseFormData(saved, &restored, &formError)) << formError.message().toStdString();

    RecordingHost host2;
    host2.displayName = QStringLiteral("Idec_driver1");
    // A second instance created from the same class object, with its own host.
    IControl* again = create(host2);
    ASSERT_NE(again, nullptr);
    FormPropertyBag bag(restored.controls[0]);
    DispatchError error;
    ASSERT_TRUE(again->Load(bag, &error)) << error.description.toStdString();
    EXPECT_EQ(get(again, "Caption").toString(), "Line 2");
    EXPECT_EQ(get(again, "Settings").toString(), "19200,O,8,2");
    EXPECT_FALSE(get(again, "Beepenabled").toBool());
    EXPECT_EQ(get(again, "CommPort").toInt(), 3);
    EXPECT_EQ(get(again, "OverTime").toString(), "70");
    EXPECT_TRUE(again->Widget()->isEnabled());
    // Restoring told the host about the puts, but not about OverTime.
    EXPECT_GT(host2.count("changed Caption"), 0);
    EXPECT_EQ(host2.count("changed OverTime"), 0);
}

TEST_F(HostTest, RegistrationAddsAndRemovesTheLibrarysEntry) {
    // A line of another component and a comment survive both operations.
    {
        QFile file(registry_);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("# components\nOther.Class=/opt/other/libother.so\n");
    }
    ASSERT_NE(library_->registerServer, nullptr);
    ASSERT_NE(library_->unregisterServer, nullptr);
    ASSERT_EQ(library_->registerServer(), kOk);
    const QMap<QString, QString> entries = readComponentRegistry(registry_);
    const QString path = entries.value("Varnok.Idec_driver");
    EXPECT_TRUE(QFileInfo(path).isAbsolute()) << path.toStdString();
    // Canonical paths are compared so that a symbolic link to the same file still matches.
    EXPECT_EQ(QFileInfo(path).canonicalFilePath(), QFileInfo(libraryPath()).canonicalFilePath());
    EXPECT_EQ(entries.value("Other.Class"), "/opt/other/libother.so");

    // A host now finds the library through the registry.
    ComponentLoader viaRegistry(registry_);
    EXPECT_EQ(viaRegistry.libraryFor("Varnok.Idec_driver"), path);

    ASSERT_EQ(library_->unregisterServer(), kOk);
    QFile file(registry_);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Unregistering restored the file byte for byte, keeping the comment and the other component's
    // line.
    EXPECT_EQ(file.readAll(), "# components\nOther.Class=/opt/other/libother.so\n");
    // Without an entry the host falls back to the library next to the program.
    EXPECT_EQ(QFileInfo(viaRegistry.libraryFor("Varnok.Idec_driver")).fileName(), "libVarnok.so.1");
    // Unregistering twice is harmless.
    EXPECT_EQ(library_->unregisterServer(), kOk);
}

TEST_F(HostTest, LoaderCreatesTheControlByClassName) {
    RecordingHost host;
    // A loader that looks classes up in this test's registry file.
    ComponentLoader loader(registry_);
    QString error;
    // The loader resolves the class name to a library, loads it and creates the control under
    // window_.
    IControl* control = loader.createControl("Varnok.Idec_driver", &host, window_.get(), &error);
    ASSERT_NE(control, nullptr) << error.toStdString();
    EXPECT_EQ(loader.loadedCount(), 1);
    EXPECT_EQ(loader.unloadUnused(), 1); // an instance lives
    EXPECT_EQ(get(control, "Caption").toString(), "Idec");
    // Released directly: this control is not in controls_, and it belongs to this local loader,
    // not the fixture's.
    control->Release();
    EXPECT_EQ(loader.unloadUnused(), 0);

    // An unknown class yields null and an error text instead of a control.
    EXPECT_EQ(loader.createControl("Varnok.Unknown", &host, nullptr, &error), nullptr);
    EXPECT_TRUE(error.contains("does not serve")) << error.toStdString();
}
