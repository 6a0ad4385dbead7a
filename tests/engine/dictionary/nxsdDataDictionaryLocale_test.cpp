/*
 * Checks the locale descriptor and the items that carry one. The first half covers the descriptor
 * alone: how ids are normalised, how code pages are derived, what Validate refuses, and how
 * compare flags and the stream block look. The second half puts locales on a dictionary and its
 * fields, where a field without its own uses the nearest one above, caching freezes the effective
 * code page, and the locale block stores an optional descriptor by class name.
 */
#include "nxsdDataDictionaryLocale.h"

#include <gtest/gtest.h>

#include "DictionaryTestSupport.h"
#include "IcuCollation.h"
#include "IcuLocales.h"
#include "nxllUtils.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

const auto* const kDataDictionaryLocaleEnvironment =
    nxtest::AddUnitEnvironment<TDictionaryEnvironment>(__FILE__);

constexpr int32_t kLocaleCurrent = nxDictionaryTargetCurrent;

// The locales desktop tables are made with: the common Windows LCIDs.
constexpr uint32_t kDesktopLocales[] = {
    1025, 1026, 1027, 1028, 1029, 1030, 1031, 1032, 1033, 1034, 1035, 1036, 1037, 1038,
    1039, 1040, 1041, 1042, 1043, 1044, 1045, 1046, 1048, 1049, 1050, 1051, 1052, 1053,
    1054, 1055, 1057, 1058, 1059, 1060, 1061, 1062, 1063, 1065, 1066, 1069, 1071, 1078,
    1080, 1086, 1087, 1089, 2052, 2055, 2057, 2058, 2060, 2064, 2067, 2068, 2070, 2074,
    3076, 3079, 3081, 3082, 3084, 3098, 4100, 4103, 4105, 4106, 4108, 5121, 5127, 5129,
    5130, 5132, 6153, 6154, 6156, 7177, 8201, 9225, 10249, 10250, 11273, 11274, 12297,
    12298, 13321, 13322, 14346, 16393, 17417, 18441,
    // Regional forms outside the ICU layer's table.
    0x4409, 0x3C09, 0x380C, 0x580A, 0x0C6B, 0x0417,
};

TEST(LocaleDescriptor, StartsAtTheSystemDefaultAndConvertsIds) {
  auto locale = TnxLocaleDescriptor::Create();
  EXPECT_EQ(locale->GetLocale(), GetDefaultLocale());
  // The fixed number matters too: the conversions below expect 1033 for the default ids.
  EXPECT_EQ(locale->GetLocale(), 1033u);
  struct TCase {
    uint32_t In, Stored;
  };
  // Zero stays zero, the default ids resolve to 1033, and a bare language gets its default region:
  // 0x09 becomes 0x0409 (1033) and 0x07 becomes 0x0407 (1031). An id with sort bits, 0x10407, is
  // kept whole.
  const TCase cases[] = {
      {0, 0},           {2057, 2057},          {LOCALE_SYSTEM_DEFAULT, 1033},
      {0x09, 1033},     {LOCALE_USER_DEFAULT, 1033}, {0x07, 1031}, {0x10407, 0x10407},
  };
  for (const TCase& c : cases) {
    locale->SetLocale(c.In);
    EXPECT_EQ(locale->GetLocale(), c.Stored) << c.In;
  }
}

TEST(LocaleDescriptor, CodePagesFromTheIcuLayerAndTheLanguageTable) {
  struct TCase {
    uint32_t Locale, CodePage;
  };
  // Code page 0 is a valid answer, for a language without an ANSI code page or for no locale at
  // all.
  const TCase cases[] = {
      {1033, 1252}, {2057, 1252}, {1049, 1251}, {1041, 932},  {2052, 936},  {1028, 950},
      {1032, 1253}, {1037, 1255}, {1025, 1256}, {1054, 874},  {1045, 1250}, {1061, 1257},
      {0x0C1A, 1251},  // Serbian in Cyrillic: the ICU layer knows the script
      {0x4409, 1252},  // English (Malaysia): from the language table
      {0x0417, 1252},  // Romansh
      {0x0439, 0},     // Hindi: no ANSI code page
      {0, 0},
  };
  // One descriptor serves all cases, so every SetLocale has to replace the code page derived from
  // the previous id.
  auto locale = TnxLocaleDescriptor::Create();
  for (const TCase& c : cases) {
    locale->SetLocale(c.Locale);
    EXPECT_EQ(locale->GetLocaleCodePage(), c.CodePage) << c.Locale;
    EXPECT_EQ(locale->GetStorageCodePage(), c.CodePage) << c.Locale;
  }
  locale->SetLocale(1049);
  // The override affects storage only; the code page of the locale itself stays 1251.
  locale->SetOverrideStorageCodePage(1252);
  EXPECT_EQ(locale->GetStorageCodePage(), 1252u);
  EXPECT_EQ(locale->GetLocaleCodePage(), 1251u);
}

TEST(LocaleDescriptor, EveryDesktopLocaleIsKnown) {
  auto locale = TnxLocaleDescriptor::Create();
  for (uint32_t id : kDesktopLocales) {
    EXPECT_TRUE(nxIsDictionaryLocale(id)) << id;
    locale->SetLocale(id);
    EXPECT_NO_THROW(locale->Validate()) << id;
    EXPECT_NO_THROW(locale->GetLocaleCodePage()) << id;
  }
  // The second loop takes the ids from the ICU layer itself, so a locale added there must also be
  // known here. Only the return value of the code page lookup is checked, since 0 can be a correct
  // code page.
  for (LCID id : GetSupportedLocales()) {
    uint32_t codePage = 0;
    EXPECT_TRUE(nxIsDictionaryLocale(id)) << id;
    EXPECT_TRUE(nxLocaleAnsiCodePage(id, codePage)) << id;
  }
}

TEST(LocaleDescriptor, UnknownLocalesAndCodePages) {
  auto locale = TnxLocaleDescriptor::Create();
  for (uint32_t id : {0x0FFFu, 0x12345678u, 0x007Fu}) {
    EXPECT_FALSE(nxIsDictionaryLocale(id)) << id;
    // Storing an unknown id succeeds; the error comes only with Validate. The message shows the id
    // in decimal, so 0x0FFF appears as 4095.
    locale->SetLocale(id);
    const auto error = CaughtError([&] { locale->Validate(); });
    EXPECT_EQ(error.first, DBIERR_INVALIDLANGDRV);
    EXPECT_EQ(error.second, "Locale not supported/installed: " + std::to_string(id));
  }
  locale->SetLocale(0x0FFF);
  // Asking for the code page of an unknown locale fails with a different code than validating it.
  const auto osError = CaughtError([&] { locale->GetLocaleCodePage(); });
  EXPECT_EQ(osError.first, DBIERR_OSUNKNOWN);

  // Locale 0 passes validation, so the error that follows can only come from the override.
  locale->SetLocale(0);
  locale->Validate();
  locale->SetOverrideStorageCodePage(12345);
  const auto cp = CaughtError([&] { locale->Validate(); });
  EXPECT_EQ(cp.first, DBIERR_INVALIDLANGDRV);
  EXPECT_EQ(cp.second, "Invalid codepage: 12345");
  locale->SetOverrideStorageCodePage(1250);
  locale->Validate();
}

TEST(LocaleDescriptor, CompareFlags) {
  auto locale = TnxLocaleDescriptor::Create();
  EXPECT_EQ(locale->GetCompareFlags(), 0u);
  locale->SetStringSort(true);
  locale->SetIgnoreWidth(true);
  // This is NORM_IGNOREWIDTH (0x20000) with SORT_STRINGSORT (0x1000).
  EXPECT_EQ(locale->GetCompareFlags(), 0x21000u);
  // Setting the mask replaces all five options, so width and string sort go off. Bits without an
  // option, here ignore-case and the top bit, are dropped, leaving 0x10000 + 0x4 + 0x2 = 0x10006.
  locale->SetCompareFlags(NORM_IGNOREKANATYPE | NORM_IGNORENONSPACE | NORM_IGNORESYMBOLS |
                          NORM_IGNORECASE | 0x80000000u);
  EXPECT_TRUE(locale->IgnoreKanaType());
  EXPECT_TRUE(locale->IgnoreNonSpace());
  EXPECT_TRUE(locale->IgnoreSymbols());
  EXPECT_FALSE(locale->IgnoreWidth());
  EXPECT_FALSE(locale->StringSort());
  EXPECT_EQ(locale->GetCompareFlags(), 0x10006u);
}

TEST(LocaleDescriptor, BlockGoldenAndEquality) {
  auto locale = TnxLocaleDescriptor::Create();
  locale->SetLocale(2057);
  locale->SetIgnoreNonSpace(true);
  locale->SetStringSort(true);
  locale->SetOverrideStorageCodePage(65001);
  // The common item block comes first, then version, locale, five flags and the override code
  // page. The two true flags are the two options set above.
  const TBytes golden = TBytesBuilder()
                            .Item(kLocaleCurrent).Int(1).Int(2057)
                            .Bool(false).Bool(true).Bool(false).Bool(false).Bool(true)
                            .Int(65001).Bytes;
  EXPECT_EQ(WriteBlock(*locale, kLocaleCurrent), golden);
  // Older layouts cannot hold a locale, so writing fails instead of leaving it out.
  EXPECT_EQ(CaughtError([&] { WriteBlock(*locale, nxDictionaryTargetCurrentLayout - 1); }).first,
            DBIERR_SERVERVERSION);

  auto copy = TnxLocaleDescriptor::Create();
  EXPECT_FALSE(copy->IsEqual(*locale));
  ReadBlock(*copy, golden);
  EXPECT_TRUE(copy->IsEqual(*locale));
  EXPECT_EQ(copy->OverrideStorageCodePage(), 65001);
  // One differing compare option is enough to make two locales unequal.
  copy->SetIgnoreSymbols(true);
  EXPECT_FALSE(copy->IsEqual(*locale));

  // The string-literal mark belongs to the session that made the locale:
  // neither written nor compared, and not read back.
  locale->SetDefaultStringLiteralLocale(true);
  EXPECT_EQ(WriteBlock(*locale, kLocaleCurrent), golden);
  auto unmarked = TnxLocaleDescriptor::Create();
  ReadBlock(*unmarked, golden);
  EXPECT_FALSE(unmarked->IsDefaultStringLiteralLocale());
  EXPECT_TRUE(unmarked->IsEqual(*locale));
}

// ------------------------------------------------------ localized items

TEST(LocalizedItem, InheritsTheLocaleOfTheItemsAbove) {
  auto dict = TTestDictionary::Make();
  TTestFields& fields = *dict->FieldList;
  TnxFieldDescriptor& name = fields.Add("Name", nxtNullString, 20);
  EXPECT_EQ(name.GetLocaleDescriptor(), nullptr);
  EXPECT_EQ(name.GetStorageCodePage(), 0u);

  // This locale is created after the field, yet the field finds it: the search runs on demand, not
  // when the field is added.
  TnxLocaleDescriptor& table = dict->CreateLocaleDescriptor();
  table.SetLocale(1049);
  EXPECT_EQ(name.GetLocaleDescriptor(), &table);
  EXPECT_EQ(name.GetStorageCodePage(), 1251u);
  TnxDictionaryItem* found = nullptr;
  // The general search by class must end at the same descriptor as GetLocaleDescriptor.
  EXPECT_TRUE(name.FindRelatedDescriptor(TnxLocaleDescriptor::ClassInfo(), found, &name));
  EXPECT_EQ(found, &table);

  // The field's own locale hides the table's, while the inherited lookup skips it and still gives
  // the table's.
  TnxLocaleDescriptor& own = name.CreateLocaleDescriptor();
  own.SetLocale(1032);
  EXPECT_EQ(name.GetLocaleDescriptor(), &own);
  EXPECT_EQ(name.GetInheritedLocaleDescriptor(), &table);
  EXPECT_EQ(name.GetStorageCodePage(), 1253u);
  // Removing the own locale makes the inherited one effective again.
  name.RemoveLocaleDescriptor();
  EXPECT_EQ(name.GetLocaleDescriptor(), &table);
}

TEST(LocalizedItem, CacheHoldsTheEffectiveLocale) {
  auto dict = TTestDictionary::Make();
  TnxFieldDescriptor& name = dict->FieldList->Add("Name", nxtNullString, 20);
  TnxLocaleDescriptor& table = dict->CreateLocaleDescriptor();
  table.SetLocale(1049);
  dict->BeginCache();
  // The change is made while the cache is active, so the field still reports 1251 from locale
  // 1049. Only after EndCache does it see the override, 1252.
  table.SetOverrideStorageCodePage(1252);
  EXPECT_EQ(name.GetStorageCodePage(), 1251u);
  EXPECT_EQ(name.GetLocaleDescriptor(), &table);
  dict->EndCache();
  EXPECT_EQ(name.GetStorageCodePage(), 1252u);
}

TEST(LocalizedItem, LocaleBlock) {
  auto dict = TTestDictionary::Make();
  // An absent locale is still written, as a version and a false flag.
  const TBytes absent = TBytesBuilder().Int(1).Bool(false).Bytes;
  auto write = [&](int32_t target) {
    TnxMemoryStream stream;
    {
      // The inner scope destroys the writer before the stream's memory is copied.
      TnxWriter writer(stream);
      dict->WriteLocaleBlock(writer, target);
    }
    return TBytes(stream.Memory(), stream.Memory() + stream.Size());
  };
  auto read = [&](const TBytes& bytes) {
    TnxStaticMemoryStream stream(static_cast<const void*>(bytes.data()),
                                 static_cast<int64_t>(bytes.size()));
    TnxReader reader(stream);
    dict->ReadLocaleBlock(reader);
  };
  EXPECT_EQ(write(kLocaleCurrent), absent);
  // The refusal does not depend on there being a locale: none has been created yet at this point.
  EXPECT_EQ(CaughtError([&] { write(nxDictionaryTargetCurrentLayout - 1); }).first,
            DBIERR_SERVERVERSION);

  TnxLocaleDescriptor& own = dict->CreateLocaleDescriptor();
  own.SetLocale(1036);
  // The id is part of the written block and is compared after the round trip.
  const uint32_t id = own.ItemID();
  const TBytes present = Concat(TBytesBuilder().Int(1).Bool(true).Str("TnxLocaleDescriptor").Bytes,
                                WriteBlock(own, kLocaleCurrent));
  EXPECT_EQ(write(kLocaleCurrent), present);

  // An absent locale in the block leaves the own one as it is.
  read(absent);
  ASSERT_NE(dict->OwnLocaleDescriptor(), nullptr);
  // With the own locale gone, the next read has to create a descriptor from the class name, and it
  // must take the stored id rather than a new one.
  dict->RemoveLocaleDescriptor();
  read(present);
  ASSERT_NE(dict->OwnLocaleDescriptor(), nullptr);
  EXPECT_EQ(dict->OwnLocaleDescriptor()->GetLocale(), 1036u);
  EXPECT_EQ(dict->OwnLocaleDescriptor()->ItemID(), id);

  // Version 1 is the accepted one here; 2 is refused even though no descriptor follows.
  EXPECT_EQ(CaughtError([&] { read(TBytesBuilder().Int(2).Bool(false).Bytes); }).first,
            nxeIncompatibleStream);
  const auto unknown =
      CaughtError([&] { read(TBytesBuilder().Int(1).Bool(true).Str("TnxFancyLocale").Bytes); });
  EXPECT_EQ(unknown.first, nxeUnsupportedDescriptor);
  EXPECT_EQ(unknown.second, "LocaleDescriptor class is not supported: TnxFancyLocale");
}

TEST(LocalizedItem, ValidationAndEqualityTakeTheOwnLocale) {
  auto a = TTestDictionary::Make();
  auto b = TTestDictionary::Make();
  // Equality goes by content: the two dictionaries hold separate locale objects, and equal
  // settings suffice. A locale on one side only makes them differ.
  EXPECT_TRUE(a->IsEqual(*b));
  a->CreateLocaleDescriptor().SetLocale(1033);
  EXPECT_FALSE(a->IsEqual(*b));
  b->CreateLocaleDescriptor().SetLocale(1033);
  EXPECT_TRUE(a->IsEqual(*b));
  // Validating the dictionary also validates its own locale, whose error comes through unchanged.
  a->OwnLocaleDescriptor()->SetLocale(0x0FFF);
  EXPECT_EQ(CaughtError([&] { a->Validate(); }).first, DBIERR_INVALIDLANGDRV);
}

}  // namespace
}  // namespace nx::test
