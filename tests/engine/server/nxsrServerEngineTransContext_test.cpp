/*
 * These tests drive a server transaction context directly and pin down how levels nest, end and
 * report themselves. The fixture opens a session and one context, and attaches an extender whose
 * log shows which notifications a call raised. Tests then start, commit or roll back and look at
 * the return codes, the current transaction and the log. Later ones cover vetoes, corruption,
 * frozen nesting, threads, freeing the session and starts that lock tables. A transaction left
 * open would turn the next start into a nested level, so tests end theirs before starting a fresh
 * one.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ServerSessionSupport.h"
#include "nxllBdeStrings.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

// Nothing here reads the pointer; it exists so that its initializer makes the registering call
// during static initialization.
const auto* const kServerEngineTransContextEnvironment = nxtest::AddUnitEnvironment<TServerEnvironment>(__FILE__);

// A context of a server session, its notifications recorded.
class TransContexts : public ::testing::Test {
protected:
  TransContexts() {
    Session = World.Session();
    TnxAbstractTransContext* context = nullptr;
    EXPECT_EQ(Session->TransContextOpen(context, 0), 0);
    Context = dynamic_cast<TnxServerTransContext*>(context);
    TnxBaseEngineExtender::Create<TRecordingExtender>(&Owner, Context, "c", &Log);
  }
  // Folds both answers into one number: the level counts from 0 for the outermost transaction, and
  // a failure comes back as its negated code, so no transaction reads as -DBIERR_NOACTIVETRAN.
  int32_t Level() {
    int32_t level = -1;
    const TnxResult code = Context->GetTransactionLevel(level);
    return code == 0 ? level : -int32_t(code);
  }

  // The engine goes first, its extenders still logging.
  std::vector<std::string> Log;
  TnxEngineExtenderOwner Owner;
  // Members are destroyed in reverse order of declaration, so this must stay below Log and Owner.
  TServerWorld World;
  TnxServerSession* Session;
  TnxServerTransContext* Context;
};

TEST_F(TransContexts, LevelsNestCommitAndRollBackWithTheirNotifications) {
  ASSERT_NE(Context, nullptr);
  EXPECT_EQ(Level(), -DBIERR_NOACTIVETRAN);
  EXPECT_EQ(Context->TransactionCommit(), DBIERR_NOACTIVETRAN);
  EXPECT_EQ(Context->TransactionRollback(), DBIERR_NOACTIVETRAN);
  EXPECT_TRUE(Log.empty());
  // The second argument asks for a snapshot, the first for fail-safe.
  ASSERT_EQ(Context->TransactionStart(false, true), 0);
  EXPECT_TRUE(Context->Transaction()->IsSnapshot());
  EXPECT_EQ(Context->Transaction()->Session, &Session->TransactionSession());
  EXPECT_EQ(Level(), 0);
  ASSERT_EQ(Context->TransactionStart(false, false), 0);
  EXPECT_EQ(Level(), 1);
  ASSERT_EQ(Context->TransactionRollback(), 0);
  EXPECT_EQ(Level(), 0);
  ASSERT_EQ(Context->TransactionCommit(), 0);
  EXPECT_EQ(Context->Transaction(), nullptr);
  EXPECT_EQ(Level(), -DBIERR_NOACTIVETRAN);
  // Two entries for each successful call, in order: start, nested start, nested rollback, outer
  // commit. The refused calls and the level queries added none.
  const std::vector<std::string> expected = {"c:12b:2", "c:12a:3", "c:12b:3", "c:12a:3",
                                             "c:14b:0", "c:14a:0", "c:13b:0", "c:13a:0"};
  EXPECT_EQ(Log, expected);
}

TEST_F(TransContexts, AVetoedStartLeavesNoTransaction) {
  auto* veto = TnxBaseEngineExtender::Create<TRecordingExtender>(&Owner, Context, "v", nullptr);
  veto->OnNotify = [](uint8_t action, bool before, TnxExtenderArgs) {
    // Only the call before a start is refused; the test's own code must come back from
    // TransactionStart unchanged.
    return action == nxeaTransactionStart && before ? TnxResult(10241) : TnxResult(0);
  };
  EXPECT_EQ(Context->TransactionStart(false, false), 10241);
  EXPECT_EQ(Context->Transaction(), nullptr);
}

// The expected value is Asked || (Default && !Implicit). With the default on and nothing asked, an
// explicit start gives true and an implicit one false; asking wins in either case.
TEST_F(TransContexts, FailSafeDefaultAppliesToTransactionsThatAreNotImplicit) {
  struct TCase {
    bool Default, Asked, Implicit, Expected;
  };
  const TCase cases[] = {{false, false, false, false}, {false, true, true, true},
                         {true, false, false, true},   {true, false, true, false},
                         {true, true, true, true}};
  for (const TCase& c : cases) {
    Context->FailSafeDefault = c.Default;
    ASSERT_EQ(Context->DoTransactionStart(c.Asked, false, c.Implicit, false), 0);
    EXPECT_EQ(Context->Transaction()->FailSafe, c.Expected);
    // Without this the next case would nest in the running transaction instead of starting its
    // own.
    ASSERT_EQ(Context->DoRollback(), 0);
  }
}

TEST_F(TransContexts, CorruptFailedAndInUseTransactions) {
  ASSERT_EQ(Context->TransactionStart(false, false), 0);
  ASSERT_EQ(Context->MarkTransactionCorrupt(), 0);
  // The refused commit keeps the transaction, and a nested start is refused as well; rollback is
  // the way out.
  EXPECT_EQ(Context->TransactionCommit(), nxeTransactionCorrupt);
  EXPECT_EQ(Context->TransactionStart(false, false), nxeTransactionCorrupt);
  EXPECT_EQ(Context->TransactionRollback(), 0);
  EXPECT_EQ(Context->Transaction(), nullptr);
  EXPECT_EQ(Context->MarkTransactionCorrupt(), DBIERR_NOACTIVETRAN);

  ASSERT_EQ(Context->TransactionStart(false, false), 0);
  // While a level is in use a commit is refused but leaves the transaction intact, so the same
  // commit succeeds after the matching EndUse.
  Context->Transaction()->CurrentLevel->BeginUse();
  EXPECT_EQ(Context->TransactionCommit(), DBIERR_REENTERED);
  Context->Transaction()->CurrentLevel->EndUse();
  EXPECT_EQ(Context->TransactionCommit(), 0);
}

TEST_F(TransContexts, FrozenNestingOnlyCounts) {
  // The last argument freezes nesting: the inner start raises the level from 0 to 1 but keeps the
  // same level object. Two commits are still needed, the first only taking the count back to 0.
  ASSERT_EQ(Context->DoTransactionStart(false, false, true, true), 0);
  TnxBaseTransactionLevel* outer = Context->Transaction()->CurrentLevel;
  ASSERT_EQ(Context->TransactionStart(false, false), 0);
  EXPECT_EQ(Context->Transaction()->CurrentLevel, outer);
  EXPECT_EQ(Level(), 1);
  ASSERT_EQ(Context->TransactionCommit(), 0);
  EXPECT_EQ(Level(), 0);
  ASSERT_EQ(Context->TransactionCommit(), 0);
  EXPECT_EQ(Context->Transaction(), nullptr);
}

TEST_F(TransContexts, RollbackAllAndCloseEndEveryLevel) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Context->TransactionStart(false, false), 0);
  // Drops the entries of the three starts, so the 6 counted below are two for each level rolled
  // back.
  Log.clear();
  EXPECT_EQ(Context->RollbackAll(), 0);
  EXPECT_EQ(Context->Transaction(), nullptr);
  EXPECT_EQ(Log.size(), 6u);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Context->TransactionStart(false, false), 0);
  EXPECT_EQ(Context->Close(), 0);
  EXPECT_TRUE(Context->Closed());
  EXPECT_EQ(Context->Transaction(), nullptr);
  // A closed context refuses a start with the corrupt code, although it holds no transaction.
  EXPECT_EQ(Context->TransactionStart(false, false), nxeTransactionCorrupt);
}

TEST_F(TransContexts, TransactionsEndedInAnyOrderOrOnAnotherThreadLeaveTheNextOneNew) {
  TnxAbstractTransContext* opened = nullptr;
  ASSERT_EQ(Session->TransContextOpen(opened, 0), 0);
  auto* other = dynamic_cast<TnxServerTransContext*>(opened);
  ASSERT_NE(other, nullptr);
  // One alive while the other ends and a third starts: never the same memory.
  ASSERT_EQ(Context->DoTransactionStart(true, true, false, false), 0);
  ASSERT_EQ(other->DoTransactionStart(false, false, true, false), 0);
  TnxServerTransaction* alive = other->Transaction();
  ASSERT_EQ(Context->DoCommit(), 0);
  ASSERT_EQ(Context->DoTransactionStart(false, false, true, false), 0);
  EXPECT_NE(Context->Transaction(), alive);
  // The transaction just committed was both snapshot and fail-safe; neither setting may carry over
  // to this one.
  EXPECT_FALSE(Context->Transaction()->IsSnapshot());
  EXPECT_FALSE(Context->Transaction()->FailSafe);
  EXPECT_EQ(Level(), 0);
  EXPECT_EQ(other->Transaction(), alive);
  EXPECT_FALSE(alive->IsSnapshot());
  // Ended by a thread that then ends, started by another that ends first.
  std::thread([&] { EXPECT_EQ(other->DoRollback(), 0); }).join();
  EXPECT_EQ(other->Transaction(), nullptr);
  std::thread([&] { EXPECT_EQ(other->DoTransactionStart(false, true, false, false), 0); }).join();
  EXPECT_TRUE(other->Transaction()->IsSnapshot());
  EXPECT_EQ(other->DoRollback(), 0);
  EXPECT_EQ(Context->DoRollback(), 0);
  EXPECT_EQ(Context->Transaction(), nullptr);
  EXPECT_EQ(other->Close(), 0);
}

TEST_F(TransContexts, FreeingTheSessionEndsARunningTransaction) {
  ASSERT_EQ(Context->TransactionStart(false, false), 0);
  ASSERT_EQ(Context->TransactionStart(false, false), 0);
  // The context goes with its session, so neither Session nor Context may be used after this.
  nxFreeServerObject(Session);
  EXPECT_EQ(World.Engine->LiveCount(nxokTransContext), 0);
}

// A table cursor double: its table lock answers Code.
class TLockingCursor : public TTestCursor, public InxServerTableLockCursor {
public:
  TLockingCursor(TnxAbstractDatabase* database, TnxResult code)
      : TTestCursor(database, 0, nullptr, nullptr), Code(code) {}
  TnxResult LockTableExclusive() override {
    // Counted before answering, so a refused lock counts as a call too.
    ++Calls;
    return Code;
  }
  TnxResult Code;
  int Calls = 0;
};

TEST_F(TransContexts, StartWithLocksTheTablesOfItsOwnCursorsOnly) {
  TnxServerDatabase* database = nullptr;
  // Passing Context ties this database to it; the one opened next is not given it, which makes its
  // cursors foreign.
  ASSERT_EQ(TServerWorld::Open(Session, database, "#mem", 2, 1, Context), 0);
  TnxServerDatabase* elsewhere = nullptr;
  ASSERT_EQ(TServerWorld::Open(Session, elsewhere, "#mem"), 0);
  auto* good = nxCreateServerObject<TLockingCursor>(database, 0);
  auto* refusing = nxCreateServerObject<TLockingCursor>(database, DBIERR_LOCKTIMEOUT);
  auto* foreign = nxCreateServerObject<TLockingCursor>(elsewhere, 0);
  auto* plain = nxCreateServerObject<TTestCursor>(database, 0, nullptr, nullptr);
  struct TCase {
    const char* Name;
    std::vector<TnxAbstractCursor*> Cursors;
    TnxResult Code;
  };
  // The same cursor listed twice is accepted. The last case points at no object, so it has to be
  // rejected without reading through the pointer.
  const TCase cases[] = {
      {"own table cursors", {good, good}, 0},
      {"lock refused", {good, refusing}, DBIERR_LOCKTIMEOUT},
      {"cursor of another context", {good, foreign}, DBIERR_INVALIDHNDL},
      {"not a table cursor", {plain}, DBIERR_INVALIDHNDL},
      {"no cursor at all", {reinterpret_cast<TnxAbstractCursor*>(8)}, DBIERR_INVALIDHNDL},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(database->TransactionStartWith(false, false, c.Cursors), c.Code);
    // A failure rolled the transaction back.
    EXPECT_EQ(Context->Transaction() != nullptr, c.Code == 0);
    if (c.Code == 0) {
      EXPECT_EQ(Context->TransactionCommit(), 0);
    }
  }
  // The foreign cursor was turned down before its lock was tried.
  EXPECT_EQ(foreign->Calls, 0);
}

}  // namespace
}  // namespace nx::test
