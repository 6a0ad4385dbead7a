// Session notifications: objects ask a session to call them once when it
// stops. A registration is named by a handle that is checked against the
// live registrations by number, so a stale or forged handle is harmless.
#pragma once

#include <cstdint>
#include <map>

#include "Clock.h"
#include "nxllMemoryManager.h"
#include "nxllSync.h"

namespace nx {

// Interface {62A6E9AD-95E2-44E7-9453-521AAA3225DC}.
class InxSessionNotifier : public virtual IInterface {
public:
  // Called once, when the session that the notifier is registered with
  // stops.
  virtual void SessionStopped() = 0;
};

// One registration: the notifications object's number, the registration's
// number, the tick count at registration and Check = Owner xor Item xor
// TickCount. All zero names no registration.
struct TnxSessionNotifierHandle {
  uint32_t Owner = 0;
  uint32_t Item = 0;
  uint32_t TickCount = 0;
  uint32_t Check = 0;

  bool IsNull() const noexcept { return (Owner | Item | TickCount | Check) == 0; }
  friend bool operator==(const TnxSessionNotifierHandle&,
                         const TnxSessionNotifierHandle&) = default;
};
static_assert(sizeof(TnxSessionNotifierHandle) == 16);

// Interface {71FF0375-69C1-44DF-B24A-D4228619DE5A}.
class InxSessionNotifications : public virtual IInterface {
public:
  // The all-zero handle for a nil notifier.
  virtual TnxSessionNotifierHandle RegisterNotifier(InxSessionNotifier* notifier) = 0;
  // Ignores a handle that names no live registration of this object.
  virtual void UnregisterNotifier(const TnxSessionNotifierHandle& handle) = 0;
};

// The notification list of a session. It lives inside its controller (the
// session, which owns it) and counts references on the controller's
// behalf.
class TnxSessionNotifications : public TnxObject, public InxSessionNotifications {
public:
  // Controller: whose reference count the interface uses; nil counts
  // nothing. Clock: for the tick counts; nil is the steady clock.
  explicit TnxSessionNotifications(IInterface* controller = nullptr, IClock* clock = nullptr);
  // Notifies what is still registered first.
  ~TnxSessionNotifications() override;

  int32_t AddRef() noexcept override;
  int32_t Release() noexcept override;

  TnxSessionNotifierHandle RegisterNotifier(InxSessionNotifier* notifier) override;
  void UnregisterNotifier(const TnxSessionNotifierHandle& handle) noexcept override;
  // Calls every registered notifier once, in the order of registration and
  // without the padlock held, and removes it; failures are ignored. The
  // session calls it when it stops.
  void NotifyAndClear() noexcept;
  int32_t Count();

private:
  struct TItem {
    uint32_t TickCount;
    RefPtr<InxSessionNotifier> Notifier;
  };

  IInterface* FController;
  IClock* FClock;
  const uint32_t FID;
  TnxPadlock FPadlock;
  uint32_t FNextItem = 1;
  std::map<uint32_t, TItem> FItems;  // by registration number
};

}  // namespace nx
