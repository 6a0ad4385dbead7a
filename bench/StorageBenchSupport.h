// What the storage benchmarks share: a scratch folder, a minimal header
// format for table files made by hand, a transaction that commits and
// rolls back its current level, and SQLite's durable one-row insert.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "nxsrBufferManager.h"
#include "nxsrBufferManagerTransaction.h"

namespace nxbench {

struct TBenchFolder {
  explicit TBenchFolder(const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::string templ = (parent / "nxbench.XXXXXX").string();
    if (mkdtemp(templ.data())) Path = templ;
  }
  ~TBenchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(Path, ec);
  }
  std::string Path;
};

// Block size code at 16, next new block number at 32.
class TBenchHeader : public nx::TnxBaseFileHeaderAccessFactory {
  NX_HEADER_ACCESS_FACTORY_CLASS(TBenchHeader, "TBenchHeader")
  using nx::TnxBaseFileHeaderAccessFactory::TnxBaseFileHeaderAccessFactory;
  void LoadFromHeader(const uint8_t* image) override {
    FFile.BlockSizeCode = image[16];
    uint32_t used;
    std::memcpy(&used, image + 32, 4);
    FFile.UsedBlockCount = used;
    FFile.UsableBlockSize = FFile.BlockSize();
  }
  void InitNewHeader(uint8_t*, const char*) override {}
};

// Runs Start the first time it is called with that lambda (each lambda
// has a type of its own), never again.
template <class F>
void RunOnce(F start) {
  static const bool done = (start(), true);
  (void)done;
}

// Registers TBenchHeader under "BNH!" once.
inline void RegisterBenchHeader() {
  static const bool registered = [] {
    nx::nxRegisterHeaderAccessFactory<TBenchHeader>("BNH!");
    return true;
  }();
  (void)registered;
}

// Block 0 of a hand-made table of count blocks.
inline void MakeBenchHeader(uint8_t* block, uint32_t count) {
  std::memcpy(block, "BNH!", 4);
  std::memcpy(block + 32, &count, 4);
}

class TBenchTransaction : public nx::TnxBaseTransaction {
public:
  using nx::TnxBaseTransaction::TnxBaseTransaction;
  void Commit() override { BufferManager.CommitTransaction(this, nullptr, false); }
  void Rollback() override { BufferManager.RollbackTransaction(this); }
};

// SQLite's one-row insert in its own transaction in a folder under the
// current one, journal_mode=DELETE with the given synchronous setting.
inline void DurableCommitSqlite(benchmark::State& state, const char* synchronous) {
  TBenchFolder folder(std::filesystem::current_path());
  sqlite3* db = nullptr;
  sqlite3_open((folder.Path + "/t.db").c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=DELETE; PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr,
               nullptr);
  sqlite3_exec(db, (std::string("PRAGMA synchronous=") + synchronous).c_str(), nullptr, nullptr,
               nullptr);
  sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(v) VALUES(?)", -1, &insert, nullptr);
  const std::string payload(100, 'x');
  for (auto _ : state) {
    sqlite3_bind_blob(insert, 1, payload.data(), int(payload.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  state.SetItemsProcessed(state.iterations());
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

}  // namespace nxbench
