#pragma once
// varnok::VarnokError: what the control throws for a value it refuses (the dispatch-style puts setSettings,
// setOverTime and setBusy_Flag) and what its dispatch interface reports: a number, as a host sees it, and a
// text. A std::runtime_error, so that what() gives the text.
//
//     try {
//         driver->setSettings(text);
//     } catch (const varnok::VarnokError& error) {
//         // error.number() is 380, error.text() says what was wrong
//     }

#include <QString>
#include <stdexcept>

// The type is the same in the library that throws it and the program that catches it.
#if defined(__GNUC__)
#define VARNOK_ERROR_VISIBLE __attribute__((visibility("default")))
#else
#define VARNOK_ERROR_VISIBLE
#endif

namespace varnok {

class VARNOK_ERROR_VISIBLE VarnokError : public std::runtime_error {
public:
    VarnokError(int number, const QString& text) : std::runtime_error(text.toStdString()), number_(number) {}
    int number() const { return number_; }
    QString text() const { return QString::fromStdString(what()); }

private:
    int number_;
};

} // namespace varnok
