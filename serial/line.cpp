// The line's error numbers and texts, its settings text, and the device a port number names.

#include "serial/line.h"

#include "core/messages.h"
#include "core/text_helpers.h"
#include "core/varnok_error.h"
#include "serial/serial_device.h"

#include <climits>

namespace varnok {

namespace {

// A settings text quoted in an error message, cut short so that a huge text does not make a huge message.
QString quoted(const QString& text) {
    return QLatin1Char('"') + echoed(text) + QLatin1Char('"');
}

[[noreturn]] void badSettings(const QString& text, const QString& why) {
    // For example "9600,x,8,1" raises 380 with the text: Invalid property value: settings
    // "9600,x,8,1": parity must be one of e, o, n, m, s.
    throwCommError(commerr::InvalidPropertyValue, QStringLiteral("settings %1: %2").arg(quoted(text), why));
}

} // namespace

QString commErrorText(int number) {
    static constexpr struct {
        int number;
        const char* text;
    } kTexts[] = {
        {commerr::InvalidPropertyValue, "Invalid property value"},
        {commerr::PortOpen, "Operation not valid while the port is open"},
        {commerr::InvalidPortNumber, "Invalid port number"},
        {commerr::PortAlreadyOpen, "Port already open"},
        {commerr::DeviceNotFound, "Device not found"},
        {commerr::PermissionDenied, "Permission denied"},
        {commerr::DeviceInUse, "Device in use"},
        {commerr::PortNotOpen, "Port not open"},
        {commerr::FormatRefused, "Line format refused"},
        {commerr::WriteFailed, "Write failed"},
        {commerr::OpenFailed, "Open failed"},
        {commerr::LineLost, "Line lost"},
        {commerr::Rs485Refused, "RS-485 mode refused"},
    };
    // A number not in the table still gets a message: 9999 gives "Serial port error 9999".
    for (const auto& entry : kTexts) {
        if (entry.number == number) {
            return QString::fromLatin1(entry.text);
        }
    }
    return QStringLiteral("Serial port error %1").arg(number);
}

void throwCommError(int number, const QString& detail) {
    QString text = commErrorText(number);
    // An empty detail leaves the plain table text, with no trailing colon.
    if (!detail.isEmpty()) {
        text += QStringLiteral(": ") + detail;
    }
    throw VarnokError(number, text);
}

double LineSettings::characterNs() const {
    // For 9600,E,7,1 this gives 1+7+1+1 = 10 bits and 10 × 1e9 / 9600 ≈ 1041667 ns per character;
    // a baud rate of 0 or less gives 0 rather than a division by it.
    const double bits = 1 + dataBits + (parity == 'N' ? 0 : 1) + stopBits;
    return baud > 0 ? bits * 1e9 / baud : 0.0;
}

SettingsFields settingsFields(const QString& text) {
    SettingsFields f;
    const qsizetype comma = text.indexOf(QLatin1Char(','));
    if (comma < 0) {
        return f;
    }
    f.hasComma = true;
    // In "9600,e,7,1" the first comma is at index 4: parity at 5, data bits at 7, stop bits from
    // 9. mid past the end gives an empty string, so a short text leaves fields empty.
    f.baud = text.left(comma);
    f.parity = text.mid(comma + 1, 1);
    f.dataBits = text.mid(comma + 3, 1);
    f.stopBits = text.mid(comma + 5);
    // Checking the characters at comma+2 and comma+4 refuses "9600,ev,7,1", where the parity field
    // is longer than one character.
    f.separated =
        text.mid(comma + 2, 1) == QLatin1String(",") && text.mid(comma + 4, 1) == QLatin1String(",");
    return f;
}

LineSettings parseSettings(const QString& text) {
    const SettingsFields f = settingsFields(text);
    if (!f.hasComma || !f.separated) {
        badSettings(text, QStringLiteral("four fields baud,parity,data,stop are needed, parity and data bits "
                                         "of one character each"));
    }
    LineSettings s;

    if (f.baud.isEmpty()) {
        badSettings(text, QStringLiteral("baud rate missing"));
    }
    const NumberScan baud = Scan_Number(f.baud, 0, false);
    // The scan must take the whole baud field, so "9600x" is refused, as are zero and negative
    // rates.
    if (!baud.found || !baud.plainInteger || baud.end != f.baud.size() || !(baud.value > 0)) {
        badSettings(text, QStringLiteral("baud rate must be a positive whole number"));
    }
    // Checked before the cast to int, which could not hold a larger value.
    if (baud.value > INT_MAX) {
        badSettings(text, QStringLiteral("baud rate too large"));
    }
    s.baud = static_cast<int>(baud.value);

    static const QString kParities = QStringLiteral("EONMS");
    // Lower-case letters are accepted and stored in upper case, so "n" and "N" both give 'N'.
    if (f.parity.size() != 1 || !kParities.contains(f.parity[0].toUpper())) {
        badSettings(text, QStringLiteral("parity must be one of e, o, n, m, s"));
    }
    s.parity = f.parity[0].toUpper().toLatin1();

    if (f.dataBits.size() != 1 || f.dataBits[0] < QLatin1Char('5') || f.dataBits[0] > QLatin1Char('8')) {
        badSettings(text, QStringLiteral("data bits must be 5, 6, 7 or 8"));
    }
    // The digit has been checked to be 5 to 8, so subtracting '0' gives its value: '7' gives 7.
    s.dataBits = f.dataBits[0].unicode() - '0';

    // Stop bits are matched as whole strings, so "1.0" or "2 " are refused.
    if (f.stopBits == QLatin1String("1")) {
        s.stopBits = 1;
    } else if (f.stopBits == QLatin1String("1.5")) {
        s.stopBits = 1.5;
    } else if (f.stopBits == QLatin1String("2")) {
        s.stopBits = 2;
    } else {
        badSettings(text, QStringLiteral("stop bits must be 1, 1.5 or 2"));
    }
    return s;
}

QString deviceForPort(int portNumber) {
    const QString mapped = qEnvironmentVariable(QStringLiteral("VARNOK_COM%1").arg(portNumber).toLatin1());
    if (!mapped.isEmpty()) {
        return mapped;
    }
#ifdef Q_OS_WIN
    return QStringLiteral("COM%1").arg(portNumber);
#else
    // Without a mapping, port 1 gives /dev/ttyS0: the device numbers start at 0, the port numbers
    // at 1.
    return QStringLiteral("/dev/ttyS%1").arg(portNumber - 1);
#endif
}

std::unique_ptr<LineBackend> makeSerialBackend() {
#ifdef Q_OS_UNIX
    return makeUnixSerialLine();
#else
    return makeQtSerialLine();
#endif
}

} // namespace varnok
