/*
 * Keeps numbered, variable-length segments inside one block. Segments grow up from FDataStart,
 * while a directory of 2-byte entries grows down from the block's end and maps each segment number
 * to an offset. Freeing only marks an entry and counts its bytes as reclaimable; Compact later
 * closes the gaps in a scratch copy, keeping the numbers of live segments. Each operation starts
 * from ReadLayout, which checks the block's bookkeeping, and changes end in Report, which passes
 * the new free space on. AllocSegment and ResizeSegment may move segments, so earlier data
 * pointers into the block are then stale.
 */
#include "nxseBlockHeapEngineNonfragmenting.h"

#include <algorithm>
#include <cstring>

#include "nxsrBlockPool.h"

namespace nx {

namespace {

// Segments start at multiples of 4, which leaves the two low bits of a directory entry free for
// its state.
constexpr uint32_t RoundUp4(uint32_t value) noexcept { return (value + 3) & ~uint32_t(3); }

inline uint32_t Word(const uint8_t* block, uint32_t offset) noexcept {
  return nxGetU16(block + offset);
}
inline void Put(uint8_t* block, uint32_t offset, uint32_t value) noexcept {
  nxPutU16(block + offset, uint16_t(value));
}

// State in an entry's low two bits. Live and deleted entries keep the segment's offset above them,
// a free slot the number of the next free slot; the value 3 counts as damage.
constexpr uint32_t kLive = 0;
constexpr uint32_t kDeleted = 1;
constexpr uint32_t kFreeSlot = 2;

}  // namespace

// Rounding leaves at least 4 bytes between startOffset and the first segment; the count of live
// segments is kept there. A startOffset of 16 gives FDataStart 20 and the count at 16.
TnxNonfragmentingBlockHeapEngine::TnxNonfragmentingBlockHeapEngine(
    TnxBaseBlockHeapDescriptor* descriptor, uint16_t startOffset, uint32_t usableBlockSize)
    : TnxBaseBlockHeapEngine(descriptor, startOffset, usableBlockSize),
      FDataStart(uint16_t((startOffset + 7u) & ~3u)) {
  // Offsets are stored in 16 bits, so 65536 is the largest block they can address.
  if (usableBlockSize % 2 != 0 || usableBlockSize > 65536 ||
      usableBlockSize < uint32_t(FDataStart) + 16)
    throw EnxNonfragmentingBlockHeapEngineException::CreateByCodeFmt(
        DBIERR_INVALIDDESC, "Block size %d cannot hold a block heap", int32_t(usableBlockSize));
  // The free area of an empty block: 8 bytes at the end for three counters and the free-area word,
  // 2 for the segment's length and 2 for its directory entry. 4096 usable bytes with FDataStart 20
  // give 4064.
  LargestSegment = uint16_t(usableBlockSize - FDataStart - 12);
  while (nxBlockSizeOfCode(FScratchCode) < usableBlockSize) ++FScratchCode;
}

TnxNonfragmentingBlockHeapEngine::~TnxNonfragmentingBlockHeapEngine() {
  // The scratch buffer is allocated by the first compaction that needs it, so there may be none.
  if (FScratch) nxFreeBlockBuffer(FScratchCode, FScratch);
}

void TnxNonfragmentingBlockHeapEngine::RaiseDamaged(const uint8_t* block) const {
  throw EnxNonfragmentingBlockHeapEngineException::CreateByCodeFmt(
      DBIERR_FILECORRUPT, "The block heap of block %d is damaged", int32_t(nxGetU32(block + 4)));
}

void TnxNonfragmentingBlockHeapEngine::RaiseBadNumber(uint32_t k) {
  throw EnxNonfragmentingBlockHeapEngineException::CreateByCodeFmt(
      nxeBadSegmentNumber, "invalid segment number (%d)", int32_t(k));
}

// Entries count down from the end: entry 1 lies at UsableBlockSize - 8, entry 2 at - 10. Callers
// must keep k between 1 and the directory's count.
uint32_t TnxNonfragmentingBlockHeapEngine::Entry(const uint8_t* block, uint32_t k) const noexcept {
  return Word(block, UsableBlockSize - 6 - 2 * k);
}

void TnxNonfragmentingBlockHeapEngine::SetEntry(uint8_t* block, uint32_t k,
                                                uint32_t value) const noexcept {
  Put(block, UsableBlockSize - 6 - 2 * k, value);
}

TnxNonfragmentingBlockHeapEngine::TLayout TnxNonfragmentingBlockHeapEngine::ReadLayout(
    const uint8_t* block) const {
  const uint32_t u = UsableBlockSize;
  TLayout layout{};
  layout.Count = Word(block, u - 2);
  // The directory may not reach into the segments' start.
  if (u - 8 < FDataStart + 2 * layout.Count) RaiseDamaged(block);
  // The word with the free area's offset sits right below the last entry, where the next entry
  // would go, so it moves whenever the count changes.
  layout.Word = u - 8 - 2 * layout.Count;
  layout.Reclaimable = Word(block, u - 6);
  if (layout.Reclaimable > u - FDataStart) RaiseDamaged(block);
  // An offset of 0 means that there is no free area.
  const uint32_t f = Word(block, layout.Word);
  if (f != 0) {
    // The free area runs from its start up to the word.
    if (f % 4 != 0 || f < FDataStart || f + 4 > layout.Word ||
        Word(block, f) != layout.Word - f - 4)
      RaiseDamaged(block);
    layout.FreeOffset = f;
    // Leaves out 4 bytes: 2 for a segment's length field and 2 for one more directory entry. A
    // segment of FreeSize bytes thus fits even if it needs a new entry.
    layout.FreeSize = layout.Word - f - 4;
  }
  return layout;
}

// Turns a segment number into the offset of its length field; the data begins 2 bytes later.
// Deleted segments raise with the caller's text, free slots count as bad numbers, and a segment
// reaching past the free-area word is damage.
uint32_t TnxNonfragmentingBlockHeapEngine::LiveOffset(const uint8_t* block, const TLayout& layout,
                                                      uint32_t k, const char* deletedText,
                                                      uint16_t& length) const {
  if (k == 0 || k > layout.Count) RaiseBadNumber(k);
  const uint32_t entry = Entry(block, k);
  switch (entry & 3) {
    case kLive:
      break;
    case kDeleted:
      throw EnxNonfragmentingBlockHeapEngineException::CreateByCodeFmt(nxeSegmentDeleted,
                                                                       deletedText, int32_t(k));
    case kFreeSlot:
      RaiseBadNumber(k);
    default:
      RaiseDamaged(block);
  }
  if (entry < FDataStart || entry + 2 > layout.Word) RaiseDamaged(block);
  length = uint16_t(Word(block, entry));
  if (entry + 2 + length > layout.Word) RaiseDamaged(block);
  return entry;
}

// Holds back up to 8 reclaimable bytes from what the base class is told: 20 are passed on as 12,
// and 5 as 0. GetFreeSpace uses the same rule, and the two must agree.
void TnxNonfragmentingBlockHeapEngine::NotifyFreeSpaceChanged(uint8_t* block, uint16_t liveCount,
                                                              uint16_t freeArea,
                                                              uint16_t reclaimable) {
  TnxBaseBlockHeapEngine::NotifyFreeSpaceChanged(
      block, liveCount, freeArea, uint16_t(reclaimable - std::min<uint16_t>(8, reclaimable)));
}

void TnxNonfragmentingBlockHeapEngine::Report(uint8_t* block) {
  // Read again from the block, so callers must have finished their changes; a layout that does not
  // add up raises here.
  const TLayout layout = ReadLayout(block);
  NotifyFreeSpaceChanged(block, uint16_t(Word(block, FDataStart - 4u)),
                         uint16_t(layout.FreeSize), uint16_t(layout.Reclaimable));
}

void TnxNonfragmentingBlockHeapEngine::InitBlock(uint8_t* block) {
  const uint32_t u = UsableBlockSize;
  Put(block, u - 2, 0);
  Put(block, u - 4, 0);
  Put(block, u - 6, 0);
  Put(block, u - 8, FDataStart);
  // The free area's stored size must equal the word's offset less its own start less 4, as
  // ReadLayout checks: with 4096 usable bytes and FDataStart 20, 4088 - 20 - 4 = 4064.
  Put(block, FDataStart, u - FDataStart - 12);
  Put(block, FDataStart - 4u, 0);
}

// Rebuilds the block with its live segments packed from FDataStart. Segment k, if not 0, gets
// newSize on the way. Dead entries at the directory's end are dropped, while those between live
// ones stay as free slots so that live numbers do not change. Returns false, with the block
// untouched, when the resized segment does not fit.
bool TnxNonfragmentingBlockHeapEngine::Compact(uint8_t* block, uint32_t k, uint16_t newSize) {
  const uint32_t u = UsableBlockSize;
  const TLayout old = ReadLayout(block);
  uint32_t count = old.Count;
  while (count > 0 && (Entry(block, count) & 3) != kLive) --count;
  if (count == 0) {
    InitBlock(block);
    return k == 0;
  }
  if (!FScratch) FScratch = nxAllocBlockBuffer(FScratchCode);
  uint8_t* scratch = FScratch;
  std::memset(scratch, 0, u);
  // Brings the block's header and the live count along; the count stays right because compacting
  // neither adds nor removes live segments.
  std::memcpy(scratch, block, FDataStart);
  const uint32_t word = u - 8 - 2 * count;
  uint32_t pos = FDataStart;
  for (uint32_t j = 1; j <= count; ++j) {
    const uint32_t entry = Entry(block, j);
    if ((entry & 3) == kFreeSlot || (entry & 3) == kDeleted) {
      SetEntry(scratch, j, kFreeSlot);
      continue;
    }
    if ((entry & 3) != kLive) RaiseDamaged(block);
    uint16_t length = 0;
    const uint32_t offset = LiveOffset(block, old, j, "segment deleted (%d)", length);
    const uint32_t size = j == k ? newSize : length;
    // Copying stops before the directory: a grown segment that cannot fit
    // leaves the block as it was; sound live data always fits.
    if (pos + 2 + size > word) {
      if (k != 0) return false;
      RaiseDamaged(block);
    }
    Put(scratch, pos, size);
    // The smaller size bounds the copy; the added bytes of a grown segment stay zero from the
    // memset.
    std::memcpy(scratch + pos + 2, block + offset + 2, std::min<uint32_t>(length, size));
    SetEntry(scratch, j, pos);
    pos += RoundUp4(size + 2);
  }
  // Signed, because rounding up the last segment can put pos past the word. A rest of 6 bytes or
  // less is not kept as a free area.
  if (int64_t(pos) + 6 < int64_t(word) && int64_t(word) - int64_t(pos) - 2 > 4) {
    Put(scratch, pos, word - pos - 4);
    Put(scratch, word, pos);
  } else {
    Put(scratch, word, 0);
  }
  // Runs downwards so that the list starts at the lowest free slot. With slots 2 and 5 free, 5
  // gets 2 (no next), 2 gets (5 << 2) | 2 = 22, and the head is 2.
  uint32_t next = 0;
  for (uint32_t j = count; j >= 1; --j)
    if (Entry(scratch, j) == kFreeSlot) {
      SetEntry(scratch, j, (next << 2) | kFreeSlot);
      next = j;
    }
  Put(scratch, u - 2, count);
  Put(scratch, u - 4, next);
  // Nothing is left to reclaim, since the gaps are closed.
  Put(scratch, u - 6, 0);
  std::memcpy(block, scratch, u);
  return true;
}

// Returns the segment's data area and its number, or null with segment 0 when there is no room.
// Space comes from the free area; the block is compacted only if that is too small and the
// reclaimable bytes could make up the difference.
uint8_t* TnxNonfragmentingBlockHeapEngine::AllocSegment(uint8_t* block, uint16_t size,
                                                        uint16_t& segment) {
  segment = 0;
  if (size > LargestSegment) return nullptr;
  const uint32_t a = size;
  const uint32_t r = RoundUp4(a + 2);
  TLayout layout = ReadLayout(block);
  bool compacted = false;
  if (layout.FreeOffset == 0) {
    if (layout.Reclaimable < r) return nullptr;
    compacted = Compact(block, 0, 0);
    layout = ReadLayout(block);
  } else if (layout.FreeSize < a) {
    if (layout.FreeSize + layout.Reclaimable < a) return nullptr;
    compacted = Compact(block, 0, 0);
    layout = ReadLayout(block);
  }
  if (layout.FreeOffset == 0 || layout.FreeSize < a) {
    // A compaction changed what the owner was told.
    if (compacted) Report(block);
    return nullptr;
  }
  const uint32_t u = UsableBlockSize;
  const uint32_t head = Word(block, u - 4);
  uint32_t next = 0;
  if (head != 0) {
    // The list's head and its successor come from the block, so both are checked before the first
    // change.
    if (head > layout.Count || (Entry(block, head) & 3) != kFreeSlot) RaiseDamaged(block);
    next = Entry(block, head) >> 2;
    if (next > layout.Count) RaiseDamaged(block);
  } else if (layout.Count >= 65535) {
    return nullptr;
  }
  const uint32_t f = layout.FreeOffset;
  const uint32_t z = layout.FreeSize;
  // The free area may be smaller than r and still hold the segment: the rounding bytes of the last
  // segment may run into the directory, as nothing is stored in them.
  const uint32_t remainder = z > r ? z - r : 0;
  const uint32_t remainderOffset = f + r;
  const uint32_t live = Word(block, FDataStart - 4u);
  if (live >= 65535) RaiseDamaged(block);
  Put(block, f, a);
  uint32_t k;
  if (head != 0) {
    k = head;
    Put(block, u - 4, next);
    SetEntry(block, k, f);
    // The directory keeps its size, so the free area only loses r bytes: 10 data bytes take 12,
    // and 4064 becomes 4052.
    if (remainder > 0) {
      Put(block, remainderOffset, remainder);
      Put(block, layout.Word, remainderOffset);
    } else {
      Put(block, layout.Word, 0);
    }
  } else {
    // The old free-area word, which holds f, becomes the new entry.
    k = layout.Count + 1;
    Put(block, u - 2, k);
    // The directory grew by one entry, so the word moves down 2 bytes and the new free area is 2
    // bytes smaller as well.
    const uint32_t word = layout.Word - 2;
    if (remainder > 2) {
      Put(block, remainderOffset, remainder - 2);
      Put(block, word, remainderOffset);
    } else {
      if (remainder > 0) Put(block, remainderOffset, 0);
      Put(block, word, 0);
    }
  }
  // Written after the segment and its entry; Report below reads this count back from the block.
  Put(block, FDataStart - 4u, live + 1);
  segment = uint16_t(k);
  Report(block);
  return block + f + 2;
}

void TnxNonfragmentingBlockHeapEngine::FreeSegment(uint8_t* block, uint16_t segment) {
  const TLayout layout = ReadLayout(block);
  uint16_t length = 0;
  const uint32_t offset = LiveOffset(block, layout, segment, "segment already deleted (%d)", length);
  uint32_t t = RoundUp4(length + 2u);
  // The rounding bytes of the last segment may belong to the directory and must not be counted. A
  // length of 4 at offset 4076 rounds to 8, but with the word at 4082 only 4 of them are counted.
  if (offset + t > layout.Word) t -= 4;
  const uint32_t reclaimable = layout.Reclaimable + t;
  const uint32_t live = Word(block, FDataStart - 4u);
  // A live segment was just found, so a live count of 0 contradicts the directory.
  if (reclaimable > 0xFFFF || live == 0) RaiseDamaged(block);
  Put(block, UsableBlockSize - 6, reclaimable);
  // The offset stays in the entry under the deleted mark, so freeing the segment again raises. The
  // number is not given out again before Compact turns the entry into a free slot or drops it.
  SetEntry(block, segment, offset | kDeleted);
  Put(block, FDataStart - 4u, live - 1);
  Report(block);
}

uint8_t* TnxNonfragmentingBlockHeapEngine::GetSegment(uint8_t* block, uint16_t segment,
                                                      uint16_t& length) const {
  const TLayout layout = ReadLayout(block);
  return block + LiveOffset(block, layout, segment, "segment deleted (%d)", length) + 2;
}

// Steps to the next live segment after the given number; start with 0. At the end it returns null
// and sets segment one past the directory, where PriorSegment can start back.
uint8_t* TnxNonfragmentingBlockHeapEngine::NextSegment(uint8_t* block, uint32_t& segment,
                                                       uint16_t& length) const {
  const TLayout layout = ReadLayout(block);
  while (segment < layout.Count) {
    ++segment;
    if ((Entry(block, segment) & 3) == kLive)
      return block + LiveOffset(block, layout, segment, "segment deleted (%d)", length) + 2;
  }
  segment = layout.Count + 1;
  return nullptr;
}

uint8_t* TnxNonfragmentingBlockHeapEngine::PriorSegment(uint8_t* block, uint32_t& segment,
                                                        uint16_t& length) const {
  const TLayout layout = ReadLayout(block);
  // A number beyond the directory, for instance after compaction shortened it, is pulled back to
  // one past its end; the walk stops at 0.
  if (segment > layout.Count) segment = layout.Count + 1;
  while (segment > 0) {
    --segment;
    if (segment > 0 && (Entry(block, segment) & 3) == kLive)
      return block + LiveOffset(block, layout, segment, "segment deleted (%d)", length) + 2;
  }
  return nullptr;
}

uint32_t TnxNonfragmentingBlockHeapEngine::GetFreeSpace(const uint8_t* block) const {
  const TLayout layout = ReadLayout(block);
  // 100 free and 20 reclaimable bytes give 112.
  return layout.FreeSize + layout.Reclaimable - std::min<uint32_t>(8, layout.Reclaimable);
}

// Tries the cheapest way first: in place, into the free area right behind, a move to the free
// area, then compaction. Returns null with the block unchanged if none works. Use the returned
// pointer, as the data may have moved; bytes gained without compaction are not cleared.
uint8_t* TnxNonfragmentingBlockHeapEngine::ResizeSegment(uint8_t* block, uint16_t segment,
                                                         uint16_t newSize) {
  TLayout layout = ReadLayout(block);
  uint16_t length = 0;
  uint32_t offset = LiveOffset(block, layout, segment, "segment deleted (%d)", length);
  if (newSize > LargestSegment) return nullptr;
  const uint32_t h = newSize;
  const uint32_t full = RoundUp4(length + 2u);
  // The last segment before the directory may reach past the word.
  const bool last = offset + full > layout.Word;
  const uint32_t g = last ? layout.Word - offset : full;
  const uint32_t r = RoundUp4(h + 2);
  if (h < length) {
    // Whole 4-byte units are given back: shrinking from 30 to 10 bytes goes from 32 to 12 and
    // reclaims 20, while 10 to 9 reclaims nothing.
    const uint32_t gDown = g & ~uint32_t(3);
    if (r < gDown) {
      const uint32_t reclaimable = layout.Reclaimable + gDown - r;
      if (reclaimable > 0xFFFF) RaiseDamaged(block);
      Put(block, UsableBlockSize - 6, reclaimable);
    }
    Put(block, offset, h);
  } else if (h > length) {
    // The new size fits the rounded space the segment already has, as with 7 growing to 10 in 12
    // bytes, or for the last segment the bytes up to the word.
    if (r == g || (last && layout.Word >= offset + h + 2)) {
      Put(block, offset, h);
    } else {
      // The most that compaction could gather, counting the segment's own space and the 2 bytes of
      // the free area's length field. Less than r cannot succeed by any way below.
      const uint32_t room =
          layout.Reclaimable + g + (layout.FreeOffset != 0 ? layout.FreeSize + 2 : 0);
      if (room < r) return nullptr;
      const uint32_t f = layout.FreeOffset;
      const uint32_t z = layout.FreeSize;
      if (f != 0 && f == offset + g && z + g + 2 >= r) {
        // Grows into the free area behind it.
        const int64_t rest = int64_t(z) + g - r;
        if (rest > 0) {
          Put(block, f + r - g, uint32_t(rest));
          Put(block, layout.Word, f + r - g);
        } else {
          Put(block, layout.Word, 0);
        }
        Put(block, offset, h);
      } else if (f != 0 && z >= r) {
        // Moves to the free area; its old place becomes reclaimable.
        const uint32_t reclaimable = layout.Reclaimable + g;
        if (reclaimable > 0xFFFF) RaiseDamaged(block);
        // Copied before the entry is switched and before the new free area's size is written
        // behind it. The old length comes along and is replaced by h below.
        std::memmove(block + f, block + offset, g);
        SetEntry(block, segment, f);
        Put(block, UsableBlockSize - 6, reclaimable);
        Put(block, f + r, z - r);
        Put(block, layout.Word, f + r);
        Put(block, f, h);
        offset = f;
      } else {
        if (!Compact(block, segment, newSize)) return nullptr;
        // Compaction moved segments and may have shortened the directory, so the earlier layout
        // and offset no longer hold.
        layout = ReadLayout(block);
        offset = LiveOffset(block, layout, segment, "segment deleted (%d)", length);
      }
    }
  }
  Report(block);
  return block + offset + 2;
}

// Registered under the default engine name; unregistering goes by the class.
void nxRegisterBlockHeapEngines() {
  TnxBaseSubEngine::RegisterEngine<TnxNonfragmentingBlockHeapEngine>(nxDefaultEngineName);
}

void nxUnregisterBlockHeapEngines() noexcept {
  TnxBaseSubEngine::UnregisterEngine<TnxNonfragmentingBlockHeapEngine>();
}

}  // namespace nx
