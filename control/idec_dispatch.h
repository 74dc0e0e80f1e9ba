#pragma once
// The control as its container holds it: Idec_driver behind the dispatch interface. Members are called by
// the dispatch ids of core/idec_interface.h; text arguments of the request methods pass by reference, so
// the control's write-backs reach the caller's QVariantList. Errors of members come back as DispatchError
// with their numbers; the dispatch layer's own errors use the numbers in platform/com.h.

#include "platform/com.h"
#include "platform/component_server.h"

#include <QPointer>

namespace varnok {

class Idec_driver;

class IdecControlObject : public platform::IControl {
public:
    // Creates the control in `parent`, talking to `host` (which must outlive it; nullptr: no host).
    IdecControlObject(platform::IAmbientHost* host, QWidget* parent);

    int GetIDOfName(const QString& name) const override;
    bool Invoke(int dispId, platform::InvokeKind kind, QVariantList& args, QVariant* result,
                platform::DispatchError* error) override;

    QWidget* Widget() override;
    void Advise(platform::IEventSink* sink) override;
    bool Load(platform::IPropertyBag& bag, platform::DispatchError* error) override;
    bool Save(platform::IPropertyBag& bag, platform::DispatchError* error) override;
    QStringList PropertyPages() const override;
    // Destroys the control and this object. Called from inside a call into the control (an event handler,
    // a change notification), both go away once that call has returned.
    void Release() override;

    // The control itself (nullptr once destroyed).
    Idec_driver* driver() const { return driver_; }

private:
    // Runs `body` on the live control; its errors come back in `error` (false), as Load and Save report.
    template <typename Body> bool onControl(platform::DispatchError* error, Body&& body);
    ~IdecControlObject() override;

    // Passes the control's questions to the host, counting nesting so that Release knows whether the
    // control is on the stack; after Release it answers nothing and passes nothing on.
    class AmbientRelay : public platform::IAmbientHost {
    public:
        explicit AmbientRelay(IdecControlObject& owner) : owner_(owner) {}
        std::optional<bool> UserMode() override;
        QString DisplayName() override;
        void PropertyChanged(const QString& name) override;
        void Beep() override;

    private:
        IdecControlObject& owner_;
    };

    bool invokeMember(int dispId, platform::InvokeKind kind, QVariantList& args, QVariant* result);

    platform::LiveObject live_;
    platform::IAmbientHost* host_;
    // Host code running on top of the control other than an event handler (a relayed host call, a property
    // bag during Load or Save): a Release from there must wait until the control's member has returned.
    int hostCallDepth_ = 0;
    bool released_ = false;
    AmbientRelay relay_;
    QPointer<Idec_driver> driver_;
};

} // namespace varnok
