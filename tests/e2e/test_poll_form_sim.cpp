// The example whose window is a form drawn in Qt Designer (uic's code holding the control), run as a
// program on the offscreen platform against the simulated controller: its reads arrive through the
// control's Qt signals.

#include "sim_process.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>

using varnok::test::SimProcess;
using varnok::test::testProgram;

namespace {

// Runs the example until it ends by itself; its standard output lines, or nothing when it failed.
struct ProgramRun {
    int exitCode = -1;
    QStringList lines;
    QString errors;
};

ProgramRun runPollForm(const QString& device, const QStringList& arguments) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VARNOK_COM1"), device);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(environment);
    process.start(testProgram(QStringLiteral("poll_form"), QStringLiteral(POLL_FORM_PATH)), arguments);
    ProgramRun run;
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        run.errors = QStringLiteral("poll_form did not end");
        return run;
    }
    run.exitCode = process.exitCode();
    run.lines =
        QString::fromLocal8Bit(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    run.errors = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

TEST(PollFormOnSim, ReceivesItsReadsThroughQtSignals) {
    SimProcess sim;
    QString error;
    ASSERT_TRUE(sim.start({}, &error)) << error.toStdString();
    ASSERT_EQ(sim.command(QStringLiteral("set D 10 1 2 3 4 5 6 7 8 9 65535")), QStringLiteral("ok"));

    const ProgramRun first = runPollForm(sim.device(), {QStringLiteral("1")});
    ASSERT_EQ(first.exitCode, 0) << first.errors.toStdString();
    EXPECT_EQ(first.lines, QStringList({"D10=1 D11=2 D12=3 D13=4 D14=5 D15=6 D16=7 D17=8 D18=9 D19=65535"}));

    // Each next read starts from the signal that the control is idle again.
    const ProgramRun three = runPollForm(sim.device(), {QStringLiteral("3")});
    ASSERT_EQ(three.exitCode, 0) << three.errors.toStdString();
    EXPECT_EQ(three.lines, QStringList(3, first.lines.value(0)));
    sim.stop();
}

TEST(PollFormOnSim, SaysWhyWhenComOneDoesNotOpen) {
    const ProgramRun run = runPollForm(QStringLiteral("/nonexistent/tty"), {QStringLiteral("1")});
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_TRUE(run.errors.contains(QLatin1String("error 8010"))) << run.errors.toStdString();
    EXPECT_TRUE(run.lines.isEmpty());
}

} // namespace
