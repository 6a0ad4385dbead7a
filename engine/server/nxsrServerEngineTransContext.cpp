// Transaction contexts: the running transaction of a context, its levels and
// the notifications around them.
#include <array>
#include <new>

#include <sanitizer/asan_interface.h>

#include "nxllBdeStrings.h"
#include "nxsrServerEngine.h"

namespace nx {

// ------------------------------------------------------ owned transaction

namespace {

// The thread's kept transaction memory, usable until the thread ends; a
// transaction freed after that goes back to the heap. Poisoned while kept,
// so that a use after the free is still reported.
struct TKeptTransactionBlock {
  // Null while nothing is kept. At most one block is kept per thread.
  void* Block = nullptr;
  // The size Block was freed with, needed for the match in operator new and for the sized delete
  // at thread end.
  size_t Size = 0;
  bool Gone = false;
  ~TKeptTransactionBlock() {
    Gone = true;
    if (Block) {
      ASAN_UNPOISON_MEMORY_REGION(Block, Size);
      ::operator delete(Block, Size);
    }
    Block = nullptr;
  }
};
thread_local TKeptTransactionBlock tKeptTransactionBlock;

}  // namespace

void* TnxServerTransContextOwnedTransaction::operator new(size_t size) {
  TKeptTransactionBlock& kept = tKeptTransactionBlock;
  // Only an exact size match reuses the block. With 400 bytes kept, a request for 480 goes to the
  // heap and the 400 stay kept.
  if (void* block = kept.Block; block && kept.Size == size) {
    kept.Block = nullptr;
    // Must come before the return, because the constructor writes into this memory next.
    ASAN_UNPOISON_MEMORY_REGION(block, size);
    return block;
  }
  return ::operator new(size);
}

void TnxServerTransContextOwnedTransaction::operator delete(void* block, size_t size) noexcept {
  TKeptTransactionBlock& kept = tKeptTransactionBlock;
  // A second transaction freed while one block is already kept goes to the heap. The block is kept
  // by the thread that frees it, which need not be the one that allocated it.
  if (kept.Gone || kept.Block) {
    ::operator delete(block, size);
    return;
  }
  kept.Block = block;
  kept.Size = size;
  ASAN_POISON_MEMORY_REGION(block, size);
}

TnxServerTransContextOwnedTransaction::TnxServerTransContextOwnedTransaction(
    TnxServerTransContext& context, TnxBufferManager& bufferManager, bool snapshot,
    InxTransactionSession* session, bool failSafe)
    : TnxServerTransaction(bufferManager, snapshot, session), Context(context) {
  // JournalForCommit starts from this flag when it decides whether the journal is durable.
  FailSafe = failSafe;
}

// Runs before the base destructor, which rolls back an unfinished transaction, so the context has
// already let go of it by then. The comparison keeps a different current transaction in place.
TnxServerTransContextOwnedTransaction::~TnxServerTransContextOwnedTransaction() {
  std::lock_guard lock(Context.FPadlock);
  if (Context.FTransaction.load() == this) Context.FTransaction.store(nullptr);
}

// ------------------------------------------------------------------ context

TnxServerTransContext::TnxServerTransContext(TnxAbstractSession* session, int32_t timeout)
    : TnxAbstractTransContext(session, timeout) {}

TnxServerTransContext::~TnxServerTransContext() {
  // What neither commit nor rollback ended goes with the context; its own
  // destruction rolls it back.
  delete Transaction();
}

// Raises instead of returning a code. DoTransactionStart calls it before allocating, so a raise
// leaves the context without a transaction.
TnxBufferManager& TnxServerTransContext::BufferManager() const {
  TnxBaseServerEngine* base = GetServerEngine();
  TnxServerEngine* engine = base ? base->AsServerEngine() : nullptr;
  if (!engine) RaiseCode(DBIERR_NOTSUPPORTED);
  if (!engine->BufferManager()) engine->CheckStarted();
  return *engine->BufferManager();
}

// Ending a nested level does not set the finished state, so the transaction stays until its
// outermost level has ended. Does nothing when there is none.
void TnxServerTransContext::FreeIfFinished() noexcept {
  TnxServerTransContextOwnedTransaction* transaction = Transaction();
  // Its destructor clears the reference under the padlock.
  if (transaction && transaction->Finished()) delete transaction;
}

// Adds a level to the running transaction, or creates one if the context has none. Zero means
// started; extenders can refuse either case before anything changes.
TnxResult TnxServerTransContext::DoTransactionStart(bool failSafe, bool snapshot, bool implicit,
                                                    bool freezeNesting) {
  if (TnxServerTransContextOwnedTransaction* running = Transaction()) {
    // Marked before the check below, so that a closed context takes no further levels.
    if (Closed()) running->MarkFailed();
    if (const int32_t error = running->GetCommitError()) return error;
    const std::array<TnxExtenderArg, 3> args{TnxExtenderArg(failSafe), TnxExtenderArg(snapshot),
                                             TnxExtenderArg(static_cast<TnxObject*>(running))};
    if (const TnxResult veto = NotifyExtenders(nxeaTransactionStart, true, args)) return veto;
    running->StartLevel();
    if (freezeNesting) running->FreezeNesting();
    NotifyExtenders(nxeaTransactionStart, false, args);
    return 0;
  }
  if (Closed()) return nxeTransactionCorrupt;
  if (const TnxResult veto = NotifyExtenders(nxeaTransactionStart, true,
                                             {TnxExtenderArg(failSafe), TnxExtenderArg(snapshot)}))
    return veto;
  // The context's default applies to explicit starts only: with the default on and failSafe false,
  // an explicit start becomes fail-safe and an implicit one does not. Extenders see the requested
  // value before the start and the effective one after it.
  failSafe = failSafe || (!implicit && FailSafeDefault.load());
  TnxAbstractSession* abstract = Session();
  TnxServerSession* session = abstract ? abstract->AsServerSession() : nullptr;
  TnxBufferManager& bufferManager = BufferManager();
  TnxServerTransContextOwnedTransaction* transaction;
  {
    // Close marks the running transaction under this same padlock, so it finds either none or one
    // fully constructed.
    std::lock_guard lock(FPadlock);
    transaction = new TnxServerTransContextOwnedTransaction(
        *this, bufferManager, snapshot, session ? &session->TransactionSession() : nullptr,
        failSafe);
    FTransaction = transaction;
  }
  if (freezeNesting) transaction->FreezeNesting();
  NotifyExtenders(nxeaTransactionStart, false,
                  {TnxExtenderArg(failSafe), TnxExtenderArg(snapshot),
                   TnxExtenderArg(static_cast<TnxObject*>(transaction))});
  return 0;
}

// Starts a level and locks the cursors' tables exclusively, in the order given. With no cursors it
// is a plain start.
TnxResult TnxServerTransContext::DoTransactionStartWith(
    bool failSafe, bool snapshot, std::span<TnxAbstractCursor* const> cursors) {
  if (const TnxResult code = DoTransactionStart(failSafe, snapshot, false, false)) return code;
  for (TnxAbstractCursor* cursor : cursors) {
    TnxAbstractCursor* live = nullptr;
    TnxResult code = VerifyObject(Session(), cursor, live);
    auto* lockable = live ? dynamic_cast<InxServerTableLockCursor*>(live) : nullptr;
    // A cursor of another context's database is refused, since its lock would not belong to the
    // level started here.
    if (code == 0 && (!lockable || live->Database()->TransContext() != this))
      code = DBIERR_INVALIDHNDL;
    if (code == 0) code = lockable->LockTableExclusive();
    if (code != 0) {
      // Ends just the level started above, with the locks it gained. If the second of three
      // cursors fails, the first one's lock goes and the third is never tried.
      DoRollback();
      return code;
    }
  }
  return 0;
}

// Shared end of commit and rollback. The caller must have checked that a transaction exists; a
// veto returns with the level untouched.
TnxResult TnxServerTransContext::EndLevel(uint8_t action, void (TnxServerTransaction::*end)()) {
  TnxServerTransContextOwnedTransaction* transaction = Transaction();
  if (const TnxResult veto = NotifyExtenders(action, true, {})) return veto;
  try {
    (transaction->*end)();
  } catch (...) {
    // An outermost commit that throws has still released its tables and finished, so the
    // transaction is freed here too. The closing notification is not sent then.
    FreeIfFinished();
    throw;
  }
  // Freed before the notification, so after an outermost end extenders find the context without a
  // transaction.
  FreeIfFinished();
  NotifyExtenders(action, false, {});
  return 0;
}

TnxResult TnxServerTransContext::DoCommit() {
  TnxServerTransContextOwnedTransaction* transaction = Transaction();
  if (!transaction) return DBIERR_NOACTIVETRAN;
  if (transaction->IsCurrentLevelInUse()) return DBIERR_REENTERED;
  // The transaction stays in place after this refusal and waits for a rollback.
  if (const int32_t error = transaction->GetCommitError()) return error;
  return EndLevel(nxeaTransactionCommit, &TnxServerTransaction::Commit);
}

// Has no check for a commit error, because rollback is the way out of a failed transaction.
TnxResult TnxServerTransContext::DoRollback() {
  if (!Transaction()) return DBIERR_NOACTIVETRAN;
  return EndLevel(nxeaTransactionRollback, &TnxServerTransaction::Rollback);
}

TnxResult TnxServerTransContext::DoRollbackAll() {
  // One level per pass, each with its own notifications: three plain levels take three passes, and
  // the last clears the reference. A veto stops the loop with the remaining levels open. Without a
  // transaction the result is 0, unlike DoRollback.
  while (Transaction())
    if (const TnxResult code = DoRollback()) return code;
  return 0;
}

TnxResult TnxServerTransContext::TransactionStart(bool failSafe, bool snapshot) {
  // Passes nxeaNone because DoTransactionStart sends the notifications itself.
  return Guard(nxeaNone, nxgoLock, nxNoArgs,
               [&] { return DoTransactionStart(failSafe, snapshot, false, false); });
}

TnxResult TnxServerTransContext::TransactionStartWith(bool failSafe, bool snapshot,
                                                      std::span<TnxAbstractCursor* const> cursors) {
  return Guard(nxeaNone, nxgoLock, nxNoArgs,
               [&] { return DoTransactionStartWith(failSafe, snapshot, cursors); });
}

TnxResult TnxServerTransContext::TransactionCommit() {
  return Guard(nxeaNone, nxgoLock, nxNoArgs, [&] { return DoCommit(); });
}

TnxResult TnxServerTransContext::TransactionRollback() {
  return Guard(nxeaNone, nxgoLock, nxNoArgs, [&] { return DoRollback(); });
}

TnxResult TnxServerTransContext::RollbackAll() {
  return Guard(nxeaNone, nxgoLock, nxNoArgs, [&] { return DoRollbackAll(); });
}

TnxResult TnxServerTransContext::MarkTransactionCorrupt() {
  return Guard(nxeaNone, nxgoLock, nxNoArgs, [&] {
    TnxServerTransContextOwnedTransaction* transaction = Transaction();
    if (!transaction) return DBIERR_NOACTIVETRAN;
    // The whole transaction: rolling back the level that failed must not
    // let the rest commit.
    transaction->MarkFailed();
    return TnxResult{0};
  });
}

TnxResult TnxServerTransContext::GetTransactionLevel(int32_t& level) {
  // Set before the guard, so the caller reads 0 when the call is refused or no transaction runs.
  level = 0;
  return Guard(nxeaNone, nxgoLock, nxNoArgs, [&] {
    TnxServerTransContextOwnedTransaction* transaction = Transaction();
    if (!transaction) return DBIERR_NOACTIVETRAN;
    level = transaction->CurrentLevel->GetDepth();
    return TnxResult{0};
  });
}

TnxResult TnxServerTransContext::Close() {
  // Held across both the closing and the marking, so no new transaction can be stored between
  // them.
  std::lock_guard lock(FPadlock);
  const TnxResult code = TnxAbstractTransContext::Close();
  // Refused (another thread inside, or the session terminated): what is
  // left can only end in a rollback.
  if (TnxServerTransContextOwnedTransaction* running = FTransaction.load()) running->MarkFailed();
  return code;
}

}  // namespace nx
