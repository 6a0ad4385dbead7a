/*
 * Stores BLOBs as heap items behind a root item whose reference is the BLOB number, so the root is
 * resized within its block and not moved. Up to 11 bytes sit in it as a short BLOB, more as data
 * while it can grow; after that it becomes an index of links to data items or further index items,
 * each link giving the end position of its child. Writes and truncations descend this tree,
 * correct links on the way back, and add or drop children at the right edge.
 */
#include "nxseBlobEngineSegmented.h"

#include <algorithm>
#include <cstring>

#include "nxsrBufferManagerHeader.h"
#include "nxsrBufferManagerTransaction.h"

namespace nx {

namespace {

constexpr uint32_t kBlobSectionSize = 4;
constexpr std::string_view kBlobDefaultSection = "Blob";
// An 8-byte item reference followed by a 4-byte end position.
constexpr uint32_t kLinkSize = 12;
// The tag and 12 bytes, exactly the room of one link, so a root can always become an index of one
// child without growing.
constexpr uint32_t kRootSize = 13;
// A short root has its bytes at 1 to 11 and their count at 12.
constexpr uint32_t kShortMax = 11;
constexpr uint64_t kMaxEnd = 0xFFFFFFFF;

// A reference has the block number in its upper 32 bits and the segment number in its lowest 16:
// 0x0000000500000003 is segment 3 of block 5.
uint16_t SegmentOf(uint64_t ref) noexcept { return uint16_t(ref); }
uint32_t BlockOf(uint64_t ref) noexcept { return uint32_t(ref >> 32); }

std::vector<uint8_t> LinkBytes(const TnxDynBlobSegmentLinkItems& links, size_t from) {
  std::vector<uint8_t> bytes((links.size() - from) * kLinkSize);
  for (size_t i = from; i < links.size(); ++i) {
    nxPutU64(bytes.data() + (i - from) * kLinkSize, links[i].Ref);
    nxPutU32(bytes.data() + (i - from) * kLinkSize + 8, links[i].End);
  }
  return bytes;
}

}  // namespace

// What one write carries down the tree.
struct TnxSegmentedBlobEngine::TWrite {
  // One record is shared by the whole descent. Position, Source and Remaining move together, and a
  // caller that sees Remaining unchanged after a child knows the tree is damaged.
  TnxBaseTransaction* Transaction;
  uint64_t Position;
  uint64_t Remaining;
  const uint8_t* Source;
};

uint32_t TnxSegmentedBlobHeapHeaderHandler::GetMapHint(TnxBaseFileHeaderAccess& header) {
  return nxGetU32(header.HeaderImage() + SectionOffset);
}

void TnxSegmentedBlobHeapHeaderHandler::SetMapHint(TnxBaseFileHeaderAccess& header,
                                                   uint32_t block) {
  nxPutU32(header.HeaderImage() + SectionOffset, block);
}

TnxSegmentedBlobEngine::TnxSegmentedBlobEngine(TnxBaseBlobDescriptor* descriptor,
                                               TnxBaseTransaction* transaction,
                                               const TnxBlockAccessList& accesses)
    : TnxBaseBlobEngine(descriptor, accesses) {
  auto* heapBlob = dynamic_cast<TnxHeapBlobDescriptor*>(descriptor);
  if (!heapBlob)
    throw EnxSegmentedBlobEngineException::CreateByCodeMsg(DBIERR_INVALIDDESC,
                                                           "TnxHeapBlobDescriptor is required");
  if (!heapBlob->HeapDescriptor())
    throw EnxSegmentedBlobEngineException::CreateByCodeMsg(DBIERR_INVALIDDESC,
                                                           "A HeapDescriptor is required");
  const std::string_view name = heapBlob->HeaderSection().empty()
                                    ? kBlobDefaultSection
                                    : std::string_view(heapBlob->HeaderSection());
  const bool creating = transaction != nullptr;
  {
    // The header access ends with this scope, before the heap engine is created.
    auto header = BlockAccess.OpenHeader(transaction, creating);
    FSectionOffset = uint16_t(header->FindOrAddSection(name, kBlobSectionSize, true, creating));
    // The section holds the heap's map hint, a block number, which starts at zero.
    if (creating) std::memset(header->HeaderImage() + FSectionOffset, 0, kBlobSectionSize);
  }
  FHeap = TnxBaseHeapEngine::CreateForDescriptor(heapBlob->HeapDescriptor(), BlockAccess,
                                                 CreateHeapHeaderHandler(FSectionOffset));
}

void TnxSegmentedBlobEngine::AdjustDescriptor(TnxBaseBlobDescriptor& descriptor) {
  auto* heapBlob = dynamic_cast<TnxHeapBlobDescriptor*>(&descriptor);
  if (!heapBlob)
    throw EnxSegmentedBlobEngineException::CreateByCodeMsg(
        DBIERR_INVALIDDESC, "Blob descriptor must be a TnxHeapBlobDescriptor is required");
  if (!heapBlob->HeapDescriptor())
    throw EnxSegmentedBlobEngineException::CreateByCodeMsg(DBIERR_INVALIDDESC,
                                                           "A HeapDescriptor is required");
  TnxBaseHeapEngine::PrepareDescriptorByName(*heapBlob->HeapDescriptor());
}

void TnxSegmentedBlobEngine::RaiseDamaged() const {
  throw EnxSegmentedBlobEngineException::CreateByCodeMsg(DBIERR_BLOBERROR, "General BLOB error.");
}

void TnxSegmentedBlobEngine::RaiseReadOnly() const {
  throw EnxSegmentedBlobEngineException::CreateByCodeMsg(DBIERR_READONLYFLD,
                                                         "Trying to modify read-only field.");
}

void TnxSegmentedBlobEngine::EndTransaction(TnxBaseTransaction* transaction) {
  FHeap->EndTransaction(transaction);
}

// ------------------------------------------------------------------ items

uint8_t* TnxSegmentedBlobEngine::GetRoot(TnxBaseTransaction* transaction, bool forWrite,
                                         TnxBlockGuard& guard, uint16_t& length,
                                         TnxBlobNr blobNr) const {
  // Callers use one guard for repeated fetches, so the earlier hold is dropped first. The returned
  // pointer belongs to the guard and must be fetched anew after a release or a resize.
  guard.Release();
  uint8_t* root = FHeap->GetItem(transaction, forWrite, guard, length, blobNr);
  if (length < kRootSize) RaiseDamaged();
  return root;
}

uint64_t TnxSegmentedBlobEngine::StoredLength(const uint8_t* root, uint16_t length) const {
  // Raises for file and link roots too, as their content is not stored here; callers must deal
  // with those kinds first.
  switch (root[0]) {
    case nxsbtEmpty:
      return 0;
    case nxsbtShort:
      if (root[12] < 1 || root[12] > kShortMax) RaiseDamaged();
      return root[12];
    case nxsbtData:
      return length - 1u;
    case nxsbtIndex: {
      // Ends count from the start of the BLOB, so the last one is the total length.
      const TnxDynBlobSegmentLinkItems links = ParseLinks(root, length, 0, -1);
      return links.back().End;
    }
    default:
      RaiseDamaged();
  }
}

TnxDynBlobSegmentLinkItems TnxSegmentedBlobEngine::ParseLinks(const uint8_t* item,
                                                              uint16_t length, uint64_t start,
                                                              int64_t end) const {
  // An index is the tag and one or more whole links, so callers may use back() on the result. The
  // ends must rise strictly from start, which rules out empty children, and must finish at end
  // unless that is negative, as it is for a root, whose length is known from nowhere else.
  if (item[0] != nxsbtIndex || length < 1 + kLinkSize || (length - 1u) % kLinkSize != 0)
    RaiseDamaged();
  const size_t count = (length - 1u) / kLinkSize;
  TnxDynBlobSegmentLinkItems links(count);
  uint64_t previous = start;
  for (size_t i = 0; i < count; ++i) {
    links[i].Ref = nxGetU64(item + 1 + i * kLinkSize);
    links[i].End = nxGetU32(item + 1 + i * kLinkSize + 8);
    if (links[i].End <= previous || links[i].Ref == 0) RaiseDamaged();
    previous = links[i].End;
  }
  if (end >= 0 && previous != uint64_t(end)) RaiseDamaged();
  return links;
}

void TnxSegmentedBlobEngine::PutLinks(uint8_t* target, const TnxDynBlobSegmentLinkItems& links,
                                      size_t from) {
  const std::vector<uint8_t> bytes = LinkBytes(links, from);
  if (!bytes.empty()) std::memcpy(target, bytes.data(), bytes.size());
}

size_t TnxSegmentedBlobEngine::FindLink(const TnxDynBlobSegmentLinkItems& links,
                                        uint64_t position) {
  // A position at a child's end belongs to the next child.
  const auto it = std::upper_bound(
      links.begin(), links.end(), position,
      [](uint64_t p, const TnxBlobSegmentLink& link) { return p < link.End; });
  // With ends 100 and 200, position 100 gives link 1. Position 200 lies past every end and also
  // gives link 1, so that an append descends into the last child. The list must not be empty.
  return it == links.end() ? links.size() - 1 : size_t(it - links.begin());
}

bool TnxSegmentedBlobEngine::CanResizeInPlace(TnxBaseTransaction* transaction, uint64_t ref,
                                              uint64_t newSize) {
  // The 16-bit size passed to ResizeSegment depends on this limit as well.
  if (newSize > FHeap->LargestItem()) return false;
  TnxBlockGuard guard;
  uint16_t length = 0;
  FHeap->GetItem(transaction, false, guard, length, ref);
  // The item's present bytes count as room: a 200-byte item in a block with 300 free bytes can
  // grow to 450, but not to 501.
  return FHeap->BlockHeap().GetFreeSpace(guard.Image) + uint64_t(length) >= newSize;
}

bool TnxSegmentedBlobEngine::ResizeItem(TnxBaseTransaction* transaction, uint64_t ref,
                                        uint64_t newSize) {
  // False means the item is unchanged by this check; callers that grow an item test the result and
  // choose another layout.
  if (newSize > FHeap->LargestItem() || newSize == 0) return false;
  TnxBlockGuard guard;
  uint8_t* block = FHeap->GetDataBlock(transaction, BlockOf(ref), guard, true);
  return FHeap->BlockHeap().ResizeSegment(block, SegmentOf(ref), uint16_t(newSize)) != nullptr;
}

void TnxSegmentedBlobEngine::FreeItem(TnxBaseTransaction* transaction, uint64_t ref) {
  TnxBlockGuard guard;
  uint16_t length = 0;
  FHeap->GetItem(transaction, true, guard, length, ref);
  FHeap->BlockHeap().FreeSegment(guard.Image, SegmentOf(ref));
}

// --------------------------------------------------------------- creating

void TnxSegmentedBlobEngine::CreateBlob(TnxBaseTransaction* transaction, TnxBlobNr& blobNr) {
  const uint8_t tag = nxsbtEmpty;
  // The full 13 bytes from the start, so the first short write needs no more room.
  const TnxHeapPiece pieces[] = {{&tag, 1}, {nullptr, 12}};
  blobNr = FHeap->AllocateItem(transaction, pieces, 2);
  if (blobNr == 0) RaiseDamaged();
}

void TnxSegmentedBlobEngine::CreateBlobLink(TnxBaseTransaction* transaction,
                                            const std::string& tableName, TnxBlobNr& blobNr,
                                            TnxBlobNr linked) {
  const uint8_t tag = nxsbtLink;
  uint8_t number[8];
  nxPutU64(number, linked);
  // At least the 13 bytes a root can change into any kind in.
  const uint32_t padding = tableName.size() < 4 ? uint32_t(4 - tableName.size()) : 0;
  const TnxHeapPiece pieces[] = {{&tag, 1},
                                 {number, 8},
                                 {tableName.data(), uint32_t(tableName.size())},
                                 {nullptr, padding}};
  // The 13 covers the tag, the 8-byte number and up to four bytes of padding.
  if (13 + tableName.size() > FHeap->LargestItem())
    throw EnxSegmentedBlobEngineException::CreateByCode(DBIERR_INVALIDPARAM);
  blobNr = FHeap->AllocateItem(transaction, pieces, 4);
  if (blobNr == 0) RaiseDamaged();
}

void TnxSegmentedBlobEngine::CreateFileBlob(TnxBaseTransaction* transaction,
                                            const std::string& fileName, TnxBlobNr& blobNr) {
  CheckFileBlobName(fileName);
  std::string name = fileName;
  // Filled up to the smallest root: "a.txt" gets seven zero bytes, making an item of 13 with its
  // tag.
  if (name.size() < 12) name.resize(12, '\0');
  if (1 + name.size() > FHeap->LargestItem())
    throw EnxSegmentedBlobEngineException::CreateByCode(DBIERR_INVALIDPARAM);
  const uint8_t tag = nxsbtFile;
  const TnxHeapPiece pieces[] = {{&tag, 1}, {name.data(), uint32_t(name.size())}};
  blobNr = FHeap->AllocateItem(transaction, pieces, 2);
  if (blobNr == 0) RaiseDamaged();
}

// ------------------------------------------------------------ questions

bool TnxSegmentedBlobEngine::GetFileBlobName(TnxBaseTransaction* transaction, TnxBlobNr blobNr,
                                             std::string& fileName) {
  TnxBlockGuard guard;
  uint16_t length = 0;
  const uint8_t* root = GetRoot(transaction, false, guard, length, blobNr);
  if (root[0] != nxsbtFile) return false;
  const char* name = reinterpret_cast<const char*>(root + 1);
  // Stops at the padding of a short name; a name of 12 bytes or more has no terminator, so the
  // item's length bounds the search.
  fileName.assign(name, strnlen(name, length - 1u));
  return true;
}

bool TnxSegmentedBlobEngine::GetBlobLinkInfo(TnxBaseTransaction* transaction, TnxBlobNr blobNr,
                                             std::string& tableName, TnxBlobNr& linked) {
  TnxBlockGuard guard;
  uint16_t length = 0;
  const uint8_t* root = GetRoot(transaction, false, guard, length, blobNr);
  if (root[0] != nxsbtLink) return false;
  linked = nxGetU64(root + 1);
  const char* name = reinterpret_cast<const char*>(root + 9);
  // The name starts after the tag and the 8-byte number, hence the 9.
  tableName.assign(name, strnlen(name, length - 9u));
  return true;
}

TnxResult TnxSegmentedBlobEngine::GetBlobLength(TnxBaseTransaction* transaction,
                                                TnxBlobNr blobNr, uint64_t& length,
                                                TnxBlobLinkLengthResolver resolver,
                                                void* resolverData) {
  TnxResult result = 0;
  // Must come first, because StoredLength raises for file and link roots.
  if (GetExternalBlobLength(transaction, blobNr, length, resolver, resolverData, result))
    return result;
  TnxBlockGuard guard;
  uint16_t itemLength = 0;
  const uint8_t* root = GetRoot(transaction, false, guard, itemLength, blobNr);
  length = StoredLength(root, itemLength);
  return 0;
}

// ---------------------------------------------------------------- reading

void TnxSegmentedBlobEngine::ReadSubtree(TnxBaseTransaction* transaction, uint64_t ref,
                                         uint64_t start, uint64_t end, uint64_t& position,
                                         uint64_t& remaining, TStream& stream, int depth) const {
  // A damaged link may lead back to an item above it; the depth limit ends such a loop.
  if (depth > MaxDepth) RaiseDamaged();
  TnxBlockGuard guard;
  uint16_t length = 0;
  const uint8_t* item = FHeap->GetItem(transaction, false, guard, length, ref);
  if (length < 1) RaiseDamaged();
  if (item[0] == nxsbtData) {
    const uint64_t d = length - 1u;
    // The range promised by the parent's links must match the item's own size, and the position
    // must lie inside it.
    if (d == 0 || end - start != d || position < start || position >= end) RaiseDamaged();
    const uint64_t n = std::min(remaining, end - position);
    // For an item covering 100 to 200, position 150 and 30 bytes remaining, this writes 30 bytes
    // from offset 50 of the data.
    stream.WriteBuffer(item + 1 + (position - start), int64_t(n));
    position += n;
    remaining -= n;
    return;
  }
  const TnxDynBlobSegmentLinkItems links = ParseLinks(item, length, start, int64_t(end));
  // The links are a copy, so the block need not be held during the recursion.
  guard.Release();
  for (size_t i = FindLink(links, position); i < links.size() && remaining > 0; ++i) {
    const uint64_t before = position;
    ReadSubtree(transaction, links[i].Ref, i == 0 ? start : links[i - 1].End, links[i].End,
                position, remaining, stream, depth + 1);
    // A child that delivers nothing while bytes are still wanted contradicts its link.
    if (position == before) RaiseDamaged();
  }
}

TnxResult TnxSegmentedBlobEngine::ReadBlob(TnxBaseTransaction* transaction, TnxBlobNr blobNr,
                                           uint64_t offset, uint64_t count, TStream& stream,
                                           TnxBlobLinkReader reader, void* readerData) {
  TnxBlockGuard guard;
  uint16_t length = 0;
  const uint8_t* root = GetRoot(transaction, false, guard, length, blobNr);
  switch (root[0]) {
    case nxsbtEmpty:
      return 0;
    case nxsbtFile: {
      // GetFileBlobName fetches the root again through a guard of its own.
      guard.Release();
      std::string name;
      GetFileBlobName(transaction, blobNr, name);
      return ReadFileBlob(name, offset, stream, count);
    }
    case nxsbtLink: {
      guard.Release();
      std::string name;
      TnxBlobNr linked = 0;
      GetBlobLinkInfo(transaction, blobNr, name, linked);
      if (!reader) return DBIERR_NOTSUPPORTED;
      return reader(readerData, name, offset, stream, count, linked);
    }
    case nxsbtShort:
    case nxsbtData: {
      const uint64_t total = StoredLength(root, length);
      // An offset at or past the end writes nothing and still answers 0, as in an index.
      if (offset < total)
        stream.WriteBuffer(root + 1 + offset, int64_t(std::min(count, total - offset)));
      return 0;
    }
    case nxsbtIndex: {
      const TnxDynBlobSegmentLinkItems links = ParseLinks(root, length, 0, -1);
      guard.Release();
      uint64_t position = offset;
      // Cut to what lies behind the offset: with 100 bytes stored, offset 90 and count 50 leave
      // 10, and offset 250 leaves 0, so the loop does not run.
      uint64_t remaining = std::min(count, links.back().End - std::min<uint64_t>(offset, links.back().End));
      for (size_t i = FindLink(links, position); i < links.size() && remaining > 0; ++i) {
        const uint64_t before = position;
        ReadSubtree(transaction, links[i].Ref, i == 0 ? 0 : links[i - 1].End, links[i].End,
                    position, remaining, stream, 1);
        if (position == before) RaiseDamaged();
      }
      return 0;
    }
    default:
      return DBIERR_BLOBERROR;
  }
}

// ---------------------------------------------------------------- writing

void TnxSegmentedBlobEngine::MakeDataSegments(TnxBaseTransaction* transaction, const uint8_t* a,
                                              uint64_t aCount, const uint8_t* b, uint64_t bCount,
                                              uint64_t end, TnxDynBlobSegmentLinkItems& links) {
  // Treats a and b as one run of bytes and cuts it into as many data items as the heap needs,
  // adding a link for each. The caller gives the position where the run begins as end.
  const uint8_t tag = nxsbtData;
  while (aCount + bCount > 0) {
    // With the tag this makes 65535, the most a 16-bit item length can state.
    const uint32_t fromA = uint32_t(std::min<uint64_t>(aCount, 65534));
    const uint32_t fromB = uint32_t(std::min<uint64_t>(bCount, 65534 - fromA));
    const TnxHeapPiece pieces[] = {{&tag, 1}, {a, fromA}, {b, fromB}};
    uint16_t size = 0;
    const uint64_t ref = FHeap->AllocatePartialItem(transaction, pieces, 3, 2, size, 0, 1, false);
    // Less than the tag and one byte would make no progress.
    if (ref == 0 || size < 2) RaiseDamaged();
    uint64_t used = size - 1u;
    end += used;
    links.push_back({ref, uint32_t(end)});
    // The item may have taken less than offered. With 10 bytes in a, 100 in b and a size of 51, 50
    // were used: all of a and 40 of b, leaving 60 for the next round.
    const uint64_t takeA = std::min(used, aCount);
    a += takeA;
    aCount -= takeA;
    used -= takeA;
    b += used;
    bCount -= used;
  }
}

TnxDynBlobSegmentLinkItems TnxSegmentedBlobEngine::PackLevel(
    TnxBaseTransaction* transaction, const TnxDynBlobSegmentLinkItems& links) {
  // Builds the index level above links: each new item takes as many links as the heap gives it
  // room for, and its own link ends where its last child ends.
  TnxDynBlobSegmentLinkItems level;
  const uint8_t tag = nxsbtIndex;
  for (size_t i = 0; i < links.size();) {
    const std::vector<uint8_t> bytes = LinkBytes(links, i);
    // 65532 bytes are 5461 whole links, so the limit does not cut through one.
    const TnxHeapPiece pieces[] = {
        {&tag, 1}, {bytes.data(), uint32_t(std::min<size_t>(bytes.size(), 65532))}};
    uint16_t size = 0;
    const uint64_t ref =
        FHeap->AllocatePartialItem(transaction, pieces, 2, 1 + kLinkSize, size, 1, kLinkSize, true);
    // A size of 37 means the tag and three links; the next item starts at the fourth.
    const size_t taken = size < 1 + kLinkSize ? 0 : (size - 1u) / kLinkSize;
    if (ref == 0 || taken == 0) RaiseDamaged();
    i += taken;
    level.push_back({ref, links[i - 1].End});
  }
  return level;
}

void TnxSegmentedBlobEngine::StoreRootLinks(TnxBaseTransaction* transaction, TnxBlobNr blobNr,
                                            TnxDynBlobSegmentLinkItems links) {
  for (;;) {
    // The root must keep its place, since the BLOB number is its reference. If the list does not
    // fit there, it is packed into index items and their shorter list is tried, each round adding
    // a level. A single link that does not fit means damage, because a root has at least 13 bytes.
    const uint64_t need = 1 + links.size() * kLinkSize;
    if (CanResizeInPlace(transaction, blobNr, need) && ResizeItem(transaction, blobNr, need)) break;
    if (links.size() == 1) RaiseDamaged();
    links = PackLevel(transaction, links);
  }
  TnxBlockGuard guard;
  uint16_t length = 0;
  uint8_t* root = GetRoot(transaction, true, guard, length, blobNr);
  root[0] = nxsbtIndex;
  // Replaces the root's whole content, so callers must have copied any data they still need from
  // it.
  PutLinks(root + 1, links);
}

void TnxSegmentedBlobEngine::WriteSubtree(TWrite& w, TnxBlobSegmentLink& link, uint64_t start,
                                          bool rightEdge, TnxDynBlobSegmentLinkItems& newLinks,
                                          int depth) {
  // Overwrites bytes in place and extends the BLOB only along the right edge. The changed link is
  // handed back through link, for the caller to store, and links that found no room at this level
  // through newLinks.
  if (depth > MaxDepth) RaiseDamaged();
  TnxBaseTransaction* const t = w.Transaction;
  TnxBlockGuard guard;
  uint16_t length = 0;
  uint8_t* item = FHeap->GetItem(t, true, guard, length, link.Ref);
  if (length < 1) RaiseDamaged();
  const uint64_t end = link.End;
  if (item[0] == nxsbtData) {
    const uint64_t d = length - 1u;
    // The position may equal the end, which is where an append arrives.
    if (d == 0 || end - start != d || w.Position < start || w.Position > end) RaiseDamaged();
    // A child further left has a successor starting at its end, so it can't grow.
    if (rightEdge && end - w.Position < w.Remaining) {
      // Grown first, then new segments for what it cannot take.
      guard.Release();
      // The tag and the bytes before the write stay. For an item covering 100 to 150 and 50 bytes
      // written at 130, keep is 31; a size of 81 means all 50 were taken and the end becomes 180.
      // A size of 61 means 30 were taken, the end is 160 and the other 20 go into new items.
      const uint64_t keep = 1 + (w.Position - start);
      const TnxHeapPiece pieces[] = {
          {nullptr, uint32_t(keep)},
          {w.Source, uint32_t(std::min<uint64_t>(w.Remaining, 65535))}};
      uint16_t size = 0;
      const uint64_t ref = FHeap->AllocatePartialItemNear(t, BlockOf(link.Ref), pieces, 2, length,
                                                          size, 0, 1, false, SegmentOf(link.Ref));
      // The item must not come back shorter than it was, or stored bytes would be lost.
      if (ref == 0 || size < length) RaiseDamaged();
      const uint64_t written = size - keep;
      // The reference may differ from the old one, so the parent has to store it again.
      link.Ref = ref;
      link.End = uint32_t(start + size - 1u);
      w.Position += written;
      w.Source += written;
      w.Remaining -= written;
      if (w.Remaining > 0) {
        // The new items begin at this item's new end, so their links continue the parent's list
        // without a gap.
        MakeDataSegments(t, nullptr, 0, w.Source, w.Remaining, link.End, newLinks);
        w.Position += w.Remaining;
        w.Source += w.Remaining;
        w.Remaining = 0;
      }
      return;
    }
    const uint64_t n = std::min(w.Remaining, end - w.Position);
    // Reached at the end of an item that may not grow; the parent's links chose the wrong child.
    if (n == 0) RaiseDamaged();
    std::memcpy(item + 1 + (w.Position - start), w.Source, n);
    w.Position += n;
    w.Source += n;
    w.Remaining -= n;
    return;
  }
  TnxDynBlobSegmentLinkItems links = ParseLinks(item, length, start, int64_t(end));
  guard.Release();
  TnxDynBlobSegmentLinkItems below;
  // After the first child the position stands at the start of the next one, so the children follow
  // one another without another search.
  for (size_t i = FindLink(links, w.Position); i < links.size() && w.Remaining > 0; ++i) {
    const bool last = i + 1 == links.size();
    const uint64_t before = w.Remaining;
    WriteSubtree(w, links[i], i == 0 ? start : links[i - 1].End, rightEdge && last, below,
                 depth + 1);
    if (w.Remaining == before) RaiseDamaged();
    // Fetched again because the guard was released for the recursion. The link count must be
    // unchanged before one link is patched at its old index.
    item = FHeap->GetItem(t, true, guard, length, link.Ref);
    if ((length - 1u) / kLinkSize != links.size()) RaiseDamaged();
    nxPutU64(item + 1 + i * kLinkSize, links[i].Ref);
    nxPutU32(item + 1 + i * kLinkSize + 8, links[i].End);
    guard.Release();
    // This item covers as much as its last child, so growth there is passed on to the parent.
    if (last) link.End = links[i].End;
  }
  // Only the right edge makes new links, so an overwrite in the middle ends here.
  if (below.empty()) return;
  // New links from the right edge: as many as the segment can take, the
  // rest one level up.
  const std::vector<uint8_t> bytes = LinkBytes(below, 0);
  // The present item stays whole and links are added behind it. With three links (37 bytes), four
  // new ones and a resulting size of 61, two were taken and the other two go to the parent's
  // level.
  const TnxHeapPiece pieces[] = {{nullptr, length},
                                 {bytes.data(), uint32_t(std::min<size_t>(bytes.size(), 65532))}};
  uint16_t size = 0;
  const uint64_t ref = FHeap->AllocatePartialItemNear(t, BlockOf(link.Ref), pieces, 2, length,
                                                      size, length, kLinkSize, false,
                                                      SegmentOf(link.Ref));
  if (ref == 0 || size < length) RaiseDamaged();
  link.Ref = ref;
  const size_t taken = std::min<size_t>((size - length) / kLinkSize, below.size());
  if (taken > 0) link.End = below[taken - 1].End;
  if (taken < below.size()) {
    const TnxDynBlobSegmentLinkItems rest(below.begin() + ptrdiff_t(taken), below.end());
    // The rest is packed first: the parent's list must refer to index items at this level, not to
    // the children themselves.
    const TnxDynBlobSegmentLinkItems packed = PackLevel(t, rest);
    newLinks.insert(newLinks.end(), packed.begin(), packed.end());
  }
}

void TnxSegmentedBlobEngine::WriteBlob(TnxBaseTransaction* transaction, TnxBlobNr blobNr,
                                       uint64_t offset, uint64_t count, const void* buffer) {
  TnxBlockGuard guard;
  uint16_t length = 0;
  uint8_t* root = GetRoot(transaction, true, guard, length, blobNr);
  const uint8_t tag = root[0];
  // nxsbtIndex is the highest tag, so anything above it is no root at all.
  if (tag > nxsbtIndex) RaiseDamaged();
  if (tag == nxsbtFile || tag == nxsbtLink) RaiseReadOnly();
  const uint64_t total = StoredLength(root, length);
  // A write may begin at the end at the latest, as a BLOB has no holes. This is tested even for a
  // count of zero.
  if (offset > total)
    throw EnxSegmentedBlobEngineException::CreateByCodeFmt(
        DBIERR_INVALIDBLOBOFFSET, rsnxBlobOffsetTooLarge, BlockAccess.GetFileName(),
        int64_t(blobNr), int64_t(offset), int64_t(total));
  if (count == 0) return;
  // Link ends are 32-bit.
  if (count > kMaxEnd || offset + count > kMaxEnd)
    throw EnxSegmentedBlobEngineException::CreateByCodeMsg(nxeBlobTooBig, rsnxBlobTooBig);
  const uint64_t newLength = std::max(offset + count, total);
  const uint8_t* source = static_cast<const uint8_t*>(buffer);
  // Nothing from this fetch is used as a pointer later; each step below fetches the root again.
  guard.Release();

  nxRunChange(transaction, [&] {
    if (tag != nxsbtIndex) {
      // The bytes are copied before the count and tag are set. An 8-byte BLOB with 3 bytes
      // appended becomes 11 and stays short; one more byte makes it data.
      if (newLength <= kShortMax) {
        root = GetRoot(transaction, true, guard, length, blobNr);
        std::memcpy(root + 1 + offset, source, count);
        root[12] = uint8_t(newLength);
        root[0] = nxsbtShort;
        return;
      }
      // Data stays in the root if it fits one item and the block has room. An overwrite within the
      // old length needs no resize, so ResizeItem runs only when the item is too short.
      if (newLength + 1 <= FHeap->LargestItem() &&
          (newLength == total || CanResizeInPlace(transaction, blobNr, newLength + 1)) &&
          (newLength + 1 <= length || ResizeItem(transaction, blobNr, newLength + 1))) {
        root = GetRoot(transaction, true, guard, length, blobNr);
        std::memcpy(root + 1 + offset, source, count);
        root[0] = nxsbtData;
        return;
      }
      // A tree: the bytes before the offset, then the new ones.
      root = GetRoot(transaction, true, guard, length, blobNr);
      // Copied out because StoreRootLinks overwrites the root. Only the bytes before the offset
      // are kept: a write reaching this point passes the old end, so no old bytes follow the new
      // ones.
      const std::vector<uint8_t> saved(root + 1, root + 1 + offset);
      guard.Release();
      TnxDynBlobSegmentLinkItems links;
      MakeDataSegments(transaction, saved.data(), saved.size(), source, count, 0, links);
      StoreRootLinks(transaction, blobNr, std::move(links));
      return;
    }
    root = GetRoot(transaction, true, guard, length, blobNr);
    TnxDynBlobSegmentLinkItems links = ParseLinks(root, length, 0, -1);
    guard.Release();
    // From here on the root plays the part of an index item in WriteSubtree, except that it must
    // not move.
    TWrite w{transaction, offset, count, source};
    TnxDynBlobSegmentLinkItems below;
    for (size_t i = FindLink(links, offset); i < links.size() && w.Remaining > 0; ++i) {
      const uint64_t before = w.Remaining;
      WriteSubtree(w, links[i], i == 0 ? 0 : links[i - 1].End, i + 1 == links.size(), below, 1);
      if (w.Remaining == before) RaiseDamaged();
      // Each changed link is stored at once, since the child may have a new reference or end.
      root = GetRoot(transaction, true, guard, length, blobNr);
      if ((length - 1u) / kLinkSize != links.size()) RaiseDamaged();
      nxPutU64(root + 1 + i * kLinkSize, links[i].Ref);
      nxPutU32(root + 1 + i * kLinkSize + 8, links[i].End);
      guard.Release();
    }
    if (below.empty()) return;
    const size_t old = links.size();
    links.insert(links.end(), below.begin(), below.end());
    const uint64_t need = 1 + links.size() * kLinkSize;
    // The cheap case: the old links are already in the root, so the new ones are just written
    // behind them.
    if (CanResizeInPlace(transaction, blobNr, need) && ResizeItem(transaction, blobNr, need)) {
      root = GetRoot(transaction, true, guard, length, blobNr);
      PutLinks(root + 1 + old * kLinkSize, links, old);
      return;
    }
    // No room left in the root, so old and new links together are packed into a further level.
    StoreRootLinks(transaction, blobNr, std::move(links));
  });
}

// ------------------------------------------------------------- truncating

void TnxSegmentedBlobEngine::FreeSubtree(TnxBaseTransaction* transaction, uint64_t ref,
                                         int depth) {
  if (depth > MaxDepth) RaiseDamaged();
  // The links are copied and the guard released before any child is freed.
  TnxDynBlobSegmentLinkItems links;
  {
    TnxBlockGuard guard;
    uint16_t length = 0;
    const uint8_t* item = FHeap->GetItem(transaction, false, guard, length, ref);
    if (length < 1 || (item[0] != nxsbtData && item[0] != nxsbtIndex)) RaiseDamaged();
    if (item[0] == nxsbtIndex) links = ParseLinks(item, length, 0, -1);
  }
  // The children go first; the item with the links to them is freed last.
  for (const TnxBlobSegmentLink& link : links) FreeSubtree(transaction, link.Ref, depth + 1);
  FreeItem(transaction, ref);
}

bool TnxSegmentedBlobEngine::TruncateSubtree(TnxBaseTransaction* transaction,
                                             TnxBlobSegmentLink& link, uint64_t start,
                                             uint64_t newLength, int depth) {
  if (depth > MaxDepth) RaiseDamaged();
  TnxBlockGuard guard;
  uint16_t length = 0;
  const uint8_t* item = FHeap->GetItem(transaction, true, guard, length, link.Ref);
  if (length < 1) RaiseDamaged();
  if (item[0] == nxsbtData) {
    if (length < 2 || link.End - start != length - 1u) RaiseDamaged();
    guard.Release();
    // The item lies wholly behind the new end. False tells the caller to drop its link.
    if (newLength <= start) {
      FreeItem(transaction, link.Ref);
      return false;
    }
    // The tag and the bytes up to the new end: an item starting at 100 and cut at 150 keeps 51
    // bytes.
    ResizeItem(transaction, link.Ref, 1 + (newLength - start));
    link.End = uint32_t(newLength);
    return true;
  }
  TnxDynBlobSegmentLinkItems links = ParseLinks(item, length, start, link.End);
  guard.Release();
  // From the right, until a child ends within the new length. With ends 100, 200 and 300 and a new
  // length of 150, the third child is freed, the second cut to end at 150, and the first not
  // touched.
  for (size_t i = links.size(); i-- > 0 && links[i].End > newLength;) {
    if (!TruncateSubtree(transaction, links[i], i == 0 ? start : links[i - 1].End, newLength,
                         depth + 1))
      links.erase(links.begin() + ptrdiff_t(i));
  }
  if (links.empty()) {
    FreeItem(transaction, link.Ref);
    return false;
  }
  ResizeItem(transaction, link.Ref, 1 + links.size() * kLinkSize);
  // The whole list is written again, since the last link left may have a new end.
  uint8_t* target = FHeap->GetItem(transaction, true, guard, length, link.Ref);
  PutLinks(target + 1, links);
  link.End = links.back().End;
  return true;
}

void TnxSegmentedBlobEngine::TruncateTree(TnxBaseTransaction* transaction, TnxBlobNr blobNr,
                                          uint64_t newLength) {
  TnxBlockGuard guard;
  uint16_t length = 0;
  const uint8_t* root = GetRoot(transaction, true, guard, length, blobNr);
  TnxDynBlobSegmentLinkItems links = ParseLinks(root, length, 0, -1);
  guard.Release();
  // As in TruncateSubtree, but the root itself survives even when all its children are gone.
  for (size_t i = links.size(); i-- > 0 && links[i].End > newLength;) {
    if (!TruncateSubtree(transaction, links[i], i == 0 ? 0 : links[i - 1].End, newLength, 1))
      links.erase(links.begin() + ptrdiff_t(i));
  }
  if (links.empty()) {
    ResizeItem(transaction, blobNr, kRootSize);
    uint8_t* target = GetRoot(transaction, true, guard, length, blobNr);
    // Zeroing the tag along with the rest relies on nxsbtEmpty being zero.
    std::memset(target, 0, kRootSize);
    return;
  }
  if (links.size() >= 2) {
    // length is still the size from before the truncation, so the root shrinks only if links were
    // dropped.
    if (length > 1 + links.size() * kLinkSize)
      ResizeItem(transaction, blobNr, 1 + links.size() * kLinkSize);
    uint8_t* target = GetRoot(transaction, true, guard, length, blobNr);
    PutLinks(target + 1, links);
    return;
  }
  // One child: its bytes back into the root when they fit, else the
  // single index levels under the root lifted into it.
  const uint64_t rootSize = std::max<uint64_t>(newLength + 1, kRootSize);
  // Tested while the child still exists, so the room it will give up is not counted.
  if (newLength + 1 <= FHeap->LargestItem() && CanResizeInPlace(transaction, blobNr, rootSize)) {
    // The bytes are gathered in memory before the root is overwritten, and the tree is freed only
    // once the root has its new size. If the resize fails, the tree is still complete.
    TMemoryStream bytes;
    uint64_t position = 0, remaining = newLength;
    ReadSubtree(transaction, links[0].Ref, 0, links[0].End, position, remaining, bytes, 1);
    if (ResizeItem(transaction, blobNr, rootSize)) {
      FreeSubtree(transaction, links[0].Ref, 1);
      uint8_t* target = GetRoot(transaction, true, guard, length, blobNr);
      std::memcpy(target + 1, bytes.Memory(), size_t(newLength));
      // Here the 13-byte minimum matters: 5 bytes give a short root of 13 with its count at 12,
      // while 12 bytes fill the same 13 as data.
      if (newLength <= kShortMax) {
        target[0] = nxsbtShort;
        target[12] = uint8_t(newLength);
      } else {
        target[0] = nxsbtData;
      }
      return;
    }
  }
  // Each pass takes one level out of the tree by copying the only child, tag and links, over the
  // root.
  for (int depth = 1;; ++depth) {
    if (depth > MaxDepth) RaiseDamaged();
    std::vector<uint8_t> content;
    {
      TnxBlockGuard child;
      uint16_t childLength = 0;
      const uint8_t* item = FHeap->GetItem(transaction, false, child, childLength, links[0].Ref);
      // The only child holds data, and its bytes did not fit the root above, so the link to it
      // must stay.
      if (childLength < 1 || item[0] != nxsbtIndex) break;
      content.assign(item, item + childLength);
    }
    if (!CanResizeInPlace(transaction, blobNr, content.size())) break;
    // Through a buffer: child and root may share a block.
    if (!ResizeItem(transaction, blobNr, content.size())) break;
    const uint64_t child = links[0].Ref;
    uint8_t* target = GetRoot(transaction, true, guard, length, blobNr);
    std::memcpy(target, content.data(), content.size());
    guard.Release();
    FreeItem(transaction, child);
    // The only child began at position 0, so its ends are valid in the root as they stand. Several
    // links end the work; a single one may allow another pass.
    links = ParseLinks(content.data(), uint16_t(content.size()), 0, -1);
    if (links.size() != 1) return;
  }
  // The root stays an index of its one link.
  ResizeItem(transaction, blobNr, 1 + kLinkSize);
  uint8_t* target = GetRoot(transaction, true, guard, length, blobNr);
  target[0] = nxsbtIndex;
  PutLinks(target + 1, links);
}

void TnxSegmentedBlobEngine::TruncateBlob(TnxBaseTransaction* transaction, TnxBlobNr blobNr,
                                          uint64_t newLength) {
  TnxBlockGuard guard;
  uint16_t length = 0;
  const uint8_t* root = GetRoot(transaction, true, guard, length, blobNr);
  const uint8_t tag = root[0];
  if (tag > nxsbtIndex) RaiseDamaged();
  uint64_t total;
  if (tag == nxsbtFile || tag == nxsbtLink) {
    // File and link roots can be emptied but not shortened. Their total, the size without the tag,
    // is at least 12, so a new length of 0 does not count as unchanged.
    if (newLength != 0) RaiseReadOnly();
    total = length - 1u;
  } else {
    total = StoredLength(root, length);
  }
  if (newLength > total)
    throw EnxSegmentedBlobEngineException::CreateByCodeFmt(
        DBIERR_INVALIDBLOBLEN, rsnxBlobTruncateTooLarge, BlockAccess.GetFileName(),
        int64_t(blobNr), int64_t(newLength), int64_t(total));
  if (newLength == total) return;
  guard.Release();
  nxRunChange(transaction, [&] {
    if (tag == nxsbtIndex) {
      TruncateTree(transaction, blobNr, newLength);
      return;
    }
    // More than 11 bytes left outside a tree means a data root, whose length follows from its size
    // alone.
    if (newLength > kShortMax) {
      ResizeItem(transaction, blobNr, newLength + 1);
      return;
    }
    // The leading bytes keep their place. A data root of 500 bytes cut to 7 becomes an item of 13
    // with its bytes still at 1 to 7, a new tag and the count 7 at byte 12.
    ResizeItem(transaction, blobNr, kRootSize);
    uint8_t* target = GetRoot(transaction, true, guard, length, blobNr);
    if (newLength == 0) {
      std::memset(target, 0, kRootSize);
    } else {
      target[0] = nxsbtShort;
      target[12] = uint8_t(newLength);
    }
  });
}

// --------------------------------------------------------------- deleting

void TnxSegmentedBlobEngine::DeleteBlob(TnxBaseTransaction* transaction, TnxBlobNr blobNr) {
  uint8_t tag;
  {
    TnxBlockGuard guard;
    uint16_t length = 0;
    // The guard ends with this scope; only the tag is needed later.
    tag = GetRoot(transaction, true, guard, length, blobNr)[0];
  }
  if (tag > nxsbtIndex) RaiseDamaged();
  nxRunChange(transaction, [&] {
    // Cutting to zero frees every child and leaves an empty root, which is then freed like any
    // other. For a file or link root nothing but the root goes; the file or the linked BLOB is not
    // touched.
    if (tag == nxsbtIndex) TruncateTree(transaction, blobNr, 0);
    FreeItem(transaction, blobNr);
  });
}

bool TnxSegmentedBlobEngine::FreeBlobIfEmpty(TnxBaseTransaction* transaction, TnxBlobNr blobNr) {
  if (!transaction) return false;
  {
    TnxBlockGuard guard;
    uint16_t length = 0;
    // A root that holds a file name or a link is not empty either, so it stays.
    if (GetRoot(transaction, true, guard, length, blobNr)[0] != nxsbtEmpty) return false;
  }
  FreeItem(transaction, blobNr);
  return true;
}

void nxRegisterBlobEnginesSegmented() {
  TnxBaseSubEngine::RegisterEngine<TnxSegmentedBlobEngine>(nxDefaultEngineName);
}

void nxUnregisterBlobEnginesSegmented() noexcept {
  TnxBaseSubEngine::UnregisterEngine<TnxSegmentedBlobEngine>();
}

}  // namespace nx
