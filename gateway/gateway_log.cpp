/*
 * Defines the gateway's logging category, passing info messages and above by default.
 */
#include "gateway/gateway_log.h"

namespace varnok::gateway {
Q_LOGGING_CATEGORY(lcGateway, "varnok.gateway", QtInfoMsg)
}
