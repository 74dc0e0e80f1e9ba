// Command and reply frames of the computer-link protocol.

#include "core/idec_frames.h"

#include "core/text_helpers.h"
#include "core/varnok_error.h"

#include <QStringView>
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>

namespace varnok::frames {

namespace {

constexpr char16_t kUpperHex[] = u"0123456789ABCDEF";

// Reads characters as "&H" followed by them would read with Leading_Number: blanks skipped, hexadecimal
// digits of either case until the first other character, no digit gives 0. Takes at most four characters;
// the result is the 16-bit pattern, 0 to 65535, which is the signed reading with 65536 added to negatives.
int hexDigitsValue(QStringView chars) {
    int value = 0;
    for (const QChar c : chars) {
        const char16_t u = c.unicode();
        if (u == u' ' || u == u'\t' || u == u'\n') {
            continue;
        }
        int digit;
        if (u >= u'0' && u <= u'9') {
            digit = u - u'0';
        } else if (u >= u'A' && u <= u'F') {
            digit = u - u'A' + 10;
        } else if (u >= u'a' && u <= u'f') {
            digit = u - u'a' + 10;
        } else {
            break;
        }
        value = value * 16 + digit;
    }
    return value;
}

// The same for four characters given one by one (a word with its bytes swapped).
int hexGroupValue(QChar c1, QChar c2, QChar c3, QChar c4) {
    const QChar group[4] = {c1, c2, c3, c4};
    return hexDigitsValue(QStringView(group, 4));
}

// A group of four decimal characters, read by Leading_Number; plain digits take the short road.
double decimalGroupValue(QStringView group) {
    int value = 0;
    for (const QChar c : group) {
        const char16_t u = c.unicode();
        if (u < u'0' || u > u'9') {
            return Leading_Number(group.toString());
        }
        value = value * 10 + (u - u'0');
    }
    return value;
}

// Zero_Fill(Decimal_Text(whole), 5) of a whole number from 0 to 99999 written to `out`: its five digits.
void writeWholeField(char16_t* out, int whole) {
    for (int i = 4; i >= 0; --i) {
        out[i] = static_cast<char16_t>(u'0' + whole % 10);
        whole /= 10;
    }
}

// Zero_Fill(Decimal_Text(value), 5) written to `out` (five characters).
void writeField(char16_t* out, double value) {
    if (value >= 0 && value <= 99999 && value == std::trunc(value)) {
        writeWholeField(out, static_cast<int>(value));
        return;
    }
    const QString field = Zero_Fill(Decimal_Text(value), 5);
    std::copy_n(field.utf16(), 5, out);
}

// Decimal_Text of a whole number from 0 to 65535: its digits.
QString wholeText(int value) {
    char16_t digits[5];
    int first = 5;
    do {
        digits[--first] = static_cast<char16_t>(u'0' + value % 10);
        value /= 10;
    } while (value > 0);
    return QStringView(digits + first, 5 - first).toString();
}

enum class GroupDecoding { LowByteFirst, Decimal, Hex, None };

// What a data-type letter stands for in the frames: how a write encodes its words and how the words of a
// read reply decode. Letters not in the table are neither written nor decoded.
struct DataTypeForm {
    WriteEncoding write = WriteEncoding::NotWritable;
    GroupDecoding read = GroupDecoding::None;
};

constexpr std::array<DataTypeForm, 128> dataTypeForms() {
    std::array<DataTypeForm, 128> forms{};
    const struct {
        const char* letters;
        DataTypeForm form;
    } table[] = {
        {"W", {WriteEncoding::Decimal, GroupDecoding::Decimal}},
        {"XYMOR", {WriteEncoding::HexLowByteFirst, GroupDecoding::LowByteFirst}},
        {"DTCctL", {WriteEncoding::Hex, GroupDecoding::Hex}},
        {"A", {WriteEncoding::NotWritable, GroupDecoding::Hex}}, // extended data registers: read only
        {"xymor", {WriteEncoding::Bit, GroupDecoding::None}},    // bits: one character, no word groups
    };
    for (const auto& row : table) {
        for (const char* letter = row.letters; *letter != '\0'; ++letter) {
            forms[static_cast<std::size_t>(*letter)] = row.form;
        }
    }
    return forms;
}

constexpr std::array<DataTypeForm, 128> kDataTypeForms = dataTypeForms();

DataTypeForm formOf(QChar letter) {
    return letter.unicode() < kDataTypeForms.size() ? kDataTypeForms[letter.unicode()] : DataTypeForm{};
}

// A single bit-type letter (x y m o r).
bool isBitType(QStringView dataType) {
    return dataType.size() == 1 && formOf(dataType.front()).write == WriteEncoding::Bit;
}

// Mid as a view: `length` characters from 1-based `position`, fewer or none past the end.
QStringView midView(const QString& text, int position, int length) {
    if (position < 1 || length <= 0 || position > text.size()) {
        return {};
    }
    return QStringView(text).mid(position - 1, length);
}

// Exclusive-or of the low bytes of all character codes.
unsigned bccSum(QStringView text) {
    unsigned sum = 0;
    for (const QChar c : text) {
        sum ^= c.unicode() & 0xFFu;
    }
    return sum;
}

// Zero_Fill(Hex_Text(number), width) written to `out`: the low `width` hexadecimal digits of the 32-bit
// pattern. Throws as Hex_Text does.
void writeHexField(char16_t* out, double number, int width) {
    std::uint32_t bits = Hex_Bits(number);
    for (int i = width - 1; i >= 0; --i) {
        out[i] = kUpperHex[bits & 0xFu];
        bits >>= 4;
    }
}

// Operand_Field written to `out` (four characters); whole operands up to 9999 take the short road.
void writeOperandField(char16_t* out, double operand, bool extended) {
    if (extended) {
        writeHexField(out, operand, 4);
        return;
    }
    if (operand >= 0 && operand <= 9999 && operand == std::trunc(operand)) {
        int whole = static_cast<int>(operand);
        for (int i = 3; i >= 0; --i) {
            out[i] = static_cast<char16_t>(u'0' + whole % 10);
            whole /= 10;
        }
        return;
    }
    const QString field = Zero_Fill(Decimal_Text(operand), 4);
    std::copy_n(field.utf16(), 4, out);
}

// A complete command frame: head, operand, the byte count for the word forms, `data`, block check code and
// CR, written into one text of the final size.
QString buildFrame(double device, char16_t command, const QString& dataType, double operand, double lenght,
                   QStringView data) {
    const bool bit = Is_Bit_Type(dataType);
    const bool extended = !bit && Is_Extended(dataType, operand);
    const QStringView type = extended ? QStringView(u"A") : QStringView(dataType);
    const qsizetype size = 5 + type.size() + 4 + (bit ? 0 : 2) + data.size() + 3;
    QString frame(size, Qt::Uninitialized);
    char16_t* const start = reinterpret_cast<char16_t*>(frame.data());
    char16_t* p = start;
    *p++ = ENQ;
    writeHexField(p, device, 2);
    p += 2;
    *p++ = u'0';
    *p++ = command;
    p = std::copy_n(type.utf16(), type.size(), p);
    writeOperandField(p, operand, extended);
    p += 4;
    if (!bit) {
        writeHexField(p, Round_Half_Even(2 * lenght), 2);
        p += 2;
    }
    p = std::copy_n(data.utf16(), data.size(), p);
    const unsigned sum = bccSum(QStringView(start, p - start));
    *p++ = kUpperHex[sum >> 4];
    *p++ = kUpperHex[sum & 0xFu];
    *p = CR;
    return frame;
}

} // namespace

QString Calc_BCC(const QString& text) {
    const unsigned sum = bccSum(text);
    const char16_t code[3] = {kUpperHex[sum >> 4], kUpperHex[sum & 0xFu], CR};
    return QStringView(code, 3).toString();
}

QString Char_At(const QString& text, int position) {
    if (position < 1 || position > text.size()) {
        return QString();
    }
    return QString(text[position - 1]);
}

QString Mid(const QString& text, int position, int length) {
    if (position < 1 || length <= 0 || position > text.size()) {
        return QString();
    }
    return text.mid(position - 1, length);
}

bool Is_Bit_Type(const QString& dataType) {
    return isBitType(dataType);
}

bool Is_Extended(const QString& dataType, double operand) {
    return dataType == QLatin1String("D") && operand > 9999;
}

QString Device_Field(double device) {
    char16_t field[2];
    writeHexField(field, device, 2);
    return QStringView(field, 2).toString();
}

QString Operand_Field(double operand, bool extended) {
    char16_t field[4];
    writeOperandField(field, operand, extended);
    return QStringView(field, 4).toString();
}

QString Byte_Count_Field(double lenght) {
    char16_t field[2];
    writeHexField(field, Round_Half_Even(2 * lenght), 2);
    return QStringView(field, 2).toString();
}

QString Build_Read_Frame(const QString& device, const QString& dataType, const QString& firstOperand,
                         const QString& lenght) {
    return Build_Read_Frame(Leading_Number(device), dataType, Leading_Number(firstOperand),
                            Leading_Number(lenght));
}

QString Build_Read_Frame(double device, const QString& dataType, double firstOperand, double lenght) {
    return buildFrame(device, u'R', dataType, firstOperand, lenght, {});
}

WriteEncoding Write_Encoding_Of(const QString& dataType) {
    return dataType.size() == 1 ? formOf(dataType.front()).write : WriteEncoding::NotWritable;
}

QString Encode_Word(WriteEncoding encoding, float value) {
    if (!std::isfinite(value)) {
        throw overflowError();
    }
    switch (encoding) {
    case WriteEncoding::Decimal:
        return Zero_Fill(Decimal_Text(value), 4);
    case WriteEncoding::Hex:
        return Zero_Fill(Hex_Text(value), 4);
    case WriteEncoding::HexLowByteFirst: {
        const QString h = Zero_Fill(Hex_Text(value), 4);
        return h.mid(2, 2) + h.mid(0, 2);
    }
    case WriteEncoding::Bit:
        return Decimal_Text(value);
    case WriteEncoding::NotWritable:
        break;
    }
    return QString();
}

int Write_Word_Count(double lenght) {
    if (lenght == 1) {
        return 1;
    }
    const double below = Round_Half_Even(lenght - 1);
    if (std::isnan(below)) {
        return -1;
    }
    if (below < 0) {
        // No valid count; keep the sign so that the caller sees it.
        return below < INT_MIN ? INT_MIN : static_cast<int>(below);
    }
    return below >= INT_MAX ? INT_MAX : static_cast<int>(below) + 1;
}

QString Build_Write_Frame(const QString& device, const QString& dataType, const QString& firstOperand,
                          const QString& lenght, const QString& dataField) {
    return buildFrame(Leading_Number(device), u'W', dataType, Leading_Number(firstOperand),
                      Leading_Number(lenght), dataField);
}

namespace {

// The letters of inputs and outputs (I i Q q) and the data types they are sent as (X x Y y).
struct Alias {
    QString alias;
    QString sent;
};
const Alias kAliases[] = {{QStringLiteral("I"), QStringLiteral("X")},
                          {QStringLiteral("i"), QStringLiteral("x")},
                          {QStringLiteral("Q"), QStringLiteral("Y")},
                          {QStringLiteral("q"), QStringLiteral("y")}};

} // namespace

bool Alias_Forward(QString& dataType) {
    for (const Alias& a : kAliases) {
        if (dataType == a.alias) {
            dataType = a.sent;
            return true;
        }
    }
    return false;
}

QString Map_DataType_Back(const QString& dataType, bool aliasFlag) {
    if (aliasFlag) {
        for (const Alias& a : kAliases) {
            if (dataType == a.sent) {
                return a.alias;
            }
        }
    }
    return dataType;
}

ReplyKind Classify_Reply(const QString& reply) {
    if (reply.size() < 4 || reply[0] != QChar(ACK)) {
        return ReplyKind::Unrecognised;
    }
    if (reply[3] == u'0') {
        return ReplyKind::Good;
    }
    if (reply[3] == u'2') {
        return ReplyKind::Error;
    }
    return ReplyKind::Unrecognised;
}

bool Reply_BCC_Matches(const QString& reply) {
    const qsizetype n = reply.size();
    if (n < 3) {
        return false;
    }
    const unsigned sum = bccSum(QStringView(reply).first(n - 3));
    return reply[n - 3] == QChar(kUpperHex[sum >> 4]) && reply[n - 2] == QChar(kUpperHex[sum & 0xFu]) &&
           reply[n - 1] == QChar(CR);
}

QString Error_Code_Of(const QString& reply) {
    return Mid(reply, 5, 2);
}

int Good_Reply_Length(const QString& command) {
    const QStringView frame(command);
    if (frame.size() < 13 || frame[0] != ENQ) {
        return 0;
    }
    if (frame[4] == u'W') {
        return 7;
    }
    if (frame[4] != u'R') {
        return 0;
    }
    if (frame.size() == 13 && isBitType(frame.mid(5, 1))) {
        return 8; // a bit read: no byte count
    }
    return 7 + 2 * hexDigitsValue(frame.mid(10, 2));
}

QString Device_Text(const QString& frame) {
    // Two hexadecimal digits at most: 0 to 255.
    return wholeText(hexDigitsValue(midView(frame, 2, 2)));
}

DecodedRead Decode_Read_Data(const QString& command, const QString& reply) {
    DecodedRead result;
    // The data stand between the four-character head and the block check code with its CR.
    const QStringView data =
        reply.size() >= 7 ? QStringView(reply).sliced(4, reply.size() - 7) : QStringView();
    const QStringView dataType = midView(command, 6, 1);

    if (isBitType(dataType) && command.size() == 13) {
        if (data.size() == 1 && (data[0] == u'0' || data[0] == u'1')) {
            result.fits = true;
            result.plcData = data[0] == u'1' ? QStringLiteral("00001") : QStringLiteral("00000");
        }
        return result;
    }

    // Two hexadecimal digits at most: 0 to 255, never negative.
    const int byteCount = hexDigitsValue(midView(command, 11, 2));
    if (data.size() != 2 * static_cast<qsizetype>(byteCount)) {
        return result;
    }
    result.fits = true;
    const int count = byteCount / 2;
    const GroupDecoding decoding = dataType.isEmpty() ? GroupDecoding::None : formOf(dataType.front()).read;
    result.plcData = QString(5 * count, Qt::Uninitialized);
    char16_t* field = reinterpret_cast<char16_t*>(result.plcData.data());
    for (int k = 0; k < count; ++k, field += 5) {
        const QStringView group = data.sliced(4 * k, 4);
        switch (decoding) {
        case GroupDecoding::LowByteFirst:
            writeWholeField(field, hexGroupValue(group[2], group[3], group[0], group[1]));
            break;
        case GroupDecoding::Hex:
            writeWholeField(field, hexDigitsValue(group));
            break;
        case GroupDecoding::Decimal: {
            double value = decimalGroupValue(group);
            if (value < 0) {
                value += 65536;
            }
            writeField(field, value);
            break;
        }
        case GroupDecoding::None:
            writeWholeField(field, 0);
            break;
        }
    }
    return result;
}

} // namespace varnok::frames
