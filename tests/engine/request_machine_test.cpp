// The request machine on its own, on a real pseudo-terminal: a reply paced at the line's speed is read in a
// few wake-ups rather than one per character, and what reached the line before the reply timer ran out
// counts even while the machine was holding its reads back.

#include "core/idec_frames.h"
#include "core/idec_interface.h"
#include "engine/request_machine.h"
#include "recording_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

using namespace varnok;
using varnok::test::waitFor;

namespace {

class Recorder : public RequestMachine::Host {
public:
    QStringList events;
    bool raiseEvent(int dispId, const QStringList& args) override {
        events << QStringLiteral("%1 %2").arg(dispId).arg(args.join(QLatin1Char('|')));
        return true;
    }
    void propertyChanged(const QString&) override {}
    void failureBeep() override {}
};

// The far end of a pseudo-terminal whose near end the machine opens as COM1.
class MachineOnPty : public ::testing::Test {
protected:
    void SetUp() override {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        qputenv("VARNOK_COM1", ::ptsname(master));
        machine = std::make_unique<RequestMachine>(host);
        QObject::connect(&machine->comm(), &MSComm::OnComm, [this] { ++notifications; });
    }
    void TearDown() override {
        machine.reset();
        ::close(master);
        qunsetenv("VARNOK_COM1");
    }
    void open(const QString& settings) {
        machine->comm().setSettings(settings);
        machine->comm().setPortOpen(true);
        ASSERT_TRUE(machine->comm().PortOpen());
    }
    void read(int count) {
        QString ref = QStringLiteral("R"), device = QStringLiteral("0"), type = QStringLiteral("D"),
                operand = QStringLiteral("10"), lenght = QString::number(count);
        machine->IdecRead(ref, device, type, operand, lenght);
    }
    // Reads the command frame the machine wrote.
    QByteArray command() {
        QByteArray out;
        char c = 0;
        while (::read(master, &c, 1) == 1) {
            out += c;
            if (c == '\r') {
                break;
            }
        }
        return out;
    }
    static QByteArray goodReply(const QByteArray& data) {
        return frames::Calc_BCC(QStringLiteral("\x06") + QStringLiteral("000") + QString::fromLatin1(data))
            .toLatin1()
            .prepend("\x06"
                     "000" +
                     data);
    }

    int master = -1;
    Recorder host;
    std::unique_ptr<RequestMachine> machine;
    int notifications = 0;
};

TEST_F(MachineOnPty, APacedReplyIsReadInAFewWakeUpsNotOnePerCharacter) {
    open(QStringLiteral("9600,e,7,1"));
    read(10);
    ASSERT_TRUE(command().endsWith('\r'));
    const QByteArray reply = goodReply(QByteArray("0001").repeated(10));
    ASSERT_EQ(reply.size(), 47);
    // The controller sends one character per character time of 9600 baud, 7E1 (1.04 ms).
    std::thread controller([&] {
        for (const char c : reply) {
            ::write(master, &c, 1);
            ::usleep(1042);
        }
    });
    const bool answered = waitFor([&] { return !machine->Busy_Flag(); });
    controller.join();
    ASSERT_TRUE(answered);
    EXPECT_TRUE(
        host.events.contains(QStringLiteral("2 R|0|D|%1|0").arg(QStringLiteral("00001").repeated(10))))
        << host.events.join(QLatin1Char('\n')).toStdString();
    // A notification per character would be 47; the machine asks for the rest of the reply at once.
    EXPECT_LT(notifications, 20);
}

TEST_F(MachineOnPty, WhatArrivedBeforeTheDeadlineCountsWhileReadsAreHeldBack) {
    open(QStringLiteral("1200,n,8,1")); // 8.3 ms a character: the rest of the reply is due after the deadline
    machine->setOverTime(QStringLiteral("60"));
    read(10);
    ASSERT_TRUE(command().endsWith('\r'));
    const QByteArray reply = goodReply(QByteArray("0002").repeated(10));
    ASSERT_EQ(::write(master, reply.constData(), 1), 1); // the reply starts: the machine holds its reads
    ASSERT_TRUE(waitFor([&] { return machine->Rx_Buffer().size() == 1; }));
    // The rest arrives at once, long before it could have on a real line, and before the deadline.
    ASSERT_EQ(::write(master, reply.constData() + 1, reply.size() - 1), reply.size() - 1);
    ASSERT_TRUE(waitFor([&] { return !machine->Busy_Flag(); }));
    EXPECT_EQ(host.events.filter(QStringLiteral("R|0|D|")).size(), 1)
        << host.events.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(host.events.last() == QStringLiteral("1 0"))
        << host.events.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(host.events.filter(QStringLiteral("|29")).isEmpty());
}

} // namespace
