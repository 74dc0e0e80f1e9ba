// The Modbus section's listen address and map entries, and the map of one unit.

#include "gateway/modbus_map.h"

#include "core/data_types.h"

#include <QHostAddress>
#include <algorithm>

namespace varnok::gateway {

bool parseListen(const QString& text, QString* address, int* port) {
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0) {
        return false;
    }
    QString host = text.left(colon);
    const QString portText = text.mid(colon + 1);
    const bool bracketed = host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'));
    if (bracketed) {
        host = host.mid(1, host.size() - 2);
    }
    QHostAddress parsed;
    if (!parsed.setAddress(host) || host.contains(QLatin1Char('%')) ||
        (parsed.protocol() == QAbstractSocket::IPv6Protocol) != bracketed) {
        return false;
    }
    bool ok = false;
    const int number = portText.toInt(&ok);
    if (!ok || number < 1 || number > 65535 || portText.startsWith(QLatin1Char('+')) ||
        portText != QString::number(number)) {
        return false;
    }
    *address = parsed.toString();
    *port = number;
    return true;
}

// The checks run in order and the first failure is returned, with where naming the member at
// fault; where is cleared on success. Sums are taken in qint64 so that first or from plus count
// cannot overflow. For a type whose last operand is 99, first 90 with count 20 ends at 109 and is
// refused.
QString checkMapEntry(const ModbusMapEntry& entry, QString* where) {
    const core::DataType* type = core::dataTypeOf(entry.type);
    *where = QStringLiteral("operand");
    if (type == nullptr) {
        return QStringLiteral("unknown data type \"%1\"").arg(entry.type);
    }
    const bool bits = modbus::isBitTable(entry.table);
    if (type->bit != bits) {
        return QStringLiteral("%1 holds %2, and %3 is a %4 data type (%2 are %5)")
            .arg(QLatin1String(modbus::tableName(entry.table)),
                 bits ? QStringLiteral("bits") : QStringLiteral("words"), entry.type,
                 type->bit ? QStringLiteral("bit") : QStringLiteral("word"),
                 bits ? core::bitLetters() : core::wordLetters());
    }
    if (entry.first < 0 || entry.first > type->lastOperand) {
        return core::outOfRange(QStringLiteral("operand"), entry.first, 0, type->lastOperand);
    }
    *where = QStringLiteral("count");
    const qint64 lastOperand = qint64(entry.first) + entry.count - 1;
    if (lastOperand > type->lastOperand) {
        return QStringLiteral("the range would end at %1%2, past %1%3")
            .arg(entry.type)
            .arg(lastOperand)
            .arg(type->lastOperand);
    }
    const qint64 lastAddress = qint64(entry.from) + entry.count - 1;
    if (lastAddress >= modbus::kAddressSpace) {
        return QStringLiteral("the range would end at address %1, past 65535").arg(lastAddress);
    }
    where->clear();
    return QString();
}

namespace modbus {

// Entries with a letter the core does not know are skipped. resolve's binary search needs each
// list sorted by from. Input registers get no byDefault call, so their default keeps count 0 and a
// null type.
UnitMap::UnitMap(const QList<ModbusMapEntry>& entries) {
    for (const ModbusMapEntry& e : entries) {
        const core::DataType* type = core::dataTypeOf(e.type);
        if (type != nullptr) {
            entries_[static_cast<int>(e.table)].push_back({e.from, e.count, type, e.first});
        }
    }
    for (auto& list : entries_) {
        std::sort(list.begin(), list.end(), [](const Range& a, const Range& b) { return a.from < b.from; });
    }
    // The default map: as far as the data type goes, and never past the address space.
    const auto byDefault = [this](Table table, char letter) {
        const core::DataType* type = core::dataTypeOf(letter);
        default_[static_cast<int>(table)] = {0, std::min(type->lastOperand + 1, kAddressSpace), type, 0};
    };
    byDefault(Table::HoldingRegisters, 'D');
    byDefault(Table::Coils, 'y');
    byDefault(Table::DiscreteInputs, 'x');
}

// Example: one entry at 100 for 10 addresses, and a request for 20 from 95, with the default
// reaching past 114. At 95 the entry found begins later, so the default serves 95 to 99, cut at
// 100. At 100 the entry serves 10 at offset 5. At 110 the default serves 5 at offset 15. Any
// unmapped address clears segments and fails.
bool UnitMap::resolve(Table table, int address, int count, std::vector<Segment>* segments) const {
    segments->clear();
    const std::vector<Range>& list = entries_[static_cast<int>(table)];
    const Range& fallback = default_[static_cast<int>(table)];
    const int end = address + count;
    int at = address;
    while (at < end) {
        // The first entry that ends after `at`: it holds `at`, or it begins after it.
        const auto it = std::upper_bound(list.begin(), list.end(), at,
                                         [](int a, const Range& r) { return a < r.from + r.count; });
        const Range* range = nullptr;
        int stop = end;
        if (it != list.end() && it->from <= at) {
            range = &*it;
            stop = std::min(end, it->from + it->count);
        } else if (fallback.type != nullptr && at < fallback.from + fallback.count) {
            range = &fallback;
            stop = std::min(end, fallback.from + fallback.count);
            if (it != list.end()) {
                stop = std::min(stop, it->from); // the next entry stands in for the default map
            }
        }
        if (range == nullptr) {
            segments->clear();
            return false;
        }
        // For the default map both from and first are 0, so the operand number equals the address.
        segments->push_back({range->type, range->first + (at - range->from), stop - at, at - address});
        at = stop;
    }
    return true;
}

} // namespace modbus

} // namespace varnok::gateway
