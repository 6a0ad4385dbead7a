// Conditions: three-valued AND, OR and NOT (by truth and as a value),
// short-circuiting, the rewrites of Simplify (texts, and a seeded check
// that every step keeps the rows a condition passes), implied relations
// only where rows are filtered, fixed truths, the condition factor, the
// CONTAINS placement messages and the stream form.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "HexFixture.h"
#include "SqlTestConds.h"
#include "SqlTestQueryFixture.h"
#include "nxsqlContext.h"
#include "nxsqlNodeStream.h"

namespace nx::test {
namespace {

// Short names so that expected truths read as in a truth table. The checks of FixedTruth further
// down also use a plain 0, which there means that no truth is fixed, so T must never be 0.
constexpr TnxSqlTruth U = nxSqlTruthUnknown, F = nxSqlTruthFalse, T = nxSqlTruthTrue;

// UNKNOWN has no Boolean of its own, so it is bound as NULL; TRUE and FALSE become the Boolean
// result of comparing with T.
Variant TruthParam(TnxSqlTruth truth) {
  return truth == U ? Variant::Null() : Variant(truth == T);
}

const char* TruthName(TnxSqlTruth truth) {
  return truth == U ? "UNKNOWN" : truth == F ? "FALSE" : "TRUE";
}

// The value a condition gives for its truth.
bool SameAsTruth(const Variant& value, TnxSqlTruth truth) {
  // UNKNOWN is accepted only as NULL. The null test on the next line comes before AsBoolean, so a
  // NULL given for TRUE or FALSE is a mismatch and is never converted.
  if (truth == U) return value.IsNull();
  return !value.IsNull() && value.AsBoolean() == (truth == T);
}

// Host fields a, b, c (nullable Int32) read from the current grid row.
struct THostRow {
  std::array<Variant, 3> Values;
};

// Tells the context which names are host fields. The result is the field's position, which
// ReadGridField later uses as its index into the row, so the order of names here must stay that of
// THostRow::Values. An unknown name gives -1.
int32_t ResolveGridField(void*, std::string_view name, TnxFieldType& type,
                         const TnxLocaleDescriptor*& locale, int32_t& size, int32_t& decimals) {
  static const char* const names[] = {"a", "b", "c"};
  for (int32_t i = 0; i < 3; ++i) {
    if (!nxSqlSameName(name, names[i])) continue;
    type = nxtInt32;
    locale = nullptr;
    size = 4;
    decimals = 0;
    return i;
  }
  return -1;
}

void ReadGridField(void* userData, int32_t index, Variant& value) {
  // The index is not checked: it relies on the resolver giving out only 0 to 2. userData must be
  // the THostRow that was registered together with this reader.
  value = static_cast<THostRow*>(userData)->Values[size_t(index)];
}

// The constructor hands the context the address of Row, so a test changes what the next evaluation
// reads just by writing Row, with no rebinding. Row is declared before Context and is therefore
// destroyed after it, which keeps that address valid for the whole life of the context.
class nxsqlCondExp : public ::testing::Test {
protected:
  nxsqlCondExp() {
    Context.SetHostFieldResolver(&ResolveGridField, nullptr);
    Context.SetHostFieldReader(&ReadGridField, &Row);
  }

  void SetRow(const Variant& a, const Variant& b, const Variant& c) { Row.Values = {a, b, c}; }

  TSqlCondClassesScope Classes;
  THostRow Row;
  TnxSqlContext Context{nullptr, 0.0};
};

// ------------------------------------------------------------ truth tables

TEST_F(nxsqlCondExp, AndOrNotFollowTheThreeValuedTables) {
  const TnxSqlTruth truths[] = {T, F, U};
  const auto andOf = [](TnxSqlTruth a, TnxSqlTruth b) {
    // FALSE is looked for before UNKNOWN because it decides an AND alone: FALSE AND UNKNOWN is
    // FALSE, while TRUE AND UNKNOWN stays UNKNOWN.
    return a == F || b == F ? F : a == U || b == U ? U : T;
  };
  const auto orOf = [](TnxSqlTruth a, TnxSqlTruth b) {
    // The mirror of AND: TRUE decides, so TRUE OR UNKNOWN is TRUE and FALSE OR UNKNOWN is UNKNOWN.
    return a == T || b == T ? T : a == U || b == U ? U : F;
  };
  const auto notOf = [](TnxSqlTruth a) { return a == T ? F : a == F ? T : U; };
  struct TForm {
    const char* Text;
    std::function<TnxSqlTruth(TnxSqlTruth, TnxSqlTruth)> Expected;
  };
  // The third form pins down that NOT takes only the operand next to it: with FALSE and FALSE it
  // gives FALSE, where NOT over the whole AND would give TRUE. The last form adds AND TRUE, which
  // changes no truth, so a parenthesised OR inside a term must still answer as the plain OR.
  const std::vector<TForm> forms = {
      {"? AND ?", andOf},
      {"? OR ?", orOf},
      {"NOT ? AND ?", [&](TnxSqlTruth a, TnxSqlTruth b) { return andOf(notOf(a), b); }},
      {"NOT (? OR ?)", [&](TnxSqlTruth a, TnxSqlTruth b) { return notOf(orOf(a, b)); }},
      {"NOT (? AND ?)", [&](TnxSqlTruth a, TnxSqlTruth b) { return notOf(andOf(a, b)); }},
      {"(? OR ?) AND TRUE", orOf},
  };
  for (const TForm& form : forms) {
    for (TnxSqlTruth a : truths) {
      for (TnxSqlTruth b : truths) {
        SCOPED_TRACE(std::string(form.Text) + " with " + TruthName(a) + ", " + TruthName(b));
        const TCondTree tree = BuildCondition(form.Text);
        tree.Script->SetParam(0, TruthParam(a), 0, nullptr, nxtBoolean);
        tree.Script->SetParam(1, TruthParam(b), 0, nullptr, nxtBoolean);
        const TnxSqlTruth expected = form.Expected(a, b);
        // The truth and the value are asked separately, and both must match the table for each of
        // the nine pairs.
        EXPECT_EQ(tree.Cond().EvaluateTruth(&Context), expected);
        Variant value;
        tree.Cond().GetValue(&Context, value);
        EXPECT_TRUE(SameAsTruth(value, expected)) << VarToStr(value);
      }
    }
  }
}

TEST_F(nxsqlCondExp, AConditionReadAsAValueIsNullWhenUnknown) {
  // NOT (a = 1 OR b = 1) with a NULL and b = 0 is unknown, not TRUE.
  const TCondTree tree = BuildCondition("NOT (? = 1 OR ? = 1)");
  tree.Script->SetParam(0, Variant::Null(), 0, nullptr, nxtInt32);
  tree.Script->SetParam(1, Variant(int32_t(0)), 0, nullptr, nxtInt32);
  EXPECT_EQ(tree.Cond().EvaluateTruth(&Context), U);
  Variant value;
  tree.Cond().GetValue(&Context, value);
  EXPECT_TRUE(value.IsNull()) << VarToStr(value);

  // A parenthesised condition inside an expression: NULL too.
  const TCondTree inner = BuildCondition("(? = 1 OR ? = 1) IS NULL");
  inner.Script->SetParam(0, Variant::Null(), 0, nullptr, nxtInt32);
  inner.Script->SetParam(1, Variant(int32_t(0)), 0, nullptr, nxtInt32);
  // The inner OR is again UNKNOWN and reads as NULL, so IS NULL is TRUE. A FALSE passed up in
  // place of NULL would make it FALSE.
  EXPECT_EQ(inner.Cond().EvaluateTruth(&Context), T);
}

TEST_F(nxsqlCondExp, AndStopsAtTheFirstFalseAndOrAtTheFirstTrue) {
  struct TCase {
    const char* Text;
    TnxSqlTruth Expected;
    int Evaluations;
  };
  // The third member is the number of times the field counted is read. In the last case counted =
  // 2 is FALSE and ends the first term after one read, then the second term reads once more and is
  // TRUE, hence 2. Nothing in the loop clears the counter, so the numbers hold only if each newly
  // built condition starts it at zero.
  for (const TCase& c : std::vector<TCase>{{"counted = 2 AND counted = 1", F, 1},
                                           {"counted = 1 AND counted = 1", T, 2},
                                           {"counted = 1 OR counted = 2", T, 1},
                                           {"counted = 2 OR counted = 1", T, 2},
                                           {"1 = 2 AND counted = 1", F, 0},
                                           {"counted = 2 AND counted = 2 OR counted = 1", T, 2}}) {
    SCOPED_TRACE(c.Text);
    const TCondTree tree = BuildCondition(c.Text);
    EXPECT_EQ(tree.Cond().EvaluateTruth(&Context), c.Expected);
    EXPECT_EQ(CountedEvaluations(), c.Evaluations);
  }
}

TEST_F(nxsqlCondExp, AnEmptyOrIsUnknownAndATermWithoutFactorsTrue) {
  // Without terms the answer is UNKNOWN, so such a condition passes no row, whereas a term without
  // factors is TRUE and holds nothing back. Code that removes terms or factors has to keep these
  // two outcomes apart.
  TnxSqlCondExp empty(nullptr);
  EXPECT_EQ(empty.EvaluateTruth(&Context), U);
  TnxSqlCondTerm term(nullptr);
  EXPECT_EQ(term.EvaluateTruth(&Context), T);
}

TEST_F(nxsqlCondExp, ConstantPartsAreEvaluatedOnce) {
  const TCondTree tree = BuildCondition("counted = 1 AND 1 + 1 = 2");
  // One factor that depends on the row is enough to make the whole condition not constant, even
  // though 1 + 1 = 2 is.
  EXPECT_FALSE(tree.Cond().IsConstant(&Context));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tree.Cond().EvaluateTruth(&Context), T);
  // Three evaluations read counted three times: the row-dependent factor is tested anew each time
  // and is not remembered with the constant one.
  EXPECT_EQ(CountedEvaluations(), 3);
  const TCondTree folded = BuildCondition("1 = 1 OR 2 < 3");
  EXPECT_TRUE(folded.Cond().IsConstant(&Context));
  EXPECT_EQ(folded.Cond().EvaluateTruth(&Context), T);
}

TEST_F(nxsqlCondExp, FixedTruthsAnswerForTheFactorAndTheTerm) {
  const TCondTree tree = BuildCondition("counted = 2 AND counted = 2");
  TnxSqlCondTerm& term = *tree.Cond().GetTerm(0);
  // Both factors are FALSE when tested, since counted is 1. A TRUE from the condition with no
  // counted read can therefore come only from the fixed truths.
  term.GetFactor(0)->SetFixedTrue();
  EXPECT_EQ(term.FixedTruth(), 0);  // the second factor has none
  term.GetFactor(1)->SetFixedTrue();
  EXPECT_EQ(term.FixedTruth(), T);
  EXPECT_EQ(tree.Cond().EvaluateTruth(&Context), T);
  EXPECT_EQ(CountedEvaluations(), 0);
  term.GetFactor(1)->SetFixedFalse();
  // With one factor fixed TRUE and the other FALSE the term reports 0, though evaluating it gives
  // FALSE. A 0 from the term therefore does not mean that its outcome is open.
  EXPECT_EQ(term.FixedTruth(), 0);
  EXPECT_EQ(tree.Cond().EvaluateTruth(&Context), F);
  term.GetFactor(0)->ClearFixedTruth();
  term.GetFactor(1)->ClearFixedTruth();
  EXPECT_EQ(tree.Cond().EvaluateTruth(&Context), F);
  // After clearing, the first factor is read, is FALSE and ends the AND, so the second is not
  // reached and the count goes from 0 to 1.
  EXPECT_EQ(CountedEvaluations(), 1);
}

TEST_F(nxsqlCondExp, LevelsLimitTheFactorsEvaluatedFromALevel) {
  const TCondTree tree = BuildCondition("counted = 2 AND counted = 1");
  TnxSqlCondTerm& term = *tree.Cond().GetTerm(0);
  // No table: every factor at the count of ranges.
  tree.Cond().AssignLevels(&Context, {nullptr, nullptr});
  // Two ranges were passed, so the level given to a factor that belongs to neither is 2, one past
  // the last range index.
  EXPECT_EQ(term.GetFactor(0)->Level, 2);
  term.GetFactor(0)->Level = 0;
  term.GetFactor(1)->Level = 1;
  // Only factors at the given level or later are tested. From level 1 the FALSE factor at level 0
  // is skipped and counted = 1 decides with one read; from level 0 the FALSE one counts again;
  // from level 2 no factor is left, which is TRUE as for an empty term.
  EXPECT_EQ(tree.Cond().EvaluateTruthFromLevel(1, &Context), T);
  EXPECT_EQ(CountedEvaluations(), 1);
  EXPECT_EQ(tree.Cond().EvaluateTruthFromLevel(0, &Context), F);
  EXPECT_EQ(tree.Cond().EvaluateTruthFromLevel(2, &Context), T);
}

// A condition of one predicate answers without its term's loop: the same
// truth, NOT and NULL included, its fixed truth and level honoured.
TEST_F(nxsqlCondExp, AOnePredicateConditionAnswersAsItsTerm) {
  struct TCase {
    const char* Text;
    Variant Param;
    TnxSqlTruth Expected;
  };
  // NOT stands both directly before the comparison and before a parenthesised condition, and a
  // NULL parameter must stay UNKNOWN under it. IS NULL is the case where a NULL parameter gives
  // TRUE.
  const TCase cases[] = {
      {"? = 1", Variant(int32_t(1)), T},
      {"? = 1", Variant(int32_t(2)), F},
      {"? = 1", Variant::Null(), U},
      {"NOT ? = 1", Variant(int32_t(1)), F},
      {"NOT ? = 1", Variant::Null(), U},
      {"NOT (? = 1)", Variant(int32_t(2)), T},
      {"? IS NULL", Variant::Null(), T},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Text) + " with " + VarToStr(c.Param));
    const TCondTree tree = BuildCondition(c.Text);
    tree.Script->SetParam(0, c.Param, 0, nullptr, nxtInt32);
    EXPECT_EQ(tree.Cond().EvaluateTruth(&Context), c.Expected);
    EXPECT_EQ(tree.Cond().EvaluateTruthFromLevel(0, &Context), c.Expected);
  }

  const TCondTree tree = BuildCondition("counted = 2");
  TnxSqlCondFactor& factor = *tree.Cond().GetTerm(0)->GetFactor(0);
  // The level is tested before the predicate: from level 2 this factor is skipped and the answer
  // is TRUE without a read, although counted = 2 is FALSE. From level 1 it is read and gives
  // FALSE.
  factor.Level = 1;
  EXPECT_EQ(tree.Cond().EvaluateTruthFromLevel(2, &Context), T);
  EXPECT_EQ(CountedEvaluations(), 0);
  EXPECT_EQ(tree.Cond().EvaluateTruthFromLevel(1, &Context), F);
  EXPECT_EQ(CountedEvaluations(), 1);
  // Cleared so that the check after the two fixed truths can demand exactly zero reads; the read
  // made from level 1 would otherwise still be in the count.
  CountedEvaluations() = 0;
  factor.SetFixedTrue();
  EXPECT_EQ(tree.Cond().EvaluateTruth(&Context), T);
  factor.SetFixedFalse();
  EXPECT_EQ(tree.Cond().EvaluateTruth(&Context), F);
  EXPECT_EQ(CountedEvaluations(), 0);
  factor.ClearFixedTruth();
  EXPECT_EQ(tree.Cond().EvaluateTruth(&Context), F);
  EXPECT_EQ(CountedEvaluations(), 1);
}

TEST_F(nxsqlCondExp, PrepareFixesOnlyADecidedRowIndependentFactor) {
  const TCondTree tree = BuildCondition("? = 1 AND ? = 1 AND counted = 1");
  tree.Script->SetParam(0, Variant(int32_t(1)), 0, nullptr, nxtInt32);
  tree.Script->SetParam(1, Variant::Null(), 0, nullptr, nxtInt32);
  TnxSqlCondTerm& term = *tree.Cond().GetTerm(0);
  // Each factor is prepared by itself. With the parameters 1 and NULL the first comparison is TRUE
  // and gets fixed, the second is UNKNOWN and is left open, and the third depends on the counted
  // field, so its truth at this moment must not be kept for later rows.
  for (int32_t i = 0; i < 3; ++i) term.GetFactor(i)->Prepare(&Context);
  EXPECT_EQ(term.GetFactor(0)->FixedTruth(), T);
  EXPECT_EQ(term.GetFactor(1)->FixedTruth(), 0);  // unknown stays evaluated
  EXPECT_EQ(term.GetFactor(2)->FixedTruth(), 0);
}

// ------------------------------------------------------------- simplify

TEST_F(nxsqlCondExp, SimplifyRewritesAsThePlannerNeeds) {
  struct TCase {
    const char* Before;
    const char* After;
    bool Filtering;
  };
  // The texts are compared exactly, including the spacing of the text writer, such as two blanks
  // before a literal in BETWEEN. A rewrite must fit the OR of ANDs: x BETWEEN 1 AND 5 splits into
  // two factors of one term, but its negation would need an OR and stays whole. Relations are
  // derived only with the last member true: for a.x = 1 and b.y NULL, the added a.x = 5 turns
  // UNKNOWN into FALSE, which is the same to a filter but not to a reader of the value.
  const std::vector<TCase> cases = {
      {"NOT (NOT x = 1)", "x = 1", false},
      {"NOT x = 1", "x <> 1", false},
      {"NOT x <= 1 AND NOT x > 2", "x > 1 AND x <= 2", false},
      {"x = NULL AND NOT y = NULL", "x =NULL AND NOT y =NULL", false},
      {"x BETWEEN 1 AND 5", "x >= 1 AND x <= 5", false},
      {"NOT x NOT BETWEEN 1 AND 5", "x >= 1 AND x <= 5", false},
      {"NOT x BETWEEN 1 AND 5", "NOT x BETWEEN  1 AND  5", false},
      {"x NOT BETWEEN 1 AND 5", "x NOT BETWEEN  1 AND  5", false},
      {"x BETWEEN NULL AND 5", "x BETWEEN NULL AND  5", false},
      {"(a = 1 OR b = 2) AND d = 3", "a = 1 AND d = 3 OR b = 2 AND d = 3", false},
      {"NOT (a = 1 OR b = 2) AND d = 3", "NOT ( a = 1 OR b = 2) AND d = 3", false},
      {"(a = 1 AND b = 2) AND c = 3", "a = 1 AND c = 3 AND b = 2", false},
      {"(a = 1 AND b = 2)", "a = 1 AND b = 2", false},
      {"a = 1 OR a = 1 AND b = 2", "a = 1", false},
      {"a = 1 AND b = 2 AND a = 1", "a = 1 AND b = 2", false},
      {"a = 1 OR b = 2 OR a = 1", "a = 1 OR b = 2", false},
      {"a.x = b.y AND b.y = 5", "a.x = b.y AND b.y = 5 AND a.x = 5", true},
      {"a.x = b.y AND b.y = 5", "a.x = b.y AND b.y = 5", false},
      {"a.x = b.y AND b.y < 5 AND b.y = c.z",
       "a.x = b.y AND b.y < 5 AND b.y = c.z AND a.x < 5 AND a.x = c.z AND c.z = a.x AND c.z < 5",
       true},
      {"NOT a.x = b.y AND b.y = 5", "a.x <> b.y AND b.y = 5", true},
      {"NOT (a.x = b.y AND b.y = 5)", "NOT ( a.x = b.y AND b.y = 5)", true},
      {"(a.x = b.y AND b.y = 5) IS TRUE", "( a.x = b.y AND b.y = 5) IS TRUE", true},
      {"-(-x) + 1 = 0", "x +  1 = 0", false},
      {"-(x) * 2 = 0", "-  x *  2 = 0", false},
      // A step goes on from the item it changed last: every item is still
      // reached, nested parentheses and later items included.
      {"x IN ((1), ((2)), 3, (4))", "x IN ( 1,  2,  3,  4)", false},
      {"x BETWEEN 1 AND 5 AND (y) BETWEEN (2) AND 6",
       "x >= 1 AND x <= 5 AND y >= 2 AND y <= 6", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Before);
    const TCondTree tree = BuildCondition(c.Before);
    // Set before simplifying, because it decides whether implied relations may be added at all.
    tree.Cond().SetFiltersRows(c.Filtering);
    SimplifyFully(tree.Cond());
    EXPECT_EQ(CondText(tree.Cond()), c.After);
  }
}

TEST_F(nxsqlCondExp, MoreThanThirtyTermsAreLeftAlone) {
  // The two counts lie on either side of the limit. The text starts with one term and the loop
  // adds terms - 1 more, so the condition has exactly 30 or 31.
  for (int terms : {30, 31}) {
    std::string text = "(x = 1 OR y = 2) AND z = 3";
    // Taking i % 3 repeats x = 0, x = 1 and x = 2, so the long condition has duplicate terms as
    // well as an OR to multiply out. With 31 terms neither is touched.
    for (int i = 1; i < terms; ++i) text += " OR x = " + std::to_string(i % 3);
    const TCondTree tree = BuildCondition(text);
    const std::string before = CondText(tree.Cond());
    // A single step is enough here: it must report a change for 30 terms, and for 31 report none
    // and leave the text as it was.
    const bool changed = tree.Cond().Simplify();
    EXPECT_EQ(changed, terms <= 30) << terms;
    if (terms > 30) {
      EXPECT_EQ(CondText(tree.Cond()), before);
    }
  }
}

// Duplicates and implied relations compare every pair of a term's factors
// on every step: a longer term keeps them, as a long condition keeps its
// terms.
TEST_F(nxsqlCondExp, TermsOfMoreThanSixtyFourFactorsKeepDuplicatesAndDeriveNothing) {
  for (int factors : {64, 65}) {
    SCOPED_TRACE(factors);
    // These are three factors, the third a duplicate of the first, and the loop starts at 3 so
    // that the term ends up with exactly 64 or 65. The added c.z <> i are all different and no
    // equality links c.z to another column, so they neither disappear as duplicates nor lead to
    // new relations.
    std::string text = "a.x = b.y AND b.y = 5 AND a.x = b.y";
    for (int i = 3; i < factors; ++i) text += " AND c.z <> " + std::to_string(i);
    const TCondTree tree = BuildCondition(text);
    tree.Cond().SetFiltersRows(true);
    SimplifyFully(tree.Cond());
    const std::string after = CondText(tree.Cond());
    // The original first three factors must still open the text. Once the duplicate is dropped,
    // b.y = 5 is followed by c.z <> 3 instead and the search no longer finds them at position 0.
    const bool duplicateKept = after.find("a.x = b.y AND b.y = 5 AND a.x = b.y") == 0;
    const bool derived = after.find("a.x = 5") != std::string::npos;
    EXPECT_EQ(duplicateKept, factors > 64) << after;
    EXPECT_EQ(derived, factors <= 64) << after;
  }
}

// Refuses tables whose name is in the list.
class TRefuseTables final : public InxSqlDerivationPolicy {
public:
  std::vector<std::string> Tables;
  bool RefusesDerivation(std::string_view tableName) override {
    for (const std::string& t : Tables)
      if (nxSqlSameName(t, tableName)) return true;
    return false;
  }
};

TEST_F(nxsqlCondExp, TheNoDerivationPolicyKeepsRelationsOffATable) {
  // Declared before the tree, because the tree's condition is given its address; it is destroyed
  // after the tree.
  TRefuseTables policy;
  policy.Tables = {"A"};
  const TCondTree tree = BuildCondition("a.x = b.y AND b.y = 5 AND b.y = c.z");
  tree.Cond().SetFiltersRows(true, &policy);
  SimplifyFully(tree.Cond());
  // Without the policy a.x = 5 and the relations between a.x and c.z would be added too. The
  // refusal is for the table that would receive the relation: b.y = c.z and b.y = 5 still give c.z
  // = 5. The policy names the table A and the text a, so names must match without regard to case.
  EXPECT_EQ(CondText(tree.Cond()), "a.x = b.y AND b.y = 5 AND b.y = c.z AND c.z = 5");
}

// A term of one factor is skipped before its relations are collected;
// the second factor that makes a derivation possible may come from an
// unwrapped parenthesis, after the term's first look.
TEST_F(nxsqlCondExp, ImpliedRelationsNeedTwoFactorsOfOneTerm) {
  // In the OR case a row may pass through either term alone, so a.x = b.y and b.y = 5 need not
  // hold together and nothing may be derived from the pair.
  const struct {
    const char* Before;
    const char* After;
  } cases[] = {
      {"a.x = b.y", "a.x = b.y"},
      {"a.x = 5", "a.x = 5"},
      {"5 = a.x", "5 = a.x"},
      {"a.x = b.y OR b.y = 5", "a.x = b.y OR b.y = 5"},
      {"a.x = b.y AND b.y = 5", "a.x = b.y AND b.y = 5 AND a.x = 5"},
      {"(a.x = b.y AND b.y = 5)", "a.x = b.y AND b.y = 5 AND a.x = 5"},
      {"(a.x = b.y) AND b.y < 5", "a.x = b.y AND b.y < 5 AND a.x < 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Before);
    const TCondTree tree = BuildCondition(c.Before);
    tree.Cond().SetFiltersRows(true);
    SimplifyFully(tree.Cond());
    EXPECT_EQ(CondText(tree.Cond()), c.After);
  }
}

// The rows of a three-column grid where a condition is TRUE, and its
// truth on each row.
std::vector<TnxSqlTruth> TruthsOverGrid(TnxSqlCondExp& cond, TnxSqlContext& context,
                                         THostRow& row) {
  // Four values in each of three columns give 64 rows, with a changing slowest and c fastest. A
  // row number in a failure message can be decoded from that: row 35 is 2 * 16 + 0 * 4 + 3, so a
  // is 1, b is NULL and c is 2.
  static const Variant values[] = {Variant::Null(), Variant(int32_t(0)), Variant(int32_t(1)),
                                   Variant(int32_t(2))};
  std::vector<TnxSqlTruth> truths;
  for (const Variant& a : values)
    for (const Variant& b : values)
      for (const Variant& c : values) {
        // The condition sees these values only if row is the object that the context's field
        // reader was registered with. After the call it is left at the last grid row, 2, 2, 2.
        row.Values = {a, b, c};
        truths.push_back(cond.EvaluateTruth(&context));
      }
  return truths;
}

// Builds condition text by recursion: a condition is an OR of terms, a term an AND of factors, and
// a factor may be a parenthesised condition one level less deep. Depth bounds only the nesting;
// the length of each OR and AND is left to chance, on average one and a half terms and two
// factors.
class TRandomCondition {
public:
  explicit TRandomCondition(uint32_t seed) : FRandom(seed) {}

  std::string Condition(int depth) {
    std::string text = Term(depth);
    while (Pick(3) == 0) text += " OR " + Term(depth);
    return text;
  }

private:
  // Gives 0 to n - 1. The remainder is taken unsigned, so the result cannot be negative, and n
  // must be greater than zero.
  int Pick(int n) { return int(FRandom() % uint32_t(n)); }
  std::string Column() { return std::string(1, char('a' + Pick(3))); }
  // The numbers are 0 to 2, the same as in the grid, so that comparisons come out both ways over
  // its rows. One pick in six is NULL.
  std::string Value() { return Pick(6) == 0 ? "NULL" : std::to_string(Pick(3)); }
  std::string Operand() { return Pick(2) == 0 ? Column() : Value(); }

  std::string Term(int depth) {
    std::string text = Factor(depth);
    while (Pick(2) == 0) text += " AND " + Factor(depth);
    return text;
  }

  std::string Factor(int depth) {
    std::string text = Pick(4) == 0 ? "NOT " : "";
    // Depth is tested first, so at depth 0 no further parenthesis can open and the recursion ends.
    if (depth > 0 && Pick(3) == 0) return text + "(" + Condition(depth - 1) + ")";
    static const char* const ops[] = {"=", "<>", "<", "<=", ">", ">="};
    // Three of the five outcomes fall to the default, a plain comparison. BETWEEN takes its bounds
    // from Operand and so may get a NULL literal, which the comparison has to avoid.
    switch (Pick(5)) {
      case 0: return text + Column() + (Pick(2) ? " NOT" : "") + " BETWEEN " + Operand() +
                     " AND " + Operand();
      case 1: return text + Column() + " IS" + (Pick(2) ? " NOT" : "") + " NULL";
      default: {
        // The parser refuses a NULL literal in a comparison.
        std::string right = Pick(2) == 0 ? Column() : std::to_string(Pick(3));
        return text + Column() + " " + ops[Pick(6)] + " " + right;
      }
    }
  }

  std::mt19937 FRandom;
};

TEST_F(nxsqlCondExp, EverySimplifyStepKeepsTheRowsAConditionPasses) {
  const uint32_t seed = Seed();
  // The seed goes into each failure message, because the failing text alone does not tell which
  // run produced it.
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  TRandomCondition random(seed);
  // Setting NX_LONG to anything, even to nothing, selects the long run.
  const int conditions = std::getenv("NX_LONG") ? 4000 : 150;
  for (int n = 0; n < conditions; ++n) {
    const std::string text = random.Condition(3);
    SCOPED_TRACE(text);
    // Each mode starts from a newly parsed tree, since Simplify changes the tree in place and the
    // first mode would leave nothing for the second to do.
    for (bool filtering : {false, true}) {
      const TCondTree tree = BuildCondition(text);
      TnxSqlCondExp& cond = tree.Cond();
      cond.SetFiltersRows(filtering);
      // Taken once from the unsimplified condition. Each later step is compared with this and not
      // with the step before it, so small deviations cannot add up unnoticed.
      const std::vector<TnxSqlTruth> before = TruthsOverGrid(cond, Context, Row);
      // The limit ends the loop when two rewrites keep undoing each other. In that case Simplify
      // still reports a change afterwards, and the assertion after the loop fails instead of the
      // test running forever.
      for (int step = 0; step < 200 && cond.Simplify(); ++step) {
        SCOPED_TRACE("after " + CondText(cond));
        const std::vector<TnxSqlTruth> after = TruthsOverGrid(cond, Context, Row);
        for (size_t r = 0; r < before.size(); ++r) {
          // Where rows are filtered only TRUE counts; elsewhere all three.
          if (filtering)
            ASSERT_EQ(after[r] == T, before[r] == T) << "row " << r;
          else
            ASSERT_EQ(after[r], before[r]) << "row " << r;
        }
      }
      ASSERT_FALSE(cond.Simplify()) << "Simplify does not settle";
    }
  }
}

TEST_F(nxsqlCondExp, FactoringNeverTestsARowMoreThanTheTextWould) {
  // "counted" is 1: "counted = 2" is a FALSE that counts its tests.
  for (const char* text : {"a = 1 AND (counted = 1 OR counted = 2)",
                           "a = 1 AND (b = 1 OR counted = 2) AND counted = 1",
                           "(a = 1 OR b = 1) AND counted = 2",
                           "(a = 1 OR b = 1) AND counted = 1 AND c = 1",
                           "counted = 1 AND (a = 1 OR b IS NULL) AND (b = 2 OR c = 0)"}) {
    SCOPED_TRACE(text);
    const TCondTree plain = BuildCondition(text);
    const std::vector<TnxSqlTruth> truths = TruthsOverGrid(plain.Cond(), Context, Row);
    // Read before the second condition is built, so that it holds just the tests made over the
    // grid by the text as written.
    const int tests = CountedEvaluations();
    const TCondTree factored = BuildCondition(text);
    SimplifyFully(factored.Cond());
    // More than one term shows that the OR was really multiplied out; otherwise the comparison of
    // counts would say nothing about factoring.
    ASSERT_GT(factored.Cond().GetTermCount(), 1) << CondText(factored.Cond());
    // Cleared after simplifying, so that only the evaluations over the grid are counted.
    CountedEvaluations() = 0;
    EXPECT_EQ(TruthsOverGrid(factored.Cond(), Context, Row), truths);
    // Multiplying out copies factors. (a = 1 OR b = 1) AND counted = 2 becomes two terms that both
    // hold counted = 2. On a row with a and b both 1, testing each term by itself would read
    // counted twice where the text reads it once, so the answer for a copy has to be shared
    // between terms.
    EXPECT_LE(CountedEvaluations(), tests) << CondText(factored.Cond());
  }
  // A copy fixed by a key range answers only for its own term.
  const TCondTree tree = BuildCondition("(a = 1 OR b = 1) AND c = 1");
  SimplifyFully(tree.Cond());
  ASSERT_EQ(CondText(tree.Cond()), "a = 1 AND c = 1 OR b = 1 AND c = 1");
  // With a = 0 the first term is FALSE, and in the second b = 1 is TRUE, so only its copy of c = 1
  // holds the row back. Fixing that copy TRUE must let the row through even though c is 0 and the
  // same test in the first term would fail.
  SetRow(Variant(int32_t(0)), Variant(int32_t(1)), Variant(int32_t(0)));
  EXPECT_EQ(tree.Cond().EvaluateTruth(&Context), F);
  tree.Cond().GetTerm(1)->GetFactor(1)->SetFixedTrue();
  EXPECT_EQ(tree.Cond().EvaluateTruth(&Context), T);
  tree.Cond().GetTerm(1)->GetFactor(1)->ClearFixedTruth();
  EXPECT_EQ(tree.Cond().EvaluateTruth(&Context), F);
}

TEST_F(nxsqlCondExp, AFactoredConditionFollowsChangesToItsFactors) {
  // Each change, made after rows were answered, is answered as the terms
  // themselves answer it: a shared copy that stops being shared is tested
  // in its own term.
  using TChange = std::function<void(TnxSqlCondExp&)>;
  // The changes are made to a = 1 AND c = 1 OR b = 1 AND c = 1. Factor 1 of either term is thus a
  // copy of c = 1, and factor 0 belongs to its term alone.
  const std::vector<std::pair<const char*, TChange>> changes = {
      {"copy negated", [](TnxSqlCondExp& c) { c.GetTerm(1)->GetFactor(1)->Negated = true; }},
      {"copy removed",
       [](TnxSqlCondExp& c) { c.GetTerm(0)->RemoveFactor(c.GetTerm(0)->GetFactor(1)); }},
      {"copy fixed", [](TnxSqlCondExp& c) { c.GetTerm(0)->GetFactor(1)->SetFixedFalse(); }},
      {"copy on a later level", [](TnxSqlCondExp& c) { c.GetTerm(1)->GetFactor(1)->Level = 1; }},
      {"copy's predicate replaced",
       [](TnxSqlCondExp& c) {
         // Clone gives back a general node, so its pointer is released, cast to the predicate type
         // and at once owned again by the new unique_ptr. The clone gets the receiving factor as
         // its parent, not the one it was copied from.
         TnxSqlCondFactor& copy = *c.GetTerm(1)->GetFactor(1);
         copy.SetPredicate(std::unique_ptr<TnxSqlCP>(static_cast<TnxSqlCP*>(
             c.GetTerm(1)->GetFactor(0)->Predicate->Clone(&copy).release())));
       }},
      {"copy's predicate set directly",
       [](TnxSqlCondExp& c) {
         // The same replacement as in the case before, but written straight into the member, so
         // SetPredicate gets no chance to take note of it.
         TnxSqlCondFactor& copy = *c.GetTerm(1)->GetFactor(1);
         copy.Predicate.reset(static_cast<TnxSqlCP*>(
             c.GetTerm(1)->GetFactor(0)->Predicate->Clone(&copy).release()));
       }},
      {"copy fixed, then set free",
       [](TnxSqlCondExp& c) {
         // The negation is written while the fixed FALSE hides it. When the factor is set free
         // again it has to answer as NOT c = 1, not as the c = 1 it was before it was fixed.
         c.GetTerm(1)->GetFactor(1)->SetFixedFalse();
         c.GetTerm(1)->GetFactor(1)->Negated = true;
         c.GetTerm(1)->GetFactor(1)->ClearFixedTruth();
       }},
      {"factor added to one term",
       [](TnxSqlCondExp& c) {
         TnxSqlCondTerm& term = *c.GetTerm(0);
         term.AddFactor(std::unique_ptr<TnxSqlCondFactor>(
             static_cast<TnxSqlCondFactor*>(c.GetTerm(1)->GetFactor(0)->Clone(&term).release())));
       }}};
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    const TCondTree tree = BuildCondition("(a = 1 OR b = 1) AND c = 1");
    SimplifyFully(tree.Cond());
    ASSERT_EQ(CondText(tree.Cond()), "a = 1 AND c = 1 OR b = 1 AND c = 1");
    // Rows are answered before the change on purpose: whatever the condition keeps from evaluating
    // is then in place and would show as a wrong answer if the change did not reach it.
    TruthsOverGrid(tree.Cond(), Context, Row);
    change(tree.Cond());
    // INT32_MIN only selects EvaluateTruth, which has no level; 1 goes through
    // EvaluateTruthFromLevel. Both ways have to follow the change.
    for (const int32_t level : {INT32_MIN, 1}) {
      std::vector<TnxSqlTruth> expected;
      std::vector<TnxSqlTruth> got;
      for (int r = 0; r < 64; ++r) {
        const Variant values[] = {Variant::Null(), Variant(int32_t(0)), Variant(int32_t(1)),
                                  Variant(int32_t(2))};
        // Splits r into three digits to base four in the row order of TruthsOverGrid: r = 35 gives
        // positions 2, 0 and 3, which are 1, NULL and 2.
        SetRow(values[r / 16], values[r / 4 % 4], values[r % 4]);
        TnxSqlTruth any = F;
        for (int t = 0; t < tree.Cond().GetTermCount(); ++t) {
          TnxSqlCondTerm& term = *tree.Cond().GetTerm(t);
          const TnxSqlTruth truth = level == INT32_MIN ? term.EvaluateTruth(&Context)
                                                       : term.EvaluateTruthFromLevel(level, &Context);
          // An OR over the terms, started from FALSE: TRUE stays once reached, UNKNOWN replaces
          // FALSE, and a FALSE term leaves the result so far alone.
          any = truth == T || any == T ? T : truth == U ? U : any;
        }
        expected.push_back(any);
        got.push_back(level == INT32_MIN ? tree.Cond().EvaluateTruth(&Context)
                                         : tree.Cond().EvaluateTruthFromLevel(level, &Context));
      }
      EXPECT_EQ(got, expected) << "from level " << level;
    }
  }
}

// Each grid row's truth as the condition's terms give it, ORed, and as
// the condition gives it, from Level (INT32_MIN: all levels).
struct TTermwiseTruths {
  std::vector<TnxSqlTruth> ByTerms, ByCondition;
};

TTermwiseTruths TruthsByTermsOverGrid(TnxSqlCondExp& cond, TnxSqlContext& context,
                                      THostRow& row, int32_t level) {
  static const Variant values[] = {Variant::Null(), Variant(int32_t(0)), Variant(int32_t(1)),
                                   Variant(int32_t(2))};
  TTermwiseTruths truths;
  for (int r = 0; r < 64; ++r) {
    row.Values = {values[r / 16], values[r / 4 % 4], values[r % 4]};
    TnxSqlTruth any = F;
    for (int t = 0; t < cond.GetTermCount(); ++t) {
      TnxSqlCondTerm& term = *cond.GetTerm(t);
      const TnxSqlTruth truth = level == INT32_MIN ? term.EvaluateTruth(&context)
                                                   : term.EvaluateTruthFromLevel(level, &context);
      // Only a FALSE result may be raised to UNKNOWN. Without the check of any, a TRUE from an
      // earlier term would be lowered by a later UNKNOWN one.
      if (truth == T || (truth == U && any == F)) any = truth;
    }
    truths.ByTerms.push_back(any);
    // Asked on the same row right after its terms, so the two lists can be compared position by
    // position.
    truths.ByCondition.push_back(level == INT32_MIN ? cond.EvaluateTruth(&context)
                                                    : cond.EvaluateTruthFromLevel(level, &context));
  }
  return truths;
}

TEST_F(nxsqlCondExp, AConditionFollowsDirectWritesToFactorsItTestsAlone) {
  // Written after rows were answered, without a method that counts a
  // change: a factored condition's factors of one term only, and the
  // factor of a one-predicate condition.
  using TChange = std::function<void(TnxSqlCondExp&)>;
  // Writes the clone directly into the member with the receiving factor as its parent, going past
  // SetPredicate.
  const auto copyPredicate = [](TnxSqlCondFactor& to, const TnxSqlCondFactor& from) {
    to.Predicate.reset(static_cast<TnxSqlCP*>(from.Predicate->Clone(&to).release()));
  };
  // Copies keep pointing into the text they were read from: it outlives them.
  const TCondTree donor = BuildCondition("b >= 1 AND b = 2");
  // Factor 0 is b >= 1 and factor 1 is b = 2. The cases take one of them or the whole term, always
  // as a clone, so the donor stays unchanged from case to case.
  TnxSqlCondTerm& donorTerm = *donor.Cond().GetTerm(0);
  struct TCase {
    const char* Name;
    const char* Text;
    TChange Change;
  };
  const TCase cases[] = {
      {"own factor negated", "(a = 1 OR b = 1) AND c = 1",
       [](TnxSqlCondExp& c) { c.GetTerm(0)->GetFactor(0)->Negated = true; }},
      {"own factor on a later level", "(a = 1 OR b = 1) AND c = 1",
       [](TnxSqlCondExp& c) { c.GetTerm(1)->GetFactor(0)->Level = 1; }},
      {"own factor made a copy of the other term's", "(a = 1 OR b = 1) AND c = 1",
       [&](TnxSqlCondExp& c) {
         // Both terms now read a = 1 AND c = 1, so the condition no longer depends on b. An answer
         // still based on b = 1 differs on rows such as a = 0, b = 1, c = 1.
         copyPredicate(*c.GetTerm(1)->GetFactor(0), *c.GetTerm(0)->GetFactor(0));
       }},
      {"own factors swapped in meaning, then one negated", "(a = 1 OR b = 2) AND c = 1",
       [&](TnxSqlCondExp& c) {
         // The first term now tests b = 2 and the second NOT b = 2, both with c = 1. With c = 1
         // each b that is not NULL passes through one of them, and a NULL gives UNKNOWN in both.
         copyPredicate(*c.GetTerm(0)->GetFactor(0), *c.GetTerm(1)->GetFactor(0));
         c.GetTerm(1)->GetFactor(0)->Negated = true;
       }},
      {"sole factor negated", "a = 1",
       [](TnxSqlCondExp& c) { c.GetTerm(0)->GetFactor(0)->Negated = true; }},
      {"sole factor's predicate set directly", "a = 1",
       [&](TnxSqlCondExp& c) {
         copyPredicate(*c.GetTerm(0)->GetFactor(0), *donorTerm.GetFactor(0));
       }},
      {"sole factor fixed", "a = 1",
       [](TnxSqlCondExp& c) { c.GetTerm(0)->GetFactor(0)->SetFixedFalse(); }},
      {"sole factor joined by another", "a = 1",
       [&](TnxSqlCondExp& c) {
         // The condition becomes a = 1 AND b = 2. It no longer has a single predicate, so a direct
         // answer from that one factor would pass a = 1 with b = 0.
         TnxSqlCondTerm& term = *c.GetTerm(0);
         term.AddFactor(std::unique_ptr<TnxSqlCondFactor>(
             static_cast<TnxSqlCondFactor*>(donorTerm.GetFactor(1)->Clone(&term).release())));
       }},
      {"sole factor's term joined by another term", "a = 1",
       [&](TnxSqlCondExp& c) {
         // The condition becomes a = 1 OR b >= 1 AND b = 2, so a row with a = 0 and b = 2 has to
         // pass through the new term.
         c.AddTerm(std::unique_ptr<TnxSqlCondTerm>(
             static_cast<TnxSqlCondTerm*>(donorTerm.Clone(&c).release())));
       }},
      {"binding reset", "a = 1 OR a IS NULL",
       [](TnxSqlCondExp& c) { c.ResetBinding(); }},
      {"sole factor's binding reset", "NOT a = 1", [](TnxSqlCondExp& c) { c.ResetBinding(); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TCondTree tree = BuildCondition(c.Text);
    SimplifyFully(tree.Cond());
    // Answers rows before the change, so that anything kept from evaluation exists when the
    // factors are written to.
    TruthsOverGrid(tree.Cond(), Context, Row);
    c.Change(tree.Cond());
    for (const int32_t level : {INT32_MIN, 1}) {
      const TTermwiseTruths truths = TruthsByTermsOverGrid(tree.Cond(), Context, Row, level);
      EXPECT_EQ(truths.ByCondition, truths.ByTerms) << "from level " << level;
    }
  }
}

TEST_F(nxsqlCondExp, ImpliedRelationsStayOutOfNegatedConditions) {
  // NOT (a = b AND b = 5) holds for a = 3, b NULL only as unknown.
  const TCondTree tree = BuildCondition("NOT (a = b AND b = 2)");
  tree.Cond().SetFiltersRows(true);
  // With a = 1 and b NULL both comparisons are UNKNOWN, and so is the negated AND. If a = 2 were
  // derived inside the parentheses it would be FALSE here, the AND would become FALSE and the NOT
  // TRUE, and a row that must not pass would pass.
  SetRow(Variant(int32_t(1)), Variant::Null(), Variant::Null());
  EXPECT_EQ(tree.Cond().EvaluateTruth(&Context), U);
  SimplifyFully(tree.Cond());
  EXPECT_EQ(tree.Cond().EvaluateTruth(&Context), U);
}

// ------------------------------------------------------------- questions

TEST_F(nxsqlCondExp, TypesSizesAndColumnNames) {
  const TCondTree two = BuildCondition("1 = 1 OR 2 = 2");
  // An OR of several terms is named COND, while a condition of one plain predicate takes that
  // predicate's own name, as BETWEEN and LIT show below.
  EXPECT_EQ(two.Cond().GetColumnName(false), "COND");
  EXPECT_EQ(two.Cond().GetSize(&Context), 1);
  const TCondTree between = BuildCondition("1 BETWEEN 0 AND 2");
  EXPECT_EQ(between.Cond().GetColumnName(false), "BETWEEN");
  EXPECT_EQ(between.Cond().GetFieldType(&Context), nxtBoolean);
  // A condition of a single value without NOT is just that value: it keeps the string type, is not
  // truth-valued, and GetValue hands out the text itself, not a Boolean.
  const TCondTree bare = BuildCondition("'abc'");
  EXPECT_EQ(bare.Cond().GetColumnName(false), "LIT");
  EXPECT_EQ(bare.Cond().GetFieldType(&Context), nxtNullString);
  EXPECT_FALSE(bare.Cond().IsTruthValued(&Context));
  Variant value;
  bare.Cond().GetValue(&Context, value);
  EXPECT_EQ(value.AsString(), "abc");
  // OR of a non-Boolean operand; NOT of one is Boolean.
  const TCondTree mixed = BuildCondition("'abc' OR 1 = 1");
  EXPECT_EQ(ErrorText([&] { mixed.Cond().GetFieldType(&Context); }),
            "Error in statement: Type mismatch");
  EXPECT_EQ(ErrorText([&] { two.Cond().CheckResultType(&Context, nxtInt32); }),
            "Error in statement: Type mismatch");
  // NOT makes the result Boolean whatever its operand is, so asking for an Int32 result is refused
  // as a type mismatch.
  const TCondTree negated = BuildCondition("NOT 'abc'");
  EXPECT_EQ(negated.Cond().GetFieldType(&Context), nxtBoolean);
  EXPECT_EQ(ErrorText([&] { negated.Cond().CheckResultType(&Context, nxtInt32); }),
            "Error in statement: Type mismatch");
}

TEST_F(nxsqlCondExp, RemoveFactorAndSingleTermQuestions) {
  const TCondTree tree = BuildCondition("t.a = s.b AND NOT t.c = s.d AND x = 1");
  TnxSqlCondTerm& term = *tree.Cond().GetTerm(0);
  std::string other;
  // Looks for an equality with column b of table s and returns the column on its other side. The
  // table is given as S, so its case does not matter.
  EXPECT_TRUE(tree.Cond().FindColumnEquality("S", "b", other));
  EXPECT_EQ(other, "a");
  EXPECT_FALSE(tree.Cond().FindColumnEquality("s", "d", other));  // negated
  EXPECT_TRUE(term.GetFactor(0)->IsSelfCorrelatedEquality("t"));
  EXPECT_FALSE(term.GetFactor(1)->IsSelfCorrelatedEquality("t"));
  // With s.b NULL the equality t.a = s.b cannot be TRUE, so it rejects such rows. NOT s.b < 1 does
  // so as well, since NOT leaves UNKNOWN as it is. x = 1 does not mention t, and s.b = NULL is not
  // counted as rejecting.
  EXPECT_TRUE(term.GetFactor(0)->RejectsNullsOf("s"));
  EXPECT_FALSE(term.GetFactor(2)->RejectsNullsOf("t"));
  EXPECT_FALSE(BuildCondition("s.b = NULL").Cond().GetTerm(0)->GetFactor(0)->RejectsNullsOf("s"));
  EXPECT_TRUE(BuildCondition("NOT s.b < 1").Cond().GetTerm(0)->GetFactor(0)->RejectsNullsOf("S"));
  TnxSqlCondFactor* factor = nullptr;
  TnxSqlInSubqueryLink link;
  EXPECT_FALSE(tree.Cond().FindInSubqueryLink("t", factor, link));
  // Ownership passes to the caller, so the factor is still alive when it is offered for removal
  // again below; the error arises because the term no longer holds it.
  std::unique_ptr<TnxSqlCondFactor> removed = term.RemoveFactor(term.GetFactor(1));
  EXPECT_EQ(CondText(tree.Cond()), "t.a = s.b AND x = 1");
  EXPECT_EQ(ErrorText([&] { term.RemoveFactor(removed.get()); }), "Factor not found");
  const TCondTree two = BuildCondition("t.a = s.b OR x = 1");
  // A row may pass through x = 1 alone, so the equality in the other term does not hold for the
  // whole condition.
  EXPECT_FALSE(two.Cond().FindColumnEquality("s", "b", other));
}

// A full-text predicate for the placement messages.
class TCondTestContains : public TnxSqlCPSimple {
  NX_SQL_NODE_CLASS(TCondTestContains, "TCondTestContains")
  using TnxSqlCPSimple::TnxSqlCPSimple;
  bool IsContains() const override { return true; }
};

TEST_F(nxsqlCondExp, ContainsStandsOnlyAsTheSingleFactor) {
  // Parses an ordinary comparison and then puts a CONTAINS predicate in place of the chosen
  // factor's own, keeping only the left operand. The cast to TnxSqlCPSimple requires that factor
  // to be a simple comparison, as in the texts used here.
  const auto withContains = [](const char* text, int32_t term, int32_t factor) {
    TCondTree tree = BuildCondition(text);
    TnxSqlCondFactor& f = *tree.Cond().GetTerm(term)->GetFactor(factor);
    auto contains = std::make_unique<TCondTestContains>(&f);
    auto& simple = static_cast<TnxSqlCPSimple&>(*f.Predicate);
    // The left operand is moved out first, because SetPredicate gives the factor a new predicate
    // and the old one with its operands goes. Reparent makes the operand point to its new owner.
    contains->SetLeft(std::move(simple.Left))->Reparent(contains.get());
    f.SetPredicate(std::move(contains));
    return tree;
  };
  EXPECT_EQ(BuildCondition("x = 1").Cond().GetContainsPredicate(), nullptr);
  const TCondTree alone = withContains("x = 1", 0, 0);
  EXPECT_EQ(alone.Cond().GetContainsPredicate(), alone.Cond().GetTerm(0)->GetFactor(0)->Predicate.get());
  EXPECT_EQ(ErrorText([&] { withContains("x = 1 OR y = 2", 0, 0).Cond().GetContainsPredicate(); }),
            "Combining separate CONTAINS phrases with OR in a single table expression is not "
            "currently supported");
  // CONTAINS is refused here even as the last factor of its term: what counts is that the term has
  // another factor at all, not their order.
  EXPECT_EQ(ErrorText([&] { withContains("y = 2 AND x = 1", 0, 1).Cond().GetContainsPredicate(); }),
            "Combining separate CONTAINS clauses with AND in a single table expression is not "
            "currently supported");
}

TEST_F(nxsqlCondExp, KeyRelationEntries) {
  TnxSqlKeyRelation relation;
  // The questions about the last entry and the count accept an empty relation and answer false or
  // 0; only access by index raises an error.
  EXPECT_FALSE(relation.LastEntryIsEquality());
  EXPECT_FALSE(relation.LastEntryIsClosed());
  EXPECT_EQ(relation.CountLeadingEqualities(), 0);
  EXPECT_EQ(ErrorText([&] { relation.GetEntry(0); }), "Index out of range");
  relation.AddEntry().Operator = nxSqlRelEqual;
  // IN counts as an equality, both as the last entry and among the leading ones, so the count is
  // 2.
  relation.AddEntry().Operator = nxSqlRelIn;
  EXPECT_TRUE(relation.LastEntryIsEquality());
  EXPECT_EQ(relation.CountLeadingEqualities(), 2);
  TnxSqlKeyRelEntry& range = relation.AddEntry();
  // One bound leaves the range open at the other end; adding the second operator closes it. A
  // range is not an equality, so the leading count stops before it and stays 2 although there are
  // three entries.
  range.Operator = nxSqlRelGreater;
  EXPECT_FALSE(relation.LastEntryIsClosed());
  range.SecondOperator = nxSqlRelLess;
  EXPECT_TRUE(relation.LastEntryIsClosed());
  EXPECT_FALSE(relation.LastEntryIsEquality());
  EXPECT_EQ(relation.CountLeadingEqualities(), 2);
  EXPECT_EQ(relation.GetEntryCount(), 3);
  EXPECT_EQ(relation.GetEntry(2).SecondOperator, nxSqlRelLess);
  EXPECT_EQ(ErrorText([&] { relation.GetEntry(3); }), "Index out of range");
  EXPECT_EQ(ErrorText([&] { relation.GetEntry(-1); }), "Index out of range");
}

// ---------------------------------------------------------------- stream

TEST_F(nxsqlCondExp, StreamsRoundTripAndRefuseBadFields) {
  for (const char* text : {"NOT a BETWEEN 1 AND 5 OR b = 'x'", "x IS NOT UNKNOWN AND NOT (y < 2)",
                           "a.x >= -(b.y) OR c IS NULL"}) {
    SCOPED_TRACE(text);
    const TCondTree tree = BuildCondition(text);
    const TBytes bytes = WriteTree(tree.Cond());
    std::unique_ptr<TnxSqlNode> back = ReadTree(bytes);
    // Equality of the trees is not relied on alone: writing the tree read back must give the same
    // bytes, and its SQL text must be the same too.
    EXPECT_TRUE(back->Equals(&tree.Cond()));
    EXPECT_EQ(WriteTree(*back), bytes);
    EXPECT_EQ(WideToAnsi(back->GetSqlText(), 0), WideToAnsi(tree.Cond().GetSqlText(), 0));
  }
  // A factor's NOT other than 0 or 1, and a term where a factor belongs.
  const std::string incompatible = ErrorText([] { TnxSqlPSMReader::RaiseIncompatible(); });
  const TCondTree tree = BuildCondition("x = 1");
  TnxSqlCondFactor& factor = *tree.Cond().GetTerm(0)->GetFactor(0);
  TBytes bytes = WriteTree(factor);
  // The place of the NOT byte, right after the class name: 1 + 4 + 1 + 16 is 22. It depends on the
  // length of the name and on the fields written before it, so a change in either moves it.
  const size_t notAt = 1 + 4 + 1 + std::string("TnxSqlCondFactor").size();
  bytes[notAt] = 2;
  EXPECT_EQ(ErrorText([&] { ReadTree(bytes); }), incompatible);
  TBytes cond = WriteTree(tree.Cond());
  TBytes wrong = WriteTree(*tree.Cond().GetTerm(0));
  // Where the first term starts in a condition's stream: 1 + 4 + 1 + 13 for the part through the
  // class name, then 4 more bytes, which makes 23. Cutting the stream here keeps the head and lets
  // another node take the term's place.
  const size_t itemAt = 1 + 4 + 1 + std::string("TnxSqlCondExp").size() + 4;
  cond.resize(itemAt);
  cond.insert(cond.end(), wrong.begin(), wrong.end());
  // The term read where a term belongs is fine; its factor list holds a
  // factor. A condition where a term belongs is not.
  EXPECT_NO_THROW(ReadTree(cond));
  TBytes nested = WriteTree(tree.Cond());
  nested.resize(itemAt);
  const TBytes inner = WriteTree(tree.Cond());
  // The inserted node is well formed in itself; it is refused only because a whole condition
  // stands where the list expects a term.
  nested.insert(nested.end(), inner.begin(), inner.end());
  EXPECT_EQ(ErrorText([&] { ReadTree(nested); }), incompatible);
}

TEST_F(nxsqlCondExp, GoldenStreamOfANegatedBetweenOrAComparison) {
  const TCondTree tree = BuildCondition("NOT a BETWEEN 1 AND 5 OR b = 'x'");
  // A round trip still succeeds when writer and reader change together. Comparing with stored
  // bytes also catches a change of the format that would keep earlier streams from being read.
  const TBytes bytes = WriteTree(tree.Cond());
  EXPECT_EQ(bytes, nxtest::ReadHexFixture(nxtest::FixturePath(
                       "sql/streams", "condition_not_between_or_comparison.hex")));
}

// ------------------------------------------------------------ differential

TEST_F(nxsqlCondExp, ColumnConditionsFixtureAgreesWithSqlite) {
  // Parameters are bound by their position in the list, each with its own type, before anything is
  // evaluated; the type is needed because a NULL value does not carry one.
  const auto evaluate = [&](const std::string& ours,
                            const std::vector<std::pair<Variant, TnxFieldType>>& params) {
    const TCondTree tree = BuildCondition(ours);
    for (size_t p = 0; p < params.size(); ++p)
      tree.Script->SetParam(int32_t(p), params[p].first, 0, nullptr, params[p].second);
    Variant value;
    tree.Cond().GetValue(&Context, value);
    // The truth agrees with the value.
    EXPECT_TRUE(SameAsTruth(value, tree.Cond().EvaluateTruth(&Context))) << VarToStr(value);
    return value;
  };
  // SQLite has no Boolean type and returns conditions as integers, so a nonzero value counts as
  // TRUE. NULL has to be asked for by column type first, because sqlite3_column_int gives 0 for it
  // and UNKNOWN would look like FALSE.
  const auto check = [](sqlite3_stmt* statement, int c, const Variant& value) {
    if (sqlite3_column_type(statement, c) == SQLITE_NULL) {
      EXPECT_TRUE(value.IsNull()) << VarToStr(value);
    } else {
      ASSERT_FALSE(value.IsNull());
      EXPECT_EQ(value.AsBoolean(), sqlite3_column_int(statement, c) != 0);
    }
  };
  // The lower limit makes the test fail when the fixture is cut short or hardly read, where it
  // would otherwise pass without comparing much.
  EXPECT_GT(CompareQueryFixture("conditions.sql", evaluate, check), 250);
}

}  // namespace
}  // namespace nx::test
