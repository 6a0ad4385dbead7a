#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SqlStatementSupport.h"
#include "engine/storage/ChildProcess.h"
#include "nxsrFileSystem.h"
#include "nxsrFileSystemDoubles.h"
#include "platform/TempFolder.h"

namespace nx::test {
namespace {

using TRows = std::vector<std::string>;

// Explicit transactions across statements of one connection.
class nxsqlStatementTransactionTest : public TSqlEngineWorld {
protected:
  TnxSqlDatabaseProxy& Proxy() {
    return nxGetSqlDatabaseProxy(*Db, TnxSqlEngine::kLocale, dmPersistant);
  }
  TnxResult Run(std::u16string_view text) {
    TnxAbstractStatement* statement = Prepared(text);
    if (!statement) return -1;
    const TnxResult code = Execute(statement);
    nxFreeServerObject(statement);
    return code;
  }
  std::string LastMessage() { return Bytes(Reply).substr(4); }
};

TEST_F(nxsqlStatementTransactionTest, RollbackUndoesARowWrittenInTheTransaction) {
  ASSERT_EQ(Run(u"START TRANSACTION"), 0);
  Fill({{1, 1, "ann"}});
  EXPECT_EQ(Query(u"SELECT Name FROM People"), (TRows{"ann"}));
  ASSERT_EQ(Run(u"ROLLBACK"), 0);
  EXPECT_EQ(Query(u"SELECT Name FROM People"), TRows{});
  EXPECT_FALSE(Proxy().InExplicitTransaction());
}

TEST_F(nxsqlStatementTransactionTest, ASnapshotTransactionReadsAndCommits) {
  Fill({{1, 1, "ann"}});
  ASSERT_EQ(Run(u"START TRANSACTION SNAPSHOT"), 0);
  EXPECT_EQ(Query(u"SELECT Name FROM People"), (TRows{"ann"}));
  EXPECT_EQ(Run(u"COMMIT"), 0);
}

TEST_F(nxsqlStatementTransactionTest, AFailingStatementEndsTheExplicitTransaction) {
  ASSERT_EQ(Run(u"START TRANSACTION"), 0);
  EXPECT_NE(Run(u"START TRANSACTION"), 0);
  EXPECT_NE(LastMessage().find("nested transactions are not supported"), std::string::npos);
  // Refusing a nested start is not the statement failing in the user's
  // transaction: it stays.
  EXPECT_TRUE(Proxy().InExplicitTransaction());
  Fill({{1, 1, "ann"}});
  EXPECT_NE(Run(u"SELECT A / 0 FROM People"), 0);
  EXPECT_FALSE(Proxy().InExplicitTransaction());
  EXPECT_EQ(Query(u"SELECT Name FROM People"), TRows{});
  EXPECT_NE(Run(u"COMMIT"), 0);
  EXPECT_NE(LastMessage().find("No explicit transaction is currently in progress"),
            std::string::npos);
}

}  // namespace
}  // namespace nx::test

// --- A process killed in the middle of its transactions ---------------------

namespace nx::test {
namespace {

// t(id, nm, pad, v): a primary key, an index on nm and rows wide enough
// that a transaction touches several blocks of the table and its indexes.
constexpr int32_t kKillSetupRows = 120;
constexpr int kKillTransactions = 30;

struct TKillRow {
  std::string Nm;
  int32_t V;
};
using TKillModel = std::map<int32_t, TKillRow>;

struct TKillTransaction {
  std::vector<std::string> Statements;  // between its start and its end
  bool Commits = true;
  bool Script = false;  // all of it, start and end too, as one statement
};

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::string KillPad(int32_t id) { return std::string(size_t(60 + id % 90), char('a' + id % 26)); }

// The transactions the child runs, and what the table holds after each:
// the parent makes the same ones from the same seed.
class TKillWorkload {
public:
  explicit TKillWorkload(uint64_t seed) : FRandom(seed) {
    for (int32_t id = 1; id <= kKillSetupRows; ++id) FModel[id] = {"n" + std::to_string(id), id};
    FNextId = kKillSetupRows + 1;
  }
  static std::string Insert(int32_t id, const TKillRow& row) {
    return "INSERT INTO t (id, nm, pad, v) VALUES (" + std::to_string(id) + ", '" + row.Nm + "', '" +
           KillPad(id) + "', " + std::to_string(row.V) + ")";
  }
  const TKillModel& Model() const { return FModel; }

  TKillTransaction Next() {
    TKillTransaction t;
    t.Commits = FRandom() % 5 != 0;
    t.Script = FRandom() % 3 == 0;
    TKillModel after = FModel;
    for (int ops = 1 + int(FRandom() % 6); ops > 0; --ops) {
      const unsigned kind = after.empty() ? 0 : unsigned(FRandom() % 3);
      const int32_t v = int32_t(FRandom() % 100000);
      if (kind == 0) {
        const int32_t id = FNextId++;
        after[id] = {"n" + std::to_string(id) + "v" + std::to_string(v), v};
        t.Statements.push_back(Insert(id, after[id]));
        continue;
      }
      auto it = after.begin();
      std::advance(it, FRandom() % after.size());
      const std::string where = " WHERE id = " + std::to_string(it->first);
      if (kind == 1) {
        it->second = {"u" + std::to_string(it->first) + "v" + std::to_string(v), v};
        t.Statements.push_back("UPDATE t SET nm = '" + it->second.Nm + "', v = " + std::to_string(v) +
                               where);
      } else {
        t.Statements.push_back("DELETE FROM t" + where);
        after.erase(it);
      }
    }
    if (t.Commits) FModel = std::move(after);
    return t;
  }

private:
  std::mt19937_64 FRandom;
  TKillModel FModel;
  int32_t FNextId;
};

// A server engine with the SQL engine on a folder of the disk.
struct TSqlOnFolder {
  TSqlOnFolder(const std::string& folder, TnxServerEngineOptions options) {
    Engine = nxCreateComponent<TnxServerEngine>();
    Engine->SetMaxRAM(16);
    Engine->SetTempStoreSize(0);
    Engine->Options = options;
    Engine->SetSqlEngine(Sql.get());
    Engine->ChangeState(nxssStarted);
    TnxAbstractSession* session = nullptr;
    EXPECT_EQ(Engine->SessionOpen(session, "user", "pw", "client", 0), 0);
    EXPECT_EQ(TServerWorld::Open(session, Db, folder), 0);
  }
  ~TSqlOnFolder() {
    Engine->ChangeState(nxssInactive);
    Engine->SetSqlEngine(nullptr);
  }

  // Runs Text; with Rows, the result's rows as "v|v|...". A failure's code
  // and message go to Error.
  TnxResult Run(const std::string& text, std::vector<std::string>* rows = nullptr) {
    TnxAbstractStatement* statement = nullptr;
    Error.clear();
    if (Db->StatementAlloc(statement, 0) != 0) return -1;
    TnxMemoryStream messages, reply;
    TnxResult code = statement->Prepare(0, Wide(text), &messages);
    TnxAbstractCursor* cursor = nullptr;
    if (code == 0) code = statement->Execute(cursor, 0, &reply);
    if (code != 0) {
      const std::string bytes = Bytes(reply.Size() > 0 ? reply : messages);
      Error = text + ": " + std::to_string(code) + " " + (bytes.size() > 4 ? bytes.substr(4) : "");
    }
    if (code == 0 && rows && cursor) {
      std::vector<uint8_t> record(size_t(cursor->GetTableDescriptor()->FieldsDescriptor().GetRecordLength()));
      const int32_t fields = cursor->GetTableDescriptor()->FieldsDescriptor().FieldCount();
      cursor->SetToBegin();
      while (cursor->RecordGetNext(nxltNoLock, record.data()) == 0) {
        std::string row;
        for (int32_t i = 0; i < fields; ++i) {
          Variant value;
          cursor->GetFieldValue(record.data(), i, value);
          row += (i ? "|" : "") + (value.IsNull() ? std::string("NULL") : value.AsString());
        }
        rows->push_back(row);
      }
    }
    nxFreeServerObject(cursor);
    nxFreeServerObject(statement);
    return code;
  }

  TSqlStartupScope Startup;
  TnxComponentPtr<TnxSqlEngine> Sql = nxCreateComponent<TnxSqlEngine>();
  TnxComponentPtr<TnxServerEngine> Engine;
  TnxServerDatabase* Db = nullptr;
  std::string Error;
};

TnxServerEngineOptions KillOptions(bool failSafe) { return failSafe ? nxSeo(seoForceFailSafe) : 0; }

// The child: "folder|seed|stopAt|commitOnly|failSafe". Makes the table,
// then runs the workload, printing "done i" as transaction i ends; at the
// stopAt-th mutating file call (counting only those inside the statements
// that end a transaction when commitOnly) it prints "at" and waits to be
// killed. stopAt 0 runs all and prints the calls it counted.
TEST(SqlKilledChild, RunsTransactionsUntilKilled) {
  const char* spec = std::getenv("NX_TEST_SQL_KILL_CHILD");
  if (!spec) GTEST_SKIP() << "run by the killed-process test only";
  std::istringstream in(spec);
  std::string folder, field;
  std::getline(in, folder, '|');
  std::vector<int64_t> args;
  while (std::getline(in, field, '|')) args.push_back(std::stoll(field));
  ASSERT_EQ(args.size(), 4u);
  const auto seed = uint64_t(args[0]);
  const int64_t stopAt = args[1];
  const bool commitOnly = args[2] != 0, failSafe = args[3] != 0;

  TnxFaultFileSystem fs(nxFileSystem());
  std::atomic<bool> armed{false}, ending{false};
  std::atomic<int64_t> all{0}, inEnds{0};
  // The flush thread's syncs are left out: while it waited here the
  // statements would go on past the transaction the parent is told of.
  const std::thread::id main = std::this_thread::get_id();
  fs.OnMutation = [&](int64_t, const TnxFsLogEntry&) {
    if (!armed || std::this_thread::get_id() != main) return;
    const int64_t a = ++all;
    const int64_t e = ending ? ++inEnds : 0;
    if (stopAt == 0 || (commitOnly ? e : a) != stopAt) return;
    std::printf("at\n");
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    for (;;) pause();
  };
  nxSetFileSystem(&fs);
  {
    TSqlOnFolder sql(folder, KillOptions(failSafe));
    ASSERT_EQ(sql.Run("CREATE TABLE t (id INTEGER PRIMARY KEY, nm VARCHAR(40), pad VARCHAR(200), "
                      "v INTEGER)"),
              0)
        << sql.Error;
    ASSERT_EQ(sql.Run("CREATE INDEX ixNm ON t (nm)"), 0) << sql.Error;
    TKillWorkload workload(seed);
    std::string setup = "START TRANSACTION";
    for (const auto& [id, row] : workload.Model()) setup += ";\n" + TKillWorkload::Insert(id, row);
    ASSERT_EQ(sql.Run(setup + ";\nCOMMIT"), 0) << sql.Error;
    armed = true;
    for (int i = 1; i <= kKillTransactions; ++i) {
      const TKillTransaction t = workload.Next();
      const char* end = t.Commits ? "COMMIT" : "ROLLBACK";
      if (t.Script) {
        std::string script = "START TRANSACTION";
        for (const std::string& s : t.Statements) script += ";\n" + s;
        ending = true;
        ASSERT_EQ(sql.Run(script + ";\n" + end), 0) << sql.Error;
        ending = false;
      } else {
        ASSERT_EQ(sql.Run("START TRANSACTION"), 0) << sql.Error;
        for (const std::string& s : t.Statements) ASSERT_EQ(sql.Run(s), 0) << sql.Error;
        ending = true;
        ASSERT_EQ(sql.Run(end), 0) << sql.Error;
        ending = false;
      }
      std::printf("done %d\n", i);
      std::fflush(stdout);
    }
    armed = false;
  }
  nxSetFileSystem(nullptr);
  std::printf("calls %lld %lld\nend\n", static_cast<long long>(all.load()),
              static_cast<long long>(inEnds.load()));
  std::fflush(stdout);
}

// What the folder holds once the child is gone: the rows by id, with the
// checks that every access path agrees with them.
std::vector<std::string> CheckedRows(const std::string& folder, const std::string& where) {
  SCOPED_TRACE(where);
  TSqlOnFolder sql(folder, 0);
  std::vector<std::string> rows, count;
  EXPECT_EQ(sql.Run("SELECT id, nm, v FROM t ORDER BY id", &rows), 0) << sql.Error;
  EXPECT_EQ(sql.Run("SELECT COUNT(*) FROM t", &count), 0) << sql.Error;
  EXPECT_EQ(count, std::vector<std::string>{std::to_string(rows.size())});
  // Every index walked both ways holds the rows of the scan, once each.
  TnxAbstractCursor* cursor = nullptr;
  EXPECT_EQ(sql.Db->TableOpen(cursor, "t", "", nxomReadOnly, nxsmShared, 0, false), 0);
  if (!cursor) return rows;
  const TnxBaseTableDescriptor& dictionary = *cursor->GetTableDescriptor();
  const int32_t id = dictionary.FieldsDescriptor().IndexOfField("id");
  std::vector<uint8_t> record(size_t(dictionary.FieldsDescriptor().GetRecordLength()));
  std::vector<int32_t> scanned;
  for (const std::string& row : rows) scanned.push_back(std::stoi(row));
  const int32_t indexes = dictionary.IndicesDescriptor() ? dictionary.IndicesDescriptor()->IndexCount() : 0;
  for (int32_t index = -1; index < indexes; ++index)
    for (const bool forward : {true, false}) {
      EXPECT_EQ(cursor->SwitchToIndex(std::nullopt, index, false), 0);
      EXPECT_EQ(forward ? cursor->SetToBegin() : cursor->SetToEnd(), 0);
      std::vector<int32_t> seen;
      TnxResult code;
      while ((code = forward ? cursor->RecordGetNext(nxltNoLock, record.data())
                             : cursor->RecordGetPrior(nxltNoLock, record.data())) == 0 &&
             seen.size() <= rows.size()) {
        Variant value;
        cursor->GetFieldValue(record.data(), id, value);
        seen.push_back(value.AsInteger());
      }
      EXPECT_EQ(code, forward ? DBIERR_EOF : DBIERR_BOF) << "index " << index;
      std::sort(seen.begin(), seen.end());
      EXPECT_EQ(seen, scanned) << "index " << index << (forward ? " forward" : " backward");
    }
  nxFreeServerObject(cursor);
  // Each name finds its row, and the table still takes changes.
  for (const std::string& row : rows) {
    const std::string nm = row.substr(row.find('|') + 1, row.rfind('|') - row.find('|') - 1);
    std::vector<std::string> found;
    EXPECT_EQ(sql.Run("SELECT id FROM t WHERE nm = '" + nm + "'", &found), 0) << sql.Error;
    EXPECT_EQ(found, std::vector<std::string>{row.substr(0, row.find('|'))}) << nm;
  }
  EXPECT_EQ(sql.Run("INSERT INTO t (id, nm, pad, v) VALUES (1000000, 'new', 'p', 1)"), 0) << sql.Error;
  EXPECT_EQ(sql.Run("UPDATE t SET v = v + 1"), 0) << sql.Error;
  EXPECT_EQ(sql.Run("DELETE FROM t WHERE id = 1000000"), 0) << sql.Error;
  return rows;
}

std::vector<std::string> ModelRows(const TKillModel& model) {
  std::vector<std::string> rows;
  for (const auto& [id, row] : model)
    rows.push_back(std::to_string(id) + "|" + row.Nm + "|" + std::to_string(row.V));
  return rows;
}

struct TKillRun {
  int Done = -1;
  int64_t Calls = 0, CallsInEnds = 0;
  bool Killed = false;
};

TKillRun RunKillChild(const std::string& folder, uint64_t seed, int64_t stopAt, bool commitOnly,
                      bool failSafe) {
  const std::string spec = folder + "|" + std::to_string(seed) + "|" + std::to_string(stopAt) + "|" +
                           (commitOnly ? "1" : "0") + "|" + (failSafe ? "1" : "0");
  nxtest::TChildProcess child("SqlKilledChild.RunsTransactionsUntilKilled",
                              "NX_TEST_SQL_KILL_CHILD=" + spec);
  TKillRun run;
  if (!child.Started()) return run;
  child.ReadUntil(stopAt ? "at\n" : "end\n");
  run.Killed = child.Output.find("at\n") != std::string::npos;
  child.Kill();
  run.Done = 0;
  for (size_t pos = 0; (pos = child.Output.find("done ", pos)) != std::string::npos; ++pos) ++run.Done;
  if (const size_t calls = child.Output.find("calls "); calls != std::string::npos)
    std::istringstream(child.Output.substr(calls + 6)) >> run.Calls >> run.CallsInEnds;
  if (!run.Killed && child.Output.find("end\n") == std::string::npos) {
    ADD_FAILURE() << "the child failed:\n" << child.Output;
    run.Done = -1;
  }
  return run;
}

// A child killed at a random file call, mostly inside the statement that
// ends a transaction, with and without fail-safe commits: after the
// reopen every access path agrees, and the rows are those of the last
// transaction that ended or of the one in flight.
TEST(SqlKilledCommits, AKillAnywhereLeavesTheLastCommitOrTheOneInFlight) {
  const uint64_t seed = std::getenv("NX_SEED") ? std::strtoull(std::getenv("NX_SEED"), nullptr, 10)
                                               : std::random_device{}();
  const int rounds = std::getenv("NX_LONG") ? 60 : 3;
  std::mt19937_64 random(seed);
  for (const bool failSafe : {false, true}) {
    // How many calls the whole workload makes, once.
    TKillRun whole;
    {
      nxtest::TTempFolder folder("nxkill");
      whole = RunKillChild(folder.Path, seed, 0, false, failSafe);
      ASSERT_EQ(whole.Done, kKillTransactions);
      ASSERT_GT(whole.CallsInEnds, 0);
    }
    for (int round = 0; round < rounds; ++round) {
      const bool commitOnly = round % 3 != 1;
      const int64_t stopAt =
          1 + int64_t(random() % uint64_t(commitOnly ? whole.CallsInEnds : whole.Calls));
      const std::string where = "seed " + std::to_string(seed) + (failSafe ? " fail-safe" : "") +
                                " killed at call " + std::to_string(stopAt) +
                                (commitOnly ? " of the ends" : " of all");
      nxtest::TTempFolder folder("nxkill");
      const TKillRun run = RunKillChild(folder.Path, seed, stopAt, commitOnly, failSafe);
      ASSERT_GE(run.Done, 0) << where;
      TKillWorkload workload(seed);
      for (int i = 0; i < run.Done; ++i) workload.Next();
      const std::vector<std::string> before = ModelRows(workload.Model());
      workload.Next();
      const std::vector<std::string> after = ModelRows(workload.Model());
      const std::vector<std::string> rows = CheckedRows(folder.Path, where);
      EXPECT_TRUE(rows == before || (run.Killed && rows == after))
          << where << ": " << rows.size() << " rows after " << run.Done << " transactions";
    }
  }
}

}  // namespace
}  // namespace nx::test
