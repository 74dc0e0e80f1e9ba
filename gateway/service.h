#pragma once
// varnok-gateway as a service: the gateway, the signals that steer it, and systemd's notify protocol.
// - SIGTERM and SIGINT stop it: STOPPING=1, "offline" published, then finished().
// - SIGHUP reads the configuration file again: RELOADING=1; a file with errors is reported with the errors'
//   places and changes nothing; a good one is applied as a difference (Gateway::reload); READY=1.
// - READY=1 once every line and the broker have been tried; STATUS= follows the summary once a second;
//   WATCHDOG=1 from the event loop when systemd asks for it.
// Signals reach the event loop through a socket pair; the handler only writes the signal's number to it.

#include "gateway/gateway_config.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>

class QSocketNotifier;

namespace varnok::gateway {

class Gateway;
class ServiceNotifier;

class Service : public QObject {
    Q_OBJECT
public:
    Service(const QString& configPath, const GatewayConfig& config, const QString& password,
            QObject* parent = nullptr);
    ~Service() override;

    // Catches the signals and starts the gateway. False with `error`.
    bool start(QString* error);

signals:
    void finished();

private:
    void onSignal(int number);
    void reload();
    QString summary() const;

    QString configPath_;
    std::unique_ptr<Gateway> gateway_;
    std::unique_ptr<ServiceNotifier> notifier_;
    QSocketNotifier* signals_ = nullptr;
    QTimer statusTimer_;
    bool stopping_ = false;
};

} // namespace varnok::gateway
