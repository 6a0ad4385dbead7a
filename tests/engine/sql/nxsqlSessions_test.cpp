// Several clients on one database folder at once. Each thread opens its
// own session, database and statements, as a client program would, and
// only the statement API is used; a model kept beside the clients knows
// what every answer must be. The randomized tests are seeded (NX_SEED),
// CI-sized by default and long with NX_LONG=1; every lock wait is bounded
// by the statement's time-out, and a watchdog ends the process when the
// clients still do not come back, so that a hang fails instead of stalling.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "IcuCodePages.h"
#include "LongRun.h"
#include "SqlStatementSupport.h"
#include "SqlTestSupport.h"
#include "nxllBdeStrings.h"
#include "nxsrThreadContext.h"

namespace nx::test::sessions {
namespace {

// Long enough for any statement of these tests under the sanitizers; a
// lock wait that never ends fails at it instead of hanging.
constexpr int32_t kStatementTimeoutMs = 20000;
// The clients of the thread tests: a wait behind their short transactions
// lasts far less.
constexpr int32_t kStressTimeoutMs = 5000;
// A client that is refused this many times in a row makes no progress (a
// livelock), and one whose waits time out more often meets waits that
// never end: either fails with its counts.
constexpr int kAttemptsInARow = 100;
constexpr int kTimeOutsAllowed = 3;
// The text of an exception the engine did not expect: a client must never
// read it.
constexpr std::string_view kInternalPrefix = "Unexpected exception object raised:";

int Steps(int ci, int longRun) { return nxtest::LongRun() ? longRun : ci; }

std::string Lower(std::string text) {
  for (char& c : text) c = char(std::tolower(uint8_t(c)));
  return text;
}

TnxSqlParamDesc IntParam(int32_t value) {
  TnxSqlParamDesc param;
  param.Kind = 1;
  param.FieldType = uint8_t(nxtInt32);
  param.Data.resize(4);
  std::memcpy(param.Data.data(), &value, 4);
  return param;
}

// What one statement answered: its code and, on failure, the message the
// client reads; on success the counts of its reply and the rows of its
// result (values joined by "|").
struct TAnswer {
  TnxResult Code = 0;
  std::string Message;
  int32_t Affected = -1;
  std::vector<std::string> Rows;
  std::string Reply;  // all of the reply's bytes: a plan's trace too
  bool Ok() const { return Code == 0; }
  std::string Text() const { return std::to_string(Code) + " " + Message; }
};

// A lock wait that reached the statement's time-out. Waits behind the short
// transactions of these tests last far less: one means a cycle of waits the
// engine did not break, or a lock nobody lets go of.
bool IsTimeOut(TnxResult code) { return code == DBIERR_LOCKTIMEOUT || code == nxeTimeOut; }
// Refusals that say "try again": the table or row was locked, the wait
// timed out, or the engine chose this transaction to end a deadlock.
bool IsLockRefusal(TnxResult code) {
  return code == DBIERR_LOCKED || code == DBIERR_DEADLOCK || code == DBIERR_RECLOCKFAILED ||
         IsTimeOut(code);
}

// The failures whose message is not one a client can act on: none at all,
// or the engine's wrapper of an exception it did not expect. Counted across
// the clients and reported once, with the first of each, so that one fault
// does not bury the others.
class TUnclearMessages {
public:
  void Check(const TAnswer& answer, std::string_view what) {
    if (answer.Ok()) return;
    const bool empty = answer.Message.empty();
    const bool internal = answer.Message.find(kInternalPrefix) != std::string::npos;
    if (!empty && !internal) return;
    std::lock_guard lock(FMutex);
    TKind& kind = empty ? FEmpty : FInternal;
    if (kind.Count++ == 0) kind.First = std::string(what) + ": " + answer.Text();
  }
  void Report() {
    std::lock_guard lock(FMutex);
    EXPECT_EQ(FEmpty.Count, 0) << "failures without a message, the first: " << FEmpty.First;
    EXPECT_EQ(FInternal.Count, 0) << "messages with \"" << kInternalPrefix
                                  << "\", the first: " << FInternal.First;
  }

private:
  struct TKind {
    int Count = 0;
    std::string First;
  };
  std::mutex FMutex;
  TKind FEmpty, FInternal;
};

// One client's refusals by code, and how many came in a row: the counts a
// client that makes no progress fails with.
struct TRefusals {
  std::map<TnxResult, int> ByCode;
  int InARow = 0;
  int TimeOuts = 0;
  std::string Text() const {
    std::string text;
    for (const auto& [code, count] : ByCode)
      text += (text.empty() ? "" : ", ") + std::to_string(count) + " x " + std::to_string(code);
    return text.empty() ? "none" : text;
  }
};

// A client's side of a lock: whether its thread started waiting on the
// engine's clock, and whether its statement came back.
struct TParty {
  std::atomic<int> Waits{0};
  std::atomic<bool> Done{false};
};
thread_local TParty* tParty = nullptr;

// The engine's clock as it is, telling the test when a client's thread
// starts a wait on it: how the test sees that a client is blocked on a
// lock without guessing with sleeps.
class TWaitWatch final : public IClock {
public:
  TWaitWatch() : FPrevious(nxSetEngineClock(this)) {}
  ~TWaitWatch() override { nxSetEngineClock(FPrevious); }
  TWaitWatch(const TWaitWatch&) = delete;
  TWaitWatch& operator=(const TWaitWatch&) = delete;

  int64_t NowMs() override { return FReal.NowMs(); }
  void Sleep(int64_t ms) override { FReal.Sleep(ms); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cond,
                 int64_t deadlineMs, const std::function<bool()>& ready) override {
    if (tParty) {
      ++tParty->Waits;
      Signal();
    }
    return FReal.WaitUntil(lock, cond, deadlineMs, ready);
  }

  // Runs Work on a new thread as Party's client, marking it done after.
  std::jthread Start(TParty& party, std::function<void()> work) {
    return std::jthread([this, &party, work = std::move(work)] {
      tParty = &party;
      work();
      tParty = nullptr;
      party.Done = true;
      Signal();
    });
  }
  // Until Party's client waits on a lock or is back; false when neither
  // happens within a minute (a hang guard, not a timing).
  bool AwaitBlockedOrDone(const TParty& party) {
    std::unique_lock lock(FMutex);
    return FChanged.wait_for(lock, std::chrono::minutes(1),
                             [&] { return party.Waits > 0 || party.Done; });
  }

private:
  void Signal() {
    { std::lock_guard lock(FMutex); }
    FChanged.notify_all();
  }

  TSteadyClock FReal;
  IClock* FPrevious;
  std::mutex FMutex;
  std::condition_variable FChanged;
};

// How far each client of a thread test came, and how often clients were
// refused: what a watchdog reports.
struct TProgress {
  explicit TProgress(size_t clients) : Steps(clients) {}
  std::string Text() const {
    std::string text = "refusals " + std::to_string(Refusals) + "; steps of each client:";
    for (const auto& steps : Steps) text += " " + std::to_string(steps);
    return text;
  }
  std::vector<std::atomic<int>> Steps;
  std::atomic<int> Refusals{0};
};

// Ends the process when the clients of a test do not come back: an engine
// that deadlocks inside itself must fail the run, not hang it.
class TWatchdog {
public:
  TWatchdog(std::string what, const TProgress& progress)
      : FThread([this, what = std::move(what), &progress] {
          std::unique_lock lock(FMutex);
          const auto limit = std::chrono::seconds(nxtest::LongRun() ? 3600 : 300);
          if (FEnded.wait_for(lock, limit, [&] { return FDone; })) return;
          std::fprintf(stderr, "%s: the clients did not come back; %s\n", what.c_str(),
                       progress.Text().c_str());
          std::fflush(stderr);
          std::abort();
        }) {}
  ~TWatchdog() {
    {
      std::lock_guard lock(FMutex);
      FDone = true;
    }
    FEnded.notify_all();
    FThread.join();
  }
  TWatchdog(const TWatchdog&) = delete;
  TWatchdog& operator=(const TWatchdog&) = delete;

private:
  std::mutex FMutex;
  std::condition_variable FEnded;
  bool FDone = false;
  std::thread FThread;
};

// A started engine with the SQL engine on a temporary folder; each client
// opens its own session and database there.
class nxsqlSessions : public TSqlEngineWorld {
protected:
  // One client: a session, its database on the folder, its statements;
  // one thread at a time.
  class TClient {
  public:
    explicit TClient(TServerWorld& world, int32_t timeoutMs = kStatementTimeoutMs)
        : FDb(world.Database()), FTimeoutMs(timeoutMs) {}

    TAnswer Run(const std::string& text, const TnxSqlParamList& params = {}) {
      TnxAbstractStatement* statement = nullptr;
      TAnswer answer;
      if (!FDb || FDb->StatementAlloc(statement, FTimeoutMs) != 0) {
        answer.Code = -1;
        answer.Message = "no statement";
        return answer;
      }
      answer = Prepare(statement, text);
      if (answer.Ok()) answer = Execute(statement, params);
      nxFreeServerObject(statement);
      return answer;
    }
    // Text's rows, sorted; a failure fails the caller's test.
    std::vector<std::string> Sorted(const std::string& text) {
      TAnswer answer = Run(text);
      EXPECT_TRUE(answer.Ok()) << text << ": " << answer.Text();
      std::sort(answer.Rows.begin(), answer.Rows.end());
      return answer.Rows;
    }
    void MustRun(const std::string& text) {
      const TAnswer answer = Run(text);
      EXPECT_TRUE(answer.Ok()) << text << ": " << answer.Text();
    }

    static TAnswer Prepare(TnxAbstractStatement* statement, const std::string& text) {
      TnxMemoryStream messages;
      TAnswer answer;
      answer.Code = statement->Prepare(0, AnsiToWide(text), &messages);
      if (!answer.Ok()) answer.Message = MessageOf(messages);
      return answer;
    }
    static TAnswer Execute(TnxAbstractStatement* statement, const TnxSqlParamList& params) {
      TAnswer answer;
      TnxMemoryStream reply;
      if (!params.empty()) {
        TnxSqlParamList copy = params;
        answer.Code = statement->SetParams(copy, &reply);
        if (!answer.Ok()) {
          answer.Message = MessageOf(reply);
          return answer;
        }
        reply.Clear();
      }
      TnxAbstractCursor* cursor = nullptr;
      answer.Code = statement->Execute(cursor, 0, &reply);
      answer.Reply = Bytes(reply);
      if (!answer.Ok()) {
        answer.Message = MessageOf(reply);
      } else {
        if (answer.Reply.size() >= 8) std::memcpy(&answer.Affected, answer.Reply.data() + 4, 4);
        if (cursor) answer.Rows = Rows(*cursor, true);
      }
      nxFreeServerObject(cursor);
      return answer;
    }
    TnxServerDatabase* Db() const { return FDb; }
    int32_t TimeoutMs() const { return FTimeoutMs; }

  private:
    static std::string MessageOf(TnxMemoryStream& stream) {
      const std::string bytes = Bytes(stream);
      return bytes.size() > 4 ? bytes.substr(4) : std::string();
    }

    TnxServerDatabase* FDb;
    int32_t FTimeoutMs;
  };

  // One statement prepared once and run again and again.
  class TKept {
  public:
    TKept(TClient& client, const std::string& text) {
      if (client.Db() && client.Db()->StatementAlloc(FStatement, client.TimeoutMs()) == 0) {
        const TAnswer prepared = TClient::Prepare(FStatement, text);
        EXPECT_TRUE(prepared.Ok()) << text << ": " << prepared.Text();
      }
    }
    ~TKept() { nxFreeServerObject(FStatement); }
    TKept(const TKept&) = delete;
    TKept& operator=(const TKept&) = delete;

    TAnswer Run(const TnxSqlParamList& params = {}) {
      if (!FStatement) {
        TAnswer none;
        none.Code = -1;
        none.Message = "no statement";
        return none;
      }
      return TClient::Execute(FStatement, params);
    }

  private:
    TnxAbstractStatement* FStatement = nullptr;
  };

  void TearDown() override { Unclear.Report(); }

  // A statement that failed: its message is checked (see TUnclearMessages).
  void Failed(const TAnswer& answer, std::string_view what) {
    EXPECT_FALSE(answer.Ok()) << what;
    Unclear.Check(answer, what);
  }

  // Start, the steps, then COMMIT (or ROLLBACK when not Commit): success,
  // or the failure that ended it. After a failure the client rolls back,
  // which answers success or a clear message (the engine may have ended
  // the transaction already).
  TAnswer RunTransaction(TClient& client, const std::vector<std::function<TAnswer()>>& steps,
                         bool commit, const std::string& start = "START TRANSACTION") {
    TAnswer answer = client.Run(start);
    for (size_t i = 0; answer.Ok() && i < steps.size(); ++i) answer = steps[i]();
    if (answer.Ok()) answer = client.Run(commit ? "COMMIT" : "ROLLBACK");
    if (answer.Ok()) return answer;
    const TAnswer rollback = client.Run("ROLLBACK");
    Unclear.Check(rollback, "ROLLBACK after a failure");
    return answer;
  }

  // Attempt until it succeeds. A lock refusal is tried again, up to
  // kAttemptsInARow in a row and kTimeOutsAllowed time-outs in all: more
  // fails the test with the counts, as does any other failure. False when
  // the client gave up.
  bool UntilNotRefused(const std::function<TAnswer()>& attempt, const std::string& who,
                       TRefusals& refusals, std::atomic<int>& allRefusals) {
    for (;;) {
      const TAnswer answer = attempt();
      if (answer.Ok()) {
        refusals.InARow = 0;
        return true;
      }
      Failed(answer, who);
      if (!IsLockRefusal(answer.Code)) {
        ADD_FAILURE() << who << ": " << answer.Text();
        return false;
      }
      ++refusals.ByCode[answer.Code];
      ++allRefusals;
      refusals.TimeOuts += IsTimeOut(answer.Code);
      if (++refusals.InARow >= kAttemptsInARow || refusals.TimeOuts > kTimeOutsAllowed) {
        ADD_FAILURE() << who << ": gave up after " << refusals.InARow << " refusals in a row, "
                      << refusals.TimeOuts << " of all its waits timed out; refused with "
                      << refusals.Text() << "; the last: " << answer.Text();
        return false;
      }
      std::this_thread::yield();
    }
  }

  // Runs Work(i) on Count threads, each its own client, started together.
  template <class TWork>
  void OnThreads(int count, const std::string& trace, TWork work) {
    std::latch start(count);
    std::vector<std::jthread> threads;
    for (int i = 0; i < count; ++i)
      threads.emplace_back([&, i] {
        SCOPED_TRACE(trace);
        TClient client(World, kStressTimeoutMs);
        start.arrive_and_wait();
        work(i, client);
      });
  }

  static std::string SeedTrace(uint32_t seed) { return "NX_SEED=" + std::to_string(seed); }

  TUnclearMessages Unclear;
};

// ------------------------------------------------ DDL beside SELECT and DML

// ddl(id, val): CREATE INDEX and DROP INDEX on val in one session, while
// others count the rows of val = 3 (a statement made afresh each time and
// one kept prepared) and one more inserts, updates and deletes. The writer
// never changes a row of val 3 and makes at most one more with each
// statement, so the count only grows and each answer lies between the
// writer's statements done before it and those started after it.
TEST_F(nxsqlSessions, DdlBesideSelectAndDmlAnswersRightOrClearly) {
  const uint32_t seed = Seed();
  SCOPED_TRACE(SeedTrace(seed));
  const int writes = Steps(150, 3000), reads = Steps(150, 3000), ddls = Steps(40, 800);
  constexpr int32_t kRows = 60;
  TClient setup(World);
  setup.MustRun("CREATE TABLE ddl (id INTEGER PRIMARY KEY, val INTEGER)");
  std::string fill = "START TRANSACTION";
  std::map<int32_t, int32_t> model;
  for (int32_t id = 1; id <= kRows; ++id) {
    model[id] = id % 5 + 1;
    fill += ";\nINSERT INTO ddl (id, val) VALUES (" + std::to_string(id) + ", " +
            std::to_string(model[id]) + ")";
  }
  setup.MustRun(fill + ";\nCOMMIT");
  const int32_t baseThrees = kRows / 5;
  std::atomic<int> threesStarted{0}, threesDone{0};
  // Clients: the writer, the fresh reader, the kept reader, the DDL.
  TProgress progress(4);
  std::atomic<int> ddlDone{0};
  bool indexed = false;
  TWatchdog watchdog("DdlBesideSelectAndDml", progress);
  const std::string count = "SELECT COUNT(*) FROM ddl WHERE val = 3";
  OnThreads(4, SeedTrace(seed), [&](int role, TClient& client) {
    if (role == 0) {
      std::mt19937 random(seed);
      int32_t nextId = kRows + 1;
      for (int step = 0; step < writes; ++step, ++progress.Steps[0]) {
        std::vector<int32_t> others;
        for (const auto& [id, val] : model)
          if (val != 3) others.push_back(id);
        const int32_t val = int32_t(random() % 5) + 1;
        const unsigned kind = others.empty() ? 0 : unsigned(random() % 3);
        const int32_t id = kind == 0 ? nextId++ : others[random() % others.size()];
        const bool makesAThree = kind != 2 && val == 3;
        std::string text;
        if (kind == 0)
          text = "INSERT INTO ddl (id, val) VALUES (?, ?)";
        else if (kind == 1)
          text = "UPDATE ddl SET val = ? WHERE id = ?";
        else
          text = "DELETE FROM ddl WHERE id = ?";
        const TnxSqlParamList params = kind == 0   ? TnxSqlParamList{IntParam(id), IntParam(val)}
                                       : kind == 1 ? TnxSqlParamList{IntParam(val), IntParam(id)}
                                                   : TnxSqlParamList{IntParam(id)};
        if (makesAThree) ++threesStarted;
        const TAnswer answer = client.Run(text, params);
        if (!answer.Ok()) {
          Failed(answer, text);
          continue;
        }
        EXPECT_EQ(answer.Affected, 1) << text << " id " << id;
        if (kind == 2)
          model.erase(id);
        else
          model[id] = val;
        if (makesAThree) ++threesDone;
      }
    } else if (role == 1 || role == 2) {
      std::unique_ptr<TKept> kept = role == 2 ? std::make_unique<TKept>(client, count) : nullptr;
      // The kept reader also looks up a row of val 3 by its key: it never
      // changes.
      std::unique_ptr<TKept> lookup =
          role == 2 ? std::make_unique<TKept>(client, "SELECT val FROM ddl WHERE id = ?") : nullptr;
      for (int step = 0; step < reads; ++step, ++progress.Steps[size_t(role)]) {
        if (lookup) {
          const int32_t three = 5 * (step % (kRows / 5)) + 2;
          const TAnswer found = lookup->Run({IntParam(three)});
          if (found.Ok()) {
            EXPECT_EQ(found.Rows, std::vector<std::string>{"3"}) << "row " << three;
          } else {
            Failed(found, "the lookup of row " + std::to_string(three));
          }
        }
        const int32_t least = baseThrees + threesDone;
        const TAnswer answer = kept ? kept->Run() : client.Run(count);
        const int32_t most = baseThrees + threesStarted;
        if (!answer.Ok()) {
          Failed(answer, count);
          continue;
        }
        ASSERT_EQ(answer.Rows.size(), 1u);
        const int32_t counted = std::stoi(answer.Rows[0]);
        EXPECT_TRUE(counted >= least && counted <= most)
            << (kept ? "kept" : "fresh") << " statement counted " << counted << ", between "
            << least << " and " << most << " expected";
      }
    } else {
      for (int step = 0; step < ddls; ++step, ++progress.Steps[3]) {
        const std::string text =
            indexed ? "DROP INDEX ddl.ddl_val" : "CREATE INDEX ddl_val ON ddl (val)";
        const TAnswer answer = client.Run(text);
        if (answer.Ok()) {
          indexed = !indexed;
          ++ddlDone;
        } else {
          Failed(answer, text);
          ++progress.Refusals;
        }
      }
    }
  });
  RecordProperty("ddl_done", ddlDone.load());
  RecordProperty("ddl_refused", progress.Refusals.load());
  // Alone again: the table holds the writer's rows, and the index (made
  // once more if the last DDL dropped it) counts what a scan counts.
  std::vector<std::string> expected;
  for (const auto& [id, val] : model) expected.push_back(std::to_string(id) + "|" + std::to_string(val));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(setup.Sorted("SELECT id, val FROM ddl"), expected);
  const std::vector<std::string> threes = {std::to_string(baseThrees + threesDone)};
  EXPECT_EQ(setup.Sorted(count), threes);
  if (!indexed) setup.MustRun("CREATE INDEX ddl_val ON ddl (val)");
  EXPECT_EQ(setup.Sorted(count), threes);
  setup.MustRun("DROP INDEX ddl.ddl_val");
}

// ------------------------------------------------ transfers

// acct(id, bal): writers move amounts between accounts in transactions of
// two UPDATEs, trying again when refused for a lock; readers sum the
// balances in autocommit, in a transaction and in a snapshot transaction
// (twice in a transaction, which must read the same both times). Every
// read sees the whole total; at the end each balance is its start plus the
// committed transfers.
TEST_F(nxsqlSessions, TransfersKeepTheTotalInEveryRead) {
  const uint32_t seed = Seed();
  SCOPED_TRACE(SeedTrace(seed));
  constexpr int kWriters = 3, kReaders = 2;
  constexpr int32_t kAccounts = 8, kStart = 1000;
  const int transfers = Steps(40, 800), readsEach = Steps(60, 1200);
  TClient setup(World);
  setup.MustRun("CREATE TABLE acct (id INTEGER PRIMARY KEY, bal INTEGER)");
  for (int32_t id = 1; id <= kAccounts; ++id)
    setup.MustRun("INSERT INTO acct (id, bal) VALUES (" + std::to_string(id) + ", " +
                  std::to_string(kStart) + ")");
  const std::string total = std::to_string(kAccounts * kStart) + "|" + std::to_string(kAccounts);
  std::vector<std::map<int32_t, int32_t>> moved(kWriters);
  TProgress progress(kWriters + kReaders);
  TWatchdog watchdog("TransfersKeepTheTotal", progress);
  OnThreads(kWriters + kReaders, SeedTrace(seed), [&](int role, TClient& client) {
    const std::string who = (role < kWriters ? "writer " : "reader ") + std::to_string(role);
    TRefusals refusals;
    std::atomic<int>& steps = progress.Steps[size_t(role)];
    if (role < kWriters) {
      std::mt19937 random(seed + uint32_t(role));
      TKept debit(client, "UPDATE acct SET bal = bal - ? WHERE id = ?");
      TKept credit(client, "UPDATE acct SET bal = bal + ? WHERE id = ?");
      for (int step = 0; step < transfers; ++step, ++steps) {
        const int32_t from = int32_t(random() % kAccounts) + 1;
        const int32_t to = int32_t((from + random() % (kAccounts - 1)) % kAccounts) + 1;
        const int32_t amount = int32_t(random() % 50) + 1;
        auto update = [&](TKept& statement, int32_t id) {
          const TAnswer answer = statement.Run({IntParam(amount), IntParam(id)});
          if (answer.Ok()) {
            EXPECT_EQ(answer.Affected, 1) << who << " account " << id;
          }
          return answer;
        };
        const std::vector<std::function<TAnswer()>> transfer = {
            [&] { return update(debit, from); }, [&] { return update(credit, to); }};
        if (!UntilNotRefused([&] { return RunTransaction(client, transfer, true); }, who,
                             refusals, progress.Refusals))
          return;
        moved[size_t(role)][from] -= amount;
        moved[size_t(role)][to] += amount;
      }
      return;
    }
    // Each mode in turn; in a transaction the sum is read twice and must
    // not change in between.
    const char* const starts[] = {nullptr, "START TRANSACTION", "START TRANSACTION SNAPSHOT"};
    for (int step = 0; step < readsEach; ++step, ++steps) {
      const char* start = starts[(step + role) % 3];
      const std::string mode = who + " " + (start ? start : "autocommit");
      std::vector<std::string> first;
      auto read = [&] {
        const TAnswer answer = client.Run("SELECT SUM(bal), COUNT(*) FROM acct");
        if (answer.Ok()) {
          EXPECT_EQ(answer.Rows, std::vector<std::string>{total}) << mode;
          if (!first.empty()) {
            EXPECT_EQ(answer.Rows, first) << mode << ", the second read";
          }
          first = answer.Rows;
        }
        return answer;
      };
      const auto attempt = [&] {
        first.clear();
        return start ? RunTransaction(client, {read, read}, true, start) : read();
      };
      if (!UntilNotRefused(attempt, mode, refusals, progress.Refusals)) return;
    }
  });
  RecordProperty("refusals", progress.Refusals.load());
  std::vector<std::string> expected;
  for (int32_t id = 1; id <= kAccounts; ++id) {
    int32_t bal = kStart;
    for (const auto& writer : moved)
      if (auto it = writer.find(id); it != writer.end()) bal += it->second;
    expected.push_back(std::to_string(id) + "|" + std::to_string(bal));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(setup.Sorted("SELECT id, bal FROM acct"), expected);
  EXPECT_EQ(setup.Sorted("SELECT SUM(bal), COUNT(*) FROM acct"), std::vector<std::string>{total});
}

// ------------------------------------------------ disjoint inserts and deletes

// keyed(id, grp, tag) with an index on grp and one on tag: each thread
// inserts, changes and deletes rows of its own ids, alone or in small
// transactions that commit or roll back. At the end the rows are the
// model's, and every way to them (a scan, an ORDER BY and a WHERE served
// by each index) finds the same.
TEST_F(nxsqlSessions, DisjointInsertsAndDeletesKeepEveryIndexRight) {
  const uint32_t seed = Seed();
  SCOPED_TRACE(SeedTrace(seed));
  constexpr int kThreads = 3;
  constexpr int32_t kGroups = 10;
  const int transactions = Steps(50, 1000);
  TClient setup(World);
  setup.MustRun("CREATE TABLE keyed (id INTEGER PRIMARY KEY, grp INTEGER, tag VARCHAR(16))");
  setup.MustRun("CREATE INDEX keyed_grp ON keyed (grp)");
  setup.MustRun("CREATE INDEX keyed_tag ON keyed (tag)");
  struct TRow {
    int32_t Grp;
    std::string Tag;
  };
  std::vector<std::map<int32_t, TRow>> models(kThreads);
  TProgress progress(kThreads);
  TWatchdog watchdog("DisjointInsertsAndDeletes", progress);
  OnThreads(kThreads, SeedTrace(seed), [&](int thread, TClient& client) {
    const std::string who = "thread " + std::to_string(thread);
    std::mt19937 random(seed + uint32_t(thread));
    std::map<int32_t, TRow>& model = models[size_t(thread)];
    TRefusals refusals;
    int32_t next = 0;
    for (int step = 0; step < transactions; ++step, ++progress.Steps[size_t(thread)]) {
      std::map<int32_t, TRow> after = model;
      std::vector<std::string> texts;
      for (int ops = 1 + int(random() % 3); ops > 0; --ops) {
        const int32_t grp = int32_t(random() % kGroups);
        const std::string tag = "g" + std::to_string(grp) + "t" + std::to_string(thread);
        const unsigned kind = after.empty() ? 0 : unsigned(random() % 3);
        if (kind == 0) {
          const int32_t id = thread + kThreads * next++;
          after[id] = {grp, tag};
          texts.push_back("INSERT INTO keyed (id, grp, tag) VALUES (" + std::to_string(id) + ", " +
                          std::to_string(grp) + ", '" + tag + "')");
          continue;
        }
        auto it = std::next(after.begin(), long(random() % after.size()));
        const std::string where = " WHERE id = " + std::to_string(it->first);
        if (kind == 1) {
          it->second = {grp, tag};
          texts.push_back("UPDATE keyed SET grp = " + std::to_string(grp) + ", tag = '" + tag +
                          "'" + where);
        } else {
          texts.push_back("DELETE FROM keyed" + where);
          after.erase(it);
        }
      }
      const bool alone = texts.size() == 1 && random() % 2 == 0;
      const bool commit = alone || random() % 4 != 0;
      std::vector<std::function<TAnswer()>> steps;
      for (const std::string& text : texts)
        steps.push_back([&client, &who, text] {
          const TAnswer answer = client.Run(text);
          if (answer.Ok()) {
            EXPECT_EQ(answer.Affected, 1) << who << ": " << text;
          }
          return answer;
        });
      const auto attempt = [&] { return alone ? steps[0]() : RunTransaction(client, steps, commit); };
      if (!UntilNotRefused(attempt, who, refusals, progress.Refusals)) return;
      if (commit) model = std::move(after);
    }
  });
  RecordProperty("refusals", progress.Refusals.load());

  std::map<int32_t, TRow> all;
  for (const auto& model : models) all.insert(model.begin(), model.end());
  std::vector<std::string> rows, grps;
  for (const auto& [id, row] : all) {
    rows.push_back(std::to_string(id) + "|" + std::to_string(row.Grp) + "|" + row.Tag);
    grps.push_back(std::to_string(row.Grp));
  }
  std::sort(rows.begin(), rows.end());
  std::sort(grps.begin(), grps.end(), [](const std::string& a, const std::string& b) {
    return std::stoi(a) < std::stoi(b);
  });
  EXPECT_EQ(setup.Sorted("SELECT id, grp, tag FROM keyed"), rows);
  EXPECT_EQ(setup.Run("SELECT grp FROM keyed ORDER BY grp").Rows, grps) << "in the order of grp";
  EXPECT_EQ(setup.Sorted("SELECT COUNT(*) FROM keyed"), std::vector<std::string>{std::to_string(all.size())});
  // Each value found through its index: the plan must read the index, or
  // the check would only repeat the scan.
  const TAnswer plan = setup.Run("#L+ #V+ SELECT id FROM keyed WHERE grp = 1");
  EXPECT_TRUE(plan.Ok()) << plan.Text();
  EXPECT_NE(plan.Reply.find("Index name:keyed_grp"), std::string::npos) << "no index read";
  std::map<std::string, std::vector<std::string>> byGrp, byTag;
  for (const auto& [id, row] : all) {
    byGrp[std::to_string(row.Grp)].push_back(std::to_string(id));
    byTag[row.Tag].push_back(std::to_string(id));
  }
  for (int32_t grp = -1; grp <= kGroups; ++grp) {
    std::vector<std::string>& ids = byGrp[std::to_string(grp)];
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(setup.Sorted("SELECT id FROM keyed WHERE grp = " + std::to_string(grp)), ids)
        << "grp " << grp;
  }
  byTag["none"];
  for (auto& [tag, ids] : byTag) {
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(setup.Sorted("SELECT id FROM keyed WHERE tag = '" + tag + "'"), ids) << "tag " << tag;
  }
}

// ------------------------------------------------ small fixed cases

// A holder's transaction keeps a table; each waiter's UPDATE of the same
// table starts only after it, must wait (seen on the engine's clock) and
// not be refused, and goes through once the holder commits. Behind a
// reader two writers wait together: only the lock's way of upgrading a read
// to a write could make a cycle of them, and the reader ends.
TEST_F(nxsqlSessions, AWriterWaitsForTheHoldersCommit) {
  struct TCase {
    const char* Name;
    const char* Holds;  // run by the holder inside its transaction
    std::vector<std::vector<std::string>> Waiters;  // each waiter's statements
    const char* After;  // v of rows 1, 2, 3 once all is done
  };
  const std::vector<TCase> cases = {
      {"behind a writer, alone", "UPDATE w SET v = v + 1 WHERE id = 1",
       {{"UPDATE w SET v = v + 10 WHERE id = 2"}}, "1|10|0"},
      {"behind a writer, in a transaction", "UPDATE w SET v = v + 1 WHERE id = 1",
       {{"START TRANSACTION", "UPDATE w SET v = v + 10 WHERE id = 2", "COMMIT"}}, "1|10|0"},
      {"two writers behind a reader", "SELECT COUNT(*) FROM w",
       {{"UPDATE w SET v = v + 10 WHERE id = 2"}, {"UPDATE w SET v = v + 100 WHERE id = 3"}},
       "0|10|100"},
      {"two writers in transactions behind a reader", "SELECT COUNT(*) FROM w",
       {{"START TRANSACTION", "UPDATE w SET v = v + 10 WHERE id = 2", "COMMIT"},
        {"START TRANSACTION", "UPDATE w SET v = v + 100 WHERE id = 3", "COMMIT"}},
       "0|10|100"},
  };
  TWaitWatch watch;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TClient holder(World);
    holder.MustRun("CREATE TABLE w (id INTEGER PRIMARY KEY, v INTEGER)");
    holder.MustRun("INSERT INTO w (id, v) VALUES (1, 0)");
    holder.MustRun("INSERT INTO w (id, v) VALUES (2, 0)");
    holder.MustRun("INSERT INTO w (id, v) VALUES (3, 0)");
    holder.MustRun("START TRANSACTION");
    holder.MustRun(c.Holds);
    std::vector<std::unique_ptr<TClient>> clients;
    std::vector<TParty> parties(c.Waiters.size());
    std::vector<std::vector<TAnswer>> answers(c.Waiters.size());
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < c.Waiters.size(); ++i) {
      TClient& client = *clients.emplace_back(std::make_unique<TClient>(World));
      threads.push_back(watch.Start(parties[i], [&, i] {
        for (const std::string& text : c.Waiters[i]) answers[i].push_back(client.Run(text));
      }));
      EXPECT_TRUE(watch.AwaitBlockedOrDone(parties[i])) << "waiter " << i << " neither waits nor ends";
    }
    const TAnswer commit = holder.Run("COMMIT");
    EXPECT_TRUE(commit.Ok()) << commit.Text();
    threads.clear();
    for (size_t i = 0; i < answers.size(); ++i)
      for (size_t s = 0; s < answers[i].size(); ++s)
        EXPECT_TRUE(answers[i][s].Ok())
            << "waiter " << i << ": " << c.Waiters[i][s] << ": " << answers[i][s].Text();
    const std::vector<std::string> v = holder.Run("SELECT v FROM w ORDER BY id").Rows;
    std::string after;
    for (const std::string& value : v) after += (after.empty() ? "" : "|") + value;
    EXPECT_EQ(after, c.After);
    holder.MustRun("DROP TABLE w");
  }
}

// No block a statement read stays pinned once it has returned, inside an
// open transaction or outside any (each statement kept prepared, its
// cursors alive): every image another session's commit retired from a
// pinned block would stay as long as the reader's session idles.
TEST_F(nxsqlSessions, NoBlockIsKeptPinnedBetweenStatements) {
  TClient reader(World), writer(World);
  writer.MustRun("CREATE TABLE k (id INTEGER PRIMARY KEY, v INTEGER)");
  for (int32_t id = 1; id <= 3; ++id)
    writer.MustRun("INSERT INTO k (id, v) VALUES (" + std::to_string(id) + ", 1)");
  const auto pinned = [&] {
    TnxServerRootTable* table = reader.Db()->Folder().FindTable("k");
    if (!table) return -1;
    TnxBaseFile& file = *table->MainFile();
    int32_t pins = 0;
    for (uint32_t n = 0; n < file.UsedBlockCount; ++n) {
      TnxBlockGuard guard;
      guard.Image = World.Engine->BufferManager()->GetBlock(file, nullptr, guard.Record, false, n);
      pins += int32_t(guard.Record.Block->PinCount.load()) - 1;
    }
    return pins;
  };
  TKept sum(reader, "SELECT SUM(v) FROM k WHERE id >= 2");
  TKept one(reader, "SELECT v FROM k WHERE id = 3");
  TKept some(reader, "SELECT v FROM k WHERE id >= 2");
  for (const char* start : {"", "START TRANSACTION", "START TRANSACTION SNAPSHOT"}) {
    SCOPED_TRACE(*start ? start : "autocommit");
    if (*start) reader.MustRun(start);
    // Twice: a statement's later runs may read otherwise than its first.
    for (TKept* kept : {&sum, &one, &some, &sum, &one, &some}) {
      const TAnswer answer = kept->Run();
      EXPECT_TRUE(answer.Ok()) << answer.Text();
      EXPECT_EQ(pinned(), 0);
    }
    if (*start) reader.MustRun("COMMIT");
    writer.MustRun("UPDATE k SET v = v + 1 WHERE id = 3");
  }
  EXPECT_EQ(one.Run().Rows, std::vector<std::string>{"4"});
  writer.MustRun("DROP TABLE k");
}

// A lookup by a unique key, kept prepared, reads as any statement does on
// its later runs too: inside its session's transaction it reads that
// transaction's changes and holds what it read until the commit (another
// session's writer waits), and behind another session's writer it waits
// for the commit and reads the row as committed.
TEST_F(nxsqlSessions, AKeptKeyLookupReadsAsAnyStatementDoes) {
  TWaitWatch watch;
  TClient reader(World), writer(World);
  writer.MustRun("CREATE TABLE kl (id INTEGER PRIMARY KEY, v INTEGER)");
  for (int32_t id = 1; id <= 3; ++id)
    writer.MustRun("INSERT INTO kl (id, v) VALUES (" + std::to_string(id) + ", 0)");
  TKept lookup(reader, "SELECT v FROM kl WHERE id = ?");
  const auto value = [&](int32_t id) {
    const TAnswer answer = lookup.Run({IntParam(id)});
    EXPECT_TRUE(answer.Ok()) << answer.Text();
    return answer.Rows;
  };
  const std::vector<std::string> zero{"0"};
  // Its plan kept: later runs may read otherwise than the first.
  EXPECT_EQ(value(1), zero);
  EXPECT_EQ(value(3), zero);

  reader.MustRun("START TRANSACTION");
  reader.MustRun("UPDATE kl SET v = 5 WHERE id = 1");
  EXPECT_EQ(value(1), std::vector<std::string>{"5"});
  reader.MustRun("ROLLBACK");
  EXPECT_EQ(value(1), zero);

  reader.MustRun("START TRANSACTION");
  EXPECT_EQ(value(3), zero);
  {
    TParty party;
    std::jthread thread =
        watch.Start(party, [&] { writer.MustRun("UPDATE kl SET v = 9 WHERE id = 3"); });
    ASSERT_TRUE(watch.AwaitBlockedOrDone(party));
    EXPECT_FALSE(party.Done) << "the writer did not wait for the reader's transaction";
    EXPECT_EQ(value(3), zero);
    reader.MustRun("COMMIT");
  }
  EXPECT_EQ(value(3), std::vector<std::string>{"9"});

  writer.MustRun("START TRANSACTION");
  writer.MustRun("UPDATE kl SET v = 7 WHERE id = 2");
  std::vector<std::string> read;
  {
    TParty party;
    std::jthread thread = watch.Start(party, [&] { read = value(2); });
    ASSERT_TRUE(watch.AwaitBlockedOrDone(party));
    EXPECT_FALSE(party.Done) << "the lookup did not wait for the writer";
    writer.MustRun("COMMIT");
  }
  EXPECT_EQ(read, std::vector<std::string>{"7"});
  writer.MustRun("DROP TABLE kl");
}

// kv(id, v): writers add 1 to a row in transactions that first add 1000
// and then take 999 away, or delete the row and insert it again; readers
// look rows up by key, and read a range of keys, with statements kept
// prepared, outside any transaction. A reader always finds the row (every
// row of the range), never a writer's value in between (1000 or more),
// and never an older value than it read before.
TEST_F(nxsqlSessions, KeyLookupsBesideWritersReadCommittedRows) {
  const uint32_t seed = Seed();
  SCOPED_TRACE(SeedTrace(seed));
  constexpr int kWriters = 2, kReaders = 2;
  constexpr int32_t kRows = 6;
  const int writes = Steps(60, 1200), reads = Steps(300, 6000);
  TClient setup(World);
  setup.MustRun("CREATE TABLE kv (id INTEGER PRIMARY KEY, v INTEGER)");
  for (int32_t id = 1; id <= kRows; ++id)
    setup.MustRun("INSERT INTO kv (id, v) VALUES (" + std::to_string(id) + ", 0)");
  std::vector<std::vector<int32_t>> added(kWriters, std::vector<int32_t>(kRows + 1));
  TProgress progress(kWriters + kReaders);
  TWatchdog watchdog("KeyLookupsBesideWriters", progress);
  OnThreads(kWriters + kReaders, SeedTrace(seed), [&](int role, TClient& client) {
    const std::string who = (role < kWriters ? "writer " : "reader ") + std::to_string(role);
    std::mt19937 random(seed + uint32_t(role));
    TRefusals refusals;
    std::atomic<int>& steps = progress.Steps[size_t(role)];
    if (role < kWriters) {
      TKept up(client, "UPDATE kv SET v = v + 1000 WHERE id = ?");
      TKept down(client, "UPDATE kv SET v = v - 999 WHERE id = ?");
      TKept remove(client, "DELETE FROM kv WHERE id = ?");
      TKept insert(client, "INSERT INTO kv (id, v) VALUES (?, ?)");
      for (int step = 0; step < writes; ++step, ++steps) {
        const int32_t id = int32_t(random() % kRows) + 1;
        const bool again = random() % 3 == 0;
        int32_t v = 0;
        const auto one = [](TAnswer answer) {
          if (answer.Ok()) {
            EXPECT_EQ(answer.Affected, 1);
          }
          return answer;
        };
        std::vector<std::function<TAnswer()>> work;
        if (again) {
          // The row's value, read inside the transaction that puts it back.
          work = {[&] {
                    TAnswer answer = client.Run("SELECT v FROM kv WHERE id = " + std::to_string(id));
                    if (answer.Ok() && answer.Rows.size() == 1) v = std::stoi(answer.Rows[0]);
                    return answer;
                  },
                  [&] { return one(remove.Run({IntParam(id)})); },
                  [&] { return one(insert.Run({IntParam(id), IntParam(v)})); }};
        } else {
          work = {[&] { return one(up.Run({IntParam(id)})); },
                  [&] { return one(down.Run({IntParam(id)})); }};
        }
        if (!UntilNotRefused([&] { return RunTransaction(client, work, true); }, who, refusals,
                             progress.Refusals))
          return;
        if (!again) ++added[size_t(role)][size_t(id)];
      }
      return;
    }
    TKept lookup(client, "SELECT id, v FROM kv WHERE id = ?");
    TKept range(client, "SELECT id, v FROM kv WHERE id >= ? AND id <= ?");
    std::vector<int32_t> last(kRows + 1, 0);
    for (int step = 0; step < reads; ++step, ++steps) {
      const int32_t from = int32_t(random() % kRows) + 1;
      const int32_t to = step % 2 ? from : std::min(kRows, from + 2);
      TAnswer answer;
      if (!UntilNotRefused(
              [&] {
                answer = from == to ? lookup.Run({IntParam(from)})
                                    : range.Run({IntParam(from), IntParam(to)});
                return answer;
              },
              who, refusals, progress.Refusals))
        return;
      std::sort(answer.Rows.begin(), answer.Rows.end());
      ASSERT_EQ(answer.Rows.size(), size_t(to - from + 1)) << who << " rows " << from << "-" << to;
      for (const std::string& row : answer.Rows) {
        const size_t bar = row.find('|');
        const int32_t id = std::stoi(row.substr(0, bar));
        const int32_t v = std::stoi(row.substr(bar + 1));
        EXPECT_LT(v, 1000) << who << " read a writer's change before its commit, row " << id;
        EXPECT_GE(v, last[size_t(id)]) << who << " read an older value of row " << id;
        last[size_t(id)] = v;
      }
    }
  });
  std::vector<std::string> expected;
  for (int32_t id = 1; id <= kRows; ++id) {
    int32_t v = 0;
    for (const auto& writer : added) v += writer[size_t(id)];
    expected.push_back(std::to_string(id) + "|" + std::to_string(v));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(setup.Sorted("SELECT id, v FROM kv"), expected);
}

// Two transactions lock two tables in opposite orders: a real cycle. One
// of them is refused as a deadlock with its message, its client's
// ROLLBACK answers cleanly, and the other goes through.
TEST_F(nxsqlSessions, ARealCycleIsReportedAsADeadlock) {
  TClient a(World), b(World);
  for (const char* table : {"c1", "c2"}) {
    a.MustRun(std::string("CREATE TABLE ") + table + " (id INTEGER PRIMARY KEY, v INTEGER)");
    a.MustRun(std::string("INSERT INTO ") + table + " (id, v) VALUES (1, 0)");
  }
  TWaitWatch watch;
  a.MustRun("START TRANSACTION");
  a.MustRun("UPDATE c1 SET v = v + 1");
  b.MustRun("START TRANSACTION");
  b.MustRun("UPDATE c2 SET v = v + 1");
  TParty party;
  TAnswer aSecond;
  std::jthread thread = watch.Start(party, [&] { aSecond = a.Run("UPDATE c2 SET v = v + 1"); });
  ASSERT_TRUE(watch.AwaitBlockedOrDone(party));
  EXPECT_FALSE(party.Done) << "A's UPDATE of c2 did not wait for B: " << aSecond.Text();
  const TAnswer bSecond = b.Run("UPDATE c1 SET v = v + 1");
  thread.join();
  ASSERT_NE(aSecond.Ok(), bSecond.Ok()) << "A: " << aSecond.Text() << "; B: " << bSecond.Text();
  const TAnswer& refused = aSecond.Ok() ? bSecond : aSecond;
  TClient& victim = aSecond.Ok() ? b : a;
  TClient& survivor = aSecond.Ok() ? a : b;
  Failed(refused, "the refused side of the cycle");
  EXPECT_EQ(refused.Code, DBIERR_DEADLOCK) << refused.Text();
  EXPECT_NE(Lower(refused.Message).find("deadlock"), std::string::npos) << refused.Message;
  const TAnswer rollback = victim.Run("ROLLBACK");
  Unclear.Check(rollback, "the victim's ROLLBACK");
  const TAnswer commit = survivor.Run("COMMIT");
  EXPECT_TRUE(commit.Ok()) << commit.Text();
  // Either way, the survivor added one to each table and the victim none.
  EXPECT_EQ(a.Sorted("SELECT v FROM c1"), std::vector<std::string>{"1"});
  EXPECT_EQ(a.Sorted("SELECT v FROM c2"), std::vector<std::string>{"1"});
}

// A statement that fails inside a transaction ends it; the client's
// ROLLBACK then answers success or a message of its own, what the
// transaction wrote before is gone, and the next transaction works.
TEST_F(nxsqlSessions, ARollbackAfterAFailedStatementAnswersCleanly) {
  const std::vector<std::pair<const char*, const char*>> failures = {
      {"a duplicate key", "INSERT INTO r (id, v) VALUES (1, 0)"},
      {"a division by zero", "UPDATE r SET v = v / 0"},
      {"a missing column", "UPDATE r SET nope = 1"},
  };
  TClient client(World);
  client.MustRun("CREATE TABLE r (id INTEGER PRIMARY KEY, v INTEGER)");
  client.MustRun("INSERT INTO r (id, v) VALUES (1, 5)");
  int32_t id = 100;
  for (const auto& [name, text] : failures) {
    SCOPED_TRACE(name);
    const std::string written = std::to_string(++id);
    client.MustRun("START TRANSACTION");
    client.MustRun("INSERT INTO r (id, v) VALUES (" + written + ", 7)");
    const TAnswer failed = client.Run(text);
    Failed(failed, text);
    Unclear.Check(client.Run("ROLLBACK"), std::string("ROLLBACK after ") + name);
    EXPECT_EQ(client.Sorted("SELECT COUNT(*) FROM r WHERE id = " + written),
              std::vector<std::string>{"0"});
    client.MustRun("START TRANSACTION");
    client.MustRun("UPDATE r SET v = v + 1 WHERE id = 1");
    client.MustRun("COMMIT");
  }
  EXPECT_EQ(client.Sorted("SELECT id, v FROM r"), std::vector<std::string>{"1|8"});
}

// While another session holds a live result on the table, each DDL on it
// is refused with a message that names the table and says it is in use;
// once the other lets go, the same DDLs go through.
TEST_F(nxsqlSessions, ADdlRefusedForOthersHoldingTheTableSaysSo) {
  const std::vector<const char*> ddls = {
      "CREATE INDEX held_v ON held (v)",
      "DROP INDEX held.held_k",
      "ALTER TABLE held ADD w INTEGER",
      "DROP TABLE held",
  };
  TClient owner(World), other(World);
  owner.MustRun("CREATE TABLE held (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER)");
  owner.MustRun("CREATE INDEX held_k ON held (k)");
  owner.MustRun("INSERT INTO held (id, k, v) VALUES (1, 2, 3)");
  TnxAbstractStatement* statement = nullptr;
  ASSERT_EQ(other.Db()->StatementAlloc(statement, kStatementTimeoutMs), 0);
  ASSERT_TRUE(TClient::Prepare(statement, "SELECT * FROM held").Ok());
  TnxAbstractCursor* live = nullptr;
  TnxMemoryStream reply;
  ASSERT_EQ(statement->Execute(live, 2, &reply), 0) << Bytes(reply);
  ASSERT_NE(live, nullptr);
  for (const char* ddl : ddls) {
    SCOPED_TRACE(ddl);
    const TAnswer refused = owner.Run(ddl);
    Failed(refused, ddl);
    const std::string message = Lower(refused.Message);
    EXPECT_NE(message.find("held"), std::string::npos) << refused.Message;
    const bool saysInUse = message.find("in use") != std::string::npos ||
                           message.find("exclusive") != std::string::npos ||
                           message.find("locked") != std::string::npos ||
                           message.find("opened by") != std::string::npos;
    EXPECT_TRUE(saysInUse) << "does not say that others hold the table: " << refused.Message;
  }
  nxFreeServerObject(live);
  nxFreeServerObject(statement);
  for (const char* ddl : ddls) owner.MustRun(ddl);
}

}  // namespace
}  // namespace nx::test::sessions
