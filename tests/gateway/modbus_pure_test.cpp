// The Modbus front's pure parts: MBAP headers and PDUs from tables, the answers built, the units' maps over
// the core's data-type table, the configuration section, and the cache of polled values.

#include "core/data_types.h"
#include "gateway/gateway_config.h"
#include "gateway/modbus_map.h"
#include "gateway/modbus_pdu.h"
#include "gateway/value_cache.h"

#include <gtest/gtest.h>

using namespace varnok::gateway;
using namespace varnok::gateway::modbus;

namespace {

// Each int is cut to its low 8 bits by the char cast, so tables can be written as plain numbers
// such as 0xff.
QByteArray bytes(std::initializer_list<int> list) {
    QByteArray out;
    for (const int b : list) {
        out += static_cast<char>(b);
    }
    return out;
}

// Spaced lower-case hex such as "be ef 00", so failures show readable bytes and expected answers
// can be written as strings.
std::string hex(const QByteArray& b) {
    return b.toHex(' ').toStdString();
}

// Each row is a 7-byte MBAP header: transaction (2 bytes), protocol (2), length (2), unit (1). The
// length counts unit plus PDU, so the ADU is 6 + length: 6 gives 12, 2 gives 8, 254 gives 260. A
// length below 2 leaves no function code, and one above 254 is BadLength. A nonzero protocol is
// WrongProtocol, and fewer than 7 bytes is Incomplete.
TEST(ModbusHeader, GoodHeadersAndEachFault) {
    struct Case {
        QByteArray bytes;
        HeaderStatus status;
        int aduSize;
    };
    const Case cases[] = {
        {bytes({0x12, 0x34, 0, 0, 0, 6, 0x11}), HeaderStatus::Good, 12},
        {bytes({0, 1, 0, 0, 0, 2, 1}), HeaderStatus::Good, 8},        // the smallest: unit and function code
        {bytes({0, 1, 0, 0, 0, 254, 1}), HeaderStatus::Good, 260},    // the largest PDU
        {bytes({0, 1, 0, 0, 0, 255, 1}), HeaderStatus::BadLength, 0}, // oversize
        {bytes({0, 1, 0, 0, 1, 0, 1}), HeaderStatus::BadLength, 0},
        {bytes({0, 1, 0, 0, 0xff, 0xff, 1}), HeaderStatus::BadLength, 0},
        {bytes({0, 1, 0, 0, 0, 1, 1}), HeaderStatus::BadLength, 0}, // no room for a function code
        {bytes({0, 1, 0, 0, 0, 0, 1}), HeaderStatus::BadLength, 0},
        {bytes({0, 1, 0, 1, 0, 6, 1}), HeaderStatus::WrongProtocol, 0},
        {bytes({0, 1, 0xff, 0xff, 0, 6, 1}), HeaderStatus::WrongProtocol, 0},
        {bytes({0, 1, 0, 0, 0, 6}), HeaderStatus::Incomplete, 0},
        {QByteArray(), HeaderStatus::Incomplete, 0},
    };
    for (const Case& c : cases) {
        Header h;
        EXPECT_EQ(readHeader(c.bytes, &h), c.status) << hex(c.bytes);
        // aduSize is checked only for Good headers; for the other statuses the Header's contents
        // are not relied on.
        if (c.status == HeaderStatus::Good) {
            EXPECT_EQ(h.aduSize(), c.aduSize) << hex(c.bytes);
        }
    }
    // The transaction is read big-endian from bytes 0 and 1, giving 0xabcd, and the unit from byte
    // 6.
    Header h;
    ASSERT_EQ(readHeader(bytes({0xab, 0xcd, 0, 0, 0, 6, 0x2a}), &h), HeaderStatus::Good);
    EXPECT_EQ(h.transaction, 0xabcd);
    EXPECT_EQ(h.unit, 0x2a);
}

// What a PDU parses to: status, exception, or the request's parts.
struct PduCase {
    const char* what;
    QByteArray pdu;
    PduStatus status;
    // Checked only when status is Exception.
    Exception exception;
    // This and the following members are checked only when status is Good, so refused rows carry
    // zeros and an empty list.
    int readAddress;
    int readCount;
    int writeAddress;
    QList<int> writeValues;
};

class ModbusPdu : public ::testing::TestWithParam<PduCase> {};

// Whatever the status, the request's function code is expected to be the PDU's first byte, or 0
// for an empty PDU.
TEST_P(ModbusPdu, ParsesAsModbusPrescribes) {
    const PduCase& c = GetParam();
    const ParsedRequest p = parseRequest(c.pdu);
    ASSERT_EQ(p.status, c.status) << c.what;
    // Casting to uint8_t makes a byte such as 0x83, negative as char, compare as 131.
    EXPECT_EQ(p.request.function, static_cast<std::uint8_t>(c.pdu.isEmpty() ? 0 : c.pdu[0])) << c.what;
    if (c.status == PduStatus::Exception) {
        EXPECT_EQ(p.exception, c.exception) << c.what;
    }
    if (c.status == PduStatus::Good) {
        EXPECT_EQ(p.request.readAddress, c.readAddress) << c.what;
        EXPECT_EQ(p.request.readCount, c.readCount) << c.what;
        EXPECT_EQ(p.request.writeAddress, c.writeAddress) << c.what;
        EXPECT_EQ(p.request.writeValues, c.writeValues) << c.what;
    }
}

// Builds a write-multiple PDU: function, address and count big-endian, a byte count, then `values`
// registers holding 0, 1, 2…. byteCount and values are separate from count so rows can make them
// disagree; registers(16, 0, 3, 6, 2), for instance, claims 6 bytes but carries 4.
QByteArray registers(int function, int address, int count, int byteCount, int values) {
    QByteArray pdu = bytes({function, address >> 8, address & 0xff, count >> 8, count & 0xff, byteCount});
    for (int k = 0; k < values; ++k) {
        pdu += bytes({0, k});
    }
    return pdu;
}

// One-letter names keep each table row short.
constexpr PduStatus G = PduStatus::Good;
constexpr PduStatus E = PduStatus::Exception;
constexpr PduStatus M = PduStatus::Malformed;
constexpr Exception N = Exception::None;

// The values 0 to n-1, the same ones registers() writes.
QList<int> counting(int n) {
    QList<int> v;
    for (int k = 0; k < n; ++k) {
        v << k;
    }
    return v;
}

// Worked numbers in the rows: 0x07d0 is 2000 coils and 0x07d1 one too many. Address 0xffff with
// count 200 breaks both limits, and the count's IllegalDataValue wins. For coils written, 0xcd is
// 11001101, which unpacks from bit 0 as 1,0,1,1,0,0,1,1. Bit 0 and bit 1 of 0x01 then give 1,0,
// filling quantity 10. Registers at 124 with byte count 246 fail because 124 registers take 248
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, ModbusPdu,
    ::testing::Values(
        // Reads: quantity 1 to 2000 bits or 125 registers, never past address 65535.
        PduCase{"coils", bytes({1, 0, 10, 0, 5}), G, N, 10, 5, 0, {}},
        PduCase{"coils, most", bytes({1, 0, 0, 0x07, 0xd0}), G, N, 0, 2000, 0, {}},
        PduCase{
            "coils, one too many", bytes({1, 0, 0, 0x07, 0xd1}), E, Exception::IllegalDataValue, 0, 0, 0, {}},
        PduCase{"coils, none", bytes({1, 0, 0, 0, 0}), E, Exception::IllegalDataValue, 0, 0, 0, {}},
        PduCase{"discrete inputs", bytes({2, 0xff, 0xff, 0, 1}), G, N, 65535, 1, 0, {}},
        PduCase{"discrete inputs past 65535",
                bytes({2, 0xff, 0xff, 0, 2}),
                E,
                Exception::IllegalDataAddress,
                0,
                0,
                0,
                {}},
        PduCase{"holding registers, most", bytes({3, 0, 1, 0, 125}), G, N, 1, 125, 0, {}},
        PduCase{"holding registers, one too many",
                bytes({3, 0, 1, 0, 126}),
                E,
                Exception::IllegalDataValue,
                0,
                0,
                0,
                {}},
        PduCase{"input registers", bytes({4, 0x12, 0x34, 0, 3}), G, N, 0x1234, 3, 0, {}},
        PduCase{"a count error before an address error",
                bytes({4, 0xff, 0xff, 0, 200}),
                E,
                Exception::IllegalDataValue,
                0,
                0,
                0,
                {}},
        PduCase{"read, a byte short", bytes({3, 0, 1, 0}), M, N, 0, 0, 0, {}},
        PduCase{"read, a byte over", bytes({3, 0, 1, 0, 1, 0}), M, N, 0, 0, 0, {}},
        PduCase{"function code alone", bytes({3}), M, N, 0, 0, 0, {}},
        // Single writes: a coil takes 0xFF00 or 0x0000 only; a register any value.
        PduCase{"coil on", bytes({5, 0, 7, 0xff, 0}), G, N, 0, 0, 7, {1}},
        PduCase{"coil off", bytes({5, 0, 7, 0, 0}), G, N, 0, 0, 7, {0}},
        PduCase{"coil, other value", bytes({5, 0, 7, 0, 1}), E, Exception::IllegalDataValue, 0, 0, 0, {}},
        PduCase{"coil, 0xFFFF", bytes({5, 0, 7, 0xff, 0xff}), E, Exception::IllegalDataValue, 0, 0, 0, {}},
        PduCase{"register", bytes({6, 0xff, 0xff, 0xab, 0xcd}), G, N, 0, 0, 65535, {0xabcd}},
        PduCase{"register, a byte over", bytes({6, 0, 1, 0, 1, 9}), M, N, 0, 0, 0, {}},
        // Multiple writes: the byte count must be what the PDU carries, and what the quantity takes.
        PduCase{"coils written",
                bytes({15, 0, 20, 0, 10, 2, 0xcd, 0x01}),
                G,
                N,
                0,
                0,
                20,
                {1, 0, 1, 1, 0, 0, 1, 1, 1, 0}},
        PduCase{"coils, byte count short of the quantity",
                bytes({15, 0, 20, 0, 10, 1, 0xcd}),
                E,
                Exception::IllegalDataValue,
                0,
                0,
                0,
                {}},
        PduCase{"coils, byte count not what follows", bytes({15, 0, 20, 0, 10, 2, 0xcd}), M, N, 0, 0, 0, {}},
        PduCase{"coils, most",
                [] {
                    // 0x07b0 is 1968 coils, which take 1968 / 8 = 246 bytes. 0x55 is 01010101, so
                    // every byte unpacks from bit 0 as 1,0,1,0.
                    QByteArray p = bytes({15, 0, 0, 0x07, 0xb0, 246});
                    p.append(246, '\x55');
                    return p;
                }(),
                G, N, 0, 0, 0,
                [] {
                    // The expected 1968 values alternate 1,0 to match those 0x55 bytes.
                    QList<int> v;
                    for (int k = 0; k < 1968; ++k) {
                        v << (k % 2 == 0 ? 1 : 0);
                    }
                    return v;
                }()},
        PduCase{"registers written", registers(16, 100, 3, 6, 3), G, N, 0, 0, 100, {0, 1, 2}},
        PduCase{"registers, most", registers(16, 0, 123, 246, 123), G, N, 0, 0, 0, counting(123)},
        PduCase{"registers, one too many (the byte count cannot follow)",
                registers(16, 0, 124, 246, 123),
                E,
                Exception::IllegalDataValue,
                0,
                0,
                0,
                {}},
        PduCase{"registers, byte count odd",
                registers(16, 0, 2, 3, 1) + bytes({0}),
                E,
                Exception::IllegalDataValue,
                0,
                0,
                0,
                {}},
        PduCase{"registers, past 65535",
                registers(16, 65535, 2, 4, 2),
                E,
                Exception::IllegalDataAddress,
                0,
                0,
                0,
                {}},
        PduCase{"registers, values missing", registers(16, 0, 3, 6, 2), M, N, 0, 0, 0, {}},
        PduCase{"registers, no byte count", bytes({16, 0, 0, 0, 1}), M, N, 0, 0, 0, {}},
        // Read/write multiple registers: write part and read part.
        PduCase{"read/write", bytes({23, 0, 5, 0, 2, 0, 9, 0, 1, 2, 0x12, 0x34}), G, N, 5, 2, 9, {0x1234}},
        PduCase{"read/write, read count 126",
                bytes({23, 0, 5, 0, 126, 0, 9, 0, 1, 2, 0x12, 0x34}),
                E,
                Exception::IllegalDataValue,
                0,
                0,
                0,
                {}},
        PduCase{"read/write, write count 0",
                bytes({23, 0, 5, 0, 1, 0, 9, 0, 0, 0}),
                E,
                Exception::IllegalDataValue,
                0,
                0,
                0,
                {}},
        PduCase{"read/write, write past 65535",
                bytes({23, 0, 5, 0, 1, 0xff, 0xff, 0, 2, 4, 0, 1, 0, 2}),
                E,
                Exception::IllegalDataAddress,
                0,
                0,
                0,
                {}},
        PduCase{"read/write, short", bytes({23, 0, 5, 0, 1, 0, 9, 0, 1}), M, N, 0, 0, 0, {}},
        // Functions not served, whatever follows.
        PduCase{"diagnostics", bytes({8, 0, 0, 0x12, 0x34}), E, Exception::IllegalFunction, 0, 0, 0, {}},
        PduCase{
            "device identification", bytes({0x2b, 0x0e, 1, 0}), E, Exception::IllegalFunction, 0, 0, 0, {}},
        PduCase{"function code 0", bytes({0}), E, Exception::IllegalFunction, 0, 0, 0, {}},
        PduCase{"an exception code as function",
                bytes({0x83, 0, 0, 0, 1}),
                E,
                Exception::IllegalFunction,
                0,
                0,
                0,
                {}},
        PduCase{"empty", QByteArray(), M, N, 0, 0, 0, {}}));

// Read answers are function, byte count, then data: 10 coils pack into 2 bytes cd 01, and two
// registers become 4 big-endian bytes. Single writes echo the request PDU. Write multiple echoes
// address 0x64 = 100 and quantity 3. Function 23 answers its read value 7 as 00 07 under byte
// count 2. An exception sets the function's high bit, so 3 becomes 0x83, followed by code 0x0b.
// adu puts 0xbeef, protocol 0, length 5 (unit plus four PDU bytes) and unit 0x11 before the PDU.
TEST(ModbusAnswers, AreBuiltByteForByte) {
    ParsedRequest coils = parseRequest(bytes({1, 0, 0, 0, 10}));
    EXPECT_EQ(hex(responsePdu(coils.request, {1, 0, 1, 1, 0, 0, 1, 1, 1, 0})), "01 02 cd 01");
    ParsedRequest regs = parseRequest(bytes({3, 0, 0, 0, 2}));
    EXPECT_EQ(hex(responsePdu(regs.request, {0x1234, 65535})), "03 04 12 34 ff ff");
    ParsedRequest coil = parseRequest(bytes({5, 0, 7, 0xff, 0}));
    EXPECT_EQ(hex(responsePdu(coil.request, {})), "05 00 07 ff 00");
    ParsedRequest reg = parseRequest(bytes({6, 0, 7, 0x80, 1}));
    EXPECT_EQ(hex(responsePdu(reg.request, {})), "06 00 07 80 01");
    ParsedRequest many = parseRequest(registers(16, 100, 3, 6, 3));
    EXPECT_EQ(hex(responsePdu(many.request, {})), "10 00 64 00 03");
    ParsedRequest rw = parseRequest(bytes({23, 0, 5, 0, 1, 0, 9, 0, 1, 2, 0x12, 0x34}));
    EXPECT_EQ(hex(responsePdu(rw.request, {7})), "17 02 00 07");
    EXPECT_EQ(hex(exceptionPdu(3, Exception::GatewayTargetFailedToRespond)), "83 0b");
    EXPECT_EQ(hex(adu(0xbeef, 0x11, bytes({3, 2, 0, 1}))), "be ef 00 00 00 05 11 03 02 00 01");
}

// Accepted: a numeric IPv4 address, or an IPv6 address in brackets, then a colon and a port from 1
// to 65535 with no sign or leading zero. Refused: host names, unbracketed IPv6, bracketed IPv4, an
// empty address and a zone suffix. The outputs are checked only on success.
TEST(ModbusListen, AddressesAndPorts) {
    struct Case {
        const char* text;
        bool good;
        const char* address;
        int port;
    };
    const Case cases[] = {
        {"127.0.0.1:1502", true, "127.0.0.1", 1502},
        {"0.0.0.0:502", true, "0.0.0.0", 502},
        {"[::1]:1502", true, "::1", 1502},
        {"[::]:65535", true, "::", 65535},
        {"localhost:1502", false, "", 0},
        {"127.0.0.1", false, "", 0},
        {"127.0.0.1:0", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:+502", false, "", 0},
        {"127.0.0.1:0502", false, "", 0},
        {"::1:1502", false, "", 0},
        {"[127.0.0.1]:1502", false, "", 0},
        {":1502", false, "", 0},
        {"[fe80::1%eth0]:1502", false, "", 0},
    };
    for (const Case& c : cases) {
        QString address;
        int port = 0;
        EXPECT_EQ(parseListen(QString::fromLatin1(c.text), &address, &port), c.good) << c.text;
        if (c.good) {
            EXPECT_EQ(address, QString::fromLatin1(c.address)) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

// A segment as text: "T5+3@2" is three operands from T5, at offset 2 of the request.
QStringList segmentsOf(const UnitMap& map, Table table, int address, int count) {
    // resolve reports whether the whole range maps. Any unmapped address turns the answer into the
    // single entry "unmapped"; otherwise there is one string per segment.
    std::vector<Segment> segments;
    if (!map.resolve(table, address, count, &segments)) {
        return {QStringLiteral("unmapped")};
    }
    QStringList out;
    for (const Segment& s : segments) {
        out << QStringLiteral("%1%2+%3@%4")
                   .arg(QLatin1Char(s.type->letter))
                   .arg(s.first)
                   .arg(s.count)
                   .arg(s.offset);
    }
    return out;
}

TEST(ModbusMap, DefaultMapAndEntriesThatStandInForIt) {
    // An empty map falls back to defaults: holding registers read D, coils y, discrete inputs x,
    // and input registers map to nothing.
    const UnitMap plain({});
    EXPECT_EQ(segmentsOf(plain, Table::HoldingRegisters, 0, 125), QStringList{"D0+125@0"});
    // 49990 plus 10 reaches D49999, the last D operand according to the entry checks below; the
    // row after asks for one more and goes past it.
    EXPECT_EQ(segmentsOf(plain, Table::HoldingRegisters, 49990, 10), QStringList{"D49990+10@0"});
    // Past the data type's end: the core's table says where D ends.
    EXPECT_EQ(segmentsOf(plain, Table::HoldingRegisters, 49990, 11), QStringList{"unmapped"});
    EXPECT_EQ(segmentsOf(plain, Table::HoldingRegisters, 65535, 1), QStringList{"unmapped"});
    // y9999 is the last coil the default map covers, so two coils from 9999 are unmapped.
    EXPECT_EQ(segmentsOf(plain, Table::Coils, 9999, 1), QStringList{"y9999+1@0"});
    EXPECT_EQ(segmentsOf(plain, Table::Coils, 9999, 2), QStringList{"unmapped"});
    EXPECT_EQ(segmentsOf(plain, Table::DiscreteInputs, 17, 3), QStringList{"x17+3@0"});
    EXPECT_EQ(segmentsOf(plain, Table::InputRegisters, 0, 1), QStringList{"unmapped"});

    // Each entry maps count addresses from its start onto operands of its type from its first
    // operand. The second entry, for instance, sends input registers 100 to 109 to c5 to c14.
    const UnitMap map({{Table::InputRegisters, 0, QStringLiteral("T"), 0, 100},
                       {Table::InputRegisters, 100, QStringLiteral("c"), 5, 10},
                       {Table::InputRegisters, 200, QStringLiteral("L"), 0, 10},
                       {Table::HoldingRegisters, 10, QStringLiteral("W"), 0, 5},
                       {Table::Coils, 100, QStringLiteral("m"), 0, 8}});
    // Addresses 95 to 104 span two adjacent entries: T95 to T99 at offset 0, then c5 to c9
    // starting at offset 5 of the request.
    EXPECT_EQ(segmentsOf(map, Table::InputRegisters, 95, 10), (QStringList{"T95+5@0", "c5+5@5"}));
    EXPECT_EQ(segmentsOf(map, Table::InputRegisters, 109, 1), QStringList{"c14+1@0"});
    // Addresses 105 to 110 reach 110, which no entry covers before 200.
    EXPECT_EQ(segmentsOf(map, Table::InputRegisters, 105, 6), QStringList{"unmapped"}); // runs into a gap
    EXPECT_EQ(segmentsOf(map, Table::InputRegisters, 150, 1), QStringList{"unmapped"});
    EXPECT_EQ(segmentsOf(map, Table::InputRegisters, 209, 1), QStringList{"L9+1@0"});
    // Inside an entry's range the entry stands in for the default map; around it the default map holds.
    EXPECT_EQ(segmentsOf(map, Table::HoldingRegisters, 8, 10), (QStringList{"D8+2@0", "W0+5@2", "D15+3@7"}));
    // Coils 99 to 108: m covers 100 to 107 at offset 1, and y covers the two ends.
    EXPECT_EQ(segmentsOf(map, Table::Coils, 99, 10), (QStringList{"y99+1@0", "m0+8@1", "y108+1@9"}));
}

// checkMapEntry returns an empty message for a good entry, otherwise one naming the problem, and
// writes the offending key to where.
TEST(ModbusMap, EntriesAreCheckedAgainstTheCoreTable) {
    struct Case {
        ModbusMapEntry entry;
        const char* where;
        const char* problem; // a part of the message; empty: good
    };
    // A bit type in a register table and a word type in coils are refused. Counts are checked
    // against the type's last operand and against 65535. T9990 + 11 would reach T10000. D40000 +
    // 10000 ends exactly at D49999 and passes, while one more fails. 65530 + 7 would end at 65536.
    const Case cases[] = {
        {{Table::InputRegisters, 0, QStringLiteral("T"), 0, 100}, "", ""},
        {{Table::DiscreteInputs, 0, QStringLiteral("m"), 0, 100}, "", ""},
        {{Table::HoldingRegisters, 0, QStringLiteral("X"), 0, 10}, "", ""}, // read only: writes get 02
        {{Table::InputRegisters, 0, QStringLiteral("D"), 40000, 10000}, "", ""},
        {{Table::InputRegisters, 0, QStringLiteral("x"), 0, 1}, "operand", "is a bit data type"},
        {{Table::Coils, 0, QStringLiteral("D"), 0, 1}, "operand", "is a word data type"},
        {{Table::InputRegisters, 0, QStringLiteral("Z"), 0, 1}, "operand", "unknown data type"},
        {{Table::InputRegisters, 0, QStringLiteral("T"), 9990, 11}, "count", "past T9999"},
        {{Table::InputRegisters, 0, QStringLiteral("D"), 40000, 10001}, "count", "past D49999"},
        {{Table::InputRegisters, 65530, QStringLiteral("T"), 0, 7}, "count", "past 65535"},
    };
    for (const Case& c : cases) {
        QString where;
        const QString problem = checkMapEntry(c.entry, &where);
        // where is compared for good entries too, so it must stay empty when there is no problem.
        EXPECT_EQ(where, QString::fromLatin1(c.where)) << c.entry.type.toStdString() << c.entry.first;
        if (*c.problem == '\0') {
            EXPECT_TRUE(problem.isEmpty()) << problem.toStdString();
        } else {
            EXPECT_TRUE(problem.contains(QLatin1String(c.problem))) << problem.toStdString();
        }
    }
}

// A whole configuration with three lines (one named, one unnamed, and "tap" in monitor mode) with
// the given text spliced in as the modbus value. The spliced text must be valid JSON for the rest
// to parse.
QByteArray withModbus(const char* modbus) {
    return QByteArrayLiteral(R"({"mqtt": {"client_id": "gw"}, "lines": [
        {"name": "line1", "port": "/dev/ttyUSB0", "devices": [{"device": 0, "polls": [{"type": "D", "first": 0,
         "count": 10, "interval_ms": 200}]}]},
        {"port": "/dev/ttyUSB1", "devices": [{"device": 3, "polls": [{"type": "D", "first": 0, "count": 10,
         "interval_ms": 200}]}]},
        {"name": "tap", "mode": "monitor", "port": "/dev/ttyUSB2"}], "modbus": )") +
           modbus + "}";
}

TEST(ModbusConfigSection, IsReadWithItsDefaults) {
    // Unit 2 names line "1", which is the unnamed second line taken by its index.
    const ConfigResult r = parseConfig(withModbus(R"({ "listen": "127.0.0.1:1502", "units": [
        { "unit": 1, "line": "line1", "device": 0,
          "map": [ { "table": "input_registers", "from": 0, "operand": "T0", "count": 100 } ] },
        { "unit": 2, "line": "1", "device": 7 } ] })"));
    ASSERT_TRUE(r.errors.isEmpty()) << r.errors.join(QLatin1Char('\n')).toStdString();
    const ModbusConfig& m = r.config.modbus;
    EXPECT_TRUE(m.enabled);
    EXPECT_EQ(m.listenAddress, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(m.listenPort, 1502);
    // Keys left out take their defaults: max_connections 32, cache_ms 0, idle_timeout_s 60.
    EXPECT_EQ(m.maxConnections, 32);
    EXPECT_EQ(m.cacheMs, 0);
    EXPECT_EQ(m.idleTimeoutS, 60);
    ASSERT_EQ(m.units.size(), 2);
    EXPECT_EQ(m.units[0].line, 0);
    EXPECT_EQ(m.units[1].line, 1); // an unnamed line by its index
    EXPECT_EQ(m.units[1].device, 7);
    ASSERT_EQ(m.units[0].map.size(), 1);
    EXPECT_EQ(m.units[0].map[0].table, Table::InputRegisters);
    EXPECT_EQ(m.units[0].map[0].type, QStringLiteral("T"));
    EXPECT_EQ(m.units[0].map[0].count, 100);
    // A null modbus section is an error, while a configuration without one (next) leaves modbus
    // disabled.
    EXPECT_FALSE(parseConfig(withModbus("null")).errors.isEmpty());
    const ConfigResult none = parseConfig(QByteArrayLiteral(
        R"({"mqtt": {"client_id": "gw"}, "lines": [{"port": "/dev/ttyUSB0", "devices": [{"device": 0,
            "polls": [{"type": "D", "first": 0, "count": 1, "interval_ms": 200}]}]}]})"));
    ASSERT_TRUE(none.errors.isEmpty());
    EXPECT_FALSE(none.config.modbus.enabled);
}

// Only the first error is checked, and only as a prefix, so messages may go on after the path and
// reason.
TEST(ModbusConfigSection, EachMistakeAtItsPath) {
    struct Case {
        const char* modbus;
        const char* error;
    };
    const Case cases[] = {
        {R"({ "units": [ { "unit": 1, "line": "line1", "device": 0 } ] })", "modbus.listen: required"},
        {R"({ "listen": "plc.local:502", "units": [ { "unit": 1, "line": "line1", "device": 0 } ] })",
         "modbus.listen: must be an IP address and a port"},
        {R"({ "listen": "127.0.0.1:1502", "max_connections": 0, "units": [ { "unit": 1, "line": "line1",
              "device": 0 } ] })",
         "modbus.max_connections: 0 is out of range (1 to 1000)"},
        {R"({ "listen": "127.0.0.1:1502", "cache_ms": -1, "units": [ { "unit": 1, "line": "line1",
              "device": 0 } ] })",
         "modbus.cache_ms: -1 is out of range (0 to 86400000)"},
        {R"({ "listen": "127.0.0.1:1502", "idle_timeout_s": 0, "units": [ { "unit": 1, "line": "line1",
              "device": 0 } ] })",
         "modbus.idle_timeout_s: 0 is out of range (1 to 86400)"},
        {R"({ "listen": "127.0.0.1:1502", "port": 502, "units": [ { "unit": 1, "line": "line1",
              "device": 0 } ] })",
         "modbus.port: unknown key"},
        {R"({ "listen": "127.0.0.1:1502", "units": [] })", "modbus.units: must have at least one unit"},
        {R"({ "listen": "127.0.0.1:1502" })", "modbus.units: required"},
        {R"({ "listen": "127.0.0.1:1502", "units": [ { "unit": 256, "line": "line1", "device": 0 } ] })",
         "modbus.units[0].unit: 256 is out of range (0 to 255)"},
        {R"({ "listen": "127.0.0.1:1502", "units": [ { "unit": 1, "line": "line1", "device": 0 },
              { "unit": 1, "line": "1", "device": 3 } ] })",
         "modbus.units[1].unit: unit 1 is also modbus.units[0]"},
        {R"({ "listen": "127.0.0.1:1502", "units": [ { "unit": 1, "line": "line2", "device": 0 } ] })",
         "modbus.units[0].line: no line is named \"line2\""},
        // A listen-only line has another master: nothing may be sent on it.
        {R"({ "listen": "127.0.0.1:1502", "units": [ { "unit": 1, "line": "line1", "device": 0 },
              { "unit": 2, "line": "tap", "device": 0 } ] })",
         "modbus.units[1].line: \"tap\" is a listen-only line (\"mode\": \"monitor\"), which sends nothing"},
        {R"({ "listen": "127.0.0.1:1502", "units": [ { "unit": 1, "line": "line1" } ] })",
         "modbus.units[0].device: required"},
        {R"({ "listen": "127.0.0.1:1502", "units": [ { "unit": 1, "line": "line1", "device": 0,
              "map": [ { "table": "registers", "from": 0, "operand": "T0", "count": 1 } ] } ] })",
         "modbus.units[0].map[0].table: must be \"coils\""},
        {R"({ "listen": "127.0.0.1:1502", "units": [ { "unit": 1, "line": "line1", "device": 0,
              "map": [ { "table": "input_registers", "from": 0, "operand": "T", "count": 1 } ] } ] })",
         "modbus.units[0].map[0].operand: must be an operand such as"},
        {R"({ "listen": "127.0.0.1:1502", "units": [ { "unit": 1, "line": "line1", "device": 0,
              "map": [ { "table": "input_registers", "from": 0, "operand": "x0", "count": 1 } ] } ] })",
         "modbus.units[0].map[0].operand: input_registers holds words, and x is a bit data type"},
        {R"({ "listen": "127.0.0.1:1502", "units": [ { "unit": 1, "line": "line1", "device": 0,
              "map": [ { "table": "input_registers", "from": 0, "operand": "T9990", "count": 20 } ] } ] })",
         "modbus.units[0].map[0].count: the range would end at T10009, past T9999"},
        {R"({ "listen": "127.0.0.1:1502", "units": [ { "unit": 1, "line": "line1", "device": 0,
              "map": [ { "table": "input_registers", "from": 65535, "operand": "T0", "count": 2 } ] } ] })",
         "modbus.units[0].map[0].count: the range would end at address 65536, past 65535"},
        {R"({ "listen": "127.0.0.1:1502", "units": [ { "unit": 1, "line": "line1", "device": 0,
              "map": [ { "table": "input_registers", "from": 0, "operand": "T0", "count": 10 },
                       { "table": "input_registers", "from": 9, "operand": "C0", "count": 10 } ] } ] })",
         "modbus.units[0].map[1]: its addresses overlap modbus.units[0].map[0]'s"},
        {R"({ "listen": "127.0.0.1:1502", "units": [ { "unit": 1, "line": "line1", "device": 0,
              "map": [ { "table": "input_registers", "from": 0, "operand": "T0", "count": 1, "to": 3 } ] } ] })",
         "modbus.units[0].map[0].to: unknown key"},
    };
    for (const Case& c : cases) {
        const QStringList errors = parseConfig(withModbus(c.modbus)).errors;
        ASSERT_FALSE(errors.isEmpty()) << c.modbus;
        EXPECT_TRUE(errors.first().startsWith(QLatin1String(c.error)))
            << errors.join(QLatin1Char('\n')).toStdString();
    }
}

// Values are kept per device, type letter and address, each with the time it was stored. A lookup
// succeeds only when every address in its range was stored at or after the time it asks for.
TEST(ValueCache, FreshValuesOnlyAndNothingReadBeforeAWrite) {
    ValueCache cache;
    cache.store(0, 'D', 10, {1, 2, 3}, 1000);
    cache.store(0, 'D', 13, {4}, 1100);
    cache.store(1, 'D', 10, {9}, 1000);
    QList<int> values;
    // D10 to D13 come from two stores and are returned as one run.
    EXPECT_TRUE(cache.lookup(0, 'D', 10, 4, 1000, &values));
    EXPECT_EQ(values, (QList<int>{1, 2, 3, 4}));
    EXPECT_FALSE(cache.lookup(0, 'D', 10, 4, 1001, &values)) << "D10 to D12 are older than asked";
    EXPECT_TRUE(cache.lookup(0, 'D', 13, 1, 1100, &values));
    // Even a minimum time of 0 fails when D14 was never stored.
    EXPECT_FALSE(cache.lookup(0, 'D', 10, 5, 0, &values)) << "D14 was never read";
    EXPECT_FALSE(cache.lookup(0, 'W', 10, 1, 0, &values)) << "another data type";
    // An older read does not replace a newer one.
    cache.store(0, 'D', 13, {40}, 1050);
    EXPECT_TRUE(cache.lookup(0, 'D', 13, 1, 0, &values));
    EXPECT_EQ(values, QList<int>{4});

    // The write at 1200 drops device 0's values only. After it, a store stamped 1150 is refused,
    // while 1201 is kept.
    cache.written(0, 1200);
    EXPECT_FALSE(cache.lookup(0, 'D', 13, 1, 0, &values)) << "the device was written";
    EXPECT_TRUE(cache.lookup(1, 'D', 10, 1, 0, &values)) << "another device keeps its values";
    cache.store(0, 'D', 13, {5}, 1150); // a poll that began before the write finished
    EXPECT_FALSE(cache.lookup(0, 'D', 13, 1, 0, &values));
    cache.store(0, 'D', 13, {6}, 1201);
    EXPECT_TRUE(cache.lookup(0, 'D', 13, 1, 0, &values));
    EXPECT_EQ(values, QList<int>{6});
}

} // namespace
