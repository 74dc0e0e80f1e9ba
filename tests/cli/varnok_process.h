#pragma once
// The built varnok program as a child process for tests, and idec-sim beside it as its controller.

#include "sim_process.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

namespace varnok::test {

// The program next to the test programs (VARNOK_TEST_BIN), else the one this build made.
QString varnokProgram();

// What one run of the program left behind.
struct VarnokRun {
    bool finished = false; // false: it had to be killed
    int exitCode = -1;
    bool crashed = false;
    QString out;
    QString err;
};

// Runs varnok with these arguments and waits up to `timeoutMs` for it to end.
VarnokRun runVarnok(const QStringList& arguments, int timeoutMs = 15000,
                    const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

// Text with the variable parts replaced: ISO-8601 timestamps by TIMESTAMP, latencies by L.
QString Masked(const QString& text);

// The simulator's frame count ("stats"), or -1.
int framesSeen(SimProcess& sim);

// A test with idec-sim running; start() with the simulator's options.
class VarnokOnSim : public ::testing::Test {
protected:
    void TearDown() override { sim.stop(); }
    void start(const QStringList& simArguments = {});
    // Runs varnok with "-p <simulator>" after the command.
    VarnokRun run(const QString& command, const QStringList& arguments, int timeoutMs = 15000);
    // Sets operands in the simulator ("set" command) and checks that it took them.
    void set(const QString& target, int operand, const QList<int>& values);

    SimProcess sim;
};

} // namespace varnok::test
