#pragma once
// What the gateway knows of itself, its broker, its lines and their devices at one moment: the one source
// of the status page's /api/status, of /metrics and of the one-line summary systemd shows. Pure: the
// functions below only format it.

#include "gateway/line_metrics.h"
#include "gateway/modbus_statistics.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>
#include <map>

namespace varnok::gateway {

// One value a device shows: an operand ("D10") now; the same list can carry other kinds of values.
struct ValueStatus {
    QString name;
    QString kind = QStringLiteral("operand");
    QJsonValue value;
    QString unit; // a tag's unit ("°C"), empty when it has none
};

struct DeviceStatus {
    QString level;                   // its topic level: its name, else its number
    int number = 0;                  // the controller number
    QString status;                  // "online", "offline", or "unknown" before its first poll
    QMap<QString, quint64> requests; // the client's counts per result name, only those not 0
    double latencyP50Ms = 0;
    double latencyP99Ms = 0;
    quint64 errors = 0; // requests that did not succeed (aborted ones not counted)
    QString lastError;
    QDateTime lastErrorTime;
    LatencyBuckets latency;
    QList<ValueStatus> values;
};

struct LineStatus {
    QString level; // its topic level: its name, else its index
    QString port;
    QString settings;
    QString state; // "open", "opening", "lost", "reopening", "closed"
    double wireUse = 0;
    QMap<QString, quint64> requests; // summed over its devices, every result name
    quint64 retries = 0;
    quint64 bytesSent = 0;
    quint64 bytesReceived = 0;
    QList<DeviceStatus> devices;
};

struct GatewayStatus {
    QString clientId;
    QString version;
    QDateTime started;
    QDateTime now;
    QString brokerHost;
    int brokerPort = 0;
    bool brokerConnected = false;
    quint64 publications = 0;
    quint64 reconnects = 0;
    quint64 reloadsApplied = 0;
    quint64 reloadsRefused = 0;
    bool http = false;
    int httpConnections = 0;
    std::map<int, quint64> httpResponses; // per status code
    bool modbus = false;                  // the Modbus TCP server runs
    ModbusStatistics modbusStatistics;
    QList<LineStatus> lines;
};

// /api/status: the same data as JSON (see docs).
QByteArray statusJson(const GatewayStatus& status);
// /metrics: the Prometheus text format, version 0.0.4.
QByteArray metricsText(const GatewayStatus& status);
// One line for systemd's STATUS=: "broker connected, 2/2 lines open, 5/6 devices online".
QString statusSummary(const GatewayStatus& status);

} // namespace varnok::gateway
