#pragma once
// The communication control: one serial line, one request in flight, every outcome an event.

#include "core/idec_interface.h"
#include "engine/request_machine.h"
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

class Idec_driver : public QWidget, private RequestMachine::Host {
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
                  QString& Lenght) {
        machine_->IdecRead(Reference, Device, Data_Type, First_Operand, Lenght);
    }
    void IdecWrite(QString& Reference, QString& Device, QString& Data_Type, QString& First_Operand,
                   QString& PLC_DATA, QString& Lenght) {
        machine_->IdecWrite(Reference, Device, Data_Type, First_Operand, PLC_DATA, Lenght);
    }
    void Open_Port(const QString& PortOpen, QString& Error);
    void ShowAboutBox();

    // Properties. Puts that can fail throw VarnokError.
    int CommPort() const;
    void setCommPort(int value);
    QString Settings() const;
    void setSettings(const QString& text);
    bool Beepenabled() const { return Beepenabled_; }
    void setBeepenabled(bool value);
    QString OverTime() const { return machine_->OverTime(); }
    void setOverTime(const QString& text) { machine_->setOverTime(text); }
    bool Busy_Flag() const { return machine_->Busy_Flag(); }
    void setBusy_Flag(const QVariant& value) { machine_->setBusy_Flag(value); }
    QString Caption() const;
    void setCaption(const QString& text);

    // Life cycle: property persistence (initialise runs in the constructor, terminate in the destructor).
    void ReadProperties(platform::IPropertyBag& bag);
    void WriteProperties(platform::IPropertyBag& bag);

    // Owned components and internal state, open to inspection (tests, trace).
    MSComm& comm() { return *MSComm_; }
    const QTimer& Drout_Overtime() const { return machine_->Drout_Overtime(); }
    const QString& Current_Reference() const { return machine_->Current_Reference(); }
    const QString& Last_Command() const { return machine_->Last_Command(); }
    const QString& Rx_Buffer() const { return machine_->Rx_Buffer(); }
    bool Alias_Flag() const { return machine_->Alias_Flag(); }
    int overTimeValue() const { return machine_->overTimeValue(); }
    // The resize guard: true only while the resize handler runs.
    bool resizeGuard() const { return resizing_; }

    // Largest number of characters Rx_Buffer holds; older characters are dropped past it.
    static constexpr int kRxBufferLimit = RequestMachine::kRxBufferLimit;

    // The fixed size of the control's face, in twips.
    static constexpr int kWidthTwips = 1695;
    static constexpr int kHeightTwips = 2250;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // What the request machine asks of the control.
    bool raiseEvent(int dispId, const QStringList& args) override;
    void propertyChanged(const QString& name) override;
    void failureBeep() override;

    // Returns false when the host destroyed the control from inside the event; the caller then stops at
    // once.
    bool raise(int dispId, const QStringList& args);
    void changed(const QString& property);
    void beep();

    platform::IAmbientHost* host_;
    platform::IEventSink* sink_ = nullptr;

    RequestMachine* machine_;
    MSComm* MSComm_;
    QLabel* lblCaption_;
    QLabel* Label1_;

    bool Beepenabled_ = true;
    bool resizing_ = false;
    int raiseDepth_ = 0;
    bool released_ = false;
};

} // namespace varnok
