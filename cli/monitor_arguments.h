#pragma once
// The command line of `varnok monitor`: a listener on one or two ports, and how it shows what it hears.
// Checked before anything is opened, as every command's is.

#include "cli/arguments.h"

#include <QString>
#include <QStringList>

namespace varnok::cli {

struct MonitorInvocation {
    QStringList ports; // one (a two-wire line or a tap) or two (the halves of a Y-cable)
    QString settings = QStringLiteral("9600,e,7,1");
    int timeoutMs = 500;
    Format format = Format::Text;
    bool values = false; // the live table of the latest values instead of one line per exchange
    bool stats = false;
    bool quiet = false;
    qint64 times = 0;   // stop after this many exchanges; 0: no limit
    qint64 seconds = 0; // stop after this long; 0: no limit
    QString pcap;       // the capture file; empty: none
    // How values are shown (--hex, --signed, --as), as the other commands show them: the tool's one value
    // formatter (output.h) reads them from an Invocation. Typed views of values belong here too.
    Invocation shown;
};

struct ParsedMonitorArguments {
    ParsedArguments::Outcome outcome = ParsedArguments::Error;
    MonitorInvocation invocation;
    QString message; // Help: the help text; Version: the version line; Error: what was wrong
};

// The usage line of the command.
QString monitorUsage();

// Whether the arguments (the program name first) ask for the monitor: "monitor" is the first argument.
bool isMonitorCommand(const QStringList& arguments);

// Parses the arguments of `varnok monitor ...` (the program name first, then "monitor").
ParsedMonitorArguments parseMonitorArguments(const QStringList& arguments);

} // namespace varnok::cli
