// The text-to-value mappers: the text of a short, null or wide string
// field read as a Boolean, an integer, a float, a currency or BCD value,
// a date, time or date-time (in the source field's locale), a GUID, a
// character or a byte array.
//
// Integer and number texts are independent of any locale (the full stop
// separates the fraction); BCD texts take the process's separator. Checked
// converters refuse a text that is not a value of the target (10002);
// best-fit ones store the nearest value they can.
#pragma once

#include "nxsrFieldMappersString.h"

namespace nx {

NX_TEXT_FIELD_MAPPER(TnxShortStringMapper)
NX_TEXT_FIELD_MAPPER(TnxNullStringMapper)
NX_TEXT_FIELD_MAPPER(TnxWideStringMapper)

// What a text gives as an integer of Bits (32 or 64) bits: decimal, or
// hexadecimal after "$", "x", "X", "0x" or "0X", after leading blanks and
// an optional sign, with nothing after. Value is the signed value of a
// well-formed text (also beyond the range); for a malformed one, the value
// of the digits before the first character that does not belong to it.
struct TnxIntegerText {
  bool WellFormed = false;
  bool InRange = false;
  __int128 Value = 0;
};
TnxIntegerText nxReadIntegerText(std::string_view text, int bits) noexcept;

// A decimal text: blanks, sign, digits with an optional separator and
// fraction, an optional exponent. Ten-thousandths is the value x 10000
// rounded half to even (Cut: truncated, Dropped telling whether a non-zero
// digit went); beyond +/- 10^30 it is clamped to that, with Overflow.
struct TnxDecimalText {
  bool WellFormed = false;
  bool HasDigits = false;  // a number begins the text
  bool Overflow = false;
  bool Dropped = false;
  __int128 Rounded = 0;
  __int128 Cut = 0;
};
TnxDecimalText nxReadDecimalText(std::string_view text, char separator) noexcept;

}  // namespace nx
