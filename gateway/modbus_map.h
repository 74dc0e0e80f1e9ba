#pragma once
// The Modbus section of the gateway's configuration, and the map of one unit: which operands of which
// controller each address of the four Modbus tables stands for. Pure: no I/O.
//
// Every unit has the default map: holding register n is the data register D n, coil n the output bit y n,
// discrete input n the input bit x n (as far as each data type goes). Entries of the unit's "map" lay ranges
// of a table onto any data type the core's table has, bit tables onto bit types and register tables onto
// word types; inside its range an entry stands in for the default map. Input registers have no default.
// Whether an operand can be written is the core's table's to say, never the map's.

#include "gateway/modbus_pdu.h"

#include <QList>
#include <QString>
#include <vector>

namespace varnok::core {
struct DataType;
}

namespace varnok::gateway {

struct ModbusMapEntry {
    modbus::Table table = modbus::Table::InputRegisters;
    int from = 0;  // the first address
    QString type;  // a data type letter
    int first = 0; // the operand at `from`
    int count = 1; // addresses and operands
};

struct ModbusUnitConfig {
    int unit = 1;
    int line = 0; // index into the configuration's lines
    int device = 0;
    QList<ModbusMapEntry> map;
};

struct ModbusConfig {
    bool enabled = false;  // the section is there
    QString listenAddress; // an IP address
    int listenPort = 0;
    int maxConnections = 32;
    int cacheMs = 0;
    int idleTimeoutS = 60;
    QList<ModbusUnitConfig> units;
};

// "127.0.0.1:1502", "[::1]:1502", "0.0.0.0:502": an IP address (no host names: nothing is looked up) and a
// port 1 to 65535. False for anything else.
bool parseListen(const QString& text, QString* address, int* port);

// What a map entry lays onto, checked against the core's table: empty when the entry is good, else what
// is wrong with it (`where` says which member: "operand" or "count").
QString checkMapEntry(const ModbusMapEntry& entry, QString* where);

namespace modbus {

// A run of consecutive addresses of a request that one data type serves: `count` operands from `first`,
// standing at `offset` in the request.
struct Segment {
    const core::DataType* type = nullptr;
    int first = 0;
    int count = 0;
    int offset = 0;
};

class UnitMap {
public:
    // The entries must have passed checkMapEntry and must not overlap within a table.
    explicit UnitMap(const QList<ModbusMapEntry>& entries);

    // The segments that serve `count` addresses of `table` from `address`, in order; false when an address
    // of the range is not mapped.
    bool resolve(Table table, int address, int count, std::vector<Segment>* segments) const;

private:
    struct Range {
        int from = 0;
        int count = 0;
        const core::DataType* type = nullptr;
        int first = 0;
    };
    std::vector<Range> entries_[kTableCount]; // sorted by address
    Range default_[kTableCount];              // count 0: none
};

} // namespace modbus

} // namespace varnok::gateway
