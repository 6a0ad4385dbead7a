// The abstract engine component.
#include "nxllConvertException.h"
#include "nxsdServerEngine.h"

namespace nx {

namespace {

// Keeps what server engines share: the list of sessions, a live count per object kind, and the
// linked components that are told when server objects come and go. Linking a state component that
// is also a listener puts it in FListeners; ObjectCreated and ObjectDestroyed reach the started
// ones through TellListeners. A move down in state passes ChangeState, which refuses a thread that
// is inside one of this engine's sessions, since DoStop and BeforeDestruction free them all.
constexpr const char* kCounterNames[nxokNone] = {"Sessions", "Databases", "Transaction Contexts",
                                                 "Cursors", "Statements"};

}  // namespace

TnxBaseServerEngine::TnxBaseServerEngine() = default;

TnxBaseServerEngine::~TnxBaseServerEngine() = default;

TnxErrorCode TnxBaseServerEngine::ExceptionToErrorCode() noexcept {
  InxLog* log = nullptr;
  try {
    // Getting the log may throw too. That is swallowed and log stays null, so the exception being
    // converted is still the current one afterwards and nothing escapes this noexcept method.
    if (IsLogging()) log = EventLog();
  } catch (...) {
  }
  return nxConvertCurrentException(log);
}

void TnxBaseServerEngine::TellListeners(TListenerCall call, TnxAbstractServerObject* object) {
  // Most engines have none: no read side taken for every object made and freed.
  if (FListenerCount.load() == 0) return;
  TnxListReadLock<> list(FListeners);
  for (int32_t i = 0; i < list->Count(); ++i) {
    auto* component = static_cast<TnxStateComponent*>(list->GetItem(i));
    // Linked but not started components stay in the list and are passed over. The cast to the
    // listener relies on AddLinkedComponent having let in only components that pass it.
    if (component->State() == nxssStarted)
      (dynamic_cast<InxServerObjectListener*>(component)->*call)(object);
  }
}

void TnxBaseServerEngine::ObjectCreated(TnxAbstractServerObject* object) {
  TellListeners(&InxServerObjectListener::ServerObjectCreated, object);
}

void TnxBaseServerEngine::ObjectDestroyed(TnxAbstractServerObject* object) {
  TellListeners(&InxServerObjectListener::ServerObjectDestroyed, object);
}

TnxResult TnxBaseServerEngine::SessionOpen(TnxAbstractSession*& session,
                                           std::string_view userName,
                                           std::string_view password,
                                           std::string_view clientName, int32_t timeout) {
  return SessionOpenEx(session, userName, password, clientName, timeout, nxServerVersion);
}

void TnxBaseServerEngine::AddLinkedComponent(TnxComponent* component) {
  TnxStateComponent::AddLinkedComponent(component);
  auto* state = dynamic_cast<TnxStateComponent*>(component);
  if (!state || !dynamic_cast<InxServerObjectListener*>(component)) return;
  TnxListWriteLock<> list(FListeners);
  list->Add(state);
  // Set while the write side is held, so it follows the list; TellListeners reads it without the
  // lock.
  FListenerCount = list->Count();
}

void TnxBaseServerEngine::RemoveLinkedComponent(TnxComponent* component) {
  TnxStateComponent::RemoveLinkedComponent(component);
  auto* state = dynamic_cast<TnxStateComponent*>(component);
  if (!state) return;
  TnxListWriteLock<> list(FListeners);
  list->Remove(state);
  FListenerCount = list->Count();
}

void TnxBaseServerEngine::GetInfoNames(TStringList& list) const {
  TnxStateComponent::GetInfoNames(list);
  for (const char* name : kCounterNames) list.Add(name);
}

void TnxBaseServerEngine::GetInfoValues(TStringList& list) const {
  TnxStateComponent::GetInfoValues(list);
  // Same order as kCounterNames, so each value lines up with the name at its index.
  for (int kind = 0; kind < nxokNone; ++kind)
    list.Add(nxInt64ToGroupedStr(FCounts[kind].load()));
}

int32_t TnxBaseServerEngine::LiveCount(TnxServerObjectKind kind) const noexcept {
  return kind < nxokNone ? FCounts[kind].load() : 0;
}

void TnxBaseServerEngine::CountObject(TnxServerObjectKind kind, int32_t delta) noexcept {
  if (kind < nxokNone) FCounts[kind] += delta;
}

bool TnxBaseServerEngine::CalledFromOwnSession() {
  bool inside = false;
  FSessions.ForEach([&inside](TnxExtendableServerObject* item) {
    // ForEach still visits the remaining sessions after a hit; the test only spares their lock
    // checks. A thread running a lock's clean-up counts as holding it.
    if (!inside) inside = static_cast<TnxAbstractSession*>(item)->SessionLock()->HeldByThisThread();
  });
  // A session whose free began is out of the list: its delete, handed to
  // this thread, says so.
  return inside || FSessions.HandedFreeRunByThisThread();
}

void TnxBaseServerEngine::ChangeState(TnxStateComponentState target) {
  const TnxStateComponentState state = State();
  // Started to stopped is down, and so is any other state to inactive; inactive to stopped is not,
  // and skips the session check.
  const bool down =
      target != state && (target == nxssInactive || (target == nxssStopped && state == nxssStarted));
  if (down && CalledFromOwnSession()) RaiseErrorCode(nxeObjectInUse);
  TnxStateComponent::ChangeState(target);
}

bool TnxBaseServerEngine::ReadyToDelete() noexcept {
  // When the free is deferred the answer is false and the caller must not delete: the callback
  // does it once the handed frees have ended.
  return !FSessions.DeferUntilHandedFreesEnd([this] {
    HandedFreesEnded();
    delete this;
    return true;
  });
}

void TnxBaseServerEngine::BeforeDestruction() {
  TnxStateComponent::BeforeDestruction();
  FSessions.FreeAll();
}

void TnxBaseServerEngine::DoStop() {
  TnxStateComponent::DoStop();
  FSessions.FreeAll();
}

}  // namespace nx
