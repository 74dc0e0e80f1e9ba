#pragma once
// The command line of varnok: subcommands, options and their checks. Everything here is decided before
// anything is opened, so a bad argument never puts a frame on the line.

#include "core/value_types.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace varnok::cli {

enum class Command { Read, Write, Poll, Scan, Ports };
enum class Format { Text, Csv, Json };

// What the user asked for, checked.
struct Invocation {
    Command command = Command::Read;
    QString port;
    QString settings = QStringLiteral("9600,e,7,1");
    int device = 0;
    QString type; // the data type letter as given (I i Q q included)
    int first = 0;
    int count = 1;
    QList<int> values;     // write
    int intervalMs = 1000; // poll: from the start of one read to the start of the next
    int times = 0;         // poll: how many records; 0 until interrupted
    QList<int> devices;    // scan
    int timeoutMs = 500;
    int silenceGuardMs = -1; // -1: as long as the timeout (scan: 0)
    int retries = 0;
    Format format = Format::Text;
    bool trace = false;
    bool stats = false;
    bool quiet = false;
    bool hex = false;
    bool signedValues = false;
    // A two-wire RS-485 line.
    bool echo = false;
    int turnaroundMs = 0;
    bool rs485 = false;
    bool rtsOnSend = true;
    int delayBeforeMs = 0;
    int delayAfterMs = 0;
    // --as: typed values over the words. COUNT then counts values; `count`, `first` and `values` stay the
    // operands read or written, `format.bit` the bit of "-r 20.3".
    bool typed = false;
    core::ValueFormat valueFormat;
};

struct ParsedArguments {
    enum Outcome { Run, Help, Version, Error };
    Outcome outcome = Error;
    Invocation invocation;
    QString message; // Help: the help text; Version: the version line; Error: what was wrong
    QString usage;   // Error: the usage line of the command (or of all commands)
};

// Parses the program's arguments (the program name first).
ParsedArguments parseArguments(const QStringList& arguments);

// Whether a data type letter reads and writes single bits.
bool isBitType(const QString& type);

// --as, --word-order, --scale and --offset as given (nullopt when not), into `inv`'s value format; the
// refusal's text, empty when they are fine. `inv`'s --hex and --signed are already set.
QString applyValueFormat(const std::optional<QString>& as, const std::optional<QString>& wordOrder,
                         const std::optional<QString>& scale, const std::optional<QString>& offset,
                         Invocation& inv);

} // namespace varnok::cli
