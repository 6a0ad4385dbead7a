// The engine API: the server objects every client handle derives from
// (extenders, options, time-outs and the session lock), the abstract
// engine, and the abstract session, transaction context, database,
// statement, task and cursor through which clients work. The in-process
// server implements these classes; the dataset components and the SQL
// engine call nothing else.
//
// Boundary rule: inside the engine failures are exceptions; every public
// operation of an API object answers a result code (0 = success) and lets
// no exception out. Every one runs through TnxAbstractTimeoutObject::Guard,
// which starts the thread's deadline, takes the session lock where asked,
// notifies the extenders before and after and converts exceptions.
//
// Lifetime: objects are made by nxCreateServerObject (a base constructor
// could neither reach the object's own engine nor fail cleanly on a veto)
// and freed by nxFreeServerObject. An owner frees its children through the
// list they linked themselves into; that list is the owner of last resort.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "Classes.h"
#include "DateTime.h"
#include "Streams.h"
#include "Variant.h"
#include "nxllBdeStrings.h"
#include "nxllComponent.h"
#include "nxllException.h"
#include "nxllList.h"
#include "nxsrBufferManagerFile.h"
#include "nxllMemoryManager.h"
#include "nxllSync.h"
#include "nxllSyncPortal.h"
#include "nxsdFieldsSource.h"
#include "nxsdFilterEngineCallback.h"
#include "nxsdFilterEngineSimpleExpression.h"
#include "nxsdServerEngineHooks.h"
#include "nxsdTypes.h"
#include "nxsrThreadContext.h"

namespace nx {

class TnxAbstractCursor;
class TnxAbstractDatabase;
class TnxAbstractServerObject;
class TnxAbstractSession;
class TnxAbstractStatement;
class TnxAbstractTaskInfo;
class TnxAbstractTransContext;
class TnxBaseEngineExtender;
class TnxBaseFilterDescriptor;
class TnxBaseFilterEngine;
class TnxBaseServerEngine;
class TnxBaseTableDescriptor;
class TnxDataDictionary;
class TnxExtendableServerObject;
class TnxFieldsDescriptor;
class TnxIndexDescriptor;
class TnxServerBaseCursor;
class TnxServerDatabase;
class TnxServerEngine;
class TnxServerSession;
class TnxServerTableCursor;
class TnxServerTransContext;
class TnxTableMapperDescriptor;

// ------------------------------------------------------------ API values

// The engine's own version, also the client version of SessionOpen.
inline constexpr int32_t nxServerVersion = nxVersionNumber;
// Clients below it are old clients to the cursors.
inline constexpr int32_t nxOldClientVersionLimit = 20000;

// Open modes; 1 is taken as 2.
inline constexpr uint8_t nxomReadOnly = 0;
inline constexpr uint8_t nxomReadWrite = 2;
// Share modes; exclusive (0) is the file layer's nxsmExclusive.
inline constexpr uint8_t nxsmShared = 1;
inline constexpr uint8_t nxsmSharedDenyWriters = 2;
// Table kinds for creation.
inline constexpr uint8_t nxtkFromName = 0;
inline constexpr uint8_t nxtkInMemory = 1;
inline constexpr uint8_t nxtkDatabaseTemporary = 2;
inline constexpr uint8_t nxtkPrivateTemporary = 3;
// Record lock types.
inline constexpr int32_t nxltNoLock = 0;
inline constexpr int32_t nxltWriteLock = 2;
// Table lock types.
inline constexpr uint8_t nxtlRead = 1;
inline constexpr uint8_t nxtlWrite = 2;

// Stages of StatementExecDirect: how far it came.
inline constexpr uint8_t nxesNothing = 0;
inline constexpr uint8_t nxesAllocated = 1;
inline constexpr uint8_t nxesPrepared = 2;
inline constexpr uint8_t nxesParamsSet = 3;
inline constexpr uint8_t nxesExecuted = 4;
inline constexpr uint8_t nxesParamsRead = 5;

using TnxBlobNr = uint64_t;
using TnxGuid = std::array<uint8_t, 16>;
// A filter the cursor holds, as AddFilter hands it out.
using TnxFilterHandle = TnxBaseFilterEngine*;

enum TnxRecordGetBatchExOption : uint8_t { gboBlobs = 1, gboBookmarks = 2, gboBackwards = 4 };
// A set of TnxRecordGetBatchExOption bits.
using TnxRecordGetBatchExOptions = uint8_t;

// The status of a background task (26 bytes).
#pragma pack(push, 1)
struct TnxTaskStatus {
  uint32_t StartTick = 0;
  uint32_t LastUpdateTick = 0;
  uint32_t Total = 0;
  uint32_t Done = 0;
  uint32_t Second = 0;
  int32_t ResultCode = 0;
  uint8_t PercentDone = 0;
  uint8_t Completed = 0;
};
#pragma pack(pop)
static_assert(sizeof(TnxTaskStatus) == 26);

// One parameter of a statement.
struct TnxSqlParamDesc {
  std::string Name;
  // 0 unknown, 1 input, 2 output, 3 input/output, 4 result.
  uint8_t Kind = 0;
  uint8_t FieldType = 0;  // a TnxFieldType
  // The value in the native format of FieldType; empty for Null.
  TnxDynByteArray Data;
};
using TnxSqlParamList = std::vector<TnxSqlParamDesc>;

// One alias as GetAliasNames lists it.
struct TnxAliasDescriptor {
  std::string Alias;
  std::string Path;
};
using TnxAliasDescriptorList = std::vector<TnxAliasDescriptor>;

// -------------------------------------------------------- extender actions

inline constexpr uint8_t nxeaCreated = 0;
inline constexpr uint8_t nxeaDestroying = 1;
inline constexpr uint8_t nxeaChildCreated = 2;
inline constexpr uint8_t nxeaChildDestroying = 3;
inline constexpr uint8_t nxeaAliasAdd = 4;
inline constexpr uint8_t nxeaAliasDelete = 5;
inline constexpr uint8_t nxeaAliasModify = 6;
inline constexpr uint8_t nxeaAliasList = 7;
inline constexpr uint8_t nxeaAliasPath = 8;
inline constexpr uint8_t nxeaCloseInactiveFolders = 9;
inline constexpr uint8_t nxeaCloseInactiveTables = 10;
inline constexpr uint8_t nxeaRegisteredClassNames = 11;
inline constexpr uint8_t nxeaTransactionStart = 12;
inline constexpr uint8_t nxeaTransactionCommit = 13;
inline constexpr uint8_t nxeaTransactionRollback = 14;
inline constexpr uint8_t nxeaTableCreate = 15;
inline constexpr uint8_t nxeaTablePack = 16;
inline constexpr uint8_t nxeaTableCopy = 17;
inline constexpr uint8_t nxeaIndexRebuild = 18;
inline constexpr uint8_t nxeaTableRestructure = 19;
inline constexpr uint8_t nxeaIndexAdd = 20;
inline constexpr uint8_t nxeaIndexDrop = 21;
inline constexpr uint8_t nxeaTableRename = 22;
inline constexpr uint8_t nxeaTableRecover = 23;
inline constexpr uint8_t nxeaTableDelete = 24;
inline constexpr uint8_t nxeaTableEmpty = 25;
inline constexpr uint8_t nxeaTableExists = 26;
inline constexpr uint8_t nxeaDataDictionary = 27;
inline constexpr uint8_t nxeaTableNames = 28;
inline constexpr uint8_t nxeaChangedTables = 29;
inline constexpr uint8_t nxeaFileOpened = 30;
inline constexpr uint8_t nxeaTableOpened = 31;
inline constexpr uint8_t nxeaRecordRead = 32;
inline constexpr uint8_t nxeaRecordInsert = 33;
inline constexpr uint8_t nxeaRecordModify = 34;
inline constexpr uint8_t nxeaRecordDelete = 35;
inline constexpr uint8_t nxeaStatementPrepare = 36;
inline constexpr uint8_t nxeaStatementExecute = 37;
inline constexpr uint8_t nxeaStatementSetParams = 38;
inline constexpr uint8_t nxeaStatementGetParams = 39;

// One argument of a notification, tagged by its kind: integer, Boolean,
// string, wide string, object, pointer, 64-bit integer. Strings are views:
// an extender that keeps one copies it.
using TnxExtenderArg = std::variant<int32_t, bool, std::string_view, std::u16string_view,
                                    TnxObject*, void*, int64_t>;
using TnxExtenderArgs = std::span<const TnxExtenderArg>;

// ---------------------------------------------------------- name checks

// 0 for a valid alias name; 10067 otherwise, 10014 for an empty name with
// EmptyIsUnknown; the message becomes the thread's last error.
TnxErrorCode nxValidateAliasName(std::string_view name, bool emptyIsUnknown);
// "<name>" (3 characters or more) or "###name" (4 or more, the fourth not
// "#").
bool nxIsInMemoryTableName(std::string_view name) noexcept;
// "##name", 3 characters or more, the third not "#".
bool nxIsGlobalTempTableName(std::string_view name) noexcept;
// "#name", 2 characters or more, the second not "#".
bool nxIsLocalTempTableName(std::string_view name) noexcept;

// ---------------------------------------------------------- intrusive lists

// The place of an object in an owner's list. Objects sit in at most two
// lists: the one of their owner and, for databases, the one of the
// transaction context they use.
class TnxChildList;
struct TnxListLinks {
  TnxExtendableServerObject* Older = nullptr;
  TnxExtendableServerObject* Newer = nullptr;
  // The list the object is linked in, nil when it is not.
  TnxChildList* List = nullptr;
  bool Linked = false;
};
inline constexpr int nxOwnerLinks = 0;
inline constexpr int nxContextLinks = 1;

class TnxSimpleLock;

// An owner's list of children, oldest to newest, under its own padlock
// (Terminate and the clean-up reach it from other threads).
class TnxChildList {
public:
  explicit TnxChildList(int slot) : FSlot(slot) {}
  // Lets go of the frees handed over that have not ended yet.
  ~TnxChildList();
  TnxChildList(const TnxChildList&) = delete;
  TnxChildList& operator=(const TnxChildList&) = delete;

  TnxPadlock& Padlock() noexcept { return FPadlock; }
  // As the newest.
  void Append(TnxExtendableServerObject* item);
  // Nothing when the item is not linked.
  void Remove(TnxExtendableServerObject* item) noexcept;
  // Remove from the item's destructor: once it is being destroyed no other
  // thread links or unlinks it, so an item that its BeforeDestruction
  // already unlinked takes no padlock.
  void RemoveDestroyed(TnxExtendableServerObject* item) noexcept;
  bool Empty();
  int32_t Count();
  // Each item, oldest first, under the padlock.
  void ForEach(const std::function<void(TnxExtendableServerObject*)>& fn);
  // Closing of each item, oldest first; a failing item does not stop the
  // walk.
  void CloseAll() noexcept;
  // Frees the items newest first (each unlinks itself), each claimed under
  // the padlock and freed without it. Returns only once no other thread is
  // freeing an item of the list any more (their frees still touch the
  // owner after the unlink); the frees this thread runs further out are
  // left to it. A free handed to the thread inside a session is waited for
  // up to TnxSimpleLock::CleanupWaitMs (engine clock), then given up on:
  // no later FreeAll waits for it, but it stays known until it ends.
  void FreeAll() noexcept;

  // Whether a free handed over has not ended yet (one this thread runs, or
  // one given up on).
  bool HandedFreesPending() const noexcept { return FHandedFrees.load() != nullptr; }
  // Whether this thread runs a free handed over as it leaves its session.
  bool HandedFreeRunByThisThread() noexcept;
  // What runs, once, on the thread that ends the last free handed over;
  // True when it freed the list's owner (nothing of the list is touched
  // after it).
  using TAfterHandedFrees = std::function<bool()>;
  // Keeps After (in place of one kept before) to run when the frees handed
  // over have all ended; False, keeping nothing, when none is pending and
  // nothing kept is running, so that the caller runs it now.
  bool DeferUntilHandedFreesEnd(TAfterHandedFrees after) noexcept;

  // The free of an item of its owner's list, from the claim to its last
  // touch of the owner, known to the list so that FreeAll waits for it.
  // Lives on the freeing thread's stack, or on the heap once handed over.
  class TFreeInProgress {
  public:
    // Nothing with a nil list. Leaving, when linked in the list, is
    // unlinked under the same padlock: FreeAll then waits for its free by
    // this record alone.
    explicit TFreeInProgress(TnxChildList* list,
                             TnxExtendableServerObject* leaving = nullptr) noexcept;
    ~TFreeInProgress();
    TFreeInProgress(const TFreeInProgress&) = delete;
    TFreeInProgress& operator=(const TFreeInProgress&) = delete;

    // The same free, handed to the thread that runs the delete Lock
    // defers (the one inside it, or the one running its clean-up): known
    // to the list until the record answered is deleted or the list lets
    // go of it. Nil when the free is known to no list, or without memory
    // for the record.
    std::unique_ptr<TFreeInProgress> HandOver(TnxSimpleLock& lock) const noexcept;

  private:
    friend class TnxChildList;
    TFreeInProgress(TnxChildList* list, TnxSimpleLock* lock) noexcept;
    // Of a free handed over: whether this thread is inside its lock, and
    // so runs it only as it leaves (waiting for it here would never end).
    bool RunByThisThread() const noexcept;

    // For a free handed over under the hand-over padlock, and nil once the
    // list let go of it.
    TnxChildList* FList;
    // The freeing thread; 0 for a free handed over.
    const uint32_t FThread;
    // The lock a free handed over is deferred by, one reference held; nil
    // for the others.
    TnxSimpleLock* const FLock;
    TFreeInProgress* FNext = nullptr;
    // A FreeAll waited for it past the bound: the next ones do not wait.
    // Under the hand-over padlock.
    bool FGivenUp = false;
  };

private:
  TnxListLinks& Links(TnxExtendableServerObject* item) const noexcept;
  // Under the padlock; false when Item was not linked.
  bool Unlink(TnxExtendableServerObject* item) noexcept;
  // Waits, until one ends or Deadline (set on the first wait), for the
  // frees handed over that this thread does not run and that were not
  // given up on, and past Deadline gives up on them. False when there are
  // none.
  bool AwaitHandedFrees(uint32_t ended, std::optional<int64_t>& deadline) noexcept;
  // Under the hand-over padlock, as the list goes.
  void LetGoOfHandedFrees() noexcept;
  // Runs After, then what was kept meanwhile, on the thread that ended the
  // last free handed over.
  static void RunAfterHandedFrees(TnxChildList* list, TAfterHandedFrees after) noexcept;

  TnxPadlock FPadlock;
  TnxExtendableServerObject* FOldest = nullptr;
  TnxExtendableServerObject* FNewest = nullptr;
  TFreeInProgress* FFrees = nullptr;  // under the padlock
  // The frees handed over, under the hand-over padlock; read without it
  // only to pass it by while there are none.
  std::atomic<TFreeInProgress*> FHandedFrees{nullptr};
  // Moves as each of those frees ends, under the padlock (the hand-over
  // padlock for one handed over): FreeAll sleeps on it.
  std::atomic<uint32_t> FFreesEnded{0};
  // Under the hand-over padlock.
  TAfterHandedFrees FAfterHandedFrees;
  bool FAfterRunning = false;
  const int FSlot;
};

// Test hook, process-wide (nil: none): called as FreeAll is about to wait
// for another thread's free of an item, outside the list's padlock.
using TnxChildListWaitHook = void (*)(TnxChildList& list);
void nxSetChildListWaitHook(TnxChildListWaitHook hook) noexcept;

// ------------------------------------------------------------ session lock

// Lets one thread at a time into a session. The owner thread may re-enter;
// another thread is refused at once with 8455 (nothing waits on it). Once
// terminated, the outermost entry fails with 9990 and the thread inside is
// cancelled (15461 at its next deadline check); a plain termination ends
// with the last Leave, a failed one stays for good and runs the clean-up
// callback once, when nobody is inside.
//
// The lock is counted: its session holds it, and every outermost entry
// holds it until the matching Leave, so that a thread still inside when
// the session goes finishes on a live lock.
//
// How the threads agree. One word, FState, holds the owner's thread
// identifier and the Terminated bit; the spin guard orders Terminate
// against the slow paths of Enter and Leave.
// - Outermost Enter: claims the owner slot by a compare-exchange that also
//   finds Terminated clear, publishes the thread's cancel flag (cleared
//   first), then looks at Terminated once more. The publication and that
//   look are sequentially consistent, as are Terminate's setting of the bit
//   and its read of the flag's address: of the two, at least one sees the
//   other, so a termination in between either refuses the entry or cancels
//   the call. A refused entry gives the slot back as the last Leave does.
// - Outermost Leave: clears the cancel flag and its address, then gives the
//   slot back by a compare-exchange that expects Terminated clear. Failing
//   that, a Terminate came while the thread was inside: under the spin
//   guard (so after Terminate's store to the flag) the flag is cleared
//   again, a plain termination ends, a failed one's clean-up is claimed,
//   and only then is the slot given back.
// - Terminate (any thread, under the spin guard): sets the bit only while
//   someone is inside (recursion count above 0), or for good when failed;
//   it stores to the owner's cancel flag only when it set the bit while
//   the slot was held. With nobody inside, a failed termination's clean-up
//   is its own to run; with someone inside, that thread's last Leave (or
//   refused entry) runs it.
// Only the owner writes the recursion count and the cancel flag's address.
class TnxSimpleLock : public TnxObject {
public:
  using TCleanup = std::function<void(TnxSimpleLock&)>;

  explicit TnxSimpleLock(TCleanup cleanup = {});
  ~TnxSimpleLock() override;

  // Inline: every public call takes the lock and lets it go.
  int32_t AddRef() noexcept { return ++FRefCount; }
  int32_t Release() noexcept {
    const int32_t count = --FRefCount;
    if (count == 0) delete this;
    return count;
  }

  // Raise EnxBaseException 9990 / 8455.
  void Enter();
  void Leave();
  // How long the free of a session waits for the thread inside (engine
  // clock).
  static constexpr uint32_t CleanupWaitMs = 60000;

  // May be called from any thread. With MarkFailed and Wait, waits up to
  // CleanupWaitMs for the clean-up; answers False when that wait ran out,
  // True otherwise.
  bool Terminate(bool markFailed, bool wait);
  // The clean-up callback's last step: wakes a waiting Terminate and runs
  // a free that DeferFree handed over.
  void CleanupFinished() noexcept;
  // Hands Free to the thread whose clean-up is still to finish; False (and
  // nothing kept) when it has finished already, so the caller frees now.
  bool DeferFree(std::function<void()> free);
  // Whether DeferFree would keep a free now: the clean-up has not finished.
  bool CleanupPending() noexcept;

  uint32_t Owner() const noexcept { return static_cast<uint32_t>(FState.load() & kOwnerMask); }
  int32_t RecursionCount() const noexcept { return FRecursion.load(); }
  bool Terminated() const noexcept { return (FState.load() & kTerminated) != 0; }
  bool Failed() const noexcept { return FFailed.load(); }
  bool CleanupDone() const noexcept { return FCleanupDone; }

  // The calling thread's identifier as the lock records it (never 0).
  static uint32_t CurrentThreadID() noexcept;
  // Whether this thread is inside the lock or running its clean-up (taken
  // over by a Terminate or not): either way it still works in the
  // session's objects.
  bool HeldByThisThread() const noexcept;

  // Test hook: runs in the outermost Enter after the owner slot is taken
  // and before the termination is looked at. Set before the lock is shared.
  std::function<void()> OnEnterOwned;
  // Test hook: runs in the outermost Leave after the thread's cancel flag
  // is cleared and before its address is taken back and the slot given
  // back. Set before the lock is shared.
  std::function<void()> OnLeaving;

private:
  static constexpr uint64_t kOwnerMask = 0xFFFFFFFFu;
  static constexpr uint64_t kTerminated = uint64_t(1) << 32;

  // The outermost entry's slow way out, for Leave after a termination and
  // for Enter refusing: under the spin guard clears Flag, ends a plain
  // termination or claims a failed one's clean-up; then runs that clean-up
  // and gives the slot back.
  void LeaveTerminated(std::atomic<uint8_t>* flag) noexcept;
  // The outermost Leave's last steps: the test hook, then the cancel flag's
  // address taken back and the slot given back (or the slow way).
  [[gnu::noinline]] void LeaveAfterHook(std::atomic<uint8_t>* flag, uint32_t self);
  void GiveBack(std::atomic<uint8_t>* flag, uint32_t self) noexcept;
  void RunCleanup() noexcept;

  // Terminate and the slow paths take it; an outermost entry and its Leave
  // pass it by when no termination came. Nothing blocks while holding it.
  class TSpin {
  public:
    void lock() noexcept {
      while (FHeld.exchange(true, std::memory_order_acquire))
        while (FHeld.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
    void unlock() noexcept { FHeld.store(false, std::memory_order_release); }

  private:
    std::atomic<bool> FHeld{false};
  };

  std::atomic<uint64_t> FState{0};  // owner | kTerminated
  std::atomic<int32_t> FRecursion{0};
  std::atomic<std::atomic<uint8_t>*> FCancelFlag{nullptr};
  TSpin FSpin;  // guards the fields below
  std::atomic<bool> FFailed{false};
  TCleanup FCleanup;
  bool FCleanupDone = false;
  bool FCleanupFinished = false;
  std::function<void()> FDeferredFree;
  TnxEventHandle FDoneEvent{true, false};
  std::atomic<int32_t> FRefCount{0};
};

// -------------------------------------------------------------- extenders

// An object that keeps the extenders it made (the SQL layer's proxies).
class TnxEngineExtenderOwner {
public:
  TnxEngineExtenderOwner() = default;
  // Frees the extenders still linked.
  virtual ~TnxEngineExtenderOwner();
  TnxEngineExtenderOwner(const TnxEngineExtenderOwner&) = delete;
  TnxEngineExtenderOwner& operator=(const TnxEngineExtenderOwner&) = delete;

  void FreeExtenders() noexcept;
  int32_t ExtenderCount();

private:
  friend class TnxBaseEngineExtender;
  TnxPadlock FPadlock;
  TnxBaseEngineExtender* FFirst = nullptr;
  TnxBaseEngineExtender* FLast = nullptr;
};

// Hears the operations of one server object before and after they run and
// may veto them. Made by Create (attached once complete) and ended by Free
// (detached before it goes).
class TnxBaseEngineExtender : public TnxObject {
public:
  template <class T, class... TArgs>
  static T* Create(TnxEngineExtenderOwner* owner, TnxExtendableServerObject* extended,
                   TArgs&&... args) {
    T* extender = new T(owner, extended, std::forward<TArgs>(args)...);
    try {
      extender->Attach();
    } catch (...) {
      delete extender;
      throw;
    }
    return extender;
  }
  // Nil does nothing. An extender may free itself from inside Notify.
  static void Free(TnxBaseEngineExtender* extender) noexcept;

  // Non-zero vetoes (before) or is ignored (after).
  virtual TnxResult Notify(uint8_t action, bool before, TnxExtenderArgs args) = 0;
  // The extended object is about to be destroyed.
  virtual void ObjectClosing() {}
  // Whether it hears of its object's children made and freed
  // (nxeaChildCreated, nxeaChildDestroying); asked once, when attached.
  virtual bool HearsChildren() const { return true; }

  TnxEngineExtenderOwner* Owner() const noexcept { return FOwner; }
  TnxExtendableServerObject* ExtendedObject() const noexcept { return FExtended; }

protected:
  TnxBaseEngineExtender(TnxEngineExtenderOwner* owner, TnxExtendableServerObject* extended)
      : FOwner(owner), FExtended(extended) {}
  // Detaches when Free did not.
  ~TnxBaseEngineExtender() override;

private:
  friend class TnxEngineExtenderOwner;
  friend class TnxExtendableServerObject;
  void Attach();
  void Detach() noexcept;

  TnxEngineExtenderOwner* FOwner;
  TnxBaseEngineExtender* FOwnerNext = nullptr;
  TnxBaseEngineExtender* FOwnerPrior = nullptr;
  bool FInOwner = false;
  TnxExtendableServerObject* FExtended;
  TnxBaseEngineExtender* FNext = nullptr;   // toward later-attached
  TnxBaseEngineExtender* FPrior = nullptr;  // toward earlier-attached
  bool FAttached = false;
  bool FHearsChildren = false;
};

// ------------------------------------------------------------ server objects

// The engine counters of live API objects.
enum TnxServerObjectKind : uint8_t {
  nxokSession,
  nxokDatabase,
  nxokTransContext,
  nxokCursor,
  nxokStatement,
  nxokNone
};

class TnxAbstractServerObject : public TnxPersistent {
public:
  TnxAbstractServerObject() = default;
  ~TnxAbstractServerObject() override;

  bool Destroying() const noexcept { return FDestroyer.load() != 0; }
  TnxAbstractSession* Session() const noexcept { return FSession; }

  virtual TnxResult DefaultZero() { return 0; }
  virtual void DefaultNoOp() {}
  // Nil here.
  virtual TnxBaseServerEngine* GetServerEngine() const { return nullptr; }
  // The code of the exception being handled (call it inside a handler),
  // also left as the thread's last error: the engine's conversion.
  virtual TnxErrorCode HandleException() noexcept;
  virtual void Closing() {}

  // 0 with Object when Pointer is a live, not destroying object of class T
  // (or below) of Session; 9990 with nil otherwise. The pointer is looked
  // up among the live objects, never read.
  template <class T>
  static TnxResult VerifyObject(const TnxAbstractSession* session, const void* pointer,
                                T*& object) {
    object = nullptr;
    TnxAbstractServerObject* live = FindLiveObject(pointer);
    T* typed = live ? dynamic_cast<T*>(live) : nullptr;
    if (!typed || live->Destroying() || live->Session() != session) return DBIERR_INVALIDHNDL;
    object = typed;
    return 0;
  }

  // The steps of destruction that still see the whole object; run by
  // nxFreeServerObject before the delete.
  virtual void BeforeDestruction();
  // False when another thread took over the delete (see TnxAbstractSession),
  // the record of this free in its owner's list handed over with it.
  virtual bool ReadyToFree(TnxChildList::TFreeInProgress&) { return true; }

protected:
  // Raises Code through the engine's exception class (EnxBaseException
  // without engine).
  [[noreturn]] void RaiseCode(TnxErrorCode code) const;
  void SetSession(TnxAbstractSession* session) noexcept { FSession = session; }
  void RegisterLive();
  void UnregisterLive() noexcept;
  // Whether VerifyObject may find the object: false only for a class that
  // none of its callers accepts, which then costs no registration.
  virtual bool FoundByVerifyObject() const noexcept { return true; }
  // A free has mostly claimed it already: then no locked exchange.
  void MarkDestroying() noexcept {
    if (FDestroyer.load(std::memory_order_relaxed) == 0) ClaimDestruction();
  }

private:
  friend class TnxChildList;
  friend void nxFreeServerObject(TnxAbstractServerObject* object) noexcept;
  static TnxAbstractServerObject* FindLiveObject(const void* pointer);
  // The list of the owner the object is linked in, nil when none.
  virtual TnxChildList* OwnerList() const noexcept { return nullptr; }
  // The object, when its free may unlink it from that list as it begins
  // (nothing but FreeAll looks for it there): one padlock taken for the
  // unlink and the free's record. Nil for the others, which leave their
  // list in their BeforeDestruction.
  virtual TnxExtendableServerObject* LeavesListAsFreeBegins() noexcept { return nullptr; }
  // True for the one caller that takes the destruction on.
  bool ClaimDestruction() noexcept;
  bool DestroyedByThisThread() const noexcept;
  // BeforeDestruction and the delete of an object its caller claimed.
  static void FreeClaimed(TnxAbstractServerObject* object) noexcept;

  // The number of the thread that destroys the object, 0 before.
  std::atomic<uint32_t> FDestroyer{0};
  TnxAbstractSession* FSession = nullptr;
  bool FLive = false;
};

// Frees Object unless it is nil or already being destroyed.
void nxFreeServerObject(TnxAbstractServerObject* object) noexcept;

// Runs Action at once outside any walk of extenders, else when this
// thread's innermost walk ends, its object's extender padlock let go. An
// extender's notification leaves here what takes a folder's padlocks
// (freeing tables and their cursors), which are taken before an object's
// extender padlock elsewhere.
void nxAfterExtenderWalks(std::function<void()> action);

// A new T made from Args, announced, notified (action 0 to itself, 2 to its
// parent) and counted. A veto or a failure frees the half-made object and
// raises.
template <class T, class... TArgs>
T* nxCreateServerObject(TArgs&&... args) {
  T* object = new T(std::forward<TArgs>(args)...);
  object->AfterConstruction();
  return object;
}

class TnxExtendableServerObject : public TnxAbstractServerObject {
public:
  explicit TnxExtendableServerObject(TnxExtendableServerObject* parent);
  // Frees the extenders still attached and announces the end.
  ~TnxExtendableServerObject() override;

  // The parent's engine (nil without parent).
  TnxBaseServerEngine* GetServerEngine() const override;
  TnxErrorCode HandleException() noexcept override;
  // ObjectClosing of every extender in attach order.
  void Closing() override;
  void BeforeDestruction() override;

  virtual TnxExtendableServerObject* GetParent() const { return FParent; }
  // The creation parent, whatever GetParent answers.
  TnxExtendableServerObject* CreationParent() const noexcept { return FParent; }

  // Options: name=value lines, names compared without regard to case.
  virtual TnxResult DoRemoveOption(std::string_view name);
  virtual TnxResult DoSetOption(std::string_view name, std::string_view value);
  // Value is nothing when the option was removed.
  virtual void OptionChanged(std::string_view name, std::optional<std::string_view> value);
  virtual TnxResult DoGetOwnOption(std::string_view name, std::string& value);
  virtual TnxResult DoGetParentOption(std::string_view name, std::string& value);
  virtual TnxResult DoGetOption(std::string_view name, std::string& value);
  virtual TnxResult DoGetOwnOptions(TStringList& strings);
  virtual TnxResult DoGetParentOptions(TStringList& list);
  virtual TnxResult DoGetAllOptions(TStringList& strings);
  // Adds each parent line whose name Strings lacks.
  virtual void MergeOptions(TStringList& strings, const TStringList& parentLines);
  virtual TnxResult RemoveOption(std::string_view name);
  virtual TnxResult SetOption(std::string_view name, std::string_view value);
  virtual TnxResult GetOwnOption(std::string_view name, std::string& value);
  virtual TnxResult GetOption(std::string_view name, std::string& value);
  virtual TnxResult GetOwnOptions(TStringList& strings);
  virtual TnxResult GetAllOptions(TStringList& strings);

  // The first non-zero answer of the attached extenders (first attached
  // first), 0 when all agree. An extender that raises answers its code.
  virtual TnxResult NotifyExtenders(uint8_t action, bool before, TnxExtenderArgs args);
  TnxResult NotifyExtenders(uint8_t action, bool before,
                            std::initializer_list<TnxExtenderArg> args) {
    return NotifyExtenders(action, before, TnxExtenderArgs(args.begin(), args.size()));
  }
  bool HasExtenders() const noexcept { return FFirstExtender.load() != nullptr; }
  // Some attached extender hears of the children: most parents' do not,
  // and every object made and freed would walk them under their padlock.
  bool ChildrenHeard() const noexcept { return FChildHearers.load() != 0; }
  // The first attached extender that Matches accepts, nil when none.
  TnxBaseEngineExtender* FindExtender(
      const std::function<bool(const TnxBaseEngineExtender&)>& matches);
  // A final class is told by its type alone, without a search of each
  // extender's hierarchy.
  template <class T>
  T* FindExtender() {
    return static_cast<T*>(FindExtender([](const TnxBaseEngineExtender& e) {
      if constexpr (std::is_final_v<T>)
        return typeid(e) == typeid(T);
      else
        return dynamic_cast<const T*>(&e) != nullptr;
    }));
  }

  TnxExtendableServerObject* IncInternalUse() noexcept {
    ++FInternalUse;
    return this;
  }
  TnxExtendableServerObject* DecInternalUse() noexcept {
    --FInternalUse;
    return this;
  }
  int32_t InternalUse() const noexcept { return FInternalUse.load(); }

  // The engine this object was announced to (stays valid while the object
  // lives, also during its clean-up).
  TnxBaseServerEngine* AnnouncedEngine() const noexcept { return FEngine; }

  // nxCreateServerObject's step: announce, link, notify, count.
  void AfterConstruction();

protected:
  // Second phase of construction, once the whole object exists: linking
  // into owner lists and anything that may fail.
  virtual void Construct() {}
  // Which engine counter the object is counted in.
  virtual TnxServerObjectKind CountKind() const { return nxokNone; }
  // Plain option list access for descendants that guard it otherwise.
  TStringList* OwnOptions() const noexcept { return FOptions.get(); }

private:
  friend class TnxBaseEngineExtender;
  friend class TnxChildList;
  struct TWalk {
    TnxBaseEngineExtender* Next;
    TWalk* Outer;
  };
  // Runs Fn for each extender, first attached first, under the extender
  // padlock; Fn answers whether to go on. Extenders that detach meanwhile
  // are skipped safely.
  void WalkExtenders(const std::function<bool(TnxBaseEngineExtender&)>& fn);
  TnxChildList* OwnerList() const noexcept override { return FLinks[nxOwnerLinks].List; }

  TnxExtendableServerObject* FParent;
  TnxBaseServerEngine* FEngine = nullptr;
  std::atomic<TnxPadlock*> FExtenderPadlock{nullptr};
  std::atomic<TnxBaseEngineExtender*> FFirstExtender{nullptr};
  TnxBaseEngineExtender* FLastExtender = nullptr;
  std::atomic<int32_t> FChildHearers{0};
  TWalk* FWalks = nullptr;
  std::unique_ptr<TStringList> FOptions;
  std::atomic<int32_t> FInternalUse{0};
  bool FAnnounced = false;
  bool FCounted = false;
  TnxListLinks FLinks[2];
};

// Counts every option set or removed on any object and every change of the
// parent a database reads its options through: a reader may keep what it
// read while the count stays.
uint64_t nxOptionsGeneration() noexcept;
void nxOptionsChanged() noexcept;

// One option as an object reads it through its parents, read again only
// when the count above moved since the last read.
class TnxKeptOption {
public:
  // True when read again: Code and Value then hold DoGetOption's answer.
  bool Refresh(TnxExtendableServerObject& object, std::string_view name);
  void Forget() noexcept { FGeneration = 0; }

  TnxResult Code = 0;
  std::string Value;

private:
  uint64_t FGeneration = 0;
};

// Options guarded by their own padlock: folders and server tables, which
// several sessions share.
class TnxLockedOptionsExtendableServerObject : public TnxExtendableServerObject {
public:
  using TnxExtendableServerObject::TnxExtendableServerObject;
  ~TnxLockedOptionsExtendableServerObject() override;

  TnxResult DoRemoveOption(std::string_view name) override;
  TnxResult DoSetOption(std::string_view name, std::string_view value) override;
  TnxResult DoGetOwnOption(std::string_view name, std::string& value) override;
  TnxResult DoGetOwnOptions(TStringList& strings) override;

private:
  TnxPadlock& OptionsPadlock();
  std::atomic<TnxPadlock*> FOptionsPadlock{nullptr};
};

// What Guard does around an operation's work.
inline constexpr uint8_t nxgoLock = 1;    // inside the session lock
inline constexpr uint8_t nxgoBefore = 2;  // extenders hear Before first
inline constexpr uint8_t nxgoAfter = 4;   // and After on success
inline constexpr uint8_t nxgoNotify = nxgoBefore | nxgoAfter;
// An action code for operations that notify nobody.
inline constexpr uint8_t nxeaNone = 0xFF;

// No arguments for Guard's notifications.
inline std::array<TnxExtenderArg, 0> nxNoArgs() noexcept { return {}; }

class TnxAbstractTimeoutObject : public TnxExtendableServerObject {
public:
  TnxAbstractTimeoutObject(TnxExtendableServerObject* parent, TnxSimpleLock* sessionLock,
                           int32_t timeout);
  ~TnxAbstractTimeoutObject() override;

  int32_t Timeout() const noexcept { return FTimeout; }
  virtual void SetTimeout(int32_t milliseconds);
  TnxSimpleLock* SessionLock() const noexcept { return FSessionLock.get(); }

  // The six public option operations run inside the session lock.
  TnxResult RemoveOption(std::string_view name) override;
  TnxResult SetOption(std::string_view name, std::string_view value) override;
  TnxResult GetOwnOption(std::string_view name, std::string& value) override;
  TnxResult GetOption(std::string_view name, std::string& value) override;
  TnxResult GetOwnOptions(TStringList& strings) override;
  TnxResult GetAllOptions(TStringList& strings) override;

  // The public-operation pattern: starts the thread's deadline from
  // Timeout (an outer operation's deadline stands), enters the session
  // lock (nxgoLock), lets the extenders hear Action before (a veto is the
  // answer) and, after a work that answered 0, after (answer ignored).
  // Args makes the arguments each time they are needed, so the after
  // notification sees what the work left in variables it captured. Any
  // exception becomes the answer. The answer is computed before the lock
  // is left: the clean-up that a last Leave may run can free this object,
  // which is not touched afterwards.
  template <class TArgs, class TWork>
  TnxResult Guard(uint8_t action, uint8_t options, TArgs&& args, TWork&& work) noexcept {
    TnxBaseServerEngine* const engine = AnnouncedEngine();
    // No reference taken: this object holds one for the call, and a Leave
    // that may free the last holder (its clean-up, the session's free
    // deferred to it) keeps the lock itself.
    TnxSimpleLock* lock = nullptr;
    try {
      nxStartOperationTimeout(FTimeout > 0 ? static_cast<uint32_t>(FTimeout) : 0, false);
      if (options & nxgoLock) {
        lock = FSessionLock.get();
        if (lock) lock->Enter();
      }
    } catch (...) {
      // An entry refused after a clean-up may have freed this object.
      return ConvertWithEngine(engine);
    }
    TnxResult result = 0;
    try {
      if (options & nxgoBefore) {
        const auto before = args();
        result = NotifyExtenders(action, true, TnxExtenderArgs(before.data(), before.size()));
      }
      if (result == 0) result = work();
      if (result == 0 && (options & nxgoAfter)) {
        const auto after = args();
        NotifyExtenders(action, false, TnxExtenderArgs(after.data(), after.size()));
      }
    } catch (...) {
      result = HandleException();
    }
    if (lock) {
      try {
        lock->Leave();
      } catch (...) {
        const TnxResult left = ConvertWithEngine(engine);
        if (result == 0) result = left;
      }
    }
    return result;
  }

  // The conversion of the exception being handled by Engine (the plain
  // conversion without one).
  static TnxErrorCode ConvertWithEngine(TnxBaseServerEngine* engine) noexcept;

  // Inside a locked Guard's work: no other call of the session is under
  // way below this one on the thread (a filter's callback may call in).
  bool OutermostSessionCall() const noexcept {
    return !FSessionLock || FSessionLock->RecursionCount() <= 1;
  }

private:
  RefPtr<TnxSimpleLock> FSessionLock;
  int32_t FTimeout;
};

// ------------------------------------------------------------ abstract engine

// What a data-access component answers to hear of the engine's objects.
class InxServerObjectListener {
public:
  virtual void ServerObjectCreated(TnxAbstractServerObject* object) = 0;
  virtual void ServerObjectDestroyed(TnxAbstractServerObject* object) = 0;

protected:
  ~InxServerObjectListener() = default;
};

class TnxBaseServerEngine : public TnxStateComponent {
public:
  TnxBaseServerEngine();
  ~TnxBaseServerEngine() override;

  // The engine as the server engine, else nil: every transaction started
  // asks it for the buffer manager.
  virtual TnxServerEngine* AsServerEngine() noexcept { return nullptr; }

  // The code of the exception being handled (call it inside a handler),
  // with code and text left as the thread's last error and the exception
  // written to the event log when logging.
  virtual TnxErrorCode ExceptionToErrorCode() noexcept;
  // The class the engine raises its errors with.
  const TnxComponentExceptionClass& GetExceptionClass() const override = 0;
  virtual void ObjectCreated(TnxAbstractServerObject* object);
  virtual void ObjectDestroyed(TnxAbstractServerObject* object);
  virtual TnxResult GetServerGUID(TnxGuid& guid) = 0;
  // SessionOpenEx with the engine's own version as client version.
  virtual TnxResult SessionOpen(TnxAbstractSession*& session, std::string_view userName,
                                std::string_view password, std::string_view clientName,
                                int32_t timeout);
  virtual TnxResult SessionOpenEx(TnxAbstractSession*& session, std::string_view userName,
                                  std::string_view password, std::string_view clientName,
                                  int32_t timeout, int32_t clientVersion) = 0;

  void AddLinkedComponent(TnxComponent* component) override;
  void RemoveLinkedComponent(TnxComponent* component) override;
  void GetInfoNames(TStringList& list) const override;
  void GetInfoValues(TStringList& list) const override;
  bool HasUptime() const override { return true; }

  int32_t LiveCount(TnxServerObjectKind kind) const noexcept;
  void CountObject(TnxServerObjectKind kind, int32_t delta) noexcept;
  // The sessions, oldest first.
  TnxChildList& Sessions() noexcept { return FSessions; }

  // Whether this thread is inside a call of one of the engine's sessions
  // or runs one's clean-up.
  bool CalledFromOwnSession();
  // A stop or deactivation from inside a call of one of the engine's
  // sessions is refused (15502): it would free what the call returns into.
  void ChangeState(TnxStateComponentState target) override;
  // The stop, then the sessions of an engine never started; waits for the
  // session deletes handed to threads still inside (see FreeAll).
  void BeforeDestruction() override;

protected:
  // Frees every session, last opened first, and waits for the deletes
  // handed to threads still inside them.
  void DoStop() override;
  // While a session delete handed to a thread still inside (this one, or
  // one the wait gave up on) has not ended, the engine's delete waits for
  // it: that thread's clean-up and delete still count off and tell
  // listeners here. The last of them deletes the engine.
  bool ReadyToDelete() noexcept override;
  // Runs on the thread that ends the last session delete handed over,
  // before a delete that waited for it.
  virtual void HandedFreesEnded() noexcept {}

private:
  using TListenerCall = void (InxServerObjectListener::*)(TnxAbstractServerObject*);
  // Each attached listener that is started, under the list's read side.
  void TellListeners(TListenerCall call, TnxAbstractServerObject* object);

  TnxChildList FSessions{nxOwnerLinks};
  TnxListPortal FListeners{std::make_unique<TnxSortedList>()};
  // The list's count, set under its write side.
  std::atomic<int32_t> FListenerCount{0};
  std::array<std::atomic<int32_t>, nxokNone> FCounts{};
};

// ------------------------------------------------------------ API objects

class TnxAbstractSession : public TnxAbstractTimeoutObject {
public:
  TnxAbstractSession(TnxBaseServerEngine* engine, int32_t timeout, std::string_view userName,
                     std::string_view password, std::string_view clientName);
  // Wipes the password.
  ~TnxAbstractSession() override;

  // The session as the server engine's, else nil: every transaction
  // started asks it.
  virtual TnxServerSession* AsServerSession() noexcept { return nullptr; }

  TnxBaseServerEngine* GetServerEngine() const override { return FServerEngine; }
  // Terminate(True, True), then the extenders' closing.
  void Closing() override;
  void BeforeDestruction() override;
  bool ReadyToFree(TnxChildList::TFreeInProgress& free) override;

  virtual int32_t GetClientVersion() const { return nxServerVersion; }
  virtual int32_t GetServerVersion() const { return nxServerVersion; }
  virtual void UnlinkFromEngine();
  // Answers whether a waited clean-up finished (see TnxSimpleLock).
  virtual bool Terminate(bool markFailed, bool wait);
  // The session lock's clean-up: closes and frees the tasks, databases and
  // transaction contexts, then releases whoever waits.
  virtual void CleanupAfterFailure();
  static TnxResult VerifySession(const void* pointer, TnxAbstractSession*& session) {
    return VerifyObject(nullptr, pointer, session);
  }
  virtual TnxResult AliasAdd(std::string_view alias, std::string_view path) = 0;
  virtual TnxResult AliasDelete(std::string_view alias) = 0;
  virtual TnxResult AliasModify(std::string_view alias, std::optional<std::string_view> newName,
                                std::optional<std::string_view> newPath) = 0;
  virtual TnxResult GetAliasNames(TnxAliasDescriptorList& list) = 0;
  virtual TnxResult GetAliasPath(std::string_view alias, std::string& path) = 0;
  virtual TnxResult PasswordAdd(std::string_view password) = 0;
  virtual TnxResult PasswordRemove(std::string_view password) = 0;
  virtual TnxResult PasswordRemoveAll() = 0;
  virtual TnxResult CloseInactiveFolders() = 0;
  virtual TnxResult CloseInactiveTables() = 0;
  // Kind "Name" (an alias) or "Path", any case; 12289 otherwise.
  virtual TnxResult DatabaseOpen(TnxAbstractDatabase*& database, std::string_view kind,
                                 std::string_view aliasOrPath,
                                 TnxAbstractTransContext* transContext, uint8_t openMode,
                                 uint8_t shareMode, int32_t timeout) = 0;
  virtual TnxResult TransContextOpen(TnxAbstractTransContext*& transContext,
                                     int32_t timeout) = 0;
  virtual TnxResult GetRegisteredClassNames(uint8_t kind, TStringList& strings) = 0;
  // Adds the info lines.
  virtual TnxResult GetSessionInfo(TStringList& strings);

  uint32_t SessionID() const noexcept { return FSessionID; }
  TDateTime ConnectTime() const noexcept { return FConnectTime; }
  const std::string& UserName() const noexcept { return FUserName; }
  const std::string& ClientName() const noexcept { return FClientName; }
  bool Authenticated() const noexcept { return FAuthenticated; }
  bool CleanupFinished() const noexcept { return FCleanupFinished.load(); }

  TnxChildList& Databases() noexcept { return FDatabases; }
  TnxChildList& TransContexts() noexcept { return FTransContexts; }
  TnxChildList& Tasks() noexcept { return FTasks; }

protected:
  void Construct() override;
  TnxServerObjectKind CountKind() const override { return nxokSession; }
  const std::string& Password() const noexcept { return FPassword; }
  void SetConnectTime(TDateTime value) noexcept { FConnectTime = value; }
  void SetAuthenticated(bool value) noexcept { FAuthenticated = value; }

private:
  TnxBaseServerEngine* FServerEngine;
  std::atomic<bool> FCleanupFinished{false};
  TnxChildList FDatabases{nxOwnerLinks};
  TnxChildList FTransContexts{nxOwnerLinks};
  TnxChildList FTasks{nxOwnerLinks};
  uint32_t FSessionID;
  TDateTime FConnectTime;
  std::string FUserName;
  std::string FPassword;
  bool FAuthenticated = false;
  std::string FClientName;
  bool FLinkedToEngine = false;
  bool FFreeDeferred = false;
};

// The transaction operations shared by databases and contexts.
class TnxBaseTransContext : public TnxAbstractTimeoutObject {
public:
  using TnxAbstractTimeoutObject::TnxAbstractTimeoutObject;

  virtual TnxResult TransactionStart(bool failSafe, bool snapshot) = 0;
  virtual TnxResult TransactionStartWith(bool failSafe, bool snapshot,
                                         std::span<TnxAbstractCursor* const> cursors) = 0;
  virtual TnxResult TransactionCommit() = 0;
  virtual TnxResult TransactionRollback() = 0;
  virtual TnxResult MarkTransactionCorrupt() = 0;
  virtual TnxResult GetTransactionLevel(int32_t& level) = 0;
};

// A transaction context that several databases of a session may share.
class TnxAbstractTransContext : public TnxBaseTransContext {
public:
  TnxAbstractTransContext(TnxAbstractSession* session, int32_t timeout);
  ~TnxAbstractTransContext() override;

  // The context as the server engine's, else nil: asked by every cursor
  // made and every SQL transaction started.
  virtual TnxServerTransContext* AsServerTransContext() noexcept { return nullptr; }
  // The same for a context that may be nil.
  static TnxServerTransContext* AsServer(TnxAbstractTransContext* context) noexcept {
    return context ? context->AsServerTransContext() : nullptr;
  }

  // Rolls back every level; empty here.
  virtual TnxResult RollbackAll() { return 0; }
  // Refuses new transactions from now on and rolls back.
  virtual TnxResult Close();
  bool Closed() const noexcept { return FClosed.load(); }

  // Extenders, then Close.
  void Closing() override;
  // Rolls back, leaves the session and gives each database still using it
  // a fresh context of its own.
  void BeforeDestruction() override;

  TnxChildList& Databases() noexcept { return FDatabases; }

protected:
  void Construct() override;
  TnxServerObjectKind CountKind() const override { return nxokTransContext; }

private:
  TnxAbstractSession* FOwnerSession;
  std::atomic<bool> FClosed{false};
  TnxChildList FDatabases{nxContextLinks};
};

class TnxAbstractDatabase : public TnxBaseTransContext {
public:
  // Without a context the database opens one of its own.
  TnxAbstractDatabase(TnxAbstractSession* session, TnxAbstractTransContext* transContext,
                      int32_t timeout);
  ~TnxAbstractDatabase() override;

  // The database as the server engine's, else nil: every statement
  // allocated asks it.
  virtual TnxServerDatabase* AsServerDatabase() noexcept { return nullptr; }

  // Forwarded to the context in use.
  TnxResult TransactionStart(bool failSafe, bool snapshot) override;
  TnxResult TransactionStartWith(bool failSafe, bool snapshot,
                                 std::span<TnxAbstractCursor* const> cursors) override;
  TnxResult TransactionCommit() override;
  TnxResult TransactionRollback() override;
  TnxResult MarkTransactionCorrupt() override;
  TnxResult GetTransactionLevel(int32_t& level) override;
  // The context in use: options go database - context - session.
  TnxExtendableServerObject* GetParent() const override;
  // Also the own context's.
  void SetTimeout(int32_t milliseconds) override;
  // Extenders, the own context, each cursor and each statement.
  void Closing() override;
  // Leaves context and session, frees statements, cursors and the own
  // context.
  void BeforeDestruction() override;

  virtual TnxResult TableCreate(bool overwrite, std::string_view tableName,
                                std::string_view password, const TnxDataDictionary& dictionary,
                                uint8_t tableKind, bool allowDollarPrefix) = 0;
  virtual TnxResult TablePack(std::string_view tableName, std::string_view password,
                              TnxAbstractTaskInfo*& taskInfo) = 0;
  virtual TnxResult TableCopy(std::string_view tableName, std::string_view password,
                              TnxAbstractDatabase* targetDatabase,
                              TnxAbstractTaskInfo*& taskInfo) = 0;
  virtual TnxResult IndexRebuild(std::string_view tableName, std::string_view password,
                                 std::string_view indexName, int32_t indexNo,
                                 TnxAbstractTaskInfo*& taskInfo) = 0;
  virtual TnxResult TableRestructure(std::string_view tableName, std::string_view password,
                                     const TnxDataDictionary* newDictionary,
                                     const TnxTableMapperDescriptor* mapperDescriptor,
                                     TnxAbstractTaskInfo*& taskInfo) = 0;
  virtual TnxResult IndexAdd(std::string_view tableName, std::string_view password,
                             const TnxIndexDescriptor& indexDescriptor, bool makeDefault) = 0;
  virtual TnxResult IndexDrop(std::string_view tableName, std::string_view password,
                              std::string_view indexName, int32_t indexNo) = 0;
  virtual TnxResult TableRename(std::string_view oldName, std::string_view newName,
                                std::string_view password) = 0;
  virtual TnxResult TableRecover(std::string_view tableName, std::string_view password,
                                 TnxAbstractTaskInfo*& taskInfo) = 0;
  virtual TnxResult TableDelete(std::string_view tableName, std::string_view password) = 0;
  virtual TnxResult TableEmpty(std::string_view tableName, std::string_view password) = 0;
  virtual TnxResult TableChangePassword(std::string_view tableName, std::string_view password,
                                        std::string_view newPassword) = 0;
  virtual TnxResult TableExists(std::string_view tableName, std::string_view password,
                                bool& exists, bool allowDollarPrefix) = 0;
  virtual TnxResult GetDataDictionary(std::string_view tableName, std::string_view password,
                                      TnxDataDictionary& dictionary) = 0;
  virtual TnxResult GetTableNames(TStringList& strings) = 0;
  virtual TnxResult TableGetAutoIncValue(std::string_view tableName, std::string_view password,
                                         uint32_t& value) = 0;
  virtual TnxResult GetChangedTables(TStringList& strings) = 0;
  virtual TnxResult TableOpen(TnxAbstractCursor*& cursor, std::string_view tableName,
                              std::string_view password, uint8_t openMode, uint8_t shareMode,
                              int32_t timeout, bool allowDollarPrefix) = 0;
  virtual TnxResult StatementAlloc(TnxAbstractStatement*& statement, int32_t timeout) = 0;
  // Allocates a statement, prepares it, sets the parameters, executes it
  // and, with a GetParamsStream, reads the parameters back; frees the
  // statement. Stage tells how far it came (nxes...); on failure Cursor is
  // nil. One nested operation under the deadline started from Timeout.
  virtual TnxResult StatementExecDirect(int32_t timeout, uint8_t kind, std::u16string_view text,
                                        TStream* prepareMessages, TnxSqlParamList& paramList,
                                        TStream* setParamsStream, TnxAbstractCursor*& cursor,
                                        uint8_t cursorKind, TStream* executeMessages,
                                        TStream* getParamsStream, uint8_t& stage);
  virtual TnxResult GetFreeSpace(int64_t& kiloBytes) = 0;
  virtual TnxResult GetPath(std::string& path) = 0;

  TnxAbstractTransContext* TransContext() const noexcept { return FTransContext; }
  TnxAbstractTransContext* OwnTransContext() const noexcept { return FOwnTransContext; }
  // Moves to a fresh context of its own (its context goes away).
  void RehomeToOwnContext();
  TnxChildList& Cursors() noexcept { return FCursors; }
  TnxChildList& Statements() noexcept { return FStatements; }

protected:
  void Construct() override;
  TnxServerObjectKind CountKind() const override { return nxokDatabase; }
  // The context in use; 9990 when the database has none.
  TnxAbstractTransContext& ContextInUse();

private:
  friend class TnxAbstractTransContext;
  void LinkToContext(TnxAbstractTransContext* context, bool own);
  void UnlinkFromContext() noexcept;

  TnxAbstractSession* FOwnerSession;
  TnxAbstractTransContext* FTransContext;
  TnxAbstractTransContext* FOwnTransContext = nullptr;
  TnxChildList FCursors{nxOwnerLinks};
  TnxChildList FStatements{nxOwnerLinks};
  bool FInSession = false;
};

class TnxAbstractStatement : public TnxAbstractTimeoutObject {
public:
  TnxAbstractStatement(TnxAbstractDatabase* database, int32_t timeout);
  ~TnxAbstractStatement() override;

  // Kind 0: SQL text; 1: a stored procedure by name.
  virtual TnxResult Prepare(uint8_t kind, std::u16string_view text, TStream* messageStream) = 0;
  // CursorKind 0: a static result; 2: a live one.
  virtual TnxResult Execute(TnxAbstractCursor*& cursor, uint8_t cursorKind,
                            TStream* messageStream) = 0;
  virtual TnxResult SetParams(TnxSqlParamList& paramList, TStream* stream) = 0;
  virtual TnxResult GetParams(TnxSqlParamList& paramList, TStream* stream) = 0;

  TnxAbstractDatabase* Database() const noexcept { return FDatabase; }

protected:
  void Construct() override;
  void BeforeDestruction() override;
  TnxServerObjectKind CountKind() const override { return nxokStatement; }
  TnxExtendableServerObject* LeavesListAsFreeBegins() noexcept override { return this; }

private:
  TnxAbstractDatabase* FDatabase;
};

class TnxAbstractTaskInfo : public TnxExtendableServerObject {
public:
  explicit TnxAbstractTaskInfo(TnxAbstractSession* session);
  ~TnxAbstractTaskInfo() override;

  virtual TnxResult GetStatus(bool& completed, TnxTaskStatus& status) = 0;
  // The task ends with 13062.
  virtual TnxResult Cancel() = 0;
  // Cancels, then the extenders' closing.
  void Closing() override;

protected:
  void Construct() override;
  void BeforeDestruction() override;

private:
  TnxAbstractSession* FOwnerSession;
};

// One open table (or result set). All operations answer result codes;
// GetFieldValue and the four filter wrappers are written here, the rest
// by the cursors of the server.
class TnxAbstractCursor : public TnxAbstractTimeoutObject, public InxFieldsSource {
public:
  TnxAbstractCursor(TnxAbstractDatabase* database, int32_t timeout);
  ~TnxAbstractCursor() override;

  // The object is freed only explicitly: interface references do not
  // count.
  int32_t AddRef() noexcept override { return -1; }
  int32_t Release() noexcept override { return -1; }

  TnxAbstractDatabase* Database() const noexcept { return FDatabase; }

  // The cursor as a server engine's cursor or table cursor, else nil: the
  // SQL layer asks it of each cursor it takes over.
  virtual TnxServerBaseCursor* AsServerBaseCursor() noexcept { return nullptr; }
  virtual TnxServerTableCursor* AsServerTableCursor() noexcept { return nullptr; }

  virtual TnxDataDictionary* GetDataDictionary() = 0;
  virtual TnxBaseTableDescriptor* GetTableDescriptor() = 0;
  virtual TnxResult GetTableName(std::string& name) = 0;
  // Raises: a failing BLOB read is an engine exception.
  void GetFieldValue(const void* record, int32_t fieldNo, Variant& value) override;
  // Raises 12289 here.
  virtual void ForceImplicitTransactions();
  virtual TnxResult SetToBegin() = 0;
  virtual TnxResult SetToCursor(TnxAbstractCursor* otherCursor) = 0;
  virtual TnxResult SetToEnd() = 0;
  virtual TnxResult FindRecord(const TnxBaseFilterDescriptor* recordFilter,
                               const TnxBaseFilterDescriptor* keyFilter, bool forward) = 0;
  virtual TnxResult GetBookmark(void* buffer, int32_t bookmarkSize) = 0;
  virtual TnxResult CompareBookmarks(const void* bookmark1, const void* bookmark2,
                                     int32_t bookmarkSize, int32_t& result) = 0;
  virtual TnxResult SetToBookmark(const void* bookmark, int32_t bookmarkSize) = 0;
  virtual TnxResult BookmarkToVariant(const void* bookmark, int32_t bookmarkSize,
                                      Variant& value) = 0;
  virtual TnxResult CheckRecNoSupport() = 0;
  virtual TnxResult GetRecNo(int32_t& recNo, uint8_t mode) = 0;
  virtual TnxResult SetRecNo(int32_t recNo, uint8_t mode) = 0;
  virtual TnxResult RecordGet(int32_t lockType, void* record) = 0;
  virtual TnxResult RecordGetNext(int32_t lockType, void* record) = 0;
  virtual TnxResult RecordGetPrior(int32_t lockType, void* record) = 0;
  // RecordGetPrior, RecordGet or RecordGetNext (Step below, at or above
  // 0) and, when the read succeeds, GetBookmark of the record read, with
  // its answer in BookmarkCode (0 otherwise): one call for both.
  virtual TnxResult RecordGetWithBookmark(int32_t step, int32_t lockType, void* record,
                                          void* bookmark, int32_t bookmarkSize,
                                          TnxResult& bookmarkCode);
  // The same, but the bookmark may come unsealed (its hash 0): the caller
  // seals it (nxSealBookmark) before it hands it to anyone. For a caller
  // that keeps a bookmark per record and hands few of them on.
  virtual TnxResult RecordGetWithUnsealedBookmark(int32_t step, int32_t lockType, void* record,
                                                  void* bookmark, int32_t bookmarkSize,
                                                  TnxResult& bookmarkCode) {
    return RecordGetWithBookmark(step, lockType, record, bookmark, bookmarkSize, bookmarkCode);
  }
  virtual TnxResult RecordInsert(int32_t lockType, void* record) = 0;
  // RecordInsert and, when the insert leaves Record exactly as RecordGet
  // would now read it with the cursor on it, the bookmark of that position
  // (Read true), unsealed as RecordGetWithUnsealedBookmark gives it: the
  // caller need not read the record back. Read false: nothing but the
  // insert was done.
  virtual TnxResult RecordInsertWithBookmark(int32_t lockType, void* record, void* bookmark,
                                             int32_t bookmarkSize, bool& read);
  // True when RecordInsert places the cursor by the record alone (on it,
  // or where its index puts a record it leaves out), wherever it stood:
  // a caller need not position it first.
  virtual bool InsertPlacesCursor() const noexcept { return false; }
  virtual TnxResult RecordModify(void* record, bool releaseLock) = 0;
  virtual TnxResult RecordDelete(void* record) = 0;
  virtual TnxResult RecordIsLocked(int32_t lockType, bool& isLocked) = 0;
  virtual TnxResult RecordRelLock(bool allLocks) = 0;
  virtual TnxResult GetAutoIncValue(uint32_t& value) = 0;
  virtual TnxResult SetAutoIncValue(uint32_t value) = 0;
  virtual TnxResult AddSimpleExpressionFilter(const TnxCANExpr& filterByteCode,
                                              TnxFilterHandle& filter);
  virtual TnxResult AddCallbackFilter(int32_t data, TnxFilterCallback callback,
                                      TnxFilterHandle& filter);
  virtual TnxResult AddFilter(const TnxBaseFilterDescriptor& filterDescriptor,
                              TnxFilterHandle& filter) = 0;
  virtual TnxResult SetFilterTimeout(int32_t milliseconds) = 0;
  virtual TnxResult ActivateFilter(TnxFilterHandle filter) = 0;
  virtual TnxResult DeactivateFilter(TnxFilterHandle filter) = 0;
  // Nil removes every filter.
  virtual TnxResult RemoveFilter(TnxFilterHandle filter) = 0;
  // By name when one is given, else by number (-1: no index).
  virtual TnxResult SwitchToIndex(std::optional<std::string_view> indexName, int32_t indexNo,
                                  bool posnOnRec) = 0;
  virtual TnxResult GetIndexID(int32_t& indexNo) = 0;
  virtual TnxResult SetToKey(uint8_t searchAction, int32_t fieldCount, int32_t partialLength,
                             bool keyIsBuilt, const void* key) = 0;
  virtual TnxResult RecordGetForKey(int32_t fieldCount, int32_t partialLength, bool keyIsBuilt,
                                    const void* key, void* record, bool forward,
                                    bool first) = 0;
  // RecordGetForKey and, when Record then holds exactly what RecordGet
  // would read with the cursor on the record found, the bookmark of that
  // position (Read true), unsealed as RecordGetWithUnsealedBookmark gives
  // it: the caller need not read the record again. Read false: nothing but
  // the search was done.
  virtual TnxResult RecordGetForKeyWithBookmark(int32_t fieldCount, int32_t partialLength,
                                                bool keyIsBuilt, const void* key, void* record,
                                                bool forward, bool first, void* bookmark,
                                                int32_t bookmarkSize, bool& read);
  virtual TnxResult RangeReset() = 0;
  virtual TnxResult RangeSet(int32_t startFieldCount, int32_t startPartialLength,
                             bool startKeyIsBuilt, const void* startKey, bool startInclusive,
                             int32_t endFieldCount, int32_t endPartialLength,
                             bool endKeyIsBuilt, const void* endKey, bool endInclusive) = 0;
  virtual TnxResult CompareKeys(int32_t fieldCount, int32_t partialLength, bool key1IsBuilt,
                                const void* key1, bool key2IsBuilt, const void* key2,
                                int32_t& result) = 0;
  virtual TnxResult AddKeySimpleExpressionFilter(const TnxCANExpr& filterByteCode,
                                                 TnxFilterHandle& filter);
  virtual TnxResult AddKeyCallbackFilter(int32_t data, TnxFilterCallback callback,
                                         TnxFilterHandle& filter);
  virtual TnxResult AddKeyFilter(const TnxBaseFilterDescriptor& filterDescriptor,
                                 TnxFilterHandle& filter) = 0;
  virtual TnxResult ActivateKeyFilter(TnxFilterHandle filter) = 0;
  virtual TnxResult DeactivateKeyFilter(TnxFilterHandle filter) = 0;
  virtual TnxResult RemoveKeyFilter(TnxFilterHandle filter) = 0;
  virtual TnxResult RecordGetBatch(int32_t blockSize, TnxRecordGetBatchExOptions options,
                                   TStream& stream, int32_t limit, bool forward) = 0;
  virtual TnxResult RecordInsertBatch(TStream& stream) = 0;
  virtual TnxResult CopyRecords(TnxAbstractCursor* targetCursor, uint8_t blobMode,
                                int32_t limit) = 0;
  virtual TnxResult CopyRecordsEx(TnxAbstractCursor* targetCursor, uint8_t blobMode,
                                  int32_t limit, bool validate) = 0;
  virtual TnxResult DeleteRecords() = 0;
  virtual TnxResult BlobCreate(int32_t fieldNo, TnxBlobNr& blobNr) = 0;
  virtual TnxResult BlobCreateFile(int32_t fieldNo, std::string_view fileName,
                                   TnxBlobNr& blobNr) = 0;
  virtual TnxResult BlobDelete(int32_t fieldNo, TnxBlobNr blobNr) = 0;
  virtual TnxResult BlobFree(int32_t fieldNo, TnxBlobNr blobNr) = 0;
  virtual TnxResult BlobRead(int32_t fieldNo, TnxBlobNr blobNr, uint32_t position,
                             uint32_t length, TStream& stream, bool readOrigin) = 0;
  virtual TnxResult BlobWrite(int32_t fieldNo, TnxBlobNr blobNr, uint32_t position,
                              uint32_t length, const void* data) = 0;
  virtual TnxResult BlobTruncate(int32_t fieldNo, TnxBlobNr blobNr, uint32_t newLength) = 0;
  virtual TnxResult BlobGetLength(int32_t fieldNo, TnxBlobNr blobNr, uint32_t& length,
                                  bool readOrigin) = 0;
  virtual TnxResult BlobIsCached(int32_t fieldNo, TnxBlobNr blobNr, bool& cached) = 0;
  virtual TnxResult TableStreamGetNames(TStringList& strings) = 0;
  virtual TnxResult TableStreamWrite(std::string_view name, TStream& stream) = 0;
  virtual TnxResult TableStreamRead(std::string_view name, TStream& stream) = 0;
  virtual TnxResult TableStreamDelete(std::string_view name) = 0;
  virtual TnxResult TableIsLocked(uint8_t lockType, bool& isLocked) = 0;
  virtual TnxResult TableLockAcquire(uint8_t lockType) = 0;
  virtual TnxResult TableLockRelease(uint8_t lockType, bool allLocks) = 0;
  virtual TnxResult Clone(uint8_t openMode, TnxAbstractCursor*& cursor) = 0;
  virtual TnxResult ChangePassword(std::string_view newPassword) = 0;
  virtual TnxResult GetRecordCount(uint32_t& count, bool useIndexCount) = 0;
  virtual TnxResult GetRecordCountAsync(TnxAbstractTaskInfo*& taskInfo) = 0;
  virtual TnxResult GetRecordCountEx(uint8_t mode, uint32_t& count, bool useIndexCount) = 0;
  virtual TnxResult GetRecordCountAsyncEx(uint8_t mode, TnxAbstractTaskInfo*& taskInfo) = 0;

  // InxFieldsSource, answered by the fields descriptor of the table.
  bool GetFieldDataInfo(int32_t fieldIndex, const void* record, uint16_t& fieldType,
                        uint16_t& units, bool& isNull, const uint8_t*& data) override;
  bool CanReadBlobs() override { return true; }
  int32_t GetFieldIndexByName(std::string_view name) override;
  int32_t FieldCount() override;
  InxFieldInfo* GetFieldInterface(int32_t fieldIndex) override;
  TnxObject* GetCursor() override { return this; }
  int32_t GetDataOffset() override { return 0; }

protected:
  void Construct() override;
  void BeforeDestruction() override;
  TnxServerObjectKind CountKind() const override { return nxokCursor; }
  TnxExtendableServerObject* LeavesListAsFreeBegins() noexcept override { return this; }

private:
  TnxFieldsDescriptor* Fields();

  TnxAbstractDatabase* FDatabase;
};

}  // namespace nx
