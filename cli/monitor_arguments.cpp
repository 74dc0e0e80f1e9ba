/*
 * Turns the arguments of `varnok monitor` into a MonitorInvocation, a help text, a version line or
 * a refusal, all before any port is opened. parseMonitorArguments declares every option, lets
 * QCommandLineParser split the arguments, then checks each value in turn. The helper whole and the
 * checks throw a Refusal, and the single catch turns it into the message of the result. The
 * outcome starts as Error and becomes Run only after every check has passed, so an early return or
 * a throw leaves it at Error. The --hex, --signed and --as options fill the nested Invocation that
 * the shared value formatter reads.
 */
#include "cli/monitor_arguments.h"

#include "core/messages.h"

#include <varnok/version.h>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QRegularExpression>
#include <limits>

namespace varnok::cli {

namespace {

// The one usage line: the --help text starts with it, and monitorUsage hands it to the error path
// of runMonitor.
const char* const kUsage =
    "varnok monitor -p PORT [-p PORT2] [-s SETTINGS] [--timeout MS] [-o text|json|csv] [--values] [--stats] "
    "[-n EXCHANGES] [--seconds S] [--pcap FILE] [--as TYPE [--word-order ORDER] [--scale S] [--offset O]]";

// Placed by hand between the usage line and the parser's generated option list in the --help text.
const char* const kDescription =
    R"(Listens to a line that another master drives and decodes both directions. It never writes a
byte: the ports are opened read-only.

One port hears both directions: a two-wire RS-485 line, or a tap. Two ports are the two halves of an
RS-232 Y-cable. Frames are told apart by their first character, not by the port. A reply pairs with the
command before it of the same device; a command with no reply within --timeout, or before the next
command, is "no reply"; a reply with no command waiting is "unpaired reply". Garbage between frames is
skipped and counted. Frames are timed at their first character.

Output (-o): text, one line per exchange: time, device, operation, result, values, latency;
json, one object per exchange with time, device, op, type, first, count, values, result, code (controller
errors only), latency_ms, request, reply; csv, the same fields. Results: ok, controller error, no reply,
bad block check, unrecognised, unpaired reply. --stats and a summary go to standard error.

With --as TYPE, the values of word reads and writes are shown as values of the type, as the other
commands show them: bool, uint16, int16, uint32, int32, float32, bcd16, bcd32, each two-word value from two
words in a row (a word left over shows as "--", null in json); --as bool shows bits as true and false.
The live table of --values keeps the words.

It ends after -n exchanges, after --seconds, or at Ctrl-C, with the summary.

Exit codes:
  0  it listened until it was told to stop
  1  a port failed while listening (the device went away)
  2  a bad argument, or a port that does not exist
  3  a port or the capture file could not be opened
)";

// Thrown by the checks below to leave the parse at the first bad value; its message becomes the
// message of the Error outcome.
struct Refusal {
    QString message;
};

// Reads a whole number in [min, max] or throws a Refusal that names the option through what. The
// pattern allows only an optional sign and digits, so "1.5", " 7" and "" are refused as not whole
// before any conversion. A digit string too long for a qlonglong fails toLongLong and is reported
// as out of range, like any value outside the bounds. For example, "-n 0" with min 1 matches the
// pattern, converts to 0 and is refused as out of range.
qint64 whole(const QString& text, const QString& what, qint64 min, qint64 max) {
    static const QRegularExpression digits(QStringLiteral("^[+-]?[0-9]+$"));
    if (!digits.match(text).hasMatch()) {
        throw Refusal{QStringLiteral("%1: \"%2\" is not a whole number").arg(what, echoed(text))};
    }
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok);
    if (!ok || value < min || value > max) {
        throw Refusal{QStringLiteral("%1: %2").arg(what, outOfRange(text, min, max))};
    }
    return value;
}

} // namespace

QString monitorUsage() {
    return QString::fromLatin1(kUsage);
}

// Index 0 is the program name, so a lone program name is not the monitor, and neither is "monitor"
// placed after an option, as in "varnok -p X monitor".
bool isMonitorCommand(const QStringList& arguments) {
    return arguments.size() > 1 && arguments[1] == QLatin1String("monitor");
}

ParsedMonitorArguments parseMonitorArguments(const QStringList& arguments) {
    // May be given once or twice; the checks below read every occurrence with values().
    const QCommandLineOption port{
        {QStringLiteral("p"), QStringLiteral("port")},
        QStringLiteral("Serial device or COM1 to COM4; twice for the two halves of a "
                       "Y-cable."),
        QStringLiteral("PORT")};
    const QCommandLineOption settings{{QStringLiteral("s"), QStringLiteral("settings")},
                                      QStringLiteral("Line settings, default 9600,e,7,1."),
                                      QStringLiteral("SETTINGS")};
    const QCommandLineOption timeout{QStringLiteral("timeout"),
                                     QStringLiteral("A command with no reply within this many ms is \"no "
                                                    "reply\", default 500."),
                                     QStringLiteral("MS")};
    const QCommandLineOption output{{QStringLiteral("o"), QStringLiteral("output")},
                                    QStringLiteral("Output format: text (default), json or csv."),
                                    QStringLiteral("FORMAT")};
    const QCommandLineOption values{
        QStringLiteral("values"),
        QStringLiteral("A table of the latest value of every operand seen, redrawn in "
                       "place on a terminal, instead of one line per exchange.")};
    const QCommandLineOption stats{
        QStringLiteral("stats"),
        QStringLiteral("Per-device statistics and the line's use on standard error at "
                       "the end.")};
    const QCommandLineOption times{{QStringLiteral("n"), QStringLiteral("times")},
                                   QStringLiteral("Stop after this many exchanges."),
                                   QStringLiteral("EXCHANGES")};
    const QCommandLineOption seconds{QStringLiteral("seconds"),
                                     QStringLiteral("Stop after this many seconds."), QStringLiteral("S")};
    const QCommandLineOption pcap{
        QStringLiteral("pcap"),
        QStringLiteral("Write every frame to FILE as a packet capture (libpcap, link "
                       "type 147), for Wireshark."),
        QStringLiteral("FILE")};
    const QCommandLineOption quiet{{QStringLiteral("q"), QStringLiteral("quiet")},
                                   QStringLiteral("No header (csv), no summary.")};
    const QCommandLineOption hex{QStringLiteral("hex"),
                                 QStringLiteral("Words in hexadecimal, 0x002B (text, csv).")};
    const QCommandLineOption signedValues{QStringLiteral("signed"),
                                          QStringLiteral("Words as two's complement.")};
    const QCommandLineOption as{
        QStringLiteral("as"),
        QStringLiteral("Values of a type: bool, uint16, int16, uint32, int32, float32, "
                       "bcd16 or bcd32."),
        QStringLiteral("TYPE")};
    const QCommandLineOption wordOrder{QStringLiteral("word-order"),
                                       QStringLiteral("With --as: a two-word value's words high_first (the "
                                                      "default) or low_first."),
                                       QStringLiteral("ORDER")};
    const QCommandLineOption scale{QStringLiteral("scale"),
                                   QStringLiteral("With --as: the value is raw x SCALE + OFFSET; default 1."),
                                   QStringLiteral("SCALE")};
    const QCommandLineOption offset{QStringLiteral("offset"),
                                    QStringLiteral("With --as: see --scale; default 0."),
                                    QStringLiteral("OFFSET")};

    QCommandLineParser parser;
    parser.setApplicationDescription(QString());
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    parser.addOptions({port, settings, timeout, output, values, stats, times, seconds, pcap, quiet, hex,
                       signedValues, as, wordOrder, scale, offset});

    ParsedMonitorArguments out;
    // parse, unlike process, neither prints nor exits, so an unknown option or a missing value
    // returns the parser's own text with the outcome still at Error.
    if (!parser.parse(arguments)) {
        out.message = parser.errorText();
        return out;
    }
    // --help-all is checked by name next to the help option, and both give the same text.
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        out.outcome = ParsedArguments::Help;
        const QString generated = parser.helpText();
        // The generated help is cut at its "Options:" heading, so only the option list follows the
        // hand-written usage and description; if the heading is not found, the whole generated
        // text is used.
        const qsizetype options = generated.indexOf(QLatin1String("Options:"));
        out.message = QStringLiteral("Usage: %1\n\n%2\n%3")
                          .arg(monitorUsage(), QString::fromUtf8(kDescription),
                               options >= 0 ? generated.mid(options) : generated);
        return out;
    }
    if (parser.isSet(version)) {
        out.outcome = ParsedArguments::Version;
        out.message = QStringLiteral("varnok %1").arg(QStringLiteral(VARNOK_VERSION_STRING));
        return out;
    }
    // Fields are written straight into the result, so after a Refusal some may already be filled,
    // but the outcome stays Error.
    MonitorInvocation& inv = out.invocation;
    try {
        const QStringList positional = parser.positionalArguments();
        // The first positional argument is the word "monitor" itself; a second one is refused and
        // quoted through echoed.
        if (positional.size() > 1) {
            throw Refusal{QStringLiteral("monitor takes no values: \"%1\"").arg(echoed(positional[1]))};
        }
        inv.ports = parser.values(port);
        // One port or two: more than two are refused with their count, and the same name twice is
        // refused, compared as the strings were typed.
        if (inv.ports.isEmpty()) {
            throw Refusal{QStringLiteral("-p: no port given")};
        }
        if (inv.ports.size() > 2) {
            throw Refusal{QStringLiteral("-p: at most two ports (the two halves of a Y-cable), not %1")
                              .arg(inv.ports.size())};
        }
        if (inv.ports.size() == 2 && inv.ports[0] == inv.ports[1]) {
            throw Refusal{QStringLiteral("-p: %1 given twice").arg(echoed(inv.ports[0]))};
        }
        if (parser.isSet(settings)) {
            // Kept as text here; runMonitor checks it when it sets up the listener and reports a
            // failure as an -s error.
            inv.settings = parser.value(settings);
        }
        if (parser.isSet(timeout)) {
            // From 1 to 600000 ms, which is ten minutes; the bound fits in an int, so the cast
            // loses nothing.
            inv.timeoutMs = int(whole(parser.value(timeout), QStringLiteral("--timeout"), 1, 600000));
        }
        if (parser.isSet(output)) {
            const QString f = parser.value(output);
            if (f == QLatin1String("text")) {
                inv.format = Format::Text;
            } else if (f == QLatin1String("json")) {
                inv.format = Format::Json;
            } else if (f == QLatin1String("csv")) {
                inv.format = Format::Csv;
            } else {
                throw Refusal{
                    QStringLiteral("-o: unknown output format \"%1\" (text, json or csv)").arg(echoed(f))};
            }
        }
        inv.values = parser.isSet(values);
        // Checked after -o has been read, so --values with -o text passes, while with -o json or
        // csv it is refused, naming the format given.
        if (inv.values && inv.format != Format::Text) {
            throw Refusal{
                QStringLiteral("--values shows a table: it takes no -o %1")
                    .arg(inv.format == Format::Json ? QStringLiteral("json") : QStringLiteral("csv"))};
        }
        inv.stats = parser.isSet(stats);
        inv.quiet = parser.isSet(quiet);
        if (parser.isSet(times)) {
            // At least 1, with the largest qint64 as the only upper bound; when -n is absent the
            // field stays 0, meaning no limit.
            inv.times =
                whole(parser.value(times), QStringLiteral("-n"), 1, std::numeric_limits<qint64>::max());
        }
        if (parser.isSet(seconds)) {
            // At most 365 × 24 × 3600 = 31 536 000 seconds, one year.
            inv.seconds = whole(parser.value(seconds), QStringLiteral("--seconds"), 1, 365LL * 24 * 3600);
        }
        inv.pcap = parser.value(pcap);
        // value returns an empty string both when --pcap is absent and when it is given empty, so
        // isSet tells the two apart; only the second is refused.
        if (parser.isSet(pcap) && inv.pcap.isEmpty()) {
            throw Refusal{QStringLiteral("--pcap: no file given")};
        }
        // The formatter reads format and quiet from the nested Invocation, so they are copied
        // there as well as kept in the monitor's own fields.
        inv.shown.format = inv.format;
        inv.shown.quiet = inv.quiet;
        inv.shown.hex = parser.isSet(hex);
        inv.shown.signedValues = parser.isSet(signedValues);
        if (inv.shown.hex && inv.shown.signedValues) {
            throw Refusal{QStringLiteral("--hex and --signed exclude each other")};
        }
        // Passes an option that was not given as nullopt rather than as an empty string, so
        // applyValueFormat can tell "not given" from "given empty".
        const auto given = [&](const QCommandLineOption& option) {
            return parser.isSet(option) ? std::optional<QString>(parser.value(option)) : std::nullopt;
        };
        // Checks --as, --word-order, --scale and --offset together and fills inv.shown; an empty
        // return means accepted, and any text is the refusal.
        const QString refusal =
            applyValueFormat(given(as), given(wordOrder), given(scale), given(offset), inv.shown);
        if (!refusal.isEmpty()) {
            throw Refusal{refusal};
        }
        // Reached only when every check has passed; this is the one place where the outcome
        // becomes Run.
        out.outcome = ParsedArguments::Run;
    } catch (const Refusal& refusal) {
        out.message = refusal.message;
    }
    return out;
}

} // namespace varnok::cli
