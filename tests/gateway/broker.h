#pragma once
// Real parts for the gateway's tests: a mosquitto broker on 127.0.0.1 (a free port, started and stopped by
// the test), a subscriber that records what the broker delivers, and varnok-gateway as a child process.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <mutex>
#include <optional>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace varnok::test {

// A port on 127.0.0.1 that nobody listens on right now.
int freePort();

// mosquitto with a generated configuration: anonymous clients, no persistence, on 127.0.0.1 only. Run as
// root it stays root (its configuration names the user running the test).
class Broker {
public:
    Broker() = default;
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Starts on `port` (0: a free one) and waits until it accepts connections. False with `error`.
    // `more` is appended to the configuration (further listeners, say).
    bool start(QString* error, int port = 0, const QString& more = QString());
    // Ends it (SIGTERM, then SIGKILL) and waits.
    void stop();
    int port() const { return port_; }

private:
    QTemporaryDir dir_;
    QProcess process_;
    int port_ = 0;
};

// A subscriber on its own libmosquitto thread that keeps every message it receives, and subscribes again
// after the broker comes back.
class Recorder {
public:
    struct Message {
        QByteArray topic;
        QByteArray payload;
        bool retained = false;
    };

    Recorder() = default;
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Connects, subscribes to `pattern` and waits for the subscription to be granted. False with `error`.
    bool start(int port, const QByteArray& pattern, QString* error);
    void stop();

    std::vector<Message> messages() const;
    // Messages on one topic, in order of arrival.
    std::vector<Message> on(const QByteArray& topic) const;
    // The payload of the last message on a topic.
    std::optional<QByteArray> last(const QByteArray& topic) const;
    int count(const QByteArray& topic) const { return static_cast<int>(on(topic).size()); }
    // Times the broker granted the subscription (once per connection).
    int subscriptions() const;
    void clear();

    bool publish(const QByteArray& topic, const QByteArray& payload, bool retain = false);

private:
    static void onConnect(mosquitto* mosq, void* self, int rc);
    static void onSubscribe(mosquitto* mosq, void* self, int mid, int count, const int* granted);
    static void onMessage(mosquitto* mosq, void* self, const mosquitto_message* message);

    mosquitto* mosq_ = nullptr;
    QByteArray pattern_;
    mutable std::mutex mutex_;
    std::vector<Message> messages_;
    int subscriptions_ = 0;
};

// The gateway program next to the test programs (VARNOK_TEST_BIN), else the one this build made.
QString gatewayProgram();

// varnok-gateway with a configuration file of the test's making.
class GatewayProcess {
public:
    GatewayProcess() = default;
    ~GatewayProcess();

    // Writes `json` to a file and starts the gateway on it, with `environment` added to the test's own.
    // False with `error` when it does not start.
    bool start(const QByteArray& json, QString* error, const QStringList& extraArguments = {},
               const QStringList& environment = {});
    // Writes the configuration file anew (for a reload).
    bool writeConfig(const QByteArray& json);
    // Sends a signal and waits for the end; returns the exit code, -1 when it was killed or did not end.
    int signal(int number);
    // Sends a signal and returns at once.
    void kill(int number);
    // Waits for the end of a gateway that ends by itself; returns the exit code, -1 when it did not end.
    int wait();
    // Everything it has written to standard error so far.
    QString standardError();
    // Lines of standard error so far that contain `text`.
    int linesWith(const QString& text);
    qint64 pid() const { return process_.processId(); }
    QString configPath() const { return dir_.filePath(QStringLiteral("gateway.json")); }

private:
    QTemporaryDir dir_;
    QProcess process_;
    QByteArray stderr_;
};

// The descriptors of process `pid` open on `path` (as /proc shows them), by number.
QList<int> descriptorsOn(qint64 pid, const QString& path);

} // namespace varnok::test
