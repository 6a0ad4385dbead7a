// Static records against SQLite, same data and cache memory (256 MB each):
// a million rows of (int32 key, 20-character text, int32, double)
// inserted in one transaction (ours without a journal, SQLite with its
// journal in memory and synchronous=OFF: neither syncs); a million random
// reads by reference in one read transaction against SELECT by rowid; a
// full scan against SELECT * reading every column; one durable one-record
// transaction (journaled, synced) against a one-row INSERT with
// journal_mode=DELETE and synchronous=FULL.
#include <memory>

#include "RecordBenchSupport.h"
#include "nxsdDataDictionaryRegistration.h"
#include "nxseHeaderAccess.h"
#include "nxseRecordEngineStatic.h"
#include "nxsrThreadContext.h"

namespace {

using namespace nx;
using namespace nxbench;

void StartEngine() {
  static const bool started = [] {
    nxStartFileLayer();
    nxRegisterDictionary();
    nxRegisterHeaderAccesses();
    return true;
  }();
  (void)started;
  nxStartOperationTimeout(0);
}

// A table file with the static record engine and nothing else.
std::unique_ptr<TNxRowTable> NewTable() {
  StartEngine();
  return std::make_unique<TNxRowTable>(
      20, [](TnxServerDataDict& dictionary, const TnxBlockAccessList& accesses,
             TnxBaseTransaction* t) -> std::unique_ptr<TnxBaseRecordEngine> {
        return std::make_unique<TnxStaticRecordEngine>(dictionary.RecordDescriptor(), t, accesses);
      });
}

void BM_InsertStatic1M_nx(benchmark::State& state) { NxInsertRows(state, NewTable, FixedRowOf); }

void BM_InsertStatic1M_sqlite(benchmark::State& state) { SqliteInsertRows(state, FixedRowOf); }

void BM_LookupStatic1M_nx(benchmark::State& state) { NxLookupRows(state, NewTable, FixedRowOf); }

void BM_LookupStatic1M_sqlite(benchmark::State& state) { SqliteLookupRows(state, FixedRowOf); }

void BM_ScanStatic1M_nx(benchmark::State& state) { NxScanRows(state, NewTable, FixedRowOf); }

void BM_ScanStatic1M_sqlite(benchmark::State& state) { SqliteScanRows(state, FixedRowOf); }

void BM_DurableCommitStatic_nx(benchmark::State& state) {
  NxDurableCommits(state, NewTable, FixedRowOf);
}

void BM_DurableCommitStatic_sqlite(benchmark::State& state) { SqliteDurableCommits(state, FixedRowOf); }

BENCHMARK(BM_InsertStatic1M_nx)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_InsertStatic1M_sqlite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LookupStatic1M_nx)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LookupStatic1M_sqlite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScanStatic1M_nx)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ScanStatic1M_sqlite)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DurableCommitStatic_nx)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DurableCommitStatic_sqlite)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
