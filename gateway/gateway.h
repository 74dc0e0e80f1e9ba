#pragma once
// The gateway: polls the controllers of its lines and publishes their values to an MQTT broker, and carries
// out the writes that come from it.
//
// Topics, under <base>/<gateway>/ (<gateway> is the MQTT client id):
//   status                               "online" / "offline", retained; the last will says "offline"
//   <line>/<device>/status               "online" / "offline", retained
//   <line>/<device>/<operand>            the value in decimal, retained, published when it changes and once
//                                        after every connection to the broker
//   <line>/<device>/polls/<T><first>-<last>
//                                        {"timestamp": ..., "result": "0", "values": {...}} at every
//                                        successful poll of the group
//   <line>/<device>/stats                the client's statistics of the device, every 10 s
//   <line>/<device>/<operand>/set        a write request (decimal); its outcome goes to .../result
//   modbus/stats                         the Modbus TCP server's statistics, every 10 s (when it is on)

#include "gateway/gateway_config.h"
#include "gateway/poll_schedule.h"
#include "gateway/set_request.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTimer>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

namespace varnok {
class Reply;
}

namespace varnok::gateway {

class LinePoller;
class ModbusServer;
class MqttConnection;

class Gateway : public QObject {
    Q_OBJECT
public:
    static constexpr int kStatsIntervalMs = 10000;
    static constexpr int kShutdownWaitMs = 3000;

    Gateway(const GatewayConfig& config, const QString& password, QObject* parent = nullptr);
    ~Gateway() override;

    // Starts the broker connection and every line. False, with `error`, only when the MQTT client cannot be
    // set up; a broker or a line that is not there is tried again and again.
    bool start(QString* error);
    // Stops polling, publishes "offline" for the gateway and its devices, waits up to kShutdownWaitMs for the
    // broker to take it, and disconnects; finished() follows.
    void shutdown();

signals:
    void finished();

private:
    struct OperandState {
        QByteArray topic;
        int value = 0;
        bool known = false;
        bool published = false;
        int publishedValue = 0;
    };
    struct GroupInfo {
        int first = 0;
        QByteArray topic;              // .../polls/D10-19
        QList<QByteArray> keys;        // "\"D10\":" per operand
        QList<OperandState*> operands; // per operand
    };
    struct DeviceInfo {
        QByteArray statusTopic;
        QByteArray statsTopic;
        QString number;
        PollSchedule::Status status = PollSchedule::Status::Unknown;
    };
    struct LineInfo {
        LinePoller* poller = nullptr;
        QList<DeviceInfo> devices;
        QList<GroupInfo> groups; // as the line's schedule numbers them
        std::map<std::tuple<int, QString, int>, OperandState> operands;
    };

    void onConnected();
    void onPolled(LineInfo& line, const ScheduledRead& read, const QList<int>& values);
    void onStatusChanged(LineInfo& line, int device, PollSchedule::Status status);
    void onMessage(const QByteArray& topic, const QByteArray& payload, bool retained);
    void publishValue(OperandState& operand);
    void publishStatus(const DeviceInfo& device);
    void publishStatistics();
    void publishModbusStatistics();
    void publishResult(const QByteArray& topic, const QByteArray& json);
    void finishShutdownWhenIdle();

    GatewayConfig config_;
    QString password_;
    QByteArray statusTopic_;
    SetRequestParser setParser_;
    std::unique_ptr<MqttConnection> mqtt_;
    std::vector<std::unique_ptr<LineInfo>> lines_; // as the configuration orders them
    std::unique_ptr<ModbusServer> modbus_;         // with a "modbus" section
    QTimer statsTimer_;
    QTimer shutdownTimer_;
    bool shuttingDown_ = false;
    bool done_ = false;
};

// {"result": result, "reason": reason}; without "reason" when it is empty.
QByteArray resultJson(const QString& result, const QString& reason);
// The JSON of a write's outcome: {"result": "0"}, or the control's result code (the client's result name
// where the control has none) with "reason".
QByteArray writeResultJson(const Reply& reply);

} // namespace varnok::gateway
