#pragma once
// The control's request machine, without a window: the read and write requests, the send routine, reply
// checking and decoding, and the timeout, on one exchange (engine/exchange.h: the reply timer, the hold,
// the deadline read and the bounded receive buffer). It owns the serial component and reaches the control
// around it only through its Host: events to raise, property-change notifications, and the beep. QtCore,
// QtSerialPort and the frame logic are all it needs.

#include "engine/exchange.h"
#include "serial/mscomm.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>

namespace varnok {

class RequestMachine : public QObject, private Exchange::Owner {
    Q_OBJECT
public:
    // What the machine asks of the control that holds it.
    class Host {
    public:
        virtual ~Host() = default;
        // Raises an event of the control. Returns false when the control went away inside it: the machine
        // then stops at once and touches nothing more.
        virtual bool raiseEvent(int dispId, const QStringList& args) = 0;
        // Tells the control's host that a property changed.
        virtual void propertyChanged(const QString& name) = 0;
        // A failure of sending, of a reply or of the reply timer: the control beeps if it is asked to.
        virtual void failureBeep() = 0;
    };

    explicit RequestMachine(Host& host, QObject* parent = nullptr);
    ~RequestMachine() override;

    // Requests. Every argument is the caller's text, passed by reference; write-backs land in them.
    void IdecRead(QString& Reference, QString& Device, QString& Data_Type, QString& First_Operand,
                  QString& Lenght);
    void IdecWrite(QString& Reference, QString& Device, QString& Data_Type, QString& First_Operand,
                   QString& PLC_DATA, QString& Lenght);

    // The reply timeout as its property reads and writes it; the put throws VarnokError (13, 6).
    QString OverTime() const;
    void setOverTime(const QString& text);
    // Stores a restored timeout directly, without a notification: a value outside 1 to 65535 becomes 500.
    void restoreOverTime(double whole);

    bool Busy_Flag() const { return busy_; }
    // Sets the busy flag without an event (throws VarnokError 13 for a value that is no truth value).
    void setBusy_Flag(const QVariant& value);

    // Stops the reply timer and raises nothing more (the control is going away).
    void stop();

    // Owned components and internal state, open to inspection (tests, trace).
    MSComm& comm() { return *MSComm_; }
    const QTimer& Drout_Overtime() const { return exchange_.timer(); }
    const QString& Current_Reference() const { return Current_Reference_; }
    const QString& Last_Command() const { return Last_Command_; }
    // The receive buffer as text (one character per byte).
    const QString& Rx_Buffer() const;
    bool Alias_Flag() const { return Alias_Flag_; }
    int overTimeValue() const { return OverTime_; }

    // Largest number of characters Rx_Buffer holds; older characters are dropped past it.
    static constexpr int kRxBufferLimit = 1024;
    static constexpr int kDefaultOverTime = 500;

private:
    bool raiseBusy(const char* value);
    bool raiseRead(const QString& ref, const QString& device, const QString& dataType, const QString& plcData,
                   const QString& code);
    bool raiseWrite(const QString& ref, const QString& device, const QString& dataType, const QString& code);
    bool setBusy(bool busy);

    // The range checks both requests make after the busy test: the reference becomes Current_Reference,
    // and a Lenght of 0 is written back as "1" unless the request is refused (refusal: its result code).
    struct Checked {
        double device;
        double operand;
        double count;
        const char* refusal;
    };
    Checked checkRequest(const QString& Reference, const QString& Device, const QString& Data_Type,
                         const QString& First_Operand, QString& Lenght);

    enum class Decoded { NoFit, Reported, Gone };
    void Send_Frame(const QString& frame);
    void onComm();
    // Appends `chunk` to the receive buffer and handles the reply once the buffer ends with CR. Returns true
    // when a reply ended by CR was handled.
    bool Check_Reply(QString& lastCommand, const QByteArray& chunk);
    Decoded Decode_Reply(const QString& command, const QString& reply);
    void awaitRest();

    // The exchange's owner.
    QByteArray takeArrived() override;
    void awaitLine(int count) override;
    void received(const QByteArray& chunk) override;
    void expired() override; // the reply timer's handler

    Host& host_;
    MSComm* MSComm_;
    Exchange exchange_;

    QString Current_Reference_;
    QString Last_Command_;
    mutable QString rxText_; // Rx_Buffer() as last asked for
    bool Alias_Flag_ = false;
    bool busy_ = false;
    int OverTime_ = kDefaultOverTime;
    bool stopped_ = false;
    // The reply to the frame in flight started in an empty buffer, so its length is known.
    bool replyFromStart_ = false;
};

} // namespace varnok
