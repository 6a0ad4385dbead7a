/*
 * Exercises the session component, which stands between a test engine that records logins and can
 * refuse them and the databases and contexts that depend on the session. Opening a database starts
 * engine and session first; closing or destroying one of those stops what depends on it. A login
 * uses the session's own names or else the process-wide default, and after a refusal the OnLogin
 * handler or the process-wide hook may supply others. Hooks and default login belong to the
 * process and the default session to a thread, so the tests have to leave them cleared.
 */
#include <gtest/gtest.h>

#include <thread>

#include "IcuLocales.h"

#include "engine/dataset/DatasetComponentSupport.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

const auto* const kBaseSessionEnvironment = nxtest::AddUnitEnvironment<TServerEnvironment>(__FILE__);

int gBeeps = 0;
void CountBeep() { ++gBeeps; }

// The login state is process-wide: every test leaves it as it found it.
struct SessionTest : ::testing::Test {
  void SetUp() override {
    gBeeps = 0;
    nxSetLoginBeep(CountBeep);
  }
  // GoogleTest calls this even after a failed assertion, so a hook or default login cannot reach
  // the next test, where a session without names would otherwise log in with it. The module is
  // destroyed only afterwards.
  void TearDown() override {
    nxSetLoginBeep(nullptr);
    nxSetLoginHook(nullptr);
    nxClearDefaultLogin();
  }
  TDataModule M;
};

TEST_F(SessionTest, DatabaseBringsUpEngineAndSessionAndTheyTakeItDown) {
  M.Database->Open();
  EXPECT_EQ(M.Engine->State(), nxssStarted);
  EXPECT_EQ(M.Session->State(), nxssStarted);
  EXPECT_EQ(M.Database->State(), nxssStarted);
  ASSERT_NE(M.Session->EngineSession(), nullptr);
  ASSERT_NE(M.Database->EngineDatabase(), nullptr);
  EXPECT_EQ(M.Engine->LastClient, "direct");
  EXPECT_EQ(M.Live(nxokDatabase), 1);

  // The session goes down after its databases.
  M.Session->Close();
  EXPECT_EQ(M.Database->State(), nxssInactive);
  EXPECT_EQ(M.Database->EngineDatabase(), nullptr);
  EXPECT_EQ(M.Session->EngineSession(), nullptr);
  EXPECT_EQ(M.Engine->State(), nxssStarted);
  EXPECT_EQ(M.Live(nxokDatabase), 0);
  EXPECT_EQ(M.Live(nxokSession), 0);

  // The engine takes both down.
  M.Database->Open();
  M.Engine->Close();
  EXPECT_EQ(M.Session->State(), nxssInactive);
  EXPECT_EQ(M.Database->State(), nxssInactive);

  // A destroyed engine is forgotten.
  M.Database->Open();
  M.Engine.reset();
  EXPECT_EQ(M.Session->GetServerEngine(), nullptr);
  EXPECT_EQ(M.Database->State(), nxssInactive);
  // The database is opened, but the failure is the session's: it is the one missing an engine, so
  // the message carries its name.
  const EnxDatabaseError e = CatchDatabaseError([&] { M.Database->Open(); });
  EXPECT_EQ(e.ErrorCode(), nxeNotConnected);
  EXPECT_STREQ(e.what(),
               "RozizAZ: nxSession1: The session is not connected to a server engine. "
               "[$3C69/15465]");
}

TEST_F(SessionTest, RejectedLoginRetriesAsTheHandlersAskAndLeavesNoSession) {
  M.Engine->Options = nxSeo(seoIsSecure);  // every login is refused
  struct TCase {
    const char* Name;
    int Answers;  // OnLogin answers True this often, then False; -1: no handler
    int Opens;
    int Logins;
  };
  // Opens counts the first attempt plus a retry for each True, up to the session's limit of 3:
  // answers without end give 1 + 3 = 4 opens and 3 calls. With one True, the first call leads to a
  // second open, the second call answers False, and it ends at 2 and 2.
  for (const TCase& c : {TCase{"no handler", -1, 1, 0}, TCase{"three retries", 99, 4, 3},
                         TCase{"handler gives up", 0, 1, 1},
                         TCase{"gives up after one", 1, 2, 2}}) {
    SCOPED_TRACE(c.Name);
    M.Engine->Opens = 0;
    gBeeps = 0;
    int logins = 0;
    M.Session->OnLogin = nullptr;
    if (c.Answers >= 0)
      M.Session->OnLogin = [&](TnxBaseSession&, std::string& user, std::string& password,
                               bool& result) {
        EXPECT_FALSE(result);
        ++logins;
        user = "retry" + std::to_string(logins);
        password = "secret";
        result = logins <= c.Answers;
      };
    M.Session->SetPassword("hunter2");
    const EnxDatabaseError e = CatchDatabaseError([&] { M.Session->Open(); });
    EXPECT_EQ(e.ErrorCode(), DBIERR_INVALIDUSRPASS);
    EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
    EXPECT_EQ(M.Engine->Opens, c.Opens);
    EXPECT_EQ(logins, c.Logins);
    // The beep goes with the question, not with the refusal: four refused opens with three
    // questions give 3 beeps. Without a handler, the single refusal beeps once.
    EXPECT_EQ(gBeeps, c.Logins == 0 ? 1 : c.Logins);
    if (c.Opens > 1) {
      // The names written by a handler are used by the next attempt, so four opens end with
      // "retry3". When the handler gives up after one, it has written "retry2" as well, but that
      // never reaches the engine and "retry1" is the last name seen.
      EXPECT_EQ(M.Engine->LastUser, "retry" + std::to_string(c.Opens - 1));
    }
    EXPECT_EQ(M.Session->State(), nxssInactive);
    EXPECT_EQ(M.Session->EngineSession(), nullptr);
    EXPECT_EQ(M.Live(nxokSession), 0);
  }
  // The handler refers to locals of the loop body, which are gone by now, so it has to be removed
  // before the session is opened again.
  M.Session->OnLogin = nullptr;
  M.Session->BeepOnLoginError = false;
  M.Session->PasswordRetries = 0;
  gBeeps = 0;
  M.Engine->Opens = 0;
  CatchDatabaseError([&] { M.Session->Open(); });
  EXPECT_EQ(gBeeps, 0);
  EXPECT_EQ(M.Engine->Opens, 1);
}

bool gHookAnswer = false;
int gHookCalls = 0;
bool LoginHook(std::string& user, std::string&) {
  ++gHookCalls;
  user = "hooked";
  return gHookAnswer;
}

TEST_F(SessionTest, LoginHookAndDefaultLoginServeASessionWithoutNames) {
  nxSetDefaultLogin("deflt", "defpw");
  M.Session->Open();
  EXPECT_EQ(M.Engine->LastUser, "deflt");
  EXPECT_EQ(M.Engine->LastPassword, "defpw");
  EXPECT_EQ(M.Session->CurrentUserName(), "deflt");
  M.Session->Close();
  EXPECT_EQ(M.Session->CurrentUserName(), "");

  // The session's own names win; changing them needs the session inactive.
  M.Session->SetUserName("own");
  M.Session->SetPassword("ownpw");
  M.Session->Open();
  EXPECT_EQ(M.Engine->LastUser, "own");
  EXPECT_EQ(M.Engine->LastPassword, "ownpw");
  const EnxDatabaseError e = CatchDatabaseError([&] { M.Session->SetPassword("other"); });
  EXPECT_STREQ(e.what(),
               "RozizAZ: nxSession1: This component must be inactive when performing this "
               "operation. [no error code]");
  M.Session->SetPassword("ownpw");  // unchanged: no check
  EXPECT_EQ(M.Session->Password(), "ownpw");
  M.Session->Close();

  // Without OnLogin the process-wide hook answers.
  M.Engine->Options = nxSeo(seoIsSecure);
  nxSetLoginHook(LoginHook);
  gHookAnswer = true;
  gHookCalls = 0;
  M.Engine->Opens = 0;
  CatchDatabaseError([&] { M.Session->Open(); });
  EXPECT_EQ(gHookCalls, 3);
  EXPECT_EQ(M.Engine->Opens, 4);
  EXPECT_EQ(M.Engine->LastUser, "hooked");
}

TEST_F(SessionTest, TimeoutsReachTheEngineObjects) {
  auto context = nxCreateComponent<TnxTransContext>();
  context->SetSession(M.Session.get());
  M.Database->SetTransContext(context.get());
  M.Database->Open();
  EXPECT_EQ(context->State(), nxssStarted);
  // Negative on every level: 10000 ms at the engine.
  EXPECT_EQ(M.Session->EngineSession()->Timeout(), 10000);
  EXPECT_EQ(M.Database->EngineDatabase()->Timeout(), 10000);
  EXPECT_EQ(context->EngineTransContext()->Timeout(), 10000);

  // Database and context have negative timeouts of their own, which means they take the session's,
  // so one change reaches three engine objects at once.
  M.Session->SetTimeout(2500);
  EXPECT_EQ(M.Session->EngineSession()->Timeout(), 2500);
  EXPECT_EQ(M.Database->EngineDatabase()->Timeout(), 2500);
  EXPECT_EQ(context->EngineTransContext()->Timeout(), 2500);

  M.Database->SetTimeout(700);
  // Zero is a value of its own and is passed on; only a negative one falls back to the level
  // above.
  context->SetTimeout(0);
  EXPECT_EQ(M.Database->EngineDatabase()->Timeout(), 700);
  EXPECT_EQ(context->EngineTransContext()->Timeout(), 0);
  EXPECT_EQ(M.Session->EngineSession()->Timeout(), 2500);
  M.Session->SetTimeout(-5);
  EXPECT_EQ(M.Session->EngineSession()->Timeout(), 10000);
  EXPECT_EQ(M.Database->EngineDatabase()->Timeout(), 700);

  // Without a session, a session-owned component falls back to 10000.
  auto loose = nxCreateComponent<TnxTransContext>();
  EXPECT_EQ(loose->GetEffectiveTimeout(), 10000);
}

TEST_F(SessionTest, OwnNotificationListIsToldWhenTheSessionStops) {
  struct TNotifier : InxSessionNotifier {
    // The notifier lives on the stack, so it is not counted: both calls return -1 and nothing is
    // ever deleted through Release.
    int32_t AddRef() noexcept override { return -1; }
    int32_t Release() noexcept override { return -1; }
    void SessionStopped() override { ++Calls; }
    int Calls = 0;
  } notifier;
  M.Session->Open();
  M.Session->SessionNotifications()->RegisterNotifier(&notifier);
  M.Session->Close();
  EXPECT_EQ(notifier.Calls, 1);
  M.Session->Open();
  M.Session->Close();
  EXPECT_EQ(notifier.Calls, 1);  // cleared after telling

  // An engine session that offers a list hears of the component's own.
  M.Engine->NotifyingSessions = true;
  M.Session->Open();
  auto* engineSession = dynamic_cast<TNotifyingSession*>(M.Session->EngineSession());
  ASSERT_NE(engineSession, nullptr);
  ASSERT_NE(engineSession->Notifier, nullptr);
  M.Session->SessionNotifications()->RegisterNotifier(&notifier);
  // Plays an engine session that stops: the component's own list is told and emptied, taking the
  // count from 1 to 2. The Close that follows finds nobody left to tell.
  engineSession->Notifier->SessionStopped();
  EXPECT_EQ(notifier.Calls, 2);
  M.Session->Close();
  EXPECT_EQ(notifier.Calls, 2);
}

TEST_F(SessionTest, StartFailingAfterTheLoginLeavesNoEngineSession) {
  M.Engine->NotifyingSessions = true;
  // A static switch, not tied to one session, so it has to be off again before the next open and
  // before the next test. A failing EXPECT_THROW does not leave the test, so the line that resets
  // it is still reached.
  TNotifyingSession::FailRegister = true;
  M.Session->SessionNotifications();
  // The engine session's own failure passes on as it is.
  EXPECT_THROW(M.Session->Open(), EnxBaseException);
  TNotifyingSession::FailRegister = false;
  EXPECT_EQ(M.Session->State(), nxssInactive);
  EXPECT_EQ(M.Session->EngineSession(), nullptr);
  // The login itself had succeeded, so the user name had to be withdrawn again along with the
  // engine session.
  EXPECT_EQ(M.Session->CurrentUserName(), "");
  EXPECT_EQ(M.Live(nxokSession), 0);
  M.Session->Open();
  EXPECT_EQ(M.Live(nxokSession), 1);
}

TEST_F(SessionTest, ClientLocaleBecomesTheSessionsDefaultSqlLocale) {
  M.Session->SetClientLocaleAsDefault(true);
  M.Session->Open();
  std::string value;
  ASSERT_EQ(M.Session->EngineSession()->GetOwnOption("SQL_DEFAULT_LOCALE", value), 0);
  EXPECT_EQ(value, std::to_string(GetDefaultLocale()));
  const EnxDatabaseError e =
      CatchDatabaseError([&] { M.Session->SetClientLocaleAsDefault(false); });
  EXPECT_EQ(e.ErrorCode(), 0);
  M.Session->Close();
  M.Session->SetClientLocaleAsDefault(false);
  M.Session->Open();
  EXPECT_NE(M.Session->EngineSession()->GetOwnOption("SQL_DEFAULT_LOCALE", value), 0);
}

TEST_F(SessionTest, ImplicitDatabasesLiveInTheSessionsAliasList) {
  M.Session->Open();
  ASSERT_EQ(M.Session->EngineSession()->AliasAdd("Data", M.Temp.Path), 0);
  EXPECT_TRUE(M.Session->AliasExists("data"));
  EXPECT_FALSE(M.Session->AliasExists("Nope"));
  EXPECT_FALSE(M.Session->AliasExists(" lead"));
  std::string path;
  EXPECT_EQ(M.Session->GetAliasPath(" lead", path), DBIERR_INVALIDALIASNAME);

  EXPECT_EQ(M.Session->FindDatabase("Data"), nullptr);
  // Creates the database on first use and hands the same one out again for the alias in another
  // case. The session owns it; the pointer is only borrowed.
  TnxDatabase* database = M.Session->OpenDatabase("data");
  ASSERT_NE(database, nullptr);
  EXPECT_TRUE(database->Implicit());
  EXPECT_EQ(database->State(), nxssStarted);
  EXPECT_EQ(database->Session(), M.Session.get());
  EXPECT_EQ(database->AliasName(), "data");
  EXPECT_EQ(M.Session->FindDatabase("DATA"), database);
  EXPECT_EQ(M.Session->OpenDatabase("Data"), database);

  // Its alias and session stay; a case-only change is taken while active.
  database->SetAliasName(" DATA ");
  EXPECT_EQ(database->AliasName(), "DATA");
  for (const auto& change : std::vector<std::function<void()>>{
           [&] { database->SetAliasName("Other"); },
           [&] { database->SetAliasPath("/elsewhere"); }}) {
    const EnxDatabaseError e = CatchDatabaseError(change);
    EXPECT_STREQ(e.what(),
                 "RozizAZ: <unnamed TnxDatabase instance>: AliasName can't be changed for an "
                 "implicit database [no error code]");
  }
  auto other = nxCreateComponent<TnxSession>();
  database->SetSession(other.get());
  EXPECT_EQ(database->Session(), M.Session.get());

  // Freed by itself, the database leaves the list; the rest go with the
  // session.
  TnxComponent::Free(database);
  EXPECT_EQ(M.Session->FindDatabase("Data"), nullptr);
  EXPECT_EQ(M.Live(nxokDatabase), 0);
  TnxDatabase* again = M.Session->OpenDatabase("Data");
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(M.Live(nxokDatabase), 1);
  // The session frees the databases it made itself, so the pointer from the last OpenDatabase must
  // not be used from here on, whereas the module's own database only loses its session.
  M.Session.reset();
  EXPECT_EQ(M.Live(nxokDatabase), 0);
  EXPECT_EQ(M.Database->Session(), nullptr);
}

TEST_F(SessionTest, DefaultSessionBelongsToOneThread) {
  EXPECT_EQ(TnxBaseSession::GetThreadDefaultSession(), nullptr);
  M.Session->SetDefault(true);
  EXPECT_TRUE(M.Session->GetDefault());
  EXPECT_EQ(TnxBaseSession::GetThreadDefaultSession(), M.Session.get());
  // A component made now takes it.
  auto database = nxCreateComponent<TnxDatabase>();
  EXPECT_EQ(database->Session(), M.Session.get());

  std::thread([&] {
    EXPECT_EQ(TnxBaseSession::GetThreadDefaultSession(), nullptr);
    // Asking is refused as well as setting: a default session answers only to the thread that made
    // it the default.
    const EnxDatabaseError e = CatchDatabaseError([&] { M.Session->GetDefault(); });
    EXPECT_EQ(e.ErrorCode(), DBIERR_REENTERED);
    EXPECT_STREQ(e.what(),
                 "RozizAZ: nxSession1: Default session has been used in another thread "
                 "[$2107/8455]");
    CatchDatabaseError([&] { M.Session->SetDefault(true); });
  }).join();

  // A second default takes over the thread's slot.
  auto second = nxCreateComponent<TnxSession>();
  second->SetDefault(true);
  EXPECT_FALSE(M.Session->GetDefault());
  EXPECT_TRUE(second->GetDefault());
  second->SetDefault(false);
  EXPECT_EQ(TnxBaseSession::GetThreadDefaultSession(), nullptr);
  second->SetDefault(true);
  second.reset();
  EXPECT_EQ(TnxBaseSession::GetThreadDefaultSession(), nullptr);
}

TEST_F(SessionTest, DefaultSessionOutlivesOrDiesBeforeItsThread) {
  // The thread ends first: the session is nobody's default any more and
  // its end touches no slot of the ended thread.
  auto session = nxCreateComponent<TnxSession>();
  // The end of the thread has to release its claim: otherwise GetDefault on this thread would
  // raise, as in the test before, rather than answer false.
  std::thread([&] {
    session->SetDefault(true);
    EXPECT_TRUE(session->GetDefault());
  }).join();
  EXPECT_FALSE(session->GetDefault());
  session.reset();

  // The session ends first: its thread's slot is empty afterwards.
  session = nxCreateComponent<TnxSession>();
  // Steps hand the turn over: 1 says the worker has made the session its default, 2 that the main
  // thread has destroyed it. Destruction thus happens between the two, from a thread that does not
  // own the slot, and the worker must still find the slot empty.
  std::atomic<int> step{0};
  // Starts as a pointer that is not null and is never followed, so finding nullptr at the end
  // proves the worker wrote it. Reading it after join needs no further locking.
  TnxBaseSession* seen = reinterpret_cast<TnxBaseSession*>(1);
  std::thread worker([&] {
    session->SetDefault(true);
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    seen = TnxBaseSession::GetThreadDefaultSession();
  });
  while (step.load() != 1) std::this_thread::yield();
  session.reset();
  step = 2;
  worker.join();
  EXPECT_EQ(seen, nullptr);
}

}  // namespace
}  // namespace nx::test
