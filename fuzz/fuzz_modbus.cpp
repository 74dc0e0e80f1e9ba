// The Modbus TCP server's framing and request parser under arbitrary bytes from a connection.
//
// Input: the bytes a client sends, framed as the server frames them (an MBAP header, then as many bytes as
// its length says), until they run out or a header is malformed.
//
// What must hold: a good header announces an ADU of 8 to 260 bytes; a request is answered (a response or an
// exception with a code of 01, 02 or 03) or found malformed, never anything else; a good request lies within
// its function's limits and the address space; its answer fits in one PDU; its addresses map onto operands
// of the core's table without gaps or overlaps, and the frames the core lays out cover them in order.

#include "core/data_types.h"
#include "gateway/modbus_map.h"
#include "gateway/modbus_pdu.h"

#include "fuzz/fuzz_check.h"

#include <cstdint>

using namespace varnok::gateway;
using namespace varnok::gateway::modbus;

namespace {

const UnitMap& unitMap() {
    static const UnitMap map({{Table::InputRegisters, 0, QStringLiteral("T"), 0, 100},
                              {Table::InputRegisters, 100, QStringLiteral("c"), 0, 100},
                              {Table::HoldingRegisters, 9990, QStringLiteral("W"), 0, 20},
                              {Table::Coils, 30000, QStringLiteral("m"), 100, 50},
                              {Table::DiscreteInputs, 65000, QStringLiteral("i"), 0, 536}});
    return map;
}

// The segments of a range cover it exactly, in order, within each data type.
void checkSegments(Table table, int address, int count) {
    std::vector<Segment> segments;
    if (!unitMap().resolve(table, address, count, &segments)) {
        CHECK(segments.empty(), QStringLiteral("segments left after a refusal"));
        return;
    }
    int covered = 0;
    for (const Segment& s : segments) {
        CHECK(s.offset == covered, QStringLiteral("gap or overlap at %1").arg(s.offset));
        CHECK(s.count > 0 && s.first >= 0 && s.first + s.count - 1 <= s.type->lastOperand,
              QStringLiteral("%1%2+%3").arg(QLatin1Char(s.type->letter)).arg(s.first).arg(s.count));
        CHECK(s.type->bit == isBitTable(table), QStringLiteral("bit table onto a word type or the reverse"));
        int spanned = 0;
        for (int k = 0; k < s.count; k += varnok::core::kMaxCount) {
            const int n = std::min(varnok::core::kMaxCount, s.count - k);
            int at = s.first + k;
            for (const varnok::core::FrameSpan& span : varnok::core::frameSpans(*s.type, s.first + k, n)) {
                CHECK(span.first == at && span.count > 0, QStringLiteral("frames out of order"));
                at += span.count;
                spanned += span.count;
            }
        }
        CHECK(spanned == s.count, QStringLiteral("frames do not cover the segment"));
        covered += s.count;
    }
    CHECK(covered == count, QStringLiteral("covered %1 of %2").arg(covered).arg(count));
}

void checkRequest(QByteArrayView pdu) {
    const ParsedRequest p = parseRequest(pdu);
    if (p.status == PduStatus::Malformed) {
        return;
    }
    if (p.status == PduStatus::Exception) {
        const auto e = p.exception;
        CHECK(e == Exception::IllegalFunction || e == Exception::IllegalDataAddress ||
                  e == Exception::IllegalDataValue,
              QString::number(static_cast<int>(e)));
        CHECK(exceptionPdu(p.request.function, e).size() == 2, QString());
        return;
    }
    const Request& r = p.request;
    CHECK(r.reads() || r.writes(), QStringLiteral("a request that does nothing"));
    if (r.reads()) {
        const int limit = isBitTable(r.readTable) ? 2000 : 125;
        CHECK(r.readCount >= 1 && r.readCount <= limit, QString::number(r.readCount));
        CHECK(r.readAddress >= 0 && r.readAddress + r.readCount <= kAddressSpace,
              QString::number(r.readAddress));
        checkSegments(r.readTable, r.readAddress, r.readCount);
    }
    if (r.writes()) {
        const bool bits = isBitTable(r.writeTable);
        CHECK(r.writeAddress >= 0 && r.writeAddress + r.writeValues.size() <= kAddressSpace,
              QString::number(r.writeAddress));
        for (const int v : r.writeValues) {
            CHECK(v >= 0 && v <= (bits ? 1 : 65535), QString::number(v));
        }
        checkSegments(r.writeTable, r.writeAddress, static_cast<int>(r.writeValues.size()));
    }
    QList<int> values(r.readCount, 1);
    const QByteArray answer = responsePdu(r, values);
    CHECK(answer.size() >= 2 && answer.size() <= kMaxPduSize, QString::number(answer.size()));
    CHECK(static_cast<unsigned char>(answer[0]) == r.function, QString());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArrayView stream(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    qsizetype at = 0;
    while (at < stream.size()) {
        Header header;
        const HeaderStatus status = readHeader(stream.sliced(at), &header);
        if (status != HeaderStatus::Good) {
            return 0; // incomplete, or the connection is closed
        }
        CHECK(header.aduSize() >= kHeaderSize + 1 && header.aduSize() <= kMaxAduSize,
              QString::number(header.aduSize()));
        if (stream.size() - at < header.aduSize()) {
            return 0;
        }
        checkRequest(stream.sliced(at + kHeaderSize, header.aduSize() - kHeaderSize));
        at += header.aduSize();
    }
    return 0;
}
