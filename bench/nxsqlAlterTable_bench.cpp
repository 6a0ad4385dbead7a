// Schema changes through SQL over the million rows of the server
// benchmarks (Key, Text, Qty, Price): the rows written before each
// iteration (not timed), then one statement (timed), against SQLite doing
// the same to the same rows in DELETE-journal, synchronous=FULL mode.
//
// Pairs (rows of t per second):
// - BM_BuildCreateIndex1M_nx / _sqlite: CREATE INDEX on the integer column
//   Qty.
// - BM_BuildAlterColumn1M_nx / _sqlite: Qty recast from INT to BIGINT; SQLite
//   has no such change and rebuilds the table (new table, INSERT ... SELECT
//   CAST, DROP, RENAME) in one transaction.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "SqlBenchSupport.h"
#include "nxllStreams.h"
#include "nxsqlEngine.h"

namespace nxbench {
namespace {

// Runs Sql once per iteration on a freshly filled t.
void NxSchemaChange(benchmark::State& state, std::u16string_view sql) {
  TServerEngineRun engineRun{&nx::nxAddSqlStartupSteps};
  nx::TnxComponentPtr<nx::TnxSqlEngine> engine = nx::nxCreateComponent<nx::TnxSqlEngine>();
  for (auto _ : state) {
    state.PauseTiming();
    auto table = std::make_unique<TProxyBenchTable>();
    table->Fill();
    // The statement opens t exclusively.
    table->Table.reset();
    nx::TnxAbstractStatement* statement = nullptr;
    nx::TnxMemoryStream messages;
    if (engine->AllocStatement(statement, table->Database, 0) != 0 ||
        statement->Prepare(0, sql, &messages) != 0) {
      nx::nxFreeServerObject(statement);
      state.SkipWithError("no statement");
      return;
    }
    nx::TnxAbstractCursor* cursor = nullptr;
    state.ResumeTiming();
    const nx::TnxResult code = statement->Execute(cursor, 0, nullptr);
    state.PauseTiming();
    nx::nxFreeServerObject(cursor);
    nx::nxFreeServerObject(statement);
    if (code != 0) state.SkipWithError("statement failed");
    table.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}

void BM_BuildCreateIndex1M_nx(benchmark::State& state) {
  NxSchemaChange(state, u"CREATE INDEX ByQty ON t (Qty)");
}

void BM_BuildCreateIndex1M_sqlite(benchmark::State& state) {
  SqliteBuild(state, {"CREATE INDEX ByQty ON t(i)"});
}

void BM_BuildAlterColumn1M_nx(benchmark::State& state) {
  NxSchemaChange(state, u"ALTER TABLE t ALTER Qty CAST AS BIGINT IGNORE");
}

void BM_BuildAlterColumn1M_sqlite(benchmark::State& state) {
  SqliteBuild(state, {"BEGIN",
                             "CREATE TABLE t2(k INTEGER PRIMARY KEY, s TEXT, i BIGINT, r REAL)",
                             "INSERT INTO t2 SELECT k, s, CAST(i AS BIGINT), r FROM t",
                             "DROP TABLE t", "ALTER TABLE t2 RENAME TO t", "COMMIT"});
}

BENCHMARK(BM_BuildCreateIndex1M_nx)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_BuildCreateIndex1M_sqlite)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(BM_BuildAlterColumn1M_nx)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_BuildAlterColumn1M_sqlite)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace
}  // namespace nxbench
