// Search conditions as a three-level tree: a TnxSqlCondExp is a list of
// OR-terms, each TnxSqlCondTerm a list of AND-factors, each
// TnxSqlCondFactor an optional NOT over one predicate (nxsqlCP.h). The
// three evaluate with SQL's three-valued logic, fold constant parts once,
// rewrite themselves for the planner (duplicates, BETWEEN splitting,
// flattening of parenthesised conditions, OR factoring, implied relations)
// and answer the planner's questions (tables depended on, key relations,
// join columns, the nesting level each factor can be evaluated at).
//
// A condition read as a value (a CASE result, a parenthesised condition in
// an expression) is TRUE, FALSE or NULL for unknown.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Classes.h"
#include "Variant.h"
#include "nxsqlCP.h"
#include "nxsqlFac.h"
#include "nxsqlNode.h"
#include "nxsqlSimpleExpression.h"

namespace nx {

class TnxLocaleDescriptor;
class TnxSqlCondExp;
class TnxSqlCondTerm;
class TnxSqlFieldProxy;
class TnxSqlTableProxy;

// Whether implied relations may be derived for a table: the owner of a
// filtering condition (a SELECT with tables on the optional side of an
// outer join) answers.
class InxSqlDerivationPolicy {
public:
  // True when no relation on the table (a correlation name) may be derived.
  virtual bool RefusesDerivation(std::string_view tableName) = 0;

protected:
  ~InxSqlDerivationPolicy() = default;
};

// The count itself: read inline, as plans made from conditions check it
// per row.
extern constinit std::atomic<uint64_t> gnxSqlConditionChanges;
// Counts the changes made through their methods to every condition's
// terms, factors, predicates, fixed truths and levels.
inline uint64_t nxSqlConditionChanges() noexcept {
  return gnxSqlConditionChanges.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------- factor

class TnxSqlCondFactor : public TnxSqlExprNode {
  NX_SQL_NODE_CLASS(TnxSqlCondFactor, "TnxSqlCondFactor")
  using TnxSqlExprNode::TnxSqlExprNode;
  ~TnxSqlCondFactor() override;

  bool Negated = false;
  std::unique_ptr<TnxSqlCP> Predicate;
  TnxSqlCP* SetPredicate(std::unique_ptr<TnxSqlCP> predicate);
  // The predicate as a simple comparison, else nil (also for none).
  TnxSqlCPSimple* SimplePredicate() const noexcept {
    return Predicate ? Predicate->AsSimple() : nullptr;
  }

  // --- truth and value
  TnxSqlTruth GetTruthValue(TnxSqlContext* context) {
    // A row-dependent factor, as most are: the predicate's truth with NOT.
    if (FFixedTruth == 0 && FConstancyKnown && !FIsConstant) [[likely]] {
      const TnxSqlTruth truth = Predicate->EvaluateTruth(context);
      return truth == nxSqlTruthUnknown ? truth
                                        : nxSqlBoolToTruth(truth == nxSqlTruthTrue, Negated);
    }
    return FixedOrConstantTruth(context);
  }
  // Without NOT the predicate's value (a bare expression's own value);
  // with NOT the truth as TRUE, FALSE or NULL.
  void GetValue(TnxSqlContext* context, Variant& value);
  bool IsTruthValued(TnxSqlContext* context);
  void CheckResultType(TnxSqlContext* context, TnxFieldType required);

  // --- levels and fixed truths (the key-range scan)
  int32_t Level = 0;
  // Stood before the parenthesised OR that factoring copied it beside: a
  // condition that shares it among all its terms tests it first, as the
  // text did. Neither saved nor compared.
  bool PrecededOr = false;
  TnxSqlTruth FixedTruth() const noexcept { return FFixedTruth; }
  void SetFixedTrue();
  void SetFixedFalse();
  void ClearFixedTruth();
  // A row-independent factor whose truth is TRUE or FALSE is fixed to it
  // once; unknown stays evaluated.
  void Prepare(TnxSqlContext* context);

  // --- planner
  // The predicate's relation; refused when the value reads Table itself;
  // a negated factor negates the operator.
  bool GetKeyRelation(TnxSqlContext* context, TnxSqlTableProxy* table, bool resolve,
                      bool& nullRelation, bool& exact, TnxSqlNode*& value, TnxSqlRelOp& op,
                      TnxSqlFieldProxy*& field);
  bool GetJoinColumns(TnxSqlContext* context, TnxSqlTableProxy* table, bool resolve,
                      TnxSqlFieldProxy*& field, TnxSqlFieldProxy*& otherField,
                      TnxSqlTableProxy* otherTable);
  // False when the predicate raises.
  bool GetFilterField(TnxSqlContext* context, TnxSqlTableProxy* table, std::string& fieldName);
  bool SetColumnName(std::string_view tableName, std::string_view columnName);
  bool IsColumnFilter(TnxSqlContext* context, TnxSqlTableProxy* table);
  bool RejectsNullsOf(std::string_view tableName);
  bool IsSelfCorrelatedEquality(std::string_view tableName);
  bool DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table);
  bool ReferencesTable(std::string_view tableName);
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName);
  bool DependsOnContext();
  bool UsesOuterReference(TnxSqlContext* context);
  bool IsRowIndependent(TnxSqlContext* context, bool columnsAllowed);
  bool IsValidCheckCondition();
  bool CollectColumnsOfTable(std::string_view tableName, TStringList& names);
  const TnxLocaleDescriptor* GetLocale(TnxSqlContext* context);
  std::string GetColumnName(bool qualify);
  void ResetBinding();
  void PrepareFilter(TnxSqlContext* context);
  // One rewrite step: unwrapping a parenthesised single factor, the
  // predicate's own, pushing NOT into a comparison.
  bool Simplify();

  // --- node
  void CheckConstant(TnxSqlContext* context) override;
  bool IsAggregateExpression(bool strict) override;
  int32_t GetDecimals(TnxSqlContext* context) override;
  int32_t GetSize(TnxSqlContext* context) override;
  TnxFieldType GetFieldType(TnxSqlContext* context) override;
  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // NOT (Integer 0/1), the predicate (node).
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;

private:
  // GetTruthValue of a fixed factor, a constant one, or one whose
  // constancy is not known yet.
  TnxSqlTruth FixedOrConstantTruth(TnxSqlContext* context);
  void SetFixed(TnxSqlTruth truth);
  TnxSqlTruth FFixedTruth = 0;
  TnxSqlTruth FCachedTruth = nxSqlTruthUnknown;
  Variant FCachedValue;
};

// ------------------------------------------------------------------ term

class TnxSqlCondTerm final : public TnxSqlExprNode {
  NX_SQL_NODE_CLASS(TnxSqlCondTerm, "TnxSqlCondTerm")
  using TnxSqlExprNode::TnxSqlExprNode;
  ~TnxSqlCondTerm() override;

  TnxSqlCondFactor* AddFactor(std::unique_ptr<TnxSqlCondFactor> factor);
  TnxSqlCondFactor* InsertFactor(int32_t index, std::unique_ptr<TnxSqlCondFactor> factor);
  int32_t GetFactorCount() const noexcept { return int32_t(FFactors.size()); }
  TnxSqlCondFactor* GetFactor(int32_t index) const { return FFactors.at(size_t(index)).get(); }
  // Out of the term without freeing; "Factor not found" when absent.
  std::unique_ptr<TnxSqlCondFactor> RemoveFactor(TnxSqlCondFactor* factor);
  void Clear() noexcept;

  TnxSqlTruth EvaluateTruth(TnxSqlContext* context);
  // Over the factors whose level is at least Level (none: TRUE).
  TnxSqlTruth EvaluateTruthFromLevel(int32_t level, TnxSqlContext* context);
  void GetValue(TnxSqlContext* context, Variant& value);
  bool IsTruthValued(TnxSqlContext* context);
  void CheckResultType(TnxSqlContext* context, TnxFieldType required);
  // Each factor's level: the lowest index in Tables of a table its
  // predicate depends on, the count when none.
  void AssignLevels(TnxSqlContext* context, const std::vector<TnxSqlTableProxy*>& tables);
  TnxSqlTruth FixedTruth() const noexcept { return FFixedTruth; }
  // The first factor's fixed truth when every factor has that one, else 0.
  void RecomputeFixedTruth();
  // Factors implied by the comparisons of the term (a.x = b.y AND b.y = 5
  // gains a.x = 5); true when some were added. Only in a term of a
  // condition that filters rows.
  bool DeriveImpliedRelations();
  bool Simplify();

  bool DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table);
  bool ReferencesTable(std::string_view tableName);
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName);
  bool DependsOnContext();
  bool UsesOuterReference(TnxSqlContext* context);
  bool IsRowIndependent(TnxSqlContext* context, bool columnsAllowed);
  bool IsValidCheckCondition();
  bool CollectColumnsOfTable(std::string_view tableName, TStringList& names);
  const TnxLocaleDescriptor* GetLocale(TnxSqlContext* context);
  std::string GetColumnName(bool qualify);
  void ResetBinding();
  void PrepareFilter(TnxSqlContext* context);

  void CheckConstant(TnxSqlContext* context) override;
  bool IsAggregateExpression(bool strict) override;
  int32_t GetDecimals(TnxSqlContext* context) override;
  int32_t GetSize(TnxSqlContext* context) override;
  TnxFieldType GetFieldType(TnxSqlContext* context) override;
  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // Factor count (Integer), each factor (node).
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;

  const TnxSqlChildList<TnxSqlCondFactor>& Factors() const noexcept {
    return FFactors;
  }

private:
  friend class TnxSqlCondExp;
  // Past this many factors a term keeps its duplicates and derives no
  // implied relations: both compare every pair on every step.
  static constexpr size_t MaxComparedFactors = 64;
  bool RemoveDuplicateFactor();
  // The owning condition when it filters rows, else nil.
  TnxSqlCondExp* FilteringOwner() const;

  TnxSqlChildList<TnxSqlCondFactor> FFactors;
  TnxSqlSimplifyMark FSimplifyMark;
  TnxSqlTruth FFixedTruth = 0;
  TnxSqlTruth FCachedTruth = nxSqlTruthUnknown;
  Variant FCachedValue;
};

// ------------------------------------------------------------- condition

class TnxSqlCondExp : public TnxSqlExprNode {
  NX_SQL_NODE_CLASS(TnxSqlCondExp, "TnxSqlCondExp")
  using TnxSqlExprNode::TnxSqlExprNode;
  ~TnxSqlCondExp() override;

  // More terms than this and Simplify rewrites nothing.
  static constexpr int32_t MaxSimplifiedTerms = 30;

  TnxSqlCondTerm* AddTerm(std::unique_ptr<TnxSqlCondTerm> term);
  int32_t GetTermCount() const noexcept { return int32_t(FTerms.size()); }
  TnxSqlCondTerm* GetTerm(int32_t index) const { return FTerms.at(size_t(index)).get(); }
  void Clear() noexcept;
  // The value expression this condition only passes on: one term of one
  // factor without NOT, a predicate without an operator, none of them
  // constant (a constant layer answers its cached value); else nil.
  TnxSqlSimpleExpression* BareValue(TnxSqlContext* context);
  // The factor whose truth EvaluateTruth answers as it is: one term of one
  // factor, neither the condition nor the term constant (known so) or
  // fixed; else nil. It stands while nxSqlConditionChanges() answers as
  // it did when it was asked.
  TnxSqlCondFactor* SoleFactor() const noexcept;

  // The condition decides which rows pass (WHERE, ON, HAVING): its direct
  // terms may gain implied relations. The policy (may be nil) refuses
  // tables.
  void SetFiltersRows(bool value, InxSqlDerivationPolicy* policy = nullptr) noexcept {
    FFiltersRows = value;
    FDerivationPolicy = policy;
  }
  bool FiltersRows() const noexcept { return FFiltersRows; }
  InxSqlDerivationPolicy* DerivationPolicy() const noexcept { return FDerivationPolicy; }

  TnxSqlTruth EvaluateTruth(TnxSqlContext* context);
  TnxSqlTruth EvaluateTruthFromLevel(int32_t level, TnxSqlContext* context);
  // One predicate, a bound comparison of a stored number field of Table
  // with a constant (NOT allowed): EvaluateTruth's answer as a test of a
  // record's bytes; false for every other condition.
  bool GetStoredNumberTest(TnxSqlContext* context, const TnxSqlTableProxy* table,
                           TnxSqlStoredNumberTest& test);
  // TRUE, FALSE or NULL; a condition of one plain expression gives that
  // expression's value.
  void GetValue(TnxSqlContext* context, Variant& value);
  bool IsTruthValued(TnxSqlContext* context);
  void CheckResultType(TnxSqlContext* context, TnxFieldType required);
  // One rewrite step; the caller repeats while it answers true.
  bool Simplify();

  bool DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table);
  bool ReferencesTable(std::string_view tableName);
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName);
  bool DependsOnContext();
  bool IsValidCheckCondition();
  bool IsRowIndependent(TnxSqlContext* context, bool columnsAllowed);
  bool CollectColumnsOfTable(std::string_view tableName, TStringList& names);
  void ResetBinding();
  void PrepareFilter(TnxSqlContext* context);
  void AssignLevels(TnxSqlContext* context, const std::vector<TnxSqlTableProxy*>& tables);
  const TnxLocaleDescriptor* GetLocale(TnxSqlContext* context);
  std::string GetColumnName(bool qualify);

  // Single-term questions of the query rewrites (false with other than
  // one term).
  bool UsesOuterReference(TnxSqlContext* context);
  // A factor tableName.varColumn = other (or reversed), other a lone
  // column; its name.
  bool FindColumnEquality(std::string_view tableName, std::string_view varColumnName,
                          std::string& otherColumnName);
  // A non-negated IN (SELECT ...) factor over one table, tested column
  // qualified with Alias or unqualified.
  bool FindInSubqueryLink(std::string_view alias, TnxSqlCondFactor*& factor,
                          TnxSqlInSubqueryLink& link);
  // The one CONTAINS predicate of a one-term condition, nil when none;
  // CONTAINS combined with OR or AND raises.
  TnxSqlCP* GetContainsPredicate();

  void CheckConstant(TnxSqlContext* context) override;
  bool IsAggregateExpression(bool strict) override;
  int32_t GetDecimals(TnxSqlContext* context) override;
  int32_t GetSize(TnxSqlContext* context) override;
  TnxFieldType GetFieldType(TnxSqlContext* context) override;
  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // Term count (Integer), each term (node).
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;

  const TnxSqlChildList<TnxSqlCondTerm>& Terms() const noexcept { return FTerms; }

private:
  bool RemoveDuplicateTerm();

  // Factors equal in every term (copies left by OR factoring) are tested
  // once per row: those that preceded the OR first, then each term's own
  // factors, then the rest. (P AND M1 AND S) OR (P AND M2 AND S) is
  // P AND (M1 OR M2) AND S in three-valued logic too, so the truth is the
  // same, and no factor runs more often than in the unfactored text.
  struct TFactorStamp {
    const TnxSqlCondFactor* Factor;
    const TnxSqlCP* Predicate;
    int32_t Level;
    TnxSqlTruth Fixed;
    bool Negated;
    bool operator==(const TFactorStamp&) const = default;
  };
  struct TSharedPlan {
    std::vector<TFactorStamp> Stamps;  // every factor of every term, as planned
    // The shared factors and every copy of them: the only ones whose NOT,
    // level or predicate the plan relies on (the others are asked as they
    // are when the row is tested).
    std::vector<TFactorStamp> SharedStamps;
    std::vector<TnxSqlCondFactor*> Leading, Trailing;
    std::vector<std::vector<TnxSqlCondFactor*>> Own;  // per term, in order
    bool Shared = false;
    // The count of condition changes when Stamps last matched.
    uint64_t Changes = 0;
  };
  void StampFactors(std::vector<TFactorStamp>& stamps) const;
  // Whether the factors are still as Stamps recorded them.
  bool StampsMatch(const std::vector<TFactorStamp>& stamps) const noexcept;
  // The fields a caller may set without a method (NOT, level, predicate)
  // are as the stamps recorded them.
  static bool DirectFieldsMatch(const std::vector<TFactorStamp>& stamps) noexcept;
  // The plan, made again when a factor changed since.
  const TSharedPlan& SharedPlan();
  // SharedPlan past the check that it still stands: kept apart so that
  // the check, made for every row, stays small.
  [[gnu::noinline]] const TSharedPlan& RenewSharedPlan(uint64_t changes);
  TnxSqlTruth EvaluateTerms(int32_t level, TnxSqlContext* context);
  // EvaluateTerms past its one-predicate case; kept apart so that the
  // common case's frame stays small.
  [[gnu::noinline]] TnxSqlTruth EvaluateTermList(int32_t level, TnxSqlContext* context);

  std::unique_ptr<TSharedPlan> FSharedPlan;
  std::vector<TFactorStamp> FStampScratch;
  // EvaluateTruth once the count of changes moved: SoleFactor is asked
  // again after the evaluation.
  [[gnu::noinline]] TnxSqlTruth EvaluateTruthFindingSole(TnxSqlContext* context);
  // SoleFactor after the last evaluation and the count of changes it was
  // asked at: while the count stands, EvaluateTruth asks the factor alone
  // (or the terms, without asking again, when there is none).
  TnxSqlCondFactor* FSole = nullptr;
  uint64_t FSoleChanges = 0;
  TnxSqlChildList<TnxSqlCondTerm> FTerms;
  TnxSqlTruth FCachedTruth = nxSqlTruthUnknown;
  Variant FCachedValue;
  bool FFiltersRows = false;
  InxSqlDerivationPolicy* FDerivationPolicy = nullptr;
};

// ------------------------------------------------- condition as operand

// ( condition ) inside a value expression.
class TnxSqlFacCond : public TnxSqlFac {
  NX_SQL_NODE_CLASS(TnxSqlFacCond, "TnxSqlFacCond")
  using TnxSqlFac::TnxSqlFac;
  ~TnxSqlFacCond() override;

  std::unique_ptr<TnxSqlCondExp> Cond;
  TnxSqlCondExp* SetCond(std::unique_ptr<TnxSqlCondExp> cond);
  // The lone bare expression (one term, one factor, no NOT) inside, else
  // nil.
  TnxSqlSimpleExpression* BareExpression() const;
  TnxSqlFacCond* AsFacCond() noexcept override { return this; }

  void CheckConstant(TnxSqlContext* context) override;
  bool IsAggregateExpression(bool strict) override;
  int32_t GetSize(TnxSqlContext* context) override;
  int32_t GetDecimals(TnxSqlContext* context) override;
  void ClearChild() override;
  void CheckResultType(TnxSqlContext* context, TnxFieldType expected) override;
  bool Simplify() override;
  bool CollectColumnsOfTable(std::string_view tableName, TStringList& names) override;
  bool DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table) override;
  const TnxLocaleDescriptor* GetLocale(TnxSqlContext* context) override;
  std::string GetColumnName(bool qualify) override;
  bool HasCorrelatedSubquery(TnxSqlContext* context) override;
  bool IsRowIndependent(TnxSqlContext* context, bool columnsAllowed) override;
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  bool DependsOnContext() override;
  void ResetBinding() override;
  // " (" + the condition + ")", after the sign.
  std::u16string GetSqlText() const override;

protected:
  void ChildValue(TnxSqlContext* context, Variant& value) override;
  TnxFieldType ChildFieldType(TnxSqlContext* context) override;
  std::u16string ChildSqlText() const override;
  const TnxSqlNode* Child() const override;
  void LoadChild(TnxSqlPSMReader& reader) override;
  void AssignChild(const TnxSqlFac& source) override;
};

// --------------------------------------------------------- key relations

// One leading index segment restricted by the condition.
struct TnxSqlKeyRelEntry {
  TnxSqlRelOp Operator = nxSqlRelNone;
  bool SegmentIgnoresCase = false;
  bool IsTextField = false;
  bool SegmentAscending = true;
  // An expression, an IN list or an IN sub-query; owned by its factor.
  TnxSqlNode* Value = nullptr;
  TnxSqlFieldProxy* Field = nullptr;
  bool Exact = true;
  bool NullRelation = false;
  // The other bound of a two-sided range on the last segment.
  TnxSqlCondFactor* SecondSource = nullptr;
  TnxSqlRelOp SecondOperator = nxSqlRelNone;
  TnxSqlNode* SecondValue = nullptr;
  bool SecondExact = true;
};

// The key relation of one table: an index and the relations of its
// leading segments.
class TnxSqlKeyRelation : public TnxObject {
public:
  TnxSqlCondFactor* Source = nullptr;
  std::string IndexName;
  int32_t SegmentCount = 0;
  bool Unique = false;
  // Kept for the row builder.
  int32_t DependencyPosition = 0;
  // Whether the range of a LIKE prefix decides the LIKE, found once when its
  // pattern is written out in the statement (-1: not known).
  mutable int8_t PrefixDecides = -1;

  // A zeroed entry appended; the current one from then on.
  TnxSqlKeyRelEntry& AddEntry();
  int32_t GetEntryCount() const noexcept { return int32_t(FEntries.size()); }
  // "Index out of range" outside 0 .. count - 1.
  TnxSqlKeyRelEntry& GetEntry(int32_t index);
  const TnxSqlKeyRelEntry& GetEntry(int32_t index) const;
  // The last entry is = or IN.
  bool LastEntryIsEquality() const noexcept;
  // That, or the last entry has a second bound.
  bool LastEntryIsClosed() const noexcept;
  // Leading entries with = or IN.
  int32_t CountLeadingEqualities() const noexcept;

private:
  std::vector<TnxSqlKeyRelEntry> FEntries;
};

}  // namespace nx
