// The simulator's taps: a copy of the line for a listener, both directions in wire order on one tap, or one
// direction each on a pair; paced and faulted as the line itself; never held up by a listener that does not
// read.

#include "sim_process.h"

#include <QElapsedTimer>
#include <QFile>
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using varnok::test::SimProcess;

namespace {

QByteArray frame(char start, const QByteArray& body) {
    QByteArray head = start + body;
    int sum = 0;
    for (const char c : head) {
        sum ^= static_cast<unsigned char>(c);
    }
    return head + QByteArray::number(sum, 16).toUpper().rightJustified(2, '0') + '\r';
}

// A raw terminal end, read and written without waiting; the time each byte was read is kept.
class End {
public:
    explicit End(const QString& path) {
        fd_ = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios raw{};
        if (fd_ >= 0 && ::tcgetattr(fd_, &raw) == 0) {
            ::cfmakeraw(&raw);
            ::tcsetattr(fd_, TCSANOW, &raw);
            ::tcflush(fd_, TCIOFLUSH);
        }
        clock_.start();
    }
    ~End() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    End(const End&) = delete;
    End& operator=(const End&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    void send(const QByteArray& bytes) {
        ASSERT_EQ(::write(fd_, bytes.constData(), std::size_t(bytes.size())), bytes.size());
    }
    // Reads until `count` bytes have come in all (or `timeoutMs` passes); returns all that came so far.
    QByteArray receive(qsizetype count, int timeoutMs = 5000) {
        QElapsedTimer waited;
        waited.start();
        while (got_.size() < count && waited.elapsed() < timeoutMs) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            for (ssize_t i = 0; i < n; ++i) {
                got_ += buffer[i];
                timesUs_.push_back(clock_.nsecsElapsed() / 1000);
            }
        }
        return got_;
    }
    // Reads until `frames` CRs have come in all.
    QByteArray receiveCr(int timeoutMs = 5000, int frames = 1) {
        QElapsedTimer waited;
        waited.start();
        while ((got_.count('\r') < frames || !got_.endsWith('\r')) && waited.elapsed() < timeoutMs) {
            receive(got_.size() + 1, 20);
        }
        return got_;
    }
    qint64 timeUs(qsizetype i) const { return timesUs_[std::size_t(i)]; }
    void clear() {
        got_.clear();
        timesUs_.clear();
    }

private:
    int fd_ = -1;
    QElapsedTimer clock_;
    QByteArray got_;
    std::vector<qint64> timesUs_;
};

const QByteArray kRead = frame('\x05', "000RD001004");
const QByteArray kWrite = frame('\x05', "000WD0015020007");
const QByteArray kBit = frame('\x05', "000Ry0005");
const QByteArray kOther = frame('\x05', "070RD001002"); // a device not simulated: no reply

} // namespace

TEST(SimTap, OneTapCarriesBothDirectionsInWireOrderAndAPairOneEach) {
    SimProcess sim;
    QString error;
    ASSERT_TRUE(sim.start({QStringLiteral("--tap"), QStringLiteral("--tap-pair")}, &error))
        << error.toStdString();
    ASSERT_TRUE(sim.tap().startsWith(QLatin1String("/dev/"))) << sim.tap().toStdString();
    ASSERT_TRUE(sim.tapCommands().startsWith(QLatin1String("/dev/")));
    ASSERT_TRUE(sim.tapReplies().startsWith(QLatin1String("/dev/")));
    ASSERT_EQ(sim.command(QStringLiteral("set D 10 171 258")), QStringLiteral("ok"));
    End master(sim.device());
    End both(sim.tap());
    End commands(sim.tapCommands());
    End replies(sim.tapReplies());
    ASSERT_TRUE(master.isOpen() && both.isOpen() && commands.isOpen() && replies.isOpen());

    QByteArray wire;
    QByteArray commandsSent;
    QByteArray repliesGot;
    for (const QByteArray& f : {kRead, kWrite, kBit, kOther, kRead}) {
        master.clear();
        master.send(f);
        const QByteArray reply = f == kOther ? QByteArray() : master.receiveCr();
        if (f == kOther) {
            master.receive(1, 200); // nothing comes
        }
        wire += f + reply;
        commandsSent += f;
        repliesGot += reply;
    }
    EXPECT_EQ(both.receive(wire.size()), wire);
    EXPECT_EQ(commands.receive(commandsSent.size()), commandsSent);
    EXPECT_EQ(replies.receive(repliesGot.size()), repliesGot);
    // And nothing more: the tap carries no echo and nothing twice.
    EXPECT_EQ(both.receive(wire.size() + 1, 200), wire);
    // The simulator counts every byte it received: what the master sent, and nothing from the taps.
    EXPECT_TRUE(sim.command(QStringLiteral("stats"))
                    .endsWith(QStringLiteral(" received=%1").arg(commandsSent.size())))
        << sim.command(QStringLiteral("stats")).toStdString();
}

TEST(SimTap, CarriesTheLinesPaceAndItsFaults) {
    SimProcess sim;
    QString error;
    // Every reply faulted: noise before it, a wrong block check code, sent in pieces.
    ASSERT_TRUE(sim.start({QStringLiteral("--tap"), QStringLiteral("--baud"), QStringLiteral("9600"),
                           QStringLiteral("--noise"), QStringLiteral("1"), QStringLiteral("--corrupt-bcc"),
                           QStringLiteral("1"), QStringLiteral("--split"), QStringLiteral("1")},
                          &error))
        << error.toStdString();
    End master(sim.device());
    End tap(sim.tap());
    // The tap is read while the exchange goes on, so that each character is timed as it comes.
    std::thread listener([&tap] { tap.receiveCr(10000, 2); });
    master.send(kRead);
    const QByteArray reply = master.receiveCr();
    listener.join();
    ASSERT_TRUE(reply.endsWith('\r'));
    EXPECT_NE(reply.right(reply.size() - reply.indexOf('\x06')), frame('\x06', "00000000000"));
    const QByteArray wire = tap.receive(kRead.size() + reply.size());
    EXPECT_EQ(wire, kRead + reply) << "the tap carries what the master received, faults and all";
    // Paced: one character every 1.04 ms at 9600 baud, 7E1; the last no sooner than that after the first.
    const qint64 characterUs = 1000000 * 10 / 9600;
    EXPECT_GE(tap.timeUs(wire.size() - 1) - tap.timeUs(0), (wire.size() - 1) * characterUs - 1000);
}

TEST(SimTap, ATapNobodyReadsNeverHoldsTheLineUp) {
    SimProcess sim;
    QString error;
    ASSERT_TRUE(sim.start({QStringLiteral("--tap"), QStringLiteral("--tap-pair")}, &error))
        << error.toStdString();
    End master(sim.device());
    // Far more than a pseudo-terminal holds: the taps fill up and drop, the line goes on.
    const QByteArray reply = frame('\x06', "00000000000");
    for (int i = 0; i < 3000; ++i) {
        master.clear();
        master.send(kRead);
        ASSERT_EQ(master.receiveCr(), reply) << i;
    }
}
