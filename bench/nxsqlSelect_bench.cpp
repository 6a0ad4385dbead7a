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
#include "nxllStreams.h"
#include "nxsqlEngine.h"
#include "nxsrServerEngineTableCursor.h"

namespace nxbench {
namespace {

// T with the SQL engine: one statement prepared on its database.
class TSqlStatementBench {
public:
  explicit TSqlStatementBench(std::u16string_view text) {
    if (Sql->AllocStatement(Statement, Database.Database, 0) != 0)
      throw std::runtime_error("no statement");
    nx::TnxMemoryStream messages;
    if (Statement->Prepare(0, text, &messages) != 0) throw std::runtime_error("no prepare");
  }
  ~TSqlStatementBench() { nx::nxFreeServerObject(Statement); }

  // Runs the statement and reads every field of every result row: the
  // number of rows.
  int64_t Run() {
    nx::TnxAbstractCursor* cursor = nullptr;
    if (Statement->Execute(cursor, 0, nullptr) != 0 || !cursor) return -1;
    auto& table = dynamic_cast<nx::TnxServerTableCursor&>(*cursor);
    Record.resize(size_t(table.Table().RecordLength()));
    const int32_t fields = cursor->GetDataDictionary()->FieldsDescriptor().FieldCount();
    int64_t rows = 0;
    cursor->SetToBegin();
    nx::Variant value;
    while (cursor->RecordGetNext(nx::nxltNoLock, Record.data()) == 0) {
      for (int32_t i = 0; i < fields; ++i) cursor->GetFieldValue(Record.data(), i, value);
      benchmark::DoNotOptimize(value);
      ++rows;
    }
    nx::nxFreeServerObject(cursor);
    return rows;
  }

private:
  TServerEngineRun EngineRun{&nx::nxAddSqlStartupSteps};
  TQueryBenchDatabase Database;
  nx::TnxComponentPtr<nx::TnxSqlEngine> Sql = nx::nxCreateComponent<nx::TnxSqlEngine>();
  nx::TnxAbstractStatement* Statement = nullptr;
  std::vector<uint8_t> Record;
};

// SQLite's side: the statement stepped to its end, every column read.
int64_t RunSqlite(sqlite3_stmt* statement) {
  const int columns = sqlite3_column_count(statement);
  int64_t rows = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    for (int i = 0; i < columns; ++i) {
      if (sqlite3_column_type(statement, i) == SQLITE_TEXT)
        benchmark::DoNotOptimize(sqlite3_column_text(statement, i));
      else
        benchmark::DoNotOptimize(sqlite3_column_int(statement, i));
    }
    ++rows;
  }
  sqlite3_reset(statement);
  return rows;
}

void RunNx(benchmark::State& state, std::u16string_view text, int64_t expected) {
  TSqlStatementBench bench(text);
  for (auto _ : state)
    if (bench.Run() != expected) state.SkipWithError("wrong number of rows");
  state.SetItemsProcessed(int64_t(state.iterations()) * kQueryRows);
}

void RunSqlite(benchmark::State& state, const char* text, int64_t expected) {
  TSqliteQueryTable table;
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(table.Db, text, -1, &statement, nullptr);
  for (auto _ : state)
    if (RunSqlite(statement) != expected) state.SkipWithError("wrong number of rows");
  sqlite3_finalize(statement);
  state.SetItemsProcessed(int64_t(state.iterations()) * kQueryRows);
}

void BM_QueryDistinctOrder1M_nx(benchmark::State& state) {
  RunNx(state, u"SELECT DISTINCT cat FROM t WHERE val >= 1000 ORDER BY cat", 1000);
}
BENCHMARK(BM_QueryDistinctOrder1M_nx)->Unit(benchmark::kMillisecond);

void BM_QueryDistinctOrder1M_sqlite(benchmark::State& state) {
  RunSqlite(state, "SELECT DISTINCT cat FROM t WHERE val >= 1000 ORDER BY cat", 1000);
}
BENCHMARK(BM_QueryDistinctOrder1M_sqlite)->Unit(benchmark::kMillisecond);

void BM_ScanSelect1M_nx(benchmark::State& state) {
  RunNx(state, u"SELECT * FROM t", kQueryRows);
}
BENCHMARK(BM_ScanSelect1M_nx)->Unit(benchmark::kMillisecond);

void BM_ScanSelect1M_sqlite(benchmark::State& state) {
  RunSqlite(state, "SELECT * FROM t", kQueryRows);
}
BENCHMARK(BM_ScanSelect1M_sqlite)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nxbench
