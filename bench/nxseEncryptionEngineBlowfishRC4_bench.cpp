// Block encryption: EncryptBlock / DecryptBlock throughput of one engine
// (4 and 64 KB blocks, one and four threads), and the block-level storage
// workloads on an encrypted table beside a plain one: a durable (journaled)
// commit of three changed blocks, a point lookup of a cached block and a
// cold sequential scan. SQLite has no encryption; its plain figures are the
// reference for both (its "Encrypted" twins run the same plain workload).
// Scans are cold (nothing in either cache; the OS holds the file) or
// cached.
// The engine's record layer is not built yet, so lookups and scans are of
// blocks, SQLite's of rows of about one block.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "StorageBenchSupport.h"
#include "nxsrBufferManager.h"
#include "nxsrBufferManagerTransaction.h"
#include "nxsrFileImplWin32.h"
#include "nxseEncryptionEngineBlowfishRC4.h"
#include "nxseHeaderAccess.h"
#include "nxseJournalEngine.h"

namespace {

using namespace nx;
using namespace nxbench;

// Measures the block cipher by itself, then commits, lookups and scans on encrypted and plain
// tables, with SQLite beside them. The cipher runs share one engine between threads. For the
// storage runs, TTable builds a file of numbered blocks and TSqliteTable a table of numbered rows,
// so both sides can be asked for the same numbers. Helpers take the encryption and cache choices
// as flags, and the registered benchmarks are thin wrappers around them. Registration comes first
// in the constructors that need an engine.
void RegisterOnce() {
  static const bool registered = [] {
    nxRegisterHeaderAccesses();
    nxRegisterEncryptionEngines();
    return true;
  }();
  (void)registered;
}

// ---------------------------------------------------------------------------
// The cipher alone

struct TEngine {
  // Area is declared before Engine, so it already has its size when the engine is created over it,
  // and it is destroyed after the engine.
  TEngine() : Area(48) {
    RegisterOnce();
    TStringList keys;
    keys.Add("bench pass phrase");
    Engine = TnxBaseEncryptionEngine::CreateEngine("nx1xDefault", &keys, Area, true, 0);
  }
  std::vector<uint8_t> Area;
  std::unique_ptr<TnxBaseEncryptionEngine> Engine;
};

TEngine& SharedEngine() {
  // Created by whichever thread comes first, while others wait. The four-thread runs therefore
  // call one engine at the same time, each with its own buffers.
  static TEngine engine;
  return engine;
}

void BM_EncryptBlock(benchmark::State& state) {
  const uint32_t size = uint32_t(state.range(0));
  TnxBaseEncryptionEngine& engine = *SharedEngine().Engine;
  // Input and output are separate buffers, so every round encrypts the same plain bytes.
  std::vector<uint8_t> plain(size, 0x5A), stored(size);
  for (auto _ : state) {
    engine.EncryptBlock(plain.data(), stored.data(), size, size);
    benchmark::DoNotOptimize(stored.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BM_EncryptBlock)->Arg(4096)->Arg(65536)->Threads(1)->Threads(4)->UseRealTime();

void BM_DecryptBlock(benchmark::State& state) {
  const uint32_t size = uint32_t(state.range(0));
  TnxBaseEncryptionEngine& engine = *SharedEngine().Engine;
  std::vector<uint8_t> plain(size, 0x5A), stored(size), work(size);
  engine.EncryptBlock(plain.data(), stored.data(), size, size);
  for (auto _ : state) {
    // DecryptBlock works in place, so the encrypted bytes are copied back each round; otherwise
    // the second round would decrypt plain data. The copy is included in the time.
    std::memcpy(work.data(), stored.data(), size);
    engine.DecryptBlock(work.data(), size, size);
    benchmark::DoNotOptimize(work.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BM_DecryptBlock)->Arg(4096)->Arg(65536)->Threads(1)->Threads(4)->UseRealTime();

// ---------------------------------------------------------------------------
// Tables: a version-2 file of count 4 KB blocks, encrypted or plain.

constexpr uint32_t kOwner = 5;

struct TTable {
  TTable(bool encrypted, uint32_t count, const std::filesystem::path& parent)
      : Folder(parent), Manager(Folder.Path) {
    RegisterOnce();
    // The unit is megabytes, matching the cache set for SQLite in TSqliteTable. The 64 MB scan
    // table fits many times over.
    Manager.SetMaxRAM(1024);
    File.FileName = Folder.Path + "/t.nx1";
    File.BufferManager = &Manager;
    // The engine name has to be set before the file is opened; the pass phrase follows with the
    // header. A plain table hands over an empty key list.
    if (encrypted) File.EncryptionEngineName = "nx1xDefault";
    File.Open(nxamReadWrite, nxsmExclusive, true, false);
    TStringList keys;
    if (encrypted) keys.Add("bench pass phrase");
    TBenchTransaction t(Manager, false, nullptr);
    File.InitNewHeader(&t, &keys, "NX!2");
    TnxBlockAccess access(File, 0, "t");
    auto header = access.OpenHeader(&t, true);
    // Stamps each block with its running number at offset 100, where Read fetches it. Callers ask
    // for blocks 1 to count.
    for (uint32_t n = 1; n <= count; ++n) {
      TnxBlockGuard guard;
      guard.Image = header->AllocateBlock(&t, kOwner, guard.Record);
      std::memcpy(guard.Image + 100, &n, 4);
    }
    // The header was opened under this transaction, so it is let go before the commit.
    header.reset();
    t.Commit();
    Count = count;
  }
  // The manager gives up the file's blocks while the file is still open.
  ~TTable() {
    Manager.ReleaseFile(File);
    File.Close();
  }
  // Valid for block numbers 1 to Count. Returning the stamped number makes the caller's result
  // depend on the block's content, and memcpy avoids any alignment demand on the image.
  uint32_t Read(uint32_t n) {
    TnxBlockGuard guard;
    guard.Image = Manager.GetBlock(File, nullptr, guard.Record, false, n);
    uint32_t v;
    std::memcpy(&v, guard.Image + 100, 4);
    return v;
  }

  // Declared before Manager, which is constructed from its path.
  TBenchFolder Folder;
  TnxBufferManager Manager;
  TnxDualWin32File File;
  uint32_t Count = 0;
};

void DurableCommitNx(benchmark::State& state, bool encrypted) {
  // Sixteen blocks cover the three numbers changed below. The file is in the working directory, so
  // the commit cost is that of the drive behind it.
  TTable table(encrypted, 16, std::filesystem::current_path());
  uint32_t value = 0;
  for (auto _ : state) {
    TBenchTransaction t(table.Manager, false, nullptr);
    // Each transaction gets a new journal, named by its number and attached before the first block
    // is fetched for change.
    t.Journal = std::make_unique<Tnx1xRollbackJournalEngine>(
        table.Folder.Path + "/" + std::to_string(t.TransactionNumber) + ".n$2");
    // A new value each round, so the three blocks really differ from what was last committed.
    ++value;
    for (uint32_t n : {3u, 7u, 11u}) {
      TnxBlockGuard guard;
      // Fetched for change under the transaction, unlike in Read, which passes none.
      guard.Image = table.Manager.GetBlock(table.File, &t, guard.Record, true, n);
      // Bytes 200 to 203 lie clear of the block number at 100 to 103.
      std::memcpy(guard.Image + 200, &value, 4);
    }
    t.Commit();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DurableCommitUnencrypted_nx(benchmark::State& state) { DurableCommitNx(state, false); }
void BM_DurableCommitEncrypted_nx(benchmark::State& state) { DurableCommitNx(state, true); }
// Both SQLite wrappers run the same workload, so each engine figure has a neighbour to be read
// against.
void BM_DurableCommitUnencrypted_sqlite(benchmark::State& state) { DurableCommitSqlite(state, "FULL"); }
void BM_DurableCommitEncrypted_sqlite(benchmark::State& state) { DurableCommitSqlite(state, "FULL"); }
BENCHMARK(BM_DurableCommitUnencrypted_nx)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DurableCommitEncrypted_nx)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DurableCommitUnencrypted_sqlite)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DurableCommitEncrypted_sqlite)->Unit(benchmark::kMicrosecond)->UseRealTime();

// About 40 MB in 4 KB blocks, well below the cache limit, so lookups can be served from memory.
constexpr uint32_t kLookupBlocks = 10000;
constexpr uint32_t kScanBlocks = 16384;  // 64 MB

void LookupNx(benchmark::State& state, bool encrypted) {
  TTable table(encrypted, kLookupBlocks, std::filesystem::temp_directory_path());
  // Reads every block once before timing, so the loop measures cached blocks.
  for (uint32_t n = 1; n <= kLookupBlocks; ++n) table.Read(n);
  // The fixed seed gives the same sequence in every run, and the same one as in LookupSqlite. The
  // remainder is 0 to 9999, so adding 1 gives block 1 to 10000.
  std::mt19937 random(1);
  for (auto _ : state) benchmark::DoNotOptimize(table.Read(1 + random() % kLookupBlocks));
  state.SetItemsProcessed(state.iterations());
}

void ScanNx(benchmark::State& state, bool encrypted, bool cold) {
  TTable table(encrypted, kScanBlocks, std::filesystem::temp_directory_path());
  for (auto _ : state) {
    // The cached scan skips the release below and reads the blocks still held by the manager.
    if (!cold) {
      for (uint32_t n = 1; n <= kScanBlocks; ++n) benchmark::DoNotOptimize(table.Read(n));
      continue;
    }
    state.PauseTiming();
    // Makes the scan cold: the manager drops the file's blocks, and the header is read in again
    // while the clock is stopped.
    table.Manager.ReleaseFile(table.File);
    TnxReleaseRecord release;
    TStringList keys;
    keys.Add("bench pass phrase");
    // After the release the header has to be loaded with the keys before other blocks are read; it
    // is released again at once, as only the loading matters.
    uint8_t* header = table.Manager.GetFileHeaderBlock(table.File, nullptr, release, false, &keys);
    release.Release(header);
    state.ResumeTiming();
    for (uint32_t n = 1; n <= kScanBlocks; ++n) benchmark::DoNotOptimize(table.Read(n));
  }
  // One iteration is a whole scan, so the rate is in blocks per second.
  state.SetItemsProcessed(int64_t(state.iterations()) * kScanBlocks);
  // Blocks taken decrypted from the cache's read-ahead, per scan.
  if (cold)
    state.counters["read_ahead"] =
        double(table.Manager.BlocksReadAhead()) / double(std::max<int64_t>(state.iterations(), 1));
}

// Rows of about one block each, by rowid.
struct TSqliteTable {
  explicit TSqliteTable(uint32_t rows) : Folder(std::filesystem::temp_directory_path()) {
    Open();
    sqlite3_exec(Db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)", nullptr, nullptr, nullptr);
    // One transaction around the inserts, so that filling the table does not pay for a commit per
    // row.
    sqlite3_exec(Db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(Db, "INSERT INTO t(id, v) VALUES(?, ?)", -1, &insert, nullptr);
    // 3900 bytes take up most of a 4096-byte page, so two rows cannot share one.
    const std::string payload(3900, 'x');
    for (uint32_t n = 1; n <= rows; ++n) {
      sqlite3_bind_int64(insert, 1, n);
      sqlite3_bind_blob(insert, 2, payload.data(), int(payload.size()), SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(Db, "COMMIT", nullptr, nullptr, nullptr);
  }
  ~TSqliteTable() { sqlite3_close(Db); }
  void Open() {
    if (Db) sqlite3_close(Db);
    sqlite3_open((Folder.Path + "/t.db").c_str(), &Db);
    // The same cache memory as the engine's table.
    sqlite3_exec(Db, "PRAGMA cache_size=-1048576; PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr);
  }
  TBenchFolder Folder;
  sqlite3* Db = nullptr;
};

void LookupSqlite(benchmark::State& state) {
  TSqliteTable table(kLookupBlocks);
  sqlite3_stmt* select = nullptr;
  // Only the length is returned, so the row is found without handing its BLOB to the caller.
  sqlite3_prepare_v2(table.Db, "SELECT length(v) FROM t WHERE id = ?", -1, &select, nullptr);
  std::mt19937 random(1);
  for (auto _ : state) {
    sqlite3_bind_int64(select, 1, 1 + random() % kLookupBlocks);
    sqlite3_step(select);
    benchmark::DoNotOptimize(sqlite3_column_int(select, 0));
    // A statement must be reset before new values can be bound to it.
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  state.SetItemsProcessed(state.iterations());
}

void ScanSqlite(benchmark::State& state, bool cold) {
  TSqliteTable table(kScanBlocks);
  for (auto _ : state) {
    state.PauseTiming();
    // Drops SQLite's page cache; the OS keeps the file, as for ours.
    if (cold) table.Open();
    // Prepared in every round, since a statement cannot outlive the connection that Open replaces.
    sqlite3_stmt* scan = nullptr;
    sqlite3_prepare_v2(table.Db, "SELECT v FROM t", -1, &scan, nullptr);
    state.ResumeTiming();
    while (sqlite3_step(scan) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_blob(scan, 0));
    // Finalized before the next round, or sqlite3_close in Open would refuse to close the
    // connection.
    sqlite3_finalize(scan);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kScanBlocks);
}

void BM_Lookup_nx(benchmark::State& state) { LookupNx(state, false); }
void BM_LookupEncrypted_nx(benchmark::State& state) { LookupNx(state, true); }
void BM_Lookup_sqlite(benchmark::State& state) { LookupSqlite(state); }
void BM_LookupEncrypted_sqlite(benchmark::State& state) { LookupSqlite(state); }
// The flags are encrypted, then cold; the SQLite helper takes only the second.
void BM_Scan_nx(benchmark::State& state) { ScanNx(state, false, true); }
void BM_ScanEncrypted_nx(benchmark::State& state) { ScanNx(state, true, true); }
void BM_Scan_sqlite(benchmark::State& state) { ScanSqlite(state, true); }
void BM_ScanEncrypted_sqlite(benchmark::State& state) { ScanSqlite(state, true); }
void BM_ScanCached_nx(benchmark::State& state) { ScanNx(state, false, false); }
void BM_ScanCachedEncrypted_nx(benchmark::State& state) { ScanNx(state, true, false); }
void BM_ScanCached_sqlite(benchmark::State& state) { ScanSqlite(state, false); }
void BM_ScanCachedEncrypted_sqlite(benchmark::State& state) { ScanSqlite(state, false); }
// Lookups touch memory only, so the default CPU time is used, not wall-clock time as for the
// commits.
BENCHMARK(BM_Lookup_nx);
BENCHMARK(BM_LookupEncrypted_nx);
BENCHMARK(BM_Lookup_sqlite);
BENCHMARK(BM_LookupEncrypted_sqlite);
BENCHMARK(BM_Scan_nx)->Unit(benchmark::kMillisecond);
// The encrypted cold scan decrypts ahead on the cache's worker threads:
// wall-clock rates, CPU time of the whole process.
BENCHMARK(BM_ScanEncrypted_nx)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_Scan_sqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanEncrypted_sqlite)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_ScanCached_nx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanCachedEncrypted_nx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanCached_sqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanCachedEncrypted_sqlite)->Unit(benchmark::kMillisecond);

}  // namespace
