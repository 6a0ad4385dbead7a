/*
 * Sorts records by index key in bounded memory, spilling to a run store what does not fit. Put
 * fills fixed-size slots; a full buffer is either allowed to grow or sorted and written out as a
 * run. The first read goes through PrepareReading, which closes the engine to further records and
 * settles the source: the sorted buffer when no run exists, otherwise merge cursors over the last
 * few runs. GetNext and Deliver draw from that one source and share its position, so each
 * continues where the other stopped.
 */
#include "nxseSortEngineMerge.h"

#include <algorithm>
#include <cstring>

#include "nxllBdeStrings.h"
#include "nxsrThreadContext.h"

namespace nx {

TnxMergeSortEngine::TnxMergeSortEngine(TnxBaseSortRunStore& store, const TnxIndexDescriptor& index,
                                       const TnxDataDictionary& dictionary)
    : TnxBaseSortEngine(store, index, dictionary) {
  // A record longer than the buffer still gets its one slot.
  FMaxRecordsPerRun = std::max<uint32_t>(1, RunBufferSize / FSlotLength);
  // Set before Reserve and the run record length, which both depend on it.
  FPrefixed = FKeyEngine->HasSortPrefix();
  Reserve(std::min(FMaxRecordsPerRun, FirstRecords));
  FRunRecordLength = uint32_t(FRecordLength) + (FPrefixed ? sizeof(TnxSortPrefix) : 0);
  FRecordBuffer.assign(std::max(FSlotLength, FRunRecordLength), 0);
  for (auto& copy : FCopies) copy.assign(FSlotLength, 0);
  for (auto& cursor : FMergeCursors) cursor.Current.assign(FRunRecordLength, 0);
}

TnxMergeSortEngine::~TnxMergeSortEngine() {
  for (int32_t run : FRuns) FStore.FreeRun(run);
}

std::unique_ptr<TnxBaseSortEngine> TnxMergeSortEngine::CreateInstance(
    TnxBaseSortRunStore& store, const TnxIndexDescriptor& index,
    const TnxDataDictionary& dictionary) {
  return std::make_unique<TnxMergeSortEngine>(store, index, dictionary);
}

void TnxMergeSortEngine::RaiseCode(TnxResult code) {
  throw EnxMergeSortEngineException::CreateByCode(code);
}

namespace {

// Byte k of a prefix, in its order: the words hold them most significant
// first.
inline uint8_t PrefixByte(const TnxSortPrefix& prefix, size_t k) noexcept {
  // Byte 9, for example, is Words[1] shifted right by 48: the second byte from the top of the
  // second word.
  return uint8_t(prefix.Words[k / 8] >> (56 - 8 * (k % 8)));
}

}  // namespace

// Distributes the entries by their prefix byte, one byte after the other,
// in place; a few entries, or entries with equal prefixes, are sorted by
// comparing. Bytes all entries share cost one counting pass.
void TnxMergeSortEngine::SortPrefixed(TPrefixed* first, TPrefixed* last, size_t byte,
                                      uint32_t& steps) {
  // Equal prefixes need not mean equal keys, so a tie is settled by the full compare. The step
  // count is passed by reference through the recursion, so the timeout check counts compares over
  // the whole sort and not per bucket.
  const auto before = [this, &steps](const TPrefixed& a, const TPrefixed& b) {
    if (++steps % 1000 == 0) nxCheckOperationTimeout();
    if (const auto order = a.Prefix <=> b.Prefix; order != 0) return order < 0;
    return Less(a.Slot, b.Slot);
  };
  constexpr size_t kFewEntries = 64;
  for (;;) {
    const size_t n = size_t(last - first);
    // Each recursion moves on at least one byte, so it ends at TnxSortPrefix::Bytes at the latest.
    if (n < kFewEntries || byte == TnxSortPrefix::Bytes) {
      std::sort(first, last, before);
      return;
    }
    nxCheckOperationTimeout();
    uint32_t counts[256] = {};
    for (const TPrefixed* p = first; p != last; ++p) ++counts[PrefixByte(p->Prefix, byte)];
    if (counts[PrefixByte(first->Prefix, byte)] == n) {
      ++byte;
      continue;
    }
    // Each bucket's next free place and its end; every swap puts one
    // entry in its bucket.
    TPrefixed* heads[256];
    TPrefixed* ends[256];
    TPrefixed* at = first;
    // With 3 entries of byte 0, none of byte 1 and 2 of byte 2, the heads start at 0, 3, 3 and the
    // ends are 3, 3, 5.
    for (size_t b = 0; b < 256; ++b) {
      heads[b] = at;
      at += counts[b];
      ends[b] = at;
    }
    for (size_t b = 0; b < 256; ++b) {
      // The entry swapped back from its home bucket is examined next, so the head of b moves only
      // when an entry that belongs there turns up. Buckets before b are already full, so home is
      // never below b.
      while (heads[b] != ends[b]) {
        const uint8_t home = PrefixByte(heads[b]->Prefix, byte);
        if (home == b)
          ++heads[b];
        else
          std::swap(*heads[b], *heads[home]++);
      }
    }
    // The heads have run up to their ends by now, so the bucket starts are worked out again from
    // the counts.
    at = first;
    for (size_t b = 0; b < 256; ++b) {
      if (counts[b] > 1) SortPrefixed(at, at + counts[b], byte + 1, steps);
      at += counts[b];
    }
    return;
  }
}

// Leaves in FSlotRefs[i] the slot of the i-th record in key order; the records stay where they
// are. FPrefixes ends in the same order, which SpillRun relies on when it pairs the two by index.
// std::sort is not stable, so records with equal keys come out in no set order.
void TnxMergeSortEngine::SortBuffer() {
  uint32_t steps = 0;
  if (FPrefixed) {
    for (uint32_t i = 0; i < FRecordsInBuffer; ++i)
      FPrefixes[i] = {FKeyEngine->RecordSortPrefix(Slot(i)), i};
    SortPrefixed(FPrefixes.data(), FPrefixes.data() + FRecordsInBuffer, 0, steps);
    for (uint32_t i = 0; i < FRecordsInBuffer; ++i) FSlotRefs[i] = FPrefixes[i].Slot;
    return;
  }
  for (uint32_t i = 0; i < FRecordsInBuffer; ++i) FSlotRefs[i] = i;
  std::sort(FSlotRefs.begin(), FSlotRefs.begin() + FRecordsInBuffer,
            [this, &steps](uint32_t a, uint32_t b) {
              if (++steps % 1000 == 0) nxCheckOperationTimeout();
              return Less(a, b);
            });
}

// Needs at least one record in the buffer, since the rewind is tied to the last one. When the
// store fails, the run is freed and the records stay counted, so a later call can sort and write
// them again. A run enters FRuns only when complete, which keeps the destructor from freeing a
// failed one twice.
TnxResult TnxMergeSortEngine::SpillRun() {
  SortBuffer();
  const int32_t run = FStore.CreateRun();
  for (uint32_t i = 0; i < FRecordsInBuffer; ++i) {
    const uint8_t* record = Slot(FSlotRefs[i]);
    if (FPrefixed) {
      std::memcpy(FRecordBuffer.data(), record, size_t(FRecordLength));
      std::memcpy(FRecordBuffer.data() + FRecordLength, &FPrefixes[i].Prefix,
                  sizeof(TnxSortPrefix));
      record = FRecordBuffer.data();
    }
    TnxResult result = FStore.Append(run, record, FRunRecordLength);
    // Rewound, a run complete keeps no block in memory until it is merged.
    if (result == 0 && i + 1 == FRecordsInBuffer) result = FStore.Rewind(run);
    if (result != 0) {
      FStore.FreeRun(run);
      return result;
    }
  }
  FRuns.push_back(run);
  FRecordsInBuffer = 0;
  return 0;
}

// Ignored once the first record is in; a budget below RunBufferSize is raised to it.
void TnxMergeSortEngine::SetMemoryBudget(size_t bytes) {
  if (FState == stNew) FMemoryBudget = std::max<size_t>(bytes, RunBufferSize);
}

bool TnxMergeSortEngine::GrowBuffer() {
  // Only the limit is raised here; Put allocates. With 64-byte slots and no prefixes the limit
  // starts at 16384 records. Doubled, it needs 32768 * 68 = 2228224 bytes, which a budget of
  // 4194304 allows; the next doubling needs 4456448 and is refused, so the buffer is spilled.
  const size_t records = size_t(FMaxRecordsPerRun) * 2;
  // The slot, its reference and its prefix.
  const size_t perRecord = FSlotLength + sizeof(uint32_t) + (FPrefixed ? sizeof(TPrefixed) : 0);
  if (!FRuns.empty() || records > UINT32_MAX || records * perRecord > FMemoryBudget) return false;
  FMaxRecordsPerRun = uint32_t(records);
  return true;
}

// Growing keeps the records already stored, because they are found by slot number; pointers
// obtained from Slot before the call are no longer valid.
void TnxMergeSortEngine::Reserve(uint32_t records) {
  FRunBuffer.resize(size_t(records) * FSlotLength);
  FSlotRefs.resize(records);
  if (FPrefixed) FPrefixes.resize(records);
  FCapacity = records;
}

TnxResult TnxMergeSortEngine::Put(const void* record) {
  if (FState == stReading) return DBIERR_NOTSUPPORTED;
  FState = stFilling;
  // If the spill fails, the new record is not taken and the counts stay as they were.
  if (FRecordsInBuffer == FMaxRecordsPerRun && !GrowBuffer()) {
    const TnxResult result = SpillRun();
    if (result != 0) return result;
    FFillOffset = 0;
  }
  // With a limit of 100 records the capacity goes from 64 to 100, not to 128.
  if (FRecordsInBuffer == FCapacity) Reserve(std::min(FMaxRecordsPerRun, FCapacity * 2));
  std::memcpy(FRunBuffer.data() + FFillOffset, record, size_t(FRecordLength));
  FFillOffset += FSlotLength;
  ++FRecordsInBuffer;
  ++FTotalRecords;
  return 0;
}

const void* TnxMergeSortEngine::Hand(void** record, bool copying, const uint8_t* current) {
  if (copying) {
    std::memcpy(*record, current, size_t(FRecordLength));
    return *record;
  }
  if (record != nullptr) *record = const_cast<uint8_t*>(current);
  return current;
}

void TnxMergeSortEngine::OpenMergeCursors() {
  FMergeCursorCount = 0;
  // The run numbers are copied first because Advance may remove a run from FRuns, which would
  // break a loop over the list itself.
  std::vector<int32_t> first;
  for (int32_t run : FRuns) {
    if (first.size() == MergeFanIn) break;
    first.push_back(run);
  }
  for (int32_t run : first) {
    TCursor& cursor = FMergeCursors[FMergeCursorCount];
    cursor.Run = run;
    TnxResult result = FStore.Rewind(run);
    if (result == 0) result = FetchNext(cursor);
    if (result != 0 && result != DBIERR_EOF) RaiseCode(result);
    // Counted before Advance is called, as Advance takes an exhausted cursor off the count. The
    // next run then reuses its place.
    ++FMergeCursorCount;
    // An empty run takes no part.
    if (result == DBIERR_EOF) Advance(uint16_t(FMergeCursorCount - 1));
  }
}

TnxResult TnxMergeSortEngine::FetchNext(TCursor& cursor) {
  const TnxResult result = FStore.Next(cursor.Run, cursor.Current.data(), FRunRecordLength);
  if (result == 0 && FPrefixed)
    std::memcpy(&cursor.Prefix, cursor.Current.data() + FRecordLength, sizeof(TnxSortPrefix));
  return result;
}

// Needs an open cursor: with none it still returns 0. Ties go to the lower index.
uint16_t TnxMergeSortEngine::Smallest() {
  uint16_t smallest = 0;
  for (uint16_t i = 1; i < FMergeCursorCount; ++i)
    if (CursorBefore(FMergeCursors[i], FMergeCursors[smallest])) smallest = i;
  return smallest;
}

uint16_t TnxMergeSortEngine::FindSmallest(uint8_t* target) {
  const uint16_t smallest = Smallest();
  std::memcpy(target, FMergeCursors[smallest].Current.data(), size_t(FRecordLength));
  return smallest;
}

// Overwrites the cursor's current record, so the caller must have copied or written that record
// first. At the end of a run the run is freed and the last open cursor takes its place, after
// which the same index may stand for another run.
void TnxMergeSortEngine::Advance(uint16_t index) {
  TCursor& cursor = FMergeCursors[index];
  const TnxResult result = FetchNext(cursor);
  if (result == 0) return;
  if (result != DBIERR_EOF) RaiseCode(result);
  FRuns.remove(cursor.Run);
  FStore.FreeRun(cursor.Run);
  --FMergeCursorCount;
  if (index != FMergeCursorCount) std::swap(cursor, FMergeCursors[FMergeCursorCount]);
  FMergeCursors[FMergeCursorCount].Run = -1;
}

void TnxMergeSortEngine::NextMerged(uint8_t* target) { Advance(FindSmallest(target)); }

TnxResult TnxMergeSortEngine::PrepareReading() {
  if (FState == stReading) return 0;
  // Places the position at the end of the buffer. After a spill empties the buffer, GetNext
  // therefore reports the end once the merge cursors run out.
  FReadPosition = FRecordsInBuffer;
  if (FTotalRecords == 0) {
    FState = stReading;
    return DBIERR_EOF;
  }
  if (FRuns.empty()) {
    SortBuffer();
  } else if (FRecordsInBuffer > 0) {
    const TnxResult result = SpillRun();
    if (result != 0) return result;
  }
  FState = stReading;
  if (FRuns.empty()) {
    FReadPosition = 0;
    return 0;
  }
  // Each pass replaces five runs by one: 12 runs become 8, then 4, which the final merge reads
  // directly.
  while (FRuns.size() > MergeFanIn) {
    OpenMergeCursors();
    const int32_t output = FStore.CreateRun();
    // Listed before it is filled, so the destructor frees it if an error is raised during the
    // merge.
    FRuns.push_back(output);
    uint32_t merged = 0;
    while (FMergeCursorCount > 0) {
      if (merged++ % 1000 == 0) nxCheckOperationTimeout();
      // Written as it was read, its prefix with it.
      const uint16_t from = Smallest();
      const TnxResult result =
          FStore.Append(output, FMergeCursors[from].Current.data(), FRunRecordLength);
      if (result != 0) RaiseCode(result);
      Advance(from);
    }
    if (const TnxResult result = FStore.Rewind(output); result != 0) RaiseCode(result);
  }
  OpenMergeCursors();
  return 0;
}

TnxResult TnxMergeSortEngine::GetNext(void* record) {
  if (FState != stReading) {
    const TnxResult result = PrepareReading();
    if (result != 0) return result;
  }
  if (FMergeCursorCount > 0) {
    // A null record still consumes one; the engine's own buffer takes the bytes.
    NextMerged(record != nullptr ? static_cast<uint8_t*>(record) : FRecordBuffer.data());
    return 0;
  }
  if (FReadPosition >= FRecordsInBuffer) return DBIERR_EOF;
  if (record != nullptr)
    std::memcpy(record, Slot(FSlotRefs[FReadPosition]), size_t(FRecordLength));
  ++FReadPosition;
  return 0;
}

bool TnxMergeSortEngine::ForEachRemaining(void** record, uint8_t* keyChanged, intptr_t value,
                                          TCallback callback, void* userData) {
  return Deliver(record, keyChanged, false, value, callback, userData);
}

bool TnxMergeSortEngine::ForEachInNextGroup(void** record, intptr_t value, TCallback callback,
                                            void* userData) {
  return Deliver(record, nullptr, true, value, callback, userData);
}

bool TnxMergeSortEngine::Deliver(void** record, uint8_t* keyChanged, bool oneGroup,
                                 intptr_t value, TCallback callback, void* userData) {
  if (PrepareReading() != 0) return false;
  const bool merging = FMergeCursorCount > 0;
  // Decided once, before the loop: without copying, Hand sets *record to engine memory, which a
  // later test would mistake for a caller's buffer.
  const bool copying = record != nullptr && *record != nullptr;
  bool delivered = false;
  const uint8_t* previous = nullptr;
  size_t copy = 0;
  for (;;) {
    const uint8_t* current;
    bool changed;
    if (merging) {
      if (FMergeCursorCount == 0) break;
      uint8_t* target = FCopies[copy].data();
      // Looked at before it is taken: a group ends without consuming the
      // next group's first record.
      const uint16_t from = FindSmallest(target);
      // The two copies alternate so that the previous record is still intact while the next is
      // written beside it.
      changed = previous == nullptr || Compare(previous, target) != 0;
      if (oneGroup && previous != nullptr && changed) break;
      Advance(from);
      copy ^= 1;
      current = target;
    } else {
      if (FReadPosition >= FRecordsInBuffer) break;
      current = Slot(FSlotRefs[FReadPosition]);
      // The loop over all records compares with the slot before, even if an earlier call delivered
      // it; the group loop starts with no previous record, so its first one opens a group.
      const uint8_t* before = oneGroup ? previous
                              : FReadPosition == 0 ? nullptr
                                                   : Slot(FSlotRefs[FReadPosition - 1]);
      changed = before == nullptr || Compare(before, current) != 0;
      if (oneGroup && previous != nullptr && changed) break;
      ++FReadPosition;
    }
    previous = current;
    if (keyChanged != nullptr) *keyChanged = changed ? 255 : 0;
    delivered = true;
    // A callback result of 1 stops the loop with the record already consumed, and gives the same
    // false as having nothing to deliver.
    if (callback(userData, value, Hand(record, copying, current), 0, 0) == 1) return false;
  }
  return delivered;
}

}  // namespace nx
