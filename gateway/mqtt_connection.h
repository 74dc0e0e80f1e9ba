#pragma once
// An MQTT 5 connection driven by the Qt event loop: libmosquitto's socket under QSocketNotifiers (writes only
// while it has something to send), its keep-alive on a timer, and reconnection with a backoff from 0.5 s
// doubling to 10 s.
//
// libmosquitto resolves the broker's name and connects inside its connect call, which can wait for a slow
// resolver or an unreachable host. So each attempt runs on a short-lived thread of its own, which hands the
// connected socket back to the event loop; nothing else touches libmosquitto meanwhile. The name goes to
// libmosquitto as it is, so TLS checks the broker's certificate against it as usual.

#include "gateway/repeat_log.h"

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <memory>

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace varnok::gateway {

class MqttConnection : public QObject {
    Q_OBJECT
public:
    struct Settings {
        QString host = QStringLiteral("127.0.0.1");
        int port = 1883;
        QString clientId;
        int keepaliveS = 10;
        QString username; // empty: none
        QString password; // with a username; never logged
        QString caFile;   // not empty: TLS with this certificate authority
        // How long the broker keeps the session (subscriptions, messages of QoS 1 and 2 for it) after a
        // disconnection; 0: a clean session at every connection.
        int sessionExpiryS = 0;
        // The last will, published by the broker when the connection ends without a DISCONNECT.
        QByteArray willTopic;
        QByteArray willPayload;
        int willQos = 1;
        bool willRetain = true;
    };

    explicit MqttConnection(const Settings& settings, QObject* parent = nullptr);
    ~MqttConnection() override;

    // Starts connecting; connected() follows once the broker accepts. False, with `error`, only when
    // libmosquitto refuses the settings; a broker that cannot be reached is tried again and again.
    bool start(QString* error);
    bool isConnected() const { return connected_; }
    const Settings& settings() const { return settings_; }

    // Sends a message; false when not connected (nothing is queued while the broker is away).
    bool publish(const QByteArray& topic, const QByteArray& payload, int qos, bool retain);
    bool subscribe(const QByteArray& pattern, int qos);

    // Nothing waits to be written and every message of QoS 1 or 2 has been acknowledged.
    bool isIdle() const;
    // Ends the connection with a DISCONNECT (the broker drops the will) and stops reconnecting.
    void disconnectFromBroker();

    // Messages handed to libmosquitto for publication, and connections the broker accepted.
    quint64 publications() const { return publications_; }
    quint64 connections() const { return connections_; }

signals:
    void connected();
    void disconnected(const QString& reason);
    // A message of a subscription. `expiryS` is what remains of the message expiry interval its publisher
    // set (MQTT 5), -1 when it has none.
    void messageReceived(const QByteArray& topic, const QByteArray& payload, bool retained, int expiryS);
    // Something was acknowledged or written: isIdle() may have changed.
    void progressed();
    // A connection attempt came to its end: accepted by the broker, or failed.
    void attemptEnded(bool connected);

private:
    struct Shared;

    static void onConnect(mosquitto* mosq, void* self, int rc, int flags, const mqtt5__property* properties);
    static void onPublish(mosquitto* mosq, void* self, int mid);
    static void onMessage(mosquitto* mosq, void* self, const mosquitto_message* message,
                          const mqtt5__property* properties);

    void connectNow();
    void onAttemptDone(int rc, int savedErrno);
    // After every call into libmosquitto: follow its socket and whether it wants to write.
    void sync(int rc);
    void lose(const QString& reason);
    QString describe(int rc, int savedErrno) const;

    Settings settings_;
    std::shared_ptr<Shared> shared_; // libmosquitto's client, shared with an attempt that is running
    mosquitto* mosq_ = nullptr;
    bool attempting_ = false;
    int socket_ = -1;
    std::unique_ptr<QSocketNotifier> readNotifier_;
    std::unique_ptr<QSocketNotifier> writeNotifier_;
    QTimer miscTimer_;
    QTimer retryTimer_;
    int retryDelayMs_ = 500;
    bool connected_ = false;
    bool stopping_ = false;
    QString refusal_;     // why the broker refused the last attempt
    QString lastFailure_; // why the attempts fail now: said once, then counted until the next success
    RepeatLog repeats_;
    QSet<int> unacknowledged_;
    quint64 publications_ = 0;
    quint64 connections_ = 0;
};

} // namespace varnok::gateway
