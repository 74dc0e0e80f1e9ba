#pragma once
// The gateway's logging category: lines, devices and the broker coming and going (info and up by default).

#include <QLoggingCategory>

namespace varnok::gateway {
Q_DECLARE_LOGGING_CATEGORY(lcGateway)
}
