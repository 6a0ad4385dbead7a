// Predicates: one value table of comparison, BETWEEN and IS over NULLs;
// the comparison's type rule with the session's options on a real
// database; column = column with and without the native comparer; the key
// relations, filter questions and field-null mode over a real table; the
// sub-query predicates as nodes; the stream's checks; and the answers of
// SQLite for the same predicates over bound values.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstring>
#include <string>
#include <vector>

#include "DateTime.h"
#include "IcuCodePages.h"
#include "ProxyTestSupport.h"
#include "SqlTestConds.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsqlContext.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlNodeStream.h"

namespace nx::test {
namespace {

// The value of a condition of one predicate over parameters.
Variant ValueOf(const char* text, const std::vector<Variant>& params, TnxFieldType type,
                TnxSqlContext& context) {
  // Parameters are numbered from 0 in the order of the question marks. Each one also gets the
  // declared type, so a NULL still has a type to compare under. The tree is built anew on each
  // call, so no binding from an earlier case can affect the result.
  const TCondTree tree = BuildCondition(text);
  for (size_t i = 0; i < params.size(); ++i)
    tree.Script->SetParam(int32_t(i), params[i], 0, nullptr, type);
  Variant value;
  tree.Cond().GetValue(&context, value);
  return value;
}

// NULL is tested first, so AsBoolean is asked only of a real value. The three words serve as
// expected values in the tables below and as keys when two evaluation paths are compared.
std::string Shown(const Variant& v) { return v.IsNull() ? "NULL" : v.AsBoolean() ? "TRUE" : "FALSE"; }

class nxsqlCP : public ::testing::Test {
protected:
  // Declared before Context, so it is set up first and destroyed last, and it spans the whole body
  // of each test.
  TSqlCondClassesScope Classes;
  TnxSqlContext Context{nullptr, 0.0};
};

const Variant N = Variant::Null();
Variant I(int32_t v) { return Variant(v); }
Variant B(bool v) { return Variant(v); }

TEST_F(nxsqlCP, PredicatesOverNulls) {
  struct TCase {
    const char* Text;
    std::vector<Variant> Params;
    TnxFieldType Type;
    const char* Expected;
  };
  // BETWEEN is the AND of two comparisons, so one false half decides even when the other bound is
  // NULL: 0 BETWEEN 1 AND NULL is FALSE because 0 >= 1 fails, while 3 BETWEEN 1 AND NULL stays
  // NULL. Bounds are not swapped, so 3 BETWEEN 5 AND 1 is FALSE. NOT turns FALSE into TRUE but
  // leaves NULL as it is. The IS forms answer TRUE or FALSE and do not pass NULL on.
  const std::vector<TCase> cases = {
      {"? = ?", {I(1), N}, nxtInt32, "NULL"},
      {"? = ?", {N, I(1)}, nxtInt32, "NULL"},
      {"? = ?", {N, N}, nxtInt32, "NULL"},
      {"? <> ?", {I(1), I(2)}, nxtInt32, "TRUE"},
      {"? < ?", {I(1), N}, nxtInt32, "NULL"},
      {"? BETWEEN ? AND ?", {N, I(1), I(5)}, nxtInt32, "NULL"},
      {"? BETWEEN ? AND ?", {I(3), I(1), N}, nxtInt32, "NULL"},
      {"? BETWEEN ? AND ?", {I(0), I(1), N}, nxtInt32, "FALSE"},
      {"? BETWEEN ? AND ?", {I(6), N, I(5)}, nxtInt32, "FALSE"},
      {"? BETWEEN ? AND ?", {I(3), I(1), I(5)}, nxtInt32, "TRUE"},
      {"? BETWEEN ? AND ?", {I(3), I(5), I(1)}, nxtInt32, "FALSE"},
      {"? NOT BETWEEN ? AND ?", {I(0), I(1), N}, nxtInt32, "TRUE"},
      {"? NOT BETWEEN ? AND ?", {I(3), I(1), N}, nxtInt32, "NULL"},
      {"? NOT BETWEEN ? AND ?", {N, I(1), I(5)}, nxtInt32, "NULL"},
      {"NOT ? BETWEEN ? AND ?", {I(0), I(1), N}, nxtInt32, "TRUE"},
      {"? IS NULL", {N}, nxtInt32, "TRUE"},
      {"? IS NULL", {I(0)}, nxtInt32, "FALSE"},
      {"? IS NOT NULL", {N}, nxtInt32, "FALSE"},
      {"? IS TRUE", {N}, nxtBoolean, "FALSE"},
      {"? IS TRUE", {B(true)}, nxtBoolean, "TRUE"},
      {"? IS NOT TRUE", {N}, nxtBoolean, "TRUE"},
      {"? IS NOT TRUE", {B(true)}, nxtBoolean, "FALSE"},
      {"? IS FALSE", {N}, nxtBoolean, "FALSE"},
      {"? IS FALSE", {B(false)}, nxtBoolean, "TRUE"},
      {"? IS NOT FALSE", {N}, nxtBoolean, "TRUE"},
      {"? IS NOT FALSE", {B(false)}, nxtBoolean, "FALSE"},
      {"? IS UNKNOWN", {N}, nxtBoolean, "TRUE"},
      {"? IS UNKNOWN", {B(false)}, nxtBoolean, "FALSE"},
      {"? IS NOT UNKNOWN", {N}, nxtBoolean, "FALSE"},
      {"NOT ? IS NULL", {N}, nxtInt32, "FALSE"},
  };
  for (const TCase& c : cases) {
    // The trace names the operands, since several cases share one text and the text alone would
    // not tell which row failed.
    std::string params;
    for (const Variant& p : c.Params) params += " " + (p.IsNull() ? "NULL" : VarToStr(p));
    SCOPED_TRACE(std::string(c.Text) + " with" + params);
    EXPECT_EQ(Shown(ValueOf(c.Text, c.Params, c.Type, Context)), c.Expected);
  }
}

TEST_F(nxsqlCP, ComparingWithTheNullLiteralAsksForNull) {
  // Kept where a context admits the literal (the parser refuses the text).
  Context.SetNullLiteralAllowed(true);
  // With the literal admitted, a NULL operand gives TRUE for both = and <>, so the operator makes
  // no difference here. A real value gives NULL, not FALSE.
  EXPECT_EQ(Shown(ValueOf("? = NULL", {N}, nxtInt32, Context)), "TRUE");
  EXPECT_EQ(Shown(ValueOf("? <> NULL", {N}, nxtInt32, Context)), "TRUE");
  EXPECT_EQ(Shown(ValueOf("? = NULL", {I(1)}, nxtInt32, Context)), "NULL");
  // The flag lives in the shared Context and stays set until it is cleared. Building and
  // evaluating both run inside the lambda, so an error from either step is caught.
  Context.SetNullLiteralAllowed(false);
  EXPECT_EQ(ErrorText([&] { ValueOf("? = NULL", {N}, nxtInt32, Context); }),
            "Literal NULL cannot be used in this context");
}

TEST_F(nxsqlCP, IsUnknownNeedsABooleanAndNeverGivesAKeyForNotTrue) {
  // The operand is an integer sum, which has no truth value to be unknown, so evaluation raises
  // instead of answering FALSE.
  const TCondTree tree = BuildCondition("1 + ? IS UNKNOWN");
  tree.Script->SetParam(0, I(1), 0, nullptr, nxtInt32);
  EXPECT_EQ(ErrorText([&] { tree.Cond().EvaluateTruth(&Context); }),
            "Type mismatch. IS UNKNOWN may only be used in connection with Boolean expression");
  // A condition is a list of OR terms and each term a list of AND factors, so a text with one
  // predicate is reached through term 0 and factor 0. The same path recurs in the tests below.
  EXPECT_FALSE(tree.Cond().GetTerm(0)->GetFactor(0)->Predicate->IsValidCheckCondition());
  EXPECT_TRUE(BuildCondition("TRUE IS UNKNOWN").Cond().IsValidCheckCondition());
}

TEST_F(nxsqlCP, OperatorTables) {
  // All three arrays are indexed by the operator code, 0 to 10, and the loop includes
  // nxSqlRelLast. A new operator therefore needs an entry in each of them, or the loop reads past
  // their ends.
  const char* names[] = {"", "=", "<=", "<", ">", ">=", "<>", "%", "%%", "IN", "NOTIN"};
  // Negation answers NOT (a op b): code 2, <=, gives 4, >. Codes 7 and 8 swap with each other, as
  // do IN and NOTIN.
  const int negated[] = {0, 6, 4, 5, 2, 3, 1, 8, 7, 10, 9};
  // The converse swaps the operands: a <= b is b >= a, so 2 gives 5, while = and <> map to
  // themselves. Codes 7 to 10 have no converse and give 0.
  const int converse[] = {0, 1, 5, 4, 3, 2, 6, 0, 0, 0, 0};
  for (TnxSqlRelOp op = 0; op <= nxSqlRelLast; ++op) {
    EXPECT_EQ(nxSqlRelOpName(op), names[op]);
    EXPECT_EQ(nxSqlNegateRelOp(op), negated[op]);
    EXPECT_EQ(nxSqlConverseRelOp(op), converse[op]);
    // Negating twice must give back the operator, or a double NOT would change the meaning of a
    // comparison.
    EXPECT_EQ(nxSqlNegateRelOp(nxSqlNegateRelOp(op)), op);
  }
  // A code past the table gives an empty name rather than an error.
  EXPECT_EQ(nxSqlRelOpName(11), "");
}

// ---------------------------------------------------------- sub-queries

std::unique_ptr<TnxSqlSimpleExpression> IntExpression(TnxSqlNode* parent, int64_t value) {
  // The nodes are created from the outside in, because each constructor takes its parent, and
  // attached from the inside out, because each setter takes ownership. The parent pointers stay
  // good through the moves: moving a unique_ptr does not move the node it owns.
  auto expression = std::make_unique<TnxSqlSimpleExpression>(parent);
  auto term = std::make_unique<TnxSqlTerm>(expression.get());
  auto factor = std::make_unique<TnxSqlFacLit>(term.get());
  auto literal = std::make_unique<TnxSqlIntegerLiteral>(factor.get());
  literal->Value = value;
  factor->SetLiteral(std::move(literal));
  term->AddFactor(std::move(factor));
  expression->AddTerm(std::move(term));
  return expression;
}

std::unique_ptr<TnxSqlRootNode> TestSelect(TnxSqlNode* parent, int32_t tag) {
  auto select = std::make_unique<TnxTestSelect>(parent);
  select->Tag = tag;
  return select;
}

TEST_F(nxsqlCP, SubqueryPredicatesAreNodes) {
  auto exists = std::make_unique<TnxSqlCPExists>(nullptr);
  exists->SetSubquery(TestSelect(exists.get(), 1));
  auto unique = std::make_unique<TnxSqlCPUnique>(nullptr);
  // UNIQUE gets a plain test statement here, not a SELECT; the last part of this test depends on
  // that difference.
  unique->SetSubquery(std::make_unique<TnxTestStatement>(unique.get()));
  auto match = std::make_unique<TnxSqlCPMatch>(nullptr);
  match->Kind = nxSqlMatchPartial;
  match->Unique = true;
  match->SetTested(IntExpression(match.get(), 3));
  match->SetSubquery(TestSelect(match.get(), 3));
  // The ALL comparison starts as a parsed one whose right side is then exchanged. The cast below
  // relies on this text giving a TnxSqlCPSimple as its only predicate.
  const TCondTree tree = BuildCondition("x > 1");
  auto& simple = static_cast<TnxSqlCPSimple&>(*tree.Cond().GetTerm(0)->GetFactor(0)->Predicate);
  // The parsed right expression is dropped before the clause takes its place, so the comparison is
  // left with a single right operand.
  simple.Right.reset();
  auto clause = std::make_unique<TnxSqlAllOrAnyClause>(&simple);
  clause->All = true;
  clause->SetSubquery(TestSelect(clause.get(), 4));
  simple.SetClause(std::move(clause));

  // A node's own text begins with a blank, while CondText gives none. MATCH writes no blank before
  // its parenthesis, unlike EXISTS and UNIQUE.
  EXPECT_EQ(WideToAnsi(exists->GetSqlText(), 0), " EXISTS (TEST)");
  EXPECT_EQ(WideToAnsi(unique->GetSqlText(), 0), " UNIQUE (TEST)");
  EXPECT_EQ(WideToAnsi(match->GetSqlText(), 0), " 3 MATCH UNIQUE PARTIAL(TEST)");
  EXPECT_EQ(CondText(tree.Cond()), "x > ALL (TEST)");
  EXPECT_EQ(exists->GetColumnName(false), "EXISTS");
  EXPECT_EQ(match->GetColumnName(false), "MATCH");
  EXPECT_TRUE(match->IsCostly());

  // These are borrowed pointers; the unique_ptrs and the tree above keep the nodes alive through
  // the loop.
  const std::vector<const TnxSqlNode*> nodes = {exists.get(), unique.get(), match.get(),
                                                &tree.Cond()};
  for (const TnxSqlNode* node : nodes) {
    // Each node goes through the stream and back. Equals checks the content, and writing the read
    // tree again must give identical bytes, which also shows up a field that is written but not
    // restored.
    const TBytes bytes = WriteTree(*node);
    std::unique_ptr<TnxSqlNode> back = ReadTree(bytes);
    EXPECT_TRUE(back->Equals(node)) << WideToAnsi(node->GetSqlText(), 0);
    EXPECT_EQ(WriteTree(*back), bytes);
    // A clone is made without a parent and must still equal its source, so equality cannot hang on
    // where a node sits.
    std::unique_ptr<TnxSqlNode> copy = node->Clone(nullptr);
    EXPECT_TRUE(copy->Equals(node));
  }
  // Walks enter the sub-query only when asked.
  const auto count = [](TnxSqlNode& node, bool enterQueries) {
    // The callback captures nothing; the counter reaches it through the first untyped pointer, and
    // the second is not used.
    int nodes = 0;
    node.EnumNodes([](void* n, TnxSqlNode*, void*) { ++*static_cast<int*>(n); }, &nodes,
                   nullptr, enterQueries);
    return nodes;
  };
  EXPECT_EQ(count(*exists, false), 1);
  EXPECT_GT(count(*exists, true), 1);
  // MATCH counts itself and the nodes of the tested expression, but not its sub-query. EXISTS has
  // no tested expression, so it counts 1 until the walk may enter the query.
  EXPECT_EQ(count(*match, false), 1 + count(*match->Tested, false));
  // Tag 2 against tag 1: two EXISTS nodes differ when only their sub-queries differ.
  auto other = std::make_unique<TnxSqlCPExists>(nullptr);
  other->SetSubquery(TestSelect(other.get(), 2));
  EXPECT_FALSE(other->Equals(exists.get()));

  // Evaluation waits for a SELECT that answers it.
  Variant value;
  EXPECT_EQ(ErrorText([&] { exists->Evaluate(&Context, value); }),
            "Error in statement: Method not implemented:sub-query evaluation");

  // EXISTS, MATCH and ALL/ANY take a SELECT; UNIQUE any table expression.
  auto wrong = std::make_unique<TnxSqlCPUnique>(nullptr);
  wrong->SetSubquery(std::make_unique<TnxTestStatement>(wrong.get()));
  // A stream that no writer would produce is made by renaming the class inside a good one. Both
  // names have 14 letters and start at byte 6, so nothing else moves. The reader then meets an
  // EXISTS whose sub-query is no SELECT.
  TBytes bytes = WriteTree(*wrong);
  const std::string unique_name = "TnxSqlCPUnique", exists_name = "TnxSqlCPExists";
  std::memcpy(bytes.data() + 6, exists_name.data(), exists_name.size());
  // The expected message is taken from the reader itself, so the test does not depend on its
  // wording.
  const std::string incompatible = ErrorText([] { TnxSqlPSMReader::RaiseIncompatible(); });
  EXPECT_EQ(ErrorText([&] { ReadTree(bytes); }), incompatible);
}

TEST_F(nxsqlCP, StringsOfDifferentLocalesDoNotCompare) {
  auto english = TnxLocaleDescriptor::Create();
  english->SetLocale(1033);
  auto german = TnxLocaleDescriptor::Create();
  german->SetLocale(1031);
  // Both parameters hold the same text, so only the locale descriptors can make the outcome
  // differ. The result is the error text, empty when none is raised; the inner expectation also
  // checks that an allowed comparison is TRUE.
  const auto compare = [&](const TnxLocaleDescriptor* a, const TnxLocaleDescriptor* b) {
    const TCondTree tree = BuildCondition("? = ?");
    tree.Script->SetParam(0, Variant("a"), 0, a, nxtNullString);
    tree.Script->SetParam(1, Variant("a"), 0, b, nxtNullString);
    return ErrorText([&] { EXPECT_EQ(tree.Cond().EvaluateTruth(&Context), nxSqlTruthTrue); });
  };
  EXPECT_EQ(compare(english.get(), german.get()),
            "Incompatible locale information in comparison");
  EXPECT_EQ(compare(english.get(), english.get()), "");
  // A side without a descriptor fits any locale in this check: only two descriptors that disagree
  // raise the error.
  EXPECT_EQ(compare(english.get(), nullptr), "");
}

TEST_F(nxsqlCP, NotStaysBeforeAnAllOrAnyComparison) {
  // Elsewhere NOT can be folded into the operator, but not before ALL or ANY. With x = 1 and a
  // query giving 1 and 2, x = ALL is false, so NOT x = ALL is true, whereas x <> ALL is false.
  for (bool all : {true, false}) {
    const TCondTree tree = BuildCondition("NOT x = 1");
    auto& simple = static_cast<TnxSqlCPSimple&>(*tree.Cond().GetTerm(0)->GetFactor(0)->Predicate);
    simple.Right.reset();
    auto clause = std::make_unique<TnxSqlAllOrAnyClause>(&simple);
    clause->All = all;
    clause->SetSubquery(TestSelect(clause.get(), 1));
    simple.SetClause(std::move(clause));
    // The reference taken above is used again after this call, so the simplification has to keep
    // the predicate object itself and not put a new one in its place.
    SimplifyFully(tree.Cond());
    EXPECT_EQ(CondText(tree.Cond()), all ? "NOT x = ALL (TEST)" : "NOT x = ANY (TEST)");
    EXPECT_TRUE(simple.IsCostly());
  }
}

TEST_F(nxsqlCP, BadEnumerationsDoNotReadBack) {
  const std::string incompatible = ErrorText([] { TnxSqlPSMReader::RaiseIncompatible(); });
  // The return type is spelled out because a lambda would otherwise deduce a value and try to copy
  // the predicate instead of referring to the one in the tree.
  const auto predicateOf = [](const TCondTree& tree) -> TnxSqlCP& {
    return *tree.Cond().GetTerm(0)->GetFactor(0)->Predicate;
  };
  // Comparison: operator after the left expression; right-present after it.
  {
    const TCondTree tree = BuildCondition("1 = 2");
    const TBytes good = WriteTree(predicateOf(tree));
    const TBytes left = WriteTree(*static_cast<TnxSqlCPSimple&>(predicateOf(tree)).Left);
    // Six bytes precede the class name, whose 14 letters bring the offset to 20, and the left
    // expression follows. Adding left.size() relies on that expression taking as many bytes inside
    // the predicate as when written alone. A change of the stream layout must be followed here.
    const size_t opAt = 1 + 4 + 1 + std::string("TnxSqlCPSimple").size() + left.size();
    // The codes just outside the range 0 to 10 on either side. Each round starts from a fresh copy
    // of the good bytes, so only one field is wrong at a time.
    for (int32_t bad : {11, -1}) {
      TBytes bytes = good;
      std::memcpy(bytes.data() + opAt, &bad, 4);
      EXPECT_EQ(ErrorText([&] { ReadTree(bytes); }), incompatible) << bad;
    }
    TBytes bytes = good;
    const int32_t two = 2;
    // The flag follows the four bytes of the operator. A value of 2 is refused and not taken as
    // merely nonzero.
    std::memcpy(bytes.data() + opAt + 4, &two, 4);
    EXPECT_EQ(ErrorText([&] { ReadTree(bytes); }), incompatible);
    // The last valid code, NOTIN, is read without an error: the reader checks the range of the
    // operator, not whether it suits a plain comparison.
    int32_t ten = 10;
    bytes = good;
    std::memcpy(bytes.data() + opAt, &ten, 4);
    EXPECT_NO_THROW(ReadTree(bytes));
  }
  // IS: the kind first.
  {
    const TCondTree tree = BuildCondition("1 IS NULL");
    // Six bytes and the ten letters of the name put the kind at offset 16.
    const size_t kindAt = 1 + 4 + 1 + std::string("TnxSqlCPIs").size();
    // The kinds 0 to 3 read back; 4 and -1 lie just outside and are refused.
    for (int32_t kind : {0, 1, 2, 3, 4, -1}) {
      TBytes bytes = WriteTree(predicateOf(tree));
      std::memcpy(bytes.data() + kindAt, &kind, 4);
      if (kind <= 3 && kind >= 0) EXPECT_NO_THROW(ReadTree(bytes)) << kind;
      else EXPECT_EQ(ErrorText([&] { ReadTree(bytes); }), incompatible) << kind;
    }
  }
  // MATCH: the kind first.
  {
    // The node has neither a tested expression nor a sub-query, and still reads back when its kind
    // is good. A refusal for kind 3 is thus due to the kind alone.
    TnxSqlCPMatch match(nullptr);
    const size_t kindAt = 1 + 4 + 1 + std::string("TnxSqlCPMatch").size();
    for (int32_t kind : {2, 3}) {
      TBytes bytes = WriteTree(match);
      std::memcpy(bytes.data() + kindAt, &kind, 4);
      if (kind == 2) EXPECT_NO_THROW(ReadTree(bytes));
      else EXPECT_EQ(ErrorText([&] { ReadTree(bytes); }), incompatible);
    }
  }
}

// ------------------------------------------------------- a real database

// Kinds(I Int32, J Int32, D Date, T DateTime, F Boolean, S string 10,
// W Int16).
std::unique_ptr<TnxServerDataDict> CPKindsDictionary() {
  // Beyond the columns named above, L is a 64-bit integer, R a double, G a single, U an unsigned
  // 32-bit integer and B a byte. Together they let a condition mix widths, signs and floating
  // point.
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  f.AddField("I", "", nxtInt32, 0, 0, false);
  f.AddField("J", "", nxtInt32, 0, 0, false);
  f.AddField("D", "", nxtDate, 0, 0, false);
  f.AddField("T", "", nxtDateTime, 0, 0, false);
  f.AddField("F", "", nxtBoolean, 0, 0, false);
  f.AddField("S", "", nxtNullString, 10, 0, false);
  f.AddField("W", "", nxtInt16, 0, 0, false);
  f.AddField("L", "", nxtInt64, 0, 0, false);
  f.AddField("R", "", nxtDouble, 0, 0, false);
  f.AddField("G", "", nxtSingle, 0, 0, false);
  f.AddField("U", "", nxtWord32, 0, 0, false);
  f.AddField("B", "", nxtByte, 0, 0, false);
  d->CheckValid(true);
  return d;
}

class nxsqlCPWorld : public ::testing::Test {
protected:
  void SetUp() override {
    // A failed ASSERT in SetUp keeps the test body from running, so the tests may use Table
    // without checking it.
    ASSERT_EQ(World.Db->TableCreate(false, "Kinds", "", *CPKindsDictionary(), 0, false), 0);
    Table = World.Open("Kinds");
    ASSERT_NE(Table, nullptr);
    // The conditions are evaluated against this record buffer. The tests only set fields in it and
    // never insert a row.
    Table->InitRecordBuffer();
  }

  // A condition over Kinds (qualifier Kinds) on the real database.
  TCondTree Build(const char* text) {
    TCondTree tree = BuildCondition(text);
    // The statement gets a plain pointer to the table, so a tree must not outlive the fixture's
    // Table.
    tree.Statement->Table = Table.get();
    tree.Statement->TableName = "Kinds";
    tree.Statement->SetDatabaseProxy(&World.Proxy());
    return tree;
  }
  void Set(const char* column, const Variant& value) {
    // The column has to be one of the dictionary's names, since the result of FindField is used at
    // once.
    Table->FindField(column)->SetValue(value, 0, false);
  }
  TnxSqlCP& PredicateOf(const TCondTree& tree) {
    return *tree.Cond().GetTerm(0)->GetFactor(0)->Predicate;
  }

  // World comes before Table, and members are destroyed in reverse order, so the table proxy goes
  // away while its database still exists.
  TProxyWorld World;
  std::unique_ptr<TnxSqlTableProxy> Table;
  TnxSqlContext Context{nullptr, 0.0};
};

TEST_F(nxsqlCPWorld, TypeMismatchMessagesAndTheSessionOptions) {
  TnxServerSession& session = World.Db->ServerSession();
  Set("D", Variant(TDateTime(45000.0)));
  Set("T", Variant(TDateTime(45000.0)));
  Set("F", Variant(true));
  Set("I", Variant(int32_t(1)));
  // Each call builds a new tree, because a predicate keeps its binding and the type rule is
  // applied while binding. A tree reused after an option changed could answer under the old
  // setting.
  const auto bindError = [&](const char* text) {
    const TCondTree tree = Build(text);
    return ErrorText([&] { PredicateOf(tree).Bind(&Context); });
  };
  ASSERT_EQ(session.DoSetOption("EXTENDED_DATETIME_COMPATIBLE", "0"), 0);
  // The message gives the left type first and the operands as their SQL text, which accounts for
  // the blank before each one and for the qualifier in the next case.
  EXPECT_EQ(bindError("D = T"),
            "Type mismatch (nxtDate <> nxtDateTime) when comparing =( D,  T) ");
  EXPECT_EQ(bindError("Kinds.T > D"),
            "Type mismatch (nxtDateTime <> nxtDate) when comparing >( Kinds.T,  D) ");
  ASSERT_EQ(session.DoSetOption("EXTENDED_DATETIME_COMPATIBLE", "1"), 0);
  EXPECT_EQ(bindError("D = T"), "");

  ASSERT_EQ(session.DoSetOption("NONSTRICTASSIGNMENT", "0"), 0);
  EXPECT_EQ(bindError("S = I"),
            "Type mismatch (nxtNullString <> nxtInt32) when comparing =( S,  I) ");
  EXPECT_EQ(bindError("W = F"), "");  // a Boolean on the right meets any integer
  // The rule has a direction: with strict assignment an integer column accepts a Boolean on its
  // right, but a Boolean on the left refuses an integer.
  EXPECT_NE(bindError("F = W"), "");
  ASSERT_EQ(session.DoSetOption("NONSTRICTASSIGNMENT", "1"), 0);
  EXPECT_EQ(bindError("F = W"), "");
  Set("F", Variant(false));
  Set("I", Variant(int32_t(0)));
  // With the loose rule a Boolean and an integer not only bind but compare by value: FALSE equals
  // 0.
  const TCondTree tree = Build("F = I");
  EXPECT_EQ(tree.Cond().EvaluateTruth(&Context), nxSqlTruthTrue);
}

TEST_F(nxsqlCPWorld, ColumnEqualsColumnWithAndWithoutTheNativeComparer) {
  const TCondTree native = Build("I = J");
  const TCondTree nativeNot = Build("I <> Kinds.J");
  // Adding 0 leaves the value alone but makes the left side an expression instead of a column,
  // which rules out the native comparer. That gives a reference answer for the same pair of
  // values.
  const TCondTree viaValues = Build("I + 0 = J");
  const TCondTree viaValuesNot = Build("I + 0 <> J");
  // The path is chosen while binding, so this has to come before the questions below. The fourth
  // tree is not asked about its path and is bound by its first evaluation.
  PredicateOf(native).Bind(&Context);
  PredicateOf(nativeNot).Bind(&Context);
  PredicateOf(viaValues).Bind(&Context);
  EXPECT_TRUE(static_cast<TnxSqlCPSimple&>(PredicateOf(native)).UsesNativeComparer());
  EXPECT_TRUE(static_cast<TnxSqlCPSimple&>(PredicateOf(nativeNot)).UsesNativeComparer());
  EXPECT_FALSE(static_cast<TnxSqlCPSimple&>(PredicateOf(viaValues)).UsesNativeComparer());
  // Sixteen pairs: NULL on either or both sides, equal values and opposite signs. The pair of NULL
  // and 0 would show a comparer that looks at the stored bytes and misses the null flag.
  const Variant values[] = {Variant::Null(), Variant(int32_t(0)), Variant(int32_t(7)),
                            Variant(int32_t(-7))};
  for (const Variant& i : values) {
    for (const Variant& j : values) {
      SCOPED_TRACE(VarToStr(i) + " and " + VarToStr(j));
      Set("I", i);
      Set("J", j);
      EXPECT_EQ(native.Cond().EvaluateTruth(&Context), viaValues.Cond().EvaluateTruth(&Context));
      EXPECT_EQ(nativeNot.Cond().EvaluateTruth(&Context),
                viaValuesNot.Cond().EvaluateTruth(&Context));
    }
  }
}

// Switches the in-place numbers off for its scope.
struct TNumbersThroughVariants {
  // The switch is global, so the scope restores it even when binding throws. It sets true rather
  // than the earlier value, so an inner scope would switch the numbers on again for the rest of an
  // outer one.
  TNumbersThroughVariants() { nxSqlSetNumbersInPlace(false); }
  ~TNumbersThroughVariants() { nxSqlSetNumbersInPlace(true); }
};

TEST_F(nxsqlCPWorld, NumbersReadInPlaceAnswerAsTheirVariants) {
  // Each condition over a grid of row values (NULL, signs, overflow, the
  // double tolerance, unsigned values from 2^31 up) answers the same
  // truth or raises the same error with and without the in-place path.
  const char* const conditions[] = {
      "I = 7",          "I * 2 + R > 1000", "- I < J",        "I - J <> 0",
      "L * L > 0",      "L + 1 >= I",       "R = G",          "R <> 0.5",
      "U > 2147483647", "U = L",            "B + W < 3",      "R * 2 = I - J",
      "0 < I",          "W * W * W <= L",   "I BETWEEN J AND L",
      "R BETWEEN 0.5 AND I * 2",            "L NOT BETWEEN - I AND 3000000000",
      // CAST truncates toward zero and raises its range errors and
      // overflows as the Variant conversion does.
      "CAST(R AS INTEGER) = I", "CAST(R AS SMALLINT) < J", "CAST(L AS BYTE) <> B",
      "CAST(U AS INTEGER) >= I", "CAST(R AS BIGINT) > L", "CAST(I AS REAL) = R",
      "CAST(L AS DWORD) = U",   "- CAST(R AS SHORTINT) <= W", "CAST(G AS WORD) + 1 > J",
      "CAST(R * 2 AS INTEGER) BETWEEN J AND CAST(L AS DOUBLE PRECISION)",
  };
  // W and B have no values of their own here; the loop derives them from J and I.
  struct TRow {
    Variant I, J, L, R, G, U;
  };
  const Variant n = Variant::Null();
  // The largest 64-bit value makes L * L and L + 1 overflow, so the two paths must also agree on
  // how an overflow ends.
  const int64_t big = INT64_MAX;
  // The rows aim at limits. 0.5 + 1e-11 is almost 0.5, for the double tolerance. 1e308 doubled
  // exceeds a double and -1e300 exceeds BIGINT. 40000.9 is too large for SMALLINT, whose maximum
  // is 32767. 65535.5 truncates to 65535, the largest WORD, and -0.999 truncates to 0.
  const std::vector<TRow> rows = {
      {I(7), I(7), Variant(int64_t(7)), Variant(7.0), Variant(7.0), I(7)},
      {n, I(1), Variant(int64_t(1)), Variant(0.5), Variant(0.5), I(1)},
      {I(-7), n, Variant(big), Variant(0.5 + 1e-11), Variant(0.5), Variant(int64_t(4294967295))},
      {I(0), I(-3), n, n, Variant(2.25), Variant(int64_t(2147483648))},
      {I(600), I(0), Variant(int64_t(-5)), Variant(-1e300), n, n},
      {I(3), I(5), Variant(int64_t(3000000000)), Variant(1e308), Variant(1.0), I(0)},
      {I(-2), I(-3), Variant(int64_t(-2)), Variant(-2.5), Variant(-2.75), I(2)},
      {I(INT32_MAX), I(32767), Variant(int64_t(300)), Variant(40000.9), Variant(65535.5),
       Variant(int64_t(300))},
      {I(-1), I(1), Variant(int64_t(255)), Variant(-0.999), Variant(0.25), I(255)},
  };
  for (const char* text : conditions) {
    const TCondTree inPlace = Build(text);
    TCondTree viaVariants = Build(text);
    {
      // The switch is consulted while binding, so only this step needs it off. The tree keeps the
      // Variant path afterwards, and both trees can be evaluated side by side with the switch on.
      TNumbersThroughVariants off;
      PredicateOf(viaVariants).Bind(&Context);
    }
    PredicateOf(inPlace).Bind(&Context);
    TnxSqlCP& predicate = PredicateOf(inPlace);
    // The list holds comparisons and BETWEENs, and each class is asked for itself. A condition of
    // a third kind would need a branch of its own, since the second cast is unchecked.
    const bool bound = dynamic_cast<TnxSqlCPSimple*>(&predicate)
                           ? static_cast<TnxSqlCPSimple&>(predicate).ComparesNumbersInPlace()
                           : static_cast<TnxSqlCPBetween&>(predicate).ComparesNumbersInPlace();
    // Without this check a condition that fell back to Variants would pass by being compared with
    // itself.
    EXPECT_TRUE(bound) << text;
    for (const TRow& row : rows) {
      Set("I", row.I);
      Set("J", row.J);
      Set("L", row.L);
      Set("R", row.R);
      Set("G", row.G);
      Set("U", row.U);
      // The values of J in the rows, up to 32767, fit the 16-bit column.
      Set("W", row.J);
      Set("B", row.I.IsNull() ? n : I(std::abs(row.I.AsInteger()) % 256));
      const auto answer = [&](const TCondTree& tree) {
        // An error counts as an answer, so a row where both paths raise the same text passes, and
        // one where only a single path raises fails.
        Variant value;
        const std::string error = ErrorText([&] { tree.Cond().GetValue(&Context, value); });
        return error.empty() ? Shown(value) : error;
      };
      // A filter asks for the truth alone, by its own path.
      const auto truth = [&](const TCondTree& tree) {
        TnxSqlTruth value = nxSqlTruthUnknown;
        const std::string error =
            ErrorText([&] { value = tree.Cond().EvaluateTruth(&Context); });
        return error.empty() ? std::to_string(int(value)) : error;
      };
      EXPECT_EQ(answer(inPlace), answer(viaVariants))
          << text << " with I=" << VarToStr(row.I) << " J=" << VarToStr(row.J)
          << " L=" << VarToStr(row.L) << " R=" << VarToStr(row.R) << " U=" << VarToStr(row.U);
      EXPECT_EQ(truth(inPlace), truth(viaVariants)) << text << " with I=" << VarToStr(row.I);
    }
  }
}

TEST_F(nxsqlCPWorld, NumbersInPlaceOnlyWhereEveryOperandIsANumber) {
  // Text, dates, a division and the NULL literal keep the Variant path.
  const char* const conditions[] = {"S = 'abc'", "D >= D", "I / 2 = 3", "I * 0.5 > R / 2",
                                    "I + '5' = 11", "CAST(S AS INTEGER) = I",
                                    "CAST(I AS FLOAT) = 6", "CAST(I AS DECIMAL(10, 2)) = 6"};
  for (const char* text : conditions) {
    const TCondTree tree = Build(text);
    // The value 6 suits the conditions that do arithmetic on I, such as I / 2 = 3 and I + '5' =
    // 11. Their truth is not checked, only that they evaluate without an error.
    Set("I", I(6));
    EXPECT_EQ(ErrorText([&] { tree.Cond().EvaluateTruth(&Context); }), "") << text;
    // Asked after the evaluation, because that is what binds the predicate and settles the path.
    EXPECT_FALSE(static_cast<TnxSqlCPSimple&>(PredicateOf(tree)).ComparesNumbersInPlace())
        << text;
  }
}

TEST_F(nxsqlCPWorld, DatesReadInPlaceAnswerAsTheirVariants) {
  // A stored date against a date parameter, a date constant or another
  // stored date answers the same truth with and without the in-place
  // path: NULL on either side, a time of day within and beyond the
  // date-time tolerance of =, and a parameter set to another kind after
  // binding (the Variant path then answers, or raises).
  const char* const conditions[] = {"D >= ?", "D = ?",  "D <> ?", "? < D",
                                    "D <= ?", "? = D",  "D > DATE '2023-03-01'",
                                    "DATE '2023-03-01' = D", "D < Kinds.D"};
  const TDateTime day = EncodeDate(2023, 3, 1);
  // The difference between two milliseconds and one gives one millisecond as a fraction of a day.
  // Half of it added to the day stays within the tolerance, and twice it taken away goes beyond.
  const double tolerance = EncodeTime(0, 0, 0, 2) - EncodeTime(0, 0, 0, 1);
  const Variant n = Variant::Null();
  // 1899-12-30 is day zero of the TDateTime count, and year 1 lies far before it, so zero and
  // negative day numbers are covered as well.
  const std::vector<Variant> columnValues = {n, Variant::FromDateTime(day),
                                             Variant::FromDateTime(day - 1),
                                             Variant::FromDateTime(day + 1),
                                             Variant::FromDateTime(EncodeDate(1899, 12, 30)),
                                             Variant::FromDateTime(EncodeDate(1, 1, 1))};
  const std::vector<Variant> parameters = {
      n,
      Variant::FromDateTime(day),
      Variant::FromDateTime(day + tolerance / 2),
      Variant::FromDateTime(day - tolerance * 2),
      Variant::FromDateTime(day + 0.5),
      Variant::FromDateTime(day - 1),
      Variant(day),                         // a double
      Variant(int32_t(45000)),
      Variant(std::u16string(u"2023-03-01")),
      Variant()};
  for (const char* text : conditions) {
    SCOPED_TRACE(text);
    const TCondTree inPlace = Build(text);
    const TCondTree viaVariants = Build(text);
    const bool parameterized = std::strchr(text, '?') != nullptr;
    // A parameter needs a value before Bind. A plain date is used, so the in-place path can be
    // chosen. Later rounds replace the value without binding again, while the declared type stays
    // nxtDate.
    if (parameterized)
      for (const TCondTree* tree : {&inPlace, &viaVariants})
        tree->Script->SetParam(0, parameters[1], 0, nullptr, nxtDate);
    {
      TNumbersThroughVariants off;
      PredicateOf(viaVariants).Bind(&Context);
    }
    PredicateOf(inPlace).Bind(&Context);
    EXPECT_TRUE(static_cast<TnxSqlCPSimple&>(PredicateOf(inPlace)).ComparesDatesInPlace());
    // The two in-place paths exclude each other here: a date comparison must not be reported as
    // one of numbers, although a date is stored as a number of days.
    EXPECT_FALSE(static_cast<TnxSqlCPSimple&>(PredicateOf(inPlace)).ComparesNumbersInPlace());
    EXPECT_FALSE(static_cast<TnxSqlCPSimple&>(PredicateOf(viaVariants)).ComparesDatesInPlace());
    for (const Variant& parameter : parameters) {
      if (parameterized)
        for (const TCondTree* tree : {&inPlace, &viaVariants})
          tree->Script->SetParam(0, parameter, 0, nullptr, nxtDate);
      for (const Variant& value : columnValues) {
        Set("D", value);
        const auto answer = [&](const TCondTree& tree) {
          Variant result;
          const std::string error = ErrorText([&] { tree.Cond().GetValue(&Context, result); });
          return error.empty() ? Shown(result) : error;
        };
        // Returns the same words as Shown, so the value path and the truth path can both be held
        // against a single expected text.
        const auto truth = [&](const TCondTree& tree) {
          TnxSqlTruth t = nxSqlTruthUnknown;
          const std::string error = ErrorText([&] { t = tree.Cond().EvaluateTruth(&Context); });
          if (!error.empty()) return error;
          // The std::string is spelled out because each return in a lambda without a declared type
          // must yield the same type, and the one above returns a string.
          return std::string(t == nxSqlTruthUnknown ? "NULL" : t == nxSqlTruthTrue ? "TRUE" : "FALSE");
        };
        const std::string expected = answer(viaVariants);
        EXPECT_EQ(answer(inPlace), expected)
            << "D=" << VarToStr(value) << " parameter " << VarToStr(parameter);
        EXPECT_EQ(truth(inPlace), expected)
            << "D=" << VarToStr(value) << " parameter " << VarToStr(parameter);
      }
    }
  }
}

// A text with every unit outside ASCII as \u and its decimal code.
std::string ShownText(const std::u16string& text) {
  std::string out;
  for (const char16_t c : text)
    out += c < 0x80 ? std::string(1, char(c)) : "\\u" + std::to_string(unsigned(c));
  return out;
}

// Text columns of every stored kind (8-bit in the default and in other
// code pages, padded CHAR, short, wide) and under collations that ignore
// characters, or none at all (locale 0 orders by code units).
std::unique_ptr<TnxServerDataDict> CPTextsDictionary() {
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  f.AddField("N", "", nxtNullString, 12, 0, false);
  f.AddField("C", "", nxtNullString, 6, 6, false);
  f.AddField("H", "", nxtShortString, 12, 0, false);
  f.AddField("W", "", nxtWideString, 12, 0, false);
  f.AddField("Y", "", nxtNullString, 12, 0, false);
  // Fields are numbered from 0 in the order they were added, so 4 is Y. A column inserted further
  // up would move this and the later overrides to the wrong fields.
  f.Field(4).CreateLocaleDescriptor().SetOverrideStorageCodePage(1251);
  f.AddField("J", "", nxtNullString, 12, 0, false);
  f.Field(5).CreateLocaleDescriptor().SetOverrideStorageCodePage(932);
  f.AddField("E", "", nxtNullString, 12, 0, false);
  // 0x407 is 1031, the German locale that an earlier test sets in decimal.
  f.Field(6).CreateLocaleDescriptor().SetLocale(0x407);
  f.AddField("K", "", nxtWideString, 12, 0, false);
  TnxLocaleDescriptor& k = f.Field(7).CreateLocaleDescriptor();
  k.SetIgnoreSymbols(true);
  k.SetIgnoreNonSpace(true);
  f.AddField("Z", "", nxtNullString, 12, 0, false);
  f.Field(8).CreateLocaleDescriptor().SetLocale(0);
  d->CheckValid(true);
  return d;
}

class nxsqlCPTexts : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(World.Db->TableCreate(false, "Texts", "", *CPTextsDictionary(), 0, false), 0);
    Table = World.Open("Texts");
    ASSERT_NE(Table, nullptr);
    Table->InitRecordBuffer();
  }
  // The text switch and the default code page are global, and the loops below end with code page
  // 932. Restoring them here also covers a test that stops early at a failed ASSERT.
  void TearDown() override {
    nxSqlSetTextInPlace(true);
    SetDefaultCodePage(1252);
  }
  // Takes a std::string because many of the texts are put together with Format from a column and a
  // pattern.
  TCondTree Build(const std::string& text) {
    TCondTree tree = BuildCondition(text);
    tree.Statement->Table = Table.get();
    tree.Statement->TableName = "Texts";
    tree.Statement->SetDatabaseProxy(&World.Proxy());
    return tree;
  }
  TnxSqlCPSimple& ComparisonOf(const TCondTree& tree) {
    return static_cast<TnxSqlCPSimple&>(*tree.Cond().GetTerm(0)->GetFactor(0)->Predicate);
  }
  // Asks for the value, as a SELECT list would; TruthAnswer asks for the truth, as a filter does.
  // Both report in the same words, so either result can be compared with the other path's answer.
  std::string Answer(const TCondTree& tree) {
    Variant value;
    const std::string error = ErrorText([&] { tree.Cond().GetValue(&Context, value); });
    return error.empty() ? Shown(value) : error;
  }
  std::string TruthAnswer(const TCondTree& tree) {
    TnxSqlTruth truth = nxSqlTruthUnknown;
    const std::string error = ErrorText([&] { truth = tree.Cond().EvaluateTruth(&Context); });
    if (!error.empty()) return error;
    return truth == nxSqlTruthUnknown ? "NULL" : truth == nxSqlTruthTrue ? "TRUE" : "FALSE";
  }

  TProxyWorld World;
  std::unique_ptr<TnxSqlTableProxy> Table;
  TnxSqlContext Context{nullptr, 0.0};
};

TEST_F(nxsqlCPTexts, StoredTextAgainstAConstantAnswersAsTheVariant) {
  // Every column kind, operator and stored value answers the same read
  // where it is stored as through its Variant: NULL, the empty text,
  // texts of characters a collation ignores (a soft hyphen, a control
  // character, blanks, a hyphen under IGNORE SYMBOLS), ASCII and non-ASCII
  // starts, padding, the constant on either side.
  const char* const columns[] = {"N", "C", "H", "W", "Y", "J", "E", "K", "Z"};
  // The last pattern joins two empty literals: an expression made only of constants still counts
  // as a constant and must take the in-place path.
  const char* const forms[] = {"%s <> ''",    "%s = ''",      "%s > ''",     "%s <= ''",
                               "'' < %s",     "'' <> %s",     "%s = 'abc'",  "%s <> 'ABC'",
                               "%s < 'b'",    "%s >= ' ab'",  "'a' >= %s",   "%s = 'a '",
                               "%s <> '-'",   "%s = '' || ''"};
  const Variant null = Variant::Null();
  // The longest value has five characters, so each fits the six of column C and no value is cut
  // off.
  const std::vector<Variant> values = {
      null,
      Variant(std::u16string(u"")),
      Variant(std::u16string(u"abc")),
      Variant(std::u16string(u"ABC")),
      Variant(std::u16string(u"a")),
      Variant(std::u16string(u"a  ")),
      Variant(std::u16string(u"0x")),
      Variant(std::u16string(u"Zeta")),
      Variant(std::u16string(u" ")),
      Variant(std::u16string(u" ab  ")),
      Variant(std::u16string(u"-")),
      Variant(std::u16string(u"-a")),
      Variant(std::u16string(u"\u00ad")),
      Variant(std::u16string(u"\u00adb")),
      Variant(std::u16string(u"\u0001")),
      Variant(std::u16string(u"\u00e9t\u00e9")),
      Variant(std::u16string(u"\u0436\u0443\u043a")),
      Variant(std::u16string(u"\u65e5\u672c"))};
  for (const uint32_t codePage : {1252u, 932u}) {
    // Set before the trees are built, so they bind under the code page they are evaluated with.
    ASSERT_TRUE(SetDefaultCodePage(codePage));
    SCOPED_TRACE("default code page " + std::to_string(codePage));
    for (const char* column : columns) {
      for (const char* form : forms) {
        const std::string text = Format(form, column);
        SCOPED_TRACE(text);
        const TCondTree inPlace = Build(text);
        const TCondTree viaVariant = Build(text);
        // The order matters: one tree is bound with the switch off and the other after it is on
        // again. Each keeps the path chosen at its Bind, so the loop below needs no further
        // switching.
        nxSqlSetTextInPlace(false);
        ComparisonOf(viaVariant).Bind(&Context);
        nxSqlSetTextInPlace(true);
        ComparisonOf(inPlace).Bind(&Context);
        EXPECT_TRUE(ComparisonOf(inPlace).ComparesTextInPlace());
        EXPECT_FALSE(ComparisonOf(viaVariant).ComparesTextInPlace());
        for (const Variant& value : values) {
          // One write serves both trees. A character that the column's code page lacks may be
          // stored as something else, but both paths then read the same stored text, and their
          // agreement is all that is checked.
          Table->FindField(column)->SetValue(value, 1, false);
          const std::string expected = Answer(viaVariant);
          const std::string shown = value.IsNull() ? "NULL" : ShownText(value.AsWideString());
          EXPECT_EQ(Answer(inPlace), expected) << "value " << shown;
          EXPECT_EQ(TruthAnswer(inPlace), expected) << "truth of value " << shown;
        }
      }
    }
  }
}

TEST_F(nxsqlCPTexts, CharactersTheCollationIgnoresEqualTheEmptyText) {
  // The cases the shortcut must leave to the collation do occur: under a
  // locale a soft hyphen alone equals '', under code-unit order it does
  // not; a letter after it still makes the text greater.
  struct TCase {
    const char* Column;
    std::u16string Value;
    const char* Expected;  // of "<column> <> ''"
  };
  // Two blanks show the effect of padding: column N keeps them and is greater than '', while the
  // padded column C treats them as filling and equals ''. A hyphen in K is ignored like the soft
  // hyphen in E, until a letter follows.
  const std::vector<TCase> cases = {
      {"E", u"\u00ad", "FALSE"}, {"E", u"\u00adb", "TRUE"}, {"E", u"b", "TRUE"},
      {"E", u"", "FALSE"},       {"K", u"-", "FALSE"},      {"K", u"-a", "TRUE"},
      {"Z", u"\u00ad", "TRUE"},  {"Z", u"", "FALSE"},       {"N", u"  ", "TRUE"},
      {"C", u"  ", "FALSE"},     {"C", u"x ", "TRUE"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Column) + " holding '" + ShownText(c.Value) + "'");
    const TCondTree tree = Build(Format("%s <> ''", c.Column));
    Table->FindField(c.Column)->SetValue(Variant(c.Value), 1, false);
    EXPECT_EQ(Answer(tree), c.Expected);
    // The path is settled by the evaluation just before. The check shows that these answers come
    // from the in-place path and not from a fallback to Variants.
    EXPECT_TRUE(ComparisonOf(tree).ComparesTextInPlace());
  }
}

TEST_F(nxsqlCPTexts, StoredTextAgainstAnotherColumnAnswersAsTheVariants) {
  // Two text columns read where they are stored answer as their Variants:
  // NULL on either side, the same bytes, padding on one side only, texts
  // equal only under the collation (ignored characters, IGNORE SYMBOLS),
  // other code pages and wide against 8-bit; incompatible locales raise
  // the same error both ways.
  const char* const conditions[] = {"N = Texts.N", "N = C",  "C <> N", "N = H",  "H < N",
                                    "N = W",       "W >= N", "Y = N",  "J <> N", "N = Y",
                                    "C = W",       "K = W",  "W <> K", "E = N",  "Z > N",
                                    "N = Z"};
  const std::vector<Variant> values = {
      Variant::Null(),
      Variant(std::u16string(u"")),
      Variant(std::u16string(u"abc")),
      Variant(std::u16string(u"ABC")),
      Variant(std::u16string(u"a  ")),
      Variant(std::u16string(u"a")),
      Variant(std::u16string(u"-a")),
      Variant(std::u16string(u"\u00ad")),
      Variant(std::u16string(u"\u00e9t\u00e9")),
      Variant(std::u16string(u"\u0436\u0443\u043a"))};
  for (const uint32_t codePage : {1252u, 932u}) {
    ASSERT_TRUE(SetDefaultCodePage(codePage));
    SCOPED_TRACE("default code page " + std::to_string(codePage));
    for (const char* text : conditions) {
      SCOPED_TRACE(text);
      const TCondTree inPlace = Build(text);
      const TCondTree viaVariants = Build(text);
      nxSqlSetTextInPlace(false);
      // Columns with incompatible locales are refused here. ErrorText catches the error, so the
      // switch is turned on again on the next line in any case.
      const std::string bindError = ErrorText([&] { ComparisonOf(viaVariants).Bind(&Context); });
      nxSqlSetTextInPlace(true);
      // An ASSERT, since evaluating makes no sense if one tree is bound and the other is not. When
      // both are refused with the same text, the condition has passed and the loop goes on.
      ASSERT_EQ(ErrorText([&] { ComparisonOf(inPlace).Bind(&Context); }), bindError);
      if (!bindError.empty()) continue;
      // Two columns of one type here meet through the native comparer.
      EXPECT_TRUE(ComparisonOf(inPlace).ComparesTextInPlace() ||
                  ComparisonOf(inPlace).UsesNativeComparer());
      EXPECT_FALSE(ComparisonOf(viaVariants).ComparesTextInPlace());
      // The column names are the first and last letter of the text, so a condition added to the
      // list has to begin and end with a one-letter column.
      const std::string left(text, 1), right(1, text[std::strlen(text) - 1]);
      for (const Variant& a : values) {
        for (const Variant& b : values) {
          Table->FindField(left.c_str())->SetValue(a, 1, false);
          Table->FindField(right.c_str())->SetValue(b, 1, false);
          // For N = Texts.N the second write replaces the first. Of the 100 pairs only the 10 with
          // the same value on both sides describe a possible row; the others are skipped.
          if (left == right && !(a.IsNull() && b.IsNull()) &&
              (a.IsNull() || b.IsNull() || a.AsWideString() != b.AsWideString()))
            continue;  // one column holds one value
          const std::string expected = Answer(viaVariants);
          const auto shown = [](const Variant& v) {
            return v.IsNull() ? std::string("NULL") : ShownText(v.AsWideString());
          };
          EXPECT_EQ(Answer(inPlace), expected) << shown(a) << " and " << shown(b);
          EXPECT_EQ(TruthAnswer(inPlace), expected) << shown(a) << " and " << shown(b);
        }
      }
    }
  }
}

TEST_F(nxsqlCPTexts, OnlyAColumnAgainstAConstantOrAColumnIsReadInPlace) {
  // A parameter may change between runs, an expression has no stored
  // text.
  const char* const conditions[] = {"N = ?", "UPPER(N) = 'A'", "N || 'x' = 'ax'", "N = 5",
                                    "N = W || ''"};
  for (const char* text : conditions) {
    const TCondTree tree = Build(text);
    if (std::strchr(text, '?'))
      tree.Script->SetParam(0, Variant(std::u16string(u"a")), 0, nullptr, nxtNullString);
    Table->FindField("N")->SetValue(Variant(std::u16string(u"a")), 1, false);
    Table->FindField("W")->SetValue(Variant(std::u16string(u"a")), 1, false);
    // The outcome is dropped on purpose, error included, because only the path chosen while
    // binding matters to this test.
    ErrorText([&] { tree.Cond().EvaluateTruth(&Context); });
    EXPECT_FALSE(ComparisonOf(tree).ComparesTextInPlace()) << text;
  }
}

TEST_F(nxsqlCPWorld, KeyRelationsOfferedForTheTable) {
  struct TCase {
    const char* Text;
    bool Offered;
    TnxSqlRelOp Op;
    const char* Column;
    const char* Value;
    bool NullRelation;
  };
  // A relation is offered with the column on the left, so 5 < Kinds.I becomes I > 5, and a NOT is
  // folded in, so NOT I <= ? + 1 becomes I > ? + 1. IS NULL turns into equality with NULL and sets
  // the null flag. F IS NOT TRUE holds for both FALSE and NULL, which no single relation on F
  // expresses.
  const std::vector<TCase> cases = {
      {"I = 5", true, nxSqlRelEqual, "I", " 5", false},
      {"5 < Kinds.I", true, nxSqlRelGreater, "I", " 5", false},
      {"NOT I <= ? + 1", true, nxSqlRelGreater, "I", " ? /* 0 */ +  1", false},
      {"I <> 5", true, nxSqlRelNotEqual, "I", " 5", false},
      {"I = J", false, 0, "", "", false},  // the value reads the table itself
      {"I + 1 = 5", false, 0, "", "", false},
      {"I IS NULL", true, nxSqlRelEqual, "I", "NULL", true},
      {"I IS NOT NULL", true, nxSqlRelNotEqual, "I", "NULL", true},
      {"NOT I IS NULL", true, nxSqlRelNotEqual, "I", "NULL", true},
      {"F IS TRUE", true, nxSqlRelEqual, "F", " TRUE", false},
      {"F IS FALSE", true, nxSqlRelEqual, "F", " FALSE", false},
      {"F IS NOT TRUE", false, 0, "", "", false},
      {"F IS NOT FALSE", false, 0, "", "", false},
      {"F IS UNKNOWN", false, 0, "", "", false},
      {"I BETWEEN 1 AND 2", false, 0, "", "", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    const TCondTree tree = Build(c.Text);
    TnxSqlCondFactor& factor = *tree.Cond().GetTerm(0)->GetFactor(0);
    // These are filled in by the call. Starting nullRelation as false and the pointers as null
    // makes a result that was never set show up in the checks below.
    bool nullRelation = false, exact = true;
    TnxSqlNode* value = nullptr;
    TnxSqlRelOp op = 0;
    TnxSqlFieldProxy* field = nullptr;
    const bool offered =
        factor.GetKeyRelation(&Context, Table.get(), true, nullRelation, exact, value, op, field);
    ASSERT_EQ(offered, c.Offered);
    // The outputs are looked at only when a relation was offered.
    if (!offered) continue;
    EXPECT_EQ(op, c.Op);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->GetName(), c.Column);
    EXPECT_EQ(WideToAnsi(value->GetSqlText(), 0), c.Value);
    EXPECT_EQ(nullRelation, c.NullRelation);
  }
}

TEST_F(nxsqlCPWorld, FilterQuestionsAndLevels) {
  // Four factors with four roles: a column against a constant, two columns of one table, a
  // qualified column, and a factor without any column.
  const TCondTree tree = Build("I = 5 AND J < I AND Kinds.S = 'x' AND 1 = 1");
  TnxSqlCondTerm& term = *tree.Cond().GetTerm(0);
  std::string name;
  EXPECT_TRUE(term.GetFactor(0)->IsColumnFilter(&Context, Table.get()));
  EXPECT_TRUE(term.GetFactor(0)->GetFilterField(&Context, Table.get(), name));
  EXPECT_EQ(name, "I");
  EXPECT_FALSE(term.GetFactor(1)->IsColumnFilter(&Context, Table.get()));
  EXPECT_FALSE(term.GetFactor(1)->GetFilterField(&Context, Table.get(), name));
  EXPECT_TRUE(term.GetFactor(2)->GetFilterField(&Context, Table.get(), name));
  EXPECT_EQ(name, "S");
  EXPECT_TRUE(term.GetFactor(2)->Predicate->ComparesColumnWithConstant("Kinds"));
  // The lower-case name matches as well: table names are compared without regard to case.
  EXPECT_TRUE(term.GetFactor(2)->Predicate->RestrictsColumnOfTable("kinds"));
  EXPECT_FALSE(term.GetFactor(1)->Predicate->RestrictsColumnOfTable("Kinds"));
  // The level is a position in this list. I = 5 reads the table at index 1 and gets 1, while 1 = 1
  // reads no table and gets 2, the length of the list.
  tree.Cond().AssignLevels(&Context, {nullptr, Table.get()});
  EXPECT_EQ(term.GetFactor(0)->Level, 1);
  EXPECT_EQ(term.GetFactor(3)->Level, 2);
  TStringList names;
  EXPECT_FALSE(tree.Cond().CollectColumnsOfTable("Kinds", names));  // unqualified columns
  // A result of false does not empty the list: the one qualified column has still been collected.
  EXPECT_EQ(names.Count(), 1);
}

TEST_F(nxsqlCPWorld, JoinColumnsAndLevelsOverTwoTables) {
  // A second proxy on the same stored table, so only the name O and the proxy itself tell the two
  // sides apart.
  std::unique_ptr<TnxSqlTableProxy> other = World.Open("Kinds");
  ASSERT_NE(other, nullptr);
  const auto join = [&](const char* text, std::string& names) {
    TCondTree tree = Build(text);
    tree.Statement->OtherTable = other.get();
    tree.Statement->OtherTableName = "O";
    TnxSqlFieldProxy* field = nullptr;
    TnxSqlFieldProxy* otherField = nullptr;
    // The fields come back by table and not by side: for O.W = Kinds.J the first is J of Table and
    // the second W of the other one.
    const bool found = tree.Cond().GetTerm(0)->GetFactor(0)->GetJoinColumns(
        &Context, Table.get(), true, field, otherField, other.get());
    names = found ? field->GetName() + "=" + otherField->GetName() : "";
    if (found) {
      EXPECT_EQ(&field->OwnerTable(), Table.get());
      EXPECT_EQ(&otherField->OwnerTable(), other.get());
    }
    return found;
  };
  std::string names;
  EXPECT_TRUE(join("Kinds.I = O.J", names));
  EXPECT_EQ(names, "I=J");
  EXPECT_TRUE(join("O.W = Kinds.J", names));
  EXPECT_EQ(names, "J=W");
  // Only an equality between plain columns of the two tables is a join. Refused are another
  // operator, two columns of one table, and a negated comparison with an expression.
  EXPECT_FALSE(join("Kinds.I < O.J", names));
  EXPECT_FALSE(join("Kinds.I = Kinds.J", names));
  EXPECT_FALSE(join("NOT Kinds.I = O.J + 1", names));

  TCondTree tree = Build("O.J = 1 AND Kinds.I = O.J AND 2 = 2");
  tree.Statement->OtherTable = other.get();
  tree.Statement->OtherTableName = "O";
  // A factor that reads both tables gets the lower index: Kinds.I = O.J is 0, while O.J = 1 reads
  // only the second table and is 1. The constant factor again gets the length of the list.
  tree.Cond().AssignLevels(&Context, {Table.get(), other.get()});
  const TnxSqlCondTerm& term = *tree.Cond().GetTerm(0);
  EXPECT_EQ(term.GetFactor(0)->Level, 1);
  EXPECT_EQ(term.GetFactor(1)->Level, 0);
  EXPECT_EQ(term.GetFactor(2)->Level, 2);
}

TEST_F(nxsqlCPWorld, IsNullOfAColumnReadsTheNullFlag) {
  const TCondTree tree = Build("I IS NOT NULL");
  // Taken before the first evaluation, to be compared with the bytes written once the predicate
  // has changed its mode.
  const TBytes plain = WriteTree(tree.Cond());
  auto& is = static_cast<TnxSqlCPIs&>(PredicateOf(tree));
  EXPECT_FALSE(is.InFieldNullMode());
  Set("I", Variant::Null());
  EXPECT_EQ(tree.Cond().EvaluateTruth(&Context), nxSqlTruthFalse);
  EXPECT_TRUE(is.InFieldNullMode());
  Set("I", Variant(int32_t(3)));
  EXPECT_EQ(tree.Cond().EvaluateTruth(&Context), nxSqlTruthTrue);
  // The mode is no class of its own in the stream.
  EXPECT_EQ(WriteTree(tree.Cond()), plain);
  // Dropping the binding must leave the predicate usable: the next evaluation binds it again and
  // answers as before.
  tree.Cond().ResetBinding();
  Set("I", Variant::Null());
  EXPECT_EQ(tree.Cond().EvaluateTruth(&Context), nxSqlTruthFalse);
}

// -------------------------------------------------- differential (SQLite)

TEST_F(nxsqlCP, BoundValuesAgreeWithSqlite) {
  // Each form in SQLite's text (?N numbered) and ours (? in order of the
  // SQLite slots listed).
  struct TForm {
    const char* Sqlite;
    const char* Ours;
    // Numbers of the SQLite slots, counted from 1, in the order of our question marks, which are
    // numbered from 0.
    std::vector<int> Slots;
  };
  const std::vector<TForm> forms = {
      {"?1 = ?2", "? = ?", {1, 2}},
      {"?1 <> ?2", "? <> ?", {1, 2}},
      {"?1 < ?2", "? < ?", {1, 2}},
      {"?1 <= ?2", "? <= ?", {1, 2}},
      {"?1 > ?2", "? > ?", {1, 2}},
      {"?1 >= ?2", "? >= ?", {1, 2}},
      {"NOT ?1 = ?2", "NOT ? = ?", {1, 2}},
      {"?1 BETWEEN ?2 AND ?3", "? BETWEEN ? AND ?", {1, 2, 3}},
      {"?1 NOT BETWEEN ?2 AND ?3", "? NOT BETWEEN ? AND ?", {1, 2, 3}},
      {"NOT (?1 BETWEEN ?2 AND ?3)", "NOT ? BETWEEN ? AND ?", {1, 2, 3}},
      {"?1 IS NULL", "? IS NULL", {1}},
      {"?1 IS NOT NULL", "? IS NOT NULL", {1}},
      {"NOT (?1 = ?2 OR ?3 = ?4)", "NOT (? = ? OR ? = ?)", {1, 2, 3, 4}},
      {"?1 = ?2 AND ?3 = ?4", "? = ? AND ? = ?", {1, 2, 3, 4}},
  };
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // Each family holds one kind of value, because SQLite orders bound values of different storage
  // classes by class and not by value. NULL comes first in each, so index 1 can tell the kind.
  const std::vector<std::vector<Variant>> families = {
      {Variant::Null(), Variant(int64_t(0)), Variant(int64_t(2)), Variant(int64_t(-5))},
      {Variant::Null(), Variant(0.5), Variant(2.0), Variant(-1e10)},
      {Variant::Null(), Variant("a"), Variant("b"), Variant(""), Variant("ab")},
  };
  int compared = 0;
  for (const TForm& form : forms) {
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, ("SELECT " + std::string(form.Sqlite)).c_str(), -1,
                                 &statement, nullptr),
              SQLITE_OK);
    const int count = sqlite3_bind_parameter_count(statement);
    for (const std::vector<Variant>& values : families) {
      // One index per slot, counted like the digits of an odometer, so that each combination of
      // the family's values is tried.
      std::vector<size_t> at(size_t(count), 0);
      for (;;) {
        std::vector<Variant> bound;
        for (int k = 0; k < count; ++k) bound.push_back(values[at[size_t(k)]]);
        // A statement that has been stepped must be reset before new values can be bound to it.
        sqlite3_reset(statement);
        for (int k = 0; k < count; ++k) {
          const Variant& v = bound[size_t(k)];
          // NULL is tested first because it belongs to every family. The text is bound as
          // SQLITE_TRANSIENT, which makes SQLite copy it; the string from AsString is a temporary
          // and is gone once the call ends.
          if (v.IsNull()) sqlite3_bind_null(statement, k + 1);
          else if (v.VarType() == varInt64) sqlite3_bind_int64(statement, k + 1, v.AsInt64());
          else if (v.IsFloat()) sqlite3_bind_double(statement, k + 1, v.AsDouble());
          else sqlite3_bind_text(statement, k + 1, v.AsString().c_str(), -1, SQLITE_TRANSIENT);
        }
        ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
        const std::string expected =
            sqlite3_column_type(statement, 0) == SQLITE_NULL ? "NULL"
            : sqlite3_column_int(statement, 0) ? "TRUE" : "FALSE";
        const TCondTree tree = BuildCondition(form.Ours);
        for (size_t k = 0; k < form.Slots.size(); ++k) {
          const Variant& v = bound[size_t(form.Slots[k] - 1)];
          // The type comes from the family and not from the value, so a bound NULL is still
          // declared as Int64, Double or text like its neighbours.
          const TnxFieldType type = values[1].VarType() == varInt64 ? nxtInt64
                                    : values[1].IsFloat()            ? nxtDouble
                                                                     : nxtNullString;
          tree.Script->SetParam(int32_t(k), v, 0, nullptr, type);
        }
        std::string shown;
        for (const Variant& v : bound) shown += " " + (v.IsNull() ? "NULL" : VarToStr(v));
        Variant value;
        tree.Cond().GetValue(&Context, value);
        EXPECT_EQ(Shown(value), expected) << form.Ours << " with" << shown;
        ++compared;
        // Raises the first index and carries: one that reaches the family's size returns to 0 and
        // the next is raised. With two slots and four values, index pair (3, 0) is followed by (0,
        // 1), and after (3, 3) both wrap, k reaches 2 and the loop ends.
        size_t k = 0;
        while (k < at.size() && ++at[k] == values.size()) at[k++] = 0;
        if (k == at.size()) break;
      }
    }
    // Finalized before the database is closed, since sqlite3_close refuses while a statement is
    // still open.
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  // Guards against loops that quietly run short. The families have 4, 4 and 5 values: seven forms
  // with two slots give 399 comparisons, three with three give 759, two with one give 26 and two
  // with four give 2274, in all 3458.
  EXPECT_GT(compared, 3000);
}

}  // namespace
}  // namespace nx::test
