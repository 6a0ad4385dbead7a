#include "nxllMemoryManager.h"

#include <cassert>
#include <cstdio>

#include "nxllLockedFuncs.h"

namespace nx {

namespace {

void DefaultLifetimeErrorHandler(const char* message,
                                 const TnxInterfacedObject* object,
                                 int32_t refCount) {
  std::fprintf(stderr, "%s: interfaced object %p destroyed with %d references\n",
               message, static_cast<const void*>(object),
               static_cast<int>(refCount));
  assert(false && "interfaced object destroyed while referenced");
}

std::atomic<TnxLifetimeErrorHandler>& LifetimeErrorHandler() {
  static std::atomic<TnxLifetimeErrorHandler> handler{&DefaultLifetimeErrorHandler};
  return handler;
}

std::atomic<TnxReleaseHook> gReleaseHook{nullptr};

}  // namespace

TnxReleaseHook nxSetReleaseHook(TnxReleaseHook hook) {
  return gReleaseHook.exchange(hook);
}

TnxLifetimeErrorHandler nxSetLifetimeErrorHandler(
    TnxLifetimeErrorHandler handler) {
  return LifetimeErrorHandler().exchange(handler ? handler
                                                 : &DefaultLifetimeErrorHandler);
}

TnxInterfacedObject::~TnxInterfacedObject() {
  int32_t count = RefCount();
  if (count != 0) LifetimeErrorHandler().load()(SInvalidPointer, this, count);
}

int32_t TnxInterfacedObject::AddRef() noexcept {
  return nxInterlockedAdd(FState, kOneRef) >> kCountShift;
}

int32_t TnxInterfacedObject::Release() noexcept {
  // Past this decrement the object is this thread's only if the decrement
  // emptied the whole word; otherwise it must not be touched again.
  int32_t state = nxInterlockedSubtract(FState, kOneRef);
  int32_t count = state >> kCountShift;
  if (count == 0) {
    if (auto hook = gReleaseHook.load(std::memory_order_acquire)) hook(this);
    // The guard makes destruction happen once even when the count reaches 0
    // again (a destructor taking and dropping a reference to its object).
    if (state == 0 && nxInterlockedCompareExchange(FDestroyGuard, 1, 0) == 0)
      delete this;
  }
  return count;
}

void TnxInterfacedObject::ReleaseObject(TnxInterfacedObject* object) noexcept {
  if (!object) return;
  // The reference keeps the object alive until the hold is cleared; the
  // Release below, or a later one, then finds the word empty.
  object->AddRef();
  if (object->OwnerHeld()) {
    object->OwnerReleased();
    object->FState.fetch_and(~kOwnerHeldBit);
  }
  object->Release();
}

}  // namespace nx
