// What the server engine's benchmarks share: SQLite's side of their rows
// and the engine's start-up around one benchmark of our side.
#pragma once

#include <array>

#include "RecordBenchSupport.h"
#include "nxEngineStartup.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsrServerEngine.h"
#include "nxsrServerRegistration.h"
#include "nxsrThreadContext.h"

namespace nxbench {

// SQLite's side: the key is the rowid.
inline constexpr TSqliteSetup kSqliteServerRows{
    .Journal = "DELETE",
    .Synchronous = "FULL",
    .Schema = "CREATE TABLE t(k INTEGER PRIMARY KEY, s TEXT, i INTEGER, r REAL)",
    .Lookup = "SELECT * FROM t WHERE k=?",
    .FirstKey = 0};

// SQLite's side of a build over the million rows: the filled table (not
// timed), then the statements (timed).
inline void SqliteBuild(benchmark::State& state, const std::vector<std::string>& statements) {
  for (auto _ : state) {
    state.PauseTiming();
    auto table = std::make_unique<TSqliteRowTable>(kSqliteServerRows);
    table->Fill(FixedRowOf);
    state.ResumeTiming();
    for (const std::string& sql : statements)
      if (sqlite3_exec(table->Db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        state.SkipWithError("statement failed");
    state.PauseTiming();
    table.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}

// The rows' table: Key, Text (20 characters), Qty, Price (or the names
// given), with the unique index "ByKey" on the key.
inline std::unique_ptr<nx::TnxServerDataDict> KeyedRowsDictionary(
    const std::array<const char*, 4>& names = {"Key", "Text", "Qty", "Price"}) {
  auto d = nx::TnxServerDataDict::Create();
  nx::TnxFieldsDescriptor& fields = d->FieldsDescriptor();
  fields.AddField(names[0], "", nx::nxtInt32, 0, 0, false);
  fields.AddField(names[1], "", nx::nxtNullString, 20, 0, false);
  fields.AddField(names[2], "", nx::nxtInt32, 0, 0, false);
  fields.AddField(names[3], "", nx::nxtDouble, 0, 0, false);
  static_cast<nx::TnxCompKeyDescriptor&>(
      d->EnsureIndicesDescriptor()
          .AddIndex("ByKey", 0, nx::nxIndexUnique, "", &nx::TnxCompKeyDescriptor::ClassInfo())
          .KeyDescriptor())
      .AddKeyField(0);
  d->CheckValid(true);
  return d;
}

// The engine's start-up and shutdown around one benchmark of our side (the
// file layer's flush thread must end before the program's statics go).
class TServerEngineRun {
public:
  // ExtraSteps adds the start-up steps of the layers above the server.
  explicit TServerEngineRun(void (*extraSteps)() = nullptr) {
    nx::nxAddServerStartupSteps();
    if (extraSteps) extraSteps();
    nx::nxEngineStartup();
    nx::nxStartOperationTimeout(0);
  }
  ~TServerEngineRun() { nx::nxEngineShutdown(); }
  TServerEngineRun(const TServerEngineRun&) = delete;
  TServerEngineRun& operator=(const TServerEngineRun&) = delete;
};

// A started engine (with the options given) with one session and a
// database opened exclusively on a new folder under the current one.
class TBenchServerDatabase {
public:
  explicit TBenchServerDatabase(nx::TnxServerEngineOptions options = 0) {
    Engine = nx::nxCreateComponent<nx::TnxServerEngine>();
    Engine->SetMaxRAM(kRecordCacheMB);
    Engine->SetTempStoreSize(0);
    Engine->Options = options;
    Engine->ChangeState(nx::nxssStarted);
    nx::TnxAbstractDatabase* database = nullptr;
    if (Engine->SessionOpen(Session, "bench", "", "bench", 0) != 0 ||
        Session->DatabaseOpen(database, "Path", Folder.Path, nullptr, nx::nxomReadWrite,
                              nx::nxsmExclusive, 0) != 0)
      throw std::runtime_error("no database");
    Database = static_cast<nx::TnxServerDatabase*>(database);
  }
  ~TBenchServerDatabase() {
    nx::nxFreeServerObject(Session);
    Engine->ChangeState(nx::nxssInactive);
  }
  TBenchServerDatabase(const TBenchServerDatabase&) = delete;
  TBenchServerDatabase& operator=(const TBenchServerDatabase&) = delete;

  TBenchFolder Folder{std::filesystem::current_path()};
  nx::TnxComponentPtr<nx::TnxServerEngine> Engine;
  nx::TnxAbstractSession* Session = nullptr;
  nx::TnxServerDatabase* Database = nullptr;
};

}  // namespace nxbench
