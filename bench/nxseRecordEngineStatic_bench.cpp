// Static records against SQLite, same data and cache memory (256 MB each):
// a million rows of (int32 key, 20-character text, int32, double)
// inserted in one transaction (ours without a journal, SQLite with its
// journal in memory and synchronous=OFF: neither syncs); a million random
// reads by reference in one read transaction against SELECT by rowid; a
// full scan against SELECT * reading every column; one durable one-record
// transaction (journaled, synced) against a one-row INSERT with
// journal_mode=DELETE and synchronous=FULL.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "RecordBenchSupport.h"
#include "nxsdDataDictionaryRegistration.h"
#include "nxseHeaderAccess.h"
#include "nxseJournalEngine.h"
#include "nxseRecordEngineStatic.h"
#include "nxsrDataDictionary.h"
#include "nxsrFileImplWin32.h"
#include "nxsrThreadContext.h"

namespace {

using namespace nx;
using namespace nxbench;

constexpr uint32_t kRows = kRecordRows;
constexpr int32_t kCacheMB = kRecordCacheMB;

// Row i: key i, a text of 20 characters, i * 7, i / 4.
struct TRow {
  int32_t Key;
  char Text[21];
  int32_t Qty;
  double Price;
};
TRow RowOf(uint32_t i) {
  TRow row{};
  row.Key = int32_t(i);
  std::snprintf(row.Text, sizeof row.Text, "name-%015u", i);
  row.Qty = int32_t(i * 7);
  row.Price = i / 4.0;
  return row;
}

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
class TNxTable {
public:
  TNxTable() {
    StartEngine();
    Dictionary = TnxServerDataDict::Create();
    TnxFieldsDescriptor& fields = Dictionary->FieldsDescriptor();
    fields.AddField("Key", "", nxtInt32, 0, 0, false);
    fields.AddField("Text", "", nxtNullString, 20, 0, false);
    fields.AddField("Qty", "", nxtInt32, 0, 0, false);
    fields.AddField("Price", "", nxtDouble, 0, 0, false);
    for (int i = 0; i < 4; ++i) Offsets[i] = uint32_t(fields.Field(i).fdOffset());
    Manager = std::make_unique<TnxBufferManager>(Folder.Path);
    Manager->SetMaxRAM(kCacheMB);
    File = std::make_unique<TnxDualWin32File>();
    File->FileName = Folder.Path + "/t.nx1";
    File->BufferManager = Manager.get();
    File->Open(nxamReadWrite, nxsmExclusive, true, false);
    Access = std::make_unique<TnxBlockAccess>(*File, 0, "t");
    const TnxBlockAccessList accesses{Access.get()};
    TBenchTransaction t(*Manager, false, nullptr);
    File->InitNewHeader(&t, nullptr, "NX!2");
    Engine = std::make_unique<TnxStaticRecordEngine>(Dictionary->RecordDescriptor(), &t, accesses);
    t.Commit();
    Record.resize(Engine->GetRecordLength());
  }
  ~TNxTable() {
    Engine.reset();
    Manager->ReleaseFile(*File);
    File->Close();
  }

  const uint8_t* Encode(uint32_t i) {
    const TRow row = RowOf(i);
    std::memcpy(&Record[Offsets[0]], &row.Key, 4);
    std::memcpy(&Record[Offsets[1]], row.Text, 21);
    std::memcpy(&Record[Offsets[2]], &row.Qty, 4);
    std::memcpy(&Record[Offsets[3]], &row.Price, 8);
    return Record.data();
  }
  void Fill(std::vector<TnxRefNr>* refs) {
    TBenchTransaction t(*Manager, false, nullptr);
    for (uint32_t i = 0; i < kRows; ++i) {
      TnxRefNr refNr = 0;
      Engine->InsertRecord(&t, refNr, Encode(i));
      if (refs) refs->push_back(refNr);
    }
    t.Commit();
  }

  TBenchFolder Folder{std::filesystem::current_path()};
  std::unique_ptr<TnxServerDataDict> Dictionary;
  std::unique_ptr<TnxBufferManager> Manager;
  std::unique_ptr<TnxDualWin32File> File;
  std::unique_ptr<TnxBlockAccess> Access;
  std::unique_ptr<TnxStaticRecordEngine> Engine;
  std::vector<uint8_t> Record;
  uint32_t Offsets[4] = {};
};

void BM_Insert1M_nx(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto table = std::make_unique<TNxTable>();
    state.ResumeTiming();
    table->Fill(nullptr);
    state.PauseTiming();
    table.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRows);
}

void BM_Insert1M_sqlite(benchmark::State& state) { SqliteInsertRows(state, RowOf); }

void BM_Lookup1M_nx(benchmark::State& state) {
  TNxTable table;
  std::vector<TnxRefNr> refs;
  table.Fill(&refs);
  const std::vector<uint32_t> order = RandomRowOrder();
  std::vector<uint8_t> record(table.Engine->GetRecordLength());
  int64_t sum = 0;
  for (auto _ : state) {
    TBenchTransaction t(*table.Manager, true, nullptr);
    for (uint32_t i : order) {
      table.Engine->ReadRecord(&t, record.data(), refs[i]);
      int32_t key;
      std::memcpy(&key, &record[table.Offsets[0]], 4);
      sum += key;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(int64_t(state.iterations()) * kRows);
}

void BM_Lookup1M_sqlite(benchmark::State& state) { SqliteLookupRows(state, RowOf); }

void BM_Scan1M_nx(benchmark::State& state) {
  TNxTable table;
  table.Fill(nullptr);
  TScanSum scan{table.Offsets[0], table.Offsets[2]};
  for (auto _ : state) {
    TBenchTransaction t(*table.Manager, true, nullptr);
    TnxRecordVariable variable;
    TnxRefNr found = 0;
    table.Engine->FindFirstMatching(&t, found, nullptr, nullptr, AddScanRow, &scan, variable);
  }
  if (scan.Rows != uint64_t(state.iterations()) * kRows) state.SkipWithError("rows missing");
  benchmark::DoNotOptimize(scan.Sum);
  state.SetItemsProcessed(int64_t(state.iterations()) * kRows);
}

void BM_Scan1M_sqlite(benchmark::State& state) { SqliteScanRows(state, RowOf); }

void BM_DurableCommit_nx(benchmark::State& state) {
  TNxTable table;
  uint32_t i = 0;
  for (auto _ : state) {
    TBenchTransaction t(*table.Manager, false, nullptr);
    t.Journal = std::make_unique<Tnx1xRollbackJournalEngine>(
        table.Folder.Path + "/" + std::to_string(t.TransactionNumber) + ".n$2");
    TnxRefNr refNr = 0;
    table.Engine->InsertRecord(&t, refNr, table.Encode(i++));
    t.Commit();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DurableCommit_sqlite(benchmark::State& state) { SqliteDurableCommits(state, RowOf); }

BENCHMARK(BM_Insert1M_nx)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Insert1M_sqlite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Lookup1M_nx)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Lookup1M_sqlite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Scan1M_nx)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Scan1M_sqlite)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DurableCommit_nx)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DurableCommit_sqlite)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
