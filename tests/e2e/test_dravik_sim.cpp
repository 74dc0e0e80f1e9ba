// Dravik's window, with the control loaded at run time, polling the simulated controller: the buttons
// change the controller's memory and the labels as they should.

#include "platform/component_loader.h"
#include "recording_host.h"
#include "sim_process.h"
#include "testapp/form1.h"

#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

using varnok::platform::ComponentLoader;
using varnok::test::SimProcess;
using varnok::test::waitFor;

namespace {

// SetUp writes a one-line registry that maps Varnok.Idec_driver to libVarnok.so in the binaries
// folder, and loads it through ComponentLoader. It then starts a simulator whose registers D10-D14
// and D16-D19 count, points COM1 at it, and builds, shows and starts Form1.
class DravikOnSim : public ::testing::Test {
protected:
    void SetUp() override {
        // VARNOK_TEST_BIN wins when set; otherwise the library is looked for beside the test
        // executable.
        QString bin = qEnvironmentVariable("VARNOK_TEST_BIN");
        if (bin.isEmpty()) {
            bin = QCoreApplication::applicationDirPath();
        }
        ASSERT_TRUE(registryDir.isValid());
        const QString registry = registryDir.filePath(QStringLiteral("components.reg"));
        QFile file(registry);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("Varnok.Idec_driver=%1/libVarnok.so\n").arg(bin).toUtf8());
        file.close();
        loader = std::make_unique<ComponentLoader>(registry);

        QString error;
        // D15 does not count: the test writes it.
        ASSERT_TRUE(sim.start({"--counter", "D10-D14", "--counter", "D16-D19", "--tick", "20"}, &error))
            << error.toStdString();
        // This is set before Form1 is built and started.
        qputenv("VARNOK_COM1", sim.device().toLocal8Bit());
        form = std::make_unique<dravik::Form1>(*loader);
        ASSERT_TRUE(form->loaded()) << form->loadError().toStdString();
        form->setEndProgram([] {});
        form->show();
        form->start();
    }
    void TearDown() override {
        // The form is destroyed first, since it was built from *loader.
        form.reset();
        loader.reset();
        sim.stop();
        qunsetenv("VARNOK_COM1");
    }

    void click(const char* name) {
        auto* button = form->findChild<QPushButton*>(QLatin1String(name));
        ASSERT_NE(button, nullptr) << name;
        QTest::mouseClick(button, Qt::LeftButton);
    }
    QString replyLine() const { return form->findChild<QLabel*>(QStringLiteral("Lbl_Reply"))->text(); }

    QTemporaryDir registryDir;
    std::unique_ptr<ComponentLoader> loader;
    SimProcess sim;
    // One operand of the simulator's memory, or -1 when it refused.
    int simValue(const char* type, int operand) {
        const std::vector<int> values = sim.get(QString::fromLatin1(type), operand);
        return values.empty() ? -1 : values.front();
    }
    std::unique_ptr<dravik::Form1> form;
};

TEST_F(DravikOnSim, PollsAndTheButtonsReachTheController) {
    // The continuous read shows the counting registers, and they move.
    ASSERT_TRUE(waitFor([&] { return form->label1(10)->text().startsWith(QLatin1String("DR10= ")); }, 5000));
    const QString first = form->label1(10)->text();
    ASSERT_TRUE(waitFor([&] { return form->label1(10)->text() != first; }, 5000));

    click("SET");
    ASSERT_TRUE(waitFor([&] { return replyLine() == QLatin1String("SET_Q / 0 / q / 0 / "); }, 5000));
    EXPECT_EQ(simValue("y", 5), 1);

    click("RST");
    ASSERT_TRUE(waitFor([&] { return replyLine() == QLatin1String("RST_Q / 0 / q / 0 / "); }, 5000));
    EXPECT_EQ(simValue("y", 5), 0);

    auto* scroll = form->findChild<QScrollBar*>(QStringLiteral("HScroll1"));
    ASSERT_NE(scroll, nullptr);
    // The value that Send writes to D15. D15 is left out of the counters, so the check below finds
    // it unchanged.
    scroll->setValue(4321);
    click("Send");
    ASSERT_TRUE(waitFor([&] { return replyLine() == QLatin1String("SEND / 0 / D / 0 / "); }, 5000));
    EXPECT_EQ(simValue("D", 15), 4321);

    // D0 to D9 hold 100 to 109, so after READDR label k should read "DRk= " followed by 100 + k,
    // for example "DR3= 103".
    ASSERT_EQ(sim.command("set D 0 100 101 102 103 104 105 106 107 108 109"), "ok");
    click("READDR");
    ASSERT_TRUE(
        waitFor([&] { return replyLine().startsWith(QLatin1String("Read_DR0-9 / 0 / D / 0 / ")); }, 5000));
    for (int k = 0; k < 10; ++k) {
        EXPECT_EQ(form->label1(k)->text(), QStringLiteral("DR%1= %2").arg(k).arg(100 + k));
    }
    // The continuous read goes on after the clicked commands.
    const QString now = form->label1(12)->text();
    EXPECT_TRUE(waitFor([&] { return form->label1(12)->text() != now; }, 5000));
}

} // namespace
