// A joined table: left [NATURAL] [INNER | LEFT | RIGHT | FULL [OUTER]] JOIN
// right [ON condition | USING (columns)], or left CROSS JOIN right, and
// the column names of a USING clause. The parser fills the nodes; binding,
// column resolution and materialisation through the row builder come with
// the query evaluation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <vector>

#include "nxsqlColumns.h"
#include "nxsqlNode.h"
#include "nxsqlRowBuilder.h"
#include "nxsqlTableRef.h"

namespace nx {

class TnxSqlCondExp;
class TnxSqlContext;
class TnxSqlFieldProxy;
class TnxSqlRowBuilder;
class TnxSqlSELECT;
class TnxSqlSimpleExpression;
class TnxSqlTableProxy;

using TnxSqlJoinKind = uint8_t;
inline constexpr TnxSqlJoinKind nxSqlJoinCross = 0;
inline constexpr TnxSqlJoinKind nxSqlJoinInner = 1;
inline constexpr TnxSqlJoinKind nxSqlJoinLeftOuter = 2;
inline constexpr TnxSqlJoinKind nxSqlJoinRightOuter = 3;
inline constexpr TnxSqlJoinKind nxSqlJoinFullOuter = 4;

class TnxSqlUsingItem : public TnxSqlNode {
  NX_SQL_NODE_CLASS(TnxSqlUsingItem, "TnxSqlUsingItem")
  using TnxSqlNode::TnxSqlNode;

  std::string GetName() const { return FName.Get(); }
  // A different name (exact comparison) is stored and drops the token.
  void SetName(std::string_view name) { FName.Set(name); }
  void SetNameToken(PTokenEntry token) { FName.SetToken(token); }

  void Assign(const TnxSqlNode& source) override;
  // Names equal ignoring case.
  bool Equals(const TnxSqlNode* other) const override;
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;

private:
  TnxSqlName FName;
};

class TnxSqlUsingList : public TnxSqlNodeList {
  NX_SQL_NODE_CLASS(TnxSqlUsingList, "TnxSqlUsingList")
  using TnxSqlNodeList::TnxSqlNodeList;

  TnxSqlUsingItem* Item(int32_t index) const {
    return static_cast<TnxSqlUsingItem*>(GetItem(index));
  }
  // An item of that name, ignoring case.
  bool Contains(std::string_view name) const;

protected:
  bool AcceptsItem(const TnxSqlNode& node) const override {
    return dynamic_cast<const TnxSqlUsingItem*>(&node) != nullptr;
  }
};

class TnxSqlJoinTableExp : public TnxSqlLockNode {
  NX_SQL_NODE_CLASS(TnxSqlJoinTableExp, "TnxSqlJoinTableExp")
  explicit TnxSqlJoinTableExp(TnxSqlNode* parent);
  ~TnxSqlJoinTableExp() override;
  TnxSqlJoinTableExp* AsJoinTableExp() noexcept override { return this; }

  TnxSqlJoinKind Kind = nxSqlJoinInner;
  bool Natural = false;

  TnxSqlTableRef* LeftTableRef() const noexcept { return FLeft.get(); }
  TnxSqlTableRef* RightTableRef() const noexcept { return FRight.get(); }
  TnxSqlCondExp* OnCondition() const noexcept { return FOn.get(); }
  TnxSqlUsingList* UsingList() const noexcept { return FUsing.get(); }
  // Each takes its node under the join.
  TnxSqlTableRef* SetLeftTableRef(std::unique_ptr<TnxSqlTableRef> tableRef);
  TnxSqlTableRef* SetRightTableRef(std::unique_ptr<TnxSqlTableRef> tableRef);
  TnxSqlCondExp* SetOnCondition(std::unique_ptr<TnxSqlCondExp> condition);
  TnxSqlUsingList* SetUsingList(std::unique_ptr<TnxSqlUsingList> list);

  // Clears the join, then copies kind and natural and clones the parts.
  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  // Kind (Integer), natural, left, right, ON and USING (each behind a
  // presence byte).
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  // The join, then left, right, ON, USING.
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;

  bool ReferencesTable(std::string_view tableName);
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName);
  bool DependsOnContext();
  bool UsesTemporaryTable() const;
  bool OwnsTableProxy(const TnxSqlTableProxy* proxy) const noexcept;
  bool Simplify();

  // --- evaluation
  // Opens both sides and works out the result columns; the clause rules
  // raise here.
  void Bind(TnxSqlContext* context);
  bool IsBound() const noexcept { return FBound; }
  // The ON condition reads a column of an enclosing query; binds.
  bool IsCorrelated(TnxSqlContext* context);
  // The result table; rows only with Execute. A result serves one
  // execution: a later run (or any run of a correlated join) rebuilds it
  // into the same proxy, so fields handed out stay valid.
  TnxSqlTableProxy* Materialize(bool execute, TnxSqlContext* context);
  TnxSqlTableProxy* GetResultTable(TnxSqlContext* context) { return Materialize(true, context); }
  // The result table with no rows yet, for a query that reads the rows as
  // they are made (RowSource); the bind-time checks of a build made.
  TnxSqlTableProxy* OpenUnbuilt(TnxSqlContext* context);
  // The maker of this run's rows for the one-table query reading the
  // result through Reader; nil when they are already in the result or must
  // be stored (large objects, auto-increment numbers, a system table read).
  TnxSqlRowSource* RowSource(TnxSqlContext* context, const TnxSqlTableProxy* reader);
  // A fresh result whose cursor the caller takes over.
  void ExecuteToCursor(TnxSqlContext* context, TnxAbstractCursor*& cursor, int32_t& rowsRead);
  // A column the query around the join looks up: with a qualifier the
  // result's field of that side's column, without one the base field.
  TnxSqlFieldProxy* FindColumn(TnxSqlContext* context, std::string_view qualifier,
                               std::string_view columnName);
  TnxSqlTableProxy* FindTableProxy(TnxSqlContext* context, TnxSqlNode* owner,
                                   std::string_view name);
  // The result's field that carries Field: a side's field, or one of a
  // table inside a derived side mapped through that side's result first
  // (the join is materialised with execution); nil when none does.
  TnxSqlFieldProxy* FindResultFieldFor(const TnxSqlFieldProxy* field, TnxSqlContext* context);
  // Some table reference of the statement (sub-queries included) reads a
  // virtual system table: copies out of the join's result then copy
  // values. Worked out once per binding.
  bool ReferencesSystemTable();
  bool DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table);
  // A qualified star over a table of the join: the names of that table's
  // result columns, and the result; nil when no table of the join (or of a
  // join inside it) has the name.
  TnxSqlTableProxy* GetColumnsOfTable(TnxSqlContext* context, std::string_view name,
                                      std::vector<std::string>& names);
  // Not NATURAL and both sides have the column.
  bool HasColumnOnBothSides(std::string_view name) const;
  void Unprepare();
  // Answers the ON condition's column references.
  TnxSqlFieldProxy* ResolveColumn(TnxSqlContext* context, bool inAggregate,
                                  std::string_view tableName, std::string_view columnName,
                                  std::string_view positionText, TnxSqlFieldRef* fieldRef,
                                  uint8_t level, bool& isOuter, bool raiseIfMissing) override;
  // The result column names in order (after Bind).
  std::vector<std::string> ColumnNames() const;

private:
  // One result column: a side's field, or the COALESCE of a FULL join's
  // merged column (which notes both fields).
  struct TColumn {
    std::string Name;
    TnxSqlFieldProxy* Field = nullptr;
    std::unique_ptr<TnxSqlSimpleExpression> Expression;
    TnxSqlFieldProxy* Left = nullptr;
    TnxSqlFieldProxy* Right = nullptr;
    bool Merged = false;
  };

  void Clear() noexcept;
  void DoUnprepare();
  static void CloseRequested(TnxSqlTableProxy& table, void* data);
  TnxSqlTableProxy* OpenSide(TnxSqlContext* context, TnxSqlTableRef& ref, TnxSqlTableProxyLink& link);
  int32_t FindColumnEntry(std::string_view name) const;
  void AddColumn(std::string name, TnxSqlFieldProxy* field);
  // The equality of a merged column pair, added to the generated term.
  void AddMergedPair(TnxSqlContext* context, TnxSqlFieldProxy& left, TnxSqlFieldProxy& right);
  void BindNatural(TnxSqlContext* context);
  void BindUsing(TnxSqlContext* context);
  void BindOn(TnxSqlContext* context);
  void AppendRemaining(bool numberClashes);
  void BuildResult(bool execute, TnxSqlContext* context);
  // Derived sides answer for this run.
  void ReopenSides(TnxSqlContext* context);
  // An unqualified selection column that both sides have.
  void CheckSelectionAmbiguity();
  // Runs the join into the result, or into Sink with the result's record
  // buffer holding each row (left unfilled when Bare: the sink reads the
  // sides' fields).
  void RunBuilder(TnxSqlContext* context, TnxSqlRowSink* sink, bool bare = false);
  bool BuiltForRun(TnxSqlContext* context) const;
  class TSource : public TnxSqlRowSource {
  public:
    explicit TSource(TnxSqlJoinTableExp& join) : FJoin(join) {}
    void StreamRows(TnxSqlContext* context, TnxSqlRowSink& sink) override;
    void FillRows(TnxSqlContext* context) override;
    TnxSqlFieldProxy* MadeFrom(const TnxSqlFieldProxy& field) override;

  private:
    TnxSqlJoinTableExp& FJoin;
  };
  TSource FSource{*this};
  TnxSqlSELECT* OwningSelect() const;
  // The result field of the column entry that is (or partners) Field.
  TnxSqlFieldProxy* ResultFieldFor(const TnxSqlFieldProxy* field);

  std::unique_ptr<TnxSqlTableRef> FLeft;
  std::unique_ptr<TnxSqlTableRef> FRight;
  std::unique_ptr<TnxSqlCondExp> FOn;
  std::unique_ptr<TnxSqlUsingList> FUsing;

  bool FBound = false;
  TnxSqlTableProxyLink FLeftTable;
  TnxSqlTableProxyLink FRightTable;
  std::vector<TColumn> FColumns;
  std::unique_ptr<TnxSqlCondExp> FGenerated;
  std::unique_ptr<TnxSqlRowBuilder> FBuilder;
  TnxSqlTableProxyLink FResult;
  bool FBuiltByExecution = false;
  uint64_t FResultRun = 0;
  bool FResolvedThroughParent = false;
  bool FBinding = false;
  bool FUsesSystemTable = false;
  bool FSystemTableKnown = false;
};

// The record copier's question of a source table's owner node: a join
// whose statement reads a virtual system table.
bool nxSqlJoinReadsSystemTable(const TnxSqlNode& owner);

}  // namespace nx
