/*
 * Checks how tokens are stored in pages and read back. Most tests scan a text and then compare the
 * entries of the resulting list with the source; a few fill a list through AddToken to reach
 * lengths and counts directly. Generated scripts of numbered words make the expected text of an
 * entry follow from its index, and a separate recount of lines and columns supplies the expected
 * positions. The remaining tests cover integer limits, quoting, null entries and tokens that span
 * lines.
 */
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SqlTestSupport.h"
#include "SysUtils.h"
#include "nxsqlTokenList.h"
#include "nxsqlTokenizer.h"
#include "platform/ExceptionText.h"

namespace nx {
namespace {

using test::ScanSql;
using test::U16;

// Line and column of every text offset (and of the end) as a reader
// counts them: lines end at line feeds, a carriage return is a column.
struct TPos {
  // Both numbers count from 1.
  uint32_t Line, Column;
  bool operator==(const TPos&) const = default;
};
// The result has one entry more than the text has code units, so an offset just past the last one
// is valid too. For "a", line feed, "b" it holds 1:1, 1:2, 2:1 and 2:2.
std::vector<TPos> Positions(const std::u16string& text) {
  std::vector<TPos> out{{1, 1}};
  for (char16_t ch : text) {
    const TPos last = out.back();
    out.push_back(ch == u'\n' ? TPos{last.Line + 1, 1} : TPos{last.Line, last.Column + 1});
  }
  return out;
}

// A script of n words "w<i>", indented, with CR LF line ends now and then.
std::u16string WordScript(int n) {
  std::string text = "   ";
  for (int i = 0; i < n; ++i) {
    text += "w" + std::to_string(i);
    text += i % 7 == 6 ? "\r\n  " : " ";
  }
  return U16(text);
}

TEST(nxsqlTokenListPages, PositionsMatchTheTextAcrossPages) {
  // A page holds 8190 entries, so 8200 words and the end token leave 11 entries on a second page.
  const std::u16string text = WordScript(8200);
  auto scan = ScanSql(text);
  ASSERT_TRUE(scan.Ok);
  const TTokenList& list = *scan.List;
  const std::vector<TPos> pos = Positions(text);
  ASSERT_EQ(list.Count(), 8201);  // the words and the end token
  // Lines and columns are recounted from the page's first token, so every
  // token near the page boundary and a sample of the rest are checked.
  for (int32_t i = 0; i < list.Count(); ++i) {
    // Checked are each 31st token, those within 40 of the page boundary, and the last two, which
    // are the final word and the end token.
    if (i % 31 != 0 && std::abs(i - nxTokensPerPage) > 40 && i + 2 < list.Count()) continue;
    // Token pointers lead into the text held by the list, so offsets are taken from there and not
    // from the local string.
    const size_t start = size_t(list.GetTokenStart(i) - list.Text().data());
    const size_t end = size_t(list.GetTokenEnd(i) - list.Text().data());
    SCOPED_TRACE("token " + std::to_string(i));
    EXPECT_EQ((TPos{list.GetTokenLine(i), list.GetTokenColumn(i)}), pos[start]);
    const std::string expected =
        Format(" at line %d, pos %d", int64_t(pos[start].Line), int64_t(pos[start].Column));
    EXPECT_EQ(TokenPositionText(list.GetToken(i)), expected);
    TTokenPositionBuffer buffer;
    EXPECT_EQ(TokenPositionText(list.GetToken(i), buffer), expected);
    EXPECT_EQ(list.GetTokenEndLine(i), pos[end].Line);
    // One past the last character, and one more.
    if (i + 1 < list.Count()) {
      // For w0, which covers columns 4 and 5, the offset past its end is column 6 and the expected
      // value is 7. The end token is left out.
      EXPECT_EQ(list.GetTokenEndColumn(i), pos[end].Column + 1);
    }
  }
  // 8189 is the last entry of the first page, 8190 the first of the second,
  // whose header holds its own position.
  EXPECT_EQ(TokenTextA(list.GetToken(8189)), "w8189");
  EXPECT_EQ(TokenTextA(list.GetToken(8190)), "w8190");
  // Entries whose addresses agree above the low 16 bits share a 64 KB block, which works as a page
  // test because pages are aligned to that size.
  const auto page = [](PTokenEntry e) { return reinterpret_cast<uintptr_t>(e) >> 16; };
  EXPECT_EQ(page(list.GetToken(0)), page(list.GetToken(8189)));
  EXPECT_NE(page(list.GetToken(8189)), page(list.GetToken(8190)));
  // The first entry follows a 16-byte header, which leaves (65536 - 16) / 8190 = 8 bytes for an
  // entry.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(list.GetToken(8190)) & 0xFFFF, 16u);
}

TEST(nxsqlTokenListPages, TokensKeepTheirAddressAsTheListGrows) {
  TTokenList list(u"abc");
  list.AddToken(0, 3, tkIdentifier, 1, 1);
  PTokenEntry first = list.GetToken(0);
  // With the first token this makes 24571 entries, enough to fill three pages and begin a fourth.
  // Entry pointers are held by callers, so growth may add pages but must not move existing ones.
  for (int i = 0; i < 3 * nxTokensPerPage; ++i) list.AddToken(0, 3, tkIdentifier, 1, 1);
  EXPECT_EQ(list.GetToken(0), first);
  EXPECT_EQ(TokenTextA(first), "abc");
}

TEST(nxsqlTokenListPages, RandomAndSequentialLookups) {
  const std::u16string text = WordScript(20000);
  auto scan = ScanSql(text);
  ASSERT_TRUE(scan.Ok);
  const TTokenList& list = *scan.List;
  for (int32_t i = 0; i + 1 < list.Count(); ++i)
    ASSERT_EQ(TokenTextA(list.GetToken(i)), "w" + std::to_string(i));
  const uint32_t seed = test::Seed();
  // Shown with a failure, so that the same random indexes can be drawn again.
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int k = 0; k < 5000; ++k) {
    // Count() - 1 leaves out the end token, which has no word to compare.
    const int32_t i = int32_t(rng() % uint32_t(list.Count() - 1));
    ASSERT_EQ(TokenTextA(list.GetToken(i)), "w" + std::to_string(i));
  }
  // 20001 tokens end partway through the third page. Count() therefore falls inside an existing
  // page and 3 * 8190 just beyond it, so a check for the page alone would not catch both.
  for (int32_t bad : {-1, list.Count(), 3 * nxTokensPerPage, INT32_MAX})
    EXPECT_EQ(ExceptionText<EnxSqlTokenIndexError>([&] { list.GetToken(bad); }),
              "Invalid token index");
}

TEST(nxsqlTokenListEntries, LengthUsesAll22Bits) {
  // One unit longer than the limit, so the refused token still lies within the text and only its
  // length can be the reason.
  const std::u16string text(nxTokenMaxLength + 1, u'x');
  TTokenList list(text);
  list.AddToken(0, nxTokenMaxLength, tkIdentifier, 1, 1);
  // 0x10001 would read back as 1 if the length were cut to 16 bits. The kind is read as well,
  // since a full length must not spill into it.
  list.AddToken(0, 0x10001, tkIdentifier, 1, 1);
  EXPECT_EQ(TokenLength(list.GetToken(0)), nxTokenMaxLength);
  EXPECT_EQ(list.GetTokenKind(0), tkIdentifier);
  EXPECT_EQ(TokenLength(list.GetToken(1)), 0x10001u);
  EXPECT_EQ(ExceptionText<EnxSqlTokenTooLong>(
                [&] { list.AddToken(0, nxTokenMaxLength + 1, tkIdentifier, 1, 1); }),
            "Token too long");
  // A refused token leaves no entry behind.
  EXPECT_EQ(list.Count(), 2);
}

// The limit applies to the value, not to the number of digits: twenty digits with leading zeros
// still read as 2147483647. One more than that fails as a 32-bit read but succeeds through
// GetTokenInt64.
TEST(nxsqlTokenListEntries, IntegerReadsAtAndPastTheirLimits) {
  auto scan = ScanSql(u"2147483647 2147483648 00000000002147483647 "
                      u"9223372036854775807\n 9223372036854775808 0");
  ASSERT_TRUE(scan.Ok);
  const TTokenList& list = *scan.List;
  EXPECT_EQ(list.GetTokenInteger(0), 2147483647);
  EXPECT_EQ(ExceptionText<EnxSqlIntegerRangeError>([&] { list.GetTokenInteger(1); }),
            "Integer literal out of range at line 1, pos 12");
  EXPECT_EQ(list.GetTokenInt64(1), 2147483648);
  EXPECT_EQ(list.GetTokenInteger(2), 2147483647);
  EXPECT_EQ(list.GetTokenInt64(3), INT64_MAX);
  EXPECT_EQ(ExceptionText<EnxSqlIntegerRangeError>([&] { list.GetTokenInt64(4); }),
            "Integer literal out of range at line 2, pos 2");
  // Only the entry is passed here, so its line and column must be found without the list.
  EXPECT_EQ(ExceptionText<EnxSqlIntegerRangeError>([&] { TokenIntValue(list.GetToken(3)); }),
            "Integer literal out of range at line 1, pos 44");
  EXPECT_EQ(list.GetTokenInteger(5), 0);
}

TEST(nxsqlTokenListEntries, TextsOfEntries) {
  auto scan = ScanSql(u"'it''s' \"na me\" x 'it''s' plain \"\" \"<#t>\"");
  ASSERT_TRUE(scan.Ok);
  const TTokenList& list = *scan.List;
  // Unquoting removes just the outer quotes; a doubled quote inside stays doubled, so 'it''s'
  // yields it''s.
  struct {
    int32_t Index;
    std::string Text, Unquoted;
  } const cases[] = {
      {0, "'it''s'", "it''s"}, {1, "\"na me\"", "na me"}, {2, "x", "x"},
      {4, "plain", "plain"},   {5, "\"\"", ""},           {6, "\"<#t>\"", "<#t>"},
  };
  for (const auto& c : cases) {
    PTokenEntry t = list.GetToken(c.Index);
    EXPECT_EQ(TokenTextA(t), c.Text);
    EXPECT_EQ(TokenTextW(t), U16(c.Text));
    EXPECT_EQ(TokenUnquotedTextA(t), c.Unquoted);
    EXPECT_EQ(TokenUnquotedTextW(t), U16(c.Unquoted));
  }
  // Entries 0 and 3 are different tokens with equal text, so the comparison goes by characters and
  // not by address. A null entry equals no real token and gives empty texts.
  EXPECT_TRUE(TokensSameText(list.GetToken(0), list.GetToken(3)));
  EXPECT_TRUE(TokensSameText(list.GetToken(2), list.GetToken(2)));
  EXPECT_FALSE(TokensSameText(list.GetToken(0), list.GetToken(1)));
  EXPECT_FALSE(TokensSameText(nullptr, list.GetToken(1)));
  EXPECT_EQ(TokenTextA(nullptr), "");
  EXPECT_EQ(TokenUnquotedTextW(nullptr), u"");
  EXPECT_EQ(TokenPositionText(nullptr), "");
  TTokenPositionBuffer buffer;
  EXPECT_EQ(TokenPositionText(nullptr, buffer), "");
  EXPECT_EQ(TokenPositionText(list.GetToken(2)), " at line 1, pos 17");
  // A range runs from the start of its first token to the end of its last, including the blank
  // between them; a reversed range is empty.
  EXPECT_EQ(list.GetTextRange(1, 2), u"\"na me\" x");
  EXPECT_EQ(list.GetTextRange(2, 1), u"");
}

TEST(nxsqlTokenListEntries, EndColumnCountsLineFeedsInsideTheToken) {
  // A string over two lines: after its line feed the count restarts at 2.
  auto scan = ScanSql(u"x 'a\nbc'");
  ASSERT_TRUE(scan.Ok);
  EXPECT_EQ(scan.List->GetTokenEndLine(1), 2u);
  // The closing line holds b, c and the quote: 2 + 3 characters + 1 gives 6.
  EXPECT_EQ(scan.List->GetTokenEndColumn(1), 6u);
}

}  // namespace
}  // namespace nx
