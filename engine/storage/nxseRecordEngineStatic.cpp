#include "nxseRecordEngineStatic.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "nxseHeaderAccess.h"
#include "nxsrBufferManagerHeader.h"
#include "nxsrBufferManagerTransaction.h"
#include "nxsrThreadContext.h"

namespace nx {

namespace {

constexpr char kDataSignature[] = "NXDH";
constexpr std::string_view kStaticRecordDefaultSection = "Record";
// Bytes of a data block before its bitmap, and one bitmap bit per slot.
constexpr uint32_t kBlockOverhead = 33;
// A free slot holds the number of the next one, so no slot is smaller.
constexpr uint32_t kFreeLinkSize = 4;

bool HasDataSignature(const uint8_t* image) noexcept {
  return std::memcmp(image, kDataSignature, 4) == 0;
}
bool IsLive(const uint8_t* image, uint32_t slot) noexcept {
  return (image[nxdbBitmap + ((slot - 1) >> 3)] >> ((slot - 1) & 7)) & 1;
}
void SetLive(uint8_t* image, uint32_t slot) noexcept {
  image[nxdbBitmap + ((slot - 1) >> 3)] |= uint8_t(1u << ((slot - 1) & 7));
}
void ClearLive(uint8_t* image, uint32_t slot) noexcept {
  image[nxdbBitmap + ((slot - 1) >> 3)] &= uint8_t(~(1u << ((slot - 1) & 7)));
}

// The hit's image held by the guard, pinned once more.
uint8_t* HoldWriteHit(const TnxBaseTransaction::TWriteHit& hit, TnxBlockGuard& guard) noexcept {
  guard.Release();
  return guard.Image = nxPinWriteHit(hit, guard.Record);
}

// The time-out check at every 1000 × m + 2nd record a scan visits.
void CountRecord(uint32_t& counter) {
  if (++counter % 1000 == 2) nxCheckOperationTimeout();
}

// The record variable of one scan: nil again when the scan returns.
class TVariableScope {
public:
  explicit TVariableScope(TnxRecordVariable& variable) : FVariable(variable) {}
  ~TVariableScope() { FVariable.Record = nullptr; }
  TVariableScope(const TVariableScope&) = delete;
  TVariableScope& operator=(const TVariableScope&) = delete;

private:
  TnxRecordVariable& FVariable;
};

}  // namespace

// ------------------------------------------------------------------ geometry

TnxStaticSlotGeometry TnxStaticSlotGeometry::Compute(uint32_t usableBlockSize,
                                                     uint32_t recordLength) noexcept {
  TnxStaticSlotGeometry g;
  const uint64_t r = std::max(recordLength, kFreeLinkSize);
  const uint64_t u = usableBlockSize;
  if (r > 65535 || u > 65535 || u < r + kBlockOverhead) return g;
  const uint64_t n = (u * 8 - 256) / (r * 8 + 1);
  const uint64_t bitmap = (n + 7) / 8;
  uint64_t s = (u - bitmap - 32) / n;
  // The slot size keeps its high bits and drops as many low ones as the
  // record allows.
  for (uint32_t bit = 0; bit < 16; ++bit) {
    const uint64_t cleared = s & ~(uint64_t(1) << bit);
    if (cleared < r) break;
    s = cleared;
  }
  g.SlotsPerBlock = uint16_t(n);
  g.BitmapBytes = uint16_t(bitmap);
  g.SlotSize = uint16_t(s);
  g.FirstSlotOffset = uint16_t(u - s * n);
  return g;
}

// ------------------------------------------------------------------ chain walks

// Follows the data block chain, one block held at a time; each block must
// point back at the one before it, and a move back to the scan's first
// block or past the file's block count is damage (8962); the time-out
// check runs at every move.
class TnxStaticRecordEngine::TChainWalk {
public:
  // A step of a cursor's scan counts its moves in the scan. A reading walk
  // given Kept fetches into it: the block the walk ends in stays kept for
  // the reader's next step.
  TChainWalk(const TnxStaticRecordEngine& engine, TnxBaseTransaction* transaction, bool backwards,
             bool forWrite = false, TnxChainScan* scan = nullptr, TnxKeptBlock* kept = nullptr)
      : FEngine(engine), FTransaction(transaction), FBackwards(backwards), FForWrite(forWrite),
        FLimit(std::max<uint64_t>(1, std::max(engine.BlockAccess.File.UsedBlockCount,
                                              engine.BlockAccess.File.TransUsedBlockCount))),
        FScan(scan ? *scan : FOwnScan), FKept(forWrite ? nullptr : kept) {}

  // The block to start at (nil for 0).
  uint8_t* Start(uint32_t number) {
    Number = number;
    Image = number ? Fetch(number) : nullptr;
    FScan.Enter(number);
    return Image;
  }
  // A block already fetched into Guard.
  void StartAt(uint32_t number) { StartAt(number, Guard.Image); }
  // A block held pinned elsewhere for the walk's time.
  void StartAt(uint32_t number, uint8_t* image) {
    Number = number;
    Image = image;
    FScan.Enter(number);
  }
  // The following block in the walk's direction; nil at the chain's end.
  uint8_t* Next() {
    const uint32_t next = nxGetU32(Image + (FBackwards ? nxdbPrior : nxdbNext));
    if (next == 0) {
      Guard.Release();
      Image = nullptr;
      return nullptr;
    }
    if (next == Number || !FScan.Move(next, FLimit)) FEngine.RaiseCorrupt(Number);
    nxCheckOperationTimeout();
    const uint32_t from = Number;
    Image = Fetch(next);
    Number = next;
    if (nxGetU32(Image + (FBackwards ? nxdbNext : nxdbPrior)) != from) FEngine.RaiseCorrupt(next);
    return Image;
  }

  TnxBlockGuard Guard;
  uint8_t* Image = nullptr;
  uint32_t Number = 0;

private:
  uint8_t* Fetch(uint32_t number) {
    if (!FKept) return FEngine.GetDataBlock(FTransaction, number, FForWrite, Guard);
    // As TnxKeptBlock::Keep keeps it; a failed fetch keeps nothing.
    FKept->Renew(FEngine.BlockAccess.File, FTransaction);
    return FEngine.GetDataBlock(FTransaction, number, false, FKept->Guard);
  }

  const TnxStaticRecordEngine& FEngine;
  TnxBaseTransaction* const FTransaction;
  const bool FBackwards;
  const bool FForWrite;
  const uint64_t FLimit;
  TnxChainScan FOwnScan;
  TnxChainScan& FScan;
  TnxKeptBlock* const FKept;
};

// ------------------------------------------------------------------ the engine

TnxStaticRecordEngine::TnxStaticRecordEngine(TnxBaseRecordDescriptor* descriptor,
                                             TnxBaseTransaction* transaction,
                                             const TnxBlockAccessList& accesses)
    : TnxBaseRecordEngine(descriptor, accesses) {
  const bool creating = transaction != nullptr;
  auto header = BlockAccess.OpenHeader(transaction, creating);
  FOldHeader = std::memcmp(BlockAccess.File.HeaderSignature, nxHeaderSignatureOld.data(), 4) == 0;
  // A dictionary read from a file is not prepared again: the block must be
  // checked here.
  FUsableBlockSize = BlockAccess.GetUsableBlockSize();
  FGeometry = TnxStaticSlotGeometry::Compute(FUsableBlockSize, FRecordLength);
  if (FGeometry.SlotsPerBlock == 0) RaiseMaxRecordSize<EnxStaticRecordEngineException>();
  const std::string_view name = descriptor && !descriptor->HeaderSection().empty()
                                    ? std::string_view(descriptor->HeaderSection())
                                    : kStaticRecordDefaultSection;
  FSectionOffset = uint16_t(header->FindOrAddSection(name, nxrsSectionSize, true, creating));
  if (creating) std::memset(header->HeaderImage() + FSectionOffset, 0, nxrsSectionSize);
}

TnxStaticRecordEngine::~TnxStaticRecordEngine() {
  // While the header can still be fetched: a count whose write fails has
  // left its transaction unable to commit.
  try {
    FDeferredDeletes.Write();
  } catch (...) {
  }
}

void TnxStaticRecordEngine::TDeferredDeletes::WriteChange(TnxBaseTransaction& owner,
                                                          uint32_t change) {
  std::unique_ptr<TnxBaseFileHeaderAccess> header;
  TnxBlockGuard block;
  uint8_t* section = FEngine.FetchSection(&owner, true, block, header);
  nxPutU32(section + nxrsFreeSlots, nxGetU32(section + nxrsFreeSlots) + change);
  nxPutU32(section + nxrsRecordCount, nxGetU32(section + nxrsRecordCount) - change);
}

void TnxStaticRecordEngine::AdjustDescriptor(TnxBaseTableDescriptor& table) {
  if (!AdjustBlockSize(table, int32_t(kBlockOverhead)))
    RaiseMaxRecordSize<EnxStaticRecordEngineException>();
}

uint32_t TnxStaticRecordEngine::GetOwnerID() { return FOldHeader ? 0 : FOwnerID; }

void TnxStaticRecordEngine::RaiseCorrupt(uint32_t blockNumber) const {
  throw EnxStaticRecordEngineException::CreateByCodeFmt(
      DBIERR_FILECORRUPT, "Data block is corrupt [%s, block %d]", BlockAccess.GetFileName(),
      int32_t(blockNumber));
}

uint8_t* TnxStaticRecordEngine::GetDataBlock(TnxBaseTransaction* transaction, uint32_t number,
                                             bool forWrite, TnxBlockGuard& guard,
                                             uint32_t touchAt) const {
  guard.Release();
  if (!BlockAccess.IsValidBlockNumber(number, transaction))
    nxRaiseBadBlockNumber<EnxStaticRecordEngineException>(BlockAccess, number);
  return FetchDataBlock(transaction, number, forWrite, guard, touchAt);
}

uint8_t* TnxStaticRecordEngine::GetFreeChainBlock(TnxBaseTransaction* transaction,
                                                  uint32_t number, TnxBlockGuard& guard) const {
  if (transaction) {
    // For the file's owner the number is checked inline, as
    // IsValidBlockNumber checks it.
    const TnxBaseFile& file = BlockAccess.File;
    const bool valid = file.OwningTransaction == transaction
                           ? number != 0 && number < file.TransUsedBlockCount
                           : BlockAccess.IsValidBlockNumber(number, transaction);
    if (valid)
      if (const TnxBaseTransaction::TWriteHit* hit = DataWriteHit(*transaction, number, true))
        return HoldWriteHit(*hit, guard);
  }
  return GetDataBlock(transaction, number, true, guard);
}

const TnxBaseTransaction::TWriteHit* TnxStaticRecordEngine::DataWriteHit(
    TnxBaseTransaction& transaction, uint32_t number, bool forWrite) const {
  if (transaction.WriteHitCount == 0) return nullptr;
  TnxBaseFile& file = BlockAccess.File;
  const TnxBaseTransaction::TWriteHit* hit = nxTakeWriteHit(file, transaction, number, forWrite);
  // Anything the checks would refuse takes the fetch, which raises.
  if (hit && file.HeaderAccessFactory->PassesVerifyBlock(hit->Image, number, FOwnerID) &&
      IsDataImage(hit->Image, number))
    return hit;
  return nullptr;
}

uint8_t* TnxStaticRecordEngine::FetchDataBlock(TnxBaseTransaction* transaction, uint32_t number,
                                               bool forWrite, TnxBlockGuard& guard,
                                               uint32_t touchAt) const {
  guard.Release();
  guard.Image =
      BlockAccess.GetBlock(transaction, number, guard.Record, forWrite, FOwnerID, touchAt);
  try {
    CheckDataImage(guard.Image, number);
  } catch (...) {
    guard.Release();
    throw;
  }
  return guard.Image;
}

bool TnxStaticRecordEngine::IsDataImage(const uint8_t* image, uint32_t number) noexcept {
  // A block is never its own neighbour in the chain.
  return HasDataSignature(image) && nxGetU32(image + 4) == number &&
         nxGetU32(image + nxdbNext) != number && nxGetU32(image + nxdbPrior) != number;
}

void TnxStaticRecordEngine::CheckDataImage(const uint8_t* image, uint32_t number) const {
  if (!IsDataImage(image, number))
    throw EnxStaticRecordEngineException::CreateByCodeFmt(
        nxeNotADataBlock, "Block just read from file is not a valid data block [%s, block %d]",
        BlockAccess.GetFileName(), int32_t(number));
}

void TnxStaticRecordEngine::CheckRefNr(TnxBaseTransaction* transaction, TnxRefNr refNr) const {
  const uint32_t number = nxRefNrBlock(refNr);
  const uint32_t slot = nxRefNrPosition(refNr);
  if (!BlockAccess.IsValidBlockNumber(number, transaction))
    nxRaiseBadBlockNumber<EnxStaticRecordEngineException>(BlockAccess, number);
  if (slot < 1 || slot > FGeometry.SlotsPerBlock) RaiseBadRefNr(refNr);
}

void TnxStaticRecordEngine::RaiseBadRefNr(TnxRefNr refNr) const {
  throw EnxStaticRecordEngineException::CreateByCodeFmt(
      nxeBadRefNr, "Number is not a valid RozizAZ record reference number [%s, ref %d]",
      BlockAccess.GetFileName(), int64_t(refNr));
}

[[gnu::always_inline]] inline const TnxBaseTransaction::TWriteHit*
TnxStaticRecordEngine::RecordWriteHit(TnxBaseTransaction* transaction, TnxRefNr refNr,
                                      bool forWrite) const {
  // A block this transaction changed at its current level (a delete or an
  // update after another in the same block) comes from its changes.
  const uint32_t number = nxRefNrBlock(refNr);
  const uint32_t slot = nxRefNrPosition(refNr);
  const TnxBaseFile& file = BlockAccess.File;
  if (transaction && file.OwningTransaction == transaction && number != 0 &&
      number < file.TransUsedBlockCount && slot >= 1 && slot <= FGeometry.SlotsPerBlock)
    return DataWriteHit(*transaction, number, forWrite);
  return nullptr;
}

[[gnu::always_inline]] inline uint8_t* TnxStaticRecordEngine::GetRecordBlock(
    TnxBaseTransaction* transaction, TnxRefNr refNr, bool forWrite, TnxBlockGuard& guard) const {
  if (const TnxBaseTransaction::TWriteHit* hit = RecordWriteHit(transaction, refNr, forWrite))
    return HoldWriteHit(*hit, guard);
  return FetchRecordBlockInto(transaction, refNr, forWrite, guard);
}

[[gnu::always_inline]] inline uint8_t* TnxStaticRecordEngine::UseRecordBlock(
    TnxBaseTransaction* transaction, TnxRefNr refNr, bool forWrite, TnxBlockGuard& guard,
    const TnxBaseTransaction::TWriteHit*& hit) const {
  hit = RecordWriteHit(transaction, refNr, forWrite);
  return hit ? hit->Image : FetchRecordBlockInto(transaction, refNr, forWrite, guard);
}

uint8_t* TnxStaticRecordEngine::FetchRecordBlockInto(TnxBaseTransaction* transaction,
                                                     TnxRefNr refNr, bool forWrite,
                                                     TnxBlockGuard& guard) const {
  CheckRefNr(transaction, refNr);
  // The record's slot loads beside the block's head; the number is
  // checked already.
  return FetchDataBlock(transaction, nxRefNrBlock(refNr), forWrite, guard,
                        uint32_t(SlotOffset(nxRefNrPosition(refNr))));
}

void TnxStaticRecordEngine::CheckLive(const uint8_t* image, TnxRefNr refNr) const {
  if (!IsLive(image, nxRefNrPosition(refNr)))
    throw EnxStaticRecordEngineException::CreateByCodeFmt(
        DBIERR_KEYORRECDELETED, "Record has been deleted, cannot read/delete/update it [%s, ref %d]",
        BlockAccess.GetFileName(), int64_t(refNr));
}

// Inline, with PriorLive: a scan asks at every step; only this file does.
inline uint32_t TnxStaticRecordEngine::NextLive(const uint8_t* image,
                                               uint32_t from) const noexcept {
  const uint32_t n = FGeometry.SlotsPerBlock;
  const uint8_t* bitmap = image + nxdbBitmap;
  for (uint32_t i = from - 1; i < n;) {
    const uint32_t bits = uint32_t(bitmap[i >> 3]) >> (i & 7);
    if (bits) {
      i += uint32_t(std::countr_zero(bits));
      return i < n ? i + 1 : 0;
    }
    i = (i | 7) + 1;
  }
  return 0;
}

inline uint32_t TnxStaticRecordEngine::PriorLive(const uint8_t* image,
                                                uint32_t from) const noexcept {
  const uint8_t* bitmap = image + nxdbBitmap;
  int64_t i = int64_t(std::min<uint32_t>(from, FGeometry.SlotsPerBlock)) - 1;
  while (i >= 0) {
    const uint32_t bits = bitmap[i >> 3] & (0xFFu >> (7 - (i & 7)));
    if (bits) return uint32_t((i & ~int64_t(7)) + std::bit_width(bits));
    i = (i & ~int64_t(7)) - 1;
  }
  return 0;
}

void TnxStaticRecordEngine::CheckFreeList(const uint8_t* image, uint32_t blockNumber) const {
  const uint32_t n = FGeometry.SlotsPerBlock;
  const uint32_t first = nxGetU16(image + nxdbFirstFree);
  // A free slot outside the block, or one that holds a record, would have
  // the insert overwrite something.
  if (first < 1 || first > n || IsLive(image, first) || nxGetU16(image + nxdbInUse) >= n ||
      nxGetU32(Slot(image, first)) > n)
    RaiseCorrupt(blockNumber);
}

uint8_t* TnxStaticRecordEngine::NewDataBlock(TnxBaseFileHeaderAccess& header,
                                             TnxBaseTransaction* transaction, uint8_t* section,
                                             TnxBlockGuard& guard, uint32_t filling,
                                             size_t stride) {
  const uint32_t last = nxGetU32(section + nxrsLastBlock);
  TnxBlockGuard lastGuard;
  uint8_t* lastImage = nullptr;
  if (last != 0) {
    lastImage = GetDataBlock(transaction, last, true, lastGuard);
    if (nxGetU32(lastImage + nxdbNext) != 0) RaiseCorrupt(last);
  }
  // Slots that FillNewBlock copies in as one run, before anything reads the
  // block, need not be cleared first.
  const uint32_t n = FGeometry.SlotsPerBlock;
  const TnxBlockSpan written =
      FillsAsOneRun(stride) && filling > 0
          ? TnxBlockSpan{uint32_t(SlotOffset(1)), std::min(filling, n) * FGeometry.SlotSize}
          : TnxBlockSpan{};
  uint8_t* image = nullptr;
  nxRunChange(transaction, [&] {
    guard.Image = header.AllocateBlock(transaction, FOwnerID, guard.Record, written);
    image = guard.Image;
    const uint32_t number = nxGetU32(image + 4);
    std::memcpy(image, kDataSignature, 4);
    nxPutU32(image + nxdbNext, 0);
    nxPutU32(image + nxdbPrior, last);
    nxPutU32(image + nxdbFreeNext, 0);
    nxPutU16(image + nxdbFirstFree, 1);
    nxPutU16(image + nxdbInUse, 0);
    std::memset(image + nxdbBitmap, 0, FGeometry.BitmapBytes);
    // A record covers its slot's link whole: the slots about to take one
    // need none.
    const uint32_t from = FRecordLength >= kFreeLinkSize ? std::min(filling, n) + 1 : 1;
    for (uint32_t k = from; k <= n; ++k) nxPutU32(Slot(image, k), k < n ? k + 1 : 0);
    nxPutU32(section + nxrsLastBlock, number);
    if (lastImage)
      nxPutU32(lastImage + nxdbNext, number);
    else
      nxPutU32(section + nxrsFirstBlock, number);
    nxPutU32(section + nxrsFreeChain, number);
    nxPutU32(section + nxrsFreeSlots, nxGetU32(section + nxrsFreeSlots) + n);
  });
  return image;
}

void TnxStaticRecordEngine::InsertRecord(TnxBaseTransaction* transaction, TnxRefNr& refNr,
                                         const uint8_t* record) {
  InsertRecords(transaction, record, 0, 1, &refNr);
}

void TnxStaticRecordEngine::InsertRecords(TnxBaseTransaction* transaction, const uint8_t* records,
                                          size_t stride, uint32_t count, TnxRefNr* refNrs) {
  if (count == 0) return;
  // The header access (an object of its own) only when a block is added.
  std::unique_ptr<TnxBaseFileHeaderAccess> header;
  TnxBlockGuard headerBlock;
  uint8_t* section = FetchSection(transaction, true, headerBlock, header);
  for (uint32_t done = 0; done < count;) {
    TnxBlockGuard guard;
    uint8_t* image = nullptr;
    uint32_t number = nxGetU32(section + nxrsFreeChain);
    if (number != 0) {
      image = GetFreeChainBlock(transaction, number, guard);
    } else {
      if (!header) {
        header = BlockAccess.OpenHeader(transaction, true);
        section = header->HeaderImage() + FSectionOffset;
      }
      const uint32_t filling = std::min<uint32_t>(count - done, FGeometry.SlotsPerBlock);
      image = NewDataBlock(*header, transaction, section, guard, filling, stride);
      number = nxGetU32(image + 4);
      FillNewBlock(transaction, image, number, section, records + done * stride, stride, filling,
                   refNrs + done);
      done += filling;
      // Full, or every record placed: no block of the free chain is read.
      if (done == count) break;
      continue;
    }
    // The block takes records while it has free slots; each is checked as
    // a block found in the free chain is.
    for (bool full = false; !full && done < count; ++done) {
      CheckFreeList(image, number);
      const uint32_t slot = nxGetU16(image + nxdbFirstFree);
      const uint8_t* record = records + done * stride;
      nxRunChange(transaction, [&] {
        const uint32_t link = nxGetU32(Slot(image, slot));
        nxPutU16(image + nxdbFirstFree, uint16_t(link));
        if (link == 0) {
          nxPutU32(section + nxrsFreeChain, nxGetU32(image + nxdbFreeNext));
          nxPutU32(image + nxdbFreeNext, 0);
          full = true;
        }
        std::memcpy(Slot(image, slot), record, FRecordLength);
        SetLive(image, slot);
        nxPutU16(image + nxdbInUse, uint16_t(nxGetU16(image + nxdbInUse) + 1));
        nxPutU32(section + nxrsRecordCount, nxGetU32(section + nxrsRecordCount) + 1);
        nxPutU32(section + nxrsFreeSlots, nxGetU32(section + nxrsFreeSlots) - 1);
      });
      refNrs[done] = nxMakeRefNr(number, slot);
    }
  }
}

void TnxStaticRecordEngine::FillNewBlock(TnxBaseTransaction* transaction, uint8_t* image,
                                         uint32_t number, uint8_t* section,
                                         const uint8_t* records, size_t stride, uint32_t count,
                                         TnxRefNr* refNrs) {
  // The block and its slots as the records one by one would leave them:
  // slots 1 .. Count in order, the list of free slots starting after them.
  const uint32_t n = FGeometry.SlotsPerBlock;
  nxRunChange(transaction, [&] {
    if (FillsAsOneRun(stride)) {
      std::memcpy(Slot(image, 1), records, size_t(count) * FRecordLength);
    } else {
      for (uint32_t k = 0; k < count; ++k)
        std::memcpy(Slot(image, k + 1), records + k * stride, FRecordLength);
    }
    uint8_t* const bitmap = image + nxdbBitmap;
    std::memset(bitmap, 0xFF, count / 8);
    if (count % 8 != 0) bitmap[count / 8] |= uint8_t((1u << (count % 8)) - 1);
    nxPutU16(image + nxdbFirstFree, uint16_t(count < n ? count + 1 : 0));
    if (count == n) {
      nxPutU32(section + nxrsFreeChain, nxGetU32(image + nxdbFreeNext));
      nxPutU32(image + nxdbFreeNext, 0);
    }
    nxPutU16(image + nxdbInUse, uint16_t(count));
    nxPutU32(section + nxrsRecordCount, nxGetU32(section + nxrsRecordCount) + count);
    nxPutU32(section + nxrsFreeSlots, nxGetU32(section + nxrsFreeSlots) - count);
  });
  for (uint32_t k = 0; k < count; ++k) refNrs[k] = nxMakeRefNr(number, k + 1);
}

void TnxStaticRecordEngine::DeleteRecord(TnxBaseTransaction* transaction, TnxRefNr refNr) {
  TnxBlockGuard guard;
  const TnxBaseTransaction::TWriteHit* hit;
  uint8_t* image = UseRecordBlock(transaction, refNr, true, guard, hit);
  const uint32_t number = nxRefNrBlock(refNr);
  const uint32_t slot = nxRefNrPosition(refNr);
  if (!IsLive(image, slot)) CheckLive(image, refNr);
  const uint32_t first = nxGetU16(image + nxdbFirstFree);
  const uint32_t inUse = nxGetU16(image + nxdbInUse);
  if (inUse < 1 || first > FGeometry.SlotsPerBlock || (first != 0 && IsLive(image, first)))
    RaiseCorrupt(number);
  // The header's counts wait for the transaction's next use of the header,
  // unless the block, full until now, joins the free-block chain the header
  // starts.
  std::unique_ptr<TnxBaseFileHeaderAccess> header;
  TnxBlockGuard headerBlock;
  uint8_t* section = nullptr;
  if (first == 0 || !transaction || !FDeferredDeletes.Add(*transaction, 1)) {
    // The header's fetch may push the block out of the write hits, whose
    // pin kept it: held here for the change.
    if (hit) HoldWriteHit(*hit, guard);
    section = FetchSection(transaction, true, headerBlock, header);
  }
  nxRunChange(transaction, [&] {
    if (first == 0) {
      nxPutU32(image + nxdbFreeNext, nxGetU32(section + nxrsFreeChain));
      nxPutU32(section + nxrsFreeChain, number);
    }
    nxPutU32(Slot(image, slot), first);
    nxPutU16(image + nxdbFirstFree, uint16_t(slot));
    nxPutU16(image + nxdbInUse, uint16_t(inUse - 1));
    ClearLive(image, slot);
    if (section) {
      nxPutU32(section + nxrsFreeSlots, nxGetU32(section + nxrsFreeSlots) + 1);
      nxPutU32(section + nxrsRecordCount, nxGetU32(section + nxrsRecordCount) - 1);
    }
  });
}

void TnxStaticRecordEngine::ReadRecord(TnxBaseTransaction* transaction, uint8_t* record,
                                       TnxRefNr refNr) {
  TnxBlockGuard guard;
  const TnxBaseTransaction::TWriteHit* hit;
  const uint8_t* image = UseRecordBlock(transaction, refNr, false, guard, hit);
  const uint32_t slot = nxRefNrPosition(refNr);
  if (!IsLive(image, slot)) CheckLive(image, refNr);
  if (record) std::memcpy(record, Slot(image, slot), FRecordLength);
}

const uint8_t* TnxStaticRecordEngine::KeepRecordBlock(TnxBaseTransaction* transaction,
                                                      TnxRefNr refNr, TnxKeptBlock& kept) {
  const uint32_t number = nxRefNrBlock(refNr);
  if (const uint8_t* image = kept.Current(BlockAccess.File, transaction, number)) {
    // Kept only while nothing in the file changed since the fetch, whose
    // check of the block number still holds: the slot is checked.
    const uint32_t slot = nxRefNrPosition(refNr);
    if (slot < 1 || slot > FGeometry.SlotsPerBlock) RaiseBadRefNr(refNr);
    return image;
  }
  return FetchRecordBlock(transaction, refNr, kept);
}

const uint8_t* TnxStaticRecordEngine::FetchRecordBlock(TnxBaseTransaction* transaction,
                                                       TnxRefNr refNr, TnxKeptBlock& kept) {
  // A block this transaction changed at its current level is its write hit,
  // as the fetch would answer it: an UPDATE's read of each record, after
  // the change of the one before in the same block, takes no fetch.
  if (const TnxBaseTransaction::TWriteHit* hit = RecordWriteHit(transaction, refNr, false)) {
    kept.Renew(BlockAccess.File, transaction);
    return kept.Guard.Image = nxPinWriteHit(*hit, kept.Guard.Record);
  }
  const uint32_t number = nxRefNrBlock(refNr);
  CheckRefNr(transaction, refNr);
  // Kept as TnxKeptBlock::Keep keeps it (its Current was asked above), with
  // the record's own line loading beside the block's head: a lookup by key
  // reads one slot, seldom the middle.
  kept.Renew(BlockAccess.File, transaction);
  const uint8_t* image = kept.Guard.Image =
      BlockAccess.GetBlock(transaction, number, kept.Guard.Record, false, FOwnerID,
                           uint32_t(SlotOffset(nxRefNrPosition(refNr))));
  try {
    CheckDataImage(image, number);
  } catch (...) {
    kept.Release();
    throw;
  }
  return image;
}

// Inline: every step of a scan in key order comes here.
inline const uint8_t* TnxStaticRecordEngine::KeptLiveRecord(TnxBaseTransaction* transaction,
                                                           TnxRefNr refNr, TnxKeptBlock& kept) {
  const uint32_t slot = nxRefNrPosition(refNr);
  const uint8_t* image = kept.Current(BlockAccess.File, transaction, nxRefNrBlock(refNr));
  if (!image)
    image = FetchRecordBlock(transaction, refNr, kept);
  else if (slot < 1 || slot > FGeometry.SlotsPerBlock)
    RaiseBadRefNr(refNr);
  if (!IsLive(image, slot)) CheckLive(image, refNr);
  return Slot(image, slot);
}

void TnxStaticRecordEngine::ReadRecordKept(TnxBaseTransaction* transaction, uint8_t* record,
                                           TnxRefNr refNr, TnxKeptBlock& kept) {
  const uint8_t* at = KeptLiveRecord(transaction, refNr, kept);
  if (record) std::memcpy(record, at, FRecordLength);
}

void TnxStaticRecordEngine::UpdateRecord(TnxBaseTransaction* transaction,
                                         const uint8_t* newRecord, uint8_t* oldRecord,
                                         TnxRefNr refNr) {
  TnxBlockGuard guard;
  const TnxBaseTransaction::TWriteHit* hit;
  uint8_t* image = UseRecordBlock(transaction, refNr, true, guard, hit);
  CheckLive(image, refNr);
  uint8_t* slot = Slot(image, nxRefNrPosition(refNr));
  if (oldRecord) std::memcpy(oldRecord, slot, FRecordLength);
  std::memmove(slot, newRecord, FRecordLength);
}

uint8_t* TnxStaticRecordEngine::FetchSection(TnxBaseTransaction* transaction, bool forWrite,
                                             TnxBlockGuard& block,
                                             std::unique_ptr<TnxBaseFileHeaderAccess>& header) const {
  // The constructor opened the header once, so the file's header format is
  // known and block 0 needs no access object.
  if (BlockAccess.OwnerID == 0) {
    TnxBaseFile& file = BlockAccess.File;
    // Written again by this transaction at its current level: taken from
    // its changes, as the header fetch would take it.
    block.Image = forWrite && transaction
                      ? TnxBufferManager::GetChangedBlock(file, *transaction, 0, block.Record)
                      : nullptr;
    if (!block.Image)
      block.Image = file.BufferManager->GetFileHeaderBlock(file, transaction, block.Record,
                                                           forWrite, nullptr);
    return block.Image + FSectionOffset;
  }
  header = BlockAccess.OpenHeader(transaction, forWrite);
  return header->HeaderImage() + FSectionOffset;
}

void TnxStaticRecordEngine::GetRecordCount(TnxBaseTransaction* transaction, uint32_t& count) {
  FDeferredDeletes.WriteFor(transaction);
  std::unique_ptr<TnxBaseFileHeaderAccess> header;
  TnxBlockGuard block;
  count = nxGetU32(FetchSection(transaction, false, block, header) + nxrsRecordCount);
}

uint32_t TnxStaticRecordEngine::ChainEnd(TnxBaseTransaction* transaction, bool last) const {
  std::unique_ptr<TnxBaseFileHeaderAccess> header;
  TnxBlockGuard block;
  return nxGetU32(FetchSection(transaction, false, block, header) +
                  (last ? nxrsLastBlock : nxrsFirstBlock));
}

void TnxStaticRecordEngine::StepRecordKept(TnxBaseTransaction* transaction, TnxRefNr& refNr,
                                           uint8_t* record, TnxRefNr from, bool backwards,
                                           TnxChainScan* scan, TnxKeptBlock& kept) {
  // Nearly every step of a scan ends in the block of the record it starts
  // from, kept since the last step: found there without setting up a walk
  // of the chain. A step past the block's last record walks on from the
  // next block; any other (a first one, a reference the walk's checks
  // refuse) walks as before.
  if (from != 0) {
    const uint32_t number = nxRefNrBlock(from);
    const uint32_t slot = nxRefNrPosition(from);
    const uint8_t* image = kept.Current(BlockAccess.File, transaction, number);
    if (image && slot >= 1 && slot <= FGeometry.SlotsPerBlock) {
      const uint32_t found = nxGetU16(image + nxdbInUse) == 0 ? 0
                             : backwards                       ? PriorLive(image, slot - 1)
                                                               : NextLive(image, slot + 1);
      if (found) {
        refNr = nxMakeRefNr(number, found);
        if (record) std::memcpy(record, Slot(image, found), FRecordLength);
        if (scan) {
          scan->Begin(from, backwards);
          scan->Enter(number);
          scan->End(refNr);
        }
        return;
      }
      StepRecord(transaction, refNr, record, from, backwards, scan, &kept, image);
      return;
    }
  }
  StepRecord(transaction, refNr, record, from, backwards, scan, &kept);
}

void TnxStaticRecordEngine::StepRecord(TnxBaseTransaction* transaction, TnxRefNr& refNr,
                                       uint8_t* record, TnxRefNr from, bool backwards,
                                       TnxChainScan* scan, TnxKeptBlock* kept,
                                       const uint8_t* searched) {
  refNr = 0;
  const uint32_t n = FGeometry.SlotsPerBlock;
  if (scan) scan->Begin(from, backwards);
  TChainWalk walk(*this, transaction, backwards, false, scan, kept);
  uint32_t slot;
  if (from == 0) {
    if (!walk.Start(ChainEnd(transaction, backwards))) return;
    slot = backwards ? n : 1;
  } else {
    if (kept) {
      // Read only: the image stays pinned by Kept while the walk looks at it.
      const uint8_t* image = searched ? searched : KeepRecordBlock(transaction, from, *kept);
      walk.StartAt(nxRefNrBlock(from), const_cast<uint8_t*>(image));
    } else {
      GetRecordBlock(transaction, from, false, walk.Guard);
      walk.StartAt(nxRefNrBlock(from));
    }
    slot = backwards ? nxRefNrPosition(from) - 1 : nxRefNrPosition(from) + 1;
  }
  for (bool search = !searched;; search = true) {
    if (search && nxGetU16(walk.Image + nxdbInUse) != 0) {
      const uint32_t found = backwards ? PriorLive(walk.Image, slot) : NextLive(walk.Image, slot);
      if (found) {
        refNr = nxMakeRefNr(walk.Number, found);
        if (record) std::memcpy(record, Slot(walk.Image, found), FRecordLength);
        if (scan) scan->End(refNr);
        return;
      }
    }
    if (!walk.Next()) return;
    slot = backwards ? n : 1;
  }
}

void TnxStaticRecordEngine::GetNextRecord(TnxBaseTransaction* transaction, TnxRefNr& refNr,
                                          uint8_t* record, TnxRefNr from, TnxChainScan* scan) {
  StepRecord(transaction, refNr, record, from, false, scan);
}

void TnxStaticRecordEngine::GetPriorRecord(TnxBaseTransaction* transaction, TnxRefNr& refNr,
                                           uint8_t* record, TnxRefNr from, TnxChainScan* scan) {
  StepRecord(transaction, refNr, record, from, true, scan);
}

void TnxStaticRecordEngine::FindMatching(TnxBaseTransaction* transaction, TnxRefNr& refNr,
                                         TnxBaseFilterEngine* filter, void* value,
                                         TnxRecordScanCallback callback, void* userData,
                                         TnxRecordVariable& record, bool backwards) {
  TVariableScope scope(record);
  refNr = 0;
  uint32_t counter = 0;
  TChainWalk walk(*this, transaction, backwards);
  for (uint8_t* image = walk.Start(ChainEnd(transaction, backwards)); image;
       image = walk.Next()) {
    const uint32_t stop = FindLive(image, backwards, [&](uint32_t slot) {
      CountRecord(counter);
      const uint8_t* at = Slot(image, slot);
      if (!nxRecordPassesFilter(filter, at)) return false;
      if (record.Buffer)
        std::memcpy(record.Buffer, at, FRecordLength);
      else
        record.Record = at;
      return !callback || callback(userData, value, at, nxMakeRefNr(walk.Number, slot)) == 1;
    });
    if (stop) {
      refNr = nxMakeRefNr(walk.Number, stop);
      return;
    }
  }
}

void TnxStaticRecordEngine::FindFirstMatching(TnxBaseTransaction* transaction, TnxRefNr& refNr,
                                              TnxBaseFilterEngine* filter, void* value,
                                              TnxRecordScanCallback callback, void* userData,
                                              TnxRecordVariable& record) {
  FindMatching(transaction, refNr, filter, value, callback, userData, record, false);
}

void TnxStaticRecordEngine::FindLastMatching(TnxBaseTransaction* transaction, TnxRefNr& refNr,
                                             TnxBaseFilterEngine* filter, void* value,
                                             TnxRecordScanCallback callback, void* userData,
                                             TnxRecordVariable& record) {
  FindMatching(transaction, refNr, filter, value, callback, userData, record, true);
}

TnxResult TnxStaticRecordEngine::GetRecordNumber(TnxBaseTransaction* transaction,
                                                 TnxBaseFilterEngine* filter, bool fromEnd,
                                                 uint32_t& number, TnxRefNr refNr) {
  number = 0;
  const uint32_t target = nxRefNrBlock(refNr);
  const uint32_t targetSlot = nxRefNrPosition(refNr);
  {
    TnxBlockGuard check;
    GetRecordBlock(transaction, refNr, false, check);
  }
  if (filter && !filter->GetActive()) filter = nullptr;
  uint32_t counter = 0;
  TChainWalk walk(*this, transaction, fromEnd);
  for (uint8_t* image = walk.Start(ChainEnd(transaction, fromEnd)); image; image = walk.Next()) {
    const uint32_t inUse = nxGetU16(image + nxdbInUse);
    if (inUse == 0) continue;
    const bool isTarget = walk.Number == target;
    if (!filter && !isTarget) {
      number += inUse;
      continue;
    }
    bool passes = false;
    const uint32_t met = FindLive(image, fromEnd, [&](uint32_t slot) {
      CountRecord(counter);
      passes = nxRecordPassesFilter(filter, Slot(image, slot));
      if (isTarget && slot == targetSlot) return true;
      if (passes) ++number;
      return false;
    });
    if (met) {
      if (!passes) return DBIERR_NOCURRREC;
      ++number;
      return 0;
    }
    // From the start a target not met in its block is gone; from the end
    // the walk goes on.
    if (isTarget && !fromEnd) return DBIERR_NOCURRREC;
  }
  return DBIERR_EOF;
}

TnxResult TnxStaticRecordEngine::GetRefNrByRecordNumber(TnxBaseTransaction* transaction,
                                                        uint32_t number, bool fromEnd,
                                                        TnxBaseFilterEngine* filter,
                                                        TnxRefNr& refNr) {
  refNr = 0;
  if (number == 0) return DBIERR_EOF;
  if (filter && !filter->GetActive()) filter = nullptr;
  uint32_t counter = 0;
  uint32_t left = number;
  TChainWalk walk(*this, transaction, fromEnd);
  for (uint8_t* image = walk.Start(ChainEnd(transaction, fromEnd)); image; image = walk.Next()) {
    const uint32_t inUse = nxGetU16(image + nxdbInUse);
    if (!filter && inUse < left) {
      left -= inUse;
      continue;
    }
    const uint32_t found = FindLive(image, fromEnd, [&](uint32_t slot) {
      CountRecord(counter);
      return nxRecordPassesFilter(filter, Slot(image, slot)) && --left == 0;
    });
    if (found) {
      refNr = nxMakeRefNr(walk.Number, found);
      return 0;
    }
  }
  return DBIERR_EOF;
}

uint8_t TnxStaticRecordEngine::ScanRawBlock(const uint8_t* image, size_t size,
                                            uint32_t blockNumber, void* value,
                                            TnxRecordScanCallback callback, void* userData,
                                            TnxRecordVariable& record) {
  TVariableScope scope(record);
  if (!image || size < FUsableBlockSize || !HasDataSignature(image) ||
      nxGetU32(image + 4) != blockNumber)
    return 0;
  uint8_t result = 0;
  FindLive(image, false, [&](uint32_t slot) {
    const uint8_t* at = Slot(image, slot);
    if (record.Buffer)
      std::memcpy(record.Buffer, at, FRecordLength);
    else
      record.Record = at;
    result = callback ? callback(userData, value, at, 0) : 0;
    return result == 1;
  });
  return result;
}

uint8_t TnxStaticRecordEngine::ProcessRecord(TnxBaseTransaction* transaction,
                                             const uint8_t** record, TnxBaseFilterEngine* filter,
                                             void* value, TnxRecordScanCallback callback,
                                             void* userData, TnxRefNr refNr) {
  TnxBlockGuard guard;
  const uint8_t* image = GetRecordBlock(transaction, refNr, false, guard);
  CheckLive(image, refNr);
  const uint8_t* at = Slot(image, nxRefNrPosition(refNr));
  if (!nxRecordPassesFilter(filter, at)) return 0;
  if (record) *record = at;
  uint8_t result = 0;
  try {
    result = callback ? callback(userData, value, at, refNr) : 0;
  } catch (...) {
    if (record) *record = nullptr;
    throw;
  }
  // The block is released on return: the pointer must not outlive it.
  if (record) *record = nullptr;
  return result;
}

uint8_t TnxStaticRecordEngine::ProcessRecordKept(TnxBaseTransaction* transaction,
                                                 TnxBaseFilterEngine* filter, void* value,
                                                 TnxRecordScanCallback callback, void* userData,
                                                 TnxRefNr refNr, TnxKeptBlock& kept) {
  // A scan's records mostly lie in the block kept for the one before.
  const uint8_t* at = KeptLiveRecord(transaction, refNr, kept);
  if (!nxRecordPassesFilter(filter, at)) return 0;
  return callback ? callback(userData, value, at, refNr) : 0;
}

// Nothing runs between the records skipped here, so each only asks what
// the run's loop asks after a record that had no callback: its block, its
// slot, the file's images (another thread's change) and the live bit. Its
// own copies of the test and the geometry stay in registers.
[[gnu::always_inline]] inline size_t TnxStaticRecordEngine::SkipRefused(
    const TnxRefNr* refNrs, size_t i, size_t count, uint32_t number, const uint8_t* image,
    uint64_t changesSeen, TnxRecordPretest& test) const noexcept {
  const std::atomic<uint64_t>& changes = BlockAccess.File.ImageChanges;
  const TnxStaticSlotGeometry geometry = FGeometry;
  const uint8_t* const bitmap = image + nxdbBitmap;
  // The tested field's null byte and value in the first slot: a record's
  // are its slot's size times its index further.
  const uint8_t* const nulls = image + geometry.FirstSlotOffset + test.NullByte;
  const uint8_t* const values = image + geometry.FirstSlotOffset + test.Offset;
  const uint8_t nullMask = test.NullMask;
  // One comparison a record.
  uint64_t low, span;
  test.InsideRange(low, span);
  // Leave for a record each: the run ends where it runs out.
  const size_t end = std::min<size_t>(count, i + test.Left);
  const size_t from = i;
  // A reference of another block, or of slot 0, lies 2^32 - 1 or more from
  // the block's first: one subtraction tests the block and the slot.
  const TnxRefNr first = nxMakeRefNr(number, 1);
  for (; i < end; ++i) {
    const uint64_t index = refNrs[i] - first;
    if (index >= geometry.SlotsPerBlock || changes.load(std::memory_order_acquire) != changesSeen ||
        !((bitmap[index >> 3] >> (index & 7)) & 1))
      break;
    const size_t at = index * geometry.SlotSize;
    if (!(nulls[at] & nullMask) &&
        uint64_t(int64_t(nxLoadUnaligned<int32_t>(values + at))) - low <= span)
      break;
  }
  test.Left -= uint32_t(i - from);
  return i;
}

// The run with a pretest, no filter and images kept (not a snapshot): the
// records the test refuses go by in runs, one it passes goes to the
// callback marked so. After a callback the others ask what it could have
// moved: the file's images and the kept block.
size_t TnxStaticRecordEngine::RunPretested(TnxBaseTransaction* transaction, void* value,
                                           TnxRecordScanCallback callback, void* userData,
                                           const TnxRefNr* refNrs, size_t count,
                                           TnxKeptBlock& kept, TnxRecordPretest& test) {
  const std::atomic<uint64_t>& changes = BlockAccess.File.ImageChanges;
  size_t i = 0;
  while (i < count) {
    const uint8_t* at = KeptLiveRecord(transaction, refNrs[i], kept);
    const uint8_t* const image = kept.Guard.Image;
    const uint32_t number = nxRefNrBlock(refNrs[i]);
    for (;;) {
      if (test.Left != 0 && !test.Passes(at)) {
        --test.Left;
        if (++i == count) return count;
        i = SkipRefused(refNrs, i, count, number, image, kept.Changes, test);
        if (i == count) return count;
      } else {
        test.Passed = test.Left != 0;
        if (callback && callback(userData, value, at, refNrs[i]) == 1) return i;
        if (++i == count) return count;
        if (kept.Guard.Image != image) break;
      }
      const TnxRefNr refNr = refNrs[i];
      const uint32_t slot = nxRefNrPosition(refNr);
      if (nxRefNrBlock(refNr) != number || slot < 1 || slot > FGeometry.SlotsPerBlock ||
          changes.load(std::memory_order_acquire) != kept.Changes)
        break;
      if (!IsLive(image, slot)) CheckLive(image, refNr);
      at = Slot(image, slot);
    }
  }
  return count;
}

template <bool Pretested>
size_t TnxStaticRecordEngine::RunRecordsKept(TnxBaseTransaction* transaction,
                                             TnxBaseFilterEngine* filter, void* value,
                                             TnxRecordScanCallback callback, void* userData,
                                             const TnxRefNr* refNrs, size_t count,
                                             TnxKeptBlock& kept, TnxRecordPretest* pretest) {
  const std::atomic<uint64_t>& changes = BlockAccess.File.ImageChanges;
  size_t i = 0;
  while (i < count) {
    // The first record of a run in one block is asked for in full; after
    // each callback the others only ask what it could have moved: the
    // file's images (any change, commit or rollback counts) and the kept
    // block. The transaction is the same all through the call. A snapshot's
    // run holds too: the pinned image never changes, and while the file's
    // images do not either it is still the one the snapshot sees.
    const uint8_t* at = KeptLiveRecord(transaction, refNrs[i], kept);
    const uint8_t* const image = kept.Guard.Image;
    const uint32_t number = nxRefNrBlock(refNrs[i]);
    for (;;) {
      if (nxRecordPassesFilter(filter, at)) {
        // A record the pretest refuses goes by without the callback.
        if (Pretested && pretest->Left != 0 && !pretest->Passes(at)) {
          --pretest->Left;
        } else {
          if (Pretested) pretest->Passed = pretest->Left != 0;
          if (callback && callback(userData, value, at, refNrs[i]) == 1) return i;
        }
      }
      if (++i == count) return count;
      const TnxRefNr refNr = refNrs[i];
      const uint32_t slot = nxRefNrPosition(refNr);
      if (nxRefNrBlock(refNr) != number || kept.Guard.Image != image ||
          changes.load(std::memory_order_acquire) != kept.Changes || slot < 1 ||
          slot > FGeometry.SlotsPerBlock)
        break;
      if (!IsLive(image, slot)) CheckLive(image, refNr);
      at = Slot(image, slot);
    }
  }
  return count;
}

size_t TnxStaticRecordEngine::ProcessRecordsKept(TnxBaseTransaction* transaction,
                                                 TnxBaseFilterEngine* filter, void* value,
                                                 TnxRecordScanCallback callback, void* userData,
                                                 const TnxRefNr* refNrs, size_t count,
                                                 TnxKeptBlock& kept, TnxRecordPretest* pretest) {
  // Without a pretest the loop keeps nothing of one.
  if (!pretest)
    return RunRecordsKept<false>(transaction, filter, value, callback, userData, refNrs, count,
                                 kept, nullptr);
  if (!filter && (!transaction || !transaction->IsSnapshot()))
    return RunPretested(transaction, value, callback, userData, refNrs, count, kept, *pretest);
  return RunRecordsKept<true>(transaction, filter, value, callback, userData, refNrs, count, kept,
                              pretest);
}

void TnxStaticRecordEngine::ForEachRecord(TnxBaseTransaction* transaction,
                                          TnxRecordChangeCallback callback, void* userData) {
  auto header = BlockAccess.OpenHeader(transaction, true);
  const uint32_t start = nxGetU32(header->HeaderImage() + FSectionOffset + nxrsFirstBlock);
  uint32_t counter = 0;
  TChainWalk walk(*this, transaction, false, true);
  for (uint8_t* image = walk.Start(start); image; image = walk.Next())
    FindLive(image, false, [&](uint32_t slot) {
      CountRecord(counter);
      if (const TnxResult code = callback(userData, Slot(image, slot)); code != 0)
        throw EnxStaticRecordEngineException::CreateByCode(code);
      return false;
    });
}

void nxRegisterRecordEngines() {
  TnxBaseSubEngine::RegisterEngine<TnxStaticRecordEngine>(nxDefaultEngineName);
  TnxBaseSubEngine::RegisterEngine<TnxStaticRecordEngine>("Static");
}

void nxUnregisterRecordEngines() noexcept {
  TnxBaseSubEngine::UnregisterEngine<TnxStaticRecordEngine>();
}

}  // namespace nx
