/*
 * Checks two parts of the server engine: statements, whose refused or failed calls must come back
 * as result codes, and the alias handler with its sorted list of names and paths. The statement
 * tests put the wanted worker codes in a plan, hand its address to the database, and then compare
 * the codes returned and the number of live objects. The alias tests start from the same two
 * aliases and compare the whole list as one string, so that order, spelling and paths are checked
 * together. That list is also taken through settings text and a binary stream and back.
 */
#include "nxsrServerEngine.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "ServerTestSupport.h"
#include "nxllStreams.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

// Being a namespace-scope constant, it registers the environment during static initialisation,
// before the tests run.
const auto* const kServerEngineEnvironment = nxtest::AddUnitEnvironment<TServerEnvironment>(__FILE__);

// ------------------------------------------------------------- statements

TEST(ServerStatement, RefusedEntriesAreAnsweredAsCodes) {
  TnxEnginePtr engine = MakeEngine();
  TLatch entered, release;
  TCursorHooks hooks;
  // Holds the cursor's call inside the engine: entered reports that it got there, release lets it
  // finish.
  hooks.Work = [&] {
    entered.Open();
    release.Wait();
    return TnxResult{0};
  };
  TSessionSet set(*engine, &hooks);
  TStatementPlan plan{.Prepare = 11013};
  set.Database->Plan = &plan;
  TnxAbstractStatement* statement = nullptr;
  ASSERT_EQ(set.Database->StatementAlloc(statement, 0), 0);
  TnxSqlParamList params;
  // The workers' own codes pass through.
  EXPECT_EQ(statement->Prepare(0, u"SELECT 1", nullptr), 11013);
  EXPECT_EQ(statement->SetParams(params, nullptr), 0);

  // Starts at -1 so that the 0 expected at the end can only come from RecordGet.
  TnxResult inner = -1;
  std::thread inside([&] { inner = set.Cursor->RecordGet(0, nullptr); });
  // Without this wait Prepare could run before the other thread is inside, and would then return
  // the plan's 11013 instead of DBIERR_REENTERED.
  entered.Wait();
  EXPECT_EQ(statement->Prepare(0, u"SELECT 1", nullptr), DBIERR_REENTERED);
  TnxAbstractCursor* cursor = nullptr;
  EXPECT_EQ(statement->Execute(cursor, 0, nullptr), DBIERR_REENTERED);
  // Terminates while RecordGet is still inside. The statement is called once more afterwards, so
  // it must still exist then, and its answer changes from DBIERR_REENTERED to DBIERR_INVALIDHNDL.
  set.Session->Terminate(true, false);
  EXPECT_EQ(statement->GetParams(params, nullptr), DBIERR_INVALIDHNDL);
  release.Open();
  inside.join();
  // The call that was already inside keeps its own result despite the termination.
  EXPECT_EQ(inner, 0);
  EXPECT_EQ(engine->LiveCount(nxokStatement), 0);  // gone with the clean-up
  nxFreeServerObject(set.Session);
}

TEST(ServerStatement, FailedExecutionFreesItsCursor) {
  TnxEnginePtr engine = MakeEngine();
  TSessionSet set(*engine);
  TStatementPlan plan{.Execute = 10024};
  set.Database->Plan = &plan;
  TnxAbstractStatement* statement = nullptr;
  ASSERT_EQ(set.Database->StatementAlloc(statement, 0), 0);
  TnxAbstractCursor* cursor = nullptr;
  EXPECT_EQ(statement->Execute(cursor, 2, nullptr), 10024);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(engine->LiveCount(nxokCursor), 1);  // the session set's own
  // The database points at this plan, so the change reaches the next Execute of the same statement
  // without a new allocation.
  plan.Execute = 0;
  EXPECT_EQ(statement->Execute(cursor, 2, nullptr), 0);
  EXPECT_NE(cursor, nullptr);
  EXPECT_EQ(engine->LiveCount(nxokCursor), 2);
  // Frees only the session; both cursors, the set's own and the executed one, must go with it.
  nxFreeServerObject(set.Session);
  EXPECT_EQ(engine->LiveCount(nxokCursor), 0);
}

// ---------------------------------------------------------------- aliases

class TMapSettings : public InxSettings {
public:
  // A missing name yields the caller's default, so an empty map acts as settings in which nothing
  // was saved.
  std::string ReadString(const std::string& name, const std::string& def) const override {
    auto it = Values.find(name);
    return it == Values.end() ? def : it->second;
  }
  // Only strings are stored; integers and booleans read as their defaults and writes of them are
  // dropped.
  int32_t ReadInteger(const std::string&, int32_t def) const override { return def; }
  bool ReadBool(const std::string&, bool def) const override { return def; }
  void WriteString(const std::string& name, const std::string& value) override {
    Values[name] = value;
  }
  void WriteInteger(const std::string&, int32_t) override {}
  void WriteBool(const std::string&, bool) override {}

  std::map<std::string, std::string> Values;
};

// Keeps the order the handler reports and does no sorting itself, so a wrong order shows up in the
// comparison.
std::string Listing(const TnxBaseAliasHandler& handler) {
  TnxAliasDescriptorList list;
  EXPECT_EQ(handler.GetAliasNames(list), 0);
  std::string text;
  for (const auto& alias : list) text += alias.Alias + "=" + alias.Path + ";";
  return text;
}

class Aliases : public ::testing::Test {
protected:
  void SetUp() override {
    // Added against the sort order: "archive" must still be listed first, which also needs a
    // comparison that ignores case, since "L" precedes "a" in ASCII.
    ASSERT_EQ(Handler->Add("Logbook", "/data/log"), 0);
    ASSERT_EQ(Handler->Add("archive", "/data/old"), 0);
  }
  TnxComponentPtr<TnxSimpleAliasHandler> Handler = nxCreateComponent<TnxSimpleAliasHandler>();
};

TEST_F(Aliases, EdgeCases) {
  struct TCase {
    const char* Name;
    std::function<TnxResult(TnxSimpleAliasHandler&)> Op;
    TnxResult Code;
    const char* After;
  };
  // Names match whatever their case, yet "logbook" to "LOGBOOK" is a legal rename because the only
  // match is the alias itself. An empty {} path keeps the old one. "=" in a name and ";" in a path
  // are refused; both are separators in the saved settings text.
  const std::vector<TCase> cases = {
      {"add twice", [](auto& h) { return h.Add("LOGBOOK", "/x"); }, DBIERR_NAMENOTUNIQUE,
       "archive=/data/old;Logbook=/data/log;"},
      {"rename keeps the path", [](auto& h) { return h.Modify("logbook", "Flights", {}); }, 0,
       "archive=/data/old;Flights=/data/log;"},
      {"new path only", [](auto& h) { return h.Modify("Logbook", "Logbook", "/new"); }, 0,
       "archive=/data/old;Logbook=/new;"},
      {"rename and new path", [](auto& h) { return h.Modify("Logbook", "Pilot", "/p"); }, 0,
       "archive=/data/old;Pilot=/p;"},
      {"case of the name", [](auto& h) { return h.Modify("logbook", "LOGBOOK", {}); }, 0,
       "archive=/data/old;LOGBOOK=/data/log;"},
      {"rename onto another", [](auto& h) { return h.Modify("Logbook", "ARCHIVE", {}); },
       DBIERR_NAMENOTUNIQUE, "archive=/data/old;Logbook=/data/log;"},
      {"modify unknown", [](auto& h) { return h.Modify("none", {}, "/x"); }, DBIERR_UNKNOWNDB,
       "archive=/data/old;Logbook=/data/log;"},
      {"rename unknown", [](auto& h) { return h.Modify("none", "x", {}); }, DBIERR_UNKNOWNDB,
       "archive=/data/old;Logbook=/data/log;"},
      {"delete unknown", [](auto& h) { return h.Delete("none"); }, DBIERR_UNKNOWNDB,
       "archive=/data/old;Logbook=/data/log;"},
      {"delete", [](auto& h) { return h.Delete("ARCHIVE"); }, 0, "Logbook=/data/log;"},
      {"path with ;", [](auto& h) { return h.Add("x", "/a;b"); }, DBIERR_INVALIDPARAM,
       "archive=/data/old;Logbook=/data/log;"},
      {"path with CR", [](auto& h) { return h.Add("x", "/a\rb"); }, DBIERR_INVALIDPARAM,
       "archive=/data/old;Logbook=/data/log;"},
      {"path with LF", [](auto& h) { return h.Modify("Logbook", {}, "/a\nb"); },
       DBIERR_INVALIDPARAM, "archive=/data/old;Logbook=/data/log;"},
      {"name with =", [](auto& h) { return h.Add("a=b", "/a"); }, DBIERR_INVALIDPARAM,
       "archive=/data/old;Logbook=/data/log;"},
      {"clear", [](auto& h) { return h.Clear(); }, 0, ""},
  };
  for (const TCase& c : cases) {
    // A new handler for each case, so no case sees the changes of an earlier one.
    auto handler = nxCreateComponent<TnxSimpleAliasHandler>();
    ASSERT_EQ(handler->Add("Logbook", "/data/log"), 0);
    ASSERT_EQ(handler->Add("archive", "/data/old"), 0);
    EXPECT_EQ(c.Op(*handler), c.Code) << c.Name;
    // Compared after refusals too: a failed operation must leave the list as it was.
    EXPECT_EQ(Listing(*handler), c.After) << c.Name;
  }
  std::string path = "stale";
  EXPECT_EQ(Handler->GetPath("LogBook", path), 0);
  EXPECT_EQ(path, "/data/log");
  // A failed lookup must empty the caller's string, not leave the "/data/log" of the previous one.
  EXPECT_EQ(Handler->GetPath("none", path), DBIERR_UNKNOWNDB);
  EXPECT_EQ(path, "");
}

TEST_F(Aliases, SettingsRoundTrip) {
  TnxSettingsList defined;
  Handler->DefineSettings(defined);
  ASSERT_EQ(defined.size(), 1u);
  EXPECT_EQ(defined[0].Name, "Aliases");
  EXPECT_EQ(defined[0].DefaultValue.AsString(), "");

  TMapSettings settings;
  Handler->SaveSettings(settings);
  EXPECT_EQ(settings.Values["Aliases"], "archive=/data/old;Logbook=/data/log;");

  struct TCase {
    const char* Value;
    const char* Saved;
  };
  // Loading sorts, and accepts a last entry without ";". Entries split at the first "=", so
  // "alpha=/a=b" has the path "/a=b"; "bad" and "a", having no "=", become aliases with empty
  // paths and are saved as "bad=;" and "a=;".
  for (const TCase& c : {TCase{"a=/x;b=/y;", "a=/x;b=/y;"}, TCase{"b=/y;a=/x", "a=/x;b=/y;"},
                         TCase{"zeta=/z;alpha=/a=b;bad;a;b=/x", "a=;alpha=/a=b;b=/x;bad=;zeta=/z;"}}) {
    auto loaded = nxCreateComponent<TnxSimpleAliasHandler>();
    TMapSettings source;
    source.Values["Aliases"] = c.Value;
    loaded->LoadSettings(source);
    TMapSettings saved;
    loaded->SaveSettings(saved);
    EXPECT_EQ(saved.Values["Aliases"], c.Saved) << c.Value;
  }

  // Without the setting the current aliases stay.
  TMapSettings empty;
  Handler->LoadSettings(empty);
  EXPECT_EQ(Listing(*Handler), "archive=/data/old;Logbook=/data/log;");
}

TEST_F(Aliases, StreamBlockIsByteExact) {
  Handler->SetName("Al");
  TMemoryStream stream;
  {
    TnxWriter writer(stream);
    Handler->WriteToStream(writer);
  }
  const std::vector<uint8_t> expected = {
      0x02, 0x01, 0x06, 0x02, 'A', 'l',                   // component block: 1, name
      0x02, 0x01, 0x01,                                   // 1, list begin
      0x06, 0x07, 'L', 'o', 'g', 'b', 'o', 'o', 'k',      // the last sorted alias first
      0x06, 0x09, '/', 'd', 'a', 't', 'a', '/', 'l', 'o', 'g',
      0x06, 0x07, 'a', 'r', 'c', 'h', 'i', 'v', 'e',
      0x06, 0x09, '/', 'd', 'a', 't', 'a', '/', 'o', 'l', 'd',
      0x00};  // list end
  ASSERT_EQ(stream.Size(), static_cast<int64_t>(expected.size()));
  EXPECT_EQ(std::vector<uint8_t>(stream.Memory(), stream.Memory() + stream.Size()), expected);

  auto read = nxCreateComponent<TnxSimpleAliasHandler>();
  // Must vanish on reading: the stream replaces the list instead of adding to it.
  ASSERT_EQ(read->Add("stale", "/s"), 0);
  stream.SetPosition(0);
  {
    TnxReader reader(stream);
    read->ReadFromStream(reader);
  }
  EXPECT_EQ(read->Name(), "Al");
  EXPECT_EQ(Listing(*read), Listing(*Handler));

  std::vector<uint8_t> wrongVersion = expected;
  // Offset 7 lies behind the six bytes of the component block, so that block still reads correctly
  // and the handler's own leading 1, now 2, causes the refusal.
  wrongVersion[7] = 0x02;
  TnxStaticMemoryStream bad(wrongVersion.data(), static_cast<int64_t>(wrongVersion.size()));
  TnxReader reader(bad);
  try {
    read->ReadFromStream(reader);
    ADD_FAILURE() << "no exception";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), nxeIncompatibleStream);
  }
}

}  // namespace
}  // namespace nx::test
