// varnok: read, write, poll and scan IDEC controllers from a terminal, on the headless client.

#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/monitor_arguments.h"
#include "cli/monitor_command.h"
#include "cli/ports.h"
#include "cli/terminal.h"
#include "core/messages.h"

#include <varnok/client.h>
#include <varnok/version.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QLoggingCategory>

namespace {

// Client::errorNumber() when the device does not exist.
constexpr int kDeviceNotFound = 8010;

// A message about the command line on standard error, with every over-long argument cut.
void complain(const QString& message) {
    varnok::cli::writeErr(varnok::withArgumentsCut(message, QCoreApplication::arguments()));
}

// A bad argument: what was wrong and the usage line, before anything is opened.
int badArgument(const QString& message, const QString& usage) {
    complain(QStringLiteral("varnok: %1\nusage: %2\n").arg(message, usage));
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    using namespace varnok::cli;
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("varnok"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VARNOK_VERSION_STRING));
    installMessageHandler();
    if (isMonitorCommand(QCoreApplication::arguments())) {
        return runMonitor(QCoreApplication::arguments());
    }

    const ParsedArguments parsed = parseArguments(QCoreApplication::arguments());
    switch (parsed.outcome) {
    case ParsedArguments::Help:
    case ParsedArguments::Version:
        writeOut(parsed.message + u'\n');
        return 0;
    case ParsedArguments::Error:
        return badArgument(parsed.message, parsed.usage);
    case ParsedArguments::Run:
        break;
    }
    const Invocation& options = parsed.invocation;
    if (options.command == Command::Ports) {
        return listPorts(options);
    }

    const QString device = portDevice(options.port);
    if (!QFileInfo::exists(device)) {
        return badArgument(device == options.port
                               ? QStringLiteral("-p: port %1 does not exist").arg(options.port)
                               : QStringLiteral("-p: port %1 (%2) does not exist").arg(options.port, device),
                           parsed.usage);
    }
    varnok::Client client;
    if (!client.setSettings(options.settings)) {
        return badArgument(QStringLiteral("-s: %1").arg(client.errorString()), parsed.usage);
    }
    client.setPortName(options.port);
    client.setTimeout(options.timeoutMs);
    client.setRetries(options.retries);
    client.setEcho(options.echo);
    client.setTurnaround(options.turnaroundMs);
    client.setSilenceGuard(options.silenceGuardMs);
    client.setRs485({options.rs485, options.rtsOnSend, options.delayBeforeMs, options.delayAfterMs});
    // Only a poll waits for a failed line to come back; the other commands end with the failure.
    client.setAutoReconnect(options.command == Command::Poll);
    if (options.trace) {
        QLoggingCategory::setFilterRules(QStringLiteral("varnok.line.debug=true"));
    }
    if (!client.open()) {
        if (client.errorNumber() == kDeviceNotFound) {
            return badArgument(QStringLiteral("-p: %1").arg(client.errorString()), parsed.usage);
        }
        complain(QStringLiteral("varnok: cannot open %1: %2\n").arg(options.port, client.errorString()));
        return 3;
    }
    return runCommand(options, client);
}
