#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "Clock.h"
#include "ServerTestSupport.h"
#include "nxllBdeStrings.h"
#include "nxsrServerEngine.h"
#include "nxsrThreadContext.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

const auto* const kServerEngineTransactionEnvironment = nxtest::AddUnitEnvironment<TServerEnvironment>(__FILE__);

class TFakeSession : public InxTransactionSession {
public:
  explicit TFakeSession(std::string name) : Name(std::move(name)) {}
  void GetSessionInfo(TStringList& lines) override { lines.Add("Session " + Name); }
  std::string Name;
};

class TableLocks : public ::testing::Test {
protected:
  TableLocks() : Manager("/tmp") {}
  std::unique_ptr<TnxServerTransaction> Start(InxTransactionSession* session,
                                              bool snapshot = false) {
    return std::make_unique<TnxServerTransaction>(Manager, snapshot, session);
  }

  // A transaction of A's holding the table alone.
  std::unique_ptr<TnxServerTransaction> Holder() {
    auto a = Start(&A);
    a->AddLink(Table, true, nullptr, nullptr);
    return a;
  }
  // Link's wait in a thread, returned once waiters threads wait on the
  // engine clock, which the test clock stands in for from here to the end
  // of the test.
  std::future<TnxResult> WaitInThread(TnxServerTransactionLevelTableLink& link,
                                      uint32_t timeoutMs, int32_t waiters) {
    nxSetEngineClock(&Clock);
    auto result = std::async(std::launch::async,
                             [&link, timeoutMs] { return link.WaitForGrant(timeoutMs); });
    Clock.AwaitWaiters(waiters);
    return result;
  }
  void TearDown() override { nxSetEngineClock(nullptr); }

  TWaitableClock Clock{1000};
  TnxBufferManager Manager;
  TnxServerRootTable Table{"Orders"};
  TFakeSession A{"A"}, B{"B"};
};

struct TGrantCase {
  const char* Name;
  bool HeldExclusive;
  bool HeldBySameSession;
  bool RequestExclusive;
  uint8_t State;
};

TEST_F(TableLocks, GrantWaitFailByCase) {
  const TGrantCase cases[] = {
      {"shared beside shared", false, false, false, nxlsGranted},
      {"exclusive behind shared", false, false, true, nxlsWaiting},
      {"shared behind exclusive", true, false, false, nxlsWaiting},
      {"exclusive behind exclusive", true, false, true, nxlsWaiting},
      {"own session's shared", false, true, true, nxlsFailed},
      {"own session's exclusive", true, true, true, nxlsFailed},
  };
  for (const TGrantCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto holder = Start(&A);
    auto& held = holder->AddLink(Table, c.HeldExclusive, nullptr, nullptr);
    ASSERT_EQ(held.State(), nxlsGranted);
    EXPECT_EQ(Table.SharedLockFree(), !c.HeldExclusive);
    auto requester = Start(c.HeldBySameSession ? &A : &B);
    TnxLockFailureReason reason;
    auto& link = requester->AddLink(Table, c.RequestExclusive, &reason, nullptr);
    EXPECT_EQ(link.State(), c.State);
    // A writer holding or queued keeps a lone reader out.
    EXPECT_EQ(Table.SharedLockFree(), !c.HeldExclusive && c.State != nxlsWaiting);
    if (c.State == nxlsFailed) {
      EXPECT_EQ(link.WaitForGrant(0), DBIERR_SESSIONLOCKCONFLICT);
      EXPECT_TRUE(reason.IsSameSession);
    }
    requester.reset();
    holder.reset();
    EXPECT_EQ(Table.GrantedCount(), 0u);
    EXPECT_EQ(Table.WaitingCount(), 0u);
    EXPECT_TRUE(Table.SharedLockFree());
  }
}

TEST_F(TableLocks, ConflictTextsAreGolden) {
  auto a = Start(&A);
  a->AddLink(Table, false, nullptr, nullptr);
  auto b = Start(&B);
  TnxLockFailureReason reason;
  auto& waiting = b->AddLink(Table, true, &reason, nullptr);
  // A wait is described when it fails, not while it may still be granted.
  EXPECT_EQ(reason.Count(), 0);
  EXPECT_EQ(waiting.WaitForGrant(0), DBIERR_LOCKTIMEOUT);
  const std::string expected =
      "The requested exclusive transaction lock for table \"Orders\" could not be granted due "
      "to a conflicting shared transaction lock." +
      nxErrorKeyValue("LockError.Type", "transaction") +
      nxErrorKeyValue("LockError.RequestExclusive", "1") +
      nxErrorKeyValue("LockError.ConflictExclusive", "0") +
      nxErrorKeyValue("LockError.ConflictMultiple", "0");
  ASSERT_EQ(reason.Count(), 4);
  EXPECT_EQ(reason[0], expected);
  EXPECT_EQ(reason[1], "");
  EXPECT_EQ(reason[2], "The conflict occured with the following session:");
  EXPECT_EQ(reason[3], "Session A");
  EXPECT_FALSE(reason.IsSameSession);

  // Same session: only the marker.
  auto a2 = Start(&A);
  TnxLockFailureReason same;
  a2->AddLink(Table, true, &same, nullptr);
  ASSERT_EQ(same.Count(), 3);
  EXPECT_EQ(same[2], nxErrorKeyValue("LockError.SameSession", "1"));
  EXPECT_TRUE(same.IsSameSession);

  // A holder without session is an unknown one.
  a.reset();
  a2.reset();
  b.reset();
  auto anonymous = Start(nullptr);
  anonymous->AddLink(Table, true, nullptr, nullptr);
  TnxLockFailureReason unknown;
  auto reader = Start(&B);
  EXPECT_EQ(reader->AddLink(Table, false, &unknown, nullptr).WaitForGrant(0), DBIERR_LOCKTIMEOUT);
  ASSERT_EQ(unknown.Count(), 3);
  EXPECT_EQ(unknown[2], "The conflict occured with an unknown session." +
                            nxErrorKeyValue("LockError.UnknownSession", "1"));
}

TEST_F(TableLocks, SnapshotReadsWithoutLock) {
  auto a = Start(&A);
  a->AddLink(Table, true, nullptr, nullptr);
  auto reader = Start(&B, true);
  auto& link = reader->AddLink(Table, false, nullptr, nullptr);
  EXPECT_EQ(link.State(), nxlsGranted);
  EXPECT_TRUE(link.Snapshot);
  EXPECT_EQ(Table.GrantedCount(), 1u);
}

TEST_F(TableLocks, LoneUpgradeIsGranted) {
  auto a = Start(&A);
  auto& shared = a->AddLink(Table, false, nullptr, nullptr);
  auto& upgrade = a->AddLink(Table, true, nullptr, &shared);
  EXPECT_EQ(upgrade.State(), nxlsGranted);
  EXPECT_TRUE(shared.Replaced);
  EXPECT_EQ(Table.GrantedCount(), 1u);
  a->Commit();
  EXPECT_EQ(Table.GrantedCount(), 0u);
}

TEST_F(TableLocks, SecondUpgraderFailsAtOnceAndTheFirstGetsThrough) {
  auto a = Start(&A);
  auto b = Start(&B);
  auto& sharedA = a->AddLink(Table, false, nullptr, nullptr);
  auto& sharedB = b->AddLink(Table, false, nullptr, nullptr);
  EXPECT_TRUE(Table.SharedLockFree());
  auto& upA = a->AddLink(Table, true, nullptr, &sharedA);
  EXPECT_EQ(upA.State(), nxlsUpgradePending);
  EXPECT_FALSE(Table.SharedLockFree());
  auto& upB = b->AddLink(Table, true, nullptr, &sharedB);
  EXPECT_EQ(upB.State(), nxlsFailed);
  EXPECT_EQ(upB.WaitForGrant(nxInfinite), DBIERR_DEADLOCK);
  b->Rollback();
  EXPECT_EQ(upA.State(), nxlsGranted);
  EXPECT_EQ(upA.WaitForGrant(0), 0);
  EXPECT_FALSE(Table.SharedLockFree());
  a->Rollback();
  EXPECT_TRUE(Table.SharedLockFree());
}

TEST_F(TableLocks, WaiterIsGrantedAtTheHoldersCommit) {
  auto a = Start(&A);
  a->AddLink(Table, true, nullptr, nullptr);
  auto b = Start(&B);
  auto& waiting = b->AddLink(Table, true, nullptr, nullptr);
  auto result = std::async(std::launch::async, [&] { return waiting.WaitForGrant(nxInfinite); });
  a->Commit();
  EXPECT_EQ(result.get(), 0);
  EXPECT_EQ(waiting.State(), nxlsGranted);
}

// A writer asleep at the head is woken, not granted: a writer that asks
// before it runs takes the lock, and the head waits on for it. Overtaken,
// the head is not woken by further releases in its window, and takes the
// lock when the window ends.
TEST_F(TableLocks, ARunningWriterTakesTheLockFreedForASleepingWriter) {
  auto a = Holder();
  auto b = Start(&B);
  auto& head = b->AddLink(Table, true, nullptr, nullptr);
  auto result = WaitInThread(head, 5000, 1);
  {
    std::unique_lock asleep(Table.LockPadlock);  // the woken head cannot take it yet
    a->Commit();
    EXPECT_EQ(head.State(), nxlsWaiting);
    auto again = Start(&A);
    auto& taken = again->AddLink(Table, true, nullptr, nullptr);
    EXPECT_EQ(taken.State(), nxlsGranted);
    while (Clock.Waiters() > 0) std::this_thread::yield();  // the head woke
    asleep.unlock();
    Clock.AwaitWaiters(1);  // and sleeps again, overtaken
    again->Commit();
  }
  EXPECT_EQ(head.State(), nxlsWaiting);
  EXPECT_EQ(Table.GrantedCount(), 0u);
  auto third = Start(&A);
  auto& overtaking = third->AddLink(Table, true, nullptr, nullptr);
  EXPECT_EQ(overtaking.State(), nxlsGranted) << "the head still sleeps in its window";
  third->Commit();
  Clock.Advance(TnxServerRootTable::kOvertakeWindowMs);
  EXPECT_EQ(result.get(), 0);
  EXPECT_EQ(head.State(), nxlsGranted);
  b->Commit();
}

// A reader queued behind a writer reads at the holder's release, before
// that writer; a reader asking while it reads waits for that writer, and
// nobody overtakes while a reader waits. Deadlock checks see that order.
TEST_F(TableLocks, AWaitingReaderGoesAtTheNextReleaseThenTheWriter) {
  TFakeSession c{"C"}, d{"D"};
  using TBlockers = std::vector<const TnxBaseTransaction*>;
  auto a = Holder();
  auto b = Start(&B);
  auto& writer = b->AddLink(Table, true, nullptr, nullptr);
  auto writerWait = WaitInThread(writer, 5000, 1);
  auto r = Start(&c);
  auto& reader = r->AddLink(Table, false, nullptr, nullptr);
  auto readerWait = WaitInThread(reader, 5000, 2);
  EXPECT_EQ(Table.BlockersOf(r.get()), TBlockers{a.get()});
  EXPECT_EQ(Table.BlockersOf(b.get()), (TBlockers{a.get(), r.get()}));
  auto late = Start(&d);
  {
    std::lock_guard asleep(Table.LockPadlock);
    a->Commit();
    EXPECT_EQ(reader.State(), nxlsGranted);
    EXPECT_EQ(writer.State(), nxlsWaiting);
    auto overtaking = Start(&A);
    auto& behind = overtaking->AddLink(Table, true, nullptr, nullptr);
    EXPECT_EQ(behind.State(), nxlsWaiting);
    overtaking->Rollback();
  }
  EXPECT_EQ(readerWait.get(), 0);
  auto& lateReader = late->AddLink(Table, false, nullptr, nullptr);
  EXPECT_EQ(lateReader.State(), nxlsWaiting) << "a writer waits ahead of it";
  EXPECT_EQ(Table.BlockersOf(late.get()), (TBlockers{r.get(), b.get()}));
  EXPECT_EQ(Table.BlockersOf(b.get()), TBlockers{r.get()});
  auto lateWait = WaitInThread(lateReader, 5000, 2);
  r->Commit();
  EXPECT_EQ(writerWait.get(), 0);
  EXPECT_EQ(lateReader.State(), nxlsWaiting);
  b->Commit();
  EXPECT_EQ(lateWait.get(), 0);
  late->Commit();
}

TEST_F(TableLocks, TimeOutOnTheEngineClockReleasesTheLink) {
  auto a = Holder();
  auto b = Start(&B);
  auto& waiting = b->AddLink(Table, false, nullptr, nullptr);
  auto result = WaitInThread(waiting, 500, 1);
  Clock.Advance(499);
  EXPECT_EQ(Table.WaitingCount(), 1u);
  Clock.Advance(1);
  EXPECT_EQ(result.get(), DBIERR_LOCKTIMEOUT);
  EXPECT_EQ(Table.WaitingCount(), 0u);
  a->Commit();
  EXPECT_EQ(Table.GrantedCount(), 0u);  // nobody was left to grant
}

TEST_F(TableLocks, NestedCommitKeepsTheLocks) {
  auto a = Start(&A);
  a->StartLevel();
  auto& link = a->AddLink(Table, true, nullptr, nullptr);
  link.Changed = true;
  a->Commit();  // the nested level
  EXPECT_TRUE(a->IsNested() == false && !a->Finished());
  auto b = Start(&B);
  auto& waiting = b->AddLink(Table, false, nullptr, nullptr);
  EXPECT_EQ(waiting.State(), nxlsWaiting);
  a->Commit();
  EXPECT_TRUE(a->Finished());
  EXPECT_EQ(waiting.State(), nxlsGranted);
}

TEST_F(TableLocks, CommitRefusals) {
  auto a = Start(&A);
  a->AddLink(Table, true, nullptr, nullptr);
  a->CurrentLevel->BeginUse();
  EXPECT_EQ(a->CheckedCommit(), DBIERR_REENTERED);
  a->CurrentLevel->EndUse();
  a->MarkCorrupt();
  EXPECT_EQ(a->CheckedCommit(), nxeTransactionCorrupt);
  EXPECT_EQ(Table.GrantedCount(), 1u);
  a->Rollback();
  EXPECT_EQ(Table.GrantedCount(), 0u);
}

class TLockCursor : public InxLockCursor {
public:
  explicit TLockCursor(InxTransactionSession* session) : Session(session) {}
  InxTransactionSession* GetLockSession() override { return Session; }
  InxTransactionSession* Session;
};

// How a transaction that released a changed record's lock (which binds the
// table to it) goes on; whether the table is still bound afterwards.
struct TBindingCase {
  const char* Name;
  bool Nested;        // the write lock and the release in a nested level
  bool OuterWrites;   // the outer level holds the write lock too
  void (*End)(std::unique_ptr<TnxServerTransaction>& transaction);
  bool StillBound;
};

TEST_F(TableLocks, TransactionEndUnbindsTheTableWhicheverWayItEnds) {
  const TBindingCase cases[] = {
      {"commit", false, false, [](auto& t) { t->Commit(); }, false},
      {"rollback", false, false, [](auto& t) { t->Rollback(); }, false},
      {"freed open", false, false, [](auto& t) { t.reset(); }, false},
      {"nested rollback", true, false, [](auto& t) { t->Rollback(); }, false},
      {"nested rollback, outer writes", true, true, [](auto& t) { t->Rollback(); }, true},
      {"nested commit", true, false, [](auto& t) { t->Commit(); }, true},
      {"nested level freed open", true, false, [](auto& t) { t.reset(); }, false},
  };
  TLockCursor cursorA(&A), cursorB(&B);
  TnxTableLockContainer& locks = Table.LockContainer();
  for (const TBindingCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto a = Start(&A);
    if (c.OuterWrites) a->AddLink(Table, true, nullptr, nullptr);
    if (c.Nested) a->StartLevel();
    a->AddLink(Table, true, nullptr, nullptr).Changed = true;
    ASSERT_EQ(locks.AcquireRecordLock(a.get(), cursorA, nullptr, true, 7), lrGrantedNew);
    ASSERT_TRUE(locks.ReleaseRecordLock(cursorA, a.get(), 7));
    ASSERT_EQ(locks.GetBoundTransaction(), a.get());
    c.End(a);
    EXPECT_EQ(locks.GetBoundTransaction() != nullptr, c.StillBound);
    // Another transaction gets a record of the table unless it is still
    // bound to the running one.
    auto b = Start(&B);
    TnxLockFailureReason reason;
    EXPECT_EQ(locks.AcquireRecordLock(b.get(), cursorB, &reason, true, 7),
              c.StillBound ? lrConflictTransaction : lrGrantedNew);
    locks.ReleaseCursorRecordLocks(cursorB);
    b.reset();
    a.reset();
    EXPECT_EQ(locks.GetBoundTransaction(), nullptr);
    EXPECT_EQ(Table.GrantedCount(), 0u);
  }
}

// A request that failed leaves its link out of the table's lists: nothing
// keeps the table open for it, so its transaction's end must not reach the
// table (gone by then).
TEST_F(TableLocks, FailedLinkOutlivesItsTable) {
  auto table = std::make_unique<TnxServerRootTable>("Gone");
  auto a = Start(&A);
  a->AddLink(*table, false, nullptr, nullptr);
  TnxLockFailureReason reason;
  auto& failed = a->AddLink(*table, true, &reason, nullptr);  // own session's shared lock
  ASSERT_EQ(failed.State(), nxlsFailed);
  auto b = Start(&A);
  b->StartLevel();
  TnxLockFailureReason other;
  auto& refused = b->AddLink(*table, true, &other, nullptr);
  ASSERT_EQ(refused.State(), nxlsFailed);
  a->Rollback();
  ASSERT_EQ(table->GrantedCount(), 0u);
  table.reset();
  b->Rollback();
  b->Rollback();
  EXPECT_TRUE(b->Finished());
}

// Threads taking and dropping locks on one table: every wait ends granted
// or timed out, and nothing is left behind.
TEST_F(TableLocks, ThreadsContendCleanly) {
  TFakeSession sessions[4] = {TFakeSession("1"), TFakeSession("2"), TFakeSession("3"),
                              TFakeSession("4")};
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        TnxServerTransaction tr(Manager, false, &sessions[t]);
        auto& link = tr.AddLink(Table, (i + t) % 3 == 0, nullptr, nullptr);
        const TnxResult r = link.WaitForGrant(nxInfinite);
        if (r != 0) ++bad;
        if (i % 2)
          tr.Commit();
        else
          tr.Rollback();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(Table.GrantedCount(), 0u);
  EXPECT_EQ(Table.WaitingCount(), 0u);
}

}  // namespace
}  // namespace nx::test
