// The client's receive path under arbitrary input: the exchange, the echo, reply scanning and decoding,
// retries and resynchronising, on a line the fuzzer plays. The first bytes choose a request (read or write,
// data type, operand, count, device), whether the line echoes, and whether replies are owed before it; the
// rest are chunks of arbitrary bytes delivered one receive notification each.
//
// What must hold, whatever arrives:
//   - the receive buffer never holds more than its bound;
//   - a reply finishes once, with a result a line can give (never one of the refusals);
//   - a read that succeeds has one value per operand asked for, each in its data type's range; a write that
//     succeeds keeps its values;
//   - a frame sent is a well-formed command frame (ENQ, block check code, CR).

#include "client/client_p.h"
#include "core/frame_codec.h"
#include "fuzz/fuzz_check.h"

#include <QCoreApplication>
#include <algorithm>
#include <cstdint>
#include <fuzzer/FuzzedDataProvider.h>
#include <memory>

using namespace varnok;

namespace {

// A line that records what is written and delivers what the fuzzer chooses.
class FuzzLine : public LineBackend {
public:
    void open(const QString&, const LineSettings&) override { open_ = true; }
    void close() override { open_ = false; }
    bool isOpen() const override { return open_; }
    void applySettings(const LineSettings&) override {}
    void write(const QByteArray& bytes) override {
        ++frames;
        lastFrame = bytes;
    }
    QByteArray readAll() override {
        QByteArray out;
        out.swap(pending_);
        return out;
    }
    void discardInput() override { pending_.clear(); }
    void deliver(const QByteArray& chunk) {
        pending_ = chunk;
        emit readyRead();
    }

    int frames = 0;
    QByteArray lastFrame;

private:
    bool open_ = false;
    QByteArray pending_;
};

struct Form {
    bool write;
    const char* type;
    int first;
};
// Word and bit types of every coding, both forms of "D" and the step between them, and the aliases.
const Form kForms[] = {
    {false, "D", 10}, {false, "W", 0},     {false, "X", 3},    {false, "Y", 7}, {false, "M", 100},
    {false, "T", 5},  {false, "c", 9},     {false, "L", 9990}, {false, "x", 3}, {false, "y", 0},
    {false, "m", 15}, {false, "D", 10000}, {false, "D", 9995}, {false, "I", 0}, {false, "q", 1},
    {true, "D", 15},  {true, "W", 3},      {true, "Y", 0},     {true, "M", 7},  {true, "y", 5},
    {true, "r", 0},   {true, "D", 12000},  {true, "D", 9998},  {true, "Q", 2},  {true, "q", 9},
};
constexpr int kFormCount = sizeof kForms / sizeof kForms[0];

QCoreApplication* app = nullptr;
Client* client = nullptr;
ClientPrivate* d = nullptr;
FuzzLine* line = nullptr;

void settle() {
    // Queued work (sending, refusals) runs; the silence guard is not waited for.
    for (int i = 0; i < 3; ++i) {
        d->guardTimer.stop();
        d->guarding = false;
        QCoreApplication::processEvents();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    app = new QCoreApplication(*argc, *argv);
    client = new Client;
    d = ClientPrivate::get(client);
    line = new FuzzLine;
    d->setLine(std::unique_ptr<LineBackend>(line));
    client->setPortName(QStringLiteral("fuzz"));
    client->setTimeout(600000); // no timeout runs out while an input is played
    client->setSilenceGuard(0);
    if (!client->open()) {
        varnok::fuzz::fail("cannot open the line");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const Form& form = kForms[in.ConsumeIntegral<uint8_t>() % kFormCount];
    const uint8_t countByte = in.ConsumeIntegral<uint8_t>();
    const uint8_t flags = in.ConsumeIntegral<uint8_t>();
    const int device = (flags >> 4) % 3;
    const core::DataType& dataType = *core::dataTypeOf(QString::fromLatin1(form.type));
    const bool bit = dataType.bit;
    // Every request is one the checks take, so that each input starts with a frame on the line.
    const int count = std::min(bit ? 1 + countByte % 3 : 1 + countByte % core::kMaxCount,
                               dataType.lastOperand - form.first + 1);

    client->setEcho((flags & 1) != 0);
    client->setRetries((flags >> 1) & 1);
    d->owed.clear();
    if ((flags & 4) != 0) {
        // Replies owed to frames that timed out: the request goes in a resynchronising shape.
        d->owe(device, core::goodReplyLength(dataType, form.write, bit ? 1 : count));
        d->owe(device, core::kWriteReplyLength);
    }

    QList<int> values;
    for (int i = 0; i < count; ++i) {
        values << (bit ? i % 2 : (i * 2311) % 10000);
    }
    const QString type = QString::fromLatin1(form.type);
    Reply* reply = form.write ? client->write(device, type, form.first, values)
                              : client->read(device, type, form.first, count);
    int finished = 0;
    QObject::connect(reply, &Reply::finished, [&finished] { ++finished; });
    const int framesBefore = line->frames;
    settle();
    CHECK(line->frames > framesBefore, QStringLiteral("nothing sent"));

    while (in.remaining_bytes() > 0 && !reply->isFinished()) {
        const size_t length = in.ConsumeIntegralInRange<size_t>(0, 128);
        QByteArray chunk = QByteArray::fromStdString(in.ConsumeBytesAsString(length));
        if ((flags & 8) != 0 && !chunk.isEmpty() && chunk.endsWith('\r')) {
            // Give what came since the last CR its right block check code, so that good replies are reached.
            const qsizetype from = chunk.lastIndexOf('\r', chunk.size() - 2) + 1;
            const unsigned sum = core::blockCheck(chunk, from, chunk.size() - 1);
            chunk.insert(chunk.size() - 1, QByteArray{core::kUpperHex[sum >> 4], core::kUpperHex[sum & 0xF]});
        }
        line->deliver(chunk);
        CHECK(d->exchange.buffer().size() <= d->exchange.bufferLimit(),
              QString::number(d->exchange.buffer().size()));
        const QByteArray& sent = line->lastFrame;
        CHECK(sent.size() >= 13 && sent[0] == core::ENQ && sent.endsWith('\r') &&
                  core::blockCheckMatches(sent),
              QString::fromLatin1(sent.toHex()));
        settle();
    }
    if (!reply->isFinished()) {
        client->abortAll();
        settle();
    }
    CHECK(reply->isFinished() && finished == 1, QStringLiteral("finished %1 times").arg(finished));
    switch (reply->result()) {
    case Reply::Success:
        if (form.write) {
            CHECK(reply->values() == values, QString());
        } else {
            CHECK(reply->values().size() == count, QString::number(reply->values().size()));
            for (const int v : reply->values()) {
                CHECK(v >= 0 && v <= (bit ? 1 : 65535), QString::number(v));
            }
        }
        break;
    case Reply::ControllerError:
    case Reply::UnrecognisedReply:
    case Reply::BadBlockCheck:
    case Reply::LineCollision:
    case Reply::Aborted:
        CHECK(reply->values().isEmpty() || form.write, QString());
        break;
    default:
        varnok::fuzz::fail("a result no reply can give", Reply::resultName(reply->result()));
    }
    delete reply;
    return 0;
}
