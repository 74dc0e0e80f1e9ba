#pragma once
// A line backend played by the test: records what the control sends and delivers chosen chunks to it.

#include "core/varnok_error.h"
#include "serial/mscomm.h"

#include <QByteArrayList>
#include <QString>
#include <QStringList>
#include <functional>

namespace varnok::test {

class ScriptedLine : public LineBackend {
public:
    QByteArrayList sent;
    QString openedDevice;
    // Every open, close and settings change in order: "open <device>", "close", "apply <baud>".
    QStringList calls;
    bool refuseOpen = false;  // open fails with DeviceNotFound
    bool refuseWrite = false; // write fails with WriteFailed

    void open(const QString& device, const LineSettings& /*settings*/) override {
        calls << QStringLiteral("open ") + device;
        if (refuseOpen) {
            throw VarnokError(commerr::DeviceNotFound, QStringLiteral("The device does not exist"));
        }
        openedDevice = device;
        open_ = true;
    }
    void close() override {
        calls << QStringLiteral("close");
        open_ = false;
    }
    bool isOpen() const override { return open_; }
    void applySettings(const LineSettings& settings) override {
        calls << QStringLiteral("apply %1").arg(settings.baud);
    }
    void write(const QByteArray& bytes) override {
        if (!open_) {
            throw VarnokError(commerr::PortNotOpen, QStringLiteral("The port is not open"));
        }
        if (refuseWrite) {
            throw VarnokError(commerr::WriteFailed, QStringLiteral("The device refused the characters"));
        }
        sent << bytes;
        if (onWrite) {
            onWrite(bytes);
        }
    }
    // Called with every frame written, after it was recorded (to script the far end).
    std::function<void(const QByteArray&)> onWrite;
    // The line fails as an unplugged adapter does: closed, and reported.
    void fail() {
        open_ = false;
        emit lineError();
    }
    QByteArray readAll() override {
        QByteArray out;
        out.swap(pending_);
        return out;
    }
    // Everything received and not yet read is dropped (counted in `discards`).
    void discardInput() override {
        ++discards;
        pending_.clear();
    }
    int discards = 0;
    // Characters that reached the line without a notification yet: left there by an earlier owner, say.
    void preload(const QByteArray& chunk) { pending_ += chunk; }
    // What the reader asked to wait for, in order.
    QList<int> awaited;
    void awaitBytes(int count) override { awaited << count; }

    // Characters arriving from the controller: one receive notification.
    void deliver(const QByteArray& chunk) {
        pending_ += chunk;
        emit readyRead();
    }
    // The same, text written with the protocol's control characters.
    void deliver(const QString& chunk) { deliver(chunk.toLatin1()); }

    QString lastSent() const { return sent.isEmpty() ? QString() : QString::fromLatin1(sent.back()); }

private:
    bool open_ = false;
    QByteArray pending_;
};

} // namespace varnok::test
