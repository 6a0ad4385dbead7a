/*
 * Implements the factors of an SQL expression: literals, parameters, sub-queries and references
 * that stand for columns, variables, host fields or function calls, each with an optional minus
 * sign. A value can travel two ways. GetValue yields a Variant, either the folded constant or the
 * child's value with the sign applied. The Bind methods instead build an evaluator that reads
 * numbers, dates or text where they are stored, and return null when the reader has to stay with
 * the Variant. Evaluators borrow the nodes and record layouts they were built from, so those must
 * outlive them, and one that can stop being readable is asked through its Check before it is read.
 */
#include "nxsqlFac.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <typeinfo>

#include "DateTimeFormat.h"
#include "IcuCodePages.h"
#include "nxllStreams.h"
#include "nxsdDataDictionaryField.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsdNativeVariantConverter.h"
#include "nxsqlBlock.h"
#include "nxsqlBuiltinFunc.h"
#include "nxsqlColumns.h"
#include "nxsqlCP.h"
#include "nxsqlContext.h"
#include "nxsqlFieldRef.h"
#include "nxsqlNodeStream.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlTableProxy.h"
#include "nxsqlValues.h"
#include "nxsrRecordEngineBase.h"

namespace nx {

namespace {

std::u16string Widened(std::string_view text) { return AnsiToWide(text, 0); }

// Date and time texts of literals, whatever the process's separators.
std::u16string FormattedDateTime(const char* format, TDateTime value) {
  // The formats passed in quote their separators, as in hh':'nn, so these characters come out as
  // written.
  return Widened(FormatDateTime(format, value));
}

}  // namespace

// ------------------------------------------------------------------ base

TnxFieldType TnxSqlFac::GetFieldType(TnxSqlContext* context) {
  // The flag is set only after ComputeType returns: when it raises, nothing is kept and the next
  // call tries again.
  if (!FTypeKnown) {
    FType = ComputeType(context);
    FTypeKnown = true;
  }
  return FType;
}

// A sign needs a numeric child, so a minus before a text is refused when the type is asked for,
// before any value is read.
TnxFieldType TnxSqlFac::ComputeType(TnxSqlContext* context) {
  const TnxFieldType type = ChildFieldType(context);
  if (Signed && !nxSqlIsNumericType(type)) RaiseOperandMismatch(nullptr);
  return type;
}

// Both flags are set before GetValue runs, because GetValue asks IsConstant: it must take the
// evaluating branch and not hand back FFolded, which is still unset. The folded value already
// carries the sign. If the evaluation raises, the factor stays marked as not constant, and later
// reads evaluate it again.
void TnxSqlFac::Fold(TnxSqlContext* context, bool constant) {
  FConstancyKnown = true;
  FIsConstant = false;
  if (!constant) return;
  Variant value;
  GetValue(context, value);  // still not constant here: evaluated
  FFolded = value;
  FIsConstant = true;
}

// A factor is taken as not constant unless its class overrides this, as the literal does.
void TnxSqlFac::CheckConstant(TnxSqlContext* context) { Fold(context, false); }

// --------------------------------------------------------- numbers in place

namespace {

class TConstantNumber final : public TnxSqlNumericEval {
public:
  explicit TConstantNumber(const TnxSqlNumber& number) : FNumber(number) {}
  bool Get(TnxSqlContext*, TnxSqlNumber& number) override {
    number = FNumber;
    return true;
  }
  // The pointer is to this evaluator's own copy and is good for as long as the evaluator lives.
  const TnxSqlNumber* ConstantNumber() const noexcept override { return &FNumber; }

private:
  TnxSqlNumber FNumber;
};

// A signed factor: as nxSqlNegateValue, only the 64-bit minimum overflows.
class TNegatedNumber final : public TnxSqlNumericEval {
public:
  explicit TNegatedNumber(std::unique_ptr<TnxSqlNumericEval> operand)
      : FOperand(std::move(operand)) {
    // The sign adds no condition of its own: whether a Check is needed, and how it turns out, is
    // the operand's matter.
    FChecked = FOperand->Checked();
  }
  bool Get(TnxSqlContext* context, TnxSqlNumber& number) override {
    // A NULL operand stays NULL. Otherwise the caller's number is negated where it stands.
    if (!FOperand->Get(context, number)) return false;
    if (number.IsFloat) {
      number.D = -number.D;
    } else {
      // The numbers are 64 bits wide here, so the 32-bit minimum -2147483648 simply becomes
      // 2147483648; only the 64-bit minimum has no positive counterpart.
      if (number.I == INT64_MIN) throw EIntOverflow();
      number.I = -number.I;
    }
    return true;
  }

protected:
  bool Check(TnxSqlContext* context) override { return FOperand->Ready(context); }

private:
  std::unique_ptr<TnxSqlNumericEval> FOperand;
};

// The kinds nxNativeToVariant gives a field: integers up to 32 bits and
// 64-bit integers as integers, single and double as doubles; an unsigned
// 32-bit value from 2^31 up as a double.
bool IsNumberField(TnxFieldType type) noexcept {
  switch (type) {
    case nxtByte: case nxtInt8: case nxtWord16: case nxtInt16: case nxtInt32: case nxtWord32:
    case nxtAutoInc: case nxtInt64: case nxtSingle: case nxtDouble:
      return true;
    default:
      return false;
  }
}

// Only a plain stored field is read in place: a proxy class of its own
// (system tables, computed values) keeps its GetValue.
bool ReadsInPlace(const TnxSqlFieldProxy* field) noexcept {
  // The null test has to come first: typeid on a dereferenced null pointer throws, and this
  // function is noexcept. The exact class is compared, so a derived proxy fails the test.
  return field && typeid(*field) == typeid(TnxSqlFieldProxy) && !field->IsBlob() &&
         !field->IsCalculated() && IsNumberField(field->FieldType());
}

// CompareStored past its 32-bit integer case.
[[gnu::noinline]] TnxSqlTruth CompareStoredNumber(TnxFieldType type, const uint8_t* p,
                                                  TnxSqlRelOp op,
                                                  const TnxSqlNumber& other) noexcept {
  TnxSqlNumber number;
  // Widening the stored bytes to a TnxSqlNumber first leaves one comparison to serve each of the
  // stored kinds.
  nxSqlReadStoredNumber(type, p, number);
  return nxSqlNumbersTruth(op, number, other);
}

// Op between the number of a field of type Type stored at P and Other,
// as nxSqlCompareNumbers answers it for ReadNumber's number.
inline TnxSqlTruth CompareStored(TnxFieldType type, const uint8_t* p, TnxSqlRelOp op,
                                 const TnxSqlNumber& other) noexcept {
  // The usual column against an integer bound, inline: no number between.
  if (type == nxtInt32 && !other.IsFloat)
    return nxSqlCompareIntegers(op, nxLoadUnaligned<int32_t>(p), other.I) ? nxSqlTruthTrue
                                                                           : nxSqlTruthFalse;
  // An int32 column against a double bound lands here too: cutting the bound to an integer would
  // lose its fraction.
  return CompareStoredNumber(type, p, op, other);
}

// Reads a stored numeric column from its table's current record. FField is a copy of the
// reference's bound field and has passed ReadsInPlace whenever it is set, so the per-row test for
// a rebound reference is a single pointer comparison.
class TColumnNumber final : public TnxSqlNumericEval {
public:
  TColumnNumber(TnxSqlFieldRef& ref, TnxSqlFieldProxy& field) : FRef(ref), FField(&field) {}

  // Null while the reference points elsewhere, so a caller that builds a test on the stored bytes
  // does not get the layout of the former field.
  const TnxSqlFieldProxy* StoredNumberField() const noexcept override {
    return FRef.BoundField() == FField ? FField : nullptr;
  }

  bool Get(TnxSqlContext* context, TnxSqlNumber& number) override {
    // The reference is bound again when its table is reopened or a group
    // scan moves it: follow it, through its Variant when it cannot be read
    // in place.
    if (FRef.BoundField() != FField) [[unlikely]] {
      // FField is left alone here, so each further row comes back to this branch until the
      // reference is bound to a field that can be read in place.
      if (!ReadsInPlace(FRef.BoundField())) return ThroughVariant(context, number);
      FField = FRef.BoundField();
    }
    // The field's IsNull and GetDataPointer read inline: what they read is
    // the proxy's own, bound again with its cursor.
    const TnxSqlTableProxy& table = FField->OwnerTable();
    const uint8_t* record = table.RecordBuffer();
    // No current record and a set null flag both read as NULL. The flag is tested before the
    // bytes, which carry no value for a NULL field.
    if (!record || table.FieldsDescriptor().TestNullFlag(FField->FieldIndex(), record))
      return false;
    nxSqlReadStoredNumber(FField->FieldType(), record + FField->Offset(), number);
    return true;
  }

  // Answers the Variant kind of the number along with the number. varEmpty means nothing could be
  // read here and the caller has to take the Variant path; a missing record gives varEmpty as
  // well, where Get would answer NULL.
  TVarType GetStored(TnxSqlContext*, TnxSqlNumber& number) override {
    // Follows a rebound reference as Get does.
    if (FRef.BoundField() != FField) [[unlikely]] {
      if (!ReadsInPlace(FRef.BoundField())) return varEmpty;
      FField = FRef.BoundField();
    }
    const TnxSqlTableProxy& table = FField->OwnerTable();
    const uint8_t* record = table.RecordBuffer();
    if (!record) return varEmpty;
    if (table.FieldsDescriptor().TestNullFlag(FField->FieldIndex(), record)) return varNull;
    nxSqlReadStoredNumber(FField->FieldType(), record + FField->Offset(), number);
    // The kinds nxNativeToVariant gives.
    if (number.IsFloat) return varDouble;
    // The kind follows the field and not the size of the value: a 5 in a 64-bit column is
    // varInt64, while a 5 in a byte column is varInteger. An unsigned 32-bit 3000000000 was read
    // as a double and has left above.
    return FField->FieldType() == nxtInt64 ? varInt64 : varInteger;
  }

  TnxSqlTruth CompareWith(TnxSqlContext* context, TnxSqlRelOp op,
                          const TnxSqlNumber& other) override {
    // Only a pointer comparison stands between the row and its compare. After a rebind the slower
    // route runs, where Get moves FField along if the new field can be read in place.
    if (FRef.BoundField() != FField) [[unlikely]] return CompareRebound(context, op, other);
    const TnxSqlTableProxy& table = FField->OwnerTable();
    const uint8_t* record = table.RecordBuffer();
    if (!record || table.FieldsDescriptor().TestNullFlag(FField->FieldIndex(), record))
      return nxSqlTruthUnknown;
    return CompareStored(FField->FieldType(), record + FField->Offset(), op, other);
  }

private:
  // Kept out of CompareWith: inlined, its Get and Variant would give the
  // per-row path a stack frame and saved registers.
  [[gnu::noinline]] TnxSqlTruth CompareRebound(TnxSqlContext* context, TnxSqlRelOp op,
                                               const TnxSqlNumber& other) {
    // The qualified name calls the base comparison directly; an unqualified call would come back
    // to the CompareWith above.
    return TnxSqlNumericEval::CompareWith(context, op, other);
  }

  // Used when the rebound field is not a plain stored number. NULL has to be sorted out before the
  // conversion, since a failed conversion raises a type mismatch here instead of answering NULL.
  bool ThroughVariant(TnxSqlContext* context, TnxSqlNumber& number) {
    Variant value;
    FRef.GetValue(context, value);
    if (value.IsNull()) return false;
    if (!nxSqlVariantAsNumber(value, number))
      TnxSqlNode::RaiseTypeMismatch(" (" + VarTypeAsText(value.VarType()) +
                                    " cannot take part in arithmetic)");
    return true;
  }

  // Both are borrowed. The reference node has to outlive the evaluator; the proxy may change under
  // it, which is why it is compared on each read.
  TnxSqlFieldRef& FRef;
  TnxSqlFieldProxy* FField;
};

}  // namespace

// NULL answers unknown before Negated is looked at, because NOT of unknown is still unknown.
// Fields and the record must both be there; neither is tested.
TnxSqlTruth TnxSqlStoredNumberTest::AnyTruth(const uint8_t* record) const noexcept {
  if (Fields->TestNullFlag(FieldIndex, record)) return nxSqlTruthUnknown;
  const TnxSqlTruth truth = CompareStored(Type, record + Offset, Op, Other);
  return nxSqlBoolToTruth(truth == nxSqlTruthTrue, Negated);
}

// Turns the comparison into a closed range Low..High, with Outside set when the values beyond the
// range are the ones that hold. For < 10 the range is the lowest integer to 9; for <> 10 it is 10
// to 10 with Outside set. On false the arguments are left untouched.
bool TnxSqlStoredNumberTest::IntRangeOf(int64_t& low, int64_t& high, bool& outside) const noexcept {
  if (Type != nxtInt32 || Other.IsFloat) return false;
  constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
  constexpr int64_t highest = std::numeric_limits<int64_t>::max();
  // The integers that hold as nxSqlCompareIntegers answers; <> is NOT =.
  const int64_t c = Other.I;
  // The range starts as all integers, so each case below only has to pull in the end that its
  // operator limits.
  outside = false;
  low = lowest;
  high = highest;
  switch (Op) {
    case nxSqlRelEqual: low = high = c; break;
    case nxSqlRelLessEqual: high = c; break;
    // Nothing is below the lowest or above the highest: an empty range.
    case nxSqlRelLess: c == lowest ? (low = 1, high = 0) : high = c - 1; break;
    case nxSqlRelGreater: c == highest ? (low = 1, high = 0) : low = c + 1; break;
    case nxSqlRelGreaterEqual: low = c; break;
    // An operator not named above is treated as <>: the one value c, with the match lying outside
    // it.
    default: low = high = c; outside = true; break;
  }
  return true;
}

// Works out the range and the null flag's place once, so that testing a record needs neither the
// operator nor the descriptor. It has to run again when the field, operator, bound or Negated
// changes.
void TnxSqlStoredNumberTest::BindRange() noexcept {
  bool outside = false;
  IntRange = Fields && IntRangeOf(Low, High, outside);
  if (!IntRange) return;
  // Two negations cancel. For = 5 both flags are false and values inside 5..5 match; for <> 5
  // Outside is true, so values inside fail; for NOT (x <> 5) both are true and values inside match
  // again.
  Inside = outside == Negated;
  // One bit for each field, eight to a byte: field 10 has its flag in byte 1 of the flags, under
  // mask 4. This must agree with what TestNullFlag reads.
  NullByte = Fields->GetNullFlagsOffset() + int32_t(uint32_t(FieldIndex) >> 3);
  NullMask = uint8_t(1u << (FieldIndex & 7));
}

// Valid after BindRange. Without an integer range it returns false and leaves the pretest
// unfilled, so the caller has to run the full test on each record.
bool TnxSqlStoredNumberTest::FillRecordPretest(TnxRecordPretest& test) const noexcept {
  if (!IntRange) return false;
  test.Offset = Offset;
  test.NullByte = NullByte;
  test.NullMask = NullMask;
  test.SetRange(Low, High, Inside);
  return true;
}

// As in the number test, NULL is unknown whether or not the test is negated, so the null flag is
// read before the prefix is compared.
TnxSqlTruth TnxSqlStoredPrefixTest::Truth(const uint8_t* record) const noexcept {
  if (Fields->TestNullFlag(FieldIndex, record)) return nxSqlTruthUnknown;
  const bool match = FieldStartsWith(record + Offset, Size, Prefix);
  return nxSqlBoolToTruth(match, Negated);
}

namespace {

// A storage code page that cannot convert is left to the Variant path,
// which raises its error.
bool ConvertibleCodePage(uint32_t codePage) {
  // Only the low 16 bits of the code page count, and zero passes without a lookup.
  return uint16_t(codePage) == 0 || IsValidCodePage(uint16_t(codePage));
}

// These are the kinds StoredText can read. A kind added here needs a branch there, or its bytes
// would be taken as null-terminated narrow text.
bool IsTextField(TnxFieldType type) noexcept {
  return type == nxtNullString || type == nxtShortString || type == nxtWideString;
}

bool ReadsTextInPlace(const TnxSqlFieldProxy* field) noexcept {
  return field && typeid(*field) == typeid(TnxSqlFieldProxy) && !field->IsBlob() &&
         !field->IsCalculated() && IsTextField(field->FieldType()) &&
         ConvertibleCodePage(field->CodePage());
}

// The stored text of a null-terminated, short or wide string field at P,
// Size bytes, as the Variant path reads it before padding.
void StoredText(TnxFieldType type, uint32_t codePage, const uint8_t* p, size_t size,
                std::u16string& wide, TnxSqlText& text) {
  // A null Value tells the reader that the text is in Units or Narrow and not in a Variant. Both
  // are views: Units looks into the caller's wide buffer and Narrow into the record itself, so the
  // text is good only until either changes.
  text.Value = nullptr;
  text.CodePage = codePage;
  if (type == nxtWideString) {
    wide.clear();
    // The bound i + 1 leaves out an odd last byte: 7 bytes give at most 3 units. A text that fills
    // the field has no terminator, so the size ends the loop then.
    for (size_t i = 0; i + 1 < size; i += 2) {
      const char16_t c = nxLoadUnaligned<char16_t>(p + i);
      if (c == 0) break;
      wide += c;
    }
    text.Wide = true;
    text.Units = wide;
    return;
  }
  text.Wide = false;
  const char* c = reinterpret_cast<const char*>(p);
  // The first byte is the length and the text starts at the second. In an 11-byte field a length
  // byte of 200 is cut to the 10 bytes that follow it; a size of 0 gives an empty text and reads
  // nothing.
  if (type == nxtShortString) {
    // A length byte past the field's room is cut to what is there.
    text.Narrow = std::string_view(c + (size ? 1 : 0), size == 0 ? 0 : std::min<size_t>(p[0], size - 1));
  } else {
    // The search for the terminator is bounded by the size, since a text that fills the field need
    // not have one.
    text.Narrow = std::string_view(c, size == 0 ? 0 : strnlen(c, size));
  }
}

// Reads a text column in place. FHeld and FWide back the text handed out, so a result is good only
// until the next Get on the same evaluator or until the record changes.
class TColumnText final : public TnxSqlTextEval {
public:
  TColumnText(TnxSqlFieldRef& ref, TnxSqlFieldProxy& field) : FRef(ref), FField(&field) {}

  const TnxSqlFieldProxy* StoredTextField() const noexcept override {
    return FRef.BoundField() == FField ? FField : nullptr;
  }

  bool Get(TnxSqlContext* context, TnxSqlText& text) override {
    // As TColumnNumber: a reference bound again is followed.
    if (FRef.BoundField() != FField) [[unlikely]] {
      if (!ReadsTextInPlace(FRef.BoundField())) {
        // The new field cannot be read in place, so its value is kept in FHeld and passed on
        // through Value. FField stays as it was, and the next row tests the reference again.
        FRef.GetValue(context, FHeld);
        text.Value = &FHeld;
        return !FHeld.IsNullOrEmpty();
      }
      FField = FRef.BoundField();
    }
    // The null flag and the bytes read inline, as TColumnNumber reads them.
    const TnxSqlTableProxy& table = FField->OwnerTable();
    const uint8_t* record = table.RecordBuffer();
    if (!record || table.FieldsDescriptor().TestNullFlag(FField->FieldIndex(), record))
      return false;
    // The qualified GetDataLength is called without virtual dispatch, which holds because
    // ReadsTextInPlace accepted only the exact class. The code page is cut to 16 bits as in
    // ConvertibleCodePage.
    StoredText(FField->FieldType(), uint16_t(FField->CodePage()), record + FField->Offset(),
               size_t(FField->TnxSqlFieldProxy::GetDataLength()), FWide, text);
    return true;
  }

private:
  TnxSqlFieldRef& FRef;
  TnxSqlFieldProxy* FField;
  Variant FHeld;
  std::u16string FWide;
};

// A stored date as nxNativeToVariant reads it: whole days.
bool ReadsDateInPlace(const TnxSqlFieldProxy* field) noexcept {
  // The length test protects the read in TColumnDate, which loads four bytes from the field's
  // offset.
  return field && typeid(*field) == typeid(TnxSqlFieldProxy) && !field->IsBlob() &&
         !field->IsCalculated() && field->FieldType() == nxtDate &&
         field->TnxSqlFieldProxy::GetDataLength() >= int32_t(sizeof(int32_t));
}

// Reads a stored date as a date-time number. Unlike TColumnNumber, its Get does not look at the
// reference: Check follows a rebind and has to run before each row's Get.
class TColumnDate final : public TnxSqlNumericEval {
public:
  TColumnDate(TnxSqlFieldRef& ref, TnxSqlFieldProxy& field) : FRef(ref), FField(&field) {
    // Marks the evaluator as one whose readiness must be asked for, which leads to Check below.
    FChecked = true;
  }

  bool Get(TnxSqlContext*, TnxSqlNumber& number) override {
    const TnxSqlTableProxy& table = FField->OwnerTable();
    const uint8_t* record = table.RecordBuffer();
    if (!record || table.FieldsDescriptor().TestNullFlag(FField->FieldIndex(), record))
      return false;
    number.IsFloat = true;
    // The stored day count is shifted to the base of TDateTime: a stored value equal to DateDelta
    // becomes 0.0, day zero. There is no fraction, as a date has no time part.
    number.D = double(nxLoadUnaligned<int32_t>(record + FField->Offset())) - DateDelta;
    return true;
  }

protected:
  // A reference bound again is followed while it is a stored date.
  bool Check(TnxSqlContext*) override {
    if (FRef.BoundField() == FField) return true;
    // On refusal FField keeps the former field, so the evaluator is ready again as soon as the
    // reference returns to it.
    if (!ReadsDateInPlace(FRef.BoundField())) return false;
    FField = FRef.BoundField();
    return true;
  }

private:
  TnxSqlFieldRef& FRef;
  TnxSqlFieldProxy* FField;
};

// A parameter while its value is a date-time or NULL; set again between
// runs, it may hold any other kind, and is not Ready then.
class TParameterDate final : public TnxSqlNumericEval {
public:
  explicit TParameterDate(const TnxSqlFacParm& parameter) : FParameter(parameter) {
    FChecked = true;
  }

  bool Get(TnxSqlContext*, TnxSqlNumber& number) override {
    // The slot Check found for this row, taken once: a Get that no Check
    // went before looks the slot up again, so a list set anew between
    // rows is never read through an old slot.
    const Variant* slot = FReadySlot ? FReadySlot : Value();
    // The slot serves one Get. Left in place, it could point into a list that has been replaced by
    // the next row.
    FReadySlot = nullptr;
    const Variant& value = *slot;
    if (value.IsNull()) return false;
    number.IsFloat = true;
    number.D = value.AsDouble();
    return true;
  }

protected:
  bool Check(TnxSqlContext*) override {
    const Variant* value = Value();
    // NULL counts as ready, because Get can answer it. A missing slot or any other kind is not,
    // and the reader then takes the Variant.
    const bool ready = value && (value->VarType() == varDate || value->VarType() == varNull);
    FReadySlot = ready ? value : nullptr;
    return ready;
  }

private:
  const Variant* Value() const {
    // Asked of the root on each call, because the values belong to the root and can be set anew
    // between runs.
    const TnxSqlRootNode* root = FParameter.Root();
    return root ? root->GetParamValue(FParameter.Index()) : nullptr;
  }

  const TnxSqlFacParm& FParameter;
  const Variant* FReadySlot = nullptr;
};

// A host field of a filter in the record the host answers, read as the
// host's field reader reads it (see TnxSqlContext::SetHostRecord).
class THostField {
public:
  // The context's layout is dereferenced at once, so Readable must have answered true for the same
  // context and index. Layout and reader are taken once here: after the context is given another
  // host record, the evaluator has to be bound again.
  THostField(TnxSqlContext& context, int32_t index)
      : FFields(*context.HostRecordFields()),
        FRecord(context.HostRecordReader()),
        FRecordData(context.HostRecordData()),
        FIndex(index),
        FField(FFields.Field(index)) {}

  // Nil for NULL and without a record. The index was checked when the
  // field was bound: the null flag and the bytes are read inline.
  const uint8_t* Data() const noexcept {
    // The host's reader is called for each read, so the host may move on to another record between
    // rows.
    const auto* record = static_cast<const uint8_t*>(FRecord(FRecordData));
    if (!record || FFields.TestNullFlag(FIndex, record)) return nullptr;
    return record + FField.fdOffset();
  }
  TnxFieldDescriptor& Field() const noexcept { return FField; }
  int32_t Index() const noexcept { return FIndex; }

  // The host gives its record's layout and Index is a field of it.
  static bool Readable(TnxSqlContext* context, int32_t index) {
    // The pointers are tested before the index, because the range check asks the layout for its
    // field count.
    return context && context->HostRecordFields() && context->HostRecordReader() &&
           index >= 0 && index < context->HostRecordFields()->GetFieldCount();
  }

private:
  TnxFieldsDescriptor& FFields;
  TnxSqlHostRecordReader FRecord;
  void* FRecordData;
  int32_t FIndex;
  TnxFieldDescriptor& FField;
};

// Reads a number from the host's record. There is no reference to follow here: the field is fixed
// at binding, so BindNumeric tests its type once and no Check is needed.
class THostNumber final : public TnxSqlNumericEval {
public:
  THostNumber(TnxSqlContext& context, int32_t index) : FHost(context, index) {}

  int32_t HostNumberField() const noexcept override { return FHost.Index(); }

  bool Get(TnxSqlContext*, TnxSqlNumber& number) override {
    const uint8_t* p = FHost.Data();
    if (!p) return false;
    nxSqlReadStoredNumber(FHost.Field().FieldType(), p, number);
    return true;
  }
  TnxSqlTruth CompareWith(TnxSqlContext*, TnxSqlRelOp op, const TnxSqlNumber& other) override {
    const uint8_t* p = FHost.Data();
    if (!p) return nxSqlTruthUnknown;
    return CompareStored(FHost.Field().FieldType(), p, op, other);
  }

private:
  THostField FHost;
};

class THostText final : public TnxSqlTextEval {
public:
  THostText(TnxSqlContext& context, int32_t index)
      : FHost(context, index), FCodePage(uint16_t(FHost.Field().GetStorageCodePage())) {}

  int32_t HostTextField() const noexcept override { return FHost.Index(); }

  bool Get(TnxSqlContext*, TnxSqlText& text) override {
    const uint8_t* p = FHost.Data();
    if (!p) return false;
    StoredText(FHost.Field().FieldType(), FCodePage, p, size_t(FHost.Field().fdLength()), FWide,
               text);
    return true;
  }

private:
  // Must stay declared before FCodePage: the constructor reads the code page through FHost, and
  // members are initialised in order of declaration.
  THostField FHost;
  uint32_t FCodePage;
  std::u16string FWide;
};

}  // namespace

namespace {

// A local variable: its number while it holds an integer or a double, NULL
// while NULL; with anything else (text, a date, unassigned) it is not
// Ready and the reader goes through the Variant.
class TVariableNumber final : public TnxSqlNumericEval {
public:
  explicit TVariableNumber(TnxSqlFieldRef& ref) : FRef(ref) { FChecked = true; }
  bool Get(TnxSqlContext* context, TnxSqlNumber& number) override {
    // False stands for NULL only after Check has passed. Without it, a variable that holds a text
    // would also give false and be mistaken for NULL.
    const Variant* value = FRef.StoredVariable(context);
    return value && nxSqlVariantAsNumber(*value, number);
  }
  // Check and Get over one look at the variable.
  bool GetIfReady(TnxSqlContext* context, TnxSqlNumber& number, bool& known) override {
    // The return value says whether the variable could be read at all, and Known whether it is
    // other than NULL. When false is returned the caller goes through the Variant and must not use
    // Known.
    const Variant* value = FRef.StoredVariable(context);
    if (!value) return false;
    if (value->IsNull()) {
      known = false;
      return true;
    }
    // The kinds Check lets through are those it reads.
    if (!nxSqlVariantAsNumber(*value, number)) return false;
    known = true;
    return true;
  }
  // A loop's or a routine's test of its variable: one call, not two.
  TnxSqlTruth CompareWith(TnxSqlContext* context, TnxSqlRelOp op,
                          const TnxSqlNumber& other) override {
    TnxSqlNumber number;
    const Variant* value = FRef.StoredVariable(context);
    // As with Get, unknown means NULL only once Check has passed; CompareIfChecked is the one that
    // keeps the two cases apart.
    if (!value || !nxSqlVariantAsNumber(*value, number)) return nxSqlTruthUnknown;
    return nxSqlNumbersTruth(op, number, other);
  }

protected:
  // Check and CompareWith over one look at the variable.
  bool CompareIfChecked(TnxSqlContext* context, TnxSqlRelOp op, const TnxSqlNumber& other,
                        TnxSqlTruth& truth) override {
    // False leaves Truth unset and sends the caller to the Variant path, while NULL is a real
    // answer: ready, and unknown.
    const Variant* value = FRef.StoredVariable(context);
    if (!value) return false;
    if (value->IsNull()) {
      truth = nxSqlTruthUnknown;
      return true;
    }
    TnxSqlNumber number;
    // The kinds Check lets through are those it reads.
    if (!nxSqlVariantAsNumber(*value, number)) return false;
    truth = nxSqlNumbersTruth(op, number, other);
    return true;
  }

  // The kind alone: Get converts.
  bool Check(TnxSqlContext* context) override {
    const Variant* value = FRef.StoredVariable(context);
    if (!value) return false;
    // The list has to stay within what nxSqlVariantAsNumber converts, or a Get after a passed
    // Check would report NULL for a real value. Currency and decimal values are not in it and stay
    // on the Variant path.
    switch (value->VarType()) {
      case varNull: case varShortInt: case varByte: case varSmallint: case varWord:
      case varInteger: case varLongWord: case varInt64: case varDouble:
        return true;
      default:
        return false;
    }
  }

private:
  TnxSqlFieldRef& FRef;
};

// A call of a stored function: not Ready until the function answers
// numbers (a first call on the Variant path binds its RETURN), then the
// call runs without a Variant between it and its reader.
class TFunctionNumber final : public TnxSqlNumericEval {
public:
  explicit TFunctionNumber(TnxSqlFieldRef& ref) : FRef(ref) { FChecked = true; }
  bool Get(TnxSqlContext* context, TnxSqlNumber& number) override {
    return FRef.CallNumber(context, number);
  }
  // The caller's comparison with a constant: the call, then the compare.
  TnxSqlTruth CompareWith(TnxSqlContext* context, TnxSqlRelOp op,
                          const TnxSqlNumber& other) override {
    TnxSqlNumber number;
    if (!FRef.CallNumber(context, number)) return nxSqlTruthUnknown;
    return nxSqlNumbersTruth(op, number, other);
  }

protected:
  bool Check(TnxSqlContext*) override {
    // Asked anew each time: the answer can turn from false to true once the first call on the
    // Variant path has bound the function's RETURN.
    const TnxSqlAbstractFunc* function = FRef.GetFunction();
    return function && function->AnswersNumbers();
  }

private:
  TnxSqlFieldRef& FRef;
};

// MOD of two numbers read in place, as the function answers through
// Variants: both arguments read before a NULL ends it, each taken as a
// 64-bit integer (a double by the Variant rule), a zero divisor raising.
class TModuloNumber final : public TnxSqlLeftFirstNumericEval<TModuloNumber> {
public:
  using TnxSqlLeftFirstNumericEval::TnxSqlLeftFirstNumericEval;

private:
  // The base takes this class as its template argument and calls the private WithLeft, so it needs
  // access.
  friend TnxSqlLeftFirstNumericEval;
  // Get after the dividend was read into Number (DividendKnown false:
  // NULL).
  bool WithLeft(TnxSqlContext* context, TnxSqlNumber& number, bool dividendKnown) {
    TnxSqlNumber divisor;
    // The divisor is read even when the dividend is NULL, so its evaluation still happens and can
    // still raise. NULL ends the call before the zero test: MOD(NULL, 0) is NULL and does not
    // raise.
    if (!FRight->Get(context, divisor) || !dividendKnown) return false;
    const int64_t a = Whole(number), b = Whole(divisor);
    if (b == 0) throw EDivByZero();
    // Number may still be marked as a double from the dividend. The result is an integer either
    // way: 7.0 and 4 give 3. It takes the dividend's sign, so -7 and 4 give -3.
    number.IsFloat = false;
    // The int64 minimum by -1 would trap.
    number.I = b == -1 ? 0 : a % b;
    return true;
  }
  static int64_t Whole(const TnxSqlNumber& number) {
    // A double is converted through a Variant and not by a cast, since a cast would cut the
    // fraction and could differ from the Variant rule.
    return number.IsFloat ? Variant(number.D).AsInt64() : number.I;
  }
};

}  // namespace

std::unique_ptr<TnxSqlNumericEval> nxSqlNegatedNumber(std::unique_ptr<TnxSqlNumericEval> eval) {
  // A null evaluator is passed through, so callers can wrap a result without testing it first.
  if (!eval) return eval;
  return std::make_unique<TNegatedNumber>(std::move(eval));
}

std::unique_ptr<TnxSqlNumericEval> nxSqlNumberConstant(const Variant& value) {
  TnxSqlNumber number;
  // Null when the value is no number, which leaves the caller to use the value as a Variant.
  if (!nxSqlVariantAsNumber(value, number)) return nullptr;
  return std::make_unique<TConstantNumber>(number);
}

// A factor without an override gets an evaluator only from its folded constant; otherwise null
// keeps the reader on GetValue.
std::unique_ptr<TnxSqlNumericEval> TnxSqlFac::BindNumeric(TnxSqlContext* context) {
  std::unique_ptr<TnxSqlNumericEval> eval;
  nxSqlBindFolded(*this, context, eval);
  return eval;
}

// Tries a folded constant first, then a call, a variable, a host field and last a stored column.
// The order matters: the reference is treated as a stored column only after the other kinds are
// ruled out. A null result at any step means the reader uses GetValue.
std::unique_ptr<TnxSqlNumericEval> TnxSqlFacColumn::BindNumeric(TnxSqlContext* context) {
  std::unique_ptr<TnxSqlNumericEval> eval;
  if (nxSqlBindFolded(*this, context, eval)) return eval;
  if (!FFieldRef) return nullptr;
  std::unique_ptr<TnxSqlNumericEval> column;
  if (FFieldRef->GetArgCount() > 0 || FFieldRef->GetFunction()) {
    // Resolves the reference: its function is known after.
    const TnxFieldType type = GetFieldType(context);
    if (const TnxSqlAbstractFunc* function = FFieldRef->GetFunction();
        function && function->MayAnswerNumbers()) {
      // The function may answer numbers, but its result type has to be one that can be carried as
      // a number as well.
      if (!IsNumberField(type)) return nullptr;
      column = std::make_unique<TFunctionNumber>(*FFieldRef);
      return Signed ? nxSqlNegatedNumber(std::move(column)) : std::move(column);
    }
    // Of the remaining calls only MOD has an evaluator. The loop below relies on this test for
    // there being two arguments.
    if (!nxSqlIsModuloCall(*FFieldRef)) return nullptr;
    std::unique_ptr<TnxSqlNumericEval> arguments[2];
    for (int32_t i = 0; i < 2; ++i) {
      TnxSqlSimpleExpression& argument = *FFieldRef->GetArgument(i);
      // The types MOD checks: those its argument list is given.
      TnxFieldType type;
      {
        // The guard covers the type question alone: the inner braces end it before the argument is
        // bound.
        TnxSqlNullLiteralGuard nullAllowed(context);
        type = argument.GetFieldType(context);
      }
      if (!IsNumberField(type)) return nullptr;
      arguments[i] = argument.BindNumeric(context);
      // One argument without an evaluator sends the whole call to the Variant path; the two ways
      // are not mixed within a call.
      if (!arguments[i]) return nullptr;
    }
    column = std::make_unique<TModuloNumber>(std::move(arguments[0]), std::move(arguments[1]));
  } else if (FFieldRef->IsVariable()) {
    // This tests the variable's type only. What it holds at run time may differ, which
    // TVariableNumber's Check looks at for each read.
    if (!IsNumberField(GetFieldType(context))) return nullptr;
    column = std::make_unique<TVariableNumber>(*FFieldRef);
  } else if (const int32_t host = FFieldRef->HostFieldIndex(); host != -1) {
    if (!THostField::Readable(context, host) ||
        !IsNumberField(context->HostRecordFields()->Field(host).FieldType()))
      return nullptr;
    column = std::make_unique<THostNumber>(*context, host);
  } else {
    TnxSqlFieldProxy* const field = FFieldRef->BoundField();
    if (!ReadsInPlace(field)) return nullptr;
    column = std::make_unique<TColumnNumber>(*FFieldRef, *field);
  }
  // Column, variable, host field and MOD take their sign here. The evaluators know nothing of it.
  return Signed ? nxSqlNegatedNumber(std::move(column)) : std::move(column);
}

std::unique_ptr<TnxSqlNumericEval> TnxSqlFac::BindDateTime(TnxSqlContext* context) {
  // A folded date-time; a fold that fails is left to the Variant path.
  try {
    if (!IsConstant(context)) return nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
  Variant value;
  GetValue(context, value);
  // A folded constant of another kind, NULL included, gets no date evaluator.
  if (value.VarType() != varDate) return nullptr;
  TnxSqlNumber number;
  number.IsFloat = true;
  number.D = value.AsDouble();
  return std::make_unique<TConstantNumber>(number);
}

std::unique_ptr<TnxSqlNumericEval> TnxSqlFacParm::BindDateTime(TnxSqlContext*) {
  if (Signed) return nullptr;
  // No type is tested here, because the value can be set again between runs: TParameterDate looks
  // at it for each row. The evaluator refers to this factor and must not outlive it.
  return std::make_unique<TParameterDate>(*this);
}

std::unique_ptr<TnxSqlNumericEval> TnxSqlFacColumn::BindDateTime(TnxSqlContext* context) {
  // Leaves only an unsigned, unfolded stored column. Calls, variables and host fields have no date
  // evaluator and go through the Variant.
  if (Signed || !FFieldRef || FFieldRef->GetArgCount() > 0 || FFieldRef->GetFunction() ||
      FFieldRef->IsVariable() || FFieldRef->HostFieldIndex() != -1 || IsConstant(context))
    return nullptr;
  TnxSqlFieldProxy* const field = FFieldRef->BoundField();
  if (!ReadsDateInPlace(field)) return nullptr;
  return std::make_unique<TColumnDate>(*FFieldRef, *field);
}

// Fills Value directly from the record, without an evaluator. True means that Value is set, to
// NULL as well; false means that it was not touched and the caller has to use GetValue.
bool TnxSqlFacColumn::ColumnNumberValue(TnxSqlContext* context, Variant& value) {
  if (Signed || !FFieldRef || IsConstant(context)) return false;
  const TnxSqlFieldProxy* field = FFieldRef->BoundField();
  if (!ReadsInPlace(field)) return false;
  const TnxSqlTableProxy& table = field->OwnerTable();
  const uint8_t* record = table.RecordBuffer();
  if (!record) return false;
  if (table.FieldsDescriptor().TestNullFlag(field->FieldIndex(), record)) {
    value = Variant::Null();
    return true;
  }
  // The kinds nxNativeToVariant gives.
  TnxSqlNumber number;
  // The Variant gets the same kind the slower path would give: 200 from a byte column becomes a
  // 32-bit integer, 3000000000 from an unsigned 32-bit column a double, and a 64-bit column keeps
  // 64 bits at any value.
  nxSqlReadStoredNumber(field->FieldType(), record + field->Offset(), number);
  if (number.IsFloat)
    value = Variant(number.D);
  else if (field->FieldType() == nxtInt64)
    value = Variant(number.I);
  else
    value = Variant(int32_t(number.I));
  return true;
}

std::unique_ptr<TnxSqlTextEval> TnxSqlFacColumn::BindText(TnxSqlContext* context) {
  if (Signed || !FFieldRef || FFieldRef->GetArgCount() > 0 || FFieldRef->GetFunction() ||
      FFieldRef->IsVariable() || IsConstant(context))
    return nullptr;
  // The host test comes before BoundField, since a host field is read from the host's record and
  // not through a table proxy.
  if (const int32_t host = FFieldRef->HostFieldIndex(); host != -1) {
    if (!THostField::Readable(context, host)) return nullptr;
    TnxFieldDescriptor& field = context->HostRecordFields()->Field(host);
    if (!IsTextField(field.FieldType()) || !ConvertibleCodePage(field.GetStorageCodePage()))
      return nullptr;
    return std::make_unique<THostText>(*context, host);
  }
  TnxSqlFieldProxy* const field = FFieldRef->BoundField();
  if (!ReadsTextInPlace(field)) return nullptr;
  return std::make_unique<TColumnText>(*FFieldRef, *field);
}

void TnxSqlFac::GetValue(TnxSqlContext* context, Variant& value) {
  // The folded value was stored with the sign applied, so this branch must return before the
  // negation below: a folded -5 would otherwise come out as 5.
  if (IsConstant(context)) {
    value = FFolded;
    return;
  }
  ChildValue(context, value);
  if (Signed && !value.IsNull()) value = nxSqlNegateValue(value);
}

bool TnxSqlFac::IsNull(TnxSqlContext* context) {
  // The whole value is worked out just to test it. A class that can answer more cheaply overrides
  // this, as the column does.
  Variant value;
  GetValue(context, value);
  return value.IsNull();
}

// The order of reads has to mirror SaveToStream: operator, sign, child. An operator other than
// multiply or divide is refused before any member is changed.
void TnxSqlFac::LoadFromStream(TnxSqlPSMReader& reader) {
  const int32_t op = reader.ReadInteger();
  if (op != nxSqlMulOpMultiply && op != nxSqlMulOpDivide) TnxSqlPSMReader::RaiseIncompatible();
  Operator = uint8_t(op);
  Signed = reader.ReadBoolean();
  ClearChild();
  LoadChild(reader);
}

// The factor must have a child by now: the pointer is dereferenced without a test.
void TnxSqlFac::SaveChild(TnxSqlPSMWriter& writer) const { writer.WriteNode(*Child()); }

void TnxSqlFac::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteInteger(Operator);
  writer.WriteBoolean(Signed);
  SaveChild(writer);
}

std::u16string TnxSqlFac::GetSqlText() const {
  return (Signed ? u" - " : u"") + ChildSqlText();
}

void TnxSqlFac::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                          bool enterQueries) {
  // The factor is reported before its child, so a callback sees each parent ahead of what lies
  // below it.
  callback(userData, this, data);
  if (const TnxSqlNode* child = Child())
    const_cast<TnxSqlNode*>(child)->EnumNodes(callback, userData, data, enterQueries);
}

void TnxSqlFac::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlFac>(source);
  // The old child must go first: an AssignChild whose source has no child sets nothing, and would
  // leave the old one in place.
  ClearChild();
  Operator = other.Operator;
  Signed = other.Signed;
  AssignChild(other);
}

bool TnxSqlFac::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlFac>(other);
  // The operator is part of the comparison, so a factor that multiplies does not equal the same
  // factor used as a divisor.
  return o && o->Operator == Operator && o->Signed == Signed && NodesEqual(Child(), o->Child());
}

// --------------------------------------------------------------- literal

TnxSqlLiteral* TnxSqlFacLit::SetLiteral(std::unique_ptr<TnxSqlLiteral> literal) {
  // The literal must have this factor as its parent, whichever node it was built under. The factor
  // owns it, and the pointer returned is only borrowed.
  if (literal && literal->Parent() != this) literal->Reparent(this);
  Literal = std::move(literal);
  return Literal.get();
}

void TnxSqlFacLit::CheckConstant(TnxSqlContext* context) {
  // Literals fold on first use, apart from interval literals, which are evaluated again on each
  // read.
  Fold(context, !Literal || !Literal->IsIntervalLiteral());
}

bool TnxSqlFacLit::IsNullLiteral() {
  return Literal && Literal->IsNullLiteral();
}

void TnxSqlFacLit::LoadChild(TnxSqlPSMReader& reader) {
  Literal = reader.ReadNodeOf<TnxSqlLiteral>(this);
}

void TnxSqlFacLit::AssignChild(const TnxSqlFac& source) {
  // The cast is unchecked, so the source has to be a literal factor. The clone gets this factor as
  // its parent.
  const auto& other = static_cast<const TnxSqlFacLit&>(source);
  if (other.Literal) Literal.reset(static_cast<TnxSqlLiteral*>(other.Literal->Clone(this).release()));
}

// ------------------------------------------------------------- parameter

TnxSqlFacParm::TnxSqlFacParm(TnxSqlNode* parent) : TnxSqlFac(parent) {
  if (TnxSqlRootNode* root = Root()) {
    // The index is read before the parameter is counted, so with two parameters already counted
    // this one gets index 2. Parameters are thus numbered in the order in which they are created.
    FIndex = root->GetParamCount();
    root->CountParam();
  }
}

const Variant* TnxSqlFacParm::Slot() const {
  TnxSqlRootNode* root = Root();
  // Null both without a root and while the root has no value for this index.
  return root ? root->GetParamValue(FIndex) : nullptr;
}

TnxFieldType TnxSqlFacParm::GetFieldType(TnxSqlContext*) {
  if (FTypeKnown) return FType;
  TnxSqlRootNode* root = Root();
  if (!root || root->GetParamCount() == 0)
    throw Exception(
        "No parameter values specified for query. Verify that the parameters listed in the "
        "TnxQuery.Params property matches the parameters specified in the TnxQuery.SQL "
        "property.");
  if (!Slot()) return nxtInterval;  // asked again once values are set
  const TnxFieldType type = root->GetParamDataType(FIndex);
  // This override does not pass through ComputeType, so it makes the test of the sign itself. When
  // it raises, no type is kept.
  if (Signed && !nxSqlIsNumericType(type)) RaiseOperandMismatch(nullptr);
  FType = type;
  FTypeKnown = true;
  return FType;
}

int32_t TnxSqlFacParm::GetSize(TnxSqlContext* context) {
  // Called before the slot is looked at, so a query with no parameters raises its message here
  // instead of reporting a size of 0.
  const TnxFieldType type = GetFieldType(context);
  const Variant* slot = Slot();
  if (!slot || slot->IsNullOrEmpty()) return 0;
  if (type == nxtBlob) return slot->IsByteArray() ? int32_t(slot->BytesRef().size()) : 0;
  // For text the size is the number of 16-bit units in the wide form, not the bytes of the value
  // as it was set.
  if (type == nxtNullString || type == nxtWideString) return int32_t(slot->AsWideString().size());
  return 0;
}

const TnxLocaleDescriptor* TnxSqlFacParm::GetLocale(TnxSqlContext* context) {
  TnxSqlRootNode* root = Root();
  // The parameter's own locale wins, then the context's default; without a context the answer is
  // null.
  if (root && Slot())
    if (const TnxLocaleDescriptor* locale = root->GetParamLocale(FIndex)) return locale;
  return context ? context->DefaultLocale() : nullptr;
}

void TnxSqlFacParm::ChildValue(TnxSqlContext* context, Variant& value) {
  const Variant* slot = Slot();
  if (!slot) {
    // Called for its exception and not for its result: with no parameters at all it raises the
    // message that names the properties to check. If it returns, the slot is looked up once more
    // before the plainer error below.
    GetFieldType(context);
    slot = Slot();
  }
  if (!slot) throw Exception("Parameter value not yet available");
  value = *slot;
}

void TnxSqlFacParm::LoadFromStream(TnxSqlPSMReader&) {
  throw Exception(":-style parameter references cannot be streamed");
}

void TnxSqlFacParm::SaveToStream(TnxSqlPSMWriter&) const {
  throw Exception(":-style parameter references cannot be streamed");
}

std::u16string TnxSqlFacParm::GetSqlText() const {
  const std::u16string sign = Signed ? u" - " : u"";
  const Variant* slot = Slot();
  if (!slot) return u" ? /* " + Widened(std::to_string(FIndex)) + u" */";
  TnxFieldType type = nxtBlob;
  try {
    // The cast is needed because GetFieldType keeps the type it finds. It raises for a signed
    // parameter that is not numeric; the text should still be produced then, so the root's
    // declared type is used instead. Root is not null there, since a slot was found.
    type = const_cast<TnxSqlFacParm*>(this)->GetFieldType(nullptr);
  } catch (const Exception&) {
    type = Root()->GetParamDataType(FIndex);
  }
  return sign + nxSqlValueAsLiteral(*slot, type);
}

bool TnxSqlFacParm::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlFacParm>(other);
  // Parameters are compared by position and not by value: two that both hold 5 at different
  // indexes are not equal.
  return o && o->Operator == Operator && o->Signed == Signed && o->FIndex == FIndex;
}

void TnxSqlFacParm::AssignChild(const TnxSqlFac& source) {
  // The copy stands for the same parameter as the source, so it takes over the source's index in
  // place of the one its constructor gave it.
  FIndex = static_cast<const TnxSqlFacParm&>(source).FIndex;
}

// ---------------------------------------------------------------- texts

std::u16string nxSqlBytesAsHex(const std::vector<uint8_t>& bytes) {
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  std::u16string text = u"[";
  for (uint8_t b : bytes) {
    // The high half comes first: 0x1F is written as 1F. No bytes at all give an empty pair of
    // brackets.
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text + u"]";
}

// Each result starts with a space, so it can be appended directly to the text before it. The order
// of tests matters: NULL is sorted out before any conversion, and a byte array is written as hex
// whatever the type says.
std::u16string nxSqlValueAsLiteral(const Variant& value, TnxFieldType type) {
  if (value.IsNullOrEmpty()) return u" NULL";
  if (value.IsByteArray()) return u" " + nxSqlBytesAsHex(value.BytesRef());
  switch (type) {
    case nxtDate:
      return u" DATE '" + FormattedDateTime("yyyy'-'mm'-'dd", value.AsDateTime()) + u"'";
    case nxtTime:
      return u" TIME '" + FormattedDateTime("hh':'nn':'ss'.'zzz", value.AsDateTime()) + u"'";
    case nxtDateTime:
      return u" TIMESTAMP '" +
             FormattedDateTime("yyyy'-'mm'-'dd hh':'nn':'ss'.'zzz", value.AsDateTime()) + u"'";
    case nxtGuid:
      return u" GUID " + nxSqlQuoteString(value.AsWideString());
    default:
      break;
  }
  // Either the declared type or the value itself can ask for quotes, so a string held under
  // another type is still quoted.
  if (nxSqlIsStringOrBlobType(type) || value.IsString())
    return u" " + nxSqlQuoteString(value.AsWideString());
  if (value.VarType() == varBoolean) return value.AsBoolean() ? u" TRUE" : u" FALSE";
  if (value.VarType() == varCurrency || value.VarType() == varFMTBcd) {
    // The separators are set on a local copy, so the result has a decimal point and no grouping
    // whatever the process uses, and the process's settings stay as they are.
    TFormatSettings point = FormatSettings();
    point.DecimalSeparator = '.';
    point.ThousandSeparator = '\0';
    return u" " + Widened(value.AsString(point));
  }
  if (value.IsFloat()) {
    // Round-trip digits with a point, whatever the process's separator.
    char buffer[40];
    // Seventeen significant digits identify a double exactly, at the price of texts such as
    // 0.10000000000000001 for 0.1. The longest result is far shorter than the buffer.
    std::snprintf(buffer, sizeof buffer, "%.17g", value.AsDouble());
    std::string text = buffer;
    // A whole number prints without a point, so 5 becomes 5.0 and stays a floating literal. A text
    // with an exponent, or inf or nan, contains one of the letters searched for and is left alone.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return u" " + Widened(text);
  }
  return u" " + value.AsWideString();
}

}  // namespace nx

// ------------------------------------------------------------------ column

namespace nx {

// The reference is empty until SetFieldRef, LoadChild or AssignChild supplies one. The forwarding
// methods below use it without a test, so it has to be set before they are called.
TnxSqlFacColumn::TnxSqlFacColumn(TnxSqlNode* parent) : TnxSqlFac(parent) {}
TnxSqlFacColumn::~TnxSqlFacColumn() = default;

TnxSqlFieldRef* TnxSqlFacColumn::SetFieldRef(std::unique_ptr<TnxSqlFieldRef> fieldRef) {
  // The reference's parent must be this factor, whichever node it was built under. The factor owns
  // it and returns a borrowed pointer.
  if (fieldRef && fieldRef->Parent() != this) fieldRef->Reparent(this);
  FFieldRef = std::move(fieldRef);
  return FFieldRef.get();
}

bool TnxSqlFacColumn::IsAggregateExpression(bool strict) {
  return FFieldRef->IsAggregateCall(strict);
}
int32_t TnxSqlFacColumn::GetSize(TnxSqlContext* context) { return FFieldRef->GetSize(context); }
int32_t TnxSqlFacColumn::GetDecimals(TnxSqlContext* context) {
  return FFieldRef->GetDecimals(context);
}
void TnxSqlFacColumn::ClearChild() { FFieldRef.reset(); }
bool TnxSqlFacColumn::ContainsColumnRef() { return FFieldRef->ContainsColumnRef(); }
void TnxSqlFacColumn::CheckResultType(TnxSqlContext* context, TnxFieldType expected) {
  FFieldRef->CheckAssignableTo(context, expected);
}
bool TnxSqlFacColumn::CollectColumnsOfTable(std::string_view tableName, TStringList& names) {
  return FFieldRef->CollectColumnOf(tableName, names);
}
bool TnxSqlFacColumn::SetColumnName(std::string_view tableName, std::string_view columnName) {
  // A call has no column name to replace, so it is refused before either name is changed.
  if (FFieldRef->GetArgCount() > 0 || FFieldRef->GetFunction()) return false;
  FFieldRef->SetTableName(tableName);
  FFieldRef->SetFieldName(columnName);
  return true;
}
bool TnxSqlFacColumn::IsOuterReference(TnxSqlContext* context) {
  return FFieldRef->IsOuterReference(context);
}
bool TnxSqlFacColumn::DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) {
  return FFieldRef->DependsOnTable(context, table);
}
const TnxLocaleDescriptor* TnxSqlFacColumn::GetLocale(TnxSqlContext* context) {
  return FFieldRef->GetLocale(context);
}
std::string TnxSqlFacColumn::GetColumnName(bool qualify) {
  return FFieldRef->GetDisplayName(qualify, false);
}
bool TnxSqlFacColumn::GetColumnNames(std::string& tableName, std::string& columnName) {
  // A reference with arguments is a call and not a column; the two strings are left as they were.
  if (FFieldRef->GetArgCount() > 0) return false;
  tableName = FFieldRef->GetTableName();
  columnName = FFieldRef->GetFieldName();
  return true;
}
bool TnxSqlFacColumn::GetQualifiedColumnNames(std::string& leading, std::string& tableName,
                                              std::string& columnName) {
  if (!GetColumnNames(tableName, columnName)) return false;
  leading = FFieldRef->GetDatabaseName();
  return true;
}
bool TnxSqlFacColumn::IsRowIndependent(TnxSqlContext* context, bool columnsAllowed) {
  return FFieldRef->IsConstantValue(context, columnsAllowed);
}
bool TnxSqlFacColumn::IsPlainColumn(TnxSqlContext* context, TnxSqlFieldProxy*& field) {
  field = nullptr;
  // A signed column yields other values than the stored ones, so it does not count as plain. Field
  // is already null at this point, so the caller never sees a leftover pointer.
  if (Signed) return false;
  field = FFieldRef->GetField(context, true);
  return field != nullptr;
}
bool TnxSqlFacColumn::GetKeyColumn(TnxSqlContext* context, TnxSqlTableProxy* table,
                                   TnxSqlFieldProxy*& field, bool& isPlain, bool allowFunctions,
                                   bool resolve) {
  return FFieldRef->RefersToTableField(context, table, field, isPlain, allowFunctions, resolve);
}
bool TnxSqlFacColumn::GetVariableName(TnxSqlContext* context, std::string& name) {
  return FFieldRef->GetVariableName(context, name);
}
// Asks the reference directly instead of through GetValue: a sign does not change whether a value
// is NULL.
bool TnxSqlFacColumn::IsNull(TnxSqlContext* context) { return FFieldRef->IsNull(context); }
bool TnxSqlFacColumn::GetUpperArgument(TnxSqlSimpleExpression*& argument) {
  return FFieldRef->IsUpperCall(argument);
}
bool TnxSqlFacColumn::ReferencesTable(std::string_view tableName) {
  return FFieldRef->ReferencesTable(tableName);
}
bool TnxSqlFacColumn::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  return FFieldRef->ReferencesColumn(tableName, columnName);
}
bool TnxSqlFacColumn::DependsOnContext() { return FFieldRef->IsVariableOrHostField(); }
void TnxSqlFacColumn::ResetBinding() {
  // The factor's own state and the reference's binding are reset together, as what the factor
  // keeps was worked out from that binding.
  TnxSqlFac::ResetBinding();
  FFieldRef->Unbind();
}
void TnxSqlFacColumn::ChildValue(TnxSqlContext* context, Variant& value) {
  FFieldRef->GetValue(context, value);
}
TnxFieldType TnxSqlFacColumn::ChildFieldType(TnxSqlContext* context) {
  return FFieldRef->GetFieldType(context);
}
std::u16string TnxSqlFacColumn::ChildSqlText() const { return FFieldRef->GetSqlText(); }
const TnxSqlNode* TnxSqlFacColumn::Child() const { return FFieldRef.get(); }
void TnxSqlFacColumn::LoadChild(TnxSqlPSMReader& reader) {
  FFieldRef = reader.ReadNodeOf<TnxSqlFieldRef>(this);
}
void TnxSqlFacColumn::AssignChild(const TnxSqlFac& source) {
  // The cast is unchecked, so the source has to be a column factor. The reference is cloned with
  // this factor as its parent, and the two factors share nothing.
  const auto& other = static_cast<const TnxSqlFacColumn&>(source);
  if (other.FFieldRef)
    FFieldRef.reset(static_cast<TnxSqlFieldRef*>(other.FFieldRef->Clone(this).release()));
}

}  // namespace nx

// --------------------------------------------------------------- sub-query

namespace nx {

TnxSqlFacSub::~TnxSqlFacSub() = default;

TnxSqlRootNode* TnxSqlFacSub::SetSubquery(std::unique_ptr<TnxSqlRootNode> subquery) {
  if (subquery && subquery->Parent() != this) subquery->Reparent(this);
  Subquery = std::move(subquery);
  // Another sub-query can have another result type, so what was worked out for the former one is
  // dropped.
  FConstancyKnown = false;
  FTypeKnown = false;
  return Subquery.get();
}

// Saves a dynamic_cast on each access to the same node. The class is compared as well as the
// address, because a new node of another class may be allocated where a freed one was. A failed
// cast is remembered too and answers null again.
InxSqlSubquery* TnxSqlSubqueryOpsCache::Of(TnxSqlRootNode* node) {
  if (!node) return nullptr;
  if (node == FNode && &typeid(*node) == FType) return FOps;
  FOps = dynamic_cast<InxSqlSubquery*>(node);
  FNode = node;
  FType = &typeid(*node);
  return FOps;
}

// The way to the sub-query's result for value, type, size, locale and correlation: it makes sure
// the sub-query is open before anything is asked of it. RaiseNotImplemented has to throw, since
// the pointer is dereferenced right after it.
InxSqlSubquery& TnxSqlFacSub::Opened(TnxSqlContext* context) {
  InxSqlSubquery* ops = FOps.Of(Subquery.get());
  if (!ops) RaiseNotImplemented("sub-query evaluation");
  ops->OpenAsSubquery(context, true);
  return *ops;
}

// Not folded even when uncorrelated, so each GetValue asks the sub-query for its value.
void TnxSqlFacSub::CheckConstant(TnxSqlContext* context) { Fold(context, false); }

int32_t TnxSqlFacSub::GetSize(TnxSqlContext* context) {
  // Called for its effect alone: the sub-query is opened before its size is asked for.
  Opened(context);
  return Subquery->GetSize(context);
}

int32_t TnxSqlFacSub::GetDecimals(TnxSqlContext* context) {
  Opened(context);
  return Subquery->GetDecimals(context);
}

bool TnxSqlFacSub::Simplify() { return Subquery && Subquery->Simplify(); }

const TnxLocaleDescriptor* TnxSqlFacSub::GetLocale(TnxSqlContext* context) {
  return Opened(context).GetResultLocale(context);
}

bool TnxSqlFacSub::HasCorrelatedSubquery(TnxSqlContext* context) {
  return Opened(context).IsCorrelated(context);
}

bool TnxSqlFacSub::IsRowIndependent(TnxSqlContext* context, bool) {
  // The sub-query depends on the outer row exactly when it is correlated. The flag for allowed
  // columns plays no part here.
  return !HasCorrelatedSubquery(context);
}

bool TnxSqlFacSub::ReferencesTable(std::string_view tableName) {
  return Subquery && Subquery->ReferencesTable(tableName);
}

bool TnxSqlFacSub::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  return Subquery && Subquery->ReferencesColumn(tableName, columnName);
}

bool TnxSqlFacSub::DependsOnContext() { return Subquery && Subquery->DependsOnContext(); }

void TnxSqlFacSub::ResetBinding() {
  // The operations cache can stay as it is: it is keyed by the node, which is unprepared here but
  // not replaced.
  if (Subquery) Subquery->Unprepare();
  TnxSqlFac::ResetBinding();
}

void TnxSqlFacSub::ChildValue(TnxSqlContext* context, Variant& value) {
  // GetValue applies the sign to the scalar this yields.
  Opened(context).GetScalarValue(context, value);
}

TnxFieldType TnxSqlFacSub::ChildFieldType(TnxSqlContext* context) {
  return Opened(context).GetResultFieldType(context);
}

std::u16string TnxSqlFacSub::ChildSqlText() const {
  return u" (" + (Subquery ? Subquery->GetSqlText() : u"") + u")";
}

void TnxSqlFacSub::LoadChild(TnxSqlPSMReader& reader) {
  // Goes through SetSubquery so that a type or constancy known from before the load is dropped as
  // well.
  SetSubquery(reader.ReadNodeOf<TnxSqlRootNode>(this));
}

void TnxSqlFacSub::AssignChild(const TnxSqlFac& source) {
  const auto& other = static_cast<const TnxSqlFacSub&>(source);
  // Reset first, so a source without a sub-query leaves this factor without one too.
  Subquery.reset();
  if (other.Subquery)
    Subquery.reset(static_cast<TnxSqlRootNode*>(other.Subquery->Clone(this).release()));
}

}  // namespace nx
