#pragma once
// What a control does to its open port when its port number changes: running, it closes the port and opens
// it again on the new number; at design time it leaves the port alone.

#include "control/idec_driver_internals.h"
#include <varnok/idec_driver.h>

#include "scripted_line.h"

#include <gtest/gtest.h>
#include <memory>

namespace varnok::test {

// Puts `control` on a scripted line, opens its port, sets CommPort to `port` through its Qt property, and
// returns the line's calls that followed ("close", "open <device>"); empty when the port was left alone.
// The port is closed again afterwards.
inline QStringList callsOnPortChange(Idec_driver& control, Idec_driver::CP port) {
    auto* line = new ScriptedLine;
    IdecDriverInternals::comm(control).setBackend(std::unique_ptr<LineBackend>(line));
    QString error;
    control.Open_Port(QStringLiteral("1"), error);
    EXPECT_EQ(error, QStringLiteral("0"));
    line->calls.clear();
    control.setProperty("CommPort", QVariant::fromValue(port));
    const QStringList calls = line->calls;
    control.Open_Port(QStringLiteral("0"), error);
    return calls;
}

} // namespace varnok::test
