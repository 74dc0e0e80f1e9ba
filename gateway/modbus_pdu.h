#pragma once
// Modbus TCP framing: the MBAP header and the PDUs of the functions the gateway serves. Pure functions, no
// I/O: the server reads bytes, these say what they are and build the answers.
//
// An ADU is the seven-byte MBAP header (transaction id, protocol id 0, length, unit id; big-endian) and the
// PDU (function code, then its data). The length counts the unit id and the PDU, so it lies in 2 to 254.
//
// What a request gets, checked in the order Modbus prescribes:
// - a function code that is not served: exception 01;
// - a PDU whose size does not match its function code or its own byte count: malformed (the server closes
//   the connection, since the framing of whatever follows is in doubt);
// - a quantity outside the function's limits, a byte count that does not fit the quantity, a coil value
//   other than 0x0000 or 0xFF00: exception 03;
// - an address range that runs past 65535: exception 02.
// Whether the addresses are mapped, and whether the values fit the data types, is the server's to check.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <cstdint>

namespace varnok::gateway::modbus {

inline constexpr int kHeaderSize = 7;
inline constexpr int kMaxPduSize = 253;
inline constexpr int kMaxAduSize = kHeaderSize + kMaxPduSize;
inline constexpr int kAddressSpace = 65536;

enum Function : std::uint8_t {
    ReadCoils = 0x01,
    ReadDiscreteInputs = 0x02,
    ReadHoldingRegisters = 0x03,
    ReadInputRegisters = 0x04,
    WriteSingleCoil = 0x05,
    WriteSingleRegister = 0x06,
    WriteMultipleCoils = 0x0F,
    WriteMultipleRegisters = 0x10,
    ReadWriteMultipleRegisters = 0x17,
};

enum class Exception : std::uint8_t {
    None = 0x00,
    IllegalFunction = 0x01,
    IllegalDataAddress = 0x02,
    IllegalDataValue = 0x03,
    ServerDeviceFailure = 0x04,
    ServerDeviceBusy = 0x06,
    GatewayPathUnavailable = 0x0A,
    GatewayTargetFailedToRespond = 0x0B,
};

// The four tables of the Modbus data model.
enum class Table : std::uint8_t { Coils, DiscreteInputs, HoldingRegisters, InputRegisters };
inline constexpr int kTableCount = 4;
inline bool isBitTable(Table table) {
    return table == Table::Coils || table == Table::DiscreteInputs;
}
// The table names of the configuration: "coils", "discrete_inputs", "holding_registers", "input_registers".
const char* tableName(Table table);
bool tableOf(QByteArrayView name, Table* table);

struct Header {
    std::uint16_t transaction = 0;
    std::uint16_t protocol = 0;
    std::uint16_t length = 0; // unit id and PDU
    std::uint8_t unit = 0;
    // The size of the whole ADU this header announces.
    int aduSize() const { return kHeaderSize - 1 + length; }
};

enum class HeaderStatus {
    Incomplete,    // fewer than kHeaderSize bytes
    Good,          // the ADU is aduSize() bytes from the header's first
    WrongProtocol, // protocol id other than 0
    BadLength,     // length below 2 (no function code) or above 254 (larger than any PDU)
};
HeaderStatus readHeader(QByteArrayView bytes, Header* header);

// A request, as its PDU says. A read covers `readCount` items of `readTable` from `readAddress`; a write
// puts `writeValues` (0 or 1 for coils, 0 to 65535 for registers) into `writeTable` from `writeAddress`.
// Read/write multiple registers has both; the write goes first.
struct Request {
    std::uint8_t function = 0;
    Table readTable = Table::HoldingRegisters;
    int readAddress = 0;
    int readCount = 0;
    Table writeTable = Table::HoldingRegisters;
    int writeAddress = 0;
    QList<int> writeValues;
    // Function 5 echoes the value as it came (0xFF00 or 0x0000), function 6 too.
    std::uint16_t echoedValue = 0;

    bool reads() const { return readCount > 0; }
    bool writes() const { return !writeValues.isEmpty(); }
};

enum class PduStatus { Good, Exception, Malformed };
struct ParsedRequest {
    PduStatus status = PduStatus::Malformed;
    Exception exception = Exception::None; // with PduStatus::Exception
    Request request;                       // with PduStatus::Good; its function code always
};
// `pdu` is the function code and its data (the ADU without its header), at most kMaxPduSize bytes.
ParsedRequest parseRequest(QByteArrayView pdu);

// Answers, each a whole PDU.
QByteArray exceptionPdu(std::uint8_t function, Exception exception);
// The answer to a request that succeeded: the values it read (bits 0 or 1, registers 0 to 65535), or the
// echo of a write.
QByteArray responsePdu(const Request& request, const QList<int>& readValues);
// The header and the PDU; `unit` and `transaction` as the request had them.
QByteArray adu(std::uint16_t transaction, std::uint8_t unit, const QByteArray& pdu);

} // namespace varnok::gateway::modbus
