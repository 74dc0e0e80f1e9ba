// The client on two-wire RS-485 lines: its own echo taken off however it arrives, collisions, the pause a
// controller needs after its reply, the kernel's RS-485 mode refused by a pseudo-terminal, and a stable
// name that leads to another device after the line was lost.

#include "client/client_p.h"
#include "recording_host.h"
#include "scripted_line.h"
#include "sim_process.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace varnok;
using varnok::test::ScriptedLine;
using varnok::test::SimProcess;
using varnok::test::waitFor;

namespace {

// Waits up to ms (ten seconds by default) for the reply to finish and records a failure if it does
// not. It returns the reply either way, so callers can chain result() or values() onto it.
Reply* done(Reply* reply, int ms = 10000) {
    EXPECT_TRUE(waitFor([reply] { return reply->isFinished(); }, ms));
    return reply;
}

// Copies the simulator's std::vector into a QList, so it can be compared with QList literals in
// EXPECT_EQ.
QList<int> toList(const std::vector<int>& v) {
    return QList<int>(v.begin(), v.end());
}

// Asks the simulator for "stats" and looks for " key=". The value starts key.size() plus two
// characters after the match (the space and the '=') and runs to the next space. For "ok frames=12
// collisions=3" and key "collisions", mid() gives "3", which reads as 3. A key that is not found
// gives -1.
long long simCount(SimProcess& sim, const QString& key) {
    const QString stats = sim.command(QStringLiteral("stats"));
    const qsizetype at = stats.indexOf(QLatin1Char(' ') + key + QLatin1Char('='));
    return at < 0 ? -1 : stats.mid(at + key.size() + 2).section(QLatin1Char(' '), 0, 0).toLongLong();
}

class EchoLine : public ::testing::Test {
protected:
    // Starts the simulator with --echo plus any extra arguments, seeds D0 to D3 with 11 22 33 44
    // and opens the client with a 200 ms timeout. An ASSERT here only leaves this helper, not the
    // test that called it.
    void start(const QStringList& extra = {}) {
        QString error;
        ASSERT_TRUE(sim.start(QStringList{QStringLiteral("--echo")} + extra, &error)) << error.toStdString();
        ASSERT_TRUE(sim.command(QStringLiteral("set D 0 11 22 33 44")).startsWith(QLatin1String("ok")));
        client.setPortName(sim.device());
        client.setTimeout(200);
        ASSERT_TRUE(client.open());
    }
    // Reads D0 to D3, then writes and reads back a word and a bit: the results, in order.
    QList<Reply::Result> exchange() {
        QList<Reply::Result> results;
        Reply* read = done(client.read(0, QStringLiteral("D"), 0, 4));
        results << read->result();
        // A failed read carries no values, so they are compared only on success.
        if (read->result() == Reply::Success) {
            EXPECT_EQ(read->values(), (QList<int>{11, 22, 33, 44}));
        }
        results << done(client.write(0, QStringLiteral("D"), 9, {1234}))->result();
        // Lower-case y is written and read as single bits here, after the word write to D9.
        results << done(client.write(0, QStringLiteral("y"), 3, {1}))->result();
        results << done(client.read(0, QStringLiteral("y"), 3, 1))->result();
        return results;
    }

    SimProcess sim;
    Client client;
};

// The simulator sends each request back before its reply. Without echo suppression the client
// takes those bytes as the answer, so all four requests end as UnrecognisedReply.
TEST_F(EchoLine, WithoutEchoSuppressionEveryReplyIsUnrecognised) {
    start();
    for (const Reply::Result r : exchange()) {
        EXPECT_EQ(r, Reply::UnrecognisedReply);
    }
}

// With echo on, all four requests succeed, the word reaches D9 in the simulator, and the client
// counts no collisions on a clean line.
TEST_F(EchoLine, WithEchoSuppressionEveryRequestSucceeds) {
    start();
    client.setEcho(true);
    for (const Reply::Result r : exchange()) {
        EXPECT_EQ(r, Reply::Success);
    }
    EXPECT_EQ(toList(sim.get(QStringLiteral("D"), 9, 1)), QList<int>{1234});
    EXPECT_EQ(
        client.statistics().value(QStringLiteral("0")).toMap().value(QStringLiteral("collisions")).toInt(),
        0);
}

// The simulator is started with a collision rate and a fixed seed, and the client keeps a 20 ms
// silence guard. Each of the 60 reads either succeeds with the seeded value 11*(1+i%4) (i=6 reads
// D2, giving 33), or ends as LineCollision with an empty result code and the text "line
// collision". No other result may appear.
TEST_F(EchoLine, CollisionsAreCountedAndNothingWrongIsASuccess) {
    start(
        {QStringLiteral("--collide"), QStringLiteral("0.2"), QStringLiteral("--seed"), QStringLiteral("5")});
    client.setEcho(true);
    client.setSilenceGuard(20);
    int successes = 0;
    int collisions = 0;
    for (int i = 0; i < 60; ++i) {
        Reply* reply = done(client.read(0, QStringLiteral("D"), i % 4, 1));
        if (reply->result() == Reply::Success) {
            ++successes;
            EXPECT_EQ(reply->values(), QList<int>{11 * (1 + i % 4)});
        } else {
            ASSERT_EQ(reply->result(), Reply::LineCollision) << reply->errorString().toStdString();
            EXPECT_EQ(reply->resultCode(), QString());
            EXPECT_EQ(reply->errorString(), QStringLiteral("line collision"));
            ++collisions;
        }
    }
    // Both outcomes must have occurred. The client's collision counter must equal the simulator's
    // own count, and the LineCollision result count must equal the failures seen above.
    EXPECT_GT(collisions, 0);
    EXPECT_GT(successes, 0);
    const QVariantMap st = client.statistics().value(QStringLiteral("0")).toMap();
    EXPECT_EQ(st.value(QStringLiteral("collisions")).toLongLong(),
              simCount(sim, QStringLiteral("collisions")));
    EXPECT_EQ(st.value(QStringLiteral("LineCollision")).toInt(), collisions);

    // With retries a collision is sent again.
    client.setRetries(8);
    // With eight retries, every one of these 20 reads must come back as a success with the right
    // value.
    for (int i = 0; i < 20; ++i) {
        Reply* reply = done(client.read(0, QStringLiteral("D"), i % 4, 1));
        EXPECT_EQ(reply->result(), Reply::Success);
        EXPECT_EQ(reply->values(), QList<int>{11 * (1 + i % 4)});
    }
}

// The simulator needs 20 ms after its reply before it will take the next request. The client uses
// a 100 ms timeout and a 5 ms silence guard, which is shorter than that pause.
TEST(Turnaround, AControllerThatNeedsAPauseLosesNothingWhenTheClientKeepsIt) {
    SimProcess sim;
    QString error;
    ASSERT_TRUE(sim.start({QStringLiteral("--turnaround-ms"), QStringLiteral("20")}, &error))
        << error.toStdString();
    Client client;
    client.setPortName(sim.device());
    client.setTimeout(100);
    client.setSilenceGuard(5);
    ASSERT_TRUE(client.open());

    // Back to back: the requests after the first come too soon and get no reply.
    auto burst = [&client] {
        QList<Reply*> replies;
        for (int i = 0; i < 10; ++i) {
            replies << client.read(0, QStringLiteral("D"), i, 1);
        }
        int lost = 0;
        for (Reply* reply : replies) {
            done(reply);
            lost += reply->result() == Reply::Timeout ? 1 : 0;
            EXPECT_TRUE(reply->result() == Reply::Success || reply->result() == Reply::Timeout);
        }
        return lost;
    };
    // At least one request was lost, and the simulator counted requests that came too early.
    EXPECT_GT(burst(), 0);
    EXPECT_GT(simCount(sim, QStringLiteral("early")), 0);

    // With a turnaround equal to the simulator's pause, a second burst loses nothing and adds no
    // early requests. The 30 ms spin lets the first burst's traffic settle before the snapshot is
    // compared.
    client.setTurnaround(20);
    const long long earlyBefore = simCount(sim, QStringLiteral("early"));
    waitFor([] { return false; }, 30);
    EXPECT_EQ(burst(), 0);
    EXPECT_EQ(simCount(sim, QStringLiteral("early")), earlyBefore);
}

// The options are enabled, RTS while sending, and delays of 2 and 3. A pseudo-terminal refuses
// this mode, so the open fails with a message naming the device. The client stays Closed with
// RS-485 not in effect, and a read finishes as SendFailed.
TEST(Rs485Mode, APseudoTerminalRefusesItAndTheLineStaysClosed) {
    SimProcess sim;
    QString error;
    ASSERT_TRUE(sim.start({}, &error)) << error.toStdString();
    Client client;
    client.setPortName(sim.device());
    client.setRs485({true, true, 2, 3});
    EXPECT_FALSE(client.open());
    EXPECT_EQ(client.errorNumber(), 8018);
    EXPECT_TRUE(client.errorString().startsWith(QLatin1String("RS-485 mode refused: ")))
        << client.errorString().toStdString();
    EXPECT_TRUE(client.errorString().contains(sim.device()));
    EXPECT_EQ(client.state(), Client::Closed);
    EXPECT_FALSE(client.rs485InEffect().enabled);
    EXPECT_EQ(done(client.read(0, QStringLiteral("D"), 0, 1))->result(), Reply::SendFailed);

    // Off again, the same device opens.
    client.setRs485({});
    EXPECT_TRUE(client.open()) << client.errorString().toStdString();
    EXPECT_EQ(done(client.read(0, QStringLiteral("D"), 0, 1))->result(), Reply::Success);
}

// rs485Fields turns the options into the kernel structure's fields, and rs485Options reads them
// back. Off gives flags 0 and zero delays even when 5 and 6 were asked for. Negative delays are
// clamped to 0.
TEST(Rs485Mode, TheKernelStructureIsFilledFromTheOptions) {
    struct Case {
        const char* name;
        Rs485Options options;
        bool enabled;
        bool rtsOnSend;
        unsigned before;
        unsigned after;
    };
    const Case cases[] = {
        {"off", {false, true, 5, 6}, false, false, 0, 0},
        {"on, RTS while sending", {true, true, 0, 0}, true, true, 0, 0},
        {"on, RTS after sending, delays", {true, false, 3, 7}, true, false, 3, 7},
        {"negative delays count as none", {true, true, -4, -1}, true, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Rs485Fields f = rs485Fields(c.options);
        const Rs485Options back = rs485Options(f);
        EXPECT_EQ(back.enabled, c.enabled);
        EXPECT_EQ(f.delayRtsBeforeSend, c.before);
        EXPECT_EQ(f.delayRtsAfterSend, c.after);
        if (c.enabled) {
            EXPECT_EQ(back.rtsOnSend, c.rtsOnSend);
            EXPECT_NE(f.flags, 0u);
        } else {
            EXPECT_EQ(f.flags, 0u); // nothing asked of the device
        }
    }
    // Off asks nothing of the device, whatever the descriptor.
    Rs485Options taken{true, false, 9, 9};
    EXPECT_EQ(applyRs485(-1, Rs485Options{}, &taken), 0);
    EXPECT_FALSE(taken.enabled);
}

// The link stands in for a stable device name. It first points at one simulator, then is moved to
// the other while the client is trying to reopen.
TEST(StableName, ALinkSwitchedToAnotherDeviceWhileTheLineIsDownIsFollowed) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("usb-Adapter_A1B2-if00-port0"));
    SimProcess first;
    SimProcess second; // the same adapter on another device, once it comes back
    QString error;
    ASSERT_TRUE(first.start({}, &error)) << error.toStdString();
    ASSERT_TRUE(second.start({}, &error)) << error.toStdString();
    ASSERT_NE(second.device(), first.device());
    ASSERT_TRUE(QFile::link(first.device(), link));
    Client client;
    client.setPortName(link);
    client.setTimeout(300);
    ASSERT_TRUE(client.open());
    ASSERT_TRUE(first.command(QStringLiteral("set D 0 1")).startsWith(QLatin1String("ok")));
    EXPECT_EQ(done(client.read(0, QStringLiteral("D"), 0, 1))->values(), QList<int>{1});

    // The adapter goes; it comes back as another device, and its stable name now leads there.
    first.kill();
    // The link is moved only once the client has seen the loss and is reopening. Its next attempt
    // then finds the second device through the same name.
    ASSERT_TRUE(waitFor([&] { return client.state() == Client::Reopening; }));
    ASSERT_TRUE(QFile::remove(link));
    ASSERT_TRUE(QFile::link(second.device(), link));
    ASSERT_TRUE(second.command(QStringLiteral("set D 0 2")).startsWith(QLatin1String("ok")));
    // The client has up to 15 s to reopen through the moved link. The read then returns the second
    // simulator's value 2, not the first's 1.
    ASSERT_TRUE(waitFor([&] { return client.state() == Client::Open; }, 15000));
    EXPECT_EQ(done(client.read(0, QStringLiteral("D"), 0, 1))->values(), QList<int>{2});
}

// The client's line is replaced by a ScriptedLine, so the test sees every frame sent and chooses
// exactly which bytes arrive and when. The client owns the line after the move. The raw pointer is
// used only while the client exists.
class EchoScripted : public ::testing::Test {
protected:
    void SetUp() override {
        auto scripted = std::make_unique<ScriptedLine>();
        line = scripted.get();
        ClientPrivate::get(&client)->setLine(std::move(scripted));
        client.setPortName(QStringLiteral("/dev/scripted"));
        client.setEcho(true);
        ASSERT_TRUE(client.open());
    }
    // Builds a reply frame: a leading byte, "000", the data, the XOR of every body byte as two
    // upper-case hex digits, then CR. An XOR of 0x0A becomes "A" and is padded to "0A".
    static QByteArray reply(const QByteArray& data) {
        const QByteArray body = "\x06"
                                "000" +
                                data;
        char check = 0;
        for (const char c : body) {
            check ^= c;
        }
        return body +
               QByteArray::number(static_cast<unsigned char>(check), 16).toUpper().rightJustified(2, '0') +
               '\r';
    }

    Client client;
    ScriptedLine* line = nullptr;
};

// Each case splits the request's own echo, followed by the same valid reply, into different
// pieces. Every way of cutting it must still yield 0x42.
TEST_F(EchoScripted, TheEchoIsTakenOffHoweverItIsCut) {
    struct Case {
        const char* name;
        std::function<QList<QByteArray>(const QByteArray& echo, const QByteArray& reply)> chunks;
    };
    const Case cases[] = {
        {"echo, then the reply",
         [](const QByteArray& e, const QByteArray& r) {
             return QList<QByteArray>{e, r};
         }},
        {"echo and reply in one piece",
         [](const QByteArray& e, const QByteArray& r) { return QList<QByteArray>{e + r}; }},
        {"byte by byte",
         [](const QByteArray& e, const QByteArray& r) {
             QList<QByteArray> out;
             for (const char c : e + r) {
                 out << QByteArray(1, c);
             }
             return out;
         }},
        {"cut inside the echo and across into the reply",
         [](const QByteArray& e, const QByteArray& r) {
             // Cuts after five echo bytes, then after the first three reply bytes, so one piece
             // spans the end of the echo and the start of the reply.
             return QList<QByteArray>{e.left(5), e.mid(5) + r.left(3), r.mid(3)};
         }},
    };
    // n counts requests already sent, so each case waits for its own frame before delivering.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply* r = client.read(0, QStringLiteral("D"), 7, 1);
        ASSERT_TRUE(waitFor([&] { return line->sent.size() == n + 1; }));
        for (const QByteArray& chunk : c.chunks(line->sent.last(), reply("0042"))) {
            line->deliver(chunk);
        }
        EXPECT_EQ(done(r)->result(), Reply::Success);
        EXPECT_EQ(r->values(), QList<int>{0x42});
        ++n;
    }
}

TEST_F(EchoScripted, AnEchoThatDiffersIsACollisionAndIsSentAgainWithRetries) {
    Reply* r = client.read(0, QStringLiteral("D"), 7, 1);
    ASSERT_TRUE(waitFor([&] { return line->sent.size() == 1; }));
    // The echo is corrupted at byte index 6 by flipping two bits with XOR 0x21.
    QByteArray garbled = line->sent.last();
    garbled[6] = char(garbled[6] ^ 0x21);
    // The first four echo bytes still match, so the client keeps waiting instead of deciding
    // early.
    line->deliver(garbled.left(4));
    EXPECT_FALSE(r->isFinished()); // the first four were right
    // The mismatch arrives with a perfectly valid reply, yet the request still ends as a
    // collision.
    line->deliver(garbled.mid(4) + reply("0042"));
    EXPECT_EQ(done(r)->result(), Reply::LineCollision);

    // With one retry and no guard, the garbled echo of the second request makes the client send
    // the same frame again. The correct echo and reply then finish it after two attempts. Two
    // collisions are counted overall, one from each request, and one retry.
    client.setRetries(1);
    client.setSilenceGuard(0);
    Reply* again = client.read(0, QStringLiteral("D"), 7, 1);
    ASSERT_TRUE(waitFor([&] { return line->sent.size() == 2; }));
    line->deliver(garbled);
    ASSERT_TRUE(waitFor([&] { return line->sent.size() == 3; }));
    EXPECT_EQ(line->sent[1], line->sent[2]);
    line->deliver(line->sent[2] + reply("0043"));
    EXPECT_EQ(done(again)->values(), QList<int>{0x43});
    EXPECT_EQ(again->attempts(), 2);
    const QVariantMap st = client.statistics().value(QStringLiteral("0")).toMap();
    EXPECT_EQ(st.value(QStringLiteral("collisions")).toInt(), 2);
    EXPECT_EQ(st.value(QStringLiteral("retries")).toInt(), 1);
}

} // namespace
