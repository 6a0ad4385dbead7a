// A table expression: the node that stands for a whole query. A joined
// table, a query without join, or a parenthesised table expression,
// followed by UNION and EXCEPT operands; a query without join intersects
// its primaries with INTERSECT. The parser fills these nodes; the set
// operations and the joins are evaluated by the query evaluation, which
// answers here through the parts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nxsqlJoinTableExp.h"
#include "nxsqlNode.h"
#include "nxsqlSelect.h"
#include "nxsqlTableRef.h"

namespace nx {

class TnxSqlNonJoinTableExp;
class TnxSqlNonJoinTableTerm;

// A value appended to a row's hash key: equal keys for values the Variant
// test calls equal (1 and 1.0 alike); NULL has a key of its own.
void nxSqlAppendValueKey(std::string& key, const Variant& value);

// SELECT ..., '(' non-join expression ')', or TABLE '(' routine call ')'.
class TnxSqlNonJoinTablePrimary : public TnxSqlNode {
  NX_SQL_NODE_CLASS(TnxSqlNonJoinTablePrimary, "TnxSqlNonJoinTablePrimary")
  using TnxSqlNode::TnxSqlNode;
  ~TnxSqlNonJoinTablePrimary() override;

  // ALL after the INTERSECT that brings this primary.
  bool All = false;

  TnxSqlRootNode* RoutineCall() const noexcept { return FRoutineCall.get(); }
  TnxSqlSELECT* Select() const noexcept { return FSelect.get(); }
  TnxSqlNonJoinTableExp* Nested() const noexcept { return FNested.get(); }
  // Each takes its node under the primary.
  TnxSqlRootNode* SetRoutineCall(std::unique_ptr<TnxSqlRootNode> call);
  TnxSqlSELECT* SetSelect(std::unique_ptr<TnxSqlSELECT> select);
  TnxSqlNonJoinTableExp* SetNested(std::unique_ptr<TnxSqlNonJoinTableExp> nested);

  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // Nested, SELECT, routine call (each optional), then ALL.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  // The primary, then SELECT, nested, routine call.
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;

  bool ReferencesTable(std::string_view tableName);
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName);
  bool DependsOnContext();

  // The rows, owned by the SELECT (or the nested term).
  TnxSqlTableProxy* OpenResult(TnxSqlContext* context, bool execute);
  TnxSqlFieldProxy* FindColumn(TnxSqlContext* context, std::string_view qualifier,
                               std::string_view columnName);
  // The result field that carries Field, a field of a table inside.
  TnxSqlFieldProxy* FindResultField(TnxSqlContext* context, const TnxSqlFieldProxy* field);
  // A table of the SELECT's FROM list by alias or name.
  TnxSqlTableProxy* FindTableProxy(TnxSqlContext* context, TnxSqlNode* owner,
                                   std::string_view name);
  // The SELECT's result made current (rows only with Execute), and the
  // nested expression's.
  void Materialize(TnxSqlContext* context, bool execute);
  // The SELECT (or the nested expression) reads a column of an enclosing
  // query; binds.
  bool IsCorrelated(TnxSqlContext* context);
  void Unprepare();

private:
  std::unique_ptr<TnxSqlRootNode> FRoutineCall;
  std::unique_ptr<TnxSqlSELECT> FSelect;
  std::unique_ptr<TnxSqlNonJoinTableExp> FNested;
};

// A primary and its INTERSECT operands; as an operand of a table
// expression also its UNION/EXCEPT and ALL flags.
class TnxSqlNonJoinTableTerm : public TnxSqlNode {
  NX_SQL_NODE_CLASS(TnxSqlNonJoinTableTerm, "TnxSqlNonJoinTableTerm")
  using TnxSqlNode::TnxSqlNode;
  ~TnxSqlNonJoinTableTerm() override;

  bool All = false;
  // 0 UNION, 1 EXCEPT.
  uint8_t Except = 0;

  TnxSqlNonJoinTablePrimary* Primary() const noexcept { return FPrimary.get(); }
  TnxSqlNonJoinTablePrimary* SetPrimary(std::unique_ptr<TnxSqlNonJoinTablePrimary> primary);
  // Appends an INTERSECT operand with its ALL flag.
  void AddIntersect(std::unique_ptr<TnxSqlNonJoinTablePrimary> primary, bool all);
  int32_t OperandCount() const noexcept { return int32_t(FOperands.size()); }
  TnxSqlNonJoinTablePrimary* Operand(int32_t index) const {
    return FOperands.at(size_t(index)).get();
  }

  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // Primary, ALL, EXCEPT (Integer), operand count, operands.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;

  bool ReferencesTable(std::string_view tableName);
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName);
  bool DependsOnContext();

  // The first primary's rows, or the INTERSECT result (held by the term,
  // rebuilt into the same proxy by each run).
  TnxSqlTableProxy* OpenResult(TnxSqlContext* context);
  // A new table of the rows common to the primaries; the caller owns it.
  std::unique_ptr<TnxSqlTableProxy> EvaluateIntersect(TnxSqlContext* context);
  TnxSqlFieldProxy* FindColumn(TnxSqlContext* context, std::string_view qualifier,
                               std::string_view columnName);
  // The first primary's answers (mapped to the INTERSECT result).
  TnxSqlFieldProxy* FindResultField(TnxSqlContext* context, const TnxSqlFieldProxy* field);
  TnxSqlTableProxy* FindTableProxy(TnxSqlContext* context, TnxSqlNode* owner,
                                   std::string_view name);
  void Materialize(TnxSqlContext* context, bool execute);
  // Some primary does.
  bool IsCorrelated(TnxSqlContext* context);
  void Unprepare();

private:
  std::unique_ptr<TnxSqlNonJoinTablePrimary> FPrimary;
  std::vector<std::unique_ptr<TnxSqlNonJoinTablePrimary>> FOperands;
  TnxSqlTableProxyLink FResult;
  uint64_t FResultRun = 0;
};

class TnxSqlNonJoinTableExp : public TnxSqlNode {
  NX_SQL_NODE_CLASS(TnxSqlNonJoinTableExp, "TnxSqlNonJoinTableExp")
  using TnxSqlNode::TnxSqlNode;
  ~TnxSqlNonJoinTableExp() override;

  TnxSqlNonJoinTableTerm* Term() const noexcept { return FTerm.get(); }
  TnxSqlNonJoinTableTerm* SetTerm(std::unique_ptr<TnxSqlNonJoinTableTerm> term);

  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;

private:
  std::unique_ptr<TnxSqlNonJoinTableTerm> FTerm;
};

class TnxSqlTableExp : public TnxSqlRootNode {
  NX_SQL_NODE_CLASS(TnxSqlTableExp, "TnxSqlTableExp")
  using TnxSqlRootNode::TnxSqlRootNode;
  ~TnxSqlTableExp() override;

  // Exactly one of the three is set; it is the first operand of the set
  // operations.
  TnxSqlJoinTableExp* Join() const noexcept { return FJoin.get(); }
  TnxSqlNonJoinTableExp* NonJoin() const noexcept { return FNonJoin.get(); }
  TnxSqlTableExp* Nested() const noexcept { return FNested.get(); }
  // Each takes its node under the table expression.
  TnxSqlJoinTableExp* SetJoin(std::unique_ptr<TnxSqlJoinTableExp> join);
  // The join, handed over (re-parented by whoever takes it).
  std::unique_ptr<TnxSqlJoinTableExp> TakeJoin() noexcept;
  TnxSqlNonJoinTableExp* SetNonJoin(std::unique_ptr<TnxSqlNonJoinTableExp> nonJoin);
  TnxSqlTableExp* SetNested(std::unique_ptr<TnxSqlTableExp> nested);
  // Appends a UNION (except false) or EXCEPT operand with its ALL flag.
  void AddSetOperation(std::unique_ptr<TnxSqlNonJoinTableTerm> term, bool except, bool all);
  int32_t TermCount() const noexcept { return int32_t(FTerms.size()); }
  TnxSqlNonJoinTableTerm* Term(int32_t index) const { return FTerms.at(size_t(index)).get(); }
  // The SELECT of a query without join, parentheses or set operations.
  TnxSqlSELECT* SimpleSelect() const;

  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // Join, non-join, nested (each behind a presence byte), term count,
  // terms.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  // The node, then nested, join, non-join, terms.
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;

  // The parts bind themselves when first asked.
  void Prepare(bool, TnxSqlContext*) override {}
  // A plain SELECT runs as itself, a join hands over its fresh result;
  // set operations hand over their combined table's cursor.
  TnxResult Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                    int32_t& rowsRead, int32_t& rowsAffected) override;
  // The rows as a table owned by the expression or its parts; a set
  // operation's result is held here and rebuilt into the same proxy by
  // each run.
  TnxSqlTableProxy* OpenResult(TnxSqlContext* context, bool execute);
  // A new table of the UNION and EXCEPT result; the caller owns it.
  std::unique_ptr<TnxSqlTableProxy> EvaluateSetOperations(TnxSqlContext* context);
  // Column lookups of a derived table (qualified by a table inside it).
  TnxSqlFieldProxy* FindColumn(TnxSqlContext* context, std::string_view qualifier,
                               std::string_view columnName);
  TnxSqlTableProxy* FindTableProxy(TnxSqlContext* context, TnxSqlNode* owner,
                                   std::string_view name);
  // The result field that carries Field, a field of a table inside the
  // expression (what FindColumn answers for a qualified column); with set
  // operations the combined result's field at that column's position; nil
  // when no result column carries it.
  TnxSqlFieldProxy* FindResultField(TnxSqlContext* context, const TnxSqlFieldProxy* field);
  // Binds the parts for the SELECT that reads the expression as a derived
  // table and makes their results current (rows only with Execute): the
  // nested expression, the join, the first operand and each term.
  void Materialize(TnxSqlContext* context, bool execute);
  // Some operand reads a column of an enclosing query: its rows serve one
  // outer row only. Binds the operands.
  bool IsCorrelated(TnxSqlContext* context);
  bool UsesTemporaryTable() const;
  bool OwnsTableProxy(const TnxSqlTableProxy* proxy) const noexcept;
  // The part is a join of that kind (FULL; LEFT or RIGHT) and no set
  // operation follows it; the join is handed out, nil otherwise.
  bool GetFullOuterJoin(TnxSqlJoinTableExp*& join) const noexcept;
  bool GetOuterJoin(TnxSqlJoinTableExp*& join) const noexcept;
  // A lone SELECT (no INTERSECT) that names an INTO table.
  bool HasIntoTarget() const;
  // UNIQUE: the rows (executed) have no duplicates, text compared with
  // case.
  bool IsUnique(TnxSqlContext* context);
  // A qualified star over a table inside a joined table: see the join's.
  TnxSqlTableProxy* GetColumnsOfTable(TnxSqlContext* context, std::string_view name,
                                      std::vector<std::string>& names);
  // Only a plain SELECT can be a filter.
  bool CanBeFilter() const override;
  void PrepareFilter(TnxSqlContext* context) override;
  // "Set operations are not supported in this context", "Only simple
  // SELECTs are supported in SQL filters", "Only SELECT is allowed in SQL
  // filter expressions".
  TnxSqlTruth EvaluateFilter(TnxSqlContext* context) override;
  void GetFilterValue(TnxSqlContext* context, Variant& value) override;
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  bool DependsOnContext() override;
  bool Simplify() override;
  void Unprepare() override;

private:
  // The SELECT a filter reads, after the checks of EvaluateFilter.
  TnxSqlSELECT& FilterSelect() const;

  std::unique_ptr<TnxSqlJoinTableExp> FJoin;
  std::unique_ptr<TnxSqlNonJoinTableExp> FNonJoin;
  std::unique_ptr<TnxSqlTableExp> FNested;
  std::vector<std::unique_ptr<TnxSqlNonJoinTableTerm>> FTerms;
  // Leading operands (the first, then the terms) that Simplify found
  // with nothing left to rewrite.
  int32_t FSettledOperands = 0;
  TnxSqlTableProxyLink FResult;
  uint64_t FResultRun = 0;
};

}  // namespace nx
