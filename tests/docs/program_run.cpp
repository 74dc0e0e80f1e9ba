/*
 * Holds a fixed table of the project's programs, helpers that read files of the source tree, and a
 * helper that runs one built program as a child process. programs() builds its list once, on the
 * first call, and program() searches it by name. runProgram puts Qt on its offscreen platform and
 * points VARNOK_REGISTRY at a file that does not exist. It writes the input, closes standard
 * input, calls the caller's hook, and waits. Then it puts how the program ended and what it
 * printed into one ProgramRun.
 */
#include "program_run.h"

#include <QFile>
#include <QProcessEnvironment>

namespace varnok::test {

const QList<ProgramInfo>& programs() {
    // A function-local static, built once and shared by every caller. Each path comes from a
    // VARNOK_PROGRAM_<name> macro, so a program added here needs that macro defined when this file
    // is compiled.
    static const QList<ProgramInfo> all{
        {QStringLiteral("varnok"), QStringLiteral(VARNOK_PROGRAM_varnok), QStringLiteral("cli/varnok.1"),
         QStringLiteral("cli")},
        {QStringLiteral("idec-sim"), QStringLiteral(VARNOK_PROGRAM_idec_sim),
         QStringLiteral("sim/idec-sim.1"), QStringLiteral("sim")},
        {QStringLiteral("varnok-gateway"), QStringLiteral(VARNOK_PROGRAM_varnok_gateway),
         QStringLiteral("gateway/varnok-gateway.1"), QStringLiteral("gateway")},
        {QStringLiteral("varnok-designer"), QStringLiteral(VARNOK_PROGRAM_varnok_designer),
         QStringLiteral("designer/varnok-designer.1"), QStringLiteral("designer")},
        {QStringLiteral("Dravik"), QStringLiteral(VARNOK_PROGRAM_Dravik), QStringLiteral("testapp/Dravik.1"),
         QStringLiteral("testapp")},
    };
    return all;
}

const ProgramInfo& program(const QString& name) {
    for (const ProgramInfo& p : programs()) {
        if (p.name == name) {
            return p;
        }
    }
    // An unknown name gets this default-constructed entry instead of a failure, so the caller
    // receives empty fields rather than an error.
    static const ProgramInfo none;
    return none;
}

QString sourcePath(const QString& relative) {
    // Plain concatenation with no normalising, so sourcePath(QString()) gives the tree's root with
    // a trailing slash; source_tree_test uses that as its base for relative paths.
    return QStringLiteral(VARNOK_SOURCE_DIR "/") + relative;
}

QString sourceText(const QString& relative) {
    QFile file(sourcePath(relative));
    // A missing file and an unreadable file both give an empty string, just as an empty file does.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

ProgramRun runProgram(const QString& path, const QStringList& arguments, int timeoutMs,
                      const QByteArray& input, const std::function<void(QProcess&)>& whileRunning) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // An empty component registry: the windowed programs take the control library beside them.
    environment.insert(QStringLiteral("VARNOK_REGISTRY"), QStringLiteral("/nonexistent/components.reg"));
    process.setProcessEnvironment(environment);
    process.start(path, arguments);
    ProgramRun run;
    // A failed start returns the defaults (finished false, exitCode -1) with QProcess's
    // description in err.
    if (!process.waitForStarted(10000)) {
        run.err = process.errorString();
        return run;
    }
    if (!input.isEmpty()) {
        process.write(input);
    }
    // Standard input is closed even when there is no input, so a program reading until end of file
    // goes on instead of waiting out the timeout.
    process.closeWriteChannel();
    // The hook runs before the wait, so whatever it does happens while the program runs.
    if (whileRunning) {
        whileRunning(process);
    }
    run.finished = process.waitForFinished(timeoutMs);
    // A program still running at the deadline is killed and given five seconds to be reaped. On
    // Unix the kill is SIGKILL (9), so its exitCode below becomes 128 + 9 = 137.
    if (!run.finished) {
        process.kill();
        process.waitForFinished(5000);
    }
    // QProcess gives the signal's number as the exit code of a program that a signal ended.
    run.exitCode =
        process.exitStatus() == QProcess::CrashExit ? 128 + process.exitCode() : process.exitCode();
    // Output is collected only after the program has ended, so it stays buffered in the QProcess
    // until then.
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

} // namespace varnok::test
