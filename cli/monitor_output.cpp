/*
 * Turns each exchange the monitor hears into a text line, a json object or a csv line, keeps a
 * table of the latest value per device and operand, and builds the summary and statistics text.
 * The three per-exchange formatters share the helpers above them: opOf decides read or write,
 * valuesJoined chooses between plain per-word values and values typed with --as, and
 * resultWithCode adds a controller's code. ValueTable::take is fed exchanges one at a time and
 * lines() renders what it holds, keeping at most kMaxOperands operands. Values and operand names
 * come from valueText and operandName, so --hex and --signed look the same here as elsewhere.
 */
#include "cli/monitor_output.h"

#include "cli/output.h"
#include "core/line_trace.h"

#include <algorithm>

namespace varnok::cli {

namespace {

using monitor::Exchange;
using monitor::Result;

// The data type's letter of the table as text ("A" in a frame is "D"); empty when not known.
QString tableLetter(const Exchange& e) {
    // The type is read only after hasCommand and known both hold, so an exchange whose command was
    // not parsed gets an empty letter.
    return e.hasCommand && e.command.known ? QString(QLatin1Char(e.command.type->letter)) : QString();
}

// With --as: the words of a word read or write as values of the type, each two-word value from two words in
// a row; bits as true and false with --as bool. A word left over, or words that hold no value of the type,
// show as "--" (null in json).
QString typedValuesJoined(const Exchange& e, const Invocation& shown, bool forText, QChar separator) {
    const core::DataType& type = *e.command.type;
    const QString missing = forText ? QStringLiteral("--") : QStringLiteral("null");
    QStringList out;
    // Bit types ignore word grouping: each value is one bit, shown as true or false only when --as
    // bool was given, else as its number.
    if (type.bit) {
        for (const int value : e.values) {
            out += shown.valueFormat.type == core::ValueType::Bool
                       ? QLatin1String(value != 0 ? "true" : "false")
                       : QString::number(value);
        }
        return out.join(separator);
    }
    const int words = shown.valueFormat.words();
    // Values are taken in whole groups of `words`. Example: a two-word type and 5 values decode at
    // i = 0 and i = 2; at i = 4, 4 + 2 > 5, so one missing marker is added and the loop stops.
    for (qsizetype i = 0; i < e.values.size(); i += words) {
        if (i + words > e.values.size()) {
            out += missing;
            break;
        }
        const core::Decoded decoded = core::decodeValue(shown.valueFormat, e.values.constData() + i);
        // A group that fails to decode becomes the missing marker but does not stop the loop, so
        // later groups still show.
        out += decoded.ok ? core::valueText(shown.valueFormat, decoded.value) : missing;
    }
    return out.join(separator);
}

QString valuesJoined(const Exchange& e, const Invocation& shown, bool forText, QChar separator) {
    // The typed path needs a known command because its type decides between bits and words;
    // otherwise each word goes through valueText with the table letter, which is empty for an
    // unknown command.
    if (shown.typed && e.hasCommand && e.command.known) {
        return typedValuesJoined(e, shown, forText, separator);
    }
    const QString letter = tableLetter(e);
    QString out;
    for (qsizetype i = 0; i < e.values.size(); ++i) {
        if (i > 0) {
            out += separator;
        }
        out += valueText(e.values[i], letter, shown, forText);
    }
    return out;
}

QString resultWithCode(const Exchange& e) {
    const QString result = monitor::resultText(e.result);
    // Only a controller error carries a code, shown after the result's name.
    return e.result == Result::ControllerError
               ? QStringLiteral("%1 %2").arg(result, readableBytes(QByteArrayView(e.code)))
               : result;
}

QString opOf(const Exchange& e) {
    if (!e.hasCommand || !e.command.known) {
        return {};
    }
    return e.command.isWrite() ? QStringLiteral("write") : QStringLiteral("read");
}

QString jsonOrNull(const QString& text, bool present) {
    return present ? jsonString(text) : QStringLiteral("null");
}

} // namespace

// Example: letter D, first 10, count 10 gives "D10..D19", the last being first + count - 1. A
// count of 0 would make that range run backwards, so it shows as the first operand and "(no
// operands)".
QString operandRange(const Exchange& e) {
    const QString letter = tableLetter(e);
    if (letter.isEmpty()) {
        return {};
    }
    const int first = e.command.first;
    const int count = e.command.count;
    if (count == 1) {
        return operandName(letter, first);
    }
    if (count == 0) {
        return operandName(letter, first) + QStringLiteral(" (no operands)");
    }
    return operandName(letter, first) + QStringLiteral("..") + operandName(letter, first + count - 1);
}

QString exchangeText(const Exchange& e, qint64 wallUs, const Invocation& shown) {
    QString line = monitor::timeOfDay(wallUs);
    // A negative device is not known: "?" here, null in json and an empty field in csv.
    line += e.device >= 0 ? QStringLiteral("  dev %1").arg(e.device) : QStringLiteral("  dev ?");
    // An unpaired reply has no request to pair it with, so only the time, the device and the
    // reply's bytes are shown.
    if (e.result == Result::UnpairedReply) {
        return line + QStringLiteral("  unpaired reply  %1\n").arg(readableBytes(QByteArrayView(e.reply)));
    }
    const QString op = opOf(e);
    // A command not known is shown as it was sent.
    line += op.isEmpty() ? QStringLiteral("  %1").arg(readableBytes(QByteArrayView(e.request)))
                         : QStringLiteral("  %1 %2").arg(op, operandRange(e));
    line += QStringLiteral("  ") + resultWithCode(e);
    if (!e.values.isEmpty()) {
        line += QStringLiteral("  ") + valuesJoined(e, shown, true, u' ');
    }
    // A reply that says nothing the line above does not: as it was.
    if (e.result == Result::BadBlockCheck || e.result == Result::Unrecognised ||
        (op.isEmpty() && !e.reply.isEmpty())) {
        line += QStringLiteral("  ") + readableBytes(QByteArrayView(e.reply));
    }
    // A negative latency means none was measured; it is then left out.
    const double latency = e.latencyMs();
    if (latency >= 0) {
        line += QStringLiteral("  %1 ms").arg(latency, 0, 'f', 1);
    }
    return line + u'\n';
}

// Keys are written by hand in a fixed order; every key but "code" is always present, holding null
// where the exchange does not say.
QString exchangeJson(const Exchange& e, qint64 wallUs, const Invocation& shown) {
    const bool known = e.hasCommand && e.command.known;
    const QString op = opOf(e);
    QString out = QStringLiteral("{\"time\":") + jsonString(monitor::isoUtc(wallUs));
    out +=
        QStringLiteral(",\"device\":") + (e.device >= 0 ? QString::number(e.device) : QStringLiteral("null"));
    out += QStringLiteral(",\"op\":") + jsonOrNull(op, !op.isEmpty());
    // The data type character as sent ("A" in the extended forms), for a command that has one.
    const bool hasType = e.hasCommand && e.command.typeCharacter != 0;
    out += QStringLiteral(",\"type\":") +
           jsonOrNull(readableBytes(QByteArrayView(&e.command.typeCharacter, 1)), hasType);
    out +=
        QStringLiteral(",\"first\":") + (known ? QString::number(e.command.first) : QStringLiteral("null"));
    out +=
        QStringLiteral(",\"count\":") + (known ? QString::number(e.command.count) : QStringLiteral("null"));
    // forText is false here, so --hex is not applied and a missing typed value is written as null.
    out += QStringLiteral(",\"values\":[") + valuesJoined(e, shown, false, u',') + u']';
    out += QStringLiteral(",\"result\":") + jsonString(monitor::resultText(e.result));
    if (e.result == Result::ControllerError) {
        out += QStringLiteral(",\"code\":") + jsonString(readableBytes(QByteArrayView(e.code)));
    }
    const double latency = e.latencyMs();
    out += QStringLiteral(",\"latency_ms\":") +
           (latency >= 0 ? QString::number(latency, 'f', 3) : QStringLiteral("null"));
    out += QStringLiteral(",\"request\":") +
           jsonOrNull(readableBytes(QByteArrayView(e.request)), !e.request.isEmpty());
    out += QStringLiteral(",\"reply\":") +
           jsonOrNull(readableBytes(QByteArrayView(e.reply)), !e.reply.isEmpty());
    return out + QStringLiteral("}\n");
}

QString exchangeCsvHeader() {
    // The column order must match the order of the fields appended in exchangeCsv.
    return QStringLiteral("time,device,op,type,first,count,values,result,code,latency_ms,request,reply\n");
}

QString exchangeCsv(const Exchange& e, qint64 wallUs, const Invocation& shown) {
    const bool known = e.hasCommand && e.command.known;
    const double latency = e.latencyMs();
    QStringList fields;
    fields << monitor::isoUtc(wallUs) << (e.device >= 0 ? QString::number(e.device) : QString()) << opOf(e)
           << (e.hasCommand && e.command.typeCharacter != 0
                   ? readableBytes(QByteArrayView(&e.command.typeCharacter, 1))
                   : QString())
           << (known ? QString::number(e.command.first) : QString())
           << (known ? QString::number(e.command.count) : QString()) << valuesJoined(e, shown, true, u' ')
           << monitor::resultText(e.result)
           << (e.result == Result::ControllerError ? readableBytes(QByteArrayView(e.code)) : QString())
           << (latency >= 0 ? QString::number(latency, 'f', 3) : QString())
           << readableBytes(QByteArrayView(e.request)) << readableBytes(QByteArrayView(e.reply));
    // csvField quotes a field only when it holds a comma, a quote or a newline.
    for (QString& field : fields) {
        field = csvField(field);
    }
    return fields.join(u',') + u'\n';
}

bool ValueTable::take(const Exchange& e) {
    // Only good exchanges of known commands that carry values are taken; the return is true
    // whenever values were taken, even if none of them changed.
    if (e.result != Result::Ok || !e.hasCommand || !e.command.known || e.values.isEmpty()) {
        return false;
    }
    const char letter = e.command.type->letter;
    for (qsizetype i = 0; i < e.values.size(); ++i) {
        // Each value's operand is the first plus its index, so a read of D10 with three values
        // sets D10, D11 and D12.
        const auto key = std::make_tuple(e.device, letter, e.command.first + static_cast<int>(i));
        const auto it = values_.find(key);
        if (it != values_.end()) {
            it->second = e.values[i];
        } else if (values_.size() < std::size_t(kMaxOperands)) {
            values_.emplace(key, e.values[i]);
        } else {
            full_ = true;
        }
    }
    return true;
}

QStringList ValueTable::lines(int width, const Invocation& shown) const {
    QStringList out;
    // The widest cell of the whole table, so that columns stay put while values come and go.
    int cellWidth = 0;
    // A cell is the operand's name, ": " (the 2) and the value as text.
    for (const auto& [key, value] : values_) {
        const QString letter(QLatin1Char(std::get<1>(key)));
        cellWidth = std::max<int>(cellWidth, int(operandName(letter, std::get<2>(key)).size()) + 2 +
                                                 int(valueText(value, letter, shown, true).size()));
    }
    const int columnWidth = cellWidth + 3;
    const int indent = 2;
    // One cell of cellWidth plus as many columnWidth steps as fit in width - 1 after the indent,
    // at least one. Example: width 80, cellWidth 10: columnWidth 13, (80 - 1 - 2 - 10) / 13 + 1 =
    // 6 columns, using 2 + 5 × 13 + 10 = 77 characters.
    const int columns = std::max(1, (width - 1 - indent - cellWidth) / std::max(1, columnWidth) + 1);
    // The map orders keys by device, then letter, then operand, so each device's entries come
    // together and a change of device closes the row and writes a heading; -2 is the device before
    // the first heading.
    int device = -2;
    QString row;
    int inRow = 0;
    const auto endRow = [&] {
        if (inRow > 0) {
            // trimmed() drops the padding that leftJustified gave the row's last cell.
            out += QString(indent, u' ') + row.trimmed();
        }
        row.clear();
        inRow = 0;
    };
    for (const auto& [key, value] : values_) {
        if (std::get<0>(key) != device) {
            endRow();
            device = std::get<0>(key);
            out += device >= 0 ? QStringLiteral("device %1").arg(device) : QStringLiteral("device ?");
        }
        const QString letter(QLatin1Char(std::get<1>(key)));
        row += QStringLiteral("%1: %2")
                   .arg(operandName(letter, std::get<2>(key)), valueText(value, letter, shown, true))
                   .leftJustified(columnWidth);
        if (++inRow == columns) {
            endRow();
        }
    }
    endRow();
    if (full_) {
        out += QStringLiteral("(more operands seen than the table keeps: %1)").arg(kMaxOperands);
    }
    for (QString& line : out) {
        // Every line, headings and the full notice included, is cut to width - 1 characters, at
        // least 1.
        line.truncate(std::max(1, width - 1));
    }
    return out;
}

QString summaryText(const monitor::MonitorStatistics& statistics, quint64 garbage) {
    // Each index of counts matches the same index of results below.
    quint64 counts[6] = {};
    for (const auto& [device, d] : statistics.devices()) {
        counts[0] += d.ok;
        counts[1] += d.controllerErrors;
        counts[2] += d.noReplies;
        counts[3] += d.badBlockChecks;
        counts[4] += d.unrecognised;
        counts[5] += d.unpairedReplies;
    }
    const Result results[6] = {Result::Ok,           Result::ControllerError,
                               Result::NoReply,      Result::BadBlockCheck,
                               Result::Unrecognised, Result::UnpairedReply};
    QStringList parts;
    for (int i = 0; i < 6; ++i) {
        if (counts[i] > 0) {
            parts += QStringLiteral("%1 %2").arg(monitor::resultText(results[i])).arg(counts[i]);
        }
    }
    QString text = QStringLiteral("%1 exchanges").arg(statistics.exchanges());
    if (!parts.isEmpty()) {
        text += QStringLiteral(" (%1)").arg(parts.join(QStringLiteral(", ")));
    }
    return text + QStringLiteral(", %1 characters of garbage").arg(garbage);
}

QString statisticsText(const monitor::MonitorStatistics& statistics, quint64 characters, quint64 garbage,
                       double seconds, int baud, int bitsPerCharacter) {
    QString out;
    for (const auto& [device, d] : statistics.devices()) {
        const QString name = device >= 0 ? QString::number(device) : QStringLiteral("?");
        out +=
            QStringLiteral("statistics: device %1: %2 exchanges, %3 ok, %4 errors, %5 no reply, latency p50 "
                           "%6 ms, p99 %7 ms\n")
                .arg(name)
                .arg(d.exchanges)
                .arg(d.ok)
                .arg(d.errors())
                .arg(d.noReplies)
                .arg(d.latency.percentile(0.5), 0, 'f', 3)
                .arg(d.latency.percentile(0.99), 0, 'f', 3);
    }
    // The fraction of the line's capacity the characters used. Example: 960 characters of 10 bits
    // at 9600 baud over 1 s give 960 × 10 / 9600 / 1 = 1.0, shown as 100.0 %; a zero duration
    // gives 0.
    const double wire = seconds > 0 ? double(characters) * bitsPerCharacter / baud / seconds : 0;
    out +=
        QStringLiteral("statistics: line: %1 characters (%2 of garbage) in %3 s, %4 % of the wire at %5 baud "
                       "and %6 bits per character\n")
            .arg(characters)
            .arg(garbage)
            .arg(seconds, 0, 'f', 1)
            .arg(100.0 * wire, 0, 'f', 1)
            .arg(baud)
            .arg(bitsPerCharacter);
    return out;
}

} // namespace varnok::cli
