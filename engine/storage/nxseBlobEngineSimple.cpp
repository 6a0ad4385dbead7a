/*
 * Stores BLOBs as linked file blocks and creates, reads, writes, cuts and frees them by block
 * number. GetBlobBlock fetches and checks a block, and ReadFirst decodes a BLOB's first block,
 * whose kind separates stored data from a file name or a link. Reads pass file and link BLOBs on
 * to ReadFileBlob or the caller's reader and walk stored data block by block. Deletes, cuts and
 * writes walk and check the chain first and enter nxRunChange only afterwards. A TnxBlockGuard
 * holds the block in use, so an image pointer must not be used once its guard is released or
 * fetches another block.
 */
#include "nxseBlobEngineSimple.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "nxsrBufferManagerHeader.h"
#include "nxsrBufferManagerTransaction.h"

namespace nx {

namespace {

constexpr char kBlockSignature[] = "NXBH";
constexpr uint64_t kMaxLength = 0x7FFFFFFF;
// File and link BLOBs keep their payload in the data area: a file BLOB a 2-byte name length and
// the name, a link a 4-byte name length, the table name and then the 8-byte linked BLOB number.
constexpr uint32_t kFileNameLength = nxbbData;       // u16
constexpr uint32_t kFileName = nxbbData + 2;
constexpr uint32_t kLinkNameLength = nxbbData;       // u32
constexpr uint32_t kLinkName = nxbbData + 4;

// Signed because -1 ends a chain. Another negative value turns into a large block number when cast
// back, and GetBlobBlock checks it like the rest.
int32_t NextOf(const uint8_t* image) noexcept { return int32_t(nxGetU32(image + nxbbNext)); }

}  // namespace

TnxSimpleBlobEngine::TnxSimpleBlobEngine(TnxBaseBlobDescriptor* descriptor,
                                         TnxBaseTransaction* transaction,
                                         const TnxBlockAccessList& accesses)
    : TnxBaseBlobEngine(descriptor, accesses) {
  (void)transaction;
}

void TnxSimpleBlobEngine::RaiseDamaged(uint32_t number) const {
  throw EnxSimpleBlobEngineException::CreateByCodeFmt(
      DBIERR_BLOBERROR, "Block just read from file is not a valid BLOB data block [%s, %d]",
      BlockAccess.GetFileName(), int32_t(number));
}

void TnxSimpleBlobEngine::RaiseReadOnly(TnxBlobNr blobNr) const {
  throw EnxSimpleBlobEngineException::CreateByCodeFmt(
      DBIERR_READONLYFLD, "Cannot write to a file BLOB [%s, (%d)]", BlockAccess.GetFileName(),
      int64_t(blobNr));
}

// Takes the larger of the file's two block counts, and at least 1 so that a walk may visit the
// first block.
uint64_t TnxSimpleBlobEngine::FileBlockLimit() const noexcept {
  return std::max<uint64_t>(
      1, std::max(BlockAccess.File.UsedBlockCount, BlockAccess.File.TransUsedBlockCount));
}

// Rounds up, but an empty BLOB still owns its first block. With 4096 usable bytes a block holds
// 4069 data bytes, so lengths 0 and 4069 give 1 block and 4070 gives 2.
uint64_t TnxSimpleBlobEngine::BlocksFor(uint64_t length) const noexcept {
  const uint32_t per = DataPerBlock();
  return std::max<uint64_t>(1, (length + per - 1) / per);
}

uint8_t* TnxSimpleBlobEngine::GetBlobBlock(TnxBaseTransaction* transaction, TnxBlobNr number,
                                           bool forWrite, TnxBlockGuard& guard) const {
  // Released before the checks: an image fetched earlier through this guard is gone even when the
  // call throws, so callers take the next number out of it first.
  guard.Release();
  // BLOB numbers are 64 bits wide but block numbers 32, so a number with high bits set is refused
  // here instead of being cut to some other block.
  if (number == 0 || (number >> 32) != 0)
    throw EnxSimpleBlobEngineException::CreateByCodeFmt(
        DBIERR_INVALIDBLOBHANDLE, "Number is not a valid RozizAZ BLOB number [%s, (%d)]",
        BlockAccess.GetFileName(), int64_t(number));
  const uint32_t block = uint32_t(number);
  if (!BlockAccess.IsValidBlockNumber(block, transaction))
    throw EnxSimpleBlobEngineException::CreateByCodeFmt(
        nxeBadBlockNumber,
        "Block number is either < 0, or >= number of blocks in file [%s, block %d]",
        BlockAccess.GetFileName(), int32_t(block));
  guard.Image = BlockAccess.GetBlock(transaction, block, guard.Record, forWrite, FOwnerID);
  // The block must carry its own number, which catches a link into a wrong or stale block. A block
  // that links to itself is refused too; longer loops are left to the walks, which remember the
  // blocks they met.
  if (std::memcmp(guard.Image, kBlockSignature, 4) != 0 || nxGetU32(guard.Image + 4) != block ||
      nxGetU16(guard.Image + nxbbDataBytes) > DataPerBlock() || NextOf(guard.Image) == int32_t(block)) {
    guard.Release();
    RaiseDamaged(block);
  }
  return guard.Image;
}

TnxSimpleBlobEngine::TFirst TnxSimpleBlobEngine::ReadFirst(const uint8_t* image,
                                                           TnxBlobNr blobNr) const {
  TFirst first{image[nxbbKind], nxGetU32(image + nxbbLength), NextOf(image),
               nxGetU16(image + nxbbDataBytes)};
  const uint32_t usable = BlockAccess.GetUsableBlockSize();
  bool sound = true;
  switch (first.Kind) {
    case nxbkData:
      // A next block must exist exactly when the length exceeds one block: at 4069 bytes per
      // block, length 4069 must end here and 4070 must go on. TruncateBlob and WriteBlob count
      // blocks from the length and rely on this.
      sound = first.Length <= kMaxLength && first.DataBytes <= first.Length &&
              (first.Next == -1) == (first.Length <= DataPerBlock());
      break;
    case nxbkFile:
      sound = kFileName + uint64_t(nxGetU16(image + kFileNameLength)) <= usable;
      break;
    case nxbkLink:
      // The 8 bytes are the linked number behind the name. The sum is taken in 64 bits because a
      // 32-bit name length read from the block could wrap it.
      sound = kLinkName + uint64_t(nxGetU32(image + kLinkNameLength)) + 8 <= usable;
      break;
    default:
      sound = false;
  }
  if (!sound) RaiseDamaged(uint32_t(blobNr));
  return first;
}

// Returns the numbers in chain order, so element i holds the data from i * DataPerBlock() on;
// TruncateBlob indexes the result that way.
std::vector<uint32_t> TnxSimpleBlobEngine::CollectChain(TnxBaseTransaction* transaction,
                                                        uint32_t first, uint64_t limit) const {
  std::vector<uint32_t> chain;
  std::unordered_set<uint32_t> seen;
  TnxBlockGuard guard;
  uint32_t number = first;
  for (;;) {
    // Checked before the fetch: a chain of exactly limit blocks passes, and one more, or a block
    // met twice, raises.
    if (chain.size() >= limit || !seen.insert(number).second) RaiseDamaged(number);
    const uint8_t* image = GetBlobBlock(transaction, number, false, guard);
    chain.push_back(number);
    const int32_t next = NextOf(image);
    if (next == -1) return chain;
    number = uint32_t(next);
  }
}

// Sets up an empty data block that ends its own chain. The number at offset 4 is not written here
// but read back by the callers, so AllocateBlock must have set it. File and link BLOBs then
// overwrite the kind and length and keep the rest.
uint8_t* TnxSimpleBlobEngine::NewBlobBlock(TnxBaseFileHeaderAccess& header,
                                           TnxBaseTransaction* transaction,
                                           TnxBlockGuard& guard) const {
  guard.Image = header.AllocateBlock(transaction, FOwnerID, guard.Record);
  uint8_t* image = guard.Image;
  std::memcpy(image, kBlockSignature, 4);
  image[nxbbKind] = nxbkData;
  nxPutU32(image + nxbbNext, uint32_t(-1));
  nxPutU32(image + nxbbLength, 0);
  nxPutU16(image + nxbbDataBytes, 0);
  return image;
}

void TnxSimpleBlobEngine::CreateBlob(TnxBaseTransaction* transaction, TnxBlobNr& blobNr) {
  auto header = BlockAccess.OpenHeader(transaction, true);
  TnxBlockGuard guard;
  blobNr = nxGetU32(NewBlobBlock(*header, transaction, guard) + 4);
}

void TnxSimpleBlobEngine::CreateBlobLink(TnxBaseTransaction* transaction,
                                         const std::string& tableName, TnxBlobNr& blobNr,
                                         TnxBlobNr linked) {
  // Refused before a block is allocated, by the same bound ReadFirst applies when the link is read
  // back.
  if (kLinkName + uint64_t(tableName.size()) + 8 > BlockAccess.GetUsableBlockSize())
    throw EnxSimpleBlobEngineException::CreateByCode(DBIERR_INVALIDPARAM);
  auto header = BlockAccess.OpenHeader(transaction, true);
  TnxBlockGuard guard;
  nxRunChange(transaction, [&] {
    uint8_t* image = NewBlobBlock(*header, transaction, guard);
    image[nxbbKind] = nxbkLink;
    // The 12 bytes are the 4-byte name length and the 8-byte linked number: a 6-byte table name
    // gives 18. The length is therefore never 0, and FreeBlobIfEmpty leaves links alone.
    nxPutU32(image + nxbbLength, uint32_t(tableName.size() + 12));
    nxPutU32(image + kLinkNameLength, uint32_t(tableName.size()));
    std::memcpy(image + kLinkName, tableName.data(), tableName.size());
    nxPutU64(image + kLinkName + tableName.size(), linked);
    blobNr = nxGetU32(image + 4);
  });
}

void TnxSimpleBlobEngine::CreateFileBlob(TnxBaseTransaction* transaction,
                                         const std::string& fileName, TnxBlobNr& blobNr) {
  CheckFileBlobName(fileName);
  // The name length is stored in 16 bits, so a longer name would be cut even if the block had room
  // for it.
  if (fileName.size() > 65535 || kFileName + fileName.size() > BlockAccess.GetUsableBlockSize())
    throw EnxSimpleBlobEngineException::CreateByCode(DBIERR_INVALIDPARAM);
  auto header = BlockAccess.OpenHeader(transaction, true);
  TnxBlockGuard guard;
  nxRunChange(transaction, [&] {
    uint8_t* image = NewBlobBlock(*header, transaction, guard);
    image[nxbbKind] = nxbkFile;
    // One more than the name's size, so a file BLOB does not count as empty either.
    nxPutU32(image + nxbbLength, uint32_t(fileName.size() + 1));
    nxPutU16(image + kFileNameLength, uint16_t(fileName.size()));
    std::memcpy(image + kFileName, fileName.data(), fileName.size());
    blobNr = nxGetU32(image + 4);
  });
}

void TnxSimpleBlobEngine::FreeChain(TnxBaseTransaction* transaction,
                                    const std::vector<uint32_t>& chain, size_t from) {
  // Nothing to free, so the header is not opened for writing; TruncateBlob gets here when the cut
  // stays within the last block.
  if (from >= chain.size()) return;
  auto header = BlockAccess.OpenHeader(transaction, true);
  for (size_t i = from; i < chain.size(); ++i) {
    // A guard for each round, so one block is let go before the next is fetched.
    TnxBlockGuard guard;
    header->FreeBlock(transaction, GetBlobBlock(transaction, chain[i], true, guard));
  }
}

void TnxSimpleBlobEngine::DeleteBlob(TnxBaseTransaction* transaction, TnxBlobNr blobNr) {
  {
    TnxBlockGuard guard;
    // Only the checks matter here, the result is dropped. They also make sure that the number fits
    // the 32-bit cast below.
    ReadFirst(GetBlobBlock(transaction, blobNr, false, guard), blobNr);
  }
  // The whole chain is collected before the first block is freed, so a broken link raises while
  // the BLOB is still complete.
  const std::vector<uint32_t> chain = CollectChain(transaction, uint32_t(blobNr), FileBlockLimit());
  nxRunChange(transaction, [&] { FreeChain(transaction, chain, 0); });
}

bool TnxSimpleBlobEngine::FreeBlobIfEmpty(TnxBaseTransaction* transaction, TnxBlobNr blobNr) {
  {
    TnxBlockGuard guard;
    const TFirst first = ReadFirst(GetBlobBlock(transaction, blobNr, false, guard), blobNr);
    // The stored length decides, not the kind. The guard's scope ends before DeleteBlob fetches
    // the same block again.
    if (first.Length != 0) return false;
  }
  DeleteBlob(transaction, blobNr);
  return true;
}

TnxResult TnxSimpleBlobEngine::GetBlobLength(TnxBaseTransaction* transaction, TnxBlobNr blobNr,
                                             uint64_t& length, TnxBlobLinkLengthResolver resolver,
                                             void* resolverData) {
  TnxResult result = 0;
  // True means that the length, or an error code in result, was settled there; otherwise the
  // length comes from the first block.
  if (GetExternalBlobLength(transaction, blobNr, length, resolver, resolverData, result))
    return result;
  TnxBlockGuard guard;
  length = ReadFirst(GetBlobBlock(transaction, blobNr, false, guard), blobNr).Length;
  return 0;
}

bool TnxSimpleBlobEngine::GetFileBlobName(TnxBaseTransaction* transaction, TnxBlobNr blobNr,
                                          std::string& fileName) {
  TnxBlockGuard guard;
  const uint8_t* image = GetBlobBlock(transaction, blobNr, false, guard);
  if (ReadFirst(image, blobNr).Kind != nxbkFile) return false;
  fileName.assign(reinterpret_cast<const char*>(image + kFileName),
                  nxGetU16(image + kFileNameLength));
  return true;
}

bool TnxSimpleBlobEngine::GetBlobLinkInfo(TnxBaseTransaction* transaction, TnxBlobNr blobNr,
                                          std::string& tableName, TnxBlobNr& linked) {
  TnxBlockGuard guard;
  const uint8_t* image = GetBlobBlock(transaction, blobNr, false, guard);
  // For another kind the output arguments stay as the caller passed them.
  if (ReadFirst(image, blobNr).Kind != nxbkLink) return false;
  const uint32_t length = nxGetU32(image + kLinkNameLength);
  tableName.assign(reinterpret_cast<const char*>(image + kLinkName), length);
  linked = nxGetU64(image + kLinkName + length);
  return true;
}

TnxResult TnxSimpleBlobEngine::ReadBlob(TnxBaseTransaction* transaction, TnxBlobNr blobNr,
                                        uint64_t offset, uint64_t count, TStream& stream,
                                        TnxBlobLinkReader reader, void* readerData) {
  if (count == 0) return 0;
  TnxBlockGuard guard;
  const uint8_t* image = GetBlobBlock(transaction, blobNr, false, guard);
  const TFirst first = ReadFirst(image, blobNr);
  if (first.Kind == nxbkFile) {
    // The name is copied out because it lies in the block image, which is given up before the file
    // is read.
    const std::string name(reinterpret_cast<const char*>(image + kFileName),
                           nxGetU16(image + kFileNameLength));
    guard.Release();
    return ReadFileBlob(name, offset, stream, count);
  }
  if (first.Kind == nxbkLink) {
    const uint32_t length = nxGetU32(image + kLinkNameLength);
    const std::string name(reinterpret_cast<const char*>(image + kLinkName), length);
    const TnxBlobNr linked = nxGetU64(image + kLinkName + length);
    guard.Release();
    // A link cannot be followed here: without a reader the caller gets an error code, not an
    // exception.
    if (!reader) return DBIERR_NOTSUPPORTED;
    return reader(readerData, name, offset, stream, count, linked);
  }
  // Reading at or past the end is no error and writes nothing; a count that runs past the end is
  // shortened to what is stored.
  if (offset >= first.Length) return 0;
  uint64_t wanted = std::min<uint64_t>(count, first.Length - offset);
  const uint32_t per = DataPerBlock();
  // A sound chain needs no more blocks than its length asks for, and the file cannot hold more
  // than it has.
  const uint64_t limit = std::min(BlocksFor(first.Length), FileBlockLimit());
  // Every block before the last is full, so the offset's block is found by
  // counting; each block passed must be full.
  const uint64_t target = offset / per;
  uint32_t position = uint32_t(offset % per);
  uint32_t number = uint32_t(blobNr);
  // A block met twice would hand out its bytes again as the next ones.
  std::unordered_set<uint32_t> seen;
  for (uint64_t index = 0;; ++index) {
    if (!seen.insert(number).second) RaiseDamaged(number);
    const uint32_t data = nxGetU16(image + nxbbDataBytes);
    if (index >= target) {
      // The block must hold at least one byte past the position; otherwise data - position below
      // would be 0 or wrap.
      if (data <= position) RaiseDamaged(number);
      const uint32_t n = uint32_t(std::min<uint64_t>(wanted, data - position));
      stream.WriteBuffer(image + nxbbData + position, n);
      wanted -= n;
      // Only the first block read starts inside its data; the later ones are read from their
      // start.
      position = 0;
      if (wanted == 0) return 0;
    } else if (data != per) {
      RaiseDamaged(number);
    }
    const int32_t next = NextOf(image);
    // Bytes are still wanted, so the chain must go on, and within the limit.
    if (next == -1 || index + 1 >= limit) RaiseDamaged(number);
    number = uint32_t(next);
    image = GetBlobBlock(transaction, number, false, guard);
  }
}

void TnxSimpleBlobEngine::TruncateBlob(TnxBaseTransaction* transaction, TnxBlobNr blobNr,
                                       uint64_t newLength) {
  TFirst first;
  {
    TnxBlockGuard guard;
    first = ReadFirst(GetBlobBlock(transaction, blobNr, true, guard), blobNr);
  }
  // Tested before the kind, so cutting a link or file BLOB to the length it has is accepted and
  // does nothing.
  if (newLength == first.Length) return;
  if (first.Kind != nxbkData) RaiseReadOnly(blobNr);
  if (newLength > first.Length)
    throw EnxSimpleBlobEngineException::CreateByCodeFmt(
        DBIERR_INVALIDBLOBLEN, rsnxBlobTruncateTooLarge, BlockAccess.GetFileName(),
        int64_t(blobNr), int64_t(newLength), int64_t(first.Length));
  const uint32_t per = DataPerBlock();
  const std::vector<uint32_t> chain = CollectChain(
      transaction, uint32_t(blobNr), std::min(BlocksFor(first.Length), FileBlockLimit()));
  // CollectChain raises on a chain that is too long; this catches one that is too short, so
  // chain[last] below exists.
  if (chain.size() != BlocksFor(first.Length)) RaiseDamaged(chain.back());
  // Index of the block that keeps the last byte: at 4069 bytes per block, 4069 gives 0 and 4070
  // gives 1. Length 0 is set apart because newLength - 1 would wrap.
  const size_t last = newLength == 0 ? 0 : size_t((newLength - 1) / per);
  nxRunChange(transaction, [&] {
    {
      TnxBlockGuard guard;
      uint8_t* image = GetBlobBlock(transaction, chain[last], true, guard);
      // What remains for the new last block: 4070 - 1 * 4069 = 1 byte, or 0 for an emptied BLOB.
      nxPutU16(image + nxbbDataBytes, uint16_t(newLength - uint64_t(last) * per));
      nxPutU32(image + nxbbNext, uint32_t(-1));
    }
    {
      // The total length lives in the first block only. When last is 0 this is the block just
      // changed, fetched again under its own guard.
      TnxBlockGuard guard;
      uint8_t* image = GetBlobBlock(transaction, blobNr, true, guard);
      nxPutU32(image + nxbbLength, uint32_t(newLength));
    }
    // Freed last, once the kept part ends at chain[last] and no longer links to these blocks.
    FreeChain(transaction, chain, last + 1);
  });
}

void TnxSimpleBlobEngine::WriteBlob(TnxBaseTransaction* transaction, TnxBlobNr blobNr,
                                    uint64_t offset, uint64_t count, const void* buffer) {
  TFirst first;
  {
    TnxBlockGuard guard;
    first = ReadFirst(GetBlobBlock(transaction, blobNr, true, guard), blobNr);
  }
  // Summed in 64 bits: a 32-bit sum would wrap to a small length.
  const uint64_t end = offset > kMaxLength || count > kMaxLength ? kMaxLength + 1 : offset + count;
  if (std::max<uint64_t>(end, first.Length) > kMaxLength)
    throw EnxSimpleBlobEngineException::CreateByCodeMsg(nxeBlobTooBig, rsnxBlobTooBig);
  if (first.Kind != nxbkData) RaiseReadOnly(blobNr);
  // An offset equal to the length appends. One beyond it would leave a gap, which a chain of full
  // blocks cannot express.
  if (offset > first.Length)
    throw EnxSimpleBlobEngineException::CreateByCodeFmt(
        DBIERR_INVALIDBLOBOFFSET, rsnxBlobOffsetTooLarge, BlockAccess.GetFileName(),
        int64_t(blobNr), int64_t(offset), int64_t(first.Length));
  // Placed after the checks, so an empty write still raises on a bad offset or a read-only kind.
  if (count == 0) return;
  const uint64_t newLength = std::max<uint64_t>(end, first.Length);
  const uint32_t per = DataPerBlock();
  const uint64_t existing = BlocksFor(first.Length);
  // Every block before the last is full, so the blocks the write touches
  // are found by counting: they are walked and checked before anything
  // changes (a write starting at a full block's end goes to the next).
  const uint64_t startIndex = offset / per;
  // Stops at the last block the chain already has. With 4069 bytes stored, writing 10 at offset
  // 4069 gives startIndex 1 and lastIndex 0: blocks stays empty, and the first block becomes the
  // tail that new blocks are linked to.
  const uint64_t lastIndex = std::min((end - 1) / per, existing - 1);
  std::vector<uint32_t> blocks;
  uint32_t tail = uint32_t(blobNr);
  {
    std::unordered_set<uint32_t> seen;
    TnxBlockGuard guard;
    uint32_t number = uint32_t(blobNr);
    for (uint64_t index = 0;; ++index) {
      if (!seen.insert(number).second || index >= FileBlockLimit()) RaiseDamaged(number);
      const uint8_t* image = GetBlobBlock(transaction, number, false, guard);
      const int32_t next = NextOf(image);
      const bool lastOfChain = index + 1 == existing;
      // The last block must end the chain; each one before it must be full and have a successor.
      if (lastOfChain ? next != -1 : nxGetU16(image + nxbbDataBytes) != per || next == -1)
        RaiseDamaged(number);
      if (index >= startIndex) blocks.push_back(number);
      if (index == lastIndex) {
        tail = number;
        break;
      }
      number = uint32_t(next);
    }
  }

  nxRunChange(transaction, [&] {
    const uint8_t* source = static_cast<const uint8_t*>(buffer);
    uint64_t remaining = count;
    uint32_t position = uint32_t(offset % per);
    TnxBlockGuard guard;
    // Copies the next piece of the source into a block and moves the shared source, remaining and
    // position on, so the blocks must be filled in chain order.
    auto fill = [&](uint8_t* image) {
      const uint32_t n = uint32_t(std::min<uint64_t>(remaining, per - position));
      std::memcpy(image + nxbbData + position, source, n);
      // Overwriting the start of a block must not shorten it: 10 bytes written at 0 into a block
      // holding 500 leave the count at 500.
      nxPutU16(image + nxbbDataBytes,
               uint16_t(std::max<uint32_t>(nxGetU16(image + nxbbDataBytes), position + n)));
      source += n;
      remaining -= n;
      position = 0;
    };
    for (const uint32_t number : blocks) fill(GetBlobBlock(transaction, number, true, guard));
    // The existing blocks are full by now, so position is 0 and the rest goes into new blocks
    // behind the tail. The header is opened only when blocks must be added.
    if (remaining > 0) {
      auto header = BlockAccess.OpenHeader(transaction, true);
      uint8_t* image = GetBlobBlock(transaction, tail, true, guard);
      while (remaining > 0) {
        TnxBlockGuard fresh;
        uint8_t* added = NewBlobBlock(*header, transaction, fresh);
        // The new block is linked while its predecessor is still held for writing; after the
        // release below, image must not be written through.
        nxPutU32(image + nxbbNext, nxGetU32(added + 4));
        guard.Release();
        // The swap hands the new block to guard, so it stays held for the next link while fresh
        // goes out of scope empty.
        std::swap(guard.Image, fresh.Image);
        std::swap(guard.Record, fresh.Record);
        image = added;
        fill(image);
      }
    }
    guard.Release();
    // Overwriting inside the BLOB leaves the length alone; growth is recorded in the first block
    // after the data is in place.
    if (newLength > first.Length) {
      uint8_t* image = GetBlobBlock(transaction, blobNr, true, guard);
      nxPutU32(image + nxbbLength, uint32_t(newLength));
    }
  });
}

// The string is the name the engine is registered under; unregistering goes by the class instead.
void nxRegisterBlobEnginesSimple() {
  TnxBaseSubEngine::RegisterEngine<TnxSimpleBlobEngine>("nx1xSimple");
}

void nxUnregisterBlobEnginesSimple() noexcept {
  TnxBaseSubEngine::UnregisterEngine<TnxSimpleBlobEngine>();
}

}  // namespace nx
