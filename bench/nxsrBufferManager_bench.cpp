// The block cache's fetch and release of cached blocks (the cost every
// record and key lookup pays a few times), and sequential reads through the
// cache from a cold and a warm cache.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nxsrBufferManager.h"
#include "nxsrBufferManagerTransaction.h"
#include "nxsrFileImplWin32.h"

namespace {

using namespace nx;

struct TTable {
  explicit TTable(uint32_t blocks, int32_t maxRamMB) {
    std::string templ = (std::filesystem::temp_directory_path() / "nxbench.XXXXXX").string();
    if (mkdtemp(templ.data())) Folder = templ;
    Manager = std::make_unique<TnxBufferManager>(Folder);
    Manager->SetMaxRAM(maxRamMB);
    File = std::make_unique<TnxDualWin32File>();
    File->FileName = Folder + "/t.nx1";
    File->BufferManager = Manager.get();
    File->Open(nxamReadWrite, nxsmExclusive, true, false);
    File->SetEndOfFile(uint64_t(blocks) * 4096);
  }
  ~TTable() {
    Manager->ReleaseFile(*File);
    File->Close();
    std::error_code ec;
    std::filesystem::remove_all(Folder, ec);
  }
  void Touch(uint32_t n) {
    TnxBlockGuard guard;
    guard.Image = Manager->GetBlock(*File, nullptr, guard.Record, false, n);
    benchmark::DoNotOptimize(guard.Image[0]);
  }

  std::string Folder;
  std::unique_ptr<TnxBufferManager> Manager;
  std::unique_ptr<TnxDualWin32File> File;
};

constexpr uint32_t kCachedBlocks = 100000;

// Budget: under 60 ns per fetch and release, so that a lookup touching
// about four blocks stays near 0.5 us.
void BM_FetchCached(benchmark::State& state) {
  static TTable* table = nullptr;
  if (state.thread_index() == 0) {
    table = new TTable(kCachedBlocks + 1, 1024);
    for (uint32_t n = 1; n <= kCachedBlocks; ++n) table->Touch(n);
  }
  std::mt19937 random(state.thread_index());
  for (auto _ : state) table->Touch(1 + random() % kCachedBlocks);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete table;
    table = nullptr;
  }
}
BENCHMARK(BM_FetchCached)->Threads(1)->Threads(4)->UseRealTime();

class TBenchTransaction : public TnxBaseTransaction {
public:
  using TnxBaseTransaction::TnxBaseTransaction;
  void Commit() override { BufferManager.CommitTransaction(this, nullptr, false); }
  void Rollback() override { BufferManager.RollbackTransaction(this); }
};

// A writer commits one changed block after another (written, not synced)
// while Arg readers fetch cached blocks of the same file without pause:
// the writer's commits per second (items) and the readers' fetches per
// second ("reads"). The writer is not starved when its rate with readers
// stays near its rate alone (Arg 0).
void BM_FetchCachedBesideWriter(benchmark::State& state) {
  TTable table(kCachedBlocks + 1, 1024);
  for (uint32_t n = 1; n <= kCachedBlocks; ++n) table.Touch(n);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  for (int64_t r = 0; r < state.range(0); ++r)
    readers.emplace_back([&, r] {
      std::mt19937 random(uint32_t(r) + 1);
      int64_t count = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        table.Touch(1 + random() % kCachedBlocks);
        ++count;
      }
      reads.fetch_add(count);
    });
  std::mt19937 random(0);
  for (auto _ : state) {
    TBenchTransaction t(*table.Manager, false, nullptr);
    TnxBlockGuard guard;
    guard.Image = table.Manager->GetBlock(*table.File, &t, guard.Record, true,
                                          1 + random() % kCachedBlocks);
    guard.Image[100] ^= 1;
    guard.Release();
    t.Commit();
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  state.SetItemsProcessed(state.iterations());
  state.counters["reads"] = benchmark::Counter(double(reads.load()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FetchCachedBesideWriter)->Arg(0)->Arg(4)->UseRealTime();

constexpr uint32_t kSequentialBlocks = 65536;  // 256 MB

void BM_SequentialRead(benchmark::State& state) {
  const bool warm = state.range(0) != 0;
  TTable table(kSequentialBlocks, 1024);
  if (warm)
    for (uint32_t n = 1; n < kSequentialBlocks; ++n) table.Touch(n);
  for (auto _ : state) {
    if (!warm) {
      state.PauseTiming();
      table.Manager->ReleaseFile(*table.File);
      state.ResumeTiming();
    }
    for (uint32_t n = 1; n < kSequentialBlocks; ++n) table.Touch(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * (kSequentialBlocks - 1) * 4096);
}
BENCHMARK(BM_SequentialRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
