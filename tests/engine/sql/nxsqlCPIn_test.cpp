// IN over a value list: SQL's three truths as the OR of '=', padding,
// numbers by value, key relations on a real table, text and golden stream,
// padded columns in SQL with and without an index, and agreement with
// SQLite over bound values.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "HexFixture.h"
#include "ProxyTestSupport.h"
#include "SqlStatementSupport.h"
#include "SqlTestConds.h"
#include "SqlTestPredicates.h"
#include "nxsqlCPIn.h"
#include "nxsqlContext.h"
#include "nxsqlParmDef.h"

namespace nx::test {
namespace {

// -------------------------------------------------------- sub-queries

// A sub-query of one Int32 column holding Values; counts its opening and
// unpreparing.
class TInTestSelect : public TnxTestSelect, public InxSqlSubquery {
  NX_SQL_NODE_CLASS(TInTestSelect, "TInTestSelect")
  using TnxTestSelect::TnxTestSelect;

  std::vector<int32_t> Values;
  bool Correlated = false;
  int32_t Columns = 1;
  int Opened = 0;
  int Unprepared = 0;

  void OpenAsSubquery(TnxSqlContext*, bool multiColumn) override {
    ++Opened;
    if (!multiColumn && Columns != 1)
      throw Exception("Error in IN clause: Single-column query expected");
  }
  TnxFieldType GetResultFieldType(TnxSqlContext*) override { return nxtInt32; }
  const TnxLocaleDescriptor* GetResultLocale(TnxSqlContext*) override { return nullptr; }
  bool EvaluateExists(TnxSqlContext*) override { return !Values.empty(); }
  void EvaluateAll(TnxSqlContext*, TnxSqlRelOp, Variant& result, const Variant&) override {
    result = Variant::Null();
  }
  void EvaluateAny(TnxSqlContext*, TnxSqlRelOp, Variant& result, const Variant&) override {
    result = Variant::Null();
  }
  TnxSqlTruth EvaluateIn(TnxSqlContext*, const Variant& value, bool) override {
    return std::find(Values.begin(), Values.end(), value.AsInteger()) != Values.end()
               ? nxSqlTruthTrue
               : nxSqlTruthFalse;
  }
  void GetScalarValue(TnxSqlContext*, Variant& value) override { value = Variant::Null(); }
  bool MatchValue(TnxSqlContext*, const Variant&, bool) override { return false; }
  bool EvaluateUnique(TnxSqlContext*) override { return true; }
  bool IsCorrelated(TnxSqlContext*) override { return Correlated; }
  void Unprepare() override { ++Unprepared; }
};

// Tested [NOT] IN (sub-query) over People.A.
struct TInSubquery {
  TCondTree Tree;
  TnxSqlCPIn* In;
  TnxSqlInSub* Operand;
  TnxTestSelect* Select;
};

template <class TSelect>
TInSubquery InSubquery(const std::string& tested, bool negated) {
  TInSubquery q{BuildCondition(tested + " IN (1)"), nullptr, nullptr, nullptr};
  q.In = static_cast<TnxSqlCPIn*>(q.Tree.Cond().GetTerm(0)->GetFactor(0)->Predicate.get());
  auto operand = std::make_unique<TnxSqlInSub>(q.In);
  operand->Negated = negated;
  q.Select = static_cast<TnxTestSelect*>(
      operand->SetSubquery(std::make_unique<TSelect>(operand.get())));
  q.Operand = static_cast<TnxSqlInSub*>(q.In->SetOperand(std::move(operand)));
  return q;
}

// A context with a padded CHAR(5) variable Pad holding ' ab', padded
// CHAR(6) variables Spaced holding '  a b ', Blank holding '  ' and
// Nothing holding NULL, a padded NCHAR(6) variable Wide holding '  a b ',
// a VARCHAR(10) variable Loose holding '  a b ' and a DECIMAL(8, 2)
// variable Amount holding 1.5.
class nxsqlCPInValues : public ::testing::Test {
protected:
  nxsqlCPInValues() {
    DeclareType(PadDef, nxtNullString, 5, 1);
    DeclareType(FixedDef, nxtNullString, 6, 6);
    DeclareType(WideDef, nxtWideString, 6, 6);
    DeclareType(LooseDef, nxtNullString, 10);
    DeclareType(DecDef, nxtBCD, 8, 2);
    Context.DeclareVariables({{"Pad", &PadDef}, {"Spaced", &FixedDef}, {"Blank", &FixedDef},
                              {"Nothing", &FixedDef}, {"Wide", &WideDef}, {"Loose", &LooseDef},
                              {"Amount", &DecDef}});
    Context.SetVariable("Pad", Variant(std::string(" ab")), nullptr);
    Context.SetVariable("Spaced", Variant(std::string("  a b ")), nullptr);
    Context.SetVariable("Blank", Variant(std::string("  ")), nullptr);
    Context.SetVariable("Nothing", Variant::Null(), nullptr);
    Context.SetVariable("Wide", Variant(std::u16string(u"  a b ")), nullptr);
    Context.SetVariable("Loose", Variant(std::string("  a b ")), nullptr);
    Context.SetVariable("Amount", Variant(1.5), nullptr);
  }

  TSqlCondClassesScope Classes;
  TnxSqlParmDef PadDef;
  TnxSqlParmDef FixedDef;
  TnxSqlParmDef WideDef;
  TnxSqlParmDef LooseDef;
  TnxSqlParmDef DecDef;
  TnxSqlContext Context{nullptr, 0.0};
};

TEST_F(nxsqlCPInValues, ThreeTruths) {
  const Variant null = Variant::Null();
  const Variant one(int32_t(1)), two(int32_t(2)), three(int32_t(3));
  struct TCase {
    std::string Text;
    std::vector<Variant> Params;
    std::string Expected;
  };
  const TCase cases[] = {
      {"? IN (?, ?)", {one, two, null}, "NULL"},
      {"? NOT IN (?, ?)", {one, two, null}, "NULL"},
      {"NOT ? IN (?, ?)", {one, two, null}, "NULL"},
      {"? NOT IN (?, ?)", {one, two, three}, "TRUE"},
      {"? IN (?, ?)", {one, two, three}, "FALSE"},
      {"? IN (?, ?)", {null, one, two}, "NULL"},
      {"? NOT IN (?, ?)", {null, one, two}, "NULL"},
      {"? IN (?, ?)", {one, null, one}, "TRUE"},
      {"? NOT IN (?, ?)", {one, null, one}, "FALSE"},
      {"1 NOT IN (2, 3)", {}, "TRUE"},
      // Numbers by value, whatever their kind.
      {"1 IN (1.0, 3)", {}, "TRUE"},
      {"? IN (1, 2)", {Variant(2.0)}, "TRUE"},
      {"? IN (?)", {Variant(int64_t(5)), Variant(int32_t(5))}, "TRUE"},
      {"? IN (7, 3, -2)", {Variant(int32_t(-2))}, "TRUE"},
      {"? IN (7, 3, -2)", {Variant(int64_t(4))}, "FALSE"},
      {"? NOT IN (7, 3, -2)", {Variant(int64_t(3))}, "FALSE"},
      {"? IN (7, 3)", {Variant(3.0)}, "TRUE"},
      {"? IN (7, 3.5)", {Variant(int32_t(7))}, "TRUE"},
      {"Amount IN (1.5)", {}, "TRUE"},
      {"Amount IN (1.50, 7)", {}, "TRUE"},
      {"Amount IN (2)", {}, "FALSE"},
      {"Amount NOT IN (1.50)", {}, "FALSE"},
      // Texts: a padded value, and each text of the list against it, loses
      // its blanks at both ends; the blanks inside stay.
      {"'a' IN ('b', 'a')", {}, "TRUE"},
      {"'a' IN ('A')", {}, "FALSE"},
      {"Pad IN ('ab')", {}, "TRUE"},
      {"Pad IN (' ab')", {}, "TRUE"},
      {"Pad IN ('x', ' ab  ')", {}, "TRUE"},
      {"Pad NOT IN ('ab')", {}, "FALSE"},
      {"Pad IN ('a b')", {}, "FALSE"},
      {"Spaced IN ('a b')", {}, "TRUE"},
      {"Spaced IN ('a b  ')", {}, "TRUE"},
      {"Spaced IN ('   a b')", {}, "TRUE"},
      {"Spaced IN ('a  b')", {}, "FALSE"},
      {"Spaced NOT IN ('x', 'a b')", {}, "FALSE"},
      {"Spaced NOT IN ('x', 'a')", {}, "TRUE"},
      {"Spaced IN (?)", {Variant(" a b  ")}, "TRUE"},
      {"Spaced IN (?)", {Variant(u" a b")}, "TRUE"},
      {"Spaced IN (Loose)", {}, "TRUE"},
      {"Wide IN ('a b')", {}, "TRUE"},
      {"Wide NOT IN (' a b ')", {}, "FALSE"},
      // Blanks only leave nothing.
      {"Blank IN ('')", {}, "TRUE"},
      {"Blank IN ('    ')", {}, "TRUE"},
      {"Blank IN (' x')", {}, "FALSE"},
      {"Blank NOT IN ('')", {}, "FALSE"},
      // NULL on either side.
      {"Nothing IN ('a', '')", {}, "NULL"},
      {"Nothing NOT IN ('a')", {}, "NULL"},
      {"Spaced IN ('x', Nothing)", {}, "NULL"},
      {"Spaced NOT IN ('x', Nothing)", {}, "NULL"},
      {"Spaced IN (Nothing, 'a b')", {}, "TRUE"},
      {"Spaced NOT IN (Nothing, 'a b')", {}, "FALSE"},
      // Without the padding nothing more is trimmed.
      {"Loose IN ('a b')", {}, "FALSE"},
      {"Loose IN ('  a b ')", {}, "TRUE"},
      {"Loose IN ('  a b')", {}, "FALSE"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(CondValue(Context, c.Text, c.Params, nxtInt32), c.Expected);
  }
}

TEST_F(nxsqlCPInValues, TypesMustMeet) {
  EXPECT_EQ(CondValue(Context, "? IN ('a')", {Variant(int32_t(1))}),
            "Type mismatch (nxtNullString <> nxtInt32) when comparing  ");
  EXPECT_EQ(CondValue(Context, "? IN (DATE '2020-01-02')", {Variant(int32_t(1))}),
            "Type mismatch (nxtDate <> nxtInt32) when comparing  ");
}

TEST_F(nxsqlCPInValues, ConstantListIsFoldedOnce) {
  TCondTree tree = BuildCondition("counted IN (1, 2)");
  TnxSqlCP& in = *tree.Cond().GetTerm(0)->GetFactor(0)->Predicate;
  EXPECT_FALSE(in.IsConstant(&Context));
  Variant value;
  for (int i = 0; i < 3; ++i) in.Evaluate(&Context, value);
  EXPECT_EQ(CountedEvaluations(), 3);
  TCondTree constant = BuildCondition("2 IN (1, 2)");
  EXPECT_TRUE(constant.Cond().GetTerm(0)->GetFactor(0)->Predicate->IsConstant(&Context));
}

TEST_F(nxsqlCPInValues, TextStreamAndEquality) {
  const TCondTree tree = BuildCondition("x NOT IN (1, 'a')");
  EXPECT_EQ(CondText(tree.Cond()), "x NOT IN ( 1, 'a')");
  const TnxSqlCP& in = *tree.Cond().GetTerm(0)->GetFactor(0)->Predicate;
  EXPECT_EQ(const_cast<TnxSqlCP&>(in).GetColumnName(false), "COND");
  const TBytes bytes = WriteTree(in);
  EXPECT_EQ(bytes, nxtest::ReadHexFixture(nxtest::FixturePath("sql/streams", "in_not_list.hex")));
  EXPECT_TRUE(ReadTree(bytes)->Equals(&in));
  EXPECT_TRUE(in.Clone(nullptr)->Equals(&in));
  for (const char* other : {"x IN (1, 'a')", "x NOT IN (1)", "y NOT IN (1, 'a')",
                            "x NOT IN ('a', 1)"}) {
    const TCondTree b = BuildCondition(other);
    EXPECT_FALSE(in.Equals(b.Cond().GetTerm(0)->GetFactor(0)->Predicate.get())) << other;
  }
  const std::string incompatible = ErrorText([] { TnxSqlPSMReader::RaiseIncompatible(); });
  for (size_t n = 0; n < bytes.size(); ++n)
    EXPECT_EQ(ErrorText([&] { ReadTree(TBytes(bytes.begin(), bytes.begin() + long(n))); }),
              incompatible)
        << n;
  // A node of another class where the operand stands is refused.
  TBytes damaged = bytes;
  const std::string operand = "TnxSqlInSimple", other = "TnxSqlCondTerm";
  const auto at = std::search(damaged.begin(), damaged.end(), operand.begin(), operand.end());
  ASSERT_NE(at, damaged.end());
  std::copy(other.begin(), other.end(), at);
  EXPECT_NE(ErrorText([&] { ReadTree(damaged); }), "");
}

// ------------------------------------------------------------ key relations

class nxsqlCPInTable : public ::testing::Test {
protected:
  void SetUp() override { People = World.Open("People"); }

  TCondTree Build(const std::string& text) {
    TCondTree tree = BuildCondition(text);
    tree.Statement->Table = People.get();
    tree.Statement->TableName = "People";
    return tree;
  }

  TProxyWorld World;
  std::unique_ptr<TnxSqlTableProxy> People;
  TnxSqlContext Context{nullptr, 0.0};
};

TEST_F(nxsqlCPInTable, KeyRelations) {
  struct TCase {
    std::string Text;
    bool Offered;
    TnxSqlRelOp Op;
  };
  const TCase cases[] = {
      {"Name IN ('a', 'b')", true, nxSqlRelIn},
      {"NOT Name IN ('a', 'b')", true, nxSqlRelNotIn},
      {"Name NOT IN ('a', 'b')", false, 0},
      {"A IN (1, B)", false, 0},
      {"A + 1 IN (1, 2)", false, 0},
  };
  for (const TCase& c : cases) {
    TCondTree tree = Build(c.Text);
    bool nullRelation = true, exact = true;
    TnxSqlNode* value = nullptr;
    TnxSqlFieldProxy* field = nullptr;
    TnxSqlRelOp op = 0;
    const bool offered = tree.Cond().GetTerm(0)->GetFactor(0)->GetKeyRelation(
        &Context, People.get(), true, nullRelation, exact, value, op, field);
    EXPECT_EQ(offered, c.Offered) << c.Text;
    if (!offered) continue;
    EXPECT_EQ(op, c.Op) << c.Text;
    EXPECT_FALSE(nullRelation);
    EXPECT_EQ(field, People->FindField("Name"));
    // The list itself, for the key ranges to expand.
    auto* in = static_cast<TnxSqlCPIn*>(tree.Cond().GetTerm(0)->GetFactor(0)->Predicate.get());
    EXPECT_EQ(value, static_cast<TnxSqlInSimple*>(in->Operand.get())->List.get()) << c.Text;
  }
}

TEST_F(nxsqlCPInTable, SubqueryKeyRelation) {
  struct TCase {
    bool Negated;
    bool Correlated;
    bool Offered;
  };
  for (const TCase& c : std::vector<TCase>{{false, false, true},
                                           {true, false, false},
                                           {false, true, false}}) {
    TInSubquery q = InSubquery<TInTestSelect>("A", c.Negated);
    q.Tree.Statement->Table = People.get();
    q.Tree.Statement->TableName = "People";
    auto& select = static_cast<TInTestSelect&>(*q.Select);
    select.Correlated = c.Correlated;
    bool nullRelation = true, exact = true;
    TnxSqlNode* value = nullptr;
    TnxSqlFieldProxy* field = nullptr;
    TnxSqlRelOp op = 0;
    EXPECT_EQ(q.In->GetKeyRelation(&Context, People.get(), true, nullRelation, exact, value, op,
                                   field),
              c.Offered);
    if (c.Offered) {
      EXPECT_EQ(op, nxSqlRelIn);
      EXPECT_EQ(value, q.Select);
      EXPECT_EQ(field, People->FindField("A"));
    }
    // Opened to look at it and unprepared again; an offered relation binds
    // the predicate, which opens it once more.
    EXPECT_EQ(select.Unprepared, 1);
    EXPECT_EQ(select.Opened, c.Offered ? 2 : 1);
    EXPECT_FALSE(q.In->CanUseIndexOn(&Context, People.get()));
  }
  TInSubquery wide = InSubquery<TInTestSelect>("A", false);
  wide.Tree.Statement->Table = People.get();
  wide.Tree.Statement->TableName = "People";
  static_cast<TInTestSelect&>(*wide.Select).Columns = 2;
  bool nullRelation = false, exact = true;
  TnxSqlNode* value = nullptr;
  TnxSqlFieldProxy* field = nullptr;
  TnxSqlRelOp op = 0;
  EXPECT_EQ(ErrorText([&] {
              wide.In->GetKeyRelation(&Context, People.get(), true, nullRelation, exact, value,
                                      op, field);
            }),
            "Error in IN clause: Single-column query expected");
  EXPECT_EQ(static_cast<TInTestSelect&>(*wide.Select).Unprepared, 1);
}

TEST_F(nxsqlCPInTable, IndexUseAndFilterField) {
  struct TCase {
    std::string Text;
    bool Usable;
  };
  for (const TCase& c : std::vector<TCase>{{"Name IN ('a', 'b')", true},
                                           {"People.A IN (B, 2)", true},
                                           {"Name NOT IN ('a')", true},
                                           {"A + 1 IN (1)", false},
                                           {"1 IN (A)", false}}) {
    TCondTree tree = Build(c.Text);
    TnxSqlCP& in = *tree.Cond().GetTerm(0)->GetFactor(0)->Predicate;
    EXPECT_EQ(in.CanUseIndexOn(&Context, People.get()), c.Usable) << c.Text;
    std::string field;
    EXPECT_EQ(in.GetFilterField(&Context, People.get(), field), c.Usable) << c.Text;
    EXPECT_FALSE(in.IsCostly());
  }
  EXPECT_TRUE(Build("People.Name IN ('a')")
                  .Cond().GetTerm(0)->GetFactor(0)->Predicate->RestrictsColumnOfTable("people"));
  EXPECT_FALSE(Build("People.Name NOT IN ('a')")
                   .Cond().GetTerm(0)->GetFactor(0)->Predicate->RestrictsColumnOfTable("people"));
}

TEST_F(nxsqlCPInTable, APaddedColumnOffersNoKeyRelation) {
  // C (CHAR) and W (NCHAR) are fixed-width, their decimals their width:
  // their rows match without leading blanks that their keys keep. D
  // (DECIMAL) has decimals too, but numbers keep their relation.
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  f.AddField("C", "", nxtNullString, 6, 6, false);
  f.AddField("W", "", nxtWideString, 6, 6, false);
  f.AddField("D", "", nxtBCD, 10, 2, false);
  f.AddField("V", "", nxtNullString, 6, 0, false);
  d->CheckValid(true);
  ASSERT_EQ(World.Db->TableCreate(false, "Fixed", "", *d, 0, false), 0);
  const std::unique_ptr<TnxSqlTableProxy> fixed = World.Open("Fixed");
  ASSERT_NE(fixed, nullptr);
  for (const char* text : {"C IN ('ab', 'c')", "W IN ('ab')", "D IN (1.5, 2)", "V IN ('ab')"}) {
    TCondTree tree = BuildCondition(text);
    tree.Statement->Table = fixed.get();
    tree.Statement->TableName = "Fixed";
    TnxSqlCondFactor& factor = *tree.Cond().GetTerm(0)->GetFactor(0);
    const bool padded = text[0] == 'C' || text[0] == 'W';
    bool nullRelation = false, exact = true;
    TnxSqlNode* value = nullptr;
    TnxSqlFieldProxy* field = nullptr;
    TnxSqlRelOp op = 0;
    EXPECT_EQ(factor.GetKeyRelation(&Context, fixed.get(), true, nullRelation, exact, value, op,
                                    field),
              !padded)
        << text;
    EXPECT_EQ(field == nullptr, padded) << text;
    EXPECT_EQ(factor.Predicate->CanUseIndexOn(&Context, fixed.get()), !padded) << text;
    std::string name;
    EXPECT_EQ(factor.Predicate->GetFilterField(&Context, fixed.get(), name), !padded) << text;
  }
}

TEST_F(nxsqlCPInValues, SubqueryIsANode) {
  TInSubquery q = InSubquery<TnxTestSelect>("x", true);
  q.Select->Tag = 7;
  EXPECT_EQ(CondText(q.Tree.Cond()), "x NOT IN (TEST)");
  EXPECT_TRUE(q.In->IsCostly());
  const TBytes bytes = WriteTree(*q.In);
  const auto back = ReadTree(bytes);
  EXPECT_TRUE(back->Equals(q.In));
  EXPECT_EQ(WriteTree(*back), bytes);
  EXPECT_TRUE(q.In->Clone(nullptr)->Equals(q.In));
  TInSubquery other = InSubquery<TnxTestSelect>("x", false);
  other.Select->Tag = 7;
  EXPECT_FALSE(other.In->Equals(q.In));
  // Walks enter the sub-query only when asked.
  const auto count = [](TnxSqlNode& node, bool enterQueries) {
    int nodes = 0;
    node.EnumNodes([](void* n, TnxSqlNode*, void*) { ++*static_cast<int*>(n); }, &nodes,
                   nullptr, enterQueries);
    return nodes;
  };
  EXPECT_EQ(count(*q.In, false), 1 + count(*q.In->Tested, false) + 1);
  EXPECT_GT(count(*q.In, true), count(*q.In, false));
  // Only a SELECT reads back as the sub-query.
  TInSubquery plain = InSubquery<TnxTestSelect>("x", false);
  plain.Operand->SetSubquery(std::make_unique<TnxTestStatement>(plain.Operand));
  EXPECT_EQ(ErrorText([&] { ReadTree(WriteTree(*plain.In)); }),
            ErrorText([] { TnxSqlPSMReader::RaiseIncompatible(); }));
  // Evaluation waits for a SELECT that answers it.
  TInSubquery constant = InSubquery<TnxTestSelect>("1", false);
  Variant value;
  EXPECT_EQ(ErrorText([&] { constant.In->Evaluate(&Context, value); }),
            "Error in statement: Method not implemented:sub-query evaluation");
}

TEST_F(nxsqlCPInValues, SubqueryAnswersThroughTheSelect) {
  struct TCase {
    Variant Tested;
    bool Negated;
    std::string Expected;
  };
  for (const TCase& c : std::vector<TCase>{{Variant(int32_t(2)), false, "TRUE"},
                                           {Variant(int32_t(3)), false, "FALSE"},
                                           {Variant(int32_t(3)), true, "TRUE"},
                                           {Variant(int32_t(2)), true, "FALSE"},
                                           {Variant::Null(), false, "NULL"},
                                           {Variant::Null(), true, "NULL"}}) {
    TInSubquery q = InSubquery<TInTestSelect>("?", c.Negated);
    static_cast<TInTestSelect*>(q.Select)->Values = {1, 2};
    q.Tree.Script->SetParam(0, c.Tested, 0, nullptr, nxtInt32);
    Variant value;
    q.Tree.Cond().GetValue(&Context, value);
    EXPECT_EQ(value.IsNull() ? "NULL" : value.AsBoolean() ? "TRUE" : "FALSE", c.Expected)
        << VarToStr(c.Tested) << (c.Negated ? " NOT IN" : " IN");
  }
}

// ------------------------------------------------ padded columns in SQL

class nxsqlCPInPadded : public TSqlPaddedTables {};

TEST_F(nxsqlCPInPadded, IndexAndScanAgreeOverBlanks) {
  // Rows: 1 'abc', 2 '  abc', 3 'abc  ', 4 '  abc  ', 5 '', 6 '   ',
  // 7 'abcd', 8 ' ab c', 9 NULL.
  // Every condition gives the same rows through an index as by a scan: an
  // ordinary column's keys keep the trailing blanks its row test compares.
  struct TCase {
    std::string Condition;  // over the column %0:s
    std::string Padded;     // the rows of c and of n
    std::string Plain;      // the rows of v
  };
  const TCase cases[] = {
      {"%0:s IN ('abc')", "1,2,3,4", "1"},
      {"%0:s IN ('  abc')", "1,2,3,4", "2"},
      {"%0:s IN ('x', '  abc  ')", "1,2,3,4", "4"},
      {"%0:s NOT IN ('abc')", "5,6,7,8", "2,3,4,5,6,7,8"},
      {"%0:s IN ('abc', 'ab c')", "1,2,3,4,8", "1"},
      {"%0:s IN ('abc', CAST(NULL AS CHAR(8)))", "1,2,3,4", "1"},
      {"%0:s NOT IN ('abc', (SELECT c FROM Plain WHERE id = 9))", "", ""},
      {"%0:s NOT IN ('x', 'y')", "1,2,3,4,5,6,7,8", "1,2,3,4,5,6,7,8"},
      // Blanks only leave nothing.
      {"%0:s IN ('')", "5,6", "5"},
      {"%0:s IN ('   ')", "5,6", "6"},
      // Against a sub-query a padded value loses its trailing blanks only,
      // as the rows do; each row finds itself.
      {"%0:s IN (SELECT c FROM Plain WHERE id = 2)", "2,4", "2"},
      {"%0:s IN (SELECT v FROM Plain WHERE id = 4)", "2,4", "4"},
      {"%0:s NOT IN (SELECT v FROM Plain WHERE id IN (2, 5))", "1,3,7,8", "1,3,4,6,7,8"},
      {"%0:s IN (SELECT %0:s FROM Plain)", "1,2,3,4,5,6,7,8", "1,2,3,4,5,6,7,8"},
      {"%0:s IN (SELECT c FROM Plain WHERE id = 4)", "2,4", "2"},
      {"%0:s IN (SELECT v FROM Plain WHERE id = 6)", "5,6", "6"},
      {"%0:s IN ('abc  ', (SELECT c FROM Plain WHERE id = 3))", "1,2,3,4", "1,3"},
      // A comparison drops the trailing blanks of a padded column and of a
      // literal against it, and the key the index is read by drops them
      // too; a padded value against an ordinary column loses them alone.
      {"%0:s = 'abc  '", "1,3", "3"},
      {"%0:s = '  abc  '", "2,4", "4"},
      {"%0:s = '   '", "5,6", "6"},
      {"%0:s = 'abc            '", "1,3", ""},
      {"%0:s >= 'abc '", "1,3,7", "3,7"},
      {"%0:s < 'abc '", "2,4,5,6,8", "1,2,4,5,6,8"},
      {"%0:s BETWEEN 'abc ' AND 'abc  '", "1,3", "3"},
      {"%0:s = (SELECT c FROM Plain WHERE id = 2)", "2,4", "2"},
      {"%0:s >= (SELECT c FROM Plain WHERE id = 2)", "1,2,3,4,7,8", "1,2,3,4,7,8"},
      {"%0:s = (SELECT c FROM Plain WHERE id = 6)", "5,6", "5"},
  };
  for (const TCase& c : cases) {
    for (const char* column : {"c", "n", "v"}) {
      const std::string condition = Format(c.Condition, column);
      const bool plain = std::string(column) == "v";
      const std::string expected = plain ? c.Plain : c.Padded;
      EXPECT_EQ(Ids("Plain", condition), expected) << condition;
      EXPECT_EQ(Ids("Keyed", condition), expected) << condition << " with an index";
    }
  }
  // Joined, each outer row's padded value keys the inner table as the
  // comparison meets it.
  for (const char* inner : {"Plain", "Keyed"}) {
    const std::string text = std::string("SELECT i.id FROM Plain o, ") + inner +
                             " i WHERE o.id IN (2, 3) AND i.v = o.c";
    std::vector<std::string> rows = Query(AnsiToWide(text));
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"1", "2"})) << text;
  }
  // An ordinary column's trailing blanks count in every relation its keys
  // give: the index finds the rows the scan does.
  const std::pair<const char*, const char*> plainCases[] = {
      {"v = 'abc  '", "3"},
      {"v = '   '", "6"},
      {"v >= 'abc '", "3,7"},
      {"v > 'abc '", "3,7"},
      {"v < 'abc  '", "1,2,4,5,6,8"},
      {"v BETWEEN 'abc ' AND 'abc  '", "3"},
      {"v LIKE '  abc  '", "4"},
      {"v LIKE '   '", "6"},
  };
  for (const auto& [condition, expected] : plainCases) {
    EXPECT_EQ(Ids("Plain", condition), expected) << condition;
    EXPECT_EQ(Ids("Keyed", condition), expected) << condition << " with an index";
    EXPECT_TRUE(ReadsAnIndex(condition)) << condition;
  }
  // A padded column's leading blanks are in its keys: its IN reads no
  // range. An ordinary column's still does.
  EXPECT_FALSE(ReadsAnIndex("c IN ('abc', 'x')"));
  EXPECT_FALSE(ReadsAnIndex("n IN ('abc')"));
  EXPECT_FALSE(ReadsAnIndex("c IN (SELECT v FROM Plain)"));
  EXPECT_TRUE(ReadsAnIndex("v IN ('abc', 'x')"));
  EXPECT_TRUE(ReadsAnIndex("v IN (SELECT v FROM Plain)"));
  // Keys without the compared blanks still read the index.
  for (const char* condition : {"c = 'abc  '", "n >= 'abc '", "c BETWEEN 'abc ' AND 'abc  '",
                                "v = (SELECT c FROM Plain WHERE id = 2)",
                                "v >= (SELECT c FROM Plain WHERE id = 2)"})
    EXPECT_TRUE(ReadsAnIndex(condition)) << condition;
}

// A padded column drops a literal's trailing blanks: c = 'abc  ' finds row
// 1 ('abc'), and so must the same condition with v = c beside it, whatever
// relation the rewrite derives for v from the two.
TEST_F(nxsqlCPInPadded, ARelationDerivedThroughAnEqualityMeetsTheLiteralAsTheColumnDoes) {
  for (const char* condition : {"v = c AND c = 'abc  '", "c = v AND 'abc  ' = c",
                                "v = n AND n = 'abc  '", "v = c AND c = 'abc'"}) {
    EXPECT_EQ(Ids("Plain", condition), "1") << condition;
    EXPECT_EQ(Ids("Keyed", condition), "1") << condition << " with an index";
  }
}

TEST_F(nxsqlCPInPadded, ASubqueryKeepsTheLeadingBlanksAsEqualityDoes) {
  // EXISTS over '=' becomes IN over a sub-query, and such an IN a join
  // over '=': each form gives the rows of '=', where '  abc' is not 'abc'.
  Ran("CREATE TABLE Small (id INT, v VARCHAR(8))");
  Ran("INSERT INTO Small VALUES (1, 'abc')");
  for (const char* text :
       {"SELECT p.id FROM Plain p WHERE EXISTS (SELECT * FROM Small s WHERE s.v = p.c)",
        "SELECT p.id FROM Plain p WHERE p.c IN (SELECT s.v FROM Small s)",
        "SELECT p.id FROM Plain p WHERE p.c IN (SELECT s.v FROM Small s WHERE s.id > 0)",
        "SELECT p.id FROM Plain p, Small s WHERE p.c = s.v"}) {
    std::vector<std::string> rows = Query(AnsiToWide(text));
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"1", "3"})) << text;
  }
}

// ---------------------------------------------------------- differential

TEST(nxsqlCPInSqlite, BoundValuesAgree) {
  TSqlCondClassesScope classes;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  TnxSqlContext context(nullptr, 0.0);
  const char* const forms[] = {"?1 IN (?2, ?3)", "?1 NOT IN (?2, ?3)", "NOT (?1 IN (?2, ?3))",
                               "?1 IN (?2)", "?1 NOT IN (?2)"};
  const std::vector<std::vector<Variant>> groups = {
      {Variant(int64_t(1)), Variant(int64_t(2)), Variant(2.0), Variant(-0.5), Variant::Null()},
      {Variant("a"), Variant("b"), Variant("A"), Variant(""), Variant("a "), Variant::Null()}};
  int compared = 0;
  for (const char* form : forms) {
    std::vector<size_t> order;
    const std::string ours = OurMarkers(form, order);
    for (const auto& values : groups) {
      const TnxFieldType nullType = &values == &groups[0] ? nxtDouble : nxtNullString;
      for (const Variant& a : values)
        for (const Variant& b : values)
          for (const Variant& c : values) {
            const std::vector<Variant> params = {a, b, c};
            std::vector<Variant> ordered;
            for (size_t slot : order) ordered.push_back(params[slot]);
            EXPECT_EQ(CondValue(context, ours, ordered, nullType), SqliteValue(db, form, params))
                << form << " with " << VarToStr(a) << ", " << VarToStr(b) << ", " << VarToStr(c);
            ++compared;
          }
    }
  }
  EXPECT_GT(compared, 500);
  sqlite3_close(db);
}

}  // namespace
}  // namespace nx::test
