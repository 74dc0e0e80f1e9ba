#pragma once
// What a listener counts: per device, exchanges by result and the latency of those answered; for the line,
// every character heard and the garbage among them.

#include "client/latency_histogram.h"
#include "monitor/exchange_tracker.h"

#include <QtGlobal>
#include <map>

namespace varnok::monitor {

struct DeviceStatistics {
    quint64 exchanges = 0; // unpaired replies included
    quint64 ok = 0;
    quint64 controllerErrors = 0;
    quint64 badBlockChecks = 0;
    quint64 unrecognised = 0;
    quint64 noReplies = 0;
    quint64 unpairedReplies = 0;
    LatencyHistogram latency; // of exchanges with a reply

    // Exchanges that did not end "ok" and were not "no reply".
    quint64 errors() const { return controllerErrors + badBlockChecks + unrecognised + unpairedReplies; }
};

class MonitorStatistics {
public:
    void record(const Exchange& exchange);

    // By device number; -1 gathers exchanges whose device field could not be read.
    const std::map<int, DeviceStatistics>& devices() const { return devices_; }
    quint64 exchanges() const { return exchanges_; }

private:
    std::map<int, DeviceStatistics> devices_;
    quint64 exchanges_ = 0;
};

} // namespace varnok::monitor
