#pragma once
// The Modbus requests for the controllers of one line, put through the line's client one frame's worth at a
// time: writes before reads, and the poll schedule's reads in turn with them.
//
// A request becomes steps, each one client request: a word step covers up to 100 operands of one data type
// (the client sends it as one frame, or two where it runs from D9999 into D10000), a bit step one operand
// (bits go one frame each). Steps run in order. Between two steps a waiting write goes first: a long read
// of coils lets a write through after its current frame, not after its last. A read step whose operands the
// polls keep fresh is answered from the cache (when the server has one) without touching the line, unless a
// write to the same device is waiting or running.
//
// The first step that fails ends the request with its exception. For a write of several steps, the steps
// before it are written, the failed one may or may not have been (a timeout says nothing about that), and
// the steps after it are not sent.

#include "gateway/modbus_pdu.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace varnok {
class Reply;
}
namespace varnok::core {
struct DataType;
}

namespace varnok::gateway {

class LinePoller;
class ValueCache;

struct ModbusStep {
    const core::DataType* type = nullptr;
    int first = 0;
    int count = 0;
    int offset = 0;    // where its values stand in the request's read (or write) values
    QList<int> values; // a write's values; empty for a read
    bool write() const { return !values.isEmpty(); }
};

struct ModbusTransaction {
    modbus::Request request;
    int device = 0;                // the controller's number on the line
    int deviceIndex = -1;          // its index among the line's devices, -1 when the line does not list it
    std::vector<ModbusStep> steps; // the writes first, then the reads
    std::size_t next = 0;          // the next step to run
    QList<int> readValues;         // request.readCount of them once every read step has run
    bool cancelled = false;        // nobody waits for the answer any more
    // Called once with the answer (a response or an exception PDU), from the event loop; not called for a
    // transaction cancelled before its answer.
    std::function<void(const QByteArray& pdu)> done;

    bool writes() const { return !steps.empty() && steps.front().write(); }
};

class ModbusLine : public QObject {
    Q_OBJECT
public:
    // `cache` may be null: nothing is answered from a cache then. `clock` is the cache's clock.
    ModbusLine(LinePoller* poller, ValueCache* cache, int cacheMs, const QElapsedTimer* clock,
               QObject* parent = nullptr);
    ~ModbusLine() override;

    // Takes a request whose steps are checked. The answer comes through its `done`, never from inside.
    void submit(const std::shared_ptr<ModbusTransaction>& transaction);
    // Answers a request that only reads from the cache at once: true when every step was fresh there.
    bool answerFromCache(ModbusTransaction& transaction) const;

    // A write to `device` waits or runs.
    bool writePending(int device) const;

    // The line goes (a reload stops it): every request not yet answered is answered with 0A now, and the
    // frame on the wire is left to end without it. Nothing is taken afterwards.
    void abandon();

private:
    void pump();
    void runStep(const std::shared_ptr<ModbusTransaction>& transaction);
    void onStepFinished(const std::shared_ptr<ModbusTransaction>& transaction, Reply* reply);
    void finish(const std::shared_ptr<ModbusTransaction>& transaction, const QByteArray& pdu);
    bool fromCache(const ModbusTransaction& transaction, const ModbusStep& step, QList<int>* values) const;
    std::shared_ptr<ModbusTransaction> nextTransaction();

    LinePoller* poller_;
    ValueCache* cache_;
    int cacheMs_;
    const QElapsedTimer* clock_;
    std::deque<std::shared_ptr<ModbusTransaction>> writes_;
    std::deque<std::shared_ptr<ModbusTransaction>> reads_;
    std::shared_ptr<ModbusTransaction> currentWrite_;
    std::shared_ptr<ModbusTransaction> currentRead_; // paused while writes go
    std::map<int, int> writesPerDevice_;             // waiting or running
    QPointer<Reply> current_;                        // the client request of the step that runs
    bool inFlight_ = false;
    bool pumpQueued_ = false;
    bool abandoned_ = false;
};

// The exception for a client request's outcome: 04 for an error reply of the controller (or a garbled
// reply, retries included), 0A for a line that is down or was closed, 0B for no reply within the timeout.
modbus::Exception exceptionOf(int clientResult);

} // namespace varnok::gateway
