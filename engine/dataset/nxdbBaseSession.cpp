/*
 * Runs the life of a session: it logs in to a server engine, holds the engine session and passes
 * timeouts on to linked databases and transaction contexts. DoStart takes credentials from the
 * session or, where they are empty, from a process-wide login record, and asks for new ones
 * through OnLogin or a hook while the engine rejects them. One lock guards that record and another
 * the pairing of threads with their default sessions. Session-owned components find their session
 * through the thread's default and fall back on its timeout.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>

#include "IcuLocales.h"
#include "nxdbBase.h"
#include "nxllBdeStrings.h"
#include "nxllUtils.h"

namespace nx {

// --------------------------------------------------- data-access components

const TnxComponentExceptionClass& TnxDataAccessStateComponent::GetDatabaseErrorClass() const {
  return nxComponentExceptionClass<EnxDatabaseError>();
}

void TnxDataAccessStateComponent::RaiseCodeMessage(TnxErrorCode code, std::string_view msg) {
  // The exception arrives as an exception_ptr, so GetDatabaseErrorClass decides its concrete type
  // at run time. Control does not come back from here.
  std::rethrow_exception(GetDatabaseErrorClass().CreateForCodeMessage(this, msg, code));
}

// ------------------------------------------------------------- login state

namespace {

void TerminalBeep() {
  // Keeps the bell character out of a file or pipe that stderr is redirected to.
  if (isatty(STDERR_FILENO)) {
    std::fputc('\a', stderr);
    std::fflush(stderr);
  }
}

// One record serves the sessions of the whole process, which may start in different threads, so
// each access holds Lock.
struct TDefaultLogin {
  std::mutex Lock;
  std::string UserName;
  std::string Password;
  TnxLoginHook Hook = nullptr;
  TnxBeepProc Beep = TerminalBeep;
};

TDefaultLogin& DefaultLogin() {
  // Built on first use, which C++ makes thread-safe, so code that runs before main can already set
  // a login.
  static TDefaultLogin login;
  return login;
}

// Empties the password copy on every way out.
class TWipeOnExit {
public:
  explicit TWipeOnExit(std::string& s) noexcept : FString(s) {}
  TWipeOnExit(const TWipeOnExit&) = delete;
  TWipeOnExit& operator=(const TWipeOnExit&) = delete;
  ~TWipeOnExit() { nxWipeString(FString); }

private:
  std::string& FString;
};

}  // namespace

void nxSetDefaultLogin(std::string_view userName, std::string_view password) {
  TDefaultLogin& login = DefaultLogin();
  std::lock_guard lock(login.Lock);
  login.UserName = std::string(userName);
  // Wiped before the assignment, which may release the old buffer with its text still in it.
  nxWipeString(login.Password);
  login.Password = std::string(password);
}

// Only the credentials go; the hook and the beep stay installed.
void nxClearDefaultLogin() noexcept {
  TDefaultLogin& login = DefaultLogin();
  std::lock_guard lock(login.Lock);
  login.UserName.clear();
  nxWipeString(login.Password);
}

void nxSetLoginHook(TnxLoginHook hook) noexcept {
  TDefaultLogin& login = DefaultLogin();
  std::lock_guard lock(login.Lock);
  login.Hook = hook;
}

// Hands out a copy of the pointer, so the caller runs the hook without the lock. A hook that calls
// nxSetDefaultLogin would otherwise deadlock.
TnxLoginHook nxGetLoginHook() noexcept {
  TDefaultLogin& login = DefaultLogin();
  std::lock_guard lock(login.Lock);
  return login.Hook;
}

void nxSetLoginBeep(TnxBeepProc beep) noexcept {
  TDefaultLogin& login = DefaultLogin();
  std::lock_guard lock(login.Lock);
  login.Beep = beep;
}

// ------------------------------------------------------- default sessions

// A thread's default session. Sessions keep the address of the slot whose
// default they are; both sides change only under the registry's lock, and
// a thread that ends clears the record of its session, so neither side is
// left pointing at the other once it is gone.
struct TnxDefaultSessionSlot {
  TnxBaseSession* Session = nullptr;

  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }

  ~TnxDefaultSessionSlot() {
    std::lock_guard lock(Lock());
    if (Session) Session->FDefaultSlot = nullptr;
    Session = nullptr;
  }
};

namespace {

thread_local TnxDefaultSessionSlot tDefaultSession;

}  // namespace

// True means that this thread's slot and the session's record point at each other, and false that
// neither is set. A session recorded for another thread raises instead of answering.
bool TnxBaseSession::GetDefault() const {
  bool mine = false;
  bool recorded = false;
  {
    std::lock_guard lock(TnxDefaultSessionSlot::Lock());
    mine = tDefaultSession.Session == this;
    recorded = FDefaultSlot != nullptr;
    if (mine && FDefaultSlot == &tDefaultSession) return true;
  }
  // The lock is released by now. It is not recursive, so raising under it could deadlock if error
  // handling asked for a default session.
  if (!mine && !recorded) return false;
  const_cast<TnxBaseSession*>(this)->RaiseCodeMessage(DBIERR_REENTERED,
                                                      rsnxDefaultSessionOtherThread);
}

void TnxBaseSession::SetDefault(bool value) {
  // GetDefault takes the lock itself and so must run before the guard below. It also raises for a
  // session that is another thread's default, so past this line a session has either no slot or
  // this thread's.
  if (value == GetDefault()) return;
  std::lock_guard lock(TnxDefaultSessionSlot::Lock());
  if (value) {
    // The former default must lose its record, or its next GetDefault would take it for another
    // thread's default and raise.
    if (TnxBaseSession* previous = tDefaultSession.Session) previous->FDefaultSlot = nullptr;
    tDefaultSession.Session = this;
    FDefaultSlot = &tDefaultSession;
  } else {
    tDefaultSession.Session = nullptr;
    FDefaultSlot = nullptr;
  }
}

TnxBaseSession* TnxBaseSession::GetThreadDefaultSession() {
  std::lock_guard lock(TnxDefaultSessionSlot::Lock());
  return tDefaultSession.Session;
}

// ----------------------------------------------------------------- session

void TnxBaseSession::TNotifier::SessionStopped() {
  // The list exists only once SessionNotifications has been called, hence the test.
  if (FOwner.FSessionNotifications) FOwner.FSessionNotifications->NotifyAndClear();
}

TnxBaseSession::TnxBaseSession() = default;

TnxBaseSession::~TnxBaseSession() {
  nxWipeString(FPassword);
  std::lock_guard lock(TnxDefaultSessionSlot::Lock());
  if (FDefaultSlot && FDefaultSlot->Session == this) FDefaultSlot->Session = nullptr;
  FDefaultSlot = nullptr;
}

void TnxBaseSession::BeforeDestruction() {
  TnxDataAccessStateComponent::BeforeDestruction();
  // The implicit databases have heard that the session goes; they go with
  // it.
  std::vector<TnxDatabase*> owned = std::move(FOwnedDatabases);
  FOwnedDatabases.clear();
  FAliasDatabases.clear();
  // Frees in reverse order of creation, from a local list: a freed database unlinks, and
  // RemoveLinkedComponent then erases from FOwnedDatabases, which must not be the vector being
  // walked.
  for (auto it = owned.rbegin(); it != owned.rend(); ++it) TnxComponent::Free(*it);
}

void TnxBaseSession::SetUserName(std::string_view value) {
  if (value == FUserName) return;
  CheckInactive();
  FUserName = std::string(value);
}

void TnxBaseSession::SetPassword(std::string_view value) {
  if (value == FPassword) return;
  CheckInactive();
  nxWipeString(FPassword);
  FPassword = std::string(value);
}

// Unlike the name and password, the timeout may change while the session is open; the new value is
// passed on at once.
void TnxBaseSession::SetTimeout(int32_t value) {
  FTimeout = value;
  TimeoutChanged();
}

void TnxBaseSession::SetClientLocaleAsDefault(bool value) {
  if (value == FClientLocaleAsDefault) return;
  CheckInactive();
  FClientLocaleAsDefault = value;
}

InxSessionNotifications* TnxBaseSession::SessionNotifications() {
  if (!FSessionNotifications) FSessionNotifications = std::make_unique<TnxSessionNotifications>();
  return FSessionNotifications.get();
}

int32_t TnxBaseSession::GetEffectiveTimeout() const {
  // A value of -1 gives nxDefaultComponentTimeout, while 0 is a setting of its own and stays 0.
  return FTimeout < 0 ? nxDefaultComponentTimeout : FTimeout;
}

TnxBaseServerEngine* TnxBaseSession::CheckServerEngine() {
  TnxBaseServerEngine* engine = GetServerEngine();
  if (!engine) RaiseErrorCode(nxeNotConnected);
  return engine;
}

void TnxBaseSession::TimeoutChanged() {
  if (!FEngineSession) return;
  FEngineSession->SetTimeout(GetEffectiveTimeout());
  // Each child works out its own effective value, so one with its own timeout keeps it. The loops
  // walk copies, because a call could change the link lists.
  for (TnxDatabase* database : std::vector(FDatabases)) database->TimeoutChanged();
  for (TnxTransContext* context : std::vector(FTransContexts)) context->TimeoutChanged();
}

// Returns the same database for an alias each time, whether or not it is open. An unknown alias
// gives null unless create is set.
TnxDatabase* TnxBaseSession::GetDatabaseForAlias(std::string_view aliasName, bool create) {
  for (const TAliasDatabase& entry : FAliasDatabases)
    if (TStringList::CompareOrdinal(entry.AliasName, aliasName, false) == 0)
      return entry.Database;
  if (!create) return nullptr;
  TnxComponentPtr<TnxDatabase> database = nxCreateComponent<TnxDatabase>();
  database->SetSession(this);
  database->SetAliasName(aliasName);
  // Set last, because an implicit database ignores SetSession and refuses a new alias.
  database->FImplicit = true;
  // With room reserved, storing the released pointer cannot throw and leave the database without
  // an owner. If adding the alias entry fails, the smart pointer still owns it.
  FOwnedDatabases.reserve(FOwnedDatabases.size() + 1);
  FAliasDatabases.push_back({std::string(aliasName), database.get()});
  FOwnedDatabases.push_back(database.release());
  return FOwnedDatabases.back();
}

// The session keeps ownership and frees the database in BeforeDestruction, so the caller must not.
TnxDatabase* TnxBaseSession::OpenDatabase(std::string_view aliasName) {
  TnxDatabase* database = GetDatabaseForAlias(aliasName, true);
  database->Open();
  return database;
}

TnxDatabase* TnxBaseSession::FindDatabase(std::string_view aliasName) {
  return GetDatabaseForAlias(aliasName, false);
}

TnxErrorCode TnxBaseSession::GetAliasPath(std::string_view aliasName, std::string& path) {
  // Cleared first, so an early return does not leave the caller's old value looking like a result.
  // An invalid name comes back as a code, whereas CheckStarted reports through an exception.
  path.clear();
  if (const TnxErrorCode code = nxValidateAliasName(aliasName, false)) return code;
  CheckStarted();
  return FEngineSession->GetAliasPath(aliasName, path);
}

bool TnxBaseSession::AliasExists(std::string_view aliasName) {
  std::string path;
  // Any error code, including that of an invalid name, reads as no such alias, and so does an
  // empty path.
  return GetAliasPath(aliasName, path) == 0 && !path.empty();
}

void TnxBaseSession::AddLinkedComponent(TnxComponent* component) {
  TnxDataAccessStateComponent::AddLinkedComponent(component);
  if (auto* database = dynamic_cast<TnxDatabase*>(component)) {
    if (std::find(FDatabases.begin(), FDatabases.end(), database) == FDatabases.end())
      FDatabases.push_back(database);
  } else if (auto* context = dynamic_cast<TnxTransContext*>(component)) {
    if (std::find(FTransContexts.begin(), FTransContexts.end(), context) ==
        FTransContexts.end())
      FTransContexts.push_back(context);
  }
}

// By address only: a component that unlinks from its destructor is no
// longer of its own class.
void TnxBaseSession::RemoveLinkedComponent(TnxComponent* component) {
  TnxDataAccessStateComponent::RemoveLinkedComponent(component);
  const auto same = [component](TnxComponent* item) { return item == component; };
  std::erase_if(FDatabases, same);
  std::erase_if(FTransContexts, same);
  // The defaults are plain pointers, so they must be dropped with the link or they would outlive
  // the component.
  if (FDefaultDatabase && same(FDefaultDatabase)) FDefaultDatabase = nullptr;
  if (FDefaultTransContext && same(FDefaultTransContext)) FDefaultTransContext = nullptr;
  // Without this, the next GetDatabaseForAlias would return a database that has left the session
  // or is gone.
  std::erase_if(FAliasDatabases,
                [&](const TAliasDatabase& entry) { return same(entry.Database); });
  // An implicit database freed by someone else is no longer the session's
  // to free.
  if (component->Destroying()) std::erase_if(FOwnedDatabases, same);
}

void TnxBaseSession::DoActivate() {
  TnxDataAccessStateComponent::DoActivate();
  CheckServerEngine();
}

TnxErrorCode TnxBaseSession::OpenEngineSession(const std::string& userName,
                                               const std::string& password) {
  // The earlier session goes first, so a retry does not hold two at once. The code is returned,
  // not raised, so that DoStart can tell a rejected login from other failures.
  FEngineSession.reset();
  TnxAbstractSession* opened = nullptr;
  const TnxErrorCode code = CheckServerEngine()->SessionOpen(opened, userName, password,
                                                             "direct", GetEffectiveTimeout());
  FEngineSession.reset(opened);
  return code;
}

void TnxBaseSession::DoStart() {
  TnxDataAccessStateComponent::DoStart();
  std::string user;
  std::string password;
  TWipeOnExit wipe(password);
  {
    TDefaultLogin& login = DefaultLogin();
    std::lock_guard lock(login.Lock);
    // Each half falls back on its own: a session with a user name but no password uses its own
    // name with the default password. Copies are taken so that the lock is not held during engine
    // calls and login prompts.
    user = FUserName.empty() ? login.UserName : FUserName;
    password = FPassword.empty() ? login.Password : FPassword;
  }
  // Whatever fails from here on, no engine session is left behind.
  try {
    TnxErrorCode code = OpenEngineSession(user, password);
    // With PasswordRetries at 3 the engine is asked at most four times, once above and once per
    // round. A code other than DBIERR_INVALIDUSRPASS ends the loop at once.
    for (int32_t tries = 0; tries < PasswordRetries && code == DBIERR_INVALIDUSRPASS;
         ++tries) {
      FEngineSession.reset();
      if (BeepOnLoginError) {
        TnxBeepProc beep = nullptr;
        {
          TDefaultLogin& login = DefaultLogin();
          std::lock_guard lock(login.Lock);
          beep = login.Beep;
        }
        // Called outside the lock, so a beep procedure may itself change the login settings.
        if (beep) beep();
      }
      // DoLogin edits both strings in place for the next attempt. If it declines, code still holds
      // the rejection, which CheckErrorCode then raises.
      if (!DoLogin(user, password)) break;
      code = OpenEngineSession(user, password);
    }
    CheckErrorCode(code);

    if (FSessionNotifications) {
      // The interface is optional: an engine session without it starts normally and is just not
      // registered with.
      if (auto* notifications = dynamic_cast<InxSessionNotifications*>(FEngineSession.get()))
        notifications->RegisterNotifier(&FNotifier);
    }
    if (FClientLocaleAsDefault)
      CheckErrorCode(FEngineSession->SetOption("SQL_DEFAULT_LOCALE",
                                               std::to_string(GetDefaultLocale())));
  } catch (...) {
    FEngineSession.reset();
    throw;
  }
  // Set once nothing more can fail, and from the local name, which a login prompt may have changed
  // from FUserName.
  FCurrentUserName = user;
}

void TnxBaseSession::DoStop() {
  // Declared before the other steps, so the engine session is freed last, after the notifications
  // and the base stop, and also when one of them throws.
  struct TFree {
    TnxServerObjectPtr<TnxAbstractSession>& Session;
    ~TFree() { Session.reset(); }
  } free{FEngineSession};
  if (FSessionNotifications) FSessionNotifications->NotifyAndClear();
  FCurrentUserName.clear();
  TnxDataAccessStateComponent::DoStop();
}

// OnLogin has the last word when set: the hook is not asked even if it declines. With neither,
// false ends the retries.
bool TnxBaseSession::DoLogin(std::string& userName, std::string& password) {
  if (OnLogin) {
    bool result = false;
    OnLogin(*this, userName, password, result);
    return result;
  }
  if (TnxLoginHook hook = nxGetLoginHook()) return hook(userName, password);
  return false;
}

// -------------------------------------------------------- engine session

void TnxSession::SetServerEngine(TnxBaseServerEngine* engine) {
  if (engine == FServerEngine) return;
  CheckInactive();
  UnlinkComponent(FServerEngine);
  FServerEngine = engine;
  LinkComponent(engine);
}

bool TnxSession::DependsOn(TnxStateComponent* other) {
  return other && other == FServerEngine;
}

void TnxSession::LinkedNotification(TnxComponent* sender, TnxComponentNotification kind,
                                    void* data) {
  if (kind == nxcnDestroying && sender && sender == FServerEngine) {
    // Stops the session while the engine is still linked, since the engine session that came from
    // it has to be freed first.
    ChangeState(nxssInactive);
    FServerEngine = nullptr;
  }
  TnxBaseSession::LinkedNotification(sender, kind, data);
}

// --------------------------------------------------- session-owned parts

void TnxSessionOwnedDataAccessStateComponent::MoveSessionLink(TnxBaseSession* session) {
  // Does not look at the state; SetSession calls CheckInactive before coming here, and other
  // callers must see to it themselves.
  UnlinkComponent(FSession);
  FSession = session;
  LinkComponent(session);
}

void TnxSessionOwnedDataAccessStateComponent::SetSession(TnxBaseSession* session) {
  if (session == FSession) return;
  CheckInactive();
  MoveSessionLink(session);
}

// The result depends on the calling thread. If that has no default session, the field stays empty,
// which becomes an error only when CheckSession runs.
void TnxSessionOwnedDataAccessStateComponent::ResolveSession() {
  if (FSession) return;
  if (TnxBaseSession* session = TnxBaseSession::GetThreadDefaultSession()) SetSession(session);
}

void TnxSessionOwnedDataAccessStateComponent::SetTimeout(int32_t value) {
  FTimeout = value;
  TimeoutChanged();
}

int32_t TnxSessionOwnedDataAccessStateComponent::GetEffectiveTimeout() const {
  // An own timeout of 5000 wins over the session's; -1 under a session set to 10000 gives 10000,
  // and -1 without a session gives the default.
  if (FTimeout >= 0) return FTimeout;
  if (FSession) return FSession->GetEffectiveTimeout();
  return nxDefaultComponentTimeout;
}

void TnxSessionOwnedDataAccessStateComponent::CheckSession() {
  if (!FSession) RaiseMessage(rsnxNoOwningSession);
}

void TnxSessionOwnedDataAccessStateComponent::LinkedNotification(
    TnxComponent* sender, TnxComponentNotification kind, void* data) {
  if (kind == nxcnDestroying && sender && sender == FSession) {
    // The stop must run before the pointer is cleared, because the parts being stopped still reach
    // their session through it.
    ChangeState(nxssInactive);
    FSession = nullptr;
  }
  TnxDataAccessStateComponent::LinkedNotification(sender, kind, data);
}

void TnxSessionOwnedDataAccessStateComponent::SetDefault(bool value) {
  // The session may not be known yet during loading, so the wish is kept for Loaded.
  if (IsLoading()) {
    FPendingDefault = value;
    return;
  }
  if (Session()) SetSessionDefault(value);
}

void TnxSessionOwnedDataAccessStateComponent::Loaded() {
  // Must come before the default is applied, because SetDefault does nothing without a session.
  ResolveSession();
  const bool pending = std::exchange(FPendingDefault, false);
  if (pending) SetDefault(true);
  TnxDataAccessStateComponent::Loaded();
}

}  // namespace nx
