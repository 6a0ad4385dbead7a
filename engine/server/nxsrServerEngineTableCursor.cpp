// The table cursor: construction and leaving the table, read access,
// positioning, indexes, keys, ranges, bookmarks, record numbers and counts.
#include "nxsrServerEngineTableCursor.h"

#include <cstring>
#include <exception>
#include <utility>

#include "nxllException.h"
#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsdKeyEngineBase.h"
#include "nxsrThreadContext.h"

namespace nx {

namespace {

// The wait a lock may take: the rest of the operation's time.
uint32_t RemainingWait(bool noWait) {
  // A remaining time of 0 means the operation has no limit, so it is turned into nxInfinite.
  // Passed on as 0 it would read as "do not wait", which is what noWait asks for. A remaining 250
  // is handed on as 250.
  if (noWait) return 0;
  const uint32_t remaining = nxGetRemainingTimeout();
  if (remaining == 0) return nxInfinite;
  // A remaining 1 counts as used up: the lock is tried once without waiting, while 2 or more goes
  // through unchanged.
  return remaining == 1 ? 0 : remaining;
}

// Search actions that put the path after the found entry.
bool PositionsAfter(uint8_t searchAction) { return searchAction >= 3 && searchAction <= 5; }

}  // namespace

// ------------------------------------------------------------ lifetime

TnxServerTableCursor::TnxServerTableCursor(TnxServerDatabase* database, TnxServerBaseTable& table,
                                           bool cachedBlobs, uint8_t shareMode,
                                           uint8_t openMode, int32_t timeout)
    : TnxServerBaseCursor(database, openMode, timeout),
      FTable(table),
      FRecordBuffer(table.AllocRecordBuffer()),
      FShareMode(shareMode),
      FShared(shareMode != nxsmExclusive),
      FCachedBlobs(cachedBlobs) {}

// Repeats the releases of BeforeDestruction for a cursor that did not get that far. Each step must
// therefore stand being run twice: DropSpareIndex and FreeKeys clear their engine pointers, so a
// second run does not reach for a key engine that may have gone with a private table.
TnxServerTableCursor::~TnxServerTableCursor() {
  DropSpareIndex();
  FreeKeys();
  // Pinned blocks go before the table can release its files.
  FKeptRecordBlock.Release();
  FSavedPath.reset();
  FPath.reset();
  UnlinkFromTable();
}

// Makes an unnamed private temporary table and the one cursor that owns it in practice. The
// folder's table padlock is held throughout, so no other thread that takes it sees the table
// before its cursor is linked. The table needs no owner afterwards: BeforeDestruction closes a
// table of this kind when its last cursor leaves, whatever the engine options say.
TnxServerTableCursor* TnxServerTableCursor::CreateTemporary(TnxServerDatabase* database,
                                                           int32_t timeout,
                                                           const TnxDataDictionary& dictionary) {
  TnxServerFolder& folder = database->Folder();
  std::lock_guard tableLock(folder.TablePadlock());
  TnxServerRootTable* table = nullptr;
  if (const TnxResult code =
          folder.CreateRootTable(nullptr, "", dictionary, nxtkPrivateTemporary, table))
    throw EnxServerEngineException::CreateByCode(code);
  // Held while the cursor is made, so that a failed cursor cannot take the
  // table with it: the table is freed here then.
  ++table->UseCount;
  TnxServerTableCursor* cursor = nullptr;
  try {
    cursor = nxCreateServerObject<TnxServerTableCursor>(database, *table, false, nxsmExclusive,
                                                        nxomReadWrite, timeout);
  } catch (...) {
    // The count is taken back before the table is freed, and the exception goes on to the caller,
    // who receives neither cursor nor table.
    --table->UseCount;
    nxFreeServerObject(table);
    throw;
  }
  // From here the linked cursor keeps the table. The count has to be back at 0, because the
  // closing test in BeforeDestruction passes 0 as the expected use count and a leftover 1 would
  // keep the table open.
  --table->UseCount;
  cursor->SetTemporary();
  return cursor;
}

// Linking comes first so that the table knows the cursor from the start. The switch to index -1
// (physical order) then creates FPath, which is still null at this point; DoSetToBegin and the
// positioning methods use the path without testing it.
void TnxServerTableCursor::Construct() {
  TnxServerBaseCursor::Construct();
  LinkToTable(FTable);
  // Set only once the link exists: BeforeDestruction reads it to decide whether there are cursor
  // locks to release and a table to leave.
  FLinked = true;
  if (const TnxResult code = DoSwitchToIndex(std::nullopt, -1, false)) RaiseCode(code);
  DoSetToBegin();
}

// The spare is the index left last, with its path and three key buffers, kept by DoSwitchToIndex.
// Its keys go back to the key engine that made them, so they are freed before Engine is cleared.
void TnxServerTableCursor::DropSpareIndex() noexcept {
  if (FSpare.Engine)
    for (uint8_t*& key : FSpare.Keys) FSpare.Engine->KeyEngine->FreeKey(key);
  FSpare.Path.reset();
  FSpare.Engine = nullptr;
}

// Hands over the buffers in the fixed order current key, range start, range end, and leaves the
// cursor's pointers null. DoSwitchToIndex puts them back by position (0, 1, 2), so both places
// must change together.
TnxServerTableCursor::TKeyBuffers TnxServerTableCursor::TakeKeyBuffers() noexcept {
  return {std::exchange(FCurrentKey, nullptr), std::exchange(FStart.Key, nullptr),
          std::exchange(FEnd.Key, nullptr)};
}

// The cursor is left without index: a second call (the destructor's after
// BeforeDestruction, when the table may be gone) finds nothing to free.
void TnxServerTableCursor::FreeKeys() noexcept {
  // The buffers belong to the key engine of the current index, which is why a new index may be set
  // only after this has run or the buffers were taken out. Resetting FStart and FEnd also drops
  // the range with its flags.
  if (FIndexEngine) {
    TnxBaseKeyEngine& keys = *FIndexEngine->KeyEngine;
    keys.FreeKey(FCurrentKey);
    keys.FreeKey(FStart.Key);
    keys.FreeKey(FEnd.Key);
  }
  FCurrentKey = nullptr;
  FIndexEngine = nullptr;
  FStart = {};
  FEnd = {};
}

// Takes the cursor apart in the order its parts depend on each other: the count task, locks and
// read access, keys and pinned blocks, paths, then the link to the table. Last of all it may free
// the table itself, so nothing after that point may touch FTable or root.
void TnxServerTableCursor::BeforeDestruction() {
  // Its scan uses this cursor: it ends first.
  FreeCountTask();
  // FHolderLink points at the holder's own pointer to this cursor. That pointer is set to null so
  // the holder does not keep the address of a freed cursor, and the link is cleared so it happens
  // once.
  if (FHolderLink) *std::exchange(FHolderLink, nullptr) = nullptr;
  TnxServerRootTable& root = FTable.RootTable();
  // After FreeWithTable the flag is already false: the table is going and its lock container goes
  // with it, so the locks are not released one by one.
  if (FLinked) {
    FTable.LockContainer().ReleaseAllCursorLocks(*this);
  }
  while (FPortalReads > 0) ReleaseReadAccess();
  FreeRecordParts();
  TnxServerBaseCursor::BeforeDestruction();
  DropSpareIndex();
  FreeKeys();
  // Pinned blocks go before the table can release its files.
  FKeptRecordBlock.Release();
  FSavedPath.reset();
  FPath.reset();
  // A private temporary table goes below with its engines.
  FIndexEngine = nullptr;
  // Not linked means that the table is going itself (see FreeWithTable) or that the cursor never
  // joined it. Either way there is nothing here to leave or close.
  if (!FLinked) return;
  FLinked = false;
  TnxServerFolder* folder = root.Folder();
  // A table without a folder has no open-table list to be tested against, and one already being
  // destroyed must not be freed a second time. The cursor only takes itself off the list.
  if (!folder || root.Destroying()) {
    UnlinkFromTable();
    return;
  }
  // Tested and freed under the folder's table padlock: a thread opening
  // the table meanwhile either finds it before or opens it anew.
  std::lock_guard tableLock(folder->TablePadlock());
  // Must come before HasCursors below: still linked, the cursor would count itself and the last
  // one to leave would never close the table.
  UnlinkFromTable();
  // Without this option an ordinary table stays open after its last cursor for the next one to
  // use. A private temporary table goes on to the closing test in any case, since it has no
  // further use.
  const bool closeInactive = folder->Engine().HasOption(seoCloseInactiveTables);
  if (!closeInactive && root.TableKind() != nxtkPrivateTemporary) return;
  // A table with another cursor cannot close (CanClose answers so): the
  // last one to leave, under the same padlock, asks.
  if (root.HasCursors()) return;
  {
    // A table that the database's mapper holds under its name stays open without a cursor. The
    // comparison is by address, so another table mapped under the same name does not keep this
    // one.
    TnxTableMapper& mapper = ServerDatabase().TableMapper();
    std::lock_guard mapperLock(mapper.Padlock);
    if (mapper.Find(root.GetName()) == &root) return;
  }
  // Asks for an unforced close, without asking cursors, at a use count of 0. A thread that holds
  // the table through UseCount, without a cursor, therefore keeps it open.
  if (root.CanClose(false, false, 0)) nxFreeServerObject(&root);
}

// Called by the table on its way out. FLinked is cleared first so that the BeforeDestruction run
// by the free below stops early and does not try to close the table that is calling; unlinking
// here takes the cursor off the list the table is working through.
void TnxServerTableCursor::FreeWithTable() noexcept {
  FLinked = false;
  UnlinkFromTable();
  nxFreeServerObject(this);
}

// ------------------------------------------------------------ information

TnxDataDictionary* TnxServerTableCursor::GetDataDictionary() {
  // The dictionary belongs to the root table, so a cursor on a nested table answers the root's
  // dictionary, while GetTableDescriptor answers the nested table's own descriptor.
  return &FTable.RootTable().Dictionary();
}

TnxBaseTableDescriptor* TnxServerTableCursor::GetTableDescriptor() { return FTable.Descriptor(); }

// Plain values are read straight through the fields descriptor. When that declines, or there is no
// descriptor or no record, the general method of the base class answers, so this is only a shorter
// way to the same value.
void TnxServerTableCursor::GetFieldValue(const void* record, int32_t fieldNo, Variant& value) {
  // The table's fields are its descriptor's (GetTableDescriptor above).
  if (const TnxFieldsDescriptor* fields = FTable.FieldsDescriptor(); fields && record)
    if (fields->ReadPlainValue(fieldNo, record, value)) return;
  TnxAbstractCursor::GetFieldValue(record, fieldNo, value);
}

TnxResult TnxServerTableCursor::GetTableName(std::string& name) {
  name = FTable.GetName();
  return 0;
}

TnxResult TnxServerTableCursor::GetRootTableName(std::string& name) {
  name = FTable.RootTable().GetName();
  return 0;
}

TnxResult TnxServerTableCursor::GetTablePassword(std::string& password) {
  password = FTable.RootTable().GetPassword();
  return 0;
}

TnxResult TnxServerTableCursor::DoGetOption(std::string_view name, std::string& value) {
  // The root table is asked first and the cursor only when the table does not know the option. Any
  // other failure of the table is returned as it stands and not hidden by a value of the cursor's.
  const TnxResult result = FTable.RootTable().DoGetOption(name, value);
  if (result != DBIERR_OBJNOTFOUND) return result;
  return TnxServerBaseCursor::DoGetOption(name, value);
}

TnxResult TnxServerTableCursor::RenameField(int32_t fieldNo, std::string_view newName) {
  // Changes the name in place, which is possible only for the root table of a private temporary
  // table. Every other table, nested ones included, goes to the base class.
  TnxServerRootTable& root = FTable.RootTable();
  if (root.TableKind() != nxtkPrivateTemporary || &FTable != &root)
    return TnxServerBaseCursor::RenameField(fieldNo, newName);
  TnxServerDataDict& dictionary = root.Dictionary();
  TnxFieldsDescriptor& fields = dictionary.FieldsDescriptor();
  if (fieldNo < 0 || fieldNo >= fields.FieldCount()) return DBIERR_INVALIDDESCNUM;
  // The name may already belong to the field being renamed: field 2 found again as field 2 passes,
  // field 5 found for field 2 is refused as a duplicate.
  const int32_t existing = fields.GetFieldIndexByName(newName);
  if (existing >= 0 && existing != fieldNo) return DBIERR_NAMENOTUNIQUE;
  // Nobody else reads this table's dictionary: it is opened for the change
  // and closed again.
  dictionary.MakeWritable();
  // Puts the dictionary back to read-only on every way out, also when SetName throws. A failure of
  // that is swallowed because an exception leaving a destructor would end the process.
  struct TReadOnlyAgain {
    TnxServerDataDict& Dictionary;
    ~TReadOnlyAgain() {
      try {
        Dictionary.MakeReadOnly();
      } catch (...) {
      }
    }
  } again{dictionary};
  fields.Field(fieldNo).SetName(std::string(newName));
  return 0;
}

// Answers null when the cursor has no session or the session is not a server session, so callers
// must be ready for a cursor without one.
InxTransactionSession* TnxServerTableCursor::GetLockSession() {
  TnxAbstractSession* abstract = Session();
  TnxServerSession* session = abstract ? abstract->AsServerSession() : nullptr;
  return session ? &session->TransactionSession() : nullptr;
}

void TnxServerTableCursor::RaiseNoRecordEngine() {
  throw EnxServerEngineException::CreateByCode(DBIERR_NOTSUPPORTED);
}

TnxBaseKeyEngine* TnxServerTableCursor::ActiveKeyEngine() {
  return FIndexEngine ? FIndexEngine->KeyEngine.get() : nullptr;
}

// ------------------------------------------------------------ read access

TnxServerTransactionLevelTableLink* TnxServerTableCursor::FindLink(
    TnxServerTransaction& transaction) const {
  // Looks for a granted lock of the transaction on the root table, from the innermost level
  // outwards. An exclusive link ends the search at once; a shared one is only remembered, since an
  // outer level may hold more. With a shared link inside and an exclusive one outside, the
  // exclusive one is answered and a write needs no upgrade. Links replaced by an upgrade or still
  // waiting do not count.
  TnxServerRootTable& root = FTable.RootTable();
  TnxServerTransactionLevelTableLink* shared = nullptr;
  for (TnxBaseTransactionLevel* level = transaction.CurrentLevel; level; level = level->Enclosing) {
    for (const TnxTableLinkPtr& link : transaction.LevelLinks(*level)) {
      if (&link->Table != &root || link->Replaced || link->State() != nxlsGranted) continue;
      if (link->Exclusive) return link.get();
      if (!shared) shared = link.get();
    }
  }
  return shared;
}

TnxResult TnxServerTableCursor::WaitForLink(TnxServerTransactionLevelTableLink& link,
                                            bool noWait) {
  // A link is often granted the moment it joins the table's lists, and then nothing is waited for.
  // Otherwise the wait is bounded by the time left to the operation, and its failure becomes the
  // cursor's lock failure.
  if (link.State() == nxlsGranted) return 0;
  const TnxResult code = link.WaitForGrant(RemainingWait(noWait));
  if (code == 0) return 0;
  return ReturnLockFailure(code);
}

TnxResult TnxServerTableCursor::AcquireTransactionLock(bool forWrite, bool noWait) {
  // Read access has two forms. Inside a transaction it is a table lock that the transaction keeps;
  // outside one it is the read side of the commit portal, held only while FPortalReads is above 0.
  // An exclusively opened cursor skips the portal. A write without a transaction is refused.
  TnxServerTransContextOwnedTransaction* transaction = CurrentTransaction();
  if (transaction) return AcquireInTransaction(transaction, forWrite, noWait);
  if (forWrite) return DBIERR_NOACTIVETRAN;
  // A read nested in one this cursor holds (a statement's, a batch's) is
  // inside the portal already.
  if (FShared && FPortalReads++ == 0) FTable.RootTable().CommitPortal().BeginRead();
  return 0;
}

TnxResult TnxServerTableCursor::AcquireInTransaction(
    TnxServerTransContextOwnedTransaction* transaction, bool forWrite, bool noWait) {
  // A transaction that already carries a commit error gets no further access: the error is
  // returned before any lock is looked for or asked.
  if (const int32_t error = transaction->GetCommitError()) return error;
  const uint64_t key = nxTransactionKey(transaction);
  // The last read answer is remembered under the transaction's key and its LinkChanges value, so
  // the steps of a scan skip the walk through the levels. Any change of the transaction's links
  // makes it stale. A write never uses it, because the remembered link may be a shared one.
  if (!forWrite && FReadLockedFor == key && FReadLockedAt == transaction->LinkChanges()) return 0;
  TnxServerTransactionLevelTableLink* link = FindLink(*transaction);
  if (link) {
    if (!forWrite) {
      FReadLockedFor = key;
      FReadLockedAt = transaction->LinkChanges();
    }
    if (!forWrite || link->Exclusive) return 0;
    // A snapshot takes no lock; it writes only a session's own tables.
    if (link->Snapshot) return CheckWriteAllowed();
    // An upgrade is a second, exclusive link that names the shared one it replaces. The shared
    // link is not dropped here, since the table needs it again when the upgrade is rolled back
    // (see Relink).
    TnxServerTransactionLevelTableLink& upgrade =
        transaction->AddLink(FTable.RootTable(), true, &LockFailureReason, link);
    return WaitForLink(upgrade, noWait);
  }
  TnxServerTransactionLevelTableLink& fresh =
      transaction->AddLink(FTable.RootTable(), forWrite, &LockFailureReason, nullptr);
  return WaitForLink(fresh, noWait);
}

void TnxServerTableCursor::ReleaseReadAccess() {
  // Only the outermost release leaves the portal: with two nested reads the count goes 2, 1, 0 and
  // EndRead runs at 0. Inside a transaction, where nothing was counted, the count is 0 and the
  // call does nothing, so it may be made without asking which form of access was taken.
  if (FPortalReads <= 0) return;
  if (--FPortalReads == 0) FTable.RootTable().CommitPortal().EndRead();
}

void TnxServerTableCursor::LeaveStepForLink() noexcept {
  // The step's level alone is left: any other one still held belongs to a
  // caller that keeps its access (a batch read, or a read nested in the
  // filter), and leaving the step's would not leave the portal anyway.
  if (!FLinkGap || FPortalReads != 1) return;
  ReleaseReadAccess();
  // Tells the open gap that the portal really was left. FilterRecord learns of it when it closes
  // the gap and then checks the record again.
  ++FLinkGap->FLeft;
}

// Takes the portal without the questions AcquireTransactionLock asks about transaction, sharing
// and commit error. It gives back what LeaveStepForLink left, and that leaves only an access which
// held the portal.
void TnxServerTableCursor::RetakeReadAccess() noexcept {
  if (FPortalReads++ == 0) FTable.RootTable().CommitPortal().BeginRead();
}

TnxResult TnxServerTableCursor::RereadCurrent(uint8_t* image) {
  // Without an index the read itself finds the record gone.
  if (FIndexEngine) {
    // The index is asked first because the path may have moved or been renewed; only a path that
    // still finds the same record leads on to the read below.
    if (const TnxResult r = ResyncCurrent()) return r;
  } else if (!FPath->IsOnRecord()) {
    return FPath->GetPositionError();
  }
  try {
    RecordEngine().ReadRecord(StorageTransaction(), image, FPath->RefNr);
  } catch (const EnxBaseException& e) {
    // Only a deleted record is an answer here, and the path is marked as ResyncCurrent would mark
    // it. Every other error goes on to the caller as an exception.
    if (e.GetErrorCode() != DBIERR_KEYORRECDELETED) throw;
    MarkPathDeleted();
    return DBIERR_KEYORRECDELETED;
  }
  return 0;
}

// Judges a record and makes sure that the verdict belongs to the bytes in buffer. When 0 is
// returned, buffer holds exactly the image the filter accepted, even if that is newer than the one
// passed in. DBIERR_NOCURRREC means refused; a code of RereadCurrent means that the record is gone
// or lost. The buffer must not be null, so callers put FRecordBuffer in its place.
TnxResult TnxServerTableCursor::FilterRecord(TnxBaseFilterEngine& filter, uint8_t* buffer) {
  for (;;) {
    bool accepted = false;
    bool left = false;
    std::exception_ptr failure;
    {
      TLinkGap gap(*this);
      try {
        accepted = filter.Evaluate(buffer);
      } catch (...) {
        // Kept and not thrown at once: the gap has to be closed first, and a failure met on a
        // record that changed meanwhile is dropped and the filter asked again.
        failure = std::current_exception();
      }
      left = gap.Close();
    }
    if (!left) {
      if (failure) std::rethrow_exception(failure);
      return accepted ? TnxResult(0) : DBIERR_NOCURRREC;
    }
    // A commit may have come in while the access was left: the answer
    // stands for the record only as the filter saw it, and a read of the
    // filter after the link may have failed on what the commit freed (the
    // record's other BLOBs) or answered from the table as it changed. The
    // path may have been renewed or reset by an index change meanwhile;
    // the record is found through it again, as after any wait without
    // access.
    if (!FGapRecord) FGapRecord = FTable.AllocRecordBuffer();
    // Read into a buffer of its own, since the comparison needs the image the filter saw beside
    // the present one.
    uint8_t* now = FGapRecord.get();
    if (const TnxResult r = RereadCurrent(now)) return r;
    const size_t length = size_t(FTable.RecordLength());
    if (std::memcmp(now, buffer, length) == 0) {
      if (failure) std::rethrow_exception(failure);
      return accepted ? TnxResult(0) : DBIERR_NOCURRREC;
    }
    // The record changed while the access was left, so the filter judges the new image in the next
    // round. The loop ends once an evaluation ran without leaving the access or the record came
    // back unchanged.
    std::memcpy(buffer, now, length);
  }
}

// Waits for the lock as long as the operation's time allows. It needs an active transaction and
// answers DBIERR_NOACTIVETRAN without one.
TnxResult TnxServerTableCursor::LockTableExclusive() { return AcquireTransactionLock(true, false); }

TnxResult TnxServerTableCursor::LockRecord(TnxRefNr refNr, bool noWait, bool& newlyGranted) {
  // Callers use newlyGranted to decide whether a later failure may release the lock. It stays
  // false for a lock that was held before, which an earlier operation still counts on.
  newlyGranted = false;
  const TnxLockResult result = FTable.LockContainer().AcquireRecordLock(
      StorageTransaction(), *this, &LockFailureReason, noWait, refNr);
  if (!nxLockGranted(result)) return ReturnLockFailure(DBIERR_LOCKED);
  newlyGranted = result == lrGrantedNew;
  LockFailureReason.Clear();
  return 0;
}

// ------------------------------------------------------------ keys and range

TnxResult TnxServerTableCursor::CheckKeyExtent(int32_t fieldCount, int32_t partialLength) const {
  TnxBaseKeyEngine& keys = *FIndexEngine->KeyEngine;
  const int32_t keyFields = keys.FieldCount();
  // Besides a length, a partial match may ask for the length of either
  // key's text.
  const bool lengthOfKey =
      partialLength == nxPartialLengthOfFirst || partialLength == nxPartialLengthOfSecond;
  // With a key of three fields, a field count of 2 and a partial length of 4 ask for two whole
  // fields and a part of the third. A field count of 3 leaves no field for the partial length, so
  // the two together are refused below. A key engine that reports 0 fields skips both field tests.
  // The caller must have an index.
  if (fieldCount < 0 || partialLength < 0 || (partialLength > keys.KeyLength() && !lengthOfKey))
    return DBIERR_INVALIDPARAM;
  if (keyFields > 0 && fieldCount > keyFields) return DBIERR_INVALIDPARAM;
  if (partialLength > 0 && keyFields > 0 && fieldCount >= keyFields) return DBIERR_INVALIDPARAM;
  return 0;
}

TnxResult TnxServerTableCursor::LoadKey(const void* keyData, bool keyIsBuilt, uint8_t* key) {
  if (!keyData) return DBIERR_INVALIDPARAM;
  TnxBaseKeyEngine& keys = *FIndexEngine->KeyEngine;
  if (keyIsBuilt) {
    // A built key is taken as it is, without any check of its content; it must come from the same
    // index.
    keys.CopyKey(keyData, key);
    return 0;
  }
  const TnxResult result = keys.BuildKey(keyData, key, true, 0);
  // BuildKey's answer 1 is taken as success here because the record only supplies values to search
  // for. Where a record must really be in the index, as in DoSwitchToIndex and StopAtKeyMatch,
  // every answer but 0 counts as "no key".
  return result == 1 ? TnxResult(0) : result;
}

// The bound against a key, as whole keys when the bound covers them all
// (the key engine's quicker compare, run on every step of a range).
int32_t TnxServerTableCursor::CompareBound(const TRangeSide& side, const void* key) const {
  // The sign is that of the bound against the key: above 0 the key lies below the bound, below 0
  // it lies beyond it. KeyBeforeStart and KeyAfterEnd read it in opposite ways.
  const TnxBaseKeyEngine& keys = *FIndexEngine->KeyEngine;
  return side.Whole ? keys.CompareKeysFull(side.Key, key)
                    : keys.CompareKeys(side.Key, key, side.FieldCount, side.PartialLength);
}

bool TnxServerTableCursor::KeyBeforeStart(const void* key) const {
  // A side that is not set excludes nothing. For a start of 10, key 9 compares above 0 and lies
  // before it; key 10 compares 0 and lies before it only when the bound is exclusive.
  if (!FStart.Set) return false;
  const int32_t c = CompareBound(FStart, key);
  return c > 0 || (c == 0 && FStart.Exclusive);
}

bool TnxServerTableCursor::KeyAfterEnd(const void* key) const {
  if (!FEnd.Set) return false;
  const int32_t c = CompareBound(FEnd, key);
  return c < 0 || (c == 0 && FEnd.Exclusive);
}

int32_t TnxServerTableCursor::CheckKeyInRange(const void* key) const {
  // Answers -1 before the range, 0 inside and 1 behind it. Without an index there is no key order,
  // and every record counts as inside.
  if (!FIndexEngine) return 0;
  if (KeyBeforeStart(key)) return -1;
  return KeyAfterEnd(key) ? 1 : 0;
}

TnxResult TnxServerTableCursor::CheckRecordInRange(const void* record, bool& outside,
                                                   TnxRefNr refNr) {
  // The key is built into FCurrentKey and overwrites what was there, so a search key kept in it
  // does not survive this call. When no key can be built, the answer of BuildKey is returned and
  // outside stays false.
  outside = false;
  if (!FIndexEngine) return 0;
  const TnxResult result = FIndexEngine->KeyEngine->BuildKey(record, FCurrentKey, false, refNr);
  if (result != 0) return result;
  outside = CheckKeyInRange(FCurrentKey) != 0;
  return 0;
}

void TnxServerTableCursor::AdjustToRange() {
  // Brings a path outside the range to the nearer end: in a range of 10 to 20, a path on 25 goes
  // to the end and one on 5 to the beginning. A path without a valid key cannot be compared and
  // stays where it is.
  if (!FIndexEngine || !FPath->KeyValid) return;
  if (FPath->IsAtBegin() || FPath->IsAtEnd()) return;
  const int32_t where = CheckKeyInRange(FPath->Key);
  if (where < 0)
    FPath->SetToBegin();
  else if (where > 0)
    FPath->SetToEnd();
}

void TnxServerTableCursor::FillBounds(TnxIndexRangeBound& start, TnxIndexRangeBound& end) const {
  // The bounds point into the cursor's own key buffers and copy nothing. They hold only until the
  // range or the index changes, so they are filled anew for each call of the index engine.
  start = {FStart.Key, FStart.FieldCount, FStart.PartialLength, uint8_t(FStart.Exclusive),
           uint8_t(FStart.Set)};
  end = {FEnd.Key, FEnd.FieldCount, FEnd.PartialLength, uint8_t(FEnd.Exclusive),
         uint8_t(FEnd.Set)};
}

TnxResult TnxServerTableCursor::DoRangeReset() {
  // Only the flags are cleared. The key buffers stay for the next range, and the path is not
  // moved.
  FStart.Set = false;
  FEnd.Set = false;
  return 0;
}

TnxResult TnxServerTableCursor::DoRangeSet(int32_t startFieldCount, int32_t startPartialLength,
                                           bool startKeyIsBuilt, const void* startKey,
                                           bool startInclusive, int32_t endFieldCount,
                                           int32_t endPartialLength, bool endKeyIsBuilt,
                                           const void* endKey, bool endInclusive) {
  // The old range is dropped before the new one is read, so a failure leaves the cursor without
  // any range and not with half of the new one. A null key leaves its side open. The start must be
  // set before the end, because the end may copy the start's built key.
  TIndexFence fence(*this);
  if (!FIndexEngine) return DBIERR_NOASSOCINDEX;
  DoRangeReset();
  auto side = [&](TRangeSide& s, int32_t fieldCount, int32_t partialLength, bool built,
                  const void* key, bool inclusive) -> TnxResult {
    if (!key) return 0;
    // An equal range hands the same record for both ends: its key is built
    // once (and its extent checked once when the ends have the same one).
    const bool sameKey = &s == &FEnd && FStart.Set && key == startKey && built == startKeyIsBuilt;
    if (!(sameKey && fieldCount == FStart.FieldCount && partialLength == FStart.PartialLength))
      if (const TnxResult r = CheckKeyExtent(fieldCount, partialLength)) return r;
    if (sameKey)
      FIndexEngine->KeyEngine->CopyKey(FStart.Key, s.Key);
    else if (const TnxResult r = LoadKey(key, built, s.Key))
      return r;
    s.FieldCount = fieldCount;
    s.PartialLength = partialLength;
    s.Exclusive = !inclusive;
    s.Set = true;
    // For an index of two fields, a field count of 0 or 2 without a partial length covers the
    // whole key and lets CompareBound use the full compare; a field count of 1 does not.
    s.Whole = partialLength == 0 &&
              (fieldCount == 0 || fieldCount >= FIndexEngine->KeyEngine->GetKeyFieldCount());
    return 0;
  };
  TnxResult result = side(FStart, startFieldCount, startPartialLength, startKeyIsBuilt, startKey,
                          startInclusive);
  if (result == 0)
    result = side(FEnd, endFieldCount, endPartialLength, endKeyIsBuilt, endKey, endInclusive);
  if (result != 0) {
    DoRangeReset();
    return result;
  }
  // At the beginning the path holds no key yet. The next forward step sees that and looks up the
  // start bound itself (see StepWithAccess).
  FPath->SetToBegin();
  return 0;
}

TnxResult TnxServerTableCursor::DoCompareKeys(const void* key1, const void* key2,
                                              bool key1IsBuilt, bool key2IsBuilt,
                                              int32_t fieldCount, int32_t partialLength,
                                              int32_t& result) {
  result = 0;
  TIndexFence fence(*this);
  if (!FIndexEngine) return DBIERR_NOASSOCINDEX;
  if (const TnxResult r = CheckKeyExtent(fieldCount, partialLength)) return r;
  TnxBaseKeyEngine& keys = *FIndexEngine->KeyEngine;
  // Frees the scratch key on each way out, since either LoadKey below may return early.
  struct TKey {
    TnxBaseKeyEngine& Keys;
    uint8_t* Key;
    ~TKey() { Keys.FreeKey(Key); }
  } a{keys, keys.AllocKey()}, b{keys, keys.AllocKey()};
  if (const TnxResult r = LoadKey(key1, key1IsBuilt, a.Key)) return r;
  if (const TnxResult r = LoadKey(key2, key2IsBuilt, b.Key)) return r;
  result = keys.CompareKeys(a.Key, b.Key, fieldCount, partialLength);
  return 0;
}

// ------------------------------------------------------------ indexes

TnxResult TnxServerTableCursor::DoGetIndexID(int32_t& indexNo) {
  TIndexFence fence(*this);
  // -1 stands for physical order, the same number DoSwitchToIndex takes for it.
  indexNo = FIndexEngine ? FIndexEngine->IndexNumber : -1;
  return 0;
}

// Prepares the new path completely before it replaces anything, so an error return leaves the
// cursor on its old index. A successful switch ends the range and switches the key filter off,
// even when the index is the same. With posnOnRec the cursor stays on its record; otherwise it
// stands at the beginning.
TnxResult TnxServerTableCursor::DoSwitchToIndex(std::optional<std::string_view> indexName,
                                                int32_t indexNo, bool posnOnRec) {
  // The record to stay on is read first, under its own access.
  const bool stay = posnOnRec;
  // A failed read, for whatever reason, is answered as "no current record". The record image read
  // here later serves to place the new path and to build the probe key.
  if (stay && DoRecordGet(nxltNoLock, FRecordBuffer.get()) != 0) return DBIERR_NOCURRREC;
  // Any lock is waited for before the fence, never inside it.
  std::optional<TReadAccess> access;
  if (stay) {
    access.emplace(*this);
    if (access->Code) return access->Code;
  }
  TIndexFence fence(*this);
  // Another session's index change renews the path under its own fence:
  // it is read only inside ours, and a drop of this index in between left
  // no record to stay on.
  TnxRefNr refNr = 0;
  if (stay) {
    if (!FPath || !FPath->IsOnRecord()) return DBIERR_NOCURRREC;
    refNr = FPath->RefNr;
  }
  TnxBaseIndicesEngine* indices = FTable.IndicesEngine();
  TnxBaseTableDescriptor* table = FTable.Descriptor();
  TnxMainIndicesDescriptor* descriptor = table ? table->IndicesDescriptor() : nullptr;
  if (indexName) {
    TnxIndexDescriptor* index = descriptor ? descriptor->GetIndexByName(*indexName) : nullptr;
    if (!index || !indices) return DBIERR_NOSUCHINDEX;
    indexNo = index->IndexNumber();
  }
  // With three index engines, -1 to 2 are valid; a table without indices engine accepts only -1.
  if (indexNo < -1 || (!indices && indexNo != -1) ||
      (indices && indexNo >= indices->IndexEngineCount()))
    return DBIERR_NOSUCHINDEX;
  // An index still being added by another transaction holds only that transaction's keys. It is
  // answered as if it did not exist, because a scan through it would miss records.
  if (indexNo >= 0 && descriptor && indexNo < descriptor->IndexCount() &&
      FTable.IndexHiddenFrom(&descriptor->Index(indexNo), StorageTransaction()))
    return DBIERR_NOSUCHINDEX;
  TnxBaseIndexEngine* engine = indexNo < 0 ? nullptr : &indices->GetIndexEngine(indexNo);
  // The same index again, or back to the index left last: its path and
  // keys serve again (nothing below returns early once they are taken).
  const bool same = !stay && engine && FIndexEngine == engine && FPath;
  const bool spared = !same && !stay && engine && FSpare.Engine == engine && FSpare.Path;
  TKeyBuffers keptKeys{};
  std::unique_ptr<TnxBaseIndexPath> path;
  if (same) {
    path = std::move(FPath);
    keptKeys = TakeKeyBuffers();
  } else if (spared) {
    path = std::move(FSpare.Path);
    keptKeys = std::exchange(FSpare.Keys, {});
    FSpare.Engine = nullptr;
  } else {
    path = engine ? engine->CreateIndexPath() : std::make_unique<TnxBaseIndexPath>(nullptr);
  }
  if (stay) {
    if (const TnxResult r = path->SetToRecord(FRecordBuffer.get(), refNr)) return r;
    if (engine) {
      // The key is built only to learn whether the index has an entry for this record. If it
      // leaves the record out, there is no place to stand and the switch is refused.
      uint8_t* probe = engine->KeyEngine->AllocKey();
      const TnxResult built = engine->KeyEngine->BuildKey(FRecordBuffer.get(), probe, false, refNr);
      engine->KeyEngine->FreeKey(probe);
      if (built != 0) return DBIERR_NOCURRREC;
      engine->ResyncPath(StorageTransaction(), path.get());
      if (const TnxResult r = path->GetPositionError()) return r;
    }
  } else {
    path->SetToBegin();
  }
  if (KeyFilter()) KeyFilter()->SetActive(false);
  // The index left keeps its path and keys for the way back.
  if (FIndexEngine && FPath && FIndexEngine != engine) {
    // One spare is kept. Going from A to B parks A; going back to A takes it out of the spare and
    // parks B in its place. Whatever older index is still parked is freed first.
    DropSpareIndex();
    FSpare.Engine = std::exchange(FIndexEngine, nullptr);
    FSpare.Path = std::move(FPath);
    FSpare.Keys = TakeKeyBuffers();
  }
  // After parking, the buffers are out of the cursor already and FIndexEngine is null, so nothing
  // is freed twice. What this call then does is clear both range sides.
  FreeKeys();
  FIndexEngine = engine;
  // A scratch path of the same index serves on.
  if (!same) FSavedPath.reset();
  FPath = std::move(path);
  if (engine) {
    TnxBaseKeyEngine& keys = *engine->KeyEngine;
    if (same || spared) {
      // Used buffers still hold the old current key and bounds and are reset before they serve
      // again.
      for (uint8_t* key : keptKeys) keys.InitKey(key);
      FCurrentKey = keptKeys[0];
      FStart.Key = keptKeys[1];
      FEnd.Key = keptKeys[2];
    } else {
      FCurrentKey = keys.AllocKey();
      FStart.Key = keys.AllocKey();
      FEnd.Key = keys.AllocKey();
    }
  }
  return 0;
}

// ------------------------------------------------------------ positioning

TnxResult TnxServerTableCursor::DoSetToBegin() {
  TIndexFence fence(*this);
  FPath->SetToBegin();
  return 0;
}

TnxResult TnxServerTableCursor::DoSetToEnd() {
  TIndexFence fence(*this);
  FPath->SetToEnd();
  return 0;
}

// The path stands in the gap before the place of the deleted record with its RefNr kept, so a step
// can go on from there, while Deleted lets it be told from an ordinary gap.
void TnxServerTableCursor::MarkPathDeleted() noexcept {
  FPath->Position = nxppCrackBefore;
  FPath->Deleted = true;
}

TnxResult TnxServerTableCursor::ResyncCurrent() {
  if (!FPath->IsOnRecord()) return FPath->GetPositionError();
  const TnxRefNr refNr = FPath->RefNr;
  if (FIndexEngine) {
    FIndexEngine->ResyncPath(StorageTransaction(), FPath.get());
    // The resync may end on a neighbouring entry when the old one is gone. Comparing the RefNr
    // catches that, and the old number is put back so that the path speaks of the record that was
    // lost and not of its neighbour.
    if (!FPath->IsOnRecord() || FPath->RefNr != refNr) {
      FPath->RefNr = refNr;
      MarkPathDeleted();
      return DBIERR_KEYORRECDELETED;
    }
    return 0;
  }
  try {
    // Read without a buffer: in physical order the record's existence is all that is asked, and a
    // deleted one shows itself by the exception.
    RecordEngine().ReadRecord(StorageTransaction(), nullptr, refNr);
  } catch (const EnxBaseException& e) {
    if (e.GetErrorCode() != DBIERR_KEYORRECDELETED) throw;
    MarkPathDeleted();
    return DBIERR_KEYORRECDELETED;
  }
  return 0;
}

// The record lock is taken before the read access, so a wait for another cursor's lock does not
// hold up commits. Then the path is checked, the filters are asked and the record is read. On
// failure the lock is given back only if this call took it.
TnxResult TnxServerTableCursor::DoRecordGet(int32_t lockType, void* record) {
  bool newlyLocked = false;
  TnxRefNr lockedRef = 0;
  if (lockType != nxltNoLock) {
    if (const TnxResult r = FPath->GetPositionError()) return r;
    lockedRef = FPath->RefNr;
    if (const TnxResult r = LockRecord(lockedRef, false, newlyLocked)) return r;
  }
  TnxResult result = 0;
  TnxRefNr refNr = 0;
  uint8_t* buffer = static_cast<uint8_t*>(record);
  {
    TReadAccess access(*this);
    result = access.Code;
    // In physical order the read below finds a deleted record itself (and
    // marks the path as ResyncCurrent would): no fetch of the block to
    // check it first.
    if (result == 0 && FIndexEngine) result = ResyncCurrent();
    // Also catches a path in a gap or at an edge, which in physical order nothing has tested so
    // far when no lock was asked.
    if (result == 0) result = FPath->GetPositionError();
    if (result == 0 && ActiveKeyFilter() && FPath->KeyValid &&
        !ActiveKeyFilter()->Evaluate(FPath->Key))
      result = DBIERR_NOCURRREC;
    if (result == 0) {
      // The record filter needs an image to judge even if the caller wants none.
      if (!buffer && ActiveRecordFilter()) buffer = FRecordBuffer.get();
      refNr = FPath->RefNr;
      try {
        RecordEngine().ReadRecordKept(StorageTransaction(), buffer, refNr, FKeptRecordBlock);
      } catch (const EnxBaseException& e) {
        if (e.GetErrorCode() != DBIERR_KEYORRECDELETED) throw;
        MarkPathDeleted();
        result = DBIERR_KEYORRECDELETED;
      }
      if (result == 0 && ActiveRecordFilter()) result = FilterRecord(*ActiveRecordFilter(), buffer);
    }
  }
  // Extenders hear of the read only after the access above has been left, so their work does not
  // keep a commit waiting.
  if (result == 0)
    NotifyExtenders(nxeaRecordRead, false,
                    {lockType, static_cast<void*>(buffer), int64_t(refNr)});
  // The lock's own record: an index dropped while the filter left the
  // access resets the path.
  if (result != 0 && newlyLocked)
    FTable.LockContainer().ReleaseRecordLock(*this, nullptr, lockedRef);
  return result;
}

// Inline in both paths of Step, its only caller: a scan comes here at every
// step.
[[gnu::always_inline]] inline TnxResult TnxServerTableCursor::StepOnce(bool forward,
                                                                      uint8_t* buffer) {
  // Moves the path one entry and reads the record there. At the edge it only answers so and leaves
  // it to the caller to put the path at the end or the beginning.
  TnxBaseTransaction* transaction = StorageTransaction();
  const TnxResult atEdge = forward ? DBIERR_EOF : DBIERR_BOF;
  if (FIndexEngine) {
    const bool found = forward ? FIndexEngine->NextKey(transaction, FPath.get(), ActiveKeyFilter())
                               : FIndexEngine->PriorKey(transaction, FPath.get(), ActiveKeyFilter());
    if (!found) return atEdge;
    // Only the bound the scan runs towards is tested. The other one was met on entry, where
    // StepWithAccess looks it up before the first step.
    if (forward ? KeyAfterEnd(FPath->Key) : KeyBeforeStart(FPath->Key)) return atEdge;
    RecordEngine().ReadRecordKept(transaction, buffer, FPath->RefNr, FKeptRecordBlock);
    return 0;
  }
  // A start of 0 asks the record engine for the first record in the direction of the step, or the
  // last one going backwards; otherwise the step goes on from the path's RefNr, also when that
  // record is marked deleted.
  const TnxRefNr from =
      (forward ? FPath->IsAtBegin() : FPath->IsAtEnd()) || FPath->Position == nxppNone
          ? 0
          : FPath->RefNr;
  TnxRefNr refNr = 0;
  RecordEngine().StepRecordKept(transaction, refNr, buffer, from, !forward, &FRecordScan,
                                FKeptRecordBlock);
  if (refNr == 0) return atEdge;
  // No index engine moves the path in physical order, so it is set by hand, and the deleted mark
  // of an earlier record is cleared.
  FPath->RefNr = refNr;
  FPath->Position = nxppOnRecord;
  FPath->Deleted = false;
  return 0;
}

// Inline in its three callers: the public step's frame is then the only
// one between a client's call and the record engine's step.
[[gnu::always_inline]] inline TnxResult TnxServerTableCursor::Step(bool forward, int32_t lockType,
                                                                 void* record) {
  // The path only under read access: another session's index change
  // renews every cursor's path meanwhile.
  TReadAccess access(*this);
  if (access.Code) return access.Code;
  // A forward scan in physical order into the caller's buffer, without a
  // filter or a record lock: what a client reading a result back does at
  // every step, kept apart from the larger frame of the rest.
  if (forward && !FIndexEngine && record && lockType == nxltNoLock && !ActiveRecordFilter()) {
    // A scan that reached the end stays there until the cursor is placed anew; it does not start
    // over.
    if (FPath->IsAtEnd()) return DBIERR_EOF;
    auto* buffer = static_cast<uint8_t*>(record);
    if (StepOnce(true, buffer) != 0) {
      FPath->SetToEnd();
      return DBIERR_EOF;
    }
    if (HasExtenders())
      NotifyExtenders(nxeaRecordRead, false,
                      {lockType, static_cast<void*>(buffer), int64_t(FPath->RefNr)});
    return 0;
  }
  return StepWithAccess(access, forward, lockType, record);
}

TnxResult TnxServerTableCursor::StepWithAccess(TReadAccess& access, bool forward,
                                               int32_t lockType, void* record) {
  const TnxResult atEdge = forward ? DBIERR_EOF : DBIERR_BOF;
  if (forward ? FPath->IsAtEnd() : FPath->IsAtBegin()) return atEdge;
  auto toEdge = [&] {
    if (forward)
      FPath->SetToEnd();
    else
      FPath->SetToBegin();
    return atEdge;
  };
  // The bound on the side the scan comes from: going forward the start, going backward the end.
  const TRangeSide& from = forward ? FStart : FEnd;
  if (FIndexEngine && from.Set && (forward ? FPath->IsAtBegin() : FPath->IsAtEnd())) {
    // For a start of 10, mode 1 finds the first key from 10 on and mode 2 the first above 10. For
    // an end of 20, mode 4 finds the last key up to 20 and mode 5 the last below 20.
    const uint8_t mode = forward ? (from.Exclusive ? 2 : 1) : (from.Exclusive ? 5 : 4);
    const bool found = FIndexEngine->FindKey(StorageTransaction(), from.Key, ActiveKeyFilter(),
                                             mode, FPath.get(), 0, from.FieldCount,
                                             from.PartialLength);
    if (!found || (forward ? FPath->IsAtEnd() : FPath->IsAtBegin())) return toEdge();
    // The lookup stands on the first key of the range already. Moved into the gap beside it, the
    // path lets the ordinary step below deliver that very key and not the one after it.
    if (forward)
      FPath->SetCrackBefore();
    else
      FPath->SetCrackAfter();
  }
  uint8_t* buffer = static_cast<uint8_t*>(record);
  // A caller that only moves passes no buffer, but the filter, the record lock and the bound the
  // scan runs towards each make the step read the record into the cursor's own one.
  if (!buffer && (ActiveRecordFilter() || lockType != nxltNoLock || (forward ? FEnd : FStart).Set))
    buffer = FRecordBuffer.get();
  TnxBaseFilterEngine* filter = ActiveRecordFilter();
  if (filter) StartFilterTimer();
  for (;;) {
    const TnxResult code = StepOnce(forward, buffer);
    if (code != 0) return toEdge();
    // Refused, or gone while a linked BLOB read of the filter left the
    // access: the step goes on from where the path stands (an index dropped
    // meanwhile left it at the beginning, without index).
    if (filter && FilterRecord(*filter, buffer) != 0) {
      // A filter that refuses everything would otherwise walk the whole table in one call. On a
      // time-out the path stays where the scan got to.
      TnxResult timedOut = 0;
      if (FilterTimedOut(timedOut)) return timedOut;
      if (forward ? FPath->IsAtEnd() : FPath->IsAtBegin()) return toEdge();
      continue;
    }
    if (lockType == nxltNoLock) break;
    const TnxRefNr refNr = FPath->RefNr;
    bool newly = false;
    // Tried without waiting while the read access is still held, which settles the usual case with
    // no release and no second read.
    const TnxLockResult quick = FTable.LockContainer().AcquireRecordLock(
        StorageTransaction(), *this, &LockFailureReason, true, refNr);
    if (nxLockGranted(quick)) {
      LockFailureReason.Clear();
      break;
    }
    // Waiting for another cursor's record lock while holding the read side
    // of the table would hold up that cursor's commit for the whole wait.
    LockFailureReason.Clear();
    // The order is release, wait, take again. The record number is remembered in refNr because the
    // path may be renewed in between.
    access.Release();
    const TnxResult locked = LockRecord(refNr, false, newly);
    if (locked != 0) {
      // The caller did not get this record, so the path is moved off it into the gap on the side
      // the step came from. Without access the path may not be touched and stays as it is.
      if (access.Reacquire() == 0) {
        if (forward)
          FPath->SetCrackBefore();
        else
          FPath->SetCrackAfter();
      }
      return locked;
    }
    if (const TnxResult r = access.Reacquire()) {
      // Only a lock new to this call is given back; one the cursor held before stays.
      if (newly) FTable.LockContainer().ReleaseRecordLock(*this, nullptr, refNr);
      return r;
    }
    // The record may have changed or gone while we waited.
    if (ResyncCurrent() == 0) {
      RecordEngine().ReadRecord(StorageTransaction(), buffer, refNr);
      if (!filter || FilterRecord(*filter, buffer) == 0) break;
    }
    if (newly) FTable.LockContainer().ReleaseRecordLock(*this, nullptr, refNr);
  }
  // A read is no action of the referential integrity engine: without an
  // extender there is no one to tell, and every step of a scan comes here.
  if (HasExtenders())
    NotifyExtenders(nxeaRecordRead, false,
                    {lockType, static_cast<void*>(buffer), int64_t(FPath->RefNr)});
  return 0;
}

TnxResult TnxServerTableCursor::DoRecordGetNext(int32_t lockType, void* record) {
  return Step(true, lockType, record);
}

TnxResult TnxServerTableCursor::RecordGetNext(int32_t lockType, void* record) {
  return Run([&] { return Step(true, lockType, record); });
}

TnxResult TnxServerTableCursor::DoRecordGetPrior(int32_t lockType, void* record) {
  return Step(false, lockType, record);
}

TnxResult TnxServerTableCursor::DoSetToKey(uint8_t searchAction, int32_t fieldCount,
                                           int32_t partialLength, const void* keyData,
                                           bool keyIsBuilt) {
  if (!FIndexEngine) return DBIERR_NOASSOCINDEX;
  // Actions 0 and 3 ask for an exact match; 3 to 5 leave the path after the entry found, the
  // others before it.
  if (searchAction > 10) return DBIERR_INVALIDPARAM;
  if (const TnxResult r = CheckKeyExtent(fieldCount, partialLength)) return r;
  if (const TnxResult r = LoadKey(keyData, keyIsBuilt, FCurrentKey)) return r;
  TReadAccess access(*this);
  if (access.Code) return access.Code;
  const bool after = PositionsAfter(searchAction);
  const bool found = FIndexEngine->FindKey(StorageTransaction(), FCurrentKey, ActiveKeyFilter(),
                                           searchAction, FPath.get(), 0, fieldCount,
                                           partialLength);
  // Nothing found puts the path at the edge from which a step in the search's direction makes
  // sense: the beginning for the actions that look backwards, the end for the rest.
  if (!found) {
    if (after)
      FPath->SetToBegin();
    else
      FPath->SetToEnd();
  }
  // Noted before the lines below move the path into a gap, since the exact actions have to know
  // whether an entry was hit.
  const bool onRecord = FPath->IsOnRecord();
  if (found) {
    AdjustToRange();
    if (FPath->IsOnRecord()) {
      // The found record becomes the next one to be read: after action 0 a forward step delivers
      // it, after action 3 a backward step does.
      if (after)
        FPath->SetCrackAfter();
      else
        FPath->SetCrackBefore();
    }
  }
  if ((searchAction == 0 || searchAction == 3) && !onRecord) return DBIERR_RECNOTFOUND;
  return 0;
}

TnxResult TnxServerTableCursor::DoRecordGetForKey(int32_t fieldCount, int32_t partialLength,
                                                  bool firstSearch, bool forward, void* record,
                                                  const void* keyData, bool keyIsBuilt) {
  if (!FIndexEngine) return DBIERR_NOASSOCINDEX;
  if (const TnxResult r = CheckKeyExtent(fieldCount, partialLength)) return r;
  if (const TnxResult r = LoadKey(keyData, keyIsBuilt, FCurrentKey)) return r;
  TReadAccess access(*this);
  if (access.Code) return access.Code;
  TnxBaseTransaction* transaction = StorageTransaction();
  TnxBaseKeyEngine& keys = *FIndexEngine->KeyEngine;
  uint8_t* buffer = static_cast<uint8_t*>(record);
  TnxBaseFilterEngine* filter = ActiveRecordFilter();
  if (!buffer && filter) buffer = FRecordBuffer.get();
  if (filter) StartFilterTimer();
  // A first search looks the key up; a later one goes on from the path for as long as the keys
  // agree. With keys 5, 5, 7 and the path on the second 5, a forward call for 5 meets 7, puts the
  // path at the end and answers DBIERR_RECNOTFOUND.
  bool first = firstSearch;
  for (;;) {
    bool found;
    if (first) {
      found = FIndexEngine->FindKey(transaction, FCurrentKey, ActiveKeyFilter(), forward ? 0 : 3,
                                    FPath.get(), 0, fieldCount, partialLength) &&
              FPath->KeyValid;
      first = false;
    } else {
      found = (forward ? FIndexEngine->NextKey(transaction, FPath.get(), ActiveKeyFilter())
                       : FIndexEngine->PriorKey(transaction, FPath.get(), ActiveKeyFilter())) &&
              FPath->KeyValid &&
              keys.CompareKeys(FPath->Key, FCurrentKey, fieldCount, partialLength) == 0;
    }
    // A matching key outside the range counts as not found, and the search ends there.
    if (found && CheckKeyInRange(FPath->Key) != 0) found = false;
    if (!found) {
      if (forward)
        FPath->SetToEnd();
      else
        FPath->SetToBegin();
      return DBIERR_RECNOTFOUND;
    }
    RecordEngine().ReadRecord(transaction, buffer, FPath->RefNr);
    if (!filter || FilterRecord(*filter, buffer) == 0) break;
    TnxResult timedOut = 0;
    if (FilterTimedOut(timedOut)) return timedOut;
    // Dropped while a linked BLOB read of the filter left the access: the
    // search has no key order left to go on in.
    if (!FIndexEngine) return DBIERR_NOASSOCINDEX;
  }
  NotifyExtenders(nxeaRecordRead, false,
                  {nxltNoLock, static_cast<void*>(buffer), int64_t(FPath->RefNr)});
  return 0;
}

// ------------------------------------------------------------ bookmarks

int32_t TnxServerTableCursor::DoGetBookmarkSize() { return FPath->GetBookmarkSize(); }

TnxResult TnxServerTableCursor::DoGetBookmark(void* buffer, int32_t bookmarkSize) {
  // The size depends on the path and so on the index in use. A bookmark made under another index
  // is refused here whenever the sizes differ.
  if (bookmarkSize != DoGetBookmarkSize()) return DBIERR_BOOKMARKMISMATCH;
  return FPath->GetBookmark(buffer, bookmarkSize);
}

TnxResult TnxServerTableCursor::DoGetUnsealedBookmark(void* buffer, int32_t bookmarkSize) {
  if (bookmarkSize != DoGetBookmarkSize()) return DBIERR_BOOKMARKMISMATCH;
  return FPath->GetBookmark(buffer, bookmarkSize, false);
}

bool TnxServerTableCursor::DoPlacedBookmark(void* bookmark, int32_t bookmarkSize) {
  // A read would pass the record through these (or not find it on the
  // path): the caller reads it back then.
  if (HasExtenders() || RefIntegrityEngine() || ActiveKeyFilter() || ActiveRecordFilter() ||
      !FPath->IsOnRecord() || bookmarkSize != DoGetBookmarkSize())
    return false;
  // Answers true only when the bookmark was really made. It is unsealed, as in
  // DoGetUnsealedBookmark: the last argument is the only difference from DoGetBookmark.
  return FPath->GetBookmark(bookmark, bookmarkSize, false) == 0;
}

TnxResult TnxServerTableCursor::DoCompareBookmarks(const void* bookmark1, const void* bookmark2,
                                                   int32_t bookmarkSize, int32_t& result) {
  if (bookmarkSize != DoGetBookmarkSize()) return DBIERR_BOOKMARKMISMATCH;
  return FPath->CompareBookmarks(bookmark1, bookmark2, result, bookmarkSize);
}

TnxResult TnxServerTableCursor::DoBookmarkToVariant(const void* bookmark, int32_t bookmarkSize,
                                                    Variant& value) {
  if (bookmarkSize != DoGetBookmarkSize()) return DBIERR_BOOKMARKMISMATCH;
  return FPath->BookmarkToVariant(bookmark, bookmarkSize, value);
}

TnxResult TnxServerTableCursor::DoSetToBookmark(const void* bookmark, int32_t bookmarkSize) {
  if (bookmarkSize != DoGetBookmarkSize()) return DBIERR_BOOKMARKMISMATCH;
  if (const TnxResult r = FPath->CheckBookmark(bookmark, bookmarkSize)) return r;
  // The old position is kept for the case that no read access is granted: then nothing about the
  // bookmark could be checked and the cursor goes back to where it was.
  std::unique_ptr<TnxBaseIndexPath> saved = FPath->Clone();
  FPath->SetToBookmark(bookmark, bookmarkSize);
  if (FPath->IsOnRecord()) {
    TReadAccess access(*this);
    if (access.Code) {
      FPath->Assign(saved.get());
      return access.Code;
    }
    // The path is not put back here: it stays in the gap where the bookmarked record was, so
    // reading can go on from that place.
    if (const TnxResult r = ResyncCurrent()) return r;
  }
  AdjustToRange();
  // A bookmark taken on a deleted record is not on a record and skips the check above; its mark
  // came along with it and is reported here.
  return FPath->Deleted ? DBIERR_KEYORRECDELETED : 0;
}

TnxResult TnxServerTableCursor::DoSetToCursor(TnxAbstractCursor* otherCursor) {
  TnxServerTableCursor* other = nullptr;
  // The handle must belong to this cursor's session. If it does not, all sessions are searched,
  // only to tell a cursor of another session (DBIERR_NOTSAMESESSION) from a handle that is none at
  // all (DBIERR_INVALIDHNDL).
  if (VerifyObject(Session(), otherCursor, other) != 0) {
    // Another session's cursor is refused with its own answer.
    bool foreign = false;
    if (TnxBaseServerEngine* engine = GetServerEngine())
      engine->Sessions().ForEach([&](TnxExtendableServerObject* item) {
        TnxServerTableCursor* found = nullptr;
        auto* session = dynamic_cast<TnxAbstractSession*>(item);
        if (!foreign && session && VerifyObject(session, otherCursor, found) == 0) foreign = true;
      });
    return foreign ? DBIERR_NOTSAMESESSION : DBIERR_INVALIDHNDL;
  }
  // The tables themselves are compared too, because a nested table shares its root table with its
  // parent and siblings.
  if (&other->RootTable() != &RootTable() || &other->Table() != &FTable)
    return DBIERR_DIFFERENTTABLES;
  if (other->FIndexEngine == FIndexEngine) {
    FPath->Assign(other->FPath.get());
  } else {
    // Paths of different indexes cannot be copied. The other cursor reads its record into this
    // cursor's buffer, and the new path is built from that image and the record number.
    if (const TnxResult r = other->DoRecordGet(nxltNoLock, FRecordBuffer.get())) return r;
    if (const TnxResult r = FPath->SetToRecord(FRecordBuffer.get(), other->FPath->RefNr)) return r;
    if (FIndexEngine) {
      TReadAccess access(*this);
      if (access.Code) return access.Code;
      FIndexEngine->ResyncPath(StorageTransaction(), FPath.get());
    }
  }
  AdjustToRange();
  return 0;
}

// ------------------------------------------------------------ record numbers

TnxResult TnxServerTableCursor::DoGetRecNo(int32_t& recNo, uint8_t mode) {
  // Bit 0 of mode counts from the end. With an index the number is counted within range and
  // filters; in physical order the path must stand on a record, and only the record filter
  // applies.
  recNo = 0;
  uint32_t number = 0;
  const bool fromEnd = (mode & 1) != 0;
  TnxResult result;
  if (FIndexEngine) {
    TnxIndexRangeBound start, end;
    FillBounds(start, end);
    result = FIndexEngine->GetRecordNumber(StorageTransaction(), FPath.get(), fromEnd, number,
                                           ActiveKeyFilter(), ActiveRecordFilter(), &start, &end);
  } else {
    if (const TnxResult r = FPath->GetPositionError()) return r;
    result = RecordEngine().GetRecordNumber(StorageTransaction(), ActiveRecordFilter(), fromEnd,
                                            number, FPath->RefNr);
  }
  if (result == 0) recNo = int32_t(number);
  return result;
}

TnxResult TnxServerTableCursor::DoSetRecNo(int32_t recNo, uint8_t mode) {
  if (recNo < 0) return DBIERR_INVALIDPARAM;
  const bool fromEnd = (mode & 1) != 0;
  if (FIndexEngine) {
    TnxIndexRangeBound start, end;
    FillBounds(start, end);
    return FIndexEngine->SetToRecordNumber(StorageTransaction(), uint32_t(recNo), fromEnd,
                                           ActiveKeyFilter(), ActiveRecordFilter(), &start, &end,
                                           FPath.get());
  }
  TnxRefNr refNr = 0;
  const TnxResult result = RecordEngine().GetRefNrByRecordNumber(
      StorageTransaction(), uint32_t(recNo), fromEnd, ActiveRecordFilter(), refNr);
  if (result == 0 && refNr != 0) {
    // Cleared first so that no mark of the former position, such as Deleted, stays with the new
    // record.
    FPath->Clear();
    FPath->RefNr = refNr;
    FPath->Position = nxppOnRecord;
    return 0;
  }
  // No record was found: number 0 or a beginning-of-file answer leaves the path at the beginning,
  // a number past the last record leaves it at the end.
  if (result == DBIERR_BOF || (result == 0 && recNo == 0))
    FPath->SetToBegin();
  else
    FPath->SetToEnd();
  return result == 0 ? DBIERR_EOF : result;
}

// ------------------------------------------------------------ searches

namespace {

// Lent to StopAtKeyMatch for one scan and owning nothing. Key is a scratch buffer overwritten for
// each record tested; DoFindRecord passes FCurrentKey for it.
struct TFindContext {
  TnxBaseFilterEngine* KeyFilter;
  TnxBaseKeyEngine* Keys;
  uint8_t* Key;
};

// A callback answers 1 to stop on the record and 0 to go on. This one takes the first record that
// came through the filters.
uint8_t StopAtFirst(void*, void*, const uint8_t*, TnxRefNr) { return 1; }

// The record scan's callback when a key filter applies: the record's key
// must pass it too.
uint8_t StopAtKeyMatch(void* userData, void*, const uint8_t* record, TnxRefNr refNr) {
  auto& context = *static_cast<TFindContext*>(userData);
  if (!context.KeyFilter || !context.Keys) return 1;
  // A record for which no key can be built is not in the index, so it cannot pass a key filter and
  // the scan goes on.
  if (context.Keys->BuildKey(record, context.Key, false, refNr) != 0) return 0;
  return context.KeyFilter->Evaluate(context.Key) ? 1 : 0;
}

}  // namespace

TnxResult TnxServerTableCursor::DoFindRecord(TnxBaseFilterEngine* recordFilter,
                                             TnxBaseFilterEngine* keyFilter, bool forward) {
  TReadAccess access(*this);
  if (access.Code) return access.Code;
  TnxBaseTransaction* transaction = StorageTransaction();
  // Physical order, or an index whose order is the record numbers', is searched by the record
  // engine from the first or last record of the table. Any other index is searched through the
  // cursor's path within the range.
  if (!FIndexEngine || FIndexEngine->IsRefKey) {
    TFindContext context{keyFilter, FIndexEngine ? FIndexEngine->KeyEngine.get() : nullptr,
                         FCurrentKey};
    TnxRecordVariable variable;
    variable.Buffer = FRecordBuffer.get();
    TnxRefNr refNr = 0;
    if (forward)
      RecordEngine().FindFirstMatching(transaction, refNr, recordFilter, nullptr, StopAtKeyMatch,
                                       &context, variable);
    else
      RecordEngine().FindLastMatching(transaction, refNr, recordFilter, nullptr, StopAtKeyMatch,
                                      &context, variable);
    if (refNr == 0) {
      FPath->SetToEnd();
      return DBIERR_NOCURRREC;
    }
    // The record engine knows nothing of the path, so it is placed by the image the scan left in
    // FRecordBuffer, and then matched with the index if there is one.
    if (const TnxResult r = FPath->SetToRecord(FRecordBuffer.get(), refNr)) return r;
    if (FIndexEngine) FIndexEngine->ResyncPath(transaction, FPath.get());
  } else {
    TnxIndexRangeBound start, end;
    FillBounds(start, end);
    if (forward)
      FIndexEngine->FindNextMatching(transaction, FPath.get(), keyFilter, recordFilter, &start,
                                     &end, nullptr, StopAtFirst, nullptr, nullptr, nullptr,
                                     FRecordBuffer.get());
    else
      FIndexEngine->FindPriorMatching(transaction, FPath.get(), keyFilter, recordFilter, &start,
                                      &end, nullptr, StopAtFirst, nullptr, nullptr, nullptr,
                                      FRecordBuffer.get());
  }
  return FPath->IsOnRecord() ? TnxResult(0) : DBIERR_NOCURRREC;
}

void TnxServerTableCursor::ScanRecords(uint8_t* buffer, bool backward,
                                       TnxIndexKeyCallback keyCallback, void* keyData,
                                       TnxRecordScanCallback recordCallback, void* recordData,
                                       void* state, TnxRecordPretest* pretest) {
  TReadAccess access(*this);
  // There is no result code to return, so a refused access is thrown.
  if (access.Code) throw EnxServerEngineException::CreateByCode(access.Code);
  TnxBaseTransaction* transaction = StorageTransaction();
  if (FIndexEngine) {
    TnxIndexRangeBound start, end;
    FillBounds(start, end);
    // The pretest is used only for a forward index scan that wants neither an image nor its keys.
    // In the other branches it is not passed on, so recordCallback must decide correctly without
    // it.
    if (pretest && !backward && !buffer && !keyCallback)
      FIndexEngine->FindNextPretested(transaction, FPath.get(), ActiveKeyFilter(),
                                      ActiveRecordFilter(), &start, &end, state, recordCallback,
                                      recordData, pretest);
    else if (backward)
      FIndexEngine->FindPriorMatching(transaction, FPath.get(), ActiveKeyFilter(),
                                      ActiveRecordFilter(), &start, &end, state, recordCallback,
                                      recordData, keyCallback, keyData, buffer);
    else
      FIndexEngine->FindNextMatching(transaction, FPath.get(), ActiveKeyFilter(),
                                     ActiveRecordFilter(), &start, &end, state, recordCallback,
                                     recordData, keyCallback, keyData, buffer);
  } else {
    TnxRecordVariable variable;
    variable.Buffer = buffer;
    TnxRefNr refNr = 0;
    if (backward)
      RecordEngine().FindLastMatching(transaction, refNr, ActiveRecordFilter(), state,
                                      recordCallback, recordData, variable);
    else
      RecordEngine().FindFirstMatching(transaction, refNr, ActiveRecordFilter(), state,
                                       recordCallback, recordData, variable);
    if (refNr != 0) {
      FPath->Clear();
      FPath->RefNr = refNr;
      FPath->Position = nxppOnRecord;
    }
  }
  // A path on no record is set to the edge the scan ran towards, so that a further step the same
  // way reports the end.
  if (!FPath->IsOnRecord()) {
    if (backward)
      FPath->SetToBegin();
    else
      FPath->SetToEnd();
  }
}

TnxResult TnxServerTableCursor::StartEqualKey(const TReadAccess& access, const void* key,
                                              int32_t fieldCount) {
  // Takes the caller's access as proof that the index may be read. A refused access is thrown,
  // while a missing index or key is returned. The former range is dropped here, so it is gone even
  // if the key is then refused.
  if (access.Code) throw EnxServerEngineException::CreateByCode(access.Code);
  if (!FIndexEngine) return DBIERR_NOASSOCINDEX;
  DoRangeReset();
  if (!key) return DBIERR_INVALIDPARAM;
  return CheckKeyExtent(fieldCount, 0);
}

TnxResult TnxServerTableCursor::ScanEqualKey(const void* key, int32_t fieldCount, bool backward,
                                             TnxRecordScanCallback recordCallback,
                                             void* recordData) {
  TReadAccess access(*this);
  if (const TnxResult r = StartEqualKey(access, key, fieldCount)) return r;
  TnxBaseKeyEngine& keys = *FIndexEngine->KeyEngine;
  // Once per outer row of a join: the key's bytes and its field count read
  // once for both ends.
  std::memcpy(FStart.Key, key, keys.KeyLength());
  std::memcpy(FEnd.Key, key, keys.KeyLength());
  const bool whole = fieldCount == 0 || fieldCount >= keys.GetKeyFieldCount();
  for (TRangeSide* side : {&FStart, &FEnd}) {
    side->FieldCount = fieldCount;
    side->PartialLength = 0;
    side->Exclusive = false;
    side->Set = true;
    side->Whole = whole;
  }
  TnxBaseTransaction* transaction = StorageTransaction();
  TnxBaseFilterEngine* keyFilter = ActiveKeyFilter();
  TnxBaseFilterEngine* recordFilter = ActiveRecordFilter();
  // Without filters the index engine can run through the equal keys against a single bound. A
  // filter needs the general scan, which takes the two bounds set above and asks the filters for
  // each entry.
  if (!keyFilter && !recordFilter) {
    const TnxIndexRangeBound bound{FStart.Key, fieldCount, 0, 0, 1};
    FIndexEngine->FindEqualKey(transaction, FPath.get(), bound, backward, nullptr, recordCallback,
                               recordData);
  } else {
    TnxIndexRangeBound start, end;
    FillBounds(start, end);
    if (backward)
      FIndexEngine->FindPriorMatching(transaction, FPath.get(), keyFilter, recordFilter, &start,
                                      &end, nullptr, recordCallback, recordData, nullptr, nullptr,
                                      nullptr);
    else
      FIndexEngine->FindNextMatching(transaction, FPath.get(), keyFilter, recordFilter, &start,
                                     &end, nullptr, recordCallback, recordData, nullptr, nullptr,
                                     nullptr);
  }
  // A lookup past its range left the path at that end already.
  if (!FPath->IsOnRecord() && !(backward ? FPath->IsAtBegin() : FPath->IsAtEnd())) {
    if (backward)
      FPath->SetToBegin();
    else
      FPath->SetToEnd();
  }
  return 0;
}

TnxResult TnxServerTableCursor::HoldsEqualKey(const void* key, int32_t fieldCount, bool& answered,
                                              bool& held) {
  answered = false;
  held = false;
  TReadAccess access(*this);
  if (const TnxResult r = StartEqualKey(access, key, fieldCount)) return r;
  // A filter could refuse every record under the key, so the index alone cannot tell. Answered
  // stays false and the caller has to scan; held then means nothing.
  if (ActiveKeyFilter() || ActiveRecordFilter()) return 0;
  const TnxIndexRangeBound bound{key, fieldCount, 0, 0, 1};
  held = FIndexEngine->HoldsEqualKey(StorageTransaction(), FPath.get(), bound);
  answered = true;
  return 0;
}

TnxResult TnxServerTableCursor::SetToRecordRef(TnxRefNr refNr) {
  try {
    TReadAccess access(*this);
    if (access.Code) return access.Code;
    TnxBaseTransaction* transaction = StorageTransaction();
    try {
      // Serves two ends: it shows that the record exists, and its image is needed to place a path
      // through an index.
      RecordEngine().ReadRecord(transaction, FRecordBuffer.get(), refNr);
    } catch (const EnxBaseException& e) {
      if (e.GetErrorCode() != DBIERR_KEYORRECDELETED) throw;
      return DBIERR_KEYORRECDELETED;
    }
    if (!FIndexEngine) {
      FPath->Clear();
      FPath->RefNr = refNr;
      FPath->Position = nxppOnRecord;
      return 0;
    }
    // The attempt is made on a scratch path, and FPath changes only by the Assign at the end. A
    // record that is gone or not in the index leaves the cursor where it stood.
    TSavedPath trial(*this);
    TnxBaseIndexPath* const path = trial.get();
    // A record the index leaves out cannot be stood on through it.
    if (path->SetToRecord(FRecordBuffer.get(), refNr) != 0) return DBIERR_NOCURRREC;
    FIndexEngine->ResyncPath(transaction, path);
    if (!path->IsOnRecord() || path->RefNr != refNr) return DBIERR_KEYORRECDELETED;
    FPath->Assign(path);
    return 0;
  } catch (...) {
    return HandleException();
  }
}

TnxResult TnxServerTableCursor::GetRecordAtRef(TnxRefNr refNr, void* record, bool& placed) {
  placed = false;
  // Index or filters need the path and the full read. Here placed can be true beside an error: the
  // path stands on the record, but a filter refused it or its read failed.
  if (FIndexEngine || ActiveKeyFilter() || ActiveRecordFilter()) {
    if (const TnxResult code = SetToRecordRef(refNr)) return code;
    placed = true;
    return DoRecordGet(nxltNoLock, record);
  }
  try {
    TReadAccess access(*this);
    if (access.Code) return access.Code;
    try {
      RecordEngine().ReadRecordKept(StorageTransaction(), static_cast<uint8_t*>(record), refNr,
                                    FKeptRecordBlock);
    } catch (const EnxBaseException& e) {
      if (e.GetErrorCode() != DBIERR_KEYORRECDELETED) throw;
      return DBIERR_KEYORRECDELETED;
    }
    // Set only after the read succeeded, so a deleted record leaves the old position alone. No
    // index is in use on this way, and the number alone makes the position.
    FPath->Clear();
    FPath->RefNr = refNr;
    FPath->Position = nxppOnRecord;
  } catch (...) {
    return HandleException();
  }
  placed = true;
  NotifyExtenders(nxeaRecordRead, false, {nxltNoLock, record, int64_t(refNr)});
  return 0;
}

TnxResult TnxServerTableCursor::GetRecordByRefLocked(TnxRefNr refNr, int32_t lockType,
                                                     void* record) {
  // A key filter judges the path's key: the record is reached through it.
  if (ActiveKeyFilter() || refNr == 0) {
    if (const TnxResult code = SetToRecordRef(refNr)) return code;
    return DoRecordGet(lockType, record);
  }
  bool newlyLocked = false;
  if (lockType != nxltNoLock) {
    // A free record, the usual case, is locked inline.
    if (FTable.LockContainer().TryLockFreeRecord(StorageTransaction(), *this, refNr)) {
      newlyLocked = true;
      // Noted only for a lock taken on this quick way, as a pair: the record and the container's
      // count of removals at that moment. LockRecord leaves both alone.
      FLockTakenFor = refNr;
      FLockTakenAtRemovals = FTable.LockContainer().RecordLockRemovals();
      LockFailureReason.Clear();
    } else if (const TnxResult r = LockRecord(refNr, false, newlyLocked)) {
      return r;
    }
  }
  TnxResult result = 0;
  uint8_t* buffer = static_cast<uint8_t*>(record);
  {
    TReadAccess access(*this);
    result = access.Code;
    if (result == 0) {
      if (!buffer && ActiveRecordFilter()) buffer = FRecordBuffer.get();
      try {
        RecordEngine().ReadRecordKept(StorageTransaction(), buffer, refNr, FKeptRecordBlock);
      } catch (const EnxBaseException& e) {
        if (e.GetErrorCode() != DBIERR_KEYORRECDELETED) throw;
        result = DBIERR_KEYORRECDELETED;
      }
      if (result == 0 && ActiveRecordFilter()) result = FilterRecord(*ActiveRecordFilter(), buffer);
    }
  }
  if (result == 0 && HasNotices())
    NotifyExtenders(nxeaRecordRead, false,
                    {lockType, static_cast<void*>(buffer), int64_t(refNr)});
  if (result != 0 && newlyLocked) FTable.LockContainer().ReleaseRecordLock(*this, nullptr, refNr);
  return result;
}

TnxResult TnxServerTableCursor::DeleteRecordByRef(TnxRefNr refNr, bool leavePath) {
  // With an index the record is deleted by its number, and leavePath is passed on. In physical
  // order the path is first set to the record and leavePath has no effect.
  if (FIndexEngine) return DeleteRecordAt(refNr, leavePath);
  if (const TnxResult code = SetToRecordRef(refNr)) return code;
  return DoRecordDelete();
}

// ------------------------------------------------------------ counts

TnxResult TnxServerTableCursor::CountByScan(uint8_t mode, uint32_t& count,
                                           const TnxCountProgress* progress) {
  // Counts by moving the cursor itself and puts its position back at the end. Modes below 3 count
  // with the filters detached; from 3 on the filters decide which records count.
  count = 0;
  std::unique_ptr<TnxBaseIndexPath> saved = FPath->Clone();
  TDetachedFilters detached;
  if (mode < 3) detached = DetachFilters();
  ++NestedCount;
  // Declared after saved and detached, so it is destroyed before them and can still use both. It
  // runs on every way out, errors and a stop by progress included.
  struct TRestore {
    TnxServerTableCursor& Cursor;
    std::unique_ptr<TnxBaseIndexPath>& Saved;
    TDetachedFilters& Detached;
    bool Restore;
    ~TRestore() {
      --Cursor.NestedCount;
      Cursor.FPath->Assign(Saved.get());
      if (Restore) Cursor.RestoreFilters(Detached);
    }
  } restore{*this, saved, detached, mode < 3};
  TnxResult result;
  if (!progress) {
    // The number of the last record is the count: if it is number 500, there are 500 and no walk
    // is needed. A beginning-of-file answer means there is none. Only when no usable number comes
    // back, or progress must be reported, are the records walked one by one.
    FPath->SetToEnd();
    result = DoRecordGetPrior(nxltNoLock, nullptr);
    if (result == DBIERR_BOF) return 0;
    if (result != 0) return result;
    int32_t number = 0;
    TReadAccess access(*this);
    if (access.Code) return access.Code;
    if (DoGetRecNo(number, 0) == 0 && number > 0) {
      count = uint32_t(number);
      return 0;
    }
  }
  FPath->SetToBegin();
  while ((result = DoRecordGetNext(nxltNoLock, nullptr)) == 0) {
    ++count;
    // A true answer of progress stops the count. DBIERR_UPDATEABORT is returned, and count holds
    // the records seen so far.
    if (progress && (*progress)(count)) return DBIERR_UPDATEABORT;
  }
  return result == DBIERR_EOF ? TnxResult(0) : result;
}

bool TnxServerTableCursor::CountNeedsScan(uint8_t mode, bool useIndexCount) const {
  // In physical order only modes above 2 with a filter need a scan. With an index, mode 2 and up
  // need one for a range or a filter, unless the caller settles for the index's own count. Mode 1
  // never does.
  const bool filtered = RecordFilterActive() || KeyFilterActive();
  if (mode == 0 || !FIndexEngine) return mode > 2 && filtered;
  return mode >= 2 && (FStart.Set || FEnd.Set || filtered) && !useIndexCount;
}

TnxResult TnxServerTableCursor::DoGetRecordCount(uint8_t mode, uint32_t& count,
                                                 bool useIndexCount) {
  count = 0;
  if (CountNeedsScan(mode, useIndexCount)) return CountByScan(mode, count);
  if (mode == 0 || !FIndexEngine) {
    TReadAccess access(*this);
    if (access.Code) return access.Code;
    // The record engine's total for the table, regardless of index, range and filters.
    RecordEngine().GetRecordCount(StorageTransaction(), count);
    return 0;
  }
  // Reached only with useIndexCount, as CountNeedsScan has sent every other such case to the scan.
  // The keys between the bounds are counted and no filter is passed, so filtered records count
  // too.
  if (mode >= 2 && (FStart.Set || FEnd.Set || RecordFilterActive() || KeyFilterActive())) {
    TReadAccess access(*this);
    if (access.Code) return access.Code;
    TnxIndexRangeBound start, end;
    FillBounds(start, end);
    return FIndexEngine->CountKeysInRange(StorageTransaction(), &start, false, count, &end);
  }
  TReadAccess access(*this);
  if (access.Code) return access.Code;
  // Every key of the index, without regard to range or filters. This can be less than the number
  // of records, since an index may leave records out.
  count = uint32_t(FIndexEngine->GetKeyCount(StorageTransaction()));
  return 0;
}

}  // namespace nx
