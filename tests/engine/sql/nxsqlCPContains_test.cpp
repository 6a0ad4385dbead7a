// CONTAINS: the nodes hold and print the search; evaluating them row by
// row, negating them or combining them with other factors is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "HexFixture.h"
#include "SqlTestConds.h"
#include "nxsqlCPContains.h"
#include "nxsqlContext.h"

namespace nx::test {
namespace {

class nxsqlCPContains : public ::testing::Test {
protected:
  TSqlCondClassesScope Classes;
  TnxSqlContext Context{nullptr, 0.0};
};

const char* const kTwoTerms = "CONTAINS(Words, 'red' AND NOT 'blue' OR 'green')";

TEST_F(nxsqlCPContains, TextOfTermsAndFactors) {
  const TCondTree tree = BuildCondition(kTwoTerms);
  auto* contains = static_cast<TnxSqlCPContains*>(tree.Cond().GetContainsPredicate());
  ASSERT_NE(contains, nullptr);
  EXPECT_EQ(contains->GetName(), "Words");
  EXPECT_EQ(contains->GetTermCount(), 2);
  // Terms joined by "OR ", factors by "AND ", " NOT " before a negated
  // factor and " " before any other; a blank before the word.
  EXPECT_EQ(WideToAnsi(contains->GetSqlText(), 0),
            " CONTAINS(Words, 'red'AND  NOT 'blue'OR  'green')");
  EXPECT_EQ(contains->GetColumnName(false), "CONTAINS");
  EXPECT_TRUE(contains->IsContains());
  EXPECT_FALSE(contains->IsValidCheckCondition());
  EXPECT_TRUE(contains->IsRowIndependent(&Context, false));
  // A name set to another drops the token; to the same, nothing changes.
  contains->SetName("Words");
  EXPECT_EQ(contains->GetName(), "Words");
  contains->SetName("Other");
  EXPECT_EQ(contains->GetName(), "Other");
}

TEST_F(nxsqlCPContains, RowByRowNegatedAndCombinedAreRefused) {
  const std::string cannot = "CONTAINS cannot be called in this context";
  const TCondTree one = BuildCondition(kTwoTerms);
  Variant value;
  EXPECT_EQ(ErrorText([&] { one.Cond().GetTerm(0)->GetFactor(0)->Predicate->Evaluate(&Context, value); }),
            cannot);
  EXPECT_EQ(ErrorText([&] { one.Cond().EvaluateTruth(&Context); }), cannot);
  // The full-text scan would run the search as written, without the NOT.
  const TCondTree negated = BuildCondition("NOT CONTAINS(Words, 'red')");
  EXPECT_EQ(ErrorText([&] { negated.Cond().GetContainsPredicate(); }), cannot);
  EXPECT_EQ(ErrorText([] { BuildCondition("CONTAINS(Words, 'red') OR x = 1").Cond().GetContainsPredicate(); }),
            "Combining separate CONTAINS phrases with OR in a single table expression is not "
            "currently supported");
  EXPECT_EQ(ErrorText([] { BuildCondition("x = 1 AND CONTAINS(Words, 'red')").Cond().GetContainsPredicate(); }),
            "Combining separate CONTAINS clauses with AND in a single table expression is not "
            "currently supported");
  EXPECT_EQ(BuildCondition("x = 1 OR y = 2").Cond().GetContainsPredicate(), nullptr);
}

TEST_F(nxsqlCPContains, StreamAndEquality) {
  const TCondTree tree = BuildCondition(kTwoTerms);
  const TnxSqlCP& contains = *tree.Cond().GetTerm(0)->GetFactor(0)->Predicate;
  const TBytes bytes = WriteTree(contains);
  EXPECT_EQ(bytes, nxtest::ReadHexFixture(nxtest::FixturePath("sql/streams", "contains_two_terms.hex")));
  EXPECT_TRUE(ReadTree(bytes)->Equals(&contains));
  EXPECT_TRUE(contains.Clone(nullptr)->Equals(&contains));
  // The name compares without regard to case; terms and factors pairwise.
  EXPECT_TRUE(BuildCondition("CONTAINS(WORDS, 'red' AND NOT 'blue' OR 'green')")
                  .Cond().GetTerm(0)->GetFactor(0)->Predicate->Equals(&contains));
  for (const char* other : {"CONTAINS(Other, 'red' AND NOT 'blue' OR 'green')",
                            "CONTAINS(Words, 'red' AND 'blue' OR 'green')",
                            "CONTAINS(Words, 'red' AND NOT 'blue')",
                            "CONTAINS(Words, 'red' OR NOT 'blue' OR 'green')"}) {
    const TCondTree b = BuildCondition(other);
    EXPECT_FALSE(b.Cond().GetTerm(0)->GetFactor(0)->Predicate->Equals(&contains)) << other;
  }
  const std::string incompatible = ErrorText([] { TnxSqlPSMReader::RaiseIncompatible(); });
  for (size_t n = 0; n < bytes.size(); ++n)
    EXPECT_EQ(ErrorText([&] { ReadTree(TBytes(bytes.begin(), bytes.begin() + long(n))); }),
              incompatible)
        << n;
  // A term count beyond the bytes, and a factor where a term stands.
  TBytes counted = bytes;
  const size_t countAt = 1 + 4 + 1 + 16 + 1 + 5;
  counted[countAt] = 0x7f;
  EXPECT_EQ(ErrorText([&] { ReadTree(counted); }), incompatible);
  TBytes wrong = bytes;
  const std::string term = "TnxSqlFullTextSearchTerm", factor = "TnxSqlCondFactor";
  const auto at = std::search(wrong.begin(), wrong.end(), term.begin(), term.end());
  ASSERT_NE(at, wrong.end());
  EXPECT_NE(ErrorText([&] {
              TBytes damaged(wrong.begin(), at - 1);
              damaged.push_back(uint8_t(factor.size()));
              damaged.insert(damaged.end(), factor.begin(), factor.end());
              damaged.insert(damaged.end(), at + long(term.size()), wrong.end());
              ReadTree(damaged);
            }),
            "");
}

}  // namespace
}  // namespace nx::test
