// CREATE TABLE ... AS over the million rows of t: the statement prepared
// once and run per iteration, the new table dropped between iterations
// (not timed), against SQLite's CREATE TABLE t2 AS SELECT * FROM t. Both
// sides keep a journal file and neither syncs (our statement's own
// transaction is not fail-safe here; SQLite: DELETE journal, synchronous
// OFF).
//
// Pair (rows of t per second):
// - BM_BuildTableAsSelect1M_nx / _sqlite.
#include <benchmark/benchmark.h>

#include <string>

#include "SqlBenchSupport.h"
#include "nxllStreams.h"
#include "nxsqlEngine.h"

namespace nxbench {
namespace {

void BM_BuildTableAsSelect1M_nx(benchmark::State& state) {
  TServerEngineRun engineRun{&nx::nxAddSqlStartupSteps};
  TQueryBenchDatabase database;
  nx::TnxComponentPtr<nx::TnxSqlEngine> sql = nx::nxCreateComponent<nx::TnxSqlEngine>();
  nx::TnxAbstractStatement* statement = nullptr;
  nx::TnxMemoryStream messages;
  if (sql->AllocStatement(statement, database.Database, 0) != 0 ||
      statement->Prepare(0, u"CREATE TABLE t2 AS (SELECT * FROM t) WITH DATA", &messages) != 0) {
    state.SkipWithError("no statement");
    return;
  }
  for (auto _ : state) {
    nx::TnxAbstractCursor* cursor = nullptr;
    if (statement->Execute(cursor, 0, nullptr) != 0) state.SkipWithError("not created");
    nx::nxFreeServerObject(cursor);
    state.PauseTiming();
    database.Proxy->DropTableOrRaise("t2");
    state.ResumeTiming();
  }
  nx::nxFreeServerObject(statement);
  state.SetItemsProcessed(int64_t(state.iterations()) * kQueryRows);
}
BENCHMARK(BM_BuildTableAsSelect1M_nx)->Unit(benchmark::kMillisecond);

void BM_BuildTableAsSelect1M_sqlite(benchmark::State& state) {
  TSqliteQueryTable table;
  for (auto _ : state) {
    if (sqlite3_exec(table.Db, "CREATE TABLE t2 AS SELECT * FROM t", nullptr, nullptr,
                     nullptr) != SQLITE_OK)
      state.SkipWithError("not created");
    state.PauseTiming();
    sqlite3_exec(table.Db, "DROP TABLE t2", nullptr, nullptr, nullptr);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kQueryRows);
}
BENCHMARK(BM_BuildTableAsSelect1M_sqlite)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nxbench
