#pragma once
// The project's programs as child processes for the documentation and message tests: where each is built,
// where its manual page and sources lie, and one run with what it printed and how it ended.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <functional>

namespace varnok::test {

struct ProgramInfo {
    QString name;         // "varnok"
    QString path;         // the built program
    QString manPage;      // its manual page in the source tree, relative to it ("cli/varnok.1")
    QString sourceFolder; // the folder of its own sources ("cli")
};

// Every program the project installs.
const QList<ProgramInfo>& programs();
const ProgramInfo& program(const QString& name);

// A file of the source tree by its path relative to the tree; empty when it cannot be read.
QString sourceText(const QString& relative);
QString sourcePath(const QString& relative);

struct ProgramRun {
    bool finished = false; // false: it had to be killed
    int exitCode = -1;     // as a shell reports it: 128 + the signal's number when a signal ended it
    QString out;
    QString err;
};

// Runs `path` with `arguments` on Qt's offscreen platform, `input` on its standard input, and waits up to
// `timeoutMs` for it to end. `whileRunning`, when given, is called once the program has started.
ProgramRun runProgram(const QString& path, const QStringList& arguments, int timeoutMs = 15000,
                      const QByteArray& input = {}, const std::function<void(QProcess&)>& whileRunning = {});

} // namespace varnok::test
