// A new configuration taken while the gateway runs: the difference is applied, and only the difference.

#include "gateway/gateway.h"

#include "gateway/config_diff.h"
#include "gateway/gateway_log.h"
#include "gateway/http_server.h"
#include "gateway/line_metrics.h"
#include "gateway/line_poller.h"
#include "gateway/modbus_server.h"
#include "gateway/mqtt_connection.h"
#include "gateway/tags.h"

namespace varnok::gateway {

QString Gateway::reload(const GatewayConfig& next, const QString& password) {
    const ConfigDiff diff = diffConfigs(config_.json, next.json);
    const bool mqttChanged = diff.sectionChanged(QStringLiteral("mqtt")) || password != password_;
    const bool httpChanged = diff.sectionChanged(QStringLiteral("http"));
    const bool tagsChanged = diff.linesChanged() || diff.sectionChanged(QStringLiteral("homeassistant"));
    const bool modbusChanged = diff.sectionChanged(QStringLiteral("modbus"));
    ++reloadsApplied_;
    if (!mqttChanged && !httpChanged && !modbusChanged && !tagsChanged) {
        return QStringLiteral("nothing changed");
    }
    // Retained topics the new configuration does not publish: removed devices and operands, and all of the
    // old ones when the gateway's own topic level moved.
    const QSet<QByteArray> stale = retainedTopics(config_) - retainedTopics(next);
    const int oldQos = config_.mqtt.qos;

    // Lines that stay as they are move over; the others stop here (their requests end, their ports close).
    std::vector<std::unique_ptr<LineInfo>> old = std::move(lines_);
    lines_.clear();
    lines_.resize(std::size_t(next.lines.size()));
    for (const ConfigDiff::Pair& kept : diff.kept) {
        lines_[std::size_t(kept.after)] = std::move(old[std::size_t(kept.before)]);
    }
    // The Modbus server lets go of the lines that stop before they go: made anew when its section changed
    // (its counts carry over), else it keeps its connections and takes the new lines below.
    ModbusStatistics modbusBefore;
    const bool modbusWasOn = bool(modbus_);
    if (modbus_ && modbusChanged) {
        modbusBefore = modbus_->statistics();
        modbus_.reset();
    } else if (modbus_) {
        QList<LinePoller*> going;
        for (const auto& line : old) {
            if (line && line->poller) {
                going << line->poller.get();
            }
        }
        modbus_->releaseLines(going);
    }
    old.clear();

    config_ = next;
    password_ = password;
    statusTopic_ =
        (config_.mqtt.baseTopic + QLatin1Char('/') + config_.mqtt.clientId + QStringLiteral("/status"))
            .toUtf8();
    setParser_ = SetRequestParser(config_);
    QList<LineInfo*> started;
    for (int l = 0; l < config_.lines.size(); ++l) {
        auto& line = lines_[std::size_t(l)];
        if (line) {
            line->config = config_.lines[l];
            nameTopics(*line); // the same names unless the gateway's own level moved
        } else {
            line = makeLine(config_.lines[l], lineLevel(config_, l));
            started << line.get();
        }
        line->index = l;
    }
    // The tags follow the lines; what they publish goes out again (a discovery message of a removed tag is
    // cleared when the broker hands it back).
    makeTags();
    if (!mqttChanged && mqtt_ && mqtt_->isConnected()) {
        tags_->onConnected();
    }

    QString error;
    if (mqttChanged) {
        // The old connection clears what is stale and says goodbye (no last will), then a new one starts.
        for (const QByteArray& topic : stale) {
            if (!mqtt_->publish(topic, QByteArray(), oldQos, true)) {
                clearOnConnect_.insert(topic);
            }
        }
        publicationsBefore_ += mqtt_->publications();
        connectionsBefore_ += mqtt_->connections();
        mqtt_->disconnect(this);
        mqtt_->disconnectFromBroker();
        retiring_ = std::move(mqtt_);
        retireTimer_.start(kShutdownWaitMs);
        if (!startMqtt(&error)) {
            qCWarning(lcGateway).noquote() << QStringLiteral("reload: %1").arg(error);
        }
    } else {
        for (const QByteArray& topic : stale) {
            if (!mqtt_->publish(topic, QByteArray(), config_.mqtt.qos, true)) {
                clearOnConnect_.insert(topic); // the broker is away: cleared when it is back
            }
        }
    }
    if (httpChanged && !startHttp(&error)) {
        qCWarning(lcGateway).noquote() << QStringLiteral("reload: %1; the endpoint is off").arg(error);
    }
    if (modbusChanged && config_.modbus.enabled) {
        if (startModbus(&error)) {
            modbus_->carryOver(modbusBefore);
        } else {
            qCWarning(lcGateway).noquote()
                << QStringLiteral("reload: %1; the Modbus server is off").arg(error);
        }
    } else if (modbus_) {
        modbus_->setLines(config_.modbus, pollers());
    }
    for (LineInfo* line : started) {
        line->start();
    }

    QStringList done;
    done << QStringLiteral("%1 lines kept, %2 restarted, %3 added, %4 removed")
                .arg(diff.kept.size())
                .arg(diff.restarted.size())
                .arg(diff.added.size())
                .arg(diff.removed.size());
    done << QStringLiteral("%1 retained topics cleared").arg(stale.size());
    done << (mqttChanged ? QStringLiteral("MQTT connection made anew")
                         : QStringLiteral("MQTT connection kept"));
    if (httpChanged) {
        done << (http_ ? QStringLiteral("HTTP endpoint restarted") : QStringLiteral("HTTP endpoint off"));
    }
    if (modbusChanged) {
        done << (modbus_ ? (modbusWasOn ? QStringLiteral("Modbus server restarted")
                                        : QStringLiteral("Modbus server started"))
                         : QStringLiteral("Modbus server off"));
    } else if (modbus_) {
        done << QStringLiteral("Modbus server kept");
    }
    return done.join(QStringLiteral("; "));
}

} // namespace varnok::gateway
