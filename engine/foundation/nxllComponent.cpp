/*
 * Implements naming, linking, orderly destruction, registration, logging and stepwise activation
 * for the engine's components. Each component keeps a locked list of the components it is linked
 * to, and NotifyLinkedComponents walks a copy of that list, recording each call in a process-wide
 * table so that a receiver on another thread is not deleted under a running call. State changes
 * travel the same route: ChangeState announces each step to the links first, and a receiver can
 * veto it or bring itself up or down beforehand. Free must run before the destructor, because
 * deactivation and the farewell to the links need the derived overrides. Settings and streams only
 * note a wish to be active, which ApplyPendingActive carries out later.
 */
#include "nxllComponent.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "FormatSettings.h"
#include "nxllBdeStrings.h"

namespace nx {

namespace {

bool SameText(std::string_view a, std::string_view b) {
  return TStringList::CompareOrdinal(a, b, false) == 0;
}

// Expects 0 to 99; a larger or negative value would give characters that are not digits. 7 gives
// "07".
std::string TwoDigits(int64_t value) {
  return std::string(1, static_cast<char>('0' + value / 10)) +
         static_cast<char>('0' + value % 10);
}

// The engine's own exceptions answer with their virtual ClassName; any other standard exception is
// named from its run-time type.
std::string ExceptionClassName(const std::exception& e) {
  if (const auto* own = dynamic_cast<const Exception*>(&e)) return own->ClassName();
  return nxClassNameOf(typeid(e));
}

// The notifications under way, by receiver and calling thread. A sender
// calls its receivers without its link list's lock (two components that
// notify each other would otherwise take the two locks in both orders); a
// receiver that goes waits here until the other threads' calls into it
// have returned. Its padlock is taken under a link list's, never the
// other way round.
class TInFlightCalls {
public:
  // Must be called while the receiver is still known to be linked, that is under the sender's link
  // list lock. One thread may enter the same receiver several times when notifications nest; each
  // entry is kept separately.
  void Enter(const TnxComponent* receiver) {
    std::lock_guard lock(FMutex);
    FCalls.push_back({receiver, std::this_thread::get_id()});
  }
  void Leave(const TnxComponent* receiver) noexcept {
    {
      std::lock_guard lock(FMutex);
      // Erases a single matching entry, so an outer call by the same thread into the same receiver
      // stays listed until it returns as well.
      const auto it = std::find(FCalls.begin(), FCalls.end(),
                                TCall{receiver, std::this_thread::get_id()});
      if (it != FCalls.end()) FCalls.erase(it);
    }
    // Wakes all waiters because each may be waiting for a different receiver; every one of them
    // checks its own condition again.
    FDone.notify_all();
  }
  // Calls into Receiver by the current thread are on its own stack: a
  // receiver may go from inside a notification it is handling.
  void WaitForOthers(const TnxComponent* receiver) noexcept {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock(FMutex);
    // Returns at once when no other thread is inside the receiver. Counting the current thread's
    // own entries would make a receiver that goes from inside its own notification wait for itself
    // forever.
    FDone.wait(lock, [&] {
      return std::none_of(FCalls.begin(), FCalls.end(), [&](const TCall& call) {
        return call.Receiver == receiver && call.Thread != self;
      });
    });
  }

private:
  struct TCall {
    const TnxComponent* Receiver;
    std::thread::id Thread;
    bool operator==(const TCall&) const = default;
  };
  std::mutex FMutex;
  std::condition_variable FDone;
  std::vector<TCall> FCalls;
};

TInFlightCalls& InFlightCalls() {
  // Created on first use and never deleted, so a component destroyed during program exit can still
  // use the table.
  static TInFlightCalls* calls = new TInFlightCalls;  // outlives static components
  return *calls;
}

}  // namespace

// ------------------------------------------------------------ engine version

std::string nxVersionText() {
  // Pads the lower four digits: 20706 % 10000 is 706, which becomes "0706", and 20706 / 10000 is
  // 2. The remainder has at most four digits, so the pad count cannot go below zero.
  std::string fraction = std::to_string(nxVersionNumber % 10000);
  fraction.insert(0, 4 - fraction.size(), '0');
  return std::to_string(nxVersionNumber / 10000) + "." + fraction + " " + nxVersionBuild;
}

std::string nxInt64ToGroupedStr(int64_t value) {
  // The magnitude as unsigned, so that the smallest value has one too.
  uint64_t magnitude = value < 0 ? uint64_t{0} - static_cast<uint64_t>(value)
                                 : static_cast<uint64_t>(value);
  const std::string digits = std::to_string(magnitude);
  const char separator = FormatSettings().ThousandSeparator;
  std::string result = value < 0 ? "-" : "";
  for (size_t i = 0; i < digits.size(); ++i) {
    // A separator goes in wherever the number of digits still to come is a multiple of three. For
    // 1234567 that is before index 1 (six left) and index 4 (three left), giving 1, 234 and 567;
    // the test on i keeps one from leading a number such as 123456.
    if (i > 0 && (digits.size() - i) % 3 == 0) result += separator;
    result += digits[i];
  }
  return result;
}

// ------------------------------------------------------------------ persistent

std::string TnxPersistent::ClassName() const { return nxClassNameOf(typeid(*this)); }

// The source does the copying through its AssignTo, so a class can support a new destination type
// without changing that type. A null source has no one to ask and is refused here with "nil" as
// its class name.
void TnxPersistent::Assign(const TnxPersistent* source) {
  if (source) {
    source->AssignTo(this);
    return;
  }
  throw EConvertError(Format("Cannot assign a %s to a %s", "nil", ClassName()));
}

void TnxPersistent::AssignTo(TnxPersistent* dest) const {
  throw EConvertError(Format("Cannot assign a %s to a %s", ClassName(),
                             dest ? dest->ClassName() : std::string("nil")));
}

// --------------------------------------------------------------- components

void TnxComponent_BCB::EndLoading() {
  // Cleared before Loaded runs, so that a SetActiveRuntime call made from a Loaded override is
  // applied and not merely stored.
  FLoading = false;
  Loaded();
}

void TnxComponentDeleter::operator()(TnxComponent* component) const noexcept {
  TnxComponent::Free(component);
}

TnxComponent::TnxComponent()
    : FLinkedComponents(std::make_unique<TnxListPadlock>(std::make_unique<TnxSortedList>())) {}

TnxComponent::~TnxComponent() {
  // Reached without Free: the links must not keep a pointer to this object.
  try {
    // After Free this returns at once, since FDestroying is already set. Virtual calls no longer
    // reach derived overrides here, so a derived class cannot rely on this path for its own
    // shutdown.
    NotifyLinkedComponents(nxcnDestroying, nullptr);
  } catch (...) {
  }
  // Picks up links that survived the notification, for example when a receiver threw and the ones
  // after it were not called. Works on a copied list; each removal is guarded so that one failure
  // does not keep the others from being tried.
  for (TnxComponent* other : LinkedComponents()) {
    try {
      other->RemoveLinkedComponent(this);
    } catch (...) {
    }
  }
  InFlightCalls().WaitForOthers(this);
}

void TnxComponent::Free(TnxComponent* component) noexcept {
  if (!component) return;
  try {
    component->BeforeDestruction();
  } catch (...) {
    // Destruction goes on; what could not be told is cleaned up below.
  }
  // Unlinked now, it gets no new notification; those under way end while
  // the whole object is still there.
  InFlightCalls().WaitForOthers(component);
  // The component may decline, in which case it has taken over its own deletion and must not be
  // touched here any more.
  if (component->ReadyToDelete()) delete component;
}

void TnxComponent::BeforeDestruction() { NotifyLinkedComponents(nxcnDestroying, nullptr); }

std::string TnxComponent::ClassName() const { return nxClassNameOf(typeid(*this)); }

std::string TnxComponent::DisplayName() const {
  if (!FDisplayName.empty()) return FDisplayName;
  if (!Name().empty()) return Name();
  return ClassName();
}

bool TnxComponent::IsDisplayNameStored() const {
  // A name that merely repeats Name or the class name need not be stored, because DisplayName
  // falls back to those anyway.
  return !FDisplayName.empty() && !SameText(FDisplayName, Name()) &&
         !SameText(FDisplayName, ClassName());
}

// Unlike DisplayName, this does not fall back to the class name, so the result can be empty.
std::string TnxComponent::GetDisplayName() const {
  return FDisplayName.empty() ? Name() : FDisplayName;
}

const TnxComponentExceptionClass& TnxComponent::GetExceptionClass() const {
  return nxComponentExceptionClass<EnxComponentException>();
}

// Returns the component itself so that a call can be chained onto the check.
TnxComponent* TnxComponent::CheckErrorCode(TnxErrorCode code) {
  if (code != 0) RaiseErrorCode(code);
  return this;
}

void TnxComponent::RaiseErrorCode(TnxErrorCode code) {
  // GetExceptionClass is virtual, so the exception raised has the type the derived class declared,
  // even though the raise happens here.
  std::rethrow_exception(GetExceptionClass().CreateForCode(this, code));
}

void TnxComponent::RaiseMessage(std::string_view msg) {
  std::rethrow_exception(GetExceptionClass().CreateForMessage(this, msg));
}

void TnxComponent::LinkComponent(TnxComponent* other) {
  // A component on its way out takes no new links; one added after its farewell would miss the
  // nxcnDestroying notification.
  if (!other || other == this || FDestroying || other->FDestroying) return;
  other->AddLinkedComponent(this);
  AddLinkedComponent(other);
}

void TnxComponent::UnlinkComponent(TnxComponent* other) {
  if (!other) return;
  // The two lists are changed one after the other, so neither component's list lock is held while
  // the other's is taken.
  other->RemoveLinkedComponent(this);
  RemoveLinkedComponent(other);
}

void TnxComponent::AddLinkedComponent(TnxComponent* component) {
  FLinkedComponents->Add(component);
}

void TnxComponent::RemoveLinkedComponent(TnxComponent* component) {
  FLinkedComponents->Remove(component);
}

bool TnxComponent::IsLinkedTo(const TnxComponent* component) const {
  TnxListReadLock<TnxSortedList> list(*FLinkedComponents);
  return list->IndexOf(const_cast<TnxComponent*>(component)) >= 0;
}

// Returns a snapshot taken under the lock. The pointers are not kept alive by it: a component in
// the result may go once the lock is released.
std::vector<TnxComponent*> TnxComponent::LinkedComponents() const {
  TnxListReadLock<TnxSortedList> list(*FLinkedComponents);
  std::vector<TnxComponent*> result;
  result.reserve(static_cast<size_t>(list->Count()));
  for (int32_t i = 0; i < list->Count(); ++i)
    result.push_back(static_cast<TnxComponent*>(list->GetItem(i)));
  return result;
}

void TnxComponent::LinkedNotification(TnxComponent* sender, TnxComponentNotification kind,
                                      void* data) {
  switch (kind) {
    case nxcnDestroying:
      UnlinkComponent(sender);
      break;
    case nxcnBroadcast: {
      auto* reached = static_cast<TnxList*>(data);
      // Joining the list before passing the broadcast on is what ends it in a ring. With A and B
      // linked to each other, B adds itself and notifies A; when A's turn leads back to B, B is
      // found in the list and stops. Without a list the broadcast goes no further.
      if (reached && reached->IndexOf(this) < 0) {
        reached->Add(this);
        NotifyLinkedComponents(nxcnBroadcast, data);
      }
      break;
    }
    default:
      break;
  }
}

void TnxComponent::NotifyLinkedComponents(TnxComponentNotification kind, void* data,
                                          TnxComponent* except) {
  if (kind == nxcnDestroying) {
    // The flag is set before any receiver is called, so a nested or later farewell, such as the
    // destructor's, does nothing.
    if (FDestroying) return;
    FDestroying = true;
  }
  // Receivers may unlink themselves (and a destroyed sender's links go
  // away), so walk a copy and skip whoever has left meanwhile. Each is
  // called without the list's lock, listed as called while it still is in
  // the list: it goes only once the call has returned.
  std::vector<void*> receivers;
  {
    TnxListReadLock<TnxSortedList> list(*FLinkedComponents);
    receivers.reserve(static_cast<size_t>(list->Count()));
    for (int32_t i = 0; i < list->Count(); ++i) receivers.push_back(list->GetItem(i));
  }
  TInFlightCalls& calls = InFlightCalls();
  // An exception from a receiver leaves this loop and the remaining receivers are not called.
  // AllowStateChange relies on that: a veto reaches it as an exception.
  for (auto it = receivers.rbegin(); it != receivers.rend(); ++it) {
    auto* receiver = static_cast<TnxComponent*>(*it);
    if (receiver == except) continue;
    {
      TnxListReadLock<TnxSortedList> list(*FLinkedComponents);
      if (list->IndexOf(receiver) < 0) continue;
      // Entered under the same lock as the membership check. A receiver that is going must first
      // be removed from this list, which needs the lock, so it is either seen as gone above or
      // finds this entry when it waits.
      calls.Enter(receiver);
    }
    // Takes the entry out again when the call throws too; a leftover entry would make the
    // receiver's destruction wait forever.
    struct TLeave {
      TInFlightCalls& Calls;
      const TnxComponent* Receiver;
      ~TLeave() { Calls.Leave(Receiver); }
    } leave{calls, receiver};
    receiver->LinkedNotification(this, kind, data);
  }
}

TnxComponent::TLinkLock::TLinkLock(const TnxComponent& component)
    : FAccess(*component.FLinkedComponents) {
  FAccess.BeginWrite();
}

TnxComponent::TLinkLock::~TLinkLock() { FAccess.EndWrite(); }

const TnxClass* TnxComponent::FindClassWithSuffix(std::string_view suffix) const {
  // Walks from the most derived class upwards, so a class without a registered companion inherits
  // the one of its nearest ancestor that has it.
  for (const std::string& name : nxClassNameChain(typeid(*this))) {
    if (const TnxClass* cls = nxGetClass(name + std::string(suffix))) return cls;
  }
  return nullptr;
}

bool TnxComponent::HasSettingsClass() const { return FindClassWithSuffix("Settings") != nullptr; }

// Builds the real list of names, so an override of GetInfoNames is enough to make this answer
// true.
bool TnxComponent::HasInfo() const {
  TStringList names;
  GetInfoNames(names);
  return names.Count() > 0;
}

void TnxComponent::GetInfoNames(TStringList&) const {}
void TnxComponent::GetInfoValues(TStringList&) const {}
void TnxComponent::DefineSettings(TnxSettingsList&) const {}
void TnxComponent::LoadSettings(const InxSettings&) {}
void TnxComponent::SaveSettings(InxSettings&) const {}

void TnxComponent::CheckStreamVersion(TnxReader& reader, int32_t version) {
  // The integer is consumed by the check, so the reader then stands at the first field of the
  // block.
  if (reader.ReadInteger() != version) RaiseErrorCode(nxeIncompatibleStream);
}

void TnxComponent::ReadFromStream(TnxReader& reader) {
  CheckStreamVersion(reader, 1);
  SetName(reader.ReadString());
}

void TnxComponent::WriteToStream(TnxWriter& writer) const {
  // The order must match ReadFromStream: version, then name. A change of layout needs a new
  // version number on both sides.
  writer.WriteInteger(int32_t{1});
  writer.WriteString(Name());
}

// ------------------------------------------------------ registerable classes

namespace {

std::unique_ptr<TStringList>& RegisteredClassNames() {
  static std::unique_ptr<TStringList> names;
  return names;
}

}  // namespace

bool TnxRegisterableComponent::AddRegisteredClassName(std::string_view name) {
  std::unique_ptr<TStringList>& names = RegisteredClassNames();
  if (!names) {
    names = std::make_unique<TStringList>();
    // The list must be sorted because Find does a binary search.
    names->SetSorted(true);
    names->SetDuplicates(dupError);
  }
  int32_t index = 0;
  // Looks first, so that a duplicate is reported as false and Add never meets the dupError rule.
  if (names->Find(name, index)) return false;
  names->Add(name);
  return true;
}

void TnxRegisterableComponent::RemoveRegisteredClassName(std::string_view name) noexcept {
  std::unique_ptr<TStringList>& names = RegisteredClassNames();
  if (!names) return;
  int32_t index = 0;
  if (names->Find(name, index)) names->Delete(index);
  // The list is dropped with its last name; a later registration creates it anew.
  if (names->Count() == 0) names.reset();
}

bool TnxRegisterableComponent::IsClassRegistered(std::string_view className) noexcept {
  const std::unique_ptr<TStringList>& names = RegisteredClassNames();
  int32_t index = 0;
  return names && names->Find(className, index);
}

// ------------------------------------------------------------------ logging

bool TnxBaseLog::Enabled() const {
  TLinkLock lock(*this);
  return FEnabled;
}

void TnxBaseLog::SetEnabled(bool value) {
  // The lock is held across the comparison, the assignment and the hook, so EnableLog and
  // DisableLog run in the same order as the changes of the flag.
  TLinkLock lock(*this);
  if (FEnabled == value) return;
  FEnabled = value;
  if (value)
    EnableLog();
  else
    DisableLog();
}

void TnxLoggableComponent::SetEventLog(TnxBaseLog* log) {
  if (log == FEventLog) return;
  // The old log is unlinked before the pointer changes; otherwise it would stay linked and go on
  // notifying this component.
  if (FEventLog) UnlinkComponent(FEventLog);
  FEventLog = log;
  if (log) LinkComponent(log);
}

void TnxLoggableComponent::LogMessage(std::string_view msg, TnxErrorCode code,
                                      uint32_t mask, int32_t data1, int32_t data2,
                                      std::string_view category, int32_t level) {
  if (IsLogging()) FEventLog->LogMessage(msg, code, mask, data1, data2, category, level);
}

void TnxLoggableComponent::LogLines(const TStringList& lines, uint32_t mask, int32_t data1,
                                    int32_t data2, std::string_view category,
                                    int32_t level) {
  if (IsLogging()) FEventLog->LogLines(lines, mask, data1, data2, category, level);
}

void TnxLoggableComponent::LogException(const std::exception& e, uint32_t mask,
                                        int32_t data1, int32_t data2,
                                        std::string_view category, int32_t level) {
  if (IsLogging()) FEventLog->LogException(e, mask, data1, data2, category, level);
}

void TnxLoggableComponent::LinkedNotification(TnxComponent* sender,
                                              TnxComponentNotification kind, void* data) {
  TnxRegisterableComponent::LinkedNotification(sender, kind, data);
  // The inherited call has already unlinked the sender; clearing the pointer here makes IsLogging
  // answer false from now on.
  if (kind == nxcnDestroying && sender == FEventLog) FEventLog = nullptr;
}

// ------------------------------------------------------------ state machine

std::string nxStateComponentStateName(TnxStateComponentState state) {
  switch (state) {
    case nxssInactive:
      return rsnxStateInactive;
    case nxssUnsupported:
      return rsnxStateUnsupported;
    case nxssStopped:
      return rsnxStateStopped;
    case nxssStarted:
      return rsnxStateStarted;
  }
  return "";
}

TnxStateComponent::TnxStateComponent() = default;

void TnxStateComponent::BeforeDestruction() {
  try {
    // Deactivates while the links still exist, so that dependent components hear of the steps down
    // and can follow. An error is kept and destruction continues with the farewell.
    Close();
  } catch (...) {
    KeepShutdownError(std::current_exception());
  }
  TnxLoggableComponent::BeforeDestruction();
}

void TnxStateComponent::SetEnabled(bool value) {
  // Deactivation comes first; if it throws, the component keeps its old Enabled value.
  if (!value) SetActive(false);
  FEnabled = value;
}

void TnxStateComponent::SetActive(bool value) {
  if (value)
    ChangeState(nxssStarted);
  else if (FState != nxssUnsupported)
    ChangeState(nxssInactive);
}

void TnxStateComponent::SetActiveRuntime(bool value) {
  FActiveRuntime = value;
  if (IsLoading()) return;
  try {
    SetActive(value);
  } catch (...) {
    // A failed or vetoed change leaves the flag showing what the component really is, not what was
    // asked for.
    FActiveRuntime = IsActive();
    throw;
  }
  FActiveRuntime = IsActive();
}

void TnxStateComponent::Loaded() {
  TnxLoggableComponent::Loaded();
  if (!IsActive()) SetActive(FActiveRuntime);
}

void TnxStateComponent::SetTransition(TnxStateTransition value) {
  FTransition = value;
  StateTransitionChanged();
}

void TnxStateComponent::KeepShutdownError(std::exception_ptr error) noexcept {
  // Only the first error is kept, as later ones are often just its consequences.
  if (!FLastShutdownError) FLastShutdownError = std::move(error);
}

void TnxStateComponent::RunStep(TnxStateTransition step) {
  switch (step) {
    case nxstNone:
      return;
    case nxstDeactivate:
      DoDeactivate();
      return;
    case nxstStop:
      DoStop();
      return;
    case nxstInvalid:
      RaiseMessage(rsnxInvalidStateTransition);
    case nxstActivate:
    case nxstStart:
      break;
  }
  // Applies to upward steps only, so a disabled component can still be taken down. It is raised
  // before the step begins, so there is nothing to undo.
  if (!FEnabled) RaiseMessage(rsnxComponentDisabled);
  try {
    if (step == nxstActivate)
      DoActivate();
    else
      DoStart();
  } catch (...) {
    // Undo the half-done step; its own failure must not hide the first.
    try {
      // DoDeactivate or DoStop runs here after its counterpart failed partway, so overrides must
      // cope with a step that was only half done.
      if (step == nxstActivate)
        DoDeactivate();
      else
        DoStop();
    } catch (...) {
      KeepShutdownError(std::current_exception());
    }
    throw;
  }
}

// One step at a time toward Target:
//  - a veto (or no way on, as from Unsupported) ends the call quietly;
//  - going down (Target Inactive) always completes: a failing step is kept
//    as the last shutdown error and the state moves on;
//  - any other failure takes the component down to Inactive (errors
//    ignored) and is raised again, after being logged.
void TnxStateComponent::ChangeState(TnxStateComponentState target) {
  // Cleared by the outermost call only: the nested way down after a failure must not wipe an error
  // recorded by the failed step's undo.
  if (FChangeDepth == 0) FLastShutdownError = nullptr;
  struct TDepth {
    int& Depth;
    explicit TDepth(int& depth) : Depth(depth) { ++Depth; }
    ~TDepth() { --Depth; }
  } depth(FChangeDepth);

  TnxStateComponentState oldState = FState;
  TnxStateComponentState nextState = FState;
  try {
    // The tables give one step at a time. From Inactive to Started the next state is Stopped
    // (activate), then Started (start); from Started to Inactive it is Stopped (stop), then
    // Inactive (deactivate).
    while (FState != target) {
      oldState = FState;
      nextState = nxStateComponentNextState[FState][target];
      const TnxStateTransition saved = FTransition;
      // Set before the links are asked, so that a linked component that changes in response and
      // notifies back finds this one busy and LinkedStateChanging ignores it.
      SetTransition(nxStateComponentTransition[FState][nextState]);
      try {
        if (FState == nextState || !AllowStateChange(FState, nextState)) {
          SetTransition(saved);
          return;
        }
        try {
          RunStep(FTransition);
        } catch (...) {
          if (target != nxssInactive) throw;
          KeepShutdownError(std::current_exception());
        }
        // The state moves only after the step has run, so during DoActivate or DoStart State still
        // gives the old value, while listeners in StateChanged see the new one.
        FState = nextState;
        StateChanged(oldState, nextState);
      } catch (...) {
        // Assigned directly, with the hook called separately inside its own guard, so that a
        // throwing OnStateTransChanged cannot replace the error being raised.
        FTransition = saved;
        try {
          StateTransitionChanged();
        } catch (...) {
        }
        throw;
      }
      SetTransition(saved);
    }
  } catch (const std::exception& e) {
    // A call already heading for Inactive does not start another way down; its error goes straight
    // to the caller.
    if (target == nxssInactive) throw;
    const TnxErrorCode code = nxConvertException(e);
    try {
      LogFormatted(rsnxStateChangeError, 0xFFFFFFF, 0, 0, "default", 3, code,
                   nxStateComponentStateName(oldState),
                   nxStateComponentStateName(nextState), ExceptionClassName(e), e.what());
    } catch (...) {
    }
    try {
      // Starts from the state reached so far. If DoStart fails on the way from Inactive, RunStep
      // has called DoStop, FState is still Stopped, and this call adds the deactivate step. If
      // DoActivate fails, FState is still Inactive and no step is left.
      ChangeState(nxssInactive);
    } catch (...) {
    }
    throw;
  }
}

bool TnxStateComponent::AllowStateChange(TnxStateComponentState oldState,
                                         TnxStateComponentState newState) {
  TnxStateChange change{oldState, newState};
  try {
    NotifyLinkedComponents(nxcnStateChanging, &change);
  } catch (const EnxAbortStateChange&) {
    return false;
  }
  return true;
}

void TnxStateComponent::StateChanged(TnxStateComponentState oldState,
                                     TnxStateComponentState newState) {
  FActiveRuntime = newState == nxssStarted;
  TnxStateChange change{oldState, newState};
  NotifyLinkedComponents(nxcnStateChanged, &change);
  if (OnStateChanged) OnStateChanged(*this);
  // Each step that ends in a state other than Started sets the time back to 0.
  FStartedAt = newState == nxssStarted && newState != oldState ? Now() : 0;
}

void TnxStateComponent::StateTransitionChanged() {
  if (OnStateTransChanged) OnStateTransChanged(*this);
}

void TnxStateComponent::LinkedNotification(TnxComponent* sender,
                                           TnxComponentNotification kind, void* data) {
  TnxLoggableComponent::LinkedNotification(sender, kind, data);
  if ((kind == nxcnStateChanging || kind == nxcnStateChanged) && data) {
    // The sender may be any linked component; one that is not a state component is ignored. Note
    // that the new state is passed before the old one, the reverse of TnxStateChange.
    if (auto* stateSender = dynamic_cast<TnxStateComponent*>(sender)) {
      const auto* change = static_cast<const TnxStateChange*>(data);
      LinkedStateChanging(stateSender, kind == nxcnStateChanging, change->NewState,
                          change->OldState);
    }
  }
}

void TnxStateComponent::LinkedStateChanging(TnxStateComponent* sender, bool isBefore,
                                            TnxStateComponentState newState,
                                            TnxStateComponentState oldState) {
  // A component in the middle of its own step does not react, which keeps components linked in a
  // circle from driving each other endlessly.
  if (FTransition != nxstNone) return;
  const TnxStateTransition senderStep = nxStateComponentTransition[oldState][newState];
  if (senderStep == nxstNone || senderStep == nxstInvalid) return;
  if (ShouldFollowLinked(sender, isBefore, newState, senderStep)) ChangeState(newState);
}

bool TnxStateComponent::ShouldFollowLinked(TnxStateComponent* sender, bool isBefore,
                                           TnxStateComponentState newState,
                                           TnxStateTransition senderTransition) {
  if (!isBefore) return false;
  // The step this component itself would take towards the sender's new state. If the sender goes
  // from Started to Stopped while this one is Inactive, its own step would be activate, which is
  // upward, so it does not follow and is not pulled up by a sender going down.
  const TnxStateTransition own =
      nxStateComponentTransition[FState][nxStateComponentNextState[FState][newState]];
  if (nxIsUpwardTransition(senderTransition))
    return nxIsUpwardTransition(own) && sender->DependsOn(this);
  return !nxIsUpwardTransition(own) && DependsOn(sender);
}

bool TnxStateComponent::DependsOn(TnxStateComponent*) { return false; }

void TnxStateComponent::CheckInactive() {
  // Stopped counts as active here; CheckInactiveOrStopped is the looser check that objects to
  // Started only.
  if (IsActive()) RaiseMessage(rsnxComponentMustBeInactive);
}

void TnxStateComponent::CheckInactiveOrStopped() {
  if (FState == nxssStarted) RaiseMessage(rsnxComponentMustBeInactiveOrStopped);
}

void TnxStateComponent::CheckStarted() {
  if (FState != nxssStarted) RaiseMessage(rsnxComponentMustBeStarted);
}

void TnxStateComponent::ApplyPendingActive() {
  if (!FPendingActive) return;
  // Cleared before activating, so a failed activation is not tried again by the next call.
  FPendingActive = false;
  SetActive(true);
}

std::string TnxStateComponent::Uptime() const {
  if (FState != nxssStarted || FStartedAt == 0) return "";
  // Guards against a clock that was set back, which would give a negative time and break
  // TwoDigits.
  const double elapsed = std::max(0.0, Now() - FStartedAt);
  // Date values count in days, so this gives milliseconds; rounding first keeps a tiny
  // floating-point shortfall from costing a whole second. 1.5 days is 129600 seconds: day 1, hour
  // 36 % 24 = 12, shown as "1.12:00:00".
  const auto ms = static_cast<int64_t>(std::llround(elapsed * 86400000.0));
  const int64_t seconds = ms / 1000;
  return std::to_string(seconds / 86400) + "." + TwoDigits(seconds / 3600 % 24) + ":" +
         TwoDigits(seconds / 60 % 60) + ":" + TwoDigits(seconds % 60);
}

void TnxStateComponent::GetInfoNames(TStringList& list) const {
  TnxLoggableComponent::GetInfoNames(list);
  if (HasUptime()) list.Add("Uptime");
}

void TnxStateComponent::GetInfoValues(TStringList& list) const {
  TnxLoggableComponent::GetInfoValues(list);
  // Uses the same condition as GetInfoNames, so that names and values stay paired by position.
  if (HasUptime()) list.Add(Uptime());
}

void TnxStateComponent::DefineSettings(TnxSettingsList& settings) const {
  TnxLoggableComponent::DefineSettings(settings);
  // These names must match the keys used in LoadSettings and SaveSettings.
  settings.push_back({Variant("false"), "Active", "Active", nxskOnOff});
  settings.push_back({Variant("false"), "EventLogEnabled", "EventLogEnabled", nxskOnOff});
}

void TnxStateComponent::LoadSettings(const InxSettings& source) {
  TnxLoggableComponent::LoadSettings(source);
  SetEventLogEnabled(source.ReadBool("EventLogEnabled", GetEventLogEnabled()));
  // Only remembered, so that loading settings does not start the component. The current values
  // serve as defaults, so a missing key changes nothing for the event log and leaves an active
  // component marked as active.
  FPendingActive = source.ReadBool("Active", IsActive());
}

void TnxStateComponent::SaveSettings(InxSettings& target) const {
  TnxLoggableComponent::SaveSettings(target);
  target.WriteBool("Active", IsActive());
  target.WriteBool("EventLogEnabled", GetEventLogEnabled());
}

void TnxStateComponent::ReadFromStream(TnxReader& reader) {
  TnxLoggableComponent::ReadFromStream(reader);
  // Each class level writes its own version number, so this block can change without touching the
  // inherited one.
  CheckStreamVersion(reader, 1);
  SetEventLogEnabled(reader.ReadBoolean());
  FPendingActive = reader.ReadBoolean();
}

void TnxStateComponent::WriteToStream(TnxWriter& writer) const {
  TnxLoggableComponent::WriteToStream(writer);
  writer.WriteInteger(int32_t{1});
  writer.WriteBoolean(GetEventLogEnabled());
  writer.WriteBoolean(IsActive());
}

}  // namespace nx
