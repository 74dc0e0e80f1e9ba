// The gateway's tags in-process: their configuration and its mistakes at their paths, the writes that come
// for them, Home Assistant's discovery messages, and the tags at run time against a recording broker and
// line.

#include "gateway/discovery.h"
#include "gateway/gateway_config.h"
#include "gateway/tag_requests.h"
#include "gateway/tags.h"

#include <varnok/client.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

using namespace varnok::gateway;
using varnok::core::ValueType;
using varnok::core::WordOrder;

namespace {

// A configuration of one line "line1" on gateway "gw" with the devices given, and more at the top level.
QByteArray file(const char* devices, const char* more = "") {
    // The more argument is placed after the lines array inside the top-level object, so it must
    // begin with a comma, as in `, "homeassistant": {}`.
    return QByteArrayLiteral(R"({ "mqtt": { "client_id": "gw" }, "lines": [ { "name": "line1",
               "port": "/dev/ttyUSB0", "devices": [ )") +
           devices + " ] } ]" + more + " }";
}

// One device 0 "press" with the tags given.
QByteArray tagsFile(const char* tags, const char* more = "") {
    // The device object is built as bytes and then handed to file(), so the tags string must be
    // one or more JSON tag objects separated by commas.
    const QByteArray device = QByteArray(R"({ "device": 0, "name": "press", "tags": [ )") + tags + " ] }";
    return file(device.constData(), more);
}

// EXPECT_TRUE, not ASSERT, is used here, so a config with errors still returns its partial result
// while the test fails. The errors are joined one per line in the failure message.
GatewayConfig parsed(const QByteArray& json) {
    const ConfigResult result = parseConfig(json);
    EXPECT_TRUE(result.errors.isEmpty()) << result.errors.join(QLatin1Char('\n')).toStdString();
    return result.config;
}

// The later tables refer to these six tags by their index in this order: 0 oven_temp, 1 count, 2
// door, 3 setpoint, 4 lamp, 5 motor. Only oven_temp has min and max. setpoint is writable but has
// no bounds, so its range comes from int16 and scale 0.1. lamp is a writable bit operand, and
// motor is a read-only one.
const char* const kTags = R"(
    { "name": "oven_temp", "operand": "D20", "type": "float32", "word_order": "high_first", "scale": 1.0,
      "offset": 0.0, "unit": "°C", "deadband": 0.1, "interval_ms": 1000, "writable": true, "min": 0,
      "max": 400, "device_class": "temperature" },
    { "name": "count", "operand": "D30", "type": "uint32", "word_order": "low_first" },
    { "name": "door", "operand": "D40.3", "type": "bool", "device_class": "door" },
    { "name": "setpoint", "operand": "D50", "type": "int16", "scale": 0.1, "unit": "°C", "writable": true },
    { "name": "lamp", "operand": "q5", "type": "bool", "writable": true },
    { "name": "motor", "operand": "y6", "type": "bool" })";

} // namespace

// The kTags device is given a Home Assistant prefix, so one parse covers both tag keys and the
// homeassistant block. A device with tags needs no poll group. A whole-word tag keeps bit -1. An
// operand with a dot, such as "D40.3", splits into number 40 and bit 3. The type field holds only
// the operand's letter and keeps its case, so "q5" gives "q". Tags left unset get scale 1, offset
// 0, deadband 0, interval 1000 ms, no min or max, and no unit.
TEST(GatewayTags, ConfigurationKeepsEveryKeyAndFillsDefaults) {
    const GatewayConfig c = parsed(tagsFile(kTags, R"(, "homeassistant": { "prefix": "ha/north" })"));
    ASSERT_EQ(c.lines.size(), 1);
    const DeviceConfig& press = c.lines[0].devices[0];
    EXPECT_TRUE(press.polls.isEmpty()) << "a device with tags needs no poll group";
    ASSERT_EQ(press.tags.size(), 6);
    const TagConfig& oven = press.tags[0];
    EXPECT_EQ(oven.name, QStringLiteral("oven_temp"));
    EXPECT_EQ(oven.operand, QStringLiteral("D20"));
    EXPECT_EQ(oven.type, QStringLiteral("D"));
    EXPECT_EQ(oven.number, 20);
    EXPECT_EQ(oven.format.type, ValueType::Float32);
    EXPECT_EQ(oven.format.order, WordOrder::HighFirst);
    EXPECT_EQ(oven.format.bit, -1);
    EXPECT_EQ(oven.unit, QStringLiteral("°C"));
    EXPECT_DOUBLE_EQ(oven.deadband, 0.1);
    EXPECT_EQ(oven.intervalMs, 1000);
    EXPECT_TRUE(oven.writable);
    EXPECT_EQ(oven.min, 0.0);
    EXPECT_EQ(oven.max, 400.0);
    EXPECT_EQ(oven.deviceClass, QStringLiteral("temperature"));

    const TagConfig& count = press.tags[1];
    EXPECT_EQ(count.format.type, ValueType::UInt32);
    EXPECT_EQ(count.format.order, WordOrder::LowFirst);
    EXPECT_EQ(count.format.scale, 1.0);
    EXPECT_EQ(count.format.offset, 0.0);
    EXPECT_EQ(count.deadband, 0.0);
    EXPECT_EQ(count.intervalMs, 1000);
    EXPECT_FALSE(count.writable);
    EXPECT_FALSE(count.min.has_value());
    EXPECT_FALSE(count.max.has_value());
    EXPECT_TRUE(count.unit.isEmpty());
    EXPECT_EQ(press.tags[2].number, 40);
    EXPECT_EQ(press.tags[2].format.bit, 3);
    EXPECT_EQ(press.tags[3].format.scale, 0.1);
    EXPECT_EQ(press.tags[4].type, QStringLiteral("q"));

    // The homeassistant key turns discovery on even when its object is empty, and then the prefix
    // defaults to "homeassistant". Leaving the key out turns discovery off.
    EXPECT_TRUE(c.homeassistant.enabled);
    EXPECT_EQ(c.homeassistant.prefix, QStringLiteral("ha/north"));
    const GatewayConfig plain = parsed(tagsFile(kTags, R"(, "homeassistant": { })"));
    EXPECT_TRUE(plain.homeassistant.enabled);
    EXPECT_EQ(plain.homeassistant.prefix, QStringLiteral("homeassistant"));
    EXPECT_FALSE(parsed(tagsFile(kTags)).homeassistant.enabled);
}

// errors is the whole expected list in order. A case passes only when parseConfig reports exactly
// these messages and no others.
struct TagErrorCase {
    const char* name;
    QByteArray json;
    QStringList errors;
};

// GoogleTest uses this to print a case by its name in failure output instead of dumping its bytes.
void PrintTo(const TagErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class GatewayTagErrors : public ::testing::TestWithParam<TagErrorCase> {};

// Every case in the table is invalid, so the test also requires that a config with any error
// yields no lines at all.
TEST_P(GatewayTagErrors, EachIsReportedAtItsPath) {
    const TagErrorCase& c = GetParam();
    const ConfigResult result = parseConfig(c.json);
    EXPECT_EQ(result.errors, c.errors);
    EXPECT_TRUE(result.config.lines.isEmpty());
}

namespace {

// One tag of device 0 with the given fields; its error at lines[0].devices[0].tags[0].<field>.
TagErrorCase one(const char* name, const char* fields, const char* field, const char* message) {
    // The field is appended after a dot to the tag's path. If field is an empty string, the
    // message is attached to the tag itself. The message text goes in after a colon and a space,
    // exactly as parseConfig is expected to word it.
    return {
        name,
        tagsFile((QByteArray("{ ") + fields + " }").constData()),
        {QStringLiteral("lines[0].devices[0].tags[0]%1: %2")
             .arg(*field ? QLatin1Char('.') + QLatin1String(field) : QString(), QString::fromUtf8(message))}};
}

} // namespace

// Some cases, worked through. past_the_end puts a float32 at D49999, which spans D49999 and
// D50000. past_the_end_of_x puts an int32 at X9999, which ends at X10000. across_the_forms lets a
// uint32 start at D9999, whose two words the error text says are read in different frames. The
// last cases are built by hand because their errors are not at a single tag field.
// tags_not_an_array gets two errors, because a device without usable tags still needs polls.
// same_object_id works because "a.b" and "a_b" both become a_b in the object id.
INSTANTIATE_TEST_SUITE_P(
    Table, GatewayTagErrors,
    ::testing::Values(
        one("float_on_a_bit", R"("name": "t", "operand": "x5", "type": "float32")", "type",
            "float32 does not fit x5: a bit operand holds a bool"),
        one("past_the_end", R"("name": "t", "operand": "D49999", "type": "float32")", "operand",
            "the value would end at D50000, past D49999"),
        one("past_the_end_of_x", R"("name": "t", "operand": "X9999", "type": "int32")", "operand",
            "the value would end at X10000, past X9999"),
        one("across_the_forms", R"("name": "t", "operand": "D9999", "type": "uint32")", "operand",
            "D9999 and D10000 are read and written in different frames, so a uint32 there could not be "
            "written "
            "in one"),
        one("bool_without_its_bit", R"("name": "t", "operand": "D20", "type": "bool")", "type",
            "a bool in a word needs the bit: \"D20.0\" to \"D20.15\""),
        one("number_in_a_bit", R"("name": "t", "operand": "D20.3", "type": "uint16")", "type",
            "uint16 does not fit a bit of a word: a bit holds a bool"),
        one("float_in_w", R"("name": "t", "operand": "W2", "type": "float32")", "type",
            "float32 does not fit W (decimal word): its words hold 0 to 9999, so only uint16 and bool fit"),
        one("bit_out_of_range", R"("name": "t", "operand": "D20.16", "type": "bool")", "operand",
            "bit 16 is out of range (0 to 15)"),
        one("bad_operand", R"("name": "t", "operand": "D 20", "type": "uint16")", "operand",
            "\"D 20\" is not an operand such as \"D20\", \"D20.3\" (bit 3 of D20) or \"m5\""),
        one("unknown_type", R"("name": "t", "operand": "D20", "type": "double")", "type",
            "must be one of bool, uint16, int16, uint32, int32, float32, bcd16, bcd32"),
        one("no_type", R"("name": "t", "operand": "D20")", "type", "required"),
        one("no_operand", R"("name": "t", "type": "uint16")", "operand", "required"),
        one("no_name", R"("operand": "D20", "type": "uint16")", "name", "required"),
        one("name_with_a_blank", R"("name": "oven temp", "operand": "D20", "type": "uint16")", "name",
            "must be 1 to 64 letters, digits, \"_\" or \"-\""),
        one("name_set", R"("name": "set", "operand": "D20", "type": "uint16")", "name",
            "\"set\" and \"result\" name the topics of writes"),
        one("unknown_key", R"("name": "t", "operand": "D20", "type": "uint16", "colour": "red")", "colour",
            "unknown key"),
        one("word_order_of_one_word",
            R"("name": "t", "operand": "D20", "type": "int16", "word_order": "low_first")", "word_order",
            "applies only to the two-word types uint32, int32, float32 and bcd32"),
        one("word_order_unknown", R"("name": "t", "operand": "D20", "type": "int32", "word_order": "big")",
            "word_order", "must be \"high_first\" or \"low_first\""),
        one("scale_zero", R"("name": "t", "operand": "D20", "type": "int16", "scale": 0)", "scale",
            "must not be 0"),
        one("scale_as_text", R"("name": "t", "operand": "D20", "type": "int16", "scale": "0.1")", "scale",
            "must be a number"),
        one("scale_of_a_bool", R"("name": "t", "operand": "m1", "type": "bool", "scale": 2)", "scale",
            "does not apply to a bool tag"),
        one("unit_of_a_bool", R"("name": "t", "operand": "m1", "type": "bool", "unit": "V")", "unit",
            "does not apply to a bool tag"),
        one("unit_with_a_control",
            "\"name\": \"t\", \"operand\": \"D20\", \"type\": \"int16\", \"unit\": \"a\\u0001\"", "unit",
            "must be 1 to 32 characters without control characters"),
        one("deadband_negative", R"("name": "t", "operand": "D20", "type": "int16", "deadband": -1)",
            "deadband", "must be 0 or more"),
        one("interval", R"("name": "t", "operand": "D20", "type": "int16", "interval_ms": -1)", "interval_ms",
            "-1 is out of range (0 to 86400000)"),
        one("min_not_writable", R"("name": "t", "operand": "D20", "type": "int16", "min": 0)", "min",
            "applies only to a writable tag (\"writable\": true)"),
        one("min_not_below_max",
            R"("name": "t", "operand": "D20", "type": "int16", "writable": true, "min": 5, "max": 5)", "max",
            "must be more than min"),
        one("writable_input", R"("name": "t", "operand": "X20", "type": "uint16", "writable": true)",
            "writable", "X20 is of data type X (inputs), which cannot be written"),
        one("writable_bit_of_a_word", R"("name": "t", "operand": "D20.3", "type": "bool", "writable": true)",
            "writable",
            "a bit of a word cannot be written: the protocol writes whole words, and reading, changing and "
            "writing back the word could undo a change the controller made to its other bits meanwhile"),
        one("device_class",
            R"("name": "t", "operand": "D20", "type": "int16", "device_class": "Temperature")",
            "device_class", "must be lower-case letters and \"_\", such as \"temperature\""),
        TagErrorCase{"same_name",
                     tagsFile(R"({ "name": "t", "operand": "D20", "type": "uint16" },
                                 { "name": "t", "operand": "D21", "type": "uint16" })"),
                     {QStringLiteral("lines[0].devices[0].tags[1].name: \"t\" is also "
                                     "lines[0].devices[0].tags[0]'s name")}},
        TagErrorCase{"tags_not_an_array",
                     file(R"({ "device": 0, "tags": 5 })"),
                     {QStringLiteral("lines[0].devices[0].polls: required"),
                      QStringLiteral("lines[0].devices[0].tags: must be an array")}},
        TagErrorCase{
            "homeassistant_prefix",
            tagsFile(R"({ "name": "t", "operand": "D20", "type": "uint16" })",
                     R"(, "homeassistant": { "prefix": "ha/+", "discovery": true })"),
            {QStringLiteral("homeassistant.discovery: unknown key"),
             QStringLiteral("homeassistant.prefix: must be levels separated by \"/\", each 1 to 64 "
                            "characters without \"+\", \"#\" or control characters, not starting with "
                            "\"$\"")}},
        TagErrorCase{
            "homeassistant_among_the_gateways_topics",
            tagsFile(R"({ "name": "t", "operand": "D20", "type": "uint16" })",
                     R"(, "homeassistant": { "prefix": "varnok/gw/ha" })"),
            {QStringLiteral("homeassistant.prefix: \"varnok/gw/ha\" lies among the gateway's own topics "
                            "(varnok/gw/...)")}},
        TagErrorCase{
            "homeassistant_not_an_object",
            tagsFile(R"({ "name": "t", "operand": "D20", "type": "uint16" })", R"(, "homeassistant": true)"),
            {QStringLiteral("homeassistant: must be an object")}},
        // Devices "a.b" and "a_b" are two topic levels, but one object id for Home Assistant.
        TagErrorCase{
            "same_object_id",
            file(
                R"({ "device": 0, "name": "a.b", "tags": [ { "name": "t", "operand": "D1", "type": "uint16" } ] },
                             { "device": 1, "name": "a_b", "tags": [ { "name": "t", "operand": "D1", "type": "uint16" } ] })",
                R"(, "homeassistant": {})"),
            {QStringLiteral("lines[0].devices[1].tags[0].name: Home Assistant's object id "
                            "\"gw_line1_a_b_t\" is also lines[0].devices[0].tags[0]'s")}}));

// The same two devices as the same_object_id case parse cleanly here. The object-id clash is
// checked only when the homeassistant block is present.
TEST(GatewayTags, TheSameObjectIdIsNoErrorWithoutHomeAssistant) {
    EXPECT_TRUE(
        parseConfig(
            file(
                R"({ "device": 0, "name": "a.b", "tags": [ { "name": "t", "operand": "D1", "type": "uint16" } ] },
                                   { "device": 1, "name": "a_b", "tags": [ { "name": "t", "operand": "D1", "type": "uint16" } ] })"))
            .errors.isEmpty());
}

// ---------------------------------------------------------------------------------------------------------
// Writes

struct TagSetCase {
    const char* name;
    const char* topic; // after "varnok/gw/"
    QByteArray payload;
    bool retained;
    // Accepted cases check line, device, tag and words. Refused cases check the reason. Ignored
    // cases check nothing further.
    TagRequest::Kind kind;
    const char* reason;     // refused: the reason
    std::vector<int> words; // accepted
    // This is the index into kTags' order, and only accepted requests compare it.
    int tag;
};

void PrintTo(const TagSetCase& c, std::ostream* os) {
    *os << c.name;
}

class TagWrites : public ::testing::TestWithParam<TagSetCase> {};

// The parser is built from kTags without Home Assistant. Its one subscription has wildcards for
// line, device and tag name. ASSERT stops the case on a kind mismatch and prints the reason. An
// Ignored request returns early because it carries no result topic.
TEST_P(TagWrites, AreJudged) {
    const TagSetCase& c = GetParam();
    const TagRequestParser parser(parsed(tagsFile(kTags)));
    EXPECT_EQ(parser.subscription(), QByteArrayLiteral("varnok/gw/+/+/tag/+/set"));
    const QByteArray topic = QByteArrayLiteral("varnok/gw/") + c.topic;
    const TagRequest request = parser.parse(topic, c.payload, c.retained);
    ASSERT_EQ(request.kind, c.kind) << request.reason.toStdString();
    if (c.kind == TagRequest::Ignored) {
        return;
    }
    // chopped(3) removes the trailing "set", so a reply to ".../oven_temp/set" goes to
    // ".../oven_temp/result". Refused requests are held to the same rule.
    EXPECT_EQ(request.resultTopic, topic.chopped(3) + "result");
    EXPECT_EQ(request.reason, QString::fromUtf8(c.reason));
    if (c.kind == TagRequest::Accepted) {
        EXPECT_EQ(request.line, 0);
        EXPECT_EQ(request.device, 0);
        EXPECT_EQ(request.tag, c.tag);
        // request.words is copied into a std::vector so it can be compared directly with the
        // table's words.
        EXPECT_EQ(std::vector<int>(request.words.begin(), request.words.end()), c.words);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TagWrites,
    ::testing::Values(
        // 21.5 as float32 is 0x41AC0000: both words in one request, high word first.
        TagSetCase{"float",
                   "line1/press/tag/oven_temp/set",
                   "21.5",
                   false,
                   TagRequest::Accepted,
                   "",
                   {0x41AC, 0x0000},
                   0},
        TagSetCase{"float_with_blanks",
                   "line1/press/tag/oven_temp/set",
                   " 400\n",
                   false,
                   TagRequest::Accepted,
                   "",
                   {0x43C8, 0x0000},
                   0},
        TagSetCase{
            "tenths", "line1/press/tag/setpoint/set", "21.5", false, TagRequest::Accepted, "", {215}, 3},
        TagSetCase{"tenths_negative",
                   "line1/press/tag/setpoint/set",
                   "-0.1",
                   false,
                   TagRequest::Accepted,
                   "",
                   {0xFFFF},
                   3},
        TagSetCase{"switch_on", "line1/press/tag/lamp/set", "true", false, TagRequest::Accepted, "", {1}, 4},
        TagSetCase{"switch_off", "line1/press/tag/lamp/set", "0", false, TagRequest::Accepted, "", {0}, 4},
        TagSetCase{"above_max",
                   "line1/press/tag/oven_temp/set",
                   "400.5",
                   false,
                   TagRequest::Refused,
                   "oven_temp: 400.5 is out of range (0 to 400)",
                   {},
                   0},
        TagSetCase{"below_min",
                   "line1/press/tag/oven_temp/set",
                   "-1",
                   false,
                   TagRequest::Refused,
                   "oven_temp: -1 is out of range (0 to 400)",
                   {},
                   0},
        TagSetCase{
            "not_in_tenths",
            "line1/press/tag/setpoint/set",
            "21.55",
            false,
            TagRequest::Refused,
            "value 21.55 cannot be written as int16: with scale 0.1 and offset 0 it is 215.5, not a whole "
            "number",
            {},
            3},
        TagSetCase{"past_int16",
                   "line1/press/tag/setpoint/set",
                   "3276.8",
                   false,
                   TagRequest::Refused,
                   "int16 value 3276.8 is out of range (-3276.8 to 3276.7)",
                   {},
                   3},
        TagSetCase{"nan",
                   "line1/press/tag/setpoint/set",
                   "NaN",
                   false,
                   TagRequest::Refused,
                   "not a value: \"NaN\" is not a decimal number such as 21.5, -3 or 1e3",
                   {},
                   3},
        TagSetCase{"infinity",
                   "line1/press/tag/oven_temp/set",
                   "1e999",
                   false,
                   TagRequest::Refused,
                   "not a value: 1e999 is beyond the range of numbers",
                   {},
                   0},
        TagSetCase{"switch_word",
                   "line1/press/tag/lamp/set",
                   "on",
                   false,
                   TagRequest::Refused,
                   "not a value: \"on\" is not a bool: true, false, 1 or 0",
                   {},
                   4},
        TagSetCase{"too_long",
                   "line1/press/tag/oven_temp/set",
                   QByteArray(65, '1'),
                   false,
                   TagRequest::Refused,
                   "not a value: longer than 64 characters",
                   {},
                   0},
        TagSetCase{"read_only",
                   "line1/press/tag/count/set",
                   "1",
                   false,
                   TagRequest::Refused,
                   "not writable: count is not a writable tag",
                   {},
                   1},
        TagSetCase{
            "retained",
            "line1/press/tag/oven_temp/set",
            "21.5",
            true,
            TagRequest::Refused,
            "a retained request is not carried out when it is delivered again: send writes without retain",
            {},
            0},
        TagSetCase{"no_tag",
                   "line1/press/tag/nothing/set",
                   "1",
                   false,
                   TagRequest::Refused,
                   "no tag nothing on device line1/press",
                   {},
                   0},
        TagSetCase{"no_device",
                   "line1/oven/tag/oven_temp/set",
                   "1",
                   false,
                   TagRequest::Refused,
                   "no device line1/oven on this gateway",
                   {},
                   0},
        TagSetCase{"operand_write", "line1/press/D20/set", "1", false, TagRequest::Ignored, "", {}, 0},
        TagSetCase{"state_topic", "line1/press/tag/oven_temp", "1", false, TagRequest::Ignored, "", {}, 0},
        TagSetCase{
            "result_topic", "line1/press/tag/oven_temp/result", "1", false, TagRequest::Ignored, "", {}, 0},
        TagSetCase{
            "one_level_more", "line1/press/tag/oven_temp/x/set", "1", false, TagRequest::Ignored, "", {}, 0},
        TagSetCase{"not_tag", "line1/press/tags/oven_temp/set", "1", false, TagRequest::Ignored, "", {}, 0}));

// ---------------------------------------------------------------------------------------------------------
// Discovery

namespace {

// A payload that is not a JSON object yields an empty QJsonObject, which makes the later value
// checks fail on their own. A parse error is reported along with the payload text.
QJsonObject objectOf(const QByteArray& payload) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(payload, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << payload.constData();
    return document.object();
}

} // namespace

// The prefix is given explicitly here, so every topic below starts with "homeassistant/".
TEST(GatewayDiscovery, EveryTagIsAnnouncedAsItsComponentWithWhatHomeAssistantNeeds) {
    const GatewayConfig config =
        parsed(tagsFile(kTags, R"(, "homeassistant": { "prefix": "homeassistant" })"));
    const QList<DiscoveryMessage> messages = discoveryMessages(config);
    // There are seven messages: one for the gateway's own status, then one for each of the six
    // tags in kTags order. That order is why tag i is checked at messages[i + 1].
    ASSERT_EQ(messages.size(), 7);
    // The gateway first: the device the controllers are reached through.
    EXPECT_EQ(messages[0].topic, QByteArrayLiteral("homeassistant/binary_sensor/gw_status/config"));
    const QJsonObject gateway = objectOf(messages[0].payload);
    EXPECT_EQ(gateway.value(QStringLiteral("state_topic")).toString(), QStringLiteral("varnok/gw/status"));
    EXPECT_EQ(
        gateway.value(QStringLiteral("device")).toObject().value(QStringLiteral("identifiers")).toArray(),
        QJsonArray{QStringLiteral("varnok_gw")});

    // command says whether a command_topic is expected, meaning whether the tag is writable.
    struct Expected {
        const char* topic;
        const char* name;
        bool command;
    };
    // The component follows type and writability. A writable number becomes number, a read-only
    // number becomes sensor, a read-only bool becomes binary_sensor, and a writable bool becomes
    // switch.
    const Expected expected[] = {
        {"homeassistant/number/gw_line1_press_oven_temp/config", "oven_temp", true},
        {"homeassistant/sensor/gw_line1_press_count/config", "count", false},
        {"homeassistant/binary_sensor/gw_line1_press_door/config", "door", false},
        {"homeassistant/number/gw_line1_press_setpoint/config", "setpoint", true},
        {"homeassistant/switch/gw_line1_press_lamp/config", "lamp", true},
        {"homeassistant/binary_sensor/gw_line1_press_motor/config", "motor", false},
    };
    // Each tag's message must be recognised by isOwnDiscovery. Otherwise the clearing of stale
    // messages at run time could remove the gateway's current announcements.
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(messages[i + 1].topic, QByteArray(expected[i].topic));
        const QJsonObject o = objectOf(messages[i + 1].payload);
        const QString state = QStringLiteral("varnok/gw/line1/press/tag/") + QLatin1String(expected[i].name);
        EXPECT_EQ(o.value(QStringLiteral("name")).toString(), QLatin1String(expected[i].name));
        EXPECT_EQ(o.value(QStringLiteral("object_id")).toString(),
                  QStringLiteral("gw_line1_press_") + QLatin1String(expected[i].name));
        EXPECT_EQ(o.value(QStringLiteral("unique_id")).toString(),
                  QStringLiteral("varnok_gw_line1_press_") + QLatin1String(expected[i].name));
        EXPECT_EQ(o.value(QStringLiteral("state_topic")).toString(), state);
        // A read-only tag must have no command_topic. value() of a missing key gives an empty
        // string, which matches QString().
        EXPECT_EQ(o.value(QStringLiteral("command_topic")).toString(),
                  expected[i].command ? state + QStringLiteral("/set") : QString());
        // With availability_mode "all", an entity counts as available only while both the
        // gateway's status and its device's status say so.
        EXPECT_EQ(o.value(QStringLiteral("availability_mode")).toString(), QStringLiteral("all"));
        const QJsonArray availability = o.value(QStringLiteral("availability")).toArray();
        ASSERT_EQ(availability.size(), 2);
        EXPECT_EQ(availability[0].toObject().value(QStringLiteral("topic")).toString(),
                  QStringLiteral("varnok/gw/status"));
        EXPECT_EQ(availability[1].toObject().value(QStringLiteral("topic")).toString(),
                  QStringLiteral("varnok/gw/line1/press/status"));
        const QJsonObject device = o.value(QStringLiteral("device")).toObject();
        EXPECT_EQ(device.value(QStringLiteral("identifiers")).toArray(),
                  QJsonArray{QStringLiteral("varnok_gw_line1_press")});
        EXPECT_EQ(device.value(QStringLiteral("name")).toString(), QStringLiteral("press"));
        EXPECT_EQ(device.value(QStringLiteral("via_device")).toString(), QStringLiteral("varnok_gw"));
        EXPECT_FALSE(device.value(QStringLiteral("model")).toString().isEmpty());
        // This is the check that the gateway recognises its own current announcement as its own.
        EXPECT_TRUE(isOwnDiscovery(config, messages[i + 1].topic, messages[i + 1].payload));
    }
    const QJsonObject oven = objectOf(messages[1].payload);
    EXPECT_EQ(oven.value(QStringLiteral("unit_of_measurement")).toString(), QStringLiteral("°C"));
    EXPECT_EQ(oven.value(QStringLiteral("device_class")).toString(), QStringLiteral("temperature"));
    EXPECT_EQ(oven.value(QStringLiteral("min")).toDouble(), 0.0);
    EXPECT_EQ(oven.value(QStringLiteral("max")).toDouble(), 400.0);
    // oven_temp's step is expected to be 0.001 even though its scale is 1.0.
    EXPECT_EQ(oven.value(QStringLiteral("step")).toDouble(), 0.001);
    // A writable number without min and max offers what its type can hold, in steps of its scale.
    const QJsonObject setpoint = objectOf(messages[4].payload);
    // -3276.8 and 3276.7 are int16's -32768 and 32767 times setpoint's scale of 0.1. The step of
    // 0.1 is that same scale.
    EXPECT_DOUBLE_EQ(setpoint.value(QStringLiteral("min")).toDouble(), -3276.8);
    EXPECT_DOUBLE_EQ(setpoint.value(QStringLiteral("max")).toDouble(), 3276.7);
    EXPECT_DOUBLE_EQ(setpoint.value(QStringLiteral("step")).toDouble(), 0.1);
    // count has no min, max, unit or device class in its config, so its message leaves those keys
    // out rather than sending them empty.
    const QJsonObject count = objectOf(messages[2].payload);
    EXPECT_FALSE(count.contains(QStringLiteral("min")));
    EXPECT_FALSE(count.contains(QStringLiteral("unit_of_measurement")));
    EXPECT_FALSE(count.contains(QStringLiteral("device_class")));
    // Bools say which payloads mean on and off: as they are published, and as /set takes them.
    for (const int i : {3, 5, 6}) {
        const QJsonObject o = objectOf(messages[i].payload);
        EXPECT_EQ(o.value(QStringLiteral("payload_on")).toString(), QStringLiteral("true")) << i;
        EXPECT_EQ(o.value(QStringLiteral("payload_off")).toString(), QStringLiteral("false")) << i;
    }
    // messages[5] is lamp, the switch, and it alone is checked for state_on.
    EXPECT_EQ(objectOf(messages[5].payload).value(QStringLiteral("state_on")).toString(),
              QStringLiteral("true"));
    // messages[3] is door, whose device_class comes from its config.
    EXPECT_EQ(objectOf(messages[3].payload).value(QStringLiteral("device_class")).toString(),
              QStringLiteral("door"));

    // Without the homeassistant block there are no messages, not even the gateway's own status
    // message.
    EXPECT_TRUE(discoveryMessages(parsed(tagsFile(kTags))).isEmpty()) << "without homeassistant, nothing";
    // The prefix must match whole levels, and exactly two non-empty levels (component and object
    // id) must come between it and "config".
    EXPECT_TRUE(isDiscoveryTopic(QStringLiteral("ha/north"), "ha/north/sensor/x/config"));
    EXPECT_FALSE(isDiscoveryTopic(QStringLiteral("ha/north"), "ha/north/x/config"));
    EXPECT_FALSE(isDiscoveryTopic(QStringLiteral("ha/north"), "ha/north/sensor//config"));
    EXPECT_FALSE(isDiscoveryTopic(QStringLiteral("ha/north"), "ha/northern/sensor/x/config"));
    EXPECT_FALSE(isDiscoveryTopic(QStringLiteral("ha/north"), "ha/north/sensor/x/y/config"));
}

TEST(GatewayDiscovery, ObjectIdsAreMadeOfSafeCharacters) {
    EXPECT_EQ(discoveryObjectId(QStringLiteral("gw-3"), QStringLiteral("line 1"), QStringLiteral("Pressé.2"),
                                QStringLiteral("t_1")),
              QStringLiteral("gw-3_line_1_Press__2_t_1"));
    EXPECT_EQ(discoveryIdPart(QStringLiteral("a/b+c#d")), QStringLiteral("a_b_c_d"));
}

// Ownership is judged by both topic and payload. The topic must be <prefix>/<component>/<one
// id>/config, with any id. The payload must be a JSON object whose unique_id and state_topic
// belong to gateway "gw". The abbreviated keys uniq_id and stat_t are not recognised.
TEST(GatewayDiscovery, OnlyThisGatewaysOwnMessagesAreItsOwn) {
    const GatewayConfig config = parsed(tagsFile(kTags, R"(, "homeassistant": {})"));
    const QByteArray own =
        R"({"unique_id":"varnok_gw_line1_press_old","state_topic":"varnok/gw/line1/press/tag/old"})";
    struct Case {
        const char* topic;
        QByteArray payload;
        bool own;
    };
    const Case cases[] = {
        {"homeassistant/sensor/gw_line1_press_old/config", own, true},
        {"homeassistant/number/anything/config", own, true},
        {"homeassistant/sensor/node/gw_line1_press_old/config", own, false},
        {"homeassistant/sensor/config", own, false},
        {"other/sensor/gw_line1_press_old/config", own, false},
        {"homeassistant/sensor/gw_line1_press_old/state", own, false},
        {"homeassistant/sensor/x/config",
         R"({"unique_id":"varnok_gw2_line1_press_old","state_topic":"varnok/gw/line1/press/tag/old"})",
         false},
        {"homeassistant/sensor/x/config",
         R"({"unique_id":"varnok_gw_line1_press_old","state_topic":"varnok/gw2/line1/press/tag/old"})",
         false},
        {"homeassistant/sensor/x/config", R"({"uniq_id":"varnok_gw_x","stat_t":"varnok/gw/x"})", false},
        {"homeassistant/sensor/x/config", "", false},
        {"homeassistant/sensor/x/config", "not json", false},
        {"homeassistant/sensor/x/config", "[1]", false},
    };
    // The topic and payload are printed on failure so that the failing case can be identified.
    for (const Case& c : cases) {
        EXPECT_EQ(isOwnDiscovery(config, QByteArray(c.topic), c.payload), c.own)
            << c.topic << " " << c.payload.constData();
    }
}

// ---------------------------------------------------------------------------------------------------------
// At run time

namespace {

// This is one call to Io::publish, recorded whether or not the broker was connected.
struct Published {
    QByteArray topic;
    QByteArray payload;
    bool retain;
};

// first is the number of the first operand, and words holds the values written from it upward.
struct Written {
    int line;
    int device;
    QString type;
    int first;
    QList<int> words;
};

// Tags on a recording broker and line.
class Recording {
public:
    // The lambdas capture this, so a Recording must stay where it was constructed for as long as
    // its Tags is in use.
    explicit Recording(const GatewayConfig& config) {
        Tags::Io io;
        io.publish = [this](const QByteArray& topic, const QByteArray& payload, bool retain) {
            published.push_back({topic, payload, retain});
            // The return value tells Tags whether the publish went out. The call is recorded even
            // when it returns false.
            return connected;
        };
        io.subscribe = [this](const QByteArray& pattern) { subscriptions << pattern; };
        // The completion callback is not kept, so the recording only notes each write request.
        io.write = [this](int line, int device, const QString& type, int first, const QList<int>& words,
                          const std::function<void(const QString&, const QString&)>&) {
            written.push_back({line, device, type, first, words});
        };
        // Tags receives the io by value here, after all three hooks are set.
        tags = std::make_unique<Tags>(config, io);
    }

    // Returns the payloads on one exact topic in publish order, including those published while
    // disconnected.
    std::vector<QByteArray> payloadsOn(const QByteArray& topic) const {
        std::vector<QByteArray> out;
        for (const Published& p : published) {
            if (p.topic == topic) {
                out.push_back(p.payload);
            }
        }
        return out;
    }

    std::unique_ptr<Tags> tags;
    std::vector<Published> published;
    std::vector<Written> written;
    QList<QByteArray> subscriptions;
    // Set this false to make every publish report failure, as though the broker were away.
    bool connected = true;
};

// This is oven_temp's state topic. Its "/set" and "/result" topics are formed by appending to it.
const QByteArray kOvenTopic = "varnok/gw/line1/press/tag/oven_temp";

// float32 words, high first.
QList<int> floatWords(float f) {
    quint32 bits;
    std::memcpy(&bits, &f, sizeof bits);
    return {int(bits >> 16), int(bits & 0xFFFF)};
}

} // namespace

// Without Home Assistant, only the write subscription is made, and nothing is published until a
// value has been read.
TEST(GatewayTagsAtRunTime, AValueIsPublishedWhenItMovesByMoreThanItsDeadbandAndOnceAfterEachConnection) {
    Recording r(parsed(tagsFile(kTags)));
    r.tags->onConnected();
    EXPECT_TRUE(r.published.empty()) << "nothing is known yet";
    EXPECT_EQ(r.subscriptions, QList<QByteArray>{"varnok/gw/+/+/tag/+/set"});

    // D20-D21 in a read of D18-D23: the first value goes out, noise within 0.1 does not, a move does.
    const auto read = [&](float value) {
        QList<int> words{0, 0};
        words << floatWords(value) << 0 << 0;
        r.tags->onPolled(0, 0, QStringLiteral("D"), 18, words);
    };
    // Each value is compared with the last one published, and the deadband is 0.1. 20 goes out.
    // 20.05, 19.95, 20.08 and 19.92 each differ by less than 0.1 and are held back. 20.3 goes out,
    // 20.25 differs by 0.05, 20.15 differs by 0.15 and goes out, and 20.1 differs by 0.05.
    for (const float value : {20.0f, 20.05f, 19.95f, 20.08f, 19.92f, 20.3f, 20.25f, 20.15f, 20.1f}) {
        read(value);
    }
    EXPECT_EQ(r.payloadsOn(kOvenTopic), (std::vector<QByteArray>{"20", "20.3", "20.15"}));
    // All value publishes are retained.
    for (const Published& p : r.published) {
        EXPECT_TRUE(p.retain);
    }
    // A read that holds only one of its words, another device's, or another data type's leaves it alone.
    r.tags->onPolled(0, 0, QStringLiteral("D"), 21, {0x4300, 0});
    r.tags->onPolled(0, 1, QStringLiteral("D"), 20, floatWords(99.0f));
    r.tags->onPolled(0, 0, QStringLiteral("W"), 20, {1, 2});
    r.tags->onPolled(1, 0, QStringLiteral("D"), 20, floatWords(99.0f));
    EXPECT_EQ(r.payloadsOn(kOvenTopic).size(), 3u);

    // A new connection: the last value once more, though it did not move.
    r.tags->onConnected();
    EXPECT_EQ(r.payloadsOn(kOvenTopic), (std::vector<QByteArray>{"20", "20.3", "20.15", "20.1"}));

    // While the broker is away nothing counts as published: the value goes out at the next chance.
    r.connected = false;
    read(25.0f);
    r.connected = true;
    read(25.0f);
    EXPECT_EQ(r.payloadsOn(kOvenTopic).back(), QByteArrayLiteral("25"));
    EXPECT_EQ(r.payloadsOn(kOvenTopic).size(), 6u);
}

// onConnected is called so that publishes go out. There is no Home Assistant here, so only values
// are published.
TEST(GatewayTagsAtRunTime, TypesBitsAndBadDataAsPublished) {
    Recording r(parsed(tagsFile(kTags)));
    r.tags->onConnected();
    // D30-D31 a uint32 low word first, D40.3 a bool, D50 tenths.
    QList<int> words(21, 0);
    words[0] = 0x0001;  // D30
    words[1] = 0x0002;  // D31
    words[10] = 0x0008; // D40
    words[20] = 0xFF38; // D50: -200
    // count is low word first, so the value is 0x0002 × 65536 + 0x0001 = 131073. D40's 0x0008 has
    // bit 3 set, so door is "true". 0xFF38 is -200 as int16, and -200 × 0.1 gives "-20".
    r.tags->onPolled(0, 0, QStringLiteral("D"), 30, words);
    EXPECT_EQ(r.payloadsOn("varnok/gw/line1/press/tag/count"), std::vector<QByteArray>{"131073"});
    EXPECT_EQ(r.payloadsOn("varnok/gw/line1/press/tag/door"), std::vector<QByteArray>{"true"});
    EXPECT_EQ(r.payloadsOn("varnok/gw/line1/press/tag/setpoint"), std::vector<QByteArray>{"-20"});
    // Bit operands are polled on their own type letter, one word per operand, and 1 and 0 are
    // published as "true" and "false".
    r.tags->onPolled(0, 0, QStringLiteral("q"), 5, {1});
    r.tags->onPolled(0, 0, QStringLiteral("y"), 6, {0});
    EXPECT_EQ(r.payloadsOn("varnok/gw/line1/press/tag/lamp"), std::vector<QByteArray>{"true"});
    EXPECT_EQ(r.payloadsOn("varnok/gw/line1/press/tag/motor"), std::vector<QByteArray>{"false"});

    // A float that is NaN is no value: nothing goes out, and the last good one stays.
    r.tags->onPolled(0, 0, QStringLiteral("D"), 20, floatWords(21.5f));
    r.tags->onPolled(0, 0, QStringLiteral("D"), 20, {0x7FC0, 0x0000});
    EXPECT_EQ(r.payloadsOn(kOvenTopic), std::vector<QByteArray>{"21.5"});
}

// No onConnected is called, and writes are still handled.
TEST(GatewayTagsAtRunTime, WritesGoToTheLineAndRefusalsAreAnswered) {
    Recording r(parsed(tagsFile(kTags)));
    // onMessage returns true when the message was the tags' own. The two false arguments are the
    // retained flag and the flag that the gateway is stopping.
    EXPECT_TRUE(r.tags->onMessage(kOvenTopic + "/set", "21.5", false, false));
    ASSERT_EQ(r.written.size(), 1u);
    EXPECT_EQ(r.written[0].line, 0);
    EXPECT_EQ(r.written[0].device, 0);
    EXPECT_EQ(r.written[0].type, QStringLiteral("D"));
    EXPECT_EQ(r.written[0].first, 20);
    EXPECT_EQ(r.written[0].words, (QList<int>{0x41AC, 0x0000}));

    // 500 is above oven_temp's max of 400. It is refused with a published reason and nothing is
    // written.
    EXPECT_TRUE(r.tags->onMessage(kOvenTopic + "/set", "500", false, false));
    // The fourth argument set true refuses even a valid value, with the reason "the gateway is
    // stopping".
    EXPECT_TRUE(r.tags->onMessage(kOvenTopic + "/set", "21.5", false, true));
    EXPECT_EQ(r.written.size(), 1u);
    EXPECT_EQ(r.payloadsOn(kOvenTopic + "/result"),
              (std::vector<QByteArray>{
                  R"j({"result":"refused","reason":"oven_temp: 500 is out of range (0 to 400)"})j",
                  R"j({"result":"refused","reason":"the gateway is stopping"})j"}));
    // Only the two refusal results were published here, since onConnected was never called, and
    // neither may be retained.
    for (const Published& p : r.published) {
        EXPECT_FALSE(p.retain) << "results are not retained";
    }
    // Not the tags': operand writes and anything else go on to the gateway.
    EXPECT_FALSE(r.tags->onMessage("varnok/gw/line1/press/D20/set", "1", false, false));
    EXPECT_FALSE(r.tags->onMessage("homeassistant/status", "online", false, false));
}

TEST(GatewayTagsAtRunTime, DiscoveryIsAnnouncedRepublishedForHomeAssistantAndStaleMessagesAreCleared) {
    const GatewayConfig config = parsed(tagsFile(kTags, R"(, "homeassistant": {})"));
    Recording r(config);
    r.tags->onConnected();
    // With Home Assistant enabled, the tags also follow its status topic and every retained config
    // under the prefix, in this order.
    EXPECT_EQ(r.subscriptions, (QList<QByteArray>{"varnok/gw/+/+/tag/+/set", "homeassistant/status",
                                                  "homeassistant/+/+/config"}));
    const QList<DiscoveryMessage> messages = discoveryMessages(config);
    // No value has been read yet, so on connecting the only things published are the discovery
    // messages, all retained, in discoveryMessages' order.
    ASSERT_EQ(r.published.size(), static_cast<std::size_t>(messages.size()));
    for (int i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(r.published[i].topic, messages[i].topic);
        EXPECT_EQ(r.published[i].payload, messages[i].payload);
        EXPECT_TRUE(r.published[i].retain);
    }

    // Home Assistant's birth message: everything again. A retained one is from before this connection.
    r.published.clear();
    EXPECT_TRUE(r.tags->onMessage("homeassistant/status", "online", true, false));
    EXPECT_TRUE(r.published.empty());
    EXPECT_TRUE(r.tags->onMessage("homeassistant/status", "offline", false, false));
    EXPECT_TRUE(r.published.empty());
    EXPECT_TRUE(r.tags->onMessage("homeassistant/status", "online", false, false));
    EXPECT_EQ(r.published.size(), static_cast<std::size_t>(messages.size()));

    // What the broker kept from before: this gateway's removed tag is cleared; its current tags, another
    // gateway's and messages that arrive live are left alone.
    r.published.clear();
    const QByteArray stale = "homeassistant/sensor/gw_line1_press_old/config";
    const QByteArray stalePayload =
        R"({"unique_id":"varnok_gw_line1_press_old","state_topic":"varnok/gw/line1/press/tag/old"})";
    EXPECT_TRUE(r.tags->onMessage(stale, stalePayload, false, false));
    EXPECT_TRUE(r.tags->onMessage(messages[1].topic, messages[1].payload, true, false));
    EXPECT_TRUE(r.tags->onMessage("homeassistant/sensor/other/config",
                                  R"({"unique_id":"varnok_gw2_a_b_c","state_topic":"varnok/gw2/a/b/tag/c"})",
                                  true, false));
    EXPECT_TRUE(r.published.empty());
    // It is cleared by publishing an empty retained payload on its topic.
    EXPECT_TRUE(r.tags->onMessage(stale, stalePayload, true, false));
    ASSERT_EQ(r.published.size(), 1u);
    EXPECT_EQ(r.published[0].topic, stale);
    EXPECT_TRUE(r.published[0].payload.isEmpty());
    EXPECT_TRUE(r.published[0].retain);
}

// The prefix "varnok" covers the gateway's own topics. A /set there is still handled as a write,
// an operand write is still passed on, and only the <component>/<id>/config shape is taken as
// discovery.
TEST(GatewayTagsAtRunTime, APrefixBesideTheGatewaysTopicsTakesOnlyDiscoveryMessages) {
    // Home Assistant's prefix "varnok" holds the gateway's topics too: a write there is still a write.
    Recording r(parsed(tagsFile(kTags, R"(, "homeassistant": { "prefix": "varnok" })")));
    r.tags->onConnected();
    EXPECT_TRUE(r.tags->onMessage(kOvenTopic + "/set", "21.5", false, false));
    ASSERT_EQ(r.written.size(), 1u);
    EXPECT_FALSE(r.tags->onMessage("varnok/gw/line1/press/D20/set", "1", false, false));
    EXPECT_TRUE(r.tags->onMessage("varnok/sensor/x/config", "{}", true, false));
}
