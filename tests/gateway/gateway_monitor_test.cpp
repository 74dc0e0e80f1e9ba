// The gateway's listen-only lines ("mode": "monitor"): their configuration, writes refused, and the program
// on idec-sim's tap publishing to a real mosquitto what varnok, the master of the line, read and wrote.

#include "broker.h"
#include "gateway/gateway_config.h"
#include "gateway/set_request.h"
#include "recording_host.h"
#include "sim_process.h"
#include "varnok_process.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace varnok::gateway;
using namespace varnok::test;

namespace {

// Upper bound in milliseconds for every waitFor in this file; each wait involves separate
// processes and a broker round trip.
constexpr int kWaitMs = 20000;

// The caller's text is pasted between the brackets of "lines" as it stands, so passing two objects
// separated by a comma gives a config with two lines, as WritesToThemAreRefused does.
QByteArray withLine(const char* line) {
    return QByteArrayLiteral(R"({"mqtt": {"client_id": "gw"}, "lines": [)") + line + "]}";
}

} // namespace

// A line in "monitor" mode parses with listenOnly set and may omit devices, while an explicit
// "poll" mode leaves listenOnly false.
TEST(GatewayListenOnlyLines, AreReadWithTheirDevicesOptional) {
    // No "devices" key at all, yet no error: for a listen-only line the device list is optional.
    const ConfigResult bare = parseConfig(withLine(R"({"port": "/dev/ttyUSB0", "mode": "monitor"})"));
    ASSERT_TRUE(bare.errors.isEmpty()) << bare.errors.join(u'\n').toStdString();
    EXPECT_TRUE(bare.config.lines[0].listenOnly);
    EXPECT_TRUE(bare.config.lines[0].devices.isEmpty());

    // A monitor line still keeps its receive settings: timeout_ms and offline_after decide when a
    // heard device counts as offline, as the tap test shows with two unanswered commands.
    const ConfigResult named = parseConfig(withLine(
        R"({"port": "/dev/ttyUSB0", "mode": "monitor", "timeout_ms": 300, "offline_after": 2, "settings": "19200,e,7,1",
            "devices": [{"device": 3, "name": "press"}]})"));
    ASSERT_TRUE(named.errors.isEmpty()) << named.errors.join(u'\n').toStdString();
    EXPECT_EQ(named.config.lines[0].devices[0].name, QStringLiteral("press"));
    EXPECT_EQ(named.config.lines[0].timeoutMs, 300);
    EXPECT_EQ(named.config.lines[0].offlineAfter, 2);

    const ConfigResult polling = parseConfig(withLine(
        R"({"port": "/dev/ttyUSB0", "mode": "poll",
            "devices": [{"device": 0, "polls": [{"type": "D", "first": 0, "count": 1, "interval_ms": 100}]}]})"));
    ASSERT_TRUE(polling.errors.isEmpty()) << polling.errors.join(u'\n').toStdString();
    EXPECT_FALSE(polling.config.lines[0].listenOnly);
}

// Each case gives the exact error list, and EXPECT_EQ compares lists, so the order must match what
// parseConfig emits. In the options case that order differs from the key order in the JSON.
TEST(GatewayListenOnlyLines, PollsWritableOperandsAndSendingOptionsAreErrors) {
    struct Case {
        const char* line;
        QStringList errors;
    };
    const QString noPolls = QStringLiteral(
        "a listen-only line (\"mode\": \"monitor\") has no polls, no writable operands and no tags");
    const QString sends =
        QStringLiteral("does not apply to a listen-only line (\"mode\": \"monitor\"), which sends nothing");
    // The "listen" case yields two errors: a bad mode, and missing devices. That shows devices are
    // optional only once the mode is "monitor". The last case shows duplicate device numbers are
    // rejected even on a line that sends nothing.
    const Case cases[] = {
        {R"({"port": "/dev/ttyUSB0", "mode": "monitor",
             "devices": [{"device": 0, "polls": [{"type": "D", "first": 0, "count": 1, "interval_ms": 100}]}]})",
         {QStringLiteral("lines[0].devices[0].polls: ") + noPolls}},
        {R"({"port": "/dev/ttyUSB0", "mode": "monitor", "devices": [{"device": 0, "writable": ["D15"]}]})",
         {QStringLiteral("lines[0].devices[0].writable: ") + noPolls}},
        {R"({"port": "/dev/ttyUSB0", "mode": "monitor",
             "devices": [{"device": 0, "tags": [{"name": "t", "operand": "D20", "type": "float32"}]}]})",
         {QStringLiteral("lines[0].devices[0].tags: ") + noPolls}},
        {R"({"port": "/dev/ttyUSB0", "mode": "monitor", "retries": 1, "echo": true, "rs485": true,
             "turnaround_ms": 5, "silence_guard_ms": 10})",
         {QStringLiteral("lines[0].retries: ") + sends, QStringLiteral("lines[0].silence_guard_ms: ") + sends,
          QStringLiteral("lines[0].echo: ") + sends, QStringLiteral("lines[0].turnaround_ms: ") + sends,
          QStringLiteral("lines[0].rs485: ") + sends}},
        {R"({"port": "/dev/ttyUSB0", "mode": "listen"})",
         {QStringLiteral("lines[0].mode: must be \"poll\" or \"monitor\""),
          QStringLiteral("lines[0].devices: required")}},
        {R"({"port": "/dev/ttyUSB0", "mode": "monitor", "devices": [{"device": 0}, {"device": 0}]})",
         {QStringLiteral("lines[0].devices[1].device: device 0 is also lines[0].devices[0]")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const ConfigResult result = parseConfig(withLine(c.line));
        EXPECT_EQ(result.errors, c.errors);
        // Any error in a line drops that line from the config entirely, so no half-checked line
        // survives.
        EXPECT_TRUE(result.config.lines.isEmpty());
    }
}

// Two lines side by side. Sets addressed to the monitor line are refused, while the same operand
// on the polled line, where D15 is writable, is accepted.
TEST(GatewayListenOnlyLines, WritesToThemAreRefused) {
    const ConfigResult result = parseConfig(withLine(
        R"({"name": "heard", "port": "/dev/ttyUSB0", "mode": "monitor", "devices": [{"device": 3, "name": "press"}]},
           {"name": "polled", "port": "/dev/ttyUSB1",
            "devices": [{"device": 0, "polls": [{"type": "D", "first": 0, "count": 1, "interval_ms": 100}],
                         "writable": ["D15"]}]})"));
    ASSERT_TRUE(result.errors.isEmpty()) << result.errors.join(u'\n').toStdString();
    const SetRequestParser parser(result.config);
    // The device appears both by its name and by the unlisted number 7. Both get the same reason,
    // so the refusal here comes from the line's mode, not from the device lookup.
    for (const char* topic : {"varnok/gw/heard/press/D15/set", "varnok/gw/heard/7/D0/set"}) {
        const SetRequest request = parser.parse(QByteArray(topic), "1", false);
        EXPECT_EQ(request.kind, SetRequest::Refused) << topic;
        EXPECT_EQ(request.reason, QStringLiteral("listen-only line")) << topic;
    }
    EXPECT_EQ(parser.parse(QByteArrayLiteral("varnok/gw/polled/0/D15/set"), "1", false).kind,
              SetRequest::Accepted);
}

namespace {

// Fixture shared by the tap tests. It provides a broker, a recorder subscribed to all of varnok/#,
// and a simulator with devices 0 and 3 whose traffic is mirrored on a tap port. The gateway runs
// as a separate process listening on that tap.
class GatewayOnTap : public ::testing::Test {
protected:
    void SetUp() override {
        QString error;
        ASSERT_TRUE(broker.start(&error)) << error.toStdString();
        ASSERT_TRUE(recorder.start(broker.port(), "varnok/#", &error)) << error.toStdString();
        // --tap gives the simulator a second port. varnok masters sim.device() while the gateway
        // only hears sim.tap().
        ASSERT_TRUE(
            sim.start({QStringLiteral("--tap"), QStringLiteral("--devices"), QStringLiteral("0,3")}, &error))
            << error.toStdString();
    }

    // The devices text is spliced into the devices array, and "" means none are listed. It returns
    // once the gateway reports online over MQTT and has written "listening only" to its standard
    // error.
    void startGateway(const char* devices) {
        const QByteArray json =
            QStringLiteral(R"({ "mqtt": { "client_id": "gw", "port": %1, "keepalive_s": 5 },
            "lines": [ { "name": "heard", "mode": "monitor", "port": "%2", "timeout_ms": 500, "offline_after": 2,
                         "devices": [ %3 ] } ] })")
                .arg(broker.port())
                .arg(sim.tap(), QLatin1String(devices))
                .toUtf8();
        QString error;
        ASSERT_TRUE(gateway.start(json, &error)) << error.toStdString();
        ASSERT_TRUE(waitFor([&] { return recorder.last("varnok/gw/status") == "online"; }, kWaitMs));
        // Output is accumulated across reads so the match can span reads and the full log is
        // printed if the wait fails.
        QString log;
        ASSERT_TRUE(waitFor(
            [&] {
                log += gateway.standardError();
                return log.contains(QLatin1String("listening only"));
            },
            kWaitMs))
            << log.toStdString();
    }

    // varnok as the master of the simulator's line.
    VarnokRun master(const QString& command, const QStringList& arguments) {
        // --stats makes varnok print its statistics to standard error, which bytesSent parses for
        // the byte count.
        return runVarnok(QStringList{command, QStringLiteral("-p"), sim.device(), QStringLiteral("--stats")} +
                         arguments);
    }

    // Compares against the last payload the recorder saw on the topic, polling until it matches or
    // kWaitMs passes.
    bool waitForPayload(const char* topic, const QByteArray& payload) {
        return waitFor([&] { return recorder.last(QByteArray(topic)) == payload; }, kWaitMs);
    }

    Broker broker;
    Recorder recorder;
    SimProcess sim;
    GatewayProcess gateway;
};

} // namespace

TEST_F(GatewayOnTap, PublishesWhatTheMasterReadAndWroteAndSendsNothing) {
    // Device 0 and device 3 both hold values at D10, so a value published under "press" can only
    // have come from device 3.
    ASSERT_EQ(sim.command(QStringLiteral("set 0:D 10 100 101 102")), QStringLiteral("ok"));
    ASSERT_EQ(sim.command(QStringLiteral("set 3:D 10 300")), QStringLiteral("ok"));
    startGateway(R"({"device": 3, "name": "press"})");
    // No devices listed but device 3: only it is published; device 0 is heard and left out.
    qint64 sent = 0;
    // Extracts N from "N bytes sent" in varnok's statistics, or -1 if absent. The sum over all
    // master runs is later compared with what the simulator received.
    const auto bytesSent = [](const QString& statistics) {
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral(R"((\d+) bytes sent)")).match(statistics);
        return m.hasMatch() ? m.captured(1).toLongLong() : -1;
    };
    // Three reads of D10 and D11 from device 3 return the same values each time.
    VarnokRun r =
        master(QStringLiteral("poll"), {"-d", "3", "-t", "D", "-r", "10", "-c", "2", "-l", "0", "-n", "3"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    sent += bytesSent(r.err);
    ASSERT_TRUE(waitForPayload("varnok/gw/heard/press/D10", "300"));
    EXPECT_TRUE(waitForPayload("varnok/gw/heard/press/D11", "0"));
    EXPECT_TRUE(waitForPayload("varnok/gw/heard/press/status", "online"));
    // Three identical reads give one publication, because a value is published only when it
    // changes.
    EXPECT_EQ(recorder.count("varnok/gw/heard/press/D10"), 1) << "published when it changes";

    r = master(QStringLiteral("write"), {"-d", "3", "-t", "D", "-r", "15", "4321"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    sent += bytesSent(r.err);
    EXPECT_TRUE(waitForPayload("varnok/gw/heard/press/D15", "4321"));
    r = master(QStringLiteral("write"), {"-d", "3", "-t", "q", "-r", "5", "1"});
    ASSERT_EQ(r.exitCode, 0);
    sent += bytesSent(r.err);
    EXPECT_TRUE(waitForPayload("varnok/gw/heard/press/y5", "1"));

    // A write the controller refused is not a value it holds.
    ASSERT_EQ(sim.command(QStringLiteral("fault error 1")), QStringLiteral("ok"));
    r = master(QStringLiteral("write"), {"-d", "3", "-t", "D", "-r", "16", "99"});
    EXPECT_EQ(r.exitCode, 1);
    sent += bytesSent(r.err);
    ASSERT_EQ(sim.command(QStringLiteral("fault off")), QStringLiteral("ok"));

    // A device not listed is heard, not published.
    r = master(QStringLiteral("read"), {"-d", "0", "-t", "D", "-r", "10"});
    ASSERT_EQ(r.exitCode, 0);
    sent += bytesSent(r.err);

    // Writes from the broker to a listen-only line are refused.
    ASSERT_TRUE(recorder.publish("varnok/gw/heard/press/D15/set", "1"));
    ASSERT_TRUE(waitFor([&] { return recorder.count("varnok/gw/heard/press/D15/result") == 1; }, kWaitMs));
    EXPECT_EQ(recorder.last("varnok/gw/heard/press/D15/result"),
              R"({"result":"refused","reason":"listen-only line"})");

    // The device goes offline after two commands in a row without a reply.
    ASSERT_EQ(sim.command(QStringLiteral("fault drop 1")), QStringLiteral("ok"));
    r = master(QStringLiteral("poll"),
               {"-d", "3", "-t", "D", "-r", "10", "-n", "2", "-l", "0", "--timeout", "150"});
    sent += bytesSent(r.err);
    EXPECT_TRUE(waitForPayload("varnok/gw/heard/press/status", "offline"));

    EXPECT_EQ(recorder.count("varnok/gw/heard/press/D16"), 0);
    EXPECT_EQ(recorder.count("varnok/gw/heard/0/D10"), 0);
    EXPECT_EQ(recorder.count("varnok/gw/heard/0/status"), 0);
    // D15 still holds 4321 from the master's write, so the broker's set to "1" never reached the
    // device.
    EXPECT_EQ(sim.get(QStringLiteral("3:D"), 15), std::vector<int>{4321})
        << "the refused write did not go out";
    // Nothing from the gateway reached the line.
    const QRegularExpressionMatch received =
        QRegularExpression(QStringLiteral(R"(\breceived=(\d+))")).match(sim.command(QStringLiteral("stats")));
    ASSERT_TRUE(received.hasMatch());
    EXPECT_EQ(received.captured(1).toLongLong(), sent);
    // The gateway process ends with exit status 0 on SIGTERM.
    EXPECT_EQ(gateway.signal(SIGTERM), 0);
}

// With no devices listed, every device heard is published under its number instead of a name.
TEST_F(GatewayOnTap, WithoutDevicesListedEveryDeviceHeardIsPublishedByItsNumber) {
    ASSERT_EQ(sim.command(QStringLiteral("set 0:W 7 1234")), QStringLiteral("ok"));
    startGateway("");
    // Reading two W operands from 6 gives W6 (0, never set) and W7 (1234), and both are published.
    ASSERT_EQ(master(QStringLiteral("read"), {"-d", "0", "-t", "W", "-r", "6", "-c", "2"}).exitCode, 0);
    ASSERT_EQ(master(QStringLiteral("read"), {"-d", "3", "-t", "D", "-r", "10005"}).exitCode, 0);
    EXPECT_TRUE(waitForPayload("varnok/gw/heard/0/W7", "1234"));
    EXPECT_TRUE(waitForPayload("varnok/gw/heard/0/W6", "0"));
    EXPECT_TRUE(waitForPayload("varnok/gw/heard/3/D10005", "0"));
    EXPECT_TRUE(waitForPayload("varnok/gw/heard/0/status", "online"));
    EXPECT_TRUE(waitForPayload("varnok/gw/heard/3/status", "online"));
    // The statistics of a listen-only line count what it heard.
    ASSERT_TRUE(waitFor([&] { return recorder.count("varnok/gw/heard/3/stats") >= 1; }, kWaitMs));
    // Device 3 had one read, so its statistics count one exchange heard.
    EXPECT_TRUE(recorder.last("varnok/gw/heard/3/stats")->contains("\"exchanges\":1"))
        << recorder.last("varnok/gw/heard/3/stats")->constData();
    EXPECT_EQ(gateway.signal(SIGTERM), 0);
    // On SIGTERM the gateway publishes "offline" for the devices it had announced online.
    EXPECT_TRUE(waitForPayload("varnok/gw/heard/0/status", "offline"));
}
