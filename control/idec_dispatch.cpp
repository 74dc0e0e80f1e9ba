/*
 * Puts Idec_driver behind the container's dispatch interface. Names resolve to ids through
 * kMembers. Invoke checks the member's kind and argument count, converts host values to text,
 * calls the driver and copies by-reference texts back. onControl turns thrown errors into
 * DispatchError. The driver's host calls go through AmbientRelay, which counts nesting in
 * hostCallDepth_. Release uses that count to delete the driver now or later, and the object
 * deletes itself when the driver is destroyed.
 */
#include "control/idec_dispatch.h"

#include <varnok/idec_driver.h>

#include "core/idec_interface.h"
#include "core/variant_convert.h"
#include "core/varnok_error.h"

#include <exception>
#include <limits>
#include <utility>

namespace varnok {

namespace {

using platform::InvokeKind;

// Counts one running call into the control for as long as it lives.
class CallScope {
public:
    // The destructor decrements, so the count comes back down even when the host call throws;
    // copying is deleted so one scope cannot decrement twice.
    explicit CallScope(int& depth) : depth_(depth) { ++depth_; }
    ~CallScope() { --depth_; }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    int& depth_;
};

// Linear search of the member table; the first entry with the id wins, and an unknown id gives
// nullptr.
const MemberInfo* memberOf(int dispId) {
    for (const MemberInfo& member : kMembers) {
        if (member.dispId == dispId) {
            return &member;
        }
    }
    return nullptr;
}

QString nameOf(const MemberInfo& member) {
    return QString::fromLatin1(member.name.data(), qsizetype(member.name.size()));
}

// A host's value as the text a member takes. Texts, Booleans ("True"/"False") and numbers convert;
// anything else (a list, an object) is a type mismatch.
QString textOf(const QVariant& value) {
    // An invalid or null value becomes empty text rather than a mismatch.
    if (!value.isValid() || value.isNull()) {
        return {};
    }
    if (value.typeId() == QMetaType::Bool) {
        // Capitalised words, not QVariant's own "true"/"false".
        return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    }
    if (value.typeId() == QMetaType::QString || value.typeId() == QMetaType::QByteArray ||
        value.typeId() == QMetaType::QChar || Is_Numeric(value)) {
        return value.toString();
    }
    throw typeMismatchError();
}

void requireArguments(const MemberInfo& member, const QVariantList& args, qsizetype count) {
    // The count must match exactly: IdecRead called with four arguments fails with "takes 5, got
    // 4".
    if (args.size() != count) {
        throw VarnokError(platform::kErrWrongArgumentCount,
                          QStringLiteral("Wrong number of arguments: %1 takes %2, got %3")
                              .arg(nameOf(member))
                              .arg(count)
                              .arg(args.size()));
    }
}

platform::DispatchError errorOf(const VarnokError& e) {
    return {e.number(), e.text()};
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Host calls relayed from the control

std::optional<bool> IdecControlObject::AmbientRelay::UserMode() {
    // After Release, or with no host, the relay answers as if there were none: nullopt here makes
    // the control's CommPort put return without changing anything.
    if (owner_.released_ || owner_.host_ == nullptr) {
        return std::nullopt;
    }
    // Counted so that a Release made by the host inside this call waits until the control's member
    // returns.
    CallScope scope(owner_.hostCallDepth_);
    return owner_.host_->UserMode();
}

QString IdecControlObject::AmbientRelay::DisplayName() {
    if (owner_.released_ || owner_.host_ == nullptr) {
        return {};
    }
    CallScope scope(owner_.hostCallDepth_);
    return owner_.host_->DisplayName();
}

void IdecControlObject::AmbientRelay::PropertyChanged(const QString& name) {
    if (owner_.released_ || owner_.host_ == nullptr) {
        return;
    }
    CallScope scope(owner_.hostCallDepth_);
    owner_.host_->PropertyChanged(name);
}

void IdecControlObject::AmbientRelay::Beep() {
    if (owner_.released_ || owner_.host_ == nullptr) {
        return;
    }
    CallScope scope(owner_.hostCallDepth_);
    owner_.host_->Beep();
}

// ---------------------------------------------------------------------------------------------------------
// The object

IdecControlObject::IdecControlObject(platform::IAmbientHost* host, QWidget* parent)
    : host_(host), relay_(*this) {
    // The driver gets the relay, not the host, so each host call it makes is counted and goes
    // silent after Release; driver_ is a QPointer, so it turns null if the parent window destroys
    // the widget.
    driver_ = new Idec_driver(&relay_, parent);
}

IdecControlObject::~IdecControlObject() {
    // Reached only through Release, the destructor being private; deleting through a null pointer
    // does nothing once the widget is gone.
    delete driver_.data();
}

int IdecControlObject::GetIDOfName(const QString& name) const {
    // Names compare exactly, case included; a name not in the table gives kDispIdUnknown.
    for (const MemberInfo& member : kMembers) {
        if (name == nameOf(member)) {
            return member.dispId;
        }
    }
    return platform::kDispIdUnknown;
}

template <typename Body> bool IdecControlObject::onControl(platform::DispatchError* error, Body&& body) {
    platform::DispatchError failure;
    try {
        // A released object, or one whose widget the host's window destroyed, fails every call
        // with kErrObjectGone.
        if (released_ || driver_ == nullptr) {
            throw VarnokError(platform::kErrObjectGone, QStringLiteral("The control no longer exists"));
        }
        body(*driver_);
        return true;
    } catch (const VarnokError& e) {
        failure = errorOf(e);
    } catch (const std::exception& e) {
        // Other standard exceptions become kErrInternal, carrying their what() text.
        failure = {platform::kErrInternal,
                   QStringLiteral("Internal error: %1").arg(QString::fromLocal8Bit(e.what()))};
    }
    // error may be null; the caller then learns only that the call failed.
    if (error != nullptr) {
        *error = failure;
    }
    return false;
}

bool IdecControlObject::Invoke(int dispId, InvokeKind kind, QVariantList& args, QVariant* result,
                               platform::DispatchError* error) {
    // Cleared first so a failed call leaves an empty result; the value is copied only once the
    // member returned normally.
    if (result != nullptr) {
        *result = QVariant();
    }
    return onControl(error, [&](Idec_driver&) {
        QVariant value;
        invokeMember(dispId, kind, args, &value);
        if (result != nullptr) {
            *result = value;
        }
    });
}

bool IdecControlObject::invokeMember(int dispId, InvokeKind kind, QVariantList& args, QVariant* result) {
    const MemberInfo* member = memberOf(dispId);
    if (member == nullptr) {
        throw VarnokError(platform::kErrMemberNotFound,
                          QStringLiteral("Member not found: dispatch id %1").arg(dispId));
    }
    const bool method = member->kind == MemberKind::Method;
    // Calling a method as a property, or a property as a method, is reported as an unknown member,
    // naming what it really is.
    if (method != (kind == InvokeKind::Method)) {
        throw VarnokError(
            platform::kErrMemberNotFound,
            QStringLiteral("Member not found: %1 is a %2")
                .arg(nameOf(*member), method ? QStringLiteral("method") : QStringLiteral("property")));
    }
    Idec_driver& d = *driver_;

    if (method) {
        switch (dispId) {
        case dispid::IdecWrite:
        case dispid::IdecRead: {
            const bool write = dispId == dispid::IdecWrite;
            // IdecWrite takes six texts, the data included; IdecRead takes five.
            requireArguments(*member, args, write ? 6 : 5);
            // Convert every argument before the call, so a mismatch leaves the control untouched.
            QStringList texts;
            for (const QVariant& arg : args) {
                texts << textOf(arg);
            }
            if (write) {
                d.IdecWrite(texts[0], texts[1], texts[2], texts[3], texts[4], texts[5]);
            } else {
                d.IdecRead(texts[0], texts[1], texts[2], texts[3], texts[4]);
            }
            // By reference: the caller sees the control's write-backs. The control may have been released
            // from inside one of its events by now; the texts are ours, so this is still safe.
            for (qsizetype i = 0; i < texts.size(); ++i) {
                args[i] = texts[i];
            }
            return true;
        }
        case dispid::Open_Port: {
            requireArguments(*member, args, 2);
            const QString portOpen = textOf(args[0]);
            QString errorText = textOf(args[1]);
            d.Open_Port(portOpen, errorText);
            // By reference: the control's error text replaces what the caller passed.
            args[1] = errorText;
            return true;
        }
        case dispid::ShowAboutBox:
            requireArguments(*member, args, 0);
            d.ShowAboutBox();
            return true;
        default:
            break;
        }
    } else if (kind == InvokeKind::PropertyGet) {
        // Gets carry no arguments; each getter wraps its property in a QVariant, CommPort widened
        // from the enum to int.
        requireArguments(*member, args, 0);
        using Getter = QVariant (*)(const Idec_driver&);
        static const std::pair<int, Getter> kGetters[] = {
            {dispid::CommPort, [](const Idec_driver& c) -> QVariant { return int(c.CommPort()); }},
            {dispid::Beepenabled, [](const Idec_driver& c) -> QVariant { return c.Beepenabled(); }},
            {dispid::Settings, [](const Idec_driver& c) -> QVariant { return c.Settings(); }},
            {dispid::OverTime, [](const Idec_driver& c) -> QVariant { return c.OverTime(); }},
            {dispid::Busy_Flag, [](const Idec_driver& c) -> QVariant { return c.Busy_Flag(); }},
            {dispid::Caption, [](const Idec_driver& c) -> QVariant { return c.Caption(); }},
        };
        for (const auto& [id, get] : kGetters) {
            if (id == dispId) {
                *result = get(d);
                return true;
            }
        }
    } else {
        // A put carries exactly one argument, the new value.
        requireArguments(*member, args, 1);
        const QVariant& value = args.last();
        switch (dispId) {
        case dispid::CommPort:
            // Bounded to the int range by To_Whole; the setter then applies the COM range.
            d.setCommPort(
                int(To_Whole(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max())));
            return true;
        case dispid::Beepenabled:
            d.setBeepenabled(To_Boolean(value));
            return true;
        case dispid::Settings:
            d.setSettings(textOf(value));
            return true;
        case dispid::OverTime:
            d.setOverTime(textOf(value));
            return true;
        case dispid::Busy_Flag:
            // Busy_Flag takes the host's value unconverted.
            d.setBusy_Flag(value);
            return true;
        case dispid::Caption:
            d.setCaption(textOf(value));
            return true;
        default:
            break;
        }
    }
    // A member of the table without a case above.
    throw VarnokError(platform::kErrMemberNotFound,
                      QStringLiteral("Member not found: dispatch id %1").arg(dispId));
}

QWidget* IdecControlObject::Widget() {
    return driver_.data();
}

void IdecControlObject::Advise(platform::IEventSink* sink) {
    // Ignored after Release, so a late Advise cannot reattach events.
    if (driver_ != nullptr && !released_) {
        driver_->setEventSink(sink);
    }
}

bool IdecControlObject::Load(platform::IPropertyBag& bag, platform::DispatchError* error) {
    return onControl(error, [&](Idec_driver& driver) {
        // The property bag is host code on top of the control, so it counts like a relayed call.
        CallScope scope(hostCallDepth_);
        driver.ReadProperties(bag);
    });
}

bool IdecControlObject::Save(platform::IPropertyBag& bag, platform::DispatchError* error) {
    return onControl(error, [&](Idec_driver& driver) {
        CallScope scope(hostCallDepth_);
        driver.WriteProperties(bag);
    });
}

QStringList IdecControlObject::PropertyPages() const {
    return {QStringLiteral("General"), QStringLiteral("Port Settings")};
}

void IdecControlObject::Release() {
    // A second Release does nothing.
    if (released_) {
        return;
    }
    released_ = true;
    Idec_driver* d = driver_.data();
    if (d == nullptr) {
        // The host's window already destroyed the control.
        delete this;
        return;
    }
    // No more events reach the host's sink from here on.
    d->setEventSink(nullptr);
    // This object goes with the control: the library stays loaded (DllCanUnloadNow) until both are gone.
    QObject::connect(d, &QObject::destroyed, [this] {
        driver_ = nullptr;
        delete this;
    });
    if (hostCallDepth_ > 0) {
        // Called from host code inside one of the control's members: let that member finish first. The
        // control stays silent meanwhile (no sink, and the relay passes nothing on).
        d->hide();
        // deleteLater waits for the event loop, after the control's member and the host call on
        // top of it have returned.
        d->deleteLater();
    } else {
        // Immediate; or, from inside one of the control's events, deferred by the control itself.
        d->release();
    }
}

// ---------------------------------------------------------------------------------------------------------
// The class "Varnok.Idec_driver" in the library's class table

namespace {

class IdecDriverFactory : public platform::IClassFactory {
public:
    platform::IControl* CreateInstance(platform::IAmbientHost* host, QWidget* parent) override {
        // The caller owns the new object and ends it with Release.
        return new IdecControlObject(host, parent);
    }
};

// Static objects, so the class is registered when the library loads.
IdecDriverFactory idecDriverFactory;
const platform::ClassRegistration
    idecDriverRegistration("Varnok.Idec_driver", platform::kClassFactoryInterface, &idecDriverFactory);

} // namespace

} // namespace varnok
