// A record's BLOB of 4 KB or 1 MB rewritten whole and read back through a
// table cursor, with the pass-through handler (an older client) and with
// the caching handler (a newer client: the write goes to the cache table
// and the post copies it over the table's BLOB), against SQLite's
// sqlite3_blob_write / sqlite3_blob_read on the same bytes.
//
// Ours: each rewrite is the BLOB write and the record's post, each in an
// implicit (not fail-safe) transaction; SQLite: the incremental BLOB write
// in autocommit, DELETE journal, synchronous=OFF (neither side syncs). Both
// sides' caches hold the data; scratch folders under the current one.
//
// BM_BlobUpdate_nx / BM_BlobLookup_nx take (size, handler: 0 pass-through,
// 1 caching); the SQLite pair takes the size.
//
// BM_BlobUpdateMix: an edit session over 64 records with 16 KB BLOBs, one
// record after the other: the BLOB read whole, then for three records in
// four 64 bytes changed at a place that moves and the record posted (the
// fourth only read). Ours through the cursor (arg: handler), SQLite with
// sqlite3_blob_open / read / write / close on the row.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "StorageBenchSupport.h"
#include "nxEngineStartup.h"
#include "nxllStreams.h"
#include "nxsrServerEngine.h"
#include "nxsrServerEngineTableCursor.h"
#include "nxsrServerRegistration.h"
#include "nxsrThreadContext.h"

namespace nxbench {
namespace {

std::vector<uint8_t> Payload(int64_t size, uint8_t salt = 0) {
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 131 + (i >> 9) + salt);
  return bytes;
}

void SetRate(benchmark::State& state, int64_t size) {
  state.SetBytesProcessed(state.iterations() * size);
  state.SetItemsProcessed(state.iterations());
}

// The engine started around one benchmark, a session of the chosen client
// version, a database on a new folder and the table "t" (Id, B BLOB) with
// one record whose BLOB holds Size bytes, the cursor on it.
class TNxBlobTable {
public:
  TNxBlobTable(int64_t size, bool caching, int32_t records = 1) {
    nx::nxAddServerStartupSteps();
    nx::nxEngineStartup();
    nx::nxStartOperationTimeout(0);
    Engine = nx::nxCreateComponent<nx::TnxServerEngine>();
    Engine->SetMaxRAM(256);
    Engine->SetTempStoreSize(0);
    Engine->ChangeState(nx::nxssStarted);
    nx::TnxAbstractDatabase* database = nullptr;
    const int32_t version = caching ? nx::nxOldClientVersionLimit : nx::nxOldClientVersionLimit - 1;
    if (Engine->SessionOpenEx(Session, "bench", "", "bench", 0, version) != 0 ||
        Session->DatabaseOpen(database, "Path", Folder.Path, nullptr, nx::nxomReadWrite,
                              nx::nxsmExclusive, 0) != 0)
      throw std::runtime_error("no database");
    auto d = nx::TnxServerDataDict::Create();
    d->FieldsDescriptor().AddField("Id", "", nx::nxtInt32, 0, 0, false);
    d->FieldsDescriptor().AddField("B", "", nx::nxtBlob, 0, 0, false);
    d->CreateBlobDescriptor();
    d->CheckValid(true);
    if (database->TableCreate(false, "t", "", *d, 0, false) != 0 ||
        database->TableOpen(Cursor, "t", "", nx::nxomReadWrite, nx::nxsmExclusive, 0, false) != 0)
      throw std::runtime_error("no table");
    nx::TnxFieldsDescriptor& fields = Cursor->GetTableDescriptor()->FieldsDescriptor();
    Record.resize(size_t(fields.GetRecordLength()));
    const std::vector<uint8_t> bytes = Payload(size);
    for (int32_t id = 1; id <= records; ++id) {
      fields.InitRecord(Record.data());
      fields.WriteFieldData(0, Record.data(), &id);
      if (Cursor->BlobCreate(1, Blob) != 0 ||
          Cursor->BlobWrite(1, Blob, 0, uint32_t(size), bytes.data()) != 0)
        throw std::runtime_error("no BLOB");
      fields.WriteFieldData(1, Record.data(), &Blob);
      if (Cursor->RecordInsert(nx::nxltNoLock, Record.data()) != 0)
        throw std::runtime_error("no record");
    }
  }
  ~TNxBlobTable() {
    nx::nxFreeServerObject(Session);
    Engine->ChangeState(nx::nxssInactive);
    Engine.reset();
    nx::nxEngineShutdown();
  }
  TNxBlobTable(const TNxBlobTable&) = delete;
  TNxBlobTable& operator=(const TNxBlobTable&) = delete;

  TBenchFolder Folder{std::filesystem::current_path()};
  nx::TnxComponentPtr<nx::TnxServerEngine> Engine;
  nx::TnxAbstractSession* Session = nullptr;
  nx::TnxAbstractCursor* Cursor = nullptr;
  std::vector<uint8_t> Record;
  nx::TnxBlobNr Blob = 0;
};

void BM_BlobUpdate_nx(benchmark::State& state) {
  const int64_t size = state.range(0);
  TNxBlobTable table(size, state.range(1) != 0);
  const std::vector<uint8_t> bytes[2] = {Payload(size, 1), Payload(size, 2)};
  int flip = 0;
  for (auto _ : state) {
    if (table.Cursor->BlobWrite(1, table.Blob, 0, uint32_t(size), bytes[flip ^= 1].data()) != 0 ||
        table.Cursor->RecordModify(table.Record.data(), true) != 0) {
      state.SkipWithError("write failed");
      break;
    }
  }
  SetRate(state, size);
}

void BM_BlobLookup_nx(benchmark::State& state) {
  const int64_t size = state.range(0);
  TNxBlobTable table(size, state.range(1) != 0);
  nx::TnxMemoryStream stream;
  stream.SetSize(size);
  for (auto _ : state) {
    stream.Seek(0, nx::soFromBeginning);
    if (table.Cursor->BlobRead(1, table.Blob, 0, uint32_t(size), stream, false) != 0) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(stream.Memory());
  }
  SetRate(state, size);
}

constexpr int64_t kMixSize = 16384;
constexpr int32_t kMixRecords = 64;
constexpr uint32_t kMixChange = 64;

// Where the mix's Nth visit changes its record's BLOB; false: read only.
bool MixChange(int64_t visit, uint32_t& offset) {
  offset = uint32_t((visit * 4099) % (kMixSize - kMixChange));
  return visit % 4 != 3;
}

void BM_BlobUpdateMix_nx(benchmark::State& state) {
  TNxBlobTable table(kMixSize, state.range(0) != 0, kMixRecords);
  nx::TnxFieldsDescriptor& fields = table.Cursor->GetTableDescriptor()->FieldsDescriptor();
  const std::vector<uint8_t> change = Payload(kMixChange, 7);
  nx::TnxMemoryStream stream;
  stream.SetSize(kMixSize);
  uint8_t* record = table.Record.data();
  int64_t visit = 0;
  if (table.Cursor->SetToBegin() != 0) state.SkipWithError("no start");
  for (auto _ : state) {
    nx::TnxResult code = table.Cursor->RecordGetNext(nx::nxltNoLock, record);
    if (code == nx::DBIERR_EOF) {
      table.Cursor->SetToBegin();
      code = table.Cursor->RecordGetNext(nx::nxltNoLock, record);
    }
    nx::TnxBlobNr blob = 0;
    bool isNull = false;
    fields.ReadFieldData(1, record, &blob, isNull);
    stream.Seek(0, nx::soFromBeginning);
    if (code == 0) code = table.Cursor->BlobRead(1, blob, 0, uint32_t(kMixSize), stream, false);
    uint32_t offset = 0;
    if (code == 0 && MixChange(visit++, offset)) {
      code = table.Cursor->BlobWrite(1, blob, offset, kMixChange, change.data());
      if (code == 0) code = table.Cursor->RecordModify(record, true);
    }
    if (code != 0) {
      state.SkipWithError("mix failed");
      break;
    }
    benchmark::DoNotOptimize(stream.Memory());
  }
  state.SetItemsProcessed(state.iterations());
}

// SQLite's table t(id INTEGER PRIMARY KEY, v BLOB) with rows 1 to Records
// holding Size bytes each.
struct TSqliteBlob {
  explicit TSqliteBlob(int64_t size, int32_t records = 1) {
    sqlite3_open((Folder.Path + "/b.db").c_str(), &Db);
    sqlite3_exec(Db,
                 "PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF; PRAGMA cache_size=-262144;"
                 "PRAGMA locking_mode=EXCLUSIVE;"
                 "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)",
                 nullptr, nullptr, nullptr);
    const std::vector<uint8_t> bytes = Payload(size);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(Db, "INSERT INTO t(id, v) VALUES(?, ?)", -1, &insert, nullptr);
    for (int32_t id = 1; id <= records; ++id) {
      sqlite3_bind_int(insert, 1, id);
      sqlite3_bind_blob(insert, 2, bytes.data(), int(size), SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
  }
  ~TSqliteBlob() { sqlite3_close(Db); }
  TBenchFolder Folder{std::filesystem::current_path()};
  sqlite3* Db = nullptr;
};

void BM_BlobUpdate_sqlite(benchmark::State& state) {
  const int64_t size = state.range(0);
  TSqliteBlob db(size);
  const std::vector<uint8_t> bytes[2] = {Payload(size, 1), Payload(size, 2)};
  int flip = 0;
  for (auto _ : state) {
    sqlite3_blob* blob = nullptr;
    if (sqlite3_blob_open(db.Db, "main", "t", "v", 1, 1, &blob) != SQLITE_OK ||
        sqlite3_blob_write(blob, bytes[flip ^= 1].data(), int(size), 0) != SQLITE_OK) {
      state.SkipWithError("write failed");
      break;
    }
    sqlite3_blob_close(blob);
  }
  SetRate(state, size);
}

void BM_BlobLookup_sqlite(benchmark::State& state) {
  const int64_t size = state.range(0);
  TSqliteBlob db(size);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  for (auto _ : state) {
    sqlite3_blob* blob = nullptr;
    sqlite3_blob_open(db.Db, "main", "t", "v", 1, 0, &blob);
    sqlite3_blob_read(blob, bytes.data(), int(size), 0);
    sqlite3_blob_close(blob);
    benchmark::DoNotOptimize(bytes.data());
  }
  SetRate(state, size);
}

void BM_BlobUpdateMix_sqlite(benchmark::State& state) {
  TSqliteBlob db(kMixSize, kMixRecords);
  const std::vector<uint8_t> change = Payload(kMixChange, 7);
  std::vector<uint8_t> bytes(static_cast<size_t>(kMixSize));
  int64_t visit = 0;
  for (auto _ : state) {
    const sqlite3_int64 row = visit % kMixRecords + 1;
    uint32_t offset = 0;
    const bool changed = MixChange(visit++, offset);
    sqlite3_blob* blob = nullptr;
    if (sqlite3_blob_open(db.Db, "main", "t", "v", row, changed ? 1 : 0, &blob) != SQLITE_OK ||
        sqlite3_blob_read(blob, bytes.data(), int(kMixSize), 0) != SQLITE_OK ||
        (changed &&
         sqlite3_blob_write(blob, change.data(), int(kMixChange), int(offset)) != SQLITE_OK)) {
      state.SkipWithError("mix failed");
      break;
    }
    sqlite3_blob_close(blob);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void NxSizes(benchmark::internal::Benchmark* b) {
  for (const int64_t size : {4096, 1 << 20})
    for (const int64_t caching : {0, 1}) b->Args({size, caching});
}

BENCHMARK(BM_BlobUpdate_nx)->Apply(NxSizes);
BENCHMARK(BM_BlobUpdate_sqlite)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_BlobLookup_nx)->Apply(NxSizes);
BENCHMARK(BM_BlobLookup_sqlite)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_BlobUpdateMix_nx)->Arg(0)->Arg(1);
BENCHMARK(BM_BlobUpdateMix_sqlite);

}  // namespace
}  // namespace nxbench
