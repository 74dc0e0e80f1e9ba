// A soak of the client against idec-sim with replies held back longer than the client's timeout and some
// lost: many reads and writes of the same shapes on two devices, one after the other.
//
// What must hold:
//   - every request finishes, with Success or Timeout and nothing else;
//   - every successful read carries exactly the values the simulator holds for its own operands, never
//     those of another request (a model of the memory: acknowledged writes are applied; after a write that
//     timed out, whose effect is unknown, the model takes those words from the simulator again);
//   - the frames the simulator counted are the attempts the client counted.
// VARNOK_SOAK_REQUESTS sets the number of requests (default 1000); scripts/soak.sh runs 10,000.

#include "recording_host.h"
#include "sim_process.h"

#include <varnok/client.h>

#include <gtest/gtest.h>

#include <map>
#include <random>

using namespace varnok;
using varnok::test::SimProcess;
using varnok::test::waitFor;

namespace {

constexpr int kTimeoutMs = 100;
constexpr int kDelayMs = 150; // longer than the timeout, shorter than the timeout and the silence after it
constexpr int kWords = 200;
const int kDevices[] = {0, 5};

TEST(ClientSoak, LateRepliesNeverAnswerAnotherRequest) {
    const int requests = qEnvironmentVariableIsSet("VARNOK_SOAK_REQUESTS")
                             ? qEnvironmentVariableIntValue("VARNOK_SOAK_REQUESTS")
                             : 1000;
    SimProcess sim;
    QString error;
    ASSERT_TRUE(sim.start({QStringLiteral("--devices"), QStringLiteral("0,5"), QStringLiteral("--delay"),
                           QStringLiteral("0.02"), QStringLiteral("--delay-ms"), QString::number(kDelayMs),
                           QStringLiteral("--drop"), QStringLiteral("0.01"), QStringLiteral("--seed"),
                           QStringLiteral("17")},
                          &error))
        << error.toStdString();

    std::mt19937 rng(4242);
    std::map<std::pair<int, int>, int> model;
    for (const int device : kDevices) {
        QStringList set{QStringLiteral("set"), QStringLiteral("%1:D").arg(device), QStringLiteral("0")};
        for (int i = 0; i < kWords; ++i) {
            const int value = (device * 1000 + i * 7) % 65536;
            set << QString::number(value);
            model[{device, i}] = value;
        }
        ASSERT_TRUE(sim.command(set.join(QLatin1Char(' '))).startsWith(QLatin1String("ok")));
    }

    Client client;
    client.setPortName(sim.device());
    client.setTimeout(kTimeoutMs);
    client.setRetries(0); // every held-back reply ends its request: the next one is exposed to it
    ASSERT_TRUE(client.open());

    int successes = 0;
    int timeouts = 0;
    int mismatches = 0;
    long long attempts = 0;
    for (int n = 0; n < requests; ++n) {
        const int device = kDevices[rng() % 2];
        const int count = 1 + int(rng() % 4); // few shapes: late replies of the same shape are common
        const int first = int(rng() % (kWords - count));
        const bool write = rng() % 4 == 0;
        QList<int> values;
        if (write) {
            for (int i = 0; i < count; ++i) {
                values << int(rng() % 65536);
            }
        }
        Reply* reply = write ? client.write(device, QStringLiteral("D"), first, values)
                             : client.read(device, QStringLiteral("D"), first, count);
        ASSERT_TRUE(waitFor([reply] { return reply->isFinished(); }, 10000)) << "request " << n;
        attempts += reply->attempts();
        if (reply->result() == Reply::Success) {
            ++successes;
            for (int i = 0; i < count; ++i) {
                if (write) {
                    model[{device, first + i}] = values[i];
                } else if (reply->values().value(i, -1) != model[{device, first + i}]) {
                    ++mismatches;
                }
            }
        } else {
            ASSERT_EQ(reply->result(), Reply::Timeout) << reply->errorString().toStdString();
            ++timeouts;
            if (write) {
                const std::vector<int> now = sim.get(QStringLiteral("%1:D").arg(device), first, count);
                ASSERT_EQ(int(now.size()), count);
                for (int i = 0; i < count; ++i) {
                    model[{device, first + i}] = now[std::size_t(i)];
                }
            }
        }
        delete reply;
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(successes + timeouts, requests);
    EXPECT_GT(successes, requests * 9 / 10);

    const QString stats = sim.command(QStringLiteral("stats"));
    const qsizetype at = stats.indexOf(QLatin1String("frames="));
    ASSERT_GE(at, 0);
    EXPECT_EQ(stats.mid(at + 7).section(QLatin1Char(' '), 0, 0).toLongLong(), attempts);
}

} // namespace
