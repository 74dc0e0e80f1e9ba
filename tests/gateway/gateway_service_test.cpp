// varnok-gateway as a service, end to end against idec-sim and a real mosquitto: systemd's notify protocol
// on a socket of the test's, the shipped unit checked by systemd-analyze, reloads on SIGHUP, and a repeated
// controller error in the log.

#include "broker.h"
#include "recording_host.h"
#include "service_helpers.h"
#include "sim_process.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>

using namespace varnok::test;

namespace {

constexpr int kWaitMs = 20000;

QByteArray topic(const QByteArray& suffix) {
    return QByteArrayLiteral("varnok/gw/") + suffix;
}

class GatewayService : public ::testing::Test {
protected:
    void SetUp() override {
        QString error;
        ASSERT_TRUE(broker.start(&error)) << error.toStdString();
        ASSERT_TRUE(recorder.start(broker.port(), "varnok/#", &error)) << error.toStdString();
        ASSERT_TRUE(sim.start({QStringLiteral("--devices"), QStringLiteral("0,1"),
                               QStringLiteral("--counter"), QStringLiteral("D10-D11")},
                              &error))
            << error.toStdString();
    }

    QByteArray oneLine(const char* devices, const char* mqtt = "") const {
        return QStringLiteral(R"({ "mqtt": { "client_id": "gw", "port": %1 %2 },
                                   "lines": [ { "name": "line1", "port": "%3", "timeout_ms": 200,
                                                "devices": [ %4 ] } ] })")
            .arg(broker.port())
            .arg(QString::fromUtf8(mqtt), sim.device(), QString::fromUtf8(devices))
            .toUtf8();
    }

    void startGateway(const QByteArray& json, const QStringList& environment = {}) {
        QString error;
        ASSERT_TRUE(gateway.start(json, &error, {}, environment)) << error.toStdString();
        ASSERT_TRUE(waitFor([&] { return recorder.last(topic("status")) == "online"; }, kWaitMs))
            << gateway.standardError().toStdString();
    }

    Broker broker;
    Recorder recorder;
    SimProcess sim;
    GatewayProcess gateway;
};

TEST_F(GatewayService, SystemdHearsReadyTheStatusPingsAReloadAndTheStop) {
    NotifySocket notify;
    ASSERT_TRUE(notify.bound());
    startGateway(
        oneLine(
            R"({ "device": 0, "polls": [ { "type": "D", "first": 10, "count": 2, "interval_ms": 100 } ] })"),
        {QStringLiteral("NOTIFY_SOCKET=") + QString::fromLocal8Bit(notify.path()),
         QStringLiteral("WATCHDOG_USEC=400000")});
    const auto first = [&](const QByteArray& prefix) {
        for (const auto& [at, text] : notify.messages()) {
            if (text.startsWith(prefix)) {
                return at;
            }
        }
        return qint64(-1);
    };
    ASSERT_TRUE(waitFor([&] { return first("READY=1") >= 0; }, kWaitMs));
    // Ready once the line and the broker have been tried: both are there, so the status says so.
    QByteArray ready;
    for (const auto& [at, text] : notify.messages()) {
        if (text.startsWith("READY=1")) {
            ready = text;
        }
    }
    EXPECT_TRUE(ready.startsWith("READY=1\nSTATUS=broker connected, 1/1 lines open")) << ready.constData();
    // Pings every 200 ms (half of WATCHDOG_USEC), from then on.
    ASSERT_TRUE(waitFor([&] { return notify.times("WATCHDOG=1").size() >= 5; }, kWaitMs));
    EXPECT_GE(notify.times("WATCHDOG=1").front(), first("READY=1"));
    // The summary follows the devices.
    ASSERT_TRUE(waitFor(
        [&] {
            for (const auto& [at, text] : notify.messages()) {
                if (text == "STATUS=broker connected, 1/1 lines open, 1/1 devices online") {
                    return true;
                }
            }
            return false;
        },
        kWaitMs));

    // A reload says so, then ready again.
    gateway.kill(SIGHUP);
    ASSERT_TRUE(waitFor([&] { return first("RELOADING=1") >= 0; }, kWaitMs));
    ASSERT_TRUE(waitFor(
        [&] {
            const auto all = notify.messages();
            return std::count_if(all.begin(), all.end(),
                                 [](const auto& m) { return m.second.startsWith("READY=1"); }) == 2;
        },
        kWaitMs));
    EXPECT_TRUE(notify.messages().size() > 0);
    const QByteArray reloading = [&] {
        for (const auto& [at, text] : notify.messages()) {
            if (text.startsWith("RELOADING=1")) {
                return text;
            }
        }
        return QByteArray();
    }();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^RELOADING=1\nMONOTONIC_USEC=\\d+\nSTATUS=reloading "))
                    .match(QString::fromUtf8(reloading))
                    .hasMatch())
        << reloading.constData();

    // A stopped process sends nothing: the pings are the process's own, not a helper's.
    gateway.kill(SIGSTOP);
    const qint64 stopped = notify.now();
    waitFor([] { return false; }, 1200);
    const qint64 resumed = notify.now();
    gateway.kill(SIGCONT);
    for (const qint64 t : notify.times("WATCHDOG=1")) {
        EXPECT_FALSE(t > stopped + 300 && t < resumed) << "a ping while the process was stopped";
    }
    ASSERT_TRUE(waitFor(
        [&] {
            const QList<qint64> pings = notify.times("WATCHDOG=1");
            return std::count_if(pings.begin(), pings.end(), [&](qint64 t) { return t > resumed; }) >= 2;
        },
        kWaitMs));

    EXPECT_EQ(gateway.signal(SIGTERM), 0);
    EXPECT_GE(first("STOPPING=1"), 0);
}

TEST_F(GatewayService, TheShippedUnitPassesSystemdAnalyzeVerify) {
    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty()) {
        GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd): the unit is not verified";
    }
    QFile unit(QStringLiteral(VARNOK_GATEWAY_UNIT));
    ASSERT_TRUE(unit.open(QIODevice::ReadOnly));
    QString text = QString::fromUtf8(unit.readAll());
    // The unit names the installed program; here it is the one this build made.
    ASSERT_TRUE(text.contains(QStringLiteral("ExecStart=/usr/bin/varnok-gateway /etc/varnok/gateway.json")));
    for (const char* key :
         {"Type=notify", "WatchdogSec=", "Restart=on-failure", "ExecReload=/bin/kill -HUP $MAINPID",
          "ProtectSystem=strict", "DeviceAllow=char-ttyUSB rw", "NoNewPrivileges=yes"}) {
        EXPECT_TRUE(text.contains(QLatin1String(key))) << key;
    }
    text.replace(QStringLiteral("/usr/bin/varnok-gateway"), gatewayProgram());
    QTemporaryDir dir;
    QFile copy(dir.filePath(QStringLiteral("varnok-gateway.service")));
    ASSERT_TRUE(copy.open(QIODevice::WriteOnly));
    copy.write(text.toUtf8());
    copy.close();
    QProcess verify;
    verify.setProcessChannelMode(QProcess::MergedChannels);
    verify.start(analyze, {QStringLiteral("verify"), QStringLiteral("--man=no"), copy.fileName()});
    ASSERT_TRUE(verify.waitForFinished(60000));
    const QString said = QString::fromUtf8(verify.readAll());
    EXPECT_EQ(verify.exitCode(), 0) << said.toStdString();
    // systemd-analyze passes a unit with settings it cannot read: it says so, and that is a failure here.
    EXPECT_TRUE(said.trimmed().isEmpty()) << said.toStdString();
}

// The poll times of a group, from the gateway's own timestamps (milliseconds since 1970).
QList<qint64> pollTimes(const Recorder& recorder, const QByteArray& groupTopic) {
    QList<qint64> out;
    for (const Recorder::Message& m : recorder.on(groupTopic)) {
        const QString stamp =
            QJsonDocument::fromJson(m.payload).object().value(QStringLiteral("timestamp")).toString();
        out << QDateTime::fromString(stamp, Qt::ISODateWithMs).toMSecsSinceEpoch();
    }
    return out;
}

TEST_F(GatewayService, AReloadRestartsOnlyWhatChangedAndABrokenFileChangesNothing) {
    SimProcess other;
    QString error;
    ASSERT_TRUE(other.start({QStringLiteral("--devices"), QStringLiteral("0,1")}, &error))
        << error.toStdString();
    const auto configuration = [&](const char* moving, const char* mqtt) {
        return QStringLiteral(R"({ "mqtt": { "client_id": "gw", "port": %1, "keepalive_s": %2 },
            "lines": [
              { "name": "steady", "port": "%3", "devices": [
                { "device": 0, "polls": [ { "type": "D", "first": 10, "count": 2, "interval_ms": 1500 } ] } ] },
              { "name": "moving", "port": "%4", "devices": [ %5 ] } ] })")
            .arg(broker.port())
            .arg(QString::fromLatin1(mqtt), sim.device(), other.device(), QString::fromLatin1(moving))
            .toUtf8();
    };
    const char* before =
        R"({ "device": 0, "polls": [ { "type": "D", "first": 10, "count": 2, "interval_ms": 200 } ] },
                            { "device": 1, "polls": [ { "type": "D", "first": 20, "count": 2, "interval_ms": 200 } ] })";
    // Device 1 goes, and device 0 polls one operand less: the line restarts.
    const char* after =
        R"({ "device": 0, "polls": [ { "type": "D", "first": 10, "count": 1, "interval_ms": 200 } ] })";
    startGateway(configuration(before, "5"));
    ASSERT_TRUE(waitFor(
        [&] {
            return recorder.last(topic("moving/1/D21")).has_value() &&
                   recorder.last(topic("moving/0/D11")).has_value() &&
                   recorder.count(topic("steady/0/polls/D10-11")) >= 2;
        },
        kWaitMs));
    const QList<int> steadyFds = descriptorsOn(gateway.pid(), sim.device());
    ASSERT_EQ(steadyFds.size(), 1);
    const QString steadyOpened = QStringLiteral("line steady: %1 open").arg(sim.device());
    const QString movingOpened = QStringLiteral("line moving: %1 open").arg(other.device());
    ASSERT_EQ(gateway.linesWith(steadyOpened), 1) << gateway.standardError().toStdString();
    ASSERT_EQ(gateway.linesWith(movingOpened), 1);

    // Right after a poll of the steady line, the new file is read.
    const int steadyPolls = recorder.count(topic("steady/0/polls/D10-11"));
    ASSERT_TRUE(
        waitFor([&] { return recorder.count(topic("steady/0/polls/D10-11")) > steadyPolls; }, kWaitMs));
    ASSERT_TRUE(gateway.writeConfig(configuration(after, "5")));
    gateway.kill(SIGHUP);
    ASSERT_TRUE(waitFor([&] { return gateway.linesWith(QStringLiteral("reload: ")) == 1; }, kWaitMs));
    EXPECT_EQ(gateway.linesWith(QStringLiteral(
                  "1 lines kept, 1 restarted, 0 added, 0 removed; 4 retained topics cleared; MQTT "
                  "connection kept")),
              1)
        << gateway.standardError().toStdString();
    // The removed device's status and values, and the operand no longer polled, are cleared.
    ASSERT_TRUE(waitFor([&] { return recorder.last(topic("moving/0/D11")) == ""; }, kWaitMs));
    for (const char* gone : {"moving/1/status", "moving/1/D20", "moving/1/D21", "moving/0/D11"}) {
        ASSERT_TRUE(recorder.last(topic(gone)).has_value()) << gone;
        EXPECT_EQ(*recorder.last(topic(gone)), "") << gone;
    }
    // The changed line was opened again; the steady one was not, it kept its descriptor and its rhythm.
    ASSERT_TRUE(waitFor([&] { return gateway.linesWith(movingOpened) == 2; }, kWaitMs));
    EXPECT_EQ(gateway.linesWith(steadyOpened), 1);
    EXPECT_EQ(descriptorsOn(gateway.pid(), sim.device()), steadyFds);
    ASSERT_TRUE(
        waitFor([&] { return recorder.count(topic("steady/0/polls/D10-11")) >= steadyPolls + 3; }, kWaitMs));
    const QList<qint64> times = pollTimes(recorder, topic("steady/0/polls/D10-11"));
    for (qsizetype i = steadyPolls; i < times.size(); ++i) {
        // A restarted schedule would poll at once; the kept one waits its interval (1.5 s) each time.
        EXPECT_GE(times[i] - times[i - 1], 1000) << "poll " << i;
    }
    EXPECT_EQ(recorder.count(topic("status")), 1) << "the MQTT connection was kept";

    // A late subscriber sees the values that are still published, and none of the cleared ones.
    Recorder late;
    ASSERT_TRUE(late.start(broker.port(), "varnok/gw/#", &error)) << error.toStdString();
    ASSERT_TRUE(waitFor(
        [&] {
            return late.last(topic("moving/0/D10")).has_value() &&
                   late.last(topic("steady/0/D11")).has_value();
        },
        kWaitMs));
    for (const char* gone : {"moving/1/status", "moving/1/D20", "moving/0/D11"}) {
        EXPECT_FALSE(late.last(topic(gone)).has_value()) << gone;
    }

    // A broken file: its errors are logged with their places, and everything runs on as it was.
    ASSERT_TRUE(gateway.writeConfig(
        configuration(after, "5").replace("\"interval_ms\": 200", "\"interval_ms\": -3")));
    gateway.kill(SIGHUP);
    ASSERT_TRUE(waitFor(
        [&] { return gateway.linesWith(QStringLiteral("has errors; running on unchanged")) == 1; }, kWaitMs));
    EXPECT_EQ(gateway.linesWith(QStringLiteral(
                  "lines[1].devices[0].polls[0].interval_ms: -3 is out of range (0 to 86400000)")),
              1)
        << gateway.standardError().toStdString();
    const int movingPolls = recorder.count(topic("moving/0/polls/D10-10"));
    ASSERT_TRUE(
        waitFor([&] { return recorder.count(topic("moving/0/polls/D10-10")) > movingPolls + 5; }, kWaitMs));
    EXPECT_EQ(gateway.linesWith(movingOpened), 2);
    EXPECT_EQ(descriptorsOn(gateway.pid(), sim.device()), steadyFds);

    // The MQTT settings change: a new connection, and no last will on the way.
    ASSERT_TRUE(gateway.writeConfig(configuration(after, "6")));
    gateway.kill(SIGHUP);
    ASSERT_TRUE(waitFor([&] { return recorder.count(topic("status")) == 2; }, kWaitMs));
    // The log reaches the test through a pipe it reads in its own time: the broker may be quicker.
    EXPECT_TRUE(
        waitFor([&] { return gateway.linesWith(QStringLiteral("MQTT connection made anew")) == 1; }, kWaitMs))
        << gateway.standardError().toStdString();
    for (const Recorder::Message& m : recorder.on(topic("status"))) {
        EXPECT_EQ(m.payload, "online");
    }
    EXPECT_EQ(descriptorsOn(gateway.pid(), sim.device()), steadyFds) << "the lines are not touched";
    EXPECT_EQ(gateway.linesWith(movingOpened), 2);
    EXPECT_EQ(gateway.signal(SIGTERM), 0);
}

TEST_F(GatewayService, AControllerErrorThatRepeatsIsLoggedOnce) {
    // Half of the polls are refused by the controller, the others succeed, many times a second.
    ASSERT_EQ(sim.command(QStringLiteral("fault error 0.5")), QStringLiteral("ok"));
    ASSERT_EQ(sim.command(QStringLiteral("fault error-code 07")), QStringLiteral("ok"));
    startGateway(
        oneLine(R"({ "device": 0, "polls": [ { "type": "D", "first": 10, "count": 2, "interval_ms": 20 },
                                                   { "type": "D", "first": 11, "count": 2, "interval_ms": 30 } ] })"));
    const auto errorReplies = [&] {
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("\\berrors=(\\d+)"))
                                              .match(sim.command(QStringLiteral("stats")));
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    };
    ASSERT_TRUE(waitFor([&] { return errorReplies() >= 40; }, kWaitMs));
    EXPECT_EQ(gateway.linesWith(QStringLiteral("controller error 07")), 1)
        << gateway.standardError().toStdString();
    EXPECT_EQ(gateway.signal(SIGTERM), 0);
}

} // namespace
