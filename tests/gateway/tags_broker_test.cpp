// varnok-gateway's tags end to end: the program against idec-sim on a pseudo-terminal and a real mosquitto
// broker on 127.0.0.1, with subscribers that record what the broker delivers, Home Assistant's side included.

#include "broker.h"
#include "recording_host.h"
#include "sim_process.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

using namespace varnok::test;

namespace {

constexpr int kWaitMs = 20000; // generous: the machine may be loaded

// Every tag topic is under gateway gw, line line1, device plc, as the config below names them.
QByteArray topic(const char* suffix) {
    return QByteArrayLiteral("varnok/gw/line1/plc/") + suffix;
}

// The simulator's frame counter from its stats reply, -1 when the reply has no frames=N; tests
// compare it before and after to count the frames the gateway sent.
int framesOf(SimProcess& sim) {
    static const QRegularExpression pattern(QStringLiteral("\\bframes=(\\d+)"));
    const QRegularExpressionMatch m = pattern.match(sim.command(QStringLiteral("stats")));
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

// The two words of a float32 as the simulator's "set" takes them, high word first or low word first.
QString floatWords(float value, bool lowFirst = false) {
    quint32 bits;
    // memcpy copies the float's 32 bits into an integer; the halves are written as decimal
    // numbers.
    std::memcpy(&bits, &value, sizeof bits);
    const quint32 first = lowFirst ? bits & 0xFFFF : bits >> 16;
    const quint32 second = lowFirst ? bits >> 16 : bits & 0xFFFF;
    return QStringLiteral("%1 %2").arg(first).arg(second);
}

class TagsBroker : public ::testing::Test {
protected:
    // Started in this order: the recorder needs the broker's port, and a config needs the
    // simulator's device as well.
    void SetUp() override {
        QString error;
        ASSERT_TRUE(broker.start(&error)) << error.toStdString();
        ASSERT_TRUE(recorder.start(broker.port(), "#", &error)) << error.toStdString();
        ASSERT_TRUE(sim.start({}, &error)) << error.toStdString();
    }

    // Gateway "gw", line "line1" on the simulator, device 0 "plc" with the tags and polls given.
    QByteArray config(const char* device, const char* more = "") const {
        // %4 takes top-level keys after "lines", so a caller passes them starting with a comma.
        return QStringLiteral(R"({ "mqtt": { "client_id": "gw", "port": %1, "keepalive_s": 5 },
                                   "lines": [ { "name": "line1", "port": "%2", "timeout_ms": 300,
                                                "devices": [ { "device": 0, "name": "plc", %3 } ] } ] %4 })")
            .arg(broker.port())
            .arg(sim.device(), QString::fromUtf8(device), QString::fromUtf8(more))
            .toUtf8();
    }

    void startGateway(const QByteArray& json) {
        QString error;
        ASSERT_TRUE(gateway.start(json, &error)) << error.toStdString();
        // The gateway counts as up once its status topic reads online; its stderr is shown if that
        // never happens.
        ASSERT_TRUE(waitFor([&] { return recorder.last("varnok/gw/status") == "online"; }, kWaitMs))
            << gateway.standardError().toStdString();
    }

    void set(const QString& command) {
        ASSERT_EQ(sim.command(QStringLiteral("set ") + command), QStringLiteral("ok"));
    }

    bool waitForPayload(const QByteArray& t, const QByteArray& payload) {
        // Only the latest payload on the topic is compared, so earlier values don't matter.
        return waitFor([&] { return recorder.last(t) == payload; }, kWaitMs);
    }

    std::vector<QByteArray> payloadsOn(const QByteArray& t) const {
        std::vector<QByteArray> out;
        for (const Recorder::Message& m : recorder.on(t)) {
            out.push_back(m.payload);
        }
        return out;
    }

    // Writes through the broker and waits for the outcome.
    QByteArray write(const char* tag, const QByteArray& payload) {
        const QByteArray result = topic("tag/") + tag + "/result";
        // The count is taken before publishing, so the wait ends on this write's answer and not an
        // earlier one; an empty array when none came.
        const int before = recorder.count(result);
        EXPECT_TRUE(recorder.publish(topic("tag/") + tag + "/set", payload));
        EXPECT_TRUE(waitFor([&] { return recorder.count(result) > before; }, kWaitMs)) << tag;
        return recorder.last(result).value_or(QByteArray());
    }

    Broker broker;
    Recorder recorder;
    SimProcess sim;
    GatewayProcess gateway;
};

TEST_F(TagsBroker, ValuesTheSimulatorHoldsAppearAsTheirTypesSay) {
    set(QStringLiteral("D 20 ") + floatWords(21.5f));
    set(QStringLiteral("D 22 ") + floatWords(-3.25f, true));
    set(QStringLiteral("D 24 0x0001 0x0002")); // 65538
    set(QStringLiteral("D 26 0xFF38"));        // -200: -20.0 in tenths
    set(QStringLiteral("D 27 0x1234"));        // BCD 1234
    set(QStringLiteral("D 28 0x0008"));        // bit 3
    set(QStringLiteral("m 5 1"));
    // Each tag's type decides how the words read: float32 in either word order, uint32 over two
    // words, a scaled int16, BCD, and single bits of a word or of m5.
    startGateway(config(R"("tags": [
        { "name": "oven_temp", "operand": "D20", "type": "float32", "unit": "°C" },
        { "name": "low", "operand": "D22", "type": "float32", "word_order": "low_first" },
        { "name": "counter", "operand": "D24", "type": "uint32" },
        { "name": "setpoint", "operand": "D26", "type": "int16", "scale": 0.1 },
        { "name": "bcd", "operand": "D27", "type": "bcd16" },
        { "name": "door", "operand": "D28.3", "type": "bool" },
        { "name": "flag", "operand": "D28.4", "type": "bool" },
        { "name": "relay", "operand": "m5", "type": "bool" } ])"));
    // Values go out in short decimal form, -20.0 as -20; booleans as true and false.
    const std::vector<std::pair<const char*, QByteArray>> expected = {
        {"oven_temp", "21.5"}, {"low", "-3.25"}, {"counter", "65538"}, {"setpoint", "-20"},
        {"bcd", "1234"},       {"door", "true"}, {"flag", "false"},    {"relay", "true"}};
    for (const auto& [name, value] : expected) {
        EXPECT_TRUE(waitForPayload(topic("tag/") + name, value)) << name;
    }
    // Retained: a subscriber that comes later gets each value once.
    Recorder late;
    QString error;
    ASSERT_TRUE(late.start(broker.port(), topic("tag/#"), &error)) << error.toStdString();
    // As many messages as tags, then each topic must have given exactly one, flagged retained.
    ASSERT_TRUE(waitFor([&] { return late.messages().size() >= expected.size(); }, kWaitMs));
    for (const auto& [name, value] : expected) {
        const std::vector<Recorder::Message> got = late.on(topic("tag/") + name);
        ASSERT_EQ(got.size(), 1u) << name;
        EXPECT_EQ(got[0].payload, value) << name;
        EXPECT_TRUE(got[0].retained) << name;
    }

    // A BCD word with a digit above 9 is no value: the last good one stays.
    set(QStringLiteral("D 27 0x12A4"));
    set(QStringLiteral("D 20 ") + floatWords(22.75f));
    // Waiting for the new D20 value shows reads went on after D27 went bad.
    ASSERT_TRUE(waitForPayload(topic("tag/oven_temp"), "22.75"));
    QString log;
    EXPECT_TRUE(waitFor(
        [&] {
            // Gathers what the gateway writes to stderr until the message about D27 appears.
            log += gateway.standardError();
            return log.contains(
                QStringLiteral("plc/tag/bcd: D27 holds no value: bcd16 0x12A4 has a digit above 9"));
        },
        kWaitMs))
        << log.toStdString();
    const int frames = framesOf(sim);
    // Two more frames give the gateway further reads of D27, and its topic must still hold only
    // 1234.
    ASSERT_TRUE(waitFor([&] { return framesOf(sim) >= frames + 2; }, kWaitMs));
    EXPECT_EQ(payloadsOn(topic("tag/bcd")), std::vector<QByteArray>{"1234"});
}

// With a deadband of 0.5, moves of up to 0.45 from the last value sent stay quiet, while 20.75,
// 0.75 away, goes out.
TEST_F(TagsBroker, ADeadbandKeepsANoisyValueQuiet) {
    set(QStringLiteral("D 30 ") + floatWords(20.0f));
    startGateway(config(R"("tags": [ { "name": "noisy", "operand": "D30", "type": "float32", "deadband": 0.5,
                                        "interval_ms": 20 },
                                      { "name": "raw", "operand": "D30", "type": "float32", "interval_ms": 20 } ])"));
    ASSERT_TRUE(waitForPayload(topic("tag/noisy"), "20"));
    // Each noisy value is read a few times before the next one.
    for (const float noise : {20.2f, 19.8f, 20.4f, 19.6f, 20.45f, 20.0f}) {
        set(QStringLiteral("D 30 ") + floatWords(noise));
        const int frames = framesOf(sim);
        // Three more frames at a 20 ms interval make sure each noise value was read before the
        // next is set.
        ASSERT_TRUE(waitFor([&] { return framesOf(sim) >= frames + 3; }, kWaitMs));
    }
    // A move beyond the deadband goes out; messages on one topic keep their order, so the noise came before.
    set(QStringLiteral("D 30 ") + floatWords(20.75f));
    ASSERT_TRUE(waitForPayload(topic("tag/noisy"), "20.75"));
    EXPECT_EQ(payloadsOn(topic("tag/noisy")), (std::vector<QByteArray>{"20", "20.75"}));
    // The same register without a deadband told every change.
    ASSERT_TRUE(waitForPayload(topic("tag/raw"), "20.75"));
    // Without a deadband every change goes out, the return to 20 included.
    EXPECT_EQ(payloadsOn(topic("tag/raw")),
              (std::vector<QByteArray>{"20", "20.2", "19.8", "20.4", "19.6", "20.45", "20", "20.75"}));
}

TEST_F(TagsBroker, AWriteOfTwoWordsGoesInOneFrameAndRefusalsSendNothing) {
    // Read once at the start, then not for a minute: every frame the simulator counts afterwards is a write.
    startGateway(config(R"("tags": [
        { "name": "setpoint", "operand": "D20", "type": "float32", "writable": true, "min": 0, "max": 400,
          "interval_ms": 60000 },
        { "name": "low", "operand": "D40", "type": "float32", "word_order": "low_first", "writable": true,
          "interval_ms": 60000 },
        { "name": "tenths", "operand": "D50", "type": "int16", "scale": 0.1, "writable": true, "interval_ms": 60000 },
        { "name": "count", "operand": "D60", "type": "uint32", "interval_ms": 60000 },
        { "name": "lamp", "operand": "y5", "type": "bool", "writable": true, "interval_ms": 60000 } ])"));
    // Each tag's first read gave one value; after that a 60 s interval keeps reads away, so frames
    // counted are writes.
    for (const char* tag : {"setpoint", "low", "tenths", "count", "lamp"}) {
        ASSERT_TRUE(waitFor([&] { return recorder.count(topic("tag/") + tag) == 1; }, kWaitMs)) << tag;
    }

    struct Case {
        const char* tag;
        QByteArray payload;
        QByteArray result;
        int frames;
        const char* where; // the simulator's words afterwards
        std::vector<int> words;
    };
    // Rows run in order and build on each other: a refusal costs no frame and leaves the words an
    // earlier row wrote. -12.3 at scale 0.1 is -123, held as the 16-bit two's complement 0xFF85;
    // low_first puts the words the other way round in the register.
    const Case cases[] = {
        {"setpoint", "21.5", R"j({"result":"0"})j", 1, "D 20 2", {0x41AC, 0x0000}},
        {"low", "21.5", R"j({"result":"0"})j", 1, "D 40 2", {0x0000, 0x41AC}},
        {"tenths", "-12.3", R"j({"result":"0"})j", 1, "D 50", {0xFF85}},
        {"lamp", "true", R"j({"result":"0"})j", 1, "y 5", {1}},
        {"setpoint",
         "400.5",
         R"j({"result":"refused","reason":"setpoint: 400.5 is out of range (0 to 400)"})j",
         0,
         "D 20 2",
         {0x41AC, 0x0000}},
        {"tenths",
         "0.05",
         R"j({"result":"refused","reason":"value 0.05 cannot be written as int16: with scale 0.1 and offset 0 it is 0.5, not a whole number"})j",
         0,
         "D 50",
         {0xFF85}},
        {"low",
         "nan",
         R"j({"result":"refused","reason":"not a value: \"nan\" is not a decimal number such as 21.5, -3 or 1e3"})j",
         0,
         "D 40 2",
         {0x0000, 0x41AC}},
        {"count",
         "1",
         R"j({"result":"refused","reason":"not writable: count is not a writable tag"})j",
         0,
         "D 60 2",
         {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tag) + " " + c.payload.constData());
        const int before = framesOf(sim);
        EXPECT_EQ(write(c.tag, c.payload), c.result);
        EXPECT_EQ(framesOf(sim) - before, c.frames);
        const QStringList where = QString::fromLatin1(c.where).split(u' ');
        const std::vector<int> words =
            sim.get(where[0], where[1].toInt(), where.size() > 2 ? where[2].toInt() : 1);
        EXPECT_EQ(words, c.words);
    }
}

TEST_F(TagsBroker, ATagAndAPollOnTheSameRegistersShareOneRead) {
    set(QStringLiteral("D 20 ") + floatWords(21.5f));
    startGateway(config(R"("polls": [ { "type": "D", "first": 20, "count": 2, "interval_ms": 50 } ],
                           "tags": [ { "name": "oven_temp", "operand": "D20", "type": "float32", "interval_ms": 50 } ])"));
    ASSERT_TRUE(waitForPayload(topic("tag/oven_temp"), "21.5"));
    // The tag covers D20 and D21, exactly the poll's range, so the two share one read.
    const QByteArray group = topic("polls/D20-21");
    const int framesBefore = framesOf(sim);
    const int pollsBefore = recorder.count(group);
    // Counting starts after the tag's first value, and 30 polls at 50 ms take about 1.5 s.
    ASSERT_TRUE(waitFor([&] { return recorder.count(group) >= pollsBefore + 30; }, kWaitMs));
    const int polls = recorder.count(group) - pollsBefore;
    const int frames = framesOf(sim) - framesBefore;
    // Every read serves the poll group, and the tag with it: one frame per poll (and the one under way).
    EXPECT_LE(frames, polls + 2) << polls << " polls took " << frames << " frames";
    // The raw words are published as the poll has them.
    EXPECT_EQ(recorder.last(topic("D20")), QByteArray::number(0x41AC));
}

// ---------------------------------------------------------------------------------------------------------
// Home Assistant

// What Home Assistant needs of each component's discovery message: keys, their kinds, and nothing unknown.
QStringList schemaErrors(const QString& component, const QJsonObject& o) {
    QStringList errors;
    const auto need = [&](const char* key, QJsonValue::Type type) {
        const QJsonValue value = o.value(QLatin1String(key));
        if (value.type() != type) {
            errors << QStringLiteral("%1: missing or of the wrong kind").arg(QLatin1String(key));
        } else if (type == QJsonValue::String && value.toString().isEmpty()) {
            errors << QStringLiteral("%1: empty").arg(QLatin1String(key));
        }
    };
    QSet<QString> allowed = {
        QStringLiteral("name"),        QStringLiteral("unique_id"),    QStringLiteral("object_id"),
        QStringLiteral("state_topic"), QStringLiteral("availability"), QStringLiteral("availability_mode"),
        QStringLiteral("device"),      QStringLiteral("qos"),          QStringLiteral("device_class")};
    for (const char* key : {"name", "unique_id", "object_id", "state_topic", "availability_mode"}) {
        need(key, QJsonValue::String);
    }
    need("availability", QJsonValue::Array);
    need("device", QJsonValue::Object);
    // With mode all, Home Assistant needs every availability topic online; the two entries are the
    // gateway's status and the device's.
    if (o.value(QStringLiteral("availability_mode")).toString() != QLatin1String("all")) {
        errors << QStringLiteral("availability_mode: not \"all\"");
    }
    const QJsonArray availability = o.value(QStringLiteral("availability")).toArray();
    if (availability.size() != 2) {
        errors << QStringLiteral("availability: not the gateway's and the device's status");
    }
    for (const QJsonValue& entry : availability) {
        if (!entry.toObject().value(QStringLiteral("topic")).isString()) {
            errors << QStringLiteral("availability: an entry without a topic");
        }
    }
    const QJsonObject device = o.value(QStringLiteral("device")).toObject();
    if (device.value(QStringLiteral("identifiers")).toArray().isEmpty()) {
        errors << QStringLiteral("device.identifiers: missing");
    }
    for (const char* key : {"name", "model", "via_device"}) {
        if (device.value(QLatin1String(key)).toString().isEmpty()) {
            errors << QStringLiteral("device.%1: missing").arg(QLatin1String(key));
        }
    }
    if (component == QLatin1String("sensor") || component == QLatin1String("number")) {
        allowed << QStringLiteral("unit_of_measurement");
    }
    if (component == QLatin1String("binary_sensor") || component == QLatin1String("switch")) {
        need("payload_on", QJsonValue::String);
        need("payload_off", QJsonValue::String);
        allowed << QStringLiteral("payload_on") << QStringLiteral("payload_off");
    }
    if (component == QLatin1String("number") || component == QLatin1String("switch")) {
        need("command_topic", QJsonValue::String);
        allowed << QStringLiteral("command_topic");
    }
    if (component == QLatin1String("switch")) {
        allowed << QStringLiteral("state_on") << QStringLiteral("state_off");
    }
    if (component == QLatin1String("number")) {
        need("min", QJsonValue::Double);
        need("max", QJsonValue::Double);
        need("step", QJsonValue::Double);
        allowed << QStringLiteral("min") << QStringLiteral("max") << QStringLiteral("step");
        // The negated comparisons also catch NaN; missing min and max both read as 0, which fails
        // min < max.
        if (!(o.value(QStringLiteral("min")).toDouble() < o.value(QStringLiteral("max")).toDouble()) ||
            !(o.value(QStringLiteral("step")).toDouble() >= 0.001)) {
            errors << QStringLiteral("min, max, step: not a range Home Assistant takes");
        }
    }
    for (const QString& key : o.keys()) {
        if (!allowed.contains(key)) {
            errors << QStringLiteral("%1: not a key of a %2").arg(key, component);
        }
    }
    return errors;
}

// One tag per component: a read-only float as sensor, a writable scaled int16 as number, a bit as
// binary_sensor and a writable bool as switch.
const char* const kDiscoveryTags = R"("tags": [
    { "name": "oven_temp", "operand": "D20", "type": "float32", "unit": "°C", "device_class": "temperature" },
    { "name": "setpoint", "operand": "D30", "type": "int16", "scale": 0.1, "unit": "°C", "writable": true,
      "min": 0, "max": 250, "device_class": "temperature" },
    { "name": "door", "operand": "D40.3", "type": "bool", "device_class": "door" },
    { "name": "lamp", "operand": "y5", "type": "bool", "writable": true } ])";

const std::vector<std::pair<QByteArray, const char*>> kDiscoveryTopics = {
    {"homeassistant/sensor/gw_line1_plc_oven_temp/config", "oven_temp"},
    {"homeassistant/number/gw_line1_plc_setpoint/config", "setpoint"},
    {"homeassistant/binary_sensor/gw_line1_plc_door/config", "door"},
    {"homeassistant/switch/gw_line1_plc_lamp/config", "lamp"}};
// The gateway's own status has a discovery message of its own, a binary_sensor.
const QByteArray kGatewayDiscovery = "homeassistant/binary_sensor/gw_status/config";

TEST_F(TagsBroker, DiscoveryMessagesFitTheSchemaWorkAndComeAgainWhenHomeAssistantIsBack) {
    set(QStringLiteral("D 20 ") + floatWords(21.5f));
    set(QStringLiteral("D 30 215"));
    // D30 holds 215, which is 21.5 at scale 0.1.
    startGateway(config(kDiscoveryTags, R"(, "homeassistant": { "prefix": "homeassistant" })"));
    ASSERT_TRUE(waitFor([&] { return recorder.count(kGatewayDiscovery) == 1; }, kWaitMs));
    for (const auto& [configTopic, name] : kDiscoveryTopics) {
        SCOPED_TRACE(configTopic.constData());
        ASSERT_TRUE(waitFor([&] { return recorder.count(configTopic) == 1; }, kWaitMs));
        const Recorder::Message message = recorder.on(configTopic)[0];
        QJsonParseError error{};
        const QJsonObject o = QJsonDocument::fromJson(message.payload, &error).object();
        ASSERT_EQ(error.error, QJsonParseError::NoError) << message.payload.constData();
        // The component is the topic's second level, such as sensor.
        const QString component = QString::fromUtf8(configTopic.split('/')[1]);
        EXPECT_EQ(schemaErrors(component, o), QStringList()) << message.payload.constData();
        // The topics it names are the ones the gateway uses.
        const QByteArray state = o.value(QStringLiteral("state_topic")).toString().toUtf8();
        EXPECT_EQ(state, topic("tag/") + name);
        EXPECT_TRUE(waitFor([&] { return recorder.count(state) >= 1; }, kWaitMs))
            << "no value on the state topic";
        for (const QJsonValue& entry : o.value(QStringLiteral("availability")).toArray()) {
            const QByteArray status = entry.toObject().value(QStringLiteral("topic")).toString().toUtf8();
            EXPECT_TRUE(waitForPayload(status, "online")) << status.constData();
        }
        if (o.contains(QStringLiteral("payload_on"))) {
            EXPECT_EQ(o.value(QStringLiteral("payload_on")).toString(), QStringLiteral("true"));
            EXPECT_EQ(o.value(QStringLiteral("payload_off")).toString(), QStringLiteral("false"));
        }
    }
    // The state Home Assistant reads is the number, and its command sets it: 21.5 in tenths, the lamp on.
    EXPECT_TRUE(waitForPayload(topic("tag/setpoint"), "21.5"));
    EXPECT_TRUE(waitForPayload(topic("tag/lamp"), "false"));
    ASSERT_TRUE(recorder.publish(topic("tag/setpoint/set"), "22.5"));
    ASSERT_TRUE(recorder.publish(topic("tag/lamp/set"), "true"));
    EXPECT_TRUE(waitForPayload(topic("tag/setpoint/result"), R"({"result":"0"})"));
    EXPECT_TRUE(waitForPayload(topic("tag/lamp/result"), R"({"result":"0"})"));
    // 22.5 at scale 0.1 lands as 225.
    EXPECT_EQ(sim.get(QStringLiteral("D"), 30), std::vector<int>{225});
    EXPECT_EQ(sim.get(QStringLiteral("y"), 5), std::vector<int>{1});

    // Home Assistant's birth message: every discovery message again; its last will, nothing.
    const auto announced = [&](int times) {
        for (const auto& [configTopic, name] : kDiscoveryTopics) {
            if (recorder.count(configTopic) != times) {
                return false;
            }
        }
        return recorder.count(kGatewayDiscovery) == times;
    };
    // A write and its outcome: what the gateway did before it has reached the broker too.
    int writes = 0;
    // Alternates the lamp, odd writes false and even true; its answer shows the gateway has
    // handled what came before, which is how the offline message's silence is proved.
    const auto roundTrip = [&] {
        const QByteArray result = topic("tag/lamp/result");
        const int before = recorder.count(result);
        EXPECT_TRUE(recorder.publish(topic("tag/lamp/set"), ++writes % 2 ? "false" : "true"));
        EXPECT_TRUE(waitFor([&] { return recorder.count(result) > before; }, kWaitMs));
    };
    // "online" is Home Assistant's birth message: every discovery message comes again with the
    // same payload.
    ASSERT_TRUE(recorder.publish("homeassistant/status", "online"));
    EXPECT_TRUE(waitFor([&] { return announced(2); }, kWaitMs));
    for (const auto& [configTopic, name] : kDiscoveryTopics) {
        EXPECT_EQ(recorder.on(configTopic)[1].payload, recorder.on(configTopic)[0].payload);
    }
    ASSERT_TRUE(recorder.publish("homeassistant/status", "offline"));
    roundTrip();
    EXPECT_TRUE(announced(2));

    // A birth message Home Assistant left retained comes again to a gateway that connects later: the gateway
    // has announced everything then already, so it does not again.
    ASSERT_TRUE(recorder.publish("homeassistant/status", "online", true));
    EXPECT_TRUE(waitFor([&] { return announced(3); }, kWaitMs));
    ASSERT_EQ(gateway.signal(SIGTERM), 0);
    startGateway(config(kDiscoveryTags, R"(, "homeassistant": { "prefix": "homeassistant" })"));
    EXPECT_TRUE(waitFor([&] { return announced(4); }, kWaitMs));
    roundTrip();
    EXPECT_TRUE(announced(4));
}

TEST_F(TagsBroker, ARemovedTagsDiscoveryMessageIsClearedAtTheNextStartAndOnlyThat) {
    // An empty homeassistant object keeps the default prefix, as the same topics come.
    startGateway(config(kDiscoveryTags, R"(, "homeassistant": {})"));
    for (const auto& [configTopic, name] : kDiscoveryTopics) {
        ASSERT_TRUE(waitFor([&] { return recorder.count(configTopic) == 1; }, kWaitMs))
            << configTopic.constData();
    }
    // Another gateway's, and another program's, retained discovery messages under the same prefix.
    const QByteArray otherGateway = "homeassistant/sensor/gw2_line1_plc_oven_temp/config";
    const QByteArray otherProgram = "homeassistant/light/kitchen/config";
    ASSERT_TRUE(recorder.publish(
        otherGateway,
        R"({"unique_id":"varnok_gw2_line1_plc_oven_temp","state_topic":"varnok/gw2/line1/plc/tag/oven_temp"})",
        true));
    ASSERT_TRUE(
        recorder.publish(otherProgram, R"({"unique_id":"kitchen","state_topic":"kitchen/state"})", true));
    ASSERT_EQ(gateway.signal(SIGTERM), 0);

    // The next start has no lamp, and the setpoint is read only now: a sensor, no longer a number.
    startGateway(config(R"("tags": [
        { "name": "oven_temp", "operand": "D20", "type": "float32", "unit": "°C", "device_class": "temperature" },
        { "name": "setpoint", "operand": "D30", "type": "int16", "scale": 0.1, "unit": "°C" },
        { "name": "door", "operand": "D40.3", "type": "bool", "device_class": "door" } ])",
                        R"(, "homeassistant": {})"));
    const QByteArray lamp = kDiscoveryTopics[3].first;
    const QByteArray oldSetpoint = kDiscoveryTopics[1].first;
    const QByteArray newSetpoint = "homeassistant/sensor/gw_line1_plc_setpoint/config";
    // An empty retained payload removes the message from the broker, and the recorder sees it as
    // that empty payload.
    EXPECT_TRUE(waitForPayload(lamp, QByteArray()));
    EXPECT_TRUE(waitForPayload(oldSetpoint, QByteArray()));
    EXPECT_TRUE(waitFor([&] { return recorder.count(newSetpoint) == 1; }, kWaitMs));

    // What the broker holds now, as a subscriber that comes later sees it: each current message once, the
    // removed ones gone, the others' untouched.
    Recorder late;
    QString error;
    ASSERT_TRUE(late.start(broker.port(), "homeassistant/#", &error)) << error.toStdString();
    const std::vector<QByteArray> kept = {kGatewayDiscovery, kDiscoveryTopics[0].first,
                                          newSetpoint,       kDiscoveryTopics[2].first,
                                          otherGateway,      otherProgram};
    ASSERT_TRUE(waitFor([&] { return late.messages().size() >= kept.size(); }, kWaitMs));
    for (const QByteArray& t : kept) {
        EXPECT_EQ(late.count(t), 1) << t.constData();
    }
    EXPECT_EQ(late.count(lamp), 0);
    EXPECT_EQ(late.count(oldSetpoint), 0);
    // The total matches too, so nothing beyond the six kept topics is held.
    EXPECT_EQ(late.messages().size(), kept.size());
    EXPECT_EQ(recorder.count(otherGateway), 1) << "another gateway's message was touched";
    EXPECT_EQ(recorder.count(otherProgram), 1);
}

} // namespace
