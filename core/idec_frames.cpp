// Command and reply frames of the computer-link protocol.

#include "core/idec_frames.h"

#include "core/frame_codec.h"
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

// Reads characters as "&H" followed by them would read with Leading_Number: blanks skipped, hexadecimal
// digits of either case until the first other character, no digit gives 0. Takes at most four characters;
// the result is the 16-bit pattern, 0 to 65535, which is the signed reading with 65536 added to negatives.
int hexDigitsValue(QStringView chars) {
    return core::leadingHexValue(chars, 0, 4);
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

// How the words of a read reply decode, by the data type character of the command: the letters of the
// word types and the extended letter by their coding; bits and letters not in the table are not decoded.
GroupDecoding groupDecodingOf(QStringView letter) {
    const core::DataType* type = letter.size() == 1 && letter[0].unicode() < 128
                                     ? core::frameDataType(char(letter[0].unicode()))
                                     : nullptr;
    if (type == nullptr || type->bit) {
        return GroupDecoding::None;
    }
    switch (type->coding) {
    case core::WordCoding::Decimal:
        return GroupDecoding::Decimal;
    case core::WordCoding::HexLowByteFirst:
        return GroupDecoding::LowByteFirst;
    case core::WordCoding::Hex:
        break;
    }
    return GroupDecoding::Hex;
}

// A letter the control writes as it stands: a word or bit type of the table, not an alias.
const core::DataType* writtenType(QStringView dataType) {
    const core::DataType* type = core::dataTypeOf(dataType);
    return type != nullptr && !type->isAlias() ? type : nullptr;
}

// A single bit-type letter (x y m o r).
bool isBitType(QStringView dataType) {
    const core::DataType* type = writtenType(dataType);
    return type != nullptr && type->bit;
}

// Mid as a view: `length` characters from 1-based `position`, fewer or none past the end.
QStringView midView(const QString& text, int position, int length) {
    if (position < 1 || length <= 0 || position > text.size()) {
        return {};
    }
    return QStringView(text).mid(position - 1, length);
}

// Zero_Fill(Hex_Text(number), width) written to `out`: the low `width` hexadecimal digits of the 32-bit
// pattern. Throws as Hex_Text does.
void writeHexField(char16_t* out, double number, int width) {
    core::writeHexDigits(out, Hex_Bits(number), width);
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
QString buildFrame(double device, char command, const QString& dataType, double operand, double lenght,
                   QStringView data) {
    const bool bit = Is_Bit_Type(dataType);
    const bool extended = !bit && Is_Extended(dataType, operand);
    static constexpr char16_t kExtended[] = {char16_t(core::kExtendedLetter)};
    char16_t operandField[4];
    writeOperandField(operandField, operand, extended);
    core::CommandFields<char16_t> fields;
    fields.device = Hex_Bits(device);
    fields.command = command;
    fields.type = extended ? std::u16string_view(kExtended, 1)
                           : std::u16string_view(reinterpret_cast<const char16_t*>(dataType.utf16()),
                                                 static_cast<std::size_t>(dataType.size()));
    fields.operand = operandField;
    fields.wordForm = !bit;
    fields.byteCount = bit ? 0u : Hex_Bits(Round_Half_Even(2 * lenght));
    fields.data = std::u16string_view(reinterpret_cast<const char16_t*>(data.utf16()),
                                      static_cast<std::size_t>(data.size()));
    QString frame(static_cast<qsizetype>(fields.length()), Qt::Uninitialized);
    core::writeCommandFrame(reinterpret_cast<char16_t*>(frame.data()), fields);
    return frame;
}

} // namespace

QString Calc_BCC(const QString& text) {
    const unsigned sum = core::blockCheck(text, 0, text.size());
    char16_t code[3];
    core::writeHexDigits(code, sum, 2);
    code[2] = CR;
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
    const core::DataType* type = writtenType(dataType);
    return type != nullptr && type->extendedForm && operand > core::kLastPlainOperand;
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
    return buildFrame(device, 'R', dataType, firstOperand, lenght, {});
}

WriteEncoding Write_Encoding_Of(const QString& dataType) {
    const core::DataType* type = writtenType(dataType);
    if (type == nullptr) {
        return WriteEncoding::NotWritable;
    }
    if (type->bit) {
        return WriteEncoding::Bit;
    }
    switch (type->coding) {
    case core::WordCoding::Decimal:
        return WriteEncoding::Decimal;
    case core::WordCoding::HexLowByteFirst:
        return WriteEncoding::HexLowByteFirst;
    case core::WordCoding::Hex:
        break;
    }
    return WriteEncoding::Hex;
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
    return buildFrame(Leading_Number(device), 'W', dataType, Leading_Number(firstOperand),
                      Leading_Number(lenght), dataField);
}

bool Alias_Forward(QString& dataType) {
    const core::DataType* type = core::dataTypeOf(dataType);
    if (type == nullptr || !type->isAlias()) {
        return false;
    }
    dataType = QString(QLatin1Char(type->frameLetter));
    return true;
}

QString Map_DataType_Back(const QString& dataType, bool aliasFlag) {
    if (aliasFlag) {
        for (const core::DataType& type : core::dataTypes()) {
            if (type.isAlias() && dataType.size() == 1 && dataType[0] == QLatin1Char(type.frameLetter)) {
                return QString(QLatin1Char(type.letter));
            }
        }
    }
    return dataType;
}

ReplyKind Classify_Reply(const QString& reply) {
    switch (core::classifyReply(reply)) {
    case core::ReplyKind::Good:
        return ReplyKind::Good;
    case core::ReplyKind::Error:
        return ReplyKind::Error;
    case core::ReplyKind::Unrecognised:
        break;
    }
    return ReplyKind::Unrecognised;
}

bool Reply_BCC_Matches(const QString& reply) {
    return core::blockCheckMatches(reply);
}

QString Error_Code_Of(const QString& reply) {
    return Mid(reply, 5, 2);
}

int Good_Reply_Length(const QString& command) {
    return core::goodReplyLengthOf(command);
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
    const GroupDecoding decoding = groupDecodingOf(dataType);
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
