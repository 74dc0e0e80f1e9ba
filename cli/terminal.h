#pragma once
// The program's side of the terminal: output streams, whether they are terminals, the terminal's width,
// Ctrl-C as an event, and where Qt's messages (the line trace among them) go.

#include <QObject>
#include <QString>
#include <string>

class QSocketNotifier;

namespace varnok::cli {

// Writes text to standard output or standard error, UTF-8, and flushes.
void writeOut(const QString& text);
void writeOut(const std::string& utf8);
void writeErr(const QString& text);

bool stdoutIsTerminal();
bool stderrIsTerminal();
// Columns of the terminal on standard output; 80 when it does not say.
int terminalWidth();

// Qt's messages go to standard error as they are, the line trace included, whatever the system's logging.
void installMessageHandler();

// SIGINT and SIGTERM as a signal of the event loop, from the moment it is made until it is destroyed.
class InterruptWatcher : public QObject {
    Q_OBJECT
public:
    explicit InterruptWatcher(QObject* parent = nullptr);
    ~InterruptWatcher() override;

signals:
    void interrupted();

private:
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace varnok::cli
