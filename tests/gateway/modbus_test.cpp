// varnok-gateway's Modbus TCP server end to end: the program against idec-sim over a real pseudo-terminal,
// reached by real Modbus clients (mbpoll, pymodbus, a libmodbus client that pipelines) and by a raw socket
// for what no client would send. Values are checked against the simulator's memory both ways.

#include "broker.h"
#include "recording_host.h"
#include "service_helpers.h"
#include "sim_process.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QThread>
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>

using namespace varnok::test;

namespace {

constexpr int kWaitMs = 20000; // generous: the machine may be loaded

QByteArray bytes(std::initializer_list<int> list) {
    QByteArray out;
    for (const int b : list) {
        out += static_cast<char>(b);
    }
    return out;
}

QByteArray adu(int transaction, int unit, const QByteArray& pdu) {
    const int length = static_cast<int>(pdu.size()) + 1;
    return bytes({transaction >> 8, transaction & 0xff, 0, 0, length >> 8, length & 0xff, unit}) + pdu;
}

// PDUs of the requests the tests make.
QByteArray readPdu(int function, int address, int count) {
    return bytes({function, address >> 8, address & 0xff, count >> 8, count & 0xff});
}
QByteArray writeRegistersPdu(int address, const QList<int>& values) {
    QByteArray pdu = bytes({0x10, address >> 8, address & 0xff, 0, static_cast<int>(values.size()),
                            2 * static_cast<int>(values.size())});
    for (const int v : values) {
        pdu += bytes({(v >> 8) & 0xff, v & 0xff});
    }
    return pdu;
}
QByteArray exceptionOf(int function, int code) {
    return bytes({function | 0x80, code});
}
QList<int> registersOf(const QByteArray& pdu) {
    QList<int> values;
    for (int k = 2; k + 1 < pdu.size(); k += 2) {
        values << (static_cast<unsigned char>(pdu[k]) << 8 | static_cast<unsigned char>(pdu[k + 1]));
    }
    return values;
}

// A Modbus TCP connection that sends whatever it is given, and reads whole answers.
class RawClient {
public:
    bool connectTo(int port) {
        socket_.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
        return socket_.waitForConnected(kWaitMs);
    }
    void send(const QByteArray& data) {
        socket_.write(data);
        socket_.waitForBytesWritten(kWaitMs);
    }
    // The next answer: transaction id and PDU; nothing when the connection closes or nothing comes in time.
    std::optional<std::pair<int, QByteArray>> answer(int timeoutMs = kWaitMs) {
        QElapsedTimer clock;
        clock.start();
        while (true) {
            if (buffer_.size() >= 7) {
                const int length =
                    static_cast<unsigned char>(buffer_[4]) << 8 | static_cast<unsigned char>(buffer_[5]);
                if (buffer_.size() >= 6 + length) {
                    const int transaction =
                        static_cast<unsigned char>(buffer_[0]) << 8 | static_cast<unsigned char>(buffer_[1]);
                    const QByteArray pdu = buffer_.mid(7, length - 1);
                    buffer_.remove(0, 6 + length);
                    return std::make_pair(transaction, pdu);
                }
            }
            const qint64 left = timeoutMs - clock.elapsed();
            if (left <= 0 || socket_.state() != QAbstractSocket::ConnectedState) {
                buffer_ += socket_.readAll();
                if (buffer_.size() < 7) {
                    return std::nullopt;
                }
                continue;
            }
            socket_.waitForReadyRead(static_cast<int>(std::min<qint64>(left, 200)));
            buffer_ += socket_.readAll();
        }
    }
    // One request, one answer PDU (empty when none came).
    QByteArray request(int unit, const QByteArray& pdu, int transaction = 1) {
        send(adu(transaction, unit, pdu));
        const auto a = answer();
        if (!a || a->first != transaction) {
            return QByteArray();
        }
        return a->second;
    }
    // True when the server closed the connection within `timeoutMs`.
    bool closedWithin(int timeoutMs) {
        QElapsedTimer clock;
        clock.start();
        while (socket_.state() == QAbstractSocket::ConnectedState && clock.elapsed() < timeoutMs) {
            socket_.waitForReadyRead(100);
            buffer_ += socket_.readAll();
        }
        return socket_.state() != QAbstractSocket::ConnectedState;
    }
    // True when a whole answer is already there.
    bool answerWaiting() {
        socket_.waitForReadyRead(0);
        buffer_ += socket_.readAll();
        if (buffer_.size() < 7) {
            return false;
        }
        const int length =
            static_cast<unsigned char>(buffer_[4]) << 8 | static_cast<unsigned char>(buffer_[5]);
        return buffer_.size() >= 6 + length;
    }
    void close() {
        socket_.abort();
        buffer_.clear();
    }
    QAbstractSocket::SocketState state() const { return socket_.state(); }

private:
    QTcpSocket socket_;
    QByteArray buffer_;
};

int framesOf(SimProcess& sim) {
    const QRegularExpression pattern(QStringLiteral("\\bframes=(\\d+)"));
    const QRegularExpressionMatch m = pattern.match(sim.command(QStringLiteral("stats")));
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

struct ProgramRun {
    int exitCode = -1;
    QString output;
};
ProgramRun run(const QString& program, const QStringList& arguments, int timeoutMs = 60000) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    ProgramRun r;
    if (!p.waitForStarted(10000)) {
        r.output = QStringLiteral("cannot start %1").arg(program);
        return r;
    }
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5000);
        r.output = QStringLiteral("did not end: ") + QString::fromUtf8(p.readAll());
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.output = QString::fromUtf8(p.readAll());
    return r;
}

class ModbusGateway : public ::testing::Test {
protected:
    // Starts the simulator (devices 0 and 1) and the gateway with one line on it, polling `polls` of device
    // 0, and the Modbus section with `modbus` spliced in after "listen"; waits until unit 1 answers.
    void start(const char* polls, const char* modbus, const QStringList& simArguments = {}) {
        startSim(simArguments);
        startGateway(polls, modbus);
    }
    void startSim(const QStringList& simArguments = {}) {
        QString error;
        ASSERT_TRUE(
            sim.start(QStringList{QStringLiteral("--devices"), QStringLiteral("0,1")} + simArguments, &error))
            << error.toStdString();
    }
    // The configuration: one line on the simulator polling `polls` of device 0, `extra` sections (each
    // followed by a comma), and the Modbus section with `modbus` spliced in after "listen".
    QByteArray config(const char* polls, const char* modbus, const QString& extra = QString()) const {
        return QStringLiteral(R"({ "mqtt": { "client_id": "gw", "port": %1, "keepalive_s": 5 }, %6
            "lines": [ { "name": "line1", "port": "%2", "timeout_ms": 200,
                         "devices": [ { "device": 0, "polls": [ %3 ] } ] } ],
            "modbus": { "listen": "127.0.0.1:%4" %5 } })")
            .arg(mqttPort)
            .arg(sim.device(), QLatin1String(polls))
            .arg(port)
            .arg(QLatin1String(modbus), extra)
            .toUtf8();
    }
    void startGateway(const char* polls, const char* modbus, const QString& extra = QString()) {
        QString error;
        port = freePort();
        // No broker listens on the MQTT port: the gateway keeps trying, and its lines and Modbus serve
        // meanwhile.
        mqttPort = brokerPort > 0 ? brokerPort : freePort();
        ASSERT_TRUE(gateway.start(config(polls, modbus, extra), &error)) << error.toStdString();
        // Up once the line is open: a read no longer gets 0A.
        ASSERT_TRUE(waitFor(
            [&] {
                RawClient c;
                if (!c.connectTo(port)) {
                    return false;
                }
                const QByteArray a = c.request(1, readPdu(3, 0, 1));
                return !a.isEmpty() && a != exceptionOf(3, 0x0a);
            },
            kWaitMs))
            << gateway.standardError().toStdString();
    }

    int brokerPort = 0;
    int mqttPort = 0;
    int port = 0;
    SimProcess sim;
    GatewayProcess gateway;
};

constexpr const char* kPollD0 = R"({ "type": "D", "first": 0, "count": 10, "interval_ms": 60000 })";
constexpr const char* kUnits = R"(, "units": [ { "unit": 1, "line": "line1", "device": 0,
        "map": [ { "table": "input_registers", "from": 0, "operand": "T0", "count": 100 },
                 { "table": "input_registers", "from": 100, "operand": "c0", "count": 100 },
                 { "table": "holding_registers", "from": 60000, "operand": "X0", "count": 10 },
                 { "table": "holding_registers", "from": 61000, "operand": "W0", "count": 10 },
                 { "table": "coils", "from": 20000, "operand": "m0", "count": 16 },
                 { "table": "discrete_inputs", "from": 20000, "operand": "x0", "count": 16 } ] },
      { "unit": 2, "line": "line1", "device": 1 },
      { "unit": 3, "line": "line1", "device": 5 } ])";

QString mbpoll() {
    return QStringLiteral("mbpoll");
}

// The values mbpoll prints for a read: "[ref]: \tvalue" lines.
std::map<int, int> mbpollValues(const QString& output) {
    std::map<int, int> values;
    static const QRegularExpression line(QStringLiteral("^\\[(\\d+)\\]:\\s+(-?\\d+)"),
                                         QRegularExpression::MultilineOption);
    for (auto it = line.globalMatch(output); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        values[m.captured(1).toInt()] = m.captured(2).toInt();
    }
    return values;
}

TEST_F(ModbusGateway, MbpollReadsAndWritesHoldingRegistersAndCoils) {
    start(kPollD0, kUnits);
    ASSERT_EQ(sim.command(QStringLiteral("set 0:D 10 777 0 65535 1 4242")), QStringLiteral("ok"));
    ASSERT_EQ(sim.command(QStringLiteral("set 0:y 3 1")), QStringLiteral("ok"));
    ASSERT_EQ(sim.command(QStringLiteral("set 0:y 5 1")), QStringLiteral("ok"));
    const QStringList common{QStringLiteral("-m"),  QStringLiteral("tcp"), QStringLiteral("-p"),
                             QString::number(port), QStringLiteral("-a"),  QStringLiteral("1"),
                             QStringLiteral("-0"),  QStringLiteral("-1")};

    // Holding registers 10 to 14 are D10 to D14 (mbpoll prints 16-bit values as unsigned).
    ProgramRun r =
        run(mbpoll(), common + QStringList{QStringLiteral("-t"), QStringLiteral("4"), QStringLiteral("-r"),
                                           QStringLiteral("10"), QStringLiteral("-c"), QStringLiteral("5"),
                                           QStringLiteral("127.0.0.1")});
    ASSERT_EQ(r.exitCode, 0) << r.output.toStdString();
    EXPECT_EQ(mbpollValues(r.output),
              (std::map<int, int>{{10, 777}, {11, 0}, {12, 65535}, {13, 1}, {14, 4242}}))
        << r.output.toStdString();

    // Written through Modbus, read back from the simulator's memory.
    r = run(mbpoll(),
            common + QStringList{QStringLiteral("-t"), QStringLiteral("4"), QStringLiteral("-r"),
                                 QStringLiteral("20"), QStringLiteral("127.0.0.1"), QStringLiteral("1234"),
                                 QStringLiteral("5678"), QStringLiteral("65535")});
    ASSERT_EQ(r.exitCode, 0) << r.output.toStdString();
    EXPECT_EQ(sim.get(QStringLiteral("0:D"), 20, 3), (std::vector<int>{1234, 5678, 65535}));

    // Coils 0 to 7 are y0 to y7.
    r = run(mbpoll(), common + QStringList{QStringLiteral("-t"), QStringLiteral("0"), QStringLiteral("-r"),
                                           QStringLiteral("0"), QStringLiteral("-c"), QStringLiteral("8"),
                                           QStringLiteral("127.0.0.1")});
    ASSERT_EQ(r.exitCode, 0) << r.output.toStdString();
    EXPECT_EQ(mbpollValues(r.output),
              (std::map<int, int>{{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 0}, {5, 1}, {6, 0}, {7, 0}}))
        << r.output.toStdString();
    r = run(mbpoll(), common + QStringList{QStringLiteral("-t"), QStringLiteral("0"), QStringLiteral("-r"),
                                           QStringLiteral("8"), QStringLiteral("127.0.0.1"),
                                           QStringLiteral("1"), QStringLiteral("0"), QStringLiteral("1")});
    ASSERT_EQ(r.exitCode, 0) << r.output.toStdString();
    EXPECT_EQ(sim.get(QStringLiteral("0:y"), 8, 3), (std::vector<int>{1, 0, 1}));
    r = run(mbpoll(),
            common + QStringList{QStringLiteral("-t"), QStringLiteral("0"), QStringLiteral("-r"),
                                 QStringLiteral("3"), QStringLiteral("127.0.0.1"), QStringLiteral("0")});
    ASSERT_EQ(r.exitCode, 0) << r.output.toStdString();
    EXPECT_EQ(sim.get(QStringLiteral("0:y"), 3), std::vector<int>{0});
}

TEST_F(ModbusGateway, PymodbusRunsEveryFunctionExceptionAndEdgeAddress) {
    start(kPollD0, kUnits);
    // The memory the script's table expects (see its head).
    for (const char* command :
         {"set 0:D 0 11 22 33", "set 0:D 9998 1 2 3 4", "set 0:D 49999 4999", "set 0:T 0 100 101",
          "set 0:T 99 199", "set 0:c 0 300", "set 0:X 1 17", "set 0:W 0 9999", "set 0:y 9999 1",
          "set 0:x 0 1", "set 0:x 2 1", "set 0:x 9999 1", "set 0:m 3 1", "set 1:D 7 70"}) {
        ASSERT_EQ(sim.command(QString::fromLatin1(command)), QStringLiteral("ok")) << command;
    }
    const ProgramRun r = run(QStringLiteral("/usr/bin/python3"),
                             {QStringLiteral(VARNOK_PYMODBUS_SCRIPT), QString::number(port)}, 120000);
    EXPECT_EQ(r.exitCode, 0) << r.output.toStdString();
    EXPECT_TRUE(r.output.contains(QLatin1String(" wrong: 0"))) << r.output.toStdString();
    // What the script wrote is in the simulator's memory.
    EXPECT_EQ(sim.get(QStringLiteral("0:D"), 100, 3), (std::vector<int>{1, 2, 65535}));
    EXPECT_EQ(sim.get(QStringLiteral("0:D"), 49998, 2), (std::vector<int>{4998, 12345}));
    EXPECT_EQ(sim.get(QStringLiteral("0:D"), 200), std::vector<int>{4660});
    EXPECT_EQ(sim.get(QStringLiteral("0:y"), 40, 10), (std::vector<int>{1, 0, 1, 1, 0, 0, 1, 1, 1, 0}));
    EXPECT_EQ(sim.get(QStringLiteral("0:y"), 9998), std::vector<int>{1});
    EXPECT_EQ(sim.get(QStringLiteral("0:m"), 4), std::vector<int>{1});
    EXPECT_EQ(sim.get(QStringLiteral("0:W"), 1), std::vector<int>{1234});
    EXPECT_EQ(sim.get(QStringLiteral("0:W"), 2), std::vector<int>{0}) << "a value W cannot hold is not sent";
    EXPECT_EQ(sim.get(QStringLiteral("0:X"), 1), std::vector<int>{17}) << "X is read only";
    EXPECT_EQ(sim.get(QStringLiteral("0:D"), 300, 2), (std::vector<int>{7, 8}));
}

TEST_F(ModbusGateway, PipelinedRequestsAreAnsweredWithTheirOwnTransactionIds) {
    start(kPollD0, R"(, "units": [ { "unit": 1, "line": "line1", "device": 0 } ])");
    ASSERT_EQ(sim.command(QStringLiteral("set 0:D 500 5000 5001 5002")), QStringLiteral("ok"));
    // Six requests, three times over, all sent before any answer is read: reads, a write, requests answered
    // at once with an exception.
    const QStringList pdus{QStringLiteral("0301f40003"), QStringLiteral("0601f40007"),
                           QStringLiteral("0301f40001"), QStringLiteral("03ffff0001"),
                           QStringLiteral("2b0e0100"),   QStringLiteral("0301f50002")};
    constexpr int kFirstId = 65530; // the ids wrap around past 65535
    QStringList arguments{QString::number(port), QStringLiteral("1"), QString::number(kFirstId)};
    for (int round = 0; round < 3; ++round) {
        arguments << pdus;
    }
    const ProgramRun r = run(QStringLiteral(VARNOK_PIPELINE_CLIENT), arguments);
    ASSERT_EQ(r.exitCode, 0) << r.output.toStdString();
    const QStringList lines = r.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 18) << r.output.toStdString();
    std::map<int, QString> byId;
    for (const QString& line : lines) {
        const QStringList parts = line.split(QLatin1Char(' '));
        ASSERT_EQ(parts.size(), 2) << line.toStdString();
        EXPECT_TRUE(byId.emplace(parts[0].toInt(), parts[1]).second)
            << "answered twice: " << line.toStdString();
    }
    ASSERT_EQ(byId.size(), 18u);
    for (int k = 0; k < 18; ++k) {
        const std::string answer = byId[(kFirstId + k) & 0xffff].toStdString();
        switch (k % 6) {
        case 0:
            // Read while the pipeline's first write may or may not have gone first (it overtakes waiting
            // reads).
            if (k == 0) {
                EXPECT_TRUE(answer == "030613881389138a" || answer == "030600071389138a") << answer;
            } else {
                EXPECT_EQ(answer, "030600071389138a") << k;
            }
            break;
        case 1:
            EXPECT_EQ(answer, "0601f40007") << k;
            break;
        case 2:
            EXPECT_EQ(answer, "03020007") << k << ": the write before it on this connection went first";
            break;
        case 3:
            EXPECT_EQ(answer, "8302") << k;
            break;
        case 4:
            EXPECT_EQ(answer, "ab01") << k;
            break;
        case 5:
            EXPECT_EQ(answer, "03041389138a") << k;
            break;
        }
    }
}

TEST_F(ModbusGateway, ExceptionsForTheLineTheControllerAndTheUnit) {
    start(kPollD0, kUnits);
    RawClient c;
    ASSERT_TRUE(c.connectTo(port));
    struct Case {
        const char* what;
        const char* fault; // a simulator fault set for this case, or null
        int unit;
        QByteArray pdu;
        QByteArray answer;
        int frames; // frames the simulator receives for it, -1: any
    };
    const Case cases[] = {
        {"an unknown unit", nullptr, 77, readPdu(3, 0, 1), exceptionOf(3, 0x0b), 0},
        {"an unknown unit, whatever the function", nullptr, 77, bytes({0x2b, 0x0e, 1, 0}),
         exceptionOf(0x2b, 0x0b), 0},
        {"a function not served", nullptr, 1, bytes({8, 0, 0, 0, 0}), exceptionOf(8, 0x01), 0},
        {"a count outside the limits", nullptr, 1, readPdu(3, 0, 126), exceptionOf(3, 0x03), 0},
        {"an address not mapped", nullptr, 1, readPdu(4, 200, 1), exceptionOf(4, 0x02), 0},
        {"past the data type's end", nullptr, 1, readPdu(3, 49999, 2), exceptionOf(3, 0x02), 0},
        {"a write to a read-only data type", nullptr, 1, bytes({6, 0xea, 0x60, 0, 1}), exceptionOf(6, 0x02),
         0},
        {"a value the data type cannot hold", nullptr, 1, bytes({6, 0xee, 0x48, 0x27, 0x10}),
         exceptionOf(6, 0x03), 0},
        {"the controller answers with an error", "error", 1, readPdu(3, 0, 1), exceptionOf(3, 0x04), 1},
        {"no reply within the timeout", "drop", 1, readPdu(3, 0, 1), exceptionOf(3, 0x0b), 1},
        {"a device that never answers", nullptr, 3, readPdu(3, 0, 1), exceptionOf(3, 0x0b), 1},
        {"the other device", nullptr, 2, readPdu(3, 7, 1), bytes({3, 2, 0, 0}), 1},
    };
    for (const Case& k : cases) {
        if (k.fault != nullptr) {
            ASSERT_EQ(sim.command(QStringLiteral("fault %1 1").arg(QLatin1String(k.fault))),
                      QStringLiteral("ok"));
        }
        const int before = framesOf(sim);
        EXPECT_EQ(c.request(k.unit, k.pdu).toHex(' '), k.answer.toHex(' ')) << k.what;
        if (k.frames >= 0) {
            EXPECT_EQ(framesOf(sim) - before, k.frames) << k.what;
        }
        if (k.fault != nullptr) {
            ASSERT_EQ(sim.command(QStringLiteral("fault off")), QStringLiteral("ok"));
        }
    }
}

TEST_F(ModbusGateway, AUnitOnALineThatIsDownGets0A) {
    QString error;
    ASSERT_TRUE(sim.start({}, &error)) << error.toStdString();
    port = freePort();
    const QByteArray json = QStringLiteral(R"({ "mqtt": { "client_id": "gw", "port": %1 },
        "lines": [ { "name": "up", "port": "%2", "devices": [ { "device": 0, "polls": [ %3 ] } ] },
                   { "name": "down", "port": "/dev/varnok-no-such-device",
                     "devices": [ { "device": 0, "polls": [ %3 ] } ] } ],
        "modbus": { "listen": "127.0.0.1:%4", "units": [ { "unit": 1, "line": "up", "device": 0 },
                                                         { "unit": 2, "line": "down", "device": 0 } ] } })")
                                .arg(freePort())
                                .arg(sim.device(), QLatin1String(kPollD0))
                                .arg(port)
                                .toUtf8();
    ASSERT_TRUE(gateway.start(json, &error)) << error.toStdString();
    RawClient c;
    ASSERT_TRUE(waitFor([&] { return c.connectTo(port); }, kWaitMs));
    EXPECT_EQ(c.request(2, readPdu(3, 0, 1)), exceptionOf(3, 0x0a));
    EXPECT_EQ(c.request(2, bytes({6, 0, 0, 0, 1})), exceptionOf(6, 0x0a));
    // The line that is up answers on the same connection.
    ASSERT_TRUE(waitFor([&] { return c.request(1, readPdu(3, 0, 1)) == bytes({3, 2, 0, 0}); }, kWaitMs));
    // The controller goes away: its line is lost, then its device answers 0A.
    sim.kill();
    ASSERT_TRUE(waitFor([&] { return c.request(1, readPdu(3, 0, 1)) == exceptionOf(3, 0x0a); }, kWaitMs));
}

TEST_F(ModbusGateway, RequestsLargerThanOneFrameGoInSeveralInOrder) {
    start(kPollD0, kUnits);
    RawClient c;
    ASSERT_TRUE(c.connectTo(port));
    struct Case {
        const char* what;
        QByteArray pdu;
        int frames;
    };
    // 125 registers: 100 and 25; across D9999 into D10000: two forms; coils: one frame each.
    ASSERT_EQ(sim.command(QStringLiteral("set 0:D 9995 1 2 3 4 5 6 7 8 9 10")), QStringLiteral("ok"));
    int before = framesOf(sim);
    QByteArray a = c.request(1, readPdu(3, 9995, 10));
    EXPECT_EQ(registersOf(a), (QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(framesOf(sim) - before, 2);

    QList<int> values;
    for (int k = 0; k < 123; ++k) {
        values << 1000 + k;
    }
    before = framesOf(sim);
    EXPECT_EQ(c.request(1, writeRegistersPdu(1000, values)), bytes({0x10, 0x03, 0xe8, 0, 123}));
    EXPECT_EQ(framesOf(sim) - before, 2);
    const std::vector<int> memory = sim.get(QStringLiteral("0:D"), 1000, 100);
    const std::vector<int> rest = sim.get(QStringLiteral("0:D"), 1100, 23);
    std::vector<int> all = memory;
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_EQ(QList<int>(all.begin(), all.end()), values);

    before = framesOf(sim);
    a = c.request(1, readPdu(3, 1000, 125));
    ASSERT_EQ(a.size(), 2 + 250);
    EXPECT_EQ(registersOf(a).mid(0, 123), values);
    EXPECT_EQ(framesOf(sim) - before, 2);

    ASSERT_EQ(sim.command(QStringLiteral("set 0:y 33 1")), QStringLiteral("ok"));
    before = framesOf(sim);
    a = c.request(1, readPdu(1, 30, 20));
    EXPECT_EQ(a, bytes({1, 3, 0x08, 0, 0}));
    EXPECT_EQ(framesOf(sim) - before, 20);

    // Input registers onto timers and counters, one request across both.
    ASSERT_EQ(sim.command(QStringLiteral("set 0:T 98 598 599")), QStringLiteral("ok"));
    ASSERT_EQ(sim.command(QStringLiteral("set 0:c 0 600 601")), QStringLiteral("ok"));
    before = framesOf(sim);
    a = c.request(1, readPdu(4, 98, 4));
    EXPECT_EQ(registersOf(a), (QList<int>{598, 599, 600, 601}));
    EXPECT_EQ(framesOf(sim) - before, 2);
}

TEST_F(ModbusGateway, TheCacheAnswersPolledOperandsWithoutTheLine) {
    start(R"({ "type": "D", "first": 0, "count": 10, "interval_ms": 500 })",
          R"(, "cache_ms": 1500, "units": [ { "unit": 1, "line": "line1", "device": 0 } ])");
    ASSERT_EQ(sim.command(QStringLiteral("set 0:D 0 5 6 7")), QStringLiteral("ok"));
    RawClient c;
    ASSERT_TRUE(c.connectTo(port));
    ASSERT_TRUE(waitFor(
        [&] {
            return registersOf(c.request(1, readPdu(3, 0, 3))) == QList<int>{5, 6, 7};
        },
        kWaitMs));
    // Reads of polled operands put nothing on the line: only the polls go on, one frame each 500 ms.
    int before = framesOf(sim);
    QElapsedTimer clock;
    clock.start();
    for (int k = 0; k < 20; ++k) {
        EXPECT_EQ(registersOf(c.request(1, readPdu(3, 0, 3))), (QList<int>{5, 6, 7})) << k;
    }
    EXPECT_LE(framesOf(sim) - before, 2 + static_cast<int>(clock.elapsed() / 500));
    // A read of operands nobody polls goes to the line.
    before = framesOf(sim);
    EXPECT_EQ(registersOf(c.request(1, readPdu(3, 500, 1))), QList<int>{0});
    EXPECT_GE(framesOf(sim) - before, 1);
    // After a write to the device nothing read before it is taken: the next read sees the memory.
    ASSERT_EQ(sim.command(QStringLiteral("set 0:D 1 66")), QStringLiteral("ok"));
    EXPECT_EQ(c.request(1, bytes({6, 0, 2, 0, 77})), bytes({6, 0, 2, 0, 77}));
    EXPECT_EQ(registersOf(c.request(1, readPdu(3, 0, 3))), (QList<int>{5, 66, 77}));
}

TEST_F(ModbusGateway, TheCacheGivesNoValueOlderThanItsAge) {
    startSim();
    ASSERT_EQ(sim.command(QStringLiteral("set 0:D 0 5")), QStringLiteral("ok"));
    // Polled once at the start, then not for a minute.
    startGateway(R"({ "type": "D", "first": 0, "count": 10, "interval_ms": 60000 })",
                 R"(, "cache_ms": 1000, "units": [ { "unit": 1, "line": "line1", "device": 0 } ])");
    ASSERT_EQ(sim.command(QStringLiteral("set 0:D 0 8")), QStringLiteral("ok"));
    QElapsedTimer sinceSet;
    sinceSet.start();
    RawClient c;
    ASSERT_TRUE(c.connectTo(port));
    const QList<int> first = registersOf(c.request(1, readPdu(3, 0, 1)));
    EXPECT_TRUE(first == QList<int>{5} || first == QList<int>{8});
    // The poll was made before the memory changed: a value from it is older than the cache's age by now.
    QThread::msleep(static_cast<unsigned long>(std::max<qint64>(0, 1100 - sinceSet.elapsed())));
    const int before = framesOf(sim);
    EXPECT_EQ(registersOf(c.request(1, readPdu(3, 0, 1))), QList<int>{8});
    EXPECT_EQ(framesOf(sim) - before, 1);
}

TEST_F(ModbusGateway, WithoutACacheEveryReadGoesToTheLine) {
    start(R"({ "type": "D", "first": 0, "count": 10, "interval_ms": 60000 })",
          R"(, "units": [ { "unit": 1, "line": "line1", "device": 0 } ])");
    RawClient c;
    ASSERT_TRUE(c.connectTo(port));
    for (int k = 0; k < 5; ++k) {
        ASSERT_EQ(sim.command(QStringLiteral("set 0:D 3 %1").arg(k)), QStringLiteral("ok"));
        const int before = framesOf(sim);
        EXPECT_EQ(registersOf(c.request(1, readPdu(3, 3, 1))), QList<int>{k});
        EXPECT_EQ(framesOf(sim) - before, 1);
    }
}

TEST_F(ModbusGateway, MalformedInputClosesItsConnectionAndPutsNothingOnTheLine) {
    start(kPollD0, R"(, "units": [ { "unit": 1, "line": "line1", "device": 0 } ])");
    struct Case {
        const char* what;
        QByteArray input;
    };
    const Case cases[] = {
        {"protocol id 1", bytes({0, 1, 0, 1, 0, 6, 1, 3, 0, 0, 0, 1})},
        {"protocol id 0xffff", bytes({0, 1, 0xff, 0xff, 0, 6, 1, 3, 0, 0, 0, 1})},
        {"length 0", bytes({0, 1, 0, 0, 0, 0, 1})},
        {"length 1: no function code", bytes({0, 1, 0, 0, 0, 1, 1})},
        {"length 255: oversize", bytes({0, 1, 0, 0, 0, 255, 1}) + QByteArray(254, '\3')},
        {"length 0xffff", bytes({0, 1, 0, 0, 0xff, 0xff, 1})},
        {"length longer than the read's PDU", bytes({0, 1, 0, 0, 0, 7, 1, 3, 0, 0, 0, 1, 0})},
        {"length shorter than the read's PDU", bytes({0, 1, 0, 0, 0, 5, 1, 3, 0, 0, 0, 1})},
        {"byte count not what follows", bytes({0, 1, 0, 0, 0, 9, 1, 0x10, 0, 0, 0, 1, 4, 0, 1})},
        {"HTTP", QByteArrayLiteral("GET / HTTP/1.1\r\nHost: x\r\n\r\n")},
        {"a good request, then a bad header", adu(1, 1, readPdu(3, 0, 1)) + bytes({0, 2, 0, 7, 0, 6, 1})},
    };
    for (const Case& k : cases) {
        RawClient c;
        ASSERT_TRUE(c.connectTo(port)) << k.what;
        const int before = framesOf(sim);
        c.send(k.input);
        EXPECT_TRUE(c.closedWithin(kWaitMs)) << k.what;
        QThread::msleep(50);
        EXPECT_EQ(framesOf(sim) - before, 0) << k.what;
    }
    // A header that comes in pieces is not malformed.
    RawClient slow;
    ASSERT_TRUE(slow.connectTo(port));
    const QByteArray request = adu(9, 1, readPdu(3, 0, 2));
    for (const char b : request) {
        slow.send(QByteArray(1, b));
        QThread::msleep(5);
    }
    const auto a = slow.answer();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->first, 9);
    EXPECT_EQ(a->second, bytes({3, 4, 0, 0, 0, 0}));
}

TEST_F(ModbusGateway, ConnectionsAreBoundedIdleOnesCloseAndAGoneClientDisturbsNothing) {
    start(kPollD0, R"(, "max_connections": 2, "idle_timeout_s": 5,
                       "units": [ { "unit": 1, "line": "line1", "device": 0 } ])",
          {QStringLiteral("--baud"), QStringLiteral("9600")});
    // The start's probes may not have been seen to go yet: each client tries until it is served.
    const auto served = [&](RawClient& c) {
        return waitFor(
            [&] {
                if (c.state() != QAbstractSocket::ConnectedState) {
                    c.close();
                    if (!c.connectTo(port)) {
                        return false;
                    }
                }
                return c.request(1, readPdu(3, 0, 1)) == bytes({3, 2, 0, 0});
            },
            kWaitMs);
    };
    RawClient a;
    RawClient b;
    ASSERT_TRUE(served(a));
    ASSERT_TRUE(served(b));
    // The third is accepted and closed at once; the two keep working.
    RawClient third;
    ASSERT_TRUE(third.connectTo(port));
    EXPECT_TRUE(third.closedWithin(kWaitMs));
    EXPECT_EQ(a.request(1, readPdu(3, 0, 1)), bytes({3, 2, 0, 0}));

    // A client that goes away mid-request: a read of 40 coils (40 frames at 9600 baud) is cut short after the
    // frame in flight, and the line serves the next client as ever.
    a.send(adu(5, 1, readPdu(1, 0, 40)));
    QThread::msleep(100);
    a.close();
    ASSERT_TRUE(waitFor(
        [&] {
            RawClient c;
            return c.connectTo(port) && c.request(1, readPdu(3, 0, 1)) == bytes({3, 2, 0, 0});
        },
        kWaitMs));
    const int before = framesOf(sim);
    QThread::msleep(500);
    EXPECT_EQ(framesOf(sim) - before, 0) << "the gone client's read went on";

    // Idle: a connection that sends nothing for five seconds is closed; not before.
    b.close();
    RawClient d;
    QElapsedTimer idle;
    ASSERT_TRUE(waitFor(
        [&] {
            if (d.state() != QAbstractSocket::ConnectedState && !d.connectTo(port)) {
                return false;
            }
            idle.start();
            return d.request(1, readPdu(3, 0, 1)) == bytes({3, 2, 0, 0});
        },
        kWaitMs));
    EXPECT_TRUE(d.closedWithin(kWaitMs));
    EXPECT_GE(idle.elapsed(), 5000);
}

TEST_F(ModbusGateway, TenClientsPollingAndOneWritingShareOneLineWritesFirst) {
    start(kPollD0, R"(, "units": [ { "unit": 1, "line": "line1", "device": 0 } ])",
          {QStringLiteral("--baud"), QStringLiteral("19200")});
    ASSERT_EQ(sim.command(QStringLiteral("set 0:D 0 10 11 12 13 14 15 16 17 18 19")), QStringLiteral("ok"));
    constexpr int kClients = 10;
    constexpr int kRounds = 8;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int k = 0; k < kClients; ++k) {
        clients.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(clients.back()->connectTo(port));
    }
    RawClient writer;
    ASSERT_TRUE(writer.connectTo(port));
    int overtaken = 0; // reads not yet answered when the write that came after them was
    for (int round = 0; round < kRounds; ++round) {
        // Every client asks, then the writer. The line takes one frame at a time, so the reads wait.
        for (int k = 0; k < kClients; ++k) {
            clients[k]->send(adu(round * 100 + k, 1, readPdu(3, k, kClients - k)));
        }
        writer.send(adu(round, 1, writeRegistersPdu(100, {round, round + 1})));
        const auto w = writer.answer();
        ASSERT_TRUE(w.has_value());
        EXPECT_EQ(w->first, round);
        EXPECT_EQ(w->second, bytes({0x10, 0, 100, 0, 2}));
        for (int k = 0; k < kClients; ++k) {
            overtaken += clients[k]->answerWaiting() ? 0 : 1;
        }
        for (int k = 0; k < kClients; ++k) {
            const auto r = clients[k]->answer();
            ASSERT_TRUE(r.has_value()) << k;
            EXPECT_EQ(r->first, round * 100 + k);
            QList<int> expected;
            for (int v = k; v < kClients; ++v) {
                expected << 10 + v;
            }
            EXPECT_EQ(registersOf(r->second), expected) << k;
        }
        EXPECT_EQ(sim.get(QStringLiteral("0:D"), 100, 2), (std::vector<int>{round, round + 1}));
    }
    // In a queue of arrival the write would come after all ten reads, every round. Writes first, it comes
    // after the read in flight; the margin is for a loaded machine, where the reads may start before the
    // write has been sent.
    EXPECT_GE(overtaken, kRounds * kClients / 4);
}

TEST_F(ModbusGateway, RequestsByFunctionAndExceptionJoinTheStatistics) {
    Broker broker;
    Recorder recorder;
    QString error;
    ASSERT_TRUE(broker.start(&error)) << error.toStdString();
    ASSERT_TRUE(recorder.start(broker.port(), "varnok/gw/modbus/#", &error)) << error.toStdString();
    brokerPort = broker.port();
    start(kPollD0, R"(, "max_connections": 1, "units": [ { "unit": 1, "line": "line1", "device": 0 } ])");
    RawClient c;
    ASSERT_TRUE(waitFor(
        [&] {
            return c.connectTo(port) && c.request(1, readPdu(3, 0, 1)) == bytes({3, 2, 0, 0});
        },
        kWaitMs));
    EXPECT_EQ(c.request(1, bytes({6, 0, 1, 0, 5})), bytes({6, 0, 1, 0, 5}));
    EXPECT_EQ(c.request(1, readPdu(4, 0, 1)), exceptionOf(4, 0x02));
    EXPECT_EQ(c.request(9, readPdu(3, 0, 1)), exceptionOf(3, 0x0b));
    EXPECT_EQ(c.request(1, bytes({8, 0, 0, 0, 0})), exceptionOf(8, 0x01));
    RawClient refused;
    ASSERT_TRUE(refused.connectTo(port));
    EXPECT_TRUE(refused.closedWithin(kWaitMs));
    // Published with the other statistics, every 10 s.
    const QByteArray topic = QByteArrayLiteral("varnok/gw/modbus/stats");
    ASSERT_TRUE(waitFor(
        [&] {
            const QJsonObject s =
                QJsonDocument::fromJson(recorder.last(topic).value_or(QByteArray())).object();
            return s.value(QStringLiteral("refused")).toInt() >= 1;
        },
        30000));
    const QJsonObject s = QJsonDocument::fromJson(*recorder.last(topic)).object();
    const QJsonObject requests = s.value(QStringLiteral("requests")).toObject();
    const QJsonObject exceptions = s.value(QStringLiteral("exceptions")).toObject();
    EXPECT_GE(requests.value(QStringLiteral("3")).toInt(), 2); // the start's reads, and unit 9's
    EXPECT_EQ(requests.value(QStringLiteral("4")).toInt(), 1);
    EXPECT_EQ(requests.value(QStringLiteral("6")).toInt(), 1);
    EXPECT_EQ(requests.value(QStringLiteral("8")).toInt(), 1);
    EXPECT_EQ(exceptions.value(QStringLiteral("1")).toInt(), 1);
    EXPECT_EQ(exceptions.value(QStringLiteral("2")).toInt(), 1);
    EXPECT_EQ(exceptions.value(QStringLiteral("11")).toInt(), 1);
    EXPECT_EQ(s.value(QStringLiteral("connections")).toInt(), 1);
    // At least the one refused here; the start's probes may have met a connection not yet gone.
    EXPECT_GE(s.value(QStringLiteral("refused")).toInt(), 1);
}

// The gateway's counter of `family` with `label`, as /metrics shows it; -1 when it is not there.
double metric(const QByteArray& metrics, const QString& family, const QString& label) {
    const QRegularExpression pattern(
        QRegularExpression::escape(family + QLatin1Char('{') + label + QLatin1Char('}')) +
            QStringLiteral(" (\\d+)$"),
        QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = pattern.match(QString::fromUtf8(metrics));
    return m.hasMatch() ? m.captured(1).toDouble() : -1;
}

// A reload (SIGHUP) with only the line changed keeps the server and its connections, and serves its units on
// the restarted line; one with the "modbus" section changed restarts the server, whose counts carry on.
// /metrics and /api/status carry the counts, and promtool takes the metrics.
TEST_F(ModbusGateway, AReloadKeepsTheServerThroughLinesAndRestartsItForItsSection) {
    const int httpPort = freePort();
    const QString http = QStringLiteral(R"("http": { "listen": "127.0.0.1:%1" },)").arg(httpPort);
    const char* units = R"(, "units": [ { "unit": 1, "line": "line1", "device": 0 } ])";
    startSim({QStringLiteral("--baud"), QStringLiteral("9600")});
    startGateway(kPollD0, units, http);
    ASSERT_EQ(sim.command(QStringLiteral("set 0:D 20 111")), QStringLiteral("ok"));
    RawClient kept;
    ASSERT_TRUE(kept.connectTo(port));
    EXPECT_EQ(kept.request(1, readPdu(3, 20, 1)), bytes({3, 2, 0, 111}));
    // 2000 coils are 2000 frames, half a minute at 9600 baud: the read is on the line when the reload comes.
    kept.send(adu(5, 1, readPdu(1, 0, 2000)));
    QThread::msleep(300);

    // The line's poll changes: the line restarts, the server stays; the read waiting for the old line is
    // answered with 0A.
    ASSERT_TRUE(gateway.writeConfig(
        config(R"({ "type": "D", "first": 0, "count": 5, "interval_ms": 60000 })", units, http)));
    gateway.kill(SIGHUP);
    ASSERT_TRUE(waitFor([&] { return gateway.linesWith(QStringLiteral("reload: ")) == 1; }, kWaitMs));
    EXPECT_EQ(gateway.linesWith(QStringLiteral("1 restarted")), 1) << gateway.standardError().toStdString();
    EXPECT_EQ(gateway.linesWith(QStringLiteral("Modbus server kept")), 1)
        << gateway.standardError().toStdString();
    const auto abandoned = kept.answer();
    ASSERT_TRUE(abandoned.has_value());
    EXPECT_EQ(abandoned->first, 5);
    EXPECT_EQ(abandoned->second, exceptionOf(1, 0x0a));
    ASSERT_EQ(sim.command(QStringLiteral("set 0:D 20 222")), QStringLiteral("ok"));
    // Answered on the same connection, from the new line once it is open (0A while it opens).
    int transaction = 10;
    ASSERT_TRUE(waitFor(
        [&] {
            return kept.request(1, readPdu(3, 20, 1), ++transaction) == bytes({3, 2, 0, 222});
        },
        kWaitMs))
        << gateway.standardError().toStdString();
    EXPECT_EQ(kept.state(), QAbstractSocket::ConnectedState);

    const QByteArray before = httpGet(httpPort, "/metrics").body;
    const double readsBefore = metric(before, QStringLiteral("varnok_gateway_modbus_requests_total"),
                                      QStringLiteral("function=\"3\""));
    EXPECT_GE(readsBefore, 3) << before.constData();
    const QString device0 = QStringLiteral(R"(line="line1",device="0")");
    const QString timed = QStringLiteral("varnok_gateway_device_request_duration_seconds_count");
    const double timedBefore = metric(before, timed, device0);
    EXPECT_GE(timedBefore, 1) << before.constData();

    // The Modbus section changes: the server restarts, its connections close, a new one is served.
    ASSERT_TRUE(gateway.writeConfig(config(R"({ "type": "D", "first": 0, "count": 5, "interval_ms": 60000 })",
                                           R"(, "max_connections": 4, "units": [ { "unit": 1, "line": "line1",
                                              "device": 0 } ])",
                                           http)));
    gateway.kill(SIGHUP);
    ASSERT_TRUE(waitFor([&] { return gateway.linesWith(QStringLiteral("reload: ")) == 2; }, kWaitMs))
        << gateway.standardError().toStdString();
    EXPECT_EQ(gateway.linesWith(QStringLiteral("Modbus server restarted")), 1)
        << gateway.standardError().toStdString();
    EXPECT_TRUE(kept.closedWithin(kWaitMs));
    RawClient fresh;
    ASSERT_TRUE(waitFor([&] { return fresh.connectTo(port); }, kWaitMs));
    EXPECT_EQ(fresh.request(1, readPdu(3, 20, 1)), bytes({3, 2, 0, 222}));

    const QByteArray after = httpGet(httpPort, "/metrics").body;
    EXPECT_GE(metric(after, QStringLiteral("varnok_gateway_modbus_requests_total"),
                     QStringLiteral("function=\"3\"")),
              readsBefore + 1)
        << "the counts carry on across the restart\n"
        << after.constData();
    // The read of an operand nobody polls went to the line (the poll waits a minute): it is timed for the
    // device as the polls are.
    EXPECT_GE(metric(after, timed, device0), timedBefore + 1) << after.constData();
    EXPECT_GE(metric(after, QStringLiteral("varnok_gateway_modbus_connection_attempts_total"),
                     QStringLiteral("result=\"accepted\"")),
              2);
    EXPECT_TRUE(after.contains("\nvarnok_gateway_modbus_connections 1\n")) << after.constData();
    QProcess promtool;
    promtool.setProcessChannelMode(QProcess::MergedChannels);
    promtool.start(QStringLiteral("promtool"), {QStringLiteral("check"), QStringLiteral("metrics")});
    ASSERT_TRUE(promtool.waitForStarted(10000)) << "promtool (Debian package prometheus) is needed";
    promtool.write(after);
    promtool.closeWriteChannel();
    ASSERT_TRUE(promtool.waitForFinished(30000));
    EXPECT_EQ(promtool.exitCode(), 0) << promtool.readAll().constData() << "\n" << after.constData();

    const QJsonObject status = QJsonDocument::fromJson(httpGet(httpPort, "/api/status").body)
                                   .object()
                                   .value(QStringLiteral("modbus"))
                                   .toObject();
    EXPECT_EQ(status.value(QStringLiteral("connections")).toInt(), 1);
    EXPECT_GE(status.value(QStringLiteral("requests")).toObject().value(QStringLiteral("3")).toInt(),
              readsBefore + 1);
}

} // namespace
