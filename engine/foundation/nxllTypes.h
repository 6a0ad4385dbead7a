// Basic engine types shared by every layer.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace nx {

// Result code of every engine operation: 0 is success.
using TnxErrorCode = int32_t;
constexpr TnxErrorCode DBIERR_NONE = 0;
// What an engine API operation returns: a result code, 0 for success.
using TnxResult = TnxErrorCode;

// Raw values and wide text as the engine passes them around.
using TnxDynByteArray = std::vector<uint8_t>;
using TnxWideString = std::u16string;

// A value read from or written to bytes at any address (records, keys and
// blocks are not aligned), in the machine's (little-endian) order.
template <class T>
T nxLoadUnaligned(const void* p) noexcept {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}
template <class T>
void nxStoreUnaligned(void* p, T value) noexcept {
  std::memcpy(p, &value, sizeof value);
}

// Length bytes copied as memcpy copies them; 4 to 32 bytes (the usual
// field or key) as two fixed moves that may overlap, without the library's
// call for any length.
inline void nxCopyShort(void* to, const void* from, size_t length) noexcept {
  auto* d = static_cast<uint8_t*>(to);
  const auto* s = static_cast<const uint8_t*>(from);
  if (length >= 4 && length <= 8) {
    std::memcpy(d, s, 4);
    std::memcpy(d + length - 4, s + length - 4, 4);
  } else if (length > 8 && length <= 16) {
    std::memcpy(d, s, 8);
    std::memcpy(d + length - 8, s + length - 8, 8);
  } else if (length > 16 && length <= 32) {
    std::memcpy(d, s, 16);
    std::memcpy(d + length - 16, s + length - 16, 16);
  } else {
    std::memcpy(d, s, length);
  }
}

// An operating-system thread priority, -15 to 15.
using TnxThreadPriority = int32_t;
constexpr TnxThreadPriority nxMinThreadPriority = -15;
constexpr TnxThreadPriority nxMaxThreadPriority = 15;

struct TnxThreadPriorityName {
  TnxThreadPriority Value;
  const char* Name;
};
// The names under which priorities are read and written.
inline constexpr std::array<TnxThreadPriorityName, 7> nxThreadPriorityNames{{
    {-15, "IDLE"},
    {-2, "LOWEST"},
    {-1, "BELOW_NORMAL"},
    {0, "NORMAL"},
    {1, "ABOVE_NORMAL"},
    {2, "HIGHEST"},
    {15, "TIME_CRITICAL"},
}};

// The value of a priority name (ASCII letters of any case); false for an
// unknown name.
inline bool nxIdentToThreadPriority(std::string_view ident, TnxThreadPriority& value) {
  for (const auto& entry : nxThreadPriorityNames) {
    const std::string_view name = entry.Name;
    bool same = name.size() == ident.size();
    for (size_t i = 0; same && i < name.size(); ++i) {
      char c = ident[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      same = c == name[i];
    }
    if (same) {
      value = entry.Value;
      return true;
    }
  }
  return false;
}

// The name of a priority; false for a value without one.
inline bool nxThreadPriorityToIdent(TnxThreadPriority value, std::string& ident) {
  for (const auto& entry : nxThreadPriorityNames) {
    if (entry.Value == value) {
      ident = entry.Name;
      return true;
    }
  }
  return false;
}

}  // namespace nx
