// SET PASSWORDS against a real server session, its equality and texts, and
// the temporary-table name checks.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "SqlTestNodes.h"
#include "SqlTestSupport.h"
#include "engine/server/ServerSessionSupport.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlSetPasswords.h"

namespace nx::test {
namespace {

// Builds SET PASSWORDS statement nodes by hand, runs them against a server session and checks the
// node's equality, text and copying apart from any session. Statement makes a node from a mode and
// passwords; the fixture's Run gives it the database proxy, prepares it and executes it, and
// SessionPasswords reads back the list the session then holds. The proxy has to be set before
// Prepare, as a statement without one changes nothing. The last test scans short texts for name
// tokens and feeds them to the global and local temporary-table checks.
std::unique_ptr<TnxSqlSetPasswords> Statement(TnxSqlPasswordMode mode,
                                              const std::vector<std::string>& passwords) {
  auto node = std::make_unique<TnxSqlSetPasswords>(nullptr);
  node->SetMode(mode);
  for (const auto& password : passwords) node->AddPassword(password);
  return node;
}

class nxsqlSetPasswordsSession : public ::testing::Test {
protected:
  void SetUp() override {
    Database = World.Database();
    // Fatal on purpose: the proxy below is built from the dereferenced pointer.
    ASSERT_NE(Database, nullptr);
    Proxy = std::make_unique<TnxSqlDatabaseProxy>(*Database);
  }
  void TearDown() override { Proxy.reset(); }

  // Prepares the statement on the database's connection, as binding does.
  void Run(TnxSqlPasswordMode mode, const std::vector<std::string>& passwords) {
    auto statement = Statement(mode, passwords);
    statement->SetDatabaseProxy(Proxy.get());
    statement->Prepare(true, nullptr);
    bool live = false;
    TnxAbstractCursor* cursor = nullptr;
    int32_t read = 0, affected = 0;
    // A return of 0 and a cursor still null are expected in every mode, so each call of Run also
    // checks that the statement raises nothing and yields no result set.
    EXPECT_EQ(statement->Execute(nullptr, live, cursor, read, affected), 0);
    EXPECT_EQ(cursor, nullptr);
  }
  std::vector<std::string> SessionPasswords() {
    TnxPasswordList list;
    Database->ServerSession().GetPasswords("", list);
    std::vector<std::string> result;
    for (int32_t i = 0; i < list.Count(); ++i) result.push_back(list[i]);
    return result;
  }

  // Members are built in this order and destroyed in reverse, so the class scope outlives World,
  // and World outlives the proxy built on its database.
  TSqlNodeClassesScope Classes;
  TServerWorld World;
  TnxServerDatabase* Database = nullptr;
  std::unique_ptr<TnxSqlDatabaseProxy> Proxy;
};

// The session keeps its list from one Run to the next, so every step starts from what the last one
// left: c is appended after a and b, b is taken out with the order kept, and Replace drops both a
// and c.
TEST_F(nxsqlSetPasswordsSession, TheFourModesChangeTheSessionsList) {
  using TList = std::vector<std::string>;
  Run(nxpmAdd, {"a", "b"});
  EXPECT_EQ(SessionPasswords(), (TList{"a", "b"}));
  Run(nxpmAdd, {"c"});
  EXPECT_EQ(SessionPasswords(), (TList{"a", "b", "c"}));
  Run(nxpmRemove, {"b"});
  EXPECT_EQ(SessionPasswords(), (TList{"a", "c"}));
  Run(nxpmReplace, {"x", "y"});
  EXPECT_EQ(SessionPasswords(), (TList{"x", "y"}));
  Run(nxpmRemoveAll, {});
  EXPECT_EQ(SessionPasswords(), TList{});
}

// Starting from [a], the second Add meets a known password and an empty one and still adds b, so a
// refused entry does not stop those after it.
TEST_F(nxsqlSetPasswordsSession, RefusalsOfTheSessionPassQuietly) {
  using TList = std::vector<std::string>;
  Run(nxpmAdd, {"a"});
  Run(nxpmRemove, {"unknown", ""});  // not listed, empty
  Run(nxpmAdd, {"a", "", "b"});      // already listed, empty
  EXPECT_EQ(SessionPasswords(), (TList{"a", "b"}));
}

TEST_F(nxsqlSetPasswordsSession, WithoutADatabaseProxyNothingHappens) {
  Run(nxpmAdd, {"a"});
  // RemoveAll is the telling mode here: had Prepare reached the session, the a added above would
  // be gone.
  auto statement = Statement(nxpmRemoveAll, {});
  statement->Prepare(true, nullptr);
  EXPECT_EQ(SessionPasswords(), std::vector<std::string>{"a"});
}

TEST_F(nxsqlSetPasswordsSession, OptionsAreReadThroughTheSession) {
  // The preset text shows that a failed lookup clears the output instead of leaving the old value
  // in it.
  std::string value = "stale";
  EXPECT_FALSE(Proxy->GetOption("NONSTRICTASSIGNMENT", value));
  EXPECT_EQ(value, "");
  ASSERT_EQ(Database->ServerSession().SetOption("NONSTRICTASSIGNMENT", "1"), 0);
  // The option was set in capitals and is found in lower case, so its name is matched without
  // regard to case.
  EXPECT_TRUE(Proxy->GetOption("nonstrictassignment", value));
  EXPECT_EQ(value, "1");
}

TEST(nxsqlSetPasswordsNode, EqualityComparesModeAndPasswordsInOrder) {
  struct TCase {
    TnxSqlPasswordMode ModeA;
    std::vector<std::string> A;
    TnxSqlPasswordMode ModeB;
    std::vector<std::string> B;
    bool Equal;
  };
  const std::vector<TCase> cases = {
      {nxpmReplace, {"a", "b"}, nxpmReplace, {"a", "b"}, true},
      {nxpmReplace, {"a", "b"}, nxpmReplace, {"b", "a"}, false},
      {nxpmReplace, {"a", "b"}, nxpmReplace, {"a"}, false},
      {nxpmAdd, {"x"}, nxpmRemove, {"x"}, false},  // opposites
      {nxpmAdd, {"x"}, nxpmAdd, {"X"}, false},     // passwords are exact
      {nxpmRemoveAll, {}, nxpmRemoveAll, {}, true},
      {nxpmRemoveAll, {}, nxpmAdd, {}, false},
      {nxpmAdd, {"x"}, nxpmAdd, {}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto a = Statement(cases[i].ModeA, cases[i].A);
    const auto b = Statement(cases[i].ModeB, cases[i].B);
    // Asked both ways round, so that a shorter list is unequal to a longer one from either side.
    EXPECT_EQ(a->Equals(b.get()), cases[i].Equal);
    EXPECT_EQ(b->Equals(a.get()), cases[i].Equal);
  }
  TnxSqlColumn column(nullptr);
  EXPECT_FALSE(Statement(nxpmRemoveAll, {})->Equals(&column));
}

TEST(nxsqlSetPasswordsNode, NoTextShowsAPassword) {
  struct TCase {
    TnxSqlPasswordMode Mode;
    std::vector<std::string> Passwords;
    std::u16string Text;
  };
  // Each password becomes the same four stars, so its length is hidden as well as its letters;
  // only the number of passwords can be seen.
  const std::vector<TCase> cases = {
      {nxpmRemoveAll, {}, u"SET PASSWORDS"},
      {nxpmAdd, {"secret1"}, u"SET PASSWORDS ADD '****'"},
      {nxpmRemove, {"secret1", "secret2"}, u"SET PASSWORDS REMOVE '****', '****'"},
      {nxpmReplace, {"secret1", "secret2"}, u"SET PASSWORDS '****', '****'"},
  };
  for (const TCase& c : cases) {
    const auto node = Statement(c.Mode, c.Passwords);
    EXPECT_EQ(node->GetSqlText(), c.Text);
    // Nor does a failed Assign's text, which names classes only.
    TnxSqlColumn column(nullptr);
    try {
      column.Assign(*node);
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message.find("secret"), std::string::npos);
    }
  }
}

TEST(nxsqlSetPasswordsNode, AssignAndTokensCopyThePasswords) {
  auto scan = ScanSql(u"SET PASSWORDS ADD 'it''s', \"q\"");
  ASSERT_TRUE(scan.Ok);
  TnxSqlSetPasswords node(nullptr);
  node.SetMode(nxpmAdd);
  // Tokens count from 0 and the comma is one of them: SET, PASSWORDS, ADD, the first literal at 3,
  // the comma at 4, "q" at 5.
  node.AddPasswordToken(scan.List->GetToken(3));
  node.AddPasswordToken(scan.List->GetToken(5));
  ASSERT_NE(node.Passwords(), nullptr);
  // The literal's value: a doubled quote is one.
  EXPECT_EQ(node.Passwords()->Items(), (std::vector<std::string>{"it's", "q"}));
  for (int i = 0; i < 20; ++i) node.AddPassword("p" + std::to_string(i));  // grows

  TnxSqlSetPasswords copy(nullptr);
  copy.AddPassword("old");
  copy.Assign(node);
  EXPECT_TRUE(copy.Equals(&node));
  // 2 from the tokens and 20 from the loop. The "old" entry is not among them, since Assign
  // replaces the list rather than appending to it.
  EXPECT_EQ(copy.Passwords()->Count(), 22);
  TnxSqlSetPasswords empty(nullptr);
  copy.Assign(empty);
  // Copying a node without passwords leaves no list at all, not an empty one, so callers of
  // Passwords must expect null.
  EXPECT_EQ(copy.Passwords(), nullptr);
  EXPECT_EQ(copy.Mode(), nxpmRemoveAll);
}

TEST(nxsqlSetPasswordsTempNames, PrefixesAreCheckedWithoutReadingPastShortNames) {
  struct TCase {
    const char16_t* Text;
    bool Global;
    bool Passes;
  };
  // Quotes do not count towards the prefix: "###x" in quotes passes as global, and an empty quoted
  // name has no character to look at. The same ##t fails as global and passes as local.
  const std::vector<TCase> cases = {
      {u"###t", true, true},   {u"##t", true, false},  {u"#", true, false},
      {u"\"##\"", true, false}, {u"\"###x\"", true, true}, {u"t", true, false},
      {u"##t", false, true},   {u"#t", false, true},   {u"#", false, true},
      {u"t", false, false},    {u"\"\"", false, false}, {u"\"#a b\"", false, true},
  };
  const std::string global = "The name of a global temporary table must start with a ### prefix";
  const std::string local =
      "The name of a local temporary table must start with either a # or a ## prefix";
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Text, c.Text + std::char_traits<char16_t>::length(c.Text)));
    auto scan = ScanSql(c.Text);
    ASSERT_TRUE(scan.Ok);
    PTokenEntry token = scan.List->GetToken(0);
    std::string raised;
    try {
      if (c.Global) nxSqlCheckGlobalTempName(token);
      else nxSqlCheckLocalTempName(token);
    } catch (const Exception& e) {
      raised = e.Message;
    }
    // The text stays empty when nothing is raised, so one comparison covers both passing and
    // failing names.
    EXPECT_EQ(raised, c.Passes ? "" : (c.Global ? global : local));
  }
}

}  // namespace
}  // namespace nx::test
