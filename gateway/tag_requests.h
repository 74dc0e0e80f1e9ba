#pragma once
// Tags' topics, and the writes that come for them: a message to
// <base>/<gateway>/<line>/<device>/tag/<name>/set whose payload is the value as the tag is published (21.5,
// or true and false for a bool; 1 and 0 too). Pure: it decides whether the gateway writes, and which words,
// before anything reaches a line.

#include "gateway/gateway_config.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QString>

namespace varnok::gateway {

// "<base>/<gateway>/<line>/<device>/" of a device, by index.
QByteArray deviceTopicPrefix(const GatewayConfig& config, int line, int device);
// "<base>/<gateway>/<line>/<device>/tag/<name>" of a tag, by index.
QByteArray tagTopic(const GatewayConfig& config, int line, int device, int tag);

struct TagRequest {
    enum Kind {
        Ignored, // not a tag's /set topic of this gateway: no answer
        Refused, // answered with "refused" and `reason`; nothing sent
        Accepted // to be written: `words` from `first` on, in one frame
    };
    Kind kind = Ignored;
    QByteArray resultTopic; // the topic with "set" replaced by "result"
    QString reason;
    int line = -1; // indexes in the configuration
    int device = -1;
    int tag = -1;
    QString type; // the data type letter as configured
    int first = 0;
    QList<int> words;
};

class TagRequestParser {
public:
    explicit TagRequestParser(const GatewayConfig& config);

    // The subscription that delivers every tag write of this gateway.
    QByteArray subscription() const { return prefix_ + "+/+/tag/+/set"; }

    // Judges one message. As with operand writes, a message with the retain flag is refused: it is a stored
    // request the broker hands out again at every connection.
    TagRequest parse(QByteArrayView topic, QByteArrayView payload, bool retained) const;

private:
    struct Ref {
        int line = -1;
        int device = -1;
        int tag = -1; // -1: the device, for telling a missing tag from a missing device
    };
    GatewayConfig config_;
    QByteArray prefix_; // "<base>/<gateway>/"
    // "<line level>/<device level>" and "<line level>/<device level>/<tag name>".
    QHash<QString, Ref> refs_;
};

} // namespace varnok::gateway
