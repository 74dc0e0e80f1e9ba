// A form holding the control, loaded at run time by QUiLoader with the plugin's folder added: the control
// comes with the form's values and runs as the program's.

#include "control/idec_driver_internals.h"
#include <varnok/idec_driver.h>

#include "port_change.h"

#include <QFile>
#include <QTimer>
#include <QUiLoader>
#include <gtest/gtest.h>

#include <memory>

using namespace varnok;
using varnok::test::callsOnPortChange;

namespace {

// Opens the fixture form and builds it with the given loader. A failure is only recorded, so the
// caller may get a null pointer and must check it before use. The returned widget owns the whole
// form, so any control found inside it lives as long as this pointer.
std::unique_ptr<QWidget> loadForm(QUiLoader& loader) {
    QFile file(QStringLiteral(VARNOK_FIXTURES "/idec_form.ui"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    std::unique_ptr<QWidget> form(loader.load(&file));
    EXPECT_NE(form, nullptr) << loader.errorString().toStdString();
    return form;
}

class UiLoader : public ::testing::Test {
protected:
    void SetUp() override {
        // The default paths are dropped first, so the only place the loader can find the control
        // is the plugin folder named next; a copy of the plugin in another folder cannot satisfy
        // the lookup.
        loader.clearPluginPaths();
        loader.addPluginPath(QStringLiteral(VARNOK_PLUGIN_FOLDER "/designer"));
    }
    QUiLoader loader;
};

TEST_F(UiLoader, KnowsTheControlFromThePluginFolder) {
    EXPECT_TRUE(loader.availableWidgets().contains(QStringLiteral("varnok::Idec_driver")));
}

TEST_F(UiLoader, TheControlReportsTheFormsValues) {
    const std::unique_ptr<QWidget> form = loadForm(loader);
    ASSERT_NE(form, nullptr);
    // The control is found by the object name the form gives it.
    auto* control = form->findChild<Idec_driver*>(QStringLiteral("boilerLink"));
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->CommPort(), Idec_driver::COM3);
    EXPECT_EQ(control->Settings(), QStringLiteral("19200,o,8,2"));
    EXPECT_EQ(control->OverTime(), QStringLiteral("750"));
    // The OverTime text also reaches the internal timer, whose interval must read 750 too.
    EXPECT_EQ(IdecDriverInternals::Drout_Overtime(*control).interval(), 750);
    EXPECT_FALSE(control->Beepenabled());
    EXPECT_EQ(control->Caption(), QStringLiteral("Boiler"));
    // Loading the form leaves the port closed.
    EXPECT_FALSE(IdecDriverInternals::comm(*control).PortOpen());
}

TEST_F(UiLoader, TheControlRunsAsTheProgramsOwn) {
    const std::unique_ptr<QWidget> form = loadForm(loader);
    ASSERT_NE(form, nullptr);
    auto* control = form->findChild<Idec_driver*>();
    ASSERT_NE(control, nullptr);
    // A change from the form's COM3 to COM1 in run mode gives two calls, the first a close.
    const QStringList calls = callsOnPortChange(*control, Idec_driver::COM1);
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0], QStringLiteral("close"));
}

} // namespace
