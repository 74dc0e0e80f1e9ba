#pragma once
// Incoming write requests: a message to <base>/<gateway>/<line>/<device>/<operand>/set whose payload is a
// decimal value. Pure: it decides whether the gateway carries the write out, and with what, before anything
// reaches a line.

#include "gateway/gateway_config.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QSet>
#include <QString>

namespace varnok::gateway {

struct SetRequest {
    enum Kind {
        Ignored, // not a /set topic of this gateway: no answer
        Refused, // answered with "refused" and `reason`; nothing sent
        Accepted // to be written
    };
    Kind kind = Ignored;
    QByteArray resultTopic; // the topic with "set" replaced by "result"
    QString reason;         // why it was refused
    int line = -1;          // index in the configuration's lines
    int device = -1;        // index in the line's devices
    QString type;           // data type letter as configured
    int operand = 0;
    int value = 0;
};

class SetRequestParser {
public:
    explicit SetRequestParser(const GatewayConfig& config);

    // The subscription that delivers every write request of this gateway.
    QByteArray subscription() const { return prefix_ + "+/+/+/set"; }

    // Judges one message. A message with the retain flag is refused: the broker sets it only on a stored
    // message it hands to a new subscription, and a write stored there would be carried out again at every
    // reconnection. (A retained request sent while the gateway is connected arrives as a plain message.)
    SetRequest parse(QByteArrayView topic, QByteArrayView payload, bool retained) const;

private:
    QByteArray prefix_; // "<base>/<gateway>/"
    // "<line level>/<device level>" to line and device index.
    QHash<QString, std::pair<int, int>> devices_;
    // Per line and device: the writable operand names.
    QHash<std::pair<int, int>, QSet<QString>> writable_;
    // The levels of the listen-only lines: every write to them is refused.
    QSet<QString> listenOnly_;
};

} // namespace varnok::gateway
