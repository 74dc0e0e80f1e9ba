#pragma once
// The control's serial component: port number, line settings, open/close, output, input and a receive
// notification, on top of a line backend (QSerialPort by default; tests put in a scripted line).
//
// Failures raise VarnokError with a number from the table below; docs/errors.md lists them.

#include "serial/rs485.h"

#include <QByteArray>
#include <QObject>
#include <QSerialPort>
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

// Communication events, as CommEvent reports them.
namespace commevent {
inline constexpr short Receive = 2;
inline constexpr short LineFailed = 1000; // the open line failed (device gone) and was closed
} // namespace commevent

// The fixed text of an error number of the table above (the raised text adds the device and the reason).
QString commErrorText(int number);

// A parsed settings text "baud,parity,data,stop".
struct LineSettings {
    int baud = 9600;
    char parity = 'E'; // upper case: E O N M S
    int dataBits = 7;
    double stopBits = 1; // 1, 1.5 or 2
    Rs485Options rs485;  // not part of the settings text: set by the client's own option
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

// Whether a device (path or symlink) is a pseudo-terminal: one carries bytes, not a character format, so
// only the baud rate is applied to it.
bool isPseudoTerminal(const QString& device);

// The number for a failed open: QSerialPort's error, and the system's error number from opening the device
// node once more (0: the node opens and is a terminal).
int openErrorNumber(QSerialPort::SerialPortError error, int probeErrno);

// What the component needs of a line. Implementations signal readyRead() on the thread they live on.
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
    // Hands the bytes over for sending in one piece (throws VarnokError).
    virtual void write(const QByteArray& bytes) = 0;
    virtual QByteArray readAll() = 0;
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

// The QSerialPort-backed line.
std::unique_ptr<LineBackend> makeSerialBackend();

class MSComm : public QObject {
    Q_OBJECT
public:
    explicit MSComm(QObject* parent = nullptr);
    ~MSComm() override;

    // Port number 1 to 4. Put throws 8002 out of range, 8000 while the port is open.
    short CommPort() const;
    void setCommPort(short port);

    // Line settings text; put validates (380) and applies it to an open port.
    QString Settings() const;
    void setSettings(const QString& text);

    // True opens with the current port and settings; False closes. Put throws on failure.
    bool PortOpen() const;
    void setPortOpen(bool open);

    // Hands the text (one byte per character, Latin-1) over for sending. Throws 8013 when closed.
    void setOutput(const QString& text);
    // Every character received and not yet read; they leave the buffer.
    QString Input();
    // Code of the event being notified (2: characters received).
    short CommEvent() const;
    // The reader needs `count` more characters before what it holds can change anything: the line may
    // hold its next receive notification back until they are due (LineBackend::awaitBytes).
    void awaitInput(int count);

    // Replaces the line (tests); closes the current one first.
    void setBackend(std::unique_ptr<LineBackend> backend);
    LineBackend* backend() const;

signals:
    // One notification per communication event, on the thread the component lives on: CommEvent 2 for each
    // arrival of characters, LineFailed once when the open line fails (the port is closed then).
    void OnComm();

private:
    void onReadyRead();
    void onLineError();
    std::unique_ptr<LineBackend> backend_;
    short commPort_ = 1;
    QString settings_ = QStringLiteral("9600,e,7,1");
    LineSettings lineSettings_;
    short commEvent_ = 0;
    QByteArray output_; // kept between writes
};

} // namespace varnok
