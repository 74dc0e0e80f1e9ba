#pragma once
// How `varnok monitor` shows what it heard: one text line, json object or csv line per exchange, the table
// of the latest values, the summary and the statistics.

#include "cli/arguments.h"
#include "monitor/exchange_tracker.h"
#include "monitor/monitor_clock.h"
#include "monitor/monitor_statistics.h"

#include <QString>
#include <QStringList>
#include <map>
#include <tuple>

namespace varnok::cli {

// The exchange in the chosen format, ending in a newline. `shown` says how values are shown (--hex,
// --signed); `wallUs` is the time of its first character.
QString exchangeText(const monitor::Exchange& exchange, qint64 wallUs, const Invocation& shown);
QString exchangeJson(const monitor::Exchange& exchange, qint64 wallUs, const Invocation& shown);
QString exchangeCsv(const monitor::Exchange& exchange, qint64 wallUs, const Invocation& shown);
// The csv header line, ending in a newline.
QString exchangeCsvHeader();

// "D10..D19", "D10", "y5": the operands an exchange names, with the data type's letter of the table (the
// extended form's "A" is "D"); empty when the command is not known.
QString operandRange(const monitor::Exchange& exchange);

// The latest value of every operand seen in good read replies and acknowledged writes.
class ValueTable {
public:
    // Operands kept at most: what a line carries cannot grow the table without bound.
    static constexpr int kMaxOperands = 10000;

    // Takes the values of an exchange; true when the table changed.
    bool take(const monitor::Exchange& exchange);
    // The table as lines no wider than `width` - 1: per device, its operands in columns.
    QStringList lines(int width, const Invocation& shown) const;
    bool full() const { return full_; }

private:
    // Device, letter of the table, operand.
    std::map<std::tuple<int, char, int>, int> values_;
    bool full_ = false;
};

// "120 exchanges (ok 118, no reply 2), 3 characters of garbage": what a summary line says.
QString summaryText(const monitor::MonitorStatistics& statistics, quint64 garbage);
// The statistics lines ("statistics: ..."), each ending in a newline: per device, then the line's use.
QString statisticsText(const monitor::MonitorStatistics& statistics, quint64 characters, quint64 garbage,
                       double seconds, int baud, int bitsPerCharacter);

} // namespace varnok::cli
