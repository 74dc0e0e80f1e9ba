#pragma once
// idec-sim as a child process for tests: started with chosen options, its pseudo-terminal (or --link path)
// as the serial device, its command lines on standard input, and stopped (or killed) by the test.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <vector>

namespace varnok::test {

// A program of the project next to the test programs (VARNOK_TEST_BIN), else `builtPath`, where this build
// made it.
QString testProgram(const QString& name, const QString& builtPath);
// The simulator program, found as above.
QString simProgram();

class SimProcess {
public:
    SimProcess() = default;
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Starts the simulator and waits for its "listening on" line. False with `error` filled on failure.
    bool start(const QStringList& arguments, QString* error);
    // The pseudo-terminal the simulator listens on.
    QString device() const { return device_; }
    // Its taps, when started with --tap (both directions) or --tap-pair (commands, replies).
    QString tap() const { return tap_; }
    QString tapCommands() const { return tapCommands_; }
    QString tapReplies() const { return tapReplies_; }
    bool running() const { return process_.state() != QProcess::NotRunning; }
    qint64 pid() const { return process_.processId(); }

    // One command line; returns its answer line ("ok ..." or "error ..."), empty when none came.
    QString command(const QString& line);
    // The values of `count` operands from `operand` ("get"); empty when the simulator refused.
    std::vector<int> get(const QString& target, int operand, int count = 1);

    // Ends the simulator the hard way (SIGKILL): no clean-up of its own, its end of the line just vanishes.
    void kill();
    // Ends it cleanly ("quit"; terminate and kill if it does not go).
    void stop();

private:
    // The next line of the simulator's output, trimmed; empty when none comes.
    QByteArray nextLine();

    QProcess process_;
    QString device_;
    QString tap_;
    QString tapCommands_;
    QString tapReplies_;
};

} // namespace varnok::test
