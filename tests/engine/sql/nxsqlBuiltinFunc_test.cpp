// The built-in scalar functions through name resolution on a real
// database: a table of calls (literals, columns of each kind, NULL) to
// value and result type or the exact message; the context's values; the
// case mappings; TOSTRING's per-call size under two threads; RAND.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DateTime.h"
#include "Guid.h"
#include "IcuCodePages.h"
#include "ProxyTestSupport.h"
#include "SqlStatementSupport.h"
#include "SqlTestFuncs.h"
#include "SqlTestQueryFixture.h"
#include "SqlTestTrees.h"
#include "nxllWideString.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsqlBuiltinFunc.h"
#include "nxsqlContext.h"
#include "nxsqlFieldRef.h"
#include "nxsqlFunctionResolver.h"

namespace nx::test {
namespace {

// A query over one table proxy: resolves its columns by name.
class TBuiltinTestQuery : public TnxTestQuietStatement<TnxSqlRootNode> {
  // Stands at the root of the trees that Call builds. The function call below it finds its columns
  // through ResolveColumn and its connection through the query's database proxy.
  NX_SQL_NODE_CLASS(TBuiltinTestQuery, "TBuiltinTestQuery")
  using TnxTestQuietStatement::TnxTestQuietStatement;

  // Not owned: the table has to outlive the query, and it may be left null, in which case no name
  // resolves to a column.
  TnxSqlTableProxy* Table = nullptr;
  std::unique_ptr<TnxSqlSimpleExpression> Expr;

  TnxSqlFieldProxy* ResolveColumn(TnxSqlContext*, bool, std::string_view,
                                  std::string_view columnName, std::string_view, TnxSqlFieldRef*,
                                  uint8_t, bool&, bool) override {
    // The column name alone decides; the qualifiers and flags are ignored, since there is a single
    // table. This is also what makes a name such as PI resolvable as a column, next to the
    // function of that name.
    return Table ? Table->FindField(columnName) : nullptr;
  }
  void Assign(const TnxSqlNode&) override {}
  bool Equals(const TnxSqlNode*) const override { return false; }
  std::u16string GetSqlText() const override { return u"QUERY"; }
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override {
    // The query reports itself before its expression, and passes enterQueries on unchanged, so
    // that a walk from the root also reaches the call and its arguments.
    callback(userData, this, data);
    if (Expr) Expr->EnumNodes(callback, userData, data, enterQueries);
  }
};

// Kinds: one column of each kind the functions meet, N always NULL.
std::unique_ptr<TnxServerDataDict> KindsDictionary() {
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  f.AddField("I", "", nxtInt32, 0, 0, false);
  f.AddField("L", "", nxtInt64, 0, 0, false);
  f.AddField("D", "", nxtDouble, 0, 0, false);
  f.AddField("C", "", nxtCurrency, 0, 0, false);
  // The sizes 20 and 10 of S and W come back in ToStringSizeByArgument and in the test with two
  // sessions, which expect TOSTRING to take over the declared size of its column.
  f.AddField("S", "", nxtNullString, 20, 0, false);
  f.AddField("W", "", nxtWideString, 10, 0, false);
  f.AddField("Dt", "", nxtDate, 0, 0, false);
  f.AddField("Ts", "", nxtDateTime, 0, 0, false);
  f.AddField("N", "", nxtInt32, 0, 0, false);
  // Bears the name of a function on purpose; QuotedNameStaysAColumn uses it to tell the column
  // from the call.
  f.AddField("PI", "", nxtDouble, 0, 0, false);
  d->CheckValid(true);
  return d;
}

// One row of the table: {"ABS", {"@I"}, "7", nxtInt32} calls ABS on column I, which holds -7, and
// expects the text 7 and an integer result type.
struct TCallCase {
  std::string Name;
  std::vector<std::string> Args;  // SQL literals; "@X" is column X
  // The value as text; "~x" a double within 1e-12 relative; "!text" the
  // message raised; "NULL".
  std::string Expected;
  int Type = -1;  // the result type the call declares, when checked
};

// Tests call a function by name through Call, which runs it through the same resolution as a call
// in a statement, or evaluate a function object directly where they need an argument type or
// locale that the tree does not offer.
class nxsqlBuiltinFunc : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(World.Db->TableCreate(false, "Kinds", "", *KindsDictionary(), 0, false), 0);
    Table = World.Open("Kinds");
    ASSERT_NE(Table, nullptr);
    // No row is inserted. The values are put into the record buffer of the open table, and the
    // calls read them from there, so a test changes the current row simply with another Set.
    Table->InitRecordBuffer();
    Set("I", Variant(int32_t(-7)));
    // The smallest 64-bit integer has no positive counterpart. ABS must therefore report an
    // overflow for it, and MOD with -1 must give 0 without dividing the two directly, which
    // overflows in C++.
    Set("L", Variant(std::numeric_limits<int64_t>::min()));
    Set("D", Variant(-2.5));
    // The raw value counts ten-thousandths, so -15000 is -1.5, and ABS of this column gives 1.5.
    Set("C", Variant(Currency::FromRaw(-15000)));
    Set("S", Variant(std::string("Smith")));
    Set("W", Variant(std::u16string(u"Wide")));
    Set("Dt", Variant::FromDateTime(EncodeDate(2024, 2, 3)));
    // The 60 milliseconds check the padding of the fraction: TOSTRING must write .060 and not .60.
    Set("Ts", Variant::FromDateTime(EncodeDate(2024, 2, 3) + EncodeTime(13, 4, 5, 60)));
    Set("N", Variant::Null());
    Set("PI", Variant(7.5));
  }
  void Set(const char* column, const Variant& value) {
    Table->FindField(column)->SetValue(value, 0, false);
  }

  // NAME(args) under a query over Kinds with the world's proxy.
  TnxSqlFieldRef& Call(const std::string& name, const std::vector<std::string>& args,
                       bool quoted = false) {
    // Builds the smallest tree that can hold a call: query, expression, term, factor and field
    // reference, each made with the node above it as its parent. The reference has to sit in such
    // a tree because it looks upwards for its columns and its connection.
    auto query = std::make_unique<TBuiltinTestQuery>(nullptr);
    query->Table = Table.get();
    query->SetDatabaseProxy(&World.Proxy());
    auto expression = std::make_unique<TnxSqlSimpleExpression>(query.get());
    auto* term = expression->AddTerm(std::make_unique<TnxSqlTerm>(expression.get()));
    auto* factor = static_cast<TnxSqlFacColumn*>(
        term->AddFactor(std::make_unique<TnxSqlFacColumn>(term)));
    auto ref = std::make_unique<TnxSqlFieldRef>(factor);
    ref->SetFieldName(name);
    ref->SetQuoted(quoted);
    // An argument must not be empty, as its first character decides: with @ the rest is a column
    // name, otherwise the whole text is a literal. Parentless nodes would not resolve, so each
    // argument is made with the reference as its parent.
    for (const std::string& arg : args)
      ref->AddArgument(arg[0] == '@' ? ColumnExpression(ref.get(), arg.substr(1))
                                     : E(ref.get(), arg));
    TnxSqlFieldRef* result = ref.get();
    factor->SetFieldRef(std::move(ref));
    query->Expr = std::move(expression);
    // The fixture keeps the whole tree, so the returned reference stays usable until the end of
    // the test, and several calls can be alive side by side.
    Queries.push_back(std::move(query));
    return *result;
  }

  // The outcome as the case table writes it.
  std::string Outcome(TnxSqlFieldRef& ref, const TCallCase& c) {
    try {
      Variant value;
      ref.GetValue(&Context, value);
      // Comes before the number and text branches, because NULL is an outcome of its own in the
      // table and has no number to compare.
      if (value.IsNull()) return "NULL";
      if (c.Expected.rfind('~', 0) == 0) {
        const double expected = std::stod(c.Expected.substr(1));
        const double actual = value.AsDouble();
        // The tolerance is relative for large values and absolute below 1: around 3486784401 it
        // allows about 0.0035, around 0 it allows 1e-12. A match returns the expected text itself,
        // so that the caller's plain comparison of texts holds; a miss returns the actual number.
        if (std::fabs(actual - expected) <= 1e-12 * std::max(1.0, std::fabs(expected)))
          return c.Expected;
        return "~" + std::to_string(actual);
      }
      return value.AsString();
    } catch (const std::exception& e) {
      // The mark in front keeps a raised message apart from a function that returns the same words
      // as its value.
      return std::string("!") + e.what();
    }
  }

  TProxyWorld World;
  std::unique_ptr<TnxSqlTableProxy> Table;
  // Declared after World and Table and so destroyed before them; the trees hold plain pointers to
  // both.
  std::vector<std::unique_ptr<TBuiltinTestQuery>> Queries;
  // A fixed statement time, with date and time parts that are both nonzero, so that CURRENT_DATE,
  // CURRENT_TIME and CURRENT_TIMESTAMP must give three different values.
  TnxSqlContext Context{nullptr, EncodeDate(2025, 6, 7) + EncodeTime(8, 9, 10, 11)};
  TExpressionMaker E;
};

TEST_F(nxsqlBuiltinFunc, CallTable) {
  // The name before this text is the function's own and need not be the one called: ATAN reports
  // ARCTAN and ATAN2 reports ARCTAN2.
  const std::string numeric = " function only accepts numeric argument values";
  // MOD takes the sign of its first argument: -7 and 3 give -1, 7 and -3 give 1. A value beyond 32
  // bits must not be cut: 3000000000 is 7 * 428571428 + 4, hence 4. CHR keeps the low byte, 321 -
  // 256 = 65, while NCHR refuses what does not fit into 16 bits. The bounds of CEILING and FLOOR
  // are tested on both sides, with the last value accepted and the first one refused.
  const std::vector<TCallCase> cases = {
      {"ABS", {"-3"}, "3", nxtInt32},
      {"ABS", {"@N"}, "NULL", nxtInt32},
      {"ABS", {"'a'"}, "!The ABS" + numeric},
      {"ABS", {"@S"}, "!The ABS" + numeric},
      {"ABS", {"-2.5"}, "~2.5"},
      {"ABS", {"@D"}, "~2.5", nxtDouble},
      {"ABS", {"@I"}, "7", nxtInt32},
      {"ABS", {"@C"}, "1.5", nxtCurrency},
      {"ABS", {"@L"}, "!Integer overflow"},
      {"ABS", {"-9007199254740993"}, "9007199254740993"},  // above 2^53: exact
      {"ATAN", {"1"}, "~0.7853981633974483", nxtDouble},
      {"ATAN", {"'1'"}, "!The ARCTAN" + numeric},
      {"ATAN2", {"1", "-1"}, "~2.356194490192345", nxtDouble},
      {"ATN2", {"-1", "-1"}, "~-2.356194490192345"},
      {"ATAN2", {"NULL", "1"}, "NULL"},
      {"ATAN2", {"1", "@N"}, "NULL"},
      {"ATAN2", {"1", "'x'"}, "!The ARCTAN2" + numeric},
      {"CEILING", {"2.1"}, "3"},
      {"CEILING", {"-2.1"}, "-2"},
      {"CEILING", {"@I"}, "-7", nxtInt32},
      {"CEILING", {"2147483647"}, "2147483647"},
      {"CEILING", {"2147483648"},
       "!The CEILING function only accepts argument values in the INTEGER range"},
      {"FLOOR", {"-2.1"}, "-3"},
      {"FLOOR", {"-2147483648"}, "-2147483648"},
      {"FLOOR", {"-2147483649"},
       "!The FLOOR function only accepts argument values in the INTEGER range"},
      {"FLOOR", {"'x'"}, "!The FLOOR" + numeric},
      {"CHR", {"65"}, "A", nxtChar},
      {"CHR", {"321"}, "A"},  // the low byte
      {"CHR", {"0"}, "!The CHR function does not accept 0 as an argument."},
      {"CHR", {"NULL"}, "NULL"},
      {"NCHR", {"66"}, "B", nxtWideChar},
      {"NCHR", {"65536"}, "!The NCHR function only accepts argument values in the WORD range"},
      {"NCHR", {"-1"}, "!The NCHR function only accepts argument values in the WORD range"},
      {"COS", {"0"}, "~1", nxtDouble},
      {"COS", {"'0'"}, "!The COS" + numeric},
      {"SIN", {"0"}, "~0"},
      {"SIN", {"@N"}, "NULL"},
      {"EXP", {"1"}, "~2.718281828459045"},
      {"EXP", {"1000"}, "!Floating point overflow"},
      {"EXP", {"'1'"}, "!The EXP" + numeric},
      {"LN", {"1"}, "~0"},
      {"LN", {"0"}, "!Floating point division by zero"},
      {"LN", {"-1"}, "!Invalid floating point operation"},
      {"LN", {"'e'"}, "!The LN" + numeric},
      {"SQRT", {"16"}, "~4"},
      {"SQRT", {"-1"}, "!The SQRT function only accepts argument values greater or equal to zero"},
      {"SQRT", {"NULL"}, "NULL"},
      {"POWER", {"3", "20"}, "~3486784401", nxtDouble},
      {"POWER", {"1.1", "2"}, "~1.2100000000000002"},
      {"POWER", {"2", "-1"}, "~0.5"},
      {"POWER", {"10", "400"}, "!Floating point overflow"},
      {"POWER", {"-8", "0.5"}, "!Invalid floating point operation"},
      {"POWER", {"NULL", "2"}, "NULL"},
      {"POWER", {"2", "'2'"}, "!The POWER" + numeric},
      {"MOD", {"7", "3"}, "1", nxtInt32},
      {"MOD", {"-7", "3"}, "-1"},
      {"MOD", {"7", "-3"}, "1"},
      {"MOD", {"-7", "-3"}, "-1"},
      {"MOD", {"7", "0"}, "!Division by zero"},
      {"MOD", {"@L", "-1"}, "0"},
      {"MOD", {"3000000000.0", "7"}, "4"},
      {"MOD", {"NULL", "3"}, "NULL"},
      {"MOD", {"7", "@N"}, "NULL"},
      {"MOD", {"'7'", "3"}, "!The MOD" + numeric},
      {"ROUND", {"-2.5"}, "-3"},
      {"ROUND", {"2.5"}, "3"},
      {"ROUND", {"0.49999999999999994"}, "0"},
      {"ROUND", {"4503599627370497"}, "4503599627370497"},
      {"ROUND", {"@D"}, "-3", nxtDouble},
      {"ROUND", {"@N"}, "NULL"},
      {"ROUND", {"'2'"}, "!The ROUND" + numeric},
      {"BROUND", {"2.5"}, "2"},
      {"BROUND", {"3.5"}, "4"},
      {"BROUND", {"-2.5"}, "-2"},
      {"BROUND", {"1e19"}, "!" + ErrorText([] { Variant(1e19).AsInt64(); })},
      {"ODD", {"3"}, "True", nxtBoolean},
      {"ODD", {"-4"}, "False"},
      {"ODD", {"NULL"}, "NULL"},
      {"ORD", {"'A'"}, "65", nxtInt32},
      {"ORD", {"N'A'"}, "65"},
      {"ORD", {"@W"}, "!Error in argument to ORD standard function. A string with length 1 expected"},
      {"ORD", {"'AB'"}, "!Error in argument to ORD standard function. A string with length 1 expected"},
      {"ORD", {"''"}, "!Error in argument to ORD standard function. A string with length 1 expected"},
      {"ORD", {"5"}, "!Error in argument to ORD standard function. String type expected"},
      {"ORD", {"NULL"}, "NULL"},
      {"PI", {}, "~3.141592653589793", nxtDouble},
      {"EQUIVALENT", {"NULL", "NULL"}, "True", nxtBoolean},
      {"EQUIVALENT", {"1", "NULL"}, "False"},
      {"EQUIVALENT", {"@N", "2"}, "False"},
      {"EQUIVALENT", {"1", "1.0"}, "True"},
      {"EQUIVALENT", {"'a'", "'b'"}, "False"},
      {"EQUIVALENT", {"@S", "'Smith'"}, "True"},
      {"TOSTRING", {"NULL"}, "<null>", nxtNullString},
      {"TOSTRING", {"@N"}, "<null>"},
      {"TOSTRING", {"12"}, "12"},
      {"TOSTRING", {"@S"}, "Smith"},
      {"TOSTRING", {"@Dt"}, "2024-02-03"},
      {"TOSTRING", {"@Ts"}, "2024-02-03 13:04:05.060"},
      {"TOSTRING", {"DATE '2024-12-31'"}, "2024-12-31"},
      {"TOSTRING", {"TIME '01:02:03'"}, "01:02:03.000"},
      {"TOSTRINGLEN", {"'abcdef'", "3"}, "abc", nxtNullString},
      {"TOSTRINGLEN", {"'abcdef'", "0"}, ""},
      {"TOSTRINGLEN", {"'abcdef'", "-2"}, ""},
      {"TOSTRINGLEN", {"'abcdef'", "100"}, "abcdef"},
      {"TOSTRINGLEN", {"NULL", "3"}, "<nu"},
      {"TOSTRINGLEN", {"@Dt", "4"}, "2024"},
      {"LOWER", {"'AbC1'"}, "abc1", nxtNullString},
      {"UPPER", {"'AbC1'"}, "ABC1"},
      {"UPPER", {"@S"}, "SMITH", nxtNullString},
      {"LOWER", {"@W"}, "wide", nxtWideString},
      {"UPPER", {"@N"}, "NULL"},
      {"LOWER", {"@N"}, "NULL"},
      {"OPTION", {"'nosuch'"}, "", nxtNullString},
  };
  for (const TCallCase& c : cases) {
    std::string where = c.Name + "(";
    for (size_t i = 0; i < c.Args.size(); ++i) where += (i ? ", " : "") + c.Args[i];
    where += ")";
    TnxSqlFieldRef& ref = Call(c.Name, c.Args);
    // The type is asked for before the call is evaluated, as a statement needs it ahead of the
    // first row. Rows without a type skip the check.
    if (c.Type >= 0) {
      EXPECT_EQ(int(ref.GetFieldType(&Context)), c.Type) << where;
    }
    EXPECT_EQ(Outcome(ref, c), c.Expected) << where;
  }
}

// BCD stays exact, and negative zero does not appear.
TEST_F(nxsqlBuiltinFunc, AbsOfBcd) {
  TsfABS abs;
  // The first number has 22 digits, more than a double can hold, so a detour through floating
  // point would change its last digits.
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"-12345678901234567890.25", "12345678901234567890.25"}, {"7.5", "7.5"}}) {
    TnxVariantList list(1);
    // The function is evaluated directly on a typed list, which allows an argument declared as
    // BCD; Kinds has no column of that type.
    list.SetTypedValue(0, Variant(StrToBcd(in)), 24, nxtBCD, nullptr);
    Variant value;
    abs.Evaluate(&list, nullptr, value, &Context);
    EXPECT_EQ(value.AsString(), out) << in;
  }
}

TEST_F(nxsqlBuiltinFunc, NchrBoundsAreOneCharacter) {
  Variant value;
  Call("NCHR", {"0"}).GetValue(&Context, value);
  // One character with the value 0, not an empty string. It is built from a count because a
  // literal would end at the zero. Together with 65535 this marks both ends of the accepted range;
  // the table above has -1 and 65536, the first values outside.
  EXPECT_EQ(value.AsWideString(), std::u16string(1, u'\0'));
  Call("NCHR", {"65535"}).GetValue(&Context, value);
  EXPECT_EQ(value.AsWideString(), std::u16string(1, u'\uffff'));
}

// The size TOSTRING declares: a constant's text length, else by the
// argument's type; the prototype's own stays 8192.
TEST_F(nxsqlBuiltinFunc, ToStringSizeByArgument) {
  // NULL counts 6 for the text <null>, and a date constant 10 for its written form. A column is
  // sized by its declaration and not by its content: S gives 20 although it holds Smith, and
  // numbers and dates have fixed sizes of 40 and 30.
  const std::vector<std::pair<std::string, int32_t>> cases = {
      {"'abc'", 3}, {"NULL", 6},  {"12345", 5}, {"DATE '2024-01-02'", 10},
      {"@S", 20},   {"@W", 10},   {"@I", 40},   {"@D", 40},
      {"@C", 40},   {"@Dt", 30},  {"@Ts", 30},  {"TRUE", 4}};
  for (const auto& [argument, size] : cases)
    EXPECT_EQ(Call("TOSTRING", {argument}).GetSize(&Context), size) << argument;
  // Asked after the loop on purpose: the hub's function object is not tied to one call, so a size
  // written into it by one of the calls above would show up here.
  auto* prototype = dynamic_cast<TnxSqlAbstractFunc*>(
      nxSqlServerWideResolverHub()->FindFunction(u"TOSTRING"));
  EXPECT_EQ(prototype->ResultSize(), 8192);
  // Another function's size is its own, whatever TOSTRING sized before.
  Call("TOSTRING", {"'abc'"}).GetSize(&Context);
  EXPECT_EQ(Call("TOSTRINGLEN", {"'abc'", "1"}).GetSize(&Context), 8192);
  EXPECT_EQ(Call("USER", {}).GetSize(&Context), 256);
}

TEST_F(nxsqlBuiltinFunc, ToStringOfByteArray) {
  TnxVariantList list(1);
  // Each byte becomes two upper-case hex digits: 10 is 0A, with its leading zero, and 0xff is FF;
  // the whole stands in brackets.
  list.SetTypedValue(0, Variant::FromBytes(std::vector<uint8_t>{10, 0xff}), 2, nxtByteArray,
                     nullptr);
  TsfTOSTRING function;
  Variant value;
  function.Evaluate(&list, nullptr, value, &Context);
  EXPECT_EQ(value.AsString(), "[0AFF]");
}

TEST_F(nxsqlBuiltinFunc, ContextValues) {
  Context.RowsAffected = 5;
  Context.RowsRead = 9;
  // Returns the Variant as it is, so each check can read it in the type it expects.
  auto text = [&](const std::string& name) {
    Variant value;
    Call(name, {}).GetValue(&Context, value);
    return value;
  };
  // The date and time functions must take their value from the context. Comparing for equality
  // with this one value would fail if any of them read the clock on its own.
  const TDateTime now = Context.StatementTime();
  EXPECT_EQ(text("CURRENT_DATE").AsDateTime(), DateOf(now));
  EXPECT_EQ(text("CURRENT_TIME").AsDateTime(), TimeOf(now));
  EXPECT_EQ(text("LOCALTIME").AsDateTime(), TimeOf(now));
  EXPECT_EQ(text("CURRENT_TIMESTAMP").AsDateTime(), now);
  EXPECT_EQ(text("LOCALTIMESTAMP").AsDateTime(), now);
  EXPECT_EQ(text("ROWSAFFECTED").AsInt64(), 5);
  EXPECT_EQ(text("ROWSREAD").AsInt64(), 9);
  const std::string user = World.Proxy().ServerSession().UserName();
  for (const char* name : {"CURRENT_USER", "SESSION_USER", "USER"})
    EXPECT_EQ(text(name).AsString(), user) << name;
  // Three functions read one state: 1 answers INSERTING, 2 UPDATING and 3 DELETING. State 0 is
  // included to show that all three can be false.
  for (uint8_t state : {0, 1, 2, 3}) {
    Context.RowState = state;
    EXPECT_EQ(text("INSERTING").AsBoolean(), state == 1);
    EXPECT_EQ(text("UPDATING").AsBoolean(), state == 2);
    EXPECT_EQ(text("DELETING").AsBoolean(), state == 3);
  }
  // The depth is still 0 here, which means that no CATCH is being executed, so the function must
  // raise. Below, the depth and the message are set together, and it returns the message.
  EXPECT_EQ(ErrorText([&] { text("ERROR_MESSAGE"); }),
            "The ERROR_MESSAGE function may only be called from within a CATCH phrase");
  Context.CatchDepth = 1;
  Context.ExceptionMessage = "boom";
  EXPECT_EQ(text("ERROR_MESSAGE").AsString(), "boom");
}

TEST_F(nxsqlBuiltinFunc, CurrentTimestampEqualWithinAStatement) {
  TnxSqlFieldRef& first = Call("CURRENT_TIMESTAMP", {});
  // The other spelling checks in passing that function names are found without regard to case.
  TnxSqlFieldRef& second = Call("current_timestamp", {});
  Variant a, b;
  first.GetValue(&Context, a);
  second.GetValue(&Context, b);
  EXPECT_EQ(a.AsDateTime(), b.AsDateTime());
  // Gives the context a new statement time. The first call is then evaluated again: it must follow
  // the context and not hand out a value it kept from its first evaluation.
  Context.StampTime();
  first.GetValue(&Context, b);
  EXPECT_EQ(b.AsDateTime(), Context.StatementTime());
}

TEST_F(nxsqlBuiltinFunc, IdentityBeforeAndAfterAnInsert) {
  Variant value;
  Call("IDENTITY", {}).GetValue(&Context, value);
  // With no insert made on this connection there is no last value, and the answer is NULL rather
  // than 0.
  EXPECT_TRUE(value.IsNull());
  auto people = World.Open("People");
  ASSERT_NE(people, nullptr);
  people->InitRecordBuffer();
  people->FindField("A")->SetValue(Variant(int32_t(1)), 0, false);
  people->FindField("B")->SetValue(Variant(int32_t(2)), 0, false);
  ASSERT_EQ(people->InsertRecord(false), 0);
  Variant id;
  people->FindField("Id")->GetValue(nullptr, id);
  // The test passes the new number to the connection itself. What is checked is that both names
  // read it from there, not how an insert reports it.
  World.Proxy().SetLastAutoIncValue(id.AsInteger());
  for (const char* name : {"IDENTITY", "LASTAUTOINC"}) {
    Call(name, {}).GetValue(&Context, value);
    EXPECT_EQ(value.AsInteger(), id.AsInteger()) << name;
  }
}

TEST_F(nxsqlBuiltinFunc, OptionOwnRemovedAbsent) {
  TnxServerSession& session = World.Proxy().ServerSession();
  ASSERT_EQ(session.SetOption("Own", "1"), 0);
  // Gone is set and then removed, so that a removed option can be compared with one that never
  // existed. To the caller both must look the same: an empty string and not NULL.
  ASSERT_EQ(session.SetOption("Gone", "up"), 0);
  ASSERT_EQ(session.RemoveOption("Gone"), 0);
  auto value = [&](const std::string& name) {
    Variant v;
    Call("OPTION", {"'" + name + "'"}).GetValue(&Context, v);
    return v.AsString();
  };
  // The option was stored as Own, so this also shows that its name is matched without regard to
  // case.
  EXPECT_EQ(value("own"), "1");
  EXPECT_EQ(value("Gone"), "");
  EXPECT_EQ(value("Absent"), "");
}

TEST_F(nxsqlBuiltinFunc, NewGuid) {
  Variant a, b;
  Call("NEWGUID", {}).GetValue(&Context, a);
  Call("NEWGUID", {}).GetValue(&Context, b);
  const std::string text = a.AsString();
  // 32 hex digits, 4 hyphens and 2 braces make 38 characters. The digits above 9 must be
  // upper-case.
  ASSERT_EQ(text.size(), 38u);
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos);
  EXPECT_NE(text, b.AsString());
  // Makes the source of random bytes report failure. The function has to raise then, instead of
  // returning a GUID made from bytes that were not filled. ErrorText catches the exception, so the
  // source is put back in either case.
  SetGuidRandomFunction([](uint8_t*, size_t) { return false; });
  const std::string message = ErrorText([&] { Call("NEWGUID", {}).GetValue(&Context, a); });
  SetGuidRandomFunction(nullptr);
  EXPECT_EQ(message, "A new GUID could not be made");
}

TEST_F(nxsqlBuiltinFunc, CaseMappingOfNonAsciiText) {
  // Without a locale only A-Z and a-z change and the rest stays as
  // written; with one, the locale's case mapping applies to all of it.
  auto locale = TnxLocaleDescriptor::Create();
  locale->SetLocale(1033);
  auto map = [&](TnxSqlAbstractFunc& function, const TnxLocaleDescriptor* with) {
    TnxVariantList list(1);
    // The text mixes a letter with an umlaut, plain letters, a Greek capital and a character
    // without case, so one value shows which of them a mapping touches. The locale goes in with
    // the argument.
    list.SetTypedValue(0, Variant(std::u16string(u"\u00c4b\u03a9Z\u4e2d")), 10, nxtWideString,
                       with);
    Variant value;
    function.Evaluate(&list, nullptr, value, &Context);
    return value.WideRef();
  };
  TsfUPPER upper;
  TsfLOWER lower;
  // Without a locale just the b changes; the umlaut and the omega are capitals already, so the
  // difference between the two mappings shows in LOWER, where the locale turns both into small
  // letters.
  EXPECT_EQ(map(upper, nullptr), u"\u00c4B\u03a9Z\u4e2d");
  EXPECT_EQ(map(lower, nullptr), u"\u00c4b\u03a9z\u4e2d");
  EXPECT_EQ(map(upper, locale.get()), u"\u00c4B\u03a9Z\u4e2d");
  EXPECT_EQ(map(lower, locale.get()), u"\u00e4b\u03c9z\u4e2d");
}

// A call over a column reads each row's value afresh, and a text result
// that a copy still shares keeps its text when the call runs again.
TEST_F(nxsqlBuiltinFunc, ColumnCallsFollowTheRowAndLeaveSharedResultsAlone) {
  // Three values in a row for one and the same call, NULL among them in different places: a NULL
  // must not leave the previous result standing, and a value after a NULL must come out complete.
  const struct {
    const char* Name;
    const char* Column;
    Variant First, Second, Third;
    const char *FirstOut, *SecondOut, *ThirdOut;
  } cases[] = {
      {"UPPER", "W", Variant(u"Wide"), Variant(u"next row"), Variant::Null(), "WIDE", "NEXT ROW",
       "NULL"},
      {"LOWER", "W", Variant(u"Wide"), Variant::Null(), Variant(u"ABC xyz"), "wide", "NULL",
       "abc xyz"},
      {"UPPER", "S", Variant("Smith"), Variant("a longer name, two"), Variant("x"), "SMITH",
       "A LONGER NAME, TWO", "X"},
      {"ABS", "I", Variant(int32_t(-7)), Variant::Null(), Variant(int32_t(9)), "7", "NULL", "9"},
      {"ROUND", "D", Variant(-2.4), Variant(4.6), Variant::Null(), "-2", "5", "NULL"},
  };
  const auto text = [](const Variant& value) {
    return value.IsNull() ? std::string("NULL") : value.AsString();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + "(" + c.Column + ")");
    TnxSqlFieldRef& call = Call(c.Name, {std::string("@") + c.Column});
    Variant value;
    Set(c.Column, c.First);
    call.GetValue(&Context, value);
    // This copy may share its text with the call's result. If the next evaluation wrote into that
    // text in place, the copy would change too, which the comparison with FirstOut after the
    // second run would reveal.
    const Variant kept = value;
    Set(c.Column, c.Second);
    call.GetValue(&Context, value);
    EXPECT_EQ(text(value), c.SecondOut);
    EXPECT_EQ(text(kept), c.FirstOut);
    // No copy left: the result may be filled again in place.
    Set(c.Column, c.Third);
    call.GetValue(&Context, value);
    EXPECT_EQ(text(value), c.ThirdOut);
  }
}

TEST_F(nxsqlBuiltinFunc, QuotedNameStaysAColumn) {
  Variant value;
  // The quoted name must give 7.5 from the column, although a function PI exists. Without quotes
  // the function wins, although the table has a column PI.
  Call("PI", {}, true).GetValue(&Context, value);
  EXPECT_EQ(value.AsDouble(), 7.5);
  Call("pi", {}).GetValue(&Context, value);
  EXPECT_NEAR(value.AsDouble(), 3.141592653589793, 1e-15);
}

TEST_F(nxsqlBuiltinFunc, WrongArgumentCount) {
  // Asking for the type is enough to raise the error: the number of arguments is checked when the
  // name is resolved, before any value is computed.
  EXPECT_EQ(ErrorText([&] { Call("ABS", {"1", "2"}).GetFieldType(&Context); }),
            "Incorrect number of arguments between declaration and use:ABS");
}

// TOSTRING's size is the call's: two threads sizing calls over arguments
// of different sizes never see each other's; RAND stays in [0, 1).
TEST(nxsqlBuiltinFuncThreads, ToStringSizeAndRandPerThread) {
  TSqlStartupScope engine;
  // Runs on both threads, each with its own context, expression maker and list of failures.
  // Failures are gathered as texts and checked on the main thread after both have ended.
  auto worker = [](int32_t length, std::vector<std::string>& failures) {
    TExpressionMaker maker;
    TnxSqlContext context{nullptr, 0.0};
    const std::string literal = "'" + std::string(size_t(length), 'x') + "'";
    for (int i = 0; i < 200; ++i) {
      auto expression = std::make_unique<TnxSqlSimpleExpression>(nullptr);
      auto* term = expression->AddTerm(std::make_unique<TnxSqlTerm>(expression.get()));
      auto* factor = static_cast<TnxSqlFacColumn*>(
          term->AddFactor(std::make_unique<TnxSqlFacColumn>(term)));
      auto ref = std::make_unique<TnxSqlFieldRef>(factor);
      // Odd rounds size a TOSTRING and even ones draw a RAND, 100 of each. The literal has 3
      // characters on one thread and 17 on the other, so a size kept in a common place would
      // sooner or later be seen by the wrong thread.
      ref->SetFieldName(i % 2 ? "TOSTRING" : "RAND");
      if (i % 2) ref->AddArgument(maker(ref.get(), literal));
      TnxSqlFieldRef& call = *ref;
      factor->SetFieldRef(std::move(ref));
      if (i % 2) {
        if (call.GetSize(&context) != length)
          failures.push_back("size " + std::to_string(call.GetSize(&context)));
      } else {
        Variant value;
        call.GetValue(&context, value);
        // Written as a negated range so that a NaN, for which both comparisons are false, also
        // counts as a failure.
        if (!(value.AsDouble() >= 0 && value.AsDouble() < 1))
          failures.push_back("rand " + std::to_string(value.AsDouble()));
      }
    }
  };
  std::vector<std::string> failuresA, failuresB;
  std::thread a(worker, 3, std::ref(failuresA));
  std::thread b(worker, 17, std::ref(failuresB));
  a.join();
  b.join();
  // front() is evaluated just when the check fails, and then the list has at least one entry; on
  // an empty list it must not be called.
  EXPECT_TRUE(failuresA.empty()) << failuresA.front();
  EXPECT_TRUE(failuresB.empty()) << failuresB.front();
}

// Two sessions on two threads, each over its own table proxy of Kinds:
// TOSTRING of a column takes that column's size in each, RAND answers in
// [0, 1) for every row.
TEST_F(nxsqlBuiltinFunc, TwoSessionsSizeTheirOwnCalls) {
  // A further database besides World.Db, which gives the second thread a connection of its own.
  // The two sides share the engine and its functions but no proxy.
  TnxServerDatabase* second = World.Database();
  ASSERT_NE(second, nullptr);
  struct TSide {
    TnxSqlDatabaseProxy* Proxy;
    std::string Column;
    int32_t Size;
    std::vector<std::string> Failures;
  };
  // The expected sizes are those of the columns, S with 20 and W with 10. Both hold abc, so
  // neither the value nor its length can explain a right answer by chance.
  TSide sides[2] = {{&World.Proxy(), "S", 20, {}}, {&World.Proxy(second), "W", 10, {}}};
  auto run = [&](TSide& side) {
    std::unique_ptr<TnxSqlTableProxy> table(
        side.Proxy->OpenTable(nullptr, "", "", true, 1, "", "Kinds"));
    table->InitRecordBuffer();
    table->FindField(side.Column)->SetValue(Variant(std::string("abc")), 0, false);
    TnxSqlContext context{nullptr, 0.0};
    for (int row = 0; row < 100; ++row) {
      for (const char* name : {"TOSTRING", "RAND"}) {
        // The tree is built anew for each row and name, so the name is resolved and the call sized
        // 100 times per side while the other thread does the same.
        TBuiltinTestQuery query(nullptr);
        query.Table = table.get();
        query.SetDatabaseProxy(side.Proxy);
        query.Expr = std::make_unique<TnxSqlSimpleExpression>(&query);
        auto* term = query.Expr->AddTerm(std::make_unique<TnxSqlTerm>(query.Expr.get()));
        auto* factor = static_cast<TnxSqlFacColumn*>(
            term->AddFactor(std::make_unique<TnxSqlFacColumn>(term)));
        auto ref = std::make_unique<TnxSqlFieldRef>(factor);
        ref->SetFieldName(name);
        if (name[0] == 'T') ref->AddArgument(ColumnExpression(ref.get(), side.Column));
        TnxSqlFieldRef& call = *ref;
        factor->SetFieldRef(std::move(ref));
        Variant value;
        call.GetValue(&context, value);
        if (name[0] == 'T') {
          // The call is evaluated before its size is asked for, and both are checked: the size
          // must be that of the column and the value must still be whole.
          if (call.GetSize(&context) != side.Size || value.AsString() != "abc")
            side.Failures.push_back("TOSTRING " + std::to_string(call.GetSize(&context)));
        } else if (!(value.AsDouble() >= 0 && value.AsDouble() < 1)) {
          side.Failures.push_back("RAND " + std::to_string(value.AsDouble()));
        }
      }
    }
  };
  std::thread a(run, std::ref(sides[0]));
  std::thread b(run, std::ref(sides[1]));
  // Both threads have to end before the failures are read, and before the sides and the captured
  // lambda they work on go out of scope.
  a.join();
  b.join();
  for (const TSide& side : sides)
    EXPECT_TRUE(side.Failures.empty()) << side.Column << ": " << side.Failures.front();
}

// One fixture item of ours: NAME(args) or "a IS b", the arguments being
// parameters and literals; SQLite's char and unicode are NCHR and ORD.
Variant EvaluateFixtureCall(const std::string& ours,
                            const std::vector<std::pair<Variant, TnxFieldType>>& params) {
  std::string name;
  std::vector<std::string> args;
  // For "1 IS NULL" the match is at 1, which gives the arguments 1 and NULL; 4 is the length of
  // the separator. It is tested first because such an item need not have a parenthesis.
  if (const size_t is = ours.find(" IS "); is != std::string::npos) {
    name = "EQUIVALENT";
    args = {ours.substr(0, is), ours.substr(is + 4)};
  } else {
    const size_t open = ours.find('(');
    name = ours.substr(0, open);
    // Takes what stands between the parentheses, with the closing one as the last character:
    // "abs(-3)" has 7 characters and its parenthesis at 3, so 7 - 3 - 2 = 2 characters remain, the
    // -3.
    std::string inner = ours.substr(open + 1, ours.size() - open - 2);
    // Splits at each comma without looking at quotes, so the fixture must not have a literal with
    // a comma in it. The piece after the last comma is added below; for "pi()" nothing is left and
    // the call gets no arguments.
    for (size_t comma; (comma = inner.find(',')) != std::string::npos; inner.erase(0, comma + 1))
      args.push_back(inner.substr(0, comma));
    if (!inner.empty()) args.push_back(inner);
  }
  if (name == "char") name = "NCHR";
  if (name == "unicode") name = "ORD";
  TExpressionMaker maker;
  // Parameters are set on the script and are reached from the arguments through their root, so the
  // call is placed in a statement of a script rather than in a tree of its own.
  TnxSqlBlock script(nullptr);
  auto statement = std::make_unique<TnxTestExprStatement>(&script);
  auto expression = std::make_unique<TnxSqlSimpleExpression>(statement.get());
  auto* term = expression->AddTerm(std::make_unique<TnxSqlTerm>(expression.get()));
  auto* factor =
      static_cast<TnxSqlFacColumn*>(term->AddFactor(std::make_unique<TnxSqlFacColumn>(term)));
  auto ref = std::make_unique<TnxSqlFieldRef>(factor);
  ref->SetFieldName(name);
  for (const std::string& arg : args) ref->AddArgument(maker(ref.get(), arg));
  factor->SetFieldRef(std::move(ref));
  statement->Expr = std::move(expression);
  // Taken before the statement is moved into the script. The expression is a separate object on
  // the heap, so the reference stays right whoever owns the statement.
  TnxSqlSimpleExpression& call = *statement->Expr;
  script.AddStatement(std::move(statement));
  for (size_t p = 0; p < params.size(); ++p)
    script.SetParam(int32_t(p), params[p].first, 0, nullptr, params[p].second);
  TnxSqlContext context{nullptr, 0.0};
  Variant value;
  call.GetValue(&context, value);
  return value;
}

TEST(nxsqlBuiltinFuncSqlite, FunctionsFixtureAgreesWithSqlite) {
  TSqlStartupScope engine;
  const auto check = [](sqlite3_stmt* statement, int c, const Variant& value) {
    // The type of SQLite's value decides how ours is read, so a NULL on one side alone fails in
    // either direction: here by IsNull, in the other branches by the comparison or the check ahead
    // of it.
    switch (sqlite3_column_type(statement, c)) {
      case SQLITE_NULL: EXPECT_TRUE(value.IsNull()) << VarToStr(value); break;
      case SQLITE_INTEGER:
        // SQLite has no boolean type and answers with 0 or 1, where ours is True or False; both
        // are reduced to a boolean. A float on our side is compared as a double, since a whole
        // result may come as a double from one engine and as an integer from the other.
        if (value.VarType() == varBoolean)
          EXPECT_EQ(value.AsBoolean(), sqlite3_column_int64(statement, c) != 0);
        else if (value.IsFloat())
          EXPECT_EQ(value.AsDouble(), double(sqlite3_column_int64(statement, c)));
        else
          EXPECT_EQ(value.AsInt64(), sqlite3_column_int64(statement, c)) << VarToStr(value);
        break;
      case SQLITE_FLOAT: {
        ASSERT_FALSE(value.IsNull());
        const double theirs = sqlite3_column_double(statement, c);
        const double ours = value.AsDouble();
        // Accepts equality or the directly neighbouring double. Two math libraries may round the
        // last bit differently, and a tolerance in decimal digits would let larger differences
        // through.
        EXPECT_TRUE(ours == theirs || std::nextafter(ours, theirs) == theirs)
            << ours << " vs " << theirs;
        break;
      }
      default:
        EXPECT_EQ(value.AsString(),
                  reinterpret_cast<const char*>(sqlite3_column_text(statement, c)));
        break;
    }
  };
  // A lower limit on what was compared, so that a fixture that is empty or was cut short does not
  // pass without having tested anything.
  EXPECT_GT(CompareQueryFixture("functions.sql", EvaluateFixtureCall, check), 250);
}

// SQL text through the engine: the function's call on a column of a
// case-insensitive index gives the rows a plain nested loop gives, with
// and without the index switch.
class nxsqlBuiltinFuncStatement : public TSqlEngineWorld {};

TEST_F(nxsqlBuiltinFuncStatement, UpperOfAColumnWithACaseInsensitiveIndex) {
  // The first three names differ in case alone and must all match. Smyth and Smithers are near
  // misses, the second because it begins with the name searched for.
  Fill({{1, 1, "Smith"}, {2, 1, "SMITH"}, {3, 2, "smith"}, {4, 1, "Smyth"},
        {5, 2, "Smithers"}, {6, 1, "Jones"}});
  const std::vector<std::string> smiths = {"1", "2", "3"};
  // The same query with the index switched off gives the reference; the plain one after it must
  // return the same rows whatever path it takes.
  EXPECT_EQ(Query(u"#I- SELECT A FROM People WHERE UPPER(Name) = 'SMITH' ORDER BY A"), smiths);
  EXPECT_EQ(Query(u"SELECT A FROM People WHERE UPPER(Name) = 'SMITH' ORDER BY A"), smiths);
  // LOWER against a small-letter constant, with a second condition that drops row 3, whose B is 2.
  EXPECT_EQ(Query(u"SELECT A FROM People WHERE LOWER(Name) = 'smith' AND B = 1 ORDER BY A"),
            (std::vector<std::string>{"1", "2"}));
}

// Each row's call reads that row's columns, also where a sub-query's
// call reads the outer row's.
TEST_F(nxsqlBuiltinFuncStatement, EachRowsCallReadsThatRowsColumns) {
  // The lengths of the names go up and down from row to row, so a result buffer that kept the end
  // of a longer name would show in the short x after it.
  Fill({{1, -1, "Smith"}, {2, 2, "a longer name here"}, {3, -3, "x"}, {4, 0, "SMITH"}});
  // The third query calls LOWER on the inner and on the outer row in one comparison. Smith and
  // SMITH match each other, so rows 1 and 4 count 2 and the others 1; a call that stayed on an
  // earlier outer row would get these counts wrong.
  const struct {
    const char16_t* Text;
    std::vector<std::string> Rows;
  } cases[] = {
      {u"SELECT UPPER(Name), LOWER(Name), ABS(B) FROM People ORDER BY A",
       {"SMITH|smith|1", "A LONGER NAME HERE|a longer name here|2", "X|x|3",
        "SMITH|smith|0"}},
      {u"SELECT UPPER(LOWER(Name)), ABS(A - 3) FROM People ORDER BY A",
       {"SMITH|2", "A LONGER NAME HERE|1", "X|0", "SMITH|1"}},
      {u"SELECT A, (SELECT COUNT(*) FROM People q WHERE LOWER(q.Name) = LOWER(p.Name)) "
       u"FROM People p ORDER BY A",
       {"1|2", "2|1", "3|1", "4|2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(nxWideStringToString(c.Text, 0));
    // With the second argument true the columns of a row come joined by a bar, so one text stands
    // for the whole row.
    EXPECT_EQ(Query(c.Text, true), c.Rows);
  }
}

}  // namespace
}  // namespace nx::test
