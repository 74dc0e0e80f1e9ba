#pragma once
// Invariant checks of the fuzz targets: a broken one prints what failed and aborts, so libFuzzer keeps the
// input as a crash.

#include <QString>
#include <cstdio>
#include <cstdlib>

namespace varnok::fuzz {

[[noreturn]] inline void fail(const char* what, const QString& detail = QString()) {
    std::fprintf(stderr, "%s %s\n", what, qPrintable(detail));
    std::abort();
}

} // namespace varnok::fuzz

#define CHECK(condition, detail)                                                                             \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            ::varnok::fuzz::fail("check failed: " #condition, detail);                                       \
        }                                                                                                    \
    } while (0)
