#pragma once
// Qt Designer's plugin for the control: the collection of the library's widgets, which holds one,
// varnok::Idec_driver, in the widget box group "Varnok".

#include <QIcon>
#include <QObject>
#include <QtUiPlugin/QDesignerCustomWidgetCollectionInterface>
#include <QtUiPlugin/QDesignerCustomWidgetInterface>

namespace varnok::designer_plugin {

class IdecDriverPlugin : public QObject, public QDesignerCustomWidgetInterface {
    Q_OBJECT
    Q_INTERFACES(QDesignerCustomWidgetInterface)
public:
    explicit IdecDriverPlugin(QObject* parent = nullptr);

    QString name() const override;
    QString group() const override;
    QString toolTip() const override;
    QString whatsThis() const override;
    QString includeFile() const override;
    // The control's face, drawn by a control of its own.
    QIcon icon() const override;
    bool isContainer() const override;
    // Inside Qt Designer (after initialize) a control whose run mode is off; for a program that loads a form
    // with QUiLoader, a running one, as uic's code makes.
    QWidget* createWidget(QWidget* parent) override;
    bool isInitialized() const override;
    // Registers the control's task menu with the form editor.
    void initialize(QDesignerFormEditorInterface* core) override;
    // The control as a new form holds it: its default size and the properties it starts with.
    QString domXml() const override;

private:
    bool initialized_ = false;
    mutable QIcon icon_;
};

class VarnokWidgets : public QObject, public QDesignerCustomWidgetCollectionInterface {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QDesignerCustomWidgetCollectionInterface")
    Q_INTERFACES(QDesignerCustomWidgetCollectionInterface)
public:
    explicit VarnokWidgets(QObject* parent = nullptr);

    QList<QDesignerCustomWidgetInterface*> customWidgets() const override;

private:
    QList<QDesignerCustomWidgetInterface*> widgets_;
};

} // namespace varnok::designer_plugin
