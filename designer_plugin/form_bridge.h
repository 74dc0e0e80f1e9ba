#pragma once
// What the control's property pages apply inside Qt Designer. The pages talk to their controls through the
// dispatch interface; a FormControl stands for one control on a form and turns each put of a page into a
// property set through the form window's cursor, so that the form is marked changed and undo works. One
// Apply is one step of the form's undo history.

#include "platform/com.h"

#include <QObject>
#include <QPointer>
#include <QString>

class QDesignerFormWindowInterface;

namespace varnok {
class Idec_driver;
}

namespace varnok::designer_plugin {

// The property sets of one Apply as one command of the form: opened at the first set, closed when control
// returns to the event loop, or when the edit ends.
class FormEdit : public QObject {
public:
    FormEdit(QDesignerFormWindowInterface* form, const QString& description);
    ~FormEdit() override;
    FormEdit(const FormEdit&) = delete;
    FormEdit& operator=(const FormEdit&) = delete;

    // Sets `property` of `widget` to `value` through the form window's cursor.
    void set(QWidget* widget, const QString& property, const QVariant& value);

private:
    void close();

    QPointer<QDesignerFormWindowInterface> form_;
    QString description_;
    bool open_ = false;
};

// One control on a form as the pages see it. Its properties are the control's designable Qt properties,
// by name. A put is first tried on `probe`, a control of the same class outside the form, through its
// dispatch interface: a value the control refuses comes back to the page with the control's own error
// number and text and leaves the form untouched; a value it takes goes to the form through `edit`.
class FormControl : public platform::IDispatch {
public:
    FormControl(Idec_driver* driver, platform::IDispatch* probe, FormEdit* edit);

    int GetIDOfName(const QString& name) const override;
    bool Invoke(int dispId, platform::InvokeKind kind, QVariantList& args, QVariant* result,
                platform::DispatchError* error) override;

private:
    QPointer<Idec_driver> driver_;
    platform::IDispatch* probe_;
    FormEdit* edit_;
};

} // namespace varnok::designer_plugin
