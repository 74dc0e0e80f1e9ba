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
//   <line>/<device>/tag/<name>           a tag's value (21.5, true), retained, when it moves by more than its
//                                        deadband and once after every connection (tags.h)
//   <line>/<device>/tag/<name>/set       a write of a writable tag; its outcome goes to .../result
//   modbus/stats                         the Modbus TCP server's statistics, every 10 s (when it is on)
//
// With "http" configured it also serves its status page, /api/status and /metrics (gateway_status.cpp), and
// it takes a new configuration while it runs (gateway_reload.cpp). With "modbus" configured it is a Modbus
// TCP server in front of its polling lines (modbus_server.h).

#include "gateway/gateway_config.h"
#include "gateway/gateway_status.h"
#include "gateway/poll_schedule.h"
#include "gateway/set_request.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <QVariantMap>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

namespace varnok {
class Reply;
}

namespace varnok::gateway {

class HttpServer;
class LineMetrics;
class LineMonitor;
class LinePoller;
class ModbusServer;
class MqttConnection;
class Tags;

class Gateway : public QObject {
    Q_OBJECT
public:
    static constexpr int kStatsIntervalMs = 10000;
    static constexpr int kShutdownWaitMs = 3000;
    // ready() comes when every line and the broker have been tried, and no later than this.
    static constexpr int kReadyWaitMs = 5000;

    Gateway(const GatewayConfig& config, const QString& password, QObject* parent = nullptr);
    // Safe at any moment, without shutdown() too: the lines close first, and what they still finish is
    // published while the MQTT connection is there.
    ~Gateway() override;

    // Starts the broker connection, every line and the HTTP endpoint. False, with `error`, when the MQTT
    // client cannot be set up or the endpoint cannot listen; a broker or a line that is not there is tried
    // again and again.
    bool start(QString* error);
    // Stops polling, publishes "offline" for the gateway and its devices, waits up to kShutdownWaitMs for the
    // broker to take it, and disconnects; finished() follows.
    void shutdown();

    // Takes a new configuration, read and checked: lines whose JSON did not change keep running untouched,
    // changed ones restart, removed ones stop, new ones start; retained topics that the new configuration
    // does not publish are cleared; the MQTT connection is made anew only when "mqtt" (or the password)
    // changed, the HTTP endpoint only when "http" did, the Modbus server only when "modbus" did (kept, it
    // takes the new lines and keeps its connections). Returns what it did, in one line.
    QString reload(const GatewayConfig& config, const QString& password);
    // A reload whose file had errors: nothing changed.
    void reloadRefused() { ++reloadsRefused_; }

    // What it knows now: the source of /api/status, /metrics and systemd's status line.
    GatewayStatus status() const;
    // Where the HTTP endpoint listens; 0 when it is off.
    quint16 httpPort() const;

signals:
    // Every line has been tried once and the broker's first attempt has ended (or kReadyWaitMs passed).
    void ready();
    void finished();

private:
    struct OperandState {
        QByteArray topic; // empty for an operand only tags read: kept, not published on its own
        int value = 0;
        bool known = false;
        bool published = false;
        int publishedValue = 0;
    };
    struct GroupInfo {
        int first = 0;
        QByteArray topic;              // .../polls/D10-19; empty for a tag's words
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
        LineConfig config;
        QString level;
        std::unique_ptr<LineMetrics> metrics;
        QList<DeviceInfo> devices;
        QList<GroupInfo> groups; // as the line's schedule numbers them
        std::map<std::tuple<int, QString, int>, OperandState> operands;
        int index = 0;                        // in lines_, as the configuration orders them
        std::unique_ptr<LinePoller> poller;   // a polling line
        std::unique_ptr<LineMonitor> monitor; // a listen-only line ("mode": "monitor")
        // A listen-only line: the index in `devices` of each device number heard or listed, and the topic
        // prefix of its devices' levels.
        std::map<int, int> deviceIndex;
        QByteArray prefix;
        bool listedOnly = false; // only the listed devices are published
        bool full = false;       // the operands reached kMaxHeardOperands
        ~LineInfo();             // the poller first: closing it still reports to the rest

        void start();
        void stop();
        QVariantMap statistics() const;
    };
    // Operands a listen-only line publishes at most: what another master reads cannot grow the gateway
    // without bound.
    static constexpr int kMaxHeardOperands = 20000;

    // A listen-only line, set up from the configuration (gateway_monitor.cpp).
    std::unique_ptr<LineInfo> listenOnlyLine(const LineConfig& config, const QString& level);
    // (Re)names the topics of a listen-only line's devices and operands under the current prefix.
    void nameHeardTopics(LineInfo& line);
    void onHeard(LineInfo& line, int device, const QString& letter, int first, const QList<int>& values);
    void onHeardStatus(LineInfo& line, int device, PollSchedule::Status status);
    // The device of a number on a listen-only line, added when first heard; nullptr when not published.
    DeviceInfo* heardDevice(LineInfo& line, int device);

    // The tags of the configuration in force, reaching the broker and the lines through this gateway.
    void makeTags();
    std::unique_ptr<LineInfo> makeLine(const LineConfig& config, const QString& level);
    // (Re)names every topic of a line under the current prefix; values and statuses stay.
    void nameTopics(LineInfo& line);
    std::unique_ptr<MqttConnection> makeMqtt() const;
    bool startMqtt(QString* error);
    bool startHttp(QString* error);
    bool startModbus(QString* error);
    // Each line's poller, as the configuration orders them; nullptr for a listen-only line.
    QList<LinePoller*> pollers() const;
    void markReady();
    void sampleLines();

    void onConnected();
    void onPolled(LineInfo& line, const ScheduledRead& read, const QList<int>& values);
    void onStatusChanged(LineInfo& line, int device, PollSchedule::Status status);
    void onMessage(const QByteArray& topic, const QByteArray& payload, bool retained, int expiryS);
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
    std::unique_ptr<MqttConnection> retiring_; // the connection a reload replaced, until it has said goodbye
    std::unique_ptr<Tags> tags_;               // after mqtt_: it publishes through it
    std::vector<std::unique_ptr<LineInfo>> lines_; // as the configuration orders them
    std::unique_ptr<HttpServer> http_;
    QSet<QByteArray> clearOnConnect_;      // stale retained topics a reload could not clear yet
    std::unique_ptr<ModbusServer> modbus_; // with a "modbus" section; declared after lines_: it goes first
    QTimer statsTimer_;
    QTimer sampleTimer_; // once a second: each line's bytes, for its share of the wire
    QTimer shutdownTimer_;
    QTimer readyTimer_;
    QTimer retireTimer_;
    QDateTime started_;
    quint64 publicationsBefore_ = 0; // of connections a reload replaced
    quint64 connectionsBefore_ = 0;
    quint64 reloadsApplied_ = 0;
    quint64 reloadsRefused_ = 0;
    bool ready_ = false;
    bool shuttingDown_ = false;
    bool done_ = false;
};

// {"result": result, "reason": reason}; without "reason" when it is empty.
QByteArray resultJson(const QString& result, const QString& reason);

} // namespace varnok::gateway
