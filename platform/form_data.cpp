/*
 * Reads and writes a line-based text form of a window's controls. The form is a header
 * "varnok-form <version> [window]", then blocks of "control <class> <name>", indented "key = type
 * value" lines and "end". Parser::run splits the bytes at newlines and decodes and checks each
 * line. It then hands the line to header, outside or inside, depending on whether the header has
 * been seen and whether a control is open. The first failure stops parsing and records a line and
 * a reason. writeFormData and FormPropertyBag both pass values through normaliseFormValue, so only
 * text, bool, int16 and int32 values are stored or written.
 */
#include "platform/form_data.h"

#include "core/text_helpers.h"

#include <QStringDecoder>
#include <limits>

namespace varnok::platform {

namespace {

const QString kHeaderWord = QStringLiteral("varnok-form");
const QString kControlWord = QStringLiteral("control");
const QString kEndWord = QStringLiteral("end");

// Only space and tab count as blanks. Any other whitespace stays inside a word.
bool isBlank(QChar c) {
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

bool isAsciiLetter(QChar c) {
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

bool isAsciiDigit(QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// Letters, digits and "_" (and "." when `dots`), not starting with a digit or ".".
bool isName(QStringView text, bool dots) {
    // With dots false, "_x1" passes while "1a", ".a" and "" fail. With dots true, "Varnok.Edit"
    // also passes.
    if (text.isEmpty() || isAsciiDigit(text.front()) || text.front() == QLatin1Char('.')) {
        return false;
    }
    for (QChar c : text) {
        if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != QLatin1Char('_') &&
            !(dots && c == QLatin1Char('.'))) {
            return false;
        }
    }
    return true;
}

// A piece of the input quoted in an error message, shortened.
QString quoted(QStringView text) {
    // The excerpt is capped at 40 characters plus "..." so a very long line does not swell the
    // message.
    constexpr qsizetype kMax = 40;
    QString shown = text.left(kMax).toString();
    if (text.size() > kMax) {
        shown += QStringLiteral("...");
    }
    return QLatin1Char('"') + shown + QLatin1Char('"');
}

enum class IntegerResult { Ok, NotInteger, OutOfRange };

// A decimal integer: optional "-", digits, nothing else.
IntegerResult parseInteger(QStringView text, qint64 min, qint64 max, qint64* value) {
    // The scan must cover the whole view as a plain integer. Any character left after the number
    // makes it NotInteger rather than OutOfRange.
    const NumberScan scan = Scan_Number(text, 0, false);
    if (!scan.found || !scan.plainInteger || scan.end != text.size()) {
        return IntegerResult::NotInteger;
    }
    // Every accepted range lies far inside the doubles that hold whole numbers exactly.
    if (scan.overflow || !(scan.value >= double(min) && scan.value <= double(max))) {
        return IntegerResult::OutOfRange;
    }
    *value = static_cast<qint64>(scan.value);
    return IntegerResult::Ok;
}

int hexValue(QChar c) {
    if (isAsciiDigit(c)) {
        return c.unicode() - '0';
    }
    if (c >= QLatin1Char('a') && c <= QLatin1Char('f')) {
        return c.unicode() - 'a' + 10;
    }
    if (c >= QLatin1Char('A') && c <= QLatin1Char('F')) {
        return c.unicode() - 'A' + 10;
    }
    return -1;
}

// The escapes of a quoted text besides \u: the letter after the backslash and the character it stands for.
struct Escape {
    char16_t letter;
    char16_t character;
};
// One table serves both directions: parseText looks rows up by letter and escapeText by character.
// A row added here is therefore understood by the reader and produced by the writer alike.
constexpr Escape kEscapes[] = {{u'"', u'"'}, {u'\\', u'\\'}, {u'n', u'\n'}, {u'r', u'\r'}, {u't', u'\t'}};

// The escape whose letter or character (`field`) is `c`, or nullptr.
const Escape* findEscape(char16_t Escape::*field, QChar c) {
    for (const Escape& escape : kEscapes) {
        if (escape.*field == c.unicode()) {
            return &escape;
        }
    }
    return nullptr;
}

// Reads a quoted text starting at text[0] == '"'. Fills `value`, or `reason` on failure.
bool parseText(QStringView text, QString* value, QString* reason) {
    QString out;
    // Starts at 1 to step over the opening quote. The caller guarantees that text[0] is '"'.
    qsizetype pos = 1;
    for (;;) {
        if (pos >= text.size()) {
            *reason = QStringLiteral("truncated: the text is not closed by \"");
            return false;
        }
        const QChar c = text[pos];
        if (c == QLatin1Char('"')) {
            ++pos;
            break;
        }
        if (c != QLatin1Char('\\')) {
            out += c;
            ++pos;
            continue;
        }
        // A backslash as the last character leaves both the escape and the closing quote missing,
        // so it is reported as truncation.
        if (pos + 1 >= text.size()) {
            *reason = QStringLiteral("truncated: the text is not closed by \"");
            return false;
        }
        const QChar e = text[pos + 1];
        pos += 2;
        if (const Escape* escape = findEscape(&Escape::letter, e)) {
            out += QChar(escape->character);
            continue;
        }
        if (e != QLatin1Char('u')) {
            *reason = QStringLiteral("unknown escape \\%1 in a text").arg(e);
            return false;
        }
        int code = 0;
        for (int i = 0; i < 4; ++i) {
            // The index is checked first, so a text that ends within the four digits reports
            // missing digits instead of reading past the end.
            const int digit = pos + i < text.size() ? hexValue(text[pos + i]) : -1;
            if (digit < 0) {
                *reason = QStringLiteral("\\u needs four hexadecimal digits");
                return false;
            }
            code = code * 16 + digit;
        }
        pos += 4;
        out += QChar(char16_t(code));
    }
    // Only blanks may follow the closing quote. "\"a\"  " is accepted, while "\"a\" b" fails.
    for (; pos < text.size(); ++pos) {
        if (!isBlank(text[pos])) {
            *reason = QStringLiteral("unexpected %1 after the closing \"").arg(quoted(text.mid(pos)));
            return false;
        }
    }
    *value = out;
    return true;
}

// Parses "type value" into a stored value.
bool parseTypedValue(QStringView type, QStringView valueText, QVariant* value, QString* reason) {
    // Text values are not trimmed. inside() has already skipped the blanks before the value, so
    // the quote must come first, and parseText allows trailing blanks.
    if (type == QLatin1String("text")) {
        if (valueText.isEmpty() || valueText.front() != QLatin1Char('"')) {
            *reason = QStringLiteral("value of the wrong kind: text needs a quoted text, found %1")
                          .arg(quoted(valueText));
            return false;
        }
        QString text;
        if (!parseText(valueText, &text, reason)) {
            return false;
        }
        *value = text;
        return true;
    }
    // Values of the other types are trimmed. Bool is case-sensitive, so "True" is accepted and
    // "true" fails.
    const QStringView trimmed = valueText.trimmed();
    if (type == QLatin1String("bool")) {
        if (trimmed == QLatin1String("True") || trimmed == QLatin1String("False")) {
            *value = trimmed == QLatin1String("True");
            return true;
        }
        *reason = QStringLiteral("value of the wrong kind: bool needs True or False, found %1")
                      .arg(quoted(trimmed));
        return false;
    }
    const bool int16 = type == QLatin1String("int16");
    if (int16 || type == QLatin1String("int32")) {
        // int16 takes the qint16 limits (-32768 to 32767) and int32 takes the qint32 limits, both
        // widened to qint64 for parseInteger.
        const qint64 min = int16 ? std::numeric_limits<qint16>::min() : std::numeric_limits<qint32>::min();
        const qint64 max = int16 ? std::numeric_limits<qint16>::max() : std::numeric_limits<qint32>::max();
        qint64 number = 0;
        switch (parseInteger(trimmed, min, max, &number)) {
        case IntegerResult::Ok:
            *value = int16 ? QVariant::fromValue(short(number)) : QVariant::fromValue(int(number));
            return true;
        case IntegerResult::NotInteger:
            *reason = QStringLiteral("value of the wrong kind: %1 needs a decimal integer, found %2")
                          .arg(type.toString(), quoted(trimmed));
            return false;
        case IntegerResult::OutOfRange:
            *reason = QStringLiteral("integer out of range for %1 (%2 to %3): %4")
                          .arg(type.toString())
                          .arg(min)
                          .arg(max)
                          .arg(quoted(trimmed));
            return false;
        }
    }
    *reason = QStringLiteral("unknown type %1 (expected text, bool, int16 or int32)").arg(quoted(type));
    return false;
}

// Splits at blanks.
QList<QStringView> words(QStringView line) {
    QList<QStringView> out;
    qsizetype pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && isBlank(line[pos])) {
            ++pos;
        }
        const qsizetype start = pos;
        while (pos < line.size() && !isBlank(line[pos])) {
            ++pos;
        }
        if (pos > start) {
            out << line.mid(start, pos - start);
        }
    }
    return out;
}

// Single-use state machine. haveHeader_ and current_ pick the handler for the next line, and form_
// and error_ are copied out by run only at the end.
class Parser {
public:
    bool run(const QByteArray& input, FormData* form, FormDataError* error);

private:
    // Returns false so that every handler can end with "return fail(...)". run stops at the first
    // failure, so error_ keeps that one.
    bool fail(int line, const QString& reason) {
        error_.line = line;
        error_.reason = reason;
        return false;
    }
    bool decodeLine(int lineNumber, QByteArrayView bytes, QString* line);
    bool header(int lineNumber, QStringView line);
    bool outside(int lineNumber, QStringView line);
    bool inside(int lineNumber, QStringView line);

    FormData form_;
    FormDataError error_;
    bool haveHeader_ = false;
    // Points at form_.controls.last(). Controls are only appended while no control is open, so no
    // append can move the list under this pointer.
    ControlData* current_ = nullptr;
    int currentStart_ = 0;
    // Index-parallel to current_->values and cleared for each new control. It gives the first line
    // of a duplicate key.
    QList<int> keyLines_; // line of each value of the current control
    // Index-parallel to form_.controls. It gives the first line of a duplicate control name.
    QList<int> controlLines_;
};

bool Parser::decodeLine(int lineNumber, QByteArrayView bytes, QString* line) {
    // The size is checked before decoding, so an oversized line is refused without being decoded.
    if (bytes.size() > kFormDataMaxLineBytes) {
        return fail(
            lineNumber,
            QStringLiteral("huge value: the line is longer than %1 bytes").arg(kFormDataMaxLineBytes));
    }
    // A byte order mark is skipped at the start of the input only; elsewhere it is a character.
    // Stateless: a sequence cut off at the end of the line is an error, not something to wait for.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           lineNumber == 1
                               ? QStringDecoder::Flag::Stateless
                               : QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        return fail(lineNumber, QStringLiteral("the line is not valid UTF-8"));
    }
    // Splitting is done on '\n' only, so the '\r' of a CRLF line ending is removed here.
    if (text.endsWith(QLatin1Char('\r'))) {
        text.chop(1);
    }
    for (QChar c : text) {
        // Tab is allowed because it is a blank. Any other character below U+0020, such as U+0007,
        // is refused and reported as "U+0007".
        if (c.unicode() < 0x20 && c != QLatin1Char('\t')) {
            return fail(lineNumber, QStringLiteral("control character U+%1 (write it as an escape in a text)")
                                        .arg(c.unicode(), 4, 16, QLatin1Char('0')));
        }
    }
    *line = text;
    return true;
}

bool Parser::header(int lineNumber, QStringView line) {
    const QList<QStringView> w = words(line);
    // run has already skipped blank and "#" lines, so the first meaningful line must be the
    // header.
    if (w.isEmpty() || w[0] != kHeaderWord) {
        return fail(lineNumber, QStringLiteral("expected the header \"varnok-form %1 <window>\", found %2")
                                    .arg(kFormDataVersion)
                                    .arg(quoted(line)));
    }
    qint64 version = 0;
    // The 0 to 1000000 range only confirms that a number is there. A different number gets its own
    // "unsupported version" message below.
    if (w.size() < 2 || parseInteger(w[1], 0, 1000000, &version) != IntegerResult::Ok) {
        return fail(lineNumber, QStringLiteral("the header needs a format version number"));
    }
    if (version != kFormDataVersion) {
        return fail(lineNumber, QStringLiteral("unsupported format version %1 (this reader knows %2)")
                                    .arg(version)
                                    .arg(kFormDataVersion));
    }
    if (w.size() > 3) {
        return fail(lineNumber, QStringLiteral("unexpected %1 after the window name").arg(quoted(w[3])));
    }
    // The window name is optional. When present it must be a name without dots.
    if (w.size() == 3) {
        if (!isName(w[2], false)) {
            return fail(lineNumber, QStringLiteral("invalid window name %1").arg(quoted(w[2])));
        }
        form_.windowName = w[2].toString();
    }
    haveHeader_ = true;
    return true;
}

bool Parser::outside(int lineNumber, QStringView line) {
    const QList<QStringView> w = words(line);
    // w[0] exists because run never passes a blank line here.
    if (w[0] != kControlWord) {
        return fail(lineNumber,
                    QStringLiteral("expected \"control <class> <name>\", found %1").arg(quoted(line)));
    }
    if (w.size() != 3) {
        return fail(lineNumber, QStringLiteral("\"control\" needs a class name and an instance name"));
    }
    if (!isName(w[1], true)) {
        return fail(lineNumber, QStringLiteral("invalid class name %1").arg(quoted(w[1])));
    }
    if (!isName(w[2], false)) {
        return fail(lineNumber, QStringLiteral("invalid instance name %1").arg(quoted(w[2])));
    }
    // Instance names are compared case-sensitively. controlLines_[i] names the line where the
    // first one appeared.
    for (qsizetype i = 0; i < form_.controls.size(); ++i) {
        if (form_.controls[i].name == w[2]) {
            return fail(lineNumber, QStringLiteral("duplicate control name %1 (first on line %2)")
                                        .arg(quoted(w[2]))
                                        .arg(controlLines_[i]));
        }
    }
    // The limit is checked after the duplicate test, so a duplicate name is reported even when the
    // form is full.
    if (form_.controls.size() >= kFormDataMaxControls) {
        return fail(lineNumber, QStringLiteral("too many controls (more than %1)").arg(kFormDataMaxControls));
    }
    form_.controls.append(ControlData{w[1].toString(), w[2].toString(), {}});
    controlLines_ << lineNumber;
    current_ = &form_.controls.last();
    currentStart_ = lineNumber;
    keyLines_.clear();
    return true;
}

bool Parser::inside(int lineNumber, QStringView line) {
    // "end" may be indented. A line such as "end = int32 1" is not equal to "end" once trimmed, so
    // it is parsed as a key.
    if (line.trimmed() == kEndWord) {
        current_ = nullptr;
        return true;
    }
    qsizetype pos = 0;
    while (pos < line.size() && isBlank(line[pos])) {
        ++pos;
    }
    const qsizetype keyStart = pos;
    // The key stops at a blank or at '=', so "width=int32 5" and "width = int32 5" are read the
    // same way.
    while (pos < line.size() && !isBlank(line[pos]) && line[pos] != QLatin1Char('=')) {
        ++pos;
    }
    const QStringView key = line.mid(keyStart, pos - keyStart);
    while (pos < line.size() && isBlank(line[pos])) {
        ++pos;
    }
    // A missing '=' is reported before the key's validity, so a line like "foo bar" gets the
    // general format message.
    if (pos >= line.size() || line[pos] != QLatin1Char('=')) {
        return fail(
            lineNumber,
            QStringLiteral("expected \"key = type value\" or \"end\", found %1").arg(quoted(line.trimmed())));
    }
    if (!isName(key, false)) {
        return fail(lineNumber, QStringLiteral("invalid key %1").arg(quoted(key)));
    }
    ++pos;
    while (pos < line.size() && isBlank(line[pos])) {
        ++pos;
    }
    const qsizetype typeStart = pos;
    while (pos < line.size() && !isBlank(line[pos])) {
        ++pos;
    }
    const QStringView type = line.mid(typeStart, pos - typeStart);
    if (type.isEmpty()) {
        return fail(lineNumber, QStringLiteral("truncated: the value of %1 has no type").arg(quoted(key)));
    }
    while (pos < line.size() && isBlank(line[pos])) {
        ++pos;
    }
    // The value is the rest of the line, blanks included, so a quoted text may contain spaces.
    const QStringView valueText = line.mid(pos);
    // Only the known types get the truncation message. An unknown type with no value reaches
    // parseTypedValue and gets the unknown-type message.
    if (valueText.isEmpty() && (type == QLatin1String("text") || type == QLatin1String("bool") ||
                                type == QLatin1String("int16") || type == QLatin1String("int32"))) {
        return fail(lineNumber, QStringLiteral("truncated: %1 has a type but no value").arg(quoted(key)));
    }
    QVariant value;
    QString reason;
    if (!parseTypedValue(type, valueText, &value, &reason)) {
        return fail(lineNumber, reason);
    }
    // The value is parsed before the duplicate check, so a bad value on a repeated key reports the
    // value error.
    for (qsizetype i = 0; i < current_->values.size(); ++i) {
        if (current_->values[i].first == key) {
            return fail(
                lineNumber,
                QStringLiteral("duplicate key %1 (first on line %2)").arg(quoted(key)).arg(keyLines_[i]));
        }
    }
    // Checked after the duplicate test, so a repeated key is reported even when the control is
    // already full.
    if (current_->values.size() >= kFormDataMaxValues) {
        return fail(lineNumber,
                    QStringLiteral("too many values in one control (more than %1)").arg(kFormDataMaxValues));
    }
    current_->values.append({key.toString(), value});
    keyLines_ << lineNumber;
    return true;
}

bool Parser::run(const QByteArray& input, FormData* form, FormDataError* error) {
    bool ok = true;
    if (input.size() > kFormDataMaxBytes) {
        ok = fail(
            0, QStringLiteral("huge value: the form data are larger than %1 bytes").arg(kFormDataMaxBytes));
    }
    int lineNumber = 0;
    qsizetype start = 0;
    while (ok && start < input.size()) {
        // A last line without '\n' runs to the end of the input. A trailing '\n' adds no empty
        // line, because start then equals the size and the loop ends.
        qsizetype end = input.indexOf('\n', start);
        if (end < 0) {
            end = input.size();
        }
        ++lineNumber;
        QString line;
        ok = decodeLine(lineNumber, QByteArrayView(input).sliced(start, end - start), &line);
        start = end + 1;
        if (!ok) {
            break;
        }
        const QStringView trimmed = QStringView(line).trimmed();
        if (trimmed.isEmpty() || trimmed.front() == QLatin1Char('#')) {
            continue;
        }
        if (!haveHeader_) {
            ok = header(lineNumber, line);
        } else if (current_ == nullptr) {
            ok = outside(lineNumber, line);
        } else {
            ok = inside(lineNumber, line);
        }
    }
    if (ok && !haveHeader_) {
        ok =
            fail(lineNumber,
                 QStringLiteral("truncated: the header \"varnok-form %1\" is missing").arg(kFormDataVersion));
    }
    if (ok && current_ != nullptr) {
        ok = fail(lineNumber, QStringLiteral("truncated: control %1 (line %2) has no \"end\"")
                                  .arg(quoted(current_->name))
                                  .arg(currentStart_));
    }
    // Each output is written only on its own outcome. Either pointer may be null.
    if (!ok) {
        if (error) {
            *error = error_;
        }
        return false;
    }
    if (form) {
        *form = form_;
    }
    return true;
}

QString escapeText(const QString& text) {
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('"');
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (const Escape* escape = findEscape(&Escape::character, c)) {
            out += QLatin1Char('\\');
            out += QChar(escape->letter);
            continue;
        }
        const bool pairedHigh = c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate();
        if (pairedHigh) {
            out += c;
            out += text[++i];
        } else if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.isSurrogate()) {
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    out += QLatin1Char('"');
    return out;
}

// Any type other than bool, short and int is written as text through toString. Normalised values
// therefore read back with the same type.
QString typedValue(const QVariant& stored) {
    switch (stored.typeId()) {
    case QMetaType::Bool:
        return stored.toBool() ? QStringLiteral("bool True") : QStringLiteral("bool False");
    case QMetaType::Short:
        return QStringLiteral("int16 %1").arg(stored.value<short>());
    case QMetaType::Int:
        return QStringLiteral("int32 %1").arg(stored.toInt());
    default:
        return QStringLiteral("text ") + escapeText(stored.toString());
    }
}

} // namespace

QString FormDataError::message() const {
    return line > 0 ? QStringLiteral("line %1: %2").arg(line).arg(reason) : reason;
}

QVariant ControlData::value(const QString& key) const {
    for (const auto& entry : values) {
        if (entry.first == key) {
            return entry.second;
        }
    }
    return {};
}

bool ControlData::contains(const QString& key) const {
    for (const auto& entry : values) {
        if (entry.first == key) {
            return true;
        }
    }
    return false;
}

ControlData* FormData::control(const QString& name) {
    for (ControlData& c : controls) {
        if (c.name == name) {
            return &c;
        }
    }
    return nullptr;
}

const ControlData* FormData::control(const QString& name) const {
    // Reuses the non-const search and returns its result as const.
    return const_cast<FormData*>(this)->control(name);
}

bool parseFormData(const QByteArray& input, FormData* form, FormDataError* error) {
    Parser parser;
    return parser.run(input, form, error);
}

QByteArray writeFormData(const FormData& form, QString* error) {
    const auto bad = [error](const QString& reason) {
        if (error) {
            *error = reason;
        }
        return QByteArray();
    };
    // Applies the reader's name rules, so parseFormData does not reject the output because of a
    // window, class, instance or key name.
    if (!form.windowName.isEmpty() && !isName(form.windowName, false)) {
        return bad(QStringLiteral("invalid window name %1").arg(quoted(form.windowName)));
    }
    QString out = QStringLiteral("%1 %2").arg(kHeaderWord).arg(kFormDataVersion);
    if (!form.windowName.isEmpty()) {
        out += QLatin1Char(' ') + form.windowName;
    }
    out += QLatin1Char('\n');
    for (const ControlData& control : form.controls) {
        if (!isName(control.className, true) || !isName(control.name, false)) {
            return bad(QStringLiteral("invalid class or instance name %1 %2")
                           .arg(quoted(control.className), quoted(control.name)));
        }
        out += QStringLiteral("%1 %2 %3\n").arg(kControlWord, control.className, control.name);
        for (const auto& entry : control.values) {
            if (!isName(entry.first, false)) {
                return bad(QStringLiteral("invalid key %1").arg(quoted(entry.first)));
            }
            // A value that normalises to invalid is left out without an error, and its key does
            // not appear in the output.
            const QVariant stored = normaliseFormValue(entry.second);
            if (!stored.isValid()) {
                continue;
            }
            out += QStringLiteral("    %1 = %2\n").arg(entry.first, typedValue(stored));
        }
        out += kEndWord + QLatin1Char('\n');
    }
    const QByteArray bytes = out.toUtf8();
    // The limit applies to the whole encoded output, the same limit that parseFormData checks
    // first.
    if (bytes.size() > kFormDataMaxBytes) {
        return bad(QStringLiteral("the form data would be larger than %1 bytes").arg(kFormDataMaxBytes));
    }
    return bytes;
}

// Maps any variant onto one of four stored kinds. qlonglong 5 becomes int 5, qlonglong 5000000000
// becomes the text "5000000000", and a double 1.5 becomes its toString text.
QVariant normaliseFormValue(const QVariant& value) {
    if (!value.isValid()) {
        return {};
    }
    switch (value.typeId()) {
    case QMetaType::QString:
    case QMetaType::Bool:
    case QMetaType::Short:
    case QMetaType::Int:
        return value;
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::LongLong: {
        const qlonglong n = value.toLongLong();
        if (n >= std::numeric_limits<qint32>::min() && n <= std::numeric_limits<qint32>::max()) {
            return QVariant::fromValue(int(n));
        }
        return QString::number(n);
    }
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
        const qulonglong n = value.toULongLong();
        if (n <= qulonglong(std::numeric_limits<qint32>::max())) {
            return QVariant::fromValue(int(n));
        }
        return QString::number(n);
    }
    default:
        return value.toString();
    }
}

// Both values are normalised first. Short and int compare by number, and a text equals a number
// only when the text reads as exactly that decimal integer, so "42" equals int 42. Bool never
// equals a number or a text.
bool equalByValue(const QVariant& a, const QVariant& b) {
    const QVariant x = normaliseFormValue(a);
    const QVariant y = normaliseFormValue(b);
    // Two invalid values are equal, while an invalid and a valid value are not.
    if (!x.isValid() || !y.isValid()) {
        return x.isValid() == y.isValid();
    }
    const auto isNumber = [](const QVariant& v) {
        return v.typeId() == QMetaType::Short || v.typeId() == QMetaType::Int;
    };
    const auto isText = [](const QVariant& v) { return v.typeId() == QMetaType::QString; };
    const auto isBool = [](const QVariant& v) { return v.typeId() == QMetaType::Bool; };
    if (isNumber(x) && isNumber(y)) {
        return x.toInt() == y.toInt();
    }
    if (isText(x) && isText(y)) {
        return x.toString() == y.toString();
    }
    if (isBool(x) && isBool(y)) {
        return x.toBool() == y.toBool();
    }
    if ((isText(x) && isNumber(y)) || (isNumber(x) && isText(y))) {
        const QString text = isText(x) ? x.toString() : y.toString();
        const qint64 number = isNumber(x) ? x.toInt() : y.toInt();
        qint64 parsed = 0;
        // The other side is an int-range number, so any integer outside these wide bounds could
        // not match anyway.
        return parseInteger(text, std::numeric_limits<qint64>::min() / 2,
                            std::numeric_limits<qint64>::max() / 2, &parsed) == IntegerResult::Ok &&
               parsed == number;
    }
    return false;
}

// Returns the stored variant as it is, without converting it to the type of defaultValue.
QVariant FormPropertyBag::Read(const QString& name, const QVariant& defaultValue) {
    for (const auto& entry : control_.values) {
        if (entry.first == name) {
            return entry.second;
        }
    }
    return defaultValue;
}

void FormPropertyBag::Write(const QString& name, const QVariant& value, const QVariant& defaultValue) {
    const QVariant stored = normaliseFormValue(value);
    // A value that is invalid or equals the default removes the entry instead of storing it. For
    // example, Write("x", 0, 0) deletes an existing x and adds nothing.
    const bool keep = stored.isValid() && !equalByValue(stored, defaultValue);
    for (qsizetype i = 0; i < control_.values.size(); ++i) {
        if (control_.values[i].first == name) {
            if (keep) {
                control_.values[i].second = stored;
            } else {
                control_.values.removeAt(i);
            }
            return;
        }
    }
    if (keep) {
        control_.values.append({name, stored});
    }
}

} // namespace varnok::platform
