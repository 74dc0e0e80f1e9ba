// What a reload changes: sections and lines compared as JSON, and the retained topics left behind.

#include "gateway/config_diff.h"
#include "gateway/gateway_config.h"

#include <gtest/gtest.h>

using namespace varnok::gateway;

namespace {

GatewayConfig parsed(const QByteArray& json) {
    const ConfigResult result = parseConfig(json);
    // A parse error fails the test without stopping it; the configuration is returned anyway so
    // later checks still run.
    EXPECT_TRUE(result.errors.isEmpty()) << result.errors.join(QLatin1Char('\n')).toStdString();
    return result.config;
}

// A line on `port` with device 0 polling D10 to D10 + count - 1 every `interval` ms.
QByteArray line(const char* name, const char* port, int count = 2, int interval = 100) {
    // A null name leaves the name key out, which gives an unnamed line.
    const QByteArray named = name ? QByteArrayLiteral("\"name\": \"") + name + "\", " : QByteArray();
    return "{" + named + "\"port\": \"" + port +
           "\", \"devices\": [{\"device\": 0, \"polls\": [{\"type\": \"D\", \"first\": 10, \"count\": " +
           QByteArray::number(count) + ", \"interval_ms\": " + QByteArray::number(interval) + "}]}]}";
}

QByteArray config(const QList<QByteArray>& lines, const char* mqtt = "", const char* more = "") {
    // mqtt is spliced inside the mqtt object and more after it, so both must begin with a comma,
    // e.g. ", \"keepalive_s\": 30".
    QByteArray json =
        QByteArrayLiteral("{\"mqtt\": {\"client_id\": \"gw\"") + mqtt + "}" + more + ", \"lines\": [";
    for (int i = 0; i < lines.size(); ++i) {
        json += (i > 0 ? ", " : "") + lines[i];
    }
    return json + "]}";
}

QList<std::pair<int, int>> pairs(const QList<ConfigDiff::Pair>& list) {
    QList<std::pair<int, int>> out;
    for (const ConfigDiff::Pair& p : list) {
        // Flattens each Pair into a plain before/after index pair that EXPECT_EQ can compare and
        // print.
        out.append({p.before, p.after});
    }
    return out;
}

TEST(ConfigDiff, LinesAreMatchedByTheirLevelAndComparedAsJson) {
    const GatewayConfig before =
        parsed(config({line("a", "/dev/ttyS0"), line("b", "/dev/ttyS1"), line("c", "/dev/ttyS2")}));
    // "a" moves but is the same, "b" polls more, "c" goes, "d" comes.
    const GatewayConfig after =
        parsed(config({line("d", "/dev/ttyS3"), line("b", "/dev/ttyS1", 3), line("a", "/dev/ttyS0")}));
    const ConfigDiff diff = diffConfigs(before.json, after.json);
    // a sits at 0 before and at 2 after with equal JSON, so it is kept as {0, 2}. b is at 1 in
    // both but polls 3 operands, so it is restarted as {1, 1}. c at index 2 is removed, and d at
    // index 0 is added.
    EXPECT_EQ(pairs(diff.kept), (QList<std::pair<int, int>>{{0, 2}}));
    EXPECT_EQ(pairs(diff.restarted), (QList<std::pair<int, int>>{{1, 1}}));
    EXPECT_EQ(diff.removed, QList<int>{2});
    EXPECT_EQ(diff.added, QList<int>{0});
    EXPECT_TRUE(diff.changedSections.isEmpty());
    EXPECT_TRUE(diff.linesChanged());
}

TEST(ConfigDiff, AnUnnamedLineIsKnownByItsIndex) {
    // The unnamed line at index 1 is another line once a line in front of it goes.
    const GatewayConfig before = parsed(config({line("a", "/dev/ttyS0"), line(nullptr, "/dev/ttyS1")}));
    const GatewayConfig after = parsed(config({line(nullptr, "/dev/ttyS1")}));
    const ConfigDiff diff = diffConfigs(before.json, after.json);
    EXPECT_TRUE(diff.kept.isEmpty());
    EXPECT_TRUE(diff.restarted.isEmpty());
    // Named a at 0 goes. The unnamed line at index 1 before is not matched with the unnamed line
    // at index 0 after, so both old indices are removed and new index 0 is added.
    EXPECT_EQ(diff.removed, (QList<int>{0, 1}));
    EXPECT_EQ(diff.added, QList<int>{0});
}

TEST(ConfigDiff, SectionsChangeWhenTheirJsonDoesOrWhenTheyComeOrGo) {
    const QList<QByteArray> lines{line("a", "/dev/ttyS0")};
    const GatewayConfig plain = parsed(config(lines));
    // Identical JSON gives no line change and no changed section.
    EXPECT_FALSE(diffConfigs(plain.json, plain.json).linesChanged());
    EXPECT_TRUE(diffConfigs(plain.json, plain.json).changedSections.isEmpty());

    const GatewayConfig keepalive = parsed(config(lines, ", \"keepalive_s\": 30"));
    // One extra key inside mqtt marks only that section.
    EXPECT_EQ(diffConfigs(plain.json, keepalive.json).changedSections, QSet<QString>{QStringLiteral("mqtt")});

    const GatewayConfig http = parsed(config(lines, "", ", \"http\": {\"listen\": \"127.0.0.1:8080\"}"));
    EXPECT_EQ(diffConfigs(plain.json, http.json).changedSections, QSet<QString>{QStringLiteral("http")});
    // A section present on one side only counts as changed in either direction, and it does not
    // change the lines.
    EXPECT_EQ(diffConfigs(http.json, plain.json).changedSections, QSet<QString>{QStringLiteral("http")});
    EXPECT_FALSE(diffConfigs(plain.json, http.json).linesChanged());

    // A section this build does not know yet joins in the same way.
    QJsonObject later = plain.json;
    // Inserted straight into the parsed JSON, so the comparison works on any top-level key and not
    // only on those the parser fills.
    later.insert(QStringLiteral("modbus"), QJsonObject{{QStringLiteral("listen"), QStringLiteral("x")}});
    EXPECT_EQ(diffConfigs(plain.json, later).changedSections, QSet<QString>{QStringLiteral("modbus")});
}

TEST(ConfigDiff, RetainedTopicsOfRemovedDevicesAndOperandsAreTheDifference) {
    const GatewayConfig before = parsed(config({line("a", "/dev/ttyS0", 4), line("b", "/dev/ttyS1")}));
    const GatewayConfig after = parsed(config({line("a", "/dev/ttyS0", 2)}));
    // Topics retained under the old configuration that the new one no longer produces. a shrinks
    // from four operands to two, so D12 and D13 go. b goes entirely: its status, D10 and D11.
    const QSet<QByteArray> stale = retainedTopics(before) - retainedTopics(after);
    EXPECT_EQ(stale, (QSet<QByteArray>{"varnok/gw/a/0/D12", "varnok/gw/a/0/D13", "varnok/gw/b/0/status",
                                       "varnok/gw/b/0/D10", "varnok/gw/b/0/D11"}));
    // The gateway's own status topic is among what the new configuration retains.
    EXPECT_TRUE(retainedTopics(after).contains("varnok/gw/status"));

    // The gateway's own level moves: everything of the old one is left behind.
    const GatewayConfig moved = parsed(config({line("a", "/dev/ttyS0", 2)}, ", \"base_topic\": \"plant\""));
    const QSet<QByteArray> left = retainedTopics(after) - retainedTopics(moved);
    // With base_topic "plant", no topic under the old prefix survives, so the whole old set is
    // left behind.
    EXPECT_EQ(left, retainedTopics(after));
}

} // namespace
