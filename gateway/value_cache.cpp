// Polled values with the moment they were read.

#include "gateway/value_cache.h"

#include <iterator>

namespace varnok::gateway {

void ValueCache::store(int device, char frameLetter, int first, const QList<int>& values, qint64 readMs) {
    const auto written = writtenMs_.find(device);
    // A read at or before the device's latest write is dropped: written at 1000, a read at 1000 is
    // ignored.
    if (written != writtenMs_.end() && readMs <= written->second) {
        return;
    }
    for (qsizetype k = 0; k < values.size(); ++k) {
        Value& v = values_[key(device, frameLetter, first + static_cast<int>(k))];
        // A late reply from an older read never overwrites a newer value of the same operand.
        if (readMs >= v.readMs) {
            v = {values[k], readMs};
        }
    }
}

bool ValueCache::lookup(int device, char frameLetter, int first, int count, qint64 sinceMs,
                        QList<int>* values) const {
    values->clear();
    values->reserve(count);
    for (int k = 0; k < count; ++k) {
        const auto it = values_.find(key(device, frameLetter, first + k));
        // One missing or stale operand fails the whole lookup.
        if (it == values_.end() || it->second.readMs < sinceMs) {
            return false;
        }
        values->append(it->second.value);
    }
    return true;
}

void ValueCache::written(int device, qint64 atMs) {
    qint64& at = writtenMs_[device];
    // The newest write time is kept, even when an earlier write finishes last.
    at = std::max(at, atMs);
    for (auto it = values_.begin(); it != values_.end();) {
        // Keys hold the device from bit 40 up, so every value of the device goes, whatever its
        // data type.
        it = (it->first >> 40) == quint64(device & 0xff) ? values_.erase(it) : std::next(it);
    }
}

} // namespace varnok::gateway
