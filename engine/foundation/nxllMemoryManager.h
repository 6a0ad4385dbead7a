// Root classes of the engine's objects, and the intrusive reference count
// behind its interfaces.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace nx {

// Root of the engine's classes. Instances live on the normal heap
// (std::bad_alloc is the out-of-memory error); owners may delete them
// through this class.
class TnxObject {
public:
  TnxObject() = default;
  virtual ~TnxObject() = default;
  TnxObject(const TnxObject&) = delete;
  TnxObject& operator=(const TnxObject&) = delete;
};

// Root of every reference-counted interface. Interfaces derive from it
// virtually (`class InxFoo : public virtual IInterface`), so that one
// TnxInterfacedObject implements the count for all interfaces of a class.
class IInterface {
public:
  // Both answer the new count.
  virtual int32_t AddRef() noexcept = 0;
  virtual int32_t Release() noexcept = 0;

protected:
  virtual ~IInterface() = default;
};

// An object reachable both through an owning reference and through
// interface references. While OwnerHeld is set, a count that drops to 0
// leaves the object alive; the owner gives it up with ReleaseObject, after
// which the last Release destroys it, exactly once. The count ranges over
// +/- 2^30.
//
// C++ has no after-construction step: the count starts at 0, so an object
// that hands out interface references to itself from its constructor must
// be created owner-held.
class TnxInterfacedObject : public TnxObject, public virtual IInterface {
public:
  explicit TnxInterfacedObject(bool ownerHeld = false)
      : FState(ownerHeld ? kOwnerHeldBit : 0) {}
  // Reports an object destroyed while interface references remain through
  // the lifetime error handler (a destructor cannot throw).
  ~TnxInterfacedObject() override;

  int32_t AddRef() noexcept override;
  int32_t Release() noexcept override;

  // The owner's way to give the object up; nil does nothing. Calls
  // OwnerReleased while the object is still owner-held.
  static void ReleaseObject(TnxInterfacedObject* object) noexcept;

  int32_t RefCount() const noexcept { return FState.load() >> kCountShift; }
  bool OwnerHeld() const noexcept {
    return (FState.load() & kOwnerHeldBit) != 0;
  }

protected:
  // Hook for descendants: the owner lets go (called by ReleaseObject).
  virtual void OwnerReleased() noexcept {}

private:
  // The owner's hold and the count share one word, so that only the thread
  // whose change leaves it at 0 (no references, not owner-held) destroys
  // the object; a thread that read the two apart could find the object
  // already freed by the owner. Count in the upper bits, hold in bit 0.
  static constexpr int32_t kOwnerHeldBit = 1;
  static constexpr int kCountShift = 1;
  static constexpr int32_t kOneRef = 1 << kCountShift;

  std::atomic<int32_t> FState;
  std::atomic<int32_t> FDestroyGuard{0};
};

// Called when an interfaced object is destroyed with references left
// (the class library's invalid-pointer error, which a destructor cannot
// raise). The default handler writes the text to stderr and asserts in
// debug builds.
using TnxLifetimeErrorHandler = void (*)(const char* message,
                                         const TnxInterfacedObject* object,
                                         int32_t refCount);
inline constexpr const char* SInvalidPointer = "Invalid pointer operation";
// Installs Handler (nil restores the default) and returns the previous one.
TnxLifetimeErrorHandler nxSetLifetimeErrorHandler(TnxLifetimeErrorHandler handler);

// Diagnostic hook run by Release when its decrement brings the count to 0,
// before the object is destroyed (if it is). Lets a test put another
// thread's work exactly into that window; nil (the default) runs nothing.
// The object may be gone once the hook returns.
using TnxReleaseHook = void (*)(TnxInterfacedObject* object);
// Installs Hook (nil removes it) and returns the previous one.
TnxReleaseHook nxSetReleaseHook(TnxReleaseHook hook);

// Intrusive reference to an object or interface with AddRef/Release.
// Taking a raw pointer adds a reference, as an interface assignment does.
template <class T>
class RefPtr {
public:
  RefPtr() noexcept = default;
  RefPtr(std::nullptr_t) noexcept {}
  RefPtr(T* p) noexcept : P(p) {
    if (P) P->AddRef();
  }
  RefPtr(const RefPtr& other) noexcept : RefPtr(other.P) {}
  RefPtr(RefPtr&& other) noexcept : P(std::exchange(other.P, nullptr)) {}
  template <class U>
    requires std::is_convertible_v<U*, T*>
  RefPtr(const RefPtr<U>& other) noexcept : RefPtr(other.get()) {}
  template <class U>
    requires std::is_convertible_v<U*, T*>
  RefPtr(RefPtr<U>&& other) noexcept : P(other.detach()) {}
  ~RefPtr() {
    if (P) P->Release();
  }

  RefPtr& operator=(RefPtr other) noexcept {
    std::swap(P, other.P);
    return *this;
  }

  void reset(T* p = nullptr) noexcept { *this = RefPtr(p); }
  // Hands the reference over to the caller without releasing it.
  [[nodiscard]] T* detach() noexcept { return std::exchange(P, nullptr); }

  T* get() const noexcept { return P; }
  T* operator->() const noexcept { return P; }
  T& operator*() const noexcept { return *P; }
  explicit operator bool() const noexcept { return P != nullptr; }

  friend bool operator==(const RefPtr& a, const RefPtr& b) noexcept {
    return a.P == b.P;
  }
  friend bool operator==(const RefPtr& a, std::nullptr_t) noexcept {
    return a.P == nullptr;
  }

private:
  T* P = nullptr;
};

// A vector's room kept by the thread between the objects that fill it: an
// object made per statement or per commit starts in the room the last one
// left instead of growing its own by doubling, whose memory comes as fresh
// pages or not as the allocator's thresholds happen to fall, and the run's
// time with it. TTag tells apart rooms of one vector type; the thread keeps
// the largest room given back, up to the bound the giver names.
template <class TTag, class TVector>
class TnxThreadKeptRoom {
public:
  // The kept room, empty, into a vector that has none.
  static void Take(TVector& into) noexcept {
    TVector& kept = Kept();
    if (into.capacity() != 0 || kept.capacity() == 0) return;
    into.swap(kept);
    into.clear();
  }
  // From's room, emptied, when it is larger than the kept one and at most
  // MaxBytes; From is left with the smaller one.
  static void Keep(TVector& from, size_t maxBytes) noexcept {
    TVector& kept = Kept();
    if (from.capacity() <= kept.capacity() ||
        from.capacity() > maxBytes / sizeof(typename TVector::value_type))
      return;
    from.clear();
    kept.swap(from);
  }

private:
  static TVector& Kept() noexcept {
    thread_local TVector kept;
    return kept;
  }
};

// A vector that starts in the room its thread kept for TTag and gives its
// room back (up to MaxBytes) when it goes.
template <class TTag, class T, size_t MaxBytes>
class TnxKeptVector {
public:
  TnxKeptVector() { TRoom::Take(Items); }
  ~TnxKeptVector() { TRoom::Keep(Items, MaxBytes); }
  TnxKeptVector(const TnxKeptVector&) = delete;
  TnxKeptVector& operator=(const TnxKeptVector&) = delete;
  std::vector<T> Items;

private:
  using TRoom = TnxThreadKeptRoom<TTag, std::vector<T>>;
};

// Creates a T and returns the first reference to it.
template <class T, class... Args>
RefPtr<T> nxMakeRef(Args&&... args) {
  return RefPtr<T>(new T(std::forward<Args>(args)...));
}

// The interface I of an object, or nil when its class does not implement
// it (a QueryInterface).
template <class I, class T>
RefPtr<I> nxSupports(T* object) noexcept {
  return RefPtr<I>(dynamic_cast<I*>(object));
}

}  // namespace nx
