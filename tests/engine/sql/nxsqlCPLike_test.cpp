// LIKE: the compiled pattern over a table of cases and against the
// reference matcher, the predicate's NULLs, text, stream, key relations
// and UPPER() rewriting.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "HexFixture.h"
#include "IcuCodePages.h"
#include "ProxyTestSupport.h"
#include "SqlLikeReference.h"
#include "SqlStatementSupport.h"
#include "SqlTestConds.h"
#include "SqlTestPredicates.h"
#include "SqlTestSupport.h"
#include "SqlTestTrees.h"
#include "nxsqlCPLike.h"
#include "nxsqlContext.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsqlParmDef.h"
#include "nxsqlValues.h"

namespace nx::test {
namespace {

// ------------------------------------------------------------- the pattern

struct TLikeCase {
  // Pattern as written in SQL, with its wildcards and escape characters still in it.
  std::u16string Pattern;
  // Empty optional means the predicate has no ESCAPE clause, so '!' in a pattern is then an
  // ordinary character.
  std::optional<char16_t> Escape;
  bool IgnoreCase;
  std::u16string Text;
  // Checked against both the compiled pattern and the reference matcher, so a wrong entry here
  // fails twice while a wrong matcher fails once.
  bool Expected;
};

// Builds the table on the first call and hands out a reference to the same vector afterwards. The
// overlap cases turn on how many characters are left between the fixed ends: '%a%ab' fails on 'ab'
// because the suffix 'ab' takes both characters and none remains for the segment 'a', while 'aab'
// leaves exactly one. 'ab%ba' fails on 'aba' for the same reason, since prefix and suffix would
// have to share the 'b'.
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

// Compiles each pattern directly, without a parser or a context, so a failure here lies in the
// matcher or the table and not in the predicate that wraps it.
TEST(nxsqlLikePattern, CasesOfTheRules) {
  for (const TLikeCase& c : LikeCases()) {
    // The trace spells the case as SQL, because the loop would otherwise report the same source
    // line for every entry.
    SCOPED_TRACE("'" + Shown(c.Text) + "' LIKE '" + Shown(c.Pattern) + "'" +
                 (c.Escape ? " ESCAPE '" + Shown(std::u16string(1, *c.Escape)) + "'" : "") +
                 (c.IgnoreCase ? " IGNORE CASE" : ""));
    const TnxSqlLikePattern pattern(c.Pattern, nullptr, c.Escape, c.IgnoreCase);
    EXPECT_EQ(pattern.MatchValue(Variant(c.Text), nullptr), c.Expected);
    EXPECT_EQ(LikeReference(c.Pattern, c.Escape, c.IgnoreCase, c.Text), c.Expected);
  }
}

// Shows that folding belongs to the pattern object: without the flag 'abc' fails against 'ABC',
// with it the lower-case pattern 'abc' accepts 'aBc', so both sides are brought to one case. The
// integer 12 is matched as the text '12', which '1_' accepts.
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

// The byte 97 is the code of 'a', so 'a%' would accept it if bytes were taken as text. An error is
// expected instead, for a byte array and for a single byte alike.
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
  // The seed goes into the trace so that a failing run can be repeated. The draws below come from
  // one generator in a fixed order, so adding or moving a draw changes each case that follows for
  // the same seed.
  const uint32_t seed = Seed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  // The two alphabets differ on purpose in their results: the pattern has a lower-case e-acute and
  // the text only the upper-case one, so these two can meet only under IGNORE CASE. '!' is an
  // escape in some rounds and a plain character in others.
  const char16_t patternChars[] = {u'a', u'b', u'A', u'%', u'_', u'!', u'\u00e9'};
  // 'B' occurs only in texts, so a pattern's 'b' reaches it only when case is ignored. The
  // wildcards occur as plain text so that escaped ones have something to match.
  const char16_t textChars[] = {u'a', u'b', u'A', u'B', u'%', u'_', u'!', u'\u00c9'};
  // Setting NX_LONG to any value, even an empty one, selects the long run, as only its presence is
  // tested.
  const int rounds = std::getenv("NX_LONG") ? 2000000 : 100000;
  for (int round = 0; round < rounds; ++round) {
    std::u16string pattern, text;
    // Lengths run from 0 to 7 here and from 0 to 8 for the text, so empty patterns, empty texts
    // and texts longer than the pattern all come up.
    for (int n = int(random() % 8); n > 0; --n) pattern += patternChars[random() % 7];
    for (int n = int(random() % 9); n > 0; --n) text += textChars[random() % 8];
    // About half of the rounds have an escape, and about one in three ignores case, drawn
    // independently so that the two are also combined.
    const std::optional<char16_t> escape =
        random() % 2 ? std::optional<char16_t>(u'!') : std::nullopt;
    const bool ignoreCase = random() % 3 == 0;
    const TnxSqlLikePattern compiled(pattern, nullptr, escape, ignoreCase);
    const bool expected = LikeReference(pattern, escape, ignoreCase, text);
    // A fatal assertion, so the run stops at the first disagreement instead of reporting thousands
    // with the same cause.
    ASSERT_EQ(compiled.MatchValue(Variant(text), nullptr), expected)
        << "'" << Shown(text) << "' LIKE '" << Shown(pattern) << "'"
        << (escape ? " ESCAPE '!'" : "") << (ignoreCase ? " IGNORE CASE" : "");
    // The same text as 8-bit code-page bytes.
    ASSERT_EQ(compiled.MatchValue(Variant(WideToAnsi(text)), nullptr), expected)
        << "8-bit '" << Shown(text) << "' LIKE '" << Shown(pattern) << "'";
  }
}

// ------------------------------------------------------------ the predicate

// The value of a condition (TRUE, FALSE or NULL) over parameter values,
// in a context that declares a padded CHAR(5) variable Pad holding ' ab',
// padded CHAR(6) variables Spaced holding '  a b ' and Blank holding '  ', a
// VARCHAR(10) variable Loose holding '  a b ' and a VARCHAR(10) variable
// name.
class nxsqlCPLikePredicate : public ::testing::Test {
protected:
  // Fills each definition before its address goes into the variable list, and sets values only
  // after the variables are declared. The last argument of DeclareType is what makes a CHAR padded
  // here: Pad has 1 and Spaced and Blank have 6, while Loose and name leave it out.
  nxsqlCPLikePredicate() {
    DeclareType(PadDef, nxtNullString, 5, 1);
    DeclareType(FixedDef, nxtNullString, 6, 6);
    DeclareType(NameDef, nxtNullString, 10);
    Context.DeclareVariables({{"Pad", &PadDef}, {"Spaced", &FixedDef}, {"Blank", &FixedDef},
                              {"Loose", &NameDef}, {"name", &NameDef}});
    Context.SetVariable("Pad", Variant(std::string(" ab")), nullptr);
    Context.SetVariable("Spaced", Variant(std::string("  a b ")), nullptr);
    Context.SetVariable("Blank", Variant(std::string("  ")), nullptr);
    Context.SetVariable("Loose", Variant(std::string("  a b ")), nullptr);
  }

  // Evaluates the condition and returns the result as text. When evaluation fails, the returned
  // text is the error message, which the type tests below compare directly.
  std::string Value(const std::string& text, const std::vector<Variant>& params = {}) {
    return CondValue(Context, text, params);
  }

  TSqlCondClassesScope Classes;
  // The definitions stand above Context because they are handed to it by address: members are
  // destroyed in reverse order, so Context goes first.
  TnxSqlParmDef PadDef;
  TnxSqlParmDef FixedDef;
  TnxSqlParmDef NameDef;
  TnxSqlContext Context{nullptr, 0.0};
};

// Runs conditions through the whole predicate. NULL as the value, pattern or escape gives NULL,
// and negation keeps it so, even for LIKE '%', which accepts any non-NULL text. Trimming shows
// with Spaced: '  a b ' is matched as 'a b', keeping the inner blank, so LIKE '%b' holds. Loose
// has the same text without padding, so 'a b' fails and only the full text matches.
TEST_F(nxsqlCPLikePredicate, NullsAndValues) {
  const Variant null = Variant::Null();
  struct TCase {
    std::string Text;
    std::vector<Variant> Params;
    std::string Expected;
  };
  const TCase cases[] = {
      {"? LIKE '%'", {null}, "NULL"},
      {"? NOT LIKE '%'", {null}, "NULL"},
      {"'a' LIKE ?", {null}, "NULL"},
      {"'a' NOT LIKE ?", {null}, "NULL"},
      {"'a' LIKE 'a' ESCAPE ?", {null}, "NULL"},
      {"NOT ? LIKE 'a'", {null}, "NULL"},
      {"? LIKE 'a%'", {Variant("abc")}, "TRUE"},
      {"? NOT LIKE 'a%'", {Variant("abc")}, "FALSE"},
      {"NOT ? NOT LIKE 'a%'", {Variant("abc")}, "TRUE"},
      {"? LIKE 'A%'", {Variant("abc")}, "FALSE"},
      {"? LIKE 'A%' IGNORE CASE", {Variant("abc")}, "TRUE"},
      {"? LIKE 'a!%' ESCAPE '!'", {Variant("a%")}, "TRUE"},
      {"? LIKE 'a!!!%' ESCAPE '!'", {Variant("a!%")}, "TRUE"},
      {"? LIKE ? ESCAPE ?", {Variant("a_"), Variant("a\\_"), Variant("\\")}, "TRUE"},
      {"? LIKE ? ESCAPE ?", {Variant("ab"), Variant("a\\_"), Variant("\\")}, "FALSE"},
      // An empty escape text escapes nothing.
      {"? LIKE 'a%' ESCAPE ''", {Variant("abc")}, "TRUE"},
      // A pattern that changes per row.
      {"? LIKE ?", {Variant(u"x\u00e9y"), Variant(u"_\u00e9%")}, "TRUE"},
      // A padded CHAR value loses its blanks at both ends, unless it holds
      // only blanks.
      {"Pad LIKE ' ab'", {}, "FALSE"},
      {"Pad LIKE '%b'", {}, "TRUE"},
      {"Pad LIKE 'ab'", {}, "TRUE"},
      {"Pad LIKE ' ab___'", {}, "FALSE"},
      {"Spaced LIKE 'a b'", {}, "TRUE"},
      {"Spaced NOT LIKE 'a b%'", {}, "FALSE"},
      {"Spaced LIKE '%b'", {}, "TRUE"},
      {"Blank LIKE ''", {}, "FALSE"},
      {"Blank LIKE ' %'", {}, "TRUE"},
      {"Blank NOT LIKE '%'", {}, "FALSE"},
      // Without the padding nothing is trimmed.
      {"Loose LIKE 'a b'", {}, "FALSE"},
      {"Loose LIKE '  a b '", {}, "TRUE"},
      // A constant predicate is folded once, NULL included.
      {"'abc' LIKE 'a%c'", {}, "TRUE"},
      {"'abc' NOT LIKE 'a%c'", {}, "FALSE"},
  };
  // The condition text is the failure message, as the expected values alone would not tell the
  // entries apart.
  for (const TCase& c : cases) EXPECT_EQ(Value(c.Text, c.Params), c.Expected) << c.Text;
}

// Two different checks can refuse a value. Numbers are refused by the predicate with a message
// naming their type, although the bare pattern object matches an integer as text. A BLOB gets past
// that check and fails with the mismatch error that MatchValue raises for bytes.
TEST_F(nxsqlCPLikePredicate, TypesThatCannotBeMatched) {
  EXPECT_EQ(Value("? LIKE '1%'", {Variant(int32_t(12))}),
            "Error in statement: The LIKE operator cannot be applied to columns of type Int32");
  EXPECT_EQ(Value("? LIKE '1%'", {Variant(1.5)}),
            "Error in statement: The LIKE operator cannot be applied to columns of type Double");
  // A BLOB takes a text pattern, but its bytes are not text.
  EXPECT_EQ(Value("? LIKE 'a%'", {Variant::FromBytes(std::vector<uint8_t>{'a', 'b'})}),
            "Error in statement: Type mismatch");
}

TEST_F(nxsqlCPLikePredicate, TextStreamAndEquality) {
  // Joins a negated BETWEEN and an escaped LIKE with OR, so that the text and the stream cover the
  // factor's NOT, the escape operand and a second term together.
  const TCondTree tree = BuildCondition("NOT a BETWEEN 1 AND 5 OR b LIKE 'x!%' ESCAPE '!'");
  // The spacing is compared exactly: two blanks before each number and none between ESCAPE and its
  // literal. A change in how nodes print themselves shows up here.
  EXPECT_EQ(CondText(tree.Cond()),
            "NOT a BETWEEN  1 AND  5 OR b LIKE 'x!%' ESCAPE'!'");
  const TBytes bytes = WriteTree(tree.Cond());
  // The stored fixture pins the byte layout. The round trip that follows would not notice a change
  // made to writer and reader alike, but this comparison does.
  EXPECT_EQ(bytes, nxtest::ReadHexFixture(
                       nxtest::FixturePath("sql/streams", "condition_not_between_or_like.hex")));
  const auto read = ReadTree(bytes);
  EXPECT_TRUE(read->Equals(&tree.Cond()));
  EXPECT_TRUE(tree.Cond().Clone(nullptr)->Equals(&tree.Cond()));
  // Each flag and operand takes part in equality.
  for (const char* other : {"b LIKE 'x!%' ESCAPE '!'", "b NOT LIKE 'x!%' ESCAPE '!'",
                            "b LIKE 'x!%' ESCAPE '!' IGNORE CASE", "b LIKE 'x!%'",
                            "b LIKE 'x!%' ESCAPE '#'", "c LIKE 'x!%' ESCAPE '!'"}) {
    // The fixed side of the comparison. The first entry of the list is the same condition and must
    // be equal; the others differ from it in one respect each: negation, IGNORE CASE, missing
    // escape, other escape character, other column.
    const TCondTree a = BuildCondition("b LIKE 'x!%' ESCAPE '!'");
    const TCondTree b = BuildCondition(other);
    EXPECT_EQ(a.Cond().Equals(&b.Cond()), std::string(other) == "b LIKE 'x!%' ESCAPE '!'")
        << other;
    // Each variant also survives writing and reading, so no flag or absent operand is lost on the
    // way through the stream.
    EXPECT_TRUE(ReadTree(WriteTree(b.Cond()))->Equals(&b.Cond())) << other;
  }
  // A short stream or another class where the pattern stands is refused.
  const std::string incompatible = ErrorText([] { TnxSqlPSMReader::RaiseIncompatible(); });
  const TCondTree like = BuildCondition("b LIKE 'x'");
  // A reference into the tree owned by like, which therefore has to stay alive while the predicate
  // is used.
  const auto& predicate = *like.Cond().GetTerm(0)->GetFactor(0)->Predicate;
  const TBytes likeBytes = WriteTree(predicate);
  // Tries each proper prefix of the stream, from no bytes at all to one byte short. Each has to
  // end in the same incompatibility error, wherever the cut falls.
  for (size_t n = 0; n < likeBytes.size(); ++n)
    EXPECT_EQ(ErrorText([&] { ReadTree(TBytes(likeBytes.begin(), likeBytes.begin() + long(n))); }),
              incompatible)
        << n;
  // The pattern read back as a node of another class.
  TBytes damaged = likeBytes;
  // Both names are 22 characters long, so one can be copied over the other without shifting a byte
  // or upsetting a stored length. A replacement of another length would damage the stream in a
  // different way from the one meant.
  const std::string name = "TnxSqlSimpleExpression", other = "TnxSqlSimpleWhenClause";
  const auto at = std::search(damaged.begin(), damaged.end(), name.begin(), name.end());
  // Guards the copy below: if the class name were absent from the stream, writing at the end
  // position would run past the buffer.
  ASSERT_NE(at, damaged.end());
  std::copy(other.begin(), other.end(), at);
  // Only requires that some error is raised; which one is left open, unlike for the short streams
  // above.
  EXPECT_NE(ErrorText([&] { ReadTree(damaged); }), "");
}

// UPPER(name) LIKE 'AB%' becomes a case-insensitive LIKE on the bare column, which drops the
// function call. The rewrite changes the tree in place, and the same rewritten tree is evaluated
// at the end of the test.
TEST_F(nxsqlCPLikePredicate, UpperBecomesIgnoreCase) {
  TCondTree tree = BuildCondition("UPPER(name) LIKE 'AB%'");
  SimplifyFully(tree.Cond());
  EXPECT_EQ(CondText(tree.Cond()), "name LIKE 'AB%' IGNORE CASE");
  // A pattern with a letter UPPER() would change cannot match UPPER(x);
  // it must not start matching.
  for (const char* kept : {"UPPER(name) LIKE 'ab%'", "UPPER(name) LIKE 'xA' ESCAPE 'x'"}) {
    // The first condition has lower-case letters in its literal text. In the second the only
    // lower-case letter is the escape character itself, and that condition stays as it was too.
    TCondTree same = BuildCondition(kept);
    // The text has to be taken before simplifying, since SimplifyFully works on this very tree.
    const std::string before = CondText(same.Cond());
    SimplifyFully(same.Cond());
    EXPECT_EQ(CondText(same.Cond()), before);
  }
  // With IGNORE CASE given, UPPER() adds nothing.
  TCondTree given = BuildCondition("UPPER(name) LIKE 'ab%' IGNORE CASE");
  // Here the lower-case pattern does not prevent the rewrite, because the explicit IGNORE CASE
  // already makes its case irrelevant.
  SimplifyFully(given.Cond());
  EXPECT_EQ(CondText(given.Cond()), "name LIKE 'ab%' IGNORE CASE");
  // The rewritten predicate matches what UPPER() matched.
  for (const char* value : {"abc", "ABC", "xab"}) {
    // The values change while the tree stays the same, so each evaluation has to read the variable
    // anew. 'abc' and 'ABC' match 'AB%' and 'xab' does not.
    Context.SetVariable("name", Variant(std::string(value)), nullptr);
    Variant v;
    tree.Cond().GetValue(&Context, v);
    EXPECT_EQ(v.AsBoolean(), std::string(value) != "xab") << value;
  }
}

// ------------------------------------------------------------ key relations

class nxsqlCPLikeTable : public ::testing::Test {
protected:
  void SetUp() override { People = World.Open("People"); }

  // What GetKeyRelation reported for one condition. The initial Exact is passed in by reference
  // and so stands as the result unless the call changes it.
  struct TRelation {
    bool Offered = false;
    TnxSqlRelOp Op = 0;
    std::string Value;
    bool Exact = true;
  };

  // A condition over People.
  TCondTree Build(const std::string& text) {
    TCondTree tree = BuildCondition(text);
    // The statement receives a plain pointer, so the table proxy has to outlive the tree; the
    // fixture holds it for the whole test.
    tree.Statement->Table = People.get();
    tree.Statement->TableName = "People";
    return tree;
  }

  // Asks the factor and not the predicate inside it, so that a leading NOT takes part: NOT Name
  // LIKE 'Smi%' has to come back as the negated prefix relation.
  TRelation RelationOf(const std::string& text) {
    TCondTree tree = Build(text);
    TRelation r;
    bool nullRelation = false;
    TnxSqlNode* value = nullptr;
    TnxSqlFieldProxy* field = nullptr;
    r.Offered = tree.Cond().GetTerm(0)->GetFactor(0)->GetKeyRelation(
        &Context, People.get(), true, nullRelation, r.Exact, value, r.Op, field);
    // The value is kept as SQL text, which is why the expected strings carry their quotes. It
    // stays empty when no value node is handed out.
    if (value) r.Value = WideToAnsi(value->GetSqlText(), 0);
    if (r.Offered) {
      EXPECT_EQ(field, People->FindField("Name")) << text;
    }
    return r;
  }

  // Declared before People so that the proxy is destroyed before the world it was opened from.
  TProxyWorld World;
  std::unique_ptr<TnxSqlTableProxy> People;
  TnxSqlContext Context{nullptr, 0.0};
};

// The literal text before the first '%' becomes a prefix value, and a pattern without wildcards
// becomes an equality: 'Smi%th' gives the prefix 'Smi' and 'Smith' gives equality. No relation is
// offered for a leading '%', a '_' in the pattern, an ESCAPE clause or a parameter. IGNORE CASE
// still offers the prefix, but with the exact flag cleared.
TEST_F(nxsqlCPLikeTable, KeyRelations) {
  struct TCase {
    std::string Text;
    bool Offered;
    TnxSqlRelOp Op;
    std::string Value;
    bool Exact;
  };
  const TCase cases[] = {
      {"Name LIKE 'Smi%'", true, nxSqlRelPrefix, "'Smi'", true},
      {"Name NOT LIKE 'Smi%'", true, nxSqlRelNotPrefix, "'Smi'", true},
      {"NOT Name LIKE 'Smi%'", true, nxSqlRelNotPrefix, "'Smi'", true},
      {"Name LIKE 'Smi%th'", true, nxSqlRelPrefix, "'Smi'", true},
      {"Name LIKE 'Smith'", true, nxSqlRelEqual, "'Smith'", true},
      {"Name NOT LIKE 'Smith'", true, nxSqlRelNotEqual, "'Smith'", true},
      {"Name LIKE 'Smi%' IGNORE CASE", true, nxSqlRelPrefix, "'Smi'", false},
      {"Name LIKE '%ith'", false, 0, "", true},
      {"Name LIKE 'Sm_th'", false, 0, "", true},
      {"Name LIKE 'S%'", true, nxSqlRelPrefix, "'S'", true},
      {"Name LIKE '%'", false, 0, "", true},
      {"Name LIKE 'Smi%' ESCAPE '!'", false, 0, "", true},
      {"Name LIKE ?", false, 0, "", true},
  };
  for (const TCase& c : cases) {
    const TRelation r = RelationOf(c.Text);
    EXPECT_EQ(r.Offered, c.Offered) << c.Text;
    // Without an offer the other outputs carry no promise, so the operator and value listed for
    // those cases are placeholders that are not compared.
    if (!c.Offered) continue;
    EXPECT_EQ(r.Op, c.Op) << c.Text;
    EXPECT_EQ(r.Value, c.Value) << c.Text;
    EXPECT_EQ(r.Exact, c.Exact) << c.Text;
  }
}

// Ties three answers of the predicate together: a pattern that starts with literal text and then
// has '%' is not costly, can use an index and names its filter field, while for the others all
// three turn around. 'Smith' counts among the others here although it does offer an equality
// relation above.
TEST_F(nxsqlCPLikeTable, IndexUseAndFilterField) {
  struct TCase {
    std::string Text;
    bool Cheap;
  };
  for (const TCase& c : std::vector<TCase>{{"Name LIKE 'Smi%'", true},
                                           {"People.Name LIKE 'Smi%x'", true},
                                           {"Name LIKE 'Smith'", false},
                                           {"Name LIKE '%ith'", false},
                                           {"Name LIKE 'S_i%'", false},
                                           {"Name LIKE 'Smi%' ESCAPE '!'", false}}) {
    TCondTree tree = Build(c.Text);
    TnxSqlCP& like = *tree.Cond().GetTerm(0)->GetFactor(0)->Predicate;
    EXPECT_EQ(like.IsCostly(), !c.Cheap) << c.Text;
    EXPECT_EQ(like.CanUseIndexOn(&Context, People.get()), c.Cheap) << c.Text;
    std::string field;
    EXPECT_EQ(like.GetFilterField(&Context, People.get(), field), c.Cheap) << c.Text;
    if (c.Cheap) {
      EXPECT_EQ(field, "Name");
    }
  }
  // The column name fits but its qualifier names another table, so no filter field may be reported
  // for People.
  TCondTree other = Build("Other.Name LIKE 'Smi%'");
  std::string field;
  EXPECT_FALSE(
      other.Cond().GetTerm(0)->GetFactor(0)->Predicate->GetFilterField(&Context, People.get(), field));
  // A pattern read from a column restricts nothing (the columns are
  // resolved first).
  for (const char* text : {"People.Name LIKE 'Smi%'", "People.Name LIKE People.Name"}) {
    TCondTree tree = Build(text);
    // Has to come before the question below, which depends on resolved columns. The table is asked
    // for in lower case, so its name is compared without regard to case.
    tree.Cond().PrepareFilter(&Context);
    EXPECT_EQ(tree.Cond().GetTerm(0)->GetFactor(0)->Predicate->RestrictsColumnOfTable("people"),
              std::string(text).ends_with("'Smi%'"))
        << text;
  }
}

// ------------------------------------------------------ columns in place

// Texts of every kind of text column: 8-bit in the default and in other
// code pages (single-byte, multi-byte), padded CHAR, short and wide.
std::unique_ptr<TnxServerDataDict> LikeTextsDictionary() {
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  f.AddField("N", "", nxtNullString, 12, 0, false);
  // The decimals equal the width of 6, which makes this the padded, fixed-width column of the set.
  f.AddField("C", "", nxtNullString, 6, 6, false);
  f.AddField("H", "", nxtShortString, 12, 0, false);
  f.AddField("W", "", nxtWideString, 12, 0, false);
  f.AddField("Y", "", nxtNullString, 12, 0, false);
  // Fields are addressed by position from 0, so 4 is Y and the 5 below is J. Adding a column in
  // front of them would give the code pages to the wrong fields. 1251 is the single-byte Cyrillic
  // page and 932 the multi-byte Japanese one.
  f.Field(4).CreateLocaleDescriptor().SetOverrideStorageCodePage(1251);
  f.AddField("J", "", nxtNullString, 12, 0, false);
  f.Field(5).CreateLocaleDescriptor().SetOverrideStorageCodePage(932);
  d->CheckValid(true);
  return d;
}

class nxsqlCPLikeColumns : public ::testing::Test {
protected:
  // No rows are written: the tests put values straight into the record buffer, which has to be
  // initialised before the first one is set. The fatal assertions keep a failed creation from
  // leading to a null table below.
  void SetUp() override {
    ASSERT_EQ(World.Db->TableCreate(false, "Texts", "", *LikeTextsDictionary(), 0, false), 0);
    Table = World.Open("Texts");
    ASSERT_NE(Table, nullptr);
    Table->InitRecordBuffer();
  }
  // The in-place switch and the default code page are not part of the fixture and would outlast
  // it. They are put back even when a test stops early, so that later tests start from the same
  // state.
  void TearDown() override {
    nxSqlSetTextInPlace(true);
    SetDefaultCodePage(1252);
  }

  TCondTree Build(const std::string& text) {
    TCondTree tree = BuildCondition(text);
    tree.Statement->Table = Table.get();
    tree.Statement->TableName = "Texts";
    tree.Statement->SetDatabaseProxy(&World.Proxy());
    return tree;
  }
  // The cast is unchecked, so it holds only for conditions whose first factor is a LIKE; each
  // condition built in this fixture is one.
  TnxSqlCPLike& LikeOf(const TCondTree& tree) {
    return static_cast<TnxSqlCPLike&>(*tree.Cond().GetTerm(0)->GetFactor(0)->Predicate);
  }
  // Folds result and failure into one string, so that two ways of evaluating can be compared even
  // when both raise an error.
  std::string Answer(const TCondTree& tree) {
    Variant value;
    const std::string error = ErrorText([&] { tree.Cond().GetValue(&Context, value); });
    if (!error.empty()) return error;
    return value.IsNull() ? "NULL" : value.AsBoolean() ? "TRUE" : "FALSE";
  }
  // The same answer as a truth, without the value between.
  std::string TruthAnswer(const TCondTree& tree) {
    // Goes through EvaluateTruth instead of GetValue, with unknown standing for NULL, so its
    // strings are directly comparable with those of Answer.
    TnxSqlTruth truth = nxSqlTruthUnknown;
    const std::string error = ErrorText([&] { truth = tree.Cond().EvaluateTruth(&Context); });
    if (!error.empty()) return error;
    return truth == nxSqlTruthUnknown ? "NULL" : truth == nxSqlTruthTrue ? "TRUE" : "FALSE";
  }

  TProxyWorld World;
  std::unique_ptr<TnxSqlTableProxy> Table;
  TnxSqlContext Context{nullptr, 0.0};
};

TEST_F(nxsqlCPLikeColumns, ReadInPlaceAnswersAsTheVariant) {
  // Every column, pattern form and value answers the same with the
  // column read where it is stored as through its Variant: NULL, case,
  // padding, '_' over a character of two bytes, letters outside ASCII and
  // outside the column's code page, constant patterns and bound ones.
  const char* const columns[] = {"N", "C", "H", "W", "Y", "J"};
  // The forms pass through Format, so '%%' stands for a single '%'. The last two prefixes are 11
  // and 13 characters long: one fits the 12-character columns and the other is longer than any
  // value they can hold.
  const char* const literalForms[] = {"%s LIKE 'a%%'", "%s NOT LIKE '%%b_'", "%s LIKE 'abc'",
                                      "%s LIKE '%%'", "%s LIKE ' ab'", "%s NOT LIKE 'abcd%%'",
                                      "%s LIKE 'abcdefghijk%%'", "%s LIKE 'abcdefghijklm%%'"};
  const char* const boundForms[] = {"%s LIKE ?", "%s NOT LIKE ?", "%s LIKE ? IGNORE CASE",
                                    "%s LIKE ? ESCAPE '!'"};
  const std::u16string patterns[] = {
      u"%",         u"abc",      u"a%",     u"%b%", u"_b_", u"A%", u" ab",  u"% ",
      u"a!%c",      u"\u00e9%", u"%\u0436_", u"_\u672c", u"\u00c9T%", u"", u"___", u"%b_"};
  const Variant null = Variant::Null();
  // The order matters at the end: 'ab' is stored right after 'abcdefghijk' in the same field, so a
  // reader that ran past the end of the new value would meet the old letters.
  const std::vector<Variant> values = {
      Variant(std::u16string(u"abc")),   Variant(std::u16string(u"ABC")),
      Variant(std::u16string(u"")),      Variant(std::u16string(u"a%c")),
      Variant(std::u16string(u" ab  ")), Variant(std::u16string(u"xabcx")),
      Variant(std::u16string(u"\u00e9t\u00e9")), Variant(std::u16string(u"\u0436\u0443\u043a")),
      Variant(std::u16string(u"\u65e5\u672c")),  null,
      // Blanks at either end, and blanks only.
      Variant(std::u16string(u"  abc")), Variant(std::u16string(u"  ")),
      // A long text, then a short one over the bytes it left behind.
      Variant(std::u16string(u"abcdefghijk")), Variant(std::u16string(u"ab"))};
  const auto compare = [&](const char* column, const std::string& text,
                           const std::optional<std::u16string>& pattern) {
    SCOPED_TRACE(text + (pattern ? " with '" + Shown(*pattern) + "'" : std::string()));
    // Two trees are needed because the way of reading is settled per predicate when it is bound,
    // and both are then asked about the same stored value.
    const TCondTree inPlace = Build(text);
    const TCondTree viaVariant = Build(text);
    if (pattern)
      for (const TCondTree* tree : {&inPlace, &viaVariant})
        tree->Script->SetParam(0, Variant(*pattern), 0, nullptr, nxtNullString);
    // The switch takes effect at Bind, not at evaluation. One tree is bound with it off and the
    // other with it on, and each keeps its way afterwards, as the two checks below confirm.
    // Parameters are set earlier, so the pattern is already there when Bind runs.
    nxSqlSetTextInPlace(false);
    LikeOf(viaVariant).Bind(&Context);
    nxSqlSetTextInPlace(true);
    LikeOf(inPlace).Bind(&Context);
    EXPECT_TRUE(LikeOf(inPlace).ReadsTestedInPlace());
    EXPECT_FALSE(LikeOf(viaVariant).ReadsTestedInPlace());
    for (const Variant& value : values) {
      // Both trees read this one field, so a single store serves both. The answer through the
      // Variant is the yardstick for the other three evaluations.
      Table->FindField(column)->SetValue(value, 1, false);
      const std::string expected = Answer(viaVariant);
      EXPECT_EQ(Answer(inPlace), expected)
          << "value " << (value.IsNull() ? "NULL" : Shown(value.AsWideString()));
      for (const TCondTree* tree : {&inPlace, &viaVariant})
        EXPECT_EQ(TruthAnswer(*tree), expected)
            << "truth of value " << (value.IsNull() ? "NULL" : Shown(value.AsWideString()));
    }
  };
  // The default code page decides how the columns without their own page are stored, so the whole
  // set runs under a single-byte and a multi-byte one. With 6 columns, 8 literal forms and 4 bound
  // forms over 16 patterns, that is 2 * 6 * (8 + 64) = 864 comparisons of 14 values each.
  for (const uint32_t codePage : {1252u, 932u}) {
    ASSERT_TRUE(SetDefaultCodePage(codePage));
    SCOPED_TRACE("default code page " + std::to_string(codePage));
    for (const char* column : columns) {
      for (const char* form : literalForms) compare(column, Format(form, column), std::nullopt);
      for (const char* form : boundForms)
        for (const std::u16string& pattern : patterns)
          compare(column, Format(form, column), pattern);
    }
  }
}

// For '  abc' in a padded column the match sees 'abc', but the key begins with blanks, so a range
// starting at 'ab' would miss the row. The same patterns on N and W still offer a relation.
TEST_F(nxsqlCPLikeColumns, APaddedColumnOffersNoKeyRelation) {
  // C is fixed-width (its decimals are its width): its rows match without
  // leading blanks that its keys keep.
  for (const char* text : {"C LIKE 'ab%'", "C NOT LIKE 'ab%'", "C LIKE 'ab'", "N LIKE 'ab%'",
                           "N LIKE 'ab'", "W LIKE 'ab%'"}) {
    const TCondTree tree = Build(text);
    bool nullRelation = false, exact = true;
    TnxSqlNode* value = nullptr;
    TnxSqlRelOp op = nxSqlRelNone;
    TnxSqlFieldProxy* field = nullptr;
    // The conditions on the padded column are recognised by their first letter, so a new column
    // starting with 'C' would be taken for it.
    const bool padded = text[0] == 'C';
    EXPECT_EQ(LikeOf(tree).GetKeyRelation(&Context, Table.get(), true, nullRelation, exact, value,
                                          op, field),
              !padded)
        << text;
    EXPECT_EQ(field == nullptr, padded) << text;
    // An equality pattern offers a key relation but does not count as index use in this call,
    // hence the extra condition that the pattern ends in '%'.
    EXPECT_EQ(LikeOf(tree).CanUseIndexOn(&Context, Table.get()),
              !padded && std::string(text).ends_with("%'"))
        << text;
  }
}

// Reading in place needs a bare column on the left side. A concatenation, a function call or a
// constant there has no stored field to read, even when a column appears as the pattern.
TEST_F(nxsqlCPLikeColumns, OnlyAPlainTextColumnIsReadInPlace) {
  for (const char* text : {"N || 'x' LIKE 'a%'", "UPPER(N) LIKE 'a%'", "'abc' LIKE N",
                           "N LIKE 'a%'"}) {
    const TCondTree tree = Build(text);
    LikeOf(tree).Bind(&Context);
    EXPECT_EQ(LikeOf(tree).ReadsTestedInPlace(), std::string(text) == "N LIKE 'a%'") << text;
  }
}

// ------------------------------------------------ padded columns in SQL

class nxsqlCPLikePadded : public TSqlPaddedTables {};

// Runs each condition over a table without an index and one with it, expecting the same rows. Row
// 4, '  abc  ', is matched as 'abc' in the padded columns but keeps its blanks in v, so LIKE 'abc'
// finds it only in the former. Row 9 is NULL and appears in no result, not even under NOT LIKE or
// LIKE '%'.
TEST_F(nxsqlCPLikePadded, IndexAndScanAgreeOverBlanks) {
  // Rows: 1 'abc', 2 '  abc', 3 'abc  ', 4 '  abc  ', 5 '', 6 '   ',
  // 7 'abcd', 8 ' ab c', 9 NULL. A CHAR value is stored without its
  // trailing blanks and read padded to its width.
  struct TCase {
    // The '%s' is replaced by the column name through Format, so each '%' of the pattern is
    // written twice.
    std::string Condition;  // over the column %s
    std::string Padded;     // the rows of c and of n
    std::string Plain;      // the rows of v
  };
  const TCase cases[] = {
      {"%s LIKE 'abc'", "1,2,3,4", "1"},
      {"%s NOT LIKE 'abc'", "5,6,7,8", "2,3,4,5,6,7,8"},
      {"%s LIKE 'abc%%'", "1,2,3,4,7", "1,3,7"},
      {"%s NOT LIKE 'abc%%'", "5,6,8", "2,4,5,6,8"},
      {"%s LIKE '%%abc'", "1,2,3,4", "1,2"},
      {"%s LIKE 'ab c'", "8", ""},
      {"%s LIKE '%%b%%'", "1,2,3,4,7,8", "1,2,3,4,7,8"},
      {"%s LIKE 'A%%' IGNORE CASE", "1,2,3,4,7,8", "1,3,7"},
      // Blanks only stay whole, padded to the width.
      {"%s LIKE ''", "", "5"},
      {"%s LIKE '        '", "5,6", ""},
      {"%s LIKE ' %%'", "5,6", "2,4,6,8"},
      {"%s LIKE '%%'", "1,2,3,4,5,6,7,8", "1,2,3,4,5,6,7,8"},
  };
  for (const TCase& c : cases) {
    // The two padded columns share one expected list, and v, the ordinary one, has its own.
    for (const char* column : {"c", "n", "v"}) {
      const std::string condition = Format(c.Condition, column);
      const std::string expected = std::string(column) == "v" ? c.Plain : c.Padded;
      EXPECT_EQ(Ids("Plain", condition), expected) << condition;
      EXPECT_EQ(Ids("Keyed", condition), expected) << condition << " with an index";
    }
  }
  // A padded column's leading blanks are in its keys: its LIKE reads no
  // range. An ordinary column's prefix still does.
  EXPECT_FALSE(ReadsAnIndex("c LIKE 'abc%'"));
  // Equality is excluded for the padded column as well as the prefix, since a row stored with
  // leading blanks would not be found under the key 'abc'.
  EXPECT_FALSE(ReadsAnIndex("n LIKE 'abc'"));
  EXPECT_TRUE(ReadsAnIndex("v LIKE 'abc%'"));
  // An ordinary column can be looked up for a pattern without wildcards, through the equality
  // relation such a LIKE offers.
  EXPECT_TRUE(ReadsAnIndex("v LIKE 'abc'"));
}

// ---------------------------------------------------------- differential

// SQLite's LIKE (case-sensitive) and ours over bound values, NULL among
// them, each form and its negation.
TEST(nxsqlCPLikeSqlite, BoundValuesAgree) {
  TSqlCondClassesScope classes;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // SQLite's LIKE ignores the case of ASCII letters by default, so without this setting 'A%' would
  // match 'abc' there and differ from the engine.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA case_sensitive_like=ON", nullptr, nullptr, nullptr), SQLITE_OK);
  // The escape forms run over the same patterns as the plain ones, so 'a!%c' is tried both with
  // '!' as an ordinary character and as an escape.
  const char* const forms[] = {"?1 LIKE ?2", "?1 NOT LIKE ?2", "?1 LIKE ?2 ESCAPE '!'",
                               "?1 NOT LIKE ?2 ESCAPE '!'", "NOT (?1 LIKE ?2)"};
  const std::vector<std::optional<std::string>> texts = {
      "abc", "ABC", "", "a%c", "a_c", "a!c", "ab", "aab", "x y ", " ab", std::nullopt};
  const std::vector<std::optional<std::string>> patterns = {
      "%",   "%%", "",     "abc", "a%",   "%c",   "a_c", "A%",   "%b%", "a!%c", "a!_c",
      "a!!c", "_",  "%a%ab", "%_%", "%b%ab", "a%%c", "x y", "_ab", std::nullopt};
  TnxSqlContext context(nullptr, 0.0);
  int compared = 0;
  for (const char* form : forms) {
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, (std::string("SELECT ") + form).c_str(), -1, &statement,
                                 nullptr),
              SQLITE_OK);
    // SQLite gets numbered parameters and the engine plain '?' marks, which are filled by
    // position. The two agree because ?1 comes before ?2 in each form.
    std::string ours = form;
    for (const char* slot : {"?1", "?2"}) ours.replace(ours.find(slot), 2, "?");
    for (const auto& text : texts) {
      for (const auto& pattern : patterns) {
        // A statement that has been stepped must be reset before new values can be bound to it;
        // the prepared statement is reused for all pairs of one form.
        sqlite3_reset(statement);
        // SQLite counts parameters from 1, while SetParam below counts from 0. SQLITE_TRANSIENT
        // makes SQLite copy the text, so it does not rely on the string staying in place.
        const auto bind = [&](int slot, const std::optional<std::string>& v) {
          if (v)
            sqlite3_bind_text(statement, slot, v->c_str(), -1, SQLITE_TRANSIENT);
          else
            sqlite3_bind_null(statement, slot);
        };
        bind(1, text);
        bind(2, pattern);
        // A SELECT without a FROM clause yields exactly one row, even when its value is NULL.
        ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
        const TCondTree tree = BuildCondition(ours);
        tree.Script->SetParam(0, text ? Variant(*text) : Variant::Null(), 0, nullptr, nxtNullString);
        tree.Script->SetParam(1, pattern ? Variant(*pattern) : Variant::Null(), 0, nullptr,
                              nxtNullString);
        Variant value;
        tree.Cond().GetValue(&context, value);
        SCOPED_TRACE(std::string(form) + " with '" + text.value_or("NULL") + "', '" +
                     pattern.value_or("NULL") + "'");
        // NULL has to be told apart before reading a number, because sqlite3_column_int gives 0
        // for NULL and would make it look like FALSE.
        if (sqlite3_column_type(statement, 0) == SQLITE_NULL) {
          EXPECT_TRUE(value.IsNull()) << VarToStr(value);
        } else {
          ASSERT_FALSE(value.IsNull());
          EXPECT_EQ(value.AsBoolean(), sqlite3_column_int(statement, 0) != 0);
        }
        ++compared;
      }
    }
    // Each statement has to be finalized before the connection is closed, as sqlite3_close refuses
    // while one is still open.
    sqlite3_finalize(statement);
  }
  // Guards against loops that silently run short: 5 forms, 11 texts and 20 patterns make 1100
  // comparisons.
  EXPECT_GT(compared, 1000);
  sqlite3_close(db);
}

}  // namespace
}  // namespace nx::test
