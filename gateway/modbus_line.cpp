// Modbus requests through one line's client.

#include "gateway/modbus_line.h"

#include "core/data_types.h"
#include "gateway/line_poller.h"
#include "gateway/value_cache.h"

#include <varnok/client.h>

namespace varnok::gateway {

using modbus::Exception;

// Any value not listed, in the enum or not, falls to the default. Line failures (down, send
// failed, aborted) give 0A. A full client queue gives ServerDeviceBusy, address and writability
// refusals give IllegalDataAddress, and value refusals give IllegalDataValue.
Exception exceptionOf(int clientResult) {
    switch (static_cast<Reply::Result>(clientResult)) {
    case Reply::Success:
        return Exception::None;
    case Reply::Timeout:
        return Exception::GatewayTargetFailedToRespond;
    case Reply::LineDown:
    case Reply::SendFailed:
    case Reply::Aborted:
        return Exception::GatewayPathUnavailable;
    case Reply::QueueFull:
        return Exception::ServerDeviceBusy;
    case Reply::OperandOutOfRange:
    case Reply::NotWritable:
        return Exception::IllegalDataAddress;
    case Reply::PrepareError:
    case Reply::BitValueNotBinary:
        return Exception::IllegalDataValue;
    default:
        // An error reply, a garbled reply or a collision (retries included), or a refusal the server's own
        // checks should have caught.
        return Exception::ServerDeviceFailure;
    }
}

// The poller, cache and clock are kept as plain pointers that nothing here deletes. A cacheMs of
// zero or less turns the cache off, as a null cache does.
ModbusLine::ModbusLine(LinePoller* poller, ValueCache* cache, int cacheMs, const QElapsedTimer* clock,
                       QObject* parent)
    : QObject(parent), poller_(poller), cache_(cache), cacheMs_(cacheMs), clock_(clock) {}

ModbusLine::~ModbusLine() = default;

// find keeps this const and leaves the map unchanged. A device with no entry, or whose count is
// back at zero, has no write pending.
bool ModbusLine::writePending(int device) const {
    const auto it = writesPerDevice_.find(device);
    return it != writesPerDevice_.end() && it->second > 0;
}

// A write step, or a read for a device with a write queued or running, never uses the cache. The
// cutoff given to the cache is the clock minus cacheMs_: 9500 for a clock at 10000 ms and a 500 ms
// window.
bool ModbusLine::fromCache(const ModbusTransaction& transaction, const ModbusStep& step,
                           QList<int>* values) const {
    if (cache_ == nullptr || cacheMs_ <= 0 || step.write() || writePending(transaction.device)) {
        return false;
    }
    return cache_->lookup(transaction.device, step.type->frameLetter, step.first, step.count,
                          clock_->elapsed() - cacheMs_, values);
}

// Runs at once and never calls done. On false, readValues may already hold the slices of the steps
// before the first one the cache could not serve.
bool ModbusLine::answerFromCache(ModbusTransaction& transaction) const {
    if (transaction.writes() || cache_ == nullptr || cacheMs_ <= 0) {
        return false;
    }
    QList<int> values;
    // Sized once to readCount, so each step's copy lands at its offset without growing the list.
    transaction.readValues.resize(transaction.request.readCount);
    for (const ModbusStep& step : transaction.steps) {
        if (!fromCache(transaction, step, &values)) {
            return false;
        }
        std::copy(values.cbegin(), values.cend(), transaction.readValues.begin() + step.offset);
    }
    return true;
}

// abandoned_ stops every later pump, queued or not. take pops each transaction from its queue, so
// each one sits in just one place here. Each uncancelled one is answered with 0A once, after all
// state is cleared.
void ModbusLine::abandon() {
    abandoned_ = true;
    if (current_) {
        // The client still owns it; it goes once it has finished, as it would have here.
        disconnect(current_, nullptr, this, nullptr);
        connect(current_, &Reply::finished, current_, &QObject::deleteLater);
    }
    current_ = nullptr;
    inFlight_ = false;
    std::vector<std::shared_ptr<ModbusTransaction>> waiting;
    for (auto* t : {&currentWrite_, &currentRead_}) {
        if (*t) {
            waiting.push_back(std::move(*t));
            t->reset();
        }
    }
    for (auto* queue : {&writes_, &reads_}) {
        waiting.insert(waiting.end(), queue->begin(), queue->end());
        queue->clear();
    }
    writesPerDevice_.clear();
    for (const auto& t : waiting) {
        t->next = t->steps.size();
        if (!t->cancelled && t->done) {
            t->done(modbus::exceptionPdu(t->request.function, Exception::GatewayPathUnavailable));
        }
    }
}

// The device's write count rises at once, so its reads stop using the cache. pumpQueued_ folds
// several submits into one queued pump; while a step is in flight, onStepFinished pumps instead.
void ModbusLine::submit(const std::shared_ptr<ModbusTransaction>& transaction) {
    if (transaction->writes()) {
        ++writesPerDevice_[transaction->device];
        writes_.push_back(transaction);
    } else {
        reads_.push_back(transaction);
    }
    // From the event loop, so that an answer never comes from inside submit().
    if (!inFlight_ && !pumpQueued_) {
        pumpQueued_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                pumpQueued_ = false;
                pump();
            },
            Qt::QueuedConnection);
    }
}

std::shared_ptr<ModbusTransaction> ModbusLine::nextTransaction() {
    // A write that has begun runs to its end, even for a client that has gone: a block is not left half
    // written for want of a listener. Requests that have not begun are dropped once nobody waits.
    const auto take = [this](std::deque<std::shared_ptr<ModbusTransaction>>& queue) {
        while (!queue.empty()) {
            std::shared_ptr<ModbusTransaction> t = std::move(queue.front());
            queue.pop_front();
            if (!t->cancelled) {
                return t;
            }
            if (t->writes()) {
                --writesPerDevice_[t->device];
            }
        }
        return std::shared_ptr<ModbusTransaction>();
    };
    // The current write keeps priority until finish clears it, and a paused read resumes only when
    // no write is current or queued. A cancelled queued write gives back its device's count as
    // take drops it. A read that has begun is dropped between steps once cancelled.
    if (!currentWrite_) {
        currentWrite_ = take(writes_);
    }
    if (currentWrite_) {
        return currentWrite_;
    }
    if (currentRead_ && currentRead_->cancelled) {
        currentRead_.reset();
    }
    if (!currentRead_) {
        currentRead_ = take(reads_);
    }
    return currentRead_;
}

// Loops because a step served from the cache leaves inFlight_ false, so several steps, or whole
// transactions, can complete in one call.
void ModbusLine::pump() {
    while (!inFlight_ && !abandoned_) {
        std::shared_ptr<ModbusTransaction> t = nextTransaction();
        if (!t) {
            return;
        }
        runStep(t);
    }
}

// Expects t->next below steps.size(); finish moves next to the end and frees the slot
// nextTransaction reads. The lambda holds t, keeping the transaction alive until its reply
// finishes. With this as context, the connection ends with the line.
void ModbusLine::runStep(const std::shared_ptr<ModbusTransaction>& t) {
    if (t->readValues.size() != t->request.readCount) {
        t->readValues.resize(t->request.readCount);
    }
    const ModbusStep& step = t->steps[t->next];
    QList<int> values;
    if (fromCache(*t, step, &values)) {
        std::copy(values.cbegin(), values.cend(), t->readValues.begin() + step.offset);
        if (++t->next == t->steps.size()) {
            finish(t, modbus::responsePdu(t->request, t->readValues));
        }
        return;
    }
    const QString letter = QString(QLatin1Char(step.type->letter));
    Client& client = poller_->client();
    Reply* reply = step.write() ? client.write(t->device, letter, step.first, step.values)
                                : client.read(t->device, letter, step.first, step.count);
    inFlight_ = true;
    current_ = reply;
    connect(reply, &Reply::finished, this, [this, t, reply] { onStepFinished(t, reply); });
}

// The reply is deleted later, so its result and values stay readable here, and a write step is
// reported to the cache whatever its outcome. On failure next is not advanced; finish moves it to
// the end, so later steps are never sent. After a successful step that is not the last, the
// transaction stays current for the pump below.
void ModbusLine::onStepFinished(const std::shared_ptr<ModbusTransaction>& t, Reply* reply) {
    reply->deleteLater();
    inFlight_ = false;
    current_ = nullptr;
    poller_->requestFinished(t->deviceIndex, *reply);
    const ModbusStep& step = t->steps[t->next];
    if (step.write() && cache_ != nullptr) {
        cache_->written(t->device, clock_->elapsed());
    }
    const Exception exception = exceptionOf(reply->result());
    if (exception != Exception::None) {
        finish(t, modbus::exceptionPdu(t->request.function, exception));
    } else {
        if (!step.write()) {
            const QList<int> values = reply->values();
            std::copy(values.cbegin(), values.cend(), t->readValues.begin() + step.offset);
        }
        if (++t->next == t->steps.size()) {
            finish(t, modbus::responsePdu(t->request, t->readValues));
        }
    }
    // The next step is made now, so that the client sends it before a poll that is waiting behind.
    pump();
}

// Frees the current slot and, for a write, lowers its device's count before done runs. Setting
// next to the end marks the transaction over.
void ModbusLine::finish(const std::shared_ptr<ModbusTransaction>& t, const QByteArray& pdu) {
    if (t == currentWrite_) {
        currentWrite_.reset();
        --writesPerDevice_[t->device];
    } else if (t == currentRead_) {
        currentRead_.reset();
    }
    t->next = t->steps.size();
    if (!t->cancelled && t->done) {
        t->done(pdu);
    }
}

} // namespace varnok::gateway
