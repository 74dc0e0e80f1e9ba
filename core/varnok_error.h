#pragma once
// Errors raised by the control or its serial component: varnok::VarnokError, a number as the host sees it
// and a text (the public <varnok/varnok_error.h>), and the two the text helpers raise.

#include <varnok/varnok_error.h>

#include <QString>

namespace varnok {

inline constexpr int kErrOverflow = 6;
inline constexpr int kErrTypeMismatch = 13;

inline VarnokError overflowError() {
    return VarnokError(kErrOverflow, QStringLiteral("Overflow"));
}
inline VarnokError typeMismatchError() {
    return VarnokError(kErrTypeMismatch, QStringLiteral("Type mismatch"));
}

} // namespace varnok
