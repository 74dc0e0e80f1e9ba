// Destroying the control at awkward moments: with a request in flight and the reply timer armed, with a
// reply half received, with a receive notification still queued on a real pseudo-terminal, and from inside
// each of its own events. Nothing may reach the host afterwards, and (under AddressSanitizer, as CI runs the
// suite) nothing may touch freed memory.

#include "control/idec_driver_internals.h"
#include <varnok/idec_driver.h>

#include "core/idec_frames.h"
#include "recording_host.h"
#include "scripted_line.h"

#include <QPointer>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

using namespace varnok;
using varnok::test::RecordingHost;
using varnok::test::ScriptedLine;
using varnok::test::waitFor;

namespace {

const QByteArray ACK("\x06");
const QByteArray CR("\r");

// ACK, the body, its block check code and CR.
QByteArray good(const QByteArray& body) {
    const QByteArray head = ACK + body;
    return head + frames::Calc_BCC(QString::fromLatin1(head)).toLatin1();
}

// Runs the event loop for a while, deferred deletions included.
void settle(int ms) {
    waitFor([] { return false; }, ms);
}

void read(Idec_driver* driver, const char* ref, const char* type = "D", const char* count = "1") {
    QString r = QString::fromLatin1(ref), device = QStringLiteral("0"), t = QString::fromLatin1(type),
            operand = QStringLiteral("0"), c = QString::fromLatin1(count);
    driver->IdecRead(r, device, t, operand, c);
}

TEST(Teardown, AThousandControlsDestroyedWithARequestInFlight) {
    RecordingHost host;
    int raisedBeforeDestruction = 0;
    for (int i = 0; i < 1000; ++i) {
        auto* driver = new Idec_driver(&host);
        driver->setEventSink(&host);
        auto* line = new ScriptedLine;
        IdecDriverInternals::comm(*driver).setBackend(std::unique_ptr<LineBackend>(line));
        QString error;
        driver->Open_Port(QStringLiteral("1"), error);
        ASSERT_EQ(error, QStringLiteral("0"));
        driver->setOverTime(QStringLiteral("1"));
        read(driver, "T");
        ASSERT_TRUE(driver->Busy_Flag());
        ASSERT_TRUE(IdecDriverInternals::Drout_Overtime(*driver).isActive());
        switch (i % 4) {
        case 0: // nothing received yet
            break;
        case 1: // half a reply in the buffer
            line->deliver(good("0001234").left(5));
            break;
        case 2: // a reply queued behind the destruction
            QMetaObject::invokeMethod(
                line, [line] { line->deliver(good("0001234")); }, Qt::QueuedConnection);
            break;
        case 3: // the timer has already expired but its event has not been handled
            QThread::msleep(2);
            break;
        }
        raisedBeforeDestruction = host.events().size();
        if (i % 2 == 0) {
            delete driver;
        } else {
            driver->release();
        }
        if (i % 50 == 0) {
            settle(5);
            ASSERT_EQ(host.events().size(), raisedBeforeDestruction) << "iteration " << i;
        }
        host.clear();
    }
    settle(20);
    EXPECT_TRUE(host.events().isEmpty()) << host.events().join(QLatin1Char('\n')).toStdString();
}

// The same on a real pseudo-terminal: the reply is already waiting in the system when the control goes.
TEST(Teardown, ControlsOnAPseudoTerminalDestroyedWithTheReplyWaiting) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    char name[256] = {};
    ASSERT_EQ(::ttyname_r(slave, name, sizeof name), 0);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    ::setenv("VARNOK_COM1", name, 1);

    RecordingHost host;
    const QByteArray reply = good("0001234");
    for (int i = 0; i < 1000; ++i) {
        auto* driver = new Idec_driver(&host);
        driver->setEventSink(&host);
        QString error;
        driver->Open_Port(QStringLiteral("1"), error);
        ASSERT_EQ(error, QStringLiteral("0")) << "iteration " << i;
        driver->setOverTime(QStringLiteral("1"));
        read(driver, "P");
        ASSERT_TRUE(driver->Busy_Flag());
        // Take the frame off the line and answer it (whole, or only its first half).
        char sink[512];
        while (::read(master, sink, sizeof sink) > 0) {
        }
        const QByteArray answer = i % 2 == 0 ? reply : reply.left(6);
        ASSERT_EQ(::write(master, answer.constData(), size_t(answer.size())), answer.size());
        const int before = host.events().size();
        if (i % 3 == 0) {
            driver->release();
        } else {
            delete driver;
        }
        if (i % 100 == 0) {
            settle(5);
        }
        ASSERT_EQ(host.events().size(), before) << "iteration " << i;
        // What nobody read stays in the terminal: clear it, so that the next control starts on a clean line.
        ::tcflush(slave, TCIOFLUSH);
        host.clear();
    }
    settle(20);
    EXPECT_TRUE(host.events().isEmpty()) << host.events().join(QLatin1Char('\n')).toStdString();
    ::unsetenv("VARNOK_COM1");
    ::close(slave);
    ::close(master);
}

// release() from inside each event: the releasing event is the last the host sees, the control goes once
// the handler has returned, and nothing it would still have raised arrives (the timer, the late reply, the
// error event that follows ReplyIdecBusy "0" on a wrong block check code).
struct ReleaseCase {
    const char* name;
    const char* releaseOn; // the log entry whose event releases the control
    QByteArray reply;      // delivered after the request (empty: none)
    bool refuseWrite;      // the line refuses the frame ("16")
    QStringList expected;  // the events, the releasing one last
};

void PrintTo(const ReleaseCase& c, std::ostream* os) {
    *os << c.name;
}

class ReleaseInsideEvent : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(ReleaseInsideEvent, NothingFollowsTheReleasingEvent) {
    const ReleaseCase& c = GetParam();
    RecordingHost host;
    QPointer<Idec_driver> driver = new Idec_driver(&host);
    driver->setEventSink(&host);
    auto* line = new ScriptedLine;
    QPointer<LineBackend> lineAlive = line;
    IdecDriverInternals::comm(*driver).setBackend(std::unique_ptr<LineBackend>(line));
    QString error;
    driver->Open_Port(QStringLiteral("1"), error);
    driver->setOverTime(QStringLiteral("20"));
    line->refuseWrite = c.refuseWrite;
    host.clear();

    bool released = false;
    host.onEvent = [&](int, const QStringList&) {
        if (!released && host.log.back() == QLatin1String(c.releaseOn)) {
            released = true;
            driver->release();
            // A handler that goes on calling the control before returning is refused nothing fatal.
            if (driver) {
                read(driver, "again");
            }
        }
    };
    read(driver, "R");
    if (!c.reply.isEmpty() && lineAlive && !released) {
        line->deliver(c.reply);
    }
    settle(c.reply.isEmpty() || c.refuseWrite ? 120 : 30);
    EXPECT_TRUE(released);
    EXPECT_EQ(host.events(), c.expected);
    EXPECT_TRUE(driver.isNull()) << "the control did not go after its handler returned";
    EXPECT_TRUE(lineAlive.isNull());
}

INSTANTIATE_TEST_SUITE_P(
    Events, ReleaseInsideEvent,
    ::testing::Values(
        ReleaseCase{"busy_1", "busy 1", good("0001234"), false, {"busy 1"}},
        ReleaseCase{
            "good_read", "read R|0|D|04660|0", good("0001234"), false, {"busy 1", "read R|0|D|04660|0"}},
        ReleaseCase{"busy_0_after_good_read",
                    "busy 0",
                    good("0001234"),
                    false,
                    {"busy 1", "read R|0|D|04660|0", "busy 0"}},
        ReleaseCase{"unrecognised",
                    "read R|0|D|   -1|19",
                    QByteArray("junk") + CR,
                    false,
                    {"busy 1", "read R|0|D|   -1|19"}},
        ReleaseCase{"busy_0_before_bad_bcc", "busy 0", ACK + "000123400" + CR, false, {"busy 1", "busy 0"}},
        ReleaseCase{
            "error_reply", "read R|0|D|   -1|24", good("00207"), false, {"busy 1", "read R|0|D|   -1|24"}},
        ReleaseCase{"busy_0_of_timeout", "busy 0", QByteArray(), false, {"busy 1", "busy 0"}},
        ReleaseCase{"timeout",
                    "read R|0|D|   -1|29",
                    QByteArray(),
                    false,
                    {"busy 1", "busy 0", "read R|0|D|   -1|29"}},
        ReleaseCase{"send_failure", "write R|||16", QByteArray(), true, {"busy 1", "write R|||16"}}),
    [](const ::testing::TestParamInfo<ReleaseCase>& info) { return std::string(info.param.name); });

} // namespace
