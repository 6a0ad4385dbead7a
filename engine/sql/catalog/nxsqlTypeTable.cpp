/*
 * Decides whether two field types can share a column and which type results. A promotion first
 * asks the compatibility test, then takes the numeric table, the string rules or the blob rule;
 * what remains keeps the current type. The order of the arguments matters throughout, as the
 * current type selects the rule. The functions keep no state, so callers can fold a list of types
 * by passing each result back in as the current type.
 */
#include "nxsqlTypeTable.h"

#include <array>

#include "nxsqlColumns.h"

namespace nx {

namespace {

bool IsStringType(TnxFieldType t) noexcept {
  return t == nxtChar || t == nxtWideChar || t == nxtBlobMemo || t == nxtShortString ||
         t == nxtNullString || t == nxtWideString || t == nxtBlobWideMemo;
}

// The numeric types in the promotion table's order; -1 for the rest.
int NumericIndex(TnxFieldType t) noexcept {
  switch (t) {
    case nxtByte: return 0;
    case nxtWord16: return 1;
    case nxtWord32: return 2;
    case nxtInt8: return 3;
    case nxtInt16: return 4;
    case nxtInt32: return 5;
    case nxtInt64: return 6;
    case nxtAutoInc: return 7;
    case nxtSingle: return 8;
    case nxtDouble: return 9;
    case nxtExtended: return 10;
    case nxtCurrency: return 11;
    case nxtRecRev: return 12;
    case nxtBCD: return 13;
    case nxtFmtBCD: return 14;
    default: return -1;
  }
}

constexpr TnxFieldType B = nxtByte, W16 = nxtWord16, W32 = nxtWord32, I8 = nxtInt8,
                       I16 = nxtInt16, I32 = nxtInt32, I64 = nxtInt64, AI = nxtAutoInc,
                       S = nxtSingle, D = nxtDouble, E = nxtExtended, C = nxtCurrency,
                       RR = nxtRecRev, BC = nxtBCD, FB = nxtFmtBCD;

// Rows are the current type and columns the next one, both numbered by NumericIndex, so the two
// must change together. The table is not symmetric: Int64 then Single gives Double, Single then
// Int64 gives Single. Equal types may widen too, as Byte with Byte gives Word16.
constexpr std::array<std::array<TnxFieldType, 15>, 15> kNumericResults = {{
    {W16, W16, W32, I16, I16, I32, I64, W32, S, D, E, C, RR, BC, FB},
    {W16, W16, W32, I32, I32, I32, I64, W32, S, D, E, C, RR, BC, FB},
    {W32, W32, W32, I64, I64, I64, I64, W32, S, D, E, C, RR, BC, FB},
    {I32, I32, I64, I8, I16, I32, I64, I64, S, D, E, C, RR, BC, FB},
    {I32, I32, I64, I16, I16, I32, I64, I64, S, D, E, C, RR, BC, FB},
    {I32, I32, I64, I32, I32, I32, I64, I64, S, D, E, C, RR, BC, FB},
    {I64, I64, I64, I64, I64, I64, I64, I64, D, D, E, C, RR, BC, FB},
    {W32, W32, W32, I64, I64, I64, I64, W32, D, D, E, C, RR, BC, FB},
    {S, S, S, S, S, S, S, S, S, D, E, C, RR, D, D},
    {D, D, D, D, D, D, D, D, D, D, E, C, RR, D, D},
    {E, E, E, E, E, E, E, E, E, E, E, C, RR, E, E},
    {C, C, C, C, C, C, C, C, C, C, C, C, RR, BC, FB},
    {W32, W32, W32, I64, I64, I64, I64, I64, S, D, E, C, RR, BC, FB},
    {BC, BC, BC, BC, BC, BC, BC, BC, D, D, E, BC, RR, BC, FB},
    {FB, FB, FB, FB, FB, FB, FB, FB, FB, FB, FB, FB, RR, FB, FB},
}};

// Expects both to be string types, which the caller has checked. Order counts: WideString then
// BlobMemo becomes BlobWideMemo, but BlobMemo then WideString stays BlobMemo.
TnxFieldType PromotedString(TnxFieldType current, TnxFieldType next) noexcept {
  switch (current) {
    case nxtChar: return next;
    case nxtBlobMemo: return next == nxtBlobWideMemo ? nxtBlobWideMemo : nxtBlobMemo;
    case nxtShortString:
      return next == nxtChar || next == nxtWideChar || next == nxtShortString ? current : next;
    case nxtNullString:
      return next == nxtChar || next == nxtWideChar || next == nxtShortString ||
                     next == nxtNullString
                 ? current
                 : next;
    case nxtWideString:
      return next == nxtBlobMemo || next == nxtBlobWideMemo ? nxtBlobWideMemo : current;
    default: return current;  // nxtWideChar, nxtBlobWideMemo
  }
}

}  // namespace

bool nxSqlTypesCompatible(TnxFieldType current, TnxFieldType next) noexcept {
  if (NumericIndex(current) >= 0) return NumericIndex(next) >= 0;
  switch (current) {
    case nxtChar:
    case nxtBlobMemo:
    case nxtShortString:
    case nxtNullString:
    case nxtWideString:
    case nxtBlobWideMemo: return IsStringType(next);
    case nxtInterval: return next == nxtInterval || next == nxtDateTime;
    case nxtBlob:
    case nxtBlobGraphic: return next == nxtBlob || next == nxtBlobGraphic;
    // This makes the test one-sided: Char accepts a following WideChar, but WideChar accepts only
    // itself, and DateTime does not accept a following Interval.
    default: return next == current;  // Boolean, WideChar, dates, ByteArray, Guid
  }
}

TnxFieldType nxSqlPromotedType(TnxFieldType current, TnxFieldType next) noexcept {
  // Must come first: it ensures that a numeric current type has a numeric next type, so the column
  // index below is never -1.
  if (!nxSqlTypesCompatible(current, next)) return current;
  const int row = NumericIndex(current);
  if (row >= 0) return kNumericResults[size_t(row)][size_t(NumericIndex(next))];
  if (IsStringType(current)) return PromotedString(current, next);
  if (current == nxtBlob || current == nxtBlobGraphic)
    return current == nxtBlob && next == nxtBlob ? nxtBlob : nxtBlobGraphic;
  return current;  // Interval with DateTime stays Interval; every type with itself
}

std::string nxSqlTypeName(TnxFieldType type) {
  std::string text = nxSqlFieldTypeToSqlText(type, 0, 0);
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  // Cuts from the first parenthesis on, so " NVARCHAR(10)" would become "NVARCHAR"; a text without
  // one is returned whole, and an empty one stays empty.
  const size_t paren = text.find('(');
  return paren == std::string::npos ? text : text.substr(0, paren);
}

}  // namespace nx
