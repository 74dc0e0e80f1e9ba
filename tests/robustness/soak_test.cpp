// A soak against idec-sim over a pseudo-terminal: many reads and writes of every data type family, with a
// small share of injected faults (lost replies, wrong block check codes, replies in pieces, noise before
// the reply, error replies of every code).
//
// What must hold:
//   - every accepted request ends (ReplyIdecBusy "0") within OverTime plus a margin;
//   - every result code is one the faults can explain, and every event carries the request's reference,
//     device and data type;
//   - every read that reports "0" carries exactly the values the simulator holds (a model of its memory:
//     every write acknowledged with "0" is applied to the model; after any other outcome of a write, whose
//     effect is unknown - a lost reply may follow a write that was carried out - the model forgets those
//     words and takes them from the simulator again);
//   - every write acknowledged with "0" is in the simulator's memory;
//   - memory use and open file descriptors stay flat after a warm-up.
// VARNOK_SOAK_REQUESTS sets the number of requests (default 1000); scripts/soak.sh runs 10,000.

#include <varnok/idec_driver.h>

#include "core/idec_interface.h"
#include "recording_host.h"
#include "sim_process.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>

using namespace varnok;
using varnok::test::RecordingHost;
using varnok::test::SimProcess;
using varnok::test::waitFor;

#if defined(__SANITIZE_ADDRESS__)
#define VARNOK_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNOK_UNDER_ASAN 1
#endif
#endif

namespace {

constexpr int kOverTimeMs = 100;
constexpr int kEndMarginMs = 3000;
const int kDevices[] = {0, 7};

long residentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').value(0).toLong();
        }
    }
    return -1;
}

int openDescriptors() {
    return static_cast<int>(
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::System).size());
}

// The data type families.
enum class Family { Word, Extended, Bit };
struct TypeInfo {
    const char* letter; // as the host gives it
    char area;          // the simulator's word area
    Family family;
    bool decimal; // "W": four decimal digits, values 0 to 9999
};
const TypeInfo kTypes[] = {
    {"W", 'W', Family::Word, true},      {"X", 'X', Family::Word, false}, {"Y", 'Y', Family::Word, false},
    {"M", 'M', Family::Word, false},     {"O", 'O', Family::Word, false}, {"R", 'R', Family::Word, false},
    {"D", 'D', Family::Word, false},     {"T", 'T', Family::Word, false}, {"C", 'C', Family::Word, false},
    {"c", 'c', Family::Word, false},     {"t", 't', Family::Word, false}, {"L", 'L', Family::Word, false},
    {"D", 'D', Family::Extended, false}, {"x", 'X', Family::Bit, false},  {"y", 'Y', Family::Bit, false},
    {"m", 'M', Family::Bit, false},      {"o", 'O', Family::Bit, false},  {"r", 'R', Family::Bit, false},
    {"I", 'X', Family::Word, false},     {"Q", 'Y', Family::Word, false}, {"i", 'X', Family::Bit, false},
    {"q", 'Y', Family::Bit, false},
};
constexpr int kPlainTypes = 18; // the first 18 are read and written; the aliases only written

struct Op {
    bool write = false;
    const TypeInfo* type = nullptr;
    int device = 0;
    int operand = 0; // as sent: the bit number for bits, the register number for extended
    int count = 1;
    std::vector<int> values; // writes: one per word (bits: one 0 or 1)
};

class Soak : public ::testing::Test {
protected:
    void SetUp() override {
        const QByteArray env = qgetenv("VARNOK_SOAK_REQUESTS");
        requests = env.isEmpty() ? 1000 : env.toInt();
        const QByteArray seedEnv = qgetenv("VARNOK_SOAK_SEED");
        seed = seedEnv.isEmpty() ? 1 : seedEnv.toUInt();
        ASSERT_GT(requests, 0);
        ASSERT_TRUE(dir.isValid());
    }
    void TearDown() override {
        delete driver;
        sim.stop();
        ::unsetenv("VARNOK_COM1");
    }

    // The model of the simulator's memory, by device, area and word; missing words are taken from it.
    std::map<std::tuple<int, char, int>, int> model;

    int modelWord(int device, char area, int word) {
        const auto key = std::make_tuple(device, area, word);
        auto it = model.find(key);
        if (it == model.end()) {
            const std::vector<int> got =
                sim.get(QStringLiteral("%1:%2").arg(device).arg(QLatin1Char(area)), word);
            EXPECT_EQ(got.size(), 1u) << "the simulator did not answer get";
            it = model.emplace(key, got.empty() ? -1 : got[0]).first;
        }
        return it->second;
    }
    // The value a read of one operand gives, from the model.
    int modelValue(const Op& op, int k) {
        switch (op.type->family) {
        case Family::Bit:
            return (modelWord(op.device, op.type->area, (op.operand + k) / 16) >> ((op.operand + k) % 16)) &
                   1;
        default:
            return modelWord(op.device, op.type->area, op.operand + k);
        }
    }
    void applyWrite(const Op& op) {
        if (op.type->family == Family::Bit) {
            const int word = modelWord(op.device, op.type->area, op.operand / 16);
            const int bit = 1 << (op.operand % 16);
            model[std::make_tuple(op.device, op.type->area, op.operand / 16)] =
                op.values[0] != 0 ? (word | bit) : (word & ~bit);
            return;
        }
        for (int k = 0; k < op.count; ++k) {
            model[std::make_tuple(op.device, op.type->area, op.operand + k)] = op.values[size_t(k)];
        }
    }
    void forget(const Op& op) {
        const int first = op.type->family == Family::Bit ? op.operand / 16 : op.operand;
        const int last = op.type->family == Family::Bit ? op.operand / 16 : op.operand + op.count - 1;
        for (int w = first; w <= last; ++w) {
            model.erase(std::make_tuple(op.device, op.type->area, w));
        }
    }
    // What the simulator holds for the operands of the op, read through its control interface.
    std::vector<int> simValues(const Op& op) {
        const char letter =
            op.type->family == Family::Bit ? char(std::tolower(op.type->area)) : op.type->area;
        const QString target = QStringLiteral("%1:%2").arg(op.device).arg(QLatin1Char(letter));
        return sim.get(target, op.operand, op.type->family == Family::Bit ? 1 : op.count);
    }

    Op randomOp(std::mt19937& rng) {
        auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
        Op op;
        op.write = pick(0, 1) == 1;
        op.type = &kTypes[op.write ? pick(0, int(std::size(kTypes)) - 1) : pick(0, kPlainTypes - 1)];
        op.device = kDevices[pick(0, 1)];
        // Mostly short requests in a small window, so that reads meet earlier writes; now and then long ones.
        op.count = pick(0, 19) == 0 ? pick(9, 100) : pick(1, 8);
        switch (op.type->family) {
        case Family::Word:
            op.operand = pick(0, 199);
            break;
        case Family::Extended:
            op.operand = 10000 + pick(0, 199);
            break;
        case Family::Bit:
            op.operand = pick(0, 200 * 16 - 1);
            op.count = 1;
            break;
        }
        if (op.write) {
            const int words = op.type->family == Family::Bit ? 1 : op.count;
            for (int k = 0; k < words; ++k) {
                op.values.push_back(op.type->family == Family::Bit ? pick(0, 1)
                                    : op.type->decimal             ? pick(0, 9999)
                                                                   : pick(0, 65535));
            }
        }
        return op;
    }

    QTemporaryDir dir;
    SimProcess sim;
    RecordingHost host;
    Idec_driver* driver = nullptr;
    int requests = 1000;
    unsigned seed = 1;
};

TEST_F(Soak, EveryRequestEndsAndEveryGoodReadMatchesTheSimulator) {
    const QString link = dir.filePath(QStringLiteral("plc"));
    QString error;
    // About 5% of the requests meet a fault: 0.5% lost replies, 1.25% wrong block check codes, 1.25% replies
    // in 2 to 5 pieces, 1% noise before the reply, 1% error replies (codes 06, 07, 08 and 99 in turn).
    ASSERT_TRUE(sim.start({"--link",      link,     "--devices",     "0,7",
                           "--read-only", "",       "--seed",        QString::number(seed),
                           "--drop",      "0.005",  "--corrupt-bcc", "0.0125",
                           "--split",     "0.0125", "--split-ms",    "3",
                           "--noise",     "0.01",   "--error",       "0.01"},
                          &error))
        << error.toStdString();
    ::setenv("VARNOK_COM1", QFile::encodeName(link).constData(), 1);

    driver = new Idec_driver(&host);
    driver->setEventSink(&host);
    driver->setOverTime(QString::number(kOverTimeMs));
    driver->setBeepenabled(false);
    QString openError;
    driver->Open_Port(QStringLiteral("1"), openError);
    ASSERT_EQ(openError, QStringLiteral("0"));

    struct Raised {
        int id;
        QStringList args;
    };
    std::vector<Raised> raised;
    host.onEvent = [&](int id, const QStringList& args) { raised.push_back({id, args}); };

    std::mt19937 rng(seed);
    std::map<QString, int> codes; // result code (or "none") -> count
    int lateEvents = 0;
    int goodReads = 0;
    int goodWrites = 0;
    qint64 longestBusyMs = 0;
    bool alias = false; // the last accepted write used I, i, Q or q
    const char* const errorCodes[] = {"06", "07", "08", "99"};
    const int warmUp = std::max(100, requests / 10);
    long rssAfterWarmUp = 0;
    int fdsAfterWarmUp = 0;
    QElapsedTimer total;
    total.start();

    for (int i = 0; i < requests; ++i) {
        if (i % std::max(1, requests / 8) == 0) {
            ASSERT_EQ(sim.command(QStringLiteral("fault error-code %1")
                                      .arg(QLatin1String(errorCodes[(i / std::max(1, requests / 8)) % 4]))),
                      QStringLiteral("ok"));
        }
        if (i == warmUp) {
            rssAfterWarmUp = residentKiB();
            fdsAfterWarmUp = openDescriptors();
        }
        const Op op = randomOp(rng);
        const QString ref = QStringLiteral("S%1").arg(i);
        QString r = ref, device = QString::number(op.device), type = QString::fromLatin1(op.type->letter),
                operand = QString::number(op.operand), count = QString::number(op.count);
        raised.clear();
        host.clear();
        QElapsedTimer busy;
        busy.start();
        if (op.write) {
            QString data;
            for (int v : op.values) {
                data += QStringLiteral("%1").arg(v, 5, 10, QLatin1Char('0'));
            }
            driver->IdecWrite(r, device, type, operand, data, count);
        } else {
            driver->IdecRead(r, device, type, operand, count);
        }
        ASSERT_FALSE(raised.empty());
        ASSERT_EQ(raised[0].args, QStringList{QStringLiteral("1")})
            << "request " << i << " not accepted: " << raised[0].args.join('|').toStdString();
        if (op.write) {
            alias = type != QString::fromLatin1(op.type->letter); // written back as X x Y y
        }

        auto ended = [&] {
            for (const Raised& e : raised) {
                if (e.id == eventid::ReplyIdecBusy && e.args == QStringList{QStringLiteral("0")}) {
                    return true;
                }
            }
            return false;
        };
        ASSERT_TRUE(waitFor(ended, kOverTimeMs + kEndMarginMs)) << "request " << i << " never ended";
        longestBusyMs = std::max(longestBusyMs, busy.elapsed());

        // The result: at most one event besides the two busy events, carrying this request's identity.
        QString code = QStringLiteral("none");
        QString plcData;
        int results = 0;
        for (const Raised& e : raised) {
            if (e.id == eventid::ReplyIdecBusy) {
                continue;
            }
            ++results;
            ASSERT_EQ(e.id, op.write ? eventid::ReplyIdecWrite : eventid::ReplyIdecRead) << "request " << i;
            ASSERT_EQ(e.args[0], ref);
            code = e.args.back();
            ASSERT_EQ(e.args[1], QString::number(op.device)) << "request " << i;
            QString expectedType =
                QString::fromLatin1(op.type->family == Family::Extended ? "A" : op.type->letter);
            if (!op.write && alias) {
                expectedType = expectedType == QLatin1String("X")   ? QStringLiteral("I")
                               : expectedType == QLatin1String("x") ? QStringLiteral("i")
                               : expectedType == QLatin1String("Y") ? QStringLiteral("Q")
                               : expectedType == QLatin1String("y") ? QStringLiteral("q")
                                                                    : expectedType;
            }
            ASSERT_EQ(e.args[2], expectedType) << "request " << i;
            if (!op.write) {
                plcData = e.args[3];
            }
        }
        ASSERT_LE(results, 1) << "request " << i;
        codes[code] += 1;
        static const QStringList readCodes{"0", "19", "23", "24", "25", "27", "29", "none"};
        static const QStringList writeCodes{"0", "18", "20", "21", "22", "26", "30", "none"};
        ASSERT_TRUE((op.write ? writeCodes : readCodes).contains(code))
            << "request " << i << " ended with " << code.toStdString();

        if (code == QLatin1String("29") || code == QLatin1String("30")) {
            // A lost reply, or one too slow for OverTime: let whatever is still coming arrive before the next
            // request, so that it cannot be taken as that request's reply.
            const size_t before = raised.size();
            waitFor([] { return false; }, 5 * kOverTimeMs);
            lateEvents += int(raised.size() - before);
        }

        if (op.write) {
            if (code == QLatin1String("0")) {
                ++goodWrites;
                applyWrite(op);
                const std::vector<int> held = simValues(op);
                std::vector<int> expected;
                for (int k = 0; k < int(held.size()); ++k) {
                    expected.push_back(modelValue(op, k));
                }
                ASSERT_EQ(held, expected) << "request " << i << ": acknowledged write not in the simulator";
            } else {
                forget(op);
            }
        } else if (code == QLatin1String("0")) {
            ++goodReads;
            ASSERT_EQ(plcData.size(), 5 * op.count) << "request " << i;
            for (int k = 0; k < op.count; ++k) {
                ASSERT_EQ(plcData.mid(5 * k, 5).toInt(), modelValue(op, k))
                    << "request " << i << " value " << k << " of " << plcData.toStdString();
            }
        } else if (code != QLatin1String("none")) {
            ASSERT_EQ(plcData, QStringLiteral("   -1")) << "request " << i;
        }
    }

    // The model agrees with the simulator at the end, word by word.
    int compared = 0;
    for (const auto& [key, value] : model) {
        const auto& [dev, area, word] = key;
        const std::vector<int> held = sim.get(QStringLiteral("%1:%2").arg(dev).arg(QLatin1Char(area)), word);
        ASSERT_EQ(held, std::vector<int>{value}) << dev << ":" << area << word;
        ++compared;
    }

    const long rssAtEnd = residentKiB();
    const int fdsAtEnd = openDescriptors();
    std::cout << "soak: " << requests << " requests in " << total.elapsed() << " ms; " << goodReads
              << " good reads, " << goodWrites << " good writes; outcomes:";
    for (const auto& [code, n] : codes) {
        std::cout << " " << code.toStdString() << "=" << n;
    }
    std::cout << "; late events " << lateEvents << "; longest busy " << longestBusyMs << " ms; " << compared
              << " model words checked; RSS " << rssAfterWarmUp << " -> " << rssAtEnd << " KiB; fds "
              << fdsAfterWarmUp << " -> " << fdsAtEnd << "\n"
              << "soak: simulator " << sim.command(QStringLiteral("stats")).toStdString() << std::endl;

    if (requests > warmUp) {
        EXPECT_EQ(fdsAtEnd, fdsAfterWarmUp) << "open file descriptors grew";
#ifndef VARNOK_UNDER_ASAN
        // Freed memory is held back by AddressSanitizer's quarantine, so only a plain build measures this.
        EXPECT_LT(rssAtEnd - rssAfterWarmUp, 4096)
            << "resident memory grew by " << rssAtEnd - rssAfterWarmUp << " KiB after the warm-up";
#endif
    }
    EXPECT_GT(goodReads, 0);
    EXPECT_GT(goodWrites, 0);
}

} // namespace
