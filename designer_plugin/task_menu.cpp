/*
 * Gives each Idec_driver on a form a context menu with Properties and About actions.
 * showProperties gets the class objects of the control and its pages from the library's
 * DllGetClassObject. It builds a probe control outside the form and one page per class. Each
 * selected control is then wrapped in a FormControl, all sharing one FormEdit, and
 * PropertyPageHost runs modally over them. The probe, the FormControls and the FormEdit exist only
 * for that one call.
 */
#include "designer_plugin/task_menu.h"

#include "designer_plugin/design_host.h"
#include "designer_plugin/form_bridge.h"
#include "platform/page_host.h"
#include "platform/property_page.h"

#include <varnok/idec_driver.h>

#include <QAction>
#include <QDesignerFormWindowCursorInterface>
#include <QDesignerFormWindowInterface>
#include <QMessageBox>
#include <memory>

// The control library's entry point: the class objects of the control and of its pages.
extern "C" int DllGetClassObject(const char* className, const char* interfaceName, void** factory);
// Fails the build if the library's declaration stops matching DllGetClassObjectFn.
static_assert(std::is_same_v<decltype(&DllGetClassObject), DllGetClassObjectFn>);

namespace varnok::designer_plugin {

namespace {

// The pages of the control, in the order of their tabs.
const char* const kPageClasses[] = {"Varnok.ONCGeneral", "Varnok.ONCPort"};

template <typename Factory> Factory* classObject(const char* className, const char* interfaceName) {
    void* factory = nullptr;
    // Any result other than kOk gives nullptr, so callers only test the pointer.
    return DllGetClassObject(className, interfaceName, &factory) == platform::kOk
               ? static_cast<Factory*>(factory)
               : nullptr;
}

// A control outside any form, released with its holder.
struct ReleaseControl {
    void operator()(platform::IControl* control) const { control->Release(); }
};
using ControlHandle = std::unique_ptr<platform::IControl, ReleaseControl>;

// The controls selected on the form, `first` first; `first` alone when it is not among them.
QList<Idec_driver*> selectedControls(Idec_driver* first, QDesignerFormWindowInterface* form) {
    QList<Idec_driver*> controls{first};
    QDesignerFormWindowCursorInterface* cursor = form->cursor();
    // If the clicked control is not selected, the rest of the selection is ignored. For example, a
    // right click on an unselected control while two others are selected gives a list of one.
    if (!cursor->isWidgetSelected(first)) {
        return controls;
    }
    for (int i = 0; i < cursor->selectedWidgetCount(); ++i) {
        auto* control = qobject_cast<Idec_driver*>(cursor->selectedWidget(i));
        // Skips first so it is not listed twice, and skips selected widgets that are not
        // Idec_driver.
        if (control != nullptr && control != first) {
            controls << control;
        }
    }
    return controls;
}

} // namespace

IdecDriverTaskMenu::IdecDriverTaskMenu(Idec_driver* driver, QObject* parent)
    : QObject(parent), driver_(driver), properties_(new QAction(tr("Properties..."), this)),
      about_(new QAction(tr("About..."), this)) {
    connect(properties_, &QAction::triggered, this, &IdecDriverTaskMenu::showProperties);
    connect(about_, &QAction::triggered, this, &IdecDriverTaskMenu::showAbout);
}

QAction* IdecDriverTaskMenu::preferredEditAction() const {
    return properties_;
}

QList<QAction*> IdecDriverTaskMenu::taskActions() const {
    return {properties_, about_};
}

void IdecDriverTaskMenu::showProperties() {
    QDesignerFormWindowInterface* form =
        driver_ != nullptr ? QDesignerFormWindowInterface::findFormWindow(driver_.data()) : nullptr;
    // Nothing is shown for a control that was deleted or is not on a form.
    if (form == nullptr) {
        return;
    }
    auto* controlFactory =
        classObject<platform::IClassFactory>("Varnok.Idec_driver", platform::kClassFactoryInterface);
    // The probe is made on the design-time host, and its handle releases it on every return path.
    ControlHandle probe(controlFactory != nullptr ? controlFactory->CreateInstance(&designTimeHost(), nullptr)
                                                  : nullptr);
    QList<platform::IPropertyPage*> pages;
    for (const char* className : kPageClasses) {
        if (auto* factory = classObject<platform::IPropertyPageFactory>(
                className, platform::kPropertyPageFactoryInterface)) {
            pages << factory->CreatePage(nullptr);
        }
    }
    // Every page class must yield a page. For example, if only one of the two factories is found,
    // 1 differs from 2, the pages made so far are released, and a warning is shown.
    if (probe == nullptr || pages.size() != int(std::size(kPageClasses))) {
        for (platform::IPropertyPage* page : pages) {
            page->Release();
        }
        QMessageBox::warning(form, tr("Properties"), tr("The control library offers no property pages."));
        return;
    }

    const QList<Idec_driver*> controls = selectedControls(driver_, form);
    // Either the single control's object name or, for example, "3 controls".
    const QString what =
        controls.size() == 1 ? controls.first()->objectName() : tr("%1 controls").arg(controls.size());
    // Declared before objects and host so that it is destroyed after them. Its destructor ends a
    // command that is still open.
    FormEdit edit(form, tr("Apply the property pages of %1").arg(what));
    std::vector<std::unique_ptr<FormControl>> objects;
    QList<platform::IDispatch*> selection;
    for (Idec_driver* control : controls) {
        // Every FormControl shares the same probe and the same FormEdit, so one Apply over several
        // controls is one undo step.
        objects.push_back(std::make_unique<FormControl>(control, probe.get(), &edit));
        selection << objects.back().get();
    }

    platform::PropertyPageHost host(pages, form);
    host.setWindowTitle(controls.size() == 1 ? tr("%1 Properties").arg(what)
                                             : tr("Properties of %1").arg(what));
    host.setObjects(selection);
    // Blocks until the dialog closes. The FormEdit's queued close runs in the dialog's own event
    // loop after each Apply.
    host.exec();
}

void IdecDriverTaskMenu::showAbout() {
    if (driver_ != nullptr) {
        // Does nothing once the control has been deleted.
        driver_->ShowAboutBox();
    }
}

IdecDriverTaskMenuFactory::IdecDriverTaskMenuFactory(QExtensionManager* parent) : QExtensionFactory(parent) {}

QObject* IdecDriverTaskMenuFactory::createExtension(QObject* object, const QString& iid,
                                                    QObject* parent) const {
    auto* driver = qobject_cast<Idec_driver*>(object);
    // Any other object or extension id gets null.
    if (driver == nullptr || iid != Q_TYPEID(QDesignerTaskMenuExtension)) {
        return nullptr;
    }
    return new IdecDriverTaskMenu(driver, parent);
}

} // namespace varnok::designer_plugin
