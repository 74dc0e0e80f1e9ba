// A Gateway in-process, as any owner holds it: against idec-sim and a real mosquitto, destroyed at the
// moments an owner may choose.

#include "broker.h"
#include "recording_host.h"
#include "sim_process.h"

#include "gateway/gateway.h"
#include "gateway/gateway_config.h"

#include <QRegularExpression>
#include <QThread>
#include <gtest/gtest.h>

#include <memory>

using namespace varnok::test;
using varnok::gateway::Gateway;

namespace {

constexpr int kWaitMs = 20000;

int counterOf(SimProcess& sim, const char* counter) {
    const QRegularExpression pattern(QStringLiteral("\\b%1=(\\d+)").arg(QLatin1String(counter)));
    const QRegularExpressionMatch m = pattern.match(sim.command(QStringLiteral("stats")));
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

TEST(GatewayLifetime, DestroyedWithoutShutdownWhileOneWriteIsInFlightAndAnotherQueued) {
    Broker broker;
    Recorder recorder;
    SimProcess sim;
    QString error;
    ASSERT_TRUE(broker.start(&error)) << error.toStdString();
    ASSERT_TRUE(recorder.start(broker.port(), "varnok/#", &error)) << error.toStdString();
    ASSERT_TRUE(sim.start({QStringLiteral("--devices"), QStringLiteral("0")}, &error)) << error.toStdString();

    // Device 9 is not simulated: a write to it waits the whole timeout for a reply that never comes.
    const QByteArray json = QStringLiteral(R"({ "mqtt": { "client_id": "gw", "port": %1, "keepalive_s": 5 },
            "lines": [ { "port": "%2", "timeout_ms": 2000, "devices": [
              { "device": 9, "polls": [ { "type": "D", "first": 0, "count": 1, "interval_ms": 60000 } ],
                "writable": [ "D15" ] } ] } ] })")
                                .arg(broker.port())
                                .arg(sim.device())
                                .toUtf8();
    const varnok::gateway::ConfigResult parsed = varnok::gateway::parseConfig(json);
    ASSERT_TRUE(parsed.errors.isEmpty()) << parsed.errors.join(QLatin1Char('\n')).toStdString();

    auto gateway = std::make_unique<Gateway>(parsed.config, QString());
    ASSERT_TRUE(gateway->start(&error)) << error.toStdString();
    ASSERT_TRUE(waitFor([&] { return recorder.last("varnok/gw/status") == "online"; }, kWaitMs));
    // The first poll times out; then the line is free for the writes.
    ASSERT_TRUE(waitFor(
        [&] { return recorder.last("varnok/gw/0/9/status") == "offline" || counterOf(sim, "silent") >= 1; },
        kWaitMs));
    const int silentBefore = counterOf(sim, "silent");
    ASSERT_TRUE(recorder.publish("varnok/gw/0/9/D15/set", "1"));
    ASSERT_TRUE(recorder.publish("varnok/gw/0/9/D15/set", "2"));
    // The first write is on the line (the simulator heard it), the second waits behind it.
    ASSERT_TRUE(waitFor([&] { return counterOf(sim, "silent") > silentBefore; }, kWaitMs));

    // The owner lets it go without shutdown(): closing its line ends both writes, and nothing of that may
    // reach for the MQTT connection once it is gone.
    gateway.reset();

    // The connection ended without a DISCONNECT: the broker publishes the last will.
    EXPECT_TRUE(waitFor([&] { return recorder.last("varnok/gw/status") == "offline"; }, kWaitMs));
    const int silentAfter = counterOf(sim, "silent");
    QThread::msleep(300);
    EXPECT_EQ(counterOf(sim, "silent"), silentAfter) << "a write went out after the gateway was gone";
}

} // namespace
