// Server objects, extenders, options and the name checks of the engine API.
#include "nxsdServerEngine.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <typeinfo>

#include "nxllConvertException.h"
#include "nxllUtils.h"

namespace nx {

// ------------------------------------------------------------ name checks

TnxErrorCode nxValidateAliasName(std::string_view name, bool emptyIsUnknown) {
  const TnxErrorCode code = nxCheckIdentifier(name, DBIERR_INVALIDALIASNAME, false, true);
  if (code != 0 && emptyIsUnknown && name.empty())
    return EnxBaseException::ReturnThreadError(DBIERR_UNKNOWNDB, "");
  return code;
}

namespace {

// The number of leading '#' characters.
size_t LeadingHashes(std::string_view name) noexcept {
  size_t n = 0;
  while (n < name.size() && name[n] == '#') ++n;
  return n;
}

}  // namespace

bool nxIsInMemoryTableName(std::string_view name) noexcept {
  if (name.size() >= 3 && name.front() == '<' && name.back() == '>') return true;
  return name.size() >= 4 && LeadingHashes(name) == 3;
}

bool nxIsGlobalTempTableName(std::string_view name) noexcept {
  return name.size() >= 3 && LeadingHashes(name) == 2;
}

bool nxIsLocalTempTableName(std::string_view name) noexcept {
  return name.size() >= 2 && LeadingHashes(name) == 1;
}

// ---------------------------------------------------------------- lists

TnxListLinks& TnxChildList::Links(TnxExtendableServerObject* item) const noexcept {
  return item->FLinks[FSlot];
}

void TnxChildList::Append(TnxExtendableServerObject* item) {
  std::lock_guard guard(FPadlock);
  TnxListLinks& links = Links(item);
  if (links.Linked) return;
  links.Older = FNewest;
  links.Newer = nullptr;
  links.List = this;
  links.Linked = true;
  if (FNewest)
    Links(FNewest).Newer = item;
  else
    FOldest = item;
  FNewest = item;
}

bool TnxChildList::Unlink(TnxExtendableServerObject* item) noexcept {
  TnxListLinks& links = Links(item);
  if (!links.Linked) return false;
  if (links.Older)
    Links(links.Older).Newer = links.Newer;
  else
    FOldest = links.Newer;
  if (links.Newer)
    Links(links.Newer).Older = links.Older;
  else
    FNewest = links.Older;
  links = TnxListLinks{};
  return true;
}

void TnxChildList::Remove(TnxExtendableServerObject* item) noexcept {
  std::lock_guard guard(FPadlock);
  if (!Unlink(item)) return;
  // A FreeAll may be waiting for this item's free, which can unlink it
  // after its record ended (a delete deferred to the thread still inside).
  if (item->Destroying()) {
    FFreesEnded.fetch_add(1);
    FFreesEnded.notify_all();
  }
}

void TnxChildList::RemoveDestroyed(TnxExtendableServerObject* item) noexcept {
  if (Links(item).Linked) Remove(item);
}

bool TnxChildList::Empty() {
  std::lock_guard guard(FPadlock);
  return FOldest == nullptr;
}

int32_t TnxChildList::Count() {
  std::lock_guard guard(FPadlock);
  int32_t n = 0;
  for (auto* item = FOldest; item; item = Links(item).Newer) ++n;
  return n;
}

void TnxChildList::ForEach(const std::function<void(TnxExtendableServerObject*)>& fn) {
  std::lock_guard guard(FPadlock);
  for (auto* item = FOldest; item;) {
    auto* next = Links(item).Newer;
    fn(item);
    item = next;
  }
}

void TnxChildList::CloseAll() noexcept {
  try {
    ForEach([](TnxExtendableServerObject* item) {
      try {
        item->Closing();
      } catch (...) {
        item->HandleException();
      }
    });
  } catch (...) {
  }
}

namespace {

std::atomic<TnxChildListWaitHook> gChildListWaitHook{nullptr};

// A free handed over ends on the thread it went to, maybe after its list
// let go of it or is gone: under this padlock it finds out whether its
// list is still there. Nothing else is taken under it.
struct THandedFrees {
  std::mutex Padlock;
  std::condition_variable Ended;
};

THandedFrees& HandedFrees() noexcept {
  static THandedFrees handed;
  return handed;
}

}  // namespace

void nxSetChildListWaitHook(TnxChildListWaitHook hook) noexcept { gChildListWaitHook = hook; }

TnxChildList::~TnxChildList() {
  // A thread inside a session call may free the engine: the session's
  // delete, handed to that thread, ends after the list.
  if (!FHandedFrees.load()) return;
  std::lock_guard guard(HandedFrees().Padlock);
  LetGoOfHandedFrees();
}

void TnxChildList::FreeAll() noexcept {
  // No free under the padlock: a cursor's free takes its folder's table
  // padlock, under which another thread may be freeing an idle cursor of
  // this list (a close request), and that free unlinks it under this one.
  // The claim is made under the padlock, while the item is surely linked,
  // so that the other thread cannot have freed it meanwhile.
  const uint32_t me = nxGetCurrentThreadID();
  std::optional<int64_t> handedDeadline;
  for (;;) {
    TnxExtendableServerObject* claimed = nullptr;
    bool othersFreeing = false;
    uint32_t ended;
    {
      std::lock_guard guard(FPadlock);
      for (auto* item = FNewest; item && !claimed; item = Links(item).Older) {
        if (item->ClaimDestruction())
          claimed = item;
        else if (!item->DestroyedByThisThread())
          othersFreeing = true;
      }
      // Past the unlink another thread's free still reaches the owner; one
      // not yet known here has its item still linked (above).
      for (auto* free = FFrees; free && !othersFreeing; free = free->FNext)
        othersFreeing = free->FThread != me;
      ended = FFreesEnded.load();
    }
    if (claimed) {
      TnxAbstractServerObject::FreeClaimed(claimed);
    } else if (othersFreeing) {
      if (const TnxChildListWaitHook hook = gChildListWaitHook.load()) hook(*this);
      // Without a limit: a free runs to its end, and a free that ends after
      // the look above has moved the count.
      FFreesEnded.wait(ended);
    } else if (!FHandedFrees.load() || !AwaitHandedFrees(ended, handedDeadline)) {
      return;
    }
  }
}

bool TnxChildList::AwaitHandedFrees(uint32_t ended, std::optional<int64_t>& deadline) noexcept {
  THandedFrees& handed = HandedFrees();
  std::unique_lock lock(handed.Padlock);
  bool pending = false;
  for (auto* free = FHandedFrees.load(); free && !pending; free = free->FNext)
    pending = !free->FGivenUp && !free->RunByThisThread();
  if (!pending) return false;
  // The thread inside may never look at its cancellation (blocked in a
  // callback, or waiting for what this thread holds): it gets the bound
  // the session's free gave it, once more.
  IClock& clock = nxEngineClock();
  if (!deadline) deadline = clock.NowMs() + TnxSimpleLock::CleanupWaitMs;
  if (const TnxChildListWaitHook hook = gChildListWaitHook.load()) {
    lock.unlock();
    hook(*this);
    lock.lock();
  }
  if (!clock.WaitUntil(lock, handed.Ended, *deadline,
                       [this, ended] { return FFreesEnded.load() != ended; })) {
    // Those threads go on; they stay known, so that the owner frees
    // nothing they still use before they end.
    for (auto* free = FHandedFrees.load(); free; free = free->FNext)
      if (!free->RunByThisThread()) free->FGivenUp = true;
  }
  return true;
}

void TnxChildList::LetGoOfHandedFrees() noexcept {
  for (auto* free = FHandedFrees.load(); free;) {
    TFreeInProgress* next = free->FNext;
    free->FList = nullptr;
    free->FNext = nullptr;
    free = next;
  }
  FHandedFrees.store(nullptr);
}

bool TnxChildList::HandedFreeRunByThisThread() noexcept {
  if (!FHandedFrees.load()) return false;
  std::lock_guard guard(HandedFrees().Padlock);
  for (auto* free = FHandedFrees.load(); free; free = free->FNext)
    if (free->RunByThisThread()) return true;
  return false;
}

bool TnxChildList::DeferUntilHandedFreesEnd(TAfterHandedFrees after) noexcept {
  std::lock_guard guard(HandedFrees().Padlock);
  if (!FHandedFrees.load() && !FAfterRunning) return false;
  FAfterHandedFrees = std::move(after);
  return true;
}

void TnxChildList::RunAfterHandedFrees(TnxChildList* list, TAfterHandedFrees after) noexcept {
  for (;;) {
    bool ownerGone = false;
    try {
      ownerGone = after();
    } catch (...) {
    }
    if (ownerGone) return;
    // What was kept while it ran (the owner's delete, mostly) runs now,
    // unless frees handed over since are still to end: the last runs it.
    std::lock_guard guard(HandedFrees().Padlock);
    if (!list->FAfterHandedFrees || list->FHandedFrees.load()) {
      list->FAfterRunning = false;
      return;
    }
    after = std::exchange(list->FAfterHandedFrees, nullptr);
  }
}

TnxChildList::TFreeInProgress::TFreeInProgress(TnxChildList* list,
                                                TnxExtendableServerObject* leaving) noexcept
    : FList(list), FThread(nxGetCurrentThreadID()), FLock(nullptr) {
  if (!FList) return;
  std::lock_guard guard(FList->FPadlock);
  FNext = FList->FFrees;
  FList->FFrees = this;
  if (leaving) FList->Unlink(leaving);
}

TnxChildList::TFreeInProgress::TFreeInProgress(TnxChildList* list, TnxSimpleLock* lock) noexcept
    : FList(list), FThread(0), FLock(lock) {
  FLock->AddRef();
  std::lock_guard guard(HandedFrees().Padlock);
  FNext = FList->FHandedFrees.load();
  FList->FHandedFrees.store(this);
}

std::unique_ptr<TnxChildList::TFreeInProgress> TnxChildList::TFreeInProgress::HandOver(
    TnxSimpleLock& lock) const noexcept {
  if (!FList) return nullptr;
  return std::unique_ptr<TFreeInProgress>(new (std::nothrow) TFreeInProgress(FList, &lock));
}

bool TnxChildList::TFreeInProgress::RunByThisThread() const noexcept {
  // The owner now, not at the hand-over: a Terminate that finds the count
  // at 0 as that thread leaves runs the clean-up, and the delete, itself
  // (a FreeAll from inside that clean-up would otherwise wait for itself).
  return FLock->HeldByThisThread();
}

TnxChildList::TFreeInProgress::~TFreeInProgress() {
  if (FLock) {
    TnxChildList* runAfter = nullptr;
    TAfterHandedFrees after;
    {
      THandedFrees& handed = HandedFrees();
      std::lock_guard guard(handed.Padlock);
      if (TnxChildList* list = FList) {
        list->FFreesEnded.fetch_add(1);
        list->FFreesEnded.notify_all();
        // The last touch of the list: with none linked it goes without
        // looking at the hand-over padlock.
        TFreeInProgress* at = list->FHandedFrees.load();
        if (at == this) {
          list->FHandedFrees.store(FNext);
        } else {
          while (at->FNext != this) at = at->FNext;
          at->FNext = FNext;
        }
        // While it runs the owner stays: its delete is kept, not run.
        if (!list->FHandedFrees.load() && list->FAfterHandedFrees) {
          after = std::exchange(list->FAfterHandedFrees, nullptr);
          list->FAfterRunning = true;
          runAfter = list;
        }
      }
      handed.Ended.notify_all();
    }
    FLock->Release();
    if (runAfter) RunAfterHandedFrees(runAfter, std::move(after));
    return;
  }
  if (!FList) return;
  // All under the padlock: FreeAll decides under it, so the owner cannot
  // go before this thread has let go of it.
  std::lock_guard guard(FList->FPadlock);
  TFreeInProgress** at = &FList->FFrees;
  while (*at != this) at = &(*at)->FNext;
  *at = FNext;
  FList->FFreesEnded.fetch_add(1);
  FList->FFreesEnded.notify_all();
}

// ------------------------------------------------------------ extenders

TnxEngineExtenderOwner::~TnxEngineExtenderOwner() { FreeExtenders(); }

void TnxEngineExtenderOwner::FreeExtenders() noexcept {
  // One at a time and without the owner's padlock held while freeing: the
  // free takes the extended object's padlock, which the other order holds
  // while it reaches this one.
  for (;;) {
    TnxBaseEngineExtender* extender;
    {
      std::lock_guard guard(FPadlock);
      extender = FFirst;
    }
    if (!extender) return;
    TnxBaseEngineExtender::Free(extender);
  }
}

int32_t TnxEngineExtenderOwner::ExtenderCount() {
  std::lock_guard guard(FPadlock);
  int32_t n = 0;
  for (auto* e = FFirst; e; e = e->FOwnerNext) ++n;
  return n;
}

TnxBaseEngineExtender::~TnxBaseEngineExtender() { Detach(); }

void TnxBaseEngineExtender::Free(TnxBaseEngineExtender* extender) noexcept {
  if (!extender) return;
  extender->Detach();
  delete extender;
}

void TnxBaseEngineExtender::Attach() {
  if (FOwner) {
    std::lock_guard guard(FOwner->FPadlock);
    FOwnerPrior = FOwner->FLast;
    if (FOwner->FLast)
      FOwner->FLast->FOwnerNext = this;
    else
      FOwner->FFirst = this;
    FOwner->FLast = this;
    FInOwner = true;
  }
  if (FExtended) {
    TnxPadlock::EnsureAndLock(FExtended->FExtenderPadlock, false);
    std::lock_guard guard(*FExtended->FExtenderPadlock.load(), std::adopt_lock);
    FPrior = FExtended->FLastExtender;
    if (FPrior)
      FPrior->FNext = this;
    else
      FExtended->FFirstExtender.store(this);
    FExtended->FLastExtender = this;
    FAttached = true;
    FHearsChildren = HearsChildren();
    if (FHearsChildren) ++FExtended->FChildHearers;
  }
}

void TnxBaseEngineExtender::Detach() noexcept {
  if (FAttached && FExtended) {
    TnxPadlock& padlock = *FExtended->FExtenderPadlock.load();
    std::lock_guard guard(padlock);
    // A walk in progress that was to visit this extender next goes on with
    // the one after it.
    for (auto* walk = FExtended->FWalks; walk; walk = walk->Outer)
      if (walk->Next == this) walk->Next = FNext;
    if (FPrior)
      FPrior->FNext = FNext;
    else
      FExtended->FFirstExtender.store(FNext);
    if (FNext)
      FNext->FPrior = FPrior;
    else
      FExtended->FLastExtender = FPrior;
    if (FHearsChildren) --FExtended->FChildHearers;
    FNext = FPrior = nullptr;
    FAttached = false;
  }
  if (FInOwner && FOwner) {
    std::lock_guard guard(FOwner->FPadlock);
    if (FOwnerPrior)
      FOwnerPrior->FOwnerNext = FOwnerNext;
    else
      FOwner->FFirst = FOwnerNext;
    if (FOwnerNext)
      FOwnerNext->FOwnerPrior = FOwnerPrior;
    else
      FOwner->FLast = FOwnerPrior;
    FOwnerNext = FOwnerPrior = nullptr;
    FInOwner = false;
  }
}

// ------------------------------------------------------------ server objects

namespace {

// The tag under which server objects are live: other live objects at a
// handle's address are foreign.
const std::type_info& LiveTag() noexcept { return typeid(TnxAbstractServerObject); }

}  // namespace

TnxAbstractServerObject::~TnxAbstractServerObject() { UnregisterLive(); }

TnxErrorCode TnxAbstractServerObject::HandleException() noexcept {
  return TnxAbstractTimeoutObject::ConvertWithEngine(GetServerEngine());
}

void TnxAbstractServerObject::BeforeDestruction() {
  MarkDestroying();
  UnregisterLive();
}

void TnxAbstractServerObject::RaiseCode(TnxErrorCode code) const {
  if (TnxBaseServerEngine* engine = GetServerEngine())
    std::rethrow_exception(engine->GetExceptionClass().CreateForCode(engine, code));
  throw EnxBaseException::CreateByCode(code);
}

void TnxAbstractServerObject::RegisterLive() {
  nxRegisterLiveObject(static_cast<const TnxAbstractServerObject*>(this), LiveTag());
  FLive = true;
}

void TnxAbstractServerObject::UnregisterLive() noexcept {
  if (!FLive) return;
  FLive = false;
  nxUnregisterLiveObject(static_cast<const TnxAbstractServerObject*>(this));
}

TnxAbstractServerObject* TnxAbstractServerObject::FindLiveObject(const void* pointer) {
  const std::type_info* cls = nullptr;
  if (!pointer || !nxTryGetObjectClass(pointer, cls) || *cls != LiveTag()) return nullptr;
  // Registered under exactly this address by RegisterLive.
  return static_cast<TnxAbstractServerObject*>(const_cast<void*>(pointer));
}

bool TnxAbstractServerObject::ClaimDestruction() noexcept {
  uint32_t none = 0;
  return FDestroyer.compare_exchange_strong(none, nxGetCurrentThreadID());
}

bool TnxAbstractServerObject::DestroyedByThisThread() const noexcept {
  return FDestroyer.load() == nxGetCurrentThreadID();
}

void nxFreeServerObject(TnxAbstractServerObject* object) noexcept {
  if (object && object->ClaimDestruction()) TnxAbstractServerObject::FreeClaimed(object);
}

void TnxAbstractServerObject::FreeClaimed(TnxAbstractServerObject* object) noexcept {
  // The list is alive while the item is linked in it, and its FreeAll
  // then waits for the whole free: the item's destructor still reaches the
  // list and the owner. A delete deferred to another thread takes the
  // record along.
  TnxChildList::TFreeInProgress inProgress(object->OwnerList(), object->LeavesListAsFreeBegins());
  try {
    object->BeforeDestruction();
  } catch (...) {
    object->HandleException();
  }
  if (object->ReadyToFree(inProgress)) delete object;
}

TnxExtendableServerObject::TnxExtendableServerObject(TnxExtendableServerObject* parent)
    : FParent(parent) {
  if (!parent) return;
  // A session has none of its own (it has no parent), so a parent with one
  // is no session: the cast only for the few made right under a session.
  if (TnxAbstractSession* session = parent->Session())
    SetSession(session);
  else
    SetSession(dynamic_cast<TnxAbstractSession*>(parent));
}

TnxExtendableServerObject::~TnxExtendableServerObject() {
  while (TnxBaseEngineExtender* extender = FFirstExtender.load())
    TnxBaseEngineExtender::Free(extender);
  // Nothing else reaches the object any more: no locked exchange.
  delete FExtenderPadlock.load(std::memory_order_acquire);
  if (FAnnounced && FEngine) {
    try {
      FEngine->ObjectDestroyed(this);
    } catch (...) {
    }
  }
}

void TnxExtendableServerObject::AfterConstruction() {
  try {
    FEngine = GetServerEngine();
    if (FEngine) FEngine->ObjectCreated(this);
    FAnnounced = true;
    Construct();
    TnxResult code = NotifyExtenders(nxeaCreated, false, {});
    if (code == 0 && FParent && FParent->ChildrenHeard())
      code = FParent->NotifyExtenders(nxeaChildCreated, false, {TnxExtenderArg(this)});
    if (code != 0) RaiseCode(code);
    if (FEngine && CountKind() != nxokNone) {
      FEngine->CountObject(CountKind(), 1);
      FCounted = true;
    }
    if (FoundByVerifyObject()) RegisterLive();
  } catch (...) {
    nxFreeServerObject(this);
    throw;
  }
}

TnxBaseServerEngine* TnxExtendableServerObject::GetServerEngine() const {
  return FParent ? FParent->GetServerEngine() : nullptr;
}

TnxErrorCode TnxExtendableServerObject::HandleException() noexcept {
  TnxBaseServerEngine* engine = FEngine;
  if (!engine) {
    try {
      engine = GetServerEngine();
    } catch (...) {
    }
  }
  return TnxAbstractTimeoutObject::ConvertWithEngine(engine);
}

void TnxExtendableServerObject::Closing() {
  WalkExtenders([this](TnxBaseEngineExtender& extender) {
    try {
      extender.ObjectClosing();
    } catch (...) {
      HandleException();
    }
    return true;
  });
}

void TnxExtendableServerObject::BeforeDestruction() {
  // Destroying is set first, so that a notification below cannot free the
  // object a second time.
  TnxAbstractServerObject::BeforeDestruction();
  if (FCounted) {
    FCounted = false;
    FEngine->CountObject(CountKind(), -1);
  }
  NotifyExtenders(nxeaDestroying, true, {});
  if (FParent && FParent->ChildrenHeard())
    FParent->NotifyExtenders(nxeaChildDestroying, true, {TnxExtenderArg(this)});
  Closing();
}

namespace {

// What waits for the end of this thread's innermost walk of extenders.
thread_local std::vector<std::function<void()>>* tlsAfterWalk = nullptr;

}  // namespace

void nxAfterExtenderWalks(std::function<void()> action) {
  if (!tlsAfterWalk) {
    action();
    return;
  }
  tlsAfterWalk->push_back(std::move(action));
}

void TnxExtendableServerObject::WalkExtenders(
    const std::function<bool(TnxBaseEngineExtender&)>& fn) {
  if (!FFirstExtender.load()) return;
  // Runs what the walk left for its end once the padlock below is let go
  // (the guard goes first).
  struct TAfter {
    std::vector<std::function<void()>> Actions;
    std::vector<std::function<void()>>* Outer = tlsAfterWalk;
    TAfter() { tlsAfterWalk = &Actions; }
    ~TAfter() {
      tlsAfterWalk = Outer;
      for (std::function<void()>& action : Actions) {
        try {
          action();
        } catch (...) {
          // What could not be let go now is left to its owner's end.
        }
      }
    }
  } after;
  TnxPadlock::EnsureAndLock(FExtenderPadlock, false);
  std::lock_guard guard(*FExtenderPadlock.load(), std::adopt_lock);
  TWalk walk{FFirstExtender.load(), FWalks};
  FWalks = &walk;
  struct TPop {
    TnxExtendableServerObject* Self;
    TWalk* Walk;
    ~TPop() { Self->FWalks = Walk->Outer; }
  } pop{this, &walk};
  while (TnxBaseEngineExtender* extender = walk.Next) {
    walk.Next = extender->FNext;
    if (!fn(*extender)) break;
  }
}

TnxResult TnxExtendableServerObject::NotifyExtenders(uint8_t action, bool before,
                                                     TnxExtenderArgs args) {
  if (!FFirstExtender.load()) return 0;
  // One reference captured: the walk's function then holds it without an
  // allocation, and every server object is announced and freed here.
  struct TNotice {
    TnxExtendableServerObject& Self;
    uint8_t Action;
    bool Before;
    TnxExtenderArgs Args;
    bool OfChild;
    TnxResult Result = 0;
  } notice{*this, action, before, args,
           action == nxeaChildCreated || action == nxeaChildDestroying};
  try {
    WalkExtenders([&notice](TnxBaseEngineExtender& extender) {
      if (notice.OfChild && !extender.FHearsChildren) return true;
      try {
        notice.Result = extender.Notify(notice.Action, notice.Before, notice.Args);
      } catch (...) {
        notice.Result = notice.Self.HandleException();
      }
      return notice.Result == 0;
    });
  } catch (...) {
    notice.Result = HandleException();
  }
  return notice.Result;
}

TnxBaseEngineExtender* TnxExtendableServerObject::FindExtender(
    const std::function<bool(const TnxBaseEngineExtender&)>& matches) {
  TnxBaseEngineExtender* found = nullptr;
  WalkExtenders([&](TnxBaseEngineExtender& extender) {
    if (matches(extender)) found = &extender;
    return found == nullptr;
  });
  return found;
}

// ---------------------------------------------------------------- options

namespace {

std::string OptionLine(std::string_view name, std::string_view value) {
  std::string line(name);
  line += '=';
  line += value;
  return line;
}

std::atomic<uint64_t>& OptionsGeneration() noexcept {
  // 0 is no generation: a kept option starts unread.
  static std::atomic<uint64_t> generation{1};
  return generation;
}

}  // namespace

uint64_t nxOptionsGeneration() noexcept {
  return OptionsGeneration().load(std::memory_order_acquire);
}

void nxOptionsChanged() noexcept { OptionsGeneration().fetch_add(1, std::memory_order_acq_rel); }

bool TnxKeptOption::Refresh(TnxExtendableServerObject& object, std::string_view name) {
  // Taken before the read: a change made meanwhile makes the next call read again.
  const uint64_t generation = nxOptionsGeneration();
  if (generation == FGeneration) return false;
  Code = object.DoGetOption(name, Value);
  FGeneration = generation;
  return true;
}

TnxResult TnxExtendableServerObject::DoSetOption(std::string_view name, std::string_view value) {
  if (!FOptions) FOptions = std::make_unique<TStringList>();
  FOptions->SetValue(name, value);
  if (FOptions->Count() == 0) FOptions.reset();
  nxOptionsChanged();
  OptionChanged(name, value);
  return 0;
}

TnxResult TnxExtendableServerObject::DoRemoveOption(std::string_view name) {
  const int32_t index = FOptions ? FOptions->IndexOfName(name) : -1;
  if (index < 0) return EnxBaseException::ReturnThreadError(DBIERR_OBJNOTFOUND, "");
  FOptions->Delete(index);
  if (FOptions->Count() == 0) FOptions.reset();
  nxOptionsChanged();
  OptionChanged(name, std::nullopt);
  return 0;
}

void TnxExtendableServerObject::OptionChanged(std::string_view,
                                              std::optional<std::string_view>) {}

TnxResult TnxExtendableServerObject::DoGetOwnOption(std::string_view name, std::string& value) {
  value.clear();
  const int32_t index = FOptions ? FOptions->IndexOfName(name) : -1;
  if (index < 0) return DBIERR_OBJNOTFOUND;
  value = FOptions->ValueFromIndex(index);
  return 0;
}

TnxResult TnxExtendableServerObject::DoGetParentOption(std::string_view name,
                                                       std::string& value) {
  value.clear();
  TnxExtendableServerObject* parent = GetParent();
  return parent ? parent->DoGetOption(name, value) : DBIERR_OBJNOTFOUND;
}

TnxResult TnxExtendableServerObject::DoGetOption(std::string_view name, std::string& value) {
  const TnxResult code = DoGetOwnOption(name, value);
  return code == DBIERR_OBJNOTFOUND ? DoGetParentOption(name, value) : code;
}

TnxResult TnxExtendableServerObject::DoGetOwnOptions(TStringList& strings) {
  strings.Clear();
  if (FOptions)
    for (int32_t i = 0; i < FOptions->Count(); ++i) strings.Add(FOptions->Strings(i));
  return 0;
}

TnxResult TnxExtendableServerObject::DoGetParentOptions(TStringList& list) {
  TnxExtendableServerObject* parent = GetParent();
  return parent ? parent->DoGetOwnOptions(list) : 0;
}

TnxResult TnxExtendableServerObject::DoGetAllOptions(TStringList& strings) {
  TnxResult code = DoGetOwnOptions(strings);
  if (code != 0) return code;
  TStringList parentLines;
  code = DoGetParentOptions(parentLines);
  if (code != 0) return code;
  MergeOptions(strings, parentLines);
  return 0;
}

void TnxExtendableServerObject::MergeOptions(TStringList& strings,
                                             const TStringList& parentLines) {
  for (int32_t i = 0; i < parentLines.Count(); ++i)
    if (strings.IndexOfName(parentLines.Names(i)) < 0)
      strings.Add(OptionLine(parentLines.Names(i), parentLines.ValueFromIndex(i)));
}

TnxResult TnxExtendableServerObject::RemoveOption(std::string_view name) {
  return nxGuardCall([&] { return DoRemoveOption(name); });
}

TnxResult TnxExtendableServerObject::SetOption(std::string_view name, std::string_view value) {
  return nxGuardCall([&] { return DoSetOption(name, value); });
}

TnxResult TnxExtendableServerObject::GetOwnOption(std::string_view name, std::string& value) {
  value.clear();
  return nxGuardCall([&] { return DoGetOwnOption(name, value); });
}

TnxResult TnxExtendableServerObject::GetOption(std::string_view name, std::string& value) {
  value.clear();
  return nxGuardCall([&] { return DoGetOption(name, value); });
}

TnxResult TnxExtendableServerObject::GetOwnOptions(TStringList& strings) {
  return nxGuardCall([&] { return DoGetOwnOptions(strings); });
}

TnxResult TnxExtendableServerObject::GetAllOptions(TStringList& strings) {
  return nxGuardCall([&] { return DoGetAllOptions(strings); });
}

TnxLockedOptionsExtendableServerObject::~TnxLockedOptionsExtendableServerObject() {
  delete FOptionsPadlock.exchange(nullptr);
}

TnxPadlock& TnxLockedOptionsExtendableServerObject::OptionsPadlock() {
  TnxPadlock::EnsureAndLock(FOptionsPadlock, false);
  return *FOptionsPadlock.load();
}

TnxResult TnxLockedOptionsExtendableServerObject::DoRemoveOption(std::string_view name) {
  std::lock_guard guard(OptionsPadlock(), std::adopt_lock);
  return TnxExtendableServerObject::DoRemoveOption(name);
}

TnxResult TnxLockedOptionsExtendableServerObject::DoSetOption(std::string_view name,
                                                              std::string_view value) {
  std::lock_guard guard(OptionsPadlock(), std::adopt_lock);
  return TnxExtendableServerObject::DoSetOption(name, value);
}

TnxResult TnxLockedOptionsExtendableServerObject::DoGetOwnOption(std::string_view name,
                                                                 std::string& value) {
  std::lock_guard guard(OptionsPadlock(), std::adopt_lock);
  return TnxExtendableServerObject::DoGetOwnOption(name, value);
}

TnxResult TnxLockedOptionsExtendableServerObject::DoGetOwnOptions(TStringList& strings) {
  std::lock_guard guard(OptionsPadlock(), std::adopt_lock);
  return TnxExtendableServerObject::DoGetOwnOptions(strings);
}

// ---------------------------------------------------------- timeout objects

TnxAbstractTimeoutObject::TnxAbstractTimeoutObject(TnxExtendableServerObject* parent,
                                                   TnxSimpleLock* sessionLock, int32_t timeout)
    : TnxExtendableServerObject(parent), FSessionLock(sessionLock), FTimeout(timeout) {}

TnxAbstractTimeoutObject::~TnxAbstractTimeoutObject() = default;

void TnxAbstractTimeoutObject::SetTimeout(int32_t milliseconds) { FTimeout = milliseconds; }

TnxErrorCode TnxAbstractTimeoutObject::ConvertWithEngine(TnxBaseServerEngine* engine) noexcept {
  return engine ? engine->ExceptionToErrorCode() : nxConvertCurrentException();
}

TnxResult TnxAbstractTimeoutObject::RemoveOption(std::string_view name) {
  return Guard(nxeaNone, nxgoLock, nxNoArgs, [&] { return DoRemoveOption(name); });
}

TnxResult TnxAbstractTimeoutObject::SetOption(std::string_view name, std::string_view value) {
  return Guard(nxeaNone, nxgoLock, nxNoArgs, [&] { return DoSetOption(name, value); });
}

TnxResult TnxAbstractTimeoutObject::GetOwnOption(std::string_view name, std::string& value) {
  value.clear();
  return Guard(nxeaNone, nxgoLock, nxNoArgs, [&] { return DoGetOwnOption(name, value); });
}

TnxResult TnxAbstractTimeoutObject::GetOption(std::string_view name, std::string& value) {
  value.clear();
  return Guard(nxeaNone, nxgoLock, nxNoArgs, [&] { return DoGetOption(name, value); });
}

TnxResult TnxAbstractTimeoutObject::GetOwnOptions(TStringList& strings) {
  return Guard(nxeaNone, nxgoLock, nxNoArgs, [&] { return DoGetOwnOptions(strings); });
}

TnxResult TnxAbstractTimeoutObject::GetAllOptions(TStringList& strings) {
  return Guard(nxeaNone, nxgoLock, nxNoArgs, [&] { return DoGetAllOptions(strings); });
}

}  // namespace nx
