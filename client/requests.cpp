// Requests: checked against the data-type table, queued (writes first, identical reads shared, the oldest
// read dropped when the queue is full), and finished with their replies.

#include "client/client_p.h"

#include "core/frame_codec.h"

#include <QMetaObject>
#include <utility>

namespace varnok {

namespace {

// The result of a request the checks refused.
Reply::Result refusalResult(core::Refusal refusal, bool write) {
    // An unknown type name on a write is reported as NotWritable, on a read as UnknownDataType.
    switch (refusal) {
    case core::Refusal::None:
        return Reply::Success;
    case core::Refusal::UnknownDataType:
        return write ? Reply::NotWritable : Reply::UnknownDataType;
    case core::Refusal::DeviceOutOfRange:
        return Reply::DeviceOutOfRange;
    case core::Refusal::OperandOutOfRange:
        return Reply::OperandOutOfRange;
    case core::Refusal::CountOutOfRange:
        return Reply::CountOutOfRange;
    case core::Refusal::NotWritable:
        return Reply::NotWritable;
    case core::Refusal::ValueOutOfRange:
        return Reply::PrepareError;
    case core::Refusal::BitValueNotBinary:
        return Reply::BitValueNotBinary;
    }
    return Reply::PrepareError;
}

} // namespace

bool Request::sameRead(int device_, const QString& dataType_, int first_, int count_) const {
    // Writes never merge; the type is compared as the caller spelled it, so names differing in
    // case stay separate requests.
    return !write && device == device_ && first == first_ && count == count_ && dataType == dataType_;
}

int Request::goodLength() const {
    // Valid only while next < spans.size().
    return core::goodReplyLength(*type, write, spans[next].count);
}

Reply* ClientPrivate::makeReply(bool write, int device, const QString& dataType, int first, int count,
                                const QList<int>& values) {
    auto* reply = new Reply(q);
    ReplyPrivate& r = *reply->d;
    r.write = write;
    r.device = device;
    r.dataType = dataType;
    r.first = first;
    r.count = count;
    // A read's values stay empty until finish() copies them from the request on success.
    if (write) {
        r.values = values;
    }
    return reply;
}

// Detaches the reply and sets its outcome at once, but marks it finished and emits finished() only
// on a later pass of the event loop, so the caller can connect first.
void ClientPrivate::finishLater(Reply* reply, Reply::Result result, const QString& why, bool counted) {
    ReplyPrivate& r = *reply->d;
    r.request = nullptr;
    r.result = result;
    r.errorText = why;
    if (result != Reply::Success && !r.write) {
        r.values.clear();
    }
    // Statistics are kept per device, so a request refused for its device number is left out of
    // them.
    if (counted && r.device >= 0 && r.device <= core::kMaxDevice) {
        ++stats(r.device).results[result];
    }
    QMetaObject::invokeMethod(
        reply,
        [reply] {
            reply->d->finished = true;
            emit reply->finished();
        },
        Qt::QueuedConnection);
}

void ClientPrivate::finishNow(Reply* reply, Reply::Result result, const QString& why) {
    ReplyPrivate& r = *reply->d;
    r.result = result;
    r.errorText = why;
    if (!r.write) {
        r.values.clear();
    }
    r.finished = true;
}

// Order: a destroying client aborts at once, then the data-type checks, then a closed line
// (SendFailed) or any other state but Open (LineDown); only then merging and the queue limit.
Reply* ClientPrivate::request(bool write, int device, const QString& dataType, int first, int count,
                              const QList<int>& values) {
    Reply* reply = makeReply(write, device, dataType, first, count, values);
    if (destroying) {
        finishNow(reply, Reply::Aborted, QStringLiteral("the client is being destroyed"));
        return reply;
    }
    const core::Check check = write ? core::checkWrite(device, dataType, first, values)
                                    : core::checkRead(device, dataType, first, count);
    if (!check.ok()) {
        finishLater(reply, refusalResult(check.refusal, write), check.message);
        return reply;
    }
    if (state == Client::Closed) {
        finishLater(reply, Reply::SendFailed);
        return reply;
    }
    if (state != Client::Open) {
        finishLater(reply, Reply::LineDown);
        return reply;
    }
    if (!write && mergeRead(device, dataType, first, count, reply)) {
        return reply;
    }
    // With the limit at 64 and 64 writes queued, a new read gets QueueFull while a new write
    // becomes the 65th; with any read queued, the oldest read makes room.
    if (static_cast<int>(writes.size() + reads.size()) >= queueLimit) {
        if (!reads.empty()) {
            dropOldestRead(); // a write is never dropped
        } else if (!write) {
            finishLater(reply, Reply::QueueFull);
            return reply;
        }
    }
    Request* r = takeRequest();
    r->type = core::dataTypeOf(dataType);
    r->write = write;
    r->device = device;
    r->dataType = dataType;
    r->first = first;
    r->count = count;
    // The core splits the range into one or more frame spans, sent one after the other.
    core::forEachFrameSpan(*r->type, first, count,
                           [r](const core::FrameSpan& span) { r->spans.append(span); });
    if (write) {
        r->values = values;
    }
    r->replies.append(reply);
    reply->d->request = r;
    enqueue(r);
    return reply;
}

Request* ClientPrivate::takeRequest() {
    // requests owns every Request; spare lists recycled ones, reused last in, first out.
    if (spare.empty()) {
        requests.push_back(std::make_unique<Request>());
        return requests.back().get();
    }
    Request* r = spare.back();
    spare.pop_back();
    return r;
}

void ClientPrivate::recycle(Request* r) {
    // Clearing the back-pointers keeps a reply deleted later from editing the list of a request
    // that now serves others.
    for (Reply* reply : r->replies) {
        reply->d->request = nullptr;
    }
    r->replies.clear();
    r->spans.clear();
    r->values = QList<int>();
    r->next = 0;
    r->retriesOfFrame = 0;
    r->attempts = 0;
    r->startNs = -1;
    spare.push_back(r);
}

void ClientPrivate::dropOldestRead() {
    Request* oldest = reads.front();
    reads.pop_front();
    // Copied first because recycle() clears the list; std::exchange passes true to the first reply
    // only, so a shared read counts once.
    const auto replies = oldest->replies;
    recycle(oldest);
    bool counted = true; // one request, however many replies share it
    for (Reply* reply : replies) {
        finishLater(reply, Reply::QueueFull, QString(), std::exchange(counted, false));
    }
}

bool ClientPrivate::mergeRead(int device, const QString& dataType, int first, int count, Reply* reply) {
    // Only requests in the reads queue are searched.
    for (Request* waiting : reads) {
        if (waiting->sameRead(device, dataType, first, count)) {
            waiting->replies.append(reply);
            reply->d->request = waiting;
            return true;
        }
    }
    return false;
}

void ClientPrivate::enqueue(Request* r) {
    (r->write ? writes : reads).push_back(r);
    // With depth above zero the request waits for the end of the client's own processing instead
    // of a queued pump.
    if (depth == 0) {
        // Sent from the event loop, never from inside read() or write().
        QMetaObject::invokeMethod(
            q, [this] { pump(); }, Qt::QueuedConnection);
    }
}

bool ClientPrivate::finish(Request* r, Reply::Result result, const QString& controllerCode) {
    // Latency in ms from the first frame's send: startNs 1,000,000 and now 13,500,000 give 12.5
    // ms. A request never sent gives 0.
    const double latency = r->startNs >= 0 ? double(clock.nsecsElapsed() - r->startNs) / 1e6 : 0.0;
    DeviceStatistics& st = stats(r->device);
    ++st.results[result];
    if (result == Reply::Success) {
        st.latency.record(latency);
    }
    // The replies are filled in before any is told: a handler may delete another one, or make requests
    // that take this request's place.
    const QVarLengthArray<Reply*, 1> replies = r->replies;
    for (Reply* reply : replies) {
        ReplyPrivate& d = *reply->d;
        d.result = result;
        d.controllerCode = controllerCode;
        d.latency = latency;
        d.attempts = r->attempts;
        if (!d.write) {
            d.values = result == Reply::Success ? r->values : QList<int>();
        }
        d.finished = true;
    }
    recycle(r);
    const QPointer<Client> alive(q);
    // One reply needs no guard: after its handler only the client's survival matters.
    if (replies.size() == 1) {
        emit replies[0]->finished();
        return !alive.isNull();
    }
    // QPointers skip replies that a handler of an earlier one deleted, and a destroyed client
    // stops the loop.
    QVarLengthArray<QPointer<Reply>, 4> guarded;
    for (Reply* reply : replies) {
        guarded.append(reply);
    }
    for (const QPointer<Reply>& reply : guarded) {
        if (reply) {
            emit reply->finished();
            if (!alive) {
                return false;
            }
        }
    }
    return true;
}

// Empties the queues and the exchange before any handler runs, so requests made from handlers
// start clean; the request in flight finishes first, then writes, then reads, each reply carrying
// why.
bool ClientPrivate::finishAll(Reply::Result result, const QString& why) {
    std::vector<Request*> all;
    if (current) {
        all.push_back(std::exchange(current, nullptr));
    }
    all.insert(all.end(), writes.begin(), writes.end());
    all.insert(all.end(), reads.begin(), reads.end());
    writes.clear();
    reads.clear();
    exchange.finish();
    exchange.clear();
    echoExpected.clear(); // the frame whose echo was awaited is gone with its request
    echoMatched = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        for (Reply* reply : all[i]->replies) {
            reply->d->errorText = why;
        }
        if (!finish(all[i], result)) {
            return false;
        }
    }
    return true;
}

} // namespace varnok
