// The rules every expression, condition and aggregate applies to SQL
// values: type classes and result types, comparison with locales and
// tolerances, ordering, hashing, the set that drops duplicates, the
// comparers of raw field bytes, the string-comparison option node, and the
// wide-string and time helpers.
//
// Values are Variants. An 8-bit string meets every rule as its wide form
// (read in the process default code page); Empty counts as NULL; byte
// arrays have bounds 1..n.
//
// Pairs of different kinds without a rule of their own: numbers of any
// kind (date-times as their day number) compare by value; a string with a
// number or a date-time is read as that kind, and a string that holds none
// is a type mismatch; a byte array with any other value compares with that
// value's 8-bit text by bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Variant.h"
#include "nxllTypes.h"
#include "nxsdTypes.h"
#include "nxsqlNode.h"

namespace nx {

class TnxLocaleDescriptor;

// ------------------------------------------------------------ type classes

bool nxSqlIsStringType(TnxFieldType t) noexcept;
bool nxSqlIsStringOrBlobType(TnxFieldType t) noexcept;
bool nxSqlIsNumericType(TnxFieldType t) noexcept;
bool nxSqlIsIntegerType(TnxFieldType t) noexcept;
bool nxSqlIsDateTimeType(TnxFieldType t) noexcept;
bool nxSqlIsAddStartType(TnxFieldType t) noexcept;
bool nxSqlIsAddOperandType(TnxFieldType t) noexcept;

// The value's kind code (the low 12 bits; byte arrays keep the array flag).
TVarType nxSqlVarType(const Variant& value) noexcept;

// Both numeric.
TnxFieldType nxSqlNumericResultType(TnxFieldType a, TnxFieldType b) noexcept;
// Both character types; not symmetric.
TnxFieldType nxSqlStringResultType(TnxFieldType a, TnxFieldType b) noexcept;
// Numeric or string promotion when both belong to one class, else A.
TnxFieldType nxSqlResultType(TnxFieldType a, TnxFieldType b) noexcept;
// True when the wider of two fields of types A and B is B's.
bool nxSqlWiderFieldIsSecond(TnxFieldType a, TnxFieldType b) noexcept;
// The field of the promoted type among two (anything with GetFieldType()).
template <class TField>
TField* nxSqlWiderField(TField* a, TField* b) {
  return nxSqlWiderFieldIsSecond(a->GetFieldType(), b->GetFieldType()) ? b : a;
}

// --------------------------------------------------------------- comparing

// 1 =, 2 <=, 3 <, 4 >, 5 >=; every other code <>.
using TnxSqlRelOp = uint8_t;
inline constexpr TnxSqlRelOp nxSqlRelEqual = 1;
inline constexpr TnxSqlRelOp nxSqlRelLessEqual = 2;
inline constexpr TnxSqlRelOp nxSqlRelLess = 3;
inline constexpr TnxSqlRelOp nxSqlRelGreater = 4;
inline constexpr TnxSqlRelOp nxSqlRelGreaterEqual = 5;
inline constexpr TnxSqlRelOp nxSqlRelNotEqual = 6;

// Orderings.
inline constexpr uint8_t nxSqlLess = 0;
inline constexpr uint8_t nxSqlEqual = 1;
inline constexpr uint8_t nxSqlGreater = 2;
inline constexpr uint8_t nxSqlNullOrdering = 3;

// Compatible when either is nil, they are equal, or either is the
// string-literal locale.
bool nxSqlLocalesCompatible(const TnxLocaleDescriptor* a, const TnxLocaleDescriptor* b);
// The locale id and compare flags a comparison uses: a column's locale
// before the string-literal locale; id 0 and no flags without any.
void nxSqlComparisonLocale(const TnxLocaleDescriptor* left, const TnxLocaleDescriptor* right,
                           uint32_t& localeId, uint32_t& compareFlags) noexcept;

// False when either value is NULL. = tolerates 1e-10 between two doubles
// or two singles, under a millisecond between two date-times and nothing
// between two currencies; <> is the negation of = for every other pair.
// "Incompatible locale information in comparison" for locales that do not
// meet, unless SkipLocaleCheck.
bool nxSqlCompareValues(TnxSqlRelOp op, const Variant& left, const Variant& right,
                        const TnxLocaleDescriptor* leftLocale,
                        const TnxLocaleDescriptor* rightLocale, bool trimLeft, bool trimRight,
                        bool skipLocaleCheck);
// Exact ordering (no tolerance): nxSqlLess, nxSqlEqual, nxSqlGreater, or
// nxSqlNullOrdering when a NULL took part. Locale id 0 orders strings by
// code units. NaN orders below every number and equals NaN.
uint8_t nxSqlCompareVariants(const Variant& left, const Variant& right, uint32_t localeId,
                             uint32_t compareFlags);
// The same with two NULLs equal (sorting and grouping).
uint8_t nxSqlCompareVariantsNullsEqual(const Variant& left, const Variant& right,
                                       uint32_t localeId, uint32_t compareFlags);

// ----------------------------------------------------------------- hashing

// Byte = byte XOR (hash rotated left by one), from 0.
uint32_t nxSqlHashBytes(const uint8_t* bytes, size_t count) noexcept;
// Values that nxSqlCompareVariants finds equal hash equal: every number by
// its value (whatever its kind), strings by the prefix of the locale's
// sort key up to its first zero byte, byte arrays by their bytes, NULL to
// 0. The sort key is built in Buffer when given (kept for the next call),
// else in a buffer of the call's own.
uint32_t nxSqlHashVariant(const Variant& value, const TnxLocaleDescriptor* locale,
                          std::vector<uint8_t>* buffer = nullptr);

// The hash nxSqlHashVariant gives a whole number of any integer kind.
uint32_t nxSqlHashWholeNumber(int64_t value) noexcept;

// Field types whose bytes hold a whole number nxSqlWholeNumberAt reads.
bool nxSqlIsWholeNumberField(TnxFieldType type) noexcept;
// The whole number stored at Data by a field of such a type.
int64_t nxSqlWholeNumberAt(TnxFieldType type, const uint8_t* data) noexcept;
// The characters an 8-bit text field keeps in its Size bytes: a short
// string's after its length byte (cut to the room there is), a null
// string's up to its zero.
std::string_view nxSqlStoredNarrowText(TnxFieldType type, const uint8_t* data,
                                       size_t size) noexcept;
// Pieces of a row's key: a whole number, an 8-bit text.
void nxSqlAppendWholeNumberKey(std::string& key, int64_t number);
void nxSqlAppendTextKey(std::string& key, std::string_view text);

// The set that removes duplicates (DISTINCT aggregates, key-range scans).
// Two values are one entry when they belong to the same class (numbers,
// strings, Booleans, byte arrays) and order equal under the set's locale;
// NULL is one entry. The table grows with its entries.
class TnxSqlUniqueVariantList : public TnxObject {
public:
  explicit TnxSqlUniqueVariantList(const TnxLocaleDescriptor* locale);
  // True when the value was not there yet (a copy is kept).
  bool Add(const Variant& value);
  void Clear() noexcept;
  size_t Count() const noexcept { return FEntries.size(); }

private:
  struct TEntry {
    uint32_t Next;  // index + 1; 0 ends the chain
    uint32_t Hash;
    Variant Value;
  };
  void Grow();
  bool SameEntry(const Variant& a, const Variant& b) const;

  const TnxLocaleDescriptor* FLocale;
  uint32_t FLocaleId = 0;
  uint32_t FCompareFlags = 0;
  std::vector<uint32_t> FHeads;
  std::vector<TEntry> FEntries;
  std::vector<uint8_t> FKeyBuffer;
};

// ------------------------------------------------------- numbers in place

// A number as comparisons and arithmetic see it, without a Variant: an
// integer kind (compared exactly) or a double.
struct TnxSqlNumber {
  bool IsFloat = false;
  int64_t I = 0;
  double D = 0;
  double AsDouble() const noexcept { return IsFloat ? D : double(I); }
};

// The number of a field of type Type stored at P, as nxNativeToVariant
// gives it.
inline void nxSqlReadStoredNumber(TnxFieldType type, const uint8_t* p,
                                  TnxSqlNumber& number) noexcept {
  number.IsFloat = false;
  switch (type) {
    case nxtByte: number.I = p[0]; break;
    case nxtInt8: number.I = int8_t(p[0]); break;
    case nxtWord16: number.I = nxLoadUnaligned<uint16_t>(p); break;
    case nxtInt16: number.I = nxLoadUnaligned<int16_t>(p); break;
    case nxtInt32: number.I = nxLoadUnaligned<int32_t>(p); break;
    case nxtWord32: case nxtAutoInc: {
      const uint32_t u = nxLoadUnaligned<uint32_t>(p);
      if (u < 0x80000000u) {
        number.I = u;
      } else {
        number.IsFloat = true;
        number.D = double(u);
      }
      break;
    }
    case nxtInt64: number.I = nxLoadUnaligned<int64_t>(p); break;
    case nxtSingle:
      number.IsFloat = true;
      number.D = double(nxLoadUnaligned<float>(p));
      break;
    default:
      number.IsFloat = true;
      number.D = nxLoadUnaligned<double>(p);
      break;
  }
}

// The Variant the arithmetic on Variants gives for Number: a 64-bit
// integer or a double.
inline Variant nxSqlNumberVariant(const TnxSqlNumber& number) noexcept {
  return number.IsFloat ? Variant(number.D) : Variant(number.I);
}

// The number a Variant of an integer kind or a double holds; false for
// every other kind (currency, dates, text, ... keep the Variant rules).
// Inline: a routine's number variable is read so on every call.
inline bool nxSqlVariantAsNumber(const Variant& value, TnxSqlNumber& number) noexcept {
  if (value.ReadInt64(number.I)) {
    number.IsFloat = false;
    return true;
  }
  if (!value.ReadDouble(number.D)) return false;
  number.IsFloat = true;
  return true;
}
// Op 1 .. 6 between two numbers exactly as nxSqlCompareValues answers it
// for the Variants they stand for.
bool nxSqlCompareNumbers(TnxSqlRelOp op, const TnxSqlNumber& a, const TnxSqlNumber& b) noexcept;
// The same for two integers, inline for the readers that compare per row.
inline bool nxSqlCompareIntegers(TnxSqlRelOp op, int64_t a, int64_t b) noexcept {
  switch (op) {
    case nxSqlRelEqual: return a == b;
    case nxSqlRelLessEqual: return a <= b;
    case nxSqlRelLess: return a < b;
    case nxSqlRelGreater: return a > b;
    case nxSqlRelGreaterEqual: return a >= b;
    default: return a != b;
  }
}

// nxSqlCompareNumbers as a truth, two integers compared inline.
inline TnxSqlTruth nxSqlNumbersTruth(TnxSqlRelOp op, const TnxSqlNumber& a,
                                     const TnxSqlNumber& b) noexcept {
  const bool holds = !a.IsFloat && !b.IsFloat ? nxSqlCompareIntegers(op, a.I, b.I)
                                              : nxSqlCompareNumbers(op, a, b);
  return holds ? nxSqlTruthTrue : nxSqlTruthFalse;
}

// Op 1 .. 6 between two date-times (their day numbers) exactly as
// nxSqlCompareValues answers it for two date-time Variants: = and <>
// within the date-time tolerance.
bool nxSqlCompareDateTimes(TnxSqlRelOp op, double a, double b) noexcept;

// On unless switched off (tests compare both ways; a benchmark measures
// the Variant path). Read when a predicate binds; it rules dates too.
bool nxSqlNumbersInPlace() noexcept;
void nxSqlSetNumbersInPlace(bool enabled) noexcept;

// A numeric expression bound once to its operands' types: columns read
// from the record buffer, constants folded, +, - and * in the kinds the
// Variant arithmetic gives. Get answers false for NULL and raises what the
// Variant path raises, in the same order.
//
// An operand whose kind shows only at run time (a local variable holds
// whatever was SET) makes the evaluator Checked: its reader asks Ready
// before each Get and takes the Variant path when Ready says no.
class TnxSqlFieldProxy;
class TnxFieldsDescriptor;
struct TnxRecordPretest;

// A stored number field against a fixed number, answered from a record's
// bytes as the field's reader in place answers it from its table's buffer:
// a scan tests a row before it becomes the table's current one.
struct TnxSqlStoredNumberTest {
  const TnxFieldsDescriptor* Fields = nullptr;
  int32_t FieldIndex = 0;
  int32_t Offset = 0;
  TnxFieldType Type = nxtDouble;
  // The field on the left of Op.
  TnxSqlRelOp Op = 0;
  bool Negated = false;
  TnxSqlNumber Other;
  // The condition's truth for the record: NOT applied, unknown for NULL.
  // A bound 32-bit integer field against an integer answers inline.
  TnxSqlTruth Truth(const uint8_t* record) const noexcept {
    if (IntRange) {
      if (record[NullByte] & NullMask) return nxSqlTruthUnknown;
      const int64_t value = nxLoadUnaligned<int32_t>(record + Offset);
      return (value >= Low && value <= High) == Inside ? nxSqlTruthTrue : nxSqlTruthFalse;
    }
    return AnyTruth(record);
  }
  // Once the fields above are set: an Int32 field against an integer
  // becomes the values Op holds for, [Low, High] or (for <>, or with NOT)
  // the values outside it, so that a scan's test is two comparisons.
  void BindRange() noexcept;
  // For a 32-bit integer field against an integer: the values Op holds for,
  // [Low, High] or (Outside, for <>) the values outside it; NOT not
  // applied. False for any other test.
  bool IntRangeOf(int64_t& low, int64_t& high, bool& outside) const noexcept;
  // Once bound: Truth's two comparisons as the record engine's test of a
  // scanned record (true exactly for the records Truth holds true), Left
  // untouched; false, with Test untouched, when Truth has no such form.
  bool FillRecordPretest(TnxRecordPretest& test) const noexcept;

private:
  TnxSqlTruth AnyTruth(const uint8_t* record) const noexcept;
  bool IntRange = false;
  bool Inside = false;
  uint8_t NullMask = 0;
  int32_t NullByte = 0;
  int64_t Low = 0;
  int64_t High = -1;
};

// An 8-bit text field of a record against a LIKE pattern that is a run
// of ASCII characters followed by '%' only, matched with case: the field's
// bytes start with the run or not (a NUL ends the text, and the run holds
// none).
struct TnxSqlStoredPrefixTest {
  const TnxFieldsDescriptor* Fields = nullptr;
  int32_t FieldIndex = 0;
  int32_t Offset = 0;
  int32_t Size = 0;
  std::string Prefix;
  // NOT LIKE, or NOT of the factor (not both).
  bool Negated = false;
  TnxSqlTruth Truth(const uint8_t* record) const noexcept;
  // The SIZE bytes of a field at P start with PREFIX, which holds no NUL (a
  // shorter text's terminator differs from it). 4 to 16 bytes by two loads
  // a side that may overlap, without the library's call.
  static bool FieldStartsWith(const uint8_t* p, int32_t size, std::string_view prefix) noexcept {
    const size_t n = prefix.size();
    if (n > size_t(size)) return false;
    const auto* q = reinterpret_cast<const uint8_t*>(prefix.data());
    if (n >= 8 && n <= 16)
      return nxLoadUnaligned<uint64_t>(p) == nxLoadUnaligned<uint64_t>(q) &&
             nxLoadUnaligned<uint64_t>(p + n - 8) == nxLoadUnaligned<uint64_t>(q + n - 8);
    if (n >= 4 && n < 8)
      return nxLoadUnaligned<uint32_t>(p) == nxLoadUnaligned<uint32_t>(q) &&
             nxLoadUnaligned<uint32_t>(p + n - 4) == nxLoadUnaligned<uint32_t>(q + n - 4);
    return std::memcmp(p, q, n) == 0;
  }
};

class TnxSqlNumericEval {
public:
  virtual ~TnxSqlNumericEval() = default;
  virtual bool Get(TnxSqlContext* context, TnxSqlNumber& number) = 0;
  // The plain stored number field a column reader reads in place, while
  // its reference stays bound to it; nil for every other evaluator.
  virtual const TnxSqlFieldProxy* StoredNumberField() const noexcept { return nullptr; }
  // The field of a filter's host record that a host column reader reads
  // in place; -1 for every other evaluator.
  virtual int32_t HostNumberField() const noexcept { return -1; }
  // Op 1 .. 6 between Get's number and Other as nxSqlCompareNumbers
  // answers it; unknown for NULL. A column compares where it is read.
  virtual TnxSqlTruth CompareWith(TnxSqlContext* context, TnxSqlRelOp op,
                                  const TnxSqlNumber& other);
  // The number of a folded constant, which Get always answers; nil for
  // every other evaluator.
  virtual const TnxSqlNumber* ConstantNumber() const noexcept { return nullptr; }
  // Get of a stored number column, answering the kind of the Variant its
  // GetValue gives (varInteger, varInt64, varDouble; varNull for NULL).
  // VarEmpty, with nothing read, for every other evaluator and for a
  // column that is no longer read in place.
  virtual TVarType GetStored(TnxSqlContext*, TnxSqlNumber&) { return varEmpty; }
  // CompareWith when Ready: false, with Truth untouched, when not. An
  // evaluator that is never checked goes straight to its CompareWith: one
  // indirect call per row, whatever the optimizer guesses of the callee.
  bool CompareIfReady(TnxSqlContext* context, TnxSqlRelOp op, const TnxSqlNumber& other,
                      TnxSqlTruth& truth) {
    if (FChecked) return CompareIfChecked(context, op, other, truth);
    truth = CompareWith(context, op, other);
    return true;
  }
  bool Checked() const noexcept { return FChecked; }
  // Every operand holds a number or NULL now. Reads nothing but values
  // already there: no function runs, nothing raises.
  bool Ready(TnxSqlContext* context) { return !FChecked || Check(context); }
  // Ready, then Get when ready: false, with nothing read, when not ready;
  // else true with Known set to Get's answer. A variable is looked at once
  // for both.
  virtual bool GetIfReady(TnxSqlContext* context, TnxSqlNumber& number, bool& known) {
    if (!Ready(context)) return false;
    known = Get(context, number);
    return true;
  }

protected:
  virtual bool Check(TnxSqlContext*) { return true; }
  // CompareIfReady of a checked evaluator.
  virtual bool CompareIfChecked(TnxSqlContext* context, TnxSqlRelOp op, const TnxSqlNumber& other,
                                TnxSqlTruth& truth) {
    if (!Check(context)) return false;
    truth = CompareWith(context, op, other);
    return true;
  }
  bool FChecked = false;
};

// An operation on two numeric operands: checked when either is.
class TnxSqlBinaryNumericEval : public TnxSqlNumericEval {
public:
  TnxSqlBinaryNumericEval(std::unique_ptr<TnxSqlNumericEval> left,
                          std::unique_ptr<TnxSqlNumericEval> right)
      : FLeft(std::move(left)), FRight(std::move(right)) {
    FChecked = FLeft->Checked() || FRight->Checked();
  }

protected:
  bool Check(TnxSqlContext* context) override {
    return FLeft->Ready(context) && FRight->Ready(context);
  }
  // Ready of both operands, then the left one's Get, as GetIfReady answers;
  // a right operand that is always ready leaves the left one to look at
  // itself once.
  bool LeftIfReady(TnxSqlContext* context, TnxSqlNumber& number, bool& known) {
    if (!FRight->Checked()) return FLeft->GetIfReady(context, number, known);
    if (!Ready(context)) return false;
    known = FLeft->Get(context, number);
    return true;
  }
  std::unique_ptr<TnxSqlNumericEval> FLeft, FRight;
};

// A binary operation that reads its left operand, then finishes in
// TDerived::WithLeft (LeftKnown false: the left one is NULL).
template <class TDerived>
class TnxSqlLeftFirstNumericEval : public TnxSqlBinaryNumericEval {
public:
  using TnxSqlBinaryNumericEval::TnxSqlBinaryNumericEval;
  bool Get(TnxSqlContext* context, TnxSqlNumber& number) override {
    return Self().WithLeft(context, number, FLeft->Get(context, number));
  }
  bool GetIfReady(TnxSqlContext* context, TnxSqlNumber& number, bool& known) override {
    bool leftKnown = false;
    if (!LeftIfReady(context, number, leftKnown)) return false;
    known = Self().WithLeft(context, number, leftKnown);
    return true;
  }

private:
  TDerived& Self() { return static_cast<TDerived&>(*this); }
};

// --------------------------------------------------------- text in place

// A text value as it is stored, without a Variant: the bytes of an 8-bit
// field (up to its terminating zero or its length byte, in CodePage, 0 for
// the process default) or the UTF-16 units of a wide one. Nothing is
// padded: a reader of a padded CHAR value trims it or keeps the Variant
// path. Value is set instead when the text could only be read as a Variant
// (the reader then applies the Variant rules to it).
struct TnxSqlText {
  bool Wide = false;
  std::string_view Narrow;
  std::u16string_view Units;
  uint32_t CodePage = 0;
  const Variant* Value = nullptr;
};

// On unless switched off (tests compare both ways). Read when a predicate
// binds.
bool nxSqlTextInPlace() noexcept;
void nxSqlSetTextInPlace(bool enabled) noexcept;

// A text column bound once: Get answers false for NULL; the text stays
// valid until the next Get.
class TnxSqlTextEval {
public:
  virtual ~TnxSqlTextEval() = default;
  virtual bool Get(TnxSqlContext* context, TnxSqlText& text) = 0;
  // The field of a filter's host record that a host column reader reads
  // in place; -1 for every other evaluator.
  virtual int32_t HostTextField() const noexcept { return -1; }
  // The stored text field a column reader reads in place, while its
  // reference stays bound to it; nil for every other evaluator.
  virtual const TnxSqlFieldProxy* StoredTextField() const noexcept { return nullptr; }
};

// Text as UTF-16 in a buffer of the calling thread, converted from the
// code page without allocating once the buffer has grown; false when the
// code page cannot convert it (the Variant path then raises its error).
bool nxSqlTextAsUnits(const TnxSqlText& text, std::u16string_view& units);

// The code page (0: the process default) decodes every byte below 0x80 as
// that ASCII character, every other byte as one non-ASCII unit: an ASCII
// pattern matches its bytes as it matches their UTF-16 form.
bool nxSqlCodePageKeepsAscii(uint32_t codePage);

// Two texts ordered as nxSqlCompareVariants orders two strings holding
// them under one locale id and its compare flags. The empty text is
// ordered without the collation against a text whose first character is
// an ASCII letter or digit that the collation weighs (a text made only of
// characters it ignores equals the empty text); the weighed characters
// are found by the collation itself when the order is made.
// Op 1 .. 6 holds for an ordering of nxSqlLess, nxSqlEqual, nxSqlGreater.
bool nxSqlOrderingHolds(TnxSqlRelOp op, uint8_t ordering) noexcept;

class TnxSqlTextOrder {
public:
  TnxSqlTextOrder(uint32_t localeId, uint32_t compareFlags);
  // nxSqlLess, nxSqlEqual or nxSqlGreater.
  uint8_t Order(std::u16string_view a, std::u16string_view b) const;
  // A text beginning with C is greater than the empty text.
  bool BeatsEmpty(char16_t c) const noexcept {
    return FLocaleId == 0 || (c < 128 && (FWeighed[c >> 6] >> (c & 63) & 1) != 0);
  }
  uint32_t LocaleId() const noexcept { return FLocaleId; }

private:
  uint32_t FLocaleId;
  uint32_t FCompareFlags;
  uint64_t FWeighed[2] = {0, 0};
};

// ---------------------------------------------------------- raw comparers

// What a native comparer reads of a field in the current record; the SQL
// engine's field proxy provides it.
class InxSqlNativeField {
public:
  virtual ~InxSqlNativeField() = default;
  virtual bool IsNull() const = 0;
  // The field's bytes in the current record.
  virtual const uint8_t* GetDataPointer() const = 0;
  // The bytes the field takes in the record; nothing beyond is read.
  virtual uint32_t GetDataSize() const = 0;
  virtual TnxFieldType GetFieldType() const = 0;
  // 2048 for a field without a locale descriptor.
  virtual uint32_t GetLocaleId() const = 0;
  virtual uint32_t GetCompareFlags() const = 0;
};

// Answers = between the raw values of two fields of one type as
// nxSqlCompareValues would: nxSqlTruthUnknown when either is NULL.
class TnxSqlNativeComparer : public TnxObject {
public:
  TnxSqlNativeComparer(const InxSqlNativeField& a, const InxSqlNativeField& b) noexcept
      : FA(a), FB(b) {}
  TnxSqlTruth Compare() const;

protected:
  virtual bool Same(const uint8_t* a, const uint8_t* b) const = 0;
  const InxSqlNativeField& FA;
  const InxSqlNativeField& FB;
};

// Nil when the types differ, the type has no raw comparer, or strings of
// different locale ids or with compare options.
std::unique_ptr<TnxSqlNativeComparer> nxSqlCreateNativeComparer(const InxSqlNativeField& a,
                                                                const InxSqlNativeField& b);

// ------------------------------------------------------- compare options

// IGNORE KANA TYPE, IGNORE NON-SPACE, IGNORE SYMBOLS, IGNORE WIDTH, USE
// STRING SORT after an expression.
class TnxSqlCompareFlags : public TnxSqlNode {
  NX_SQL_NODE_CLASS(TnxSqlCompareFlags, "TnxSqlCompareFlags")
  using TnxSqlNode::TnxSqlNode;

  bool IgnoreSymbols = false;
  bool IgnoreNonSpace = false;
  bool IgnoreWidth = false;
  bool IgnoreKanaType = false;
  bool UseStringSort = false;

  // The locale descriptor's compare-flag bits of the five options.
  uint32_t GetCompareFlags() const noexcept;

  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // Kana type, non-space, symbols, width, string sort: one byte each.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback, void*, void*, bool) override {}
};

// --------------------------------------------------------------- helpers

// Sorts A[First .. Last] ascending in place: NaN first, then the numbers;
// the recursion never goes deeper than the logarithm of the count.
void nxSqlSortDoubles(double* a, int32_t first, int32_t last);

// Positions are 1-based; 0 when absent.
int32_t nxSqlWideCharPos(char16_t ch, std::u16string_view text) noexcept;
// 1 for an empty pattern.
int32_t nxSqlWidePos(std::u16string_view pattern, std::u16string_view text) noexcept;
// Count pattern units equal the text's from the 0-based Index on.
bool nxSqlMatchAt(const char16_t* pattern, int32_t count, const char16_t* text,
                  int32_t textLength, int32_t index) noexcept;
// The same; a mask unit '_' matches any character.
bool nxSqlMatchUnderscoreAt(const char16_t* pattern, const char16_t* mask, int32_t count,
                            const char16_t* text, int32_t textLength, int32_t index) noexcept;
// From Start (0-based) on: the index just after the first match, else -1.
int32_t nxSqlFindSubstring(const char16_t* pattern, int32_t count, const char16_t* text,
                           int32_t textLength, int32_t start) noexcept;
int32_t nxSqlFindUnderscorePattern(const char16_t* pattern, const char16_t* mask,
                                   int32_t count, const char16_t* text, int32_t textLength,
                                   int32_t start) noexcept;
std::u16string nxSqlTrimRightBlanks(std::u16string_view text);
// A text value (8-bit or wide) without the blanks it starts with, all of
// them for a text of blanks only; false, Trimmed untouched, for a value
// that is not text or does not start with a blank. Trimmed may be Value.
bool nxSqlWithoutLeadingBlanks(const Variant& value, Variant& trimmed);
// The same for the blanks a text ends with.
bool nxSqlWithoutTrailingBlanks(const Variant& value, Variant& trimmed);
// Upper case by the locale's mapping (the system default locale without a
// descriptor).
std::u16string nxSqlUpperWide(std::u16string_view text, const TnxLocaleDescriptor* locale);

// Adds signed hours, minutes and seconds; the milliseconds stay.
TDateTime nxSqlAddTimeParts(TDateTime value, int32_t hours, int32_t minutes, int32_t seconds);

}  // namespace nx
