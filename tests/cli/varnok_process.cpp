/*
 * Runs the varnok program as a child process and collects its end state and output, masks the
 * parts of its text that change from run to run, and drives an idec-sim SimProcess through text
 * commands. VarnokOnSim::run puts "-p" and the simulator's device right after the command.
 */
#include "varnok_process.h"

#include <QRegularExpression>

namespace varnok::test {

QString varnokProgram() {
    return testProgram(QStringLiteral("varnok"), QStringLiteral(VARNOK_PATH));
}

VarnokRun runVarnok(const QStringList& arguments, int timeoutMs, const QProcessEnvironment& environment) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(varnokProgram(), arguments);
    VarnokRun run;
    // If the program never starts, only err is set; finished stays false and exitCode stays -1.
    if (!process.waitForStarted(10000)) {
        run.err = process.errorString();
        return run;
    }
    process.closeWriteChannel();
    run.finished = process.waitForFinished(timeoutMs);
    if (!run.finished) {
        // Kill, then a bounded wait, so the exit status and buffered output can still be read;
        // finished stays false.
        process.kill();
        process.waitForFinished(5000);
    }
    run.crashed = process.exitStatus() == QProcess::CrashExit;
    run.exitCode = process.exitCode();
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

QString Masked(const QString& text) {
    static const QRegularExpression timestamp(
        QStringLiteral(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))"));
    static const QRegularExpression latency(QStringLiteral(R"("latency_ms":\d+\.\d{3})"));
    QString out = text;
    out.replace(timestamp, QStringLiteral("TIMESTAMP"));
    out.replace(latency, QStringLiteral("\"latency_ms\":L"));
    return out;
}

int framesSeen(SimProcess& sim) {
    static const QRegularExpression frames(QStringLiteral(R"(^ok frames=(\d+) )"));
    const QRegularExpressionMatch m = frames.match(sim.command(QStringLiteral("stats")));
    // -1 when the stats reply does not begin "ok frames=<n> ".
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

void VarnokOnSim::start(const QStringList& simArguments) {
    QString error;
    ASSERT_TRUE(sim.start(simArguments, &error)) << error.toStdString();
}

VarnokRun VarnokOnSim::run(const QString& command, const QStringList& arguments, int timeoutMs) {
    return runVarnok(QStringList{command, QStringLiteral("-p"), sim.device()} + arguments, timeoutMs);
}

void VarnokOnSim::set(const QString& target, int operand, const QList<int>& values) {
    // For example, set("D", 10, {1, 2}) sends "set D 10 1 2".
    QString line = QStringLiteral("set %1 %2").arg(target).arg(operand);
    for (const int v : values) {
        line += QStringLiteral(" %1").arg(v);
    }
    // On failure, ASSERT_TRUE returns only from this helper; the calling test runs on.
    ASSERT_TRUE(sim.command(line).startsWith(QLatin1String("ok"))) << line.toStdString();
}

} // namespace varnok::test
