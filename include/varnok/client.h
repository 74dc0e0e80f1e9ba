#pragma once
// varnok::Client: the controllers on one serial line, for Qt programs and services without a window.
//
// A client owns one line and a queue of requests. read() and write() return a Reply at once; the caller
// connects its finished() signal, checks result(), takes values(), and deletes the reply with
// deleteLater(). Nothing blocks and nothing comes back through out-parameters. Timed-out and garbled
// exchanges are retried when asked, replies that come too late are never taken for another request's, and a
// line that fails (an adapter pulled, a device gone) is reopened by itself.
//
// A client and its replies belong to the thread that created the client; they are not thread-safe.
//
// Minimal use:
//     varnok::Client client;
//     client.setPortName(QStringLiteral("/dev/ttyUSB0"));
//     if (!client.open()) { qWarning() << client.errorString(); return; }
//     varnok::Reply* reply = client.read(0, QStringLiteral("D"), 10, 10);
//     QObject::connect(reply, &varnok::Reply::finished, reply, [reply] {
//         if (reply->result() == varnok::Reply::Success) qDebug() << reply->values();
//         reply->deleteLater();
//     });

#include <varnok/client_export.h>

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <memory>

namespace varnok {

class Client;
class ClientPrivate;
class ReplyPrivate;

// The outcome of one read or write request.
class VARNOK_CLIENT_EXPORT Reply : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool finished READ isFinished NOTIFY finished)
    Q_PROPERTY(Result result READ result NOTIFY finished)
public:
    // One value per outcome of the control's result codes, then the client's own.
    enum Result {
        Success,           // values read, or the write acknowledged ("0")
        DeviceOutOfRange,  // device outside 0 to 255 ("11")
        OperandOutOfRange, // first operand outside 0 to 49999, or above 9999 for any type but "D" ("12")
        CountOutOfRange,   // count outside 1 to 100; bit writes take exactly one value per operand ("13")
        NotWritable,       // write of a data type that cannot be written ("14")
        PrepareError,      // a value that does not fit its data type ("15" for writes, "28" for reads)
        BitValueNotBinary, // bit write of a value other than 0 or 1 ("17")
        SendFailed,        // the line was closed, the frame not sent ("16")
        UnrecognisedReply, // the reply was neither a good nor an error reply ("18" write, "19" read)
        ControllerError,   // the controller refused the request; see controllerCode() ("20"-"25")
        BadBlockCheck,     // the reply's block check code did not match ("26" write, "27" read)
        Timeout,           // no reply within the timeout, retries included ("29" read, "30" write)
        LineDown,          // the line failed, or was down when the request was made
        Aborted,           // abortAll() or close() ended the request
        QueueFull,         // the queue was full and this read the oldest waiting one
        UnknownDataType,   // read of a data type letter the client does not know
        LineCollision,     // with echo on: the frame did not come back as it was sent
    };
    Q_ENUM(Result)

    ~Reply() override;

    // True once finished() has been emitted; the getters below hold their final values from then on.
    bool isFinished() const;
    Result result() const;
    // The control's result code for this outcome ("0", "11", ..., "30"), empty for the client's own
    // results and for a controller error code other than "06", "07" and "08".
    QString resultCode() const;
    // The two characters the controller sent with an error reply ("06", "07", "08" or any other); empty
    // unless result() is ControllerError.
    QString controllerCode() const;
    // A sentence saying what happened, in English; "Success" for a success.
    QString errorString() const;

    // A read's values, one per operand: words as unsigned 16-bit numbers (0 to 65535), "W" as its decimal
    // value, bits as 0 or 1. A write's values as given. Empty for a read that did not succeed.
    QList<int> values() const;
    // Milliseconds from the first frame handed to the line to the end of the request, retries included;
    // 0 when no frame was sent.
    double latency() const;
    // Frames sent for this request, retries included.
    int attempts() const;

    // The request as it was made.
    bool isWrite() const;
    int device() const;
    QString dataType() const;
    int first() const;
    int count() const;

    // The name of a result ("Success", "Timeout", ...), as statistics() uses it.
    static QString resultName(Result result);

signals:
    // Emitted once, from the event loop, never from inside read() or write(); a request refused at once
    // (bad arguments, closed line, full queue) finishes on the next pass of the event loop.
    void finished();

private:
    friend class Client;
    friend class ClientPrivate;
    explicit Reply(QObject* parent);
    std::unique_ptr<ReplyPrivate> d;
};

class VARNOK_CLIENT_EXPORT Client : public QObject {
    Q_OBJECT
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString portName READ portName WRITE setPortName)
    Q_PROPERTY(QString settings READ settings)
    Q_PROPERTY(int timeout READ timeout WRITE setTimeout)
    Q_PROPERTY(int retries READ retries WRITE setRetries)
    Q_PROPERTY(bool autoReconnect READ autoReconnect WRITE setAutoReconnect)
    Q_PROPERTY(int queueLimit READ queueLimit WRITE setQueueLimit)
public:
    enum State {
        Closed,    // not opened, or closed by close()
        Open,      // the line is open; requests go out
        Lost,      // the line failed; requests finish with LineDown
        Reopening, // the line failed and is being reopened; requests finish with LineDown
    };
    Q_ENUM(State)

    explicit Client(QObject* parent = nullptr);
    // Closes the line; requests still waiting or in flight finish with Aborted before the client goes.
    ~Client() override;

    // The device: a path ("/dev/ttyUSB0", a pseudo-terminal, a /dev/serial/by-id/... link, resolved anew at
    // every open and reopen) or "COM1" to "COM4", mapped as the control maps its ports (VARNOK_COM<n>, else
    // /dev/ttyS<n-1>). Takes effect at the next open().
    void setPortName(const QString& name);
    QString portName() const;
    // The device a port name opens: "COM1" to "COM4" (any case) through VARNOK_COM<n>, else /dev/ttyS<n-1>
    // (COM<n> on Windows); any other name as it is.
    static QString deviceForPortName(const QString& name);

    // The line settings "baud,parity,data,stop", default "9600,e,7,1". Returns false and leaves the old
    // settings when the text is not valid (error 380) or an open line refuses them (8014); errorNumber()
    // and errorString() say why.
    bool setSettings(const QString& text);
    QString settings() const;

    // Opens the line. Returns false when it cannot (8010 device not found, 8011 permission denied, 8012 in
    // use, 8014 format refused, 8016 other; errorNumber() and errorString() say which, with the device and
    // the system's reason); the state stays Closed then. Returns true at once when already open.
    bool open();
    // Closes the line: requests waiting or in flight finish with Aborted; reopening stops.
    void close();
    State state() const;

    // Reply timeout per frame in milliseconds (default 500; values below 1 count as 1).
    void setTimeout(int ms);
    int timeout() const;
    // How often a frame whose reply timed out or came garbled (bad block check, unrecognised) is sent again
    // before the request fails (default 0).
    void setRetries(int retries);
    int retries() const;
    // How long the line must stay silent after a timeout, or after bytes that no request asked for, before
    // the next frame goes out, so that a late reply is not taken for the next request's (default -1: as long
    // as the timeout; never less than five character times).
    void setSilenceGuard(int ms);
    int silenceGuard() const;
    // A two-wire RS-485 line hears its own frame before the reply. With echo on (default off) the client
    // takes exactly the bytes it sent first, however they arrive, and discards them; bytes that differ are
    // a collision: the request fails with LineCollision (or is sent again, with retries).
    void setEcho(bool on);
    bool echo() const;
    // The least pause between the end of what the controller sent and the next frame, for controllers that
    // need time before they listen again (default 0). The queue waits; nothing spins.
    void setTurnaround(int ms);
    int turnaround() const;

    // The kernel's RS-485 mode of the device (Linux TIOCSRS485): the driver switches the transmitter, with
    // delays before and after sending. Takes effect at the next open; a device that refuses the mode fails
    // to open with 8018 and the system's reason.
    struct Rs485 {
        bool enabled = false;
        bool rtsOnSend = true; // RTS active while sending; false: active after sending
        int delayBeforeSendMs = 0;
        int delayAfterSendMs = 0;
    };
    void setRs485(const Rs485& options);
    Rs485 rs485() const;
    // What the driver took while the line is open (kernels round delays); all off otherwise.
    Rs485 rs485InEffect() const;

    // Reopen a failed line by itself, with a backoff from 0.5 s doubling to 10 s (default on).
    void setAutoReconnect(bool on);
    bool autoReconnect() const;
    // Most requests waiting in the queue, writes included, the one in flight not counted (default 64;
    // values below 1 count as 1).
    void setQueueLimit(int limit);
    int queueLimit() const;
    // Requests waiting in the queue.
    int queued() const;

    // Reads `count` operands (1 to 100) of `dataType` from `first` on, at `device` (0 to 255). Data types
    // are the control's letters: words W X Y M O R D T C c t L ("D" above 9999 in the extended form), bits
    // x y m o r (one frame per bit), and I i Q q as X x Y y. A read identical to one already waiting shares
    // its exchange. The reply belongs to the caller, who deletes it.
    Reply* read(int device, const QString& dataType, int first, int count = 1);
    // Writes `values` to consecutive operands from `first` on: words as 0 to 65535 (or -32768 to -1 as
    // two's complement), "W" as 0 to 9999, bits as 0 or 1 (one frame per bit). Writes go before waiting
    // reads and are never dropped from the queue.
    Reply* write(int device, const QString& dataType, int first, const QList<int>& values);
    // Finishes every waiting request and the one in flight with Aborted. A reply that still comes for the
    // one in flight is discarded.
    void abortAll();

    // Per device, keyed by the device number as text: the count of requests per result name, "retries",
    // "bytesSent", "bytesReceived", "latencyP50Ms", "latencyP99Ms", "latencyMaxMs" (successes only, over
    // all requests since the last reset), "discardedFrames" (frames that fitted no request) and "collisions"
    // (echoes that differed from the frame, retried ones included).
    QVariantMap statistics() const;
    void resetStatistics();

    // Writes the line trace (the varnok.line logging category's lines: a millisecond timestamp relative to
    // open, ">" for bytes sent, "<" for bytes received, control characters by name) also to a file, appended.
    // An empty path stops it. Returns false when the file cannot be opened.
    bool setTraceFile(const QString& path);

    // The last failure of open(), setSettings() or of the line: a number of the serial component's table
    // (docs/errors.md, "Error numbers of the serial component") and its text; 0 and empty before any failure.
    int errorNumber() const;
    QString errorString() const;

signals:
    void stateChanged(varnok::Client::State state);
    // The line failed, or a reopen attempt failed: number and text as errorNumber() and errorString().
    void errorOccurred(int number, const QString& text);

private:
    friend class ClientPrivate;
    std::unique_ptr<ClientPrivate> d;
};

} // namespace varnok
