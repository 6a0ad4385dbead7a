// Doubles of the engine API: an engine, session, transaction context,
// database, cursor and statement that implement the abstract operations
// just enough to drive the frame, with hooks for the tests and benchmarks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "nxsdDataDictionary.h"
#include "nxsrServerEngine.h"

namespace nx::test {

// A one-shot gate between threads.
class TLatch {
public:
  // The flag is set under the mutex, so a thread between its test and its wait cannot miss the
  // notification. There is no way to close the latch again.
  void Open() {
    std::lock_guard guard(FMutex);
    FOpen = true;
    FCond.notify_all();
  }
  void Wait() {
    std::unique_lock guard(FMutex);
    // The predicate lets a late caller through at once and sends a thread that woke without cause
    // back to waiting.
    FCond.wait(guard, [this] { return FOpen; });
  }

private:
  std::mutex FMutex;
  std::condition_variable FCond;
  bool FOpen = false;
};

// Records the notifications it hears; answers Veto for the actions listed.
class TRecordingExtender : public TnxBaseEngineExtender {
public:
  // The log may be null for a silent extender. It is not owned and must outlive the extender,
  // which still writes to it in ObjectClosing.
  TRecordingExtender(TnxEngineExtenderOwner* owner, TnxExtendableServerObject* extended,
                     std::string name, std::vector<std::string>* log)
      : TnxBaseEngineExtender(owner, extended), Name(std::move(name)), Log(log) {}

  TnxResult Notify(uint8_t action, bool before, TnxExtenderArgs args) override {
    // Written before the hook runs, so a vetoed action is logged too. An extender named "x"
    // hearing action 5 before the event with three arguments adds "x:5b:3"; after the event the
    // letter is "a".
    if (Log)
      Log->push_back(Name + ":" + std::to_string(action) + (before ? "b" : "a") + ":" +
                     std::to_string(args.size()));
    if (OnNotify) return OnNotify(action, before, args);
    return 0;
  }
  void ObjectClosing() override {
    if (Log) Log->push_back(Name + ":closing");
  }

  std::string Name;
  std::vector<std::string>* Log;
  // A code other than 0 from here is the veto; with no function set, Notify answers 0.
  std::function<TnxResult(uint8_t, bool, TnxExtenderArgs)> OnNotify;
};

class TTestEngine : public TnxBaseServerEngine {
public:
  const TnxComponentExceptionClass& GetExceptionClass() const override {
    return nxComponentExceptionClass<EnxStateComponentException>();
  }
  TnxResult GetServerGUID(TnxGuid& guid) override {
    guid = {};
    return 0;
  }
  // Defined further down, where TTestSession is complete.
  TnxResult SessionOpenEx(TnxAbstractSession*& session, std::string_view userName,
                          std::string_view password, std::string_view clientName,
                          int32_t timeout, int32_t clientVersion) override;
};

using TnxEnginePtr = TnxComponentPtr<TTestEngine>;
inline TnxEnginePtr MakeEngine() { return nxCreateComponent<TTestEngine>(); }

// Keeps nothing but a nesting level, so commit and rollback differ in name alone and no data is
// undone.
class TTestTransContext : public TnxAbstractTransContext {
public:
  using TnxAbstractTransContext::TnxAbstractTransContext;

  TnxResult TransactionStart(bool, bool) override {
    ++Level;
    return 0;
  }
  // The cursors are ignored; the call counts as a plain start.
  TnxResult TransactionStartWith(bool, bool, std::span<TnxAbstractCursor* const>) override {
    ++Level;
    return 0;
  }
  // The comma expression lowers the level and yields 0. With no transaction open it answers 10257
  // and the level stays at 0.
  TnxResult TransactionCommit() override { return Level > 0 ? (--Level, 0) : 10257; }
  TnxResult TransactionRollback() override { return Level > 0 ? (--Level, 0) : 10257; }
  TnxResult MarkTransactionCorrupt() override { return 0; }
  TnxResult GetTransactionLevel(int32_t& level) override {
    // Levels are reported from 0: after one start the caller gets 0, after two 1. With none open
    // it gets -1 together with 10257.
    level = Level - 1;
    return Level > 0 ? 0 : 10257;
  }
  // Succeeds even with no transaction open, and counts the call in that case as well.
  TnxResult RollbackAll() override {
    ++RollbackAllCalls;
    ++TotalRollbacks;
    Level = 0;
    return 0;
  }

  int32_t Level = 0;
  int32_t RollbackAllCalls = 0;
  // Shared by all contexts, so it can be read after a context is gone, and atomic because contexts
  // may be used on several threads. Nothing here resets it: compare it with a value read
  // beforehand.
  inline static std::atomic<int32_t> TotalRollbacks{0};
};

class TTestSession : public TnxAbstractSession {
public:
  // The flag behind destroyed, when given, must outlive the session, since the destructor writes
  // to it.
  TTestSession(TnxBaseServerEngine* engine, int32_t timeout, std::string_view userName,
               std::string_view password, std::string_view clientName,
               bool* destroyed = nullptr)
      : TnxAbstractSession(engine, timeout, userName, password, clientName),
        Destroyed(destroyed) {}
  ~TTestSession() override {
    if (Destroyed) *Destroyed = true;
  }

  TnxResult AliasAdd(std::string_view, std::string_view) override { return DBIERR_NOTSUPPORTED; }
  TnxResult AliasDelete(std::string_view) override { return DBIERR_NOTSUPPORTED; }
  TnxResult AliasModify(std::string_view, std::optional<std::string_view>,
                        std::optional<std::string_view>) override {
    return DBIERR_NOTSUPPORTED;
  }
  TnxResult GetAliasNames(TnxAliasDescriptorList&) override { return DBIERR_NOTSUPPORTED; }
  TnxResult GetAliasPath(std::string_view, std::string&) override { return DBIERR_NOTSUPPORTED; }
  TnxResult PasswordAdd(std::string_view) override { return 0; }
  TnxResult PasswordRemove(std::string_view) override { return 0; }
  TnxResult PasswordRemoveAll() override { return 0; }
  TnxResult CloseInactiveFolders() override { return 0; }
  TnxResult CloseInactiveTables() override { return 0; }
  TnxResult DatabaseOpen(TnxAbstractDatabase*& database, std::string_view kind,
                         std::string_view aliasOrPath, TnxAbstractTransContext* transContext,
                         uint8_t openMode, uint8_t shareMode, int32_t timeout) override;
  TnxResult TransContextOpen(TnxAbstractTransContext*& transContext, int32_t timeout) override {
    // Cleared before the guarded work, so a creation that fails leaves the caller with null
    // instead of an old pointer.
    transContext = nullptr;
    return Guard(nxeaNone, 0, nxNoArgs, [&] {
      transContext = nxCreateServerObject<TTestTransContext>(this, timeout);
      return TnxResult{0};
    });
  }
  TnxResult GetRegisteredClassNames(uint8_t, TStringList& strings) override {
    strings.Clear();
    return 0;
  }
  // Counts the run and then passes on to the inherited cleanup, which still does its work.
  void CleanupAfterFailure() override {
    ++CleanupRuns;
    TnxAbstractSession::CleanupAfterFailure();
  }
  void SetConnectTimeForTest(TDateTime value) { SetConnectTime(value); }
  const std::string& PasswordForTest() const { return Password(); }

  std::atomic<int32_t> CleanupRuns{0};
  bool* Destroyed;
};

inline TnxResult TTestEngine::SessionOpenEx(TnxAbstractSession*& session,
                                            std::string_view userName,
                                            std::string_view password,
                                            std::string_view clientName, int32_t timeout,
                                            int32_t) {
  // Cleared outside the guarded call, so the caller holds null if making the session fails. The
  // client version is ignored.
  session = nullptr;
  return nxGuardCall([&] {
    session = nxCreateServerObject<TTestSession>(this, timeout, userName, password, clientName);
  });
}

// Hooks shared by the cursors of a test.
struct TCursorHooks {
  // The work of RecordGet; 0 when not set.
  std::function<TnxResult()> Work;
  // BLOBs by number.
  std::map<TnxBlobNr, std::vector<uint8_t>> Blobs;
  // The lengths BlobRead was asked for.
  std::vector<uint32_t> ReadLengths;
  // Attach a vetoing extender while the cursor is being made.
  TnxResult VetoCreation = 0;
  // Set to true by a cursor's destructor. The hooks are not owned by the cursors and have to
  // outlive them for this reason.
  bool* Destroyed = nullptr;
};

// Carries out RecordGet, the two BLOB reads and the adding of filters; the other operations are
// refused by the stubs below.
class TTestCursor : public TnxAbstractCursor {
public:
  // Both pointers are borrowed. Hooks may be null for RecordGet, but the BLOB methods use it
  // unchecked; the dictionary is null for cursors made by TTestStatement.
  TTestCursor(TnxAbstractDatabase* database, int32_t timeout, TCursorHooks* hooks,
              TnxDataDictionary* dictionary)
      : TnxAbstractCursor(database, timeout), Hooks(hooks), Dictionary(dictionary) {}
  ~TTestCursor() override {
    // The flag is set before the callback, so OnDestroyed already sees it as true.
    if (Hooks && Hooks->Destroyed) *Hooks->Destroyed = true;
    if (OnDestroyed) OnDestroyed();
  }

  // Runs in the destructor: the cursor is unlinked, but its database's
  // list is still reached (by the abstract cursor's destructor) after it.
  std::function<void()> OnDestroyed;
  // Stays in its database's list until its BeforeDestruction, as objects
  // of other kinds do.
  bool StaysLinkedInItsFree = false;
  // Answers the object that is to leave the list early, or null for none.
  TnxExtendableServerObject* LeavesListAsFreeBegins() noexcept override {
    return StaysLinkedInItsFree ? nullptr : this;
  }

  // This and GetTableDescriptor answer the same object, as a data dictionary is itself a table
  // descriptor.
  TnxDataDictionary* GetDataDictionary() override { return Dictionary; }
  TnxBaseTableDescriptor* GetTableDescriptor() override { return Dictionary; }
  TnxResult GetTableName(std::string& name) override {
    name.assign(1, 'T');  // GCC 12 at -O3 warns of the literal's copy (-Wrestrict)
    return 0;
  }
  // A read through the whole public-operation pattern.
  TnxResult RecordGet(int32_t lockType, void* record) override {
    // The last callable is the work: a test can block, fail or count there. Without Hooks or Work
    // the read answers 0 and leaves the record buffer as it was.
    return Guard(nxeaRecordRead, nxgoLock | nxgoNotify,
                 [&] {
                   return std::array<TnxExtenderArg, 3>{TnxExtenderArg(lockType),
                                                        TnxExtenderArg(record),
                                                        TnxExtenderArg(int64_t{0})};
                 },
                 [&] { return Hooks && Hooks->Work ? Hooks->Work() : TnxResult{0}; });
  }
  TnxResult BlobGetLength(int32_t, TnxBlobNr blobNr, uint32_t& length, bool) override {
    // An unknown number therefore gives length 0 along with 8712. The field number plays no part
    // in the lookup.
    length = 0;
    auto it = Hooks->Blobs.find(blobNr);
    if (it == Hooks->Blobs.end()) return 8712;
    length = static_cast<uint32_t>(it->second.size());
    return 0;
  }
  TnxResult BlobRead(int32_t, TnxBlobNr blobNr, uint32_t position, uint32_t length,
                     TStream& stream, bool) override {
    // Noted before the checks, so refused reads appear in the list as well.
    Hooks->ReadLengths.push_back(length);
    // Throws for a number that is not in Blobs, so a test puts the BLOB there first.
    const auto& bytes = Hooks->Blobs.at(blobNr);
    // Testing position first keeps the unsigned subtraction from wrapping. With 10 bytes and
    // position 4, length 6 is read and 7 refused; position 10 with length 0 is still accepted.
    // Adding position and length instead could overflow 32 bits.
    if (position > bytes.size() || length > bytes.size() - position) return 8712;
    stream.WriteBuffer(bytes.data() + position, length);
    return 0;
  }

// Turns a whole declaration into an override that refuses the call. Because of override, a stub
// whose signature no longer matches the base class fails to compile. To give a test one of these
// operations, replace its line with a real method.
#define NX_STUB(...) \
  __VA_ARGS__ override { return DBIERR_NOTSUPPORTED; }
  NX_STUB(TnxResult SetToBegin())
  NX_STUB(TnxResult SetToCursor(TnxAbstractCursor*))
  NX_STUB(TnxResult SetToEnd())
  NX_STUB(TnxResult FindRecord(const TnxBaseFilterDescriptor*, const TnxBaseFilterDescriptor*,
                               bool))
  NX_STUB(TnxResult GetBookmark(void*, int32_t))
  NX_STUB(TnxResult CompareBookmarks(const void*, const void*, int32_t, int32_t&))
  NX_STUB(TnxResult SetToBookmark(const void*, int32_t))
  NX_STUB(TnxResult BookmarkToVariant(const void*, int32_t, Variant&))
  NX_STUB(TnxResult CheckRecNoSupport())
  NX_STUB(TnxResult GetRecNo(int32_t&, uint8_t))
  NX_STUB(TnxResult SetRecNo(int32_t, uint8_t))
  NX_STUB(TnxResult RecordGetNext(int32_t, void*))
  NX_STUB(TnxResult RecordGetPrior(int32_t, void*))
  NX_STUB(TnxResult RecordInsert(int32_t, void*))
  NX_STUB(TnxResult RecordModify(void*, bool))
  NX_STUB(TnxResult RecordDelete(void*))
  NX_STUB(TnxResult RecordIsLocked(int32_t, bool&))
  NX_STUB(TnxResult RecordRelLock(bool))
  NX_STUB(TnxResult GetAutoIncValue(uint32_t&))
  NX_STUB(TnxResult SetAutoIncValue(uint32_t))
  NX_STUB(TnxResult SetFilterTimeout(int32_t))
  NX_STUB(TnxResult ActivateFilter(TnxFilterHandle))
  NX_STUB(TnxResult DeactivateFilter(TnxFilterHandle))
  NX_STUB(TnxResult RemoveFilter(TnxFilterHandle))
  NX_STUB(TnxResult SwitchToIndex(std::optional<std::string_view>, int32_t, bool))
  NX_STUB(TnxResult GetIndexID(int32_t&))
  NX_STUB(TnxResult SetToKey(uint8_t, int32_t, int32_t, bool, const void*))
  NX_STUB(TnxResult RecordGetForKey(int32_t, int32_t, bool, const void*, void*, bool, bool))
  NX_STUB(TnxResult RangeReset())
  NX_STUB(TnxResult RangeSet(int32_t, int32_t, bool, const void*, bool, int32_t, int32_t, bool,
                             const void*, bool))
  NX_STUB(TnxResult CompareKeys(int32_t, int32_t, bool, const void*, bool, const void*,
                                int32_t&))
  NX_STUB(TnxResult ActivateKeyFilter(TnxFilterHandle))
  NX_STUB(TnxResult DeactivateKeyFilter(TnxFilterHandle))
  NX_STUB(TnxResult RemoveKeyFilter(TnxFilterHandle))
  NX_STUB(TnxResult RecordGetBatch(int32_t, TnxRecordGetBatchExOptions, TStream&, int32_t,
                                   bool))
  NX_STUB(TnxResult RecordInsertBatch(TStream&))
  NX_STUB(TnxResult CopyRecords(TnxAbstractCursor*, uint8_t, int32_t))
  NX_STUB(TnxResult CopyRecordsEx(TnxAbstractCursor*, uint8_t, int32_t, bool))
  NX_STUB(TnxResult DeleteRecords())
  NX_STUB(TnxResult BlobCreate(int32_t, TnxBlobNr&))
  NX_STUB(TnxResult BlobCreateFile(int32_t, std::string_view, TnxBlobNr&))
  NX_STUB(TnxResult BlobDelete(int32_t, TnxBlobNr))
  NX_STUB(TnxResult BlobFree(int32_t, TnxBlobNr))
  NX_STUB(TnxResult BlobWrite(int32_t, TnxBlobNr, uint32_t, uint32_t, const void*))
  NX_STUB(TnxResult BlobTruncate(int32_t, TnxBlobNr, uint32_t))
  NX_STUB(TnxResult BlobIsCached(int32_t, TnxBlobNr, bool&))
  NX_STUB(TnxResult TableStreamGetNames(TStringList&))
  NX_STUB(TnxResult TableStreamWrite(std::string_view, TStream&))
  NX_STUB(TnxResult TableStreamRead(std::string_view, TStream&))
  NX_STUB(TnxResult TableStreamDelete(std::string_view))
  NX_STUB(TnxResult TableIsLocked(uint8_t, bool&))
  NX_STUB(TnxResult TableLockAcquire(uint8_t))
  NX_STUB(TnxResult TableLockRelease(uint8_t, bool))
  NX_STUB(TnxResult Clone(uint8_t, TnxAbstractCursor*&))
  NX_STUB(TnxResult ChangePassword(std::string_view))
  NX_STUB(TnxResult GetRecordCount(uint32_t&, bool))
  NX_STUB(TnxResult GetRecordCountAsync(TnxAbstractTaskInfo*&))
  NX_STUB(TnxResult GetRecordCountEx(uint8_t, uint32_t&, bool))
  NX_STUB(TnxResult GetRecordCountAsyncEx(uint8_t, TnxAbstractTaskInfo*&))
#undef NX_STUB

  // Records the descriptor class it was given.
  TnxResult AddFilter(const TnxBaseFilterDescriptor& descriptor, TnxFilterHandle&) override {
    // Only the class name is kept, in the order of the calls; the handle is left as the caller
    // passed it.
    AddedFilters.push_back(descriptor.ClassName());
    return 0;
  }
  TnxResult AddKeyFilter(const TnxBaseFilterDescriptor& descriptor, TnxFilterHandle&) override {
    // The prefix tells key filters from record filters, as both go into the same list.
    AddedFilters.push_back("key " + descriptor.ClassName());
    return 0;
  }

  TCursorHooks* Hooks;
  TnxDataDictionary* Dictionary;
  std::vector<std::string> AddedFilters;
  TnxEngineExtenderOwner Extenders;

protected:
  // The base part is built first. The extender is attached while the cursor is still being made,
  // early enough for it to hear nxeaCreated.
  void Construct() override {
    TnxAbstractCursor::Construct();
    if (Hooks && Hooks->VetoCreation) {
      auto* veto = TnxBaseEngineExtender::Create<TRecordingExtender>(&Extenders, this, "veto",
                                                                     nullptr);
      // Copied so that the lambda holds the code by value and does not reach back into Hooks when
      // it is called.
      const TnxResult code = Hooks->VetoCreation;
      veto->OnNotify = [code](uint8_t action, bool, TnxExtenderArgs) {
        // Only the creation is vetoed; other actions pass, and the before flag makes no
        // difference.
        return action == nxeaCreated ? code : 0;
      };
    }
  }
};

// Each step answers its planned code.
struct TStatementPlan {
  // Alloc is used by TTestDatabase::StatementAlloc, the others by the statement itself. They are
  // read at each call, so a test can change a code between two steps.
  TnxResult Alloc = 0, Prepare = 0, SetParams = 0, Execute = 0, GetParams = 0;
  // Handed to each cursor that DoExecute makes; null gives cursors without hooks.
  TCursorHooks* CursorHooks = nullptr;
};

// Does no SQL work: texts, parameters and streams are ignored and the plan alone decides the
// answers. The plan must not be null and must outlive the statement.
class TTestStatement : public TnxServerStatement {
public:
  TTestStatement(TnxAbstractDatabase* database, int32_t timeout, TStatementPlan* plan)
      : TnxServerStatement(database, timeout), Plan(plan) {}

protected:
  TnxResult DoPrepare(uint8_t, std::u16string_view, TStream*) override { return Plan->Prepare; }
  TnxResult DoExecute(TnxAbstractCursor*& cursor, uint8_t, TStream*) override {
    // The cursor is made whatever Execute says, so a planned failure comes back with a cursor in
    // hand.
    cursor = nxCreateServerObject<TTestCursor>(Database(), 0, Plan->CursorHooks, nullptr);
    return Plan->Execute;
  }
  TnxResult DoSetParams(TnxSqlParamList&, TStream*) override { return Plan->SetParams; }
  TnxResult DoGetParams(TnxSqlParamList&, TStream*) override { return Plan->GetParams; }

  TStatementPlan* Plan;
};

// Opens tables and allocates statements from what a test has put into its three public pointers;
// the remaining operations are stubs.
class TTestDatabase : public TnxAbstractDatabase {
public:
  using TnxAbstractDatabase::TnxAbstractDatabase;

  TnxResult TableOpen(TnxAbstractCursor*& cursor, std::string_view, std::string_view, uint8_t,
                      uint8_t, int32_t timeout, bool) override {
    cursor = nullptr;
    return Guard(nxeaNone, nxgoLock, nxNoArgs, [&] {
      // Hooks and dictionary are taken at this moment, so changing them later affects new cursors
      // and not the open ones. The table name is ignored: whatever name is given, the open is
      // attempted.
      cursor = nxCreateServerObject<TTestCursor>(this, timeout, CursorHooks, Dictionary);
      return TnxResult{0};
    });
  }
  TnxResult StatementAlloc(TnxAbstractStatement*& statement, int32_t timeout) override {
    statement = nullptr;
    // Three outcomes in this order: no plan means not supported, a planned Alloc code is answered
    // without making anything, and otherwise the statement is created. In the first two the caller
    // gets null.
    if (!Plan) return DBIERR_NOTSUPPORTED;
    if (Plan->Alloc) return Plan->Alloc;
    return nxGuardCall([&] {
      statement = nxCreateServerObject<TTestStatement>(this, timeout, Plan);
    });
  }

// The same macro again, for the database's own operations, since the cursor class removed its
// definition.
#define NX_STUB(...) \
  __VA_ARGS__ override { return DBIERR_NOTSUPPORTED; }
  NX_STUB(TnxResult TableCreate(bool, std::string_view, std::string_view,
                                const TnxDataDictionary&, uint8_t, bool))
  NX_STUB(TnxResult TablePack(std::string_view, std::string_view, TnxAbstractTaskInfo*&))
  NX_STUB(TnxResult TableCopy(std::string_view, std::string_view, TnxAbstractDatabase*,
                              TnxAbstractTaskInfo*&))
  NX_STUB(TnxResult IndexRebuild(std::string_view, std::string_view, std::string_view, int32_t,
                                 TnxAbstractTaskInfo*&))
  NX_STUB(TnxResult TableRestructure(std::string_view, std::string_view,
                                     const TnxDataDictionary*, const TnxTableMapperDescriptor*,
                                     TnxAbstractTaskInfo*&))
  NX_STUB(TnxResult IndexAdd(std::string_view, std::string_view, const TnxIndexDescriptor&,
                             bool))
  NX_STUB(TnxResult IndexDrop(std::string_view, std::string_view, std::string_view, int32_t))
  NX_STUB(TnxResult TableRename(std::string_view, std::string_view, std::string_view))
  NX_STUB(TnxResult TableRecover(std::string_view, std::string_view, TnxAbstractTaskInfo*&))
  NX_STUB(TnxResult TableDelete(std::string_view, std::string_view))
  NX_STUB(TnxResult TableEmpty(std::string_view, std::string_view))
  NX_STUB(TnxResult TableChangePassword(std::string_view, std::string_view, std::string_view))
  NX_STUB(TnxResult TableExists(std::string_view, std::string_view, bool&, bool))
  NX_STUB(TnxResult GetDataDictionary(std::string_view, std::string_view, TnxDataDictionary&))
  NX_STUB(TnxResult GetTableNames(TStringList&))
  NX_STUB(TnxResult TableGetAutoIncValue(std::string_view, std::string_view, uint32_t&))
  NX_STUB(TnxResult GetChangedTables(TStringList&))
  NX_STUB(TnxResult GetFreeSpace(int64_t&))
  NX_STUB(TnxResult GetPath(std::string&))
#undef NX_STUB

  TCursorHooks* CursorHooks = nullptr;
  TnxDataDictionary* Dictionary = nullptr;
  // Borrowed like the two pointers above. It has to be set before StatementAlloc and kept as long
  // as the statements made from it.
  TStatementPlan* Plan = nullptr;
};

// Placed after TTestDatabase, which must be complete to be created. Kind, path and modes are
// ignored; the transaction context is passed on.
inline TnxResult TTestSession::DatabaseOpen(TnxAbstractDatabase*& database, std::string_view,
                                            std::string_view, TnxAbstractTransContext* context,
                                            uint8_t, uint8_t, int32_t timeout) {
  database = nullptr;
  return Guard(nxeaNone, 0, nxNoArgs, [&] {
    database = nxCreateServerObject<TTestDatabase>(this, context, timeout);
    return TnxResult{0};
  });
}

// A session with one database and one cursor over Hooks.
struct TSessionSet {
  // The hooks may be null, which gives a cursor whose RecordGet simply succeeds.
  explicit TSessionSet(TnxBaseServerEngine& engine, TCursorHooks* hooks = nullptr,
                       bool* sessionDestroyed = nullptr) {
    Session = nxCreateServerObject<TTestSession>(&engine, 0, "", "", "", sessionDestroyed);
    TnxAbstractDatabase* db = nullptr;
    Session->DatabaseOpen(db, "Path", "x", nullptr, 2, 1, 0);
    // The cast holds because TTestSession opens no other kind of database.
    Database = static_cast<TTestDatabase*>(db);
    // Must come before TableOpen, which passes this pointer to the cursor; set later, neither Work
    // nor VetoCreation would reach it.
    Database->CursorHooks = hooks;
    TnxAbstractCursor* cursor = nullptr;
    // The code is kept instead of checked, so that a test with VetoCreation can look at it. The
    // cursor pointer is assigned only when the creation returns, so look at OpenCode before using
    // Cursor.
    OpenCode = Database->TableOpen(cursor, "T", "", 2, 1, 0, false);
    Cursor = static_cast<TTestCursor*>(cursor);
  }
  TnxResult OpenCode;
  // Plain pointers: the set has no destructor and frees none of the three objects, so a test must
  // not use them once they have been freed elsewhere.
  TTestSession* Session;
  TTestDatabase* Database;
  TTestCursor* Cursor;
};

}  // namespace nx::test
