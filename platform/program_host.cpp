/*
 * Passes the control's property-change notifications to the handler from
 * setPropertyChangedHandler, doing nothing without one, and sounds the application beep.
 */
#include "platform/program_host.h"

#include <QApplication>

namespace varnok::platform {

ProgramHost::ProgramHost(QString displayName, std::optional<bool> userMode)
    : displayName_(std::move(displayName)), userMode_(userMode) {}

void ProgramHost::PropertyChanged(const QString& name) {
    if (onChanged_) {
        onChanged_(name);
    }
}

void ProgramHost::Beep() {
    QApplication::beep();
}

} // namespace varnok::platform
