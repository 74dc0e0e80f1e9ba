// idec-sim: a simulated controller of the computer-link protocol on a pseudo-terminal.

#include "core/messages.h"
#include "sim/sim_app.h"

#include <varnok/version.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRegularExpression>
#include <cstdio>
#include <fcntl.h>

namespace {

// Parses and checks the command line of the simulator, fills an idecsim::Options from it, starts
// an idecsim::SimApp and runs the Qt event loop until SIGINT, SIGTERM or the quit command ends it.
// Checks run option by option in main's order, and the first bad one goes through fail, which
// prints one message and exits with 2 before anything is started. A failing SimApp::start exits
// with 1 instead. Description becomes the --help text, and ExitCodes is printed after Qt's option
// list.
const char* const Description = R"(A simulated controller on a pseudo-terminal.

The first line on standard output is "idec-sim: listening on <device>", the pseudo-terminal a client opens
as its serial device. The simulator answers command frames (ENQ, device, "0", R/W, data type, operand,
byte count, data, block check code, CR) for the devices of --devices and stays silent for others.

Memory, per device: word areas W X Y M O R T C c t L with operands 0-9999, D with 0-49999 (the extended
letter "A" with a hexadecimal operand addresses D: 2710 is D10000). Bit letters x y m o r address bit n%16
of word n/16 of X Y M O R. Read data: X Y M O R low byte first, W four decimal digits (the last four of
the value), the others four hexadecimal digits.

Error replies: "06" malformed frame or wrong block check code; "07" unknown data type, byte count 0 or odd,
operand beyond the area; "08" write to a read-only data type (--read-only).

Pacing (--baud): a character takes (1 start + data + parity + stop) bits / baud; a reply starts no earlier
than the command would have finished arriving, and byte i goes out no earlier than i+1 character times
after that start.

Two-wire lines (--echo): every frame comes back to its sender as it arrives, before any reply; with
--collide a share of the echoes comes back garbled and those frames get no reply. --turnaround-ms N: a
frame that arrives sooner than N ms after the last reply's end gets no reply.

Commands on standard input, one per line, each answered by one line "ok ..." or "error ...":
  get [DEV:]TYPE N [COUNT]    values of COUNT operands from N, decimal (bits: 0 or 1)
  set [DEV:]TYPE N V [V...]   store values from N on (decimal, or 0x hexadecimal)
  fault NAME VALUE            drop, delay, corrupt-bcc, split, noise, error, collide: rate 0-1;
                              delay-ms, split-ms: milliseconds; error-code: two characters
  fault off                   all fault rates to 0
  counter RANGE | counter off add a counter range (as --counter) or stop all counters
  stats                       counts of frames, replies, error replies, silences, drops, echo
                              collisions and frames refused within the turnaround
  quit                        end the simulator
End of standard input leaves the simulator running. SIGINT and SIGTERM end it cleanly.)";

// Printed only by --help, after the option list that helpText places below the description.
const char* const ExitCodes = R"(
Exit codes:
  0  ended by SIGINT, SIGTERM or the quit command
  1  the pseudo-terminal could not be made or the link placed, or it failed while running
  2  a bad argument; nothing was started)";

// A bad argument: what was wrong, with over-long arguments cut, and the usage line; nothing is started.
[[noreturn]] void fail(const QString& message) {
    const QString text = varnok::withArgumentsCut(message, QCoreApplication::arguments());
    std::fprintf(stderr, "idec-sim: %s\nusage: idec-sim [options] (see idec-sim --help)\n",
                 text.toLocal8Bit().constData());
    // Code 2 is kept for bad arguments only; failures at run time return 1 from main.
    std::exit(2);
}

// Reads a fault rate; the default "0" from rateOption passes. Text that is no number and a number
// outside 0 to 1 get different messages: "x" is not a rate, "1.5" is out of range. Returns only a
// valid rate, since fail exits.
double rateArgument(const QCommandLineParser& parser, const QString& name) {
    const QString text = parser.value(name);
    bool ok = false;
    const double rate = text.toDouble(&ok);
    if (!ok) {
        fail(QStringLiteral("--%1: \"%2\" is not a rate from 0 to 1").arg(name, text));
    }
    if (rate < 0.0 || rate > 1.0) {
        fail(QStringLiteral("--%1: %2").arg(name, varnok::outOfRange(text, 0, 1)));
    }
    return rate;
}

int wholeArgument(const QCommandLineParser& parser, const QString& name, int min, int max) {
    const QString text = parser.value(name);
    // The pattern first tells text that is no whole number, such as "1.5" or "0x10", from a number
    // too large: twenty nines pass the pattern, then fail toLongLong, and are reported as out of
    // range.
    static const QRegularExpression digits(QStringLiteral("^[+-]?[0-9]+$"));
    if (!digits.match(text).hasMatch()) {
        fail(QStringLiteral("--%1: \"%2\" is not a whole number").arg(name, text));
    }
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok);
    // Compared as a 64-bit value, so 5000000000 is refused here rather than wrapped by the cast to
    // int below.
    if (!ok || value < min || value > max) {
        fail(QStringLiteral("--%1: %2").arg(name, varnok::outOfRange(text, min, max)));
    }
    return static_cast<int>(value);
}

// An option that takes a rate from 0 to 1 (R), 0 when not given.
QCommandLineOption rateOption(const char* name, const char* description) {
    // Value name R and default "0": an unset fault rate reads as 0 in rateArgument.
    return {QString::fromLatin1(name), QString::fromLatin1(description), QStringLiteral("R"),
            QStringLiteral("0")};
}

} // namespace

int main(int argc, char** argv) {
    // Whatever Qt reports on standard error, from the start on, carries the program's one prefix too.
    qSetMessagePattern(QStringLiteral("idec-sim: %{message}"));
    // Standard input, output and error must be taken, or the pseudo-terminal could land on one of them.
    for (int fd = 0; fd <= 2; ++fd) {
        // F_GETFD fails only on a descriptor that is not open, and open() takes the lowest free
        // number, so each gap among 0, 1 and 2 is filled in turn, before anything else opens a
        // file.
        if (::fcntl(fd, F_GETFD) == -1) {
            ::open("/dev/null", O_RDWR);
        }
    }
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("idec-sim"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VARNOK_VERSION_STRING));

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(Description));
    parser.addHelpOption();
    parser.addVersionOption();
    // Options with a fourth field have a default that value() returns when the option is not
    // given; link, counter, echo and verbose have none, so the link value is empty when unset.
    parser.addOptions({
        {QStringLiteral("link"),
         QStringLiteral("Make a symbolic link PATH to the pseudo-terminal; removed on exit."),
         QStringLiteral("PATH")},
        {QStringLiteral("devices"),
         QStringLiteral("Device numbers to simulate, comma-separated (default 0)."), QStringLiteral("LIST"),
         QStringLiteral("0")},
        {QStringLiteral("read-only"),
         QStringLiteral(
             "Data type letters refused for writes with \"08\" (default Xx: the inputs; \"\" for none)."),
         QStringLiteral("LETTERS"), QStringLiteral("Xx")},
        {QStringLiteral("counter"),
         QStringLiteral("Add 1 to these words of every simulated device on every tick, e.g. D10-D19 "
                        "(repeatable, comma lists too)."),
         QStringLiteral("RANGE")},
        {QStringLiteral("tick"), QStringLiteral("Counter period in milliseconds (default 100)."),
         QStringLiteral("MS"), QStringLiteral("100")},
        {QStringLiteral("seed"), QStringLiteral("Seed of the fault draws (default 1)."), QStringLiteral("N"),
         QStringLiteral("1")},
        rateOption("drop", "Rate of requests carried out whose reply is lost."),
        rateOption("delay", "Rate of replies held back by --delay-ms."),
        {QStringLiteral("delay-ms"), QStringLiteral("Hold-back of a delayed reply (default 200)."),
         QStringLiteral("N"), QStringLiteral("200")},
        rateOption("corrupt-bcc", "Rate of replies sent with a wrong block check code."),
        rateOption("split", "Rate of replies sent in 2 to 5 chunks, --split-ms apart."),
        {QStringLiteral("split-ms"), QStringLiteral("Pause between the chunks of a split reply (default 5)."),
         QStringLiteral("N"), QStringLiteral("5")},
        rateOption("noise", "Rate of replies preceded by 1 to 8 random bytes (never CR)."),
        rateOption("error", "Rate of requests refused with --error-code instead of being carried out."),
        {QStringLiteral("error-code"), QStringLiteral("Code of injected error replies (default 06)."),
         QStringLiteral("CODE"), QStringLiteral("06")},
        {QStringLiteral("baud"),
         QStringLiteral("Pace replies as a line of this speed would (default 0: no pacing)."),
         QStringLiteral("N"), QStringLiteral("0")},
        {QStringLiteral("format"),
         QStringLiteral("Character format for pacing: data bits, parity N/E/O/M/S, stop bits "
                        "(default 7E1)."),
         QStringLiteral("FORMAT"), QStringLiteral("7E1")},
        {QStringLiteral("echo"),
         QStringLiteral("Send every frame back before the reply, as a two-wire RS-485 line does.")},
        rateOption("collide", "With --echo: rate of frames whose echo comes back garbled (no reply)."),
        {QStringLiteral("turnaround-ms"),
         QStringLiteral("Refuse, with no reply, a frame that arrives sooner than N ms after the last reply "
                        "(default 0)."),
         QStringLiteral("N"), QStringLiteral("0")},
        {QStringLiteral("verbose"), QStringLiteral("Log one line per frame handled on standard error.")},
    });
    // Not process(): it ends the program with exit code 1 on an unknown option, where every bad argument
    // is 2.
    if (!parser.parse(QCoreApplication::arguments())) {
        fail(parser.errorText());
    }
    if (parser.isSet(QStringLiteral("help"))) {
        // Help ends with 0 before any option value is checked, so --help prints even beside a bad
        // value such as --tick 0.
        std::printf("%s%s\n", parser.helpText().toLocal8Bit().constData(), ExitCodes);
        return 0;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        // showVersion prints the version and ends the process, so nothing below runs after it.
        parser.showVersion();
    }
    // Any positional argument is refused; only the first is named.
    if (!parser.positionalArguments().isEmpty()) {
        fail(QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().first()));
    }

    idecsim::Options options;
    options.link = parser.value(QStringLiteral("link"));
    // parseDevices fills options.devices only when every entry is a number from 0 to 255.
    if (!idecsim::parseDevices(parser.value(QStringLiteral("devices")), options.devices)) {
        fail(QStringLiteral("--devices: \"%1\" is not a list of numbers from 0 to 255 separated by commas")
                 .arg(parser.value(QStringLiteral("devices"))));
    }
    options.readOnly = parser.value(QStringLiteral("read-only")).toLatin1();
    // Each letter must be known to areaOf or bitAreaOf, which give a negative number for an
    // unknown one; an empty value passes with no letter.
    for (char letter : options.readOnly) {
        if (idecsim::areaOf(letter) < 0 && idecsim::bitAreaOf(letter) < 0) {
            fail(QStringLiteral("--read-only: %1 is not a data type letter").arg(QLatin1Char(letter)));
        }
    }
    // Each --counter occurrence is parsed alone and appended, so "--counter D10-D19 --counter M0"
    // and "--counter D10-D19,M0" give the same ranges.
    for (const QString& rangeText : parser.values(QStringLiteral("counter"))) {
        if (!idecsim::parseCounters(rangeText, options.counters)) {
            fail(QStringLiteral("--counter: %1 is not a range such as D10-D19").arg(rangeText));
        }
    }
    // From 1 ms to 3600000 ms, one hour; 0 is refused.
    options.tickMs = wholeArgument(parser, QStringLiteral("tick"), 1, 3600000);
    bool ok = false;
    // The seed is checked by toULongLong alone, so it takes the unsigned 64-bit range and gets no
    // range message.
    options.seed = parser.value(QStringLiteral("seed")).toULongLong(&ok);
    if (!ok) {
        fail(QStringLiteral("--seed: \"%1\" is not a whole number from 0 up")
                 .arg(parser.value(QStringLiteral("seed"))));
    }
    // These are starting values: SimApp copies them into its planner, and the fault command
    // changes that copy while running.
    idecsim::Faults& faults = options.faults;
    faults.drop = rateArgument(parser, QStringLiteral("drop"));
    faults.delay = rateArgument(parser, QStringLiteral("delay"));
    faults.corruptBcc = rateArgument(parser, QStringLiteral("corrupt-bcc"));
    faults.split = rateArgument(parser, QStringLiteral("split"));
    faults.noise = rateArgument(parser, QStringLiteral("noise"));
    faults.error = rateArgument(parser, QStringLiteral("error"));
    faults.collide = rateArgument(parser, QStringLiteral("collide"));
    // delay-ms may be 0, while split-ms starts at 1 ms.
    faults.delayMs = wholeArgument(parser, QStringLiteral("delay-ms"), 0, 600000);
    faults.splitMs = wholeArgument(parser, QStringLiteral("split-ms"), 1, 600000);
    const QString code = parser.value(QStringLiteral("error-code"));
    if (!idecsim::validErrorCode(code)) {
        fail(QStringLiteral("--error-code: \"%1\" is not two printable characters").arg(code));
    }
    // validErrorCode has limited the code to two characters from 0x21 to 0x7E, so toLatin1 keeps
    // both as they are.
    faults.errorCode = code.toLatin1();
    // Baud 0 turns pacing off. With pacing, 7E1 counts 1 start + 7 data + 1 parity + 1 stop = 10
    // bits, so at 9600 baud a character takes 10 / 9600 s, about 1.04 ms.
    options.line.baud = wholeArgument(parser, QStringLiteral("baud"), 0, 4000000);
    options.line.bitsPerChar = idecsim::bitsPerChar(parser.value(QStringLiteral("format")));
    // bitsPerChar signals a rejected format only by returning 0.
    if (options.line.bitsPerChar == 0) {
        fail(QStringLiteral("--format: \"%1\" is not data bits 5-8, parity N E O M S and stop bits 1-2, "
                            "e.g. 7E1")
                 .arg(parser.value(QStringLiteral("format"))));
    }
    options.verbose = parser.isSet(QStringLiteral("verbose"));
    options.echo = parser.isSet(QStringLiteral("echo"));
    options.turnaroundMs = wholeArgument(parser, QStringLiteral("turnaround-ms"), 0, 600000);

    idecsim::SimApp sim(options);
    QString error;
    // On this early return sim is destroyed, and its destructor closes the pseudo-terminal and
    // removes a link that start had already made.
    if (!sim.start(error)) {
        std::fprintf(
            stderr, "idec-sim: %s\n",
            varnok::withArgumentsCut(error, QCoreApplication::arguments()).toLocal8Bit().constData());
        return 1;
    }
    // Flushed at once: when standard output is a pipe it is fully buffered, and a script waiting
    // for this line to learn the device would otherwise not see it.
    std::printf("idec-sim: listening on %s\n", sim.slavePath().toLocal8Bit().constData());
    std::fflush(stdout);
    // exec returns the code given to QCoreApplication::exit: 0 from a signal or quit, 1 from a
    // failed read of the pseudo-terminal.
    return app.exec();
}
