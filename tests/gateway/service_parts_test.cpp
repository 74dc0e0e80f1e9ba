// The parts behind the gateway's service faces, in-process: repeated problems in the log, the measures of a
// line, the Prometheus text and the JSON status, and systemd's notify protocol from the event loop.

#include "gateway/gateway_status.h"
#include "gateway/line_metrics.h"
#include "gateway/repeat_log.h"
#include "gateway/service_notifier.h"
#include "recording_host.h"
#include "service_helpers.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace varnok::gateway;
using varnok::test::NotifySocket;

namespace {

// The first occurrence of a key returns true and later ones are counted silently; due(now) gives a
// summary for each key whose period has passed with repeats, and a key with none in its period is
// dropped.
TEST(RepeatCounter, SaysEachProblemOnceThenCountsItPerMinuteUntilAQuietMinute) {
    RepeatCounter counter;
    constexpr qint64 minute = RepeatCounter::kPeriodMs;
    EXPECT_TRUE(counter.occurred(QStringLiteral("a"), QStringLiteral("device 0: error 07"), 0));
    EXPECT_TRUE(counter.occurred(QStringLiteral("b"), QStringLiteral("device 1: error 08"), 10));
    for (int i = 1; i <= 57; ++i) {
        // Repeats carry other text, yet the summary keeps the text given with the first
        // occurrence.
        EXPECT_FALSE(counter.occurred(QStringLiteral("a"), QStringLiteral("another text"), i * 1000));
    }
    // The period runs from the first occurrence at 0, so nothing is due at one ms before it and
    // nextDueMs is the period exactly.
    EXPECT_TRUE(counter.due(minute - 1).isEmpty()) << "nothing before a minute has passed";
    EXPECT_EQ(counter.nextDueMs(), minute);

    // After the first minute: "a" came 57 more times; "b" did not, so it is over and forgotten.
    QList<RepeatCounter::Summary> due = counter.due(minute + 10);
    ASSERT_EQ(due.size(), 1);
    EXPECT_EQ(due[0].text, QStringLiteral("device 0: error 07"));
    EXPECT_EQ(due[0].count, 57u);
    EXPECT_TRUE(counter.occurred(QStringLiteral("b"), QStringLiteral("device 1: error 08"), minute + 20))
        << "a problem that ended is said in full when it comes back";

    // "a" comes twice in its second minute, then stops.
    EXPECT_FALSE(counter.occurred(QStringLiteral("a"), QString(), minute + 100));
    EXPECT_FALSE(counter.occurred(QStringLiteral("a"), QString(), minute + 200));
    // Two repeats give a count of 2; the next period passes with none, so nothing is due at 3 *
    // minute + 30 and "a" is forgotten, which the true of its next occurrence shows.
    due = counter.due(2 * minute);
    ASSERT_EQ(due.size(), 1);
    EXPECT_EQ(due[0].count, 2u);
    EXPECT_TRUE(counter.due(3 * minute + 30).isEmpty());
    EXPECT_TRUE(counter.occurred(QStringLiteral("a"), QStringLiteral("device 0: error 07"), 3 * minute + 40));
}

// forget removes a key at once and returns a summary only when repeats are still unreported: none
// after one occurrence, two after the repeats at 200 and 300.
TEST(RepeatCounter, AProblemThatEndsIsForgottenWithWhatWasStillOwed) {
    RepeatCounter counter;
    EXPECT_TRUE(counter.occurred(QStringLiteral("broker"), QStringLiteral("cannot connect"), 0));
    EXPECT_FALSE(counter.forget(QStringLiteral("broker")).has_value())
        << "said once, never again: nothing owed";
    EXPECT_TRUE(counter.occurred(QStringLiteral("broker"), QStringLiteral("cannot connect"), 100));
    EXPECT_FALSE(counter.occurred(QStringLiteral("broker"), QStringLiteral("cannot connect"), 200));
    EXPECT_FALSE(counter.occurred(QStringLiteral("broker"), QStringLiteral("cannot connect"), 300));
    const std::optional<RepeatCounter::Summary> owed = counter.forget(QStringLiteral("broker"));
    ASSERT_TRUE(owed.has_value());
    EXPECT_EQ(owed->count, 2u);
    EXPECT_EQ(owed->text, QStringLiteral("cannot connect"));
    // With the only key forgotten, nothing is scheduled and nextDueMs gives -1.
    EXPECT_EQ(counter.nextDueMs(), -1);
    EXPECT_TRUE(counter.occurred(QStringLiteral("broker"), QStringLiteral("cannot connect"), 400));
    EXPECT_FALSE(counter.forget(QStringLiteral("unknown")).has_value());
}

// bitsPerChar counts a start bit, the data bits, a parity bit unless the letter is N (in either
// case) and the stop bits: 1 + 7 + 1 + 1 = 10, 1 + 8 + 0 + 2 = 11, 1 + 8 + 1 + 1.5 = 11.5; text
// that does not parse gives baud 0.
TEST(LineMetrics, TheWireFormatAndTheShareOfTheWireInUse) {
    EXPECT_EQ(wireFormatOf(QStringLiteral("9600,e,7,1")).baud, 9600);
    EXPECT_EQ(wireFormatOf(QStringLiteral("9600,e,7,1")).bitsPerChar, 10);
    EXPECT_EQ(wireFormatOf(QStringLiteral("19200,N,8,2")).bitsPerChar, 11);
    EXPECT_EQ(wireFormatOf(QStringLiteral("115200,o,8,1.5")).bitsPerChar, 11.5);
    EXPECT_EQ(wireFormatOf(QStringLiteral("fast")).baud, 0);

    LineMetrics metrics(1, QStringLiteral("9600,e,7,1"));
    EXPECT_EQ(metrics.wireUse(), 0);
    // 960 characters a second at 10 bits fill a 9600-baud line; 480 fill half of it.
    for (int s = 0; s <= 20; ++s) {
        // sampleBytes takes a running byte total and a time: 480 bytes a second at 10 bits are
        // 4800 bits against 9600 baud, a share of 0.5.
        metrics.sampleBytes(quint64(s) * 480, s * 1000);
    }
    EXPECT_DOUBLE_EQ(metrics.wireUse(), 0.5);
    // The share is of the last ten seconds: an idle stretch brings it down.
    for (int s = 21; s <= 25; ++s) {
        metrics.sampleBytes(20 * 480, s * 1000);
    }
    EXPECT_DOUBLE_EQ(metrics.wireUse(), 0.25);
}

// A duration equal to a bucket's bound counts in that bucket, so 0.005 joins 0.001 in the first
// and 0.0051 goes to the second; count and sumS take every sample.
TEST(LatencyBuckets, EachDurationCountsInTheFirstBucketThatHoldsIt) {
    LatencyBuckets h;
    for (const double s : {0.001, 0.005, 0.0051, 0.3, 7.0}) {
        h.record(s);
    }
    EXPECT_EQ(h.count, 5u);
    EXPECT_DOUBLE_EQ(h.sumS, 0.001 + 0.005 + 0.0051 + 0.3 + 7.0);
    EXPECT_EQ(h.counts[0], 2u); // <= 5 ms
    EXPECT_EQ(h.counts[1], 1u); // <= 10 ms
    EXPECT_EQ(h.counts[6], 1u); // <= 0.5 s
    EXPECT_EQ(h.counts.back(), 1u);
}

// One open line with two devices: an online one with one 0.02 s latency and two values, and an
// offline one with errors.
GatewayStatus sampleStatus() {
    GatewayStatus s;
    s.clientId = QStringLiteral("gw");
    s.version = QStringLiteral("1.5.0");
    s.started = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
    // 3725 seconds after start is the uptime the JSON is expected to carry.
    s.now = s.started.addSecs(3725);
    s.brokerHost = QStringLiteral("127.0.0.1");
    s.brokerPort = 1883;
    s.brokerConnected = true;
    s.publications = 12;
    LineStatus line;
    // A quote and a trailing backslash in the line's level, which the metrics text has to escape.
    line.level = QStringLiteral("line \"1\"\\");
    line.port = QStringLiteral("/dev/ttyUSB0");
    line.settings = QStringLiteral("9600,e,7,1");
    line.state = QStringLiteral("open");
    line.wireUse = 0.4213;
    line.requests.insert(QStringLiteral("Success"), 40);
    line.requests.insert(QStringLiteral("Timeout"), 2);
    DeviceStatus device;
    device.level = QStringLiteral("press");
    device.status = QStringLiteral("online");
    device.requests.insert(QStringLiteral("Success"), 40);
    device.latency.record(0.02);
    device.values << ValueStatus{QStringLiteral("D10"), QStringLiteral("operand"), QJsonValue(43), QString()}
                  << ValueStatus{QStringLiteral("temperature"), QStringLiteral("tag"), QJsonValue(21.5),
                                 QStringLiteral("°C")};
    line.devices << device;
    DeviceStatus silent;
    silent.level = QStringLiteral("7");
    silent.number = 7;
    silent.status = QStringLiteral("offline");
    silent.errors = 2;
    silent.lastError = QStringLiteral("no reply within the timeout");
    silent.lastErrorTime = s.now;
    line.devices << silent;
    s.lines << line;
    return s;
}

// In label values a quote becomes backslash-quote and a backslash two backslashes; a result never
// seen is still written with 0, and buckets are cumulative, so the one 0.02 s sample counts 0 at
// le 0.01 and 1 at le 0.025 and at +Inf.
TEST(GatewayStatusText, MetricsEscapeLabelValuesAndCountTheHistogramCumulatively) {
    const QByteArray text = metricsText(sampleStatus());
    EXPECT_TRUE(text.contains("# TYPE varnok_gateway_line_requests_total counter\n"));
    EXPECT_TRUE(text.contains(
        "varnok_gateway_line_requests_total{line=\"line \\\"1\\\"\\\\\",result=\"Timeout\"} 2\n"))
        << text.constData();
    EXPECT_TRUE(text.contains(
        "varnok_gateway_line_requests_total{line=\"line \\\"1\\\"\\\\\",result=\"Aborted\"} 0\n"));
    EXPECT_TRUE(text.contains("varnok_gateway_device_online{line=\"line \\\"1\\\"\\\\\",device=\"7\"} 0\n"));
    EXPECT_TRUE(text.contains("varnok_gateway_device_request_duration_seconds_bucket{line=\"line "
                              "\\\"1\\\"\\\\\",device=\"press\",le=\"0.01\"} 0\n"));
    EXPECT_TRUE(text.contains("varnok_gateway_device_request_duration_seconds_bucket{line=\"line "
                              "\\\"1\\\"\\\\\",device=\"press\",le=\"0.025\"} 1\n"));
    EXPECT_TRUE(text.contains("varnok_gateway_device_request_duration_seconds_bucket{line=\"line "
                              "\\\"1\\\"\\\\\",device=\"press\",le=\"+Inf\"} 1\n"));
    EXPECT_TRUE(text.contains("varnok_gateway_line_state{line=\"line \\\"1\\\"\\\\\",state=\"open\"} 1\n"));
    EXPECT_TRUE(text.contains("varnok_gateway_build_info{version=\"1.5.0\"} 1\n"));
    EXPECT_FALSE(text.contains("varnok_gateway_http_")) << "no HTTP figures without the endpoint";
}

// uptime_s is now less started; the summary counts open lines and online devices, and empty
// values, such as an operand's unit or the online device's last error, are left out, not written
// empty.
TEST(GatewayStatusText, TheJsonCarriesWhatThePageShows) {
    const QJsonObject root = QJsonDocument::fromJson(statusJson(sampleStatus())).object();
    const QJsonObject gateway = root.value(QStringLiteral("gateway")).toObject();
    EXPECT_EQ(gateway.value(QStringLiteral("uptime_s")).toDouble(), 3725);
    EXPECT_EQ(gateway.value(QStringLiteral("summary")).toString(),
              QStringLiteral("broker connected, 1/1 lines open, 1/2 devices online"));
    const QJsonObject line = root.value(QStringLiteral("lines")).toArray().at(0).toObject();
    EXPECT_EQ(line.value(QStringLiteral("wire_use")).toDouble(), 0.4213);
    const QJsonArray devices = line.value(QStringLiteral("devices")).toArray();
    const QJsonObject value =
        devices.at(0).toObject().value(QStringLiteral("values")).toArray().at(0).toObject();
    EXPECT_EQ(value.value(QStringLiteral("name")).toString(), QStringLiteral("D10"));
    EXPECT_EQ(value.value(QStringLiteral("kind")).toString(), QStringLiteral("operand"));
    EXPECT_EQ(value.value(QStringLiteral("value")).toInt(), 43);
    EXPECT_FALSE(value.contains(QStringLiteral("unit"))) << "an operand has no unit";
    const QJsonObject tag =
        devices.at(0).toObject().value(QStringLiteral("values")).toArray().at(1).toObject();
    EXPECT_EQ(tag.value(QStringLiteral("kind")).toString(), QStringLiteral("tag"));
    EXPECT_EQ(tag.value(QStringLiteral("value")).toDouble(), 21.5);
    EXPECT_EQ(tag.value(QStringLiteral("unit")).toString(), QStringLiteral("°C"));
    const QJsonObject silent = devices.at(1).toObject();
    EXPECT_EQ(silent.value(QStringLiteral("last_error")).toString(),
              QStringLiteral("no reply within the timeout"));
    EXPECT_FALSE(devices.at(0).toObject().contains(QStringLiteral("last_error")));
}

TEST(ServiceNotifier, WithoutNotifySocketNothingIsSentAndNoPingIsTimed) {
    // Without NOTIFY_SOCKET the notifier is off and reports no watchdog interval, even though
    // WATCHDOG_USEC is set.
    qunsetenv("NOTIFY_SOCKET");
    qputenv("WATCHDOG_USEC", "200000");
    ServiceNotifier notifier;
    EXPECT_FALSE(notifier.enabled());
    EXPECT_EQ(notifier.watchdogIntervalMs(), 0);
    notifier.ready(QStringLiteral("ready")); // goes nowhere
    qunsetenv("WATCHDOG_USEC");
}

TEST(ServiceNotifier, PingsComeFromTheEventLoopAndStopWhileItIsBlocked) {
    NotifySocket socket;
    ASSERT_TRUE(socket.bound());
    qputenv("NOTIFY_SOCKET", socket.path());
    qputenv("WATCHDOG_USEC", "200000"); // a ping every 100 ms
    // sd_notify reads NOTIFY_SOCKET at every message; this test's own environment is put back at its end.
    const std::unique_ptr<void, void (*)(void*)> restore(reinterpret_cast<void*>(1), [](void*) {
        qunsetenv("NOTIFY_SOCKET");
        qunsetenv("WATCHDOG_USEC");
    });
    ServiceNotifier notifier;
    ASSERT_TRUE(notifier.enabled());
    // The interval is half of WATCHDOG_USEC: 200000 µs is 200 ms, so 100 ms.
    EXPECT_EQ(notifier.watchdogIntervalMs(), 100);

    notifier.ready(QStringLiteral("broker connected, 1/1 lines open"));
    notifier.status(QStringLiteral("broker connected, 1/1 lines open")); // unchanged: not sent again
    notifier.status(QStringLiteral("broker not connected, 1/1 lines open"));
    // Four pings show the event loop's timer runs before the loop is held.
    ASSERT_TRUE(varnok::test::waitFor([&] { return socket.times("WATCHDOG=1").size() >= 4; }, 10000));

    // The loop is held for 1.5 s: no ping is sent meanwhile; they come again once it runs.
    const qint64 blockStart = socket.now();
    // Sleeping on the test's thread holds its event loop, which sends the pings, while the
    // socket's reader thread goes on stamping arrivals.
    QThread::msleep(1500);
    const qint64 blockEnd = socket.now();
    ASSERT_TRUE(varnok::test::waitFor(
        [&] {
            const QList<qint64> pings = socket.times("WATCHDOG=1");
            return std::count_if(pings.begin(), pings.end(), [&](qint64 t) { return t >= blockEnd; }) >= 3;
        },
        10000));
    for (const qint64 t : socket.times("WATCHDOG=1")) {
        // A ping sent just before the hold may be read a little later; none is sent during it.
        EXPECT_FALSE(t > blockStart + 300 && t < blockEnd)
            << "a ping at " << t << " ms, the loop held from " << blockStart << " to " << blockEnd << " ms";
    }
    notifier.stopping(QStringLiteral("stopping"));
    ASSERT_TRUE(
        varnok::test::waitFor([&] { return !socket.times("STOPPING=1\nSTATUS=stopping").isEmpty(); }, 10000));

    // Pings are left out, so the rest shows that the unchanged status was not sent again and that
    // READY came first.
    QList<QByteArray> order;
    for (const auto& [at, text] : socket.messages()) {
        if (text != "WATCHDOG=1") {
            order << text;
        }
    }
    EXPECT_EQ(order, (QList<QByteArray>{"READY=1\nSTATUS=broker connected, 1/1 lines open",
                                        "STATUS=broker not connected, 1/1 lines open",
                                        "STOPPING=1\nSTATUS=stopping"}));
    EXPECT_EQ(socket.messages().at(1).second, "WATCHDOG=1") << "the first ping goes out with READY=1";
}

} // namespace
