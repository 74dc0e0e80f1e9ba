// The gateway's configuration reader: defaults, names in topics, and every kind of mistake reported at its
// path in the file.

#include "gateway/gateway_config.h"
#include "recording_host.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace varnok::gateway;

namespace {

// A good configuration with one thing replaced: `line` and `device` are spliced into the smallest file
// that has everything required.
QByteArray file(const char* mqtt, const char* line, const char* device) {
    // The fragments are pasted in as raw text, so each must begin with a comma: `mqtt` follows
    // "client_id", `line` follows "port", and `device` follows "device": 0. With three empty
    // strings the device has no polls, so the result still fails to parse, because a device
    // without polls is reported as required.
    return QByteArrayLiteral("{\"mqtt\": {\"client_id\": \"gw\"") + mqtt +
           "}, \"lines\": [{\"port\": \"/dev/ttyUSB0\"" + line + ", \"devices\": [{\"device\": 0" + device +
           "}]}]}";
}

// One poll group of the ten D operands 10 to 19, read every 200 ms. The leading comma lets it be
// passed straight in as the `device` fragment of file().
constexpr const char* kPoll =
    ", \"polls\": [{\"type\": \"D\", \"first\": 10, \"count\": 10, \"interval_ms\": 200}]";

// Keeps only the error list and drops the configuration, for tests that count errors and nothing
// else.
QStringList errorsOf(const QByteArray& json) {
    return parseConfig(json).errors;
}

TEST(GatewayConfig, DefaultsFillWhatIsOptional) {
    // The smallest file that parses cleanly: only mqtt.client_id, one line with its port, and one
    // device with one poll group.
    const ConfigResult result = parseConfig(file("", "", kPoll));
    // An ASSERT stops the test here, so the field checks below never run on a half-filled result;
    // on failure every error is printed, one per line.
    ASSERT_TRUE(result.errors.isEmpty()) << result.errors.join(QLatin1Char('\n')).toStdString();
    const GatewayConfig& c = result.config;
    EXPECT_EQ(c.mqtt.host, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(c.mqtt.port, 1883);
    EXPECT_EQ(c.mqtt.clientId, QStringLiteral("gw"));
    EXPECT_EQ(c.mqtt.baseTopic, QStringLiteral("varnok"));
    EXPECT_EQ(c.mqtt.qos, 1);
    EXPECT_EQ(c.mqtt.keepaliveS, 10);
    EXPECT_TRUE(c.mqtt.username.isEmpty());
    EXPECT_FALSE(c.mqtt.tls);
    ASSERT_EQ(c.lines.size(), 1);
    const LineConfig& l = c.lines[0];
    EXPECT_EQ(l.port, QStringLiteral("/dev/ttyUSB0"));
    EXPECT_EQ(l.settings, QStringLiteral("9600,e,7,1"));
    EXPECT_EQ(l.timeoutMs, 500);
    EXPECT_EQ(l.retries, 0);
    EXPECT_EQ(l.offlineAfter, 3);
    EXPECT_EQ(l.silenceGuardMs, -1);
    EXPECT_FALSE(l.echo);
    EXPECT_EQ(l.turnaroundMs, 0);
    EXPECT_FALSE(l.rs485);
    ASSERT_EQ(l.devices.size(), 1);
    // Leaving out "writable" gives an empty list rather than an error.
    EXPECT_TRUE(l.devices[0].writable.isEmpty());
    ASSERT_EQ(l.devices[0].polls.size(), 1);
    EXPECT_EQ(l.devices[0].polls[0].type, QStringLiteral("D"));
    EXPECT_EQ(l.devices[0].polls[0].first, 10);
    EXPECT_EQ(l.devices[0].polls[0].count, 10);
    EXPECT_EQ(l.devices[0].polls[0].intervalMs, 200);
}

// Every optional key is given a value that differs from its default, so a value that was dropped
// and replaced by the default would show up as a mismatch.
TEST(GatewayConfig, EverythingGivenIsKept) {
    const QByteArray json = R"({
      "mqtt": { "host": "broker.plant", "port": 8883, "client_id": "gw-cabinet-3", "base_topic": "plant/north",
                "qos": 2, "keepalive_s": 30, "username": "gw", "password_file": "secret",
                "tls": { "ca_file": "ca.pem" } },
      "lines": [
        { "name": "line1", "port": "/dev/ttyUSB0", "settings": "19200,o,8,2", "timeout_ms": 250, "retries": 2,
          "offline_after": 5, "silence_guard_ms": 40, "echo": true, "turnaround_ms": 15,
          "rs485": { "rts_on_send": false, "delay_before_send_ms": 2, "delay_after_send_ms": 3 },
          "devices": [ { "device": 7, "name": "press",
                         "polls": [ { "type": "D", "first": 10, "count": 10, "interval_ms": 200 },
                                    { "type": "y", "first": 0, "count": 8, "interval_ms": 0 } ],
                         "writable": [ "D15", "q5" ] } ] },
        { "port": "COM2", "rs485": true, "devices": [ { "device": 1, "polls": [ { "type": "W", "first": 0, "count": 1,
                                                                  "interval_ms": 1000 } ] } ] } ]
    })";
    const ConfigResult result = parseConfig(json);
    ASSERT_TRUE(result.errors.isEmpty()) << result.errors.join(QLatin1Char('\n')).toStdString();
    const GatewayConfig& c = result.config;
    EXPECT_EQ(c.mqtt.host, QStringLiteral("broker.plant"));
    EXPECT_EQ(c.mqtt.port, 8883);
    EXPECT_EQ(c.mqtt.baseTopic, QStringLiteral("plant/north"));
    EXPECT_EQ(c.mqtt.qos, 2);
    EXPECT_EQ(c.mqtt.keepaliveS, 30);
    EXPECT_EQ(c.mqtt.username, QStringLiteral("gw"));
    EXPECT_EQ(c.mqtt.passwordFile, QStringLiteral("secret"));
    // A "tls" object that holds a ca_file sets the tls flag and also keeps the file name as given.
    EXPECT_TRUE(c.mqtt.tls);
    EXPECT_EQ(c.mqtt.caFile, QStringLiteral("ca.pem"));
    ASSERT_EQ(c.lines.size(), 2);
    EXPECT_EQ(c.lines[0].settings, QStringLiteral("19200,o,8,2"));
    EXPECT_EQ(c.lines[0].timeoutMs, 250);
    EXPECT_EQ(c.lines[0].retries, 2);
    EXPECT_EQ(c.lines[0].offlineAfter, 5);
    EXPECT_EQ(c.lines[0].silenceGuardMs, 40);
    EXPECT_TRUE(c.lines[0].echo);
    EXPECT_EQ(c.lines[0].turnaroundMs, 15);
    // An rs485 object turns RS-485 mode on just as `true` does, and its own keys then override the
    // defaults one by one.
    EXPECT_TRUE(c.lines[0].rs485);
    EXPECT_FALSE(c.lines[0].rtsOnSend);
    EXPECT_EQ(c.lines[0].delayBeforeSendMs, 2);
    EXPECT_EQ(c.lines[0].delayAfterSendMs, 3);
    // true turns RS-485 mode on with RTS active while sending and no delays.
    EXPECT_TRUE(c.lines[1].rs485);
    EXPECT_TRUE(c.lines[1].rtsOnSend);
    EXPECT_EQ(c.lines[1].delayBeforeSendMs, 0);
    // Leaving out "echo" on the second line keeps it false, even though the first line set it to
    // true.
    EXPECT_FALSE(c.lines[1].echo);
    const DeviceConfig& press = c.lines[0].devices[0];
    EXPECT_EQ(press.device, 7);
    // Type letters are case-sensitive: "y" is a type of its own, distinct from "Y".
    EXPECT_EQ(press.polls[1].type, QStringLiteral("y"));
    // An interval of 0 is accepted; the range checked further down is 0 to 86400000.
    EXPECT_EQ(press.polls[1].intervalMs, 0);
    ASSERT_EQ(press.writable.size(), 2);
    // A writable entry such as "q5" is split into its type letter "q" and its number 5.
    EXPECT_EQ(press.writable[1].type, QStringLiteral("q"));
    EXPECT_EQ(press.writable[1].number, 5);

    // Names in topics: the name when there is one, else the line's index or the device's number.
    EXPECT_EQ(lineLevel(c, 0), QStringLiteral("line1"));
    // The second line has no name, so its topic level is its index in "lines", which is 1.
    EXPECT_EQ(lineLevel(c, 1), QStringLiteral("1"));
    EXPECT_EQ(deviceLevel(press), QStringLiteral("press"));
    // This device has no name, so its topic level is its device number, 1, not its index within
    // the line.
    EXPECT_EQ(deviceLevel(c.lines[1].devices[0]), QStringLiteral("1"));
}

// One row of the error table. `name` names the test instance, `json` is the input, and `errors` is
// the exact list expected, in order.
struct BadCase {
    const char* name;
    QByteArray json;
    QStringList errors;
};

// Lets gtest print a failing row by its name instead of dumping the struct's bytes.
void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.name;
}

class GatewayConfigErrors : public ::testing::TestWithParam<BadCase> {};

// The whole list is compared, so a missing error, an extra error or a change in order each fails
// the row.
TEST_P(GatewayConfigErrors, EachIsReportedAtItsPath) {
    const BadCase& c = GetParam();
    const ConfigResult result = parseConfig(c.json);
    EXPECT_EQ(result.errors, c.errors);
    // Any error, even one, must leave the parsed lines empty.
    EXPECT_TRUE(result.config.lines.isEmpty()) << "a configuration with errors must not be used";
}

// Wraps one or more raw poll objects into a "polls" array with the leading comma that file()
// expects. For example poll("{}") gives , "polls": [{}].
QByteArray poll(const char* fields) {
    return QByteArrayLiteral(", \"polls\": [") + fields + "]";
}

// A file whose only device polls one group.
QByteArray group(const char* type, int first, int count, int interval) {
    // The group is built as text and then spliced in. For example group("T", 9995, 10, 1) produces
    // {"type": "T", "first": 9995, "count": 10, "interval_ms": 1} as the only poll of device 0.
    return file("", "",
                poll(QStringLiteral(R"({"type": "%1", "first": %2, "count": %3, "interval_ms": %4})")
                         .arg(QLatin1String(type))
                         .arg(first)
                         .arg(count)
                         .arg(interval)
                         .toUtf8()
                         .constData()));
}

// The path of the only device that file() and group() ever produce; atPoll() builds its paths on
// top of it.
const char* const kDevicesPath = "lines[0].devices[0]";

// Every error reads "path: message". For example at("mqtt.port", "required") gives "mqtt.port:
// required".
QString at(const char* path, const char* message) {
    return QString::fromLatin1(path) + QStringLiteral(": ") + QString::fromLatin1(message);
}

// atPoll("count", "x") gives "lines[0].devices[0].polls[0].count: x".
QString atPoll(const char* field, const char* message) {
    return QStringLiteral("%1.polls[0].%2: %3")
        .arg(QLatin1String(kDevicesPath), QLatin1String(field), QLatin1String(message));
}

// The table shows how errors come out. A syntax error carries a line and column and no path. A
// file that is not an object gets a single message. Parsing goes on after an error, so one file
// can report several. Unknown keys are listed in key order, not file order: "", then "a.b", then
// "speed". A key that is empty or holds a dot appears in brackets and quotes. The last argument
// names each instance after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, GatewayConfigErrors,
    ::testing::Values(
        BadCase{"not_json",
                "{\"mqtt\": {\n  \"client_id\" \"gw\"}}",
                {QStringLiteral("line 2, column 16: missing name separator")}},
        BadCase{"not_an_object", "[1, 2]", {QStringLiteral("the file must hold one JSON object")}},
        BadCase{"nothing_required", "{}", {at("mqtt", "required"), at("lines", "required")}},
        BadCase{"no_client_id",
                "{\"mqtt\": {}, \"lines\": []}",
                {at("mqtt.client_id", "required"), at("lines", "must have at least one line")}},
        BadCase{"unknown_keys",
                file(", \"prot\": 1", ", \"speed\": 9600, \"\": 1, \"a.b\": 2", kPoll),
                {at("mqtt.prot", "unknown key"), at("lines[0][\"\"]", "unknown key"),
                 at("lines[0][\"a.b\"]", "unknown key"), at("lines[0].speed", "unknown key")}},
        BadCase{"broker_port",
                file(", \"port\": 0", "", kPoll),
                {at("mqtt.port", "0 is out of range (1 to 65535)")}},
        BadCase{"two_wire_options",
                file("", ", \"echo\": 1, \"turnaround_ms\": -5", kPoll),
                {at("lines[0].echo", "must be true or false"),
                 at("lines[0].turnaround_ms", "-5 is out of range (0 to 60000)")}},
        BadCase{
            "rs485_as_text",
            file("", ", \"rs485\": \"on\"", kPoll),
            {at("lines[0].rs485", "must be true, false or an object of rts_on_send, delay_before_send_ms and "
                                  "delay_after_send_ms")}},
        BadCase{"rs485_options",
                file("",
                     ", \"rs485\": {\"rts\": 1, \"rts_on_send\": \"yes\", \"delay_after_send_ms\": 20000}",
                     kPoll),
                {at("lines[0].rs485.rts", "unknown key"),
                 at("lines[0].rs485.rts_on_send", "must be true or false"),
                 at("lines[0].rs485.delay_after_send_ms", "20000 is out of range (0 to 10000)")}},
        BadCase{"broker_port_as_text",
                file(", \"port\": \"1883\"", "", kPoll),
                {at("mqtt.port", "must be a number from 1 to 65535")}},
        BadCase{"qos", file(", \"qos\": 3", "", kPoll), {at("mqtt.qos", "3 is out of range (0 to 2)")}},
        BadCase{"keepalive",
                file(", \"keepalive_s\": 2", "", kPoll),
                {at("mqtt.keepalive_s", "2 is out of range (5 to 65535)")}},
        BadCase{"wildcard_in_client_id",
                "{\"mqtt\": {\"client_id\": \"gw/#\"}, \"lines\": [{\"port\": \"p\", \"devices\": "
                "[{\"device\": 0" +
                    QByteArray(kPoll) + "}]}]}",
                {at("mqtt.client_id", "must be 1 to 64 characters without \"/\", \"+\", \"#\" or control "
                                      "characters, not starting with \"$\"")}},
        BadCase{"empty_level_in_base_topic",
                file(", \"base_topic\": \"plant//north\"", "", kPoll),
                {at("mqtt.base_topic", "must be levels separated by \"/\", each 1 to 64 characters without "
                                       "\"+\", \"#\" or control characters, not starting with \"$\"")}},
        BadCase{"password_without_user",
                file(", \"password_file\": \"secret\"", "", kPoll),
                {at("mqtt.password_file", "needs mqtt.username")}},
        BadCase{
            "tls_without_ca_file", file(", \"tls\": {}", "", kPoll), {at("mqtt.tls.ca_file", "required")}},
        BadCase{"settings",
                file("", ", \"settings\": \"9600,x,7,1\"", kPoll),
                {at("lines[0].settings", "must be \"baud,parity,data,stop\" such as \"9600,e,7,1\"")}},
        BadCase{"timeout",
                file("", ", \"timeout_ms\": 0", kPoll),
                {at("lines[0].timeout_ms", "0 is out of range (1 to 60000)")}},
        BadCase{"offline_after_fraction",
                file("", ", \"offline_after\": 2.5", kPoll),
                {at("lines[0].offline_after", "must be a whole number from 1 to 1000")}},
        BadCase{"device_number",
                file("", "", ", \"device\": 256"),
                {at("lines[0].devices[0].device", "256 is out of range (0 to 255)"),
                 at("lines[0].devices[0].polls", "required")}},
        BadCase{"no_polls",
                file("", "", ", \"polls\": []"),
                {at("lines[0].devices[0].polls", "must have at least one poll group")}},
        BadCase{"poll_type",
                group("Z", 0, 1, 100),
                {atPoll("type", "must be one of W X Y M O R D T C c t L x y m o r I i Q q")}},
        BadCase{"poll_count", group("D", 0, 101, 1), {atPoll("count", "101 is out of range (1 to 100)")}},
        BadCase{"poll_without_first",
                file("", "", poll("{\"type\": \"D\", \"count\": 1, \"interval_ms\": 1}")),
                {atPoll("first", "required")}},
        BadCase{"operand_beyond_its_type",
                group("W", 10000, 1, 1),
                {atPoll("first", "10000 is out of range (0 to 9999)")}},
        BadCase{"group_past_the_area",
                group("T", 9995, 10, 1),
                {atPoll("count", "the group would end at T10004, past T9999")}},
        BadCase{"group_across_extended_form",
                group("D", 9995, 10, 1),
                {atPoll("count",
                        "a group cannot cross from D9999 to D10000 (they are read in different forms)")}},
        BadCase{
            "interval", group("D", 0, 1, -1), {atPoll("interval_ms", "-1 is out of range (0 to 86400000)")}},
        BadCase{"same_group_twice",
                file("", "",
                     poll("{\"type\": \"D\", \"first\": 0, \"count\": 2, \"interval_ms\": 10}, "
                          "{\"type\": \"D\", \"first\": 0, \"count\": 2, \"interval_ms\": 500}")),
                {at("lines[0].devices[0].polls[1]", "reads the same operands as an earlier poll group")}},
        BadCase{
            "writable_operand",
            file("", "", (QByteArray(kPoll) + ", \"writable\": [\"D15\", \"D015\", 5, \"Z1\"]").constData()),
            {at("lines[0].devices[0].writable[1]",
                "must be an operand such as \"D15\" or \"q5\" (a data type letter and the operand number)"),
             at("lines[0].devices[0].writable[2]",
                "must be an operand such as \"D15\" or \"q5\" (a data type letter and the operand number)"),
             at("lines[0].devices[0].writable[3]",
                "must be an operand such as \"D15\" or \"q5\" (a data type letter and the operand number)")}},
        BadCase{"writable_twice",
                file("", "", (QByteArray(kPoll) + ", \"writable\": [\"q5\", \"q5\"]").constData()),
                {at("lines[0].devices[0].writable[1]", "q5 is listed twice")}},
        BadCase{
            "two_devices_one_number",
            "{\"mqtt\": {\"client_id\": \"gw\"}, \"lines\": [{\"port\": \"p\", \"devices\": [{\"device\": 3" +
                QByteArray(kPoll) + "}, {\"device\": 3" + kPoll + "}]}]}",
            {at("lines[0].devices[1].device", "device 3 is also lines[0].devices[0]")}},
        BadCase{
            "device_name_is_another_number",
            "{\"mqtt\": {\"client_id\": \"gw\"}, \"lines\": [{\"port\": \"p\", \"devices\": [{\"device\": 3" +
                QByteArray(kPoll) + "}, {\"device\": 4, \"name\": \"3\"" + kPoll + "}]}]}",
            {at("lines[0].devices[1].name", "the topic level \"3\" is also lines[0].devices[0]'s")}},
        BadCase{
            "line_name_is_another_index_and_port_twice",
            "{\"mqtt\": {\"client_id\": \"gw\"}, \"lines\": [{\"port\": \"p\", \"devices\": [{\"device\": 0" +
                QByteArray(kPoll) + "}]}, {\"name\": \"0\", \"port\": \"p\", \"devices\": [{\"device\": 0" +
                kPoll + "}]}]}",
            {at("lines[1].name", "the topic level \"0\" is also lines[0]'s"),
             at("lines[1].port", "\"p\" is also lines[0]'s port")}},
        BadCase{"line_named_status",
                file("", ", \"name\": \"status\"", kPoll),
                {at("lines[0].name", "\"status\" is the gateway's own status topic")}},
        BadCase{"lines_not_an_array",
                "{\"mqtt\": {\"client_id\": \"gw\"}, \"lines\": {}}",
                {at("lines", "must be an array")}},
        BadCase{"device_not_an_object",
                "{\"mqtt\": {\"client_id\": \"gw\"}, \"lines\": [{\"port\": \"p\", \"devices\": [7]}]}",
                {at("lines[0].devices[0]", "must be an object")}},
        BadCase{"empty_port",
                file("", ", \"name\": \"a\"", kPoll).replace("\"/dev/ttyUSB0\"", "\"\""),
                {at("lines[0].port", "must be a text that is not empty")}}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

// Paths named inside the configuration are resolved against the configuration file's own folder,
// not the working directory.
TEST(GatewayConfig, FilesItNamesAreReadBesideIt) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The ASSERT inside the lambda only leaves the lambda, so a failed write shows up as a
    // failure, but the test carries on to the checks after it.
    const auto write = [&](const QString& name, const QByteArray& text) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    };
    // Only the first line of the password file is used. The check below expects "s3cret word" with
    // the space kept and the second line dropped.
    write(QStringLiteral("secret"), "s3cret word\nignored second line\n");
    write(QStringLiteral("gw.json"),
          file(", \"username\": \"gw\", \"password_file\": \"secret\"", "", kPoll));
    QString password;
    // loadConfig reads the file, parses it, and hands the password back through the pointer.
    ConfigResult result = loadConfig(dir.filePath(QStringLiteral("gw.json")), &password);
    ASSERT_TRUE(result.errors.isEmpty()) << result.errors.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(password, QStringLiteral("s3cret word"));
    // The stored passwordFile is the path resolved beside the configuration, not the bare "secret"
    // that was written.
    EXPECT_EQ(result.config.mqtt.passwordFile, dir.filePath(QStringLiteral("secret")));

    // A ca_file that cannot be read becomes an error at mqtt.tls.ca_file, quoting the resolved
    // path.
    write(QStringLiteral("gw.json"), file(", \"tls\": {\"ca_file\": \"missing.pem\"}", "", kPoll));
    result = loadConfig(dir.filePath(QStringLiteral("gw.json")), &password);
    EXPECT_EQ(result.errors, QStringList{QStringLiteral("mqtt.tls.ca_file: cannot read %1")
                                             .arg(dir.filePath(QStringLiteral("missing.pem")))});

    // A configuration file that does not exist yields exactly one error. Only its "cannot read: "
    // opening is checked, because the rest of the text is not fixed by this test.
    result = loadConfig(dir.filePath(QStringLiteral("none.json")), &password);
    ASSERT_EQ(result.errors.size(), 1);
    EXPECT_TRUE(result.errors[0].startsWith(QStringLiteral("cannot read: ")))
        << result.errors[0].toStdString();
}

TEST(GatewayConfig, TheExampleConfigurationIsGood) {
    QString password;
    // Loads the example configuration from the path named by the VARNOK_GATEWAY_EXAMPLE macro, so
    // the example has to stay valid as the parser changes.
    const ConfigResult result = loadConfig(QStringLiteral(VARNOK_GATEWAY_EXAMPLE), &password);
    EXPECT_TRUE(result.errors.isEmpty()) << result.errors.join(QLatin1Char('\n')).toStdString();
    // The example is expected to describe exactly two lines.
    EXPECT_EQ(result.config.lines.size(), 2);
}

TEST(GatewayConfig, ErrorsAreCappedForHugeBadFiles) {
    QByteArray writable = "[";
    // Builds a JSON array of 1000 "bad" strings, putting a comma before every entry but the first.
    // Each entry is an invalid operand, so each one would produce an error.
    for (int i = 0; i < 1000; ++i) {
        writable += i > 0 ? ",\"bad\"" : "\"bad\"";
    }
    writable += "]";
    const QStringList errors =
        errorsOf(file("", "", (QByteArray(kPoll) + ", \"writable\": " + writable).constData()));
    // A thousand bad entries yield exactly 100 errors: the list is cut off at 100, not left to
    // grow with the file.
    EXPECT_EQ(errors.size(), 100);
}

} // namespace
