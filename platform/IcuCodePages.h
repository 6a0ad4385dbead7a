// Code pages by their Windows numbers, converted through ICU.
//
// Single-byte code pages convert through tables of our own built from ICU's
// mappings: bytes 0x00-0x7F are ASCII, and every byte the code page leaves
// undefined still converts to a character of its own (0x80-0x9F to the C1
// control of the same value, any other hole to U+F700 + byte), so that all
// 256 bytes survive a round trip. Characters a code page cannot represent
// become '?' (UTF-8: U+FFFD); there is no best-fit guessing, so a lookalike
// never turns into a quote, slash or other meaningful byte.
#ifndef NX_PLATFORM_ICU_CODE_PAGES_H
#define NX_PLATFORM_ICU_CODE_PAGES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nx {

// Pseudo code pages, resolved through the defaults below.
constexpr uint32_t CP_ACP = 0;         // process default code page
constexpr uint32_t CP_OEMCP = 1;       // OEM code page of the default locale
constexpr uint32_t CP_MACCP = 2;       // Macintosh code page
constexpr uint32_t CP_THREAD_ACP = 3;  // same as CP_ACP here
constexpr uint32_t CP_UTF8 = 65001;
constexpr uint32_t CP_USASCII = 20127;

// The process default code page: 1252 unless set. Setting refuses a code
// page that is unknown or pseudo (returns False).
uint32_t GetDefaultCodePage() noexcept;
bool SetDefaultCodePage(uint32_t codePage) noexcept;

// The real code page for CodePage: 0 and 3 give the default code page, 1 the
// OEM code page of the default locale, 2 the Macintosh code page; other
// numbers stay as they are (known or not).
uint32_t ResolveCodePage(uint32_t codePage) noexcept;

// True when the (resolved) code page can be converted.
bool IsValidCodePage(uint32_t codePage) noexcept;

struct TCodePageInfo {
  uint32_t CodePage = 0;     // resolved number
  uint32_t MaxCharSize = 0;  // bytes of the longest character
  char DefaultChar = '?';    // replaces unrepresentable characters
  char16_t UnicodeDefaultChar = u'?';  // replaces undecodable bytes
  std::string Name;          // e.g. "ANSI - Latin I" (ASCII)
};

// False with errno EINVAL for an unknown code page.
bool GetCodePageInfo(uint32_t codePage, TCodePageInfo& info);

// Every code page the layer converts, ascending.
std::vector<uint32_t> GetSupportedCodePages();

// 8-bit -> UTF-16. Undecodable bytes of multi-byte code pages become the
// code page's Unicode default character. False with errno EINVAL for an
// unknown code page (Dest is then cleared).
bool MultiByteToWide(uint32_t codePage, std::string_view source,
                     std::u16string& dest);

// The same into Dest, which holds Capacity units; Count receives the units
// written. Capacity >= Source.size() is always enough (no character takes
// fewer bytes than its UTF-16 units), and nothing is allocated once the
// calling thread has converted in the code page before. False with errno
// EINVAL for an unknown code page, ERANGE when Dest is too small (Count 0
// in both cases).
bool MultiByteToWideChars(uint32_t codePage, std::string_view source, char16_t* dest,
                          size_t capacity, size_t& count);

// UTF-16 -> 8-bit. Each unrepresentable code point (and each unpaired
// surrogate) becomes one DefaultChar. False with errno EINVAL for an unknown
// code page (Dest is then cleared).
bool WideToMultiByte(uint32_t codePage, std::u16string_view source,
                     std::string& dest);

// The same into Dest, which holds Capacity bytes; Count receives the bytes
// written. Nothing is allocated once the calling thread has converted in
// the code page before. False with errno EINVAL for an unknown code page,
// ERANGE when Dest is too small (Count 0 in both cases).
bool WideToMultiByteChars(uint32_t codePage, std::u16string_view source, char* dest,
                          size_t capacity, size_t& count);

// Bytes taken by the character that begins at Text[0] (1 for an empty or
// undecodable start; never more than Text.size()).
size_t CodePageCharLength(uint32_t codePage, std::string_view text) noexcept;

// The length of the longest prefix of Text of at most MaxBytes bytes that
// does not split a character of the code page.
size_t CodePageCharBoundary(uint32_t codePage, std::string_view text,
                            size_t maxBytes) noexcept;

// True when Byte starts a character of two or more bytes.
bool IsLeadByte(uint32_t codePage, uint8_t byte) noexcept;

// Conveniences that raise EConvertError for an unknown code page.
std::u16string AnsiToWide(std::string_view text, uint32_t codePage = CP_ACP);
std::string WideToAnsi(std::u16string_view text, uint32_t codePage = CP_ACP);
std::string AnsiToUtf8(std::string_view text, uint32_t codePage = CP_ACP);
std::string Utf8ToAnsi(std::string_view text, uint32_t codePage = CP_ACP);
// Malformed UTF-8 becomes U+FFFD; unpaired surrogates become U+FFFD.
std::u16string Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::u16string_view text);

}  // namespace nx

#endif  // NX_PLATFORM_ICU_CODE_PAGES_H
