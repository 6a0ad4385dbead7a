/*
 * Stores heap items in segments of data blocks and keeps a chain of map blocks that lists the data
 * blocks with room, mirrored in memory. An allocation makes sure the mirror fits its transaction,
 * picks a data block from it or makes a new one, and copies the caller's pieces in. Changes in a
 * block's free space arrive through BlockFreeSpaceChanged, which alters the map block and the
 * mirror together. FMapTransaction must be set before that call, because it and the header access
 * work for that transaction. A failed allocation drops the mirror, so the next use reads it from
 * the blocks again.
 */
#include "nxseHeapEngineCached.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <unordered_set>

#include "nxsrBufferManagerHeader.h"
#include "nxsrBufferManagerTransaction.h"

namespace nx {

namespace {

// Layout of a map block: the next map block's number in 4 bytes at 16, the entry count in 2 bytes
// at 20, then from 22 entries of 6 bytes each, a data block's number (4) and its free bytes (2).
constexpr uint32_t kCachedMapNext = 16;
constexpr uint32_t kCachedMapCount = 20;
constexpr uint32_t kCachedMapEntries = 22;
// Marks "no map block has room" in FFirstWithRoom, so no map block may have this index; LoadMap
// refuses a chain that long.
constexpr uint16_t kNoBlock = 65535;

uint32_t SumLengths(const TnxHeapPiece* pieces, size_t count) {
  // Added up in 64 bits and capped, so that lengths past 4 GB give a huge total that the size
  // checks catch, not a small wrapped one.
  uint64_t total = 0;
  for (size_t i = 0; i < count; ++i) total += pieces[i].Length;
  return uint32_t(std::min<uint64_t>(total, UINT32_MAX));
}

// Copies the pieces one after the other, cut to Limit bytes.
void CopyPieces(uint8_t* target, const TnxHeapPiece* pieces, size_t count, uint32_t limit,
                const uint8_t* old = nullptr, uint32_t oldLength = 0) {
  // A piece without data still takes up its length: the bytes at that position come from the old
  // item as far as it reaches, and stay as they are beyond it or without one. With pieces of 10
  // and 20 bytes and a limit of 25, the second is cut to 15.
  uint32_t pos = 0;
  for (size_t i = 0; i < count && pos < limit; ++i) {
    const uint32_t length = std::min(pieces[i].Length, limit - pos);
    if (pieces[i].Data)
      std::memcpy(target + pos, pieces[i].Data, length);
    else if (old && pos < oldLength)
      std::memcpy(target + pos, old + pos, std::min(length, oldLength - pos));
    pos += length;
  }
}

// Rounds a length down to base plus whole units: 100 with base 10 and unit 16 gives 10 + 16 * 5 =
// 90. A length below the base, or a unit of 0, is left as it is.
uint32_t Granted(uint32_t total, uint16_t base, uint16_t unit) {
  if (unit == 0 || total < base) return total;
  return base + unit * ((total - base) / unit);
}

}  // namespace

// Holds the header, opened for write on first need, for one operation and
// the callbacks it causes.
class TnxCachedHeapEngine::TScope {
public:
  TScope(TnxCachedHeapEngine& heap) : FHeap(heap) { ++FHeap.FScopeDepth; }
  ~TScope() {
    // BlockFreeSpaceChanged opens a scope of its own; when it runs inside an allocation the depth
    // stays above 0, and the allocation keeps its header.
    if (--FHeap.FScopeDepth == 0) FHeap.FHeader.reset();
  }

private:
  TnxCachedHeapEngine& FHeap;
};

// The entries that fit behind the 22 bytes of header: 4096 usable bytes give 4074 / 6 = 679. The
// cap keeps an entry's index within the low 16 bits of a handle and the count within its 2-byte
// field.
TnxCachedHeapEngine::TnxCachedHeapEngine(TnxBaseHeapDescriptor* descriptor,
                                         std::unique_ptr<TnxHeapHeaderHandler> handler,
                                         TnxBlockAccess& blockAccess)
    : TnxBaseHeapEngine(descriptor, std::move(handler), blockAccess),
      FEntriesPerBlock(uint16_t(std::min<uint32_t>((blockAccess.GetUsableBlockSize() - 22) / 6,
                                                   65535))) {}

void TnxCachedHeapEngine::RaiseDamagedMap(uint32_t number) const {
  throw EnxCachedHeapEngineException::CreateByCodeFmt(
      DBIERR_FILECORRUPT, "The heap map is damaged [%s, block %d]", BlockAccess.GetFileName(),
      int32_t(number));
}

uint8_t* TnxCachedHeapEngine::FetchHeapBlock(TnxBaseTransaction* transaction, uint32_t number,
                                             std::string_view signature, TnxBlockGuard& guard,
                                             bool forWrite) const {
  // Whatever the guard held is let go first, so a pointer from an earlier fetch through the same
  // guard must not be used after this call. A block that fails the check is not left pinned
  // either.
  guard.Release();
  if (!BlockAccess.IsValidBlockNumber(number, transaction))
    nxRaiseBadBlockNumber<EnxCachedHeapEngineException>(BlockAccess, number);
  guard.Image = BlockAccess.GetBlock(transaction, number, guard.Record, forWrite, FOwnerID);
  if (std::memcmp(guard.Image, signature.data(), 4) != 0 || nxGetU32(guard.Image + 4) != number) {
    guard.Release();
    throw EnxCachedHeapEngineException::CreateByCodeFmt(
        nxeNotAHeapBlock, "Block just read from file is not a valid heap block [%s, block %d]",
        BlockAccess.GetFileName(), int32_t(number));
  }
  return guard.Image;
}

// ------------------------------------------------------------ sorted lists

void TnxCachedHeapEngine::AddHandle(uint32_t handle) {
  // Both lists hold handles only and look the sort values up through At. The entry must therefore
  // be in FMap before its handle is added, and its Block and Free must not change while the handle
  // is listed.
  const uint32_t block = At(handle).Block;
  FByNumber.insert(std::lower_bound(FByNumber.begin(), FByNumber.end(), block,
                                    [this](uint32_t h, uint32_t b) { return At(h).Block < b; }),
                   handle);
  AddToFreeList(handle);
}

void TnxCachedHeapEngine::RemoveHandle(uint32_t handle) {
  const uint32_t block = At(handle).Block;
  auto it = std::lower_bound(FByNumber.begin(), FByNumber.end(), block,
                             [this](uint32_t h, uint32_t b) { return At(h).Block < b; });
  // The search goes by the entry's current values; the comparison with the handle keeps another
  // entry from being erased when this one is not listed.
  if (it != FByNumber.end() && *it == handle) FByNumber.erase(it);
  RemoveFromFreeList(handle);
}

void TnxCachedHeapEngine::AddToFreeList(uint32_t handle) {
  // The block number breaks ties between equal free space. As a block is listed once, each key is
  // unique and the binary search in RemoveFromFreeList lands on the exact handle.
  const auto key = std::make_tuple(At(handle).Free, At(handle).Block);
  FByFree.insert(std::lower_bound(FByFree.begin(), FByFree.end(), key,
                                  [this](uint32_t h, const auto& k) {
                                    return std::make_tuple(At(h).Free, At(h).Block) < k;
                                  }),
                 handle);
}

void TnxCachedHeapEngine::RemoveFromFreeList(uint32_t handle) {
  // Uses the free space the entry holds now, so the handle has to be taken out before Free gets
  // its new value.
  const auto key = std::make_tuple(At(handle).Free, At(handle).Block);
  auto it = std::lower_bound(FByFree.begin(), FByFree.end(), key,
                             [this](uint32_t h, const auto& k) {
                               return std::make_tuple(At(h).Free, At(h).Block) < k;
                             });
  if (it != FByFree.end() && *it == handle) FByFree.erase(it);
}

int64_t TnxCachedHeapEngine::FindBlock(uint32_t number) {
  auto it = std::lower_bound(FByNumber.begin(), FByNumber.end(), number,
                             [this](uint32_t h, uint32_t b) { return At(h).Block < b; });
  if (it == FByNumber.end() || At(*it).Block != number) return -1;
  return *it;
}

void TnxCachedHeapEngine::ComputeFirstWithRoom() noexcept {
  // Stays at kNoBlock when every map block is full or there is none; the next new entry then makes
  // a map block.
  FFirstWithRoom = kNoBlock;
  for (size_t m = 0; m < FMap.size(); ++m)
    if (FMap[m].Entries.size() < FEntriesPerBlock) {
      FFirstWithRoom = uint16_t(m);
      return;
    }
}

// ------------------------------------------------------------------- map

void TnxCachedHeapEngine::DropMap() noexcept {
  FLoaded = false;
  FMap.clear();
  FByNumber.clear();
  FByFree.clear();
  FFirstWithRoom = kNoBlock;
}

void TnxCachedHeapEngine::EnsureMap(TnxBaseTransaction* transaction) {
  // Without a transaction nothing matches the key, and the map is read anew on each call.
  if (FLoaded && transaction && transaction->TransactionNumber == FKeyNumber &&
      transaction->LevelRollbacks == FKeyRollbacks)
    return;
  LoadMap(transaction);
}

void TnxCachedHeapEngine::LoadMap(TnxBaseTransaction* transaction) {
  DropMap();
  uint32_t number;
  // An operation that already has the header open reads the start of the chain from it instead of
  // opening the header a second time.
  if (FHeader) {
    number = GetMapHint(*FHeader);
  } else {
    auto header = BlockAccess.OpenHeader(transaction, false);
    number = GetMapHint(*header);
  }
  const uint64_t limit = std::max(BlockAccess.File.UsedBlockCount,
                                  BlockAccess.File.TransUsedBlockCount);
  std::unordered_set<uint32_t> maps, blocks;
  try {
    while (number != 0) {
      // Stops a chain that comes back to a block already read, one longer than the file has
      // blocks, and one whose next index would no longer fit a handle beside kNoBlock.
      if (!maps.insert(number).second || maps.size() > limit || FMap.size() >= kNoBlock)
        RaiseDamagedMap(number);
      TnxBlockGuard guard;
      const uint8_t* image =
          FetchHeapBlock(transaction, number, nxHeapMapBlockSignature, guard, false);
      const uint32_t count = nxGetU16(image + kCachedMapCount);
      if (count > FEntriesPerBlock) RaiseDamagedMap(number);
      TMapBlock block{number, {}};
      block.Entries.reserve(count);
      for (uint32_t e = 0; e < count; ++e) {
        const uint8_t* entry = image + kCachedMapEntries + 6 * e;
        const uint32_t data = nxGetU32(entry);
        // The set spans the whole chain, so a data block listed in two different map blocks is
        // found as well as one listed twice in the same.
        if (data == 0 || !blocks.insert(data).second) RaiseDamagedMap(number);
        block.Entries.push_back({data, nxGetU16(entry + 4)});
      }
      FMap.push_back(std::move(block));
      number = nxGetU32(image + kCachedMapNext);
    }
  } catch (...) {
    DropMap();
    throw;
  }
  // Handles are made once the whole chain is read. The map block's index goes in the high 16 bits
  // and the entry's in the low ones: index 2, entry 5 is 2 * 65536 + 5 = 131077.
  for (size_t m = 0; m < FMap.size(); ++m)
    for (size_t e = 0; e < FMap[m].Entries.size(); ++e) {
      const uint32_t handle = uint32_t(m << 16 | e);
      FByNumber.push_back(handle);
      FByFree.push_back(handle);
    }
  // These orders must stay the same as those of the binary searches in AddHandle, FindBlock and
  // the free list methods.
  std::sort(FByNumber.begin(), FByNumber.end(),
            [this](uint32_t a, uint32_t b) { return At(a).Block < At(b).Block; });
  std::sort(FByFree.begin(), FByFree.end(), [this](uint32_t a, uint32_t b) {
    return std::make_tuple(At(a).Free, At(a).Block) < std::make_tuple(At(b).Free, At(b).Block);
  });
  ComputeFirstWithRoom();
  FLoaded = true;
  FKeyNumber = transaction ? transaction->TransactionNumber : 0;
  FKeyRollbacks = transaction ? transaction->LevelRollbacks : 0;
  // The lists can serve the call that asked for them, but are not taken as loaded by the next one.
  if (!transaction) FLoaded = false;
}

TnxBaseFileHeaderAccess& TnxCachedHeapEngine::Header() {
  // Opened for FMapTransaction, which has to be set by then, and kept until the outermost TScope
  // ends.
  if (!FHeader) FHeader = BlockAccess.OpenHeader(FMapTransaction, true);
  return *FHeader;
}

uint8_t* TnxCachedHeapEngine::NewDataBlock(TnxBaseTransaction* transaction, TnxBlockGuard& guard) {
  TnxBaseFileHeaderAccess& header = Header();
  guard.Image = header.AllocateBlock(transaction, FOwnerID, guard.Record);
  uint8_t* image = guard.Image;
  try {
    // Only the first four bytes are overwritten: the block's own number behind them is already
    // there and is needed by every later check.
    std::memcpy(image, nxHeapDataBlockSignature.data(), 4);
    FBlockHeap->InitBlock(image);
    LinkDataBlock(transaction, header, image);
  } catch (...) {
    // A block that could not be set up or linked goes back to the file while the guard still holds
    // its image.
    header.FreeBlock(transaction, image);
    guard.Release();
    throw;
  }
  return image;
}

void TnxCachedHeapEngine::FreeDataBlock(uint8_t* block) {
  TnxBaseFileHeaderAccess& header = Header();
  // Taken out of the chain of data blocks while its image is still the heap's, then freed.
  UnlinkDataBlock(FMapTransaction, header, block);
  header.FreeBlock(FMapTransaction, block);
}

void TnxCachedHeapEngine::NewMapBlock() {
  TnxBaseFileHeaderAccess& header = Header();
  TnxBlockGuard guard;
  guard.Image = header.AllocateBlock(FMapTransaction, FOwnerID, guard.Record);
  uint8_t* image = guard.Image;
  const uint32_t number = nxGetU32(image + 4);
  try {
    std::memcpy(image, nxHeapMapBlockSignature.data(), 4);
    // The new block is complete, with an end mark and no entries, before the chain points to it.
    nxPutU32(image + kCachedMapNext, 0);
    nxPutU16(image + kCachedMapCount, 0);
    if (!FMap.empty()) {
      TnxBlockGuard last;
      uint8_t* lastImage =
          FetchHeapBlock(FMapTransaction, FMap.back().Number, nxHeapMapBlockSignature, last, true);
      nxPutU32(lastImage + kCachedMapNext, number);
    } else {
      // The first map block has no predecessor; the header's hint leads to it.
      SetMapHint(header, number);
    }
  } catch (...) {
    header.FreeBlock(FMapTransaction, image);
    throw;
  }
  // The mirror grows after the blocks were written, so a failure above leaves FMap as it was.
  FMap.push_back({number, {}});
  if (FFirstWithRoom == kNoBlock) FFirstWithRoom = uint16_t(FMap.size() - 1);
}

void TnxCachedHeapEngine::FreeTrailingMapBlocks() {
  TnxBaseFileHeaderAccess& header = Header();
  bool dropped = false;
  // Only empty blocks at the end go. Freeing one in the middle would shift the index of those
  // after it, and with it their handles. With 5, 0 and 0 entries the last two are freed and the
  // first becomes the end of the chain.
  while (!FMap.empty() && FMap.back().Entries.empty()) {
    TnxBlockGuard guard;
    uint8_t* image =
        FetchHeapBlock(FMapTransaction, FMap.back().Number, nxHeapMapBlockSignature, guard, true);
    header.FreeBlock(FMapTransaction, image);
    FMap.pop_back();
    dropped = true;
  }
  if (!dropped) return;
  if (!FMap.empty()) {
    TnxBlockGuard guard;
    uint8_t* image =
        FetchHeapBlock(FMapTransaction, FMap.back().Number, nxHeapMapBlockSignature, guard, true);
    nxPutU32(image + kCachedMapNext, 0);
  } else {
    SetMapHint(header, 0);
  }
  // The index remembered may be that of a block just freed.
  ComputeFirstWithRoom();
}

// Ends in one of four ways: the block's entry is updated, its entry is removed, a new entry is
// added, or nothing in the map changes. A block without live segments is also freed, so its image
// must not be used after the call.
void TnxCachedHeapEngine::BlockFreeSpaceChanged(uint8_t* block, uint16_t liveCount,
                                                uint16_t freeArea, uint16_t reclaimable) {
  TScope scope(*this);
  // The block's transaction is not passed in: it is the one that last allocated here or fetched a
  // data block for writing.
  TnxBaseTransaction* transaction = FMapTransaction;
  EnsureMap(transaction);
  // An entry has 2 bytes for the free space, so 40000 + 30000 is stored as 65535.
  const uint16_t free = uint16_t(std::min<uint32_t>(uint32_t(freeArea) + reclaimable, 65535));
  const uint32_t number = nxGetU32(block + 4);
  const int64_t found = FindBlock(number);
  if (found >= 0) {
    const uint32_t handle = uint32_t(found);
    const uint32_t m = handle >> 16;
    const uint32_t e = handle & 0xFFFF;
    // Nothing to record, so the map block is not fetched for writing.
    if (liveCount > 0 && At(handle).Free == free) return;
    TnxBlockGuard guard;
    uint8_t* image =
        FetchHeapBlock(transaction, FMap[m].Number, nxHeapMapBlockSignature, guard, true);
    std::vector<TEntry>& entries = FMap[m].Entries;
    const uint32_t last = uint32_t(entries.size() - 1);
    // The block must still say what the cache says.
    if (nxGetU16(image + kCachedMapCount) != entries.size() ||
        nxGetU32(image + kCachedMapEntries + 6 * e) != number)
      RaiseDamagedMap(FMap[m].Number);
    if (liveCount > 0 && free >= ListingThreshold) {
      // The handle leaves the free list under the old value and returns under the new one; the
      // list by number is not affected.
      RemoveFromFreeList(handle);
      At(handle).Free = free;
      nxPutU16(image + kCachedMapEntries + 6 * e + 4, free);
      AddToFreeList(handle);
      return;
    }
    // The last entry fills the gap, so entries stay without holes. Removing entry 1 of 4 moves
    // entry 3 into slot 1, clears slot 3 and sets the count to 3. Both handles are taken out while
    // they still name their old entries, and the moved one is listed again under the freed slot's
    // handle.
    RemoveHandle(handle);
    if (e != last) {
      const uint32_t lastHandle = (m << 16) | last;
      RemoveHandle(lastHandle);
      entries[e] = entries[last];
      std::memcpy(image + kCachedMapEntries + 6 * e, image + kCachedMapEntries + 6 * last, 6);
      entries.pop_back();
      AddHandle(handle);
    } else {
      entries.pop_back();
    }
    std::memset(image + kCachedMapEntries + 6 * last, 0, 6);
    nxPutU16(image + kCachedMapCount, uint16_t(entries.size()));
    guard.Release();
    // A block that still has live segments is only unlisted here, because its free space fell
    // below the threshold.
    if (liveCount == 0) FreeDataBlock(block);
    // If the last map block became empty, it and any empty ones before it are freed. Otherwise
    // this block now has room, and becomes the first with room if it lies before the one
    // remembered; kNoBlock is above any index.
    if (entries.empty() && m == FMap.size() - 1)
      FreeTrailingMapBlocks();
    else if (m < FFirstWithRoom)
      FFirstWithRoom = uint16_t(m);
    return;
  }
  if (liveCount == 0) {
    FreeDataBlock(block);
    return;
  }
  if (free < ListingThreshold) return;
  if (FFirstWithRoom == kNoBlock) NewMapBlock();
  const uint32_t m = FFirstWithRoom;
  TnxBlockGuard guard;
  uint8_t* image = FetchHeapBlock(transaction, FMap[m].Number, nxHeapMapBlockSignature, guard, true);
  std::vector<TEntry>& entries = FMap[m].Entries;
  const uint32_t e = uint32_t(entries.size());
  // The new entry goes behind the last one, so the count in the block and in the mirror must
  // agree, or an entry would be overwritten.
  if (nxGetU16(image + kCachedMapCount) != e || e >= FEntriesPerBlock) RaiseDamagedMap(FMap[m].Number);
  nxPutU32(image + kCachedMapEntries + 6 * e, number);
  nxPutU16(image + kCachedMapEntries + 6 * e + 4, free);
  nxPutU16(image + kCachedMapCount, uint16_t(e + 1));
  entries.push_back({number, free});
  // The entry has to be in place first, as AddHandle reads it through At.
  AddHandle((m << 16) | e);
  if (entries.size() >= FEntriesPerBlock) ComputeFirstWithRoom();
}

// ------------------------------------------------------------ allocation

uint32_t TnxCachedHeapEngine::ChooseBlock(uint32_t need, const std::vector<uint32_t>& refused) {
  for (auto it = FByFree.rbegin(); it != FByFree.rend(); ++it) {
    const TEntry& entry = At(*it);
    // The walk runs from the most free space down, so no block further on can have enough.
    if (entry.Free < need) break;
    if (std::find(refused.begin(), refused.end(), entry.Block) == refused.end())
      return entry.Block;
  }
  return 0;
}

uint64_t TnxCachedHeapEngine::AllocateItem(TnxBaseTransaction* transaction,
                                           const TnxHeapPiece* pieces, size_t count) {
  const uint32_t total = SumLengths(pieces, count);
  // Answers 0, which is no item, for an empty item or one that does not fit a block; nothing is
  // changed then.
  if (total == 0 || total > LargestItem()) return 0;
  FMapTransaction = transaction;
  TScope scope(*this);
  try {
    EnsureMap(transaction);
    std::vector<uint32_t> refused;
    // Each round returns, raises or adds a block to the refused ones, which ChooseBlock then
    // passes over. When no listed block is left a new one is made, and its refusal is an error, so
    // the loop ends.
    for (;;) {
      const uint32_t chosen = ChooseBlock(total, refused);
      TnxBlockGuard guard;
      uint8_t* block = chosen ? FetchHeapBlock(transaction, chosen, nxHeapDataBlockSignature,
                                               guard, true)
                              : NewDataBlock(transaction, guard);
      uint16_t segment = 0;
      uint8_t* item = FBlockHeap->AllocSegment(block, uint16_t(total), segment);
      if (!item) {
        // The map and the block are out of step: the entry takes the
        // block's real free space and the next choice is tried.
        if (!chosen) RaiseDamagedMap(nxGetU32(block + 4));
        refused.push_back(chosen);
        FBlockHeap->ReportFreeSpace(block);
        continue;
      }
      CopyPieces(item, pieces, count, total);
      // The item's number is the block number in the high 32 bits and the segment in the low ones:
      // block 7, segment 3 is 7 * 4294967296 + 3 = 30064771075.
      return uint64_t(nxGetU32(block + 4)) << 32 | segment;
    }
  } catch (...) {
    // The failure may have come between a change to the blocks and the one to the mirror, so the
    // mirror is not kept.
    DropMap();
    throw;
  }
}

uint8_t* TnxCachedHeapEngine::AllocatePartialSegment(TnxBaseTransaction* transaction,
                                                     uint32_t total, uint16_t minimum,
                                                     bool noShrink, uint16_t base, uint16_t unit,
                                                     uint8_t* home, TnxBlockGuard& guard,
                                                     uint8_t*& block, uint16_t& segment,
                                                     uint32_t& granted) {
  const uint32_t largest = LargestItem();
  const uint32_t homeNumber = home ? nxGetU32(home + 4) : 0;
  std::vector<uint32_t> refused;
  for (;;) {
    uint32_t chosen = 0;
    uint32_t want = total;
    if (!FByFree.empty() && total <= largest) {
      // Asked with a need of 0, this gives the block with the most free space among those not
      // refused; if that one is too small, no other will do.
      const uint32_t best = ChooseBlock(0, refused);
      const int64_t handle = best ? FindBlock(best) : -1;
      const uint32_t f = handle >= 0 ? At(uint32_t(handle)).Free : 0;
      if (best && f >= total) {
        chosen = best;
      } else if (best && !noShrink && f >= minimum) {
        chosen = best;
        // Shrinks the item to the block's room. For a total of 500, a minimum of 100 and 300 bytes
        // free, 300 are wanted, and base 20 with unit 50 grants 270. With noShrink a new block is
        // taken for the 500 instead.
        want = f;
      }
    }
    if (!chosen) {
      if (largest < minimum) return nullptr;
      want = std::min(want, largest);
    }
    granted = Granted(want, base, unit);
    guard.Release();
    // The home block is already held by the caller's guard, so it is used without a second fetch
    // and this guard stays empty.
    block = home && chosen == homeNumber
                ? home
                : chosen ? FetchHeapBlock(transaction, chosen, nxHeapDataBlockSignature, guard, true)
                         : NewDataBlock(transaction, guard);
    if (uint8_t* item = FBlockHeap->AllocSegment(block, uint16_t(granted), segment)) return item;
    // The map and the block are out of step: the entry takes the block's
    // real free space and the next choice is tried.
    if (!chosen) RaiseDamagedMap(nxGetU32(block + 4));
    refused.push_back(chosen);
    FBlockHeap->ReportFreeSpace(block);
  }
}

uint64_t TnxCachedHeapEngine::AllocatePartialItem(TnxBaseTransaction* transaction,
                                                  const TnxHeapPiece* pieces, size_t count,
                                                  uint16_t minimum, uint16_t& size, uint16_t base,
                                                  uint16_t unit, bool noShrink) {
  size = 0;
  // The segment may be asked larger than the pieces together, so that it has at least the minimum.
  const uint32_t total = std::max<uint32_t>(SumLengths(pieces, count), minimum);
  if (total == 0) return 0;
  FMapTransaction = transaction;
  TScope scope(*this);
  try {
    EnsureMap(transaction);
    TnxBlockGuard guard;
    uint8_t* block = nullptr;
    uint16_t segment = 0;
    uint32_t granted = 0;
    uint8_t* item = AllocatePartialSegment(transaction, total, minimum, noShrink, base, unit,
                                           nullptr, guard, block, segment, granted);
    if (!item) return 0;
    CopyPieces(item, pieces, count, granted);
    size = uint16_t(granted);
    return uint64_t(nxGetU32(block + 4)) << 32 | segment;
  } catch (...) {
    DropMap();
    throw;
  }
}

uint64_t TnxCachedHeapEngine::AllocatePartialItemNear(
    TnxBaseTransaction* transaction, uint32_t dataBlock, const TnxHeapPiece* pieces, size_t count,
    uint16_t minimum, uint16_t& size, uint16_t base, uint16_t unit, bool noShrink,
    uint16_t segment) {
  size = 0;
  const uint32_t total = std::max<uint32_t>(SumLengths(pieces, count), minimum);
  if (total == 0) return 0;
  FMapTransaction = transaction;
  TScope scope(*this);
  try {
    EnsureMap(transaction);
    TnxBlockGuard home;
    uint8_t* homeBlock =
        FetchHeapBlock(transaction, dataBlock, nxHeapDataBlockSignature, home, true);
    const uint32_t inPlace = Granted(std::min<uint32_t>(total, LargestItem()), base, unit);
    // Resizing in the home block is tried first and keeps the item's number. Pieces without data
    // leave the segment's bytes as they stand, so no old item is passed to the copy.
    if (uint8_t* item = FBlockHeap->ResizeSegment(homeBlock, segment, uint16_t(inPlace))) {
      CopyPieces(item, pieces, count, inPlace);
      size = uint16_t(inPlace);
      return uint64_t(dataBlock) << 32 | segment;
    }
    TnxBlockGuard other;
    uint8_t* block = nullptr;
    uint16_t newSegment = 0;
    uint32_t granted = 0;
    uint8_t* item = AllocatePartialSegment(transaction, total, minimum, noShrink, base, unit,
                                           homeBlock, other, block, newSegment, granted);
    // The old segment has not been freed, and the size stays 0.
    if (!item) return 0;
    // A segment allocated in the home block may have moved the old one:
    // it is found again by its number.
    uint16_t oldLength = 0;
    const uint8_t* old = FBlockHeap->GetSegment(homeBlock, segment, oldLength);
    CopyPieces(item, pieces, count, granted, old, oldLength);
    // The number is read before the new block is let go, and the old segment is freed last, after
    // its bytes were copied. Freeing it can leave the home block without live segments, and such a
    // block is freed.
    const uint64_t result = uint64_t(nxGetU32(block + 4)) << 32 | newSegment;
    other.Release();
    FBlockHeap->FreeSegment(homeBlock, segment);
    size = uint16_t(granted);
    return result;
  } catch (...) {
    DropMap();
    throw;
  }
}

uint8_t* TnxCachedHeapEngine::GetItem(TnxBaseTransaction* transaction, bool forWrite,
                                      TnxBlockGuard& guard, uint16_t& length, uint64_t item) {
  const uint32_t segment = uint32_t(item);
  // Checked in 32 bits before it is narrowed: 65537 would otherwise turn into segment 1.
  if (segment == 0 || segment > 65535)
    throw EnxCachedHeapEngineException::CreateByCodeFmt(
        nxeBadSegmentNumber, "invalid segment number (%d)", int32_t(segment));
  uint8_t* block = GetDataBlock(transaction, uint32_t(item >> 32), guard, forWrite);
  try {
    return FBlockHeap->GetSegment(block, uint16_t(segment), length);
  } catch (...) {
    guard.Release();
    throw;
  }
}

uint8_t* TnxCachedHeapEngine::GetDataBlock(TnxBaseTransaction* transaction, uint32_t number,
                                           TnxBlockGuard& guard, bool forWrite) {
  uint8_t* block = FetchHeapBlock(transaction, number, nxHeapDataBlockSignature, guard, forWrite);
  // A caller that changes the block's segments causes BlockFreeSpaceChanged, which then works for
  // this transaction.
  if (forWrite) FMapTransaction = transaction;
  return block;
}

void TnxCachedHeapEngine::EndTransaction(TnxBaseTransaction* transaction) {
  // Matched by pointer or by the number the map was loaded under; the end of any other transaction
  // leaves the mirror in place.
  if (transaction == FMapTransaction ||
      (transaction && transaction->TransactionNumber == FKeyNumber)) {
    DropMap();
    FMapTransaction = nullptr;
  }
}

void nxRegisterHeapEngines() {
  TnxBaseSubEngine::RegisterEngine<TnxCachedHeapEngine>(nxDefaultEngineName);
}

void nxUnregisterHeapEngines() noexcept {
  TnxBaseSubEngine::UnregisterEngine<TnxCachedHeapEngine>();
}

}  // namespace nx
