// The outcome of one request: what it reports, its result code, and its sentence.

#include "client/client_p.h"

#include "core/messages.h"

#include <QMetaEnum>
#include <algorithm>

namespace varnok {

namespace {

// Maps the result to its numeric code as a string, with separate codes for a write and a read
// where the two differ; results without a code give an empty string.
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
        // Controller codes "06", "07" and "08" pick the first, second or third entry; any other
        // code gives index -1 and so an empty result code. A read answered with "07" gives "24".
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
    // These results are the client's own and carry no numeric code.
    case Reply::LineDown:
    case Reply::Aborted:
    case Reply::QueueFull:
    case Reply::UnknownDataType:
    case Reply::LineCollision:
        break;
    }
    return QString();
}

// Words for the three controller codes that resultCodeOf() also knows; any other code is named
// unknown rather than left blank.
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

// The result's own sentence. A request refused by its checks carries the check's sentence instead, which
// names the value and the range.
QString describe(const ReplyPrivate& r) {
    switch (r.result) {
    case Reply::Success:
        return QStringLiteral("Success");
    case Reply::DeviceOutOfRange:
        // The ranges 0 to 255 here and 1 to 100 below are literals in this sentence, not read from
        // the core's table.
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
    // Controller code "07" reads "controller error 07 (address not present)".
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

// A new reply starts unfinished with result Success and no values; the client fills it in before
// finished() is emitted.
Reply::Reply(QObject* parent) : QObject(parent), d(std::make_unique<ReplyPrivate>()) {}

Reply::~Reply() {
    // Deleted while it waits: its request no longer answers it (and is not sent when nobody waits).
    if (Request* request = d->request) {
        auto& replies = request->replies;
        // Erase-remove takes out every entry for this reply, so a reply listed twice is still
        // fully removed; other replies sharing the request stay.
        replies.erase(std::remove(replies.begin(), replies.end(), this), replies.end());
    }
}

// Set only when finished() is emitted, or at once by finishNow(); finishLater() leaves it false
// until its queued call runs.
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
    // errorText carries a refusal's own sentence or the reason given to finishAll(); when empty,
    // the sentence comes from the result and the reply's fields.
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
    // valueToKey() needs Result registered with the meta-object system and returns null for a
    // value outside the enum, which becomes an empty string.
    return QString::fromLatin1(QMetaEnum::fromType<Result>().valueToKey(result));
}

} // namespace varnok
