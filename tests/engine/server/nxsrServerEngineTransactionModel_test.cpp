// Transactions through the engine API, checked against a model: sessions
// on threads of their own, each with two databases on one folder, take
// seeded turns at starting, nesting, writing, locking, reading, committing
// (some commits failing on the disk), rolling back and closing with a
// transaction open. Every answer and, after every step, what the acting
// database sees of each table it may look at are the model's.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "../../platform/TempFolder.h"
#include "ServerSessionSupport.h"
#include "ServerTestSupport.h"
#include "nxllBdeStrings.h"
#include "nxsrFileSystem.h"
#include "nxsrFileSystemDoubles.h"
#include "nxsrServerEngine.h"
#include "UnitEnvironment.h"

namespace nx::test {
namespace {

const auto* const kServerEngineTransactionModelEnvironment = nxtest::AddUnitEnvironment<TServerEnvironment>(__FILE__);

constexpr int kTables = 2;
constexpr int kSessions = 3;
constexpr int kDatabases = 2;  // per session
constexpr int32_t kIds = 24;

using TRows = std::map<int32_t, int32_t>;  // Id -> Val

std::string TableName(int t) { return "Items" + std::to_string(t); }

// Id (unique "ById") and Val ("ByVal", duplicates allowed).
std::unique_ptr<TnxServerDataDict> ItemsDictionary() {
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& fields = d->FieldsDescriptor();
  fields.AddField("Id", "", nxtInt32, 0, 0, false);
  fields.AddField("Val", "", nxtInt32, 0, 0, false);
  auto& indices = d->EnsureIndicesDescriptor();
  AddFieldIndex(indices, "ById", nxIndexUnique, 0);
  AddFieldIndex(indices, "ByVal", nxIndexDuplicates, 1);
  d->CheckValid(true);
  return d;
}

std::vector<uint8_t> Row(TnxAbstractCursor& cursor, int32_t id, std::optional<int32_t> val) {
  TnxFieldsDescriptor& f = cursor.GetTableDescriptor()->FieldsDescriptor();
  std::vector<uint8_t> r(size_t(f.GetRecordLength()));
  f.InitRecord(r.data());
  f.SetFieldValue(r.data(), 0, Variant(id));
  if (val) f.SetFieldValue(r.data(), 1, Variant(*val));
  return r;
}

std::pair<int32_t, int32_t> IdVal(TnxAbstractCursor& cursor, const std::vector<uint8_t>& r) {
  TnxFieldsDescriptor& f = cursor.GetTableDescriptor()->FieldsDescriptor();
  Variant id, val;
  f.GetFieldValue(r.data(), 0, id);
  f.GetFieldValue(r.data(), 1, val);
  return {id.AsInteger(), val.AsInteger()};
}

// Every record in the order of Index, and the code that ended the walk.
TRows Scan(TnxAbstractCursor& cursor, const char* index, TnxResult& last,
           std::vector<int32_t>* order = nullptr) {
  TRows rows;
  last = cursor.SwitchToIndex(index, 0, false);
  if (last == 0) last = cursor.SetToBegin();
  std::vector<uint8_t> r = Row(cursor, 0, 0);
  while (last == 0 && (last = cursor.RecordGetNext(nxltNoLock, r.data())) == 0) {
    const auto [id, val] = IdVal(cursor, r);
    rows[id] = val;
    if (order) order->push_back(val);
  }
  if (last == DBIERR_EOF) last = 0;
  if (last == 0) last = cursor.SwitchToIndex("ById", 0, false);
  return rows;
}

std::string Describe(const TRows& rows) {
  std::ostringstream s;
  for (const auto& [id, val] : rows) s << id << "=" << val << " ";
  return s.str();
}

// What one database's transaction has done, as the model sees it.
struct TModelTransaction {
  bool FailSafe = false;
  bool Snapshot = false;
  int32_t Depth = 0;
  // The tables it reached (its locks, or its snapshot's view): the level
  // that first reached each, and what it sees there.
  std::map<int, int32_t> ReachedAt;
  std::map<int, TRows> View;
  // The view at the start of each nested level, for its rollback.
  std::vector<std::map<int, TRows>> Saved;
  std::vector<std::map<int, int32_t>> SavedReached;
  // A snapshot's view of each table, from its first read on: the
  // transaction's, which a nested rollback keeps.
  std::map<int, TRows> SnapshotView;
  // A write went through in a level not rolled back.
  bool Changed = false;
  std::vector<bool> SavedChanged;
};

struct TDatabase {
  TnxServerDatabase* Db = nullptr;
  TnxAbstractCursor* Cursors[kTables] = {};
  std::optional<TModelTransaction> Tx;
};

struct TSession {
  TnxAbstractSession* Session = nullptr;
  TDatabase Databases[kDatabases];
};

class TTransactionModel {
public:
  TTransactionModel(uint64_t seed, int steps) : FSeed(seed), FSteps(steps), FFs(FPosix) {
    nxSetFileSystem(&FFs);
    Engine = nxCreateComponent<TnxServerEngine>();
    Engine->SetMaxRAM(16);
    Engine->SetTempStoreSize(0);
    Engine->ChangeState(nxssStarted);
    for (TSession& s : FSessions) OpenSession(s);
    auto d = ItemsDictionary();
    for (int t = 0; t < kTables; ++t)
      EXPECT_EQ(FSessions[0].Databases[0].Db->TableCreate(false, TableName(t), "", *d, 0, false),
                0);
  }
  ~TTransactionModel() {
    Engine->ChangeState(nxssInactive);
    Engine.reset();
    nxSetFileSystem(nullptr);
  }

  // The sessions take turns, each on its own thread, as the seed picks.
  void Run() {
    std::vector<std::thread> threads;
    for (int s = 0; s < kSessions; ++s)
      threads.emplace_back([this, s] {
        std::mt19937_64 random(FSeed * 31 + uint64_t(s));
        for (;;) {
          std::unique_lock lock(FTurnMutex);
          FTurnChanged.wait(lock, [&] { return FTurn == s || FDone; });
          if (FDone) return;
          lock.unlock();
          Step(s, random);
          lock.lock();
          FTurn = -1;
          FTurnChanged.notify_all();
        }
      });
    std::mt19937_64 random(FSeed);
    for (int i = 0; i < FSteps && !::testing::Test::HasFailure(); ++i) {
      std::unique_lock lock(FTurnMutex);
      FStep = i;
      FTurn = int(random() % kSessions);
      FTurnChanged.notify_all();
      FTurnChanged.wait(lock, [&] { return FTurn == -1; });
    }
    {
      std::lock_guard lock(FTurnMutex);
      FDone = true;
    }
    FTurnChanged.notify_all();
    for (auto& t : threads) t.join();
    if (!::testing::Test::HasFailure()) CheckAtTheEnd();
  }

  TnxComponentPtr<TnxServerEngine> Engine;

private:
  // ---------------------------------------------------------------- objects

  void OpenDatabase(TSession& s, TDatabase& d) {
    d = TDatabase{};
    EXPECT_EQ(TServerWorld::Open(s.Session, d.Db, FTemp.Path), 0);
  }
  void OpenSession(TSession& s) {
    EXPECT_EQ(Engine->SessionOpen(s.Session, "user", "pw", "model", 0), 0);
    for (TDatabase& d : s.Databases) OpenDatabase(s, d);
  }
  TnxAbstractCursor& Cursor(TDatabase& d, int t) {
    if (!d.Cursors[t]) {
      EXPECT_EQ(d.Db->TableOpen(d.Cursors[t], TableName(t), "", nxomReadWrite, nxsmShared, 0,
                                false),
                0);
      if (d.Cursors[t]) {
        EXPECT_EQ(d.Cursors[t]->SwitchToIndex("ById", 0, false), 0);
      }
    }
    return *d.Cursors[t];
  }
  void FreeCursors(TDatabase& d) {
    for (auto*& c : d.Cursors) {
      if (c) nxFreeServerObject(c);
      c = nullptr;
    }
  }

  // ------------------------------------------------------------------ model

  // The database whose transaction reached table T, if any.
  TDatabase* Holder(int t) {
    for (TSession& s : FSessions)
      for (TDatabase& d : s.Databases)
        if (d.Tx && d.Tx->ReachedAt.count(t)) return &d;
    return nullptr;
  }
  int SessionOf(const TDatabase* d) {
    for (int s = 0; s < kSessions; ++s)
      for (const TDatabase& db : FSessions[s].Databases)
        if (&db == d) return s;
    return -1;
  }
  // What D sees of T; inside a transaction it reaches T first.
  TRows& Seen(TDatabase& d, int t) {
    if (!d.Tx) return FCommitted[t];
    if (!d.Tx->ReachedAt.count(t)) {
      d.Tx->ReachedAt[t] = d.Tx->Depth;
      d.Tx->View[t] = FCommitted[t];
    }
    if (d.Tx->Snapshot) return d.Tx->SnapshotView.emplace(t, FCommitted[t]).first->second;
    return d.Tx->View[t];
  }
  void EndTransaction(TDatabase& d, bool committed) {
    if (committed)
      for (auto& [t, rows] : d.Tx->View) FCommitted[t] = rows;
    d.Tx.reset();
  }

  // ------------------------------------------------------------------- steps

  void Step(int s, std::mt19937_64& random) {
    SCOPED_TRACE("NX_SEED=" + std::to_string(FSeed) + " step " + std::to_string(FStep) +
                 " session " + std::to_string(s));
    auto pick = [&](uint64_t n) { return int(random() % n); };
    const int di = pick(kDatabases);
    TDatabase& d = FSessions[s].Databases[di];
    int t = pick(kTables);
    // The other table when another database holds this one.
    if (Holder(t) && Holder(t) != &d) t = (t + 1) % kTables;
    TDatabase* holder = Holder(t);
    const bool free = !holder || holder == &d;
    const int action = pick(100);
    FAction.clear();
    if (action < 7) {
      StartTransaction(d, pick(2) == 0, pick(6) == 0);
    } else if (action < 18) {
      if (pick(2) == 0)
        FailCommit(d);
      else
        Commit(d);
    } else if (action < 24) {
      Rollback(d);
    } else if (action < 26) {
      FAction = "close database";
      FreeCursors(d);
      nxFreeServerObject(d.Db);
      d.Tx.reset();
      OpenDatabase(FSessions[s], d);
    } else if (action < 27) {
      FAction = "close session";
      nxFreeServerObject(FSessions[s].Session);
      for (TDatabase& db : FSessions[s].Databases) db.Tx.reset();
      OpenSession(FSessions[s]);
    } else if (!free) {
      // Only a write of the holder's own session answers without waiting.
      // Outside a transaction the committed records are read at once.
      if (!d.Tx) {
        if (pick(2) == 0) Read(d, t, int32_t(pick(kIds)));
      } else if (pick(2) == 0) {
        if (pick(2) == 0)
          Commit(d);
        else
          Rollback(d);
      } else if (SessionOf(holder) == s && !holder->Tx->Snapshot &&
                 !(d.Tx && d.Tx->Snapshot)) {
        FAction = "insert beside the own session's lock";
        auto r = Row(Cursor(d, t), kIds + 1, 0);
        EXPECT_EQ(Cursor(d, t).RecordInsert(nxltNoLock, r.data()), DBIERR_SESSIONLOCKCONFLICT);
      }
    } else if (d.Tx && d.Tx->Snapshot) {
      Read(d, t, int32_t(pick(kIds)));
    } else if (action < 45) {
      Insert(d, t, int32_t(pick(kIds)), int32_t(pick(5)));
    } else if (action < 65) {
      Modify(d, t, random);
    } else if (action < 75) {
      Delete(d, t, random);
    } else if (action < 85) {
      LockAndRelease(d, t, random);
    } else {
      Read(d, t, int32_t(pick(kIds)));
    }
    if (!::testing::Test::HasFailure()) CheckView(d);
    // NX_TRACE=1 prints the run, a step a line, to follow a failure back.
    if (std::getenv("NX_TRACE"))
      std::printf("%d: session %d database %d table %d depth %d%s: %s\n", FStep, s, di, t,
                  d.Tx ? d.Tx->Depth : -1, d.Tx && d.Tx->Snapshot ? " snapshot" : "",
                  FAction.c_str());
  }

  void StartTransaction(TDatabase& d, bool failSafe, bool snapshot) {
    FAction = "start";
    if (d.Tx) {
      ASSERT_EQ(d.Db->TransactionStart(failSafe, false), 0);
      ++d.Tx->Depth;
      d.Tx->Saved.push_back(d.Tx->View);
      d.Tx->SavedReached.push_back(d.Tx->ReachedAt);
      d.Tx->SavedChanged.push_back(d.Tx->Changed);
      return;
    }
    ASSERT_EQ(d.Db->TransactionStart(failSafe, snapshot), 0);
    d.Tx.emplace();
    d.Tx->FailSafe = failSafe;
    d.Tx->Snapshot = snapshot;
  }

  // Commit or rollback of D's innermost level, as the engine answers it.
  void EndLevel(TDatabase& d, bool commit) {
    FAction = commit ? "commit" : "rollback";
    const auto call = [&] {
      return commit ? d.Db->TransactionCommit() : d.Db->TransactionRollback();
    };
    if (!d.Tx) {
      EXPECT_EQ(call(), DBIERR_NOACTIVETRAN);
      return;
    }
    ASSERT_EQ(call(), 0);
    if (d.Tx->Depth == 0) return EndTransaction(d, commit);
    TModelTransaction& tx = *d.Tx;
    --tx.Depth;
    if (commit) {
      // The nested level's tables are the parent's now.
      for (auto& [table, level] : tx.ReachedAt) level = std::min(level, tx.Depth);
    } else {
      tx.View = std::move(tx.Saved.back());
      tx.ReachedAt = std::move(tx.SavedReached.back());
      tx.Changed = tx.SavedChanged.back();
    }
    tx.Saved.pop_back();
    tx.SavedReached.pop_back();
    tx.SavedChanged.pop_back();
  }
  void Commit(TDatabase& d) { EndLevel(d, true); }
  void Rollback(TDatabase& d) { EndLevel(d, false); }

  // A journaled commit whose first table write fails: nothing of it
  // stays; its tables refuse reads until they open again, which applies
  // the kept journal.
  void FailCommit(TDatabase& d) {
    if (!d.Tx || d.Tx->Depth != 0 || !d.Tx->FailSafe || !d.Tx->Changed) return Commit(d);
    FAction = "failing commit";
    TnxFsFault fault;
    fault.Call = TnxFsCall::Write;
    fault.PathPart = "/Items";
    FFs.AddFault(fault);
    const TnxResult code = d.Db->TransactionCommit();
    FFs.ClearFaults();
    EXPECT_EQ(code, DBIERR_WRITEERR);
    int32_t level = 0;
    EXPECT_EQ(d.Db->GetTransactionLevel(level), DBIERR_NOACTIVETRAN);
    EndTransaction(d, false);
    for (TSession& s : FSessions)
      for (TDatabase& db : s.Databases) FreeCursors(db);
    EXPECT_EQ(Engine->CloseInactiveTables(), 0);
  }

  void Insert(TDatabase& d, int t, int32_t id, int32_t val) {
    FAction = "insert " + std::to_string(id);
    TnxAbstractCursor& c = Cursor(d, t);
    TRows& rows = Seen(d, t);
    auto r = Row(c, id, val);
    const bool exists = rows.count(id) != 0;
    ASSERT_EQ(c.RecordInsert(nxltNoLock, r.data()), exists ? DBIERR_KEYVIOL : 0);
    if (!exists) {
      rows[id] = val;
      if (d.Tx) d.Tx->Changed = true;
    }
  }

  // The cursor on a record D sees, picked at random; nullopt when none.
  std::optional<int32_t> Position(TDatabase& d, int t, std::mt19937_64& random) {
    TRows& rows = Seen(d, t);
    if (rows.empty()) return std::nullopt;
    auto it = std::next(rows.begin(), long(random() % rows.size()));
    TnxAbstractCursor& c = Cursor(d, t);
    auto key = Row(c, it->first, std::nullopt);
    auto r = Row(c, 0, 0);
    EXPECT_EQ(c.RecordGetForKey(1, 0, false, key.data(), r.data(), true, true), 0);
    EXPECT_EQ(IdVal(c, r), std::make_pair(it->first, it->second));
    return it->first;
  }

  void Modify(TDatabase& d, int t, std::mt19937_64& random) {
    const std::optional<int32_t> id = Position(d, t, random);
    if (!id) return Insert(d, t, int32_t(random() % kIds), 1);
    const bool lockFirst = random() % 2 == 0;
    const bool releaseLock = random() % 2 == 0;
    const int32_t val = int32_t(random() % 5);
    FAction = "modify " + std::to_string(*id) + (lockFirst ? " locked" : "") +
              (releaseLock ? " releasing" : "");
    TnxAbstractCursor& c = Cursor(d, t);
    auto r = Row(c, *id, val);
    if (lockFirst) {
      auto read = Row(c, 0, 0);
      ASSERT_EQ(c.RecordGet(nxltWriteLock, read.data()), 0);
    }
    ASSERT_EQ(c.RecordModify(r.data(), releaseLock), 0);
    if (lockFirst && !releaseLock) {
      ASSERT_EQ(c.RecordRelLock(false), 0);
    }
    Seen(d, t)[*id] = val;
    if (d.Tx) d.Tx->Changed = true;
  }

  void Delete(TDatabase& d, int t, std::mt19937_64& random) {
    const std::optional<int32_t> id = Position(d, t, random);
    if (!id) return;
    FAction = "delete " + std::to_string(*id);
    ASSERT_EQ(Cursor(d, t).RecordDelete(nullptr), 0);
    Seen(d, t).erase(*id);
    if (d.Tx) d.Tx->Changed = true;
  }

  void LockAndRelease(TDatabase& d, int t, std::mt19937_64& random) {
    const std::optional<int32_t> id = Position(d, t, random);
    if (!id) return;
    FAction = "lock " + std::to_string(*id);
    TnxAbstractCursor& c = Cursor(d, t);
    auto r = Row(c, 0, 0);
    ASSERT_EQ(c.RecordGet(nxltWriteLock, r.data()), 0);
    bool locked = false;
    ASSERT_EQ(c.RecordIsLocked(nxltWriteLock, locked), 0);
    EXPECT_TRUE(locked);
    ASSERT_EQ(c.RecordRelLock(random() % 2 == 0), 0);
  }

  void Read(TDatabase& d, int t, int32_t id) {
    FAction = "read " + std::to_string(id);
    TnxAbstractCursor& c = Cursor(d, t);
    const TRows& rows = Seen(d, t);
    auto key = Row(c, id, std::nullopt);
    auto r = Row(c, 0, 0);
    const TnxResult code = c.RecordGetForKey(1, 0, false, key.data(), r.data(), true, true);
    if (rows.count(id)) {
      ASSERT_EQ(code, 0);
      EXPECT_EQ(IdVal(c, r).second, rows.at(id));
    } else {
      EXPECT_EQ(code, DBIERR_RECNOTFOUND);
    }
  }

  // What D sees of every table it may read without waiting.
  void CheckView(TDatabase& d) {
    SCOPED_TRACE("after " + FAction);
    for (int t = 0; t < kTables; ++t) {
      TDatabase* holder = Holder(t);
      if (holder && holder != &d && d.Tx) continue;
      if (d.Tx && d.Tx->Snapshot && !d.Tx->SnapshotView.count(t)) continue;
      const TRows& expected = Seen(d, t);
      TnxResult last = 0;
      const TRows rows = Scan(Cursor(d, t), "ById", last);
      ASSERT_EQ(last, 0) << TableName(t);
      ASSERT_EQ(Describe(rows), Describe(expected)) << TableName(t);
    }
  }

  // Nothing left open: every table opens again, both indexes agree with
  // what was committed.
  void CheckAtTheEnd() {
    for (TSession& s : FSessions) nxFreeServerObject(s.Session);
    EXPECT_EQ(Engine->CloseInactiveTables(), 0);
    TSession s;
    OpenSession(s);
    TDatabase& d = s.Databases[0];
    for (int t = 0; t < kTables; ++t) {
      SCOPED_TRACE(TableName(t));
      TnxResult last = 0;
      EXPECT_EQ(Describe(Scan(Cursor(d, t), "ById", last)), Describe(FCommitted[t]));
      EXPECT_EQ(last, 0);
      std::vector<int32_t> vals;
      EXPECT_EQ(Describe(Scan(Cursor(d, t), "ByVal", last, &vals)), Describe(FCommitted[t]));
      EXPECT_EQ(last, 0);
      EXPECT_TRUE(std::is_sorted(vals.begin(), vals.end()));
      uint32_t count = 0;
      EXPECT_EQ(Cursor(d, t).GetRecordCount(count, false), 0);
      EXPECT_EQ(count, FCommitted[t].size());
    }
    nxFreeServerObject(s.Session);
  }

  const uint64_t FSeed;
  const int FSteps;
  nxtest::TTempFolder FTemp;
  TnxPosixFileSystem FPosix;
  TnxFaultFileSystem FFs;
  TSession FSessions[kSessions];
  TRows FCommitted[kTables];
  std::string FAction;
  int FStep = 0;
  std::mutex FTurnMutex;
  std::condition_variable FTurnChanged;
  int FTurn = -1;
  bool FDone = false;
};

TEST(ServerTransactionModel, SessionsOnThreadsAgreeWithTheModel) {
  const bool longRun = std::getenv("NX_LONG") != nullptr;
  std::vector<uint64_t> seeds;
  if (const char* env = std::getenv("NX_SEED"))
    seeds.push_back(std::strtoull(env, nullptr, 10));
  else
    for (uint64_t s = 1; s <= (longRun ? 24u : 3u); ++s) seeds.push_back(s);
  for (const uint64_t seed : seeds) {
    SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
    TTransactionModel model(seed, longRun ? 3000 : 600);
    model.Run();
    if (::testing::Test::HasFailure()) break;
  }
}

// A transaction released a changed record's lock (which binds the table to
// it) and rolled back; a second transaction of the session started in
// another database (taking the freed transaction's place in memory); a
// third on the first database locks a record of the table.
TEST(ServerTransactionModel, ARolledBackTransactionLeavesItsTableFree) {
  TServerWorld world;
  TnxAbstractSession* session = world.Session();
  TnxServerDatabase* first = nullptr;
  TnxServerDatabase* second = nullptr;
  ASSERT_EQ(TServerWorld::Open(session, first, world.Temp.Path), 0);
  ASSERT_EQ(TServerWorld::Open(session, second, world.Temp.Path), 0);
  auto d = ItemsDictionary();
  ASSERT_EQ(first->TableCreate(false, "Items0", "", *d, 0, false), 0);
  TnxAbstractCursor* cursor = nullptr;
  ASSERT_EQ(first->TableOpen(cursor, "Items0", "", nxomReadWrite, nxsmShared, 0, false), 0);
  for (int32_t id = 1; id <= 3; ++id) {
    auto r = Row(*cursor, id, id);
    ASSERT_EQ(cursor->RecordInsert(nxltNoLock, r.data()), 0);
  }
  auto r = Row(*cursor, 0, 0);
  ASSERT_EQ(cursor->SetToBegin(), 0);
  ASSERT_EQ(first->TransactionStart(false, false), 0);
  ASSERT_EQ(cursor->RecordGetNext(nxltNoLock, r.data()), 0);
  ASSERT_EQ(cursor->RecordGet(nxltWriteLock, r.data()), 0);
  auto changed = Row(*cursor, IdVal(*cursor, r).first, 42);
  ASSERT_EQ(cursor->RecordModify(changed.data(), true), 0);
  ASSERT_EQ(first->TransactionRollback(), 0);

  ASSERT_EQ(second->TransactionStart(false, false), 0);
  ASSERT_EQ(first->TransactionStart(false, false), 0);
  EXPECT_EQ(cursor->RecordGet(nxltWriteLock, r.data()), 0);
  EXPECT_EQ(IdVal(*cursor, r).second, 1);
  EXPECT_EQ(cursor->RecordRelLock(false), 0);
  EXPECT_EQ(first->TransactionCommit(), 0);
  EXPECT_EQ(second->TransactionCommit(), 0);
  nxFreeServerObject(session);
}

}  // namespace
}  // namespace nx::test
