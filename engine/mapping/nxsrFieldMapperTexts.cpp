/*
 * Keeps text within the bounds of fixed-size record fields while it is read, measured, cut,
 * written or re-encoded. The 8-bit readers answer views into the field itself, so a view lasts
 * only as long as the field's bytes do. Writing needs an order of calls: nxStringRoom gives the
 * limit, a cut turns it into a count, and the writer stores that count without checking it again.
 * In the conversions code page 0 means the process's, but in nxAnsiCut it means that no character
 * spans bytes, so nxMultiByteCodePage has to translate between the two.
 */
#include "nxsrFieldMapperTexts.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "IcuCodePages.h"
#include "nxllUtils.h"
#include "nxsdDataDictionaryField.h"

namespace nx {

namespace {

bool IsLeadSurrogate(char16_t u) noexcept { return u >= 0xD800 && u <= 0xDBFF; }

[[noreturn]] void RaiseConversion(std::string_view action, const char* call) {
  nxRaiseLastOSError(std::string(action) + "/" + call);
}

}  // namespace

std::string_view nxReadShortString(const void* field, int32_t length) noexcept {
  if (length <= 0) return {};
  const auto* p = static_cast<const char*>(field);
  // A field of 11 bytes whose length byte says 200 yields 10 characters, the bytes that follow the
  // length byte.
  const size_t n = std::min<size_t>(static_cast<uint8_t>(p[0]), static_cast<size_t>(length) - 1);
  return {p + 1, n};
}

std::string_view nxReadNullString(const void* field, int32_t length) noexcept {
  if (length <= 0) return {};
  const auto* p = static_cast<const char*>(field);
  const void* zero = std::memchr(p, 0, static_cast<size_t>(length));
  return {p, zero ? static_cast<size_t>(static_cast<const char*>(zero) - p)
                  : static_cast<size_t>(length)};
}

std::string_view nxReadAnsiString(TnxFieldType type, const void* field, int32_t length) noexcept {
  switch (type) {
    case nxtShortString: return nxReadShortString(field, length);
    case nxtByteArray: {
      // The whole array, unless it begins with a zero byte.
      if (length <= 0 || *static_cast<const char*>(field) == 0) return {};
      return {static_cast<const char*>(field), static_cast<size_t>(length)};
    }
    default: return nxReadNullString(field, length);
  }
}

size_t nxWideStringLength(const void* field, int32_t length) noexcept {
  const size_t units = length > 0 ? static_cast<size_t>(length) / 2 : 0;
  const auto* p = static_cast<const uint8_t*>(field);
  // Both bytes of a unit must be zero to end the text. They are compared singly because the field
  // may lie at an odd address. A field of 7 bytes without a zero unit counts 3 units.
  for (size_t i = 0; i < units; ++i)
    if (p[2 * i] == 0 && p[2 * i + 1] == 0) return i;
  return units;
}

void nxReadWideUnits(const void* field, size_t count, char16_t* units) noexcept {
  if (count) std::memcpy(units, field, count * 2);
}

size_t nxStringRoom(TnxFieldType type, int32_t length) noexcept {
  if (length <= 0) return 0;
  const size_t n = static_cast<size_t>(length);
  switch (type) {
    case nxtShortString: return std::min<size_t>(n - 1, 255);
    case nxtNullString: return n - 1;
    // Half the bytes, less the zero unit: 9 bytes make 4 units and leave room for 3. The test
    // keeps a 1-byte field from wrapping the unsigned 0 - 1 into a huge room.
    case nxtWideString: return n / 2 > 0 ? n / 2 - 1 : 0;
    default: return 0;
  }
}

void nxWriteAnsiString(TnxFieldType type, void* field, const char* chars, size_t n) noexcept {
  auto* out = static_cast<uint8_t*>(field);
  if (type == nxtShortString) {
    // The count has to fit one byte, which holds as long as n stays within nxStringRoom and its
    // limit of 255.
    out[0] = static_cast<uint8_t>(n);
    if (n) std::memmove(out + 1, chars, n);
  } else {
    if (n) std::memmove(out, chars, n);
    out[n] = 0;
  }
}

void nxWriteWideString(void* field, const char16_t* units, size_t n) noexcept {
  auto* out = static_cast<uint8_t*>(field);
  if (n) std::memmove(out, units, n * 2);
  out[2 * n] = 0;
  out[2 * n + 1] = 0;
}

size_t nxWideCut(const char16_t* text, size_t count, size_t max) noexcept {
  if (count <= max) return count;
  size_t n = max;
  // With max 2 the units 0041 D83D DE00 keep only 0041, since D83D would be left without its
  // second half.
  if (n > 0 && IsLeadSurrogate(text[n - 1])) --n;
  return n;
}

size_t nxAnsiCut(uint32_t cutCodePage, std::string_view text, size_t max) noexcept {
  if (text.size() <= max) return text.size();
  if (cutCodePage == 0) return max;
  return CodePageCharBoundary(cutCodePage, text, max);
}

uint32_t nxMultiByteCodePage(uint32_t codePage) {
  const uint32_t cp = codePage == 0 ? nxDefaultCodePage() : codePage;
  TCodePageInfo info;
  // An unknown code page answers 0 as well, so nxAnsiCut then cuts at any byte.
  return GetCodePageInfo(cp, info) && info.MaxCharSize > 1 ? cp : 0;
}

size_t nxTrimmedLength(const char* text, size_t count) noexcept {
  while (count > 0 && text[count - 1] == ' ') --count;
  return count;
}

size_t nxTrimmedLength(const char16_t* text, size_t count) noexcept {
  while (count > 0 && text[count - 1] == u' ') --count;
  return count;
}

uint32_t nxFieldCodePage(const TnxFieldDescriptor& field) {
  // Finding the effective locale changes nothing in the descriptor.
  return const_cast<TnxFieldDescriptor&>(field).GetStorageCodePage();
}

bool nxTrimsBlanks(const TnxFieldDescriptor& source, const TnxFieldDescriptor& target) noexcept {
  return source.fdDecPl() == 0 && target.fdDecPl() > 0;
}

size_t nxDecodeText(uint32_t codePage, std::string_view text, char16_t* units,
                    std::string_view action) {
  size_t count = 0;
  if (!MultiByteToWideChars(codePage == 0 ? nxDefaultCodePage() : codePage, text, units,
                            text.size(), count))
    RaiseConversion(action, "MultiByteToWideChar");
  return count;
}

bool nxEncodeText(uint32_t codePage, std::u16string_view text, char* bytes, size_t capacity,
                  size_t& count, std::string_view action) {
  if (WideToMultiByteChars(codePage == 0 ? nxDefaultCodePage() : codePage, text, bytes,
                           capacity, count))
    return true;
  // ERANGE is the one failure a caller can cure, with a larger buffer. Test errno before any other
  // call can change it.
  if (errno == ERANGE) return false;
  RaiseConversion(action, "WideCharToMultiByte");
}

size_t nxMaxCharSize(uint32_t codePage) {
  TCodePageInfo info;
  // An unknown code page answers 4 here instead of raising.
  if (!GetCodePageInfo(codePage == 0 ? nxDefaultCodePage() : codePage, info)) return 4;
  return info.MaxCharSize;
}

}  // namespace nx
