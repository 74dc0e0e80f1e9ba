#pragma once
// The running simulator: a pseudo-terminal whose far end a client opens as its serial device, the
// controller behind it, timed output of the replies, counters that move memory, and the line commands on
// standard input.

#include "sim/sim_faults.h"
#include "sim/sim_protocol.h"
#include "sim/sim_tap.h"

#include <QObject>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>
#include <deque>
#include <memory>

namespace idecsim {

struct CounterRange {
    int area = -1;
    int first = 0;
    int last = 0;
};
// "D10-D19", "D10-19" or "D15"; several separated by commas. False when any part is not such a range.
bool parseCounters(const QString& text, std::vector<CounterRange>& out);

// Two printable ASCII characters.
bool validErrorCode(const QString& code);
// "0,1,5": device numbers 0 to 255. False when any is not.
bool parseDevices(const QString& text, std::set<int>& out);

struct Options {
    QString link;
    std::set<int> devices{0};
    std::vector<CounterRange> counters;
    int tickMs = 100;
    QByteArray readOnly = "Xx";
    std::uint64_t seed = 1;
    Faults faults;
    LineFormat line;
    bool verbose = false;
    // A two-wire line: every frame comes back to its sender before the reply.
    bool echo = false;
    // Frames that arrive sooner than this after the last reply are refused without a reply.
    int turnaroundMs = 0;
    // Taps for listeners: one carrying both directions, and a pair carrying one direction each.
    bool tap = false;
    bool tapPair = false;
};

class SimApp : public QObject {
    Q_OBJECT
public:
    explicit SimApp(const Options& options, QObject* parent = nullptr);
    ~SimApp() override;

    // Opens the pseudo-terminal, makes the link and starts listening. False with a message on failure.
    bool start(QString& error);
    QString slavePath() const { return slavePath_; }
    // The tap carrying both directions (empty without --tap), and the pair's two (commands, replies).
    QString tapPath() const;
    QString tapCommandsPath() const;
    QString tapRepliesPath() const;

    // One control command line; returns its one-line answer ("ok ..." or "error ..."), empty for a blank
    // line. Sets `quit` for "quit".
    QString command(const QString& line, bool& quit);

private:
    void onMasterReadable();
    void onMasterWritable();
    void onStdin();
    void onTick();
    void handleFrame(const FrameAssembler::Frame& frame);
    // The end of a freeze: every frame that came meanwhile is answered now, in the order it came.
    void thaw();
    // Sends the frame back as a two-wire line does; returns true when the echo collided (the frame is lost).
    bool echoFrame(const FrameAssembler::Frame& frame);
    void flush();
    // Wakes flush() when the next paced byte is due (`due`: the monotonic clock, nanoseconds).
    void armSendTimer(std::int64_t due);
    void logLine(const QString& text) const;
    void removeLink();

    Options options_;
    Controller controller_;
    ReplyPlanner planner_;
    FrameAssembler assembler_;

    int master_ = -1;
    int slave_ = -1;
    QString slavePath_;
    bool linkMade_ = false;
    std::unique_ptr<QSocketNotifier> readNotifier_;
    std::unique_ptr<QSocketNotifier> writeNotifier_;
    std::unique_ptr<QSocketNotifier> stdinNotifier_;
    std::unique_ptr<QSocketNotifier> signalNotifier_;
    // The pacing timer. A millisecond timer would hold each byte back by up to a millisecond, as long as
    // a whole character at 9600 baud; on Linux a timer descriptor armed to the nanosecond wakes flush().
    QTimer sendTimer_;
    int sendTimerFd_ = -1;
    std::unique_ptr<QSocketNotifier> sendTimerNotifier_;
    QTimer tickTimer_;
    QByteArray stdinBuffer_;
    bool stdinOverlong_ = false;

    // Reply bytes waiting for their moment, in order.
    std::deque<std::pair<char, std::int64_t>> out_;
    std::int64_t lineFree_ = 0;

    // A frozen controller hears frames but answers none until it thaws, then all of them at once.
    bool frozen_ = false;
    QTimer thawTimer_;
    std::deque<FrameAssembler::Frame> heldFrames_;

    // Statistics for "stats".
    std::uint64_t frames_ = 0;
    std::uint64_t replies_ = 0;
    std::uint64_t errorReplies_ = 0;
    std::uint64_t silent_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t overflows_ = 0;
    std::uint64_t collisions_ = 0;
    std::uint64_t early_ = 0;
    std::uint64_t held_ = 0;
    std::uint64_t bytesOut_ = 0; // reply and echo bytes handed to the line
    std::uint64_t received_ = 0; // every byte read from the line

    Tap tap_;
};

} // namespace idecsim
