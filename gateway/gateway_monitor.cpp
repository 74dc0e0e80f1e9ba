// The gateway's listen-only lines: what another master reads and writes, published as polled values are.

#include "gateway/gateway.h"
#include "gateway/gateway_log.h"
#include "gateway/line_monitor.h"
#include "gateway/line_poller.h"
#include "gateway/operands.h"

namespace varnok::gateway {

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

QVariantMap Gateway::LineInfo::statistics() const {
    return poller ? poller->statistics() : monitor->statistics();
}

std::unique_ptr<Gateway::LineInfo> Gateway::listenOnlyLine(int l, const QString& gatewayPrefix) {
    const LineConfig& lineConfig = config_.lines[l];
    const QString lineName = lineLevel(config_, l);
    auto line = std::make_unique<LineInfo>();
    line->prefix = (gatewayPrefix + QLatin1Char('/') + lineName + QLatin1Char('/')).toUtf8();
    line->monitor = new LineMonitor(lineConfig, lineName, this);
    line->listedOnly = !lineConfig.devices.isEmpty();
    for (const DeviceConfig& device : lineConfig.devices) {
        const QByteArray prefix = line->prefix + deviceLevel(device).toUtf8() + '/';
        DeviceInfo info;
        info.statusTopic = prefix + "status";
        info.statsTopic = prefix + "stats";
        info.number = QString::number(device.device);
        line->deviceIndex[device.device] = int(line->devices.size());
        line->devices << info;
    }
    LineInfo* raw = line.get();
    connect(raw->monitor, &LineMonitor::seen, this,
            [this, raw](int device, const QString& letter, int first, const QList<int>& values) {
                onHeard(*raw, device, letter, first, values);
            });
    connect(raw->monitor, &LineMonitor::statusChanged, this,
            [this, raw](int device, PollSchedule::Status status) { onHeardStatus(*raw, device, status); });
    return line;
}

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
    line.deviceIndex[device] = int(line.devices.size());
    line.devices << info;
    return &line.devices.last();
}

void Gateway::onHeard(LineInfo& line, int device, const QString& letter, int first,
                      const QList<int>& values) {
    if (shuttingDown_ || heardDevice(line, device) == nullptr) {
        return;
    }
    const int index = line.deviceIndex[device];
    const QByteArray prefix = line.devices[index].statusTopic.chopped(6); // ".../<device>/"
    for (int k = 0; k < values.size(); ++k) {
        const auto key = std::make_tuple(index, letter, first + k);
        auto it = line.operands.find(key);
        if (it == line.operands.end()) {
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
