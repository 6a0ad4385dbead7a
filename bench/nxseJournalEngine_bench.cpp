// A durable (journaled) commit changing three existing 4 KB blocks, against
// SQLite's one-row insert in its own transaction in the same folder, with
// journal_mode=DELETE and synchronous=FULL, and with EXTRA, which also
// syncs the folder after deleting the journal as our commit does. Our
// commit makes five syncs: folder (journal created), journal, journal
// header, table, folder (journal deleted).
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "nxsrBufferManager.h"
#include "nxsrBufferManagerTransaction.h"
#include "StorageBenchSupport.h"
#include "nxseJournalEngine.h"

namespace {

using namespace nx;

using namespace nxbench;

void DurableCommitNx(benchmark::State& state) {
  RegisterBenchHeader();
  TBenchFolder folder(std::filesystem::current_path());
  TnxBufferManager manager(folder.Path);
  TnxDualWin32File file;
  file.FileName = folder.Path + "/t.nx1";
  file.BufferManager = &manager;
  file.Open(nxamReadWrite, nxsmExclusive, true, false);
  std::vector<uint8_t> block(4096, 0);
  for (uint32_t n = 0; n < 16; ++n) {
    std::fill(block.begin(), block.end(), 0);
    if (n == 0) {
      MakeBenchHeader(block.data(), 16);
    } else {
      std::memcpy(block.data() + 4, &n, 4);
    }
    file.WriteExactAt(4096, block.data(), uint64_t(n) * 4096);
  }
  file.Flush();
  TnxReleaseRecord release;
  uint8_t* header = manager.GetFileHeaderBlock(file, nullptr, release, false, nullptr);
  release.Release(header);
  uint32_t value = 0;
  for (auto _ : state) {
    TBenchTransaction t(manager, false, nullptr);
    t.Journal = std::make_unique<Tnx1xRollbackJournalEngine>(
        folder.Path + "/" + std::to_string(t.TransactionNumber) + ".n$2");
    ++value;
    for (uint32_t n : {3u, 7u, 11u}) {
      TnxBlockGuard guard;
      guard.Image = manager.GetBlock(file, &t, guard.Record, true, n);
      std::memcpy(guard.Image + 100, &value, 4);
    }
    t.Commit();
  }
  state.SetItemsProcessed(state.iterations());
  manager.ReleaseFile(file);
  file.Close();
}

void BM_DurableCommit_nx(benchmark::State& state) { DurableCommitNx(state); }
void BM_DurableCommit_sqlite(benchmark::State& state) { DurableCommitSqlite(state, "FULL"); }
void BM_DurableCommitExtra_nx(benchmark::State& state) { DurableCommitNx(state); }
void BM_DurableCommitExtra_sqlite(benchmark::State& state) { DurableCommitSqlite(state, "EXTRA"); }

BENCHMARK(BM_DurableCommit_nx)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DurableCommit_sqlite)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DurableCommitExtra_nx)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DurableCommitExtra_sqlite)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
