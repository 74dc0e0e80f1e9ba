// varnok::Client: its life, its settings, and the requests it takes.

#include "client/client_p.h"

namespace varnok {

namespace {

// The public error numbers are the line's.
static_assert(Client::InvalidSettings == commerr::InvalidPropertyValue);
static_assert(Client::DeviceNotFound == commerr::DeviceNotFound);
static_assert(Client::PermissionDenied == commerr::PermissionDenied);
static_assert(Client::DeviceInUse == commerr::DeviceInUse);
static_assert(Client::PortNotOpen == commerr::PortNotOpen);
static_assert(Client::FormatRefused == commerr::FormatRefused);
static_assert(Client::WriteFailed == commerr::WriteFailed);
static_assert(Client::OpenFailed == commerr::OpenFailed);
static_assert(Client::LineLost == commerr::LineLost);
static_assert(Client::Rs485Refused == commerr::Rs485Refused);

Client::Rs485 publicRs485(const Rs485Options& o) {
    return {o.enabled, o.rtsOnSend, o.delayBeforeSendMs, o.delayAfterSendMs};
}

} // namespace

Client::Client(QObject* parent) : QObject(parent), d(std::make_unique<ClientPrivate>(this)) {}

Client::~Client() {
    d->destroying = true; // requests made while the last replies finish come back finished
    // With the timer stopped and the state Closed, nothing reopens the line or sends a frame while
    // the remaining replies are finished.
    d->reopenTimer.stop();
    d->state = Closed;
    d->finishAll(Reply::Aborted, QStringLiteral("the client was destroyed"));
    // The line closes last, after every reply has been told it was aborted.
    d->line->close();
}

void Client::setPortName(const QString& name) {
    d->portName = name;
}

QString Client::portName() const {
    return d->portName;
}

QString Client::settings() const {
    return d->settingsText;
}

Client::State Client::state() const {
    return d->state;
}

void Client::setTimeout(int ms) {
    // A timeout of 0 or below becomes 1 ms.
    d->timeout = std::max(1, ms);
    d->guardLengthChanged(); // the guard is as long as the timeout now says
}

int Client::timeout() const {
    return d->timeout;
}

void Client::setRetries(int retries) {
    // A negative count becomes 0, so each frame is sent once and not retried.
    d->retries = std::max(0, retries);
}

int Client::retries() const {
    return d->retries;
}

void Client::setSilenceGuard(int ms) {
    // Values below -1 become -1. A negative value makes the guard follow the timeout (guardMs),
    // and 0 leaves only the short guard of a few character times.
    d->silenceGuard = std::max(-1, ms);
    d->guardLengthChanged();
}

int Client::silenceGuard() const {
    return d->silenceGuard;
}

void Client::setEcho(bool on) {
    d->echo = on;
}

bool Client::echo() const {
    return d->echo;
}

void Client::setTurnaround(int ms) {
    // A negative turnaround becomes 0, which pump takes as no wait after the last received byte.
    d->turnaround = std::max(0, ms);
}

int Client::turnaround() const {
    return d->turnaround;
}

void Client::setRs485(const Rs485& options) {
    // The options are stored in the settings; rs485InEffect reads the line's own options rather
    // than these.
    d->settings.rs485 = {options.enabled, options.rtsOnSend, options.delayBeforeSendMs,
                         options.delayAfterSendMs};
}

Client::Rs485 Client::rs485() const {
    return publicRs485(d->settings.rs485);
}

Client::Rs485 Client::rs485InEffect() const {
    return publicRs485(d->line->rs485InEffect());
}

bool Client::autoReconnect() const {
    return d->autoReconnect;
}

void Client::setQueueLimit(int limit) {
    // A limit below 1 becomes 1.
    d->queueLimit = std::max(1, limit);
}

int Client::queueLimit() const {
    return d->queueLimit;
}

int Client::queued() const {
    // The request in flight has been taken off its queue by pump, so it is not counted here.
    return static_cast<int>(d->writes.size() + d->reads.size());
}

Reply* Client::read(int device, const QString& dataType, int first, int count) {
    return d->request(false, device, dataType, first, count, {});
}

Reply* Client::write(int device, const QString& dataType, int first, const QList<int>& values) {
    // A write's count is the number of its values.
    return d->request(true, device, dataType, first, static_cast<int>(values.size()), values);
}

void Client::abortAll() {
    // A frame is in flight only while the exchange is due with a current request. Its good reply
    // length becomes owed, so that a late reply of that shape is later taken as stale.
    const bool inFlight = d->exchange.due() && d->current != nullptr;
    if (inFlight) {
        d->owe(d->current->device, d->inFlight.goodLength); // its reply may still come
    }
    if (!d->finishAll(Reply::Aborted, QStringLiteral("aborted"))) {
        return;
    }
    // The guard starts only when finishAll returns true and the line is still open.
    if (inFlight && d->state == Open) {
        d->startGuard(true); // a reply still on its way is discarded
    }
}

Client::Error Client::error() const {
    // The static_asserts above keep the line's numbers equal to the enum's, so a plain cast
    // converts one to the other.
    return static_cast<Error>(d->errorNumber);
}

int Client::errorNumber() const {
    return d->errorNumber;
}

QString Client::errorString() const {
    return d->errorString;
}

} // namespace varnok
