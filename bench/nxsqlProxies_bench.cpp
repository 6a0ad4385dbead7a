// The SQL layer's table proxy against SQLite over the server benchmarks'
// million rows (int key, 20-character text, int, double), the same cache
// memory and durability (SQLite: DELETE journal, synchronous=FULL; ours:
// fail-safe transactions), scratch folders under the current one.
//
// Workloads (pairs BM_<Workload>_nx / BM_<Workload>_sqlite):
// - ScanTableProxy: every row visited, two columns read per row (ours:
//   ScanRecords in the key index's order, the columns as Variants through
//   their field proxies; SQLite: SELECT k, i FROM t);
// - InsertTableProxyBatch: the million rows in one transaction (ours: the
//   four columns set through the field proxies, inserted in batches;
//   SQLite: a prepared INSERT);
// - LookupTableProxy: a million random keys, two columns of each row (ours:
//   FindKey on the key index and Next; SQLite: SELECT k, i WHERE k=?).
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "RecordBenchSupport.h"
#include "ServerBenchSupport.h"
#include "SqlBenchSupport.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlRegistration.h"
#include "nxsqlTableProxy.h"
#include "nxsrServerEngine.h"
#include "nxsrServerEngineBaseCursor.h"

namespace nxbench {
namespace {

struct TTwoColumns {
  nx::TnxSqlFieldProxy* Key;
  nx::TnxSqlFieldProxy* Qty;
  int64_t Sum = 0;
  uint64_t Rows = 0;
  nx::Variant Value;  // reused, as a row builder reuses its values
};

void ReadTwoColumns(TTwoColumns& read) {
  read.Key->GetValue(nullptr, read.Value);
  read.Sum += read.Value.AsInteger();
  read.Qty->GetValue(nullptr, read.Value);
  read.Sum += read.Value.AsInteger();
  ++read.Rows;
}

void BM_ScanTableProxy_nx(benchmark::State& state) {
  TServerEngineRun run(&nx::nxAddSqlStartupSteps);
  TProxyBenchTable table;
  table.Fill();
  table.Table->SetActiveIndex("ByKey");
  TTwoColumns read{table.Fields[0], table.Fields[2], 0, 0, {}};
  for (auto _ : state) {
    table.Table->GetCursor()->DoSetToBegin();
    table.Table->ScanRecords(&read, false, false, [](nx::TnxSqlTableProxy&, void* data) {
      ReadTwoColumns(*static_cast<TTwoColumns*>(data));
      return true;
    });
  }
  if (read.Rows != uint64_t(state.iterations()) * kRecordRows) state.SkipWithError("rows missing");
  benchmark::DoNotOptimize(read.Sum);
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}

void BM_ScanTableProxy_sqlite(benchmark::State& state) {
  TSqliteRowTable table(kSqliteServerRows);
  table.Fill(FixedRowOf);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(table.Db, "SELECT k, i FROM t", -1, &select, nullptr);
  int64_t sum = 0;
  uint64_t rows = 0;
  for (auto _ : state) {
    while (sqlite3_step(select) == SQLITE_ROW) {
      sum += sqlite3_column_int(select, 0) + sqlite3_column_int(select, 1);
      ++rows;
    }
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  if (rows != uint64_t(state.iterations()) * kRecordRows) state.SkipWithError("rows missing");
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}

void BM_InsertTableProxyBatch_nx(benchmark::State& state) {
  TServerEngineRun run(&nx::nxAddSqlStartupSteps);
  for (auto _ : state) {
    state.PauseTiming();
    auto table = std::make_unique<TProxyBenchTable>();
    state.ResumeTiming();
    table->Fill();
    state.PauseTiming();
    table.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}

void BM_InsertTableProxyBatch_sqlite(benchmark::State& state) {
  SqliteInsertRows(state, FixedRowOf, kSqliteServerRows);
}

void BM_LookupTableProxy_nx(benchmark::State& state) {
  TServerEngineRun run(&nx::nxAddSqlStartupSteps);
  TProxyBenchTable table;
  table.Fill();
  table.Table->SetActiveIndex("ByKey");
  const std::vector<uint32_t> order = RandomRowOrder();
  TTwoColumns read{table.Fields[0], table.Fields[2], 0, 0, {}};
  for (auto _ : state) {
    for (uint32_t i : order) {
      table.Table->FindKey(nx::Variant(FixedRowOf(i).Key));
      if (table.Table->First()) ReadTwoColumns(read);
    }
  }
  if (read.Rows != uint64_t(state.iterations()) * kRecordRows) state.SkipWithError("rows missing");
  benchmark::DoNotOptimize(read.Sum);
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}

void BM_LookupTableProxy_sqlite(benchmark::State& state) {
  TSqliteRowTable table(kSqliteServerRows);
  table.Fill(FixedRowOf);
  const std::vector<uint32_t> order = RandomRowOrder();
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(table.Db, "SELECT k, i FROM t WHERE k=?", -1, &select, nullptr);
  int64_t sum = 0;
  uint64_t found = 0;
  for (auto _ : state) {
    table.Exec("BEGIN");
    for (uint32_t i : order) {
      sqlite3_bind_int64(select, 1, FixedRowOf(i).Key);
      if (sqlite3_step(select) == SQLITE_ROW) {
        sum += sqlite3_column_int(select, 0) + sqlite3_column_int(select, 1);
        ++found;
      }
      sqlite3_reset(select);
    }
    table.Exec("COMMIT");
  }
  sqlite3_finalize(select);
  if (found != uint64_t(state.iterations()) * kRecordRows) state.SkipWithError("rows missing");
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}

}  // namespace

BENCHMARK(BM_ScanTableProxy_nx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanTableProxy_sqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertTableProxyBatch_nx)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_InsertTableProxyBatch_sqlite)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LookupTableProxy_nx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupTableProxy_sqlite)->Unit(benchmark::kMillisecond);

}  // namespace nxbench
