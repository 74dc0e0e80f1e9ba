// The gateway's listen-only lines: what another master reads and writes, published as polled values are.

#include "gateway/gateway.h"
#include "gateway/gateway_log.h"
#include "gateway/line_metrics.h"
#include "gateway/line_monitor.h"
#include "gateway/line_poller.h"
#include "gateway/operands.h"

namespace varnok::gateway {

// A line holds either a poller or, when listen-only, a monitor; with no poller the monitor is
// started, so one of the two must be set.
void Gateway::LineInfo::start() {
    if (poller) {
        poller->start();
    } else {
        monitor->start();
    }
}

void Gateway::LineInfo::stop() {
    if (poller) {
        poller->stop();
    } else {
        monitor->stop();
    }
}

// Statistics come from whichever side the line runs, keyed the same way so status() reads both
// alike.
QVariantMap Gateway::LineInfo::statistics() const {
    return poller ? poller->statistics() : monitor->statistics();
}

// Listed devices get indices in configuration order, so devices[i] matches config.devices[i]; for
// devices 5 and 9 deviceIndex becomes {5: 0, 9: 1}. The metrics are sized by the listed devices
// only, and listedOnly makes heardDevice ignore any other device.
std::unique_ptr<Gateway::LineInfo> Gateway::listenOnlyLine(const LineConfig& config, const QString& level) {
    auto line = std::make_unique<LineInfo>();
    line->config = config;
    line->level = level;
    line->metrics = std::make_unique<LineMetrics>(int(config.devices.size()), config.settings);
    line->monitor = std::make_unique<LineMonitor>(config, level);
    line->listedOnly = !config.devices.isEmpty();
    for (const DeviceConfig& device : config.devices) {
        line->deviceIndex[device.device] = int(line->devices.size());
        DeviceInfo info;
        info.number = QString::number(device.device);
        line->devices << info;
    }
    nameHeardTopics(*line);
    // The lambdas keep a raw pointer; the LineInfo stays at the same address when the returned
    // unique_ptr moves, and the connections end with the monitor, which the line owns.
    LineInfo* raw = line.get();
    connect(raw->monitor.get(), &LineMonitor::seen, this,
            [this, raw](int device, const QString& letter, int first, const QList<int>& values) {
                onHeard(*raw, device, letter, first, values);
            });
    connect(raw->monitor.get(), &LineMonitor::statusChanged, this,
            [this, raw](int device, PollSchedule::Status status) { onHeardStatus(*raw, device, status); });
    return line;
}

// With baseTopic "varnok", clientId "gw1" and level "0", the line prefix is "varnok/gw1/0/".
void Gateway::nameHeardTopics(LineInfo& line) {
    line.prefix = (config_.mqtt.baseTopic + QLatin1Char('/') + config_.mqtt.clientId + QLatin1Char('/') +
                   line.level + QLatin1Char('/'))
                      .toUtf8();
    // A listed device is named by its level, one only heard by its number.
    std::map<int, QByteArray> prefixes;
    // Each known device starts named by its number; a matching configured device replaces that
    // with deviceLevel (its name, else its number).
    for (const auto& [number, index] : line.deviceIndex) {
        QByteArray level = QByteArray::number(number);
        for (const DeviceConfig& device : line.config.devices) {
            if (device.device == number) {
                level = deviceLevel(device).toUtf8();
            }
        }
        const QByteArray prefix = line.prefix + level + '/';
        DeviceInfo& info = line.devices[index];
        info.statusTopic = prefix + "status";
        info.statsTopic = prefix + "stats";
        prefixes[index] = prefix;
    }
    // Operands already heard take their topics from the new device prefixes; a freshly built line
    // has none yet.
    for (auto& [key, operand] : line.operands) {
        const auto& [index, letter, number] = key;
        operand.topic = prefixes[index] + operandName(letter, number).toUtf8();
    }
}

// The returned pointer points into line.devices and holds only until another device is appended.
Gateway::DeviceInfo* Gateway::heardDevice(LineInfo& line, int device) {
    const auto it = line.deviceIndex.find(device);
    if (it != line.deviceIndex.end()) {
        return &line.devices[it->second];
    }
    if (line.listedOnly) {
        return nullptr;
    }
    // Not listed: its number names it.
    const QByteArray prefix = line.prefix + QByteArray::number(device) + '/';
    DeviceInfo info;
    info.statusTopic = prefix + "status";
    info.statsTopic = prefix + "stats";
    info.number = QString::number(device);
    // The index is taken before the append, so it is the new entry's position.
    line.deviceIndex[device] = int(line.devices.size());
    line.devices << info;
    return &line.devices.last();
}

void Gateway::onHeard(LineInfo& line, int device, const QString& letter, int first,
                      const QList<int>& values) {
    // Values are dropped while shutting down and, on a line that lists its devices, for any device
    // not listed.
    if (shuttingDown_ || heardDevice(line, device) == nullptr) {
        return;
    }
    // heardDevice has just made sure the device is indexed, so this lookup does not insert.
    const int index = line.deviceIndex[device];
    // Taking "status" off "varnok/gw1/0/5/status" leaves the device prefix "varnok/gw1/0/5/".
    const QByteArray prefix = line.devices[index].statusTopic.chopped(6); // ".../<device>/"
    // Value k belongs to operand first + k: first 100 with three values updates 100, 101 and 102.
    for (int k = 0; k < values.size(); ++k) {
        const auto key = std::make_tuple(index, letter, first + k);
        auto it = line.operands.find(key);
        if (it == line.operands.end()) {
            // Past the cap only new operands are skipped; ones already known keep updating, and
            // the full flag keeps the warning to one per line.
            if (line.operands.size() >= std::size_t(kMaxHeardOperands)) {
                if (!line.full) {
                    line.full = true;
                    qCWarning(lcGateway).noquote()
                        << QStringLiteral("a listen-only line publishes at most %1 operands; more are heard")
                               .arg(kMaxHeardOperands);
                }
                continue;
            }
            it = line.operands.emplace(key, OperandState()).first;
            it->second.topic = prefix + operandName(letter, first + k).toUtf8();
        }
        OperandState& operand = it->second;
        // Every value heard is published, whether or not it changed.
        operand.value = values[k];
        operand.known = true;
        publishValue(operand);
    }
}

void Gateway::onHeardStatus(LineInfo& line, int device, PollSchedule::Status status) {
    DeviceInfo* info = heardDevice(line, device);
    if (info == nullptr || shuttingDown_) {
        return;
    }
    info->status = status;
    publishStatus(*info);
}

} // namespace varnok::gateway
