#pragma once
// The communication control: one serial line, one request in flight, every outcome an event.

#include "core/idec_interface.h"
#include "platform/com.h"
#include "serial/mscomm.h"

#include <QLabel>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QWidget>

namespace varnok {

// The port enumeration of CommPort.
enum CP : int { COM1 = 0, COM2 = 1, COM3 = 2, COM4 = 3 };

// Shows the control's About box modally over `parent` and returns when the user has closed it.
using AboutBoxFunction = void (*)(QWidget* parent);
// Installs what ShowAboutBox shows. The library's page side installs its About box when the library loads;
// the control itself knows no dialog. Without one, ShowAboutBox does nothing.
void setAboutBoxFunction(AboutBoxFunction show);

class Idec_driver : public QWidget {
    Q_OBJECT
public:
    // Runs the initialise handler. `host` answers run mode, the instance name, change notifications and the
    // beep; it must outlive the control.
    explicit Idec_driver(platform::IAmbientHost* host, QWidget* parent = nullptr);
    ~Idec_driver() override;

    // Destroys the control. No event reaches the host afterwards; when called from inside one of the
    // control's own events, the object goes away once that event has returned.
    void release();

    // Events go to this sink (nullptr: nowhere).
    void setEventSink(platform::IEventSink* sink) { sink_ = sink; }

    // Requests. Every argument is the caller's text, passed by reference; write-backs land in them.
    void IdecRead(QString& Reference, QString& Device, QString& Data_Type, QString& First_Operand,
                  QString& Lenght);
    void IdecWrite(QString& Reference, QString& Device, QString& Data_Type, QString& First_Operand,
                   QString& PLC_DATA, QString& Lenght);
    void Open_Port(const QString& PortOpen, QString& Error);
    void ShowAboutBox();

    // Properties. Puts that can fail throw VarnokError.
    int CommPort() const;
    void setCommPort(int value);
    QString Settings() const;
    void setSettings(const QString& text);
    bool Beepenabled() const { return Beepenabled_; }
    void setBeepenabled(bool value);
    QString OverTime() const;
    void setOverTime(const QString& text);
    bool Busy_Flag() const { return busy_; }
    void setBusy_Flag(const QVariant& value);
    QString Caption() const;
    void setCaption(const QString& text);

    // Life cycle: property persistence (initialise runs in the constructor, terminate in the destructor).
    void ReadProperties(platform::IPropertyBag& bag);
    void WriteProperties(platform::IPropertyBag& bag);

    // Owned components and internal state, open to inspection (tests, trace).
    MSComm& comm() { return *MSComm_; }
    const QTimer& Drout_Overtime() const { return Drout_Overtime_; }
    const QString& Current_Reference() const { return Current_Reference_; }
    const QString& Last_Command() const { return Last_Command_; }
    const QString& Rx_Buffer() const { return Rx_Buffer_; }
    bool Alias_Flag() const { return Alias_Flag_; }
    int overTimeValue() const { return OverTime_; }
    // The resize guard: true only while the resize handler runs.
    bool resizeGuard() const { return resizing_; }

    // Largest number of characters Rx_Buffer holds; older characters are dropped past it.
    static constexpr int kRxBufferLimit = 1024;

    // The fixed size of the control's face, in twips.
    static constexpr int kWidthTwips = 1695;
    static constexpr int kHeightTwips = 2250;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // Each raise returns false when the host destroyed the control from inside the event; the caller then
    // stops at once.
    bool raise(int dispId, const QStringList& args);
    bool raiseBusy(const char* value);
    bool raiseRead(const QString& ref, const QString& device, const QString& dataType, const QString& plcData,
                   const QString& code);
    bool raiseWrite(const QString& ref, const QString& device, const QString& dataType, const QString& code);
    void changed(const QString& property);
    void beep();
    bool setBusy(bool busy);

    enum class Decoded { NoFit, Reported, Gone };
    void Send_Frame(const QString& frame);
    void onComm();
    void Check_Reply(QString& lastCommand);
    Decoded Decode_Reply(const QString& command, const QString& reply);
    void onOverTime();

    platform::IAmbientHost* host_;
    platform::IEventSink* sink_ = nullptr;

    MSComm* MSComm_;
    QTimer Drout_Overtime_;
    QLabel* lblCaption_;
    QLabel* Label1_;

    QString Current_Reference_;
    QString Last_Command_;
    QString Rx_Buffer_;
    bool Alias_Flag_ = false;
    bool busy_ = false;
    bool Beepenabled_ = true;
    int OverTime_ = 500;
    bool resizing_ = false;
    int raiseDepth_ = 0;
    bool released_ = false;
};

} // namespace varnok
