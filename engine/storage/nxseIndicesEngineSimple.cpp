/*
 * Creates, finds and edits the block that holds each index's entries, and hands out short-lived
 * objects that read and write one index's slot. A value is reached in steps: the section offset
 * kept per index number, the block number in that section of the file header, the block itself,
 * then the slot for the index number. Opening either builds this chain in a transaction or checks
 * it index by index. FHeaderBlocks remembers block numbers so that later accesses can skip the
 * file header; creating, dropping, unloading or reloading an index clears it. An index needs its
 * section offset recorded before an access object can be made for it.
 */
#include "nxseIndicesEngineSimple.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "nxllBdeStrings.h"
#include "nxsrBufferManagerHeader.h"
#include "nxsrBufferManagerTransaction.h"

namespace nx {

namespace {

constexpr uint32_t kIndicesSectionSize = 4;
constexpr std::string_view kIndicesDefaultSection = "Indices";
constexpr char kIndicesSignature[] = "NXIH";
// DropIndexStorage shifts each array listed here; one left out would keep its values under the old
// index numbers after a drop.
constexpr uint32_t kArrays[] = {nxihKeyLengths, nxihKeyCounts, nxihRoots, nxihNodeCounts};

// Width of an entry of the array at the offset.
uint32_t EntryWidth(uint32_t array) noexcept { return array == nxihKeyLengths ? 2 : 4; }

// Lets 0 to 255 through. The bound keeps slot offsets inside their arrays: the key length of index
// 255 lies at 40 + 2 * 255 = 550 and ends at 552, where the key counts begin.
void CheckIndexNumber(int32_t number) {
  if (number < 0 || uint32_t(number) >= nxihMaxIndexes)
    throw EnxSimpleIndicesEngineException::CreateByCode(DBIERR_TOOMANYINDEXES);
}

[[noreturn]] void RaiseHeaderCorrupt() {
  throw EnxSimpleIndicesEngineException::CreateByCode(DBIERR_HEADERCORRUPT);
}

// Entry 255 empty: key length 0, counts 0, root -1.
void ClearEntry(uint8_t* block, uint32_t number) {
  nxPutU16(block + nxihKeyLengths + 2 * number, 0);
  nxPutU32(block + nxihKeyCounts + 4 * number, 0);
  // Stored as all ones, which Get turns back into a signed -1.
  nxPutU32(block + nxihRoots + 4 * number, uint32_t(-1));
  nxPutU32(block + nxihNodeCounts + 4 * number, 0);
}

}  // namespace

uint8_t* nxGetIndexBlock(TnxBaseTransaction* transaction, TnxBlockAccess& access, uint32_t ownerID,
                         TnxBlockGuard& guard, uint32_t blockNumber, bool forWrite) {
  // The guard can be passed in again and again; the block it held before is no longer pinned after
  // this, so pointers into it must not be used any more.
  guard.Release();
  if (!access.IsValidBlockNumber(blockNumber, transaction))
    throw EnxBaseIndexEngineException::CreateByCodeFmt(
        nxeBadBlockNumber,
        "Block number is either < 0, or >= number of blocks in file [%s, block %d]",
        access.GetFileName(), int32_t(blockNumber));
  guard.Image = access.GetBlock(transaction, blockNumber, guard.Record, forWrite, ownerID);
  uint8_t* image = guard.Image;
  // The kind is not tested, since header block and nodes both pass here; a caller that needs the
  // header block has to compare nxihKind itself.
  if (std::memcmp(image, kIndicesSignature, 4) != 0 || nxGetU32(image + 4) != blockNumber) {
    guard.Release();
    throw EnxBaseIndexEngineException::CreateByCodeFmt(
        nxeNotAnIndexBlock, "Block just read from file is not a valid index block [%s, block %d]",
        access.GetFileName(), int32_t(blockNumber));
  }
  if (forWrite) {
    // Raised only after the checks, so a refused block stays unaltered. It counts fetches for
    // writing, not changed values.
    const uint64_t stamp = nxGetU64(image + nxihStamp) + 1;
    std::memcpy(image + nxihStamp, &stamp, 8);
  }
  return image;
}

// ------------------------------------------------------------------ engine

TnxSimpleIndicesEngine::TnxSimpleIndicesEngine(TnxBaseIndicesDescriptor& descriptor,
                                               TnxBaseRecordEngine* recordEngine,
                                               const TnxBlockAccessList& accesses)
    : TnxBaseIndicesEngine(descriptor, recordEngine, accesses) {}

TnxSimpleIndicesEngine::~TnxSimpleIndicesEngine() {
  // While the header access can still be made: a count whose write fails
  // has left its transaction unable to commit.
  for (int32_t i = 0; i < IndexEngineCount(); ++i) {
    // Each index has its own try: one failure does not keep the others from writing, and no
    // exception leaves the destructor, which would end the program.
    try {
      GetIndexEngine(i).WriteDeferred();
    } catch (...) {
    }
  }
}

std::unique_ptr<TnxBaseIndicesEngine> TnxSimpleIndicesEngine::CreateInstance(
    TnxBaseIndicesDescriptor& descriptor, TnxBaseTransaction* transaction,
    TnxBaseRecordEngine* recordEngine, const TnxBlockAccessList& accesses) {
  // The object is fully constructed before Open runs, so if Open throws, the unique_ptr destroys
  // it through its normal destructor.
  auto engine = std::make_unique<TnxSimpleIndicesEngine>(descriptor, recordEngine, accesses);
  engine->Open(transaction);
  return engine;
}

// Section lookups for creating, opening and dropping all use this name, so it must stay the same
// for the life of the files.
std::string_view TnxSimpleIndicesEngine::SectionName() const {
  return Descriptor.HeaderSection().empty() ? kIndicesDefaultSection
                                            : std::string_view(Descriptor.HeaderSection());
}

// When only looking, a failed section lookup is reported as a corrupt header; when creating, the
// original error passes on. Opening the header lies outside the try, so its errors keep their own
// code.
uint16_t TnxSimpleIndicesEngine::LocateSection(TnxBlockAccess& access,
                                               TnxBaseTransaction* transaction, bool create) {
  auto header = access.OpenHeader(transaction, create);
  uint32_t offset = 0;
  try {
    offset = header->FindOrAddSection(SectionName(), kIndicesSectionSize, true, create);
  } catch (const EnxBaseException&) {
    if (create) throw;
    RaiseHeaderCorrupt();
  }
  return uint16_t(offset);
}

void TnxSimpleIndicesEngine::Open(TnxBaseTransaction* transaction) {
  ForgetHeaderBlocks();
  // Done before a file header is opened: with 257 indexes, number 256 is refused and the files are
  // untouched.
  for (int32_t i = 0; i < Descriptor.IndexCount(); ++i) CheckIndexNumber(i);
  if (transaction)
    for (int32_t f = 0; f < BlockAccessCount(); ++f) {
      TnxBlockAccess& access = BlockAccess(f);
      auto header = access.OpenHeader(transaction, true);
      const uint32_t offset = header->FindOrAddSection(SectionName(), kIndicesSectionSize, true, true);
      // Marks the file as having no block yet, so that the first CreateIndexStorage for it
      // allocates one and the later ones share it.
      nxPutU32(header->HeaderImage() + offset, uint32_t(-1));
    }
  CreateIndexEngines();
  if (transaction) {
    for (int32_t i = 0; i < IndexEngineCount(); ++i) CreateIndexStorage(transaction, i);
    return;
  }
  FSectionOffsets.clear();
  for (int32_t i = 0; i < IndexEngineCount(); ++i) {
    TnxBaseIndexEngine& engine = GetIndexEngine(i);
    // Must be recorded before the access object is made, because CreateHeaderAccessObject asks
    // SectionOffset for this index and that throws for a number without an entry.
    FSectionOffsets.push_back(LocateSection(engine.BlockAccess, nullptr, false));
    auto access = CreateHeaderAccessObject(nullptr, 0, 0, false, false, engine);
    auto& simple = static_cast<TnxSimpleIndicesHeaderAccess&>(*access);
    auto header = engine.BlockAccess.OpenHeader(nullptr, false);
    if (int32_t(nxGetU32(header->HeaderImage() + FSectionOffsets.back())) == -1)
      RaiseHeaderCorrupt();
    // The fetch is a check too: Block() throws unless signature, own number and kind are right.
    const uint8_t* block = simple.Block();
    // The stored key length must equal that of the key engine built from the descriptor. For index
    // 3 it is read at 40 + 2 * 3 = 46.
    if (nxGetU16(block + nxihKeyLengths + 2 * uint32_t(i)) != engine.KeyEngine->KeyLength())
      RaiseHeaderCorrupt();
  }
}

uint16_t TnxSimpleIndicesEngine::SectionOffset(int32_t indexNumber) const {
  if (indexNumber < 0 || size_t(indexNumber) >= FSectionOffsets.size())
    throw EnxSimpleIndicesEngineException::CreateByCodeFmt(
        nxeBadIndexNumber, "Index number passed to routine is out of range [%d]", indexNumber);
  return FSectionOffsets[size_t(indexNumber)];
}

// Clears every number, not just one, because a drop renumbers the later indexes and these may lie
// in other files. Relaxed order is enough, as the numbers are checked before use.
void TnxSimpleIndicesEngine::ForgetHeaderBlocks() noexcept {
  for (std::atomic<uint32_t>& known : FHeaderBlocks) known.store(0, std::memory_order_relaxed);
}

void TnxSimpleIndicesEngine::CreateIndexStorage(TnxBaseTransaction* transaction,
                                                int32_t indexNumber) {
  CheckIndexNumber(indexNumber);
  ForgetHeaderBlocks();
  TnxBaseIndexEngine& engine = GetIndexEngine(indexNumber);
  auto header = engine.BlockAccess.OpenHeader(transaction, true);
  const uint32_t offset = header->FindOrAddSection(SectionName(), kIndicesSectionSize, true, true);
  // Numbers skipped over hold offset 0 until their own call: creating index 2 first gives {0, 0,
  // offset}. Open goes upwards from 0 and leaves no such gaps.
  if (FSectionOffsets.size() <= size_t(indexNumber)) FSectionOffsets.resize(size_t(indexNumber) + 1);
  FSectionOffsets[size_t(indexNumber)] = uint16_t(offset);
  uint8_t* section = header->HeaderImage() + offset;
  TnxBlockGuard guard;
  uint8_t* block;
  if (int32_t(nxGetU32(section)) == -1) {
    block = header->AllocateBlock(transaction, GetOwnerID(), guard.Record);
    guard.Image = block;
    // The block already carries its number at offset 4. The memset below starts at byte 16, so the
    // number survives and later fetches can match it.
    const uint32_t number = nxGetU32(block + 4);
    // A reused block keeps its old bytes: every byte is set.
    std::memset(block + nxihStamp, 0, engine.BlockAccess.GetUsableBlockSize() - nxihStamp);
    std::memcpy(block, kIndicesSignature, 4);
    block[nxihKind] = nxihKindHeader;
    // Zeroed bytes alone would give each index root 0, which reads as a block number; no root has
    // to be -1.
    for (uint32_t i = 0; i < nxihMaxIndexes; ++i) ClearEntry(block, i);
    nxPutU32(section, number);
  } else {
    block = nxGetIndexBlock(transaction, engine.BlockAccess, GetOwnerID(), guard,
                            nxGetU32(section), true);
    if (block[nxihKind] != nxihKindHeader) RaiseHeaderCorrupt();
  }
  // Only key length and root are set here. The counts rely on the slot being empty, as the first
  // fill and ClearEntry after a drop leave it.
  nxPutU16(block + nxihKeyLengths + 2 * uint32_t(indexNumber), engine.KeyEngine->KeyLength());
  nxPutU32(block + nxihRoots + 4 * uint32_t(indexNumber), uint32_t(-1));
}

void TnxSimpleIndicesEngine::DropIndexStorage(TnxBaseTransaction* transaction,
                                              int32_t indexNumber) {
  CheckIndexNumber(indexNumber);
  ForgetHeaderBlocks();
  const uint32_t n = uint32_t(indexNumber);
  // Index numbers run across the whole table, so the slots move down in every file that has a
  // header block, not just in the dropped index's own file.
  for (int32_t f = 0; f < BlockAccessCount(); ++f) {
    TnxBlockAccess& access = BlockAccess(f);
    auto header = access.OpenHeader(transaction, true);
    const uint32_t offset = header->FindOrAddSection(SectionName(), kIndicesSectionSize, true, false);
    const int32_t number = int32_t(nxGetU32(header->HeaderImage() + offset));
    if (number == -1) continue;
    TnxBlockGuard guard;
    uint8_t* block = nxGetIndexBlock(transaction, access, GetOwnerID(), guard, uint32_t(number), true);
    if (block[nxihKind] != nxihKindHeader) RaiseHeaderCorrupt();
    // Dropping index 2 moves 2 * 253 = 506 bytes of key lengths from offset 46 to 44, so old index
    // 3 becomes 2. The ranges overlap, hence memmove. For index 255 nothing moves and the slot is
    // only cleared.
    for (const uint32_t array : kArrays) {
      const uint32_t width = EntryWidth(array);
      if (n + 1 < nxihMaxIndexes)
        std::memmove(block + array + width * n, block + array + width * (n + 1),
                     width * (nxihMaxIndexes - 1 - n));
    }
    ClearEntry(block, nxihMaxIndexes - 1);
  }
  if (size_t(indexNumber) < FSectionOffsets.size())
    FSectionOffsets.erase(FSectionOffsets.begin() + indexNumber);
}

// Changes memory only: unlike a drop, the slots in the files stay where they are, while the
// offsets of later indexes move down by one.
void TnxSimpleIndicesEngine::IndexStorageUnloaded(int32_t indexNumber) {
  ForgetHeaderBlocks();
  if (indexNumber >= 0 && size_t(indexNumber) < FSectionOffsets.size())
    FSectionOffsets.erase(FSectionOffsets.begin() + indexNumber);
}

void TnxSimpleIndicesEngine::IndexStorageReloaded(int32_t indexNumber) {
  CheckIndexNumber(indexNumber);
  ForgetHeaderBlocks();
  const uint16_t offset = LocateSection(GetIndexEngine(indexNumber).BlockAccess, nullptr, false);
  // Later offsets move up by one: with three entries, number 1 pushes old 1 and 2 to 2 and 3. The
  // position is capped because inserting past the end is undefined.
  const size_t at = std::min(size_t(indexNumber), FSectionOffsets.size());
  FSectionOffsets.insert(FSectionOffsets.begin() + std::ptrdiff_t(at), offset);
}

std::unique_ptr<TnxBaseIndexHeaderAccess> TnxSimpleIndicesEngine::CreateHeaderAccessObject(
    TnxBaseTransaction* transaction, int32_t partialLength, int32_t fieldCount,
    bool markIndexDirty, bool markFileDirty, TnxBaseIndexEngine& engine) {
  const uint16_t offset = SectionOffset(engine.IndexNumber);
  // The access object keeps a pointer into this engine's array, so it must not outlive the engine.
  std::atomic<uint32_t>* known = uint32_t(engine.IndexNumber) < nxihMaxIndexes
                                     ? &FHeaderBlocks[size_t(engine.IndexNumber)]
                                     : nullptr;
  return std::make_unique<TnxSimpleIndicesHeaderAccess>(transaction, partialLength, fieldCount,
                                                        markIndexDirty, markFileDirty, engine,
                                                        offset, known);
}

// ----------------------------------------------------------- header access

TnxSimpleIndicesHeaderAccess::TnxSimpleIndicesHeaderAccess(TnxBaseTransaction* transaction,
                                                           int32_t partialLength,
                                                           int32_t fieldCount, bool markIndexDirty,
                                                           bool markFileDirty,
                                                           TnxBaseIndexEngine& engine,
                                                           uint16_t sectionOffset,
                                                           std::atomic<uint32_t>* knownBlock)
    : TnxBaseIndexHeaderAccess(transaction, partialLength, fieldCount, markIndexDirty,
                               markFileDirty, engine),
      FSectionOffset(sectionOffset),
      FKnownBlock(knownBlock) {
  // Get and Put compute offsets from this number without testing it again.
  CheckIndexNumber(engine.IndexNumber);
}

namespace {

// The thread's spare header-access memory, freed with the thread.
struct TnxSpareIndicesHeaderAccess {
  void* Memory = nullptr;
  ~TnxSpareIndicesHeaderAccess() { ::operator delete(std::exchange(Memory, nullptr)); }
};

// One spare per thread needs no lock. An object deleted on another thread than the one that made
// it leaves its memory to the deleting thread.
thread_local TnxSpareIndicesHeaderAccess gSpareIndicesHeaderAccess;

}  // namespace

// Taking the spare empties the slot, so a second object alive at the same time comes from the
// heap. The size test sends a larger derived class there as well.
void* TnxSimpleIndicesHeaderAccess::operator new(size_t size) {
  if (size == sizeof(TnxSimpleIndicesHeaderAccess))
    if (void* memory = std::exchange(gSpareIndicesHeaderAccess.Memory, nullptr)) return memory;
  return ::operator new(size);
}

void TnxSimpleIndicesHeaderAccess::operator delete(void* p, size_t size) noexcept {
  // Of two objects dropped in a row, the first fills the slot and the second is freed.
  if (p && size == sizeof(TnxSimpleIndicesHeaderAccess) && !gSpareIndicesHeaderAccess.Memory) {
    gSpareIndicesHeaderAccess.Memory = p;
    return;
  }
  ::operator delete(p);
}

// False means only that the remembered number was of no use, not that the index is damaged: FBlock
// then holds no image, and Block() starts again from the file header, which reports real errors.
bool TnxSimpleIndicesHeaderAccess::FetchKnownBlock(uint32_t number) {
  TnxBlockAccess& access = IndexEngine.BlockAccess;
  // A change goes through the full fetch, which refuses it.
  if (MarkIndexDirty && !Transaction) return false;
  // A block this transaction changed at its current level comes from the
  // changes it keeps at hand, without the number check or a cache call.
  uint8_t* changed = MarkIndexDirty ? TnxBufferManager::GetChangedBlock(access.File, *Transaction,
                                                                        number, FBlock.Record)
                                    : nullptr;
  if (!changed && !access.IsValidBlockNumber(number, Transaction)) return false;
  // Fetched for writing at once when the index changes: one cache call. A
  // block that turns out stale stays unchanged, so writing it back at the
  // commit is harmless.
  try {
    if (changed) {
      FBlock.Image = changed;
      // This path makes no GetBlock call, so number and owner are checked here, inside the try,
      // where a refusal also leads back to the file header.
      access.File.HeaderAccessFactory->VerifyBlock(changed, number, OwnerID);
    } else {
      FBlock.Image = access.GetBlock(Transaction, number, FBlock.Record, MarkIndexDirty, OwnerID);
    }
  } catch (const EnxBaseException&) {
    // Freed, or handed to another owner, since: the file header says.
    FBlock.Release();
    return false;
  }
  uint8_t* image = FBlock.Image;
  // A freed block reused as a node can carry the same signature and its own number; the kind byte
  // tells it apart.
  if (std::memcmp(image, kIndicesSignature, 4) != 0 || nxGetU32(image + 4) != number ||
      image[nxihKind] != nxihKindHeader) {
    FBlock.Release();
    return false;
  }
  // Same step as in nxGetIndexBlock. As the image is then kept, SetRoot followed by SetKeyCount on
  // one object raises the stamp once, say from 7 to 8.
  if (MarkIndexDirty) nxPutU64(image + nxihStamp, nxGetU64(image + nxihStamp) + 1);
  return true;
}

uint8_t* TnxSimpleIndicesHeaderAccess::Block() {
  if (FBlock.Image) return FBlock.Image;
  // The block found last time spares reading the file header.
  if (FKnownBlock) {
    const uint32_t known = FKnownBlock->load(std::memory_order_relaxed);
    if (known != 0 && FetchKnownBlock(known)) return FBlock.Image;
  }
  const uint8_t* section = FileHeader().HeaderImage() + FSectionOffset;
  const int32_t number = int32_t(nxGetU32(section));
  if (number == -1) RaiseHeaderCorrupt();
  nxGetIndexBlock(Transaction, IndexEngine.BlockAccess, OwnerID, FBlock, uint32_t(number),
                  MarkIndexDirty);
  if (FBlock.Image[nxihKind] != nxihKindHeader) {
    // Without the release, the next call would find an image in FBlock and return the wrong block
    // unchecked.
    FBlock.Release();
    RaiseHeaderCorrupt();
  }
  // Remembered only after every check has passed, for the next access object of this index.
  if (FKnownBlock) FKnownBlock->store(uint32_t(number), std::memory_order_relaxed);
  return FBlock.Image;
}

// For index 3 the root lies at 1576 + 4 * 3 = 1588, and all ones there come back as -1. Key
// lengths are 16-bit and never negative.
int32_t TnxSimpleIndicesHeaderAccess::Get(uint32_t array) {
  const uint8_t* p = Block() + array + EntryWidth(array) * uint32_t(IndexEngine.IndexNumber);
  return array == nxihKeyLengths ? int32_t(nxGetU16(p)) : int32_t(nxGetU32(p));
}

// Writes four bytes, so it must not be given nxihKeyLengths, where it would run into the next
// index's entry. The dirty test comes first because a block fetched without that mark was fetched
// for reading only.
void TnxSimpleIndicesHeaderAccess::Put(uint32_t array, int32_t value) {
  if (!MarkIndexDirty)
    throw EnxSimpleIndicesEngineException::CreateByCodeMsg(DBIERR_NOTSUPPORTED,
                                                           "Index header is read-only");
  nxPutU32(Block() + array + 4 * uint32_t(IndexEngine.IndexNumber), uint32_t(value));
}

int32_t TnxSimpleIndicesHeaderAccess::GetRoot() { return Get(nxihRoots); }
void TnxSimpleIndicesHeaderAccess::SetRoot(int32_t block) { Put(nxihRoots, block); }
int32_t TnxSimpleIndicesHeaderAccess::GetNodeCount() { return Get(nxihNodeCounts); }
void TnxSimpleIndicesHeaderAccess::SetNodeCount(int32_t count) { Put(nxihNodeCounts, count); }
int32_t TnxSimpleIndicesHeaderAccess::GetKeyCount() { return Get(nxihKeyCounts); }
void TnxSimpleIndicesHeaderAccess::SetKeyCount(int32_t count) { Put(nxihKeyCounts, count); }

int64_t TnxSimpleIndicesHeaderAccess::GetHeaderTransactionNumber() {
  // Bytes 8 to 15 of the block, apart from the change stamp at 16; the code here only reads them.
  return int64_t(nxGetU64(Block() + 8));
}

void nxRegisterIndicesEngines() {
  TnxBaseSubEngine::RegisterEngine<TnxSimpleIndicesEngine>(nxDefaultEngineName);
}

void nxUnregisterIndicesEngines() noexcept {
  TnxBaseSubEngine::UnregisterEngine<TnxSimpleIndicesEngine>();
}

}  // namespace nx
