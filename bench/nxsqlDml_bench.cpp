// INSERT, UPDATE and DELETE statements over table t, prepared once and run
// through the SQL engine's statement API, against SQLite's prepared
// statements over the same rows (no index but the key on either side).
//
// Pairs:
// - BM_InsertSql1M_nx / _sqlite: a prepared INSERT with four parameters
//   run for each of a million rows in one explicit transaction, into an
//   empty t (rows inserted per second);
// - BM_UpdateSql1M_nx / _sqlite: UPDATE t SET val = val + 1 WHERE cat = 7
//   over the million rows (rows scanned per second; 1,000 change);
// - BM_DeleteSql1M_nx / _sqlite: DELETE FROM t WHERE cat < 100 over the
//   million rows (rows scanned per second; 100,000 go), the deleted rows
//   put back between rounds outside the timing;
// - BM_DeleteKeyRange100k_nx / _sqlite: DELETE FROM t WHERE id >= 400000
//   AND id < 500000, a range of the key (rows deleted per second), the
//   rows put back between rounds outside the timing;
// - BM_UpdateKeyRange100k_nx / _sqlite: UPDATE t SET val = val + 1 WHERE
//   id >= 400000 AND id < 500000 (rows changed per second);
// - BM_InsertProcLoop100k_nx / _sqlite: a DECLAREd counter and a WHILE loop
//   inserting 100,000 rows in one explicit transaction, against SQLite
//   inserting the same rows from a recursive common table expression (rows
//   inserted per second);
// - BM_DurableCommitSqlInsert_nx / _sqlite: a prepared INSERT with three
//   parameters run in autocommit, one row per statement, each commit
//   durable (fail-safe commits, seoForceFailSafe, against a DELETE journal
//   with synchronous=FULL) into t(id, v, s) (rows per second, wall time).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "SqlBenchSupport.h"
#include "nxllStreams.h"
#include "nxsqlEngine.h"

namespace nxbench {
namespace {

bool DeletedByTheBench(uint32_t i) { return i % 1000 < 100; }

// A database of TDatabase with the SQL engine: statements prepared on it.
template <class TDatabase>
class TSqlDmlBenchOf {
public:
  template <class... TArgs>
  explicit TSqlDmlBenchOf(TArgs... databaseArgs) : Database(databaseArgs...) {}
  ~TSqlDmlBenchOf() {
    for (nx::TnxAbstractStatement* statement : Statements) nx::nxFreeServerObject(statement);
  }

  nx::TnxAbstractStatement* Prepare(std::u16string_view text) {
    nx::TnxAbstractStatement* statement = nullptr;
    if (Sql->AllocStatement(statement, Database.Database, 0) != 0)
      throw std::runtime_error("no statement");
    Statements.push_back(statement);
    nx::TnxMemoryStream messages;
    if (statement->Prepare(0, text, &messages) != 0) throw std::runtime_error("no prepare");
    return statement;
  }
  // Runs a statement that answers no rows: the rows it changed, -1 on
  // failure.
  int32_t Run(nx::TnxAbstractStatement* statement) {
    // Emptied, not released: a client keeps its reply buffer between rows.
    Reply.SetSize(0);
    nx::TnxAbstractCursor* cursor = nullptr;
    const nx::TnxResult code = statement->Execute(cursor, 0, &Reply);
    nx::nxFreeServerObject(cursor);
    if (code != 0) return -1;
    int32_t affected = 0;
    if (Reply.Size() >= 8) std::memcpy(&affected, Reply.Memory() + 4, 4);
    return affected;
  }

  TServerEngineRun EngineRun{&nx::nxAddSqlStartupSteps};
  TDatabase Database;
  nx::TnxComponentPtr<nx::TnxSqlEngine> Sql = nx::nxCreateComponent<nx::TnxSqlEngine>();
  std::vector<nx::TnxAbstractStatement*> Statements;
  nx::TnxMemoryStream Reply;
};

// T with the SQL engine.
using TSqlDmlBench = TSqlDmlBenchOf<TQueryBenchDatabase>;

nx::TnxDynByteArray Int32Bytes(int32_t value) {
  nx::TnxDynByteArray bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

// Count input parameters, 32-bit integers but the text at Text.
nx::TnxSqlParamList InsertParams(size_t count, size_t text) {
  nx::TnxSqlParamList params(count);
  for (nx::TnxSqlParamDesc& param : params) {
    param.Kind = 1;
    param.FieldType = nx::nxtInt32;
  }
  params[text].FieldType = nx::nxtNullString;
  return params;
}

void BM_InsertSql1M_nx(benchmark::State& state) {
  TSqlDmlBench bench(0);
  nx::TnxAbstractStatement* insert = bench.Prepare(u"INSERT INTO t VALUES (?, ?, ?, ?)");
  nx::TnxAbstractStatement* start = bench.Prepare(u"START TRANSACTION");
  nx::TnxAbstractStatement* commit = bench.Prepare(u"COMMIT");
  nx::TnxAbstractStatement* clear = bench.Prepare(u"DELETE FROM t");
  nx::TnxSqlParamList params = InsertParams(4, 1);
  for (auto _ : state) {
    bench.Run(start);
    for (uint32_t i = 0; i < kQueryRows; ++i) {
      const TQueryRow row = QueryRow(i);
      params[0].Data = Int32Bytes(row.Id);
      params[1].Data.assign(row.Name, row.Name + std::strlen(row.Name) + 1);
      params[2].Data = Int32Bytes(row.Cat);
      params[3].Data = Int32Bytes(row.Val);
      if (insert->SetParams(params, nullptr) != 0 || bench.Run(insert) != 1) {
        state.SkipWithError("insert failed");
        break;
      }
    }
    bench.Run(commit);
    state.PauseTiming();
    if (bench.Run(clear) != int32_t(kQueryRows)) state.SkipWithError("wrong number of rows");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kQueryRows);
}
BENCHMARK(BM_InsertSql1M_nx)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InsertSql1M_sqlite(benchmark::State& state) {
  TSqliteQueryTable table(0);
  for (auto _ : state) {
    table.InsertRows(kQueryRows);
    state.PauseTiming();
    table.Exec("DELETE FROM t");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kQueryRows);
}
BENCHMARK(BM_InsertSql1M_sqlite)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UpdateSql1M_nx(benchmark::State& state) {
  TSqlDmlBench bench(kQueryRows);
  nx::TnxAbstractStatement* update = bench.Prepare(u"UPDATE t SET val = val + 1 WHERE cat = 7");
  for (auto _ : state)
    if (bench.Run(update) != int32_t(kQueryRows / 1000)) state.SkipWithError("wrong rows");
  state.SetItemsProcessed(int64_t(state.iterations()) * kQueryRows);
}
BENCHMARK(BM_UpdateSql1M_nx)->Unit(benchmark::kMillisecond);

// SQLite's side of a change over the million rows: Text run per round,
// Changes rows expected; Restore, when given, puts rows back outside the
// timing.
void RunSqliteChange(benchmark::State& state, const char* text, int changes,
                     bool (*restore)(uint32_t)) {
  TSqliteQueryTable table;
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(table.Db, text, -1, &statement, nullptr);
  for (auto _ : state) {
    sqlite3_step(statement);
    sqlite3_reset(statement);
    if (sqlite3_changes(table.Db) != changes) state.SkipWithError("wrong rows");
    if (!restore) continue;
    state.PauseTiming();
    table.InsertRows(kQueryRows, restore);
    state.ResumeTiming();
  }
  sqlite3_finalize(statement);
  state.SetItemsProcessed(int64_t(state.iterations()) * kQueryRows);
}

void BM_UpdateSql1M_sqlite(benchmark::State& state) {
  RunSqliteChange(state, "UPDATE t SET val = val + 1 WHERE cat = 7", int(kQueryRows / 1000),
                  nullptr);
}
BENCHMARK(BM_UpdateSql1M_sqlite)->Unit(benchmark::kMillisecond);

void BM_DeleteSql1M_nx(benchmark::State& state) {
  TSqlDmlBench bench(kQueryRows);
  nx::TnxAbstractStatement* remove = bench.Prepare(u"DELETE FROM t WHERE cat < 100");
  for (auto _ : state) {
    if (bench.Run(remove) != int32_t(kQueryRows / 10)) state.SkipWithError("wrong rows");
    state.PauseTiming();
    bench.Database.InsertRows(kQueryRows, &DeletedByTheBench);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kQueryRows);
}
BENCHMARK(BM_DeleteSql1M_nx)->Unit(benchmark::kMillisecond);

void BM_DeleteSql1M_sqlite(benchmark::State& state) {
  RunSqliteChange(state, "DELETE FROM t WHERE cat < 100", int(kQueryRows / 10),
                  &DeletedByTheBench);
}
BENCHMARK(BM_DeleteSql1M_sqlite)->Unit(benchmark::kMillisecond);

// A range of 100,000 keys in the middle of t's million.
constexpr const char* kDeleteKeyRange = "DELETE FROM t WHERE id >= 400000 AND id < 500000";
constexpr const char* kUpdateKeyRange =
    "UPDATE t SET val = val + 1 WHERE id >= 400000 AND id < 500000";
constexpr int32_t kKeyRangeRows = 100000;

bool InTheKeyRange(uint32_t i) { return i >= 400000 && i < 500000; }

std::u16string Utf16Of(const char* text) {
  const std::string ascii = text;
  return std::u16string(ascii.begin(), ascii.end());
}

void BM_DeleteKeyRange100k_nx(benchmark::State& state) {
  TSqlDmlBench bench(kQueryRows);
  nx::TnxAbstractStatement* remove = bench.Prepare(Utf16Of(kDeleteKeyRange));
  for (auto _ : state) {
    if (bench.Run(remove) != kKeyRangeRows) state.SkipWithError("wrong rows");
    state.PauseTiming();
    bench.Database.InsertRows(kQueryRows, &InTheKeyRange);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kKeyRangeRows);
}
BENCHMARK(BM_DeleteKeyRange100k_nx)->Unit(benchmark::kMillisecond);

void BM_DeleteKeyRange100k_sqlite(benchmark::State& state) {
  RunSqliteChange(state, kDeleteKeyRange, kKeyRangeRows, &InTheKeyRange);
  // The rows of the range, not the million RunSqliteChange counts.
  state.SetItemsProcessed(int64_t(state.iterations()) * kKeyRangeRows);
}
BENCHMARK(BM_DeleteKeyRange100k_sqlite)->Unit(benchmark::kMillisecond);

void BM_UpdateKeyRange100k_nx(benchmark::State& state) {
  TSqlDmlBench bench(kQueryRows);
  nx::TnxAbstractStatement* update = bench.Prepare(Utf16Of(kUpdateKeyRange));
  for (auto _ : state)
    if (bench.Run(update) != kKeyRangeRows) state.SkipWithError("wrong rows");
  state.SetItemsProcessed(int64_t(state.iterations()) * kKeyRangeRows);
}
BENCHMARK(BM_UpdateKeyRange100k_nx)->Unit(benchmark::kMillisecond);

void BM_UpdateKeyRange100k_sqlite(benchmark::State& state) {
  RunSqliteChange(state, kUpdateKeyRange, kKeyRangeRows, nullptr);
  state.SetItemsProcessed(int64_t(state.iterations()) * kKeyRangeRows);
}
BENCHMARK(BM_UpdateKeyRange100k_sqlite)->Unit(benchmark::kMillisecond);

inline constexpr int32_t kLoopRows = 100000;

void BM_InsertProcLoop100k_nx(benchmark::State& state) {
  TSqlDmlBench bench(0);
  nx::TnxAbstractStatement* loop = bench.Prepare(
      u"START TRANSACTION; DECLARE i INT DEFAULT 0; WHILE i < 100000 DO "
      u"INSERT INTO t VALUES (i, 'loop', MOD(i, 1000), i / 2); SET i = i + 1; END WHILE; "
      u"COMMIT");
  nx::TnxAbstractStatement* clear = bench.Prepare(u"DELETE FROM t");
  for (auto _ : state) {
    if (bench.Run(loop) < 0) state.SkipWithError("loop failed");
    state.PauseTiming();
    if (bench.Run(clear) != kLoopRows) state.SkipWithError("wrong number of rows");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kLoopRows);
}
BENCHMARK(BM_InsertProcLoop100k_nx)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InsertProcLoop100k_sqlite(benchmark::State& state) {
  TSqliteQueryTable table(0);
  for (auto _ : state) {
    table.Exec(
        "BEGIN; WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < 99999) "
        "INSERT INTO t SELECT i, 'loop', i % 1000, i / 2 FROM c; COMMIT");
    state.PauseTiming();
    table.Exec("DELETE FROM t");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kLoopRows);
}
BENCHMARK(BM_InsertProcLoop100k_sqlite)->Unit(benchmark::kMillisecond)->UseRealTime();

// Row N of the durable inserts: id N, v = id * 7 mod 1000, s 20 characters.
struct TDurableRow {
  int32_t Id, V;
  char S[21];
};
TDurableRow DurableRow(int64_t n) {
  TDurableRow row{int32_t(n), int32_t((n * 7) % 1000), {}};
  std::snprintf(row.S, sizeof row.S, "row-%016d", row.Id);
  return row;
}

// An empty database whose every commit is fail-safe.
class TFailSafeDatabase : public TBenchServerDatabase {
public:
  TFailSafeDatabase() : TBenchServerDatabase(nx::nxSeo(nx::seoForceFailSafe)) {}
};

void BM_DurableCommitSqlInsert_nx(benchmark::State& state) {
  TSqlDmlBenchOf<TFailSafeDatabase> bench;
  if (bench.Run(bench.Prepare(u"CREATE TABLE t (id INT PRIMARY KEY, v INT, s VARCHAR(20))")) < 0)
    throw std::runtime_error("no table");
  nx::TnxAbstractStatement* insert = bench.Prepare(u"INSERT INTO t VALUES (?, ?, ?)");
  nx::TnxSqlParamList params = InsertParams(3, 2);
  int64_t n = 0;
  for (auto _ : state) {
    const TDurableRow row = DurableRow(n++);
    params[0].Data = Int32Bytes(row.Id);
    params[1].Data = Int32Bytes(row.V);
    params[2].Data.assign(row.S, row.S + std::strlen(row.S) + 1);
    if (insert->SetParams(params, nullptr) != 0 || bench.Run(insert) != 1) {
      state.SkipWithError("insert failed");
      break;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_DurableCommitSqlInsert_nx)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DurableCommitSqlInsert_sqlite(benchmark::State& state) {
  TBenchFolder folder{std::filesystem::current_path()};
  sqlite3* db = nullptr;
  sqlite3_open((folder.Path + "/t.db").c_str(), &db);
  for (const char* sql :
       {"PRAGMA journal_mode=DELETE", "PRAGMA synchronous=FULL", "PRAGMA locking_mode=EXCLUSIVE",
        "CREATE TABLE t(id INTEGER PRIMARY KEY, v INT, s TEXT)"})
    sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?,?,?)", -1, &insert, nullptr);
  int64_t n = 0;
  for (auto _ : state) {
    const TDurableRow row = DurableRow(n++);
    sqlite3_bind_int(insert, 1, row.Id);
    sqlite3_bind_int(insert, 2, row.V);
    sqlite3_bind_text(insert, 3, row.S, -1, SQLITE_TRANSIENT);
    const int code = sqlite3_step(insert);
    sqlite3_reset(insert);
    if (code != SQLITE_DONE) {
      state.SkipWithError("insert failed");
      break;
    }
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_DurableCommitSqlInsert_sqlite)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace nxbench
