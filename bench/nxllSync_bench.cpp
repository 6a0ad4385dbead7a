// Cost of the engine's lock primitives and lists on their common paths.
#include <benchmark/benchmark.h>

#include "nxllList.h"
#include "nxllSync.h"
#include "nxllSyncPortal.h"

namespace nx {
namespace {

// Times lock, portal, stack and event calls and the filling of a sorted list. The benchmarks that
// run on one to four threads use a static local object, so their threads contend for the same one.
// The event and the list are built inside the loop, so their construction and destruction count
// too.
void BM_PadlockLockUnlock(benchmark::State& state) {
  static TnxPadlock padlock(true);
  for (auto _ : state) {
    padlock.Lock();
    padlock.Unlock();
  }
}
BENCHMARK(BM_PadlockLockUnlock)->ThreadRange(1, 4);

void BM_PortalRead(benchmark::State& state) {
  static TnxInternalReadWritePortal portal;
  for (auto _ : state) {
    portal.BeginRead();
    portal.EndRead();
  }
}
BENCHMARK(BM_PortalRead)->ThreadRange(1, 4);

void BM_PortalWrite(benchmark::State& state) {
  static TnxInternalReadWritePortal portal;
  for (auto _ : state) {
    portal.BeginWrite();
    portal.EndWrite();
  }
}
BENCHMARK(BM_PortalWrite)->ThreadRange(1, 4);

void BM_ThreadSafeStackPushPop(benchmark::State& state) {
  static TnxThreadSafeStack stack;
  int value = 0;
  for (auto _ : state) {
    // Each thread pushes before it pops, so Pop has an entry to take; it may be another thread's
    // pointer, which is never dereferenced.
    stack.Push(&value);
    benchmark::DoNotOptimize(stack.Pop());
  }
}
BENCHMARK(BM_ThreadSafeStackPushPop)->ThreadRange(1, 4);

void BM_EventCreateSignalWait(benchmark::State& state) {
  for (auto _ : state) {
    TnxEvent event;
    event.SignalEvent();
    benchmark::DoNotOptimize(event.WaitFor(0));
  }
}
BENCHMARK(BM_EventCreateSignalWait);

void BM_SortedListAdd(benchmark::State& state) {
  // The sizes are powers of two and the multiplier is odd, so no value repeats: for 64 the walk
  // starts 1, 50, 35, 20.
  const auto n = static_cast<uintptr_t>(state.range(0));
  for (auto _ : state) {
    TnxSortedList list;
    // A multiplicative walk: every value once, in scattered order.
    for (uintptr_t i = 0; i < n; ++i)
      list.Add(reinterpret_cast<void*>((i * 2654435761u) % n + 1));
    benchmark::DoNotOptimize(list.Count());
  }
}
BENCHMARK(BM_SortedListAdd)->Range(64, 16384);

}  // namespace
}  // namespace nx
