/*
 * Stores named byte streams in a file's blocks, each stream as a chain of linked blocks. An 8-byte
 * section in the file header holds two chain starts, with 0 for none: the dictionary stream and
 * the map, itself a chain, which lists the other streams' names and first blocks. The calls that
 * take a name find the first block through the section or the map and pass it to shared chain
 * routines. FreeChain, ReadChain and WriteChain use the same routines with a block number the
 * caller keeps. Changes to blocks and to the section's fields run inside nxRunChange.
 */
#include "nxseStreamEngineSimple.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_set>

#include "nxsrBufferManagerHeader.h"
#include "nxsrBufferManagerTransaction.h"

namespace nx {

namespace {

constexpr uint32_t kStreamSectionSize = 8;
constexpr uint32_t kDictField = 0;
constexpr uint32_t kMapField = 4;
constexpr std::string_view kStreamDefaultSection = "Stream";
constexpr char kStreamBlockSignature[] = "NXSH";

// Uses the same CompareOrdinal setting as the map's duplicate check and its ordering, so all three
// agree on which names are equal.
bool SameName(std::string_view a, std::string_view b) {
  return TStringList::CompareOrdinal(a, b, false) == 0;
}

bool IsDictionaryName(std::string_view name) { return SameName(name, nxDictionaryStreamName); }

int32_t StreamGetI32(const uint8_t* p) noexcept { return int32_t(nxGetU32(p)); }

[[noreturn]] void RaiseBadMap() {
  throw EnxseStreamEngineExcpetion::CreateByCodeMsg(DBIERR_FILECORRUPT,
                                                    "The stream map is corrupt");
}

}  // namespace

// A transaction here means the section is being set up: it is added if needed and cleared to
// zeros, which reads as no dictionary and no map. To open a section whose streams are to be kept,
// the transaction must be null.
TnxSimpleStreamEngine::TnxSimpleStreamEngine(TnxBaseStreamDescriptor* descriptor,
                                             TnxBaseTransaction* transaction,
                                             TnxBlockAccess& mainAccess)
    : TnxBaseStreamEngine(descriptor, mainAccess) {
  const std::string_view name = descriptor && !descriptor->HeaderSection().empty()
                                    ? std::string_view(descriptor->HeaderSection())
                                    : kStreamDefaultSection;
  const bool creating = transaction != nullptr;
  auto header = BlockAccess.OpenHeader(transaction, creating);
  FSectionOffset = uint16_t(header->FindOrAddSection(name, kStreamSectionSize, true, creating));
  if (creating) std::memset(header->HeaderImage() + FSectionOffset, 0, kStreamSectionSize);
}

uint32_t TnxSimpleStreamEngine::DataPerBlock() const noexcept {
  return BlockAccess.GetUsableBlockSize() - nxsbData;
}

void TnxSimpleStreamEngine::RaiseNotAStreamBlock(uint32_t number) const {
  throw EnxseStreamEngineExcpetion::CreateByCodeFmt(
      nxeNotAStreamBlock, "Block just read from file is not a valid stream block [%s, block %d]",
      BlockAccess.GetFileName(), int32_t(number));
}

// Fetches a block and checks that it carries the stream signature and its own number. With a tag
// given, the tag and the chain's first block must match too; without one, first is not looked at.
// The guard is released on entry, so a loop can reuse one guard, but the image from the previous
// call must not be used afterwards.
uint8_t* TnxSimpleStreamEngine::GetStreamBlock(TnxBaseTransaction* transaction, uint32_t number,
                                               bool forWrite, TnxBlockGuard& guard,
                                               const char* tag, uint32_t first) const {
  guard.Release();
  if (!BlockAccess.IsValidBlockNumber(number, transaction))
    nxRaiseBadBlockNumber<EnxseStreamEngineExcpetion>(BlockAccess, number);
  guard.Image = BlockAccess.GetBlock(transaction, number, guard.Record, forWrite, FOwnerID);
  const uint8_t* image = guard.Image;
  if (std::memcmp(image, kStreamBlockSignature, 4) != 0 || nxGetU32(image + 4) != number ||
      (tag && (std::memcmp(image + nxsbTag, tag, 4) != 0 || nxGetU32(image + nxsbFirst) != first))) {
    guard.Release();
    RaiseNotAStreamBlock(number);
  }
  return guard.Image;
}

// Lists a chain's block numbers, first to last, checking each block on the way. Callers use it
// before they free or rewrite, since walking the whole chain first brings out a broken link while
// the blocks are still untouched. No block is held when it returns.
std::vector<uint32_t> TnxSimpleStreamEngine::CollectChain(TnxBaseTransaction* transaction,
                                                          uint32_t first, const char* tag) const {
  std::vector<uint32_t> chain;
  std::unordered_set<uint32_t> seen;
  TnxBlockGuard guard;
  const uint8_t* image = GetStreamBlock(transaction, first, false, guard, tag, first);
  char chainTag[4];
  // With no tag asked for, the first block's own tag becomes the one the rest of the chain must
  // carry.
  std::memcpy(chainTag, image + nxsbTag, 4);
  // Without a tag GetStreamBlock does not compare this field, so the check here is what refuses a
  // start in the middle of a chain.
  if (nxGetU32(image + nxsbFirst) != first) RaiseNotAStreamBlock(first);
  uint32_t number = first;
  for (;;) {
    chain.push_back(number);
    seen.insert(number);
    const int32_t next = StreamGetI32(image + nxsbNext);
    if (next == -1) break;
    // A loop comes back to a block it has passed.
    if (seen.count(uint32_t(next))) RaiseNotAStreamBlock(uint32_t(next));
    number = uint32_t(next);
    image = GetStreamBlock(transaction, number, false, guard, chainTag, first);
  }
  return chain;
}

// Reads as many bytes as the first block's length field says and leaves the stream at its start.
// It stops at the block that completes the length and does not look at that block's next link,
// unlike CollectChain, which goes on to the -1. An error part way leaves the stream with the bytes
// read so far.
void TnxSimpleStreamEngine::ReadChainBytes(TnxBaseTransaction* transaction, uint32_t first,
                                           const char* tag, TStream& stream) const {
  TnxBlockGuard guard;
  const uint8_t* image = GetStreamBlock(transaction, first, false, guard, tag, first);
  char chainTag[4];
  std::memcpy(chainTag, image + nxsbTag, 4);
  if (nxGetU32(image + nxsbFirst) != first) RaiseNotAStreamBlock(first);
  const uint32_t length = nxGetU32(image + nxsbLength);
  const uint32_t perBlock = DataPerBlock();
  // A length the file's blocks cannot hold is refused before memory is
  // taken for it.
  const uint64_t needed = std::max<uint64_t>(1, (uint64_t(length) + perBlock - 1) / perBlock);
  const uint64_t blocks =
      std::max(BlockAccess.File.UsedBlockCount, BlockAccess.File.TransUsedBlockCount);
  // A chain must leave at least one used block over: 3 needed blocks are refused in a file of 3
  // and accepted in a file of 4.
  if (needed >= std::max<uint64_t>(blocks, 1)) RaiseNotAStreamBlock(first);
  stream.SetSize(0);
  std::unordered_set<uint32_t> seen{first};
  uint32_t remaining = length;
  uint32_t number = first;
  for (uint64_t i = 0;; ++i) {
    const uint32_t count = std::min(perBlock, remaining);
    stream.WriteBuffer(image + nxsbData, count);
    remaining -= count;
    if (remaining == 0) break;
    const int32_t next = StreamGetI32(image + nxsbNext);
    if (next == -1 || i + 1 >= needed || seen.count(uint32_t(next))) RaiseNotAStreamBlock(number);
    number = uint32_t(next);
    seen.insert(number);
    image = GetStreamBlock(transaction, number, false, guard, chainTag, first);
  }
  stream.Seek(0, soFromBeginning);
}

// Frees the listed blocks in order; keepFirst spares the first one for a stream rewritten in
// place. The list has to come from CollectChain beforehand, as the links are not followed here.
void TnxSimpleStreamEngine::FreeChainBlocks(TnxBaseFileHeaderAccess& header,
                                            TnxBaseTransaction* transaction,
                                            const std::vector<uint32_t>& chain, bool keepFirst) {
  for (size_t i = keepFirst ? 1 : 0; i < chain.size(); ++i) {
    TnxBlockGuard guard;
    uint8_t* image = GetStreamBlock(transaction, chain[i], true, guard);
    header.FreeBlock(transaction, image);
  }
}

// Gives an empty last block and, if there is a previous one, links it from there. The previous
// block's guard must still be held, because its image is written. The block's number is read from
// byte 4, where AllocateBlock has to have put it.
uint8_t* TnxSimpleStreamEngine::NewStreamBlock(TnxBaseFileHeaderAccess& header,
                                               TnxBaseTransaction* transaction,
                                               TnxBlockGuard& guard, uint8_t* previous) {
  guard.Image = header.AllocateBlock(transaction, FOwnerID, guard.Record);
  uint8_t* image = guard.Image;
  // Bytes 8 to 15 are the transaction number the block cache keeps.
  std::memset(image + nxsbData, 0, DataPerBlock());
  std::memcpy(image, kStreamBlockSignature, 4);
  nxPutU32(image + nxsbNext, uint32_t(-1));
  std::memset(image + nxsbTag, 0, 12);
  if (previous) nxPutU32(previous + nxsbNext, nxGetU32(image + 4));
  return image;
}

// Writes the whole stream, from its start, as a chain. A new chain returns its first block in
// first; an existing one keeps that block and has the others freed and allocated again. The length
// goes into the first block alone, while the tag and the first block's number go into each block.
// At 4000 bytes per block, 10000 bytes are laid out as 4000, 4000 and 2000; an empty stream takes
// one block with length 0.
void TnxSimpleStreamEngine::WriteChainBlocks(TnxBaseFileHeaderAccess& header,
                                             TnxBaseTransaction* transaction,
                                             std::string_view tag, bool newChain, TStream& stream,
                                             uint32_t& first) {
  const int64_t size = stream.Size();
  if (size < 0 || size > int64_t(UINT32_MAX) || tag.size() != 4)
    throw EnxseStreamEngineExcpetion::CreateByCode(DBIERR_INVALIDPARAM);
  std::vector<uint32_t> old;
  const std::string tagText(tag);
  // Walked before the change begins, so a damaged chain or a wrong tag raises while the old stream
  // is still whole.
  if (!newChain) old = CollectChain(transaction, first, tagText.c_str());
  nxRunChange(transaction, [&] {
    TnxBlockGuard current;
    uint8_t* image;
    if (newChain) {
      image = NewStreamBlock(header, transaction, current, nullptr);
      first = nxGetU32(image + 4);
    } else {
      // The old blocks are given back before new ones are allocated, so the rewrite can use them
      // again.
      FreeChainBlocks(header, transaction, old, true);
      image = GetStreamBlock(transaction, first, true, current);
      // Rewritten as new, so no bytes of the old stream stay behind.
      std::memset(image + nxsbData, 0, DataPerBlock());
      nxPutU32(image + nxsbNext, uint32_t(-1));
    }
    const uint32_t perBlock = DataPerBlock();
    uint32_t remaining = uint32_t(size);
    stream.Seek(0, soFromBeginning);
    std::memcpy(image + nxsbTag, tag.data(), 4);
    nxPutU32(image + nxsbLength, remaining);
    nxPutU32(image + nxsbFirst, first);
    uint32_t count = std::min(perBlock, remaining);
    stream.ReadBuffer(image + nxsbData, count);
    remaining -= count;
    while (remaining > 0) {
      TnxBlockGuard next;
      // The current block is released only after this call, which writes the link to the new block
      // into it.
      image = NewStreamBlock(header, transaction, next, image);
      current.Release();
      std::memcpy(image + nxsbTag, tag.data(), 4);
      nxPutU32(image + nxsbFirst, first);
      count = std::min(perBlock, remaining);
      stream.ReadBuffer(image + nxsbData, count);
      remaining -= count;
      // Moves the new block into current, which outlives this round. Left in next, it would be
      // released at the end of the round while image still points into it.
      std::swap(current.Image, next.Image);
      std::swap(current.Record, next.Record);
    }
  });
}

// Takes a chain with any tag and frees its first block too. Neither the section nor the map is
// changed, so the caller must drop its own copy of the number.
void TnxSimpleStreamEngine::FreeChain(TnxBaseTransaction* transaction, uint32_t firstBlock) {
  auto header = BlockAccess.OpenHeader(transaction, true);
  const auto chain = CollectChain(transaction, firstBlock);
  nxRunChange(transaction, [&] { FreeChainBlocks(*header, transaction, chain, false); });
}

// Without a tag to expect, any stream chain is accepted as long as its blocks agree with the first
// one.
void TnxSimpleStreamEngine::ReadChain(TnxBaseTransaction* transaction, uint32_t firstBlock,
                                      TStream& stream) {
  ReadChainBytes(transaction, firstBlock, nullptr, stream);
}

// firstBlock is set for a new chain and must hold the chain's start otherwise; in that case the
// tag has to match the one already stored.
void TnxSimpleStreamEngine::WriteChain(TnxBaseTransaction* transaction, uint32_t& firstBlock,
                                       std::string_view tag, bool newChain, TStream& stream) {
  auto header = BlockAccess.OpenHeader(transaction, true);
  WriteChainBlocks(*header, transaction, tag, newChain, stream, firstBlock);
}

// The map is a 4-byte count, then for each entry a length byte, the name and the 4-byte number of
// its first block. A one-entry map for "abc" takes 4 + 1 + 3 + 4 = 12 bytes. A start of 0 gives an
// empty map.
TnxSimpleStreamEngine::TStreamMap TnxSimpleStreamEngine::LoadMap(TnxBaseTransaction* transaction,
                                                                 uint32_t mapFirst) const {
  TStreamMap map;
  if (mapFirst == 0) return map;
  TMemoryStream stream;
  ReadChainBytes(transaction, mapFirst, nxStreamTagMap.data(), stream);
  const uint8_t* p = stream.Memory();
  const uint8_t* end = p + stream.Size();
  if (end - p < 4) RaiseBadMap();
  const uint32_t count = nxGetU32(p);
  p += 4;
  // Every entry takes at least five bytes.
  if (count > uint64_t(end - p) / 5) RaiseBadMap();
  map.reserve(count);
  const auto less = [](std::string_view a, std::string_view b) {
    return TStringList::CompareOrdinal(a, b, false) < 0;
  };
  // The set holds views into the stream's memory, which stays unchanged for the rest of the
  // function. A name found twice makes the map corrupt, so lookups can count on one match.
  std::set<std::string_view, decltype(less)> names(less);
  for (uint32_t i = 0; i < count; ++i) {
    if (end - p < 1) RaiseBadMap();
    const uint8_t length = *p++;
    if (end - p < int64_t(length) + 4) RaiseBadMap();
    const std::string_view name(reinterpret_cast<const char*>(p), length);
    if (!names.insert(name).second) RaiseBadMap();
    map.push_back({std::string(name), nxGetU32(p + length)});
    p += length + 4;
  }
  return map;
}

// Returns the map's first block, which the caller must store in the section. An empty map frees
// its chain and returns 0; an existing map is rewritten in place and keeps its start.
uint32_t TnxSimpleStreamEngine::SaveMap(TnxBaseFileHeaderAccess& header,
                                        TnxBaseTransaction* transaction, const TStreamMap& map,
                                        uint32_t mapFirst) {
  if (map.empty()) {
    if (mapFirst != 0)
      FreeChainBlocks(header, transaction,
                      CollectChain(transaction, mapFirst, nxStreamTagMap.data()), false);
    return 0;
  }
  TMemoryStream stream;
  uint8_t word[4];
  nxPutU32(word, uint32_t(map.size()));
  stream.WriteBuffer(word, 4);
  for (const TMapEntry& entry : map) {
    // The length has to fit one byte. Names loaded from a map do by their format, and WriteStream
    // checks the length of new ones.
    const uint8_t length = uint8_t(entry.Name.size());
    stream.WriteBuffer(&length, 1);
    stream.WriteBuffer(entry.Name.data(), length);
    nxPutU32(word, entry.First);
    stream.WriteBuffer(word, 4);
  }
  uint32_t first = mapFirst;
  WriteChainBlocks(header, transaction, nxStreamTagMap, mapFirst == 0, stream, first);
  return first;
}

// The names come in map order. The dictionary has no map entry, so it is added last, and only if
// its field is set.
TnxErrorCode TnxSimpleStreamEngine::GetStreamNames(TnxBaseTransaction* transaction,
                                                   TStringList& names) {
  auto header = BlockAccess.OpenHeader(transaction, false);
  const uint8_t* section = header->HeaderImage() + FSectionOffset;
  const TStreamMap map = LoadMap(transaction, nxGetU32(section + kMapField));
  names.Clear();
  for (const TMapEntry& entry : map) names.Add(entry.Name);
  if (nxGetU32(section + kDictField) != 0) names.Add(nxDictionaryStreamName);
  return 0;
}

// Returns DBIERR_OBJNOTFOUND, with nothing changed, for a name that is not stored. The stream's
// chain is collected before the change begins, so a broken one raises before any of its blocks is
// freed.
TnxErrorCode TnxSimpleStreamEngine::DeleteStream(TnxBaseTransaction* transaction,
                                                 std::string_view name) {
  auto header = BlockAccess.OpenHeader(transaction, true);
  uint8_t* section = header->HeaderImage() + FSectionOffset;
  if (IsDictionaryName(name)) {
    const uint32_t first = nxGetU32(section + kDictField);
    if (first == 0) return DBIERR_OBJNOTFOUND;
    const auto chain = CollectChain(transaction, first, nxStreamTagDictionary.data());
    nxRunChange(transaction, [&] {
      FreeChainBlocks(*header, transaction, chain, false);
      nxPutU32(section + kDictField, 0);
    });
    return 0;
  }
  const uint32_t mapFirst = nxGetU32(section + kMapField);
  TStreamMap map = LoadMap(transaction, mapFirst);
  const auto it = std::find_if(map.begin(), map.end(),
                               [&](const TMapEntry& e) { return SameName(e.Name, name); });
  if (it == map.end()) return DBIERR_OBJNOTFOUND;
  const auto chain = CollectChain(transaction, it->First, nxStreamTagUser.data());
  // Deleting the last stream leaves the map empty, and SaveMap then frees the map's own chain.
  // Walking it here finds a bad link before the change starts; LoadMap need not have noticed, as
  // it stops reading at the stored length.
  if (map.size() == 1) CollectChain(transaction, mapFirst, nxStreamTagMap.data());
  map.erase(it);
  nxRunChange(transaction, [&] {
    FreeChainBlocks(*header, transaction, chain, false);
    nxPutU32(section + kMapField, SaveMap(*header, transaction, map, mapFirst));
  });
  return 0;
}

// Passes the tag that belongs to the kind of stream, so a map entry pointing at a dictionary or
// map chain is refused instead of read. If the name is not found, the caller's stream is left
// untouched.
TnxErrorCode TnxSimpleStreamEngine::ReadStream(TnxBaseTransaction* transaction,
                                               std::string_view name, TStream& stream) {
  auto header = BlockAccess.OpenHeader(transaction, false);
  const uint8_t* section = header->HeaderImage() + FSectionOffset;
  uint32_t first = 0;
  const char* tag = nxStreamTagDictionary.data();
  if (IsDictionaryName(name)) {
    first = nxGetU32(section + kDictField);
  } else {
    tag = nxStreamTagUser.data();
    for (const TMapEntry& entry : LoadMap(transaction, nxGetU32(section + kMapField)))
      if (SameName(entry.Name, name)) first = entry.First;
  }
  if (first == 0) return DBIERR_OBJNOTFOUND;
  ReadChainBytes(transaction, first, tag, stream);
  return 0;
}

// Replaces a stream of the same name or adds a new one. The dictionary is kept through its own
// section field, so writing it leaves the map alone.
TnxErrorCode TnxSimpleStreamEngine::WriteStream(TnxBaseTransaction* transaction,
                                                std::string_view name, TStream& stream) {
  // The map keeps a name's length in one byte.
  if (name.size() > nxMaxEngineNameLength)
    throw EnxseStreamEngineExcpetion::CreateByCodeFmt(
        DBIERR_INVALIDPARAM, "Stream name too long: %d characters", int32_t(name.size()));
  auto header = BlockAccess.OpenHeader(transaction, true);
  uint8_t* section = header->HeaderImage() + FSectionOffset;
  if (IsDictionaryName(name)) {
    uint32_t first = nxGetU32(section + kDictField);
    WriteChainBlocks(*header, transaction, nxStreamTagDictionary, first == 0, stream, first);
    nxPutU32(section + kDictField, first);
    return 0;
  }
  const uint32_t mapFirst = nxGetU32(section + kMapField);
  TStreamMap map = LoadMap(transaction, mapFirst);
  // Walks the map's chain before anything is written, since adding an entry rewrites it; a broken
  // chain then raises before the new stream takes blocks.
  if (mapFirst != 0) CollectChain(transaction, mapFirst, nxStreamTagMap.data());
  auto it = std::find_if(map.begin(), map.end(),
                         [&](const TMapEntry& e) { return SameName(e.Name, name); });
  if (it != map.end()) {
    // Rewritten in place: its first block, and so the map, stay.
    uint32_t first = it->First;
    WriteChainBlocks(*header, transaction, nxStreamTagUser, false, stream, first);
    return 0;
  }
  uint32_t first = 0;
  // The data is written first, because the map entry needs the number of its first block. The
  // entry follows in a change of its own.
  WriteChainBlocks(*header, transaction, nxStreamTagUser, true, stream, first);
  nxRunChange(transaction, [&] {
    TMapEntry entry{std::string(name), first};
    // Keeps the map in name order: "b" added to "a" and "c" goes between them. The search relies
    // on the loaded entries being in that order already.
    const auto at = std::lower_bound(map.begin(), map.end(), entry, [](const auto& a, const auto& b) {
      return TStringList::CompareOrdinal(a.Name, b.Name, false) < 0;
    });
    map.insert(at, std::move(entry));
    nxPutU32(section + kMapField, SaveMap(*header, transaction, map, mapFirst));
  });
  return 0;
}

// The engine is registered under nxDefaultEngineName, while removing it goes by its class alone.
void nxRegisterStreamEngines() {
  TnxBaseSubEngine::RegisterEngine<TnxSimpleStreamEngine>(nxDefaultEngineName);
}

void nxUnregisterStreamEngines() noexcept {
  TnxBaseSubEngine::UnregisterEngine<TnxSimpleStreamEngine>();
}

}  // namespace nx
