/*
 * Draws 16 bytes from the kernel or a replacement source, then stamps the version and variant bits
 * over them.
 */
#include "Guid.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace nx {

namespace {

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so it loops until
// all are there.
bool KernelRandom(uint8_t* dest, size_t count) {
  while (count > 0) {
    const ssize_t r = getrandom(dest, count, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    dest += r;
    count -= static_cast<size_t>(r);
  }
  return true;
}

std::atomic<TGuidRandomFunction> gRandom{nullptr};

}  // namespace

void SetGuidRandomFunction(TGuidRandomFunction fn) noexcept { gRandom.store(fn); }

bool CreateGuid(uint8_t (&dest)[16]) noexcept {
  uint8_t bytes[16];
  const TGuidRandomFunction fn = gRandom.load();
  if (!(fn ? fn(bytes, sizeof bytes) : KernelRandom(bytes, sizeof bytes))) return false;
  // Data3 is stored little-endian: its high nibble is in byte 7.
  bytes[7] = static_cast<uint8_t>((bytes[7] & 0x0F) | 0x40);
  // The top two bits become 10: 0xFF turns into 0xBF.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::memcpy(dest, bytes, sizeof bytes);
  return true;
}

}  // namespace nx
