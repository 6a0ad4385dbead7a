// Cost of a table lock taken and released when nobody else holds one: the
// path of every record read, change and table lock of a cursor.
#include <benchmark/benchmark.h>

#include "nxsrTableLockContainer.h"

namespace nx {
namespace {

class TBenchCursor : public InxLockCursor {
public:
  InxTransactionSession* GetLockSession() override { return nullptr; }
};

void BM_RecordLockPair(benchmark::State& state) {
  TnxTableLockContainer locks;
  TBenchCursor cursor;
  // Other records locked by the cursor, so the search has something to do.
  for (uint64_t r = 1; r <= 16; ++r) locks.AcquireRecordLock(nullptr, cursor, nullptr, true, r << 32);
  uint64_t refNr = 0;
  for (auto _ : state) {
    refNr = (refNr + 1) & 0xFFFF;
    benchmark::DoNotOptimize(locks.AcquireRecordLock(nullptr, cursor, nullptr, true, refNr | 1));
    benchmark::DoNotOptimize(locks.ReleaseRecordLock(cursor, nullptr, refNr | 1));
  }
}
BENCHMARK(BM_RecordLockPair);

void BM_ReadLockPair(benchmark::State& state) {
  TnxTableLockContainer locks;
  TBenchCursor cursor;
  for (auto _ : state) {
    benchmark::DoNotOptimize(locks.AcquireReadLock(nullptr, cursor, nullptr, false));
    benchmark::DoNotOptimize(locks.ReleaseReadLock(cursor));
  }
}
BENCHMARK(BM_ReadLockPair);

void BM_WriteLockPair(benchmark::State& state) {
  TnxTableLockContainer locks;
  TBenchCursor cursor;
  for (auto _ : state) {
    benchmark::DoNotOptimize(locks.AcquireWriteLock(nullptr, cursor, nullptr, false));
    benchmark::DoNotOptimize(locks.ReleaseWriteLock(cursor));
  }
}
BENCHMARK(BM_WriteLockPair);

}  // namespace
}  // namespace nx
