// Referential integrity against SQLite's foreign keys, same rows, cache
// memory (256 MB each), durability (one journaled commit; SQLite DELETE
// journal, synchronous=FULL) and disk (scratch folders under the current
// one).
//
// Tables: masters m(id, note) and details d(id, mid, note), d indexed on
// mid. SQLite: `PRAGMA foreign_keys=ON`, d.mid REFERENCES m(id) ON DELETE
// CASCADE, an index on d(mid). Ours: d declares a target-required
// reference to m's "ById"; m declares a cascade-delete reference to d's
// "ByMId".
//
// Workloads (pairs BM_<Workload>_nx / BM_<Workload>_sqlite):
// - Insert100kDetails: 100,000 details of 1,000 masters inserted in one
//   transaction, each checked for its master;
// - DeleteCascade10k: one master deleted with its 10,000 details.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "StorageBenchSupport.h"
#include "nxEngineStartup.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsdDataDictionaryRefInt.h"
#include "nxsrServerEngine.h"
#include "nxsrServerEngineTableCursor.h"
#include "nxsrServerRegistration.h"
#include "nxsrThreadContext.h"

namespace nxbench {
namespace {

constexpr int32_t kCacheMB = 256;
constexpr int32_t kMasters = 1000;
constexpr int32_t kDetails = 100000;
constexpr int32_t kCascadeDetails = 10000;

// Holds the engine layer up for one benchmark function. The nx benchmarks declare it before their
// loop, so one start serves all iterations, and each TNxTables made inside the loop is destroyed
// before the shutdown runs.
class TEngineRun {
public:
  TEngineRun() {
    nx::nxAddServerStartupSteps();
    nx::nxEngineStartup();
    nx::nxStartOperationTimeout(0);
  }
  ~TEngineRun() { nx::nxEngineShutdown(); }
  TEngineRun(const TEngineRun&) = delete;
  TEngineRun& operator=(const TEngineRun&) = delete;
};

// Adds an index whose key is one field, given by its zero-based number. The cast to the composite
// key type holds because AddIndex is handed that same class as the key descriptor to create.
void AddIndex(nx::TnxDataDictionary& d, const char* name, int32_t field, bool unique) {
  static_cast<nx::TnxCompKeyDescriptor&>(
      d.EnsureIndicesDescriptor()
          .AddIndex(name, 0, unique ? nx::nxIndexUnique : nx::nxIndexDuplicates, "",
                    &nx::TnxCompKeyDescriptor::ClassInfo())
          .KeyDescriptor())
      .AddKeyField(field);
}

// Declares that the value of field source in d's own table is looked up in the given index of the
// target table, with action saying what follows. Both casts are unchecked, so TargetCursor and
// AddSource must yield the table and field kinds named here.
void AddReference(nx::TnxDataDictionary& d, const char* target, const char* index,
                  int32_t source, const nx::TnxItemClass& action) {
  nx::TnxReferenceDescriptor& ref = nx::nxEnsureRefIntegrityDescriptor(d).AddReference();
  static_cast<nx::TnxTableTargetCursorDescriptor&>(ref.TargetCursor()).SetTableName(target);
  ref.SetTargetIndex(index);
  static_cast<nx::TnxFieldSourceDescriptor&>(ref.AddSource()).SetFieldNumber(source);
  ref.AddAction(&action);
}

// Id, a second int (MId of a detail), Note (20 characters).
std::unique_ptr<nx::TnxServerDataDict> Dictionary(bool detail) {
  auto d = nx::TnxServerDataDict::Create();
  nx::TnxFieldsDescriptor& f = d->FieldsDescriptor();
  f.AddField("Id", "", nx::nxtInt32, 0, 0, false);
  // Masters carry an unused int here so that both tables have the same three field types; Insert
  // can then fill either one without knowing which it has.
  f.AddField(detail ? "MId" : "Spare", "", nx::nxtInt32, 0, 0, false);
  f.AddField("Note", "", nx::nxtNullString, 20, 0, false);
  AddIndex(*d, "ById", 0, true);
  if (detail) {
    // Not unique, because many details share one master: 100 each in the insert workload, 10,000
    // in the cascade.
    AddIndex(*d, "ByMId", 1, false);
    AddReference(*d, "m", "ById", 1, nx::TnxTargetRequiredActionDescriptor::ClassInfo());
  } else {
    // The opposite direction to the detail's reference: the master's Id, field 0, is searched in
    // d's index on MId to find the rows to delete.
    AddReference(*d, "d", "ByMId", 0, nx::TnxCascadeDeleteActionDescriptor::ClassInfo());
  }
  d->CheckValid(true);
  return d;
}

class TNxTables {
public:
  TNxTables() {
    Engine = nx::nxCreateComponent<nx::TnxServerEngine>();
    Engine->SetMaxRAM(kCacheMB);
    Engine->SetTempStoreSize(0);
    Engine->ChangeState(nx::nxssStarted);
    nx::TnxAbstractDatabase* database = nullptr;
    // The order within the condition matters: Session is only dereferenced once SessionOpen has
    // returned 0 and set it.
    if (Engine->SessionOpen(Session, "bench", "", "bench", 0) != 0 ||
        Session->DatabaseOpen(database, "Path", Folder.Path, nullptr, nx::nxomReadWrite,
                              nx::nxsmShared, 0) != 0)
      throw std::runtime_error("no database");
    Database = database;
    // The tables refer to each other by name, so m is created while the d it names does not exist
    // yet. Both are in place before either is opened.
    if (Database->TableCreate(false, "m", "", *Dictionary(false), 0, false) != 0 ||
        Database->TableCreate(false, "d", "", *Dictionary(true), 0, false) != 0)
      throw std::runtime_error("no tables");
    Masters = Open("m");
    Details = Open("d");
  }
  ~TNxTables() {
    // The session goes first, while the engine is still started; only then is the engine made
    // inactive.
    nx::nxFreeServerObject(Session);
    Engine->ChangeState(nx::nxssInactive);
  }
  TNxTables(const TNxTables&) = delete;
  TNxTables& operator=(const TNxTables&) = delete;

  nx::TnxAbstractCursor* Open(const char* name) {
    nx::TnxAbstractCursor* cursor = nullptr;
    if (Database->TableOpen(cursor, name, "", nx::nxomReadWrite, nx::nxsmShared, 0, false) != 0)
      throw std::runtime_error("no cursor");
    return cursor;
  }

  // Builds the row in the shared Record buffer, which stays sized to the row afterwards; the
  // cascade benchmark takes its buffer size from it. For a master, ref lands in the spare field.
  void Insert(nx::TnxAbstractCursor* cursor, int32_t id, int32_t ref) {
    nx::TnxFieldsDescriptor& f = cursor->GetTableDescriptor()->FieldsDescriptor();
    Record.resize(size_t(f.GetRecordLength()));
    f.InitRecord(Record.data());
    f.WriteFieldData(0, Record.data(), &id);
    f.WriteFieldData(1, Record.data(), &ref);
    // WriteFieldData reads the field's whole length.
    static const char note[64] = "a detail note";
    f.WriteFieldData(2, Record.data(), note);
    if (cursor->RecordInsert(nx::nxltNoLock, Record.data()) != 0)
      throw std::runtime_error("insert refused");
  }

  void Transaction(bool start) {
    const nx::TnxResult code =
        start ? Database->TransactionStart(true, false) : Database->TransactionCommit();
    if (code != 0) throw std::runtime_error("transaction");
  }

  // Declared first and so destroyed last, after the Engine pointer has let go of the engine
  // working in this folder.
  TBenchFolder Folder{std::filesystem::current_path()};
  nx::TnxComponentPtr<nx::TnxServerEngine> Engine;
  nx::TnxAbstractSession* Session = nullptr;
  nx::TnxAbstractDatabase* Database = nullptr;
  nx::TnxAbstractCursor* Masters = nullptr;
  nx::TnxAbstractCursor* Details = nullptr;
  std::vector<uint8_t> Record;
};

class TSqliteTables {
public:
  TSqliteTables() {
    sqlite3_open((Folder.Path + "/t.db").c_str(), &Db);
    Exec("PRAGMA journal_mode=DELETE");
    Exec("PRAGMA synchronous=FULL");
    // SQLite keeps its file lock between transactions instead of taking and dropping it for each
    // one.
    Exec("PRAGMA locking_mode=EXCLUSIVE");
    // A negative cache_size is in KiB: 256 * 1024 gives -262144, which is 256 MB. A positive
    // number would count pages.
    Exec("PRAGMA cache_size=-" + std::to_string(kCacheMB * 1024));
    // Enforcement is set per connection and cannot be changed inside a transaction, so it is
    // switched on here, before any BEGIN.
    Exec("PRAGMA foreign_keys=ON");
    Exec("CREATE TABLE m(id INTEGER PRIMARY KEY, spare INTEGER, note TEXT)");
    Exec("CREATE TABLE d(id INTEGER PRIMARY KEY, mid INTEGER REFERENCES m(id) ON DELETE CASCADE,"
         " note TEXT)");
    // SQLite does not index the referencing column by itself; without this, deleting a master
    // would scan the whole of d.
    Exec("CREATE INDEX d_mid ON d(mid)");
    sqlite3_prepare_v2(Db, "INSERT INTO m VALUES(?,NULL,'a master')", -1, &InsertMaster, nullptr);
    sqlite3_prepare_v2(Db, "INSERT INTO d VALUES(?,?,'a detail note')", -1, &InsertDetail,
                       nullptr);
  }
  ~TSqliteTables() {
    // Statements must be finalized before the close, since sqlite3_close refuses with SQLITE_BUSY
    // while any remain.
    sqlite3_finalize(InsertMaster);
    sqlite3_finalize(InsertDetail);
    sqlite3_close(Db);
  }
  TSqliteTables(const TSqliteTables&) = delete;
  TSqliteTables& operator=(const TSqliteTables&) = delete;

  void Exec(const std::string& sql) {
    if (sqlite3_exec(Db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(Db));
  }
  void Master(int32_t id) {
    sqlite3_bind_int(InsertMaster, 1, id);
    if (sqlite3_step(InsertMaster) != SQLITE_DONE) throw std::runtime_error("insert refused");
    // A stepped statement must be reset before it can be bound again for the next row.
    sqlite3_reset(InsertMaster);
  }
  void Detail(int32_t id, int32_t mid) {
    sqlite3_bind_int(InsertDetail, 1, id);
    sqlite3_bind_int(InsertDetail, 2, mid);
    if (sqlite3_step(InsertDetail) != SQLITE_DONE) throw std::runtime_error("insert refused");
    sqlite3_reset(InsertDetail);
  }

  TBenchFolder Folder{std::filesystem::current_path()};
  sqlite3* Db = nullptr;
  sqlite3_stmt* InsertMaster = nullptr;
  sqlite3_stmt* InsertDetail = nullptr;
};

void BM_Insert100kDetails_nx(benchmark::State& state) {
  TEngineRun run;
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto tables = std::make_unique<TNxTables>();
      tables->Transaction(true);
      for (int32_t m = 1; m <= kMasters; ++m) tables->Insert(tables->Masters, m, 0);
      tables->Transaction(false);
      // The masters are already committed, so the timed part holds just the detail transaction,
      // its commit included.
      state.ResumeTiming();
      tables->Transaction(true);
      // Details are dealt round the masters: i = 0 gives detail 1 of master 1, i = 999 detail 1000
      // of master 1000, i = 1000 detail 1001 of master 1 again. Each MId thus lies in 1 to 1000
      // and passes the reference check.
      for (int32_t i = 0; i < kDetails; ++i)
        tables->Insert(tables->Details, i + 1, i % kMasters + 1);
      tables->Transaction(false);
      // Stopped before the scope closes, so that destroying the tables and their folder is not
      // timed. The timer is started again after it because the loop expects it running.
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kDetails);
}

void BM_Insert100kDetails_sqlite(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      TSqliteTables tables;
      tables.Exec("BEGIN");
      for (int32_t m = 1; m <= kMasters; ++m) tables.Master(m);
      tables.Exec("COMMIT");
      state.ResumeTiming();
      tables.Exec("BEGIN");
      for (int32_t i = 0; i < kDetails; ++i) tables.Detail(i + 1, i % kMasters + 1);
      tables.Exec("COMMIT");
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kDetails);
}

void BM_DeleteCascade10k_nx(benchmark::State& state) {
  TEngineRun run;
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto tables = std::make_unique<TNxTables>();
      tables->Transaction(true);
      tables->Insert(tables->Masters, 1, 0);
      tables->Insert(tables->Masters, 2, 0);
      for (int32_t i = 0; i < kCascadeDetails; ++i) tables->Insert(tables->Details, i + 1, 1);
      // A detail of master 2, which lies outside the cascade from master 1.
      tables->Insert(tables->Details, kCascadeDetails + 1, 2);
      tables->Transaction(false);
      std::vector<uint8_t> record(tables->Record.size());
      // Fetches the row image that RecordDelete takes. The workload relies on the first row being
      // master 1; with master 2 the cascade would remove one detail instead of 10,000.
      if (tables->Masters->SetToBegin() != 0 ||
          tables->Masters->RecordGetNext(nx::nxltNoLock, record.data()) != 0)
        throw std::runtime_error("no master");
      state.ResumeTiming();
      tables->Transaction(true);
      if (tables->Masters->RecordDelete(record.data()) != 0)
        throw std::runtime_error("delete refused");
      tables->Transaction(false);
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  // Counts the deleted details only, not the master.
  state.SetItemsProcessed(int64_t(state.iterations()) * kCascadeDetails);
}

void BM_DeleteCascade10k_sqlite(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      TSqliteTables tables;
      tables.Exec("BEGIN");
      tables.Master(1);
      tables.Master(2);
      for (int32_t i = 0; i < kCascadeDetails; ++i) tables.Detail(i + 1, 1);
      tables.Detail(kCascadeDetails + 1, 2);
      tables.Exec("COMMIT");
      state.ResumeTiming();
      tables.Exec("BEGIN");
      // The foreign key's ON DELETE CASCADE removes the 10,000 details within this one statement.
      tables.Exec("DELETE FROM m WHERE id=1");
      tables.Exec("COMMIT");
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kCascadeDetails);
}

// Wall-clock time is what counts here, because waiting for the disk to sync uses hardly any CPU
// time.
BENCHMARK(BM_Insert100kDetails_nx)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Insert100kDetails_sqlite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeleteCascade10k_nx)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeleteCascade10k_sqlite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace nxbench
