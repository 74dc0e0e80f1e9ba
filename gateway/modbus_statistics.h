#pragma once
// What the Modbus TCP server has done since the gateway started: the server counts it, the gateway's MQTT
// statistics, /api/status and /metrics show it.

#include <QtGlobal>
#include <map>

namespace varnok::gateway {

struct ModbusStatistics {
    std::map<int, quint64> requests;   // by function code, served or not
    std::map<int, quint64> exceptions; // by exception code
    quint64 cacheAnswers = 0;          // requests answered from the cache as a whole
    quint64 accepted = 0;              // connections
    quint64 refused = 0;               // connections beyond max_connections
    quint64 closedMalformed = 0;
    quint64 closedIdle = 0;
    quint64 droppedAnswers = 0; // answers whose client had gone
    int connections = 0;        // open now
};

} // namespace varnok::gateway
