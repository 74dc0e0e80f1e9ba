/*
 * Turns property puts from the pages into undoable edits of a Qt Designer form.
 * FormControl::Invoke maps a dispatch id to one of the driver's designable Qt properties. A get
 * reads the property straight from the driver. A put is first tried on the probe control, and only
 * a value the probe accepts reaches FormEdit::set. FormEdit opens one form command at its first
 * set and queues its own close, so every set made before the event loop runs again becomes one
 * undo step. FormControls keep a raw pointer to their FormEdit, so the edit must outlive them.
 */
#include "designer_plugin/form_bridge.h"

#include <varnok/idec_driver.h>

#include <QDesignerFormWindowCursorInterface>
#include <QDesignerFormWindowInterface>
#include <QMetaProperty>

namespace varnok::designer_plugin {

FormEdit::FormEdit(QDesignerFormWindowInterface* form, const QString& description)
    : form_(form), description_(description) {}

FormEdit::~FormEdit() {
    close();
}

void FormEdit::set(QWidget* widget, const QString& property, const QVariant& value) {
    // form_ is a QPointer: once the form window is gone, sets are dropped.
    if (form_ == nullptr) {
        return;
    }
    if (!open_) {
        form_->beginCommand(description_);
        open_ = true;
        // The pages apply inside one call of the page host; the command ends once that call has returned.
        QMetaObject::invokeMethod(this, &FormEdit::close, Qt::QueuedConnection);
    }
    form_->cursor()->setWidgetProperty(widget, property, value);
}

void FormEdit::close() {
    // Runs twice at most, once queued and once from the destructor. The second run does nothing
    // because open_ is already false, and the next set begins a new command.
    if (open_ && form_ != nullptr) {
        form_->endCommand();
    }
    open_ = false;
}

namespace {

// Returns an invalid property for an index out of range or a property that is not designable, so
// callers need to test only isValid().
QMetaProperty designableProperty(const QObject* object, int index) {
    const QMetaProperty property = object->metaObject()->property(index);
    return property.isValid() && property.isDesignable() ? property : QMetaProperty();
}

} // namespace

FormControl::FormControl(Idec_driver* driver, platform::IDispatch* probe, FormEdit* edit)
    : driver_(driver), probe_(probe), edit_(edit) {}

int FormControl::GetIDOfName(const QString& name) const {
    if (driver_ == nullptr) {
        return platform::kDispIdUnknown;
    }
    // The dispatch id is the property's index in the driver's meta-object. An unknown name gives
    // -1 and maps to kDispIdUnknown, as does a property that is not designable.
    const int index = driver_->metaObject()->indexOfProperty(name.toLatin1().constData());
    return index >= 0 && designableProperty(driver_, index).isValid() ? index : platform::kDispIdUnknown;
}

bool FormControl::Invoke(int dispId, platform::InvokeKind kind, QVariantList& args, QVariant* result,
                         platform::DispatchError* error) {
    platform::DispatchError failure;
    const QMetaProperty property = driver_ != nullptr ? designableProperty(driver_, dispId) : QMetaProperty();
    if (driver_ == nullptr) {
        failure = {platform::kErrObjectGone, QStringLiteral("The control no longer exists")};
    } else if (!property.isValid() || kind == platform::InvokeKind::Method) {
        failure = {platform::kErrMemberNotFound,
                   QStringLiteral("Member not found: dispatch id %1").arg(dispId)};
    } else if (args.size() != (kind == platform::InvokeKind::PropertyGet ? 0 : 1)) {
        failure = {platform::kErrWrongArgumentCount,
                   QStringLiteral("Wrong number of arguments for %1").arg(QLatin1String(property.name()))};
    } else if (kind == platform::InvokeKind::PropertyGet) {
        const QVariant value = property.read(driver_);
        // The port as the dispatch interface gives it: a number, not the enumeration.
        if (result != nullptr) {
            *result = property.isEnumType() ? QVariant(value.toInt()) : value;
        }
        return true;
    } else {
        const QString name = QString::fromLatin1(property.name());
        // When the probe refuses the value, putProperty fills failure with the control's error,
        // the form stays untouched, and control falls through to the error report below.
        if (platform::putProperty(probe_, name, args.first(), &failure)) {
            edit_->set(driver_, name, args.first());
            return true;
        }
    }
    if (error != nullptr) {
        *error = failure;
    }
    return false;
}

} // namespace varnok::designer_plugin
