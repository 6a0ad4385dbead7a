// The execution context: scopes unwound by BREAK, CONTINUE and RETURN,
// variables with their declared defaults at an injected time, host fields,
// and the variant list under them.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DateTime.h"
#include "SqlTestTrees.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsqlParmDef.h"
#include "nxsqlVariantList.h"

namespace nx::test {
namespace {

std::unique_ptr<TnxSqlParmDef> Declaration(std::string name, int32_t defaultKind) {
  auto d = std::make_unique<TnxSqlParmDef>();
  d->Name = std::move(name);
  d->DefaultKind = defaultKind;
  d->Mode = nxSqlParmInOut;
  return d;
}

class nxsqlContextScopes : public ::testing::Test {
protected:
  TnxSqlContext Context{nullptr, 0.0};
  // Routine, block, loop, block: the innermost last.
  void Push(std::initializer_list<TnxSqlScopeKind> kinds) {
    for (TnxSqlScopeKind kind : kinds) {
      Context.PushScope(std::make_unique<TnxSqlExecScope>(kind));
      Context.SetScopeStatementCount(3);
      Context.StepScope();
    }
  }
  std::vector<std::pair<int32_t, bool>> States() {
    std::vector<std::pair<int32_t, bool>> states;
    while (Context.HasScope()) {
      states.insert(states.begin(), {Context.InnermostScope()->Position,
                                     Context.InnermostScope()->Ended});
      Context.PopScope();
    }
    return states;
  }
};

TEST_F(nxsqlContextScopes, BreakEndsScopesUpToTheLoop) {
  Push({nxSqlScopeRoutine, nxSqlScopeLoop, nxSqlScopeBlock});
  Context.Break();
  EXPECT_TRUE(Context.IsScopeExiting());
  EXPECT_EQ(States(), (std::vector<std::pair<int32_t, bool>>{{0, false}, {3, true}, {3, true}}));
}

// A loop's scope ended by BREAK is popped and made again as a block: it
// must come back as a new block, neither ended nor a loop that a BREAK
// could stop at.
TEST_F(nxsqlContextScopes, AScopeMadeFromAPoppedOneStartsAfresh) {
  Push({nxSqlScopeRoutine, nxSqlScopeLoop});
  Context.Break();
  Context.PopScope();
  Context.PushScope(nxSqlScopeBlock);
  EXPECT_FALSE(Context.IsScopeExiting());
  EXPECT_EQ(Context.InnermostScope()->Position, -1);
  EXPECT_EQ(Context.InnermostScope()->StatementCount, -1);
  EXPECT_EQ(Context.InnermostScope()->Kind, nxSqlScopeBlock);
  EXPECT_ANY_THROW(Context.Break());
}

TEST_F(nxsqlContextScopes, ContinueStopsThePassOnly) {
  Push({nxSqlScopeRoutine, nxSqlScopeLoop, nxSqlScopeBlock});
  Context.Continue();
  EXPECT_EQ(States(), (std::vector<std::pair<int32_t, bool>>{{0, false}, {3, false}, {3, true}}));
}

TEST_F(nxsqlContextScopes, ReturnEndsEverythingUpToTheRoutine) {
  Push({nxSqlScopeRoutine, nxSqlScopeLoop, nxSqlScopeBlock});
  Context.ReturnFromRoutine();
  EXPECT_EQ(States(), (std::vector<std::pair<int32_t, bool>>{{3, true}, {3, true}, {3, true}}));
}

TEST_F(nxsqlContextScopes, OutsideTheirScopesTheyRaise) {
  Push({nxSqlScopeRoutine, nxSqlScopeBlock});
  EXPECT_EQ(ErrorText([&] { Context.Break(); }), "BREAK may not appear outside loops");
  EXPECT_EQ(ErrorText([&] { Context.Continue(); }), "CONTINUE may not appear outside loops");
  Context.PopScope();
  Context.PopScope();
  Push({nxSqlScopeBlock});
  EXPECT_EQ(ErrorText([&] { Context.ReturnFromRoutine(); }),
            "RETURN may not appear outside loops");
  // A popped stack is no stack.
  Context.PopScope();
  EXPECT_FALSE(Context.HasScope());
}

TEST(nxsqlContextVariables, DefaultsAtTheStatementTime) {
  TSqlTreeClassesScope classes;
  const TDateTime now = EncodeDate(2021, 3, 4) + EncodeTime(5, 6, 7, 8);
  SetNowFunction([now] { return now; });
  TnxSqlContext context(nullptr, 0.0);
  context.StampTime();
  SetNowFunction(nullptr);
  EXPECT_EQ(context.StatementTime(), now);

  auto literal = Declaration("Lit", nxSqlDefaultLiteral);
  auto value = std::make_unique<TnxSqlIntegerLiteral>(nullptr);
  value->Value = 42;
  literal->DefaultLiteral = std::move(value);
  auto date = Declaration("d", nxSqlDefaultCurrentDate);
  auto time = Declaration("T", nxSqlDefaultCurrentTime);
  auto stamp = Declaration("stamp", nxSqlDefaultCurrentTimestamp);
  auto guid = Declaration("g", nxSqlDefaultNewGuid);
  auto none = Declaration("n", nxSqlDefaultNull);
  auto empty = Declaration("e", nxSqlDefaultEmpty);
  context.DeclareVariables({{"Lit", literal.get()}, {"d", date.get()}, {"T", time.get()},
                            {"stamp", stamp.get()}, {"g", guid.get()}, {"n", none.get()},
                            {"e", empty.get()}});
  Variant v;
  context.GetVariable("LIT", v);
  EXPECT_TRUE(VarSameValue(v, Variant(int64_t(42))));
  context.GetVariable("D", v);
  EXPECT_EQ(v.AsDateTime(), EncodeDate(2021, 3, 4));
  context.GetVariable("t", v);
  EXPECT_NEAR(v.AsDateTime(), EncodeTime(5, 6, 7, 8), 1e-9);
  context.GetVariable("Stamp", v);
  EXPECT_EQ(v.AsDateTime(), now);
  context.GetVariable("g", v);
  ASSERT_EQ(v.AsString().size(), 38u);
  EXPECT_EQ(v.AsString().front(), '{');
  Variant again;
  context.InitVariable("g");
  context.GetVariable("g", again);
  EXPECT_NE(again.AsString(), v.AsString());
  context.GetVariable("n", v);
  EXPECT_TRUE(v.IsNull());
  context.GetVariable("e", v);
  EXPECT_TRUE(v.IsNull());

  // Set as given; InitVariable gives the default back.
  context.SetVariable("lit", Variant("x"), nullptr);
  context.GetVariable("Lit", v);
  EXPECT_EQ(v.AsString(), "x");
  context.InitVariable("lit");
  context.GetVariable("Lit", v);
  EXPECT_TRUE(VarSameValue(v, Variant(int64_t(42))));
  const TnxSqlParmDef* declaration = nullptr;
  EXPECT_NE(context.FindVariable("STAMP", declaration), nullptr);
  EXPECT_EQ(declaration, stamp.get());
  EXPECT_EQ(context.FindVariable("other", declaration), nullptr);
  EXPECT_EQ(declaration, nullptr);
  EXPECT_EQ(ErrorText([&] { context.GetVariable("other", v); }),
            "Error in TnxSqlContext.GetValue - local variable other not found");
  EXPECT_EQ(ErrorText([&] { context.SetVariable("other", v, nullptr); }),
            "Error in TnxSqlContext.SetValue - local variable other not found");
  EXPECT_EQ(ErrorText([&] { context.InitVariable("other"); }),
            "Error in TnxSqlContext.SetValue - local variable other not found");
}

// With the system clock a stamped time is read when first asked for and
// kept until the next stamp; so is the time of a context made or restarted
// at the current time, which its defaults ask for at once.
TEST(nxsqlContextVariables, TheSystemClockIsReadWhenTheTimeIsFirstAskedFor) {
  TSqlTreeClassesScope classes;
  const TDateTime fixed = EncodeDate(2021, 3, 4);
  auto stamp = Declaration("stamp", nxSqlDefaultCurrentTimestamp);
  std::vector<TnxSqlContext::TDeclaration> declarations{{"stamp", stamp.get()}};
  TnxSqlContext::SortDeclarations(declarations);
  const auto layout =
      std::make_shared<const std::vector<TnxSqlContext::TDeclaration>>(declarations);
  const auto stampedDefault = [](TnxSqlContext& context) {
    Variant v;
    context.GetVariable("stamp", v);
    return v.AsDateTime();
  };

  TnxSqlContext context(nullptr, fixed);
  EXPECT_EQ(context.StatementTime(), fixed);
  TDateTime before = Now();
  context.StampTime();
  const TDateTime first = context.StatementTime();
  EXPECT_GE(first, before);
  EXPECT_LE(first, Now());
  EXPECT_EQ(context.StatementTime(), first);
  context.Restart(nullptr, fixed);
  EXPECT_EQ(context.StatementTime(), fixed);

  before = Now();
  TnxSqlContext made(nullptr);
  made.DeclareSortedVariables(layout);
  const TDateTime madeAt = stampedDefault(made);
  EXPECT_GE(madeAt, before);
  EXPECT_LE(madeAt, Now());
  EXPECT_EQ(made.StatementTime(), madeAt);

  made.EndCall();
  made.Restart(nullptr, fixed);
  EXPECT_EQ(stampedDefault(made), fixed);
  made.EndCall();
  before = Now();
  made.RestartNow(nullptr);
  const TDateTime restartedAt = stampedDefault(made);
  EXPECT_GE(restartedAt, before);
  EXPECT_LE(restartedAt, Now());
  EXPECT_EQ(made.StatementTime(), restartedAt);
}

TEST(nxsqlContextVariables, ARestartedContextStartsAfreshAndSlotsFollowTheLayout) {
  TSqlTreeClassesScope classes;
  auto literal = Declaration("Lit", nxSqlDefaultLiteral);
  auto value = std::make_unique<TnxSqlIntegerLiteral>(nullptr);
  value->Value = 42;
  literal->DefaultLiteral = std::move(value);
  auto text = Declaration("s", nxSqlDefaultNull);
  std::vector<TnxSqlContext::TDeclaration> declarations{{"s", text.get()},
                                                        {"Lit", literal.get()}};
  TnxSqlContext::SortDeclarations(declarations);
  const TnxSqlContext::TLayout layout =
      std::make_shared<const std::vector<TnxSqlContext::TDeclaration>>(declarations);

  TnxSqlContext::TVariableSlot slot;
  TnxSqlContext second(nullptr, 0.0);
  second.DeclareSortedVariables(layout);
  EXPECT_TRUE(second.HasLayout(layout));
  EXPECT_EQ(second.SlotIndex(slot), -1);
  const int32_t lit = second.BindSlot("LIT", slot);
  ASSERT_GE(lit, 0);
  EXPECT_EQ(second.SlotIndex(slot), lit);
  EXPECT_EQ(second.VariableDeclaration(lit), literal.get());
  // A call that leaves all it can change behind.
  second.SetVariable("lit", Variant(int64_t(7)), nullptr);
  second.SetVariable("s", Variant(std::string(100, 'x')), nullptr);
  second.SetNullLiteralAllowed(true);
  second.PushScope(nxSqlScopeLoop);
  second.RowsAffected = 3;
  second.RowsRead = 4;
  second.SubqueryRowsRead = 5;
  second.RowState = nxSqlRowStateInsert;
  second.IsFilterContext = true;
  second.ExceptionMessage = "caught";
  second.CatchDepth = 1;
  const uint64_t run = second.Run();
  second.EndCall();
  Variant v;
  second.GetVariable("s", v);
  EXPECT_TRUE(v.IsNull());
  EXPECT_EQ(second.ExceptionMessage, "");

  // The next call finds its variables at their defaults again, in the
  // same places, and nothing else of the call before.
  second.Restart(nullptr, 2.5);
  EXPECT_EQ(second.SlotIndex(slot), lit);
  EXPECT_TRUE(VarSameValue(second.VariableEntry(lit).Value, Variant(int64_t(42))));
  second.GetVariable("S", v);
  EXPECT_TRUE(v.IsNull());
  EXPECT_NE(second.Run(), run);
  EXPECT_EQ(second.StatementTime(), 2.5);
  EXPECT_FALSE(second.NullLiteralAllowed());
  EXPECT_FALSE(second.HasScope());
  EXPECT_EQ(second.RowsAffected + second.RowsRead + second.SubqueryRowsRead, 0);
  EXPECT_EQ(second.RowState, 0);
  EXPECT_FALSE(second.IsFilterContext);
  EXPECT_EQ(second.CatchDepth, 0);

  // Another layout with the same names is another place: found again.
  TnxSqlContext third(nullptr, 0.0);
  third.DeclareVariables({{"Lit", literal.get()}, {"s", text.get()}});
  EXPECT_EQ(third.SlotIndex(slot), -1);
  EXPECT_EQ(third.BindSlot("nothing", slot), -1);
}

// A number bound in place is the Variant its kind names, over every kind
// of value the variable held, with no locale and no bytes left charged.
TEST(nxsqlContextVariables, ANumberSetInPlaceIsTheVariantOfItsKind) {
  auto x = Declaration("x", nxSqlDefaultNull);
  TnxSqlContext context(nullptr, 0.0);
  context.DeclareVariables({{"x", x.get()}});
  const int32_t at = context.IndexOfVariable("x");
  ASSERT_GE(at, 0);
  auto locale = TnxLocaleDescriptor::Create();
  const Variant before[] = {Variant::Null(),          Variant(int32_t(-3)),
                            Variant(int64_t(1) << 40), Variant(2.5),
                            Variant(std::string("abc")), Variant(std::u16string(u"wide"))};
  struct TCase {
    TVarType Kind;
    int64_t Integer;
    double Real;
    Variant Expected;
  };
  const TCase cases[] = {
      {varInteger, -2147483648LL, 9.0, Variant(int32_t(INT32_MIN))},
      {varInteger, 7, 0.0, Variant(int32_t(7))},
      {varInt64, INT64_MAX, 0.0, Variant(int64_t(INT64_MAX))},
      {varDouble, 5, -0.125, Variant(-0.125)},
      {varNull, 5, 1.0, Variant::Null()},
      {varCurrency, 5, 1.0, Variant::Null()},
  };
  for (const Variant& old : before)
    for (const TCase& c : cases) {
      SCOPED_TRACE(testing::Message() << VarTypeAsText(old.VarType()) << " to "
                                      << VarTypeAsText(c.Kind));
      context.SetVariableAt(at, old, locale.get());
      const Variant kept = context.VariableEntry(at).Value;
      context.SetNumberAt(at, c.Kind, c.Integer, c.Real);
      const TVariantListEntry& entry = context.VariableEntry(at);
      EXPECT_EQ(entry.Value.VarType(), c.Expected.VarType());
      EXPECT_TRUE(VarSameValue(entry.Value, c.Expected));
      EXPECT_EQ(entry.Locale, nullptr);
      EXPECT_TRUE(context.HoldsNoBytes());
      // A copy of the value replaced keeps it.
      EXPECT_TRUE(VarSameValue(kept, old));
    }
}

TEST(nxsqlContext, RunNumbersAreNeverSharedAcrossThreads) {
  // Each thread takes more numbers than one block holds, for contexts made
  // and restarted; no number comes twice and none is 0.
  constexpr int kThreads = 4, kRestarts = 5000;
  std::vector<std::vector<uint64_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&taken, t] {
      TnxSqlContext context(nullptr, 0.0);
      taken[size_t(t)].push_back(context.Run());
      taken[size_t(t)].push_back(context.VariablesStamp());
      for (int i = 0; i < kRestarts; ++i) {
        context.Restart(nullptr, 0.0);
        taken[size_t(t)].push_back(context.Run());
      }
    });
  for (std::thread& thread : threads) thread.join();
  std::set<uint64_t> seen;
  for (const std::vector<uint64_t>& numbers : taken)
    for (const uint64_t number : numbers) {
      EXPECT_NE(number, 0u);
      EXPECT_TRUE(seen.insert(number).second) << number;
    }
  EXPECT_EQ(seen.size(), size_t(kThreads * (kRestarts + 2)));
}

TEST(nxsqlContextParmDef, EqualityLeavesCharacterSettingsOut) {
  auto a = Declaration("Name", 0);
  auto b = a->Clone();
  b->Name = "NAME";
  b->CodePage = 1252;
  b->CollationName = "x";
  EXPECT_TRUE(a->Equals(*b));
  for (auto change : std::vector<std::function<void(TnxSqlParmDef&)>>{
           [](TnxSqlParmDef& d) { d.Size = 9; }, [](TnxSqlParmDef& d) { d.Mode = nxSqlParmOut; },
           [](TnxSqlParmDef& d) { d.DefaultKind = 3; },
           [](TnxSqlParmDef& d) { d.FieldType = nxtInt32; },
           [](TnxSqlParmDef& d) { d.DefaultLiteral = std::make_unique<TnxSqlNullLiteral>(nullptr); }}) {
    auto c = a->Clone();
    change(*c);
    EXPECT_FALSE(a->Equals(*c));
  }
}

// Host fields: "a" is field 0 (an integer), anything else is none.
int32_t ResolveHost(void* data, std::string_view name, TnxFieldType& type,
                    const TnxLocaleDescriptor*&, int32_t& size, int32_t&) {
  ++*static_cast<int*>(data);
  if (name != "a") return -1;
  type = nxtInt32;
  size = 4;
  return 0;
}

void ReadHost(void*, int32_t index, Variant& value) { value = Variant(int32_t(100 + index)); }

TEST(nxsqlContextHostFields, ResolverAndReaderWithTheirData) {
  TnxSqlContext context(nullptr, 0.0);
  TnxFieldType type = nxtBoolean;
  const TnxLocaleDescriptor* locale = nullptr;
  int32_t size = 0, decimals = 0;
  EXPECT_EQ(context.ResolveHostField("a", type, locale, size, decimals), -1);
  int calls = 0;
  context.SetHostFieldResolver(ResolveHost, &calls);
  context.SetHostFieldReader(ReadHost, nullptr);
  EXPECT_EQ(context.ResolveHostField("a", type, locale, size, decimals), 0);
  EXPECT_EQ(type, nxtInt32);
  EXPECT_EQ(context.ResolveHostField("b", type, locale, size, decimals), -1);
  EXPECT_EQ(calls, 2);
  Variant value;
  context.ReadHostField(0, value);
  EXPECT_EQ(value.AsInteger(), 100);
}

TEST(nxsqlContextVariantList, GuardedReaders) {
  TnxVariantList list(2);
  Variant value;
  const TnxLocaleDescriptor* locale = reinterpret_cast<const TnxLocaleDescriptor*>(1);
  EXPECT_EQ(list.GetValueAndLocale(2, locale, value), 0);
  EXPECT_TRUE(value.IsNull());
  EXPECT_EQ(locale, nullptr);
  EXPECT_NE(list.GetValue(0, value), 0);
  EXPECT_NE(list.GetValue(5, value), 0);
  list.SetTypedValue(1, Variant(int32_t(3)), 4, nxtInt32, nullptr);
  EXPECT_EQ(list.GetValue(1, value), 0);
  EXPECT_EQ(value.AsInteger(), 3);
  EXPECT_EQ(list.GetDataType(1), nxtInt32);
  EXPECT_EQ(list.GetEntry(0), nullptr);
  EXPECT_FALSE(ErrorText([&] { list.SetValue(2, Variant(1)); }).empty());
  EXPECT_FALSE(ErrorText([&] { list.StoreValue(0, Variant(1)); }).empty());
}

}  // namespace
}  // namespace nx::test
