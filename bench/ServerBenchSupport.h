// What the server engine's benchmarks share: SQLite's side of their rows
// and the engine's start-up around one benchmark of our side.
#pragma once

#include "RecordBenchSupport.h"
#include "nxEngineStartup.h"
#include "nxsdDataDictionaryIndices.h"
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

// The rows' table: Key, Text (20 characters), Qty, Price, with the unique
// index "ByKey" on the key.
inline std::unique_ptr<nx::TnxServerDataDict> KeyedRowsDictionary() {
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

}  // namespace nxbench
