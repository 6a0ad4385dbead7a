/*
 * Finds, creates and guards the structures in a database file's header block, and hands out and
 * takes back block numbers. Version 1 chains freed blocks through their own bytes and has fixed
 * section offsets; version 2 keeps a cache of free numbers in the header, spills it into map
 * blocks, and finds named sections through a directory. The factories load or initialise a header
 * and copy its values into FFile, which the access classes then rely on. Accesses for one owner's
 * sub-header pass allocation and freeing to the file header access, where the shared counters
 * live.
 */
#include "nxseHeaderAccess.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "nxllBdeStrings.h"
#include "nxsdDataDictionary.h"
#include "nxsrBlockPool.h"
#include "nxsrEncryptionEngineBase.h"
#include "nxsrThreadContext.h"

namespace nx {

namespace {

// Signatures are exactly four characters without a terminating zero, so they must be compared and
// copied by length, never as C strings.
constexpr char kDead[4] = {'D', 'E', 'A', 'D'};
constexpr char kMap[4] = {'F', 'B', 'M', 'H'};
constexpr char kOverflow[4] = {'C', 'H', 'O', 'F'};

// Free-block map block.
constexpr uint32_t kMapNext = 16;
// Capacity and count are 32-bit here, unlike the 16-bit pair at offsets 20 and 22 of an overflow
// block; the accessors must match the width.
constexpr uint32_t kMapCapacity = 20;
constexpr uint32_t kMapCount = 24;
constexpr uint32_t kMapEntries = 28;
// Sub-header overflow block.
constexpr uint32_t kOverflowNext = 16;
constexpr uint32_t kOverflowCapacity = 20;
constexpr uint32_t kOverflowCount = 22;
constexpr uint32_t kOverflowPairs = 24;
// SubHeaders section.
constexpr uint32_t kSectionOverflow = 248;
constexpr uint32_t kSectionCount = 252;

// Refill target of the free-number cache, and what freeing leaves there.
constexpr uint32_t kCacheRefill = 15;
// Keeping 5 numbers lets the next allocations go on without touching a map block, while the
// emptied slots let the next frees do the same. Spilling everything would make alternating
// allocations and frees hit the map again and again.
constexpr uint32_t kCacheKeep = 5;

struct TFixedSection {
  const char* Name;
  uint32_t Offset;
};
// Used by version 1, which has no directory: a section is its offset in the header block, matched
// by name without regard to case.
constexpr TFixedSection kFixedSections[] = {{"Encryption", 256}, {"Stream", 512},
                                            {"AutoInc", 768},    {"Record", 1024},
                                            {"Blob", 1280},      {"Indices", 1536}};

// Signed view of a stored word. It lets the end mark -1 of the free chains, and damaged negative
// numbers, be tested directly.
int32_t GetI32(const uint8_t* p) noexcept { return static_cast<int32_t>(nxGetU32(p)); }

bool HasSignature(const uint8_t* image, const char* signature) noexcept {
  return std::memcmp(image, signature, 4) == 0;
}

[[noreturn]] void RaiseCorruptStructure() {
  throw EnxFileHeaderAccessException::CreateByCode(DBIERR_HEADERCORRUPT);
}

[[noreturn]] void RaiseBadBlock(uint32_t number, const TnxBaseFile& file) {
  throw EnxFileHeaderAccessException::CreateByCodeFmt(
      DBIERR_FILECORRUPT, "Block %d is not a block in use of file \"%s\"",
      static_cast<int32_t>(number), file.FileName);
}

// A name field is a length byte followed by at most 31 characters, 32 bytes in all. A larger
// length byte is rejected before anything is copied.
std::string ReadName(const uint8_t* p, const TnxBaseFile& file) {
  if (p[0] > 31) nxRaiseHeaderCorrupt(file);
  return std::string(reinterpret_cast<const char*>(p + 1), p[0]);
}

// Shortens the caller's string itself, not just the stored copy, so the name kept in memory equals
// the one a later load will read back.
void WriteName(uint8_t* p, std::string& name) {
  if (name.size() > 31) name.resize(31);
  p[0] = static_cast<uint8_t>(name.size());
  std::memcpy(p + 1, name.data(), name.size());
}

std::string SignatureText(const uint8_t* image) {
  return std::string(reinterpret_cast<const char*>(image), 4);
}

// A sorted run of (owner, block) pairs: the SubHeaders section or an
// overflow block.
struct TPairs {
  // Points straight into a block image, so writes through it change the block. Count is merely a
  // copy: after Insert the caller has to store it back in the section or block.
  uint8_t* Data;
  uint32_t Count;
  uint32_t Capacity;

  int32_t Owner(uint32_t i) const noexcept { return GetI32(Data + 8 * i); }
  int32_t Block(uint32_t i) const noexcept { return GetI32(Data + 8 * i + 4); }
  // Needs a run with at least one pair, since Count - 1 would wrap around at zero. Callers test
  // Count first.
  int32_t LastOwner() const noexcept { return Owner(Count - 1); }

  // 8961 unless counted within capacity and strictly ascending.
  void Check() const {
    // This test must come first: the loop below trusts Count and would otherwise read past the
    // run. Strict ascent also rules out duplicate owners, which Find and the chain walk depend on.
    if (Count > Capacity) RaiseCorruptStructure();
    for (uint32_t i = 1; i < Count; ++i)
      if (Owner(i - 1) >= Owner(i)) RaiseCorruptStructure();
  }
  // Index of the owner, or -1.
  int64_t Find(int32_t owner) const noexcept {
    // Narrows to the first pair whose owner is not smaller, then tests it for equality. With
    // owners 10, 20, 30, a search for 20 ends at lo = 1 and returns 1, while 25 ends at lo = 2,
    // where 30 differs, and gives -1.
    uint32_t lo = 0, hi = Count;
    while (lo < hi) {
      const uint32_t mid = (lo + hi) / 2;
      if (Owner(mid) < owner)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo < Count && Owner(lo) == owner ? int64_t(lo) : int64_t(-1);
  }
  // Inserts in order; a full run pushes out its last pair into carry and
  // answers true.
  bool Insert(int32_t& owner, int32_t& block) noexcept {
    // A full run may be given only an owner below its last one, otherwise the byte count of the
    // move below would go negative. An owner already present is not detected, so the lookup has to
    // come first. Example with capacity 3: inserting 15 into 10, 20, 30 leaves 10, 15, 20 and
    // carries 30 out.
    uint32_t at = 0;
    while (at < Count && Owner(at) < owner) ++at;
    const bool full = Count == Capacity;
    int32_t outOwner = 0, outBlock = 0;
    // The last pair is saved and dropped before the shift, which then moves one pair fewer and
    // stays inside the run's capacity.
    if (full) {
      outOwner = Owner(Count - 1);
      outBlock = Block(Count - 1);
      --Count;
    }
    std::memmove(Data + 8 * (at + 1), Data + 8 * at, 8 * (Count - at));
    nxPutU32(Data + 8 * at, static_cast<uint32_t>(owner));
    nxPutU32(Data + 8 * at + 4, static_cast<uint32_t>(block));
    ++Count;
    // The carry is written back only now, because owner and block still held the new pair while it
    // was being stored.
    if (full) {
      owner = outOwner;
      block = outBlock;
    }
    return full;
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Section directory

uint32_t nxFindOrAddSection2x(const TnxBaseFile& file, uint8_t* image, std::string_view name,
                              uint32_t size, bool allowExisting, bool create) {
  // The directory grows upward from nxhoDirectory and the sections grow downward from areaEnd,
  // meeting in the middle. Returns the section's offset in the image. Names match without regard
  // to case, and a match of another size counts as damage. With create set, a missing section is
  // added and zeroed; without it the image is not changed.
  const uint32_t areaEnd = nxGetU16(image + nxhoSectionAreaEnd);
  if (areaEnd <= nxhoDirectory || areaEnd >= file.UsableBlockSize) nxRaiseHeaderCorrupt(file);
  uint32_t pos = nxhoDirectory;
  uint32_t lowest = areaEnd;
  while (image[pos] != 0) {
    // An entry is a length byte, the name and a 16-bit start offset, so a 10-character name takes
    // 13 bytes. A zero length byte ends the directory.
    const uint32_t length = image[pos];
    // The entry and the byte after it lie below the section area.
    if (pos + length + 3 >= areaEnd) nxRaiseHeaderCorrupt(file);
    const uint32_t start = nxGetU16(image + pos + 1 + length);
    // Section sizes are not stored: each one is the gap between its start and the start of the
    // entry before it, or areaEnd for the first. With areaEnd 4000 and starts 3747 and 3700, the
    // sizes are 253 and 47. Starts must therefore descend in directory order, and entries cannot
    // be reordered or removed alone.
    if (start >= lowest || lowest - start > 255) nxRaiseHeaderCorrupt(file);
    const uint32_t sectionSize = lowest - start;
    lowest = start;
    if (length == name.size() &&
        strncasecmp(reinterpret_cast<const char*>(image + pos + 1), name.data(), length) == 0) {
      if (create && !allowExisting)
        throw EnxFileHeaderAccessException::CreateByCode(DBIERR_NAMENOTUNIQUE);
      if (sectionSize != size)
        throw EnxFileHeaderAccessException::CreateByCodeMsg(DBIERR_HEADERCORRUPT,
                                                            "Corrupt table/index header.");
      return start;
    }
    pos += length + 3;
  }
  if (pos > lowest) nxRaiseHeaderCorrupt(file);
  if (!create) throw EnxFileHeaderAccessException::CreateByCode(DBIERR_OBJNOTFOUND);
  // Room for the entry, its end byte and the section.
  if (size > 255 || name.empty() || name.size() > 255 ||
      int64_t(lowest) - pos < int64_t(size) + int64_t(name.size()) + 4)
    throw EnxFileHeaderAccessException::CreateByCodeMsg(DBIERR_NOMEMORY, "File header is full");
  // The four extra bytes in the room test are the length byte, the two offset bytes and the new
  // end byte. The new section goes directly below the lowest one, which is what lets its size be
  // derived later.
  const uint32_t start = lowest - size;
  image[pos] = static_cast<uint8_t>(name.size());
  std::memcpy(image + pos + 1, name.data(), name.size());
  nxPutU16(image + pos + 1 + name.size(), static_cast<uint16_t>(start));
  // Moves the end mark behind the new entry. The old one was overwritten by the name length, and
  // without a new one the next walk would run on into whatever bytes follow.
  image[pos + name.size() + 3] = 0;
  std::memset(image + start, 0, size);
  return start;
}

// ---------------------------------------------------------------------------
// Common access

uint32_t TnxCommonFileHeaderAccess::GetNextBlockNumber() {
  // The counter is file-wide, so an access that has a file header access behind it asks that one
  // instead of reading its own image.
  if (FFileHeaderAccess) return FFileHeaderAccess->GetNextBlockNumber();
  return nxGetU32(FHeaderImage + nxhoNextNewBlock);
}

// Valid numbers run from 1 to the next new block minus 1; block 0 is the file header. The 64-bit
// parameter takes signed and unsigned callers alike: a signed -1 fails the lower bound, and the
// same bits read unsigned, 4294967295, fail the upper one. Reads FHeaderImage directly, so it must
// run on the access that holds the file header.
void TnxCommonFileHeaderAccess::CheckUsedNumber(int64_t number) const {
  if (number <= 0 || number >= int64_t(nxGetU32(FHeaderImage + nxhoNextNewBlock)))
    RaiseCorruptStructure();
}

void TnxCommonFileHeaderAccess::ChargeNewBlock() const {
  if (FFile.IsInMemory()) nxChargeStatementMemory(int64_t(FFile.BlockSize()));
}

// Prepares a reused block. Bytes 8 to 15 keep their content, and the clearing runs to the physical
// end of the block, so a version 2 owner ID must be written afterwards.
void TnxCommonFileHeaderAccess::ClearNewBlock(uint8_t* image, uint32_t number) const {
  std::memset(image, 0, 8);
  std::memset(image + 16, 0, FFile.BlockSize() - 16);
  nxPutU32(image + 4, number);
}

// ---------------------------------------------------------------------------
// Version 1

std::unique_ptr<TnxBaseFileHeaderAccess> Tnx1xFileHeaderAccess::CreateSibling(bool fileHeader) {
  return std::make_unique<Tnx1xFileHeaderAccess>(FBlockAccess, fileHeader);
}

// Reuses the head of the free chain if there is one, else extends the file by one block. The chain
// head and the count must agree: either both say empty or neither does.
uint8_t* Tnx1xFileHeaderAccess::AllocateBlock(TnxBaseTransaction* transaction, uint32_t ownerID,
                                              TnxReleaseRecord& release, TnxBlockSpan written) {
  (void)ownerID;
  if (FFileHeaderAccess)
    return FFileHeaderAccess->AllocateBlock(transaction, ownerID, release, written);
  CheckWritable();
  uint8_t* header = FHeaderImage;
  const int32_t head = GetI32(header + nxhoFreeChainHead);
  const int32_t count = GetI32(header + nxhoFreeCount);
  const uint32_t next = nxGetU32(header + nxhoNextNewBlock);
  if (head != -1 || count != 0) {
    // The count bounds the chain: a loop runs dry instead of forever.
    if (head == -1 || count <= 0 || uint32_t(count) >= next) RaiseCorruptStructure();
    CheckUsedNumber(head);
    uint8_t* image = FBlockAccess.GetBlock(transaction, uint32_t(head), release, true, 0);
    // A block on the chain must still carry the mark FreeBlock gave it. If not, it is released
    // before the throw, as no guard holds it here.
    if (!HasSignature(image, kDead)) {
      release.Release(image);
      RaiseCorruptStructure();
    }
    // The link to the following free block lies at offset 16 of this one and has to be read before
    // ClearNewBlock wipes it.
    nxPutU32(header + nxhoFreeChainHead, nxGetU32(image + 16));
    nxPutU32(header + nxhoFreeCount, uint32_t(count - 1));
    ClearNewBlock(image, uint32_t(head));
    return image;
  }
  if (next >= FFile.MaxBlockCount) throw EnxFileHeaderAccessException::CreateByCode(DBIERR_TABLEFULL);
  // Charged before the counters move, so an exception from here leaves the header as it was.
  ChargeNewBlock();
  nxPutU32(header + nxhoNextNewBlock, next + 1);
  FFile.TransUsedBlockCount = next + 1;
  // Cleared by the cache already.
  uint8_t* image = FFile.BufferManager->NewBlock(FFile, transaction, release, next, written);
  nxPutU32(image + 4, next);
  return image;
}

// Pushes the block onto the front of the free chain, so the block freed last is the first to be
// reused. The number comes from the block itself, and one already marked dead is refused, as
// linking it twice would close the chain into a loop.
void Tnx1xFileHeaderAccess::FreeBlock(TnxBaseTransaction* transaction, uint8_t* image) {
  if (FFileHeaderAccess) return FFileHeaderAccess->FreeBlock(transaction, image);
  CheckWritable();
  uint8_t* header = FHeaderImage;
  const uint32_t number = nxGetU32(image + 4);
  if (number == 0 || number >= nxGetU32(header + nxhoNextNewBlock) || HasSignature(image, kDead))
    RaiseBadBlock(number, FFile);
  std::memcpy(image, kDead, 4);
  nxPutU32(image + 16, nxGetU32(header + nxhoFreeChainHead));
  nxPutU32(header + nxhoFreeChainHead, number);
  nxPutU32(header + nxhoFreeCount, nxGetU32(header + nxhoFreeCount) + 1);
}

uint32_t Tnx1xFileHeaderAccess::FindOrAddSection(std::string_view name, uint32_t size,
                                                 bool allowExisting, bool create) {
  (void)size, (void)allowExisting;
  // Size and allowExisting have no effect in this version. Asking to create a known section just
  // returns its fixed offset, provided the access is writable; any other name is refused.
  if (create && !FWritable) throw EnxFileHeaderAccessException::CreateByCode(DBIERR_WRITEERR);
  for (const TFixedSection& section : kFixedSections)
    if (name.size() == std::strlen(section.Name) &&
        strncasecmp(name.data(), section.Name, name.size()) == 0)
      return section.Offset;
  throw EnxFileHeaderAccessException::CreateByCodeMsg(
      DBIERR_NOTSUPPORTED, "Custom HeaderSections are not supported in a v1 header");
}

void Tnx1xFileHeaderAccess::ChangeEncryptionKey(const std::string& newKey) {
  (void)newKey;
  throw EnxFileHeaderAccessException::CreateByCode(DBIERR_NOTSUPPORTED);
}

// ---------------------------------------------------------------------------
// Version 2

std::unique_ptr<TnxBaseFileHeaderAccess> Tnx2xFileHeaderAccess::CreateSibling(bool fileHeader) {
  return std::make_unique<Tnx2xFileHeaderAccess>(FBlockAccess, fileHeader);
}

// Fetches a free-map block for writing, since both callers change its entries, and checks it
// before use. The guard receives the image before the checks, so it already holds the block if one
// of them throws.
uint8_t* Tnx2xFileHeaderAccess::GetMapBlock(TnxBaseTransaction* transaction, uint32_t number,
                                            TnxBlockGuard& guard) {
  CheckUsedNumber(number);
  guard.Image = FBlockAccess.GetBlock(transaction, number, guard.Record, true, nxFreeBlockMapOwner);
  const uint8_t* map = guard.Image;
  // The capacity must match what the block size allows: with 4092 usable bytes that is (4092 - 28)
  // / 4 = 1016 entries. A map naming itself as its successor is rejected as well.
  const int32_t nextMap = GetI32(map + kMapNext);
  if (!HasSignature(map, kMap) ||
      nxGetU32(map + kMapCapacity) != (FFile.UsableBlockSize - kMapEntries) / 4 ||
      nxGetU32(map + kMapCount) > nxGetU32(map + kMapCapacity) || nextMap == int32_t(number))
    RaiseCorruptStructure();
  if (nextMap != -1) CheckUsedNumber(nextMap);
  return guard.Image;
}

// Loads one block of the sub-header chain and verifies it, pairs included, so callers may search
// or insert without further checks. With 4092 usable bytes the capacity must be (4092 - 24) / 8,
// rounded down to 508.
uint8_t* Tnx2xFileHeaderAccess::GetOverflowBlock(TnxBaseTransaction* transaction, uint32_t number,
                                                 bool forWrite, TnxBlockGuard& guard) {
  CheckUsedNumber(number);
  guard.Image =
      FBlockAccess.GetBlock(transaction, number, guard.Record, forWrite, nxHeaderOverflowOwner);
  const uint8_t* block = guard.Image;
  const uint32_t capacity = nxGetU16(block + kOverflowCapacity);
  if (!HasSignature(block, kOverflow) || capacity != (FFile.UsableBlockSize - kOverflowPairs) / 8)
    RaiseCorruptStructure();
  TPairs{guard.Image + kOverflowPairs, nxGetU16(block + kOverflowCount), capacity}.Check();
  return guard.Image;
}

// Takes a number from the header's cache, refills the cache from the first map block when it is
// empty, and extends the file when both have run out. An emptied map block is itself given to the
// caller, so maps do not pile up.
uint8_t* Tnx2xFileHeaderAccess::AllocateBlock(TnxBaseTransaction* transaction, uint32_t ownerID,
                                              TnxReleaseRecord& release, TnxBlockSpan written) {
  if (FFileHeaderAccess)
    return FFileHeaderAccess->AllocateBlock(transaction, ownerID, release, written);
  CheckWritable();
  uint8_t* header = FHeaderImage;
  uint8_t* cache = header + nxhoFreeCache;
  // In this version the field counts the numbers in the cache alone. Those in map blocks are not
  // included, so zero does not mean that there are no free blocks.
  uint32_t cached = nxGetU32(header + nxhoFreeCount);
  if (cached > nxMaxCachedFreeBlocks) RaiseCorruptStructure();
  const uint32_t usable = FFile.UsableBlockSize;
  auto handOut = [&](uint8_t* image, uint32_t number, bool cleared) {
    if (cleared)
      nxPutU32(image + 4, number);
    else
      ClearNewBlock(image, number);
    // The owner ID lies just past the usable part. It has to follow ClearNewBlock, which clears
    // that area too.
    nxPutU32(image + usable, ownerID);
    return image;
  };
  if (cached == 0) {
    // Each map either fills the cache or, emptied, is itself handed out.
    int32_t head = GetI32(header + nxhoFreeChainHead);
    // One pass settles it. A map with 40 entries gives up its last 15, keeps 25 and fills the
    // cache, which ends the loop. A map with 4 entries gives up all of them and the function
    // returns with the map block itself, leaving 4 numbers cached.
    while (cached < kCacheRefill && head != -1) {
      TnxBlockGuard guard;
      uint8_t* map = GetMapBlock(transaction, uint32_t(head), guard);
      uint32_t entries = nxGetU32(map + kMapCount);
      const uint32_t take = std::min(kCacheRefill - cached, entries);
      // All numbers to be taken are checked before the first one is copied, so a damaged map
      // leaves both cache and map unchanged.
      for (uint32_t i = entries - take; i < entries; ++i)
        CheckUsedNumber(nxGetU32(map + kMapEntries + 4 * i));
      std::memcpy(cache + 4 * cached, map + kMapEntries + 4 * (entries - take), 4 * take);
      entries -= take;
      cached += take;
      nxPutU32(map + kMapCount, entries);
      nxPutU32(header + nxhoFreeCount, cached);
      if (entries == 0) {
        const uint32_t number = uint32_t(head);
        // Unlinks the map before handOut clears it, because its next link would be gone
        // afterwards.
        nxPutU32(header + nxhoFreeChainHead, nxGetU32(map + kMapNext));
        // The hold on the block passes to the caller's release record. The guard is emptied so
        // that it no longer refers to a block that is being handed out.
        release = guard.Record;
        guard.Record.Block = nullptr;
        guard.Image = nullptr;
        return handOut(map, number, false);
      }
    }
  }
  uint32_t number;
  if (cached > 0) {
    // Taken from the end of the cache, so shrinking the count is enough to remove it. The slot
    // keeps its old value, which is not read again while it lies beyond the count.
    number = nxGetU32(cache + 4 * (cached - 1));
    CheckUsedNumber(number);
    nxPutU32(header + nxhoFreeCount, cached - 1);
  } else {
    number = nxGetU32(header + nxhoNextNewBlock);
    if (number >= FFile.MaxBlockCount)
      throw EnxFileHeaderAccessException::CreateByCode(DBIERR_TABLEFULL);
    ChargeNewBlock();
    nxPutU32(header + nxhoNextNewBlock, number + 1);
    // Kept equal to the header's next new block, as every path that changes the one also changes
    // the other.
    FFile.TransUsedBlockCount = number + 1;
  }
  // The cache hands the new block out cleared.
  return handOut(FFile.BufferManager->NewBlock(FFile, transaction, release, number, written),
                 number, true);
}

// Puts the number into the header's cache. When the cache is full, numbers first move out to the
// head map block, and if that lacks the room, the freed block itself becomes the new head map.
void Tnx2xFileHeaderAccess::FreeBlock(TnxBaseTransaction* transaction, uint8_t* image) {
  if (FFileHeaderAccess) return FFileHeaderAccess->FreeBlock(transaction, image);
  CheckWritable();
  uint8_t* header = FHeaderImage;
  uint8_t* cache = header + nxhoFreeCache;
  const uint32_t usable = FFile.UsableBlockSize;
  // A free block is known by the dead mark together with owner ID 0. Both are required, so a block
  // in use whose first bytes happen to spell the mark can still be freed.
  const uint32_t number = nxGetU32(image + 4);
  if (number == 0 || number >= nxGetU32(header + nxhoNextNewBlock) ||
      (HasSignature(image, kDead) && nxGetU32(image + usable) == 0))
    RaiseBadBlock(number, FFile);
  uint32_t cached = nxGetU32(header + nxhoFreeCount);
  if (cached > nxMaxCachedFreeBlocks) RaiseCorruptStructure();
  nxPutU32(image + usable, 0);
  bool becameMap = false;
  // Moves numbers from the end of the cache to the end of the map, as many as fit, and leaves at
  // least kCacheKeep behind. The cache count in the header is not updated here but once, at the
  // end of FreeBlock.
  auto moveOut = [&](uint8_t* map) {
    const uint32_t entries = nxGetU32(map + kMapCount);
    const uint32_t take =
        std::min(nxGetU32(map + kMapCapacity) - entries, cached - kCacheKeep);
    std::memcpy(map + kMapEntries + 4 * entries, cache + 4 * (cached - take), 4 * take);
    nxPutU32(map + kMapCount, entries + take);
    cached -= take;
  };
  if (cached >= nxMaxCachedFreeBlocks) {
    const int32_t head = GetI32(header + nxhoFreeChainHead);
    if (head != -1) {
      TnxBlockGuard guard;
      moveOut(GetMapBlock(transaction, uint32_t(head), guard));
    }
    // Still above 5 means the head map was missing or ran full. Were the cache 20 long and the map
    // had room for 3, then 17 would be left; the freed block becomes a map, takes 12 of them and
    // leaves 5.
    if (cached > kCacheKeep) {
      // The whole usable part is cleared first, so the entry count starts at zero as moveOut
      // needs. The former head becomes the successor, or -1 if there was none.
      std::memcpy(image, kMap, 4);
      std::memset(image + 16, 0, usable - 16);
      nxPutU32(image + kMapNext, uint32_t(head));
      nxPutU32(image + kMapCapacity, (usable - kMapEntries) / 4);
      nxPutU32(image + usable, nxFreeBlockMapOwner);
      nxPutU32(header + nxhoFreeChainHead, number);
      moveOut(image);
      becameMap = true;
    }
  }
  if (!becameMap) {
    std::memcpy(image, kDead, 4);
    // There is room for this entry: either the cache was not full, or moveOut has just brought it
    // down to kCacheKeep.
    nxPutU32(cache + 4 * cached, number);
    ++cached;
  }
  nxPutU32(header + nxhoFreeCount, cached);
  // Only a plain free block may lose its content. A block turned into a map now holds free numbers
  // that exist nowhere else.
  if (!becameMap) FFile.BufferManager->DiscardBlockContent(FFile, number, transaction);
}

uint32_t Tnx2xFileHeaderAccess::FindOrAddSection(std::string_view name, uint32_t size,
                                                 bool allowExisting, bool create) {
  if (create) CheckWritable();
  return nxFindOrAddSection2x(FFile, FHeaderImage, name, size, allowExisting, create);
}

// Works on the access of the file header itself, as the key area lies in block 0 and not in the
// sub-headers. The engine gets a view into the live header image and changes it in place.
void Tnx2xFileHeaderAccess::ChangeEncryptionKey(const std::string& newKey) {
  if (!FFile.EncryptionEngine || FFileHeaderAccess)
    throw EnxFileHeaderAccessException::CreateByCode(DBIERR_NOTSUPPORTED);
  CheckWritable();
  FFile.EncryptionEngine->ChangeKey(FFile.HeaderAccessFactory->EncryptionHeaderArea(FHeaderImage),
                                    newKey);
}

void Tnx2xFileHeaderAccess::AcquireHeader(TnxBaseTransaction* transaction) {
  TnxCommonFileHeaderAccess::AcquireHeader(transaction);
  // Sub-headers carry the same signature as the file header. The image is given back before the
  // throw, so a failed acquire leaves no block held.
  if (!FIsFileHeader && !HasSignature(FHeaderImage, nxHeaderSignatureCurrent.data())) {
    FRelease.Release(FHeaderImage);
    RaiseCorruptStructure();
  }
}

// Returns the block that holds this owner's sub-header, where 0 in HeaderBlockNumber means not
// known yet. A missing one is created only in a transaction with write access; otherwise its
// absence is reported as damage. The cast needs the file header access to be of this same class.
uint32_t Tnx2xFileHeaderAccess::FindOwnerHeader(TnxBaseTransaction* transaction) {
  if (FBlockAccess.HeaderBlockNumber != 0) return FBlockAccess.HeaderBlockNumber;
  bool created = false;
  const uint32_t number = static_cast<Tnx2xFileHeaderAccess&>(*FFileHeaderAccess)
                              .LookupSubHeader(transaction, FBlockAccess.OwnerID,
                                               transaction && FWritable, created);
  // One made in this transaction may yet be rolled back: not remembered.
  if (!created) FBlockAccess.HeaderBlockNumber = number;
  return number;
}

// Runs on the file header access. The sorted pairs start in the SubHeaders section and go on
// through the overflow chain, with owners ascending across the whole sequence, so a single
// comparison with the last owner of a run tells whether to search it or move on.
uint32_t Tnx2xFileHeaderAccess::LookupSubHeader(TnxBaseTransaction* transaction, uint32_t ownerID,
                                                bool create, bool& created) {
  created = false;
  uint32_t offset;
  try {
    // Tried without create first, because creating demands a writable header even if the section
    // exists. That way plain readers can look up sub-headers.
    offset = FindOrAddSection("SubHeaders", nxSubHeaderSectionSize, true, false);
  } catch (const EnxFileHeaderAccessException& e) {
    if (e.ErrorCode() != DBIERR_OBJNOTFOUND) throw;
    if (!create) RaiseCorruptStructure();
    offset = FindOrAddSection("SubHeaders", nxSubHeaderSectionSize, true, true);
  }
  uint8_t* section = FHeaderImage + offset;
  const TPairs pairs{section, section[kSectionCount], nxSubHeaderSectionPairs};
  pairs.Check();
  const int32_t owner = static_cast<int32_t>(ownerID);
  auto found = [&](const TPairs& run, int64_t at) {
    const int32_t block = run.Block(uint32_t(at));
    CheckUsedNumber(block);
    return uint32_t(block);
  };
  // An owner within the section's range is decided here: if Find misses it, it cannot be in the
  // overflow chain, whose owners are all larger.
  if (pairs.Count > 0 && owner <= pairs.LastOwner()) {
    if (int64_t at = pairs.Find(owner); at >= 0) return found(pairs, at);
  } else if (pairs.Count > 0) {
    uint32_t next = nxGetU32(section + kSectionOverflow);
    int32_t lastSeen = pairs.LastOwner();
    // Bounded by the block count: a looped chain is damage, not a hang.
    for (uint32_t steps = 0; next != 0 && owner > lastSeen; ++steps) {
      if (steps >= GetNextBlockNumber()) RaiseCorruptStructure();
      TnxBlockGuard guard;
      uint8_t* block = GetOverflowBlock(transaction, next, false, guard);
      const TPairs run{block + kOverflowPairs, nxGetU16(block + kOverflowCount),
                       nxGetU16(block + kOverflowCapacity)};
      if (run.Count > 0) {
        // The first owner of a block must exceed the last one seen before it. Without this order,
        // stopping at the first run that reaches the owner could miss it.
        if (run.Owner(0) <= lastSeen) RaiseCorruptStructure();
        if (run.LastOwner() >= owner) {
          if (int64_t at = run.Find(owner); at >= 0) return found(run, at);
          break;
        }
        lastSeen = run.LastOwner();
      }
      next = nxGetU32(block + kOverflowNext);
    }
  }
  if (!create) RaiseCorruptStructure();
  TnxBlockGuard guard;
  guard.Image = AllocateBlock(transaction, ownerID, guard.Record);
  // The block arrives cleared, so its section directory is already empty. Just the signature and
  // the end of the section area are set; no room is kept for an encryption area as in block 0.
  const uint32_t number = nxGetU32(guard.Image + 4);
  std::memcpy(guard.Image, nxHeaderSignatureCurrent.data(), 4);
  nxPutU16(guard.Image + nxhoSectionAreaEnd, static_cast<uint16_t>(FFile.UsableBlockSize - 1));
  guard.Release();
  InsertSubHeader(transaction, owner, int32_t(number), section);
  created = true;
  return number;
}

// Inserts a pair into the sorted sequence. A full run takes it in and pushes its largest pair on
// to the next block, so one insert can ripple down the chain and end in a new block. The caller
// must have made sure that the owner is not present yet.
void Tnx2xFileHeaderAccess::InsertSubHeader(TnxBaseTransaction* transaction, int32_t ownerID,
                                            int32_t blockNumber, uint8_t* section) {
  int32_t owner = ownerID, block = blockNumber;
  TPairs pairs{section, section[kSectionCount], nxSubHeaderSectionPairs};
  // A full run whose last owner is smaller is passed by unchanged, and the pair goes on to the
  // next run. Say the section is full and ends at owner 50: owner 40 goes in here and 50 is
  // carried on, while owner 60 is itself carried on.
  if (pairs.Count == 0 || owner < pairs.LastOwner() || pairs.Count < pairs.Capacity) {
    const bool pushed = pairs.Insert(owner, block);
    section[kSectionCount] = static_cast<uint8_t>(pairs.Count);
    if (!pushed) return;
  }
  // The carried pair goes on down the chain; the link to patch is the one
  // that led to the block at hand.
  TnxBlockGuard previous;
  uint8_t* link = section + kSectionOverflow;
  uint32_t next = nxGetU32(link);
  for (uint32_t steps = 0; next != 0; ++steps) {
    if (steps >= GetNextBlockNumber()) RaiseCorruptStructure();
    auto guard = std::make_unique<TnxBlockGuard>();
    uint8_t* image = GetOverflowBlock(transaction, next, true, *guard);
    TPairs run{image + kOverflowPairs, nxGetU16(image + kOverflowCount),
               nxGetU16(image + kOverflowCapacity)};
    if (run.Count == 0 || owner < run.LastOwner() || run.Count < run.Capacity) {
      const bool pushed = run.Insert(owner, block);
      nxPutU16(image + kOverflowCount, static_cast<uint16_t>(run.Count));
      if (!pushed) return;
    }
    // The block that holds the link stays held until its successor is at hand, since link points
    // into its image and is written through after the loop.
    previous.Release();
    previous.Image = guard->Image;
    previous.Record = guard->Record;
    guard->Record.Block = nullptr;
    guard->Image = nullptr;
    link = previous.Image + kOverflowNext;
    next = nxGetU32(link);
  }
  TnxBlockGuard created;
  // Reached when the chain is empty or its last block was full. The new block's own link is zero
  // from the clearing, which ends this chain; the free chains end with -1 instead.
  created.Image = AllocateBlock(transaction, nxHeaderOverflowOwner, created.Record);
  uint8_t* image = created.Image;
  std::memcpy(image, kOverflow, 4);
  nxPutU16(image + kOverflowCapacity,
           static_cast<uint16_t>((FFile.UsableBlockSize - kOverflowPairs) / 8));
  nxPutU16(image + kOverflowCount, 1);
  nxPutU32(image + kOverflowPairs, static_cast<uint32_t>(owner));
  nxPutU32(image + kOverflowPairs + 4, static_cast<uint32_t>(block));
  // Linked last, once the block has its signature, capacity and first pair, so the chain does not
  // lead to a half-built block.
  nxPutU32(link, nxGetU32(image + 4));
}

// ---------------------------------------------------------------------------
// Factories

uint32_t TnxCommonFileHeaderAccessFactory::LoadCommon(const uint8_t* image,
                                                      int32_t perBlockOverhead) {
  const uint8_t code = image[nxhoSizeCode];
  if (code > nxMaxBlockSizeCode) nxRaiseHeaderCorrupt(FFile);
  const uint32_t blockSize = nxBlockSizeOfCode(code);
  std::string encryption = ReadName(image + nxhoEncryptionEngineName, FFile);
  std::string stream = ReadName(image + nxhoStreamEngineName, FFile);
  // The usable size is worked out anew and must equal the stored one. For a 4096-byte block with
  // 16 bytes of encryption overhead and 4 bytes per block, the header has to say 4076.
  const int64_t usable =
      int64_t(blockSize) -
      TnxBaseEncryptionEngine::GetBlockOverheadByName(encryption, nxEncryptionUserSide, code) -
      perBlockOverhead;
  const uint32_t next = nxGetU32(image + nxhoNextNewBlock);
  const int32_t head = GetI32(image + nxhoFreeChainHead);
  // Room below the usable size for the fixed fields and at least the
  // directory's end byte.
  if (GetI32(image + nxhoUsableBlockSize) != usable || usable < 2048 || next == 0 ||
      (head != -1 && (head <= 0 || uint32_t(head) >= next)))
    nxRaiseHeaderCorrupt(FFile);
  FFile.BlockSizeCode = code;
  FFile.UsableBlockSize = uint32_t(usable);
  FFile.UsedBlockCount = next;
  FFile.TransUsedBlockCount = next;
  FFile.EncryptionEngineName = std::move(encryption);
  FFile.StreamEngineName = std::move(stream);
  FFile.FileVersion = GetI32(image + nxhoFileVersion);
  return blockSize;
}

// Needs BlockSizeCode and the engine names set in FFile beforehand; the usable size and block
// counts are derived here and written to both the image and FFile.
void TnxCommonFileHeaderAccessFactory::InitCommon(uint8_t* image, const char* signature,
                                                  int32_t perBlockOverhead) {
  const uint8_t code = FFile.BlockSizeCode;
  std::memset(image, 0, FFile.BlockSize());
  std::memcpy(image, signature, 4);
  image[nxhoSizeCode] = code;
  FFile.UsableBlockSize =
      FFile.BlockSize() -
      TnxBaseEncryptionEngine::GetBlockOverheadByName(FFile.EncryptionEngineName,
                                                      nxEncryptionUserSide, code) -
      perBlockOverhead;
  nxPutU32(image + nxhoUsableBlockSize, FFile.UsableBlockSize);
  WriteName(image + nxhoEncryptionEngineName, FFile.EncryptionEngineName);
  WriteName(image + nxhoStreamEngineName, FFile.StreamEngineName);
  // The header is block 0, so the first block to be handed out is number 1.
  nxPutU32(image + nxhoNextNewBlock, 1);
  FFile.UsedBlockCount = 1;
  FFile.TransUsedBlockCount = 1;
  nxPutU32(image + nxhoFreeChainHead, uint32_t(-1));
  // Version 0 means that none was chosen, and the engine's own is used; a version set by the
  // caller is kept.
  if (FFile.FileVersion == 0) FFile.FileVersion = nxEngineFileVersion;
  nxPutU32(image + nxhoFileVersion, uint32_t(FFile.FileVersion));
}

void Tnx1xFileHeaderAccessFactory::LoadFromHeader(const uint8_t* image) {
  if (!HasSignature(image, nxHeaderSignatureOld.data())) nxRaiseHeaderCorrupt(FFile);
  LoadCommon(image, PerBlockOverhead());
  const int32_t count = GetI32(image + nxhoFreeCount);
  const int32_t head = GetI32(image + nxhoFreeChainHead);
  // The chain head and the count must both say empty or both say filled, which is the same rule
  // AllocateBlock applies before each reuse.
  if (count < 0 || uint32_t(count) >= FFile.UsedBlockCount || (count == 0) != (head == -1))
    nxRaiseHeaderCorrupt(FFile);
}

namespace {

[[noreturn]] void RaiseNoNewV1Files() {
  throw EnxFileHeaderAccessException::CreateByCodeMsg(DBIERR_NOTSUPPORTED,
                                                      "Can't create new files with v1 header");
}

}  // namespace

void Tnx1xFileHeaderAccessFactory::InitNewHeader(uint8_t* image, const char* signature) {
  (void)image, (void)signature;
  RaiseNoNewV1Files();
}

void Tnx1xFileHeaderAccessFactory::AdjustDictionary(TnxDataDictionary& dictionary, bool creating) {
  (void)dictionary;
  if (creating) RaiseNoNewV1Files();
}

std::unique_ptr<TnxBaseFileHeaderAccess> Tnx1xFileHeaderAccessFactory::CreateHeaderAccess(
    TnxBaseTransaction* transaction, bool writable, TnxBlockAccess& blockAccess) {
  return MakeAccess<Tnx1xFileHeaderAccess>(transaction, writable, blockAccess);
}

void Tnx2xFileHeaderAccessFactory::LoadFromHeader(const uint8_t* image) {
  if (!HasSignature(image, nxHeaderSignatureCurrent.data())) nxRaiseHeaderCorrupt(FFile);
  LoadCommon(image, PerBlockOverhead());
  const uint32_t usable = FFile.UsableBlockSize;
  const uint32_t areaSize = nxGetU16(image + nxhoEncryptionHeaderSize);
  const uint32_t areaEnd = nxGetU16(image + nxhoSectionAreaEnd);
  const uint32_t cached = nxGetU32(image + nxhoFreeCount);
  // The layout from the bottom up is directory, sections, encryption area, one spare byte, usable
  // end. The first comparison keeps the subtraction after it from wrapping below zero.
  if (areaSize >= usable || usable - areaSize - 1 <= nxhoDirectory ||
      areaEnd > usable - areaSize - 1 || cached > nxMaxCachedFreeBlocks)
    nxRaiseHeaderCorrupt(FFile);
  // Cached free numbers: blocks in use, none twice.
  uint32_t numbers[nxMaxCachedFreeBlocks];
  for (uint32_t i = 0; i < cached; ++i) {
    numbers[i] = nxGetU32(image + nxhoFreeCache + 4 * i);
    if (numbers[i] == 0 || numbers[i] >= FFile.UsedBlockCount) nxRaiseHeaderCorrupt(FFile);
  }
  // Sorts a local copy so that duplicates become neighbours; the order in the header stays as it
  // was. A number cached twice would be handed out to two owners.
  std::sort(numbers, numbers + cached);
  if (std::adjacent_find(numbers, numbers + cached) != numbers + cached) nxRaiseHeaderCorrupt(FFile);
  // Walks the directory: a lookup of a name no entry can have.
  try {
    // Entry lengths in the walk are nonzero, so the empty name matches none and a sound directory
    // ends in DBIERR_OBJNOTFOUND, which is swallowed. With create false nothing is written, which
    // makes the const_cast permissible.
    nxFindOrAddSection2x(FFile, const_cast<uint8_t*>(image), std::string_view(), 0, true, false);
  } catch (const EnxFileHeaderAccessException& e) {
    if (e.ErrorCode() != DBIERR_OBJNOTFOUND) throw;
  }
}

void Tnx2xFileHeaderAccessFactory::InitNewHeader(uint8_t* image, const char* signature) {
  InitCommon(image, signature, PerBlockOverhead());
  // Reserves the encryption area below the usable end and starts the section area under it. With
  // 4076 usable bytes and an area of 64, sections end at 4076 - 64 - 1 = 4011. This must follow
  // InitCommon, which clears the image and sets UsableBlockSize.
  const int32_t areaSize =
      TnxBaseEncryptionEngine::GetHeaderOverheadByName(FFile.EncryptionEngineName, FFile.Side);
  nxPutU16(image + nxhoEncryptionHeaderSize, static_cast<uint16_t>(areaSize));
  nxPutU16(image + nxhoSectionAreaEnd,
           static_cast<uint16_t>(FFile.UsableBlockSize - uint32_t(areaSize) - 1));
  image[nxhoDirectory] = 0;
}

std::unique_ptr<TnxBaseFileHeaderAccess> Tnx2xFileHeaderAccessFactory::CreateHeaderAccess(
    TnxBaseTransaction* transaction, bool writable, TnxBlockAccess& blockAccess) {
  return MakeAccess<Tnx2xFileHeaderAccess>(transaction, writable, blockAccess);
}

void Tnx2xFileHeaderAccessFactory::VerifyBlock(const uint8_t* image, uint32_t number,
                                               uint32_t expectedOwner) {
  TnxBaseFileHeaderAccessFactory::VerifyBlock(image, number, expectedOwner);
  // Zero stands for no particular owner, so just the base class checks apply.
  if (expectedOwner == 0) return;
  const uint32_t owner = GetBlockOwnerID(image);
  if (owner != expectedOwner)
    throw EnxFileHeaderAccessException::CreateByCodeFmt(
        DBIERR_FILECORRUPT, "Expected BlockOwnerID %d but found %d in file \"%s\" for block %d",
        int32_t(expectedOwner), int32_t(owner), FFile.FileName, int32_t(number));
}

void Tnx2xFileHeaderAccessFactory::VerifyLoadedBlock(const uint8_t* image, uint32_t number) {
  TnxBaseFileHeaderAccessFactory::VerifyLoadedBlock(image, number);
  // Block 0 is judged by its signature alone and leaves before the owner tests.
  if (number == 0) {
    if (!HasSignature(image, nxHeaderSignatureCurrent.data()))
      throw EnxFileHeaderAccessException::CreateByCodeMsg(DBIERR_FILECORRUPT,
                                                          "Block 0 has not the correct signature");
    return;
  }
  // The two reserved owner IDs are tested first, each against its own signature. What remains must
  // lie between 0 and HighestValidOwner; the lower end admits freed blocks, to which FreeBlock
  // gives owner 0.
  const uint32_t owner = GetBlockOwnerID(image);
  if (owner == nxHeaderOverflowOwner) {
    if (!HasSignature(image, kOverflow))
      throw EnxFileHeaderAccessException::CreateByCodeFmt(
          DBIERR_FILECORRUPT,
          "Block %d in file \"%s\" has the BlockOwnerID of a child header overflow block but has "
          "a signature of \"%s\"",
          int32_t(number), FFile.FileName, SignatureText(image));
  } else if (owner == nxFreeBlockMapOwner) {
    if (!HasSignature(image, kMap))
      throw EnxFileHeaderAccessException::CreateByCodeFmt(
          DBIERR_FILECORRUPT,
          "Block %d in file \"%s\" has the BlockOwnerID of the free block map but has a signature "
          "of \"%s\"",
          int32_t(number), FFile.FileName, SignatureText(image));
  } else if (int32_t(owner) < 0 || int32_t(owner) > FFile.HighestValidOwner) {
    throw EnxFileHeaderAccessException::CreateByCodeFmt(
        DBIERR_FILECORRUPT,
        "Expected BlockOwnerID smaller or equal to %d but found %d in file \"%s\" for block %d. "
        "The header signature is \"%s\"",
        FFile.HighestValidOwner, int32_t(owner), FFile.FileName, int32_t(number),
        SignatureText(image));
  }
}

uint32_t Tnx2xFileHeaderAccessFactory::GetBlockOwnerID(const uint8_t* image) {
  // Depends on UsableBlockSize being set, so it gives the right word only after the header was
  // loaded or initialised.
  return nxGetU32(image + FFile.UsableBlockSize);
}

// Returns a view into the given image, not a copy, so it is valid as long as that image is, and
// writing to it changes the header. Empty if the engine keeps nothing there.
std::span<uint8_t> Tnx2xFileHeaderAccessFactory::EncryptionHeaderArea(uint8_t* headerImage) {
  const uint32_t areaSize = nxGetU16(headerImage + nxhoEncryptionHeaderSize);
  if (areaSize == 0) return {};
  // Below the usable end and above the section directory.
  const uint32_t usable = FFile.UsableBlockSize;
  if (usable > FFile.BlockSize() || areaSize >= usable || usable - areaSize - 1 <= nxhoDirectory)
    nxRaiseHeaderCorrupt(FFile);
  // Starts where the section area ends. With 4076 usable bytes and a size of 64 it covers offsets
  // 4011 to 4074, leaving byte 4075 unused.
  return {headerImage + usable - areaSize - 1, areaSize};
}

// Each factory goes in under the same signature that its LoadFromHeader demands, so the two must
// be changed together.
void nxRegisterHeaderAccesses() {
  nxRegisterHeaderAccessFactory<Tnx1xFileHeaderAccessFactory>(nxHeaderSignatureOld);
  nxRegisterHeaderAccessFactory<Tnx2xFileHeaderAccessFactory>(nxHeaderSignatureCurrent);
}

void nxUnregisterHeaderAccesses() noexcept {
  TnxBaseFileHeaderAccessFactory::UnregisterFactory(nxClassOf<Tnx2xFileHeaderAccessFactory>());
  TnxBaseFileHeaderAccessFactory::UnregisterFactory(nxClassOf<Tnx1xFileHeaderAccessFactory>());
}

}  // namespace nx
