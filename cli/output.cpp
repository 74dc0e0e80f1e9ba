#include "cli/output.h"

#include <varnok/client.h>

#include <QDateTime>

namespace varnok::cli {

namespace {

// The json "result" of an outcome: the control's code where one exists, else the result's name in words
// ("LineDown" is "line down").
QString resultWord(const Reply& reply) {
    const QString code = reply.resultCode();
    if (!code.isEmpty()) {
        return code;
    }
    if (reply.result() == Reply::ControllerError) {
        return QStringLiteral("controller error %1").arg(reply.controllerCode());
    }
    QString words;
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
    for (int k = 0; k + words <= record.values.size(); k += words) {
        const core::Decoded decoded = core::decodeValue(options.valueFormat, record.values.constData() + k);
        if (decoded.ok) {
            record.texts << core::valueText(options.valueFormat, decoded.value);
            continue;
        }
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
    return options.typed ? options.count / options.valueFormat.words() : options.count;
}

QString itemName(const Invocation& options, int item) {
    if (!options.typed) {
        return operandName(options.type, options.first + item);
    }
    QString name = operandName(options.type, options.first + item * options.valueFormat.words());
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

QString valueText(int value, const QString& type, const Invocation& options, bool forText) {
    if (isBitType(type)) {
        return QString::number(value);
    }
    if (options.signedValues) {
        return QString::number(value >= 32768 ? value - 65536 : value);
    }
    if (options.hex && forText) {
        return QStringLiteral("0x") +
               QStringLiteral("%1").arg(value & 0xFFFF, 4, 16, QLatin1Char('0')).toUpper();
    }
    return QString::number(value);
}

QString timestampNow() {
    return QDateTime::currentDateTime()
        .toOffsetFromUtc(QDateTime::currentDateTime().offsetFromUtc())
        .toString(Qt::ISODateWithMs);
}

QString jsonString(const QString& text) {
    QString out = QStringLiteral("\"");
    for (const QChar c : text) {
        if (c == u'"' || c == u'\\') {
            out += u'\\';
            out += c;
        } else if (c.unicode() < 0x20) {
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    return out + u'"';
}

QString csvField(const QString& text) {
    if (!text.contains(u',') && !text.contains(u'"') && !text.contains(u'\n')) {
        return text;
    }
    QString quoted = text;
    quoted.replace(QStringLiteral("\""), QStringLiteral("\"\""));
    return u'"' + quoted + u'"';
}

QString jsonLine(const Record& record, const Invocation& options) {
    QString out = QStringLiteral("{");
    if (!record.timestamp.isEmpty()) {
        out += QStringLiteral("\"timestamp\":%1,").arg(jsonString(record.timestamp));
    }
    out += QStringLiteral("\"device\":%1,\"type\":%2,\"first\":%3,\"values\":[")
               .arg(record.device)
               .arg(jsonString(record.type))
               .arg(record.first);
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

QString requestOutput(const Record& record, const Invocation& options, bool write) {
    if (options.format == Format::Json) {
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
        if (value.isEmpty()) {
            continue;
        }
        if (options.format == Format::Csv) {
            out += QStringLiteral("%1,%2\n").arg(name, value);
        } else if (write) {
            out += options.quiet ? QString() : QStringLiteral("%1: written\n").arg(name);
        } else {
            out += options.quiet ? value + u'\n' : QStringLiteral("%1: %2\n").arg(name, value);
        }
    }
    return out;
}

} // namespace varnok::cli
