// A bump allocator of fixed-size items inside one reserved address range:
// address space is reserved once, without memory behind it, and committed in
// whole granules as items are taken, in steps growing with the pool. Items
// are never freed one by one; the range goes with the manager, or back to
// the thread for its next pool (see kKeptBytes).
#pragma once

#include <cstddef>
#include <cstdint>

#include "nxllMemoryManager.h"

namespace nx {

inline constexpr int64_t nxSqlPoolPageSize = 4096;

// The system calls behind the manager, replaceable so that tests can make
// a reservation or a commit fail. Reserve answers nil on failure.
struct TnxSqlAddressSpace {
  void* (*Reserve)(size_t bytes);
  bool (*Commit)(void* address, size_t bytes);
  void (*Release)(void* address, size_t bytes);
};

// mmap without access and without swap reservation, mprotect to commit.
const TnxSqlAddressSpace& nxSqlSystemAddressSpace() noexcept;

class TnxSqlPoolManager : public TnxObject {
public:
  // Committed bytes of the system's address space a thread keeps between
  // pools, at most. The range of the thread's pool that committed the most
  // goes back to the thread, and the next pool that fits takes it with its
  // pages: a statement run again writes its items where the last run's were
  // instead of taking every page fresh from the system, a fault each (a
  // hash join of 100k rows: about 3,600 faults, 40% of its time). Items
  // taken from it are not zero.
  static constexpr int64_t kKeptBytes = int64_t(16) << 20;

  // An item count of 0, a size that is not positive or a range the address
  // space cannot hold leave the manager without a range.
  TnxSqlPoolManager(int64_t itemSize, int64_t itemCount,
                    const TnxSqlAddressSpace& space = nxSqlSystemAddressSpace());
  ~TnxSqlPoolManager() override;

  // The next item, or nil when there is no range, it is used up or a
  // commit failed.
  // Inline: taken for every row of a hash join's build.
  void* Alloc() noexcept {
    // Below the limit a whole committed item is there: items end on
    // granule boundaries and at the last whole item.
    if (FNext < FLimit) [[likely]] {
      void* item = FNext;
      FNext += FItemSize;
      return item;
    }
    return AllocMore();
  }

  // The item size raised to a divisor of the granule, so that no item
  // straddles a commit boundary.
  int64_t ItemSize() const noexcept { return FItemSize; }
  // The smallest page multiple not below the asked item size.
  int64_t Granule() const noexcept { return FGranule; }
  bool HasRange() const noexcept { return FBase != nullptr; }

private:
  // Commits the next step at FCommitted; false when even one granule is
  // refused.
  bool CommitMore() noexcept;
  // Alloc at the limit: nil, or the first item of a newly committed step.
  void* AllocMore() noexcept;

  const TnxSqlAddressSpace& FSpace;
  int64_t FItemSize = 0;
  int64_t FGranule = 0;
  uint8_t* FBase = nullptr;
  uint8_t* FCommitted = nullptr;  // end of the committed part
  uint8_t* FNext = nullptr;
  uint8_t* FItemsEnd = nullptr;   // end of the last whole item
  uint8_t* FLimit = nullptr;      // the lower of FCommitted and FItemsEnd
  int64_t FReserved = 0;          // bytes, a granule multiple
  int64_t FRangeBytes = 0;        // the whole range: a kept one may be larger
};

}  // namespace nx
