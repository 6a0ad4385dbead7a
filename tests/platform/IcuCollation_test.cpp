/*
 * Checks locale-aware comparison, sort keys, string mapping and folding of UTF-16 text, along with
 * comparison of eight-bit text through a code page. Sort keys are the yardstick: the order of two
 * keys must match what CompareStringWide and a TCollationComparer answer for the texts.
 * GetCollationComparer hands out shared objects by reference, so the tests compare their addresses
 * as well as their answers. The default locale is shared too, and the test that changes it saves
 * and restores it.
 */
#include <algorithm>
#include <barrier>
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "IcuCollation.h"
#include "IcuLocales.h"

namespace nx {
namespace {

TEST(IcuCollation, CompareFlagsTable) {
  // Word sort passes over the hyphen at first: "co-op" is compared as "coop" and follows "coal",
  // since o comes after a. With SORT_STRINGSORT the hyphen counts as a character that sorts before
  // letters, so the same pair turns round. If nothing else differs, the hyphen decides, and
  // "co-op" follows "coop".
  struct TCase {
    LCID Locale;
    uint32_t Flags;
    std::u16string A, B;
    int Expected;
  } cases[] = {
      {1033, 0, u"a", u"A", -1},
      {1033, 0, u"A", u"a", 1},
      {1033, 0, u"abc", u"abc", 0},
      {1033, 0, u"", u"a", -1},
      {1033, 0, u"e\u0301", u"\u00E9", 0},  // canonically equivalent
      // Ignore case: letters of either case are equal, accents still count.
      {1033, NORM_IGNORECASE, u"a", u"A", 0},
      {1033, NORM_IGNORECASE, u"abc", u"ABD", -1},
      {1033, NORM_IGNORECASE, u"e", u"\u00E9", -1},
      // Ignore non-space: accents go, case stays.
      {1033, NORM_IGNORENONSPACE, u"e", u"\u00E9", 0},
      {1033, NORM_IGNORENONSPACE, u"r\u00E9sum\u00E9", u"resume", 0},
      {1033, NORM_IGNORENONSPACE, u"e", u"E", -1},
      {1033, NORM_IGNORECASE | NORM_IGNORENONSPACE, u"\u00C9", u"e", 0},
      // Ignore symbols: blanks and punctuation weigh nothing.
      {1033, NORM_IGNORESYMBOLS, u"a-b c!", u"abc", 0},
      {1033, NORM_IGNORESYMBOLS, u"$1", u"1", 0},
      {1033, 0, u"a b", u"ab", -1},
      // Word sort: hyphen and apostrophe only break ties.
      {1033, 0, u"co-op", u"coal", 1},
      {1033, SORT_STRINGSORT, u"co-op", u"coal", -1},
      {1033, 0, u"co-op", u"coop", 1},
      {1033, 0, u"can't", u"cant", 1},
      // Kana type and width.
      {1041, NORM_IGNOREKANATYPE, u"\u30AB\u30BF", u"\u304B\u305F", 0},
      {1041, 0, u"\u30AB\u30BF", u"\u304B\u305F", 1},
      {1033, NORM_IGNOREWIDTH, u"\uFF21\uFF22\uFF23", u"ABC", 0},
      {1041, NORM_IGNOREWIDTH, u"\uFF76\uFF9E", u"\u30AC", 0},
      {1033, 0, u"\uFF21\uFF22\uFF23", u"ABC", 1},
      // The locale decides.
      {1053, 0, u"\u00F6", u"z", 1},
      {1033, 0, u"\u00F6", u"z", -1},
      {1034, 0, u"chico", u"czar", 1},   // traditional: ch after c
      {3082, 0, u"chico", u"czar", -1},  // international
      // Unknown locales compare with the root collation.
      {0x1234, 0, u"a", u"b", -1},
      {0x1234, NORM_IGNORECASE, u"a", u"A", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Locale << "/" << c.Flags);
    EXPECT_EQ(CompareStringWide(c.Locale, c.Flags, c.A, c.B), c.Expected);
    // Swapping the texts must flip the sign, so each row also checks that the order is symmetric;
    // an expected 0 stays 0.
    EXPECT_EQ(CompareStringWide(c.Locale, c.Flags, c.B, c.A), -c.Expected);
  }
}

TEST(IcuCollation, AnsiTextUsesTheLocaleCodePage) {
  EXPECT_EQ(CompareStringAnsi(1033, NORM_IGNORENONSPACE, "\xE9", "e"), 0);
  // In code page 1251 the bytes E0 E1 are the small forms of C0 C1, so they are equal without
  // case, and the line below puts small before capital.
  EXPECT_EQ(CompareStringAnsi(1049, NORM_IGNORECASE, "\xE0\xE1", "\xC0\xC1"), 0);
  // The locale alone picks the code page here: read as 1252, the same bytes would be accented
  // Latin letters.
  EXPECT_EQ(CompareStringAnsi(1049, 0, "\xE0", "\xC0"), -1);
  EXPECT_EQ(CompareCodePage(1049), 1251u);
  EXPECT_EQ(CompareCodePage(LOCALE_SYSTEM_DEFAULT), 1252u);
  EXPECT_EQ(CompareCodePage(1081), 1252u);  // Unicode-only locale
}

TEST(IcuCollation, SortKeysOrderAsComparisons) {
  for (uint32_t flags : {0u, SORT_STRINGSORT, NORM_IGNORECASE,
                         NORM_IGNORESYMBOLS | NORM_IGNOREWIDTH}) {
    std::vector<std::u16string> words = {
        u"coop", u"co-op", u"coal", u"Co-op", u"cant", u"can't", u"\u00E9t\u00E9",
        u"ete", u"\uFF21B", u"AB", u"ab", u"", u"a b", u"zebra"};
    auto byCompare = words;
    // The sort is stable, so words that are equal under these flags keep their order from the
    // list. Both sorts then give the same sequence, and the vectors can be compared whole.
    std::stable_sort(byCompare.begin(), byCompare.end(), [&](auto& a, auto& b) {
      return CompareStringWide(1033, flags, a, b) < 0;
    });
    auto byKey = words;
    std::stable_sort(byKey.begin(), byKey.end(), [&](auto& a, auto& b) {
      return GetSortKey(1033, flags, a) < GetSortKey(1033, flags, b);
    });
    EXPECT_EQ(byCompare, byKey) << flags;
    for (const auto& a : words)
      for (const auto& b : words) {
        // A sort compares only some of the pairs, so every pair is checked again here, equal ones
        // included: a result of 0 requires identical keys.
        const int c = CompareStringWide(1033, flags, a, b);
        const auto ka = GetSortKey(1033, flags, a), kb = GetSortKey(1033, flags, b);
        EXPECT_EQ(c, ka < kb ? -1 : kb < ka ? 1 : 0);
      }
  }
}

TEST(IcuCollation, MapStringTable) {
  // Case mapping is one code point to one, so U+00DF stays as it is. The Turkish dotted and
  // dotless i appear only with LCMAP_LINGUISTIC_CASING; locale 1055 alone still maps i to I.
  // LCMAP_BYTEREV swaps the two bytes of a unit, 0x0102 to 0x0201.
  struct TCase {
    LCID Locale;
    uint32_t Flags;
    std::u16string In, Out;
  } cases[] = {
      {1033, LCMAP_UPPERCASE, u"stra\u00DFe \u00E0", u"STRA\u00DFE \u00C0"},
      {1033, LCMAP_LOWERCASE, u"\u00C0B\u0130", u"\u00E0bi"},
      {1033, LCMAP_UPPERCASE, u"i", u"I"},
      {1055, LCMAP_UPPERCASE, u"i", u"I"},
      {1055, LCMAP_UPPERCASE | LCMAP_LINGUISTIC_CASING, u"i", u"\u0130"},
      {1055, LCMAP_LOWERCASE | LCMAP_LINGUISTIC_CASING, u"I", u"\u0131"},
      {1033, LCMAP_UPPERCASE, u"\U00010428", u"\U00010400"},
      {1041, LCMAP_HIRAGANA, u"\u30AB\u30BFx", u"\u304B\u305Fx"},
      {1041, LCMAP_KATAKANA, u"\u304B\u305F", u"\u30AB\u30BF"},
      {1033, LCMAP_FULLWIDTH, u"AB", u"\uFF21\uFF22"},
      {1033, LCMAP_HALFWIDTH, u"\uFF21\uFF22", u"AB"},
      {1033, LCMAP_BYTEREV, u"\u0102", u"\u0201"},
      {2052, LCMAP_SIMPLIFIED_CHINESE, u"\u6F22\u8A9E", u"\u6C49\u8BED"},
      {1028, LCMAP_TRADITIONAL_CHINESE, u"\u6C49\u8BED", u"\u6F22\u8A9E"},
      {1033, LCMAP_UPPERCASE, u"", u""},
  };
  for (const auto& c : cases) {
    std::u16string out;
    ASSERT_TRUE(LCMapStringWide(c.Locale, c.Flags, c.In, out)) << c.Flags;
    EXPECT_EQ(out, c.Out) << c.Flags;
  }
}

// Lower and upper case take a unit-by-unit path unless surrogates or a
// mapping outside the BMP need the per-code-point one: both must agree with
// ICU's simple mapping for every code unit, alone and amid other text.
TEST(IcuCollation, CaseMappingAgreesWithIcuOverAllCodeUnits) {
  struct TCase {
    LCID Locale;
    uint32_t Flags;
  } cases[] = {{1033, LCMAP_LOWERCASE},
               {1033, LCMAP_UPPERCASE},
               {1055, LCMAP_LOWERCASE},
               {1055, LCMAP_UPPERCASE | LCMAP_LINGUISTIC_CASING},
               {1055, LCMAP_LOWERCASE | LCMAP_LINGUISTIC_CASING}};
  for (const auto& c : cases) {
    // The mask keeps the case bits and drops the linguistic one, so the rows that combine flags
    // are sorted correctly too.
    const bool upper = (c.Flags & LCMAP_TITLECASE) == LCMAP_UPPERCASE;
    // The rows with linguistic casing all use locale 1055, so the flag alone tells where the
    // Turkish exceptions apply.
    const bool turkic = c.Flags & LCMAP_LINGUISTIC_CASING;
    std::u16string all, expected;
    for (uint32_t u = 0; u <= 0xFFFF; ++u) {
      const char16_t unit = char16_t(u);
      // A lone surrogate is left as it is.
      char32_t m = u >= 0xD800 && u <= 0xDFFF ? char32_t(u)
                   : upper                      ? CharUpperCase(u)
                                                : CharLowerCase(u);
      if (turkic && upper && u == u'i') m = 0x0130;
      if (turkic && !upper && u == u'I') m = 0x0131;
      std::u16string one, want;
      if (m < 0x10000) {
        want.push_back(char16_t(m));
      } else {
        // 0xD7C0 is 0xD800 less 0x10000 >> 10, which saves subtracting 0x10000 first. For U+10400
        // the shift gives 0x41 and the high half 0xD801; the low ten bits are 0, so the low half
        // is 0xDC00.
        want.push_back(char16_t(0xD7C0 + (m >> 10)));
        want.push_back(char16_t(0xDC00 | (m & 0x3FF)));
      }
      ASSERT_TRUE(LCMapStringWide(c.Locale, c.Flags, std::u16string_view(&unit, 1), one));
      // A fatal check, since one fault in the mapping could otherwise be reported for thousands of
      // units.
      ASSERT_EQ(one, want) << std::hex << u << " flags " << c.Flags;
      // Surrogates are left out of the joined text: in rising order 0xDBFF would stand before
      // 0xDC00, and the two would be read as a pair.
      if (u < 0xD800 || u > 0xDFFF) {
        all.push_back(unit);
        expected += want;
      }
    }
    std::u16string out;
    // The same units in one long text must map as they did one at a time.
    ASSERT_TRUE(LCMapStringWide(c.Locale, c.Flags, all, out));
    EXPECT_EQ(out, expected) << c.Flags;
    // Text that turns to the per-code-point path midway.
    const std::u16string mixed = u"Caf\u00C9 \u0130\u00FF\U00010400\U00010428 END";
    ASSERT_TRUE(LCMapStringWide(c.Locale, c.Flags, mixed, out));
    std::u16string want = upper ? WideUpperCase(mixed) : WideLowerCase(mixed);
    if (turkic)
      for (size_t i = 0; i < mixed.size(); ++i)
        if (mixed[i] == (upper ? u'i' : u'I')) want[i] = upper ? 0x0130 : 0x0131;
    EXPECT_EQ(out, want) << c.Flags;
  }
}

TEST(IcuCollation, MapStringRefusesBadFlags) {
  // Refused are no mapping at all, sort keys (which GetSortKey makes), two opposite mappings at
  // once, linguistic casing without a case to apply it to, and a compare flag mixed with a
  // mapping.
  for (uint32_t flags :
       {0u, LCMAP_SORTKEY, LCMAP_SORTKEY | LCMAP_UPPERCASE,
        LCMAP_HIRAGANA | LCMAP_KATAKANA, LCMAP_HALFWIDTH | LCMAP_FULLWIDTH,
        LCMAP_SIMPLIFIED_CHINESE | LCMAP_TRADITIONAL_CHINESE,
        LCMAP_LINGUISTIC_CASING, NORM_IGNORECASE | LCMAP_UPPERCASE, 0x80000000u}) {
    std::u16string out = u"x";
    errno = 0;
    EXPECT_FALSE(LCMapStringWide(1033, flags, u"abc", out)) << flags;
    EXPECT_EQ(errno, EINVAL);
    // The text put in beforehand must be gone, so a caller who ignores the result doesn't take it
    // for a mapping.
    EXPECT_TRUE(out.empty());
  }
}

TEST(IcuCollation, FoldStringTable) {
  // Digit folding covers Arabic-Indic digits and the superscript two alike. Folding of
  // compatibility characters leaves U+00E9 alone, and in the last row it works together with
  // composing: full-width A becomes A while e and its combining accent join.
  struct TCase {
    uint32_t Flags;
    std::u16string In, Out;
  } cases[] = {
      {MAP_PRECOMPOSED, u"e\u0301", u"\u00E9"},
      {MAP_COMPOSITE, u"\u00E9", u"e\u0301"},
      {MAP_FOLDDIGITS, u"\u0661\u0662\u0663 \u00B2", u"123 2"},
      {MAP_EXPAND_LIGATURES, u"\uFB01\u00E6\u00DF", u"fiaess"},
      {MAP_FOLDCZONE, u"\uFF21\uFF22 \u00E9", u"AB \u00E9"},
      {MAP_FOLDCZONE | MAP_PRECOMPOSED, u"\uFF21e\u0301", u"A\u00E9"},
  };
  for (const auto& c : cases) {
    std::u16string out;
    ASSERT_TRUE(FoldStringWide(c.Flags, c.In, out)) << c.Flags;
    EXPECT_EQ(out, c.Out) << c.Flags;
  }
  // Composing and decomposing contradict each other, ligature expansion is refused together with
  // decomposing, and a call without any folding is an error and not a plain copy.
  for (uint32_t flags : {0u, MAP_PRECOMPOSED | MAP_COMPOSITE,
                         MAP_EXPAND_LIGATURES | MAP_COMPOSITE, 0x1u}) {
    std::u16string out;
    errno = 0;
    EXPECT_FALSE(FoldStringWide(flags, u"abc", out)) << flags;
    EXPECT_EQ(errno, EINVAL);
  }
}

TEST(IcuCollation, SimpleCaseMapping) {
  EXPECT_EQ(CharUpperCase(U'\u00E4'), U'\u00C4');
  EXPECT_EQ(CharLowerCase(U'\u00C4'), U'\u00E4');
  // The usual capital form of U+00DF is two letters, which a function from one code point to one
  // can't return, so the letter stays.
  EXPECT_EQ(CharUpperCase(U'\u00DF'), U'\u00DF');  // one code point to one
  EXPECT_EQ(CharUpperCase(U'1'), U'1');
  // U+10428 is a surrogate pair in the text and must be mapped as one code point; its halves have
  // no case of their own.
  EXPECT_EQ(WideUpperCase(u"abc\u00E9\U00010428"), u"ABC\u00C9\U00010400");
  EXPECT_EQ(WideLowerCase(u"ABC\u00C9\U00010400"), u"abc\u00E9\U00010428");
  const std::u16string lone(1, char16_t(0xD800));
  // An unpaired surrogate passes through unchanged and is neither dropped nor replaced.
  EXPECT_EQ(WideUpperCase(lone), lone);
}

TEST(IcuCollation, ComparerIsResolvedOncePerLocaleAndFlags) {
  const TCollationComparer& c = GetCollationComparer(1033, NORM_IGNORECASE);
  // Equal addresses show that the second request found the same object and didn't build another.
  EXPECT_EQ(&c, &GetCollationComparer(1033, NORM_IGNORECASE));
  // Bits outside the compare flags do not make another comparer.
  EXPECT_EQ(&c, &GetCollationComparer(1033, NORM_IGNORECASE | LCMAP_UPPERCASE));
  // A difference in either the flags or the locale must lead to a separate comparer, or one
  // setting would answer for another.
  EXPECT_NE(&c, &GetCollationComparer(1033, 0));
  EXPECT_NE(&c, &GetCollationComparer(1053, NORM_IGNORECASE));
  EXPECT_EQ(c.Flags(), NORM_IGNORECASE);
}

// The defaults resolve to the locale set now, every time they are asked on
// one thread; unknown locales share the root's comparer.
TEST(IcuCollation, DefaultLocaleComparerFollowsTheSetting) {
  // Saved so that the setting can be put back at the end, as the default is shared with other
  // tests.
  const LCID saved = GetDefaultLocale();
  ASSERT_TRUE(SetDefaultLocale(1033));
  EXPECT_EQ(&GetCollationComparer(LOCALE_USER_DEFAULT, NORM_IGNORECASE),
            &GetCollationComparer(1033, NORM_IGNORECASE));
  ASSERT_TRUE(SetDefaultLocale(1053));
  // The same default was asked for a moment ago under 1033. A comparer remembered for
  // LOCALE_USER_DEFAULT has to be dropped when the setting changes, or this would still be the
  // English one.
  const TCollationComparer& swedish = GetCollationComparer(LOCALE_USER_DEFAULT, NORM_IGNORECASE);
  EXPECT_EQ(&swedish, &GetCollationComparer(1053, NORM_IGNORECASE));
  EXPECT_EQ(swedish.Locale(), 1053u);
  ASSERT_TRUE(SetDefaultLocale(saved));
  EXPECT_EQ(GetCollationComparer(LOCALE_SYSTEM_DEFAULT, 0).Locale(), saved);
  const TCollationComparer& unknown = GetCollationComparer(0x1234, 0);
  // The unknown locale is not kept under its own number: its comparer reports the invariant locale
  // and is the same object.
  EXPECT_EQ(unknown.Locale(), LOCALE_INVARIANT);
  EXPECT_EQ(&unknown, &GetCollationComparer(LOCALE_INVARIANT, 0));
}

TEST(IcuCollation, ComparerAgreesWithCompareString) {
  const std::u16string words[] = {
      u"", u"a", u"A", u"co-op", u"coop", u"Co-op", u"coal", u"can't", u"cant",
      u"\u00E9t\u00E9", u"ete", u"\uFF21B", u"AB", u"a b", u"ab",
      u"\u30AB\u30BF", u"\u304B\u305F", u"\uFF76\uFF9E", u"\u30AC", u"zebra"};
  for (const LCID locale : {1033u, 1041u, 1053u})
    for (const uint32_t flags :
         {0u, NORM_IGNORECASE, SORT_STRINGSORT, NORM_IGNORESYMBOLS | NORM_IGNOREWIDTH,
          NORM_IGNOREKANATYPE | NORM_IGNORENONSPACE, COMPARE_FLAGS_MASK}) {
      // One comparer serves all the pairs that follow, so anything an earlier comparison left
      // behind in it would show up in a later one.
      const TCollationComparer& c = GetCollationComparer(locale, flags);
      for (const auto& a : words)
        for (const auto& b : words) {
          SCOPED_TRACE(testing::Message() << locale << "/" << flags);
          // Through the reference path: sort keys order as CompareString.
          const auto ka = GetSortKey(locale, flags, a), kb = GetSortKey(locale, flags, b);
          // Keys are ordered with < alone, and neither being less means equal, which turns two
          // keys into the -1, 0 or 1 that Compare returns.
          const int expected = ka < kb ? -1 : kb < ka ? 1 : 0;
          EXPECT_EQ(c.Compare(a, b), expected);
        }
    }
}

// Texts that first differ in a digit are answered without the collator
// where nothing but the digits can decide; locales with contractions and
// reorderings, marks and wide forms beside the digits, hyphens that word
// sort skips, and numbers of unequal length must still order as the
// collator's sort keys do.
TEST(IcuCollation, ComparerOrdersTextsThatDifferInDigitsAsTheCollator) {
  // Many pairs share a start and then differ in a digit. In "row-1" followed by U+0301 the mark
  // belongs to the digit, "ch" sorts as one letter in Czech (1029), and "aa" is treated as a
  // letter of its own in Danish (1030), so the first differing unit doesn't settle the order in
  // each case.
  const std::u16string words[] = {
      u"row-10", u"row-9", u"row-09", u"row-1\u00E9", u"row-1e", u"row-1\u0301",
      u"row-2", u"ROW-2", u"row2", u"row-", u"rowa", u"c1h", u"ch1", u"ch2", u"cz9",
      u"aa1", u"aa2", u"\u00E51", u"\u00E92", u"\u00E91", u"1", u"2", u"2 ", u"12",
      u"+372 5551", u"+372 5552", u"+3725551", u"\uFF11", u"1\uFF10", u"10", u"1-0"};
  for (const LCID locale : {1033u, 1029u, 1030u, 1038u, 1041u, 1054u, 1063u})
    for (const uint32_t flags : {0u, NORM_IGNORECASE, SORT_STRINGSORT, NORM_IGNORESYMBOLS,
                                 NORM_IGNORENONSPACE | NORM_IGNOREWIDTH, COMPARE_FLAGS_MASK}) {
      const TCollationComparer& c = GetCollationComparer(locale, flags);
      for (const auto& a : words)
        for (const auto& b : words) {
          SCOPED_TRACE(testing::Message() << locale << "/" << flags);
          const auto ka = GetSortKey(locale, flags, a), kb = GetSortKey(locale, flags, b);
          // The keys come from GetSortKey and not from the comparer, so an answer it gives by a
          // shortcut is checked against an independent one.
          EXPECT_EQ(c.Compare(a, b), ka < kb ? -1 : kb < ka ? 1 : 0);
        }
    }
  // Eight-bit text: the digits of the widened text decide, by character
  // and not by number.
  const TCollationComparer& j = GetCollationComparer(1041, 0);
  // The texts part at '1' against '9', so "row-10" comes first although 10 is the larger number.
  EXPECT_EQ(j.CompareAnsi(932, "row-10", "row-9"), -1);
  // The literal is split because \x4A followed by 2 would be read as one longer hex escape. Both
  // texts begin with the same double-byte character, so the digit after it decides.
  EXPECT_EQ(j.CompareAnsi(932, "\x83\x4A" "2", "\x83\x4A" "1"), 1);
}

TEST(IcuCollation, ComparerReadsSpansOnlyAndLongTexts) {
  const TCollationComparer& c = GetCollationComparer(1033, NORM_IGNORECASE);
  // A span ends where it says, whatever follows it.
  const std::u16string text = u"abcXYZ";
  // The view is followed directly by "XYZ" with no terminator in between; reading on would make
  // the texts unequal.
  EXPECT_EQ(c.Compare(std::u16string_view(text).substr(0, 3), u"ABC"), 0);
  // Beyond what the stack holds, word sort included.
  std::u16string longA(3 * TCollationComparer::InlineChars, u'a');
  std::u16string longB = longA;
  longB.back() = u'b';
  // The hyphen makes the long text pass through word sort's special treatment as well.
  longA[10] = u'-';
  EXPECT_EQ(c.Compare(longA, longB), CompareStringWide(1033, NORM_IGNORECASE, longA, longB));
  EXPECT_EQ(c.Compare(longA, longA), 0);
}

TEST(IcuCollation, ComparerReadsEightBitTextInTheGivenCodePage) {
  // The code page is given with each call and is separate from the comparer's locale.
  const TCollationComparer& c = GetCollationComparer(1049, NORM_IGNORECASE);
  EXPECT_EQ(c.CompareAnsi(1251, "\xE0\xE1", "\xC0\xC1"), 0);
  EXPECT_EQ(c.CompareAnsi(1251, "\xE0", "\xE1"), -1);
  // Shift-JIS: katakana KA against hiragana KA under kana-type folding.
  const TCollationComparer& j = GetCollationComparer(1041, NORM_IGNOREKANATYPE);
  EXPECT_EQ(j.CompareAnsi(932, "\x83\x4A", "\x82\xA9"), 0);
  // A text that is the start of a longer one comes before it, here counted in double-byte
  // characters.
  EXPECT_EQ(j.CompareAnsi(932, "\x83\x4A", "\x83\x4A\x83\x4A"), -1);
  // Text of an unknown code page reads as empty.
  EXPECT_EQ(c.CompareAnsi(4711, "x", "y"), 0);
}

TEST(IcuCollation, ThreadsShareCollators) {
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  // One counter for each thread, written by that thread alone and read after the joins.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Four threads share each locale, so the same collator is used by several at once while
      // another is in use beside it.
      const LCID locale = t % 2 ? 1031 : 1053;
      start.arrive_and_wait();
      for (int i = 0; i < 300; ++i) {
        // The two flag settings alternate in each round, so lookups of different comparers overlap
        // between the threads as well as the comparisons.
        if (CompareStringWide(locale, NORM_IGNORECASE, u"\u00C4rger", u"\u00E4rger") != 0)
          ++failures[t];
        if (CompareStringWide(locale, 0, u"a", u"b") != -1) ++failures[t];
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
}

}  // namespace
}  // namespace nx
