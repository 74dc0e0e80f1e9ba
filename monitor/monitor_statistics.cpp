/*
 * Tallies each finished exchange into the line's total and its device's counters by result. Only a
 * non-negative latency enters the device's histogram.
 */
#include "monitor/monitor_statistics.h"

namespace varnok::monitor {

void MonitorStatistics::record(const Exchange& exchange) {
    // operator[] creates a zeroed entry the first time a device number appears.
    DeviceStatistics& d = devices_[exchange.device];
    ++exchanges_;
    ++d.exchanges;
    switch (exchange.result) {
    case Result::Ok:
        ++d.ok;
        break;
    case Result::ControllerError:
        ++d.controllerErrors;
        break;
    case Result::NoReply:
        ++d.noReplies;
        break;
    case Result::BadBlockCheck:
        ++d.badBlockChecks;
        break;
    case Result::Unrecognised:
        ++d.unrecognised;
        break;
    case Result::UnpairedReply:
        ++d.unpairedReplies;
        break;
    }
    const double latency = exchange.latencyMs();
    if (latency >= 0) {
        d.latency.record(latency);
    }
}

} // namespace varnok::monitor
