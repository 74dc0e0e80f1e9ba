// The client's policy on the exchange: one frame at a time from the queue, the echo of a two-wire line, what
// a reply means, retries, the silence after a timeout or stray bytes, the turnaround, and resynchronising
// after replies went missing.
//
// Resynchronising. The protocol carries no request number: a reply says only its device and, by its length,
// its shape. A controller that stalls and then answers every frame it heard meanwhile sends replies of the
// right device and length for requests that timed out long ago. So every frame that timed out leaves its
// good reply's length owed by its device. Before a frame whose reply would have an owed length goes to that
// device, it is changed into one whose reply cannot be taken for any owed one: a word read is widened by a
// few operands (lower ones where the data type has them), so that its reply has a length no owed reply has,
// and the extra values are dropped; anything else (a write, a bit) is preceded by a short read of the first
// data registers of such a length. Replies of owed lengths are discarded while it waits. Its reply is the
// point from which the line is in step again: everything owed before it has come or will never come.

#include "client/client_p.h"

#include "core/frame_codec.h"
#include "core/varnok_error.h"

#include <algorithm>
#include <cmath>

namespace varnok {

namespace {

// Silence after a garbled reply or stray bytes, in character times of the line.
constexpr double kShortGuardCharacters = 5;
// Lengths a device may owe at most; the oldest go first (a reply owed longer is taken as lost).
constexpr int kOwedLimit = 16;

} // namespace

ClientPrivateScope::ClientPrivateScope(ClientPrivate* d) : d_(d), alive_(d->q) {
    ++d_->depth;
}

ClientPrivateScope::~ClientPrivateScope() {
    if (alive_ && --d_->depth == 0) {
        d_->pump();
    }
}

void ClientPrivate::pump() {
    if (depth > 0 || guarding || state != Client::Open || exchange.due() || turnaroundTimer.isActive()) {
        return;
    }
    while (current == nullptr) {
        auto& queue = !writes.empty() ? writes : reads;
        if (queue.empty()) {
            return;
        }
        current = queue.front();
        queue.pop_front();
        if (current->replies.isEmpty()) {
            recycle(std::exchange(current, nullptr)); // every reply was deleted: nobody wants the answer
        }
    }
    if (turnaround > 0 && lastRxNs >= 0) {
        const qint64 waitNs = lastRxNs + qint64(turnaround) * 1000000 - clock.nsecsElapsed();
        if (waitNs > 0) {
            turnaroundTimer.start(int((waitNs + 999999) / 1000000));
            return;
        }
    }
    send();
}

InFlight ClientPrivate::shapeFor(const Request& r) const {
    InFlight f;
    const core::FrameSpan& span = r.spans[r.next];
    f.goodLength = core::goodReplyLength(*r.type, r.write, span.count);
    f.type = r.write ? nullptr : r.type;
    f.span = span;
    if (owed.empty() || !owes(r.device, f.goodLength)) {
        return f;
    }
    // A word read widened to a length no owed reply has.
    if (!r.write) {
        for (int more = 1;; ++more) {
            const core::WidenedSpan widened = core::widenSpan(*r.type, span, more);
            if (widened.span.count == 0) {
                break;
            }
            const int length = core::goodReplyLength(*r.type, false, widened.span.count);
            if (!owes(r.device, length)) {
                f.shape = InFlight::Widened;
                f.span = widened.span;
                f.skip = widened.before;
                f.count = span.count;
                f.goodLength = length;
                return f;
            }
        }
    }
    // Else a short read of the first data registers first, of a length no owed reply has.
    const core::DataType& check = core::lineCheckType();
    for (int count = 1; count <= core::kMaxCount; ++count) {
        const int length = core::goodReplyLength(check, false, count);
        if (!owes(r.device, length)) {
            f.shape = InFlight::Probe;
            f.span = core::FrameSpan{0, count, false};
            f.type = &check;
            f.goodLength = length;
            return f;
        }
    }
    return f; // every length owed: cannot be, with at most kOwedLimit of them
}

void ClientPrivate::send() {
    Request& r = *current;
    inFlight = shapeFor(r);
    if (inFlight.shape == InFlight::Probe) {
        core::readFrame(frame, r.device, *inFlight.type, inFlight.span);
    } else if (r.write) {
        const int offset = inFlight.span.first - r.first;
        core::writeFrame(frame, r.device, *r.type, inFlight.span, r.values.constData() + offset);
    } else {
        core::readFrame(frame, r.device, *r.type, inFlight.span);
    }
    exchange.clear();
    if (r.startNs < 0) {
        r.startNs = clock.nsecsElapsed();
    }
    ++r.attempts;
    lastDevice = r.device;
    if (echo) {
        echoExpected = frame;
        echoMatched = 0;
    }
    DeviceStatistics& st = stats(r.device);
    st.bytesSent += static_cast<quint64>(frame.size());
    if (inFlight.shape != InFlight::Plain) {
        ++st.resyncs;
        errorWhileResyncing = false;
        if (tracing()) {
            traceNote(inFlight.shape == InFlight::Probe
                          ? QStringLiteral("resynchronising: a short read first, replies still owed")
                          : QStringLiteral("resynchronising: the read widened, replies still owed"));
        }
    }
    if (tracing()) {
        trace('>', frame);
    }
    exchange.start(timeout);
    try {
        line->write(frame);
        if (!echo) {
            // The reply is looked at once it can be whole (or, for a long one, once an error reply can).
            exchange.sent(inFlight.goodLength);
        }
    } catch (const VarnokError& error) {
        lineFailed(error.number(), error.text());
    }
}

QByteArray ClientPrivate::takeArrived() {
    return line->readAll();
}

void ClientPrivate::awaitLine(int count) {
    line->awaitBytes(count);
}

void ClientPrivate::received(const QByteArray& chunk) {
    if (chunk.isEmpty()) {
        return;
    }
    if (lastDevice >= 0) {
        stats(lastDevice).bytesReceived += static_cast<quint64>(chunk.size());
    }
    if (tracing()) {
        trace('<', chunk);
    }
    lastRxNs = clock.nsecsElapsed();
    if (!exchange.due() || current == nullptr) {
        // Nothing in flight asked for these: a reply too late, or noise. The next frame waits until the
        // line has been silent for the guard time.
        startGuard(!guarding || guardFull);
        settle(chunk);
        return;
    }
    ClientPrivateScope scope(this);
    absorb(chunk);
}

void ClientPrivate::absorb(QByteArrayView rest) {
    if (echoMatched < echoExpected.size()) {
        // The frame's own echo comes first, compared byte for byte however it is cut.
        const qsizetype n = std::min(rest.size(), echoExpected.size() - echoMatched);
        if (rest.first(n) != QByteArrayView(echoExpected).sliced(echoMatched, n)) {
            ++stats(current->device).collisions;
            traceNote(QStringLiteral("line collision: the echo differs from the frame"));
            echoExpected.clear();
            failFrame(Reply::LineCollision);
            return;
        }
        echoMatched += n;
        rest = rest.sliced(n);
    }
    const Request& r = *current;
    const bool resyncing = inFlight.shape != InFlight::Plain;
    // Values go straight to the request, but for a resynchronising read, whose reply carries more.
    QList<int> extra;
    QList<int>& values = resyncing ? extra : current->values;
    core::ReplyVerdict verdict = core::ReplyVerdict::Unrecognised;
    QString code;
    const qsizetype left = exchange.takeFrames(rest, [&](QByteArrayView frameSeen) {
        const core::ReplyScan scan =
            core::scanReply(frameSeen, r.device, inFlight.goodLength, inFlight.type, values);
        // Another's reply; and while replies are owed, an error reply, which no length tells apart.
        const bool otherReply = scan.verdict == core::ReplyVerdict::Stale ||
                                (resyncing && scan.verdict == core::ReplyVerdict::ControllerError);
        if (otherReply) {
            errorWhileResyncing = errorWhileResyncing || scan.verdict == core::ReplyVerdict::ControllerError;
            ++stats(r.device).discardedFrames;
            if (tracing()) {
                traceNote(QStringLiteral("discarded: the frame fits no request in flight"));
            }
            return true;
        }
        verdict = scan.verdict;
        if (verdict == core::ReplyVerdict::ControllerError) {
            code = QString::fromLatin1(frameSeen.sliced(scan.start + 4, 2));
        }
        return false;
    });
    if (left < 0) {
        awaitRest();
        return;
    }
    if (verdict == core::ReplyVerdict::Good && inFlight.shape == InFlight::Widened) {
        current->values.append(extra.mid(inFlight.skip, inFlight.count));
    }
    frameDone(verdict, code, left);
}

bool ClientPrivate::frameDone(core::ReplyVerdict verdict, const QString& controllerCode, qsizetype leftOver) {
    if (leftOver > 0) {
        // More after the reply: nothing asked for it.
        traceNote(QStringLiteral("discarded %1 characters after the reply").arg(leftOver));
        startGuard(true);
    }
    exchange.clear();
    switch (verdict) {
    case core::ReplyVerdict::Good: {
        exchange.finish();
        if (inFlight.shape != InFlight::Plain) {
            // In step again: whatever was owed before has come, or never will.
            owed.erase(current->device);
            if (inFlight.shape == InFlight::Probe) {
                return true; // the request's own frame goes out next, from pump()
            }
        }
        current->retriesOfFrame = 0;
        if (++current->next < current->spans.size()) {
            return true; // the next frame goes out from pump()
        }
        return finish(std::exchange(current, nullptr), Reply::Success);
    }
    case core::ReplyVerdict::ControllerError:
        exchange.finish();
        return finish(std::exchange(current, nullptr), Reply::ControllerError, controllerCode);
    case core::ReplyVerdict::BadBlockCheck:
        return failFrame(Reply::BadBlockCheck);
    case core::ReplyVerdict::Unrecognised:
    case core::ReplyVerdict::Stale:
        return failFrame(Reply::UnrecognisedReply);
    }
    return true;
}

void ClientPrivate::expired() {
    if (current == nullptr) {
        return;
    }
    ClientPrivateScope scope(this);
    if (errorWhileResyncing) {
        // The device answered while the line was being resynchronised, but only with an error reply, which
        // no length tells apart: most likely the replies owed came meanwhile. Stop waiting for them.
        owed.erase(current->device);
        errorWhileResyncing = false;
        traceNote(QStringLiteral("resynchronising: an error reply came instead; taken as in step"));
    } else {
        owe(current->device, inFlight.goodLength);
    }
    traceNote(QStringLiteral("no reply within %1 ms").arg(timeout));
    failFrame(Reply::Timeout);
}

bool ClientPrivate::failFrame(Reply::Result result) {
    exchange.finish();
    exchange.clear();
    // Whatever is still on its way must pass before anything else goes out.
    echoExpected.clear();
    startGuard(result == Reply::Timeout || result == Reply::LineCollision);
    if (current->retriesOfFrame < retries) {
        ++current->retriesOfFrame;
        ++stats(current->device).retries;
        return true; // sent again from pump() once the line is silent
    }
    return finish(std::exchange(current, nullptr), result);
}

void ClientPrivate::settle(QByteArrayView chunk) {
    if (owed.empty()) {
        exchange.clear();
        return;
    }
    // A good reply of a length a device owes, come late: one fewer reply is owed.
    QList<int> none;
    exchange.takeFrames(chunk, [&](QByteArrayView frameSeen) {
        const core::ReplyScan scan = core::scanReply(frameSeen, -1, 0, nullptr, none);
        const auto it = scan.verdict == core::ReplyVerdict::Stale ? owed.find(scan.device) : owed.end();
        if (it != owed.end() && it->second.removeOne(scan.goodLength) && it->second.isEmpty()) {
            owed.erase(it);
        }
        return true;
    });
}

void ClientPrivate::owe(int device, int goodLength) {
    auto& lengths = owed[device];
    if (lengths.size() >= kOwedLimit) {
        lengths.remove(0);
    }
    lengths.append(goodLength);
}

bool ClientPrivate::owes(int device, int goodLength) const {
    const auto it = owed.find(device);
    return it != owed.end() && it->second.contains(goodLength);
}

void ClientPrivate::startGuard(bool full) {
    guardFull = full || (guarding && guardFull);
    guarding = true;
    guardSinceNs = clock.nsecsElapsed();
    armGuard();
}

bool ClientPrivate::armGuard() {
    const qint64 leftNs =
        guardSinceNs + qint64(guardFull ? guardMs() : shortGuardMs()) * 1000000 - clock.nsecsElapsed();
    if (leftNs <= 0) {
        return false;
    }
    guardTimer.start(int((leftNs + 999999) / 1000000));
    return true;
}

void ClientPrivate::guardLengthChanged() {
    if (guarding && !armGuard()) {
        // Silent long enough by the new length already: the guard ends at the next turn of the event loop
        // rather than when the timer set for the old length runs out.
        guardTimer.start(0);
    }
}

int ClientPrivate::guardMs() const {
    return std::max(silenceGuard < 0 ? timeout : silenceGuard, shortGuardMs());
}

int ClientPrivate::shortGuardMs() const {
    const double characterMs = settings.baud > 0 ? settings.characterNs() / 1e6 : 1.0;
    return std::max(2, static_cast<int>(std::ceil(kShortGuardCharacters * characterMs)));
}

void ClientPrivate::awaitRest() {
    if (current == nullptr) {
        return;
    }
    const qsizetype echoLeft = echoExpected.size() - echoMatched;
    if (echoLeft > 0) {
        exchange.awaitCharacters(int(echoLeft));
    } else if (!exchange.buffer().isEmpty()) {
        exchange.awaitReply(inFlight.goodLength, exchange.buffer());
    }
}

} // namespace varnok
