// The program's allocator, counting every operator new: include it in one
// source file of a benchmark program (it defines the replacements) and
// read the count with nxBenchAllocations.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

inline std::atomic<int64_t> gNxBenchAllocations{0};

inline int64_t nxBenchAllocations() noexcept {
  return gNxBenchAllocations.load(std::memory_order_relaxed);
}

// The replacement pair hands the C heap's blocks out and back, which the
// compiler cannot see is matched.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  gNxBenchAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
