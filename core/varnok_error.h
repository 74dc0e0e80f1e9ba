#pragma once
// An error raised by the control or its serial component: a number, as the host sees it, and a text.

#include <QString>
#include <stdexcept>

namespace varnok {

inline constexpr int kErrOverflow = 6;
inline constexpr int kErrTypeMismatch = 13;

class VarnokError : public std::runtime_error {
public:
    VarnokError(int number, const QString& text) : std::runtime_error(text.toStdString()), number_(number) {}
    int number() const { return number_; }
    QString text() const { return QString::fromStdString(what()); }

private:
    int number_;
};

inline VarnokError overflowError() {
    return VarnokError(kErrOverflow, QStringLiteral("Overflow"));
}
inline VarnokError typeMismatchError() {
    return VarnokError(kErrTypeMismatch, QStringLiteral("Type mismatch"));
}

} // namespace varnok
