/*
 * Runs small test grammars through a parser that works in two passes: Recognize tries the start
 * rule on the scanned tokens and records its choices as numbers, then BuildTree runs the start
 * rule again and reads those numbers back. The probe class takes its start rule from a function
 * object, so a test can inspect decisions, cursors and frames after a grammar of a few tokens.
 * Other tests call the frame and expectation primitives directly, without a start rule, to reach
 * their limits.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SqlTestSupport.h"
#include "nxsqlParser.h"
#include "platform/ExceptionText.h"

namespace nx {
namespace {

using test::ScanSql;

// A parser whose start rule is given by the test, with the construct
// helpers open to it.
class TProbeParser : public TnxSQLParser {
public:
  using TnxSQLParser::TnxSQLParser;
  using TBaseParser::Act;
  using TBaseParser::Alt;
  using TBaseParser::Building;
  using TBaseParser::List;
  using TBaseParser::OneOrMore;
  using TBaseParser::Opt;
  using TBaseParser::Rep;
  using TBaseParser::Rule;
  using TBaseParser::Seq;
  using TBaseParser::Tok;

  // Must be set before Recognize or BuildTree, since SqlScript calls it unchecked and an empty
  // std::function throws std::bad_function_call. Swapping it between the two calls makes a replay
  // disagree with its recording.
  std::function<bool(TProbeParser&)> Start;

protected:
  bool SqlScript() override { return Start(*this); }
};

using TGrammar = std::function<bool(TProbeParser&)>;

bool A(TProbeParser& p) { return p.Tok(tkIntegerLiteral); }  // "1"
bool B(TProbeParser& p) { return p.Tok(tkIdentifier); }      // "y"
bool C(TProbeParser& p) { return p.Tok(tkStringLiteral); }   // "'s'"
// Without this at the end, a grammar could succeed on a mere prefix of the text.
bool End(TProbeParser& p) { return p.Tok(tkEof); }

// An alternative records its zero-based index, an option 1 or 0, a repetition 1 for each pass and
// a closing 0. A list records 1 for an element, 2 for a separator that leads to another element,
// and two closing zeros. Sequences, names and single tokens add nothing.
TEST(nxsqlBaseParserConstructs, DecisionStreamsAndTheirReplay) {
  const TGrammar alt = [](TProbeParser& p) {
    return p.Alt([&] { return A(p); }, [&] { return B(p); }, [&] { return C(p); }) && End(p);
  };
  const TGrammar opt = [](TProbeParser& p) {
    return p.Opt([&] { return A(p); }) && B(p) && End(p);
  };
  const TGrammar optAlt = [](TProbeParser& p) {
    return p.Opt([&] { return p.Alt([&] { return A(p); }, [&] { return B(p); }); }) && C(p) &&
           End(p);
  };
  // On "1" the sequence takes the integer, then misses the identifier. The option has to hand the
  // token back, or the A after it would have nothing to match.
  const TGrammar optSeq = [](TProbeParser& p) {
    return p.Opt([&] { return p.Seq([&] { return A(p) && B(p); }); }) && A(p) && End(p);
  };
  const TGrammar rep = [](TProbeParser& p) { return p.Rep([&] { return A(p); }) && End(p); };
  const TGrammar more = [](TProbeParser& p) {
    return p.OneOrMore([&] { return A(p); }) && End(p);
  };
  const TGrammar list = [](TProbeParser& p) {
    return p.List(tkComma, [&] { return A(p); }) && End(p);
  };
  // On "1, 1, y" the list goes past the second comma before it meets y. That pass is undone: it
  // leaves no 2 behind, and the comma is free again for the explicit Tok that follows.
  const TGrammar listThen = [](TProbeParser& p) {
    return p.List(tkComma, [&] { return A(p); }) && p.Tok(tkComma) && B(p) && End(p);
  };
  const TGrammar ident = [](TProbeParser& p) { return p.Ident() && End(p); };
  struct {
    const char* Name;
    TGrammar Grammar;
    std::u16string Text;
    bool Ok;
    std::vector<int32_t> Decisions;
  } const cases[] = {
      {"first alternative", alt, u"1", true, {0}},
      {"a retried alternative overwrites its entry", alt, u"'s'", true, {2}},
      {"no alternative", alt, u",", false, {}},
      {"option present", opt, u"1 y", true, {1}},
      {"option absent", opt, u"y", true, {0}},
      {"alternative inside an option", optAlt, u"y 's'", true, {1, 1}},
      {"a sequence failing inside an option", optSeq, u"1", true, {0}},
      {"repetition", rep, u"1 1 1", true, {1, 1, 1, 0}},
      {"empty repetition", rep, u"", true, {0}},
      {"one or more", more, u"1 1", true, {1, 1, 0}},
      {"one or more of none", more, u"", false, {}},
      {"list", list, u"1, 1, 1", true, {1, 2, 1, 2, 1, 0, 0}},
      {"list of one", list, u"1", true, {1, 0, 0}},
      {"empty list", list, u"", false, {}},
      {"a failed list pass", listThen, u"1, 1, y", true, {1, 2, 1, 0, 0}},
      {"a non-reserved word as a name", ident, u"TYPE", true, {}},
      {"a directive as a name", ident, u"#OPT", true, {}},
      {"a reserved word as a name", ident, u"TABLE", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto scan = ScanSql(c.Text);
    ASSERT_TRUE(scan.Ok);
    TProbeParser parser(scan.List.get());
    parser.Start = c.Grammar;
    ASSERT_EQ(parser.Recognize(), c.Ok);
    if (!c.Ok) continue;
    EXPECT_EQ(parser.Decisions(), c.Decisions);
    EXPECT_EQ(parser.FrameCount(), 0);
    // The replay reads every decision and steps over every token.
    EXPECT_NO_THROW(parser.BuildTree());
    EXPECT_EQ(parser.DecisionCursor(), int32_t(c.Decisions.size()));
    EXPECT_EQ(parser.TokenCursor(), scan.List->Count());
  }
}

// Ident also accepts words such as TYPE and #OPT, yet its failure must not list them.
TEST(nxsqlBaseParserConstructs, IdentNamesOnlyTheIdentifierKind) {
  auto scan = ScanSql(u"TABLE");
  TProbeParser parser(scan.List.get());
  parser.Start = [](TProbeParser& p) { return p.Ident() && End(p); };
  EXPECT_FALSE(parser.Recognize());
  EXPECT_EQ(parser.GetExpectedTokensText(), "<identifier>");
}

TEST(nxsqlBaseParserConstructs, ReplayOutOfStepIsRefused) {
  auto scan = ScanSql(u"1 1");
  TProbeParser parser(scan.List.get());
  // The builder stops after one pass: decisions and tokens are left over.
  parser.Start = [](TProbeParser& p) {
    // Recognition recorded 1 1 0. This replay reads just the first 1 and leaves 1 0 and the second
    // integer unread.
    if (p.Building()) return p.Opt([&] { return A(p); });
    return p.Rep([&] { return A(p); }) && End(p);
  };
  ASSERT_TRUE(parser.Recognize());
  EXPECT_EQ(ExceptionText<EnxSqlParserError>([&] { parser.BuildTree(); }),
            "Tree builder out of step with the recognised text");
  // Reading beyond the recorded decisions.
  parser.Start = [](TProbeParser& p) {
    // The recording is still 1 1 0, as only the start rule changed. The repetition uses up all
    // three entries, so the option asks for a fourth.
    return p.Rep([&] { return A(p); }) && p.Opt([&] { return A(p); }) && End(p);
  };
  EXPECT_EQ(ExceptionText<EnxSqlParserError>([&] { parser.BuildTree(); }),
            "Invalid decision index");
}

// A remembered outcome is read where it was recorded until the parse goes
// back over that place; it is copied out before anything is written there.
TEST(nxsqlBaseParserConstructs, AReplayedOutcomeKeepsItsDecisionsWhenTheirPlaceIsWrittenOver) {
  // On 's' 1 this records alternative 1 and a present option, hence 1 1. Both branches reach it at
  // the first token because absentB consumes nothing, so the second can reuse the outcome.
  const auto remembered = [](TProbeParser& p) {
    return p.Rule(7, [&] {
      return p.Alt([&] { return A(p); }, [&] { return C(p); }) && p.Opt([&] { return A(p); });
    });
  };
  const auto absentB = [](TProbeParser& p) { return p.Opt([&] { return B(p); }); };
  auto scan = ScanSql(u"'s' 1 -");
  TProbeParser parser(scan.List.get());
  // The first branch records the rule's decisions (1 1) at 2..3 and fails
  // on '-'; the second writes 1 0 0 over 0..2, then replays the rule at 3.
  parser.Start = [&](TProbeParser& p) {
    return p.Alt([&] { return absentB(p) && remembered(p) && p.Tok(tkPlus); },
                 [&] {
                   return absentB(p) && absentB(p) && remembered(p) && p.Tok(tkMinus);
                 }) &&
           End(p);
  };
  ASSERT_TRUE(parser.Recognize());
  // The second branch's extra 0 lands on index 2, where the remembered pair began. Copying the
  // pair after that write would pick up 0 1 instead of 1 1.
  EXPECT_EQ(parser.Decisions(), (std::vector<int32_t>{1, 0, 0, 1, 1}));
  EXPECT_NO_THROW(parser.BuildTree());
  EXPECT_EQ(parser.TokenCursor(), scan.List->Count());
}

TEST(nxsqlBaseParserConstructs, NestedAlternativesStayLinear) {
  // Each level tries its inner rule in three alternatives; without memory
  // of rule outcomes 25 levels cost 3^25 attempts.
  std::function<bool(TProbeParser&, int)> level = [&](TProbeParser& p, int depth) -> bool {
    if (depth == 25) return A(p);
    // The depth serves as the rule number because all levels start at the same token; a shared
    // number would mix up their outcomes.
    return p.Rule(depth, [&] {
      return p.Alt([&] { return level(p, depth + 1) && p.Tok(tkPlus); },
                   [&] { return level(p, depth + 1) && p.Tok(tkMinus); },
                   [&] { return level(p, depth + 1); });
    });
  };
  auto scan = ScanSql(u"1");
  TProbeParser parser(scan.List.get());
  parser.Start = [&](TProbeParser& p) { return level(p, 0) && End(p); };
  ASSERT_TRUE(parser.Recognize());
  // With each inner rule parsed once, a level tests '+' and '-' once each: 50 tests, plus the
  // integer and the end, so about 52 against a bound of 110.
  EXPECT_LT(parser.TokenTestCount(), 4 * 25 + 10);
  EXPECT_EQ(parser.Decisions(), std::vector<int32_t>(25, 2));
  EXPECT_NO_THROW(parser.BuildTree());
  // The failure names every kind tried at the furthest token.
  auto bad = ScanSql(u"1 *");
  TProbeParser failing(bad.List.get());
  failing.Start = parser.Start;
  EXPECT_FALSE(failing.Recognize());
  EXPECT_EQ(failing.GetExpectedTokensText(), "'+', '-' or <eof>");
}

TEST(nxsqlBaseParserFrames, TheLimitAndNoMore) {
  auto scan = ScanSql(u"");
  TProbeParser parser(scan.List.get());
  // One place is left for BeginOption, which shows that rules and options count towards the same
  // limit.
  for (int i = 0; i < TBaseParser::kMaxFrames - 1; ++i) parser.EnterRule();
  parser.BeginOption();
  EXPECT_EQ(parser.FrameCount(), TBaseParser::kMaxFrames);
  EXPECT_EQ(ExceptionText<EnxSqlParseStackOverflow>([&] { parser.EnterRule(); }),
            "Parse stack overflow");
  EXPECT_EQ(ExceptionText<EnxSqlParseStackOverflow>([&] { parser.BeginAlternatives(); }),
            "Parse stack overflow");
  EXPECT_EQ(parser.FrameCount(), TBaseParser::kMaxFrames);
}

TEST(nxsqlBaseParserExpected, RestartAppendAndCap) {
  auto scan = ScanSql(u"1 1");
  TProbeParser parser(scan.List.get());
  EXPECT_EQ(parser.FurthestFailure(), -1);
  parser.EnterRule();
  EXPECT_FALSE(parser.Expect(tkComma));
  EXPECT_FALSE(parser.Expect(tkFROM));
  EXPECT_EQ(parser.FurthestFailure(), 0);
  EXPECT_EQ(parser.ExpectedCount(), 2);
  EXPECT_TRUE(parser.Expect(tkIntegerLiteral));
  // Further right: the list restarts; the same position appends up to 312.
  for (int i = 0; i < 400; ++i) EXPECT_FALSE(parser.Expect(tkComma));
  EXPECT_EQ(parser.FurthestFailure(), 1);
  EXPECT_EQ(parser.ExpectedCount(), 312);
  EXPECT_EQ(parser.GetExpectedKind(311), tkComma);
  EXPECT_EQ(ExceptionText<EnxSqlParserError>([&] { parser.GetExpectedKind(312); }),
            "Invalid failed token index");
  EXPECT_EQ(ExceptionText<EnxSqlParserError>([&] { parser.GetExpectedKind(-1); }),
            "Invalid failed token index");
  // A range test records nothing; an earlier position is ignored.
  EXPECT_FALSE(parser.ExpectRange(tkCOUNT, tkSECOND));
  parser.FailFrame();
  EXPECT_EQ(parser.TokenCursor(), 0);
  // The cursor is back at token 0, before the furthest failure at 1. Recording here would restart
  // the list and lose what was expected further on.
  EXPECT_FALSE(parser.Expect(tkSELECT));
  EXPECT_EQ(parser.FurthestFailure(), 1);
  EXPECT_EQ(parser.ExpectedCount(), 312);
}

// Token names chosen by the test.
class TNamedParser : public TProbeParser {
public:
  using TProbeParser::TProbeParser;
  std::vector<std::u16string> Names;
  // The kind is an unchecked index, so a test may record only kinds below Names.size().
  std::u16string GetTokenName(int32_t kind) const override { return Names[size_t(kind)]; }
};

// One-character names are quoted, ' itself in double quotes, and stand before the longer ones.
// Repeats merge and the order of recording has no effect.
TEST(nxsqlBaseParserExpected, TextOfTheExpectedNames) {
  struct {
    std::vector<std::u16string> Names;
    std::string Text;
  } const cases[] = {
      {{u",", u"<identifier>", u"FROM"}, "',', <identifier> or FROM"},
      {{u"FROM", u",", u"<identifier>"}, "',', <identifier> or FROM"},
      {{u"b", u"'", u"A", u"b", u"<x>"}, "\"'\", 'A', 'b' or <x>"},
      {{u"where", u"SELECT", u"Order"}, "Order, SELECT or where"},
      {{u"FROM"}, "FROM"},
      {{u"FROM", u"FROM"}, "FROM"},
      {{}, ""},
  };
  auto scan = ScanSql(u"1");
  for (const auto& c : cases) {
    TNamedParser parser(scan.List.get());
    parser.Names = c.Names;
    parser.Names.push_back(u"unused");
    for (size_t i = 0; i < c.Names.size(); ++i) parser.RecordExpected(int32_t(i));
    EXPECT_EQ(parser.GetExpectedTokensText(), c.Text);
  }
}

}  // namespace
}  // namespace nx
