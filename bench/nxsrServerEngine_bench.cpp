// The server engine against SQLite over the same million rows (int key,
// 20-character text, int, double; one generator for both sides), the same
// cache memory (256 MB each, holding the data), the same durability and the
// same disk (scratch folders under the current one, not tmpfs).
//
// SQLite: t(k INTEGER PRIMARY KEY, s TEXT, i INTEGER, r REAL), default
// rollback journal (DELETE), synchronous=FULL.
// Ours: a server engine, a database on a new folder and the root table "t"
// with a unique index on the key, written in fail-safe (journaled)
// transactions holding the table's exclusive lock.
//
// Workloads (pairs BM_<Workload>_nx / BM_<Workload>_sqlite):
// - Insert1M: the million rows inserted in one transaction;
// - LookupCursor1M / LookupCursorInTx1M: a million random point lookups by
//   key, ours as lone calls / inside one transaction; SQLite's in one read
//   transaction (BEGIN … COMMIT) both times;
// - Scan1M: every row read (ours: a table cursor in physical order);
// - ScanKeyOrder1M / ScanPrior1M: every row read through a table cursor on
//   the key index, forwards and backwards (SQLite: ORDER BY k, k DESC);
// - DurableCommit: one fail-safe one-row transaction per row (ours: a
//   user transaction around one RecordInsert of a table cursor);
// - InsertCursor1M / InsertBatch1M: the million rows through a table cursor
//   in one fail-safe user transaction, row by row (RecordInsert) or in
//   append streams of 1,000 rows, each made outside the timing just before
//   it goes in (RecordInsertBatch);
//   SQLite's side is Insert1M's;
// - InsertDefaultCheck1M: InsertCursor1M's rows with the text left out, so
//   that its default ("none") fills it, and the quantity checked against a
//   range (ours: a constant default and a min/max validation in the
//   dictionary; SQLite: DEFAULT 'none' and CHECK (i BETWEEN 0 AND
//   2147483647), INSERT naming the other three columns). Set against
//   InsertCursor1M it gives the cost per insert of a default and a
//   validation;
// - ScanBatch1M: every row read in block-read streams of 1 MB
//   (RecordGetBatch, no BLOBs or bookmarks), also as bytes per second;
//   SQLite's side steps through SELECT * as Scan1M does.
// - BuildRestructure1M / BuildPack1M: the table carried into a new one
//   (restructured: a column added; packed: the same layout) by the task on
//   the caller's thread, the new table synced and renamed into place, vs
//   SQLite's INSERT INTO t2 SELECT * FROM t in one transaction;
// - BuildIndex1M: the key index rebuilt (keys read, sorted, checked for
//   duplicates and loaded bottom-up) vs SQLite's CREATE UNIQUE INDEX on the
//   key. The rows are written in key order, so our sort only checks.
// Lookup1M of ours finds each row through a table cursor by key
// (RecordGetForKey), as a client asks for one record.
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "RecordBenchSupport.h"
#include "ServerBenchSupport.h"
#include "nxEngineStartup.h"
#include "nxsrServerEngine.h"
#include "nxsdDataDictionaryDefaultValue.h"
#include "nxsdDataDictionaryValidation.h"
#include "nxsdRecordMapperDescriptor.h"
#include "nxsrRecordBatchStreams.h"
#include "nxsrServerEngineTableCursor.h"
#include "nxsrServerEngineTasks.h"
#include "nxsrServerRegistration.h"
#include "nxsrThreadContext.h"

namespace nxbench {

// Our side's set-up (inside a TServerEngineRun): a started server engine
// whose cache holds the rows, a session and a database on a new folder
// under the current one, and the root table "t" of the rows with the unique
// index "ByKey" on the key, found through the database as a cursor finds it
// and held open. Rows go in through the table's record and indices engines
// inside a transaction that holds the table's exclusive lock, as a table
// cursor puts them.
class TNxServerTable : public TBenchServerDatabase {
public:
  // DefaultAndCheck: the text has a default, the quantity a validation.
  explicit TNxServerTable(bool defaultAndCheck = false) {
    const auto dictionary = RowsDictionary(defaultAndCheck);
    nx::TnxServerBaseTable* table = nullptr;
    if (Database->TableCreate(false, "t", "", *dictionary, 0, false) != 0 ||
        Database->FindTable(table, "t", "") != 0)
      throw std::runtime_error("no table");
    Table = &table->RootTable();
    ++Table->UseCount;
    const nx::TnxFieldsDescriptor& fields = *Table->FieldsDescriptor();
    for (int i = 0; i < 4; ++i) Offsets[i] = uint32_t(fields.Field(i).fdOffset());
    Record.resize(size_t(Table->RecordLength()));
  }
  // The base then stops the engine, which closes the folder and its tables.
  ~TNxServerTable() { LetGo(); }
  TNxServerTable(const TNxServerTable&) = delete;
  TNxServerTable& operator=(const TNxServerTable&) = delete;
  // The table no longer held (a restructure replaces it).
  void LetGo() {
    if (Table) --Table->UseCount;
    Table = nullptr;
  }

  // Key (unique, indexed), Text (20 characters), Qty, Price.
  static std::unique_ptr<nx::TnxServerDataDict> RowsDictionary(bool defaultAndCheck = false) {
    auto d = nx::TnxServerDataDict::Create();
    nx::TnxFieldsDescriptor& fields = d->FieldsDescriptor();
    fields.AddField("Key", "", nx::nxtInt32, 0, 0, false);
    auto& text = fields.AddField("Text", "", nx::nxtNullString, 20, 0, false);
    auto& qty = fields.AddField("Qty", "", nx::nxtInt32, 0, 0, false);
    if (defaultAndCheck) {
      static_cast<nx::TnxConstDefaultValueDescriptor&>(
          text.CreateDefaultValueDescriptor(&nx::TnxConstDefaultValueDescriptor::ClassInfo()))
          .SetValueFromVariant(nx::Variant(std::string("none")));
      auto& range = static_cast<nx::TnxFieldValidationsDescriptor&>(qty.CreateValidationsDescriptor())
                        .AddValidation<nx::TnxMinMaxValidationDescriptor>("Range");
      range.SetMinimumValue(nx::Variant(int32_t(0)));
      range.SetMaximumValue(nx::Variant(INT32_MAX));
    }
    fields.AddField("Price", "", nx::nxtDouble, 0, 0, false);
    static_cast<nx::TnxCompKeyDescriptor&>(
        d->EnsureIndicesDescriptor()
            .AddIndex("ByKey", 0, nx::nxIndexUnique, "", &nx::TnxCompKeyDescriptor::ClassInfo())
            .KeyDescriptor())
        .AddKeyField(0);
    d->CheckValid(true);
    return d;
  }

  template <class TRow>
  const uint8_t* Encode(const TRow& row) {
    return EncodeRow(*Table->FieldsDescriptor(), Offsets, Record, row);
  }

  // A writing transaction with the table's exclusive lock (its commit
  // journaled by the folder when fail-safe); a read transaction (a
  // snapshot) with its shared lock.
  std::unique_ptr<nx::TnxServerTransaction> StartTransaction(bool write, bool failSafe) {
    auto t = std::make_unique<nx::TnxServerTransaction>(*Engine->BufferManager(), !write,
                                                        &ServerSession().TransactionSession());
    t->FailSafe = write && failSafe;
    nx::TnxServerTransactionLevelTableLink& link = t->AddLink(*Table, write, nullptr, nullptr);
    if (link.State() != nx::nxlsGranted) throw std::runtime_error("table lock not granted");
    link.Changed = write;
    return t;
  }
  // Commits (and flushes) and ends the transaction in the table's engines.
  void Commit(nx::TnxServerTransaction& t) {
    t.Commit();
    Table->EndTransaction(&t);
  }

  // The record and its keys; the record's reference to RefNr.
  void InsertRecord(nx::TnxServerTransaction& t, const uint8_t* record, nx::TnxRefNr& refNr) {
    Table->RecordEngine()->InsertRecord(&t, refNr, record);
    if (Table->IndicesEngine()->InsertRecordKeys(&t, record, nullptr, refNr) != 0)
      throw std::runtime_error("key refused");
  }

  // The million rows in one fail-safe transaction; refs gets their
  // references.
  template <class FRow>
  void Fill(FRow rowOf, std::vector<nx::TnxRefNr>* refs) {
    auto t = StartTransaction(true, true);
    for (uint32_t i = 0; i < kRecordRows; ++i) {
      nx::TnxRefNr refNr = 0;
      InsertRecord(*t, Encode(rowOf(i)), refNr);
      if (refs) refs->push_back(refNr);
    }
    Commit(*t);
  }

  nx::TnxServerSession& ServerSession() const {
    return *static_cast<nx::TnxServerSession*>(Session);
  }

  nx::TnxServerRootTable* Table = nullptr;
  std::vector<uint8_t> Record;
  uint32_t Offsets[4] = {};
};

}  // namespace nxbench

namespace {

using namespace nxbench;

std::unique_ptr<TNxServerTable> NewServerTable() { return std::make_unique<TNxServerTable>(); }

void BM_InsertRoot1M_nx(benchmark::State& state) {
  TServerEngineRun run;
  NxInsertRows(state, NewServerTable, FixedRowOf);
}

void BM_InsertRoot1M_sqlite(benchmark::State& state) {
  SqliteInsertRows(state, FixedRowOf, kSqliteServerRows);
}

// A table cursor on the table, opened as a client opens it.
nx::TnxServerTableCursor* OpenCursor(TNxServerTable& table,
                                     uint8_t openMode = nx::nxomReadOnly) {
  nx::TnxAbstractCursor* cursor = nullptr;
  if (table.Database->TableOpen(cursor, "t", "", openMode, nx::nxsmShared, 0, false) != 0)
    throw std::runtime_error("no cursor");
  return static_cast<nx::TnxServerTableCursor*>(cursor);
}

// Rows per append stream of InsertBatch1M.
constexpr uint32_t kBatchRows = 1000;

// The million rows through a new table's cursor in one fail-safe user
// transaction; the table, the cursor and each stream are made outside the
// timing (a stream just before it goes in, so that the process does not
// hold all the rows twice: SQLite's side holds none of its input).
// DefaultAndCheck: the text is left null for its default to fill.
void NxCursorInsert(benchmark::State& state, bool batch, bool defaultAndCheck = false) {
  TServerEngineRun run;
  for (auto _ : state) {
    state.PauseTiming();
    auto table = std::make_unique<TNxServerTable>(defaultAndCheck);
    nx::TnxServerTableCursor* cursor = OpenCursor(*table, nx::nxomReadWrite);
    const nx::TnxBatchLayout layout(*table->Table->FieldsDescriptor(), table->Table->RecordLength());
    nx::TMemoryStream stream;
    state.ResumeTiming();
    if (table->Database->TransactionStart(true, false) != 0) throw std::runtime_error("no start");
    if (batch) {
      for (uint32_t first = 0; first < kRecordRows; first += kBatchRows) {
        state.PauseTiming();
        nx::TnxAppendStreamWriter writer(stream, layout);
        for (uint32_t i = first; i < first + kBatchRows && i < kRecordRows; ++i)
          writer.Add(table->Encode(FixedRowOf(i)));
        writer.Finish();
        stream.Seek(0, nx::soFromBeginning);
        state.ResumeTiming();
        if (cursor->RecordInsertBatch(stream) != 0) throw std::runtime_error("batch refused");
      }
    } else {
      const nx::TnxFieldsDescriptor& fields = *table->Table->FieldsDescriptor();
      for (uint32_t i = 0; i < kRecordRows; ++i) {
        auto* record = const_cast<uint8_t*>(table->Encode(FixedRowOf(i)));
        if (defaultAndCheck) fields.SetFieldNull(1, record, true);
        if (cursor->RecordInsert(nx::nxltNoLock, record) != 0)
          throw std::runtime_error("insert refused");
      }
    }
    if (table->Database->TransactionCommit() != 0) throw std::runtime_error("no commit");
    state.PauseTiming();
    nx::nxFreeServerObject(cursor);
    table.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}

void BM_InsertCursor1M_nx(benchmark::State& state) { NxCursorInsert(state, false); }
void BM_InsertBatch1M_nx(benchmark::State& state) { NxCursorInsert(state, true); }

void BM_InsertDefaultCheck1M_nx(benchmark::State& state) { NxCursorInsert(state, false, true); }

// SQLite fills the text from its default and checks the quantity.
void BM_InsertDefaultCheck1M_sqlite(benchmark::State& state) {
  TSqliteSetup setup = kSqliteServerRows;
  setup.Schema =
      "CREATE TABLE t(k INTEGER PRIMARY KEY, s TEXT DEFAULT 'none', "
      "i INTEGER CHECK (i BETWEEN 0 AND 2147483647), r REAL)";
  for (auto _ : state) {
    state.PauseTiming();
    auto table = std::make_unique<TSqliteRowTable>(setup);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(table->Db, "INSERT INTO t(k, i, r) VALUES(?,?,?)", -1, &insert, nullptr);
    state.ResumeTiming();
    table->Exec("BEGIN");
    for (uint32_t i = 0; i < kRecordRows; ++i) {
      const TFixedRow row = FixedRowOf(i);
      sqlite3_bind_int(insert, 1, row.Key);
      sqlite3_bind_int(insert, 2, row.Qty);
      sqlite3_bind_double(insert, 3, row.Price);
      if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert refused");
      sqlite3_reset(insert);
    }
    table->Exec("COMMIT");
    state.PauseTiming();
    sqlite3_finalize(insert);
    table.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}

void BM_InsertCursor1M_sqlite(benchmark::State& state) {
  SqliteInsertRows(state, FixedRowOf, kSqliteServerRows);
}

void BM_InsertBatch1M_sqlite(benchmark::State& state) {
  SqliteInsertRows(state, FixedRowOf, kSqliteServerRows);
}

// One row per user transaction through a table cursor.
void CursorCommits(benchmark::State& state, bool failSafe) {
  TServerEngineRun run;
  auto table = NewServerTable();
  nx::TnxServerTableCursor* cursor = OpenCursor(*table, nx::nxomReadWrite);
  uint32_t i = 0;
  for (auto _ : state) {
    if (table->Database->TransactionStart(failSafe, false) != 0 ||
        cursor->RecordInsert(nx::nxltNoLock, const_cast<uint8_t*>(table->Encode(FixedRowOf(i++)))) !=
            0 ||
        table->Database->TransactionCommit() != 0)
      throw std::runtime_error("insert failed");
  }
  state.SetItemsProcessed(state.iterations());
  nx::nxFreeServerObject(cursor);
}

void BM_DurableCommitCursor_nx(benchmark::State& state) { CursorCommits(state, true); }

// Without fail-safe: the commit's journal is written and deleted without a
// sync, the table synced later by the flush thread.
void BM_InsertOneRowCommit_nx(benchmark::State& state) { CursorCommits(state, false); }

// Every row in block-read streams of up to 1 MB, physical order.
void BM_ScanBatch1M_nx(benchmark::State& state) {
  TServerEngineRun run;
  auto table = NewServerTable();
  table->Fill(FixedRowOf, nullptr);
  nx::TnxServerTableCursor* cursor = OpenCursor(*table);
  nx::TMemoryStream stream;
  uint64_t rows = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    cursor->SetToBegin();
    for (;;) {
      if (cursor->RecordGetBatch(1 << 20, 0, stream, 0, true) != 0)
        throw std::runtime_error("batch failed");
      int32_t count = 0;
      std::memcpy(&count, static_cast<const uint8_t*>(stream.Memory()) + 4, 4);
      if (count == 0) break;
      rows += uint64_t(count);
      bytes += stream.Size();
    }
  }
  if (rows != uint64_t(state.iterations()) * kRecordRows) state.SkipWithError("rows missing");
  state.SetItemsProcessed(int64_t(rows));
  state.SetBytesProcessed(bytes);
  nx::nxFreeServerObject(cursor);
}

void BM_ScanBatch1M_sqlite(benchmark::State& state) {
  SqliteScanRows(state, FixedRowOf, kSqliteServerRows);
}

// Every record through the cursor: physical order without Index, else the
// index's order, backwards when not Forward.
void NxCursorScan(benchmark::State& state, const char* index, bool forward) {
  TServerEngineRun run;
  auto table = NewServerTable();
  table->Fill(FixedRowOf, nullptr);
  nx::TnxServerTableCursor* cursor = OpenCursor(*table);
  if (index && cursor->SwitchToIndex(index, 0, false) != 0) throw std::runtime_error("no index");
  std::vector<uint8_t> record(table->Record.size());
  TScanSum scan{table->Offsets[0], table->Offsets[2]};
  for (auto _ : state) {
    if (forward) {
      cursor->SetToBegin();
      while (cursor->RecordGetNext(nx::nxltNoLock, record.data()) == 0)
        AddScanRow(&scan, nullptr, record.data(), 0);
    } else {
      cursor->SetToEnd();
      while (cursor->RecordGetPrior(nx::nxltNoLock, record.data()) == 0)
        AddScanRow(&scan, nullptr, record.data(), 0);
    }
  }
  if (scan.Rows != uint64_t(state.iterations()) * kRecordRows) state.SkipWithError("rows missing");
  benchmark::DoNotOptimize(scan.Sum);
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
  nx::nxFreeServerObject(cursor);
}

void BM_ScanCursor1M_nx(benchmark::State& state) { NxCursorScan(state, nullptr, true); }
void BM_ScanKeyOrder1M_nx(benchmark::State& state) { NxCursorScan(state, "ByKey", true); }
void BM_ScanPrior1M_nx(benchmark::State& state) { NxCursorScan(state, "ByKey", false); }

void BM_ScanKeyOrder1M_sqlite(benchmark::State& state) {
  SqliteScanRows(state, FixedRowOf, kSqliteServerRows, "SELECT * FROM t ORDER BY k");
}

void BM_ScanPrior1M_sqlite(benchmark::State& state) {
  SqliteScanRows(state, FixedRowOf, kSqliteServerRows, "SELECT * FROM t ORDER BY k DESC");
}

// A million random reads by key through a cursor on the key index: each a
// lone call (the engine's implicit read), or all inside one transaction
// started and committed around them (InTransaction).
void NxCursorLookups(benchmark::State& state, bool inTransaction) {
  TServerEngineRun run;
  auto table = NewServerTable();
  table->Fill(FixedRowOf, nullptr);
  nx::TnxServerTableCursor* cursor = OpenCursor(*table);
  if (cursor->SwitchToIndex("ByKey", 0, false) != 0) throw std::runtime_error("no index");
  const std::vector<uint32_t> order = RandomRowOrder();
  std::vector<uint8_t> record(table->Record.size());
  // A record image with the key field alone changing.
  std::vector<uint8_t> key(table->Record.size());
  std::memcpy(key.data(), table->Encode(FixedRowOf(0)), key.size());
  int64_t sum = 0;
  uint64_t found = 0;
  for (auto _ : state) {
    if (inTransaction && table->Database->TransactionStart(false, false) != 0)
      throw std::runtime_error("no start");
    for (uint32_t i : order) {
      const int32_t k = FixedRowOf(i).Key;
      std::memcpy(&key[table->Offsets[0]], &k, 4);
      if (cursor->RecordGetForKey(1, 0, false, key.data(), record.data(), true, true) == 0) {
        int32_t k;
        std::memcpy(&k, &record[table->Offsets[0]], 4);
        sum += k;
        ++found;
      }
    }
    if (inTransaction && table->Database->TransactionCommit() != 0)
      throw std::runtime_error("no commit");
  }
  if (found != uint64_t(state.iterations()) * kRecordRows) state.SkipWithError("rows missing");
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
  nx::nxFreeServerObject(cursor);
}

void BM_LookupCursor1M_nx(benchmark::State& state) { NxCursorLookups(state, false); }
void BM_LookupCursorInTx1M_nx(benchmark::State& state) { NxCursorLookups(state, true); }

void BM_LookupCursor1M_sqlite(benchmark::State& state) {
  SqliteLookupRows(state, FixedRowOf, kSqliteServerRows);
}

void BM_LookupCursorInTx1M_sqlite(benchmark::State& state) {
  SqliteLookupRows(state, FixedRowOf, kSqliteServerRows);
}

void BM_ScanCursor1M_sqlite(benchmark::State& state) {
  SqliteScanRows(state, FixedRowOf, kSqliteServerRows);
}

void BM_DurableCommitCursor_sqlite(benchmark::State& state) {
  SqliteDurableCommits(state, FixedRowOf, kSqliteServerRows);
}

// A rollback journal made and deleted per commit, no sync.
void BM_InsertOneRowCommit_sqlite(benchmark::State& state) {
  TSqliteSetup setup = kSqliteServerRows;
  setup.Synchronous = "OFF";
  SqliteDurableCommits(state, FixedRowOf, setup);
}

// The filled table (not timed), then Work (timed) on a new table each time.
template <class TWork>
void NxBuild(benchmark::State& state, TWork&& work) {
  TServerEngineRun run;
  for (auto _ : state) {
    state.PauseTiming();
    auto table = NewServerTable();
    table->Fill(FixedRowOf, nullptr);
    table->LetGo();
    state.ResumeTiming();
    if (const nx::TnxResult code = work(*table)) state.SkipWithError(std::to_string(code).c_str());
    state.PauseTiming();
    table.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}

nx::TnxResult RunTask(nx::TnxServerTaskInfo* task) {
  const nx::TnxResult code = task->Execute();
  nx::nxFreeServerObject(task);
  return code;
}

// A task started on its thread, waited for: its result.
nx::TnxResult AwaitTask(nx::TnxAbstractTaskInfo* task) {
  auto* server = static_cast<nx::TnxServerTaskInfo*>(task);
  server->WaitForEnd();
  bool completed = false;
  nx::TnxTaskStatus status{};
  server->GetStatus(completed, status);
  nx::nxFreeServerObject(task);
  return nx::TnxResult(status.ResultCode);
}

void BM_BuildRestructure1M_nx(benchmark::State& state) {
  NxBuild(state, [](TNxServerTable& table) {
    auto from = TNxServerTable::RowsDictionary();
    auto to = TNxServerTable::RowsDictionary();
    to->FieldsDescriptor().AddField("Extra", "", nx::nxtInt32, 0, 0, false);
    nx::TnxTableMapperDescriptor mapper;
    mapper.MapMatchingNames(*from, *to, nx::dlaFail);
    nx::TnxServerTaskInfo* task = nullptr;
    if (const nx::TnxResult code = table.Database->DoTableRestructure("t", "", *to, mapper, task))
      return code;
    return RunTask(task);
  });
}

void BM_BuildPack1M_nx(benchmark::State& state) {
  NxBuild(state, [](TNxServerTable& table) {
    nx::TnxAbstractTaskInfo* task = nullptr;
    if (const nx::TnxResult code = table.Database->TablePack("t", "", task)) return code;
    return AwaitTask(task);
  });
}

void BM_BuildIndex1M_nx(benchmark::State& state) {
  NxBuild(state, [](TNxServerTable& table) {
    nx::TnxAbstractTaskInfo* task = nullptr;
    if (const nx::TnxResult code = table.Database->IndexRebuild("t", "", "ByKey", 0, task))
      return code;
    return AwaitTask(task);
  });
}

void BM_BuildRestructure1M_sqlite(benchmark::State& state) {
  SqliteBuild(state, {"BEGIN",
                      "CREATE TABLE t2(k INTEGER PRIMARY KEY, s TEXT, i INTEGER, r REAL, "
                      "x INTEGER)",
                      "INSERT INTO t2 SELECT k, s, i, r, NULL FROM t", "COMMIT"});
}

void BM_BuildPack1M_sqlite(benchmark::State& state) {
  SqliteBuild(state, {"BEGIN", "CREATE TABLE t2(k INTEGER PRIMARY KEY, s TEXT, i INTEGER, r REAL)",
                      "INSERT INTO t2 SELECT * FROM t", "COMMIT"});
}

void BM_BuildIndex1M_sqlite(benchmark::State& state) {
  SqliteBuild(state, {"CREATE UNIQUE INDEX tk ON t(k)"});
}

BENCHMARK(BM_BuildRestructure1M_nx)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_BuildRestructure1M_sqlite)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(BM_BuildPack1M_nx)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_BuildPack1M_sqlite)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_BuildIndex1M_nx)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_BuildIndex1M_sqlite)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_InsertRoot1M_nx)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_InsertRoot1M_sqlite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_LookupCursor1M_nx)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LookupCursor1M_sqlite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LookupCursorInTx1M_nx)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LookupCursorInTx1M_sqlite)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScanCursor1M_nx)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ScanCursor1M_sqlite)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ScanKeyOrder1M_nx)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ScanKeyOrder1M_sqlite)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ScanPrior1M_nx)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ScanPrior1M_sqlite)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DurableCommitCursor_sqlite)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DurableCommitCursor_nx)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_InsertOneRowCommit_sqlite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertOneRowCommit_nx)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertCursor1M_nx)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_InsertCursor1M_sqlite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_InsertDefaultCheck1M_nx)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_InsertDefaultCheck1M_sqlite)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_InsertBatch1M_nx)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_InsertBatch1M_sqlite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ScanBatch1M_nx)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ScanBatch1M_sqlite)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
