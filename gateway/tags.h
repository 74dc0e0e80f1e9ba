#pragma once
// The gateway's tags at run time: their values from the reads the lines make, published when they move by
// more than their deadband and once after every connection; the writes that come for them; and Home
// Assistant's discovery messages, announced at every connection and when Home Assistant says "online", with
// those of removed tags cleared.
//
// It reaches the broker and the lines only through the functions it is given, so that a test can drive it.

#include "gateway/discovery.h"
#include "gateway/gateway_config.h"
#include "gateway/tag_requests.h"

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>

namespace varnok {
class Reply;
}

namespace varnok::gateway {

class Tags {
public:
    struct Io {
        // Sends a message (at the configuration's QoS); false when it could not.
        std::function<bool(const QByteArray& topic, const QByteArray& payload, bool retain)> publish;
        std::function<void(const QByteArray& pattern)> subscribe;
        // Writes `words` from `first` on in one request; `done` receives its outcome as a write's result
        // topic gives it: "0", a result code or name, or "refused", and the reason.
        std::function<void(int line, int device, const QString& type, int first, const QList<int>& words,
                           const std::function<void(const QString& result, const QString& reason)>& done)>
            write;
    };

    Tags(const GatewayConfig& config, Io io);

    // The broker took a connection: subscribe, then publish every value known and every discovery message.
    void onConnected();
    // A read on line `line` succeeded: `values` from `first` on, of the device by index. Every tag whose
    // words the read holds takes its new value.
    void onPolled(int line, int device, const QString& type, int first, const QList<int>& values);
    // A message from the broker. True when it was the tags' (a write, or a discovery message or Home
    // Assistant's status), and has been handled; false for any other. `stopping`: writes are refused.
    bool onMessage(const QByteArray& topic, const QByteArray& payload, bool retained, bool stopping);

    bool isEmpty() const { return tags_.isEmpty(); }

    // The tags whose value is known, with the value as published (a number, or true/false), for the status.
    struct Shown {
        int line = 0;
        int device = 0; // by index on its line
        QString name;
        QJsonValue value;
        QString unit; // empty: none
    };
    QList<Shown> shown() const;

private:
    struct TagState {
        int line = 0;
        int device = 0;
        const TagConfig* config = nullptr;
        QByteArray topic;
        QString where; // "line1/press/tag/oven_temp", for the log
        double value = 0;
        bool known = false;
        bool published = false;
        double publishedValue = 0;
        QString badData; // the last reply that held no value, told once
    };

    void publishValue(TagState& tag);
    void publishDiscovery();
    bool onDiscoveryMessage(const QByteArray& topic, const QByteArray& payload, bool retained);

    const GatewayConfig config_; // const: the tags point into it
    Io io_;
    TagRequestParser requests_;
    QList<TagState> tags_;
    QList<QList<int>> tagsOfLine_; // per line: indexes into tags_
    QList<DiscoveryMessage> discovery_;
    QSet<QByteArray> discoveryTopics_;
    QByteArray discoveryPrefix_; // "<prefix>/", empty when Home Assistant is not enabled
    QByteArray birthTopic_;      // "<prefix>/status"
    // Writes still on a line when the tags go finish without them.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

} // namespace varnok::gateway
