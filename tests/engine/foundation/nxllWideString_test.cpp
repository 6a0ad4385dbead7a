/*
 * Checks conversion between 8-bit text or bytes in a code page and UTF-16, plus code page lookup
 * by locale, quoting and case mapping. The conversions are compared as string, byte array and raw
 * buffer forms, so the same input has to give the same result through each. Code page 0 stands for
 * a default that SetDefaultCodePage changes for later calls too, so the tests that change it first
 * declare a TDefaultCodePageGuard. Failures are judged by error code, OS error and the "Action"
 * value rather than by message text.
 */
#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

#include "Icu.h"
#include "platform/IcuGuards.h"
#include "nxllException.h"
#include "nxllUtils.h"
#include "nxllWideString.h"

namespace nx {
namespace {

TEST(nxllWideString, EmptyTextConvertsToEmptyText) {
  EXPECT_EQ(nxStringToWideString("", 1252), u"");
  EXPECT_EQ(nxWideStringToString(u"", 1252), "");
  EXPECT_TRUE(nxWideStringToBytes(u"", 932).empty());
  EXPECT_EQ(nxBytesToWideString(nullptr, 0, 932), u"");
  EXPECT_TRUE(nxWideStringBufferToBytes(nullptr, 0, 65001).empty());
  EXPECT_EQ(nxWideStringBufferToString(nullptr, 0, 65001), "");
  // Empty input never reaches the code page, known or not.
  EXPECT_EQ(nxStringToWideString("", 12345), u"");
}

TEST(nxllWideString, ConversionTable) {
  // Rows must survive both directions. In the 65001 row seven bytes become three UTF-16 units,
  // because the four-byte character turns into a surrogate pair; in the 932 row four bytes become
  // two units.
  struct TCase {
    uint32_t CodePage;
    std::string Narrow;
    std::u16string Wide;
  } cases[] = {
      {1252, "caf\xE9 \x80", u"caf\u00E9 \u20AC"},
      {1251, "\xCF\xF0\xE8\xE2\xE5\xF2", u"\u041F\u0440\u0438\u0432\u0435\u0442"},
      {932, "\x93\xFA\x96\x7B", u"\u65E5\u672C"},
      {65001, "\xE2\x82\xAC\xF0\x9F\x98\x80", u"\u20AC\U0001F600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.CodePage);
    EXPECT_EQ(nxStringToWideString(c.Narrow, c.CodePage), c.Wide);
    EXPECT_EQ(nxWideStringToString(c.Wide, c.CodePage), c.Narrow);
    EXPECT_EQ(nxBytesToWideString(c.Narrow.data(), c.Narrow.size(), c.CodePage), c.Wide);
    const TnxDynByteArray bytes(c.Narrow.begin(), c.Narrow.end());
    EXPECT_EQ(nxWideStringToBytes(c.Wide, c.CodePage), bytes);
    EXPECT_EQ(nxWideStringBufferToBytes(c.Wide.data(), c.Wide.size(), c.CodePage), bytes);
    EXPECT_EQ(nxWideStringBufferToString(c.Wide.data(), c.Wide.size(), c.CodePage),
              c.Narrow);
    EXPECT_EQ(nxDynWideToWideString(nxWideToDynWideString(c.Wide)), c.Wide);
  }
}

TEST(nxllWideString, UnrepresentableCharactersBecomeTheDefaultCharacter) {
  // Cyrillic U+0416 has no place in 1252, so one "?" takes its place and the neighbours stay.
  EXPECT_EQ(nxWideStringToString(u"a\u0416b", 1252), "a?b");
  EXPECT_EQ(nxWideStringToString(u"\u00E9", 932), "?");
  EXPECT_EQ(nxWideStringToBytes(u"x\u4E00", 1252), (TnxDynByteArray{'x', '?'}));
}

TEST(nxllWideString, CodePageZeroIsTheDefault) {
  TDefaultCodePageGuard guard;
  const std::string text = "\xC0\xE9";
  // Compared with the named default rather than a literal, so this line holds whatever default the
  // process starts with.
  EXPECT_EQ(nxStringToWideString(text, 0), nxStringToWideString(text, nxDefaultCodePage()));
  ASSERT_TRUE(SetDefaultCodePage(1251));
  EXPECT_EQ(nxStringToWideString(text, 0), u"\u0410\u0439");
  EXPECT_EQ(nxWideStringToString(u"\u0410\u0439", 0), text);
}

TEST(nxllWideString, UnknownCodePageRaisesWithTheRoutineAndStep) {
  // Action reads routine/system call/step. The nxWideStringToBytes row expects the name
  // nxWideStringToString, so an error in the bytes form is reported under the string form's name.
  struct TCase {
    std::function<void()> Call;
    const char* Action;
  } cases[] = {
      {[] { nxStringToWideString("a", 12345); },
       "nxStringToWideString/MultiByteToWideChar/1"},
      {[] { nxWideStringToString(u"a", 12345); },
       "nxWideStringToString/WideCharToMultiByte/1"},
      {[] { nxBytesToWideString("a", 1, 12345); },
       "nxBytesToWideString/MultiByteToWideChar/1"},
      {[] { nxWideStringToBytes(u"a", 12345); },
       "nxWideStringToString/WideCharToMultiByte/1"},
      {[] { nxWideStringBufferToBytes(u"a", 1, 12345); },
       "nxWideStringBufferToBytes/WideCharToMultiByte/1"},
      {[] { nxWideStringBufferToString(u"a", 1, 12345); },
       "nxWideStringBufferToString/WideCharToMultiByte/1"},
  };
  for (const auto& c : cases) {
    try {
      c.Call();
      ADD_FAILURE() << c.Action;
    } catch (const EnxBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), 11047);
      EXPECT_EQ(e.OSError(), EINVAL);
      EXPECT_EQ(e.KeyValue("Action"), c.Action);
    }
  }
}

TEST(nxllWideString, CodePageFromLocale) {
  TDefaultCodePageGuard guard;
  EXPECT_EQ(nxCodePageFromLocale(1049), 1251u);
  EXPECT_EQ(nxCodePageFromLocale(1041), 932u);
  EXPECT_EQ(nxCodePageFromLocale(1081), 0u);  // Unicode only
  // 1250 differs from the results above, so getting it for the unknown locale 0x1234 shows the
  // fallback to the default.
  ASSERT_TRUE(SetDefaultCodePage(1250));
  EXPECT_EQ(nxCodePageFromLocale(0x1234), 1250u);
}

TEST(nxllWideString, Quoting) {
  // The quote character is doubled inside and added at both ends: two quotes alone become 2 * 2 +
  // 2 = 6. A different quote character in the text would stay single.
  EXPECT_EQ(nxWideQuotedStr(u"It's", u'\''), u"'It''s'");
  EXPECT_EQ(nxWideQuotedStr(u"", u'\''), u"''");
  EXPECT_EQ(nxWideQuotedStr(u"abc", u'"'), u"\"abc\"");
  EXPECT_EQ(nxWideQuotedStr(u"''", u'\''), u"''''''");
  EXPECT_EQ(nxWideQuotedStr(u"a\"b", u'"'), u"\"a\"\"b\"");
}

TEST(nxllWideString, LocaleMapping) {
  // The sharp s stays one character instead of becoming "SS", so the length does not change.
  EXPECT_EQ(nxWideLCMapString(u"Stra\u00DFe", 1031, LCMAP_UPPERCASE), u"STRA\u00DFE");
  EXPECT_EQ(nxWideLCMapString(u"\u00C9T\u00C9", 1036, LCMAP_LOWERCASE), u"\u00E9t\u00E9");
  // Under Turkish (1055) linguistic casing turns "i" into the dotted capital U+0130, not into a
  // plain "I".
  EXPECT_EQ(nxWideLCMapString(u"i", 1055, LCMAP_UPPERCASE | LCMAP_LINGUISTIC_CASING),
            u"\u0130");
  EXPECT_EQ(nxWideLCMapString(u"", 1033, LCMAP_UPPERCASE), u"");
  try {
    nxWideLCMapString(u"abc", 1033, LCMAP_SORTKEY);
    ADD_FAILURE();
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.OSError(), EINVAL);
    EXPECT_EQ(e.KeyValue("Action"), "nxWideLCMapString/LCMapStringW/1");
  }
}

}  // namespace
}  // namespace nx
