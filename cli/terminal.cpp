/*
 * Writes text to standard output and standard error as UTF-8, flushing after each write, and
 * reports whether those streams are terminals and how wide the output one is. It also turns SIGINT
 * and SIGTERM into a Qt signal through a self-pipe: the handler only writes a byte, and a socket
 * notifier on the read end drains the pipe in the event loop and emits interrupted. The pipe and
 * the previous handlers live at file scope, where the handler can reach them.
 */
#include "cli/terminal.h"

#include <QByteArray>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace varnok::cli {

namespace {

int interruptPipe[2] = {-1, -1};
struct sigaction previousInt {};
struct sigaction previousTerm {};

void onSignal(int) {
    // The handler can interrupt code that is about to read errno, and write may change it, so the
    // value is restored.
    const int saved = errno;
    const char byte = 1;
    // The pipe is non-blocking, so when it is full the byte is dropped; a byte already pending
    // wakes the notifier anyway.
    [[maybe_unused]] const ssize_t n = ::write(interruptPipe[1], &byte, 1);
    errno = saved;
}

void write(std::FILE* stream, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fflush(stream);
}

void messageHandler(QtMsgType, const QMessageLogContext& context, const QString& message) {
    // Messages of the varnok.line category are the line trace and get the "trace" prefix; all
    // others get "varnok:".
    if (context.category && qstrcmp(context.category, "varnok.line") == 0) {
        write(stderr, QStringLiteral("trace %1\n").arg(message));
    } else {
        write(stderr, QStringLiteral("varnok: %1\n").arg(message));
    }
}

} // namespace

void writeOut(const QString& text) {
    write(stdout, text);
}

void writeOut(const std::string& utf8) {
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    std::fflush(stdout);
}

void writeErr(const QString& text) {
    write(stderr, text);
}

bool stdoutIsTerminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

bool stderrIsTerminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

int terminalWidth() {
    winsize size{};
    // A column count of zero is treated like a failed call.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

void installMessageHandler() {
    qInstallMessageHandler(messageHandler);
}

InterruptWatcher::InterruptWatcher(QObject* parent) : QObject(parent) {
    // If the pipe cannot be made, no handler is installed and notifier_ stays null, which the
    // destructor checks.
    if (::pipe2(interruptPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    notifier_ = new QSocketNotifier(interruptPipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        char buffer[16];
        // Reading until the non-blocking pipe is empty means several signals before the loop turns
        // produce one interrupted.
        while (::read(interruptPipe[0], buffer, sizeof buffer) > 0) {
        }
        emit interrupted();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls interrupted by the signal resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &previousInt);
    ::sigaction(SIGTERM, &action, &previousTerm);
}

InterruptWatcher::~InterruptWatcher() {
    if (!notifier_) {
        return;
    }
    ::sigaction(SIGINT, &previousInt, nullptr);
    ::sigaction(SIGTERM, &previousTerm, nullptr);
    delete notifier_;
    ::close(interruptPipe[0]);
    ::close(interruptPipe[1]);
    interruptPipe[0] = interruptPipe[1] = -1;
}

} // namespace varnok::cli
