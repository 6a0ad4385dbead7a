/*
 * Orders, matches and hashes SQL values held as Variants, plain numbers, dates, texts or raw
 * record fields, and derives the result types of mixed operands. nxSqlCompareValues answers one
 * operator: it settles nulls, bytes, locales, blanks and tolerances, and passes what is left to
 * nxSqlCompareVariants, whose ordering RelationHolds turns into true or false. The hash and
 * TnxSqlUniqueVariantList build on the same ordering, so a change to one must keep the other in
 * step. Text conversions reuse thread_local buffers, so a view into one lasts only until its next
 * use on that thread.
 */
#include "nxsqlValues.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>

#include "IcuCodePages.h"
#include "IcuCollation.h"
#include "nxllTypes.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsqlNodeStream.h"

namespace nx {

namespace {

// An absolute tolerance, used for = and <> but not for the ordering operators. 0.1 + 0.2 equals
// 0.3 under it, as they differ by about 5.6e-17. From 524,288 upwards neighbouring doubles lie at
// least 2^-33, about 1.16e-10, apart, so there only identical values are equal.
constexpr double kFloatTolerance = 1e-10;
// The step between the encoded times 00:00:00.001 and 00:00:00.002.
const double kDateTimeTolerance = EncodeTime(0, 0, 0, 2) - EncodeTime(0, 0, 0, 1);
// Used by nxSqlUpperWide when no locale is given or its id is 0. The comparing code reads the id 0
// differently, as order by code units.
constexpr uint32_t kSystemDefaultLocale = 0x800;

// Both ends are included. The type classes below rest on the numeric order of TnxFieldType, so a
// type inserted between two bounds joins that class without any change here.
bool InRange(TnxFieldType t, TnxFieldType lo, TnxFieldType hi) noexcept {
  return t >= lo && t <= hi;
}

// The classes that the ordering and the duplicate set tell apart.
enum class TValueClass { Null, Number, String, Boolean, Bytes, Other };

// The kinds that IntegerOf can read exactly. Currency is left out although it is stored as a
// scaled integer, because its value can have a fraction.
bool IsIntegerKind(TVarType t) noexcept {
  switch (t) {
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord:
    case varLongWord: case varInt64: case varUInt64:
      return true;
    default:
      return false;
  }
}

// Empty and null fall into one class, and so do 8-bit and wide strings. Dates, currency and BCD
// count as numbers. A kind that no test names becomes Other, which hashes to 0 and is compared by
// VarCompareValue.
TValueClass ClassOf(const Variant& v) noexcept {
  const TVarType t = v.VarType();
  if (t == varEmpty || t == varNull) return TValueClass::Null;
  if (t == varByteArray) return TValueClass::Bytes;
  if (t == varString || t == varOleStr) return TValueClass::String;
  if (t == varBoolean) return TValueClass::Boolean;
  if (IsIntegerKind(t) || t == varSingle || t == varDouble || t == varCurrency ||
      t == varDate || t == varFMTBcd)
    return TValueClass::Number;
  return TValueClass::Other;
}

// The integer value of an integer kind, wide enough for every one.
__int128 IntegerOf(const Variant& v) {
  // An unsigned 64-bit value is read by its own accessor: through int64_t, 2^64 - 1 would turn
  // into -1 and sort below 0.
  return v.VarType() == varUInt64 ? __int128(v.AsUInt64()) : __int128(v.AsInt64());
}

// Needs only operator<. It must not be given doubles that may be NaN, since both tests would fail
// and NaN would come out equal to every number; OrderDoubles is there for them.
template <class T>
uint8_t Order(const T& a, const T& b) noexcept {
  return a < b ? nxSqlLess : (b < a ? nxSqlGreater : nxSqlEqual);
}

// A total order of doubles: NaN lowest and equal to itself.
bool DoubleLess(double a, double b) noexcept {
  // Sorting needs a strict weak order, which the plain < breaks once a NaN is present. Here NaN <
  // 1 holds, while 1 < NaN and NaN < NaN do not.
  if (std::isnan(a)) return !std::isnan(b);
  if (std::isnan(b)) return false;
  return a < b;
}

uint8_t OrderDoubles(double a, double b) noexcept {
  return DoubleLess(a, b) ? nxSqlLess : (DoubleLess(b, a) ? nxSqlGreater : nxSqlEqual);
}

// Relies on the enum keeping the ordering operators together from nxSqlRelLessEqual to
// nxSqlRelGreaterEqual, with = and <> outside that range.
bool IsEqualityOp(TnxSqlRelOp op) noexcept {
  return op < nxSqlRelLessEqual || op > nxSqlRelGreaterEqual;
}

bool RelationHolds(TnxSqlRelOp op, uint8_t ordering) noexcept {
  switch (op) {
    case nxSqlRelEqual: return ordering == nxSqlEqual;
    case nxSqlRelLessEqual: return ordering == nxSqlLess || ordering == nxSqlEqual;
    case nxSqlRelLess: return ordering == nxSqlLess;
    case nxSqlRelGreater: return ordering == nxSqlGreater;
    case nxSqlRelGreaterEqual: return ordering == nxSqlGreater || ordering == nxSqlEqual;
    // The <> case asks for less or greater instead of "not equal", so that nxSqlNullOrdering,
    // which is neither, makes <> false like the other operators.
    default: return ordering == nxSqlLess || ordering == nxSqlGreater;
  }
}

// An 8-bit string as its wide form, converted into Scratch (whose
// capacity is reused); a wide string as it is.
std::u16string_view WideOf(const Variant& v, std::u16string& scratch) {
  // Expects a string Variant. The view points into the Variant or into scratch, so it ends when
  // either of them changes.
  if (v.VarType() == varOleStr) return v.WideRef();
  const std::string& text = v.StrRef();
  // One unit per byte is reserved before the conversion, and the string is cut to the real count
  // afterwards; a two-byte character leaves a unit over.
  scratch.resize(text.size());
  size_t count = 0;
  if (!MultiByteToWideChars(0, text, scratch.data(), scratch.size(), count))
    scratch = AnsiToWide(text, 0);  // raises the conversion's error
  else
    scratch.resize(count);
  return scratch;
}

// Per-thread conversion buffers, one pair per caller, so that comparing
// and hashing 8-bit strings allocates nothing once they have grown.
struct TWideScratch {
  // Two buffers are needed because both converted views are alive during one comparison; with a
  // single one the second conversion would overwrite the first text.
  std::u16string Left, Right;
};

uint8_t OrderStrings(std::u16string_view a, std::u16string_view b, uint32_t localeId,
                     uint32_t flags) {
  // By code units "B" (0x42) sorts before "a" (0x61), which a linguistic collation would usually
  // reverse.
  if (localeId == 0) return Order(a, b);  // code units; a prefix is less
  if (a == b) return nxSqlEqual;          // every collation finds a text equal to itself
  const int r = GetCollationComparer(localeId, flags).Compare(a, b);
  return r < 0 ? nxSqlLess : (r > 0 ? nxSqlGreater : nxSqlEqual);
}

// A byte array's bytes, or any other value's 8-bit text.
std::string BytesOf(const Variant& v) {
  // The bytes are copied into the string with their length, so zero bytes inside are kept.
  if (v.IsByteArray()) return std::string(v.BytesRef().begin(), v.BytesRef().end());
  return v.AsString();
}

// Bytes compare as unsigned and a prefix is less: 01 02 sorts before 01 02 00, and 7F before 80.
// The mixed case goes through std::string, whose order also treats characters as unsigned, so both
// paths agree.
uint8_t OrderBytes(const Variant& a, const Variant& b) {
  if (a.IsByteArray() && b.IsByteArray()) {
    const auto& x = a.BytesRef();
    const auto& y = b.BytesRef();
    const auto r = std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end());
    return r < 0 ? nxSqlLess : (r > 0 ? nxSqlGreater : nxSqlEqual);
  }
  return Order(BytesOf(a), BytesOf(b));
}

// Pairs without a rule of their own.
uint8_t OrderMixed(const Variant& a, const Variant& b) {
  // Handles what nxSqlCompareVariants has not settled. Numbers and Booleans are ordered as doubles
  // if at least one is a float or a date, with true as 1 and false as 0; the remaining pairs go to
  // VarCompareValue.
  const TValueClass ca = ClassOf(a), cb = ClassOf(b);
  if ((ca == TValueClass::Number || ca == TValueClass::Boolean) &&
      (cb == TValueClass::Number || cb == TValueClass::Boolean)) {
    // By value; NaN (a damaged field) keeps its place in the total order.
    const bool aFloat = a.IsFloat() || a.VarType() == varDate;
    const bool bFloat = b.IsFloat() || b.VarType() == varDate;
    if (aFloat || bFloat) {
      const double x = ca == TValueClass::Boolean ? double(a.AsBoolean()) : a.AsDouble();
      const double y = cb == TValueClass::Boolean ? double(b.AsBoolean()) : b.AsDouble();
      return OrderDoubles(x, y);
    }
  }
  try {
    switch (VarCompareValue(a, b)) {
      case TVariantRelationship::vrLessThan: return nxSqlLess;
      case TVariantRelationship::vrGreaterThan: return nxSqlGreater;
      case TVariantRelationship::vrEqual: return nxSqlEqual;
      // Unequal without a direction is of no use to an ordering, so it leaves the switch and ends
      // in the type mismatch below, as do the two conversion errors that are caught.
      case TVariantRelationship::vrNotEqual: break;
    }
  } catch (const EVariantError&) {
  } catch (const EConvertError&) {
  }
  TnxSqlNode::RaiseTypeMismatch(
      Format(" (%s and %s cannot be compared)", VarTypeAsText(a.VarType()),
             VarTypeAsText(b.VarType())));
}

// Removes U+0020 only, not tabs or other spaces, and copies nothing: the result is a shorter view
// of the same text. A text of blanks becomes empty.
std::u16string_view TrimmedRight(std::u16string_view s) noexcept {
  while (!s.empty() && s.back() == u' ') s.remove_suffix(1);
  return s;
}

// = with the tolerances and the Boolean/64-bit rule; Known false when the
// pair has no such rule.
bool ToleranceEqual(const Variant& a, const Variant& b, bool& known) {
  // The caller may use the result only when known stays true. False means the pair has no rule
  // here and must go through the ordering.
  known = true;
  const TVarType ta = a.VarType(), tb = b.VarType();
  if (ta == tb) {
    switch (ta) {
      case varDouble: return std::fabs(a.AsDouble() - b.AsDouble()) < kFloatTolerance;
      case varSingle: return std::fabs(double(a.AsSingle()) - double(b.AsSingle())) < kFloatTolerance;
      // Date values count days, so instants less than about one millisecond apart are equal, which
      // absorbs the rounding of a time stored as a fraction of a day.
      case varDate: return std::fabs(a.AsDouble() - b.AsDouble()) < kDateTimeTolerance;
      case varCurrency:
        // Value holds ten-thousandths. The smallest difference, 1, is 0.0001 and far above the
        // tolerance, so for currency this is exact equality.
        return std::fabs(double(a.AsCurrency().Value - b.AsCurrency().Value) / 10000.0) <
               kFloatTolerance;
      default: break;
    }
  }
  // Against a 64-bit integer 1 stands for true and any other number for false. Narrower integers
  // have no such rule and are compared by value.
  if (ta == varBoolean && tb == varInt64) return a.AsBoolean() == (b.AsInt64() == 1);
  if (tb == varBoolean && ta == varInt64) return b.AsBoolean() == (a.AsInt64() == 1);
  known = false;
  return false;
}

// Mixes the upper half in, so that numbers differing only above bit 31 need not collide.
uint32_t Fold64(uint64_t v) noexcept { return uint32_t(v) ^ uint32_t(v >> 32); }

// Every number by its value as a double, so that numbers of different
// kinds that compare equal hash equal.
uint32_t HashDouble(double d) noexcept {
  if (d == 0) return 0;  // -0 too
  if (std::isnan(d)) return 0x7FF80000u;
  // The bound lies below 2^63, about 9.223e18, because converting a double outside the range of
  // int64_t is undefined. Whole numbers then hash like integers: 5.0 gives 5, the same as the
  // integer 5.
  if (d == std::trunc(d) && std::fabs(d) < 9.2e18) {
    const int64_t i = int64_t(d);
    if (i >= INT32_MIN && i <= INT32_MAX) return uint32_t(int32_t(i));
    return Fold64(uint64_t(i));
  }
  return Fold64(std::bit_cast<uint64_t>(d));
}

uint32_t HashInteger(__int128 i) noexcept {
  if (i >= INT32_MIN && i <= INT32_MAX) return uint32_t(int32_t(i));
  // Large integers are rounded to a double first, so they hash like a double of that value. 2^53 +
  // 1 shares its hash with 2^53; that costs one more comparison and loses nothing.
  return HashDouble(double(i));
}

uint32_t HashNumber(const Variant& v) {
  return IsIntegerKind(v.VarType()) ? HashInteger(IntegerOf(v)) : HashDouble(v.AsDouble());
}

}  // namespace

// Gives the hash that nxSqlHashVariant gives an integer Variant of the same value, so a number
// read from a record can be matched without building a Variant.
uint32_t nxSqlHashWholeNumber(int64_t value) noexcept { return HashInteger(value); }

// Narrower than nxSqlIsIntegerType, which also accepts nxtAutoInc and nxtRecRev. It is the
// precondition of nxSqlWholeNumberAt.
bool nxSqlIsWholeNumberField(TnxFieldType type) noexcept {
  switch (type) {
    case nxtByte: case nxtInt8: case nxtWord16: case nxtInt16: case nxtWord32: case nxtInt32:
    case nxtInt64:
      return true;
    default:
      return false;
  }
}

// The default case reads eight bytes, so a type that nxSqlIsWholeNumberField refuses must not get
// here. The sign follows the type: the byte FF is 255 as nxtByte and -1 as nxtInt8.
int64_t nxSqlWholeNumberAt(TnxFieldType type, const uint8_t* data) noexcept {
  switch (type) {
    case nxtByte: return data[0];
    case nxtInt8: return int8_t(data[0]);
    case nxtWord16: return nxLoadUnaligned<uint16_t>(data);
    case nxtInt16: return nxLoadUnaligned<int16_t>(data);
    case nxtWord32: return nxLoadUnaligned<uint32_t>(data);
    case nxtInt32: return nxLoadUnaligned<int32_t>(data);
    default: return nxLoadUnaligned<int64_t>(data);
  }
}

// Returns a view into the record, valid as long as data is. A short string starts with its length
// byte, which is capped by the field: with a size of 21 at most 20 characters are read, whatever
// the byte says. Other types end at the first NUL or, without one, at the end of the field.
std::string_view nxSqlStoredNarrowText(TnxFieldType type, const uint8_t* data,
                                       size_t size) noexcept {
  const char* const p = reinterpret_cast<const char*>(data);
  if (type == nxtShortString)
    return size == 0 ? std::string_view() : std::string_view(p + 1, std::min<size_t>(data[0], size - 1));
  return std::string_view(p, size_t(std::find(p, p + size, '\0') - p));
}

void nxSqlAppendWholeNumberKey(std::string& key, int64_t number) {
  char bytes[1 + sizeof number] = {'I'};
  std::memcpy(bytes + 1, &number, sizeof number);
  key.append(bytes, sizeof bytes);
}

// The length before the text keeps joined keys apart: "ab" then "c" and "a" then "bc" would
// otherwise give the same bytes. The tag S keeps a text from matching a number.
void nxSqlAppendTextKey(std::string& key, std::string_view text) {
  const uint32_t length = uint32_t(text.size());
  char head[1 + sizeof length] = {'S'};
  std::memcpy(head + 1, &length, sizeof length);
  key.append(head, sizeof head);
  key.append(text);
}

// ------------------------------------------------------------ type classes

bool nxSqlIsStringType(TnxFieldType t) noexcept {
  switch (t) {
    case nxtChar: case nxtWideChar: case nxtBlobMemo: case nxtShortString: case nxtNullString:
    case nxtWideString: case nxtBlobWideMemo:
      return true;
    default:
      return false;
  }
}

bool nxSqlIsStringOrBlobType(TnxFieldType t) noexcept {
  return nxSqlIsStringType(t) || t == nxtBlob || t == nxtBlobGraphic;
}

bool nxSqlIsNumericType(TnxFieldType t) noexcept {
  return InRange(t, nxtByte, nxtCurrency) || t == nxtRecRev || t == nxtBCD || t == nxtFmtBCD;
}

bool nxSqlIsIntegerType(TnxFieldType t) noexcept {
  return InRange(t, nxtByte, nxtAutoInc) || t == nxtRecRev;
}

bool nxSqlIsDateTimeType(TnxFieldType t) noexcept { return InRange(t, nxtDate, nxtDateTime); }

// Differs from nxSqlIsAddOperandType only in the end of the first range, nxtDateTime here and
// nxtCurrency there. Keep the rest of the two lists alike.
bool nxSqlIsAddStartType(TnxFieldType t) noexcept {
  return InRange(t, nxtChar, nxtDateTime) || t == nxtBlobMemo ||
         InRange(t, nxtShortString, nxtRecRev) || t == nxtBCD || t == nxtBlobWideMemo ||
         t == nxtFmtBCD;
}

bool nxSqlIsAddOperandType(TnxFieldType t) noexcept {
  return InRange(t, nxtChar, nxtCurrency) || t == nxtBlobMemo ||
         InRange(t, nxtShortString, nxtRecRev) || t == nxtBCD || t == nxtBlobWideMemo ||
         t == nxtFmtBCD;
}

TVarType nxSqlVarType(const Variant& value) noexcept {
  const TVarType t = value.VarType();
  // The test for a byte array comes before the masking, and its own mask keeps bit 0x2000 beside
  // the low twelve bits, so that the result is varByteArray itself and not just its element kind.
  return (t & 0x2FFF) == varByteArray ? varByteArray : TVarType(t & varTypeMask);
}

TnxFieldType nxSqlNumericResultType(TnxFieldType a, TnxFieldType b) noexcept {
  const bool ia = nxSqlIsIntegerType(a), ib = nxSqlIsIntegerType(b);
  // Tested before a == b, so two nxtByte operands give nxtInt64 and not nxtByte. An integer with a
  // non-integer takes the other type; two different non-integers give nxtExtended.
  if (ia && ib) return nxtInt64;
  if (a == b) return a;
  if (ia) return b;
  if (ib) return a;
  return nxtExtended;
}

TnxFieldType nxSqlStringResultType(TnxFieldType a, TnxFieldType b) noexcept {
  auto index = [](TnxFieldType t) {
    switch (t) {
      case nxtChar: return 0;
      case nxtWideChar: return 1;
      case nxtBlobMemo: return 2;
      case nxtShortString: return 3;
      case nxtNullString: return 4;
      case nxtWideString: return 5;
      // Every type without a case lands here, so callers must check with nxSqlIsStringType first.
      default: return 6;  // nxtBlobWideMemo
    }
  };
  constexpr TnxFieldType C = nxtChar, W = nxtWideString, M = nxtBlobMemo, S = nxtShortString,
                         N = nxtNullString, WM = nxtBlobWideMemo;
  (void)C;
  // The row is the left operand and the column the right one, and the table is not symmetric:
  // nxtShortString with nxtChar gives nxtShortString, but nxtChar with nxtShortString gives
  // nxtNullString. Swapping the operands can change the result type.
  static constexpr TnxFieldType kTable[7][7] = {
      {N, W, M, N, N, W, WM},   // nxtChar
      {W, W, WM, W, W, W, WM},  // nxtWideChar
      {M, W, M, M, M, WM, WM},  // nxtBlobMemo
      {S, W, M, S, N, W, WM},   // nxtShortString
      {N, W, M, N, N, W, WM},   // nxtNullString
      {W, W, WM, W, W, W, WM},  // nxtWideString
      {WM, WM, WM, WM, WM, WM, WM},
  };
  return kTable[index(a)][index(b)];
}

// For a pair that is neither all numeric nor all string the left type wins, without an error.
TnxFieldType nxSqlResultType(TnxFieldType a, TnxFieldType b) noexcept {
  if (nxSqlIsNumericType(a) && nxSqlIsNumericType(b)) return nxSqlNumericResultType(a, b);
  if (nxSqlIsStringType(a) && nxSqlIsStringType(b)) return nxSqlStringResultType(a, b);
  return a;
}

bool nxSqlWiderFieldIsSecond(TnxFieldType a, TnxFieldType b) noexcept {
  // Needed because equal types can still have a different result type: two nxtInt32 fields give
  // nxtInt64, which would wrongly point to the second field.
  if (a == b) return false;
  if (nxSqlIsNumericType(a) && nxSqlIsNumericType(b)) return nxSqlNumericResultType(a, b) != a;
  if (nxSqlIsStringType(a) && nxSqlIsStringType(b)) return nxSqlStringResultType(a, b) != a;
  return false;
}

// --------------------------------------------------------------- comparing

bool nxSqlLocalesCompatible(const TnxLocaleDescriptor* a, const TnxLocaleDescriptor* b) {
  // A missing locale fits any other, and so does that of a string literal, which adopts the locale
  // of the other side.
  if (!a || !b || a == b) return true;
  if (a->IsDefaultStringLiteralLocale() || b->IsDefaultStringLiteralLocale()) return true;
  return a->IsEqual(*b);
}

// The left side wins unless it is missing or has only the locale of a literal. With no descriptor
// at all the id is 0, which makes OrderStrings compare code units.
void nxSqlComparisonLocale(const TnxLocaleDescriptor* left, const TnxLocaleDescriptor* right,
                           uint32_t& localeId, uint32_t& compareFlags) noexcept {
  const TnxLocaleDescriptor* chosen;
  if (left && !left->IsDefaultStringLiteralLocale()) chosen = left;
  else if (right && !right->IsDefaultStringLiteralLocale()) chosen = right;
  else chosen = left ? left : right;
  localeId = chosen ? chosen->GetLocale() : 0;
  compareFlags = chosen ? chosen->GetCompareFlags() : 0;
}

uint8_t nxSqlCompareVariants(const Variant& left, const Variant& right, uint32_t localeId,
                             uint32_t compareFlags) {
  // The order of the tests matters: nulls first, as the later accessors expect a value, and bytes
  // before numbers, as one byte array is enough to compare both sides as bytes.
  const TValueClass cl = ClassOf(left), cr = ClassOf(right);
  if (cl == TValueClass::Null || cr == TValueClass::Null) return nxSqlNullOrdering;
  const TVarType tl = left.VarType(), tr = right.VarType();
  if (cl == TValueClass::String && cr == TValueClass::String) {
    thread_local TWideScratch scratch;
    return OrderStrings(WideOf(left, scratch.Left), WideOf(right, scratch.Right), localeId,
                        compareFlags);
  }
  if (cl == TValueClass::Bytes || cr == TValueClass::Bytes) return OrderBytes(left, right);
  // Compared exactly in 128 bits whatever the two widths are, so an int64_t -1 stays below every
  // unsigned value.
  if (IsIntegerKind(tl) && IsIntegerKind(tr)) return Order(IntegerOf(left), IntegerOf(right));
  if (tl == tr) {
    switch (tl) {
      // No tolerance here. An order in which close values were equal would not be transitive, and
      // the duplicate set needs equality that agrees with the hash.
      case varSingle: case varDouble: case varDate: return OrderDoubles(left.AsDouble(), right.AsDouble());
      case varBoolean: return Order(left.AsBoolean(), right.AsBoolean());
      case varCurrency: return Order(left.AsCurrency().Value, right.AsCurrency().Value);
      default: break;
    }
  }
  return OrderMixed(left, right);
}

// Only two nulls are equal; one null against a value still gives nxSqlNullOrdering.
uint8_t nxSqlCompareVariantsNullsEqual(const Variant& left, const Variant& right,
                                       uint32_t localeId, uint32_t compareFlags) {
  if (left.IsNullOrEmpty() && right.IsNullOrEmpty()) return nxSqlEqual;
  return nxSqlCompareVariants(left, right, localeId, compareFlags);
}

bool nxSqlCompareValues(TnxSqlRelOp op, const Variant& left, const Variant& right,
                        const TnxLocaleDescriptor* leftLocale,
                        const TnxLocaleDescriptor* rightLocale, bool trimLeft, bool trimRight,
                        bool skipLocaleCheck) {
  // A null makes every operator false, <> included. This function cannot tell unknown from false,
  // so a caller that needs the difference must test for null itself.
  if (left.IsNullOrEmpty() || right.IsNullOrEmpty()) return false;
  const bool equalityOp = IsEqualityOp(op);
  const bool notEqual = op != nxSqlRelEqual && equalityOp;
  uint8_t ordering;
  if (left.IsByteArray() || right.IsByteArray()) {
    // Bytes by bytes: a collation would find different bytes equal.
    ordering = OrderBytes(left, right);
  } else {
    // The recursive calls below skip this check, since the same two descriptors have already
    // passed it here.
    if (!skipLocaleCheck && !nxSqlLocalesCompatible(leftLocale, rightLocale))
      throw Exception("Incompatible locale information in comparison");
    uint32_t localeId, flags;
    nxSqlComparisonLocale(leftLocale, rightLocale, localeId, flags);
    if (left.IsString() && right.IsString() && (trimLeft || trimRight)) {
      thread_local TWideScratch scratch;
      std::u16string_view l = WideOf(left, scratch.Left), r = WideOf(right, scratch.Right);
      if (trimLeft) l = TrimmedRight(l);
      if (trimRight) r = TrimmedRight(r);
      ordering = OrderStrings(l, r, localeId, flags);
    } else {
      if (equalityOp) {
        bool known;
        const bool equal = ToleranceEqual(left, right, known);
        // Flips the result for <>: equal true with notEqual true gives false, and equal false with
        // notEqual true gives true.
        if (known) return equal != notEqual;
      }
      // A trimmed string against another kind trims before it converts.
      if (trimLeft && left.VarType() == varOleStr)
        return nxSqlCompareValues(op, Variant(std::u16string(TrimmedRight(left.WideRef()))),
                                  right, leftLocale, rightLocale, false, trimRight, true);
      // Each retry turns off the trim it has just done, so the recursion ends after at most two
      // steps.
      if (trimRight && right.VarType() == varOleStr)
        return nxSqlCompareValues(op, left, Variant(std::u16string(TrimmedRight(right.WideRef()))),
                                  leftLocale, rightLocale, trimLeft, false, true);
      ordering = nxSqlCompareVariants(left, right, localeId, flags);
    }
  }
  return RelationHolds(op, ordering);
}

namespace {
// A process-wide switch. Relaxed access is enough, as the flag is read on its own and announces no
// other data.
std::atomic<bool> NumbersInPlace{true};
}  // namespace

bool nxSqlNumbersInPlace() noexcept { return NumbersInPlace.load(std::memory_order_relaxed); }

void nxSqlSetNumbersInPlace(bool enabled) noexcept {
  NumbersInPlace.store(enabled, std::memory_order_relaxed);
}

namespace {
std::atomic<bool> TextInPlace{true};
}  // namespace

bool nxSqlTextInPlace() noexcept { return TextInPlace.load(std::memory_order_relaxed); }

void nxSqlSetTextInPlace(bool enabled) noexcept {
  TextInPlace.store(enabled, std::memory_order_relaxed);
}

bool nxSqlTextAsUnits(const TnxSqlText& text, std::u16string_view& units) {
  if (text.Wide) {
    units = text.Units;
    return true;
  }
  // One buffer per thread for all callers: a second narrow text overwrites the units of the first,
  // so a caller that needs two at once must copy one.
  thread_local std::u16string buffer;
  if (buffer.size() < text.Narrow.size()) buffer.resize(text.Narrow.size());
  size_t count = 0;
  if (!MultiByteToWideChars(text.CodePage, text.Narrow, buffer.data(), buffer.size(), count))
    return false;
  // The buffer only grows, so the view is cut by count; its tail may still hold units of an
  // earlier, longer text.
  units = std::u16string_view(buffer.data(), count);
  return true;
}

bool nxSqlCodePageKeepsAscii(uint32_t codePage) {
  // Asked per row: the answer for the last code page is kept, the default
  // resolved each time (it may be set between statements).
  thread_local uint32_t known = UINT32_MAX;
  thread_local bool keeps = false;
  const uint32_t resolved = ResolveCodePage(codePage);
  if (resolved == known) return keeps;
  TCodePageInfo info;
  keeps = GetCodePageInfo(resolved, info) && info.MaxCharSize == 1;
  // Tries each of the 256 bytes. Those below 0x80 must map to themselves and the others to units
  // from 0x80 up; only then does a byte such as a blank mean the same before and after conversion.
  // A byte that does not convert makes the answer false.
  for (int byte = 0; keeps && byte < 256; ++byte) {
    const char c = char(byte);
    char16_t unit = 0;
    size_t count = 0;
    keeps = MultiByteToWideChars(resolved, std::string_view(&c, 1), &unit, 1, count) &&
            count == 1 && (byte < 0x80 ? unit == char16_t(byte) : unit >= 0x80);
  }
  known = resolved;
  return keeps;
}

bool nxSqlOrderingHolds(TnxSqlRelOp op, uint8_t ordering) noexcept {
  return RelationHolds(op, ordering);
}

// Finds out once which digits and letters sort after the empty text and keeps one bit for each:
// "A" is 65, so word 1, bit 1. With the id 0 the bits stay clear, since code units need no
// collation.
TnxSqlTextOrder::TnxSqlTextOrder(uint32_t localeId, uint32_t compareFlags)
    : FLocaleId(localeId), FCompareFlags(compareFlags) {
  if (localeId == 0) return;
  const TCollationComparer& comparer = GetCollationComparer(localeId, compareFlags);
  const auto weigh = [&](char16_t first, char16_t last) {
    for (char16_t c = first; c <= last; ++c)
      if (comparer.Compare(std::u16string_view(&c, 1), std::u16string_view()) > 0)
        FWeighed[c >> 6] |= uint64_t(1) << (c & 63);
  };
  weigh(u'0', u'9');
  weigh(u'A', u'Z');
  weigh(u'a', u'z');
}

uint8_t TnxSqlTextOrder::Order(std::u16string_view a, std::u16string_view b) const {
  // a != b also guards the indexing below: if one text is empty, the other has a first unit. A
  // weighed first character then decides without a collation call.
  if (FLocaleId != 0 && a != b) {
    if (b.empty() && BeatsEmpty(a[0])) return nxSqlGreater;
    if (a.empty() && BeatsEmpty(b[0])) return nxSqlLess;
  }
  return OrderStrings(a, b, FLocaleId, FCompareFlags);
}

bool nxSqlCompareNumbers(TnxSqlRelOp op, const TnxSqlNumber& a, const TnxSqlNumber& b) noexcept {
  if (!a.IsFloat && !b.IsFloat) return RelationHolds(op, Order(a.I, b.I));
  // Two doubles are equal within the tolerance; a double and an integer
  // are ordered as doubles, = included.
  if (a.IsFloat && b.IsFloat && IsEqualityOp(op))
    return (std::fabs(a.D - b.D) < kFloatTolerance) == (op == nxSqlRelEqual);
  return RelationHolds(op, OrderDoubles(a.AsDouble(), b.AsDouble()));
}

TnxSqlTruth TnxSqlNumericEval::CompareWith(TnxSqlContext* context, TnxSqlRelOp op,
                                           const TnxSqlNumber& other) {
  TnxSqlNumber number;
  // No number means null, so the answer is unknown for every operator.
  if (!Get(context, number)) return nxSqlTruthUnknown;
  // Two integers, as most are: compared here.
  return nxSqlNumbersTruth(op, number, other);
}

bool nxSqlCompareDateTimes(TnxSqlRelOp op, double a, double b) noexcept {
  if (IsEqualityOp(op)) return (std::fabs(a - b) < kDateTimeTolerance) == (op == nxSqlRelEqual);
  return RelationHolds(op, OrderDoubles(a, b));
}

// ----------------------------------------------------------------- hashing

uint32_t nxSqlHashBytes(const uint8_t* bytes, size_t count) noexcept {
  uint32_t hash = 0;
  for (size_t i = 0; i < count; ++i) hash = bytes[i] ^ std::rotl(hash, 1);
  return hash;
}

uint32_t nxSqlHashVariant(const Variant& value, const TnxLocaleDescriptor* locale,
                          std::vector<uint8_t>* buffer) {
  switch (ClassOf(value)) {
    case TValueClass::Null: return 0;
    case TValueClass::Number: return HashNumber(value);
    case TValueClass::Boolean: return value.AsBoolean() ? 0xFFFFFFFFu : 0;
    case TValueClass::Bytes:
      return nxSqlHashBytes(value.BytesRef().data(), value.BytesRef().size());
    case TValueClass::String: {
      thread_local std::u16string scratch;
      const std::u16string_view text = WideOf(value, scratch);
      const uint32_t id = locale ? locale->GetLocale() : 0;
      if (id == 0)
        return nxSqlHashBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size() * 2);
      std::vector<uint8_t> own;
      std::vector<uint8_t>& key = buffer ? *buffer : own;
      // Texts that the collation finds equal share a sort key though their units differ, so the
      // key is hashed and not the text. Only the part before its first zero byte counts, and
      // buffer saves an allocation per call.
      GetSortKey(id, locale->GetCompareFlags(), text, key);
      const auto zero = std::find(key.begin(), key.end(), uint8_t(0));
      return nxSqlHashBytes(key.data(), size_t(zero - key.begin()));
    }
    // Values of this class all share one hash, so telling them apart is left to the comparison.
    case TValueClass::Other: return 0;
  }
  return 0;
}

TnxSqlUniqueVariantList::TnxSqlUniqueVariantList(const TnxLocaleDescriptor* locale)
    : FLocale(locale) {
  if (locale) {
    FLocaleId = locale->GetLocale();
    FCompareFlags = locale->GetCompareFlags();
  }
  // The number of buckets must stay a power of two, because a bucket is picked by masking with
  // size - 1. A head holds the index of an entry plus one, and 0 ends a chain.
  FHeads.assign(64, 0);
}

// The classes are compared first, so the number 1 and true are two entries. Two nulls are one
// entry, which nxSqlCompareVariants would not say.
bool TnxSqlUniqueVariantList::SameEntry(const Variant& a, const Variant& b) const {
  const TValueClass ca = ClassOf(a);
  if (ca != ClassOf(b)) return false;
  if (ca == TValueClass::Null) return true;
  return nxSqlCompareVariants(a, b, FLocaleId, FCompareFlags) == nxSqlEqual;
}

// Returns true when the value is new and false for a duplicate, which changes nothing. The stored
// hash is compared first, to spare most of the costly comparisons.
bool TnxSqlUniqueVariantList::Add(const Variant& value) {
  const uint32_t hash = nxSqlHashVariant(value, FLocaleId ? FLocale : nullptr, &FKeyBuffer);
  const size_t bucket = hash & (FHeads.size() - 1);
  for (uint32_t i = FHeads[bucket]; i != 0; i = FEntries[i - 1].Next) {
    const TEntry& entry = FEntries[i - 1];
    if (entry.Hash == hash && SameEntry(entry.Value, value)) return false;
  }
  FEntries.push_back(TEntry{FHeads[bucket], hash, value});
  FHeads[bucket] = uint32_t(FEntries.size());
  // The 65th entry exceeds the first 64 buckets and raises them to 256, which keeps the chains
  // short.
  if (FEntries.size() > FHeads.size()) Grow();
  return true;
}

void TnxSqlUniqueVariantList::Grow() {
  FHeads.assign(FHeads.size() * 4, 0);
  const size_t mask = FHeads.size() - 1;
  // Relinks the entries by their stored hashes without moving them, so their indexes stay in the
  // order of insertion.
  for (size_t i = 0; i < FEntries.size(); ++i) {
    TEntry& entry = FEntries[i];
    const size_t bucket = entry.Hash & mask;
    entry.Next = FHeads[bucket];
    FHeads[bucket] = uint32_t(i + 1);
  }
}

void TnxSqlUniqueVariantList::Clear() noexcept {
  FEntries.clear();
  // The buckets are emptied but keep their number, so filling the list again to the same size
  // needs no growth.
  std::fill(FHeads.begin(), FHeads.end(), 0u);
}

// ---------------------------------------------------------- raw comparers

TnxSqlTruth TnxSqlNativeComparer::Compare() const {
  // Nulls are settled before the data pointers are asked for, so Same sees only fields that have a
  // value.
  if (FA.IsNull() || FB.IsNull()) return nxSqlTruthUnknown;
  return Same(FA.GetDataPointer(), FB.GetDataPointer()) ? nxSqlTruthTrue : nxSqlTruthFalse;
}

namespace {

template <class T>
T Load(const uint8_t* p) noexcept {
  T v;
  // Fields lie at any offset in a record, so the value is copied out instead of being read through
  // a cast pointer.
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
class TFixedComparer final : public TnxSqlNativeComparer {
public:
  using TnxSqlNativeComparer::TnxSqlNativeComparer;

protected:
  bool Same(const uint8_t* a, const uint8_t* b) const override {
    return Load<T>(a) == Load<T>(b);
  }
};

// Any non-zero byte is true.
class TBooleanComparer final : public TnxSqlNativeComparer {
public:
  using TnxSqlNativeComparer::TnxSqlNativeComparer;

protected:
  bool Same(const uint8_t* a, const uint8_t* b) const override { return (*a != 0) == (*b != 0); }
};

// Strings of one locale without compare options: equal units are equal;
// different ones are equal only when the locale's collation says so.
class TStringComparer final : public TnxSqlNativeComparer {
public:
  // Keeps only the locale of the first field; nxSqlCreateNativeComparer has already refused a pair
  // with different ones.
  TStringComparer(const InxSqlNativeField& a, const InxSqlNativeField& b, TnxFieldType type)
      : TnxSqlNativeComparer(a, b), FType(type), FLocale(a.GetLocaleId()) {}

protected:
  bool Same(const uint8_t* a, const uint8_t* b) const override {
    if (FType == nxtWideString) {
      thread_local std::u16string unitsA, unitsB;
      const std::u16string_view x = Wide(a, FA.GetDataSize(), unitsA);
      const std::u16string_view y = Wide(b, FB.GetDataSize(), unitsB);
      if (x == y) return true;
      return FLocale != 0 && GetCollationComparer(FLocale, 0).Compare(x, y) == 0;
    }
    const std::string_view x = Ansi(a, FA.GetDataSize()), y = Ansi(b, FB.GetDataSize());
    if (x == y) return true;
    if (FLocale != 0) return GetCollationComparer(FLocale, 0).CompareAnsi(0, x, y) == 0;
    // Code units of the wide forms.
    return AnsiToWide(x, 0) == AnsiToWide(y, 0);
  }

private:
  std::string_view Ansi(const uint8_t* p, uint32_t size) const noexcept {
    if (size == 0) return {};
    const char* chars = reinterpret_cast<const char*>(p);
    if (FType == nxtShortString) return {chars + 1, std::min<uint32_t>(p[0], size - 1)};
    return {chars, strnlen(chars, size)};
  }
  // The record may place the field at any offset: read unit by unit.
  static std::u16string_view Wide(const uint8_t* p, uint32_t size, std::u16string& units) {
    units.clear();
    // Stops at a NUL or at the end of the field, and an odd last byte is ignored.
    for (uint32_t i = 0; i + 1 < size; i += 2) {
      const char16_t c = Load<char16_t>(p + i);
      if (c == 0) break;
      units.push_back(c);
    }
    return units;
  }

  TnxFieldType FType;
  uint32_t FLocale;
};

}  // namespace

// nullptr means that there is no raw comparison for the pair and the caller needs another way.
// Doubles, dates and currency fall under it too, whose = takes a tolerance.
std::unique_ptr<TnxSqlNativeComparer> nxSqlCreateNativeComparer(const InxSqlNativeField& a,
                                                                const InxSqlNativeField& b) {
  const TnxFieldType type = a.GetFieldType();
  if (type != b.GetFieldType()) return nullptr;
  switch (type) {
    case nxtBoolean: return std::make_unique<TBooleanComparer>(a, b);
    case nxtChar: case nxtByte: return std::make_unique<TFixedComparer<uint8_t>>(a, b);
    case nxtInt8: return std::make_unique<TFixedComparer<int8_t>>(a, b);
    case nxtWideChar: case nxtWord16: return std::make_unique<TFixedComparer<uint16_t>>(a, b);
    case nxtInt16: return std::make_unique<TFixedComparer<int16_t>>(a, b);
    case nxtWord32: case nxtAutoInc: return std::make_unique<TFixedComparer<uint32_t>>(a, b);
    case nxtInt32: return std::make_unique<TFixedComparer<int32_t>>(a, b);
    case nxtInt64: return std::make_unique<TFixedComparer<int64_t>>(a, b);
    case nxtShortString: case nxtNullString: case nxtWideString:
      // TStringComparer asks for a comparer with flags 0, so fields with compare options would be
      // compared by the wrong rules and are refused.
      if (a.GetLocaleId() != b.GetLocaleId() || a.GetCompareFlags() != 0 ||
          b.GetCompareFlags() != 0)
        return nullptr;
      return std::make_unique<TStringComparer>(a, b, type);
    default:
      return nullptr;
  }
}

// ------------------------------------------------------- compare options

uint32_t TnxSqlCompareFlags::GetCompareFlags() const noexcept {
  return (IgnoreSymbols ? NORM_IGNORESYMBOLS : 0) | (IgnoreNonSpace ? NORM_IGNORENONSPACE : 0) |
         (IgnoreWidth ? NORM_IGNOREWIDTH : 0) | (IgnoreKanaType ? NORM_IGNOREKANATYPE : 0) |
         (UseStringSort ? SORT_STRINGSORT : 0);
}

void TnxSqlCompareFlags::Assign(const TnxSqlNode& source) {
  const auto& s = SourceAs<TnxSqlCompareFlags>(source);
  IgnoreSymbols = s.IgnoreSymbols;
  IgnoreNonSpace = s.IgnoreNonSpace;
  IgnoreWidth = s.IgnoreWidth;
  IgnoreKanaType = s.IgnoreKanaType;
  UseStringSort = s.UseStringSort;
}

bool TnxSqlCompareFlags::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlCompareFlags>(other);
  return o && o->IgnoreSymbols == IgnoreSymbols && o->IgnoreNonSpace == IgnoreNonSpace &&
         o->IgnoreWidth == IgnoreWidth && o->IgnoreKanaType == IgnoreKanaType &&
         o->UseStringSort == UseStringSort;
}

void TnxSqlCompareFlags::LoadFromStream(TnxSqlPSMReader& reader) {
  // The flags have no tags in the stream. Their order must stay the same as in SaveToStream, or
  // one flag would be read as another.
  IgnoreKanaType = reader.ReadBoolean();
  IgnoreNonSpace = reader.ReadBoolean();
  IgnoreSymbols = reader.ReadBoolean();
  IgnoreWidth = reader.ReadBoolean();
  UseStringSort = reader.ReadBoolean();
}

void TnxSqlCompareFlags::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteBoolean(IgnoreKanaType);
  writer.WriteBoolean(IgnoreNonSpace);
  writer.WriteBoolean(IgnoreSymbols);
  writer.WriteBoolean(IgnoreWidth);
  writer.WriteBoolean(UseStringSort);
}

std::u16string TnxSqlCompareFlags::GetSqlText() const {
  std::u16string text;
  // Each part brings its own leading blank, so the result can follow a preceding clause directly
  // and is empty when no flag is set.
  if (IgnoreKanaType) text += u" IGNORE KANA TYPE";
  if (IgnoreNonSpace) text += u" IGNORE NON-SPACE";
  if (IgnoreSymbols) text += u" IGNORE SYMBOLS";
  if (IgnoreWidth) text += u" IGNORE WIDTH";
  if (UseStringSort) text += u" USE STRING SORT";
  return text;
}

// --------------------------------------------------------------- helpers

namespace {

void HeapSortDoubles(double* a, int32_t first, int32_t last) {
  // last is the index of the final element, while the heap functions want the position after it.
  std::make_heap(a + first, a + last + 1, DoubleLess);
  std::sort_heap(a + first, a + last + 1, DoubleLess);
}

void SortDoubles(double* a, int32_t first, int32_t last, int depthBudget) {
  while (first < last) {
    // A quicksort that has split badly too often hands the range to the heap sort, which keeps the
    // worst case at n log n.
    if (depthBudget-- <= 0) return HeapSortDoubles(a, first, last);
    const double pivot = a[first + (last - first) / 2];
    int32_t i = first, j = last;
    while (i <= j) {
      while (DoubleLess(a[i], pivot)) ++i;
      while (DoubleLess(pivot, a[j])) --j;
      // Units equal to the pivot are swapped as well, which splits a run of equal values evenly. 3
      // 1 2 has the pivot 1 and becomes 1 3 2 with i = 1 and j = 0; the loop then sorts 3 2.
      if (i <= j) std::swap(a[i++], a[j--]);
    }
    // The smaller part by recursion, the larger by the loop.
    if (j - first < last - i) {
      // Recursing into the smaller part limits the stack depth to about log2 of the count.
      SortDoubles(a, first, j, depthBudget);
      first = i;
    } else {
      SortDoubles(a, i, last, depthBudget);
      last = j;
    }
  }
}

}  // namespace

void nxSqlSortDoubles(double* a, int32_t first, int32_t last) {
  if (!a || first >= last) return;
  // For 1,000 elements bit_width gives 10, so 22 splits are allowed in a row.
  const int depth = 2 * (std::bit_width(uint32_t(last - first + 1)) + 1);
  SortDoubles(a, first, last, depth);
}

int32_t nxSqlWideCharPos(char16_t ch, std::u16string_view text) noexcept {
  // Positions count from 1, as in SQL, and 0 means not found.
  const size_t p = text.find(ch);
  return p == std::u16string_view::npos ? 0 : int32_t(p + 1);
}

int32_t nxSqlWidePos(std::u16string_view pattern, std::u16string_view text) noexcept {
  // An empty pattern is found at 1 even in an empty text.
  if (pattern.empty()) return 1;
  const size_t p = text.find(pattern);
  return p == std::u16string_view::npos ? 0 : int32_t(p + 1);
}

bool nxSqlMatchAt(const char16_t* pattern, int32_t count, const char16_t* text,
                  int32_t textLength, int32_t index) noexcept {
  // The length is tested first, and the index must leave room for the whole pattern. An empty
  // pattern matches at any index from 0 to textLength.
  if (textLength < count || index < 0 || index > textLength - count) return false;
  return std::equal(pattern, pattern + count, text + index);
}

// The wildcard is read from mask and not from pattern, so an underscore in pattern whose mask unit
// is different matches only an underscore.
bool nxSqlMatchUnderscoreAt(const char16_t* pattern, const char16_t* mask, int32_t count,
                            const char16_t* text, int32_t textLength, int32_t index) noexcept {
  if (textLength < count || index < 0 || index > textLength - count) return false;
  for (int32_t k = 0; k < count; ++k)
    if (mask[k] != u'_' && pattern[k] != text[index + k]) return false;
  return true;
}

// Returns the index after the match, counted from 0, where a search for the next piece can go on:
// "b" in "abc" gives 2. -1 means none, and a negative start counts as 0.
int32_t nxSqlFindSubstring(const char16_t* pattern, int32_t count, const char16_t* text,
                           int32_t textLength, int32_t start) noexcept {
  for (int32_t i = std::max(start, 0); textLength - i >= count; ++i)
    if (nxSqlMatchAt(pattern, count, text, textLength, i)) return i + count;
  return -1;
}

int32_t nxSqlFindUnderscorePattern(const char16_t* pattern, const char16_t* mask,
                                   int32_t count, const char16_t* text, int32_t textLength,
                                   int32_t start) noexcept {
  for (int32_t i = std::max(start, 0); textLength - i >= count; ++i)
    if (nxSqlMatchUnderscoreAt(pattern, mask, count, text, textLength, i)) return i + count;
  return -1;
}

std::u16string nxSqlTrimRightBlanks(std::u16string_view text) {
  return std::u16string(TrimmedRight(text));
}

namespace {

// Text without the blanks at one end of it.
template <typename TChar>
std::basic_string_view<TChar> WithoutBlanksAt(std::basic_string_view<TChar> text, bool leading) {
  if (leading) {
    // A text of blanks gives npos, which the minimum turns into the whole length, so the result is
    // empty.
    text.remove_prefix(std::min(text.find_first_not_of(TChar(' ')), text.size()));
  } else {
    const size_t last = text.find_last_not_of(TChar(' '));
    text.remove_suffix(text.size() - (last == text.npos ? 0 : last + 1));
  }
  return text;
}

// Returns false and leaves trimmed untouched when there is nothing to remove or the value is no
// string, so the caller goes on with the original. An 8-bit value that takes the first path stays
// 8-bit; otherwise the result is wide.
bool WithoutBlanksAt(const Variant& value, Variant& trimmed, bool leading) {
  // Bytes of a single-byte code page that keeps ASCII are trimmed as they
  // are, without a conversion.
  if (value.VarType() == varString && nxSqlCodePageKeepsAscii(0)) {
    const std::string_view text = value.StrRef();
    if (text.empty() || (leading ? text.front() : text.back()) != ' ') return false;
    trimmed = Variant(std::string(WithoutBlanksAt(text, leading)));
    return true;
  }
  if (!value.IsString()) return false;
  thread_local std::u16string scratch;
  const std::u16string_view text = WideOf(value, scratch);
  if (text.empty() || (leading ? text.front() : text.back()) != u' ') return false;
  trimmed = Variant(std::u16string(WithoutBlanksAt(text, leading)));
  return true;
}

}  // namespace

bool nxSqlWithoutLeadingBlanks(const Variant& value, Variant& trimmed) {
  return WithoutBlanksAt(value, trimmed, true);
}

bool nxSqlWithoutTrailingBlanks(const Variant& value, Variant& trimmed) {
  return WithoutBlanksAt(value, trimmed, false);
}

std::u16string nxSqlUpperWide(std::u16string_view text, const TnxLocaleDescriptor* locale) {
  std::u16string upper;
  const uint32_t id = locale && locale->GetLocale() ? locale->GetLocale() : kSystemDefaultLocale;
  // If the locale mapping fails, the general upper case is used, so a text always comes back.
  if (!LCMapStringWide(id, LCMAP_UPPERCASE, text, upper)) return WideUpperCase(text);
  return upper;
}

TDateTime nxSqlAddTimeParts(TDateTime value, int32_t hours, int32_t minutes, int32_t seconds) {
  // The sum of the parts, carried through minutes, hours and days, is one
  // count of milliseconds added to the time of day.
  const TTimeStamp ts = DateTimeToTimeStamp(value);
  const int64_t delta = ((int64_t(hours) * 60 + minutes) * 60 + seconds) * 1000;
  int64_t msecs = int64_t(ts.Time) + delta;
  // Division rounds toward zero, so a negative sum needs the correction below. 00:30 less one hour
  // is -1,800,000 ms: days is 0, then 86,400,000 is added and one day taken off, which gives 23:30
  // of the day before.
  int64_t days = msecs / MSecsPerDay;
  msecs %= MSecsPerDay;
  if (msecs < 0) {
    msecs += MSecsPerDay;
    --days;
  }
  const double date = double(int64_t(ts.Date) + days - DateDelta);
  // Date and time are joined by the library, because before day zero the fraction of a TDateTime
  // still counts forward and a plain sum would give another time.
  return ComposeDateTime(date, double(msecs) / MSecsPerDay);
}

}  // namespace nx
