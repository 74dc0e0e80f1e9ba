/*
 * Runs one libmosquitto MQTT 5 client on the Qt event loop. start() configures the client and
 * calls connectNow(), which runs the blocking connect on a detached thread. That thread shares a
 * mutex-guarded Shared block with the connection and posts onAttemptDone() back to the event loop.
 * After every libmosquitto call, sync() follows the client's socket with notifiers; a socket that
 * disappears leads to lose(), which reports the failure and arms the retry timer. The static
 * callbacks run inside loop_read/loop_write on the event loop and turn libmosquitto events into
 * signals.
 */
#include "gateway/mqtt_connection.h"

#include "gateway/gateway_log.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <thread>

namespace varnok::gateway {

namespace {

// The retry delay starts here and doubles after each loss, capped at the last value: 500, 1000,
// 2000, 4000, 8000, then 10000 ms until a connection succeeds.
constexpr int kFirstRetryMs = 500;
constexpr int kLastRetryMs = 10000;
// How often mosquitto_loop_misc runs, which drives libmosquitto's keep-alive and timeouts.
constexpr int kMiscIntervalMs = 1000;

// The function-local static makes mosquitto_lib_init run once per process, however many
// connections call start().
void initLibrary() {
    struct Library {
        Library() { mosquitto_lib_init(); }
    };
    // Not cleaned up at exit: an attempt still waiting for the resolver then may yet use the library.
    static Library library;
}

} // namespace

// libmosquitto's client, with whoever owns it now: the connection, or an attempt running on its thread. A
// connection destroyed during an attempt leaves the client to the attempt to free when it returns.
struct MqttConnection::Shared {
    // Guards all three fields below, which the event loop thread and an attempt thread both read
    // and write.
    std::mutex mutex;
    MqttConnection* owner = nullptr; // null once the connection is gone
    mosquitto* mosq = nullptr;
    // True from connectNow() until the attempt thread returns; while true, the destructor leaves
    // freeing the client to that thread.
    bool attemptRunning = false;
};

MqttConnection::MqttConnection(const Settings& settings, QObject* parent)
    : QObject(parent), settings_(settings), shared_(std::make_shared<Shared>()) {
    shared_->owner = this;
    // Single-shot, because lose() restarts it with a new delay each time.
    retryTimer_.setSingleShot(true);
    connect(&retryTimer_, &QTimer::timeout, this, &MqttConnection::connectNow);
    miscTimer_.setInterval(kMiscIntervalMs);
    connect(&miscTimer_, &QTimer::timeout, this, [this] {
        // Skipped while an attempt runs, since the attempt thread is then using the client.
        if (socket_ >= 0 && !attempting_) {
            sync(mosquitto_loop_misc(mosq_));
        }
    });
}

MqttConnection::~MqttConnection() {
    readNotifier_.reset();
    writeNotifier_.reset();
    // Owner is cleared under the lock, so an attempt thread never posts to a destroyed connection,
    // and exactly one side frees the client.
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->owner = nullptr;
    if (!shared_->attemptRunning && shared_->mosq) {
        mosquitto_destroy(shared_->mosq);
        shared_->mosq = nullptr;
    }
}

// The caller passes errno saved right after the failing call, because later calls may overwrite
// it.
QString MqttConnection::describe(int rc, int savedErrno) const {
    if (rc == MOSQ_ERR_ERRNO) {
        return QString::fromLocal8Bit(std::strerror(savedErrno));
    }
    if (rc == MOSQ_ERR_EAI) {
        return QStringLiteral("the name %1 cannot be resolved").arg(settings_.host);
    }
    return QString::fromUtf8(mosquitto_strerror(rc));
}

bool MqttConnection::start(QString* error) {
    initLibrary();
    // Without a session expiry the broker starts a clean session at every connection.
    mosq_ = mosquitto_new(settings_.clientId.toUtf8().constData(), settings_.sessionExpiryS == 0, this);
    // On any failure below, the client is already in shared_, so the destructor still frees it.
    if (!mosq_) {
        *error = QStringLiteral("cannot make the MQTT client: %1").arg(describe(MOSQ_ERR_ERRNO, errno));
        return false;
    }
    shared_->mosq = mosq_;
    // Must precede connecting; the callbacks set next are the v5 variants that receive properties.
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(mosq_, &MqttConnection::onConnect);
    mosquitto_publish_callback_set(mosq_, &MqttConnection::onPublish);
    mosquitto_message_v5_callback_set(mosq_, &MqttConnection::onMessage);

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
        // Only a CA file is given: the broker's certificate is verified, and no client certificate
        // is presented.
        rc = mosquitto_tls_set(mosq_, settings_.caFile.toLocal8Bit().constData(), nullptr, nullptr, nullptr,
                               nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = QStringLiteral("cannot use %1 for TLS: %2").arg(settings_.caFile, describe(rc, errno));
            return false;
        }
    }
    // Harmless before a socket exists: its lambda checks socket_.
    miscTimer_.start();
    connectNow();
    return true;
}

void MqttConnection::connectNow() {
    // A retry timeout that arrives while an attempt runs, or after disconnectFromBroker(), is
    // dropped here.
    if (stopping_ || attempting_) {
        return;
    }
    // The old socket is closed (and its number may come back) inside the attempt.
    readNotifier_.reset();
    writeNotifier_.reset();
    socket_ = -1;
    // Set before the thread starts, so the misc timer, disconnectFromBroker() and isIdle() keep
    // off the client.
    attempting_ = true;
    {
        const std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->attemptRunning = true;
    }
    // The attempt: the name lookup and the TCP connect wait on this thread, not on the event loop. Then
    // libmosquitto makes the socket non-blocking and queues CONNECT (with the session expiry, which only its
    // waiting connect call takes); TLS goes on from the event loop.
    std::thread([shared = shared_, host = settings_.host.toUtf8(), port = settings_.port,
                 keepalive = settings_.keepaliveS, expiry = settings_.sessionExpiryS] {
        // The expiry property is added only when positive and is freed right after the call.
        mosquitto_property* properties = nullptr;
        if (expiry > 0) {
            mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL, uint32_t(expiry));
        }
        const int rc =
            mosquitto_connect_bind_v5(shared->mosq, host.constData(), port, keepalive, nullptr, properties);
        // Saved before the property free and the lock, which could change errno.
        const int savedErrno = errno;
        mosquitto_property_free_all(&properties);
        const std::lock_guard<std::mutex> lock(shared->mutex);
        shared->attemptRunning = false;
        // The connection was destroyed during the attempt, and its destructor skipped the client,
        // so it is freed here.
        if (!shared->owner) {
            mosquitto_destroy(shared->mosq);
            shared->mosq = nullptr;
            return;
        }
        MqttConnection* owner = shared->owner;
        // Posted while the lock is held, so the owner cannot be destroyed between the check and
        // the post.
        QMetaObject::invokeMethod(
            owner, [owner, rc, savedErrno] { owner->onAttemptDone(rc, savedErrno); }, Qt::QueuedConnection);
    }).detach();
}

void MqttConnection::onAttemptDone(int rc, int savedErrno) {
    // Cleared first, so that lose() and sync() below may use the client again.
    attempting_ = false;
    if (rc != MOSQ_ERR_SUCCESS) {
        lose(describe(rc, savedErrno));
        return;
    }
    const int fd = mosquitto_socket(mosq_);
    if (fd >= 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); // as libmosquitto leaves it; made sure
    }
    if (stopping_) {
        // Without sync() no notifiers are installed, so nothing more is sent on this socket.
        return; // closed when the connection goes
    }
    // Creates the notifiers for the new socket and enables writing, since CONNECT is queued.
    sync(rc);
}

void MqttConnection::sync(int rc) {
    const int fd = mosquitto_socket(mosq_);
    // A changed descriptor, including one that became -1, replaces both notifiers.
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
        // An armed retry timer means lose() already ran for this loss. A rc of success with no
        // socket is reported as "no connection", for example after the broker closes the socket
        // following a DISCONNECT.
        if (!retryTimer_.isActive()) {
            lose(!refusal_.isEmpty() ? refusal_
                                     : describe(rc == MOSQ_ERR_SUCCESS ? MOSQ_ERR_NO_CONN : rc, errno));
        }
        return;
    }
    // Write readiness is watched only while libmosquitto has output queued; otherwise a writable
    // socket would fire continuously.
    writeNotifier_->setEnabled(mosquitto_want_write(mosq_));
}

void MqttConnection::lose(const QString& reason) {
    // A loss after a connection is warned and signalled each time. A failed attempt goes through
    // repeats_, keyed by its reason.
    const bool was = connected_;
    connected_ = false;
    // Unacknowledged QoS messages are forgotten, so isIdle() does not wait on a connection that is
    // gone.
    unacknowledged_.clear();
    refusal_.clear();
    if (was && !stopping_) {
        qCWarning(lcGateway).noquote() << QStringLiteral("broker %1:%2: connection lost (%3)")
                                              .arg(settings_.host)
                                              .arg(settings_.port)
                                              .arg(reason);
        emit disconnected(reason);
    } else if (!stopping_) {
        if (!lastFailure_.isEmpty() && lastFailure_ != reason) {
            repeats_.forget(lastFailure_);
        }
        lastFailure_ = reason;
        repeats_.warn(reason, QStringLiteral("broker %1:%2: cannot connect (%3), trying again")
                                  .arg(settings_.host)
                                  .arg(settings_.port)
                                  .arg(reason));
    }
    // attemptEnded(false) marks only the end of an attempt; a lost connection had already ended
    // its attempt with true.
    if (!was) {
        emit attemptEnded(false);
    }
    emit progressed();
    if (stopping_) {
        return;
    }
    // Armed with the current delay, then doubled for the next loss; onConnect resets it.
    retryTimer_.start(retryDelayMs_);
    retryDelayMs_ = std::min(retryDelayMs_ * 2, kLastRetryMs);
}

bool MqttConnection::publish(const QByteArray& topic, const QByteArray& payload, int qos, bool retain) {
    if (!connected_) {
        return false;
    }
    int mid = 0;
    // libmosquitto fills `mid`; onPublish later removes it from unacknowledged_.
    const int rc = mosquitto_publish(mosq_, &mid, topic.constData(), int(payload.size()), payload.constData(),
                                     qos, retain);
    if (rc != MOSQ_ERR_SUCCESS) {
        return false; // a broken connection shows on the socket next
    }
    ++publications_;
    if (qos > 0) {
        unacknowledged_.insert(mid);
    }
    if (writeNotifier_) {
        // publish() only queues the message, so writing is enabled for it here.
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
    // With no client, an attempt running, or no socket, queued output cannot be written and does
    // not count against idleness.
    return unacknowledged_.isEmpty() &&
           (!mosq_ || attempting_ || socket_ < 0 || !mosquitto_want_write(mosq_));
}

void MqttConnection::disconnectFromBroker() {
    // Set first, so that the lose() reached through sync() neither logs nor re-arms the retry
    // timer.
    stopping_ = true;
    retryTimer_.stop();
    // While an attempt runs nothing is sent; onAttemptDone() then sees stopping_ and leaves the
    // socket alone.
    if (mosq_ && socket_ >= 0 && !attempting_) {
        sync(mosquitto_disconnect(mosq_));
    }
}

void MqttConnection::onConnect(mosquitto*, void* self, int rc, int, const mqtt5__property*) {
    auto* that = static_cast<MqttConnection*>(self);
    if (rc != 0) {
        // The broker closes the connection next; the reason is reported then.
        that->refusal_ = QString::fromUtf8(mosquitto_reason_string(rc));
        return;
    }
    that->connected_ = true;
    ++that->connections_;
    // A success resets the backoff and the failure tracking, so the next failure is logged afresh.
    that->retryDelayMs_ = kFirstRetryMs;
    that->repeats_.forget(that->lastFailure_);
    that->lastFailure_.clear();
    qCInfo(lcGateway).noquote()
        << QStringLiteral("broker %1:%2: connected").arg(that->settings_.host).arg(that->settings_.port);
    emit that->attemptEnded(true);
    emit that->connected();
}

void MqttConnection::onPublish(mosquitto*, void* self, int mid) {
    auto* that = static_cast<MqttConnection*>(self);
    // Removing an id that is not present, as for QoS 0, changes nothing.
    that->unacknowledged_.remove(mid);
    emit that->progressed();
}

void MqttConnection::onMessage(mosquitto*, void* self, const mosquitto_message* message,
                               const mqtt5__property* properties) {
    auto* that = static_cast<MqttConnection*>(self);
    uint32_t expiry = 0;
    const bool expires = mosquitto_property_read_int32(properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiry,
                                                       false) != nullptr;
    emit that->messageReceived(QByteArray(message->topic),
                               QByteArray(static_cast<const char*>(message->payload), message->payloadlen),
                               message->retain, expires ? int(std::min<uint32_t>(expiry, INT_MAX)) : -1);
}

} // namespace varnok::gateway
