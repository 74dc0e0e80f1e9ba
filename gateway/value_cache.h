#pragma once
// The values the polls of one line read, each with the moment it was read, so that a request can be answered
// without touching the line when the value is fresh enough. Pure: the caller passes the time (milliseconds of
// one monotonic clock).
//
// A write to a device (whatever its outcome: a timed-out write may still have been carried out) drops every
// value of that device, and a value read before the write is never taken afterwards: a word and the bits in
// it are different operands of the same memory, so nothing less is safe.

#include <QList>
#include <QtGlobal>
#include <unordered_map>

namespace varnok::gateway {

class ValueCache {
public:
    // Values of `device` (number), data type `frameLetter` (aliases folded: I is X), from `first` on, read
    // at `readMs`. Ignored when the device was written at or after that moment.
    void store(int device, char frameLetter, int first, const QList<int>& values, qint64 readMs);
    // Fills `values` with `count` values from `first` on and returns true when every one of them was read at
    // `sinceMs` or later; false (and `values` unspecified) otherwise.
    bool lookup(int device, char frameLetter, int first, int count, qint64 sinceMs, QList<int>* values) const;
    // A write to `device` finished (or was abandoned) at `atMs`.
    void written(int device, qint64 atMs);

    qsizetype size() const { return static_cast<qsizetype>(values_.size()); }

private:
    struct Value {
        int value = 0;
        qint64 readMs = 0;
    };
    static quint64 key(int device, char letter, int operand) {
        return quint64(device & 0xff) << 40 | quint64(static_cast<unsigned char>(letter)) << 32 |
               quint32(operand);
    }
    std::unordered_map<quint64, Value> values_;
    std::unordered_map<int, qint64> writtenMs_; // per device
};

} // namespace varnok::gateway
