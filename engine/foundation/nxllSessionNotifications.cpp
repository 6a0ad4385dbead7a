/*
 * Keeps session notifiers under numbered registrations and calls SessionStopped on those still
 * present when it is cleared or destroyed. Registering stores a counted reference and returns a
 * handle; unregistering works only if that handle matches this object and a live entry. The
 * padlock guards the items and the next number, and is released before a notifier is called. The
 * object's own reference counting is passed on to its controller.
 */
#include "nxllSessionNotifications.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace nx {

namespace {

// Numbers of notifications objects: unique for the process's life (a
// wrap-around skips 0).
uint32_t NextOwnerID() {
  static std::atomic<uint32_t> next{1};
  uint32_t id = next.fetch_add(1);
  while (id == 0) id = next.fetch_add(1);
  return id;
}

}  // namespace

TnxSessionNotifications::TnxSessionNotifications(IInterface* controller, IClock* clock)
    : FController(controller), FClock(clock), FID(NextOwnerID()) {}

TnxSessionNotifications::~TnxSessionNotifications() { NotifyAndClear(); }

int32_t TnxSessionNotifications::AddRef() noexcept {
  return FController ? FController->AddRef() : -1;
}

int32_t TnxSessionNotifications::Release() noexcept {
  return FController ? FController->Release() : -1;
}

TnxSessionNotifierHandle TnxSessionNotifications::RegisterNotifier(
    InxSessionNotifier* notifier) {
  TnxSessionNotifierHandle handle;
  if (!notifier) return handle;
  static TSteadyClock steadyClock;
  const auto tickCount =
      static_cast<uint32_t>((FClock ? FClock : &steadyClock)->NowMs());
  std::lock_guard<TnxPadlock> guard(FPadlock);
  // Registration numbers are not reused while a registration holds one.
  while (FNextItem == 0 || FItems.count(FNextItem)) ++FNextItem;
  const uint32_t item = FNextItem++;
  FItems.emplace(item, TItem{tickCount, RefPtr<InxSessionNotifier>(notifier)});
  handle.Owner = FID;
  handle.Item = item;
  handle.TickCount = tickCount;
  // With FID 3, item 5 and tick 1000 the check is 3 ^ 5 ^ 1000 = 1006; UnregisterNotifier
  // recomputes it and ignores a handle whose fields disagree.
  handle.Check = FID ^ item ^ tickCount;
  return handle;
}

void TnxSessionNotifications::UnregisterNotifier(
    const TnxSessionNotifierHandle& handle) noexcept {
  if (handle.Owner != FID || handle.Check != (handle.Owner ^ handle.Item ^ handle.TickCount))
    return;
  RefPtr<InxSessionNotifier> notifier;
  {
    std::lock_guard<TnxPadlock> guard(FPadlock);
    const auto it = FItems.find(handle.Item);
    // Item numbers can come round again after a wrap, so the tick must match too before an entry
    // is removed.
    if (it == FItems.end() || it->second.TickCount != handle.TickCount) return;
    notifier = std::move(it->second.Notifier);
    FItems.erase(it);
  }
  // The reference goes here, outside the padlock.
}

void TnxSessionNotifications::NotifyAndClear() noexcept {
  // Each pass removes an entry before calling it, so a notifier that unregisters itself from the
  // callback finds nothing, and one added during a callback is told as well. The local reference
  // keeps the notifier alive through its call.
  for (;;) {
    RefPtr<InxSessionNotifier> notifier;
    {
      std::lock_guard<TnxPadlock> guard(FPadlock);
      if (FItems.empty()) return;
      const auto first = FItems.begin();
      notifier = std::move(first->second.Notifier);
      FItems.erase(first);
    }
    try {
      notifier->SessionStopped();
    } catch (...) {
      // One notifier's failure does not keep the others from being told.
    }
  }
}

int32_t TnxSessionNotifications::Count() {
  std::lock_guard<TnxPadlock> guard(FPadlock);
  return static_cast<int32_t>(FItems.size());
}

}  // namespace nx
