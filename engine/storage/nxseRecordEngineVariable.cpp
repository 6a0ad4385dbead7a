/*
 * Stores each record as one heap item and addresses it by a reference made of block number and
 * segment number. A change first encodes the record, then alters the heap and the stored count
 * inside nxRunChange. A read gets its item from GetRecordItem or from Walk, and ReadItem follows a
 * forwarder where there is one before Decode rebuilds the record. The header handler keeps the
 * chain of data blocks in the same header section as the count, and Walk follows that chain in
 * either direction. Create has to run before records are touched, because it sets the section
 * offset, the heap and the compression engine that the rest relies on.
 */
#include "nxseRecordEngineVariable.h"

#include <algorithm>
#include <cstring>

#include "nxsrBufferManagerHeader.h"
#include "nxsrBufferManagerTransaction.h"
#include "nxsrThreadContext.h"

namespace nx {

namespace {

constexpr uint32_t kVariableRecordSectionSize = 24;
// Offsets of 4-byte fields within the engine's header section. They are part of the file layout,
// so a changed value would misread existing tables.
constexpr uint32_t kCount = 0;
constexpr uint32_t kFirst = 4;
constexpr uint32_t kLast = 8;
constexpr uint32_t kMapHint = 12;
// These two are offsets within a data block, not within the section. The prior link ends at byte
// 24, which is the size DataBlockHeaderSize reserves, so a further field needs that size raised
// too.
constexpr uint32_t kNextBlock = 16;
constexpr uint32_t kPriorBlock = 20;
constexpr std::string_view kVariableRecordDefaultSection = "Record";
// Above any segment number: PriorSegment starts at the last.
constexpr uint32_t kFromTop = 0x10000;

void PutU64(uint8_t* p, uint64_t v) noexcept { std::memcpy(p, &v, 8); }

uint8_t* Section(TnxBaseFileHeaderAccess& header, uint16_t offset) {
  return header.HeaderImage() + offset;
}

}  // namespace

// ------------------------------------------------------------------ handler

TnxVariableRecordHeapHeaderHandler::TnxVariableRecordHeapHeaderHandler(
    TnxVariableRecordEngine& engine)
    : SectionOffset(engine.SectionOffset()) {}

// Appends the block at the end of the chain. With first = last = 5, linking block 9 gives block 9
// prior 5 and next 0, block 5 next 9, and the section last 9. Block number 0 stands for "none"
// throughout the chain.
void TnxVariableRecordHeapHeaderHandler::LinkDataBlock(TnxBaseTransaction* transaction,
                                                       TnxBaseFileHeaderAccess& header,
                                                       uint8_t* block) {
  uint8_t* section = Section(header, SectionOffset);
  // A data block carries its own number at offset 4; ScanRawBlock checks the same field.
  const uint32_t number = nxGetU32(block + 4);
  const uint32_t last = nxGetU32(section + kLast);
  nxPutU32(block + kNextBlock, 0);
  nxPutU32(block + kPriorBlock, last);
  if (last != 0) {
    TnxBlockGuard guard;
    nxPutU32(Heap->GetDataBlock(transaction, last, guard, true) + kNextBlock, number);
  } else {
    // An empty chain has no last block to point onward, so the new block becomes the first as well
    // as the last.
    nxPutU32(section + kFirst, number);
  }
  nxPutU32(section + kLast, number);
}

// Joins the two neighbours to each other, and the section's first or last takes the place of a
// neighbour that is missing. From 5, 9, 12, removing 9 sets next of 5 to 12 and prior of 12 to 5.
// Removing the only block writes 0 to both first and last. Both directions must be mended, since
// Walk compares the back link of each block it enters with the block it left.
void TnxVariableRecordHeapHeaderHandler::UnlinkDataBlock(TnxBaseTransaction* transaction,
                                                         TnxBaseFileHeaderAccess& header,
                                                         uint8_t* block) {
  uint8_t* section = Section(header, SectionOffset);
  const uint32_t next = nxGetU32(block + kNextBlock);
  const uint32_t prior = nxGetU32(block + kPriorBlock);
  if (prior != 0) {
    TnxBlockGuard guard;
    nxPutU32(Heap->GetDataBlock(transaction, prior, guard, true) + kNextBlock, next);
  } else {
    nxPutU32(section + kFirst, next);
  }
  if (next != 0) {
    TnxBlockGuard guard;
    nxPutU32(Heap->GetDataBlock(transaction, next, guard, true) + kPriorBlock, prior);
  } else {
    nxPutU32(section + kLast, prior);
  }
}

uint32_t TnxVariableRecordHeapHeaderHandler::GetMapHint(TnxBaseFileHeaderAccess& header) {
  return nxGetU32(Section(header, SectionOffset) + kMapHint);
}

void TnxVariableRecordHeapHeaderHandler::SetMapHint(TnxBaseFileHeaderAccess& header,
                                                    uint32_t block) {
  nxPutU32(Section(header, SectionOffset) + kMapHint, block);
}

// ------------------------------------------------------------ buffer pool

std::unique_ptr<uint8_t[]> TnxVariableRecordEngine::TBufferPool::Take() {
  {
    std::lock_guard lock(FLock);
    if (!FFree.empty()) {
      auto buffer = std::move(FFree.back());
      FFree.pop_back();
      return buffer;
    }
  }
  // Allocated after the lock is dropped, so other threads do not wait for the allocation.
  return std::make_unique<uint8_t[]>(FSize);
}

void TnxVariableRecordEngine::TBufferPool::Give(std::unique_ptr<uint8_t[]> buffer) noexcept {
  if (!buffer) return;
  try {
    std::lock_guard lock(FLock);
    FFree.push_back(std::move(buffer));
  } catch (...) {
    // A buffer that cannot be kept is freed.
  }
}

// Borrows one pool buffer for a scope and returns it on every exit, exceptions included. A pointer
// from Get must not be kept past that scope, because the next borrower overwrites the buffer.
class TnxVariableRecordEngine::TPooled {
public:
  explicit TPooled(TBufferPool& pool) : FPool(pool), FBuffer(pool.Take()) {}
  ~TPooled() { FPool.Give(std::move(FBuffer)); }
  uint8_t* Get() const noexcept { return FBuffer.get(); }

private:
  TBufferPool& FPool;
  std::unique_ptr<uint8_t[]> FBuffer;
};

// An encoded record: the flags byte and the payload pieces.
struct TnxVariableRecordEngine::TEncoded {
  uint8_t Flags = 0;
  // Piece 0 points at Flags in this same object, so a flag set after Encode still reaches
  // AllocateItem. For the same reason a copied TEncoded would go on pointing at the flags of the
  // one it was copied from.
  TnxHeapPiece Pieces[3];
  size_t Count = 0;
  uint32_t Payload = 0;

  uint32_t ItemSize() const noexcept { return 1 + Payload; }
  // Starts at piece 1 because the flags byte is stored directly from Flags. The item must have
  // room for ItemSize() bytes.
  void WriteTo(uint8_t* item) const {
    item[0] = Flags;
    uint32_t pos = 1;
    for (size_t i = 1; i < Count; ++i) {
      std::memcpy(item + pos, Pieces[i].Data, Pieces[i].Length);
      pos += Pieces[i].Length;
    }
  }
};

// --------------------------------------------------------------- creation

TnxVariableRecordEngine::TnxVariableRecordEngine(TnxBaseRecordDescriptor* descriptor,
                                                 const TnxBlockAccessList& accesses)
    : TnxBaseRecordEngine(descriptor, accesses),
      FBufferSize(std::max(FRecordLength, nxvrMinPayload)),
      FPool(FBufferSize),
      FCompressBuffer(FBufferSize) {
  // Filler for raw records shorter than the minimum payload: a 4-byte record gets 5 zero bytes,
  // which makes 9.
  if (FRecordLength < nxvrMinPayload) FPadBuffer.assign(nxvrMinPayload - FRecordLength, 0);
}

TnxVariableRecordEngine::~TnxVariableRecordEngine() = default;

std::unique_ptr<TnxBaseRecordEngine> TnxVariableRecordEngine::CreateInstance(
    TnxBaseRecordDescriptor* descriptor, TnxBaseTransaction* transaction,
    const TnxBlockAccessList& accesses) {
  auto* heapDescriptor = dynamic_cast<TnxHeapRecordDescriptor*>(descriptor);
  if (!heapDescriptor)
    throw EnxVariableRecordEngineException::CreateByCodeMsg(DBIERR_INVALIDDESC,
                                                            "TnxHeapRecordDescriptor is required");
  auto engine = std::make_unique<TnxVariableRecordEngine>(descriptor, accesses);
  engine->Create(*heapDescriptor, transaction);
  return engine;
}

// The section offset must be known before the heap is created, because the header handler copies
// it into a constant member when it is built.
void TnxVariableRecordEngine::Create(TnxHeapRecordDescriptor& descriptor,
                                     TnxBaseTransaction* transaction) {
  const std::string_view name = descriptor.HeaderSection().empty()
                                    ? kVariableRecordDefaultSection
                                    : std::string_view(descriptor.HeaderSection());
  const bool creating = transaction != nullptr;
  {
    auto header = BlockAccess.OpenHeader(transaction, creating);
    FSectionOffset = uint16_t(header->FindOrAddSection(name, kVariableRecordSectionSize, true, creating));
    // All zeros means no records, an empty chain and no map hint.
    if (creating) std::memset(header->HeaderImage() + FSectionOffset, 0, kVariableRecordSectionSize);
  }
  FHeap = TnxBaseHeapEngine::CreateForDescriptor(descriptor.HeapDescriptor(), BlockAccess,
                                                 CreateHeapHeaderHandler());
  if (!FHeap)
    throw EnxVariableRecordEngineException::CreateByCodeMsg(DBIERR_INVALIDDESC,
                                                            "A HeapDescriptor is required");
  FCompression =
      TnxBaseRecordCompressionEngine::CreateForDescriptor(descriptor.RecordCompressionDescriptor());
}

std::unique_ptr<TnxHeapHeaderHandler> TnxVariableRecordEngine::CreateHeapHeaderHandler() {
  return std::make_unique<TnxVariableRecordHeapHeaderHandler>(*this);
}

void TnxVariableRecordEngine::AdjustDescriptor(TnxBaseTableDescriptor& table) {
  auto* descriptor = dynamic_cast<TnxHeapRecordDescriptor*>(table.RecordDescriptor());
  if (!descriptor)
    throw EnxVariableRecordEngineException::CreateByCodeMsg(
        DBIERR_INVALIDDESC, "Record descriptor must be a TnxHeapRecordDescriptor is required");
  if (!descriptor->HeapDescriptor())
    throw EnxVariableRecordEngineException::CreateByCodeMsg(DBIERR_INVALIDDESC,
                                                            "A HeapDescriptor is required");
  TnxBaseHeapEngine::PrepareDescriptorByName(*descriptor->HeapDescriptor());
  if (!AdjustBlockSize(table, 25)) RaiseMaxRecordSize<EnxVariableRecordEngineException>();
}

// ------------------------------------------------------------ item format

void TnxVariableRecordEngine::RaiseDamaged(TnxRefNr refNr) const {
  throw EnxVariableRecordEngineException::CreateByCodeFmt(
      DBIERR_FILECORRUPT, "Record item is damaged [%s, block %d, segment %d]",
      BlockAccess.GetFileName(), int32_t(nxRefNrBlock(refNr)), int32_t(nxRefNrPosition(refNr)));
}

namespace {

// A sound flags byte for an item of Length bytes.
bool SoundItem(const uint8_t* item, uint16_t length) {
  if (length < 1) return false;
  const uint8_t flags = item[0];
  if (flags & ~(nxvrMoved | nxvrRaw | nxvrForwarder | nxvrPadded)) return false;
  // A forwarder carries no other flag and needs 9 bytes: the flags byte and an 8-byte reference.
  // Any other item needs at least 10, the flags byte and the minimum payload.
  if (flags & nxvrForwarder) return flags == nxvrForwarder && length >= 1 + 8;
  return length >= 1 + nxvrMinPayload;
}

}  // namespace

uint8_t* TnxVariableRecordEngine::GetRecordItem(TnxBaseTransaction* transaction, bool forWrite,
                                                TnxBlockGuard& guard, uint16_t& length,
                                                TnxRefNr refNr) {
  const uint32_t segment = nxRefNrPosition(refNr);
  // The free and resize calls cut the segment to 16 bits. Without this check 65536 would become
  // segment 0, and 65537 would name segment 1, another record's item.
  if (segment == 0 || segment > 65535)
    throw EnxVariableRecordEngineException::CreateByCodeFmt(
        nxeBadRefNr, "Number is not a valid RozizAZ record reference number [%s, ref %d]",
        BlockAccess.GetFileName(), int32_t(segment));
  uint8_t* item = FHeap->GetItem(transaction, forWrite, guard, length, refNr);
  if (!SoundItem(item, length)) {
    guard.Release();
    RaiseDamaged(refNr);
  }
  return item;
}

// Reads the 8-byte reference after the flags byte. The length needs no check here, because
// SoundItem has already refused a forwarder shorter than 9 bytes. The error names the bad target,
// not the forwarder that holds it.
TnxRefNr TnxVariableRecordEngine::ForwardTarget(const uint8_t* item, uint16_t length) const {
  (void)length;
  const TnxRefNr target = nxGetU64(item + 1);
  const uint32_t segment = nxRefNrPosition(target);
  if (nxRefNrBlock(target) == 0 || segment == 0 || segment > 65535) RaiseDamaged(target);
  return target;
}

uint8_t* TnxVariableRecordEngine::GetTargetItem(TnxBaseTransaction* transaction, bool forWrite,
                                                TnxBlockGuard& guard, uint16_t& length,
                                                TnxRefNr target) {
  uint8_t* item = GetRecordItem(transaction, forWrite, guard, length, target);
  // One hop, to the item that holds the record.
  if ((item[0] & nxvrMoved) == 0 || (item[0] & nxvrForwarder) != 0) {
    guard.Release();
    RaiseDamaged(target);
  }
  return item;
}

// Chooses the stored form and lists its pieces without copying them. They point into
// FCompressBuffer, FPadBuffer or the caller's record, so the result must be used before the next
// Encode and while the record still exists.
void TnxVariableRecordEngine::Encode(const uint8_t* record, TEncoded& encoded) {
  const uint16_t size = FCompression->CompressRecord(record, FCompressBuffer.data());
  encoded.Pieces[0] = {&encoded.Flags, 1};
  encoded.Count = 2;
  // A size of 0, or one larger than the buffer, sends the record to the raw form below.
  if (size > 0 && size <= FBufferSize) {
    encoded.Flags = 0;
    if (size < nxvrMinPayload) {
      std::memset(FCompressBuffer.data() + size, 0, nxvrMinPayload - size);
      // The last payload byte holds the number of filler bytes, itself included. A compressed size
      // of 5 leaves bytes 5 to 8 as filler, with byte 8 set to 4; a size of 8 leaves only byte 8,
      // set to 1. Decode takes this count off again to find the real size.
      FCompressBuffer[nxvrMinPayload - 1] = uint8_t(nxvrMinPayload - size);
      encoded.Flags = nxvrPadded;
      encoded.Pieces[1] = {FCompressBuffer.data(), nxvrMinPayload};
    } else {
      encoded.Pieces[1] = {FCompressBuffer.data(), size};
    }
  } else {
    encoded.Flags = nxvrRaw;
    encoded.Pieces[1] = {record, FRecordLength};
    if (!FPadBuffer.empty()) {
      // The filler of a raw record holds no count: Decode knows the record length and ignores what
      // follows. A 4-byte record gets flags 10, payload 9 and item size 10.
      encoded.Flags |= nxvrPadded;
      encoded.Pieces[2] = {FPadBuffer.data(), uint32_t(FPadBuffer.size())};
      encoded.Count = 3;
    }
  }
  encoded.Payload = 0;
  for (size_t i = 1; i < encoded.Count; ++i) encoded.Payload += encoded.Pieces[i].Length;
  // The open case of the block size rule: refused before anything
  // changes.
  if (encoded.ItemSize() > FHeap->LargestItem())
    RaiseMaxRecordSize<EnxVariableRecordEngineException>();
}

// Rebuilds the record from one item and does not follow forwarders; ReadItem does that first. The
// caller must have passed the item through SoundItem, so that there is a payload to read.
void TnxVariableRecordEngine::Decode(const uint8_t* item, uint16_t length, uint8_t* record) const {
  const uint8_t flags = item[0];
  const uint8_t* payload = item + 1;
  const uint32_t available = length - 1u;
  if (flags & nxvrRaw) {
    if (available < FRecordLength) RaiseDamaged(0);
    std::memcpy(record, payload, FRecordLength);
    return;
  }
  uint32_t size = available;
  if (flags & nxvrPadded) {
    const uint32_t pad = payload[available - 1];
    // The count must leave at least one compressed byte. With 9 bytes available, a pad of 4 gives
    // size 5, while 0 or 9 is refused; a larger value would wrap the unsigned subtraction below.
    if (pad == 0 || pad >= available) RaiseDamaged(0);
    size = available - pad;
  }
  FCompression->DecompressRecord(payload, size, record);
}

// The caller's guard keeps the item's own block while a second guard holds the target's. The
// record is decoded into the caller's buffer, so the target block can be let go on return.
void TnxVariableRecordEngine::ReadItem(TnxBaseTransaction* transaction, const uint8_t* item,
                                       uint16_t length, uint8_t* record) {
  if (item[0] & nxvrForwarder) {
    TnxBlockGuard guard;
    uint16_t targetLength = 0;
    const uint8_t* target =
        GetTargetItem(transaction, false, guard, targetLength, ForwardTarget(item, length));
    Decode(target, targetLength, record);
  } else {
    Decode(item, length, record);
  }
}

// Frees one item and leaves the record count alone, since UpdateRecord also uses it when a record
// merely changes place. It does not check the item's flags; GetChangeableItem has done so for the
// target before this is called.
void TnxVariableRecordEngine::FreeItem(TnxBaseTransaction* transaction, TnxRefNr item) {
  TnxBlockGuard guard;
  uint16_t length = 0;
  FHeap->GetItem(transaction, true, guard, length, item);
  FHeap->BlockHeap().FreeSegment(guard.Image, uint16_t(nxRefNrPosition(item)));
}

void TnxVariableRecordEngine::AddToCount(TnxBaseTransaction* transaction, int32_t delta) {
  auto header = BlockAccess.OpenHeader(transaction, true);
  uint8_t* section = Section(*header, FSectionOffset);
  const uint32_t count = nxGetU32(section + kCount);
  // Adding -1 as an unsigned value wraps to the right result, 5 becoming 4. A count already at 0
  // stays there instead of turning into 4294967295.
  nxPutU32(section + kCount, delta < 0 && count == 0 ? 0 : count + uint32_t(delta));
}

// -------------------------------------------------------------- changes

void TnxVariableRecordEngine::InsertRecord(TnxBaseTransaction* transaction, TnxRefNr& refNr,
                                           const uint8_t* record) {
  refNr = 0;
  TEncoded encoded;
  // Runs before nxRunChange so that a record too large is refused while nothing has been written.
  // The reference stays 0 unless the item was allocated and the count raised.
  Encode(record, encoded);
  nxRunChange(transaction, [&] {
    const TnxRefNr item = FHeap->AllocateItem(transaction, encoded.Pieces, encoded.Count);
    if (item == 0) RaiseMaxRecordSize<EnxVariableRecordEngineException>();
    AddToCount(transaction, 1);
    refNr = item;
  });
}

// Gets the home item for writing and does the checks that DeleteRecord and UpdateRecord need
// before their first write. The target comes back as 0 when the record lies in its home item,
// otherwise as the reference of the moved item. The guard stays held for the change that follows.
uint8_t* TnxVariableRecordEngine::GetChangeableItem(TnxBaseTransaction* transaction,
                                                    TnxBlockGuard& guard, uint16_t& length,
                                                    TnxRefNr refNr, TnxRefNr& target,
                                                    uint8_t* oldRecord) {
  uint8_t* item = GetRecordItem(transaction, true, guard, length, refNr);
  // A moved item's number would go to another record at the next
  // compaction while its forwarder still names it.
  if (item[0] & nxvrMoved)
    throw EnxVariableRecordEngineException::CreateByCodeMsg(nxeBadRefNr,
                                                            "Record reference number is invalid");
  target = 0;
  if (item[0] & nxvrForwarder) {
    target = ForwardTarget(item, length);
    TnxBlockGuard targetGuard;
    uint16_t targetLength = 0;
    // Read even when no old record is wanted, so that a damaged target is found before anything is
    // freed.
    const uint8_t* moved = GetTargetItem(transaction, false, targetGuard, targetLength, target);
    if (oldRecord) Decode(moved, targetLength, oldRecord);
  } else if (oldRecord) {
    Decode(item, length, oldRecord);
  }
  return item;
}

void TnxVariableRecordEngine::DeleteRecord(TnxBaseTransaction* transaction, TnxRefNr refNr) {
  TnxBlockGuard guard;
  uint16_t length = 0;
  TnxRefNr target = 0;
  GetChangeableItem(transaction, guard, length, refNr, target, nullptr);
  // A forwarded record owns two items, the moved one and its forwarder. Both are freed, but the
  // count drops by one only.
  nxRunChange(transaction, [&] {
    if (target != 0) FreeItem(transaction, target);
    FHeap->BlockHeap().FreeSegment(guard.Image, uint16_t(nxRefNrPosition(refNr)));
    guard.Release();
    AddToCount(transaction, -1);
  });
}

// Tries the home item first and moves the record only when it does not fit there. The count is not
// touched, and the caller's reference stays valid in both cases.
void TnxVariableRecordEngine::UpdateRecord(TnxBaseTransaction* transaction,
                                           const uint8_t* newRecord, uint8_t* oldRecord,
                                           TnxRefNr refNr) {
  TnxBlockGuard guard;
  uint16_t length = 0;
  TnxRefNr target = 0;
  GetChangeableItem(transaction, guard, length, refNr, target, oldRecord);
  TEncoded encoded;
  Encode(newRecord, encoded);
  const uint16_t segment = uint16_t(nxRefNrPosition(refNr));
  TnxBaseBlockHeapEngine& blockHeap = FHeap->BlockHeap();
  nxRunChange(transaction, [&] {
    // The old moved item goes first, whatever the new size. A record that has shrunk can thus
    // return to its home item, and one that has not gets a newly allocated item, so forwarders
    // never form a chain.
    if (target != 0) FreeItem(transaction, target);
    if (uint8_t* place = blockHeap.ResizeSegment(guard.Image, segment, uint16_t(encoded.ItemSize()))) {
      // Written without the moved flag, as the record is now in its home item. This also replaces
      // the flags byte of a former forwarder.
      encoded.WriteTo(place);
      return;
    }
    // Must be set before the allocation, which stores the flags through piece 0. Without it
    // GetTargetItem would refuse the item, and Walk would meet the record twice.
    encoded.Flags |= nxvrMoved;
    const TnxRefNr moved = FHeap->AllocateItem(transaction, encoded.Pieces, encoded.Count);
    if (moved == 0) RaiseMaxRecordSize<EnxVariableRecordEngineException>();
    // Found again by number: the allocation may have compacted this block.
    uint8_t* forwarder = blockHeap.ResizeSegment(guard.Image, segment, 1 + 8);
    if (!forwarder) RaiseDamaged(refNr);
    forwarder[0] = nxvrForwarder;
    PutU64(forwarder + 1, moved);
  });
}

// ----------------------------------------------------------------- scans

template <class F>
void TnxVariableRecordEngine::Walk(TnxBaseTransaction* transaction, bool backwards,
                                   TnxRefNr from, F&& visit, TnxChainScan* scan) {
  uint32_t block;
  uint32_t segment;
  if (from == 0) {
    auto header = BlockAccess.OpenHeader(transaction, false);
    block = nxGetU32(Section(*header, FSectionOffset) + (backwards ? kLast : kFirst));
    segment = backwards ? kFromTop : 0;
  } else {
    block = nxRefNrBlock(from);
    segment = nxRefNrPosition(from);
    if (segment == 0 || segment > 65535)
      throw EnxVariableRecordEngineException::CreateByCodeFmt(
          nxeBadRefNr, "Number is not a valid RozizAZ record reference number [%s, ref %d]",
          BlockAccess.GetFileName(), int32_t(segment));
  }
  const TnxBaseBlockHeapEngine& blockHeap = FHeap->BlockHeap();
  const uint64_t limit = std::max<uint64_t>(
      1, std::max(BlockAccess.File.UsedBlockCount, BlockAccess.File.TransUsedBlockCount));
  TnxChainScan ownScan;
  TnxChainScan& moves = scan ? *scan : ownScan;
  moves.Begin(from, backwards);
  uint32_t counter = 0;
  uint32_t left = 0;
  moves.Enter(block);
  while (block != 0) {
    nxCheckOperationTimeout();
    TnxBlockGuard guard;
    uint8_t* image = FHeap->GetDataBlock(transaction, block, guard, false);
    // Each block must name the one just left, so a loop leads back to
    // the scan's first block (or past the file's block count).
    if (left != 0 && nxGetU32(image + (backwards ? kNextBlock : kPriorBlock)) != left)
      RaiseDamaged(nxMakeRefNr(block, 0));
    for (;;) {
      uint16_t length = 0;
      uint8_t* item = backwards ? blockHeap.PriorSegment(image, segment, length)
                                : blockHeap.NextSegment(image, segment, length);
      if (!item) break;
      // Each block entry checks the time already; this adds a check at items 2, 1002, 2002 and so
      // on, for blocks with many items.
      if (++counter % 1000 == 2) nxCheckOperationTimeout();
      if (!SoundItem(item, length)) RaiseDamaged(nxMakeRefNr(block, segment));
      // A moved record is met at its forwarder.
      if (item[0] & nxvrMoved) continue;
      if (visit(nxMakeRefNr(block, segment), item, length)) {
        moves.End(nxMakeRefNr(block, segment));
        return;
      }
    }
    left = block;
    block = nxGetU32(image + (backwards ? kPriorBlock : kNextBlock));
    segment = backwards ? kFromTop : 0;
    // A block that names itself is refused at once. For longer loops the scan object decides,
    // given the block limit worked out above.
    if (block != 0 && (block == left || !moves.Move(block, limit)))
      RaiseDamaged(nxMakeRefNr(left, 0));
  }
}

void TnxVariableRecordEngine::Step(TnxBaseTransaction* transaction, bool backwards,
                                   TnxRefNr& refNr, uint8_t* record, TnxRefNr from,
                                   TnxChainScan* scan) {
  refNr = 0;
  Walk(
      transaction, backwards, from,
      [&](TnxRefNr ref, const uint8_t* item, uint16_t length) {
        // Read before the reference is set, so a record that cannot be decoded leaves the
        // reference at 0. Without a record buffer only the position is found, and a forwarder's
        // target is not looked at.
        if (record) ReadItem(transaction, item, length, record);
        refNr = ref;
        return true;
      },
      scan);
}

void TnxVariableRecordEngine::GetNextRecord(TnxBaseTransaction* transaction, TnxRefNr& refNr,
                                            uint8_t* record, TnxRefNr from, TnxChainScan* scan) {
  Step(transaction, false, refNr, record, from, scan);
}

void TnxVariableRecordEngine::GetPriorRecord(TnxBaseTransaction* transaction, TnxRefNr& refNr,
                                             uint8_t* record, TnxRefNr from, TnxChainScan* scan) {
  Step(transaction, true, refNr, record, from, scan);
}

void TnxVariableRecordEngine::ReadRecord(TnxBaseTransaction* transaction, uint8_t* record,
                                         TnxRefNr refNr) {
  TnxBlockGuard guard;
  uint16_t length = 0;
  const uint8_t* item = GetRecordItem(transaction, false, guard, length, refNr);
  if (record) {
    ReadItem(transaction, item, length, record);
  } else if (item[0] & nxvrForwarder) {
    TnxBlockGuard targetGuard;
    GetTargetItem(transaction, false, targetGuard, length, ForwardTarget(item, length));
  }
}

void TnxVariableRecordEngine::GetRecordCount(TnxBaseTransaction* transaction, uint32_t& count) {
  auto header = BlockAccess.OpenHeader(transaction, false);
  // Taken from the stored counter that inserts and deletes maintain, so no blocks are scanned.
  count = nxGetU32(Section(*header, FSectionOffset) + kCount);
}

void TnxVariableRecordEngine::FindMatching(TnxBaseTransaction* transaction, bool backwards,
                                           TnxRefNr& refNr, TnxBaseFilterEngine* filter,
                                           void* value, TnxRecordScanCallback callback,
                                           void* userData, TnxRecordVariable& record) {
  refNr = 0;
  TPooled pooled(FPool);
  uint8_t* buffer = record.Buffer ? record.Buffer : pooled.Get();
  bool stopped = false;
  try {
    Walk(transaction, backwards, 0, [&](TnxRefNr ref, const uint8_t* item, uint16_t length) {
      ReadItem(transaction, item, length, buffer);
      refNr = ref;
      if (!nxRecordPassesFilter(filter, buffer)) return false;
      if (!record.Buffer) record.Record = buffer;
      // Without a callback the first record that passes the filter ends the search. With one, only
      // the answer 1 ends it; any other answer moves on to the next record.
      stopped = !callback || callback(userData, value, buffer, ref) == 1;
      return stopped;
    });
  } catch (...) {
    if (!record.Buffer) record.Record = nullptr;
    throw;
  }
  // The buffer goes back to the pool on return, so the caller's variable must not go on pointing
  // at it.
  if (!record.Buffer) record.Record = nullptr;
  // The reference was set for each record tried, so it is cleared when none of them ended the
  // search.
  if (!stopped) refNr = 0;
}

void TnxVariableRecordEngine::FindFirstMatching(TnxBaseTransaction* transaction, TnxRefNr& refNr,
                                                TnxBaseFilterEngine* filter, void* value,
                                                TnxRecordScanCallback callback, void* userData,
                                                TnxRecordVariable& record) {
  FindMatching(transaction, false, refNr, filter, value, callback, userData, record);
}

void TnxVariableRecordEngine::FindLastMatching(TnxBaseTransaction* transaction, TnxRefNr& refNr,
                                               TnxBaseFilterEngine* filter, void* value,
                                               TnxRecordScanCallback callback, void* userData,
                                               TnxRecordVariable& record) {
  FindMatching(transaction, true, refNr, filter, value, callback, userData, record);
}

// Counts the records that pass the filter up to and including the wanted one. If of A, B and C
// only B fails, C gets number 2, while B gives DBIERR_NOCURRREC with number 1. A reference the
// walk does not meet gives DBIERR_EOF, with the number of all records that passed.
TnxResult TnxVariableRecordEngine::GetRecordNumber(TnxBaseTransaction* transaction,
                                                   TnxBaseFilterEngine* filter, bool fromEnd,
                                                   uint32_t& number, TnxRefNr refNr) {
  number = 0;
  TnxResult result = DBIERR_EOF;
  const bool filtering = filter && filter->GetActive();
  TPooled pooled(FPool);
  Walk(transaction, fromEnd, 0, [&](TnxRefNr ref, const uint8_t* item, uint16_t length) {
    bool passes = true;
    if (filtering) {
      ReadItem(transaction, item, length, pooled.Get());
      passes = nxRecordPassesFilter(filter, pooled.Get());
    }
    if (passes) ++number;
    if (ref != refNr) return false;
    result = passes ? 0 : DBIERR_NOCURRREC;
    return true;
  });
  return result;
}

TnxResult TnxVariableRecordEngine::GetRefNrByRecordNumber(TnxBaseTransaction* transaction,
                                                          uint32_t number, bool fromEnd,
                                                          TnxBaseFilterEngine* filter,
                                                          TnxRefNr& refNr) {
  refNr = 0;
  // Without this, the first countdown step would wrap 0 to 4294967295 and the whole chain would be
  // walked for nothing.
  if (number == 0) return DBIERR_EOF;
  TnxResult result = DBIERR_EOF;
  const bool filtering = filter && filter->GetActive();
  TPooled pooled(FPool);
  Walk(transaction, fromEnd, 0, [&](TnxRefNr ref, const uint8_t* item, uint16_t length) {
    if (filtering) {
      ReadItem(transaction, item, length, pooled.Get());
      if (!nxRecordPassesFilter(filter, pooled.Get())) return false;
    }
    // Counts down over the records that pass the filter, so number 2 takes two of them to reach 0.
    // If the chain ends first, the answer stays DBIERR_EOF and the reference 0.
    if (--number != 0) return false;
    refNr = ref;
    result = 0;
    return true;
  });
  return result;
}

uint32_t TnxVariableRecordEngine::GetOwnerID() { return FHeap->GetOwnerID(); }

uint8_t TnxVariableRecordEngine::ScanRawBlock(const uint8_t* image, size_t size,
                                              uint32_t blockNumber, void* value,
                                              TnxRecordScanCallback callback, void* userData,
                                              TnxRecordVariable& record) {
  const uint32_t usable = BlockAccess.GetUsableBlockSize();
  // Accepts only a data block image that bears the expected number; anything else yields no
  // records.
  if (!image || size < usable || std::memcmp(image, nxHeapDataBlockSignature.data(), 4) != 0 ||
      nxGetU32(image + 4) != blockNumber)
    return 0;
  // The block heap reads a copy: the image is the file's, not ours.
  std::vector<uint8_t> copy(image, image + usable);
  TPooled pooled(FPool);
  uint8_t* buffer = record.Buffer ? record.Buffer : pooled.Get();
  uint8_t result = 0;
  try {
    uint32_t segment = 0;
    uint16_t length = 0;
    while (const uint8_t* item = FHeap->BlockHeap().NextSegment(copy.data(), segment, length)) {
      if (length < 2) break;
      if (!SoundItem(item, length)) break;
      // The reverse of Walk: with only one block at hand a forwarder's target cannot be fetched,
      // so moved items are reported where they lie and forwarders are passed over. The callback
      // gets 0 as the reference.
      if (item[0] & nxvrForwarder) continue;
      Decode(item, length, buffer);
      if (!record.Buffer) record.Record = buffer;
      result = callback ? callback(userData, value, buffer, 0) : 0;
      if (result == 1) break;
    }
  } catch (const EnxBaseException&) {
    // What follows damage in the image cannot be trusted.
  }
  if (!record.Buffer) record.Record = nullptr;
  return result;
}

uint8_t TnxVariableRecordEngine::ProcessRecord(TnxBaseTransaction* transaction,
                                               const uint8_t** record, TnxBaseFilterEngine* filter,
                                               void* value, TnxRecordScanCallback callback,
                                               void* userData, TnxRefNr refNr) {
  TnxBlockGuard guard;
  uint16_t length = 0;
  const uint8_t* item = GetRecordItem(transaction, false, guard, length, refNr);
  TPooled pooled(FPool);
  ReadItem(transaction, item, length, pooled.Get());
  // The record is already decoded into the pool buffer, so the filter and the callback run without
  // holding the block.
  guard.Release();
  // The answer 0 also comes back when there is no callback or when the callback itself returns 0,
  // so it does not tell that the filter refused the record.
  if (!nxRecordPassesFilter(filter, pooled.Get())) return 0;
  if (record) *record = pooled.Get();
  uint8_t result = 0;
  try {
    result = callback ? callback(userData, value, pooled.Get(), refNr) : 0;
  } catch (...) {
    if (record) *record = nullptr;
    throw;
  }
  // Cleared on this path and on the exception path above, because the pool buffer behind the
  // pointer is given back on leaving.
  if (record) *record = nullptr;
  return result;
}

void TnxVariableRecordEngine::ForEachRecord(TnxBaseTransaction* transaction,
                                            TnxRecordChangeCallback callback, void* userData) {
  (void)transaction;
  (void)callback;
  (void)userData;
  throw EnxVariableRecordEngineException::CreateByCode(DBIERR_NOTSUPPORTED);
}

void TnxVariableRecordEngine::EndTransaction(TnxBaseTransaction* transaction) {
  TnxBaseRecordEngine::EndTransaction(transaction);
  FHeap->EndTransaction(transaction);
}

void nxRegisterVariableRecordEngines() {
  TnxBaseSubEngine::RegisterEngine<TnxVariableRecordEngine>("Variable");
}

void nxUnregisterVariableRecordEngines() noexcept {
  TnxBaseSubEngine::UnregisterEngine<TnxVariableRecordEngine>();
}

}  // namespace nx
