// The serial component: settings texts, port-to-device mapping, error numbers, and the line itself on real
// pseudo-terminals (the test holds the master end, the component opens the slave).
#include "core/varnok_error.h"
#include "recording_host.h"
#include "serial/mscomm.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <iterator>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace varnok {
namespace {

using test::waitFor;

// The number of the VarnokError that `action` raises; nullopt when it raises none.
std::optional<int> errorNumber(const std::function<void()>& action) {
    try {
        action();
    } catch (const VarnokError& e) {
        return e.number();
    }
    return std::nullopt;
}

// Sets an environment variable for the life of the object and restores the former value.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value)
        : name_(name), had_(qEnvironmentVariableIsSet(name)) {
        old_ = qgetenv(name);
        qputenv(name, value);
    }
    ~ScopedEnv() {
        if (had_) {
            qputenv(name_, old_);
        } else {
            qunsetenv(name_);
        }
    }

private:
    const char* name_;
    bool had_;
    QByteArray old_;
};

// A pseudo-terminal: the test keeps the master end; the slave is closed until the component opens it.
class Pty {
public:
    Pty() {
        int slave = -1;
        char name[256] = {};
        if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0) {
            ADD_FAILURE() << "openpty failed: " << std::strerror(errno);
            return;
        }
        ::close(slave);
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        slavePath_ = QString::fromLocal8Bit(name);
    }
    ~Pty() { closeMaster(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int master() const { return master_; }
    const QString& slavePath() const { return slavePath_; }
    void closeMaster() {
        if (master_ >= 0) {
            ::close(master_);
            master_ = -1;
        }
    }

    // Bytes written at the master end arrive at the component.
    void send(const QByteArray& bytes) const {
        ASSERT_EQ(::write(master_, bytes.constData(), bytes.size()), bytes.size());
    }

    // Reads what the component sent until `count` bytes have come or `timeoutMs` passes without any.
    QByteArray receive(qsizetype count, int timeoutMs = 3000) const {
        QByteArray out;
        char buf[4096];
        while (out.size() < count) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) {
                break;
            }
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            out.append(buf, n);
        }
        return out;
    }

private:
    int master_ = -1;
    QString slavePath_;
};

// Every byte value, as text of one Latin-1 character per byte.
QByteArray allByteValues() {
    QByteArray bytes;
    for (int i = 0; i < 256; ++i) {
        bytes.append(static_cast<char>(i));
    }
    return bytes;
}

// ---------------------------------------------------------------------------------------------------------
// Settings texts

struct GoodSettings {
    const char* text;
    int baud;
    char parity;
    int dataBits;
    double stopBits;
};

TEST(SerialSettings, AcceptsEveryWellFormedText) {
    const GoodSettings cases[] = {
        {"9600,e,7,1", 9600, 'E', 7, 1},     {"19200,N,8,2", 19200, 'N', 8, 2},
        {"1200,O,7,1", 1200, 'O', 7, 1},     {"110,m,5,1.5", 110, 'M', 5, 1.5},
        {"256000,S,6,1", 256000, 'S', 6, 1}, {"4800,E,8,1", 4800, 'E', 8, 1},
        {"2400,o,8,2", 2400, 'O', 8, 2},     {"12345,n,8,1", 12345, 'N', 8, 1},
        {"1,n,8,1", 1, 'N', 8, 1},           {"2147483647,e,7,1", 2147483647, 'E', 7, 1},
        {"09600,e,7,1", 9600, 'E', 7, 1},
    };
    for (const GoodSettings& c : cases) {
        SCOPED_TRACE(c.text);
        LineSettings s;
        ASSERT_NO_THROW(s = parseSettings(QString::fromLatin1(c.text)));
        EXPECT_EQ(s.baud, c.baud);
        EXPECT_EQ(s.parity, c.parity);
        EXPECT_EQ(s.dataBits, c.dataBits);
        EXPECT_EQ(s.stopBits, c.stopBits);
    }
}

// The one reading of a settings text's fields, by their places; the Port Settings page loads from it too.
TEST(SerialSettings, FieldsStandAtTheirPlacesAfterTheFirstComma) {
    const struct {
        const char* text;
        bool hasComma;
        const char* baud;
        const char* parity;
        const char* dataBits;
        const char* stopBits;
        bool separated;
    } cases[] = {{"9600,e,7,1", true, "9600", "e", "7", "1", true},
                 {"19200,N,8,1.5", true, "19200", "N", "8", "1.5", true},
                 {"9600,even,7,1", true, "9600", "e", "e", ",7,1", false},
                 {"9600,e", true, "9600", "e", "", "", false},
                 {",e,7,1", true, "", "e", "7", "1", true},
                 {"9600,e,7,1,1", true, "9600", "e", "7", "1,1", true},
                 {"9600", false, "", "", "", "", false},
                 {"", false, "", "", "", "", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const SettingsFields f = settingsFields(QString::fromLatin1(c.text));
        EXPECT_EQ(f.hasComma, c.hasComma);
        EXPECT_EQ(f.baud, QString::fromLatin1(c.baud));
        EXPECT_EQ(f.parity, QString::fromLatin1(c.parity));
        EXPECT_EQ(f.dataBits, QString::fromLatin1(c.dataBits));
        EXPECT_EQ(f.stopBits, QString::fromLatin1(c.stopBits));
        EXPECT_EQ(f.separated, c.separated);
    }
}

TEST(SerialSettings, RejectsEveryOtherTextWith380) {
    const char* cases[] = {
        "",
        ",,,",
        "9600",
        "9600,e,7",
        "9600,e,7,1,",
        "9600,e,7,1,1",
        ",e,7,1",
        "9600,,7,1",
        "9600,e,,1",
        "9600,e,7,",
        "0,e,7,1",
        "000,e,7,1",
        "-9600,e,7,1",
        "+9600,e,7,1",
        "96x0,e,7,1",
        "9600.0,e,7,1",
        "2147483648,e,7,1",
        "99999999999999999999,e,7,1",
        " 9600,e,7,1",
        "9600 ,e,7,1",
        "9600, e,7,1",
        "9600,e,7,1 ",
        "9600,x,7,1",
        "9600,ee,7,1",
        "9600,1,7,1",
        "9600,e,4,1",
        "9600,e,9,1",
        "9600,e,07,1",
        "9600,e,7.0,1",
        "9600,e,7,0",
        "9600,e,7,3",
        "9600,e,7,1.0",
        "9600,e,7,1,5",
        "9600;e;7;1",
        "9600\te,7,1",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        try {
            parseSettings(QString::fromLatin1(text));
            ADD_FAILURE() << "accepted";
        } catch (const VarnokError& e) {
            EXPECT_EQ(e.number(), commerr::InvalidPropertyValue);
            EXPECT_TRUE(e.text().startsWith(QStringLiteral("Invalid property value: ")));
        }
    }
    // Digits of other scripts are not decimal digits here.
    EXPECT_EQ(errorNumber([] { parseSettings(QStringLiteral("\u0669\u0666\u0660\u0660,e,7,1")); }),
              commerr::InvalidPropertyValue);
    EXPECT_EQ(errorNumber([] { parseSettings(QStringLiteral("9600,\u00e9,7,1")); }),
              commerr::InvalidPropertyValue);
}

// Texts assembled from good and bad fields: exactly those of four good fields parse, to the values of the
// fields; the others, and texts with a stray character thrown in, fail with 380 and nothing else.
TEST(SerialSettings, AssembledAndMangledTextsParseOrFailWith380) {
    struct Field {
        const char* text;
        bool good;
    };
    const std::vector<std::vector<Field>> pools = {
        {{"9600", true},
         {"110", true},
         {"256000", true},
         {"7", true},
         {"0", false},
         {"-1", false},
         {"", false},
         {"12a", false},
         {"99999999999", false},
         {"1e3", false}},
        {{"e", true},
         {"N", true},
         {"o", true},
         {"M", true},
         {"s", true},
         {"x", false},
         {"", false},
         {"ee", false},
         {"E ", false}},
        {{"5", true}, {"7", true}, {"8", true}, {"4", false}, {"9", false}, {"", false}, {"77", false}},
        {{"1", true}, {"1.5", true}, {"2", true}, {"3", false}, {"1.0", false}, {"", false}, {"1,", false}},
    };
    const QString stray = QStringLiteral(",. -\t0e9\u00e9\u0669");
    QRandomGenerator rng(20240601);
    int parsed = 0;
    for (int i = 0; i < 20000; ++i) {
        QStringList fields;
        bool good = true;
        for (const auto& pool : pools) {
            const Field& f = pool[rng.bounded(static_cast<quint32>(pool.size()))];
            fields << QString::fromLatin1(f.text);
            good = good && f.good;
        }
        QString text = fields.join(QLatin1Char(','));
        const bool mangled = rng.bounded(4) == 0;
        if (mangled) {
            text.insert(static_cast<int>(rng.bounded(text.size() + 1)),
                        stray[static_cast<int>(rng.bounded(stray.size()))]);
        }
        SCOPED_TRACE(text.toStdString());
        try {
            const LineSettings s = parseSettings(text);
            ++parsed;
            if (!mangled) {
                EXPECT_TRUE(good);
                EXPECT_EQ(s.baud, fields[0].toInt());
                EXPECT_EQ(s.parity, fields[1].toUpper().toLatin1().at(0));
                EXPECT_EQ(s.dataBits, fields[2].toInt());
                EXPECT_EQ(s.stopBits, fields[3].toDouble());
            }
        } catch (const VarnokError& e) {
            EXPECT_EQ(e.number(), commerr::InvalidPropertyValue);
            EXPECT_TRUE(mangled || !good);
        }
    }
    EXPECT_GT(parsed, 0);
}

// ---------------------------------------------------------------------------------------------------------
// Port numbers, devices, error numbers

TEST(SerialDevice, PortNumberNamesTheMappedDeviceOrTheSystemOne) {
    {
        ScopedEnv com2("VARNOK_COM2", "/dev/ttyUSB7");
        EXPECT_EQ(deviceForPort(2), QStringLiteral("/dev/ttyUSB7"));
    }
    {
        ScopedEnv com3("VARNOK_COM3", "");
        EXPECT_EQ(deviceForPort(3), QStringLiteral("/dev/ttyS2"));
    }
    qunsetenv("VARNOK_COM4");
    EXPECT_EQ(deviceForPort(4), QStringLiteral("/dev/ttyS3"));
    qunsetenv("VARNOK_COM1");
    EXPECT_EQ(deviceForPort(1), QStringLiteral("/dev/ttyS0"));
}

TEST(SerialDevice, RecognisesPseudoTerminalsAlsoBehindSymlinks) {
    Pty pty;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("com1"));
    ASSERT_TRUE(QFile::link(pty.slavePath(), link));
    const QString file = dir.filePath(QStringLiteral("plain"));
    QFile plain(file);
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();

    EXPECT_TRUE(isPseudoTerminal(pty.slavePath()));
    EXPECT_TRUE(isPseudoTerminal(link));
    EXPECT_FALSE(isPseudoTerminal(QStringLiteral("/dev/null")));
    EXPECT_FALSE(isPseudoTerminal(file));
    EXPECT_FALSE(isPseudoTerminal(dir.filePath(QStringLiteral("missing"))));
}

TEST(SerialDevice, OpenFailuresMapToTheirNumbers) {
    struct Case {
        QSerialPort::SerialPortError qtError;
        int probeErrno;
        int number;
    };
    const Case cases[] = {
        {QSerialPort::DeviceNotFoundError, ENOENT, commerr::DeviceNotFound},
        {QSerialPort::DeviceNotFoundError, ENODEV, commerr::DeviceNotFound},
        {QSerialPort::OpenError, ENXIO, commerr::DeviceNotFound},
        {QSerialPort::PermissionError, EACCES, commerr::PermissionDenied},
        {QSerialPort::PermissionError, EPERM, commerr::PermissionDenied},
        // Another program's exclusive mode.
        {QSerialPort::PermissionError, EBUSY, commerr::DeviceInUse},
        // The node opens, yet QSerialPort refused: the lock of another program.
        {QSerialPort::PermissionError, 0, commerr::DeviceInUse},
        {QSerialPort::ResourceError, 0, commerr::DeviceInUse},
        {QSerialPort::UnsupportedOperationError, 0, commerr::FormatRefused},
        {QSerialPort::DeviceNotFoundError, 0, commerr::DeviceNotFound},
        // A node that is no terminal, or a port without hardware behind it.
        {QSerialPort::UnsupportedOperationError, ENOTTY, commerr::OpenFailed},
        {QSerialPort::ResourceError, EIO, commerr::OpenFailed},
        {QSerialPort::UnknownError, 0, commerr::OpenFailed},
        {QSerialPort::OpenError, 0, commerr::OpenFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.qtError << " / " << std::strerror(c.probeErrno));
        EXPECT_EQ(openErrorNumber(c.qtError, c.probeErrno), c.number);
    }
}

TEST(SerialDevice, EveryNumberHasItsOwnText) {
    const int numbers[] = {commerr::InvalidPropertyValue, commerr::PortOpen,       commerr::InvalidPortNumber,
                           commerr::PortAlreadyOpen,      commerr::DeviceNotFound, commerr::PermissionDenied,
                           commerr::DeviceInUse,          commerr::PortNotOpen,    commerr::FormatRefused,
                           commerr::WriteFailed,          commerr::OpenFailed};
    QStringList texts;
    for (int n : numbers) {
        texts << commErrorText(n);
    }
    texts.removeDuplicates();
    EXPECT_EQ(texts.size(), static_cast<int>(std::size(numbers)));
    EXPECT_EQ(commErrorText(commerr::DeviceInUse), QStringLiteral("Device in use"));
}

// ---------------------------------------------------------------------------------------------------------
// The component's properties

TEST(SerialComponent, PortNumberMustBeOneToFour) {
    MSComm comm;
    EXPECT_EQ(comm.CommPort(), 1);
    for (short bad : {short(0), short(5), short(-1), short(32767)}) {
        EXPECT_EQ(errorNumber([&] { comm.setCommPort(bad); }), commerr::InvalidPortNumber) << bad;
        EXPECT_EQ(comm.CommPort(), 1);
    }
    for (short good : {short(4), short(2), short(3), short(1)}) {
        EXPECT_EQ(errorNumber([&] { comm.setCommPort(good); }), std::nullopt);
        EXPECT_EQ(comm.CommPort(), good);
    }
}

TEST(SerialComponent, SettingsAreValidatedAndKeptAsGiven) {
    MSComm comm;
    EXPECT_EQ(comm.Settings(), QStringLiteral("9600,e,7,1"));
    comm.setSettings(QStringLiteral("19200,N,8,2"));
    EXPECT_EQ(comm.Settings(), QStringLiteral("19200,N,8,2"));
    EXPECT_EQ(errorNumber([&] { comm.setSettings(QStringLiteral("19200,N,8")); }),
              commerr::InvalidPropertyValue);
    EXPECT_EQ(comm.Settings(), QStringLiteral("19200,N,8,2"));
}

TEST(SerialComponent, ClosedPortRefusesOutputAndGivesNoInput) {
    MSComm comm;
    EXPECT_FALSE(comm.PortOpen());
    EXPECT_EQ(errorNumber([&] { comm.setOutput(QStringLiteral("\x05")); }), commerr::PortNotOpen);
    EXPECT_EQ(errorNumber([&] { comm.setPortOpen(false); }), std::nullopt);
    EXPECT_EQ(comm.Input(), QString());
    EXPECT_EQ(comm.CommEvent(), 0);
}

TEST(SerialComponent, MissingDeviceFailsWith8010) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString dangling = dir.filePath(QStringLiteral("com1"));
    ASSERT_TRUE(QFile::link(dir.filePath(QStringLiteral("gone")), dangling));
    for (const QString& device : {dir.filePath(QStringLiteral("ttyNone")), dangling}) {
        SCOPED_TRACE(device.toStdString());
        ScopedEnv com1("VARNOK_COM1", device.toLocal8Bit());
        MSComm comm;
        try {
            comm.setPortOpen(true);
            ADD_FAILURE() << "opened";
        } catch (const VarnokError& e) {
            EXPECT_EQ(e.number(), commerr::DeviceNotFound);
            EXPECT_TRUE(e.text().contains(device)) << e.text().toStdString();
        }
        EXPECT_FALSE(comm.PortOpen());
    }
}

TEST(SerialComponent, NonTerminalDeviceFailsWithOpenFailed) {
    ScopedEnv com1("VARNOK_COM1", "/dev/null");
    MSComm comm;
    EXPECT_EQ(errorNumber([&] { comm.setPortOpen(true); }), commerr::OpenFailed);
    EXPECT_FALSE(comm.PortOpen());
}

// ---------------------------------------------------------------------------------------------------------
// The line on a pseudo-terminal

class SerialLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(pty.slavePath().isEmpty());
        com1.emplace("VARNOK_COM1", pty.slavePath().toLocal8Bit());
        QObject::connect(&comm, &MSComm::OnComm, [this] { events << comm.CommEvent(); });
    }

    void open(const QString& settings = QStringLiteral("9600,e,7,1")) {
        comm.setSettings(settings);
        comm.setPortOpen(true);
        ASSERT_TRUE(comm.PortOpen());
    }

    // From now on each receive notification reads Input into `received`.
    void readOnNotification() {
        QObject::connect(&comm, &MSComm::OnComm, &comm, [this] {
            if (comm.CommEvent() == commevent::Receive) {
                received += comm.Input();
            }
        });
    }
    bool waitForReceived(qsizetype count) {
        return waitFor([&] { return received.size() >= count; });
    }

    Pty pty;
    std::optional<ScopedEnv> com1;
    MSComm comm;
    QList<short> events;
    QString received;
};

TEST_F(SerialLineTest, OpensTheTestProgramsFormatAndSendsEveryByteValue) {
    open(QStringLiteral("9600,e,7,1"));
    EXPECT_EQ(errorNumber([&] { comm.setPortOpen(true); }), commerr::PortAlreadyOpen);
    EXPECT_TRUE(comm.PortOpen());

    const QByteArray frame("\x05"
                           "00RD001014"
                           "27\r");
    comm.setOutput(QString::fromLatin1(frame));
    EXPECT_EQ(pty.receive(frame.size()), frame);

    const QByteArray bytes = allByteValues();
    comm.setOutput(QString::fromLatin1(bytes));
    EXPECT_EQ(pty.receive(bytes.size()), bytes);

    // Characters beyond Latin-1 have no byte: each goes as one '?', the rest unchanged.
    comm.setOutput(QStringLiteral("A\u20acB"));
    EXPECT_EQ(pty.receive(3), QByteArray("A?B"));

    comm.setPortOpen(false);
    EXPECT_FALSE(comm.PortOpen());
    EXPECT_EQ(errorNumber([&] { comm.setOutput(QStringLiteral("x")); }), commerr::PortNotOpen);
}

TEST_F(SerialLineTest, EveryFormatOpensOnAPseudoTerminal) {
    for (const char* settings : {"9600,e,7,1", "19200,O,8,2", "1200,n,5,1.5", "4800,M,6,1", "12345,s,8,1"}) {
        SCOPED_TRACE(settings);
        open(QString::fromLatin1(settings));
        comm.setOutput(QStringLiteral("ok"));
        EXPECT_EQ(pty.receive(2), QByteArray("ok"));
        comm.setPortOpen(false);
    }
}

TEST_F(SerialLineTest, ArrivingCharactersRaiseOnCommAndComeOutOfInput) {
    open();
    pty.send("\x06"
             "0000"
             "36\r");
    ASSERT_TRUE(waitFor([&] { return !events.isEmpty(); }));
    EXPECT_EQ(comm.CommEvent(), commevent::Receive);
    EXPECT_EQ(events.count(commevent::Receive), events.size());
    EXPECT_EQ(comm.Input(), QString::fromLatin1("\x06"
                                                "0000"
                                                "36\r"));
    EXPECT_EQ(comm.Input(), QString()); // they left the buffer

    // Every byte value comes through as one Latin-1 character.
    readOnNotification();
    const QByteArray bytes = allByteValues();
    pty.send(bytes);
    EXPECT_TRUE(waitForReceived(bytes.size()));
    EXPECT_EQ(received, QString::fromLatin1(bytes));
}

TEST_F(SerialLineTest, BurstInSeveralWritesArrivesWholeAndInOrder) {
    open();
    readOnNotification();
    QByteArray expected;
    for (int i = 0; i < 20; ++i) {
        const QByteArray piece = QByteArray::number(i).rightJustified(3, '0') + ";";
        expected += piece;
        pty.send(piece);
        if (i % 5 == 4) {
            QCoreApplication::processEvents();
        }
    }
    EXPECT_TRUE(waitForReceived(expected.size()));
    EXPECT_EQ(received, QString::fromLatin1(expected));
    EXPECT_FALSE(events.isEmpty());
    EXPECT_EQ(events.count(commevent::Receive), events.size());
}

TEST_F(SerialLineTest, OneInputTakesAlsoWhatArrivedSinceTheNotification) {
    open();
    pty.send("first,");
    ASSERT_TRUE(waitFor([&] { return !events.isEmpty(); }));
    // More characters reach the line while the event loop does not run.
    pty.send("second,");
    pty.send("third");
    QThread::msleep(100);
    EXPECT_EQ(comm.Input(), QStringLiteral("first,second,third"));
    EXPECT_EQ(comm.Input(), QString());
}

TEST_F(SerialLineTest, AReaderCanHoldNotificationsUntilTheCharactersItWaitsForAreDue) {
    open(QStringLiteral("1200,n,8,1")); // a character takes 8.3 ms
    readOnNotification();
    QElapsedTimer clock;
    clock.start();
    comm.backend()->awaitBytes(6);
    for (const char c : QByteArray("abcdef")) {
        pty.send(QByteArray(1, c));
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(waitForReceived(6));
    EXPECT_EQ(received, QStringLiteral("abcdef"));
    EXPECT_EQ(events.count(commevent::Receive), 1); // all six in one notification
    EXPECT_GE(clock.elapsed(), 45);                 // not before six characters' time

    // The notification ended the hold: each arrival notifies again.
    events.clear();
    pty.send("g");
    ASSERT_TRUE(waitForReceived(7));
    pty.send("h");
    ASSERT_TRUE(waitForReceived(8));
    EXPECT_EQ(events.count(commevent::Receive), 2);

    // Asking for one character, or closing, ends a hold at once.
    comm.backend()->awaitBytes(50);
    comm.backend()->awaitBytes(1);
    clock.restart();
    pty.send("i");
    ASSERT_TRUE(waitForReceived(9));
    comm.backend()->awaitBytes(50);
    comm.setPortOpen(false);
    comm.setPortOpen(true);
    pty.send("j");
    ASSERT_TRUE(waitForReceived(10));
    EXPECT_EQ(received, QStringLiteral("abcdefghij"));
}

TEST_F(SerialLineTest, LargeOutputIsHandedOverWhole) {
    open();
    QByteArray big;
    for (int i = 0; big.size() < 200000; ++i) {
        big += QByteArray::number(i) + ',';
    }
    // The master end drains while the component writes: far more than the system buffers at once. What it
    // cannot take at once is handed over from the event loop as it drains; nothing waits for it.
    QByteArray received;
    std::atomic<bool> drained{false};
    std::thread reader([&] {
        received = pty.receive(big.size(), 5000);
        drained = true;
    });
    EXPECT_EQ(errorNumber([&] { comm.setOutput(QString::fromLatin1(big)); }), std::nullopt);
    EXPECT_TRUE(waitFor([&] { return drained.load(); }, 20000));
    reader.join();
    EXPECT_EQ(received.size(), big.size());
    EXPECT_TRUE(received == big);
}

// A far end that stops reading: the system's buffer fills, and output is kept and handed over once there is
// room again, never waited for. Until then nothing blocks and nothing fails.
TEST_F(SerialLineTest, OutputToALineThatTakesNothingIsKeptNotWaitedFor) {
    open();
    // Fill what the system holds for the far end, as a controller that stopped reading lets it fill.
    const int filler =
        ::open(QFile::encodeName(pty.slavePath()).constData(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(filler, 0);
    // The system moves what was written to the far end's buffer in the background: fill until it takes no
    // more even after a pause.
    qsizetype filled = 0;
    const QByteArray block(1024, '.');
    for (bool took = true; took;) {
        took = false;
        ssize_t n = 0;
        while ((n = ::write(filler, block.constData(), std::size_t(block.size()))) > 0) {
            filled += n;
            took = true;
        }
        ::usleep(20000);
    }
    ::close(filler);
    ASSERT_GT(filled, 0);

    EXPECT_EQ(errorNumber([&] { comm.setOutput(QStringLiteral("first;")); }), std::nullopt);
    EXPECT_EQ(errorNumber([&] { comm.setOutput(QStringLiteral("second;")); }), std::nullopt);
    EXPECT_TRUE(comm.PortOpen());

    // The far end reads again: the filler, then the frames in the order they were given.
    QByteArray received;
    ASSERT_TRUE(waitFor([&] {
        received += pty.receive(1, 10);
        return received.endsWith("second;");
    }));
    EXPECT_EQ(received.size(), filled + 13);
    EXPECT_TRUE(received.endsWith("first;second;"));
}

TEST_F(SerialLineTest, PortNumberAndSettingsWhileOpen) {
    open();
    EXPECT_EQ(errorNumber([&] { comm.setCommPort(2); }), commerr::PortOpen);
    EXPECT_EQ(comm.CommPort(), 1);
    EXPECT_EQ(errorNumber([&] { comm.setCommPort(7); }), commerr::InvalidPortNumber);

    // New settings apply to the open port without closing it.
    comm.setSettings(QStringLiteral("19200,n,8,2"));
    EXPECT_TRUE(comm.PortOpen());
    EXPECT_EQ(comm.Settings(), QStringLiteral("19200,n,8,2"));
    EXPECT_EQ(errorNumber([&] { comm.setSettings(QStringLiteral("19200,n,9,2")); }),
              commerr::InvalidPropertyValue);
    EXPECT_EQ(comm.Settings(), QStringLiteral("19200,n,8,2"));
    EXPECT_TRUE(comm.PortOpen());
    comm.setOutput(QStringLiteral("still"));
    EXPECT_EQ(pty.receive(5), QByteArray("still"));

    comm.setPortOpen(false);
    comm.setCommPort(2);
    EXPECT_EQ(comm.CommPort(), 2);
}

TEST_F(SerialLineTest, DeviceHeldByAnotherUserIsInUse) {
    open();
    MSComm second;
    EXPECT_EQ(errorNumber([&] { second.setPortOpen(true); }), commerr::DeviceInUse);
    EXPECT_FALSE(second.PortOpen());

    // Also when reached under another name.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("plc"));
    ASSERT_TRUE(QFile::link(pty.slavePath(), link));
    {
        ScopedEnv com2("VARNOK_COM2", link.toLocal8Bit());
        second.setCommPort(2);
        EXPECT_EQ(errorNumber([&] { second.setPortOpen(true); }), commerr::DeviceInUse);
    }

    // The first holder still works, and once it lets go the device is free.
    comm.setOutput(QStringLiteral("one"));
    EXPECT_EQ(pty.receive(3), QByteArray("one"));
    comm.setPortOpen(false);
    second.setCommPort(1);
    EXPECT_EQ(errorNumber([&] { second.setPortOpen(true); }), std::nullopt);
    EXPECT_TRUE(second.PortOpen());
}

// A terminal program that holds the device with an advisory lock keeps the component out, and lets it in
// again once it lets go.
TEST_F(SerialLineTest, DeviceLockedByATerminalProgramIsInUse) {
    const int held = ::open(QFile::encodeName(pty.slavePath()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errorNumber([&] { comm.setPortOpen(true); }), commerr::DeviceInUse);
    EXPECT_FALSE(comm.PortOpen());
    ::close(held);
    EXPECT_EQ(errorNumber([&] { comm.setPortOpen(true); }), std::nullopt);
    EXPECT_TRUE(comm.PortOpen());
}

// Counts the socket notifications the event loop delivers, to see that a dead line does not keep it busy.
class SocketActivityCounter : public QObject {
public:
    int count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::SockAct) {
            ++count;
        }
        return QObject::eventFilter(watched, event);
    }
};

TEST_F(SerialLineTest, MasterEndClosedEndsTheLineWithoutBusyLoop) {
    open();
    int lineErrors = 0;
    QObject::connect(comm.backend(), &LineBackend::lineError, [&] { ++lineErrors; });
    pty.send("abc");
    ASSERT_TRUE(waitFor([&] { return !events.isEmpty(); }));
    EXPECT_EQ(comm.Input(), QStringLiteral("abc"));
    events.clear();

    pty.closeMaster();
    // Before the event loop learns of it, a write meets the hung-up line.
    EXPECT_EQ(errorNumber([&] { comm.setOutput(QStringLiteral("x")); }), commerr::WriteFailed);

    ASSERT_TRUE(waitFor([&] { return lineErrors > 0; }));
    EXPECT_FALSE(comm.PortOpen());
    EXPECT_EQ(comm.CommEvent(), commevent::LineFailed);

    SocketActivityCounter counter;
    QCoreApplication::instance()->installEventFilter(&counter);
    waitFor([] { return false; }, 200);
    QCoreApplication::instance()->removeEventFilter(&counter);
    EXPECT_LE(counter.count, 2);
    EXPECT_EQ(lineErrors, 1);
    EXPECT_EQ(events, QList<short>{commevent::LineFailed});

    EXPECT_EQ(errorNumber([&] { comm.setOutput(QStringLiteral("x")); }), commerr::PortNotOpen);
    EXPECT_EQ(comm.Input(), QString());
}

// Without permission on the device node the open fails with 8011. Root passes mode bits, so as root the
// open runs in a forked child that first becomes the unprivileged user "nobody". The child opens the port
// itself: a program started from the build folder could be out of reach of "nobody" (a clone in root's
// home), and the test must hold wherever the clone is.
TEST_F(SerialLineTest, DeviceWithoutPermissionFailsWith8011) {
    ASSERT_EQ(::chmod(QFile::encodeName(pty.slavePath()).constData(), 0), 0);
    const bool root = ::geteuid() == 0;

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit codes: the error number less 8000, 0 when the port opened, 100 for any other error, 120 when
        // the child could not become "nobody".
        if (root) {
            const gid_t nobody = 65534;
            if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
                ::setresuid(nobody, nobody, nobody) != 0) {
                ::_exit(120);
            }
        }
        int code = 0;
        try {
            comm.setPortOpen(true);
        } catch (const VarnokError& e) {
            code = e.number() >= 8000 && e.number() < 8100 ? e.number() - 8000 : 100;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), commerr::PermissionDenied - 8000);
}

} // namespace
} // namespace varnok
