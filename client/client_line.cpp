// The client's line: opening it (what waits is dropped, the first frame waits for silence), a line that
// fails, and reopening it with a growing pause.

#include "client/client_p.h"

#include "core/varnok_error.h"

#include <QRegularExpression>

namespace varnok {

namespace {

constexpr int kFirstReopenDelayMs = 500;
constexpr int kLastReopenDelayMs = 10000;
// Characters the receive buffer holds at most: more than the longest reply.
constexpr qsizetype kReceiveLimit = 1024;

} // namespace

ClientPrivate::ClientPrivate(Client* q_)
    : q(q_), exchange(*this, Exchange::DeadlineRead::Always, kReceiveLimit) {
    setLine(makeSerialBackend());
    guardTimer.setSingleShot(true);
    guardTimer.setTimerType(Qt::PreciseTimer);
    reopenTimer.setSingleShot(true);
    turnaroundTimer.setSingleShot(true);
    turnaroundTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&turnaroundTimer, &QTimer::timeout, q, [this] { pump(); });
    QObject::connect(&guardTimer, &QTimer::timeout, q, [this] {
        if (armGuard()) {
            return; // the guard grew meanwhile (a longer timeout, say)
        }
        guarding = false;
        pump();
    });
    QObject::connect(&reopenTimer, &QTimer::timeout, q, [this] { reopen(); });
}

ClientPrivate::~ClientPrivate() {
    exchange.stop();
}

void ClientPrivate::setLine(std::unique_ptr<LineBackend> backend) {
    if (line) {
        line->close();
        line->disconnect(q);
    }
    line = std::move(backend);
    QObject::connect(line.get(), &LineBackend::readyRead, q, [this] { exchange.arrived(); });
    QObject::connect(line.get(), &LineBackend::lineError, q, [this] { onLineError(); });
}

QString ClientPrivate::deviceName() const {
    return Client::deviceForPortName(portName);
}

bool ClientPrivate::openLine() {
    try {
        line->open(deviceName(), settings);
    } catch (const VarnokError& error) {
        errorNumber = error.number();
        errorString = error.text();
        return false;
    }
    // A reply left on the line (an earlier owner's, say) is no answer to anything of ours; one still on its
    // way is kept out by the silence before the first frame.
    line->discardInput();
    lastRxNs = -1;
    startGuard(true);
    return true;
}

void ClientPrivate::setState(Client::State s) {
    if (state == s) {
        return;
    }
    state = s;
    emit q->stateChanged(s);
}

void ClientPrivate::lineFailed(int number, const QString& text) {
    errorNumber = number;
    errorString = text;
    line->close();
    exchange.finish();
    guardTimer.stop();
    turnaroundTimer.stop();
    guarding = false;
    exchange.clear();
    echoExpected.clear();
    traceNote(QStringLiteral("line failed: %1").arg(text));
    const QPointer<Client> alive(q);
    setState(Client::Lost);
    if (!alive) {
        return;
    }
    emit q->errorOccurred(number, text);
    if (!alive || !finishAll(Reply::LineDown, text) || state != Client::Lost) {
        return; // gone, or a handler closed or reopened the line
    }
    if (autoReconnect) {
        reopenDelayMs = kFirstReopenDelayMs;
        setState(Client::Reopening);
        if (alive && state == Client::Reopening) {
            reopenTimer.start(reopenDelayMs);
        }
    }
}

void ClientPrivate::onLineError() {
    if (state == Client::Open) {
        lineFailed(commerr::LineLost,
                   QStringLiteral("%1: %2").arg(deviceName(), commErrorText(commerr::LineLost)));
    }
}

void ClientPrivate::reopen() {
    if (state != Client::Reopening) {
        return;
    }
    if (openLine()) {
        reopenDelayMs = kFirstReopenDelayMs;
        traceNote(QStringLiteral("line reopened"));
        setState(Client::Open);
        pump();
        return;
    }
    const QPointer<Client> alive(q);
    emit q->errorOccurred(errorNumber, errorString);
    if (!alive || state != Client::Reopening) {
        return;
    }
    reopenDelayMs = std::min(reopenDelayMs * 2, kLastReopenDelayMs);
    reopenTimer.start(reopenDelayMs);
}

// ---------------------------------------------------------------------------------------------------------
// The public face of the line

QString Client::deviceForPortName(const QString& name) {
    static const QRegularExpression com(QStringLiteral("^COM([1-4])$"),
                                        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = com.match(name);
    return m.hasMatch() ? deviceForPort(m.captured(1).toInt()) : name;
}

bool Client::setSettings(const QString& text) {
    try {
        LineSettings parsed = parseSettings(text);
        parsed.rs485 = d->settings.rs485; // not part of the text
        if (d->line->isOpen()) {
            d->line->applySettings(parsed);
        }
        d->settings = parsed;
        d->settingsText = text;
        return true;
    } catch (const VarnokError& error) {
        d->errorNumber = error.number();
        d->errorString = error.text();
        return false;
    }
}

bool Client::open() {
    if (d->state == Open) {
        return true;
    }
    d->clock.start();
    if (!d->openLine()) {
        return false;
    }
    d->reopenTimer.stop();
    d->reopenDelayMs = kFirstReopenDelayMs;
    d->setState(Open);
    QMetaObject::invokeMethod(
        this, [this] { d->pump(); }, Qt::QueuedConnection);
    return true;
}

void Client::close() {
    d->reopenTimer.stop();
    d->turnaroundTimer.stop();
    d->guardTimer.stop();
    d->guarding = false;
    d->line->close();
    const QPointer<Client> alive(this);
    // Closed first: a request made by a handler of the replies finished below finds the line closed.
    d->setState(Closed);
    if (alive) {
        d->finishAll(Reply::Aborted, QStringLiteral("the line was closed"));
    }
}

void Client::setAutoReconnect(bool on) {
    d->autoReconnect = on;
    if (!on && d->state == Reopening) {
        d->reopenTimer.stop();
        d->setState(Lost);
    } else if (on && d->state == Lost) {
        d->setState(Reopening);
        d->reopenTimer.start(d->reopenDelayMs);
    }
}

} // namespace varnok
