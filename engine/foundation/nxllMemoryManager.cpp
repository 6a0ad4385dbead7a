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

}  // namespace

TnxLifetimeErrorHandler nxSetLifetimeErrorHandler(
    TnxLifetimeErrorHandler handler) {
  return LifetimeErrorHandler().exchange(handler ? handler
                                                 : &DefaultLifetimeErrorHandler);
}

TnxInterfacedObject::~TnxInterfacedObject() {
  int32_t count = FRefCount.load();
  if (count != 0) LifetimeErrorHandler().load()(SInvalidPointer, this, count);
}

int32_t TnxInterfacedObject::AddRef() noexcept {
  return nxInterlockedIncrement(FRefCount);
}

int32_t TnxInterfacedObject::Release() noexcept {
  int32_t count = nxInterlockedDecrement(FRefCount);
  // The guard makes destruction happen once even when two threads see the
  // count reach 0 (one of them after a resurrecting AddRef).
  if (count == 0 && !FOwnerHeld.load() &&
      nxInterlockedCompareExchange(FDestroyGuard, 1, 0) == 0)
    delete this;
  return count;
}

void TnxInterfacedObject::ReleaseObject(TnxInterfacedObject* object) noexcept {
  if (!object) return;
  object->AddRef();
  if (object->FOwnerHeld.load()) {
    object->OwnerReleased();
    object->FOwnerHeld.store(false);
  }
  object->Release();
}

}  // namespace nx
