// Modbus TCP framing: MBAP header and PDUs.

#include "gateway/modbus_pdu.h"

namespace varnok::gateway::modbus {

namespace {

// Quantity limits of the functions (Modbus application protocol, version 1.1b3).
constexpr int kMaxReadBits = 2000;
constexpr int kMaxReadRegisters = 125;
// The write quantities keep the one-byte byte count in range: 1968 coils pack into 246 bytes, 123
// registers into 246, and 121 registers into 242.
constexpr int kMaxWriteBits = 1968;
constexpr int kMaxWriteRegisters = 123;
constexpr int kMaxReadWriteReadRegisters = 125;
constexpr int kMaxReadWriteWriteRegisters = 121;

// The cast to unsigned char keeps a byte of 0x80 or more at 128 to 255 instead of negative. wordAt
// reads big-endian, so bytes 0x01 0x02 give 258. appendWord writes the high byte first and keeps
// only the low 16 bits.
int byteAt(QByteArrayView bytes, qsizetype i) {
    return static_cast<unsigned char>(bytes[i]);
}
int wordAt(QByteArrayView bytes, qsizetype i) {
    return byteAt(bytes, i) << 8 | byteAt(bytes, i + 1);
}
void appendWord(QByteArray& out, int value) {
    out += static_cast<char>((value >> 8) & 0xff);
    out += static_cast<char>(value & 0xff);
}

// Both keep the function byte; a malformed result sets no exception code.
ParsedRequest malformed(std::uint8_t function) {
    ParsedRequest p;
    p.status = PduStatus::Malformed;
    p.request.function = function;
    return p;
}
ParsedRequest exception(std::uint8_t function, Exception e) {
    ParsedRequest p;
    p.status = PduStatus::Exception;
    p.exception = e;
    p.request.function = function;
    return p;
}
// Each operand comes from wordAt, at most 65535, so the int sum cannot overflow.
bool pastEnd(int address, int count) {
    return address + count > kAddressSpace;
}

// Functions 1 to 4: address and quantity, nothing else.
ParsedRequest parseRead(QByteArrayView pdu, Table table, int maxCount) {
    // Checks go length, then quantity, then range. A count of 0 fails with IllegalDataValue
    // wherever it starts. A good count whose end passes kAddressSpace fails with
    // IllegalDataAddress.
    const auto function = static_cast<std::uint8_t>(pdu[0]);
    if (pdu.size() != 5) {
        return malformed(function);
    }
    const int address = wordAt(pdu, 1);
    const int count = wordAt(pdu, 3);
    if (count < 1 || count > maxCount) {
        return exception(function, Exception::IllegalDataValue);
    }
    if (pastEnd(address, count)) {
        return exception(function, Exception::IllegalDataAddress);
    }
    ParsedRequest p;
    p.status = PduStatus::Good;
    p.request.function = function;
    p.request.readTable = table;
    p.request.readAddress = address;
    p.request.readCount = count;
    return p;
}

// Functions 5 and 6: address and value.
ParsedRequest parseWriteSingle(QByteArrayView pdu, Table table) {
    // One address always lies inside the address space, so no range check is made. A coil write
    // must carry 0x0000 or 0xFF00 (OFF and ON) and is stored as 0 or 1. echoedValue keeps the raw
    // word for the response to repeat.
    const auto function = static_cast<std::uint8_t>(pdu[0]);
    if (pdu.size() != 5) {
        return malformed(function);
    }
    const int address = wordAt(pdu, 1);
    const int value = wordAt(pdu, 3);
    if (table == Table::Coils && value != 0x0000 && value != 0xFF00) {
        return exception(function, Exception::IllegalDataValue);
    }
    ParsedRequest p;
    p.status = PduStatus::Good;
    p.request.function = function;
    p.request.writeTable = table;
    p.request.writeAddress = address;
    p.request.writeValues = {table == Table::Coils ? (value != 0 ? 1 : 0) : value};
    p.request.echoedValue = static_cast<std::uint16_t>(value);
    return p;
}

// Functions 15 and 16: address, quantity, byte count, values.
ParsedRequest parseWriteMultiple(QByteArrayView pdu, Table table) {
    // The byte count must first match the bytes that follow, or the PDU is malformed; then it must
    // match the quantity. For example, 10 coils need (10 + 7) / 8 = 2 bytes and 10 registers need
    // 20. Coils unpack least significant bit first, so coil 9 is bit 1 of byte 7.
    const auto function = static_cast<std::uint8_t>(pdu[0]);
    if (pdu.size() < 6 || byteAt(pdu, 5) != pdu.size() - 6) {
        return malformed(function);
    }
    const int address = wordAt(pdu, 1);
    const int count = wordAt(pdu, 3);
    const int byteCount = byteAt(pdu, 5);
    const bool bits = table == Table::Coils;
    const int maxCount = bits ? kMaxWriteBits : kMaxWriteRegisters;
    if (count < 1 || count > maxCount || byteCount != (bits ? (count + 7) / 8 : 2 * count)) {
        return exception(function, Exception::IllegalDataValue);
    }
    if (pastEnd(address, count)) {
        return exception(function, Exception::IllegalDataAddress);
    }
    ParsedRequest p;
    p.status = PduStatus::Good;
    p.request.function = function;
    p.request.writeTable = table;
    p.request.writeAddress = address;
    p.request.writeValues.reserve(count);
    for (int k = 0; k < count; ++k) {
        p.request.writeValues << (bits ? (byteAt(pdu, 6 + k / 8) >> (k % 8)) & 1 : wordAt(pdu, 6 + 2 * k));
    }
    return p;
}

// Function 23: read address and quantity, write address, quantity, byte count and values.
ParsedRequest parseReadWrite(QByteArrayView pdu) {
    // Both ranges are holding registers, each checked against its own limit and the address space;
    // the written words start at byte 10.
    const auto function = static_cast<std::uint8_t>(pdu[0]);
    if (pdu.size() < 10 || byteAt(pdu, 9) != pdu.size() - 10) {
        return malformed(function);
    }
    const int readAddress = wordAt(pdu, 1);
    const int readCount = wordAt(pdu, 3);
    const int writeAddress = wordAt(pdu, 5);
    const int writeCount = wordAt(pdu, 7);
    const int byteCount = byteAt(pdu, 9);
    if (readCount < 1 || readCount > kMaxReadWriteReadRegisters || writeCount < 1 ||
        writeCount > kMaxReadWriteWriteRegisters || byteCount != 2 * writeCount) {
        return exception(function, Exception::IllegalDataValue);
    }
    if (pastEnd(readAddress, readCount) || pastEnd(writeAddress, writeCount)) {
        return exception(function, Exception::IllegalDataAddress);
    }
    ParsedRequest p;
    p.status = PduStatus::Good;
    p.request.function = function;
    p.request.readTable = Table::HoldingRegisters;
    p.request.readAddress = readAddress;
    p.request.readCount = readCount;
    p.request.writeTable = Table::HoldingRegisters;
    p.request.writeAddress = writeAddress;
    p.request.writeValues.reserve(writeCount);
    for (int k = 0; k < writeCount; ++k) {
        p.request.writeValues << wordAt(pdu, 10 + 2 * k);
    }
    return p;
}

} // namespace

// The final return is reached only for a value outside the enum.
const char* tableName(Table table) {
    switch (table) {
    case Table::Coils:
        return "coils";
    case Table::DiscreteInputs:
        return "discrete_inputs";
    case Table::HoldingRegisters:
        return "holding_registers";
    case Table::InputRegisters:
        return "input_registers";
    }
    return "";
}

// Tries each Table value from 0 to kTableCount - 1 by its name, so it accepts exactly the names
// tableName gives; table is written only on a match.
bool tableOf(QByteArrayView name, Table* table) {
    for (int t = 0; t < kTableCount; ++t) {
        if (name == QByteArrayView(tableName(static_cast<Table>(t)))) {
            *table = static_cast<Table>(t);
            return true;
        }
    }
    return false;
}

// The fields are filled before protocol and length are checked, so they hold the frame's values
// whatever status comes back. The length counts the unit byte and the PDU, so it is at least 2
// (unit and function) and at most kMaxPduSize + 1.
HeaderStatus readHeader(QByteArrayView bytes, Header* header) {
    if (bytes.size() < kHeaderSize) {
        return HeaderStatus::Incomplete;
    }
    header->transaction = static_cast<std::uint16_t>(wordAt(bytes, 0));
    header->protocol = static_cast<std::uint16_t>(wordAt(bytes, 2));
    header->length = static_cast<std::uint16_t>(wordAt(bytes, 4));
    header->unit = static_cast<std::uint8_t>(byteAt(bytes, 6));
    if (header->protocol != 0) {
        return HeaderStatus::WrongProtocol;
    }
    if (header->length < 2 || header->length > kMaxPduSize + 1) {
        return HeaderStatus::BadLength;
    }
    return HeaderStatus::Good;
}

// An empty PDU is malformed with function 0, an oversized one with its first byte; an unknown
// function gets IllegalFunction.
ParsedRequest parseRequest(QByteArrayView pdu) {
    if (pdu.isEmpty() || pdu.size() > kMaxPduSize) {
        return malformed(pdu.isEmpty() ? 0 : static_cast<std::uint8_t>(pdu[0]));
    }
    const auto function = static_cast<std::uint8_t>(pdu[0]);
    switch (function) {
    case ReadCoils:
        return parseRead(pdu, Table::Coils, kMaxReadBits);
    case ReadDiscreteInputs:
        return parseRead(pdu, Table::DiscreteInputs, kMaxReadBits);
    case ReadHoldingRegisters:
        return parseRead(pdu, Table::HoldingRegisters, kMaxReadRegisters);
    case ReadInputRegisters:
        return parseRead(pdu, Table::InputRegisters, kMaxReadRegisters);
    case WriteSingleCoil:
        return parseWriteSingle(pdu, Table::Coils);
    case WriteSingleRegister:
        return parseWriteSingle(pdu, Table::HoldingRegisters);
    case WriteMultipleCoils:
        return parseWriteMultiple(pdu, Table::Coils);
    case WriteMultipleRegisters:
        return parseWriteMultiple(pdu, Table::HoldingRegisters);
    case ReadWriteMultipleRegisters:
        return parseReadWrite(pdu);
    default:
        return exception(function, Exception::IllegalFunction);
    }
}

// The function with its top bit set, then the code byte: function 3 gives 0x83 followed by the
// code.
QByteArray exceptionPdu(std::uint8_t function, Exception e) {
    QByteArray out;
    out += static_cast<char>(function | 0x80);
    out += static_cast<char>(e);
    return out;
}

// Bits pack least significant first into ceil(n / 8) bytes: 10 values need 2 bytes, and value 9
// sets bit 1 of the second. Register replies carry 2n bytes, 250 for 125. Single writes echo the
// address and the raw value, and multiple writes the address and quantity. Any other function
// yields the function byte alone.
QByteArray responsePdu(const Request& request, const QList<int>& readValues) {
    QByteArray out;
    out += static_cast<char>(request.function);
    switch (request.function) {
    case ReadCoils:
    case ReadDiscreteInputs: {
        const qsizetype bytes = (readValues.size() + 7) / 8;
        out += static_cast<char>(bytes);
        const qsizetype at = out.size();
        out.append(bytes, '\0');
        for (qsizetype k = 0; k < readValues.size(); ++k) {
            if (readValues[k] != 0) {
                out[at + k / 8] = static_cast<char>(out[at + k / 8] | (1 << (k % 8)));
            }
        }
        break;
    }
    case ReadHoldingRegisters:
    case ReadInputRegisters:
    case ReadWriteMultipleRegisters:
        out += static_cast<char>(2 * readValues.size());
        for (const int v : readValues) {
            appendWord(out, v);
        }
        break;
    case WriteSingleCoil:
    case WriteSingleRegister:
        appendWord(out, request.writeAddress);
        appendWord(out, request.echoedValue);
        break;
    case WriteMultipleCoils:
    case WriteMultipleRegisters:
        appendWord(out, request.writeAddress);
        appendWord(out, static_cast<int>(request.writeValues.size()));
        break;
    default:
        break;
    }
    return out;
}

// The header is 7 bytes: transaction, protocol 0, a length counting the unit byte and the PDU,
// then the unit. A 5-byte PDU gives length 6 and 12 bytes in all.
QByteArray adu(std::uint16_t transaction, std::uint8_t unit, const QByteArray& pdu) {
    QByteArray out;
    out.reserve(kHeaderSize + pdu.size());
    appendWord(out, transaction);
    appendWord(out, 0);
    appendWord(out, static_cast<int>(pdu.size() + 1));
    out += static_cast<char>(unit);
    out += pdu;
    return out;
}

} // namespace varnok::gateway::modbus
