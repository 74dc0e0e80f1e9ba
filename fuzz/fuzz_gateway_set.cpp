// Incoming write requests of the gateway under arbitrary topics and payloads.
//
// Input: the first byte's lowest bit is the retain flag; the rest is the topic up to the first NUL byte and
// the payload after it.
//
// What must hold: a message is ignored (no answer), refused (with a reason, answered next to its topic), or
// accepted, and only when its topic is exactly the topic of an operand the configuration lists as writable,
// the flag is clear, and its value lies within the data type's range. The client then takes the write as
// it is: its own checks of device, operand, count and value find nothing to refuse.
//
// The same message as a tag's write: accepted only on the topic of a writable tag, without the flag, with
// words of the tag's count that read back as a value within the tag's min and max; the client takes them as
// one request. And as a discovery message found under Home Assistant's prefix: the gateway takes it for its
// own only in the shape of its own topics.

#include "gateway/discovery.h"
#include "gateway/gateway_config.h"
#include "gateway/operands.h"
#include "gateway/set_request.h"
#include "gateway/tag_requests.h"

#include "core/data_types.h"

#include "fuzz/fuzz_check.h"

#include <varnok/client.h>

#include <QCoreApplication>
#include <cmath>
#include <cstdint>

using namespace varnok::gateway;
namespace core = varnok::core;

namespace {

GatewayConfig* config = nullptr;
SetRequestParser* parser = nullptr;
TagRequestParser* tagParser = nullptr;
varnok::Client* client = nullptr; // closed: a write that passes its checks finishes with SendFailed

const char* const kConfig = R"({
  "mqtt": { "client_id": "gw", "base_topic": "plant/north" },
  "lines": [
    { "name": "line1", "port": "/dev/null",
      "devices": [ { "device": 0, "name": "press",
                     "polls": [ { "type": "D", "first": 10, "count": 10, "interval_ms": 200 } ],
                     "writable": [ "D15", "q5", "W3", "D49999", "Q2", "y9999", "T0" ],
                     "tags": [ { "name": "oven_temp", "operand": "D20", "type": "float32", "writable": true,
                                 "min": 0, "max": 400 },
                               { "name": "low", "operand": "D49998", "type": "int32", "word_order": "low_first",
                                 "writable": true },
                               { "name": "tenths", "operand": "D30", "type": "int16", "scale": 0.1, "offset": -40,
                                 "writable": true, "max": 100 },
                               { "name": "bcd", "operand": "T1", "type": "bcd32", "writable": true },
                               { "name": "digits", "operand": "W4", "type": "uint16", "scale": -2, "writable": true },
                               { "name": "lamp", "operand": "q6", "type": "bool", "writable": true },
                               { "name": "door", "operand": "D40.3", "type": "bool" },
                               { "name": "count", "operand": "D42", "type": "uint32" } ] },
                   { "device": 255, "polls": [ { "type": "y", "first": 0, "count": 8, "interval_ms": 200 } ],
                     "writable": [ "Y1", "m7" ] } ] },
    { "port": "/dev/zero",
      "devices": [ { "device": 3, "name": "oven", "polls": [ { "type": "W", "first": 0, "count": 1, "interval_ms": 0 } ],
                     "writable": [ "W0", "C12" ] } ] } ],
  "homeassistant": { "prefix": "homeassistant" } })";

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    new QCoreApplication(*argc, *argv);
    const ConfigResult result = parseConfig(kConfig);
    if (!result.errors.isEmpty()) {
        varnok::fuzz::fail("the fuzz target's configuration is wrong", result.errors.join(QLatin1Char('\n')));
    }
    config = new GatewayConfig(result.config);
    parser = new SetRequestParser(*config);
    tagParser = new TagRequestParser(*config);
    client = new varnok::Client;
    return 0;
}

namespace {

void checkTagWrite(const QByteArray& topic, const QByteArray& payload, bool retained, const QString& what) {
    const TagRequest request = tagParser->parse(topic, payload, retained);
    if (request.kind == TagRequest::Ignored) {
        CHECK(request.resultTopic.isEmpty() && request.reason.isEmpty(), what);
        return;
    }
    CHECK(topic.endsWith("/set") && request.resultTopic == topic.chopped(3) + "result", what);
    if (request.kind == TagRequest::Refused) {
        CHECK(!request.reason.isEmpty(), what);
        return;
    }
    CHECK(!retained && request.reason.isEmpty(), what);
    CHECK(request.line >= 0 && request.line < config->lines.size(), what);
    const LineConfig& line = config->lines[request.line];
    CHECK(request.device >= 0 && request.device < line.devices.size(), what);
    const DeviceConfig& device = line.devices[request.device];
    CHECK(request.tag >= 0 && request.tag < device.tags.size(), what);
    const TagConfig& tag = device.tags[request.tag];
    CHECK(tag.writable && topic == tagTopic(*config, request.line, request.device, request.tag) + "/set",
          what);
    CHECK(request.type == tag.type && request.first == tag.number &&
              request.words.size() == tag.format.words(),
          what);
    // The words read back as a value within the tag's bounds (to the float's or the scale's precision).
    const core::Decoded decoded = core::decodeValue(tag.format, request.words.constData());
    CHECK(decoded.ok, what + QLatin1Char(' ') + decoded.error);
    const double slack = 1e-6 * std::max(1.0, std::abs(decoded.value));
    CHECK((!tag.min || decoded.value >= *tag.min - slack) && (!tag.max || decoded.value <= *tag.max + slack),
          what + QLatin1Char(' ') + core::numberText(decoded.value));

    varnok::Reply* reply = client->write(device.device, request.type, request.first, request.words);
    QCoreApplication::sendPostedEvents(reply, QEvent::MetaCall);
    CHECK(reply->isFinished() && reply->result() == varnok::Reply::SendFailed,
          what + QLatin1Char(' ') + reply->errorString());
    delete reply;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool retained = (data[0] & 1) != 0;
    const QByteArray rest(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    const qsizetype nul = rest.indexOf('\0');
    const QByteArray topic = nul < 0 ? rest : rest.left(nul);
    const QByteArray payload = nul < 0 ? QByteArray() : rest.mid(nul + 1);

    const QString what =
        QString::fromUtf8(topic.toHex()) + QLatin1Char(' ') + QString::fromUtf8(payload.toHex());
    checkTagWrite(topic, payload, retained, what);
    if (isOwnDiscovery(*config, topic, payload)) {
        CHECK(topic.startsWith("homeassistant/") && topic.endsWith("/config") && topic.count('/') == 3, what);
    }
    const SetRequest request = parser->parse(topic, payload, retained);
    if (request.kind == SetRequest::Ignored) {
        CHECK(request.resultTopic.isEmpty() && request.reason.isEmpty(), what);
        return 0;
    }
    CHECK(topic.endsWith("/set") && request.resultTopic == topic.chopped(3) + "result", what);
    if (request.kind == SetRequest::Refused) {
        CHECK(!request.reason.isEmpty(), what);
        return 0;
    }

    CHECK(!retained && request.reason.isEmpty(), what);
    CHECK(request.line >= 0 && request.line < config->lines.size(), what);
    const LineConfig& line = config->lines[request.line];
    CHECK(request.device >= 0 && request.device < line.devices.size(), what);
    const DeviceConfig& device = line.devices[request.device];
    bool listed = false;
    for (const WritableOperand& operand : device.writable) {
        listed = listed || (operand.type == request.type && operand.number == request.operand);
    }
    CHECK(listed, what);
    const QByteArray expected =
        ("plant/north/gw/" + lineLevel(*config, request.line) + QLatin1Char('/') + deviceLevel(device) +
         QLatin1Char('/') + operandName(request.type, request.operand) + QStringLiteral("/set"))
            .toUtf8();
    CHECK(topic == expected, what);
    const std::optional<ParsedNumber> number = parseDecimal(payload);
    CHECK(number && !number->tooLarge && number->value == request.value, what);
    const varnok::core::DataType& type = *varnok::core::dataTypeOf(request.type);
    CHECK(type.writable && request.value >= type.minValue && request.value <= type.maxValue, what);

    varnok::Reply* reply = client->write(device.device, request.type, request.operand, {request.value});
    QCoreApplication::sendPostedEvents(reply, QEvent::MetaCall);
    CHECK(reply->isFinished() && reply->result() == varnok::Reply::SendFailed,
          what + QLatin1Char(' ') + reply->errorString());
    delete reply;
    return 0;
}
