#pragma once
// The control's entries in Qt Designer's context menu of a form: "Properties..." shows its own pages for the
// controls selected on the form and writes what they apply back through the form window; "About..." shows
// its About box. "Properties..." is also what a double click on the control does.

#include <QDesignerTaskMenuExtension>
#include <QExtensionFactory>
#include <QPointer>

class QAction;

namespace varnok {
class Idec_driver;
}

namespace varnok::designer_plugin {

class IdecDriverTaskMenu : public QObject, public QDesignerTaskMenuExtension {
    Q_OBJECT
    Q_INTERFACES(QDesignerTaskMenuExtension)
public:
    IdecDriverTaskMenu(Idec_driver* driver, QObject* parent);

    QAction* preferredEditAction() const override;
    QList<QAction*> taskActions() const override;

    // Shows the pages modally for the controls selected on the control's form, the control itself first.
    void showProperties();
    void showAbout();

private:
    QPointer<Idec_driver> driver_;
    QAction* properties_;
    QAction* about_;
};

// Hands Qt Designer a task menu for every control.
class IdecDriverTaskMenuFactory : public QExtensionFactory {
    Q_OBJECT
public:
    explicit IdecDriverTaskMenuFactory(QExtensionManager* parent);

protected:
    QObject* createExtension(QObject* object, const QString& iid, QObject* parent) const override;
};

} // namespace varnok::designer_plugin
