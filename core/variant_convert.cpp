/*
 * Converts values a host hands over in a QVariant to a Boolean, a double or a bounded whole
 * number, throwing the control's overflow or type-mismatch error. Each converter accepts Booleans,
 * the numeric kinds Is_Numeric lists, and texts or byte arrays, which go through the strict text
 * helpers. Any other kind throws type mismatch. An invalid variant also throws, except in
 * To_Boolean.
 */
#include "core/variant_convert.h"

#include "core/text_helpers.h"
#include "core/varnok_error.h"

#include <cmath>

namespace varnok {

bool Is_Numeric(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return true;
    default:
        return false;
    }
}

bool To_Boolean(const QVariant& value) {
    // An invalid or null variant is False rather than an error; To_Number and To_Whole have no
    // such case and throw for it.
    if (!value.isValid() || value.isNull()) {
        return false;
    }
    if (value.typeId() == QMetaType::Bool) {
        return value.toBool();
    }
    if (Is_Numeric(value)) {
        return value.toDouble() != 0.0;
    }
    if (value.typeId() == QMetaType::QString || value.typeId() == QMetaType::QByteArray) {
        // The text is trimmed first, so " true " is True; any other text must be a strict number,
        // and a nonzero one is True.
        const QString text = value.toString().trimmed();
        if (text.compare(QLatin1String("True"), Qt::CaseInsensitive) == 0) {
            return true;
        }
        if (text.compare(QLatin1String("False"), Qt::CaseInsensitive) == 0) {
            return false;
        }
        return Strict_Number(text) != 0.0;
    }
    throw typeMismatchError();
}

double To_Number(const QVariant& value) {
    if (value.typeId() == QMetaType::Bool) {
        // True converts to -1, as it does in To_Whole, not to 1.
        return value.toBool() ? -1.0 : 0.0;
    }
    if (Is_Numeric(value)) {
        return value.toDouble();
    }
    if (value.typeId() == QMetaType::QString || value.typeId() == QMetaType::QByteArray) {
        return Strict_Number(value.toString());
    }
    throw typeMismatchError();
}

std::int64_t To_Whole(const QVariant& value, std::int64_t min, std::int64_t max) {
    if (value.typeId() == QMetaType::Bool) {
        // A Boolean converts as a number: True is -1.
        const std::int64_t whole = value.toBool() ? -1 : 0;
        if (whole < min || whole > max) {
            throw overflowError();
        }
        return whole;
    }
    if (Is_Numeric(value)) {
        // The range is tested after rounding: with max 2, 2.5 rounds to 2 and passes, while 3.5
        // with max 3 rounds to 4 and throws overflow; NaN and infinities also throw overflow.
        const double rounded = Round_Half_Even(value.toDouble());
        if (!std::isfinite(rounded) || rounded < static_cast<double>(min) ||
            rounded > static_cast<double>(max)) {
            throw overflowError();
        }
        return static_cast<std::int64_t>(rounded);
    }
    if (value.typeId() == QMetaType::QString || value.typeId() == QMetaType::QByteArray) {
        return Strict_Whole(value.toString(), min, max);
    }
    throw typeMismatchError();
}

} // namespace varnok
