#pragma once
// The status page: one HTML document with its style and script inside, nothing fetched from elsewhere. It
// reads /api/status once a second and shows the gateway, its broker, its lines and their devices.

#include <QByteArray>

namespace varnok::gateway {

QByteArray statusPage();

} // namespace varnok::gateway
