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

// The system's ranges of the thread's last pools, kept for its next ones:
// a join run again would otherwise map its pools afresh and fault in every
// page it touches. A range is kept with the pages committed in it while
// these stay below a bound; items are written whole before they are read,
// so what an earlier pool left there does not matter.
class TKeptRanges {
public:
  struct TRange {
    uint8_t* Base = nullptr;
    int64_t Reserved = 0;
    int64_t Committed = 0;
  };

  ~TKeptRanges() {
    for (TRange& range : FRanges)
      if (range.Base) PoolManagerRelease(range.Base, size_t(range.Reserved));
  }

  // The kept range of at least Bytes with the most committed, taken out;
  // an empty range when none is that large.
  TRange Take(int64_t bytes) noexcept {
    TRange* best = nullptr;
    for (TRange& range : FRanges)
      if (range.Base && range.Reserved >= bytes && (!best || range.Committed > best->Committed))
        best = &range;
    return best ? std::exchange(*best, TRange{}) : TRange{};
  }

  // Kept, or released when every place is taken or the pages committed in
  // the ranges kept would pass the bound.
  void Put(const TRange& range) noexcept {
    int64_t committed = range.Committed;
    TRange* free = nullptr;
    for (TRange& place : FRanges) {
      committed += place.Committed;
      if (!place.Base) free = &place;
    }
    if (free && committed <= kMostCommitted) {
      *free = range;
      return;
    }
    PoolManagerRelease(range.Base, size_t(range.Reserved));
  }

private:
  static constexpr int64_t kMostCommitted = int64_t(32) << 20;
  // The pools of one hash join.
  TRange FRanges[3];
};

thread_local TKeptRanges tKeptRanges;

bool IsSystemSpace(const TnxSqlAddressSpace& space) noexcept {
  return &space == &nxSqlSystemAddressSpace();
}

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
  if (IsSystemSpace(FSpace)) {
    const TKeptRanges::TRange kept = tKeptRanges.Take(reserved);
    if (kept.Base) {
      FBase = FNext = kept.Base;
      FMapped = kept.Reserved;
      FKeptCommitted = kept.Committed;
      FReserved = reserved;
      // Whole granules of it, so that no item straddles the committed end.
      FCommitted = FBase + std::min(kept.Committed / FGranule * FGranule, reserved);
      FItemsEnd = FBase + itemBytes;
      return;
    }
  }
  auto* base = static_cast<uint8_t*>(FSpace.Reserve(size_t(reserved)));
  if (!base) return;
  FBase = base;
  FReserved = FMapped = reserved;
  FCommitted = FNext = base;
  FItemsEnd = base + itemBytes;
}

TnxSqlPoolManager::~TnxSqlPoolManager() {
  if (!FBase) return;
  if (IsSystemSpace(FSpace)) {
    // What an earlier pool committed beyond this one's is still there.
    tKeptRanges.Put({FBase, FMapped, std::max(FCommitted - FBase, FKeptCommitted)});
    return;
  }
  FSpace.Release(FBase, size_t(FMapped));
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
