#include "nxsqlPoolManager.h"

#include <sys/mman.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace nx {

namespace {

void* PoolManagerReserve(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

bool PoolManagerCommit(void* address, size_t bytes) {
  return ::mprotect(address, bytes, PROT_READ | PROT_WRITE) == 0;
}

void PoolManagerRelease(void* address, size_t bytes) { ::munmap(address, bytes); }

// The thread's kept range while no pool holds it, its first Committed
// bytes committed (and touched).
struct TKeptRange {
  uint8_t* Base = nullptr;
  int64_t Bytes = 0;
  int64_t Committed = 0;
  ~TKeptRange() {
    if (Base) PoolManagerRelease(Base, size_t(Bytes));
  }
};
thread_local TKeptRange tKeptRange;

}  // namespace

const TnxSqlAddressSpace& nxSqlSystemAddressSpace() noexcept {
  static const TnxSqlAddressSpace space{PoolManagerReserve, PoolManagerCommit,
                                        PoolManagerRelease};
  return space;
}

TnxSqlPoolManager::TnxSqlPoolManager(int64_t itemSize, int64_t itemCount,
                                     const TnxSqlAddressSpace& space)
    : FSpace(space) {
  if (itemSize <= 0 || itemCount <= 0) return;
  constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();
  if (itemSize > kLargest - nxSqlPoolPageSize) return;
  FGranule = (itemSize + nxSqlPoolPageSize - 1) / nxSqlPoolPageSize * nxSqlPoolPageSize;
  // The granule is a page multiple, so a divisor of it not below the size
  // exists; the loop ends at the granule at the latest.
  FItemSize = itemSize;
  while (FGranule % FItemSize != 0) ++FItemSize;
  if (itemCount > (kLargest - FGranule) / FItemSize) return;
  const int64_t itemBytes = itemCount * FItemSize;
  const int64_t reserved = (itemBytes + FGranule - 1) / FGranule * FGranule;
  if (uint64_t(reserved) > std::numeric_limits<size_t>::max()) return;
  if (TKeptRange& kept = tKeptRange;
      &FSpace == &nxSqlSystemAddressSpace() && kept.Base && kept.Bytes >= reserved) {
    FBase = std::exchange(kept.Base, nullptr);
    FRangeBytes = std::exchange(kept.Bytes, 0);
    // Whole granules of this pool, so that no item straddles the end.
    FCommitted = FBase + std::exchange(kept.Committed, 0) / FGranule * FGranule;
  } else {
    auto* base = static_cast<uint8_t*>(FSpace.Reserve(size_t(reserved)));
    if (!base) return;
    FBase = FCommitted = base;
    FRangeBytes = reserved;
  }
  FReserved = reserved;
  FNext = FBase;
  FItemsEnd = FBase + itemBytes;
}

TnxSqlPoolManager::~TnxSqlPoolManager() {
  if (!FBase) return;
  TKeptRange& kept = tKeptRange;
  const int64_t committed = FCommitted - FBase;
  if (&FSpace == &nxSqlSystemAddressSpace() && committed <= kKeptBytes &&
      committed > kept.Committed) {
    if (kept.Base) FSpace.Release(kept.Base, size_t(kept.Bytes));
    kept.Base = FBase;
    kept.Bytes = FRangeBytes;
    kept.Committed = committed;
    return;
  }
  FSpace.Release(FBase, size_t(FRangeBytes));
}

void* TnxSqlPoolManager::AllocMore() noexcept {
  if (!FBase || FItemsEnd - FNext < FItemSize) return nullptr;
  if (FNext == FCommitted && !CommitMore()) return nullptr;
  FLimit = std::min(FCommitted, FItemsEnd);
  void* item = FNext;
  FNext += FItemSize;
  return item;
}

bool TnxSqlPoolManager::CommitMore() noexcept {
  // Whole granules only, and the reservation is a granule multiple. The
  // step doubles with what is committed, up to a limit: a pool of many
  // granules takes a few calls, not one per granule (pages get memory only
  // when touched). A larger step refused falls back to one granule.
  constexpr int64_t kLargestStep = int64_t(1) << 20;
  const int64_t left = FReserved - (FCommitted - FBase);
  const int64_t largest = std::max(kLargestStep, FGranule);
  int64_t step = std::min(std::max(FCommitted - FBase, FGranule), largest);
  step = std::min(step / FGranule * FGranule, left);
  if (step > FGranule && FSpace.Commit(FCommitted, size_t(step))) {
    FCommitted += step;
    return true;
  }
  if (!FSpace.Commit(FCommitted, size_t(FGranule))) return false;
  FCommitted += FGranule;
  return true;
}

}  // namespace nx
