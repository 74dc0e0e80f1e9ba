// Statistics per device, and the line trace (the varnok.line logging category, and a file if asked for).

#include "client/client_p.h"

#include "core/line_trace.h"

#include <QMetaEnum>

namespace varnok {

// Caches a pointer to the last device's entry, so a run of calls for one device skips the map
// lookup; a device not yet seen gets a default-constructed entry from operator[]. The null check
// lets resetStatistics drop the cache along with the map.
DeviceStatistics& ClientPrivate::stats(int device) {
    if (device != lastStatsDevice || lastStats == nullptr) {
        lastStats = &statistics[device];
        lastStatsDevice = device;
    }
    return *lastStats;
}

bool ClientPrivate::lcTraceEnabled() {
    return lcLine().isDebugEnabled();
}

void ClientPrivate::trace(char direction, QByteArrayView bytes) {
    if (!tracing()) {
        return;
    }
    // Milliseconds since the clock started, three decimals, right-aligned in ten columns: 1234567
    // ns elapsed gives "     1.235"; an invalid clock shows 0.000.
    const QString text = QStringLiteral("%1 %2 %3")
                             .arg(double(clock.isValid() ? clock.nsecsElapsed() : 0) / 1e6, 10, 'f', 3)
                             .arg(QLatin1Char(direction))
                             .arg(readableBytes(bytes));
    if (lcTraceEnabled()) {
        qCDebug(lcLine).noquote() << text;
    }
    if (traceFile.isOpen()) {
        // Flushed after every line, so the file already holds each line written even if the
        // program stops.
        traceFile.write(text.toUtf8() + '\n');
        traceFile.flush();
    }
}

void ClientPrivate::traceNote(const QString& note) {
    if (!tracing()) {
        return;
    }
    const QString text = QStringLiteral("%1 # %2")
                             .arg(double(clock.isValid() ? clock.nsecsElapsed() : 0) / 1e6, 10, 'f', 3)
                             .arg(note);
    if (lcTraceEnabled()) {
        qCDebug(lcLine).noquote() << text;
    }
    if (traceFile.isOpen()) {
        traceFile.write(text.toUtf8() + '\n');
        traceFile.flush();
    }
}

QVariantMap Client::statistics() const {
    QVariantMap out;
    const QMetaEnum results = QMetaEnum::fromType<Reply::Result>();
    for (const auto& [device, st] : d->statistics) {
        QVariantMap m;
        for (int i = 0; i < kResultCount; ++i) {
            // Keys are the enum's key names for the values 0 to kResultCount-1, each paired with
            // that result's count.
            m.insert(QString::fromLatin1(results.valueToKey(i)), st.results[static_cast<std::size_t>(i)]);
        }
        m.insert(QStringLiteral("retries"), st.retries);
        m.insert(QStringLiteral("bytesSent"), st.bytesSent);
        m.insert(QStringLiteral("bytesReceived"), st.bytesReceived);
        m.insert(QStringLiteral("discardedFrames"), st.discardedFrames);
        m.insert(QStringLiteral("collisions"), st.collisions);
        m.insert(QStringLiteral("resyncs"), st.resyncs);
        m.insert(QStringLiteral("latencyP50Ms"), st.latency.percentile(0.5));
        m.insert(QStringLiteral("latencyP99Ms"), st.latency.percentile(0.99));
        m.insert(QStringLiteral("latencyMaxMs"), st.latency.max());
        // Each device becomes a nested map keyed by its number as text.
        out.insert(QString::number(device), m);
    }
    return out;
}

void Client::resetStatistics() {
    d->statistics.clear();
    // Clearing the map leaves the cached pointer dangling, so the cache is emptied too.
    d->lastStats = nullptr;
    d->lastStatsDevice = -1;
}

bool Client::setTraceFile(const QString& path) {
    // Closing first lets an empty path simply stop the file and a new path replace the old one; a
    // failed open leaves no file, and lines then go only to the logging category.
    d->traceFile.close();
    if (path.isEmpty()) {
        return true;
    }
    d->traceFile.setFileName(path);
    return d->traceFile.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
}

} // namespace varnok
