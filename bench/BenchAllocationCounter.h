// The count of every operator new in a benchmark program: the program links
// BenchAllocationCounter.cpp, which replaces the allocator (bench/CMakeLists
// adds it to each program whose source includes this header).
#pragma once

#include <atomic>
#include <cstdint>

inline std::atomic<int64_t> gNxBenchAllocations{0};

inline int64_t nxBenchAllocations() noexcept {
  return gNxBenchAllocations.load(std::memory_order_relaxed);
}
