/*
 * Checks conversion between code page bytes and UTF-16, both into growing strings and into a
 * caller's buffer. A refused call returns false and sets errno, EINVAL for an unknown code page
 * and ERANGE for too little room, and leaves an empty string or a count of 0. Wide and Narrow wrap
 * the string forms for the other tests. The tests of long texts work out what they expect by
 * converting one character or byte at a time, so handling text in larger pieces must not change a
 * result. The default code page is shared, so tests that set it hold a guard.
 */
#include <barrier>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "IcuCodePages.h"
#include "IcuLocales.h"
#include "platform/IcuGuards.h"
#include "SysUtils.h"

namespace nx {
namespace {

std::u16string Wide(uint32_t cp, std::string_view s) {
  std::u16string w;
  // A fatal ASSERT can't be used in a function that returns a value, so a failure is recorded and
  // the caller goes on with whatever w holds.
  EXPECT_TRUE(MultiByteToWide(cp, s, w));
  return w;
}

std::string Narrow(uint32_t cp, std::u16string_view s) {
  std::string a;
  EXPECT_TRUE(WideToMultiByte(cp, s, a));
  return a;
}

std::string AllBytes() {
  // The size is given outright because the first byte is NUL, which would end a string built from
  // a literal.
  std::string s(256, '\0');
  for (int b = 0; b < 256; ++b) s[b] = static_cast<char>(b);
  return s;
}

TEST(IcuCodePages, Cp1252AllBytesRoundTrip) {
  const std::string all = AllBytes();
  const std::u16string w = Wide(1252, all);
  ASSERT_EQ(w.size(), 256u);
  EXPECT_EQ(w[0x41], u'A');
  EXPECT_EQ(w[0x80], u'\u20AC');
  // The five bytes the code page leaves undefined map to C1 controls.
  for (int b : {0x81, 0x8D, 0x8F, 0x90, 0x9D}) EXPECT_EQ(w[b], char16_t(b)) << b;
  EXPECT_EQ(w[0x9F], u'\u0178');
  EXPECT_EQ(w[0xE9], u'\u00E9');
  // The way back includes the five undefined bytes, so their control characters must map to the
  // same bytes again.
  EXPECT_EQ(Narrow(1252, w), all);
}

TEST(IcuCodePages, EverySingleByteCodePageRoundTripsAllBytes) {
  const std::string all = AllBytes();
  for (uint32_t cp : GetSupportedCodePages()) {
    TCodePageInfo info;
    ASSERT_TRUE(GetCodePageInfo(cp, info));
    // In a multi-byte page some bytes are only the first half of a character, so decoding all 256
    // in a row says nothing about round trips.
    if (info.MaxCharSize != 1) continue;
    const std::u16string w = Wide(cp, all);
    // 256 distinct characters mean that no two bytes share one; a shared character could not be
    // turned back into both bytes.
    EXPECT_EQ(std::set<char16_t>(w.begin(), w.end()).size(), 256u) << cp;
    for (int b = 0; b < 0x80; ++b) EXPECT_EQ(w[b], char16_t(b)) << cp << " " << b;
    EXPECT_EQ(Narrow(cp, w), all) << cp;
  }
}

TEST(IcuCodePages, UnrepresentableCharactersBecomeTheDefaultChar) {
  // The default character '?' stands once for each code point: a surrogate pair gives one, and so
  // does an unpaired surrogate. UTF-8 can write the replacement character itself, so there the
  // unpaired surrogate becomes EF BF BD, which is U+FFFD.
  struct TCase {
    uint32_t CodePage;
    std::u16string Text;
    std::string Expected;
  } cases[] = {
      {1252, u"a\u0100b", "a?b"},
      {1252, u"\uFF02x\uFF0F", "?x?"},          // no best fit to '"' or '/'
      {1252, u"a\U0001F600b", "a?b"},           // one per code point
      {1252, std::u16string(u"a") + char16_t(0xD800) + u"b", "a?b"},
      {1251, u"\u00E9\u0416", "?\xC6"},
      {20127, u"caf\u00E9", "caf?"},
      {932, u"\u65E5\u00E9", "\x93\xFA?"},
      {932, std::u16string(1, char16_t(0xDC00)), "?"},
      {65001, std::u16string(u"a") + char16_t(0xD800) + u"z", "a\xEF\xBF\xBDz"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Narrow(c.CodePage, c.Text), c.Expected) << c.CodePage;
}

TEST(IcuCodePages, CodePageZeroIsTheDefault) {
  // The guard is made before the default changes, since other tests count on the original setting.
  TDefaultCodePageGuard guard;
  EXPECT_EQ(GetDefaultCodePage(), 1252u);
  // The three bytes lie above 0x7F, where code pages 1252 and 1251 differ. ASCII bytes would
  // decode alike and prove nothing.
  const std::string bytes = "\xC0\xE9\x80";
  EXPECT_EQ(Wide(CP_ACP, bytes), Wide(1252, bytes));
  ASSERT_TRUE(SetDefaultCodePage(1251));
  EXPECT_EQ(ResolveCodePage(CP_ACP), 1251u);
  EXPECT_EQ(ResolveCodePage(CP_THREAD_ACP), 1251u);
  EXPECT_EQ(Wide(CP_ACP, bytes), Wide(1251, bytes));
  EXPECT_NE(Wide(CP_ACP, bytes), Wide(1252, bytes));
  EXPECT_EQ(Narrow(CP_ACP, u"\u0416"), "\xC6");
  // The OEM page comes from the locale, so it stays the same although the default code page is now
  // 1251.
  EXPECT_EQ(ResolveCodePage(CP_OEMCP), 437u);  // OEM page of locale 1033
}

TEST(IcuCodePages, DefaultCodePageRefusesUnknownAndPseudoPages) {
  TDefaultCodePageGuard guard;
  // Code page 0 and CP_THREAD_ACP themselves stand for the default, so making either the default
  // would leave nothing to resolve them to.
  EXPECT_FALSE(SetDefaultCodePage(0));
  EXPECT_FALSE(SetDefaultCodePage(CP_THREAD_ACP));
  EXPECT_FALSE(SetDefaultCodePage(12345));
  // A refused call leaves the setting as it was.
  EXPECT_EQ(GetDefaultCodePage(), guard.Saved);
}

TEST(IcuCodePages, UnknownCodePageFailsWithEinval) {
  // The text put in beforehand shows that a failing conversion empties its output and doesn't
  // leave the old contents.
  std::u16string w = u"junk";
  // errno keeps its last value until something sets it, so it is cleared before each call whose
  // error is checked.
  errno = 0;
  EXPECT_FALSE(MultiByteToWide(12345, "abc", w));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(w.empty());
  std::string a = "junk";
  errno = 0;
  EXPECT_FALSE(WideToMultiByte(12345, u"abc", a));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(a.empty());
  EXPECT_FALSE(IsValidCodePage(12345));
  TCodePageInfo info;
  EXPECT_FALSE(GetCodePageInfo(12345, info));
  // The form that returns its result has no flag to report with, so it raises where
  // MultiByteToWide returns false.
  EXPECT_THROW(AnsiToWide("abc", 12345), EConvertError);
}

TEST(IcuCodePages, CodePageInfo) {
  struct TCase {
    uint32_t CodePage;
    uint32_t MaxCharSize;
    const char* Name;
  } cases[] = {
      {1252, 1, "1252  (ANSI - Latin I)"},
      {932, 2, "932  (ANSI/OEM - Japanese Shift-JIS)"},
      {936, 2, "936  (ANSI/OEM - Simplified Chinese GBK)"},
      {65001, 4, "65001  (UTF-8)"},
      {437, 1, "437  (OEM - United States)"},
  };
  for (const auto& c : cases) {
    TCodePageInfo info;
    ASSERT_TRUE(GetCodePageInfo(c.CodePage, info)) << c.CodePage;
    // The size counts bytes per character at most: 2 for the double-byte pages and 4 for UTF-8.
    EXPECT_EQ(info.MaxCharSize, c.MaxCharSize) << c.CodePage;
    EXPECT_EQ(info.Name, c.Name);
  }
}

TEST(IcuCodePages, DoubleByteRoundTripAndCharacterBoundaries) {
  // Kanji, hiragana, half-width katakana, ASCII, the yen-less backslash.
  const std::u16string text = u"A\u65E5\u672C\u3072\uFF76\uFF9E\\z";
  const std::string bytes = Narrow(932, text);
  // Kanji and hiragana take two bytes each and half-width katakana one (0xB6, 0xDE), so the eight
  // characters make eleven bytes.
  EXPECT_EQ(bytes, "A\x93\xFA\x96\x7B\x82\xD0\xB6\xDE\\z");
  EXPECT_EQ(Wide(932, bytes), text);

  // Every cut lands between characters: the prefix decodes without a
  // replacement character and is a prefix of the original text.
  for (size_t max = 0; max <= bytes.size() + 1; ++max) {
    const size_t cut = CodePageCharBoundary(932, bytes, max);
    EXPECT_LE(cut, max);
    const std::u16string w = Wide(932, bytes.substr(0, cut));
    // U+30FB is what code page 932 yields for a broken sequence, so finding it would mean that the
    // cut had split a character.
    EXPECT_EQ(w.find(u'\u30FB'), std::u16string::npos) << max;
    EXPECT_EQ(text.compare(0, w.size(), w), 0) << max;
  }
  // Byte 0 is 'A' and bytes 1 and 2 form a kanji. A limit of 2 would split it and falls back to 1,
  // while a limit of 3 takes it whole.
  EXPECT_EQ(CodePageCharBoundary(932, bytes, 2), 1u);
  EXPECT_EQ(CodePageCharBoundary(932, bytes, 3), 3u);
  EXPECT_TRUE(IsLeadByte(932, 0x93));
  EXPECT_FALSE(IsLeadByte(932, 0xB6));  // half-width katakana: one byte
  EXPECT_FALSE(IsLeadByte(1252, 0x93));
  EXPECT_EQ(CodePageCharLength(932, "\x93\xFA"), 2u);
  EXPECT_EQ(CodePageCharLength(932, "\x93"), 1u);  // never past the end
}

TEST(IcuCodePages, BrokenMultiByteInputIsReplacedNotDropped) {
  // The trailing 0x93 is a lead byte without its second half. It still yields one character, so
  // the loss stays visible.
  EXPECT_EQ(Wide(932, "\x93\xFA\x93"), u"\u65E5\u30FB");
  EXPECT_EQ(Wide(65001, "a\xC3"), u"a\uFFFD");
  EXPECT_EQ(Wide(65001, "\xFF"), u"\uFFFD");
  // The replacement depends on the code page: U+30FB for 932, U+FFFD for UTF-8 and '?' for 936.
  EXPECT_EQ(Wide(936, "\x81"), u"?");
}

TEST(IcuCodePages, Utf8TextOfAsciiAloneAndMixedDecodesAsEachCharacterSays) {
  // Lengths just below, at and above eight, and at sixteen, catch slips where ASCII might be taken
  // several bytes at a time. The literal with NUL gets its length outright, and it is split after
  // \x7F because the following f would be read as another hex digit.
  const struct {
    const char* Name;
    std::string Bytes;
    std::u16string Text;
  } cases[] = {
      {"one byte", "a", u"a"},
      {"seven", "abcdefg", u"abcdefg"},
      {"eight, with NUL and DEL", std::string("ab\0d\x7F" "fgh", 8),
       std::u16string(u"ab\0d\x7F" u"fgh", 8)},
      {"nine", "abcdefghi", u"abcdefghi"},
      {"sixteen", "0123456789abcdef", u"0123456789abcdef"},
      {"a two-byte character after eight ASCII", "abcdefgh\xC3\xA9", u"abcdefgh\u00E9"},
      {"a two-byte character last of nine", "abcdefg\xC3\xA9", u"abcdefg\u00E9"},
      {"a broken sequence after ASCII", "abcdefghij\xC3", u"abcdefghij\uFFFD"},
      {"a stray continuation byte", "ab\x80", u"ab\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Wide(CP_UTF8, c.Bytes), c.Text);
    char16_t exact[32];
    size_t n = 99;
    // The room is exactly the number of units expected, so a conversion that asks for spare space
    // fails here.
    ASSERT_TRUE(MultiByteToWideChars(CP_UTF8, c.Bytes, exact, c.Text.size(), n));
    EXPECT_EQ(std::u16string(exact, n), c.Text);
  }
  char16_t buf[4];
  size_t n = 99;
  errno = 0;
  // Five units don't fit into four. The count goes from 99 to 0, so a caller never sees a partial
  // length.
  EXPECT_FALSE(MultiByteToWideChars(CP_UTF8, "abcde", buf, 4, n));
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(n, 0u);
}

TEST(IcuCodePages, Utf8BoundariesAndHelpers) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC";  // a, e-acute, euro
  // The e-acute fills bytes 1 and 2 and the euro sign bytes 3 to 5, so limits of 2 and 5 each fall
  // inside a character and move back to its start.
  EXPECT_EQ(CodePageCharBoundary(CP_UTF8, s, 2), 1u);
  EXPECT_EQ(CodePageCharBoundary(CP_UTF8, s, 5), 3u);
  EXPECT_EQ(CodePageCharBoundary(CP_UTF8, s, 6), 6u);
  EXPECT_EQ(AnsiToUtf8("caf\xE9 \x80", 1252), "caf\xC3\xA9 \xE2\x82\xAC");
  EXPECT_EQ(Utf8ToAnsi("caf\xC3\xA9 \xE2\x82\xAC", 1252), "caf\xE9 \x80");
  // U+2603 has no place in code page 1252, so its three bytes become a single '?'.
  EXPECT_EQ(Utf8ToAnsi("\xE2\x98\x83", 1252), "?");
  // Four UTF-8 bytes become a surrogate pair in between, and the pair must be joined again on the
  // way back.
  EXPECT_EQ(WideToUtf8(Utf8ToWide("\xF0\x9F\x98\x80")), "\xF0\x9F\x98\x80");
}

TEST(IcuCodePages, EmptyInputGivesEmptyOutput) {
  // One single-byte page, one double-byte page and UTF-8.
  for (uint32_t cp : {1252u, 932u, 65001u}) {
    EXPECT_EQ(Wide(cp, ""), u"");
    EXPECT_EQ(Narrow(cp, u""), "");
  }
}

TEST(IcuCodePages, ConversionIntoACallersBuffer) {
  char16_t buf[8];
  size_t n = 99;
  ASSERT_TRUE(MultiByteToWideChars(1252, "a\x80", buf, 8, n));
  EXPECT_EQ(std::u16string(buf, n), u"a\u20AC");
  // Shift-JIS: two double-byte characters and an ASCII one in three units.
  ASSERT_TRUE(MultiByteToWideChars(932, "\x82\xA0\x82\xA2z", buf, 5, n));
  EXPECT_EQ(std::u16string(buf, n), u"\u3042\u3044z");
  // Nothing to convert needs no room, so a size of 0 is a success and not ERANGE.
  ASSERT_TRUE(MultiByteToWideChars(932, "", buf, 0, n));
  EXPECT_EQ(n, 0u);
  errno = 0;
  EXPECT_FALSE(MultiByteToWideChars(1252, "abc", buf, 2, n));
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(n, 0u);
  // The double-byte page must check the room too: three ASCII characters need three units and get
  // two.
  EXPECT_FALSE(MultiByteToWideChars(932, "abc", buf, 2, n));
  EXPECT_EQ(errno, ERANGE);
  // errno still holds ERANGE from the call before, so finding EINVAL shows that this call set it.
  EXPECT_FALSE(MultiByteToWideChars(4711, "abc", buf, 8, n));
  EXPECT_EQ(errno, EINVAL);
}

TEST(IcuCodePages, EncodingIntoACallersBuffer) {
  char buf[8];
  size_t n = 99;
  // The emoji is two units but one code point, so it gives one '?' and the result is three bytes.
  ASSERT_TRUE(WideToMultiByteChars(1252, u"a\u20AC\U0001F600", buf, 8, n));
  EXPECT_EQ(std::string(buf, n), "a\x80?");
  ASSERT_TRUE(WideToMultiByteChars(932, u"\u3042\u3044z", buf, 5, n));
  EXPECT_EQ(std::string(buf, n), "\x82\xA0\x82\xA2z");
  errno = 0;
  // One byte short of the five needed. The count is 0 and not the length of the part that would
  // have fitted.
  EXPECT_FALSE(WideToMultiByteChars(932, u"\u3042\u3044z", buf, 4, n));
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(WideToMultiByteChars(1251, u"abc", buf, 2, n));
  EXPECT_EQ(errno, ERANGE);
  EXPECT_FALSE(WideToMultiByteChars(4711, u"abc", buf, 8, n));
  EXPECT_EQ(errno, EINVAL);
}

TEST(IcuCodePages, LongTextsEncodeAsTheirCharactersOneByOne) {
  // Runs of ASCII of every length before and after one other character (or
  // none), into room of every size up to the whole.
  const std::u16string others[] = {u"", u"\u20AC", u"\u00E9", u"\u0416", u"\U0001F600",
                                   u"\u0100", u"\u0080"};
  for (const uint32_t cp : {1252u, 1251u, 437u})
    for (const std::u16string& other : others)
      for (size_t before = 0; before < 10; ++before)
        for (size_t after = 0; after < 10; after += 3) {
          std::u16string text;
          for (size_t k = 0; k < before; ++k) text += char16_t(u'a' + k);
          text += other;
          // Digits follow and letters come before, so a run copied to the wrong side shows in the
          // result.
          for (size_t k = 0; k < after; ++k) text += char16_t(u'0' + k);
          std::string expected;
          for (size_t k = 0; k < text.size();) {
            // A surrogate pair is passed on as one piece. Encoded apart, its halves would give two
            // '?' where the whole text gives one.
            const size_t units = text[k] >= 0xD800 && text[k] <= 0xDBFF ? 2 : 1;
            expected += Narrow(cp, text.substr(k, units));
            k += units;
          }
          SCOPED_TRACE("code page " + std::to_string(cp) + ", " + std::to_string(before) +
                       " before, " + std::to_string(after) + " after");
          EXPECT_EQ(Narrow(cp, text), expected);
          char buf[32];
          size_t n = 99;
          // Each size below the full length must be refused with a count of 0, wherever in the
          // text the room runs out.
          for (size_t room = 0; room < expected.size(); ++room) {
            errno = 0;
            EXPECT_FALSE(WideToMultiByteChars(cp, text, buf, room, n)) << room;
            EXPECT_EQ(errno, ERANGE);
            EXPECT_EQ(n, 0u);
          }
          ASSERT_TRUE(WideToMultiByteChars(cp, text, buf, expected.size(), n));
          EXPECT_EQ(std::string(buf, n), expected);
        }
}

TEST(IcuCodePages, EncodingFillsItsRoomAndNothingPast) {
  // Texts of every length up to past three blocks of eight units, all ASCII
  // or with one other character at each place, into room of every size:
  // the bytes past the room stay as they were, whether the text fits or not.
  for (const uint32_t cp : {1252u, 1251u})
    for (size_t length = 0; length < 26; ++length)
      for (size_t at = 0; at <= length; ++at) {
        std::u16string text;
        for (size_t k = 0; k < length; ++k) text += char16_t(u'a' + k % 26);
        // U+0416 is the byte 0xC6 in code page 1251 and becomes '?' in 1252, so the two pages
        // cover a mapped and a replaced character. Both are one byte long, which keeps the output
        // as long as the text.
        if (at < length) text[at] = u'\u0416';
        const std::string expected = Narrow(cp, text);
        ASSERT_EQ(expected.size(), length);
        SCOPED_TRACE("code page " + std::to_string(cp) + ", length " + std::to_string(length) +
                     ", other at " + std::to_string(at));
        for (size_t room = 0; room <= length; ++room) {
          char buf[40];
          // 0x5A is 'Z', which occurs in none of the expected outputs, so a byte written past the
          // room can't pass for filler.
          std::memset(buf, 0x5A, sizeof buf);
          size_t n = 99;
          errno = 0;
          // The loop stops at the text's length, so only its last round has enough room.
          const bool fits = room == length;
          EXPECT_EQ(WideToMultiByteChars(cp, text, buf, room, n), fits) << room;
          if (fits)
            EXPECT_EQ(std::string(buf, n), expected);
          else
            EXPECT_EQ(errno, ERANGE) << room;
          // Only the bytes past the room are compared; what a refused call leaves inside it is not
          // laid down here.
          EXPECT_EQ(std::string(buf + room, sizeof buf - room), std::string(sizeof buf - room, 'Z'))
              << room;
        }
      }
}

TEST(IcuCodePages, LongTextsDecodeAsTheirBytesOneByOne) {
  // Texts of every length up to past two blocks of sixteen, all ASCII or
  // with one other byte at each place, against each byte decoded alone.
  const uint8_t others[] = {0x80, 0xA0, 0xC9, 0xE9, 0xFF};
  for (const uint32_t cp : {1252u, 1251u, 437u, 1253u})
    for (size_t length = 0; length < 40; ++length)
      for (size_t at = 0; at <= length; ++at)
        for (const uint8_t other : others) {
          // When at equals length no other byte is placed and the text is all ASCII, so one pass
          // over the others is enough.
          if (at == length && other != others[0]) continue;  // all ASCII once
          std::string text;
          for (size_t k = 0; k < length; ++k) text += char('A' + k % 26);
          if (at < length) text[at] = char(other);
          std::u16string expected;
          for (const char c : text) {
            std::u16string one;
            ASSERT_TRUE(MultiByteToWide(cp, std::string(1, c), one));
            // In a single-byte page each byte gives exactly one unit, so the text's length is also
            // the number of units needed below.
            ASSERT_EQ(one.size(), 1u);
            expected += one;
          }
          SCOPED_TRACE("code page " + std::to_string(cp) + ", length " +
                       std::to_string(length) + ", other at " + std::to_string(at));
          std::u16string wide;
          ASSERT_TRUE(MultiByteToWide(cp, text, wide));
          EXPECT_EQ(wide, expected);
          char16_t buf[48];
          size_t n = 99;
          // For an empty text there is no smaller room, and length - 1 would wrap round to a huge
          // size.
          if (length > 0) {
            errno = 0;
            EXPECT_FALSE(MultiByteToWideChars(cp, text, buf, length - 1, n));
            EXPECT_EQ(errno, ERANGE);
          }
          ASSERT_TRUE(MultiByteToWideChars(cp, text, buf, length, n));
          EXPECT_EQ(std::u16string(buf, n), expected);
        }
}

TEST(IcuCodePages, ThreadsConvertIndependently) {
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  const std::u16string text = u"\u65E5\u672C\u8A9E abc";
  // Each thread writes to its own element and the main thread reads after the joins, so no lock is
  // needed.
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Odd threads use Shift-JIS and even ones UTF-8, so converters of two code pages are in use
      // at the same time.
      const uint32_t cp = t % 2 ? 932 : 65001;
      // The barrier lets the threads go together, which makes their first conversions overlap.
      start.arrive_and_wait();
      for (int i = 0; i < 200; ++i) {
        std::string a;
        std::u16string w;
        WideToMultiByte(cp, text, a);
        MultiByteToWide(cp, a, w);
        // A mismatch stays in place: the element is no longer empty, so a later good round doesn't
        // overwrite it.
        if (w != text) results[t] = "mismatch";
        else if (results[t].empty()) results[t] = a;
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(results[t], Narrow(t % 2 ? 932 : 65001, text)) << t;
}

}  // namespace
}  // namespace nx
