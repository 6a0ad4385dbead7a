// SQL filters and CHECK conditions against SQLite over the server
// benchmarks' million rows (int key, 20-character text, int, double), the
// same cache memory and durability (SQLite: DELETE journal,
// synchronous=FULL; ours: fail-safe transactions), scratch folders under
// the current one.
//
// Workloads (pairs BM_<Workload>_nx / BM_<Workload>_sqlite):
// - ScanSqlFilter: every row tested by «i > 500000 AND s LIKE 'a%'» (ours:
//   a server cursor with the SQL filter on Qty and Text, read to its end;
//   SQLite: the same WHERE stepped to its end);
// - InsertCheck: the million rows in one transaction under the record
//   check «i >= 0 AND r < 1e9» (ours: through the table proxy with the
//   check on Qty and Price; SQLite: a prepared INSERT into a table with
//   that CHECK).
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "RecordBenchSupport.h"
#include "ServerBenchSupport.h"
#include "SqlBenchSupport.h"
#include "nxsdDataDictionaryValidation.h"
#include "nxsdFilterEngineSQL.h"
#include "nxsqlRegistration.h"

namespace nxbench {
namespace {

void BM_ScanSqlFilter_nx(benchmark::State& state) {
  TServerEngineRun run(&nx::nxAddSqlStartupSteps);
  TProxyBenchTable table;
  table.Fill();
  nx::TnxAbstractCursor* cursor = nullptr;
  if (table.Database->TableOpen(cursor, "t", "", nx::nxomReadOnly, nx::nxsmShared, 0, false) != 0)
    throw std::runtime_error("no cursor");
  nx::TnxFilterHandle filter = nullptr;
  if (cursor->AddFilter(nx::TnxSqlFilterDescriptor(u"Qty > 500000 AND \"Text\" LIKE 'a%'"), filter) !=
          0 ||
      cursor->ActivateFilter(filter) != 0) {
    nx::TnxErrorCode code = 0;
    std::string message;
    nx::EnxBaseException::GetThreadError(code, message);
    throw std::runtime_error("filter refused: " + message);
  }
  std::vector<uint8_t> record(
      size_t(cursor->GetDataDictionary()->FieldsDescriptor().GetRecordLength()));
  uint64_t rows = 0;
  for (auto _ : state) {
    cursor->SetToBegin();
    while (cursor->RecordGetNext(nx::nxltNoLock, record.data()) == 0) ++rows;
  }
  nx::nxFreeServerObject(cursor);
  benchmark::DoNotOptimize(rows);
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}

void BM_ScanSqlFilter_sqlite(benchmark::State& state) {
  TSqliteRowTable table(kSqliteServerRows);
  table.Fill(FixedRowOf);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(table.Db, "SELECT * FROM t WHERE i > 500000 AND s LIKE 'a%'", -1, &select,
                     nullptr);
  int64_t sum = 0;
  for (auto _ : state) {
    while (sqlite3_step(select) == SQLITE_ROW) SqliteReadRow(select, sum);
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}

std::unique_ptr<nx::TnxServerDataDict> CheckedRowsDictionary() {
  auto d = KeyedRowsDictionary();
  static_cast<nx::TnxFieldsValidationsDescriptor&>(d->FieldsDescriptor().CreateValidationsDescriptor())
      .AddValidation<nx::TnxSqlCheckValidationDescriptor>("Sane")
      .SetConstraint(u"Qty >= 0 AND Price < 1e9");
  d->CheckValid(true);
  return d;
}

void BM_InsertCheck_nx(benchmark::State& state) {
  TServerEngineRun run(&nx::nxAddSqlStartupSteps);
  for (auto _ : state) {
    state.PauseTiming();
    auto table = std::make_unique<TProxyBenchTable>(CheckedRowsDictionary());
    state.ResumeTiming();
    table->Fill();
    state.PauseTiming();
    if (table->Table->GetRecordCount() != int32_t(kRecordRows)) state.SkipWithError("rows missing");
    table.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}

void BM_InsertCheck_sqlite(benchmark::State& state) {
  TSqliteSetup setup = kSqliteServerRows;
  setup.Schema =
      "CREATE TABLE t(k INTEGER PRIMARY KEY, s TEXT, i INTEGER, r REAL, "
      "CHECK (i >= 0 AND r < 1e9))";
  SqliteInsertRows(state, FixedRowOf, setup);
}

}  // namespace

BENCHMARK(BM_ScanSqlFilter_nx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanSqlFilter_sqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertCheck_nx)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_InsertCheck_sqlite)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace nxbench
