/*
 * Converts text between 8-bit code pages and UTF-16, and quotes and case-maps wide text. The
 * string, byte and buffer forms differ in how they take and hand back data, but they share one
 * widening and one narrowing helper, which make the platform call and turn its failure into the
 * engine's operating-system error. Callers hand down the action text for that error, and nothing
 * is kept between calls.
 */
#include "nxllWideString.h"

#include <algorithm>

#include "Icu.h"
#include "nxllUtils.h"

namespace nx {
namespace {

// The platform converts in one pass, so a failure always belongs to the
// first step (an unknown code page is found before anything is written).
TnxWideString CodePageToWide(std::string_view s, uint32_t codePage, const char* action) {
  TnxWideString result;
  // Empty text is answered before the conversion is tried, so it raises nothing even when the code
  // page is unknown.
  if (s.empty()) return result;
  if (!MultiByteToWide(codePage, s, result)) nxRaiseLastOSError(action, 0);
  return result;
}

std::string CodePageToNarrow(std::u16string_view s, uint32_t codePage, const char* action) {
  std::string result;
  if (s.empty()) return result;
  if (!WideToMultiByte(codePage, s, result)) nxRaiseLastOSError(action, 0);
  return result;
}

TnxDynByteArray ToBytes(std::u16string_view s, uint32_t codePage, const char* action) {
  const std::string narrow = CodePageToNarrow(s, codePage, action);
  return TnxDynByteArray(narrow.begin(), narrow.end());
}

std::u16string_view BufferView(const char16_t* buffer, size_t len) {
  // With length 0 the buffer pointer is not looked at, so it may be null.
  return len == 0 ? std::u16string_view() : std::u16string_view(buffer, len);
}

}  // namespace

TnxWideString nxStringToWideString(std::string_view s, uint32_t codePage) {
  return CodePageToWide(s, codePage, "nxStringToWideString/MultiByteToWideChar/1");
}

std::string nxWideStringToString(std::u16string_view s, uint32_t codePage) {
  return CodePageToNarrow(s, codePage, "nxWideStringToString/WideCharToMultiByte/1");
}

TnxWideString nxBytesToWideString(const void* bytes, size_t len, uint32_t codePage) {
  if (len == 0) return {};
  return CodePageToWide(std::string_view(static_cast<const char*>(bytes), len), codePage,
                "nxBytesToWideString/MultiByteToWideChar/1");
}

TnxDynByteArray nxWideStringToBytes(std::u16string_view s, uint32_t codePage) {
  return ToBytes(s, codePage, "nxWideStringToString/WideCharToMultiByte/1");
}

TnxDynByteArray nxWideStringBufferToBytes(const char16_t* buffer, size_t len,
                                          uint32_t codePage) {
  return ToBytes(BufferView(buffer, len), codePage,
                 "nxWideStringBufferToBytes/WideCharToMultiByte/1");
}

std::string nxWideStringBufferToString(const char16_t* buffer, size_t len,
                                       uint32_t codePage) {
  return CodePageToNarrow(BufferView(buffer, len), codePage,
                  "nxWideStringBufferToString/WideCharToMultiByte/1");
}

uint32_t nxCodePageFromLocale(uint32_t locale) {
  uint32_t cp = 0;
  // The fallback depends on the call's success, not on the number it delivers: a known locale that
  // reports 0 answers 0.
  return GetLocaleAnsiCodePage(locale, cp) ? cp : nxDefaultCodePage();
}

TnxWideString nxWideQuotedStr(std::u16string_view s, char16_t quote) {
  // Counting the quotes first lets one reservation fit the result exactly: a"b quoted with " needs
  // 3 + 1 + 2 = 6 units.
  const auto count = static_cast<size_t>(std::count(s.begin(), s.end(), quote));
  TnxWideString result;
  result.reserve(s.size() + count + 2);
  result.push_back(quote);
  if (count == 0) {
    result.append(s);
  } else {
    for (char16_t c : s) {
      result.push_back(c);
      if (c == quote) result.push_back(quote);
    }
  }
  result.push_back(quote);
  return result;
}

TnxWideString nxWideLCMapString(std::u16string_view s, uint32_t locale,
                                uint32_t mapFlags) {
  TnxWideString result;
  if (!LCMapStringWide(locale, mapFlags, s, result))
    nxRaiseLastOSError("nxWideLCMapString/LCMapStringW/1", 0);
  return result;
}

}  // namespace nx
