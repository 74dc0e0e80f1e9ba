#pragma once
// The gateway's configuration: a JSON file read with QJsonDocument. Every error names its place in the file
// ("lines[1].devices[0].polls[2].count: must be 1 to 100"); a file with any error starts nothing.

#include "gateway/modbus_map.h"
#include "gateway/tag_config.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

namespace varnok::gateway {

struct MqttConfig {
    QString host = QStringLiteral("127.0.0.1");
    int port = 1883;
    QString clientId; // also the gateway's level in every topic
    QString baseTopic = QStringLiteral("varnok");
    int qos = 1;
    int keepaliveS = 10;
    QString username;     // empty: none
    QString passwordFile; // empty: none; relative to the configuration file's folder
    bool tls = false;
    QString caFile; // with tls; relative to the configuration file's folder
    // How long the broker keeps the gateway's session (its subscription and the write requests sent to it)
    // after a disconnection; 0: a clean session at every connection.
    int sessionExpiryS = 300;
};

// The HTTP endpoint (status page, /api/status, /metrics); off unless the "http" section is there.
struct HttpConfig {
    bool enabled = false;
    QString address; // an IP address, "127.0.0.1" or "::1"
    int port = 0;
    int maxConnections = 16;
    int idleTimeoutMs = 10000;
};

struct PollConfig {
    QString type; // one data type letter
    int first = 0;
    int count = 1;
    int intervalMs = 1000; // 0: as often as the line allows
};

struct WritableOperand {
    QString type;
    int number = 0;
};

struct DeviceConfig {
    int device = 0;
    QString name; // empty: the device number names it in topics
    QList<PollConfig> polls;
    QList<WritableOperand> writable;
    QList<TagConfig> tags;
};

struct LineConfig {
    QString name; // empty: the line's index names it in topics
    // "mode": "monitor": a listen-only line. It sends nothing and has no polls and no writable operands; it
    // publishes the values it hears another master read and write. Its devices, when listed, are the ones
    // it publishes (by their names); when not listed, every device heard is published by its number.
    bool listenOnly = false;
    QString port;
    QString settings = QStringLiteral("9600,e,7,1");
    int timeoutMs = 500;
    int retries = 0;
    int offlineAfter = 3;
    int silenceGuardMs = -1; // -1: the client's default
    // A two-wire RS-485 line: the echo of every frame taken off, a pause before the next frame, and the
    // kernel's RS-485 mode of the device.
    bool echo = false;
    int turnaroundMs = 0;
    bool rs485 = false;
    bool rtsOnSend = true;
    int delayBeforeSendMs = 0;
    int delayAfterSendMs = 0;
    QList<DeviceConfig> devices;
};

struct GatewayConfig {
    MqttConfig mqtt;
    HttpConfig http;
    QList<LineConfig> lines;
    ModbusConfig modbus; // the Modbus TCP server, when the section is there
    HomeAssistantConfig homeassistant;
    QJsonObject json; // the file as read: a reload compares it section by section
};

// A line's level in topics: its name, else its index.
QString lineLevel(const GatewayConfig& config, int line);
// A device's level in topics: its name, else its number.
QString deviceLevel(const DeviceConfig& device);

struct ConfigResult {
    GatewayConfig config;
    QStringList errors; // "path: message", in the order of the file; empty when the file is good
};

// Reads a configuration from JSON text. Pure: files named in it are not touched.
ConfigResult parseConfig(const QByteArray& json);

// Reads the configuration file, then the files it names: the password (kept in `password`, never printed)
// and the TLS authority file, both resolved against the configuration file's folder.
ConfigResult loadConfig(const QString& path, QString* password);

} // namespace varnok::gateway
