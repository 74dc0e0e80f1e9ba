#include "client/client_p.h"

#include "core/idec_frames.h"
#include "core/line_trace.h"
#include "core/messages.h"
#include "core/varnok_error.h"

#include <QMetaEnum>
#include <QMetaObject>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <utility>

namespace varnok {

namespace {

constexpr int kMaxCount = 100;
constexpr int kFirstReopenDelayMs = 500;
constexpr int kLastReopenDelayMs = 10000;
// Silence after a garbled reply or stray bytes, in character times of the line.
constexpr double kShortGuardCharacters = 5;

// The data type letter as it goes into the frame: I i Q q are written as X x Y y.
QString frameLetter(const QString& dataType) {
    QString letter = dataType;
    frames::Alias_Forward(letter);
    return letter;
}

// How the words of a read reply decode, by the letter in the frame; bits are one character.
Decoding decodingOf(const QString& letter) {
    switch (frames::Write_Encoding_Of(letter)) {
    case frames::WriteEncoding::Decimal:
        return Decoding::Decimal;
    case frames::WriteEncoding::HexLowByteFirst:
        return Decoding::HexLowByteFirst;
    case frames::WriteEncoding::Bit:
        return Decoding::Bit;
    default:
        return Decoding::Hex;
    }
}

// `c` as a digit of `base` (10 or 16, letters of either case), or -1.
int digitOf(char c, int base) {
    int digit = -1;
    if (c >= '0' && c <= '9') {
        digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
    }
    return digit < base ? digit : -1;
}

// `n` characters at `text` as a number in `base`, or -1 when any of them is not a digit of that base.
int digitsValue(const char* text, int n, int base) {
    int value = 0;
    for (int i = 0; i < n; ++i) {
        const int digit = digitOf(text[i], base);
        if (digit < 0) {
            return -1;
        }
        value = value * base + digit;
    }
    return value;
}

// Two hexadecimal characters as a number, or -1.
int hexByte(const char* text) {
    return digitsValue(text, 2, 16);
}

// The values of a good reply's data characters, or false when they are not what the data type writes.
bool decodeData(QByteArrayView data, Decoding decoding, QList<int>& out) {
    if (decoding == Decoding::Bit) {
        if (data.size() != 1 || (data[0] != '0' && data[0] != '1')) {
            return false;
        }
        out.append(data[0] - '0');
        return true;
    }
    out.reserve(out.size() + data.size() / 4);
    for (qsizetype i = 0; i + 4 <= data.size(); i += 4) {
        const char* g = data.data() + i;
        int value = -1;
        if (decoding == Decoding::Decimal) {
            value = digitsValue(g, 4, 10);
        } else {
            const int first = hexByte(g);
            const int second = hexByte(g + 2);
            if (first >= 0 && second >= 0) {
                value = decoding == Decoding::HexLowByteFirst ? second * 256 + first : first * 256 + second;
            }
        }
        if (value < 0) {
            return false;
        }
        out.append(value);
    }
    return true;
}

QString resultCodeOf(const ReplyPrivate& r) {
    const bool w = r.write;
    switch (r.result) {
    case Reply::Success:
        return QStringLiteral("0");
    case Reply::DeviceOutOfRange:
        return QStringLiteral("11");
    case Reply::OperandOutOfRange:
        return QStringLiteral("12");
    case Reply::CountOutOfRange:
        return QStringLiteral("13");
    case Reply::NotWritable:
        return QStringLiteral("14");
    case Reply::PrepareError:
        return w ? QStringLiteral("15") : QStringLiteral("28");
    case Reply::SendFailed:
        return QStringLiteral("16");
    case Reply::BitValueNotBinary:
        return QStringLiteral("17");
    case Reply::UnrecognisedReply:
        return w ? QStringLiteral("18") : QStringLiteral("19");
    case Reply::ControllerError: {
        static const char* const writeCodes[] = {"20", "21", "22"};
        static const char* const readCodes[] = {"23", "24", "25"};
        const int index = r.controllerCode == QLatin1String("06")   ? 0
                          : r.controllerCode == QLatin1String("07") ? 1
                          : r.controllerCode == QLatin1String("08") ? 2
                                                                    : -1;
        if (index < 0) {
            return QString();
        }
        return QString::fromLatin1(w ? writeCodes[index] : readCodes[index]);
    }
    case Reply::BadBlockCheck:
        return w ? QStringLiteral("26") : QStringLiteral("27");
    case Reply::Timeout:
        return w ? QStringLiteral("30") : QStringLiteral("29");
    case Reply::LineDown:
    case Reply::Aborted:
    case Reply::QueueFull:
    case Reply::UnknownDataType:
    case Reply::LineCollision:
        break;
    }
    return QString();
}

QString controllerCodeMeaning(const QString& code) {
    if (code == QLatin1String("06")) {
        return QStringLiteral("malformed frame or wrong block check code");
    }
    if (code == QLatin1String("07")) {
        return QStringLiteral("address not present");
    }
    if (code == QLatin1String("08")) {
        return QStringLiteral("data type cannot be written");
    }
    return QStringLiteral("unknown error code");
}

QString describe(const ReplyPrivate& r) {
    switch (r.result) {
    case Reply::Success:
        return QStringLiteral("Success");
    case Reply::DeviceOutOfRange:
        return QStringLiteral("device %1").arg(outOfRange(r.device, 0, 255));
    case Reply::OperandOutOfRange:
        return QStringLiteral("operand %1 of %2 is out of range").arg(r.first).arg(r.dataType);
    case Reply::CountOutOfRange:
        return QStringLiteral("count %1").arg(outOfRange(r.count, 1, 100));
    case Reply::NotWritable:
        return QStringLiteral("data type \"%1\" cannot be written").arg(r.dataType);
    case Reply::PrepareError:
        return QStringLiteral("a value does not fit data type \"%1\"").arg(r.dataType);
    case Reply::BitValueNotBinary:
        return QStringLiteral("a bit takes only 0 or 1");
    case Reply::SendFailed:
        return QStringLiteral("the line is closed");
    case Reply::UnrecognisedReply:
        return QStringLiteral("unrecognised reply");
    case Reply::ControllerError:
        return QStringLiteral("controller error %1 (%2)")
            .arg(r.controllerCode, controllerCodeMeaning(r.controllerCode));
    case Reply::BadBlockCheck:
        return QStringLiteral("wrong block check code in the reply");
    case Reply::Timeout:
        return QStringLiteral("no reply within the timeout");
    case Reply::LineDown:
        return QStringLiteral("line down");
    case Reply::Aborted:
        return QStringLiteral("aborted");
    case Reply::QueueFull:
        return QStringLiteral("queue full");
    case Reply::UnknownDataType:
        return QStringLiteral("unknown data type \"%1\"").arg(r.dataType);
    case Reply::LineCollision:
        return QStringLiteral("line collision");
    }
    return QString();
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Reply

Reply::Reply(QObject* parent) : QObject(parent), d(std::make_unique<ReplyPrivate>()) {}

Reply::~Reply() = default;

bool Reply::isFinished() const {
    return d->finished;
}

Reply::Result Reply::result() const {
    return d->result;
}

QString Reply::resultCode() const {
    return resultCodeOf(*d);
}

QString Reply::controllerCode() const {
    return d->controllerCode;
}

QString Reply::errorString() const {
    return d->errorText.isEmpty() ? describe(*d) : d->errorText;
}

QList<int> Reply::values() const {
    return d->values;
}

double Reply::latency() const {
    return d->latency;
}

int Reply::attempts() const {
    return d->attempts;
}

bool Reply::isWrite() const {
    return d->write;
}

int Reply::device() const {
    return d->device;
}

QString Reply::dataType() const {
    return d->dataType;
}

int Reply::first() const {
    return d->first;
}

int Reply::count() const {
    return d->count;
}

QString Reply::resultName(Result result) {
    return QString::fromLatin1(QMetaEnum::fromType<Result>().valueToKey(result));
}

// ---------------------------------------------------------------------------------------------------------
// Requests

bool Request::sameRead(int device_, const QString& dataType_, int first_, int count_) const {
    return !write && device == device_ && first == first_ && count == count_ && dataType == dataType_;
}

bool Request::anyoneWaiting() const {
    return std::any_of(replies.begin(), replies.end(), [](const QPointer<Reply>& r) { return !r.isNull(); });
}

ClientPrivate::ClientPrivate(Client* q_) : q(q_) {
    setLine(makeSerialBackend());
    replyTimer.setSingleShot(true);
    replyTimer.setTimerType(Qt::PreciseTimer);
    guardTimer.setSingleShot(true);
    guardTimer.setTimerType(Qt::PreciseTimer);
    reopenTimer.setSingleShot(true);
    turnaroundTimer.setSingleShot(true);
    turnaroundTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&turnaroundTimer, &QTimer::timeout, q, [this] { pump(); });
    QObject::connect(&replyTimer, &QTimer::timeout, q, [this] { onTimeout(); });
    QObject::connect(&guardTimer, &QTimer::timeout, q, [this] {
        guarding = false;
        pump();
    });
    QObject::connect(&reopenTimer, &QTimer::timeout, q, [this] { reopen(); });
}

void ClientPrivate::setLine(std::unique_ptr<LineBackend> backend) {
    if (line) {
        line->close();
        line->disconnect(q);
    }
    line = std::move(backend);
    QObject::connect(line.get(), &LineBackend::readyRead, q, [this] { onReadyRead(); });
    QObject::connect(line.get(), &LineBackend::lineError, q, [this] { onLineError(); });
}

Reply* ClientPrivate::makeReply(bool write, int device, const QString& dataType, int first, int count,
                                const QList<int>& values) {
    auto* reply = new Reply(q);
    ReplyPrivate& r = *reply->d;
    r.write = write;
    r.device = device;
    r.dataType = dataType;
    r.first = first;
    r.count = count;
    if (write) {
        r.values = values;
    }
    return reply;
}

void ClientPrivate::finishLater(Reply* reply, Reply::Result result, bool counted) {
    ReplyPrivate& r = *reply->d;
    r.result = result;
    if (result != Reply::Success && !r.write) {
        r.values.clear();
    }
    if (counted && r.device >= 0 && r.device <= 255) {
        ++stats(r.device).results[result];
    }
    QMetaObject::invokeMethod(
        reply,
        [reply] {
            reply->d->finished = true;
            emit reply->finished();
        },
        Qt::QueuedConnection);
}

void ClientPrivate::dropOldestRead() {
    std::unique_ptr<Request> oldest = std::move(reads.front());
    reads.pop_front();
    bool counted = true; // one request, however many replies share it
    for (const QPointer<Reply>& reply : oldest->replies) {
        if (reply) {
            finishLater(reply, Reply::QueueFull, std::exchange(counted, false));
        }
    }
}

bool ClientPrivate::mergeRead(int device, const QString& dataType, int first, int count, Reply* reply) {
    for (const auto& waiting : reads) {
        if (waiting->sameRead(device, dataType, first, count)) {
            waiting->replies.append(reply);
            return true;
        }
    }
    return false;
}

void ClientPrivate::enqueue(std::unique_ptr<Request> request) {
    (request->write ? writes : reads).push_back(std::move(request));
    if (depth == 0) {
        // Sent from the event loop, never from inside read() or write().
        QMetaObject::invokeMethod(
            q, [this] { pump(); }, Qt::QueuedConnection);
    }
}

bool ClientPrivate::finish(std::unique_ptr<Request> request, Reply::Result result,
                           const QString& controllerCode) {
    if (!request) {
        return true;
    }
    const double latency =
        request->startNs >= 0 ? double(clock.nsecsElapsed() - request->startNs) / 1e6 : 0.0;
    DeviceStatistics& st = stats(request->device);
    ++st.results[result];
    if (result == Reply::Success) {
        st.latency.record(latency);
    }
    const QList<QPointer<Reply>> replies = request->replies;
    for (const QPointer<Reply>& reply : replies) {
        if (!reply) {
            continue;
        }
        ReplyPrivate& r = *reply->d;
        r.result = result;
        r.controllerCode = controllerCode;
        r.latency = latency;
        r.attempts = request->attempts;
        if (!r.write) {
            r.values = result == Reply::Success ? request->values : QList<int>();
        }
        r.finished = true;
    }
    request.reset();
    const QPointer<Client> alive(q);
    for (const QPointer<Reply>& reply : replies) {
        if (reply) {
            emit reply->finished();
            if (!alive) {
                return false;
            }
        }
    }
    return true;
}

bool ClientPrivate::finishAll(Reply::Result result, const QString& why) {
    std::vector<std::unique_ptr<Request>> all;
    if (current) {
        all.push_back(std::move(current));
    }
    for (auto& r : writes) {
        all.push_back(std::move(r));
    }
    for (auto& r : reads) {
        all.push_back(std::move(r));
    }
    writes.clear();
    reads.clear();
    replyTimer.stop();
    rx.clear();
    for (auto& request : all) {
        for (const QPointer<Reply>& reply : request->replies) {
            if (reply) {
                reply->d->errorText = why;
            }
        }
        if (!finish(std::move(request), result)) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// The exchange

// Keeps count of our own processing on the stack; requests made from handlers inside it are sent when it
// ends, and nothing is touched once a handler has destroyed the client.
class ClientPrivateScope {
public:
    explicit ClientPrivateScope(ClientPrivate* d) : d_(d), alive_(d->q) { ++d_->depth; }
    ~ClientPrivateScope() {
        if (alive_ && --d_->depth == 0) {
            d_->pump();
        }
    }
    bool alive() const { return !alive_.isNull(); }

private:
    ClientPrivate* d_;
    QPointer<Client> alive_;
};

void ClientPrivate::pump() {
    if (depth > 0 || guarding || state != Client::Open || replyTimer.isActive() ||
        turnaroundTimer.isActive()) {
        return;
    }
    while (!current) {
        auto& queue = !writes.empty() ? writes : reads;
        if (queue.empty()) {
            return;
        }
        current = std::move(queue.front());
        queue.pop_front();
        if (!current->anyoneWaiting()) {
            current.reset(); // every reply was deleted: nobody wants the answer
        }
    }
    if (turnaround > 0 && lastRxNs >= 0) {
        const qint64 waitNs = lastRxNs + qint64(turnaround) * 1000000 - clock.nsecsElapsed();
        if (waitNs > 0) {
            turnaroundTimer.start(int((waitNs + 999999) / 1000000));
            return;
        }
    }
    send();
}

void ClientPrivate::send() {
    Request& r = *current;
    const QByteArray& frame = r.frames[r.next];
    rx.clear();
    if (awaiting > 1) {
        line->awaitBytes(1);
        awaiting = 1;
    }
    if (r.startNs < 0) {
        r.startNs = clock.nsecsElapsed();
    }
    ++r.attempts;
    lastDevice = r.device;
    if (echo) {
        echoExpected = frame;
        echoMatched = 0;
    }
    stats(r.device).bytesSent += static_cast<quint64>(frame.size());
    trace('>', frame);
    replyTimer.start(timeout);
    try {
        line->write(frame);
        if (!echo) {
            // The reply is looked at once it can be whole (or, for a long one, once an error reply can).
            awaiting = frames::Characters_Awaited_After_Send(r.goodLengths[r.next]);
            line->awaitBytes(awaiting);
        }
    } catch (const VarnokError& error) {
        lineFailed(error.number(), error.text());
    }
}

void ClientPrivate::onReadyRead() {
    awaiting = 1; // every notification ends a hold
    const QByteArray bytes = line->readAll();
    if (bytes.isEmpty()) {
        return;
    }
    if (lastDevice >= 0) {
        stats(lastDevice).bytesReceived += static_cast<quint64>(bytes.size());
    }
    trace('<', bytes);
    lastRxNs = clock.nsecsElapsed();
    if (!replyTimer.isActive()) {
        // Nothing in flight asked for these: a reply too late, or noise. The next frame waits until the
        // line has been silent for the guard time.
        startGuard(guarding ? guardTimer.interval() : guardMs());
        return;
    }
    ClientPrivateScope scope(this);
    absorb(bytes);
}

bool ClientPrivate::absorb(const QByteArray& bytes) {
    QByteArrayView rest(bytes);
    if (echoMatched < echoExpected.size()) {
        // The frame's own echo comes first, compared byte for byte however it is cut.
        const qsizetype n = std::min(rest.size(), echoExpected.size() - echoMatched);
        if (rest.first(n) != QByteArrayView(echoExpected).sliced(echoMatched, n)) {
            ++stats(current->device).collisions;
            traceNote(QStringLiteral("line collision: the echo differs from the frame"));
            echoExpected.clear();
            return failFrame(Reply::LineCollision);
        }
        echoMatched += n;
        rest = rest.sliced(n);
    }
    rx += rest;
    return takeFrames();
}

void ClientPrivate::onTimeout() {
    ClientPrivateScope scope(this);
    // What reached the system before the deadline counts: read it first.
    const QByteArray bytes = line->readAll();
    if (!bytes.isEmpty()) {
        if (lastDevice >= 0) {
            stats(lastDevice).bytesReceived += static_cast<quint64>(bytes.size());
        }
        trace('<', bytes);
        lastRxNs = clock.nsecsElapsed();
        replyTimer.start(timeout); // kept running while the frames are judged
        if (!absorb(bytes) || !scope.alive() || !replyTimer.isActive()) {
            return;
        }
        replyTimer.stop();
    }
    if (!current) {
        return;
    }
    traceNote(QStringLiteral("no reply within %1 ms").arg(timeout));
    failFrame(Reply::Timeout);
}

bool ClientPrivate::takeFrames() {
    for (;;) {
        const qsizetype cr = rx.indexOf('\r');
        if (cr < 0) {
            break;
        }
        const QByteArray frame = rx.left(cr + 1);
        rx.remove(0, cr + 1);
        QString code;
        const Verdict verdict = judge(frame, code);
        if (verdict == Verdict::Stale) {
            ++stats(current->device).discardedFrames;
            traceNote(QStringLiteral("discarded: the frame fits no request in flight"));
            continue;
        }
        replyTimer.stop();
        return frameDone(verdict, code);
    }
    awaitRest();
    return true;
}

Verdict ClientPrivate::judge(const QByteArray& frame, QString& controllerCode) {
    const Request& r = *current;
    const int expected = r.goodLengths[r.next];
    bool stale = false;
    bool badCheck = false;
    // A reply may follow noise: try it from every ACK on, the first one first.
    for (qsizetype start = frame.indexOf(char(frames::ACK)); start >= 0;
         start = frame.indexOf(char(frames::ACK), start + 1)) {
        const QByteArrayView f = QByteArrayView(frame).sliced(start);
        const qsizetype n = f.size();
        if (n < 7) {
            continue;
        }
        const int device = hexByte(f.data() + 1);
        if (f[3] == '0') {
            char check = 0;
            for (qsizetype i = 0; i < n - 3; ++i) {
                check ^= f[i];
            }
            const auto upper = [](int v) { return "0123456789ABCDEF"[v & 15]; };
            const unsigned char c = static_cast<unsigned char>(check);
            const bool checkOk = f[n - 3] == upper(c >> 4) && f[n - 2] == upper(c);
            const bool fits = device == r.device && n == expected;
            if (!checkOk) {
                badCheck = badCheck || fits;
                continue;
            }
            if (!fits) {
                stale = true;
                continue;
            }
            QList<int> values;
            if (!r.write && !decodeData(f.sliced(4, n - 7), r.decoding, values)) {
                continue;
            }
            current->values += values;
            return Verdict::Good;
        }
        if (f[3] == '2' && n <= frames::kErrorReplyLength) {
            if (device != r.device) {
                stale = true;
                continue;
            }
            controllerCode = QString::fromLatin1(f.sliced(4, 2));
            return Verdict::ControllerError;
        }
    }
    return badCheck ? Verdict::BadBlockCheck : stale ? Verdict::Stale : Verdict::Unrecognised;
}

bool ClientPrivate::frameDone(Verdict verdict, const QString& controllerCode) {
    if (!rx.isEmpty()) {
        // More after the reply: nothing asked for it.
        traceNote(QStringLiteral("discarded %1 characters after the reply").arg(rx.size()));
        rx.clear();
        startGuard(guardMs());
    }
    switch (verdict) {
    case Verdict::Good:
        current->retriesOfFrame = 0;
        if (++current->next < current->frames.size()) {
            return true; // the next operand's frame goes out from pump()
        }
        return finish(std::move(current), Reply::Success);
    case Verdict::ControllerError:
        return finish(std::move(current), Reply::ControllerError, controllerCode);
    case Verdict::BadBlockCheck:
        return failFrame(Reply::BadBlockCheck);
    case Verdict::Unrecognised:
    case Verdict::Stale:
        return failFrame(Reply::UnrecognisedReply);
    }
    return true;
}

bool ClientPrivate::failFrame(Reply::Result result) {
    replyTimer.stop();
    rx.clear();
    // Whatever is still on its way must pass before anything else goes out.
    echoExpected.clear();
    startGuard(result == Reply::Timeout || result == Reply::LineCollision ? guardMs() : shortGuardMs());
    if (current->retriesOfFrame < retries) {
        ++current->retriesOfFrame;
        ++stats(current->device).retries;
        return true; // sent again from pump() once the line is silent
    }
    return finish(std::move(current), result);
}

void ClientPrivate::startGuard(int ms) {
    guarding = true;
    guardTimer.start(std::max(ms, guardTimer.isActive() ? guardTimer.remainingTime() : 0));
}

int ClientPrivate::guardMs() const {
    return std::max(silenceGuard < 0 ? timeout : silenceGuard, shortGuardMs());
}

int ClientPrivate::shortGuardMs() const {
    const double bits = 1 + settings.dataBits + (settings.parity == 'N' ? 0 : 1) + settings.stopBits;
    const double characterMs = settings.baud > 0 ? bits * 1000.0 / settings.baud : 1.0;
    return std::max(2, static_cast<int>(std::ceil(kShortGuardCharacters * characterMs)));
}

void ClientPrivate::awaitRest() {
    if (!current) {
        return;
    }
    const qsizetype echoLeft = echoExpected.size() - echoMatched;
    if (echoLeft <= 0 && rx.isEmpty()) {
        return;
    }
    const int wanted = echoLeft > 0
                           ? int(echoLeft)
                           : frames::Reply_Characters_Wanted(current->goodLengths[current->next], rx);
    if (wanted > 1) {
        line->awaitBytes(wanted);
        awaiting = wanted;
    }
}

// ---------------------------------------------------------------------------------------------------------
// The line

QString ClientPrivate::deviceName() const {
    return Client::deviceForPortName(portName);
}

bool ClientPrivate::openLine() {
    try {
        line->open(deviceName(), settings);
        return true;
    } catch (const VarnokError& error) {
        errorNumber = error.number();
        errorString = error.text();
        return false;
    }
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
    replyTimer.stop();
    guardTimer.stop();
    turnaroundTimer.stop();
    guarding = false;
    rx.clear();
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
// Statistics and trace

DeviceStatistics& ClientPrivate::stats(int device) {
    return statistics[device];
}

void ClientPrivate::trace(char direction, QByteArrayView bytes) {
    const bool toLog = lcLine().isDebugEnabled();
    if (!toLog && !traceFile.isOpen()) {
        return;
    }
    const QString text = QStringLiteral("%1 %2 %3")
                             .arg(double(clock.isValid() ? clock.nsecsElapsed() : 0) / 1e6, 10, 'f', 3)
                             .arg(QLatin1Char(direction))
                             .arg(readableBytes(bytes));
    if (toLog) {
        qCDebug(lcLine).noquote() << text;
    }
    if (traceFile.isOpen()) {
        traceFile.write(text.toUtf8() + '\n');
        traceFile.flush();
    }
}

void ClientPrivate::traceNote(const QString& note) {
    const bool toLog = lcLine().isDebugEnabled();
    if (!toLog && !traceFile.isOpen()) {
        return;
    }
    const QString text = QStringLiteral("%1 # %2")
                             .arg(double(clock.isValid() ? clock.nsecsElapsed() : 0) / 1e6, 10, 'f', 3)
                             .arg(note);
    if (toLog) {
        qCDebug(lcLine).noquote() << text;
    }
    if (traceFile.isOpen()) {
        traceFile.write(text.toUtf8() + '\n');
        traceFile.flush();
    }
}

// ---------------------------------------------------------------------------------------------------------
// Client

Client::Client(QObject* parent) : QObject(parent), d(std::make_unique<ClientPrivate>(this)) {}

Client::~Client() {
    d->reopenTimer.stop();
    d->state = Closed; // requests made while the last replies finish find the line closed
    d->finishAll(Reply::Aborted, QStringLiteral("the client was destroyed"));
    d->line->close();
}

void Client::setPortName(const QString& name) {
    d->portName = name;
}

QString Client::portName() const {
    return d->portName;
}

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

QString Client::settings() const {
    return d->settingsText;
}

bool Client::open() {
    if (d->state == Open) {
        return true;
    }
    if (!d->openLine()) {
        return false;
    }
    d->reopenTimer.stop();
    d->reopenDelayMs = kFirstReopenDelayMs;
    d->clock.start();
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

Client::State Client::state() const {
    return d->state;
}

void Client::setTimeout(int ms) {
    d->timeout = std::max(1, ms);
}

int Client::timeout() const {
    return d->timeout;
}

void Client::setRetries(int retries) {
    d->retries = std::max(0, retries);
}

int Client::retries() const {
    return d->retries;
}

void Client::setSilenceGuard(int ms) {
    d->silenceGuard = std::max(-1, ms);
}

int Client::silenceGuard() const {
    return d->silenceGuard;
}

void Client::setEcho(bool on) {
    d->echo = on;
}

bool Client::echo() const {
    return d->echo;
}

void Client::setTurnaround(int ms) {
    d->turnaround = std::max(0, ms);
}

int Client::turnaround() const {
    return d->turnaround;
}

namespace {

Client::Rs485 publicRs485(const Rs485Options& o) {
    return {o.enabled, o.rtsOnSend, o.delayBeforeSendMs, o.delayAfterSendMs};
}

} // namespace

void Client::setRs485(const Rs485& options) {
    d->settings.rs485 = {options.enabled, options.rtsOnSend, options.delayBeforeSendMs,
                         options.delayAfterSendMs};
}

Client::Rs485 Client::rs485() const {
    return publicRs485(d->settings.rs485);
}

Client::Rs485 Client::rs485InEffect() const {
    return publicRs485(d->line->rs485InEffect());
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

bool Client::autoReconnect() const {
    return d->autoReconnect;
}

void Client::setQueueLimit(int limit) {
    d->queueLimit = std::max(1, limit);
}

int Client::queueLimit() const {
    return d->queueLimit;
}

int Client::queued() const {
    return static_cast<int>(d->writes.size() + d->reads.size());
}

namespace {

// The reason a request is refused before anything is sent, or Success.
Reply::Result check(bool write, int device, const QString& letter, int first, int count,
                    const QList<int>& values) {
    if (device < 0 || device > 255) {
        return Reply::DeviceOutOfRange;
    }
    const frames::WriteEncoding type = frames::Write_Encoding_Of(letter);
    if (type == frames::WriteEncoding::NotWritable) {
        return write ? Reply::NotWritable : Reply::UnknownDataType;
    }
    // Only data registers have an extended form; other operands above 9999 would address another operand.
    const int last = letter == QLatin1String("D") ? 49999 : 9999;
    if (first < 0 || first > last) {
        return Reply::OperandOutOfRange;
    }
    if (count < 1 || count > kMaxCount) {
        return Reply::CountOutOfRange;
    }
    if (type == frames::WriteEncoding::Bit && first + count - 1 > last) {
        return Reply::OperandOutOfRange; // one frame per bit: every operand must exist
    }
    if (write) {
        for (const int v : values) {
            if (type == frames::WriteEncoding::Bit) {
                if (v != 0 && v != 1) {
                    return Reply::BitValueNotBinary;
                }
            } else if (letter == QLatin1String("W") ? (v < 0 || v > 9999) : (v < -32768 || v > 65535)) {
                return Reply::PrepareError;
            }
        }
    }
    return Reply::Success;
}

std::unique_ptr<Request> buildRequest(bool write, int device, const QString& dataType, const QString& letter,
                                      int first, const QList<int>& values, int count) {
    auto request = std::make_unique<Request>();
    Request& r = *request;
    r.write = write;
    r.device = device;
    r.dataType = dataType;
    r.first = first;
    r.count = count;
    r.decoding = decodingOf(letter);
    if (write) {
        r.values = values;
    }
    const QString deviceText = QString::number(device);
    if (r.decoding == Decoding::Bit) {
        for (int k = 0; k < count; ++k) {
            if (write) {
                r.frames.push_back(frames::Build_Write_Frame(
                                       deviceText, letter, QString::number(first + k), QStringLiteral("1"),
                                       values[k] ? QStringLiteral("1") : QStringLiteral("0"))
                                       .toLatin1());
                r.goodLengths.push_back(7);
            } else {
                r.frames.push_back(frames::Build_Read_Frame(device, letter, first + k, 1).toLatin1());
                r.goodLengths.push_back(8);
            }
        }
        return request;
    }
    if (write) {
        const frames::WriteEncoding encoding = frames::Write_Encoding_Of(letter);
        QString data;
        data.reserve(4 * count);
        for (const int v : values) {
            data += frames::Encode_Word(encoding, static_cast<float>(v));
        }
        r.frames.push_back(frames::Build_Write_Frame(deviceText, letter, QString::number(first),
                                                     QString::number(count), data)
                               .toLatin1());
        r.goodLengths.push_back(7);
    } else {
        r.frames.push_back(frames::Build_Read_Frame(device, letter, first, count).toLatin1());
        r.goodLengths.push_back(7 + 4 * count);
    }
    return request;
}

} // namespace

Reply* Client::read(int device, const QString& dataType, int first, int count) {
    Reply* reply = d->makeReply(false, device, dataType, first, count, {});
    const QString letter = frameLetter(dataType);
    const Reply::Result refusal = check(false, device, letter, first, count, {});
    if (refusal != Reply::Success) {
        d->finishLater(reply, refusal);
    } else if (d->state == Closed) {
        d->finishLater(reply, Reply::SendFailed);
    } else if (d->state != Open) {
        d->finishLater(reply, Reply::LineDown);
    } else if (!d->mergeRead(device, dataType, first, count, reply)) {
        if (static_cast<int>(d->writes.size() + d->reads.size()) >= d->queueLimit) {
            if (d->reads.empty()) {
                d->finishLater(reply, Reply::QueueFull);
                return reply;
            }
            d->dropOldestRead();
        }
        auto request = buildRequest(false, device, dataType, letter, first, {}, count);
        request->replies.append(reply);
        d->enqueue(std::move(request));
    }
    return reply;
}

Reply* Client::write(int device, const QString& dataType, int first, const QList<int>& values) {
    const int count = static_cast<int>(values.size());
    Reply* reply = d->makeReply(true, device, dataType, first, count, values);
    const QString letter = frameLetter(dataType);
    const Reply::Result refusal = check(true, device, letter, first, count, values);
    if (refusal != Reply::Success) {
        d->finishLater(reply, refusal);
    } else if (d->state == Closed) {
        d->finishLater(reply, Reply::SendFailed);
    } else if (d->state != Open) {
        d->finishLater(reply, Reply::LineDown);
    } else {
        if (static_cast<int>(d->writes.size() + d->reads.size()) >= d->queueLimit && !d->reads.empty()) {
            d->dropOldestRead(); // a write is never dropped
        }
        auto request = buildRequest(true, device, dataType, letter, first, values, count);
        request->replies.append(reply);
        d->enqueue(std::move(request));
    }
    return reply;
}

void Client::abortAll() {
    const bool inFlight = d->replyTimer.isActive() || d->current;
    if (!d->finishAll(Reply::Aborted, QStringLiteral("aborted"))) {
        return;
    }
    if (inFlight && d->state == Open) {
        d->startGuard(d->guardMs()); // a reply still on its way is discarded
    }
}

QVariantMap Client::statistics() const {
    QVariantMap out;
    const QMetaEnum results = QMetaEnum::fromType<Reply::Result>();
    for (const auto& [device, st] : d->statistics) {
        QVariantMap m;
        for (int i = 0; i < kResultCount; ++i) {
            m.insert(QString::fromLatin1(results.valueToKey(i)), st.results[static_cast<std::size_t>(i)]);
        }
        m.insert(QStringLiteral("retries"), st.retries);
        m.insert(QStringLiteral("bytesSent"), st.bytesSent);
        m.insert(QStringLiteral("bytesReceived"), st.bytesReceived);
        m.insert(QStringLiteral("discardedFrames"), st.discardedFrames);
        m.insert(QStringLiteral("collisions"), st.collisions);
        m.insert(QStringLiteral("latencyP50Ms"), st.latency.percentile(0.5));
        m.insert(QStringLiteral("latencyP99Ms"), st.latency.percentile(0.99));
        m.insert(QStringLiteral("latencyMaxMs"), st.latency.max());
        out.insert(QString::number(device), m);
    }
    return out;
}

void Client::resetStatistics() {
    d->statistics.clear();
}

bool Client::setTraceFile(const QString& path) {
    d->traceFile.close();
    if (path.isEmpty()) {
        return true;
    }
    d->traceFile.setFileName(path);
    return d->traceFile.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
}

int Client::errorNumber() const {
    return d->errorNumber;
}

QString Client::errorString() const {
    return d->errorString;
}

} // namespace varnok
