// Locales by their Windows locale identifiers (LCIDs), backed by ICU:
// a table of the common LCIDs with their ICU locale, ANSI and OEM code
// pages, and the locale's format settings taken from ICU's locale data.
#ifndef NX_PLATFORM_ICU_LOCALES_H
#define NX_PLATFORM_ICU_LOCALES_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FormatSettings.h"

namespace nx {

using LCID = uint32_t;

constexpr LCID LOCALE_NEUTRAL = 0x0000;
constexpr LCID LOCALE_INVARIANT = 0x007F;
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;

// The process default locale: 1033 unless set. Setting refuses a locale
// that is not in the table (returns False).
LCID GetDefaultLocale() noexcept;
bool SetDefaultLocale(LCID locale) noexcept;

// 0, LOCALE_USER_DEFAULT and LOCALE_SYSTEM_DEFAULT give the default locale;
// a bare language (no sublanguage) gives that language's main locale;
// anything else is returned unchanged.
LCID ConvertDefaultLocale(LCID locale) noexcept;

// True when the locale (exactly this identifier) is in the table.
bool IsValidLocale(LCID locale) noexcept;

// Every locale of the table, ascending (LOCALE_INVARIANT not included).
std::vector<LCID> GetSupportedLocales();

// The ICU locale ID, e.g. "de_DE@collation=phonebook" for 0x10407; the root
// locale ("") for LOCALE_INVARIANT. Default locales are converted first.
// False with errno EINVAL for an unknown locale.
bool GetLocaleIcuName(LCID locale, std::string& icuName);

// The LCID of an ICU locale ID from the table (compared without regard to
// case, '-' read as '_'); 0 when none.
LCID LocaleFromIcuName(std::string_view icuName) noexcept;

// The locale's ANSI code page (0 for locales that have none and use
// Unicode only). False with errno EINVAL for an unknown locale.
bool GetLocaleAnsiCodePage(LCID locale, uint32_t& codePage) noexcept;

// The locale's OEM code page; 437 for an unknown locale.
uint32_t GetLocaleOemCodePage(LCID locale) noexcept;

// An English name made by ICU, e.g. u"Irish (Ireland)".
std::u16string GetLocaleDisplayName(LCID locale);

// Fills Settings from ICU's data for the locale, the texts in the locale's
// ANSI code page (the default code page for Unicode-only locales). Formats
// use the class library's letters (d, M, yyyy, h, mm, ss, AMPM).
// False with errno EINVAL for an unknown locale (Settings untouched).
bool GetLocaleFormatSettings(LCID locale, TFormatSettings& settings);

}  // namespace nx

#endif  // NX_PLATFORM_ICU_LOCALES_H
