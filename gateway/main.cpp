// varnok-gateway: the controllers on this machine's serial lines, published to an MQTT broker.
//   varnok-gateway CONFIG.json          run until SIGTERM or SIGINT (then "offline" and exit code 0);
//                                       SIGHUP reads CONFIG.json again
//   varnok-gateway --check CONFIG.json  read the configuration only
// Exit code 2: the command line or the configuration is wrong, and nothing was started.

#include "gateway/gateway_config.h"
#include "gateway/service.h"

#include <varnok/version.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <csignal>
#include <cstdio>

namespace {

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
    varnok::gateway::Service service(path, loaded.config, password);
    QObject::connect(&service, &varnok::gateway::Service::finished, &app, [] { QCoreApplication::exit(0); });
    QString error;
    if (!service.start(&error)) {
        print(error);
        return 1;
    }
    return app.exec();
}
