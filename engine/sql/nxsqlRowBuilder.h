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
// Planning (key ranges, index choice), the hash and merge joins and the
// full-text scan plug in at the marked seams; until they do, every table
// is scanned whole and filtered, and the trace says so.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Variant.h"

namespace nx {

class TnxIndexDescriptor;
class TnxNRecordHash;
class TnxSqlBlock;
class TnxSqlCondExp;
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

class TnxSqlRowBuilder;
// Called for each joined row: true to go on (and count the row written).
using TnxSqlRowCallback = bool (*)(TnxSqlRowBuilder& builder, void* userData);

// One table of the builder's table list. The planner's key range takes
// this place once ranges exist.
struct TnxSqlBuilderTable {
  TnxSqlTableProxy* Table = nullptr;
  // The other table of an outer join, and whether this one is preserved.
  TnxSqlTableProxy* OuterPartner = nullptr;
  bool Preserved = false;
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
  int32_t TableCount() const noexcept { return int32_t(FTables.size()); }
  TnxSqlTableProxy* Table(int32_t index) const { return FTables.at(size_t(index)).Table; }

  // --- the output row
  // A calculated value (nil: the integer 1) stored into Target.
  void AddOutputExpression(TnxSqlSimpleExpression* expression, TnxSqlFieldProxy* target);
  // A column copied from a current row; answers the copier's index.
  int32_t AddFieldMapping(TnxSqlFieldProxy& source, TnxSqlFieldProxy& target);
  // Forgets both kinds of output.
  void ResetOutput();
  TnxSqlTableProxy* OutputTable = nullptr;

  // The ORDER BY key the rows should come in (nil: any order); the index
  // choice that delivers it plugs in with the planner.
  void SetRequestedOrder(std::unique_ptr<TnxIndexDescriptor> order);
  TnxIndexDescriptor* RequestedOrder() const noexcept { return FRequestedOrder.get(); }

  // --- limits: TOP n START m gives RowLimit n, SkipCount m - 1.
  int64_t RowLimit = -1;
  int64_t SkipCount = 0;
  bool OrderByPresent = false;

  // Runs the block. Optimize is the statement's #I. RowsRead grows by the
  // rows visited (capped at the largest int32). Without a callback the
  // rows are written to the output table.
  void BuildRows(TnxSqlContext* context, bool optimize, int32_t& rowsRead, void* userData,
                 uint8_t outerJoinKind, TnxSqlRowCallback callback);

  // Writes the current joined row to the output table.
  bool WriteRow();

  // --- after a run
  int64_t RowsRead() const noexcept { return FRowsRead; }
  int64_t RowsWritten() const noexcept { return FRowsWritten; }
  // 0: no order promised; 2: rows came in the requested order.
  uint8_t OutputOrderState() const noexcept { return FOutputOrderState; }

private:
  struct TScanState;
  // Writes through the header and footer of the plan trace.
  void TraceHeader();
  void TraceFooter(uint64_t started);
  void LogLine(const std::string& text);
  void VerboseLine(const std::string& text);
  bool TraceSuppressed() const noexcept { return FSubQueryRowset && FTraceDone; }
  // The seam of the planned run: nothing is planned yet.
  bool MakePlan(bool optimize);
  void RunNestedLoop();
  void ScanLevel();
  static bool OnRangeRow(TnxSqlTableProxy& table, void* data);
  bool RangeRow();
  bool JoinedRow();
  void OuterPass(int32_t preserved, int32_t partner, TnxNRecordHash& matched);
  bool ConditionTrueAtLevel(int32_t level);
  bool ConditionTrue();

  std::unique_ptr<TnxIndexDescriptor> FRequestedOrder;
  std::vector<TnxSqlBuilderTable> FTables;
  int32_t FCurrentLevel = 0;
  TnxSqlBlock* FBlock;
  TnxSqlDatabaseProxy* FDatabaseProxy;
  int64_t FRowsRead = 0;
  std::unique_ptr<TnxSqlRecordCopier> FCopier;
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
  bool FTraceDone = false;
  TnxSqlSELECT* FOwningSelect;
  TnxSqlNode* FJoinExpression;
  uint8_t FOuterJoinKind = nxSqlOuterJoinNone;
  uint8_t FOutputOrderState = 0;
};

}  // namespace nx
