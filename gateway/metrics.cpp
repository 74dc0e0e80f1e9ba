// /metrics: the gateway's status in the Prometheus text format, version 0.0.4. Names start with
// varnok_gateway_, counters end in _total, times are in seconds; labels are "line" and "device" (their topic
// levels), and "result", "state", "code", "function", "exception", "reason" and "version" where a family
// needs them.

#include "gateway/gateway_status.h"

#include <varnok/client.h>

#include <QMetaEnum>
#include <cmath>
#include <initializer_list>

namespace varnok::gateway {

namespace {

// One sample label: name is kept as a character pointer, and value is escaped only when written
// out.
struct Label {
    const char* name;
    QString value;
};

// Backslash, double quote and newline are escaped as the text format requires; every other byte,
// including multi-byte UTF-8, passes through. For example, a"b becomes a\"b.
QByteArray escapedLabelValue(const QString& value) {
    QByteArray out;
    const QByteArray utf8 = value.toUtf8();
    out.reserve(utf8.size());
    for (const char c : utf8) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Infinities and NaN take the text format's spellings. Other values are printed with up to 15
// significant digits, so 0.005 gives "0.005" and 1e20 gives "1e+20".
QByteArray number(double value) {
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    if (std::isnan(value)) {
        return "NaN";
    }
    return QByteArray::number(value, 'g', 15);
}

// Builds the whole response in one buffer. family() writes the HELP and TYPE lines, and callers
// emit all of that family's samples right after it, before the next family() call.
class Exposition {
public:
    void family(const char* name, const char* type, const char* help) {
        out_ += QByteArrayLiteral("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
    }
    // suffix is appended to the name for histogram series such as _bucket. Labels appear in the
    // order given, and without braces when there are none. For example, sample("x",
    // {{"line","a"}}, 2) writes x{line="a"} 2.
    void sample(const char* name, std::initializer_list<Label> labels, double value,
                const char* suffix = "") {
        out_ += name;
        out_ += suffix;
        if (labels.size() > 0) {
            out_ += '{';
            bool first = true;
            for (const Label& label : labels) {
                if (!first) {
                    out_ += ',';
                }
                first = false;
                out_ += label.name;
                out_ += "=\"" + escapedLabelValue(label.value) + '"';
            }
            out_ += '}';
        }
        out_ += ' ' + number(value) + '\n';
    }
    // Moves the buffer out; it is called once, when every family has been written.
    QByteArray take() { return std::move(out_); }

private:
    QByteArray out_;
};

// Every key of Reply::Result in declaration order. Each line then gets one requests sample per
// result, 0 where the client counted none.
QStringList resultNames() {
    QStringList names;
    const QMetaEnum results = QMetaEnum::fromType<Reply::Result>();
    for (int i = 0; i < results.keyCount(); ++i) {
        names << QString::fromLatin1(results.key(i));
    }
    return names;
}

// Each line gets one sample per name here, 1 where its state matches. A state outside this list
// gives 0 for all of them.
const char* const kLineStates[] = {"open", "opening", "lost", "reopening", "closed"};

} // namespace

QByteArray metricsText(const GatewayStatus& status) {
    Exposition e;
    e.family("varnok_gateway_build_info", "gauge", "The gateway's version, as a label; always 1.");
    e.sample("varnok_gateway_build_info", {{"version", status.version}}, 1);
    e.family("varnok_gateway_start_time_seconds", "gauge",
             "When the gateway started, in seconds since 1970.");
    // Milliseconds since the epoch, divided into seconds.
    e.sample("varnok_gateway_start_time_seconds", {}, double(status.started.toMSecsSinceEpoch()) / 1000.0);

    e.family("varnok_gateway_mqtt_connected", "gauge",
             "1 while the gateway is connected to its MQTT broker.");
    e.sample("varnok_gateway_mqtt_connected", {}, status.brokerConnected ? 1 : 0);
    e.family("varnok_gateway_mqtt_publications_total", "counter",
             "Messages handed to the MQTT connection for publication.");
    e.sample("varnok_gateway_mqtt_publications_total", {}, double(status.publications));
    e.family("varnok_gateway_mqtt_reconnects_total", "counter",
             "Connections to the broker after the first one.");
    e.sample("varnok_gateway_mqtt_reconnects_total", {}, double(status.reconnects));
    e.family("varnok_gateway_config_reloads_total", "counter",
             "Configuration reloads (SIGHUP), applied or refused for errors.");
    e.sample("varnok_gateway_config_reloads_total", {{"result", QStringLiteral("applied")}},
             double(status.reloadsApplied));
    e.sample("varnok_gateway_config_reloads_total", {{"result", QStringLiteral("refused")}},
             double(status.reloadsRefused));

    const QStringList results = resultNames();
    e.family("varnok_gateway_line_requests_total", "counter",
             "Requests on the line by their result, as the client counts them (retries not counted).");
    for (const LineStatus& line : status.lines) {
        for (const QString& result : results) {
            e.sample("varnok_gateway_line_requests_total", {{"line", line.level}, {"result", result}},
                     double(line.requests.value(result)));
        }
    }
    e.family("varnok_gateway_line_retries_total", "counter",
             "Frames sent again after a timeout or a garbled reply.");
    for (const LineStatus& line : status.lines) {
        e.sample("varnok_gateway_line_retries_total", {{"line", line.level}}, double(line.retries));
    }
    e.family("varnok_gateway_line_sent_bytes_total", "counter", "Bytes sent on the line.");
    for (const LineStatus& line : status.lines) {
        e.sample("varnok_gateway_line_sent_bytes_total", {{"line", line.level}}, double(line.bytesSent));
    }
    e.family("varnok_gateway_line_received_bytes_total", "counter", "Bytes received on the line.");
    for (const LineStatus& line : status.lines) {
        e.sample("varnok_gateway_line_received_bytes_total", {{"line", line.level}},
                 double(line.bytesReceived));
    }
    e.family("varnok_gateway_line_wire_use_ratio", "gauge",
             "Share of the line's time its bytes took over the last 10 seconds (bits per character / baud).");
    for (const LineStatus& line : status.lines) {
        e.sample("varnok_gateway_line_wire_use_ratio", {{"line", line.level}}, line.wireUse);
    }
    e.family("varnok_gateway_line_state", "gauge", "1 for the state the line is in, 0 for the others.");
    for (const LineStatus& line : status.lines) {
        for (const char* state : kLineStates) {
            e.sample("varnok_gateway_line_state",
                     {{"line", line.level}, {"state", QString::fromLatin1(state)}},
                     line.state == QLatin1String(state) ? 1 : 0);
        }
    }

    e.family("varnok_gateway_device_online", "gauge", "1 while the device answers its polls.");
    for (const LineStatus& line : status.lines) {
        for (const DeviceStatus& device : line.devices) {
            // Any status other than "online" counts as 0.
            e.sample("varnok_gateway_device_online", {{"line", line.level}, {"device", device.level}},
                     device.status == QLatin1String("online") ? 1 : 0);
        }
    }
    e.family("varnok_gateway_device_request_duration_seconds", "histogram",
             "Time from the first frame sent to the end of each successful request, retries included.");
    for (const LineStatus& line : status.lines) {
        for (const DeviceStatus& device : line.devices) {
            const LatencyBuckets& h = device.latency;
            // Bucket counts are summed into the cumulative counts the histogram type needs, and a
            // bucket past the last bound gets le "+Inf". With bounds {0.01, 0.1, 1} and counts {3,
            // 1, 0, 2}, the samples are 3, 4, 4 and 6.
            quint64 cumulative = 0;
            for (std::size_t b = 0; b < h.counts.size(); ++b) {
                cumulative += h.counts[b];
                const double bound =
                    b < LatencyBuckets::kUpperBoundsS.size() ? LatencyBuckets::kUpperBoundsS[b] : INFINITY;
                e.sample("varnok_gateway_device_request_duration_seconds",
                         {{"line", line.level},
                          {"device", device.level},
                          {"le", QString::fromLatin1(number(bound))}},
                         double(cumulative), "_bucket");
            }
            e.sample("varnok_gateway_device_request_duration_seconds",
                     {{"line", line.level}, {"device", device.level}}, h.sumS, "_sum");
            e.sample("varnok_gateway_device_request_duration_seconds",
                     {{"line", line.level}, {"device", device.level}}, double(h.count), "_count");
        }
    }

    // The HTTP families appear only when status.http is set, and the Modbus ones below only when
    // status.modbus is set.
    if (status.http) {
        e.family("varnok_gateway_http_connections", "gauge", "Open connections to the HTTP endpoint.");
        e.sample("varnok_gateway_http_connections", {}, status.httpConnections);
        e.family("varnok_gateway_http_responses_total", "counter", "HTTP responses sent, by status code.");
        // One sample per status code present in the map; a code never sent has no sample.
        for (const auto& [code, count] : status.httpResponses) {
            e.sample("varnok_gateway_http_responses_total", {{"code", QString::number(code)}}, double(count));
        }
    }
    if (status.modbus) {
        const ModbusStatistics& m = status.modbusStatistics;
        e.family("varnok_gateway_modbus_connections", "gauge", "Open connections to the Modbus TCP server.");
        e.sample("varnok_gateway_modbus_connections", {}, m.connections);
        e.family("varnok_gateway_modbus_connection_attempts_total", "counter",
                 "Connections to the Modbus TCP server, accepted or refused beyond max_connections.");
        e.sample("varnok_gateway_modbus_connection_attempts_total", {{"result", QStringLiteral("accepted")}},
                 double(m.accepted));
        e.sample("varnok_gateway_modbus_connection_attempts_total", {{"result", QStringLiteral("refused")}},
                 double(m.refused));
        e.family("varnok_gateway_modbus_closed_connections_total", "counter",
                 "Modbus connections the server closed, for a malformed request or for idleness.");
        e.sample("varnok_gateway_modbus_closed_connections_total", {{"reason", QStringLiteral("malformed")}},
                 double(m.closedMalformed));
        e.sample("varnok_gateway_modbus_closed_connections_total", {{"reason", QStringLiteral("idle")}},
                 double(m.closedIdle));
        e.family("varnok_gateway_modbus_requests_total", "counter",
                 "Modbus requests by function code, served or not.");
        for (const auto& [function, count] : m.requests) {
            e.sample("varnok_gateway_modbus_requests_total", {{"function", QString::number(function)}},
                     double(count));
        }
        e.family("varnok_gateway_modbus_exceptions_total", "counter",
                 "Modbus exception responses by exception code (two hex digits).");
        for (const auto& [code, count] : m.exceptions) {
            e.sample("varnok_gateway_modbus_exceptions_total",
                     {{"exception", QStringLiteral("%1").arg(code, 2, 16, QLatin1Char('0')).toUpper()}},
                     double(count));
        }
        e.family("varnok_gateway_modbus_cache_answers_total", "counter",
                 "Modbus requests answered from the cache as a whole, without the line.");
        e.sample("varnok_gateway_modbus_cache_answers_total", {}, double(m.cacheAnswers));
        e.family("varnok_gateway_modbus_dropped_answers_total", "counter",
                 "Modbus answers dropped because their client had gone.");
        e.sample("varnok_gateway_modbus_dropped_answers_total", {}, double(m.droppedAnswers));
    }
    // Leaves the exposition empty; the text is returned by value.
    return e.take();
}

} // namespace varnok::gateway
