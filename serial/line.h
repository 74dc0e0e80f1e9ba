#pragma once
// A serial line as the control's serial component and the client use it: the line interface, its settings,
// and the error numbers its failures carry. Nothing here knows the control or its serial component.
//
// Failures raise VarnokError with a number from the table below; docs/errors.md lists them, and the client
// offers the same numbers as its public enum Client::Error.

#include "serial/rs485.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <memory>

namespace varnok {

namespace commerr {
inline constexpr int InvalidPropertyValue = 380; // settings text the component cannot use
inline constexpr int PortOpen = 8000;            // operation not valid while the port is open
inline constexpr int InvalidPortNumber = 8002;   // port number outside 1 to 4
inline constexpr int PortAlreadyOpen = 8005;     // opening a port that is already open
inline constexpr int DeviceNotFound = 8010;      // the mapped device does not exist
inline constexpr int PermissionDenied = 8011;    // the device exists but may not be opened
inline constexpr int DeviceInUse = 8012;         // the device is held by another program
inline constexpr int PortNotOpen = 8013;         // output while the port is closed
inline constexpr int FormatRefused = 8014;       // the device refuses the baud rate or character format
inline constexpr int WriteFailed = 8015;         // the device refused the characters (for example unplugged)
inline constexpr int OpenFailed = 8016;          // any other failure to open
inline constexpr int LineLost = 8017;            // the open line failed: the device or the far end went away
inline constexpr int Rs485Refused = 8018;        // the device refuses the kernel's RS-485 mode
} // namespace commerr

// The fixed text of an error number of the table above (the raised text adds the device and the reason).
QString commErrorText(int number);
// Raises VarnokError with the number, its text and, after a colon, `detail` when given.
[[noreturn]] void throwCommError(int number, const QString& detail = QString());

// A parsed settings text "baud,parity,data,stop".
struct LineSettings {
    int baud = 9600;
    char parity = 'E'; // upper case: E O N M S
    int dataBits = 7;
    double stopBits = 1; // 1, 1.5 or 2
    Rs485Options rs485;  // not part of the settings text: set by the client's own option

    // Nanoseconds one character takes on the line: start bit, data bits, parity bit, stop bits.
    double characterNs() const;
};

// The fields of a settings text by their places. The baud rate is everything before the first comma; the
// parity and the data bits are the single characters one and three places after it, the stop bits
// everything from five places after it. Places past the end give empty fields.
struct SettingsFields {
    bool hasComma = false;
    QString baud;
    QString parity;
    QString dataBits;
    QString stopBits;
    // Commas two and four places after the first one, so that parity and data bits are one character each.
    bool separated = false;
};
SettingsFields settingsFields(const QString& text);

// Parses and validates a settings text; throws VarnokError 380 for a text the component cannot use.
LineSettings parseSettings(const QString& text);

// The device that port number n (1 to 4) names: VARNOK_COM<n> when set and not empty, else /dev/ttyS<n-1>
// (COM<n> on Windows).
QString deviceForPort(int portNumber);

// What the serial component and the client need of a line. Implementations signal readyRead() on the thread
// they live on. Nothing here blocks: output the device cannot take at once is kept and handed over when it
// can.
class LineBackend : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~LineBackend() override = default;
    // Throws VarnokError with a number of the table above.
    virtual void open(const QString& device, const LineSettings& settings) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // Applies new settings to an open line (throws VarnokError).
    virtual void applySettings(const LineSettings& settings) = 0;
    // The RS-485 mode the open line runs with, as the driver took it (all off when none was asked for).
    virtual Rs485Options rs485InEffect() const { return {}; }
    // Hands the bytes over for sending, after any output still kept, without waiting for the device. Throws
    // VarnokError when the line is closed or the device refuses them.
    virtual void write(const QByteArray& bytes) = 0;
    virtual QByteArray readAll() = 0;
    // Drops everything received and not yet read, also what the system holds for the line.
    virtual void discardInput() {}
    // The reader needs `count` more bytes before what it holds can change anything. The line may then hold
    // its next receive notification back until about the time that many characters take at the line's speed,
    // and notify once with all that arrived meanwhile; 1 or less notifies every arrival. Every notification
    // ends the hold: without a new call, later arrivals notify one by one again. A line without a notion of
    // speed (a test script) notifies as ever.
    virtual void awaitBytes(int count) { Q_UNUSED(count); }

signals:
    void readyRead();
    // The device went away or failed while open; the line has been closed.
    void lineError();
};

// The line on a serial device: on Unix the descriptor is opened, locked and set up by the line itself and
// read by its own reader; elsewhere QSerialPort carries it.
std::unique_ptr<LineBackend> makeSerialBackend();

} // namespace varnok
