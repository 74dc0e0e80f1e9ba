/*
 * Runs the simulator as a child process and talks to it line by line over its standard streams.
 * start reads the first output line for the device path, and then one more line each for the tap
 * and the tap pair when those options were given. command writes one line to standard input and
 * reads one answer line, and get parses such an answer into numbers. stop and kill end the child,
 * and the destructor calls stop. Every read waits on the child's output with a timeout, so a
 * silent simulator gives empty results or a failed start.
 */
#include "sim_process.h"

#include <QDir>
#include <QFileInfo>

namespace varnok::test {

// An existing file in VARNOK_TEST_BIN wins. An unset variable or a missing file falls back to the
// build path, which is not checked for existence.
QString testProgram(const QString& name, const QString& builtPath) {
    const QString dir = qEnvironmentVariable("VARNOK_TEST_BIN");
    if (!dir.isEmpty()) {
        const QString path = QDir(dir).filePath(name);
        if (QFileInfo::exists(path)) {
            return path;
        }
    }
    return builtPath;
}

QString simProgram() {
    return testProgram(QStringLiteral("idec-sim"), QStringLiteral(IDEC_SIM_PATH));
}

SimProcess::~SimProcess() {
    // A simulator still running when the object goes is ended cleanly, also after a failed
    // assertion.
    stop();
}

bool SimProcess::start(const QStringList& arguments, QString* error) {
    // Standard error is kept apart, so the first line read is the listening line; error output is
    // read only when that line never comes.
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.start(simProgram(), arguments);
    if (!process_.waitForStarted(10000)) {
        *error = QStringLiteral("cannot start %1: %2").arg(simProgram(), process_.errorString());
        return false;
    }
    const QByteArray prefix("idec-sim: listening on ");
    // Waits in 10-second steps for a whole line. A silence that long fails the start and stops the
    // child.
    while (!process_.canReadLine()) {
        if (!process_.waitForReadyRead(10000)) {
            *error = QStringLiteral("no listening line: %1")
                         .arg(QString::fromLocal8Bit(process_.readAllStandardError()));
            stop();
            return false;
        }
    }
    const QByteArray line = process_.readLine().trimmed();
    if (!line.startsWith(prefix)) {
        *error = QStringLiteral("unexpected first line: %1").arg(QString::fromLocal8Bit(line));
        stop();
        return false;
    }
    // The device is the rest of the line after the prefix: "idec-sim: listening on /dev/pts/7"
    // gives "/dev/pts/7".
    device_ = QString::fromLocal8Bit(line.mid(prefix.size()));
    // The taps' lines follow, in the order of their options' meaning: the tap, then the pair.
    if (arguments.contains(QStringLiteral("--tap"))) {
        // The tap path is the last space-separated word. When no line comes, nextLine gives an
        // empty array and tap_ stays empty.
        const QByteArray tap = nextLine();
        tap_ = QString::fromLocal8Bit(tap.mid(tap.lastIndexOf(' ') + 1));
    }
    if (arguments.contains(QStringLiteral("--tap-pair"))) {
        // The pair line ends with the commands path and then the replies path. A line of fewer
        // than two words leaves both empty.
        const QList<QByteArray> words = nextLine().split(' ');
        if (words.size() >= 2) {
            tapCommands_ = QString::fromLocal8Bit(words[words.size() - 2]);
            tapReplies_ = QString::fromLocal8Bit(words.last());
        }
    }
    return true;
}

QByteArray SimProcess::nextLine() {
    // The same wait as in start, but a timeout gives an empty line instead of a failure.
    while (!process_.canReadLine()) {
        if (!process_.waitForReadyRead(10000)) {
            return {};
        }
    }
    return process_.readLine().trimmed();
}

QString SimProcess::command(const QString& line) {
    if (!running()) {
        return {};
    }
    // Each command is one Latin-1 line. The answer is the next complete output line, and an empty
    // string comes back when none arrives within 10 seconds.
    process_.write(line.toLatin1() + '\n');
    process_.waitForBytesWritten(5000);
    while (!process_.canReadLine()) {
        if (!process_.waitForReadyRead(10000)) {
            return {};
        }
    }
    return QString::fromLatin1(process_.readLine().trimmed());
}

std::vector<int> SimProcess::get(const QString& target, int operand, int count) {
    // The answer must be "ok" followed by exactly `count` words. For "get D 10 3", the answer "ok
    // 171 258 0" gives {171, 258, 0}, and any other shape gives an empty vector.
    const QString answer = command(QStringLiteral("get %1 %2 %3").arg(target).arg(operand).arg(count));
    const QStringList words = answer.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.size() != count + 1 || words[0] != QLatin1String("ok")) {
        return {};
    }
    std::vector<int> values;
    for (int k = 1; k < words.size(); ++k) {
        // toInt gives 0 for a word that is not a number, so such a word cannot be told apart from
        // a real zero.
        values.push_back(words[k].toInt());
    }
    return values;
}

void SimProcess::kill() {
    // Does nothing when the child has already ended.
    if (running()) {
        process_.kill();
        process_.waitForFinished(10000);
    }
}

void SimProcess::stop() {
    if (!running()) {
        return;
    }
    // Asks for a clean end first and closes standard input, then escalates: terminate after 3 s,
    // and kill after another 3 s.
    process_.write("quit\n");
    process_.closeWriteChannel();
    if (!process_.waitForFinished(3000)) {
        process_.terminate();
        if (!process_.waitForFinished(3000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
}

} // namespace varnok::test
