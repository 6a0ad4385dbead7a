// The merge sort: records gather in a 1 MB buffer of 16-byte aligned
// slots; a full buffer is sorted by moving 4-byte slot numbers and written
// out as a run; at the end the runs are merged five at a time, the last
// merge read record by record. Everything that fits in the buffer is read
// straight from it; a caller's memory budget lets the buffer grow.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "nxsrSortEngineBase.h"

namespace nx {

NX_DECLARE_ENGINE_EXCEPTION(EnxMergeSortEngineException, EnxBaseSortEngineException)

class TnxMergeSortEngine : public TnxBaseSortEngine {
public:
  static constexpr uint32_t RunBufferSize = 1048576;
  static constexpr uint16_t MergeFanIn = 5;

  TnxMergeSortEngine(TnxBaseSortRunStore& store, const TnxIndexDescriptor& index,
                     const TnxDataDictionary& dictionary);
  ~TnxMergeSortEngine() override;

  // The registered class's way of making one.
  static std::unique_ptr<TnxBaseSortEngine> CreateInstance(TnxBaseSortRunStore& store,
                                                           const TnxIndexDescriptor& index,
                                                           const TnxDataDictionary& dictionary);

  TnxResult GetNext(void* record) override;
  // 12289 once reading has begun: the order already handed out cannot
  // take another record.
  TnxResult Put(const void* record) override;
  bool ForEachRemaining(void** record, uint8_t* keyChanged, intptr_t value, TCallback callback,
                        void* userData) override;
  bool ForEachInNextGroup(void** record, intptr_t value, TCallback callback,
                          void* userData) override;
  // The buffer then grows, doubling, while no run has been written and it
  // stays within Bytes: what fits is sorted once, in memory.
  void SetMemoryBudget(size_t bytes) override;

  uint32_t MaxRecordsPerRun() const noexcept { return FMaxRecordsPerRun; }
  int32_t TotalRecords() const noexcept { return FTotalRecords; }

private:
  enum : uint8_t { stNew = 0, stFilling = 1, stReading = 2 };

  uint8_t* Slot(uint32_t number) noexcept { return FRunBuffer.data() + size_t(number) * FSlotLength; }
  bool Less(uint32_t a, uint32_t b) { return Compare(Slot(a), Slot(b)) < 0; }
  int32_t Compare(const void* a, const void* b) { return FKeyEngine->CompareRecordKeys(a, b); }
  void SortBuffer();
  // Sorted buffer into a new run; 0 or the store's code.
  TnxResult SpillRun();
  TnxResult PrepareReading();
  void OpenMergeCursors();
  // The cursor holding the smallest current record.
  uint16_t Smallest();
  // The smallest current record into target; the cursor it came from.
  uint16_t FindSmallest(uint8_t* target);
  void Advance(uint16_t cursor);
  void NextMerged(uint8_t* target);
  [[noreturn]] void RaiseCode(TnxResult code);
  // Whether the full buffer grew instead of being spilled.
  bool GrowBuffer();
  // Where the loops hand a record: copied into the caller's buffer, or the
  // caller's pointer set to the engine's copy.
  const void* Hand(void** record, bool copying, const uint8_t* current);
  // The loops: every remaining record, or (oneGroup) those with the key
  // of the first one.
  bool Deliver(void** record, uint8_t* keyChanged, bool oneGroup, intptr_t value,
               TCallback callback, void* userData);

  // Current holds a run's record as written: the record, then its key's
  // prefix when the key engine gives them.
  struct TCursor {
    int32_t Run = -1;
    std::vector<uint8_t> Current;
    TnxSortPrefix Prefix;
  };
  // A record's slot beside its key's prefix: most compares of the sort
  // end at the prefixes, without reading the records.
  struct TPrefixed {
    TnxSortPrefix Prefix;
    uint32_t Slot = 0;
  };
  // Sorts the entries, which agree in their prefixes' bytes before Byte.
  void SortPrefixed(TPrefixed* first, TPrefixed* last, size_t byte, uint32_t& steps);

  // Whether cursor A's record comes before cursor B's.
  bool CursorBefore(const TCursor& a, const TCursor& b) {
    if (FPrefixed)
      if (const auto order = a.Prefix <=> b.Prefix; order != 0) return order < 0;
    return Compare(a.Current.data(), b.Current.data()) < 0;
  }
  // Fetches the cursor's next record; 0, 8706 or the store's code.
  TnxResult FetchNext(TCursor& cursor);

  std::vector<uint8_t> FRunBuffer;
  std::vector<uint32_t> FSlotRefs;
  // Filled only while a buffer is sorted, when the key engine gives
  // prefixes.
  std::vector<TPrefixed> FPrefixes;
  bool FPrefixed = false;
  // A run's records carry their prefixes, made once when the buffer is
  // sorted: merges read them instead of making them again.
  uint32_t FRunRecordLength = 0;
  uint32_t FFillOffset = 0;
  // Oldest first.
  std::list<int32_t> FRuns;
  uint32_t FMaxRecordsPerRun = 0;
  // Records the buffers hold now: they grow by doubling up to a run, so a
  // sort of a few records does not make (and clear) a whole run's buffers.
  uint32_t FCapacity = 0;
  static constexpr uint32_t FirstRecords = 64;
  void Reserve(uint32_t records);
  size_t FMemoryBudget = RunBufferSize;
  std::array<TCursor, MergeFanIn> FMergeCursors;
  uint16_t FMergeCursorCount = 0;
  // A slot's length, or a run record's when that is longer.
  std::vector<uint8_t> FRecordBuffer;
  // The loops' two alternating copies.
  std::array<std::vector<uint8_t>, 2> FCopies;
  uint32_t FRecordsInBuffer = 0;
  uint32_t FReadPosition = 0;
  uint8_t FState = stNew;
  int32_t FTotalRecords = 0;
};

}  // namespace nx
