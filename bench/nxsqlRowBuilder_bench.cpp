// The row builder against SQLite.
//
// Pairs (rows per second on both sides):
// - BM_ScanFilter1M: the nested loop over one table of a million rows with
//   a WHERE that no row passes (val < 0): every row is visited in the
//   engine's buffer and the condition evaluated, nothing is written.
//   SQLite runs the same query over the same rows (no index on val).
// - BM_QueryIndexedJoin: 10,000 rows of s joined to the million rows of t
//   through t's key (t.id = s.k): the planner keys t and drives the loop
//   from s; rows of s per second.
// - BM_QueryKeyJoinDistinctInto100k: SELECT DISTINCT ... INTO a temporary
//   table through a key join of l and r (100,000 rows each, half of the
//   keys shared), the sync program's shape; rows of l per second.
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

// ------------------------------------------------------- indexed join

constexpr uint32_t kDriverRows = 10000;

// Row i of s: its key k = i * 97 (an id of t), and a value.
int32_t DriverKey(uint32_t i) { return int32_t((i * 97u) % kQueryRows); }

// t of TQueryBenchDatabase and s (k, v), no index on s.
class TIndexedJoinDatabase : public TQueryBenchDatabase {
public:
  TIndexedJoinDatabase() {
    auto d = nx::TnxServerDataDict::Create();
    d->FieldsDescriptor().AddField("k", "", nx::nxtInt32, 0, 0, false);
    d->FieldsDescriptor().AddField("v", "", nx::nxtInt32, 0, 0, false);
    d->CheckValid(true);
    if (Database->TableCreate(false, "s", "", *d, 0, false) != 0)
      throw std::runtime_error("no table s");
    std::unique_ptr<nx::TnxSqlTableProxy> s(Proxy->OpenTable(nullptr, "", "", true, 1, "", "s"));
    nx::TnxSqlBatchInsertGuard batch(*s);
    for (uint32_t i = 0; i < kDriverRows; ++i) {
      s->InitRecordBuffer();
      s->GetField(0).SetValue(nx::Variant(DriverKey(i)), 0, false);
      s->GetField(1).SetValue(nx::Variant(int32_t(i)), 0, false);
      s->InsertRecord(false);
    }
  }
};

constexpr const char* kIndexedJoin = "SELECT s.v, t.name, t.val FROM s, t WHERE t.id = s.k";

void BM_QueryIndexedJoin_nx(benchmark::State& state) {
  const std::string text = kIndexedJoin;
  TSqlStatementBenchOf<TIndexedJoinDatabase> bench(std::u16string(text.begin(), text.end()));
  for (auto _ : state)
    if (bench.Run() != kDriverRows) state.SkipWithError("wrong number of rows");
  state.SetItemsProcessed(int64_t(state.iterations()) * kDriverRows);
}
BENCHMARK(BM_QueryIndexedJoin_nx)->Unit(benchmark::kMillisecond);

void BM_QueryIndexedJoin_sqlite(benchmark::State& state) {
  TSqliteQueryTable table;
  table.Exec("CREATE TABLE s(k INTEGER, v INTEGER)");
  table.Exec("BEGIN");
  for (uint32_t i = 0; i < kDriverRows; ++i)
    table.Exec("INSERT INTO s VALUES(" + std::to_string(DriverKey(i)) + ", " + std::to_string(i) +
               ")");
  table.Exec("COMMIT");
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(table.Db, kIndexedJoin, -1, &statement, nullptr);
  for (auto _ : state)
    if (StepSqliteStatement(statement) != kDriverRows) state.SkipWithError("wrong number of rows");
  sqlite3_finalize(statement);
  state.SetItemsProcessed(int64_t(state.iterations()) * kDriverRows);
}
BENCHMARK(BM_QueryIndexedJoin_sqlite)->Unit(benchmark::kMillisecond);

// ------------------------------------------- distinct key join into a table

void BM_QueryKeyJoinDistinctInto100k_nx(benchmark::State& state) {
  TSqlStatementBenchOf<TPairBenchDatabase> bench(
      u"SELECT DISTINCT l.v, r.s INTO ##Pairs FROM l, r WHERE l.k = r.k");
  for (auto _ : state) {
    if (!bench.Execute()) state.SkipWithError("the query failed");
    state.PauseTiming();
    if (!bench.ExecuteOnce(u"DROP TABLE ##Pairs")) state.SkipWithError("no drop");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kPairRows);
}
BENCHMARK(BM_QueryKeyJoinDistinctInto100k_nx)->Unit(benchmark::kMillisecond);

void BM_QueryKeyJoinDistinctInto100k_sqlite(benchmark::State& state) {
  TSqlitePairTables tables;
  for (auto _ : state) {
    if (sqlite3_exec(tables.Db,
                     "CREATE TEMP TABLE pairs AS SELECT DISTINCT l.v, r.s FROM l, r "
                     "WHERE l.k = r.k",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
      state.SkipWithError("the query failed");
    state.PauseTiming();
    tables.Exec("DROP TABLE pairs");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kPairRows);
}
BENCHMARK(BM_QueryKeyJoinDistinctInto100k_sqlite)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nxbench
