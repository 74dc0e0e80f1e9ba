#pragma once
// The simulator's taps: pseudo-terminals that carry a copy of what crosses the line, for listeners. One tap
// carries both directions in the order they are on the wire, as a two-wire line would; a pair carries the
// commands on one and the replies on the other, as the two halves of an RS-232 Y-cable would. A tap carries
// each character when the line carries it: commands at the line's pace from their first character, replies
// as they are paced and faulted. Echoes of a two-wire line are the line's own characters and are not
// carried twice.
//
// A tap never waits for its listener: what it cannot hand over waits in a bounded queue, and the oldest is
// dropped when a listener falls that far behind (as on a real line, which does not wait either).

#include <QByteArray>
#include <QSocketNotifier>
#include <QString>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace idecsim {

class Tap {
public:
    static constexpr int Max_Queued_Bytes = 256 * 1024;

    enum class Carries { Both, Commands, Replies };

    Tap();
    ~Tap();
    Tap(const Tap&) = delete;
    Tap& operator=(const Tap&) = delete;

    // Opens one pseudo-terminal for each of `channels`. False with `error` on failure.
    bool open(const std::vector<Carries>& channels, QString& error);
    // The pseudo-terminal of channel i, as a listener opens it.
    QString path(int channel) const;

    // Characters of a command that arrived at `now` (the monotonic clock, nanoseconds), for a line whose
    // character takes `charNs` (0: no pacing).
    void commandBytes(const char* data, int size, std::int64_t now, std::int64_t charNs);
    // The characters of a reply and when each is due.
    void replyBytes(const QByteArray& bytes, const std::vector<std::int64_t>& due);

    // Characters dropped because no listener took them in time.
    std::uint64_t droppedBytes() const { return dropped_; }

private:
    struct Channel;
    void carry(bool command, char byte, std::int64_t due);
    void flush();
    void arm(std::int64_t due);

    std::vector<std::unique_ptr<Channel>> channels_;
    std::int64_t commandDue_ = 0;
    int timerFd_ = -1;
    std::unique_ptr<QSocketNotifier> timerNotifier_;
    std::uint64_t dropped_ = 0;
};

} // namespace idecsim
