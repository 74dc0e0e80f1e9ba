#pragma once
// Form1, the window of the test program: one communication control created from the window's saved form
// data, four buttons, a scroll bar for the value of D15, two reply lines and twenty value labels. It reads
// D10 to D19 of controller 0 without pause and issues the clicked commands in between, one at a time.

#include "platform/com.h"
#include "platform/component_loader.h"
#include "platform/form_data.h"
#include "platform/program_host.h"

#include <QByteArray>
#include <QString>
#include <QWidget>
#include <array>
#include <functional>

class QLabel;
class QPushButton;
class QScrollBar;
class QTimer;

namespace dravik {

// The class name and the instance name of the window's control, as its form data hold them.
inline constexpr const char* kControlClass = "Varnok.Idec_driver";
inline constexpr const char* kControlName = "Idec_driver1";

// The window's saved form data, as shipped with the program.
QByteArray savedFormData();

class Form1 : public QWidget, private varnok::platform::IEventSink {
public:
    // The commands of the single pending slot.
    enum Command {
        Nothing = 0,
        SetQ5 = 1,
        ResetQ5 = 2,
        ReadD0to9 = 3,
        WriteD15 = 4,
        ReadD10to19 = 5,
    };

    // Builds the window and its controls from `formData` and creates the control instance through `loader`
    // (which must outlive the window). When that fails, loaded() is false and loadError() says why; the
    // window then holds no control and start() does nothing.
    explicit Form1(varnok::platform::ComponentLoader& loader, const QByteArray& formData = savedFormData(),
                   QWidget* parent = nullptr);
    ~Form1() override;
    Form1(const Form1&) = delete;
    Form1& operator=(const Form1&) = delete;

    bool loaded() const { return control_ != nullptr; }
    QString loadError() const { return loadError_; }

    // The start step: COM1, "9600,e,7,1", OverTime "500", Open_Port "1"; then both timers run.
    void start();

    // What END does to end the program (by default: leave the event loop at once with code 0).
    void setEndProgram(std::function<void()> endProgram) { endProgram_ = std::move(endProgram); }

    int pendingCommand() const { return Pending_Command; }
    QLabel* label1(int index) const { return Label1_.at(static_cast<std::size_t>(index)); }
    varnok::platform::IControl* control() const { return control_; }

protected:
    // Closing through the window system closes the port first.
    void closeEvent(QCloseEvent* event) override;

private:
    void buildControls();
    bool createControl(const QByteArray& formData);

    // Calls into the control through its dispatch interface.
    bool busy();
    void openPort(const QString& portOpen);
    void issue(int command);

    void Timer1_Timer();
    void Timer2_Timer();
    void HScroll1_Change(int value);
    void Command1_Click();

    // The control's events.
    void Event(int dispId, const QStringList& args) override;
    void ReplyIdecRead(const QString& User_REF, const QString& Device, const QString& DataType,
                       const QString& PLC_DATA, const QString& Error_Desc);
    void ReplyIdecWrite(const QString& User_REF, const QString& Device, const QString& DataType,
                        const QString& Error_Desc);
    // Shows the values of one block of ten registers starting at label `first`.
    void showValues(int first, const QString& PLC_DATA);

    varnok::platform::ComponentLoader& loader_;
    varnok::platform::ProgramHost host_;
    varnok::platform::IControl* control_ = nullptr;
    QString loadError_;

    int Pending_Command = Nothing;
    bool ended_ = false;
    std::function<void()> endProgram_;

    QPushButton* SET = nullptr;
    QPushButton* RST = nullptr;
    QPushButton* Command1 = nullptr;
    QPushButton* READDR = nullptr;
    QScrollBar* HScroll1 = nullptr;
    QLabel* VAL_DR15 = nullptr;
    QPushButton* Send = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Lbl_Reply = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Lbl_CRead_Reply = nullptr;
    std::array<QLabel*, 20> Label1_{};
    QTimer* Timer1 = nullptr;
    QTimer* Timer2 = nullptr;
};

} // namespace dravik
