#include "gateway/mqtt_connection.h"

#include "gateway/gateway_log.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace varnok::gateway {

namespace {

constexpr int kFirstRetryMs = 500;
constexpr int kLastRetryMs = 10000;
constexpr int kMiscIntervalMs = 1000;

void initLibrary() {
    struct Library {
        Library() { mosquitto_lib_init(); }
        ~Library() { mosquitto_lib_cleanup(); }
    };
    static Library library;
}

QString describe(int rc, int savedErrno) {
    if (rc == MOSQ_ERR_ERRNO) {
        return QString::fromLocal8Bit(std::strerror(savedErrno));
    }
    return QString::fromUtf8(mosquitto_strerror(rc));
}

} // namespace

MqttConnection::MqttConnection(const Settings& settings, QObject* parent)
    : QObject(parent), settings_(settings) {
    retryTimer_.setSingleShot(true);
    connect(&retryTimer_, &QTimer::timeout, this, &MqttConnection::connectNow);
    miscTimer_.setInterval(kMiscIntervalMs);
    connect(&miscTimer_, &QTimer::timeout, this, [this] {
        if (socket_ >= 0) {
            sync(mosquitto_loop_misc(mosq_));
        }
    });
}

MqttConnection::~MqttConnection() {
    readNotifier_.reset();
    writeNotifier_.reset();
    if (mosq_) {
        mosquitto_destroy(mosq_);
    }
}

bool MqttConnection::start(QString* error) {
    initLibrary();
    mosq_ = mosquitto_new(settings_.clientId.toUtf8().constData(), true, this);
    if (!mosq_) {
        *error = QStringLiteral("cannot make the MQTT client: %1").arg(describe(MOSQ_ERR_ERRNO, errno));
        return false;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(mosq_, &MqttConnection::onConnect);
    mosquitto_publish_callback_set(mosq_, &MqttConnection::onPublish);
    mosquitto_message_callback_set(mosq_, &MqttConnection::onMessage);

    int rc = mosquitto_will_set(mosq_, settings_.willTopic.constData(), int(settings_.willPayload.size()),
                                settings_.willPayload.constData(), settings_.willQos, settings_.willRetain);
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = QStringLiteral("cannot set the last will: %1").arg(describe(rc, errno));
        return false;
    }
    if (!settings_.username.isEmpty()) {
        const QByteArray user = settings_.username.toUtf8();
        const QByteArray password = settings_.password.toUtf8();
        rc = mosquitto_username_pw_set(mosq_, user.constData(),
                                       settings_.password.isEmpty() ? nullptr : password.constData());
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = QStringLiteral("cannot set the user name: %1").arg(describe(rc, errno));
            return false;
        }
    }
    if (!settings_.caFile.isEmpty()) {
        rc = mosquitto_tls_set(mosq_, settings_.caFile.toLocal8Bit().constData(), nullptr, nullptr, nullptr,
                               nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = QStringLiteral("cannot use %1 for TLS: %2").arg(settings_.caFile, describe(rc, errno));
            return false;
        }
    }
    miscTimer_.start();
    connectNow();
    return true;
}

void MqttConnection::connectNow() {
    if (stopping_) {
        return;
    }
    // The old socket is closed (and its number may come back) inside the call below.
    readNotifier_.reset();
    writeNotifier_.reset();
    socket_ = -1;
    const int rc = mosquitto_connect_async(mosq_, settings_.host.toUtf8().constData(), settings_.port,
                                           settings_.keepaliveS);
    const int savedErrno = errno;
    if (rc != MOSQ_ERR_SUCCESS) {
        lose(describe(rc, savedErrno));
        return;
    }
    sync(rc);
}

void MqttConnection::sync(int rc) {
    const int fd = mosquitto_socket(mosq_);
    if (fd != socket_) {
        // Dropped later, not here: this may run inside one of the notifiers' own signals.
        for (auto* notifier : {readNotifier_.release(), writeNotifier_.release()}) {
            if (notifier) {
                notifier->setEnabled(false);
                notifier->deleteLater();
            }
        }
        socket_ = fd;
        if (fd >= 0) {
            readNotifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
            writeNotifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
            connect(readNotifier_.get(), &QSocketNotifier::activated, this,
                    [this] { sync(mosquitto_loop_read(mosq_, 1)); });
            connect(writeNotifier_.get(), &QSocketNotifier::activated, this, [this] {
                sync(mosquitto_loop_write(mosq_, 1));
                emit progressed();
            });
        }
    }
    if (fd < 0) {
        if (!retryTimer_.isActive()) {
            lose(!refusal_.isEmpty() ? refusal_
                                     : describe(rc == MOSQ_ERR_SUCCESS ? MOSQ_ERR_NO_CONN : rc, errno));
        }
        return;
    }
    writeNotifier_->setEnabled(mosquitto_want_write(mosq_));
}

void MqttConnection::lose(const QString& reason) {
    const bool was = connected_;
    connected_ = false;
    unacknowledged_.clear();
    refusal_.clear();
    if (was && !stopping_) {
        qCWarning(lcGateway).noquote() << QStringLiteral("broker %1:%2: connection lost (%3)")
                                              .arg(settings_.host)
                                              .arg(settings_.port)
                                              .arg(reason);
        emit disconnected(reason);
    } else if (!stopping_ && reason != lastFailure_) {
        qCWarning(lcGateway).noquote() << QStringLiteral("broker %1:%2: cannot connect (%3), trying again")
                                              .arg(settings_.host)
                                              .arg(settings_.port)
                                              .arg(reason);
    }
    lastFailure_ = reason;
    emit progressed();
    if (stopping_) {
        return;
    }
    retryTimer_.start(retryDelayMs_);
    retryDelayMs_ = std::min(retryDelayMs_ * 2, kLastRetryMs);
}

bool MqttConnection::publish(const QByteArray& topic, const QByteArray& payload, int qos, bool retain) {
    if (!connected_) {
        return false;
    }
    int mid = 0;
    const int rc = mosquitto_publish(mosq_, &mid, topic.constData(), int(payload.size()), payload.constData(),
                                     qos, retain);
    if (rc != MOSQ_ERR_SUCCESS) {
        return false; // a broken connection shows on the socket next
    }
    if (qos > 0) {
        unacknowledged_.insert(mid);
    }
    if (writeNotifier_) {
        writeNotifier_->setEnabled(mosquitto_want_write(mosq_));
    }
    return true;
}

bool MqttConnection::subscribe(const QByteArray& pattern, int qos) {
    if (!connected_) {
        return false;
    }
    const int rc = mosquitto_subscribe(mosq_, nullptr, pattern.constData(), qos);
    if (writeNotifier_) {
        writeNotifier_->setEnabled(mosquitto_want_write(mosq_));
    }
    return rc == MOSQ_ERR_SUCCESS;
}

bool MqttConnection::isIdle() const {
    return unacknowledged_.isEmpty() && (!mosq_ || socket_ < 0 || !mosquitto_want_write(mosq_));
}

void MqttConnection::disconnectFromBroker() {
    stopping_ = true;
    retryTimer_.stop();
    if (mosq_ && socket_ >= 0) {
        sync(mosquitto_disconnect(mosq_));
    }
}

void MqttConnection::onConnect(mosquitto*, void* self, int rc) {
    auto* that = static_cast<MqttConnection*>(self);
    if (rc != 0) {
        // The broker closes the connection next; the reason is reported then.
        that->refusal_ = QString::fromUtf8(mosquitto_connack_string(rc));
        return;
    }
    that->connected_ = true;
    that->retryDelayMs_ = kFirstRetryMs;
    that->lastFailure_.clear();
    qCInfo(lcGateway).noquote()
        << QStringLiteral("broker %1:%2: connected").arg(that->settings_.host).arg(that->settings_.port);
    emit that->connected();
}

void MqttConnection::onPublish(mosquitto*, void* self, int mid) {
    auto* that = static_cast<MqttConnection*>(self);
    that->unacknowledged_.remove(mid);
    emit that->progressed();
}

void MqttConnection::onMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto* that = static_cast<MqttConnection*>(self);
    emit that->messageReceived(QByteArray(message->topic),
                               QByteArray(static_cast<const char*>(message->payload), message->payloadlen),
                               message->retain);
}

} // namespace varnok::gateway
