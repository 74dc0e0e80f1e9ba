// The Modbus TCP server: connections, framing, units and the answers that need no line.

#include "gateway/modbus_server.h"

#include "core/data_types.h"
#include "gateway/gateway_log.h"
#include "gateway/line_poller.h"
#include "gateway/modbus_line.h"

#include <varnok/client.h>

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <list>

namespace varnok::gateway {

using modbus::Exception;

// One client's connection: reads whole ADUs within its bounds, hands them to the server, and sends the
// answers back.
class ModbusConnection : public QObject {
public:
    // Qt's own read buffer of the socket: enough for a pipeline of the largest requests, no more.
    static constexpr qint64 kReadBuffer = 4 * modbus::kMaxAduSize;

    ModbusConnection(QTcpSocket* socket, ModbusServer* server, int idleMs)
        : QObject(server), socket_(socket), server_(server) {
        socket_->setParent(this);
        socket_->setReadBufferSize(kReadBuffer);
        socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        idle_.setSingleShot(true);
        idle_.setTimerType(Qt::PreciseTimer); // never early
        idle_.setInterval(idleMs);
        connect(&idle_, &QTimer::timeout, this, &ModbusConnection::onIdle);
        connect(socket_, &QTcpSocket::readyRead, this, &ModbusConnection::readRequests);
        connect(socket_, &QTcpSocket::bytesWritten, this, &ModbusConnection::readRequests);
        connect(socket_, &QTcpSocket::disconnected, this, &ModbusConnection::gone);
        connect(socket_, &QTcpSocket::errorOccurred, this, &ModbusConnection::gone);
        idle_.start();
    }

    ~ModbusConnection() override { dropPending(); }

    // Nobody waits for the answers any more: requests not begun are dropped, a read stops after its current
    // frame, a write runs to its end.
    void dropPending() {
        for (const auto& t : pending_) {
            t->cancelled = true;
            ++server_->statistics_.droppedAnswers;
        }
        pending_.clear();
    }

    // A request that waits for the line: counted against kMaxPending until its answer comes.
    void track(const std::shared_ptr<ModbusTransaction>& t) { pending_.push_back(t); }
    void untrack(const ModbusTransaction* t) {
        const auto it =
            std::find_if(pending_.begin(), pending_.end(), [t](const auto& p) { return p.get() == t; });
        if (it != pending_.end()) {
            pending_.erase(it);
        }
        // More requests may be read now; from the event loop, not from inside the line's turn.
        QMetaObject::invokeMethod(this, &ModbusConnection::readRequests, Qt::QueuedConnection);
    }

    void send(const QByteArray& adu) {
        if (!closing_) {
            socket_->write(adu);
        }
    }

    // Closes at once: the stream can no longer be framed.
    void closeMalformed() {
        ++server_->statistics_.closedMalformed;
        qCDebug(lcGateway).noquote() << QStringLiteral("modbus: %1: malformed request, closing").arg(peer());
        gone();
    }

    void readRequests() {
        while (!closing_ && static_cast<int>(pending_.size()) < ModbusServer::kMaxPending &&
               socket_->bytesToWrite() <= ModbusServer::kMaxUnsent) {
            char head[modbus::kHeaderSize];
            if (socket_->peek(head, sizeof head) < qint64(sizeof head)) {
                return;
            }
            modbus::Header header;
            if (modbus::readHeader(QByteArrayView(head, sizeof head), &header) !=
                modbus::HeaderStatus::Good) {
                closeMalformed();
                return;
            }
            if (socket_->bytesAvailable() < header.aduSize()) {
                return;
            }
            const QByteArray adu = socket_->read(header.aduSize());
            idle_.start();
            server_->handle(this, header, QByteArrayView(adu).sliced(modbus::kHeaderSize));
        }
    }

    // Ends the connection (however it ended) and goes.
    void gone() {
        if (closing_) {
            return;
        }
        closing_ = true;
        idle_.stop();
        dropPending();
        socket_->abort();
        --server_->statistics_.connections;
        deleteLater();
    }

    // Closes gracefully: what was written still goes out.
    void closeIdle() {
        if (closing_) {
            return;
        }
        closing_ = true;
        idle_.stop();
        --server_->statistics_.connections;
        disconnect(socket_, nullptr, this, nullptr);
        connect(socket_, &QTcpSocket::disconnected, this, &QObject::deleteLater);
        socket_->disconnectFromHost();
        if (socket_->state() == QAbstractSocket::UnconnectedState) {
            deleteLater();
        }
    }

    QString peer() const {
        return QStringLiteral("%1:%2").arg(socket_->peerAddress().toString()).arg(socket_->peerPort());
    }

private:
    void onIdle() {
        if (!pending_.empty()) {
            idle_.start(); // waiting for the line is not idleness
            return;
        }
        ++server_->statistics_.closedIdle;
        qCDebug(lcGateway).noquote() << QStringLiteral("modbus: %1: idle, closing").arg(peer());
        closeIdle();
    }

    QTcpSocket* socket_;
    ModbusServer* server_;
    QTimer idle_;
    std::list<std::shared_ptr<ModbusTransaction>> pending_;
    bool closing_ = false;
};

ModbusServer::ModbusServer(const ModbusConfig& config, const QList<LinePoller*>& pollers, QObject* parent)
    : QObject(parent), config_(config) {
    clock_.start();
    setLines(config, pollers);
}

ModbusServer::Line ModbusServer::bindLine(LinePoller* poller, std::vector<Line>& before) {
    Line line;
    if (poller == nullptr) {
        return line; // a listen-only line: no unit reaches it
    }
    for (Line& kept : before) {
        if (kept.poller == poller) {
            line = std::move(kept);
            kept.poller = nullptr;
            kept.queue = nullptr;
            return line;
        }
    }
    line.poller = poller;
    if (config_.cacheMs > 0) {
        line.cache = std::make_unique<ValueCache>();
        ValueCache* cache = line.cache.get();
        // Every value the polls read passes here, stamped with the moment its poll began.
        connect(poller, &LinePoller::polled, this,
                [this, poller, cache](const ScheduledRead& read, const QList<int>& values) {
                    const core::DataType* type = core::dataTypeOf(read.type);
                    if (type == nullptr) {
                        return;
                    }
                    const qint64 age = poller->clockMs() - read.startMs;
                    cache->store(poller->config().devices[read.device].device, type->frameLetter, read.first,
                                 values, clock_.elapsed() - age);
                });
        connect(poller, &LinePoller::wrote, this, [this, poller, cache](int device) {
            cache->written(poller->config().devices[device].device, clock_.elapsed());
        });
    }
    line.queue = new ModbusLine(poller, line.cache.get(), config_.cacheMs, &clock_, this);
    return line;
}

void ModbusServer::releaseLines(const QList<LinePoller*>& going) {
    for (Line& line : lines_) {
        if (line.poller == nullptr || !going.contains(line.poller)) {
            continue;
        }
        disconnect(line.poller, nullptr, this, nullptr);
        line.queue->abandon();
        delete line.queue;
        line = Line();
    }
    // The units still point into the lines: none is served until setLines().
    unitById_.fill(nullptr);
    units_.clear();
}

void ModbusServer::setLines(const ModbusConfig& config, const QList<LinePoller*>& pollers) {
    config_.units = config.units;
    std::vector<Line> before = std::move(lines_);
    lines_.clear();
    for (LinePoller* poller : pollers) {
        lines_.push_back(bindLine(poller, before));
    }
    // Lines of the old order that the new one does not have (releaseLines() should have taken them).
    for (Line& line : before) {
        if (line.queue != nullptr) {
            disconnect(line.poller, nullptr, this, nullptr);
            line.queue->abandon();
            delete line.queue;
        }
    }
    makeUnits(pollers);
}

void ModbusServer::makeUnits(const QList<LinePoller*>& pollers) {
    unitById_.fill(nullptr);
    units_.clear();
    for (const ModbusUnitConfig& u : config_.units) {
        if (u.line < 0 || u.line >= pollers.size() || pollers[u.line] == nullptr) {
            continue; // the configuration reader lets no such unit through; unknown, it is answered 0B
        }
        auto unit = std::make_unique<Unit>(Unit{u, modbus::UnitMap(u.map), -1});
        const QList<DeviceConfig>& devices = pollers[u.line]->config().devices;
        for (qsizetype d = 0; d < devices.size(); ++d) {
            if (devices[d].device == u.device) {
                unit->deviceIndex = static_cast<int>(d);
            }
        }
        unitById_[static_cast<std::size_t>(u.unit)] = unit.get();
        units_.push_back(std::move(unit));
    }
}

void ModbusServer::carryOver(const ModbusStatistics& before) {
    const int connections = statistics_.connections;
    statistics_ = before;
    statistics_.connections = connections;
}

ModbusServer::~ModbusServer() {
    close();
    // The lines' clients outlive the server: a request of theirs still in flight is left to finish alone.
    for (Line& line : lines_) {
        if (line.queue != nullptr) {
            line.queue->abandon();
        }
    }
}

bool ModbusServer::listen(QString* error) {
    server_ = new QTcpServer(this);
    connect(server_, &QTcpServer::newConnection, this, &ModbusServer::onNewConnection);
    if (!server_->listen(QHostAddress(config_.listenAddress), static_cast<quint16>(config_.listenPort))) {
        *error = QStringLiteral("modbus: cannot listen on %1 port %2: %3")
                     .arg(config_.listenAddress)
                     .arg(config_.listenPort)
                     .arg(server_->errorString());
        return false;
    }
    qCInfo(lcGateway).noquote() << QStringLiteral("modbus: listening on %1 port %2")
                                       .arg(config_.listenAddress)
                                       .arg(server_->serverPort());
    return true;
}

quint16 ModbusServer::port() const {
    return server_ != nullptr ? server_->serverPort() : 0;
}

void ModbusServer::close() {
    if (server_ != nullptr) {
        server_->close();
    }
    // The connections go now; their waiting requests are dropped by the lines.
    // By their type: a connection has no meta-object of its own, so findChildren() would take the server's
    // other children (the listening socket, the lines' queues) for connections too.
    const QObjectList children = this->children();
    for (QObject* child : children) {
        delete dynamic_cast<ModbusConnection*>(child);
    }
    statistics_.connections = 0;
}

void ModbusServer::onNewConnection() {
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
        if (statistics_.connections >= config_.maxConnections) {
            // Accepted and closed at once: the client sees an orderly end, not a connection left hanging.
            ++statistics_.refused;
            connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
            socket->close();
            if (socket->state() == QAbstractSocket::UnconnectedState) {
                socket->deleteLater();
            }
            continue;
        }
        ++statistics_.accepted;
        ++statistics_.connections;
        auto* connection = new ModbusConnection(socket, this, config_.idleTimeoutS * 1000);
        connection->readRequests();
    }
}

void ModbusServer::respond(ModbusConnection* connection, const modbus::Header& header,
                           const QByteArray& pdu) {
    if ((static_cast<unsigned char>(pdu[0]) & 0x80) != 0) {
        ++statistics_.exceptions[static_cast<unsigned char>(pdu[1])];
    }
    if (connection == nullptr) {
        ++statistics_.droppedAnswers;
        return;
    }
    connection->send(modbus::adu(header.transaction, header.unit, pdu));
}

void ModbusServer::handle(ModbusConnection* connection, const modbus::Header& header, QByteArrayView pdu) {
    const auto function = static_cast<std::uint8_t>(pdu[0]);
    ++statistics_.requests[function];
    const modbus::ParsedRequest parsed = modbus::parseRequest(pdu);
    if (parsed.status == modbus::PduStatus::Malformed) {
        connection->closeMalformed();
        return;
    }
    const Unit* unit = unitById_[header.unit];
    if (unit == nullptr) {
        // As Modbus gateways answer for a unit they have no path to.
        respond(connection, header, modbus::exceptionPdu(function, Exception::GatewayTargetFailedToRespond));
        return;
    }
    if (parsed.status == modbus::PduStatus::Exception) {
        respond(connection, header, modbus::exceptionPdu(function, parsed.exception));
        return;
    }
    auto transaction = std::make_shared<ModbusTransaction>();
    transaction->request = parsed.request;
    transaction->device = unit->config.device;
    transaction->deviceIndex = unit->deviceIndex;
    const Exception refused = plan(*unit, *transaction);
    if (refused != Exception::None) {
        respond(connection, header, modbus::exceptionPdu(function, refused));
        return;
    }
    Line& line = lines_[static_cast<std::size_t>(unit->config.line)];
    if (line.poller->client().state() != Client::Open ||
        (unit->deviceIndex >= 0 && line.poller->status(unit->deviceIndex) == PollSchedule::Status::Offline)) {
        respond(connection, header, modbus::exceptionPdu(function, Exception::GatewayPathUnavailable));
        return;
    }
    if (line.queue->answerFromCache(*transaction)) {
        ++statistics_.cacheAnswers;
        respond(connection, header, modbus::responsePdu(transaction->request, transaction->readValues));
        return;
    }
    ModbusTransaction* raw = transaction.get();
    transaction->done = [this, header, raw,
                         c = QPointer<ModbusConnection>(connection)](const QByteArray& answer) {
        if (c) {
            c->untrack(raw);
        }
        respond(c.data(), header, answer);
    };
    connection->track(transaction);
    line.queue->submit(transaction);
}

Exception ModbusServer::plan(const Unit& unit, ModbusTransaction& t) const {
    const modbus::Request& r = t.request;
    std::vector<modbus::Segment> writeSegments;
    std::vector<modbus::Segment> readSegments;
    if (r.writes() && !unit.map.resolve(r.writeTable, r.writeAddress, static_cast<int>(r.writeValues.size()),
                                        &writeSegments)) {
        return Exception::IllegalDataAddress;
    }
    if (r.reads() && !unit.map.resolve(r.readTable, r.readAddress, r.readCount, &readSegments)) {
        return Exception::IllegalDataAddress;
    }
    // One step per frame, as the core's table lays the frames out: bits one frame each, words up to the
    // count of one request and never across a change of frame form.
    const auto steps = [&t](const std::vector<modbus::Segment>& segments, const QList<int>* values) {
        for (const modbus::Segment& s : segments) {
            for (int k = 0; k < s.count; k += core::kMaxCount) {
                const int count = std::min(core::kMaxCount, s.count - k);
                for (const core::FrameSpan& span : core::frameSpans(*s.type, s.first + k, count)) {
                    ModbusStep step{s.type, span.first, span.count, s.offset + (span.first - s.first), {}};
                    if (values != nullptr) {
                        step.values = values->mid(step.offset, step.count);
                    }
                    t.steps.push_back(step);
                }
            }
        }
    };
    steps(writeSegments, &r.writeValues);
    const std::size_t writeSteps = t.steps.size();
    steps(readSegments, nullptr);
    // Nothing goes on the line that cannot succeed: a read-only data type is not mapped for writing, and a
    // value the data type cannot hold is a bad value.
    Exception valueException = Exception::None;
    for (std::size_t k = 0; k < writeSteps; ++k) {
        const ModbusStep& step = t.steps[k];
        const core::Check check =
            core::checkWrite(t.device, QString(QLatin1Char(step.type->letter)), step.first, step.values);
        switch (check.refusal) {
        case core::Refusal::None:
            break;
        case core::Refusal::ValueOutOfRange:
        case core::Refusal::BitValueNotBinary:
            valueException = Exception::IllegalDataValue;
            break;
        default:
            return Exception::IllegalDataAddress;
        }
    }
    return valueException;
}

QVariantMap ModbusServer::statisticsMap() const {
    const auto byCode = [](const std::map<int, quint64>& counts) {
        QVariantMap m;
        for (const auto& [code, count] : counts) {
            m.insert(QString::number(code), count);
        }
        return m;
    };
    const ModbusStatistics& s = statistics_;
    return {
        {QStringLiteral("connections"), s.connections},
        {QStringLiteral("accepted"), s.accepted},
        {QStringLiteral("refused"), s.refused},
        {QStringLiteral("closedMalformed"), s.closedMalformed},
        {QStringLiteral("closedIdle"), s.closedIdle},
        {QStringLiteral("requests"), byCode(s.requests)},
        {QStringLiteral("exceptions"), byCode(s.exceptions)},
        {QStringLiteral("cacheAnswers"), s.cacheAnswers},
        {QStringLiteral("droppedAnswers"), s.droppedAnswers},
    };
}

} // namespace varnok::gateway
