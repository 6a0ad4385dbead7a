// The function registry: names without regard to case, enabled states,
// first registration kept, hub order and reporting, and links that either
// side's destruction clears (a database hub outliving the process-wide
// one, a resolver outliving its hubs).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "IcuCodePages.h"
#include "ProxyTestSupport.h"
#include "SqlTestTrees.h"
#include "nxsqlBuiltinFunc.h"
#include "nxsqlFunctionResolver.h"

namespace nx::test {
namespace {

// A function that answers a constant; freed by its registration.
class TResolverTestFunc : public TnxSqlAbstractFunc {
public:
  // Value is fixed at construction, so a test can tell which registration answered by reading it
  // from the object a lookup returns.
  explicit TResolverTestFunc(int32_t value) : Value(value) {}
  int32_t ParamCount() override { return 0; }
  int32_t ResultSize() override { return 0; }
  // Arguments, field reference and context are ignored, so evaluation needs no SQL context.
  void Evaluate(TnxVariantList*, TnxSqlFieldRef*, Variant& value, TnxSqlContext*) override {
    value = Variant(Value);
  }
  // Does nothing because the object is owned elsewhere: by the unique_ptr handed to AddFunction,
  // or as a plain member in TWideOnlyResolver. Deleting here would free it twice.
  void Release() override {}
  // Copies both views into owned strings, so a test can check later what registration passed in.
  void SetNameAndDescription(std::u16string_view name, std::u16string_view description) override {
    Name = name;
    Description = description;
  }
  int32_t Value;
  std::u16string Name, Description;
};

// A resolver of a database: its own functions, asked after the hubs before it.
class TResolverTestStore : public TnxMultiFunctionResolver {
public:
  std::u16string DisplayName() const override { return u"Store"; }
  // Registers the function and then switches it on explicitly, so lookups do not depend on the
  // state registration leaves it in. Use a name new to this store: a second registration is
  // refused, and the lookup by name would then reach the first.
  void Add(std::u16string_view name, int32_t value) {
    TnxMultiFunctionResolver::AddFunction(name, std::make_unique<TResolverTestFunc>(value), {});
    GetFunction(name)->SetEnabled(true);
  }
};

// A null object and one of another class both give empty text, because the cast yields null for
// either. A failed lookup thus shows up as a failed comparison instead of a crash.
std::u16string NameOf(const TnxSqlRoutineObject* object) {
  auto* builtin = dynamic_cast<const TnxSqlBuiltinFunc*>(object);
  return builtin ? builtin->Name() : u"";
}

class nxsqlFunctionResolver : public ::testing::Test {
protected:
  // A member of the fixture, so it is constructed before a test body runs and destroyed after the
  // body's locals. Hubs and stores declared in a body therefore go away before it does.
  TSqlStartupScope Engine;
  // Dereferences the process-wide pointer, so it may be called only while that hub exists.
  TnxServerWideResolverHub& Hub() { return *nxSqlServerWideResolverHub(); }
  TnxInternalSqlFunctionResolver& Internal() { return Hub().Internal(); }
};

TEST_F(nxsqlFunctionResolver, BuiltinNamesInOrderWithoutRegardToCase) {
  ASSERT_NE(nxSqlServerWideResolverHub(), nullptr);
  EXPECT_EQ(nxSqlServerWideHub().Get(), nxSqlServerWideResolverHub());
  // The number of built-in functions. EnabledStates repeats it for the saved lines, and
  // DatabaseHubAsksTheProcessHubFirst counts it within 46, so adding a built-in means changing all
  // three.
  EXPECT_EQ(Internal().FunctionCount(), 44);
  const TnxBaseSqlFunctionResolver* resolver = nullptr;
  // The out parameter names the resolver that was asked, not the member holding the function: the
  // hub reports itself here, while asking the internal resolver directly reports that one. Both
  // return the same object, not a copy.
  TnxSqlRoutineObject* abs = Hub().FindFunction(u"abs", resolver);
  EXPECT_EQ(NameOf(abs), u"ABS");
  EXPECT_EQ(resolver, &Hub());
  EXPECT_NE(dynamic_cast<TsfABS*>(abs), nullptr);
  EXPECT_EQ(Internal().FindFunction(u"Abs", resolver), abs);
  EXPECT_EQ(resolver, &Internal());
  // Two names, two instances of one class.
  TnxSqlRoutineObject* atan2 = Hub().FindFunction(u"ATAN2");
  TnxSqlRoutineObject* atn2 = Hub().FindFunction(u"atn2");
  EXPECT_NE(atan2, atn2);
  EXPECT_NE(dynamic_cast<TsfARCTAN2*>(atn2), nullptr);
  // The variable still holds the internal resolver from the lookup above, so null here shows that
  // a miss overwrites it.
  EXPECT_EQ(Hub().FindFunction(u"NOSUCH", resolver), nullptr);
  EXPECT_EQ(resolver, nullptr);
  for (const char16_t* name :
       {u"CURRENT_DATE", u"LOCALTIMESTAMP", u"SESSION_USER", u"USER", u"LASTAUTOINC", u"LN",
        u"BROUND", u"TOSTRINGLEN", u"OPTION", u"ERROR_MESSAGE"})
    EXPECT_NE(Hub().FindFunction(name), nullptr) << WideToAnsi(name);
  // Result descriptions of a few families.
  auto* pi = dynamic_cast<TnxSqlAbstractFunc*>(Hub().FindFunction(u"PI"));
  EXPECT_EQ(pi->ParamCount(), 0);
  EXPECT_EQ(pi->ResultType, nxtDouble);
  EXPECT_EQ(pi->ResultDecimals, 5);
  auto* mod = dynamic_cast<TnxSqlAbstractFunc*>(Hub().FindFunction(u"MOD"));
  EXPECT_EQ(mod->ParamCount(), 2);
  EXPECT_EQ(mod->ResultKind, nxSqlResultOfArgument1);
  auto* user = dynamic_cast<TnxSqlAbstractFunc*>(Hub().FindFunction(u"USER"));
  EXPECT_EQ(user->ResultSize(), 256);
  auto* upper = dynamic_cast<TnxSqlAbstractFunc*>(Hub().FindFunction(u"UPPER"));
  EXPECT_TRUE(upper->CanUseIndex());
  EXPECT_FALSE(mod->CanUseIndex());
  EXPECT_FALSE(dynamic_cast<TnxSqlAbstractFunc*>(Hub().FindFunction(u"ROWSREAD"))->IsDeterministic());
  EXPECT_TRUE(mod->IsDeterministic());
}

TEST_F(nxsqlFunctionResolver, EnabledStates) {
  // Disabling hides a function from lookups but keeps it registered: all 44 still appear in the
  // saved state below.
  Internal().DisableAll();
  for (const char16_t* name : {u"ABS", u"PI", u"UPPER"})
    EXPECT_EQ(Hub().FindFunction(name), nullptr) << WideToAnsi(name);
  TStringList lines;
  lines.Add("ABS=1");
  lines.Add("PI=0");
  // ABS comes back on, PI stays off by its own line, and UPPER, which no line mentions, is still
  // off afterwards.
  Internal().LoadEnabledState(lines);
  EXPECT_NE(Hub().FindFunction(u"abs"), nullptr);
  EXPECT_EQ(Hub().FindFunction(u"PI"), nullptr);
  EXPECT_EQ(Hub().FindFunction(u"UPPER"), nullptr);
  TStringList saved;
  Internal().SaveEnabledState(saved);
  EXPECT_EQ(saved.Count(), 44);
  EXPECT_EQ(saved.Values("ABS"), "1");
  EXPECT_EQ(saved.Values("UPPER"), "0");
  // Looks for the whole line, which pins the written form NAME=0 as well as the value. ATN2 has
  // its own line although it shares a class with ATAN2.
  EXPECT_NE(saved.IndexOf("ATN2=0"), -1);
  Internal().EnableAll();
  EXPECT_NE(Hub().FindFunction(u"UPPER"), nullptr);
}

TEST_F(nxsqlFunctionResolver, FirstRegistrationKeptAndDeletion) {
  TnxSqlRoutineObject* pi = Hub().FindFunction(u"PI");
  // The duplicate check ignores case: "pi" collides with PI, the call returns null and the earlier
  // instance stays in place.
  EXPECT_EQ(Internal().AddFunction(u"pi", std::make_unique<TResolverTestFunc>(1), {}), nullptr);
  EXPECT_EQ(Hub().FindFunction(u"PI"), pi);

  // Of the five texts, the first reaches the function as its description.
  TnxBaseSqlFunction* added = Internal().AddFunction(
      u"Mine", std::make_unique<TResolverTestFunc>(5), {u"first text", u"", u"", u"", u""});
  ASSERT_NE(added, nullptr);
  EXPECT_TRUE(added->Enabled());
  EXPECT_EQ(added->Resolver(), &Internal());
  // The cast is valid because the prototype is the very object registered above, which the lookup
  // of MINE confirms by address.
  auto& prototype = static_cast<TResolverTestFunc&>(added->Prototype());
  EXPECT_EQ(prototype.Name, u"Mine");
  EXPECT_EQ(prototype.Description, u"first text");
  EXPECT_EQ(Hub().FindFunction(u"MINE"), &prototype);
  // The registration behind added and prototype ends here, so neither may be used below.
  Internal().DeleteFunction(nullptr, u"mine");
  EXPECT_EQ(Hub().FindFunction(u"MINE"), nullptr);
  EXPECT_EQ(ErrorText([&] { Internal().DeleteFunction(nullptr, u"Nosuch"); }),
            "Function Nosuch does not exist");
}

TEST_F(nxsqlFunctionResolver, DatabaseHubAsksTheProcessHubFirst) {
  TnxDatabaseResolverHub database;
  TResolverTestStore store;
  store.Add(u"ABS", 1);  // hidden by the built-in
  store.Add(u"Stored", 2);
  database.AddResolver(&store);
  database.AddResolver(&store);  // once only
  // One member more than was added: the hub links itself to the process-wide hub on construction,
  // ahead of the store.
  ASSERT_EQ(database.Members().size(), 2u);
  EXPECT_EQ(database.Members()[0], &Hub());
  EXPECT_EQ(database.Members()[1], &store);
  const TnxBaseSqlFunctionResolver* resolver = nullptr;
  EXPECT_NE(dynamic_cast<TsfABS*>(database.FindFunction(u"abs", resolver)), nullptr);
  // The built-in sits two levels down, in the internal resolver of the process-wide hub, yet the
  // outermost hub is the one reported.
  EXPECT_EQ(resolver, &database);
  auto* stored = dynamic_cast<TResolverTestFunc*>(database.FindFunction(u"stored"));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->Value, 2);

  // A server-wide resolver comes after the built-in functions, for every
  // database.
  TResolverTestStore wide;
  wide.Add(u"Everywhere", 3);
  // Joins the process-wide hub, not the database hub, which sees the function through its first
  // member. Switching it off again unlinks it at once for both.
  wide.SetServerWide(true);
  ASSERT_EQ(Hub().Members().size(), 2u);
  EXPECT_EQ(Hub().Members()[0], &Internal());
  EXPECT_NE(database.FindFunction(u"EVERYWHERE"), nullptr);
  wide.SetServerWide(false);
  EXPECT_EQ(database.FindFunction(u"EVERYWHERE"), nullptr);

  std::vector<TnxBaseSqlFunctionResolver*> walked;
  // The walk goes depth first: a nested hub, then its members, then the next member. The starting
  // hub is not reported. The lambda captures nothing, so the vector travels through the data
  // pointer.
  database.EnumResolvers(
      [](void* data, TnxBaseSqlFunctionResolver& r) {
        static_cast<std::vector<TnxBaseSqlFunctionResolver*>*>(data)->push_back(&r);
      },
      &walked);
  EXPECT_EQ(walked, (std::vector<TnxBaseSqlFunctionResolver*>{&Hub(), &Internal(), &store}));
  int functions = 0;
  database.EnumFunctions([](void* data, TnxBaseSqlFunction&) { ++*static_cast<int*>(data); },
                         &functions);
  // 44 built-in functions plus the store's two. The store's ABS counts although lookups never
  // reach it, and the resolver that was server-wide adds nothing because it has been unlinked.
  EXPECT_EQ(functions, 46);
  // A null database is enough for the hub to count as attached.
  database.AttachDatabase(nullptr);
  EXPECT_TRUE(database.Attached());
}

// A resolver that knows names only in wide text.
class TWideOnlyResolver : public TnxBaseSqlFunctionResolver {
public:
  using TnxBaseSqlFunctionResolver::FindFunction;
  TnxSqlRoutineObject* FindFunction(std::u16string_view name,
                                    const TnxBaseSqlFunctionResolver*& resolver) const override {
    Asked.emplace_back(name);
    // Compares exactly, so WIDE_ONLY is a miss here, and a miss clears the out parameter as the
    // other resolvers do.
    resolver = name == u"wide_only" ? this : nullptr;
    return resolver ? &Function : nullptr;
  }
  // Mutable because the const lookup returns a non-const pointer to it and also appends to Asked.
  mutable TResolverTestFunc Function{7};
  mutable std::vector<std::u16string> Asked;
};

// An 8-bit name finds what its text made wide finds, through every kind of
// member, whether it reads the name as it is (plain names) or makes it wide.
TEST_F(nxsqlFunctionResolver, AnAnsiNameFindsWhatItsWideTextFinds) {
  TnxDatabaseResolverHub database;
  TResolverTestStore store;
  store.Add(u"Stored", 2);
  store.Add(u"Caf\u00E9", 4);
  TWideOnlyResolver wide;
  // The order matters: the recording resolver goes last, so names found earlier never reach it.
  database.AddResolver(&store);
  database.AddResolver(&wide);
  // Mixes hits, misses, differences in case and bytes beyond ASCII. The last literal is split
  // because b is a hexadecimal digit and would otherwise be read as part of the escape before it.
  const char* const names[] = {"abs",       "ABS",       "aBs",     "atn2",    "Stored",
                               "STORED",    "Stored_",   "NoSuch",  "wide_only", "WIDE_ONLY",
                               "Caf\xE9",   "CAF\xE9",   "caf\xC9", "ab s",    ("a\xE9" "bs")};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::u16string wideName = AnsiToWide(name);
    const TnxBaseSqlFunctionResolver* byWide = nullptr;
    const TnxBaseSqlFunctionResolver* byAnsi = nullptr;
    TnxSqlRoutineObject* expected = database.FindFunction(wideName, byWide);
    // The wide lookup just made was recorded too; clearing leaves only what the 8-bit lookups
    // below pass on.
    wide.Asked.clear();
    EXPECT_EQ(database.FindFunctionAnsi(name, byAnsi), expected);
    EXPECT_EQ(byAnsi, byWide);
    EXPECT_EQ(database.FindFunctionAnsi(name), expected);
    // Only what the members before it missed reaches the last member, in
    // the same wide text.
    for (const std::u16string& asked : wide.Asked) EXPECT_EQ(asked, wideName);
  }
  // The loop compares the two forms with each other and would pass if both found nothing, so these
  // lines pin down the actual results.
  EXPECT_NE(dynamic_cast<TsfABS*>(database.FindFunctionAnsi("abs")), nullptr);
  EXPECT_EQ(database.FindFunctionAnsi("wide_only"), &wide.Function);
  auto* cafe = dynamic_cast<TResolverTestFunc*>(database.FindFunctionAnsi("CAF\xE9"));
  ASSERT_NE(cafe, nullptr);
  EXPECT_EQ(cafe->Value, 4);
  // Case is folded for ASCII letters only, in both forms.
  EXPECT_EQ(database.FindFunctionAnsi("caf\xC9"), nullptr);
}

TEST(nxsqlFunctionResolverNames, PlainNamesAreAsciiLettersDigitsAndUnderscores) {
  // A leading digit is allowed, the empty name is not plain, and 0x80 is the first byte value past
  // ASCII.
  const struct {
    const char* Name;
    bool Plain;
  } cases[] = {{"abs", true},  {"Col_1", true},    {"_", true},    {"9a", true},
               {"", false},    {"a b", false},     {"a.b", false}, {"\"a\"", false},
               {"a$", false},  {"caf\xE9", false}, {"a-b", false}, {"\x80", false}};
  for (const auto& c : cases) EXPECT_EQ(nxSqlPlainName(c.Name), c.Plain) << c.Name;
}

TEST_F(nxsqlFunctionResolver, EitherSideOfALinkMayGoFirst) {
  auto hub = std::make_unique<TnxDatabaseResolverHub>();
  auto store = std::make_unique<TResolverTestStore>();
  // The hub receives a bare pointer and does not own the store, so either can be destroyed on its
  // own. The member left after the store goes is the process-wide hub.
  hub->AddResolver(store.get());
  store.reset();  // leaves the hub
  EXPECT_EQ(hub->Members().size(), 1u);
  store = std::make_unique<TResolverTestStore>();
  hub->AddResolver(store.get());
  hub.reset();  // the member stays, linked to nothing
  // A link left behind would have the store reach for a destroyed hub when it is destroyed at the
  // end of the test.
  EXPECT_TRUE(store->Hubs().empty());
}

// The database proxy's hub resolves the built-in functions; after engine
// shutdown a hub still alive holds nothing.
TEST(nxsqlFunctionResolverLifetime, DatabaseHubOutlivesTheEngine) {
  // Declared outside the block so that it outlives the world inside, whose end shuts the engine
  // down.
  std::unique_ptr<TnxDatabaseResolverHub> survivor;
  {
    TProxyWorld world;
    const TnxSqlFunctionHub* proxyHub = world.Proxy().FunctionHub();
    ASSERT_NE(proxyHub, nullptr);
    EXPECT_NE(dynamic_cast<TsfPI*>(proxyHub->FindFunction(u"Pi")), nullptr);
    // Built while the engine is up, so it starts with the process-wide hub as its single member,
    // the link that shutdown must clear.
    survivor = std::make_unique<TnxDatabaseResolverHub>();
    EXPECT_EQ(survivor->Members().size(), 1u);
  }
  EXPECT_EQ(nxSqlServerWideResolverHub(), nullptr);
  EXPECT_EQ(nxSqlServerWideHub().Get(), nullptr);
  EXPECT_TRUE(survivor->Members().empty());
  EXPECT_EQ(survivor->FindFunction(u"PI"), nullptr);
  // Destroyed explicitly as the last step: its destructor has to cope with the process-wide hub
  // already being gone.
  survivor.reset();
}

}  // namespace
}  // namespace nx::test
