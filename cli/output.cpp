/*
 * Turns a Reply into a Record and writes records as text, json or csv lines for polling and single
 * requests, and provides value, name, timestamp, json and csv helpers that the monitor output uses
 * too. Records without --as go through std::string appenders that write digits and ASCII text
 * without building QString temporaries; records with --as go through typeValues, which fills
 * record.texts, and are then built as QString by typedJsonLine and typedPollRecord. typeValues has
 * to run before itemText, typedPollRecord or requestOutput see a typed record, since they read
 * record.texts. appendValue is the single way a value is written, so --hex and --signed give the
 * same text everywhere.
 */
#include "cli/output.h"

#include <varnok/client.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace varnok::cli {

namespace {

// The json "result" of an outcome: the control's code where one exists, else the result's name in words
// ("LineDown" is "line down").
QString resultWord(const Reply& reply) {
    // A result code from the reply, when there is one, is used as it is.
    const QString code = reply.resultCode();
    if (!code.isEmpty()) {
        return code;
    }
    if (reply.result() == Reply::ControllerError) {
        return QStringLiteral("controller error %1").arg(reply.controllerCode());
    }
    QString words;
    // The result's name is split into lowered words at each capital after the first: "LineDown"
    // gives "line down".
    for (const QChar c : Reply::resultName(reply.result())) {
        if (c.isUpper() && !words.isEmpty()) {
            words += u' ';
        }
        words += c.toLower();
    }
    return words;
}

QString reason(const Reply& reply, const QString& lineError) {
    const QString code = reply.resultCode();
    QString sentence = reply.errorString();
    // The generic "line down" sentence is replaced by the line's own error text when the caller
    // has one.
    if (reply.result() == Reply::LineDown && sentence == QLatin1String("line down") && !lineError.isEmpty()) {
        sentence = lineError;
    }
    if (reply.result() == Reply::ControllerError) {
        return sentence; // "controller error 07 (address not present)"
    }
    if (!code.isEmpty()) {
        return QStringLiteral("result %1: %2").arg(code, sentence);
    }
    const QString word = resultWord(reply);
    // When the sentence says no more than the word, the word is given once; otherwise "word
    // (sentence)".
    return sentence == word ? word : QStringLiteral("%1 (%2)").arg(word, sentence);
}

} // namespace

Record recordOf(const Reply& reply, const QString& lineError) {
    Record r;
    r.device = reply.device();
    r.type = reply.dataType();
    r.first = reply.first();
    r.count = reply.count();
    r.values = reply.values();
    r.ok = reply.result() == Reply::Success;
    r.result = resultWord(reply);
    // Reason and message are filled only for failures; the message is prefixed with the first
    // operand's name, as in "D100: ...".
    if (!r.ok) {
        r.reason = reason(reply, lineError);
        r.message = QStringLiteral("%1: %2").arg(operandName(r.type, r.first), r.reason);
    }
    r.latencyMs = reply.latency();
    return r;
}

void typeValues(Record& record, const Invocation& options) {
    if (!options.typed || record.values.isEmpty()) {
        return;
    }
    const int words = options.valueFormat.words();
    record.texts.clear();
    // Only whole groups of words are decoded; words left over at the end give no item, so texts
    // can be shorter than itemCount and itemText then returns an empty string for those items.
    for (int k = 0; k + words <= record.values.size(); k += words) {
        const core::Decoded decoded = core::decodeValue(options.valueFormat, record.values.constData() + k);
        if (decoded.ok) {
            record.texts << core::valueText(options.valueFormat, decoded.value);
            continue;
        }
        // The empty text marks the item that did not decode. The first such item turns a good
        // record into "bad data" naming that item; later ones keep the first message.
        record.texts << QString();
        if (record.ok) {
            record.ok = false;
            record.result = QStringLiteral("bad data");
            record.reason = QStringLiteral("bad data: %1").arg(decoded.error);
            record.message = QStringLiteral("%1: %2").arg(itemName(options, k / words), record.reason);
        }
    }
}

int itemCount(const Invocation& options) {
    // With --as the count in words is divided by the words per value, rounded down: 5 words of a
    // two-word type give 2 items.
    return options.typed ? options.count / options.valueFormat.words() : options.count;
}

QString itemName(const Invocation& options, int item) {
    if (!options.typed) {
        return operandName(options.type, options.first + item);
    }
    QString name = operandName(options.type, options.first + item * options.valueFormat.words());
    // A bit number of 0 or more names one bit of the word, added as ".bit" after the operand.
    if (options.valueFormat.bit >= 0) {
        name += u'.' + QString::number(options.valueFormat.bit);
    }
    return name;
}

QString itemText(const Record& record, const Invocation& options, int item, bool forText) {
    if (options.typed) {
        return item < record.texts.size() ? record.texts[item] : QString();
    }
    return item < record.values.size() ? valueText(record.values[item], record.type, options, forText)
                                       : QString();
}

QString operandName(const QString& type, int operand) {
    return type + QString::number(operand);
}

namespace {

// Appending to a UTF-8 line without temporaries.
void appendInt(std::string& out, long long value) {
    char digits[24];
    // 24 characters hold any long long with its sign; to_chars returns the end of what it wrote,
    // which gives the length.
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, static_cast<std::size_t>(end.ptr - digits));
}

void appendFixed(std::string& out, double value, int decimals) {
    char digits[64];
    const std::to_chars_result end =
        std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, decimals);
    out.append(digits, static_cast<std::size_t>(end.ptr - digits));
}

// Whether every character is ASCII, so that the text goes byte for byte.
bool isAscii(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() >= 0x80) {
            return false;
        }
    }
    return true;
}

// Non-ASCII text is converted to UTF-8 as a whole; ASCII text is copied character by character.
void appendText(std::string& out, const QString& text) {
    if (!isAscii(text)) {
        const QByteArray utf8 = text.toUtf8();
        out.append(utf8.constData(), static_cast<std::size_t>(utf8.size()));
        return;
    }
    for (const QChar c : text) {
        out += static_cast<char>(c.unicode());
    }
}

void appendJsonString(std::string& out, const QString& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto escaped = [&out](char c) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            out += "\\u00";
            out += kHex[u >> 4];
            out += kHex[u & 0xF];
        } else {
            out += c;
        }
    };
    out += '"';
    // The usual case, printable ASCII with nothing to escape, is copied in one pass after resizing
    // the string once.
    const bool plain = std::all_of(text.begin(), text.end(), [](QChar c) {
        return c.unicode() >= 0x20 && c.unicode() < 0x80 && c != u'"' && c != u'\\';
    });
    if (plain) { // the usual case: copied as it is
        const std::size_t at = out.size();
        out.resize(at + static_cast<std::size_t>(text.size()));
        std::transform(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(at),
                       [](QChar c) { return static_cast<char>(c.unicode()); });
    } else if (isAscii(text)) {
        for (const QChar c : text) {
            escaped(static_cast<char>(c.unicode()));
        }
    } else {
        // Non-ASCII text is escaped byte by byte over its UTF-8; bytes of 0x80 and up are not
        // below 0x20 once unsigned, so they pass through unchanged.
        for (const char c : text.toUtf8()) {
            escaped(c);
        }
    }
    out += '"';
}

void appendCsvField(std::string& out, const QString& text) {
    // The same test as csvField, done first so that a field needing no quotes is appended without
    // making a quoted copy.
    if (!text.contains(u',') && !text.contains(u'"') && !text.contains(u'\n')) {
        appendText(out, text);
        return;
    }
    appendText(out, csvField(text));
}

// A value as valueText() writes it.
void appendValue(std::string& out, int value, bool bit, const Invocation& options, bool forText) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Order matters: bit values are always decimal, and --signed wins over --hex.
    if (bit) {
        appendInt(out, value);
    } else if (options.signedValues) {
        // Words of 32768 and up are taken as negative 16-bit numbers: 65535 becomes -1.
        appendInt(out, value >= 32768 ? value - 65536 : value);
    } else if (options.hex && forText) {
        // Hex applies to text only: four upper-case digits of the low 16 bits, so 255 becomes
        // 0x00FF.
        const unsigned word = static_cast<unsigned>(value) & 0xFFFFu;
        out += "0x";
        for (int shift = 12; shift >= 0; shift -= 4) {
            out += kHex[(word >> shift) & 0xFu];
        }
    } else {
        appendInt(out, value);
    }
}

void appendJson(std::string& out, const Record& record, const Invocation& options) {
    const bool bit = isBitType(record.type);
    out += '{';
    // The timestamp key appears only when the record has one.
    if (!record.timestamp.isEmpty()) {
        out += "\"timestamp\":";
        appendJsonString(out, record.timestamp);
        out += ',';
    }
    out += "\"device\":";
    appendInt(out, record.device);
    out += ",\"type\":";
    appendJsonString(out, record.type);
    out += ",\"first\":";
    appendInt(out, record.first);
    out += ",\"values\":[";
    for (qsizetype i = 0; i < record.values.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        // forText is false, so json values are always decimal, though --signed still applies.
        appendValue(out, record.values[i], bit, options, false);
    }
    out += "],\"result\":";
    appendJsonString(out, record.result);
    out += ",\"latency_ms\":";
    appendFixed(out, record.latencyMs, 3);
    if (!record.ok) {
        out += ",\"error\":";
        appendJsonString(out, record.message);
    }
    out += '}';
}

} // namespace

QString valueText(int value, const QString& type, const Invocation& options, bool forText) {
    std::string out;
    appendValue(out, value, isBitType(type), options, forText);
    // appendValue writes only ASCII, so reading it as Latin-1 gives the same characters.
    return QString::fromLatin1(out.data(), static_cast<qsizetype>(out.size()));
}

QString timestampNow() {
    // The C library's local time, converted once a second: Qt's asks the time zone database again for every
    // conversion, a file status call each time, which a poll would pay at its rate.
    struct Second {
        time_t at = -1;
        char date[20];  // "2024-05-01T12:00:00"
        char offset[7]; // "Z" or "+02:00"
    };
    // Holds the date and offset text of the last second seen; only a call in a new second formats
    // them again.
    static Second second;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Writes exactly `width` digits from the right, padding with zeros: month 5 with width 2 gives
    // "05".
    const auto digits = [](char* at, long value, int width) {
        for (int i = width - 1; i >= 0; --i) {
            at[i] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
    };
    if (now.tv_sec != second.at) {
        std::tm local{};
        ::localtime_r(&now.tv_sec, &local);
        char* d = second.date;
        digits(d, local.tm_year + 1900L, 4);
        d[4] = '-';
        digits(d + 5, local.tm_mon + 1, 2);
        d[7] = '-';
        digits(d + 8, local.tm_mday, 2);
        d[10] = 'T';
        digits(d + 11, local.tm_hour, 2);
        d[13] = ':';
        digits(d + 14, local.tm_min, 2);
        d[16] = ':';
        digits(d + 17, local.tm_sec, 2);
        d[19] = 0;
        // tm_gmtoff is in seconds east of UTC: 7200 gives 120 minutes and "+02:00"; -19800 gives
        // -330 minutes and "-05:30".
        const long minutes = local.tm_gmtoff / 60; // east of UTC
        char* o = second.offset;
        if (minutes == 0) {
            o[0] = 'Z';
            o[1] = 0;
        } else {
            o[0] = minutes < 0 ? '-' : '+';
            digits(o + 1, std::labs(minutes) / 60, 2);
            o[3] = ':';
            digits(o + 4, std::labs(minutes) % 60, 2);
            o[6] = 0;
        }
        second.at = now.tv_sec;
    }
    char text[32];
    std::memcpy(text, second.date, 19);
    text[19] = '.';
    // The milliseconds of the current nanoseconds go in characters 20 to 22, and the cached offset
    // follows from character 23.
    digits(text + 20, now.tv_nsec / 1000000, 3);
    const std::size_t offset = std::strlen(second.offset);
    std::memcpy(text + 23, second.offset, offset);
    // The result is the date, a dot, three millisecond digits and the offset: 24 characters with
    // "Z", 29 with a numeric offset.
    return QString::fromLatin1(text, static_cast<qsizetype>(23 + offset));
}

QString jsonString(const QString& text) {
    std::string out;
    appendJsonString(out, text);
    return QString::fromStdString(out);
}

QString csvField(const QString& text) {
    if (!text.contains(u',') && !text.contains(u'"') && !text.contains(u'\n')) {
        return text;
    }
    QString quoted = text;
    // Quotes inside are doubled and the whole field is wrapped in quotes: a"b becomes "a""b".
    quoted.replace(QStringLiteral("\""), QStringLiteral("\"\""));
    return u'"' + quoted + u'"';
}

namespace {

// A record with --as, value by value as the value type gives them: these lines are built as text.
QString typedJsonLine(const Record& record, const Invocation& options) {
    QString out = QStringLiteral("{");
    if (!record.timestamp.isEmpty()) {
        out += QStringLiteral("\"timestamp\":%1,").arg(jsonString(record.timestamp));
    }
    out += QStringLiteral("\"device\":%1,\"type\":%2,\"first\":%3,\"values\":[")
               .arg(record.device)
               .arg(jsonString(record.type))
               .arg(record.first);
    // A record without values gets an empty array; otherwise there is one entry per item, null
    // where the item did not decode.
    const int items = record.values.isEmpty() ? 0 : itemCount(options);
    for (int i = 0; i < items; ++i) {
        if (i > 0) {
            out += u',';
        }
        const QString text = itemText(record, options, i, false);
        out += text.isEmpty() ? QStringLiteral("null") : text;
    }
    out += QStringLiteral("],\"result\":%1,\"latency_ms\":%2")
               .arg(jsonString(record.result))
               .arg(record.latencyMs, 0, 'f', 3);
    if (!record.ok) {
        out += QStringLiteral(",\"error\":%1").arg(jsonString(record.message));
    }
    return out + u'}';
}

// A poll record with --as, without its line end; empty when nothing is printed.
QString typedPollRecord(const Record& record, const Invocation& options) {
    switch (options.format) {
    case Format::Json:
        return typedJsonLine(record, options);
    case Format::Csv: {
        // Typed csv: timestamp, result and one column per item, written even when empty so that
        // every row has the same columns.
        QString line = csvField(record.timestamp) + u',' + csvField(record.result);
        for (int i = 0; i < itemCount(options); ++i) {
            line += u',';
            line += itemText(record, options, i, true);
        }
        return line;
    }
    case Format::Text:
        break;
    }
    // Quiet text is only the values of a good record; a failure gives an empty string, which
    // appendPollRecord then leaves out.
    if (options.quiet) {
        QStringList values;
        if (record.ok) {
            for (int i = 0; i < itemCount(options); ++i) {
                values += itemText(record, options, i, true);
            }
        }
        return values.join(u' ');
    }
    QString line = record.timestamp;
    if (!record.ok) {
        line += QStringLiteral("  %1").arg(record.message);
    }
    for (int i = 0; i < (record.values.isEmpty() ? 0 : itemCount(options)); ++i) {
        const QString text = itemText(record, options, i, true);
        line += QStringLiteral("  %1: %2")
                    .arg(itemName(options, i), text.isEmpty() ? QStringLiteral("--") : text);
    }
    return line;
}

} // namespace

QString jsonLine(const Record& record, const Invocation& options) {
    if (options.typed) {
        return typedJsonLine(record, options);
    }
    std::string out;
    appendJson(out, record, options);
    return QString::fromStdString(out);
}

void appendPollRecord(std::string& out, const Record& record, const Invocation& options) {
    if (options.typed) {
        const QString line = typedPollRecord(record, options);
        // In quiet text an empty line means a failure and is not written at all, not even its line
        // end; other formats always end their line.
        if (!line.isEmpty() || options.format != Format::Text || !options.quiet) {
            out += line.toStdString();
            out += '\n';
        }
        return;
    }
    const bool bit = isBitType(record.type);
    switch (options.format) {
    case Format::Json:
        appendJson(out, record, options);
        break;
    case Format::Csv:
        appendCsvField(out, record.timestamp);
        out += ',';
        appendCsvField(out, record.result);
        // Csv always writes options.count value columns, empty for a failure or a missing value,
        // so the rows line up with each other.
        for (int i = 0; i < options.count; ++i) {
            out += ',';
            if (record.ok && i < record.values.size()) {
                appendValue(out, record.values[i], bit, options, true);
            }
        }
        break;
    case Format::Text:
        if (options.quiet) {
            // A quiet failure writes nothing: returning here also skips the line end at the
            // bottom.
            if (!record.ok) {
                return;
            }
            for (qsizetype i = 0; i < record.values.size(); ++i) {
                if (i > 0) {
                    out += ' ';
                }
                appendValue(out, record.values[i], bit, options, true);
            }
            break;
        }
        appendText(out, record.timestamp);
        if (!record.ok) {
            out += "  ";
            appendText(out, record.message);
        }
        for (qsizetype i = 0; i < record.values.size(); ++i) {
            out += "  ";
            // Each operand is named as the type followed by first + i.
            appendText(out, record.type);
            appendInt(out, record.first + i);
            out += ": ";
            appendValue(out, record.values[i], bit, options, true);
        }
        break;
    }
    out += '\n';
}

QString requestOutput(const Record& record, const Invocation& options, bool write) {
    if (options.format == Format::Json) {
        // In json every request gives one line, whatever its outcome.
        return jsonLine(record, options) + u'\n';
    }
    QString out;
    if (options.format == Format::Csv && !options.quiet) {
        out += QStringLiteral("operand,value\n");
    }
    // A failed request prints nothing. Of a typed read whose words are not all values, the values are
    // printed; the others are told on standard error.
    const bool badData = !record.ok && !write && !record.texts.isEmpty();
    if ((!record.ok && !badData) || record.values.isEmpty()) {
        return out;
    }
    for (int i = 0; i < itemCount(options); ++i) {
        const QString name = itemName(options, i);
        const QString value = itemText(record, options, i, true);
        // Items without text are skipped: values that did not decode, and items beyond the values
        // received.
        if (value.isEmpty()) {
            continue;
        }
        if (options.format == Format::Csv) {
            out += QStringLiteral("%1,%2\n").arg(name, value);
        } else if (write) {
            // A write prints "written" for each item it set, and nothing with --quiet.
            out += options.quiet ? QString() : QStringLiteral("%1: written\n").arg(name);
        } else {
            out += options.quiet ? value + u'\n' : QStringLiteral("%1: %2\n").arg(name, value);
        }
    }
    return out;
}

} // namespace varnok::cli
