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
// - ScanBlockRead1M: the million rows in block-read mode (512 KB blocks,
//   bookmarks and BLOBs asked for, as the dataset does by default), four
//   fields read per row; ScanBlockReadRaw1M is the RecordGetBatch loop over
//   the same blocks reading two integers per row from the stream;
//   ScanBlockReadNative1M reads the four fields as native buffers
//   (GetFieldData), without the fields' Variant values.
// - InsertBatch100k: 100k rows appended and posted in batch-append mode
//   (1 MB flush threshold) in one transaction; InsertBatchRaw100k writes the
//   same records into append streams of 1 MB for RecordInsertBatch.
// - Lookup1M: the table component's Locate on its active index "ByKey" for
//   every key in random order, four fields read; LookupRaw1M is the table
//   cursor's RecordGetForKey alone; SQLite runs SELECT * WHERE k=? in one
//   read transaction.
// - ScanRange100: 10k ranges of 100 neighbouring keys, each set with
//   SetRange and walked with First/Next (four fields read per row);
//   ScanRangeRaw100 is RangeSet + RecordGetNext; SQLite steps SELECT *
//   WHERE k BETWEEN ? AND ?.
#include <cstring>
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
#include "nxsrRecordBatchStreams.h"
#include "nxdbTable.h"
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
    const auto d = KeyedRowsDictionary();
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

// How a scan reads its four fields: through fields resolved once, looked
// up by name on every row, or as native buffers through GetFieldData.
enum class TRead { Fields, ByName, Native };

void DatasetScan(benchmark::State& state, TRead read, int32_t blockReadSize = 0) {
  TWorld world;
  world.Fill(kRecordRows);
  TBenchTable table(world.Database.get());
  table.SetBlockReadSize(blockReadSize);
  table.Open();
  nx::TField& key = table.FieldByName("Key");
  nx::TField& text = table.FieldByName("Text");
  nx::TField& qty = table.FieldByName("Qty");
  nx::TField& price = table.FieldByName("Price");
  int64_t sum = 0;
  uint64_t rows = 0;
  for (auto _ : state) {
    for (table.First(); !table.Eof(); table.Next()) {
      switch (read) {
        case TRead::ByName:
          sum += table.FieldByName("Key").AsInteger();
          sum += int64_t(table.FieldByName("Text").AsString().size());
          sum += table.FieldByName("Qty").AsInteger();
          sum += int64_t(table.FieldByName("Price").AsFloat());
          break;
        case TRead::Fields:
          sum += key.AsInteger();
          sum += int64_t(text.AsString().size());
          sum += qty.AsInteger();
          sum += int64_t(price.AsFloat());
          break;
        case TRead::Native: {
          int32_t i32 = 0;
          char chars[32];
          double d = 0;
          if (table.GetFieldData(key, &i32)) sum += i32;
          if (table.GetFieldData(text, chars)) sum += chars[0];
          if (table.GetFieldData(qty, &i32)) sum += i32;
          if (table.GetFieldData(price, &d)) sum += int64_t(d);
          break;
        }
      }
      ++rows;
    }
  }
  if (rows != uint64_t(state.iterations()) * kRecordRows) state.SkipWithError("rows missing");
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}

void BM_ScanDataset1M_nx(benchmark::State& state) { DatasetScan(state, TRead::Fields); }
void BM_ScanByName1M_nx(benchmark::State& state) { DatasetScan(state, TRead::ByName); }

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

void BM_ScanDataset1M_sqlite(benchmark::State& state) { SqliteScanRows(state, FixedRowOf, kSqliteServerRows); }

// ---------------------------------------------------------------- inserts

// Each iteration on a fresh table, the set-up untimed; with Batch the
// posts collect in batch-append mode.
void DatasetInsert(benchmark::State& state, bool batch) {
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
    if (batch) table->BeginBatchAppend();
    for (uint32_t i = 0; i < kInsertRows; ++i) {
      const TFixedRow row = FixedRowOf(i);
      table->Append();
      key.SetAsInteger(row.Key);
      text.SetAsString(row.Text);
      qty.SetAsInteger(row.Qty);
      price.SetAsFloat(row.Price);
      table->Post();
    }
    if (batch) table->EndBatchAppend();
    world->Database->Commit();
    state.PauseTiming();
    if (table->RecordCount() != int32_t(kInsertRows)) state.SkipWithError("rows missing");
    table.reset();
    world.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kInsertRows);
}

void BM_InsertDataset100k_nx(benchmark::State& state) { DatasetInsert(state, false); }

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

void BM_InsertDataset100k_sqlite(benchmark::State& state) {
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

BENCHMARK(BM_ScanDataset1M_nx)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScanByName1M_nx)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScanRaw1M_nx)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScanRawBookmark1M_nx)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScanDataset1M_sqlite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_InsertDataset100k_nx)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_InsertRaw100k_nx)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_InsertDataset100k_sqlite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// ----------------------------------------------------- lookups and ranges

constexpr uint32_t kRanges = 10000;
constexpr uint32_t kRangeKeys = 100;

std::unique_ptr<nx::TnxTable> OpenByKey(TWorld& world) {
  auto table = std::make_unique<nx::TnxTable>();
  table->SetName("t");
  table->SetDatabase(world.Database.get());
  table->SetTableName("t");
  table->SetIndexName("ByKey");
  table->Open();
  return table;
}

// Four fields of the active record, as the scans read them.
struct TRowFields {
  explicit TRowFields(nx::TDataSet& table)
      : Key(table.FieldByName("Key")), Text(table.FieldByName("Text")),
        Qty(table.FieldByName("Qty")), Price(table.FieldByName("Price")) {}
  int64_t Read() const {
    return Key.AsInteger() + int64_t(Text.AsString().size()) + Qty.AsInteger() +
           int64_t(Price.AsFloat());
  }
  nx::TField& Key;
  nx::TField& Text;
  nx::TField& Qty;
  nx::TField& Price;
};

void BM_LookupDataset1M_nx(benchmark::State& state) {
  TWorld world;
  world.Fill(kRecordRows);
  auto table = OpenByKey(world);
  const TRowFields fields(*table);
  const std::vector<uint32_t> order = RandomRowOrder();
  int64_t sum = 0;
  for (auto _ : state) {
    world.Database->StartTransaction(true);
    for (uint32_t i : order) {
      if (!table->Locate("Key", nx::Variant(int32_t(i)), 0)) state.SkipWithError("key missing");
      sum += fields.Read();
    }
    world.Database->Commit();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}

// The raw cursor on "ByKey" and record images whose key field is set
// (not null) for the searches.
struct TRawKeyCursor {
  explicit TRawKeyCursor(TWorld& world) : Cursor(world.OpenCursor()) {
    if (Cursor->SwitchToIndex("ByKey", -1, false) != 0) throw std::runtime_error("no index");
  }
  std::vector<uint8_t> KeyRecord() const {
    std::vector<uint8_t> record(size_t(Fields.GetRecordLength()));
    Fields.InitRecord(record.data());
    Fields.SetFieldNull(0, record.data(), false);
    return record;
  }
  nx::TnxServerObjectPtr<nx::TnxAbstractCursor> Cursor;
  const nx::TnxFieldsDescriptor& Fields = Cursor->GetTableDescriptor()->FieldsDescriptor();
  const size_t KeyAt = size_t(Fields.Field(0).fdOffset());
};

void BM_LookupRaw1M_nx(benchmark::State& state) {
  TWorld world;
  world.Fill(kRecordRows);
  TRawKeyCursor raw(world);
  nx::TnxAbstractCursor* cursor = raw.Cursor.get();
  const size_t keyAt = raw.KeyAt;
  std::vector<uint8_t> key = raw.KeyRecord(), record = raw.KeyRecord();
  const std::vector<uint32_t> order = RandomRowOrder();
  int64_t sum = 0;
  for (auto _ : state) {
    world.Database->StartTransaction(true);
    for (uint32_t i : order) {
      const auto value = int32_t(i);
      std::memcpy(key.data() + keyAt, &value, sizeof value);
      if (cursor->RecordGetForKey(1, 0, false, key.data(), record.data(), true, true) != 0)
        state.SkipWithError("key missing");
      int32_t found = 0;
      std::memcpy(&found, record.data() + keyAt, sizeof found);
      sum += found;
    }
    world.Database->Commit();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}

void BM_LookupDataset1M_sqlite(benchmark::State& state) {
  SqliteLookupRows(state, FixedRowOf, kSqliteServerRows);
}

// Start key of range r: spread over the table.
uint32_t RangeStart(uint32_t r) { return (r * 7919u) % (kRecordRows - kRangeKeys); }

void BM_ScanRange100_nx(benchmark::State& state) {
  TWorld world;
  world.Fill(kRecordRows);
  auto table = OpenByKey(world);
  const TRowFields fields(*table);
  int64_t sum = 0;
  uint64_t rows = 0;
  for (auto _ : state) {
    for (uint32_t r = 0; r < kRanges; ++r) {
      const auto from = int32_t(RangeStart(r));
      table->SetRange({nx::Variant(from)}, {nx::Variant(from + int32_t(kRangeKeys) - 1)});
      for (table->First(); !table->Eof(); table->Next()) {
        sum += fields.Read();
        ++rows;
      }
    }
  }
  if (rows != uint64_t(state.iterations()) * kRanges * kRangeKeys) state.SkipWithError("rows missing");
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(int64_t(state.iterations()) * kRanges * kRangeKeys);
}

void BM_ScanRangeRaw100_nx(benchmark::State& state) {
  TWorld world;
  world.Fill(kRecordRows);
  TRawKeyCursor raw(world);
  nx::TnxAbstractCursor* cursor = raw.Cursor.get();
  const size_t keyAt = raw.KeyAt;
  std::vector<uint8_t> low = raw.KeyRecord(), high = raw.KeyRecord(), record = raw.KeyRecord();
  TScanSum scan{uint32_t(keyAt), uint32_t(raw.Fields.Field(2).fdOffset())};
  for (auto _ : state) {
    for (uint32_t r = 0; r < kRanges; ++r) {
      const auto from = int32_t(RangeStart(r)), to = from + int32_t(kRangeKeys) - 1;
      std::memcpy(low.data() + keyAt, &from, sizeof from);
      std::memcpy(high.data() + keyAt, &to, sizeof to);
      if (cursor->RangeSet(1, 0, false, low.data(), true, 1, 0, false, high.data(), true) != 0)
        state.SkipWithError("no range");
      while (cursor->RecordGetNext(nx::nxltNoLock, record.data()) == 0)
        AddScanRow(&scan, nullptr, record.data(), 0);
    }
  }
  if (scan.Rows != uint64_t(state.iterations()) * kRanges * kRangeKeys)
    state.SkipWithError("rows missing");
  benchmark::DoNotOptimize(scan.Sum);
  state.SetItemsProcessed(int64_t(state.iterations()) * kRanges * kRangeKeys);
}

void BM_ScanRange100_sqlite(benchmark::State& state) {
  TSqliteRowTable table(kSqliteServerRows);
  table.Fill(FixedRowOf);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(table.Db, "SELECT * FROM t WHERE k BETWEEN ? AND ?", -1, &select, nullptr);
  int64_t sum = 0;
  uint64_t rows = 0;
  for (auto _ : state) {
    table.Exec("BEGIN");
    for (uint32_t r = 0; r < kRanges; ++r) {
      const int64_t from = RangeStart(r);
      sqlite3_bind_int64(select, 1, from);
      sqlite3_bind_int64(select, 2, from + kRangeKeys - 1);
      while (sqlite3_step(select) == SQLITE_ROW) {
        ++rows;
        SqliteReadRow(select, sum);
      }
      sqlite3_reset(select);
    }
    table.Exec("COMMIT");
  }
  sqlite3_finalize(select);
  if (rows != uint64_t(state.iterations()) * kRanges * kRangeKeys) state.SkipWithError("rows missing");
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(int64_t(state.iterations()) * kRanges * kRangeKeys);
}

BENCHMARK(BM_LookupDataset1M_nx)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_LookupRaw1M_nx)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_LookupDataset1M_sqlite)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ScanRange100_nx)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScanRangeRaw100_nx)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScanRange100_sqlite)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

namespace {

// ------------------------------------------------------------ block reads

constexpr int32_t kBlockReadSize = 512 * 1024;

void BM_ScanBlockRead1M_nx(benchmark::State& state) {
  DatasetScan(state, TRead::Fields, kBlockReadSize);
}
void BM_ScanBlockReadNative1M_nx(benchmark::State& state) {
  DatasetScan(state, TRead::Native, kBlockReadSize);
}

void BM_ScanBlockReadRaw1M_nx(benchmark::State& state) {
  TWorld world;
  world.Fill(kRecordRows);
  auto cursor = world.OpenCursor();
  const nx::TnxFieldsDescriptor& fields = cursor->GetTableDescriptor()->FieldsDescriptor();
  TScanSum scan{uint32_t(fields.Field(0).fdOffset()), uint32_t(fields.Field(2).fdOffset())};
  nx::TnxMemoryStream stream;
  for (auto _ : state) {
    cursor->SetToBegin();
    for (;;) {
      if (cursor->RecordGetBatch(kBlockReadSize, nx::gboBlobs | nx::gboBookmarks, stream, -1,
                                 true) != 0)
        state.SkipWithError("no block");
      const uint8_t* memory = stream.Memory();
      int32_t result, count;
      std::memcpy(&result, memory, 4);
      std::memcpy(&count, memory + 4, 4);
      int64_t at = 8;
      for (int32_t i = 0; i < count; ++i) {
        int32_t length;
        std::memcpy(&length, memory + at, 4);
        AddScanRow(&scan, nullptr, memory + at + 4, 0);
        at += 4 + length;
      }
      if (result != 0) break;
    }
  }
  if (scan.Rows != uint64_t(state.iterations()) * kRecordRows) state.SkipWithError("rows missing");
  benchmark::DoNotOptimize(scan.Sum);
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}

void BM_ScanBlockRead1M_sqlite(benchmark::State& state) {
  SqliteScanRows(state, FixedRowOf, kSqliteServerRows);
}

// ----------------------------------------------------------- batch appends

void BM_InsertBatch100k_nx(benchmark::State& state) { DatasetInsert(state, true); }

void BM_InsertBatchRaw100k_nx(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto world = std::make_unique<TWorld>();
    auto cursor = world->OpenCursor();
    const nx::TnxFieldsDescriptor& fields = cursor->GetTableDescriptor()->FieldsDescriptor();
    uint32_t offsets[4];
    for (int i = 0; i < 4; ++i) offsets[i] = uint32_t(fields.Field(i).fdOffset());
    const nx::TnxBatchLayout layout(fields, fields.GetRecordLength());
    std::vector<uint8_t> record(size_t(fields.GetRecordLength()));
    nx::TnxMemoryStream stream;
    state.ResumeTiming();
    world->Database->StartTransaction();
    for (uint32_t i = 0; i < kInsertRows;) {
      nx::TnxAppendStreamWriter writer(stream, layout);
      for (; i < kInsertRows && stream.Size() <= nx::nxDefaultBatchFlushThreshold; ++i)
        writer.Add(EncodeRow(fields, offsets, record, FixedRowOf(i)));
      writer.Finish();
      stream.Seek(0, nx::soFromBeginning);
      if (cursor->RecordInsertBatch(stream) != 0) state.SkipWithError("insert refused");
    }
    world->Database->Commit();
    state.PauseTiming();
    cursor.reset();
    world.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kInsertRows);
}

void BM_InsertBatch100k_sqlite(benchmark::State& state) { BM_InsertDataset100k_sqlite(state); }

BENCHMARK(BM_ScanBlockRead1M_nx)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScanBlockReadNative1M_nx)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScanBlockReadRaw1M_nx)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScanBlockRead1M_sqlite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_InsertBatch100k_nx)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_InsertBatchRaw100k_nx)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_InsertBatch100k_sqlite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
