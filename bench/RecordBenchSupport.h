// What the record engine benchmarks share: both sides of their workloads
// over the same rows (int32 key, text, int32, double) and cache memory,
// our table file with one record engine and SQLite's table. A row source
// is any callable that gives row i with Key, Text (a string or a
// NUL-ended array), Qty and Price.
#pragma once

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "StorageBenchSupport.h"
#include "nxseJournalEngine.h"
#include "nxsrDataDictionary.h"
#include "nxsrFileImplWin32.h"
#include "nxsrRecordEngineBase.h"

namespace nxbench {

constexpr uint32_t kRecordRows = 1000000;
constexpr int32_t kRecordCacheMB = 256;

// Row i with its text in a fixed array: key i, a text of 20 characters,
// i * 7, i / 4.
struct TFixedRow {
  int32_t Key;
  char Text[21];
  int32_t Qty;
  double Price;
};
inline TFixedRow FixedRowOf(uint32_t i) {
  TFixedRow row{};
  row.Key = int32_t(i);
  std::snprintf(row.Text, sizeof row.Text, "name-%015u", i);
  row.Qty = int32_t(i * 7);
  row.Price = i / 4.0;
  return row;
}

// The first count of the row numbers in a fixed random order.
inline std::vector<uint32_t> RandomRowOrder(uint32_t count = kRecordRows) {
  std::vector<uint32_t> order(kRecordRows);
  for (uint32_t i = 0; i < kRecordRows; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  order.resize(count);
  return order;
}

// How SQLite holds the rows: its journal and sync settings, the table and
// the row a key finds (Lookup's parameter is FirstKey + the row number).
struct TSqliteSetup {
  const char* Journal = "MEMORY";
  const char* Synchronous = "OFF";
  const char* Schema = "CREATE TABLE t(k INTEGER, name TEXT, qty INTEGER, price REAL)";
  const char* Lookup = "SELECT * FROM t WHERE rowid=?";
  int64_t FirstKey = 1;
};

class TSqliteRowTable {
public:
  explicit TSqliteRowTable(const TSqliteSetup& setup = {}) {
    sqlite3_open((Folder.Path + "/t.db").c_str(), &Db);
    Exec(std::string("PRAGMA journal_mode=") + setup.Journal);
    Exec("PRAGMA locking_mode=EXCLUSIVE");
    Exec(std::string("PRAGMA synchronous=") + setup.Synchronous);
    Exec("PRAGMA cache_size=-" + std::to_string(kRecordCacheMB * 1024));
    Exec(setup.Schema);
    sqlite3_prepare_v2(Db, "INSERT INTO t VALUES(?,?,?,?)", -1, &Insert, nullptr);
  }
  TSqliteRowTable(const char* journal, const char* synchronous)
      : TSqliteRowTable(TSqliteSetup{.Journal = journal, .Synchronous = synchronous}) {}
  ~TSqliteRowTable() {
    sqlite3_finalize(Insert);
    sqlite3_close(Db);
  }
  void Exec(const std::string& sql) { sqlite3_exec(Db, sql.c_str(), nullptr, nullptr, nullptr); }
  template <class TRow>
  void InsertRow(const TRow& row) {
    const std::string_view text(row.Text);
    sqlite3_bind_int(Insert, 1, row.Key);
    sqlite3_bind_text(Insert, 2, text.data(), int(text.size()), SQLITE_STATIC);
    sqlite3_bind_int(Insert, 3, row.Qty);
    sqlite3_bind_double(Insert, 4, row.Price);
    sqlite3_step(Insert);
    sqlite3_reset(Insert);
  }
  template <class FRow>
  void Fill(FRow rowOf) {
    Exec("BEGIN");
    for (uint32_t i = 0; i < kRecordRows; ++i) InsertRow(rowOf(i));
    Exec("COMMIT");
  }

  TBenchFolder Folder{std::filesystem::current_path()};
  sqlite3* Db = nullptr;
  sqlite3_stmt* Insert = nullptr;
};

// The four columns of a fetched row, each read as the engine's loops read
// theirs.
inline void SqliteReadRow(sqlite3_stmt* row, int64_t& sum) {
  sum += sqlite3_column_int(row, 0);
  benchmark::DoNotOptimize(sqlite3_column_text(row, 1));
  sum += sqlite3_column_int(row, 2);
  benchmark::DoNotOptimize(sqlite3_column_double(row, 3));
}

// A million rows inserted in one transaction, neither side syncing.
template <class FRow>
void SqliteInsertRows(benchmark::State& state, FRow rowOf, const TSqliteSetup& setup = {}) {
  for (auto _ : state) {
    state.PauseTiming();
    auto table = std::make_unique<TSqliteRowTable>(setup);
    state.ResumeTiming();
    table->Fill(rowOf);
    state.PauseTiming();
    table.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}

// A million random reads by key (rowid unless set) in one read transaction.
template <class FRow>
void SqliteLookupRows(benchmark::State& state, FRow rowOf, const TSqliteSetup& setup = {}) {
  TSqliteRowTable table(setup);
  table.Fill(rowOf);
  const std::vector<uint32_t> order = RandomRowOrder();
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(table.Db, setup.Lookup, -1, &select, nullptr);
  int64_t sum = 0;
  for (auto _ : state) {
    table.Exec("BEGIN");
    for (uint32_t i : order) {
      sqlite3_bind_int64(select, 1, int64_t(i) + setup.FirstKey);
      if (sqlite3_step(select) == SQLITE_ROW) {
        SqliteReadRow(select, sum);
      }
      sqlite3_reset(select);
    }
    table.Exec("COMMIT");
  }
  sqlite3_finalize(select);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}

// SELECT * (or Query) over every row, reading every column.
template <class FRow>
void SqliteScanRows(benchmark::State& state, FRow rowOf, const TSqliteSetup& setup = {},
                    const char* query = "SELECT * FROM t") {
  TSqliteRowTable table(setup);
  table.Fill(rowOf);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(table.Db, query, -1, &select, nullptr);
  int64_t sum = 0;
  uint64_t rows = 0;
  for (auto _ : state) {
    while (sqlite3_step(select) == SQLITE_ROW) {
      ++rows;
      SqliteReadRow(select, sum);
    }
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  if (rows != uint64_t(state.iterations()) * kRecordRows) state.SkipWithError("rows missing");
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}

// One-row INSERTs, each its own durable transaction (DELETE journal,
// synchronous=FULL unless the setup says otherwise).
template <class FRow>
void SqliteDurableCommits(benchmark::State& state, FRow rowOf,
                          const TSqliteSetup& setup = {.Journal = "DELETE",
                                                       .Synchronous = "FULL"}) {
  TSqliteRowTable table(setup);
  uint32_t i = 0;
  for (auto _ : state) table.InsertRow(rowOf(i++));
  state.SetItemsProcessed(state.iterations());
}

// The engine side of a scan: sums two int32 fields of every record.
struct TScanSum {
  uint32_t KeyOffset, QtyOffset;
  int64_t Sum = 0;
  uint64_t Rows = 0;
};

inline uint8_t AddScanRow(void* userData, void*, const uint8_t* record, nx::TnxRefNr) {
  auto& scan = *static_cast<TScanSum*>(userData);
  int32_t key, qty;
  std::memcpy(&key, record + scan.KeyOffset, 4);
  std::memcpy(&qty, record + scan.QtyOffset, 4);
  scan.Sum += key + qty;
  ++scan.Rows;
  return 0;
}

// ------------------------------------------------------------ our side

// Row into Record, a record of Fields whose four row fields lie at Offsets.
template <class TRow>
const uint8_t* EncodeRow(const nx::TnxFieldsDescriptor& fields, const uint32_t (&offsets)[4],
                         std::vector<uint8_t>& record, const TRow& row) {
  const std::string_view text(row.Text);
  fields.InitRecord(record.data());
  std::memcpy(&record[offsets[0]], &row.Key, 4);
  std::memcpy(&record[offsets[1]], text.data(), text.size());
  record[offsets[1] + text.size()] = 0;
  std::memcpy(&record[offsets[2]], &row.Qty, 4);
  std::memcpy(&record[offsets[3]], &row.Price, 8);
  for (int i = 0; i < 4; ++i) fields.SetFieldNull(i, record.data(), false);
  return record.data();
}

// Makes the table's record engine in the creating transaction; it may
// first give the dictionary its record descriptor.
using TRecordEngineFactory = std::function<std::unique_ptr<nx::TnxBaseRecordEngine>(
    nx::TnxServerDataDict&, const nx::TnxBlockAccessList&, nx::TnxBaseTransaction*)>;

// A new table file under a buffer manager, its record engine made in the
// creating transaction; the manager outlives it.
class TNxTableFile {
public:
  TNxTableFile(nx::TnxBufferManager& manager, const std::string& path,
               nx::TnxServerDataDict& dictionary, const TRecordEngineFactory& createEngine)
      : Manager(manager) {
    File = std::make_unique<nx::TnxDualWin32File>();
    File->FileName = path;
    File->BufferManager = &manager;
    File->Open(nx::nxamReadWrite, nx::nxsmExclusive, true, false);
    Access = std::make_unique<nx::TnxBlockAccess>(*File, 0, "t");
    const nx::TnxBlockAccessList accesses{Access.get()};
    TBenchTransaction t(manager, false, nullptr);
    File->InitNewHeader(&t, nullptr, "NX!2");
    Engine = createEngine(dictionary, accesses, &t);
    t.Commit();
  }
  ~TNxTableFile() {
    Engine.reset();
    Manager.ReleaseFile(*File);
    File->Close();
  }

  nx::TnxBufferManager& Manager;
  std::unique_ptr<nx::TnxDualWin32File> File;
  std::unique_ptr<nx::TnxBlockAccess> Access;
  std::unique_ptr<nx::TnxBaseRecordEngine> Engine;
};

// A table file of the row fields (the text field of textUnits) with one
// record engine and nothing else, in a scratch folder under the current
// one, with the cache memory SQLite gets.
class TNxRowTable {
public:
  TNxRowTable(int32_t textUnits, const TRecordEngineFactory& createEngine) {
    Dictionary = nx::TnxServerDataDict::Create();
    nx::TnxFieldsDescriptor& fields = Dictionary->FieldsDescriptor();
    fields.AddField("Key", "", nx::nxtInt32, 0, 0, false);
    fields.AddField("Text", "", nx::nxtNullString, textUnits, 0, false);
    fields.AddField("Qty", "", nx::nxtInt32, 0, 0, false);
    fields.AddField("Price", "", nx::nxtDouble, 0, 0, false);
    for (int i = 0; i < 4; ++i) Offsets[i] = uint32_t(fields.Field(i).fdOffset());
    Manager = std::make_unique<nx::TnxBufferManager>(Folder.Path);
    Manager->SetMaxRAM(kRecordCacheMB);
    Table = std::make_unique<TNxTableFile>(*Manager, Folder.Path + "/t.nx1", *Dictionary,
                                           createEngine);
    Engine = Table->Engine.get();
    Record.resize(Engine->GetRecordLength());
  }

  template <class TRow>
  const uint8_t* Encode(const TRow& row) {
    return EncodeRow(Dictionary->FieldsDescriptor(), Offsets, Record, row);
  }
  // The million rows in one transaction; refs gets their references.
  template <class FRow>
  void Fill(FRow rowOf, std::vector<nx::TnxRefNr>* refs) {
    TBenchTransaction t(*Manager, false, nullptr);
    for (uint32_t i = 0; i < kRecordRows; ++i) {
      nx::TnxRefNr refNr = 0;
      Engine->InsertRecord(&t, refNr, Encode(rowOf(i)));
      if (refs) refs->push_back(refNr);
    }
    t.Commit();
    Engine->EndTransaction(&t);
  }

  TBenchFolder Folder{std::filesystem::current_path()};
  std::unique_ptr<nx::TnxServerDataDict> Dictionary;
  std::unique_ptr<nx::TnxBufferManager> Manager;
  std::unique_ptr<TNxTableFile> Table;
  nx::TnxBaseRecordEngine* Engine = nullptr;
  std::vector<uint8_t> Record;
  uint32_t Offsets[4] = {};
};

// A new table per run (made and dropped outside the timing), filled.
template <class FTable, class FRow>
void NxInsertRows(benchmark::State& state, FTable newTable, FRow rowOf) {
  for (auto _ : state) {
    state.PauseTiming();
    auto table = newTable();
    state.ResumeTiming();
    table->Fill(rowOf, nullptr);
    state.PauseTiming();
    table.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}

// A million random reads by reference in one read transaction.
template <class FTable, class FRow>
void NxLookupRows(benchmark::State& state, FTable newTable, FRow rowOf) {
  auto table = newTable();
  std::vector<nx::TnxRefNr> refs;
  table->Fill(rowOf, &refs);
  const std::vector<uint32_t> order = RandomRowOrder();
  std::vector<uint8_t> record(table->Engine->GetRecordLength());
  int64_t sum = 0;
  for (auto _ : state) {
    TBenchTransaction t(*table->Manager, true, nullptr);
    for (uint32_t i : order) {
      table->Engine->ReadRecord(&t, record.data(), refs[i]);
      int32_t key;
      std::memcpy(&key, &record[table->Offsets[0]], 4);
      sum += key;
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}

// A scan of every record with a callback reading two fields.
template <class FTable, class FRow>
void NxScanRows(benchmark::State& state, FTable newTable, FRow rowOf) {
  auto table = newTable();
  table->Fill(rowOf, nullptr);
  TScanSum scan{table->Offsets[0], table->Offsets[2]};
  for (auto _ : state) {
    TBenchTransaction t(*table->Manager, true, nullptr);
    nx::TnxRecordVariable variable;
    nx::TnxRefNr found = 0;
    table->Engine->FindFirstMatching(&t, found, nullptr, nullptr, AddScanRow, &scan, variable);
  }
  if (scan.Rows != uint64_t(state.iterations()) * kRecordRows) state.SkipWithError("rows missing");
  benchmark::DoNotOptimize(scan.Sum);
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}

// One-record transactions, each journaled and synced.
template <class FTable, class FRow>
void NxDurableCommits(benchmark::State& state, FTable newTable, FRow rowOf) {
  auto table = newTable();
  uint32_t i = 0;
  for (auto _ : state) {
    TBenchTransaction t(*table->Manager, false, nullptr);
    t.Journal = std::make_unique<nx::Tnx1xRollbackJournalEngine>(
        table->Folder.Path + "/" + std::to_string(t.TransactionNumber) + ".n$2");
    nx::TnxRefNr refNr = 0;
    table->Engine->InsertRecord(&t, refNr, table->Encode(rowOf(i++)));
    t.Commit();
    table->Engine->EndTransaction(&t);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace nxbench
