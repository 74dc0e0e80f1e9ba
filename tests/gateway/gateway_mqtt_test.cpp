// varnok-gateway and its broker, end to end against idec-sim and a real mosquitto: a broker name whose lookup
// hangs (a preloaded resolver), TLS still checking that name, writes sent while the gateway is away, and
// writes whose MQTT 5 message expiry runs out before their line is free.

#include "broker.h"
#include "recording_host.h"
#include "sim_process.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>

using namespace varnok::test;

namespace {

// The longest any single wait in these tests may take before it counts as failed, in milliseconds.
constexpr int kWaitMs = 20000;

// Topics of the gateway whose client id is "gw": topic("status") gives "varnok/gw/status". A
// second gateway with client id "gw2" publishes under "varnok/gw2/", so it needs its topics
// spelled out.
QByteArray topic(const QByteArray& suffix) {
    return QByteArrayLiteral("varnok/gw/") + suffix;
}

// Asks the simulator for its "stats" line and reads the number after "<counter>=". For example
// "frames=12" gives 12. A counter that is absent gives -1, so a wait such as ">= 3" keeps waiting
// rather than passing.
int counterOf(SimProcess& sim, const char* counter) {
    const QRegularExpression pattern(QStringLiteral("\\b%1=(\\d+)").arg(QLatin1String(counter)));
    const QRegularExpressionMatch m = pattern.match(sim.command(QStringLiteral("stats")));
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

// The gateway with the test resolver preloaded: "*.test" names are 127.0.0.1, "slow-*.test" after `delayMs`.
QStringList slowLookup(int delayMs) {
    // An existing ASAN_OPTIONS value is kept and the option is appended with a ':' separator.
    // "detect_leaks=0" becomes "detect_leaks=0:verify_asan_link_order=0". An empty value gives
    // just "verify_asan_link_order=0", with no leading colon.
    const QString asan = qEnvironmentVariable("ASAN_OPTIONS");
    return {QStringLiteral("LD_PRELOAD=%1").arg(QStringLiteral(VARNOK_LOOKUP_SHIM)),
            QStringLiteral("VARNOK_LOOKUP_DELAY_MS=%1").arg(delayMs),
            // Under AddressSanitizer its runtime would insist on coming first.
            QStringLiteral("ASAN_OPTIONS=%1%2verify_asan_link_order=0")
                .arg(asan, asan.isEmpty() ? QString() : QStringLiteral(":"))};
}

// Each test gets its own broker, a recorder subscribed to everything under "varnok/", a simulator
// and a gateway process. The broker must be started first, because the recorder needs its port.
class GatewayMqtt : public ::testing::Test {
protected:
    // `more` is handed to the broker as extra configuration text; the TLS test passes its listener
    // blocks through it.
    void startBroker(const QString& more = QString()) {
        QString error;
        ASSERT_TRUE(broker.start(&error, 0, more)) << error.toStdString();
        ASSERT_TRUE(recorder.start(broker.port(), "varnok/#", &error)) << error.toStdString();
    }
    void startSim(const QStringList& arguments) {
        QString error;
        ASSERT_TRUE(sim.start(arguments, &error)) << error.toStdString();
    }
    // Fills the gateway's JSON. `mqtt` and `line` are spliced in after an existing field, so each
    // must be empty or begin with a comma. `devices` is the bare contents of the devices array.
    // The line's serial port is always the simulator's.
    QByteArray config(const char* mqtt, const char* line, const char* devices) const {
        return QStringLiteral(R"({ "mqtt": { "client_id": "gw", "keepalive_s": 5 %1 },
                                   "lines": [ { "port": "%2" %3, "devices": [ %4 ] } ] })")
            .arg(QString::fromUtf8(mqtt), sim.device(), QString::fromUtf8(line), QString::fromUtf8(devices))
            .toUtf8();
    }
    // Starts with a comma so it can go straight into the `mqtt` slot of config().
    QByteArray port() const { return ", \"port\": " + QByteArray::number(broker.port()); }

    Broker broker;
    Recorder recorder;
    SimProcess sim;
    GatewayProcess gateway;
};

TEST_F(GatewayMqtt, AHangingNameLookupHoldsUpNeitherThePollsNorTheStop) {
    startBroker();
    startSim({});
    // The broker host is a "slow-" name, so the preloaded resolver holds its lookup for the delay
    // given to slowLookup.
    const QByteArray json =
        config((", \"host\": \"slow-broker.test\"" + port()).constData(), "",
               R"({ "device": 0, "polls": [ { "type": "D", "first": 0, "count": 1, "interval_ms": 50 } ] })");
    QString error;
    QElapsedTimer clock;
    // The clock starts before the gateway does, so its reading covers the whole 4000 ms lookup;
    // the check further down allows 500 ms of slack.
    clock.start();
    ASSERT_TRUE(gateway.start(json, &error, {}, slowLookup(4000))) << error.toStdString();
    // While the lookup hangs, the line is polled at its rhythm.
    ASSERT_TRUE(waitFor([&] { return counterOf(sim, "frames") >= 3; }, kWaitMs));
    // The poll interval is 50 ms, so about 20 polls would be expected in the one second measured.
    // Requiring 10 leaves half of that as margin.
    const int before = counterOf(sim, "frames");
    // A predicate that is never true makes waitFor a plain pause of the given length.
    waitFor([] { return false; }, 1000);
    const int after = counterOf(sim, "frames");
    // No status yet proves the measured second fell entirely inside the lookup.
    ASSERT_FALSE(recorder.last(topic("status")).has_value()) << "the lookup was over too soon to tell";
    EXPECT_GE(after - before, 10) << "polls in one second while the broker's name was being looked up";
    // Then the lookup ends and the gateway connects, not before.
    ASSERT_TRUE(waitFor([&] { return recorder.last(topic("status")) == "online"; }, kWaitMs))
        << gateway.standardError().toStdString();
    EXPECT_GE(clock.elapsed(), 3500);
    // The tests expect 0 from a clean SIGTERM exit and -1 after SIGKILL.
    EXPECT_EQ(gateway.signal(SIGTERM), 0);

    // Stopped while a lookup hangs: it ends at once, with exit code 0.
    ASSERT_TRUE(gateway.start(json, &error, {}, slowLookup(20000))) << error.toStdString();
    // The simulator's frame counter keeps running across gateway runs. The new baseline is taken
    // here so that three further frames prove this run is polling.
    const int frames = counterOf(sim, "frames");
    ASSERT_TRUE(waitFor([&] { return counterOf(sim, "frames") >= frames + 3; }, kWaitMs));
    EXPECT_EQ(gateway.signal(SIGTERM), 0) << gateway.standardError().toStdString();
}

// openssl, for the certificates of a test CA.
bool openssl(const QString& folder, const QStringList& arguments, QString* error) {
    // Runs openssl inside `folder`, so the relative key and certificate names land there. Output
    // is merged so any failure text includes stderr. A timeout or a nonzero exit fills `error`
    // with the command line and its output.
    QProcess process;
    process.setWorkingDirectory(folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), arguments);
    if (!process.waitForFinished(60000) || process.exitCode() != 0) {
        *error = QStringLiteral("openssl %1: %2")
                     .arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    return true;
}

// A CA, and a server certificate of it for `name` in <name>.pem / <name>.key.
bool makeCertificates(const QString& folder, const QStringList& names, QString* error) {
    // A fresh P-256 key for each request. -nodes leaves it unencrypted, so openssl never prompts
    // for a passphrase.
    const QStringList ec = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    // A self-signed CA valid for two days. Its CA:TRUE and keyCertSign extensions let it sign the
    // server certificates below.
    if (!openssl(folder,
                 QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec +
                     QStringList{
                         QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                         QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                         QStringLiteral("-subj"), QStringLiteral("/CN=Varnok test CA"),
                         QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                         QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")},
                 error)) {
        return false;
    }
    for (const QString& name : names) {
        // For "other.test" this writes other.test.ext holding "subjectAltName=DNS:other.test". It
        // is passed to the signing step so the certificate carries the name as a DNS subject
        // alternative name.
        QFile extensions(QDir(folder).filePath(name + QStringLiteral(".ext")));
        if (!extensions.open(QIODevice::WriteOnly)) {
            *error = QStringLiteral("cannot write %1").arg(extensions.fileName());
            return false;
        }
        extensions.write(("subjectAltName=DNS:" + name + "\n").toUtf8());
        extensions.close();
        // First a key and CSR for the name, then the CA signs it. -CAcreateserial creates the CA's
        // serial file on the first signing.
        if (!openssl(folder,
                     QStringList{QStringLiteral("req")} + ec +
                         QStringList{QStringLiteral("-keyout"), name + QStringLiteral(".key"),
                                     QStringLiteral("-out"), name + QStringLiteral(".csr"),
                                     QStringLiteral("-subj"), QStringLiteral("/CN=") + name},
                     error) ||
            !openssl(folder,
                     {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                      name + QStringLiteral(".csr"), QStringLiteral("-CA"), QStringLiteral("ca.pem"),
                      QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
                      QStringLiteral("-out"), name + QStringLiteral(".pem"), QStringLiteral("-days"),
                      QStringLiteral("2"), QStringLiteral("-extfile"), name + QStringLiteral(".ext")},
                     error)) {
            return false;
        }
    }
    return true;
}

TEST_F(GatewayMqtt, TlsChecksTheBrokersNameAsItWasGivenAfterTheLookup) {
    QTemporaryDir certificates;
    QString error;
    ASSERT_TRUE(makeCertificates(certificates.path(),
                                 {QStringLiteral("slow-broker.test"), QStringLiteral("other.test")}, &error))
        << error.toStdString();
    // Two TLS listeners: one with a certificate for the name the gateway uses, one for another name.
    const int right = freePort();
    const int wrong = freePort();
    const auto listener = [&](int port, const QString& name) {
        return QStringLiteral("listener %1 127.0.0.1\ncafile %2\ncertfile %3\nkeyfile %4\n")
            .arg(port)
            .arg(certificates.filePath(QStringLiteral("ca.pem")),
                 certificates.filePath(name + QStringLiteral(".pem")),
                 certificates.filePath(name + QStringLiteral(".key")));
    };
    startBroker(listener(right, QStringLiteral("slow-broker.test")) +
                listener(wrong, QStringLiteral("other.test")));
    startSim({});
    // Both gateways are told the same host, "slow-broker.test", and differ only in port and client
    // id. Whatever follows therefore turns only on the name in the presented certificate.
    const auto tls = [&](int port, const char* clientId) {
        return QStringLiteral(R"({ "mqtt": { "client_id": "%1", "host": "slow-broker.test", "port": %2,
                                             "tls": { "ca_file": "%3" } },
            "lines": [ { "port": "%4", "devices": [
              { "device": 0, "polls": [ { "type": "D", "first": 0, "count": 1, "interval_ms": 100 } ] } ] } ] })")
            .arg(QLatin1String(clientId))
            .arg(port)
            .arg(certificates.filePath(QStringLiteral("ca.pem")), sim.device())
            .toUtf8();
    };
    // A short 300 ms lookup delay, so the name still goes through the resolver before TLS starts.
    ASSERT_TRUE(gateway.start(tls(right, "gw"), &error, {}, slowLookup(300))) << error.toStdString();
    ASSERT_TRUE(waitFor([&] { return recorder.last(topic("status")) == "online"; }, kWaitMs))
        << gateway.standardError().toStdString();

    // The broker behind the same name shows a certificate for another name: refused, again and again.
    GatewayProcess misled;
    ASSERT_TRUE(misled.start(tls(wrong, "gw2"), &error, {}, slowLookup(300))) << error.toStdString();
    ASSERT_TRUE(waitFor(
        [&] { return misled.linesWith(QStringLiteral("cannot connect (A TLS error occurred.)")) > 0; },
        kWaitMs))
        << misled.standardError().toStdString();
    // Two more seconds after the first TLS error, to show that retries never get through either.
    waitFor([] { return false; }, 2000);
    EXPECT_FALSE(recorder.last("varnok/gw2/status").has_value()) << misled.standardError().toStdString();
    EXPECT_EQ(misled.linesWith(QStringLiteral("broker slow-broker.test:%1: connected").arg(wrong)), 0);
    EXPECT_EQ(misled.signal(SIGTERM), 0);
    EXPECT_EQ(gateway.signal(SIGTERM), 0);
}

TEST_F(GatewayMqtt, AWriteSentWhileTheGatewayIsAwayIsCarriedOutWhenItComesBack) {
    startBroker();
    startSim({});
    QString error;
    for (const bool persistent : {true, false}) {
        // The second round sets session_expiry_s to 0. The D10 poll runs once per minute, so its
        // first value only shows that the line has been polled.
        const QByteArray json =
            config((port() + (persistent ? "" : ", \"session_expiry_s\": 0")).constData(), "",
                   R"({ "device": 0, "writable": [ "D15" ],
                                            "polls": [ { "type": "D", "first": 10, "count": 1, "interval_ms": 60000 } ] })");
        // Cleared so that each round's result counts start from zero.
        recorder.clear();
        ASSERT_TRUE(gateway.start(json, &error)) << error.toStdString();
        ASSERT_TRUE(waitFor(
            [&] {
                return recorder.last(topic("status")) == "online" &&
                       recorder.last(topic("0/0/D10")).has_value();
            },
            kWaitMs));
        // The gateway vanishes; a write is sent meanwhile.
        EXPECT_EQ(gateway.signal(SIGKILL), -1);
        ASSERT_TRUE(waitFor([&] { return recorder.last(topic("status")) == "offline"; }, kWaitMs));
        // Each round uses its own value. In the clean round, 5555 must never reach D15; only the
        // later 6 may.
        const QByteArray value = persistent ? "4321" : "5555";
        ASSERT_TRUE(recorder.publish(topic("0/0/D15/set"), value));
        // Gives the broker time to take the write before the gateway comes back.
        waitFor([] { return false; }, 300);
        ASSERT_TRUE(gateway.start(json, &error)) << error.toStdString();
        ASSERT_TRUE(waitFor([&] { return recorder.last(topic("status")) == "online"; }, kWaitMs));
        if (persistent) {
            // The broker kept the session: the write comes and is carried out.
            ASSERT_TRUE(waitFor([&] { return recorder.count(topic("0/0/D15/result")) == 1; }, kWaitMs));
            EXPECT_EQ(recorder.last(topic("0/0/D15/result")), R"({"result":"0"})");
            EXPECT_EQ(sim.get(QStringLiteral("D"), 15), std::vector<int>{4321});
        } else {
            // A clean session: the write that came while it was away is gone. One sent now is carried out,
            // and is the only one.
            ASSERT_TRUE(waitFor([&] { return recorder.subscriptions() > 0; }, kWaitMs));
            waitFor([] { return false; }, 500);
            ASSERT_TRUE(recorder.publish(topic("0/0/D15/set"), "6"));
            ASSERT_TRUE(waitFor([&] { return recorder.count(topic("0/0/D15/result")) >= 1; }, kWaitMs));
            // A pause after the first result, so a second, late result (for example a queued 5555)
            // would still be counted.
            waitFor([] { return false; }, 300);
            EXPECT_EQ(recorder.count(topic("0/0/D15/result")), 1);
            EXPECT_EQ(sim.get(QStringLiteral("D"), 15), std::vector<int>{6});
        }
        EXPECT_EQ(gateway.signal(SIGTERM), 0);
    }
}

TEST_F(GatewayMqtt, AWriteWhoseMessageExpiryRunsOutBeforeItsLineIsFreeIsRefused) {
    startBroker();
    startSim({});
    QString error;
    // Device 9 is not simulated: a write to it holds the line for its whole timeout.
    ASSERT_TRUE(gateway.start(config(port().constData(), R"(, "timeout_ms": 3000, "offline_after": 1000)",
                                     R"({ "device": 0, "writable": [ "D15", "D16" ],
                    "polls": [ { "type": "D", "first": 10, "count": 1, "interval_ms": 60000 } ] },
                  { "device": 9, "writable": [ "D15" ],
                    "polls": [ { "type": "D", "first": 0, "count": 1, "interval_ms": 60000 } ] })"),
                              &error))
        << error.toStdString();
    ASSERT_TRUE(waitFor(
        [&] {
            // "silent" reaching 1 means device 9's first poll has gone unanswered.
            return recorder.last(topic("status")) == "online" &&
                   recorder.last(topic("0/0/D10")).has_value() && counterOf(sim, "silent") == 1;
        },
        kWaitMs));
    // The baseline is taken so a further rise shows the write to device 9 is now occupying the
    // line.
    const int silent = counterOf(sim, "silent");
    ASSERT_TRUE(recorder.publish(topic("0/9/D15/set"), "1"));
    // Once that write is on the line, two more for device 0, with a message expiry each (MQTT 5).
    ASSERT_TRUE(waitFor([&] { return counterOf(sim, "silent") > silent; }, kWaitMs));
    // Publishes with mosquitto_pub over MQTT 5 at QoS 1, attaching a message expiry interval to
    // the write.
    const auto publishExpiring = [&](const QByteArray& operand, const QByteArray& value, int expiryS) {
        QProcess pub;
        pub.setProcessChannelMode(QProcess::MergedChannels);
        pub.start(QStringLiteral("mosquitto_pub"),
                  {QStringLiteral("-V"), QStringLiteral("5"), QStringLiteral("-h"),
                   QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(broker.port()),
                   QStringLiteral("-q"), QStringLiteral("1"), QStringLiteral("-D"), QStringLiteral("publish"),
                   QStringLiteral("message-expiry-interval"), QString::number(expiryS), QStringLiteral("-t"),
                   QString::fromUtf8(topic("0/0/" + operand + "/set")), QStringLiteral("-m"),
                   QString::fromUtf8(value)});
        EXPECT_TRUE(pub.waitForFinished(20000));
        EXPECT_EQ(pub.exitCode(), 0) << pub.readAll().constData();
    };
    // D15's 1 s expiry runs out while device 9 holds the line. D16's 60 s expiry outlives the
    // wait, so only D16 is carried out.
    publishExpiring("D15", "77", 1);
    publishExpiring("D16", "88", 60);
    // D16 runs only after the line is free, so its result shows that the device 9 and D15 outcomes
    // are already in.
    ASSERT_TRUE(waitFor([&] { return recorder.count(topic("0/0/D16/result")) == 1; }, kWaitMs));
    EXPECT_EQ(recorder.last(topic("0/9/D15/result")),
              R"({"result":"30","reason":"no reply within the timeout"})");
    EXPECT_EQ(
        recorder.last(topic("0/0/D15/result")),
        R"({"result":"refused","reason":"expired: its message expiry interval ran out before the line was free"})");
    EXPECT_EQ(recorder.last(topic("0/0/D16/result")), R"({"result":"0"})");
    EXPECT_EQ(sim.get(QStringLiteral("D"), 15), std::vector<int>{0}) << "the stale write never ran";
    EXPECT_EQ(sim.get(QStringLiteral("D"), 16), std::vector<int>{88});
    EXPECT_EQ(gateway.signal(SIGTERM), 0);
}

} // namespace
