// A memo of 4 KB or 1 MB read whole from the current record of a cursor
// dataset, against the raw cursor's BlobRead and SQLite's sqlite3_blob_read
// of the same bytes. Both sides' caches hold the data (256 MB each);
// scratch folders under the current one.
//
// - LookupMemo_nx: the memo field's AsString (a stream, the bytes copied
//   into the text, the stream closed).
// - LookupMemoStream_nx: a reading stream into the caller's buffer.
// - LookupMemoRaw_nx: BlobRead of the table cursor into the same buffer.
// - LookupMemo_sqlite: sqlite3_blob_open / read / close of row 1.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "DatasetBenchSupport.h"
#include "ServerBenchSupport.h"
#include "StorageBenchSupport.h"
#include "nxdbBlobStreams.h"
#include "nxdbRegistration.h"
#include "nxllStreams.h"
#include "nxsrServerEngine.h"

namespace nxbench {
namespace {

std::string Text(int64_t size) {
  std::string text(static_cast<size_t>(size), ' ');
  for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + (i * 7 + (i >> 8)) % 26);
  return text;
}

void SetRate(benchmark::State& state, int64_t size) {
  state.SetBytesProcessed(state.iterations() * size);
  state.SetItemsProcessed(state.iterations());
}

// The components on a new folder with the table t(Id, M memo), one record
// whose memo holds Size bytes, the dataset on it.
class TWorld {
public:
  explicit TWorld(int64_t size) {
    Engine = nx::nxCreateComponent<nx::TnxServerEngine>();
    Engine->SetMaxRAM(256);
    Engine->SetTempStoreSize(0);
    Session = nx::nxCreateComponent<nx::TnxSession>();
    Session->SetServerEngine(Engine.get());
    Database = nx::nxCreateComponent<nx::TnxDatabase>();
    Database->SetSession(Session.get());
    Database->SetAliasPath(Folder.Path);
    Database->SetExclusive(true);
    Database->Open();
    auto d = nx::TnxServerDataDict::Create();
    d->FieldsDescriptor().AddField("Id", "", nx::nxtInt32, 0, 0, false);
    d->FieldsDescriptor().AddField("M", "", nx::nxtBlobMemo, 0, 0, false);
    d->CheckValid(true);
    if (Database->EngineDatabase()->TableCreate(false, "t", "", *d, 0, false) != 0)
      throw std::runtime_error("no table");
    Table = std::make_unique<TBenchTable>(Database.get());
    Table->Open();
    Table->Append();
    Table->FieldByName("Id").SetAsInteger(1);
    Table->FieldByName("M").SetAsString(Text(size));
    Table->Post();
    Table->First();
  }
  ~TWorld() {
    Table.reset();
    Database.reset();
    Session.reset();
    Engine.reset();
  }
  TWorld(const TWorld&) = delete;
  TWorld& operator=(const TWorld&) = delete;

  TServerEngineRun Run{nx::nxAddDatasetStartupSteps};
  TBenchFolder Folder{std::filesystem::current_path()};
  nx::TnxComponentPtr<nx::TnxServerEngine> Engine;
  nx::TnxComponentPtr<nx::TnxSession> Session;
  nx::TnxComponentPtr<nx::TnxDatabase> Database;
  std::unique_ptr<TBenchTable> Table;
};

void BM_LookupMemo_nx(benchmark::State& state) {
  const int64_t size = state.range(0);
  TWorld world(size);
  nx::TField& memo = world.Table->FieldByName("M");
  for (auto _ : state) {
    const std::string text = memo.AsString();
    if (int64_t(text.size()) != size) {
      state.SkipWithError("short read");
      break;
    }
    benchmark::DoNotOptimize(text.data());
  }
  SetRate(state, size);
}

void BM_LookupMemoStream_nx(benchmark::State& state) {
  const int64_t size = state.range(0);
  TWorld world(size);
  nx::TField& memo = world.Table->FieldByName("M");
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  for (auto _ : state) {
    std::unique_ptr<nx::TStream> stream = world.Table->CreateBlobStream(memo, nx::bmRead);
    if (stream->Read(bytes.data(), size) != size) {
      state.SkipWithError("short read");
      break;
    }
    nx::nxCloseBlobStream(stream);
    benchmark::DoNotOptimize(bytes.data());
  }
  SetRate(state, size);
}

void BM_LookupMemoRaw_nx(benchmark::State& state) {
  const int64_t size = state.range(0);
  TWorld world(size);
  nx::TnxAbstractCursor& cursor = *world.Table->EngineCursor();
  nx::TField& memo = world.Table->FieldByName("M");
  bool none = true;
  nx::TnxBlobNr blobNr = 0;
  world.Table->GetBlobNr(world.Table->ActiveBuffer(), memo, none, blobNr);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  for (auto _ : state) {
    nx::TnxStaticMemoryStream target(bytes.data(), size);
    if (cursor.BlobRead(1, blobNr, 0, uint32_t(size), target, false) != 0) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(bytes.data());
  }
  SetRate(state, size);
}

void BM_LookupMemo_sqlite(benchmark::State& state) {
  const int64_t size = state.range(0);
  TBenchFolder folder{std::filesystem::current_path()};
  sqlite3* db = nullptr;
  sqlite3_open((folder.Path + "/m.db").c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=DELETE; PRAGMA locking_mode=EXCLUSIVE; PRAGMA cache_size=-262144;"
               "CREATE TABLE t(id INTEGER PRIMARY KEY, m TEXT)",
               nullptr, nullptr, nullptr);
  const std::string text = Text(size);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(id, m) VALUES(1, ?)", -1, &insert, nullptr);
  sqlite3_bind_text(insert, 1, text.data(), int(size), SQLITE_STATIC);
  sqlite3_step(insert);
  sqlite3_finalize(insert);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  for (auto _ : state) {
    sqlite3_blob* blob = nullptr;
    if (sqlite3_blob_open(db, "main", "t", "m", 1, 0, &blob) != SQLITE_OK ||
        sqlite3_blob_read(blob, bytes.data(), int(size), 0) != SQLITE_OK) {
      state.SkipWithError("read failed");
      break;
    }
    sqlite3_blob_close(blob);
    benchmark::DoNotOptimize(bytes.data());
  }
  sqlite3_close(db);
  SetRate(state, size);
}

BENCHMARK(BM_LookupMemo_nx)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_LookupMemoStream_nx)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_LookupMemoRaw_nx)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_LookupMemo_sqlite)->Arg(4096)->Arg(1 << 20);

}  // namespace
}  // namespace nxbench
