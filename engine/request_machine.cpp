#include "engine/request_machine.h"

#include "core/idec_frames.h"
#include "core/idec_interface.h"
#include "core/line_trace.h"
#include "core/text_helpers.h"
#include "core/variant_convert.h"
#include "core/varnok_error.h"

#include <QPointer>
#include <algorithm>
#include <cmath>
#include <limits>

namespace varnok {

namespace {

using frames::ReplyKind;

// The text of a code or flag an event carries. "0" and "1", raised on every round trip, are literals that
// cost no allocation.
QString codeText(const char* code) {
    if (code[0] == '0' && code[1] == '\0') {
        return QStringLiteral("0");
    }
    if (code[0] == '1' && code[1] == '\0') {
        return QStringLiteral("1");
    }
    return QString::fromLatin1(code);
}

// The character at 1-based `position`, or a null character past the end (Char_At without a text).
QChar charAt(const QString& text, int position) {
    return position >= 1 && position <= text.size() ? text[position - 1] : QChar();
}

// The result code refusing a request's device, operand and count, or nullptr when they are in range.
const char* rangeRefusal(double device, double operand, double count, const QString& dataType) {
    if (!(device >= 0 && device <= 255)) {
        return result::DeviceOutOfRange;
    }
    // Only data registers have an extended form; any other operand above 9999 does not fit the four-digit
    // operand field and would address another operand.
    if (!(operand >= 0 && operand <= 49999) || (operand > 9999 && dataType != QLatin1String("D"))) {
        return result::OperandOutOfRange;
    }
    if (!(count >= 0 && count <= 100)) {
        return result::LenghtOutOfRange;
    }
    return nullptr;
}

} // namespace

RequestMachine::RequestMachine(Host& host, QObject* parent)
    : QObject(parent), host_(host), MSComm_(new MSComm(this)),
      exchange_(*this, Exchange::DeadlineRead::WhileHolding, kRxBufferLimit) {
    exchange_.timer().setInterval(kDefaultOverTime);
    connect(MSComm_, &MSComm::OnComm, this, &RequestMachine::onComm);
}

RequestMachine::~RequestMachine() {
    stop();
}

void RequestMachine::stop() {
    stopped_ = true;
    exchange_.stop();
}

const QString& RequestMachine::Rx_Buffer() const {
    rxText_ = QString::fromLatin1(exchange_.buffer());
    return rxText_;
}

QByteArray RequestMachine::takeArrived() {
    return MSComm_->takeInput();
}

void RequestMachine::awaitLine(int count) {
    MSComm_->awaitInput(count);
}

void RequestMachine::received(const QByteArray& chunk) {
    Check_Reply(Last_Command_, chunk);
}

// ---------------------------------------------------------------------------------------------------------
// Events and notifications

bool RequestMachine::raiseBusy(const char* value) {
    return !stopped_ && host_.raiseEvent(eventid::ReplyIdecBusy, {codeText(value)});
}

bool RequestMachine::raiseRead(const QString& ref, const QString& device, const QString& dataType,
                               const QString& plcData, const QString& code) {
    return !stopped_ && host_.raiseEvent(eventid::ReplyIdecRead, {ref, device, dataType, plcData, code});
}

bool RequestMachine::raiseWrite(const QString& ref, const QString& device, const QString& dataType,
                                const QString& code) {
    return !stopped_ && host_.raiseEvent(eventid::ReplyIdecWrite, {ref, device, dataType, code});
}

// Sets the busy flag, tells the host, and announces it.
bool RequestMachine::setBusy(bool busy) {
    busy_ = busy;
    host_.propertyChanged(QStringLiteral("Busy_Flag"));
    return raiseBusy(busy ? "1" : "0");
}

// ---------------------------------------------------------------------------------------------------------
// Requests

RequestMachine::Checked RequestMachine::checkRequest(const QString& Reference, const QString& Device,
                                                     const QString& Data_Type, const QString& First_Operand,
                                                     QString& Lenght) {
    Current_Reference_ = Reference;
    Checked c{Leading_Number(Device), Leading_Number(First_Operand), Leading_Number(Lenght), nullptr};
    c.refusal = rangeRefusal(c.device, c.operand, c.count, Data_Type);
    if (c.refusal == nullptr && c.count == 0) {
        Lenght = QStringLiteral("1");
    }
    return c;
}

void RequestMachine::IdecRead(QString& Reference, QString& Device, QString& Data_Type, QString& First_Operand,
                              QString& Lenght) {
    if (busy_) {
        raiseRead(Reference, Device, Data_Type, QString::fromLatin1(kNoData),
                  QString::fromLatin1(result::Busy));
        return;
    }
    // The caller's texts may be changed by a handler of an event raised below; refusals report them as
    // they stand when raised.
    const QString ref = Reference;
    try {
        const Checked c = checkRequest(Reference, Device, Data_Type, First_Operand, Lenght);
        if (c.refusal != nullptr) {
            raiseRead(Reference, Device, Data_Type, QString::fromLatin1(kNoData),
                      QString::fromLatin1(c.refusal));
            return;
        }
        // The numbers just read are the ones the frame needs; the texts are not read a second time.
        const QString frame =
            frames::Build_Read_Frame(c.device, Data_Type, c.operand, c.count == 0 ? 1 : c.count);
        if (!setBusy(true)) {
            return;
        }
        Send_Frame(frame);
    } catch (const VarnokError&) {
        raiseRead(ref, Device, Data_Type, QString::fromLatin1(kNoData),
                  QString::fromLatin1(result::ReadPrepareError));
    }
}

void RequestMachine::IdecWrite(QString& Reference, QString& Device, QString& Data_Type,
                               QString& First_Operand, QString& PLC_DATA, QString& Lenght) {
    const QString ref = Reference;
    // Read the values first: a Lenght that is not a whole number text from 0 to 110 ends the call here.
    std::vector<float> values;
    try {
        const std::int64_t k = Strict_Whole(Lenght, 0, 255);
        if (k > 110) {
            throw overflowError();
        }
        QString data = PLC_DATA;
        data.reserve(data.size() + 5 * (k + 1));
        for (std::int64_t i = 0; i <= k; ++i) {
            data += QLatin1String("00000");
        }
        values.reserve(static_cast<size_t>(k) + 1);
        for (std::int64_t i = 0; i <= k; ++i) {
            // Values are held in single precision; one beyond its range is an overflow.
            const double value = Leading_Number(data.mid(static_cast<int>(5 * i), 5));
            if (!(std::fabs(value) <= std::numeric_limits<float>::max())) {
                throw overflowError();
            }
            values.push_back(static_cast<float>(value));
        }
    } catch (const VarnokError&) {
        raiseWrite(ref, Device, Data_Type, QString::fromLatin1(result::WritePrepareError));
        return;
    }

    if (busy_) {
        raiseWrite(Reference, Device, Data_Type, QString::fromLatin1(result::Busy));
        return;
    }

    try {
        const Checked c = checkRequest(Reference, Device, Data_Type, First_Operand, Lenght);
        if (c.refusal != nullptr) {
            raiseWrite(Reference, Device, Data_Type, QString::fromLatin1(c.refusal));
            return;
        }

        Alias_Flag_ = false;
        if (frames::Alias_Forward(Data_Type)) {
            Alias_Flag_ = true;
        }

        QString dataField;
        const frames::WriteEncoding encoding = frames::Write_Encoding_Of(Data_Type);
        switch (encoding) {
        case frames::WriteEncoding::NotWritable:
            raiseWrite(Reference, Device, Data_Type, QString::fromLatin1(result::NotWritable));
            return;
        case frames::WriteEncoding::Bit:
            if (values[0] != 0.0f && values[0] != 1.0f) {
                raiseWrite(Reference, Device, Data_Type, QString::fromLatin1(result::BitValueNotBinary));
                return;
            }
            dataField = values[0] == 0.0f ? QStringLiteral("0") : QStringLiteral("1");
            break;
        default: {
            const int words = frames::Write_Word_Count(Leading_Number(Lenght));
            if (words < 0 || words > static_cast<int>(values.size())) {
                throw overflowError();
            }
            dataField.reserve(4 * words);
            for (int i = 0; i < words; ++i) {
                dataField += frames::Encode_Word(encoding, values[static_cast<size_t>(i)]);
            }
        }
        }

        const QString frame = frames::Build_Write_Frame(Device, Data_Type, First_Operand, Lenght, dataField);
        if (!setBusy(true)) {
            return;
        }
        Send_Frame(frame);
    } catch (const VarnokError&) {
        raiseWrite(ref, Device, Data_Type, QString::fromLatin1(result::WritePrepareError));
    }
}

void RequestMachine::Send_Frame(const QString& frame) {
    Last_Command_ = frame;
    exchange_.start(OverTime_);
    // Characters left from an earlier exchange stay in front of this reply: its shape is then unknown.
    replyFromStart_ = exchange_.buffer().isEmpty();
    qCDebug(lcLine).noquote() << "sent" << readableBytes(frame);
    try {
        MSComm_->setOutput(frame);
        if (replyFromStart_) {
            // The reply is looked at once it can be whole (or, for a long one, once an error reply can).
            exchange_.sent(frames::Good_Reply_Length(frame));
        }
    } catch (const VarnokError& error) {
        qCDebug(lcLine).noquote() << "send failed:" << error.number() << error.text();
        host_.failureBeep();
        raiseWrite(Current_Reference_, QString(), QString(), QString::fromLatin1(result::SendFailed));
    }
}

// ---------------------------------------------------------------------------------------------------------
// Replies

void RequestMachine::onComm() {
    if (MSComm_->CommEvent() == commevent::Receive) {
        exchange_.arrived();
    }
}

// While a reply of a known shape is on its way, the line need not notify before it can be whole: on a slow
// line that spares a wake-up per character. Nothing else changes: every chunk is still checked as it comes.
void RequestMachine::awaitRest() {
    if (busy_ && replyFromStart_) {
        exchange_.awaitReply(frames::Good_Reply_Length(Last_Command_), exchange_.buffer());
    }
}

bool RequestMachine::Check_Reply(QString& lastCommand, const QByteArray& chunk) {
    if (!chunk.isEmpty()) {
        qCDebug(lcLine).noquote() << "received" << readableBytes(chunk);
    }
    // The buffer keeps the newest kRxBufferLimit characters: a line that never ends its frame must not grow
    // memory. The request still ends by its timeout, or by the next CR as an unrecognised reply.
    exchange_.append(chunk);
    if (!exchange_.buffer().endsWith(char(frames::CR))) {
        awaitRest();
        return false;
    }
    exchange_.finish();

    // Everything reported about this reply is taken now: a handler of an event raised below may start the
    // next request, which must not change what this reply reports.
    const QString reply = QString::fromLatin1(exchange_.buffer());
    const QString command = lastCommand;
    const QString ref = Current_Reference_;
    const bool isWrite = charAt(command, 5) == u'W';
    const QString device = frames::Device_Text(command);
    const QString dataType = frames::Map_DataType_Back(frames::Char_At(command, 6), Alias_Flag_);
    const auto noData = [] { return QString::fromLatin1(kNoData); };

    auto closeRequest = [this]() {
        exchange_.clear();
        return setBusy(false);
    };
    auto unrecognised = [&]() {
        host_.failureBeep();
        bool alive =
            isWrite ? raiseWrite(ref, device, dataType, QString::fromLatin1(result::WriteUnrecognisedReply))
                    : raiseRead(ref, device, dataType, noData(),
                                QString::fromLatin1(result::ReadUnrecognisedReply));
        if (alive) {
            closeRequest();
        }
    };

    switch (frames::Classify_Reply(reply)) {
    case ReplyKind::Good:
        if (frames::Reply_BCC_Matches(reply)) {
            switch (Decode_Reply(command, reply)) {
            case Decoded::NoFit:
                unrecognised();
                return true;
            case Decoded::Reported:
                closeRequest();
                return true;
            case Decoded::Gone:
                return true;
            }
        } else {
            host_.failureBeep();
            if (!closeRequest()) {
                return true;
            }
            if (isWrite) {
                raiseWrite(ref, device, dataType, QString::fromLatin1(result::WriteBadBCC));
            } else {
                raiseRead(ref, device, dataType, noData(), QString::fromLatin1(result::ReadBadBCC));
            }
        }
        return true;
    case ReplyKind::Error: {
        host_.failureBeep();
        const QString code = frames::Error_Code_Of(reply);
        static const char* const writeCodes[] = {result::WriteError06, result::WriteError07,
                                                 result::WriteError08};
        static const char* const readCodes[] = {result::ReadError06, result::ReadError07,
                                                result::ReadError08};
        int index = -1;
        if (code == QLatin1String("06")) {
            index = 0;
        } else if (code == QLatin1String("07")) {
            index = 1;
        } else if (code == QLatin1String("08")) {
            index = 2;
        }
        bool alive = true;
        if (index >= 0) {
            alive = isWrite
                        ? raiseWrite(ref, device, dataType, QString::fromLatin1(writeCodes[index]))
                        : raiseRead(ref, device, dataType, noData(), QString::fromLatin1(readCodes[index]));
        }
        if (alive) {
            closeRequest();
        }
        return true;
    }
    case ReplyKind::Unrecognised:
        unrecognised();
        return true;
    }
    return true;
}

RequestMachine::Decoded RequestMachine::Decode_Reply(const QString& command, const QString& reply) {
    const QChar letter = charAt(command, 5);
    const QString device = frames::Device_Text(reply);
    const QString dataType = frames::Map_DataType_Back(frames::Char_At(command, 6), Alias_Flag_);
    if (letter == u'R') {
        const frames::DecodedRead decoded = frames::Decode_Read_Data(command, reply);
        if (!decoded.fits) {
            return Decoded::NoFit;
        }
        return raiseRead(Current_Reference_, device, dataType, decoded.plcData, codeText(result::Success))
                   ? Decoded::Reported
                   : Decoded::Gone;
    }
    if (letter == u'W') {
        return raiseWrite(Current_Reference_, device, dataType, codeText(result::Success)) ? Decoded::Reported
                                                                                           : Decoded::Gone;
    }
    return Decoded::Reported;
}

// The reply timer ran out (what reached the line before, while the line held its notification back, was
// handled first, as it would have been on arrival).
void RequestMachine::expired() {
    // The request's values are taken before anything is raised, so that a request started from the busy
    // event is not reported in place of the one that timed out.
    const QString ref = Current_Reference_;
    const QString device =
        Decimal_Text(Leading_Number(QStringLiteral("&H") + frames::Mid(Last_Command_, 2, 2)));
    const QString dataType = frames::Map_DataType_Back(frames::Char_At(Last_Command_, 6), Alias_Flag_);
    const QString letter = frames::Char_At(Last_Command_, 5);

    exchange_.clear();
    if (!setBusy(false)) {
        return;
    }
    host_.failureBeep();
    if (letter == QLatin1String("R")) {
        raiseRead(ref, device, dataType, QString::fromLatin1(kNoData),
                  QString::fromLatin1(result::ReadTimeout));
    } else if (letter == QLatin1String("W")) {
        raiseWrite(ref, device, dataType, QString::fromLatin1(result::WriteTimeout));
    }
}

// ---------------------------------------------------------------------------------------------------------
// Properties

QString RequestMachine::OverTime() const {
    return Decimal_Text(static_cast<double>(OverTime_));
}

void RequestMachine::setOverTime(const QString& text) {
    const double lenient = Leading_Number(text);
    int value = kDefaultOverTime;
    if (lenient >= 1 && lenient <= 65535) {
        const double whole = Round_Half_Even(Strict_Number(text));
        if (!(whole >= 1 && whole <= 65535)) {
            throw overflowError();
        }
        value = static_cast<int>(whole);
    }
    OverTime_ = value;
    // A running countdown restarts with the new length (the interval always equals OverTime).
    exchange_.timer().setInterval(OverTime_);
    host_.propertyChanged(QStringLiteral("OverTime"));
}

void RequestMachine::restoreOverTime(double whole) {
    OverTime_ = whole >= 1 && whole <= 65535 ? static_cast<int>(whole) : kDefaultOverTime;
    exchange_.timer().setInterval(OverTime_);
}

void RequestMachine::setBusy_Flag(const QVariant& value) {
    busy_ = To_Boolean(value);
    host_.propertyChanged(QStringLiteral("Busy_Flag"));
}

} // namespace varnok
