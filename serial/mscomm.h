#pragma once
// The control's serial component: port number, line settings, open/close, output, input and a receive
// notification, on top of a line (serial/line.h: the device's line by default; tests put in a scripted one).
//
// Failures raise VarnokError with a number of the line's table (serial/line.h); docs/errors.md lists them.

#include "serial/line.h"
#include "serial/serial_device.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <memory>

namespace varnok {

// Communication events, as CommEvent reports them.
namespace commevent {
inline constexpr short Receive = 2;
inline constexpr short LineFailed = 1000; // the open line failed (device gone) and was closed
} // namespace commevent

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
    // The same as bytes, one per character.
    QByteArray takeInput();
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
