// The gateway's faces for the people who look after it: its status as data, and the HTTP endpoint that
// serves it (the status page, /api/status, /metrics).

#include "gateway/gateway.h"

#include "gateway/http_server.h"
#include "gateway/line_metrics.h"
#include "gateway/line_poller.h"
#include "gateway/modbus_server.h"
#include "gateway/mqtt_connection.h"
#include "gateway/operands.h"
#include "gateway/status_page.h"
#include "gateway/tags.h"

#include <varnok/client.h>
#include <varnok/version.h>

#include <QHostAddress>

namespace varnok::gateway {

namespace {

// Maps the line client's state to the word shown on the status page and in the metrics.
QString lineState(const LinePoller& poller) {
    switch (poller.clientState()) {
    case Client::Open:
        return QStringLiteral("open");
    case Client::Lost:
        return QStringLiteral("lost");
    case Client::Reopening:
        return QStringLiteral("reopening");
    case Client::Closed:
        break;
    }
    // Closed while running: the port did not open yet and is tried again.
    return poller.isRunning() ? QStringLiteral("opening") : QStringLiteral("closed");
}

// Unknown ends up as "unknown" after the switch.
QString deviceState(PollSchedule::Status status) {
    switch (status) {
    case PollSchedule::Status::Online:
        return QStringLiteral("online");
    case PollSchedule::Status::Offline:
        return QStringLiteral("offline");
    case PollSchedule::Status::Unknown:
        break;
    }
    return QStringLiteral("unknown");
}

} // namespace

// A fresh snapshot on every call, serving both /api/status and /metrics. The publication and
// connection counts add the totals kept from connections retired by a reload, so a new MQTT
// connection does not reset them.
GatewayStatus Gateway::status() const {
    GatewayStatus out;
    out.clientId = config_.mqtt.clientId;
    out.version = QStringLiteral(VARNOK_VERSION_STRING);
    out.started = started_;
    out.now = QDateTime::currentDateTimeUtc();
    out.brokerHost = config_.mqtt.host;
    out.brokerPort = config_.mqtt.port;
    out.brokerConnected = mqtt_ && mqtt_->isConnected();
    out.publications = publicationsBefore_ + (mqtt_ ? mqtt_->publications() : 0);
    const quint64 connections = connectionsBefore_ + (mqtt_ ? mqtt_->connections() : 0);
    // The first connection is not a reconnect: three connections give two reconnects, and zero
    // gives zero rather than wrapping the unsigned count.
    out.reconnects = connections > 0 ? connections - 1 : 0;
    out.reloadsApplied = reloadsApplied_;
    out.reloadsRefused = reloadsRefused_;
    out.http = bool(http_);
    if (http_) {
        out.httpConnections = http_->connections();
        out.httpResponses = http_->responses();
    }
    out.modbus = bool(modbus_);
    if (modbus_) {
        out.modbusStatistics = modbus_->statistics();
    }
    for (const auto& line : lines_) {
        LineStatus l;
        l.level = line->level;
        l.port = line->config.port;
        l.settings = line->config.settings;
        l.state = line->monitor ? QStringLiteral("listening") : lineState(*line->poller);
        l.wireUse = line->metrics->wireUse();
        // The map holds one entry per device, keyed by the device number as text, each a map of
        // counts by result name plus retries, bytes and latency figures.
        const QVariantMap statistics = line->statistics();
        // A listen-only line also shows the devices it heard that its configuration does not list.
        for (int d = 0; d < line->devices.size(); ++d) {
            // Configured devices take the first indices in configuration order, so an index below
            // config.devices.size() is that entry; later indices are devices only heard.
            const bool listed = d < line->config.devices.size();
            DeviceStatus device;
            device.number = line->devices[d].number.toInt();
            device.level = listed ? deviceLevel(line->config.devices[d]) : line->devices[d].number;
            device.status = deviceState(line->devices[d].status);
            const QVariantMap counts = statistics.value(line->devices[d].number).toMap();
            // The loop covers every result from 0 up to LineCollision; the line's totals get each
            // name even at zero, while a device lists only results it actually had.
            for (int r = 0; r <= int(Reply::LineCollision); ++r) {
                const QString name = Reply::resultName(Reply::Result(r));
                const quint64 count = counts.value(name).toULongLong();
                l.requests[name] += count;
                if (count > 0) {
                    device.requests.insert(name, count);
                }
                // Successes and aborted requests do not count as device errors.
                if (r != Reply::Success && r != Reply::Aborted) {
                    device.errors += count;
                }
            }
            l.retries += counts.value(QStringLiteral("retries")).toULongLong();
            l.bytesSent += counts.value(QStringLiteral("bytesSent")).toULongLong();
            l.bytesReceived += counts.value(QStringLiteral("bytesReceived")).toULongLong();
            device.latencyP50Ms = counts.value(QStringLiteral("latencyP50Ms")).toDouble();
            device.latencyP99Ms = counts.value(QStringLiteral("latencyP99Ms")).toDouble();
            // The line metrics are sized by the configured devices, so only those have latency and
            // last-error figures.
            if (listed) {
                device.latency = line->metrics->latency(d);
                device.lastError = line->metrics->lastError(d);
                device.lastErrorTime = line->metrics->lastErrorTime(d);
            }
            l.devices << device;
        }
        // The values each device shows: the operands it polls, by data type and number (a tag's words that no
        // poll group reads have no topic, and show as the tag), then its tags.
        for (const auto& [key, operand] : line->operands) {
            if (operand.known && !operand.topic.isEmpty()) {
                const auto& [d, type, number] = key;
                l.devices[d].values << ValueStatus{operandName(type, number), QStringLiteral("operand"),
                                                   QJsonValue(operand.value), QString()};
            }
        }
        // Tags are matched to this line by index; the bound check keeps a tag whose device index
        // is past this line's devices off the list.
        for (const Tags::Shown& tag : tags_->shown()) {
            if (tag.line == line->index && tag.device < l.devices.size()) {
                l.devices[tag.device].values
                    << ValueStatus{tag.name, QStringLiteral("tag"), tag.value, tag.unit};
            }
        }
        out.lines << l;
    }
    return out;
}

// Zero means the endpoint is off.
quint16 Gateway::httpPort() const {
    return http_ ? http_->port() : 0;
}

// The old server goes first, so its port is free before a new one listens; with the section off,
// http_ stays empty and the call succeeds.
bool Gateway::startHttp(QString* error) {
    http_.reset();
    if (!config_.http.enabled) {
        return true;
    }
    auto server = std::make_unique<HttpServer>(
        HttpServer::Limits{config_.http.maxConnections, config_.http.idleTimeoutMs});
    // The page captures nothing from the gateway; it gets its data by asking /api/status.
    server->route("/", [](const HttpRequest&) {
        HttpServer::Response page{200, QByteArrayLiteral("text/html; charset=utf-8"), statusPage(), {}};
        // Everything the page needs is inside it; it may only ask this server for its data.
        page.headers.append(
            {QByteArrayLiteral("Content-Security-Policy"),
             QByteArrayLiteral("default-src 'none'; script-src 'unsafe-inline'; "
                               "style-src 'unsafe-inline'; connect-src 'self'; base-uri 'none'; "
                               "form-action 'none'; frame-ancestors 'none'")});
        page.headers.append({QByteArrayLiteral("Referrer-Policy"), QByteArrayLiteral("no-referrer")});
        return page;
    });
    // Each request builds the status again, so the page always sees current counts.
    server->route("/api/status", [this](const HttpRequest&) {
        return HttpServer::Response{200, QByteArrayLiteral("application/json"), statusJson(status()), {}};
    });
    server->route("/metrics", [this](const HttpRequest&) {
        return HttpServer::Response{
            200, QByteArrayLiteral("text/plain; version=0.0.4; charset=utf-8"), metricsText(status()), {}};
    });
    QString reason;
    if (!server->listen(QHostAddress(config_.http.address), quint16(config_.http.port), &reason)) {
        *error = QStringLiteral("HTTP endpoint: cannot listen on %1 port %2: %3")
                     .arg(config_.http.address)
                     .arg(config_.http.port)
                     .arg(reason);
        return false;
    }
    // The server is kept only after it listens; on failure http_ stays empty, which the reload
    // report shows as the endpoint being off.
    http_ = std::move(server);
    return true;
}

} // namespace varnok::gateway
