/*
 * Opens and closes engine databases and transaction contexts for their components, and ties the
 * open state of a dataset to its database through a cursor. DoActivate checks the links and
 * settings, DoStart asks the engine session for an object and keeps it, and DoStop lets it go.
 * Linked components enter lists through AddLinkedComponent; timeouts and statement releases travel
 * down them, while news of a closing or destroyed component arrives in LinkedNotification. Alias,
 * modes and transaction context go through CheckInactive before a real change.
 */
#include <algorithm>

#include "nxdbBase.h"
#include "nxllBdeStrings.h"
#include "nxllUtils.h"

namespace nx {

namespace {

// The open mode by ReadOnly and the share mode by Exclusive (False, True).
constexpr uint8_t kOpenModes[2] = {nxomReadWrite, nxomReadOnly};
// A bool indexes both arrays, so the order of entries matters: a writable, exclusive database
// opens with kOpenModes[0] and kShareModes[1].
constexpr uint8_t kShareModes[2] = {nxsmShared, nxsmExclusive};

// Frees a component's engine object when a stop ends, however it ends.
template <class T>
class TFreeOnExit {
public:
  // Keeps a reference, so the holder must outlive the guard; what it holds at the end of the scope
  // is what gets freed.
  explicit TFreeOnExit(TnxServerObjectPtr<T>& object) noexcept : FObject(object) {}
  TFreeOnExit(const TFreeOnExit&) = delete;
  TFreeOnExit& operator=(const TFreeOnExit&) = delete;
  ~TFreeOnExit() { FObject.reset(); }

private:
  TnxServerObjectPtr<T>& FObject;
};

// Keeps what the engine opened; a failure frees whatever it left and is
// raised.
template <class T>
void KeepOpened(TnxDataAccessStateComponent& component, TnxServerObjectPtr<T>& holder,
                T* opened, TnxErrorCode code) {
  holder.reset(opened);
  if (code == 0) return;
  // The holder is a field that outlives this call, so the exception alone would not free the
  // object; it has to go before the raise.
  holder.reset();
  component.RaiseErrorCode(code);
}

template <class T>
void AddOnce(std::vector<T*>& list, T* item) {
  // Without duplicates, a component that is linked twice still gets a single call per pass over
  // the list.
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// By address only: a component that unlinks from its destructor is no
// longer of its own class.
template <class T>
void RemoveComponent(std::vector<T*>& list, const TnxComponent* component) {
  std::erase_if(list, [component](const TnxComponent* item) { return item == component; });
}

// The engine session of a component's session, which is Started before
// the component starts.
TnxAbstractSession& StartedEngineSession(TnxBaseSession& session) {
  if (!session.EngineSession()) session.CheckStarted();
  return *session.EngineSession();
}

}  // namespace

// ---------------------------------------------------------------- database

TnxDatabase::TnxDatabase() { ResolveSession(); }

// A context of another session pulls the database over to that session. SetSession then finds the
// context's session equal to its own and leaves the context alone, so the two setters do not chase
// each other.
void TnxDatabase::SetTransContext(TnxTransContext* context) {
  if (context == FTransContext) return;
  CheckInactive();
  UnlinkComponent(FTransContext);
  FTransContext = context;
  LinkComponent(context);
  if (context && context->Session() && context->Session() != Session())
    SetSession(context->Session());
}

void TnxDatabase::SetAliasName(std::string_view value) {
  const std::string_view name = Trim(value);
  if (TStringList::CompareOrdinal(name, FAliasName, false) == 0) {
    // Names that compare as equal can still differ in spelling. The new spelling is stored, which
    // needs no inactive database and is allowed for an implicit one too.
    FAliasName = std::string(name);
    return;
  }
  // The session finds an implicit database by its alias, so the two must keep matching.
  if (FImplicit) RaiseMessage(rsnxImplicitAliasChange);
  CheckInactive();
  FAliasName = std::string(name);
  // A name drops the path and SetAliasPath does the reverse, so at most one is set and DoStart can
  // choose by the name alone. An empty name leaves the path as it is.
  if (!FAliasName.empty()) FAliasPath.clear();
}

// "/" separates; one trailing separator goes, but the root stays. Paths
// compare exactly: a change of case names another folder.
void TnxDatabase::SetAliasPath(std::string_view value) {
  std::string_view path = Trim(value);
  // For example, "/data/" becomes "/data" and "/data//" becomes "/data/", while the size test
  // spares "/".
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == FAliasPath) return;
  if (FImplicit) RaiseMessage(rsnxImplicitAliasChange);
  CheckInactive();
  FAliasPath = std::string(path);
  if (!FAliasPath.empty()) FAliasName.clear();
}

void TnxDatabase::SetReadOnly(bool value) {
  if (value == FReadOnly) return;
  // The mode reaches the engine when DoStart opens the database, so an open one would not take up
  // the change.
  CheckInactive();
  FReadOnly = value;
}

void TnxDatabase::SetExclusive(bool value) {
  if (value == FExclusive) return;
  CheckInactive();
  FExclusive = value;
}

bool TnxDatabase::GetDefault() const {
  return Session() && Session()->GetDefaultDatabase() == this;
}

// False clears the session's record only if it names this database, so another default survives. A
// session must be set; SetDefault checks that before it calls.
void TnxDatabase::SetSessionDefault(bool value) {
  if (value)
    Session()->SetDefaultDatabase(this);
  else if (GetDefault())
    Session()->SetDefaultDatabase(nullptr);
}

// An implicit database stays with the session that made it, and the call is ignored without an
// error. Otherwise a context of the new session is kept, and a different one gives way to that
// session's default, or to null without a session.
void TnxDatabase::SetSession(TnxBaseSession* session) {
  if (FImplicit) return;
  TnxSessionOwnedDataAccessStateComponent::SetSession(session);
  if (!FTransContext || FTransContext->Session() != Session())
    SetTransContext(Session() ? Session()->GetDefaultTransContext() : nullptr);
}

void TnxDatabase::ResolveSession() {
  TnxSessionOwnedDataAccessStateComponent::ResolveSession();
  // Covers a session that was already set, for which the base version makes no call to SetSession.
  if (!FTransContext && Session()) SetTransContext(Session()->GetDefaultTransContext());
}

void TnxDatabase::TimeoutChanged() {
  if (!FEngineDatabase) return;
  FEngineDatabase->SetTimeout(GetEffectiveTimeout());
  // Walks a copy, because a cursor that links or unlinks during the call would change FCursors and
  // invalidate the iterators.
  for (TnxCursor* cursor : std::vector(FCursors)) cursor->Dataset().DatabaseTimeoutChanged();
}

bool TnxDatabase::DependsOn(TnxStateComponent* other) {
  return other && (other == Session() || other == FTransContext);
}

void TnxDatabase::LinkedNotification(TnxComponent* sender, TnxComponentNotification kind,
                                     void* data) {
  if (sender && sender == FTransContext && kind == nxcnDestroying) {
    // The stop comes first, while the context is still linked; only then may the pointer go.
    ChangeState(nxssInactive);
    FTransContext = nullptr;
  } else if (sender && sender == Session() && kind == nxcnSessionClosing) {
    // A closing session stays linked, so the database can open again with it later. Its
    // destruction is handled by the base version below.
    Close();
  }
  TnxSessionOwnedDataAccessStateComponent::LinkedNotification(sender, kind, data);
}

void TnxDatabase::AddLinkedComponent(TnxComponent* component) {
  TnxSessionOwnedDataAccessStateComponent::AddLinkedComponent(component);
  if (auto* cursor = dynamic_cast<TnxCursor*>(component)) {
    // Each cursor enters this list; the other two pick out table and statement datasets, so DoStop
    // reaches the statements directly.
    AddOnce(FCursors, cursor);
    if (cursor->Dataset().IsTableDataset()) AddOnce(FTableCursors, cursor);
    if (cursor->Dataset().IsStatementDataset()) AddOnce(FStatementCursors, cursor);
  }
}

void TnxDatabase::RemoveLinkedComponent(TnxComponent* component) {
  TnxSessionOwnedDataAccessStateComponent::RemoveLinkedComponent(component);
  RemoveComponent(FCursors, component);
  RemoveComponent(FTableCursors, component);
  RemoveComponent(FStatementCursors, component);
}

void TnxDatabase::CheckAlias() {
  if (FAliasName.empty() && FAliasPath.empty()) RaiseMessage(rsnxAliasNotSpecified);
}

void TnxDatabase::DoActivate() {
  TnxSessionOwnedDataAccessStateComponent::DoActivate();
  // DoStart dereferences the session and passes on a name or a path, so both checks must pass
  // before it runs.
  CheckSession();
  CheckAlias();
}

void TnxDatabase::DoStart() {
  TnxSessionOwnedDataAccessStateComponent::DoStart();
  TnxAbstractTransContext* context = FTransContext ? FTransContext->EngineTransContext() : nullptr;
  // The name wins if there is one: "Sales" is passed with "Name", while an empty name and the path
  // "/data" give "Path" and "/data".
  const bool byName = !FAliasName.empty();
  TnxAbstractDatabase* opened = nullptr;
  const TnxErrorCode code = StartedEngineSession(*Session()).DatabaseOpen(
      opened, byName ? "Name" : "Path", byName ? FAliasName : FAliasPath, context,
      kOpenModes[FReadOnly], kShareModes[FExclusive], GetEffectiveTimeout());
  KeepOpened(*this, FEngineDatabase, opened, code);
}

void TnxDatabase::DoStop() {
  // Declared first and so destroyed last: statements are released while the engine database still
  // exists, and it is freed even if a step throws.
  TFreeOnExit free(FEngineDatabase);
  TnxSessionOwnedDataAccessStateComponent::DoStop();
  for (TnxCursor* cursor : std::vector(FStatementCursors)) cursor->Dataset().ReleaseStatement();
}

void TnxDatabase::StartTransaction(bool snapshot) {
  // FEngineDatabase holds an object only between start and stop, so this check precedes its use
  // here, as in Commit and Rollback.
  CheckStarted();
  CheckErrorCode(FEngineDatabase->TransactionStart(FailSafe, snapshot));
}

void TnxDatabase::Commit() {
  CheckStarted();
  CheckErrorCode(FEngineDatabase->TransactionCommit());
}

void TnxDatabase::Rollback() {
  CheckStarted();
  CheckErrorCode(FEngineDatabase->TransactionRollback());
}

// A database that is not open answers false without an error, and so does DBIERR_NOACTIVETRAN;
// other codes are raised. Level 0 already counts as a transaction, while the initial -1 reads as
// none.
bool TnxDatabase::InTransaction() {
  if (!FEngineDatabase) return false;
  int32_t level = -1;
  const TnxErrorCode code = FEngineDatabase->GetTransactionLevel(level);
  if (code == DBIERR_NOACTIVETRAN) return false;
  CheckErrorCode(code);
  return level >= 0;
}

bool TnxDatabase::TableExists(std::string_view tableName, std::string_view password) {
  if (tableName.empty()) return false;
  // An empty name is simply absent, but a malformed one raises, and does so before the database
  // has to be started.
  CheckErrorCode(nxValidateTableName(tableName, true, false));
  CheckStarted();
  bool exists = false;
  CheckErrorCode(FEngineDatabase->TableExists(tableName, password, exists, false));
  return exists;
}

void TnxDatabase::EmptyTableByName(std::string_view tableName, std::string_view password) {
  // Unlike in TableExists this is an error, since a quiet return would look like an emptied table.
  if (tableName.empty()) RaiseErrorCode(DBIERR_INVALIDTABLENAME);
  CheckStarted();
  CheckErrorCode(FEngineDatabase->TableEmpty(tableName, password));
}

bool TnxDatabase::CanConnect() {
  if (IsActive()) return true;
  if (!Session()) return false;
  if (!FAliasName.empty()) return Session()->AliasExists(FAliasName);
  if (!FAliasPath.empty()) {
    try {
      // A path has no alias to look up, so a trial open decides. The database was inactive on
      // entry and is closed again at once.
      Open();
      Close();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

// ------------------------------------------------------ transaction context

TnxTransContext::TnxTransContext() { ResolveSession(); }

bool TnxTransContext::GetDefault() const {
  return Session() && Session()->GetDefaultTransContext() == this;
}

void TnxTransContext::SetSessionDefault(bool value) {
  if (value)
    Session()->SetDefaultTransContext(this);
  else if (GetDefault())
    Session()->SetDefaultTransContext(nullptr);
}

void TnxTransContext::TimeoutChanged() {
  // Databases linked to the context are not told, because their timeout comes from their own value
  // or the session.
  if (FEngineTransContext) FEngineTransContext->SetTimeout(GetEffectiveTimeout());
}

bool TnxTransContext::DependsOn(TnxStateComponent* other) {
  return other && other == Session();
}

void TnxTransContext::AddLinkedComponent(TnxComponent* component) {
  TnxSessionOwnedDataAccessStateComponent::AddLinkedComponent(component);
  if (auto* database = dynamic_cast<TnxDatabase*>(component)) AddOnce(FDatabases, database);
}

void TnxTransContext::RemoveLinkedComponent(TnxComponent* component) {
  TnxSessionOwnedDataAccessStateComponent::RemoveLinkedComponent(component);
  RemoveComponent(FDatabases, component);
}

void TnxTransContext::DoActivate() {
  TnxSessionOwnedDataAccessStateComponent::DoActivate();
  CheckSession();
}

void TnxTransContext::DoStart() {
  TnxSessionOwnedDataAccessStateComponent::DoStart();
  // Null from the start, so a failed call that leaves it untouched gives KeepOpened nothing to
  // free.
  TnxAbstractTransContext* opened = nullptr;
  const TnxErrorCode code =
      StartedEngineSession(*Session()).TransContextOpen(opened, GetEffectiveTimeout());
  KeepOpened(*this, FEngineTransContext, opened, code);
}

void TnxTransContext::DoStop() {
  TFreeOnExit free(FEngineTransContext);
  TnxSessionOwnedDataAccessStateComponent::DoStop();
}

// ------------------------------------------------------------------ cursor

TnxCursor::TnxCursor(TnxCursorDataset& dataset) : FDataset(dataset) {
  SetName(dataset.DatasetName() + "_Cursor");
}

void TnxCursor::SetDatabase(TnxDatabase* database) {
  if (database == FDatabase) return;
  CheckInactive();
  UnlinkComponent(FDatabase);
  FDatabase = database;
  LinkComponent(database);
}

// The link serves to hear of the session's destruction. DependsOn does not count it, and it may
// change while the dataset is open.
void TnxCursor::SetWatchedSession(TnxBaseSession* session) {
  if (session == FSession) return;
  UnlinkComponent(FSession);
  FSession = session;
  LinkComponent(session);
}

void TnxCursor::CheckDatabase() {
  if (!FDatabase) FDataset.RaiseDatasetError(rsnxDataSetOpenDatabase);
}

void TnxCursor::CheckInactive() {
  FDataset.CheckDatasetInactive();
  TnxDataAccessStateComponent::CheckInactive();
}

bool TnxCursor::DependsOn(TnxStateComponent* other) { return other && other == FDatabase; }

void TnxCursor::LinkedNotification(TnxComponent* sender, TnxComponentNotification kind,
                                   void* data) {
  if (kind == nxcnDestroying && sender && sender == FDatabase) {
    // Must precede the reset of FDatabase: the stop closes the dataset, which may still need its
    // database.
    ChangeState(nxssInactive);
    FDatabase = nullptr;
  }
  if (kind == nxcnDestroying && sender && sender == FSession) {
    TnxBaseSession* session = FSession;
    // Cleared before the call, so the dataset already finds the cursor without the dying session;
    // the local copy tells it which one went.
    FSession = nullptr;
    FDataset.SessionDestroyed(session);
  }
  TnxDataAccessStateComponent::LinkedNotification(sender, kind, data);
}

void TnxCursor::DoActivate() {
  TnxDataAccessStateComponent::DoActivate();
  // Gives the dataset a chance to supply a database, so a missing one is an error only afterwards.
  FDataset.ResolveDatabase();
  CheckDatabase();
}

namespace {

// Ends with false, not with the earlier value, so it must not be nested on one flag. Both users
// return early when their flag is already set.
class TFlagOnExit {
public:
  explicit TFlagOnExit(bool& flag) noexcept : FFlag(flag) { FFlag = true; }
  TFlagOnExit(const TFlagOnExit&) = delete;
  TFlagOnExit& operator=(const TFlagOnExit&) = delete;
  ~TFlagOnExit() { FFlag = false; }

private:
  bool& FFlag;
};

}  // namespace

// The dataset's close and the cursor's way down call each other: each
// flag keeps the other side from running twice.
void TnxCursor::DoStop() {
  TnxDataAccessStateComponent::DoStop();
  // The base part has run by now, so a stop begun by CloseByDataset skips just the call back into
  // the dataset.
  if (FDatasetClosing || FClosingDataset) return;
  TFlagOnExit closing(FClosingDataset);
  FDataset.CloseDataset();
}

void TnxCursor::CloseByDataset() {
  // In a stop that began in DoStop, FClosingDataset is true when the dataset calls back, and the
  // state change under way is not started again.
  if (FClosingDataset || FDatasetClosing) return;
  TFlagOnExit closing(FDatasetClosing);
  ChangeState(nxssInactive);
}

}  // namespace nx
