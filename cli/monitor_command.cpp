/*
 * Runs `varnok monitor`: parses its arguments, checks that each port's device exists, sets up and
 * opens a LineListener and an optional capture file, then runs the event loop. MonitorView
 * connects to the listener's signals. Each frame goes to the capture, and each exchange goes to
 * the statistics and then to either a printed line in the chosen format or the table of latest
 * values. Ctrl-C, the --seconds timer, the -n count and a line failure all go through end, which
 * draws the final table and leaves the event loop with its exit code. After exec returns,
 * runMonitor closes the listener and then prints the summary and statistics.
 */
#include "cli/monitor_command.h"

#include "cli/monitor_arguments.h"
#include "cli/monitor_output.h"
#include "cli/terminal.h"
#include "core/messages.h"
#include "monitor/line_listener.h"
#include "monitor/monitor_statistics.h"
#include "monitor/pcap_writer.h"

#include <varnok/client.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QTimer>

namespace varnok::cli {

namespace {

// ANSI: clear the line the cursor is on and go to its start; move the cursor up n lines.
const QString kClearLine = QStringLiteral("\r\033[K");
// The table of values is redrawn at most this often.
constexpr int kRedrawMs = 100;

// A message about the command line on standard error, with every over-long argument cut.
void complain(const QString& message) {
    writeErr(withArgumentsCut(message, QCoreApplication::arguments()));
}

// Exit code 2, the code the help text gives for a bad argument; the usage line follows the
// message.
int badArgument(const QString& message) {
    complain(QStringLiteral("varnok: %1\nusage: %2\n").arg(message, monitorUsage()));
    return 2;
}

// Shows what the listener hears until the monitor is told to stop.
class MonitorView : public QObject {
public:
    // redraw_ is true only for --values on a terminal. Every way to stop (the failed signal with
    // code 1, Ctrl-C and the --seconds timer with code 0) goes through end, so the first one sets
    // the exit code and the later ones are ignored.
    MonitorView(const MonitorInvocation& options, monitor::LineListener& listener, monitor::PcapWriter& pcap)
        : options_(options), listener_(listener), pcap_(pcap), redraw_(options.values && stdoutIsTerminal()) {
        connect(&listener_, &monitor::LineListener::frameSeen, this, &MonitorView::onFrame);
        connect(&listener_, &monitor::LineListener::exchangeSeen, this, &MonitorView::onExchange);
        connect(&listener_, &monitor::LineListener::failed, this, [this](const QString& reason) {
            writeErr(QStringLiteral("varnok: line lost: %1\n").arg(reason));
            end(1);
        });
        connect(&interrupt_, &InterruptWatcher::interrupted, this, [this] { end(0); });
        stopTimer_.setSingleShot(true);
        connect(&stopTimer_, &QTimer::timeout, this, [this] { end(0); });
        // Single-shot: scheduleTable starts it only when it is not already running, so the
        // exchanges that arrive within kRedrawMs share one redraw.
        redrawTimer_.setSingleShot(true);
        connect(&redrawTimer_, &QTimer::timeout, this, &MonitorView::drawTable);
    }

    // Records the start time that report measures from. The CSV header goes out only before
    // per-exchange CSV lines, so not with -q or with the table. With --seconds 60, a one-minute
    // single shot is armed that ends the monitor with code 0.
    void start() {
        startedUs_ = monitor::monotonicUs();
        if (!options_.quiet) {
            writeErr(QStringLiteral("varnok: monitor: listening on %1 (%2), sending nothing; Ctrl-C ends\n")
                         .arg(options_.ports.join(QStringLiteral(" and ")), options_.settings));
        }
        if (options_.format == Format::Csv && !options_.quiet && !options_.values) {
            writeOut(exchangeCsvHeader());
        }
        if (options_.seconds > 0) {
            stopTimer_.start(std::chrono::seconds(options_.seconds));
        }
    }

    int exitCode() const { return exitCode_; }

    // The summary and the statistics, on standard error.
    void report() const {
        const double seconds = double(monitor::monotonicUs() - startedUs_) / 1e6;
        if (!options_.quiet) {
            writeErr(QStringLiteral("varnok: monitor: %1\n")
                         .arg(summaryText(statistics_, listener_.garbageBytes())));
        }
        if (options_.stats) {
            writeErr(statisticsText(statistics_, listener_.bytesSeen(), listener_.garbageBytes(), seconds,
                                    listener_.baud(), listener_.bitsPerCharacter()));
        }
    }

private:
    void onFrame(const monitor::WireFrame& frame) {
        // Frames are stamped with wall-clock time, which the listener's clock converts from the
        // monotonic time of their first character.
        if (pcap_.isOpen() && !pcap_.write(frame.bytes, listener_.clock().wallUs(frame.firstUs))) {
            writeErr(QStringLiteral("varnok: %1; the capture stops here\n").arg(pcap_.error()));
        }
    }

    void onExchange(const monitor::Exchange& exchange) {
        // Exchanges that arrive after end, before the event loop has stopped, are dropped, so the
        // counts and the final table stay as they were when the monitor ended.
        if (ended_) {
            return;
        }
        statistics_.record(exchange);
        if (options_.values) {
            // take is called first, so every exchange reaches the table; on a terminal a redraw is
            // asked for only when take returns true.
            if (table_.take(exchange) || !redraw_) {
                scheduleTable();
            }
        } else {
            const qint64 wallUs = listener_.clock().wallUs(exchange.firstUs);
            switch (options_.format) {
            case Format::Text:
                writeOut(exchangeText(exchange, wallUs, options_.shown));
                break;
            case Format::Json:
                writeOut(exchangeJson(exchange, wallUs, options_.shown));
                break;
            case Format::Csv:
                writeOut(exchangeCsv(exchange, wallUs, options_.shown));
                break;
            }
        }
        // Compared after this exchange has been recorded and shown, so with -n 10 the exchange
        // that brings the count to 10 is still printed before the monitor ends.
        if (options_.times > 0 && qint64(statistics_.exchanges()) >= options_.times) {
            end(0);
        }
    }

    void scheduleTable() {
        if (redraw_ && !redrawTimer_.isActive()) {
            redrawTimer_.start(kRedrawMs);
        }
    }

    // The table over the one drawn before; not on a terminal, once at the end.
    void drawTable() {
        QStringList lines;
        lines += QStringLiteral("%1 on %2")
                     .arg(summaryText(statistics_, listener_.garbageBytes()),
                          options_.ports.join(QStringLiteral(" and ")));
        // Off a terminal the width passed is 1000000, so in effect no line is cut to fit.
        lines += table_.lines(redraw_ ? terminalWidth() : 1000000, options_.shown);
        // On a terminal the cursor first climbs over every line drawn before, and then each line
        // is cleared and rewritten; after a 5-line table, for example, the next draw starts with
        // ESC[5A.
        QString out = redraw_ && drawnLines_ > 0 ? QStringLiteral("\033[%1A").arg(drawnLines_) : QString();
        for (const QString& line : lines) {
            out += (redraw_ ? kClearLine : QString()) + line + u'\n';
        }
        // A table that shrank leaves no old lines below it.
        for (int i = int(lines.size()); redraw_ && i < drawnLines_; ++i) {
            out += kClearLine + u'\n';
        }
        // Keeps the tallest table drawn so far, because the blank lines written below a shorter
        // table are still on screen and must be climbed over next time.
        drawnLines_ = std::max(drawnLines_, int(lines.size()));
        writeOut(out);
    }

    // Runs only once because of ended_. With --values, any pending redraw is cancelled and the
    // table is drawn one last time, which is its only drawing off a terminal. exit only asks the
    // event loop to stop, so runMonitor's report still runs after it.
    void end(int code) {
        if (ended_) {
            return;
        }
        ended_ = true;
        exitCode_ = code;
        if (options_.values) {
            redrawTimer_.stop();
            drawTable();
        }
        QCoreApplication::exit(code);
    }

    const MonitorInvocation& options_;
    monitor::LineListener& listener_;
    monitor::PcapWriter& pcap_;
    const bool redraw_;
    InterruptWatcher interrupt_;
    QTimer stopTimer_;
    QTimer redrawTimer_;
    monitor::MonitorStatistics statistics_;
    ValueTable table_;
    qint64 startedUs_ = 0;
    int drawnLines_ = 0;
    bool ended_ = false;
    int exitCode_ = 0;
};

} // namespace

// Help and version exit 0. Argument errors, a missing port and rejected settings exit 2. A capture
// file or port that cannot be opened exits 3. Otherwise the view's exit code is returned.
int runMonitor(const QStringList& arguments) {
    const ParsedMonitorArguments parsed = parseMonitorArguments(arguments);
    switch (parsed.outcome) {
    case ParsedArguments::Help:
    case ParsedArguments::Version:
        writeOut(parsed.message + u'\n');
        return 0;
    case ParsedArguments::Error:
        return badArgument(parsed.message);
    case ParsedArguments::Run:
        break;
    }
    const MonitorInvocation& options = parsed.invocation;
    for (const QString& port : options.ports) {
        // Every port is checked before anything is opened; the message shows the device path only
        // when it differs from the name given.
        const QString device = Client::deviceForPortName(port);
        if (!QFileInfo::exists(device)) {
            return badArgument(device == port
                                   ? QStringLiteral("-p: port %1 does not exist").arg(port)
                                   : QStringLiteral("-p: port %1 (%2) does not exist").arg(port, device));
        }
    }
    monitor::ListenerSettings settings;
    settings.ports = options.ports;
    settings.settings = options.settings;
    settings.timeoutMs = options.timeoutMs;
    monitor::LineListener listener(settings);
    QString error;
    // setUp comes before open, and its failure is reported as an -s error with exit code 2.
    if (!listener.setUp(&error)) {
        return badArgument(QStringLiteral("-s: %1").arg(error));
    }
    monitor::PcapWriter pcap;
    // The capture file is opened before the ports, so a bad path ends with code 3 without the line
    // being opened.
    if (!options.pcap.isEmpty() && !pcap.open(options.pcap, &error)) {
        complain(QStringLiteral("varnok: --pcap: %1\n").arg(error));
        return 3;
    }
    if (!listener.open(&error)) {
        complain(QStringLiteral("varnok: cannot open %1\n").arg(error));
        return 3;
    }
    MonitorView view(options, listener, pcap);
    view.start();
    QCoreApplication::exec();
    // The listener is closed before report, which still reads its byte counts, baud rate and bits
    // per character.
    listener.close();
    view.report();
    return view.exitCode();
}

} // namespace varnok::cli
