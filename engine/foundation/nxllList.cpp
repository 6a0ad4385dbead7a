/*
 * Keeps the pointer lists as plain arrays of void*, with a second array of data pointers held
 * index for index beside the first when FUseData is set. Adding to either kind of list ends in
 * InsertAt, which takes its storage from SetCapacity, while Delete and Clear take items out again.
 * TnxList searches from front to back; TnxSortedList searches by halves through Compare, so an
 * item's rank must not change while it is listed. A change of content bumps FGeneration, a change
 * of capacity alone does not.
 */
#include "nxllList.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace nx {

// ---------------------------------------------------------------------------
// TnxBaseList

void TnxBaseList::Error(const char* msg, int32_t data) {
  // Never returns, so the callers' range checks need no else branch.
  TStringList::Error(msg, data);
}

void* TnxBaseList::GetItem(int32_t index) const {
  CheckIndex(index);
  return FItems[index];
}

void* TnxBaseList::GetData(int32_t index) const {
  CheckIndex(index);
  return FUseData ? FData[index] : nullptr;
}

// ---------------------------------------------------------------------------
// TnxWriteableList

TnxWriteableList::TnxWriteableList(int32_t initialCapacity, bool useData,
                                   bool freeDataObjects)
    : TnxBaseList(useData, freeDataObjects),
      FInitCapacity(std::max(initialCapacity, 0)) {
  if (FInitCapacity > 0) SetCapacity(FInitCapacity);
}

TnxWriteableList::~TnxWriteableList() {
  // With 0 here, Clear releases both arrays instead of going back to the initial capacity. Virtual
  // calls no longer reach descendants at this point: one that overrides FreeDataObject has to call
  // Clear in its own destructor.
  FInitCapacity = 0;
  Clear();
}

void TnxWriteableList::FreeDataObject(void* data) noexcept {
  // The cast must undo the one in AddWithObject, hence the TnxObject* there. Items added without
  // data hold nil, which delete ignores.
  delete static_cast<TnxObject*>(data);
}

void TnxWriteableList::SetCapacity(int32_t newCapacity) {
  if (newCapacity < FCount || newCapacity > kMaxCapacity)
    Error(SListCapacityError, newCapacity);
  if (newCapacity == FCapacity) return;
  // Both arrays are made before either is replaced: running out of memory
  // leaves the list as it was.
  std::unique_ptr<void*[]> items;
  std::unique_ptr<void*[]> data;
  if (newCapacity > 0) {
    items = std::make_unique<void*[]>(static_cast<size_t>(newCapacity));
    if (FUseData) data = std::make_unique<void*[]>(static_cast<size_t>(newCapacity));
  }
  // An empty list may have no arrays at all, and memcpy must not be given nil.
  if (FCount > 0) {
    std::memcpy(items.get(), FItems.get(), sizeof(void*) * static_cast<size_t>(FCount));
    if (FUseData)
      std::memcpy(data.get(), FData.get(), sizeof(void*) * static_cast<size_t>(FCount));
  }
  FItems = std::move(items);
  FData = std::move(data);
  FCapacity = newCapacity;
}

// Starting from 0 the capacity runs 4, 8, 12, 28, 44, 60, 76, 95.
void TnxWriteableList::Grow() {
  int32_t delta;
  if (FCapacity > 64)
    delta = FCapacity / 4;
  else if (FCapacity > 8)
    delta = 16;
  else
    delta = 4;
  SetCapacity(FCapacity + delta);
}

// Index is not checked here; that is up to the callers. Growing comes first, so a failure to grow
// leaves the list unchanged. With 5 items and Index 2, three pointers move up.
void TnxWriteableList::InsertAt(int32_t index, void* item, void* data) {
  if (FCount == FCapacity) Grow();
  const size_t tail = static_cast<size_t>(FCount - index);
  std::memmove(&FItems[index + 1], &FItems[index], sizeof(void*) * tail);
  FItems[index] = item;
  if (FUseData) {
    std::memmove(&FData[index + 1], &FData[index], sizeof(void*) * tail);
    FData[index] = data;
  }
  ++FCount;
  ++FGeneration;
}

void TnxWriteableList::Delete(int32_t index) {
  CheckIndex(index);
  void* data = FUseData ? FData[index] : nullptr;
  --FCount;
  ++FGeneration;
  // FCount is already reduced: deleting index 1 of 5 items leaves 4 - 1 = 3 to move down.
  const size_t tail = static_cast<size_t>(FCount - index);
  std::memmove(&FItems[index], &FItems[index + 1], sizeof(void*) * tail);
  if (FUseData) std::memmove(&FData[index], &FData[index + 1], sizeof(void*) * tail);
  // Freed once the list is consistent again, in case the object's end
  // looks at the list.
  if (FFreeDataObjects) FreeDataObject(data);
}

int32_t TnxWriteableList::Remove(void* item) {
  // IndexOf is virtual, so a sorted list removes the item that Compare calls equal, which need not
  // be the same pointer.
  const int32_t index = IndexOf(item);
  if (index >= 0) Delete(index);
  return index;
}

void TnxWriteableList::Clear() {
  if (FCount > 0) {
    // The count drops to 0 before the objects are freed, so they see an empty list, and
    // SetCapacity below accepts an initial capacity smaller than the old count.
    const int32_t count = std::exchange(FCount, 0);
    ++FGeneration;
    if (FFreeDataObjects)
      for (int32_t i = 0; i < count; ++i) FreeDataObject(FData[i]);
  }
  SetCapacity(FInitCapacity);
}

void TnxWriteableList::SetData(int32_t index, void* data) {
  CheckIndex(index);
  if (!FUseData) return;
  FData[index] = data;
  ++FGeneration;
}

// ---------------------------------------------------------------------------
// TnxList

int32_t TnxList::IndexOf(void* item) const {
  for (int32_t i = 0; i < FCount; ++i)
    if (FItems[i] == item) return i;
  return -1;
}

int32_t TnxList::Add(void* item) { return AddWithData(item, nullptr); }

int32_t TnxList::AddWithData(void* item, void* data) {
  const int32_t index = FCount;
  InsertAt(index, item, data);
  return index;
}

void TnxList::Insert(int32_t index, void* item) {
  // CheckIndex would not do here, as Index equal to FCount is valid and appends.
  if (index < 0 || index > FCount) Error(SListIndexError, index);
  InsertAt(index, item, nullptr);
}

void TnxList::SetItem(int32_t index, void* item) {
  CheckIndex(index);
  // The data pointer at this index stays and now belongs to the new item.
  FItems[index] = item;
  ++FGeneration;
}

void TnxList::Sort(const TCompare& compare) {
  // With no items QuickSort would still read a pivot from an array that may not exist.
  if (FCount == 0) return;
  if (QuickSort(0, FCount - 1, compare)) ++FGeneration;
}

bool TnxList::QuickSort(int32_t l, int32_t r, const TCompare& compare) {
  // The scans are bounded by the range, so that a comparison that
  // contradicts itself cannot lead them out of the array; the smaller part
  // is sorted by recursion and the larger one by the loop, which keeps the
  // depth logarithmic.
  bool exchanged = false;
  do {
    int32_t i = l;
    int32_t j = r;
    // The pivot is held by value because the swaps may move it. For 3, 1, 2 the pivot is 1: the
    // first pass swaps 3 and 1, leaving i = 1 and j = 0, and the next pass over 3, 2 swaps those
    // two.
    void* const pivot = FItems[l + (r - l) / 2];
    do {
      while (i < r && compare(FItems[i], pivot) < 0) ++i;
      while (j > l && compare(FItems[j], pivot) > 0) --j;
      if (i <= j) {
        std::swap(FItems[i], FItems[j]);
        if (FUseData) std::swap(FData[i], FData[j]);
        exchanged = true;
        ++i;
        --j;
      }
    } while (i <= j);
    if (j - l < r - i) {
      if (l < j) exchanged |= QuickSort(l, j, compare);
      l = i;
    } else {
      if (i < r) exchanged |= QuickSort(i, r, compare);
      r = j;
    }
  } while (l < r);
  return exchanged;
}

// ---------------------------------------------------------------------------
// TnxSortedList

int8_t TnxSortedList::Compare(void* item1, void* item2) const {
  const auto a = reinterpret_cast<uintptr_t>(item1);
  const auto b = reinterpret_cast<uintptr_t>(item2);
  return a < b ? -1 : (a > b ? 1 : 0);
}

bool TnxSortedList::Find(void* item, int32_t& index) const {
  int32_t lo = 0;
  int32_t hi = FCount - 1;
  index = 0;
  while (lo <= hi) {
    const int32_t mid = (lo + hi) / 2;
    index = mid;
    const int8_t cmp = Compare(FItems[mid], item);
    if (cmp < 0) {
      lo = mid + 1;
    } else if (cmp > 0) {
      hi = mid - 1;
    } else {
      return true;
    }
  }
  // Searching 25 in 10, 20, 30 tries 20, then 30, and ends with lo = 2, the place between them. An
  // empty list gives 0.
  index = lo;
  return false;
}

int32_t TnxSortedList::IndexOf(void* item) const {
  int32_t index;
  return Find(item, index) ? index : -1;
}

int32_t TnxSortedList::Add(void* item) { return AddWithData(item, nullptr); }

int32_t TnxSortedList::AddWithData(void* item, void* data) {
  int32_t index;
  // For an equal item Data is not stored, so an owning list does not take it over; an unchanged
  // Count tells the caller.
  if (!Find(item, index)) InsertAt(index, item, data);
  return index;
}

// ---------------------------------------------------------------------------
// TnxListSyncAccess

void TnxListSyncAccess::Add(void* item) {
  // The guard gives the lock back even when Add raises, for instance on running out of memory.
  TnxListWriteLock<> list(*this);
  list->Add(item);
}

bool TnxListSyncAccess::Remove(void* item) {
  TnxListWriteLock<> list(*this);
  return list->Remove(item) >= 0;
}

// ---------------------------------------------------------------------------
// Ordinal string lists

int TnxFastStringList::CompareStrings(std::string_view s1,
                                      std::string_view s2) const {
  return CompareOrdinal(s1, s2, CaseSensitive());
}

TnxFastStringListCS::TnxFastStringListCS(TDuplicates duplicates) {
  SetDuplicates(duplicates);
  SetSorted(true);
  SetCaseSensitive(true);
}

int TnxFastStringListCS::CompareStrings(std::string_view s1,
                                        std::string_view s2) const {
  return CompareOrdinal(s1, s2, true);
}

int TnxFastStringListIC::CompareStrings(std::string_view s1,
                                        std::string_view s2) const {
  return CompareOrdinal(s1, s2, false);
}

}  // namespace nx
