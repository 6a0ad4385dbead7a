/*
 * Exercises server sessions and the databases they open: lookup by path and alias, share modes,
 * passwords, options, extender notifications and the closing of idle folders and tables. A test
 * typically builds a TServerWorld, which supplies an engine, sessions and a temporary folder, then
 * calls the session and compares result codes, outputs and engine counts. Databases opened on one
 * directory share a folder object, even across sessions, and the share conflicts and folder counts
 * rest on that. The order in which objects are freed matters, because later checks look at what
 * the engine still holds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ServerSessionSupport.h"
#include "nxllBdeStrings.h"
#include "nxsdDataDictionaryLocale.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

const auto* const kServerEngineSessionEnvironment = nxtest::AddUnitEnvironment<TServerEnvironment>(__FILE__);

TEST(ServerSession, EngineOpensServerSessionsWithTheirClientVersion) {
  TServerWorld world;
  TnxAbstractSession* session = nullptr;
  ASSERT_EQ(world.Engine->SessionOpenEx(session, "u", "p", "c", 0, 20001), 0);
  auto* server = dynamic_cast<TnxServerSession*>(session);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->GetClientVersion(), 20001);
  EXPECT_EQ(server->GetServerVersion(), nxServerVersion);
  // Its lock-conflict identity tells the session's own lines.
  TStringList direct, viaConflict;
  server->GetSessionInfo(direct);
  server->TransactionSession().GetSessionInfo(viaConflict);
  EXPECT_EQ(viaConflict.Text(), direct.Text());
  nxFreeServerObject(session);
}

// SameFolder matters only in rows whose Code is 0; a refused open yields no database to compare.
struct TPathCase {
  const char* Name;
  std::string Kind;
  std::string Path;  // "@" stands for the temporary folder
  TnxResult Code;
  bool SameFolder;
};

// The first database stays open through the loop, so an equivalent path must lead to the very same
// folder object and not just to an equal path.
TEST(ServerSession, DatabaseOpenByPathKindsAndForms) {
  TServerWorld world;
  TnxServerSession* session = world.Session();
  const std::string base = world.Temp.Path;
  TnxServerDatabase* first = nullptr;
  ASSERT_EQ(TServerWorld::Open(session, first, base), 0);
  TnxServerFolder* folder = &first->Folder();
  EXPECT_EQ(folder->Path(), base + "/");
  // The dot-dot row leaves the folder and comes back by its last name: /tmp/ab turns into
  // /tmp/ab/../ab. This needs a base without a trailing slash, or the name after the last slash
  // would be empty.
  const TPathCase cases[] = {
      {"trailing blank, no slash", "Path", base + " ", 0, true},
      {"kind in lower case", "path", "  " + base + "/", 0, true},
      {"dot-dot", "PATH", base + "/../" + base.substr(base.rfind('/') + 1), 0, true},
      {"other kind", "Folder", base, DBIERR_NOTSUPPORTED, false},
      {"missing directory", "Path", base + "/nowhere", DBIERR_DIRNOTFOUND, false},
      {"in memory", "Path", "#scratch", 0, false},
  };
  for (const TPathCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Starts non-null so that a refused open must be seen to set it to null. The dynamic_cast
    // below depends on that, since it reads the object it is given.
    TnxAbstractDatabase* opened = reinterpret_cast<TnxAbstractDatabase*>(1);
    EXPECT_EQ(session->DatabaseOpen(opened, c.Kind, c.Path, nullptr, 2, 1, 0), c.Code);
    auto* database = dynamic_cast<TnxServerDatabase*>(opened);
    if (c.Code != 0) {
      EXPECT_EQ(opened, nullptr);
      continue;
    }
    ASSERT_NE(database, nullptr);
    EXPECT_EQ(&database->Folder() == folder, c.SameFolder);
    if (c.Path[0] == '#') {
      EXPECT_TRUE(database->Folder().InMem());
      int64_t kb = 0;
      EXPECT_EQ(database->GetFreeSpace(kb), DBIERR_OSUNKNOWN);
    }
    nxFreeServerObject(database);
  }
  // Three more databases on this folder have been opened and freed by now; the first one must
  // still find its folder in place.
  std::string path;
  EXPECT_EQ(first->GetPath(path), 0);
  EXPECT_EQ(path, base + "/");
  int64_t kb = -1;
  EXPECT_EQ(first->GetFreeSpace(kb), 0);
  EXPECT_GT(kb, 0);
  // Each database has a context of its own.
  EXPECT_NE(dynamic_cast<TnxServerTransContext*>(first->TransContext()), nullptr);
  EXPECT_EQ(first->TransContext(), first->OwnTransContext());
}

TEST(ServerSession, DatabaseOpenByAlias) {
  TServerWorld world;
  TnxServerSession* session = world.Session();
  ASSERT_EQ(session->AliasAdd("Data", world.Temp.Path), 0);
  TnxAbstractDatabase* opened = nullptr;
  ASSERT_EQ(session->DatabaseOpen(opened, "NAME", "Data", nullptr, 2, 1, 0), 0);
  auto* database = dynamic_cast<TnxServerDatabase*>(opened);
  ASSERT_NE(database, nullptr);
  EXPECT_EQ(database->AliasName(), "Data");
  EXPECT_EQ(database->Folder().Path(), world.Temp.Path + "/");
  // The open database stays reachable through its own pointer, so opened can be reused to show
  // that a failed open overwrites an old value with null. An empty alias counts as unknown, a
  // leading blank as an invalid name.
  EXPECT_EQ(session->DatabaseOpen(opened, "Name", "Other", nullptr, 2, 1, 0), DBIERR_UNKNOWNDB);
  EXPECT_EQ(session->DatabaseOpen(opened, "Name", "", nullptr, 2, 1, 0), DBIERR_UNKNOWNDB);
  EXPECT_EQ(session->DatabaseOpen(opened, "Name", " lead", nullptr, 2, 1, 0),
            DBIERR_INVALIDALIASNAME);
  EXPECT_EQ(opened, nullptr);
}

TEST(ServerSession, AliasOperationsNotifyAndListOnlyValidNames) {
  TServerWorld world;
  TnxServerSession* session = world.Session();
  std::vector<std::string> log;
  TnxEngineExtenderOwner owner;
  TnxBaseEngineExtender::Create<TRecordingExtender>(&owner, session, "s", &log);
  EXPECT_EQ(session->AliasAdd("A1", "/x"), 0);
  EXPECT_EQ(session->AliasAdd("A1", "/y"), DBIERR_NAMENOTUNIQUE);
  // Only the name changes. As no new path is given, /x must follow the alias to B1, and the /y of
  // the refused add must not turn up.
  EXPECT_EQ(session->AliasModify("A1", std::string_view("B1"), std::nullopt), 0);
  std::string path;
  EXPECT_EQ(session->GetAliasPath("B1", path), 0);
  EXPECT_EQ(path, "/x");
  // The handler takes what a session would refuse to show.
  ASSERT_EQ(world.Engine->AliasHandler()->Add(" lead", "/z"), 0);
  TnxAliasDescriptorList list;
  EXPECT_EQ(session->GetAliasNames(list), 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Alias, "B1");
  EXPECT_EQ(session->AliasDelete("B1"), 0);
  EXPECT_EQ(session->AliasDelete("B1"), DBIERR_UNKNOWNDB);
  // A successful call leaves a pair of entries, such as 4b and 4a for an add. A refused one leaves
  // just the b entry, as the second add and the second delete show. The add made directly on the
  // handler leaves none.
  const std::vector<std::string> expected = {
      "s:4b:2", "s:4a:2", "s:4b:2", "s:6b:3", "s:6a:3", "s:8b:1", "s:8a:1",
      "s:7b:1", "s:7a:1", "s:5b:1", "s:5a:1", "s:5b:1"};
  EXPECT_EQ(log, expected);
}

// Share and open modes of the database already open and of the newcomer,
// each from its own session.
struct TShareCase {
  // As the rows use them, open mode 0 is read-only and 1 or 2 is writable; share mode 0 is
  // exclusive, 1 is shared and 2 is deny-writers.
  uint8_t HeldOpen, HeldShare, NewOpen, NewShare;
  TnxResult Code;
};

TEST(ServerSession, ShareModesOfTwoSessions) {
  const TShareCase cases[] = {
      {2, 0, 2, 1, DBIERR_NEEDEXCLACCESS},  // held exclusively
      {0, 0, 0, 2, DBIERR_NEEDEXCLACCESS},
      {2, 1, 2, 0, DBIERR_NEEDEXCLACCESS},  // exclusive request
      {2, 1, 2, 1, 0},
      {0, 1, 0, 1, 0},
      {0, 2, 2, 1, DBIERR_NEEDEXCLACCESS},  // writer behind deny-writers
      {0, 2, 1, 1, DBIERR_NEEDEXCLACCESS},  // open mode 1 is 2
      {0, 2, 0, 1, 0},                      // reader behind deny-writers
      {0, 2, 2, 2, DBIERR_NEEDEXCLACCESS},
      {2, 2, 0, 2, 0},
      {0, 1, 0, 2, DBIERR_NEEDEXCLACCESS},  // deny-writers refuses read-only ones
      {2, 1, 0, 2, 0},
  };
  for (const TShareCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "held " << int(c.HeldOpen) << "/" << int(c.HeldShare)
                                    << ", new " << int(c.NewOpen) << "/" << int(c.NewShare));
    // A new world for each row keeps folders and share modes of the previous row from deciding
    // this one.
    TServerWorld world;
    TnxServerSession* a = world.Session();
    TnxServerSession* b = world.Session();
    TnxServerDatabase* held = nullptr;
    TnxServerDatabase* newcomer = nullptr;
    ASSERT_EQ(TServerWorld::Open(a, held, world.Temp.Path, c.HeldOpen, c.HeldShare), 0);
    EXPECT_EQ(TServerWorld::Open(b, newcomer, world.Temp.Path, c.NewOpen, c.NewShare), c.Code);
    if (c.Code == 0) {
      EXPECT_EQ(newcomer->OpenMode(), c.NewOpen == 0 ? 0 : 2);
    }
    // Once the holder is gone the newcomer is let in.
    nxFreeServerObject(newcomer);
    nxFreeServerObject(held);
    EXPECT_EQ(TServerWorld::Open(b, newcomer, world.Temp.Path, c.NewOpen, c.NewShare), 0);
  }
}

TEST(ServerSession, ReadOnlyFolderOpensDatabasesReadOnly) {
  TServerWorld world(nxSeo(seoReadOnly));
  TnxServerSession* session = world.Session();
  TnxServerDatabase* database = nullptr;
  ASSERT_EQ(TServerWorld::Open(session, database, world.Temp.Path, 2, 1), 0);
  // The open asked for mode 2 and succeeded, but the read-only engine option overrides the
  // request: the caller learns of it from OpenMode and not from an error.
  EXPECT_EQ(database->OpenMode(), nxomReadOnly);
  // As a read-only database it keeps deny-writers readers out.
  TnxServerDatabase* other = nullptr;
  // The effective mode decides, not the requested one. The share table lets a 0/2 newcomer in
  // behind a 2/1 holder but refuses it behind a 0/1 holder, and this holder has become 0/1.
  EXPECT_EQ(TServerWorld::Open(session, other, world.Temp.Path, 0, 2), DBIERR_NEEDEXCLACCESS);
}

TEST(ServerSession, PasswordsByCase) {
  TServerWorld world;
  TnxServerSession* session = world.Session();
  struct TStep {
    bool Add;
    const char* Password;
    TnxResult Code;
  };
  // Each step works on the list left by the steps before it, so their order matters: the last add
  // succeeds only because "secret" was removed earlier.
  const TStep steps[] = {
      {true, "secret", 0},
      {true, "secret", DBIERR_NAMENOTUNIQUE},
      {true, "Secret", 0},  // compared with case
      {true, "", DBIERR_INVALIDPARAM},
      {false, "", DBIERR_INVALIDPARAM},
      {false, "other", DBIERR_OBJNOTFOUND},
      {false, "secret", 0},
      {false, "secret", DBIERR_OBJNOTFOUND},
      {true, "secret", 0},
  };
  for (const TStep& s : steps) {
    SCOPED_TRACE(std::string(s.Add ? "add " : "remove ") + s.Password);
    EXPECT_EQ(s.Add ? session->PasswordAdd(s.Password) : session->PasswordRemove(s.Password),
              s.Code);
    TnxErrorCode code = 0;
    std::string message;
    EnxBaseException::GetThreadError(code, message);
    // The thread's error text must not reveal the password. Empty passwords are left out because
    // an empty string is found in every text.
    if (*s.Password) {
      EXPECT_EQ(message.find(s.Password), std::string::npos) << message;
    }
  }
  // The list keeps the order of arrival: "secret" was removed and added again, so it now stands
  // behind "Secret".
  TnxPasswordList list;
  session->GetPasswords("", list);
  EXPECT_EQ(list.Text(), "Secret\r\nsecret\r\n");
  // A password passed in takes the place of the session's own list in the result, and what the
  // list held from the previous call must be gone.
  session->GetPasswords("given", list);
  EXPECT_EQ(list.Text(), "given\r\n");
  EXPECT_EQ(session->PasswordRemoveAll(), 0);
  EXPECT_EQ(session->PasswordCount(), 0);
}

// Removing one keeps the others in the order they came, short and long
// ones alike, across the list's growth.
TEST(ServerSession, RemovingAPasswordKeepsTheOrderOfTheOthers) {
  TServerWorld world;
  TnxServerSession* session = world.Session();
  std::vector<std::string> expected;
  for (int i = 0; i < 12; ++i) {
    // Indexes 0, 3, 6 and 9 give 30 to 39 letters and the others one or two digits, so with the
    // usual string types both inline and heap-stored text gets moved.
    expected.push_back(i % 3 == 0 ? std::string(30 + i, char('a' + i)) : std::to_string(i));
    ASSERT_EQ(session->PasswordAdd(expected.back()), 0);
  }
  // The positions refer to the shrinking list: 5 lies in the middle of twelve, 0 is the first of
  // eleven, and 9 is the last of the ten then left.
  for (const size_t at : {size_t(5), size_t(0), size_t(9)}) {
    ASSERT_EQ(session->PasswordRemove(expected[at]), 0);
    expected.erase(expected.begin() + std::ptrdiff_t(at));
    TnxPasswordList list;
    session->GetPasswords("", list);
    std::string text;
    for (const std::string& p : expected) text += p + "\r\n";
    EXPECT_EQ(list.Text(), text);
  }
}

TEST(ServerSession, WipedPasswordsLeaveNoCharacters) {
  std::string password(48, 'k');
  // Taken before the wipe, because the loop below reads through this old pointer. The length of 48
  // forces a heap buffer in the usual string types, and the check relies on the wipe keeping that
  // buffer.
  const char* bytes = password.data();
  nxWipeString(password);
  EXPECT_TRUE(password.empty());
  // Clearing keeps the buffer, which now holds zeros.
  for (int i = 0; i < 48; ++i) ASSERT_EQ(bytes[i], 0) << i;
  TnxPasswordList list;
  list.Add(std::string(48, 'q'));
  std::string& kept = const_cast<std::string&>(list.Strings(0));
  // The copy has storage of its own, so clearing the list must leave its text whole.
  std::string copy = kept;
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(copy, std::string(48, 'q'));
}

struct TLocaleCase {
  const char* Option;  // nullptr: not set
  uint32_t Locale;     // 0: none
};

TEST(ServerSession, DefaultLocaleFromTheOptionBuiltOnce) {
  // Unset, zero, negative and non-numeric values must all end in no locale rather than in an
  // error.
  const TLocaleCase cases[] = {
      {nullptr, 0}, {"0", 0}, {"-5", 0}, {"abc", 0}, {"1033", 1033}, {"1031", 1031}};
  for (const TLocaleCase& c : cases) {
    SCOPED_TRACE(c.Option ? c.Option : "unset");
    TServerWorld world;
    TnxServerSession* session = world.Session();
    if (c.Option) {
      ASSERT_EQ(session->SetOption("SQL_DEFAULT_LOCALE", c.Option), 0);
    }
    TnxLocaleDescriptor* locale = session->GetDefaultLocale();
    EXPECT_EQ(locale != nullptr, c.Locale != 0);
    if (locale) {
      EXPECT_EQ(locale->GetLocale(), c.Locale);
      EXPECT_TRUE(locale->IsDefaultStringLiteralLocale());
    }
    // Later changes of the option do not rebuild it.
    ASSERT_EQ(session->SetOption("SQL_DEFAULT_LOCALE", "1036"), 0);
    // In the rows without a locale this shows that the empty answer is remembered too: even after
    // a valid 1036 has been set, the result must stay null.
    EXPECT_EQ(session->GetDefaultLocale(), locale);
  }
}

TEST(ServerSession, RegisteredClassNamesByKind) {
  TServerWorld world;
  TnxServerSession* session = world.Session();
  std::vector<std::string> log;
  TnxEngineExtenderOwner owner;
  TnxBaseEngineExtender::Create<TRecordingExtender>(&owner, session, "s", &log);
  TStringList names;
  for (uint8_t kind : {0, 1, 4, 5, 6, 7}) {
    // Left in the list on purpose: the call must replace old content and not append to it.
    names.Add("stale");
    EXPECT_EQ(session->GetRegisteredClassNames(kind, names), 0) << int(kind);
    EXPECT_GT(names.Count(), 0) << int(kind);
    EXPECT_EQ(names.IndexOf("stale"), -1);
  }
  ASSERT_EQ(session->GetRegisteredClassNames(6, names), 0);
  EXPECT_NE(names.IndexOf("Static"), -1) << names.Text();
  // Kind 3 must succeed, but the test makes no demand on how many names it gives, just that none
  // of them is empty.
  EXPECT_EQ(session->GetRegisteredClassNames(3, names), 0);
  for (int32_t i = 0; i < names.Count(); ++i) EXPECT_FALSE(names.Strings(i).empty());
  // Kinds without an answer must still clear the list, so that a caller who ignores the code does
  // not read the names of an earlier call.
  for (uint8_t kind : {2, 8}) {
    names.Add("stale");
    EXPECT_EQ(session->GetRegisteredClassNames(kind, names), DBIERR_OBJNOTFOUND);
    EXPECT_EQ(names.Count(), 0);
  }
  EXPECT_EQ(log.front(), "s:11b:2");
  // The last call was refused, so the log ends with its b entry and has no a entry after it.
  EXPECT_EQ(log.back(), "s:11b:2");
}

TEST(ServerSession, DatabaseOptionsAskTheFolderFirst) {
  TServerWorld world;
  TnxServerDatabase* database = world.Database();
  ASSERT_NE(database, nullptr);
  // Each name is set at the levels that should tell them apart: X in folder and context, Y in the
  // context, Z in the session. The lookups below then prove the order folder, context, session.
  ASSERT_EQ(database->Folder().SetOption("X", "folder"), 0);
  ASSERT_EQ(database->TransContext()->SetOption("X", "context"), 0);
  ASSERT_EQ(database->TransContext()->SetOption("Y", "context"), 0);
  ASSERT_EQ(database->ServerSession().SetOption("Z", "session"), 0);
  std::string value;
  EXPECT_EQ(database->GetOption("X", value), 0);
  EXPECT_EQ(value, "folder");
  EXPECT_EQ(database->GetOption("Y", value), 0);
  EXPECT_EQ(value, "context");
  EXPECT_EQ(database->GetOption("Z", value), 0);
  EXPECT_EQ(value, "session");
  EXPECT_EQ(database->GetOption("W", value), DBIERR_OBJNOTFOUND);
  ASSERT_EQ(database->SetOption("X", "own"), 0);
  TStringList all;
  // X appears once with its new value beside the context's Y. The session's Z is not listed,
  // although GetOption finds it.
  EXPECT_EQ(database->GetAllOptions(all), 0);
  EXPECT_EQ(all.Text(), "X=own\r\nY=context\r\n");
}

TEST(ServerSession, StatementsNeedAnSqlEngine) {
  TServerWorld world;
  TnxServerDatabase* database = world.Database();
  ASSERT_NE(database, nullptr);
  // Non-null at first, so that the refusal must be seen to reset it.
  TnxAbstractStatement* statement = reinterpret_cast<TnxAbstractStatement*>(1);
  EXPECT_EQ(database->StatementAlloc(statement, 0), DBIERR_NOTSUPPORTED);
  EXPECT_EQ(statement, nullptr);
  TnxErrorCode code = 0;
  std::string message;
  EnxBaseException::GetThreadError(code, message);
  EXPECT_NE(message.find("An SQL Engine is required"), std::string::npos) << message;
}

TEST(ServerSession, FoldersCloseThroughTheSessionOrWithTheirLastDatabase) {
  {
    TServerWorld world;
    TnxServerSession* session = world.Session();
    TnxServerDatabase* database = nullptr;
    ASSERT_EQ(TServerWorld::Open(session, database, world.Temp.Path), 0);
    // Finding nothing to close is no error: a folder with an open database is passed over and
    // stays in the engine's list.
    EXPECT_EQ(session->CloseInactiveFolders(), 0);
    EXPECT_EQ(world.Engine->FolderListCount(), 1);  // in use
    nxFreeServerObject(database);
    EXPECT_EQ(world.Engine->FolderListCount(), 1);  // kept without the option
    std::vector<std::string> log;
    TnxEngineExtenderOwner owner;
    // Registered this late so that the log holds just the two calls below and not the earlier
    // CloseInactiveFolders.
    TnxBaseEngineExtender::Create<TRecordingExtender>(&owner, session, "s", &log);
    EXPECT_EQ(session->CloseInactiveFolders(), 0);
    EXPECT_EQ(session->CloseInactiveTables(), 0);
    EXPECT_EQ(world.Engine->FolderListCount(), 0);
    EXPECT_EQ(log, (std::vector<std::string>{"s:9b:0", "s:9a:0", "s:10b:0", "s:10a:0"}));
  }
  // With this option the last database to go takes the folder with it, without a call on the
  // session. Two sessions share the folder here, so the count may drop to 0 only at the second
  // free.
  TServerWorld world(nxSeo(seoCloseInactiveFolders));
  TnxServerSession* a = world.Session();
  TnxServerSession* b = world.Session();
  TnxServerDatabase *first = nullptr, *second = nullptr;
  ASSERT_EQ(TServerWorld::Open(a, first, world.Temp.Path), 0);
  ASSERT_EQ(TServerWorld::Open(b, second, world.Temp.Path), 0);
  EXPECT_EQ(&first->Folder(), &second->Folder());
  nxFreeServerObject(first);
  EXPECT_EQ(world.Engine->FolderListCount(), 1);
  nxFreeServerObject(second);
  EXPECT_EQ(world.Engine->FolderListCount(), 0);
  // The counter file is empty while a folder is held, so 8 bytes show that the folder was really
  // closed and not just taken off the list.
  EXPECT_EQ(nxtest::ReadFile(world.Temp / "nxTrans.cfg").size(), 8u);
}

TEST(ServerSession, CloseInactiveTablesFreesUnusedTablesOfEveryFolder) {
  TServerWorld world;
  nxtest::TTempFolder other;
  TnxServerSession* session = world.Session();
  auto dictionary = TnxServerDataDict::Create();
  dictionary->FieldsDescriptor().AddField("Id", "", nxtInt32, 0, 0, false);
  // In each folder: "Held" kept in use, "Idle" open and unused.
  std::vector<TnxServerRootTable*> held;
  for (const std::string& path : {world.Temp.Path, other.Path}) {
    TnxServerDatabase* database = nullptr;
    ASSERT_EQ(TServerWorld::Open(session, database, path), 0);
    for (const char* name : {"Held", "Idle"}) {
      ASSERT_EQ(database->TableCreate(false, name, "", *dictionary, 0, false), 0);
      TnxServerBaseTable* table = nullptr;
      ASSERT_EQ(database->FindTable(table, name, ""), 0);
      if (std::string(name) == "Held") {
        held.push_back(&table->RootTable());
        // The raised count is what keeps the table from being closed. It must be lowered again
        // before the final CloseInactiveTables, which is expected to free these tables too.
        ++held.back()->UseCount;
      }
    }
    ASSERT_EQ(database->Folder().TableListCount(), 2);
  }
  std::vector<std::string> log;
  TnxEngineExtenderOwner owner;
  TnxBaseEngineExtender::Create<TRecordingExtender>(&owner, session, "s", &log);
  EXPECT_EQ(session->CloseInactiveTables(), 0);
  // One pair of entries although two folders were worked through: the extender is told once per
  // call, not once per folder.
  EXPECT_EQ(log, (std::vector<std::string>{"s:10b:0", "s:10a:0"}));
  for (TnxServerRootTable* table : held) {
    EXPECT_EQ(table->Folder()->TableListCount(), 1);
    EXPECT_EQ(table->Folder()->FindTable("Held"), table);
    EXPECT_EQ(table->Folder()->FindTable("Idle"), nullptr);
    --table->UseCount;
  }
  EXPECT_EQ(session->CloseInactiveTables(), 0);
  // This count covers the whole engine, so zero means that neither folder has kept a table.
  EXPECT_EQ(world.Engine->TableCount.load(), 0);
}

TEST(ServerSession, ThreadsOpenAndCloseDatabasesOnOnePath) {
  TServerWorld world(nxSeo(seoCloseInactiveFolders));
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  // Runs against the opening threads the whole time, so a folder may become a candidate for
  // closing between any two of their steps; an open must still end with a usable folder.
  std::thread closer([&] {
    while (!stop) world.Engine->CloseInactiveFolders();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      // Each thread opens and frees a session of its own; what the threads compete for is the
      // engine and the one folder.
      TnxServerSession* session = world.Session();
      for (int i = 0; i < 60; ++i) {
        TnxServerDatabase* database = nullptr;
        // The path is compared only after Open has returned 0, so a failed open is counted without
        // touching the database pointer.
        if (TServerWorld::Open(session, database, world.Temp.Path) != 0 ||
            database->Folder().Path() != world.Temp.Path + "/")
          ++failures;
        nxFreeServerObject(database);
      }
      nxFreeServerObject(session);
    });
  for (auto& t : threads) t.join();
  // The closer is stopped after the openers have been joined, so it competes with them to the end.
  // Both joins come before the counts below, which could otherwise still change while being read.
  stop = true;
  closer.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(world.Engine->FolderListCount(), 0);
  EXPECT_EQ(world.Engine->LiveCount(nxokDatabase), 0);
}

}  // namespace
}  // namespace nx::test
