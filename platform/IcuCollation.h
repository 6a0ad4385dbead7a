// Locale-aware comparison, string mapping and folding through ICU, driven
// by the platform's flag values.
//
// Collators are built once per (locale, case/accent/symbol flags) and then
// only read, which ICU allows from any number of threads. Kana type and
// width are folded before comparing; without SORT_STRINGSORT the hyphen and
// the apostrophe only break ties ("word sort"). A locale that is not known
// compares with ICU's root collation.
#ifndef NX_PLATFORM_ICU_COLLATION_H
#define NX_PLATFORM_ICU_COLLATION_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "IcuLocales.h"

namespace nx {

// Compare flags.
constexpr uint32_t NORM_IGNORECASE = 0x00000001;
constexpr uint32_t NORM_IGNORENONSPACE = 0x00000002;
constexpr uint32_t NORM_IGNORESYMBOLS = 0x00000004;
constexpr uint32_t SORT_STRINGSORT = 0x00001000;
constexpr uint32_t NORM_IGNOREKANATYPE = 0x00010000;
constexpr uint32_t NORM_IGNOREWIDTH = 0x00020000;

// Map flags.
constexpr uint32_t LCMAP_LOWERCASE = 0x00000100;
constexpr uint32_t LCMAP_UPPERCASE = 0x00000200;
constexpr uint32_t LCMAP_TITLECASE = 0x00000300;
constexpr uint32_t LCMAP_SORTKEY = 0x00000400;
constexpr uint32_t LCMAP_BYTEREV = 0x00000800;
constexpr uint32_t LCMAP_HIRAGANA = 0x00100000;
constexpr uint32_t LCMAP_KATAKANA = 0x00200000;
constexpr uint32_t LCMAP_HALFWIDTH = 0x00400000;
constexpr uint32_t LCMAP_FULLWIDTH = 0x00800000;
constexpr uint32_t LCMAP_LINGUISTIC_CASING = 0x01000000;
constexpr uint32_t LCMAP_SIMPLIFIED_CHINESE = 0x02000000;
constexpr uint32_t LCMAP_TRADITIONAL_CHINESE = 0x04000000;

// Fold flags.
constexpr uint32_t MAP_FOLDCZONE = 0x00000010;
constexpr uint32_t MAP_PRECOMPOSED = 0x00000020;
constexpr uint32_t MAP_COMPOSITE = 0x00000040;
constexpr uint32_t MAP_FOLDDIGITS = 0x00000080;
constexpr uint32_t MAP_EXPAND_LIGATURES = 0x00002000;

// The six compare flags.
constexpr uint32_t COMPARE_FLAGS_MASK = NORM_IGNORECASE | NORM_IGNORENONSPACE |
                                        NORM_IGNORESYMBOLS | SORT_STRINGSORT |
                                        NORM_IGNOREKANATYPE | NORM_IGNOREWIDTH;

struct TIcuCollator;

// One locale's comparison under one set of compare flags, resolved once and
// then only read (any number of threads may use it). Compares as
// CompareStringWide does, without looking anything up and without heap
// memory for texts of up to InlineChars units that need no width folding.
class TCollationComparer {
public:
  static constexpr size_t InlineChars = 256;

  TCollationComparer(const TCollationComparer&) = delete;
  TCollationComparer& operator=(const TCollationComparer&) = delete;

  // -1, 0 or 1.
  int Compare(std::u16string_view s1, std::u16string_view s2) const;
  // 8-bit text read in CodePage (0: the process default code page).
  int CompareAnsi(uint32_t codePage, std::string_view s1, std::string_view s2) const;

  LCID Locale() const noexcept { return FLocale; }
  uint32_t Flags() const noexcept { return FFlags; }

private:
  friend const TCollationComparer& GetCollationComparer(LCID locale, uint32_t flags);
  TCollationComparer(const TIcuCollator& collator, LCID locale, uint32_t flags) noexcept
      : FCollator(collator), FLocale(locale), FFlags(flags) {}

  const TIcuCollator& FCollator;
  LCID FLocale;
  uint32_t FFlags;
};

// The comparer of the locale (unknown locales: the root collation) and the
// compare flags among Flags; made on first use and kept until the program
// ends.
const TCollationComparer& GetCollationComparer(LCID locale, uint32_t flags);

// -1, 0 or 1. Flags other than the six compare flags are ignored.
int CompareStringWide(LCID locale, uint32_t flags, std::u16string_view s1,
                      std::u16string_view s2);

// The same for 8-bit text in the locale's ANSI code page (the default code
// page for the default locales and for locales without one).
int CompareStringAnsi(LCID locale, uint32_t flags, std::string_view s1,
                      std::string_view s2);

// The code page CompareStringAnsi reads the locale's 8-bit text in.
uint32_t CompareCodePage(LCID locale) noexcept;

// A byte string that orders as CompareStringWide does (memcmp order).
std::vector<uint8_t> GetSortKey(LCID locale, uint32_t flags,
                                std::u16string_view s);
// The same into Key, whose capacity is kept: nothing is allocated once it
// has held a key as long.
void GetSortKey(LCID locale, uint32_t flags, std::u16string_view s,
                std::vector<uint8_t>& key);

// Maps S by the map flags (case, kana, width, Chinese script, byte order).
// Case mapping is simple, one code point to one; with
// LCMAP_LINGUISTIC_CASING the Turkish and Azeri dotted and dotless i follow
// their locale. False with errno EINVAL for invalid or contradictory flags
// (LCMAP_SORTKEY included: use GetSortKey).
bool LCMapStringWide(LCID locale, uint32_t flags, std::u16string_view source,
                     std::u16string& dest);

// Folds S: compatibility-zone characters, composition or decomposition,
// digits to ASCII, ligatures expanded. False with errno EINVAL for no flags
// or contradictory ones.
bool FoldStringWide(uint32_t flags, std::u16string_view source,
                    std::u16string& dest);

// Simple per-code-point case mapping, independent of locale.
char32_t CharUpperCase(char32_t c) noexcept;
char32_t CharLowerCase(char32_t c) noexcept;
std::u16string WideUpperCase(std::u16string_view s);
std::u16string WideLowerCase(std::u16string_view s);

}  // namespace nx

#endif  // NX_PLATFORM_ICU_COLLATION_H
