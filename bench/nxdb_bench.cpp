// The cursor dataset over a table cursor against the raw cursor and SQLite,
// on the rows of the server engine's benchmark (int key, 20-character text,
// int, double; unique index on the key), the same cache memory (256 MB
// each) and the same disk (scratch folders under the current one).
//
// SQLite: t(k INTEGER PRIMARY KEY, s TEXT, i INTEGER, r REAL), DELETE
// journal, synchronous=FULL. Ours: a server engine, session and database
// components on a new folder (exclusive), the table "t", fail-safe
// transactions.
//
// Workloads:
// - Scan1M: a million rows read with First/Next, four fields read per row
//   through fields resolved once; ScanByName1M looks the four fields up by
//   name on every row, as the sync program does; ScanRaw1M is the table
//   cursor's RecordGetNext loop alone, ScanRawBookmark1M adds the bookmark
//   the dataset takes per record; SQLite steps SELECT * reading four columns.
// - Insert100k: 100k rows appended and posted (four fields set) in one
//   transaction; InsertRaw100k puts the same records with RecordInsert;
//   SQLite runs its prepared INSERT 100k times in one transaction.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "DatasetBenchSupport.h"
#include "RecordBenchSupport.h"
#include "ServerBenchSupport.h"
#include "nxEngineStartup.h"
#include "nxdbDataset.h"
#include "nxdbRegistration.h"
#include "nxsrServerEngine.h"
#include "nxsrServerRegistration.h"
#include "nxsrThreadContext.h"

namespace {

using namespace nxbench;

constexpr uint32_t kInsertRows = 100000;

// The components on a new folder with the empty table "t".
class TWorld {
public:
  TWorld() {
    Engine = nx::nxCreateComponent<nx::TnxServerEngine>();
    Engine->SetMaxRAM(kRecordCacheMB);
    Engine->SetTempStoreSize(0);
    Session = nx::nxCreateComponent<nx::TnxSession>();
    Session->SetServerEngine(Engine.get());
    Database = nx::nxCreateComponent<nx::TnxDatabase>();
    Database->SetSession(Session.get());
    Database->SetAliasPath(Folder.Path);
    Database->SetExclusive(true);
    Database->FailSafe = true;
    Database->Open();
    auto d = nx::TnxServerDataDict::Create();
    nx::TnxFieldsDescriptor& fields = d->FieldsDescriptor();
    fields.AddField("Key", "", nx::nxtInt32, 0, 0, false);
    fields.AddField("Text", "", nx::nxtNullString, 20, 0, false);
    fields.AddField("Qty", "", nx::nxtInt32, 0, 0, false);
    fields.AddField("Price", "", nx::nxtDouble, 0, 0, false);
    static_cast<nx::TnxCompKeyDescriptor&>(
        d->EnsureIndicesDescriptor()
            .AddIndex("ByKey", 0, nx::nxIndexUnique, "", &nx::TnxCompKeyDescriptor::ClassInfo())
            .KeyDescriptor())
        .AddKeyField(0);
    d->CheckValid(true);
    if (Database->EngineDatabase()->TableCreate(false, "t", "", *d, 0, false) != 0)
      throw std::runtime_error("no table");
  }
  ~TWorld() {
    Database.reset();
    Session.reset();
    Engine.reset();
  }
  TWorld(const TWorld&) = delete;
  TWorld& operator=(const TWorld&) = delete;

  nx::TnxServerObjectPtr<nx::TnxAbstractCursor> OpenCursor() {
    nx::TnxAbstractCursor* cursor = nullptr;
    if (Database->EngineDatabase()->TableOpen(cursor, "t", "", nx::nxomReadWrite,
                                              nx::nxsmShared, 0, false) != 0)
      throw std::runtime_error("no cursor");
    return nx::TnxServerObjectPtr<nx::TnxAbstractCursor>(cursor);
  }

  // Rows From..To-1 through the raw cursor in one transaction.
  void InsertRaw(nx::TnxAbstractCursor& cursor, uint32_t from, uint32_t to) {
    const nx::TnxFieldsDescriptor& fields = cursor.GetTableDescriptor()->FieldsDescriptor();
    uint32_t offsets[4];
    for (int i = 0; i < 4; ++i) offsets[i] = uint32_t(fields.Field(i).fdOffset());
    std::vector<uint8_t> record(size_t(fields.GetRecordLength()));
    Database->StartTransaction();
    for (uint32_t i = from; i < to; ++i)
      if (cursor.RecordInsert(nx::nxltNoLock,
                              const_cast<uint8_t*>(EncodeRow(fields, offsets, record,
                                                             FixedRowOf(i)))) != 0)
        throw std::runtime_error("insert refused");
    Database->Commit();
  }

  void Fill(uint32_t rows) {
    auto cursor = OpenCursor();
    InsertRaw(*cursor, 0, rows);
  }

  TServerEngineRun Run{nx::nxAddDatasetStartupSteps};
  TBenchFolder Folder{std::filesystem::current_path()};
  nx::TnxComponentPtr<nx::TnxServerEngine> Engine;
  nx::TnxComponentPtr<nx::TnxSession> Session;
  nx::TnxComponentPtr<nx::TnxDatabase> Database;
};

// ------------------------------------------------------------------ scans

void DatasetScan(benchmark::State& state, bool byName) {
  TWorld world;
  world.Fill(kRecordRows);
  TBenchTable table(world.Database.get());
  table.Open();
  nx::TField& key = table.FieldByName("Key");
  nx::TField& text = table.FieldByName("Text");
  nx::TField& qty = table.FieldByName("Qty");
  nx::TField& price = table.FieldByName("Price");
  int64_t sum = 0;
  uint64_t rows = 0;
  for (auto _ : state) {
    for (table.First(); !table.Eof(); table.Next()) {
      if (byName) {
        sum += table.FieldByName("Key").AsInteger();
        sum += int64_t(table.FieldByName("Text").AsString().size());
        sum += table.FieldByName("Qty").AsInteger();
        sum += int64_t(table.FieldByName("Price").AsFloat());
      } else {
        sum += key.AsInteger();
        sum += int64_t(text.AsString().size());
        sum += qty.AsInteger();
        sum += int64_t(price.AsFloat());
      }
      ++rows;
    }
  }
  if (rows != uint64_t(state.iterations()) * kRecordRows) state.SkipWithError("rows missing");
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}

void BM_Scan1M_nx(benchmark::State& state) { DatasetScan(state, false); }
void BM_ScanByName1M_nx(benchmark::State& state) { DatasetScan(state, true); }

void RawScan(benchmark::State& state, bool bookmarks) {
  TWorld world;
  world.Fill(kRecordRows);
  auto cursor = world.OpenCursor();
  const nx::TnxFieldsDescriptor& fields = cursor->GetTableDescriptor()->FieldsDescriptor();
  std::vector<uint8_t> record(size_t(fields.GetRecordLength()));
  std::vector<uint8_t> bookmark(size_t(nx::nxBookmarkHeaderSize));
  TScanSum scan{uint32_t(fields.Field(0).fdOffset()), uint32_t(fields.Field(2).fdOffset())};
  for (auto _ : state) {
    cursor->SetToBegin();
    while (cursor->RecordGetNext(nx::nxltNoLock, record.data()) == 0) {
      if (bookmarks &&
          cursor->GetBookmark(bookmark.data(), int32_t(bookmark.size())) != 0)
        state.SkipWithError("no bookmark");
      AddScanRow(&scan, nullptr, record.data(), 0);
    }
  }
  if (scan.Rows != uint64_t(state.iterations()) * kRecordRows) state.SkipWithError("rows missing");
  benchmark::DoNotOptimize(scan.Sum);
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}

void BM_ScanRaw1M_nx(benchmark::State& state) { RawScan(state, false); }
void BM_ScanRawBookmark1M_nx(benchmark::State& state) { RawScan(state, true); }

void BM_Scan1M_sqlite(benchmark::State& state) { SqliteScanRows(state, FixedRowOf, kSqliteServerRows); }

// ---------------------------------------------------------------- inserts

// Each iteration on a fresh table, the set-up untimed.
void BM_Insert100k_nx(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto world = std::make_unique<TWorld>();
    auto table = std::make_unique<TBenchTable>(world->Database.get());
    table->Open();
    nx::TField& key = table->FieldByName("Key");
    nx::TField& text = table->FieldByName("Text");
    nx::TField& qty = table->FieldByName("Qty");
    nx::TField& price = table->FieldByName("Price");
    state.ResumeTiming();
    world->Database->StartTransaction();
    for (uint32_t i = 0; i < kInsertRows; ++i) {
      const TFixedRow row = FixedRowOf(i);
      table->Append();
      key.SetAsInteger(row.Key);
      text.SetAsString(row.Text);
      qty.SetAsInteger(row.Qty);
      price.SetAsFloat(row.Price);
      table->Post();
    }
    world->Database->Commit();
    state.PauseTiming();
    if (table->RecordCount() != int32_t(kInsertRows)) state.SkipWithError("rows missing");
    table.reset();
    world.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kInsertRows);
}

void BM_InsertRaw100k_nx(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto world = std::make_unique<TWorld>();
    auto cursor = world->OpenCursor();
    state.ResumeTiming();
    world->InsertRaw(*cursor, 0, kInsertRows);
    state.PauseTiming();
    cursor.reset();
    world.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kInsertRows);
}

void BM_Insert100k_sqlite(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto table = std::make_unique<TSqliteRowTable>(kSqliteServerRows);
    state.ResumeTiming();
    table->Exec("BEGIN");
    for (uint32_t i = 0; i < kInsertRows; ++i) table->InsertRow(FixedRowOf(i));
    table->Exec("COMMIT");
    state.PauseTiming();
    table.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kInsertRows);
}

BENCHMARK(BM_Scan1M_nx)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScanByName1M_nx)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScanRaw1M_nx)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScanRawBookmark1M_nx)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Scan1M_sqlite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Insert100k_nx)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_InsertRaw100k_nx)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Insert100k_sqlite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
