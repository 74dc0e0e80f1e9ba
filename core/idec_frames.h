#pragma once
// The control's frame routines on its texts: thin wrappers over the byte-level codec (frame_codec.h) and the
// data-type table (data_types.h), with the control's own readings of its arguments. Pure functions: no
// state, no I/O. Positions are counted from 1, as the rest of the control counts them.

#include "core/frame_codec.h"

#include <QString>
#include <vector>

namespace varnok::frames {

inline constexpr char16_t ENQ = 0x05;
inline constexpr char16_t ACK = 0x06;
inline constexpr char16_t CR = 0x0D;

// Block check code of the text: the exclusive-or of all its character codes as two upper-case hexadecimal
// digits, followed by CR (three characters).
QString Calc_BCC(const QString& text);

// The character at 1-based `position`, or an empty text past the end.
QString Char_At(const QString& text, int position);
// `length` characters from 1-based `position` (fewer, or none, past the end).
QString Mid(const QString& text, int position, int length);

// Data type classes. All comparisons are exact and case-sensitive.
bool Is_Bit_Type(const QString& dataType);                 // x y m o r
bool Is_Extended(const QString& dataType, double operand); // "D" above operand 9999

// Fields of a command frame.
QString Device_Field(double device);                  // Zero_Fill(Hex_Text(d), 2)
QString Operand_Field(double operand, bool extended); // 4 decimal characters, or 4 hex digits when extended
QString Byte_Count_Field(double lenght);              // Zero_Fill(Hex_Text(round(2 * lenght)), 2)

// A complete read frame, block check code and CR included, from the request's texts as they stand after
// the checks (bit read, extended data-register read or word read, chosen by data type and operand).
QString Build_Read_Frame(const QString& device, const QString& dataType, const QString& firstOperand,
                         const QString& lenght);
// The same from the numbers Leading_Number reads from the device, first-operand and lenght texts, for a
// caller that has read them already.
QString Build_Read_Frame(double device, const QString& dataType, double firstOperand, double lenght);

// How the data of a write is encoded, by the data type after the alias step.
enum class WriteEncoding {
    Decimal,         // W: Zero_Fill(Decimal_Text(v), 4)
    HexLowByteFirst, // X Y M O R: 4 hex digits, low byte first
    Hex,             // D T C c t L: 4 hex digits (modulo 65536)
    Bit,             // x y m o r: "0" or "1"
    NotWritable      // anything else
};
WriteEncoding Write_Encoding_Of(const QString& dataType);

// The encoding of one value for a word encoding. Throws VarnokError 6 when a hexadecimal encoding gets a
// value beyond the signed 32-bit range, and for an infinite or NaN value in any encoding.
QString Encode_Word(WriteEncoding encoding, float value);

// Number of words a word write carries for the given Leading_Number of `Lenght`: 1 for 1, otherwise
// round(lenght - 1) + 1 with ties to even. When round(lenght - 1) falls below zero (a lenght between 0 and
// 0.5) there is no valid count and the result is negative (never 0).
int Write_Word_Count(double lenght);

// A complete write frame from the request's texts after the checks and the alias step, and the encoded data.
QString Build_Write_Frame(const QString& device, const QString& dataType, const QString& firstOperand,
                          const QString& lenght, const QString& dataField);

// I i Q q become X x Y y; returns true when the text was replaced.
bool Alias_Forward(QString& dataType);
// X x Y y are reported back as I i Q q while the alias flag is set; everything else unchanged.
QString Map_DataType_Back(const QString& dataType, bool aliasFlag);

// Replies.
enum class ReplyKind { Good, Error, Unrecognised };
ReplyKind Classify_Reply(const QString& reply);
// True when the last three characters equal Calc_BCC of everything before them (exact, case counts).
bool Reply_BCC_Matches(const QString& reply);
// Positions 5-6 of an error reply.
QString Error_Code_Of(const QString& reply);

// Length of a good reply to `command`, CR included: 7 for a write, 8 for a bit read (one data character),
// 7 + 2 x the byte count for a word read; 0 for a text that is no command frame.
int Good_Reply_Length(const QString& command);
// Length of an error reply: ACK, device, "2", error code, block check code, CR.
inline constexpr int kErrorReplyLength = core::kErrorReplyLength;

// How many characters to wait for after sending, and how many more a reply's start needs before it can be
// whole (core/frame_codec.h).
inline constexpr int kWholeReplyHold = core::kWholeReplyHold;
inline constexpr int Characters_Awaited_After_Send(int goodLength) {
    return core::charactersAwaitedAfterSend(goodLength);
}
template <typename Text> int Reply_Characters_Wanted(int goodLength, const Text& received) {
    return core::replyCharactersWanted(goodLength, received);
}

// Positions 2-3 of a frame read as a hexadecimal number, as decimal text ("0A" gives "10").
QString Device_Text(const QString& frame);

// Decoding of a good read reply against the command it answers.
struct DecodedRead {
    bool fits = false; // the reply's data length is what the command asked for
    QString plcData;   // five-character fields, one per value; empty when the data do not fit
};
// Word reads: N = byte count / 2 values (whole words; an odd byte count leaves its last byte unreported),
// the reply must carry 2 characters per requested byte. Bit reads: the reply carries one character "0" or
// "1", reported as one field 00000 or 00001.
DecodedRead Decode_Read_Data(const QString& command, const QString& reply);

} // namespace varnok::frames
