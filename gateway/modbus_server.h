#pragma once
// The gateway's Modbus TCP server: Modbus masters (SCADA, HMI panels, historians) reach the controllers of
// the gateway's lines through it, each unit id one controller on one line.
//
// It is our own MBAP framing on QTcpServer. Qt's QModbusTcpServer answers every request from inside
// processRequest(), synchronously, and libmodbus's server reads a request with blocking calls on the socket;
// an answer here waits for a serial exchange, so it must be deferred, and the event loop must never wait for
// a slow client.
//
// Connections:
// - any number of clients up to max_connections; the next one is accepted and closed at once;
// - requests may be pipelined; each is answered with its own transaction id as soon as its answer is there
//   (an answer from the cache may overtake one that waits for the line);
// - per connection at most kMaxPending requests wait; then nothing more is read from it until one is
//   answered, and nothing while more than kMaxUnsent bytes of answers wait to go out. Qt's read buffer of
//   the socket is bounded too, so a client that sends without reading its answers is held back by TCP;
// - a connection that sends nothing for idle_timeout_s seconds, with nothing of it waiting, is closed;
// - a malformed MBAP header (protocol id other than 0, a length outside 2 to 254) or a PDU whose size does
//   not match its function closes the connection at once, and nothing of it goes on the line;
// - a client that goes away while its request waits does not disturb the line: a request not begun is
//   dropped, a read stops after its current frame, a write runs to its end; the answers are dropped.

#include "gateway/modbus_map.h"
#include "gateway/modbus_statistics.h"
#include "gateway/value_cache.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QVariantMap>
#include <array>
#include <map>
#include <memory>
#include <vector>

class QTcpServer;

namespace varnok::gateway {

class LinePoller;
class ModbusLine;
class ModbusConnection;
struct ModbusTransaction;

class ModbusServer : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxPending = 16;
    static constexpr qint64 kMaxUnsent = 16 * 1024;

    // `pollers` are the gateway's lines, as the configuration orders them; nullptr stands for a listen-only
    // line, which no unit names (the configuration reader refuses that).
    ModbusServer(const ModbusConfig& config, const QList<LinePoller*>& pollers, QObject* parent = nullptr);
    ~ModbusServer() override;

    // A reload in two halves, for a "modbus" section that did not change while the lines did. Before the
    // lines `going` stop, the server lets go of them: what waits for them is answered with 0A. Then it takes
    // the new lines, as the new configuration orders them (its units may name other indices now); the lines
    // it keeps keep their queues and caches, and the connections stay open throughout.
    void releaseLines(const QList<LinePoller*>& going);
    void setLines(const ModbusConfig& config, const QList<LinePoller*>& pollers);
    // The counts of the server this one replaces, so that they keep growing across a restart.
    void carryOver(const ModbusStatistics& before);

    // Listens on the configured address. False with `error` when it cannot (the port is taken, ...).
    bool listen(QString* error);
    // Stops listening and closes every connection; answers still due are dropped.
    void close();
    quint16 port() const;

    const ModbusStatistics& statistics() const { return statistics_; }
    // The statistics as JSON-ready values: {"connections": ..., "requests": {"3": ...}, ...}.
    QVariantMap statisticsMap() const;

private:
    friend class ModbusConnection;
    struct Unit {
        ModbusUnitConfig config;
        modbus::UnitMap map;
        int deviceIndex = -1; // in its line's configuration, -1 when the line does not poll it
    };
    struct Line {
        LinePoller* poller = nullptr;
        ModbusLine* queue = nullptr;
        std::unique_ptr<ValueCache> cache;
    };

    // Makes the server's line for a poller, or moves the one it had.
    Line bindLine(LinePoller* poller, std::vector<Line>& before);
    void makeUnits(const QList<LinePoller*>& pollers);
    void onNewConnection();
    // One request of a connection; `respond` sends its answer.
    void handle(ModbusConnection* connection, const modbus::Header& header, QByteArrayView pdu);
    void respond(ModbusConnection* connection, const modbus::Header& header, const QByteArray& pdu);
    // The steps of a request, or the exception that answers it at once.
    modbus::Exception plan(const Unit& unit, ModbusTransaction& transaction) const;

    ModbusConfig config_;
    std::vector<Line> lines_;
    std::vector<std::unique_ptr<Unit>> units_;
    std::array<Unit*, 256> unitById_{};
    QTcpServer* server_ = nullptr;
    QElapsedTimer clock_;
    ModbusStatistics statistics_;
};

} // namespace varnok::gateway
