// Key ranges and aggregates of the SQL layer against SQLite over the server
// benchmarks' million rows (int key, 20-character text, int, double), the
// same cache memory and durability, scratch folders under the current one.
// Our side drives hand-built nodes over a table proxy.
//
// Workloads (pairs BM_<Workload>_nx / BM_<Workload>_sqlite):
// - QueryAggregates1M: COUNT(*), SUM(i), AVG(r), MIN(s), MAX(s) in one pass
//   over every row (ours: the five aggregates fed from the columns' field
//   proxies by ScanRecords, as the scan of an aggregate-argument table
//   feeds them; SQLite: the same SELECT).
// - QueryRange1M: the rows of an index range holding 10% of the table,
//   Qty read from each; argument 0 over an ascending key segment, 1 over a
//   descending one (ours: a one-range list over ByKey or ByKeyDesc with a
//   two-sided key relation; SQLite: the rowid range, ascending or
//   descending).
// - LookupIn1000: the rows of an IN list of 1,000 keys, 100 of them
//   repeats (ours: the IN expansion over ByKey, each distinct key once;
//   SQLite: the same IN list).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ServerBenchSupport.h"
#include "SqlBenchSupport.h"
#include "nxsqlAggregate.h"
#include "nxsqlContext.h"
#include "nxsqlFac.h"
#include "nxsqlLiterals.h"
#include "nxsqlRegistration.h"
#include "nxsqlRowRange.h"
#include "nxsqlSimpleExpression.h"

namespace nxbench {
namespace {

// The five aggregates, each reading its column's field proxy.
struct TAggregatePass {
  explicit TAggregatePass(TProxyBenchTable& table) : List(nullptr) {
    const struct {
      nx::TnxSqlAggKind Kind;
      int Field;  // -1: COUNT(*)
    } items[] = {{nx::nxSqlAggCount, -1},
                 {nx::nxSqlAggSum, 2},
                 {nx::nxSqlAggAvg, 3},
                 {nx::nxSqlAggMin, 1},
                 {nx::nxSqlAggMax, 1}};
    for (const auto& item : items) {
      auto& aggregate = Aggregates.emplace_back(std::make_unique<nx::TnxSqlAggregate>(nullptr));
      aggregate->Kind = item.Kind;
      if (item.Field < 0)
        aggregate->PrepareForExpression(nullptr, &Context);
      else
        aggregate->PrepareForField(table.Fields[item.Field]);
      List.Add(aggregate.get());
    }
  }

  nx::TnxSqlContext Context{nullptr, 0.0};
  std::vector<std::unique_ptr<nx::TnxSqlAggregate>> Aggregates;
  nx::TnxSqlAggregateList List;
};

void BM_QueryAggregates1M_nx(benchmark::State& state) {
  TServerEngineRun run(&nx::nxAddSqlStartupSteps);
  TProxyBenchTable table;
  table.Fill();
  TAggregatePass pass(table);
  nx::Variant count;
  for (auto _ : state) {
    pass.List.ResetCounters();
    table.Table->GetCursor()->DoSetToBegin();
    table.Table->ScanRecords(&pass, false, false, [](nx::TnxSqlTableProxy&, void* data) {
      auto& p = *static_cast<TAggregatePass*>(data);
      p.List.AccumulateRow(&p.Context);
      return true;
    });
    pass.Aggregates[0]->GetValue(count);
  }
  if (count.AsInt64() != kRecordRows) state.SkipWithError("rows missing");
  nx::Variant value;
  for (auto& aggregate : pass.Aggregates) {
    aggregate->GetValue(value);
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}

void BM_QueryAggregates1M_sqlite(benchmark::State& state) {
  TSqliteRowTable table(kSqliteServerRows);
  table.Fill(FixedRowOf);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(table.Db, "SELECT COUNT(*), SUM(i), AVG(r), MIN(s), MAX(s) FROM t", -1,
                     &select, nullptr);
  int64_t count = 0;
  for (auto _ : state) {
    if (sqlite3_step(select) == SQLITE_ROW) {
      count = sqlite3_column_int64(select, 0);
      benchmark::DoNotOptimize(sqlite3_column_int64(select, 1));
      benchmark::DoNotOptimize(sqlite3_column_double(select, 2));
      benchmark::DoNotOptimize(sqlite3_column_text(select, 3));
      benchmark::DoNotOptimize(sqlite3_column_text(select, 4));
    }
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  if (count != kRecordRows) state.SkipWithError("rows missing");
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}

// ------------------------------------------------------------ key ranges

constexpr int32_t kRangeLow = 400000;
constexpr int32_t kRangeHigh = 500000;  // exclusive: 10% of the rows

// The rows' dictionary with "ByKeyDesc" beside "ByKey".
std::unique_ptr<nx::TnxServerDataDict> RangeRowsDictionary() {
  auto d = KeyedRowsDictionary();
  auto& key = static_cast<nx::TnxCompKeyDescriptor&>(
      d->EnsureIndicesDescriptor()
          .AddIndex("ByKeyDesc", 0, nx::nxIndexUnique, "", &nx::TnxCompKeyDescriptor::ClassInfo())
          .KeyDescriptor());
  key.AddKeyField(0).SetAscending(false);
  d->CheckValid(true);
  return d;
}

// An integer literal as a value expression.
std::unique_ptr<nx::TnxSqlSimpleExpression> IntegerExpression(nx::TnxSqlNode* parent,
                                                              int64_t value) {
  auto expression = std::make_unique<nx::TnxSqlSimpleExpression>(parent);
  auto* term = expression->AddTerm(std::make_unique<nx::TnxSqlTerm>(expression.get()));
  auto* factor =
      static_cast<nx::TnxSqlFacLit*>(term->AddFactor(std::make_unique<nx::TnxSqlFacLit>(term)));
  auto literal = std::make_unique<nx::TnxSqlIntegerLiteral>(factor);
  literal->Value = value;
  factor->SetLiteral(std::move(literal));
  return expression;
}

// A one-range list over the table with a key relation of one entry on the
// key segment of Index.
struct TRangeRun {
  TRangeRun(TProxyBenchTable& table, const char* index) : Table(table) {
    auto relation = std::make_unique<nx::TnxSqlKeyRelation>();
    relation->IndexName = index;
    relation->SegmentCount = 1;
    Entry = &relation->AddEntry();
    Entry->Field = table.Fields[0];
    Entry->SegmentAscending = std::string(index) != "ByKeyDesc";
    List.Add(std::make_unique<nx::TnxSqlRowRange>(table.Table.get()))->KeyRelation =
        std::move(relation);
  }
  // Rows the run handed over.
  int64_t Run() {
    Rows = 0;
    List.Run(&Context, nullptr, false, this, [](void* data) {
      auto& run = *static_cast<TRangeRun*>(data);
      run.Table.Fields[2]->GetValue(nullptr, run.Value);
      ++run.Rows;
      return true;
    });
    return Rows;
  }

  TProxyBenchTable& Table;
  nx::TnxSqlContext Context{nullptr, 0.0};
  nx::TnxSqlRowRangeList List;
  nx::TnxSqlKeyRelEntry* Entry = nullptr;
  nx::Variant Value;
  int64_t Rows = 0;
};

void BM_QueryRange1M_nx(benchmark::State& state) {
  TServerEngineRun run(&nx::nxAddSqlStartupSteps);
  TProxyBenchTable table(RangeRowsDictionary());
  table.Fill();
  TRangeRun range(table, state.range(0) == 0 ? "ByKey" : "ByKeyDesc");
  const auto low = IntegerExpression(nullptr, kRangeLow);
  const auto high = IntegerExpression(nullptr, kRangeHigh);
  range.Entry->Operator = nx::nxSqlRelGreaterEqual;
  range.Entry->Value = low.get();
  range.Entry->SecondOperator = nx::nxSqlRelLess;
  range.Entry->SecondValue = high.get();
  int64_t rows = 0;
  for (auto _ : state) rows += range.Run();
  if (rows != int64_t(state.iterations()) * (kRangeHigh - kRangeLow))
    state.SkipWithError("rows missing");
  state.SetItemsProcessed(rows);
}

// Each iteration steps the statement through its rows, reading column 0;
// the rows of all iterations. The statement is finalized.
int64_t StepEveryRow(benchmark::State& state, sqlite3_stmt* select) {
  int64_t rows = 0;
  for (auto _ : state) {
    while (sqlite3_step(select) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int(select, 0));
      ++rows;
    }
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  return rows;
}

void BM_QueryRange1M_sqlite(benchmark::State& state) {
  TSqliteRowTable table(kSqliteServerRows);
  table.Fill(FixedRowOf);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(table.Db,
                     state.range(0) == 0
                         ? "SELECT i FROM t WHERE k >= ? AND k < ? ORDER BY k"
                         : "SELECT i FROM t WHERE k >= ? AND k < ? ORDER BY k DESC",
                     -1, &select, nullptr);
  sqlite3_bind_int(select, 1, kRangeLow);
  sqlite3_bind_int(select, 2, kRangeHigh);
  const int64_t rows = StepEveryRow(state, select);
  if (rows != int64_t(state.iterations()) * (kRangeHigh - kRangeLow))
    state.SkipWithError("rows missing");
  state.SetItemsProcessed(rows);
}

constexpr int32_t kInValues = 1000;
constexpr int32_t kInRepeats = 100;

// The IN list's keys: 900 spread over the table, then 100 of them again.
std::vector<int32_t> InKeys() {
  std::vector<int32_t> keys;
  for (int32_t j = 0; j < kInValues - kInRepeats; ++j)
    keys.push_back(int32_t((int64_t(j) * 1111) % kRecordRows));
  for (int32_t j = 0; j < kInRepeats; ++j) keys.push_back(keys[size_t(j * 7)]);
  return keys;
}

void BM_LookupIn1000_nx(benchmark::State& state) {
  TServerEngineRun run(&nx::nxAddSqlStartupSteps);
  TProxyBenchTable table;
  table.Fill();
  TRangeRun range(table, "ByKey");
  nx::TnxSqlSimpleExpressionList values(nullptr);
  for (const int32_t key : InKeys()) values.Add(IntegerExpression(&values, key));
  range.Entry->Operator = nx::nxSqlRelIn;
  range.Entry->Value = &values;
  int64_t rows = 0;
  for (auto _ : state) rows += range.Run();
  if (rows != int64_t(state.iterations()) * (kInValues - kInRepeats))
    state.SkipWithError("rows missing");
  state.SetItemsProcessed(int64_t(state.iterations()) * kInValues);
}

void BM_LookupIn1000_sqlite(benchmark::State& state) {
  TSqliteRowTable table(kSqliteServerRows);
  table.Fill(FixedRowOf);
  std::string sql = "SELECT i FROM t WHERE k IN (";
  for (const int32_t key : InKeys()) sql += std::to_string(key) + ",";
  sql.back() = ')';
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(table.Db, sql.c_str(), -1, &select, nullptr);
  const int64_t rows = StepEveryRow(state, select);
  if (rows != int64_t(state.iterations()) * (kInValues - kInRepeats))
    state.SkipWithError("rows missing");
  state.SetItemsProcessed(int64_t(state.iterations()) * kInValues);
}

}  // namespace

BENCHMARK(BM_QueryRange1M_nx)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryRange1M_sqlite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupIn1000_nx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupIn1000_sqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryAggregates1M_nx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryAggregates1M_sqlite)->Unit(benchmark::kMillisecond);

}  // namespace nxbench
