#include "nxsqlRowRange.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <span>
#include <typeinfo>
#include <string>
#include <vector>

#include "IcuCodePages.h"
#include "IcuCollation.h"
#include "nxsqlCP.h"
#include "nxsqlCPIn.h"
#include "nxsqlCPLike.h"
#include "nxsqlContext.h"
#include "nxsqlFac.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlSelect.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlTableProxy.h"
#include "nxsqlValues.h"
#include "nxsrThreadContext.h"

namespace nx {

namespace {

// Records between two checks of the operation deadline (the counter's low
// ten bits all set).
constexpr int64_t kTimeoutCheckMask = 1023;

bool IsRangeOperator(TnxSqlRelOp op) noexcept {
  return op >= nxSqlRelLessEqual && op <= nxSqlRelGreaterEqual;
}
bool IsUpperOperator(TnxSqlRelOp op) noexcept {
  return op == nxSqlRelLessEqual || op == nxSqlRelLess;
}

// A key value: the expression is bound (its type asked) before it is read.
void EvaluateKeyValue(TnxSqlContext* context, TnxSqlValueNode* expression, Variant& value) {
  if (!expression) TnxSqlNode::RaiseStatementError("Key relation without a value expression");
  {
    // A bare NULL is a key value like any other here.
    struct TAllowNull {
      TnxSqlContext* Context;
      bool Saved;
      ~TAllowNull() { Context->SetNullLiteralAllowed(Saved); }
    } allow{context, context->NullLiteralAllowed()};
    context->SetNullLiteralAllowed(true);
    expression->GetFieldType(context);
  }
  expression->GetValue(context, value);
}

// A node of the tree: a value only when it is a value expression (the
// items of an IN list are).
void EvaluateKeyValue(TnxSqlContext* context, TnxSqlNode* node, Variant& value) {
  EvaluateKeyValue(context, node ? node->AsValueNode() : nullptr, value);
}

// An IS factor holds for NULL keys too: its truth is not the range's.
bool IsIsFactor(const TnxSqlCondFactor& factor) noexcept {
  return factor.Predicate && factor.Predicate->AsIs();
}

TnxFieldType SegmentType(const TnxSqlKeyRelEntry& entry) noexcept {
  return entry.Field ? entry.Field->FieldType() : TnxFieldType(nxtNullString);
}

// Gives the context the level's own pre-filter list and the outer level's
// back when the level ends, however it ends.
class TPreFilterGuard {
public:
  explicit TPreFilterGuard(TnxSqlContext* context) noexcept
      : FContext(context), FSaved(context->PreFilterFactors) {
    context->PreFilterFactors = nullptr;
  }
  ~TPreFilterGuard() { FContext->PreFilterFactors = FSaved; }
  TPreFilterGuard(const TPreFilterGuard&) = delete;
  TPreFilterGuard& operator=(const TPreFilterGuard&) = delete;

private:
  TnxSqlContext* FContext;
  const TnxSqlFactorList* FSaved;
};

// A factor fixed for the length of one key range.
class TFixedTruthGuard {
public:
  TFixedTruthGuard() noexcept = default;
  ~TFixedTruthGuard() {
    if (FFactor) FFactor->ClearFixedTruth();
  }
  TFixedTruthGuard(const TFixedTruthGuard&) = delete;
  TFixedTruthGuard& operator=(const TFixedTruthGuard&) = delete;
  void Fix(TnxSqlCondFactor* factor, bool truth) {
    FFactor = factor;
    if (truth)
      factor->SetFixedTrue();
    else
      factor->SetFixedFalse();
  }

private:
  TnxSqlCondFactor* FFactor = nullptr;
};

// The rows of a LIKE 'P%' prefix range over a segment that compares bytes
// are exactly the rows its factor holds for when P is the whole pattern
// but its '%', every character of P is one byte of the column's code page
// that converts back to it (else the key holds '?' where LIKE wants the
// character), the column holds P whole, and P does not end in a blank (a
// CHAR value loses its trailing blanks before LIKE matches it).
bool PrefixRangeDecidesLike(TnxSqlContext* context, const TnxSqlKeyRelEntry& entry,
                            const TnxSqlCondFactor& factor, const Variant& key) {
  if (entry.Operator != nxSqlRelPrefix || !entry.Exact || entry.SegmentIgnoresCase ||
      !entry.IsTextField || !entry.Field || entry.SecondOperator != nxSqlRelNone)
    return false;
  const TnxFieldType type = entry.Field->RealType();
  if (type != nxtChar && type != nxtShortString && type != nxtNullString) return false;
  auto* like = dynamic_cast<TnxSqlCPLike*>(factor.Predicate.get());
  std::u16string prefix;
  if (!like || like->IgnoreCase || !like->PrefixOnlyPattern(context, prefix) ||
      prefix.empty() || prefix.back() == u' ' || prefix != VarToWideStr(key) ||
      prefix.size() > size_t(std::max(entry.Field->GetUnits(), 0)))
    return false;
  const uint32_t codePage = entry.Field->CodePage();
  std::string bytes;
  std::u16string back;
  return WideToMultiByte(codePage, prefix, bytes) && bytes.size() == prefix.size() &&
         MultiByteToWide(codePage, bytes, back) && back == prefix;
}

void NoteNotLiteral(void* userData, TnxSqlNode* node, void*) {
  const auto* factor = dynamic_cast<const TnxSqlFac*>(node);
  if (node->AsFieldRef() || node->IsSelectNode() || (factor && factor->IsParameter()))
    *static_cast<bool*>(userData) = false;
}

// The LIKE's pattern is written out in the statement: no parameter,
// variable, column, function or sub-query gives it another value at
// another run.
bool LikePatternIsLiteral(const TnxSqlCondFactor& factor) {
  auto* like = dynamic_cast<TnxSqlCPLike*>(factor.Predicate.get());
  if (!like) return true;
  bool literal = true;
  like->Pattern->EnumNodes(&NoteNotLiteral, &literal, nullptr, true);
  if (like->Escape) like->Escape->EnumNodes(&NoteNotLiteral, &literal, nullptr, true);
  return literal;
}

// PrefixRangeDecidesLike for the relation's one entry, kept with the
// relation for the plan's later runs when the pattern is literal.
bool PrefixDecidesLike(TnxSqlContext* context, const TnxSqlKeyRelation& relation,
                       const TnxSqlCondFactor& factor, const Variant& key) {
  if (relation.PrefixDecides >= 0) return relation.PrefixDecides == 1;
  const bool decides = PrefixRangeDecidesLike(context, relation.GetEntry(0), factor, key);
  if (LikePatternIsLiteral(factor)) relation.PrefixDecides = decides ? 1 : 0;
  return decides;
}

// A scan that raises leaves its table in the default order, without range
// (a handler rather than a guard: nothing to ask per scan of an inner table).
void ResetIndexAfterFailure(TnxSqlTableProxy* table) noexcept {
  try {
    table->SetActiveIndex("");
    table->ResetRange();
  } catch (...) {
    // The first failure is the one that travels on.
  }
}

// Work that scans Table at a level of its own (no pre-filters of an outer
// level); a failure leaves the table in its default order first.
template <class TWork>
void ScanGuarded(TnxSqlContext* context, TnxSqlTableProxy* table, TWork&& work) {
  TPreFilterGuard preFilter(context);
  try {
    work();
  } catch (...) {
    ResetIndexAfterFailure(table);
    throw;
  }
}

// One side of a key range in value order.
struct TSide {
  bool Present = false;
  Variant Value;
  bool Inclusive = true;
  // A number on an integer segment: the side bounds the keys exactly as
  // the comparison bounds the column's values.
  bool Numeric = false;
};

// Puts the relation column Op Value into the sides of the last segment. On
// an integer segment a value the type cannot hold moves to the first
// qualifying integer or opens the side; Never is set when no value of the
// type qualifies.
void ApplyRangeRelation(TnxSqlRelOp op, Variant value, TnxFieldType segmentType, TSide& lower,
                        TSide& upper, bool& never) {
  TnxSqlKeyFit fit = TnxSqlKeyFit::NotNumber;
  Variant integral;
  if (nxSqlIntegerKeyFit(segmentType, value, fit, integral)) {
    const bool upperBound = IsUpperOperator(op);
    switch (fit) {
      case TnxSqlKeyFit::NotNumber: break;
      case TnxSqlKeyFit::Exact: value = integral; break;
      case TnxSqlKeyFit::Fraction:
        if (upperBound) {
          value = integral;
        } else {
          value = Variant(integral.AsInt64() + 1);
        }
        op = upperBound ? nxSqlRelLessEqual : nxSqlRelGreaterEqual;
        break;
      case TnxSqlKeyFit::Below:
        never = never || upperBound;
        return;
      case TnxSqlKeyFit::Above:
        never = never || !upperBound;
        return;
    }
  }
  TSide& side = IsUpperOperator(op) ? upper : lower;
  side.Present = true;
  side.Value = std::move(value);
  side.Inclusive = op == nxSqlRelLessEqual || op == nxSqlRelGreaterEqual;
  side.Numeric = fit == TnxSqlKeyFit::Exact || fit == TnxSqlKeyFit::Fraction;
}

// An equality (or IN) value on an integer segment: false when the type
// cannot hold it, so that no row can match; Value becomes the integer.
bool FitEqualityValue(TnxFieldType segmentType, Variant& value) {
  TnxSqlKeyFit fit = TnxSqlKeyFit::NotNumber;
  Variant integral;
  if (!nxSqlIntegerKeyFit(segmentType, value, fit, integral) || value.IsNull()) return true;
  if (fit == TnxSqlKeyFit::Exact) value = integral;
  return fit == TnxSqlKeyFit::Exact || fit == TnxSqlKeyFit::NotNumber;
}

// The bytes of an integer segment's field, of Size bytes, for a value
// that its type holds (little-endian: the low bytes of the two's
// complement); 0 when the field is of no such type.
size_t IntegerSegmentSize(const TnxSqlFieldProxy& field) noexcept {
  size_t size = 0;
  switch (field.RealType()) {
    case nxtByte:
    case nxtInt8: size = 1; break;
    case nxtWord16:
    case nxtInt16: size = 2; break;
    case nxtWord32:
    case nxtAutoInc:
    case nxtInt32: size = 4; break;
    case nxtInt64: size = 8; break;
    default: return 0;
  }
  return field.FieldType() == field.RealType() && size_t(field.GetDataLength()) == size ? size
                                                                                         : 0;
}

}  // namespace

bool nxSqlIntegerTypeRange(TnxFieldType segmentType, int64_t& low, int64_t& high) noexcept {
  low = 0;
  switch (segmentType) {
    case nxtByte: high = 255; break;
    case nxtWord16: high = 65535; break;
    case nxtWord32:
    case nxtAutoInc: high = 4294967295; break;
    case nxtInt8: low = -128, high = 127; break;
    case nxtInt16: low = -32768, high = 32767; break;
    case nxtInt32: low = -2147483648LL, high = 2147483647; break;
    case nxtInt64:
      low = std::numeric_limits<int64_t>::min();
      high = std::numeric_limits<int64_t>::max();
      break;
    default: return false;
  }
  return true;
}

bool nxSqlIntegerKeyFit(TnxFieldType segmentType, const Variant& value, TnxSqlKeyFit& fit,
                        Variant& integral) {
  int64_t low = 0;
  int64_t high = 0;
  if (!nxSqlIntegerTypeRange(segmentType, low, high)) return false;
  fit = TnxSqlKeyFit::NotNumber;
  if (value.IsOrdinal()) {
    int64_t v = 0;
    if (value.VarType() == varUInt64) {
      const uint64_t u = value.AsUInt64();
      if (u > uint64_t(std::numeric_limits<int64_t>::max())) {
        fit = TnxSqlKeyFit::Above;
        return true;
      }
      v = int64_t(u);
    } else {
      v = value.AsInt64();
    }
    fit = v < low ? TnxSqlKeyFit::Below : v > high ? TnxSqlKeyFit::Above : TnxSqlKeyFit::Exact;
    if (fit == TnxSqlKeyFit::Exact) integral = Variant(v);
    return true;
  }
  if (!value.IsFloat() && value.VarType() != varCurrency && value.VarType() != varFMTBcd)
    return true;
  const double d = value.AsDouble();
  // NaN orders below every number.
  if (std::isnan(d) || static_cast<long double>(d) < static_cast<long double>(low)) {
    fit = TnxSqlKeyFit::Below;
  } else if (static_cast<long double>(d) > static_cast<long double>(high)) {
    fit = TnxSqlKeyFit::Above;
  } else {
    const double whole = std::floor(d);
    fit = whole == d ? TnxSqlKeyFit::Exact : TnxSqlKeyFit::Fraction;
    integral = Variant(int64_t(whole));
  }
  return true;
}

// ------------------------------------------------------------------ range

TnxSqlRowRange::~TnxSqlRowRange() = default;

void TnxSqlRowRange::SetFilterList(std::unique_ptr<TnxSqlFactorList> list) noexcept {
  FFilterList = std::move(list);
}

bool TnxSqlRowRange::IsOuterJoinInner(const TnxSqlRowRangeList& list) const noexcept {
  if (!list.OuterJoin) return false;
  for (const auto& range : list.FRanges)
    if (range->Preserved && range->OuterPartner == Table) return true;
  return false;
}

void TnxSqlRowRange::ScanRecords(TnxSqlRowRangeList& list) {
  if (list.GathersReferencesAlone() &&
      Table->ScanRangeReferences(list.FBackward, &TnxSqlRowRangeList::OnReference, &list))
    return;
  Table->ScanRecords(&list, list.FBackward, false, &TnxSqlRowRangeList::OnRecord);
}

bool TnxSqlRowRange::ScansByKey() const {
  return KeyRelation && (Table->GetIndexNumber(KeyRelation->IndexName) >= 0 ||
                         Table->FindExtraIndex(KeyRelation->IndexName));
}

void TnxSqlRowRange::Scan(TnxSqlRowRangeList& list, TnxSqlContext* context) {
  ScanGuarded(context, Table, [&] { ScanTable(list, context); });
}

void TnxSqlRowRange::ScanTable(TnxSqlRowRangeList& list, TnxSqlContext* context) {
  FFullScan = false;
  if (FScansByKey) {
    Table->SetActiveIndex(KeyRelation->IndexName);
    if (KeyRelation->GetEntryCount() > 0 && KeyRelation->GetEntry(0).Operator == nxSqlRelIn)
      ScanInList(list, context, *KeyRelation);
    else
      ScanKeyRange(list, context, *KeyRelation, true);
    return;
  }
  if (FFilterList && !FFilterList->empty()) {
    if (std::unique_ptr<TnxSqlKeyRelation> chosen = ChooseIndex(context, nullptr)) {
      Table->SetActiveIndex(chosen->IndexName);
      // The filter factors are no part of the term: nothing to fix.
      ScanKeyRange(list, context, *chosen, false);
      return;
    }
  }
  FFullScan = true;
  Table->SetActiveIndex("");
  Table->ResetRange();
  if (FFilterList && !FFilterList->empty() && !IsOuterJoinInner(list))
    context->PreFilterFactors = FFilterList.get();
  ScanRecords(list);
}

void TnxSqlRowRange::ScanKeyRange(TnxSqlRowRangeList& list, TnxSqlContext* context,
                                  const TnxSqlKeyRelation& relation, bool fixTruth) {
  if (!FKeyColumns.empty() && &relation == KeyRelation.get() && !Table->ActiveExtraIndex()) {
    // The outer row's key: its range and scan in one call.
    TFixedTruthGuard fixed;
    if (fixTruth && FKeyColumnsFixSource) fixed.Fix(relation.Source, true);
    if (Table->ScanEqualRange(FKeyColumns, &list, list.FBackward, &TnxSqlRowRangeList::OnRecord)) {
      FRangeLowCount = FRangeHighCount = int32_t(FKeyColumns.size());
      FRangeLowInclusive = FRangeHighInclusive = true;
    }
    return;
  }
  if (ScanEqualValues(list, context, relation, fixTruth)) return;
  TnxSqlCondFactor* fixedFactor = nullptr;
  TnxSqlCondFactor* fixedSecond = nullptr;
  bool fixedTruth = false;
  if (!SetKeyRange(context, relation, fixedFactor, fixedSecond, fixedTruth)) return;
  // An equality range, or a closed range of whole numbers, yields exactly
  // the rows of its factors: no need to evaluate them again per row.
  TFixedTruthGuard fixed;
  TFixedTruthGuard fixedOther;
  if (fixTruth && fixedFactor) fixed.Fix(fixedFactor, fixedTruth);
  if (fixTruth && fixedSecond && fixedSecond != fixedFactor)
    fixedOther.Fix(fixedSecond, fixedTruth);
  ScanRecords(list);
}

bool TnxSqlRowRange::EqualValuesServe(const TnxSqlKeyRelation& relation) const {
  const int32_t n = relation.GetEntryCount();
  if (n == 0 || Table->ActiveExtraIndex()) return false;
  for (int32_t i = 0; i < n; ++i) {
    const TnxSqlKeyRelEntry& entry = relation.GetEntry(i);
    if (entry.Operator != nxSqlRelEqual || entry.SecondOperator != nxSqlRelNone ||
        !entry.Exact || entry.NullRelation || entry.IsTextField || !entry.Field ||
        &entry.Field->OwnerTable() != Table || IntegerSegmentSize(*entry.Field) == 0)
      return false;
  }
  return true;
}

bool TnxSqlRowRange::ScanEqualValues(TnxSqlRowRangeList& list, TnxSqlContext* context,
                                     const TnxSqlKeyRelation& relation, bool fixTruth) {
  if (!EqualValuesServe(relation)) return false;
  LookUpEqualValues(list, context, relation, fixTruth);
  return true;
}

void TnxSqlRowRange::LookUpEqualValues(TnxSqlRowRangeList& list, TnxSqlContext* context,
                                       const TnxSqlKeyRelation& relation, bool fixTruth) {
  const int32_t n = relation.GetEntryCount();
  // The values as SetKeyRange reads them: every one before any is fitted.
  FLow.resize(size_t(n));
  for (int32_t i = 0; i < n; ++i) {
    const TnxSqlKeyRelEntry& entry = relation.GetEntry(i);
    Variant& value = FLow[size_t(i)];
    EvaluateKeyValue(context, entry.Value, value);
    TnxSqlCPSimple::KeyValueAsCompared(context, entry.Value, value);
    if (value.IsNull()) return;
  }
  bool numbers = true;
  for (int32_t i = 0; i < n; ++i) {
    if (!FitEqualityValue(SegmentType(relation.GetEntry(i)), FLow[size_t(i)])) return;
    numbers = numbers && FLow[size_t(i)].IsOrdinal();
  }
  FRangeLowCount = FRangeHighCount = n;
  FRangeLowInclusive = FRangeHighInclusive = true;
  // Every row of the range equals the values: its factor holds.
  TFixedTruthGuard fixed;
  TnxSqlCondFactor* const source = relation.Source;
  if (fixTruth && source && !IsIsFactor(*source)) fixed.Fix(source, true);
  ScanEqualLow(list, n, numbers);
}

void TnxSqlRowRange::ScanEqualLow(TnxSqlRowRangeList& list, int32_t count, bool numbers) {
  // More fields than a key made from images takes go through SetRange.
  constexpr int32_t kImages = 8;
  if (numbers && count <= kImages) {
    // The key from the numbers' bytes (little-endian: an integer field's
    // image is their low bytes), range and scan in one call.
    static_assert(std::endian::native == std::endian::little);
    std::array<int64_t, kImages> values{};
    std::array<const uint8_t*, kImages> images{};
    for (int32_t i = 0; i < count; ++i) {
      values[size_t(i)] = FLow[size_t(i)].AsInt64();
      images[size_t(i)] = reinterpret_cast<const uint8_t*>(&values[size_t(i)]);
    }
    if (Table->ScanEqualImages({images.data(), size_t(count)}, &list, list.FBackward,
                               &TnxSqlRowRangeList::OnRecord))
      return;
  }
  Table->SetRange(FLow, FLow, count, count, true, true, 0);
  ScanRecords(list);
}

bool TnxSqlRowRange::SetKeyRange(TnxSqlContext* context, const TnxSqlKeyRelation& relation,
                                 TnxSqlCondFactor*& fixedFactor, TnxSqlCondFactor*& fixedSecond,
                                 bool& fixedTruth) {
  fixedFactor = nullptr;
  fixedSecond = nullptr;
  fixedTruth = false;
  if (!FKeyColumns.empty() && &relation == KeyRelation.get() && !Table->ActiveExtraIndex()) {
    if (!Table->SetEqualRange(FKeyColumns)) return false;
    if (FKeyColumnsFixSource) {
      fixedFactor = relation.Source;
      fixedTruth = true;
    }
    FRangeLowCount = FRangeHighCount = int32_t(FKeyColumns.size());
    FRangeLowInclusive = FRangeHighInclusive = true;
    return true;
  }
  // An IN list past the first segment is no single range: the range ends
  // before it, and the term filters the rows.
  int32_t n = relation.GetEntryCount();
  for (int32_t i = 1; i < n; ++i)
    if (relation.GetEntry(i).Operator == nxSqlRelIn) n = i;
  if (n == 0) {
    Table->ResetRange();
    return true;
  }
  FLow.assign(size_t(n), Variant());
  FHigh.assign(size_t(n), Variant());
  bool allEqual = true;
  bool anyText = false;
  for (int32_t i = 0; i < n; ++i) {
    const TnxSqlKeyRelEntry& entry = relation.GetEntry(i);
    EvaluateKeyValue(context, entry.Value, FLow[size_t(i)]);
    TnxSqlCPSimple::KeyValueAsCompared(context, entry.Value, FLow[size_t(i)]);
    FHigh[size_t(i)] = FLow[size_t(i)];
    if (entry.SecondOperator != nxSqlRelNone) {
      EvaluateKeyValue(context, entry.SecondValue, FHigh[size_t(i)]);
      TnxSqlCPSimple::KeyValueAsCompared(context, entry.SecondValue, FHigh[size_t(i)]);
    }
    // Comparisons with NULL hold for no row unless NULL itself is meant.
    if (FLow[size_t(i)].IsNull() && !entry.NullRelation) return false;
    if (entry.SecondOperator != nxSqlRelNone && FHigh[size_t(i)].IsNull()) return false;
    allEqual = allEqual && entry.Operator == nxSqlRelEqual && entry.Exact;
    anyText = anyText || entry.IsTextField;
  }

  TnxSqlCondFactor* source = relation.Source;
  if (source && allEqual && !anyText && !IsIsFactor(*source)) {
    fixedFactor = source;
    fixedTruth = !FLow[0].IsNull() && !FHigh[0].IsNull();
  } else if (source && n == 1 && PrefixDecidesLike(context, relation, *source, FLow[0])) {
    fixedFactor = source;
    fixedTruth = true;
  }

  // Leading equalities the segment cannot hold match nothing.
  for (int32_t i = 0; i < n; ++i) {
    const TnxSqlKeyRelEntry& entry = relation.GetEntry(i);
    if (entry.Operator != nxSqlRelEqual) continue;
    if (!FitEqualityValue(SegmentType(entry), FLow[size_t(i)])) return false;
    FHigh[size_t(i)] = FLow[size_t(i)];
  }

  const TnxSqlKeyRelEntry& last = relation.GetEntry(n - 1);
  // Copies only where the last segment's range moves a side.
  std::vector<Variant> movedStart, movedEnd;
  const std::vector<Variant>* start = &FLow;
  const std::vector<Variant>* end = &FHigh;
  int32_t startCount = n;
  int32_t endCount = n;
  bool startInclusive = true;
  bool endInclusive = true;
  int32_t partialLength = 0;
  if (last.Operator == nxSqlRelEqual) {
    end = &FLow;
  } else if (last.Operator == nxSqlRelPrefix) {
    end = &FLow;
    startCount = endCount = n - 1;
    const Variant& prefix = FLow[size_t(n - 1)];
    partialLength = int32_t(prefix.VarType() == varOleStr ? prefix.WideRef().size()
                                                          : VarToWideStr(prefix).size());
  } else if (IsRangeOperator(last.Operator)) {
    TSide lower, upper;
    bool never = false;
    const TnxFieldType type = SegmentType(last);
    ApplyRangeRelation(last.Operator, FLow[size_t(n - 1)], type, lower, upper, never);
    if (IsRangeOperator(last.SecondOperator))
      ApplyRangeRelation(last.SecondOperator, FHigh[size_t(n - 1)], type, lower, upper, never);
    if (never) return false;
    // Closed on both sides, the range leaves out the NULL keys as the
    // comparisons do; a whole-number column compares as its key.
    if (n == 1 && source && !IsIsFactor(*source) && last.SecondSource &&
        !IsIsFactor(*last.SecondSource) && lower.Present && upper.Present && lower.Numeric &&
        upper.Numeric && last.Exact && last.SecondExact && !last.NullRelation && last.Field &&
        nxSqlIsIntegerType(last.Field->RealType()) && last.Field->RealType() == type) {
      fixedFactor = source;
      fixedSecond = last.SecondSource;
      fixedTruth = true;
    }
    // A descending segment reverses the index order: the sides swap.
    const TSide& first = last.SegmentAscending ? lower : upper;
    const TSide& second = last.SegmentAscending ? upper : lower;
    end = &FLow;
    if (first.Present) {
      movedStart = FLow;
      movedStart[size_t(n - 1)] = first.Value;
      start = &movedStart;
      startInclusive = first.Inclusive;
    } else {
      startCount = n - 1;
    }
    if (second.Present) {
      movedEnd = FLow;
      movedEnd[size_t(n - 1)] = second.Value;
      end = &movedEnd;
      endInclusive = second.Inclusive;
    } else {
      endCount = n - 1;
    }
  } else {
    // No range the index can use on this segment: the leading ones.
    startCount = endCount = n - 1;
  }
  FRangeLowCount = startCount;
  FRangeHighCount = endCount;
  FRangeLowInclusive = startInclusive;
  FRangeHighInclusive = endInclusive;
  Table->SetRange(*start, *end, startCount, endCount, startInclusive, endInclusive, partialLength);
  return true;
}

void TnxSqlRowRange::PrepareKeyColumns(TnxSqlContext* context) {
  FKeyColumns.clear();
  FKeyColumnsFixSource = false;
  FScansByKey = ScansByKey();
  const TnxSqlKeyRelation* relation = KeyRelation.get();
  if (!relation || relation->GetEntryCount() == 0) return;
  std::vector<TnxSqlFieldProxy*> columns;
  for (int32_t i = 0; i < relation->GetEntryCount(); ++i) {
    const TnxSqlKeyRelEntry& entry = relation->GetEntry(i);
    if (entry.Operator != nxSqlRelEqual || !entry.Exact || entry.NullRelation || !entry.Field ||
        &entry.Field->OwnerTable() != Table || !nxSqlIsIntegerType(entry.Field->RealType()))
      return;
    auto* expression = nxSqlAsSimpleExpression(entry.Value);
    TnxSqlFieldProxy* column = nullptr;
    if (!expression || !expression->IsPlainColumn(context, column) || !column) return;
    // A column of a plain table, its value the bytes of its record: the
    // same type means the same key bytes as the value's conversion gives.
    if (typeid(*column) != typeid(TnxSqlFieldProxy) || &column->OwnerTable() == Table ||
        column->RealType() != entry.Field->RealType() ||
        column->GetDataLength() != entry.Field->GetDataLength())
      return;
    columns.push_back(column);
  }
  FKeyColumns = std::move(columns);
  const TnxSqlCondFactor* source = relation->Source;
  FKeyColumnsFixSource = source && !IsIsFactor(*source);
}

TnxSqlRowRange::TFilterRange TnxSqlRowRange::ApplyFilterRange(TnxSqlContext* context,
                                                             const TnxSqlTraceSink* trace) {
  FFilterDepth = 0;
  if (!FFilterList || FFilterList->empty()) {
    if (trace) (*trace)("No suitable index found");
    return TFilterRange::NoIndex;
  }
  const std::unique_ptr<TnxSqlKeyRelation> chosen = ChooseIndex(context, trace);
  if (!chosen) {
    if (trace) (*trace)("No suitable index found");
    return TFilterRange::NoIndex;
  }
  FFilterDepth = chosen->GetEntryCount();
  if (trace)
    (*trace)("Best key:" + chosen->IndexName + " depth:" + std::to_string(FFilterDepth));
  Table->SetActiveIndex(chosen->IndexName);
  TnxSqlCondFactor* fixedFactor = nullptr;
  TnxSqlCondFactor* fixedSecond = nullptr;
  bool fixedTruth = false;
  if (SetKeyRange(context, *chosen, fixedFactor, fixedSecond, fixedTruth)) {
    if (trace)
      (*trace)("Applying filter index range using index" + chosen->IndexName +
               " range - low depth:" + std::to_string(FRangeLowCount) +
               " high depth:" + std::to_string(FRangeHighCount) +
               " ilo:" + (FRangeLowInclusive ? "Yes" : "No") +
               " ihi:" + (FRangeHighInclusive ? "Yes" : "No"));
    return TFilterRange::Applied;
  }
  Table->ResetRange();
  return TFilterRange::Empty;
}

void TnxSqlRowRange::ScanInList(TnxSqlRowRangeList& list, TnxSqlContext* context,
                                const TnxSqlKeyRelation& relation) {
  const TnxSqlKeyRelEntry& entry = relation.GetEntry(0);
  auto* values = dynamic_cast<TnxSqlSimpleExpressionList*>(entry.Value);
  const TnxFieldType type = SegmentType(entry);
  // The term's own IN factor, whose truth a whole number's key range
  // decides.
  TnxSqlCondFactor* const source = relation.Source;
  TnxSqlCondFactor* const fixable = source && !source->Negated && entry.Exact &&
                                            dynamic_cast<const TnxSqlCPIn*>(source->Predicate.get())
                                        ? source
                                        : nullptr;
  if (!values) {
    auto* subquery = dynamic_cast<TnxSqlSELECT*>(entry.Value);
    if (!subquery) {
      // Nothing to take keys from: the whole index, the term filtering.
      Table->ResetRange();
      ScanRecords(list);
      return;
    }
    // Few rows here, each tests its own value by a search of the
    // sub-query's index: no listing of the sub-query's values is built.
    if (subquery->AnswersInByKey(context)) {
      Table->ResetRange();
      if (Table->GetRecordCount() <= TnxSqlSELECT::kKeyProbesPerRun) {
        ScanRecords(list);
        return;
      }
    }
    // The sub-query's values first: testing the term probes its result
    // again while the ranges run.
    std::vector<Variant> keys;
    {
      TnxSqlTableProxy* rows = subquery->OpenAsTable(context, true);
      rows->ResetRange();
      TnxSqlFieldProxy& field = rows->GetFirstVisibleField();
      TnxSqlUniqueVariantList used(field.GetLocaleDescriptor());
      // Keys from the values as the row test meets them.
      const bool trim = TnxSqlSELECT::InRowsLoseTrailingBlanks(field);
      Variant value;
      for (bool more = rows->First(); more; more = rows->Next()) {
        field.GetValue(nullptr, value);
        if (trim) nxSqlWithoutTrailingBlanks(value, value);
        if (value.IsNull() || !FitEqualityValue(type, value)) continue;
        if (used.Add(entry.SegmentIgnoresCase && value.IsString()
                         ? Variant(WideUpperCase(VarToWideStr(value)))
                         : value))
          keys.push_back(value);
      }
    }
    FLow.assign(1, Variant());
    for (size_t i = 0; i < keys.size() && !list.FStop; ++i)
      ScanInValue(list, entry, keys[i], fixable);
    return;
  }
  const TnxLocaleDescriptor* const locale =
      values->GetCount() > 0 ? values->GetExpression(0)->GetLocale(context) : nullptr;
  FLow.assign(1, Variant());
  FHigh.assign(1, Variant());
  // A constant list gives the keys its first whole pass gave.
  if (const auto* kept = values->KeptScanKeys(); kept && kept->SegmentType == type &&
                                                 kept->IgnoreCase == entry.SegmentIgnoresCase &&
                                                 kept->Locale == locale) {
    for (size_t i = 0; i < kept->Values.size() && !list.FStop; ++i)
      ScanInValue(list, entry, kept->Values[i], fixable);
    return;
  }
  TnxSqlUniqueVariantList used(locale);
  std::vector<Variant> keys;
  int32_t i = 0;
  for (; i < values->GetCount() && !list.FStop; ++i) {
    Variant value;
    EvaluateKeyValue(context, values->GetExpression(i), value);
    // The column's keys keep the trailing blanks that its row test
    // compares: only a padded item loses them.
    if (value.IsString() && values->ItemLosesTrailingBlanks(context, i))
      nxSqlWithoutTrailingBlanks(value, value);
    if (value.IsNull() || !FitEqualityValue(type, value)) continue;
    // Every value once: a repeated one would give its rows again. On a
    // segment that ignores case, 'ab' and 'AB' are one range.
    if (!used.Add(entry.SegmentIgnoresCase && value.IsString()
                      ? Variant(WideUpperCase(VarToWideStr(value)))
                      : value))
      continue;
    keys.push_back(value);
    ScanInValue(list, entry, value, fixable);
  }
  // Every item read by now: asking whether they are all constant reads
  // none of them again.
  if (i == values->GetCount() && values->IsConstant(context))
    values->KeepScanKeys({type, entry.SegmentIgnoresCase, locale, std::move(keys)});
}

void TnxSqlRowRange::ScanInValue(TnxSqlRowRangeList& list, const TnxSqlKeyRelEntry& entry,
                                 const Variant& value, TnxSqlCondFactor* fixable) {
  const size_t size = value.IsOrdinal() && entry.Field && &entry.Field->OwnerTable() == Table
                          ? IntegerSegmentSize(*entry.Field)
                          : 0;
  // A whole number's range on an integer segment holds the rows whose
  // column equals it: the IN holds for each.
  TFixedTruthGuard fixed;
  if (size && fixable) fixed.Fix(fixable, true);
  FLow[0] = value;
  ScanEqualLow(list, 1, size != 0);
}

std::unique_ptr<TnxSqlKeyRelation> TnxSqlRowRange::ChooseIndex(TnxSqlContext* context,
                                                                const TnxSqlTraceSink* trace) {
  const auto traceFound = [&](const char* kind, const TnxSqlFieldProxy* field,
                              const TnxSqlCondFactor* factor) {
    if (trace)
      (*trace)(std::string("  Found ") + kind + " expression for field " + field->GetName() +
               " : " + WideToAnsi(factor->GetSqlText()));
  };
  TnxSqlFactorList& filters = *FFilterList;
  // The first filter factor, from the last or the first, that relates
  // Field by an operator Accept takes; a factor whose test raises is
  // dropped from the filters.
  const TnxSqlIndexSegmentInfo* segmentNow = nullptr;
  const auto findRelation = [&](TnxSqlFieldProxy* field, bool fromLast, auto accept,
                                TnxSqlRelOp& op, TnxSqlNode*& value, bool& exact,
                                const TnxSqlCondFactor** found = nullptr) {
    for (size_t k = 0; k < filters.size();) {
      const size_t at = fromLast ? filters.size() - 1 - k : k;
      bool nullRelation = false;
      TnxSqlFieldProxy* column = nullptr;
      exact = true;
      bool related = false;
      try {
        related = filters[at]->GetKeyRelation(context, Table, true, nullRelation, exact, value,
                                              op, column);
      } catch (const std::exception&) {
        filters.erase(filters.begin() + std::ptrdiff_t(at));
        continue;
      }
      if (related && column == field && accept(op) && nxSqlSegmentServes(*segmentNow, op)) {
        if (found) *found = filters[at].get();
        return true;
      }
      ++k;
    }
    return false;
  };
  const auto isEqual = [](TnxSqlRelOp op) { return op == nxSqlRelEqual; };

  std::unique_ptr<TnxSqlKeyRelation> best;
  int32_t bestScore = 0;
  const int32_t indexCount = Table->GetIndexCount();
  for (int32_t number = 0; number < indexCount; ++number) {
    std::string name;
    Table->GetIndexName(number, name);
    uint8_t duplicates = 0;
    std::string constraint;
    TnxSqlIndexSegmentInfoArray segments;
    int32_t segmentCount = 0;
    bool unusable = false;
    Table->GetIndexInfo(name, duplicates, constraint, segments, segmentCount, unusable);
    if (unusable || segments.empty()) continue;
    if (trace) {
      (*trace)("  possible candidate key:" + name);
      std::string line = " ( ";
      for (const TnxSqlIndexSegmentInfo& segment : segments)
        line += Table->GetField(segment.FieldNumber).GetName() + " [" +
                nxSqlNullBehaviourName(segment.NullBehaviour) + "]";
      (*trace)(line + ")");
    }
    auto relation = std::make_unique<TnxSqlKeyRelation>();
    relation->IndexName = name;
    relation->SegmentCount = segmentCount;
    const auto addEntry = [&](const TnxSqlIndexSegmentInfo& segment, TnxSqlFieldProxy* field,
                              TnxSqlRelOp op, TnxSqlNode* value, bool exact) -> TnxSqlKeyRelEntry& {
      TnxSqlKeyRelEntry& entry = relation->AddEntry();
      entry.Operator = op;
      entry.Value = value;
      entry.Exact = exact;
      entry.Field = field;
      entry.SegmentAscending = segment.Ascending;
      entry.SegmentIgnoresCase = segment.IgnoreCase;
      entry.IsTextField = nxSqlIsStringType(field->FieldType());
      return entry;
    };
    int32_t score = 0;
    for (; score < int32_t(segments.size()); ++score) {
      const TnxSqlIndexSegmentInfo& segment = segments[size_t(score)];
      segmentNow = &segment;
      TnxSqlFieldProxy* field = &Table->GetField(segment.FieldNumber);
      TnxSqlRelOp op = nxSqlRelNone;
      TnxSqlNode* value = nullptr;
      bool exact = true;
      const TnxSqlCondFactor* factor = nullptr;
      if (!findRelation(field, true, isEqual, op, value, exact, &factor)) break;
      traceFound("equal", field, factor);
      addEntry(segment, field, op, value, exact);
    }
    if (score < int32_t(segments.size()) && segments[size_t(score)].Ascending) {
      const TnxSqlIndexSegmentInfo& segment = segments[size_t(score)];
      segmentNow = &segment;
      TnxSqlFieldProxy* field = &Table->GetField(segment.FieldNumber);
      TnxSqlRelOp op = nxSqlRelNone;
      TnxSqlNode* value = nullptr;
      bool exact = true;
      const TnxSqlCondFactor* factor = nullptr;
      if (findRelation(field, false, IsRangeOperator, op, value, exact, &factor)) {
        traceFound("non-equal", field, factor);
        TnxSqlKeyRelEntry& entry = addEntry(segment, field, op, value, exact);
        const bool upper = IsUpperOperator(op);
        // The other side from a relation of the other direction.
        const auto otherSide = [upper](TnxSqlRelOp other) {
          return IsRangeOperator(other) && IsUpperOperator(other) != upper;
        };
        if (findRelation(field, false, otherSide, op, value, exact)) {
          entry.SecondOperator = op;
          entry.SecondValue = value;
          entry.SecondExact = exact;
        }
        ++score;
      }
    }
    if (score > bestScore) {
      bestScore = score;
      best = std::move(relation);
    }
  }
  return best;
}

// ------------------------------------------------------------- range list

TnxSqlRowRangeList::~TnxSqlRowRangeList() = default;

TnxSqlRowRange* TnxSqlRowRangeList::Add(std::unique_ptr<TnxSqlRowRange> range) {
  FRanges.push_back(std::move(range));
  return FRanges.back().get();
}

TnxSqlRowRange* TnxSqlRowRangeList::InsertFirst(std::unique_ptr<TnxSqlRowRange> range) {
  FRanges.insert(FRanges.begin(), std::move(range));
  return FRanges.front().get();
}

std::unique_ptr<TnxSqlRowRange> TnxSqlRowRangeList::Delete(int32_t index) {
  std::unique_ptr<TnxSqlRowRange> range = std::move(FRanges.at(size_t(index)));
  FRanges.erase(FRanges.begin() + index);
  return range;
}

void TnxSqlRowRangeList::Clear() noexcept { FRanges.clear(); }

void TnxSqlRowRangeList::CopyFrom(const TnxSqlRowRangeList& source) {
  Clear();
  for (const auto& from : source.FRanges) {
    auto range = std::make_unique<TnxSqlRowRange>(from->Table);
    if (const TnxSqlKeyRelation* relation = from->KeyRelation.get()) {
      auto copy = std::make_unique<TnxSqlKeyRelation>();
      copy->Source = relation->Source;
      copy->IndexName = relation->IndexName;
      copy->SegmentCount = relation->SegmentCount;
      copy->Unique = relation->Unique;
      copy->DependencyPosition = relation->DependencyPosition;
      for (int32_t i = 0; i < relation->GetEntryCount(); ++i)
        copy->AddEntry() = relation->GetEntry(i);
      range->KeyRelation = std::move(copy);
    }
    range->InnerRelation = from->InnerRelation;
    range->RelationCount = from->RelationCount;
    range->OuterPartner = from->OuterPartner;
    range->Preserved = from->Preserved;
    range->EstimatedRecords = from->EstimatedRecords;
    FRanges.push_back(std::move(range));
  }
  OuterJoin = source.OuterJoin;
}

bool TnxSqlRowRangeList::HasRangeFrom(const TnxSqlCondFactor* factor) const noexcept {
  for (const auto& range : FRanges)
    if (range->KeyRelation && range->KeyRelation->Source == factor) return true;
  return false;
}

const char* nxSqlNullBehaviourName(TnxNullBehaviour behaviour) noexcept {
  static const char* const kNames[] = {"nulls at top", "nulls at bottom", "nulls as ascend",
                                       "no nulls", "nulls only"};
  return size_t(behaviour) < std::size(kNames) ? kNames[size_t(behaviour)] : "";
}

bool nxSqlSegmentServes(const TnxSqlIndexSegmentInfo& segment, TnxSqlRelOp op) noexcept {
  if (!segment.IsTextKey) return true;
  if (segment.IgnoreCase) return op == nxSqlRelEqual || op == nxSqlRelIn || op == nxSqlRelPrefix;
  // LIKE matches its prefix character by character, as a byte-ordered key
  // compares it: the range holds every row of the prefix.
  return segment.ByteOrdered && op == nxSqlRelPrefix;
}

bool nxSqlKeyValueReadsTable(TnxSqlContext* context, TnxSqlNode* value, TnxSqlTableProxy* table) {
  if (!value) return false;
  // A sub-query inside may name the table before it is bound: the name
  // counts too.
  const std::string& name = table->Alias().empty() ? table->TableName() : table->Alias();
  if (auto* expression = nxSqlAsSimpleExpression(value))
    return expression->DependsOnTable(context, table) || expression->ReferencesTable(name);
  if (auto* list = dynamic_cast<TnxSqlSimpleExpressionList*>(value))
    return list->DependsOnTable(context, table) || list->ReferencesTable(name);
  if (auto* subquery = dynamic_cast<TnxSqlSELECT*>(value)) return subquery->ReferencesTable(name);
  return false;
}

int32_t TnxSqlRowRangeList::FindRangeUsing(TnxSqlContext* context,
                                           TnxSqlTableProxy* table) const {
  for (size_t r = 0; r < FRanges.size(); ++r) {
    const TnxSqlKeyRelation* relation = FRanges[r]->KeyRelation.get();
    if (!relation) continue;
    for (int32_t i = 0; i < relation->GetEntryCount(); ++i) {
      const TnxSqlKeyRelEntry& entry = relation->GetEntry(i);
      if (nxSqlKeyValueReadsTable(context, entry.Value, table) ||
          nxSqlKeyValueReadsTable(context, entry.SecondValue, table))
        return int32_t(r);
    }
  }
  return -1;
}

void TnxSqlRowRangeList::Run(TnxSqlContext* context, TnxSqlCondTerm* term, bool backward,
                             void* userData, TnxSqlRowRangeCallback callback) {
  StartRun(context, term, backward, userData, callback);
  if (FRanges.empty()) return;
  if (term) {
    FLevelTables.clear();
    for (const auto& range : FRanges) FLevelTables.push_back(range->Table);
    term->AssignLevels(context, FLevelTables);
  }
  for (const auto& range : FRanges) range->PrepareKeyColumns(context);
  FLevel = GetCount() - 1;
  ScanLevel();
}

bool TnxSqlRowRangeList::RunEqualValues(TnxSqlContext* context, TnxSqlCondTerm* term,
                                        void* userData, TnxSqlRowRangeCallback callback) {
  if (FRanges.size() != 1 || OuterJoin) return false;
  TnxSqlRowRange& range = *FRanges.front();
  const TnxSqlKeyRelation* relation = range.KeyRelation.get();
  // A key relation's values are no other table's columns here: one range.
  if (!relation || !range.Table->OnIndex(relation->IndexName) ||
      !range.EqualValuesServe(*relation))
    return false;
  StartRun(context, term, false, userData, callback);
  FLevel = 0;
  FRowProduced = false;
  range.FKeyColumns.clear();
  range.FFullScan = false;
  ScanGuarded(context, range.Table,
              [&] { range.LookUpEqualValues(*this, context, *relation, true); });
  return true;
}

void TnxSqlRowRangeList::StartRun(TnxSqlContext* context, TnxSqlCondTerm* term, bool backward,
                                  void* userData, TnxSqlRowRangeCallback callback) noexcept {
  FContext = context;
  FTerm = term;
  FBackward = backward;
  FUserData = userData;
  FCallback = callback;
  FStop = false;
}

void TnxSqlRowRangeList::ScanLevel() {
  TnxSqlRowRange& range = *FRanges[size_t(FLevel)];
  FRowProduced = false;
  range.Scan(*this, FContext);
  if (OuterJoin && !FRowProduced && FLevel == 0 && !FStop) {
    range.Table->SetEof();
    FRowProduced = true;
    struct TNullRow {
      bool& Flag;
      ~TNullRow() { Flag = false; }
    } nullRow{FNullRow = true};
    if (!FCallback(FUserData)) FStop = true;
  }
}

bool TnxSqlRowRangeList::GathersReferencesAlone() const noexcept {
  // The term fixed true: the key range yields exactly its rows, and no
  // factor is left to read a column (nor a filter before the term).
  return FReferenceSink && FRanges.size() == 1 && FLevel == 0 && !OuterJoin && FTerm &&
         FTerm->FixedTruth() == nxSqlTruthTrue && !FContext->PreFilterFactors && !FStop;
}

bool TnxSqlRowRangeList::OnReference(void* data, uint64_t refNr) {
  auto& list = *static_cast<TnxSqlRowRangeList*>(data);
  // Counted and timed as RecordStep counts a row read.
  if ((++list.FReadCount & kTimeoutCheckMask) == kTimeoutCheckMask) nxCheckOperationTimeout();
  list.FRowProduced = true;
  list.FReferenceSink->push_back(refNr);
  ++list.FReferencesGathered;
  return true;
}

bool TnxSqlRowRangeList::OnRecord(TnxSqlTableProxy&, void* data) {
  return static_cast<TnxSqlRowRangeList*>(data)->RecordStep();
}

bool TnxSqlRowRangeList::RecordStep() {
  if (FStop) return false;
  if (const TnxSqlFactorList* filters = FContext->PreFilterFactors)
    for (const auto& factor : *filters)
      if (factor->GetTruthValue(FContext) != nxSqlTruthTrue) return true;
  if ((++FReadCount & kTimeoutCheckMask) == kTimeoutCheckMask) nxCheckOperationTimeout();
  if (FLevel > 0) {
    if (OuterJoin || !FTerm || FTerm->EvaluateTruthFromLevel(FLevel, FContext) == nxSqlTruthTrue) {
      struct TLevelRestore {
        int32_t& Level;
        ~TLevelRestore() { ++Level; }
      } restore{--FLevel};
      ScanLevel();
    }
    return !FStop;
  }
  if (!FTerm || FTerm->EvaluateTruth(FContext) == nxSqlTruthTrue) {
    FRowProduced = true;
    if (!FCallback(FUserData)) FStop = true;
  }
  return !FStop;
}

}  // namespace nx
