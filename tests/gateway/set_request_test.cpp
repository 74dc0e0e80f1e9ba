// Incoming write requests: which topics and payloads the gateway carries out, and why it refuses the others.

#include "gateway/gateway_config.h"
#include "gateway/set_request.h"

#include <gtest/gtest.h>

using namespace varnok::gateway;

namespace {

// Line line1 has device 0 "press" with five writable operands and an unnamed device 4 with none;
// the unnamed second line has device 3 allowing T7. Named lines and devices are written by name in
// topics, unnamed ones by index and device number.
GatewayConfig config() {
    const ConfigResult result = parseConfig(R"({
      "mqtt": { "client_id": "gw", "base_topic": "plant/north" },
      "lines": [
        { "name": "line1", "port": "/dev/ttyUSB0",
          "devices": [ { "device": 0, "name": "press",
                         "polls": [ { "type": "D", "first": 10, "count": 10, "interval_ms": 200 } ],
                         "writable": [ "D15", "q5", "W3", "D49999", "I2" ] },
                       { "device": 4, "polls": [ { "type": "D", "first": 0, "count": 1, "interval_ms": 200 } ] } ] },
        { "port": "/dev/ttyUSB1",
          "devices": [ { "device": 3, "polls": [ { "type": "D", "first": 0, "count": 1, "interval_ms": 200 } ],
                         "writable": [ "T7" ] } ] } ] })");
    // EXPECT, not ASSERT: the config comes back anyway, so each case still runs and fails on its
    // own checks.
    EXPECT_TRUE(result.errors.isEmpty()) << result.errors.join(QLatin1Char('\n')).toStdString();
    return result.config;
}

// Topic and payload as they come from the broker, the retain flag, and the outcome looked for.
struct SetCase {
    const char* name;
    const char* topic;
    QByteArray payload;
    bool retained;
    SetRequest::Kind kind;
    const char* reason; // refused: the reason; accepted: "type operand value line device"
};

// gtest prints a parameter through PrintTo; only the name is printed, so a failure names its row,
// not its bytes.
void PrintTo(const SetCase& c, std::ostream* os) {
    *os << c.name;
}

class SetRequests : public ::testing::TestWithParam<SetCase> {};

TEST_P(SetRequests, AreJudged) {
    const SetCase& c = GetParam();
    const SetRequestParser parser(config());
    const SetRequest request = parser.parse(QByteArray(c.topic), c.payload, c.retained);
    ASSERT_EQ(request.kind, c.kind);
    if (c.kind == SetRequest::Ignored) {
        EXPECT_TRUE(request.resultTopic.isEmpty());
        return;
    }
    // The answer goes next to the request.
    QByteArray expectedResult(c.topic);
    // Dropping the 3 characters of "set" and adding "result" turns .../press/D15/set into
    // .../press/D15/result.
    expectedResult.chop(3);
    EXPECT_EQ(request.resultTopic, expectedResult + "result");
    if (c.kind == SetRequest::Refused) {
        EXPECT_EQ(request.reason, QString::fromUtf8(c.reason));
        return;
    }
    EXPECT_TRUE(request.reason.isEmpty());
    EXPECT_EQ(QStringLiteral("%1 %2 %3 %4 %5")
                  .arg(request.type)
                  .arg(request.operand)
                  .arg(request.value)
                  .arg(request.line)
                  .arg(request.device),
              QString::fromUtf8(c.reason));
}

constexpr const char* kD15 = "plant/north/gw/line1/press/D15/set";
constexpr const char* kNotANumber = "not a number: the payload must be a decimal whole number";
// 65536 is one above the top of a D word's range, which takes signed and unsigned 16-bit values.
constexpr const char* kAbove = "D15: 65536 is out of range (-32768 to 65535)";

constexpr auto Ignored = SetRequest::Ignored;
constexpr auto Refused = SetRequest::Refused;
constexpr auto Accepted = SetRequest::Accepted;

// The rows fix the rules: D words from -32768 to 65535, q bits 0 or 1, W words 0 to 9999; the
// payload must be a plain decimal whole number, blanks around it and leading zeros allowed; the
// operand must match a writable entry exactly, case and zeros included. The last argument names
// each instance after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, SetRequests,
    ::testing::Values(
        // Accepted: the value as written, the line and device by index.
        SetCase{"accept_word", kD15, "1234", false, Accepted, "D 15 1234 0 0"},
        SetCase{"accept_negative_with_blanks", kD15, " -32768\n", false, Accepted, "D 15 -32768 0 0"},
        SetCase{"accept_word_maximum", kD15, "65535", false, Accepted, "D 15 65535 0 0"},
        SetCase{"accept_leading_zeros", kD15, "0007", false, Accepted, "D 15 7 0 0"},
        SetCase{"accept_bit", "plant/north/gw/line1/press/q5/set", "1", false, Accepted, "q 5 1 0 0"},
        SetCase{"accept_decimal_word", "plant/north/gw/line1/press/W3/set", "9999", false, Accepted,
                "W 3 9999 0 0"},
        SetCase{"accept_extended_data_register", "plant/north/gw/line1/press/D49999/set", "1", false,
                Accepted, "D 49999 1 0 0"},
        SetCase{"accept_unnamed_line_and_device", "plant/north/gw/1/3/T7/set", "5", false, Accepted,
                "T 7 5 1 0"},
        // Refused: the value.
        SetCase{"refuse_above_word", kD15, "65536", false, Refused, kAbove},
        SetCase{"refuse_below_word", kD15, "-32769", false, Refused,
                "D15: -32769 is out of range (-32768 to 65535)"},
        SetCase{"refuse_huge_number", kD15, "99999999999999999999", false, Refused,
                "D15: 99999999999999999999 is out of range (-32768 to 65535)"},
        SetCase{"refuse_bit_two", "plant/north/gw/line1/press/q5/set", "2", false, Refused,
                "q5: 2 is out of range (0 to 1)"},
        SetCase{"refuse_decimal_word_10000", "plant/north/gw/line1/press/W3/set", "10000", false, Refused,
                "W3: 10000 is out of range (0 to 9999)"},
        SetCase{"refuse_fraction", kD15, "12.5", false, Refused, kNotANumber},
        SetCase{"refuse_hexadecimal", kD15, "0x10", false, Refused, kNotANumber},
        SetCase{"refuse_empty_payload", kD15, "", false, Refused, kNotANumber},
        SetCase{"refuse_lone_minus", kD15, "-", false, Refused, kNotANumber},
        SetCase{"refuse_nul_in_payload", kD15, QByteArray("1\0", 2), false, Refused, kNotANumber},
        SetCase{
            "refuse_retained", kD15, "5", true, Refused,
            "a retained request is not carried out when it is delivered again: send writes without retain"},
        // Refused: the operand.
        SetCase{"refuse_unlisted", "plant/north/gw/line1/press/D16/set", "1", false, Refused,
                "not writable: D16 is not in the device's writable list"},
        SetCase{"refuse_leading_zero_operand", "plant/north/gw/line1/press/D015/set", "1", false, Refused,
                "not writable: D015 is not in the device's writable list"},
        SetCase{"refuse_other_letter_case", "plant/north/gw/line1/press/Q5/set", "1", false, Refused,
                "not writable: Q5 is not in the device's writable list"},
        SetCase{"refuse_device_without_writable", "plant/north/gw/line1/4/D0/set", "1", false, Refused,
                "not writable: D0 is not in the device's writable list"},
        SetCase{"refuse_status_as_operand", "plant/north/gw/line1/press/status/set", "1", false, Refused,
                "not writable: status is not in the device's writable list"},
        // Refused: the device.
        SetCase{"refuse_line_by_index_when_named", "plant/north/gw/0/press/D15/set", "1", false, Refused,
                "no device 0/press on this gateway"},
        SetCase{"refuse_device_by_number_when_named", "plant/north/gw/line1/0/D15/set", "1", false, Refused,
                "no device line1/0 on this gateway"},
        SetCase{"refuse_unknown_device", "plant/north/gw/1/4/D0/set", "1", false, Refused,
                "no device 1/4 on this gateway"},
        // Not for the gateway at all: no answer.
        SetCase{"ignore_value_topic", "plant/north/gw/line1/press/D15", "1", false, Ignored, ""},
        SetCase{"ignore_result_topic", "plant/north/gw/line1/press/D15/result", "1", false, Ignored, ""},
        SetCase{"ignore_four_levels", "plant/north/gw/line1/press/D15/x/set", "1", false, Ignored, ""},
        SetCase{"ignore_two_levels", "plant/north/gw/press/D15/set", "1", false, Ignored, ""},
        SetCase{"ignore_other_gateway", "plant/north/other/line1/press/D15/set", "1", false, Ignored, ""},
        SetCase{"ignore_gateway_set", "plant/north/gw/set", "1", false, Ignored, ""},
        SetCase{"ignore_empty_levels", "plant/north/gw//set", "1", false, Ignored, ""},
        SetCase{"ignore_empty_topic", "", "1", false, Ignored, ""}),
    [](const ::testing::TestParamInfo<SetCase>& info) { return std::string(info.param.name); });

// One level each for line, device and operand below the gateway's base; topics with more or fewer
// levels never arrive through this filter, which is why such rows are ignored, not refused.
TEST(SetRequestParser, SubscribesToEveryWriteOfItsGateway) {
    EXPECT_EQ(SetRequestParser(config()).subscription(), QByteArrayLiteral("plant/north/gw/+/+/+/set"));
}

} // namespace
