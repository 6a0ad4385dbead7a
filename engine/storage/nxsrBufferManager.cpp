#include "nxsrBufferManager.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <mutex>
#include <thread>

#include "nxllBdeStrings.h"
#include "nxsrBlockPool.h"
#include "nxsrBufferManagerReadAhead.h"
#include "nxsrBufferManagerTransaction.h"

namespace nx {

const uint8_t* nxSharedZeroBlock() noexcept {
  static const uint8_t* zeros = [] {
    void* p = mmap(nullptr, nxBlockSizeOfCode(nxMaxBlockSizeCode), PROT_READ,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return static_cast<const uint8_t*>(p == MAP_FAILED ? nullptr : p);
  }();
  return zeros;
}

struct TnxBlockIndexNode {
  void* Refs[256] = {};
  // Beside each block of the last level: the image it last published, so
  // that a reader starts loading the image while it pins the block object
  // (a stale address is only a wasted prefetch).
  const uint8_t* Hints[256] = {};
  uint16_t Count = 0;
  TnxBlockIndexNode* Parent = nullptr;
  uint8_t ParentSlot = 0;  // in the parent, or in the root table
  TnxBlockIndexNode* Prev = nullptr;
  TnxBlockIndexNode* Next = nullptr;
};

namespace {

// Index slots are read by readers without the padlock: every store to them
// is atomic, and a reader loads with acquire.
template <class T>
T* LoadSlot(T* const& slot) noexcept {
  return std::atomic_ref<T* const>(slot).load(std::memory_order_acquire);
}
template <class T, class U>
void StoreSlot(T*& slot, U* value) noexcept {
  std::atomic_ref<T*>(slot).store(value, std::memory_order_release);
}

// The node of the last level that holds block number (not 0), or nil.
TnxBlockIndexNode* LastLevelNode(const TnxBaseFile& file, uint32_t blockNumber) noexcept {
  TnxBlockIndexNode* node = LoadSlot(file.IndexRoot[blockNumber >> 24]);
  if (node) node = static_cast<TnxBlockIndexNode*>(LoadSlot(node->Refs[(blockNumber >> 16) & 0xFF]));
  if (node) node = static_cast<TnxBlockIndexNode*>(LoadSlot(node->Refs[(blockNumber >> 8) & 0xFF]));
  return node;
}

// Readers that look up blocks without the padlock announce the epoch they
// started in; an object taken out of the index at epoch E is freed once
// every announced reader started after E. One process-wide set of slots,
// a slot per thread while it lives.
class TnxReaderEpochs {
public:
  static constexpr size_t kSlots = 512;

  static TnxReaderEpochs& Instance() noexcept {
    static TnxReaderEpochs epochs;
    return epochs;
  }

  // The calling thread's slot; nil when every slot is taken.
  std::atomic<uint64_t>* OwnSlot() noexcept {
    struct TOwner {
      std::atomic<uint64_t>* Slot = nullptr;
      bool Tried = false;
      ~TOwner() {
        if (Slot) Instance().Free(Slot);
      }
    };
    thread_local TOwner owner;
    if (!owner.Tried) {
      owner.Tried = true;
      owner.Slot = Claim();
    }
    return owner.Slot;
  }

  uint64_t Enter(std::atomic<uint64_t>& slot) noexcept {
    uint64_t e = FEpoch.load(std::memory_order_seq_cst);
    for (;;) {
      slot.store((e << 1) | 1, std::memory_order_seq_cst);
      // An epoch moved on meanwhile may have missed the announcement.
      const uint64_t now = FEpoch.load(std::memory_order_seq_cst);
      if (now == e) return e;
      e = now;
    }
  }
  static void Leave(std::atomic<uint64_t>& slot) noexcept { slot.store(0, std::memory_order_release); }

  uint64_t Current() const noexcept { return FEpoch.load(std::memory_order_seq_cst); }

  // Moves the epoch on and answers the epoch below which retired objects
  // can no longer be held by any reader.
  uint64_t Advance() noexcept {
    uint64_t safe = FEpoch.fetch_add(1, std::memory_order_seq_cst) + 1;
    const size_t used = FUsed.load(std::memory_order_acquire);
    for (size_t i = 0; i < used; ++i) {
      const uint64_t state = FSlots[i].State.load(std::memory_order_seq_cst);
      if ((state & 1) && (state >> 1) < safe) safe = state >> 1;
    }
    return safe;
  }

private:
  struct alignas(64) TSlot {
    std::atomic<uint64_t> State{0};
    std::atomic<bool> Taken{false};
  };

  std::atomic<uint64_t>* Claim() noexcept {
    for (size_t i = 0; i < kSlots; ++i) {
      bool expected = false;
      if (!FSlots[i].Taken.load(std::memory_order_relaxed) &&
          FSlots[i].Taken.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        size_t used = FUsed.load(std::memory_order_relaxed);
        while (used < i + 1 &&
               !FUsed.compare_exchange_weak(used, i + 1, std::memory_order_acq_rel)) {
        }
        return &FSlots[i].State;
      }
    }
    return nullptr;
  }
  void Free(std::atomic<uint64_t>* slot) noexcept {
    slot->store(0, std::memory_order_release);
    reinterpret_cast<TSlot*>(slot)->Taken.store(false, std::memory_order_release);
  }

  std::atomic<uint64_t> FEpoch{1};
  std::atomic<size_t> FUsed{0};
  TSlot FSlots[kSlots];
};

// Objects retired before a reclaim is tried.
constexpr size_t kReclaimBatch = 64;

}  // namespace

// ---------------------------------------------------------------------------
// Cache blocks

TnxCacheBlock::TnxCacheBlock(TnxBaseTempStorage* tempStorage, uint8_t sizeCode)
    : TempStorage(tempStorage), SizeCode(sizeCode), Image(nxAllocBlockBuffer(sizeCode)) {}

TnxCacheBlock::~TnxCacheBlock() {
  if (State == nxTierOut) {
    try {
      if (TempStorage && TempNumber >= 0) TempStorage->Free(TempNumber, SizeCode);
    } catch (...) {
      // The slot is lost for this run; nothing else depends on it.
    }
  } else {
    nxFreeBlockBuffer(SizeCode, Image);
  }
}

void TnxCacheBlock::MakeAddressable() {
  if (State == nxTierMemory) return;
  uint8_t* image = nxAllocBlockBuffer(SizeCode);
  try {
    TempStorage->ReadAndFree(TempNumber, SizeCode, image);
  } catch (...) {
    nxFreeBlockBuffer(SizeCode, image);
    throw;
  }
  Image = image;
  TempNumber = -1;
  State = nxTierMemory;
}

void TnxCacheBlock::MoveOut() {
  if (State == nxTierOut) return;
  TempNumber = TempStorage->Write(Image, SizeCode);
  nxFreeBlockBuffer(SizeCode, Image);
  Image = nullptr;
  State = nxTierOut;
}

TnxBlockObject::~TnxBlockObject() = default;

bool TnxReadOnlyBlock::MustStay() const {
  if (OwningTransaction || Newest || !Retired.empty()) return true;
  for (const TnxBlockSnapShotLink* link : SnapLinks)
    if (link) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Buffer manager: index

TnxBufferManager::TnxBufferManager(const std::string& tempFolder)
    : FTempFolder(tempFolder),
      FReadAheadThreads(std::clamp<uint32_t>(std::thread::hardware_concurrency() / 2, 1, 4)) {
  SetMaxRAM(10);
  SetTempStorageSize(0);
}

TnxBufferManager::~TnxBufferManager() {
  FReadAhead.reset();
  // Files release their blocks when they close; whatever is left goes.
  while (FBlocksHead) RemoveBlock(FBlocksHead);
  ReclaimRetired(true);
  nxBlockPoolAdjustBudget(-(int64_t(FPoolBudgetMB) << 20));
}

TnxReadOnlyBlock* TnxBufferManager::FindBlock(TnxBaseFile& file, uint32_t blockNumber) const noexcept {
  if (blockNumber == 0) return LoadSlot(file.Block0);
  const TnxBlockIndexNode* node = LastLevelNode(file, blockNumber);
  return node ? static_cast<TnxReadOnlyBlock*>(LoadSlot(node->Refs[blockNumber & 0xFF])) : nullptr;
}

uint8_t* TnxBufferManager::FetchPublished(TnxBaseFile& file, uint32_t blockNumber,
                                          TnxReleaseRecord& release, uint32_t touchAt) noexcept {
  if (file.CommitFailed()) return nullptr;
  TnxReaderEpochs& epochs = TnxReaderEpochs::Instance();
  std::atomic<uint64_t>* slot = epochs.OwnSlot();
  if (!slot) return nullptr;
  epochs.Enter(*slot);
  uint8_t* image = nullptr;
  if (TnxReadOnlyBlock* block = FindBlockAndPrefetch(file, blockNumber, touchAt)) {
    // Pin first, then look: a change under the padlock clears the image
    // before it reads the pin count.
    block->PinCount.fetch_add(1, std::memory_order_seq_cst);
    image = block->PublishedImage.load(std::memory_order_seq_cst);
    if (image) {
      if (!block->Referenced.load(std::memory_order_relaxed))
        block->Referenced.store(true, std::memory_order_relaxed);
      release.Block = block;
      // The shard is the thread's own while no more than 16 threads read:
      // a plain add, no locked instruction (two threads sharing a shard may
      // lose a count of this statistic, nothing else).
      std::atomic<uint64_t>& hits = FPublishedHits[(reinterpret_cast<uintptr_t>(slot) >> 6) & 15].Count;
      hits.store(hits.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    } else {
      block->PinCount.fetch_sub(1, std::memory_order_release);
    }
  }
  TnxReaderEpochs::Leave(*slot);
  return image;
}

TnxReadOnlyBlock* TnxBufferManager::FindBlockAndPrefetch(const TnxBaseFile& file,
                                                         uint32_t blockNumber,
                                                         uint32_t touchAt) noexcept {
  if (blockNumber == 0) return LoadSlot(file.Block0);
  const TnxBlockIndexNode* node = LastLevelNode(file, blockNumber);
  if (!node) return nullptr;
  const uint32_t at = blockNumber & 0xFF;
  if (const uint8_t* hint = std::atomic_ref<const uint8_t* const>(node->Hints[at]).load(
          std::memory_order_relaxed)) {
    // The block's head and owner word (checked first) and where the caller
    // reads (the middle, where searches start, unless it says).
    __builtin_prefetch(hint);
    __builtin_prefetch(hint + file.UsableBlockSize);
    __builtin_prefetch(hint + (touchAt != 0 ? touchAt : file.BlockSize() >> 1));
  }
  return static_cast<TnxReadOnlyBlock*>(LoadSlot(node->Refs[at]));
}

void TnxBufferManager::SetHint(TnxBaseFile& file, uint32_t blockNumber, const uint8_t* image) noexcept {
  if (blockNumber == 0) return;
  if (TnxBlockIndexNode* node = LastLevelNode(file, blockNumber))
    std::atomic_ref<const uint8_t*>(node->Hints[blockNumber & 0xFF]).store(image, std::memory_order_relaxed);
}

void TnxBufferManager::RetireBlock(TnxReadOnlyBlock* block) noexcept {
  FRetiredBlocks.emplace_back(TnxReaderEpochs::Instance().Current(), block);
  if (FRetiredBlocks.size() + FRetiredNodes.size() >= kReclaimBatch) ReclaimRetired(false);
}

void TnxBufferManager::RetireIndexNode(TnxBlockIndexNode* node) noexcept {
  FRetiredNodes.emplace_back(TnxReaderEpochs::Instance().Current(), node);
}

void TnxBufferManager::ReclaimRetired(bool all) noexcept {
  const uint64_t safe = all ? UINT64_MAX : TnxReaderEpochs::Instance().Advance();
  std::erase_if(FRetiredBlocks, [safe](const auto& retired) {
    if (retired.first >= safe) return false;
    delete retired.second;
    return true;
  });
  std::erase_if(FRetiredNodes, [safe](const auto& retired) {
    if (retired.first >= safe) return false;
    delete retired.second;
    return true;
  });
}

bool TnxBufferManager::IsCached(TnxBaseFile& file, uint32_t blockNumber) {
  std::lock_guard lock(FPadlock);
  return FindBlock(file, blockNumber) != nullptr;
}

TnxReadOnlyBlock* TnxBufferManager::AddBlock(TnxBaseFile& file, uint32_t blockNumber) {
  auto block = std::make_unique<TnxReadOnlyBlock>(*this, file, blockNumber);
  if (blockNumber == 0) {
    StoreSlot(file.Block0, block.get());
  } else {
    // Make the path of nodes first, so a failed allocation leaves the
    // index as it was (empty new nodes are harmless and freed with the
    // file).
    TnxBlockIndexNode* parent = nullptr;
    void** slot = reinterpret_cast<void**>(&file.IndexRoot[blockNumber >> 24]);
    uint8_t parentSlot = static_cast<uint8_t>(blockNumber >> 24);
    for (int shift = 16; shift >= 0; shift -= 8) {
      if (!*slot) {
        auto* node = new TnxBlockIndexNode;
        node->Parent = parent;
        node->ParentSlot = parentSlot;
        node->Next = file.IndexNodes;
        if (file.IndexNodes) file.IndexNodes->Prev = node;
        file.IndexNodes = node;
        StoreSlot(*slot, node);
        if (parent) ++parent->Count;
      }
      parent = static_cast<TnxBlockIndexNode*>(*slot);
      parentSlot = static_cast<uint8_t>(blockNumber >> shift);
      slot = &parent->Refs[parentSlot];
    }
    StoreSlot(*slot, block.get());
    ++parent->Count;
  }
  TnxReadOnlyBlock* b = block.release();
  // The file's list and the manager's list of committed blocks.
  b->FilePrev = file.CachedTail;
  (file.CachedTail ? file.CachedTail->FileNext : file.CachedHead) = b;
  file.CachedTail = b;
  b->ManagerPrev = FBlocksTail;
  (FBlocksTail ? FBlocksTail->ManagerNext : FBlocksHead) = b;
  FBlocksTail = b;
  if (file.IsInMemory()) b->New = true;
  return b;
}

void TnxBufferManager::RemoveFromIndex(TnxReadOnlyBlock& block) noexcept {
  TnxBaseFile& file = block.File;
  if (block.BlockNumber == 0) {
    if (file.Block0 == &block) StoreSlot(file.Block0, static_cast<TnxReadOnlyBlock*>(nullptr));
    return;
  }
  TnxBlockIndexNode* node = file.IndexRoot[block.BlockNumber >> 24];
  for (int shift = 16; node && shift > 0; shift -= 8)
    node = static_cast<TnxBlockIndexNode*>(node->Refs[(block.BlockNumber >> shift) & 0xFF]);
  if (!node || node->Refs[block.BlockNumber & 0xFF] != &block) return;
  StoreSlot(node->Refs[block.BlockNumber & 0xFF], static_cast<void*>(nullptr));
  // Empty nodes go, up to the root table.
  while (node && --node->Count == 0) {
    TnxBlockIndexNode* parent = node->Parent;
    if (parent)
      StoreSlot(parent->Refs[node->ParentSlot], static_cast<void*>(nullptr));
    else
      StoreSlot(file.IndexRoot[node->ParentSlot], static_cast<TnxBlockIndexNode*>(nullptr));
    (node->Prev ? node->Prev->Next : file.IndexNodes) = node->Next;
    if (node->Next) node->Next->Prev = node->Prev;
    RetireIndexNode(node);
    node = parent;
  }
}

void TnxBufferManager::RemoveBlock(TnxReadOnlyBlock* block) noexcept {
  if (block->OwningTransaction) block->OwningTransaction->ForgetWriteHit(*block);
  block->Unpublish();
  // Versions go with their block (a file released inside a transaction).
  while (TnxModifiedBlock* v = block->Newest) {
    block->Newest = v->Older;
    FreeVersion(v);
  }
  LeaveTransaction(*block);
  DropBlockLinks(*block);
  RemoveFromIndex(*block);
  TnxBaseFile& file = block->File;
  (block->FilePrev ? block->FilePrev->FileNext : file.CachedHead) = block->FileNext;
  (block->FileNext ? block->FileNext->FilePrev : file.CachedTail) = block->FilePrev;
  (block->ManagerPrev ? block->ManagerPrev->ManagerNext : FBlocksHead) = block->ManagerNext;
  (block->ManagerNext ? block->ManagerNext->ManagerPrev : FBlocksTail) = block->ManagerPrev;
  ForgetPolicy(*block);
  // The memory goes now; the object once no reader can still hold it.
  block->CacheBlock.reset();
  RetireBlock(block);
}

void TnxBufferManager::ReleaseFile(TnxBaseFile& file) {
  std::lock_guard lock(FPadlock);
  if (FReadAhead) FReadAhead->Forget(file);
  if (TnxBaseTransaction* owner = file.OwningTransaction) owner->ForgetWriteHits();
  file.NoteImageChange();
  while (TnxReadOnlyBlock* block = file.CachedHead) {
    // A pinned block is the caller's fault: its image would be freed
    // under it.
    assert(block->PinCount.load() == 0 && "ReleaseFile with a block still pinned");
    RemoveBlock(block);
  }
  for (auto& root : file.IndexRoot) StoreSlot(root, static_cast<TnxBlockIndexNode*>(nullptr));
  while (TnxBlockIndexNode* node = file.IndexNodes) {
    file.IndexNodes = node->Next;
    RetireIndexNode(node);
  }
  StoreSlot(file.Block0, static_cast<TnxReadOnlyBlock*>(nullptr));
  ReclaimRetired(false);
  file.WriteList.clear();
  DetachFile(file);
  // Snapshot transactions outlive the file: their links forget it.
  for (TnxFileSnapShotLink* link : file.SnapLinks) link->File = nullptr;
  file.SnapLinks.clear();
  file.SnapshotBits.clear();
}

// ---------------------------------------------------------------------------
// Fetching

void TnxBufferManager::DropCacheBlock(TnxBlockObject& block) noexcept {
  block.Unpublish();
  block.CacheBlock.reset();
  UpdateCacheState(block, false);
}

uint8_t* TnxBufferManager::GetCommittedImage(TnxReadOnlyBlock& block) {
  FreeRetired(block);
  if (TnxCacheBlock* cache = block.CacheBlock.get()) {
    if (cache->State != nxTierMemory) cache->MakeAddressable();
    UpdateCacheState(block, true);
    return cache->Image;
  }
  if (block.New) {
    UpdateCacheState(block, true);
    return const_cast<uint8_t*>(nxSharedZeroBlock());
  }
  TnxBaseFile& file = block.File;
  // The committed image moved into the changing transaction's version
  // (a change without undo images): there is none to load, and an
  // in-memory file would read as zeros.
  if (file.WithoutUndo && block.Newest)
    throw EnxBaseFileException::CreateByCode(DBIERR_FILECORRUPT);
  if (!file.TempStorage) file.TempStorage = FTempStorage.get();
  block.CacheBlock = std::make_unique<TnxCacheBlock>(file.TempStorage, file.BlockSizeCode);
  UpdateCacheState(block, true);
  try {
    LoadCommittedBlock(block);
  } catch (...) {
    // No half image stays: the next fetch reads again.
    DropCacheBlock(block);
    throw;
  }
  return block.CacheBlock->Image;
}

void TnxBufferManager::LoadCommittedBlock(TnxReadOnlyBlock& block) {
  TnxBaseFile& file = block.File;
  // Decryption is what makes a cold read slow (the system reads plain
  // files ahead itself). Only where no other process may write the file:
  // the cache never sees such a writer's changes.
  if (!file.EncryptionEngine || FReadAheadThreads == 0 || block.BlockNumber == 0 ||
      file.IsInMemory() || (file.ShareMode != nxsmExclusive && file.ShareMode != nxsmShareRead)) {
    file.LoadBlock(block);
    return;
  }
  if (!FReadAhead) FReadAhead = std::make_unique<TnxReadAhead>(FReadAheadThreads);
  if (FReadAhead->Take(file, block.BlockNumber, block.CacheBlock->Image))
    BlocksRead.fetch_add(1, std::memory_order_relaxed);
  else
    file.LoadBlock(block);
  FReadAhead->NoteRead(file, block.BlockNumber, file.UsedBlockCount,
                       [&](uint32_t n) { return FindBlock(file, n) != nullptr; });
}

void TnxBufferManager::ForgetReadAhead(TnxBaseFile& file) noexcept {
  std::lock_guard lock(FPadlock);
  if (FReadAhead) FReadAhead->Forget(file);
}

uint64_t TnxBufferManager::BlocksReadAhead() const noexcept {
  std::lock_guard lock(const_cast<TnxPadlock&>(FPadlock));
  return FReadAhead ? FReadAhead->BlocksReadAhead() : 0;
}

uint8_t* TnxBufferManager::GetBlock(TnxBaseFile& file, TnxBaseTransaction* transaction,
                                    TnxReleaseRecord& release, bool forWrite,
                                    uint32_t blockNumber, uint32_t touchAt) {
  // A block the transaction keeps changing needs no padlock, and neither
  // does a committed image already cached (no bookkeeping beyond its pin and
  // a mark the next trim counts as a hit). Only a file bound to the
  // transaction can hold blocks it changed: a read of another file (a join's
  // lookups while its result fills) goes straight to the published image.
  if (transaction && transaction->WriteHitCount != 0 && file.OwningTransaction == transaction)
    if (uint8_t* image = FetchWriteHit(file, *transaction, blockNumber, release, forWrite))
      return image;
  if (!forWrite && (!transaction || !transaction->IsSnapshot()))
    if (uint8_t* image = FetchPublished(file, blockNumber, release, touchAt)) return image;
  std::lock_guard lock(FPadlock);
  return GetBlockHeld(file, transaction, release, forWrite, blockNumber);
}

uint8_t* TnxBufferManager::GetBlockHeld(TnxBaseFile& file, TnxBaseTransaction* transaction,
                                        TnxReleaseRecord& release, bool forWrite,
                                        uint32_t blockNumber) {
  if (file.CommitFailed()) file.RaiseCommitFailure();
  if (forWrite) return FetchForWriteHeld(file, transaction, release, blockNumber, false);
  TnxReadOnlyBlock* block = FindBlock(file, blockNumber);
  if (!block) {
    TrimCacheHeld(false);
    block = AddBlock(file, blockNumber);
  }
  uint8_t* image = ImageSeenBy(*block, transaction);
  block->PinCount.fetch_add(1, std::memory_order_acquire);
  release.Block = block;
  // A block the transaction changed at this level is read as its version:
  // the next read or change finds it without the padlock.
  if (transaction && block->OwningTransaction == transaction && block->Newest &&
      block->Newest->Level == transaction->CurrentLevel && !block->Newest->Empty &&
      block->Newest->CacheBlock && image == block->Newest->CacheBlock->Image)
    AddWriteHit(*transaction, *block, image);
  // The committed image of a block no transaction changes: later reads by
  // non-snapshot transactions take it without the padlock.
  if (!block->OwningTransaction && !(transaction && transaction->IsSnapshot()) &&
      block->CacheBlock && block->CacheBlock->State == nxTierMemory &&
      image == block->CacheBlock->Image &&
      block->PublishedImage.load(std::memory_order_relaxed) != image) {
    block->PublishedImage.store(image, std::memory_order_release);
    SetHint(file, blockNumber, image);
  }
  TrimCacheHeld(false);
  return image;
}

namespace {

// The last transaction number is changed under the padlock only, and read
// without it by the fetch of a cached header block.
void RaiseLastLSN(uint64_t& last, uint64_t value) noexcept {
  std::atomic_ref<uint64_t> ref(last);
  if (value > ref.load(std::memory_order_relaxed)) ref.store(value, std::memory_order_relaxed);
}

}  // namespace

uint8_t* TnxBufferManager::GetFileHeaderBlock(TnxBaseFile& file, TnxBaseTransaction* transaction,
                                              TnxReleaseRecord& release, bool forWrite,
                                              const TStringList* keys) {
  // The transaction number in a version's image is already counted.
  if (transaction && transaction->WriteHitCount != 0)
    if (uint8_t* image = FetchWriteHit(file, *transaction, 0, release, forWrite)) return image;
  // A committed image already cached, as GetBlock takes it; its number was
  // counted when it was fetched under the padlock, or it is counted below.
  if (!forWrite && (!transaction || !transaction->IsSnapshot()))
    if (uint8_t* image = FetchPublished(file, 0, release, 0)) {
      if (nxGetU64(image + 8) <= std::atomic_ref<uint64_t>(FLastLSN).load(std::memory_order_relaxed))
        return image;
      release.Release(image);
    }
  std::lock_guard lock(FPadlock);
  if (!file.Block0) {
    if (!file.HeaderAccessFactory) {
      if (file.IsInMemory()) throw EnxFileHeaderAccessException::CreateByCode(DBIERR_HEADERCORRUPT);
      file.ReadHeader(keys);
    }
    TnxReadOnlyBlock* block = AddBlock(file, 0);
    try {
      GetCommittedImage(*block);
    } catch (...) {
      RemoveBlock(block);
      throw;
    }
  }
  uint8_t* image = GetBlockHeld(file, transaction, release, forWrite, 0);
  uint64_t lsn;
  std::memcpy(&lsn, image + 8, 8);
  RaiseLastLSN(FLastLSN, lsn);
  return image;
}

uint64_t TnxBufferManager::GetLastLSN() {
  std::lock_guard lock(FPadlock);
  return std::atomic_ref<uint64_t>(FLastLSN).load(std::memory_order_relaxed);
}

uint64_t TnxBufferManager::AllocateLSN() {
  std::lock_guard lock(FPadlock);
  return std::atomic_ref<uint64_t>(FLastLSN).fetch_add(1, std::memory_order_relaxed) + 1;
}

void TnxBufferManager::RaiseLSN(uint64_t value) {
  std::lock_guard lock(FPadlock);
  RaiseLastLSN(FLastLSN, value);
}

// ---------------------------------------------------------------------------
// Kept blocks

const uint8_t* TnxKeptBlock::Keep(TnxBlockAccess& access, TnxBaseTransaction* transaction,
                                  uint32_t number, uint32_t expectedOwner) {
  if (const uint8_t* image = Current(access.File, transaction, number)) return image;
  Renew(access.File, transaction);
  Guard.Image = access.GetBlock(transaction, number, Guard.Record, false, expectedOwner);
  return Guard.Image;
}

// ---------------------------------------------------------------------------
// Block access

void TnxBlockAccess::ReadHeader(TnxBaseTransaction* transaction) {
  TnxReleaseRecord header;
  uint8_t* image = File.BufferManager->GetFileHeaderBlock(File, transaction, header, false, nullptr);
  header.Release(image);
}

std::unique_ptr<TnxBaseFileHeaderAccess> TnxBlockAccess::OpenHeader(TnxBaseTransaction* transaction,
                                                                    bool forWrite) {
  LoadHeader(transaction);
  return File.HeaderAccessFactory->CreateHeaderAccess(transaction, forWrite, *this);
}

uint64_t TnxBlockAccess::GetFileLSN(TnxBaseTransaction* transaction) {
  TnxBlockAccess own(File, 0, TableName);
  return nxGetU64(own.OpenHeader(transaction, false)->HeaderImage() + 8);
}

void TnxBlockAccess::ChangeEncryptionKey(TnxBaseTransaction* transaction, const std::string& newKey) {
  LoadHeader(transaction);
  if (OwnerID != 0 || !File.EncryptionEngine)
    throw EnxFileHeaderAccessException::CreateByCode(DBIERR_NOTSUPPORTED);
  OpenHeader(transaction, true)->ChangeEncryptionKey(newKey);
}

uint8_t* TnxBlockAccess::GetBlock(TnxBaseTransaction* transaction, uint32_t blockNumber,
                                  TnxReleaseRecord& release, bool forWrite,
                                  uint32_t expectedOwner, uint32_t touchAt) {
  LoadHeader(transaction);
  uint8_t* image =
      File.BufferManager->GetBlock(File, transaction, release, forWrite, blockNumber, touchAt);
  if (File.HeaderAccessFactory->PassesVerifyBlock(image, blockNumber, expectedOwner)) return image;
  try {
    File.HeaderAccessFactory->VerifyBlock(image, blockNumber, expectedOwner);
  } catch (...) {
    release.Release(image);
    throw;
  }
  return image;
}

bool TnxBlockAccess::IsValidBlockNumber(uint32_t blockNumber, TnxBaseTransaction* transaction) const {
  if (blockNumber == 0) return false;
  if (transaction && File.OwningTransaction == transaction)
    return blockNumber < File.TransUsedBlockCount;
  if (transaction && transaction->IsSnapshot() && File.BufferManager) {
    // Other snapshots register their links on other threads.
    std::lock_guard<TnxBufferManager> lock(*File.BufferManager);
    for (const TnxFileSnapShotLink* link : File.SnapLinks)
      if (link->Transaction == transaction) return blockNumber < link->UsedBlocks;
  }
  return blockNumber < File.UsedBlockCount;
}

}  // namespace nx
