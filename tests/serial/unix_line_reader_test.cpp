// The Unix line reader on a real pseudo-terminal: it learns how long the peer takes to answer, holds back
// before a reply only for a peer that answers no faster than the line carries it, and every announcement
// still brings all that arrived.

#include "recording_host.h"
#include "serial/unix_line_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace varnok;
using varnok::test::waitFor;

namespace {

constexpr double kCharacterNs = 1e6; // a character takes 1 ms on this line

class ReaderOnPty : public ::testing::Test {
protected:
    void SetUp() override {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(slave, 0);
        termios raw{};
        ASSERT_EQ(::tcgetattr(slave, &raw), 0);
        ::cfmakeraw(&raw); // bytes as they come, as the serial component sets it
        ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);
        reader = std::make_unique<UnixLineReader>(slave, kCharacterNs);
        // As a reader of replies does: take everything, then ask for the rest of the 12 characters.
        QObject::connect(reader.get(), &UnixLineReader::readyRead, [this] {
            ++announcements;
            received += reader->takeAll();
            if (received.size() < 12) {
                reader->awaitBytes(12 - int(received.size()));
            }
        });
    }
    void TearDown() override {
        reader.reset();
        ::close(slave);
        ::close(master);
    }
    // The peer's reply of 12 characters: all at once, or `paced` one per character time after `afterMs`.
    void answer(bool paced, int afterMs) {
        if (!paced) {
            ASSERT_EQ(::write(master, "0123456789AB", 12), 12);
            return;
        }
        peer = std::thread([this, afterMs] {
            // At the line's pace, each character at its own moment, so that a late wake-up does not slow
            // the rest down.
            timespec at{};
            ::clock_gettime(CLOCK_MONOTONIC, &at);
            const auto advance = [&at](long ns) {
                at.tv_nsec += ns;
                at.tv_sec += at.tv_nsec / 1000000000;
                at.tv_nsec %= 1000000000;
            };
            advance(long(afterMs) * 1000000);
            for (const char c : QByteArray("0123456789AB")) {
                ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
                [[maybe_unused]] const ssize_t n = ::write(master, &c, 1);
                advance(long(kCharacterNs));
            }
        });
    }
    // One exchange: a frame of 10 characters goes out, the reader waits for the start of a reply, and the
    // peer answers.
    void exchange(bool paced, int afterMs) {
        received.clear();
        reader->frameSent(10);
        reader->awaitBytes(9);
        answer(paced, afterMs);
        ASSERT_TRUE(waitFor([this] { return received.size() == 12; }));
        if (peer.joinable()) {
            peer.join();
        }
    }

    int master = -1;
    int slave = -1;
    std::unique_ptr<UnixLineReader> reader;
    int announcements = 0;
    QByteArray received;
    std::thread peer;
};

TEST_F(ReaderOnPty, APeerFasterThanTheLineIsNeverHeldForBeforeItsReply) {
    for (int i = 0; i < 12; ++i) {
        exchange(false,
                 0); // the whole reply at once, long before a real line could carry the frame and reply
    }
    EXPECT_EQ(reader->answerDelayNs(), -1);
    reader->frameSent(10);
    reader->awaitBytes(9);
    EXPECT_FALSE(reader->holding());
}

TEST_F(ReaderOnPty, APeerThatAnswersAtTheLinesSpeedIsHeldForUntilItsReplyCanBeWhole) {
    for (int i = 0; i < 8; ++i) {
        exchange(true, 12); // after the frame has crossed the line (10 ms) and a little more
    }
    const qint64 delay = reader->answerDelayNs();
    EXPECT_GE(delay, 0);
    // Now an exchange holds from the start (every eighth one is timed from its first character instead).
    int held = 0;
    for (int i = 0; i < 4; ++i) {
        received.clear();
        reader->frameSent(10);
        reader->awaitBytes(9);
        held += reader->holding() ? 1 : 0;
        const int before = announcements;
        answer(true, 12);
        ASSERT_TRUE(waitFor([this] { return received.size() == 12; }));
        peer.join();
        // The start of the reply, then the rest (a busy machine may cut it once or twice more): far fewer
        // than one per character.
        EXPECT_LE(announcements, before + 6);
    }
    EXPECT_GE(held, 3);
}

TEST_F(ReaderOnPty, APeerThatSlowsDownIsFollowed) {
    for (int i = 0; i < 8; ++i) {
        exchange(true, 12); // answers about 2 ms after the frame has crossed the line
    }
    ASSERT_GE(reader->answerDelayNs(), 0);
    ASSERT_LT(reader->answerDelayNs(), 15000000);
    for (int i = 0; i < 8; ++i) {
        exchange(true, 40); // now about 30 ms
    }
    EXPECT_GE(reader->answerDelayNs(), 20000000);
}

} // namespace
