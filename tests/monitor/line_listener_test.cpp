// The listener on real pseudo-terminals that the test drives as the line: exchanges in both layouts (one
// port hearing both directions, two ports for a Y-cable), nothing ever written back, timing at the first
// character, no reply by the timeout, and a port that goes away.

#include "core/frame_codec.h"
#include "monitor/line_listener.h"
#include "recording_host.h"

#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

using namespace varnok;
using namespace varnok::monitor;
using varnok::test::waitFor;

namespace {

QByteArray framed(char start, const QByteArray& body) {
    const QByteArray head = start + body;
    const unsigned sum = core::blockCheck(head, 0, head.size());
    return head + core::kUpperHex[sum >> 4] + core::kUpperHex[sum & 15] + '\r';
}

// One end of a line: the test writes into the master side; the listener opens the other end by its name.
class Line {
public:
    Line() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
            path_ = QString::fromLocal8Bit(::ptsname(master_));
        }
    }
    ~Line() { close(); }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    QString path() const { return path_; }
    void send(const QByteArray& bytes) {
        ASSERT_EQ(::write(master_, bytes.constData(), std::size_t(bytes.size())), bytes.size());
    }
    // What came back from the listener's side; nothing, for a listener.
    QByteArray backFromListener() {
        char buffer[256];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        return n > 0 ? QByteArray(buffer, int(n)) : QByteArray();
    }
    void close() {
        if (master_ >= 0) {
            ::close(master_);
            master_ = -1;
        }
    }

private:
    int master_ = -1;
    QString path_;
};

class Heard : public QObject {
public:
    explicit Heard(LineListener& listener) {
        connect(&listener, &LineListener::exchangeSeen, this,
                [this](const Exchange& e) { exchanges.push_back(e); });
        connect(&listener, &LineListener::frameSeen, this,
                [this](const WireFrame& f) { frames.push_back(f); });
        connect(&listener, &LineListener::failed, this, [this](const QString& why) { failure = why; });
    }
    std::vector<Exchange> exchanges;
    std::vector<WireFrame> frames;
    QString failure;
};

const QByteArray kReadD = framed(core::ENQ, "000RD001004");
const QByteArray kReplyD = framed(core::ACK, "00000AB0102");
const QByteArray kWriteQ = framed(core::ENQ, "050Wy00051");
const QByteArray kAck5 = framed(core::ACK, "050");

} // namespace

TEST(LineListener, OnePortHearsBothDirectionsAndNeverWrites) {
    Line line;
    ASSERT_FALSE(line.path().isEmpty());
    ListenerSettings settings;
    settings.ports = {line.path()};
    settings.settings = QStringLiteral("115200,n,8,1");
    LineListener listener(settings);
    Heard heard(listener);
    QString error;
    ASSERT_TRUE(listener.open(&error)) << error.toStdString();

    // Noise, an exchange sent in pieces, an exchange in one piece, then a command that nothing answers.
    line.send("\x15zz" + kReadD.left(4));
    QThread::msleep(5);
    line.send(kReadD.mid(4) + kReplyD.left(3));
    QThread::msleep(5);
    line.send(kReplyD.mid(3) + kWriteQ + kAck5 + kReadD);
    ASSERT_TRUE(waitFor([&] { return heard.exchanges.size() == 3; }, 10000));
    EXPECT_EQ(heard.exchanges[0].result, Result::Ok);
    EXPECT_EQ(heard.exchanges[0].values, (QList<int>{0xAB, 0x102}));
    EXPECT_EQ(heard.exchanges[1].result, Result::Ok);
    EXPECT_EQ(heard.exchanges[1].device, 5);
    EXPECT_EQ(heard.exchanges[1].values, QList<int>{1});
    EXPECT_EQ(heard.exchanges[2].result, Result::NoReply);
    EXPECT_EQ(heard.frames.size(), 5u);
    EXPECT_EQ(listener.garbageBytes(), 3u);
    EXPECT_EQ(listener.bytesSeen(),
              quint64(3 + 2 * kReadD.size() + kReplyD.size() + kWriteQ.size() + kAck5.size()));
    // Not a byte went back onto the line: no write, no echo of the terminal.
    EXPECT_TRUE(line.backFromListener().isEmpty());
    EXPECT_TRUE(heard.failure.isEmpty());
}

TEST(LineListener, TwoPortsOfAYCablePairByDeviceAndOrderWhateverPortAFrameComesOn) {
    Line commands;
    Line replies;
    ListenerSettings settings;
    settings.ports = {commands.path(), replies.path()};
    settings.settings = QStringLiteral("115200,n,8,1");
    settings.timeoutMs = 200;
    LineListener listener(settings);
    Heard heard(listener);
    QString error;
    ASSERT_TRUE(listener.open(&error)) << error.toStdString();

    // Each frame once the one before has been heard, 20 ms apart, as a master and its controller take turns;
    // the listener runs meanwhile, as it always does.
    const auto send = [&](Line& line, const QByteArray& frame) {
        const std::size_t before = heard.frames.size();
        waitFor([] { return false; }, 20);
        line.send(frame);
        ASSERT_TRUE(waitFor([&] { return heard.frames.size() > before; }, 10000));
    };
    send(commands, kReadD);
    send(replies, kReplyD);
    // A frame is told by its first character: a command that comes on the replies' port is a command.
    send(replies, kWriteQ);
    send(commands, kAck5);
    ASSERT_TRUE(waitFor([&] { return heard.exchanges.size() == 2; }, 10000));
    EXPECT_EQ(heard.exchanges[0].result, Result::Ok);
    EXPECT_EQ(heard.exchanges[0].port, 0);
    EXPECT_EQ(heard.exchanges[1].result, Result::Ok);
    EXPECT_EQ(heard.exchanges[1].port, 1);
    EXPECT_EQ(heard.exchanges[1].device, 5);
    // Timed at the first character: the reply came at least 20 ms after the command.
    EXPECT_GE(heard.exchanges[0].latencyMs(), 19.0);
    EXPECT_TRUE(commands.backFromListener().isEmpty());
    EXPECT_TRUE(replies.backFromListener().isEmpty());
}

TEST(LineListener, ACommandWithoutAReplyIsNoReplyNotBeforeTheTimeout) {
    Line line;
    ListenerSettings settings;
    settings.ports = {line.path()};
    settings.timeoutMs = 150;
    LineListener listener(settings);
    Heard heard(listener);
    QString error;
    ASSERT_TRUE(listener.open(&error)) << error.toStdString();
    QElapsedTimer clock;
    clock.start();
    line.send(kReadD);
    ASSERT_TRUE(waitFor([&] { return !heard.exchanges.empty(); }, 10000));
    EXPECT_GE(clock.elapsed(), 150);
    EXPECT_EQ(heard.exchanges[0].result, Result::NoReply);
    EXPECT_EQ(heard.exchanges[0].request, kReadD);
    // A reply that comes later is heard as one nobody waits for.
    line.send(kReplyD);
    ASSERT_TRUE(waitFor([&] { return heard.exchanges.size() == 2; }, 10000));
    EXPECT_EQ(heard.exchanges[1].result, Result::UnpairedReply);
}

TEST(LineListener, APortThatGoesAwayIsReportedAndClosed) {
    auto line = std::make_unique<Line>();
    ListenerSettings settings;
    settings.ports = {line->path()};
    LineListener listener(settings);
    Heard heard(listener);
    QString error;
    ASSERT_TRUE(listener.open(&error)) << error.toStdString();
    line.reset();
    ASSERT_TRUE(waitFor([&] { return !heard.failure.isEmpty(); }, 10000));
    EXPECT_FALSE(listener.isOpen());
}

TEST(LineListener, RefusesWhatItCannotOpen) {
    struct Case {
        QStringList ports;
        QString settings;
        const char* error;
    };
    const Case cases[] = {
        {{QStringLiteral("/nonexistent/tty")},
         QStringLiteral("9600,e,7,1"),
         "/nonexistent/tty: No such file"},
        {{QStringLiteral("/dev/null")}, QStringLiteral("9600,e,7,1"), "/dev/null: not a serial device"},
        {{QStringLiteral("/dev/null")}, QStringLiteral("fast"), "settings \"fast\""},
    };
    for (const Case& c : cases) {
        ListenerSettings settings;
        settings.ports = c.ports;
        settings.settings = c.settings;
        LineListener listener(settings);
        QString error;
        EXPECT_FALSE(listener.open(&error));
        EXPECT_TRUE(error.contains(QLatin1String(c.error))) << error.toStdString();
        EXPECT_FALSE(listener.isOpen());
    }
}
