// One exchange on a line: the reply timer, the hold, the deadline read and the bounded receive buffer.

#include "engine/exchange.h"

#include "core/frame_codec.h"

#include <QPointer>

namespace varnok {

Exchange::Exchange(Owner& owner, DeadlineRead deadlineRead, qsizetype bufferLimit, QObject* parent)
    : QObject(parent), owner_(owner), deadlineRead_(deadlineRead), limit_(bufferLimit) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &Exchange::onDeadline);
}

void Exchange::start(int timeoutMs) {
    due_ = true;
    timer_.start(timeoutMs);
    release();
}

void Exchange::sent(int goodLength) {
    if (goodLength > 0) {
        awaitCharacters(core::charactersAwaitedAfterSend(goodLength));
    }
}

void Exchange::finish() {
    due_ = false;
    timer_.stop();
    release();
}

void Exchange::stop() {
    stopped_ = true;
    finish();
}

void Exchange::arrived() {
    holding_ = false; // every notification ends a hold
    if (!stopped_) {
        owner_.received(owner_.takeArrived());
    }
}

void Exchange::awaitReply(int goodLength, QByteArrayView received) {
    awaitCharacters(core::replyCharactersWanted(goodLength, received));
}

void Exchange::awaitCharacters(int count) {
    if (!due_ || !timer_.isActive() || count <= 1) {
        return;
    }
    owner_.awaitLine(count);
    holding_ = true;
}

void Exchange::release() {
    if (holding_) {
        holding_ = false;
        owner_.awaitLine(1);
    }
}

void Exchange::append(QByteArrayView chunk) {
    if (chunk.size() >= limit_) {
        buffer_ = chunk.last(limit_).toByteArray();
        return;
    }
    buffer_.append(chunk);
    if (buffer_.size() > limit_) {
        // A line that never ends its frame must not grow memory: keep the newest characters only.
        buffer_.remove(0, buffer_.size() - limit_);
    }
}

void Exchange::onDeadline() {
    if (!due_ || stopped_) {
        return;
    }
    if (deadlineRead_ == DeadlineRead::Always || holding_) {
        // What reached the line before the deadline counts, as it would have had it been read on arrival.
        release();
        const QPointer<Exchange> alive(this);
        owner_.received(owner_.takeArrived());
        if (!alive || !due_ || stopped_) {
            return;
        }
    }
    due_ = false;
    owner_.expired();
}

} // namespace varnok
