// Transactions at the block level: one block changed and committed, a
// table's worth of new blocks written in one commit, and reads inside a
// snapshot against plain reads. No SQLite counterpart works at this level;
// the row-level comparisons come with the record and index engines.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "nxsrBufferManager.h"
#include "nxsrBufferManagerTransaction.h"
#include "StorageBenchSupport.h"
#include "nxsrFileImplWin32.h"

namespace {

using namespace nx;

using namespace nxbench;

struct TTable {
  explicit TTable(uint32_t blocks) {
    // Commits without a journal hand their files to the flush thread.
    static const bool started = [] {
      RegisterBenchHeader();
      nxStartFileLayer();
      return true;
    }();
    (void)started;
    Manager = std::make_unique<TnxBufferManager>(Folder);
    Manager->SetMaxRAM(512);
    File = std::make_unique<TnxDualWin32File>();
    File->FileName = Folder + "/t.nx1";
    File->BufferManager = Manager.get();
    File->Open(nxamReadWrite, nxsmExclusive, true, false);
    std::vector<uint8_t> block(4096, 0);
    for (uint32_t n = 0; n < blocks; ++n) {
      std::fill(block.begin(), block.end(), 0);
      if (n == 0) {
        MakeBenchHeader(block.data(), blocks);
      } else {
        std::memcpy(block.data() + 4, &n, 4);
      }
      File->WriteExactAt(4096, block.data(), uint64_t(n) * 4096);
    }
    TnxReleaseRecord release;
    uint8_t* header = Manager->GetFileHeaderBlock(*File, nullptr, release, false, nullptr);
    release.Release(header);
  }
  ~TTable() {
    Manager->ReleaseFile(*File);
    File->Close();
  }
  TBenchFolder Scratch;
  std::string& Folder = Scratch.Path;
  std::unique_ptr<TnxBufferManager> Manager;
  std::unique_ptr<TnxDualWin32File> File;
};

void BM_CommitOneBlock(benchmark::State& state) {
  TTable table(64);
  uint32_t value = 0;
  for (auto _ : state) {
    TBenchTransaction t(*table.Manager, false, nullptr);
    TnxBlockGuard guard;
    guard.Image = table.Manager->GetBlock(*table.File, &t, guard.Record, true, 5);
    std::memcpy(guard.Image + 100, &++value, 4);
    guard.Release();
    t.Commit();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommitOneBlock);

// 15,000 new 4 KB blocks: what a million-row table takes. Goal: about
// 0.1 s, the block layer's share of 0.45 s per million rows inserted.
void BM_CommitNewBlocks(benchmark::State& state) {
  constexpr uint32_t kBlocks = 15000;
  for (auto _ : state) {
    state.PauseTiming();
    auto table = std::make_unique<TTable>(1);
    state.ResumeTiming();
    {
      TBenchTransaction t(*table->Manager, false, nullptr);
      for (uint32_t n = 1; n <= kBlocks; ++n) {
        TnxBlockGuard guard;
        guard.Image = table->Manager->NewBlock(*table->File, &t, guard.Record, n);
        std::memcpy(guard.Image + 4, &n, 4);
      }
      t.Commit();
    }
    state.PauseTiming();
    table.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kBlocks);
}
BENCHMARK(BM_CommitNewBlocks)->Unit(benchmark::kMillisecond);

void BM_ReadBlocks(benchmark::State& state) {
  const bool snapshot = state.range(0) != 0;
  TTable table(1024);
  TBenchTransaction t(*table.Manager, snapshot, nullptr);
  uint32_t n = 0;
  for (auto _ : state) {
    TnxBlockGuard guard;
    guard.Image = table.Manager->GetBlock(*table.File, &t, guard.Record, false, 1 + n++ % 1023);
    benchmark::DoNotOptimize(guard.Image[0]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadBlocks)->Arg(0)->Arg(1);

}  // namespace
