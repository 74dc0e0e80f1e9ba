/*
 * Turns varnok's command line into an Invocation to run, or into help, version or refusal text.
 * parseArguments marks negative numbers so QCommandLineParser keeps them as values, parses every
 * option of every command at once, then takes the command from the first positional word. build
 * then refuses options the command does not take, reads and range-checks each value, and leaves
 * operand, count and writability limits to the core data-type table through checkRead and
 * checkWrite. Any refusal is thrown as Refusal inside build and caught by parseArguments into its
 * message. The help texts are assembled from kCommands, Options and the same table, so they follow
 * its letters and ranges.
 */
#include "cli/arguments.h"

#include "cli/monitor_arguments.h"

#include "core/data_types.h"
#include "core/messages.h"

#include <varnok/version.h>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

namespace varnok::cli {

namespace {

using core::DataType;
using core::kMaxCount;
using core::kMaxDevice;

// Reply timeout that scan uses when --timeout is not given; the other commands default to 500 ms.
constexpr int kScanTimeoutMs = 100;

// QCommandLineParser takes "-5" for an option; a negative number is hidden behind this mark while parsing.
constexpr QChar kNegativeMark(0x1F);

const char* const kAbout =
    "Reads and writes the operands of IDEC controllers over a serial line (computer link, ASCII protocol).";

// One row per command that this parser handles itself: the name matched against the first
// positional word, plus the texts of its help.
struct CommandInfo {
    Command command;
    const char* name;
    const char* usage;
    const char* summary; // what the command does, in the general help and in its own
};

// named() and the general help both walk this table in order; monitor has no row, since it parses
// its own command line.
const CommandInfo kCommands[] = {
    {Command::Read, "read",
     "varnok read -p PORT [-s SETTINGS] [-d DEVICE] -t TYPE -r FIRST [-c COUNT] [options]",
     "read COUNT operands from FIRST on; one line per operand"},
    {Command::Write, "write",
     "varnok write -p PORT [-s SETTINGS] [-d DEVICE] -t TYPE -r FIRST VALUE [VALUE...] [options]",
     "write the VALUEs (decimal, or hexadecimal with 0x) to the operands from FIRST on"},
    {Command::Poll, "poll",
     "varnok poll -p PORT [-s SETTINGS] [-d DEVICE] -t TYPE -r FIRST [-c COUNT] [-l INTERVAL_MS] [-n TIMES] "
     "[options]",
     "read again and again, INTERVAL_MS from the start of one read to the next (0: back to back),\n"
     "-n TIMES or until Ctrl-C; every poll is one record, a failed one too"},
    {Command::Scan, "scan", "varnok scan -p PORT [-s SETTINGS] [--devices 0-255] [options]",
     "read one word (-t/-r, default D0) from every device of --devices and list those that answer;\n"
     "Ctrl-C ends it with what it found so far"},
    {Command::Ports, "ports", "varnok ports [-o text|csv|json]",
     "list the serial ports and the COM1 to COM4 mapping in force"},
};

const char* const kGeneralUsage = "varnok read|write|poll|scan|ports|monitor [options] (see varnok --help)";

// Help texts: the lines of the arguments a command takes. Letters and ranges come from the data-type table.
QString spaced(const QString& letters) {
    // "DW" becomes "D W", the spacing that the help lines use for letters.
    QStringList out;
    for (const QChar c : letters) {
        out += QString(c);
    }
    return out.join(u' ');
}

// Alias letters are listed together with the frame letter each of them stands for, and the
// read-only letters are those whose table entry is not writable.
QString typeHelp() {
    QString targets;
    for (const QChar alias : core::aliasLetters()) {
        targets += QLatin1Char(core::dataTypeOf(alias)->frameLetter);
    }
    QString readOnly;
    for (const DataType& t : core::dataTypes()) {
        if (!t.writable) {
            readOnly += QLatin1Char(t.letter);
        }
    }
    return QStringLiteral("words %1; bits %2; %3 (as %4)\n          read only: %5")
        .arg(spaced(core::wordLetters()), spaced(core::bitLetters()), spaced(core::aliasLetters()),
             spaced(targets), spaced(readOnly));
}

// Types whose last operand is kLastPlainOperand are covered by the leading range; only the other
// plain types get their own range, and mid(2) drops the first ", ".
QString firstHelp() {
    QString others;
    for (const DataType& t : core::dataTypes()) {
        if (!t.isAlias() && t.lastOperand != core::kLastPlainOperand) {
            others += QStringLiteral(", %1: 0 to %2").arg(QLatin1Char(t.letter)).arg(t.lastOperand);
        }
    }
    return QStringLiteral("0 to %1 (%2)").arg(core::kLastPlainOperand).arg(others.mid(2));
}

// "words 0 to 65535 (-32768 to -1 as two's complement, given as it is: -2), W 0 to 9999, bits 0 or 1"
QString valuesHelp() {
    // The first writable plain word type gives the general word range; any later one whose limits
    // differ is appended with its own letter and range.
    const DataType* words = nullptr;
    QString others;
    for (const DataType& t : core::dataTypes()) {
        if (t.bit || t.isAlias() || !t.writable) {
            continue;
        }
        if (words == nullptr) {
            words = &t;
        } else if (t.minValue != words->minValue || t.maxValue != words->maxValue) {
            others +=
                QStringLiteral(", %1 %2 to %3").arg(QLatin1Char(t.letter)).arg(t.minValue).arg(t.maxValue);
        }
    }
    return QStringLiteral("decimal, or hexadecimal with 0x; words 0 to %1 (%2 to -1 as two's complement,\n"
                          "          given as it is: -2)%3, bits 0 or 1")
        .arg(words->maxValue)
        .arg(words->minValue)
        .arg(others);
}

QString argumentsText(std::optional<Command> command) {
    // A std::nullopt command stands for the general help, and it compares unequal to Ports, so the
    // general help shows every argument.
    const bool line = command != Command::Ports;
    // DEVICE and COUNT belong to read, write and poll; scan takes neither -d nor -c.
    const bool operands = !command || (command != Command::Scan && command != Command::Ports);
    QString text;
    if (line) {
        text += QStringLiteral("PORT      a device path (/dev/ttyUSB0, a pseudo-terminal, "
                               "/dev/serial/by-id/...) or COM1 to COM4\n"
                               "          (the device named by VARNOK_COM<n>, else /dev/ttyS<n-1>)\n"
                               "SETTINGS  \"baud,parity,data,stop\", default 9600,e,7,1\n");
    }
    if (operands) {
        text += QStringLiteral("DEVICE    0 to %1, default 0\n").arg(kMaxDevice);
    }
    if (line) {
        text += QStringLiteral("TYPE      %1\nFIRST     %2\n").arg(typeHelp(), firstHelp());
    }
    if (operands) {
        text += QStringLiteral("COUNT     1 to %1, default 1\n").arg(kMaxCount);
    }
    // VALUE appears only in the general help and in write's help.
    if (!command || command == Command::Write) {
        text += QStringLiteral("VALUE     %1\n").arg(valuesHelp());
    }
    if (operands) {
        // The remark that VALUEs follow --as is added only where values can be written.
        const bool values = !command || command == Command::Write;
        text +=
            QStringLiteral("With --as TYPE, COUNT counts values of the type%1: bool (a bit operand, or\n"
                           "\"-r 20.3\" for bit 3 of a word), uint16, int16, uint32, int32, float32 (IEEE "
                           "754),\nbcd16, bcd32; a two-word value in one frame. The value is raw x SCALE + "
                           "OFFSET.\n")
                .arg(values ? QStringLiteral(", and VALUEs are written as it says") : QString());
    }
    return text;
}

const char* const kOutput =
    R"(Output (-o): text "D10: 43" lines; csv "operand,value" (poll: "timestamp,result,D10,...", scan:
"device,result,latency_ms"); json one object per request, per poll or per answering device, one per line.
Errors, --trace and --stats go to standard error.
)";

// Help text for the exit codes: the general help (no command) merges the wording of all commands,
// and each command lists only the codes it can return.
QString exitCodesText(std::optional<Command> command) {
    QString text = QStringLiteral("Exit codes:\n");
    // ports opens no line, so only 0 and 2 apply.
    if (command == Command::Ports) {
        return text + QStringLiteral("  0  the ports were listed\n  2  a bad argument\n");
    }
    if (!command) {
        text += QStringLiteral("  0  every request succeeded (scan: at least one device answered)\n"
                               "  1  a controller or line error (poll: any record failed; scan: no device "
                               "answered)\n");
    } else if (command == Command::Poll) {
        text += QStringLiteral("  0  every poll succeeded\n  1  a poll failed\n");
    } else if (command == Command::Scan) {
        text += QStringLiteral("  0  at least one device answered\n  1  no device answered, or the line "
                               "failed\n");
    } else {
        text += QStringLiteral("  0  the request succeeded\n  1  a controller or line error\n");
    }
    text += QStringLiteral("  2  a bad argument, or the port does not exist; nothing was sent\n"
                           "  3  the port could not be opened\n");
    if (!command) {
        text += QStringLiteral(
            "  130  interrupted by Ctrl-C: read or write, and scan after listing what it found "
            "so far\n       (poll stops cleanly with 0 or 1)\n");
    } else if (command == Command::Scan) {
        text += QStringLiteral("  130  interrupted by Ctrl-C, after listing what it found so far\n");
    } else if (command != Command::Poll) {
        text += QStringLiteral("  130  interrupted by Ctrl-C\n");
    }
    return text;
}

// The options and which commands take them.
struct Options {
    // Each option carries its names, its help line and, when it takes a value, the name of that
    // value. Which commands accept it is decided in restricted().
    QCommandLineOption port{{QStringLiteral("p"), QStringLiteral("port")},
                            QStringLiteral("Serial device or COM1 to COM4."),
                            QStringLiteral("PORT")};
    QCommandLineOption settings{{QStringLiteral("s"), QStringLiteral("settings")},
                                QStringLiteral("Line settings, default 9600,e,7,1."),
                                QStringLiteral("SETTINGS")};
    QCommandLineOption device{{QStringLiteral("d"), QStringLiteral("device")},
                              QStringLiteral("Controller number 0 to %1, default 0.").arg(kMaxDevice),
                              QStringLiteral("DEVICE")};
    QCommandLineOption type{{QStringLiteral("t"), QStringLiteral("type")},
                            QStringLiteral("Data type letter."),
                            QStringLiteral("TYPE")};
    QCommandLineOption first{{QStringLiteral("r"), QStringLiteral("first")},
                             QStringLiteral("First operand."),
                             QStringLiteral("FIRST")};
    QCommandLineOption count{{QStringLiteral("c"), QStringLiteral("count")},
                             QStringLiteral("Operands, 1 to %1, default 1.").arg(kMaxCount),
                             QStringLiteral("COUNT")};
    QCommandLineOption interval{{QStringLiteral("l"), QStringLiteral("interval")},
                                QStringLiteral("poll: milliseconds from one read's start to the next, "
                                               "default 1000; 0 back to back."),
                                QStringLiteral("INTERVAL_MS")};
    QCommandLineOption times{{QStringLiteral("n"), QStringLiteral("times")},
                             QStringLiteral("poll: stop after this many records; monitor: after this many "
                                            "exchanges (default: at Ctrl-C)."),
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
    QCommandLineOption silenceGuard{
        QStringLiteral("silence-guard"),
        QStringLiteral(
            "Silence in ms the line must keep at open and after a timeout or stray bytes before the "
            "next frame; default as long as the timeout (scan: 0)."),
        QStringLiteral("MS")};
    QCommandLineOption rs485{QStringLiteral("rs485"),
                             QStringLiteral("The kernel's RS-485 mode of the device: on or off (default)."),
                             QStringLiteral("on|off")};
    // The default value "on" makes parser.value() give "on" when the option is absent, so onOff
    // never meets an empty text for it.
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
    // The monitor's own (it parses its command line itself, cli/monitor_arguments.cpp); no other command
    // takes them.
    QCommandLineOption values{QStringLiteral("values"),
                              QStringLiteral("monitor: a table of the latest value of every operand seen.")};
    QCommandLineOption seconds{QStringLiteral("seconds"),
                               QStringLiteral("monitor: stop after this many seconds."), QStringLiteral("S")};
    QCommandLineOption pcap{QStringLiteral("pcap"),
                            QStringLiteral("monitor: write every frame to FILE as a packet capture."),
                            QStringLiteral("FILE")};
    QCommandLineOption as{
        QStringLiteral("as"),
        QStringLiteral("Values of a type: bool, uint16, int16, uint32, int32, float32, bcd16 or "
                       "bcd32; COUNT counts values."),
        QStringLiteral("TYPE")};
    QCommandLineOption wordOrder{
        QStringLiteral("word-order"),
        QStringLiteral("With --as: a two-word value's words high_first (the default) or "
                       "low_first."),
        QStringLiteral("ORDER")};
    QCommandLineOption scale{QStringLiteral("scale"),
                             QStringLiteral("With --as: the value is raw x SCALE + OFFSET; default 1."),
                             QStringLiteral("SCALE")};
    QCommandLineOption offset{QStringLiteral("offset"), QStringLiteral("With --as: see --scale; default 0."),
                              QStringLiteral("OFFSET")};

    // Options that only some commands take, with those commands.
    std::vector<std::pair<const QCommandLineOption*, QList<Command>>> restricted() const {
        // Options missing from this list (-o, -q, help, version) apply to every command. An empty
        // command list, as for --values, --seconds and --pcap, makes every command here refuse
        // that option.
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
            {&silenceGuard, line},
            {&rs485, line},
            {&rtsOnSend, line},
            {&delayBefore, line},
            {&delayAfter, line},
            {&values, {}},
            {&seconds, {}},
            {&pcap, {}},
            {&as, operands},
            {&wordOrder, operands},
            {&scale, operands},
            {&offset, operands},
        };
    }
    // Every option, in the order the help lists them.
    QList<QCommandLineOption> all() const {
        // Every option is added to the one parser, whatever the command, so a misplaced option
        // parses and is refused in build with a clearer message.
        return {port,         settings,  device,     type,         first,  count,     interval,    times,
                devices,      timeout,   retries,    output,       trace,  stats,     quiet,       hex,
                signedValues, echo,      turnaround, silenceGuard, rs485,  rtsOnSend, delayBefore, delayAfter,
                as,           wordOrder, scale,      offset,       values, seconds,   pcap};
    }

    // The options a command takes.
    QList<QCommandLineOption> of(Command command) const {
        // An option is listed unless restricted() names it without this command; options are
        // matched by their names.
        QList<QCommandLineOption> out;
        const auto restrictions = restricted();
        for (const QCommandLineOption& option : all()) {
            const auto it = std::find_if(restrictions.begin(), restrictions.end(),
                                         [&](const auto& r) { return r.first->names() == option.names(); });
            if (it == restrictions.end() || it->second.contains(command)) {
                out += option;
            }
        }
        return out;
    }
};

// Strips one leading mark only; a text without it comes back unchanged.
QString unprotect(QString text) {
    if (text.startsWith(kNegativeMark)) {
        text.remove(0, 1);
    }
    return text;
}

// Single-letter names print as "-p", longer ones as "--devices", matching how the messages name
// options.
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
    // Either word matches in any case, so "ON" and "Off" are accepted.
    if (text.compare(QLatin1String("on"), Qt::CaseInsensitive) == 0) {
        return true;
    }
    if (text.compare(QLatin1String("off"), Qt::CaseInsensitive) == 0) {
        return false;
    }
    throw Refusal{QStringLiteral("%1: \"%2\" is neither on nor off").arg(what, text)};
}

// A whole number within min..max, as written (decimal with a sign).
int whole(const QString& text, const QString& option, qint64 min, qint64 max) {
    // The pattern comes first so that "12abc", " 5" or an empty text is refused as not a whole
    // number instead of being left to toLongLong.
    static const QRegularExpression digits(QStringLiteral("^[+-]?[0-9]+$"));
    if (!digits.match(text).hasMatch()) {
        throw Refusal{QStringLiteral("%1: \"%2\" is not a whole number").arg(option, echoed(text))};
    }
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    // A text of digits too long for qint64 fails toLongLong and is reported as out of range, like
    // "-1" for --retries (0 to 100).
    if (!ok || value < min || value > max) {
        throw Refusal{QStringLiteral("%1: %2").arg(option, outOfRange(text, min, max))};
    }
    return static_cast<int>(value);
}

int optionValue(const QCommandLineParser& parser, const QCommandLineOption& option, qint64 min, qint64 max) {
    // Values arrive possibly marked (such as "--offset -5"), so the mark is removed before the
    // number is read.
    return whole(unprotect(parser.value(option)), displayName(option), min, max);
}

// A value to write: decimal (with a sign) or hexadecimal with 0x, within the data type's range.
int writeValue(const QString& text, const DataType& type) {
    // Decimal may carry a sign; hexadecimal may not, so "0xFFFF" gives 65535, while a negative
    // word is written in decimal, such as -2.
    static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
    static const QRegularExpression hexadecimal(QStringLiteral("^0[xX][0-9A-Fa-f]+$"));
    bool ok = false;
    qint64 value = 0;
    if (decimal.match(text).hasMatch()) {
        value = text.toLongLong(&ok);
    } else if (hexadecimal.match(text).hasMatch()) {
        // The digits after "0x" are parsed in base 16.
        value = text.mid(2).toLongLong(&ok, 16);
    }
    // A text of the right form that still fails to parse has overflowed qint64, so it is reported
    // as out of range rather than as not a number.
    if (!ok && !text.isEmpty() && (decimal.match(text).hasMatch() || hexadecimal.match(text).hasMatch())) {
        throw Refusal{QStringLiteral("value %1").arg(outOfRange(text, type.minValue, type.maxValue))};
    }
    if (!ok) {
        throw Refusal{QStringLiteral("value \"%1\" is not a number (decimal, or hexadecimal with 0x)")
                          .arg(echoed(text))};
    }
    if (value < type.minValue || value > type.maxValue) {
        throw Refusal{QStringLiteral("value %1").arg(outOfRange(text, type.minValue, type.maxValue))};
    }
    return static_cast<int>(value);
}

// "0-255", "0,3,7", "0-3,9": device numbers in the order given, each once.
QList<int> deviceList(const QString& text) {
    // A part is a single number or a from-to range of decimal digits only.
    static const QRegularExpression item(QStringLiteral("^([0-9]+)(?:-([0-9]+))?$"));
    const QString option = QStringLiteral("--devices");
    QList<int> out;
    QSet<int> seen;
    // Parts are trimmed, so "0, 3" is accepted; an empty text splits into one empty part and is
    // refused.
    for (const QString& part : text.split(QLatin1Char(','))) {
        const QRegularExpressionMatch m = item.match(part.trimmed());
        if (!m.hasMatch()) {
            throw Refusal{QStringLiteral("--devices: \"%1\" is not a device list such as 0-255 or 0,3,7")
                              .arg(echoed(text))};
        }
        const int from = whole(m.captured(1), option, 0, kMaxDevice);
        // A single number is a one-device range; each bound is refused beyond kMaxDevice.
        const int to = m.captured(2).isEmpty() ? from : whole(m.captured(2), option, 0, kMaxDevice);
        if (to < from) {
            throw Refusal{QStringLiteral("--devices: range %1 runs backwards").arg(part)};
        }
        // A device seen before keeps its first place: "3,0-4" gives 3, 0, 1, 2, 4.
        for (int dev = from; dev <= to; ++dev) {
            if (!seen.contains(dev)) {
                seen.insert(dev);
                out.append(dev);
            }
        }
    }
    return out;
}

// The data type of -t, from the table.
const DataType& dataType(const QString& text) {
    const DataType* type = core::dataTypeOf(text);
    if (type == nullptr) {
        // An unknown letter is refused with the message checkRead gives for that letter, so the
        // wording is the table's own.
        throw Refusal{QStringLiteral("-t: %1").arg(core::checkRead(0, text, 0, 1).message)};
    }
    return *type;
}

// Checks what the table decides beyond each number's own range: the last operand a count reaches (-c), and
// whether the data type can be written (-t).
void checkRequest(const DataType& type, const Invocation& inv, bool write) {
    // Maps each refusal of the core table onto the option it blames, so the message starts with
    // "-d:", "-r:", "-c:" or "-t:".
    const QString letter(QLatin1Char(type.letter));
    const core::Check check = write ? core::checkWrite(inv.device, letter, inv.first, inv.values)
                                    : core::checkRead(inv.device, letter, inv.first, inv.count);
    switch (check.refusal) {
    case core::Refusal::None:
        return;
    case core::Refusal::DeviceOutOfRange:
        throw Refusal{QStringLiteral("-d: %1").arg(check.message)};
    // With a last operand of 12, "-r 20" blames -r, while "-r 10 -c 5" blames -c, since the first
    // operand was valid.
    case core::Refusal::OperandOutOfRange:
        // The first operand, or the last one that the count reaches.
        throw Refusal{QStringLiteral("%1: %2").arg(
            inv.first > type.lastOperand ? QStringLiteral("-r") : QStringLiteral("-c"), check.message)};
    case core::Refusal::CountOutOfRange:
        throw Refusal{QStringLiteral("-c: %1").arg(check.message)};
    case core::Refusal::UnknownDataType:
    case core::Refusal::NotWritable:
        throw Refusal{QStringLiteral("-t: %1").arg(check.message)};
    // Value refusals already name the value, so they are passed on without an option prefix.
    case core::Refusal::ValueOutOfRange:
    case core::Refusal::BitValueNotBinary:
        throw Refusal{check.message};
    }
}

// --as and the options that go with it: the value type, its word order, scale and offset.
void valueFormat(const QCommandLineParser& parser, const Options& o, Invocation& inv) {
    // An absent option gives std::nullopt, so applyValueFormat can tell "not given" from "given";
    // given texts are unmarked first, so "--offset -5" works.
    const auto given = [&](const QCommandLineOption& option) {
        return parser.isSet(option) ? std::optional<QString>(unprotect(parser.value(option))) : std::nullopt;
    };
    const QString refusal =
        applyValueFormat(given(o.as), given(o.wordOrder), given(o.scale), given(o.offset), inv);
    if (!refusal.isEmpty()) {
        throw Refusal{refusal};
    }
}

// With --as: "-r 20" or "-r 20.3", as an operand of the data type.
void typedFirst(const QCommandLineParser& parser, const Options& o, Invocation& inv) {
    QString why;
    // The type letter goes in front of the -r text, so the core parses "D20" or "D20.3"; the part
    // after the dot becomes the bit index of the value format.
    const std::optional<core::ValueOperand> operand =
        core::parseValueOperand(inv.type + unprotect(parser.value(o.first)), &why);
    if (!operand) {
        throw Refusal{QStringLiteral("-r: %1").arg(why)};
    }
    inv.first = operand->number;
    inv.valueFormat.bit = operand->bit;
}

// With --as: COUNT values take COUNT x the type's words, in one request; written values become their words.
void typedOperands(const Invocation& options, Invocation& inv, const QStringList& texts) {
    // With float32 (two words), "-c 3" becomes a count of 6 words; writing "1.5" and "2" gives 4
    // words.
    const core::DataType& dataType = *core::dataTypeOf(inv.type);
    const int words = inv.valueFormat.words();
    // A write counts its value texts; a read or poll takes the count of values from the copy made
    // before inv.count is changed.
    const int values = inv.command == Command::Write ? static_cast<int>(texts.size()) : options.count;
    const QString typeName = QLatin1String(core::infoOf(inv.valueFormat.type).name);
    // The total in words is checked against one request's limit before checkFit looks at where
    // those words fall.
    if (values * words > kMaxCount) {
        throw Refusal{QStringLiteral("%1 %2 values take %3 operands; one request takes at most %4")
                          .arg(values)
                          .arg(typeName)
                          .arg(values * words)
                          .arg(kMaxCount)};
    }
    const core::Fit fit = core::checkFit(inv.valueFormat, dataType, inv.first, values);
    if (!fit.ok()) {
        throw Refusal{QStringLiteral("--as %1: %2").arg(typeName, fit.message)};
    }
    // From here on inv.count counts words, which is what checkRequest and the request itself
    // expect.
    inv.count = values * words;
    if (inv.command != Command::Write) {
        return;
    }
    // A bit of a word ("-r 20.3") can only be read; writing it is refused here.
    if (inv.valueFormat.bit >= 0) {
        throw Refusal{QStringLiteral("write: %1").arg(core::bitOfWordNotWritable())};
    }
    inv.values.clear();
    for (const QString& text : texts) {
        QString why;
        const std::optional<double> value = core::parseValueText(unprotect(text), inv.valueFormat.type, &why);
        if (!value) {
            throw Refusal{QStringLiteral("value %1").arg(why)};
        }
        const core::Encoded encoded = core::encodeValue(inv.valueFormat, dataType, *value);
        if (!encoded.ok()) {
            throw Refusal{encoded.error};
        }
        // Each value contributes encoded.count words, in the order encodeValue gives them, one
        // after another.
        for (int i = 0; i < encoded.count; ++i) {
            inv.values.append(encoded.words[i]);
        }
    }
}

Invocation build(const QCommandLineParser& parser, const Options& o, Command command,
                 QStringList positional) {
    Invocation inv;
    inv.command = command;
    // Misplaced options are refused first, before any value is read. positional.first() is still
    // the command word at this point, so the message can name the command.
    for (const auto& [option, commands] : o.restricted()) {
        if (parser.isSet(*option) && !commands.contains(command)) {
            throw Refusal{
                QStringLiteral("%1 does not apply to %2").arg(displayName(*option), positional.first())};
        }
    }
    // With the command word gone, positional holds only the values that write takes.
    positional.removeFirst();

    // -o and -q apply to every command, ports included, so they are read before the ports branch
    // returns.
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

    // -p is required for every command but ports; an empty value is refused like a missing one.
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
    // Both options change how words are printed, so only one may be given.
    if (inv.hex && inv.signedValues) {
        throw Refusal{QStringLiteral("--hex and --signed exclude each other")};
    }
    // An explicit --timeout takes 1 to 600000 ms; otherwise scan gets kScanTimeoutMs and the other
    // commands 500 ms.
    inv.timeoutMs = parser.isSet(o.timeout)    ? optionValue(parser, o.timeout, 1, 600000)
                    : command == Command::Scan ? kScanTimeoutMs
                                               : 500;
    if (parser.isSet(o.retries)) {
        inv.retries = optionValue(parser, o.retries, 0, 100);
    }
    inv.echo = parser.isSet(o.echo);
    if (parser.isSet(o.turnaround)) {
        // -1 further down leaves the silence guard unset, which the help describes as defaulting
        // to the timeout; scan defaults to 0.
        inv.turnaroundMs = optionValue(parser, o.turnaround, 0, 60000);
    }
    // A scan's next device need not wait out a late reply: the reply carries its device number.
    inv.silenceGuardMs = parser.isSet(o.silenceGuard) ? optionValue(parser, o.silenceGuard, 0, 600000)
                         : command == Command::Scan   ? 0
                                                      : -1;
    // RS-485 mode stays off unless "--rs485 on" is given; "off" is accepted too.
    inv.rs485 = parser.isSet(o.rs485) && onOff(parser.value(o.rs485), QStringLiteral("--rs485"));
    // Read even without --rs485, since the default "on" always yields a value.
    inv.rtsOnSend = onOff(parser.value(o.rtsOnSend), QStringLiteral("--rts-on-send"));
    if (parser.isSet(o.delayBefore)) {
        inv.delayBeforeMs = optionValue(parser, o.delayBefore, 0, 10000);
    }
    if (parser.isSet(o.delayAfter)) {
        inv.delayAfterMs = optionValue(parser, o.delayAfter, 0, 10000);
    }
    // isSet is false for a default value, so the built-in "on" alone never triggers this refusal.
    if (!inv.rs485 &&
        (parser.isSet(o.rtsOnSend) || parser.isSet(o.delayBefore) || parser.isSet(o.delayAfter))) {
        throw Refusal{QStringLiteral("--rts-on-send, --delay-before and --delay-after need --rs485 on")};
    }

    // A scan reads one word from each device, so its checks stop at the type, the first operand
    // and the device list.
    if (command == Command::Scan) {
        // Without -t a scan reads data type D, and without -r operand 0.
        const DataType& type = dataType(parser.isSet(o.type) ? parser.value(o.type) : QStringLiteral("D"));
        inv.type = QString(QLatin1Char(type.letter));
        // The first operand is checked against the type's last operand by whole(), then with the
        // default count by checkRequest.
        inv.first = parser.isSet(o.first) ? optionValue(parser, o.first, 0, type.lastOperand) : 0;
        checkRequest(type, inv, false);
        inv.devices = deviceList(parser.isSet(o.devices) ? parser.value(o.devices) : QStringLiteral("0-255"));
        if (!positional.isEmpty()) {
            throw Refusal{QStringLiteral("scan takes no values: \"%1\"").arg(unprotect(positional.first()))};
        }
        return inv;
    }

    // The device keeps its default of 0 when -d is not given.
    if (parser.isSet(o.device)) {
        inv.device = optionValue(parser, o.device, 0, kMaxDevice);
    }
    // Read, write and poll have no default type or first operand; both must be given.
    if (!parser.isSet(o.type)) {
        throw Refusal{QStringLiteral("-t: no data type given")};
    }
    const DataType& type = dataType(parser.value(o.type));
    inv.type = QString(QLatin1Char(type.letter));
    if (!parser.isSet(o.first)) {
        throw Refusal{QStringLiteral("-r: no first operand given")};
    }
    // The value format is read before -r, because with --as the -r text may be "20.3", which only
    // typedFirst accepts; without --as -r takes a whole number only.
    valueFormat(parser, o, inv);
    if (inv.typed) {
        typedFirst(parser, o, inv);
    } else {
        inv.first = optionValue(parser, o.first, 0, type.lastOperand);
    }
    // Without -c the count stays at its default of one operand; for a write it is replaced by the
    // number of values given.
    if (parser.isSet(o.count)) {
        inv.count = optionValue(parser, o.count, 1, kMaxCount);
    }

    if (command == Command::Write) {
        if (positional.isEmpty()) {
            throw Refusal{QStringLiteral("write needs a value for each operand; none given")};
        }
        // With --as the value count is checked again in words by typedOperands.
        if (positional.size() > kMaxCount) {
            throw Refusal{QStringLiteral("write takes at most %1 values, not %2")
                              .arg(kMaxCount)
                              .arg(positional.size())};
        }
        // "-c 3" with two values is refused; without -c the number of values alone sets the count.
        if (parser.isSet(o.count) && inv.count != positional.size()) {
            throw Refusal{QStringLiteral("-c %1, but %2 values given: write takes one value per operand")
                              .arg(inv.count)
                              .arg(positional.size())};
        }
        inv.count = static_cast<int>(positional.size());
        if (!inv.typed) {
            // Where the values go, and whether the type takes writes, before the values themselves.
            inv.values = QList<int>(inv.count, type.minValue);
            // Placeholder values at the type's minimum let the table judge the operand range and
            // writability first; the real values then replace them one by one.
            checkRequest(type, inv, true);
            inv.values.clear();
            for (const QString& text : positional) {
                // Each value is checked against the type's own range, so for a bit type only 0 or
                // 1 passes.
                inv.values.append(writeValue(unprotect(text), type));
            }
        }
    } else if (!positional.isEmpty()) {
        // Read and poll take no positional values; the first one is echoed in the refusal.
        throw Refusal{QStringLiteral("%1 takes no values: \"%2\"")
                          .arg(QString::fromLatin1(command == Command::Read ? "read" : "poll"),
                               unprotect(positional.first()))};
    } else if (!inv.typed) {
        // Typed requests skip this check and get it after typedOperands, once the count is in
        // words.
        checkRequest(type, inv, false);
    }
    if (inv.typed) {
        // The words the values take, and their data type's rules for them.
        typedOperands(Invocation(inv), inv, positional);
        // The whole typed request, counted in words, goes through the table's checks, including
        // writability for a write.
        checkRequest(type, inv, command == Command::Write);
    }

    if (command == Command::Poll) {
        if (parser.isSet(o.interval)) {
            // The interval may be 0 (back to back) up to 86400000 ms, one day.
            inv.intervalMs = optionValue(parser, o.interval, 0, 86400000);
        }
        if (parser.isSet(o.times)) {
            // -n must be at least 1; without it poll runs until Ctrl-C.
            inv.times = optionValue(parser, o.times, 1, std::numeric_limits<int>::max());
        }
    }
    return inv;
}

// QCommandLineParser's text lists the options well; its usage line does not fit subcommands.
QString optionsText(const QList<QCommandLineOption>& options, bool withVersion) {
    // A throwaway parser gives Qt's formatted option list; -h/--help is always listed,
    // -v/--version only in the general help.
    QCommandLineParser parser;
    parser.addHelpOption();
    if (withVersion) {
        parser.addVersionOption();
    }
    parser.addOptions(options);
    const QString generated = parser.helpText();
    // The part before "Options:", Qt's usage line, is cut off, since it does not fit commands;
    // with no such heading the text is kept whole.
    const qsizetype at = generated.indexOf(QLatin1String("Options:"));
    return at >= 0 ? generated.mid(at) : generated;
}

// The help of all commands.
QString generalHelp(const Options& o) {
    QString text = QStringLiteral("Usage:\n");
    for (const CommandInfo& c : kCommands) {
        text += QStringLiteral("  %1\n").arg(QLatin1String(c.usage));
    }
    // monitor's usage line comes from its own parser, since it has no row in kCommands.
    text += QStringLiteral("  %1\n").arg(monitorUsage());
    text += QStringLiteral("\n%1\n\nCommands:\n").arg(QLatin1String(kAbout));
    for (const CommandInfo& c : kCommands) {
        QString summary = QString::fromUtf8(c.summary);
        // Continuation lines are indented 10 columns, the two leading spaces plus the 8-wide name,
        // so they line up under the summary.
        summary.replace(u'\n', QStringLiteral("\n          "));
        text += QStringLiteral("  %1%2\n").arg(QString::fromLatin1(c.name).leftJustified(8), summary);
    }
    // monitor's summary is written here for the same reason as its usage line.
    text +=
        QStringLiteral("  monitor listen to a line another master drives and decode both directions, sending "
                       "nothing;\n          given first (varnok monitor --help)\n");
    text += u'\n' + argumentsText(std::nullopt) + u'\n';
    text += optionsText(o.all(), true);
    text += u'\n' + QString::fromUtf8(kOutput) + u'\n' + exitCodesText(std::nullopt);
    return text;
}

// The help of one command: its usage, what it does, its arguments and its options only.
QString commandHelp(const Options& o, const CommandInfo& c) {
    QString text = QStringLiteral("Usage: %1\n\n").arg(QLatin1String(c.usage));
    const QString summary = QString::fromUtf8(c.summary);
    // The summary becomes a sentence: "read COUNT operands..." turns into "Read COUNT operands...
    // .", with a full stop.
    text += summary.at(0).toUpper() + summary.mid(1) + QStringLiteral(".\n\n");
    const QString arguments = argumentsText(c.command);
    // ports takes no arguments, so its help has no argument block.
    if (!arguments.isEmpty()) {
        text += arguments + u'\n';
    }
    text += optionsText(o.of(c.command), false);
    text += u'\n' + exitCodesText(c.command);
    return text;
}

} // namespace

// Applies --as and its companions to inv and returns an empty text on success, or the refusal
// message otherwise. build turns a message into a Refusal.
QString applyValueFormat(const std::optional<QString>& as, const std::optional<QString>& wordOrder,
                         const std::optional<QString>& scale, const std::optional<QString>& offset,
                         Invocation& inv) {
    // Without --as, any of --word-order, --scale or --offset is refused; with none of them given
    // the request stays untyped.
    if (!as) {
        const std::pair<const std::optional<QString>*, const char*> companions[] = {
            {&wordOrder, "--word-order"}, {&scale, "--scale"}, {&offset, "--offset"}};
        for (const auto& [value, name] : companions) {
            if (*value) {
                return QStringLiteral("%1 needs --as").arg(QLatin1String(name));
            }
        }
        return QString();
    }
    // A typed value has its own format, so --hex and --signed, which only change how words print,
    // are refused with it.
    if (inv.hex || inv.signedValues) {
        return QStringLiteral("--as and %1 exclude each other")
            .arg(QLatin1String(inv.hex ? "--hex" : "--signed"));
    }
    const std::optional<core::ValueType> type = core::valueTypeOf(*as);
    if (!type) {
        return QStringLiteral("--as: unknown value type \"%1\" (%2)")
            .arg(core::echoed(*as), core::valueTypeNames());
    }
    inv.typed = true;
    inv.valueFormat.type = *type;
    // A word order is accepted only for two-word types, and is checked only after its own spelling
    // is valid.
    if (wordOrder) {
        const std::optional<core::WordOrder> order = core::wordOrderOf(*wordOrder);
        if (!order) {
            return QStringLiteral("--word-order: \"%1\" is neither high_first nor low_first")
                .arg(core::echoed(*wordOrder));
        }
        if (core::infoOf(*type).words != 2) {
            return QStringLiteral("--word-order applies only to uint32, int32, float32 and bcd32");
        }
        inv.valueFormat.order = *order;
    }
    const std::pair<const std::optional<QString>*, const char*> numbers[] = {{&scale, "--scale"},
                                                                             {&offset, "--offset"}};
    // targets runs parallel to numbers: scale into valueFormat.scale, offset into
    // valueFormat.offset.
    double* const targets[] = {&inv.valueFormat.scale, &inv.valueFormat.offset};
    for (int i = 0; i < 2; ++i) {
        const auto& [value, name] = numbers[i];
        if (!*value) {
            continue;
        }
        // A bool value has no raw number to scale or offset.
        if (*type == core::ValueType::Bool) {
            return QStringLiteral("%1 does not apply to --as bool").arg(QLatin1String(name));
        }
        QString why;
        // Scale and offset are read with the float32 value rules, so they take fractions.
        const std::optional<double> number = core::parseValueText(**value, core::ValueType::Float32, &why);
        if (!number) {
            return QStringLiteral("%1: %2").arg(QLatin1String(name), why);
        }
        *targets[i] = *number;
    }
    // Checked even when --scale is not given, against whatever scale the value format holds.
    if (!core::usableScale(inv.valueFormat.scale)) {
        return QStringLiteral("--scale: must not be 0");
    }
    return QString();
}

// True only for a letter the table knows with its bit flag set; unknown letters give false.
bool isBitType(const QString& type) {
    const DataType* t = core::dataTypeOf(type);
    return t != nullptr && t->bit;
}

ParsedArguments parseArguments(const QStringList& arguments) {
    static const QRegularExpression negative(QStringLiteral("^-[0-9]"));
    QStringList protectedArguments;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        // Index 0 is the program name and is left alone. Any later word starting with '-' and a
        // digit is marked, so "-2" as a value and "--offset -5" reach build as texts instead of
        // unknown options.
        protectedArguments.append(i > 0 && negative.match(a).hasMatch() ? kNegativeMark + a : a);
    }

    Options o;
    QCommandLineParser parser;
    parser.setApplicationDescription(QString());
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    parser.addOptions(o.all());

    // The command named in the arguments, if any: the first one that is not an option's value.
    const auto named = [&]() -> const CommandInfo* {
        // Only the first positional word is tried: if it names no command the answer is nullptr,
        // so "varnok 5 read" is an unknown command.
        for (const QString& word : parser.positionalArguments()) {
            for (const CommandInfo& c : kCommands) {
                if (word == QLatin1String(c.name)) {
                    return &c;
                }
            }
            return nullptr;
        }
        return nullptr;
    };

    ParsedArguments out;
    out.usage = QString::fromLatin1(kGeneralUsage);
    // On a parse failure the usage shown is that of any command word found anywhere after the
    // program name, else the general usage.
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
    // Help is handled before the command's arguments are checked, so "varnok read --help" shows
    // read's help even with -p and -t missing.
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        out.outcome = ParsedArguments::Help;
        const CommandInfo* command = named();
        out.message = command != nullptr ? commandHelp(o, *command) : generalHelp(o);
        return out;
    }
    if (parser.isSet(version)) {
        out.outcome = ParsedArguments::Version;
        out.message = QStringLiteral("varnok %1").arg(QStringLiteral(VARNOK_VERSION_STRING));
        return out;
    }
    // Positional words are still marked here; messages unmark them before echoing.
    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty()) {
        out.message = QStringLiteral("no command given");
        return out;
    }
    const CommandInfo* info = named();
    if (info == nullptr) {
        out.message = QStringLiteral("unknown command \"%1\"").arg(echoed(unprotect(positional.first())));
        return out;
    }
    // From here on every refusal is shown with the usage of this command.
    out.usage = QString::fromLatin1(info->usage);
    // Every Refusal thrown inside build ends here, with its message; the outcome is set to Run
    // only when build returns.
    try {
        out.invocation = build(parser, o, info->command, positional);
        out.outcome = ParsedArguments::Run;
    } catch (const Refusal& refusal) {
        out.message = refusal.message;
    }
    return out;
}

} // namespace varnok::cli
