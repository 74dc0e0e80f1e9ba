// Pairing frames into exchanges.

#include "monitor/exchange_tracker.h"

namespace varnok::monitor {

// Turns frames, taken in line order, into finished exchanges and gives each result a text. take is
// the entry point: a command frame opens the pending exchange, and a reply either completes it
// using judgeReply's verdict or is passed on alone as unpaired. expire and noReply close a command
// that waited too long. All three share pending_ and waiting_, move each ended exchange into out,
// then reset pending_.
QString resultText(Result result) {
    switch (result) {
    case Result::Ok:
        return QStringLiteral("ok");
    case Result::ControllerError:
        return QStringLiteral("controller error");
    case Result::NoReply:
        return QStringLiteral("no reply");
    case Result::BadBlockCheck:
        return QStringLiteral("bad block check");
    case Result::Unrecognised:
        return QStringLiteral("unrecognised");
    case Result::UnpairedReply:
        return QStringLiteral("unpaired reply");
    }
    return {};
}

// Example: a command starting at 1000 us and a reply whose CR came at 13500 us give 12.5 ms.
double Exchange::latencyMs() const {
    if (!hasCommand || reply.isEmpty()) {
        return -1;
    }
    return double(replyLastUs - firstUs) / 1000.0;
}

void ExchangeTracker::noReply(std::vector<Exchange>& out) {
    waiting_ = false;
    pending_.result = Result::NoReply;
    out.push_back(std::move(pending_));
    pending_ = Exchange();
}

// The deadline is inclusive, so a time equal to commandLastUs_ + timeoutUs_ already ends the
// command as no reply.
void ExchangeTracker::expire(qint64 nowUs, std::vector<Exchange>& out) {
    if (waiting_ && nowUs >= deadlineUs()) {
        noReply(out);
    }
}

void ExchangeTracker::take(const WireFrame& frame, std::vector<Exchange>& out) {
    if (frame.kind == WireFrame::Kind::Command) {
        if (waiting_) {
            noReply(out); // the master went on: the command before had no reply
        }
        pending_ = Exchange();
        pending_.hasCommand = true;
        pending_.command = core::parseCommand(frame.bytes);
        pending_.device = pending_.command.device;
        pending_.request = frame.bytes;
        pending_.firstUs = frame.firstUs;
        pending_.port = frame.port;
        if (pending_.command.known && pending_.command.isWrite()) {
            pending_.values = pending_.command.values;
        }
        commandLastUs_ = frame.lastUs;
        waiting_ = true;
        return;
    }

    // Expiring at the reply's own CR time, not the current time, keeps a late reply from pairing
    // with a command that had already run out.
    const core::ReplyFrame reply = core::parseReply(frame.bytes);
    // A reply that comes after the command's time has run out is not its answer.
    expire(frame.lastUs, out);
    // A device of -1 on either side matches anything, so an unreadable field never keeps a reply
    // from its command.
    const bool pairs =
        waiting_ && (reply.device < 0 || pending_.device < 0 || reply.device == pending_.device);
    if (!pairs) {
        Exchange unpaired;
        unpaired.device = reply.device;
        unpaired.reply = frame.bytes;
        unpaired.firstUs = frame.firstUs;
        unpaired.replyLastUs = frame.lastUs;
        unpaired.port = frame.port;
        unpaired.result = Result::UnpairedReply;
        out.push_back(std::move(unpaired));
        return;
    }
    core::ReplyJudgement verdict = core::judgeReply(pending_.command, frame.bytes);
    pending_.reply = frame.bytes;
    // The reply's device is used only when the command's own could not be read.
    if (pending_.device < 0) {
        pending_.device = reply.device;
    }
    pending_.replyLastUs = frame.lastUs;
    switch (verdict.verdict) {
    case core::Verdict::Ok:
        pending_.result = Result::Ok;
        // A write keeps the values copied from its command when it was opened; only a read takes
        // them from the reply.
        if (!pending_.command.isWrite()) {
            pending_.values = std::move(verdict.values);
        }
        break;
    case core::Verdict::ControllerError:
        pending_.result = Result::ControllerError;
        pending_.code = verdict.code;
        break;
    case core::Verdict::BadBlockCheck:
        pending_.result = Result::BadBlockCheck;
        break;
    case core::Verdict::Unrecognised:
        pending_.result = Result::Unrecognised;
        break;
    }
    // Clearing waiting_ before pending_ is reset keeps a later expire from reporting this finished
    // command again as no reply.
    waiting_ = false;
    out.push_back(std::move(pending_));
    pending_ = Exchange();
}

} // namespace varnok::monitor
