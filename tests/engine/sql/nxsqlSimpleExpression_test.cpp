// Value expressions: arithmetic per operator and kind, NULL propagation,
// division by zero, overflow, concatenation, typing and mismatches,
// constant folding, parameters and their envelope, SQL text, the golden
// stream of -2 * 3 + 1 and damaged streams, and a differential against
// SQLite for bound values and for the expressions over columns of the
// shared fixture.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Currency.h"
#include "DateTime.h"
#include "HexFixture.h"
#include "ProxyTestSupport.h"
#include "SqlTestQueryFixture.h"
#include "SqlTestTrees.h"
#include "nxllStreams.h"
#include "nxsqlNodeStream.h"

namespace nx::test {
namespace {

// Builds value expressions from short SQL texts and checks the values, types, errors, regenerated
// text and streams they give. BuildExpression turns a text into a tree of terms and factors; Eval
// asks that tree for its value under the fixture's one Context, and EvalError types the tree first
// and then evaluates it, returning the text of whatever is raised. The operands counted and
// constcounted raise a count read through CountedEvaluations, which shows what was evaluated and
// how often. The closing tests put the same operations to SQLite and compare the answers.
class nxsqlSimpleExpression : public ::testing::Test {
protected:
  TSqlTreeClassesScope Classes;
  TnxSqlContext Context{nullptr, 0.0};

  Variant Eval(const TSqlTree& tree) {
    Variant value;
    tree.Expr().GetValue(&Context, value);
    return value;
  }
  Variant Eval(std::string_view text) { return Eval(BuildExpression(text)); }
  std::string EvalError(std::string_view text) {
    const TSqlTree tree = BuildExpression(text);
    return ErrorText([&] {
      // Typing runs before evaluation, so an error from either step comes back through the same
      // call.
      tree.Expr().GetFieldType(&Context);
      Eval(tree);
    });
  }
};

struct TValueCase {
  const char* Text;
  Variant Expected;
};

TEST_F(nxsqlSimpleExpression, ValuesPerOperatorAndKind) {
  // Integer division cuts towards zero, so -7 / 2 is -3 and not -4. Equal operators group from the
  // left: 10 - 4 - 3 is 3, where grouping from the right would give 9. A string next to a number
  // takes part as a number, an integer or a float by its digits: '10' + 5 is 15, 5 - '1.5' is 3.5.
  const TValueCase cases[] = {
      {"7 / 2", Variant(int64_t(3))},
      {"7 / 2.0", Variant(3.5)},
      {"-7 / 2", Variant(int64_t(-3))},
      {"7.5 / 2", Variant(3.75)},
      {"1 + 2 * 3", Variant(int64_t(7))},
      {"-2 * 3 + 1", Variant(int64_t(-5))},
      {"10 - 4 - 3", Variant(int64_t(3))},
      {"2 * -3", Variant(int64_t(-6))},
      {"1.5 + 1", Variant(2.5)},
      {"1.5 * 2", Variant(3.0)},
      {"'ab' || 'cd'", Variant(std::u16string(u"abcd"))},
      {"'ab' + 'cd'", Variant(std::u16string(u"abcd"))},
      {"'10' + 5", Variant(int64_t(15))},
      {"5 - '1.5'", Variant(3.5)},
      {"-(2 - 5)", Variant(int64_t(3))},
      {"9223372036854775807 - 1", Variant(int64_t(INT64_MAX - 1))},
  };
  for (const TValueCase& c : cases) {
    SCOPED_TRACE(c.Text);
    const Variant value = Eval(c.Text);
    // The kind is checked apart from the value: 7 / 2 must be a 64-bit integer 3, while 1.5 * 2
    // must be a double 3.
    EXPECT_EQ(value.VarType(), c.Expected.VarType());
    EXPECT_TRUE(VarSameValue(value, c.Expected)) << VarToStr(value);
  }
}

TEST_F(nxsqlSimpleExpression, NullEndsTheEvaluation) {
  // NULL stands before each counted operand here, within a term as well as across terms. In NULL -
  // counted * counted the whole second product is skipped, so the count stays at 0.
  for (const char* text : {"1 + NULL", "NULL || 'a'", "2 * NULL", "1 + NULL + counted",
                           "2 * NULL * counted", "NULL - counted * counted", "-NULL"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(Eval(text).IsNull());
    EXPECT_EQ(CountedEvaluations(), 0);
  }
  // The operand before NULL is evaluated, the ones after it are not.
  EXPECT_TRUE(Eval("counted * NULL * counted").IsNull());
  EXPECT_EQ(CountedEvaluations(), 1);
}

TEST_F(nxsqlSimpleExpression, DivisionByZeroNamesTheDivisor) {
  // Source is the divisor's regenerated text, not the text as typed, hence the extra blanks. In 5
  // / (3 - 3) the zero appears only on evaluation, and the message still shows the expression
  // instead of its value.
  const struct {
    const char* Text;
    const char* Source;
  } cases[] = {{"5 / 0", " 0"}, {"5 / 0.0", "0.0"}, {"5 / (3 - 3)", " ( 3 -  3)"},
               {"5 / -0", " -  0"}};
  for (const auto& c : cases)
    EXPECT_EQ(EvalError(c.Text), std::string("Division by 0.\rOperand source: ") + c.Source)
        << c.Text;
}

TEST_F(nxsqlSimpleExpression, OverflowRaisesPerOperator) {
  // The smallest 64-bit integer is written as -9223372036854775807 - 1, because its digits without
  // the sign exceed the largest one. Negating it, or dividing it by -1, would give 2^63, one more
  // than fits; 4611686018427387904 is 2^62, so doubling it reaches the same number. A double ends
  // near 1.8e308, which 1e308 * 10 and 1e308 + 1e308 both pass.
  const struct {
    const char* Text;
    const char* Message;
  } cases[] = {
      {"9223372036854775807 + 1", "Integer overflow"},
      {"-9223372036854775807 - 2", "Integer overflow"},
      {"4611686018427387904 * 2", "Integer overflow"},
      {"-(-9223372036854775807 - 1)", "Integer overflow"},
      {"(-9223372036854775807 - 1) / -1", "Integer overflow"},
      {"1e308 * 10", "Floating point overflow"},
      {"1e308 + 1e308", "Floating point overflow"},
      {"-1e308 - 1e308", "Floating point overflow"},
  };
  for (const auto& c : cases) EXPECT_EQ(EvalError(c.Text), c.Message) << c.Text;
}

TEST_F(nxsqlSimpleExpression, CurrencyAndDateArithmetic) {
  // A raw Currency counts ten-thousandths: 15000 is 1.5, and adding 2 gives 3.5, which is raw
  // 35000.
  EXPECT_TRUE(VarSameValue(nxSqlAddValues(Variant(Currency::FromRaw(15000)), Variant(int32_t(2))),
                           Variant(Currency::FromRaw(35000))));
  EXPECT_EQ(nxSqlMultiplyValues(Variant(Currency::FromRaw(15000)), Variant(int32_t(3))).VarType(),
            varCurrency);
  EXPECT_EQ(ErrorText([] { nxSqlMultiplyValues(Variant(MaxCurrency), Variant(int32_t(2))); }),
            "Currency overflow");
  EXPECT_EQ(ErrorText([] { nxSqlSubtractValues(Variant(MinCurrency), Variant(int32_t(1))); }),
            "Currency overflow");
  // The negated minimum lies outside the Currency range, so it raises instead of wrapping round.
  EXPECT_EQ(ErrorText([] { nxSqlNegateValue(Variant(MinCurrency)); }), "Currency overflow");
  // Currency meeting a float, and currency division, are floats.
  EXPECT_EQ(nxSqlAddValues(Variant(Currency::FromRaw(10000)), Variant(0.5)).VarType(), varDouble);
  EXPECT_EQ(nxSqlDivideValues(Variant(Currency::FromRaw(10000)), Variant(int32_t(4))).VarType(),
            varDouble);
  // Unsigned kinds widen when negated; a 32-bit minimum too.
  EXPECT_TRUE(VarSameValue(nxSqlNegateValue(Variant::FromLongWord(4000000000u)),
                           Variant(int64_t(-4000000000LL))));
  // 2147483648 is one more than a 32-bit integer holds, so the result must be a 64-bit one. The
  // 64-bit minimum below has no wider integer to go to and raises.
  EXPECT_TRUE(VarSameValue(nxSqlNegateValue(Variant(INT32_MIN)), Variant(-int64_t(INT32_MIN))));
  EXPECT_EQ(ErrorText([] { nxSqlNegateValue(Variant(INT64_MIN)); }), "Integer overflow");
  // A NaN operand raises at once and is not carried on into the result.
  EXPECT_EQ(ErrorText([] { nxSqlAddValues(Variant(std::nan("")), Variant(1.0)); }),
            "Invalid floating point operation");

  const Variant date = Eval("DATE '2020-01-31' + INTERVAL '1' DAY");
  EXPECT_EQ(date.VarType(), varDate);
  EXPECT_EQ(date.AsDateTime(), EncodeDate(2020, 2, 1));
  // 2020 is a leap year, so the day before 1 March is the 29th.
  EXPECT_EQ(Eval("DATE '2020-03-01' - INTERVAL '1' DAY").AsDateTime(), EncodeDate(2020, 2, 29));
  // The days between two date-times.
  const TSqlTree between = BuildExpression("DATE '2020-03-01' - DATE '2020-02-01'");
  // Both operands are dates, yet the difference is typed as a plain number, and the value below
  // has to come in that same kind.
  EXPECT_EQ(between.Expr().GetFieldType(&Context), nxtDouble);
  const Variant days = Eval(between);
  EXPECT_EQ(days.VarType(), varDouble);
  // The whole of February 2020 lies between the two dates.
  EXPECT_EQ(days.AsDouble(), 29.0);
}

TEST_F(nxsqlSimpleExpression, BlobsConcatenateTheirBytes) {
  const TSqlTree tree = BuildExpression("[0102] || [03FF]");
  EXPECT_EQ(tree.Expr().GetFieldType(&Context), nxtBlob);
  const Variant value = Eval(tree);
  ASSERT_TRUE(value.IsByteArray());
  // The joined bytes come back as an array that counts from 1, not 0, which matters to code that
  // indexes the Variant.
  EXPECT_EQ(value.LowBound(), 1);
  EXPECT_EQ(value.BytesRef(), (std::vector<uint8_t>{1, 2, 3, 255}));
  // A text operand adds its characters as bytes, so a byte array and a string can be joined by
  // calling the function directly, although the operator refuses 'a' || [01] when typed.
  EXPECT_EQ(nxSqlConcatBytes(Variant::FromBytes({1}), Variant("ab")).BytesRef(),
            (std::vector<uint8_t>{1, 'a', 'b'}));
}

TEST_F(nxsqlSimpleExpression, TypesAndMismatches) {
  // Typing looks at the operands' types and not at their contents, so 'a' + 1 gets a type although
  // it could not be evaluated. The order of operands counts: 'a' + 1 is typed as a string, 1 + 'a'
  // as an integer. The type need not match the kind of the value either, since '10' + 5 evaluates
  // to a 64-bit integer.
  const struct {
    const char* Text;
    TnxFieldType Type;
  } types[] = {{"1 + 2", nxtInt64},        {"1 * 2.5", nxtDouble},
               {"'a' || 'b'", nxtNullString}, {"'a' + 1", nxtNullString},
               {"'a' + 1.5", nxtExtended},  {"1 + 'a'", nxtInt32},
               {"DATE '2020-01-01' + INTERVAL '1' DAY", nxtDate}, {"-1", nxtInt32}};
  for (const auto& c : types) {
    const TSqlTree tree = BuildExpression(c.Text);
    EXPECT_EQ(tree.Expr().GetFieldType(&Context), c.Type) << c.Text;
  }
  // The position is that of the operator, counted from 1: in 2 * 3 / 'a' the slash stands at 7. A
  // sign has no such operator between two operands, and its message carries no position.
  const struct {
    const char* Text;
    const char* Message;
  } mismatches[] = {
      {"'x' || 1", "Error in statement: Operator/operand mismatch  at line 1, pos 5"},
      {"1 + DATE '2020-01-01'", "Error in statement: Operator/operand mismatch  at line 1, pos 3"},
      {"DATE '2020-01-01' + 1", "Error in statement: Operator/operand mismatch  at line 1, pos 19"},
      {"TRUE + 1", "Error in statement: Operator/operand mismatch  at line 1, pos 6"},
      {"'a' * 2", "Error in statement: Operator/operand mismatch  at line 1, pos 5"},
      {"2 * 3 / 'a'", "Error in statement: Operator/operand mismatch  at line 1, pos 7"},
      {"'a' || [01]", "Error in statement: Operator/operand mismatch  at line 1, pos 5"},
      {"1 + INTERVAL '1' DAY", "Error in statement: Operator/operand mismatch  at line 1, pos 3"},
      {"-'a'", "Error in statement: Operator/operand mismatch"},
  };
  for (const auto& c : mismatches) {
    const TSqlTree tree = BuildExpression(c.Text);
    EXPECT_EQ(ErrorText([&] { tree.Expr().GetFieldType(&Context); }), c.Message) << c.Text;
    // Untyped still: asked again, the same answer.
    EXPECT_EQ(ErrorText([&] { tree.Expr().GetFieldType(&Context); }), c.Message) << c.Text;
  }
  // A string meeting a number that holds none.
  EXPECT_EQ(ErrorText([&] { Eval("'x' + 1"); }),
            "Error in statement: Type mismatch ('x' is not a number)");
}

TEST_F(nxsqlSimpleExpression, ConstantSubTreesFoldOnce) {
  const TSqlTree constant = BuildExpression("constcounted * 2 + 1");
  EXPECT_TRUE(constant.Expr().IsConstant(&Context));
  // The tree is the same one each time: the first Eval computes 1 * 2 + 1, and the later two must
  // answer 3 without asking constcounted again.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(VarSameValue(Eval(constant), Variant(int64_t(3))));
  EXPECT_EQ(CountedEvaluations(), 1);

  const TSqlTree mixed = BuildExpression("(constcounted + 1) * counted");
  EXPECT_FALSE(mixed.Expr().IsConstant(&Context));
  for (int i = 0; i < 3; ++i) Eval(mixed);
  // One evaluation of constcounted, whose parentheses fold although the product around them
  // cannot, and one of counted for each of the three rounds.
  EXPECT_EQ(CountedEvaluations(), 1 + 3);

  // An interval literal is evaluated each time.
  const TSqlTree interval = BuildExpression("DATE '2020-01-31' + INTERVAL '1' DAY");
  EXPECT_FALSE(interval.Expr().IsConstant(&Context));
  EXPECT_TRUE(interval.Expr().GetTerm(0)->IsConstant(&Context));
  // One term that is not constant is enough to keep the whole sum from folding, while the date
  // literal beside it stays constant.
  EXPECT_FALSE(interval.Expr().GetTerm(1)->IsConstant(&Context));
  EXPECT_TRUE(BuildExpression("2 * 3 + 1").Expr().IsConstant(&Context));
}

TEST_F(nxsqlSimpleExpression, SizesDecimalsAndNames) {
  // The size of a concatenation is the sum of its operands' sizes, here 3 + 2.
  EXPECT_EQ(BuildExpression("'abc' || 'de'").Expr().GetSize(&Context), 5);
  // A lone literal or parameter is recognised through the expression, term and factor wrapped
  // around it; once an operator joins two operands the name is the general EXPR.
  EXPECT_EQ(BuildExpression("1").Expr().GetColumnName(false), "LIT");
  EXPECT_EQ(BuildExpression("1 + 2").Expr().GetColumnName(false), "EXPR");
  EXPECT_EQ(BuildExpression("?").Expr().GetColumnName(false), "PARAM");
  EXPECT_TRUE(BuildExpression("?").Expr().IsSingleParameter());
  EXPECT_TRUE(BuildExpression("NULL").Expr().IsNullLiteral());
  EXPECT_TRUE(BuildExpression("'a'").Expr().IsLiteral());
  EXPECT_FALSE(BuildExpression("- 1").Expr().IsNullLiteral());
}

TEST_F(nxsqlSimpleExpression, SqlTextAndEquality) {
  // The tree is built, written and copied here but never typed, so its operands need not suit
  // their operators.
  const TSqlTree tree = BuildExpression("-2 * 3 + 1 || 'x' - ?");
  EXPECT_EQ(tree.Expr().GetSqlText(), u" -  2 *  3 +  1 || 'x' -  ? /* 0 */");
  // Equality is judged on the trees, so blanks in the source make no difference.
  const TSqlTree same = BuildExpression("-2*3+1||'x'-?");
  EXPECT_TRUE(tree.Expr().Equals(&same.Expr()));
  // Each text departs in one place: the leading sign, an operator inside a term, an operator
  // between terms, a literal, and the number of terms.
  for (const char* other : {"2 * 3 + 1 || 'x' - ?", "-2 / 3 + 1 || 'x' - ?",
                            "-2 * 3 - 1 || 'x' - ?", "-2 * 3 + 1 || 'y' - ?", "-2 * 3 + 1"}) {
    const TSqlTree different = BuildExpression(other);
    EXPECT_FALSE(tree.Expr().Equals(&different.Expr())) << other;
  }
  auto copy = tree.Expr().Clone(nullptr);
  EXPECT_TRUE(copy->Equals(&tree.Expr()));
  EXPECT_EQ(copy->GetSqlText(), tree.Expr().GetSqlText());
}

// Lists of terms and of factors come from the thread's spare node blocks:
// from one item to past the largest block kept (64 items), built, copied,
// and freed by a thread other than the one that made them while the copy
// lives on.
TEST_F(nxsqlSimpleExpression, LongSumsAndProductsSurviveCopiesAndOtherThreads) {
  // The lengths sit on both sides of 32 and 64, and 130 is far past the largest block kept, so
  // growing is tried as well as exact fits.
  for (const int32_t n : {1, 2, 3, 4, 5, 32, 33, 64, 65, 130}) {
    // The sum runs 1 + 2 + ... + n and so comes to n * (n + 1) / 2, for example 10 for n = 4; the
    // product is 2 times a row of ones and stays 2 at every length.
    std::string sum = "1";
    std::string product = "2";
    for (int32_t i = 2; i <= n; ++i) {
      sum += " + " + std::to_string(i);
      product += " * 1";
    }
    for (const bool isSum : {true, false}) {
      TSqlTree tree = BuildExpression(isSum ? sum : product);
      // The two shapes fill different lists: a sum is n terms of one factor each, a product is one
      // term of n factors. The checks are fatal because GetTerm(0) and the rest rely on that
      // shape.
      ASSERT_EQ(tree.Expr().TermCount(), isSum ? n : 1);
      ASSERT_EQ(tree.Expr().GetTerm(0)->FactorCount(), isSum ? 1 : n);
      std::unique_ptr<TnxSqlNode> copy = tree.Expr().Clone(nullptr);
      // The text is taken while the original still exists; after the move below it is all that is
      // left to compare the copy with.
      const std::u16string text = tree.Expr().GetSqlText();
      // Assigning an empty tree inside the thread frees the nodes there and not here. The join
      // makes sure that they are gone before this thread builds the next tree.
      std::thread([owned = std::move(tree)]() mutable { owned = TSqlTree(); }).join();
      // Blocks of the sizes just freed elsewhere are made again here.
      const TSqlTree again = BuildExpression(isSum ? sum : product);
      auto& expression = static_cast<TnxSqlSimpleExpression&>(*copy);
      // Were any node or block shared between copy and original, the freeing and rebuilding above
      // would show as a changed text or value.
      EXPECT_EQ(expression.GetSqlText(), text) << n;
      EXPECT_TRUE(expression.Equals(&again.Expr())) << n;
      Variant value;
      expression.GetValue(&Context, value);
      EXPECT_EQ(value.AsInt64(), isSum ? n * (n + 1) / 2 : 2) << n;
    }
  }
}

// ------------------------------------------------------------- streams

TEST_F(nxsqlSimpleExpression, GoldenStreamOfMinusTwoTimesThreePlusOne) {
  const TSqlTree tree = BuildExpression("-2 * 3 + 1");
  // Comparing with stored bytes pins the format itself. A change made to writer and reader alike
  // would pass a round trip and still fail here.
  const TBytes bytes = WriteTree(tree.Expr());
  EXPECT_EQ(bytes, nxtest::ReadHexFixture(nxtest::FixturePath(
                       "sql/streams", "expression_minus_two_times_three_plus_one.hex")));
  const auto read = ReadTree(bytes);
  // Fatal, because the cast below takes for granted that the node read back is a simple
  // expression.
  ASSERT_TRUE(read->Equals(&tree.Expr()));
  auto& expression = static_cast<TnxSqlSimpleExpression&>(*read);
  Variant value;
  expression.GetValue(&Context, value);
  EXPECT_TRUE(VarSameValue(value, Variant(int64_t(-5))));
  // Every shorter stream is damaged.
  for (size_t n = 0; n < bytes.size(); ++n)
    EXPECT_EQ(ErrorText([&] { ReadTree(TBytes(bytes.begin(), bytes.begin() + long(n))); }),
              ErrorText([] { TnxSqlPSMReader::RaiseIncompatible(); }))
        << n;
}

TEST_F(nxsqlSimpleExpression, DamagedStreamsAreRefused) {
  const TBytes good = WriteTree(BuildExpression("-2 * 3 + 1").Expr());
  const std::string incompatible = ErrorText([] { TnxSqlPSMReader::RaiseIncompatible(); });
  // Offsets of the first term's operator and of its first factor's.
  const size_t termOp = 1 + 4 + 1 + 22 + 4 + 1 + 4 + 1 + 10;
  // A node starts with a marker byte, a 4-byte integer and its class name behind a length byte.
  // For the expression that is 1 + 4 + 1 + 22, then come 4 bytes of term count and the 16 of the
  // term's header, which puts termOp at 48. Adding 4 bytes of operator, 4 of factor count and the
  // 18 of TnxSqlFacLit's header gives 74. Renaming a class or adding a field moves both offsets.
  const size_t factorOp = termOp + 4 + 4 + 1 + 4 + 1 + 12;
  // The replaced bytes turn the operators into numbers that the reader must refuse instead of
  // storing.
  for (const auto& [offset, byte] :
       std::vector<std::pair<size_t, uint8_t>>{{termOp, 3}, {termOp, 0xFF}, {factorOp, 2}}) {
    // Every round damages a fresh copy, so only one byte is wrong at a time.
    TBytes bad = good;
    bad[offset] = byte;
    EXPECT_EQ(ErrorText([&] { ReadTree(bad); }), incompatible) << offset;
  }
  // A term whose factor is a literal itself, an expression whose term is a
  // factor, and a factor with a term as its literal.
  const auto stream = [](auto&& body) {
    TnxMemoryStream out;
    TnxSqlPSMWriter writer(out);
    body(writer);
    return TBytes(out.Memory(), out.Memory() + out.Size());
  };
  // Writes by hand what every node begins with, which lets the cases below put a class where
  // WriteNode on a sound tree would not.
  const auto header = [](TnxSqlPSMWriter& w, const char* name) {
    w.WriteByte(0xFF);
    w.WriteInteger(1);
    w.WriteShortString(name);
  };
  TnxSqlNullLiteral null(nullptr);
  TnxSqlTerm term(nullptr);
  const TBytes bads[] = {
      stream([&](TnxSqlPSMWriter& w) {
        header(w, "TnxSqlTerm");
        // Operator 0 and a count of one factor are in order; only the node that follows is of the
        // wrong class.
        w.WriteInteger(0);
        w.WriteInteger(1);
        w.WriteNode(null);
      }),
      stream([&](TnxSqlPSMWriter& w) {
        header(w, "TnxSqlSimpleExpression");
        w.WriteInteger(1);
        header(w, "TnxSqlFacLit");
        w.WriteInteger(0);
        w.WriteBoolean(false);
        w.WriteNode(null);
      }),
      stream([&](TnxSqlPSMWriter& w) {
        header(w, "TnxSqlFacLit");
        w.WriteInteger(0);
        w.WriteBoolean(false);
        header(w, "TnxSqlTerm");
        w.WriteInteger(0);
        w.WriteInteger(0);
      }),
      stream([&](TnxSqlPSMWriter& w) {
        header(w, "TnxSqlSimpleExpression");
        // A count of 0 is refused as well, so an expression that was read has at least one term.
        w.WriteInteger(0);
      }),
  };
  for (const TBytes& bad : bads) EXPECT_EQ(ErrorText([&] { ReadTree(bad); }), incompatible);
  // Parameters have no stored form.
  const TSqlTree parameter = BuildExpression("1 + ?");
  // The parameter stands in the second term, so the refusal comes when the writer reaches it and
  // not at the start.
  EXPECT_EQ(ErrorText([&] { WriteTree(parameter.Expr()); }),
            ":-style parameter references cannot be streamed");
}

// ---------------------------------------------------------- parameters

TEST_F(nxsqlSimpleExpression, ParametersBeforeAndAfterValues) {
  // The product binds tighter, so the second marker is the first factor of the second term, not a
  // term of its own.
  const TSqlTree tree = BuildExpression("? + ? * 2");
  EXPECT_EQ(tree.Script->ParamCount(), 2);
  auto* first = tree.Expr().GetTerm(0)->GetFactor(0);
  auto* second = tree.Expr().GetTerm(1)->GetFactor(0);
  // Markers are numbered from 0 in the order they stand in the text, and SetParam uses the same
  // numbers.
  EXPECT_EQ(static_cast<TnxSqlFacParm*>(first)->Index(), 0);
  EXPECT_EQ(static_cast<TnxSqlFacParm*>(second)->Index(), 1);
  // No values yet: the type asks again later, the value refuses.
  EXPECT_EQ(first->GetFieldType(&Context), nxtInterval);
  EXPECT_EQ(ErrorText([&] { Eval(tree); }), "Parameter value not yet available");
  // GetParam needs a Variant to write to; this one lives only until the end of the statement.
  EXPECT_EQ(ErrorText([&] { tree.Script->GetParam(0, *std::make_unique<Variant>()); }),
            "Error: Attempt to get parameter on non-parameterized query");
  tree.Script->SetParam(0, Variant(int32_t(4)), 0, nullptr, nxtInt32);
  tree.Script->SetParam(1, Variant(int32_t(5)), 0, nullptr, nxtInt32);
  EXPECT_EQ(first->GetFieldType(&Context), nxtInt32);
  // 4 + 5 * 2 is 14; with -1 in place of 5 the same tree gives 4 - 2, which is 2.
  EXPECT_TRUE(VarSameValue(Eval(tree), Variant(int64_t(14))));
  // Values set anew are read anew.
  tree.Script->SetParam(1, Variant(int32_t(-1)), 0, nullptr, nxtInt32);
  EXPECT_TRUE(VarSameValue(Eval(tree), Variant(int64_t(2))));
  // A parameter must not fold, or a second run with other values would repeat the first answer.
  EXPECT_FALSE(tree.Expr().IsConstant(&Context));

  // With two markers the valid indexes are 0 and 1, so 2 is the first one refused. A script
  // without markers has a message of its own, checked next.
  EXPECT_EQ(ErrorText([&] { tree.Script->SetParam(2, Variant(1), 0, nullptr, nxtInt32); }),
            "Error: Parameter index 2 is outside the query's 2 parameters");
  const TSqlTree none = BuildExpression("1");
  EXPECT_EQ(ErrorText([&] { none.Script->SetParam(0, Variant(1), 0, nullptr, nxtInt32); }),
            "Error: Attempt to set parameter on non-parameterized query");
  // A marker outside every script.
  TnxSqlFacParm loose(nullptr);
  EXPECT_EQ(ErrorText([&] { loose.GetFieldType(&Context); }),
            "No parameter values specified for query. Verify that the parameters listed in the "
            "TnxQuery.Params property matches the parameters specified in the TnxQuery.SQL "
            "property.");
}

// The client's envelope around a short string (its TFiler values).
Variant Envelope(std::string_view text, int32_t declaredLength, TnxFieldType type = nxtShortString) {
  // The enclosed type is the last byte of this opening. Only a short string gets a length and
  // characters after it; for other types the envelope ends here.
  std::vector<uint8_t> bytes = {6, 5, 'n', 'x', 'e', 'n', 'v', 2, uint8_t(type)};
  if (type == nxtShortString) {
    bytes.push_back(4);
    // The length goes out as four bytes, lowest first, so 3 becomes 3, 0, 0, 0. It is passed apart
    // from the text so that a case can declare more characters than it supplies.
    for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(uint32_t(declaredLength) >> (8 * i)));
    bytes.insert(bytes.end(), text.begin(), text.end());
  }
  return Variant::FromBytes(std::move(bytes));
}

TEST_F(nxsqlSimpleExpression, ParameterEnvelope) {
  const TSqlTree tree = BuildExpression("?");
  auto* parameter = tree.Expr().GetTerm(0)->GetFactor(0);
  tree.Script->SetParam(0, Envelope("abc", 3), 0, nullptr, nxtBlob);
  // The value was handed over as a blob, but the type from inside the envelope wins, and the value
  // below is a string rather than bytes.
  EXPECT_EQ(parameter->GetFieldType(&Context), nxtShortString);
  Variant value = Eval(tree);
  EXPECT_EQ(value.VarType(), varString);
  EXPECT_EQ(value.AsString(), "abc");
  // A new envelope on the next run is unpacked too.
  tree.Script->SetParam(0, Envelope("wxyz", 4), 0, nullptr, nxtBlob);
  EXPECT_EQ(Eval(tree).AsString(), "wxyz");
  // Length 0: unassigned, not NULL, written as NULL.
  tree.Script->SetParam(0, Envelope("", 0), 0, nullptr, nxtBlob);
  EXPECT_TRUE(Eval(tree).IsEmpty());
  // The empty envelope and NULL part ways here: the operand does not count as NULL although its
  // text is written as NULL.
  EXPECT_FALSE(tree.Expr().HasNullOperand(&Context));
  EXPECT_EQ(tree.Expr().GetSqlText(), u" NULL");
  // Truncated: the reader's error.
  EXPECT_EQ(ErrorText([&] { tree.Script->SetParam(0, Envelope("ab", 3), 0, nullptr, nxtBlob); }),
            "Stream read error");
  // A length far beyond the bytes there is refused before anything is
  // allocated for it.
  EXPECT_EQ(ErrorText([&] {
              tree.Script->SetParam(0, Envelope("ab", 0x7FFFFFFF), 0, nullptr, nxtBlob);
            }),
            "Stream read error");
  // Other enclosed types keep the bytes; bytes without the marker stay.
  Variant unpacked;
  // Starts as another type than the enclosed one, so the check below proves that the call
  // overwrote it.
  TnxFieldType type = nxtBlob;
  EXPECT_TRUE(nxSqlUnpackParamEnvelope(Envelope("", 0, nxtInt32), unpacked, type));
  EXPECT_EQ(type, nxtInt32);
  EXPECT_TRUE(unpacked.IsByteArray());
  // Only the last letter of the marker differs, so the whole marker has to match before bytes are
  // taken for an envelope.
  EXPECT_FALSE(nxSqlUnpackParamEnvelope(Variant::FromBytes({6, 5, 'n', 'x', 'e', 'n', 'w'}),
                                        unpacked, type));
  // 77 is no field type that the unpacking accepts, and it ends in the same error as a damaged
  // stream.
  EXPECT_EQ(ErrorText([&] { nxSqlUnpackParamEnvelope(Envelope("", 0, TnxFieldType(77)), unpacked, type); }),
            ErrorText([] { TnxSqlPSMReader::RaiseIncompatible(); }));
}

TEST_F(nxsqlSimpleExpression, ParametersRegenerateAsLiterals) {
  // The type given to SetParam picks the form of the literal: three date-time values come out as
  // DATE, TIME and TIMESTAMP. Quotes inside a string are doubled, and bytes are written as two hex
  // digits each, so a quote, a semicolon and a zero become 273B00 and cannot end the literal
  // early.
  const struct {
    Variant Value;
    TnxFieldType Type;
    const char16_t* Text;
  } cases[] = {
      {Variant::FromDateTime(EncodeDate(2021, 3, 4)), nxtDate, u" DATE '2021-03-04'"},
      {Variant::FromDateTime(EncodeTime(13, 5, 6, 7)), nxtTime, u" TIME '13:05:06.007'"},
      {Variant::FromDateTime(EncodeDate(2021, 3, 4) + EncodeTime(1, 2, 3, 4)), nxtDateTime,
       u" TIMESTAMP '2021-03-04 01:02:03.004'"},
      {Variant("it's"), nxtNullString, u" 'it''s'"},
      {Variant::FromBytes({'\'', ';', 0}), nxtBlob, u" [273B00]"},
      {Variant("{00000000-0000-0000-0000-000000000001}"), nxtGuid,
       u" GUID '{00000000-0000-0000-0000-000000000001}'"},
      {Variant(int32_t(-12)), nxtInt32, u" -12"},
      {Variant(2.5), nxtDouble, u" 2.5"},
      {Variant::Null(), nxtInt32, u" NULL"},
  };
  for (const auto& c : cases) {
    const TSqlTree tree = BuildExpression("?");
    tree.Script->SetParam(0, c.Value, 0, nullptr, c.Type);
    EXPECT_EQ(tree.Expr().GetSqlText(), c.Text) << VarToStr(c.Value);
  }
  const TSqlTree three = BuildExpression("? + ? - ?");
  // Without a value the marker stays a question mark, with its index in an SQL comment; the third
  // marker has index 2.
  EXPECT_EQ(three.Expr().GetTerm(2)->GetSqlText(), u" ? /* 2 */");
}

// -------------------------------------------------- differential (SQLite)

// One SQLite answer: NULL, an integer, a double or a text.
struct TAnswer {
  // The column type that SQLite reports. It tells which of the fields below holds the answer; for
  // NULL they all keep their defaults.
  int Type = SQLITE_NULL;
  int64_t I = 0;
  double D = 0;
  std::string T;
};

TEST_F(nxsqlSimpleExpression, BoundValuesAgreeWithSqlite) {
  // Dialect differences left out: division by zero (SQLite: NULL),
  // integer overflow (SQLite: a double), arithmetic on texts (SQLite reads
  // them as numbers, this engine concatenates with +), || of numbers.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  // Numbered markers let two bound values serve all six columns. The columns stand in the order of
  // the texts in ours below, since one index is used for both.
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT ?1 + ?2, ?1 - ?2, ?1 * ?2, ?1 / ?2, -?1, ?1 || ?2",
                               -1, &statement, nullptr),
            SQLITE_OK);
  const std::vector<Variant> numbers = {
      Variant(int64_t(0)),  Variant(int64_t(7)),         Variant(int64_t(-3)),
      Variant(INT64_MAX),   Variant(INT64_MIN),          Variant(int64_t(1) << 40),
      Variant(2.5),         Variant(-0.125),             Variant(1e300),
      Variant::Null()};
  const std::vector<Variant> texts = {Variant("ab"), Variant(""), Variant("x y"), Variant::Null()};
  // SQLITE_TRANSIENT makes SQLite take its own copy of the text, as the string passed need not
  // outlive the call. The length of -1 reads up to the terminating zero, which suits these texts
  // because none has a zero inside.
  const auto bind = [&](int slot, const Variant& v) {
    if (v.IsNull())
      sqlite3_bind_null(statement, slot);
    else if (v.VarType() == varInt64)
      sqlite3_bind_int64(statement, slot, v.AsInt64());
    else if (v.VarType() == varDouble)
      sqlite3_bind_double(statement, slot, v.AsDouble());
    else
      sqlite3_bind_text(statement, slot, v.AsString().c_str(), -1, SQLITE_TRANSIENT);
  };
  // NULL is neither a double nor an integer and so goes in as a string type, also when it is
  // paired with numbers.
  const auto typeOf = [](const Variant& v) {
    return v.VarType() == varDouble ? nxtDouble : v.VarType() == varInt64 ? nxtInt64 : nxtNullString;
  };
  const char* const ours[] = {"? + ?", "? - ?", "? * ?", "? / ?", "-?", "? || ?"};
  int compared = 0;
  const auto run = [&](const Variant& a, const Variant& b, bool numeric) {
    // A statement that has been stepped must be reset before new values can be bound to it.
    sqlite3_reset(statement);
    bind(1, a);
    bind(2, b);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    // Numbers are compared in columns 0 to 4 and texts in column 5 alone, which keeps || of
    // numbers and arithmetic on texts out of the comparison.
    for (int column = numeric ? 0 : 5; column < (numeric ? 5 : 6); ++column) {
      SCOPED_TRACE(std::string(ours[column]) + " with " + VarToStr(a) + ", " + VarToStr(b));
      TAnswer expected;
      expected.Type = sqlite3_column_type(statement, column);
      if (expected.Type == SQLITE_INTEGER) expected.I = sqlite3_column_int64(statement, column);
      if (expected.Type == SQLITE_FLOAT) expected.D = sqlite3_column_double(statement, column);
      if (expected.Type == SQLITE_TEXT)
        expected.T = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      const TSqlTree tree = BuildExpression(ours[column]);
      tree.Script->SetParam(0, a, 0, nullptr, typeOf(a));
      // Column 4 is the negation with a single marker; setting a second value there would raise
      // the index error.
      if (column != 4) tree.Script->SetParam(1, b, 0, nullptr, typeOf(b));
      Variant value;
      try {
        value = Eval(tree);
      } catch (const EIntOverflow&) {
        continue;  // SQLite answers a double
      } catch (const EOverflow&) {
        continue;  // SQLite answers an infinity
      } catch (const Exception& e) {
        // Only the division column may fail this way; the same message from any other column
        // counts as a failure.
        if (column == 3 && std::string(e.what()).starts_with("Division by 0.")) continue;
        ADD_FAILURE() << e.what();
        continue;
      }
      // Reached only when a value came back, so the skipped cases do not add to the count.
      ++compared;
      switch (expected.Type) {
        case SQLITE_NULL: EXPECT_TRUE(value.IsNull()) << VarToStr(value); break;
        case SQLITE_INTEGER:
          // The kind must agree too: an integer from SQLite may not be answered with a double of
          // the same value.
          EXPECT_EQ(value.VarType(), varInt64);
          EXPECT_EQ(value.AsInt64(), expected.I);
          break;
        case SQLITE_FLOAT:
          EXPECT_TRUE(value.IsFloat());
          // Doubles must match exactly, with no tolerance.
          EXPECT_EQ(value.AsDouble(), expected.D);
          break;
        default: EXPECT_EQ(value.AsString(), expected.T); break;
      }
    }
  };
  for (const Variant& a : numbers)
    for (const Variant& b : numbers) run(a, b, true);
  for (const Variant& a : texts)
    for (const Variant& b : texts) run(a, b, false);
  // Ten numbers make 100 pairs over five columns and four texts make 16 pairs over one, 516 cases
  // at most. The bound leaves room for the skipped ones but fails if they become the rule.
  EXPECT_GT(compared, 400);
  // The statement goes first, since sqlite3_close refuses a connection that still has one open.
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

TEST_F(nxsqlSimpleExpression, ColumnExpressionsFixtureAgreesWithSqlite) {
  // Called by the fixture comparison for its expressions. Every call builds a new tree, so no
  // value or folded constant carries over from an earlier one, and the parameters are set in the
  // order of their markers.
  const auto evaluate = [&](const std::string& ours,
                            const std::vector<std::pair<Variant, TnxFieldType>>& params) {
    const TSqlTree tree = BuildExpression(ours);
    for (size_t p = 0; p < params.size(); ++p)
      tree.Script->SetParam(int32_t(p), params[p].first, 0, nullptr, params[p].second);
    return Eval(tree);
  };
  // The count returned must exceed 200, so a fixture that was cut short or hardly compared cannot
  // pass unnoticed.
  EXPECT_GT(CompareQueryFixture("expressions.sql", evaluate, CheckSqliteValue), 200);
}

}  // namespace
}  // namespace nx::test
