/*
 * Checks locale lookups against fixed tables of Windows locale ids: from id to ICU name and code
 * pages, from name back to id, and on to the formatting rules derived for a locale. Many lookups
 * return a bool and fill an out-parameter, so several tests preload that parameter with a marker
 * to tell a stored result from an untouched one. The default locale is state of the whole process,
 * so the test that changes it holds a guard that puts it back.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "IcuCodePages.h"
#include "IcuLocales.h"
#include "platform/IcuGuards.h"

namespace nx {
namespace {

TEST(IcuLocales, KnownLocalesWithIcuNamesAndCodePages) {
  struct TCase {
    LCID Locale;
    const char* IcuName;
    uint32_t AnsiCodePage;
    uint32_t OemCodePage;
  } cases[] = {
      {1033, "en_US", 1252, 437},  {2057, "en_GB", 1252, 850},
      {1031, "de_DE", 1252, 850},  {1036, "fr_FR", 1252, 850},
      {1040, "it_IT", 1252, 850},  {3082, "es_ES", 1252, 850},
      {1034, "es_ES@collation=traditional", 1252, 850},
      {1043, "nl_NL", 1252, 850},  {1053, "sv_SE", 1252, 850},
      {1044, "nb_NO", 1252, 850},  {1030, "da_DK", 1252, 850},
      {1035, "fi_FI", 1252, 850},  {1041, "ja_JP", 932, 932},
      {2052, "zh_CN", 936, 936},   {1028, "zh_TW", 950, 950},
      {1042, "ko_KR", 949, 949},   {1049, "ru_RU", 1251, 866},
      {1045, "pl_PL", 1250, 852},  {1029, "cs_CZ", 1250, 852},
      {1038, "hu_HU", 1250, 852},  {1032, "el_GR", 1253, 737},
      {1055, "tr_TR", 1254, 857},  {1037, "he_IL", 1255, 862},
      {1025, "ar_SA", 1256, 720},  {1054, "th_TH", 874, 874},
      {1046, "pt_BR", 1252, 850},  {2070, "pt_PT", 1252, 850},
      {3081, "en_AU", 1252, 850},  {4105, "en_CA", 1252, 850},
      {5129, "en_NZ", 1252, 850},  {7177, "en_ZA", 1252, 437},
      {1061, "et_EE", 1257, 775},  {1066, "vi_VN", 1258, 1258},
      {1081, "hi_IN", 0, 437},     {0x10407, "de_DE@collation=phonebook", 1252, 850},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(IsValidLocale(c.Locale)) << c.Locale;
    std::string name;
    ASSERT_TRUE(GetLocaleIcuName(c.Locale, name)) << c.Locale;
    EXPECT_EQ(name, c.IcuName);
    // Hindi has no ANSI code page and expects a successful 0, so the marker must be some other
    // value to show that 0 was really stored.
    uint32_t cp = 99;
    ASSERT_TRUE(GetLocaleAnsiCodePage(c.Locale, cp));
    EXPECT_EQ(cp, c.AnsiCodePage) << c.Locale;
    EXPECT_EQ(GetLocaleOemCodePage(c.Locale), c.OemCodePage) << c.Locale;
    // The way back must tell apart names that differ only in their collation keyword: es_ES gives
    // 3082, es_ES@collation=traditional gives 1034.
    EXPECT_EQ(LocaleFromIcuName(c.IcuName), c.Locale);
  }
  // Letter case does not matter in a name, and a hyphen is taken for the underscore.
  EXPECT_EQ(LocaleFromIcuName("EN-us"), 1033u);
}

TEST(IcuLocales, UnknownLocalesFail) {
  // 0x50409 has the language part of US English (0x0409) under an unknown sort order, so a bad
  // sort order must fail and not fall back to 1033.
  for (LCID l : {0x1234u, 0x7FFFu, 0x50409u}) {
    EXPECT_FALSE(IsValidLocale(l)) << l;
    std::string name = "x";
    // Successful calls need not reset errno, so an EINVAL left from an earlier round would
    // otherwise satisfy the check below.
    errno = 0;
    EXPECT_FALSE(GetLocaleIcuName(l, name));
    EXPECT_EQ(errno, EINVAL);
    uint32_t cp = 0;
    EXPECT_FALSE(GetLocaleAnsiCodePage(l, cp));
    TFormatSettings fs;
    // The marker shows that a failed call leaves the caller's settings as they were.
    fs.DecimalSeparator = '#';
    EXPECT_FALSE(GetLocaleFormatSettings(l, fs));
    EXPECT_EQ(fs.DecimalSeparator, '#');
  }
  EXPECT_EQ(LocaleFromIcuName("xx_YY"), 0u);
  EXPECT_FALSE(IsValidLocale(LOCALE_INVARIANT));  // usable, but not listed
  std::string root = "x";
  EXPECT_TRUE(GetLocaleIcuName(LOCALE_INVARIANT, root));
  EXPECT_EQ(root, "");
}

TEST(IcuLocales, DefaultLocalesConvert) {
  // The guard reads the default when it is constructed, so it must stand before the first
  // SetDefaultLocale. It also restores the default when an ASSERT leaves the test early.
  TDefaultLocaleGuard guard;
  EXPECT_EQ(GetDefaultLocale(), 1033u);
  // Zero and the two alias ids become the current default. A bare language gets its default
  // country, so 0x09 becomes 0x0409 and 0x04 becomes 0x0804. Full ids pass through, and so does
  // the unknown 0x1234: converting does not validate.
  struct TCase {
    LCID In, Out;
  } cases[] = {{0, 1033},          {LOCALE_USER_DEFAULT, 1033},
               {LOCALE_SYSTEM_DEFAULT, 1033}, {0x09, 0x0409},
               {0x07, 0x0407},     {0x04, 0x0804},
               {0x0807, 0x0807},   {0x10407, 0x10407},
               {0x1234, 0x1234}};
  for (const auto& c : cases) EXPECT_EQ(ConvertDefaultLocale(c.In), c.Out) << c.In;

  ASSERT_TRUE(SetDefaultLocale(1031));
  EXPECT_EQ(ConvertDefaultLocale(LOCALE_SYSTEM_DEFAULT), 1031u);
  uint32_t cp = 0;
  // The alias is resolved before the lookup, so callers may pass it wherever this function takes
  // an id.
  ASSERT_TRUE(GetLocaleAnsiCodePage(LOCALE_USER_DEFAULT, cp));
  EXPECT_EQ(cp, 1252u);
  // A refused id leaves the earlier default in place. The invariant locale is refused too,
  // although its name can be looked up.
  EXPECT_FALSE(SetDefaultLocale(0x1234));
  EXPECT_FALSE(SetDefaultLocale(LOCALE_INVARIANT));
  EXPECT_EQ(GetDefaultLocale(), 1031u);
}

TEST(IcuLocales, SupportedListIsSortedAndValid) {
  const std::vector<LCID> all = GetSupportedLocales();
  // A minimum size keeps the loop below from passing on an empty or badly cut list.
  ASSERT_GT(all.size(), 150u);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_TRUE(IsValidLocale(all[i]));
    if (i) {
      // Strictly less, so a duplicate id fails as well as a wrong order.
      EXPECT_LT(all[i - 1], all[i]);
    }
  }
}

TEST(IcuLocales, DisplayNamesAreEnglish) {
  EXPECT_EQ(GetLocaleDisplayName(1033), u"English (United States)");
  EXPECT_EQ(GetLocaleDisplayName(0x083C), u"Irish (Ireland)");
  // Only the start is compared, because the name of this locale goes on with its sort order.
  EXPECT_NE(GetLocaleDisplayName(0x10407).find(u"German (Germany"),
            std::u16string::npos);
  EXPECT_EQ(GetLocaleDisplayName(0x1234), u"");
}

// NegCurrFormat is not compared here; the caller checks it by itself. EXPECT is used throughout,
// so one run reports every field that differs.
void ExpectSameSettings(const TFormatSettings& a, const TFormatSettings& b) {
  EXPECT_EQ(a.DecimalSeparator, b.DecimalSeparator);
  EXPECT_EQ(a.ThousandSeparator, b.ThousandSeparator);
  EXPECT_EQ(a.DateSeparator, b.DateSeparator);
  EXPECT_EQ(a.TimeSeparator, b.TimeSeparator);
  EXPECT_EQ(a.ListSeparator, b.ListSeparator);
  EXPECT_EQ(a.CurrencyString, b.CurrencyString);
  EXPECT_EQ(a.CurrencyFormat, b.CurrencyFormat);
  EXPECT_EQ(a.CurrencyDecimals, b.CurrencyDecimals);
  EXPECT_EQ(a.ShortDateFormat, b.ShortDateFormat);
  EXPECT_EQ(a.LongDateFormat, b.LongDateFormat);
  EXPECT_EQ(a.ShortTimeFormat, b.ShortTimeFormat);
  EXPECT_EQ(a.LongTimeFormat, b.LongTimeFormat);
  EXPECT_EQ(a.TimeAMString, b.TimeAMString);
  EXPECT_EQ(a.TimePMString, b.TimePMString);
  EXPECT_EQ(a.ShortMonthNames, b.ShortMonthNames);
  EXPECT_EQ(a.LongMonthNames, b.LongMonthNames);
  EXPECT_EQ(a.ShortDayNames, b.ShortDayNames);
  EXPECT_EQ(a.LongDayNames, b.LongDayNames);
  EXPECT_EQ(a.TwoDigitYearCenturyWindow, b.TwoDigitYearCenturyWindow);
}

TEST(IcuLocales, FormatSettingsOfUsEnglishAreTheDefaults) {
  TFormatSettings fs;
  // Spoils one field first, so that equality below shows the call filled it in and did not merely
  // leave a default standing.
  fs.DecimalSeparator = '#';
  ASSERT_TRUE(GetLocaleFormatSettings(1033, fs));
  ExpectSameSettings(fs, DefaultFormatSettings());
  // ICU writes negative dollars with a sign, not in parentheses.
  EXPECT_EQ(fs.NegCurrFormat, 1);
}

TEST(IcuLocales, FormatSettingsTable) {
  struct TCase {
    LCID Locale;
    char Decimal, Thousand, DateSep;
    // Texts are bytes in the locale's ANSI code page, not UTF-8: the German March has the single
    // byte E4, while the Japanese one uses the two bytes 8C 8E for one character.
    const char* ShortDate;
    const char* ShortTime;
    const char* Currency;
    uint8_t CurrencyFormat, NegCurrFormat, CurrencyDecimals;
    const char* March;
    const char* Sunday;
  } cases[] = {
      // Day before month.
      {2057, '.', ',', '/', "dd/MM/yyyy", "hh:mm", "\xA3", 0, 1, 2, "March",
       "Sunday"},
      // Decimal comma, the euro in code page 1252, an umlaut.
      {1031, ',', '.', '.', "dd.MM.yyyy", "hh:mm", "\x80", 3, 8, 2,
       "M\xE4rz", "Sonntag"},
      // Year first, no currency decimals, texts in code page 932.
      {1041, '.', ',', '/', "yyyy/MM/dd", "h:mm", "\x81\x8F", 0, 1, 0,
       "3\x8C\x8E", "\x93\xFA\x97\x6A\x93\xFA"},
      // Texts in code page 1251, which has no rouble sign.
      {1049, ',', '\xA0', '.', "dd.MM.yyyy", "hh:mm", "RUB", 3, 8, 2,
       "\xEC\xE0\xF0\xF2", "\xE2\xEE\xF1\xEA\xF0\xE5\xF1\xE5\xED\xFC\xE5"},
      {1043, ',', '.', '-', "dd-MM-yyyy", "hh:mm", "\x80", 2, 12, 2, "maart",
       "zondag"},
  };
  for (const auto& c : cases) {
    // The checks below do not print the locale themselves; the trace adds its id to their
    // failures.
    SCOPED_TRACE(c.Locale);
    TFormatSettings fs;
    ASSERT_TRUE(GetLocaleFormatSettings(c.Locale, fs));
    EXPECT_EQ(fs.DecimalSeparator, c.Decimal);
    EXPECT_EQ(fs.ThousandSeparator, c.Thousand);
    EXPECT_EQ(fs.DateSeparator, c.DateSep);
    EXPECT_EQ(fs.ShortDateFormat, c.ShortDate);
    EXPECT_EQ(fs.ShortTimeFormat, c.ShortTime);
    EXPECT_EQ(fs.CurrencyString, c.Currency);
    EXPECT_EQ(fs.CurrencyFormat, c.CurrencyFormat);
    EXPECT_EQ(fs.NegCurrFormat, c.NegCurrFormat);
    EXPECT_EQ(fs.CurrencyDecimals, c.CurrencyDecimals);
    // Months count from January at 0 and days from Sunday at 0, so index 2 is March.
    EXPECT_EQ(fs.LongMonthNames[2], c.March);
    EXPECT_EQ(fs.LongDayNames[0], c.Sunday);
    // The list separator must not clash with the decimal one: German writes 1,5 and so separates
    // lists with a semicolon, British English keeps the comma.
    EXPECT_EQ(fs.ListSeparator, c.Decimal == ',' ? ';' : ',');
  }
}

TEST(IcuLocales, LongDateFormatsQuoteLiteralText) {
  TFormatSettings fs;
  ASSERT_TRUE(GetLocaleFormatSettings(3082, fs));
  // Without the quotes the d of the Spanish "de" would be read as a day field.
  EXPECT_EQ(fs.LongDateFormat, "dddd, d \"de\" MMMM \"de\" yyyy");
  ASSERT_TRUE(GetLocaleFormatSettings(1031, fs));
  EXPECT_EQ(fs.LongDateFormat, "dddd, d. MMMM yyyy");
}

TEST(IcuLocales, EveryListedLocaleHasFormatSettings) {
  for (LCID l : GetSupportedLocales()) {
    TFormatSettings fs;
    ASSERT_TRUE(GetLocaleFormatSettings(l, fs)) << l;
    EXPECT_FALSE(fs.ShortDateFormat.empty()) << l;
    // The year must have four digits in each locale, also where the customary short form has two.
    EXPECT_NE(fs.ShortDateFormat.find("yyyy"), std::string::npos) << l;
    EXPECT_FALSE(fs.ShortTimeFormat.empty()) << l;
    // Equal separators would make a number such as 1.234 ambiguous.
    EXPECT_NE(fs.DecimalSeparator, fs.ThousandSeparator) << l;
  }
}

}  // namespace
}  // namespace nx
