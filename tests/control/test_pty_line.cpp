// The control on a real pseudo-terminal, the test playing the controller at the other end.

#include <varnok/idec_driver.h>

#include "core/idec_frames.h"
#include "recording_host.h"

#include <QElapsedTimer>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

using namespace varnok;
using varnok::test::RecordingHost;
using varnok::test::waitFor;

namespace {

// Fixture that sets up a pseudo-terminal, points port 1 at its slave side through VARNOK_COM1
// before the control opens it, and plays the controller on the master side.
class PtyLine : public ::testing::Test {
protected:
    void SetUp() override {
        char name[256] = {};
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        termios raw{};
        tcgetattr(slave, &raw);
        cfmakeraw(&raw);
        // Raw mode, so the terminal layer neither translates nor holds back the CR that ends each
        // frame.
        tcsetattr(slave, TCSANOW, &raw);
        // Non-blocking, so read() inside waitFor returns at once when nothing has arrived.
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        qputenv("VARNOK_COM1", name);
        driver = new Idec_driver(&host);
        driver->setEventSink(&host);
        QString error;
        driver->Open_Port(QStringLiteral("1"), error);
        ASSERT_EQ(error, QStringLiteral("0"));
        host.clear();
    }
    void TearDown() override {
        QString error;
        // Closes the port before the control is deleted and the terminal descriptors are closed
        // beneath it.
        driver->Open_Port(QStringLiteral("0"), error);
        delete driver;
        close(slave);
        close(master);
        qunsetenv("VARNOK_COM1");
    }

    // Everything the control has written so far, up to and including a CR.
    QByteArray readFrame() {
        QByteArray frame;
        waitFor([&] {
            char buffer[512];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0) {
                frame.append(buffer, static_cast<int>(n));
            }
            return frame.endsWith('\r');
        });
        return frame;
    }
    void answer(const QByteArray& bytes) {
        ASSERT_EQ(::write(master, bytes.data(), bytes.size()), bytes.size());
    }
    // Builds an ACK, the body, and the block check computed over the ACK and body together.
    static QByteArray reply(const QByteArray& body) {
        const QString text = QChar(frames::ACK) + QString::fromLatin1(body);
        return (text + frames::Calc_BCC(text)).toLatin1();
    }

    int master = -1;
    int slave = -1;
    RecordingHost host;
    Idec_driver* driver = nullptr;
};

TEST_F(PtyLine, ReadAndWriteRoundTrips) {
    QString ref = "R", device = "0", type = "D", operand = "10", lenght = "2";
    driver->IdecRead(ref, device, type, operand, lenght);
    EXPECT_EQ(readFrame(), QByteArray("\x05"
                                      "000RD001004") +
                               frames::Calc_BCC(QChar(5) + QString("000RD001004")).toLatin1());
    answer(reply("0001234FFFF"));
    ASSERT_TRUE(waitFor([&] { return !driver->Busy_Flag(); }));
    // The read reply "0001234FFFF" holds two words: hex 1234 = 4660 and FFFF = 65535, reported as
    // "04660" followed by "65535", with error 0.
    EXPECT_EQ(host.events(), QStringList({"busy 1", "read R|0|D|0466065535|0", "busy 0"}));

    host.clear();
    QString wref = "SET_Q", wtype = "q", woperand = "5", data = "00001", wlenght = "1";
    driver->IdecWrite(wref, device, wtype, woperand, data, wlenght);
    EXPECT_EQ(readFrame(), QByteArray("\x05"
                                      "000Wy000512F\r"));
    answer(QByteArray("\x06"
                      "00036\r"));
    ASSERT_TRUE(waitFor([&] { return !driver->Busy_Flag(); }));
    EXPECT_EQ(host.events(), QStringList({"busy 1", "write SET_Q|0|q|0", "busy 0"}));
}

TEST_F(PtyLine, ReplyInSingleBytesAndWrongBlockCheck) {
    QString ref = "R", device = "0", type = "W", operand = "0", lenght = "1";
    driver->IdecRead(ref, device, type, operand, lenght);
    readFrame();
    const QByteArray bad = QByteArray("\x06"
                                      "0000123") +
                           "00\r";
    // Sends the reply one byte at a time with 2 ms pauses; its block check "00" does not match the
    // frame.
    for (char c : bad) {
        answer(QByteArray(1, c));
        waitFor([] { return false; }, 2);
    }
    ASSERT_TRUE(waitFor([&] { return !driver->Busy_Flag(); }));
    // On the failed check, busy goes to 0 before the read event, which carries -1 and error 27.
    EXPECT_EQ(host.events(), QStringList({"busy 1", "busy 0", "read R|0|W|   -1|27"}));
}

TEST_F(PtyLine, NoReplyEndsByTimeout) {
    // A 50 ms timeout with no answer sent, so the request can end only by timing out.
    driver->setOverTime("50");
    QElapsedTimer clock;
    clock.start();
    QString ref = "W", device = "2", type = "D", operand = "15", data = "01000", lenght = "1";
    driver->IdecWrite(ref, device, type, operand, data, lenght);
    EXPECT_EQ(readFrame(), QByteArray("\x05"
                                      "020WD00150203E8") +
                               frames::Calc_BCC(QChar(5) + QString("020WD00150203E8")).toLatin1());
    ASSERT_TRUE(waitFor([&] { return !driver->Busy_Flag(); }));
    EXPECT_GE(clock.elapsed(), 50);
    // The timeout clears busy first, then reports the write with error 30, no sooner than 50 ms
    // after the request.
    EXPECT_EQ(host.events(), QStringList({"busy 1", "busy 0", "write W|2|D|30"}));
}

} // namespace
