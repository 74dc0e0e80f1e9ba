// /api/status and the one-line summary: the gateway's status as the status page and systemd read it.

#include "gateway/gateway_status.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace varnok::gateway {

namespace {

// An invalid time becomes an empty string, so the JSON key is present either way. Valid times are
// converted to UTC in ISO form with milliseconds.
QString isoTime(const QDateTime& time) {
    return time.isValid() ? time.toUTC().toString(Qt::ISODateWithMs) : QString();
}

// With withZeros false, every counter equal to 0 is left out. Counts become doubles, the number
// type a QJsonValue holds.
QJsonObject counts(const QMap<QString, quint64>& map, bool withZeros) {
    QJsonObject out;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (withZeros || it.value() > 0) {
            out.insert(it.key(), double(it.value()));
        }
    }
    return out;
}

// Milliseconds with one decimal: enough for a page, and stable in tests.
double roundedMs(double ms) {
    // Worked example: 12.345 becomes 123.45, is rounded to 123, and gives 12.3.
    return std::round(ms * 10.0) / 10.0;
}

} // namespace

QByteArray statusJson(const GatewayStatus& status) {
    QJsonArray lines;
    for (const LineStatus& line : status.lines) {
        QJsonArray devices;
        for (const DeviceStatus& device : line.devices) {
            QJsonArray values;
            for (const ValueStatus& value : device.values) {
                QJsonObject v{{QStringLiteral("name"), value.name},
                              {QStringLiteral("kind"), value.kind},
                              {QStringLiteral("value"), value.value}};
                // "unit" is present only for values that have one.
                if (!value.unit.isEmpty()) {
                    v.insert(QStringLiteral("unit"), value.unit);
                }
                values.append(v);
            }
            // Request counts leave out zeros, and both latency percentiles are rounded to 0.1 ms.
            QJsonObject d{
                {QStringLiteral("name"), device.level},
                {QStringLiteral("device"), device.number},
                {QStringLiteral("status"), device.status},
                {QStringLiteral("requests"), counts(device.requests, false)},
                {QStringLiteral("latency_p50_ms"), roundedMs(device.latencyP50Ms)},
                {QStringLiteral("latency_p99_ms"), roundedMs(device.latencyP99Ms)},
                {QStringLiteral("errors"), double(device.errors)},
                {QStringLiteral("values"), values},
            };
            // "last_error" and "last_error_time" appear together, and only when there is an error
            // text.
            if (!device.lastError.isEmpty()) {
                d.insert(QStringLiteral("last_error"), device.lastError);
                d.insert(QStringLiteral("last_error_time"), isoTime(device.lastErrorTime));
            }
            devices.append(d);
        }
        // wire_use is rounded to four decimals: 0.123456 gives 0.1235.
        lines.append(QJsonObject{
            {QStringLiteral("name"), line.level},
            {QStringLiteral("port"), line.port},
            {QStringLiteral("settings"), line.settings},
            {QStringLiteral("state"), line.state},
            {QStringLiteral("wire_use"), std::round(line.wireUse * 10000.0) / 10000.0},
            {QStringLiteral("requests"), counts(line.requests, false)},
            {QStringLiteral("retries"), double(line.retries)},
            {QStringLiteral("bytes_sent"), double(line.bytesSent)},
            {QStringLiteral("bytes_received"), double(line.bytesReceived)},
            {QStringLiteral("devices"), devices},
        });
    }
    // The summary in the gateway object is the same line that ServiceNotifier sends as STATUS=.
    // uptime_s is whole seconds from started to now.
    QJsonObject root{
        {QStringLiteral("gateway"),
         QJsonObject{{QStringLiteral("client_id"), status.clientId},
                     {QStringLiteral("version"), status.version},
                     {QStringLiteral("started"), isoTime(status.started)},
                     {QStringLiteral("time"), isoTime(status.now)},
                     {QStringLiteral("uptime_s"), double(status.started.secsTo(status.now))},
                     {QStringLiteral("summary"), statusSummary(status)}}},
        {QStringLiteral("broker"), QJsonObject{{QStringLiteral("host"), status.brokerHost},
                                               {QStringLiteral("port"), status.brokerPort},
                                               {QStringLiteral("connected"), status.brokerConnected},
                                               {QStringLiteral("publications"), double(status.publications)},
                                               {QStringLiteral("reconnects"), double(status.reconnects)}}},
        {QStringLiteral("lines"), lines},
    };
    // The "modbus" object is present only when status.modbus is set.
    if (status.modbus) {
        const ModbusStatistics& m = status.modbusStatistics;
        // Function and exception codes become decimal string keys, because JSON object keys are
        // strings.
        const auto byCode = [](const std::map<int, quint64>& counts) {
            QJsonObject out;
            for (const auto& [code, count] : counts) {
                out.insert(QString::number(code), double(count));
            }
            return out;
        };
        root.insert(QStringLiteral("modbus"),
                    QJsonObject{{QStringLiteral("connections"), m.connections},
                                {QStringLiteral("accepted"), double(m.accepted)},
                                {QStringLiteral("refused"), double(m.refused)},
                                {QStringLiteral("closed_malformed"), double(m.closedMalformed)},
                                {QStringLiteral("closed_idle"), double(m.closedIdle)},
                                {QStringLiteral("requests"), byCode(m.requests)},
                                {QStringLiteral("exceptions"), byCode(m.exceptions)},
                                {QStringLiteral("cache_answers"), double(m.cacheAnswers)},
                                {QStringLiteral("dropped_answers"), double(m.droppedAnswers)}});
    }
    // Compact output is one line with no indentation.
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

// Only lines whose state is exactly "open" and devices whose status is exactly "online" are
// counted. Worked example: 2 lines with 1 open and 3 devices with 2 online give "broker connected,
// 1/2 lines open, 2/3 devices online".
QString statusSummary(const GatewayStatus& status) {
    int linesOpen = 0;
    int devices = 0;
    int online = 0;
    for (const LineStatus& line : status.lines) {
        linesOpen += line.state == QLatin1String("open") ? 1 : 0;
        for (const DeviceStatus& device : line.devices) {
            ++devices;
            online += device.status == QLatin1String("online") ? 1 : 0;
        }
    }
    return QStringLiteral("broker %1, %2/%3 lines open, %4/%5 devices online")
        .arg(status.brokerConnected ? QStringLiteral("connected") : QStringLiteral("not connected"))
        .arg(linesOpen)
        .arg(status.lines.size())
        .arg(online)
        .arg(devices);
}

} // namespace varnok::gateway
