/*
 * Wraps sd_notify. Each notice is a list of assignments separated by newlines. send drops every
 * notice when NOTIFY_SOCKET was empty at construction. lastStatus_ holds the last status sent, so
 * the periodic status() call only sends changes.
 */
#include "gateway/service_notifier.h"

#include <systemd/sd-daemon.h>

#include <ctime>

namespace varnok::gateway {

namespace {

// A status line goes out as one line of the datagram.
QByteArray statusLine(const QString& text) {
    QByteArray line = text.toUtf8();
    // Newlines become spaces so the text stays inside the single STATUS= assignment.
    line.replace('\n', ' ');
    return "STATUS=" + line;
}

} // namespace

ServiceNotifier::ServiceNotifier(QObject* parent) : QObject(parent) {
    enabled_ = !qEnvironmentVariableIsEmpty("NOTIFY_SOCKET");
    uint64_t usec = 0;
    if (enabled_ && sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        // Dividing microseconds by 2000 converts to milliseconds and halves the interval: 30000000
        // µs gives 15000 ms. The result is at least 1.
        watchdogMs_ = int(std::max<uint64_t>(1, usec / 2000));
    }
    watchdog_.setInterval(watchdogMs_);
    connect(&watchdog_, &QTimer::timeout, this, [this] { send(QByteArrayLiteral("WATCHDOG=1")); });
}

void ServiceNotifier::ready(const QString& status) {
    lastStatus_ = status;
    send("READY=1\n" + statusLine(status));
    // Pings start at the first ready only, with one sent at once. Later ready calls, after a
    // reload, leave the timer running.
    if (watchdogMs_ > 0 && !watchdog_.isActive()) {
        send(QByteArrayLiteral("WATCHDOG=1"));
        watchdog_.start();
    }
}

void ServiceNotifier::reloading(const QString& status) {
    lastStatus_ = status;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Worked example: 5 s and 250000000 ns give 5250000 µs.
    const quint64 usec = quint64(now.tv_sec) * 1000000 + quint64(now.tv_nsec) / 1000;
    send("RELOADING=1\nMONOTONIC_USEC=" + QByteArray::number(usec) + '\n' + statusLine(status));
}

void ServiceNotifier::stopping(const QString& status) {
    lastStatus_ = status;
    send("STOPPING=1\n" + statusLine(status));
}

void ServiceNotifier::status(const QString& text) {
    if (text != lastStatus_) {
        lastStatus_ = text;
        send(statusLine(text));
    }
}

void ServiceNotifier::send(const QByteArray& message) {
    if (enabled_) {
        sd_notify(0, message.constData());
    }
}

} // namespace varnok::gateway
