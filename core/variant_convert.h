#pragma once
// Conversions of values a host hands over (QVariant) to what the control stores, with the control's errors:
// 13 (type mismatch) for a value that is not of the kind, 6 (overflow) for one outside the target's range.

#include <QVariant>
#include <cstdint>

namespace varnok {

// True for the numeric types a host may hand over (integers of every width, floating point, characters).
bool Is_Numeric(const QVariant& value);

// Boolean: a Boolean, a number (non-zero is True), or a text that is "True"/"False" (any case) or a number.
bool To_Boolean(const QVariant& value);

// A number: numbers and number texts as they are; 13 for anything else.
double To_Number(const QVariant& value);

// Whole number in [min, max]: numbers and number texts, rounded with halves to the even neighbour.
std::int64_t To_Whole(const QVariant& value, std::int64_t min, std::int64_t max);

} // namespace varnok
