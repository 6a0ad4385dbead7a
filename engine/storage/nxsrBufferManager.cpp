#include "nxsrBufferManager.h"

#include <sys/mman.h>

#include <cassert>
#include <cstring>
#include <mutex>

#include "nxllBdeStrings.h"
#include "nxsrBlockPool.h"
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
  uint16_t Count = 0;
  TnxBlockIndexNode* Parent = nullptr;
  uint8_t ParentSlot = 0;  // in the parent, or in the root table
  TnxBlockIndexNode* Prev = nullptr;
  TnxBlockIndexNode* Next = nullptr;
};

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

TnxBufferManager::TnxBufferManager(const std::string& tempFolder) : FTempFolder(tempFolder) {
  SetMaxRAM(10);
  SetTempStorageSize(0);
}

TnxBufferManager::~TnxBufferManager() {
  // Files release their blocks when they close; whatever is left goes.
  while (FBlocksHead) RemoveBlock(FBlocksHead);
  nxBlockPoolAdjustBudget(-(int64_t(FPoolBudgetMB) << 20));
}

TnxReadOnlyBlock* TnxBufferManager::FindBlock(TnxBaseFile& file, uint32_t blockNumber) const noexcept {
  if (blockNumber == 0) return file.Block0;
  const TnxBlockIndexNode* node = file.IndexRoot[blockNumber >> 24];
  if (!node) return nullptr;
  node = static_cast<const TnxBlockIndexNode*>(node->Refs[(blockNumber >> 16) & 0xFF]);
  if (!node) return nullptr;
  node = static_cast<const TnxBlockIndexNode*>(node->Refs[(blockNumber >> 8) & 0xFF]);
  if (!node) return nullptr;
  return static_cast<TnxReadOnlyBlock*>(node->Refs[blockNumber & 0xFF]);
}

bool TnxBufferManager::IsCached(TnxBaseFile& file, uint32_t blockNumber) {
  std::lock_guard lock(FPadlock);
  return FindBlock(file, blockNumber) != nullptr;
}

TnxReadOnlyBlock* TnxBufferManager::AddBlock(TnxBaseFile& file, uint32_t blockNumber) {
  auto block = std::make_unique<TnxReadOnlyBlock>(*this, file, blockNumber);
  if (blockNumber == 0) {
    file.Block0 = block.get();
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
        *slot = node;
        if (parent) ++parent->Count;
      }
      parent = static_cast<TnxBlockIndexNode*>(*slot);
      parentSlot = static_cast<uint8_t>(blockNumber >> shift);
      slot = &parent->Refs[parentSlot];
    }
    *slot = block.get();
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
    if (file.Block0 == &block) file.Block0 = nullptr;
    return;
  }
  TnxBlockIndexNode* node = file.IndexRoot[block.BlockNumber >> 24];
  for (int shift = 16; node && shift > 0; shift -= 8)
    node = static_cast<TnxBlockIndexNode*>(node->Refs[(block.BlockNumber >> shift) & 0xFF]);
  if (!node || node->Refs[block.BlockNumber & 0xFF] != &block) return;
  node->Refs[block.BlockNumber & 0xFF] = nullptr;
  // Empty nodes go, up to the root table.
  while (node && --node->Count == 0) {
    TnxBlockIndexNode* parent = node->Parent;
    if (parent)
      parent->Refs[node->ParentSlot] = nullptr;
    else
      file.IndexRoot[node->ParentSlot] = nullptr;
    (node->Prev ? node->Prev->Next : file.IndexNodes) = node->Next;
    if (node->Next) node->Next->Prev = node->Prev;
    delete node;
    node = parent;
  }
}

void TnxBufferManager::RemoveBlock(TnxReadOnlyBlock* block) noexcept {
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
  delete block;
}

void TnxBufferManager::ReleaseFile(TnxBaseFile& file) {
  std::lock_guard lock(FPadlock);
  file.NoteImageChange();
  while (TnxReadOnlyBlock* block = file.CachedHead) {
    // A pinned block is the caller's fault: its image would be freed
    // under it.
    assert(block->PinCount.load() == 0 && "ReleaseFile with a block still pinned");
    RemoveBlock(block);
  }
  while (TnxBlockIndexNode* node = file.IndexNodes) {
    file.IndexNodes = node->Next;
    delete node;
  }
  std::fill(std::begin(file.IndexRoot), std::end(file.IndexRoot), nullptr);
  file.Block0 = nullptr;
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
  if (!file.TempStorage) file.TempStorage = FTempStorage.get();
  block.CacheBlock = std::make_unique<TnxCacheBlock>(file.TempStorage, file.BlockSizeCode);
  UpdateCacheState(block, true);
  try {
    file.LoadBlock(block);
  } catch (...) {
    // No half image stays: the next fetch reads again.
    DropCacheBlock(block);
    throw;
  }
  return block.CacheBlock->Image;
}

uint8_t* TnxBufferManager::GetBlock(TnxBaseFile& file, TnxBaseTransaction* transaction,
                                    TnxReleaseRecord& release, bool forWrite,
                                    uint32_t blockNumber) {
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
  TrimCacheHeld(false);
  return image;
}

uint8_t* TnxBufferManager::GetFileHeaderBlock(TnxBaseFile& file, TnxBaseTransaction* transaction,
                                              TnxReleaseRecord& release, bool forWrite,
                                              const TStringList* keys) {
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
  if (lsn > FLastLSN) FLastLSN = lsn;
  return image;
}

uint64_t TnxBufferManager::GetLastLSN() {
  std::lock_guard lock(FPadlock);
  return FLastLSN;
}

uint64_t TnxBufferManager::AllocateLSN() {
  std::lock_guard lock(FPadlock);
  return ++FLastLSN;
}

void TnxBufferManager::RaiseLSN(uint64_t value) {
  std::lock_guard lock(FPadlock);
  if (value > FLastLSN) FLastLSN = value;
}

// ---------------------------------------------------------------------------
// Kept blocks

const uint8_t* TnxKeptBlock::Current(const TnxBaseFile& file, const TnxBaseTransaction* transaction,
                                     uint32_t number) const noexcept {
  const TnxReadOnlyBlock* block = Guard.Record.Block;
  if (!Guard.Image || !block || ForNumber != nxTransactionKey(transaction) ||
      (transaction && transaction->IsSnapshot()) ||
      &block->File != &file || block->BlockNumber != number ||
      file.ImageChanges.load(std::memory_order_acquire) != Changes)
    return nullptr;
  return Guard.Image;
}

const uint8_t* TnxKeptBlock::Keep(TnxBlockAccess& access, TnxBaseTransaction* transaction,
                                  uint32_t number, uint32_t expectedOwner) {
  if (const uint8_t* image = Current(access.File, transaction, number)) return image;
  Guard.Release();
  // Counted before the fetch: a change in between only costs a fetch later.
  Changes = access.File.ImageChanges.load(std::memory_order_acquire);
  ForNumber = nxTransactionKey(transaction);
  Guard.Image = access.GetBlock(transaction, number, Guard.Record, false, expectedOwner);
  return Guard.Image;
}

// ---------------------------------------------------------------------------
// Block access

void TnxBlockAccess::LoadHeader(TnxBaseTransaction* transaction) {
  if (File.HeaderAccessFactory) return;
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
                                  uint32_t expectedOwner) {
  LoadHeader(transaction);
  uint8_t* image = File.BufferManager->GetBlock(File, transaction, release, forWrite, blockNumber);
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
