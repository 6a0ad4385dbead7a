// A stored view read through the SQL engine's statement API, against
// SQLite's view over the same rows.
//
// Pair (rows of t per second):
// - BM_ScanView1M_nx / _sqlite: SELECT * FROM v, v being SELECT * FROM t
//   WHERE id >= 0 over the million rows of t, every row and column read.
//   Ours reads the stored view afresh for each run and copies its rows
//   once; SQLite flattens the view into the query.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "SqlBenchSupport.h"
#include "nxsqlBlock.h"
#include "nxsqlContext.h"
#include "nxsqlParser.h"

namespace nxbench {
namespace {

constexpr const char16_t* kViewDefinition = u"CREATE VIEW v AS SELECT * FROM t WHERE id >= 0";

// t of the query benchmarks, and the view v stored over it.
class TViewBenchDatabase : public TQueryBenchDatabase {
public:
  TViewBenchDatabase() {
    std::unique_ptr<nx::TTokenList> tokens;
    std::unique_ptr<nx::TnxSqlBlock> script = nx::nxSqlParseScript(kViewDefinition, tokens);
    script->Bind(Proxy, nullptr);
    nx::TnxSqlContext context(nullptr, nx::Now());
    bool live = false;
    nx::TnxAbstractCursor* cursor = nullptr;
    int32_t read = 0, affected = 0;
    if (script->Execute(&context, live, cursor, affected, read) != 0)
      throw std::runtime_error("no view v");
    nx::nxFreeServerObject(cursor);
  }
};

void BM_ScanView1M_nx(benchmark::State& state) {
  TSqlStatementBenchOf<TViewBenchDatabase> bench(u"SELECT * FROM v");
  for (auto _ : state)
    if (bench.Run() != kQueryRows) state.SkipWithError("wrong number of rows");
  state.SetItemsProcessed(int64_t(state.iterations()) * kQueryRows);
}
BENCHMARK(BM_ScanView1M_nx)->Unit(benchmark::kMillisecond);

void BM_ScanView1M_sqlite(benchmark::State& state) {
  TSqliteQueryTable table;
  table.Exec("CREATE VIEW v AS SELECT * FROM t WHERE id >= 0");
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(table.Db, "SELECT * FROM v", -1, &statement, nullptr);
  for (auto _ : state)
    if (StepSqliteStatement(statement) != kQueryRows) state.SkipWithError("wrong number of rows");
  sqlite3_finalize(statement);
  state.SetItemsProcessed(int64_t(state.iterations()) * kQueryRows);
}
BENCHMARK(BM_ScanView1M_sqlite)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nxbench
