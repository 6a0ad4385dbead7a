// Field references: what a name becomes (column of a real table through
// the proxies, variable, host field, function of a stand-in hub), the
// messages of the failures, values, assignment and argument type rules,
// and the stream form.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ProxyTestSupport.h"
#include "SqlTestTrees.h"
#include "nxllStreams.h"
#include "nxsqlContext.h"
#include "nxsqlFac.h"
#include "nxsqlFieldRef.h"
#include "nxsqlNodeStream.h"
#include "nxsqlParmDef.h"
#include "nxsqlVariantList.h"

namespace nx::test {
namespace {

// A function of the stand-in hub: sums its arguments (NULL when one is),
// or answers Constant without arguments.
class TFieldRefTestFunc : public TnxSqlAbstractFunc {
public:
  // Compared with the number of arguments in a call. Declare overwrites it, so a function sets
  // either this alone, as Add2 does, or declares its parameters one by one, as UserAdd does.
  int32_t Params = 0;
  int32_t Size = 0;
  bool User = false;
  uint8_t Access = 0;
  bool Table = false;
  bool Deterministic = true;
  Variant Constant = Variant(int32_t(42));
  std::vector<std::unique_ptr<TnxSqlParmDef>> Declared;
  // Counts the Release calls, so a test can see whether a reference let go of the function it had
  // found.
  int Releases = 0;
  int Calls = 0;
  TnxSqlDatabaseProxy* Proxy = nullptr;

  int32_t ParamCount() override { return Params; }
  int32_t ResultSize() override { return Size; }
  bool IsDeterministic() override { return Deterministic; }
  // A null list, not an empty one, selects Constant; an empty list would sum to 0. The first NULL
  // argument ends the loop, so ADD2(1, NULL) is NULL whatever the other argument holds.
  void Evaluate(TnxVariantList* arguments, TnxSqlFieldRef*, Variant& value,
                TnxSqlContext*) override {
    ++Calls;
    if (!arguments) {
      value = Constant;
      return;
    }
    int64_t sum = 0;
    for (int32_t i = 0; i < arguments->Count(); ++i) {
      Variant v;
      arguments->CopyValue(i, v);
      if (v.IsNull()) {
        value = Variant::Null();
        return;
      }
      sum += v.AsInt64();
    }
    value = Variant(sum);
  }
  // A function may report a parameter count without declaring types. Add2 does so and gets nullptr
  // here for each index, while UserAdd answers with real definitions whose types are checked.
  const TnxSqlParmDef* GetParam(int32_t index) const override {
    return index < int32_t(Declared.size()) ? Declared[size_t(index)].get() : nullptr;
  }
  bool IsUserFunction() const override { return User; }
  uint8_t DataAccessKind() const override { return Access; }
  bool ReturnsTable() const override { return Table; }
  void SetDatabaseProxy(TnxSqlDatabaseProxy* proxy) override { Proxy = proxy; }
  // The functions are members of the fixture, so releasing one only counts and must not delete it.
  void Release() override { ++Releases; }

  // Keeps Params equal to the number of declared parameters, so the count and the types can't
  // disagree.
  void Declare(TnxFieldType type) {
    auto parameter = std::make_unique<TnxSqlParmDef>();
    parameter->FieldType = type;
    Declared.push_back(std::move(parameter));
    Params = int32_t(Declared.size());
  }
};

// A stored procedure: found by the hub, not callable in an expression.
class TFieldRefTestProcedure : public TnxSqlRoutineObject {
public:
  int Releases = 0;
  void Release() override { ++Releases; }
};

// Holds plain pointers and owns nothing; the routines must outlive every proxy or reference that
// can reach them through the hub.
class TFieldRefTestHub : public TnxSqlFunctionHub {
public:
  std::map<std::u16string, TnxSqlRoutineObject*> Functions;  // upper-case names
  // Returns the common base of functions and procedures, so the caller has to find out which of
  // the two it got. An unknown name gives nullptr.
  TnxSqlRoutineObject* FindFunction(std::u16string_view name) const override {
    std::u16string upper(name);
    // Only ASCII letters are folded, which is enough for the names used here: "add2" becomes
    // "ADD2" and matches its key.
    for (char16_t& c : upper)
      if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
    auto it = Functions.find(upper);
    return it == Functions.end() ? nullptr : it->second;
  }
};

// Stands in for the SELECT's select list (only its class name matters).
class TFieldRefTestSelectionList : public TnxSqlNodeList {
  NX_SQL_NODE_CLASS(TFieldRefTestSelectionList, "TnxSqlSelectionList")
  using TnxSqlNodeList::TnxSqlNodeList;
};

// A query over one table proxy: resolves its columns, qualified by the
// table's name or not; can be told to fail instead.
class TFieldRefTestQuery : public TnxTestQuietStatement<TnxSqlRootNode> {
  NX_SQL_NODE_CLASS(TFieldRefTestQuery, "TFieldRefTestQuery")
  using TnxTestQuietStatement::TnxTestQuietStatement;

  // Borrowed from the fixture. With nullptr no column is found, which a test uses to take the
  // table away from a reference that is already bound.
  TnxSqlTableProxy* Table = nullptr;
  std::string TableName;
  bool Fail = false;
  std::unique_ptr<TnxSqlNode> Child;

  TnxSqlFieldProxy* ResolveColumn(TnxSqlContext*, bool, std::string_view tableName,
                                  std::string_view columnName, std::string_view, TnxSqlFieldRef*,
                                  uint8_t, bool&, bool) override {
    // Raising is kept apart from returning nullptr: the first is a failed lookup, the second an
    // ordinary "no such column", and the reference treats them differently.
    if (Fail) throw Exception("resolver failed");
    // An empty qualifier matches the table, so X and T.X find the same column, while U.X stops
    // here before the column name is looked at.
    if (!Table || (!tableName.empty() && !nxSqlSameName(tableName, TableName))) return nullptr;
    return Table->FindField(columnName);
  }
  void Assign(const TnxSqlNode&) override {}
  bool Equals(const TnxSqlNode*) const override { return false; }
  std::u16string GetSqlText() const override { return u"QUERY"; }
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override {
    // Parent first, then the child tree. This query passes enterQueries on but does not apply it
    // to itself.
    callback(userData, this, data);
    if (Child) Child->EnumNodes(callback, userData, data, enterQueries);
  }
};

// Host fields: H (Int16, value 5).
int32_t ResolveFieldRefHost(void*, std::string_view name, TnxFieldType& type,
                    const TnxLocaleDescriptor*& locale, int32_t& size, int32_t& decimals) {
  // An index of -1 means the name is not a host field; Kind relies on the same value.
  if (!nxSqlSameName(name, "H")) return -1;
  type = nxtInt16;
  locale = nullptr;
  size = 2;
  decimals = 0;
  // The index is deliberately not the value. ReadFieldRefHost adds 2 to it, so H reads as 5 only
  // if the index 3 travels unchanged from the resolver to the reader.
  return 3;
}
void ReadFieldRefHost(void*, int32_t index, Variant& value) { value = Variant(int32_t(index + 2)); }

// Consts(PI double, X int32, Name string 10) holding 3.5, 7, 'ab'.
std::unique_ptr<TnxServerDataDict> ConstsDictionary() {
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  f.AddField("PI", "", nxtDouble, 0, 0, false);
  f.AddField("X", "", nxtInt32, 0, 0, false);
  // A boolean column for the assignment rules: it accepts a boolean target, but neither an integer
  // nor a character one under strict assignment.
  f.AddField("Flag", "", nxtBoolean, 0, 0, false);
  d->CheckValid(true);
  return d;
}

// The engine's server-wide hub set aside for the life of the scope: only
// the stand-in hub, or none, answers meanwhile.
struct TServerWideHubAside {
  // Member initializers run before the constructor body, so the installed hub is remembered before
  // it is taken out.
  const TnxSqlFunctionHub* Held = nxSqlServerWideHub().Get();
  TServerWideHubAside() { nxSqlServerWideHub().Uninstall(Held); }
  // Puts the remembered hub back even when an assertion leaves the test early. A test that
  // installs another hub inside the scope takes it out before this runs.
  ~TServerWideHubAside() { nxSqlServerWideHub().Install(Held); }
};

// The names overlap on purpose: X is a column and a variable, PI a column and a function. Each
// meaning has its own value, so a test can tell from the result which one won.
class nxsqlFieldRefWorld : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(World.Db->TableCreate(false, "Consts", "", *ConstsDictionary(), 0, false), 0);
    Table = World.Open("Consts");
    ASSERT_NE(Table, nullptr);
    // No row is inserted. The three values are set in the record buffer, and column references
    // read them from there.
    Table->InitRecordBuffer();
    Table->FindField("PI")->SetValue(Variant(3.5), 0, false);
    Table->FindField("X")->SetValue(Variant(int32_t(7)), 0, false);
    Table->FindField("Flag")->SetValue(Variant(true), 0, false);

    // X and V share this definition but are separate variables with their own values, 100 and 9.
    // Only X has a column of the same name, so V shows what happens when no column is in the way.
    X.FieldType = nxtInt32;
    Pad.FieldType = nxtNullString;
    // Three more than the length of "ab", so the padding shows as three blanks.
    Pad.Size = 5;
    Pad.Decimals = 1;
    Context.DeclareVariables({{"X", &X}, {"V", &X}, {"Pad", &Pad}});
    Context.SetVariable("X", Variant(int32_t(100)), nullptr);
    Context.SetVariable("V", Variant(int32_t(9)), nullptr);
    Context.SetVariable("Pad", Variant(std::string("ab")), nullptr);
    Context.SetHostFieldResolver(&ResolveFieldRefHost, nullptr);
    Context.SetHostFieldReader(&ReadFieldRefHost, nullptr);

    // Differs from the 3.5 in the column PI, so the value alone tells the function from the
    // column.
    Pi.Constant = Variant(3.25);
    Pi.Size = 8;
    Pi.ResultType = nxtDouble;
    // Only the count is set. Without declared parameters Add2 is checked for the number of its
    // arguments, in contrast to UserAdd below.
    Add2.Params = 2;
    Add2.ResultType = nxtInt64;
    UserAdd.User = true;
    UserAdd.ResultType = nxtInt64;
    UserAdd.Declare(nxtInt32);
    UserAdd.Declare(nxtInt64);
    Writer.User = true;
    Writer.Access = nxSqlModifiesSqlData;
    Tabular.User = true;
    Tabular.Table = true;
    Hub.Functions = {{u"PI", &Pi},         {u"ADD2", &Add2},     {u"USERADD", &UserAdd},
                     {u"WRITER", &Writer}, {u"TABULAR", &Tabular}, {u"PROC", &Procedure}};
    // The proxy is given the address of a fixture member, which TearDown has to take back.
    World.Proxy().SetFunctionHub(&Hub);
  }
  // Members are destroyed in reverse order, so Hub goes before World. Clearing the pointer here
  // keeps the proxy from holding a hub that no longer exists.
  void TearDown() override { World.Proxy().SetFunctionHub(nullptr); }

  // The reference of Text (name, T.name or "name") with the argument
  // expressions, under a query over Consts (qualifier "T"), inside a
  // select list when asked.
  TnxSqlFieldRef& Ref(std::string_view text, std::vector<std::string> arguments = {},
                      bool inSelectList = false) {
    // The fixture keeps the token lists. Each list sits behind a unique_ptr, so the reference
    // taken below stays valid when Tokens grows for the arguments.
    Tokens.push_back(ScanSql(U16(text)).List);
    const TTokenList& tokens = *Tokens.back();
    auto query = std::make_unique<TFieldRefTestQuery>(nullptr);
    query->Table = Table.get();
    query->TableName = "T";
    query->SetDatabaseProxy(&World.Proxy());
    // The parent is what places the reference in its context: directly under the query, or inside
    // a select list, where functions that modify data or return a table are refused.
    TnxSqlNode* parent = query.get();
    if (inSelectList) {
      query->Child = std::make_unique<TFieldRefTestSelectionList>(query.get());
      parent = query->Child.get();
    }
    auto ref = std::make_unique<TnxSqlFieldRef>(parent);
    int32_t identifiers = 0;
    // Counts the names only. "T.X" scans to T, dot, X, which gives two names with the column at
    // token 2; "X" gives one name at token 0.
    for (int32_t i = 0; i < tokens.Count(); ++i)
      if (tokens.GetTokenKind(i) != tkEof && tokens.GetTokenKind(i) != tkDot) ++identifiers;
    if (identifiers == 2) ref->SetTableToken(tokens.GetToken(0));
    ref->SetFieldToken(tokens.GetToken(identifiers == 2 ? 2 : 0));
    for (const std::string& argument : arguments) {
      // "@X" stands for a column expression on X. Any other argument text is scanned and built as
      // an ordinary expression.
      if (argument[0] == '@') {
        ref->AddArgument(ColumnExpression(ref.get(), argument.substr(1)));
        continue;
      }
      Tokens.push_back(ScanSql(U16(argument)).List);
      TExpressionBuilder builder(*Tokens.back());
      ref->AddArgument(builder.Expression(ref.get()));
    }
    // Taken before the unique_ptr is moved away. The node itself does not move, so the returned
    // reference stays valid as long as Queries holds its query.
    TnxSqlFieldRef& result = *ref;
    if (inSelectList)
      static_cast<TnxSqlNodeList&>(*query->Child).Add(std::move(ref));
    else
      query->Child = std::move(ref);
    // The newest query is last, and the tests use Queries.back() to change the query of the
    // reference they have just made. Another call of Ref in between would make it a different
    // query.
    Queries.push_back(std::move(query));
    return result;
  }


  // "column", "variable", "host", "function" or the message raised.
  std::string Kind(TnxSqlFieldRef& ref) {
    // Failures come back as text, so one expected string in a table covers both the kind of a name
    // and the message of its error.
    try {
      ref.Resolve(&Context, true);
    } catch (const std::exception& e) {
      return e.what();
    }
    // Functions, variables and host fields are each recognised by their own mark. A column is
    // asked for last, through GetField.
    if (ref.GetFunction()) return "function";
    if (ref.IsVariable()) return "variable";
    if (ref.HostFieldIndex() != -1) return "host";
    return ref.GetField(&Context, false) ? "column" : "nothing";
  }

  // The order of the members matters: Queries is destroyed first, while the functions, the token
  // lists, the table and the proxy that its references may use still exist.
  TProxyWorld World;
  std::unique_ptr<TnxSqlTableProxy> Table;
  TnxSqlParmDef X, Pad;
  TnxSqlContext Context{nullptr, 0.0};
  TFieldRefTestFunc Pi, Add2, UserAdd, Writer, Tabular;
  TFieldRefTestProcedure Procedure;
  TFieldRefTestHub Hub;
  std::vector<std::unique_ptr<TTokenList>> Tokens;
  std::vector<std::unique_ptr<TFieldRefTestQuery>> Queries;
};

TEST_F(nxsqlFieldRefWorld, ResolutionTable) {
  struct TCase {
    const char* Text;
    std::vector<std::string> Arguments;
    bool InSelectList;
    std::string Expected;
    // "-" skips the check of the value. An empty string stands for NULL when the reference
    // resolved and is not looked at when it failed.
    std::string Value;  // AsString of the value when resolved
  };
  // Positions in the messages are those of the column name, not the qualifier: in U.X the X stands
  // at position 3. A qualifier or quotes keep a name from being taken for a function, even when
  // arguments follow it.
  const std::vector<TCase> cases = {
      {"X", {}, false, "column", "7"},  // the column over the variable X
      {"T.X", {}, false, "column", "7"},
      {"t.pi", {}, false, "column", "3.5"},
      {"V", {}, false, "variable", "9"},
      {"H", {}, false, "host", "5"},
      {"PI", {}, false, "function", "3.25"},  // a function over the column PI
      {"\"PI\"", {}, false, "column", "3.5"},
      {"add2", {"1", "2 * 3"}, false, "function", "7"},
      {"ADD2", {"1", "NULL"}, false, "function", ""},
      {"U.X", {}, false,
       "Error in statement: Unable to resolve the identifier \"U\".\"X\" at line 1, pos 3", ""},
      {"T.V", {}, false,
       "Error in statement: Unable to resolve the identifier \"T\".\"V\" at line 1, pos 3", ""},
      {"nosuch", {}, false,
       "Error in statement: Unable to resolve the identifier \"nosuch\" at line 1, pos 1", ""},
      {"nosuch", {"1"}, false, "Unknown function:nosuch at line 1, pos 1", ""},
      {"T.PI", {"1"}, false, "Unknown function:PI at line 1, pos 3", ""},
      {"\"PI\"", {"1"}, false, "Unknown function:PI at line 1, pos 1", ""},
      {"ADD2", {"1"}, false,
       "Incorrect number of arguments between declaration and use:ADD2 at line 1, pos 1", ""},
      {"PROC", {"1"}, false, "Stored procedures can not be called this way", ""},
      // A procedure does not hide a column or variable of its name.
      {"PROC", {}, false,
       "Error in statement: Unable to resolve the identifier \"PROC\" at line 1, pos 1", ""},
      {"useradd", {"DATE '2020-01-02'", "1"}, false, "function", "-"},
      {"useradd", {"1", "DATE '2020-01-02'"}, false,
       "Type mismatch between formal and actual argument at line 1, pos 1 (expression: \" DATE "
       "'2020-01-02'\")",
       ""},
      {"WRITER", {}, true,
       "Functions that modify data may not be called in this context:WRITER at line 1, pos 1",
       ""},
      {"WRITER", {}, false, "function", "42"},
      {"TABULAR", {}, true,
       "Functions that return a table as result may not be called in this context:TABULAR at "
       "line 1, pos 1",
       ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    TnxSqlFieldRef& ref = Ref(c.Text, c.Arguments, c.InSelectList);
    EXPECT_EQ(Kind(ref), c.Expected);
    if (ref.IsResolved() && c.Value != "-") {
      Variant value;
      ref.GetValue(&Context, value);
      EXPECT_EQ(value.IsNull() ? "" : value.AsString(), c.Value);
    }
  }
  // Every failed resolution let go of the function it found.
  EXPECT_EQ(Procedure.Releases, 2);
  // Writer is found twice, but only the select list case fails. The other reference is still alive
  // in Queries and holds its function, so one release is expected; the same goes for the two good
  // calls of ADD2.
  EXPECT_EQ(Writer.Releases, 1);
  EXPECT_EQ(Tabular.Releases, 1);
  EXPECT_EQ(Add2.Releases, 1);
}

TEST_F(nxsqlFieldRefWorld, VariablesPaddingUnbindAndFailingLookups) {
  // A fixed-length character variable reads back padded to its size.
  Variant value;
  TnxSqlFieldRef& pad = Ref("Pad");
  // Nothing has resolved the reference yet; reading its value does so on demand.
  pad.GetValue(&Context, value);
  EXPECT_EQ(value.AsString(), "ab   ");
  // NULL must stay NULL and not turn into five blanks.
  Context.SetVariable("Pad", Variant::Null(), nullptr);
  pad.GetValue(&Context, value);
  EXPECT_TRUE(value.IsNull());

  // Unbind, and the same name resolves again against what is there now.
  TnxSqlFieldRef& x = Ref("X");
  EXPECT_EQ(Kind(x), "column");
  // Takes the table away behind a bound reference, so only a new lookup could notice.
  Queries.back()->Table = nullptr;
  EXPECT_EQ(Kind(x), "column");  // kept until unbound
  x.Unbind();
  EXPECT_EQ(Kind(x), "variable");
  x.GetValue(&Context, value);
  EXPECT_EQ(value.AsInteger(), 100);

  // A column lookup that raises: a variable still wins; anything else
  // passes the error on, or stays unresolved without raising.
  TnxSqlFieldRef& v = Ref("V");
  Queries.back()->Fail = true;
  EXPECT_EQ(Kind(v), "variable");
  TnxSqlFieldRef& missing = Ref("Missing");
  Queries.back()->Fail = true;
  // With false the error of the lookup is swallowed and the reference is left unresolved, so the
  // call with true below can try again and report it.
  EXPECT_NO_THROW(missing.Resolve(&Context, false));
  EXPECT_FALSE(missing.IsResolved());
  EXPECT_EQ(Kind(missing), "resolver failed");
  EXPECT_FALSE(missing.IsResolved());
}

TEST_F(nxsqlFieldRefWorld, FunctionCallsRefillTheirArgumentsAndKeepTheNullFlag) {
  // A column argument is read again for every row.
  TnxSqlFieldRef& call = Ref("ADD2", {"@X", "1"});
  Variant row;
  // The column holds 7, so 7 + 1 gives 8. After X is set to 10 the same bound call must give 11,
  // which fails if the first argument values were kept.
  call.GetValue(&Context, row);
  EXPECT_EQ(row.AsInteger(), 8);
  Table->FindField("X")->SetValue(Variant(int32_t(10)), 0, false);
  call.GetValue(&Context, row);
  EXPECT_EQ(row.AsInteger(), 11);
  EXPECT_EQ(call.GetSqlText(), u" ADD2(X, 1)");
  // The calls made through the reference above were counted too, so the counter starts again
  // before the three rounds.
  Add2.Calls = 0;
  TnxSqlFieldRef& add = Ref("ADD2", {"2", "3"});
  Variant value;
  for (int round = 0; round < 3; ++round) {
    add.GetValue(&Context, value);
    EXPECT_EQ(value.AsInteger(), 5);
  }
  EXPECT_EQ(Add2.Calls, 3);
  EXPECT_FALSE(Context.NullLiteralAllowed());
  // Checked with the flag off and then on, since a call that merely reset it to one fixed state
  // would pass only one of the two.
  Context.SetNullLiteralAllowed(true);
  add.GetValue(&Context, value);
  EXPECT_TRUE(Context.NullLiteralAllowed());
  Context.SetNullLiteralAllowed(false);
  EXPECT_EQ(add.GetFieldType(&Context), nxtInt64);
  EXPECT_EQ(add.GetSqlText(), u" ADD2(2, 3)");
  // A user function is told the calling statement's database.
  TnxSqlFieldRef& user = Ref("USERADD", {"1", "2"});
  user.GetValue(&Context, value);
  EXPECT_EQ(UserAdd.Proxy, &World.Proxy());
  EXPECT_EQ(value.AsInteger(), 3);
  // Constancy: deterministic calls of constants, variables; not host
  // fields; columns as asked.
  EXPECT_TRUE(add.IsConstantValue(&Context, false));
  // The reference is already bound, so this shows that the function is asked each time and its
  // first answer is not kept.
  Add2.Deterministic = false;
  EXPECT_FALSE(add.IsConstantValue(&Context, false));
  EXPECT_TRUE(Ref("V").IsConstantValue(&Context, false));
  EXPECT_FALSE(Ref("H").IsConstantValue(&Context, true));
  EXPECT_FALSE(Ref("X").IsConstantValue(&Context, false));
  EXPECT_TRUE(Ref("X").IsConstantValue(&Context, true));
  EXPECT_FALSE(Ref("X").IsConstantValue(nullptr, true));
}

TEST_F(nxsqlFieldRefWorld, WithoutAProxyTheServerWideHubAnswers) {
  TServerWideHubAside aside;
  TnxSqlFieldRef& pi = Ref("PI");
  // Done before the first resolution. Without a proxy the function lookup goes to the server-wide
  // hub, which the scope has emptied, so PI falls through to the column.
  Queries.back()->SetDatabaseProxy(nullptr);
  EXPECT_EQ(Kind(pi), "column");  // no hub installed
  // A binding is kept until it is undone; without this the new hub would not be consulted.
  pi.Unbind();
  ASSERT_TRUE(nxSqlServerWideHub().Install(&Hub));
  EXPECT_EQ(Kind(pi), "function");
  // Hub belongs to the fixture and must not stay installed beyond the test. It also has to be out
  // before the scope puts the engine's own hub back.
  nxSqlServerWideHub().Uninstall(&Hub);
}

TEST_F(nxsqlFieldRefWorld, AssignmentRulesAndNonStrictAssignment) {
  const std::string mismatch = "Error in statement: Type mismatch at line 1, pos 1";
  struct TCase {
    const char* Name;
    TnxFieldType Target;
    bool Ok;
  };
  // Numbers go into other numeric types and text into text, but neither crosses over. PI is the
  // function here, with a double result, and Pad is the variable.
  const std::vector<TCase> cases = {
      {"X", nxtInt32, true},       {"X", nxtDouble, true},      {"X", nxtBCD, true},
      {"X", nxtNullString, false}, {"X", nxtDate, false},       {"PI", nxtInt16, true},
      {"Pad", nxtWideString, true}, {"Pad", nxtBlob, false},    {"Pad", nxtInt32, false},
      {"Flag", nxtBoolean, true},  {"Flag", nxtInt32, false},   {"Flag", nxtNullString, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + " " + std::to_string(c.Target));
    TnxSqlFieldRef& ref = Ref(c.Name);
    EXPECT_EQ(ErrorText([&] { ref.CheckAssignableTo(&Context, c.Target); }),
              c.Ok ? "" : mismatch);
  }
  TnxServerSession& session = World.Db->ServerSession();
  TnxSqlFieldRef& flag = Ref("Flag");
  // Set explicitly so the strict case does not depend on the default. The same bound reference
  // then gives another answer once the option changes.
  ASSERT_EQ(session.DoSetOption("NONSTRICTASSIGNMENT", "0"), 0);
  EXPECT_EQ(ErrorText([&] { flag.CheckAssignableTo(&Context, nxtInt32); }), mismatch);
  ASSERT_EQ(session.DoSetOption("NONSTRICTASSIGNMENT", "1"), 0);
  EXPECT_EQ(ErrorText([&] { flag.CheckAssignableTo(&Context, nxtInt32); }), "");
  // Without a proxy no option is set.
  Queries.back()->SetDatabaseProxy(nullptr);
  EXPECT_EQ(ErrorText([&] { flag.CheckAssignableTo(&Context, nxtInt32); }), mismatch);
}

TEST(nxsqlFieldRefRules, ArgumentTypes) {
  struct TCase {
    TnxFieldType Declared, Actual;
    bool Ok;
  };
  // Each pair is the declared type, then the type passed. Closeness of the types is not enough:
  // Int32 takes a date but Int64 does not, and Double takes Int8 but not Byte.
  const std::vector<TCase> cases = {
      {nxtInt32, nxtDate, true},          {nxtInt64, nxtDate, false},
      {nxtInt64, nxtByte, true},          {nxtInt64, nxtAutoInc, false},
      {nxtByte, nxtWideString, true},     {nxtDouble, nxtInt8, true},
      {nxtDouble, nxtByte, false},        {nxtBCD, nxtFmtBCD, true},
      {nxtCurrency, nxtDate, false},      {nxtNullString, nxtBlobWideMemo, true},
      {nxtChar, nxtInt32, false},         {nxtBlob, nxtByteArray, true},
      {nxtBlob, nxtBlobMemo, false},      {nxtBoolean, nxtInt32, false},
      {nxtDate, nxtDateTime, false},      {nxtGuid, nxtGuid, true},
  };
  for (const TCase& c : cases) {
    const std::string error = ErrorText([&] {
      // The position and expression texts are pasted into the message as they are, including the
      // leading blank of " 1".
      TnxSqlFieldRef::CheckArgumentType(c.Declared, c.Actual, " at line 2, pos 4", " 1");
    });
    EXPECT_EQ(error, c.Ok ? "" : "Type mismatch between formal and actual argument at line 2, "
                                 "pos 4 (expression: \" 1\")")
        << int(c.Declared) << " " << int(c.Actual);
  }
}

// A name written in double quotes is marked quoted, wherever it stands.
TEST_F(nxsqlFieldRefWorld, AQuotedNameIsMarkedQuoted) {
  const struct {
    const char* Text;
    bool Quoted;
  } cases[] = {
      {"X", false},        {"\"X\"", true},       {"T.X", false},
      {"T.\"X\"", true}, {"\"T\".X", false}, {"\"two words\"", true},
  };
  // Only quotes around the column name count: "T".X has a quoted qualifier and still is not
  // marked.
  for (const auto& c : cases) EXPECT_EQ(Ref(c.Text).IsQuoted(), c.Quoted) << c.Text;
}

TEST_F(nxsqlFieldRefWorld, EqualsTextStreamAndQualifying) {
  TnxSqlFieldRef& all = Ref("T.X");
  all.SetFieldName("");
  all.AllColumns = true;
  TnxSqlFieldRef& empty = Ref("t.X");
  empty.SetFieldName("");
  // The qualifiers differ only in case and both column names are empty. Setting AllColumns on one
  // side does not make the two unequal.
  EXPECT_TRUE(all.Equals(&empty));
  EXPECT_TRUE(Ref("t.x").Equals(&Ref("T.X")));
  EXPECT_FALSE(Ref("X").Equals(&Ref("T.X")));
  EXPECT_FALSE(Ref("ADD2", {"1"}).Equals(&Ref("ADD2", {"2"})));
  EXPECT_TRUE(Ref("add2", {"1"}).Equals(&Ref("ADD2", {"1"})));
  EXPECT_EQ(all.GetSqlText(), u" T.*");
  EXPECT_EQ(Ref("T.X").GetSqlText(), u" T.X");
  EXPECT_EQ(Ref("\"two words\"").GetSqlText(), u" \"two words\"");
  EXPECT_EQ(Ref("\"select\"").GetDisplayName(false, true), "\"select\"");
  EXPECT_EQ(Ref("\"select\"").GetDisplayName(false, false), "select");

  // Round trip, and the argument count and class checked on reading.
  TnxSqlFieldRef& call = Ref("T.ADD2", {"1", "'a' || 'b'"});
  // The qualifier T is part of the stream and the comparison, but the text of a function call
  // further down leaves it out.
  const TBytes bytes = WriteTree(call);
  const auto read = ReadTree(bytes);
  EXPECT_TRUE(read->Equals(&call));
  EXPECT_EQ(read->GetSqlText(), u" ADD2(1, 'a' || 'b')");
  // "t.*" reads back as all columns, written with the bytes of an ordinary
  // reference whose column name is empty; a lone "*" stays a bare star.
  const TBytes allBytes = WriteTree(all);
  TnxSqlFieldRef& sameEmpty = Ref("T.X");
  sameEmpty.SetFieldName("");
  // Equal bytes show that the flag is not stored. The reader derives it from a qualifier together
  // with an empty column name, which is why the bare star below, without a qualifier, reads back
  // without it.
  EXPECT_EQ(allBytes, WriteTree(sameEmpty));
  const auto allRead = ReadTree(allBytes);
  EXPECT_TRUE(static_cast<TnxSqlFieldRef&>(*allRead).AllColumns);
  EXPECT_EQ(allRead->GetSqlText(), u" T.*");
  TnxSqlFieldRef star(nullptr);
  const auto starRead = ReadTree(WriteTree(star));
  EXPECT_FALSE(static_cast<TnxSqlFieldRef&>(*starRead).AllColumns);
  EXPECT_FALSE(static_cast<TnxSqlFieldRef&>(*ReadTree(WriteTree(Ref("T.X")))).AllColumns);
  // Taken from the reader itself, so the checks below do not repeat the wording of the message.
  const std::string incompatible = ErrorText([] { TnxSqlPSMReader::RaiseIncompatible(); });
  // Cuts the stream at each length from empty to one byte short; no prefix may be accepted as a
  // complete tree.
  for (size_t n = 0; n < bytes.size(); ++n)
    EXPECT_EQ(ErrorText([&] { ReadTree(TBytes(bytes.begin(), bytes.begin() + long(n))); }),
              incompatible)
        << n;
  // Marker, version, class name, name "ADD2", qualifier "T", then the count.
  const size_t count = 1 + 4 + 1 + 14 + 4 + 4 + 4 + 1;
  TBytes bad = bytes;
  // Changes the low byte of the count, turning 2 into 255, far more arguments than the stream
  // contains.
  bad[count] = 0xFF;
  EXPECT_EQ(ErrorText([&] { ReadTree(bad); }), incompatible);
  // The casts hold because the first argument, 1, is built as one term with one literal factor.
  const TBytes literal = WriteTree(*static_cast<TnxSqlFacLit*>(
      call.GetArgument(0)->GetTerm(0)->GetFactor(0))->Literal);
  // Keeps everything before the count, then adds a count of 1 and a literal node. The node is well
  // formed, but its class is not the expression an argument must be, so the class check has to
  // refuse it.
  bad = TBytes(bytes.begin(), bytes.begin() + long(count));
  const TBytes one = {1, 0, 0, 0};
  bad.insert(bad.end(), one.begin(), one.end());
  bad.insert(bad.end(), literal.begin(), literal.end());
  EXPECT_EQ(ErrorText([&] { ReadTree(bad); }), incompatible);

  // A statement qualifies its unqualified references; a column entry
  // finds the reference leading its expression.
  TnxSqlFieldRef& bare = Ref("X");
  // Only an empty qualifier is filled in; the T of the second reference must survive the same
  // call.
  Queries.back()->QualifyFieldRefs("Consts");
  EXPECT_EQ(bare.GetTableName(), "Consts");
  TnxSqlFieldRef& qualified = Ref("T.X");
  Queries.back()->QualifyFieldRefs("Other");
  EXPECT_EQ(qualified.GetTableName(), "T");

  TnxSqlSimpleExpression expression(nullptr);
  auto* term = expression.AddTerm(std::make_unique<TnxSqlTerm>(&expression));
  auto* factor = static_cast<TnxSqlFacColumn*>(
      term->AddFactor(std::make_unique<TnxSqlFacColumn>(term)));
  TnxSqlFieldRef* ref = factor->SetFieldRef(std::make_unique<TnxSqlFieldRef>(factor));
  TnxColumnList columns;
  // The entry goes through the first term and factor to the reference. An entry made from a bare
  // reference node, or from no expression at all, gives nullptr.
  EXPECT_EQ(columns.Add("a", &expression).GetFieldRef(), ref);
  EXPECT_EQ(columns.Add("b", &call).GetFieldRef(), nullptr);
  EXPECT_EQ(columns.Add("c", nullptr).GetFieldRef(), nullptr);
}

TEST_F(nxsqlFieldRefWorld, ColumnFactorCarriesTheSign) {
  TServerWideHubAside aside;  // PI is the column here, not the built-in function
  // This query is built by hand and gets no proxy, so function names are looked up in the
  // server-wide hub.
  auto query = std::make_unique<TFieldRefTestQuery>(nullptr);
  query->Table = Table.get();
  query->TableName = "T";
  auto* root = query.get();
  Queries.push_back(std::move(query));
  auto owned = std::make_unique<TnxSqlSimpleExpression>(root);
  auto* term = owned->AddTerm(std::make_unique<TnxSqlTerm>(owned.get()));
  auto* factor = static_cast<TnxSqlFacColumn*>(
      term->AddFactor(std::make_unique<TnxSqlFacColumn>(term)));
  // The sign belongs to the factor, not the reference: the column still holds 3.5 and the
  // expression gives -3.5. In the text both parts bring their own blanks, hence the two before PI.
  factor->Signed = true;
  auto ref = std::make_unique<TnxSqlFieldRef>(factor);
  ref->SetFieldName("PI");
  factor->SetFieldRef(std::move(ref));
  Variant value;
  owned->GetValue(&Context, value);
  EXPECT_DOUBLE_EQ(value.AsDouble(), -3.5);
  EXPECT_EQ(owned->GetFieldType(&Context), nxtDouble);
  EXPECT_EQ(owned->GetSqlText(), u" -  PI");
  TnxSqlFieldProxy* field = nullptr;
  // A signed column is a computed value, so it does not count as plain. The field is looked at
  // only after the call that returns true.
  EXPECT_FALSE(factor->IsPlainColumn(&Context, field));
  factor->Signed = false;
  EXPECT_TRUE(factor->IsPlainColumn(&Context, field));
  EXPECT_EQ(field, Table->FindField("PI"));
  Table->FindField("PI")->SetValue(Variant::Null(), 0, false);
  EXPECT_TRUE(factor->IsNull(&Context));
  // Hands the tree to the query, whose raw pointer is still valid because Queries has owned it
  // since the start of the test.
  root->Child = std::move(owned);
}

}  // namespace
}  // namespace nx::test
