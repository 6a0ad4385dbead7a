// Variable records with Smart compression against SQLite, same data and
// cache memory (256 MB each): a million rows of (int32 key, 20-character
// text in a field of up to 1000, int32, double) inserted in one
// transaction (ours without a journal, SQLite with its journal in memory
// and synchronous=OFF: neither syncs); a million random reads by
// reference in one read transaction against SELECT by rowid; a full scan
// against SELECT *; one durable one-record transaction (journaled, synced)
// against a one-row INSERT with journal_mode=DELETE and synchronous=FULL;
// 100,000 updates that grow the text to 900 characters (past the record's
// block: forwarders) against the same UPDATE. Besides: Smart compression
// and decompression of one record.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "RecordBenchSupport.h"
#include "nxsdDataDictionaryRegistration.h"
#include "nxseBlockHeapEngineNonfragmenting.h"
#include "nxseHeaderAccess.h"
#include "nxseHeapEngineCached.h"
#include "nxseRecordCompressionEngineSmart.h"
#include "nxseRecordEngineVariable.h"
#include "nxsrThreadContext.h"

namespace {

using namespace nx;
using namespace nxbench;

constexpr uint32_t kUpdates = 100000;
constexpr int32_t kTextField = 1000;
constexpr size_t kGrownText = 900;

// Row i: key i, a text of 20 characters, i * 7, i / 4.
struct TRow {
  int32_t Key;
  std::string Text;
  int32_t Qty;
  double Price;
};
TRow RowOf(uint32_t i, size_t textLength = 20) {
  char text[24];
  std::snprintf(text, sizeof text, "name-%015u", i);
  std::string value(text, 20);
  if (textLength > 20) value.resize(textLength, char('a' + i % 26));
  return {int32_t(i), value, int32_t(i * 7), i / 4.0};
}

void StartEngine() {
  static const bool started = [] {
    nxStartFileLayer();
    nxRegisterDictionary();
    nxRegisterHeaderAccesses();
    nxRegisterBlockHeapEngines();
    nxRegisterHeapEngines();
    nxRegisterRecordCompressionEngines();
    nxRegisterVariableRecordEngines();
    return true;
  }();
  (void)started;
  nxStartOperationTimeout(0, true);
}

// A table file with the variable record engine (Smart compression) and
// nothing else.
std::unique_ptr<TNxRowTable> NewTable() {
  StartEngine();
  return std::make_unique<TNxRowTable>(
      kTextField, [](TnxServerDataDict& dictionary, const TnxBlockAccessList& accesses,
                     TnxBaseTransaction* t) {
        auto& record = static_cast<TnxHeapRecordDescriptor&>(
            dictionary.CreateRecordDescriptor(&TnxHeapRecordDescriptor::ClassInfo()));
        record.SetRecordEngine("Variable");
        record.CreateHeapDescriptor().CreateBlockHeapDescriptor();
        record.CreateRecordCompressionDescriptor().SetRecordCompressionEngine("Smart");
        return TnxBaseRecordEngine::CreateForDictionary(dictionary, accesses, t);
      });
}

TRow FirstRowOf(uint32_t i) { return RowOf(i); }

void BM_InsertVariable1M_nx(benchmark::State& state) { NxInsertRows(state, NewTable, FirstRowOf); }
BENCHMARK(BM_InsertVariable1M_nx)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_InsertVariable1M_sqlite(benchmark::State& state) { SqliteInsertRows(state, FirstRowOf); }
BENCHMARK(BM_InsertVariable1M_sqlite)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LookupVariable1M_nx(benchmark::State& state) { NxLookupRows(state, NewTable, FirstRowOf); }
BENCHMARK(BM_LookupVariable1M_nx)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LookupVariable1M_sqlite(benchmark::State& state) { SqliteLookupRows(state, FirstRowOf); }
BENCHMARK(BM_LookupVariable1M_sqlite)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ScanVariable1M_nx(benchmark::State& state) { NxScanRows(state, NewTable, FirstRowOf); }
BENCHMARK(BM_ScanVariable1M_nx)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ScanVariable1M_sqlite(benchmark::State& state) { SqliteScanRows(state, FirstRowOf); }
BENCHMARK(BM_ScanVariable1M_sqlite)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DurableCommitVariable_nx(benchmark::State& state) { NxDurableCommits(state, NewTable, FirstRowOf); }
BENCHMARK(BM_DurableCommitVariable_nx)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DurableCommitVariable_sqlite(benchmark::State& state) { SqliteDurableCommits(state, FirstRowOf); }
BENCHMARK(BM_DurableCommitVariable_sqlite)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Updates that grow records past their blocks, in one transaction.
void BM_UpdateGrow100k_nx(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto table = NewTable();
    std::vector<TnxRefNr> refs;
    table->Fill(FirstRowOf, &refs);
    const std::vector<uint32_t> order = RandomRowOrder(kUpdates);
    state.ResumeTiming();
    TBenchTransaction t(*table->Manager, false, nullptr);
    for (uint32_t i : order)
      table->Engine->UpdateRecord(&t, table->Encode(RowOf(i, kGrownText)), nullptr, refs[i]);
    t.Commit();
    table->Engine->EndTransaction(&t);
    state.PauseTiming();
    table.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kUpdates);
}
BENCHMARK(BM_UpdateGrow100k_nx)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_UpdateGrow100k_sqlite(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto table = std::make_unique<TSqliteRowTable>();
    table->Fill(FirstRowOf);
    const std::vector<uint32_t> order = RandomRowOrder(kUpdates);
    sqlite3_stmt* update = nullptr;
    sqlite3_prepare_v2(table->Db, "UPDATE t SET name=? WHERE rowid=?", -1, &update, nullptr);
    state.ResumeTiming();
    table->Exec("BEGIN");
    for (uint32_t i : order) {
      const std::string text = RowOf(i, kGrownText).Text;
      sqlite3_bind_text(update, 1, text.data(), int(text.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(update, 2, int64_t(i) + 1);
      sqlite3_step(update);
      sqlite3_reset(update);
    }
    table->Exec("COMMIT");
    state.PauseTiming();
    sqlite3_finalize(update);
    table.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kUpdates);
}
BENCHMARK(BM_UpdateGrow100k_sqlite)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_SmartCompress(benchmark::State& state) {
  auto table = NewTable();
  auto& engine = static_cast<TnxVariableRecordEngine&>(*table->Engine).Compression();
  const std::vector<uint8_t> record(table->Encode(RowOf(12345)),
                                    table->Encode(RowOf(12345)) + table->Record.size());
  std::vector<uint8_t> out(record.size());
  for (auto _ : state) benchmark::DoNotOptimize(engine.CompressRecord(record.data(), out.data()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmartCompress);

void BM_SmartDecompress(benchmark::State& state) {
  auto table = NewTable();
  auto& engine = static_cast<TnxVariableRecordEngine&>(*table->Engine).Compression();
  std::vector<uint8_t> packed(table->Record.size());
  const uint16_t size = engine.CompressRecord(table->Encode(RowOf(12345)), packed.data());
  std::vector<uint8_t> record(table->Record.size());
  for (auto _ : state) {
    engine.DecompressRecord(packed.data(), size, record.data());
    benchmark::DoNotOptimize(record.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmartDecompress);

}  // namespace
