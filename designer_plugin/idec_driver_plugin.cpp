/*
 * Makes Idec_driver available in Qt Designer. VarnokWidgets owns a single IdecDriverPlugin, which
 * supplies the widget box entry (name, group, texts, icon), the starting XML of a new control, and
 * the controls themselves. Until initialize has run, createWidget makes ordinary controls, as a
 * QUiLoader program needs. After initialize, it makes controls on the design-time host. initialize
 * also registers the task-menu factory with the form editor's extension manager.
 */
#include "designer_plugin/idec_driver_plugin.h"

#include "core/twips.h"
#include "designer_plugin/design_host.h"
#include "designer_plugin/task_menu.h"

#include <varnok/idec_driver.h>

#include <QDesignerFormEditorInterface>
#include <QExtensionManager>
#include <QPainter>
#include <QPixmap>

namespace varnok::designer_plugin {

IdecDriverPlugin::IdecDriverPlugin(QObject* parent) : QObject(parent) {}

QString IdecDriverPlugin::name() const {
    return QStringLiteral("varnok::Idec_driver");
}

QString IdecDriverPlugin::group() const {
    return QStringLiteral("Varnok");
}

QString IdecDriverPlugin::toolTip() const {
    return QStringLiteral("IDEC controller link over a serial line");
}

QString IdecDriverPlugin::whatsThis() const {
    return QStringLiteral(
        "Idec_driver reads and writes the operands of IDEC programmable controllers over one serial line "
        "with "
        "IDEC's ASCII computer-link protocol. Choose the port and its line settings here; at run time open "
        "the "
        "port with Open_Port, call IdecRead and IdecWrite, and take the outcome of every request from the "
        "signals replyIdecRead, replyIdecWrite and replyIdecBusy.");
}

QString IdecDriverPlugin::includeFile() const {
    return QStringLiteral("<varnok/idec_driver.h>");
}

QIcon IdecDriverPlugin::icon() const {
    // Built once, on the first call, and cached in the mutable icon_. A throwaway control on the
    // design-time host is rendered for the picture.
    if (icon_.isNull()) {
        Idec_driver face(&designTimeHost());
        const QPixmap picture = face.grab();
        // A square with the upright face in the middle.
        const int side = qMax(picture.width(), picture.height());
        QPixmap square(side, side);
        square.fill(Qt::transparent);
        QPainter painter(&square);
        painter.drawPixmap((side - picture.width()) / 2, (side - picture.height()) / 2, picture);
        painter.end();
        icon_ = QIcon(square);
    }
    return icon_;
}

bool IdecDriverPlugin::isContainer() const {
    return false;
}

QWidget* IdecDriverPlugin::createWidget(QWidget* parent) {
    if (initialized_) {
        // Once initialized, the control lives inside Designer and shares the one design-time host.
        return new Idec_driver(&designTimeHost(), parent);
    }
    return new Idec_driver(parent);
}

bool IdecDriverPlugin::isInitialized() const {
    return initialized_;
}

void IdecDriverPlugin::initialize(QDesignerFormEditorInterface* core) {
    // Guards against a second call registering a second task-menu factory.
    if (initialized_) {
        return;
    }
    initialized_ = true;
    // With a null core or no extension manager, only the flag is set and the control gets no task
    // menu.
    if (QExtensionManager* manager = core != nullptr ? core->extensionManager() : nullptr) {
        manager->registerExtensions(new IdecDriverTaskMenuFactory(manager),
                                    Q_TYPEID(QDesignerTaskMenuExtension));
    }
}

QString IdecDriverPlugin::domXml() const {
    // The face at 96 dots per inch; the control keeps its own size on any screen.
    const QSize size = twipsToPixels(QSize(Idec_driver::kWidthTwips, Idec_driver::kHeightTwips), 96, 96);
    // %1 and %2 take that width and height. The other properties are the values a control dropped
    // on a form starts with.
    return QStringLiteral(R"(<ui language="c++" displayname="Idec_driver">
 <widget class="varnok::Idec_driver" name="idec_driver">
  <property name="geometry">
   <rect><x>0</x><y>0</y><width>%1</width><height>%2</height></rect>
  </property>
  <property name="CommPort"><enum>varnok::Idec_driver::COM1</enum></property>
  <property name="Settings"><string notr="true">9600,e,7,1</string></property>
  <property name="OverTime"><string notr="true">500</string></property>
  <property name="Beepenabled"><bool>true</bool></property>
  <property name="Caption"><string>Idec</string></property>
 </widget>
</ui>
)")
        .arg(size.width())
        .arg(size.height());
}

VarnokWidgets::VarnokWidgets(QObject* parent) : QObject(parent) {
    // Parented to the collection, so it is deleted with the collection.
    widgets_ << new IdecDriverPlugin(this);
}

QList<QDesignerCustomWidgetInterface*> VarnokWidgets::customWidgets() const {
    return widgets_;
}

} // namespace varnok::designer_plugin
