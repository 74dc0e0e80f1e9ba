// The control's serial component on its line.

#include "serial/mscomm.h"

#include "core/varnok_error.h"

#include <utility>

namespace varnok {

MSComm::MSComm(QObject* parent) : QObject(parent) {
    setBackend(nullptr);
}

MSComm::~MSComm() {
    if (backend_) {
        backend_->close();
    }
}

short MSComm::CommPort() const {
    return commPort_;
}

void MSComm::setCommPort(short port) {
    if (port < 1 || port > 4) {
        throwCommError(commerr::InvalidPortNumber, QString::number(port));
    }
    if (PortOpen()) {
        throwCommError(commerr::PortOpen);
    }
    commPort_ = port;
}

QString MSComm::Settings() const {
    return settings_;
}

void MSComm::setSettings(const QString& text) {
    const LineSettings parsed = parseSettings(text);
    if (backend_->isOpen()) {
        backend_->applySettings(parsed); // a refusal leaves the previous settings in force
    }
    settings_ = text;
    lineSettings_ = parsed;
}

bool MSComm::PortOpen() const {
    return backend_->isOpen();
}

void MSComm::setPortOpen(bool open) {
    if (!open) {
        backend_->close();
        return;
    }
    if (backend_->isOpen()) {
        throwCommError(commerr::PortAlreadyOpen);
    }
    backend_->open(deviceForPort(commPort_), lineSettings_);
}

void MSComm::setOutput(const QString& text) {
    if (!backend_->isOpen()) {
        throwCommError(commerr::PortNotOpen);
    }
    // One byte per character; the buffer is kept between calls, so a frame costs no allocation.
    const qsizetype n = text.size();
    output_.resize(n);
    char* out = output_.data();
    const QChar* in = text.constData();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = in[i].unicode();
        out[i] = c <= 0xFF ? static_cast<char>(c) : '?';
    }
    backend_->write(output_);
}

QString MSComm::Input() {
    return QString::fromLatin1(takeInput());
}

QByteArray MSComm::takeInput() {
    return backend_->readAll();
}

void MSComm::awaitInput(int count) {
    backend_->awaitBytes(count);
}

short MSComm::CommEvent() const {
    return commEvent_;
}

void MSComm::setBackend(std::unique_ptr<LineBackend> backend) {
    if (backend_) {
        backend_->close();
        backend_->disconnect(this);
    }
    backend_ = backend ? std::move(backend) : makeSerialBackend();
    connect(backend_.get(), &LineBackend::readyRead, this, &MSComm::onReadyRead);
    connect(backend_.get(), &LineBackend::lineError, this, &MSComm::onLineError);
}

LineBackend* MSComm::backend() const {
    return backend_.get();
}

void MSComm::onReadyRead() {
    commEvent_ = commevent::Receive;
    emit OnComm();
}

void MSComm::onLineError() {
    commEvent_ = commevent::LineFailed;
    emit OnComm();
}

} // namespace varnok
