// The join planner of the row builder: per OR term it orders the tables
// (position 0 innermost) and gives each one it can the key relation of an
// index, so that the nested loop reaches inner rows through key ranges
// instead of whole scans. Tables are placed from the outermost in: first
// those that constants key, then each one a key reaches from the tables
// already placed; where no key reaches on, one table is scanned and the
// keys are followed from it. A chain of key joins thus costs one lookup
// per table and row, whatever order the query lists it in, and the search
// makes a pass per table placed instead of trying orders. It also
// estimates table sizes from index counts, puts key ranges from
// single-table filters on tables, and adds automatic join indexes where a
// join lacks them.
#include "nxsqlRowBuilder.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "IcuCodePages.h"
#include "SysUtils.h"
#include "nxllWideString.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsqlBlock.h"
#include "nxsqlCP.h"
#include "nxsqlColumns.h"
#include "nxsqlCondExp.h"
#include "nxsqlContext.h"
#include "nxsqlDicTables.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlSelect.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlTableProxy.h"
#include "nxsqlValues.h"
#include "nxsrServerEngineTableCursor.h"
#include "nxsrThreadContext.h"

namespace nx {

namespace {

const char* PlanBoolText(bool value) { return value ? "TRUE" : "FALSE"; }

// A null node gives empty text, so the trace code can pass a value that an entry or relation lacks
// without testing it first.
std::string PlanNodeText(const TnxSqlNode* node) {
  return node ? WideToAnsi(node->GetSqlText()) : std::string();
}

std::string PlanTableName(const TnxSqlTableProxy& table) {
  return TnxSqlSELECT::TableTraceName(table);
}

// Operators a key range can serve: = <= < > >= LIKE prefix and IN.
bool PlanUsableOperator(TnxSqlRelOp op) noexcept {
  // The first test goes by enum position: equality and the four range operators must stay
  // contiguous, from nxSqlRelEqual to nxSqlRelGreaterEqual. Another operator placed between them
  // would be accepted here and end up as a key bound.
  return (op >= nxSqlRelEqual && op <= nxSqlRelGreaterEqual) || op == nxSqlRelPrefix ||
         op == nxSqlRelIn;
}

bool PlanIsRangeOperator(TnxSqlRelOp op) noexcept {
  return op >= nxSqlRelLessEqual && op <= nxSqlRelGreaterEqual;
}

// Tells the side of a range a bound lies on. Two bounds on one column close the range only when
// this answers differently for them, as for x > 5 and x <= 9.
bool PlanIsUpperOperator(TnxSqlRelOp op) noexcept {
  return op == nxSqlRelLessEqual || op == nxSqlRelLess;
}

bool PlanIsNullLiteral(TnxSqlNode* value) {
  auto* expression = nxSqlAsSimpleExpression(value);
  return expression && expression->IsNullLiteral();
}

// The key's first value is the same for every row of the query.
bool PlanConstantArgument(TnxSqlContext* context, TnxSqlNode* value) {
  if (auto* expression = nxSqlAsSimpleExpression(value))
    return expression->IsConstant(context);
  if (auto* list = dynamic_cast<TnxSqlSimpleExpressionList*>(value))
    return list->IsConstant(context);
  // A value that is neither a simple expression nor a list of them, such as a sub-query, counts as
  // not constant. Rule 5 of nxSqlPreferRelation then treats it like a value that changes from row
  // to row.
  return false;
}

// A key value can be computed before the table's rows are read: a
// correlated sub-query inside may read the table itself.
bool PlanValueUsable(TnxSqlContext* context, TnxSqlNode* value) {
  if (auto* expression = nxSqlAsSimpleExpression(value))
    return !expression->HasCorrelatedSubquery(context);
  if (auto* list = dynamic_cast<TnxSqlSimpleExpressionList*>(value)) {
    // One correlated member spoils the whole list, since an IN key needs all its values before the
    // table is read.
    for (int32_t i = 0; i < list->GetCount(); ++i)
      if (list->GetExpression(i)->HasCorrelatedSubquery(context)) return false;
    return true;
  }
  // A sub-query as the value itself passes only when uncorrelated, because it can then be
  // evaluated without a current row. Other kinds of node pass, and a null value fails at the last
  // return.
  if (auto* subquery = dynamic_cast<TnxSqlSELECT*>(value)) return !subquery->IsCorrelated();
  return value != nullptr;
}

// A comparison with a NULL literal operand (x = NULL holds for a NULL x).
bool PlanHasNullLiteralOperand(const TnxSqlCondFactor& factor) {
  auto* simple = dynamic_cast<TnxSqlCPSimple*>(factor.Predicate.get());
  return simple && ((simple->Left && simple->Left->IsNullLiteral()) ||
                    (simple->Right && simple->Right->IsNullLiteral()));
}

// Column types an automatic join index is made for.
bool PlanSuggestibleType(TnxFieldType type) noexcept {
  // SuggestIndexes passes over a column of a type not listed here, so such a column never becomes
  // part of an automatic index, even when the tables are joined on it.
  switch (type) {
    case nxtChar: case nxtWideChar: case nxtByte: case nxtWord16: case nxtWord32:
    case nxtInt8: case nxtInt16: case nxtInt32: case nxtInt64: case nxtAutoInc:
    case nxtDate: case nxtTime: case nxtDateTime: case nxtShortString: case nxtNullString:
    case nxtWideString: case nxtRecRev: case nxtGuid:
      return true;
    default:
      return false;
  }
}

// Reduces a relation to the few properties nxSqlPreferRelation compares, so that the rules
// themselves need neither context nor nodes. The two relations of a comparison must both go
// through here to be measured alike.
TnxSqlRelationTraits PlanTraits(TnxSqlContext* context, const TnxSqlKeyRelation& relation) {
  TnxSqlRelationTraits traits;
  traits.Closed = relation.LastEntryIsClosed();
  traits.LeadingEqualities = relation.CountLeadingEqualities();
  traits.Entries = relation.GetEntryCount();
  traits.EqualityEnded = relation.LastEntryIsEquality();
  // Only the first entry decides whether the key counts as constant. The count is tested first
  // because entry 0 does not exist in an empty relation.
  traits.ConstantArgument =
      relation.GetEntryCount() > 0 && PlanConstantArgument(context, relation.GetEntry(0).Value);
  traits.Unique = relation.Unique;
  return traits;
}

// The trace lines of a relation's entries: each one's bound, and its
// second bound when it has one.
std::vector<std::string> PlanRelationLines(const TnxSqlKeyRelation& relation) {
  std::vector<std::string> lines;
  for (int32_t i = 0; i < relation.GetEntryCount(); ++i) {
    const TnxSqlKeyRelEntry& entry = relation.GetEntry(i);
    const std::string column = entry.Field ? entry.Field->GetName() : std::string();
    lines.push_back(Format("Primary relation:%s %s %s", column,
                           std::string(nxSqlRelOpName(entry.Operator)), PlanNodeText(entry.Value)));
    if (entry.SecondOperator != nxSqlRelNone)
      lines.push_back(Format("Secondary relation:%s %s %s", column,
                             std::string(nxSqlRelOpName(entry.SecondOperator)),
                             PlanNodeText(entry.SecondValue)));
  }
  return lines;
}

// An index as the planner reads it.
struct TPlanIndexInfo {
  // Holds nxIndexDuplicates, nxIndexUnique or nxIndexUniqueUnlessNull. BuildRelation treats the
  // last two alike and calls the relation unique for both.
  uint8_t Duplicates = 0;
  TnxSqlIndexSegmentInfoArray Segments;
  int32_t SegmentCount = 0;
  // Set when the index covers only rows that pass a filter. BuildRelation, IndexLeadsWith and
  // MatchRequestedOrder skip such an index, because rows outside its filter would be lost from the
  // result.
  bool Filtered = false;
};

// Asks the table anew on each call and returns a copy, so a caller may keep the result while
// indexes are added. The constraint text the table also reports is dropped, as no rule here uses
// it.
TPlanIndexInfo PlanIndexInfo(TnxSqlTableProxy& table, const std::string& name) {
  TPlanIndexInfo info;
  std::string constraint;
  table.GetIndexInfo(name, info.Duplicates, constraint, info.Segments, info.SegmentCount,
                     info.Filtered);
  return info;
}

// Keeps the block's indent balanced however the planner leaves.
class TPlanIndent {
public:
  // A row builder without a block is allowed: both the constructor and the destructor then do
  // nothing.
  explicit TPlanIndent(TnxSqlBlock* block) noexcept : FBlock(block) {
    if (FBlock) FBlock->IncLogIndent();
  }
  ~TPlanIndent() {
    if (FBlock) FBlock->DecLogIndent();
  }
  // A copy would run the destructor a second time and take back an indent that was given once.
  TPlanIndent(const TPlanIndent&) = delete;
  TPlanIndent& operator=(const TPlanIndent&) = delete;

private:
  TnxSqlBlock* FBlock;
};

}  // namespace

// ------------------------------------------------------ decision rules

bool nxSqlPreferRelation(const TnxSqlRelationTraits& newer, const TnxSqlRelationTraits& older,
                         int32_t& rule, std::string& reason) {
  // The rules run in order and the first property that differs decides. A closed range, bounded at
  // both ends, beats an open one whatever else the two offer, so a closed key of one column wins
  // over an open one of three.
  if (newer.Closed != older.Closed) {
    rule = 1;
    reason = newer.Closed ? "new is closed" : "old is closed";
    return newer.Closed;
  }
  // Both relations are closed here, since rule 1 has settled the mixed case. For two open ones
  // depth is not compared and the choice starts at rule 4.
  if (newer.Closed) {
    // Equalities count before entries: a newer key with 2 leading equalities and 2 entries beats
    // an older one with 1 equality and 3 entries, and rule 3 is never asked.
    if (newer.LeadingEqualities != older.LeadingEqualities) {
      rule = 2;
      const bool wins = newer.LeadingEqualities > older.LeadingEqualities;
      reason = wins ? "new has deeper equal depth" : "old has deeper equal depth";
      return wins;
    }
    if (newer.Entries != older.Entries) {
      rule = 3;
      const bool wins = newer.Entries > older.Entries;
      reason = wins ? "new is deeper" : "old is deeper";
      return wins;
    }
  }
  if (newer.EqualityEnded != older.EqualityEnded) {
    rule = 4;
    reason = newer.EqualityEnded ? "new is unique value" : "new is not unique value but best is";
    return newer.EqualityEnded;
  }
  // The constant key loses. A key whose first value comes from another table makes use of the
  // join, while a constant one picks the same rows for each outer row.
  if (newer.ConstantArgument != older.ConstantArgument) {
    rule = 5;
    reason = newer.ConstantArgument ? "new is literal" : "old is literal";
    return !newer.ConstantArgument;
  }
  if (newer.Unique != older.Unique) {
    rule = 6;
    reason = newer.Unique ? "new is unique relation key" : "old is unique relation key";
    return newer.Unique;
  }
  // On a tie the older relation stays. Among equal indexes the one listed first is therefore kept,
  // and among equal factors the one that stands first in the term.
  rule = 7;
  reason = "relations have similar properties";
  return false;
}

// True means that the candidate takes the place of the best so far, which it does by having more
// rows, or by its unique key when the sizes are close. On equal sizes without a unique key to
// decide, the best so far stays.
bool nxSqlPreferTable(int64_t candidateEstimate, int64_t bestEstimate, bool bothKeyed,
                      bool candidateUnique, bool bestUnique, bool& uniqueDecided) {
  uniqueDecided = false;
  bool wins = candidateEstimate > bestEstimate;
  const double smaller = double(std::min(candidateEstimate, bestEstimate));
  const double larger = double(std::max(candidateEstimate, bestEstimate));
  // Sizes count as close when the smaller is more than a tenth of the larger. With 50 and 400
  // rows, 51 / 401 is 0.127 and a lone unique key decides. With 30 and 400, 31 / 401 is 0.077 and
  // the size does. Adding 1 keeps two empty tables from dividing by zero.
  if ((smaller + 1) / (larger + 1) > 0.1 && bothKeyed && candidateUnique != bestUnique) {
    uniqueDecided = true;
    wins = candidateUnique;
  }
  return wins;
}

std::vector<std::vector<std::string>> nxSqlAutoIndexColumns(
    const std::vector<std::string>& suggestions) {
  std::vector<std::vector<std::string>> indexes;
  const size_t n = suggestions.size();
  // Below four columns each ordered pair becomes an index, because which column leads matters to a
  // key: a and b give (a, b) and (b, a), three columns give six pairs. Four would already give
  // twelve, so from there on single columns are indexed, at most the first six.
  if (n < 4) {
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j)
        if (i != j) indexes.push_back({suggestions[i], suggestions[j]});
  } else {
    for (size_t i = 0; i < std::min<size_t>(n, 6); ++i) indexes.push_back({suggestions[i]});
  }
  return indexes;
}

// ------------------------------------------------------------- trace

bool TnxSqlRowBuilder::VerboseOn() const noexcept {
  // Callers test this before they build texts too, not only before they write them, since turning
  // a node into SQL text costs more than the line itself.
  return FBlock && FBlock->Logging() && FBlock->Verbose() && !TraceSuppressed();
}

void TnxSqlRowBuilder::TraceRelation(const TnxSqlKeyRelation& relation) {
  if (!VerboseOn()) return;
  VerboseLine("---------------");
  VerboseLine("Conditional factor:" + PlanNodeText(relation.Source));
  VerboseLine("Index name:" + relation.IndexName);
  VerboseLine(Format("Columns in the key:%d", relation.SegmentCount));
  VerboseLine(Format("Columns in the relation:%d", relation.GetEntryCount()));
  for (const std::string& line : PlanRelationLines(relation)) VerboseLine(line);
  VerboseLine("===============");
}

void TnxSqlRowBuilder::TraceOrderedList(std::string_view title, const TnxSqlRowRangeList& list) {
  if (!VerboseOn()) return;
  VerboseLine("");
  VerboseLine(std::string(title) + " TRUE");
  TPlanIndent indent(FBlock);
  for (int32_t r = 0; r < list.GetCount(); ++r) {
    const TnxSqlRowRange& range = *list.GetRange(r);
    VerboseLine(PlanTableName(*range.Table));
    const TnxSqlKeyRelation* relation = range.KeyRelation.get();
    if (!relation) {
      VerboseLine("No relation found");
      continue;
    }
    VerboseLine(Format("Number of columns in relation: %d", relation->GetEntryCount()));
    std::string line = "(";
    for (int32_t i = 0; i < relation->GetEntryCount(); ++i) {
      const TnxSqlKeyRelEntry& entry = relation->GetEntry(i);
      line += " Column name:" + (entry.Field ? entry.Field->GetName() : std::string()) +
              " Primary argument expression:" + PlanNodeText(entry.Value) +
              " Operator:" + std::string(nxSqlRelOpName(entry.Operator));
      if (entry.SecondOperator != nxSqlRelNone)
        line += " Secondary argument expression:" + PlanNodeText(entry.SecondValue) +
                " Operator:" + std::string(nxSqlRelOpName(entry.SecondOperator));
    }
    VerboseLine(line + ")");
    VerboseLine("Index name:" + relation->IndexName);
  }
}

void TnxSqlRowBuilder::TraceIndexListing() {
  // The listing reads the segments of each index of each table, work that is spent for a verbose
  // trace only.
  if (!VerboseOn()) return;
  VerboseLine("Indices");
  VerboseLine("-------");
  for (int32_t t = 0; t < FTables.GetCount(); ++t) {
    TnxSqlTableProxy& table = *FTables.GetRange(t)->Table;
    VerboseLine("");
    VerboseLine("Table: " + PlanTableName(table));
    const int32_t count = table.GetIndexCount();
    if (count == 0) {
      VerboseLine("No indices");
      continue;
    }
    VerboseLine("Indices:");
    for (int32_t number = 0; number < count; ++number) {
      std::string name;
      table.GetIndexName(number, name);
      const TPlanIndexInfo info = PlanIndexInfo(table, name);
      const uint8_t duplicates = info.Duplicates;
      const TnxSqlIndexSegmentInfoArray& segments = info.Segments;
      VerboseLine(Format("ix#:%d (%s), %s, %s, segments:%d", number, name,
                         std::string(duplicates == nxIndexUnique            ? "Unique"
                                     : duplicates == nxIndexUniqueUnlessNull ? "Unique (ignore nulls)"
                                                                             : "Allow Dups"),
                         std::string(info.Filtered ? "Filtered" : "Unfiltered"),
                         info.SegmentCount));
      if (segments.empty()) VerboseLine("no segments");
      for (size_t s = 0; s < segments.size(); ++s) {
        const TnxSqlIndexSegmentInfo& segment = segments[s];
        VerboseLine(Format("seg#:%d, %s, %s, %s, %s", int32_t(s),
                           table.GetField(segment.FieldNumber).GetName(),
                           std::string(segment.Ascending ? "ascending" : "descending"),
                           std::string(segment.IgnoreCase ? "case-insensitive" : "case-sensitive"),
                           std::string(nxSqlNullBehaviourName(segment.NullBehaviour))));
      }
    }
  }
  VerboseLine("=======");
}

// ---------------------------------------------------------------- plan

void TnxSqlRowBuilder::Plan(bool optimize, TnxSqlContext* context) {
  // The plan is made once per builder. A later call returns here and keeps the ranges, and with
  // them the relations that other code points into.
  if (FPlanned) return;
  // A null context leaves the one set earlier in place.
  if (context) FContext = context;
  FOptimized = false;
  FTermPlans.clear();
  // Its destructor runs on each way out after this point, the early return below and an exception
  // included. The builder then counts as planned, and the cache of TablesRead is emptied, so that
  // no node address outlives the planning that stored it.
  struct TMarkPlanned {
    bool& Planned;
    std::unordered_map<const TnxSqlNode*, std::vector<bool>>& ValueTables;
    ~TMarkPlanned() {
      Planned = true;
      ValueTables.clear();
    }
  } mark{FPlanned, FValueTables};
  // Leaves without term plans and with FOptimized false, yet marked as planned, so a later call
  // does not try again.
  if (!FCondition || !optimize || ContainsPredicate || FTables.GetCount() == 0) return;

  // The relation's text is the costliest part of a small query's plan:
  // made only for a trace that keeps it.
  const bool logging = FBlock && FBlock->Logging() && !TraceSuppressed();
  const bool verbose = VerboseOn();
  if (logging) {
    LogLine("");
    LogLine("Analyzing relation " + PlanNodeText(FCondition) + ";");
  }
  VerboseLine("");
  VerboseLine("Scanning for indexed relations");
  TPlanIndent planIndent(FBlock);
  TraceIndexListing();
  const int32_t terms = FCondition->GetTermCount();
  const std::string dashes60 = verbose ? std::string(60, '-') : std::string();
  for (int32_t t = 0; t < terms; ++t) {
    TnxSqlCondTerm& term = *FCondition->GetTerm(t);
    if (verbose) {
      VerboseLine(dashes60);
      VerboseLine(Format("Relation term %d of %d : %s", t + 1, terms, PlanNodeText(&term)));
    }
    // Each OR term gets a list of its own, since its factors differ: one table may be outermost
    // and scanned in one term, and innermost and keyed in another.
    auto list = std::make_unique<TnxSqlRowRangeList>(this);
    list->OuterJoin = FTables.OuterJoin;
    std::vector<std::unique_ptr<TnxSqlRowRange>> candidates;
    for (int32_t r = 0; r < FTables.GetCount(); ++r) {
      const TnxSqlRowRange& source = *FTables.GetRange(r);
      // New ranges over the same table proxies: a key found for one term stays out of the next
      // term and out of FTables. The outer join marks are copied because FindKeyRelation must know
      // which side it may not key.
      auto range = std::make_unique<TnxSqlRowRange>(source.Table);
      range->OuterPartner = source.OuterPartner;
      range->Preserved = source.Preserved;
      candidates.push_back(std::move(range));
    }
    bool placed = false;
    {
      TPlanIndent termIndent(FBlock);
      VerboseLine("");
      VerboseLine("Looking for relations with exactly one possible index solution");
      {
        TPlanIndent indent(FBlock);
        // Tables with just one usable relation go first, as they leave nothing to choose. Those
        // with several wait for the second call, when more tables are placed and more of their
        // keys can be judged.
        placed = OrderTables(candidates, false, term, *list);
        TraceOrderedList("Ordered list (inner to outer) after single-solution relations:", *list);
      }
      VerboseLine("");
      VerboseLine("Looking for relations with more than one possible index solution");
      {
        TPlanIndent indent(FBlock);
        // The call stands before the "or", so it runs even when the first pass placed something.
        // The other way round, short-circuiting would skip it.
        placed = OrderTables(candidates, true, term, *list) || placed;
        TraceOrderedList("Ordered list (inner to outer) after multiple-solution relations:",
                         *list);
      }
    }
    // No key reaches the tables left from the placed ones: one of them is
    // scanned inside those, and the keys that reach on from it are
    // followed. An unkeyed table reads no other, so any level serves it.
    while (!candidates.empty()) {
      // Say B is keyed by a column of A, C by a column of B, and A has no key. Neither pass above
      // places anything, so A is chosen and scanned. OrderTables then keys B from A and C from B,
      // and the list reads C, B, A. Each turn takes one candidate out, so the loop ends.
      const size_t next = ChooseUnkeyedTable(candidates, term, *list);
      std::unique_ptr<TnxSqlRowRange> range = std::move(candidates[next]);
      candidates.erase(candidates.begin() + std::ptrdiff_t(next));
      // ChooseUnkeyedTable may have left a relation on the range that reads tables not placed yet.
      // Kept, it would ask for values of rows that are not read at this level, so the table is
      // made a plain scan.
      range->KeyRelation.reset();
      range->RelationCount = 0;
      // Position 0 puts the table inside all those placed so far. Their keys do not read it, so
      // they are not disturbed.
      list->InsertFirst(std::move(range));
      TraceOrderedList("Ordered list so far(inner to outer):", *list);
      if (!candidates.empty() && OrderTables(candidates, true, term, *list)) placed = true;
    }
    TraceAccessPath(*list);
    if (verbose) VerboseLine(dashes60);
    // One keyed table in one term is enough. Whether each table in each term has a key is what
    // IsFullyOptimized tells.
    if (placed) FOptimized = true;
    FTermPlans.push_back(std::move(list));
  }
  LogLine("");
}

void TnxSqlRowBuilder::TraceAccessPath(const TnxSqlRowRangeList& list) {
  if (!FBlock || !FBlock->Logging() || TraceSuppressed()) return;
  LogLine("");
  LogLine("Using access path:");
  LogLine("");
  TPlanIndent pathIndent(FBlock);
  int32_t indents = 0;
  // Runs from the last position, the outermost table, down to 0 and indents each table one step
  // more, so the trace shows the nesting in the order the loops are entered. The steps are counted
  // and taken back at the end.
  for (int32_t r = list.GetCount() - 1; r >= 0; --r) {
    const TnxSqlRowRange& range = *list.GetRange(r);
    FBlock->IncLogIndent();
    ++indents;
    LogLine("Table:" + PlanTableName(*range.Table) + " (Estimated records: " +
            std::to_string(range.EstimatedRecords) + ")");
    if (const TnxSqlKeyRelation* relation = range.KeyRelation.get()) {
      LogLine("Index name:" + relation->IndexName);
      for (const std::string& line : PlanRelationLines(*relation)) LogLine(line);
    } else {
      LogLine("no relation");
    }
    LogLine("");
  }
  for (; indents > 0; --indents) FBlock->DecLogIndent();
}

// Places tables until no candidate has an eligible key: each turn finds the keys of all the
// candidates, picks one table and moves it from candidates to list. What stays in candidates could
// not be keyed under this pass's rule. Returns whether at least one table was placed.
bool TnxSqlRowBuilder::OrderTables(std::vector<std::unique_ptr<TnxSqlRowRange>>& candidates,
                                   bool multiple, TnxSqlCondTerm& term,
                                   TnxSqlRowRangeList& list) {
  bool placedAny = false;
  constexpr std::string_view dashes32 = "--------------------------------";
  for (;;) {
    // The keys are found again on each turn, because the table placed last changes them. Its
    // columns can now supply values to other keys, and the factor that keyed it is used up.
    for (auto& candidate : candidates) FindKeyRelation(*candidate, term, list);
    VerboseLine(dashes32);
    VerboseLine("Comparing key relations (if any)");
    int32_t best = -1;
    {
      TPlanIndent indent(FBlock);
      for (size_t i = 0; i < candidates.size(); ++i) {
        TnxSqlRowRange& candidate = *candidates[i];
        // The first kind of pass wants exactly one relation, the second accepts one or more. A
        // table with two relations is thus passed over in the first and taken up in the second.
        const bool eligible =
            multiple ? candidate.RelationCount >= 1 : candidate.RelationCount == 1;
        if (!eligible) continue;
        if (VerboseOn())
          VerboseLine(PlanTableName(*candidate.Table) +
                      " number of relations:" + std::to_string(candidate.RelationCount));
        if (best < 0) {
          VerboseLine("no previous relation");
          best = int32_t(i);
        } else if (CompareTables(candidate, *candidates[size_t(best)], nullptr, nullptr)) {
          best = int32_t(i);
        }
      }
    }
    // Ends the pass. A count of 1 or more comes with a key relation, so in practice it is the lack
    // of an eligible candidate that stops the loop.
    if (best < 0 || !candidates[size_t(best)]->KeyRelation) {
      VerboseLine(dashes32);
      VerboseLine("");
      return placedAny;
    }
    // The range is moved out before its slot is erased, since erasing first would destroy it. The
    // indexes of the candidates behind it shift, which does no harm because best is found anew on
    // the next turn.
    std::unique_ptr<TnxSqlRowRange> range = std::move(candidates[size_t(best)]);
    candidates.erase(candidates.begin() + best);
    // A table keyed by values of no placed table is the outermost so far;
    // one that reads a placed table goes inside it.
    if (range->KeyRelation->DependencyPosition < 0)
      list.Add(std::move(range));
    else
      list.InsertFirst(std::move(range));
    placedAny = true;
    TraceOrderedList("Ordered list so far(inner to outer):", list);
    VerboseLine(dashes32);
    VerboseLine("");
  }
}

// Picks the table to scan when no key reaches on, and returns its index in candidates, which must
// not be empty. Three choices are tried in turn: a table joined to a placed one by some factor, a
// table without a key under any order, and last the one CompareTables leaves as the smaller or
// less uniquely keyed.
size_t TnxSqlRowBuilder::ChooseUnkeyedTable(
    std::vector<std::unique_ptr<TnxSqlRowRange>>& candidates, TnxSqlCondTerm& term,
    const TnxSqlRowRangeList& list) {
  if (candidates.size() == 1) return 0;
  VerboseLine("No key reaches a table left from the placed ones");
  TPlanIndent indent(FBlock);
  // A table that a factor joins to a placed one: the factor filters its
  // rows at its own level.
  for (size_t i = 0; i < candidates.size(); ++i) {
    TnxSqlTableProxy* table = candidates[i]->Table;
    for (int32_t f = 0; f < term.GetFactorCount(); ++f) {
      TnxSqlCondFactor* factor = term.GetFactor(f);
      // The factor must read this table and, in the loop below, a placed one as well. A factor on
      // this table alone joins it to nothing and does not count.
      if (!factor->DependsOnTable(FContext, table)) continue;
      for (int32_t r = 0; r < list.GetCount(); ++r) {
        if (!factor->DependsOnTable(FContext, list.GetRange(r)->Table)) continue;
        if (VerboseOn())
          VerboseLine("Scanning " + PlanTableName(*table) + " next, joined to the placed tables by" +
                      PlanNodeText(factor));
        return i;
      }
    }
  }
  // Else a table that no key reaches at all; when every one can be
  // reached, the one the others are better keyed from.
  size_t chosen = candidates.size();
  for (size_t i = 0; i < candidates.size(); ++i) {
    // The last argument lets keys read tables not placed yet, so the question is whether some
    // order could key this table at all. The relations it leaves behind are provisional: Plan
    // drops the chosen table's, and OrderTables finds the others again.
    FindKeyRelation(*candidates[i], term, list, false);
    if (candidates[i]->RelationCount == 0 && chosen == candidates.size()) chosen = i;
  }
  if (chosen == candidates.size()) {
    chosen = 0;
    // The arguments are turned round against OrderTables: the table chosen so far is the
    // candidate, and true means it is the bigger. With 1000 rows chosen and 20 at i, 21 / 1001 is
    // 0.02, so size decides and the 20-row table takes over. The smaller one is scanned, and the
    // bigger can be reached by key.
    for (size_t i = 1; i < candidates.size(); ++i)
      if (CompareTables(*candidates[chosen], *candidates[i], nullptr, nullptr)) chosen = i;
  }
  if (VerboseOn()) VerboseLine("Scanning " + PlanTableName(*candidates[chosen]->Table) + " next");
  return chosen;
}

// Returns one flag per table of FTables, in that order, so the tables must not change during
// planning. The reference points into the map and stays valid while further values are added,
// until Plan clears the cache on leaving. Entries go by node address, hence the value nodes must
// live as long.
const std::vector<bool>& TnxSqlRowBuilder::TablesRead(TnxSqlNode* value) {
  // Whether a value reads a table is asked pass after pass while the
  // tables are placed, and costs a walk of the value and name compares.
  if (const auto known = FValueTables.find(value); known != FValueTables.end())
    return known->second;
  std::vector<bool> reads(size_t(FTables.GetCount()));
  for (int32_t t = 0; t < FTables.GetCount(); ++t)
    reads[size_t(t)] = nxSqlKeyValueReadsTable(FContext, value, FTables.GetRange(t)->Table);
  return FValueTables.emplace(value, std::move(reads)).first->second;
}

// Gives the outermost list position whose table one of the relation's values reads, or -1 when
// they read no placed table. Values that read positions 0 and 2 give 2. OrderTables needs only the
// sign, to choose between the two ends of the list.
int32_t TnxSqlRowBuilder::HighestPositionRead(const TnxSqlKeyRelation& relation,
                                           const TnxSqlRowRangeList& list) {
  int32_t highest = -1;
  for (int32_t i = 0; i < relation.GetEntryCount(); ++i) {
    const TnxSqlKeyRelEntry& entry = relation.GetEntry(i);
    // Both bounds of a range are looked at, for the second may read a different table than the
    // first.
    for (TnxSqlNode* value : {entry.Value, entry.SecondValue}) {
      if (!value) continue;
      const std::vector<bool>& reads = TablesRead(value);
      for (int32_t t = 0; t < FTables.GetCount(); ++t) {
        if (!reads[size_t(t)]) continue;
        // The scan starts above the highest position found so far, since a lower match could not
        // change the result.
        for (int32_t r = highest + 1; r < list.GetCount(); ++r)
          if (list.GetRange(r)->Table == FTables.GetRange(t)->Table) highest = r;
      }
    }
  }
  return highest;
}

// True when the value needs a row of a table that has no place yet. The table to be keyed is left
// out of the test, because callers reject a value that reads it by a check of their own. A value
// that reads no table gives false.
bool TnxSqlRowBuilder::ReadsUnplacedTable(TnxSqlNode* value, const TnxSqlTableProxy* table,
                                          const TnxSqlRowRangeList& list) {
  const std::vector<bool>& reads = TablesRead(value);
  for (int32_t t = 0; t < FTables.GetCount(); ++t) {
    TnxSqlTableProxy* other = FTables.GetRange(t)->Table;
    if (!reads[size_t(t)] || other == table) continue;
    bool placed = false;
    for (int32_t r = 0; r < list.GetCount() && !placed; ++r)
      placed = list.GetRange(r)->Table == other;
    if (!placed) return true;
  }
  return false;
}

// Finds the first factor of the term, in the term's order, that can bound the given column with a
// value already known at this level. The result is written only on success, so on false the
// caller's variable is as it was.
bool TnxSqlRowBuilder::FindFurtherFactor(TnxSqlCondTerm& term, TnxSqlFieldProxy* column,
                                         TnxSqlTableProxy* table,
                                         const std::vector<TnxSqlCondFactor*>& excluded,
                                         const TnxSqlRowRangeList& list, TPlanFactor& found) {
  for (int32_t f = 0; f < term.GetFactorCount(); ++f) {
    TnxSqlCondFactor* factor = term.GetFactor(f);
    // Factors already in the key under construction are left out, or one comparison would serve as
    // both bounds of a range.
    if (std::find(excluded.begin(), excluded.end(), factor) != excluded.end()) continue;
    if (list.HasRangeFrom(factor)) continue;
    TPlanFactor candidate;
    candidate.Factor = factor;
    if (!factor->GetKeyRelation(FContext, table, true, candidate.NullRelation, candidate.Exact,
                                candidate.Value, candidate.Operator, candidate.Field))
      continue;
    // Columns are compared by address, so the factor must resolve to the same field proxy the
    // table hands out. The value is held to the same tests as a first key value in
    // FindKeyRelation: a usable operator, no correlated sub-query and no reading of this very
    // table.
    if (candidate.Field != column || !PlanUsableOperator(candidate.Operator) ||
        !PlanValueUsable(FContext, candidate.Value) ||
        nxSqlKeyValueReadsTable(FContext, candidate.Value, table))
      continue;
    // The table is read inside the placed ones: its key may read those.
    if (ReadsUnplacedTable(candidate.Value, table, list)) continue;
    found = candidate;
    return true;
  }
  return false;
}

// Builds one relation per named index, starting from the same first factor, and returns the best
// by CompareRelations. The result is null when no index can serve, so a list of names alone does
// not promise a key. The caller owns the relation, while the nodes it points to stay with the
// condition.
std::unique_ptr<TnxSqlKeyRelation> TnxSqlRowBuilder::BuildRelation(
    const TPlanFactor& first, int32_t dependency, const TnxSqlStringArray& indexNames,
    TnxSqlCondTerm& term, TnxSqlTableProxy* table, const TnxSqlRowRangeList& list) {
  const bool equality = first.Operator == nxSqlRelEqual;
  std::unique_ptr<TnxSqlKeyRelation> best;
  for (const std::string& name : indexNames) {
    const TPlanIndexInfo info = PlanIndexInfo(*table, name);
    const TnxSqlIndexSegmentInfoArray& segments = info.Segments;
    if (segments.empty() || info.Filtered || !nxSqlSegmentServes(segments[0], first.Operator))
      continue;
    auto relation = std::make_unique<TnxSqlKeyRelation>();
    relation->Source = first.Factor;
    // Speaks of the index, not of the key: it is set even when the relation covers only some of
    // the segments and can therefore match several rows.
    relation->Unique = info.Duplicates != nxIndexDuplicates;
    relation->SegmentCount = info.SegmentCount;
    relation->IndexName = name;
    relation->DependencyPosition = dependency;
    // Lists the factors this relation has used. It is made anew for each index, so each one may
    // draw on all the factors of the term.
    std::vector<TnxSqlCondFactor*> used{first.Factor};
    const auto addEntry = [&](const TPlanFactor& from,
                              const TnxSqlIndexSegmentInfo& segment) -> TnxSqlKeyRelEntry& {
      TnxSqlKeyRelEntry& entry = relation->AddEntry();
      entry.Operator = from.Operator;
      entry.Value = from.Value;
      entry.Field = from.Field;
      entry.Exact = from.Exact;
      // x = NULL holds for a NULL x: the range takes the null keys.
      entry.NullRelation =
          from.NullRelation || (from.Operator == nxSqlRelEqual && PlanIsNullLiteral(from.Value));
      entry.SegmentIgnoresCase = segment.IgnoreCase;
      entry.SegmentAscending = segment.Ascending;
      entry.IsTextField = nxSqlIsStringType(from.Field->FieldType());
      return entry;
    };
    // The other bound of a range on the same column closes it.
    const auto closeRange = [&](TnxSqlKeyRelEntry& entry) {
      // An equality, a prefix or an IN has no open end to close.
      if (!PlanIsRangeOperator(entry.Operator)) return;
      TPlanFactor second;
      // Only the first further factor on the column is tried. After x > 5, a factor x <= 9 found
      // here becomes the second bound, while x > 7 bounds the same side and leaves the range open.
      if (!FindFurtherFactor(term, entry.Field, table, used, list, second)) return;
      if (!PlanIsRangeOperator(second.Operator) ||
          PlanIsUpperOperator(second.Operator) == PlanIsUpperOperator(entry.Operator))
        return;
      entry.SecondSource = second.Factor;
      entry.SecondOperator = second.Operator;
      entry.SecondValue = second.Value;
      entry.SecondExact = second.Exact;
    };
    addEntry(first, segments[0]);
    if (equality) {
      // Segments are filled from left to right while each one is held by an equality. For an index
      // on (a, b, c), the factors a = 1, b = t.x and c > 5 give three entries, the last one a
      // range.
      for (size_t s = 1; s < segments.size(); ++s) {
        TnxSqlFieldProxy* column = &table->GetField(segments[s].FieldNumber);
        TPlanFactor further;
        // A gap ends the key. With a factor on a and one on c but none on b, only a is used,
        // because the keys are sorted by c only within one value of b.
        if (!FindFurtherFactor(term, column, table, used, list, further)) break;
        // A comparison that ignores case cannot go on into a case-sensitive segment, where equal
        // texts in different case lie apart and the range would miss some of them.
        if ((!further.Exact && !segments[s].IgnoreCase) ||
            !nxSqlSegmentServes(segments[s], further.Operator))
          break;
        TnxSqlKeyRelEntry& entry = addEntry(further, segments[s]);
        // Has to come before closeRange, which would otherwise find this same factor again instead
        // of one for the other bound.
        used.push_back(further.Factor);
        // An IN stands for several separate values, so a further segment would not continue a
        // single range. The key ends with it.
        if (further.Operator == nxSqlRelIn) break;
        if (further.Operator != nxSqlRelEqual) {
          closeRange(entry);
          break;
        }
      }
    } else {
      closeRange(relation->GetEntry(0));
    }
    if (!best) {
      VerboseLine("Initial key relation");
      TraceRelation(*relation);
      best = std::move(relation);
    } else {
      VerboseLine("Comparing key relations");
      TraceRelation(*relation);
      TraceRelation(*best);
      // The new relation must win outright. On a tie the index named earlier stays.
      if (CompareRelations(*relation, *best)) {
        VerboseLine("New best key relation");
        TraceRelation(*relation);
        best = std::move(relation);
      }
    }
  }
  return best;
}

bool TnxSqlRowBuilder::CompareRelations(const TnxSqlKeyRelation& newer,
                                        const TnxSqlKeyRelation& older) {
  int32_t rule = 0;
  std::string reason;
  const bool wins =
      nxSqlPreferRelation(PlanTraits(FContext, newer), PlanTraits(FContext, older), rule, reason);
  VerboseLine(reason);
  return wins;
}

// Tries each factor of the term as the first value of a key on the table and keeps the best
// relation in candidate. RelationCount tells how many factors gave one. With placedOnly, values
// may come only from tables already in the list; without it, any other table will do.
void TnxSqlRowBuilder::FindKeyRelation(TnxSqlRowRange& candidate, TnxSqlCondTerm& term,
                                       const TnxSqlRowRangeList& list, bool placedOnly) {
  // Results of an earlier turn are dropped first, since a relation found then may rest on a factor
  // that has meanwhile keyed another table.
  candidate.RelationCount = 0;
  candidate.KeyRelation.reset();
  TnxSqlTableProxy* table = candidate.Table;
  const std::string tableName = VerboseOn() ? PlanTableName(*table) : std::string();
  if (VerboseOn()) VerboseLine("Looking for relations on " + tableName);
  TPlanIndent indent(FBlock);
  if (table->GetIndexCount() == 0 && table->ExtraIndexCount() == 0) {
    VerboseLine("table has no indices");
    return;
  }
  for (int32_t f = 0; f < term.GetFactorCount(); ++f) {
    TnxSqlCondFactor* factor = term.GetFactor(f);
    // This factor already supplies the key of a placed table. For a.id = b.id, once b is keyed
    // from a, the same equality is not turned round to key a.
    if (list.HasRangeFrom(factor)) continue;
    TPlanFactor found;
    found.Factor = factor;
    // A value that reads the table itself, as in t.a = t.b, is refused along with unusable
    // operators and correlated values: it is unknown until the row is read, and so cannot help to
    // find that row.
    if (!factor->GetKeyRelation(FContext, table, true, found.NullRelation, found.Exact,
                                found.Value, found.Operator, found.Field) ||
        !found.Field || !PlanUsableOperator(found.Operator) ||
        !PlanValueUsable(FContext, found.Value) ||
        nxSqlKeyValueReadsTable(FContext, found.Value, table))
      continue;
    const std::string factorText = VerboseOn() ? PlanNodeText(factor) : std::string();
    const std::string argumentText = VerboseOn() ? PlanNodeText(found.Value) : std::string();
    // The preserved side of an outer join must deliver all its rows, those without a partner too.
    // A key on it would drop exactly those, so the factor is passed over and not counted.
    if (candidate.Preserved) {
      if (VerboseOn())
        VerboseLine(factorText + " is a relation to " + tableName + ". Arg expression:" +
                    argumentText);
      VerboseLine("but using would violate the outer join, so we can't use it. Skipped.");
      continue;
    }
    if (VerboseOn()) {
      VerboseLine(factorText + " is a relation to " + tableName);
      VerboseLine("Arg expression:" + argumentText);
    }
    // The tables are placed from the outermost in: a key can read only
    // tables already placed, outside this one.
    if (placedOnly && ReadsUnplacedTable(found.Value, table, list)) {
      VerboseLine("Reads a table not placed yet - left for a later pass");
      continue;
    }
    if (VerboseOn()) {
      VerboseLine("");
      VerboseLine("Checking dependencies on deeper tables for :" + argumentText);
    }
    int32_t dependency = -1;
    // Runs through the whole list and keeps the last match, which is the outermost table the first
    // value reads. It stays -1 for a constant, or for a value that reads only tables not placed
    // yet.
    for (int32_t r = 0; r < list.GetCount(); ++r)
      if (nxSqlKeyValueReadsTable(FContext, found.Value, list.GetRange(r)->Table)) dependency = r;
    if (dependency >= 0) {
      // Looks for a placed range that uses this table. If there is one while this key in turn
      // reads a placed table, no nesting could satisfy both, and the factor is skipped.
      const int32_t location = list.FindRangeUsing(FContext, table);
      if (VerboseOn())
        VerboseLine("Deeper dependency found:" + argumentText + " : " +
                    PlanTableName(*list.GetRange(dependency)->Table) +
                    " Position:" + std::to_string(dependency) +
                    " Location of dependency in ordered list:" + std::to_string(location));
      // The two tables would have to lie inside each other.
      if (location >= 0) {
        VerboseLine("Can't use this - something else depends on it");
        continue;
      }
    } else if (VerboseOn()) {
      VerboseLine("No deeper dependency found on " + argumentText);
    }
    if (VerboseOn()) {
      VerboseLine("Relation found:" + factorText);
      VerboseLine("Column:" + found.Field->GetName());
      VerboseLine(std::string("Is same case?:") + (found.Exact ? "1" : "0"));
      VerboseLine("Operator:" + std::string(nxSqlRelOpName(found.Operator)));
      VerboseLine("Argument expression:" + argumentText);
      VerboseLine("Looking for indexes on that column");
    }
    TnxSqlStringArray names;
    table->GetIndicesForField(*found.Field, !found.Exact, PlanIsNullLiteral(found.Value),
                              found.Operator != nxSqlRelEqual, names);
    if (names.empty()) {
      VerboseLine("none found");
      continue;
    }
    VerboseLine(std::to_string(names.size()) + " found");
    if (VerboseOn()) {
      for (size_t i = 0; i < names.size(); ++i) {
        const TPlanIndexInfo info = PlanIndexInfo(*table, names[i]);
        VerboseLine("Index#" + std::to_string(i) + ": " + "Dups?:" +
                    std::to_string(int32_t(info.Duplicates)) +
                    " Segments:" + std::to_string(info.SegmentCount));
        std::string line = "(";
        for (const TnxSqlIndexSegmentInfo& segment : info.Segments)
          line += table->GetField(segment.FieldNumber).GetName() + " ";
        VerboseLine(line + ")");
      }
    }
    std::unique_ptr<TnxSqlKeyRelation> relation =
        BuildRelation(found, dependency, names, term, table, list);
    // Names were found, but each index was filtered or had a first segment that does not serve the
    // operator. The factor is not counted then, so the count of a candidate never promises a key
    // it lacks.
    if (!relation) continue;
    // The key's further segments may read placed tables too: the table
    // goes inside every one any of its values reads.
    if (placedOnly) relation->DependencyPosition = HighestPositionRead(*relation, list);
    if (!candidate.KeyRelation || CompareRelations(*relation, *candidate.KeyRelation))
      candidate.KeyRelation = std::move(relation);
    // Counts factors, not indexes: a factor that three indexes can serve adds one, as
    // BuildRelation has already chosen among them. The "exactly one solution" pass of Plan rests
    // on this count.
    ++candidate.RelationCount;
  }
}

// ------------------------------------------------- after planning

void TnxSqlRowBuilder::RecordInnerRelations() {
  // Cleared first, so that a table without a key in the present plans keeps no pointer from an
  // earlier call.
  for (int32_t i = 0; i < FTables.GetCount(); ++i) FTables.GetRange(i)->InnerRelation = nullptr;
  for (const auto& plan : FTermPlans) {
    // Stops before the last position: the outermost table is read once from start to end or
    // through its key, and is no inner table of this term.
    for (int32_t r = 0; r + 1 < plan->GetCount(); ++r) {
      TnxSqlRowRange& planned = *plan->GetRange(r);
      if (!planned.KeyRelation) continue;
      for (int32_t i = 0; i < FTables.GetCount(); ++i)
        if (FTables.GetRange(i)->Table == planned.Table)
          FTables.GetRange(i)->InnerRelation = planned.KeyRelation.get();
    }
  }
}

bool TnxSqlRowBuilder::IsFullyOptimized() {
  // A single scanned table in one term makes the answer false. With no term plans there is nothing
  // to object to, and the answer is true.
  for (const auto& plan : FTermPlans)
    for (int32_t r = 0; r < plan->GetCount(); ++r)
      if (!plan->GetRange(r)->KeyRelation) {
        VerboseLine("Not fully optimized");
        return false;
      }
  return true;
}

bool TnxSqlRowBuilder::OuterPlanFits() const {
  if (FOuterJoinKind == nxSqlOuterJoinNone) return true;
  // One term only, its preserved table outermost: the range list writes
  // the null row of the inner one.
  if (FTermPlans.size() != 1) return false;
  const TnxSqlRowRangeList& plan = *FTermPlans.front();
  // Position 1 is the outermost of two tables, so the preserved table drives the loop and the
  // other one is looked up for each of its rows.
  return plan.GetCount() == 2 && plan.GetRange(1)->Preserved;
}

// --------------------------------------------- automatic join indexes

bool TnxSqlRowBuilder::SuggestIndexes() {
  // With a single table there is no join to serve, and without a condition there are no factors to
  // take columns from.
  if (FTables.GetCount() <= 1 || !FCondition) return false;
  VerboseLine("Looking for possible index additions");
  bool suggested = false;
  for (int32_t t = 0; t < FTables.GetCount(); ++t) {
    TnxSqlRowRange& range = *FTables.GetRange(t);
    TnxSqlTableProxy* table = range.Table;
    // The preserved side of an outer join is never keyed.
    if (range.InnerRelation || range.Preserved) continue;
    VerboseLine("Table:" + PlanTableName(*table));
    // A system table makes its rows on the fly; inside an outer join it is
    // read from its copy, which can take an index.
    if (table->IsVirtualTable() && FOuterJoinKind != nxSqlOuterJoinNone)
      if (auto* system = dynamic_cast<TnxSqlDicTable*>(table)) system->Materialise();
    if (t == 0 && FOwningSelect && FOwningSelect->GetWhere())
      table->PrepareForCondition(FOwningSelect);
    // With fewer than two rows an index saves nothing over reading the table.
    if (table->GetRecordCount() < 2) {
      VerboseLine("Table too small");
      continue;
    }
    // Gathered over all the terms, each column once. The order counts, because
    // nxSqlAutoIndexColumns takes the leading ones when there are many.
    std::vector<std::string> columns;
    for (int32_t i = 0; i < FCondition->GetTermCount(); ++i) {
      TnxSqlCondTerm& term = *FCondition->GetTerm(i);
      VerboseLine("Term " + std::to_string(i) + " : " + (VerboseOn() ? PlanNodeText(&term) : ""));
      for (int32_t j = 0; j < term.GetFactorCount(); ++j) {
        TnxSqlCondFactor* factor = term.GetFactor(j);
        VerboseLine("Factor:" + std::to_string(j) + " : " +
                    (VerboseOn() ? PlanNodeText(factor) : ""));
        TPlanFactor found;
        if (!factor->GetKeyRelation(FContext, table, true, found.NullRelation, found.Exact,
                                    found.Value, found.Operator, found.Field) ||
            !found.Field || !PlanSuggestibleType(found.Field->FieldType()) || found.NullRelation)
          continue;
        const std::string column = found.Field->GetName();
        if (VerboseOn()) {
          VerboseLine("Relation:");
          VerboseLine("Column name, operator, arg expression, same case");
          VerboseLine(column + ", " + std::string(nxSqlRelOpName(found.Operator)) + ", " +
                      PlanNodeText(found.Value) + ", " + PlanBoolText(found.Exact));
        }
        const bool known = std::any_of(columns.begin(), columns.end(), [&](const std::string& c) {
          return nxSqlSameName(c, column);
        });
        if (known) continue;
        // Equality columns go to the front, IN columns to the back. The factors a = .., b IN ..
        // and c = .. give c, a, b. A column seen only with other operators is not suggested, and a
        // column already in the list keeps its place.
        if (found.Operator == nxSqlRelEqual)
          columns.insert(columns.begin(), column);
        else if (found.Operator == nxSqlRelIn)
          columns.push_back(column);
      }
    }
    // A system table's rows are made, not stored: no index to add unless
    // they were copied.
    auto* system = dynamic_cast<TnxSqlDicTable*>(table);
    if (columns.empty() || !table->TableCursor() ||
        (table->IsVirtualTable() && !(system && system->Materialised())))
      continue;
    // Reports that suitable columns were found, not that an index came into being: AddAutoIndexes
    // may find each of them served already.
    suggested = true;
    AddAutoIndexes(*table, columns);
  }
  return suggested;
}

// Column order matters: an index on (a, b, c) leads with (a, b), but not with (b, a). Longer
// indexes qualify, shorter and filtered ones do not. Names are compared by nxSqlSameName, as when
// the suggestions were gathered.
bool TnxSqlRowBuilder::IndexLeadsWith(TnxSqlTableProxy& table,
                                      const std::vector<std::string>& columns) {
  // The table's indexes, its extra ones among them.
  for (int32_t number = 0; number < table.GetIndexCount(); ++number) {
    std::string name;
    table.GetIndexName(number, name);
    const TPlanIndexInfo info = PlanIndexInfo(table, name);
    const TnxSqlIndexSegmentInfoArray& segments = info.Segments;
    if (info.Filtered || segments.size() < columns.size()) continue;
    bool leads = true;
    for (size_t i = 0; i < columns.size() && leads; ++i)
      leads = nxSqlSameName(table.GetField(segments[i].FieldNumber).GetName(), columns[i]);
    if (leads) return true;
  }
  return false;
}

void TnxSqlRowBuilder::AddAutoIndexes(TnxSqlTableProxy& table,
                                      const std::vector<std::string>& suggestions) {
  const uint64_t started = uint64_t(nxEngineClock().NowMs());
  if (VerboseOn()) {
    VerboseLine("Suggested key:");
    for (size_t i = 0; i < suggestions.size(); ++i)
      VerboseLine(std::to_string(i) + ":" + suggestions[i]);
  }
  // Each column set is taken as a copy, since the retry below may shorten it.
  for (std::vector<std::string> columns : nxSqlAutoIndexColumns(suggestions)) {
    // An index that already leads with these columns serves the join: a
    // later run of the statement adds none again.
    if (IndexLeadsWith(table, columns)) continue;
    int32_t number = 1;
    std::string name;
    // Counts up to the first name that neither the table's own indexes nor its extra ones use.
    // Each index added takes its name, so the next column set moves on to a higher number.
    for (;; ++number) {
      name = "$AUTO_JOIN_INDEX#" + std::to_string(number);
      if (table.GetIndexNumber(name) < 0 && !table.FindExtraIndex(name)) break;
    }
    for (;;) {
      std::string list;
      for (const std::string& column : columns) list += (list.empty() ? "" : ", ") + column;
      LogLine(" Adding index to table " + PlanTableName(table) + " (" + list + ")");
      try {
        // Temporary and virtual tables get a regular index, others an extra index kept apart from
        // their own definition. Duplicates are allowed because join columns may repeat.
        if (table.IsTemporaryTable() || table.IsVirtualTable()) {
          table.AddIndex(name, columns, nxIndexDuplicates, false, false);
        } else if (!table.CreateExtraIndex(name, columns)) {
          LogLine(" rejected as redundant or sub-optimal");
        }
        break;
      } catch (const std::exception& error) {
        // Goes by the text of the message, so a changed wording would turn the retry into a
        // failure. The last column is dropped and the add tried again, (a, b) becoming (a). With
        // one column left, or on another error, the exception goes on to the caller.
        if (std::string(error.what()).find("data dictionary is read only") != std::string::npos &&
            columns.size() > 1) {
          columns.pop_back();
          continue;
        }
        LogLine("add index failed");
        throw;
      }
    }
  }
  LogLine(" elapsed:" + std::to_string(uint64_t(nxEngineClock().NowMs()) - started));
}

// --------------------------------------------------- filters, estimates

void TnxSqlRowBuilder::CollectFilters(TnxSqlTableProxy* table, TnxSqlTableProxy* otherTable,
                                      TnxSqlFactorList& filters, TnxSqlFactorList* otherFilters,
                                      std::span<TnxSqlCondFactor* const> joinFactors) {
  TnxSqlCondExp* where = FOwningSelect ? FOwningSelect->GetWhere() : nullptr;
  // Only a WHERE of a single term can be split up. Under an OR, a row that fails one factor may
  // still pass through another term, so no factor could restrict a table by itself.
  if (!where || where->GetTermCount() != 1 || !table) return;
  TnxSqlCondTerm& term = *where->GetTerm(0);
  // A factor once per list: the condition may hold a carried one already
  // (implied relations).
  const auto addOnce = [](TnxSqlFactorList& list, std::unique_ptr<TnxSqlCondFactor> factor) {
    // An equal factor already held makes the new one superfluous, and it is destroyed on return.
    for (const auto& held : list)
      if (held->Equals(factor.get())) return;
    list.push_back(std::move(factor));
  };
  // The filters are copies that their list owns, so changing a column name in one leaves the
  // SELECT's condition as it was. The copy hangs under the join expression when there is one,
  // otherwise under the original's parent.
  const auto cloneOf = [this](const TnxSqlCondFactor& factor) {
    TnxSqlNode* parent = FJoinExpression ? FJoinExpression : factor.Parent();
    return std::unique_ptr<TnxSqlCondFactor>(
        static_cast<TnxSqlCondFactor*>(factor.Clone(parent).release()));
  };
  // Restricts Into's table through the join factor that equates From's
  // column with one of Into's.
  const auto carryOver = [&](const TnxSqlCondFactor& factor, TnxSqlTableProxy* from,
                             const std::string& column, TnxSqlTableProxy* into,
                             TnxSqlFactorList& target) {
    // With a.id = b.ref as join factor, a filter a.id > 5 on a becomes b.ref > 5 on b. Only the
    // first join factor on that column is followed, and the filter is dropped when its column
    // cannot be renamed.
    for (TnxSqlCondFactor* join : joinFactors) {
      TnxSqlFieldProxy* field = nullptr;
      TnxSqlFieldProxy* otherField = nullptr;
      if (!join->GetJoinColumns(FContext, from, true, field, otherField, into) || !field ||
          !otherField || !nxSqlSameName(field->GetName(), column))
        continue;
      std::unique_ptr<TnxSqlCondFactor> moved = cloneOf(factor);
      // A table with an alias must be named by it, as two uses of one table in a query differ only
      // in that.
      const std::string& qualifier = into->Alias().empty() ? into->TableName() : into->Alias();
      if (moved->SetColumnName(qualifier, otherField->GetName())) addOnce(target, std::move(moved));
      return;
    }
  };
  for (int32_t f = 0; f < term.GetFactorCount(); ++f) {
    TnxSqlCondFactor& factor = *term.GetFactor(f);
    // x = NULL holds for the null row of an outer join's inner side: such
    // a factor must see that row, so it stays with the SELECT.
    if (PlanHasNullLiteralOperand(factor)) continue;
    std::unique_ptr<TnxSqlCondFactor> copy = cloneOf(factor);
    std::string column;
    // A factor goes to the first table it filters and is tried on the other only if it does not
    // fit. Factors that depend on the context are left out of both lists. The carried copy is made
    // from the original, so the order of the two steps here is free.
    if (copy->GetFilterField(FContext, table, column) && !copy->DependsOnContext()) {
      if (otherTable && otherFilters) carryOver(factor, table, column, otherTable, *otherFilters);
      addOnce(filters, std::move(copy));
    } else if (otherTable && otherFilters && copy->GetFilterField(FContext, otherTable, column) &&
               !copy->DependsOnContext()) {
      carryOver(factor, otherTable, column, table, filters);
      addOnce(*otherFilters, std::move(copy));
    }
  }
}

bool TnxSqlRowBuilder::ApplyFilterRange(TnxSqlTableProxy* table, TnxSqlFactorList& filters) {
  // Only a range actually set counts. The result Empty gives false too, so a caller who has to
  // tell the cases apart needs ApplyFilters.
  return ApplyFilters(table, filters) == TnxSqlRowRange::TFilterRange::Applied;
}

TnxSqlRowRange::TFilterRange TnxSqlRowBuilder::ApplyFilters(TnxSqlTableProxy* table,
                                                            TnxSqlFactorList& filters) {
  VerboseLine("");
  VerboseLine("Applying join filter range for " + (VerboseOn() ? PlanTableName(*table) : ""));
  TnxSqlRowRange range(table);
  // The list is moved into the range for the time of the call, so the caller's own list is empty
  // until it is given back.
  range.SetFilterList(std::make_unique<TnxSqlFactorList>(std::move(filters)));
  // The factors go back to the caller however the range ends (one that
  // raised is dropped).
  struct TGiveBack {
    TnxSqlRowRange& Range;
    TnxSqlFactorList& Filters;
    // This object is declared after the range and so destroyed before it, while the range still
    // holds the list. The result has been computed by then.
    ~TGiveBack() { Filters = std::move(*Range.FilterList()); }
  } giveBack{range, filters};
  const TnxSqlTraceSink trace = [this](const std::string& line) { VerboseLine(line); };
  return range.ApplyFilterRange(FContext, VerboseOn() ? &trace : nullptr);
}

// Puts the filters on the table as a key range and counts the keys within it. The table's index
// and range change meanwhile and are set back on leaving, so an estimate must not be made while
// someone is reading through this table.
void TnxSqlRowBuilder::EstimateRecords(TnxSqlRowRange& range, TnxSqlFactorList* filters) {
  TnxSqlTableProxy* table = range.Table;
  // A copy, because the table's active index may change while the filters are applied.
  const std::string previousIndex = table->ActiveIndexName();
  // The table goes back to its own order without range: the runs set
  // theirs.
  struct TRestore {
    TnxSqlTableProxy* Table;
    const std::string& Index;
    ~TRestore() {
      // An exception leaving a destructor would end the program, so it has to be caught in here.
      try {
        Table->ResetRange();
        Table->SetActiveIndex(Index == nxSqlUnknownIndexName ? std::string_view() : Index);
      } catch (...) {
        // An estimate never fails the query.
      }
    }
  } restore{table, previousIndex};
  if (filters && !filters->empty() &&
      ApplyFilters(table, *filters) == TnxSqlRowRange::TFilterRange::Empty) {
    // The filters contradict each other or match nothing, so no count is needed. The restore still
    // runs.
    range.EstimatedRecords = 0;
    return;
  }
  int64_t count = 0;
  if (TnxServerTableCursor* cursor = table->TableCursor()) {
    uint32_t keys = 0;
    // Zero means success. Any other result falls back to the table's own record count, which takes
    // the place of a count of the keys.
    if (cursor->DoGetRecordCount(2, keys, true) == 0)
      count = keys;
    else
      count = table->GetRecordCount();
  } else {
    count = table->GetRecordCount();
  }
  // The field has 32 bits: a count of 3,000,000,000 is stored as 2,147,483,647 instead of turning
  // negative.
  range.EstimatedRecords = int32_t(std::min<int64_t>(count, std::numeric_limits<int32_t>::max()));
}

// Returns true when candidate should replace best. It also leaves a fresh estimate in both ranges,
// which TraceAccessPath prints later. A table that was never compared keeps the estimate it
// started with.
bool TnxSqlRowBuilder::CompareTables(TnxSqlRowRange& candidate, TnxSqlRowRange& best,
                                     TnxSqlFactorList* candidateFilters,
                                     TnxSqlFactorList* bestFilters) {
  const bool verbose = VerboseOn();
  if (verbose) {
    VerboseLine("Deciding on better table for resolving relation between " +
                PlanTableName(*candidate.Table) + " and " + PlanTableName(*best.Table));
    VerboseLine("Estimating participating keys ...");
  }
  TnxSqlFactorList collectedCandidate;
  TnxSqlFactorList collectedBest;
  // Filters are gathered here only when the caller gives neither list. If just one is given, the
  // other table counts as unfiltered. No join factors are passed, so a filter on one table is not
  // carried over to the other.
  if (!candidateFilters && !bestFilters) {
    CollectFilters(candidate.Table, best.Table, collectedCandidate, &collectedBest, {});
    candidateFilters = &collectedCandidate;
    bestFilters = &collectedBest;
  }
  EstimateRecords(candidate, candidateFilters);
  EstimateRecords(best, bestFilters);
  if (verbose) {
    for (const TnxSqlRowRange* range : {&candidate, &best}) {
      const TnxSqlFactorList* filters = range == &candidate ? candidateFilters : bestFilters;
      VerboseLine(PlanTableName(*range->Table) + " has " +
                  std::to_string(filters ? filters->size() : 0) + " filters");
      VerboseLine(PlanTableName(*range->Table) + " has " +
                  std::to_string(range->EstimatedRecords) + " estimated keys");
    }
  }
  bool uniqueDecided = false;
  // Without a relation on both sides uniqueness plays no part, and the flags are not read from a
  // missing relation.
  const bool bothKeyed = candidate.KeyRelation && best.KeyRelation;
  const bool wins = nxSqlPreferTable(candidate.EstimatedRecords, best.EstimatedRecords, bothKeyed,
                                     bothKeyed && candidate.KeyRelation->Unique,
                                     bothKeyed && best.KeyRelation->Unique, uniqueDecided);
  if (uniqueDecided) VerboseLine("2 is better, unique relation key");
  if (verbose)
    VerboseLine("Picked " + PlanTableName(wins ? *best.Table : *candidate.Table) +
                " as better table");
  return wins;
}

// ---------------------------------------------------------- output order

int32_t TnxSqlRowBuilder::OrderPosition(TnxSqlTableProxy& table, int32_t fieldNumber) {
  // Gives the place of a table's field among the selected columns, or -1 when it is not selected.
  // The requested order counts in these places, not in field numbers of the table.
  if (!FOwningSelect || fieldNumber < 0 || fieldNumber >= table.GetFieldCount()) return -1;
  TnxSqlFieldProxy* const wanted = &table.GetField(fieldNumber);
  TnxColumnList& columns = FOwningSelect->Columns();
  for (int32_t i = 0; i < columns.GetCount(); ++i) {
    auto* expression = nxSqlAsSimpleExpression(columns.GetItem(i).Node());
    TnxSqlFieldProxy* source = nullptr;
    // Only a plain column counts, since an expression over it need not sort the same way. In
    // SELECT name, id the field id has position 1. A column listed twice gives its first position.
    if (expression && expression->IsPlainColumn(FContext, source) && source == wanted) return i;
  }
  return -1;
}

// Compares an index with the requested order, segment by segment. The result is 2 when the index
// delivers it forwards, 1 when it does so read backwards, and 0 when it does not. matchedSegments
// receives the number of leading segments that fitted, also on failure.
uint8_t TnxSqlRowBuilder::MatchRequestedOrder(TnxSqlTableProxy& table, const std::string& indexName,
                                              int32_t* matchedSegments) {
  if (matchedSegments) *matchedSegments = 0;
  auto* requested = FRequestedOrder
                        ? dynamic_cast<TnxCompKeyDescriptor*>(&FRequestedOrder->KeyDescriptor())
                        : nullptr;
  if (!requested || requested->GetKeyFieldCount() == 0) return 0;
  const TPlanIndexInfo info = PlanIndexInfo(table, indexName);
  // Fewer segments than the requested key would leave ties of the last
  // one unsorted.
  if (info.Filtered || int32_t(info.Segments.size()) < requested->GetKeyFieldCount()) return 0;
  bool same = true;
  for (int32_t i = 0; i < requested->GetKeyFieldCount(); ++i) {
    // Written before segment i is tested, so that a return below leaves the count of those already
    // matched: a mismatch at i = 2 leaves 2.
    if (matchedSegments) *matchedSegments = i;
    const TnxSqlIndexSegmentInfo& segment = info.Segments[size_t(i)];
    TnxKeyFieldDescriptor& field = requested->GetKeyField(i);
    if (field.FieldNumber() != OrderPosition(table, segment.FieldNumber)) {
      VerboseLine("Column name mismatch");
      return 0;
    }
    if (field.NullBehaviour() != segment.NullBehaviour) {
      VerboseLine("Null-behavior mismatch");
      return 0;
    }
    // A text key orders by its collation, which ORDER BY's sort need not
    // share.
    if (segment.IsTextKey) {
      VerboseLine(segment.IgnoreCase ? "Casing mismatch" : "Locale mismatch");
      return 0;
    }
    const bool agrees = field.Ascending() == segment.Ascending;
    // The first segment fixes the direction and the others must follow it. For a ascending, b
    // descending, an index on a descending, b ascending differs in both and can be read backwards.
    // One ascending in both agrees on a only and is refused.
    if (i == 0)
      same = agrees;
    else if (agrees != same)
      return 0;
  }
  if (matchedSegments) *matchedSegments = requested->GetKeyFieldCount();
  if (same) return 2;
  // Backwards, NULL keys would come last where the sort puts them first:
  // only columns without NULLs.
  for (int32_t i = 0; i < requested->GetKeyFieldCount(); ++i)
    if (!table.FieldsDescriptor().Field(info.Segments[size_t(i)].FieldNumber).fdRequired())
      return 0;
  return 1;
}

void TnxSqlRowBuilder::TraceOrderIndex(TnxSqlTableProxy& table, int32_t number,
                                       const std::string& name) {
  if (!VerboseOn()) return;
  const TPlanIndexInfo info = PlanIndexInfo(table, name);
  VerboseLine("Index " + std::to_string(number) + " name:" + name +
              " Dups?:" + std::to_string(int32_t(info.Duplicates)) +
              " Segments:" + std::to_string(info.SegmentCount));
  std::string line = "(";
  for (size_t i = 0; i < info.Segments.size(); ++i) {
    const TnxSqlIndexSegmentInfo& segment = info.Segments[i];
    line += "seg#:" + std::to_string(i) + " column#:" + std::to_string(segment.FieldNumber) +
            ": " + table.GetField(segment.FieldNumber).GetName() + " " +
            nxSqlNullBehaviourName(segment.NullBehaviour);
    if (segment.IgnoreCase) line += " I/C ";
    if (segment.LocaleDescriptor)
      line += " locale:" + std::to_string(segment.LocaleDescriptor->GetLocale());
  }
  VerboseLine(line + ")");
}

uint8_t TnxSqlRowBuilder::ChooseOutputOrderIndex() {
  // The index order of one table is the order of the rows only when no other table is joined to
  // it.
  if (!FRequestedOrder || FTables.GetCount() != 1 || ContainsPredicate) return 0;
  LogLine("Looking for index that matches requested output order");
  TnxSqlTableProxy& table = *FTables.GetRange(0)->Table;
  uint8_t best = 0;
  int32_t bestNumber = -1;
  std::string bestName;
  // The index whose leading segments follow the requested key furthest:
  // rows come out nearly sorted.
  int32_t deepestPartial = 0;
  std::string partialName;
  for (int32_t number = 0; number < table.GetIndexCount(); ++number) {
    std::string name;
    table.GetIndexName(number, name);
    TraceOrderIndex(table, number, name);
    int32_t matched = 0;
    const uint8_t match = MatchRequestedOrder(table, name, &matched);
    // Partial matches are ranked apart from full ones. On equal depth the index found first stays.
    if (match == 0 && matched > deepestPartial) {
      deepestPartial = matched;
      partialName = name;
    }
    // A forward match, 2, replaces a reverse one, 1, but not the other way round. Among equals the
    // lowest index number stays.
    if (match > best) {
      best = match;
      bestNumber = number;
      bestName = name;
    }
  }
  if (best == 0) {
    if (!partialName.empty()) {
      // The partly fitting index is made active, yet the result stays 0: the rows still have to be
      // sorted.
      table.SetActiveIndex(partialName);
      LogLine("No match. Best candidate:" + partialName);
    }
    return 0;
  }
  table.SetActiveIndex(bestName);
  if (best == 2)
    LogLine("Match! :" + std::to_string(bestNumber) + ": " + bestName);
  else
    LogLine("Reverse match! :" + bestName);
  return best;
}

uint8_t TnxSqlRowBuilder::CheckPlannedOrder() {
  // The rows follow the outermost range's index only; an IN entry scans
  // one range per value in the list's order.
  if (!FRequestedOrder || FTables.GetCount() != 1 || FTermPlans.size() != 1) return 0;
  const TnxSqlRowRangeList& plan = *FTermPlans.front();
  if (plan.GetCount() == 0) return 0;
  // The last position is the outermost. With the single table required above, it is the only
  // range.
  const TnxSqlRowRange& outermost = *plan.GetRange(plan.GetCount() - 1);
  const TnxSqlKeyRelation* relation = outermost.KeyRelation.get();
  // A table scanned without a key has no index whose order could be compared.
  if (!relation || relation->GetEntryCount() == 0) return 0;
  for (int32_t i = 0; i < relation->GetEntryCount(); ++i)
    if (relation->GetEntry(i).Operator == nxSqlRelIn) return 0;
  const uint8_t match = MatchRequestedOrder(*outermost.Table, relation->IndexName);
  if (match == 1) VerboseLine("Output will already be sorted correctly, but reversed");
  if (match == 2) VerboseLine("Output will already be sorted correctly");
  return match;
}

void TnxSqlRowBuilder::CheckAlreadySorted() {
  FOutputOrderState = FPlannedOrder != 0 ? 2 : 0;
  if (FOutputOrderState == 2) VerboseLine("Output already sorted correctly");
}

}  // namespace nx
