#pragma once
// One exchange on a line: a frame goes out, and its reply comes back or the reply timer ends the wait. Under
// both the control's request machine and the client; each keeps its own policy on top (what a reply means,
// what a timeout does, what comes next).
//
// The exchange owns what every policy needs of the wait for a reply:
//   - the reply timer, started as a frame goes out;
//   - the hold: while a reply of a known length is on its way, the line is asked to notify only once it can
//     be whole (LineBackend::awaitBytes), so a reply on a slow line costs one wake-up instead of one per
//     character;
//   - the deadline read: when the timer runs out while the line holds a notification back, what reached the
//     line before the deadline is read and handed over first, as it would have been on arrival;
//   - the receive buffer, bounded: past its limit the oldest characters go, so a line that never ends its
//     frame cannot grow memory;
//   - splitting what arrives into frames ended by CR, each cut to the buffer's bound, in one pass.
// Reply frames are judged by the core (core/frame_codec.h), in linear time.

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QTimer>
#include <utility>

namespace varnok {

class Exchange : public QObject {
    Q_OBJECT
public:
    // What the exchange asks of the policy that holds it.
    class Owner {
    public:
        virtual ~Owner() = default;
        // Everything the line received and nobody took yet.
        virtual QByteArray takeArrived() = 0;
        // Asks the line to hold its next notification until `count` more characters can have come (1 or
        // less: notify every arrival).
        virtual void awaitLine(int count) = 0;
        // What came: read on a notification of the line (empty when it brought nothing), or at the deadline.
        virtual void received(const QByteArray& chunk) = 0;
        // The reply timer ran out with the reply still due; what had reached the line was handed over first.
        virtual void expired() = 0;
    };
    // When the deadline comes, whether what reached the line is read first always, or only while the line
    // holds a notification back (so that a policy that must see every notification as it came, the
    // control's, sees the hold as if it had not been).
    enum class DeadlineRead { Always, WhileHolding };

    Exchange(Owner& owner, DeadlineRead deadlineRead, qsizetype bufferLimit, QObject* parent = nullptr);

    // The reply timer, single-shot and precise.
    QTimer& timer() { return timer_; }
    const QTimer& timer() const { return timer_; }

    // A frame goes out now and its reply is due within `timeoutMs`: the timer starts and any hold ends.
    void start(int timeoutMs);
    // The frame was handed to the line and a good reply to it is `goodLength` characters long: the line is
    // asked to hold its notification until that reply can be whole, or, for a long one, until an error
    // reply can. 0 or less: the shape is not known, nothing is held.
    void sent(int goodLength);
    // The reply came, or the request ended otherwise: the timer stops and any hold ends.
    void finish();
    // Stops the timer and the hold and hands nothing more to the owner (it is going away).
    void stop();
    // A reply is due: started, and neither finished nor expired.
    bool due() const { return due_; }

    // The line's receive notification: every notification ends a hold; what came goes to the owner.
    void arrived();

    // While the reply is due, `received` being what has come of it and `goodLength` its good length: the line
    // may hold its notification until a reply of the shapes expected can be whole.
    void awaitReply(int goodLength, QByteArrayView received);
    // While the reply is due: the line may hold its notification until `count` more characters can have come.
    void awaitCharacters(int count);
    // Ends a hold: the next arrival notifies at once.
    void release();
    bool holding() const { return holding_; }

    // The receive buffer: appending keeps the newest bufferLimit() characters.
    const QByteArray& buffer() const { return buffer_; }
    void append(QByteArrayView chunk);
    void clear() { buffer_.clear(); }
    qsizetype bufferLimit() const { return limit_; }

    // Cuts `chunk`, after what the buffer holds, into frames ended by CR and hands them to `take` one by one,
    // each cut to its newest bufferLimit() characters, until `take` returns false. What follows the last CR,
    // or the frame `take` stopped at, stays in the buffer (bounded). Returns the number of characters left
    // after the frame `take` stopped at, or -1 when it took every frame. Linear in the chunk's length.
    template <typename Take> qsizetype takeFrames(QByteArrayView chunk, Take&& take);

private:
    void onDeadline();

    Owner& owner_;
    DeadlineRead deadlineRead_;
    qsizetype limit_;
    QTimer timer_;
    QByteArray buffer_;
    bool due_ = false;
    bool holding_ = false;
    bool stopped_ = false;
};

template <typename Take> qsizetype Exchange::takeFrames(QByteArrayView chunk, Take&& take) {
    qsizetype from = 0;
    for (;;) {
        const qsizetype cr = chunk.indexOf('\r', from);
        if (cr < 0) {
            append(chunk.sliced(from));
            return -1;
        }
        const QByteArrayView piece = chunk.sliced(from, cr + 1 - from);
        from = cr + 1;
        bool more = false;
        if (buffer_.isEmpty()) {
            more = take(piece.size() > limit_ ? piece.last(limit_) : piece);
        } else {
            append(piece);
            const QByteArray frame = std::exchange(buffer_, QByteArray());
            more = take(QByteArrayView(frame));
        }
        if (!more) {
            const QByteArrayView rest = chunk.sliced(from);
            append(rest);
            return rest.size();
        }
    }
}

} // namespace varnok
