#pragma once
// varnok::Idec_driver: the communication control for IDEC controllers. One serial line, one request in
// flight, every outcome an event. Hosts reach it through its dispatch interface (members by dispatch id,
// events to an event sink, a host that answers run mode and hears property changes). The puts setSettings,
// setOverTime and setBusy_Flag throw an exception derived from std::runtime_error for a value they refuse.

#include <varnok/control_export.h>

#include <QString>
#include <QVariant>
#include <QWidget>

class QLabel;
class QTimer;

namespace varnok {

class MSComm;
class RequestMachine;

namespace platform {
class IAmbientHost;
class IEventSink;
class IPropertyBag;
} // namespace platform

// The port enumeration of CommPort.
enum CP : int { COM1 = 0, COM2 = 1, COM3 = 2, COM4 = 3 };

class VARNOK_CONTROL_EXPORT Idec_driver : public QWidget {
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

    // Properties, as the dispatch interface puts them. setSettings, setOverTime and setBusy_Flag throw for a
    // value they refuse and then change nothing.
    int CommPort() const;
    void setCommPort(int value);
    QString Settings() const;
    void setSettings(const QString& text);
    bool Beepenabled() const { return Beepenabled_; }
    void setBeepenabled(bool value);
    QString OverTime() const;
    void setOverTime(const QString& text);
    bool Busy_Flag() const;
    void setBusy_Flag(const QVariant& value);
    QString Caption() const;
    void setCaption(const QString& text);

    // Life cycle: property persistence (initialise runs in the constructor, terminate in the destructor).
    void ReadProperties(platform::IPropertyBag& bag);
    void WriteProperties(platform::IPropertyBag& bag);

    // Owned components and internal state, open to inspection (tests, trace).
    MSComm& comm();
    const QTimer& Drout_Overtime() const;
    const QString& Current_Reference() const;
    const QString& Last_Command() const;
    const QString& Rx_Buffer() const;
    bool Alias_Flag() const;
    int overTimeValue() const;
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
    class MachineHost;

    // Returns false when the host destroyed the control from inside the event; the caller then stops at
    // once.
    bool raise(int dispId, const QStringList& args);
    void changed(const QString& property);
    void beep();

    platform::IAmbientHost* host_;
    platform::IEventSink* sink_ = nullptr;

    MachineHost* machineHost_;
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
