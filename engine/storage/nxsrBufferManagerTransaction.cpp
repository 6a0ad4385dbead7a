#include "nxsrBufferManagerTransaction.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "nxllBdeStrings.h"
#include "nxsrBlockPool.h"
#include "nxsrBufferManagerReadAhead.h"
#include "nxllUtils.h"

namespace nx {

// ---------------------------------------------------------------------------
// Levels and transactions

TnxBaseTransactionLevel::TnxBaseTransactionLevel(TnxBaseTransaction& transaction,
                                                 TnxBaseTransactionLevel* enclosing)
    : Enclosing(enclosing), LevelNumber(enclosing ? enclosing->LevelNumber + 1 : 0),
      Transaction(transaction) {}

void TnxBaseTransactionLevel::MarkCorrupt() noexcept {
  for (TnxBaseTransactionLevel* l = this; l; l = l->Inner) l->StateFlags |= nxtlCorrupt;
}

void TnxBaseTransactionLevel::MarkDeadlocked() noexcept {
  for (TnxBaseTransactionLevel* l = this; l; l = l->Inner) l->StateFlags |= nxtlDeadlocked;
}

bool TnxBaseTransactionLevel::DecNestingCount() noexcept {
  if (ExtraNesting > 0) {
    --ExtraNesting;
    return false;
  }
  return true;
}

TnxBaseTransaction::TnxBaseTransaction(TnxBufferManager& bufferManager, bool snapshot,
                                       InxTransactionSession* session)
    : BufferManager(bufferManager), Session(session) {
  if (snapshot) {
    State |= 2;
    bufferManager.RegisterSnapshot(*this);
  }
  CurrentLevel = &FOuterLevel;
  TransactionNumber = bufferManager.AllocateLSN();
}

TnxBaseTransaction::~TnxBaseTransaction() {
  ReleaseKeptBlocks();
  DropPending();
  ForgetWriteHits();
  // What was neither committed nor rolled back is rolled back, so no block
  // or file is left pointing at a freed transaction.
  try {
    while (IsNested()) {
      BufferManager.RollbackTransaction(this);
      EndLevel();
    }
    if (BlocksHead || !Files.empty()) BufferManager.RollbackTransaction(this);
  } catch (...) {
    // Rollback only frees memory; nothing here is expected to fail.
  }
  BufferManager.ReleaseSnapshotLinks(*this);
  if (IsSnapshot()) BufferManager.UnregisterSnapshot(*this);
}

thread_local constinit TnxKeptBlockList* tnxLoneReadKept = nullptr;

void TnxKeptBlock::Unlist() noexcept {
  if (!ListedWith) return;
  (ListPrev ? ListPrev->ListNext : ListedWith->Head) = ListNext;
  if (ListNext) ListNext->ListPrev = ListPrev;
  ListedWith = nullptr;
  ListPrev = ListNext = nullptr;
}

void TnxKeptBlockList::ReleaseAll() noexcept {
  while (TnxKeptBlock* kept = Head) {
    kept->Unlist();
    kept->Guard.Release();
  }
}

TnxLoneReadScope::~TnxLoneReadScope() {
  FList.ReleaseAll();
  tnxLoneReadKept = FOuter;
}

std::unique_ptr<TnxBaseTransactionLevel> TnxBaseTransaction::CreateLevel(
    TnxBaseTransactionLevel* enclosing) {
  return std::make_unique<TnxBaseTransactionLevel>(*this, enclosing);
}

TnxBaseTransactionLevel& TnxBaseTransaction::StartLevel() {
  // What is held back belongs to the level it was gathered in.
  if (HasPending()) WritePending();
  // The new level changes blocks in versions of its own.
  ForgetWriteHits();
  if (CurrentLevel->StateFlags & nxtlNoNewLevels) {
    ++CurrentLevel->ExtraNesting;
    return *CurrentLevel;
  }
  FInnerLevels.push_back(CreateLevel(CurrentLevel));
  CurrentLevel->Inner = FInnerLevels.back().get();
  CurrentLevel = FInnerLevels.back().get();
  return *CurrentLevel;
}

void TnxBaseTransaction::EndLevel() {
  if (!CurrentLevel->DecNestingCount() || FInnerLevels.empty()) return;
  TnxBaseTransactionLevel* enclosing = CurrentLevel->Enclosing;
  enclosing->Inner = nullptr;
  FInnerLevels.pop_back();
  CurrentLevel = enclosing;
}

void TnxBaseTransaction::AddPending(InxTransactionPending& pending) {
  if (std::find(FPending.begin(), FPending.end(), &pending) == FPending.end())
    FPending.push_back(&pending);
}

void TnxBaseTransaction::RemovePending(InxTransactionPending& pending) noexcept {
  std::erase(FPending, &pending);
}

void TnxBaseTransaction::WritePending() {
  while (!FPending.empty()) {
    InxTransactionPending* pending = FPending.back();
    FPending.pop_back();
    pending->WritePending(*this);
  }
}

void TnxBaseTransaction::DropPending() noexcept {
  while (!FPending.empty()) {
    InxTransactionPending* pending = FPending.back();
    FPending.pop_back();
    pending->DropPending(*this);
  }
}

TnxDeferredCount::~TnxDeferredCount() {
  if (TnxBaseTransaction* owner = FOwner.load(std::memory_order_relaxed)) {
    owner->RemovePending(*this);
    owner->MarkCorrupt();
  }
}

bool TnxDeferredCount::AddFirst(TnxBaseTransaction& transaction, int32_t change) {
  if (FOwner.load(std::memory_order_relaxed)) return false;
  transaction.AddPending(*this);
  FOwner.store(&transaction, std::memory_order_relaxed);
  FCount += uint32_t(change);
  return true;
}

void TnxDeferredCount::Write() {
  TnxBaseTransaction* owner = FOwner.load(std::memory_order_relaxed);
  if (!owner) return;
  // Taken off before the write, whose header access comes back here.
  const uint32_t count = std::exchange(FCount, 0);
  FOwner.store(nullptr, std::memory_order_relaxed);
  owner->RemovePending(*this);
  try {
    WriteChange(*owner, count);
  } catch (...) {
    owner->MarkCorrupt();
    throw;
  }
}

void TnxDeferredCount::WritePending(TnxBaseTransaction&) { Write(); }

void TnxDeferredCount::DropPending(TnxBaseTransaction&) noexcept {
  FOwner.store(nullptr, std::memory_order_relaxed);
  FCount = 0;
}

void TnxBaseTransaction::ForgetWriteHits() noexcept {
  if (WriteHitCount == 0) return;
  for (TWriteHit& hit : WriteHits)
    if (hit.Block) {
      hit.Block->PinCount.fetch_sub(1, std::memory_order_release);
      hit = {};
    }
  WriteHitCount = 0;
}

void TnxBaseTransaction::ForgetWriteHit(const TnxReadOnlyBlock& block) noexcept {
  const size_t set = WriteHitSet(&block.File, block.BlockNumber);
  for (size_t i = set; i < set + 2; ++i) {
    TWriteHit& hit = WriteHits[i];
    if (hit.Block != &block) continue;
    hit.Block->PinCount.fetch_sub(1, std::memory_order_release);
    hit = {};
    --WriteHitCount;
  }
}

// ---------------------------------------------------------------------------
// Private versions

namespace {

void AppendToLevel(TnxModifiedBlock& v, TnxBaseTransactionLevel& level) {
  v.Level = &level;
  v.LevelPrev = level.VersionsTail;
  v.LevelNext = nullptr;
  (level.VersionsTail ? level.VersionsTail->LevelNext : level.VersionsHead) = &v;
  level.VersionsTail = &v;
  ++level.VersionCount;
}

void RemoveFromLevel(TnxModifiedBlock& v) {
  TnxBaseTransactionLevel& level = *v.Level;
  (v.LevelPrev ? v.LevelPrev->LevelNext : level.VersionsHead) = v.LevelNext;
  (v.LevelNext ? v.LevelNext->LevelPrev : level.VersionsTail) = v.LevelPrev;
  v.LevelPrev = v.LevelNext = nullptr;
  --level.VersionCount;
}

void Put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Temporary files are dropped after a crash: nothing of theirs is taken
// back, and a journal naming them could not be applied.
bool Journaled(const TnxBaseFile& file) { return !file.IsInMemory() && !file.IsTemporary(); }

// A block the commit leaves empty (freed) is not written: the disk keeps
// its committed image, so a journal of it would only restore what is there.
// Under the buffer manager's padlock, at the top level.
bool JournaledBlock(const TnxReadOnlyBlock& block) {
  return Journaled(block.File) && !(block.Newest && block.Newest->Empty);
}

// A commit or rollback of a level: the write hits go when it starts and
// when it ends.
struct TWriteHitsForgotten {
  explicit TWriteHitsForgotten(TnxBaseTransaction& transaction) : Transaction(transaction) {
    Transaction.ForgetWriteHits();
  }
  ~TWriteHitsForgotten() { Transaction.ForgetWriteHits(); }
  TWriteHitsForgotten(const TWriteHitsForgotten&) = delete;
  TWriteHitsForgotten& operator=(const TWriteHitsForgotten&) = delete;
  TnxBaseTransaction& Transaction;
};

}  // namespace

void TnxBufferManager::CopyImage(const TnxCacheBlock& source, TnxBlockObject& target,
                                 uint8_t sizeCode) {
  auto copy = std::make_unique<TnxCacheBlock>(source.TempStorage, sizeCode);
  if (source.State == nxTierOut)
    source.TempStorage->ReadCopy(source.TempNumber, sizeCode, copy->Image);
  else
    std::memcpy(copy->Image, source.Image, nxBlockSizeOfCode(sizeCode));
  target.CacheBlock = std::move(copy);
  UpdateCacheState(target, true);
}

void TnxBufferManager::FreeVersion(TnxModifiedBlock* version) noexcept {
  RemoveFromLevel(*version);
  ForgetPolicy(*version);
  delete version;
}

void TnxBufferManager::BindFile(TnxBaseFile& file, TnxBaseTransaction& transaction) {
  if (file.OwningTransaction == &transaction) return;
  if (file.OwningTransaction)
    throw EnxServerException::CreateByCodeFmt(
        DBIERR_NOTSUPPORTED, "File \"%s\" is bound to another transaction", file.FileName);
  file.CheckCommitFailure();
  file.OwningTransaction = &transaction;
  file.BoundLevel = transaction.CurrentLevel;
  file.TransUsedBlockCount = file.UsedBlockCount;
  transaction.Files.push_back(&file);
}

void TnxBufferManager::DetachFile(TnxBaseFile& file) noexcept {
  if (TnxBaseTransaction* t = file.OwningTransaction) std::erase(t->Files, &file);
  file.OwningTransaction = nullptr;
  file.BoundLevel = nullptr;
  file.WithoutUndo = false;
}

void TnxBufferManager::ChangeWithoutUndo(TnxBaseFile& file, TnxBaseTransaction& transaction) {
  // A snapshot could still ask for an old image.
  if (!file.IsInMemoryWithoutSnapshots() || transaction.IsSnapshot() || transaction.IsNested())
    return;
  std::lock_guard lock(FPadlock);
  BindFile(file, transaction);
  file.WithoutUndo = true;
}

void TnxBufferManager::LeaveTransaction(TnxReadOnlyBlock& block) noexcept {
  TnxBaseTransaction* t = block.OwningTransaction;
  if (!t) return;
  (block.TransPrev ? block.TransPrev->TransNext : t->BlocksHead) = block.TransNext;
  (block.TransNext ? block.TransNext->TransPrev : t->BlocksTail) = block.TransPrev;
  block.TransPrev = block.TransNext = nullptr;
  --t->BlockCount;
  block.OwningTransaction = nullptr;
}

void TnxBufferManager::MakeVersion(TnxReadOnlyBlock& block, TnxBaseTransactionLevel& level,
                                   bool fresh) {
  auto version = std::make_unique<TnxModifiedBlock>(*this, block, level);
  TnxBaseFile& file = block.File;
  if (TnxModifiedBlock* older = block.Newest) {
    version->Empty = older->Empty || fresh;
    if (!version->Empty && older->CacheBlock)
      CopyImage(*older->CacheBlock, *version, file.BlockSizeCode);
    if (!older->CacheBlock) version->Empty = true;
  } else if (block.New) {
    version->Empty = true;
  } else if (file.OpenFlags == nxofTemporary ||
             (file.WithoutUndo && !fresh && level.GetDepth() == 0 &&
              block.PinCount.load(std::memory_order_seq_cst) == 0)) {
    // A temporary file keeps no undo copy, nor a change without undo
    // images: the image moves to the version.
    GetCommittedImage(block);
    version->CacheBlock = std::move(block.CacheBlock);
    UpdateCacheState(block, false);
    UpdateCacheState(*version, true);
  } else if (fresh) {
    // The caller writes the whole image: the committed one stays for the
    // journal and a rollback, neither read nor copied now.
    version->Empty = true;
  } else {
    GetCommittedImage(block);
    CopyImage(*block.CacheBlock, *version, file.BlockSizeCode);
  }
  version->Older = block.Newest;
  block.Newest = version.get();
  AppendToLevel(*version.release(), level);
}

uint8_t* TnxBufferManager::VersionImageForWrite(TnxModifiedBlock& version, TnxBlockSpan written) {
  if (version.Empty || !version.CacheBlock) {
    TnxBaseFile& file = version.Block.File;
    if (!file.TempStorage) file.TempStorage = FTempStorage.get();
    auto zeros = std::make_unique<TnxCacheBlock>(file.TempStorage, file.BlockSizeCode);
    const size_t size = file.BlockSize();
    // The span lies behind the block's number and stamp (its first 16
    // bytes) and inside the image; else the image is cleared whole.
    const size_t from = written.Offset, to = size_t(written.Offset) + written.Length;
    if (written.Length > 0 && from >= 16 && to <= size) {
      std::memset(zeros->Image, 0, from);
      std::memset(zeros->Image + to, 0, size - to);
    } else {
      std::memset(zeros->Image, 0, size);
    }
    version.CacheBlock = std::move(zeros);
    version.Empty = false;
  } else if (version.CacheBlock->State != nxTierMemory) {
    version.CacheBlock->MakeAddressable();
  }
  UpdateCacheState(version, true);
  return version.CacheBlock->Image;
}

TnxModifiedBlock& TnxBufferManager::MakeWritable(TnxReadOnlyBlock& block,
                                                 TnxBaseTransaction& transaction, bool fresh,
                                                 TnxBlockSpan written) {
  // Readers of the committed image take the padlock while a transaction
  // holds the block (a temporary file's image even moves to the version).
  block.Unpublish();
  if (block.OwningTransaction == &transaction && block.Newest) {
    if (block.Newest->Level->GetDepth() < transaction.CurrentLevel->GetDepth()) {
      MakeVersion(block, *transaction.CurrentLevel, fresh);
      // An empty version carries no stamp from the level below.
      if (fresh)
        Put64(VersionImageForWrite(*block.Newest, written) + 8, transaction.TransactionNumber);
    }
    return *block.Newest;
  }
  if (block.OwningTransaction)
    throw EnxServerException::CreateByCodeFmt(
        DBIERR_NOTSUPPORTED, "Block %d of \"%s\" is changed by another transaction",
        block.BlockNumber, block.File.FileName);
  // What the disk holds of it is about to change.
  if (FReadAhead) FReadAhead->Invalidate(block.File, block.BlockNumber);
  BindFile(block.File, transaction);
  MakeVersion(block, *transaction.CurrentLevel, fresh);
  block.OwningTransaction = &transaction;
  block.TransPrev = transaction.BlocksTail;
  (transaction.BlocksTail ? transaction.BlocksTail->TransNext : transaction.BlocksHead) = &block;
  transaction.BlocksTail = &block;
  ++transaction.BlockCount;
  Put64(VersionImageForWrite(*block.Newest, written) + 8, transaction.TransactionNumber);
  return *block.Newest;
}

uint8_t* TnxBufferManager::ImageSeenBy(TnxReadOnlyBlock& block, TnxBaseTransaction* transaction) {
  if (transaction && block.OwningTransaction == transaction && block.Newest) {
    TnxModifiedBlock& v = *block.Newest;
    if (v.Empty || !v.CacheBlock) return const_cast<uint8_t*>(nxSharedZeroBlock());
    if (v.CacheBlock->State != nxTierMemory) v.CacheBlock->MakeAddressable();
    UpdateCacheState(v, true);
    return v.CacheBlock->Image;
  }
  if (transaction && transaction->IsSnapshot()) {
    const size_t n = static_cast<size_t>(transaction->SnapshotNumber);
    if (n < block.SnapLinks.size() && block.SnapLinks[n] && block.SnapLinks[n]->Copy) {
      TnxBlockSnapShot& copy = *block.SnapLinks[n]->Copy;
      if (copy.CacheBlock->State != nxTierMemory) copy.CacheBlock->MakeAddressable();
      UpdateCacheState(copy, true);
      return copy.CacheBlock->Image;
    }
    TnxBaseFile& file = block.File;
    if (n >= file.SnapshotBits.size() * 8 || !nxBitArrayTestBit(file.SnapshotBits.data(), int32_t(n)))
      AddFileSnapshotLink(file, *transaction);
  }
  return GetCommittedImage(block);
}

const uint8_t* TnxBufferManager::JournalOldImage(TnxReadOnlyBlock& block) {
  std::lock_guard lock(FPadlock);
  return block.New ? nullptr : GetCommittedImage(block);
}

const uint8_t* TnxBufferManager::JournalNewImage(TnxReadOnlyBlock& block) {
  std::lock_guard lock(FPadlock);
  return ImageSeenBy(block, block.OwningTransaction);
}

uint8_t* TnxBufferManager::FetchForWrite(TnxBaseFile& file, TnxBaseTransaction* transaction,
                                         TnxReleaseRecord& release, uint32_t blockNumber,
                                         bool isNew, TnxBlockSpan written) {
  std::lock_guard lock(FPadlock);
  return FetchForWriteHeld(file, transaction, release, blockNumber, isNew, written);
}

uint8_t* TnxBufferManager::FetchForWriteHeld(TnxBaseFile& file, TnxBaseTransaction* transaction,
                                             TnxReleaseRecord& release, uint32_t blockNumber,
                                             bool isNew, TnxBlockSpan written) {
  if (!transaction)
    throw EnxServerException::CreateByCodeMsg(DBIERR_NOTSUPPORTED,
                                              "A block is changed only inside a transaction");
  if (file.CommitFailed()) file.RaiseCommitFailure();
  file.NoteImageChange();
  TnxReadOnlyBlock* block = FindBlock(file, blockNumber);
  if (!block) {
    TrimCacheHeld(false);
    block = AddBlock(file, blockNumber);
    if (isNew) block->New = true;
  }
  const TnxModifiedBlock* before = block->Newest;
  TnxModifiedBlock& version = MakeWritable(*block, *transaction, isNew, written);
  uint8_t* image = VersionImageForWrite(version);
  if (isNew && &version == before) {
    // A version this level already had (a block freed and handed out
    // again): cleared like a new one, its stamp kept.
    std::memset(image, 0, 8);
    std::memset(image + 16, 0, file.BlockSize() - 16);
  }
  block->PinCount.fetch_add(1, std::memory_order_acquire);
  release.Block = block;
  if (!transaction->IsSnapshot()) AddWriteHit(*transaction, *block, image);
  TrimCacheHeld(false);
  return image;
}

void TnxBufferManager::AddWriteHit(TnxBaseTransaction& transaction, TnxReadOnlyBlock& block,
                                   uint8_t* image) noexcept {
  TnxBaseTransaction::TWriteHit* set =
      &transaction.WriteHits[TnxBaseTransaction::WriteHitSet(&block.File, block.BlockNumber)];
  TnxBaseTransaction::TWriteHit& newest = set[0];
  TnxBaseTransaction::TWriteHit& older = set[1];
  if (newest.Block == &block) {
    newest.Image = image;
    return;
  }
  if (older.Block == &block) {
    older.Image = image;
    std::swap(newest, older);
    return;
  }
  // The older of the set goes, the newest becomes the older.
  if (older.Block) {
    older.Block->PinCount.fetch_sub(1, std::memory_order_release);
    --transaction.WriteHitCount;
  }
  older = newest;
  block.PinCount.fetch_add(1, std::memory_order_acquire);
  ++transaction.WriteHitCount;
  newest = {&block.File, &block, image, block.BlockNumber};
}

uint8_t* TnxBufferManager::NewBlock(TnxBaseFile& file, TnxBaseTransaction* transaction,
                                    TnxReleaseRecord& release, uint32_t blockNumber,
                                    TnxBlockSpan written) {
  return FetchForWrite(file, transaction, release, blockNumber, true, written);
}

uint8_t* TnxBufferManager::ModifyCachedBlock(TnxBaseFile& file, uint32_t blockNumber,
                                             TnxBaseTransaction* transaction) {
  std::lock_guard lock(FPadlock);
  if (file.CommitFailed()) file.RaiseCommitFailure();
  file.NoteImageChange();
  TnxReadOnlyBlock* block = FindBlock(file, blockNumber);
  if (!block || !transaction) return nullptr;
  // The image has no pin of its own: only the caller's earlier fetch keeps
  // it in place.
  assert(block->PinCount.load() > 0 && "ModifyCachedBlock on a block that is not pinned");
  return VersionImageForWrite(MakeWritable(*block, *transaction));
}

void TnxBufferManager::DiscardBlockContent(TnxBaseFile& file, uint32_t blockNumber,
                                           TnxBaseTransaction* transaction) {
  std::lock_guard lock(FPadlock);
  if (file.CommitFailed()) file.RaiseCommitFailure();
  file.NoteImageChange();
  TnxReadOnlyBlock* block = FindBlock(file, blockNumber);
  if (!block || !transaction) return;
  if (block->OwningTransaction) block->OwningTransaction->ForgetWriteHit(*block);
  TnxModifiedBlock& version = MakeWritable(*block, *transaction);
  version.Empty = true;
  version.CacheBlock.reset();
  UpdateCacheState(version, false);
}

// ---------------------------------------------------------------------------
// Commit

bool TnxBufferManager::CommitVersion(TnxReadOnlyBlock& block, bool force, bool keepPinnedCopy) {
  TnxModifiedBlock* v = block.Newest;
  TnxBaseTransaction& t = *block.OwningTransaction;
  TnxBaseTransactionLevel* current = t.CurrentLevel;
  if (!force && v->Level != current) return false;
  TnxBaseTransactionLevel* enclosing = v->Level->Enclosing;
  if (v->Older || v->Level->GetDepth() > 0) {
    if (v->Older && v->Older->Level == enclosing) {
      // The enclosing level's version takes over the newer image.
      TnxModifiedBlock* older = v->Older;
      older->CacheBlock = std::move(v->CacheBlock);
      older->Empty = v->Empty;
      block.Newest = older;
      FreeVersion(v);
      UpdateCacheState(*older, false);
    } else if (enclosing) {
      RemoveFromLevel(*v);
      AppendToLevel(*v, *enclosing);
    }
    return false;
  }
  // Top level: snapshots that may still read the old image keep it, then
  // the version becomes the committed image.
  TnxBaseFile& file = block.File;
  block.Unpublish();
  SnapshotBeforeCommit(block);
  const bool pinned = block.PinCount.load(std::memory_order_seq_cst) > 0;
  const bool copied = keepPinnedCopy && pinned;
  // A reader still holding the old image keeps it until its pin goes.
  if (!copied && pinned && block.CacheBlock) {
    block.Retired.push_back(std::move(block.CacheBlock));
    UpdateCacheState(block, false);
  }
  if (copied) {
    if (v->CacheBlock && !v->Empty) {
      CopyImage(*v->CacheBlock, block, file.BlockSizeCode);
    } else {
      block.CacheBlock.reset();
      UpdateCacheState(block, false);
    }
  } else {
    block.CacheBlock = v->Empty ? nullptr : std::move(v->CacheBlock);
    UpdateCacheState(block, false);
  }
  const bool wasEmpty = v->Empty;
  if (!block.CacheBlock) {
    block.New = true;
  } else if (block.CacheBlock->State == nxTierMemory && file.HeaderAccessFactory) {
    file.HeaderAccessFactory->VerifyLoadedBlock(block.CacheBlock->Image, block.BlockNumber);
  }
  if (!file.IsInMemory()) file.QueueBlockWrite(block);
  if (!copied) {
    block.Newest = nullptr;
    FreeVersion(v);
    LeaveTransaction(block);
  }
  if (!wasEmpty) block.New = false;
  if (block.BlockNumber == 0 && block.CacheBlock && file.HeaderAccessFactory) {
    file.UsedBlockCount = file.HeaderAccessFactory->GetNextBlockNumber(block.CacheBlock->Image);
    file.HeaderCommitted(block.CacheBlock->Image);
  }
  return true;
}

bool TnxBufferManager::CommitTouchesDisk(const TnxBaseTransaction& transaction) {
  for (const TnxBaseFile* file : transaction.Files)
    if (Journaled(*file)) return true;
  for (const TnxReadOnlyBlock* b = transaction.BlocksHead; b; b = b->TransNext)
    if (Journaled(b->File)) return true;
  return false;
}

void TnxBufferManager::CommitTransaction(TnxBaseTransaction* transaction, TnxFlushList* flushList,
                                         bool keepBound) {
  if (!transaction) return;
  // Before anything of the commit: what was held back joins the blocks.
  if (transaction->HasPending()) transaction->WritePending();
  // A top-level commit's journal copies the images under the padlock and is
  // written after it, so that other sessions' block reads do not wait for
  // the disk. Nothing else of the commit happens in between: its blocks
  // are its own until their versions move, and the journal must be whole
  // before they do (a failure here leaves the transaction as it was).
  bool journaled = false;
  if (transaction->Journal && transaction->CurrentLevel->GetDepth() == 0) {
    std::unique_lock lock(FPadlock);
    size_t blocks = 0, bytes = 0;
    for (const TnxReadOnlyBlock* b = transaction->BlocksHead; b; b = b->TransNext)
      if (JournaledBlock(*b)) {
        ++blocks;
        bytes += b->File.BlockSize();
      }
    if (blocks > 0 && transaction->Journal->CopyImages(blocks, bytes)) {
      TnxBaseJournalEngine& journal = *transaction->Journal;
      journal.BeginJournal(*transaction);
      for (TnxReadOnlyBlock* b = transaction->BlocksHead; b; b = b->TransNext)
        if (JournaledBlock(*b)) journal.JournalBlock(*b);
      lock.unlock();
      journal.EndJournal();
      journaled = true;
    }
  }
  std::lock_guard lock(FPadlock);
  // Before the versions move, and again after the header fetches below.
  const TWriteHitsForgotten forgotten(*transaction);
  NoteImageChanges(*transaction, false);
  TnxBaseTransactionLevel& level = *transaction->CurrentLevel;
  ++transaction->LevelRollbacks;
  if (level.GetDepth() > 0) {
    if (keepBound) return;
    ++TransactionCounters[1];
    while (TnxModifiedBlock* v = level.VersionsHead) {
      // Folding moves or frees the head, so the loop always advances.
      CommitVersion(v->Block, false, false);
    }
    for (TnxBaseFile* file : transaction->Files)
      if (file->BoundLevel == &level) file->BoundLevel = level.Enclosing;
    TrimCache(true);
    return;
  }
  ++TransactionCounters[0];
  // A snapshot that has read one of the files sees the others as of before
  // this commit too.
  if (FSnapshotCount > 0 && transaction->Files.size() > 1) {
    std::vector<uint8_t> all;
    for (const TnxBaseFile* file : transaction->Files) {
      if (all.size() < file->SnapshotBits.size()) all.resize(file->SnapshotBits.size());
      for (size_t i = 0; i < file->SnapshotBits.size(); ++i) all[i] |= file->SnapshotBits[i];
    }
    for (TnxBaseFile* file : transaction->Files)
      for (int32_t n = 0; n < int32_t(all.size() * 8); ++n)
        if (nxBitArrayTestBit(all.data(), n) &&
            (size_t(n) >= file->SnapshotBits.size() * 8 ||
             !nxBitArrayTestBit(file->SnapshotBits.data(), n)) &&
            FSnapshots[size_t(n)])
          AddFileSnapshotLink(*file, *FSnapshots[size_t(n)]);
  }
  // A commit that changes no lasting file (temporary tables only) has
  // nothing to take back after a crash: no journal, and none of its syncs.
  if (!journaled && transaction->Journal && CommitTouchesDisk(*transaction)) {
    TnxBaseJournalEngine& journal = *transaction->Journal;
    journal.BeginJournal(*transaction);
    for (TnxReadOnlyBlock* b = transaction->BlocksHead; b; b = b->TransNext)
      if (JournaledBlock(*b)) journal.JournalBlock(*b);
    journal.EndJournal();
  }
  TnxFlushList local;
  TnxFlushList& list = flushList ? *flushList : local;
  for (TnxReadOnlyBlock* b = transaction->BlocksHead; b;) {
    TnxReadOnlyBlock* next = b->TransNext;
    const bool wasNew = b->New;
    CommitVersion(*b, false, keepBound);
    if (wasNew && b->File.IsInMemory() && !b->Newest) b->TryEvict();
    b = next;
  }
  list.Journal = std::move(transaction->Journal);
  list.Prepare(*transaction, keepBound);
  if (!flushList) list.FlushFiles(false);
  TrimCache(true);
}

void TnxBufferManager::NoteImageChanges(TnxBaseTransaction& transaction, bool rollback) noexcept {
  // A block's run of neighbours mostly shares its file: each run moves the
  // file's counters once.
  TnxBaseFile* noted = nullptr;
  const auto note = [&noted, rollback](TnxBaseFile& file) {
    if (&file == noted) return;
    noted = &file;
    file.NoteImageChange();
    if (rollback) file.Rollbacks.fetch_add(1, std::memory_order_release);
  };
  for (TnxBaseFile* file : transaction.Files) note(*file);
  const TnxBaseTransactionLevel& level = *transaction.CurrentLevel;
  if (level.GetDepth() > 0) {
    // A nested level's end changes the images of its own versions only:
    // walking every block of the transaction would make a long
    // transaction's nested levels cost in proportion to all it changed.
    for (TnxModifiedBlock* v = level.VersionsHead; v; v = v->LevelNext) note(v->Block.File);
    return;
  }
  for (TnxReadOnlyBlock* b = transaction.BlocksHead; b; b = b->TransNext) note(b->File);
}

// ---------------------------------------------------------------------------
// Rollback

void TnxBufferManager::DiscardNewest(TnxReadOnlyBlock& block) {
  TnxModifiedBlock* v = block.Newest;
  block.Newest = v->Older;
  FreeVersion(v);
  if (block.Newest) {
    // Block 0 of a writer: its used block count is the remaining version's.
    if (block.BlockNumber == 0 && !block.Newest->Empty && block.Newest->CacheBlock &&
        block.Newest->CacheBlock->State == nxTierMemory && block.File.HeaderAccessFactory &&
        !block.OwningTransaction->IsSnapshot())
      block.File.TransUsedBlockCount =
          block.File.HeaderAccessFactory->GetNextBlockNumber(block.Newest->CacheBlock->Image);
    return;
  }
  LeaveTransaction(block);
  // A block a reader still holds pinned stays (without content) until the
  // file goes.
  if (block.New && block.PinCount.load(std::memory_order_acquire) == 0) RemoveBlock(&block);
}

void TnxBufferManager::RollbackTransaction(TnxBaseTransaction* transaction) {
  if (!transaction) return;
  transaction->DropPending();
  std::lock_guard lock(FPadlock);
  const TWriteHitsForgotten forgotten(*transaction);
  NoteImageChanges(*transaction, true);
  TnxBaseTransactionLevel& level = *transaction->CurrentLevel;
  ++transaction->LevelRollbacks;
  if (level.GetDepth() > 0) {
    ++TransactionCounters[3];
    while (TnxModifiedBlock* v = level.VersionsTail) DiscardNewest(v->Block);
    for (TnxBaseFile* file : std::vector<TnxBaseFile*>(transaction->Files))
      if (file->BoundLevel == &level) DetachFile(*file);
    return;
  }
  ++TransactionCounters[2];
  transaction->Journal.reset();
  while (TnxReadOnlyBlock* b = transaction->BlocksHead) {
    // The last version takes the block out of the list (a new block is
    // freed with it).
    for (bool last = false; !last;) {
      last = b->Newest->Older == nullptr;
      DiscardNewest(*b);
    }
  }
  for (TnxBaseFile* file : std::vector<TnxBaseFile*>(transaction->Files)) {
    // Images of it went with the versions just freed.
    if (file->WithoutUndo) file->MarkImagesLost();
    DetachFile(*file);
  }
  TrimCache(true);
}

// ---------------------------------------------------------------------------
// Flush list

void TnxFlushList::Prepare(TnxBaseTransaction& transaction, bool keepBound) {
  TnxBufferManager& bm = transaction.BufferManager;
  TransactionNumber = transaction.TransactionNumber;
  try {
    for (TnxBaseFile* file : transaction.Files) {
      if (file->IsInMemory()) continue;
      TnxReadOnlyBlock* header = bm.FindBlock(*file, 0);
      uint64_t stamped = 0;
      if (header && header->OwningTransaction) {
        stamped = header->OwningTransaction->TransactionNumber;
      } else if (header && header->CacheBlock && header->CacheBlock->State == nxTierMemory) {
        std::memcpy(&stamped, header->CacheBlock->Image + 8, 8);
      }
      if (!header || stamped < TransactionNumber) {
        // Every touched file records the commit in its header.
        TnxReleaseRecord release;
        uint8_t* image = bm.FetchForWrite(*file, &transaction, release, 0, false);
        release.Release(image);
        // Committed unpinned, as every other block of the commit.
        transaction.ForgetWriteHits();
        bm.CommitVersion(*bm.FindBlock(*file, 0), true, false);
      }
      file->GrowForQueuedBlocks();
      Files.push_back(file);
    }
  } catch (...) {
    for (TnxBaseFile* file : transaction.Files) file->ReleaseWrittenBlocks();
    Files.clear();
    throw;
  }
  if (!keepBound)
    for (TnxBaseFile* file : std::vector<TnxBaseFile*>(transaction.Files)) bm.DetachFile(*file);
}

void TnxFlushList::FlushFiles(bool flushNow) {
  for (TnxBaseFile* file : Files) {
    try {
      file->WriteQueuedBlocks(flushNow || (Journal && Journal->IsDurable()));
    } catch (const EnxBaseException& e) {
      // Every file of the commit fails with it, written or not: the kept
      // journal takes them all back when their table opens again, and until
      // then no reader may see what the disk does not hold.
      for (TnxBaseFile* f : Files) f->MarkCommitFailed(e);
      // The complete journal stays for recovery.
      if (Journal) Journal->Keep();
      Journal.reset();
      throw;
    }
  }
  if (Journal) Journal->Finish();
  Journal.reset();
}

// ---------------------------------------------------------------------------
// Snapshots

TnxBlockSnapShot::TnxBlockSnapShot(TnxBufferManager& bufferManager, TnxReadOnlyBlock& block)
    : TnxBlockObject(bufferManager), Block(&block) {
  if (block.File.SharedSnapshotCounter) ++*block.File.SharedSnapshotCounter;
}

TnxBlockSnapShot::~TnxBlockSnapShot() {
  if (Block && Block->File.SharedSnapshotCounter) --*Block->File.SharedSnapshotCounter;
}

int TnxBlockSnapShot::TryEvict() {
  if (Block && Block->PinCount.load(std::memory_order_acquire) > 0) return 0;
  return BufferManager.Demote(*this) ? 1 : 0;
}

void TnxBufferManager::RegisterSnapshot(TnxBaseTransaction& transaction) {
  std::lock_guard lock(FPadlock);
  ++FSnapshotCount;
  int32_t number;
  if (size_t(FSnapshotCount) > FSnapshotBits.size() * 8) {
    FSnapshotBits.push_back(0);
    number = int32_t(FSnapshotBits.size() - 1) * 8;
  } else {
    number = nxBitArrayFindFirstClear(FSnapshotBits.data(), int32_t(FSnapshotBits.size() * 8));
  }
  nxBitArraySetBit(FSnapshotBits.data(), number);
  if (FSnapshots.size() <= size_t(number)) FSnapshots.resize(size_t(number) + 1, nullptr);
  FSnapshots[size_t(number)] = &transaction;
  transaction.SnapshotNumber = number;
}

void TnxBufferManager::UnregisterSnapshot(TnxBaseTransaction& transaction) {
  std::lock_guard lock(FPadlock);
  const int32_t number = transaction.SnapshotNumber;
  if (number < 0 || size_t(number) >= FSnapshots.size()) return;
  FSnapshots[size_t(number)] = nullptr;
  nxBitArrayClearBit(FSnapshotBits.data(), number);
  --FSnapshotCount;
  while (!FSnapshotBits.empty() && FSnapshotBits.back() == 0) FSnapshotBits.pop_back();
  transaction.SnapshotNumber = -1;
}

void TnxBufferManager::AddFileSnapshotLink(TnxBaseFile& file, TnxBaseTransaction& transaction) {
  auto link = std::make_unique<TnxFileSnapShotLink>();
  link->File = &file;
  link->CounterValue = ++file.ChangeCounter;
  link->UsedBlocks = file.UsedBlockCount;
  link->Transaction = &transaction;
  const size_t n = size_t(transaction.SnapshotNumber);
  if (file.SnapshotBits.size() * 8 <= n) file.SnapshotBits.resize(n / 8 + 1, 0);
  nxBitArraySetBit(file.SnapshotBits.data(), int32_t(n));
  file.SnapLinks.push_back(link.get());
  transaction.FileLinks.push_back(std::move(link));
}

void TnxBufferManager::SnapshotBeforeCommit(TnxReadOnlyBlock& block) {
  TnxBaseFile& file = block.File;
  if (block.New || file.IsInMemoryWithoutSnapshots()) return;
  if (file.ChangeCounter <= block.ChangeCounterSeen) return;
  TnxBlockSnapShot* copy = nullptr;
  // Links newest first: those made after the block's last commit belong to
  // snapshots that may still read the old image.
  for (auto it = file.SnapLinks.rbegin(); it != file.SnapLinks.rend(); ++it) {
    TnxFileSnapShotLink& link = **it;
    if (link.CounterValue <= block.ChangeCounterSeen) break;
    TnxBaseTransaction& t = *link.Transaction;
    const size_t n = size_t(t.SnapshotNumber);
    if (n < block.SnapLinks.size() && block.SnapLinks[n]) continue;  // keeps its older copy
    if (!copy) {
      GetCommittedImage(block);
      copy = new TnxBlockSnapShot(*this, block);
      copy->CacheBlock = std::move(block.CacheBlock);
      UpdateCacheState(block, false);
      UpdateCacheState(*copy, true);
    }
    auto blockLink = std::make_unique<TnxBlockSnapShotLink>();
    blockLink->Copy = copy;
    blockLink->Block = &block;
    blockLink->Transaction = &t;
    ++copy->LinkCount;
    if (block.SnapLinks.size() <= n) block.SnapLinks.resize(n + 1, nullptr);
    block.SnapLinks[n] = blockLink.get();
    t.BlockLinks.push_back(std::move(blockLink));
  }
  block.ChangeCounterSeen = file.ChangeCounter;
}

void TnxBufferManager::FreeRetired(TnxReadOnlyBlock& block) noexcept {
  if (!block.Retired.empty() && block.PinCount.load(std::memory_order_acquire) == 0)
    block.Retired.clear();
}

void TnxBufferManager::DropBlockLinks(TnxReadOnlyBlock& block) noexcept {
  for (TnxBlockSnapShotLink* link : block.SnapLinks) {
    if (!link) continue;
    if (TnxBlockSnapShot* copy = link->Copy; copy && --copy->LinkCount == 0) {
      ForgetPolicy(*copy);
      delete copy;
    }
    link->Copy = nullptr;
    link->Block = nullptr;
  }
  block.SnapLinks.clear();
  block.Retired.clear();
}

void TnxBufferManager::ReleaseSnapshotLinks(TnxBaseTransaction& transaction) {
  std::lock_guard lock(FPadlock);
  const size_t n = size_t(transaction.SnapshotNumber);
  for (auto& link : transaction.BlockLinks) {
    if (link->Block && n < link->Block->SnapLinks.size()) link->Block->SnapLinks[n] = nullptr;
    if (TnxBlockSnapShot* copy = link->Copy; copy && --copy->LinkCount == 0) {
      ForgetPolicy(*copy);
      delete copy;
    }
  }
  transaction.BlockLinks.clear();
  for (auto& link : transaction.FileLinks) {
    TnxBaseFile* file = link->File;
    if (!file) continue;
    std::erase(file->SnapLinks, link.get());
    ++file->ChangeCounter;
    if (n < file->SnapshotBits.size() * 8) nxBitArrayClearBit(file->SnapshotBits.data(), int32_t(n));
  }
  transaction.FileLinks.clear();
}

// ---------------------------------------------------------------------------
// Eviction of private versions

int TnxModifiedBlock::TryEvict() {
  if (Block.PinCount.load(std::memory_order_acquire) > 0) return 0;
  if (CacheBlock && Block.Newest == this && Block.File.OpenFlags == nxofTemporary &&
      Level->GetDepth() > 0)
    Level->Transaction.CommitPending = true;
  return BufferManager.Demote(*this) ? 1 : 0;
}

}  // namespace nx
