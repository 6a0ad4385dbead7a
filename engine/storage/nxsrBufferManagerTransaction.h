// Storage transactions: nested levels whose changed blocks are private
// versions, so readers outside keep the committed image and a level can be
// rolled back on its own; the top-level commit journals, makes the versions
// committed, stamps each touched file's header and writes the blocks in
// block order (flushed at once with a journal, by the flush thread
// otherwise).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nxllBdeStrings.h"
#include "nxsrBufferManager.h"

namespace nx {

class TnxBaseTransaction;
class TnxBaseTransactionLevel;

// The session that owns a transaction, as the lock-conflict report asks
// it (the server's session implements it).
class InxTransactionSession {
public:
  virtual void GetSessionInfo(TStringList& lines) = 0;

protected:
  ~InxTransactionSession() = default;
};

// The journal of a transaction (journal files and recovery come with their
// own unit). Destroying one deletes an unfinished journal file, unless it
// was kept.
class TnxBaseJournalEngine : public TnxObject {
public:
  virtual void BeginJournal(TnxBaseTransaction& transaction) = 0;
  // The block's committed (old) image and its newest private version
  // (new image).
  virtual void JournalBlock(TnxReadOnlyBlock& block) = 0;
  virtual void EndJournal() = 0;
  // Asked before BeginJournal: whether the journal copies each image as it
  // is journaled (of Blocks blocks of Bytes together), so that EndJournal,
  // which writes it, may run after the buffer manager's padlock is left.
  // A journal that keeps pointers to the images answers false.
  virtual bool CopyImages(size_t blocks, size_t bytes) {
    (void)blocks;
    (void)bytes;
    return false;
  }
  // After the table files are written and flushed: the journal file goes,
  // durably, or the commit fails (a journal left behind would be replayed
  // over it).
  virtual void Finish() {}
  // A commit that failed after the journal was complete: the journal file
  // stays for recovery.
  virtual void Keep() = 0;

  // A journal that is not durable is written and deleted without a single
  // sync, and the tables it covers are flushed later: it takes an
  // interrupted commit back after the process dies, not after a power cut.
  bool IsDurable() const noexcept { return FDurable; }
  void SetDurable(bool durable) noexcept { FDurable = durable; }

private:
  bool FDurable = true;
};

// One private version of one block in one level.
class TnxModifiedBlock : public TnxBlockObject {
public:
  TnxModifiedBlock(TnxBufferManager& bufferManager, TnxReadOnlyBlock& block,
                   TnxBaseTransactionLevel& level)
      : TnxBlockObject(bufferManager), Block(block), Level(&level) {}

  int TryEvict() override;
  TnxBaseFile* BlockFile() const noexcept override { return &Block.File; }

  TnxModifiedBlock* LevelPrev = nullptr;
  TnxModifiedBlock* LevelNext = nullptr;
  TnxReadOnlyBlock& Block;
  TnxModifiedBlock* Older = nullptr;
  TnxBaseTransactionLevel* Level;
  // No content yet, or freed: its image is all zeros until written.
  bool Empty = false;
};

// A committed image replaced while snapshot transactions could still read
// it; freed when the last link goes.
class TnxBlockSnapShot : public TnxBlockObject {
public:
  TnxBlockSnapShot(TnxBufferManager& bufferManager, TnxReadOnlyBlock& block);
  ~TnxBlockSnapShot() override;
  int TryEvict() override;
  TnxBaseFile* BlockFile() const noexcept override { return Block ? &Block->File : nullptr; }

  int32_t LinkCount = 0;
  TnxReadOnlyBlock* Block;
};

// A snapshot transaction's view of one replaced block.
class TnxBlockSnapShotLink : public TnxObject {
public:
  TnxBlockSnapShot* Copy = nullptr;
  TnxReadOnlyBlock* Block = nullptr;  // nil once the block left the cache
  TnxBaseTransaction* Transaction = nullptr;
};

// A snapshot transaction's view of one file: the used block count and
// change counter when it first read the file.
struct TnxFileSnapShotLink {
  TnxBaseFile* File = nullptr;  // nil once the file was released
  uint32_t CounterValue = 0;
  uint32_t UsedBlocks = 0;
  TnxBaseTransaction* Transaction = nullptr;
};

inline constexpr uint8_t nxtlCorrupt = 1;
inline constexpr uint8_t nxtlDeadlocked = 2;
inline constexpr uint8_t nxtlNoNewLevels = 4;

// Changes an engine holds back in memory for a transaction (gathered
// full-text postings): written before the transaction's blocks commit or a
// new level starts, dropped when the level rolls back. Either takes the
// object off the transaction's list.
class InxTransactionPending {
public:
  virtual void WritePending(TnxBaseTransaction& transaction) = 0;
  virtual void DropPending(TnxBaseTransaction& transaction) noexcept = 0;

protected:
  ~InxTransactionPending() = default;
};

// A count in a header that one transaction changed without opening the
// header: the change waits here and goes in when anything opens the header
// for that transaction, when it starts a level or commits; a rollback of
// its level drops it with the changes it counted. One transaction at a
// time (changes run under the table's write lock); another finds Add
// refused.
class TnxDeferredCount : public InxTransactionPending {
public:
  TnxDeferredCount() noexcept = default;
  // The engine writes its count before it goes; one still waiting here is
  // lost, and the changes without it must not commit.
  ~TnxDeferredCount();
  TnxDeferredCount(const TnxDeferredCount&) = delete;
  TnxDeferredCount& operator=(const TnxDeferredCount&) = delete;

  // False, nothing counted, while another transaction's count waits.
  // Inline for the transaction whose count waits already: asked for every
  // change a run takes without the header.
  bool Add(TnxBaseTransaction& transaction, int32_t change) {
    if (FOwner.load(std::memory_order_relaxed) != &transaction) return AddFirst(transaction, change);
    FCount += uint32_t(change);
    return true;
  }
  void WriteFor(const TnxBaseTransaction* transaction) {
    if (transaction && FOwner.load(std::memory_order_relaxed) == transaction) [[unlikely]]
      Write();
  }
  // Whichever transaction's count waits. A failed write leaves that
  // transaction unable to commit.
  void Write();
  void WritePending(TnxBaseTransaction& transaction) override;
  void DropPending(TnxBaseTransaction& transaction) noexcept override;

protected:
  // Adds Change (modulo 2^32) to the count in the header, opened for the
  // owner.
  virtual void WriteChange(TnxBaseTransaction& owner, uint32_t change) = 0;

private:
  // Add for a transaction whose count is not waiting yet.
  bool AddFirst(TnxBaseTransaction& transaction, int32_t change);

  std::atomic<TnxBaseTransaction*> FOwner{nullptr};
  // Modulo 2^32, as the header adds it: a net decrease wraps.
  uint32_t FCount = 0;
};

class TnxBaseTransactionLevel : public TnxObject {
public:
  TnxBaseTransactionLevel(TnxBaseTransaction& transaction, TnxBaseTransactionLevel* enclosing);

  int32_t GetDepth() const noexcept { return LevelNumber + ExtraNesting; }
  // Marks this level and every inner one.
  void MarkCorrupt() noexcept;
  void MarkDeadlocked() noexcept;
  // False while extra nesting is left (one is taken off); true when the
  // level itself ends.
  bool DecNestingCount() noexcept;
  void BeginUse() noexcept { ++InUse; }
  void EndUse() noexcept { --InUse; }

  TnxBaseTransactionLevel* Enclosing;
  TnxBaseTransactionLevel* Inner = nullptr;
  const int32_t LevelNumber;
  TnxBaseTransaction& Transaction;
  TnxModifiedBlock* VersionsHead = nullptr;
  TnxModifiedBlock* VersionsTail = nullptr;
  int32_t VersionCount = 0;
  uint32_t InUse = 0;
  uint8_t StateFlags = 0;
  int32_t ExtraNesting = 0;
};

class TnxBaseTransaction : public TnxObject {
public:
  TnxBaseTransaction(TnxBufferManager& bufferManager, bool snapshot,
                     InxTransactionSession* session);
  // Rolls back whatever the caller neither committed nor rolled back.
  ~TnxBaseTransaction() override;

  virtual std::unique_ptr<TnxBaseTransactionLevel> CreateLevel(TnxBaseTransactionLevel* enclosing);
  virtual void MarkFailed() noexcept { Failed = true; }
  TnxBaseTransactionLevel& StartLevel();
  // Pops the current level after its nested commit or rollback (or ends
  // one extra nesting of a frozen level).
  void EndLevel();
  virtual void Commit() = 0;
  virtual void Rollback() = 0;

  bool IsNested() const noexcept { return CurrentLevel->GetDepth() > 0; }
  bool IsCurrentLevelInUse() const noexcept {
    return CurrentLevel->InUse != 0 && CurrentLevel->ExtraNesting == 0;
  }
  // 15443 failed or corrupt, 10255 deadlocked, else 0. Inline: every
  // write asks, mostly more than once.
  int32_t GetCommitError() const noexcept {
    if (Failed) return nxeTransactionCorrupt;
    const uint8_t flags = CurrentLevel->StateFlags;
    if (flags & nxtlDeadlocked) return DBIERR_DEADLOCK;
    if (flags & nxtlCorrupt) return nxeTransactionCorrupt;
    return 0;
  }
  void MarkCorrupt() noexcept { CurrentLevel->MarkCorrupt(); }
  void FreezeNesting() noexcept { CurrentLevel->StateFlags |= nxtlNoNewLevels; }
  bool IsSnapshot() const noexcept { return (State & 2) != 0; }

  // Held-back changes, written or dropped each in its turn: a failed write
  // passes on, the rest staying listed.
  void AddPending(InxTransactionPending& pending);
  void RemovePending(InxTransactionPending& pending) noexcept;
  void WritePending();
  void DropPending() noexcept;
  bool HasPending() const noexcept { return !FPending.empty(); }

  TnxBufferManager& BufferManager;
  InxTransactionSession* Session;
  bool Failed = false;
  uint8_t State = 0;
  uint64_t TransactionNumber = 0;
  // Raised by every rollback of a level: what an engine cached from the
  // blocks under an earlier count may name blocks that are gone.
  uint32_t LevelRollbacks = 0;
  std::unique_ptr<TnxBaseJournalEngine> Journal;
  int32_t SnapshotNumber = -1;
  TnxBaseTransactionLevel* CurrentLevel = nullptr;
  // Committed blocks it holds private versions of, in the order first
  // changed.
  TnxReadOnlyBlock* BlocksHead = nullptr;
  TnxReadOnlyBlock* BlocksTail = nullptr;
  int32_t BlockCount = 0;
  // Files bound to it.
  std::vector<TnxBaseFile*> Files;
  bool CommitPending = false;
  // Owned here; blocks and files point at them.
  std::vector<std::unique_ptr<TnxBlockSnapShotLink>> BlockLinks;
  std::vector<std::unique_ptr<TnxFileSnapShotLink>> FileLinks;

  // Blocks changed at the current level, kept pinned with their private
  // image so that reading or changing one again (a data block filling up,
  // a header, the leaf appended to, the root) takes neither the padlock nor
  // the cache's bookkeeping: two slots per set of block numbers, the newest
  // first, a newcomer pushing out the older. The buffer manager fills the
  // slots and empties them before anything could move those images: a
  // level started, committed or rolled back, a version discarded, a block
  // or file dropped. A transaction is used by one thread at a time.
  struct TWriteHit {
    const TnxBaseFile* File = nullptr;
    TnxReadOnlyBlock* Block = nullptr;
    uint8_t* Image = nullptr;
    uint32_t Number = 0;
  };
  static constexpr size_t kWriteHitSets = 16;
  static constexpr size_t kWriteHits = 2 * kWriteHitSets;
  // The first of the set's two slots.
  static size_t WriteHitSet(const TnxBaseFile* file, uint32_t number) noexcept {
    return 2 * ((number ^ uint32_t(reinterpret_cast<uintptr_t>(file) >> 8)) & (kWriteHitSets - 1));
  }
  std::array<TWriteHit, kWriteHits> WriteHits{};
  uint32_t WriteHitCount = 0;  // slots in use
  // Unpins them all / the one of block.
  void ForgetWriteHits() noexcept;
  void ForgetWriteHit(const TnxReadOnlyBlock& block) noexcept;

  // The blocks readers kept for it (TnxKeptBlock::Renew lists them),
  // unpinned when it ends. Used by the transaction's own thread.
  mutable TnxKeptBlockList KeptBlocks;
  void ReleaseKeptBlocks() noexcept { KeptBlocks.ReleaseAll(); }

private:
  // The outermost level lives with the transaction; the nested ones, in
  // their order, in FInnerLevels.
  TnxBaseTransactionLevel FOuterLevel{*this, nullptr};
  std::vector<std::unique_ptr<TnxBaseTransactionLevel>> FInnerLevels;
  std::vector<InxTransactionPending*> FPending;
};

// A transaction's number (never 0; unique while the buffer manager lives),
// or 0 for none: what is kept for a transaction past a call names it so,
// since an ended transaction's address goes to the next one.
inline uint64_t nxTransactionKey(const TnxBaseTransaction* transaction) noexcept {
  return transaction ? transaction->TransactionNumber : 0;
}

inline const uint8_t* TnxKeptBlock::Current(const TnxBaseFile& file,
                                            const TnxBaseTransaction* transaction,
                                            uint32_t number) const noexcept {
  const TnxReadOnlyBlock* block = Guard.Record.Block;
  if (!Guard.Image || !block || ForNumber != nxTransactionKey(transaction) ||
      (transaction && transaction->IsSnapshot()) ||
      &block->File != &file || block->BlockNumber != number ||
      file.ImageChanges.load(std::memory_order_acquire) != Changes)
    return nullptr;
  return Guard.Image;
}

inline void TnxKeptBlock::Renew(const TnxBaseFile& file,
                                const TnxBaseTransaction* transaction) noexcept {
  Guard.Release();
  Changes = file.ImageChanges.load(std::memory_order_acquire);
  ForNumber = nxTransactionKey(transaction);
  TnxKeptBlockList* const list = transaction ? &transaction->KeptBlocks : tnxLoneReadKept;
  if (ListedWith == list) return;
  if (ListedWith) Unlist();
  if (!list) return;
  ListedWith = list;
  ListNext = list->Head;
  if (ListNext) ListNext->ListPrev = this;
  list->Head = this;
}

// The write hit of a block the transaction changed at its current level,
// neither pinned nor checked further; nil when not there.
[[gnu::always_inline]] inline const TnxBaseTransaction::TWriteHit* nxFindWriteHit(
    TnxBaseFile& file, TnxBaseTransaction& transaction, uint32_t blockNumber) noexcept {
  const size_t set = TnxBaseTransaction::WriteHitSet(&file, blockNumber);
  for (size_t i = set; i < set + 2; ++i) {
    const TnxBaseTransaction::TWriteHit& hit = transaction.WriteHits[i];
    if (hit.Number != blockNumber || hit.File != &file || !hit.Block) continue;
    // Only this transaction's thread changes what these name.
    const TnxReadOnlyBlock& block = *hit.Block;
    if (file.CommitFailed() || block.OwningTransaction != &transaction || !block.Newest ||
        block.Newest->Level != transaction.CurrentLevel)
      return nullptr;
    return &hit;
  }
  return nullptr;
}

// nxFindWriteHit for reading or writing the block: a write counts as a
// change of the file's images. The hit keeps the block pinned until this
// thread changes another block.
[[gnu::always_inline]] inline const TnxBaseTransaction::TWriteHit* nxTakeWriteHit(
    TnxBaseFile& file, TnxBaseTransaction& transaction, uint32_t blockNumber,
    bool forWrite) noexcept {
  const TnxBaseTransaction::TWriteHit* hit = nxFindWriteHit(file, transaction, blockNumber);
  // Readers' kept blocks and roots count changes, as on the slow path.
  if (hit && forWrite) file.NoteImageChange();
  return hit;
}

// The hit's image, its block pinned once more for Release.
inline uint8_t* nxPinWriteHit(const TnxBaseTransaction::TWriteHit& hit,
                              TnxReleaseRecord& release) noexcept {
  hit.Block->PinCount.fetch_add(1, std::memory_order_acquire);
  release.Block = hit.Block;
  return hit.Image;
}

inline uint8_t* TnxBufferManager::FetchWriteHit(TnxBaseFile& file, TnxBaseTransaction& transaction,
                                                uint32_t blockNumber, TnxReleaseRecord& release,
                                                bool forWrite) noexcept {
  const TnxBaseTransaction::TWriteHit* hit = nxTakeWriteHit(file, transaction, blockNumber, forWrite);
  return hit ? nxPinWriteHit(*hit, release) : nullptr;
}

inline uint8_t* TnxBufferManager::GetChangedBlock(TnxBaseFile& file,
                                                  TnxBaseTransaction& transaction,
                                                  uint32_t blockNumber, TnxReleaseRecord& release,
                                                  bool forWrite) noexcept {
  if (transaction.WriteHitCount == 0) return nullptr;
  return FetchWriteHit(file, transaction, blockNumber, release, forWrite);
}

// The files a top-level commit writes, its transaction number and, once
// handed over, its journal.
class TnxFlushList : public TnxObject {
public:
  // Stamps block 0 of every file of the transaction with its number, grows
  // the files and takes them; on failure the queued blocks of all its files
  // are dropped and the error passes on.
  void Prepare(TnxBaseTransaction& transaction, bool keepBound);
  // Writes every file's queued blocks (flushing at once when asked or when
  // there is a durable journal), then deletes the journal. A failure leaves every
  // file of the list failed and the complete journal on disk.
  void FlushFiles(bool flushNow);

  uint64_t TransactionNumber = 0;
  std::vector<TnxBaseFile*> Files;
  std::unique_ptr<TnxBaseJournalEngine> Journal;
};

}  // namespace nx
