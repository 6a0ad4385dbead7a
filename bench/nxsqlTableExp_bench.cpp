// Set operations and an outer join over two 100k-row tables, l and r, half
// of whose rows are shared (SqlBenchSupport.h), prepared once and run
// through the SQL engine's statement API, against SQLite's prepared
// statements over the same rows (the key indexed on both sides).
//
// Pairs (rows of l and r read per second):
// - BM_QueryUnion100k_nx / _sqlite: SELECT k, s, v FROM l UNION SELECT k, s,
//   v FROM r, the 150k answers read;
// - BM_QueryExcept100k_nx / _sqlite: l EXCEPT r, the 50k answers read;
// - BM_QueryLeftJoin100k_nx / _sqlite: l LEFT JOIN r on the indexed key, the
//   100k answers read.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "SqlBenchSupport.h"

namespace nxbench {
namespace {

constexpr const char* kUnion = "SELECT k, s, v FROM l UNION SELECT k, s, v FROM r";
constexpr const char* kExcept = "SELECT k, s, v FROM l EXCEPT SELECT k, s, v FROM r";
constexpr const char* kLeftJoin = "SELECT l.k, l.s, r.v FROM l LEFT JOIN r ON l.k = r.k";

using TStatementBench = TSqlStatementBenchOf<TPairBenchDatabase>;

void RunNx(benchmark::State& state, const char* text, int64_t expected) {
  const std::string_view ascii(text);
  TStatementBench bench(std::u16string(ascii.begin(), ascii.end()));
  for (auto _ : state)
    if (bench.Run() != expected) state.SkipWithError("wrong number of rows");
  state.SetItemsProcessed(int64_t(state.iterations()) * 2 * kPairRows);
}

void RunSqlite(benchmark::State& state, const char* text, int64_t expected) {
  TSqlitePairTables tables;
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(tables.Db, text, -1, &statement, nullptr);
  for (auto _ : state)
    if (StepSqliteStatement(statement) != expected) state.SkipWithError("wrong number of rows");
  sqlite3_finalize(statement);
  state.SetItemsProcessed(int64_t(state.iterations()) * 2 * kPairRows);
}

void BM_QueryUnion100k_nx(benchmark::State& state) { RunNx(state, kUnion, kPairRows * 3 / 2); }
BENCHMARK(BM_QueryUnion100k_nx)->Unit(benchmark::kMillisecond);

void BM_QueryUnion100k_sqlite(benchmark::State& state) {
  RunSqlite(state, kUnion, kPairRows * 3 / 2);
}
BENCHMARK(BM_QueryUnion100k_sqlite)->Unit(benchmark::kMillisecond);

void BM_QueryExcept100k_nx(benchmark::State& state) { RunNx(state, kExcept, kPairRows / 2); }
BENCHMARK(BM_QueryExcept100k_nx)->Unit(benchmark::kMillisecond);

void BM_QueryExcept100k_sqlite(benchmark::State& state) {
  RunSqlite(state, kExcept, kPairRows / 2);
}
BENCHMARK(BM_QueryExcept100k_sqlite)->Unit(benchmark::kMillisecond);

void BM_QueryLeftJoin100k_nx(benchmark::State& state) { RunNx(state, kLeftJoin, kPairRows); }
BENCHMARK(BM_QueryLeftJoin100k_nx)->Unit(benchmark::kMillisecond);

void BM_QueryLeftJoin100k_sqlite(benchmark::State& state) {
  RunSqlite(state, kLeftJoin, kPairRows);
}
BENCHMARK(BM_QueryLeftJoin100k_sqlite)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nxbench
