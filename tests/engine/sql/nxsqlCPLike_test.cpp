// LIKE: the compiled pattern over a table of cases and against the
// reference matcher, the predicate's NULLs, text, stream, key relations
// and UPPER() rewriting.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "SqlLikeReference.h"
#include "SqlTestSupport.h"
#include "SqlTestTrees.h"
#include "nxsqlCPLike.h"

namespace nx::test {
namespace {

// ------------------------------------------------------------- the pattern

struct TLikeCase {
  std::u16string Pattern;
  std::optional<char16_t> Escape;
  bool IgnoreCase;
  std::u16string Text;
  bool Expected;
};

const std::vector<TLikeCase>& LikeCases() {
  static const std::vector<TLikeCase> cases = {
      // '%' matches every text, the empty one too.
      {u"%", {}, false, u"", true},
      {u"%", {}, false, u"anything", true},
      {u"%%", {}, false, u"", true},
      {u"%%%", {}, false, u"x", true},
      // No '%': the exact length.
      {u"abc", {}, false, u"abc", true},
      {u"abc", {}, false, u"abcd", false},
      {u"abc", {}, false, u"ab", false},
      {u"", {}, false, u"", true},
      {u"", {}, false, u"a", false},
      {u"_", {}, false, u"", false},
      {u"%_%", {}, false, u"", false},
      {u"a_c", {}, false, u"abc", true},
      {u"a_c", {}, false, u"axc", true},
      {u"a_c", {}, false, u"ac", false},
      // Escapes, read left to right.
      {u"a!%b", u'!', false, u"a%b", true},
      {u"a!%b", u'!', false, u"axb", false},
      {u"a!!b", u'!', false, u"a!b", true},
      {u"a!!!%", u'!', false, u"a!%", true},
      {u"a!!!%", u'!', false, u"a!x", false},
      {u"a!!!%", u'!', false, u"a!%x", false},
      {u"a!_c", u'!', false, u"a_c", true},
      {u"a!_c", u'!', false, u"abc", false},
      {u"a!bc", u'!', false, u"abc", true},
      {u"ab!", u'!', false, u"ab!", true},
      {u"a%%", u'%', false, u"a%", true},
      {u"a%%", u'%', false, u"a%x", false},
      {u"%!%%", u'!', false, u"50%", true},
      {u"%!%%", u'!', false, u"50", false},
      // A segment never overlaps the prefix or the suffix.
      {u"%b%ab", {}, false, u"xab", false},
      {u"%a%ab", {}, false, u"ab", false},
      {u"%a%ab", {}, false, u"aab", true},
      {u"ab%ba", {}, false, u"aba", false},
      {u"ab%ba", {}, false, u"abba", true},
      {u"%_b", {}, false, u"b", false},
      {u"%_b", {}, false, u"ab", true},
      {u"%a%b%", {}, false, u"ba", false},
      {u"%a%b%", {}, false, u"ab", true},
      {u"%aa%ab", {}, false, u"aaab", true},
      {u"%a_c%", {}, false, u"xxabcxx", true},
      {u"%a_c%", {}, false, u"xxacxx", false},
      {u"%a%%b", {}, false, u"ab", true},
      {u"x%a_%_b%y", {}, false, u"xa1b2by", true},
      {u"x%a_%_b%y", {}, false, u"xa1by", false},
      // Case: only with IGNORE CASE, and after the escapes.
      {u"ab%", {}, true, u"ABC", true},
      {u"ab%", {}, true, u"abc", true},
      {u"ab%", {}, false, u"ABC", false},
      {u"xa%", u'x', true, u"Abc", true},
      {u"%\u0436%", {}, true, u"x\u0416x", true},
      {u"%\u65e5%", {}, true, u"\u65e5", true},
      {u"\u00e9t\u00e9", {}, true, u"\u00c9T\u00c9", true},
      {u"\u00e9t\u00e9", {}, false, u"\u00c9T\u00c9", false},
  };
  return cases;
}

std::string Shown(const std::u16string& text) {
  std::string out;
  for (const char16_t c : text)
    out += c < 0x80 ? std::string(1, char(c)) : "\\u" + std::to_string(unsigned(c));
  return out;
}

TEST(nxsqlLikePattern, CasesOfTheRules) {
  for (const TLikeCase& c : LikeCases()) {
    SCOPED_TRACE("'" + Shown(c.Text) + "' LIKE '" + Shown(c.Pattern) + "'" +
                 (c.Escape ? " ESCAPE '" + Shown(std::u16string(1, *c.Escape)) + "'" : "") +
                 (c.IgnoreCase ? " IGNORE CASE" : ""));
    const TnxSqlLikePattern pattern(c.Pattern, nullptr, c.Escape, c.IgnoreCase);
    EXPECT_EQ(pattern.MatchValue(Variant(c.Text), nullptr), c.Expected);
    EXPECT_EQ(LikeReference(c.Pattern, c.Escape, c.IgnoreCase, c.Text), c.Expected);
  }
}

TEST(nxsqlLikePattern, ValuesAreFoldedOnlyWithIgnoreCase) {
  // An 8-bit value is matched as it is, not upper-cased.
  const TnxSqlLikePattern exact(u"ABC", nullptr, {}, false);
  EXPECT_FALSE(exact.MatchValue(Variant("abc"), nullptr));
  EXPECT_TRUE(exact.MatchValue(Variant("ABC"), nullptr));
  const TnxSqlLikePattern folded(u"abc", nullptr, {}, true);
  EXPECT_TRUE(folded.MatchValue(Variant("aBc"), nullptr));
  // Other values match as their text.
  EXPECT_TRUE(TnxSqlLikePattern(u"1_", nullptr, {}, false).MatchValue(Variant(int32_t(12)), nullptr));
}

TEST(nxsqlLikePattern, BytesAreATypeMismatch) {
  const TnxSqlLikePattern pattern(u"a%", nullptr, {}, false);
  EXPECT_EQ(ErrorText([&] { pattern.MatchValue(Variant::FromBytes(std::vector<uint8_t>{97}), nullptr); }),
            "Error in statement: Type mismatch");
  EXPECT_EQ(ErrorText([&] { pattern.MatchValue(Variant::FromByte(97), nullptr); }),
            "Error in statement: Type mismatch");
  // '%' alone asks nothing of the value.
  EXPECT_TRUE(TnxSqlLikePattern(u"%", nullptr, {}, false)
                  .MatchValue(Variant::FromBytes(std::vector<uint8_t>{97}), nullptr));
}

// Random patterns and texts over a small alphabet agree with the
// reference matcher.
TEST(nxsqlLikePattern, AgreesWithTheReference) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  const char16_t patternChars[] = {u'a', u'b', u'A', u'%', u'_', u'!', u'\u00e9'};
  const char16_t textChars[] = {u'a', u'b', u'A', u'B', u'%', u'_', u'!', u'\u00c9'};
  const int rounds = std::getenv("NX_LONG") ? 2000000 : 100000;
  for (int round = 0; round < rounds; ++round) {
    std::u16string pattern, text;
    for (int n = int(random() % 8); n > 0; --n) pattern += patternChars[random() % 7];
    for (int n = int(random() % 9); n > 0; --n) text += textChars[random() % 8];
    const std::optional<char16_t> escape =
        random() % 2 ? std::optional<char16_t>(u'!') : std::nullopt;
    const bool ignoreCase = random() % 3 == 0;
    const TnxSqlLikePattern compiled(pattern, nullptr, escape, ignoreCase);
    ASSERT_EQ(compiled.MatchValue(Variant(text), nullptr),
              LikeReference(pattern, escape, ignoreCase, text))
        << "'" << Shown(text) << "' LIKE '" << Shown(pattern) << "'"
        << (escape ? " ESCAPE '!'" : "") << (ignoreCase ? " IGNORE CASE" : "");
  }
}

}  // namespace
}  // namespace nx::test
