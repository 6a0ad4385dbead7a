// The abstract file of the block cache: every table file, secondary file of
// a table and journal file is one. It knows its name and folder, opens and
// closes the operating-system file, reads and writes byte ranges and whole
// blocks (through the table's encryption engine), and carries the per-file
// state the block cache, the transactions and the header formats keep.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nxllMemoryManager.h"
#include "nxsrEncryptionEngineBase.h"
#include "nxsrFileSystem.h"
#include "nxsrTypes.h"

namespace nx {

class TnxBufferManager;
class TnxBaseFileHeaderAccessFactory;
class TnxBaseTempStorage;
class TnxBaseTransaction;
class TnxReadOnlyBlock;
class TnxBaseTransaction;
class TnxBaseTransactionLevel;
struct TnxBlockIndexNode;

NX_DECLARE_ENGINE_EXCEPTION(EnxBaseFileException, EnxServerOSException)

// Open flags (set by the server engine before opening).
inline constexpr uint8_t nxofInMemory = 0x01;           // no operating-system file
inline constexpr uint8_t nxofInMemorySnapshots = 0x02;  // with nxofInMemory: still serves snapshots
inline constexpr uint8_t nxofTemporary = 0x04;          // never flushed by the flush thread

// Access and share modes of Open.
inline constexpr uint8_t nxamRead = 0;
inline constexpr uint8_t nxamWrite = 1;
inline constexpr uint8_t nxamReadWrite = 2;
inline constexpr uint8_t nxsmExclusive = 0;
inline constexpr uint8_t nxsmShareRead = 2;
inline constexpr uint8_t nxsmShareAll = 3;

// A field written under the buffer manager's padlock and read without it
// by other transactions' threads (block counts, the bound transaction, which
// they compare with their own): relaxed atomic loads and stores, used as
// the plain value.
template <class T>
class TnxRelaxed {
public:
  TnxRelaxed(T value = T()) noexcept : FValue(value) {}
  TnxRelaxed(const TnxRelaxed& other) noexcept : FValue(T(other)) {}
  TnxRelaxed& operator=(T value) noexcept {
    FValue.store(value, std::memory_order_relaxed);
    return *this;
  }
  TnxRelaxed& operator=(const TnxRelaxed& other) noexcept { return *this = T(other); }
  operator T() const noexcept { return FValue.load(std::memory_order_relaxed); }

private:
  std::atomic<T> FValue;
};

class TnxBaseFile : public TnxObject {
public:
  using TFactory = std::unique_ptr<TnxBaseFile> (*)();

  // The default and the dual file class, set by the storage start-up
  // unless something set them before.
  static std::atomic<TFactory> DefaultFileClass;
  static std::atomic<TFactory> DualFileClass;

  // A closed file object of the dual class (when dual and set) or the
  // default one, with its name, folder and buffer manager.
  static std::unique_ptr<TnxBaseFile> CreateForName(bool dual, const std::string& fileName,
                                                    TnxBufferManager* bufferManager);

  explicit TnxBaseFile(InxFileSystem& fs = nxFileSystem());
  ~TnxBaseFile() override;

  // The name as an absolute path: trimmed, a relative one prefixed by the
  // file's folder.
  virtual std::string ExpandFileName(const std::string& name) const;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // Access 0 read, 1 write, 2 both; share 0 none, 2 others may read, other
  // values others may read and write. Create replaces an existing file.
  virtual void Open(uint8_t accessMode, uint8_t shareMode, bool create, bool writeThrough) = 0;
  virtual uint64_t GetSize() = 0;
  virtual uint64_t GetPhysicalSize() = 0;
  virtual uint32_t Read(uint32_t count, void* buffer) = 0;
  virtual void ReadExact(uint32_t count, void* buffer) = 0;
  virtual uint32_t ReadAt(uint32_t count, void* buffer, uint64_t offset) = 0;
  virtual void ReadExactAt(uint32_t count, void* buffer, uint64_t offset) = 0;
  virtual void WriteExact(uint32_t count, const void* buffer) = 0;
  virtual void WriteExactAt(uint32_t count, const void* buffer, uint64_t offset) = 0;
  virtual int64_t GetMaxFileSize();
  // Whole blocks: decrypted after reading and encrypted into a scratch
  // buffer before writing, except block 0 (offset 0), which stays plain.
  virtual void ReadBlockAt(uint32_t count, void* buffer, uint64_t offset);
  virtual void WriteBlockAt(uint32_t count, const void* buffer, uint64_t offset);
  // Makes the file size bytes long, reserving the space when it grows, so
  // that a full volume fails here and not in the middle of a batch.
  virtual void SetEndOfFile(uint64_t size) = 0;
  // Forces what was written to the disk. A failure stays on the file: this
  // and every later flush, write and Close raise it again.
  virtual void Flush() = 0;

  // The first access to block 0 of an existing file: reads the header
  // plain, creates the header access factory of its signature (which loads
  // the file's block size, usable size, used block count, engine names and
  // version), checks the version (15415) and sets the largest block count.
  virtual void ReadHeader(const TStringList* keys);
  // A file being created: block 0, fetched as a new block for writing in
  // the transaction, gets a new header of the signature's format, and the
  // encryption engine (when named) is made for a new file.
  virtual void InitNewHeader(TnxBaseTransaction* transaction, const TStringList* keys,
                             const char* signature);
  // Block 0 was committed with this image: a key change it carries takes
  // effect in the encryption engine.
  void HeaderCommitted(uint8_t* image) noexcept;
  // Reads the block object's image from disk and counts it as read.
  virtual void LoadBlock(TnxReadOnlyBlock& block);
  // The write queue of commits: blocks queued in commit order, the file
  // grown for them in one step, then written in block order.
  virtual void QueueBlockWrite(TnxReadOnlyBlock& block);
  virtual void GrowForQueuedBlocks();
  virtual void WriteQueuedBlocks(bool flushNow);
  // After a failed commit: every queued block leaves the cache, so later
  // reads see the disk.
  virtual void ReleaseWrittenBlocks();
  // Marks the file failed after a write or flush of a commit failed:
  // later commits touching it fail before writing anything, and the cache
  // serves none of its blocks any more (they may hold what never reached
  // the disk); its queued blocks leave the write list. Only a new open
  // clears it.
  virtual void MarkCommitFailed(const EnxBaseException& e);
  virtual void CheckCommitFailure() const {}
  // One load, for the cache's hit paths.
  bool CommitFailed() const noexcept { return FCommitFailed.load(std::memory_order_acquire); }
  // Raises the error the failed commit met.
  [[noreturn]] void RaiseCommitFailure() const;
  // A rollback freed images that had no undo copy (WithoutUndo): the file
  // fails as after a failed commit, with 8962, until it goes.
  void MarkImagesLost() noexcept;

  uint64_t GetBlockCountOnDisk();
  // Reads blocks 0 .. on-disk count - 1 into a scratch buffer (nil when a
  // read fails) and hands each to callback(block number, buffer); stops when
  // the callback answers 1 and answers the last result.
  uint8_t ScanBlocks(const std::function<uint8_t(uint32_t blockNumber, const uint8_t* buffer)>& callback);

  InxFileSystem& FileSystem() const noexcept { return FFileSystem; }
  bool IsInMemory() const noexcept { return (OpenFlags & nxofInMemory) != 0; }
  // In memory, and no snapshot can read an old image of it.
  bool IsInMemoryWithoutSnapshots() const noexcept {
    return (OpenFlags & (nxofInMemory | nxofInMemorySnapshots)) == nxofInMemory;
  }
  bool IsTemporary() const noexcept { return (OpenFlags & nxofTemporary) != 0; }
  uint32_t BlockSize() const noexcept { return 4096u << BlockSizeCode; }
  uint32_t BlockShift() const noexcept { return 12u + BlockSizeCode; }

  // State; see the unit comment.
  std::string FileName;
  std::string Folder;  // with a trailing "/"
  uint8_t AccessMode = nxamRead;
  uint8_t ShareMode = nxsmExclusive;
  bool WriteThrough = false;
  char HeaderSignature[4] = {0, 0, 0, 0};
  std::string EncryptionEngineName;
  std::string StreamEngineName;
  int32_t FileVersion = 0;
  uint8_t OpenFlags = 0;
  uint8_t Side = 0;
  std::unique_ptr<TnxBaseEncryptionEngine> EncryptionEngine;
  TnxBufferManager* BufferManager = nullptr;
  uint8_t BlockSizeCode = 0;
  uint32_t UsableBlockSize = 0;
  uint32_t MaxBlockCount = 0;
  // The header counts more blocks in use than the file holds (a damaged
  // count, or a file cut off): it is read as it is, but never written.
  bool HeaderPastEnd = false;
  TnxRelaxed<uint32_t> UsedBlockCount = 0;
  TnxRelaxed<uint32_t> TransUsedBlockCount = 0;
  uint32_t InitialSize = 1;
  uint32_t GrowSize = 1;
  int32_t HighestValidOwner = INT32_MAX;
  std::unique_ptr<TnxBaseFileHeaderAccessFactory> HeaderAccessFactory;
  // Where the cache moves this file's images out of memory (the buffer
  // manager's, taken on first use).
  TnxBaseTempStorage* TempStorage = nullptr;

  // The block index, kept by the buffer manager under its padlock: block 0
  // in its own slot, the others through a root table and three levels of
  // 256-way nodes by the bytes of the block number, most significant first.
  TnxReadOnlyBlock* Block0 = nullptr;
  TnxBlockIndexNode* IndexRoot[256] = {};
  TnxBlockIndexNode* IndexNodes = nullptr;  // every node, to free them at once
  TnxReadOnlyBlock* CachedHead = nullptr;
  TnxReadOnlyBlock* CachedTail = nullptr;

  // Transactions: the one bound to the file and the level it was bound
  // at; the blocks queued by commits.
  TnxRelaxed<TnxBaseTransaction*> OwningTransaction = nullptr;
  TnxBaseTransactionLevel* BoundLevel = nullptr;
  // Set by TnxBufferManager::ChangeWithoutUndo while the file is bound.
  bool WithoutUndo = false;
  std::vector<TnxReadOnlyBlock*> WriteList;

  // Snapshots: one bit per snapshot number that has read the file, its
  // links (in the order made, also by snapshot number), the change counter
  // every added or removed link moves, and the table's counter of live
  // block snapshots (set by the server; may be nil).
  std::vector<uint8_t> SnapshotBits;
  std::vector<struct TnxFileSnapShotLink*> SnapLinks;
  uint32_t ChangeCounter = 0;
  std::atomic<int32_t>* SharedSnapshotCounter = nullptr;
  // Moves (under the buffer manager's padlock) before anything may change
  // an image a reader of this file could hold pinned: a fetch for writing,
  // a commit, a rollback, a release. A reader that kept a block pinned
  // across calls may use its image again while this has not moved.
  std::atomic<uint64_t> ImageChanges{0};
  void NoteImageChange() noexcept { ImageChanges.fetch_add(1, std::memory_order_release); }
  // Moves (under the same padlock) when a rollback discards changes that
  // a transaction made to the file: what it read of its own changes may
  // be gone.
  std::atomic<uint64_t> Rollbacks{0};

protected:
  // The largest block count: what the volume allows for the block size.
  void SetMaxBlockCount();
  // A new open starts without the failure of an earlier one.
  void ClearCommitFailure() noexcept;
  // 15360 "TnxBaseFile contains invalid data".
  [[noreturn]] void RaiseInvalidData() const;

private:
  InxFileSystem& FFileSystem;
  // Set once per open, after the error's code and text.
  std::atomic<bool> FCommitFailed{false};
  bool FImagesLost = false;
  TnxErrorCode FCommitFailureCode = 0;
  std::string FCommitFailureMessage;
};

}  // namespace nx
