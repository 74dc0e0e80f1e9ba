// varnok-gateway: the controllers on this machine's serial lines, published to an MQTT broker.
//   varnok-gateway CONFIG.json          run until SIGTERM or SIGINT (then "offline" and exit code 0)
//   varnok-gateway --check CONFIG.json  read the configuration only
// Exit code 2: the command line or the configuration is wrong, and nothing was started.

#include "gateway/gateway.h"
#include "gateway/gateway_config.h"

#include <varnok/version.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

// SIGTERM and SIGINT reach the event loop through a socket pair, so that the handler does nothing else.
bool catchStopSignals() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0) {
        return false;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

void print(const QString& line) {
    std::fprintf(stderr, "varnok-gateway: %s\n", qUtf8Printable(line));
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("varnok-gateway"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VARNOK_VERSION_STRING));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Polls the IDEC controllers on this machine's serial lines and publishes their values to "
        "an MQTT broker; carries out writes that come from it."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption({QStringLiteral("check"), QStringLiteral("Read the configuration, report, and exit.")});
    parser.addPositionalArgument(QStringLiteral("CONFIG"), QStringLiteral("The configuration file (JSON)."));
    parser.process(app);
    if (parser.positionalArguments().size() != 1) {
        print(QStringLiteral("usage: varnok-gateway [--check] CONFIG.json"));
        return 2;
    }

    const QString path = parser.positionalArguments().first();
    QString password;
    const varnok::gateway::ConfigResult loaded = varnok::gateway::loadConfig(path, &password);
    if (!loaded.errors.isEmpty()) {
        for (const QString& error : loaded.errors) {
            print(QStringLiteral("%1: %2").arg(path, error));
        }
        return 2;
    }
    if (parser.isSet(QStringLiteral("check"))) {
        print(QStringLiteral("%1: good").arg(path));
        return 0;
    }

    // A broker that goes away must not end the program through a write on its socket.
    std::signal(SIGPIPE, SIG_IGN);
    if (!catchStopSignals()) {
        print(QStringLiteral("cannot catch SIGTERM and SIGINT"));
        return 1;
    }
    varnok::gateway::Gateway gateway(loaded.config, password);
    QSocketNotifier stopNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &gateway, [&] {
        char bytes[16];
        while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
        }
        gateway.shutdown();
    });
    QObject::connect(&gateway, &varnok::gateway::Gateway::finished, &app, [] { QCoreApplication::exit(0); });
    QString error;
    if (!gateway.start(&error)) {
        print(error);
        return 1;
    }
    return app.exec();
}
