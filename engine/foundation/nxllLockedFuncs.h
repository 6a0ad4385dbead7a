// Interlocked operations on atomic cells, and the lock-free LIFO head.
// Every operation is sequentially consistent (a full barrier).
#pragma once

#include <atomic>
#include <cassert>
#include <concepts>
#include <cstdint>
#include <type_traits>

namespace nx {

// Previous value of Target; Target becomes NewValue only when it equalled
// Comparand.
template <std::integral T>
inline T nxInterlockedCompareExchange(std::atomic<T>& target,
                                      std::type_identity_t<T> newValue,
                                      std::type_identity_t<T> comparand) noexcept {
  target.compare_exchange_strong(comparand, newValue);
  return comparand;
}

template <class T>
inline T* nxInterlockedCompareExchangePointer(
    std::atomic<T*>& target, std::type_identity_t<T*> newValue,
    std::type_identity_t<T*> comparand) noexcept {
  target.compare_exchange_strong(comparand, newValue);
  return comparand;
}

// Previous pointer.
template <class T>
inline T* nxInterlockedExchangePointer(
    std::atomic<T*>& target, std::type_identity_t<T*> newValue) noexcept {
  return target.exchange(newValue);
}

// New value.
template <std::integral T>
inline T nxInterlockedIncrement(std::atomic<T>& target) noexcept {
  return target.fetch_add(1) + 1;
}

// New value.
template <std::integral T>
inline T nxInterlockedDecrement(std::atomic<T>& target) noexcept {
  return target.fetch_sub(1) - 1;
}

// Previous value.
template <std::integral T>
inline T nxInterlockedExchangeAdd(std::atomic<T>& target,
                                  std::type_identity_t<T> delta) noexcept {
  return target.fetch_add(delta);
}

// New value.
template <std::integral T>
inline T nxInterlockedAdd(std::atomic<T>& target,
                          std::type_identity_t<T> delta) noexcept {
  return target.fetch_add(delta) + delta;
}

// New value.
template <std::integral T>
inline T nxInterlockedSubtract(std::atomic<T>& target,
                               std::type_identity_t<T> delta) noexcept {
  return target.fetch_sub(delta) - delta;
}

// New value of a pointer-sized counter.
inline intptr_t nxInterlockedAddPointer(std::atomic<intptr_t>& target,
                                        intptr_t delta) noexcept {
  return target.fetch_add(delta) + delta;
}

// Head of a lock-free LIFO chain, replaced as one 64-bit unit so that a
// single compare-exchange swaps the first node and a sequence tag together.
// The tag grows with every change and defeats the reuse (ABA) problem of a
// lock-free pop.
//
// A node is any block aligned to 8 whose first pointer-sized word holds the
// link to the next node. The head does not own its nodes, and they must
// stay readable for as long as any thread may still hold a pointer to
// them.
//
// Layout of the 64 bits: the node address shifted right by 3 (nodes are
// 8-aligned) in the low 45 bits, which covers 48-bit user addresses; the
// tag in the high 19 bits, wrapping.
class TnxAtomicStackHead {
public:
  static constexpr unsigned kPointerBits = 45;
  static constexpr uint64_t kPointerMask = (uint64_t{1} << kPointerBits) - 1;
  static constexpr uint32_t kSequenceMask = (uint32_t{1} << (64 - kPointerBits)) - 1;

  static uint64_t Pack(void* first, uint32_t sequence) noexcept {
    auto address = reinterpret_cast<uintptr_t>(first);
    assert((address & 7) == 0 && "stack nodes must be 8-aligned");
    assert((address >> (kPointerBits + 3)) == 0 && "address beyond 48 bits");
    return (static_cast<uint64_t>(address) >> 3) |
           (static_cast<uint64_t>(sequence & kSequenceMask) << kPointerBits);
  }
  static void* First(uint64_t value) noexcept {
    return reinterpret_cast<void*>(static_cast<uintptr_t>((value & kPointerMask) << 3));
  }
  static uint32_t Sequence(uint64_t value) noexcept {
    return static_cast<uint32_t>(value >> kPointerBits);
  }

  std::atomic<uint64_t> Value{0};
};
static_assert(std::atomic<uint64_t>::is_always_lock_free,
              "the stack head needs a lock-free 64-bit compare-exchange");
static_assert(sizeof(void*) <= sizeof(uint64_t));

// The link word of a node, read and written atomically: another thread may
// be reading the link of a node that this thread is pushing again.
inline std::atomic_ref<void*> nxAtomicStackLink(void* node) noexcept {
  return std::atomic_ref<void*>(*static_cast<void**>(node));
}

// First := nil, Sequence := 0. Not safe against concurrent users.
inline void nxAtomicStackInit(TnxAtomicStackHead& head) noexcept {
  head.Value.store(0);
}

// The current sequence tag (it wraps at 19 bits).
inline uint32_t nxAtomicStackSequence(const TnxAtomicStackHead& head) noexcept {
  return TnxAtomicStackHead::Sequence(head.Value.load());
}

inline bool nxAtomicStackIsEmpty(const TnxAtomicStackHead& head) noexcept {
  return TnxAtomicStackHead::First(head.Value.load()) == nullptr;
}

// Detaches and returns the first node; nil (and no write) when empty.
inline void* nxAtomicStackPop(TnxAtomicStackHead& head) noexcept {
  uint64_t old = head.Value.load();
  for (;;) {
    void* first = TnxAtomicStackHead::First(old);
    if (!first) return nullptr;
    void* next = nxAtomicStackLink(first).load();
    uint64_t desired =
        TnxAtomicStackHead::Pack(next, TnxAtomicStackHead::Sequence(old) + 1);
    if (head.Value.compare_exchange_weak(old, desired)) return first;
  }
}

// Pushes an already linked chain from First to the node whose link word is
// LastLink; LastLink receives the old first node, which is returned.
inline void* nxAtomicStackPushChain(TnxAtomicStackHead& head, void* first,
                                    void* lastLink) noexcept {
  uint64_t old = head.Value.load();
  for (;;) {
    void* oldFirst = TnxAtomicStackHead::First(old);
    nxAtomicStackLink(lastLink).store(oldFirst);
    uint64_t desired =
        TnxAtomicStackHead::Pack(first, TnxAtomicStackHead::Sequence(old) + 1);
    if (head.Value.compare_exchange_weak(old, desired)) return oldFirst;
  }
}

inline void nxAtomicStackPush(TnxAtomicStackHead& head, void* node) noexcept {
  nxAtomicStackPushChain(head, node, node);
}

// Detaches the whole chain and returns its first node (nil when empty, and
// then nothing changes). The tag keeps growing here too, so that a thread
// still holding the old pair cannot mistake a refilled head for it.
inline void* nxAtomicStackTakeAll(TnxAtomicStackHead& head) noexcept {
  uint64_t old = head.Value.load();
  for (;;) {
    void* first = TnxAtomicStackHead::First(old);
    if (!first) return nullptr;
    uint64_t desired =
        TnxAtomicStackHead::Pack(nullptr, TnxAtomicStackHead::Sequence(old) + 1);
    if (head.Value.compare_exchange_weak(old, desired)) return first;
  }
}

}  // namespace nx
