// The engine's component base classes: version text, display name, links
// between components with notifications, raisers that name the component,
// settings and stream hooks, an optional event log, and the state machine
// through which linked components bring each other up and down in
// dependency order.
//
// Destruction: a component is ended through TnxComponent::Free (or the
// deleter of TnxComponentPtr), which runs BeforeDestruction -- a state
// component goes Inactive there, and the linked components hear that the
// component is going -- before the C++ destructor runs. A base destructor
// could not reach the derived deactivation.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Classes.h"
#include "DateTime.h"
#include "IniFiles.h"
#include "SysUtils.h"
#include "Variant.h"
#include "nxllClasses.h"
#include "nxllConvertException.h"
#include "nxllException.h"
#include "nxllList.h"
#include "nxllMemoryManager.h"
#include "nxllStreams.h"

namespace nx {

// ------------------------------------------------------------ engine version

inline constexpr int32_t nxVersionNumber = 20706;
inline constexpr char nxVersionBuild[] = "Release (D11)";
// The version as components show it: "2.0706 Release (D11)".
std::string nxVersionText();

// The value with the current thousand separators and no decimals.
std::string nxInt64ToGroupedStr(int64_t value);

// ---------------------------------------------------------------------- texts

inline constexpr char rsnxComponentMustBeInactive[] =
    "This component must be inactive when performing this operation.";
inline constexpr char rsnxComponentMustBeInactiveOrStopped[] =
    "This component must be inactive or stopped when performing this operation.";
inline constexpr char rsnxComponentMustBeStarted[] =
    "This component must be started when performing this operation.";
inline constexpr char rsnxInvalidStateTransition[] = "Invalid state transition.";
inline constexpr char rsnxComponentDisabled[] = "The Component is disabled.";
inline constexpr char rsnxClassAlreadyRegistered[] = "The class \"%s\" is already registered";
inline constexpr char rsnxStateChangeError[] = "Error while changing state (%s -> %s): %s: %s";
inline constexpr char rsnxStateInactive[] = "Inactive";
inline constexpr char rsnxStateUnsupported[] = "Unsupported";
inline constexpr char rsnxStateStopped[] = "Stopped";
inline constexpr char rsnxStateStarted[] = "Started";

// A linked component vetoes a state change with it; the change then ends
// quietly.
NX_DECLARE_PLATFORM_EXCEPTION(EnxAbortStateChange, EAbort)

// ------------------------------------------------------------------ persistent

// Base of the registerable engines and descriptors and of other engine
// objects. It answers interface reference counting itself without counting:
// an instance is never freed through an interface reference.
class TnxPersistent : public TnxObject, public virtual IInterface {
public:
  using TnxSelf = TnxPersistent;
  using TClass = TnxClass;
  static constexpr std::string_view StaticClassName = "TnxPersistent";

  // The persisted name for classes declared with NX_PERSISTENT_CLASS, else
  // the C++ class name.
  virtual std::string ClassName() const;

  int32_t AddRef() noexcept override { return -1; }
  int32_t Release() noexcept override { return -1; }

  // Copies Source into this object. The base hands the job to Source's
  // AssignTo, which refuses: EConvertError "Cannot assign a %s to a %s".
  virtual void Assign(const TnxPersistent* source);

protected:
  virtual void AssignTo(TnxPersistent* dest) const;
};

// -------------------------------------------------------------- exceptions

// A component's exception class: makes its exception naming the component,
// ready to be raised with std::rethrow_exception.
class TnxComponentExceptionClass {
public:
  virtual std::string ClassName() const = 0;
  virtual std::exception_ptr CreateForCode(const InxNamedComponent* component,
                                           TnxErrorCode code) const = 0;
  virtual std::exception_ptr CreateForMessage(const InxNamedComponent* component,
                                              std::string_view msg) const = 0;
  virtual std::exception_ptr CreateForCodeMessage(const InxNamedComponent* component,
                                                  std::string_view msg,
                                                  TnxErrorCode code) const = 0;

protected:
  ~TnxComponentExceptionClass() = default;
};

template <class E>
class TnxComponentExceptionClassOf final : public TnxComponentExceptionClass {
public:
  std::string ClassName() const override { return nxClassNameOf(typeid(E)); }
  std::exception_ptr CreateForCode(const InxNamedComponent* component,
                                   TnxErrorCode code) const override {
    return std::make_exception_ptr(E::CreateForComponentCode(component, code));
  }
  std::exception_ptr CreateForMessage(const InxNamedComponent* component,
                                      std::string_view msg) const override {
    return std::make_exception_ptr(E::CreateForComponentMsg(component, msg));
  }
  std::exception_ptr CreateForCodeMessage(const InxNamedComponent* component,
                                          std::string_view msg,
                                          TnxErrorCode code) const override {
    return std::make_exception_ptr(E::CreateForComponentCodeMsg(component, msg, code));
  }
};

template <class E>
const TnxComponentExceptionClass& nxComponentExceptionClass() {
  static const TnxComponentExceptionClassOf<E> exceptionClass;
  return exceptionClass;
}

// Declares a component class's exception class; leaves the access public.
#define NX_COMPONENT_EXCEPTION(E)                                            \
public:                                                                      \
  using TException = E;                                                      \
  const ::nx::TnxComponentExceptionClass& GetExceptionClass() const override { \
    return ::nx::nxComponentExceptionClass<E>();                             \
  }

// ------------------------------------------------------------------ settings

// Kinds of a setting.
inline constexpr uint8_t nxskText = 0;
inline constexpr uint8_t nxskOnOff = 2;

// One named setting of a component.
struct TnxBaseSetting {
  Variant DefaultValue;
  std::string DisplayName;
  std::string Name;
  uint8_t Kind = nxskText;
};
using TnxSettingsList = std::vector<TnxBaseSetting>;

// Where a component's settings are read from and written to.
class InxSettings {
public:
  virtual std::string ReadString(const std::string& name,
                                 const std::string& defaultValue) const = 0;
  virtual int32_t ReadInteger(const std::string& name, int32_t defaultValue) const = 0;
  virtual bool ReadBool(const std::string& name, bool defaultValue) const = 0;
  virtual void WriteString(const std::string& name, const std::string& value) = 0;
  virtual void WriteInteger(const std::string& name, int32_t value) = 0;
  virtual void WriteBool(const std::string& name, bool value) = 0;

protected:
  ~InxSettings() = default;
};

// Settings kept in one section of an INI file.
class TnxIniSettings final : public InxSettings {
public:
  TnxIniSettings(TCustomIniFile& file, std::string section)
      : FFile(file), FSection(std::move(section)) {}

  std::string ReadString(const std::string& name,
                         const std::string& defaultValue) const override {
    return FFile.ReadString(FSection, name, defaultValue);
  }
  int32_t ReadInteger(const std::string& name, int32_t defaultValue) const override {
    return FFile.ReadInteger(FSection, name, defaultValue);
  }
  bool ReadBool(const std::string& name, bool defaultValue) const override {
    return FFile.ReadBool(FSection, name, defaultValue);
  }
  void WriteString(const std::string& name, const std::string& value) override {
    FFile.WriteString(FSection, name, value);
  }
  void WriteInteger(const std::string& name, int32_t value) override {
    FFile.WriteInteger(FSection, name, value);
  }
  void WriteBool(const std::string& name, bool value) override {
    FFile.WriteBool(FSection, name, value);
  }

private:
  TCustomIniFile& FFile;
  std::string FSection;
};

// --------------------------------------------------------------- components

// Kinds of notification between linked components (a byte; descendants use
// further kinds).
using TnxComponentNotification = uint8_t;
// The sender is being destroyed; Data is nil.
inline constexpr TnxComponentNotification nxcnDestroying = 1;
// The sender's state is about to change; Data is a TnxStateChange. A
// receiver may veto by raising EnxAbortStateChange.
inline constexpr TnxComponentNotification nxcnStateChanging = 4;
// The sender's state has changed; Data is a TnxStateChange.
inline constexpr TnxComponentNotification nxcnStateChanged = 5;
// A broadcast; Data is the TnxList of the components already reached.
inline constexpr TnxComponentNotification nxcnBroadcast = 6;

// The root of the component classes: a name, and the loading phase.
class TnxComponent_BCB : public TnxObject {
public:
  const std::string& Name() const noexcept { return FName; }
  virtual void SetName(std::string_view name) { FName = std::string(name); }

  // Between BeginLoading and EndLoading stored values are taken without
  // being applied; EndLoading applies them through Loaded.
  bool IsLoading() const noexcept { return FLoading; }
  void BeginLoading() noexcept { FLoading = true; }
  void EndLoading();

protected:
  virtual void Loaded() {}

private:
  std::string FName;
  bool FLoading = false;
};

class TnxComponent;

// Owns a component; deleting goes through TnxComponent::Free.
struct TnxComponentDeleter {
  void operator()(TnxComponent* component) const noexcept;
};
template <class T>
using TnxComponentPtr = std::unique_ptr<T, TnxComponentDeleter>;

template <class T, class... TArgs>
TnxComponentPtr<T> nxCreateComponent(TArgs&&... args) {
  return TnxComponentPtr<T>(new T(std::forward<TArgs>(args)...));
}

class TnxComponent : public TnxComponent_BCB, public InxNamedComponent {
public:
  using TException = EnxComponentException;

  TnxComponent();
  // Unlinks what is still linked; the link list goes last.
  ~TnxComponent() override;

  // Runs BeforeDestruction, then deletes (unless ReadyToDelete hands the
  // delete to another thread). Nil does nothing.
  static void Free(TnxComponent* component) noexcept;
  // The part of destruction that still sees the whole object: tells the
  // linked components that this one is going (once).
  virtual void BeforeDestruction();

  // The C++ class name unless a descendant answers otherwise.
  virtual std::string ClassName() const;
  // "2.0706 Release (D11)"; the property cannot be written.
  static std::string Version() { return nxVersionText(); }

  // The stored display name, else Name, else the class name.
  std::string DisplayName() const;
  void SetDisplayName(std::string_view value) { FDisplayName = std::string(value); }
  // A display name is kept only when it differs, ignoring case, from Name
  // and from the class name.
  bool IsDisplayNameStored() const;
  const std::string& DisplayCategory() const noexcept { return FDisplayCategory; }
  void SetDisplayCategory(std::string_view value) { FDisplayCategory = std::string(value); }
  // True once the linked components were told that this one is going.
  bool Destroying() const noexcept { return FDestroying; }

  // InxNamedComponent: the stored display name, else Name; empty when the
  // component has neither.
  std::string GetDisplayName() const override;
  std::string GetClassName() const override { return ClassName(); }

  // Raisers: the component's exception class, naming the component.
  virtual const TnxComponentExceptionClass& GetExceptionClass() const;
  // Raises for a non-zero code; answers this component.
  virtual TnxComponent* CheckErrorCode(TnxErrorCode code);
  [[noreturn]] virtual void RaiseErrorCode(TnxErrorCode code);
  [[noreturn]] virtual void RaiseMessage(std::string_view msg);
  template <class... TArgs>
  [[noreturn]] void RaiseFmt(std::string_view fmt, const TArgs&... args) {
    RaiseMessage(Format(fmt, args...));
    std::abort();  // an override of RaiseMessage that returns is a bug
  }

  // Links both ways; nothing for nil, for the component itself, or when
  // either side is being destroyed.
  void LinkComponent(TnxComponent* other);
  // Unlinks both ways; nil is ignored.
  void UnlinkComponent(TnxComponent* other);
  virtual void AddLinkedComponent(TnxComponent* component);
  virtual void RemoveLinkedComponent(TnxComponent* component);
  bool IsLinkedTo(const TnxComponent* component) const;
  std::vector<TnxComponent*> LinkedComponents() const;

  // A notification from a linked component: nxcnDestroying unlinks Sender;
  // nxcnBroadcast passes the broadcast on when this component is not yet in
  // the list of those reached.
  virtual void LinkedNotification(TnxComponent* sender, TnxComponentNotification kind,
                                  void* data);
  // Calls LinkedNotification of every linked component but Except, from the
  // last to the first, each while it is still linked; the link list's lock
  // is not held during the calls, and a receiver that goes meanwhile is
  // freed only once the call into it has returned. nxcnDestroying is sent
  // once only.
  virtual void NotifyLinkedComponents(TnxComponentNotification kind, void* data,
                                      TnxComponent* except = nullptr);

  // From the component's class up to the root, the first class that the
  // process-wide class registry knows under the class name + Suffix.
  virtual const TnxClass* FindClassWithSuffix(std::string_view suffix) const;
  virtual bool HasSettingsClass() const;
  virtual bool HasInfo() const;
  virtual void GetInfoNames(TStringList& list) const;
  virtual void GetInfoValues(TStringList& list) const;

  virtual void DefineSettings(TnxSettingsList& settings) const;
  virtual void LoadSettings(const InxSettings& source);
  virtual void SaveSettings(InxSettings& target) const;
  // A versioned block: the integer 1, then Name. Another version raises the
  // component's exception with 15498.
  virtual void ReadFromStream(TnxReader& reader);
  virtual void WriteToStream(TnxWriter& writer) const;

protected:
  // Asked by Free after BeforeDestruction: False when the component took
  // its delete over (another thread still works in it and deletes it).
  virtual bool ReadyToDelete() noexcept { return true; }
  // Raises 15498 unless the stream's next integer is Version.
  void CheckStreamVersion(TnxReader& reader, int32_t version);
  // Holds the link list's lock for as long as the guard lives.
  class TLinkLock {
  public:
    explicit TLinkLock(const TnxComponent& component);
    ~TLinkLock();
    TLinkLock(const TLinkLock&) = delete;
    TLinkLock& operator=(const TLinkLock&) = delete;

  private:
    TnxListSyncAccess& FAccess;
  };

private:
  std::unique_ptr<TnxListPadlock> FLinkedComponents;
  std::string FDisplayCategory;
  std::string FDisplayName;
  bool FDestroying = false;
};

// ------------------------------------------------------ registerable classes

class TnxRegisterableComponent : public TnxComponent {
  NX_COMPONENT_EXCEPTION(EnxRegisterableComponentException)

  // Adds T's class name to the process-wide list of component classes; a
  // second registration raises T's exception class (no component):
  // "The class "%s" is already registered".
  template <class T>
  static void RegisterClass() {
    const std::string name = nxClassNameOf(typeid(T));
    if (!AddRegisteredClassName(name))
      throw T::TException::CreateNoCodeFmt(rsnxClassAlreadyRegistered, name);
  }
  template <class T>
  static void UnregisterClass() noexcept {
    RemoveRegisteredClassName(nxClassNameOf(typeid(T)));
  }
  // Case-insensitive.
  static bool IsClassRegistered(std::string_view className) noexcept;

private:
  // False when the name is there already.
  static bool AddRegisteredClassName(std::string_view name);
  static void RemoveRegisteredClassName(std::string_view name) noexcept;
};

// ------------------------------------------------------------------ logging

// An event log (abstract). Each entry has a mask, two numbers the writer
// chooses, a category and a level.
class TnxBaseLog : public TnxRegisterableComponent, public InxLog {
  NX_COMPONENT_EXCEPTION(EnxBaseLogException)

  bool Enabled() const;
  // Set under the link list's lock; the hooks run when the value changes.
  virtual void SetEnabled(bool value);

  virtual void LogMessage(std::string_view msg, TnxErrorCode code, uint32_t mask,
                          int32_t data1, int32_t data2, std::string_view category,
                          int32_t level) = 0;
  virtual void LogLines(const TStringList& lines, uint32_t mask, int32_t data1,
                        int32_t data2, std::string_view category, int32_t level) = 0;
  virtual void LogException(const std::exception& e, uint32_t mask, int32_t data1,
                            int32_t data2, std::string_view category, int32_t level) = 0;

  // InxLog: as LogMessage with both numbers 0.
  void AddLogEntry(std::string_view text, TnxErrorCode code, std::string_view category,
                   int32_t level, uint32_t mask) override {
    LogMessage(text, code, mask, 0, 0, category, level);
  }

protected:
  virtual void EnableLog() {}
  virtual void DisableLog() {}

private:
  bool FEnabled = false;
};

class TnxLoggableComponent : public TnxRegisterableComponent {
  NX_COMPONENT_EXCEPTION(EnxLoggableComponentException)

  TnxBaseLog* EventLog() const noexcept { return FEventLog; }
  // Linked with the component, so that a log that goes is forgotten.
  virtual void SetEventLog(TnxBaseLog* log);
  virtual bool GetEventLogEnabled() const { return FEventLogEnabled; }
  virtual void SetEventLogEnabled(bool value) { FEventLogEnabled = value; }
  // True when entries reach a log: EventLogEnabled and a log set.
  bool IsLogging() const { return GetEventLogEnabled() && FEventLog; }

  // Each passes its entry on only while IsLogging.
  virtual void LogMessage(std::string_view msg, TnxErrorCode code, uint32_t mask,
                          int32_t data1, int32_t data2, std::string_view category,
                          int32_t level);
  template <class... TArgs>
  void LogFormatted(std::string_view fmt, uint32_t mask, int32_t data1, int32_t data2,
                    std::string_view category, int32_t level, TnxErrorCode code,
                    const TArgs&... args) {
    if (IsLogging())
      LogMessage(Format(fmt, args...), code, mask, data1, data2, category, level);
  }
  virtual void LogLines(const TStringList& lines, uint32_t mask, int32_t data1,
                        int32_t data2, std::string_view category, int32_t level);
  virtual void LogException(const std::exception& e, uint32_t mask, int32_t data1,
                            int32_t data2, std::string_view category, int32_t level);

  void LinkedNotification(TnxComponent* sender, TnxComponentNotification kind,
                          void* data) override;

private:
  TnxBaseLog* FEventLog = nullptr;
  bool FEventLogEnabled = false;
};

// ------------------------------------------------------------ state machine

enum TnxStateComponentState : uint8_t {
  nxssInactive = 0,
  nxssUnsupported = 1,
  nxssStopped = 2,
  nxssStarted = 3,
};

// The step in progress.
enum TnxStateTransition : uint8_t {
  nxstNone = 0,
  nxstActivate = 1,
  nxstDeactivate = 2,
  nxstStart = 3,
  nxstStop = 4,
  nxstInvalid = 5,
};

// Data of the state notifications.
struct TnxStateChange {
  TnxStateComponentState OldState;
  TnxStateComponentState NewState;
};

// The next state on the way from a state (first index) to a target.
inline constexpr TnxStateComponentState nxStateComponentNextState[4][4] = {
    {nxssInactive, nxssUnsupported, nxssStopped, nxssStopped},
    {nxssUnsupported, nxssUnsupported, nxssUnsupported, nxssUnsupported},
    {nxssInactive, nxssInactive, nxssStopped, nxssStarted},
    {nxssStopped, nxssStopped, nxssStopped, nxssStarted},
};

// The step from a state (first index) to the next state.
inline constexpr TnxStateTransition nxStateComponentTransition[4][4] = {
    {nxstNone, nxstNone, nxstActivate, nxstInvalid},
    {nxstInvalid, nxstNone, nxstInvalid, nxstInvalid},
    {nxstDeactivate, nxstInvalid, nxstNone, nxstStart},
    {nxstInvalid, nxstInvalid, nxstStop, nxstNone},
};

constexpr bool nxIsUpwardTransition(TnxStateTransition t) noexcept {
  return t == nxstActivate || t == nxstStart;
}

// "Inactive", "Unsupported", "Stopped", "Started"; empty for other values.
std::string nxStateComponentStateName(TnxStateComponentState state);

class TnxStateComponent : public TnxLoggableComponent {
  NX_COMPONENT_EXCEPTION(EnxStateComponentException)

  using TNotifyEvent = std::function<void(TnxStateComponent& sender)>;

  TnxStateComponent();

  // Goes Inactive (a failure there is kept as the last shutdown error),
  // then tells the links.
  void BeforeDestruction() override;

  TnxStateComponentState State() const noexcept { return FState; }
  TnxStateTransition Transition() const noexcept { return FTransition; }
  // When the component last went Started; 0 unless Started.
  TDateTime StartedAt() const noexcept { return FStartedAt; }
  bool Enabled() const noexcept { return FEnabled; }
  bool PendingActive() const noexcept { return FPendingActive; }
  bool ActiveRuntime() const noexcept { return FActiveRuntime; }
  bool ActiveDesigntime() const noexcept { return FActiveDesigntime; }

  // Switching off deactivates first.
  virtual void SetEnabled(bool value);
  // Stopped or Started.
  virtual bool IsActive() const { return FState == nxssStopped || FState == nxssStarted; }
  // True: Started; False: Inactive (an Unsupported component stays).
  virtual void SetActive(bool value);
  // Stored only: there is no design time.
  virtual void SetActiveDesigntime(bool value) { FActiveDesigntime = value; }
  // Applied at once unless loading; afterwards it tells whether the
  // component is active, also when the change failed.
  virtual void SetActiveRuntime(bool value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }

  // Moves step by step toward Target. A veto ends the call quietly. Going
  // down (Target Inactive) always completes: a failing step is kept as the
  // last shutdown error. Any other failure is logged, takes the component
  // down to Inactive and is raised again.
  virtual void ChangeState(TnxStateComponentState target);
  // A linked component's state change (IsBefore: about to happen).
  virtual void LinkedStateChanging(TnxStateComponent* sender, bool isBefore,
                                   TnxStateComponentState newState,
                                   TnxStateComponentState oldState);
  // Before an upward step of Sender: follow when going up too and Sender
  // depends on this component. Before a downward step: follow when going
  // down too and this component depends on Sender.
  virtual bool ShouldFollowLinked(TnxStateComponent* sender, bool isBefore,
                                  TnxStateComponentState newState,
                                  TnxStateTransition senderTransition);
  // Whether this component needs Other to be up while it is up.
  virtual bool DependsOn(TnxStateComponent* other);

  virtual void CheckInactive();
  virtual void CheckInactiveOrStopped();
  virtual void CheckStarted();

  // The first failure that a way down swallowed (the way down completes
  // regardless), or of an undo step after a failed activate or start; nil
  // when none since the outermost ChangeState call began.
  std::exception_ptr LastShutdownError() const noexcept { return FLastShutdownError; }
  void ClearLastShutdownError() noexcept { FLastShutdownError = nullptr; }

  virtual bool HasUptime() const { return false; }
  // When PendingActive (read from settings or a stream) is set: clears it
  // and activates.
  virtual void ApplyPendingActive();

  void LinkedNotification(TnxComponent* sender, TnxComponentNotification kind,
                          void* data) override;
  void GetInfoNames(TStringList& list) const override;
  void GetInfoValues(TStringList& list) const override;
  void DefineSettings(TnxSettingsList& settings) const override;
  void LoadSettings(const InxSettings& source) override;
  void SaveSettings(InxSettings& target) const override;
  // After the inherited block: the integer 1, EventLogEnabled and Active
  // (read into PendingActive).
  void ReadFromStream(TnxReader& reader) override;
  void WriteToStream(TnxWriter& writer) const override;

  TNotifyEvent OnStateChanged;
  TNotifyEvent OnStateTransChanged;

protected:
  // The four steps; empty here.
  virtual void DoActivate() {}
  virtual void DoDeactivate() {}
  virtual void DoStart() {}
  virtual void DoStop() {}
  // Asks the linked components (nxcnStateChanging); False on a veto.
  virtual bool AllowStateChange(TnxStateComponentState oldState,
                                TnxStateComponentState newState);
  virtual void StateChanged(TnxStateComponentState oldState,
                            TnxStateComponentState newState);
  virtual void StateTransitionChanged();
  void Loaded() override;

private:
  void SetTransition(TnxStateTransition value);
  void RunStep(TnxStateTransition step);
  void KeepShutdownError(std::exception_ptr error) noexcept;
  std::string Uptime() const;

  TDateTime FStartedAt = 0;
  bool FPendingActive = false;
  bool FEnabled = true;
  bool FActiveDesigntime = false;
  bool FActiveRuntime = false;
  TnxStateComponentState FState = nxssInactive;
  TnxStateTransition FTransition = nxstNone;
  std::exception_ptr FLastShutdownError;
  int FChangeDepth = 0;
};

}  // namespace nx
