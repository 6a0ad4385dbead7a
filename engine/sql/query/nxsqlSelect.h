// The SELECT statement node of one query block (select list,
// FROM, WHERE, GROUP BY, HAVING, ORDER BY, DISTINCT, TOP, INTO) and its
// select-list items.
//
// Binding (Prepare) registers and opens the FROM tables, expands the
// stars, turns the select list into result columns and answers the column
// lookups of the expressions below. Binding, Unprepare and result building
// run inside the node's use bracket; a table's close request (another
// session wants the table dropped or exclusive) unbinds an idle SELECT
// and is refused while the SELECT is in use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Classes.h"
#include "nxsqlCP.h"
#include "nxsqlColumns.h"
#include "nxsqlNode.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlTableRef.h"

namespace nx {

class TnxDataDictionary;
class TnxLocaleDescriptor;
class TnxSqlCondExp;
class TnxSqlContext;
class TnxSqlFieldProxy;
class TnxSqlRowBuilder;
class TnxServerBaseCursor;
class TnxServerTableCursor;
class TnxSqlFieldDefList;
class TnxSqlTableProxy;
struct TnxSqlHeldRows;

// The most tables one query block reads: the row builder's nested loop
// goes one call deeper per table.
inline constexpr int32_t nxSqlMaxQueryTables = 64;

// One select-list item: an expression and its AS name.
class TnxSqlSelection : public TnxSqlColumnDefiner {
  NX_SQL_NODE_CLASS(TnxSqlSelection, "TnxSqlSelection")
  using TnxSqlColumnDefiner::TnxSqlColumnDefiner;
  ~TnxSqlSelection() override;

  TnxSqlSimpleExpression* GetExpression() const noexcept { return FExpression.get(); }
  TnxSqlSimpleExpression* SetExpression(std::unique_ptr<TnxSqlSimpleExpression> expression);
  // The AS name, or nil.
  TnxSqlColumn* GetColumnAlias() const noexcept { return FAlias.get(); }
  TnxSqlColumn* SetColumnAlias(std::unique_ptr<TnxSqlColumn> alias);
  // The result column's name before duplicates are numbered: the AS name,
  // else the expression's column name made an identifier.
  std::string GetResultName() const;
  // A lone column factor whose name is empty: a star (qualified or not).
  bool IsStar() const;
  // The field reference of a lone column factor, else nil.
  TnxSqlFieldRef* GetLoneFieldRef() const;

  // Adds the item's result column to the owning SELECT ("_2", "_3", ...
  // for a name already there).
  void DefineColumn() override;
  // The same, Names holding the owning SELECT's column names so far; the
  // new name joins them.
  void DefineColumn(TnxSqlNameSet& names);
  void Assign(const TnxSqlNode& source) override;
  bool Equals(const TnxSqlNode* other) const override;
  TnxFieldType GetFieldType(TnxSqlContext* context) override;
  int32_t GetSize(TnxSqlContext* context) override;
  int32_t GetDecimals(TnxSqlContext* context) override;
  // The expression (always), then the AS name (optional).
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  // The expression's text, then " AS" and the AS name's text.
  std::u16string GetSqlText() const override;
  // The item, the expression, the AS name.
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;

private:
  std::unique_ptr<TnxSqlSimpleExpression> FExpression;
  std::unique_ptr<TnxSqlColumn> FAlias;
};

// The select list.
class TnxSqlSelectionList : public TnxSqlNodeList {
  NX_SQL_NODE_CLASS(TnxSqlSelectionList, "TnxSqlSelectionList")
  using TnxSqlNodeList::TnxSqlNodeList;

  TnxSqlSelection* GetSelection(int32_t index) const {
    return static_cast<TnxSqlSelection*>(GetItem(index));
  }
  // Removes the item at Index and answers it.
  std::unique_ptr<TnxSqlSelection> Remove(int32_t index);
  bool Simplify();
  // The items' texts after one blank, separated by ", ".
  std::u16string GetSqlText() const override;

protected:
  bool AcceptsItem(const TnxSqlNode& node) const override {
    return dynamic_cast<const TnxSqlSelection*>(&node) != nullptr;
  }
};

class TnxSqlAggregate;

// The SELECT whose rows an aggregate runs over: its own, or, for a
// sub-query in the select list or HAVING of an enclosing one, that one when
// every column of its argument is qualified by a name only the enclosing
// query's FROM list knows (an outer aggregate, as in
// «SELECT (SELECT COUNT(*) FROM u WHERE u.k < SUM(t.a)) FROM t»).
TnxSqlSELECT* nxSqlAggregateSelect(TnxSqlAggregate& aggregate);

// A lone column reference (qualified when Qualifier is given): the
// expression a star expands to and the query rewrites build.
std::unique_ptr<TnxSqlSimpleExpression> nxSqlColumnExpression(TnxSqlNode* parent,
                                                              std::string_view qualifier,
                                                              std::string_view columnName);

class TnxSqlSELECT : public TnxSqlColumnListOwner, public InxSqlSubquery {
  NX_SQL_NODE_CLASS(TnxSqlSELECT, "TnxSqlSELECT")
  explicit TnxSqlSELECT(TnxSqlNode* parent);
  ~TnxSqlSELECT() override;

  // --- clauses, as the query rules fill them
  bool GetDistinct() const noexcept { return FDistinct; }
  void SetDistinct(bool value) noexcept { FDistinct = value; }
  // Rows already distinct when an index is unique but for NULL keys
  // (generated sub-queries only).
  bool GetDistinctByWeakIndex() const noexcept { return FDistinctByWeakIndex; }
  void SetDistinctByWeakIndex(bool value) noexcept { FDistinctByWeakIndex = value; }
  // -1: no TOP.
  int32_t GetTopCount() const noexcept { return FTopCount; }
  void SetTopCount(int32_t value) noexcept { FTopCount = value; }
  // 1-based first row; -1 when not given.
  int32_t GetTopStart() const noexcept { return FTopStart; }
  void SetTopStart(int32_t value) noexcept { FTopStart = value; }
  bool GetPercent() const noexcept { return FPercent; }
  void SetPercent(bool value) noexcept { FPercent = value; }
  TnxSqlSelectionList* GetSelectionList() const noexcept { return FSelectionList.get(); }
  TnxSqlSelectionList* SetSelectionList(std::unique_ptr<TnxSqlSelectionList> list);
  TnxSqlTableRefList* GetTableRefList() const noexcept { return FTableRefList.get(); }
  TnxSqlTableRefList* SetTableRefList(std::unique_ptr<TnxSqlTableRefList> list);
  TnxSqlCondExp* GetWhere() const noexcept { return FWhere.get(); }
  TnxSqlCondExp* SetWhere(std::unique_ptr<TnxSqlCondExp> condition);
  // GROUP BY: a TnxSqlGroupColumnList, or nil.
  TnxSqlNodeList* GetGroupBy() const noexcept { return FGroupBy.get(); }
  TnxSqlNodeList* SetGroupBy(std::unique_ptr<TnxSqlNodeList> list);
  TnxSqlCondExp* GetHaving() const noexcept { return FHaving.get(); }
  TnxSqlCondExp* SetHaving(std::unique_ptr<TnxSqlCondExp> condition);
  // ORDER BY: a TnxSqlOrderList, or nil.
  TnxSqlNodeList* GetOrderBy() const noexcept { return FOrderBy.get(); }
  TnxSqlNodeList* SetOrderBy(std::unique_ptr<TnxSqlNodeList> list);
  std::string GetIntoTableName() const { return FIntoTable.Get(); }
  void SetIntoTableName(std::string_view name) { FIntoTable.Set(name); }
  void SetIntoTableToken(PTokenEntry token) { FIntoTable.SetToken(token); }
  std::string GetIntoDatabaseName() const { return FIntoDatabase.Get(); }
  void SetIntoDatabaseName(std::string_view name) { FIntoDatabase.Set(name); }
  void SetIntoDatabaseToken(PTokenEntry token) { FIntoDatabase.SetToken(token); }
  // Set by the tree builder while it builds the WHERE condition.
  bool GetBuildingWhere() const noexcept { return FBuildingWhere; }
  void SetBuildingWhere(bool value) noexcept { FBuildingWhere = value; }
  // The SELECT is the key-probed sub-query of an IN predicate.
  bool GetInSubQuery() const noexcept { return FInSubQuery; }
  void SetInSubQuery(bool value) noexcept { FInSubQuery = value; }
  // A live (updatable) result was asked for; tables then open read-write.
  bool GetLiveRequested() const noexcept { return FLiveRequested; }
  void SetLiveRequested(bool value) noexcept { FLiveRequested = value; }

  // --- binding state
  bool IsBound() const noexcept { return FBound; }
  bool IsSingleStar() const noexcept { return FSingleStar; }
  bool HasAggregates() const noexcept { return FHasAggregates; }
  void SetHasAggregates(bool value) noexcept { FHasAggregates = value; }
  bool IsCorrelated() const noexcept { return FCorrelated; }
  // Simplify runs once on the next Prepare (under the statement's #S).
  bool IsSimplifyPending() const noexcept { return FSimplifyPending; }
  TnxInternalTableRefList& TableList() noexcept { return FTableList; }
  // Name (alias or table name) to table-list index.
  TStringList& NameIndex() noexcept { return FNameIndex; }
  // The table-list entry a qualifier names: a table name, an alias, or a
  // table inside a joined or derived table (then Joined holds the columns
  // of the entry that stem from it); -1 when none.
  int32_t FindQualifiedEntry(TnxSqlContext* context, std::string_view qualifier,
                             std::vector<std::string>& joined);
  // Binds when not bound; the use bracket is taken here.
  void EnsureBound(TnxSqlContext* context);
  // The proxy of table-list entry Index, opened when it is not yet.
  TnxSqlTableProxy* GetTableProxy(TnxSqlContext* context, int32_t index);
  // Binds when not bound; true when WHERE or HAVING reads the table.
  bool DependsOnTable(TnxSqlContext* context, TnxSqlTableProxy* table);
  // Nested inside another SELECT, UPDATE, DELETE, INSERT or CREATE TRIGGER.
  bool IsNestedInStatement() const;
  // Refuses a FROM list whose query block would read more tables than
  // the planner takes, before any work is spent on it.
  void CheckTableCount() const;

  // --- the cached result
  // The result, built again when the SELECT must be re-evaluated (it is
  // correlated, depends on the context, runs per record of a filter or
  // inside a loop), when there is none, when execution is asked and the
  // result there was not built by an execution of this run, or when a
  // full result is asked and the one there was limited. Limited: two rows
  // are enough (a scalar or EXISTS question). Owned by the SELECT; built
  // again, the same proxy takes over the new rows, so that an enclosing
  // query's entry stays valid.
  TnxSqlTableProxy* EnsureResult(TnxSqlContext* context, bool execute, bool limited);
  // EnsureResult; "\"INTO\" cannot be used in this context" with an INTO
  // target.
  TnxSqlTableProxy* OpenAsTable(TnxSqlContext* context, bool execute);
  // The result built again by an execution.
  void RebuildResult(TnxSqlContext* context);
  TnxSqlTableProxy* CachedResult() const noexcept { return FResult.get(); }
  // The table of the last result an execution handed out, emptied for a
  // new one of ResultDefs's columns, when its reader has gone; else nil. With
  // EmptyInFill its old rows stay until EmptyTakenResult, which the fill
  // calls inside its own transaction (one transaction instead of two).
  std::unique_ptr<TnxSqlTableProxy> TakeKeptResult(bool emptyInFill = false);
  // What a run's result columns were made from (name, type, size,
  // decimals, locale, hidden), and the definitions made from it: the next
  // run that finds the same takes those instead of making them again.
  struct TResultColumnSeen {
    std::string Name;
    TnxFieldType FieldType = nxtInt32;
    int32_t Size = 0;
    int32_t Decimals = 0;
    const TnxLocaleDescriptor* Locale = nullptr;
    bool Hidden = false;
    bool operator==(const TResultColumnSeen&) const = default;
  };
  std::vector<TResultColumnSeen>& ResultColumnsSeen() noexcept { return FResultColumnsSeen; }
  // The result's columns are plain columns of the bound tables, without
  // hidden ones: ResultDefs holds until the statement is bound again.
  bool ResultDefsFixed() const noexcept { return FResultDefsFixed; }
  void SetResultDefsFixed(bool fixed) noexcept { FResultDefsFixed = fixed; }
  const TnxSqlFieldDefList* ResultDefs() const noexcept { return FResultDefs.get(); }
  // Takes the definitions made for the result's columns, with their
  // layout key (none when a column has a locale); nil drops them.
  void SetResultDefs(std::unique_ptr<TnxSqlFieldDefList> defs);
  // TakeKeptResult found no table, and the caller made one of ResultDefs:
  // its layout is the kept one of these columns (a result held in memory
  // keeps the new table, empty, for the next run).
  void NoteNewResult();
  // Drops the rows TakeKeptResult left in the table it handed out. The
  // fill's transaction changes the table without undo images from here:
  // rolled back, it leaves the table failed, and the next take or pooling
  // lets it go.
  void EmptyTakenResult();
  // EmptyTakenResult has rows to drop.
  bool TakenResultHasRows() const noexcept { return FKeptRowsLeft && FKeptResult; }
  // Neither the columns nor the WHERE hold a sub-query or call anything but
  // a built-in function: the run reads its FROM tables and nothing else.
  // Found once per binding.
  bool ReadsOnlyItsTables();
  // A run outside a transaction found more rows than it could hold: the
  // binding's later runs take a transaction at once.
  bool LoneReadOverflowed() const noexcept { return FLoneReadOverflowed; }
  void NoteLoneReadOverflow() noexcept { FLoneReadOverflowed = true; }
  // Bound to stored tables of its database only (no view, derived or
  // temporary table, no other database), reading nothing else, no INTO,
  // no live result asked: the query may stay bound past its statement.
  // The caller holds its use.
  bool ReadsOnlyStoredTables();
  // The kept result table goes to the connection's pool (where a query of
  // the same columns takes it), as when the query goes.
  void PoolKeptResult() noexcept { FreeKeptResult(); }
  // Bound still: no request to close one of its tables unprepared it.
  bool StillBound() {
    TnxSqlUseBracket use(*this);
    return FBound;
  }
  // The run being built looked its one row up by key, outside a
  // transaction, into the kept result's proxy.
  void NoteKeyLookupRun() noexcept { FKeyLookupRan = true; }
  // The row builder of the last execution with its plan, while it reads
  // the tables this binding opened; else nil. Binding again, unpreparing
  // (a table's structure changing closes the tables first) or a trace
  // being kept drops it.
  // Its output stays mapped when Output is the kept result's proxy that
  // the last run mapped.
  std::unique_ptr<TnxSqlRowBuilder> TakeKeptRowBuilder(const TnxSqlTableProxy* output = nullptr);
  // Kept for the next execution when its plan serves it: one stored table
  // read, no correlation (a derived or system table answers anew for each
  // run).
  void KeepRowBuilder(std::unique_ptr<TnxSqlRowBuilder> builder) noexcept;
  // The reopen method of an enclosing query's entry for this SELECT's
  // result: RebuildResult when the SELECT is correlated or inside a
  // routine, trigger or loop (a new result per evaluation); otherwise an
  // execution's EnsureResult, which builds the result again for a new run
  // only. True only inside a routine, trigger or loop without correlation.
  bool GetRebuildHandler(TnxSqlReopenMethod& method);
  // Inside a stored routine, a trigger or a WHILE or REPEAT loop.
  bool IsInsideRoutineOrLoop() const;
  // Every table-list entry makes its rows current for this evaluation.
  void ReopenTableList(TnxSqlContext* context);

  // --- the table proxies' close request
  // Unbinds when idle; called by the proxy on the requesting thread under
  // the table's cursor padlock. False when the SELECT is in use.
  bool CloseRequest();

  // --- node slots
  int32_t GetStreamVersion() const override { return 2; }
  void Assign(const TnxSqlNode& source) override;
  TnxSqlFieldProxy* ResolveColumn(TnxSqlContext* context, bool inAggregate,
                                  std::string_view tableName, std::string_view columnName,
                                  std::string_view positionText, TnxSqlFieldRef* fieldRef,
                                  uint8_t level, bool& isOuter, bool raiseIfMissing) override;
  bool Equals(const TnxSqlNode* other) const override;
  // The first result column's.
  int32_t GetDecimals(TnxSqlContext* context) override;
  int32_t GetSize(TnxSqlContext* context) override;
  TnxFieldType GetFieldType(TnxSqlContext* context) override;
  // DISTINCT, TOP count, TOP start, PERCENT, select list (optional), INTO
  // table, INTO database, FROM list, WHERE, GROUP BY, HAVING, ORDER BY
  // (all optional). Version 1 with TOP count 0 reads as no TOP.
  void LoadFromStream(TnxSqlPSMReader& reader) override;
  void SaveToStream(TnxSqlPSMWriter& writer) const override;
  std::u16string GetSqlText() const override;
  // Nothing unless EnterQueries; then the SELECT and its clauses.
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override;
  bool IsSelectNode() const override { return true; }
  TnxSqlSELECT* AsSelect() noexcept override { return this; }
  void ParamsChanged() override;
  void Prepare(bool initial, TnxSqlContext* context) override;
  bool CanBeFilter() const override;
  void PrepareFilter(TnxSqlContext* context) override;
  TnxSqlTruth EvaluateFilter(TnxSqlContext* context) override;
  void GetFilterValue(TnxSqlContext* context, Variant& value) override;
  TnxResult Execute(TnxSqlContext* context, bool& live, TnxAbstractCursor*& cursor,
                    int32_t& rowsRead, int32_t& rowsAffected) override;
  bool ReferencesTable(std::string_view tableName) override;
  bool ReferencesColumn(std::string_view tableName, std::string_view columnName) override;
  bool DependsOnContext() override;
  bool Simplify() override;
  void Unprepare() override;

  // --- as a sub-query: the result is built once per run of the statement
  // and kept while nothing can change it; a correlated query builds it
  // for each outer row, and a prepared statement run again sees rows
  // added since.
  void OpenAsSubquery(TnxSqlContext* context, bool multiColumn) override;
  TnxFieldType GetResultFieldType(TnxSqlContext* context) override;
  const TnxLocaleDescriptor* GetResultLocale(TnxSqlContext* context) override;
  bool EvaluateExists(TnxSqlContext* context) override;
  void EvaluateAll(TnxSqlContext* context, TnxSqlRelOp op, Variant& result,
                   const Variant& value) override;
  void EvaluateAny(TnxSqlContext* context, TnxSqlRelOp op, Variant& result,
                   const Variant& value) override;
  TnxSqlTruth EvaluateIn(TnxSqlContext* context, const Variant& value, bool trim) override;
  // Answered by the key search alone (KeyProbeTable).
  bool EvaluateInInteger(TnxSqlContext* context, int64_t value, TnxSqlTruth& truth) override;
  // EvaluateIn answers its values by searching the query's table through
  // an index, no result built (KeyProbeTable).
  bool AnswersInByKey(TnxSqlContext* context) { return KeyProbeTable(context) != nullptr; }
  // The values EvaluateIn answers so in one run, before it builds the
  // result instead.
  static constexpr int32_t kKeyProbesPerRun = 1024;
  // The values of Field, a result column, meet an IN's tested value
  // without their trailing blanks.
  static bool InRowsLoseTrailingBlanks(const TnxSqlFieldProxy& field);
  // A second row raises "Scalar sub-query expected" with both values.
  void GetScalarValue(TnxSqlContext* context, Variant& value) override;
  bool MatchValue(TnxSqlContext* context, const Variant& value, bool unique) override;
  bool EvaluateUnique(TnxSqlContext* context) override;
  bool IsCorrelated(TnxSqlContext* context) override;
  // The result field of the column that is a lone reference to Field (a
  // field of a FROM table), through the result without execution; nil when
  // no column is.
  TnxSqlFieldProxy* GetResultFieldForColumn(TnxSqlContext* context,
                                            const TnxSqlFieldProxy* field);

  // --- helpers shared with the row builder
  // Table name and " (alias)"; "#INTERNAL_" and the proxy's identity when
  // that is blank.
  static std::string TableTraceName(const TnxSqlTableProxy& table);
  // With a locale (id not 0) on A: compatible when B has none or an equal
  // one, Effective A; without: compatible, Effective B. Effective is nil
  // when incompatible or of locale id 0.
  static bool LocalesCompatible(const TnxLocaleDescriptor* a, const TnxLocaleDescriptor* b,
                                const TnxLocaleDescriptor*& effective);
  // Text split at the first Ch (all of it is After without one), both
  // parts upper-cased.
  static void SplitUpper(char ch, std::string_view text, std::string& after,
                         std::string& before);

private:
  friend class TnxSqlTableRef;
  static void CloseRequested(TnxSqlTableProxy& table, void* data);
  // Keeps a cursor of ours on the table of a small result handed out, so
  // that the next execution can fill it again instead of making a table;
  // freed, it goes to the database proxy's pool for later statements.
  void KeepResult(TnxServerTableCursor* result) noexcept;
  void FreeKeptResult() noexcept;
  // Drops the proxy kept on the kept result's cursor, whether or not that
  // cursor is still there.
  void DropKeptProxy() noexcept;
  // A plain query handed to its client, with no INTO: its result's proxy
  // can stay for the next run.
  bool KeepsResultProxy();
  // Deletes the kept table's rows from the last back: 0 or the failure.
  // Refill as TnxServerTableCursor::EmptyPrivateTable has it.
  TnxResult DeleteKeptRows(bool refill = false);
  // Prepare's work inside the use bracket.
  void Bind(TnxSqlContext* context);
  // Unprepare's work; the caller holds the use bracket or the padlock.
  // Without Unbind the expressions keep their bindings: the destructor
  // frees them next, and a walk over every node of a long condition
  // would cost more than the freeing.
  void DoUnprepare(bool unbind = true);
  void OpenTables(TnxSqlContext* context);
  void ExpandWildcards(TnxSqlContext* context);
  void CheckDistinctTypes(TnxSqlContext* context);
  TnxSqlFieldProxy* ResolveQualified(TnxSqlContext* context, std::string_view qualifier,
                                     std::string_view columnName, std::string_view positionText,
                                     TnxSqlFieldRef* fieldRef, uint8_t level, bool& isOuter,
                                     bool raiseIfMissing);
  TnxSqlFieldProxy* ResolveUnqualified(TnxSqlContext* context, bool inAggregate,
                                       std::string_view columnName,
                                       std::string_view positionText, TnxSqlFieldRef* fieldRef,
                                       uint8_t level, bool& isOuter, bool raiseIfMissing);
  TnxSqlFieldProxy* AskParent(TnxSqlContext* context, bool inAggregate,
                              std::string_view qualifier, std::string_view columnName,
                              std::string_view positionText, TnxSqlFieldRef* fieldRef,
                              uint8_t level, bool& isOuter, bool raiseIfMissing);
  void ClearClauses() noexcept;
  // The cached result as a sub-query sees it (at least two rows when
  // Limited, all otherwise); Column is its first visible column.
  TnxSqlTableProxy* SubqueryRows(TnxSqlContext* context, bool limited, int32_t& column);
  // The cached result serves no second evaluation: the query is
  // correlated, depends on the context, runs per record of a filter or in
  // a loop.
  bool MustReEvaluate(TnxSqlContext* context);
  // An IN or MATCH predicate probes the result by value.
  bool ProbedByKey() const;
  // The "#SORTINDEX" copy answers whether it holds Value (Count: how many
  // rows do); false when the value cannot be probed (then the rows are
  // scanned).
  bool ProbeResult(const Variant& value, int32_t column, bool countAll, int32_t& count);
  // The table of a query of one whole-number column of one table (no
  // WHERE, grouping or TOP, not correlated), with an index led by that
  // column that keeps NULL keys (FKeyProbeIndex): x IN the query is then a
  // search of the index. Nil otherwise. Found once per run.
  TnxSqlTableProxy* KeyProbeTable(TnxSqlContext* context);
  // x IN the query by KeyProbeTable's search: false when the value is no
  // whole number or the run has made its searches.
  bool ProbeKeyIn(TnxSqlContext* context, const Variant& value, TnxSqlTruth& truth);
  bool ProbeKeyIn(TnxSqlContext* context, int64_t value, TnxSqlTruth& truth);
  // x op ALL (Any false) or ANY (Any true) over the result.
  Variant EvaluateQuantified(TnxSqlContext* context, TnxSqlRelOp op, const Variant& value,
                             bool any);
  // WHERE and HAVING decide which rows pass.
  void MarkFilteringConditions() noexcept;
  // The query rewrites of Simplify, one change each; true when made.
  // One pass of Simplify: the first change in the parts, else a rewrite.
  bool SimplifyOnce();
  bool ReduceOuterJoins();
  bool FlattenInSubquery();
  bool ExistsToIn();
  bool DeriveCorrelatedTable();

  bool FSingleStar = false;
  bool FDistinct = false;
  bool FDistinctByWeakIndex = false;
  std::unique_ptr<TnxSqlSelectionList> FSelectionList;
  std::unique_ptr<TnxSqlTableRefList> FTableRefList;
  std::unique_ptr<TnxSqlNodeList> FGroupBy;
  std::unique_ptr<TnxSqlCondExp> FWhere;
  std::unique_ptr<TnxSqlCondExp> FHaving;
  std::unique_ptr<TnxSqlNodeList> FOrderBy;
  int32_t FTopCount = -1;
  int32_t FTopStart = -1;
  bool FPercent = false;
  TnxInternalTableRefList FTableList;
  TStringList FNameIndex;
  bool FHasAggregates = false;
  bool FCorrelated = false;
  bool FBound = false;
  std::unique_ptr<TnxSqlRowBuilder> FRowBuilder;
  bool FBuildingWhere = false;
  bool FLiveRequested = false;
  bool FTypeKnown = false;
  TnxFieldType FType = nxtBoolean;
  int32_t FSize = 0;
  int32_t FDecimals = 0;
  TnxSqlName FIntoTable;
  TnxSqlName FIntoDatabase;
  bool FResolving = false;
  bool FInSubQuery = false;
  bool FDependsOnContext = false;
  bool FDependsOnContextKnown = false;
  bool FSimplifyPending = true;
  // Simplified to the end since its clauses were last set: an enclosing
  // query's further passes need not walk it again.
  bool FSimplified = false;
  std::unique_ptr<TnxSqlTableProxy> FResult;
  bool FResultExecuted = false;
  uint64_t FResultRun = 0;
  // Built under a row cap; a full evaluation builds it again.
  bool FResultLimited = false;
  // The result is the "#SORTINDEX" copy, and whether it holds a NULL.
  bool FResultProbed = false;
  bool FResultHasNull = false;
  // A whole-number column of that copy read once, its NULLs left out and
  // in order: a whole-number probe is then a binary search.
  std::vector<int64_t> FProbeNumbers;
  bool FProbeNumbersRead = false;
  // KeyProbeTable's answer for the run FKeyProbeRun, its searches made
  // and whether the column holds a NULL (-1: not yet asked).
  uint64_t FKeyProbeRun = 0;
  TnxSqlTableProxy* FKeyProbeTable = nullptr;
  TnxSqlFieldProxy* FKeyProbeColumn = nullptr;
  std::string FKeyProbeIndex;
  int32_t FKeyProbes = 0;
  int8_t FKeyProbeNull = -1;
  // Cleared by the cursor when it goes.
  TnxServerTableCursor* FKeptResult = nullptr;
  // TakeKeptResult left the kept table's rows for EmptyTakenResult.
  bool FKeptRowsLeft = false;
  // The last run left the kept table empty, its cursors this statement's
  // own: the next TakeKeptResult need not check it.
  bool FKeptResultPristine = false;
  // The column layouts of the kept table and of this run's result (empty
  // when it has none that tables share).
  std::string FKeptResultKey;
  // IsInsideRoutineOrLoop as Execute first found it (-1: not yet): the
  // statement's tree keeps its routines and loops.
  int8_t FRepeatsInside = -1;
  // ReadsOnlyItsTables as found for this binding (-1: not yet).
  int8_t FReadsOnlyItsTables = -1;
  bool FLoneReadOverflowed = false;
  // Set while a run is built when it looked its row up by key; the last
  // run did so and left its result in memory, the kept builder and proxy
  // in place (the next run may go straight to RunKeptLookup).
  bool FKeyLookupRan = false;
  bool FKeptLookup = false;
  // A run as the last one went when it looked its row up by key (Held
  // then has the row): the kept builder and result proxy used in place,
  // without being taken, checked and mapped again. False, nothing done,
  // when anything the last run found has changed.
  bool RunKeptLookup(TnxSqlContext* context, int32_t& rowsRead, TnxSqlHeldRows& held);
  std::vector<TResultColumnSeen> FResultColumnsSeen;
  bool FResultDefsFixed = false;
  std::unique_ptr<TnxSqlFieldDefList> FResultDefs;
  // FResultDefs's layout key (TemporaryTableKey; empty for none) and the
  // dictionary kept for it, looked up once for them.
  std::string FResultDefsKey;
  std::shared_ptr<const TnxDataDictionary> FResultDefsDictionary;
  const std::shared_ptr<const TnxDataDictionary>& ResultDefsDictionary();
  // The layout of the last result taken from a kept table.
  std::shared_ptr<const TnxDataDictionary> FResultDictionary;
  std::string FResultKey;
  // The proxy an execution filled through FKeptResult, kept with its
  // field mappings while the client reads through a cursor of its own.
  std::unique_ptr<TnxSqlTableProxy> FKeptProxy;
  // Set by Execute while it builds a result whose proxy may stay.
  bool FKeepingProxy = false;
  // TakeKeptResult handed out FKeptProxy again.
  bool FKeptProxyTaken = false;
};

}  // namespace nx
