// Whole SELECT statements over the million rows of t, prepared once and run
// through the SQL engine's statement API, against SQLite's prepared
// statements over the same rows (no index but the key on either side).
//
// Pairs (rows of t per second):
// - BM_QueryDistinctOrder1M_nx / _sqlite: SELECT DISTINCT cat FROM t
//   WHERE val >= 1000 ORDER BY cat, the 1000 answers read;
// - BM_ScanSelect1M_nx / _sqlite: SELECT * FROM t, every row and column
//   read through the result cursor;
// - BM_QueryTopOrder1M_nx / _sqlite: the 10 rows of highest val (no index
//   on val, every value twice): TOP 10 ... ORDER BY val DESC, LIMIT 10;
// - BM_LookupPrefixLike_nx / _sqlite: the 1,000 rows of name LIKE
//   'name0001%' over an index on name, ours case-sensitive (argument 0) or
//   ignoring case (argument 1); SQLite: case-sensitive LIKE, so that its
//   index serves the prefix; rows answered.
#include <benchmark/benchmark.h>

#include <memory>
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

void BM_QueryTopOrder1M_nx(benchmark::State& state) {
  RunStatementNx(state, u"SELECT TOP 10 id, name, val FROM t ORDER BY val DESC", 10);
}
BENCHMARK(BM_QueryTopOrder1M_nx)->Unit(benchmark::kMillisecond);

void BM_QueryTopOrder1M_sqlite(benchmark::State& state) {
  RunStatementSqlite(state, "SELECT id, name, val FROM t ORDER BY val DESC LIMIT 10", 10);
}
BENCHMARK(BM_QueryTopOrder1M_sqlite)->Unit(benchmark::kMillisecond);

constexpr char16_t kPrefixLike[] = u"SELECT id, name FROM t WHERE name LIKE 'name0001%'";
constexpr int64_t kPrefixRows = 1000;

// t with the index ByName on name.
class TNameIndexedDatabase : public TQueryBenchDatabase {
public:
  explicit TNameIndexedDatabase(bool ignoreCase) {
    std::unique_ptr<nx::TnxSqlTableProxy> t(Proxy->OpenTable(nullptr, "", "", true, 1, "", "t"));
    const std::string name[] = {"name"};
    t->AddIndex("ByName", name, nx::nxIndexDuplicates, false, ignoreCase);
  }
};

void BM_LookupPrefixLike_nx(benchmark::State& state) {
  TSqlStatementBenchOf<TNameIndexedDatabase> bench(kPrefixLike, state.range(0) != 0);
  for (auto _ : state)
    if (bench.Run() != kPrefixRows) state.SkipWithError("wrong number of rows");
  state.SetItemsProcessed(int64_t(state.iterations()) * kPrefixRows);
}
BENCHMARK(BM_LookupPrefixLike_nx)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_LookupPrefixLike_sqlite(benchmark::State& state) {
  TSqliteQueryTable table;
  table.Exec("CREATE INDEX ByName ON t(name)");
  table.Exec("PRAGMA case_sensitive_like=ON");
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(table.Db, "SELECT id, name FROM t WHERE name LIKE 'name0001%'", -1,
                     &statement, nullptr);
  for (auto _ : state)
    if (StepSqliteStatement(statement) != kPrefixRows) state.SkipWithError("wrong number of rows");
  sqlite3_finalize(statement);
  state.SetItemsProcessed(int64_t(state.iterations()) * kPrefixRows);
}
BENCHMARK(BM_LookupPrefixLike_sqlite)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nxbench
