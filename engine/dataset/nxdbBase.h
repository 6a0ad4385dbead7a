// The dataset components' exception, and the non-visual components
// through which a program reaches the engine: a session on a server engine,
// databases on a folder (by path or alias), transaction contexts that
// databases of one session share, and the cursor component that each
// dataset owns to go up and down in step with its database.
//
// The exception carries an engine result code, the engine's raw message
// with its named details, and the component (or field) that met the
// failure, in the message the program shows. It is built by static
// factories, never by public constructors: the message is made from the
// virtual ErrorCodeToText and GetComponentName, which a constructor could
// not dispatch. Every factory leaves the calling thread's last error empty.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "DB.h"
#include "nxllComponent.h"
#include "nxllException.h"
#include "nxllSessionNotifications.h"
#include "nxsdServerEngine.h"

namespace nx {

class EnxDatabaseError : public EDatabaseError, public InxExceptionInfo {
public:
  const char* ClassName() const noexcept override { return "EnxDatabaseError"; }

  // With a component: "RozizAZ: <component>: <text> [$<hex>/<code>]" or
  // "... [no error code]". Component may be nullptr.
  //
  // The thread's last error when it has Code and a message (as
  // CreateWithMessageCode), else the code's own text.
  static EnxDatabaseError CreateWithCode(const InxNamedComponent* component,
                                         TnxErrorCode code);
  static EnxDatabaseError CreateWithMessageCode(const InxNamedComponent* component,
                                                TnxErrorCode code, std::string_view msg);
  template <class... TArgs>
  static EnxDatabaseError CreateFmtWithCode(const InxNamedComponent* component,
                                            TnxErrorCode code, std::string_view fmt,
                                            const TArgs&... args) {
    return CreateWithMessageCode(component, code, Format(fmt, args...));
  }
  static EnxDatabaseError CreateWithMessage(const InxNamedComponent* component,
                                            std::string_view msg);
  template <class... TArgs>
  static EnxDatabaseError CreateFmt(const InxNamedComponent* component, std::string_view fmt,
                                    const TArgs&... args) {
    return CreateWithMessage(component, Format(fmt, args...));
  }
  static EnxDatabaseError CreateRes(const InxNamedComponent* component, const char* res) {
    return CreateWithMessage(component, res);
  }
  template <class... TArgs>
  static EnxDatabaseError CreateResFmt(const InxNamedComponent* component, const char* res,
                                       const TArgs&... args) {
    return CreateFmt(component, res, args...);
  }

  // Without a component: "<text> [$<hex>/<code>]" or "<text> [no error code]".
  static EnxDatabaseError CreateByCode(TnxErrorCode code);
  static EnxDatabaseError CreateMessageCode(TnxErrorCode code, std::string_view msg);
  static EnxDatabaseError CreateMessage(std::string_view msg);

  // The factories a component's exception class calls.
  static EnxDatabaseError CreateForComponentCode(const InxNamedComponent* component,
                                                 TnxErrorCode code) {
    return CreateWithCode(component, code);
  }
  static EnxDatabaseError CreateForComponentMsg(const InxNamedComponent* component,
                                                std::string_view msg) {
    return CreateWithMessage(component, msg);
  }
  static EnxDatabaseError CreateForComponentCodeMsg(const InxNamedComponent* component,
                                                    std::string_view msg, TnxErrorCode code) {
    return CreateWithMessageCode(component, code, msg);
  }

  // The class operations: a code's text and a component's name in messages.
  virtual std::string ErrorCodeToText(TnxErrorCode code) const;
  // "<nil pointer>", the display name, or "<unnamed <class> instance>".
  virtual std::string GetComponentName(const InxNamedComponent* component) const;

  TnxErrorCode ErrorCode() const noexcept { return FErrorCode; }
  const std::string& RawMessage() const noexcept { return FRawMessage; }
  int64_t OSError() const noexcept { return FOSError; }
  const TnxExceptionKeyValues& KeyValues() const noexcept { return FKeyValues; }

  // InxExceptionInfo
  TnxErrorCode GetErrorCode() const override { return FErrorCode; }
  std::string GetRawMessage() const override { return FRawMessage; }
  std::string GetDisplayMessage() const override;
  bool HasRawMessage() const override { return FHasRawMessage; }
  // The low 32 bits.
  int32_t GetOSError() const override { return static_cast<int32_t>(FOSError); }
  std::vector<std::string> GetKeyValues() const override { return FKeyValues.Lines(); }

protected:
  EnxDatabaseError() = default;

  void SetRawMessage(std::string_view msg);
  // The message of the component forms; without Code "[no error code]".
  void BuildComponentMessage(const InxNamedComponent* component, bool hasCode);
  void BuildCodeMessage();

private:
  TnxErrorCode FErrorCode = 0;
  std::string FRawMessage;
  bool FHasRawMessage = false;
  TnxExceptionKeyValues FKeyValues;
  int64_t FOSError = 0;
};


// A field of a dataset as the error class names it: "<dataset> (FieldName:
// <field>)". Lives no longer than the field; an exception made with it
// keeps its text, not the link.
class TnxFieldNamedComponent final : public InxNamedComponent {
public:
  explicit TnxFieldNamedComponent(const TField& field) : FField(field) {}
  std::string GetDisplayName() const override;
  std::string GetClassName() const override { return FField.ClassName(); }

private:
  const TField& FField;
};

// ------------------------------------------------------------- components

inline constexpr char rsnxNoOwningSession[] = "No owning session";
inline constexpr char rsnxAliasNotSpecified[] = "AliasName or AliasPath must be specified";
inline constexpr char rsnxImplicitAliasChange[] =
    "AliasName can't be changed for an implicit database";
inline constexpr char rsnxDataSetOpenDatabase[] = "DataSet cannot open its database";
inline constexpr char rsnxDefaultSessionOtherThread[] =
    "Default session has been used in another thread";

// A session tells its databases with this kind of notification to close.
inline constexpr TnxComponentNotification nxcnSessionClosing = 7;

// The engine timeout of a component whose Timeout is negative.
inline constexpr int32_t nxDefaultComponentTimeout = 10000;

// Frees an engine object through nxFreeServerObject when its holder goes,
// on every way out.
struct TnxServerObjectDeleter {
  void operator()(TnxAbstractServerObject* object) const noexcept { nxFreeServerObject(object); }
};
template <class T>
using TnxServerObjectPtr = std::unique_ptr<T, TnxServerObjectDeleter>;

class TnxBaseSession;
class TnxCursor;
class TnxDatabase;
class TnxTransContext;
struct TnxDefaultSessionSlot;

// Raises EnxDatabaseError naming the component; answers the object events
// of the engine it is linked to with nothing.
class TnxDataAccessStateComponent : public TnxStateComponent,
                                    public InxServerObjectListener {
public:
  const TnxComponentExceptionClass& GetExceptionClass() const override {
    return GetDatabaseErrorClass();
  }
  virtual const TnxComponentExceptionClass& GetDatabaseErrorClass() const;

  [[noreturn]] void RaiseRes(const char* res) { RaiseMessage(res); }
  template <class... TArgs>
  [[noreturn]] void RaiseResFmt(const char* res, const TArgs&... args) {
    RaiseFmt(res, args...);
  }
  [[noreturn]] void RaiseCodeMessage(TnxErrorCode code, std::string_view msg);

  void ServerObjectCreated(TnxAbstractServerObject*) override {}
  void ServerObjectDestroyed(TnxAbstractServerObject*) override {}
};

// aResult starts False; True asks for another try with the names given.
using TnxLoginEvent = std::function<void(TnxBaseSession& sender, std::string& userName,
                                         std::string& password, bool& result)>;
// The process-wide login hook: True to try again with the names given.
using TnxLoginHook = bool (*)(std::string& userName, std::string& password);

// The user name and password a session uses when its own are empty. The
// replaced password is wiped; both are cleared at shutdown.
void nxSetDefaultLogin(std::string_view userName, std::string_view password);
void nxClearDefaultLogin() noexcept;
// Nil unless a login unit sets one.
void nxSetLoginHook(TnxLoginHook hook) noexcept;
TnxLoginHook nxGetLoginHook() noexcept;
// What a rejected login sounds; the default rings the terminal bell on
// standard error when that is a terminal. Nil is silence.
using TnxBeepProc = void (*)();
void nxSetLoginBeep(TnxBeepProc beep) noexcept;

// A session component: one engine session while Started.
class TnxBaseSession : public TnxDataAccessStateComponent {
public:
  TnxBaseSession();
  // Wipes the password.
  ~TnxBaseSession() override;
  // Goes Inactive, tells the links, then frees its implicit databases and
  // gives up the thread's default slot.
  void BeforeDestruction() override;

  const std::string& UserName() const noexcept { return FUserName; }
  void SetUserName(std::string_view value);
  // Never shown in a message, a log or an info line.
  const std::string& Password() const noexcept { return FPassword; }
  void SetPassword(std::string_view value);
  int32_t PasswordRetries = 3;
  bool BeepOnLoginError = true;
  int32_t Timeout() const noexcept { return FTimeout; }
  void SetTimeout(int32_t value);
  bool ClientLocaleAsDefault() const noexcept { return FClientLocaleAsDefault; }
  void SetClientLocaleAsDefault(bool value);
  // The user name of the open engine session; empty unless Started.
  const std::string& CurrentUserName() const noexcept { return FCurrentUserName; }
  TnxLoginEvent OnLogin;
  // The component's own list, made on first use; told when the engine
  // session stops.
  InxSessionNotifications* SessionNotifications();

  // The calling thread's default session. Raises 8455 when the session is
  // another thread's default.
  bool GetDefault() const;
  void SetDefault(bool value);
  static TnxBaseSession* GetThreadDefaultSession();

  virtual TnxBaseServerEngine* GetServerEngine() const = 0;
  // Timeout, or 10000 when negative.
  virtual int32_t GetEffectiveTimeout() const;
  // Raises 15465 without one.
  virtual TnxBaseServerEngine* CheckServerEngine();
  virtual void TimeoutChanged();
  // The implicit database of an alias, made and activated when missing.
  virtual TnxDatabase* OpenDatabase(std::string_view aliasName);
  // Nil when the session has no implicit database of the alias.
  virtual TnxDatabase* FindDatabase(std::string_view aliasName);
  TnxDatabase* GetDatabaseForAlias(std::string_view aliasName, bool create);
  TnxErrorCode GetAliasPath(std::string_view aliasName, std::string& path);
  bool AliasExists(std::string_view aliasName);

  TnxDatabase* GetDefaultDatabase() const noexcept { return FDefaultDatabase; }
  TnxTransContext* GetDefaultTransContext() const noexcept { return FDefaultTransContext; }
  // Nil unless Started.
  TnxAbstractSession* EngineSession() const noexcept { return FEngineSession.get(); }
  const std::vector<TnxDatabase*>& Databases() const noexcept { return FDatabases; }
  const std::vector<TnxTransContext*>& TransContexts() const noexcept { return FTransContexts; }

  void AddLinkedComponent(TnxComponent* component) override;
  void RemoveLinkedComponent(TnxComponent* component) override;

protected:
  void DoActivate() override;
  void DoStart() override;
  void DoStop() override;
  // OnLogin's answer, else the login hook's, else False.
  virtual bool DoLogin(std::string& userName, std::string& password);

private:
  friend class TnxDatabase;
  friend class TnxTransContext;
  friend struct TnxDefaultSessionSlot;

  class TNotifier final : public InxSessionNotifier {
  public:
    explicit TNotifier(TnxBaseSession& owner) : FOwner(owner) {}
    int32_t AddRef() noexcept override { return -1; }
    int32_t Release() noexcept override { return -1; }
    void SessionStopped() override;

  private:
    TnxBaseSession& FOwner;
  };

  // The engine's answer; the session it made (if any) is kept.
  TnxErrorCode OpenEngineSession(const std::string& userName, const std::string& password);
  void SetDefaultDatabase(TnxDatabase* database) noexcept { FDefaultDatabase = database; }
  void SetDefaultTransContext(TnxTransContext* context) noexcept {
    FDefaultTransContext = context;
  }

  std::string FUserName;
  std::string FPassword;
  int32_t FTimeout = -1;
  bool FClientLocaleAsDefault = false;
  std::string FCurrentUserName;
  std::unique_ptr<TnxSessionNotifications> FSessionNotifications;
  TNotifier FNotifier{*this};
  TnxServerObjectPtr<TnxAbstractSession> FEngineSession;
  std::vector<TnxDatabase*> FDatabases;
  std::vector<TnxTransContext*> FTransContexts;
  // Alias name (any case) -> implicit database; the session owns them.
  struct TAliasDatabase {
    std::string AliasName;
    TnxDatabase* Database;
  };
  std::vector<TAliasDatabase> FAliasDatabases;
  std::vector<TnxDatabase*> FOwnedDatabases;
  TnxDatabase* FDefaultDatabase = nullptr;
  TnxTransContext* FDefaultTransContext = nullptr;
  // The default slot of the thread whose default this session is; guarded
  // by the registry's lock, cleared when that thread ends.
  TnxDefaultSessionSlot* FDefaultSlot = nullptr;
};

// A session on an in-process server engine.
class TnxSession : public TnxBaseSession {
public:
  TnxBaseServerEngine* GetServerEngine() const override { return FServerEngine; }
  virtual void SetServerEngine(TnxBaseServerEngine* engine);
  bool DependsOn(TnxStateComponent* other) override;
  void LinkedNotification(TnxComponent* sender, TnxComponentNotification kind,
                          void* data) override;

private:
  TnxBaseServerEngine* FServerEngine = nullptr;
};

// A component that works inside a session's engine session.
class TnxSessionOwnedDataAccessStateComponent : public TnxDataAccessStateComponent {
public:
  TnxBaseSession* Session() const noexcept { return FSession; }
  virtual void SetSession(TnxBaseSession* session);
  // Without a session, the calling thread's default session.
  virtual void ResolveSession();
  int32_t Timeout() const noexcept { return FTimeout; }
  void SetTimeout(int32_t value);
  virtual void TimeoutChanged() = 0;
  // Timeout, else the session's, else 10000.
  int32_t GetEffectiveTimeout() const;
  // Raises "No owning session" without one.
  void CheckSession();
  // Whether the component is its session's default of its kind.
  virtual bool GetDefault() const = 0;
  // A value set while loading is applied when loaded.
  void SetDefault(bool value);

  void LinkedNotification(TnxComponent* sender, TnxComponentNotification kind,
                          void* data) override;

protected:
  void Loaded() override;
  // Links to the session without the checks of SetSession.
  void MoveSessionLink(TnxBaseSession* session);
  // Makes the component its session's default (or no longer); there is a
  // session.
  virtual void SetSessionDefault(bool value) = 0;

private:
  TnxBaseSession* FSession = nullptr;
  int32_t FTimeout = -1;
  bool FPendingDefault = false;
};

// What a cursor component needs of the dataset that owns it.
class TnxCursorDataset {
public:
  virtual std::string DatasetName() const = 0;
  // Sets the cursor's database when the dataset names it otherwise (an
  // alias gives the session's implicit database).
  virtual void ResolveDatabase() = 0;
  virtual void CheckDatasetInactive() = 0;
  // Closes the dataset; the cursor component is going down.
  virtual void CloseDataset() = 0;
  // The database's timeout changed: pass the own one to the engine cursor.
  virtual void DatabaseTimeoutChanged() = 0;
  // The database stops: a prepared engine statement goes.
  virtual void ReleaseStatement() = 0;
  virtual bool IsTableDataset() const = 0;
  virtual bool IsStatementDataset() const = 0;
  [[noreturn]] virtual void RaiseDatasetError(std::string_view msg) = 0;
  // The session the dataset named is going; the cursor component has
  // already let go of it.
  virtual void SessionDestroyed(TnxBaseSession* /*session*/) {}

protected:
  ~TnxCursorDataset() = default;
};

// A database component: one engine database while Started.
class TnxDatabase : public TnxSessionOwnedDataAccessStateComponent {
public:
  TnxDatabase();

  TnxTransContext* TransContext() const noexcept { return FTransContext; }
  void SetTransContext(TnxTransContext* context);
  const std::string& AliasName() const noexcept { return FAliasName; }
  void SetAliasName(std::string_view value);
  const std::string& AliasPath() const noexcept { return FAliasPath; }
  void SetAliasPath(std::string_view value);
  bool ReadOnly() const noexcept { return FReadOnly; }
  void SetReadOnly(bool value);
  bool Exclusive() const noexcept { return FExclusive; }
  void SetExclusive(bool value);
  // Read by the next StartTransaction.
  bool FailSafe = false;
  bool GetDefault() const override;
  // Made by a session for an alias name.
  bool Implicit() const noexcept { return FImplicit; }
  // Nil unless Started.
  TnxAbstractDatabase* EngineDatabase() const noexcept { return FEngineDatabase.get(); }

  void StartTransaction(bool snapshot = false);
  void Commit();
  void Rollback();
  bool InTransaction();
  bool TableExists(std::string_view tableName, std::string_view password = {});
  void EmptyTableByName(std::string_view tableName, std::string_view password = {});
  bool CanConnect();

  const std::vector<TnxCursor*>& Cursors() const noexcept { return FCursors; }
  const std::vector<TnxCursor*>& TableCursors() const noexcept { return FTableCursors; }
  const std::vector<TnxCursor*>& StatementCursors() const noexcept {
    return FStatementCursors;
  }

  void SetSession(TnxBaseSession* session) override;
  void ResolveSession() override;
  void TimeoutChanged() override;
  bool DependsOn(TnxStateComponent* other) override;
  void LinkedNotification(TnxComponent* sender, TnxComponentNotification kind,
                          void* data) override;
  void AddLinkedComponent(TnxComponent* component) override;
  void RemoveLinkedComponent(TnxComponent* component) override;

protected:
  void DoActivate() override;
  void DoStart() override;
  void DoStop() override;
  void SetSessionDefault(bool value) override;
  // Raises "AliasName or AliasPath must be specified" without either.
  void CheckAlias();

private:
  friend class TnxBaseSession;
  TnxTransContext* FTransContext = nullptr;
  std::string FAliasName;
  std::string FAliasPath;
  bool FReadOnly = false;
  bool FExclusive = false;
  bool FImplicit = false;
  TnxServerObjectPtr<TnxAbstractDatabase> FEngineDatabase;
  std::vector<TnxCursor*> FCursors;
  std::vector<TnxCursor*> FTableCursors;
  std::vector<TnxCursor*> FStatementCursors;
};

// A transaction context component that databases of one session share.
class TnxTransContext : public TnxSessionOwnedDataAccessStateComponent {
public:
  TnxTransContext();

  // Kept; nothing reads it.
  bool FailSafe = false;
  bool GetDefault() const override;
  // Nil unless Started.
  TnxAbstractTransContext* EngineTransContext() const noexcept {
    return FEngineTransContext.get();
  }
  const std::vector<TnxDatabase*>& Databases() const noexcept { return FDatabases; }

  void TimeoutChanged() override;
  bool DependsOn(TnxStateComponent* other) override;
  void AddLinkedComponent(TnxComponent* component) override;
  void RemoveLinkedComponent(TnxComponent* component) override;

protected:
  void DoActivate() override;
  void DoStart() override;
  void DoStop() override;
  void SetSessionDefault(bool value) override;

private:
  TnxServerObjectPtr<TnxAbstractTransContext> FEngineTransContext;
  std::vector<TnxDatabase*> FDatabases;
};

// The component through which a dataset goes up and down with its
// database. Made by its dataset, named "<dataset>_Cursor".
class TnxCursor : public TnxDataAccessStateComponent {
public:
  explicit TnxCursor(TnxCursorDataset& dataset);

  TnxCursorDataset& Dataset() const noexcept { return FDataset; }
  TnxDatabase* Database() const noexcept { return FDatabase; }
  void SetDatabase(TnxDatabase* database);
  // The dataset's own session, watched so that the dataset hears when it
  // goes (a database's session is followed through the database).
  TnxBaseSession* WatchedSession() const noexcept { return FSession; }
  void SetWatchedSession(TnxBaseSession* session);
  // Raises "DataSet cannot open its database" through the dataset.
  void CheckDatabase();
  // The dataset closes and takes the cursor component down with it; the
  // way down does not close the dataset again.
  void CloseByDataset();

  void CheckInactive() override;
  bool DependsOn(TnxStateComponent* other) override;
  void LinkedNotification(TnxComponent* sender, TnxComponentNotification kind,
                          void* data) override;

protected:
  void DoActivate() override;
  void DoStop() override;

private:
  TnxCursorDataset& FDataset;
  TnxDatabase* FDatabase = nullptr;
  TnxBaseSession* FSession = nullptr;
  bool FDatasetClosing = false;  // the dataset takes the cursor down
  bool FClosingDataset = false;  // the cursor closes the dataset
};

}  // namespace nx
