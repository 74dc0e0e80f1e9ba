#pragma once
// The parts of a control and their state, open to inspection inside the project: its serial component (to put
// a scripted line under it), the reply timer, the receive buffer, the last frame sent, the resize guard.
// Tests, fuzzing and traces use it; programs on the installed library use <varnok/idec_driver.h> alone, which
// is why this header is not installed.

#include "engine/request_machine.h"

#include <varnok/idec_driver.h>

namespace varnok {

class IdecDriverInternals {
public:
    static MSComm& comm(Idec_driver& d) { return *d.MSComm_; }
    static const QTimer& Drout_Overtime(const Idec_driver& d) { return d.machine_->Drout_Overtime(); }
    static const QString& Current_Reference(const Idec_driver& d) { return d.machine_->Current_Reference(); }
    static const QString& Last_Command(const Idec_driver& d) { return d.machine_->Last_Command(); }
    static const QString& Rx_Buffer(const Idec_driver& d) { return d.machine_->Rx_Buffer(); }
    static bool Alias_Flag(const Idec_driver& d) { return d.machine_->Alias_Flag(); }
    static int overTimeValue(const Idec_driver& d) { return d.machine_->overTimeValue(); }
    // The resize guard: true only while the resize handler runs.
    static bool resizeGuard(const Idec_driver& d) { return d.resizing_; }

    // Largest number of characters Rx_Buffer holds; older characters are dropped past it.
    static constexpr int kRxBufferLimit = RequestMachine::kRxBufferLimit;
};

} // namespace varnok
