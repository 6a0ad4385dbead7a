#include "nxsqlRowBuilder.h"

#include <algorithm>
#include <limits>

#include "IcuCodePages.h"
#include "SysUtils.h"
#include "nxllWideString.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsqlBlock.h"
#include "nxsqlConditionAccess.h"
#include "nxsqlContext.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlRecordCopier.h"
#include "nxsqlRecordHash.h"
#include "nxsqlSelect.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlTableProxy.h"
#include "nxsrThreadContext.h"

namespace nx {

namespace {

// A count with thousands separators.
std::string Thousands(int64_t value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  std::string text;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return value < 0 ? "-" + text : text;
}

// A builder of a query stored in a view keeps BLOB references. The name as
// the class object keeps it: ClassName() makes a string per node.
bool InsideView(const TnxSqlNode* node) {
  for (; node; node = node->Parent())
    if (node->NodeClass().ClassName() == "TnxSqlCREATEVIEW") return true;
  return false;
}

bool WriteRowCallback(TnxSqlRowBuilder& builder, void*) { return builder.WriteRow(); }

}  // namespace

TnxSqlRowBuilder::TnxSqlRowBuilder(TnxSqlContext* context, bool subQueryRowset,
                                   bool forceValueCopy, TnxSqlCondExp* condition,
                                   TnxSqlBlock* block, TnxSqlDatabaseProxy* databaseProxy,
                                   TnxSqlNode* joinExpression, TnxSqlSELECT* owningSelect)
    : FBlock(block),
      FDatabaseProxy(databaseProxy),
      FCondition(condition),
      FForceValueCopy(forceValueCopy),
      FBlobReferenceMode(owningSelect && InsideView(owningSelect) ? 1 : 0),
      FContext(context),
      FSubQueryRowset(subQueryRowset),
      FOwningSelect(owningSelect),
      FJoinExpression(joinExpression) {
  FCopier = std::make_unique<TnxSqlRecordCopier>(FForceValueCopy, FBlobReferenceMode);
}

TnxSqlRowBuilder::~TnxSqlRowBuilder() = default;

void TnxSqlRowBuilder::AddTable(TnxSqlTableProxy* table) {
  FTables.Add(std::make_unique<TnxSqlRowRange>(table));
  // Another table: any plan made so far is stale.
  FPlanned = false;
}

void TnxSqlRowBuilder::AddOutputExpression(TnxSqlSimpleExpression* expression,
                                           TnxSqlFieldProxy* target) {
  FOutputExpressions.push_back(expression);
  FOutputFields.push_back(target);
}

int32_t TnxSqlRowBuilder::AddFieldMapping(TnxSqlFieldProxy& source, TnxSqlFieldProxy& target) {
  return FCopier->AddField(source, target);
}

void TnxSqlRowBuilder::SetRequestedOrder(std::unique_ptr<TnxIndexDescriptor> order) {
  FRequestedOrder = std::move(order);
}

void TnxSqlRowBuilder::ResetOutput() {
  FOutputExpressions.clear();
  FOutputFields.clear();
  FCopier = std::make_unique<TnxSqlRecordCopier>(FForceValueCopy, FBlobReferenceMode);
  FMappedOutput = nullptr;
}

void TnxSqlRowBuilder::ResetForNextRun(bool keepOutput) {
  if (!keepOutput) ResetOutput();
  OutputTable = nullptr;
  OutputSink = nullptr;
  RowSource = nullptr;
  RowLimit = -1;
  SkipCount = 0;
  OrderByPresent = false;
  FRequestedOrder.reset();
}

// -------------------------------------------------------------------- trace

void TnxSqlRowBuilder::LogLine(std::string_view text) {
  if (FBlock && !TraceSuppressed()) FBlock->AddLogLine(text);
}

void TnxSqlRowBuilder::VerboseLine(std::string_view text) {
  if (FBlock && !TraceSuppressed()) FBlock->AddVerboseLogLine(text);
}

void TnxSqlRowBuilder::TraceHeader() {
  if (!FBlock || !FBlock->Logging() || TraceSuppressed()) return;
  FBlock->AddLogLine("");
  FBlock->AddLogLine("Processing row build on behalf of");
  FBlock->IncLogIndent();
  const TnxSqlNode* const source =
      FJoinExpression ? FJoinExpression : static_cast<const TnxSqlNode*>(FOwningSelect);
  if (source) FBlock->AddLogLine(WideToAnsi(source->GetSqlText()));
  FBlock->DecLogIndent();
  FBlock->AddLogLine("");
  FBlock->IncLogIndent();
  FBlock->AddLogLine("Participating tables:");
  std::string names;
  for (int32_t i = 0; i < FTables.GetCount(); ++i) {
    TnxSqlTableProxy& table = *FTables.GetRange(i)->Table;
    const std::string name = TnxSqlSELECT::TableTraceName(table);
    // A streamed table stays empty: its rows are the ones that came.
    const int64_t rows = FStreaming ? FStreamedRows : int64_t(table.GetRecordCount());
    FBlock->AddVerboseLogLine(name + " - Rows in table: " + Thousands(rows));
    names += name + ", ";
  }
  FBlock->AddLogLine(names);
  FBlock->DecLogIndent();
  FBlock->AddLogLine("");
}

void TnxSqlRowBuilder::TraceFooter(uint64_t started) {
  if (!FBlock || !FBlock->Logging() || TraceSuppressed()) return;
  FBlock->AddLogLine("Rows written: " + Thousands(FRowsWritten));
  FBlock->AddLogLine(Format("%s %d", std::string("Elapsed in rowbuilder:"),
                            int32_t(uint64_t(nxEngineClock().NowMs()) - started)));
  FBlock->AddLogLine("");
  if (FSubQueryRowset && FBlock->Verbose()) {
    FBlock->AddLogLine("Rowset used as column sub-query - only this first pass is logged");
    FBlock->AddLogLine("");
  }
}

void TnxSqlRowBuilder::TraceRowsHandedOn(int64_t rows) {
  if (!FBlock || !FBlock->Logging() || TraceSuppressed()) return;
  const uint64_t started = uint64_t(nxEngineClock().NowMs());
  TraceHeader();
  LogLine("Rows of the lone result read as they stand: no copy made");
  FRowsWritten = rows;
  TraceFooter(started);
}

// -------------------------------------------------------------------- runs

void TnxSqlRowBuilder::BuildRows(TnxSqlContext* context, bool optimize, int32_t& rowsRead,
                                 void* userData, uint8_t outerJoinKind,
                                 TnxSqlRowCallback callback) {
  const int32_t tableCount = FTables.GetCount();
  if (tableCount > nxSqlMaxQueryTables)
    TnxSqlNode::RaiseStatementError(Format("A query block may read at most %d tables; this one names %d",
                                           nxSqlMaxQueryTables, tableCount));
  if (outerJoinKind != nxSqlOuterJoinNone && tableCount != 2)
    TnxSqlNode::RaiseStatementError("An outer join is built over exactly two tables");
  FOuterJoinKind = outerJoinKind;
  FContext = context;
  // A plan that named a freed index is made again.
  const uint64_t run = context ? context->Run() : 0;
  for (int32_t i = 0; i < tableCount; ++i)
    if (FTables.GetRange(i)->Table->FreeStaleExtraIndices(run)) FPlanned = false;
  FUserData = userData;
  FCallback = callback ? callback : &WriteRowCallback;
  FCallerRowsRead = &rowsRead;
  struct TCallerReset {
    int32_t*& Slot;
    ~TCallerReset() { Slot = nullptr; }
  } callerReset{FCallerRowsRead};
  FStreaming = false;
  if (RowSource) {
    FStreaming = StreamFits();
    if (!FStreaming) RowSource->FillRows(context);
  }
  struct TStreamReset {
    bool& Streaming;
    ~TStreamReset() { Streaming = false; }
  } streamReset{FStreaming};
  // A streamed run writes its header once the source's rows are counted.
  const bool tracing = FBlock && FBlock->Logging() && !TraceSuppressed();
  const size_t traceStart = tracing ? FBlock->LogLineCount() : 0;
  if (!FStreaming) TraceHeader();
  if (FCondition) {
    // The other join methods answer false when they do not fit; one that
    // ran has done the whole block.
    const bool pairJoin = tableCount == 2 && !FSubQueryRowset && optimize;
    if (pairJoin && TryHashJoin()) return;
    LogLine("Hash join deemed unsuitable");
    if (pairJoin && TryMergeJoin()) return;
    LogLine("Merge join deemed unsuitable");
    LogLine("Using standard join");
  }
  FStop = false;
  FBackward = false;
  FRowsRead = 0;
  FRowsWritten = 0;
  for (int32_t i = 0; i < tableCount; ++i) {
    FTables.GetRange(i)->OuterPartner = nullptr;
    FTables.GetRange(i)->Preserved = false;
  }
  if (FOuterJoinKind == nxSqlOuterJoinLeft || FOuterJoinKind == nxSqlOuterJoinFull) {
    FTables.GetRange(0)->Preserved = true;
    FTables.GetRange(0)->OuterPartner = FTables.GetRange(1)->Table;
  } else if (FOuterJoinKind == nxSqlOuterJoinRight) {
    FTables.GetRange(1)->Preserved = true;
    FTables.GetRange(1)->OuterPartner = FTables.GetRange(0)->Table;
  }
  FTables.OuterJoin = FOuterJoinKind != nxSqlOuterJoinNone;
  const uint64_t started = uint64_t(nxEngineClock().NowMs());
  Plan(optimize, context);
  if (optimize) RecordInnerRelations();
  if (!FTraceDone && optimize && FPlanned && (!FOptimized || !IsFullyOptimized()) &&
      SuggestIndexes()) {
    FPlanned = false;
    Plan(optimize, context);
    RecordInnerRelations();
  }
  const bool optimized = FOptimized && FOuterJoinKind != nxSqlOuterJoinFull && OuterPlanFits();
  if (optimized && FStreaming) {
    // A key on the source's table reads it: its rows go in first.
    RowSource->FillRows(context);
    FStreaming = false;
    TraceHeader();
  }
  if (optimized)
    RunOptimized();
  else
    RunNestedLoop();
  const int64_t cap = std::numeric_limits<int32_t>::max();
  rowsRead = int32_t(std::min<int64_t>(cap, int64_t(rowsRead) + FRowsRead));
  if (FStreaming && tracing) PlaceStreamTrace(traceStart);
  TraceFooter(started);
  if (FSubQueryRowset) FTraceDone = true;
}

namespace {

// The range list a run goes through, cleared when it ends.
struct TRunListReset {
  TnxSqlRowRangeList*& List;
  ~TRunListReset() { List = nullptr; }
};

}  // namespace

bool TnxSqlRowBuilder::RunKeyLookup(TnxSqlContext* context, int32_t& rowsRead) {
  // What BuildRows would check, plan and set up again, and find unchanged;
  // a trace shows the plan's lines, and a sink or an order its own steps.
  if (!PlanServesFurtherRuns() || !FOptimized || !FCondition || RowSource || OutputSink ||
      !OutputTable || OrderByPresent || FTables.GetCount() != 1 || FTermPlans.size() != 1 ||
      FCondition->GetTermCount() != 1 || FMatchedLeft || FMatchedRight ||
      (FBlock && FBlock->Logging()) || FTables.GetRange(0)->Table->ExtraIndexCount() != 0)
    return false;
  TnxSqlRowRangeList& list = *FTermPlans.front();
  FContext = context;
  FUserData = nullptr;
  FCallback = &WriteRowCallback;
  FStreaming = false;
  FStop = false;
  FBackward = false;
  FRowsRead = 0;
  FRowsWritten = 0;
  FPlannedOrder = 0;
  FOrTermSet.reset();
  FFirstTerm = true;
  FLastTerm = true;
  list.ResetCounter();
  FRunList = &list;
  const TRunListReset runListReset{FRunList};
  if (!list.RunEqualValues(context, FCondition->GetTerm(0), this, &OnTermRow)) return false;
  FRowsRead = list.ReadCount();
  FOutputOrderState = 0;
  const int64_t cap = std::numeric_limits<int32_t>::max();
  rowsRead = int32_t(std::min<int64_t>(cap, int64_t(rowsRead) + FRowsRead));
  return true;
}

void TnxSqlRowBuilder::RunOptimized() {
  VerboseLine("Was optimized");
  FPlannedOrder = 0;
  if (OrderByPresent) {
    FPlannedOrder = CheckPlannedOrder();
    if (FPlannedOrder == 1)
      FBackward = true;
    else if (FPlannedOrder == 0)
      RowLimit = -1;
  }
  const int32_t terms = FCondition->GetTermCount();
  FOrTermSet.reset();
  if (terms >= 2) {
    FOrTermSet = std::make_unique<TnxNRecordHash>();
    for (int32_t i = 0; i < FTables.GetCount(); ++i) FOrTermSet->AddTable(FTables.GetRange(i)->Table);
  }
  struct TRunReset {
    TnxSqlRowBuilder& Builder;
    ~TRunReset() {
      Builder.FOrTermSet.reset();
      for (const auto& plan : Builder.FTermPlans)
        for (int32_t r = 0; plan && r < plan->GetCount(); ++r) plan->GetRange(r)->SetFilterList(nullptr);
    }
  } reset{*this};
  FFirstTerm = true;
  for (int32_t i = 0; i < terms && !FStop; ++i) {
    FLastTerm = i == terms - 1;
    TnxSqlRowRangeList& list = *FTermPlans.at(size_t(i));
    list.OuterJoin = FOuterJoinKind != nxSqlOuterJoinNone;
    for (int32_t r = 0; r < list.GetCount(); ++r) {
      TnxSqlRowRange& range = *list.GetRange(r);
      // The inner side of an outer join keeps every row: its null row
      // must meet the SELECT's condition as it is.
      if (FOuterJoinKind != nxSqlOuterJoinNone && !range.Preserved) continue;
      // Copies of the condition's factors, made per run and unread by a
      // scan over the key relation.
      if (range.ScansByKey()) continue;
      auto filters = std::make_unique<TnxSqlFactorList>();
      CollectFilters(range.Table, nullptr, *filters, nullptr, {});
      range.SetFilterList(std::move(filters));
    }
    list.ResetCounter();
    FRunList = &list;
    const TRunListReset runListReset{FRunList};
    // References gathered, where no limit, matched set or other term
    // follows the rows, may be taken without the way through OnTermRow.
    const bool gatherAlone = terms == 1 && FCallback == &CollectReference && RowLimit < 0 &&
                             !FMatchedLeft && !FMatchedRight &&
                             FOuterJoinKind == nxSqlOuterJoinNone && !ContainsPredicate;
    list.SetReferenceSink(gatherAlone ? static_cast<std::vector<uint64_t>*>(FUserData) : nullptr);
    struct TSinkReset {
      TnxSqlRowRangeList& List;
      ~TSinkReset() { List.SetReferenceSink(nullptr); }
    } sinkReset{list};
    list.Run(FContext, FCondition->GetTerm(i), FBackward, this, &OnTermRow);
    // JoinedRow counts each row it writes.
    FRowsWritten += list.ReferencesGathered();
    FRowsRead += list.ReadCount();
    for (int32_t r = 0; r < list.GetCount(); ++r) list.GetRange(r)->SetFilterList(nullptr);
    FFirstTerm = false;
  }
  if (terms == 1)
    CheckAlreadySorted();
  else
    FOutputOrderState = 0;
}

bool TnxSqlRowBuilder::OnTermRow(void* data) {
  auto& builder = *static_cast<TnxSqlRowBuilder*>(data);
  // An outer join's null row goes straight to the output, uncounted, as
  // the nested loop's outer pass writes it.
  if (builder.FRunList && builder.FRunList->NullRow()) {
    builder.WriteRow();
    return !builder.FStop;
  }
  // A combination an earlier OR term produced is passed over.
  if (builder.FOrTermSet && !builder.FFirstTerm && builder.FOrTermSet->ContainsCurrentRow())
    return true;
  if (builder.FStop) return false;
  const bool goOn = builder.JoinedRow();
  if (builder.FOrTermSet && !builder.FLastTerm) builder.FOrTermSet->AddCurrentRow();
  return goOn;
}

void TnxSqlRowBuilder::RunNestedLoop() {
  VerboseLine("Was not optimized");
  FOutputOrderState = 0;
  if (ContainsPredicate || FTables.GetCount() != 1 || !FRequestedOrder) {
    if (OrderByPresent) RowLimit = -1;
  } else {
    switch (ChooseOutputOrderIndex()) {
      case 1: FBackward = true; FOutputOrderState = 2; break;
      case 2: FOutputOrderState = 2; break;
      default:
        if (OrderByPresent) RowLimit = -1;
        break;
    }
  }
  FMatchedLeft.reset();
  FMatchedRight.reset();
  if (FOuterJoinKind == nxSqlOuterJoinLeft || FOuterJoinKind == nxSqlOuterJoinFull) {
    FMatchedLeft = std::make_unique<TnxNRecordHash>();
    FMatchedLeft->AddTable(FTables.GetRange(0)->Table);
  }
  if (FOuterJoinKind == nxSqlOuterJoinRight || FOuterJoinKind == nxSqlOuterJoinFull) {
    FMatchedRight = std::make_unique<TnxNRecordHash>();
    FMatchedRight->AddTable(FTables.GetRange(1)->Table);
  }
  if (FCondition) {
    std::vector<TnxSqlTableProxy*> tables;
    for (int32_t i = 0; i < FTables.GetCount(); ++i) tables.push_back(FTables.GetRange(i)->Table);
    nxSqlConditionAssignLevels(FCondition, FContext, tables);
  }
  // A key range an earlier planned run left on a table would hide rows.
  for (int32_t i = 0; i < FTables.GetCount(); ++i) FTables.GetRange(i)->Table->ResetRange();
  if (FTables.GetCount() > 0) {
    FCurrentLevel = FTables.GetCount() - 1;
    ScanLevel();
  }
  if (FMatchedLeft) OuterPass(0, 1, *FMatchedLeft);
  if (FMatchedRight) OuterPass(1, 0, *FMatchedRight);
  FMatchedLeft.reset();
  FMatchedRight.reset();
}

void TnxSqlRowBuilder::OuterPass(int32_t preserved, int32_t partner, TnxNRecordHash& matched) {
  TnxSqlTableProxy& partnerTable = *FTables.GetRange(partner)->Table;
  partnerTable.SetEof();
  struct TPass {
    TnxSqlRowBuilder* Builder;
    TnxNRecordHash* Matched;
  } pass{this, &matched};
  FTables.GetRange(preserved)->Table->ScanRecords(
      &pass, false, false, [](TnxSqlTableProxy&, void* data) {
        auto& p = *static_cast<TPass*>(data);
        if (!p.Matched->ContainsCurrentRow()) p.Builder->WriteRow();
        return true;
      });
}

void TnxSqlRowBuilder::ScanLevel() {
  if (FStreaming) {
    StreamLevel();
    return;
  }
  if (ContainsPredicate) {
    struct TContainsScan {
      bool& Flag;
      ~TContainsScan() { Flag = false; }
    } scan{FContainsScan = true};
    if (ScanContains()) return;
  }
  TnxSqlTableProxy* const table = FTables.GetRange(FCurrentLevel)->Table;
  if (FCurrentLevel != 0 || !FCondition) {
    table->ScanRecords(this, FBackward, false, &OnRangeRow);
    return;
  }
  FPretestState = kPretestFirst;
  FPretestPassed = false;
  FPretestTable = table;
  FEnginePretestFits = false;
  FEnginePretestGiven = FEnginePretest.Left = 0;
  FEnginePretest.Passed = false;
  struct TPretestOff {
    TnxSqlRowBuilder& Builder;
    TnxSqlTableProxy& Table;
    ~TPretestOff() {
      Table.SetScanPretest(nullptr);
      Builder.CountEngineRefused();
      Builder.FEnginePretestFits = false;
      Builder.FEnginePretest.Passed = false;
      Builder.FPretestState = kPretestNone;
      Builder.FPretestPassed = false;
    }
  } off{*this, *table};
  table->SetScanPretest(&PretestRow, &FEnginePretest);
  table->ScanRecords(this, FBackward, false, &OnRangeRow);
}

void TnxSqlRowBuilder::CountEngineRefused(uint32_t leave) noexcept {
  FRowsRead += FEnginePretestGiven - FEnginePretest.Left;
  FEnginePretestGiven = FEnginePretest.Left = leave;
}

inline bool TnxSqlRowBuilder::RefusedByPretest(const uint8_t* record) {
  if (FPretest.Truth(record) == nxSqlTruthTrue) {
    FPretestPassed = true;
    return false;
  }
  if (++FRowsRead % nxSqlTimeoutCheckRows == 0) [[unlikely]] nxCheckOperationTimeout();
  return true;
}

bool TnxSqlRowBuilder::PretestWithEngine(const uint8_t* record) {
  CountEngineRefused();
  const bool refused = RefusedByPretest(record);
  // RangeRow counts a row passed here as it takes it.
  const int64_t counted = FRowsRead + (refused ? 0 : 1);
  FEnginePretestGiven = FEnginePretest.Left =
      uint32_t(nxSqlTimeoutCheckRows - 1 - counted % nxSqlTimeoutCheckRows);
  return refused;
}

namespace {

// Apart from the append, which then saves no registers for it.
[[gnu::noinline]] void GrowReferences(std::vector<uint64_t>& references) {
  references.reserve(std::max<size_t>(64, 2 * references.capacity()));
}

inline void AppendReference(std::vector<uint64_t>& references, uint64_t refNr) {
  if (references.size() == references.capacity()) [[unlikely]]
    GrowReferences(references);
  if (references.size() == references.capacity()) __builtin_unreachable();
  references.push_back(refNr);
}

}  // namespace

bool TnxSqlRowBuilder::CollectReference(TnxSqlRowBuilder& builder, void* references) {
  AppendReference(*static_cast<std::vector<uint64_t>*>(references),
                  builder.Table(0)->GetRecordRef());
  return true;
}

bool TnxSqlRowBuilder::TakeEnginePassed() {
  FEnginePretest.Passed = false;
  CountEngineRefused(FEnginePretest.Left - 1);
  // A reference to gather, where no limit or matched set follows the rows,
  // is taken as RangeRow would take it, without the way there.
  if (FCallback == &CollectReference && RowLimit < 0 && !FStop && !FMatchedLeft &&
      !FMatchedRight) {
    if (++FRowsRead % nxSqlTimeoutCheckRows == 0) nxCheckOperationTimeout();
    AppendReference(*static_cast<std::vector<uint64_t>*>(FUserData), Table(0)->GetRecordRef());
    ++FRowsWritten;
    return true;
  }
  FPretestPassed = true;
  return false;
}

bool TnxSqlRowBuilder::PretestRow(void* data, const uint8_t* record) {
  auto& b = *static_cast<TnxSqlRowBuilder*>(data);
  // The record engine's test is the condition's: a row it passed holds,
  // and it had leave for the row, which is not the one whose count checks
  // the time-out. The rows let go by are counted now, as RangeRow counts
  // this one, and the leave is one row shorter.
  if (b.FEnginePretest.Passed) return b.TakeEnginePassed();
  // The first row, the set-up on the second and a stopped scan, apart:
  // the test of every other row then saves no registers for them.
  const auto notReady = [](TnxSqlRowBuilder& s) __attribute__((noinline)) {
    if (s.FStop) return false;
    switch (s.FPretestState) {
      case kPretestFirst:
        s.FPretestState = kPretestSetUp;
        return false;
      case kPretestSetUp:
        s.FPretestState = nxSqlConditionStoredNumberTest(s.FCondition, s.FContext,
                                                         s.FPretestTable, s.FPretest)
                              ? kPretestReady
                              : kPretestNone;
        s.FEnginePretestFits =
            s.FPretestState == kPretestReady && s.FPretest.FillRecordPretest(s.FEnginePretest);
        return s.FPretestState == kPretestReady;
      default:
        return false;
    }
  };
  if ((b.FPretestState != kPretestReady || b.FStop) && !notReady(b)) return false;
  if (b.FEnginePretestFits) return b.PretestWithEngine(record);
  return b.RefusedByPretest(record);
}

bool TnxSqlRowBuilder::StreamFits() const {
  // Only a plain forward scan of the one table takes rows as they come:
  // an index on it could key or order the scan.
  return FTables.GetCount() == 1 && FOuterJoinKind == nxSqlOuterJoinNone && !ContainsPredicate &&
         FTables.GetRange(0)->Table->GetIndexCount() == 0;
}

// In the frame of each row that reaches it.
[[gnu::always_inline]] inline bool TnxSqlRowBuilder::WriteBatchImage() {
  TnxSqlTableProxy& table = *OutputTable;
  if (!FCopier->MakeTargetRecord(table, table.NextBatchImage())) return false;
  table.TakeBuiltImage();
  return true;
}

// Each row the source makes is one row of the scan. The trace lines written
// outside the rows are the source's own.
class TnxSqlRowBuilder::TStreamSink : public TnxSqlRowSink {
public:
  explicit TStreamSink(TnxSqlRowBuilder& builder)
      : FBuilder(builder),
        // Nothing to test, count against or remember: each row is written
        // as RangeRow would write it, without the tests that cannot fail.
        FPlain(builder.FCurrentLevel == 0 && !builder.FCondition &&
               builder.FCallback == &WriteRowCallback && builder.RowLimit < 0 &&
               !builder.FMatchedLeft && !builder.FMatchedRight),
        FImages(FPlain && !builder.OutputSink && builder.OutputTable &&
                builder.FOutputExpressions.empty()),
        // A log is switched on or off only as a script is read.
        FLogged(builder.FBlock && builder.FBlock->Logging()) {
    FLast = Lines();
  }
  void TakeRow(TnxSqlTableProxy&) override {
    if (FLogged) NoteSourceLines();
    ++FBuilder.FStreamedRows;
    if (FPlain) {
      if (++FBuilder.FRowsRead % nxSqlTimeoutCheckRows == 0) nxCheckOperationTimeout();
      if (!FImages || !FBuilder.WriteBatchImage()) FBuilder.WriteRow();
      ++FBuilder.FRowsWritten;
    } else {
      TestedRow();
    }
    if (FLogged) FLast = Lines();
  }
  bool ReadsMadeFrom(TnxSqlRowSource& source) override {
    return FBuilder.CopyFromMadeFrom(source);
  }
  void NoteSourceLines() {
    const size_t now = Lines();
    if (now > FLast) [[unlikely]] NoteLines(now);
    FLast = now;
  }

private:
  // Apart from TakeRow, whose plain rows then save fewer registers.
  [[gnu::noinline]] void TestedRow() {
    // A stopped scan lets the rest go by.
    if (!FBuilder.FStop) FBuilder.RangeRow();
  }
  [[gnu::noinline]] void NoteLines(size_t now) { FBuilder.FSourceLines.emplace_back(FLast, now); }

  size_t Lines() const { return FBuilder.FBlock ? FBuilder.FBlock->LogLineCount() : 0; }
  TnxSqlRowBuilder& FBuilder;
  const bool FPlain;
  // Plain rows copied into the output table, no sink between: each one
  // goes where the batch keeps its next image while it has room.
  const bool FImages;
  // Without a log there are no lines to count between rows.
  const bool FLogged;
  size_t FLast = 0;
};

void TnxSqlRowBuilder::StreamLevel() {
  LogLine("Reading the joined rows as they are made");
  FStreamedRows = 0;
  FSourceLines.clear();
  TStreamSink sink(*this);
  // The output's own copier comes back however the run ends.
  struct TCopierBack {
    TnxSqlRowBuilder& Builder;
    ~TCopierBack() {
      if (Builder.FSourceCopier) std::swap(Builder.FCopier, Builder.FSourceCopier);
      Builder.FSourceCopier.reset();
    }
  } copierBack{*this};
  RowSource->StreamRows(FContext, sink);
  sink.NoteSourceLines();
}

bool TnxSqlRowBuilder::CopyFromMadeFrom(TnxSqlRowSource& source) {
  // A condition or an expression reads the table's own fields.
  if (FSourceCopier || FCondition || !FOutputExpressions.empty() || FCopier->Count() == 0)
    return false;
  const TnxSqlTableProxy* const table = FTables.GetRange(0)->Table;
  auto copier = std::make_unique<TnxSqlRecordCopier>(FForceValueCopy, FBlobReferenceMode);
  for (int32_t i = 0; i < FCopier->Count(); ++i) {
    TnxSqlAbstractFieldCopier& pair = FCopier->Copier(i);
    TnxSqlFieldProxy* from = &pair.Source();
    // A field of another table is read where it stands, as before.
    if (&from->OwnerTable() == table && !(from = source.MadeFrom(*from))) return false;
    copier->AddField(*from, pair.Target());
  }
  FSourceCopier = std::move(copier);
  std::swap(FCopier, FSourceCopier);
  return true;
}

void TnxSqlRowBuilder::PlaceStreamTrace(size_t traceStart) {
  size_t at = traceStart;
  for (const auto& [first, last] : FSourceLines) {
    FBlock->MoveLogLines(first, last, at);
    at += last - first;
  }
  FSourceLines.clear();
  const size_t header = FBlock->LogLineCount();
  TraceHeader();
  FBlock->MoveLogLines(header, FBlock->LogLineCount(), at);
}

bool TnxSqlRowBuilder::OnRangeRow(TnxSqlTableProxy&, void* data) {
  return static_cast<TnxSqlRowBuilder*>(data)->RangeRow();
}

bool TnxSqlRowBuilder::ConditionTrueAtLevel(int32_t level) {
  return nxSqlConditionTrueAtLevel(FCondition, FContext, level);
}

bool TnxSqlRowBuilder::ConditionTrue() {
  return nxSqlConditionTruth(FCondition, FContext) == nxSqlTruthTrue;
}

// In the frame of each row that reaches it: every output row passes here.
[[gnu::always_inline]] inline bool TnxSqlRowBuilder::JoinedRow() {
  if (FStop) return false;
  // The output row written without the call through the slot.
  if (FCallback == &WriteRowCallback ? WriteRow() : FCallback(*this, FUserData)) {
    ++FRowsWritten;
    if (RowLimit >= 0 && FRowsWritten >= RowLimit + SkipCount) FStop = true;
  }
  if (FMatchedLeft) FMatchedLeft->AddCurrentRow();
  if (FMatchedRight) FMatchedRight->AddCurrentRow();
  return !FStop;
}

bool TnxSqlRowBuilder::RangeRow() {
  if (FStop) return false;
  if (++FRowsRead % nxSqlTimeoutCheckRows == 0) nxCheckOperationTimeout();
  if (FCurrentLevel > 0) {
    if (FOuterJoinKind != nxSqlOuterJoinNone || !FCondition ||
        ConditionTrueAtLevel(FCurrentLevel)) {
      --FCurrentLevel;
      struct TRestore {
        int32_t& Level;
        ~TRestore() { ++Level; }
      } restore{FCurrentLevel};
      ScanLevel();
    }
  } else if (!FCondition || FContainsScan || std::exchange(FPretestPassed, false) ||
             ConditionTrue()) {
    JoinedRow();
  }
  if (RowLimit >= 0 && FRowsWritten >= RowLimit + SkipCount) {
    FStop = true;
    return false;
  }
  return true;
}

bool TnxSqlRowBuilder::RowsGoToWriteRow() const noexcept {
  return FCallback == &WriteRowCallback;
}

bool TnxSqlRowBuilder::RowsGoToSinkUnfilled() const noexcept {
  return FCallback == &WriteRowCallback && OutputTable && OutputSink &&
         FOutputExpressions.empty() && FCopier->Count() == 0;
}

// Every byte of the row is made here: the buffer's earlier contents do not
// show. Inline in WriteRow: the expressions' values are set apart.
[[gnu::always_inline]] inline void TnxSqlRowBuilder::FillOutputRow() {
  TnxSqlTableProxy& table = *OutputTable;
  if (!FOutputExpressions.empty()) {
    table.InitRecordBuffer();
    SetOutputExpressions();
  } else if (!FCopier->UsesBlockMove()) {
    // A move of the whole record leaves nothing of the last one behind,
    // and neither does a record the copier makes whole.
    if (FCopier->MakeTargetRecord(table, table.RecordBuffer())) return;
    table.FieldsDescriptor().InitRecord(table.RecordBuffer());
  }
  FCopier->CopyRecord();
}

void TnxSqlRowBuilder::SetOutputExpressions() {
  Variant value;
  for (size_t i = 0; i < FOutputExpressions.size(); ++i) {
    if (FOutputExpressions[i])
      FOutputExpressions[i]->GetValue(FContext, value);
    else
      value = Variant(int32_t(1));
    FOutputFields[i]->SetValue(value, 0, true);
  }
}

bool TnxSqlRowBuilder::WriteRow() {
  if (RowLimit == 0) return true;
  if (RowLimit > 0 && FRowsWritten < SkipCount) return true;
  if (!OutputTable) return true;
  // Nothing to fill: the sink reads the values where they are made.
  if (FOutputExpressions.empty() && FCopier->Count() == 0 && OutputSink) {
    OutputSink->TakeRow(*OutputTable);
    return true;
  }
  if (!OutputSink) {
    if (uint8_t* const image = OutputTable->NextBatchImage()) {
      if (FOutputExpressions.empty() && FCopier->MakeTargetRecord(*OutputTable, image)) {
        OutputTable->TakeBuiltImage();
        return true;
      }
      // Built where the batch keeps its image, not copied there from the
      // record buffer; the table has its own buffer back however it ends.
      const TnxSqlTableProxy::TBufferScope scope(*OutputTable, image);
      FillOutputRow();
      OutputTable->TakeBuiltImage();
      return true;
    }
  }
  FillOutputRow();
  if (OutputSink)
    OutputSink->TakeRow(*OutputTable);
  else
    OutputTable->InsertRecord(false);
  return true;
}

}  // namespace nx
