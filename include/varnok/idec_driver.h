#pragma once
// varnok::Idec_driver: the communication control for IDEC controllers. One serial line, one request in
// flight, every outcome an event.
//
// The control has two faces. Hosts of embeddable controls reach it through its dispatch interface (members
// by dispatch id, events to an event sink, a host that answers run mode and hears property changes). Qt
// programs place it on a form (Qt Designer, uic, QUiLoader), set its Qt properties and connect its signals:
//
//     auto* driver = new varnok::Idec_driver(window);
//     driver->setSettings(QStringLiteral("9600,e,7,1"));
//     QObject::connect(driver, &varnok::Idec_driver::replyIdecRead, window,
//                      [](const QString& ref, const QString& device, const QString& type,
//                         const QString& data, const QString& code) { ... });
//     QString error;
//     driver->Open_Port(QStringLiteral("1"), error); // "0" when the port opened
//
// The signals carry the events' arguments as texts and come at the same moments and in the same order as
// the events. A Qt property write (QObject::setProperty, a form designer's property editor) that the control
// refuses keeps the old value and says why with qWarning. The dispatch-style puts setSettings, setOverTime
// and setBusy_Flag throw varnok::VarnokError (<varnok/varnok_error.h>, a std::runtime_error) for a value they
// refuse.

#include <varnok/control_export.h>
#include <varnok/varnok_error.h>

#include <QString>
#include <QVariant>
#include <QWidget>

class QLabel;

namespace varnok {

class IdecDriverInternals;
class MSComm;
class RequestMachine;

namespace platform {
class IAmbientHost;
class IEventSink;
class IPropertyBag;
} // namespace platform

class VARNOK_CONTROL_EXPORT Idec_driver : public QWidget {
    Q_OBJECT
    Q_PROPERTY(CP CommPort READ CommPort WRITE setCommPort NOTIFY commPortChanged)
    Q_PROPERTY(QString Settings READ Settings WRITE writeSettings NOTIFY settingsChanged)
    Q_PROPERTY(QString OverTime READ OverTime WRITE writeOverTime NOTIFY overTimeChanged)
    Q_PROPERTY(bool Beepenabled READ Beepenabled WRITE setBeepenabled NOTIFY beepenabledChanged)
    Q_PROPERTY(QString Caption READ Caption WRITE setCaption NOTIFY captionChanged)
    // Run-time state: replyIdecBusy announces every change the control makes itself.
    Q_PROPERTY(bool Busy_Flag READ Busy_Flag WRITE setBusy_Flag DESIGNABLE false STORED false)
public:
    // The port enumeration of CommPort.
    enum CP : int { COM1 = 0, COM2 = 1, COM3 = 2, COM4 = 3 };
    Q_ENUM(CP)

    // A control for a Qt program: it runs (run mode on), its name is its object name, property changes
    // are announced by the NOTIFY signals, and the beep is QApplication::beep().
    explicit Idec_driver(QWidget* parent = nullptr);
    // Runs the initialise handler. `host` answers run mode, the instance name, change notifications and the
    // beep; it must outlive the control.
    explicit Idec_driver(platform::IAmbientHost* host, QWidget* parent = nullptr);
    ~Idec_driver() override;

    // Destroys the control. No event reaches the host afterwards; when called from inside one of the
    // control's own events, the object goes away once that event has returned.
    void release();

    // Events go to this sink (nullptr: nowhere). The Qt signals follow each event either way.
    void setEventSink(platform::IEventSink* sink) { sink_ = sink; }

    // Requests. Every argument is the caller's text, passed by reference; write-backs land in them.
    void IdecRead(QString& Reference, QString& Device, QString& Data_Type, QString& First_Operand,
                  QString& Lenght);
    void IdecWrite(QString& Reference, QString& Device, QString& Data_Type, QString& First_Operand,
                   QString& PLC_DATA, QString& Lenght);
    void Open_Port(const QString& PortOpen, QString& Error);
    void ShowAboutBox();

    // Properties, as the dispatch interface puts them. setSettings, setOverTime and setBusy_Flag throw
    // VarnokError for a value they refuse and then change nothing.
    CP CommPort() const;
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

    // The fixed size of the control's face, in twips.
    static constexpr int kWidthTwips = 1695;
    static constexpr int kHeightTwips = 2250;

signals:
    // The events, with their arguments as texts.
    void replyIdecBusy(bool Busy_Flag);
    void replyIdecRead(const QString& User_REF, const QString& Device, const QString& DataType,
                       const QString& PLC_DATA, const QString& Error_Desc);
    void replyIdecWrite(const QString& User_REF, const QString& Device, const QString& DataType,
                        const QString& Error_Desc);

    // Once for every put that changed the property's value.
    void commPortChanged(varnok::Idec_driver::CP CommPort);
    void settingsChanged(const QString& Settings);
    void overTimeChanged(const QString& OverTime);
    void beepenabledChanged(bool Beepenabled);
    void captionChanged(const QString& Caption);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    class MachineHost;
    class OwnHost;
    // Its parts and their state, open to inspection inside the project (not installed).
    friend class IdecDriverInternals;

    // Returns false when the host destroyed the control from inside the event; the caller then stops at
    // once.
    bool raise(int dispId, const QStringList& args);
    void emitEvent(int dispId, const QStringList& args);
    void initialise();
    void putCommPort(int value);
    void changed(const QString& property);
    void beep();
    // The Qt property system's writes: a refused value keeps the old one and is reported with qWarning.
    void writeSettings(const QString& text);
    void writeOverTime(const QString& text);

    OwnHost* ownHost_ = nullptr;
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

// The port enumeration under its own name, as the dispatch interface's hosts write it.
using CP = Idec_driver::CP;
inline constexpr CP COM1 = Idec_driver::COM1;
inline constexpr CP COM2 = Idec_driver::COM2;
inline constexpr CP COM3 = Idec_driver::COM3;
inline constexpr CP COM4 = Idec_driver::COM4;

} // namespace varnok
