// varnok-gateway's HTTP endpoint end to end, against idec-sim and a real mosquitto: /metrics checked by
// promtool and against the client's statistics after a run with faults, bad and hostile HTTP clients beside
// a line polled as fast as it allows, and the status page in a real browser (headless Chromium).

#include "broker.h"
#include "recording_host.h"
#include "service_helpers.h"
#include "sim_process.h"

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace varnok::test;

namespace {

constexpr int kWaitMs = 20000;

QByteArray topic(const QByteArray& suffix) {
    return QByteArrayLiteral("varnok/gw/") + suffix;
}

class GatewayHttp : public ::testing::Test {
protected:
    void SetUp() override {
        QString error;
        ASSERT_TRUE(broker.start(&error)) << error.toStdString();
        ASSERT_TRUE(recorder.start(broker.port(), "varnok/#", &error)) << error.toStdString();
        httpPort = freePort();
    }

    void startSim(const QStringList& arguments) {
        QString error;
        ASSERT_TRUE(sim.start(arguments, &error)) << error.toStdString();
    }

    // Gateway "gw" on this test's broker with one line on the simulator and its HTTP endpoint.
    QByteArray config(const char* line, const char* devices, const char* http = "") const {
        return QStringLiteral(R"({ "mqtt": { "client_id": "gw", "port": %1, "keepalive_s": 5 },
                                   "http": { "listen": "127.0.0.1:%2" %3 },
                                   "lines": [ { "port": "%4" %5, "devices": [ %6 ] } ] })")
            .arg(broker.port())
            .arg(httpPort)
            .arg(QString::fromUtf8(http), sim.device(), QString::fromUtf8(line), QString::fromUtf8(devices))
            .toUtf8();
    }

    void startGateway(const QByteArray& json) {
        QString error;
        ASSERT_TRUE(gateway.start(json, &error)) << error.toStdString();
        ASSERT_TRUE(waitFor([&] { return recorder.last(topic("status")) == "online"; }, kWaitMs))
            << gateway.standardError().toStdString();
        ASSERT_TRUE(waitFor([&] { return httpGet(httpPort, "/api/status").status == 200; }, kWaitMs));
    }

    Broker broker;
    Recorder recorder;
    SimProcess sim;
    GatewayProcess gateway;
    int httpPort = 0;
};

// "name{labels}" -> value, for every sample of a Prometheus text.
std::map<QByteArray, double> samples(const QByteArray& text) {
    std::map<QByteArray, double> out;
    for (const QByteArray& line : text.split('\n')) {
        const qsizetype space = line.lastIndexOf(' ');
        if (!line.isEmpty() && !line.startsWith('#') && space > 0) {
            out[line.left(space)] = line.mid(space + 1).toDouble();
        }
    }
    return out;
}

TEST_F(GatewayHttp, MetricsPassPromtoolAndAgreeWithTheClientsStatisticsAfterARunWithFaults) {
    startSim({QStringLiteral("--devices"), QStringLiteral("0,1")});
    // Each device is polled once at the start, then not for a minute: every request afterwards is scripted.
    // The quotes in a name are escaped in the labels.
    startGateway(config(R"(, "name": "line1", "timeout_ms": 150, "retries": 1)",
                        R"({ "device": 0, "name": "press \"A\"", "writable": [ "D15" ],
                             "polls": [ { "type": "D", "first": 10, "count": 4, "interval_ms": 60000 } ] },
                           { "device": 1,
                             "polls": [ { "type": "D", "first": 10, "count": 2, "interval_ms": 60000 } ] })"));
    const QByteArray press = "line1/press \"A\"/";
    ASSERT_TRUE(waitFor(
        [&] {
            // The first polls' values come with them, or with the connection when the polls came first.
            return recorder.last(topic(press + "D13")).has_value() &&
                   recorder.last(topic("line1/1/D11")).has_value();
        },
        kWaitMs));

    // Writes, with the simulator's faults between them. Each result counts as the client names it.
    struct Step {
        const char* fault;
        const char* result; // the write's result code
    };
    const Step steps[] = {{"fault off", "0"},     {"fault off", "0"},      {"fault corrupt-bcc 1", "26"},
                          {"fault drop 1", "30"}, {"fault error 1", "20"}, {"fault off", "0"}};
    for (const Step& step : steps) {
        ASSERT_EQ(sim.command(QStringLiteral("fault off")), QStringLiteral("ok"));
        ASSERT_EQ(sim.command(QString::fromLatin1(step.fault)), QStringLiteral("ok"));
        const int before = recorder.count(topic(press + "D15/result"));
        ASSERT_TRUE(recorder.publish(topic(press + "D15/set"), "7"));
        ASSERT_TRUE(waitFor([&] { return recorder.count(topic(press + "D15/result")) > before; }, kWaitMs));
        const QJsonObject result =
            QJsonDocument::fromJson(*recorder.last(topic(press + "D15/result"))).object();
        EXPECT_EQ(result.value(QStringLiteral("result")).toString(), QString::fromLatin1(step.result))
            << step.fault;
    }
    // Expected from the script: device 0 had its poll and three writes succeed, one write garbled twice
    // (one retry), one lost twice (one retry), one refused by the controller; device 1 had its poll.
    const std::map<QString, double> expected = {{QStringLiteral("Success"), 5},
                                                {QStringLiteral("BadBlockCheck"), 1},
                                                {QStringLiteral("Timeout"), 1},
                                                {QStringLiteral("ControllerError"), 1}};

    // The statistics the gateway publishes next are the client's own, as they stand after the script.
    const int statsBefore = recorder.count(topic(press + "stats"));
    ASSERT_TRUE(waitFor(
        [&] {
            return recorder.count(topic(press + "stats")) > statsBefore &&
                   recorder.count(topic("line1/1/stats")) > statsBefore;
        },
        15000));
    const QJsonObject stats0 = QJsonDocument::fromJson(*recorder.last(topic(press + "stats"))).object();
    const QJsonObject stats1 = QJsonDocument::fromJson(*recorder.last(topic("line1/1/stats"))).object();

    const HttpReply reply = httpGet(httpPort, "/metrics");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.field("content-type"), "text/plain; version=0.0.4; charset=utf-8");

    QProcess promtool;
    promtool.setProcessChannelMode(QProcess::MergedChannels);
    promtool.start(QStringLiteral("promtool"), {QStringLiteral("check"), QStringLiteral("metrics")});
    ASSERT_TRUE(promtool.waitForStarted(10000)) << "promtool (Debian package prometheus) is needed";
    promtool.write(reply.body);
    promtool.closeWriteChannel();
    ASSERT_TRUE(promtool.waitForFinished(30000));
    EXPECT_EQ(promtool.exitCode(), 0) << promtool.readAll().constData() << "\n" << reply.body.constData();

    const std::map<QByteArray, double> m = samples(reply.body);
    const auto metric = [&](const QByteArray& key) {
        const auto it = m.find(key);
        EXPECT_NE(it, m.end()) << key.constData();
        return it == m.end() ? -1.0 : it->second;
    };
    const QStringList results = {QStringLiteral("Success"),       QStringLiteral("Timeout"),
                                 QStringLiteral("BadBlockCheck"), QStringLiteral("ControllerError"),
                                 QStringLiteral("LineDown"),      QStringLiteral("Aborted")};
    for (const QString& result : results) {
        const double fromStats = stats0.value(result).toDouble() + stats1.value(result).toDouble();
        const double fromMetrics =
            metric("varnok_gateway_line_requests_total{line=\"line1\",result=\"" + result.toUtf8() + "\"}");
        EXPECT_EQ(fromMetrics, fromStats) << result.toStdString();
        const auto it = expected.find(result);
        EXPECT_EQ(fromMetrics, it == expected.end() ? 0 : it->second) << result.toStdString();
    }
    for (const char* name : {"retries", "bytesSent", "bytesReceived"}) {
        const QString key = QString::fromLatin1(name);
        const QByteArray family = key == QLatin1String("retries") ? "varnok_gateway_line_retries_total"
                                  : key == QLatin1String("bytesSent")
                                      ? "varnok_gateway_line_sent_bytes_total"
                                      : "varnok_gateway_line_received_bytes_total";
        EXPECT_EQ(metric(family + "{line=\"line1\"}"),
                  stats0.value(key).toDouble() + stats1.value(key).toDouble())
            << name;
    }
    // Three retries: the garbled write's, the lost write's, and the next write's. Its frame waits behind a
    // short read that resynchronises the line after the lost replies; that read's error reply is no proof of
    // step, so it runs out its timeout, and the write goes again.
    EXPECT_EQ(metric("varnok_gateway_line_retries_total{line=\"line1\"}"), 3);
    // The histogram holds every success of the device, and nothing else.
    const QByteArray labels = "{line=\"line1\",device=\"press \\\"A\\\"\"";
    EXPECT_EQ(metric("varnok_gateway_device_request_duration_seconds_count" + labels + "}"),
              stats0.value(QStringLiteral("Success")).toDouble());
    EXPECT_EQ(metric("varnok_gateway_device_request_duration_seconds_bucket" + labels + ",le=\"+Inf\"}"),
              stats0.value(QStringLiteral("Success")).toDouble());
    EXPECT_EQ(metric("varnok_gateway_device_online" + labels + "}"), 1);
    EXPECT_EQ(metric("varnok_gateway_line_state{line=\"line1\",state=\"open\"}"), 1);
    EXPECT_EQ(metric("varnok_gateway_mqtt_connected"), 1);
    EXPECT_EQ(metric("varnok_gateway_mqtt_reconnects_total"), 0);
    EXPECT_GT(metric("varnok_gateway_mqtt_publications_total"), 10);

    // /api/status says the same per device.
    const QJsonObject status = QJsonDocument::fromJson(httpGet(httpPort, "/api/status").body).object();
    const QJsonObject device = status.value(QStringLiteral("lines"))
                                   .toArray()
                                   .at(0)
                                   .toObject()
                                   .value(QStringLiteral("devices"))
                                   .toArray()
                                   .at(0)
                                   .toObject();
    const QJsonObject requests = device.value(QStringLiteral("requests")).toObject();
    for (const QString& result : results) {
        EXPECT_EQ(requests.value(result).toDouble(), stats0.value(result).toDouble()) << result.toStdString();
    }
    EXPECT_EQ(device.value(QStringLiteral("errors")).toDouble(), 3);
    EXPECT_FALSE(device.value(QStringLiteral("last_error")).toString().isEmpty());
}

// Poll times of a group, from the timestamps the gateway puts into its JSON (milliseconds since 1970).
QList<qint64> pollTimes(const Recorder& recorder, const QByteArray& groupTopic, qint64 from, qint64 to) {
    QList<qint64> out;
    for (const Recorder::Message& m : recorder.on(groupTopic)) {
        const QString stamp =
            QJsonDocument::fromJson(m.payload).object().value(QStringLiteral("timestamp")).toString();
        const qint64 at = QDateTime::fromString(stamp, Qt::ISODateWithMs).toMSecsSinceEpoch();
        if (at >= from && at <= to) {
            out << at;
        }
    }
    return out;
}

qint64 largestGap(const QList<qint64>& times) {
    qint64 gap = 0;
    for (qsizetype i = 1; i < times.size(); ++i) {
        gap = std::max(gap, times[i] - times[i - 1]);
    }
    return gap;
}

TEST_F(GatewayHttp, BadRequestsGetTheirStatusAndHostileClientsNeverHoldUpThePolls) {
    // A paced line polled as fast as it allows: one poll of ten words is 62 characters of 10 bits, 64.6 ms.
    // Connections idle for 1,500 ms are closed.
    constexpr qint64 kIdleTimeoutMs = 1500;
    startSim({QStringLiteral("--baud"), QStringLiteral("9600")});
    startGateway(
        config(R"(, "settings": "9600,e,7,1", "timeout_ms": 500)",
               R"({ "device": 0, "polls": [ { "type": "D", "first": 10, "count": 10, "interval_ms": 0 } ] })",
               R"(, "max_connections": 8, "idle_timeout_ms": 1500)"));

    struct Case {
        const char* name;
        QByteArray request;
        int status;
    };
    const QByteArray big(3000, 'a');
    const Case cases[] = {
        {"metrics", "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200},
        {"page", "GET / HTTP/1.0\r\n\r\n", 200},
        {"status_absolute",
         "GET http://127.0.0.1/api/status?x=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200},
        {"unknown_page", "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404},
        {"post", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405},
        {"delete", "DELETE / HTTP/1.1\r\nHost: x\r\n\r\n", 405},
        {"body", "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 413},
        {"http2", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
        {"long_uri", "GET /" + big + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
        {"large_head", "GET / HTTP/1.1\r\nHost: x\r\nX-Fill: " + big + big + big + "\r\n\r\n", 431},
        {"no_host", "GET / HTTP/1.1\r\n\r\n", 400},
        {"garbage", QByteArray("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\n\n", 13), 400},
    };
    for (const Case& c : cases) {
        const HttpReply reply = httpExchange(httpPort, c.request);
        EXPECT_EQ(reply.status, c.status) << c.name << "\n" << reply.head.constData();
        if (c.status >= 400 && c.status != 404 && c.status != 405) {
            EXPECT_TRUE(reply.closed) << c.name << ": a request that cannot be read closes the connection";
        }
        if (c.status == 405) {
            EXPECT_EQ(reply.field("allow"), "GET, HEAD") << c.name;
        }
    }
    // HEAD: the head of a GET, without its body.
    const HttpReply head = httpGet(httpPort, "/metrics", "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_GT(head.field("content-length").toInt(), 0);
    EXPECT_TRUE(head.body.isEmpty());
    const HttpReply page = httpGet(httpPort, "/");
    EXPECT_TRUE(page.field("content-type").startsWith("text/html"));
    EXPECT_TRUE(page.field("content-security-policy").contains("default-src 'none'"));
    EXPECT_FALSE(page.body.contains("http://") || page.body.contains("https://"))
        << "the page fetches nothing";

    // Two requests in one packet on one connection: two answers, in order.
    {
        const int fd = openConnection(httpPort);
        ASSERT_GE(fd, 0);
        QByteArray received;
        waitForClose(fd, 200, nullptr); // lets the connection complete
        const QByteArray two = "GET /api/status HTTP/1.1\r\nHost: x\r\n\r\nHEAD / HTTP/1.1\r\nHost: x\r\n"
                               "Connection: close\r\n\r\n";
        ASSERT_EQ(::send(fd, two.constData(), std::size_t(two.size()), MSG_NOSIGNAL), two.size());
        EXPECT_TRUE(waitForClose(fd, 10000, &received));
        ::close(fd);
        EXPECT_EQ(received.count("HTTP/1.1 200 OK"), 2) << received.left(400).constData();
        EXPECT_TRUE(received.indexOf("application/json") < received.lastIndexOf("text/html"));
    }

    // A client that sends half a request, or trickles it byte by byte, is cut off at the idle timeout, and
    // not before.
    for (const bool trickle : {false, true}) {
        const int fd = openConnection(httpPort);
        ASSERT_GE(fd, 0);
        QElapsedTimer clock;
        clock.start();
        waitForClose(fd, 100);
        const QByteArray part = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ";
        ::send(fd, part.constData(), std::size_t(part.size()), MSG_NOSIGNAL);
        bool closed = false;
        while (!closed && clock.elapsed() < 10000) {
            if (trickle) {
                ::send(fd, "a", 1, MSG_NOSIGNAL);
            }
            closed = waitForClose(fd, 200);
        }
        ::close(fd);
        EXPECT_TRUE(closed) << (trickle ? "trickling" : "idle");
        EXPECT_GE(clock.elapsed(), 1400) << (trickle ? "trickling" : "idle");
    }

    // The connection limit: the ninth of nine idle connections is told 503 and closed.
    {
        QList<int> held;
        for (int i = 0; i < 8; ++i) {
            held << openConnection(httpPort);
        }
        QThread::msleep(300); // all eight accepted
        const HttpReply busy = httpGet(httpPort, "/metrics");
        EXPECT_EQ(busy.status, 503);
        EXPECT_EQ(busy.field("retry-after"), "1");
        for (const int fd : held) {
            ::close(fd);
        }
    }

    // Now the polls' own rhythm, quiet, then beside hostile clients: a thousand idle connections, oversized
    // heads and garbage, over and over.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
    ::setrlimit(RLIMIT_NOFILE, &files);
    const int idleConnections = int(std::min<rlim_t>(1000, files.rlim_cur - 100));
    const QByteArray group = topic("0/0/polls/D10-19");
    QThread::msleep(1000); // the connections above are gone
    const qint64 quietStart = QDateTime::currentMSecsSinceEpoch();
    waitFor([] { return false; }, 3000);
    const qint64 busyStart = QDateTime::currentMSecsSinceEpoch();
    QList<int> idle;
    for (int i = 0; i < idleConnections; ++i) {
        idle << openConnection(httpPort);
    }
    int answered = 0;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 4000) {
        answered +=
            httpExchange(httpPort, "GET / HTTP/1.1\r\nHost: x\r\nX: " + big + big + big + "\r\n\r\n", 2000)
                        .status > 0
                ? 1
                : 0;
        answered += httpExchange(httpPort, QByteArray(2000, '\x01'), 2000).status > 0 ? 1 : 0;
        waitFor([] { return false; }, 20);
    }
    const qint64 busyEnd = QDateTime::currentMSecsSinceEpoch();
    for (const int fd : idle) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    waitFor([] { return false; }, 500); // the last polls of the window arrive
    const QList<qint64> quiet = pollTimes(recorder, group, quietStart, busyStart);
    const QList<qint64> busy = pollTimes(recorder, group, busyStart, busyEnd);
    ASSERT_GT(quiet.size(), 20);
    ASSERT_GT(busy.size(), 20);
    RecordProperty("polls_quiet", int(quiet.size()));
    RecordProperty("largest_gap_quiet_ms", int(largestGap(quiet)));
    RecordProperty("polls_beside_hostile_clients", int(busy.size()));
    RecordProperty("largest_gap_beside_hostile_clients_ms", int(largestGap(busy)));
    EXPECT_GT(answered, 0) << "the hostile clients were answered (503 or an error) while the polls went on";
    // A loop held by a client would stall the polls for the idle timeout (1,500 ms) or longer; a loaded
    // machine may delay a poll by a frame or a few, which says nothing about the server. Half the idle
    // timeout above the quiet gap tells the two apart.
    EXPECT_LE(largestGap(busy), largestGap(quiet) + kIdleTimeoutMs / 2)
        << "quiet: " << quiet.size() << " polls, largest gap " << largestGap(quiet)
        << " ms; beside the hostile "
        << "clients: " << busy.size() << " polls, largest gap " << largestGap(busy) << " ms";
}

// Runs headless Chromium on `url`: the DOM after `budgetMs` of the page's own time, and a screenshot.
QString chromiumDom(const QString& url, const QString& screenshot, const QString& profile, int budgetMs) {
    QProcess chromium;
    chromium.setProcessChannelMode(QProcess::SeparateChannels);
    chromium.start(QStringLiteral("chromium"),
                   {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"),
                    QStringLiteral("--disable-gpu"), QStringLiteral("--disable-quic"),
                    QStringLiteral("--no-first-run"), QStringLiteral("--disable-background-networking"),
                    QStringLiteral("--disable-component-update"), QStringLiteral("--disable-sync"),
                    QStringLiteral("--user-data-dir=") + profile, QStringLiteral("--hide-scrollbars"),
                    QStringLiteral("--window-size=1280,720"),
                    QStringLiteral("--virtual-time-budget=%1").arg(budgetMs),
                    QStringLiteral("--screenshot=") + screenshot, QStringLiteral("--dump-dom"), url});
    if (!chromium.waitForStarted(30000)) {
        return QString();
    }
    if (!chromium.waitForFinished(120000)) {
        chromium.kill();
        chromium.waitForFinished(5000);
        return QString();
    }
    return QString::fromUtf8(chromium.readAllStandardOutput());
}

TEST_F(GatewayHttp, TheStatusPageUpdatesItselfInARealBrowser) {
    ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("chromium")).isEmpty())
        << "chromium (Debian package chromium) is needed";
    startSim({QStringLiteral("--devices"), QStringLiteral("0,1"), QStringLiteral("--counter"),
              QStringLiteral("D10-D11"), QStringLiteral("--tick"), QStringLiteral("100")});
    SimProcess kiln;
    QString error;
    ASSERT_TRUE(kiln.start({QStringLiteral("--devices"), QStringLiteral("5"), QStringLiteral("--counter"),
                            QStringLiteral("W0"), QStringLiteral("--baud"), QStringLiteral("19200")},
                           &error))
        << error.toStdString();
    ASSERT_EQ(kiln.command(QStringLiteral("set 5:W 1 1234")), QStringLiteral("ok"));
    ASSERT_EQ(kiln.command(QStringLiteral("set 5:Y 0 37")), QStringLiteral("ok"));
    ASSERT_EQ(kiln.command(QStringLiteral("set 5:D 100 0x41AC 0")), QStringLiteral("ok")); // 21.5 as a float
    startGateway(QStringLiteral(R"({ "mqtt": { "client_id": "gw", "port": %1, "keepalive_s": 5 },
            "http": { "listen": "127.0.0.1:%2" },
            "lines": [
              { "name": "line1", "port": "%3", "timeout_ms": 100, "devices": [
                { "device": 0, "name": "press", "polls": [ { "type": "D", "first": 10, "count": 4, "interval_ms": 100 } ] },
                { "device": 1, "name": "oven", "polls": [ { "type": "D", "first": 10, "count": 2, "interval_ms": 250 } ] },
                { "device": 9, "name": "dryer", "polls": [ { "type": "D", "first": 0, "count": 1, "interval_ms": 1000 } ] } ] },
              { "name": "line2", "port": "%4", "settings": "19200,e,7,1", "devices": [
                { "device": 5, "name": "kiln", "polls": [ { "type": "W", "first": 0, "count": 2, "interval_ms": 0 },
                                                           { "type": "y", "first": 0, "count": 6, "interval_ms": 500 } ],
                  "tags": [ { "name": "temperature", "operand": "D100", "type": "float32", "unit": "°C" } ] } ] } ] })")
                     .arg(broker.port())
                     .arg(httpPort)
                     .arg(sim.device(), kiln.device())
                     .toUtf8());
    ASSERT_TRUE(waitFor([&] { return recorder.last(topic("line1/dryer/status")) == "offline"; }, kWaitMs));

    // Screenshots go where VARNOK_SCREENSHOT_DIR says, or into a folder of the test's own.
    QTemporaryDir scratch;
    const QString shots = qEnvironmentVariableIsSet("VARNOK_SCREENSHOT_DIR")
                              ? qEnvironmentVariable("VARNOK_SCREENSHOT_DIR")
                              : scratch.path();
    const QString url = QStringLiteral("http://127.0.0.1:%1/").arg(httpPort);
    const QRegularExpression d10(QStringLiteral("data-key=\"line1/press/D10\">(\\d+)<"));
    const QRegularExpression updates(QStringLiteral("data-updates=\"(\\d+)\""));
    QList<int> seen;
    for (int shot = 1; shot <= 2; ++shot) {
        const QString dom =
            chromiumDom(url, QDir(shots).filePath(QStringLiteral("status-page-%1.png").arg(shot)),
                        scratch.filePath(QStringLiteral("profile-%1").arg(shot)), 3000);
        ASSERT_FALSE(dom.isEmpty()) << "chromium gave no page";
        // The page fetched /api/status more than once by itself, and shows what the gateway knows.
        const QRegularExpressionMatch count = updates.match(dom);
        ASSERT_TRUE(count.hasMatch()) << dom.left(2000).toStdString();
        EXPECT_GE(count.captured(1).toInt(), 2) << "the page did not update itself";
        EXPECT_TRUE(dom.contains(QStringLiteral("gw · varnok-gateway "))) << dom.left(2000).toStdString();
        EXPECT_TRUE(dom.contains(QStringLiteral("id=\"broker\" class=\"badge connected\"")));
        EXPECT_FALSE(dom.contains(QStringLiteral("id=\"updated\">never<"))) << "the time of the last update";
        EXPECT_TRUE(dom.contains(QStringLiteral("data-device=\"line1/dryer\"")));
        EXPECT_TRUE(dom.contains(QStringLiteral("data-key=\"line2/kiln/W1\">1234<")));
        EXPECT_TRUE(dom.contains(QStringLiteral("data-key=\"line2/kiln/y0\">1<")));
        EXPECT_TRUE(dom.contains(QStringLiteral("data-key=\"line2/kiln/temperature\">21.5 °C<")))
            << "a tag shows with its unit";
        EXPECT_TRUE(dom.contains(QStringLiteral("class=\"badge offline\">offline<")));
        EXPECT_TRUE(dom.contains(QStringLiteral("no reply within the timeout")));
        EXPECT_TRUE(dom.contains(QStringLiteral("class=\"badge online\">online<")));
        const QRegularExpressionMatch value = d10.match(dom);
        ASSERT_TRUE(value.hasMatch()) << dom.left(4000).toStdString();
        seen << value.captured(1).toInt();
        if (shot == 1) {
            waitFor([] { return false; }, 3000);
        }
    }
    // A few seconds apart, the counting register shows a later value.
    EXPECT_GT(seen[1], seen[0]);
}

} // namespace
