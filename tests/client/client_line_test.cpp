// The client against a line the test plays: which frames are taken for the request in flight, what the
// reader waits for, garbled replies and retries, the silence after stray bytes, a failing line, and
// requests and deletions from inside the client's own signals.

#include "client/client_p.h"
#include "recording_host.h"
#include "scripted_line.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTimer>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

using namespace varnok;
using varnok::test::ScriptedLine;
using varnok::test::waitFor;

namespace {

QByteArray withCheck(const QByteArray& body) {
    char check = 0;
    for (const char c : body) {
        check ^= c;
    }
    return body + QByteArray::number(static_cast<unsigned char>(check), 16).toUpper().rightJustified(2, '0') +
           '\r';
}

// A good reply from `device` with data characters `data`.
QByteArray good(int device, const QByteArray& data = {}) {
    return withCheck('\x06' + QByteArray::number(device, 16).toUpper().rightJustified(2, '0') + '0' + data);
}

QByteArray errorReply(int device, const QByteArray& code) {
    return withCheck('\x06' + QByteArray::number(device, 16).toUpper().rightJustified(2, '0') + '2' + code);
}

class ClientLine : public ::testing::Test {
protected:
    void SetUp() override {
        auto scripted = std::make_unique<ScriptedLine>();
        line = scripted.get();
        ClientPrivate::get(&client)->setLine(std::move(scripted));
        client.setPortName(QStringLiteral("/dev/scripted"));
        ASSERT_TRUE(client.open());
    }
    // Waits for the n-th frame to be written.
    bool sent(int n, int ms = 5000) {
        return waitFor([&] { return line->sent.size() >= n; }, ms);
    }
    static Reply* done(Reply* reply, int ms = 5000) {
        EXPECT_TRUE(waitFor([reply] { return reply->isFinished(); }, ms));
        return reply;
    }

    Client client;
    ScriptedLine* line = nullptr;
};

TEST_F(ClientLine, FramesThatFitNoRequestInFlightAreDiscarded) {
    struct Case {
        const char* name;
        QByteArray before; // arrives ahead of the real reply
    };
    const Case cases[] = {
        {"another device's reply", good(7, "0001")},
        {"a reply of another length", good(3, "00010002")},
        {"a write acknowledgement", good(3)},
        {"another device's error reply", errorReply(4, "07")},
        {"noise then a reply of another device", QByteArray("\x13\x7f", 2) + good(9, "1234")},
    };
    int discarded = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int frames = int(line->sent.size());
        Reply* reply = client.read(3, QStringLiteral("D"), 10, 1);
        ASSERT_TRUE(sent(frames + 1));
        line->deliver(c.before);
        EXPECT_FALSE(reply->isFinished());
        line->deliver(good(3, "BEEF"));
        done(reply);
        EXPECT_EQ(reply->result(), Reply::Success);
        EXPECT_EQ(reply->values(), QList<int>{0xBEEF});
        ++discarded;
    }
    const QVariantMap st = client.statistics().value(QStringLiteral("3")).toMap();
    EXPECT_EQ(st.value(QStringLiteral("discardedFrames")).toInt(), discarded);
}

TEST_F(ClientLine, NoiseBeforeTheReplyAndRepliesInPiecesStillAnswer) {
    Reply* reply = client.read(0, QStringLiteral("X"), 0, 2);
    ASSERT_TRUE(sent(1));
    const QByteArray whole = QByteArray("\x01\x06\x06 ", 4) + good(0, "3412FF00");
    for (int i = 0; i < whole.size(); i += 3) {
        line->deliver(whole.mid(i, 3));
    }
    done(reply);
    EXPECT_EQ(reply->result(), Reply::Success);
    EXPECT_EQ(reply->values(), (QList<int>{0x1234, 0x00FF}));
}

TEST_F(ClientLine, AfterSendingTheReaderWaitsForAShortReplyWholeAndAnErrorReplyStillEndsTheRequest) {
    line->awaited.clear();
    Reply* reply = client.read(0, QStringLiteral("D"), 10, 10); // a good reply has 47 characters
    ASSERT_TRUE(sent(1));
    EXPECT_EQ(line->awaited.value(0), 47);
    // The line lets go when the whole reply would be due, with a shorter error reply in hand.
    line->deliver(errorReply(0, "04"));
    done(reply);
    EXPECT_EQ(reply->result(), Reply::ControllerError);
    EXPECT_EQ(reply->controllerCode(), QStringLiteral("04"));

    line->awaited.clear();
    Reply* longer = client.read(0, QStringLiteral("D"), 10, 20); // 87 characters: first an error reply's 9
    ASSERT_TRUE(sent(2));
    EXPECT_EQ(line->awaited.value(0), 9);
    line->deliver(good(0, QByteArray("0003").repeated(20)));
    done(longer);
    EXPECT_EQ(longer->values(), QList<int>(20, 3));
}

TEST_F(ClientLine, TheReaderWaitsForAsManyCharactersAsTheReplyNeeds) {
    Reply* reply = client.read(0, QStringLiteral("D"), 10, 10); // a good reply has 47 characters
    ASSERT_TRUE(sent(1));
    const QByteArray whole = good(0, QByteArray("0001").repeated(10));
    line->awaited.clear();
    line->deliver(whole.left(1));
    EXPECT_EQ(line->awaited, QList<int>{8}); // until the fourth character tells the shape, an error reply's 9
    line->deliver(whole.mid(1, 8));
    EXPECT_EQ(line->awaited, (QList<int>{8, 38}));
    line->deliver(whole.mid(9, 30));
    EXPECT_EQ(line->awaited, (QList<int>{8, 38, 8}));
    line->deliver(whole.mid(39));
    done(reply);
    EXPECT_EQ(reply->values(), QList<int>(10, 1));

    // Characters that fit no reply's start are taken one by one.
    Reply* second = client.read(0, QStringLiteral("D"), 10, 1);
    ASSERT_TRUE(sent(2));
    line->awaited.clear();
    line->deliver(QByteArray("\x15x"));
    EXPECT_TRUE(line->awaited.isEmpty());
    line->deliver(good(0, "0002"));
    done(second);
    EXPECT_EQ(second->values(), QList<int>{2});
}

TEST_F(ClientLine, GarbledRepliesAreRetriedOrReportedWithTheirCode) {
    QByteArray bad = good(0, "0005");
    bad[bad.size() - 2] = bad[bad.size() - 2] == 'A' ? 'B' : 'A';
    // The block check code written in lower case: the same number, but not the characters expected.
    QByteArray lower = good(0, "0008");
    ASSERT_NE(lower.right(3).toLower(), lower.right(3)) << "pick data whose block check has a letter";
    lower = lower.left(lower.size() - 3) + lower.right(3).toLower();
    QByteArray errorWithWrongCheck = errorReply(0, "07");
    errorWithWrongCheck[errorWithWrongCheck.size() - 2] =
        errorWithWrongCheck[errorWithWrongCheck.size() - 2] == 'A' ? 'B' : 'A';
    struct Case {
        const char* name;
        QByteArray reply;
        Reply::Result result;
        const char* code;
    };
    const Case cases[] = {
        {"wrong block check", bad, Reply::BadBlockCheck, "27"},
        {"lower-case block check", lower, Reply::BadBlockCheck, "27"},
        {"no ACK at all", QByteArray("garbage\r"), Reply::UnrecognisedReply, "19"},
        {"a lone CR", QByteArray("\r"), Reply::UnrecognisedReply, "19"},
        {"data that are no digits", good(0, "00G5"), Reply::UnrecognisedReply, "19"},
        {"error reply with a wrong block check", errorWithWrongCheck, Reply::BadBlockCheck, "27"},
        {"error reply without a block check",
         QByteArray("\x06"
                    "00207\r"),
         Reply::BadBlockCheck, "27"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client.setRetries(0);
        int frames = int(line->sent.size());
        Reply* failed = client.read(0, QStringLiteral("D"), 0, 1);
        ASSERT_TRUE(sent(frames + 1));
        line->deliver(c.reply);
        done(failed);
        EXPECT_EQ(failed->result(), c.result);
        EXPECT_EQ(failed->resultCode(), QString::fromLatin1(c.code));

        client.setRetries(1);
        frames = int(line->sent.size());
        Reply* retried = client.read(0, QStringLiteral("D"), 0, 1);
        ASSERT_TRUE(sent(frames + 1));
        line->deliver(c.reply);
        ASSERT_TRUE(sent(frames + 2)); // the same frame again, once the line was silent
        EXPECT_EQ(line->sent[frames], line->sent[frames + 1]);
        line->deliver(good(0, "0005"));
        done(retried);
        EXPECT_EQ(retried->result(), Reply::Success);
        EXPECT_EQ(retried->values(), QList<int>{5});
        EXPECT_EQ(retried->attempts(), 2);
    }
}

// With echo on, a request that ends before its echo came (aborted, or the line closed) leaves nothing
// awaited: with echo off again, the next reply is taken as it comes.
TEST_F(ClientLine, AnEchoStillAwaitedWhenARequestEndsIsForgotten) {
    client.setSilenceGuard(0);
    for (const bool byClose : {false, true}) {
        SCOPED_TRACE(byClose ? "close" : "abortAll");
        client.setEcho(true);
        const int frames = int(line->sent.size());
        Reply* cut = client.read(0, QStringLiteral("D"), 0, 1);
        ASSERT_TRUE(sent(frames + 1));
        if (byClose) {
            client.close();
            ASSERT_TRUE(client.open());
        } else {
            client.abortAll();
        }
        EXPECT_EQ(done(cut)->result(), Reply::Aborted);
        client.setEcho(false);
        line->deliver(good(0, "0000")); // the reply to the request cut short, late: discarded
        Reply* next = client.read(0, QStringLiteral("D"), 1, 1);
        ASSERT_TRUE(sent(frames + 2));
        line->deliver(good(0, "0002"));
        EXPECT_EQ(done(next)->result(), Reply::Success);
        EXPECT_EQ(next->values(), QList<int>{2});
    }
}

// With a turnaround, the first frame after close() and open() waits for the turnaround after the last reply
// at most, however long the session before lasted.
TEST_F(ClientLine, ATurnaroundDoesNotCarryOverIntoTheNextSession) {
    client.setTurnaround(20);
    client.setSilenceGuard(0);
    client.setTimeout(5000);
    Reply* first = client.read(0, QStringLiteral("D"), 0, 1);
    ASSERT_TRUE(sent(1));
    waitFor([] { return false; }, 700); // the session lasts a while before its reply
    line->deliver(good(0, "0001"));
    EXPECT_EQ(done(first)->result(), Reply::Success);
    waitFor([] { return false; }, 50); // the turnaround has passed
    client.close();
    ASSERT_TRUE(client.open());
    Reply* second = client.read(0, QStringLiteral("D"), 1, 1);
    ClientPrivate* d = ClientPrivate::get(&client);
    ASSERT_TRUE(waitFor([&] { return line->sent.size() == 2 || d->turnaroundTimer.isActive(); }));
    if (d->turnaroundTimer.isActive()) {
        EXPECT_LE(d->turnaroundTimer.interval(), 20);
    }
    ASSERT_TRUE(sent(2));
    line->deliver(good(0, "0002"));
    EXPECT_EQ(done(second)->values(), QList<int>{2});
}

// After a timeout the lost frame's reply is owed: the next frame to that device goes in a shape whose reply
// cannot be taken for it. A word read is widened (here one operand before the asked ones), a write is
// preceded by a short read of the first data registers; the owed reply, when it comes, is discarded.
TEST_F(ClientLine, AfterATimeoutTheNextFrameCannotBeAnsweredByTheLostOnesReply) {
    client.setTimeout(50);
    client.setSilenceGuard(0);
    const auto frameOf = [](const char* body) { return withCheck(QByteArray("\x05") + body); };

    Reply* lost = client.read(0, QStringLiteral("D"), 10, 1);
    EXPECT_EQ(done(lost)->result(), Reply::Timeout);
    Reply* read = client.read(0, QStringLiteral("D"), 20, 1);
    ASSERT_TRUE(sent(2));
    EXPECT_EQ(line->sent[1], frameOf("000RD001904")); // D19 and D20
    line->deliver(good(0, "000A"));                   // the lost read's reply, late: one word
    EXPECT_FALSE(read->isFinished());
    line->deliver(good(0, "00130014"));
    EXPECT_EQ(done(read)->result(), Reply::Success);
    EXPECT_EQ(read->values(), QList<int>{0x14});
    EXPECT_EQ(read->attempts(), 1);

    // In step again: the next read goes as asked.
    Reply* plain = client.read(0, QStringLiteral("D"), 30, 1);
    ASSERT_TRUE(sent(3));
    EXPECT_EQ(line->sent[2], frameOf("000RD003002"));
    line->deliver(good(0, "001E"));
    EXPECT_EQ(done(plain)->values(), QList<int>{0x1E});

    Reply* lostWrite = client.write(0, QStringLiteral("D"), 5, {1});
    EXPECT_EQ(done(lostWrite)->result(), Reply::Timeout);
    Reply* write = client.write(0, QStringLiteral("D"), 6, {2});
    ASSERT_TRUE(sent(5));
    EXPECT_EQ(line->sent[4], frameOf("000RD000002")); // D0 first: its reply is no write's acknowledgement
    line->deliver(good(0));                           // the lost write's acknowledgement, late
    line->deliver(good(0, "0000"));
    ASSERT_TRUE(sent(6));
    EXPECT_EQ(line->sent[5], frameOf("000WD0006020002"));
    line->deliver(good(0));
    EXPECT_EQ(done(write)->result(), Reply::Success);
    EXPECT_EQ(write->attempts(), 2);

    const QVariantMap st = client.statistics().value(QStringLiteral("0")).toMap();
    EXPECT_EQ(st.value(QStringLiteral("resyncs")).toInt(), 2);
    EXPECT_EQ(st.value(QStringLiteral("discardedFrames")).toInt(), 2);
}

// An error reply says nothing of which frame it answers. While replies are owed it is not taken for the
// frame in flight; if nothing else came before the timeout, the device is taken as in step again.
TEST_F(ClientLine, AnErrorReplyWhileRepliesAreOwedIsNotTakenForTheFrameInFlight) {
    client.setTimeout(50);
    client.setSilenceGuard(0);
    EXPECT_EQ(done(client.read(0, QStringLiteral("D"), 10, 1))->result(), Reply::Timeout);
    Reply* widened = client.read(0, QStringLiteral("D"), 10, 1);
    ASSERT_TRUE(sent(2));
    line->deliver(errorReply(0, "07"));
    EXPECT_EQ(done(widened)->result(), Reply::Timeout);
    Reply* plain = client.read(0, QStringLiteral("D"), 10, 1);
    ASSERT_TRUE(sent(3));
    EXPECT_EQ(line->sent[2], line->sent[0]); // as asked again
    line->deliver(errorReply(0, "07"));
    EXPECT_EQ(done(plain)->result(), Reply::ControllerError);
}

// While a request waits, its receive buffer keeps only the newest characters: a line that sends without end
// grows no memory. A frame of millions of ACK characters, each a possible start of a reply, is judged in one
// pass, not in one pass per ACK.
TEST_F(ClientLine, ALineThatNeverEndsItsFrameGrowsNoMemoryAndManyAcksAreJudgedInOnePass) {
    client.setTimeout(60000);
    client.setSilenceGuard(0);
    Reply* reply = client.read(0, QStringLiteral("D"), 0, 1);
    ASSERT_TRUE(sent(1));
    const QByteArray acks(64 * 1024, '\x06');
    for (int i = 0; i < 32; ++i) {
        line->deliver(acks); // two megabytes, no CR
    }
    const Exchange& exchange = ClientPrivate::get(&client)->exchange;
    EXPECT_LE(exchange.buffer().size(), exchange.bufferLimit());
    EXPECT_FALSE(reply->isFinished());
    line->deliver(acks.repeated(32) + good(0, "0007"));
    EXPECT_EQ(done(reply)->result(), Reply::Success);
    EXPECT_EQ(reply->values(), QList<int>{7});

    // The same frame of ACK characters ended by a CR alone is one unrecognised reply.
    Reply* garbage = client.read(0, QStringLiteral("D"), 1, 1);
    ASSERT_TRUE(sent(2));
    line->deliver(acks.repeated(32) + '\r');
    EXPECT_EQ(done(garbage)->result(), Reply::UnrecognisedReply);
}

TEST_F(ClientLine, ErrorRepliesAndWriteAcknowledgements) {
    Reply* write = client.write(2, QStringLiteral("D"), 15, {1000});
    ASSERT_TRUE(sent(1));
    EXPECT_EQ(line->sent[0], withCheck("\x05"
                                       "020WD00150203E8"));
    line->deliver(good(2));
    EXPECT_EQ(done(write)->result(), Reply::Success);

    Reply* refused = client.write(2, QStringLiteral("D"), 15, {1});
    ASSERT_TRUE(sent(2));
    line->deliver(errorReply(2, "06"));
    EXPECT_EQ(done(refused)->result(), Reply::ControllerError);
    EXPECT_EQ(refused->resultCode(), QStringLiteral("20"));
}

TEST_F(ClientLine, StrayBytesHoldTheNextFrameUntilTheLineIsSilent) {
    client.setSilenceGuard(150);
    line->deliver(QByteArray("\x06"
                             "00000"));
    QElapsedTimer clock;
    clock.start();
    Reply* reply = client.read(0, QStringLiteral("D"), 0, 1);
    ASSERT_TRUE(sent(1));
    EXPECT_GE(clock.elapsed(), 140);
    line->deliver(good(0, "0007"));
    EXPECT_EQ(done(reply)->values(), QList<int>{7});

    // A timeout is followed by the same silence, and bytes during it start it again.
    client.setTimeout(50);
    Reply* lost = client.read(0, QStringLiteral("D"), 0, 1);
    ASSERT_TRUE(sent(2));
    EXPECT_EQ(done(lost)->result(), Reply::Timeout);
    clock.restart();
    Reply* next = client.read(0, QStringLiteral("D"), 1, 1);
    waitFor([] { return false; }, 80);
    line->deliver(good(0, "0009")); // the lost request's reply, late
    ASSERT_TRUE(sent(3));
    EXPECT_GE(clock.elapsed(), 80 + 140);
    line->deliver(good(0, "0001"));
    EXPECT_EQ(done(next)->values(), QList<int>{1});
}

TEST_F(ClientLine, AFailingLineEndsEveryRequestAndIsReopened) {
    QList<Client::State> states;
    QObject::connect(&client, &Client::stateChanged, [&](Client::State s) { states << s; });
    QSignalSpy errors(&client, &Client::errorOccurred);
    QList<Reply*> replies;
    for (int i = 0; i < 3; ++i) {
        replies << client.read(0, QStringLiteral("D"), i, 1);
    }
    ASSERT_TRUE(sent(1));
    QElapsedTimer clock;
    clock.start();
    line->fail();
    EXPECT_EQ(states, (QList<Client::State>{Client::Lost, Client::Reopening}));
    EXPECT_EQ(errors.count(), 1);
    for (Reply* reply : replies) {
        EXPECT_TRUE(reply->isFinished());
        EXPECT_EQ(reply->result(), Reply::LineDown);
        EXPECT_EQ(reply->resultCode(), QString());
    }
    EXPECT_EQ(done(client.read(0, QStringLiteral("D"), 0, 1))->result(), Reply::LineDown);

    ASSERT_TRUE(waitFor([&] { return client.state() == Client::Open; }));
    EXPECT_GE(clock.elapsed(), 450); // the first attempt after half a second
    Reply* back = client.read(0, QStringLiteral("D"), 0, 1);
    ASSERT_TRUE(sent(2));
    line->deliver(good(0, "0003"));
    EXPECT_EQ(done(back)->values(), QList<int>{3});

    // A write the device refuses is a failed line too; without reconnecting it stays lost.
    client.setAutoReconnect(false);
    line->refuseWrite = true;
    Reply* refused = client.read(0, QStringLiteral("D"), 0, 1);
    EXPECT_EQ(done(refused)->result(), Reply::LineDown);
    EXPECT_EQ(client.state(), Client::Lost);
    EXPECT_EQ(client.errorNumber(), 8015);
    line->refuseWrite = false;
    ASSERT_TRUE(client.open());
    EXPECT_EQ(client.state(), Client::Open);
}

TEST_F(ClientLine, RequestsFromHandlersGoOutInTurnAndDeletedRepliesAreNotSent) {
    // A chain: each finished reply asks for the next.
    int left = 5;
    QList<int> seen;
    line->onWrite = [&](const QByteArray& frame) {
        const int operand = frame.mid(6, 4).toInt();
        QMetaObject::invokeMethod(
            line,
            [this, operand] {
                line->deliver(good(0, QByteArray::number(operand, 16).rightJustified(4, '0')));
            },
            Qt::QueuedConnection);
    };
    std::function<void(int)> next = [&](int operand) {
        Reply* reply = client.read(0, QStringLiteral("D"), operand, 1);
        QObject::connect(reply, &Reply::finished, reply, [&, reply, operand] {
            seen << reply->values().value(0, -1);
            reply->deleteLater();
            if (--left > 0) {
                next(operand + 1);
            }
        });
    };
    next(20);
    ASSERT_TRUE(waitFor([&] { return seen.size() == 5; }));
    EXPECT_EQ(seen, (QList<int>{20, 21, 22, 23, 24}));

    // Nobody waits for a reply that was deleted before its turn: its frame is not sent.
    const qsizetype frames = line->sent.size();
    Reply* dropped = client.read(0, QStringLiteral("D"), 30, 1);
    delete dropped;
    Reply* kept = client.read(0, QStringLiteral("D"), 31, 1);
    EXPECT_EQ(done(kept)->values(), QList<int>{31});
    EXPECT_EQ(line->sent.size(), frames + 1);
}

// A controller that stops reading: what the system holds for it fills, and a frame cannot be handed over.
// Nothing waits for room: the event loop runs on, the request ends by its timeout, and the line stays open.
TEST(ClientWrites, ALineThatTakesNothingNeverBlocksAndTheRequestEndsByItsTimeout) {
    int master = -1;
    int slave = -1;
    char name[256] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    Client client;
    client.setPortName(QString::fromLocal8Bit(name));
    client.setSilenceGuard(0);
    client.setTimeout(300);
    ASSERT_TRUE(client.open()) << client.errorString().toStdString();
    ::fcntl(slave, F_SETFL, ::fcntl(slave, F_GETFL) | O_NONBLOCK);
    // The system moves what was written to the far end's buffer in the background: fill until it takes no
    // more even after a pause.
    const QByteArray block(1024, '.');
    for (bool took = true; took;) {
        took = false;
        while (::write(slave, block.constData(), std::size_t(block.size())) > 0) {
            took = true;
        }
        ::usleep(20000);
    }
    QStringList order;
    QTimer::singleShot(50, [&] { order << QStringLiteral("tick"); });
    Reply* reply = client.read(0, QStringLiteral("D"), 0, 1);
    QObject::connect(reply, &Reply::finished, [&] { order << QStringLiteral("finished"); });
    ASSERT_TRUE(waitFor([reply] { return reply->isFinished(); }, 10000));
    EXPECT_EQ(reply->result(), Reply::Timeout) << reply->errorString().toStdString();
    EXPECT_EQ(client.state(), Client::Open);
    EXPECT_EQ(order, (QStringList{QStringLiteral("tick"), QStringLiteral("finished")}));
    client.close();
    ::close(slave);
    ::close(master);
}

// A reply left on the line before it was opened (an earlier owner's, say) is dropped at open, and the first
// frame waits until the line has been silent for the silence guard: what still comes meanwhile is no
// answer to it.
TEST(ClientOpen, WhatWaitsOnTheLineAtOpenIsDroppedAndTheFirstFrameWaitsForSilence) {
    Client client;
    auto scripted = std::make_unique<ScriptedLine>();
    ScriptedLine* line = scripted.get();
    ClientPrivate::get(&client)->setLine(std::move(scripted));
    client.setPortName(QStringLiteral("/dev/scripted"));
    client.setSilenceGuard(150);
    line->preload(good(0, "0555")); // the reply to an earlier owner's read of another operand
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(client.open());
    EXPECT_EQ(line->discards, 1);
    Reply* reply = client.read(0, QStringLiteral("D"), 0, 1);
    waitFor([] { return false; }, 50);
    line->deliver(good(0, "0666")); // another one, still on its way at open
    ASSERT_TRUE(waitFor([&] { return line->sent.size() == 1; }));
    EXPECT_GE(clock.elapsed(), 50 + 140);
    line->deliver(good(0, "0007"));
    ASSERT_TRUE(waitFor([reply] { return reply->isFinished(); }));
    EXPECT_EQ(reply->result(), Reply::Success);
    EXPECT_EQ(reply->values(), QList<int>{7});
}

// Replies are children of the client: they go with it. A request made while the client is being destroyed
// (from a handler of a reply the destructor finishes) comes back finished at once, with Aborted.
TEST(ClientLifetime, ARequestMadeWhileTheClientIsDestroyedFinishesAtOnceWithAborted) {
    auto* client = new Client;
    auto scripted = std::make_unique<ScriptedLine>();
    ClientPrivate::get(client)->setLine(std::move(scripted));
    client->setPortName(QStringLiteral("/dev/scripted"));
    ASSERT_TRUE(client->open());
    Reply* waiting = client->read(0, QStringLiteral("D"), 0, 1);
    QPointer<Reply> kept(waiting);
    QList<QPointer<Reply>> late;
    QList<bool> finishedAtOnce;
    QList<Reply::Result> results;
    int lateSignals = 0;
    QObject::connect(waiting, &Reply::finished, [&] {
        for (Reply* r :
             {client->read(0, QStringLiteral("D"), 1, 1), client->write(0, QStringLiteral("D"), 1, {5})}) {
            late << r;
            finishedAtOnce << r->isFinished();
            results << r->result();
            QObject::connect(r, &Reply::finished, [&] { ++lateSignals; });
        }
    });
    delete client;
    EXPECT_EQ(finishedAtOnce, (QList<bool>{true, true}));
    EXPECT_EQ(results, (QList<Reply::Result>{Reply::Aborted, Reply::Aborted}));
    EXPECT_EQ(lateSignals, 0); // nobody could have connected before it finished
    EXPECT_TRUE(kept.isNull());
    ASSERT_EQ(late.size(), 2);
    EXPECT_TRUE(late[0].isNull() && late[1].isNull()); // deleted with the client
}

TEST(ClientLifetime, ClientDestroyedFromAFinishedHandlerAndWithRequestsWaiting) {
    auto* client = new Client;
    auto scripted = std::make_unique<ScriptedLine>();
    ScriptedLine* line = scripted.get();
    ClientPrivate::get(client)->setLine(std::move(scripted));
    client->setPortName(QStringLiteral("/dev/scripted"));
    ASSERT_TRUE(client->open());
    QPointer<Client> alive(client);
    Reply* first = client->read(0, QStringLiteral("D"), 0, 1);
    Reply* second = client->read(0, QStringLiteral("D"), 1, 1);
    int secondFinished = 0;
    QObject::connect(second, &Reply::finished, [&] { ++secondFinished; });
    QObject::connect(first, &Reply::finished, [client] { delete client; });
    ASSERT_TRUE(waitFor([&] { return line->sent.size() == 1; }));
    line->deliver(good(0, "0001"));
    EXPECT_TRUE(alive.isNull());
    EXPECT_EQ(secondFinished, 1); // aborted as the client went
}

} // namespace
