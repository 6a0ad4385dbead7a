#include "nxsrBlockPool.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace nx {

namespace {

// Idle buffers kept per size code; more go back to the heap.
constexpr size_t kKeptPerCode = 32;

struct TPool {
  std::mutex Mutex;
  std::vector<uint8_t*> Free[nxMaxBlockSizeCode + 1];
  // Room for every kept buffer, so giving one back never allocates.
  TPool() {
    for (auto& list : Free) list.reserve(kKeptPerCode);
  }
  ~TPool() {
    for (auto& list : Free)
      for (uint8_t* p : list) std::free(p);
  }
};

TPool& Pool() {
  static TPool pool;
  return pool;
}

}  // namespace

uint8_t* nxAllocBlockBuffer(uint8_t sizeCode) {
  if (sizeCode > nxMaxBlockSizeCode) throw std::bad_alloc();
  TPool& pool = Pool();
  {
    std::lock_guard lock(pool.Mutex);
    auto& list = pool.Free[sizeCode];
    if (!list.empty()) {
      uint8_t* p = list.back();
      list.pop_back();
      return p;
    }
  }
  void* p = std::aligned_alloc(4096, nxBlockSizeOfCode(sizeCode));
  if (!p) throw std::bad_alloc();
  return static_cast<uint8_t*>(p);
}

void nxFreeBlockBuffer(uint8_t sizeCode, uint8_t* buffer) noexcept {
  if (!buffer) return;
  TPool& pool = Pool();
  {
    std::lock_guard lock(pool.Mutex);
    auto& list = pool.Free[sizeCode];
    if (list.size() < kKeptPerCode) {
      list.push_back(buffer);
      return;
    }
  }
  std::free(buffer);
}

}  // namespace nx
