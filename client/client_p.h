#pragma once
// Inside the client: requests, the queue, one exchange at a time on the line, and the statistics.

#include "client/latency_histogram.h"
#include "serial/line.h"

#include <varnok/client.h>

#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QTimer>
#include <array>
#include <deque>
#include <map>
#include <memory>
#include <vector>

namespace varnok {

inline constexpr int kResultCount = Reply::LineCollision + 1;

class ReplyPrivate {
public:
    bool finished = false;
    Reply::Result result = Reply::Success;
    QString controllerCode;
    QString errorText;
    QList<int> values;
    double latency = 0;
    int attempts = 0;
    bool write = false;
    int device = 0;
    QString dataType;
    int first = 0;
    int count = 0;
};

// How the data characters of a read reply turn into values.
enum class Decoding { Decimal, HexLowByteFirst, Hex, Bit };

// One request: one frame, or one frame per operand for bits, sent one after the other.
struct Request {
    bool write = false;
    int device = 0;
    QString dataType; // as asked
    int first = 0;
    int count = 0;
    Decoding decoding = Decoding::Hex;
    std::vector<QByteArray> frames;
    std::vector<int> goodLengths; // length of a good reply to each frame
    QList<int> values;            // written, or read so far
    QList<QPointer<Reply>> replies;
    std::size_t next = 0; // frame in flight, or the next to send
    int retriesOfFrame = 0;
    int attempts = 0;
    qint64 startNs = -1; // when the first frame went out

    bool sameRead(int device, const QString& dataType, int first, int count) const;
    bool anyoneWaiting() const;
};

// A complete reply frame held against the request in flight.
enum class Verdict { Good, ControllerError, BadBlockCheck, Unrecognised, Stale };

struct DeviceStatistics {
    std::array<quint64, kResultCount> results{};
    quint64 retries = 0;
    quint64 bytesSent = 0;
    quint64 bytesReceived = 0;
    quint64 discardedFrames = 0;
    quint64 collisions = 0;
    LatencyHistogram latency;
};

class ClientPrivate {
public:
    explicit ClientPrivate(Client* q);
    static ClientPrivate* get(Client* client) { return client->d.get(); }
    // Replaces the line (tests play the far end); closes the current one first.
    void setLine(std::unique_ptr<LineBackend> backend);

    // Requests.
    Reply* makeReply(bool write, int device, const QString& dataType, int first, int count,
                     const QList<int>& values);
    // Finishes a reply refused before anything was sent, on the next pass of the event loop. `counted`: it
    // counts as a request of its own in the statistics.
    void finishLater(Reply* reply, Reply::Result result, bool counted = true);
    // Finishes a reply before read() or write() returns, without a signal: nobody can be connected yet.
    void finishNow(Reply* reply, Reply::Result result);
    void dropOldestRead();
    void enqueue(std::unique_ptr<Request> request);
    bool mergeRead(int device, const QString& dataType, int first, int count, Reply* reply);
    // Finishes the request; false when the client went away in a handler of finished().
    bool finish(std::unique_ptr<Request> request, Reply::Result result, const QString& controllerCode = {});
    bool finishAll(Reply::Result result, const QString& why);

    // The exchange on the line.
    void pump();
    void send();
    void onReadyRead();
    void onTimeout();
    // Takes arrived bytes for the request in flight: its echo first, then the reply. False when the client
    // went away in a handler.
    bool absorb(const QByteArray& bytes);
    bool takeFrames();
    Verdict judge(const QByteArray& frame, QString& controllerCode);
    bool frameDone(Verdict verdict, const QString& controllerCode);
    bool failFrame(Reply::Result result);
    // The line must be silent from now on for the guard (full: guardMs(), else shortGuardMs()) before the
    // next frame; arrivals meanwhile start the silence again. The length is taken as it stands when the
    // guard is checked, so that a changed timeout counts at once.
    void startGuard(bool full);
    // Arms the guard's timer for what is left of it; false when nothing is.
    bool armGuard();
    int guardMs() const;
    int shortGuardMs() const;
    void awaitRest();

    // The line.
    bool openLine();
    void lineFailed(int number, const QString& text);
    void onLineError();
    void reopen();
    void setState(Client::State state);
    QString deviceName() const;

    // Statistics and trace.
    DeviceStatistics& stats(int device);
    void trace(char direction, QByteArrayView bytes);
    void traceNote(const QString& text);

    Client* q;
    std::unique_ptr<LineBackend> line;
    QString portName;
    QString settingsText = QStringLiteral("9600,e,7,1");
    LineSettings settings;
    Client::State state = Client::Closed;
    int timeout = 500;
    int retries = 0;
    int silenceGuard = -1;
    bool echo = false;
    int turnaround = 0;
    bool autoReconnect = true;
    int queueLimit = 64;
    int errorNumber = 0;
    QString errorString;

    std::deque<std::unique_ptr<Request>> writes;
    std::deque<std::unique_ptr<Request>> reads;
    std::unique_ptr<Request> current;
    QByteArray rx;
    QByteArray echoExpected; // the frame in flight, while its echo is awaited
    qsizetype echoMatched = 0;
    qint64 lastRxNs = -1; // when bytes last arrived
    QTimer turnaroundTimer;
    int awaiting = 1; // what the line was last told to wait for
    QTimer replyTimer;
    QTimer guardTimer;
    bool guarding = false;
    bool guardFull = false;
    qint64 guardSinceNs = 0;
    int depth = 0; // inside our own processing: requests made from handlers wait for its end
    bool destroying = false;
    QTimer reopenTimer;
    int reopenDelayMs = 500;

    std::map<int, DeviceStatistics> statistics;
    int lastDevice = -1;

    QElapsedTimer clock; // since open
    QFile traceFile;
};

} // namespace varnok
