// Tables of the server: the root table, the one shared object of an open
// table of a folder (its files, dictionary, sub-engines, cursors and
// transaction locks), and the base table it shares with its nested tables,
// which keep their own sub-engines over the root table's files.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "nxsrServerEngine.h"
#include "nxsrBlobEngineBase.h"
#include "nxsrDataDictionary.h"
#include "nxsrFulltextEngineBase.h"
#include "nxsrIndexEngineBase.h"
#include "nxsrRecordEngineBase.h"
#include "nxsrSubEngineBase.h"
#include "nxsrTableLockContainer.h"

namespace nx {

class TnxServerBaseTable;
class TnxServerRootTable;

// A root table's kind 0: files on disk (a create's kind 0 means "from the
// name").
inline constexpr uint8_t nxtkFile = nxtkFromName;


// A folder's open root tables by file base name.
struct TnxFolderTableList {
  std::map<std::string, TnxServerRootTable*, TnxTableNameLess> Tables;
};

// Folder + name + "." + extension, the one way a table's file is named;
// 10039 for a separator or control byte in name or extension (no name
// reaches outside the folder) or an empty name.
std::string nxTableFileName(std::string_view folder, std::string_view name,
                            std::string_view extension);

// 10024 "Root table "Name" not found" as the thread's last error.
TnxResult nxRootTableNotFound(std::string_view name);

// The open flags every file of a new table of the kind gets.
uint8_t nxTableKindFileFlags(uint8_t kind) noexcept;

// Whether Extension may name a further file of a table whose main file has
// TableExtension: an identifier without blanks or dots (so the name stays
// in the folder) and not the table extension in any case.
bool nxIsValidTableFileExtension(std::string_view extension,
                                 std::string_view tableExtension) noexcept;

// A cursor as its table lists it. The cursor links itself in when it
// opens and out when it goes; a close test asks each listed cursor, through
// the routine its owner set, to let go of the table.
class TnxTableCursorLink {
public:
  using TChangeCallback = void (*)(TnxTableCursorLink& cursor, void* context);

  TnxTableCursorLink() = default;
  // Unlinks.
  virtual ~TnxTableCursorLink();
  TnxTableCursorLink(const TnxTableCursorLink&) = delete;
  TnxTableCursorLink& operator=(const TnxTableCursorLink&) = delete;

  // Appended as the newest cursor of the table, under its cursor padlock.
  void LinkToTable(TnxServerBaseTable& table);
  void UnlinkFromTable() noexcept;
  TnxServerBaseTable* LinkedTable() const noexcept { return FTable; }

  // Under the table's cursor padlock, as the table calls it: once it is
  // cleared, no call of the old routine is running or can start.
  void SetChangeCallback(TChangeCallback callback, void* context) noexcept;
  // The table wants the cursor gone: its owner's routine, when one is set.
  void TableChanged();
  // The table goes while the cursor is still open: the cursor frees itself.
  virtual void FreeWithTable() noexcept = 0;

private:
  friend class TnxServerBaseTable;
  TnxServerBaseTable* FTable = nullptr;
  TnxTableCursorLink* FPrev = nullptr;
  TnxTableCursorLink* FNext = nullptr;
  TChangeCallback FCallback = nullptr;
  void* FContext = nullptr;
};

// A table and its nested tables: descriptor, sub-engines over the root
// table's files, cursors and the storage's table lock container.
class TnxServerBaseTable : public TnxLockedOptionsExtendableServerObject {
public:
  // Parent is the creation parent: a root table's folder, or the parent
  // table of a nested table.
  TnxServerBaseTable(TnxExtendableServerObject* parent, std::string name,
                     TnxBaseTableDescriptor* descriptor);
  ~TnxServerBaseTable() override;

  // A nested table answers its parent's name + ":" + its own.
  virtual std::string GetName() const;
  TnxServerRootTable& RootTable() const noexcept { return *FRootTable; }
  TnxServerBaseTable* ParentTable() const noexcept { return FParentTable; }
  const std::string& OwnName() const noexcept { return FName; }

  // Path parts split at ":": "." this table, ".." the parent, else the
  // nested table of that name (without regard to case). 10024 with the
  // text as the thread's last error for a missing parent or child; Table
  // is nil for a missing child.
  TnxResult ResolvePath(std::string_view path, TnxServerBaseTable*& table);

  void SetDescriptor(TnxBaseTableDescriptor* descriptor);
  TnxBaseTableDescriptor* Descriptor() const noexcept { return FDescriptor; }
  TnxFieldsDescriptor* FieldsDescriptor() const noexcept { return FFieldsDescriptor; }
  int32_t RecordLength() const noexcept { return FRecordLength; }
  // A zeroed buffer of the record length; the cursors take theirs here.
  std::unique_ptr<uint8_t[]> AllocRecordBuffer() const;
  bool HasBlobFields() const noexcept { return FHasBlobFields; }
  const std::vector<int32_t>& BlobFields() const noexcept { return FBlobFields; }
  int32_t AutoIncField() const noexcept { return FAutoIncField; }
  int32_t RecRevField() const noexcept { return FRecRevField; }

  void CreateBlockAccesses();
  void FreeBlockAccesses() noexcept;
  const TnxBlockAccessList& BlockAccesses() const noexcept { return FBlockAccessList; }
  // BLOB, record, auto-increment, indices, then full text; a transaction
  // means the files are being created.
  void CreateSubEngines(TnxBaseTransaction* transaction);
  // Full text, BLOB, record, auto-increment, indices.
  void FreeSubEngines() noexcept;
  void CreateNestedTables(TnxBaseTransaction* transaction);
  void FreeNestedTables() noexcept;
  const std::vector<TnxServerBaseTable*>& NestedTables() const noexcept { return FNestedTables; }

  TnxBaseBlobEngine* BlobEngine() const noexcept { return FBlobEngine.get(); }
  TnxBaseFulltextTableEngine* FulltextEngine() const noexcept { return FFulltextEngine.get(); }
  TnxBaseRecordEngine* RecordEngine() const noexcept { return FRecordEngine.get(); }
  TnxBaseAutoIncEngine* AutoIncEngine() const noexcept { return FAutoIncEngine.get(); }
  TnxBaseIndicesEngine* IndicesEngine() const noexcept { return FIndicesEngine.get(); }
  TnxTableLockContainer& LockContainer() noexcept { return *FLockContainer; }

  // The BLOB and record engines' end of a transaction, here and nested.
  void EndTransaction(TnxBaseTransaction* transaction);
  // The lock container's release, here and nested.
  void ReleaseTransactionLocks(TnxBaseTransaction* transaction);
  // The transaction number in the main file's header, read under the
  // commit portal's read side.
  uint64_t GetLastChangeLSN(TnxBaseTransaction* transaction);

  // Cursors are asked to go (AskCursors) one after the other; False while
  // one stays, here or in a nested table.
  bool CanCloseCursors(bool force, bool askCursors, int32_t expectedUseCount);
  bool HasCursors();
  // Each linked cursor, oldest first, under the cursor padlock, while Fn
  // answers true.
  void ForEachCursor(const std::function<bool(TnxTableCursorLink&)>& fn);
  TnxPadlock& CursorPadlock() noexcept { return FCursorPadlock; }

  // Only with a record-revision field: a null field becomes 0.
  void InitRecordRevision(uint8_t* record) const;
  // Stored and new revisions (null as 0) must agree, else 10259; the new
  // record then carries the stored one + 1, wrapping.
  TnxResult CheckRecordRevision(const uint8_t* storedRecord, uint8_t* newRecord) const;

  // Held without a cursor (lookups, close tests).
  std::atomic<int32_t> UseCount{0};

  // An index added by a transaction that has not committed yet holds only
  // that transaction's keys: other transactions neither find nor switch to
  // it until the commit. Read under the commit portal's read side, changed
  // under its write side.
  void AddPendingIndex(const TnxIndexDescriptor* index, const TnxBaseTransaction* owner);
  void EndPendingIndex(const TnxIndexDescriptor* index) noexcept;
  bool IndexHiddenFrom(const TnxIndexDescriptor* index,
                       const TnxBaseTransaction* transaction) const noexcept;

protected:
  void Construct() override;
  // Every cursor still linked frees itself, newest first.
  void FreeCursors() noexcept;

  TnxServerRootTable* FRootTable = nullptr;
  TnxServerBaseTable* FParentTable = nullptr;
  std::string FName;
  TnxBaseTableDescriptor* FDescriptor = nullptr;

private:
  friend class TnxTableCursorLink;

  std::vector<TnxServerBaseTable*> FNestedTables;
  std::vector<std::pair<const TnxIndexDescriptor*, const TnxBaseTransaction*>> FPendingIndexes;
  std::map<std::string, TnxServerBaseTable*, TnxTableNameLess> FNestedByName;
  TnxPadlock FCursorPadlock;
  TnxTableCursorLink* FFirstCursor = nullptr;
  TnxTableCursorLink* FLastCursor = nullptr;
  std::unique_ptr<TnxTableLockContainer> FLockContainer;
  TnxFieldsDescriptor* FFieldsDescriptor = nullptr;
  int32_t FRecordLength = 0;
  bool FHasBlobFields = false;
  std::vector<int32_t> FBlobFields;
  int32_t FAutoIncField = -1;
  int32_t FRecRevField = -1;
  std::vector<std::unique_ptr<TnxBlockAccess>> FBlockAccesses;
  TnxBlockAccessList FBlockAccessList;
  std::unique_ptr<TnxBaseAutoIncEngine> FAutoIncEngine;
  std::unique_ptr<TnxBaseRecordEngine> FRecordEngine;
  std::unique_ptr<TnxBaseBlobEngine> FBlobEngine;
  std::unique_ptr<TnxBaseIndicesEngine> FIndicesEngine;
  // The full-text table engine goes here, made last and freed first, once
  // the storage has one.
  std::unique_ptr<TnxBaseFulltextTableEngine> FFulltextEngine;
  bool FCounted = false;
};

// The shared object of one open table of a folder: its files, dictionary,
// stream engine, transaction locks and commit lock. Lists and link states
// of the transaction locks are guarded by the lock padlock; waiters block
// on their link outside it.
class TnxServerRootTable : public TnxServerBaseTable {
public:
  // Joins the folder's open-table list under its file base name (the
  // unnamed form " UnnamedTable_<n>_<counter>" without a name); no files
  // yet. Access 0 read-only, 2 read-write; share 0 none, 2 reads, else
  // reads and writes.
  TnxServerRootTable(TnxServerFolder& folder, const std::string* name, uint8_t access,
                     uint8_t share, uint8_t kind);
  // A table without folder or files: the lock lists alone.
  explicit TnxServerRootTable(std::string name);
  ~TnxServerRootTable() override;
  void BeforeDestruction() override;

  TnxBaseServerEngine* GetServerEngine() const override;
  std::string GetName() const override { return FName; }

  // The files of a new table, inside Transaction. Passwords (may be nil)
  // make a table without named encryption engine use "nx1xDefault". A
  // failure closes the files and deletes a file table's.
  TnxResult CreateTable(TnxBaseTransaction* transaction, const TStringList* passwords,
                        const TnxDataDictionary& dictionary, uint8_t fileFlags);
  // The files of an existing table. 9221 becomes 10024; a failure closes
  // the files.
  TnxResult OpenTable(TnxBaseTransaction* transaction, const TStringList* passwords,
                      uint8_t fileFlags);
  // Every file released from the cache, closed and freed; a file's failure
  // does not stop the others.
  TnxResult CloseFiles();
  // Failures are ignored; files with a name that would leave the folder
  // are left alone.
  void DeleteFiles() noexcept;

  bool CanClose(bool force, bool askCursors, int32_t expectedUseCount);
  // 10015 when the key in use is not among Passwords; 0 without
  // encryption.
  TnxResult VerifyPasswords(const TStringList* passwords);
  std::string GetPassword();
  // Every file's current ID becomes the dictionary's.
  void RefreshFileCurrentIDs();

  void AddToFolder();
  void RemoveFromFolder() noexcept;
  // An in-memory table takes NewName in the folder's list.
  void RenameInFolder(const std::string& newName);
  // Nothing but the caller uses the table and it agrees to close now.
  bool CanCloseNow(bool force);

  TnxServerFolder* Folder() const noexcept { return FFolder; }
  uint8_t TableKind() const noexcept { return FTableKind; }
  const std::string& FileBaseName() const noexcept { return FFileBaseName; }
  void SetName(const std::string& name) { FName = name; }
  uint8_t Access() const noexcept { return FAccess; }
  uint8_t Share() const noexcept { return FShare; }
  TnxServerDataDict& Dictionary() const noexcept { return *FDictionary; }
  // Counts the in-place changes of a private table's references: a cursor
  // remakes its reference engines when the count moved.
  uint32_t ReferencesVersion() const noexcept { return FReferencesVersion.load(); }
  void ReferencesChanged() noexcept { ++FReferencesVersion; }
  // Moves before anything may change a block of any of the table's files,
  // whoever writes, commits or rolls back: what a reader read stands while
  // this has not moved (a snapshot reads older rows than it stands for).
  uint64_t ImageChanges() const noexcept { return SumOverFiles(&TnxBaseFile::ImageChanges); }
  // Moves when a rollback discards changes made to any of its files.
  uint64_t Rollbacks() const noexcept { return SumOverFiles(&TnxBaseFile::Rollbacks); }
  TnxBaseFile* MainFile() const noexcept { return FMainFile; }
  // The main file's named streams; the dictionary is stored again through
  // it when it changes.
  TnxBaseStreamEngine* StreamEngine() const noexcept { return FStreamEngine.get(); }
  int32_t FileCount() const noexcept { return int32_t(FFiles.size()); }
  TnxBaseFile& File(int32_t index) const { return *FFiles.at(size_t(index)); }
  // File 0 with the table extension, file i with the dictionary's.
  std::string FileName(int32_t index) const;
  std::atomic<int32_t> SnapshotCount{0};

  // --- transaction locks (under the lock padlock)
  uint8_t TryGrant(TnxServerTransactionLevelTableLink& link);
  // Grants what the queue's order allows. When a writer's lock comes
  // free, every waiting reader is granted at once, ahead of the writers
  // queued before it: a read waits for the transaction that holds the
  // table, not for each writer in the queue, whose every handover costs a
  // wake-up. Readers that ask while those read queue behind the next
  // writer, so that neither side waits for ever. Otherwise first come,
  // first served; a writer at the head that could be granted while the
  // lock is free and that has led the queue only briefly is woken to take
  // it itself (see Join), except Woken, which just was.
  void ProcessQueue(TnxServerTransactionLevelTableLink* woken = nullptr);
  void DescribeLockConflict(TnxServerTransactionLevelTableLink& link,
                            TnxServerTransactionLevelTableLink* blocker);
  // The failure text of a wait that ends without the lock (a time-out, a
  // refused cycle), naming a holder in its way, else the request at the
  // head of the queue.
  void DescribeWait(TnxServerTransactionLevelTableLink& link);
  // Puts a new link into the lists, or fails it. A new request waits
  // behind those already waiting (first come, first served), but for one:
  // while the lock is free and the writer at the head of the queue sleeps
  // (or has not run since it was woken to take the lock)
  // and has led the queue for less than kOvertakeWindowMs of the engine
  // clock (whole milliseconds: until its next one), a new exclusive request
  // takes the lock. A handover to a sleeping thread costs the lock a
  // wake-up's time idle, and a writer that commits and starts again at once
  // would otherwise pay one for every transaction. The head is woken once
  // in its window (at the first release); overtaken, it sleeps until the
  // window ends and is granted at the next release after that. While a
  // reader waits, nobody overtakes: it reads at the next release.
  static constexpr int64_t kOvertakeWindowMs = 5;
  void Join(TnxServerTransactionLevelTableLink& link);
  // When the window of link, the head of the queue and overtaken, ends;
  // 0 when it is not the head or its window is over. Under LockPadlock.
  int64_t OvertakenUntil(const TnxServerTransactionLevelTableLink& link);
  // The transactions a request of Transaction's waits for: the holders,
  // and the requests served before it (see ProcessQueue).
  std::vector<const TnxBaseTransaction*> BlockersOf(const TnxBaseTransaction* transaction);
  // The link's session holds a granted lock on the table.
  bool HeldBySession(const TnxServerTransactionLevelTableLink& link) const;
  // Out of every list, then the queue is processed.
  void Release(TnxServerTransactionLevelTableLink& link);
  // An upgrade rolled back: its shared link is granted again.
  void Relink(TnxServerTransactionLevelTableLink& link);

  // The commit lock: the padlock from before the commit until after the
  // flush; the portal's write side until the transaction's locks on this
  // table and its nested tables are released.
  void EnterCommit();
  void EndCommit(TnxBaseTransaction* transaction);
  void LeaveCommit();
  // Readers that must not see a commit half done.
  TnxInternalReadWritePortal& CommitPortal() noexcept { return FCommitPortal; }
  // A shared transaction lock asked now would be granted at once: no
  // writer holds the table or waits for it. As last left under LockPadlock,
  // read without it (a lone read asks at every run).
  bool SharedLockFree() const noexcept { return FSharedLockFree.load(std::memory_order_acquire); }

  // Test views.
  size_t GrantedCount();
  size_t WaitingCount();
  bool LockListsEmpty();

  TnxPadlock LockPadlock;

private:
  // Each count only grows: their sum moves when any of them does.
  uint64_t SumOverFiles(std::atomic<uint64_t> TnxBaseFile::*count) const noexcept {
    uint64_t sum = 0;
    for (const auto& file : FFiles) sum += ((*file).*count).load(std::memory_order_acquire);
    return sum;
  }
  void Unlist(TnxServerTransactionLevelTableLink& link);
  // Under LockPadlock, at the end of each change of the lists below.
  void NoteSharedLockFree() noexcept;
  struct TListsChange {
    TnxServerRootTable& Table;
    ~TListsChange() { Table.NoteSharedLockFree(); }
  };
  // Asked: the link is its own thread's request in Join, which nobody waits
  // on yet; its state is set without waking anyone.
  void Grant(TnxServerTransactionLevelTableLink& link, bool asked = false);
  // Only writers wait, and the head may still be overtaken (see Join).
  bool HeadIsFresh();
  // Raises 10042 for a further file whose extension could leave the folder
  // or clash with the main file.
  void CheckFileExtensions(const TnxDataDictionary& dictionary) const;
  std::unique_ptr<TnxBaseFile> NewFile(int32_t index, uint8_t fileFlags);
  void CreateFile(int32_t index, TnxBaseTransaction* transaction, const TStringList* passwords,
                  uint8_t fileFlags);
  void ReadHeaderBlock(TnxBaseFile& file, const TStringList* passwords);
  void AdoptCaseOnDisk();

  TnxServerFolder* FFolder = nullptr;
  std::atomic<uint32_t> FReferencesVersion{0};
  uint8_t FTableKind = nxtkFile;
  std::string FFileBaseName;
  uint8_t FAccess = nxamReadWrite;
  uint8_t FShare = nxsmExclusive;
  bool FInFolder = false;
  std::mutex FCommitPadlock;
  // Its readers are the table's cursors, which keep the table.
  TnxInternalReadWritePortal FCommitPortal{true};
  std::vector<TnxServerTransactionLevelTableLink*> FWaiting;
  TnxServerTransactionLevelTableLink* FUpgradeSlot = nullptr;
  // The head of FWaiting as last seen, and since when it leads.
  TnxServerTransactionLevelTableLink* FHeadLink = nullptr;
  int64_t FHeadSinceMs = 0;
  // The head was woken once since it led the queue: a release does not
  // wake it again before its window ends.
  bool FHeadPoked = false;
  // The last lock granted was a writer's: the readers waiting go next.
  bool FWriterGrantedLast = false;
  std::atomic<bool> FSharedLockFree{true};
  std::vector<TnxServerTransactionLevelTableLink*> FGranted;
  std::vector<TnxServerTransactionLevelTableLink*> FGrantedSnapshot;
  std::vector<std::unique_ptr<TnxBaseFile>> FFiles;
  TnxBaseFile* FMainFile = nullptr;
  std::unique_ptr<TnxServerDataDict> FDictionary;
  std::unique_ptr<TnxBaseStreamEngine> FStreamEngine;
};

}  // namespace nx
