/*
 * Runs the Gateway as a service: it forwards readiness and a status summary to the ServiceNotifier
 * and turns SIGTERM, SIGINT and SIGHUP into calls on the event loop. The constructor only wires up
 * signals and slots. start then creates the socket pair, installs the handlers, watches the read
 * end, and last starts the gateway. stopping_ is set by the first stop signal. From then on it
 * suppresses ready and status notices and refuses reloads.
 */
#include "gateway/service.h"

#include "gateway/gateway.h"
#include "gateway/gateway_log.h"
#include "gateway/service_notifier.h"

#include <QSocketNotifier>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace varnok::gateway {

namespace {

// A socket pair shared by the handler and the notifier: [0] is read on the event loop, [1] is
// written from signal context.
int signalPipe[2] = {-1, -1};

void onSignalCaught(int number) {
    const char byte = char(number);
    // Only a one-byte write happens here, because a signal handler may interrupt any code. The
    // write end is non-blocking, so a full buffer loses the byte rather than hanging the handler.
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

} // namespace

Service::Service(const QString& configPath, const GatewayConfig& config, const QString& password,
                 QObject* parent)
    : QObject(parent), configPath_(configPath), gateway_(std::make_unique<Gateway>(config, password)),
      notifier_(std::make_unique<ServiceNotifier>()) {
    connect(gateway_.get(), &Gateway::finished, this, &Service::finished);
    connect(gateway_.get(), &Gateway::ready, this, [this] {
        if (!stopping_) {
            notifier_->ready(summary());
        }
    });
    statusTimer_.setInterval(1000);
    connect(&statusTimer_, &QTimer::timeout, this, [this] {
        if (!stopping_) {
            notifier_->status(summary());
        }
    });
}

Service::~Service() = default;

QString Service::summary() const {
    return statusSummary(gateway_->status());
}

bool Service::start(QString* error) {
    // The pair is created only once; a later start reuses it.
    if (signalPipe[0] < 0 &&
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0) {
        *error = QStringLiteral("cannot make the signal socket pair");
        return false;
    }
    struct sigaction action {};
    action.sa_handler = onSignalCaught;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls interrupted by these signals resume instead of failing.
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        if (::sigaction(number, &action, nullptr) != 0) {
            *error = QStringLiteral("cannot catch SIGTERM, SIGINT and SIGHUP");
            return false;
        }
    }
    signals_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(signals_, &QSocketNotifier::activated, this, [this] {
        char numbers[16];
        ssize_t n = 0;
        // The read end is non-blocking, so the loop drains every pending byte and stops when read
        // returns 0 or -1. Each byte is one signal number.
        while ((n = ::read(signalPipe[0], numbers, sizeof numbers)) > 0) {
            for (ssize_t i = 0; i < n; ++i) {
                onSignal(numbers[i]);
            }
        }
    });
    if (!gateway_->start(error)) {
        return false;
    }
    // The once-a-second STATUS timer runs only when systemd is listening.
    if (notifier_->enabled()) {
        statusTimer_.start();
    }
    return true;
}

void Service::onSignal(int number) {
    if (number == SIGHUP) {
        reload();
        return;
    }
    // A second stop signal does nothing. Shutdown starts once, and finished() is relayed from the
    // gateway when it ends.
    if (!stopping_) {
        stopping_ = true;
        statusTimer_.stop();
        notifier_->stopping(QStringLiteral("stopping: publishing \"offline\""));
        gateway_->shutdown();
    }
}

void Service::reload() {
    if (stopping_) {
        return;
    }
    notifier_->reloading(QStringLiteral("reloading %1").arg(configPath_));
    QString password;
    // The password comes with the newly loaded file. On errors the gateway keeps its running
    // configuration and is only told that the reload was refused.
    const ConfigResult loaded = loadConfig(configPath_, &password);
    if (!loaded.errors.isEmpty()) {
        for (const QString& error : loaded.errors) {
            qCWarning(lcGateway).noquote() << QStringLiteral("reload: %1: %2").arg(configPath_, error);
        }
        qCWarning(lcGateway).noquote()
            << QStringLiteral("reload: %1 has errors; running on unchanged").arg(configPath_);
        gateway_->reloadRefused();
    } else {
        qCInfo(lcGateway).noquote()
            << QStringLiteral("reload: %1: %2").arg(configPath_, gateway_->reload(loaded.config, password));
    }
    // READY=1 follows both outcomes, ending the RELOADING=1 state sent above.
    notifier_->ready(summary());
}

} // namespace varnok::gateway
