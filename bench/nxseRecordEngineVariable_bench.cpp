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
#include "nxseJournalEngine.h"
#include "nxseRecordCompressionEngineSmart.h"
#include "nxseRecordEngineVariable.h"
#include "nxsrDataDictionary.h"
#include "nxsrFileImplWin32.h"
#include "nxsrThreadContext.h"

namespace {

using namespace nx;
using namespace nxbench;

constexpr uint32_t kRows = kRecordRows;
constexpr uint32_t kUpdates = 100000;
constexpr int32_t kCacheMB = kRecordCacheMB;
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

// A table file with the variable record engine and nothing else.
class TNxTable {
public:
  TNxTable() {
    StartEngine();
    Dictionary = TnxServerDataDict::Create();
    TnxFieldsDescriptor& fields = Dictionary->FieldsDescriptor();
    fields.AddField("Key", "", nxtInt32, 0, 0, false);
    fields.AddField("Text", "", nxtNullString, kTextField, 0, false);
    fields.AddField("Qty", "", nxtInt32, 0, 0, false);
    fields.AddField("Price", "", nxtDouble, 0, 0, false);
    for (int i = 0; i < 4; ++i) Offsets[i] = uint32_t(fields.Field(i).fdOffset());
    auto& record = static_cast<TnxHeapRecordDescriptor&>(
        Dictionary->CreateRecordDescriptor(&TnxHeapRecordDescriptor::ClassInfo()));
    record.SetRecordEngine("Variable");
    record.CreateHeapDescriptor().CreateBlockHeapDescriptor();
    record.CreateRecordCompressionDescriptor().SetRecordCompressionEngine("Smart");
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
    Engine = TnxBaseRecordEngine::CreateForDictionary(*Dictionary, accesses, &t);
    t.Commit();
    Record.resize(Engine->GetRecordLength());
  }
  ~TNxTable() {
    Engine.reset();
    Manager->ReleaseFile(*File);
    File->Close();
  }

  const uint8_t* Encode(const TRow& row) {
    TnxFieldsDescriptor& fields = Dictionary->FieldsDescriptor();
    fields.InitRecord(Record.data());
    std::memcpy(&Record[Offsets[0]], &row.Key, 4);
    std::memcpy(&Record[Offsets[1]], row.Text.c_str(), row.Text.size() + 1);
    std::memcpy(&Record[Offsets[2]], &row.Qty, 4);
    std::memcpy(&Record[Offsets[3]], &row.Price, 8);
    for (int i = 0; i < 4; ++i) fields.SetFieldNull(i, Record.data(), false);
    return Record.data();
  }
  void Fill(std::vector<TnxRefNr>* refs) {
    TBenchTransaction t(*Manager, false, nullptr);
    for (uint32_t i = 0; i < kRows; ++i) {
      TnxRefNr refNr = 0;
      Engine->InsertRecord(&t, refNr, Encode(RowOf(i)));
      if (refs) refs->push_back(refNr);
    }
    t.Commit();
    Engine->EndTransaction(&t);
  }

  TBenchFolder Folder{std::filesystem::current_path()};
  std::unique_ptr<TnxServerDataDict> Dictionary;
  std::unique_ptr<TnxBufferManager> Manager;
  std::unique_ptr<TnxDualWin32File> File;
  std::unique_ptr<TnxBlockAccess> Access;
  std::unique_ptr<TnxBaseRecordEngine> Engine;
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

void BM_Insert1M_sqlite(benchmark::State& state) {
  SqliteInsertRows(state, [](uint32_t i) { return RowOf(i); });
}

void BM_Lookup1M_nx(benchmark::State& state) {
  TNxTable table;
  std::vector<TnxRefNr> refs;
  table.Fill(&refs);
  const std::vector<uint32_t> order = RandomRowOrder(kRows);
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

void BM_Lookup1M_sqlite(benchmark::State& state) {
  SqliteLookupRows(state, [](uint32_t i) { return RowOf(i); });
}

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

void BM_Scan1M_sqlite(benchmark::State& state) {
  SqliteScanRows(state, [](uint32_t i) { return RowOf(i); });
}

void BM_DurableCommit_nx(benchmark::State& state) {
  TNxTable table;
  uint32_t i = 0;
  for (auto _ : state) {
    TBenchTransaction t(*table.Manager, false, nullptr);
    t.Journal = std::make_unique<Tnx1xRollbackJournalEngine>(
        table.Folder.Path + "/" + std::to_string(t.TransactionNumber) + ".n$2");
    TnxRefNr refNr = 0;
    table.Engine->InsertRecord(&t, refNr, table.Encode(RowOf(i++)));
    t.Commit();
    table.Engine->EndTransaction(&t);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DurableCommit_sqlite(benchmark::State& state) {
  SqliteDurableCommits(state, [](uint32_t i) { return RowOf(i); });
}

// Updates that grow records past their blocks, in one transaction.
void BM_UpdateGrow100k_nx(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto table = std::make_unique<TNxTable>();
    std::vector<TnxRefNr> refs;
    table->Fill(&refs);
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

void BM_UpdateGrow100k_sqlite(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto table = std::make_unique<TSqliteRowTable>();
    table->Fill([](uint32_t i) { return RowOf(i); });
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

void BM_SmartCompress(benchmark::State& state) {
  TNxTable table;
  auto& engine = static_cast<TnxVariableRecordEngine&>(*table.Engine).Compression();
  const std::vector<uint8_t> record(table.Encode(RowOf(12345)),
                                    table.Encode(RowOf(12345)) + table.Record.size());
  std::vector<uint8_t> out(record.size());
  for (auto _ : state) benchmark::DoNotOptimize(engine.CompressRecord(record.data(), out.data()));
  state.SetItemsProcessed(state.iterations());
}

void BM_SmartDecompress(benchmark::State& state) {
  TNxTable table;
  auto& engine = static_cast<TnxVariableRecordEngine&>(*table.Engine).Compression();
  std::vector<uint8_t> packed(table.Record.size());
  const uint16_t size = engine.CompressRecord(table.Encode(RowOf(12345)), packed.data());
  std::vector<uint8_t> record(table.Record.size());
  for (auto _ : state) {
    engine.DecompressRecord(packed.data(), size, record.data());
    benchmark::DoNotOptimize(record.data());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Insert1M_nx)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Insert1M_sqlite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Lookup1M_nx)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Lookup1M_sqlite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Scan1M_nx)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Scan1M_sqlite)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DurableCommit_nx)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DurableCommit_sqlite)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_UpdateGrow100k_nx)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_UpdateGrow100k_sqlite)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SmartCompress);
BENCHMARK(BM_SmartDecompress);

}  // namespace
