// The block cache: every block of every table file is read and written
// through the one buffer manager. Each touched block is a block object,
// found through its file's block index; its image lives in a cache block
// that is in memory or moved out to temporary storage. A fetch pins the
// block and hands back its image with a release record; the image stays
// valid and in place while pinned. The replacement policy keeping memory
// within MaxRAM is in nxsrBufferManagerPolicy.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Classes.h"
#include "nxllSync.h"
#include "nxsrBufferManagerFile.h"
#include "nxsrTempStorage.h"

namespace nx {

class TnxBaseTransaction;
class TnxBaseTransactionLevel;
class TnxBufferManager;
class TnxBaseFileHeaderAccess;
class TnxFlushList;
class TnxModifiedBlock;
class TnxBlockSnapShot;
class TnxBlockSnapShotLink;
class TnxReadAhead;
struct TnxBlockIndexNode;

// Tiers of an image: moved out (or none), allocated but not addressable (a
// second tier, which this platform does not have), addressable.
inline constexpr uint8_t nxTierOut = 0;
inline constexpr uint8_t nxTierSecond = 1;
inline constexpr uint8_t nxTierMemory = 2;

// A process-wide read-only block of zeros (64 KB): the image of a block
// that has no content yet. A write through it faults at once.
const uint8_t* nxSharedZeroBlock() noexcept;

class TnxCacheBlock {
public:
  TnxCacheBlock(TnxBaseTempStorage* tempStorage, uint8_t sizeCode);
  ~TnxCacheBlock();
  TnxCacheBlock(const TnxCacheBlock&) = delete;
  TnxCacheBlock& operator=(const TnxCacheBlock&) = delete;

  // Brings the image back from temporary storage.
  void MakeAddressable();
  // Writes the image to temporary storage and frees its memory.
  void MoveOut();

  TnxBaseTempStorage* TempStorage;
  uint8_t SizeCode;
  uint8_t State = nxTierMemory;
  int32_t TempNumber = -1;
  uint8_t* Image = nullptr;
};

class TnxBlockObject : public TnxObject {
public:
  explicit TnxBlockObject(TnxBufferManager& bufferManager) : BufferManager(bufferManager) {}
  ~TnxBlockObject() override;

  // 0: not possible, 1: memory released, 2: stop trimming.
  virtual int TryEvict() = 0;
  // The file whose block the image is.
  virtual TnxBaseFile* BlockFile() const noexcept = 0;

  // What a reader touches on a hit, first, on the object's first line.
  // Pins of a committed block (a version or a snapshot copy counts its
  // block's); the committed image as readers may take it without the
  // padlock (nil when they must take the padlock): set under the padlock by
  // a read fetch, cleared before anything under the padlock changes, moves
  // or frees that image and before it looks at the pin count, so that a
  // reader who pins first and then finds it set holds a pin the change
  // sees. Referenced: a hit taken that way, counted by the next trim.
  std::atomic<int32_t> PinCount{0};
  std::atomic<bool> Referenced{false};
  std::atomic<uint8_t*> PublishedImage{nullptr};
  void Unpublish() noexcept { PublishedImage.store(nullptr, std::memory_order_seq_cst); }

  TnxBufferManager& BufferManager;
  std::unique_ptr<TnxCacheBlock> CacheBlock;

  // Replacement policy: links per tier (the live list of the current tier,
  // the ghost lists of tiers it left), the ghost set, tier and list of the
  // accounting, the size code accounted, hits per tier (saturating).
  TnxBlockObject* TierNext[3] = {};
  TnxBlockObject* TierPrev[3] = {};
  uint8_t GhostSet = 0;
  uint8_t CurTier = nxTierOut;
  uint8_t CurList = 0;
  uint8_t AccSizeCode = 0;
  uint32_t Hits[3] = {};
  // The manager's append count when the object last went to a live list's
  // tail: a hit on an object still near the tail leaves it in place.
  uint64_t AppendedAt = 0;
};

// The committed version of one block of one file.
class TnxReadOnlyBlock : public TnxBlockObject {
public:
  TnxReadOnlyBlock(TnxBufferManager& bufferManager, TnxBaseFile& file, uint32_t blockNumber)
      : TnxBlockObject(bufferManager), File(file), BlockNumber(blockNumber) {}

  int TryEvict() override;
  TnxBaseFile* BlockFile() const noexcept override { return &File; }
  // Whether the object must stay when its memory goes (transactions and
  // snapshots still refer to it).
  virtual bool MustStay() const;

  TnxBaseFile& File;
  TnxReadOnlyBlock* FilePrev = nullptr;
  TnxReadOnlyBlock* FileNext = nullptr;
  const uint32_t BlockNumber;
  bool New = false;     // no content on disk yet: never read
  bool Queued = false;  // waiting in its file's write list
  TnxReadOnlyBlock* ManagerPrev = nullptr;
  TnxReadOnlyBlock* ManagerNext = nullptr;
  // The transaction that holds private versions of it, its place in that
  // transaction's block list, and its newest version.
  TnxBaseTransaction* OwningTransaction = nullptr;
  TnxReadOnlyBlock* TransPrev = nullptr;
  TnxReadOnlyBlock* TransNext = nullptr;
  TnxModifiedBlock* Newest = nullptr;
  // Snapshots: the file's change counter at the block's last commit, the
  // links of snapshot transactions to old images (by snapshot number), and
  // committed images replaced while a reader still had the block pinned
  // (freed once no pin is left).
  uint32_t ChangeCounterSeen = 0;
  std::vector<TnxBlockSnapShotLink*> SnapLinks;
  std::vector<std::unique_ptr<TnxCacheBlock>> Retired;
};

// What a fetch hands back besides the image: the pinned block. Releasing
// takes no padlock.
struct TnxReleaseRecord {
  TnxReadOnlyBlock* Block = nullptr;

  void Release(uint8_t*& image) noexcept {
    image = nullptr;
    if (Block) {
      Block->PinCount.fetch_sub(1, std::memory_order_release);
      Block = nullptr;
    }
  }
};

// Holds a fetched block for one scope.
class TnxBlockGuard {
public:
  TnxBlockGuard() = default;
  ~TnxBlockGuard() { Release(); }
  TnxBlockGuard(const TnxBlockGuard&) = delete;
  TnxBlockGuard& operator=(const TnxBlockGuard&) = delete;

  void Release() noexcept { Record.Release(Image); }
  uint8_t* Image = nullptr;
  TnxReleaseRecord Record;
};

class TnxBlockAccess;
struct TnxKeptBlock;

// The blocks kept for one reader, let go together when it ends: a
// transaction's, or those of reads outside any transaction while a
// TnxLoneReadScope of their thread lasts.
struct TnxKeptBlockList {
  TnxKeptBlock* Head = nullptr;
  void ReleaseAll() noexcept;
};

// The list the thread's reads outside a transaction keep their blocks on
// (nil: such blocks stay pinned until their reader keeps another or goes).
extern thread_local constinit TnxKeptBlockList* tnxLoneReadKept;

// Reads outside a transaction keep their blocks for as long as it lasts,
// and no longer: a statement that reads so pins nothing once it returns.
class TnxLoneReadScope {
public:
  TnxLoneReadScope() noexcept : FOuter(tnxLoneReadKept) { tnxLoneReadKept = &FList; }
  ~TnxLoneReadScope();
  TnxLoneReadScope(const TnxLoneReadScope&) = delete;
  TnxLoneReadScope& operator=(const TnxLoneReadScope&) = delete;

private:
  TnxKeptBlockList* FOuter;
  TnxKeptBlockList FList;
};

// A block a reader keeps pinned between its calls (the leaf of a cursor's
// last step, the data block of its last record): used again while its
// file's image changes stay at the count seen before the fetch and the
// same transaction (not a snapshot) asks, so that a run of reads in one
// block fetches it once.
struct TnxKeptBlock {
  TnxKeptBlock() = default;
  ~TnxKeptBlock() {
    if (ListedWith) Unlist();
  }
  TnxKeptBlock(const TnxKeptBlock&) = delete;
  TnxKeptBlock& operator=(const TnxKeptBlock&) = delete;
  // The kept image when it is block number of file and a fetch for reading
  // by transaction would still answer it; nil otherwise. Asked once for
  // every record a scan passes: defined inline beside the transaction.
  inline const uint8_t* Current(const TnxBaseFile& file, const TnxBaseTransaction* transaction,
                                uint32_t number) const noexcept;
  // Current, or the block fetched (checked as TnxBlockAccess::GetBlock
  // checks it) and kept.
  const uint8_t* Keep(TnxBlockAccess& access, TnxBaseTransaction* transaction, uint32_t number,
                      uint32_t expectedOwner);
  void Release() noexcept { Guard.Release(); }
  // Lets the kept image go and counts the file's changes for the one the
  // caller fetches into Guard next: counted before the fetch, a change in
  // between only costs a fetch later. Defined beside the transaction.
  inline void Renew(const TnxBaseFile& file, const TnxBaseTransaction* transaction) noexcept;

  // Off the list it was kept on.
  void Unlist() noexcept;

  TnxBlockGuard Guard;
  // The transaction's number, not its address: a transaction that ends
  // leaves its address to the next one.
  uint64_t ForNumber = 0;
  uint64_t Changes = 0;
  // The list that lets the pin go when its reader ends (a transaction, whose
  // kept blocks are of no use to the next one, or a lone-read scope), and
  // the neighbours on it: a pin kept by an idle session would hold every
  // image its block retires meanwhile.
  TnxKeptBlockList* ListedWith = nullptr;
  TnxKeptBlock* ListPrev = nullptr;
  TnxKeptBlock* ListNext = nullptr;
};

// The bytes of a new block's image its caller copies in whole before
// anything else reads the block: the cache clears the rest of the image but
// leaves these as they are. Empty: the whole image is cleared.
struct TnxBlockSpan {
  uint32_t Offset = 0;
  uint32_t Length = 0;
};

class TnxBufferManager : public TnxObject {
public:
  explicit TnxBufferManager(const std::string& tempFolder);
  ~TnxBufferManager() override;

  // The image of the block the transaction sees, pinned. For writing the
  // image is the transaction's private version in its current level (made
  // on first change, stamped with the transaction number at offset 8).
  // TouchAt: the offset the caller reads first (0: the middle, where a
  // search starts), loaded early on a cache hit.
  uint8_t* GetBlock(TnxBaseFile& file, TnxBaseTransaction* transaction, TnxReleaseRecord& release,
                    bool forWrite, uint32_t blockNumber, uint32_t touchAt = 0);
  // Like GetBlock for writing, for a block the caller fills whole: its image
  // is all zeros but for the transaction stamp at offset 8, and nothing is
  // read from disk or copied (a block that had content keeps its committed
  // image for the journal and a rollback). A block not cached yet is new.
  // Written: what the caller fills at once (see TnxBlockSpan), not cleared
  // where the image is new to the transaction.
  uint8_t* NewBlock(TnxBaseFile& file, TnxBaseTransaction* transaction, TnxReleaseRecord& release,
                    uint32_t blockNumber, TnxBlockSpan written = {});
  // For a cached block: makes it writable in the transaction and answers
  // its image without a pin of its own (the caller must hold the block
  // pinned from an earlier fetch); nil when not cached.
  uint8_t* ModifyCachedBlock(TnxBaseFile& file, uint32_t blockNumber, TnxBaseTransaction* transaction);
  // A block the transaction changed at its current level, pinned for
  // writing (or, ForWrite false, reading) again without the padlock (as
  // GetBlock would answer it); nil when it is not among the changes the
  // transaction keeps at hand. Asked several times for every record
  // written: defined inline beside the transaction.
  static inline uint8_t* GetChangedBlock(TnxBaseFile& file, TnxBaseTransaction& transaction,
                                         uint32_t blockNumber, TnxReleaseRecord& release,
                                         bool forWrite = true) noexcept;
  // For a cached block: makes it writable and its private version empty
  // (a freed block).
  void DiscardBlockContent(TnxBaseFile& file, uint32_t blockNumber, TnxBaseTransaction* transaction);
  // Block 0; the first access of an open file reads its header.
  uint8_t* GetFileHeaderBlock(TnxBaseFile& file, TnxBaseTransaction* transaction,
                              TnxReleaseRecord& release, bool forWrite, const TStringList* keys);
  // Drops every cached block of a file being closed; no block may be
  // pinned any more.
  void ReleaseFile(TnxBaseFile& file);

  void Lock() { FPadlock.Lock(); }
  void Unlock() { FPadlock.Unlock(); }
  void lock() { Lock(); }
  void unlock() { Unlock(); }

  // Policy, sizing and statistics (nxsrBufferManagerPolicy.cpp).
  void SetMaxRAM(int32_t megabytes);
  int32_t GetMaxRAM() const noexcept { return FMaxRAM; }
  void SetTempStorageSize(int64_t size);
  TnxBaseTempStorage& GetTempStorage() noexcept { return *FTempStorage; }
  const std::string& TempFolder() const noexcept { return FTempFolder; }
  int64_t GetMemoryHeadroom();
  void TrimCache(bool force);
  // TrimCache for a caller that already holds the padlock.
  void TrimCacheHeld(bool force);
  void UpdateCacheState(TnxBlockObject& block, bool count);
  virtual void GetStatisticNames(TStringList& names);
  virtual void GetStatisticValues(TStringList& values);
  virtual void GetStatisticZeroValues(TStringList& values);

  // Commits the transaction's current level (nothing for nil): a top
  // level with the flush list given (or one made, flushed and freed here),
  // a nested one folded into its enclosing level. Trims afterwards.
  void CommitTransaction(TnxBaseTransaction* transaction, TnxFlushList* flushList, bool keepBound);
  // Whether committing the transaction writes a lasting file, which its
  // journal then records: a changed block of one, or one whose header
  // records the commit. Temporary and in-memory files are dropped after a
  // crash.
  static bool CommitTouchesDisk(const TnxBaseTransaction& transaction);
  // Discards the current level's private versions (nested), or all of the
  // transaction's (top level).
  void RollbackTransaction(TnxBaseTransaction* transaction);
  // For a file whose changes nothing reads back after a rollback: the rest
  // of the transaction's top level gives a block's committed image to its
  // first version instead of copying it, where no reader holds it pinned.
  // The file is bound to the transaction; a top-level rollback leaves its
  // images lost (MarkImagesLost). Only an in-memory file without snapshots
  // in a transaction at its top level: anything else keeps its copies.
  void ChangeWithoutUndo(TnxBaseFile& file, TnxBaseTransaction& transaction);

  // The images a journal records during a commit (under the padlock): the
  // committed one (nil for a block that is new) and the newest private one.
  const uint8_t* JournalOldImage(TnxReadOnlyBlock& block);
  const uint8_t* JournalNewImage(TnxReadOnlyBlock& block);

  // Snapshot transactions get the lowest free snapshot number.
  void RegisterSnapshot(TnxBaseTransaction& transaction);
  void UnregisterSnapshot(TnxBaseTransaction& transaction);
  // Frees a transaction's snapshot links (its destruction).
  void ReleaseSnapshotLinks(TnxBaseTransaction& transaction);

  // Transaction numbers.
  uint64_t GetLastLSN();
  uint64_t AllocateLSN();
  void RaiseLSN(uint64_t value);

  // Worker threads that read encrypted files ahead of an in-order reader
  // and decrypt them (0: none; the default is up to four, half the CPUs).
  // Set before the first read.
  void SetReadAheadThreads(uint32_t threads) noexcept { FReadAheadThreads = threads; }
  // Blocks read ahead so far (for tests).
  uint64_t BlocksReadAhead() const noexcept;
  // A file being closed: nothing is read ahead of it any more (ReleaseFile
  // does this too).
  void ForgetReadAhead(TnxBaseFile& file) noexcept;

  // Whether the block has a block object (for tests).
  bool IsCached(TnxBaseFile& file, uint32_t blockNumber);
  // Figures for tests and statistics.
  int32_t UsedUnits(uint8_t tier, uint8_t list) const noexcept { return FUsed[tier][list]; }
  int32_t TargetUnits(uint8_t tier, uint8_t list) const noexcept { return FTarget[tier][list]; }
  int32_t GhostUnits(uint8_t tier, uint8_t list) const noexcept { return FGhost[tier][list]; }
  bool HasSecondTier() const noexcept { return FHasSecondTier; }
  std::atomic<uint64_t> BlocksRead{0};
  std::atomic<uint64_t> BlocksWritten{0};
  uint64_t TransactionCounters[4] = {};  // commits, nested commits, rollbacks, nested rollbacks

private:
  friend class TnxReadOnlyBlock;
  friend class TnxModifiedBlock;
  friend class TnxBlockSnapShot;
  friend class TnxFlushList;
  friend class TnxBaseWin32File;
  friend class TnxBaseFile;

  // Transactions (nxsrBufferManagerTransaction.cpp).
  // Fresh: the caller writes the whole image, so the transaction's version
  // starts as zeros (but for Written) instead of a copy of the image it
  // replaces.
  TnxModifiedBlock& MakeWritable(TnxReadOnlyBlock& block, TnxBaseTransaction& transaction,
                                 bool fresh = false, TnxBlockSpan written = {});
  void MakeVersion(TnxReadOnlyBlock& block, TnxBaseTransactionLevel& level, bool fresh = false);
  // An empty version's new image is cleared but for Written.
  uint8_t* VersionImageForWrite(TnxModifiedBlock& version, TnxBlockSpan written = {});
  uint8_t* ImageSeenBy(TnxReadOnlyBlock& block, TnxBaseTransaction* transaction);
  bool CommitVersion(TnxReadOnlyBlock& block, bool force, bool keepPinnedCopy);
  void DiscardNewest(TnxReadOnlyBlock& block);
  void FreeVersion(TnxModifiedBlock* version) noexcept;
  void BindFile(TnxBaseFile& file, TnxBaseTransaction& transaction);
  void DetachFile(TnxBaseFile& file) noexcept;
  void LeaveTransaction(TnxReadOnlyBlock& block) noexcept;
  // Every file the transaction holds or has changed blocks of (in a nested
  // level: the files of that level's versions); their rollback counts too
  // when the level's changes are discarded.
  void NoteImageChanges(TnxBaseTransaction& transaction, bool rollback) noexcept;
  void CopyImage(const TnxCacheBlock& source, TnxBlockObject& target, uint8_t sizeCode);
  uint8_t* FetchForWrite(TnxBaseFile& file, TnxBaseTransaction* transaction,
                         TnxReleaseRecord& release, uint32_t blockNumber, bool isNew,
                         TnxBlockSpan written = {});
  // GetBlock and FetchForWrite for a caller that already holds the padlock.
  uint8_t* GetBlockHeld(TnxBaseFile& file, TnxBaseTransaction* transaction,
                        TnxReleaseRecord& release, bool forWrite, uint32_t blockNumber);
  uint8_t* FetchForWriteHeld(TnxBaseFile& file, TnxBaseTransaction* transaction,
                             TnxReleaseRecord& release, uint32_t blockNumber, bool isNew,
                             TnxBlockSpan written = {});
  // A block the transaction changed at its current level and keeps among
  // its write hits: pinned again without the padlock (its private image is
  // also what the transaction reads); nil when not there.
  static inline uint8_t* FetchWriteHit(TnxBaseFile& file, TnxBaseTransaction& transaction,
                                       uint32_t blockNumber, TnxReleaseRecord& release,
                                       bool forWrite) noexcept;
  static void AddWriteHit(TnxBaseTransaction& transaction, TnxReadOnlyBlock& block,
                          uint8_t* image) noexcept;

  TnxReadOnlyBlock* FindBlock(TnxBaseFile& file, uint32_t blockNumber) const noexcept;
  // A read fetch of a published image without the padlock; nil when the
  // caller must take the slow path.
  uint8_t* FetchPublished(TnxBaseFile& file, uint32_t blockNumber, TnxReleaseRecord& release,
                          uint32_t touchAt) noexcept;
  // FindBlock for a reader without the padlock, starting to load the image
  // the block last published.
  static TnxReadOnlyBlock* FindBlockAndPrefetch(const TnxBaseFile& file, uint32_t blockNumber,
                                                uint32_t touchAt) noexcept;
  static void SetHint(TnxBaseFile& file, uint32_t blockNumber, const uint8_t* image) noexcept;
  // Block objects and index nodes taken out while a reader without the
  // padlock may still hold them are freed once no such reader can.
  void RetireBlock(TnxReadOnlyBlock* block) noexcept;
  void RetireIndexNode(TnxBlockIndexNode* node) noexcept;
  void ReclaimRetired(bool all) noexcept;
  TnxReadOnlyBlock* AddBlock(TnxBaseFile& file, uint32_t blockNumber);
  // Takes a committed block out of everything and frees it.
  void RemoveBlock(TnxReadOnlyBlock* block) noexcept;
  void RemoveFromIndex(TnxReadOnlyBlock& block) noexcept;
  // The committed image, loaded when needed; pins nothing.
  uint8_t* GetCommittedImage(TnxReadOnlyBlock& block);
  // Reads a committed block's image from disk, or takes it from what was
  // read ahead.
  void LoadCommittedBlock(TnxReadOnlyBlock& block);
  // Frees the cache block and its accounting.
  void DropCacheBlock(TnxBlockObject& block) noexcept;
  void Unlink(TnxBlockObject& block, uint8_t tier, bool ghost, uint8_t list) noexcept;
  void Append(TnxBlockObject& block, uint8_t tier, bool ghost, uint8_t list) noexcept;
  void ForgetPolicy(TnxBlockObject& block) noexcept;
  void TrimTier(uint8_t tier, bool force);
  bool Demote(TnxBlockObject& block);
  bool OverTarget(uint8_t tier) const noexcept;

  void AddFileSnapshotLink(TnxBaseFile& file, TnxBaseTransaction& transaction);
  void SnapshotBeforeCommit(TnxReadOnlyBlock& block);
  void FreeRetired(TnxReadOnlyBlock& block) noexcept;
  void DropBlockLinks(TnxReadOnlyBlock& block) noexcept;

  TnxPadlock FPadlock;
  int32_t FMaxRAM = 0;
  int32_t FPoolBudgetMB = 0;  // what this cache added to the block pool's budget
  std::vector<uint8_t> FSnapshotBits;
  std::vector<TnxBaseTransaction*> FSnapshots;
  int32_t FSnapshotCount = 0;
  std::string FTempFolder;
  std::unique_ptr<TnxBaseTempStorage> FTempStorage;
  TnxReadOnlyBlock* FBlocksHead = nullptr;
  TnxReadOnlyBlock* FBlocksTail = nullptr;
  uint64_t FLastLSN = 0;

  // Policy per tier and list (0 recently, 1 frequently used).
  TnxBlockObject* FLiveHead[3][2] = {};
  TnxBlockObject* FLiveTail[3][2] = {};
  TnxBlockObject* FGhostHead[3][2] = {};
  TnxBlockObject* FGhostTail[3][2] = {};
  int32_t FUsed[3][2] = {};
  int32_t FGhost[3][2] = {};
  int32_t FTarget[3][2] = {};
  uint64_t FHits[3][2] = {};
  uint64_t FEvictions[3][2] = {};
  int64_t FLastTrim[3] = {};
  uint64_t FAppends = 0;
  bool FHasSecondTier = false;
  // Hits taken without the padlock, spread over lines so that threads do
  // not share one; reported with the memory tier's recently-used hits.
  struct alignas(64) TnxHitShard {
    std::atomic<uint64_t> Count{0};
  };
  TnxHitShard FPublishedHits[16];
  uint32_t FReadAheadThreads;
  std::unique_ptr<TnxReadAhead> FReadAhead;
  // Freed at the reader epoch noted beside them (see ReclaimRetired).
  std::vector<std::pair<uint64_t, TnxReadOnlyBlock*>> FRetiredBlocks;
  std::vector<std::pair<uint64_t, TnxBlockIndexNode*>> FRetiredNodes;
};

// The handle through which the engines of one table reach one file.
class TnxBlockAccess : public TnxObject {
public:
  TnxBlockAccess(TnxBaseFile& file, uint32_t ownerID, const std::string& tableName,
                 TnxBlockAccess* mainAccess = nullptr)
      : File(file), OwnerID(ownerID), TableName(tableName), MainAccess(mainAccess) {}

  // GetBlock, then the header access factory's check of number and owner
  // ($7FFFFFFF, $7FFFFFFE for the file's own structures, 0 to skip the
  // owner); a block that fails is released before 8962 passes on.
  uint8_t* GetBlock(TnxBaseTransaction* transaction, uint32_t blockNumber,
                    TnxReleaseRecord& release, bool forWrite, uint32_t expectedOwner,
                    uint32_t touchAt = 0);
  // False for 0; else below the transaction's own used block count when it
  // holds the file, below the count its snapshot saw for a snapshot
  // transaction, below the committed count otherwise.
  bool IsValidBlockNumber(uint32_t blockNumber, TnxBaseTransaction* transaction) const;
  uint32_t GetUsableBlockSize() const noexcept { return File.UsableBlockSize; }
  const std::string& GetFileName() const noexcept { return File.FileName; }
  // The header of this handle (its owner's sub-header, or block 0),
  // fetched; freeing it releases the block.
  std::unique_ptr<TnxBaseFileHeaderAccess> OpenHeader(TnxBaseTransaction* transaction, bool forWrite);
  // The transaction number at offset 8 of block 0.
  uint64_t GetFileLSN(TnxBaseTransaction* transaction);
  // 12289 for an owner's handle or a file without encryption engine.
  void ChangeEncryptionKey(TnxBaseTransaction* transaction, const std::string& newKey);

  TnxBaseFile& File;
  uint32_t HeaderBlockNumber = 0;
  const uint32_t OwnerID;
  const std::string TableName;
  TnxBlockAccess* const MainAccess;

private:
  // The file's header format, read on first use.
  void LoadHeader(TnxBaseTransaction* transaction) {
    if (!File.HeaderAccessFactory) ReadHeader(transaction);
  }
  void ReadHeader(TnxBaseTransaction* transaction);
};

using TnxBlockAccessList = std::vector<TnxBlockAccess*>;

}  // namespace nx

// Last: the header formats stand on the types above.
#include "nxsrBufferManagerHeader.h"
