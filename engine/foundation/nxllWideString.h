// Conversions between the engine's 8-bit text (in a stated code page) and
// UTF-16, quoting of wide text for generated SQL, and locale-aware string
// mapping. Code page 0 means nxDefaultCodePage. The platform's counted
// WideString and TnxWideString are both std::u16string here, so each pair
// of forms is one routine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "nxllTypes.h"

namespace nx {

// A failed conversion raises the engine's operating-system error (code 0)
// whose action text names the routine, the conversion and the step.
TnxWideString nxStringToWideString(std::string_view s, uint32_t codePage);
std::string nxWideStringToString(std::u16string_view s, uint32_t codePage);
TnxWideString nxBytesToWideString(const void* bytes, size_t len, uint32_t codePage);
TnxDynByteArray nxWideStringToBytes(std::u16string_view s, uint32_t codePage);
TnxDynByteArray nxWideStringBufferToBytes(const char16_t* buffer, size_t len,
                                          uint32_t codePage);
std::string nxWideStringBufferToString(const char16_t* buffer, size_t len,
                                       uint32_t codePage);

// Copies without conversion.
inline TnxWideString nxWideToDynWideString(std::u16string_view s) {
  return TnxWideString(s);
}
inline TnxWideString nxDynWideToWideString(std::u16string_view s) {
  return TnxWideString(s);
}

// The locale's ANSI code page; nxDefaultCodePage when the locale is unknown.
// 0 for a locale that has none (Unicode only), which conversions read as
// the default.
uint32_t nxCodePageFromLocale(uint32_t locale);

// Quote, S with every Quote doubled, Quote.
TnxWideString nxWideQuotedStr(std::u16string_view s, char16_t quote);

// S mapped with the locale's rules by the map flags (LCMAP_UPPERCASE,
// LCMAP_LOWERCASE and the like, platform/IcuCollation.h). Invalid flags
// raise the engine's operating-system error.
TnxWideString nxWideLCMapString(std::u16string_view s, uint32_t locale,
                                uint32_t mapFlags);

}  // namespace nx
