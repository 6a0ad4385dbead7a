#include "nxsrBlockPool.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

namespace nx {

namespace {

// Blocks come from page-aligned slabs mapped whole: the general heap's
// aligned allocation degrades badly with many page-sized blocks. A slab's
// pages are made present when it is mapped: one fault per page at first
// touch costs far more (above all in a virtual machine), and a slab's
// blocks are all handed out soon. A slab is aligned on its size so the
// system may back it with one huge page: in a virtual machine the first
// write to each small page costs as much as zeroing it many times over.
constexpr size_t kSlabBytes = size_t(2) << 20;
// Idle blocks are kept with their pages while all idle blocks together stay
// within the block caches' budget (at least this much): a cache that trims
// wants the memory back within moments.
constexpr size_t kRetainedFloorBytes = size_t(64) << 20;
// Pages go back in batches of about this many bytes: each release makes the
// kernel flush the TLBs of every CPU the process runs on, whatever its size.
constexpr size_t kReleaseBatchBytes = size_t(16) << 20;

// Idle blocks whose pages are there are handed out before those whose
// pages went back: touching those again costs a fault per page.
struct TSizePool {
  std::mutex Mutex;
  std::vector<uint8_t*> Free;  // pages present, oldest first
  std::vector<uint8_t*> Bare;  // pages given back
};

struct TPools {
  TSizePool Pools[nxMaxBlockSizeCode + 1];
  std::atomic<int64_t> Budget{0};
  std::atomic<int64_t> IdleBytes{0};  // of the blocks in the Free lists
  std::atomic<uint64_t> ReleaseCalls{0};
};

TPools& Pools() {
  // Never destroyed: blocks may be given back during static destruction.
  static TPools* pools = new TPools;
  return *pools;
}

int64_t RetainedBytes(const TPools& pools) noexcept {
  return std::max<int64_t>(int64_t(kRetainedFloorBytes),
                           pools.Budget.load(std::memory_order_relaxed));
}

// Gives back the pages of idle blocks of one size until the idle blocks of
// all sizes fit `retained` (less the slack of a batch, so the next release
// is a batch away). The longest runs of neighbouring idle blocks go first,
// each in one call: whole idle slabs cost no more than a single block.
// The caller holds the pool's mutex.
void ReleaseIdle(TPools& pools, TSizePool& pool, size_t size, int64_t retained) noexcept {
  const int64_t idle = pools.IdleBytes.load(std::memory_order_relaxed);
  const int64_t goal = std::max<int64_t>(0, retained - int64_t(kReleaseBatchBytes));
  if (idle <= goal || pool.Free.empty()) return;
  const size_t wanted =
      std::min(pool.Free.size(), size_t((idle - goal + int64_t(size) - 1) / int64_t(size)));
  struct TRun {
    size_t First;
    size_t Count;
  };
  std::vector<uint8_t*> sorted;
  std::vector<TRun> runs;
  try {
    pool.Bare.reserve(pool.Bare.size() + wanted);
    sorted = pool.Free;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size();) {
      size_t j = i + 1;
      while (j < sorted.size() && sorted[j] == sorted[j - 1] + size) ++j;
      runs.push_back({i, j - i});
      i = j;
    }
  } catch (...) {
    return;  // without room to remember them the blocks keep their pages
  }
  std::stable_sort(runs.begin(), runs.end(),
                   [](const TRun& a, const TRun& b) { return a.Count > b.Count; });
  size_t released = 0;
  for (const TRun& run : runs) {
    if (released == wanted) break;
    const size_t take = std::min(run.Count, wanted - released);
    madvise(sorted[run.First], take * size, MADV_DONTNEED);
    pools.ReleaseCalls.fetch_add(1, std::memory_order_relaxed);
    for (size_t k = run.First; k < run.First + take; ++k) {
      pool.Bare.push_back(sorted[k]);
      sorted[k] = nullptr;
    }
    released += take;
  }
  // The rest stays idle with its pages, handed out in address order.
  pool.Free.clear();
  for (size_t k = sorted.size(); k-- > 0;)
    if (sorted[k]) pool.Free.push_back(sorted[k]);
  pools.IdleBytes.fetch_sub(int64_t(released * size), std::memory_order_relaxed);
}

uint8_t* MapSlab() {
  void* raw = mmap(nullptr, 2 * kSlabBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t slab = (start + kSlabBytes - 1) & ~uintptr_t(kSlabBytes - 1);
  if (slab > start) munmap(raw, slab - start);
  if (const uintptr_t end = start + 2 * kSlabBytes; end > slab + kSlabBytes)
    munmap(reinterpret_cast<void*>(slab + kSlabBytes), end - slab - kSlabBytes);
  auto* p = reinterpret_cast<uint8_t*>(slab);
  madvise(p, kSlabBytes, MADV_HUGEPAGE);  // a hint: small pages do as well
  if (madvise(p, kSlabBytes, MADV_POPULATE_WRITE) != 0) {
    // Older systems: one write per page.
    for (size_t i = 0; i < kSlabBytes; i += 4096) p[i] = 0;
  }
  return p;
}

// Idle blocks of every size beyond `retained`, largest sizes first; one
// pool's mutex at a time.
void ReleaseAllIdle(TPools& pools, int64_t retained) noexcept {
  for (uint8_t code = nxMaxBlockSizeCode + 1; code-- > 0;) {
    if (pools.IdleBytes.load(std::memory_order_relaxed) <= retained) return;
    TSizePool& pool = pools.Pools[code];
    std::lock_guard lock(pool.Mutex);
    ReleaseIdle(pools, pool, nxBlockSizeOfCode(code), retained);
  }
}

}  // namespace

uint8_t* nxAllocBlockBuffer(uint8_t sizeCode) {
  if (sizeCode > nxMaxBlockSizeCode) throw std::bad_alloc();
  TPools& pools = Pools();
  TSizePool& pool = pools.Pools[sizeCode];
  const size_t size = nxBlockSizeOfCode(sizeCode);
  std::lock_guard lock(pool.Mutex);
  if (!pool.Free.empty()) {
    uint8_t* p = pool.Free.back();
    pool.Free.pop_back();
    pools.IdleBytes.fetch_sub(int64_t(size), std::memory_order_relaxed);
    return p;
  }
  if (!pool.Bare.empty()) {
    uint8_t* p = pool.Bare.back();
    pool.Bare.pop_back();
    return p;
  }
  uint8_t* slab = MapSlab();
  const size_t count = kSlabBytes / size;
  try {
    pool.Free.reserve(count);
  } catch (...) {
    munmap(slab, kSlabBytes);
    throw;
  }
  // Handed out in address order; the first one goes straight to the caller.
  for (size_t i = count; i-- > 1;) pool.Free.push_back(slab + i * size);
  pools.IdleBytes.fetch_add(int64_t((count - 1) * size), std::memory_order_relaxed);
  return slab;
}

void nxFreeBlockBuffer(uint8_t sizeCode, uint8_t* buffer) noexcept {
  if (!buffer) return;
  TPools& pools = Pools();
  const size_t size = nxBlockSizeOfCode(sizeCode);
  TSizePool& pool = pools.Pools[sizeCode];
  int64_t idle;
  {
    std::lock_guard lock(pool.Mutex);
    try {
      pool.Free.push_back(buffer);
    } catch (...) {
      // Without room to remember it the block is lost to reuse; its pages go.
      madvise(buffer, size, MADV_DONTNEED);
      pools.ReleaseCalls.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    idle = pools.IdleBytes.fetch_add(int64_t(size), std::memory_order_relaxed) + int64_t(size);
  }
  if (const int64_t retained = RetainedBytes(pools); idle > retained)
    ReleaseAllIdle(pools, retained);
}

void nxBlockPoolAdjustBudget(int64_t deltaBytes) noexcept {
  TPools& pools = Pools();
  pools.Budget.fetch_add(deltaBytes, std::memory_order_relaxed);
  if (deltaBytes >= 0) return;
  // A cache that shrank or went leaves idle blocks nobody will ask for soon.
  ReleaseAllIdle(pools, RetainedBytes(pools));
}

TnxBlockPoolStats nxBlockPoolStats() noexcept {
  TPools& pools = Pools();
  TnxBlockPoolStats stats;
  stats.Budget = pools.Budget.load(std::memory_order_relaxed);
  stats.IdleBytes = pools.IdleBytes.load(std::memory_order_relaxed);
  stats.ReleaseCalls = pools.ReleaseCalls.load(std::memory_order_relaxed);
  for (uint8_t code = 0; code <= nxMaxBlockSizeCode; ++code) {
    TSizePool& pool = pools.Pools[code];
    std::lock_guard lock(pool.Mutex);
    stats.BareBytes += int64_t(pool.Bare.size()) * nxBlockSizeOfCode(code);
  }
  return stats;
}

}  // namespace nx
