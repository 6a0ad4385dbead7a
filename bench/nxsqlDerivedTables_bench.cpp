// The derived tables of SELECT DISTINCT ... ORDER BY over a million rows,
// and a join through an extra index, against SQLite's statements over the
// same rows (same cache memory; SQLite's temporary tables in memory, ours
// private temporary tables).
//
// Workloads (pairs BM_<Workload>_nx / BM_<Workload>_sqlite):
// - BuildDistinct1M: two columns (int, 20-character text), half the rows
//   repeated (ours: CopyDistinct of a result table; SQLite: CREATE TEMP
//   TABLE ... AS SELECT DISTINCT);
// - BuildSort1M: the same rows in the order of both columns (ours:
//   SortRecords with BuildIndexOnAllFields; SQLite: CREATE TEMP TABLE ...
//   AS SELECT ... ORDER BY);
// - QueryExtraIndexJoin: 100k rows with an unindexed int column; ours: an
//   extra index on it, then one probe per row of another 100k; SQLite: the
//   100k x 100k equi-join, counted.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ServerBenchSupport.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlFieldDefList.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlRegistration.h"
#include "nxsqlTableProxy.h"
#include "nxsrServerEngine.h"

namespace nxbench {
namespace {

constexpr uint32_t kJoinRows = 100000;

// Row i of the two-column workloads: every value twice.
int32_t PairKey(uint32_t i) { return int32_t((i * 2654435761u) % (kRecordRows / 2)); }
std::string PairText(uint32_t i) { return "name-" + std::to_string(PairKey(i) % 1000); }

// A server database on a new folder reached through its SQL proxy.
class TProxyBenchDatabase : public TBenchServerDatabase {
public:
  TProxyBenchDatabase() {
    Proxy = &nx::nxGetSqlDatabaseProxy(*Database, nx::nxSqlDefaultLocale, nx::dmPersistant);
  }

  // A result table of (A int, B text) with Count rows of RowOf.
  template <class FRow>
  std::unique_ptr<nx::TnxSqlTableProxy> Result(uint32_t count, FRow rowOf) {
    nx::TnxSqlFieldDefList defs;
    defs.AddField("A", nx::nxtInt32);
    defs.AddField("B", nx::nxtNullString, 20);
    std::unique_ptr<nx::TnxSqlTableProxy> table(Proxy->CreateTemporaryTable(nullptr, defs));
    nx::TnxSqlFieldProxy& a = table->GetField(0);
    nx::TnxSqlFieldProxy& b = table->GetField(1);
    {
      nx::TnxSqlBatchInsertGuard batch(*table);
      for (uint32_t i = 0; i < count; ++i) {
        const auto [key, text] = rowOf(i);
        table->InitRecordBuffer();
        a.SetValue(nx::Variant(key), 0, false);
        b.SetValue(nx::Variant(text), 0, false);
        table->InsertRecord(false);
      }
    }
    return table;
  }

  nx::TnxSqlDatabaseProxy* Proxy = nullptr;
};

std::pair<int32_t, std::string> PairRow(uint32_t i) { return {PairKey(i), PairText(i)}; }

// SQLite with the same rows in "t(a, b)", temporary tables in memory.
class TSqlitePairs {
public:
  explicit TSqlitePairs(uint32_t count, std::pair<int32_t, std::string> (*rowOf)(uint32_t),
                        const char* table = "t") {
    sqlite3_open((Folder.Path + "/t.db").c_str(), &Db);
    Exec("PRAGMA cache_size=-" + std::to_string(kRecordCacheMB * 1024));
    Exec("PRAGMA temp_store=MEMORY");
    Exec("PRAGMA locking_mode=EXCLUSIVE");
    Add(table, count, rowOf);
  }
  ~TSqlitePairs() { sqlite3_close(Db); }
  void Add(const std::string& table, uint32_t count,
           std::pair<int32_t, std::string> (*rowOf)(uint32_t)) {
    Exec("CREATE TABLE " + table + "(a INTEGER, b TEXT)");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(Db, ("INSERT INTO " + table + " VALUES(?,?)").c_str(), -1, &insert,
                       nullptr);
    Exec("BEGIN");
    for (uint32_t i = 0; i < count; ++i) {
      const auto [key, text] = rowOf(i);
      sqlite3_bind_int(insert, 1, key);
      sqlite3_bind_text(insert, 2, text.c_str(), int(text.size()), SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    Exec("COMMIT");
    sqlite3_finalize(insert);
  }
  void Exec(const std::string& sql) { sqlite3_exec(Db, sql.c_str(), nullptr, nullptr, nullptr); }
  int64_t Count(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(Db, sql.c_str(), -1, &statement, nullptr);
    const int64_t n = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
    sqlite3_finalize(statement);
    return n;
  }

  TBenchFolder Folder{std::filesystem::current_path()};
  sqlite3* Db = nullptr;
};

void BM_BuildDistinct1M_nx(benchmark::State& state) {
  TServerEngineRun run(&nx::nxAddSqlStartupSteps);
  TProxyBenchDatabase db;
  for (auto _ : state) {
    state.PauseTiming();
    auto table = db.Result(kRecordRows, PairRow);
    state.ResumeTiming();
    std::unique_ptr<nx::TnxSqlTableProxy> distinct(
        table->CopyDistinct(nullptr, false, 0, true, false, true));
    state.PauseTiming();
    if (distinct->GetRecordCount() != int32_t(kRecordRows / 2)) state.SkipWithError("count");
    distinct.reset();
    table.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}

void BM_BuildDistinct1M_sqlite(benchmark::State& state) {
  TSqlitePairs sqlite(kRecordRows, PairRow);
  for (auto _ : state) {
    sqlite.Exec("CREATE TEMP TABLE d AS SELECT DISTINCT a, b FROM t");
    state.PauseTiming();
    if (sqlite.Count("SELECT count(*) FROM d") != int64_t(kRecordRows / 2))
      state.SkipWithError("count");
    sqlite.Exec("DROP TABLE d");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}

void BM_BuildSort1M_nx(benchmark::State& state) {
  TServerEngineRun run(&nx::nxAddSqlStartupSteps);
  TProxyBenchDatabase db;
  for (auto _ : state) {
    state.PauseTiming();
    auto table = db.Result(kRecordRows, PairRow);
    state.ResumeTiming();
    if (table->SortRecords(&nx::TnxSqlTableProxy::BuildIndexOnAllFields, nullptr, true, true) != 0)
      state.SkipWithError("sort");
    state.PauseTiming();
    table.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}

void BM_BuildSort1M_sqlite(benchmark::State& state) {
  TSqlitePairs sqlite(kRecordRows, PairRow);
  for (auto _ : state) {
    sqlite.Exec("CREATE TEMP TABLE s AS SELECT a, b FROM t ORDER BY a, b");
    state.PauseTiming();
    sqlite.Exec("DROP TABLE s");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}

std::pair<int32_t, std::string> JoinRow(uint32_t i) {
  return {int32_t((i * 2654435761u) % kJoinRows), "row"};
}

void BM_QueryExtraIndexJoin_nx(benchmark::State& state) {
  TServerEngineRun run(&nx::nxAddSqlStartupSteps);
  TProxyBenchDatabase db;
  auto inner = db.Result(kJoinRows, JoinRow);
  int64_t matches = 0;
  for (auto _ : state) {
    inner->FreeExtraIndices();
    if (!inner->CreateExtraIndex("ByA", std::vector<std::string>{"A"}))
      state.SkipWithError("no extra index");
    inner->SetActiveIndex("ByA");
    for (uint32_t i = 0; i < kJoinRows; ++i) {
      inner->FindKey(nx::Variant(int32_t(i)));
      inner->ScanRecords(&matches, false, false, [](nx::TnxSqlTableProxy&, void* data) {
        ++*static_cast<int64_t*>(data);
        return true;
      });
    }
  }
  if (matches != int64_t(state.iterations()) * kJoinRows) state.SkipWithError("matches");
  state.SetItemsProcessed(int64_t(state.iterations()) * kJoinRows);
}

void BM_QueryExtraIndexJoin_sqlite(benchmark::State& state) {
  TSqlitePairs sqlite(kJoinRows, JoinRow, "t1");
  sqlite.Add("t2", kJoinRows, [](uint32_t i) { return std::pair<int32_t, std::string>{int32_t(i), "row"}; });
  int64_t matches = 0;
  for (auto _ : state) matches += sqlite.Count("SELECT count(*) FROM t2 JOIN t1 ON t1.a = t2.a");
  if (matches != int64_t(state.iterations()) * kJoinRows) state.SkipWithError("matches");
  state.SetItemsProcessed(int64_t(state.iterations()) * kJoinRows);
}

BENCHMARK(BM_BuildDistinct1M_nx)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BuildDistinct1M_sqlite)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BuildSort1M_nx)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BuildSort1M_sqlite)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_QueryExtraIndexJoin_nx)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_QueryExtraIndexJoin_sqlite)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace nxbench
