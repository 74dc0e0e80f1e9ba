// varnok-gateway: the controllers on this machine's serial lines, published to an MQTT broker.
//   varnok-gateway CONFIG.json          run until SIGTERM or SIGINT (then "offline" and exit code 0)
//   varnok-gateway --check CONFIG.json  read the configuration only
// Exit code 2: the command line or the configuration is wrong, and nothing was started; 1: it could not
// start.

#include "gateway/gateway.h"
#include "gateway/gateway_config.h"

#include "core/messages.h"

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

const char* const kUsage = "usage: varnok-gateway [--check] CONFIG.json";

const char* const kExitCodes = R"(
Exit codes:
  0  ended by SIGTERM or SIGINT ("offline" published), or --check found no error
  1  the gateway could not start
  2  a bad argument, or the configuration has errors; nothing was started)";

// One line on standard error with the program's prefix; over-long arguments (the path of the
// configuration, say) are cut.
void print(const QString& line) {
    const QString text = varnok::withArgumentsCut(line, QCoreApplication::arguments());
    std::fprintf(stderr, "varnok-gateway: %s\n", qUtf8Printable(text));
}

// A bad argument: what was wrong and the usage line.
int badArgument(const QString& message) {
    print(message);
    std::fprintf(stderr, "%s\n", kUsage);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    // Whatever Qt reports on standard error, from the start on, carries the program's one prefix too.
    qSetMessagePattern(QStringLiteral("varnok-gateway: %{message}"));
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
    // Not process(): it ends the program with exit code 1 on an unknown option, where every bad argument
    // is 2.
    if (!parser.parse(QCoreApplication::arguments())) {
        return badArgument(parser.errorText());
    }
    if (parser.isSet(QStringLiteral("help"))) {
        std::printf("%s%s\n", qUtf8Printable(parser.helpText()), kExitCodes);
        return 0;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        parser.showVersion();
    }
    if (parser.positionalArguments().size() != 1) {
        return badArgument(
            parser.positionalArguments().isEmpty()
                ? QStringLiteral("no configuration file given")
                : QStringLiteral("one configuration file, not %1").arg(parser.positionalArguments().size()));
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
