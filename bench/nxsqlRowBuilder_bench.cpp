// The row builder's nested loop over one table of a million rows with a
// WHERE that no row passes (val < 0): every row is visited in the engine's
// buffer and the condition evaluated, nothing is written. SQLite runs the
// same query over the same rows (no index on val).
//
// Pair: BM_ScanFilter1M_nx / BM_ScanFilter1M_sqlite, rows visited per
// second.
#include <benchmark/benchmark.h>

#include "SqlBenchSupport.h"
#include "nxsqlRowBuilder.h"

namespace nxbench {
namespace {

void BM_ScanFilter1M_nx(benchmark::State& state) {
  TServerEngineRun run(&nx::nxAddSqlStartupSteps);
  TQueryBenchDatabase database;
  TBenchQuery query(*database.Proxy, "id", "t", "val", 3, 0);
  int64_t visited = 0;
  for (auto _ : state) {
    nx::TnxSqlRowBuilder builder(&query.Context, false, false, query.Select->GetWhere(),
                                 query.Script.get(), database.Proxy, nullptr, query.Select);
    builder.AddTable(query.Select->TableList().GetItem(0).TableProxy());
    int32_t rowsRead = 0;
    builder.BuildRows(&query.Context, true, rowsRead, nullptr, 0,
                      [](nx::TnxSqlRowBuilder&, void*) { return true; });
    if (builder.RowsWritten() != 0) state.SkipWithError("a row passed val < 0");
    visited += builder.RowsRead();
  }
  state.SetItemsProcessed(visited);
}
BENCHMARK(BM_ScanFilter1M_nx)->Unit(benchmark::kMillisecond);

void BM_ScanFilter1M_sqlite(benchmark::State& state) {
  TSqliteQueryTable table;
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(table.Db, "SELECT id FROM t WHERE val < 0", -1, &query, nullptr);
  int64_t rows = 0;
  for (auto _ : state) {
    while (sqlite3_step(query) == SQLITE_ROW) ++rows;
    sqlite3_reset(query);
    if (rows != 0) state.SkipWithError("a row passed val < 0");
  }
  sqlite3_finalize(query);
  state.SetItemsProcessed(int64_t(state.iterations()) * kQueryRows);
}
BENCHMARK(BM_ScanFilter1M_sqlite)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nxbench
