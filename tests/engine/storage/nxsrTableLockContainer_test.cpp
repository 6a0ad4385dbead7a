/*
 * Tests TnxTableLockContainer, which grants read, write and record locks on a table to cursors and
 * can bind the table to a transaction. Fake sessions, cursors and transactions play the parties.
 * The single-threaded tests use a manual clock, on which a wait shows as slept time; the threaded
 * ones use a clock that the test advances itself, so they can tell a wake-up from a timeout. The
 * last test lets eight threads compete at random and checks the locks against counters of its own.
 * The engine clock, the memory info and the thread's deadline live outside the fixture, which
 * therefore resets them in TearDown.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage/StorageTestSupport.h"
#include "nxsrTableLockContainer.h"

namespace nx {

// GoogleTest finds this by argument-dependent lookup, which does not look into an unnamed
// namespace. It therefore stands in nx itself; further down, failures would show raw values
// instead of result names.
void PrintTo(TnxLockResult result, std::ostream* os) { *os << nxLockResultName(result); }

namespace {

using namespace nxtest;

// The key/value marker of the lock reports, spelled out.
#define KV(key, value) "<[--!\xFE" key "=" value "\xFE!--]>"

// Adds two lines to a report. A conflict with one foreign session thus gives five lines: the
// message, an empty line, the heading, the session and the user, which is why tests look at
// reason[3] and reason[4].
class TFakeSession final : public InxTransactionSession {
public:
  explicit TFakeSession(std::string name) : Name(std::move(name)) {}
  void GetSessionInfo(TStringList& lines) override {
    lines.Add("Session: " + Name);
    lines.Add("User: pilot");
  }
  std::string Name;
};

// Session may be null: the cursor then belongs to nobody, and a conflict with it is reported as
// one with an unknown session. The cursor does not own the session, which has to outlive it.
class TFakeCursor final : public InxLockCursor {
public:
  explicit TFakeCursor(InxTransactionSession* session) : Session(session) {}
  InxTransactionSession* GetLockSession() override { return Session; }
  InxTransactionSession* Session;
};

// Commit and Rollback do nothing, so they release no lock and no binding. A test ends a
// transaction's hold on the table by calling ReleaseTransaction on the container itself.
class TFakeTransaction : public TnxBaseTransaction {
public:
  TFakeTransaction(TnxBufferManager& manager, InxTransactionSession* session)
      : TnxBaseTransaction(manager, false, session) {}
  void Commit() override {}
  void Rollback() override {}
};

std::vector<std::string> Lines(const TStringList& list) {
  std::vector<std::string> lines;
  for (int32_t i = 0; i < list.Count(); ++i) lines.push_back(list[i]);
  return lines;
}

// A step of a case: an acquisition, or (opBind) a record lock released
// with its transaction, or (opCorrupt) the transaction marked corrupt.
enum TOpKind { opRead, opWrite, opRecord, opBind, opCorrupt };

// Cursor is an index into the fixture's Cursors, while Transaction counts from 1 and 0 means none.
// {opRecord, 0, 1, 7} is cursor 0 asking for record 7 in transaction 1. RefNr matters only for
// opRecord and opBind.
struct TOp {
  TOpKind Kind;
  int Cursor;
  int Transaction = 0;
  uint64_t RefNr = 0;
};

// Sessions 1 to 4 and a nil one; cursors 0 and 1 in session 1, 2 and 6 in
// 2, 3 in 3, 4 in 4, 5 without a session; transactions 1 to 3 of sessions 1 to 3,
// transaction 4 of no session. Waits are measured on an injected clock.
class TableLockTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Set before the buffer manager is made and cleared after it is gone, so the manager meets the
    // same memory info for its whole life.
    nxSetMemoryInfo(&Memory);
    Manager = std::make_unique<TnxBufferManager>("/tmp");
    for (int i = 0; i < 4; ++i)
      Sessions.push_back(std::make_unique<TFakeSession>("S" + std::to_string(i + 1)));
    // The position in this list is the cursor number the cases use, so the order must stay:
    // sessions 1, 1, 2, 3, 4 become cursors 0 to 4, and the two lines below add 5 and 6.
    for (int s : {0, 0, 1, 2, 3}) Cursors.push_back(std::make_unique<TFakeCursor>(Sessions[s].get()));
    Cursors.push_back(std::make_unique<TFakeCursor>(nullptr));
    Cursors.push_back(std::make_unique<TFakeCursor>(Sessions[1].get()));
    for (int s = 0; s < 3; ++s)
      Transactions.push_back(std::make_unique<TFakeTransaction>(*Manager, Sessions[s].get()));
    Transactions.push_back(std::make_unique<TFakeTransaction>(*Manager, nullptr));
  }
  void TearDown() override {
    // Takes the test's clock out of the engine and clears this thread's deadline, so that neither
    // carries over into the next test.
    nxSetEngineClock(nullptr);
    nxStartOperationTimeout(0, true);
    // The transactions were built on the manager and have to go before it.
    Transactions.clear();
    Manager.reset();
    nxSetMemoryInfo(nullptr);
  }

  TFakeCursor& C(int i) { return *Cursors[i]; }
  // Transaction number t (1 to 4), 0 for none.
  TnxBaseTransaction* T(int t) { return t ? Transactions[t - 1].get() : nullptr; }

  // Turns a step into the matching call on the container. The default noWait lets the setup steps
  // fail at once instead of blocking the only thread there is.
  TnxLockResult Apply(TnxTableLockContainer& locks, const TOp& op,
                      TnxLockFailureReason* reason = nullptr, bool noWait = true) {
    switch (op.Kind) {
      case opRead:
        return locks.AcquireReadLock(T(op.Transaction), C(op.Cursor), reason, noWait);
      case opWrite:
        return locks.AcquireWriteLock(T(op.Transaction), C(op.Cursor), reason, noWait);
      case opRecord:
        return locks.AcquireRecordLock(T(op.Transaction), C(op.Cursor), reason, noWait, op.RefNr);
      case opBind:
        // The release answers true or false; it is mapped to a granted result or a conflict so
        // that callers can check each step with nxLockGranted. With transaction 0 this is a plain
        // release that binds nothing.
        return locks.ReleaseRecordLock(C(op.Cursor), T(op.Transaction), op.RefNr)
                   ? lrGrantedExisting
                   : lrConflictUnknown;
      case opCorrupt:
        T(op.Transaction)->MarkCorrupt();
        return lrGrantedExisting;
    }
    // Reached only with a value outside TOpKind; the conflict makes the caller's check fail.
    return lrConflictUnknown;
  }

  TFakeMemory Memory;
  std::unique_ptr<TnxBufferManager> Manager;
  std::vector<std::unique_ptr<TFakeSession>> Sessions;
  std::vector<std::unique_ptr<TFakeCursor>> Cursors;
  std::vector<std::unique_ptr<TFakeTransaction>> Transactions;
};

// One request against a prepared container. Report and SameSession are compared only when the
// request is refused; a granted request must leave the reason as it was.
struct TReportCase {
  const char* Name;
  std::vector<TOp> Setup;
  TOp Request;
  bool NoWait;
  TnxLockResult Expected;
  std::vector<std::string> Report;
  bool SameSession;
};

TEST_F(TableLockTest, RequestsAndTheirReportsAsTheCasesGo) {
  // Every request runs under a long deadline on a clock that a wait would
  // move: a request that waited shows in the clock.
  TManualClock clock(1000);
  nxSetEngineClock(&clock);

  // NoWait is false where the request is granted or meets a lock of its own session, and true
  // where a foreign session or a holder without session is in the way. In the first case cursor 0
  // holds record 7 and asks for a read lock: although it may wait, it is refused at once, since a
  // wait for its own session could not end while that session's thread is the one waiting.
  const std::vector<TReportCase> cases = {
      {"own record lock, then a read lock: same session, at once",
       {{opRecord, 0, 1, 7}},
       {opRead, 0, 1},
       false,
       lrConflictCursorRecordLockSingle,
       {"The requested content read lock could not be granted due to a record lock conflict." KV(
            "LockError.Type", "content") KV("LockError.Request", "lrtReadLock")
            KV("LockError.Result", "lrConflictCursorRecordLockSingle"),
        "", KV("LockError.SameSession", "1")},
       true},
      {"the only read lock is upgraded to the write lock",
       {{opRead, 0, 1}},
       {opWrite, 0, 1},
       false,
       lrGrantedNew,
       {},
       false},
      {"a second cursor's read lock keeps the write lock away",
       {{opRead, 0, 1}, {opRead, 2, 2}},
       {opWrite, 0, 1},
       true,
       lrConflictCursorReadLockSingle,
       {"The requested content write lock could not be granted due to a read lock conflict." KV(
            "LockError.Type", "content") KV("LockError.Request", "lrtWriteLock")
            KV("LockError.Result", "lrConflictCursorReadLockSingle"),
        "", "The conflict occured with the following session:", "Session: S2", "User: pilot"},
       false},
      {"three read locks of other sessions: the plural form",
       {{opRead, 2, 2}, {opRead, 3, 3}, {opRead, 4, 0}},
       {opWrite, 0, 1},
       true,
       lrConflictCursorReadLockMultiple,
       {"The requested content write lock could not be granted due to multiple read lock "
        "conflicts." KV("LockError.Type", "content") KV("LockError.Request", "lrtWriteLock")
            KV("LockError.Result", "lrConflictCursorReadLockMultiple"),
        "", "The conflict occured with the following session:"},
       false},
      {"a record lock released with a transaction binds the table",
       {{opRecord, 2, 2, 9}, {opBind, 2, 2, 9}},
       {opRead, 0, 1},
       true,
       lrConflictTransaction,
       {"The requested content read lock could not be granted due to a transaction conflict." KV(
            "LockError.Type", "content") KV("LockError.Request", "lrtReadLock")
            KV("LockError.Result", "lrConflictTransaction"),
        "", "The conflict occured with the following session:", "Session: S2", "User: pilot"},
       false},
      {"bound to a transaction of no session",
       {{opRecord, 2, 4, 9}, {opBind, 2, 4, 9}},
       {opWrite, 0, 1},
       true,
       lrConflictTransaction,
       {"The requested content write lock could not be granted due to a transaction conflict." KV(
            "LockError.Type", "content") KV("LockError.Request", "lrtWriteLock")
            KV("LockError.Result", "lrConflictTransaction"),
        "", "The conflict occured with an unknown session." KV("LockError.UnknownSession", "1")},
       false},
      {"own record lock found before the binding",
       {{opRecord, 0, 1, 5}, {opRecord, 2, 2, 9}, {opBind, 2, 2, 9}},
       {opRecord, 0, 1, 5},
       false,
       lrGrantedExisting,
       {},
       false},
      {"a free record of a table bound to another transaction",
       {{opRecord, 2, 2, 9}, {opBind, 2, 2, 9}},
       {opRecord, 0, 1, 5},
       true,
       lrConflictTransaction,
       {"The requested content record lock could not be granted due to a transaction conflict." KV(
            "LockError.Type", "content") KV("LockError.Request", "lrtRecordLock")
            KV("LockError.Result", "lrConflictTransaction"),
        "", "The conflict occured with the following session:", "Session: S2", "User: pilot"},
       false},
      {"a write lock of a cursor without a session",
       {{opWrite, 5, 0}},
       {opRecord, 0, 1, 3},
       true,
       lrConflictCursorWriteLock,
       {"The requested content record lock could not be granted due to a write lock conflict." KV(
            "LockError.Type", "content") KV("LockError.Request", "lrtRecordLock")
            KV("LockError.Result", "lrConflictCursorWriteLock"),
        "", "The conflict occured with an unknown session." KV("LockError.UnknownSession", "1")},
       false},
      {"own write lock, then a record lock",
       {{opWrite, 0, 1}},
       {opRecord, 0, 1, 3},
       false,
       lrGrantedNew,
       {},
       false},
      {"own read lock keeps own record locks away",
       {{opRead, 1, 1}},
       {opRecord, 0, 1, 3},
       false,
       lrConflictCursorReadLockSingle,
       {"The requested content record lock could not be granted due to a read lock conflict." KV(
            "LockError.Type", "content") KV("LockError.Request", "lrtRecordLock")
            KV("LockError.Result", "lrConflictCursorReadLockSingle"),
        "", KV("LockError.SameSession", "1")},
       true},
      {"two read locks refuse a record lock in the plural",
       {{opRead, 2, 2}, {opRead, 3, 3}},
       {opRecord, 0, 1, 3},
       true,
       lrConflictCursorReadLockMultiple,
       {"The requested content record lock could not be granted due to multiple read lock "
        "conflicts." KV("LockError.Type", "content") KV("LockError.Request", "lrtRecordLock")
            KV("LockError.Result", "lrConflictCursorReadLockMultiple"),
        "", "The conflict occured with the following session:"},
       false},
      {"a record another cursor holds",
       {{opRecord, 2, 2, 3}},
       {opRecord, 0, 1, 3},
       true,
       lrConflictCursorRecordLockSingle,
       {"The requested content record lock could not be granted due to a record lock "
        "conflict." KV("LockError.Type", "content") KV("LockError.Request", "lrtRecordLock")
            KV("LockError.Result", "lrConflictCursorRecordLockSingle"),
        "", "The conflict occured with the following session:", "Session: S2", "User: pilot"},
       false},
      {"two record locks refuse a read lock in the plural",
       {{opRecord, 2, 2, 3}, {opRecord, 3, 3, 1}},
       {opRead, 0, 1},
       true,
       lrConflictCursorRecordLockMultiple,
       {"The requested content read lock could not be granted due to multiple record lock "
        "conflicts." KV("LockError.Type", "content") KV("LockError.Request", "lrtReadLock")
            KV("LockError.Result", "lrConflictCursorRecordLockMultiple"),
        "", "The conflict occured with the following session:"},
       false},
      {"own record locks do not keep the write lock away",
       {{opRecord, 0, 1, 3}, {opRecord, 0, 1, 4}},
       {opWrite, 0, 1},
       false,
       lrGrantedNew,
       {},
       false},
      {"one other cursor's record lock among own ones",
       {{opRecord, 0, 1, 3}, {opRecord, 3, 3, 4}, {opRecord, 0, 1, 5}},
       {opWrite, 0, 1},
       true,
       lrConflictCursorRecordLockSingle,
       {"The requested content write lock could not be granted due to a record lock "
        "conflict." KV("LockError.Type", "content") KV("LockError.Request", "lrtWriteLock")
            KV("LockError.Result", "lrConflictCursorRecordLockSingle"),
        "", "The conflict occured with the following session:", "Session: S3", "User: pilot"},
       false},
      {"another cursor of the same session holds a read lock",
       {{opRead, 0, 1}, {opRead, 1, 1}},
       {opWrite, 0, 1},
       false,
       lrConflictCursorReadLockSingle,
       {"The requested content write lock could not be granted due to a read lock conflict." KV(
            "LockError.Type", "content") KV("LockError.Request", "lrtWriteLock")
            KV("LockError.Result", "lrConflictCursorReadLockSingle"),
        "", KV("LockError.SameSession", "1")},
       true},
      {"another cursor's write lock",
       {{opWrite, 3, 3}},
       {opWrite, 0, 1},
       true,
       lrConflictCursorWriteLock,
       {"The requested content write lock could not be granted due to a write lock conflict." KV(
            "LockError.Type", "content") KV("LockError.Request", "lrtWriteLock")
            KV("LockError.Result", "lrConflictCursorWriteLock"),
        "", "The conflict occured with the following session:", "Session: S3", "User: pilot"},
       false},
      {"own write lock, then a read lock",
       {{opWrite, 0, 1}},
       {opRead, 0, 1},
       false,
       lrGrantedNew,
       {},
       false},
      // Last: the transaction stays corrupt.
      {"a corrupt transaction does not bind the table",
       {{opRecord, 3, 3, 9}, {opCorrupt, 3, 3}, {opBind, 3, 3, 9}},
       {opRead, 0, 1},
       false,
       lrGrantedNew,
       {},
       false},
  };

  for (const TReportCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case starts with an empty container, but sessions, cursors and transactions are shared
    // by all cases, so a change to one of them reaches the cases after it.
    TnxTableLockContainer locks;
    for (const TOp& op : c.Setup) ASSERT_TRUE(nxLockGranted(Apply(locks, op)));
    nxStartOperationTimeout(60000, true);
    const int64_t before = clock.SleptMs();
    TnxLockFailureReason reason;
    // The reason is filled with a stale line and the opposite flag. A refusal has to replace both,
    // so a container that only appended lines, or set the flag just for true, would be caught.
    reason.Add("left over");
    reason.IsSameSession = !c.SameSession;
    EXPECT_EQ(Apply(locks, c.Request, &reason, c.NoWait), c.Expected);
    EXPECT_EQ(clock.SleptMs(), before) << "answered without waiting";
    EXPECT_EQ(locks.GetWaitingCount(), 0);
    if (nxLockGranted(c.Expected)) {
      EXPECT_EQ(Lines(reason), std::vector<std::string>{"left over"}) << "no report";
      continue;
    }
    std::vector<std::string> lines = Lines(reason);
    // Which of several conflicting sessions describes itself is not fixed.
    if (c.Report.size() == 3 && c.Report[2].starts_with("The conflict occured with the following"))
      lines.resize(std::min<size_t>(lines.size(), 3));
    // Only reports of several foreign sessions were cut to three lines. The same-session and
    // unknown-session reports have three lines as well, but there an extra line would be an error
    // and has to show.
    EXPECT_EQ(lines, c.Report);
    // The flag tells the caller whether the obstacle lies in its own session; it is checked on
    // each refusal, for false as well as for true.
    EXPECT_EQ(reason.IsSameSession, c.SameSession);
  }
}

// The Get...State calls answer from the view of the cursor passed in: 0 when nobody holds the
// lock, 1 when this cursor does, 2 when only another does. Levels count repeated acquisitions, so
// a lock taken twice goes with the second release.
TEST_F(TableLockTest, LevelsAndStatesFollowTheReleases) {
  TnxTableLockContainer locks;
  // The write lock counts its levels.
  EXPECT_EQ(locks.AcquireWriteLock(T(1), C(0), nullptr, true), lrGrantedNew);
  EXPECT_EQ(locks.AcquireWriteLock(T(1), C(0), nullptr, true), lrGrantedExisting);
  // Cursor 2 holds no write lock; its release is refused and must not take a level from cursor 0,
  // which still needs two releases.
  EXPECT_FALSE(locks.ReleaseWriteLock(C(2)));
  EXPECT_TRUE(locks.ReleaseWriteLock(C(0)));
  EXPECT_EQ(locks.GetWriteLockState(C(0)), 1);
  EXPECT_EQ(locks.GetWriteLockState(C(2)), 2);
  EXPECT_TRUE(locks.ReleaseWriteLock(C(0)));
  EXPECT_EQ(locks.GetWriteLockState(C(0)), 0);
  EXPECT_FALSE(locks.ReleaseWriteLock(C(0)));

  // Read locks likewise, per cursor.
  EXPECT_EQ(locks.AcquireReadLock(T(1), C(0), nullptr, true), lrGrantedNew);
  EXPECT_EQ(locks.AcquireReadLock(T(1), C(0), nullptr, true), lrGrantedExisting);
  EXPECT_EQ(locks.AcquireReadLock(T(2), C(2), nullptr, true), lrGrantedNew);
  EXPECT_EQ(locks.GetReadLockState(C(3)), 2);
  EXPECT_TRUE(locks.ReleaseReadLock(C(0)));
  EXPECT_EQ(locks.GetReadLockState(C(0)), 1);
  EXPECT_TRUE(locks.ReleaseReadLock(C(0)));
  // Cursor 0 has given back both its levels, but cursor 2 still reads, so the state turns from 1
  // to 2 and not to 0.
  EXPECT_EQ(locks.GetReadLockState(C(0)), 2);
  EXPECT_FALSE(locks.ReleaseReadLock(C(0)));
  EXPECT_TRUE(locks.ReleaseReadLock(C(2)));
  EXPECT_EQ(locks.GetReadLockState(C(0)), 0);

  // All levels of both go at once.
  for (int i = 0; i < 3; ++i) locks.AcquireReadLock(T(1), C(0), nullptr, true);
  for (int i = 0; i < 2; ++i) locks.AcquireWriteLock(T(1), C(0), nullptr, true);
  locks.ReleaseCursorTableLocks(C(0));
  EXPECT_EQ(locks.GetReadLockState(C(0)), 0);
  EXPECT_EQ(locks.GetWriteLockState(C(0)), 0);

  // Record locks: one cursor's go, the others' stay in order.
  const uint64_t refs[] = {0x500000001ull, 3, 0xFFFFFFFFFFFFFFFFull, 9, 0x100000000ull};
  // Odd positions go to cursor 2 and even ones to cursor 0, so cursor 2 gets 3 and 9. Three
  // references need more than 32 bits: cut to their lower half, 0x500000001 and 0x100000000 would
  // become 1 and 0 and sort below 3.
  for (size_t i = 0; i < std::size(refs); ++i)
    EXPECT_EQ(locks.AcquireRecordLock(T(0), C(i % 2 ? 2 : 0), nullptr, true, refs[i]),
              lrGrantedNew);
  EXPECT_EQ(locks.AcquireRecordLock(T(0), C(0), nullptr, true, 0x100000000ull), lrGrantedExisting);
  EXPECT_EQ(locks.GetRecordLockState(C(0), 0x100000000ull), 1);
  EXPECT_EQ(locks.GetRecordLockState(C(0), 9), 2);
  EXPECT_EQ(locks.GetRecordLockState(C(0), 4), 0);
  EXPECT_FALSE(locks.ReleaseRecordLock(C(0), nullptr, 9)) << "another cursor's";
  EXPECT_FALSE(locks.ReleaseRecordLock(C(0), nullptr, 4)) << "nobody's";
  locks.ReleaseCursorRecordLocks(C(0));
  for (uint64_t r : refs) EXPECT_EQ(locks.GetRecordLockState(C(0), r), r == 3 || r == 9 ? 2 : 0) << r;
  EXPECT_TRUE(locks.ReleaseRecordLock(C(2), nullptr, 3));
  EXPECT_EQ(locks.GetRecordLockState(C(2), 9), 1);

  // Releasing with a transaction binds; only that transaction's end unbinds.
  EXPECT_TRUE(locks.ReleaseRecordLock(C(2), T(2), 9));
  EXPECT_EQ(locks.GetBoundTransaction(), T(2));
  // Record 9 was already released, so the call fails and must not hand the binding over to
  // transaction 1.
  EXPECT_FALSE(locks.ReleaseRecordLock(C(0), T(1), 9)) << "nothing held, binding kept";
  EXPECT_EQ(locks.GetBoundTransaction(), T(2));
  EXPECT_EQ(locks.AcquireReadLock(T(2), C(2), nullptr, true), lrGrantedNew) << "its own";
  EXPECT_EQ(locks.AcquireReadLock(nullptr, C(3), nullptr, true), lrConflictTransaction);
  // Ending a transaction that does not hold the binding changes nothing; only the call for
  // transaction 2 frees the table.
  locks.ReleaseTransaction(T(1));
  EXPECT_EQ(locks.GetBoundTransaction(), T(2));
  locks.ReleaseTransaction(T(2));
  EXPECT_EQ(locks.AcquireReadLock(T(3), C(3), nullptr, true), lrGrantedNew);

  // Refused, because cursors 2 and 3 still read. The record lock granted to cursor 3 below shows
  // that the refused request left no write lock behind.
  locks.AcquireWriteLock(T(3), C(4), nullptr, true);
  locks.ReleaseAllCursorLocks(C(2));
  locks.ReleaseAllCursorLocks(C(3));
  EXPECT_EQ(locks.GetReadLockState(C(0)), 0);
  EXPECT_EQ(locks.AcquireRecordLock(T(0), C(3), nullptr, true, 1), lrGrantedNew);
  locks.ReleaseAllCursorLocks(C(3));
  EXPECT_EQ(locks.GetRecordLockState(C(3), 1), 0);
}

TEST_F(TableLockTest, RecordLocksInRisingOrderAndTheNewestLetGoFirstKeepTheirOrder) {
  TnxTableLockContainer locks;
  // Each past the last: appended; the last again: its holder's, or a
  // conflict for another cursor.
  for (uint64_t r : {10, 20, 30}) EXPECT_EQ(locks.AcquireRecordLock(T(0), C(0), nullptr, true, r), lrGrantedNew);
  EXPECT_EQ(locks.AcquireRecordLock(T(0), C(2), nullptr, true, 30), lrConflictCursorRecordLockSingle);
  EXPECT_EQ(locks.AcquireRecordLock(T(0), C(0), nullptr, true, 30), lrGrantedExisting);
  // 25 lies between 20 and 30 and has to be inserted, not appended; 5 further down goes in front
  // of the whole list.
  EXPECT_EQ(locks.AcquireRecordLock(T(0), C(0), nullptr, true, 25), lrGrantedNew);
  EXPECT_EQ(locks.AcquireRecordLock(T(0), C(2), nullptr, true, 40), lrGrantedNew);
  // The newest by its holder only; then the one before it is the newest.
  EXPECT_FALSE(locks.ReleaseRecordLock(C(0), nullptr, 40));
  EXPECT_EQ(locks.GetRecordLockState(C(2), 40), 1);
  EXPECT_TRUE(locks.ReleaseRecordLock(C(2), nullptr, 40));
  EXPECT_TRUE(locks.ReleaseRecordLock(C(0), nullptr, 30));
  EXPECT_FALSE(locks.ReleaseRecordLock(C(0), nullptr, 30));
  EXPECT_EQ(locks.AcquireRecordLock(T(0), C(2), nullptr, true, 5), lrGrantedNew);
  // Taken from the middle of 5, 10, 20, 25. What remains is 5 for cursor 2, and 10 and 25 for
  // cursor 0, which the loop checks along with the released numbers.
  EXPECT_TRUE(locks.ReleaseRecordLock(C(0), nullptr, 20));
  for (uint64_t r : {5, 10, 20, 25, 30, 40})
    EXPECT_EQ(locks.GetRecordLockState(C(0), r), r == 10 || r == 25 ? 1 : r == 5 ? 2 : 0) << r;
  // Appending still asks the table's binding.
  EXPECT_TRUE(locks.ReleaseRecordLock(C(0), T(1), 25));
  EXPECT_EQ(locks.AcquireRecordLock(T(2), C(2), nullptr, true, 50), lrConflictTransaction);
  EXPECT_EQ(locks.AcquireRecordLock(T(1), C(0), nullptr, true, 50), lrGrantedNew);
}

// The inline ways of a write's own record lock: the free record is granted
// as AcquireRecordLock grants it first, anything else is left untouched for
// the long way, which then answers as before; the release takes the newest
// lock of its holder only.
TEST_F(TableLockTest, TheInlineRecordLockTakesOnlyAFreeRecordAndLetsGoOnlyTheNewest) {
  struct TCase {
    const char* Name;
    std::vector<TOp> Setup;
    TOp Request;  // a record lock
    // The answer expected from TryLockFreeRecord. False does not mean that the record is taken:
    // the short way also declines when the list has no room or the record sorts below an existing
    // lock.
    bool Free;
    TnxLockResult Expected;  // AcquireRecordLock's answer after a refusal
  };
  // Several setups lock record 5 first merely to give the list room, and opBind with transaction 0
  // then releases it without binding. Without that step the list would have no room, and the
  // refusal under a read lock would prove nothing about the read lock.
  const TCase cases[] = {
      {"no room in the list yet", {}, {opRecord, 0, 1, 10}, false, lrGrantedNew},
      {"no lock left, room kept", {{opRecord, 1, 0, 5}, {opBind, 1, 0, 5}}, {opRecord, 0, 2, 10},
       true, lrGrantedNew},
      {"past every record lock", {{opRecord, 1, 0, 10}}, {opRecord, 0, 2, 20}, true, lrGrantedNew},
      {"below a record lock", {{opRecord, 1, 0, 10}}, {opRecord, 0, 2, 5}, false, lrGrantedNew},
      {"its own newest again", {{opRecord, 1, 0, 10}}, {opRecord, 1, 0, 10}, false,
       lrGrantedExisting},
      {"another's newest", {{opRecord, 1, 0, 10}}, {opRecord, 0, 2, 10}, false,
       lrConflictCursorRecordLockSingle},
      {"under its own write lock", {{opRecord, 2, 0, 5}, {opWrite, 2, 0, 0}}, {opRecord, 2, 0, 10},
       true, lrGrantedNew},
      {"under another's write lock", {{opRecord, 2, 0, 5}, {opWrite, 2, 0, 0}},
       {opRecord, 1, 0, 10}, false, lrConflictCursorWriteLock},
      {"under a read lock", {{opRecord, 2, 0, 5}, {opBind, 2, 0, 5}, {opRead, 2, 0, 0}},
       {opRecord, 1, 0, 10}, false, lrConflictCursorReadLockSingle},
      {"bound to its transaction", {{opRecord, 1, 1, 5}, {opBind, 1, 1, 5}}, {opRecord, 0, 1, 10},
       true, lrGrantedNew},
      {"bound to another", {{opRecord, 1, 1, 5}, {opBind, 1, 1, 5}}, {opRecord, 0, 2, 10}, false,
       lrConflictTransaction},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TnxTableLockContainer locks;
    for (const TOp& op : c.Setup) ASSERT_TRUE(nxLockGranted(Apply(locks, op)));
    // The state before the attempt is kept, since a refused TryLockFreeRecord must change nothing;
    // the long way then has to answer as if the short one had never been tried.
    const int before = locks.GetRecordLockState(C(c.Request.Cursor), c.Request.RefNr);
    EXPECT_EQ(locks.TryLockFreeRecord(T(c.Request.Transaction), C(c.Request.Cursor),
                                      c.Request.RefNr),
              c.Free);
    if (c.Free) {
      EXPECT_EQ(locks.GetRecordLockState(C(c.Request.Cursor), c.Request.RefNr), 1);
      continue;
    }
    EXPECT_EQ(locks.GetRecordLockState(C(c.Request.Cursor), c.Request.RefNr), before);
    EXPECT_EQ(Apply(locks, c.Request), c.Expected);
  }
  // A full list grows on the long way only.
  TnxTableLockContainer locks;
  // The first lock takes the long way, which gives the list room. The loop then fills it by the
  // short way until that declines, so refNr ends as the first reference that did not fit. The
  // bound of 10000 turns a list that never fills into a failure instead of an endless loop.
  uint64_t refNr = 1;
  ASSERT_EQ(locks.AcquireRecordLock(T(0), C(0), nullptr, true, refNr++), lrGrantedNew);
  while (refNr < 10000 && locks.TryLockFreeRecord(T(0), C(0), refNr)) ++refNr;
  ASSERT_LT(refNr, 10000u);
  EXPECT_EQ(locks.GetRecordLockState(C(0), refNr), 0);
  EXPECT_EQ(locks.AcquireRecordLock(T(0), C(0), nullptr, true, refNr), lrGrantedNew);
  // The release: the newest of its holder, nothing else.
  EXPECT_EQ(locks.AcquireRecordLock(T(0), C(1), nullptr, true, refNr + 1), lrGrantedNew);
  // Two different refusals: refNr + 1 is the newest lock but belongs to cursor 1, while refNr
  // belongs to cursor 0 but is not the newest. Once cursor 1 has let go, the second call succeeds.
  EXPECT_FALSE(locks.TryReleaseNewestRecordLock(C(0), refNr + 1));
  EXPECT_FALSE(locks.TryReleaseNewestRecordLock(C(0), refNr));
  EXPECT_EQ(locks.GetRecordLockState(C(0), refNr), 1);
  EXPECT_TRUE(locks.TryReleaseNewestRecordLock(C(1), refNr + 1));
  EXPECT_EQ(locks.GetRecordLockState(C(1), refNr + 1), 0);
  EXPECT_TRUE(locks.TryReleaseNewestRecordLock(C(0), refNr));
  EXPECT_EQ(locks.GetRecordLockState(C(0), refNr), 0);
  EXPECT_EQ(locks.GetRecordLockState(C(0), refNr - 1), 1);
}

TEST_F(TableLockTest, ManyHoldersStaySorted) {
  // Enough cursors and records for the arrays to grow several times.
  std::vector<std::unique_ptr<TFakeCursor>> many;
  for (int i = 0; i < 200; ++i) many.push_back(std::make_unique<TFakeCursor>(Sessions[i % 4].get()));
  TnxTableLockContainer locks;
  // The fixed seed gives the same insertion order on each run with the same standard library, so a
  // failure can be repeated.
  std::mt19937 random(7);
  std::vector<int> order(many.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  std::shuffle(order.begin(), order.end(), random);
  for (int i : order) EXPECT_EQ(locks.AcquireReadLock(nullptr, *many[i], nullptr, true), lrGrantedNew);
  for (int i : order) EXPECT_EQ(locks.GetReadLockState(*many[i]), 1);
  for (size_t k = 0; k < order.size(); k += 2) EXPECT_TRUE(locks.ReleaseReadLock(*many[order[k]]));
  // The cursors at even places have released, those at odd places still read: a remaining reader
  // sees 1, a released one sees the others' locks as 2.
  for (size_t k = 0; k < order.size(); ++k)
    EXPECT_EQ(locks.GetReadLockState(*many[order[k]]), k % 2 ? 1 : 2);
  for (auto& c : many) locks.ReleaseCursorTableLocks(*c);

  std::shuffle(order.begin(), order.end(), random);
  // The 200 references run from 801 to 1000 and are shared by ten cursors, twenty each. Cursor 3
  // then drops its twenty at once, and the other 180 have to stay findable.
  for (int i : order)
    EXPECT_EQ(locks.AcquireRecordLock(nullptr, *many[i % 10], nullptr, true, 1000 - i), lrGrantedNew);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(locks.GetRecordLockState(*many[i % 10], 1000 - i), 1);
  locks.ReleaseCursorRecordLocks(*many[3]);
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(locks.GetRecordLockState(*many[3], 1000 - i), i % 10 == 3 ? 0 : 2) << i;
}

TEST_F(TableLockTest, WaitsLastTheRemainingTimeOfTheInjectedClock) {
  TManualClock clock(1000);
  nxSetEngineClock(&clock);
  TnxTableLockContainer locks;
  ASSERT_EQ(locks.AcquireWriteLock(T(3), C(3), nullptr, true), lrGrantedNew);
  // A request waits only if more than 5 ms remain: with 5 it is answered at once, with 6 it waits
  // all 6. With 0 there is no deadline, and it does not wait at all.
  struct Case {
    uint32_t deadline;  // 0: none
    int64_t waited;
  } const cases[] = {{0, 0}, {1, 0}, {5, 0}, {6, 6}, {1000, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deadline);
    nxStartOperationTimeout(c.deadline, true);
    const int64_t before = clock.SleptMs();
    TnxLockFailureReason reason;
    EXPECT_EQ(locks.AcquireReadLock(T(1), C(0), &reason, false), lrConflictCursorWriteLock);
    EXPECT_EQ(clock.SleptMs() - before, c.waited);
    // A request that waited in vain reports the holder like one that was refused at once, with the
    // two lines of session 3 at the end.
    ASSERT_EQ(reason.Count(), 5);
    EXPECT_EQ(reason[4], "User: pilot");
    EXPECT_EQ(locks.GetWaitingCount(), 0);
  }
  // A cancelled operation does not wait either.
  nxStartOperationTimeout(1000, true);
  *nxGetThreadCancelFlag() = 1;
  const int64_t before = clock.SleptMs();
  // The deadline still leaves 1000 ms, so only the cancel flag can keep the clock from moving. The
  // flag belongs to the thread and is cleared below, or later operations on it would be cancelled
  // too.
  EXPECT_EQ(locks.AcquireRecordLock(T(1), C(0), nullptr, false, 1), lrConflictCursorWriteLock);
  EXPECT_EQ(clock.SleptMs(), before);
  *nxGetThreadCancelFlag() = 0;
}

// Threads wait on a clock that moves only when the test says so.
class TableLockThreadTest : public TableLockTest {
protected:
  void SetUp() override {
    TableLockTest::SetUp();
    // The clock is a member of the fixture, so it is still alive when the inherited TearDown takes
    // it out of the engine.
    nxSetEngineClock(&Clock);
  }

  // Runs the acquisition on a thread of its own under a deadline.
  std::future<TnxLockResult> Request(std::function<TnxLockResult()> acquire,
                                     uint32_t deadline = 60000) {
    // The deadline belongs to the calling thread and so has to be set inside the new one.
    // std::launch::async is needed because a deferred call would run on the test's own thread
    // within get() and block it. The requests capture the container by reference, so it is
    // declared before their futures.
    return std::async(std::launch::async, [acquire = std::move(acquire), deadline] {
      nxStartOperationTimeout(deadline, true);
      return acquire();
    });
  }

  // The request's answer. One that does not come in real seconds is
  // stranded in the queue: the clock then runs past every deadline, so that
  // the test fails instead of hanging.
  TnxLockResult Answer(std::future<TnxLockResult>& answer) {
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "a request stranded in the queue";
      Clock.Advance(10'000'000);
    }
    return answer.get();
  }

  // The starting time lets a test tell how a request ended: if the clock still reads 50000 after
  // the answer, no deadline can have passed and a signal must have woken the waiter.
  TWaitableClock Clock{50000};
};

TEST_F(TableLockThreadTest, ARecordWaiterBehindABlockedWriteWaiterGetsItsLockOnceFree) {
  TnxTableLockContainer locks;
  // The table is bound to transaction 3, and cursor 0 reads in it.
  ASSERT_EQ(locks.AcquireRecordLock(T(3), C(3), nullptr, true, 2), lrGrantedNew);
  ASSERT_TRUE(locks.ReleaseRecordLock(C(3), T(3), 2));
  ASSERT_EQ(locks.AcquireReadLock(T(3), C(0), nullptr, true), lrGrantedNew);

  // Blocked by the binding for as long as transaction 3 lasts.
  auto writer = Request([&] { return locks.AcquireWriteLock(T(2), C(2), nullptr, false); });
  // Waiting for the first request to be queued before the second is started fixes the order of the
  // queue; otherwise either thread could come first.
  Clock.AwaitWaiters(1);
  // Blocked by the read lock only.
  auto recorder = Request([&] { return locks.AcquireRecordLock(T(3), C(3), nullptr, false, 9); });
  Clock.AwaitWaiters(2);
  EXPECT_EQ(locks.GetWaitingCount(), 2);

  ASSERT_TRUE(locks.ReleaseReadLock(C(0)));  // wakes the writer, which passes it on
  EXPECT_EQ(Answer(recorder), lrGrantedNew);
  EXPECT_EQ(Clock.NowMs(), 50000) << "woken, not timed out";
  // The writer was woken but is still kept out by the binding, so it has to go back to waiting and
  // not leave with a refusal.
  EXPECT_EQ(locks.GetWaitingCount(), 1);

  // The writer needs both obstacles gone: cursor 3's lock on record 9 and the binding to
  // transaction 3. Releasing the record locks this way passes no transaction.
  locks.ReleaseCursorRecordLocks(C(3));
  locks.ReleaseTransaction(T(3));
  EXPECT_EQ(Answer(writer), lrGrantedNew);
  EXPECT_EQ(locks.GetWriteLockState(C(2)), 1);
  EXPECT_EQ(locks.GetWaitingCount(), 0);
}

TEST_F(TableLockThreadTest, AWaiterOutOfTimeLeavesAndTheOthersAreGrantedOnRelease) {
  TnxTableLockContainer locks;
  ASSERT_EQ(locks.AcquireWriteLock(T(1), C(0), nullptr, true), lrGrantedNew);
  TnxLockFailureReason reason;
  // The deadline of 1000 ms applies to this request only; the two behind it keep the default of
  // 60000 and must still be waiting when this one gives up.
  auto first = Request([&] { return locks.AcquireRecordLock(T(2), C(2), &reason, false, 1); }, 1000);
  Clock.AwaitWaiters(1);
  auto second = Request([&] { return locks.AcquireReadLock(T(3), C(3), nullptr, false); });
  Clock.AwaitWaiters(2);
  auto third = Request([&] { return locks.AcquireReadLock(T(0), C(4), nullptr, false); });
  Clock.AwaitWaiters(3);

  // The head runs out of time, exactly at its deadline: it leaves with its
  // report, the others wait on.
  Clock.Advance(999);
  // The request started at 50000, so its deadline is 51000. The first advance stops at 50999 and
  // this one reaches it exactly.
  Clock.Advance(1);
  EXPECT_EQ(Answer(first), lrConflictCursorWriteLock);
  // The other thread fills reason; it may be read here only because Answer has already collected
  // the future's result.
  ASSERT_EQ(reason.Count(), 5);
  EXPECT_EQ(reason[3], "Session: S1");
  EXPECT_EQ(locks.GetWaitingCount(), 2);

  // One release lets both readers in, one after the other.
  ASSERT_TRUE(locks.ReleaseWriteLock(C(0)));
  EXPECT_EQ(Answer(second), lrGrantedNew);
  EXPECT_EQ(Answer(third), lrGrantedNew);
  EXPECT_EQ(locks.GetReadLockState(C(4)), 1);
  EXPECT_EQ(locks.GetWaitingCount(), 0);
  EXPECT_EQ(Clock.NowMs(), 51000);
}

TEST_F(TableLockThreadTest, ARequestThatGivesUpWakesTheOneBehindIt) {
  TnxTableLockContainer locks;
  // Bound to transaction 1; cursor 6 reads in it.
  ASSERT_EQ(locks.AcquireRecordLock(T(1), C(0), nullptr, true, 2), lrGrantedNew);
  ASSERT_TRUE(locks.ReleaseRecordLock(C(0), T(1), 2));
  // Cursor 6 shares session 2 with cursor 2, the writer below. Its read lock is the obstacle that
  // the writer meets once the binding is gone.
  ASSERT_EQ(locks.AcquireReadLock(T(1), C(6), nullptr, true), lrGrantedNew);

  TnxLockFailureReason reason;
  // The binding to transaction 1 belongs to another session and is met first, so the writer queues
  // here, although cursor 6's read lock alone would refuse it at once.
  auto writer = Request([&] { return locks.AcquireWriteLock(T(2), C(2), &reason, false); });
  Clock.AwaitWaiters(1);
  auto reader = Request([&] { return locks.AcquireReadLock(T(3), C(3), nullptr, false); });
  Clock.AwaitWaiters(2);

  // Unbound, the writer finds its own session's read lock in the way and
  // leaves at once; the reader behind it must hear of the change.
  locks.ReleaseTransaction(T(1));
  EXPECT_EQ(Answer(writer), lrConflictCursorReadLockSingle);
  EXPECT_TRUE(reason.IsSameSession);
  // The reader was kept out by the binding alone and may share the table with cursor 6. If the
  // leaving writer did not pass the signal on, it would sleep until its deadline.
  EXPECT_EQ(Answer(reader), lrGrantedNew);
  EXPECT_EQ(Clock.NowMs(), 50000);
  EXPECT_EQ(locks.GetWaitingCount(), 0);
}

// Random work of eight threads, one cursor and session each: a thread holds
// one lock at a time (and a binding only for a moment), so every wait ends
// with a grant; while it holds a lock, no conflicting one is held.
TEST_F(TableLockTest, EightThreadsTakeAndReleaseAllKindsConsistently) {
  // The seed is new on each run and appears in the trace of a failure; NX_SEED repeats the same
  // random choices, though not the same interleaving of the threads. NX_LONG raises the steps per
  // thread from 1500 to 100000.
  uint64_t seed = std::random_device()();
  if (const char* s = std::getenv("NX_SEED")) seed = std::strtoull(s, nullptr, 10);
  const int steps = std::getenv("NX_LONG") ? 100000 : 1500;
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));

  constexpr int kThreads = 8;
  // With only four records for eight threads, requests for the same record meet often.
  constexpr uint64_t kRecords = 4;
  std::vector<std::unique_ptr<TFakeSession>> sessions;
  std::vector<std::unique_ptr<TFakeCursor>> cursors;
  std::vector<std::unique_ptr<TFakeTransaction>> transactions;
  for (int i = 0; i < kThreads; ++i) {
    sessions.push_back(std::make_unique<TFakeSession>("T" + std::to_string(i)));
    cursors.push_back(std::make_unique<TFakeCursor>(sessions.back().get()));
    transactions.push_back(std::make_unique<TFakeTransaction>(*Manager, sessions.back().get()));
  }

  TnxTableLockContainer locks;
  // These counters are the test's own account of who holds what, kept apart from the container so
  // that a wrong grant shows as a contradiction between them.
  std::atomic<int> readers{0}, writers{0}, recordHolders{0};
  std::atomic<int> byRecord[kRecords] = {};
  std::mutex failuresLock;
  std::vector<std::string> failures;
  // Failures are collected here and reported after the join on the main thread, where the trace
  // with the seed is in force. Ten are enough, since one fault can repeat at each step.
  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(failuresLock);
    if (failures.size() < 10) failures.push_back(what);
  };

  auto work = [&](int id) {
    // Waits end by a signal long before this; a stranded waiter shows as a
    // refusal.
    nxStartOperationTimeout(120000, true);
    // Adding the id gives each thread its own sequence, while the whole run still depends on the
    // one seed.
    std::mt19937_64 random(seed + id);
    TFakeCursor& cursor = *cursors[id];
    TnxBaseTransaction* transaction = transactions[id].get();
    for (int step = 0; step < steps; ++step) {
      // Kinds 2 and 3 both mean a record lock, so about half of the requests are for records.
      const int kind = static_cast<int>(random() % 4);
      const bool noWait = random() % 8 == 0;
      const uint64_t ref = random() % kRecords;
      TnxLockFailureReason reason;
      TnxLockResult result;
      if (kind == 0) {
        result = locks.AcquireReadLock(transaction, cursor, &reason, noWait);
      } else if (kind == 1) {
        result = locks.AcquireWriteLock(transaction, cursor, &reason, noWait);
      } else {
        result = locks.AcquireRecordLock(transaction, cursor, &reason, noWait, ref);
      }
      if (!nxLockGranted(result)) {
        // A request that may wait has to be granted in the end, because holders let go soon. One
        // that may not wait can be refused, but then by another session, as each thread has a
        // session of its own; its report has at least three lines.
        if (!noWait) fail("a waiting request was refused: " + std::string(nxLockResultName(result)));
        else if (reason.Count() < 3 || reason.IsSameSession) fail("a report without its session");
        continue;
      }
      // The thread released everything at the end of the previous step, so a result of
      // lrGrantedExisting would mean that a lock had been left behind.
      if (result != lrGrantedNew) fail("a lock granted twice");
      // Counted first, then the others checked: a conflicting holder has
      // uncounted itself before it released.
      if (kind == 0) {
        ++readers;
        if (writers || recordHolders) fail("a read lock beside a write or record lock");
        if (locks.GetReadLockState(cursor) != 1) fail("read lock state");
      } else if (kind == 1) {
        ++writers;
        if (writers != 1 || readers || recordHolders) fail("a write lock beside another lock");
        if (locks.GetWriteLockState(cursor) != 1) fail("write lock state");
      } else {
        ++recordHolders;
        if (++byRecord[ref] != 1 || readers || writers) fail("a record lock beside a conflict");
        if (locks.GetRecordLockState(cursor, ref) != 1) fail("record lock state");
      }
      // Offers the processor to the other threads while the lock is held, which makes overlapping
      // requests more likely.
      std::this_thread::yield();
      if (kind == 0) {
        --readers;
        if (!locks.ReleaseReadLock(cursor)) fail("read lock lost");
      } else if (kind == 1) {
        --writers;
        // The lock has a single level here, so both ways of releasing it have to leave the same
        // state.
        if (random() % 2) {
          if (!locks.ReleaseWriteLock(cursor)) fail("write lock lost");
        } else {
          locks.ReleaseAllCursorLocks(cursor);
        }
      } else {
        --byRecord[ref];
        --recordHolders;
        // Now and then the record was changed: the table is bound to the
        // transaction for a moment.
        const bool changed = random() % 4 == 0;
        if (!locks.ReleaseRecordLock(cursor, changed ? transaction : nullptr, ref))
          fail("record lock lost");
        // The binding outlasts the record lock and has to be ended here; otherwise the other
        // threads would be kept out until their deadlines and count as refused.
        if (changed) locks.ReleaseTransaction(transaction);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(work, i);
  for (auto& t : threads) t.join();

  // All threads have been joined, so the list is read without its mutex.
  for (const std::string& f : failures) ADD_FAILURE() << f;
  EXPECT_EQ(locks.GetWaitingCount(), 0);
  EXPECT_EQ(locks.GetBoundTransaction(), nullptr);
  // Nothing may remain once all threads are done: no waiter, no binding and no lock of any kind
  // for any cursor.
  for (auto& c : cursors) {
    EXPECT_EQ(locks.GetReadLockState(*c), 0);
    EXPECT_EQ(locks.GetWriteLockState(*c), 0);
    for (uint64_t r = 0; r < kRecords; ++r) EXPECT_EQ(locks.GetRecordLockState(*c, r), 0);
  }
}

}  // namespace
}  // namespace nx
