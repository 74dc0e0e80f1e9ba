#pragma once
// idec-sim as a child process: started with chosen options, its pseudo-terminal path read from its first
// line, its memory and faults driven through its command lines. Killed when the object goes.

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace varnok::test {

class SimProcess {
public:
    ~SimProcess() { stop(); }

    static QString path() {
        const QString dir = qEnvironmentVariable("VARNOK_TEST_BIN");
        if (!dir.isEmpty() && QFileInfo::exists(QDir(dir).filePath(QStringLiteral("idec-sim")))) {
            return QDir(dir).filePath(QStringLiteral("idec-sim"));
        }
        return QStringLiteral(IDEC_SIM_PATH);
    }

    // Starts the simulator; returns false (with `error`) when it did not come up.
    bool start(const QStringList& args, QString* error) {
        process_.start(path(), args);
        if (!process_.waitForStarted(5000)) {
            *error = QStringLiteral("cannot start ") + path();
            return false;
        }
        const QByteArray line = readLine();
        const QByteArray prefix = "idec-sim: listening on ";
        if (!line.startsWith(prefix)) {
            *error = QString::fromLocal8Bit(line + process_.readAllStandardError());
            return false;
        }
        pty_ = QString::fromLocal8Bit(line.mid(prefix.size()));
        return true;
    }

    void stop() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

    QString pty() const { return pty_; }

    // One command line, answered by one line ("ok ..." or "error ...").
    QByteArray command(const QByteArray& line) {
        process_.write(line + '\n');
        process_.waitForBytesWritten(1000);
        return readLine();
    }

    // The value of one operand ("get D 15" gives 1000), or -1.
    long long get(const QByteArray& what) {
        const QByteArray answer = command("get " + what);
        if (!answer.startsWith("ok ")) {
            return -1;
        }
        return answer.mid(3).split(' ').value(0).toLongLong();
    }

private:
    QByteArray readLine(int timeoutMs = 5000) {
        QElapsedTimer clock;
        clock.start();
        while (!process_.canReadLine() && clock.elapsed() < timeoutMs) {
            process_.waitForReadyRead(20);
        }
        return process_.readLine().trimmed();
    }

    QProcess process_;
    QString pty_;
};

} // namespace varnok::test
