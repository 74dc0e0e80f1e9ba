/*
 * Runs the real parts a gateway test talks to: a mosquitto process on a loopback port, a
 * libmosquitto subscriber that records what it is delivered, and the varnok-gateway program as a
 * child process. Broker writes a configuration into its temporary directory, starts mosquitto on
 * it, and makes plain TCP connects until the port answers; stop escalates from SIGTERM to SIGKILL.
 * Recorder runs libmosquitto's network thread, whose callbacks subscribe on each accepted connect
 * and append messages under a mutex that every reader also takes, so tests read copies while the
 * thread keeps writing. GatewayProcess writes JSON to a temporary file, passes its path as the
 * last argument, and collects standard error cumulatively.
 */
#include "broker.h"

#include "recording_host.h"
#include "sim_process.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QThread>
#include <mosquitto.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace varnok::test {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// True only when a TCP connect to the loopback port completes, which is how Broker::start tells
// that mosquitto has opened its listener; the socket is closed at once either way.
bool accepting(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// The effective user's name, which goes into the configuration's user line; "root" when the
// password database has no entry for the uid.
QString userName() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QStringLiteral("root");
}

// The function-local static is initialised on the first call only, and C++ makes that
// initialisation thread-safe, so mosquitto_lib_init runs once per process.
void initLibrary() {
    static const int done = mosquitto_lib_init();
    (void)done;
}

} // namespace

// Binds to port 0 so the kernel picks a port, then reads the port back with getsockname; 0 is
// returned when bind or getsockname fails. The socket is closed before returning, so nothing
// listens there afterwards.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// ---------------------------------------------------------------------------------------------------------
// Broker

Broker::~Broker() {
    stop();
}

bool Broker::start(QString* error, int port, const QString& more) {
    // A positive port is kept, which lets a restart reuse the old port; zero or a negative value
    // picks a fresh one.
    port_ = port > 0 ? port : freePort();
    const QString path = dir_.filePath(QStringLiteral("mosquitto.conf"));
    QFile conf(path);
    // A failed temporary directory and an unopenable file both end here, before any process
    // exists.
    if (!dir_.isValid() || !conf.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    // mosquitto started as root changes to the user its configuration names: the test's own user.
    conf.write(QStringLiteral("listener %1 127.0.0.1\nallow_anonymous true\npersistence false\nuser %2\n%3")
                   .arg(port_)
                   .arg(userName(), more)
                   .toUtf8());
    // Closed before mosquitto starts, so the whole configuration is on disk when mosquitto reads
    // it.
    conf.close();
    // Merged channels put mosquitto's log on the stream that readAll returns, and that log becomes
    // the error text below.
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(QStringLiteral("mosquitto"), {QStringLiteral("-c"), path});
    if (!process_.waitForStarted(10000)) {
        *error = QStringLiteral("cannot start mosquitto: %1").arg(process_.errorString());
        return false;
    }
    const bool up =
        waitFor([this] { return accepting(port_) || process_.state() == QProcess::NotRunning; }, 15000);
    // An exited mosquitto fails even when the port answered, because that listener cannot be this
    // broker.
    if (!up || process_.state() == QProcess::NotRunning) {
        *error = QStringLiteral("mosquitto does not listen on %1: %2")
                     .arg(port_)
                     .arg(QString::fromLocal8Bit(process_.readAll()));
        // A broker that started but never listened is ended here, so a failed start leaves no
        // process behind.
        stop();
        return false;
    }
    return true;
}

void Broker::stop() {
    // The early return makes stop harmless to call twice, as happens after start's failure path
    // when the destructor runs.
    if (process_.state() == QProcess::NotRunning) {
        return;
    }
    process_.terminate();
    // mosquitto gets 5000 ms to end on SIGTERM before SIGKILL, and another 5000 ms after it.
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Recorder

Recorder::~Recorder() {
    stop();
}

bool Recorder::start(int port, const QByteArray& pattern, QString* error) {
    // Must come before mosquitto_new; repeated calls do nothing.
    initLibrary();
    pattern_ = pattern;
    // A null id with clean session true gives a generated id and no stored session. Passing this
    // as user data is how the static callbacks find their Recorder.
    mosq_ = mosquitto_new(nullptr, true, this);
    if (!mosq_) {
        *error = QStringLiteral("mosquitto_new failed");
        return false;
    }
    mosquitto_connect_callback_set(mosq_, &Recorder::onConnect);
    mosquitto_subscribe_callback_set(mosq_, &Recorder::onSubscribe);
    mosquitto_message_callback_set(mosq_, &Recorder::onMessage);
    // Reconnects every second, with no growing delay, after the broker goes away; onConnect then
    // subscribes again.
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    // The CONNACK, and with it onConnect, is handled by the network thread that
    // mosquitto_loop_start starts next.
    int rc = mosquitto_connect(mosq_, "127.0.0.1", port, 30);
    if (rc == MOSQ_ERR_SUCCESS) {
        rc = mosquitto_loop_start(mosq_);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = QStringLiteral("subscriber: %1").arg(QString::fromUtf8(mosquitto_strerror(rc)));
        return false;
    }
    // Waits until onSubscribe has counted a grant, so a test that publishes after start returns
    // does not race the subscription.
    if (!waitFor([this] { return subscriptions() > 0; }, 10000)) {
        *error = QStringLiteral("subscriber: no subscription granted");
        return false;
    }
    return true;
}

// Does nothing when never started or already stopped. Disconnect comes first, so the loop thread,
// stopped with force false, can end by itself.
void Recorder::stop() {
    if (!mosq_) {
        return;
    }
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
}

void Recorder::onConnect(mosquitto* mosq, void* self, int rc) {
    // Runs on the network thread after each CONNACK; rc 0 means accepted. Subscribing here rather
    // than in start renews the QoS 1 subscription after every reconnect.
    if (rc == 0) {
        mosquitto_subscribe(mosq, nullptr, static_cast<Recorder*>(self)->pattern_.constData(), 1);
    }
}

void Recorder::onSubscribe(mosquitto*, void* self, int, int, const int*) {
    auto* that = static_cast<Recorder*>(self);
    const std::lock_guard<std::mutex> lock(that->mutex_);
    // One grant per connection, so a value of 2 means the subscriber reconnected and subscribed
    // again.
    ++that->subscriptions_;
}

void Recorder::onMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto* that = static_cast<Recorder*>(self);
    const std::lock_guard<std::mutex> lock(that->mutex_);
    // Topic, payload and retain flag are copied into owned QByteArrays. The payload is taken by
    // payloadlen, so zero bytes inside it are kept.
    that->messages_.push_back({QByteArray(message->topic),
                               QByteArray(static_cast<const char*>(message->payload), message->payloadlen),
                               message->retain});
}

std::vector<Recorder::Message> Recorder::messages() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so callers can iterate while the network thread keeps appending.
    return messages_;
}

std::vector<Recorder::Message> Recorder::on(const QByteArray& topic) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Message> out;
    for (const Message& m : messages_) {
        // Exact topic equality, not MQTT wildcard matching.
        if (m.topic == topic) {
            out.push_back(m);
        }
    }
    return out;
}

std::optional<QByteArray> Recorder::last(const QByteArray& topic) const {
    const std::vector<Message> all = on(topic);
    // nullopt means nothing ever arrived on the topic, which tests can tell apart from an empty
    // payload.
    if (all.empty()) {
        return std::nullopt;
    }
    return all.back().payload;
}

int Recorder::subscriptions() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return subscriptions_;
}

void Recorder::clear() {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Only messages are dropped; subscriptions_ keeps counting, so waits on subscriptions() still
    // see earlier grants.
    messages_.clear();
}

bool Recorder::publish(const QByteArray& topic, const QByteArray& payload, bool retain) {
    // QoS 1 with no message id wanted; true means libmosquitto accepted the message for sending,
    // not that the broker has it.
    return mosquitto_publish(mosq_, nullptr, topic.constData(), int(payload.size()), payload.constData(), 1,
                             retain) == MOSQ_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------
// The gateway program

QString gatewayProgram() {
    return testProgram(QStringLiteral("varnok-gateway"), QStringLiteral(VARNOK_GATEWAY_PATH));
}

GatewayProcess::~GatewayProcess() {
    // Unlike Broker::stop, the gateway is killed outright with SIGKILL, then waited for up to 5000
    // ms.
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

bool GatewayProcess::writeConfig(const QByteArray& json) {
    QFile file(configPath());
    // False when the temporary directory is invalid, the file cannot be opened, or fewer bytes
    // were written than json holds.
    return dir_.isValid() && file.open(QIODevice::WriteOnly) && file.write(json) == json.size();
}

bool GatewayProcess::start(const QByteArray& json, QString* error, const QStringList& extraArguments,
                           const QStringList& environment) {
    if (!writeConfig(json)) {
        *error = QStringLiteral("cannot write %1").arg(configPath());
        return false;
    }
    // Standard error of an earlier run is dropped, so standardError and linesWith report this run
    // only.
    stderr_.clear();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& variable : environment) {
        // Each entry is split at its first '=': "A=b=c" sets A to "b=c", overriding the inherited
        // value.
        const qsizetype equals = variable.indexOf(QLatin1Char('='));
        env.insert(variable.left(equals), variable.mid(equals + 1));
    }
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    // The configuration path is always the last argument, after extra ones such as --check.
    process_.start(gatewayProgram(), extraArguments + QStringList{configPath()});
    if (!process_.waitForStarted(10000)) {
        *error = QStringLiteral("cannot start %1: %2").arg(gatewayProgram(), process_.errorString());
        return false;
    }
    return true;
}

int GatewayProcess::signal(int number) {
    if (process_.state() == QProcess::NotRunning) {
        return -1;
    }
    ::kill(static_cast<pid_t>(process_.processId()), number);
    return wait();
}

void GatewayProcess::kill(int number) {
    if (process_.state() != QProcess::NotRunning) {
        ::kill(static_cast<pid_t>(process_.processId()), number);
    }
}

int GatewayProcess::wait() {
    // A process that has already ended skips the wait and reports its stored exit status;
    // otherwise the limit is 15000 ms.
    if (process_.state() != QProcess::NotRunning && !process_.waitForFinished(15000)) {
        return -1;
    }
    // A crash or a fatal signal gives -1 rather than an exit code.
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
}

QString GatewayProcess::standardError() {
    // readAllStandardError hands out each byte once, so new output is appended to stderr_ to keep
    // the full text across calls.
    stderr_ += process_.readAllStandardError();
    return QString::fromUtf8(stderr_);
}

int GatewayProcess::linesWith(const QString& text) {
    int count = 0;
    // Counts lines, not occurrences: a line holding the text twice counts once.
    for (const QString& line : standardError().split(QLatin1Char('\n'))) {
        count += line.contains(text) ? 1 : 0;
    }
    return count;
}

QList<int> descriptorsOn(qint64 pid, const QString& path) {
    QList<int> out;
    // Each /proc/<pid>/fd entry is a symbolic link to the open file. Comparing against the
    // canonical path lets a relative or symlinked path match.
    const QString target = QFileInfo(path).canonicalFilePath();
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    // System also lists links whose targets are not files on disk, such as sockets and pipes.
    for (const QString& name : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        if (QFileInfo(fds.filePath(name)).symLinkTarget() == target) {
            out << name.toInt();
        }
    }
    // Ascending order, so tests can compare against a fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace varnok::test
