// Qt Designer's plugin as Qt loads it: with QPluginLoader from the build and from an install prefix, its
// collection, the control it creates, and the form text it gives a new control.

#include "control/idec_driver_internals.h"
#include <varnok/idec_driver.h>

#include "port_change.h"

#include <QDesignerFormEditorInterface>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLibraryInfo>
#include <QMetaProperty>
#include <QPluginLoader>
#include <QProcess>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtUiPlugin/QDesignerCustomWidgetCollectionInterface>
#include <QtUiPlugin/QDesignerCustomWidgetInterface>
#include <gtest/gtest.h>

#include <memory>
#include <pty.h>
#include <unistd.h>

using namespace varnok;
using varnok::test::callsOnPortChange;

namespace {

const QString kBuiltPlugin = QStringLiteral(VARNOK_DESIGNER_PLUGIN);

// The widget interfaces of the plugin at `path`; empty (with the loader's error) when it does not load.
QList<QDesignerCustomWidgetInterface*> widgetsOf(const QString& path) {
    QPluginLoader loader(path);
    auto* collection = qobject_cast<QDesignerCustomWidgetCollectionInterface*>(loader.instance());
    EXPECT_NE(collection, nullptr) << loader.errorString().toStdString();
    return collection != nullptr ? collection->customWidgets() : QList<QDesignerCustomWidgetInterface*>{};
}

// What Qt Designer shows of the control, the same from any copy of the plugin.
void expectTheControl(const QList<QDesignerCustomWidgetInterface*>& widgets) {
    ASSERT_EQ(widgets.size(), 1);
    QDesignerCustomWidgetInterface* widget = widgets.first();
    EXPECT_EQ(widget->name(), QStringLiteral("varnok::Idec_driver"));
    EXPECT_EQ(widget->group(), QStringLiteral("Varnok"));
    EXPECT_EQ(widget->includeFile(), QStringLiteral("<varnok/idec_driver.h>"));
    EXPECT_FALSE(widget->toolTip().isEmpty());
    EXPECT_FALSE(widget->whatsThis().isEmpty());
    EXPECT_FALSE(widget->isContainer());
    const QIcon icon = widget->icon();
    ASSERT_FALSE(icon.isNull());
    const QSize size = icon.availableSizes().value(0);
    EXPECT_EQ(size.width(), size.height());
    EXPECT_GE(size.width(), 32);
}

TEST(DesignerPlugin, LoadsFromTheBuildAndHoldsTheControl) {
    expectTheControl(widgetsOf(kBuiltPlugin));
}

TEST(DesignerPlugin, InstallsBesideQtsOwnPluginsBelowThePrefixAndLoadsFromThere) {
    QTemporaryDir prefix;
    ASSERT_TRUE(prefix.isValid());
    QProcess install;
    install.start(QStringLiteral(VARNOK_CMAKE_COMMAND),
                  {QStringLiteral("--install"), QStringLiteral(VARNOK_BUILD_DIR),
                   QStringLiteral("--component"), QStringLiteral("designer-plugin"),
                   QStringLiteral("--prefix"), prefix.path()});
    ASSERT_TRUE(install.waitForFinished(60000));
    ASSERT_EQ(install.exitCode(), 0) << install.readAllStandardError().toStdString();

    // Qt's plugin folder, relative to Qt's prefix, is where the plugin lands below ours.
    const QString qtRelative = QDir(QLibraryInfo::path(QLibraryInfo::PrefixPath))
                                   .relativeFilePath(QLibraryInfo::path(QLibraryInfo::PluginsPath));
    const QString expected =
        prefix.filePath(qtRelative + QStringLiteral("/designer/") + QFileInfo(kBuiltPlugin).fileName());
    QStringList installed;
    for (QDirIterator it(prefix.path(), QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        installed << it.next();
    }
    EXPECT_EQ(installed, QStringList({expected}));
    // Every file the install wrote lies below the prefix.
    QFile manifest(QStringLiteral(VARNOK_BUILD_DIR "/install_manifest_designer-plugin.txt"));
    ASSERT_TRUE(manifest.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList written =
        QString::fromUtf8(manifest.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    EXPECT_EQ(written, QStringList({expected}));

    expectTheControl(widgetsOf(expected));
}

// ---------------------------------------------------------------------------------------------------------
// The form text of a new control

TEST(DesignerPlugin, DomXmlNamesTheClassWithItsSizeAndStartingProperties) {
    QDesignerCustomWidgetInterface* plugin = widgetsOf(kBuiltPlugin).value(0);
    ASSERT_NE(plugin, nullptr);
    QXmlStreamReader xml(plugin->domXml());
    QString widgetClass, widgetName;
    QMap<QString, QString> properties; // name -> value text
    QSize size;
    QString property;
    while (!xml.atEnd()) {
        if (!xml.readNext() || !xml.isStartElement()) {
            continue;
        }
        const auto name = xml.name();
        if (name == QLatin1String("widget")) {
            widgetClass = xml.attributes().value(QLatin1String("class")).toString();
            widgetName = xml.attributes().value(QLatin1String("name")).toString();
        } else if (name == QLatin1String("property")) {
            property = xml.attributes().value(QLatin1String("name")).toString();
        } else if (name == QLatin1String("width")) {
            size.setWidth(xml.readElementText().toInt());
        } else if (name == QLatin1String("height")) {
            size.setHeight(xml.readElementText().toInt());
        } else if (name == QLatin1String("string") || name == QLatin1String("enum") ||
                   name == QLatin1String("bool")) {
            properties[property] = xml.readElementText();
        }
    }
    ASSERT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    EXPECT_EQ(widgetClass, plugin->name());
    EXPECT_EQ(widgetName, QStringLiteral("idec_driver"));
    EXPECT_EQ(size, QSize(113, 150)); // 1695 x 2250 twips at 96 dots per inch

    // The starting values are those of a new control.
    Idec_driver fresh;
    const QStringList designable = {"CommPort", "Settings", "OverTime", "Beepenabled", "Caption"};
    EXPECT_EQ(properties.keys().size(), designable.size());
    for (const QString& name : designable) {
        SCOPED_TRACE(name.toStdString());
        ASSERT_TRUE(properties.contains(name));
        const QMetaProperty meta =
            fresh.metaObject()->property(fresh.metaObject()->indexOfProperty(qPrintable(name)));
        const QVariant value = meta.read(&fresh);
        const QString text = meta.isEnumType()
                                 ? QStringLiteral("varnok::Idec_driver::") +
                                       QString::fromLatin1(meta.enumerator().valueToKey(value.toInt()))
                             : value.typeId() == QMetaType::Bool ? (value.toBool() ? "true" : "false")
                                                                 : value.toString();
        EXPECT_EQ(properties.value(name), text);
    }
}

// ---------------------------------------------------------------------------------------------------------
// The control it creates

// A pseudo-terminal named as COM1 while it lives.
class PseudoTerminal {
public:
    PseudoTerminal() {
        char name[128] = {};
        if (openpty(&master_, &slave_, name, nullptr, nullptr) == 0) {
            qputenv("VARNOK_COM1", name);
        }
    }
    ~PseudoTerminal() {
        qunsetenv("VARNOK_COM1");
        ::close(master_);
        ::close(slave_);
    }
    bool ok() const { return master_ >= 0; }

private:
    int master_ = -1;
    int slave_ = -1;
};

// Sets every designable property as a form designer's property editor does.
void editAsADesignerDoes(Idec_driver* control) {
    control->setProperty("CommPort", QVariant::fromValue(Idec_driver::COM1));
    control->setProperty("Settings", QStringLiteral("19200,n,8,1"));
    control->setProperty("OverTime", QStringLiteral("300"));
    control->setProperty("Beepenabled", false);
    control->setProperty("Caption", QStringLiteral("Press 4"));
}

struct Creation {
    const char* name;
    bool insideDesigner; // initialize() called by a form editor, or a program's QUiLoader
    bool portFollowsCommPort;
};

class Created : public ::testing::TestWithParam<Creation> {};

TEST_P(Created, ControlOpensNoPortOfItsOwn) {
    const Creation& c = GetParam();
    PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    QDesignerCustomWidgetInterface* plugin = widgetsOf(kBuiltPlugin).value(0);
    ASSERT_NE(plugin, nullptr);
    // A form editor initialises the plugin; QUiLoader in a program does not.
    QDesignerFormEditorInterface core;
    if (c.insideDesigner) {
        plugin->initialize(&core);
    }
    ASSERT_EQ(plugin->isInitialized(), c.insideDesigner);

    QWidget form;
    std::unique_ptr<QWidget> widget(plugin->createWidget(&form));
    auto* control = qobject_cast<Idec_driver*>(widget.get());
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->parentWidget(), &form);
    editAsADesignerDoes(control);
    EXPECT_FALSE(IdecDriverInternals::comm(*control).PortOpen());
    EXPECT_EQ(control->Caption(), QStringLiteral("Press 4"));

    // With a port open (a host's Open_Port), a port change in run mode closes it and opens the new one; at
    // design time the port is never touched.
    const QStringList calls = callsOnPortChange(*control, Idec_driver::COM2);
    EXPECT_EQ(!calls.isEmpty(), c.portFollowsCommPort) << calls.join(", ").toStdString();
}

INSTANTIATE_TEST_SUITE_P(Modes, Created,
                         ::testing::Values(Creation{"for_a_running_program", false, true},
                                           Creation{"inside_qt_designer", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
