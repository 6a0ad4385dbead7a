#include "nxsrBlockPool.h"

#include <sys/mman.h>

#include <mutex>
#include <new>
#include <vector>

namespace nx {

namespace {

// Blocks come from page-aligned slabs mapped whole: the general heap's
// aligned allocation degrades badly with many page-sized blocks. A slab's
// pages are made present when it is mapped: one fault per page at first
// touch costs far more (above all in a virtual machine), and a slab's
// blocks are all handed out soon.
constexpr size_t kSlabBytes = size_t(2) << 20;
// Idle blocks beyond this many bytes per size code give their pages back
// (the address stays reserved for reuse).
constexpr size_t kRetainedBytes = size_t(64) << 20;

// Idle blocks whose pages are there are handed out before those whose
// pages went back: touching those again costs a fault per page.
struct TSizePool {
  std::mutex Mutex;
  std::vector<uint8_t*> Free;  // pages present
  std::vector<uint8_t*> Bare;  // pages given back
};

struct TPools {
  TSizePool Pools[nxMaxBlockSizeCode + 1];
};

TPools& Pools() {
  // Never destroyed: blocks may be given back during static destruction.
  static TPools* pools = new TPools;
  return *pools;
}

}  // namespace

uint8_t* nxAllocBlockBuffer(uint8_t sizeCode) {
  if (sizeCode > nxMaxBlockSizeCode) throw std::bad_alloc();
  TSizePool& pool = Pools().Pools[sizeCode];
  std::lock_guard lock(pool.Mutex);
  if (pool.Free.empty() && !pool.Bare.empty()) {
    uint8_t* p = pool.Bare.back();
    pool.Bare.pop_back();
    return p;
  }
  if (pool.Free.empty()) {
    const size_t size = nxBlockSizeOfCode(sizeCode);
    void* slab = mmap(nullptr, kSlabBytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (slab == MAP_FAILED) throw std::bad_alloc();
    const size_t count = kSlabBytes / size;
    try {
      pool.Free.reserve(count);
    } catch (...) {
      munmap(slab, kSlabBytes);
      throw;
    }
    for (size_t i = count; i-- > 0;) pool.Free.push_back(static_cast<uint8_t*>(slab) + i * size);
  }
  uint8_t* p = pool.Free.back();
  pool.Free.pop_back();
  return p;
}

void nxFreeBlockBuffer(uint8_t sizeCode, uint8_t* buffer) noexcept {
  if (!buffer) return;
  const size_t size = nxBlockSizeOfCode(sizeCode);
  TSizePool& pool = Pools().Pools[sizeCode];
  std::lock_guard lock(pool.Mutex);
  const bool keepPages = pool.Free.size() * size < kRetainedBytes;
  if (!keepPages) madvise(buffer, size, MADV_DONTNEED);
  try {
    (keepPages ? pool.Free : pool.Bare).push_back(buffer);
  } catch (...) {
    // Without room to remember it the block is lost to reuse; its pages go.
    madvise(buffer, size, MADV_DONTNEED);
  }
}

}  // namespace nx
