/*
 * Runs the simulated controller on a pseudo-terminal, with a command interface on standard input.
 * start opens the master, holds the far end open, may link a path to it, and sets socket notifiers
 * on the master, standard input and a signal pipe. Bytes read from the master pass through
 * assembler_ into handleFrame, which may echo a frame, refuse it within the turnaround, or get
 * controller_'s answer and have planner_ turn it into bytes with due times in out_. flush writes
 * what is due and sets one timer for the next byte; lineFree_, the last reply's end, ties
 * turnaround to pacing.
 */
#include "sim/sim_app.h"

#include "core/messages.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#ifdef Q_OS_LINUX
#include <sys/timerfd.h>
#endif

namespace idecsim {

namespace {

// Bound on the bytes waiting in out_; past it handleFrame clears the whole queue.
constexpr int Max_Queued_Bytes = 256 * 1024;
// A standard-input line that grows beyond this without a newline is thrown away and answered with
// one error line.
constexpr int Max_Command_Line = 64 * 1024;
// Most operands that one get command reads.
constexpr int Max_Get_Count = 1000;

// Write end filled by onSignal, read end watched by signalNotifier_; it is global because a signal
// handler gets no object.
int signalPipe[2] = {-1, -1};

// Only writes one byte; the event loop, not the handler, then ends the program through the pipe's
// notifier. A failed write is ignored.
void onSignal(int) {
    const char byte = 1;
    const ssize_t ignored = ::write(signalPipe[1], &byte, 1);
    (void)ignored;
}

// Frame start times, the due times in out_ and lineFree_ all use this scale, nanoseconds on the
// steady clock, so they compare directly.
std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// "[DEV:]LETTER": the device (default: the first simulated one) and the letter.
bool parseTarget(const QString& text, const std::set<int>& devices, int& device, char& letter) {
    // Example with devices {0, 3}: "3:D" gives device 3 and 'D'; "D" gives device 0, the smallest,
    // as std::set keeps its order; "5:D" and "DD" fail. 'A' is accepted beside the word and bit
    // letters. A character above 0x7F is refused before the cast to char.
    QString target = text;
    device = *devices.begin();
    const int colon = target.indexOf(QLatin1Char(':'));
    if (colon >= 0) {
        bool ok = false;
        device = target.left(colon).toInt(&ok);
        if (!ok || devices.count(device) == 0) {
            return false;
        }
        target = target.mid(colon + 1);
    }
    if (target.size() != 1 || target[0].unicode() > 0x7F) {
        return false;
    }
    letter = char(target[0].unicode());
    return letter == 'A' || areaOf(letter) >= 0 || bitAreaOf(letter) >= 0;
}

// Base 0 follows the C convention, so "0x1F" reads as 31 and a leading 0 means octal; max is 1 for
// bit letters and 0xFFFF for words.
bool parseValue(const QString& text, unsigned max, unsigned& value) {
    bool ok = false;
    value = text.toUInt(&ok, 0);
    return ok && value <= max;
}

// Same range as the rate options of the command line: 0 to 1, both ends included.
bool parseRate(const QString& text, double& rate) {
    bool ok = false;
    rate = text.toDouble(&ok);
    return ok && rate >= 0.0 && rate <= 1.0;
}

} // namespace

bool parseCounters(const QString& text, std::vector<CounterRange>& out) {
    // The back-reference \1 lets the last operand repeat the first letter but no other: "D10-D19"
    // and "D10-19" match, "D10-M19" does not. Bit letters and "A" are not in the class; "D5" alone
    // is a range of one word.
    static const QRegularExpression pattern(QStringLiteral("^([WXYMORDTCctL])(\\d+)(?:-\\1?(\\d+))?$"));
    std::vector<CounterRange> ranges;
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const auto match = pattern.match(part.trimmed());
        if (!match.hasMatch()) {
            return false;
        }
        CounterRange range;
        range.area = areaOf(match.captured(1).at(0).toLatin1());
        range.first = match.captured(2).toInt();
        range.last = match.captured(3).isEmpty() ? range.first : match.captured(3).toInt();
        // A last operand below the first, as in "D19-D10", or beyond the area fails the whole
        // text.
        if (range.last < range.first || range.last >= areaSize(range.area)) {
            return false;
        }
        ranges.push_back(range);
    }
    // Text of only commas, or nothing, gives no range and fails.
    if (ranges.empty()) {
        return false;
    }
    // Ranges are gathered first and appended only when every part parsed, so out is unchanged on
    // failure.
    out.insert(out.end(), ranges.begin(), ranges.end());
    return true;
}

// Each character must lie from 0x21 to 0x7E: printable ASCII without the space.
bool validErrorCode(const QString& code) {
    return code.size() == 2 && code[0].unicode() > 0x20 && code[0].unicode() < 0x7F &&
           code[1].unicode() > 0x20 && code[1].unicode() < 0x7F;
}

// Empty parts are not skipped, so "1,,2" fails on the empty one; a repeated number such as "1,1"
// counts once. out is replaced only when every part is a number from 0 to 255.
bool parseDevices(const QString& text, std::set<int>& out) {
    std::set<int> devices;
    for (const QString& part : text.split(QLatin1Char(','))) {
        bool ok = false;
        const int device = part.trimmed().toInt(&ok);
        if (!ok || device < 0 || device > 255) {
            return false;
        }
        devices.insert(device);
    }
    out = devices;
    return !out.empty();
}

// The planner gets its own copy of faults and line; later fault commands change planner_.faults,
// not options_.faults. On Linux a timerfd set to an absolute nanosecond time is the send timer;
// sendTimer_, which counts whole milliseconds, serves when timerfd_create fails.
SimApp::SimApp(const Options& options, QObject* parent)
    : QObject(parent), options_(options), controller_(options.devices), planner_(options.seed) {
    controller_.setReadOnly(options_.readOnly);
    planner_.faults = options_.faults;
    planner_.line = options_.line;
    sendTimer_.setSingleShot(true);
    sendTimer_.setTimerType(Qt::PreciseTimer);
    connect(&sendTimer_, &QTimer::timeout, this, &SimApp::flush);
#ifdef Q_OS_LINUX
    sendTimerFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (sendTimerFd_ >= 0) {
        sendTimerNotifier_ = std::make_unique<QSocketNotifier>(sendTimerFd_, QSocketNotifier::Read);
        connect(sendTimerNotifier_.get(), &QSocketNotifier::activated, this, [this] {
            std::uint64_t expirations = 0;
            // Reading the 8-byte expiration count empties the timerfd; left unread, it stays
            // readable and the notifier would fire again at once.
            const ssize_t ignored = ::read(sendTimerFd_, &expirations, sizeof expirations);
            (void)ignored;
            flush();
        });
    }
#endif
    tickTimer_.setTimerType(Qt::PreciseTimer);
    connect(&tickTimer_, &QTimer::timeout, this, &SimApp::onTick);
}

// The notifiers go first, before the descriptors they watch are closed.
SimApp::~SimApp() {
    readNotifier_.reset();
    writeNotifier_.reset();
    sendTimerNotifier_.reset();
    if (sendTimerFd_ >= 0) {
        ::close(sendTimerFd_);
    }
    removeLink();
    if (master_ >= 0) {
        ::close(master_);
    }
    if (slave_ >= 0) {
        ::close(slave_);
    }
}

bool SimApp::start(QString& error) {
    // grantpt and unlockpt must follow posix_openpt before the far end can be opened by its name.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        error = QStringLiteral("cannot open a pseudo-terminal: %1")
                    .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    char name[256];
    if (::ptsname_r(master_, name, sizeof name) != 0) {
        error = QStringLiteral("cannot name the pseudo-terminal");
        return false;
    }
    slavePath_ = QString::fromLocal8Bit(name);
    // Holding the far end open keeps the near end usable while clients come and go (else reads fail with
    // EIO once the last client has closed it).
    slave_ = ::open(name, O_RDWR | O_NOCTTY);
    if (slave_ < 0) {
        error = QStringLiteral("cannot open %1: %2")
                    .arg(slavePath_, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // Raw mode on the far end keeps the line discipline from echoing or changing bytes, such as
    // the CR that ends a frame, until a client sets its own mode. The master is then made
    // nonblocking, which the read loop of onMasterReadable and the write loop of flush need to
    // stop on EAGAIN.
    termios raw{};
    if (::tcgetattr(slave_, &raw) == 0) {
        ::cfmakeraw(&raw);
        ::tcsetattr(slave_, TCSANOW, &raw);
    }
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);

    if (!options_.link.isEmpty()) {
        const QByteArray link = QFile::encodeName(options_.link);
        const QFileInfo info(options_.link);
        // A symbolic link at the path is replaced; any other file there is refused rather than
        // overwritten.
        if (info.isSymLink()) {
            ::unlink(link.constData()); // left behind by an earlier run
        } else if (info.exists()) {
            error = QStringLiteral("%1 exists and is not a symbolic link").arg(options_.link);
            return false;
        }
        if (::symlink(name, link.constData()) != 0) {
            error = QStringLiteral("cannot make the link %1: %2")
                        .arg(options_.link, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        // Set only once the link exists, so removeLink never deletes a path this run did not link.
        linkMade_ = true;
    }

    readNotifier_ = std::make_unique<QSocketNotifier>(master_, QSocketNotifier::Read);
    connect(readNotifier_.get(), &QSocketNotifier::activated, this, &SimApp::onMasterReadable);
    writeNotifier_ = std::make_unique<QSocketNotifier>(master_, QSocketNotifier::Write);
    // Left on, the write notifier would fire whenever the terminal can take bytes, even with
    // nothing to send; flush turns it on only when a write stopped short.
    writeNotifier_->setEnabled(false);
    connect(writeNotifier_.get(), &QSocketNotifier::activated, this, &SimApp::onMasterWritable);

    // Started in the background of a terminal ("idec-sim ... &"), a read of standard input would have the
    // terminal stop the simulator (SIGTTIN) as soon as the user types the next command: then it takes none.
    const bool backgroundOfTerminal = ::isatty(STDIN_FILENO) == 1 && ::tcgetpgrp(STDIN_FILENO) != ::getpgrp();
    if (!backgroundOfTerminal) {
        stdinNotifier_ = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
        connect(stdinNotifier_.get(), &QSocketNotifier::activated, this, &SimApp::onStdin);
    }

    // If the pipe cannot be made, the handlers are not installed and the signals keep their
    // default action.
    if (::pipe(signalPipe) == 0) {
        ::fcntl(signalPipe[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(signalPipe[1], F_SETFD, FD_CLOEXEC);
        signalNotifier_ = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
        // exit(0) only asks the event loop to return; main then returns, and the SimApp destructor
        // removes the link.
        connect(signalNotifier_.get(), &QSocketNotifier::activated, this, [] { QCoreApplication::exit(0); });
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGHUP, &action, nullptr);
    }
    // With SIGPIPE ignored, a write to a reader that is gone returns an error instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);

    // The tick timer runs only while there are counter ranges; otherwise the counter command
    // starts it later.
    if (!options_.counters.empty()) {
        tickTimer_.start(options_.tickMs);
    }
    return true;
}

void SimApp::removeLink() {
    if (!linkMade_) {
        return;
    }
    // Cleared first, so a second call does nothing. The check compares the link's target with the
    // absolute device path.
    linkMade_ = false;
    // Remove it only while it is still ours.
    if (QFileInfo(options_.link).symLinkTarget() == QFileInfo(slavePath_).absoluteFilePath()) {
        ::unlink(QFile::encodeName(options_.link).constData());
    }
}

// The master is nonblocking, so the loop reads until EAGAIN, feeding each chunk with the time of
// its read; a chunk may yield no frame or several, handled in order. A read error other than
// EAGAIN, EWOULDBLOCK or EINTR ends the event loop with 1. The closing flush sends whatever became
// due, echoes first of all.
void SimApp::onMasterReadable() {
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(master_, buffer, sizeof buffer);
        if (got > 0) {
            for (const auto& frame : assembler_.feed(buffer, int(got), nowNs())) {
                handleFrame(frame);
            }
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            logLine(QStringLiteral("read failed: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
            QCoreApplication::exit(1);
        }
        break;
    }
    flush();
}

bool SimApp::echoFrame(const FrameAssembler::Frame& frame) {
    QByteArray echo = frame.bytes;
    // collides draws from the planner for every echoed frame. The XOR flips bits 0x01 and 0x20 of
    // the middle byte: in an 18-byte frame byte 9 changes, e.g. '0' (0x30) becomes 0x11.
    const bool collided = planner_.collides();
    if (collided) {
        // Two senders at once: a character in the middle comes back changed.
        echo[echo.size() / 2] = char(echo[echo.size() / 2] ^ 0x21);
        ++collisions_;
    }
    // The echo crossed the line while the frame did: it is due now, ahead of any reply.
    const std::int64_t due = std::max(nowNs(), out_.empty() ? std::int64_t(0) : out_.back().second);
    // Taking the last queued due time keeps out_ ordered by due time, which flush needs, since it
    // stops at the first byte not yet due.
    for (const char c : echo) {
        out_.emplace_back(c, due);
    }
    if (options_.verbose) {
        logLine(QStringLiteral("echo %1%2")
                    .arg(printable(echo), collided ? QStringLiteral(" [collide]") : QString()));
    }
    return collided;
}

// Steps in order: count, echo, turnaround, addressing, fault decision, answer, drop, plan and
// queue. A garbled echo ends the frame before the turnaround check, and decide is called only for
// frames addressed to a simulated device.
void SimApp::handleFrame(const FrameAssembler::Frame& frame) {
    ++frames_;
    if (options_.echo && echoFrame(frame)) {
        return; // the controller heard a garbled frame: no reply
    }
    // Example: with --turnaround-ms 5 and a last reply due to end at 100 ms, a frame whose start
    // is 103 ms is refused and one at 105 ms is handled.
    if (options_.turnaroundMs > 0 &&
        frame.start < lineFree_ + std::int64_t(options_.turnaroundMs) * 1000000) {
        // Too soon after the last reply: the controller is not listening yet.
        ++early_;
        if (options_.verbose) {
            logLine(QStringLiteral("rx %1 tx none (within the turnaround)").arg(printable(frame.bytes)));
        }
        return;
    }
    const int device = controller_.addressed(frame.bytes);
    if (device < 0) {
        ++silent_;
        if (options_.verbose) {
            logLine(QStringLiteral("rx %1 tx none (not for a simulated device)").arg(printable(frame.bytes)));
        }
        return;
    }
    // An injected error replaces the controller's handling, so the request leaves memory as it
    // was; otherwise the controller carries it out, even when the reply is dropped below.
    const FaultDecision decision = planner_.decide();
    Answer answer;
    if (decision.error) {
        answer.silent = false;
        answer.errorCode = planner_.faults.errorCode;
        answer.reply = Controller::errorReply(device, answer.errorCode);
    } else {
        answer = controller_.handleFrame(frame.bytes);
    }
    // Counted before the drop check, so a dropped error reply counts in both errors and dropped.
    if (!answer.errorCode.isEmpty()) {
        ++errorReplies_;
    }
    if (decision.drop) {
        ++dropped_;
        if (options_.verbose) {
            logLine(QStringLiteral("rx %1 tx none [%2]").arg(printable(frame.bytes), decision.describe()));
        }
        return;
    }
    const std::int64_t now = nowNs();
    // plan turns the reply into bytes with one due time each, from the decision, the frame's start
    // and length, the present time and lineFree_.
    const PlannedReply planned =
        planner_.plan(answer.reply, decision, frame.start, int(frame.bytes.size()), now, lineFree_);
    if (out_.size() + planned.bytes.size() > std::size_t(Max_Queued_Bytes)) {
        // No one has been reading for a long time: forget what waits rather than grow without bound.
        out_.clear();
        // Echoes and replies still waiting are lost with the queue; overflows counts each
        // clearing.
        ++overflows_;
    }
    for (int i = 0; i < planned.bytes.size(); ++i) {
        out_.emplace_back(planned.bytes[i], planned.due[i]);
    }
    if (!planned.due.empty()) {
        // lineFree_ becomes the due time of the reply's last byte, the moment the turnaround check
        // measures from.
        lineFree_ = planned.due.back();
    }
    // Counts every reply queued, delayed, split, noisy or corrupted ones included.
    ++replies_;
    if (options_.verbose) {
        const QString faults = decision.describe();
        logLine(QStringLiteral("rx %1 tx %2%3")
                    .arg(printable(frame.bytes), printable(planned.bytes),
                         faults.isEmpty() ? QString() : QStringLiteral(" [%1]").arg(faults)));
    }
}

// Called after reads, from the send timer and when the terminal takes bytes again. Sends the
// leading run of bytes whose due time has passed; a write may take fewer, and only what was
// written leaves out_. With bytes left and the terminal not full, the timer is set to the next
// byte's due time, so one timer serves the whole queue.
void SimApp::flush() {
    if (out_.empty()) {
        return;
    }
    const std::int64_t now = nowNs();
    QByteArray ready;
    for (const auto& [byte, due] : out_) {
        // out_ is ordered by due time, so the first byte not yet due ends the run.
        if (due > now) {
            break;
        }
        ready += byte;
    }
    int written = 0;
    while (written < ready.size()) {
        const ssize_t n = ::write(master_, ready.constData() + written, std::size_t(ready.size() - written));
        if (n > 0) {
            written += int(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // EAGAIN from a full terminal, or any other failure, stops the writes; the rest stays
            // queued.
            break;
        }
    }
    out_.erase(out_.begin(), out_.begin() + written);
    if (written < ready.size()) {
        // The pseudo-terminal is full: go on when it takes bytes again.
        writeNotifier_->setEnabled(true);
        return;
    }
    if (!out_.empty()) {
        armSendTimer(out_.front().second);
    }
}

void SimApp::armSendTimer(std::int64_t due) {
#ifdef Q_OS_LINUX
    if (sendTimerFd_ >= 0) {
        // Absolute on the clock nowNs() reads (steady_clock is CLOCK_MONOTONIC); a moment already past fires
        // at once. A zero time would disarm the timer, so the earliest moment is 1 ns.
        itimerspec when{};
        due = std::max<std::int64_t>(due, 1);
        // Example: a due time of 5300000000 ns becomes 5 s and 300000000 ns.
        when.it_value.tv_sec = time_t(due / 1000000000);
        when.it_value.tv_nsec = long(due % 1000000000);
        if (::timerfd_settime(sendTimerFd_, TFD_TIMER_ABSTIME, &when, nullptr) == 0) {
            return;
        }
    }
#endif
    // The wait is rounded up to whole milliseconds so the timer never fires early: 1.2 ms left
    // gives (1200000 + 999999) / 1000000 = 2 ms, and a due time already past gives 0.
    const std::int64_t wait = due - nowNs();
    sendTimer_.start(int(std::max<std::int64_t>(0, (wait + 999999) / 1000000)));
}

void SimApp::onMasterWritable() {
    // Switched off first; flush switches it on again only if the terminal is still full.
    writeNotifier_->setEnabled(false);
    flush();
}

void SimApp::onTick() {
    for (const auto& range : options_.counters) {
        // A word in two overlapping ranges is passed to increment twice per tick.
        controller_.increment(range.area, range.first, range.last);
    }
}

// One read per notification. EINTR and EAGAIN wait for the next notification; end of input or
// another error turns the notifier off for good. Complete lines are answered in order; an
// unfinished tail stays in stdinBuffer_ for the next read.
void SimApp::onStdin() {
    char buffer[4096];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
        // End of input: the simulator keeps running without commands.
        stdinNotifier_->setEnabled(false);
        return;
    }
    if (got < 0) {
        return;
    }
    stdinBuffer_.append(buffer, int(got));
    for (;;) {
        const int newline = stdinBuffer_.indexOf('\n');
        if (newline < 0) {
            break;
        }
        // A CR before the newline stays in the line and is removed by simplified() in command.
        const QString line = QString::fromLatin1(stdinBuffer_.left(newline));
        stdinBuffer_.remove(0, newline + 1);
        // The newline that ends an overlong line arrives after the buffer was cleared, so the text
        // before it is only the line's tail: it gets one error and is not run.
        if (stdinOverlong_) {
            stdinOverlong_ = false;
            std::printf("error line too long\n");
            std::fflush(stdout);
            continue;
        }
        bool quit = false;
        const QString answer = command(line, quit);
        if (!answer.isEmpty()) {
            std::printf("%s\n", answer.toLatin1().constData());
            std::fflush(stdout);
        }
        // Lines after quit in the buffer are not run.
        if (quit) {
            QCoreApplication::exit(0);
            return;
        }
    }
    // Checked after the complete lines are taken out, so only an unfinished line over 64 KiB trips
    // it.
    if (stdinBuffer_.size() > Max_Command_Line) {
        stdinBuffer_.clear();
        stdinOverlong_ = true;
    }
}

// Returns one answer line, or an empty string for a blank line, which onStdin does not print. quit
// is set only by the quit command.
QString SimApp::command(const QString& line, bool& quit) {
    // simplified() collapses tabs, CR and repeated spaces, so words split on single spaces.
    const QStringList words = line.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty()) {
        return {};
    }
    const QString& verb = words[0];
    const auto bad = [](const QString& why) { return QStringLiteral("error ") + why; };

    if (verb == QLatin1String("get") || verb == QLatin1String("set")) {
        int device = 0;
        char letter = 0;
        if (words.size() < 3 || !parseTarget(words[1], controller_.devices(), device, letter)) {
            return bad(QStringLiteral("usage: %1 [DEV:]TYPE OPERAND %2")
                           .arg(verb, verb == QLatin1String("get") ? QStringLiteral("[COUNT]")
                                                                   : QStringLiteral("VALUE...")));
        }
        bool ok = false;
        const int operand = words[2].toInt(&ok);
        if (!ok || operand < 0) {
            return bad(QStringLiteral("bad operand"));
        }
        const bool bit = bitAreaOf(letter) >= 0;
        // The last operand of the letter's area, for the message when one is beyond it.
        const int last = bit ? areaSize(bitAreaOf(letter)) * 16 - 1
                             : areaSize(letter == 'A' ? areaOf('D') : areaOf(letter)) - 1;
        const auto beyond = [&](int operandNumber) {
            return bad(QStringLiteral("operand %1").arg(varnok::outOfRange(operandNumber, 0, last)));
        };
        if (verb == QLatin1String("get")) {
            int count = 1;
            if (words.size() > 3) {
                count = words[3].toInt(&ok);
                if (!ok || count < 1 || count > Max_Get_Count || words.size() > 4) {
                    return bad(QStringLiteral("bad count"));
                }
            }
            QString answer = QStringLiteral("ok");
            // Values are read one at a time; the first operand beyond the area ends the command
            // with an error, and none of the values read are shown.
            for (int k = 0; k < count; ++k) {
                std::uint16_t value = 0;
                if (!controller_.get(device, letter, operand + k, value)) {
                    return beyond(operand + k);
                }
                answer += QLatin1Char(' ') + QString::number(value);
            }
            return answer;
        }
        if (words.size() < 4) {
            return bad(QStringLiteral("no value"));
        }
        std::vector<std::uint16_t> values;
        // Every value is parsed before any is stored, so one bad value leaves memory unchanged.
        for (int k = 3; k < words.size(); ++k) {
            unsigned value = 0;
            if (!parseValue(words[k], bit ? 1u : 0xFFFFu, value)) {
                return bad(QStringLiteral("bad value %1").arg(varnok::echoed(words[k])));
            }
            values.push_back(std::uint16_t(value));
        }
        // The last operand is probed before any store, so a run past the end stores nothing: D
        // 49998 with three values fails on 50000.
        std::uint16_t probe = 0;
        if (!controller_.get(device, letter, operand + int(values.size()) - 1, probe)) {
            return beyond(operand + int(values.size()) - 1);
        }
        for (std::size_t k = 0; k < values.size(); ++k) {
            controller_.set(device, letter, operand + int(k), values[k]);
        }
        return QStringLiteral("ok");
    }

    if (verb == QLatin1String("fault")) {
        // fault off zeroes only the rates; delay-ms, split-ms and the error code keep their
        // values.
        if (words.size() == 2 && words[1] == QLatin1String("off")) {
            Faults& f = planner_.faults;
            f.drop = f.delay = f.corruptBcc = f.split = f.noise = f.error = f.collide = 0;
            return QStringLiteral("ok");
        }
        if (words.size() != 3) {
            return bad(QStringLiteral("usage: fault NAME VALUE | fault off"));
        }
        Faults& f = planner_.faults;
        const QString& name = words[1];
        const QString& value = words[2];
        // rate points at the field named, or is null for the names handled below.
        double* rate = name == QLatin1String("drop")          ? &f.drop
                       : name == QLatin1String("delay")       ? &f.delay
                       : name == QLatin1String("corrupt-bcc") ? &f.corruptBcc
                       : name == QLatin1String("split")       ? &f.split
                       : name == QLatin1String("noise")       ? &f.noise
                       : name == QLatin1String("error")       ? &f.error
                       : name == QLatin1String("collide")     ? &f.collide
                                                              : nullptr;
        if (rate) {
            double r = 0;
            if (!parseRate(value, r)) {
                // A number outside 0 to 1 and text that is no number get different messages.
                bool number = false;
                value.toDouble(&number);
                return bad(number ? QStringLiteral("rate %1").arg(varnok::outOfRange(value, 0, 1))
                                  : QStringLiteral("rate \"%1\" is not a number").arg(varnok::echoed(value)));
            }
            *rate = r;
            return QStringLiteral("ok");
        }
        if (name == QLatin1String("delay-ms") || name == QLatin1String("split-ms")) {
            bool ok = false;
            const int ms = value.toInt(&ok);
            if (!ok) {
                return bad(
                    QStringLiteral("milliseconds \"%1\" are not a whole number").arg(varnok::echoed(value)));
            }
            if (ms < 0 || ms > 600000) {
                return bad(QStringLiteral("milliseconds %1").arg(varnok::outOfRange(value, 0, 600000)));
            }
            (name == QLatin1String("delay-ms") ? f.delayMs : f.splitMs) = ms;
            return QStringLiteral("ok");
        }
        if (name == QLatin1String("error-code")) {
            if (!validErrorCode(value)) {
                return bad(QStringLiteral("an error code is two printable characters"));
            }
            f.errorCode = value.toLatin1();
            return QStringLiteral("ok");
        }
        return bad(QStringLiteral("unknown fault %1").arg(varnok::echoed(name)));
    }

    if (verb == QLatin1String("counter")) {
        // counter off clears the ranges and stops the tick; a later counter command starts it
        // again.
        if (words.size() == 2 && words[1] == QLatin1String("off")) {
            options_.counters.clear();
            tickTimer_.stop();
            return QStringLiteral("ok");
        }
        std::vector<CounterRange> ranges;
        if (words.size() != 2 || !parseCounters(words[1], ranges)) {
            return bad(QStringLiteral("usage: counter TYPEFIRST-TYPELAST | counter off"));
        }
        // New ranges join the existing ones; an active timer keeps its period and is not
        // restarted.
        options_.counters.insert(options_.counters.end(), ranges.begin(), ranges.end());
        if (!tickTimer_.isActive()) {
            tickTimer_.start(options_.tickMs);
        }
        return QStringLiteral("ok");
    }

    // discarded is the frame assembler's count of bytes it threw away.
    if (verb == QLatin1String("stats") && words.size() == 1) {
        return QStringLiteral(
                   "ok frames=%1 replies=%2 errors=%3 silent=%4 dropped=%5 discarded=%6 overflows=%7 "
                   "collisions=%8 early=%9")
            .arg(frames_)
            .arg(replies_)
            .arg(errorReplies_)
            .arg(silent_)
            .arg(dropped_)
            .arg(assembler_.discardedBytes())
            .arg(overflows_)
            .arg(collisions_)
            .arg(early_);
    }
    // onStdin prints this ok before ending the event loop.
    if (verb == QLatin1String("quit") && words.size() == 1) {
        quit = true;
        return QStringLiteral("ok");
    }
    if (verb == QLatin1String("help")) {
        return QStringLiteral(
            "ok commands: get [DEV:]TYPE N [COUNT] | set [DEV:]TYPE N V... | fault NAME VALUE | "
            "fault off | counter RANGE | counter off | stats | quit");
    }
    return bad(QStringLiteral("unknown command %1").arg(varnok::echoed(verb)));
}

// Each log line gets the program's prefix and is flushed, so it appears at once even when standard
// error is redirected.
void SimApp::logLine(const QString& text) const {
    std::fprintf(stderr, "idec-sim: %s\n", text.toLatin1().constData());
    std::fflush(stderr);
}

} // namespace idecsim
