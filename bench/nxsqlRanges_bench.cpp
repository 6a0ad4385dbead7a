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
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ServerBenchSupport.h"
#include "SqlBenchSupport.h"
#include "nxsqlAggregate.h"
#include "nxsqlContext.h"
#include "nxsqlRegistration.h"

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

}  // namespace

BENCHMARK(BM_QueryAggregates1M_nx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryAggregates1M_sqlite)->Unit(benchmark::kMillisecond);

}  // namespace nxbench
