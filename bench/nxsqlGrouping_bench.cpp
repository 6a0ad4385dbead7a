// Grouped and aggregate statements over the million rows of t, prepared
// once and run through the SQL engine's statement API, against SQLite's
// prepared statements over the same rows.
//
// Pairs (rows of t per second):
// - BM_QueryGroupBy1M_nx / _sqlite: SELECT cat, COUNT(*), SUM(val) FROM t
//   GROUP BY cat (no index on cat: the groups hashed here);
// - BM_QueryGroupCountIndexed1M_nx / _sqlite: SELECT cat, COUNT(cat) FROM
//   t GROUP BY cat with an index on cat on both sides (the index keys
//   counted here);
// - BM_QueryCountAll1M_nx / _sqlite: SELECT COUNT(*) FROM t;
// - BM_QuerySumAvg1M_nx / _sqlite: SELECT COUNT(*), SUM(val), AVG(val)
//   FROM t (one result row, every row of t read).
#include <benchmark/benchmark.h>

#include "SqlBenchSupport.h"

namespace nxbench {
namespace {

void BM_QueryGroupBy1M_nx(benchmark::State& state) {
  RunStatementNx(state, u"SELECT cat, COUNT(*), SUM(val) FROM t GROUP BY cat", 1000);
}
BENCHMARK(BM_QueryGroupBy1M_nx)->Unit(benchmark::kMillisecond);

void BM_QueryGroupBy1M_sqlite(benchmark::State& state) {
  RunStatementSqlite(state, "SELECT cat, COUNT(*), SUM(val) FROM t GROUP BY cat", 1000);
}
BENCHMARK(BM_QueryGroupBy1M_sqlite)->Unit(benchmark::kMillisecond);

void BM_QueryGroupCountIndexed1M_nx(benchmark::State& state) {
  RunStatementNx(state, u"SELECT cat, COUNT(cat) FROM t GROUP BY cat", 1000, true);
}
BENCHMARK(BM_QueryGroupCountIndexed1M_nx)->Unit(benchmark::kMillisecond);

void BM_QueryGroupCountIndexed1M_sqlite(benchmark::State& state) {
  RunStatementSqlite(state, "SELECT cat, COUNT(cat) FROM t GROUP BY cat", 1000, true);
}
BENCHMARK(BM_QueryGroupCountIndexed1M_sqlite)->Unit(benchmark::kMillisecond);

void BM_QueryCountAll1M_nx(benchmark::State& state) {
  RunStatementNx(state, u"SELECT COUNT(*) FROM t", 1);
}
BENCHMARK(BM_QueryCountAll1M_nx)->Unit(benchmark::kMillisecond);

void BM_QueryCountAll1M_sqlite(benchmark::State& state) {
  RunStatementSqlite(state, "SELECT COUNT(*) FROM t", 1);
}
BENCHMARK(BM_QueryCountAll1M_sqlite)->Unit(benchmark::kMillisecond);

void BM_QuerySumAvg1M_nx(benchmark::State& state) {
  RunStatementNx(state, u"SELECT COUNT(*), SUM(val), AVG(val) FROM t", 1);
}
BENCHMARK(BM_QuerySumAvg1M_nx)->Unit(benchmark::kMillisecond);

void BM_QuerySumAvg1M_sqlite(benchmark::State& state) {
  RunStatementSqlite(state, "SELECT COUNT(*), SUM(val), AVG(val) FROM t", 1);
}
BENCHMARK(BM_QuerySumAvg1M_sqlite)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nxbench
