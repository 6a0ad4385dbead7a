// A live (updatable) SELECT result read to its end, against SQLite stepping
// the same statement, over the server benchmarks' million rows (int key,
// 20-character text, int, double) under the same cache memory; scratch
// folders under the current one.
//
// Pair (rows read per second):
// - BM_ScanLive_nx / _sqlite: every row of «SELECT k, s, i * 2 AS d FROM t
//   WHERE k BETWEEN 1000 AND 900000 AND i > 10» (899,001 rows). Ours: the
//   statement prepared once, each run asking for a live result (a range on
//   the key's index, the WHERE as the clone's filter, one calculated
//   column) and reading every field of every row through the live cursor;
//   SQLite: the prepared statement stepped to its end, every column read.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "RecordBenchSupport.h"
#include "ServerBenchSupport.h"
#include "SqlBenchSupport.h"
#include "nxsqlEngine.h"
#include "nxsqlMemoryResult.h"
#include "nxsqlRegistration.h"

namespace nxbench {
namespace {

constexpr char16_t kLiveBenchQueryNx[] =
    u"SELECT k, s, i * 2 AS d FROM t WHERE k BETWEEN 1000 AND 900000 AND i > 10";
constexpr char kLiveBenchQuerySqlite[] =
    "SELECT k, s, i * 2 AS d FROM t WHERE k BETWEEN 1000 AND 900000 AND i > 10";
// Keys 1000 to 900000; i = 7 * k passes for each.
constexpr int64_t kLiveBenchRows = 900000 - 1000 + 1;
// The statement's execute kind that asks for a live result.
constexpr uint8_t kLiveBenchLiveKind = 2;

void BM_ScanLive_nx(benchmark::State& state) {
  TServerEngineRun run(&nx::nxAddSqlStartupSteps);
  // The rows' table under SQLite's column names.
  TProxyBenchTable table(KeyedRowsDictionary({"k", "s", "i", "r"}));
  table.Fill();
  nx::TnxComponentPtr<nx::TnxSqlEngine> sql = nx::nxCreateComponent<nx::TnxSqlEngine>();
  nx::TnxAbstractStatement* statement = nullptr;
  nx::TnxMemoryStream messages;
  if (sql->AllocStatement(statement, table.Database, 0) != 0 ||
      statement->Prepare(0, kLiveBenchQueryNx, &messages) != 0)
    throw std::runtime_error("no statement");
  std::vector<uint8_t> record;
  nx::Variant value;
  for (auto _ : state) {
    nx::TnxAbstractCursor* cursor = nullptr;
    if (statement->Execute(cursor, kLiveBenchLiveKind, nullptr) != 0 || !cursor) {
      state.SkipWithError("no cursor");
      break;
    }
    nx::TnxFieldsDescriptor& fields = cursor->GetDataDictionary()->FieldsDescriptor();
    record.resize(size_t(fields.GetRecordLength()));
    const int32_t count = fields.FieldCount();
    int64_t rows = 0;
    cursor->SetToBegin();
    while (cursor->RecordGetNext(nx::nxltNoLock, record.data()) == 0) {
      for (int32_t i = 0; i < count; ++i) cursor->GetFieldValue(record.data(), i, value);
      benchmark::DoNotOptimize(value);
      ++rows;
    }
    // A copy instead of the live cursor would be another workload.
    const bool live = dynamic_cast<nx::TnxServerTableCursor*>(cursor) == nullptr &&
                      dynamic_cast<nx::TnxSqlMemoryResult*>(cursor) == nullptr;
    nx::nxFreeServerObject(cursor);
    if (rows != kLiveBenchRows || !live) {
      state.SkipWithError(live ? "wrong number of rows" : "not live");
      break;
    }
  }
  nx::nxFreeServerObject(statement);
  state.SetItemsProcessed(int64_t(state.iterations()) * kLiveBenchRows);
}
BENCHMARK(BM_ScanLive_nx)->Unit(benchmark::kMillisecond);

void BM_ScanLive_sqlite(benchmark::State& state) {
  TSqliteRowTable table(kSqliteServerRows);
  table.Fill(FixedRowOf);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(table.Db, kLiveBenchQuerySqlite, -1, &select, nullptr);
  for (auto _ : state) {
    const int64_t rows = StepSqliteStatement(select);
    if (rows != kLiveBenchRows) {
      state.SkipWithError("wrong number of rows");
      break;
    }
  }
  sqlite3_finalize(select);
  state.SetItemsProcessed(int64_t(state.iterations()) * kLiveBenchRows);
}
BENCHMARK(BM_ScanLive_sqlite)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nxbench
