/*
 * Computes SQL aggregates over the rows of a group: an aggregate node picks an accumulator for its
 * kind, reads its source row by row, skips NULLs and, with DISTINCT, repeated values, and hands
 * out the result. A prepare call must come before rows are fed; the accumulator is then reset
 * between groups, or swapped for one kept per group, and released at the end. Rows arrive as
 * Variants, as numbers from an evaluator, or straight from record buffers by a plan made in
 * advance. The aggregate list drives its members together but owns none; the factors do.
 */
#include "nxsqlAggregate.h"

#include <algorithm>
#include <cmath>

#include "IcuCodePages.h"
#include "IcuCollation.h"
#include "nxsqlContext.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlFieldRef.h"
#include "nxsqlNodeStream.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlTableProxy.h"
#include "nxsqlValues.h"

namespace nx {

namespace {

// Indexed by TnxSqlAggKind, so the order must follow the values of the nxSqlAgg constants, from
// COUNT at 0 to LIST at 7.
constexpr std::string_view kKindNames[] = {"COUNT", "MIN", "MAX", "SUM",
                                           "AVG",   "MED", "STD", "LIST"};

// The integer types whose AVG truncates and whose SUM is an Int64.
bool IsIntegerArgumentType(TnxFieldType t) noexcept { return t >= nxtByte && t <= nxtAutoInc; }

std::u16string TrimmedText(std::u16string text) {
  while (!text.empty() && text.front() == u' ') text.erase(0, 1);
  while (!text.empty() && text.back() == u' ') text.pop_back();
  return text;
}

[[noreturn]] void RaiseDistinctType(std::string_view what, TnxFieldType type) {
  TnxSqlNode::RaiseStatementError(std::string(what) + " has a data type (" +
                                  std::string(nxFieldTypeMessageName(type)) +
                                  "), which is not supported in DISTINCT operations");
}

// Control characters and blanks, but not the line breaks.
bool IsListTrimmed(char16_t c) noexcept { return c <= 32 && c != 13 && c != 10; }

// LIST both sorts and finds duplicates with this comparison, under the user's default locale and
// not the argument's.
int CompareIgnoringCase(const std::u16string& a, const std::u16string& b) {
  return CompareStringWide(LOCALE_USER_DEFAULT, NORM_IGNORECASE, a, b);
}

}  // namespace

std::string_view nxSqlAggKindName(TnxSqlAggKind kind) noexcept {
  return kind <= nxSqlAggLast ? kKindNames[kind] : std::string_view();
}

// ------------------------------------------------------------ accumulators

void TAggCounter::GetMax(Variant&) { throw Exception("Not implemented"); }
void TAggCounter::GetMin(Variant&) { throw Exception("Not implemented"); }
void TAggCounter::GetSum(Variant&) { throw Exception("Not implemented"); }
void TAggCounter::GetAvg(Variant&) { throw Exception("Not implemented"); }
void TAggCounter::GetMed(Variant&) { throw Exception("Not implemented"); }
void TAggCounter::GetStd(Variant&) { throw Exception("Not implemented"); }
void TAggCounter::GetList(Variant&) { throw Exception("Not implemented"); }
// COUNT alone overrides this, because a row without a value has nothing to give the other
// accumulators. The callers below use it only when the kind is COUNT.
void TAggCounter::AddRow() { throw Exception("Should not get here"); }
void TAggCounter::Reset() { throw Exception("Not implemented"); }

TAggCounterMinMax::TAggCounterMinMax(const TnxLocaleDescriptor* locale, bool keepGreater) noexcept
    : FKeepGreater(keepGreater) {
  nxSqlComparisonLocale(locale, nullptr, FLocaleId, FCompareFlags);
}

// The first value is taken without a comparison, as FValue holds nothing to compare with yet.
// After that only a strictly greater or lesser value replaces it, so of values that compare equal
// the first one met stays.
void TAggCounterMinMax::Add(const Variant& value) {
  if (FCount++ == 0) {
    FValue = value;
    return;
  }
  const uint8_t order = nxSqlCompareVariants(value, FValue, FLocaleId, FCompareFlags);
  if (order == (FKeepGreater ? nxSqlGreater : nxSqlLess)) FValue = value;
}

void TAggCounterMinMax::Reset() {
  FCount = 0;
  FValue = Variant();
}

void TAggCounterMinMax::Current(Variant& value) const {
  value = FCount == 0 ? Variant::Null() : FValue;
}

// The order of the tests matters: integers and currency are numeric too, so testing IsNumeric
// first would send them into the double and lose their exactness.
void TAggCounterSum::Add(const Variant& value) {
  ++FCount;
  if (value.IsOrdinal()) {
    if (__builtin_add_overflow(FIntegers, value.AsInt64(), &FIntegers)) throw EIntOverflow();
  } else if (value.VarType() == varCurrency) {
    FCurrency += value.AsCurrency();
    ++FCurrencies;
  } else if (value.IsNumeric()) {
    FDouble += value.AsDouble();
    ++FDoubles;
  }
}

void TAggCounterSum::AddNumber(bool isFloat, int64_t integer, double floating) {
  ++FCount;
  if (isFloat) {
    FDouble += floating;
    ++FDoubles;
  } else if (__builtin_add_overflow(FIntegers, integer, &FIntegers)) {
    throw EIntOverflow();
  }
}

// FDoubles and FCurrencies must return to 0 with the sums, since they choose the result's type:
// left over, they would turn the integer sum of the next group into a double or a currency.
void TAggCounterSum::Reset() {
  FCount = 0;
  FIntegers = 0;
  FCurrency = Currency();
  FDouble = 0.0;
  FDoubles = 0;
  FCurrencies = 0;
}

Currency TAggCounterSum::CurrencySum() const {
  return FCurrency + Currency::FromInt64(FIntegers);
}

double TAggCounterSum::DoubleSum() const {
  return FDouble + double(FIntegers) + FCurrency.ToDouble();
}

// The integers 2 and 3 with the currency 1.50 give the currency 6.50; one more value, the double
// 0.25, makes the result the double 6.75.
void TAggCounterSum::GetSum(Variant& value) {
  if (FCount == 0)
    value = Variant::Null();
  else if (HasDouble())
    value = Variant(DoubleSum());
  else if (HasCurrency())
    value = Variant(CurrencySum());
  else
    value = Variant(FIntegers);
}

void TAggCounterAvg::GetAvg(Variant& value) {
  if (FCount == 0) {
    value = Variant::Null();
  } else if (HasDouble()) {
    value = Variant(DoubleSum() / double(FCount));
  } else if (HasCurrency()) {
    value = Variant(CurrencySum() / Currency::FromInt64(FCount));
  } else {
    // Quotient and remainder apart: a double of the sum would round.
    const int64_t sum = IntegerSum();
    // A sum of 7 over 2 values gives 3 + 1/2 = 3.5, and -7 gives -3 - 1/2 = -3.5, because integer
    // division truncates and the remainder takes the sign of the sum.
    value = Variant(double(sum / FCount) + double(sum % FCount) / double(FCount));
  }
}

int64_t TAggCounterAvg::GetTruncatedAvg() const {
  if (FCount == 0) return 0;
  if (HasDouble()) {
    const double avg = std::trunc(DoubleSum() / double(FCount));
    // The upper bound is 2^63, one more than an int64_t can hold, hence the strict less-than.
    // Written as a negated range, the test also catches NaN, for which both comparisons are false;
    // converting such values would be undefined.
    if (!(avg >= -9223372036854775808.0 && avg < 9223372036854775808.0)) throw EIntOverflow();
    return int64_t(avg);
  }
  // Dropping the fraction first and dividing by the count afterwards gives the same integer as
  // truncating once: 7.50 over 2 values gives 7, then 3, just as 3.75 would.
  if (HasCurrency()) return CurrencySum().Value / Currency::Scale / FCount;
  return IntegerSum() / FCount;
}

void TAggCounterMed::Add(const Variant& value) {
  ++FCount;
  if (value.IsNumeric()) FValues.push_back(value.AsDouble());
}

void TAggCounterMed::Reset() {
  FCount = 0;
  FValues.clear();
}

void TAggCounterMed::GetMed(Variant& value) {
  const size_t n = FValues.size();
  if (n == 0) {
    value = Variant::Null();
    return;
  }
  if (n > 1) nxSqlSortDoubles(FValues.data(), 0, int32_t(n - 1));
  // Sorted values 1, 2, 4, 10 have n = 4 and give (2 + 4) / 2 = 3; for 1, 2, 4 the index is 3 / 2
  // = 1 and the result 2.
  value = Variant(n % 2 ? FValues[n / 2] : (FValues[n / 2 - 1] + FValues[n / 2]) / 2);
}

void TAggCounterStd::Add(const Variant& value) {
  ++FCount;
  if (!value.IsNumeric()) return;
  const double d = value.AsDouble();
  FSum += d;
  FValues.push_back(d);
}

void TAggCounterStd::Reset() {
  FCount = 0;
  FSum = 0.0;
  FValues.clear();
}

// The values are kept because the mean is known only at the end, and a second pass then sums the
// squared distances from it. For 2, 4, 6 the mean is 4, the squares are 4 + 0 + 4 = 8 and the
// result is sqrt(8 / 2) = 2. One value has its own branch, as n - 1 would divide by 0.
void TAggCounterStd::GetStd(Variant& value) {
  const size_t n = FValues.size();
  if (n == 0) {
    value = Variant::Null();
  } else if (n == 1) {
    value = Variant(int32_t(0));
  } else {
    const double mean = FSum / double(n);
    double squares = 0.0;
    for (double d : FValues) squares += (d - mean) * (d - mean);
    value = Variant(std::sqrt(squares / double(n - 1)));
  }
}

void TAggCounterList::Add(const Variant& value) {
  ++FCount;
  if (!value.IsString()) return;
  FWide = FWide || value.VarType() == varOleStr;
  std::u16string text = value.AsWideString();
  size_t first = 0, last = text.size();
  while (first < last && IsListTrimmed(text[first])) ++first;
  while (last > first && IsListTrimmed(text[last - 1])) --last;
  text = text.substr(first, last - first);
  // FItems stays sorted and free of duplicates after each call, so a binary search finds both the
  // place to insert and the one item that could be equal. The spelling met first wins: " b", "A"
  // and "a " leave A and b, joined as "A, b".
  const auto at = std::lower_bound(FItems.begin(), FItems.end(), text,
                                   [](const std::u16string& a, const std::u16string& b) {
                                     return CompareIgnoringCase(a, b) < 0;
                                   });
  if (at != FItems.end() && CompareIgnoringCase(*at, text) == 0) return;
  FItems.insert(at, std::move(text));
}

void TAggCounterList::Reset() {
  FCount = 0;
  FItems.clear();
  FWide = false;
}

void TAggCounterList::GetList(Variant& value) {
  std::u16string text;
  for (size_t i = 0; i < FItems.size(); ++i) {
    if (i > 0) text += u", ";
    text += FItems[i];
  }
  value = FWide ? Variant(std::move(text)) : Variant(WideToAnsi(text));
}

// The casts to TAggCounterSum and TAggCounterAvg further down depend on this mapping: SUM must
// keep yielding a TAggCounterSum, or a class derived from it, and AVG a TAggCounterAvg. Only MIN
// and MAX use the locale.
std::unique_ptr<TAggCounter> nxSqlCreateAggCounter(TnxSqlAggKind kind,
                                                   const TnxLocaleDescriptor* locale) {
  switch (kind) {
    case nxSqlAggCount: return std::make_unique<TAggCounterCount>();
    case nxSqlAggMin: return std::make_unique<TAggCounterMin>(locale);
    case nxSqlAggMax: return std::make_unique<TAggCounterMax>(locale);
    case nxSqlAggSum: return std::make_unique<TAggCounterSum>();
    case nxSqlAggAvg: return std::make_unique<TAggCounterAvg>();
    case nxSqlAggMed: return std::make_unique<TAggCounterMed>();
    case nxSqlAggStd: return std::make_unique<TAggCounterStd>();
    case nxSqlAggList: return std::make_unique<TAggCounterList>();
    default: throw Exception("Should not get here");
  }
}

// -------------------------------------------------------------- aggregate

TnxSqlAggregate::TnxSqlAggregate(TnxSqlNode* parent) : TnxSqlNode(parent) {}
TnxSqlAggregate::~TnxSqlAggregate() = default;

// The source of a prepared aggregate is left alone, so it must be prepared again before rows are
// read through the new argument. The returned pointer stays owned by this node.
TnxSqlSimpleExpression* TnxSqlAggregate::SetArgument(
    std::unique_ptr<TnxSqlSimpleExpression> argument) {
  if (argument && argument->Parent() != this) argument->Reparent(this);
  FArgument = std::move(argument);
  return FArgument.get();
}

bool TnxSqlAggregate::DistinctSupported(TnxFieldType type) noexcept {
  switch (type) {
    case nxtInterval: case nxtBlob: case nxtBlobMemo: case nxtBlobGraphic: case nxtByteArray:
    case nxtRecRev: case nxtBlobWideMemo:
      return false;
    default:
      return nxIsValidFieldType(type);
  }
}

TnxSqlAggregateState::TnxSqlAggregateState() = default;
TnxSqlAggregateState::~TnxSqlAggregateState() = default;
TnxSqlAggregateState::TnxSqlAggregateState(TnxSqlAggregateState&&) noexcept = default;
TnxSqlAggregateState& TnxSqlAggregateState::operator=(TnxSqlAggregateState&&) noexcept = default;

// An unprepared aggregate yields an empty state. The set is made only when the prepared aggregate
// has one, which leaves out MIN, MAX and whatever lacks DISTINCT, so rows are treated alike in
// every group.
TnxSqlAggregateState TnxSqlAggregate::NewState() const {
  TnxSqlAggregateState state;
  if (!FCounter) return state;
  state.Counter = nxSqlCreateAggCounter(Kind, FCounterLocale);
  if (FValuesSeen) state.ValuesSeen = std::make_unique<TnxSqlUniqueVariantList>(FCounterLocale);
  return state;
}

// Swapping the same state a second time puts the former accumulator and set back. Source,
// evaluator and locale stay with the aggregate, as all groups share them.
void TnxSqlAggregate::SwapState(TnxSqlAggregateState& state) noexcept {
  FCounter.swap(state.Counter);
  FValuesSeen.swap(state.ValuesSeen);
}

void TnxSqlAggregate::CreateCounter(const TnxLocaleDescriptor* locale, bool withSet) {
  FCounter = nxSqlCreateAggCounter(Kind, locale);
  FCounterLocale = locale;
  // MIN and MAX are not changed by a value met twice.
  if (Distinct && withSet && Kind != nxSqlAggMin && Kind != nxSqlAggMax)
    FValuesSeen = std::make_unique<TnxSqlUniqueVariantList>(locale);
}

// Releasing comes first because it also clears the source pointer set below; the DISTINCT check
// precedes CreateCounter so that a refused type leaves the aggregate unprepared. MIN and MAX
// undergo the check too, though they get no set.
void TnxSqlAggregate::PrepareForField(TnxSqlFieldProxy* field) {
  ReleaseCounter();
  if (Distinct && !DistinctSupported(field->FieldType()))
    RaiseDistinctType("The column " + field->GetName(), field->FieldType());
  CreateCounter(field->GetLocaleDescriptor(), true);
  FSourceField = field;
  FTruncatesAvg = TruncatesAvg(nullptr, field->FieldType());
}

// Without an expression there is no type check, no set and no source; CountsEveryRow and
// AccumulateRow recognize COUNT(*) by the missing source.
void TnxSqlAggregate::PrepareForExpression(TnxSqlSimpleExpression* expression,
                                           TnxSqlContext* context) {
  ReleaseCounter();
  const TnxLocaleDescriptor* locale = nullptr;
  if (expression) {
    if (Distinct) {
      const TnxFieldType type = expression->GetFieldType(context);
      if (!DistinctSupported(type))
        RaiseDistinctType(
            "The expression \"" + WideToAnsi(TrimmedText(expression->GetSqlText())) + "\"", type);
    }
    locale = expression->GetLocale(context);
  }
  CreateCounter(locale, expression != nullptr);
  FSourceExpression = expression;
  FTruncatesAvg = TruncatesAvg(context, expression ? expression->GetFieldType(context) : nxtDouble);
  // A DISTINCT set compares Variants; MIN, MAX and the rest keep them too.
  if (expression && context && !Distinct && nxSqlNumbersInPlace() &&
      (Kind == nxSqlAggCount || Kind == nxSqlAggSum || Kind == nxSqlAggAvg)) {
    // A failed bind only costs the shortcut: FNumericSource stays nil and AccumulateRow reads
    // Variants through FSourceExpression, which is already set.
    try {
      FNumericSource = expression->BindNumeric(context);
    } catch (const std::exception&) {
      // An operand the rows may never reach fails there, if at all.
      FNumericSource.reset();
    }
  }
}

// For AVG, GetFieldType passes an integer argument type through unchanged, so the test sees the
// argument's own type. AVG of the integers 7 and 8 is then 15 / 2 = 7, not 7.5.
bool TnxSqlAggregate::TruncatesAvg(TnxSqlContext* context, TnxFieldType sourceType) {
  // The argument's type decides, whatever column the SELECT copied it to.
  return Kind == nxSqlAggAvg &&
         IsIntegerArgumentType(FArgument ? GetFieldType(context) : sourceType);
}

// Keeps the source, evaluator and locale, so the next group can start at once; ReleaseCounter
// drops those as well, and a new prepare call must follow it.
void TnxSqlAggregate::ResetCounter() {
  if (FCounter) FCounter->Reset();
  if (FValuesSeen) FValuesSeen->Clear();
}

void TnxSqlAggregate::ReleaseCounter() noexcept {
  FCounter.reset();
  FValuesSeen.reset();
  FSourceField = nullptr;
  FSourceExpression = nullptr;
  FNumericSource.reset();
  FCounterLocale = nullptr;
  FTruncatesAvg = false;
}

void TnxSqlAggregate::ReadSource(TnxSqlContext* context, Variant& value) {
  if (FSourceField)
    FSourceField->GetValue(nullptr, value);
  else
    FSourceExpression->GetValue(context, value);
}

void TnxSqlAggregate::AccumulateRow(TnxSqlContext* context) {
  if (!FCounter) return;
  if (!FSourceField && !FSourceExpression) {
    if (Kind == nxSqlAggCount) FCounter->AddRow();
    return;
  }
  // The evaluator avoids building a Variant but also bypasses the DISTINCT set, which is why it is
  // bound only without DISTINCT. When it is not ready, the Variant path below does the work.
  if (FNumericSource && FNumericSource->Ready(context)) {
    TnxSqlNumber number;
    if (!FNumericSource->Get(context, number)) return;
    // COUNT needs only the fact that there is a number. The cast holds because the evaluator is
    // bound for COUNT, SUM and AVG alone, and AVG's accumulator derives from SUM's.
    if (Kind == nxSqlAggCount)
      FCounter->AddRow();
    else
      static_cast<TAggCounterSum&>(*FCounter).AddNumber(number.IsFloat, number.I, number.D);
    return;
  }
  Variant value;
  ReadSource(context, value);
  AccumulateValue(value);
}

// Does not test FCounter, so callers must know that the aggregate is prepared. NULLs are dropped
// before the set is asked, and the set's Add both looks up and records: false means the value was
// met before.
void TnxSqlAggregate::AccumulateValue(const Variant& value) {
  if (value.IsNullOrEmpty()) return;
  if (FValuesSeen && !FValuesSeen->Add(value)) return;
  if (Kind == nxSqlAggCount)
    FCounter->AddRow();
  else
    FCounter->Add(value);
}

void TnxSqlAggregate::GetValue(Variant& value) {
  if (!FCounter) {
    value = Variant(int32_t(0));
    return;
  }
  switch (Kind) {
    case nxSqlAggCount: value = Variant(FCounter->Count()); break;
    case nxSqlAggMin: FCounter->GetMin(value); break;
    case nxSqlAggMax: FCounter->GetMax(value); break;
    case nxSqlAggSum: FCounter->GetSum(value); break;
    case nxSqlAggMed: FCounter->GetMed(value); break;
    case nxSqlAggStd: FCounter->GetStd(value); break;
    case nxSqlAggList: FCounter->GetList(value); break;
    case nxSqlAggAvg: {
      if (FTruncatesAvg)
        value = Variant(static_cast<TAggCounterAvg&>(*FCounter).GetTruncatedAvg());
      else
        FCounter->GetAvg(value);
      break;
    }
    default: throw Exception("Should not get here");
  }
}

void TnxSqlAggregate::AddToAggregateList(TnxSqlAggregateList& list) { list.Add(this); }

bool TnxSqlAggregate::AcceptsArgumentType(TnxFieldType type) const noexcept {
  switch (Kind) {
    case nxSqlAggSum: case nxSqlAggAvg: case nxSqlAggMed: case nxSqlAggStd:
      return (type >= nxtByte && type <= nxtCurrency) || type == nxtBCD || type == nxtFmtBCD;
    default:
      return true;
  }
}

void TnxSqlAggregate::CheckResultType(TnxSqlContext* context, TnxFieldType expected) {
  if (nxSqlIsNumericType(expected)) return;
  const TnxFieldType own = GetFieldType(context);
  if (own == expected || (nxSqlIsDateTimeType(own) && nxSqlIsDateTimeType(expected))) return;
  RaiseTypeMismatch("");
}

std::string TnxSqlAggregate::GetColumnName(bool qualify) {
  std::string name = std::string(nxSqlAggKindName(Kind)) + "(";
  if (Distinct) name += "DISTINCT ";
  if (FArgument) name += FArgument->GetColumnName(qualify);
  return name + ")";
}

const TnxLocaleDescriptor* TnxSqlAggregate::GetLocale(TnxSqlContext* context) {
  return FArgument ? FArgument->GetLocale(context) : nullptr;
}

bool TnxSqlAggregate::HasOuterArgument(TnxSqlContext* context) {
  if (!FArgument) return false;
  bool outer = false;
  FArgument->EnumNodes(
      [](void* userData, TnxSqlNode* node, void* data) {
        auto* ref = node->AsFieldRef();
        bool& found = *static_cast<bool*>(data);
        if (!found && ref && ref->IsOuterReference(static_cast<TnxSqlContext*>(userData)))
          found = true;
      },
      context, &outer, false);
  return outer;
}

bool TnxSqlAggregate::DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) {
  return FArgument && FArgument->DependsOnTable(context, table);
}

bool TnxSqlAggregate::ReferencesTable(std::string_view tableName) {
  return FArgument && FArgument->ReferencesTable(tableName);
}

bool TnxSqlAggregate::ReferencesColumn(std::string_view tableName, std::string_view columnName) {
  return FArgument && FArgument->ReferencesColumn(tableName, columnName);
}

bool TnxSqlAggregate::DependsOnContext() { return FArgument && FArgument->DependsOnContext(); }

bool TnxSqlAggregate::Simplify() { return FArgument && FArgument->Simplify(); }

void TnxSqlAggregate::ResetBinding() {
  if (FArgument) FArgument->ResetBinding();
}

bool TnxSqlAggregate::CollectColumnsOfTable(std::string_view tableName, TStringList& names) {
  return !FArgument || FArgument->CollectColumnsOfTable(tableName, names);
}

// Copies the definition only: kind, DISTINCT and a clone of the argument owned by this node. The
// accumulator and source do not come along, so the copy must be prepared by itself.
void TnxSqlAggregate::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlAggregate>(source);
  Kind = other.Kind;
  Distinct = other.Distinct;
  FArgument.reset(other.FArgument ? static_cast<TnxSqlSimpleExpression*>(
                                        other.FArgument->Clone(this).release())
                                  : nullptr);
}

bool TnxSqlAggregate::Equals(const TnxSqlNode* other) const {
  const auto* o = OtherAs<TnxSqlAggregate>(other);
  return o && o->Kind == Kind && o->Distinct == Distinct &&
         NodesEqual(FArgument.get(), o->FArgument.get());
}

int32_t TnxSqlAggregate::GetDecimals(TnxSqlContext* context) {
  if (Kind == nxSqlAggCount) return 0;
  return FArgument ? FArgument->GetDecimals(context) : 2;
}

int32_t TnxSqlAggregate::GetSize(TnxSqlContext* context) {
  // Kept as it is: a LIST is cut to the column's 4096 characters.
  if (Kind == nxSqlAggList) return 4096;
  if (!FArgument) return 0;
  if (Kind == nxSqlAggSum) {
    const TnxFieldType type = FArgument->GetFieldType(context);
    if (type == nxtBCD || type == nxtFmtBCD) return 20 - FArgument->GetDecimals(context);
  }
  return FArgument->GetSize(context);
}

// SUM widens Single to Double and integers to Int64, in line with how TAggCounterSum adds them.
// MIN, MAX and AVG keep an integer type, which is what makes AVG truncate. A LIST over a non-text
// argument raises here, when its type is asked for, and not while rows are added.
TnxFieldType TnxSqlAggregate::GetFieldType(TnxSqlContext* context) {
  if (Kind == nxSqlAggCount) return nxtInt64;
  if (!FArgument) return nxtDouble;
  const TnxFieldType type = FArgument->GetFieldType(context);
  if (Kind == nxSqlAggList) {
    if (!nxSqlIsStringType(type))
      throw EnxSqlException::CreateNoCodeMsg(
          "The LIST aggregate function expects an argument of character type");
    return nxtNullString;
  }
  switch (type) {
    case nxtSingle: case nxtDouble:
      return Kind == nxSqlAggSum ? nxtDouble : type;
    case nxtExtended: case nxtCurrency: case nxtBCD: case nxtFmtBCD:
      return type;
    default:
      break;
  }
  if (IsIntegerArgumentType(type)) {
    if (Kind == nxSqlAggSum) return nxtInt64;
    // A median or deviation of integers is seldom an integer.
    if (Kind == nxSqlAggMed || Kind == nxSqlAggStd) return nxtDouble;
    return type;
  }
  if (Kind == nxSqlAggAvg || Kind == nxSqlAggMed || Kind == nxSqlAggStd) return nxtDouble;
  return type;
}

void TnxSqlAggregate::LoadFromStream(TnxSqlPSMReader& reader) {
  const int32_t kind = reader.ReadInteger();
  // Tested as the full integer before the cast to 8 bits: 256 would otherwise become 0 and load as
  // COUNT.
  if (kind < 0 || kind > nxSqlAggLast) TnxSqlPSMReader::RaiseIncompatible();
  Kind = TnxSqlAggKind(kind);
  Distinct = reader.ReadBoolean();
  // The accumulator goes before the argument, because FSourceExpression and the evaluator may
  // refer to the argument about to be destroyed.
  ReleaseCounter();
  FArgument.reset();
  if (reader.ReadBoolean()) FArgument = reader.ReadNodeOf<TnxSqlSimpleExpression>(this);
}

// LoadFromStream reads these in the same order, and the second Boolean tells it whether a node
// follows, so the two must change together.
void TnxSqlAggregate::SaveToStream(TnxSqlPSMWriter& writer) const {
  writer.WriteInteger(Kind);
  writer.WriteBoolean(Distinct);
  writer.WriteBoolean(FArgument != nullptr);
  if (FArgument) writer.WriteNode(*FArgument);
}

std::u16string TnxSqlAggregate::GetSqlText() const {
  std::u16string text = u" " + AnsiToWide(nxSqlAggKindName(Kind)) + u"(";
  if (FArgument)
    text += (Distinct ? u" DISTINCT" : u" ALL") + FArgument->GetSqlText();
  else
    text += u"*";
  return text + u")";
}

void TnxSqlAggregate::EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                                bool enterQueries) {
  callback(userData, this, data);
  if (FArgument) FArgument->EnumNodes(callback, userData, data, enterQueries);
}

// --------------------------------------------------------- aggregate list

TnxSqlAggregateList::TnxSqlAggregateList(TnxSqlNode* parent) : TnxSqlNodeList(parent) {
  SetOwnsItems(false);
}

void TnxSqlAggregateList::PrepareForArguments(TnxSqlContext* context) {
  for (int32_t i = 0; i < GetCount(); ++i) {
    TnxSqlAggregate* aggregate = GetAggregate(i);
    aggregate->PrepareForExpression(aggregate->Argument(), context);
  }
}

void TnxSqlAggregateList::AccumulateRow(TnxSqlContext* context) {
  const int32_t count = GetCount();
  int32_t i = 0;
  // COUNT(*) and numbers read in place come first in most lists, and in
  // many they are all: no value is made for them.
  for (; i < count; ++i) {
    TnxSqlAggregate* aggregate = GetAggregate(i);
    if (aggregate->SourceField() && aggregate->IsPrepared()) break;
    aggregate->AccumulateRow(context);
  }
  if (i == count) return;
  // Aggregates of one column next to each other (MIN(s), MAX(s)) read it
  // once.
  const TnxSqlFieldProxy* read = nullptr;
  Variant value;
  for (; i < count; ++i) {
    TnxSqlAggregate* aggregate = GetAggregate(i);
    const TnxSqlFieldProxy* field = aggregate->SourceField();
    if (!field || !aggregate->IsPrepared()) {
      aggregate->AccumulateRow(context);
      continue;
    }
    // A field is read again only when it differs from the last one read: MIN(s), COUNT(*), MAX(s)
    // reads s once, while MIN(s), MIN(t), MAX(s) makes three reads. The value lives for one call,
    // so it never carries over to the next row.
    if (field != read) {
      field->GetValue(nullptr, value);
      read = field;
    }
    aggregate->AccumulateValue(value);
  }
}

// All or nothing: one aggregate that does not qualify empties the plan and returns false, since a
// partial plan would leave aggregates without their rows. An empty list returns false too. The
// steps hold plain pointers to evaluators and fields, so plan again after each prepare call.
bool TnxSqlAggregateList::PlanStoredRows() {
  FStoredSteps.clear();
  for (int32_t i = 0; i < GetCount(); ++i) {
    TnxSqlAggregate* aggregate = GetAggregate(i);
    if (aggregate->CountsEveryRow()) {
      TStoredStep step{};
      step.Aggregate = aggregate;
      FStoredSteps.push_back(step);
      continue;
    }
    TnxSqlNumericEval* source = aggregate->NumericSource();
    const TnxSqlFieldProxy* field =
        source && !source->Checked() ? source->StoredNumberField() : nullptr;
    // The evaluator exists for COUNT, SUM and AVG without DISTINCT only.
    if (!field || !aggregate->IsPrepared()) {
      FStoredSteps.clear();
      return false;
    }
    TStoredStep step{};
    step.Aggregate = aggregate;
    step.Source = source;
    step.Field = field;
    step.Fields = &field->OwnerTable().FieldsDescriptor();
    step.FieldIndex = field->FieldIndex();
    step.Offset = int32_t(field->Offset());
    step.Type = field->FieldType();
    step.Sums = aggregate->Kind != nxSqlAggCount;
    FStoredSteps.push_back(step);
  }
  return !FStoredSteps.empty();
}

void TnxSqlAggregateList::AccumulateStoredRow(TnxSqlContext* context) {
  for (const TStoredStep& step : FStoredSteps) {
    // A grouping swaps the counters: asked for each row.
    TAggCounter& counter = *step.Aggregate->Counter();
    if (!step.Source) {
      counter.AddRow();
      continue;
    }
    // Bound again to another field (its table reopened): the evaluator's
    // own path follows it.
    if (step.Source->StoredNumberField() != step.Field) [[unlikely]] {
      step.Aggregate->AccumulateRow(context);
      continue;
    }
    // The buffer is asked for at each row and is not part of the plan. A missing buffer or a set
    // NULL flag skips the row before anything is counted, so COUNT of a column, SUM and AVG leave
    // out NULLs alike.
    const uint8_t* record = step.Field->OwnerTable().RecordBuffer();
    if (!record || step.Fields->TestNullFlag(step.FieldIndex, record)) continue;
    if (!step.Sums) {
      counter.AddRow();
      continue;
    }
    TnxSqlNumber number;
    nxSqlReadStoredNumber(step.Type, record + step.Offset, number);
    static_cast<TAggCounterSum&>(counter).AddNumber(number.IsFloat, number.I, number.D);
  }
}

void TnxSqlAggregateList::ResetCounters() {
  for (int32_t i = 0; i < GetCount(); ++i) GetAggregate(i)->ResetCounter();
}

void TnxSqlAggregateList::ReleaseCounters() noexcept {
  for (int32_t i = 0; i < GetCount(); ++i) GetAggregate(i)->ReleaseCounter();
}

void TnxSqlAggregateList::Assign(const TnxSqlNode& source) {
  const auto& other = SourceAs<TnxSqlAggregateList>(source);
  // Clearing only unlinks, as the list owns nothing. The stored-row plan is not copied; this list
  // has to make its own.
  Clear();
  for (int32_t i = 0; i < other.GetCount(); ++i) AddUnowned(other.GetItem(i));
}

// ------------------------------------------------------------------ factor

TnxSqlAggregate* TnxSqlFacAgg::SetAggregate(std::unique_ptr<TnxSqlAggregate> aggregate) {
  if (aggregate && aggregate->Parent() != this) aggregate->Reparent(this);
  Aggregate = std::move(aggregate);
  return Aggregate.get();
}

void TnxSqlFacAgg::LoadChild(TnxSqlPSMReader& reader) {
  Aggregate = reader.ReadNodeOf<TnxSqlAggregate>(this);
}

// Clones the aggregate, unlike the list, which links the same ones: a list filled from the source
// factor does not reach this copy, which must be linked and prepared on its own.
void TnxSqlFacAgg::AssignChild(const TnxSqlFac& source) {
  const auto& other = static_cast<const TnxSqlFacAgg&>(source);
  if (other.Aggregate)
    Aggregate.reset(static_cast<TnxSqlAggregate*>(other.Aggregate->Clone(this).release()));
}

}  // namespace nx
