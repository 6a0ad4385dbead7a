// The program's operator new and delete, counting every allocation for
// nxBenchAllocations. Linked into the programs that include the header.
#include "BenchAllocationCounter.h"

#include <cstdlib>
#include <new>

// The replacement pair hands the C heap's blocks out and back, which the
// compiler cannot see is matched.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  gNxBenchAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// The nothrow form too (std::stable_sort's buffer takes it): left to the
// library, its block would come back here from another heap.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  gNxBenchAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
