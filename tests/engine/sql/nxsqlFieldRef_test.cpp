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
  int32_t Params = 0;
  int32_t Size = 0;
  bool User = false;
  uint8_t Access = 0;
  bool Table = false;
  bool Deterministic = true;
  Variant Constant = Variant(int32_t(42));
  std::vector<std::unique_ptr<TnxSqlParmDef>> Declared;
  int Releases = 0;
  int Calls = 0;
  TnxSqlDatabaseProxy* Proxy = nullptr;

  int32_t ParamCount() override { return Params; }
  int32_t ResultSize() override { return Size; }
  bool IsDeterministic() override { return Deterministic; }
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
  const TnxSqlParmDef* GetParam(int32_t index) const override {
    return index < int32_t(Declared.size()) ? Declared[size_t(index)].get() : nullptr;
  }
  bool IsUserFunction() const override { return User; }
  uint8_t DataAccessKind() const override { return Access; }
  bool ReturnsTable() const override { return Table; }
  void SetDatabaseProxy(TnxSqlDatabaseProxy* proxy) override { Proxy = proxy; }
  void Release() override { ++Releases; }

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

class TFieldRefTestHub : public TnxSqlFunctionHub {
public:
  std::map<std::u16string, TnxSqlRoutineObject*> Functions;  // upper-case names
  TnxSqlRoutineObject* FindFunction(std::u16string_view name) const override {
    std::u16string upper(name);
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

  TnxSqlTableProxy* Table = nullptr;
  std::string TableName;
  bool Fail = false;
  std::unique_ptr<TnxSqlNode> Child;

  TnxSqlFieldProxy* ResolveColumn(TnxSqlContext*, bool, std::string_view tableName,
                                  std::string_view columnName, std::string_view, TnxSqlFieldRef*,
                                  uint8_t, bool&, bool) override {
    if (Fail) throw Exception("resolver failed");
    if (!Table || (!tableName.empty() && !nxSqlSameName(tableName, TableName))) return nullptr;
    return Table->FindField(columnName);
  }
  void Assign(const TnxSqlNode&) override {}
  bool Equals(const TnxSqlNode*) const override { return false; }
  std::u16string GetSqlText() const override { return u"QUERY"; }
  void EnumNodes(TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool enterQueries) override {
    callback(userData, this, data);
    if (Child) Child->EnumNodes(callback, userData, data, enterQueries);
  }
};

// Host fields: H (Int16, value 5).
int32_t ResolveHost(void*, std::string_view name, TnxFieldType& type,
                    const TnxLocaleDescriptor*& locale, int32_t& size, int32_t& decimals) {
  if (!nxSqlSameName(name, "H")) return -1;
  type = nxtInt16;
  locale = nullptr;
  size = 2;
  decimals = 0;
  return 3;
}
void ReadHost(void*, int32_t index, Variant& value) { value = Variant(int32_t(index + 2)); }

// Consts(PI double, X int32, Name string 10) holding 3.5, 7, 'ab'.
std::unique_ptr<TnxServerDataDict> ConstsDictionary() {
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  f.AddField("PI", "", nxtDouble, 0, 0, false);
  f.AddField("X", "", nxtInt32, 0, 0, false);
  f.AddField("Flag", "", nxtBoolean, 0, 0, false);
  d->CheckValid(true);
  return d;
}

class nxsqlFieldRefWorld : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(World.Db->TableCreate(false, "Consts", "", *ConstsDictionary(), 0, false), 0);
    Table = World.Open("Consts");
    ASSERT_NE(Table, nullptr);
    Table->InitRecordBuffer();
    Table->FindField("PI")->SetValue(Variant(3.5), 0, false);
    Table->FindField("X")->SetValue(Variant(int32_t(7)), 0, false);
    Table->FindField("Flag")->SetValue(Variant(true), 0, false);

    X.FieldType = nxtInt32;
    Pad.FieldType = nxtNullString;
    Pad.Size = 5;
    Pad.Decimals = 1;
    Context.DeclareVariables({{"X", &X}, {"V", &X}, {"Pad", &Pad}});
    Context.SetVariable("X", Variant(int32_t(100)), nullptr);
    Context.SetVariable("V", Variant(int32_t(9)), nullptr);
    Context.SetVariable("Pad", Variant(std::string("ab")), nullptr);
    Context.SetHostFieldResolver(&ResolveHost, nullptr);
    Context.SetHostFieldReader(&ReadHost, nullptr);

    Pi.Constant = Variant(3.25);
    Pi.Size = 8;
    Pi.ResultType = nxtDouble;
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
    World.Proxy().SetFunctionHub(&Hub);
  }
  void TearDown() override { World.Proxy().SetFunctionHub(nullptr); }

  // The reference of Text (name, T.name or "name") with the argument
  // expressions, under a query over Consts (qualifier "T"), inside a
  // select list when asked.
  TnxSqlFieldRef& Ref(std::string_view text, std::vector<std::string> arguments = {},
                      bool inSelectList = false) {
    Tokens.push_back(ScanSql(U16(text)).List);
    const TTokenList& tokens = *Tokens.back();
    auto query = std::make_unique<TFieldRefTestQuery>(nullptr);
    query->Table = Table.get();
    query->TableName = "T";
    query->SetDatabaseProxy(&World.Proxy());
    TnxSqlNode* parent = query.get();
    if (inSelectList) {
      query->Child = std::make_unique<TFieldRefTestSelectionList>(query.get());
      parent = query->Child.get();
    }
    auto ref = std::make_unique<TnxSqlFieldRef>(parent);
    int32_t identifiers = 0;
    for (int32_t i = 0; i < tokens.Count(); ++i)
      if (tokens.GetTokenKind(i) != tkEof && tokens.GetTokenKind(i) != tkDot) ++identifiers;
    if (identifiers == 2) ref->SetTableToken(tokens.GetToken(0));
    ref->SetFieldToken(tokens.GetToken(identifiers == 2 ? 2 : 0));
    for (const std::string& argument : arguments) {
      Tokens.push_back(ScanSql(U16(argument)).List);
      TExpressionBuilder builder(*Tokens.back());
      ref->AddArgument(builder.Expression(ref.get()));
    }
    TnxSqlFieldRef& result = *ref;
    if (inSelectList)
      static_cast<TnxSqlNodeList&>(*query->Child).Add(std::move(ref));
    else
      query->Child = std::move(ref);
    Queries.push_back(std::move(query));
    return result;
  }

  // "column", "variable", "host", "function" or the message raised.
  std::string Kind(TnxSqlFieldRef& ref) {
    try {
      ref.Resolve(&Context, true);
    } catch (const std::exception& e) {
      return e.what();
    }
    if (ref.GetFunction()) return "function";
    if (ref.IsVariable()) return "variable";
    if (ref.HostFieldIndex() != -1) return "host";
    return ref.GetField(&Context, false) ? "column" : "nothing";
  }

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
    std::string Value;  // AsString of the value when resolved
  };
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
      {"PROC", {}, false, "Stored procedures can not be called this way", ""},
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
  EXPECT_EQ(Procedure.Releases, 1);
  EXPECT_EQ(Writer.Releases, 1);
  EXPECT_EQ(Tabular.Releases, 1);
  EXPECT_EQ(Add2.Releases, 1);
}

}  // namespace
}  // namespace nx::test
