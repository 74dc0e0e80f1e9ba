/*
 * Compares a running configuration with a new one as JSON to decide what a reload touches, and
 * lists the retained topics a configuration publishes. diffConfigs merges the top-level keys of
 * both objects except "lines" and marks a section changed when its two values differ. Lines are
 * paired by level through linesOf, then sorted by index into kept, restarted, removed and added.
 * retainedTopics rebuilds topic strings from the gateway, line and device levels, operand names
 * and tag names.
 */
#include "gateway/config_diff.h"

#include "gateway/operands.h"

#include <QJsonArray>
#include <QJsonValue>

namespace varnok::gateway {

namespace {

// Each line's level (its name, else its index) with its JSON.
QList<std::pair<QString, QJsonValue>> linesOf(const QJsonObject& root) {
    // A "name" that is not a string, or an entry that is not an object, falls back to the index:
    // an unnamed third line gets level "2".
    QList<std::pair<QString, QJsonValue>> out;
    const QJsonArray lines = root.value(QLatin1String("lines")).toArray();
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QJsonValue name = lines[i].toObject().value(QLatin1String("name"));
        out.append({name.isString() ? name.toString() : QString::number(i), lines[i]});
    }
    return out;
}

} // namespace

ConfigDiff diffConfigs(const QJsonObject& before, const QJsonObject& after) {
    ConfigDiff diff;
    QSet<QString> sections;
    // The set removes duplicates, so a key found on only one side is still compared once.
    for (const QString& key : before.keys() + after.keys()) {
        if (key != QLatin1String("lines")) {
            sections.insert(key);
        }
    }
    for (const QString& section : sections) {
        // A missing key reads as an undefined value, so a section that appears or goes counts as
        // changed.
        if (before.value(section) != after.value(section)) {
            diff.changedSections.insert(section);
        }
    }

    const auto old = linesOf(before);
    const auto now = linesOf(after);
    QList<bool> matched(now.size(), false);
    for (int b = 0; b < old.size(); ++b) {
        int a = 0;
        // An old line pairs with the first new line of the same level; a later new line with that
        // level stays unmatched.
        while (a < now.size() && now[a].first != old[b].first) {
            ++a;
        }
        if (a == now.size()) {
            diff.removed << b;
            continue;
        }
        // Marking the new line as claimed keeps it out of the added list below.
        matched[a] = true;
        (old[b].second == now[a].second ? diff.kept : diff.restarted) << ConfigDiff::Pair{b, a};
    }
    for (int a = 0; a < now.size(); ++a) {
        if (!matched[a]) {
            diff.added << a;
        }
    }
    return diff;
}

QSet<QByteArray> retainedTopics(const GatewayConfig& config) {
    QSet<QByteArray> topics;
    const QString gateway = config.mqtt.baseTopic + QLatin1Char('/') + config.mqtt.clientId;
    topics.insert((gateway + QStringLiteral("/status")).toUtf8());
    for (int l = 0; l < config.lines.size(); ++l) {
        for (const DeviceConfig& device : config.lines[l].devices) {
            const QString prefix = gateway + QLatin1Char('/') + lineLevel(config, l) + QLatin1Char('/') +
                                   deviceLevel(device) + QLatin1Char('/');
            topics.insert((prefix + QStringLiteral("status")).toUtf8());
            for (const PollConfig& poll : device.polls) {
                // Each operand from first to first + count - 1 gets its own topic: first 10 with
                // count 3 gives operands 10, 11 and 12; a count of 0 or less gives none.
                for (int k = 0; k < poll.count; ++k) {
                    topics.insert((prefix + operandName(poll.type, poll.first + k)).toUtf8());
                }
            }
            // Tag topics are retained as well, beside the polled operands.
            for (const TagConfig& tag : device.tags) {
                topics.insert((prefix + QStringLiteral("tag/") + tag.name).toUtf8());
            }
        }
    }
    return topics;
}

} // namespace varnok::gateway
