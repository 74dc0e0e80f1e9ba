// varnok-gateway end to end: the program against idec-sim over real pseudo-terminals and a real mosquitto
// broker on 127.0.0.1, with a subscriber that records what the broker delivers.

#include "broker.h"
#include "recording_host.h"
#include "sim_process.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>
#include <gtest/gtest.h>

#include <csignal>

using namespace varnok::test;

namespace {

constexpr int kWaitMs = 20000; // generous: the machine may be loaded

// Every topic under test starts with varnok/gw/, matching the client_id "gw" used by config().
QByteArray topic(const char* suffix) {
    return QByteArrayLiteral("varnok/gw/") + suffix;
}

// The count of frames the simulator has received ("stats": frames=N), -1 when it does not say.
int framesOf(SimProcess& sim, const char* counter = "frames") {
    // Matches counter=N as a whole word: a stats reply holding frames=12 gives 12.
    const QRegularExpression pattern(QStringLiteral("\\b%1=(\\d+)").arg(QLatin1String(counter)));
    const QRegularExpressionMatch m = pattern.match(sim.command(QStringLiteral("stats")));
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

int valueOf(SimProcess& sim, const char* target, int operand) {
    const std::vector<int> values = sim.get(QString::fromLatin1(target), operand);
    // -1 unless exactly one value came back, so a failed read cannot pass as 0.
    return values.size() == 1 ? values[0] : -1;
}

class GatewayBroker : public ::testing::Test {
protected:
    // Each test gets its own broker on a free port, and a recorder on varnok/# that is subscribed
    // before the gateway starts, so the gateway's first messages are recorded.
    void SetUp() override {
        QString error;
        ASSERT_TRUE(broker.start(&error)) << error.toStdString();
        ASSERT_TRUE(recorder.start(broker.port(), "varnok/#", &error)) << error.toStdString();
    }

    void startSim(const QStringList& arguments) {
        QString error;
        ASSERT_TRUE(sim.start(arguments, &error)) << error.toStdString();
    }

    // A configuration for gateway "gw" on this test's broker, with one line on the simulator.
    QByteArray config(const char* line, const char* devices) const {
        // line is spliced after the line's port key, e.g. ", \"name\": \"line1\"", and devices
        // goes into the devices array; the keep-alive is 5 s.
        return QStringLiteral(R"({ "mqtt": { "client_id": "gw", "port": %1, "keepalive_s": 5 },
                                   "lines": [ { "port": "%2" %3, "devices": [ %4 ] } ] })")
            .arg(broker.port())
            .arg(sim.device(), QString::fromLatin1(line), QString::fromLatin1(devices))
            .toUtf8();
    }

    void startGateway(const QByteArray& json) {
        QString error;
        ASSERT_TRUE(gateway.start(json, &error)) << error.toStdString();
        // The gateway counts as up only once the broker shows its status as online; otherwise its
        // standard error is printed with the failure.
        ASSERT_TRUE(waitFor([&] { return recorder.last(topic("status")) == "online"; }, kWaitMs))
            << gateway.standardError().toStdString();
    }

    bool waitForPayload(const QByteArray& t, const QByteArray& payload) {
        // Only the latest payload matters, so earlier values on the topic do not affect the wait.
        return waitFor([&] { return recorder.last(t) == payload; }, kWaitMs);
    }

    Broker broker;
    Recorder recorder;
    SimProcess sim;
    GatewayProcess gateway;
};

QJsonObject jsonOf(const std::optional<QByteArray>& payload) {
    // A missing payload, or JSON that is not an object, gives an empty object, and the lookups on
    // it then fail the expectations.
    return payload ? QJsonDocument::fromJson(*payload).object() : QJsonObject();
}

TEST_F(GatewayBroker, ValuesFollowTheSimulatorChangesOnlyArePublishedAndEachGroupHasItsJson) {
    startSim({QStringLiteral("--devices"), QStringLiteral("0,1"), QStringLiteral("--counter"),
              QStringLiteral("D10-D11"), QStringLiteral("--tick"), QStringLiteral("50")});
    // D12 is set on both devices before the gateway starts, so its first reading is also its only
    // value.
    ASSERT_EQ(sim.command(QStringLiteral("set 0:D 12 777")), QStringLiteral("ok"));
    ASSERT_EQ(sim.command(QStringLiteral("set 1:D 12 555")), QStringLiteral("ok"));
    startGateway(config(R"(, "name": "line1", "timeout_ms": 300)",
                        R"({ "device": 0, "name": "press",
                             "polls": [ { "type": "D", "first": 10, "count": 4, "interval_ms": 50 } ] },
                           { "device": 1,
                             "polls": [ { "type": "D", "first": 10, "count": 2, "interval_ms": 50 },
                                        { "type": "D", "first": 11, "count": 2, "interval_ms": 300 } ] })"));
    ASSERT_TRUE(waitFor(
        [&] {
            return recorder.count(topic("line1/press/polls/D10-13")) >= 10 &&
                   recorder.count(topic("line1/1/polls/D11-12")) >= 3;
        },
        kWaitMs));

    // A constant register is published once, a counting one at its changes, never twice the same in a row.
    EXPECT_EQ(recorder.count(topic("line1/press/D12")), 1);
    EXPECT_EQ(recorder.last(topic("line1/press/D12")), "777");
    EXPECT_EQ(recorder.count(topic("line1/press/D13")), 1);
    EXPECT_EQ(recorder.count(topic("line1/1/D12")), 1);
    const std::vector<Recorder::Message> d10 = recorder.on(topic("line1/press/D10"));
    EXPECT_GE(d10.size(), 3u);
    // Each D10 message differs from and exceeds the one before: only changes are sent, and the
    // simulator counts upward.
    for (std::size_t i = 1; i < d10.size(); ++i) {
        EXPECT_NE(d10[i].payload, d10[i - 1].payload) << "published although it did not change";
        EXPECT_GT(d10[i].payload.toInt(), d10[i - 1].payload.toInt());
    }

    // One JSON object per group, at every poll.
    const QJsonObject press = jsonOf(recorder.last(topic("line1/press/polls/D10-13")));
    EXPECT_EQ(press.value(QStringLiteral("result")).toString(), QStringLiteral("0"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"))
                    .match(press.value(QStringLiteral("timestamp")).toString())
                    .hasMatch())
        << press.value(QStringLiteral("timestamp")).toString().toStdString();
    const QJsonObject values = press.value(QStringLiteral("values")).toObject();
    // QJsonObject keys come sorted, so this checks that exactly these four operands are present.
    EXPECT_EQ(values.keys(), (QStringList{QStringLiteral("D10"), QStringLiteral("D11"), QStringLiteral("D12"),
                                          QStringLiteral("D13")}));
    EXPECT_EQ(values.value(QStringLiteral("D12")).toInt(), 777);
    const QJsonObject slow =
        jsonOf(recorder.last(topic("line1/1/polls/D11-12"))).value(QStringLiteral("values")).toObject();
    // The 300 ms group starting at D11 carries only its own two operands, although D11 is also
    // polled by the 50 ms group.
    EXPECT_EQ(slow.keys(), (QStringList{QStringLiteral("D11"), QStringLiteral("D12")}));
    EXPECT_EQ(slow.value(QStringLiteral("D12")).toInt(), 555);

    // Once the counters stop, the retained values a new subscriber gets are the simulator's memory.
    ASSERT_EQ(sim.command(QStringLiteral("counter off")), QStringLiteral("ok"));
    // Read after the counters stop, so these are the final values that the published ones must
    // reach.
    const QByteArray d10Now = QByteArray::number(valueOf(sim, "0:D", 10));
    const QByteArray d11Device1 = QByteArray::number(valueOf(sim, "1:D", 11));
    ASSERT_TRUE(waitForPayload(topic("line1/press/D10"), d10Now));
    ASSERT_TRUE(waitForPayload(topic("line1/1/D11"), d11Device1));
    Recorder late;
    QString error;
    // A subscriber that connects now can only receive what the broker retained.
    ASSERT_TRUE(late.start(broker.port(), "varnok/gw/#", &error)) << error.toStdString();
    const std::vector<std::pair<const char*, std::pair<const char*, int>>> memory = {
        {"line1/press/D10", {"0:D", 10}}, {"line1/press/D11", {"0:D", 11}}, {"line1/press/D12", {"0:D", 12}},
        {"line1/press/D13", {"0:D", 13}}, {"line1/1/D10", {"1:D", 10}},     {"line1/1/D11", {"1:D", 11}},
        {"line1/1/D12", {"1:D", 12}}};
    // Seven retained values plus three retained status topics.
    ASSERT_TRUE(waitFor([&] { return late.messages().size() >= memory.size() + 3; }, kWaitMs));
    for (const auto& [t, where] : memory) {
        const std::vector<Recorder::Message> got = late.on(topic(t));
        ASSERT_EQ(got.size(), 1u) << t;
        EXPECT_TRUE(got[0].retained) << t;
        EXPECT_EQ(got[0].payload.toInt(), valueOf(sim, where.first, where.second)) << t;
    }
    for (const char* t : {"status", "line1/press/status", "line1/1/status"}) {
        ASSERT_EQ(late.on(topic(t)).size(), 1u) << t;
        EXPECT_EQ(late.on(topic(t))[0].payload, "online") << t;
        EXPECT_TRUE(late.on(topic(t))[0].retained) << t;
    }
    // Any group JSON a late subscriber happens to receive is live traffic, never a retained copy.
    for (const Recorder::Message& m : late.on(topic("line1/press/polls/D10-13"))) {
        EXPECT_FALSE(m.retained) << "group JSON is not retained";
    }
}

TEST_F(GatewayBroker, AGroupFromD9999IntoD10000IsReadAndPublished) {
    startSim({});
    // D9998 to D10001 get 1, 2, 3 and 4, so the group crosses from D9999 into D10000.
    ASSERT_EQ(sim.command(QStringLiteral("set D 9998 1 2 3 4")), QStringLiteral("ok"));
    startGateway(config("", R"({ "device": 0,
                                 "polls": [ { "type": "D", "first": 9998, "count": 4, "interval_ms": 100 } ] })"));
    // D9998-10001: first 9998, and the last operand is 9998 + 4 - 1.
    ASSERT_TRUE(waitFor([&] { return recorder.count(topic("0/0/polls/D9998-10001")) >= 1; }, kWaitMs))
        << gateway.standardError().toStdString();
    const QJsonObject values =
        jsonOf(recorder.last(topic("0/0/polls/D9998-10001"))).value(QStringLiteral("values")).toObject();
    EXPECT_EQ(values.value(QStringLiteral("D9999")).toInt(), 2);
    EXPECT_EQ(values.value(QStringLiteral("D10000")).toInt(), 3);
    // The operands' own topics follow the group's, each a message of its own.
    EXPECT_TRUE(waitFor([&] { return recorder.last(topic("0/0/D9998")) == "1"; }, kWaitMs));
    EXPECT_TRUE(waitFor([&] { return recorder.last(topic("0/0/D10001")) == "4"; }, kWaitMs));
}

TEST_F(GatewayBroker, WritesReachTheControllerOrAreRefusedWithTheirReason) {
    // Timer presets are read only in this controller: it refuses their writes itself.
    startSim({QStringLiteral("--read-only"), QStringLiteral("T")});
    // Polled once, then not for a minute: every frame the simulator counts afterwards is a write.
    startGateway(config("", R"({ "device": 0,
                                 "polls": [ { "type": "D", "first": 10, "count": 2, "interval_ms": 60000 } ],
                                 "writable": [ "D15", "q5", "W3", "T0" ] })"));
    // The value of the first poll comes with it, or with the connection when the poll came first.
    ASSERT_TRUE(waitFor([&] { return recorder.last(topic("0/0/D11")).has_value(); }, kWaitMs));

    struct Case {
        const char* operand;
        QByteArray payload;
        bool retain;
        QByteArray result;
        int frames;        // frames the simulator receives for it
        const char* where; // the simulator's operand afterwards, and its value
        int value;
    };
    // Cases run in order and depend on it: 70000 leaves D15 at the 4321 written by the first case.
    // A refusal costs 0 frames because the gateway rejects it before sending anything; T0 costs 1
    // because the controller itself refuses it. q5 lands on the simulator's y 5.
    const Case cases[] = {
        {"D15", "4321", false, R"j({"result":"0"})j", 1, "D 15", 4321},
        {"q5", "1", false, R"j({"result":"0"})j", 1, "y 5", 1},
        {"W3", "9999", false, R"j({"result":"0"})j", 1, "W 3", 9999},
        {"T0", "1", false,
         R"j({"result":"22","reason":"controller error 08 (data type cannot be written)"})j", 1, "T 0", 0},
        {"D16", "1", false,
         R"j({"result":"refused","reason":"not writable: D16 is not in the device's writable list"})j", 0,
         "D 16", 0},
        {"D15", "70000", false,
         R"j({"result":"refused","reason":"D15: 70000 is out of range (-32768 to 65535)"})j", 0, "D 15",
         4321},
        {"q5", "on", false,
         R"j({"result":"refused","reason":"not a number: the payload must be a decimal whole number"})j", 0,
         "y 5", 1},
    };
    for (const Case& c : cases) {
        const QByteArray resultTopic = topic("0/0/") + c.operand + "/result";
        // Counts are taken before the publish, so the wait is for a new result, not an earlier one
        // on the same topic.
        const int resultsBefore = recorder.count(resultTopic);
        const int framesBefore = framesOf(sim);
        ASSERT_TRUE(recorder.publish(topic("0/0/") + c.operand + "/set", c.payload, c.retain));
        ASSERT_TRUE(waitFor([&] { return recorder.count(resultTopic) > resultsBefore; }, kWaitMs))
            << c.operand;
        EXPECT_EQ(recorder.last(resultTopic), c.result) << c.operand << " " << c.payload.constData();
        // The 60000 ms poll interval keeps polls out of this frame difference.
        EXPECT_EQ(framesOf(sim) - framesBefore, c.frames) << c.operand << " " << c.payload.constData();
        const QStringList where = QString::fromLatin1(c.where).split(QLatin1Char(' '));
        // where splits into the simulator's operand and number: "D 15" becomes D and 15.
        EXPECT_EQ(valueOf(sim, qPrintable(where[0]), where[1].toInt()), c.value) << c.operand;
    }

    // A retained request is carried out when it comes (the broker hands it on as a plain message) but not
    // when the broker delivers it again to a gateway that connects later.
    const int results = recorder.count(topic("0/0/D15/result"));
    // A retained write of 5 is carried out once when it first arrives.
    ASSERT_TRUE(recorder.publish(topic("0/0/D15/set"), "5", true));
    ASSERT_TRUE(waitFor([&] { return recorder.count(topic("0/0/D15/result")) > results; }, kWaitMs));
    EXPECT_EQ(recorder.last(topic("0/0/D15/result")), R"({"result":"0"})");
    EXPECT_EQ(valueOf(sim, "D", 15), 5);
    // The retained request stays on the broker for the next gateway.
    ASSERT_EQ(gateway.signal(SIGTERM), 0);
    // D15 is changed behind the gateway, so a replayed write of 5 would show.
    ASSERT_EQ(sim.command(QStringLiteral("set D 15 777")), QStringLiteral("ok"));
    // Cleared so that the D15 results counted below belong to the new gateway only.
    recorder.clear();
    startGateway(config("", R"({ "device": 0,
                                 "polls": [ { "type": "D", "first": 10, "count": 2, "interval_ms": 60000 } ],
                                 "writable": [ "D15" ] })"));
    // Exactly one result: the redelivered retained request, refused.
    ASSERT_TRUE(waitFor([&] { return recorder.count(topic("0/0/D15/result")) == 1; }, kWaitMs));
    EXPECT_EQ(
        recorder.last(topic("0/0/D15/result")),
        R"({"result":"refused","reason":"a retained request is not carried out when it is delivered again: send writes without retain"})");
    // 777 shows that the redelivered request wrote nothing.
    EXPECT_EQ(valueOf(sim, "D", 15), 777);
}

TEST_F(GatewayBroker, AKilledGatewayIsReportedOfflineByTheBroker) {
    startSim({});
    startGateway(config(
        "",
        R"j({ "device": 0, "polls": [ { "type": "D", "first": 0, "count": 1, "interval_ms": 100 } ] })j"));
    // SIGKILL ends the process by signal, so signal returns -1, and only the broker can report
    // offline.
    EXPECT_EQ(gateway.signal(SIGKILL), -1);
    EXPECT_TRUE(waitForPayload(topic("status"), "offline"));
    // The will is retained: a subscriber that comes later learns it too.
    Recorder late;
    QString error;
    ASSERT_TRUE(late.start(broker.port(), topic("status"), &error)) << error.toStdString();
    ASSERT_TRUE(waitFor([&] { return late.count(topic("status")) == 1; }, kWaitMs));
    EXPECT_EQ(late.last(topic("status")), "offline");
    EXPECT_TRUE(late.on(topic("status"))[0].retained);
}

TEST_F(GatewayBroker, StopSignalsPublishOfflineAndEndWithCodeZero) {
    startSim({});
    // Both stop signals, each against a fresh gateway. The recorder is cleared so that offline
    // from the previous round cannot satisfy the waits.
    for (const int number : {SIGTERM, SIGINT}) {
        recorder.clear();
        startGateway(config(
            "",
            R"j({ "device": 0, "polls": [ { "type": "D", "first": 0, "count": 1, "interval_ms": 100 } ] })j"));
        ASSERT_TRUE(waitForPayload(topic("0/0/status"), "online"));
        EXPECT_EQ(gateway.signal(number), 0) << gateway.standardError().toStdString();
        EXPECT_TRUE(waitForPayload(topic("status"), "offline")) << number;
        EXPECT_TRUE(waitForPayload(topic("0/0/status"), "offline")) << number;
    }
}

TEST_F(GatewayBroker, ASilentDeviceGoesOfflineIsProbedRarelyAndComesBackWithoutHoldingUpTheOthers) {
    startSim({QStringLiteral("--devices"), QStringLiteral("0"), QStringLiteral("--counter"),
              QStringLiteral("D10")});
    // Device 9 is not simulated: it never answers.
    startGateway(
        config(R"(, "timeout_ms": 100, "offline_after": 2)",
               R"j({ "device": 0, "polls": [ { "type": "D", "first": 10, "count": 1, "interval_ms": 50 } ] },
                           { "device": 9, "polls": [ { "type": "D", "first": 10, "count": 1, "interval_ms": 50 } ] })j"));
    ASSERT_TRUE(waitForPayload(topic("0/0/status"), "online"));
    // Device 9 never answers; with timeout_ms 100 and offline_after 2 it is reported offline.
    ASSERT_TRUE(waitForPayload(topic("0/9/status"), "offline"));

    // While device 9 is offline, device 0 is polled on, and device 9 is tried no more than every 2 s.
    QElapsedTimer clock;
    clock.start();
    // The simulator's silent counter is used here as the count of tries at device 9.
    const int silentBefore = framesOf(sim, "silent");
    const int pollsBefore = recorder.count(topic("0/0/polls/D10-10"));
    ASSERT_TRUE(
        waitFor([&] { return recorder.count(topic("0/0/polls/D10-10")) >= pollsBefore + 40; }, kWaitMs));
    const int silent = framesOf(sim, "silent") - silentBefore;
    // At most one try per 2000 ms, plus 2 of slack: after 5000 ms, 5000 / 2000 + 2 = 4 tries at
    // most.
    EXPECT_LE(silent, clock.elapsed() / 2000 + 2) << "the dead device is polled at its group's rate";

    // Device 0 stops answering, then answers again.
    ASSERT_EQ(sim.command(QStringLiteral("fault drop 1")), QStringLiteral("ok"));
    // Device 0 goes offline and comes back while device 9's state does not move.
    ASSERT_TRUE(waitForPayload(topic("0/0/status"), "offline"));
    ASSERT_EQ(sim.command(QStringLiteral("fault off")), QStringLiteral("ok"));
    ASSERT_TRUE(waitForPayload(topic("0/0/status"), "online"));
    const int after = recorder.count(topic("0/0/polls/D10-10"));
    EXPECT_TRUE(waitFor([&] { return recorder.count(topic("0/0/polls/D10-10")) > after; }, kWaitMs));
    EXPECT_EQ(recorder.last(topic("0/9/status")), "offline");
}

TEST_F(GatewayBroker, AfterTheBrokerRestartsValuesFlowAgain) {
    startSim({QStringLiteral("--counter"), QStringLiteral("D10")});
    ASSERT_EQ(sim.command(QStringLiteral("set D 11 42")), QStringLiteral("ok"));
    startGateway(config(
        "",
        R"j({ "device": 0, "polls": [ { "type": "D", "first": 10, "count": 2, "interval_ms": 50 } ] })j"));
    ASSERT_TRUE(waitForPayload(topic("0/0/D11"), "42"));

    // Kept so the broker restarts on the same port, where the gateway and the recorder reconnect.
    const int port = broker.port();
    broker.stop();
    // Polling goes on while the broker is away.
    const int frames = framesOf(sim);
    // Ten more frames show that the gateway keeps polling with no broker.
    ASSERT_TRUE(waitFor([&] { return framesOf(sim) >= frames + 10; }, kWaitMs));
    QString error;
    ASSERT_TRUE(broker.start(&error, port)) << error.toStdString();
    // The first grant came from start; a second one means the recorder reconnected and subscribed
    // again.
    ASSERT_TRUE(waitFor([&] { return recorder.subscriptions() >= 2; }, kWaitMs)) << "the subscriber is back";

    // The broker kept nothing: what arrives now was published again after the reconnection.
    const int polls = recorder.count(topic("0/0/polls/D10-11"));
    EXPECT_TRUE(waitFor([&] { return recorder.count(topic("0/0/polls/D10-11")) > polls + 5; }, kWaitMs));
    // D11 is still 42, yet a second message arrives: after a reconnect values are sent again, not
    // only on change.
    EXPECT_TRUE(waitFor([&] { return recorder.count(topic("0/0/D11")) >= 2; }, kWaitMs))
        << "the constant value is republished after the reconnection";
    EXPECT_EQ(recorder.last(topic("0/0/D11")), "42");
    EXPECT_EQ(recorder.last(topic("status")), "online");
    EXPECT_EQ(recorder.last(topic("0/0/status")), "online");
}

TEST_F(GatewayBroker, ConfigurationErrorsEndWithCodeTwoAndStartNothing) {
    Recorder everything;
    QString error;
    // Subscribed to every topic, so any message from a misconfigured gateway would be caught.
    ASSERT_TRUE(everything.start(broker.port(), "#", &error)) << error.toStdString();
    const QString port = QString::number(broker.port());
    struct Case {
        QByteArray json;
        QString message;
    };
    // Syntax, range, write-type and password-file errors. Each configuration points at this
    // broker, so a gateway that connected despite the error would be seen.
    const Case cases[] = {
        {"{ \"mqtt\": { \"client_id\": \"gw\", }",
         QStringLiteral("line 1, column 33: object is missing after a comma")},
        {QStringLiteral(R"({ "mqtt": { "client_id": "gw", "port": %1 }, "lines": [ { "port": "/dev/null",
             "devices": [ { "device": 0, "polls": [ { "type": "D", "first": 0, "count": 0, "interval_ms": 1 } ] } ] } ] })")
             .arg(port)
             .toUtf8(),
         QStringLiteral("lines[0].devices[0].polls[0].count: 0 is out of range (1 to 100)")},
        {QStringLiteral(R"({ "mqtt": { "client_id": "gw", "port": %1 }, "lines": [ { "port": "/dev/null",
             "devices": [ { "device": 0, "polls": [ { "type": "D", "first": 0, "count": 1, "interval_ms": 1 } ],
             "writable": [ "X1" ] } ] } ] })")
             .arg(port)
             .toUtf8(),
         QStringLiteral("lines[0].devices[0].writable[0]: data type \"X\" (inputs) cannot be written")},
        {QStringLiteral(
             R"({ "mqtt": { "client_id": "gw", "port": %1, "username": "u", "password_file": "nothing" },
             "lines": [ { "port": "/dev/null", "devices": [ { "device": 0,
             "polls": [ { "type": "D", "first": 0, "count": 1, "interval_ms": 1 } ] } ] } ] })")
             .arg(port)
             .toUtf8(),
         QStringLiteral("mqtt.password_file: cannot read ")},
    };
    for (const Case& c : cases) {
        GatewayProcess bad;
        ASSERT_TRUE(bad.start(c.json, &error)) << error.toStdString();
        // Exit code 2 marks a configuration error.
        EXPECT_EQ(bad.wait(), 2) << c.message.toStdString();
        // Program name and configuration path come before the message; contains allows trailing
        // text after it, such as the reason a file cannot be read.
        const QString expected = QStringLiteral("varnok-gateway: %1: %2").arg(bad.configPath(), c.message);
        const QString printed = bad.standardError();
        EXPECT_TRUE(printed.contains(expected)) << printed.toStdString();
    }
    // The configuration is read before anything starts: a good one passes --check without a connection.
    GatewayProcess check;
    ASSERT_TRUE(check.start(
        QStringLiteral(R"({ "mqtt": { "client_id": "gw", "port": %1 }, "lines": [ { "port": "/dev/null",
             "devices": [ { "device": 0, "polls": [ { "type": "D", "first": 0, "count": 1, "interval_ms": 1 } ] } ] } ] })")
            .arg(port)
            .toUtf8(),
        &error, {QStringLiteral("--check")}))
        << error.toStdString();
    // --check with a valid configuration exits with 0 without connecting.
    EXPECT_EQ(check.wait(), 0) << check.standardError().toStdString();
    // A late "online" would come within the keep-alive of a started gateway; none may come at all.
    QThread::msleep(300);
    // front() is evaluated only when the expectation fails, that is, when messages exist.
    EXPECT_TRUE(everything.messages().empty()) << everything.messages().front().topic.constData();
}

} // namespace
