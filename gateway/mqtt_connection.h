#pragma once
// An MQTT connection driven by the Qt event loop: libmosquitto's socket under QSocketNotifiers (writes only
// while it has something to send), its keep-alive on a timer, and reconnection with a backoff from 0.5 s
// doubling to 10 s. No thread of its own.

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <memory>

struct mosquitto;
struct mosquitto_message;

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

    // Sends a message; false when not connected (nothing is queued while the broker is away).
    bool publish(const QByteArray& topic, const QByteArray& payload, int qos, bool retain);
    bool subscribe(const QByteArray& pattern, int qos);

    // Nothing waits to be written and every message of QoS 1 or 2 has been acknowledged.
    bool isIdle() const;
    // Ends the connection with a DISCONNECT (the broker drops the will) and stops reconnecting.
    void disconnectFromBroker();

signals:
    void connected();
    void disconnected(const QString& reason);
    void messageReceived(const QByteArray& topic, const QByteArray& payload, bool retained);
    // Something was acknowledged or written: isIdle() may have changed.
    void progressed();

private:
    static void onConnect(mosquitto* mosq, void* self, int rc);
    static void onPublish(mosquitto* mosq, void* self, int mid);
    static void onMessage(mosquitto* mosq, void* self, const mosquitto_message* message);

    void connectNow();
    // After every call into libmosquitto: follow its socket and whether it wants to write.
    void sync(int rc);
    void lose(const QString& reason);

    Settings settings_;
    mosquitto* mosq_ = nullptr;
    int socket_ = -1;
    std::unique_ptr<QSocketNotifier> readNotifier_;
    std::unique_ptr<QSocketNotifier> writeNotifier_;
    QTimer miscTimer_;
    QTimer retryTimer_;
    int retryDelayMs_ = 500;
    bool connected_ = false;
    bool stopping_ = false;
    QString refusal_;     // why the broker refused the last attempt
    QString lastFailure_; // reported once until the next success
    QSet<int> unacknowledged_;
};

} // namespace varnok::gateway
