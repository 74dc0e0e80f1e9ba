#pragma once
// Pairing what a listener hears into exchanges. Frames are told apart by their first character and form,
// not by the port they came on. A reply answers the command waiting when it names the same device (or either
// device field cannot be read); the protocol carries no request number, so the order on the line is what
// pairs them. A command is "no reply" when no reply has ended within the timeout after it, or when the next
// command comes first. A reply with no command waiting for it is an "unpaired reply".

#include "core/frame_parse.h"
#include "monitor/frame_splitter.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <vector>

namespace varnok::monitor {

enum class Result { Ok, ControllerError, NoReply, BadBlockCheck, Unrecognised, UnpairedReply };

// "ok", "controller error", "no reply", "bad block check", "unrecognised", "unpaired reply".
QString resultText(Result result);

// One exchange as it went over the line: a command and its reply, a command without one, or a reply without
// a command.
struct Exchange {
    int device = -1; // the command's device (an unpaired reply's own); -1 when its field cannot be read
    bool hasCommand = false;
    core::CommandFrame command; // read back field by field; see core::CommandFrame::known
    QByteArray request;         // the command frame as it was on the line (empty for an unpaired reply)
    QByteArray reply;           // the reply frame (empty for no reply)
    qint64 firstUs = 0;         // the command's first character, else the reply's (monotonic microseconds)
    qint64 replyLastUs = 0;     // the reply's CR
    Result result = Result::NoReply;
    QList<int> values; // a read's values from its reply, a write's from its command
    QByteArray code;   // ControllerError: the controller's code
    int port = 0;      // the port the first frame came on

    bool isWrite() const { return hasCommand && command.known && command.isWrite(); }
    // From the command's first character to the reply's last, in milliseconds; negative when the exchange
    // has no command or no reply.
    double latencyMs() const;
};

class ExchangeTracker {
public:
    explicit ExchangeTracker(qint64 timeoutUs) : timeoutUs_(timeoutUs) {}

    // Takes the next frame (in the order of their first characters) and appends the exchanges it ends.
    void take(const WireFrame& frame, std::vector<Exchange>& out);
    // Ends the command waiting as "no reply" when its timeout has run out at `nowUs`.
    void expire(qint64 nowUs, std::vector<Exchange>& out);

    bool waiting() const { return waiting_; }
    // When the command waiting ended, and when it runs out of time; meaningless while none waits.
    qint64 commandLastUs() const { return commandLastUs_; }
    qint64 deadlineUs() const { return commandLastUs_ + timeoutUs_; }
    // The length of a good reply to the command waiting; 0 when none waits or its shape is not known.
    int awaitedReplyLength() const { return waiting_ ? pending_.command.goodReplyLength() : 0; }

private:
    void noReply(std::vector<Exchange>& out);

    qint64 timeoutUs_;
    bool waiting_ = false;
    Exchange pending_;
    qint64 commandLastUs_ = 0;
};

} // namespace varnok::monitor
