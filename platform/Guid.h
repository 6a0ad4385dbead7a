// New GUIDs: 16 random bytes from the kernel with the version-4 and
// variant bits set, in the byte order a GUID field stores.
#ifndef NX_PLATFORM_GUID_H
#define NX_PLATFORM_GUID_H

#include <cstddef>
#include <cstdint>

namespace nx {

// Fills Dest with Count random bytes; false when the source fails.
using TGuidRandomFunction = bool (*)(uint8_t* dest, size_t count);

// Tests replace the source; nullptr restores getrandom.
void SetGuidRandomFunction(TGuidRandomFunction fn) noexcept;

// A new version-4 GUID; false (Dest untouched) when no random bytes could
// be had.
bool CreateGuid(uint8_t (&dest)[16]) noexcept;

}  // namespace nx

#endif  // NX_PLATFORM_GUID_H
