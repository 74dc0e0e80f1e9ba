#pragma once
// systemd's notify protocol through libsystemd's sd_notify: READY=1, RELOADING=1, STOPPING=1, STATUS=, and
// WATCHDOG=1 from the event loop at half the interval systemd asks for (WATCHDOG_USEC), so that a loop that
// hangs stops the pings and systemd restarts the service. Without NOTIFY_SOCKET nothing is sent.

#include <QObject>
#include <QString>
#include <QTimer>

namespace varnok::gateway {

class ServiceNotifier : public QObject {
    Q_OBJECT
public:
    explicit ServiceNotifier(QObject* parent = nullptr);

    // Whether systemd listens (NOTIFY_SOCKET is set).
    bool enabled() const { return enabled_; }
    // The ping interval: half of WATCHDOG_USEC, 0 when systemd wants no pings.
    int watchdogIntervalMs() const { return watchdogMs_; }

    // Once at start, and again after a reload; starts the pings.
    void ready(const QString& status);
    void reloading(const QString& status);
    void stopping(const QString& status);
    // A one-line summary; sent only when it changed.
    void status(const QString& text);

private:
    void send(const QByteArray& message);

    bool enabled_ = false;
    int watchdogMs_ = 0;
    QString lastStatus_;
    QTimer watchdog_;
};

} // namespace varnok::gateway
