#pragma once
// The host of every control that Qt Designer holds: a form designer, so run mode is off and the control
// never opens or reopens a port of its own.

#include "platform/com.h"

namespace varnok::designer_plugin {

platform::IAmbientHost& designTimeHost();

} // namespace varnok::designer_plugin
