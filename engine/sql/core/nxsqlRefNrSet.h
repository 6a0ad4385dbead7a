// Hash sets of 64-bit record references. A full-text search yields one set
// per word and combines them by AND, AND NOT and OR; the entries come from
// large blocks, so a set is emptied by dropping its blocks, not entry by
// entry.
#pragma once

#include <array>
#include <cstdint>

#include "nxllMemoryManager.h"

namespace nx {

inline constexpr uint32_t nxRefNrSetBuckets = 16381;  // a prime
inline constexpr int32_t nxRefNrPoolSlots = 1024;
inline constexpr size_t nxRefNrSlotSize = 16;
inline constexpr size_t nxRefNrBlockSize = 8 + nxRefNrPoolSlots * nxRefNrSlotSize;

// Hands out 16-byte slots from blocks of 1024; a block is freed only with
// the pool.
class TnxSqlRefNrPool {
public:
  TnxSqlRefNrPool() = default;
  ~TnxSqlRefNrPool();
  TnxSqlRefNrPool(const TnxSqlRefNrPool&) = delete;
  TnxSqlRefNrPool& operator=(const TnxSqlRefNrPool&) = delete;

  void* NewEntry();
  // Frees every block: the pool is as new.
  void Reset() noexcept;
  int64_t BlockCount() const noexcept { return FBlockCount; }

private:
  struct TBlock;
  TBlock* FCurrent = nullptr;
  int32_t FUsed = nxRefNrPoolSlots;  // so that the first request makes a block
  int64_t FBlockCount = 0;
};

class TnxSqlRefNrSet : public TnxObject {
public:
  // Called for every reference; answering false ends the walk.
  using TRefNrCallback = bool (*)(void* callbackData, void* data, uint32_t low, uint32_t high);

  TnxSqlRefNrSet();
  ~TnxSqlRefNrSet() override;
  TnxSqlRefNrSet(const TnxSqlRefNrSet&) = delete;
  TnxSqlRefNrSet& operator=(const TnxSqlRefNrSet&) = delete;

  // A reference already there is not added again; a new one heads its bucket.
  void Add(uint32_t low, uint32_t high);
  void Add(uint64_t ref) { Add(uint32_t(ref), uint32_t(ref >> 32)); }
  // Union with another set.
  void AddAll(const TnxSqlRefNrSet& other);
  void Clear();
  bool Contains(uint32_t low, uint32_t high) const noexcept;
  bool Contains(uint64_t ref) const noexcept { return Contains(uint32_t(ref), uint32_t(ref >> 32)); }
  // Bucket by bucket from bucket 0, each from its head. False when the
  // callback ended the walk.
  bool ForEach(void* data, TRefNrCallback callback, void* callbackData) const;
  // With removeContained, every reference the other set holds goes (AND NOT);
  // without it, every reference it does not hold (AND). Survivors keep their
  // order; removed entries stay in the pool until Clear.
  void Remove(const TnxSqlRefNrSet& other, bool removeContained);

  int64_t Count() const noexcept { return FCount; }
  static uint32_t BucketOf(uint32_t low, uint32_t high) noexcept {
    return uint32_t(((uint64_t(high) << 32) | low) % nxRefNrSetBuckets);
  }

private:
  struct TEntry {
    uint32_t Low;
    uint32_t High;
    TEntry* Next;
  };
  static_assert(sizeof(TEntry) <= nxRefNrSlotSize);

  std::array<TEntry*, nxRefNrSetBuckets> FBuckets{};
  TnxSqlRefNrPool FPool;
  int64_t FCount = 0;
};

}  // namespace nx
