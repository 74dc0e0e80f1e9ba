#pragma once
// Tags in the gateway's configuration: named, typed and scaled values of a device, published under
// <line>/<device>/tag/<name>, and Home Assistant's discovery of them.

#include "core/value_types.h"

#include <QString>
#include <optional>

namespace varnok::gateway {

struct TagConfig {
    QString name;              // a topic level of letters, digits, "_" and "-"
    QString operand;           // as written: "D20", "D20.3", "m5"
    QString type;              // the operand's data type letter, as written
    int number = 0;            // the operand number: the first of the value's words
    core::ValueFormat format;  // value type, word order, bit of a word, scale and offset
    QString unit;              // empty: none
    double deadband = 0;       // published when the value moves by more than this
    int intervalMs = 1000;     // 0: as often as the line allows
    bool writable = false;     // takes writes on .../tag/<name>/set
    std::optional<double> min; // writes below are refused
    std::optional<double> max; // writes above are refused
    QString deviceClass;       // Home Assistant's device class; empty: none
};

struct HomeAssistantConfig {
    bool enabled = false; // "homeassistant" is in the configuration
    QString prefix = QStringLiteral("homeassistant");
};

} // namespace varnok::gateway
