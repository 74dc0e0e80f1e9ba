#pragma once
// Inside the client: requests and the queue (requests.cpp), the exchange on the line and what a reply means
// (client_exchange.cpp), the line's life (client_line.cpp), the reply object (reply.cpp), statistics and the
// trace (statistics.cpp), the public setters (client.cpp). Every protocol rule comes from the core: the
// data-type table and its checks (core/data_types.h), frames and reply scanning (core/frame_codec.h); the
// wait for a reply from the exchange (engine/exchange.h).

#include "client/latency_histogram.h"
#include "core/data_types.h"
#include "core/frame_codec.h"
#include "engine/exchange.h"
#include "serial/line.h"

#include <varnok/client.h>

#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QTimer>
#include <QVarLengthArray>
#include <array>
#include <deque>
#include <map>
#include <memory>
#include <vector>

namespace varnok {

inline constexpr int kResultCount = Reply::LineCollision + 1;

struct Request;

class ReplyPrivate {
public:
    Request* request = nullptr; // the request it waits for; none once finished
    bool finished = false;
    Reply::Result result = Reply::Success;
    QString controllerCode;
    QString errorText; // what errorString() says, when not the result's own sentence
    QList<int> values;
    double latency = 0;
    int attempts = 0;
    bool write = false;
    int device = 0;
    QString dataType;
    int first = 0;
    int count = 0;
};

struct DeviceStatistics {
    std::array<quint64, kResultCount> results{};
    quint64 retries = 0;
    quint64 bytesSent = 0;
    quint64 bytesReceived = 0;
    quint64 discardedFrames = 0;
    quint64 collisions = 0;
    quint64 resyncs = 0;
    LatencyHistogram latency;
};

// One request: one frame, or several (one per operand for bits; two for words that run into the extended
// form), sent one after the other. Requests are kept for reuse once finished.
struct Request {
    const core::DataType* type = nullptr;
    bool write = false;
    int device = 0;
    QString dataType; // as asked
    int first = 0;
    int count = 0;
    QVarLengthArray<core::FrameSpan, 2> spans;
    QList<int> values;                  // written, or read so far
    QVarLengthArray<Reply*, 1> replies; // the replies waiting for it; a deleted reply takes itself out
    int next = 0;                       // span in flight, or the next to send
    int retriesOfFrame = 0;
    int attempts = 0;
    qint64 startNs = -1; // when the first frame went out

    bool sameRead(int device, const QString& dataType, int first, int count) const;
    // The good reply's length to span `next`.
    int goodLength() const;
};

// How the frame in flight was sent: as its request asked, or in a shape that resynchronises the line.
struct InFlight {
    enum Shape { Plain, Widened, Probe };
    Shape shape = Plain;
    core::FrameSpan span;                 // the operands the frame as sent reads or writes
    int goodLength = 0;                   // of the frame as sent
    const core::DataType* type = nullptr; // what its data decode as (nullptr: a write, no data)
    int skip = 0;                         // a widened read: values before the asked ones
    int count = 0;                        // a widened read: values asked for
};

class ClientPrivate : private Exchange::Owner {
public:
    explicit ClientPrivate(Client* q);
    ~ClientPrivate() override;
    static ClientPrivate* get(Client* client) { return client->d.get(); }
    // Replaces the line (tests play the far end); closes the current one first.
    void setLine(std::unique_ptr<LineBackend> backend);

    // Requests (requests.cpp).
    Reply* makeReply(bool write, int device, const QString& dataType, int first, int count,
                     const QList<int>& values);
    // Refuses a request before anything is sent: finished on the next pass of the event loop. `counted`: it
    // counts as a request of its own in the statistics.
    void finishLater(Reply* reply, Reply::Result result, const QString& why = {}, bool counted = true);
    // Finishes a reply before read() or write() returns, without a signal: nobody can be connected yet.
    void finishNow(Reply* reply, Reply::Result result, const QString& why);
    Reply* request(bool write, int device, const QString& dataType, int first, int count,
                   const QList<int>& values);
    Request* takeRequest();
    void recycle(Request* request);
    void dropOldestRead();
    void enqueue(Request* request);
    bool mergeRead(int device, const QString& dataType, int first, int count, Reply* reply);
    // Finishes the request; false when the client went away in a handler of finished().
    bool finish(Request* request, Reply::Result result, const QString& controllerCode = {});
    bool finishAll(Reply::Result result, const QString& why);

    // The exchange on the line (client_exchange.cpp).
    void pump();
    void send();
    // Takes arrived bytes for the request in flight: its echo first, then the reply.
    void absorb(QByteArrayView bytes);
    bool frameDone(core::ReplyVerdict verdict, const QString& controllerCode, qsizetype leftOver);
    bool failFrame(Reply::Result result);
    // The line must be silent from now on for the guard (full: guardMs(), else shortGuardMs()) before the
    // next frame; arrivals meanwhile start the silence again. The length is taken as it stands when the
    // guard is checked, so that a changed timeout counts at once.
    void startGuard(bool full);
    // Arms the guard's timer for what is left of it; false when nothing is.
    bool armGuard();
    // After the timeout or the silence guard changed: the guard in progress takes the new length.
    void guardLengthChanged();
    int guardMs() const;
    int shortGuardMs() const;
    void awaitRest();
    // Resynchronising: the good lengths of replies a device may still send to frames that got none.
    void owe(int device, int goodLength);
    // Late replies that came while nothing was in flight settle what their devices owe.
    void settle(QByteArrayView chunk);
    bool owes(int device, int goodLength) const;
    InFlight shapeFor(const Request& r) const;

    // The line (client_line.cpp).
    bool openLine();
    void lineFailed(int number, const QString& text);
    void onLineError();
    void reopen();
    void setState(Client::State state);
    QString deviceName() const;

    // Statistics and trace (statistics.cpp). The statistics of the device last asked for are kept at hand.
    DeviceStatistics& stats(int device);
    bool tracing() const { return traceFile.isOpen() || lcTraceEnabled(); }
    static bool lcTraceEnabled();
    void trace(char direction, QByteArrayView bytes);
    void traceNote(const QString& text);

    Client* q;
    std::unique_ptr<LineBackend> line;
    Exchange exchange;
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

    std::deque<Request*> writes;
    std::deque<Request*> reads;
    Request* current = nullptr;
    std::vector<std::unique_ptr<Request>> requests; // every request made, in use or spare
    std::vector<Request*> spare;
    InFlight inFlight;
    QByteArray frame;        // the frame in flight, as sent
    QByteArray echoExpected; // the frame in flight, while its echo is awaited
    qsizetype echoMatched = 0;
    bool errorWhileResyncing = false; // an error reply of the device came while a resync was awaited
    std::map<int, QVarLengthArray<int, 4>> owed;
    qint64 lastRxNs = -1; // when bytes last arrived
    QTimer turnaroundTimer;
    QTimer guardTimer;
    bool guarding = false;
    bool guardFull = false;
    qint64 guardSinceNs = 0;
    int depth = 0; // inside our own processing: requests made from handlers wait for its end
    bool destroying = false;
    QTimer reopenTimer;
    int reopenDelayMs = 500;

    std::map<int, DeviceStatistics> statistics;
    int lastStatsDevice = -1;
    DeviceStatistics* lastStats = nullptr;
    int lastDevice = -1; // the device last sent to: bytes received count for it

    QElapsedTimer clock; // since open
    QFile traceFile;

private:
    // The exchange's owner.
    QByteArray takeArrived() override;
    void awaitLine(int count) override;
    void received(const QByteArray& chunk) override;
    void expired() override;
};

// Keeps count of our own processing on the stack; requests made from handlers inside it are sent when it
// ends, and nothing is touched once a handler has destroyed the client.
class ClientPrivateScope {
public:
    explicit ClientPrivateScope(ClientPrivate* d);
    ~ClientPrivateScope();
    bool alive() const { return !alive_.isNull(); }

private:
    ClientPrivate* d_;
    QPointer<Client> alive_;
};

} // namespace varnok
