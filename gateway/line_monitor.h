#pragma once
// A listen-only line of the gateway: it hears another master's exchanges with its controllers and reports the
// values they carried, without sending a byte. A value counts when the controller vouched for it: the data
// of a good read reply, or the values of a write the controller acknowledged.
//
// A device is online while its replies are heard, and offline after `offline_after` of its commands in a row
// went without a reply, or at once when the line fails. A port that cannot be opened, or that fails, is
// tried again with a backoff from 0.5 s doubling to 10 s.

#include "gateway/gateway_config.h"
#include "gateway/poll_schedule.h"
#include "monitor/line_listener.h"
#include "monitor/monitor_statistics.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>
#include <map>

namespace varnok::gateway {

class LineMonitor : public QObject {
    Q_OBJECT
public:
    LineMonitor(const LineConfig& config, const QString& name, QObject* parent = nullptr);
    ~LineMonitor() override;

    void start();
    void stop();

    const LineConfig& config() const { return config_; }
    // Per device number: exchanges heard by result, and the latency of those answered.
    QVariantMap statistics() const;

signals:
    // Values a controller vouched for: `values` of the operands from `first` on, of the data type `letter`
    // (a letter of the table; the extended form's operands are "D").
    void seen(int device, const QString& letter, int first, const QList<int>& values);
    void statusChanged(int device, varnok::gateway::PollSchedule::Status status);

private:
    void tryOpen();
    void onExchange(const monitor::Exchange& exchange);
    void onFailed(const QString& reason);
    void setStatus(int device, PollSchedule::Status status);

    struct DeviceState {
        PollSchedule::Status status = PollSchedule::Status::Unknown;
        int silentCommands = 0;
    };

    LineConfig config_;
    QString name_;
    monitor::LineListener listener_;
    monitor::MonitorStatistics statistics_;
    std::map<int, DeviceState> devices_;
    QTimer openTimer_;
    int openDelayMs_ = 500;
    QString lastError_;
    bool running_ = false;
};

} // namespace varnok::gateway
