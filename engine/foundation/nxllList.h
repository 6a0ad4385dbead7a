// The engine's pointer lists (with an optional parallel array of data
// pointers whose objects the list may own), their lock guards, and the
// ordinal string lists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "Classes.h"
#include "nxllMemoryManager.h"
#include "nxllSync.h"
#include "nxllSyncPortal.h"

namespace nx {

// Not thread-safe; share a list through TnxListPadlock or TnxListPortal.
// Every change bumps Generation, so that a holder of an index can tell that
// the list has changed.
class TnxBaseList : public TnxObject {
public:
  static constexpr int32_t kMaxCapacity = 0x7FFFFFF;  // 134217727

  // Raises EListError with Msg formatted with Data.
  [[noreturn]] static void Error(const char* msg, int32_t data);

  virtual int32_t IndexOf(void* item) const = 0;

  // Index outside 0..Count-1 raises "List index out of bounds (%d)".
  void* GetItem(int32_t index) const;
  void* operator[](int32_t index) const { return GetItem(index); }
  // Data pointer of an item (nil for a list without data).
  void* GetData(int32_t index) const;
  // Nil when the list is empty.
  void* Last() const noexcept { return FCount > 0 ? FItems[FCount - 1] : nullptr; }

  int32_t Count() const noexcept { return FCount; }
  int32_t Capacity() const noexcept { return FCapacity; }
  int32_t Generation() const noexcept { return FGeneration; }
  bool UseData() const noexcept { return FUseData; }
  bool FreeDataObjects() const noexcept { return FFreeDataObjects; }

protected:
  TnxBaseList(bool useData, bool freeDataObjects)
      : FUseData(useData), FFreeDataObjects(useData && freeDataObjects) {}
  void CheckIndex(int32_t index) const {
    if (index < 0 || index >= FCount) Error(SListIndexError, index);
  }

  std::unique_ptr<void*[]> FItems;
  std::unique_ptr<void*[]> FData;  // only with UseData
  const bool FUseData;
  const bool FFreeDataObjects;
  int32_t FCount = 0;
  int32_t FCapacity = 0;
  int32_t FGeneration = 0;
};

class TnxWriteableList : public TnxBaseList {
public:
  // A negative InitialCapacity counts as 0. FreeDataObjects takes effect
  // only with UseData; the data pointers are then TnxObjects owned by the
  // list, passed in as TnxObject* (see AddWithObject).
  explicit TnxWriteableList(int32_t initialCapacity = 0, bool useData = false,
                            bool freeDataObjects = false);
  ~TnxWriteableList() override;

  virtual int32_t Add(void* item) = 0;
  virtual int32_t AddWithData(void* item, void* data) = 0;
  // AddWithData for an object that the list may own.
  int32_t AddWithObject(void* item, TnxObject* data) {
    return AddWithData(item, static_cast<void*>(data));
  }

  // Frees the item's owned data object; the items behind move down.
  void Delete(int32_t index);
  // The item's former index, or -1 when it was not in the list.
  int32_t Remove(void* item);
  // Frees every owned data object (first to last); the capacity goes back
  // to the initial one.
  void Clear();
  // Below Count or above kMaxCapacity raises "List capacity out of bounds
  // (%d)". Running out of memory leaves the list as it was.
  void SetCapacity(int32_t newCapacity);
  // Adds 4 slots up to capacity 8, 16 up to 64, then a quarter.
  void Grow();
  void SetData(int32_t index, void* data);

protected:
  // Makes room at Index (0..Count) and stores Item and Data there.
  void InsertAt(int32_t index, void* item, void* data);
  // Frees one owned data object.
  virtual void FreeDataObject(void* data) noexcept;

private:
  int32_t FInitCapacity;
};

// Items in insertion order.
class TnxList : public TnxWriteableList {
public:
  using TnxWriteableList::TnxWriteableList;
  // <0, 0 or >0.
  using TCompare = std::function<int(void* item1, void* item2)>;

  int32_t IndexOf(void* item) const override;
  int32_t Add(void* item) override;
  int32_t AddWithData(void* item, void* data) override;
  // Index outside 0..Count raises "List index out of bounds (%d)".
  void Insert(int32_t index, void* item);
  void SetItem(int32_t index, void* item);
  // Quicksort (not stable), data pointers moving along; bumps Generation
  // when anything was exchanged (a lone item is exchanged with itself).
  void Sort(const TCompare& compare);

private:
  bool QuickSort(int32_t l, int32_t r, const TCompare& compare);
};

// Items ordered by Compare, without duplicates.
class TnxSortedList : public TnxWriteableList {
public:
  using TnxWriteableList::TnxWriteableList;

  // Orders items: -1, 0 or 1. The default orders the pointer values as
  // unsigned numbers.
  virtual int8_t Compare(void* item1, void* item2) const;
  // True when an equal item is there (Index is its position); otherwise
  // Index is where Item would be inserted.
  bool Find(void* item, int32_t& index) const;
  int32_t IndexOf(void* item) const override;
  // An item equal to one already in the list is not added: the existing
  // index is returned, and the existing item keeps its own data.
  int32_t Add(void* item) override;
  int32_t AddWithData(void* item, void* data) override;
};

// Owns a list and guards it with a lock. Add and Remove hold the write side
// only for the one list operation.
class TnxListSyncAccess : public TnxObject {
public:
  explicit TnxListSyncAccess(std::unique_ptr<TnxWriteableList> list)
      : FList(std::move(list)) {}

  virtual TnxWriteableList* BeginRead() { return BeginWrite(); }
  virtual void EndRead() { EndWrite(); }
  virtual TnxWriteableList* BeginWrite() = 0;
  virtual void EndWrite() = 0;

  void Add(void* item);
  // True when the item was in the list.
  bool Remove(void* item);

protected:
  // Frees the list ahead of the lock, which descendants free after it.
  void FreeList() noexcept { FList.reset(); }
  TnxWriteableList* List() const noexcept { return FList.get(); }

private:
  std::unique_ptr<TnxWriteableList> FList;
};

// Readers share the list, writers exclude (writer preference, re-entrant).
class TnxListPortal : public TnxListSyncAccess {
public:
  explicit TnxListPortal(std::unique_ptr<TnxWriteableList> list)
      : TnxListSyncAccess(std::move(list)) {}
  ~TnxListPortal() override {
    // Readers still inside go on using the list until they leave.
    FPortal.BeginWrite();
    FreeList();
  }

  TnxWriteableList* BeginRead() override {
    FPortal.BeginRead();
    return List();
  }
  void EndRead() override { FPortal.EndRead(); }
  TnxWriteableList* BeginWrite() override {
    FPortal.BeginWrite();
    return List();
  }
  void EndWrite() override { FPortal.EndWrite(); }

  // Test hook: see TnxInternalReadWritePortal::SetBlockHook.
  void SetBlockHook(std::function<void(bool writer)> hook) {
    FPortal.SetBlockHook(std::move(hook));
  }

private:
  TnxInternalReadWritePortal FPortal;
};

// Every access is exclusive.
class TnxListPadlock : public TnxListSyncAccess {
public:
  explicit TnxListPadlock(std::unique_ptr<TnxWriteableList> list)
      : TnxListSyncAccess(std::move(list)) {}
  ~TnxListPadlock() override { FreeList(); }

  TnxWriteableList* BeginWrite() override {
    FPadlock.Lock();
    return List();
  }
  void EndWrite() override { FPadlock.Unlock(); }

private:
  TnxPadlock FPadlock{false};
};

// Scope guards over a list guard: the list, typed as the caller made it,
// for as long as the scope lasts, on the read or the write side.
template <class TList, bool Write>
class TnxListAccessLock {
public:
  explicit TnxListAccessLock(TnxListSyncAccess& access)
      : FAccess(access),
        FList(static_cast<TList*>(Write ? access.BeginWrite() : access.BeginRead())) {}
  ~TnxListAccessLock() {
    if (Write)
      FAccess.EndWrite();
    else
      FAccess.EndRead();
  }
  TnxListAccessLock(const TnxListAccessLock&) = delete;
  TnxListAccessLock& operator=(const TnxListAccessLock&) = delete;
  TList* operator->() const noexcept { return FList; }
  TList& operator*() const noexcept { return *FList; }

private:
  TnxListSyncAccess& FAccess;
  TList* FList;
};

template <class TList = TnxWriteableList>
using TnxListReadLock = TnxListAccessLock<TList, false>;
template <class TList = TnxWriteableList>
using TnxListWriteLock = TnxListAccessLock<TList, true>;

// Sorted string lists with ordinal comparison (independent of the user's
// locale): case-sensitive by bytes, or with the ASCII letters folded.
class TnxFastStringList : public TStringList {
public:
  int CompareStrings(std::string_view s1, std::string_view s2) const override;
};

// Sorted and case-sensitive from the start.
class TnxFastStringListCS : public TnxFastStringList {
public:
  explicit TnxFastStringListCS(TDuplicates duplicates = dupIgnore);
  int CompareStrings(std::string_view s1, std::string_view s2) const override;
};

// Always folds the ASCII letters.
class TnxFastStringListIC : public TnxFastStringList {
public:
  int CompareStrings(std::string_view s1, std::string_view s2) const override;
};

}  // namespace nx
