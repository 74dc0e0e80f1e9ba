#include "cli/arguments.h"

#include "core/messages.h"

#include <varnok/version.h>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <vector>

namespace varnok::cli {

namespace {

constexpr int kMaxCount = 100;
constexpr int kMaxDevice = 255;
constexpr int kScanTimeoutMs = 100;

// QCommandLineParser takes "-5" for an option; a negative number is hidden behind this mark while parsing.
constexpr QChar kNegativeMark(0x1F);

const QString kWordTypes = QStringLiteral("DWXYMORTCctL");
const QString kBitTypes = QStringLiteral("xymoriq");
const QString kAliasTypes = QStringLiteral("IiQq");

const char* const kDescription =
    R"(Reads and writes the operands of IDEC controllers over a serial line (computer link, ASCII protocol).

Commands:
  read    read COUNT operands from FIRST on; one line per operand
  write   write the VALUEs (decimal, or hexadecimal with 0x) to the operands from FIRST on
  poll    read again and again, INTERVAL_MS from the start of one read to the next (0: back to back),
          -n TIMES or until Ctrl-C; every poll is one record, a failed one too
  scan    read one word (-t/-r, default D0) from every device of --devices and list those that answer
  ports   list the serial ports and the COM1 to COM4 mapping in force

PORT      a device path (/dev/ttyUSB0, a pseudo-terminal, /dev/serial/by-id/...) or COM1 to COM4
          (the device named by VARNOK_COM<n>, else /dev/ttyS<n-1>)
SETTINGS  "baud,parity,data,stop", default 9600,e,7,1
DEVICE    0 to 255, default 0
TYPE      words D W X Y M O R T C c t L; bits x y m o r; I i Q q (as X x Y y)
FIRST     0 to 9999 (D: 0 to 49999)
COUNT     1 to 100, default 1
A negative VALUE (-32768 to -1, written as two's complement) is given as it is, without "--"
(varnok write -p COM1 -t D -r 15 -2).)";

const char* const kExitCodes = R"(
Output (-o): text "D10: 43" lines; csv "operand,value" (poll: "timestamp,result,D10,...", scan:
"device,result,latency_ms"); json one object per request, per poll or per answering device, one per line.
Errors, --trace and --stats go to standard error.

Exit codes:
  0  every request succeeded (scan: at least one device answered)
  1  a controller or line error (poll: any record failed; scan: no device answered)
  2  a bad argument, or the port does not exist; nothing was sent
  3  the port could not be opened
  130  read or write interrupted by Ctrl-C (poll and scan stop cleanly with 0 or 1)
)";

struct CommandInfo {
    Command command;
    const char* name;
    const char* usage;
};

const CommandInfo kCommands[] = {
    {Command::Read, "read",
     "varnok read -p PORT [-s SETTINGS] [-d DEVICE] -t TYPE -r FIRST [-c COUNT] [options]"},
    {Command::Write, "write",
     "varnok write -p PORT [-s SETTINGS] [-d DEVICE] -t TYPE -r FIRST VALUE [VALUE...] [options]"},
    {Command::Poll, "poll",
     "varnok poll -p PORT [-s SETTINGS] [-d DEVICE] -t TYPE -r FIRST [-c COUNT] [-l INTERVAL_MS] [-n TIMES] "
     "[options]"},
    {Command::Scan, "scan", "varnok scan -p PORT [-s SETTINGS] [--devices 0-255] [options]"},
    {Command::Ports, "ports", "varnok ports [-o text|csv|json]"},
};

const char* const kGeneralUsage = "varnok read|write|poll|scan|ports [options] (see varnok --help)";

// The options and which commands take them.
struct Options {
    QCommandLineOption port{{QStringLiteral("p"), QStringLiteral("port")},
                            QStringLiteral("Serial device or COM1 to COM4."),
                            QStringLiteral("PORT")};
    QCommandLineOption settings{{QStringLiteral("s"), QStringLiteral("settings")},
                                QStringLiteral("Line settings, default 9600,e,7,1."),
                                QStringLiteral("SETTINGS")};
    QCommandLineOption device{{QStringLiteral("d"), QStringLiteral("device")},
                              QStringLiteral("Controller number 0 to 255, default 0."),
                              QStringLiteral("DEVICE")};
    QCommandLineOption type{{QStringLiteral("t"), QStringLiteral("type")},
                            QStringLiteral("Data type letter."),
                            QStringLiteral("TYPE")};
    QCommandLineOption first{{QStringLiteral("r"), QStringLiteral("first")},
                             QStringLiteral("First operand."),
                             QStringLiteral("FIRST")};
    QCommandLineOption count{{QStringLiteral("c"), QStringLiteral("count")},
                             QStringLiteral("Operands, 1 to 100, default 1."),
                             QStringLiteral("COUNT")};
    QCommandLineOption interval{{QStringLiteral("l"), QStringLiteral("interval")},
                                QStringLiteral("poll: milliseconds from one read's start to the next, "
                                               "default 1000; 0 back to back."),
                                QStringLiteral("INTERVAL_MS")};
    QCommandLineOption times{{QStringLiteral("n"), QStringLiteral("times")},
                             QStringLiteral("poll: stop after this many records (default: at Ctrl-C)."),
                             QStringLiteral("TIMES")};
    QCommandLineOption devices{QStringLiteral("devices"),
                               QStringLiteral("scan: devices to try, e.g. 0-255 (default) or 0,3,7."),
                               QStringLiteral("LIST")};
    QCommandLineOption timeout{QStringLiteral("timeout"),
                               QStringLiteral("Reply timeout per frame in ms, default 500 (scan: 100)."),
                               QStringLiteral("MS")};
    QCommandLineOption retries{QStringLiteral("retries"),
                               QStringLiteral("Send a frame again this often after a timeout or a garbled "
                                              "reply, default 0."),
                               QStringLiteral("N")};
    QCommandLineOption output{{QStringLiteral("o"), QStringLiteral("output")},
                              QStringLiteral("Output format: text (default), csv or json."),
                              QStringLiteral("FORMAT")};
    QCommandLineOption trace{QStringLiteral("trace"), QStringLiteral("The line trace on standard error.")};
    QCommandLineOption stats{QStringLiteral("stats"),
                             QStringLiteral("Per-device statistics on standard error at the end.")};
    QCommandLineOption quiet{{QStringLiteral("q"), QStringLiteral("quiet")},
                             QStringLiteral("Values only (text), no header (csv).")};
    QCommandLineOption hex{QStringLiteral("hex"),
                           QStringLiteral("Words in hexadecimal, 0x002B (text, csv).")};
    QCommandLineOption signedValues{QStringLiteral("signed"), QStringLiteral("Words as two's complement.")};
    QCommandLineOption echo{QStringLiteral("echo"),
                            QStringLiteral("Two-wire RS-485: every frame comes back first; take it off, and "
                                           "report a differing echo as a line collision.")};
    QCommandLineOption turnaround{QStringLiteral("turnaround"),
                                  QStringLiteral("Least pause in ms between the end of a reply and the next "
                                                 "frame, default 0."),
                                  QStringLiteral("MS")};
    QCommandLineOption rs485{QStringLiteral("rs485"),
                             QStringLiteral("The kernel's RS-485 mode of the device: on or off (default)."),
                             QStringLiteral("on|off")};
    QCommandLineOption rtsOnSend{QStringLiteral("rts-on-send"),
                                 QStringLiteral("RS-485: RTS active while sending (the default), or with "
                                                "--rts-on-send=off after sending."),
                                 QStringLiteral("on|off"), QStringLiteral("on")};
    QCommandLineOption delayBefore{
        QStringLiteral("delay-before"),
        QStringLiteral("RS-485: ms between switching the transmitter on and sending."), QStringLiteral("MS")};
    QCommandLineOption delayAfter{QStringLiteral("delay-after"),
                                  QStringLiteral("RS-485: ms between the end of sending and switching off."),
                                  QStringLiteral("MS")};

    // Options that only some commands take, with those commands.
    std::vector<std::pair<const QCommandLineOption*, QList<Command>>> restricted() const {
        const QList<Command> line{Command::Read, Command::Write, Command::Poll, Command::Scan};
        const QList<Command> operands{Command::Read, Command::Write, Command::Poll};
        const QList<Command> reading{Command::Read, Command::Poll};
        return {
            {&port, line},
            {&settings, line},
            {&timeout, line},
            {&retries, line},
            {&trace, line},
            {&stats, line},
            {&device, operands},
            {&count, operands},
            {&type, line},
            {&first, line},
            {&interval, {Command::Poll}},
            {&times, {Command::Poll}},
            {&devices, {Command::Scan}},
            {&hex, reading},
            {&signedValues, reading},
            {&echo, line},
            {&turnaround, line},
            {&rs485, line},
            {&rtsOnSend, line},
            {&delayBefore, line},
            {&delayAfter, line},
        };
    }
};

QString unprotect(QString text) {
    if (text.startsWith(kNegativeMark)) {
        text.remove(0, 1);
    }
    return text;
}

QString displayName(const QCommandLineOption& option) {
    const QString name = option.names().first();
    return name.size() == 1 ? QLatin1Char('-') + name : QStringLiteral("--") + name;
}

// A reason for refusing the arguments; thrown inside the parser and turned into an Error outcome.
struct Refusal {
    QString message;
};

// "on" or "off" (any case).
bool onOff(const QString& text, const QString& what) {
    if (text.compare(QLatin1String("on"), Qt::CaseInsensitive) == 0) {
        return true;
    }
    if (text.compare(QLatin1String("off"), Qt::CaseInsensitive) == 0) {
        return false;
    }
    throw Refusal{QStringLiteral("%1: \"%2\" is neither on nor off").arg(what, text)};
}

int whole(const QString& text, const QString& what, int min, int max) {
    static const QRegularExpression digits(QStringLiteral("^[+-]?[0-9]+$"));
    if (!digits.match(text).hasMatch()) {
        throw Refusal{QStringLiteral("%1: \"%2\" is not a whole number").arg(what, text)};
    }
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok);
    if (!ok || value < min || value > max) {
        throw Refusal{QStringLiteral("%1: %2").arg(what, outOfRange(text, min, max))};
    }
    return static_cast<int>(value);
}

int optionValue(const QCommandLineParser& parser, const QCommandLineOption& option, int min, int max) {
    return whole(unprotect(parser.value(option)), displayName(option), min, max);
}

// A value to write: decimal (with a sign) or hexadecimal with 0x.
int writeValue(const QString& text, const QString& type) {
    static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
    static const QRegularExpression hexadecimal(QStringLiteral("^0[xX][0-9A-Fa-f]+$"));
    bool ok = false;
    qlonglong value = 0;
    if (decimal.match(text).hasMatch()) {
        value = text.toLongLong(&ok);
    } else if (hexadecimal.match(text).hasMatch()) {
        value = text.mid(2).toLongLong(&ok, 16);
    }
    if (!ok) {
        throw Refusal{
            QStringLiteral("value \"%1\" is not a number (decimal, or hexadecimal with 0x)").arg(text)};
    }
    if (isBitType(type)) {
        if (value != 0 && value != 1) {
            throw Refusal{QStringLiteral("value %1").arg(outOfRange(text, 0, 1))};
        }
    } else if (type == QLatin1String("W")) {
        if (value < 0 || value > 9999) {
            throw Refusal{QStringLiteral("value %1").arg(outOfRange(text, 0, 9999))};
        }
    } else if (value < -32768 || value > 65535) {
        throw Refusal{QStringLiteral("value %1").arg(outOfRange(text, -32768, 65535))};
    }
    return static_cast<int>(value);
}

// "0-255", "0,3,7", "0-3,9": device numbers in the order given, each once.
QList<int> deviceList(const QString& text) {
    static const QRegularExpression item(QStringLiteral("^([0-9]+)(?:-([0-9]+))?$"));
    QList<int> out;
    QSet<int> seen;
    for (const QString& part : text.split(QLatin1Char(','))) {
        const QRegularExpressionMatch m = item.match(part.trimmed());
        if (!m.hasMatch()) {
            throw Refusal{
                QStringLiteral("--devices: \"%1\" is not a device list such as 0-255 or 0,3,7").arg(text)};
        }
        const int from = whole(m.captured(1), QStringLiteral("--devices"), 0, kMaxDevice);
        const int to =
            m.captured(2).isEmpty() ? from : whole(m.captured(2), QStringLiteral("--devices"), 0, kMaxDevice);
        if (to < from) {
            throw Refusal{QStringLiteral("--devices: range %1 runs backwards").arg(part)};
        }
        for (int dev = from; dev <= to; ++dev) {
            if (!seen.contains(dev)) {
                seen.insert(dev);
                out.append(dev);
            }
        }
    }
    return out;
}

QString typeLetter(const QString& text) {
    if (text.size() != 1 || !(kWordTypes + kBitTypes + kAliasTypes).contains(text)) {
        throw Refusal{
            QStringLiteral("-t: unknown data type \"%1\" (words D W X Y M O R T C c t L, bits x y m o r, "
                           "or I i Q q)")
                .arg(text)};
    }
    return text;
}

void checkOperands(const Invocation& inv) {
    const int last = inv.type == QLatin1String("D") ? 49999 : 9999;
    if (inv.first > last) {
        throw Refusal{
            QStringLiteral("-r: operand %1").arg(outOfRange(inv.type + QString::number(inv.first), 0, last))};
    }
    if (inv.first + inv.count - 1 > last) {
        throw Refusal{QStringLiteral("-c: %1 operands from %2%3 go beyond %2%4")
                          .arg(inv.count)
                          .arg(inv.type)
                          .arg(inv.first)
                          .arg(last)};
    }
}

Invocation build(const QCommandLineParser& parser, const Options& o, Command command,
                 QStringList positional) {
    Invocation inv;
    inv.command = command;
    for (const auto& [option, commands] : o.restricted()) {
        if (parser.isSet(*option) && !commands.contains(command)) {
            throw Refusal{
                QStringLiteral("%1 does not apply to %2").arg(displayName(*option), positional.first())};
        }
    }
    positional.removeFirst();

    if (parser.isSet(o.output)) {
        const QString f = parser.value(o.output);
        if (f == QLatin1String("text")) {
            inv.format = Format::Text;
        } else if (f == QLatin1String("csv")) {
            inv.format = Format::Csv;
        } else if (f == QLatin1String("json")) {
            inv.format = Format::Json;
        } else {
            throw Refusal{QStringLiteral("-o: unknown output format \"%1\" (text, csv or json)").arg(f)};
        }
    }
    inv.quiet = parser.isSet(o.quiet);
    if (command == Command::Ports) {
        if (!positional.isEmpty()) {
            throw Refusal{
                QStringLiteral("ports takes no arguments: \"%1\"").arg(unprotect(positional.first()))};
        }
        return inv;
    }

    inv.port = parser.value(o.port);
    if (inv.port.isEmpty()) {
        throw Refusal{QStringLiteral("-p: no port given")};
    }
    if (parser.isSet(o.settings)) {
        inv.settings = parser.value(o.settings);
    }
    inv.trace = parser.isSet(o.trace);
    inv.stats = parser.isSet(o.stats);
    inv.hex = parser.isSet(o.hex);
    inv.signedValues = parser.isSet(o.signedValues);
    if (inv.hex && inv.signedValues) {
        throw Refusal{QStringLiteral("--hex and --signed exclude each other")};
    }
    inv.timeoutMs = parser.isSet(o.timeout)    ? optionValue(parser, o.timeout, 1, 600000)
                    : command == Command::Scan ? kScanTimeoutMs
                                               : 500;
    if (parser.isSet(o.retries)) {
        inv.retries = optionValue(parser, o.retries, 0, 100);
    }
    inv.echo = parser.isSet(o.echo);
    if (parser.isSet(o.turnaround)) {
        inv.turnaroundMs = optionValue(parser, o.turnaround, 0, 60000);
    }
    inv.rs485 = parser.isSet(o.rs485) && onOff(parser.value(o.rs485), QStringLiteral("--rs485"));
    inv.rtsOnSend = onOff(parser.value(o.rtsOnSend), QStringLiteral("--rts-on-send"));
    if (parser.isSet(o.delayBefore)) {
        inv.delayBeforeMs = optionValue(parser, o.delayBefore, 0, 10000);
    }
    if (parser.isSet(o.delayAfter)) {
        inv.delayAfterMs = optionValue(parser, o.delayAfter, 0, 10000);
    }
    if (!inv.rs485 &&
        (parser.isSet(o.rtsOnSend) || parser.isSet(o.delayBefore) || parser.isSet(o.delayAfter))) {
        throw Refusal{QStringLiteral("--rts-on-send, --delay-before and --delay-after need --rs485 on")};
    }

    if (command == Command::Scan) {
        inv.type = parser.isSet(o.type) ? typeLetter(parser.value(o.type)) : QStringLiteral("D");
        inv.first = parser.isSet(o.first) ? optionValue(parser, o.first, 0, 49999) : 0;
        checkOperands(inv);
        inv.devices = deviceList(parser.isSet(o.devices) ? parser.value(o.devices) : QStringLiteral("0-255"));
        if (!positional.isEmpty()) {
            throw Refusal{QStringLiteral("scan takes no values: \"%1\"").arg(unprotect(positional.first()))};
        }
        return inv;
    }

    if (parser.isSet(o.device)) {
        inv.device = optionValue(parser, o.device, 0, kMaxDevice);
    }
    if (!parser.isSet(o.type)) {
        throw Refusal{QStringLiteral("-t: no data type given")};
    }
    inv.type = typeLetter(parser.value(o.type));
    if (!parser.isSet(o.first)) {
        throw Refusal{QStringLiteral("-r: no first operand given")};
    }
    inv.first = optionValue(parser, o.first, 0, 49999);
    if (parser.isSet(o.count)) {
        inv.count = optionValue(parser, o.count, 1, kMaxCount);
    }

    if (command == Command::Write) {
        if (positional.isEmpty()) {
            throw Refusal{QStringLiteral("write needs a value for each operand; none given")};
        }
        if (positional.size() > kMaxCount) {
            throw Refusal{QStringLiteral("write takes at most %1 values, not %2")
                              .arg(kMaxCount)
                              .arg(positional.size())};
        }
        if (parser.isSet(o.count) && inv.count != positional.size()) {
            throw Refusal{QStringLiteral("-c %1, but %2 values given: write takes one value per operand")
                              .arg(inv.count)
                              .arg(positional.size())};
        }
        inv.count = static_cast<int>(positional.size());
        for (const QString& text : positional) {
            inv.values.append(writeValue(unprotect(text), inv.type));
        }
    } else if (!positional.isEmpty()) {
        throw Refusal{QStringLiteral("%1 takes no values: \"%2\"")
                          .arg(QString::fromLatin1(command == Command::Read ? "read" : "poll"),
                               unprotect(positional.first()))};
    }
    checkOperands(inv);

    if (command == Command::Poll) {
        if (parser.isSet(o.interval)) {
            inv.intervalMs = optionValue(parser, o.interval, 0, 86400000);
        }
        if (parser.isSet(o.times)) {
            inv.times = optionValue(parser, o.times, 1, 2147483647);
        }
    }
    return inv;
}

QString helpText(QCommandLineParser& parser) {
    QString text = QStringLiteral("Usage:\n");
    for (const CommandInfo& c : kCommands) {
        text += QStringLiteral("  %1\n").arg(QLatin1String(c.usage));
    }
    text += QLatin1Char('\n') + QString::fromUtf8(kDescription) + QStringLiteral("\n\n");
    // QCommandLineParser's own text lists the options well; its usage line does not fit subcommands.
    const QString generated = parser.helpText();
    const qsizetype options = generated.indexOf(QLatin1String("Options:"));
    text += options >= 0 ? generated.mid(options) : generated;
    text += QString::fromUtf8(kExitCodes);
    return text;
}

} // namespace

bool isBitType(const QString& type) {
    return type.size() == 1 && kBitTypes.contains(type);
}

ParsedArguments parseArguments(const QStringList& arguments) {
    static const QRegularExpression negative(QStringLiteral("^-[0-9]"));
    QStringList protectedArguments;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        protectedArguments.append(i > 0 && negative.match(a).hasMatch() ? kNegativeMark + a : a);
    }

    Options o;
    QCommandLineParser parser;
    parser.setApplicationDescription(QString());
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    parser.addOptions({o.port,       o.settings, o.device,    o.type,        o.first,        o.count,
                       o.interval,   o.times,    o.devices,   o.timeout,     o.retries,      o.output,
                       o.trace,      o.stats,    o.quiet,     o.hex,         o.signedValues, o.echo,
                       o.turnaround, o.rs485,    o.rtsOnSend, o.delayBefore, o.delayAfter});

    ParsedArguments out;
    out.usage = QString::fromLatin1(kGeneralUsage);
    if (!parser.parse(protectedArguments)) {
        out.message = parser.errorText();
        // The usage of the command named anywhere in the arguments, if any.
        for (const CommandInfo& c : kCommands) {
            if (protectedArguments.mid(1).contains(QLatin1String(c.name))) {
                out.usage = QString::fromLatin1(c.usage);
                break;
            }
        }
        return out;
    }
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        out.outcome = ParsedArguments::Help;
        out.message = helpText(parser);
        return out;
    }
    if (parser.isSet(version)) {
        out.outcome = ParsedArguments::Version;
        out.message = QStringLiteral("varnok %1").arg(QStringLiteral(VARNOK_VERSION_STRING));
        return out;
    }
    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty()) {
        out.message = QStringLiteral("no command given");
        return out;
    }
    const auto info = std::find_if(std::begin(kCommands), std::end(kCommands), [&](const CommandInfo& c) {
        return positional.first() == QLatin1String(c.name);
    });
    if (info == std::end(kCommands)) {
        out.message = QStringLiteral("unknown command \"%1\"").arg(unprotect(positional.first()));
        return out;
    }
    out.usage = QString::fromLatin1(info->usage);
    try {
        out.invocation = build(parser, o, info->command, positional);
        out.outcome = ParsedArguments::Run;
    } catch (const Refusal& refusal) {
        out.message = refusal.message;
    }
    return out;
}

} // namespace varnok::cli
