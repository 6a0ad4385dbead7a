// The abstract session, transaction context, database, statement and task.
#include <string.h>

#include "DateTimeFormat.h"
#include "nxsdServerEngine.h"

namespace nx {

namespace {

// The atomic increment gives sessions different numbers even when several threads create them at
// once. The first session gets 1; after 4294967295 the counter wraps to 0.
std::atomic<uint32_t> gNextSessionID{1};

}  // namespace

// ---------------------------------------------------------------- session

TnxAbstractSession::TnxAbstractSession(TnxBaseServerEngine* engine, int32_t timeout,
                                       std::string_view userName, std::string_view password,
                                       std::string_view clientName)
    : TnxAbstractTimeoutObject(
          nullptr,
          new TnxSimpleLock([this](TnxSimpleLock&) { CleanupAfterFailure(); }), timeout),
      FServerEngine(engine),
      FSessionID(gNextSessionID++),
      FConnectTime(Now()),
      FUserName(userName),
      FPassword(password),
      FClientName(clientName) {}

TnxAbstractSession::~TnxAbstractSession() {
  // Children left by a clean-up that never ran go with their owner.
  FTasks.FreeAll();
  // Databases go before the contexts because a database's destructor still takes itself out of the
  // list of the context it uses and frees the context it owns.
  FDatabases.FreeAll();
  FTransContexts.FreeAll();
  UnlinkFromEngine();
  // explicit_bzero rather than memset, because a compiler may drop a memset on memory that is
  // about to be released.
  explicit_bzero(FPassword.data(), FPassword.size());
}

// The flag records that the link was made, so a session without an engine, or one destroyed before
// this call, is not removed from a list it never joined.
void TnxAbstractSession::Construct() {
  if (FServerEngine) {
    FServerEngine->Sessions().Append(this);
    FLinkedToEngine = true;
  }
}

// Reached from BeforeDestruction and again from the destructor; clearing the flag first makes the
// second call return at once.
void TnxAbstractSession::UnlinkFromEngine() {
  if (!FLinkedToEngine) return;
  FLinkedToEngine = false;
  FServerEngine->Sessions().Remove(this);
}

bool TnxAbstractSession::Terminate(bool markFailed, bool wait) {
  return SessionLock()->Terminate(markFailed, wait);
}

// The constructor gave the lock CleanupAfterFailure as its callback, so the clean-up of the
// children hangs on the lock and may still be pending when this returns. ReadyToFree deals with
// that case.
void TnxAbstractSession::Closing() {
  Terminate(true, true);
  TnxAbstractTimeoutObject::Closing();
}

void TnxAbstractSession::BeforeDestruction() {
  TnxAbstractTimeoutObject::BeforeDestruction();
  UnlinkFromEngine();
}

// True tells the caller to delete the session itself. False means the delete now belongs to the
// lock, and the caller must not touch the session again.
bool TnxAbstractSession::ReadyToFree(TnxChildList::TFreeInProgress& free) {
  // A thread that outlived the wait is still inside a child: its last Leave
  // runs the clean-up and frees the session after it. Both still reach the
  // engine (counts, listeners, what the children hold of it), so the free
  // stays known to the engine's list until the delete is done: the engine's
  // stop and free wait for it, and past their wait leave the folders and the
  // engine itself to it.
  TnxSimpleLock* lock = SessionLock();
  // Mostly nobody was inside and the clean-up is done: no record to make.
  if (!lock->CleanupPending()) return true;
  // Without memory for the record the delete is handed over all the same,
  // unknown to the engine. The capture fits the function's own storage.
  TnxChildList::TFreeInProgress* handed = free.HandOver(*lock).release();
  if (lock->DeferFree([this, handed] {
        delete this;
        delete handed;
      }))
    return false;
  // The clean-up finished meanwhile.
  delete handed;
  return true;
}

void TnxAbstractSession::CleanupAfterFailure() {
  // Running tasks are cancelled and waited for before the databases and
  // cursors they work with close.
  FTasks.CloseAll();
  FTasks.FreeAll();
  // Both lists are closed before either is freed: closing a database also closes the context it
  // owns, which must still exist then. Freeing follows the destructor's order, databases first.
  FDatabases.CloseAll();
  FTransContexts.CloseAll();
  FDatabases.FreeAll();
  FTransContexts.FreeAll();
  // Set before the call below, since no member may be touched after it.
  FCleanupFinished = true;
  // Last: it may free the session.
  SessionLock()->CleanupFinished();
}

// Readable text and key/value pairs share one string per entry. A session without a client name
// gets two entries instead of three.
TnxResult TnxAbstractSession::GetSessionInfo(TStringList& strings) {
  return nxGuardCall([&] {
    const std::string since = DateTimeToStr(FConnectTime);
    strings.Add(nxErrorKeyValue("Session.ID", std::to_string(FSessionID)) +
                "Connected since: " + since + nxErrorKeyValue("Session.ConnectedSince", since));
    // User "bob" with FAuthenticated false gives "Username: bob [not authenticated]" followed by
    // the two key/value pairs.
    if (!FUserName.empty())
      strings.Add("Username: " + FUserName + " [" +
                  (FAuthenticated ? "authenticated" : "not authenticated") + "]" +
                  nxErrorKeyValue("Session.UserName", FUserName) +
                  nxErrorKeyValue("Session.Authenticated", FAuthenticated ? "1" : "0"));
    else
      strings.Add("anonymous User" + nxErrorKeyValue("Session.UserName", ""));
    if (!FClientName.empty()) strings.Add("Connected from: " + FClientName);
  });
}

// ---------------------------------------------------- transaction contexts

TnxAbstractTransContext::TnxAbstractTransContext(TnxAbstractSession* session, int32_t timeout)
    : TnxBaseTransContext(session, session->SessionLock(), timeout), FOwnerSession(session) {}

TnxAbstractTransContext::~TnxAbstractTransContext() {
  FOwnerSession->TransContexts().Remove(this);
}

void TnxAbstractTransContext::Construct() { FOwnerSession->TransContexts().Append(this); }

// The flag is set before the rollback, so the context counts as closed even when the rollback
// fails; the rollback's code is the result.
TnxResult TnxAbstractTransContext::Close() {
  FClosed = true;
  return RollbackAll();
}

void TnxAbstractTransContext::Closing() {
  TnxBaseTransContext::Closing();
  try {
    Close();
  } catch (...) {
    HandleException();
  }
}

// The rollback comes first, while the databases are still linked to the context. An exception from
// it is handled here, so the unlinking below happens in any case.
void TnxAbstractTransContext::BeforeDestruction() {
  TnxBaseTransContext::BeforeDestruction();
  try {
    RollbackAll();
  } catch (...) {
    HandleException();
  }
  FOwnerSession->TransContexts().Remove(this);
  // The databases still using the context go on with contexts of their own.
  for (;;) {
    // Rehoming takes the database out of FDatabases, so it must not happen inside ForEach. Each
    // pass picks the first entry and rehomes it after the walk: three databases take three passes,
    // and a fourth finds none and ends the loop.
    TnxAbstractDatabase* database = nullptr;
    FDatabases.ForEach([&](TnxExtendableServerObject* item) {
      if (!database) database = static_cast<TnxAbstractDatabase*>(item);
    });
    if (!database) break;
    database->RehomeToOwnContext();
  }
}

// --------------------------------------------------------------- databases

TnxAbstractDatabase::TnxAbstractDatabase(TnxAbstractSession* session,
                                         TnxAbstractTransContext* transContext, int32_t timeout)
    : TnxBaseTransContext(session, session->SessionLock(), timeout),
      FOwnerSession(session),
      FTransContext(transContext) {}

TnxAbstractDatabase::~TnxAbstractDatabase() {
  UnlinkFromContext();
  if (FInSession) FOwnerSession->Databases().Remove(this);
  FStatements.FreeAll();
  FCursors.FreeAll();
  nxFreeServerObject(std::exchange(FOwnTransContext, nullptr));
}

// The constructor only noted the wanted context. It is moved to a local and the field cleared, so
// that FTransContext is set again only together with the entry in the context's list. If opening a
// context of its own fails, the raise leaves no half-made link behind.
void TnxAbstractDatabase::Construct() {
  FOwnerSession->Databases().Append(this);
  FInSession = true;
  TnxAbstractTransContext* context = FTransContext;
  FTransContext = nullptr;
  if (context) {
    LinkToContext(context, false);
  } else {
    const TnxResult code = FOwnerSession->TransContextOpen(context, Timeout());
    if (code != 0) RaiseCode(code);
    LinkToContext(context, true);
  }
}

// An own context is noted twice: FTransContext is the one in use, FOwnTransContext the one this
// database must free. A context passed in by the caller is only borrowed.
void TnxAbstractDatabase::LinkToContext(TnxAbstractTransContext* context, bool own) {
  FTransContext = context;
  if (own) FOwnTransContext = context;
  context->Databases().Append(this);
  nxOptionsChanged();
}

// FOwnTransContext is left alone, so an own context is still freed by the database after the
// unlinking.
void TnxAbstractDatabase::UnlinkFromContext() noexcept {
  if (FTransContext) FTransContext->Databases().Remove(this);
  FTransContext = nullptr;
  nxOptionsChanged();
}

// If no new context can be opened the database stays without one: its transaction calls then
// return DBIERR_INVALIDHNDL and ContextInUse raises it.
void TnxAbstractDatabase::RehomeToOwnContext() {
  UnlinkFromContext();
  TnxAbstractTransContext* context = nullptr;
  if (FOwnerSession->TransContextOpen(context, Timeout()) == 0 && context)
    LinkToContext(context, true);
}

TnxAbstractTransContext& TnxAbstractDatabase::ContextInUse() {
  if (!FTransContext) RaiseCode(DBIERR_INVALIDHNDL);
  return *FTransContext;
}

// The transaction calls go to the context in use, so two databases on the same context work in the
// same transaction.
TnxResult TnxAbstractDatabase::TransactionStart(bool failSafe, bool snapshot) {
  return FTransContext ? FTransContext->TransactionStart(failSafe, snapshot)
                       : DBIERR_INVALIDHNDL;
}

TnxResult TnxAbstractDatabase::TransactionStartWith(bool failSafe, bool snapshot,
                                                    std::span<TnxAbstractCursor* const> cursors) {
  return FTransContext ? FTransContext->TransactionStartWith(failSafe, snapshot, cursors)
                       : DBIERR_INVALIDHNDL;
}

TnxResult TnxAbstractDatabase::TransactionCommit() {
  return FTransContext ? FTransContext->TransactionCommit() : DBIERR_INVALIDHNDL;
}

TnxResult TnxAbstractDatabase::TransactionRollback() {
  return FTransContext ? FTransContext->TransactionRollback() : DBIERR_INVALIDHNDL;
}

TnxResult TnxAbstractDatabase::MarkTransactionCorrupt() {
  return FTransContext ? FTransContext->MarkTransactionCorrupt() : DBIERR_INVALIDHNDL;
}

TnxResult TnxAbstractDatabase::GetTransactionLevel(int32_t& level) {
  level = 0;
  return FTransContext ? FTransContext->GetTransactionLevel(level) : DBIERR_INVALIDHNDL;
}

TnxExtendableServerObject* TnxAbstractDatabase::GetParent() const {
  return FTransContext ? static_cast<TnxExtendableServerObject*>(FTransContext)
                       : CreationParent();
}

// Only an own context follows the new timeout; a borrowed one keeps its setting, since other
// databases may use it.
void TnxAbstractDatabase::SetTimeout(int32_t milliseconds) {
  TnxBaseTransContext::SetTimeout(milliseconds);
  if (FOwnTransContext) FOwnTransContext->SetTimeout(milliseconds);
}

// The own context closes first, which rolls back its transactions, then cursors and statements. A
// borrowed context stays open. The exception is handled so that both lists are closed even after a
// failed rollback.
void TnxAbstractDatabase::Closing() {
  TnxBaseTransContext::Closing();
  if (FOwnTransContext) {
    try {
      FOwnTransContext->Closing();
    } catch (...) {
      HandleException();
    }
  }
  FCursors.CloseAll();
  FStatements.CloseAll();
}

void TnxAbstractDatabase::BeforeDestruction() {
  TnxBaseTransContext::BeforeDestruction();
  // Unlinking must come before the own context is freed below: that context's BeforeDestruction
  // rehomes the databases still in its list, and would open a new context for this dying database.
  UnlinkFromContext();
  if (FInSession) {
    FInSession = false;
    FOwnerSession->Databases().Remove(this);
  }
  FStatements.FreeAll();
  FCursors.FreeAll();
  nxFreeServerObject(std::exchange(FOwnTransContext, nullptr));
}

// The stage tells the caller how far the call got. If SetParams fails it stays at nxesPrepared;
// without a getParamsStream a full success ends at nxesExecuted.
TnxResult TnxAbstractDatabase::StatementExecDirect(
    int32_t timeout, uint8_t kind, std::u16string_view text, TStream* prepareMessages,
    TnxSqlParamList& paramList, TStream* setParamsStream, TnxAbstractCursor*& cursor,
    uint8_t cursorKind, TStream* executeMessages, TStream* getParamsStream, uint8_t& stage) {
  cursor = nullptr;
  stage = nxesNothing;
  TnxAbstractStatement* statement = nullptr;
  TnxResult result = nxGuardCall([&] {
    // Zero and negative timeouts start the operation with 0, while StatementAlloc gets the
    // caller's value unchanged.
    nxStartOperationTimeout(timeout > 0 ? static_cast<uint32_t>(timeout) : 0, false);
    TnxNestedOperationGuard nested;
    TnxResult code = StatementAlloc(statement, timeout);
    if (code != 0) return code;
    stage = nxesAllocated;
    code = statement->Prepare(kind, text, prepareMessages);
    if (code != 0) return code;
    stage = nxesPrepared;
    code = statement->SetParams(paramList, setParamsStream);
    if (code != 0) return code;
    stage = nxesParamsSet;
    code = statement->Execute(cursor, cursorKind, executeMessages);
    if (code != 0) return code;
    stage = nxesExecuted;
    if (getParamsStream) {
      code = statement->GetParams(paramList, getParamsStream);
      if (code != 0) return code;
      stage = nxesParamsRead;
    }
    return TnxResult{0};
  });
  nxFreeServerObject(statement);
  // Execute may have delivered a cursor before GetParams failed. It is freed here, so the caller
  // gets a cursor only together with a zero result.
  if (result != 0) nxFreeServerObject(std::exchange(cursor, nullptr));
  return result;
}

// -------------------------------------------------------------- statements

TnxAbstractStatement::TnxAbstractStatement(TnxAbstractDatabase* database, int32_t timeout)
    : TnxAbstractTimeoutObject(database, database->SessionLock(), timeout),
      FDatabase(database) {}

TnxAbstractStatement::~TnxAbstractStatement() { FDatabase->Statements().RemoveDestroyed(this); }

void TnxAbstractStatement::Construct() { FDatabase->Statements().Append(this); }

void TnxAbstractStatement::BeforeDestruction() {
  TnxAbstractTimeoutObject::BeforeDestruction();
  // Mostly unlinked as the free began.
  FDatabase->Statements().RemoveDestroyed(this);
}

// ------------------------------------------------------------------- tasks

TnxAbstractTaskInfo::TnxAbstractTaskInfo(TnxAbstractSession* session)
    : TnxExtendableServerObject(session), FOwnerSession(session) {}

TnxAbstractTaskInfo::~TnxAbstractTaskInfo() { FOwnerSession->Tasks().Remove(this); }

void TnxAbstractTaskInfo::Construct() { FOwnerSession->Tasks().Append(this); }

// A failing Cancel is handled here, so that the base class still closes the task.
void TnxAbstractTaskInfo::Closing() {
  try {
    Cancel();
  } catch (...) {
    HandleException();
  }
  TnxExtendableServerObject::Closing();
}

void TnxAbstractTaskInfo::BeforeDestruction() {
  TnxExtendableServerObject::BeforeDestruction();
  FOwnerSession->Tasks().Remove(this);
}

}  // namespace nx
