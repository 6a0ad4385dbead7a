// Several sessions at once on one table, a thread each, through the SQL
// engine's statement API, against SQLite in WAL mode with one connection
// per thread (busy_timeout 5 s, cache divided among the connections).
//
// Each benchmark runs its threads for a fixed wall time (kPeriod), every
// loop bounded by a stop flag, so that sessions which stall each other give
// a rate near zero instead of a hung program. The engine, the folder, the
// rows and each thread's session and prepared statements are made before
// the period; the time reported is the period itself (manual time). The
// argument /T is the number of threads: 1, 2, 4 or 8.
//
// acct(id INT PRIMARY KEY, bal INT): accounts 1 to 1,000 holding 1,000 each.
// - BM_UpdateTransfers_nx / _sqlite/T: T writers loop transfers
//     START TRANSACTION; UPDATE acct SET bal = bal - ? WHERE id = ?;
//     UPDATE acct SET bal = bal + ? WHERE id = ?; COMMIT
//   between two random distinct accounts (seeded per thread). A
//   transaction refused for a lock, a deadlock or a busy database is rolled
//   back and retried. Ours commits as it does by default (no sync per
//   commit); SQLite synchronous=NORMAL and BEGIN IMMEDIATE. Items: commits.
//   Counters: retries (refusals), deadlocks (ours: 10255), failures (any
//   other error; failure_code the last one's code), max_wait_ms (the
//   longest any writer went without a commit, the period's end included).
//   SUM(bal) must still be 1,000,000 at the end.
// - BM_DurableCommitTransfers_nx / _sqlite/T: the same with fail-safe
//   commits (engine option seoForceFailSafe) against synchronous=FULL.
// - BM_QueryTransfersReader_nx / _sqlite/T/M: max(T - 1, 1) writers as
//   above and one reader looping SELECT SUM(bal), COUNT(*) FROM acct, on our
//   side M = 0 in autocommit, 1 inside START TRANSACTION ... COMMIT, 2 inside
//   START TRANSACTION SNAPSHOT ... COMMIT; SQLite's reader runs BEGIN;
//   SELECT; COMMIT (deferred) for every M. Items: reads. Counters: commits
//   (the writers', per second), bad_reads (a sum or a count that is off),
//   read_failures (read_failure_code the last one's code), and the writers'
//   counters as above.
// - BM_InsertConcurrent_nx / _sqlite/T: t(id INT PRIMARY KEY, v INT,
//   s VARCHAR(20)) with an index on v; each thread inserts rows of its own
//   keys by a prepared INSERT with three parameters, each row its own
//   transaction (autocommit). Items: rows.
//
// Our statements get a 5 s deadline, as SQLite's busy_timeout. A thread
// still inside the engine kStraggle after the period ends the program (the
// engine cannot be taken down under it): then run the sides apart with
// --benchmark_filter.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ServerBenchSupport.h"
#include "nxllBdeStrings.h"
#include "nxllStreams.h"
#include "nxsqlEngine.h"
#include "nxsqlRegistration.h"

namespace nxbench {
namespace {

using TClock = std::chrono::steady_clock;

constexpr auto kPeriod = std::chrono::milliseconds(1500);
// How long the threads may take to set up, or to come back after the
// period: well past a statement's deadline.
constexpr auto kStraggle = std::chrono::seconds(30);
constexpr int32_t kDeadlineMs = 5000;

constexpr int32_t kAccounts = 1000;
constexpr int32_t kOpening = 1000;
constexpr int64_t kTotal = int64_t(kAccounts) * kOpening;

// ------------------------------------------------------------ the workloads

// What one unit of work came to. Refused: a lock, a deadlock or a busy
// database, worth retrying.
enum class TOutcome { Done, Refused, Failed };
struct TStep {
  TOutcome Outcome = TOutcome::Done;
  int32_t Code = 0;
  bool Ok() const { return Outcome == TOutcome::Done; }
};

struct TTransfer {
  int32_t From, To, Amount;
};

// A thread's transfers: the same sequence on both sides.
class TTransfers {
public:
  explicit TTransfers(int thread) : FRandom(uint32_t(1000 + thread)) {}
  TTransfer Next() {
    std::uniform_int_distribution<int32_t> account(1, kAccounts), amount(1, 100);
    TTransfer t{account(FRandom), 0, amount(FRandom)};
    do t.To = account(FRandom);
    while (t.To == t.From);
    return t;
  }

private:
  std::mt19937 FRandom;
};

struct TInsertRow {
  int32_t Id, V;
  char S[21];
};
// Row N of thread Thread: keys of a thread never meet another's.
TInsertRow InsertRowOf(int thread, int32_t n) {
  TInsertRow row{thread * 200000000 + n, 0, {}};
  row.V = int32_t((int64_t(row.Id) * 7) % 1000);
  std::snprintf(row.S, sizeof row.S, "row-%016d", row.Id);
  return row;
}

// What a connection is for; ReadMode is the reader's (0 autocommit, 1 a
// transaction, 2 a snapshot transaction). Setup prepares nothing: the
// tables are not there yet.
struct TRole {
  enum { Writer, Reader, Inserter, Setup } Kind = Writer;
  int ReadMode = 0;
};

// The table a benchmark works on: acct or t.
enum class TTable { Accounts, Inserts };

// The statement text of the accounts, Begin opening their transaction.
std::string AccountsScript(const char* begin) {
  std::string script = begin;
  for (int32_t id = 1; id <= kAccounts; ++id)
    script += "; INSERT INTO acct VALUES (" + std::to_string(id) + ", " + std::to_string(kOpening) +
              ")";
  return script + "; COMMIT";
}

// Counts of one period, a thread's and then all of them.
struct TTally {
  int64_t Commits = 0, Retries = 0, Deadlocks = 0, Failures = 0, Reads = 0, BadReads = 0,
          ReadFailures = 0, Rows = 0, Stored = 0;
  int32_t FailureCode = 0, ReadFailureCode = 0;
  TClock::duration MaxWait{};

  void Failed(const TStep& step) {
    if (step.Outcome == TOutcome::Refused) {
      ++Retries;
      if (step.Code == nx::DBIERR_DEADLOCK) ++Deadlocks;
    } else {
      ++Failures;
      FailureCode = step.Code;
    }
  }
  void Add(const TTally& o) {
    Commits += o.Commits;
    Retries += o.Retries;
    Deadlocks += o.Deadlocks;
    Failures += o.Failures;
    Reads += o.Reads;
    BadReads += o.BadReads;
    ReadFailures += o.ReadFailures;
    Rows += o.Rows;
    Stored += o.Stored;
    if (o.FailureCode) FailureCode = o.FailureCode;
    if (o.ReadFailureCode) ReadFailureCode = o.ReadFailureCode;
    MaxWait = std::max(MaxWait, o.MaxWait);
  }
};

// ------------------------------------------------------------ the period

// The start and the stop of the measured period, shared by its threads.
class TPeriod {
public:
  // Acquire: a thread that sees the stop may read End.
  bool Running() const { return !FStop.load(std::memory_order_acquire); }
  TClock::time_point Start() const { return FStart; }
  TClock::time_point End() const { return FEnd; }

private:
  friend class TSeat;
  friend class TPeriodRun;
  std::atomic<int> FArrived{0}, FLeft{0};
  std::atomic<bool> FGo{false}, FStop{false};
  TClock::time_point FStart, FEnd;
};

// A thread's place in the period: it arrives once set up and waits for the
// start; a thread that leaves without arriving (its setup failed) counts as
// arrived, so the others do not wait for it.
class TSeat {
public:
  explicit TSeat(TPeriod& period) : Period(period) {}
  void Arrive() {
    if (FArrived) return;
    FArrived = true;
    ++Period.FArrived;
    Period.FGo.wait(false);
  }
  void Leave() {
    if (!FArrived) {
      FArrived = true;
      ++Period.FArrived;
    }
    ++Period.FLeft;
  }
  TPeriod& Period;

private:
  bool FArrived = false;
};

// Runs Body(i, seat) on Threads threads through one period, adding up the
// tallies they answer; a thread's exception skips the benchmark with its
// text.
class TPeriodRun {
public:
  // Name is the benchmark's, for the message of a thread that hangs.
  template <class FBody>
  TPeriodRun(benchmark::State& state, const char* name, int threads, FBody body) {
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
      pool.emplace_back([&, i] {
        TSeat seat(FPeriod);
        try {
          const TTally tally = body(i, seat);
          std::lock_guard<std::mutex> guard(FLock);
          Tally.Add(tally);
        } catch (const std::exception& e) {
          std::lock_guard<std::mutex> guard(FLock);
          FError = e.what();
        }
        seat.Leave();
      });
    AwaitOrEnd(name, threads, [&] { return FPeriod.FArrived.load() == threads; }, "set up");
    FPeriod.FStart = TClock::now();
    FPeriod.FGo = true;
    FPeriod.FGo.notify_all();
    std::this_thread::sleep_for(kPeriod);
    FPeriod.FEnd = TClock::now();
    FPeriod.FStop = true;
    AwaitOrEnd(name, threads, [&] { return FPeriod.FLeft.load() == threads; }, "come back");
    for (std::thread& thread : pool) thread.join();
    if (!FError.empty()) state.SkipWithError(FError.c_str());
  }
  double Seconds() const {
    return std::chrono::duration<double>(FPeriod.FEnd - FPeriod.FStart).count();
  }
  TTally Tally;

private:
  // A thread that never comes back cannot be joined, nor the engine under
  // it shut down: the program ends, with what it reported so far.
  template <class FDone>
  static void AwaitOrEnd(const char* name, int threads, FDone done, const char* what) {
    const TClock::time_point deadline = TClock::now() + kStraggle;
    while (!done()) {
      if (TClock::now() > deadline) {
        std::fflush(stdout);
        std::fprintf(stderr,
                     "%s, %d threads: a thread did not %s within %lld s; ending the program\n",
                     name, threads, what,
                     static_cast<long long>(std::chrono::seconds(kStraggle).count()));
        std::fflush(stderr);
        std::_Exit(3);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  TPeriod FPeriod;
  std::mutex FLock;
  std::string FError;
};

// A writer's loop: each transfer until it commits, fails for another
// reason than a refusal, or the period ends.
template <class TConnection>
void WriteTransfers(TConnection& connection, int thread, TSeat& seat, TTally& tally) {
  TTransfers transfers(thread);
  seat.Arrive();
  const TPeriod& period = seat.Period;
  TClock::time_point last = period.Start();
  TTransfer transfer = transfers.Next();
  while (period.Running()) {
    const TStep step = connection.Transfer(transfer);
    if (!step.Ok()) tally.Failed(step);
    if (step.Outcome == TOutcome::Refused) continue;
    transfer = transfers.Next();
    if (!step.Ok() || !period.Running()) continue;
    const TClock::time_point now = TClock::now();
    tally.MaxWait = std::max(tally.MaxWait, now - last);
    last = now;
    ++tally.Commits;
  }
  tally.MaxWait = std::max(tally.MaxWait, period.End() - last);
}

template <class TConnection>
void ReadTotals(TConnection& connection, TSeat& seat, TTally& tally) {
  seat.Arrive();
  while (seat.Period.Running()) {
    int64_t totals[2] = {};
    if (const TStep step = connection.ReadTotals(totals); !step.Ok()) {
      ++tally.ReadFailures;
      tally.ReadFailureCode = step.Code;
      continue;
    }
    if (!seat.Period.Running()) break;
    ++tally.Reads;
    if (totals[0] != kTotal || totals[1] != kAccounts) ++tally.BadReads;
  }
}

template <class TConnection>
void InsertRows(TConnection& connection, int thread, TSeat& seat, TTally& tally) {
  seat.Arrive();
  for (int32_t n = 0; seat.Period.Running();) {
    const TStep step = connection.Insert(InsertRowOf(thread, n));
    if (!step.Ok()) tally.Failed(step);
    if (step.Outcome == TOutcome::Refused) continue;
    ++n;
    if (!step.Ok()) continue;
    ++tally.Stored;
    if (seat.Period.Running()) ++tally.Rows;
  }
}

// The refusals and failures; with Waits, the longest wait for a commit.
void ReportWriters(benchmark::State& state, const TTally& tally, bool waits) {
  state.counters["retries"] = double(tally.Retries);
  state.counters["deadlocks"] = double(tally.Deadlocks);
  state.counters["failures"] = double(tally.Failures);
  state.counters["failure_code"] = double(tally.FailureCode);
  if (waits)
    state.counters["max_wait_ms"] =
        std::chrono::duration<double, std::milli>(tally.MaxWait).count();
}

// Writers and, with ReadMode 0 to 2, a reader on World's accounts; the
// rows' sum checked at the end.
template <class TWorld>
void MeasureTransfers(benchmark::State& state, const char* name, TWorld& world, int writers,
                      int readMode = -1) {
  TTally tally;
  for (auto _ : state) {
    TPeriodRun run(state, name, writers + (readMode >= 0), [&](int i, TSeat& seat) {
      TTally mine;
      if (i < writers) {
        auto connection = world.Connect({});
        WriteTransfers(*connection, i, seat, mine);
      } else {
        auto connection = world.Connect({TRole::Reader, readMode});
        ReadTotals(*connection, seat, mine);
      }
      return mine;
    });
    state.SetIterationTime(run.Seconds());
    tally.Add(run.Tally);
  }
  ReportWriters(state, tally, true);
  if (readMode >= 0) {
    state.SetItemsProcessed(tally.Reads);
    state.counters["commits"] =
        benchmark::Counter(double(tally.Commits), benchmark::Counter::kIsRate);
    state.counters["bad_reads"] = double(tally.BadReads);
    state.counters["read_failures"] = double(tally.ReadFailures);
    state.counters["read_failure_code"] = double(tally.ReadFailureCode);
  } else {
    state.SetItemsProcessed(tally.Commits);
  }
  int64_t totals[2] = {};
  if (!world.Connect({TRole::Reader, 0})->ReadTotals(totals).Ok() || totals[0] != kTotal ||
      totals[1] != kAccounts)
    state.SkipWithError(("the accounts hold " + std::to_string(totals[0]) + " in " +
                         std::to_string(totals[1]) + " rows at the end")
                            .c_str());
}

template <class TWorld>
void MeasureInserts(benchmark::State& state, const char* name, TWorld& world, int threads) {
  TTally tally;
  for (auto _ : state) {
    TPeriodRun run(state, name, threads, [&](int i, TSeat& seat) {
      TTally mine;
      auto connection = world.Connect({TRole::Inserter});
      InsertRows(*connection, i, seat, mine);
      return mine;
    });
    state.SetIterationTime(run.Seconds());
    tally.Add(run.Tally);
  }
  ReportWriters(state, tally, false);
  state.SetItemsProcessed(tally.Rows);
  int64_t rows = -1;
  if (!world.Connect({TRole::Inserter})->CountRows(rows).Ok() || rows != tally.Stored)
    state.SkipWithError(("t holds " + std::to_string(rows) + " rows, not " +
                         std::to_string(tally.Stored))
                            .c_str());
}

// ------------------------------------------------------------ our side

std::u16string Wide(std::string_view text) { return std::u16string(text.begin(), text.end()); }

void SetInt(nx::TnxSqlParamDesc& param, int32_t value) {
  param.Kind = 1;
  param.FieldType = nx::nxtInt32;
  param.Data.resize(4);
  std::memcpy(param.Data.data(), &value, 4);
}

TStep NxStep(nx::TnxResult code) {
  switch (code) {
    case 0:
      return {};
    case nx::DBIERR_LOCKED:
    case nx::DBIERR_FILELOCKED:
    case nx::DBIERR_LOCKTIMEOUT:
    case nx::DBIERR_SESSIONLOCKCONFLICT:
    case nx::DBIERR_DEADLOCK:
    case nx::DBIERR_RECLOCKFAILED:
    case nx::nxeTimeOut:
      return {TOutcome::Refused, code};
    default:
      return {TOutcome::Failed, code};
  }
}

// A session of its own thread with a database on the folder and its
// statements prepared.
class TNxConnection {
public:
  TNxConnection(nx::TnxServerEngine& engine, const std::string& folder, const TRole& role) {
    nx::TnxAbstractDatabase* database = nullptr;
    if (engine.SessionOpen(FSession, "bench", "", "bench", 0) != 0 ||
        FSession->DatabaseOpen(database, "Path", folder, nullptr, nx::nxomReadWrite,
                               nx::nxsmShared, 0) != 0) {
      nx::nxFreeServerObject(FSession);
      throw std::runtime_error("no session on the folder");
    }
    FDatabase = database;
    FStart = Prepare(role.ReadMode == 2 ? u"START TRANSACTION SNAPSHOT" : u"START TRANSACTION");
    FCommit = Prepare(u"COMMIT");
    FRollback = Prepare(u"ROLLBACK");
    if (role.Kind == TRole::Writer) {
      FChange[0] = Prepare(u"UPDATE acct SET bal = bal - ? WHERE id = ?");
      FChange[1] = Prepare(u"UPDATE acct SET bal = bal + ? WHERE id = ?");
    } else if (role.Kind == TRole::Reader) {
      FInTransaction = role.ReadMode != 0;
      FQuery = Prepare(u"SELECT SUM(bal), COUNT(*) FROM acct");
    } else if (role.Kind == TRole::Inserter) {
      FChange[0] = Prepare(u"INSERT INTO t VALUES (?, ?, ?)");
      FQuery = Prepare(u"SELECT COUNT(*) FROM t");
    }
  }
  ~TNxConnection() {
    for (nx::TnxAbstractStatement* statement : FStatements) nx::nxFreeServerObject(statement);
    nx::nxFreeServerObject(FSession);
  }
  TNxConnection(const TNxConnection&) = delete;
  TNxConnection& operator=(const TNxConnection&) = delete;

  // Prepares and runs Text once, throwing its messages when it fails.
  void Exec(std::string_view text) {
    nx::TnxAbstractStatement* statement = Prepare(Wide(text));
    if (const TStep step = Run(statement); !step.Ok())
      throw std::runtime_error(std::string(text.substr(0, 40)) + ": error " +
                               std::to_string(step.Code));
  }

  TStep Transfer(const TTransfer& t) {
    TStep step = Run(FStart);
    if (step.Ok()) step = Change(0, t.Amount, t.From);
    if (step.Ok()) step = Change(1, t.Amount, t.To);
    if (step.Ok()) step = Run(FCommit);
    // A failing statement may have ended the transaction already.
    if (!step.Ok()) Run(FRollback);
    return step;
  }
  TStep ReadTotals(int64_t (&totals)[2]) {
    TStep step = FInTransaction ? Run(FStart) : TStep{};
    if (step.Ok()) step = Run(FQuery, totals, 2);
    if (FInTransaction) {
      if (step.Ok()) step = Run(FCommit);
      if (!step.Ok()) Run(FRollback);
    }
    return step;
  }
  TStep Insert(const TInsertRow& row) {
    FParams.resize(3);
    SetInt(FParams[0], row.Id);
    SetInt(FParams[1], row.V);
    FParams[2].Kind = 1;
    FParams[2].FieldType = nx::nxtNullString;
    FParams[2].Data.assign(row.S, row.S + std::strlen(row.S) + 1);
    return SetAndRun(FChange[0]);
  }
  TStep CountRows(int64_t& rows) { return Run(FQuery, &rows, 1); }

private:
  nx::TnxAbstractStatement* Prepare(std::u16string_view text) {
    nx::TnxAbstractStatement* statement = nullptr;
    if (FDatabase->StatementAlloc(statement, kDeadlineMs) != 0)
      throw std::runtime_error("no statement");
    FStatements.push_back(statement);
    nx::TnxMemoryStream messages;
    if (statement->Prepare(0, text, &messages) != 0)
      throw std::runtime_error("cannot prepare " + std::string(text.begin(), text.end()));
    return statement;
  }
  // UPDATE acct by the sign of Which: it must change one row.
  TStep Change(int which, int32_t amount, int32_t id) {
    FParams.resize(2);
    SetInt(FParams[0], amount);
    SetInt(FParams[1], id);
    return SetAndRun(FChange[which]);
  }
  TStep SetAndRun(nx::TnxAbstractStatement* statement) {
    if (const nx::TnxResult code = statement->SetParams(FParams, nullptr)) return NxStep(code);
    int32_t affected = 0;
    const TStep step = Run(statement, nullptr, 0, &affected);
    if (step.Ok() && affected != 1) return {TOutcome::Failed, -1};
    return step;
  }
  // Runs Statement: the first Count values of its first row into Values,
  // the rows it changed into Affected.
  TStep Run(nx::TnxAbstractStatement* statement, int64_t* values = nullptr, int count = 0,
            int32_t* affected = nullptr) {
    // Emptied, not released: a client keeps its reply buffer.
    FReply.SetSize(0);
    nx::TnxAbstractCursor* cursor = nullptr;
    TStep step = NxStep(statement->Execute(cursor, 0, &FReply));
    if (step.Ok() && affected && FReply.Size() >= 8) std::memcpy(affected, FReply.Memory() + 4, 4);
    if (step.Ok() && count > 0) {
      if (!cursor) {
        step = {TOutcome::Failed, -2};
      } else {
        FRecord.resize(size_t(cursor->GetTableDescriptor()->FieldsDescriptor().GetRecordLength()));
        cursor->SetToBegin();
        if (cursor->RecordGetNext(nx::nxltNoLock, FRecord.data()) != 0) {
          step = {TOutcome::Failed, -3};
        } else {
          nx::Variant value;
          for (int i = 0; i < count; ++i) {
            cursor->GetFieldValue(FRecord.data(), i, value);
            values[i] = value.IsNull() ? -1 : value.AsInt64();
          }
        }
      }
    }
    nx::nxFreeServerObject(cursor);
    return step;
  }

  nx::TnxAbstractSession* FSession = nullptr;
  nx::TnxAbstractDatabase* FDatabase = nullptr;
  std::vector<nx::TnxAbstractStatement*> FStatements;
  nx::TnxAbstractStatement *FStart = nullptr, *FCommit = nullptr, *FRollback = nullptr,
                           *FQuery = nullptr;
  nx::TnxAbstractStatement* FChange[2] = {};
  bool FInTransaction = false;
  nx::TnxSqlParamList FParams;
  nx::TnxMemoryStream FReply;
  std::vector<uint8_t> FRecord;
};

// The engine with the SQL engine on a new folder, and the table of the
// workload made by a session of the main thread.
class TNxWorld {
public:
  TNxWorld(TTable table, nx::TnxServerEngineOptions options = 0) {
    Engine->SetMaxRAM(kRecordCacheMB);
    Engine->SetTempStoreSize(0);
    Engine->Options = options;
    Engine->SetSqlEngine(Sql.get());
    Engine->ChangeState(nx::nxssStarted);
    auto setup = Connect({TRole::Setup});
    if (table == TTable::Accounts) {
      setup->Exec("CREATE TABLE acct (id INT PRIMARY KEY, bal INT)");
      setup->Exec(AccountsScript("START TRANSACTION"));
    } else {
      setup->Exec("CREATE TABLE t (id INT PRIMARY KEY, v INT, s VARCHAR(20))");
      setup->Exec("CREATE INDEX tv ON t (v)");
    }
  }
  ~TNxWorld() {
    Engine->ChangeState(nx::nxssInactive);
    Engine->SetSqlEngine(nullptr);
  }
  std::unique_ptr<TNxConnection> Connect(const TRole& role) {
    return std::make_unique<TNxConnection>(*Engine, Folder.Path, role);
  }

private:
  TServerEngineRun EngineRun{&nx::nxAddSqlStartupSteps};
  TBenchFolder Folder{std::filesystem::current_path()};
  nx::TnxComponentPtr<nx::TnxSqlEngine> Sql = nx::nxCreateComponent<nx::TnxSqlEngine>();
  nx::TnxComponentPtr<nx::TnxServerEngine> Engine = nx::nxCreateComponent<nx::TnxServerEngine>();
};

// ------------------------------------------------------------ SQLite's side

TStep SqliteStep(int code) {
  switch (code) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return {};
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return {TOutcome::Refused, code};
    default:
      return {TOutcome::Failed, code};
  }
}

// A connection of its own thread, its statements prepared.
class TSqliteConnection {
public:
  TSqliteConnection(const std::string& path, const char* synchronous, int32_t cacheKB,
                    const TRole& role) {
    if (sqlite3_open_v2(path.c_str(), &FDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                        SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open " + path);
    sqlite3_busy_timeout(FDb, kDeadlineMs);
    Exec(std::string("PRAGMA synchronous=") + synchronous);
    Exec("PRAGMA cache_size=-" + std::to_string(cacheKB));
    if (role.Kind == TRole::Writer) {
      FStart = Prepare("BEGIN IMMEDIATE");
      FChange[0] = Prepare("UPDATE acct SET bal = bal - ? WHERE id = ?");
      FChange[1] = Prepare("UPDATE acct SET bal = bal + ? WHERE id = ?");
    } else if (role.Kind == TRole::Reader) {
      FStart = Prepare("BEGIN");
      FQuery = Prepare("SELECT SUM(bal), COUNT(*) FROM acct");
    } else if (role.Kind == TRole::Inserter) {
      FChange[0] = Prepare("INSERT INTO t VALUES (?, ?, ?)");
      FQuery = Prepare("SELECT COUNT(*) FROM t");
    }
    FCommit = Prepare("COMMIT");
  }
  ~TSqliteConnection() {
    for (sqlite3_stmt* statement : FStatements) sqlite3_finalize(statement);
    sqlite3_close(FDb);
  }
  TSqliteConnection(const TSqliteConnection&) = delete;
  TSqliteConnection& operator=(const TSqliteConnection&) = delete;

  void Exec(const std::string& text) {
    if (sqlite3_exec(FDb, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(text.substr(0, 40) + ": " + sqlite3_errmsg(FDb));
  }

  TStep Transfer(const TTransfer& t) {
    TStep step = Run(FStart);
    if (step.Ok()) step = Change(0, t.Amount, t.From);
    if (step.Ok()) step = Change(1, t.Amount, t.To);
    if (step.Ok()) step = Run(FCommit);
    if (!step.Ok()) EndTransaction();
    return step;
  }
  TStep ReadTotals(int64_t (&totals)[2]) {
    TStep step = Run(FStart);
    if (step.Ok()) step = Run(FQuery, totals, 2);
    if (step.Ok()) step = Run(FCommit);
    if (!step.Ok()) EndTransaction();
    return step;
  }
  TStep Insert(const TInsertRow& row) {
    sqlite3_bind_int(FChange[0], 1, row.Id);
    sqlite3_bind_int(FChange[0], 2, row.V);
    sqlite3_bind_text(FChange[0], 3, row.S, -1, SQLITE_STATIC);
    return RunChanging(FChange[0]);
  }
  TStep CountRows(int64_t& rows) { return Run(FQuery, &rows, 1); }

private:
  sqlite3_stmt* Prepare(const char* text) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(FDb, text, -1, &statement, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string(text) + ": " + sqlite3_errmsg(FDb));
    FStatements.push_back(statement);
    return statement;
  }
  void EndTransaction() {
    if (!sqlite3_get_autocommit(FDb)) sqlite3_exec(FDb, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  TStep Change(int which, int32_t amount, int32_t id) {
    sqlite3_bind_int(FChange[which], 1, amount);
    sqlite3_bind_int(FChange[which], 2, id);
    return RunChanging(FChange[which]);
  }
  // As ours, a change must touch one row.
  TStep RunChanging(sqlite3_stmt* statement) {
    const TStep step = Run(statement);
    if (step.Ok() && sqlite3_changes(FDb) != 1) return {TOutcome::Failed, -1};
    return step;
  }
  TStep Run(sqlite3_stmt* statement, int64_t* values = nullptr, int count = 0) {
    const int code = sqlite3_step(statement);
    for (int i = 0; code == SQLITE_ROW && i < count; ++i)
      values[i] = sqlite3_column_int64(statement, i);
    sqlite3_reset(statement);
    if (count > 0 && code != SQLITE_ROW) return code == SQLITE_DONE ? TStep{TOutcome::Failed, -3}
                                                                     : SqliteStep(code);
    return SqliteStep(code);
  }

  sqlite3* FDb = nullptr;
  std::vector<sqlite3_stmt*> FStatements;
  sqlite3_stmt *FStart = nullptr, *FCommit = nullptr, *FQuery = nullptr;
  sqlite3_stmt* FChange[2] = {};
};

// A WAL database in a new folder with the workload's table; each
// connection's cache a share of the same memory as ours.
class TSqliteWorld {
public:
  TSqliteWorld(TTable table, const char* synchronous, int connections)
      : FSynchronous(synchronous), FCacheKB(kRecordCacheMB * 1024 / std::max(connections, 1)) {
    TSqliteConnection setup(FPath, synchronous, FCacheKB, {TRole::Setup});
    setup.Exec("PRAGMA journal_mode=WAL");
    if (table == TTable::Accounts) {
      setup.Exec("CREATE TABLE acct(id INTEGER PRIMARY KEY, bal INT)");
      setup.Exec(AccountsScript("BEGIN"));
    } else {
      setup.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v INT, s TEXT)");
      setup.Exec("CREATE INDEX tv ON t(v)");
    }
  }
  std::unique_ptr<TSqliteConnection> Connect(const TRole& role) {
    return std::make_unique<TSqliteConnection>(FPath, FSynchronous, FCacheKB, role);
  }

private:
  TBenchFolder Folder{std::filesystem::current_path()};
  std::string FPath = Folder.Path + "/s.db";
  const char* FSynchronous;
  int32_t FCacheKB;
};

// ------------------------------------------------------------ the pairs

// SQLite's connections in a benchmark of T threads (a reader beside).
int Connections(const benchmark::State& state) { return int(state.range(0)) + 1; }
int Threads(const benchmark::State& state) { return int(state.range(0)); }
// Beside the reader, at least one writer.
int WritersBesideReader(const benchmark::State& state) {
  return std::max(int(state.range(0)) - 1, 1);
}

void ThreadCounts(benchmark::internal::Benchmark* b) {
  b->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8);
}
void ThreadsAndModes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"threads", "mode"})->ArgsProduct({{1, 2, 4, 8}, {0, 1, 2}});
}

// Every pair runs one fixed period (TPeriodRun), timed by hand.
void Period(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

// Default commits against WAL with synchronous=NORMAL: neither syncs each
// commit.
void BM_UpdateTransfers_nx(benchmark::State& state) {
  TNxWorld world(TTable::Accounts, 0);
  MeasureTransfers(state, "BM_UpdateTransfers_nx", world, Threads(state));
}
void BM_UpdateTransfers_sqlite(benchmark::State& state) {
  TSqliteWorld world(TTable::Accounts, "NORMAL", Connections(state));
  MeasureTransfers(state, "BM_UpdateTransfers_sqlite", world, Threads(state));
}
BENCHMARK(BM_UpdateTransfers_nx)->Apply(Period)->Apply(ThreadCounts);
BENCHMARK(BM_UpdateTransfers_sqlite)->Apply(Period)->Apply(ThreadCounts);

// Fail-safe commits against synchronous=FULL.
void BM_DurableCommitTransfers_nx(benchmark::State& state) {
  TNxWorld world(TTable::Accounts, nx::nxSeo(nx::seoForceFailSafe));
  MeasureTransfers(state, "BM_DurableCommitTransfers_nx", world, Threads(state));
}
void BM_DurableCommitTransfers_sqlite(benchmark::State& state) {
  TSqliteWorld world(TTable::Accounts, "FULL", Connections(state));
  MeasureTransfers(state, "BM_DurableCommitTransfers_sqlite", world, Threads(state));
}
BENCHMARK(BM_DurableCommitTransfers_nx)->Apply(Period)->Apply(ThreadCounts);
BENCHMARK(BM_DurableCommitTransfers_sqlite)->Apply(Period)->Apply(ThreadCounts);

void BM_QueryTransfersReader_nx(benchmark::State& state) {
  TNxWorld world(TTable::Accounts, 0);
  MeasureTransfers(state, "BM_QueryTransfersReader_nx", world, WritersBesideReader(state),
                   int(state.range(1)));
}
void BM_QueryTransfersReader_sqlite(benchmark::State& state) {
  TSqliteWorld world(TTable::Accounts, "NORMAL", Connections(state));
  MeasureTransfers(state, "BM_QueryTransfersReader_sqlite", world, WritersBesideReader(state),
                   int(state.range(1)));
}
BENCHMARK(BM_QueryTransfersReader_nx)->Apply(Period)->Apply(ThreadsAndModes);
BENCHMARK(BM_QueryTransfersReader_sqlite)->Apply(Period)->Apply(ThreadsAndModes);

void BM_InsertConcurrent_nx(benchmark::State& state) {
  TNxWorld world(TTable::Inserts, 0);
  MeasureInserts(state, "BM_InsertConcurrent_nx", world, Threads(state));
}
void BM_InsertConcurrent_sqlite(benchmark::State& state) {
  TSqliteWorld world(TTable::Inserts, "NORMAL", Connections(state));
  MeasureInserts(state, "BM_InsertConcurrent_sqlite", world, Threads(state));
}
BENCHMARK(BM_InsertConcurrent_nx)->Apply(Period)->Apply(ThreadCounts);
BENCHMARK(BM_InsertConcurrent_sqlite)->Apply(Period)->Apply(ThreadCounts);

}  // namespace
}  // namespace nxbench
