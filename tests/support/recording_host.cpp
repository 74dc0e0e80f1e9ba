/*
 * Keeps one ordered log of everything the control reports: each change notification, beep and
 * event becomes one text entry. A test can therefore check their relative order, and events()
 * filters the log back down to the three named reply events. waitFor drives the Qt event loop,
 * with deferred deletions delivered, until a condition holds or its time runs out.
 */
#include "recording_host.h"

#include "core/idec_interface.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace varnok::test {

void RecordingHost::PropertyChanged(const QString& name) {
    log << QStringLiteral("changed ") + name;
}

void RecordingHost::Beep() {
    log << QStringLiteral("beep");
}

void RecordingHost::Event(int dispId, const QStringList& args) {
    QString name;
    // The three reply events get short names, and any other dispatch id is logged by number, so id
    // 7 is logged as "event7".
    switch (dispId) {
    case eventid::ReplyIdecBusy:
        name = QStringLiteral("busy");
        break;
    case eventid::ReplyIdecRead:
        name = QStringLiteral("read");
        break;
    case eventid::ReplyIdecWrite:
        name = QStringLiteral("write");
        break;
    default:
        name = QStringLiteral("event%1").arg(dispId);
    }
    // Arguments are joined with '|', so args {"R1", "0"} log as "read R1|0". The hook runs only
    // after the entry is appended, so it already finds its own event in the log.
    log << name + QLatin1Char(' ') + args.join(QLatin1Char('|'));
    if (onEvent) {
        onEvent(dispId, args);
    }
}

QStringList RecordingHost::events() const {
    QStringList out;
    // Matching the name and a space leaves out "changed ..." and "beep" entries and numbered
    // "eventN" entries.
    for (const QString& entry : log) {
        if (entry.startsWith(QLatin1String("busy ")) || entry.startsWith(QLatin1String("read ")) ||
            entry.startsWith(QLatin1String("write "))) {
            out << entry;
        }
    }
    return out;
}

bool waitFor(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        // The condition is checked before the clock, so one that already holds returns true even
        // with a timeout of zero.
        if (clock.elapsed() > timeoutMs) {
            return false;
        }
        // Deferred deletions are delivered too, so objects released with deleteLater are gone
        // before the next check. The short sleep keeps the loop from spinning at full speed.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::usleep(200);
    }
    return true;
}

} // namespace varnok::test
