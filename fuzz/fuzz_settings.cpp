// The settings-text parser of the serial component under arbitrary text.
//
// What must hold: a text is either accepted, with a baud rate above 0, a parity of E O N M S, 5 to 8 data
// bits and 1, 1.5 or 2 stop bits, or refused with error 380 and nothing else; an accepted text written back
// in its plain form parses to the same settings; the component keeps a text it accepts exactly as given and
// keeps its previous text after a refusal.

#include "core/varnok_error.h"
#include "serial/mscomm.h"

#include "fuzz/fuzz_check.h"

#include <QCoreApplication>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace varnok;

namespace {

MSComm* comm = nullptr;

QString plain(const LineSettings& s) {
    const QString stop =
        s.stopBits == 1.5 ? QStringLiteral("1.5") : QString::number(static_cast<int>(s.stopBits));
    return QStringLiteral("%1,%2,%3,%4").arg(s.baud).arg(QLatin1Char(s.parity)).arg(s.dataBits).arg(stop);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    new QCoreApplication(*argc, *argv);
    comm = new MSComm;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte chooses how the rest becomes text: as Latin-1 (every byte a character) or as UTF-8.
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const auto length = static_cast<qsizetype>(size - 1);
    const QString text =
        (data[0] & 1) != 0 ? QString::fromUtf8(bytes, length) : QString::fromLatin1(bytes, length);

    LineSettings parsed;
    bool accepted = false;
    try {
        parsed = parseSettings(text);
        accepted = true;
    } catch (const VarnokError& error) {
        CHECK(error.number() == commerr::InvalidPropertyValue, QString::number(error.number()));
    }

    const QString before = comm->Settings();
    try {
        comm->setSettings(text);
        CHECK(accepted, text);
        CHECK(comm->Settings() == text, comm->Settings());
    } catch (const VarnokError& error) {
        CHECK(!accepted, text);
        CHECK(error.number() == commerr::InvalidPropertyValue, QString::number(error.number()));
        CHECK(comm->Settings() == before, comm->Settings());
    }
    if (!accepted) {
        return 0;
    }

    CHECK(parsed.baud > 0, text);
    CHECK(QByteArrayLiteral("EONMS").contains(parsed.parity), text);
    CHECK(parsed.dataBits >= 5 && parsed.dataBits <= 8, text);
    CHECK(parsed.stopBits == 1 || parsed.stopBits == 1.5 || parsed.stopBits == 2, text);
    const LineSettings again = parseSettings(plain(parsed));
    CHECK(again.baud == parsed.baud && again.parity == parsed.parity && again.dataBits == parsed.dataBits &&
              again.stopBits == parsed.stopBits,
          plain(parsed));
    return 0;
}
