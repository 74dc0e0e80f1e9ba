#pragma once
// Text-and-number helpers shared by frames, requests, replies and the test window. Every numeric argument
// of the control is text; these read and write it the one way the protocol expects.

#include <QString>
#include <QStringView>
#include <cstdint>

namespace varnok {

// The number written at the start of the text. Blanks, tabs and line feeds are ignored wherever they occur;
// then an optional sign, digits with an optional "." and an optional exponent (E, sign, digits). "&H" starts
// a hexadecimal number; with up to four digits it is a 16-bit two's-complement value (&HFFFF is -1), with
// more a 32-bit one, read only as far as it fits in 32 bits. Reading stops at the first character that does
// not fit; no number gives 0. Never fails and never gives NaN; a number beyond the double range gives
// +/-infinity, which every range check treats as out of range.
double Leading_Number(const QString& text);

// One number read from a text: what it is worth, where it ends and how it was written.
struct NumberScan {
    double value = 0.0;
    qsizetype end = 0;         // index just past the last character that belongs to the number
    bool found = false;        // digits were read
    bool overflow = false;     // the number lies beyond the double range, or a hex number beyond 32 bits
    bool plainInteger = false; // decimal digits with at most a leading "-": no "+", ".", exponent or "&H"
};

// Scans one number at `start` as Leading_Number reads it: "&H" hexadecimal, or decimal with sign, fraction
// and exponent. With skipBlanks, blanks, tabs and line feeds are ignored wherever they stand; without, the
// number ends at the first character that does not belong to it. The one reader of numbers in texts.
NumberScan Scan_Number(QStringView text, qsizetype start, bool skipBlanks);

// The decimal number at the start of the text after leading blanks and tabs: an optional sign, digits with
// an optional "." and an optional exponent, as far as they go; 0 when the text does not begin with one.
// Unlike Leading_Number, a blank ends the number and "&H" starts none ("1 0" gives 1, "&H1" gives 0).
double leadingDecimal(QStringView text);

// Rounds halves to the even neighbour (the default rounding mode of the floating point unit).
double Round_Half_Even(double value);

// Upper-case hexadecimal digits without leading zeros of the number rounded to an integer; negative integers
// as 32-bit two's complement. Throws VarnokError 6 (overflow) outside the signed 32-bit range.
QString Hex_Text(double number);
// The 32-bit pattern Hex_Text writes: the number rounded halves to even, a negative one as two's complement.
// Throws VarnokError 6 outside the signed 32-bit range, as Hex_Text does.
std::uint32_t Hex_Bits(double number);

// The last `width` characters of `width` zeros followed by the text: 5 gives 0005, 12345 gives 2345.
QString Zero_Fill(const QString& text, int width);

// The number as decimal text: no leading blank, "-" before a negative number, "." and the fraction digits
// when not whole. Plain positional digits at every magnitude, never an exponent: the shortest digits that
// give the number back, written out with zeros ("1500000000000000", "0.000000001"). Never fails: infinities
// and NaN give "Inf", "-Inf" and "NaN".
QString Decimal_Text(double number);
// The same for a single-precision value, as write values are held: the shortest digits that give the float
// back (0.1f gives "0.1").
QString Decimal_Text(float number);

// Strict conversion: the whole text must be a number (blanks around it allowed), else VarnokError 13; a
// number beyond the double range (or "&H" beyond 32 bits) is VarnokError 6.
double Strict_Number(const QString& text);
// Strict conversion to a whole number in [min, max]: halves to even; 13 when not a number, 6 when the rounded
// value lies outside the range.
std::int64_t Strict_Whole(const QString& text, std::int64_t min, std::int64_t max);

} // namespace varnok
