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

void BM_QueryDistinctOrder1M_nx(benchmark::State& state) {
  RunStatementNx(state, u"SELECT DISTINCT cat FROM t WHERE val >= 1000 ORDER BY cat", 1000);
}
BENCHMARK(BM_QueryDistinctOrder1M_nx)->Unit(benchmark::kMillisecond);

void BM_QueryDistinctOrder1M_sqlite(benchmark::State& state) {
  RunStatementSqlite(state, "SELECT DISTINCT cat FROM t WHERE val >= 1000 ORDER BY cat", 1000);
}
BENCHMARK(BM_QueryDistinctOrder1M_sqlite)->Unit(benchmark::kMillisecond);

void BM_ScanSelect1M_nx(benchmark::State& state) {
  RunStatementNx(state, u"SELECT * FROM t", kQueryRows);
}
BENCHMARK(BM_ScanSelect1M_nx)->Unit(benchmark::kMillisecond);

void BM_ScanSelect1M_sqlite(benchmark::State& state) {
  RunStatementSqlite(state, "SELECT * FROM t", kQueryRows);
}
BENCHMARK(BM_ScanSelect1M_sqlite)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nxbench
