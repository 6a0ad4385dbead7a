// BLOBs of 1 KB, 64 KB, 1 MB and 16 MB written (each in one transaction
// with its commit) and read back, by both BLOB engines, with and without a
// journal; beside them the floor (the same bytes through the file layer:
// pwrite then fdatasync, and pread) and SQLite storing and reading the
// same BLOBs (bound BLOB insert, sqlite3_blob_read), in MB/s.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "StorageBenchSupport.h"
#include "nxsdDataDictionaryRegistration.h"
#include "nxseBlobEngineSegmented.h"
#include "nxseBlobEngineSimple.h"
#include "nxseBlockHeapEngineNonfragmenting.h"
#include "nxseHeaderAccess.h"
#include "nxseHeapEngineCached.h"
#include "nxseJournalEngine.h"
#include "nxseStreamEngineSimple.h"
#include "nxsrDataDictionary.h"
#include "nxsrFileImplWin32.h"

namespace {

using namespace nx;
using namespace nxbench;

// Compares BLOB writes and reads through the engine with plain file access and with SQLite, over
// the same sizes and bytes. TBlobTable sets up a table file with a named BLOB engine, and TSqlite
// a database with one table. WriteNx and ReadNx hold the engine's timed loops, and thin wrappers
// pick the BLOB engine and the journal. Registration has to come before a dictionary or an engine
// is created, so the table's constructor starts with it.
void RegisterOnce() {
  static const bool registered = [] {
    nxRegisterDictionary();
    nxRegisterHeaderAccesses();
    TnxBaseSubEngine::RegisterEngineKind<TnxBaseStreamEngine>();
    TnxBaseSubEngine::RegisterEngineKind<TnxBaseBlobEngine>();
    nxRegisterStreamEngines();
    nxRegisterBlockHeapEngines();
    nxRegisterHeapEngines();
    nxRegisterBlobEnginesSimple();
    nxRegisterBlobEnginesSegmented();
    return true;
  }();
  (void)registered;
}

// A table file in a scratch folder with the named BLOB engine.
struct TBlobTable {
  // Describes the table in the dictionary, opens the file to match, then writes header and
  // dictionary and creates the engines in one transaction.
  explicit TBlobTable(std::string_view engine) : Manager(Folder.Path) {
    RegisterOnce();
    Dictionary = TnxServerDataDict::Create();
    Dictionary->FieldsDescriptor().AddField("Id", "", nxtInt32, 0, 0, false);
    Dictionary->CreateBlobDescriptor().SetBlobEngine(engine);
    Dictionary->MakeWritable();
    Dictionary->CheckValid(true);
    File.FileName = Folder.Path + "/t.nx1";
    // The file's settings, block size included, are taken from the finished dictionary and set
    // before Open.
    File.BufferManager = &Manager;
    File.StreamEngineName = Dictionary->StreamDescriptor()->StreamEngine();
    File.BlockSizeCode = Dictionary->FilesDescriptor().File(0).BlockSizeIndex();
    File.Open(nxamReadWrite, nxsmExclusive, true, false);
    Access = std::make_unique<TnxBlockAccess>(File, 0, "t");
    Accesses = {Access.get()};
    // The header comes first, then the stream engine that saves the dictionary, then the BLOB
    // engine; a single commit covers them, without a journal.
    TBenchTransaction t(Manager, false, nullptr);
    File.InitNewHeader(&t, nullptr, Dictionary->HeaderSignature().data());
    Stream = TnxBaseStreamEngine::CreateForDictionary(*Dictionary, *Access, &t);
    Dictionary->SaveToStreamEngine(*Stream, &t);
    Blobs = TnxBaseBlobEngine::CreateForDictionary(*Dictionary, Accesses, &t);
    t.Commit();
  }
  // The engines go first because they work on the file through Access. The buffer manager then
  // gives up the file before it is closed.
  ~TBlobTable() {
    Blobs.reset();
    Stream.reset();
    Manager.ReleaseFile(File);
    File.Close();
  }

  // Declared first: Manager is constructed from its path, and it is destroyed last, after the file
  // in it has been closed.
  TBenchFolder Folder{std::filesystem::current_path()};
  TnxBufferManager Manager;
  TnxDualWin32File File;
  std::unique_ptr<TnxServerDataDict> Dictionary;
  std::unique_ptr<TnxBlockAccess> Access;
  TnxBlockAccessList Accesses;
  std::unique_ptr<TnxBaseStreamEngine> Stream;
  std::unique_ptr<TnxBaseBlobEngine> Blobs;
};

std::vector<uint8_t> Payload(int64_t size) {
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  // 131 is odd, so the product alone would repeat every 256 bytes; the shifted term moves the
  // pattern on by one every 512. Bytes 0, 1 and 2 are 0, 131 and 6, and byte 512 is 1.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 131 + (i >> 9));
  return bytes;
}

// Call after the loop, when the iteration count is final; size is the bytes moved by one
// iteration.
void SetRate(benchmark::State& state, int64_t size) {
  state.SetBytesProcessed(state.iterations() * size);
  state.SetItemsProcessed(state.iterations());
}

void WriteNx(benchmark::State& state, std::string_view engine, bool journal) {
  const int64_t size = state.range(0);
  const std::vector<uint8_t> bytes = Payload(size);
  TBlobTable table(engine);
  for (auto _ : state) {
    TBenchTransaction t(table.Manager, false, nullptr);
    // Attached before the first change of the transaction. The transaction number in the name
    // gives each round a journal file of its own.
    if (journal)
      t.Journal = std::make_unique<Tnx1xRollbackJournalEngine>(
          table.Folder.Path + "/" + std::to_string(t.TransactionNumber) + ".n$2");
    TnxBlobNr blob = 0;
    table.Blobs->CreateBlob(&t, blob);
    table.Blobs->WriteBlob(&t, blob, 0, uint64_t(size), bytes.data());
    t.Commit();
    // The BLOB engine is told of the end only after the commit has gone through; the delete below
    // keeps the same order.
    table.Blobs->EndTransaction(&t);
    // The next round reuses the space.
    state.PauseTiming();
    // The delete runs untimed in a transaction of its own, without a journal even when the write
    // had one.
    TBenchTransaction d(table.Manager, false, nullptr);
    table.Blobs->DeleteBlob(&d, blob);
    d.Commit();
    table.Blobs->EndTransaction(&d);
    state.ResumeTiming();
  }
  SetRate(state, size);
}

void ReadNx(benchmark::State& state, std::string_view engine) {
  const int64_t size = state.range(0);
  const std::vector<uint8_t> bytes = Payload(size);
  TBlobTable table(engine);
  TnxBlobNr blob = 0;
  {
    TBenchTransaction t(table.Manager, false, nullptr);
    table.Blobs->CreateBlob(&t, blob);
    table.Blobs->WriteBlob(&t, blob, 0, uint64_t(size), bytes.data());
    t.Commit();
    table.Blobs->EndTransaction(&t);
  }
  TMemoryStream stream;
  for (auto _ : state) {
    // Emptied and rewound each round, so that every read fills the stream from the start instead
    // of making it longer.
    stream.SetSize(0);
    stream.SetPosition(0);
    table.Blobs->ReadBlob(nullptr, blob, 0, uint64_t(size), stream, nullptr, nullptr);
    benchmark::DoNotOptimize(stream.Memory());
  }
  SetRate(state, size);
}

void BM_BlobWrite_floor(benchmark::State& state) {
  const int64_t size = state.range(0);
  const std::vector<uint8_t> bytes = Payload(size);
  TBenchFolder folder(std::filesystem::current_path());
  TnxBaseWin32File file;
  file.FileName = folder.Path + "/raw.bin";
  file.Open(nxamReadWrite, nxsmExclusive, true, false);
  for (auto _ : state) {
    // Each round overwrites the same range from offset 0, so the file grows in the first round
    // only. The flush is timed, as the commit is in the engine's runs.
    file.WriteExactAt(uint32_t(size), bytes.data(), 0);
    file.Flush();
  }
  SetRate(state, size);
  file.Close();
}

void BM_BlobRead_floor(benchmark::State& state) {
  const int64_t size = state.range(0);
  std::vector<uint8_t> bytes = Payload(size);
  TBenchFolder folder(std::filesystem::current_path());
  TnxBaseWin32File file;
  file.FileName = folder.Path + "/raw.bin";
  file.Open(nxamReadWrite, nxsmExclusive, true, false);
  // Written once and not flushed; the loop reads the range back into the buffer it came from.
  file.WriteExactAt(uint32_t(size), bytes.data(), 0);
  for (auto _ : state) {
    file.ReadExactAt(uint32_t(size), bytes.data(), 0);
    benchmark::DoNotOptimize(bytes.data());
  }
  SetRate(state, size);
  file.Close();
}

struct TSqlite {
  TSqlite() {
    sqlite3_open((Folder.Path + "/t.db").c_str(), &Db);
    // Full synchronization makes each commit wait for the disk, and the exclusive lock is kept
    // between transactions instead of being taken anew.
    sqlite3_exec(Db, "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL; PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr,
                 nullptr);
    sqlite3_exec(Db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)", nullptr, nullptr, nullptr);
  }
  ~TSqlite() { sqlite3_close(Db); }
  TBenchFolder Folder{std::filesystem::current_path()};
  sqlite3* Db = nullptr;
};

void BM_BlobWrite_sqlite(benchmark::State& state) {
  const int64_t size = state.range(0);
  const std::vector<uint8_t> bytes = Payload(size);
  TSqlite db;
  sqlite3_stmt* insert = nullptr;
  // The row id is fixed at 1, so each step replaces the one row. With no BEGIN, every step is a
  // transaction with its own commit.
  sqlite3_prepare_v2(db.Db, "INSERT OR REPLACE INTO t(id, v) VALUES(1, ?)", -1, &insert, nullptr);
  for (auto _ : state) {
    // SQLITE_STATIC means SQLite makes no copy, so the bytes must stay unchanged and alive until
    // the statement is finalized.
    sqlite3_bind_blob(insert, 1, bytes.data(), int(size), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  // Finalized before db goes out of scope, because sqlite3_close refuses a connection that still
  // has statements.
  sqlite3_finalize(insert);
  SetRate(state, size);
}

void BM_BlobRead_sqlite(benchmark::State& state) {
  const int64_t size = state.range(0);
  std::vector<uint8_t> bytes = Payload(size);
  TSqlite db;
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db.Db, "INSERT INTO t(id, v) VALUES(1, ?)", -1, &insert, nullptr);
  sqlite3_bind_blob(insert, 1, bytes.data(), int(size), SQLITE_STATIC);
  sqlite3_step(insert);
  sqlite3_finalize(insert);
  for (auto _ : state) {
    sqlite3_blob* blob = nullptr;
    // Opens column v of row 1 read-only. Opening and closing the handle are part of each timed
    // read.
    sqlite3_blob_open(db.Db, "main", "t", "v", 1, 0, &blob);
    sqlite3_blob_read(blob, bytes.data(), int(size), 0);
    sqlite3_blob_close(blob);
    benchmark::DoNotOptimize(bytes.data());
  }
  SetRate(state, size);
}

// The last argument turns the journal on; the name picks the BLOB engine.
void BM_BlobWrite_nx(benchmark::State& state) { WriteNx(state, "nx1xDefault", true); }
void BM_BlobWriteNoJournal_nx(benchmark::State& state) { WriteNx(state, "nx1xDefault", false); }
void BM_BlobWriteSimple_nx(benchmark::State& state) { WriteNx(state, "nx1xSimple", true); }
void BM_BlobWriteSimpleNoJournal_nx(benchmark::State& state) {
  WriteNx(state, "nx1xSimple", false);
}
void BM_BlobRead_nx(benchmark::State& state) { ReadNx(state, "nx1xDefault"); }
void BM_BlobReadSimple_nx(benchmark::State& state) { ReadNx(state, "nx1xSimple"); }

// Starts with an arrow because it continues the BENCHMARK expression before it. Rates use
// wall-clock time, since waiting for the disk takes hardly any CPU time.
#define NX_BLOB_SIZES ->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime()

BENCHMARK(BM_BlobWrite_floor) NX_BLOB_SIZES;
BENCHMARK(BM_BlobWrite_nx) NX_BLOB_SIZES;
BENCHMARK(BM_BlobWriteNoJournal_nx) NX_BLOB_SIZES;
BENCHMARK(BM_BlobWriteSimple_nx) NX_BLOB_SIZES;
BENCHMARK(BM_BlobWriteSimpleNoJournal_nx) NX_BLOB_SIZES;
BENCHMARK(BM_BlobWrite_sqlite) NX_BLOB_SIZES;
BENCHMARK(BM_BlobRead_floor) NX_BLOB_SIZES;
BENCHMARK(BM_BlobRead_nx) NX_BLOB_SIZES;
BENCHMARK(BM_BlobReadSimple_nx) NX_BLOB_SIZES;
BENCHMARK(BM_BlobRead_sqlite) NX_BLOB_SIZES;

}  // namespace
