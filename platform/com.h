#pragma once
// The framework layer between a host and an embeddable control: the interfaces both sides speak.
// A host reaches a control only through these; the control reaches its host only through IAmbientHost.

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <optional>

class QWidget;

namespace varnok::platform {

// An error raised by a member (for example a property put), carried to the caller with its number.
struct DispatchError {
    int number = 0;
    QString description;
};

enum class InvokeKind { Method, PropertyGet, PropertyPut };

inline constexpr int kDispIdUnknown = 0x7fffffff;

// Members called by dispatch id. Text arguments are QStrings inside `args`; a member that takes a text by
// reference writes its new value back into the same element, so the caller sees it after the call.
// A property put takes its value as the last element of `args`.
class IDispatch {
public:
    virtual ~IDispatch() = default;
    // The dispatch id of a member name (exact), or kDispIdUnknown.
    virtual int GetIDOfName(const QString& name) const = 0;
    // Returns false and fills `error` when the member raised an error or does not exist.
    virtual bool Invoke(int dispId, InvokeKind kind, QVariantList& args, QVariant* result,
                        DispatchError* error) = 0;
};

// The host's end of the event interface: events arrive synchronously, by dispatch id, with texts.
class IEventSink {
public:
    virtual ~IEventSink() = default;
    virtual void Event(int dispId, const QStringList& args) = 0;
};

// What a control may ask of its host.
class IAmbientHost {
public:
    virtual ~IAmbientHost() = default;
    // True while the host runs, False in a form designer; empty when the host cannot answer.
    virtual std::optional<bool> UserMode() = 0;
    // The name the host gave this instance (Idec_driver1, ...).
    virtual QString DisplayName() = 0;
    // The named property changed: saved form data are out of date.
    virtual void PropertyChanged(const QString& name) = 0;
    // The system beep.
    virtual void Beep() = 0;
};

// Named values with defaults, as a host keeps a control's properties in its form data.
// Read gives the default back for a name it does not hold.
class IPropertyBag {
public:
    virtual ~IPropertyBag() = default;
    virtual QVariant Read(const QString& name, const QVariant& defaultValue) = 0;
    virtual void Write(const QString& name, const QVariant& value, const QVariant& defaultValue) = 0;
};

// A control instance as its container holds it.
class IControl : public IDispatch {
public:
    // The control's window, to be placed in the host's window.
    virtual QWidget* Widget() = 0;
    // Connects the host's sink (nullptr disconnects). Events go to at most one sink.
    virtual void Advise(IEventSink* sink) = 0;
    // Restores saved properties; false with `error` filled when a value could not be applied.
    virtual bool Load(IPropertyBag& bag, DispatchError* error) = 0;
    virtual bool Save(IPropertyBag& bag, DispatchError* error) = 0;
    // The property pages the control offers, by name ("General", "Port Settings").
    virtual QStringList PropertyPages() const = 0;
    // Destroys the control; no event reaches the sink afterwards.
    virtual void Release() = 0;

protected:
    ~IControl() override = default;
};

// Creates instances of one class.
class IClassFactory {
public:
    virtual ~IClassFactory() = default;
    // A new control in `parent`, talking to `host` (which must outlive it).
    virtual IControl* CreateInstance(IAmbientHost* host, QWidget* parent) = 0;
};

// Result values of the library entry points.
inline constexpr int kOk = 0;
inline constexpr int kFalse = 1;
inline constexpr int kClassNotAvailable = -2;
inline constexpr int kNoInterface = -3;
inline constexpr int kFail = -1;

inline constexpr const char* kClassFactoryInterface = "IClassFactory";

// Numbers of the errors that the dispatch layer raises itself (DispatchError::number), beside those of the
// members (6 overflow, 13 type mismatch, the serial component's own numbers).
inline constexpr int kErrInternal = 51;            // an unexpected failure inside a member
inline constexpr int kErrObjectGone = 424;         // the control was destroyed (for example with its window)
inline constexpr int kErrMemberNotFound = 438;     // no member with that dispatch id, or not of that kind
inline constexpr int kErrWrongArgumentCount = 450; // the member takes another number of arguments

// Property get and put through the dispatch interface, by dispatch id or by member name. Each returns false,
// with `error` filled when given, when the object has no such member or the member raised an error.
inline bool getProperty(IDispatch* object, int dispId, QVariant* value, DispatchError* error = nullptr) {
    QVariantList args;
    DispatchError failure;
    if (!object->Invoke(dispId, InvokeKind::PropertyGet, args, value, &failure)) {
        if (error != nullptr) {
            *error = failure;
        }
        return false;
    }
    return true;
}

inline bool putProperty(IDispatch* object, int dispId, const QVariant& value,
                        DispatchError* error = nullptr) {
    QVariantList args{value};
    DispatchError failure;
    if (!object->Invoke(dispId, InvokeKind::PropertyPut, args, nullptr, &failure)) {
        if (error != nullptr) {
            *error = failure;
        }
        return false;
    }
    return true;
}

// The dispatch id of member `name`; false with `error` filled (438) when the object has none.
inline bool memberId(IDispatch* object, const QString& name, int* dispId, DispatchError* error = nullptr) {
    *dispId = object->GetIDOfName(name);
    if (*dispId == kDispIdUnknown) {
        if (error != nullptr) {
            *error = {kErrMemberNotFound, QStringLiteral("The object has no member named %1").arg(name)};
        }
        return false;
    }
    return true;
}

inline bool getProperty(IDispatch* object, const QString& name, QVariant* value,
                        DispatchError* error = nullptr) {
    int dispId = 0;
    return memberId(object, name, &dispId, error) && getProperty(object, dispId, value, error);
}

inline bool putProperty(IDispatch* object, const QString& name, const QVariant& value,
                        DispatchError* error = nullptr) {
    int dispId = 0;
    return memberId(object, name, &dispId, error) && putProperty(object, dispId, value, error);
}

} // namespace varnok::platform

// The library's entry points (C symbols), found with dlsym by a host.
extern "C" {
// Fills *factory with the class factory of `className` ("Varnok.Idec_driver") for `interfaceName`.
typedef int (*DllGetClassObjectFn)(const char* className, const char* interfaceName, void** factory);
// kOk when no instance lives and the library may be unloaded, kFalse otherwise.
typedef int (*DllCanUnloadNowFn)();
typedef int (*DllRegisterServerFn)();
typedef int (*DllUnregisterServerFn)();
}
