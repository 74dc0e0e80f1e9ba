#include "cli/commands.h"

#include "cli/output.h"
#include "cli/terminal.h"

#include <varnok/client.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <memory>

namespace varnok::cli {

namespace {

// ANSI: clear the line the cursor is on and go to its start; move the cursor up n lines.
const QString kClearLine = QStringLiteral("\r\033[K");
QString cursorUp(int lines) {
    return QStringLiteral("\033[%1A").arg(lines);
}

// One read or write, printed when it ends.
class OneRequest : public QObject {
public:
    OneRequest(const Invocation& options, Client& client) : options_(options), client_(client) {}

    void start() {
        const bool write = options_.command == Command::Write;
        Reply* reply = write ? client_.write(options_.device, options_.type, options_.first, options_.values)
                             : client_.read(options_.device, options_.type, options_.first, options_.count);
        connect(reply, &Reply::finished, this, [this, reply, write] {
            Record record = recordOf(*reply, client_.errorString());
            typeValues(record, options_);
            reply->deleteLater();
            writeOut(requestOutput(record, options_, write));
            if (!record.ok) {
                writeErr(QStringLiteral("varnok: %1\n").arg(record.message));
            }
            QCoreApplication::exit(record.ok ? 0 : 1);
        });
    }

private:
    const Invocation& options_;
    Client& client_;
};

// Reads again and again; every poll is one record, a failed one too.
class Poller : public QObject {
public:
    Poller(const Invocation& options, Client& client)
        : options_(options), client_(client),
          // The trace on the same terminal would break up the block: then plain lines.
          redraw_(options.format == Format::Text && !options.quiet && stdoutIsTerminal() &&
                  !(options.trace && stderrIsTerminal())) {
        timer_.setSingleShot(true);
        timer_.setTimerType(Qt::PreciseTimer);
        connect(&timer_, &QTimer::timeout, this, &Poller::next);
        connect(&interrupt_, &InterruptWatcher::interrupted, this, &Poller::stop);
    }
    ~Poller() override { delete done_; }

    void start() {
        clock_.start();
        if (options_.format == Format::Csv && !options_.quiet) {
            QString header = QStringLiteral("timestamp,result");
            for (int i = 0; i < itemCount(options_); ++i) {
                header += u',' + itemName(options_, i);
            }
            writeOut(header + u'\n');
        }
        next();
    }

private:
    void next() {
        startedAt_ = clock_.elapsed();
        timestamp_ = timestampNow();
        Reply* reply = client_.read(options_.device, options_.type, options_.first, options_.count);
        inFlight_ = reply;
        connect(reply, &Reply::finished, this, [this, reply] { finished(reply); });
    }

    void finished(Reply* reply) {
        // The reply before this one has long finished: it goes now rather than by a posted event, which would
        // cost the loop a wake-up per poll.
        delete done_;
        done_ = reply;
        if (stopping_) {
            return; // interrupted: the read in flight is no record
        }
        inFlight_ = nullptr;
        Record record = recordOf(*reply, client_.errorString());
        typeValues(record, options_);
        record.timestamp = timestamp_;
        ++records_;
        if (record.ok) {
            lastLatencyMs_ = record.latencyMs;
        } else {
            ++failures_;
            lastFailure_ = record.message;
        }
        print(record);
        if (options_.times > 0 && records_ >= options_.times) {
            end();
            return;
        }
        // The interval runs from start to start. A read that put nothing on the line (the line is down)
        // waits at least one timeout, so that a dead line does not spin.
        qint64 pause = options_.intervalMs;
        if (reply->attempts() == 0) {
            pause = std::max<qint64>(pause, options_.timeoutMs);
        }
        const qint64 wait = startedAt_ + pause - clock_.elapsed();
        if (wait <= 0) {
            next();
        } else {
            timer_.start(static_cast<int>(wait));
        }
    }

    void print(const Record& record) {
        if (redraw_) {
            drawBlock(record);
            return; // the block shows what failed
        }
        line_.clear(); // keeps its room from one poll to the next
        appendPollRecord(line_, record, options_);
        if (!line_.empty()) {
            writeOut(line_);
        }
        // A failure is told on standard error when it starts, not again for every poll it lasts.
        if (!record.ok && record.message != lastTold_) {
            writeErr(QStringLiteral("varnok: %1\n").arg(record.message));
        }
        lastTold_ = record.ok ? QString() : record.message;
    }

    // One block, drawn over the previous one: what is polled, the counters, the outcome and the values.
    void drawBlock(const Record& record) {
        QStringList lines;
        lines +=
            QStringLiteral("%1 from %2, device %3, on %4, every %5 ms")
                .arg(options_.typed ? QStringLiteral("%1 %2")
                                          .arg(itemCount(options_))
                                          .arg(QLatin1String(core::infoOf(options_.valueFormat.type).name))
                                    : QString::number(options_.count))
                .arg(itemName(options_, 0))
                .arg(options_.device)
                .arg(options_.port)
                .arg(options_.intervalMs);
        lines += QStringLiteral("%1  polls %2  ok %3  errors %4  last latency %5 ms")
                     .arg(record.timestamp)
                     .arg(records_)
                     .arg(records_ - failures_)
                     .arg(failures_)
                     .arg(lastLatencyMs_, 0, 'f', 1);
        lines += record.ok ? QStringLiteral("ok") : record.message;
        // Values side by side, in as many columns as the terminal has room for. A column is as wide as the
        // widest operand with the widest value, so the layout stays put from one poll to the next.
        const int width = terminalWidth();
        // Typed values are as wide as a float's shortest form can be ("-1.17549435e-38").
        const int valueWidth = options_.typed                          ? 15
                               : isBitType(options_.type)              ? 2
                               : options_.hex || options_.signedValues ? 6
                                                                       : 5;
        const int items = itemCount(options_);
        const int cellWidth = static_cast<int>(itemName(options_, items - 1).size()) + 2 + valueWidth;
        const int columnWidth = cellWidth + 3;
        const int columns = std::max(1, (width - 1 - cellWidth) / columnWidth + 1);
        QString row;
        for (int i = 0; i < items; ++i) {
            const QString text = itemText(record, options_, i, true);
            const QString value = text.isEmpty() ? QStringLiteral("--") : text;
            const QString cell = QStringLiteral("%1: %2").arg(itemName(options_, i), value);
            if (i % columns == columns - 1 || i == items - 1) {
                lines += row + cell;
                row.clear();
            } else {
                row += cell.leftJustified(columnWidth);
            }
        }
        // A line that wrapped would throw the next redraw off by a line.
        for (QString& line : lines) {
            line.truncate(width - 1);
        }
        QString out = blockLines_ > 0 ? cursorUp(blockLines_) : QString();
        for (const QString& line : lines) {
            out += kClearLine + line + u'\n';
        }
        blockLines_ = static_cast<int>(lines.size());
        writeOut(out);
    }

    void stop() {
        if (stopping_) {
            return;
        }
        stopping_ = true;
        timer_.stop();
        if (inFlight_) {
            client_.abortAll();
        }
        end();
    }

    void end() {
        stopping_ = true;
        if (failures_ > 0) {
            writeErr(QStringLiteral("varnok: %1 of %2 polls failed; the last: %3\n")
                         .arg(failures_)
                         .arg(records_)
                         .arg(lastFailure_));
        }
        QCoreApplication::exit(failures_ > 0 ? 1 : 0);
    }

    const Invocation& options_;
    Client& client_;
    const bool redraw_;
    InterruptWatcher interrupt_;
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 startedAt_ = 0;
    QString timestamp_;
    QPointer<Reply> inFlight_;
    bool stopping_ = false;
    int records_ = 0;
    int failures_ = 0;
    double lastLatencyMs_ = 0;
    QString lastFailure_;
    QString lastTold_;
    int blockLines_ = 0;
    std::string line_;      // the record being printed
    Reply* done_ = nullptr; // the last finished reply, deleted at the next one
};

// Reads one word from every device of the list, one after the other, and lists those that answer.
class Scanner : public QObject {
public:
    Scanner(const Invocation& options, Client& client)
        : options_(options), client_(client), progress_(stdoutIsTerminal() && stderrIsTerminal()) {
        connect(&interrupt_, &InterruptWatcher::interrupted, this, &Scanner::interrupted);
    }

    void start() {
        if (options_.format == Format::Csv && !options_.quiet) {
            writeOut(QStringLiteral("device,result,latency_ms\n"));
        }
        next();
    }

private:
    void next() {
        if (index_ >= options_.devices.size()) {
            end();
            return;
        }
        const int device = options_.devices[index_];
        if (progress_) {
            writeErr(kClearLine + QStringLiteral("scanning device %1 (%2 of %3), %4 answered")
                                      .arg(device)
                                      .arg(index_ + 1)
                                      .arg(options_.devices.size())
                                      .arg(found_.size()));
        }
        Reply* reply = client_.read(device, options_.type, options_.first, 1);
        connect(reply, &Reply::finished, this, [this, reply] { finished(reply); });
    }

    void finished(Reply* reply) {
        reply->deleteLater();
        if (stopping_) {
            return;
        }
        const Reply::Result result = reply->result();
        const Record record = recordOf(*reply, client_.errorString());
        if (result == Reply::LineDown || result == Reply::SendFailed || result == Reply::Aborted) {
            clearProgress();
            writeErr(QStringLiteral("varnok: device %1: %2\n").arg(record.device).arg(record.reason));
            lineFailed_ = true;
            end();
            return;
        }
        // Anything but silence is an answer, an error reply or a garbled one too.
        if (result != Reply::Timeout) {
            found_ += record.device;
            clearProgress();
            print(record);
        }
        ++index_;
        next();
    }

    void print(const Record& record) {
        switch (options_.format) {
        case Format::Json:
            writeOut(jsonLine(record, options_) + u'\n');
            break;
        case Format::Csv:
            writeOut(QStringLiteral("%1,%2,%3\n")
                         .arg(record.device)
                         .arg(csvField(record.result))
                         .arg(record.latencyMs, 0, 'f', 3));
            break;
        case Format::Text: {
            if (options_.quiet) {
                writeOut(QStringLiteral("%1\n").arg(record.device));
                break;
            }
            writeOut(QStringLiteral("device %1: %2\n")
                         .arg(record.device)
                         .arg(record.ok ? QStringLiteral("ok") : record.reason));
            break;
        }
        }
    }

    void clearProgress() {
        if (progress_) {
            writeErr(kClearLine);
        }
    }

    void end() {
        stopping_ = true;
        clearProgress();
        if (found_.isEmpty() && !lineFailed_) {
            writeErr(QStringLiteral("varnok: no device answered\n"));
        }
        QCoreApplication::exit(!found_.isEmpty() && !lineFailed_ ? 0 : 1);
    }

    // Ctrl-C: the devices that answered are on the output already; say where the scan stopped and which
    // they were, and end as an interrupted program does.
    void interrupted() {
        if (stopping_) {
            return;
        }
        stopping_ = true;
        client_.abortAll();
        clearProgress();
        QStringList found;
        for (const int device : found_) {
            found += QString::number(device);
        }
        writeErr(QStringLiteral("varnok: scan interrupted at device %1 (%2 of %3); %4\n")
                     .arg(options_.devices.value(index_))
                     .arg(index_ + 1)
                     .arg(options_.devices.size())
                     .arg(found.isEmpty() ? QStringLiteral("no device answered")
                                          : QStringLiteral("%1 answered: %2")
                                                .arg(found.size())
                                                .arg(found.join(QStringLiteral(", ")))));
        QCoreApplication::exit(130); // as a shell reports a program that SIGINT ended
    }

    const Invocation& options_;
    Client& client_;
    const bool progress_;
    InterruptWatcher interrupt_;
    qsizetype index_ = 0;
    QList<int> found_; // the devices that answered, in the order of the scan
    bool stopping_ = false;
    bool lineFailed_ = false;
};

// Per device, on standard error. A scan leaves out the devices that never answered and counts them.
void printStatistics(const Client& client, bool scan) {
    const QVariantMap all = client.statistics();
    QList<int> devices;
    for (auto it = all.begin(); it != all.end(); ++it) {
        devices += it.key().toInt();
    }
    std::sort(devices.begin(), devices.end());
    const QStringList resultNames = [] {
        QStringList names;
        for (int r = Reply::Success; r <= Reply::UnknownDataType; ++r) {
            names += Reply::resultName(static_cast<Reply::Result>(r));
        }
        return names;
    }();
    int silent = 0;
    for (const int device : devices) {
        const QVariantMap m = all.value(QString::number(device)).toMap();
        qulonglong requests = 0;
        QStringList outcomes;
        for (const QString& name : resultNames) {
            const qulonglong n = m.value(name).toULongLong();
            requests += n;
            if (n > 0) {
                outcomes += QStringLiteral("%1 %2").arg(name).arg(n);
            }
        }
        if (scan && m.value(QStringLiteral("Timeout")).toULongLong() == requests) {
            ++silent;
            continue;
        }
        writeErr(QStringLiteral("statistics: device %1: %2 requests (%3), %4 retries, %5 bytes sent, %6 "
                                "received, %7 frames discarded, latency p50 %8 ms, p99 %9 ms, max %10 ms\n")
                     .arg(device)
                     .arg(requests)
                     .arg(outcomes.join(QStringLiteral(", ")))
                     .arg(m.value(QStringLiteral("retries")).toULongLong())
                     .arg(m.value(QStringLiteral("bytesSent")).toULongLong())
                     .arg(m.value(QStringLiteral("bytesReceived")).toULongLong())
                     .arg(m.value(QStringLiteral("discardedFrames")).toULongLong())
                     .arg(m.value(QStringLiteral("latencyP50Ms")).toDouble(), 0, 'f', 3)
                     .arg(m.value(QStringLiteral("latencyP99Ms")).toDouble(), 0, 'f', 3)
                     .arg(m.value(QStringLiteral("latencyMaxMs")).toDouble(), 0, 'f', 3));
    }
    if (silent > 0) {
        writeErr(QStringLiteral("statistics: %1 devices did not answer\n").arg(silent));
    }
}

template <typename Runner> int run(const Invocation& options, Client& client) {
    Runner runner(options, client);
    runner.start();
    return QCoreApplication::exec();
}

} // namespace

int runCommand(const Invocation& options, Client& client) {
    int code = 1;
    switch (options.command) {
    case Command::Read:
    case Command::Write:
        code = run<OneRequest>(options, client);
        break;
    case Command::Poll:
        code = run<Poller>(options, client);
        break;
    case Command::Scan:
        code = run<Scanner>(options, client);
        break;
    case Command::Ports:
        break;
    }
    if (options.stats) {
        printStatistics(client, options.command == Command::Scan);
    }
    return code;
}

} // namespace varnok::cli
