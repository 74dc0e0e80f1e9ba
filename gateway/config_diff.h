#pragma once
// What a reload changes: the running configuration against a new one, compared as JSON, section by section
// and line by line. Pure.
//
// - A top-level section ("mqtt", "http", and any section added later) has changed when its JSON differs, or
//   when it appears or goes.
// - Lines are matched by their topic level (name, else index). A line whose JSON is the same is kept as it
//   runs; one whose JSON differs is restarted; the others are added or removed.
// - Retained topics that the old configuration publishes and the new one does not are to be cleared.

#include "gateway/gateway_config.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

namespace varnok::gateway {

struct ConfigDiff {
    struct Pair {
        int before = -1; // index in the running configuration's lines
        int after = -1;  // index in the new one's
    };
    QSet<QString> changedSections; // top-level keys other than "lines"
    QList<Pair> kept;              // same level, same JSON
    QList<Pair> restarted;         // same level, other JSON
    QList<int> removed;            // indices before
    QList<int> added;              // indices after

    bool sectionChanged(const QString& name) const { return changedSections.contains(name); }
    bool linesChanged() const { return !restarted.isEmpty() || !removed.isEmpty() || !added.isEmpty(); }
};

ConfigDiff diffConfigs(const QJsonObject& before, const QJsonObject& after);

// Every retained topic a configuration publishes: the gateway's status, each device's status and each
// polled operand's value.
QSet<QByteArray> retainedTopics(const GatewayConfig& config);

} // namespace varnok::gateway
