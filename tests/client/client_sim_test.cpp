// The client against idec-sim on a pseudo-terminal: every kind of request, refusals, controller errors, the
// queue, abort, retries, statistics, reconnecting and the trace.

#include "recording_host.h"
#include "sim_process.h"

#include <varnok/client.h>

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

using namespace varnok;
using varnok::test::SimProcess;
using varnok::test::waitFor;

namespace {

// Splits the simulator's "stats" line on spaces and stores each word that has '=' after at least
// one character as key and value. "ok frames=4 held=2" gives frames 4 and held 2. "ok" has no '='
// and is skipped.
QMap<QString, long long> simStats(SimProcess& sim) {
    QMap<QString, long long> out;
    const QString line = sim.command(QStringLiteral("stats"));
    for (const QString& word : line.split(QLatin1Char(' '))) {
        const qsizetype eq = word.indexOf(QLatin1Char('='));
        if (eq > 0) {
            out.insert(word.left(eq), word.mid(eq + 1).toLongLong());
        }
    }
    return out;
}

QList<int> toList(const std::vector<int>& v) {
    return QList<int>(v.begin(), v.end());
}

// Returns this process's user plus system CPU time in seconds, adding the microsecond parts
// separately before dividing by 1e6.
double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Each test gets a fresh simulator and a client with default settings. start() opens the client on
// the simulator's device.
class ClientSim : public ::testing::Test {
protected:
    void start(const QStringList& args = {}) {
        QString error;
        ASSERT_TRUE(sim.start(args, &error)) << error.toStdString();
        client.setPortName(sim.device());
        ASSERT_TRUE(client.open()) << client.errorString().toStdString();
    }
    // Waits until the reply has finished (it then stays with the test until the client goes).
    static Reply* done(Reply* reply, int ms = 10000) {
        EXPECT_TRUE(waitFor([reply] { return reply->isFinished(); }, ms));
        return reply;
    }
    // The simulator's running count of frames it received, or -1 if the stats lack it.
    long long frames() { return simStats(sim).value(QStringLiteral("frames"), -1); }

    SimProcess sim;
    Client client;
};

// Each case seeds consecutive registers with "set type first values…" and reads the same count
// back. The reply must have result code "0", one attempt, a positive latency, and the type name as
// given.
TEST_F(ClientSim, ReadsEveryWordTypeAsTheSimulatorHoldsIt) {
    start();
    struct Case {
        const char* type;
        int first;
        QList<int> values;
    };
    const Case cases[] = {
        {"D", 10, {1, 2, 65535, 4660, 32768}},
        {"D", 10000, {7, 0xBEEF}}, // the extended form
        {"D", 49998, {12, 13}},
        {"W", 0, {123, 9999, 0}},
        {"X", 0, {0x1234, 0x00FF}}, // low byte first on the line
        {"Y", 3, {0xABCD}},
        {"M", 100, {1, 2}},
        {"T", 5, {500}},
        {"C", 9, {65535}},
        {"L", 9999, {42}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        QStringList words{QStringLiteral("set"), QString::fromLatin1(c.type), QString::number(c.first)};
        for (int v : c.values) {
            words << QString::number(v);
        }
        ASSERT_TRUE(sim.command(words.join(QLatin1Char(' '))).startsWith(QLatin1String("ok")));
        Reply* reply = done(client.read(0, QString::fromLatin1(c.type), c.first, int(c.values.size())));
        EXPECT_EQ(reply->result(), Reply::Success) << reply->errorString().toStdString();
        EXPECT_EQ(reply->resultCode(), QStringLiteral("0"));
        EXPECT_EQ(reply->values(), c.values);
        EXPECT_EQ(reply->attempts(), 1);
        EXPECT_GT(reply->latency(), 0.0);
        EXPECT_FALSE(reply->isWrite());
        EXPECT_EQ(reply->dataType(), QString::fromLatin1(c.type));
    }
    // A read from D9999 into D10000 goes in two frames, one of each form.
    ASSERT_TRUE(sim.command(QStringLiteral("set D 9998 5 6 7")).startsWith(QLatin1String("ok")));
    Reply* across = done(client.read(0, QStringLiteral("D"), 9998, 3));
    EXPECT_EQ(across->result(), Reply::Success) << across->errorString().toStdString();
    EXPECT_EQ(across->values(), (QList<int>{5, 6, 7}));
    EXPECT_EQ(across->attempts(), 2);
    // I and Q read the inputs and outputs X and Y.
    EXPECT_EQ(done(client.read(0, QStringLiteral("I"), 0, 2))->values(), (QList<int>{0x1234, 0x00FF}));
    EXPECT_EQ(done(client.read(0, QStringLiteral("Q"), 3, 1))->values(), QList<int>{0xABCD});
}

// Values written as negatives are stored as 16-bit words. -1 becomes 65535 and -32768 becomes
// 32768, which is the value plus 65536. Read-back is compared with the stored form.
TEST_F(ClientSim, WritesLandInTheSimulatorAndReadBack) {
    start(QStringList{QStringLiteral("--read-only"), QString()});
    struct Case {
        const char* type;
        int first;
        QList<int> written;
        QList<int> stored; // as the simulator holds them
    };
    const Case cases[] = {
        {"D", 15, {1000, 65535, -1, -32768}, {1000, 65535, 65535, 32768}},
        {"D", 12345, {99}, {99}},
        {"D", 9999, {11, 12}, {11, 12}}, // two frames, one of each form
        {"W", 20, {0, 123, 9999}, {0, 123, 9999}},
        {"Y", 1, {0x1234}, {0x1234}}, // low byte first on the line
        {"Q", 2, {0x00FF}, {0x00FF}}, // written as Y
        {"R", 0, {1, 2, 3}, {1, 2, 3}},
        {"c", 7, {300}, {300}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Reply* reply = done(client.write(0, QString::fromLatin1(c.type), c.first, c.written));
        ASSERT_EQ(reply->result(), Reply::Success) << reply->errorString().toStdString();
        EXPECT_TRUE(reply->isWrite());
        EXPECT_EQ(reply->values(), c.written);
        // Q is stored under Y, so the simulator is queried by that name.
        const char* stored = QByteArray(c.type) == "Q" ? "Y" : c.type;
        EXPECT_EQ(toList(sim.get(QString::fromLatin1(stored), c.first, int(c.stored.size()))), c.stored);
        EXPECT_EQ(done(client.read(0, QString::fromLatin1(c.type), c.first, int(c.written.size())))->values(),
                  c.stored);
    }
}

// Bits go one frame per operand: writing 3 bits takes 3 attempts and reading 4 takes 4 frames, 7
// in all. y4 was never set, so the read gives 0,1,0,1.
TEST_F(ClientSim, BitsGoOneFramePerOperand) {
    start();
    const long long before = frames();
    Reply* write = done(client.write(0, QStringLiteral("y"), 5, {1, 0, 1}));
    ASSERT_EQ(write->result(), Reply::Success) << write->errorString().toStdString();
    EXPECT_EQ(write->attempts(), 3);
    EXPECT_EQ(toList(sim.get(QStringLiteral("y"), 5, 3)), (QList<int>{1, 0, 1}));

    Reply* read = done(client.read(0, QStringLiteral("y"), 4, 4));
    ASSERT_EQ(read->result(), Reply::Success);
    EXPECT_EQ(read->values(), (QList<int>{0, 1, 0, 1}));
    EXPECT_EQ(frames() - before, 7);

    // q is written as y.
    ASSERT_EQ(done(client.write(0, QStringLiteral("q"), 9, {1}))->result(), Reply::Success);
    EXPECT_EQ(toList(sim.get(QStringLiteral("y"), 9, 1)), QList<int>{1});
}

// Every case is refused before anything is sent. The reply is not finished when the call returns,
// emits finished exactly once, has zero attempts, and leaves the simulator's frame count
// unchanged.
TEST_F(ClientSim, RefusalsFinishWithTheirResultAndSendNothing) {
    start();
    struct Case {
        const char* name;
        bool write;
        int device;
        const char* type;
        int first;
        int count;
        QList<int> values;
        Reply::Result result;
        const char* code;
    };
    // Range cases cover the whole span as well as the start. W 9990 with count 20 reaches 10009,
    // and y 9998 with count 3 reaches 10000.
    const Case cases[] = {
        {"device 256", false, 256, "D", 0, 1, {}, Reply::DeviceOutOfRange, "11"},
        {"device -1", true, -1, "D", 0, 1, {1}, Reply::DeviceOutOfRange, "11"},
        {"operand 50000", false, 0, "D", 50000, 1, {}, Reply::OperandOutOfRange, "12"},
        {"W above 9999", false, 0, "W", 10000, 1, {}, Reply::OperandOutOfRange, "12"},
        {"W running past 9999", false, 0, "W", 9990, 20, {}, Reply::OperandOutOfRange, "12"},
        {"negative operand", true, 0, "D", -1, 1, {5}, Reply::OperandOutOfRange, "12"},
        {"bits past 9999", false, 0, "y", 9998, 3, {}, Reply::OperandOutOfRange, "12"},
        {"count 0", false, 0, "D", 0, 0, {}, Reply::CountOutOfRange, "13"},
        {"count 101", false, 0, "D", 0, 101, {}, Reply::CountOutOfRange, "13"},
        {"no values", true, 0, "D", 0, 0, {}, Reply::CountOutOfRange, "13"},
        {"write Z", true, 0, "Z", 0, 1, {1}, Reply::NotWritable, "14"},
        {"write w", true, 0, "w", 0, 1, {1}, Reply::NotWritable, "14"},
        {"write the inputs X", true, 0, "X", 0, 1, {1}, Reply::NotWritable, "14"},
        {"write the inputs I", true, 0, "I", 0, 1, {1}, Reply::NotWritable, "14"},
        {"write an input bit i", true, 0, "i", 0, 1, {1}, Reply::NotWritable, "14"},
        {"read Z", false, 0, "Z", 0, 1, {}, Reply::UnknownDataType, ""},
        {"W 10000", true, 0, "W", 0, 1, {10000}, Reply::PrepareError, "15"},
        {"D 65536", true, 0, "D", 0, 2, {1, 65536}, Reply::PrepareError, "15"},
        {"D -32769", true, 0, "D", 0, 1, {-32769}, Reply::PrepareError, "15"},
        {"bit 2", true, 0, "y", 0, 1, {2}, Reply::BitValueNotBinary, "17"},
    };
    const long long before = frames();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply* reply = c.write ? client.write(c.device, QString::fromLatin1(c.type), c.first, c.values)
                               : client.read(c.device, QString::fromLatin1(c.type), c.first, c.count);
        // Never finished inside the call.
        EXPECT_FALSE(reply->isFinished());
        QSignalSpy spy(reply, &Reply::finished);
        done(reply);
        EXPECT_EQ(spy.count(), 1);
        EXPECT_EQ(reply->result(), c.result) << reply->errorString().toStdString();
        EXPECT_EQ(reply->resultCode(), QString::fromLatin1(c.code));
        EXPECT_FALSE(reply->errorString().isEmpty());
        EXPECT_TRUE(reply->values().isEmpty() || c.write);
        EXPECT_EQ(reply->attempts(), 0);
    }
    EXPECT_EQ(frames(), before);

    // After close a read finishes as SendFailed with code "16", and still nothing reaches the
    // simulator.
    client.close();
    Reply* closed = done(client.read(0, QStringLiteral("D"), 0, 1));
    EXPECT_EQ(closed->result(), Reply::SendFailed);
    EXPECT_EQ(closed->resultCode(), QStringLiteral("16"));
    EXPECT_EQ(frames(), before);
}

TEST_F(ClientSim, ControllerErrorsCarryTheControllersCode) {
    // The simulator refuses writes of Y. Its own code "08" is kept in controllerCode and appears
    // in the error text, while resultCode gives the client's code "22".
    start({QStringLiteral("--read-only"), QStringLiteral("Y")}); // the controller refuses writes of Y
    Reply* write = done(client.write(0, QStringLiteral("Y"), 0, {1}));
    EXPECT_EQ(write->result(), Reply::ControllerError);
    EXPECT_EQ(write->controllerCode(), QStringLiteral("08"));
    EXPECT_EQ(write->resultCode(), QStringLiteral("22"));
    EXPECT_TRUE(write->errorString().contains(QLatin1String("08")));

    // An operand the controller does not have.
    ASSERT_TRUE(sim.command(QStringLiteral("fault error-code 07")).startsWith(QLatin1String("ok")));
    ASSERT_TRUE(sim.command(QStringLiteral("fault error 1")).startsWith(QLatin1String("ok")));
    Reply* beyond = done(client.read(0, QStringLiteral("W"), 9990, 10));
    EXPECT_EQ(beyond->result(), Reply::ControllerError);
    EXPECT_EQ(beyond->controllerCode(), QStringLiteral("07"));
    EXPECT_EQ(beyond->resultCode(), QStringLiteral("24"));
    EXPECT_TRUE(beyond->values().isEmpty());

    // A controller code with no matching client code leaves resultCode empty, but the result is
    // still ControllerError.
    ASSERT_TRUE(sim.command(QStringLiteral("fault error-code 99")).startsWith(QLatin1String("ok")));
    Reply* other = done(client.read(0, QStringLiteral("D"), 0, 1));
    EXPECT_EQ(other->result(), Reply::ControllerError);
    EXPECT_EQ(other->controllerCode(), QStringLiteral("99"));
    EXPECT_EQ(other->resultCode(), QString()); // no code of the control's for it
}

// All five requests are queued before the event loop runs. The second D1 read joins the first, so
// four requests wait. The write finishes first, then the reads in order, and both D1 replies
// finish together. r3 reading 99 shows the write went out first. Four frames are sent: w, r0, r1
// and r3.
TEST_F(ClientSim, WritesGoFirstReadsInOrderAndIdenticalReadsShareOneFrame) {
    start();
    ASSERT_TRUE(sim.command(QStringLiteral("set D 0 10 11 12 13")).startsWith(QLatin1String("ok")));
    const long long before = frames();
    QStringList order;
    auto track = [&](Reply* reply, const QString& name) {
        QObject::connect(reply, &Reply::finished, [&order, name] { order << name; });
        return reply;
    };
    Reply* r0 = track(client.read(0, QStringLiteral("D"), 0, 1), QStringLiteral("r0"));
    Reply* r1 = track(client.read(0, QStringLiteral("D"), 1, 1), QStringLiteral("r1"));
    Reply* again = track(client.read(0, QStringLiteral("D"), 1, 1), QStringLiteral("r1'"));
    Reply* w = track(client.write(0, QStringLiteral("D"), 3, {99}), QStringLiteral("w"));
    Reply* r3 = track(client.read(0, QStringLiteral("D"), 3, 1), QStringLiteral("r3"));
    EXPECT_EQ(client.queued(), 4); // r1 and r1' are one request
    ASSERT_TRUE(waitFor([&] { return order.size() == 5; }));
    EXPECT_EQ(order, (QStringList{QStringLiteral("w"), QStringLiteral("r0"), QStringLiteral("r1"),
                                  QStringLiteral("r1'"), QStringLiteral("r3")}));
    EXPECT_EQ(r0->values(), QList<int>{10});
    EXPECT_EQ(r1->values(), QList<int>{11});
    EXPECT_EQ(again->values(), QList<int>{11});
    EXPECT_EQ(w->result(), Reply::Success);
    EXPECT_EQ(r3->values(), QList<int>{99}); // the write went first
    EXPECT_EQ(frames() - before, 4);
}

// With a limit of 2, c pushes out a (the oldest waiting read) and w1 pushes out b, leaving c and
// w1 queued.
TEST_F(ClientSim, AFullQueueDropsTheOldestWaitingReadNeverAWrite) {
    start();
    client.setQueueLimit(2);
    Reply* a = client.read(0, QStringLiteral("D"), 0, 1);
    Reply* b = client.read(0, QStringLiteral("D"), 1, 1);
    Reply* c = client.read(0, QStringLiteral("D"), 2, 1);     // a makes room
    Reply* w1 = client.write(0, QStringLiteral("D"), 5, {1}); // b makes room
    EXPECT_EQ(client.queued(), 2);
    EXPECT_EQ(done(a)->result(), Reply::QueueFull);
    EXPECT_EQ(a->resultCode(), QString());
    EXPECT_EQ(done(b)->result(), Reply::QueueFull);
    EXPECT_EQ(done(c)->result(), Reply::Success);
    EXPECT_EQ(done(w1)->result(), Reply::Success);

    // With a limit of 1 and only a write waiting, there is no read to drop, so the new read is
    // refused. The next write is queued beyond the limit. QueueFull is counted three times: a, b
    // and late.
    client.setQueueLimit(1);
    Reply* w2 = client.write(0, QStringLiteral("D"), 6, {2});
    Reply* late = client.read(0, QStringLiteral("D"), 0, 1);  // a queue full of writes: refused at once
    Reply* w3 = client.write(0, QStringLiteral("D"), 7, {3}); // a write is queued all the same
    EXPECT_EQ(client.queued(), 2);
    EXPECT_EQ(done(late)->result(), Reply::QueueFull);
    EXPECT_EQ(done(w2)->result(), Reply::Success);
    EXPECT_EQ(done(w3)->result(), Reply::Success);
    EXPECT_EQ(toList(sim.get(QStringLiteral("D"), 6, 2)), (QList<int>{2, 3}));
    const QVariantMap stats = client.statistics().value(QStringLiteral("0")).toMap();
    EXPECT_EQ(stats.value(QStringLiteral("QueueFull")).toInt(), 3);
}

TEST_F(ClientSim, AbortAllEndsEverythingAndTheLateReplyIsNotTakenForTheNext) {
    // The simulator is told to delay replies by 300 ms, and the client's timeout is 400 ms.
    start({QStringLiteral("--delay"), QStringLiteral("1"), QStringLiteral("--delay-ms"),
           QStringLiteral("300")});
    ASSERT_TRUE(sim.command(QStringLiteral("set D 0 111 222")).startsWith(QLatin1String("ok")));
    client.setTimeout(400);
    Reply* inFlight = client.read(0, QStringLiteral("D"), 0, 1);
    Reply* waiting = client.read(0, QStringLiteral("D"), 5, 1);
    // Once one request remains queued, the first is in flight. abortAll finishes both at once,
    // with finished already emitted before the event loop runs.
    ASSERT_TRUE(waitFor([&] { return client.queued() == 1; })); // the first one went out
    QSignalSpy spy(inFlight, &Reply::finished);
    client.abortAll();
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(inFlight->result(), Reply::Aborted);
    EXPECT_TRUE(waiting->isFinished());
    EXPECT_EQ(waiting->result(), Reply::Aborted);
    EXPECT_EQ(client.queued(), 0);

    // The same shape as the aborted read: its reply, 300 ms late, must not answer this one.
    ASSERT_TRUE(sim.command(QStringLiteral("fault delay 0")).startsWith(QLatin1String("ok")));
    // This read has the same shape as the aborted D0 read: one word. The stale reply carrying 111
    // arrives during it, and only 222 from D1 may be accepted.
    Reply* next = done(client.read(0, QStringLiteral("D"), 1, 1));
    EXPECT_EQ(next->result(), Reply::Success);
    EXPECT_EQ(next->values(), QList<int>{222});
}

// A controller that stalls for longer than the timeout and then answers every frame it heard meanwhile, at
// once: the replies to requests that timed out have the device and the length of the replies to newer ones,
// yet none may be taken for them. Every request reads a group of ten registers of its own, each register
// holding its own number plus 1000, so a reply taken for another request shows.
TEST_F(ClientSim, RepliesQueuedByAStalledControllerAreNeverTakenForNewerRequests) {
    start();
    // Seeds D0 to D999 with 1000 plus their own number.
    constexpr int kRegisters = 1000;
    QStringList set{QStringLiteral("set D 0")};
    for (int i = 0; i < kRegisters; ++i) {
        set << QString::number(1000 + i);
    }
    ASSERT_TRUE(sim.command(set.join(QLatin1Char(' '))).startsWith(QLatin1String("ok")));
    // A short silence after a timeout: the next request is nearly always in flight when the burst comes.
    client.setTimeout(150);
    client.setSilenceGuard(0);

    int successes = 0;
    int afterThaw = 0;
    int timeouts = 0;
    bool frozen = false;
    QElapsedTimer clock;
    QStringList wrong;
    // Each finished reply starts the next read. The group is 10*(round%100), so round 123 reads
    // D230 and expects 1230 to 1239. Each reply deletes itself after its handler runs.
    std::function<void(int)> poll = [&](int round) {
        const int first = 10 * (round % (kRegisters / 10));
        Reply* reply = client.read(0, QStringLiteral("D"), first, 10);
        QObject::connect(reply, &Reply::finished, reply, [&, reply, round, first] {
            reply->deleteLater();
            if (reply->result() == Reply::Success) {
                ++successes;
                afterThaw += frozen && clock.elapsed() > 1000 ? 1 : 0;
                QList<int> expected;
                for (int i = 0; i < 10; ++i) {
                    expected << 1000 + first + i;
                }
                if (reply->values() != expected) {
                    wrong << QStringLiteral("D%1 read %2").arg(first).arg(reply->values().value(0));
                }
            } else if (reply->result() == Reply::Timeout) {
                ++timeouts;
            }
            // After five successes the simulator is sent "freeze 1000" and the clock starts.
            // Successes more than 1000 ms later count as after the thaw, and polling stops after
            // twenty of them.
            if (successes == 5 && !frozen) {
                frozen = true;
                clock.start();
                EXPECT_TRUE(sim.command(QStringLiteral("freeze 1000")).startsWith(QLatin1String("ok")));
            }
            if (afterThaw < 20) {
                poll(round + 1);
            }
        });
    };
    poll(0);
    ASSERT_TRUE(waitFor([&] { return afterThaw >= 20; }, 30000));
    EXPECT_TRUE(wrong.isEmpty()) << wrong.join(QLatin1Char('\n')).toStdString();
    EXPECT_GT(timeouts, 0);
    // Any reply taken for another group shows in wrong. The simulator's "held" count above 1 shows
    // that several frames piled up during the stall.
    EXPECT_GT(simStats(sim).value(QStringLiteral("held")), 1);
}

TEST_F(ClientSim, RetriesRecoverLostRepliesAndStatisticsMatchTheSimulator) {
    // The simulator drops replies at a fixed rate with a fixed seed. Each of the 30 reads covers
    // its own ten-word group and is retried up to eight times after an 80 ms timeout.
    start({QStringLiteral("--drop"), QStringLiteral("0.3"), QStringLiteral("--seed"), QStringLiteral("3")});
    client.setTimeout(80);
    client.setSilenceGuard(5);
    client.setRetries(8);
    QList<Reply*> replies;
    for (int i = 0; i < 30; ++i) {
        replies << client.read(0, QStringLiteral("D"), 10 * i, 10); // all different: none shares a frame
    }
    for (Reply* reply : replies) {
        EXPECT_EQ(done(reply, 30000)->result(), Reply::Success);
    }
    const auto sims = simStats(sim);
    const QVariantMap st = client.statistics().value(QStringLiteral("0")).toMap();
    EXPECT_GT(sims.value(QStringLiteral("dropped")), 0);
    EXPECT_EQ(st.value(QStringLiteral("Success")).toLongLong(), 30);
    EXPECT_EQ(st.value(QStringLiteral("Timeout")).toLongLong(), 0);
    // Every drop costs exactly one retry and one extra frame, so frames equal 30 plus drops. The
    // test counts every frame sent in this run as 15 bytes, and bytes received must match the
    // simulator's count.
    EXPECT_EQ(st.value(QStringLiteral("retries")).toLongLong(), sims.value(QStringLiteral("dropped")));
    EXPECT_EQ(sims.value(QStringLiteral("frames")), 30 + sims.value(QStringLiteral("dropped")));
    EXPECT_EQ(st.value(QStringLiteral("bytesSent")).toLongLong(), 15 * sims.value(QStringLiteral("frames")));
    EXPECT_EQ(st.value(QStringLiteral("bytesReceived")).toLongLong(), sims.value(QStringLiteral("bytes")));
    // Every request sent again after a timeout was widened, so that a late reply to the lost frame (of 47
    // characters) could not be taken for it.
    EXPECT_EQ(st.value(QStringLiteral("resyncs")).toLongLong(), sims.value(QStringLiteral("dropped")));
    // The attempts beyond the first, summed over all replies, must again equal the drops.
    int retried = 0;
    for (Reply* reply : replies) {
        retried += reply->attempts() - 1;
    }
    EXPECT_EQ(retried, sims.value(QStringLiteral("dropped")));

    // Without retries every lost reply is a timeout, and the counts still match.
    client.resetStatistics();
    client.setRetries(0);
    const auto before = simStats(sim);
    replies.clear();
    for (int i = 0; i < 30; ++i) {
        replies << client.read(0, QStringLiteral("D"), 10 * i, 10);
    }
    for (Reply* reply : replies) {
        done(reply, 30000);
        EXPECT_TRUE(reply->result() == Reply::Success || reply->result() == Reply::Timeout);
        if (reply->result() == Reply::Timeout) {
            EXPECT_EQ(reply->resultCode(), QStringLiteral("29"));
        }
    }
    const auto after = simStats(sim);
    const QVariantMap st2 = client.statistics().value(QStringLiteral("0")).toMap();
    EXPECT_EQ(st2.value(QStringLiteral("Timeout")).toLongLong(),
              after.value(QStringLiteral("dropped")) - before.value(QStringLiteral("dropped")));
    EXPECT_EQ(st2.value(QStringLiteral("Success")).toLongLong() +
                  st2.value(QStringLiteral("Timeout")).toLongLong(),
              30);
    EXPECT_GT(st2.value(QStringLiteral("latencyP50Ms")).toDouble(), 0.0);
    EXPECT_LE(st2.value(QStringLiteral("latencyP50Ms")).toDouble(),
              st2.value(QStringLiteral("latencyP99Ms")).toDouble());
    EXPECT_LE(st2.value(QStringLiteral("latencyP99Ms")).toDouble(),
              st2.value(QStringLiteral("latencyMaxMs")).toDouble());
}

TEST_F(ClientSim, LostLineFinishesEverythingAndComesBackUnderTheSameLink) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("plc"));
    QString error;
    // The simulator creates the link itself, and a later simulator can create it again at the same
    // path.
    ASSERT_TRUE(sim.start({QStringLiteral("--link"), link}, &error)) << error.toStdString();
    client.setPortName(link);
    ASSERT_TRUE(client.open());
    QList<Client::State> states;
    QObject::connect(&client, &Client::stateChanged, [&](Client::State s) { states << s; });

    ASSERT_EQ(done(client.read(0, QStringLiteral("D"), 0, 1))->result(), Reply::Success);
    // With a 60 s timeout only the loss of the line can end the five pending reads. processEvents
    // lets the first one go out before the kill.
    client.setTimeout(60000); // only the lost line can end these
    QList<Reply*> pending;
    for (int i = 0; i < 5; ++i) {
        pending << client.read(0, QStringLiteral("D"), i, 1);
    }
    QCoreApplication::processEvents(); // the first goes out
    sim.kill();
    // States are recorded from the kill on. The first must be Lost, with Reopening following.
    // Every pending reply has already ended as LineDown, and a new read does too.
    ASSERT_TRUE(waitFor([&] { return states.contains(Client::Reopening); }));
    EXPECT_EQ(states.first(), Client::Lost);
    for (Reply* reply : pending) {
        EXPECT_TRUE(reply->isFinished());
        EXPECT_EQ(reply->result(), Reply::LineDown);
    }
    EXPECT_NE(client.errorNumber(), 0);
    EXPECT_EQ(done(client.read(0, QStringLiteral("D"), 0, 1))->result(), Reply::LineDown);

    // While the line is down the client only wakes to try again, a few times a second at most.
    const double cpuBefore = cpuSeconds();
    waitFor([] { return false; }, 1500);
    EXPECT_LT(cpuSeconds() - cpuBefore, 0.15);

    SimProcess again;
    ASSERT_TRUE(again.start({QStringLiteral("--link"), link}, &error)) << error.toStdString();
    // The new simulator at the same link must be opened within 15 s. It answers with its own
    // value, and the last recorded state is Open.
    ASSERT_TRUE(waitFor([&] { return client.state() == Client::Open; }, 15000));
    client.setTimeout(500);
    ASSERT_TRUE(again.command(QStringLiteral("set D 0 4321")).startsWith(QLatin1String("ok")));
    Reply* back = done(client.read(0, QStringLiteral("D"), 0, 1));
    EXPECT_EQ(back->result(), Reply::Success);
    EXPECT_EQ(back->values(), QList<int>{4321});
    EXPECT_EQ(states.last(), Client::Open);
}

// The guard at open is as long as the timeout. Shortened once the line has been silent longer than the new
// length, by a shorter timeout or a shorter guard, it ends at once instead of when the old length runs out.
TEST_F(ClientSim, AGuardShortenedBelowTheSilenceAlreadyKeptEndsAtOnce) {
    // Each case makes the guard very long, opens, and lets 300 ms of silence pass, then shortens
    // the guard below that. The read must finish within 20 s, far less than the old 60 s. The
    // timeout and guard are reset before the next case.
    struct Case {
        const char* name;
        std::function<void(Client&)> lengthen;
        std::function<void(Client&)> shorten;
    };
    const std::vector<Case> cases = {
        {"timeout", [](Client& c) { c.setTimeout(60000); }, [](Client& c) { c.setTimeout(100); }},
        {"silence guard", [](Client& c) { c.setSilenceGuard(60000); },
         [](Client& c) { c.setSilenceGuard(50); }},
    };
    QString error;
    ASSERT_TRUE(sim.start({}, &error)) << error.toStdString();
    ASSERT_TRUE(sim.command(QStringLiteral("set D 0 4321")).startsWith(QLatin1String("ok")));
    client.setPortName(sim.device());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.lengthen(client);
        ASSERT_TRUE(client.open()) << client.errorString().toStdString();
        waitFor([] { return false; }, 300);
        c.shorten(client);
        Reply* reply = done(client.read(0, QStringLiteral("D"), 0, 1), 20000);
        EXPECT_EQ(reply->result(), Reply::Success);
        EXPECT_EQ(reply->values(), QList<int>{4321});
        client.close();
        client.setTimeout(500);
        client.setSilenceGuard(-1);
    }
}

// An earlier owner of the line sent a read and went before its reply came: the reply waits on the line when
// the client opens it, and must not be taken for the client's first request of the same shape.
TEST_F(ClientSim, AReplyLeftWaitingByAnEarlierOwnerIsNotTakenForTheFirstRequest) {
    QString error;
    ASSERT_TRUE(sim.start({}, &error)) << error.toStdString();
    ASSERT_TRUE(sim.command(QStringLiteral("set D 0 111")).startsWith(QLatin1String("ok")));
    ASSERT_TRUE(sim.command(QStringLiteral("set D 5 555")).startsWith(QLatin1String("ok")));
    {
        // Opens the device as an earlier owner would, in raw mode, and sends a read of D5.
        const int fd = ::open(QFile::encodeName(sim.device()).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        termios raw{};
        ::tcgetattr(fd, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(fd, TCSANOW, &raw);
        const QByteArray frame("\x05"
                               "000RD000502"
                               "24\r"); // D5, one word
        ASSERT_EQ(::write(fd, frame.constData(), std::size_t(frame.size())), frame.size());
        pollfd p{fd, POLLIN, 0};
        // Waits up to 5 s for the reply to be readable, then closes without reading it, so the
        // reply still waits on the line.
        ASSERT_EQ(::poll(&p, 1, 5000), 1); // the reply has come, and nobody reads it
        ::close(fd);
    }
    client.setPortName(sim.device());
    ASSERT_TRUE(client.open()) << client.errorString().toStdString();
    // The first request reads D0 in the same shape. It must return 111, not the leftover 555.
    Reply* reply = done(client.read(0, QStringLiteral("D"), 0, 1));
    EXPECT_EQ(reply->result(), Reply::Success);
    EXPECT_EQ(reply->values(), QList<int>{111});
}

TEST_F(ClientSim, OpenFailuresSayWhyAndLeaveTheClientClosed) {
    // A missing device fails to open with a message naming the path, and the client stays Closed.
    client.setPortName(QStringLiteral("/dev/no-such-serial-device"));
    EXPECT_FALSE(client.open());
    EXPECT_EQ(client.errorNumber(), 8010);
    EXPECT_TRUE(client.errorString().contains(QLatin1String("/dev/no-such-serial-device")));
    EXPECT_EQ(client.state(), Client::Closed);

    // A setting string with the parity "x" is rejected, and the earlier settings stay as they
    // were. A valid string is kept exactly as written, including its case.
    EXPECT_FALSE(client.setSettings(QStringLiteral("9600,x,7,1")));
    EXPECT_EQ(client.errorNumber(), 380);
    EXPECT_EQ(client.settings(), QStringLiteral("9600,e,7,1"));
    EXPECT_TRUE(client.setSettings(QStringLiteral("19200,N,8,1")));
    EXPECT_EQ(client.settings(), QStringLiteral("19200,N,8,1"));
}

TEST_F(ClientSim, TheTraceFileHoldsBothDirectionsWithTimestamps) {
    start();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("trace.txt"));
    // Tracing starts at this path. Setting an empty path ends it, so the whole file can be read
    // afterwards.
    ASSERT_TRUE(client.setTraceFile(path));
    ASSERT_EQ(done(client.read(0, QStringLiteral("D"), 0, 1))->result(), Reply::Success);
    ASSERT_TRUE(client.setTraceFile(QString()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 2);
    // Outgoing lines carry " > " and incoming lines " < ", with control bytes shown in angle
    // brackets. The first field of each line must parse as a positive number.
    EXPECT_TRUE(lines[0].contains(QLatin1String(" > <ENQ>000RD00000221<CR>"))) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].contains(QLatin1String(" < <ACK>"))) << lines[1].toStdString();
    bool ok = false;
    EXPECT_GT(lines[0].trimmed().section(QLatin1Char(' '), 0, 0).toDouble(&ok), 0.0);
    EXPECT_TRUE(ok);
}

} // namespace
