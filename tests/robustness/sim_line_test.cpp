// The control against idec-sim over a real pseudo-terminal when the line misbehaves: replies that come
// after the timeout, the far end vanishing in the middle of a request and coming back, and ports that
// cannot be opened.

#include "control/idec_driver_internals.h"
#include <varnok/idec_driver.h>

#include "recording_host.h"
#include "serial/mscomm.h"
#include "sim_process.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace varnok;
using varnok::test::RecordingHost;
using varnok::test::SimProcess;
using varnok::test::waitFor;

namespace {

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs the event loop for `ms` milliseconds, blocking in it as a host's loop does, and returns the share of
// that time the process spent on the processor.
double cpuShareWhileIdle(int ms) {
    QElapsedTimer wall;
    wall.start();
    const double before = cpuSeconds();
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    const double used = cpuSeconds() - before;
    return used / (double(wall.elapsed()) / 1000.0);
}

class SimLine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        link = dir.filePath(QStringLiteral("plc"));
        ::setenv("VARNOK_COM1", QFile::encodeName(link).constData(), 1);
        host.onEvent = [this](int, const QStringList&) { times << clock.elapsed(); };
        clock.start();
    }
    void TearDown() override {
        delete driver;
        sim.stop();
        ::unsetenv("VARNOK_COM1");
    }

    void startSim(const QStringList& extra = {}) {
        QString error;
        ASSERT_TRUE(sim.start(QStringList{QStringLiteral("--link"), link} + extra, &error))
            << error.toStdString();
    }
    void makeDriver(const char* overTime) {
        driver = new Idec_driver(&host);
        driver->setEventSink(&host);
        driver->setOverTime(QString::fromLatin1(overTime));
    }
    QString open() {
        QString error;
        driver->Open_Port(QStringLiteral("1"), error);
        return error;
    }
    void read(const char* ref, const char* operand) {
        QString r = QString::fromLatin1(ref), device = QStringLiteral("0"), type = QStringLiteral("D"),
                op = QString::fromLatin1(operand), count = QStringLiteral("1");
        driver->IdecRead(r, device, type, op, count);
    }
    // Milliseconds since the clock started at which the log entry was raised (-1: not raised).
    qint64 timeOf(const QString& entry) const {
        const QStringList events = host.events();
        const qsizetype i = events.indexOf(entry);
        return i < 0 ? -1 : times[i];
    }

    QTemporaryDir dir;
    QString link;
    SimProcess sim;
    RecordingHost host;
    QList<qint64> times; // one per event, in order
    QElapsedTimer clock;
    Idec_driver* driver = nullptr;
};

// A reply later than OverTime, no new request meanwhile: the timeout first, then the reply as a second
// result for the same request.
TEST_F(SimLine, LateReplyIsASecondResultForTheRequestThatTimedOut) {
    startSim({"--delay", "1", "--delay-ms", "400"});
    ASSERT_EQ(sim.command(QStringLiteral("set D 0 1111")), QStringLiteral("ok"));
    makeDriver("100");
    ASSERT_EQ(open(), QStringLiteral("0"));
    host.clear();
    times.clear();

    const qint64 sent = clock.elapsed();
    read("L1", "0");
    ASSERT_TRUE(waitFor([&] { return host.events().size() >= 5; }, 5000))
        << host.log.join('\n').toStdString();
    waitFor([] { return false; }, 100); // nothing more may follow
    EXPECT_EQ(host.events(),
              QStringList({"busy 1", "busy 0", "read L1|0|D|   -1|29", "read L1|0|D|01111|0", "busy 0"}));
    EXPECT_GE(timeOf("read L1|0|D|   -1|29") - sent, 100);
    EXPECT_GE(timeOf("read L1|0|D|01111|0") - sent, 400);
    EXPECT_FALSE(driver->Busy_Flag());
}

// A reply later than OverTime while a new request is in flight: it is taken as the new request's reply
// (the old values under the new reference), and the new request's own reply reports a second time.
TEST_F(SimLine, LateReplyIsTakenAsTheReplyToTheNextRequest) {
    startSim({"--delay", "1", "--delay-ms", "400"});
    ASSERT_EQ(sim.command(QStringLiteral("set D 0 1111")), QStringLiteral("ok"));
    ASSERT_EQ(sim.command(QStringLiteral("set D 100 2222")), QStringLiteral("ok"));
    makeDriver("100");
    ASSERT_EQ(open(), QStringLiteral("0"));
    host.clear();
    times.clear();

    read("L1", "0");
    ASSERT_TRUE(waitFor([&] { return host.events().contains("read L1|0|D|   -1|29"); }, 5000));
    // The second request waits long enough for both replies; it is sent before the first reply is due.
    driver->setOverTime(QStringLiteral("3000"));
    read("L2", "100");
    ASSERT_TRUE(waitFor([&] { return host.events().size() >= 7; }, 5000))
        << host.log.join('\n').toStdString();
    waitFor([] { return false; }, 100);
    EXPECT_EQ(host.events(), QStringList({"busy 1", "busy 0", "read L1|0|D|   -1|29", "busy 1",
                                          "read L2|0|D|01111|0", "busy 0", "read L2|0|D|02222|0", "busy 0"}));
    EXPECT_FALSE(driver->Busy_Flag());
}

// The far end vanishes in the middle of a request (the simulator killed outright), its device node goes,
// and later comes back.
TEST_F(SimLine, UnpluggedLineEndsTheRequestByTimeoutAndReopensWhenTheDeviceReturns) {
    startSim({"--drop", "1"});
    makeDriver("300");
    ASSERT_EQ(open(), QStringLiteral("0"));
    host.clear();

    read("U1", "0");
    ASSERT_EQ(host.events(), QStringList({"busy 1"}));
    sim.kill();

    const double share = cpuShareWhileIdle(500);
    EXPECT_LT(share, 0.3) << "the process kept the processor busy while the line was gone";
    EXPECT_EQ(host.events(), QStringList({"busy 1", "busy 0", "read U1|0|D|   -1|29"}));
    EXPECT_FALSE(IdecDriverInternals::comm(*driver).PortOpen()) << "the failed line stays open";
    EXPECT_FALSE(driver->Busy_Flag());

    // Sending on the lost line fails at once; the timeout still ends the request.
    host.clear();
    read("U2", "0");
    EXPECT_EQ(host.events(), QStringList({"busy 1", "write U2|||16"}));
    ASSERT_TRUE(waitFor([&] { return host.events().size() >= 4; }, 5000));
    EXPECT_EQ(host.events(), QStringList({"busy 1", "write U2|||16", "busy 0", "read U2|0|D|   -1|29"}));

    // The device node is gone (as an unplugged adapter's is): opening says so, every time, and tries no more.
    QFile::remove(link);
    host.clear();
    EXPECT_EQ(open(), QStringLiteral(" 8010"));
    EXPECT_EQ(open(), QStringLiteral(" 8010"));
    EXPECT_FALSE(IdecDriverInternals::comm(*driver).PortOpen());
    EXPECT_LT(cpuShareWhileIdle(300), 0.3);
    EXPECT_TRUE(host.events().isEmpty());

    // Back again under the same name: it opens and works.
    startSim();
    ASSERT_EQ(sim.command(QStringLiteral("set D 0 4321")), QStringLiteral("ok"));
    EXPECT_EQ(open(), QStringLiteral("0"));
    read("U3", "0");
    ASSERT_TRUE(waitFor([&] { return host.events().size() >= 3; }, 5000));
    EXPECT_EQ(host.events(), QStringList({"busy 1", "read U3|0|D|04321|0", "busy 0"}));
}

// Opening a device that does not exist fails at once with its own number, and nothing is retried.
TEST_F(SimLine, MissingDeviceFailsAtOnceWith8010) {
    ::setenv("VARNOK_COM1", QFile::encodeName(dir.filePath(QStringLiteral("none"))).constData(), 1);
    makeDriver("100");
    EXPECT_EQ(open(), QStringLiteral(" 8010"));
    EXPECT_FALSE(IdecDriverInternals::comm(*driver).PortOpen());
    EXPECT_LT(cpuShareWhileIdle(300), 0.3);
    EXPECT_EQ(open(), QStringLiteral(" 8010"));
    EXPECT_TRUE(host.events().isEmpty());
}

// A device another program holds fails at once with its own number; the control does not keep trying,
// and opens once asked again after the other program let go.
TEST_F(SimLine, DeviceHeldByAnotherProgramFailsAtOnceWith8012) {
    startSim();
    QProcess holder;
    holder.start(QStringLiteral("flock"), {QStringLiteral("--exclusive"), QStringLiteral("--no-fork"),
                                           sim.device(), QStringLiteral("sleep"), QStringLiteral("60")});
    ASSERT_TRUE(holder.waitForStarted(5000));
    // Wait until the other program holds its lock.
    const QByteArray device = QFile::encodeName(sim.device());
    ASSERT_TRUE(waitFor(
        [&] {
            const int fd = ::open(device.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            if (fd < 0) {
                return false;
            }
            const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
            ::close(fd);
            return held;
        },
        5000));

    makeDriver("100");
    EXPECT_EQ(open(), QStringLiteral(" 8012"));
    EXPECT_FALSE(IdecDriverInternals::comm(*driver).PortOpen());
    EXPECT_LT(cpuShareWhileIdle(300), 0.3);

    holder.kill();
    holder.waitForFinished(5000);
    waitFor([] { return false; }, 100);
    EXPECT_FALSE(IdecDriverInternals::comm(*driver).PortOpen()) << "the control opened the port by itself";
    EXPECT_EQ(open(), QStringLiteral("0"));
    EXPECT_TRUE(host.events().isEmpty());
}

// Two controls on one device: the second is refused while the first holds it.
TEST_F(SimLine, SecondControlOnTheSameDeviceFailsWith8012) {
    startSim();
    makeDriver("100");
    ASSERT_EQ(open(), QStringLiteral("0"));
    RecordingHost otherHost;
    Idec_driver other(&otherHost);
    QString error;
    other.Open_Port(QStringLiteral("1"), error);
    EXPECT_EQ(error, QStringLiteral(" 8012"));
    driver->Open_Port(QStringLiteral("0"), error);
    EXPECT_EQ(error, QStringLiteral("0"));
    other.Open_Port(QStringLiteral("1"), error);
    EXPECT_EQ(error, QStringLiteral("0"));
}

} // namespace
