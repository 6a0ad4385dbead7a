// A process-wide slot that holds one registered object (a statement class,
// a hook): set only when empty, emptied only by what it holds, read
// without a lock from any thread.
#pragma once

#include <atomic>

namespace nx {

template <class T>
class TnxClassSlot {
public:
  const T* Get() const noexcept { return FSlot.load(std::memory_order_acquire); }
  // True when Value is held now (also when it already was).
  bool Install(const T* value) noexcept {
    const T* expected = nullptr;
    return FSlot.compare_exchange_strong(expected, value, std::memory_order_acq_rel) ||
           expected == value;
  }
  // Empties the slot only when it still holds Value.
  void Uninstall(const T* value) noexcept {
    const T* expected = value;
    FSlot.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
  }

private:
  std::atomic<const T*> FSlot{nullptr};
};

}  // namespace nx
