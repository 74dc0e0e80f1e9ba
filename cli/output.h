#pragma once
// How varnok prints what a request gave: operand names, values, result words, and the lines and objects of
// the text, csv and json formats.

#include "cli/arguments.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <string>

namespace varnok {
class Reply;
}

namespace varnok::cli {

// The outcome of one request, as the output formats show it.
struct Record {
    int device = 0;
    QString type;
    int first = 0;
    int count = 0;
    QList<int> values; // read, or written; empty for a read that failed
    // With --as: one text per typed value (typeValues); empty for a value the words do not hold.
    QStringList texts;
    bool ok = false;
    QString result;  // the control's result code ("0", "27", ...), or words for the client's own outcomes
    QString reason;  // what went wrong, "result 27: wrong block check code in the reply"; empty when ok
    QString message; // the same with the operand in front, "D10: result 27: ..."
    double latencyMs = 0;
    QString timestamp; // poll only
};

// `lineError`: why the line is down (Client::errorString()), told for a request refused because it was.
Record recordOf(const Reply& reply, const QString& lineError = {});
// With --as: the words of the record as typed values. Words that hold no value of the type (a BCD digit above
// 9, a float that is NaN) make the record fail as "bad data", naming the first of them.
void typeValues(Record& record, const Invocation& options);

// What a record shows, item by item: an operand, or with --as a typed value.
int itemCount(const Invocation& options);
// "D10"; with --as the first operand of the value, "D20.3" for a bit of a word.
QString itemName(const Invocation& options, int item);
// The item's value as valueText has it, or with --as the typed value ("21.5", "true"); empty when there is
// none (a failed read, bad data).
QString itemText(const Record& record, const Invocation& options, int item, bool forText);

// "D10", "y5".
QString operandName(const QString& type, int operand);
// A value as the options ask: words unsigned, in hexadecimal (0x002B) or two's complement; bits 0 or 1.
QString valueText(int value, const QString& type, const Invocation& options, bool forText);
// The time now, ISO-8601 with milliseconds and the offset from UTC ("Z" for none).
QString timestampNow();

// The request as one json object on one line (no newline); with "timestamp" first when it has one.
QString jsonLine(const Record& record, const Invocation& options);
// One poll's record in the chosen format (json, csv, or a plain text line; nothing for a failed poll with
// --quiet), ending in a newline, appended to `out` as UTF-8. A poll prints one of these at its rate, so it is
// built in place without temporaries.
void appendPollRecord(std::string& out, const Record& record, const Invocation& options);
// A csv field, quoted when it must be.
QString csvField(const QString& text);
// A string as json.
QString jsonString(const QString& text);

// The lines of a finished read or write in the chosen format, each ending in a newline.
QString requestOutput(const Record& record, const Invocation& options, bool write);

} // namespace varnok::cli
