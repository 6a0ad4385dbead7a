// Whole SELECT statements over the million rows of t, prepared once and run
// through the SQL engine's statement API, against SQLite's prepared
// statements over the same rows (no index but the key on either side).
//
// Pairs (rows of t per second):
// - BM_QueryDistinctOrder1M_nx / _sqlite: SELECT DISTINCT cat FROM t
//   WHERE val >= 1000 ORDER BY cat, the 1000 answers read;
// - BM_ScanSelect1M_nx / _sqlite: SELECT * FROM t, every row and column
//   read through the result cursor.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "SqlBenchSupport.h"

namespace nxbench {
namespace {

using TStatementBench = TSqlStatementBench<TQueryBenchDatabase>;

void RunNx(benchmark::State& state, std::u16string_view text, int64_t expected) {
  TStatementBench bench(text);
  for (auto _ : state)
    if (bench.Run() != expected) state.SkipWithError("wrong number of rows");
  state.SetItemsProcessed(int64_t(state.iterations()) * kQueryRows);
}

void RunSqlite(benchmark::State& state, const char* text, int64_t expected) {
  TSqliteQueryTable table;
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(table.Db, text, -1, &statement, nullptr);
  for (auto _ : state)
    if (StepSqliteRows(statement) != expected) state.SkipWithError("wrong number of rows");
  sqlite3_finalize(statement);
  state.SetItemsProcessed(int64_t(state.iterations()) * kQueryRows);
}

void BM_QueryDistinctOrder1M_nx(benchmark::State& state) {
  RunNx(state, u"SELECT DISTINCT cat FROM t WHERE val >= 1000 ORDER BY cat", 1000);
}
BENCHMARK(BM_QueryDistinctOrder1M_nx)->Unit(benchmark::kMillisecond);

void BM_QueryDistinctOrder1M_sqlite(benchmark::State& state) {
  RunSqlite(state, "SELECT DISTINCT cat FROM t WHERE val >= 1000 ORDER BY cat", 1000);
}
BENCHMARK(BM_QueryDistinctOrder1M_sqlite)->Unit(benchmark::kMillisecond);

void BM_ScanSelect1M_nx(benchmark::State& state) {
  RunNx(state, u"SELECT * FROM t", kQueryRows);
}
BENCHMARK(BM_ScanSelect1M_nx)->Unit(benchmark::kMillisecond);

void BM_ScanSelect1M_sqlite(benchmark::State& state) {
  RunSqlite(state, "SELECT * FROM t", kQueryRows);
}
BENCHMARK(BM_ScanSelect1M_sqlite)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nxbench
