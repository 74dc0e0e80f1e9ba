#pragma once
// Fault injection and line pacing for the replies of the simulator. Pure logic: the caller passes the clock
// readings (nanoseconds of a monotonic clock) and gets back, for each reply byte, the moment it may go out.
//
// Pacing rule, when a baud rate is set: a character takes bits/baud seconds on the line, bits being
// 1 start + data + parity (0 or 1) + stop bits. The reply's first character starts no earlier than the
// command frame would have finished arriving (its first character's arrival plus its length in character
// times) and no earlier than the end of the previous reply; byte i of the reply (counted from 0) goes out
// no earlier than that start plus (i + 1) character times. So a whole exchange never ends before
// (command characters + reply characters) character times after the command's first character arrived.

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <random>
#include <vector>

namespace idecsim {

struct Faults {
    // Rates, each 0 (never) to 1 (every reply).
    double drop = 0;       // the request is carried out, its reply is lost
    double delay = 0;      // the reply is held back delayMs
    double corruptBcc = 0; // the reply's block check code is wrong
    double split = 0;      // the reply goes out in 2 to 5 chunks, splitMs apart
    double noise = 0;      // 1 to 8 random bytes (never CR) go out before the reply
    double error = 0;      // the request is refused with errorCode instead of being carried out
    double collide = 0;    // with echo on: the echo of a frame comes back garbled and the frame is lost
    int delayMs = 200;
    int splitMs = 5;
    QByteArray errorCode = "06";
};

struct LineFormat {
    int baud = 0;         // 0: no pacing
    int bitsPerChar = 10; // 7E1: 1 + 7 + 1 + 1
    std::int64_t charNs() const { return baud > 0 ? std::int64_t(1000000000LL) * bitsPerChar / baud : 0; }
};

// Parses "7E1", "8N1", "8O2" and the like (case does not matter): data bits 5 to 8, parity N E O M S,
// stop bits 1 or 2. Returns bits per character, or 0 when the text is not such a format.
int bitsPerChar(const QString& format);

// Which faults hit one request.
struct FaultDecision {
    bool drop = false;
    bool delay = false;
    bool corruptBcc = false;
    bool split = false;
    bool noise = false;
    bool error = false;
    QString describe() const; // "drop delay ..." or empty
};

struct PlannedReply {
    QByteArray bytes;
    std::vector<std::int64_t> due; // one per byte, never decreasing
};

class ReplyPlanner {
public:
    explicit ReplyPlanner(std::uint64_t seed = 1) : rng_(seed), collisionRng_(seed + 1) {}

    Faults faults;
    LineFormat line;

    void reseed(std::uint64_t seed) {
        rng_.seed(seed);
        collisionRng_.seed(seed + 1);
    }
    // Draws the faults of one request, one draw per kind in a fixed order, so a seed repeats a run.
    FaultDecision decide();
    // Whether the echo of one frame collides. A draw of its own, so that the other faults of a seed stay as
    // they are with and without echo.
    bool collides();
    // The bytes and their moments: `frameStart` is when the command's ENQ arrived, `frameChars` its length,
    // `now` the present, `lineFree` when the previous reply's last byte is due.
    PlannedReply plan(const QByteArray& reply, const FaultDecision& decision, std::int64_t frameStart,
                      int frameChars, std::int64_t now, std::int64_t lineFree);

private:
    bool draw(double rate);
    int uniform(int low, int high); // inclusive

    std::mt19937_64 rng_;
    std::mt19937_64 collisionRng_;
};

} // namespace idecsim
