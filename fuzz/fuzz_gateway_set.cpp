// Incoming write requests of the gateway under arbitrary topics and payloads.
//
// Input: the first byte's lowest bit is the retain flag; the rest is the topic up to the first NUL byte and
// the payload after it.
//
// What must hold: a message is ignored (no answer), refused (with a reason, answered next to its topic), or
// accepted, and only when its topic is exactly the topic of an operand the configuration lists as writable,
// the flag is clear, and its value lies within the data type's range. The client then takes the write as
// it is: its own checks of device, operand, count and value find nothing to refuse.

#include "gateway/gateway_config.h"
#include "gateway/operands.h"
#include "gateway/set_request.h"

#include "core/data_types.h"

#include "fuzz/fuzz_check.h"

#include <varnok/client.h>

#include <QCoreApplication>
#include <cstdint>

using namespace varnok::gateway;

namespace {

GatewayConfig* config = nullptr;
SetRequestParser* parser = nullptr;
varnok::Client* client = nullptr; // closed: a write that passes its checks finishes with SendFailed

const char* const kConfig = R"({
  "mqtt": { "client_id": "gw", "base_topic": "plant/north" },
  "lines": [
    { "name": "line1", "port": "/dev/null",
      "devices": [ { "device": 0, "name": "press",
                     "polls": [ { "type": "D", "first": 10, "count": 10, "interval_ms": 200 } ],
                     "writable": [ "D15", "q5", "W3", "D49999", "Q2", "y9999", "T0" ] },
                   { "device": 255, "polls": [ { "type": "y", "first": 0, "count": 8, "interval_ms": 200 } ],
                     "writable": [ "Y1", "m7" ] } ] },
    { "port": "/dev/zero",
      "devices": [ { "device": 3, "name": "oven", "polls": [ { "type": "W", "first": 0, "count": 1, "interval_ms": 0 } ],
                     "writable": [ "W0", "C12" ] } ] } ] })";

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    new QCoreApplication(*argc, *argv);
    const ConfigResult result = parseConfig(kConfig);
    if (!result.errors.isEmpty()) {
        varnok::fuzz::fail("the fuzz target's configuration is wrong", result.errors.join(QLatin1Char('\n')));
    }
    config = new GatewayConfig(result.config);
    parser = new SetRequestParser(*config);
    client = new varnok::Client;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool retained = (data[0] & 1) != 0;
    const QByteArray rest(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    const qsizetype nul = rest.indexOf('\0');
    const QByteArray topic = nul < 0 ? rest : rest.left(nul);
    const QByteArray payload = nul < 0 ? QByteArray() : rest.mid(nul + 1);

    const SetRequest request = parser->parse(topic, payload, retained);
    const QString what =
        QString::fromUtf8(topic.toHex()) + QLatin1Char(' ') + QString::fromUtf8(payload.toHex());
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
