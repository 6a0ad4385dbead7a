/*
 * Keeps references in chained hash buckets whose entries lie in slots of a pool of linked blocks.
 * Adding, looking up and removing find the bucket with the same hash, so a reference stands in one
 * chain, once. Unlinking an entry leaves its slot taken; clearing drops the blocks and the chains
 * that point into them together.
 */
#include "nxsqlRefNrSet.h"

#include <new>

namespace nx {

struct TnxSqlRefNrPool::TBlock {
  TBlock* Previous;
  alignas(8) unsigned char Slots[nxRefNrPoolSlots][nxRefNrSlotSize];
};

TnxSqlRefNrPool::~TnxSqlRefNrPool() { Reset(); }

void TnxSqlRefNrPool::Reset() noexcept {
  while (FCurrent) {
    TBlock* previous = FCurrent->Previous;
    delete FCurrent;
    FCurrent = previous;
  }
  // A full count makes the next NewEntry allocate; 0 here would send it to a nil FCurrent.
  FUsed = nxRefNrPoolSlots;
  FBlockCount = 0;
}

void* TnxSqlRefNrPool::NewEntry() {
  static_assert(sizeof(TBlock) == nxRefNrBlockSize);
  if (FUsed == nxRefNrPoolSlots) {
    auto* block = new TBlock;
    block->Previous = FCurrent;
    FCurrent = block;
    FUsed = 0;
    ++FBlockCount;
  }
  return FCurrent->Slots[FUsed++];
}

TnxSqlRefNrSet::TnxSqlRefNrSet() = default;

TnxSqlRefNrSet::~TnxSqlRefNrSet() = default;

void TnxSqlRefNrSet::Add(uint32_t low, uint32_t high) {
  TEntry*& head = FBuckets[BucketOf(low, high)];
  for (const TEntry* entry = head; entry; entry = entry->Next)
    if (entry->Low == low && entry->High == high) return;
  // The slot is taken before head changes, so a failed allocation leaves chain and count as they
  // were.
  head = new (FPool.NewEntry()) TEntry{low, high, head};
  ++FCount;
}

void TnxSqlRefNrSet::AddAll(const TnxSqlRefNrSet& other) {
  if (&other == this) return;
  for (const TEntry* head : other.FBuckets)
    for (const TEntry* entry = head; entry; entry = entry->Next) Add(entry->Low, entry->High);
}

void TnxSqlRefNrSet::Clear() {
  FPool.Reset();
  FBuckets.fill(nullptr);
  FCount = 0;
}

bool TnxSqlRefNrSet::Contains(uint32_t low, uint32_t high) const noexcept {
  for (const TEntry* entry = FBuckets[BucketOf(low, high)]; entry; entry = entry->Next)
    if (entry->Low == low && entry->High == high) return true;
  return false;
}

bool TnxSqlRefNrSet::ForEach(void* data, TRefNrCallback callback, void* callbackData) const {
  for (const TEntry* head : FBuckets)
    for (const TEntry* entry = head; entry; entry = entry->Next)
      if (!callback(callbackData, data, entry->Low, entry->High)) return false;
  return true;
}

void TnxSqlRefNrSet::Remove(const TnxSqlRefNrSet& other, bool removeContained) {
  if (&other == this) {
    // A set holds all of itself: AND NOT empties it, AND keeps it.
    if (removeContained) Clear();
    return;
  }
  for (TEntry*& head : FBuckets) {
    TEntry** link = &head;
    // link is the pointer that leads to entry, so heads and later entries unlink alike, and it
    // stays put after a removal. With {1, 2} here and {2} in other, true leaves {1}, false leaves
    // {2}.
    while (TEntry* entry = *link) {
      if (other.Contains(entry->Low, entry->High) == removeContained) {
        *link = entry->Next;
        --FCount;
      } else {
        link = &entry->Next;
      }
    }
  }
}

}  // namespace nx
