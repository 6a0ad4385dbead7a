/*
 * Refuses reads, frees and writes on the null storage, and keeps the process's storage class in
 * one atomic slot, changed only by compare-and-exchange.
 */
#include "nxsrTempStorage.h"

#include <atomic>

namespace nx {

namespace {

[[noreturn]] void RaiseNotSupported() {
  throw EnxServerException::CreateByCode(DBIERR_NOTSUPPORTED);
}

std::atomic<TnxTempStorageClass>& TempStorageClassSlot() noexcept {
  // Built on the first call, so even a registration during static initialization finds it ready.
  static std::atomic<TnxTempStorageClass> slot{nullptr};
  return slot;
}

}  // namespace

void TnxNullTempStorage::ReadAndFree(int32_t, uint8_t, uint8_t*) { RaiseNotSupported(); }

void TnxNullTempStorage::ReadCopy(int32_t, uint8_t, uint8_t*) { RaiseNotSupported(); }

void TnxNullTempStorage::Free(int32_t, uint8_t) { RaiseNotSupported(); }

int32_t TnxNullTempStorage::Write(const uint8_t*, uint8_t) { RaiseNotSupported(); }

TnxTempStorageClass nxTempStorageClass() noexcept { return TempStorageClassSlot().load(); }

bool nxInstallTempStorageClass(TnxTempStorageClass cls) noexcept {
  TnxTempStorageClass expected = nullptr;
  // A failed exchange loads the registered class into expected, so registering the same class
  // again still answers true.
  return TempStorageClassSlot().compare_exchange_strong(expected, cls) || expected == cls;
}

void nxUninstallTempStorageClass(TnxTempStorageClass cls) noexcept {
  TnxTempStorageClass expected = cls;
  // On a mismatch the other class stays registered.
  TempStorageClassSlot().compare_exchange_strong(expected, nullptr);
}

}  // namespace nx
