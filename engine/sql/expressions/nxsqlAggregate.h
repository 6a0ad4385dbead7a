// The aggregate functions COUNT, MIN, MAX, SUM, AVG, MED, STD and LIST
// (with DISTINCT), their accumulators, the aggregate factor, and the list
// in which a SELECT links the aggregates it drives.
//
// The SELECT prepares an aggregate for a source (a field of a table, or
// the argument expression itself), feeds it the rows of a group, reads its
// value, resets it per group and releases it afterwards. The node owns the
// accumulator and, with DISTINCT, the set of values already met.
//
// SUM and AVG add integers in 64 bits and currency as Currency, exactly,
// and raise EIntOverflow when the sum leaves the type; only floating and
// BCD values are added as doubles. MIN and MAX order by the argument's
// locale, as ORDER BY does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Classes.h"
#include "Currency.h"
#include "Variant.h"
#include "nxllClasses.h"
#include "nxsqlFac.h"
#include "nxsqlNode.h"

namespace nx {

class TnxFieldsDescriptor;
class TnxLocaleDescriptor;
class TnxSqlNumericEval;
class TnxSqlSimpleExpression;
class TnxSqlTableProxy;
class TnxSqlUniqueVariantList;

// The aggregate functions.
using TnxSqlAggKind = uint8_t;
inline constexpr TnxSqlAggKind nxSqlAggCount = 0;
inline constexpr TnxSqlAggKind nxSqlAggMin = 1;
inline constexpr TnxSqlAggKind nxSqlAggMax = 2;
inline constexpr TnxSqlAggKind nxSqlAggSum = 3;
inline constexpr TnxSqlAggKind nxSqlAggAvg = 4;
inline constexpr TnxSqlAggKind nxSqlAggMed = 5;
inline constexpr TnxSqlAggKind nxSqlAggStd = 6;
inline constexpr TnxSqlAggKind nxSqlAggList = 7;
inline constexpr TnxSqlAggKind nxSqlAggLast = nxSqlAggList;

// "COUNT", "MIN", ...; empty beyond LIST.
std::string_view nxSqlAggKindName(TnxSqlAggKind kind) noexcept;

// ------------------------------------------------------------ accumulators

// Counts what was added; each subclass keeps what its function needs. A
// result operation the class does not answer raises "Not implemented".
class TAggCounter : public TnxObject {
public:
  virtual void GetMax(Variant& value);
  virtual void GetMin(Variant& value);
  virtual void GetSum(Variant& value);
  virtual void GetAvg(Variant& value);
  virtual void GetMed(Variant& value);
  virtual void GetStd(Variant& value);
  virtual void GetList(Variant& value);
  // A value that is not NULL.
  virtual void Add(const Variant& value) = 0;
  // A row without a value (COUNT(*)); "Should not get here" but for COUNT.
  virtual void AddRow();
  virtual void Reset();

  int64_t Count() const noexcept { return FCount; }

protected:
  int64_t FCount = 0;
};

class TAggCounterCount : public TAggCounter {
public:
  void Add(const Variant&) override { ++FCount; }
  void AddRow() override { ++FCount; }
  void Reset() override { FCount = 0; }
};

// MIN and MAX: the value that orders first (last) under the locale.
class TAggCounterMinMax : public TAggCounter {
public:
  TAggCounterMinMax(const TnxLocaleDescriptor* locale, bool keepGreater) noexcept;
  void Add(const Variant& value) override;
  void Reset() override;

protected:
  void Current(Variant& value) const;

private:
  Variant FValue;
  uint32_t FLocaleId = 0;
  uint32_t FCompareFlags = 0;
  bool FKeepGreater;
};

class TAggCounterMin : public TAggCounterMinMax {
public:
  explicit TAggCounterMin(const TnxLocaleDescriptor* locale) noexcept
      : TAggCounterMinMax(locale, false) {}
  void GetMin(Variant& value) override { Current(value); }
};

class TAggCounterMax : public TAggCounterMinMax {
public:
  explicit TAggCounterMax(const TnxLocaleDescriptor* locale) noexcept
      : TAggCounterMinMax(locale, true) {}
  void GetMax(Variant& value) override { Current(value); }
};

// The exact sum behind SUM and AVG: integers in 64 bits and currency in
// Currency, both raising EIntOverflow; floating, BCD and any other
// numeric value in a double. The result takes the widest kind met:
// double, else currency, else integer.
class TAggCounterSum : public TAggCounter {
public:
  void Add(const Variant& value) override;
  // As Add of the Variant the number stands for.
  void AddNumber(bool isFloat, int64_t integer, double floating);
  void Reset() override;
  // NULL without values.
  void GetSum(Variant& value) override;

protected:
  bool HasDouble() const noexcept { return FDoubles > 0; }
  bool HasCurrency() const noexcept { return FCurrencies > 0; }
  int64_t IntegerSum() const noexcept { return FIntegers; }
  // The integer and currency parts together; EIntOverflow when that
  // leaves Currency.
  Currency CurrencySum() const;
  double DoubleSum() const;

private:
  int64_t FIntegers = 0;
  Currency FCurrency;
  double FDouble = 0.0;
  int64_t FDoubles = 0;
  int64_t FCurrencies = 0;
};

class TAggCounterAvg : public TAggCounterSum {
public:
  // Sum / count: a double, a Currency for currency sums (rounded half to
  // even); NULL without values.
  void GetAvg(Variant& value) override;
  // Sum / count truncated toward zero (integer sums divide exactly); 0
  // without values.
  int64_t GetTruncatedAvg() const;
};

class TAggCounterMed : public TAggCounter {
public:
  void Add(const Variant& value) override;
  void Reset() override;
  // NULL without values; the middle value, or the mean of the two middle
  // ones.
  void GetMed(Variant& value) override;

private:
  std::vector<double> FValues;
};

class TAggCounterStd : public TAggCounter {
public:
  void Add(const Variant& value) override;
  void Reset() override;
  // NULL without values, the integer 0 for one, else the sample standard
  // deviation.
  void GetStd(Variant& value) override;

private:
  double FSum = 0.0;
  std::vector<double> FValues;
};

// Texts trimmed of control characters and blanks (line breaks stay),
// without duplicates ignoring case, sorted ignoring case, joined by ", ".
class TAggCounterList : public TAggCounter {
public:
  void Add(const Variant& value) override;
  void Reset() override;
  // An empty string when nothing was added; 8-bit text unless a wide
  // string was added.
  void GetList(Variant& value) override;

private:
  std::vector<std::u16string> FItems;
  bool FWide = false;
};

// The accumulator of a kind; the locale orders MIN and MAX.
std::unique_ptr<TAggCounter> nxSqlCreateAggCounter(TnxSqlAggKind kind,
                                                   const TnxLocaleDescriptor* locale);

// -------------------------------------------------------------- aggregate

class TnxSqlAggregateList;
class TnxSqlFieldProxy;

// An accumulator with its DISTINCT set, held apart from its aggregate: a
// grouping that keeps one per group swaps it in for the group's rows.
struct TnxSqlAggregateState {
  TnxSqlAggregateState();
  ~TnxSqlAggregateState();
  TnxSqlAggregateState(TnxSqlAggregateState&&) noexcept;
  TnxSqlAggregateState& operator=(TnxSqlAggregateState&&) noexcept;
  std::unique_ptr<TAggCounter> Counter;
  std::unique_ptr<TnxSqlUniqueVariantList> ValuesSeen;
};

class TnxSqlAggregate : public TnxSqlNode {
  NX_SQL_NODE_CLASS(TnxSqlAggregate, "TnxSqlAggregate")
  TnxSqlAggregate* AsAggregate() noexcept override { return this; }
  explicit TnxSqlAggregate(TnxSqlNode* parent);
  ~TnxSqlAggregate() override;

  TnxSqlAggKind Kind = nxSqlAggCount;
  bool Distinct = false;

  // Nil for COUNT(*).
  TnxSqlSimpleExpression* Argument() const noexcept { return FArgument.get(); }
  // Takes the argument under this node (nil clears it).
  TnxSqlSimpleExpression* SetArgument(std::unique_ptr<TnxSqlSimpleExpression> argument);

  // --- the SELECT's operations
  // A new accumulator reading the field's value per row. With DISTINCT a
  // field type that has no ordering raises "The column %s has a data type
  // (%s), which is not supported in DISTINCT operations".
  void PrepareForField(TnxSqlFieldProxy* field);
  // A new accumulator reading the expression per row (not owned; usually
  // the argument); the same check names the expression.
  void PrepareForExpression(TnxSqlSimpleExpression* expression, TnxSqlContext* context);
  // Empties the accumulator and the DISTINCT set for the next group.
  void ResetCounter();
  // Frees the accumulator and the set and forgets the source.
  void ReleaseCounter() noexcept;
  bool IsPrepared() const noexcept { return FCounter != nullptr; }
  // An empty accumulator (and DISTINCT set) like the prepared one.
  TnxSqlAggregateState NewState() const;
  // Exchanges the prepared accumulator and set with the state's.
  void SwapState(TnxSqlAggregateState& state) noexcept;
  // Feeds the current row to the accumulator (NULL values and, with
  // DISTINCT, values already met are skipped; COUNT(*) counts every row).
  void AccumulateRow(TnxSqlContext* context);
  // The same with the source's value of the current row already read.
  void AccumulateValue(const Variant& value);
  // The field read per row, nil when none.
  TnxSqlFieldProxy* SourceField() const noexcept { return FSourceField; }
  // The number evaluator read per row, nil when the Variant path reads.
  TnxSqlNumericEval* NumericSource() const noexcept { return FNumericSource.get(); }
  // Prepared, with no source: COUNT(*).
  bool CountsEveryRow() const noexcept {
    return FCounter && !FSourceField && !FSourceExpression && Kind == nxSqlAggCount;
  }
  // The integer 0 while unprepared. COUNT the 64-bit count; AVG of an
  // integer type truncated toward zero (0 without values).
  void GetValue(Variant& value);
  TAggCounter* Counter() const noexcept { return FCounter.get(); }

  void AddToAggregateList(TnxSqlAggregateList& list);
  bool AcceptsArgumentType(TnxFieldType type) const noexcept;
  // A numeric target passes; otherwise the own type must be the target,
  // or both date or time types; else "Type mismatch".
  void CheckResultType(TnxSqlContext* context, TnxFieldType expected);
  // "KIND(" ["DISTINCT "] argument's column name ")".
  std::string GetColumnName(bool qualify);
  // The argument's locale, nil without one.
  const TnxLocaleDescriptor* GetLocale(TnxSqlContext* context);
  // Some column reference of the argument resolves in an enclosing query.
  bool HasOuterArgument(TnxSqlContext* context);

  // --- questions forwarded to the argument (false without one)
  bool DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table);
  bool ReferencesTable(std::string_view tableName);
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName);
  bool DependsOnContext();
  bool Simplify();
  void ResetBinding();
  // True without an argument.
  bool CollectColumnsOfTable(std::string_view tableName, TStringList& names);

  // --- node slots
  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  int32_t GetDecimals(TnxSqlContext* context) override;
  int32_t GetSize(TnxSqlContext* context) override;
  TnxFieldType GetFieldType(TnxSqlContext* context) override;
  // Kind (Integer), DISTINCT (Boolean), argument present (Boolean), the
  // argument. A kind beyond LIST raises 15498.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  // " KIND( ALL arg)", " KIND( DISTINCT arg)" or " KIND(*)".
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;

private:
  // The check both Prepare operations make before a set is created.
  static bool DistinctSupported(TnxFieldType type) noexcept;
  void CreateCounter(const TnxLocaleDescriptor* locale, bool withSet);
  void ReadSource(TnxSqlContext* context, Variant& value);
  // AVG of an integer type: its value is truncated.
  bool TruncatesAvg(TnxSqlContext* context, TnxFieldType sourceType);

  std::unique_ptr<TnxSqlSimpleExpression> FArgument;
  std::unique_ptr<TAggCounter> FCounter;
  TnxSqlFieldProxy* FSourceField = nullptr;
  TnxSqlSimpleExpression* FSourceExpression = nullptr;
  std::unique_ptr<TnxSqlUniqueVariantList> FValuesSeen;
  // COUNT, SUM and AVG of a number expression read in place (see
  // TnxSqlNumericEval); nil where the Variant path reads the source.
  std::unique_ptr<TnxSqlNumericEval> FNumericSource;
  const TnxLocaleDescriptor* FCounterLocale = nullptr;
  bool FTruncatesAvg = false;
};

// The aggregates of a SELECT, linked in enumeration order; the list owns
// none of them. Copies link the same aggregates.
class TnxSqlAggregateList : public TnxSqlNodeList {
  NX_SQL_NODE_CLASS(TnxSqlAggregateList, "TnxSqlAggregateList")
  explicit TnxSqlAggregateList(TnxSqlNode* parent);

  void Add(TnxSqlAggregate* aggregate) { AddUnowned(aggregate); }
  TnxSqlAggregate* GetAggregate(int32_t index) const {
    return static_cast<TnxSqlAggregate*>(GetItem(index));
  }

  // The same operation on every aggregate in list order.
  void PrepareForArguments(TnxSqlContext* context);
  void AccumulateRow(TnxSqlContext* context);
  // After PrepareForArguments: true when every aggregate counts rows or
  // reads a stored number in place (COUNT, SUM, AVG without DISTINCT), for
  // AccumulateStoredRow, which reads the record images without the
  // evaluators' calls; false leaves AccumulateRow.
  bool PlanStoredRows();
  void AccumulateStoredRow(TnxSqlContext* context);
  void ResetCounters();
  void ReleaseCounters() noexcept;

  void Assign(const TnxSqlNode& source) override;

private:
  struct TStoredStep {
    TnxSqlAggregate* Aggregate;
    // Nil for COUNT(*).
    TnxSqlNumericEval* Source;
    const TnxSqlFieldProxy* Field;
    const TnxFieldsDescriptor* Fields;
    int32_t FieldIndex;
    int32_t Offset;
    TnxFieldType Type;
    bool Sums;
  };
  std::vector<TStoredStep> FStoredSteps;
};

// An aggregate as an operand: its current result.
class TnxSqlFacAgg : public TnxSqlFac {
  NX_SQL_NODE_CLASS(TnxSqlFacAgg, "TnxSqlFacAgg")
  using TnxSqlFac::TnxSqlFac;
  std::unique_ptr<TnxSqlAggregate> Aggregate;
  // Takes the aggregate under this factor.
  TnxSqlAggregate* SetAggregate(std::unique_ptr<TnxSqlAggregate> aggregate);

  bool IsAggregateExpression(bool) override { return true; }
  int32_t GetSize(TnxSqlContext* context) override { return Aggregate->GetSize(context); }
  int32_t GetDecimals(TnxSqlContext* context) override { return Aggregate->GetDecimals(context); }
  void ClearChild() override { Aggregate.reset(); }
  void CheckResultType(TnxSqlContext* context, TnxFieldType expected) override {
    Aggregate->CheckResultType(context, expected);
  }
  bool Simplify() override { return Aggregate->Simplify(); }
  bool CollectColumnsOfTable(std::string_view tableName, TStringList& names) override {
    return Aggregate->CollectColumnsOfTable(tableName, names);
  }
  bool DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) override {
    return Aggregate->DependsOnTable(context, table);
  }
  const TnxLocaleDescriptor* GetLocale(TnxSqlContext* context) override {
    return Aggregate->GetLocale(context);
  }
  std::string GetColumnName(bool qualify) override { return Aggregate->GetColumnName(qualify); }
  bool HasCorrelatedSubquery(TnxSqlContext*) override { return false; }
  bool IsRowIndependent(TnxSqlContext*, bool) override { return false; }
  bool ReferencesTable(std::string_view tableName) override {
    return Aggregate->ReferencesTable(tableName);
  }
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override {
    return Aggregate->ReferencesColumn(tableName, columnName);
  }
  bool DependsOnContext() override { return Aggregate->DependsOnContext(); }
  void ResetBinding() override {
    Aggregate->ResetBinding();
    TnxSqlFac::ResetBinding();
  }

protected:
  void ChildValue(TnxSqlContext*, Variant& value) override { Aggregate->GetValue(value); }
  TnxFieldType ChildFieldType(TnxSqlContext* context) override {
    return Aggregate->GetFieldType(context);
  }
  std::u16string ChildSqlText() const override { return Aggregate->GetSqlText(); }
  const TnxSqlNode* Child() const override { return Aggregate.get(); }
  void LoadChild(TnxSqlPSMReader& reader) override;
  void AssignChild(const TnxSqlFac& source) override;
};

}  // namespace nx
