// The control's receive path under arbitrary input, in its headless request machine (no widgets). The first
// bytes choose a request (read or write, data type, operand, count), which the control accepts and sends on a
// scripted line; the rest are chunks of arbitrary bytes delivered one receive notification each, through the
// real Check_Reply and Decode_Reply.
//
// What must hold, whatever arrives:
//   - a chunk that ends in CR ends the request: the control is idle, Rx_Buffer is empty, the reply timer is
//     stopped, and that chunk raised exactly one ReplyIdecBusy "0" and at most one result event;
//   - a chunk that does not end in CR raises nothing;
//   - Rx_Buffer never holds more than RequestMachine::kRxBufferLimit characters;
//   - every ReplyIdecRead with "0" carries one five-character field per value the request asked for (five
//     digits, 0 to 65535, for every type but the decimal "W"), and every other ReplyIdecRead carries "   -1";
//   - the events carry the request's reference and only the result codes a reply can give.

#include "core/idec_frames.h"
#include "core/idec_interface.h"
#include "engine/request_machine.h"
#include "fuzz/fuzz_check.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QStringList>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <memory>
#include <vector>

using namespace varnok;

namespace {

// A line that sends into nothing and delivers what the fuzzer chooses.
class FuzzLine : public LineBackend {
public:
    void open(const QString&, const LineSettings&) override { open_ = true; }
    void close() override { open_ = false; }
    bool isOpen() const override { return open_; }
    void applySettings(const LineSettings&) override {}
    void write(const QByteArray&) override {}
    QByteArray readAll() override {
        QByteArray out;
        out.swap(pending_);
        return out;
    }
    void deliver(const QByteArray& chunk) {
        pending_ = chunk;
        emit readyRead();
    }

private:
    bool open_ = false;
    QByteArray pending_;
};

struct Raised {
    int id;
    QStringList args;
};

class Host : public RequestMachine::Host {
public:
    bool recording = false;
    std::vector<Raised> events;

    bool raiseEvent(int dispId, const QStringList& args) override {
        if (recording) {
            events.push_back({dispId, args});
        }
        return true;
    }
    void propertyChanged(const QString&) override {}
    void failureBeep() override {}
};

// The requests the first byte chooses from. Every one passes the control's checks, so that each input
// starts from the same state: a request in flight.
struct Form {
    bool write;
    const char* type;
    bool extended; // data register above 9999
    bool bit;
};
const Form kForms[] = {
    {false, "W", false, false}, {false, "X", false, false}, {false, "Y", false, false},
    {false, "M", false, false}, {false, "O", false, false}, {false, "R", false, false},
    {false, "D", false, false}, {false, "T", false, false}, {false, "C", false, false},
    {false, "c", false, false}, {false, "t", false, false}, {false, "L", false, false},
    {false, "x", false, true},  {false, "y", false, true},  {false, "m", false, true},
    {false, "o", false, true},  {false, "r", false, true},  {false, "D", true, false},
    {false, "Z", false, false}, {false, "I", false, false}, {true, "W", false, false},
    {true, "X", false, false},  {true, "Y", false, false},  {true, "M", false, false},
    {true, "O", false, false},  {true, "R", false, false},  {true, "D", false, false},
    {true, "T", false, false},  {true, "C", false, false},  {true, "c", false, false},
    {true, "t", false, false},  {true, "L", false, false},  {true, "x", false, true},
    {true, "y", false, true},   {true, "m", false, true},   {true, "o", false, true},
    {true, "r", false, true},   {true, "D", true, false},   {true, "I", false, false},
    {true, "Q", false, false},  {true, "i", false, true},   {true, "q", false, true},
};
constexpr int kFormCount = sizeof kForms / sizeof kForms[0];

// Unusual counts: empty, zero and fractional ones (odd byte counts), the largest.
const char* const kReadCounts[] = {"", "0", "abc", "0.25", "0.5", "1.5", "2.5", "99.5", "100"};
const char* const kWriteCounts[] = {"0", "1.5", "2.5", "3.5", "100"};

// The number of values a good reply to the request reports.
int expectedFields(const Form& form, const QString& count) {
    if (form.bit) {
        return 1;
    }
    bool ok = false;
    double value = count.toDouble(&ok);
    if (!ok || value == 0) {
        value = 1; // no number, or 0: the control asks for one word
    }
    const auto bytes = static_cast<long>(std::nearbyint(2 * value));
    return static_cast<int>(bytes / 2);
}

bool isCanonicalDevice(const QString& text) {
    bool ok = false;
    const int value = text.toInt(&ok);
    return ok && value >= 0 && value <= 255 && QString::number(value) == text;
}

QCoreApplication* app = nullptr;
Host* host = nullptr;
RequestMachine* driver = nullptr;
FuzzLine* line = nullptr;

// Back to the same state before every input: idle, empty buffer, timer stopped, alias flag clear.
void reset() {
    host->recording = false;
    line->deliver(QByteArray("\r"));
    if (driver->Alias_Flag()) {
        QString ref = QStringLiteral("reset"), device = QStringLiteral("0"), type = QStringLiteral("D"),
                operand = QStringLiteral("0"), data = QStringLiteral("00000"), count = QStringLiteral("1");
        driver->IdecWrite(ref, device, type, operand, data, count);
        line->deliver(QByteArray("\r"));
    }
    if (driver->Busy_Flag() || !driver->Rx_Buffer().isEmpty() || driver->Alias_Flag() ||
        driver->Drout_Overtime().isActive()) {
        varnok::fuzz::fail("reset did not reach the idle state");
    }
    host->events.clear();
}

void checkEvent(const Raised& e, const Form& form, const QString& ref, int fields) {
    switch (e.id) {
    case eventid::ReplyIdecBusy:
        CHECK(e.args == QStringList{QStringLiteral("0")}, e.args.join(QLatin1Char('|')));
        return;
    case eventid::ReplyIdecRead: {
        CHECK(!form.write, e.args.join(QLatin1Char('|')));
        CHECK(e.args.size() == 5, e.args.join(QLatin1Char('|')));
        CHECK(e.args[0] == ref, e.args[0]);
        static const QStringList codes{"0", "19", "23", "24", "25", "27"};
        CHECK(codes.contains(e.args[4]), e.args[4]);
        if (e.args[4] != QLatin1String("0")) {
            CHECK(e.args[3] == QLatin1String("   -1"), e.args[3]);
            return;
        }
        CHECK(isCanonicalDevice(e.args[1]), e.args[1]);
        const QString& data = e.args[3];
        CHECK(data.size() == 5 * fields, QStringLiteral("%1 for %2 fields").arg(data).arg(fields));
        // Hexadecimal groups (and bits) always give five digits, 0 to 65535. A decimal group ("W") is read
        // by the lenient number reading, so a malformed one (for example "0.60") gives a field such as
        // "000.6": still five characters, not always digits.
        if (QLatin1String(form.type) == QLatin1String("W") && !form.bit) {
            return;
        }
        for (int k = 0; k < fields; ++k) {
            bool ok = false;
            const QString field = data.mid(5 * k, 5);
            const int value = field.toInt(&ok);
            bool digits = true;
            for (QChar c : field) {
                digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
            }
            CHECK(ok && digits && value >= 0 && value <= 65535, data);
            if (form.bit) {
                CHECK(value == 0 || value == 1, data);
            }
        }
        return;
    }
    case eventid::ReplyIdecWrite: {
        CHECK(form.write, e.args.join(QLatin1Char('|')));
        CHECK(e.args.size() == 4, e.args.join(QLatin1Char('|')));
        CHECK(e.args[0] == ref, e.args[0]);
        static const QStringList codes{"0", "18", "20", "21", "22", "26"};
        CHECK(codes.contains(e.args[3]), e.args[3]);
        if (e.args[3] == QLatin1String("0")) {
            CHECK(isCanonicalDevice(e.args[1]), e.args[1]);
        }
        return;
    }
    default:
        varnok::fuzz::fail("unknown event", QString::number(e.id));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    app = new QCoreApplication(*argc, *argv);
    host = new Host;
    driver = new RequestMachine(*host);
    line = new FuzzLine;
    driver->comm().setBackend(std::unique_ptr<LineBackend>(line));
    driver->comm().setPortOpen(true);
    if (!driver->comm().PortOpen()) {
        varnok::fuzz::fail("cannot open the scripted line");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    reset();

    const Form& form = kForms[in.ConsumeIntegral<uint8_t>() % kFormCount];
    const uint8_t operandByte = in.ConsumeIntegral<uint8_t>();
    const uint8_t countByte = in.ConsumeIntegral<uint8_t>();
    const uint8_t flags = in.ConsumeIntegral<uint8_t>();

    QString ref = QStringLiteral("F%1").arg(countByte);
    QString device = QString::number(operandByte % 3 == 0 ? 0 : operandByte);
    QString type = QString::fromLatin1(form.type);
    QString operand = QString::number(form.extended ? 10000 + operandByte * 156 : operandByte * 39);
    QString count;
    if (form.write) {
        count = countByte < 200 ? QString::number(countByte % 100 + 1)
                                : QString::fromLatin1(kWriteCounts[countByte % std::size(kWriteCounts)]);
    } else {
        count = countByte < 200 ? QString::number(countByte % 100 + 1)
                                : QString::fromLatin1(kReadCounts[countByte % std::size(kReadCounts)]);
    }
    const int fields = expectedFields(form, count);

    host->recording = true;
    if (form.write) {
        // The values to write: 101 five-character fields (bits: "00001"), made once.
        static const QString words = [] {
            QString out;
            for (int k = 0; k < 101; ++k) {
                out += QStringLiteral("%1").arg(k * 97, 5, 10, QChar(u'0'));
            }
            return out;
        }();
        QString values = form.bit ? QStringLiteral("00001") : words;
        driver->IdecWrite(ref, device, type, operand, values, count);
    } else {
        driver->IdecRead(ref, device, type, operand, count);
    }
    CHECK(host->events.size() == 1 && host->events[0].id == eventid::ReplyIdecBusy &&
              host->events[0].args == QStringList{QStringLiteral("1")},
          host->events.empty() ? QString() : host->events[0].args.join(QLatin1Char('|')));
    CHECK(driver->Busy_Flag(), QString());
    host->events.clear();

    // The chunks: a length (taken from the end of the input), then that many bytes.
    QByteArray sinceCr;
    auto deliver = [&](const QByteArray& chunk) {
        const size_t before = host->events.size();
        const bool wasBusy = driver->Busy_Flag();
        line->deliver(chunk);
        CHECK(driver->Rx_Buffer().size() <= RequestMachine::kRxBufferLimit,
              QString::number(driver->Rx_Buffer().size()));
        const int cr = chunk.lastIndexOf('\r');
        sinceCr = cr >= 0 ? chunk.mid(cr + 1) : sinceCr + chunk;
        if (chunk.isEmpty() || !chunk.endsWith('\r')) {
            CHECK(host->events.size() == before, QString::fromLatin1(chunk.toHex()));
            CHECK(driver->Busy_Flag() == wasBusy, QString());
            return;
        }
        CHECK(!driver->Busy_Flag(), QString::fromLatin1(chunk.toHex()));
        CHECK(driver->Rx_Buffer().isEmpty(), QString());
        CHECK(!driver->Drout_Overtime().isActive(), QString());
        int busy = 0;
        int results = 0;
        for (size_t i = before; i < host->events.size(); ++i) {
            checkEvent(host->events[i], form, ref, fields);
            (host->events[i].id == eventid::ReplyIdecBusy ? busy : results) += 1;
        }
        CHECK(busy == 1 && results <= 1, QString::fromLatin1(chunk.toHex()));
    };

    if ((flags & 2) != 0) {
        // A good reply's head first (ACK, a device, "0"), so that the chunks become its data more often.
        deliver(QByteArray("\x06") +
                QByteArray::number(operandByte % 32, 16).toUpper().rightJustified(2, '0') + '0');
    }
    while (in.remaining_bytes() > 0) {
        const size_t length = in.ConsumeIntegralInRange<size_t>(0, 96);
        deliver(QByteArray::fromStdString(in.ConsumeBytesAsString(length)));
    }
    if ((flags & 1) != 0) {
        // Close what arrived since the last CR with its correct block check code and CR, so that good
        // replies of every shape are reached.
        deliver(frames::Calc_BCC(QString::fromLatin1(sinceCr)).toLatin1());
    }
    return 0;
}
