// The executor of one query block: given the tables of a FROM list (or the
// two sides of a join), a search condition and a description of the output
// row, it visits every combination of rows that satisfies the condition and
// writes it into an output table or hands it to the caller's callback.
//
// The standard join is a nested loop, one level per table (position 0 the
// innermost), that evaluates the condition level by level so a combination
// is dropped as soon as the factors over the tables already positioned
// fail. Rows are visited in the engine's record buffer, not copied; only
// the output step copies fields. Outer joins (kinds 1 left, 2 right,
// 3 full) write each preserved row that found no partner once more with
// the partner's columns NULL.
//
// With #I the planner (nxsqlRowBuilderPlan.cpp) orders the tables of each
// OR term and gives each one the key relation of an index; an optimized
// plan runs through the term's range list. The hash join
// (nxsqlRowBuilderHashJoin.cpp), the merge join (nxsqlRowBuilderMergeJoin.cpp)
// and the full-text scan (nxsqlRowBuilderContains.cpp) plug in at their
// seams.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Variant.h"
#include "nxsqlRowRange.h"
#include "nxsqlValues.h"
#include "nxsrRecordEngineBase.h"

namespace nx {

class TnxIndexDescriptor;
class TnxNRecordHash;
class TnxSqlBlock;
class TnxSqlCP;
class TnxSqlCondExp;
class TnxSqlCondFactor;
class TnxSqlCondTerm;
class TnxSqlContext;
class TnxSqlDatabaseProxy;
class TnxSqlFieldProxy;
class TnxSqlNode;
class TnxSqlRecordCopier;
class TnxSqlSELECT;
class TnxSqlSimpleExpression;
class TnxSqlTableProxy;

// The outer-join kinds of BuildRows.
inline constexpr uint8_t nxSqlOuterJoinNone = 0;
inline constexpr uint8_t nxSqlOuterJoinLeft = 1;
inline constexpr uint8_t nxSqlOuterJoinRight = 2;
inline constexpr uint8_t nxSqlOuterJoinFull = 3;

// Rows between two checks of the operation deadline.
inline constexpr int64_t nxSqlTimeoutCheckRows = 1024;

// The properties of a key relation the planner weighs.
struct TnxSqlRelationTraits {
  // The last entry is = or IN, or has a second bound.
  bool Closed = false;
  int32_t LeadingEqualities = 0;
  int32_t Entries = 0;
  // The last entry is = or IN.
  bool EqualityEnded = false;
  // The first entry's value is the same for every row.
  bool ConstantArgument = false;
  bool Unique = false;
};
// Whether the newer relation serves a table better than the older: Rule
// is the deciding rule (1 closed, 2 leading equalities, 3 entries,
// 4 equality-ended, 5 constant argument, 6 unique index, 7 none) and
// Reason its trace text.
bool nxSqlPreferRelation(const TnxSqlRelationTraits& newer, const TnxSqlRelationTraits& older,
                         int32_t& rule, std::string& reason);
// Whether the candidate table is keyed before the best so far: the larger
// estimate, unless the two are within a factor of ten and both keyed, when
// a unique index against a non-unique one decides (UniqueDecided).
bool nxSqlPreferTable(int64_t candidateEstimate, int64_t bestEstimate, bool bothKeyed,
                      bool candidateUnique, bool bestUnique, bool& uniqueDecided);
// The columns of the automatic join indexes a suggestion list gives: under
// four columns every ordered pair, else one index per column of the first
// six.
std::vector<std::vector<std::string>> nxSqlAutoIndexColumns(
    const std::vector<std::string>& suggestions);

class TnxSqlRowBuilder;
// Called for each joined row: true to go on (and count the row written).
using TnxSqlRowCallback = bool (*)(TnxSqlRowBuilder& builder, void* userData);

// Takes the output rows in place of the output table's insert; each row
// stands in the output table's record buffer.
class TnxSqlRowSource;

class TnxSqlRowSink {
public:
  virtual ~TnxSqlRowSink() = default;
  virtual void TakeRow(TnxSqlTableProxy& table) = 0;
  // Asked by a row source before its first row: true when the sink reads
  // each value it needs from the field the source makes it of
  // (Source.MadeFrom), so the table's record buffer is left unfilled.
  virtual bool ReadsMadeFrom(TnxSqlRowSource& source) {
    (void)source;
    return false;
  }
};

// Makes the rows of a builder's one table while the builder reads them,
// in place of the table holding them (a joined table of a FROM list).
class TnxSqlRowSource {
public:
  virtual ~TnxSqlRowSource() = default;
  // Hands each row made to Sink, standing in the table's record buffer.
  virtual void StreamRows(TnxSqlContext* context, TnxSqlRowSink& sink) = 0;
  // Puts the rows into the table instead, for a run that reads it.
  virtual void FillRows(TnxSqlContext* context) = 0;
  // While rows are handed on: the field whose current value a field of the
  // table takes in each row, unchanged (same type, size and code page);
  // nil for a value computed or converted, or a field of another table.
  virtual TnxSqlFieldProxy* MadeFrom(const TnxSqlFieldProxy& field) = 0;
};

class TnxSqlRowBuilder {
public:
  // JoinExpression is the join node whose rows this builder makes, nil for
  // a query block. A builder inside a CREATE VIEW keeps BLOB references.
  TnxSqlRowBuilder(TnxSqlContext* context, bool subQueryRowset, bool forceValueCopy,
                   TnxSqlCondExp* condition, TnxSqlBlock* block,
                   TnxSqlDatabaseProxy* databaseProxy, TnxSqlNode* joinExpression,
                   TnxSqlSELECT* owningSelect);
  ~TnxSqlRowBuilder();
  TnxSqlRowBuilder(const TnxSqlRowBuilder&) = delete;
  TnxSqlRowBuilder& operator=(const TnxSqlRowBuilder&) = delete;

  // --- the query block
  // Appends a table (FROM order; for a join the left side first).
  void AddTable(TnxSqlTableProxy* table);
  int32_t TableCount() const noexcept { return FTables.GetCount(); }
  TnxSqlTableProxy* Table(int32_t index) const { return FTables.GetRange(index)->Table; }
  // The table's range: planner state (key relation, inner relation,
  // estimate, outer-join side). Position 0 is the innermost loop.
  TnxSqlRowRange& Range(int32_t index) const { return *FTables.GetRange(index); }

  // --- the output row
  // A calculated value (nil: the integer 1) stored into Target.
  void AddOutputExpression(TnxSqlSimpleExpression* expression, TnxSqlFieldProxy* target);
  // A column copied from a current row; answers the copier's index.
  int32_t AddFieldMapping(TnxSqlFieldProxy& source, TnxSqlFieldProxy& target);
  // Forgets both kinds of output.
  void ResetOutput();
  // Ready to run its query block once more on the plan it made: the
  // limits and the requested order are the next run's to set, and the
  // output too unless KeepOutput (the same output table, still mapped).
  void ResetForNextRun(bool keepOutput = false);
  // The table whose fields the output was last mapped onto, set by the
  // caller that mapped it; nil once the output is reset.
  const TnxSqlTableProxy* MappedOutput() const noexcept { return FMappedOutput; }
  void SetMappedOutput(const TnxSqlTableProxy* table) noexcept { FMappedOutput = table; }
  // The plan made (keyed, or no condition to plan) serves further runs
  // over the same tables; a plan that found no key is made again, as the
  // tables may have grown past "too small" since.
  bool PlanServesFurtherRuns() const noexcept {
    return FPlanned && (!FCondition || FOptimized) && !ContainsPredicate &&
           FOuterJoinKind == nxSqlOuterJoinNone && !FSubQueryRowset;
  }
  TnxSqlCondExp* Condition() const noexcept { return FCondition; }
  TnxSqlTableProxy* OutputTable = nullptr;
  TnxSqlRowSink* OutputSink = nullptr;
  // The maker of the one table's rows: a plain scan takes them as they are
  // made, any other run has them filled into the table first.
  TnxSqlRowSource* RowSource = nullptr;

  // The ORDER BY key the rows should come in (nil: any order); the index
  // choice that delivers it plugs in with the planner.
  void SetRequestedOrder(std::unique_ptr<TnxIndexDescriptor> order);
  TnxIndexDescriptor* RequestedOrder() const noexcept { return FRequestedOrder.get(); }

  // The CONTAINS predicate of the WHERE (one table only): the scan then
  // runs over the full-text index.
  TnxSqlCP* ContainsPredicate = nullptr;

  // --- limits: TOP n START m gives RowLimit n, SkipCount m - 1.
  int64_t RowLimit = -1;
  int64_t SkipCount = 0;
  bool OrderByPresent = false;

  // Runs the block. Optimize is the statement's #I. RowsRead grows by the
  // rows visited (capped at the largest int32). Without a callback the
  // rows are written to the output table.
  void BuildRows(TnxSqlContext* context, bool optimize, int32_t& rowsRead, void* userData,
                 uint8_t outerJoinKind, TnxSqlRowCallback callback);
  // BuildRows, optimized, for a kept plan that looks its one table's rows
  // up by key values, written to the output table as they come: the run
  // without the plan's checks and set-up. False, nothing done, for a
  // builder of another kind.
  bool RunKeyLookup(TnxSqlContext* context, int32_t& rowsRead);
  // A callback of BuildRows that gathers the record reference of table 0
  // into the std::vector<uint64_t> its user data points to. A row the
  // record engine's test passed is gathered as the test takes it.
  static bool CollectReference(TnxSqlRowBuilder& builder, void* references);

  // Writes the current joined row to the output table.
  bool WriteRow();
  // WriteRow, the row callback, hands each row to the output sink with
  // nothing filled in: the sink reads the values where they are made.
  bool RowsGoToSinkUnfilled() const noexcept;
  // Each row goes to WriteRow: the run has no row callback of its own.
  bool RowsGoToWriteRow() const noexcept;

  // --- after a run
  int64_t RowsRead() const noexcept { return FRowsRead; }
  int64_t RowsWritten() const noexcept { return FRowsWritten; }
  // 0: no order promised; 2: rows came in the requested order.
  uint8_t OutputOrderState() const noexcept { return FOutputOrderState; }
  // The plan is made (and kept for later runs) and found key relations.
  bool Planned() const noexcept { return FPlanned; }
  bool Optimized() const noexcept { return FOptimized; }
  // The ordered range list of an OR term, position 0 innermost (nil before
  // planning).
  const TnxSqlRowRangeList* TermPlan(int32_t term) const noexcept {
    return term >= 0 && term < int32_t(FTermPlans.size()) ? FTermPlans[size_t(term)].get()
                                                          : nullptr;
  }

  // --- the planner (nxsqlRowBuilderPlan.cpp)
  // Orders the tables of every OR term and picks their key relations;
  // nothing without a condition or without Optimize; once per builder.
  void Plan(bool optimize, TnxSqlContext* context);
  // Each table keyed below the outermost level of some term's plan keeps
  // that relation as its inner relation.
  void RecordInnerRelations();
  // Every range of every term has a key relation.
  bool IsFullyOptimized();
  // Adds automatic join indexes; true when some table had columns to
  // suggest (even when they gave no index).
  bool SuggestIndexes();
  // Copies of the owning SELECT's WHERE factors that restrict Table (or
  // OtherTable) by a row-independent value; a factor restricting Table's
  // column that a join factor equates with OtherTable's column restricts
  // OtherTable too. Factors with a NULL literal argument stay with the
  // SELECT.
  void CollectFilters(TnxSqlTableProxy* table, TnxSqlTableProxy* otherTable,
                      TnxSqlFactorList& filters, TnxSqlFactorList* otherFilters,
                      std::span<TnxSqlCondFactor* const> joinFactors);
  // Puts the best key range the filters give on the table (that index
  // active); false when none was put: no index serves them, or they hold
  // for no row.
  bool ApplyFilterRange(TnxSqlTableProxy* table, TnxSqlFactorList& filters);
  // The range's estimated records from the index counts (no record read).
  void EstimateRecords(TnxSqlRowRange& range, TnxSqlFactorList* filters);
  // True when Candidate should replace Best as the table keyed first.
  bool CompareTables(TnxSqlRowRange& candidate, TnxSqlRowRange& best,
                     TnxSqlFactorList* candidateFilters, TnxSqlFactorList* bestFilters);
  // Output order: 0 no match, 1 reverse match, 2 match.
  uint8_t ChooseOutputOrderIndex();
  uint8_t CheckPlannedOrder();
  void CheckAlreadySorted();

  // --- the other join methods: true when they ran the block.
  // nxsqlRowBuilderHashJoin.cpp
  bool TryHashJoin();
  // nxsqlRowBuilderMergeJoin.cpp; may add the records it read to the
  // caller's count (CallerRowsRead).
  bool TryMergeJoin();
  // The caller's rows-read count while BuildRows runs.
  int32_t* CallerRowsRead() const noexcept { return FCallerRowsRead; }
  // The plan trace of a run whose query hands on its lone table's Rows as
  // they stand instead of building them: the header, a line saying so and
  // the footer.
  void TraceRowsHandedOn(int64_t rows);

private:
  struct TScanState;
  class TStreamSink;
  // Writes through the header and footer of the plan trace.
  void TraceHeader();
  void TraceFooter(uint64_t started);
  // Views: a fixed line costs nothing while the trace is off.
  void LogLine(std::string_view text);
  void VerboseLine(std::string_view text);
  bool TraceSuppressed() const noexcept { return FSubQueryRowset && FTraceDone; }
  // A factor's relation on one table, as the planner found it.
  struct TPlanFactor {
    TnxSqlCondFactor* Factor = nullptr;
    TnxSqlFieldProxy* Field = nullptr;
    TnxSqlRelOp Operator = 0;
    TnxSqlNode* Value = nullptr;
    bool Exact = true;
    bool NullRelation = false;
  };
  bool OrderTables(std::vector<std::unique_ptr<TnxSqlRowRange>>& candidates, bool multiple,
                   TnxSqlCondTerm& term, TnxSqlRowRangeList& list);
  // The candidate's best key relation; PlacedOnly takes only relations
  // whose key values read no table left among the candidates.
  void FindKeyRelation(TnxSqlRowRange& candidate, TnxSqlCondTerm& term,
                       const TnxSqlRowRangeList& list, bool placedOnly = true);
  // The candidate read next, by scan, when no key reaches one from the
  // placed tables.
  size_t ChooseUnkeyedTable(std::vector<std::unique_ptr<TnxSqlRowRange>>& candidates,
                            TnxSqlCondTerm& term, const TnxSqlRowRangeList& list);
  // The key value reads a table of the block that the list does not hold.
  bool ReadsUnplacedTable(TnxSqlNode* value, const TnxSqlTableProxy* table,
                          const TnxSqlRowRangeList& list);
  // Per table of FTables, whether the key value reads it.
  const std::vector<bool>& TablesRead(TnxSqlNode* value);
  // The highest position of the list whose table a value of the relation
  // reads; -1 when none.
  int32_t HighestPositionRead(const TnxSqlKeyRelation& relation, const TnxSqlRowRangeList& list);
  bool FindFurtherFactor(TnxSqlCondTerm& term, TnxSqlFieldProxy* column, TnxSqlTableProxy* table,
                         const std::vector<TnxSqlCondFactor*>& excluded,
                         const TnxSqlRowRangeList& list, TPlanFactor& found);
  std::unique_ptr<TnxSqlKeyRelation> BuildRelation(const TPlanFactor& first, int32_t dependency,
                                                   const std::vector<std::string>& indexNames,
                                                   TnxSqlCondTerm& term, TnxSqlTableProxy* table,
                                                   const TnxSqlRowRangeList& list);
  bool CompareRelations(const TnxSqlKeyRelation& newer, const TnxSqlKeyRelation& older);
  // An outer join runs through its plan only when that writes its null
  // rows right.
  bool OuterPlanFits() const;
  bool IndexLeadsWith(TnxSqlTableProxy& table, const std::vector<std::string>& columns);
  void AddAutoIndexes(TnxSqlTableProxy& table, const std::vector<std::string>& suggestions);
  TnxSqlRowRange::TFilterRange ApplyFilters(TnxSqlTableProxy* table, TnxSqlFactorList& filters);
  bool VerboseOn() const noexcept;
  void TraceRelation(const TnxSqlKeyRelation& relation);
  void TraceOrderedList(std::string_view title, const TnxSqlRowRangeList& list);
  void TraceIndexListing();
  void TraceAccessPath(const TnxSqlRowRangeList& list);
  // The result column (ORDER BY position) that is the table's field, -1
  // when none.
  int32_t OrderPosition(TnxSqlTableProxy& table, int32_t fieldNumber);
  // The index against the requested order: 0 no match, 1 reverse, 2 match.
  // Matched segments: how many leading segments followed the order.
  uint8_t MatchRequestedOrder(TnxSqlTableProxy& table, const std::string& indexName,
                              int32_t* matchedSegments = nullptr);
  void TraceOrderIndex(TnxSqlTableProxy& table, int32_t number, const std::string& name);
  void RunOptimized();
  static bool OnTermRow(void* data);
  void RunNestedLoop();
  void ScanLevel();
  // Whether the row source's rows can be read as they are made.
  bool StreamFits() const;
  // The source's rows through the one level, as they are made.
  void StreamLevel();
  // The trace of a streamed run in the order of a filled one: the source's
  // lines, then this run's header, then its own lines.
  void PlaceStreamTrace(size_t traceStart);
  // Makes the output copy each column from the field the source makes it
  // of (FSourceCopier, swapped in for the streamed run): only when the
  // output is plain column copies and no condition reads the table.
  bool CopyFromMadeFrom(TnxSqlRowSource& source);
  // The full-text scan of the CONTAINS predicate over the current level
  // (nxsqlRowBuilderContains.cpp): false when it did not handle it.
  bool ScanContains();
  static bool OnRangeRow(TnxSqlTableProxy& table, void* data);
  // The innermost level's test of a row's bytes before it becomes the
  // table's current one (TnxSqlScanPretest): true for a row the condition
  // refuses, counted as read. The first row goes through the condition,
  // which binds it; the second sets the test up when the condition is one
  // comparison of a stored number of the table with a constant.
  static bool PretestRow(void* data, const uint8_t* record);
  // PretestRow's row that the record engine's test passed: true when it
  // was taken here (a reference gathered), false for RangeRow to take.
  bool TakeEnginePassed();
  // PretestRow once the record engine tests the rows too: the rows it let
  // go by are counted, and it may let go by those up to the next whose
  // count checks the time-out.
  bool PretestWithEngine(const uint8_t* record);
  // The set-up test of one row: true for a row it refuses, counted as
  // RangeRow counts the rows it reads.
  bool RefusedByPretest(const uint8_t* record);
  // The rows the record engine let go by since it was last given leave;
  // Leave is its leave from here on.
  void CountEngineRefused(uint32_t leave = 0) noexcept;
  bool RangeRow();
  bool JoinedRow();
  // The output row in the output table's record buffer.
  void FillOutputRow();
  // WriteRow's row where no limit skips it, into the output table without
  // a sink or expressions: the copier's record made where the batch keeps
  // its next image. False, nothing done, where the batch has no room or
  // the copier makes no whole record (WriteRow then takes its own way).
  bool WriteBatchImage();
  void SetOutputExpressions();
  void OuterPass(int32_t preserved, int32_t partner, TnxNRecordHash& matched);
  bool ConditionTrueAtLevel(int32_t level);
  bool ConditionTrue();

  std::unique_ptr<TnxIndexDescriptor> FRequestedOrder;
  TnxSqlRowRangeList FTables{this};
  // Per OR term of the condition, its ordered range list.
  std::vector<std::unique_ptr<TnxSqlRowRangeList>> FTermPlans;
  // While planning: the key values asked about, each with the tables of
  // FTables it reads (by position), so each is read through once.
  std::unordered_map<const TnxSqlNode*, std::vector<bool>> FValueTables;
  std::unique_ptr<TnxNRecordHash> FOrTermSet;
  // The term's range list while it runs.
  TnxSqlRowRangeList* FRunList = nullptr;
  bool FFirstTerm = false;
  bool FLastTerm = false;
  bool FPlanned = false;
  bool FOptimized = false;
  int32_t* FCallerRowsRead = nullptr;
  int32_t FCurrentLevel = 0;
  TnxSqlBlock* FBlock;
  TnxSqlDatabaseProxy* FDatabaseProxy;
  int64_t FRowsRead = 0;
  std::unique_ptr<TnxSqlRecordCopier> FCopier;
  const TnxSqlTableProxy* FMappedOutput = nullptr;
  std::vector<TnxSqlFieldProxy*> FOutputFields;
  std::vector<TnxSqlSimpleExpression*> FOutputExpressions;
  TnxSqlCondExp* FCondition;
  std::unique_ptr<TnxNRecordHash> FMatchedLeft;
  std::unique_ptr<TnxNRecordHash> FMatchedRight;
  bool FForceValueCopy;
  uint8_t FBlobReferenceMode = 0;
  TnxSqlContext* FContext;
  void* FUserData = nullptr;
  TnxSqlRowCallback FCallback = nullptr;
  int64_t FRowsWritten = 0;
  bool FStop = false;
  bool FBackward = false;
  bool FSubQueryRowset;
  // The full-text scan is visiting the rows: they satisfy the condition.
  bool FContainsScan = false;
  // PretestRow's state for the scan running at level 0 (its table
  // FPretestTable), and the row it found true, which RangeRow takes as is.
  enum : uint8_t { kPretestFirst, kPretestSetUp, kPretestReady, kPretestNone };
  uint8_t FPretestState = kPretestNone;
  bool FPretestPassed = false;
  const TnxSqlTableProxy* FPretestTable = nullptr;
  TnxSqlStoredNumberTest FPretest;
  // FPretest as the record engine's test (when it has that form), and the
  // rows it was last given leave to let go by.
  bool FEnginePretestFits = false;
  uint32_t FEnginePretestGiven = 0;
  TnxRecordPretest FEnginePretest;
  bool FTraceDone = false;
  TnxSqlSELECT* FOwningSelect;
  TnxSqlNode* FJoinExpression;
  uint8_t FOuterJoinKind = nxSqlOuterJoinNone;
  uint8_t FOutputOrderState = 0;
  // The optimized run's rows come in the requested order (1 reversed).
  uint8_t FPlannedOrder = 0;
  // This run reads the row source's rows as they are made: how many came,
  // and the trace lines the source wrote between them, [first, last).
  bool FStreaming = false;
  int64_t FStreamedRows = 0;
  // The output's copier over the source's fields while FCopier holds it.
  std::unique_ptr<TnxSqlRecordCopier> FSourceCopier;
  std::vector<std::pair<size_t, size_t>> FSourceLines;
};

}  // namespace nx
