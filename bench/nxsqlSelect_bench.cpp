// Whole SELECT statements over the million rows of t, prepared once and run
// through the SQL engine's statement API, against SQLite's prepared
// statements over the same rows (no index but the key on either side).
//
// Pairs (rows of t per second):
// - BM_QueryDistinctOrder1M_nx / _sqlite: SELECT DISTINCT cat FROM t
//   WHERE val >= 1000 ORDER BY cat, the 1000 answers read;
// - BM_ScanSelect1M_nx / _sqlite: SELECT * FROM t, every row and column
//   read through the result cursor;
// - BM_QueryTopOrder1M_nx / _sqlite: the 10 rows of highest val (no index
//   on val, every value twice): TOP 10 ... ORDER BY val DESC, LIMIT 10;
// - BM_LookupPrefixLike_nx / _sqlite: the 1,000 rows of name LIKE
//   'name0001%' over an index on name, ours case-sensitive (argument 0) or
//   ignoring case (argument 1); SQLite: case-sensitive LIKE, so that its
//   index serves the prefix; rows answered.
// - BM_LookupPrefixLikeFew_nx / _sqlite: the same over a t of 100,000
//   rows, name LIKE 'name000123%' (10 rows), argument as above:
//   statements per second, where the set-up of each run counts.
//
// The cost of one statement (statements per second; every result row and
// column read, the reply stream a client keeps passed to each execution):
// - BM_QuerySmallParam_nx / _sqlite: SELECT name, cat FROM t WHERE id = ?
//   on a 10-row t, prepared once, the parameter set and the statement run
//   each time (SQLite: reset, bind, step);
// - BM_QuerySmallText_nx / _sqlite: SELECT name, cat FROM t WHERE id = 3
//   on the 10-row t, the text prepared, run and freed each time (SQLite:
//   prepare_v2, step, finalize);
// - BM_QuerySmallTextNew_nx / _sqlite: the same with one of 64 texts in
//   turn (... WHERE id = 3 AND 17 >= 0: more texts than a connection keeps
//   bound for texts prepared again), each prepared, run and freed;
// - BM_LookupSqlParam1M_nx / _sqlite: SELECT name, cat FROM t WHERE id = ?
//   on the million rows, a random key each time, prepared once.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "SqlBenchSupport.h"

namespace nxbench {
namespace {

void BM_QueryDistinctOrder1M_nx(benchmark::State& state) {
  RunStatementNx(state, u"SELECT DISTINCT cat FROM t WHERE val >= 1000 ORDER BY cat", 1000);
}
BENCHMARK(BM_QueryDistinctOrder1M_nx)->Unit(benchmark::kMillisecond);

void BM_QueryDistinctOrder1M_sqlite(benchmark::State& state) {
  RunStatementSqlite(state, "SELECT DISTINCT cat FROM t WHERE val >= 1000 ORDER BY cat", 1000);
}
BENCHMARK(BM_QueryDistinctOrder1M_sqlite)->Unit(benchmark::kMillisecond);

void BM_ScanSelect1M_nx(benchmark::State& state) {
  RunStatementNx(state, u"SELECT * FROM t", kQueryRows);
}
BENCHMARK(BM_ScanSelect1M_nx)->Unit(benchmark::kMillisecond);

void BM_ScanSelect1M_sqlite(benchmark::State& state) {
  RunStatementSqlite(state, "SELECT * FROM t", kQueryRows);
}
BENCHMARK(BM_ScanSelect1M_sqlite)->Unit(benchmark::kMillisecond);

void BM_QueryTopOrder1M_nx(benchmark::State& state) {
  RunStatementNx(state, u"SELECT TOP 10 id, name, val FROM t ORDER BY val DESC", 10);
}
BENCHMARK(BM_QueryTopOrder1M_nx)->Unit(benchmark::kMillisecond);

void BM_QueryTopOrder1M_sqlite(benchmark::State& state) {
  RunStatementSqlite(state, "SELECT id, name, val FROM t ORDER BY val DESC LIMIT 10", 10);
}
BENCHMARK(BM_QueryTopOrder1M_sqlite)->Unit(benchmark::kMillisecond);

constexpr char16_t kPrefixLike[] = u"SELECT id, name FROM t WHERE name LIKE 'name0001%'";
constexpr int64_t kPrefixRows = 1000;

// t with the index ByName on name.
class TNameIndexedDatabase : public TQueryBenchDatabase {
public:
  explicit TNameIndexedDatabase(bool ignoreCase, uint32_t rows = kQueryRows)
      : TQueryBenchDatabase(rows) {
    std::unique_ptr<nx::TnxSqlTableProxy> t(Proxy->OpenTable(nullptr, "", "", true, 1, "", "t"));
    const std::string name[] = {"name"};
    t->AddIndex("ByName", name, nx::nxIndexDuplicates, false, ignoreCase);
  }
};

void BM_LookupPrefixLike_nx(benchmark::State& state) {
  TSqlStatementBenchOf<TNameIndexedDatabase> bench(kPrefixLike, state.range(0) != 0);
  for (auto _ : state)
    if (bench.Run() != kPrefixRows) state.SkipWithError("wrong number of rows");
  state.SetItemsProcessed(int64_t(state.iterations()) * kPrefixRows);
}
BENCHMARK(BM_LookupPrefixLike_nx)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// SQLite's side: Text over a t of Rows rows indexed on name, Expected rows
// answered each time, Items counted per statement.
void RunPrefixLikeSqlite(benchmark::State& state, uint32_t rows, const char* text,
                         int64_t expected, int64_t items) {
  TSqliteQueryTable table(rows);
  table.Exec("CREATE INDEX ByName ON t(name)");
  table.Exec("PRAGMA case_sensitive_like=ON");
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(table.Db, text, -1, &statement, nullptr);
  for (auto _ : state)
    if (StepSqliteStatement(statement) != expected) state.SkipWithError("wrong number of rows");
  sqlite3_finalize(statement);
  state.SetItemsProcessed(int64_t(state.iterations()) * items);
}

void BM_LookupPrefixLike_sqlite(benchmark::State& state) {
  RunPrefixLikeSqlite(state, kQueryRows, "SELECT id, name FROM t WHERE name LIKE 'name0001%'",
                      kPrefixRows, kPrefixRows);
}
BENCHMARK(BM_LookupPrefixLike_sqlite)->Unit(benchmark::kMillisecond);

constexpr char16_t kPrefixLikeFew[] = u"SELECT id, name FROM t WHERE name LIKE 'name000123%'";
constexpr uint32_t kPrefixFewTableRows = 100000;
constexpr int64_t kPrefixFewRows = 10;

void BM_LookupPrefixLikeFew_nx(benchmark::State& state) {
  TSqlStatementBenchOf<TNameIndexedDatabase> bench(kPrefixLikeFew, state.range(0) != 0,
                                                   kPrefixFewTableRows);
  for (auto _ : state)
    if (bench.Run() != kPrefixFewRows) state.SkipWithError("wrong number of rows");
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_LookupPrefixLikeFew_nx)->Arg(0)->Arg(1);

void BM_LookupPrefixLikeFew_sqlite(benchmark::State& state) {
  RunPrefixLikeSqlite(state, kPrefixFewTableRows,
                      "SELECT id, name FROM t WHERE name LIKE 'name000123%'", kPrefixFewRows, 1);
}
BENCHMARK(BM_LookupPrefixLikeFew_sqlite);

// A statement's cost: t with Rows rows, statements prepared on it and run
// as a client runs them.
class TSqlOneStatementBench {
public:
  explicit TSqlOneStatementBench(uint32_t rows) : Database(rows) {
    Params[0].Kind = 1;
    Params[0].FieldType = nx::nxtInt32;
    Params[0].Data.resize(4);
  }
  ~TSqlOneStatementBench() { nx::nxFreeServerObject(Statement); }

  nx::TnxAbstractStatement* Prepare(std::u16string_view text) {
    nx::TnxAbstractStatement* statement = nullptr;
    if (Sql->AllocStatement(statement, Database.Database, 0) != 0) return nullptr;
    Messages.SetSize(0);
    if (statement->Prepare(0, text, &Messages) != 0) {
      nx::nxFreeServerObject(statement);
      return nullptr;
    }
    return statement;
  }
  // The statement kept for RunWithKey.
  void PrepareKept(std::u16string_view text) {
    Statement = Prepare(text);
    if (!Statement) throw std::runtime_error("no prepare");
  }

  // Runs a statement and reads every field of every result row: the
  // number of rows, -1 on failure.
  // Not inlined, nor the two below: callgrind counts them by name.
  [[gnu::noinline]] int64_t Run(nx::TnxAbstractStatement& statement) {
    // Emptied, not released: a client keeps its reply buffer.
    Reply.SetSize(0);
    nx::TnxAbstractCursor* cursor = nullptr;
    if (statement.Execute(cursor, 0, &Reply) != 0 || !cursor) {
      nx::nxFreeServerObject(cursor);
      return -1;
    }
    const int32_t fields = cursor->GetDataDictionary()->FieldsDescriptor().FieldCount();
    Record.resize(size_t(cursor->GetDataDictionary()->FieldsDescriptor().GetRecordLength()));
    int64_t rows = 0;
    cursor->SetToBegin();
    while (cursor->RecordGetNext(nx::nxltNoLock, Record.data()) == 0) {
      for (int32_t i = 0; i < fields; ++i) cursor->GetFieldValue(Record.data(), i, Value);
      benchmark::DoNotOptimize(Value);
      ++rows;
    }
    nx::nxFreeServerObject(cursor);
    return rows;
  }
  [[gnu::noinline]] int64_t RunWithKey(int32_t key) {
    std::memcpy(Params[0].Data.data(), &key, 4);
    if (Statement->SetParams(Params, nullptr) != 0) return -1;
    return Run(*Statement);
  }
  // Prepares, runs and frees the text.
  [[gnu::noinline]] int64_t RunText(std::u16string_view text) {
    nx::TnxAbstractStatement* statement = Prepare(text);
    if (!statement) return -1;
    const int64_t rows = Run(*statement);
    nx::nxFreeServerObject(statement);
    return rows;
  }

private:
  TServerEngineRun EngineRun{&nx::nxAddSqlStartupSteps};
  TQueryBenchDatabase Database;
  nx::TnxComponentPtr<nx::TnxSqlEngine> Sql = nx::nxCreateComponent<nx::TnxSqlEngine>();
  nx::TnxAbstractStatement* Statement = nullptr;
  nx::TnxSqlParamList Params = nx::TnxSqlParamList(1);
  nx::TnxMemoryStream Reply, Messages;
  std::vector<uint8_t> Record;
  nx::Variant Value;
};

constexpr uint32_t kSmallRows = 10;

// The keys looked up, the same on both sides.
std::vector<int32_t> LookupKeys(uint32_t rows) {
  std::mt19937 random(96);
  std::vector<int32_t> keys(4096);
  for (int32_t& key : keys) key = int32_t(random() % rows);
  return keys;
}

void RunKeyedNx(benchmark::State& state, uint32_t rows) {
  TSqlOneStatementBench bench(rows);
  bench.PrepareKept(u"SELECT name, cat FROM t WHERE id = ?");
  const std::vector<int32_t> keys = LookupKeys(rows);
  size_t next = 0;
  for (auto _ : state)
    if (bench.RunWithKey(keys[next++ & (keys.size() - 1)]) != 1) {
      state.SkipWithError("wrong number of rows");
      break;
    }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// One execution on SQLite's side, named for callgrind as ours.
[[gnu::noinline]] int64_t RunSqliteWithKey(sqlite3_stmt* statement, int32_t key) {
  sqlite3_bind_int(statement, 1, key);
  return StepSqliteStatement(statement);
}

[[gnu::noinline]] int64_t RunSqliteText(sqlite3* db, const char* text) {
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, text, -1, &statement, nullptr);
  const int64_t rows = StepSqliteStatement(statement);
  sqlite3_finalize(statement);
  return rows;
}

void RunKeyedSqlite(benchmark::State& state, uint32_t rows) {
  TSqliteQueryTable table(rows);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(table.Db, "SELECT name, cat FROM t WHERE id = ?", -1, &statement, nullptr);
  const std::vector<int32_t> keys = LookupKeys(rows);
  size_t next = 0;
  for (auto _ : state) {
    if (RunSqliteWithKey(statement, keys[next++ & (keys.size() - 1)]) != 1) {
      state.SkipWithError("wrong number of rows");
      break;
    }
  }
  sqlite3_finalize(statement);
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_QuerySmallParam_nx(benchmark::State& state) { RunKeyedNx(state, kSmallRows); }
BENCHMARK(BM_QuerySmallParam_nx);

void BM_QuerySmallParam_sqlite(benchmark::State& state) { RunKeyedSqlite(state, kSmallRows); }
BENCHMARK(BM_QuerySmallParam_sqlite);

void BM_QuerySmallText_nx(benchmark::State& state) {
  TSqlOneStatementBench bench(kSmallRows);
  for (auto _ : state)
    if (bench.RunText(u"SELECT name, cat FROM t WHERE id = 3") != 1) {
      state.SkipWithError("wrong number of rows");
      break;
    }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_QuerySmallText_nx);

void BM_QuerySmallText_sqlite(benchmark::State& state) {
  TSqliteQueryTable table(kSmallRows);
  for (auto _ : state) {
    if (RunSqliteText(table.Db, "SELECT name, cat FROM t WHERE id = 3") != 1) {
      state.SkipWithError("wrong number of rows");
      break;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_QuerySmallText_sqlite);

// 64 different texts of one row each, in turn.
constexpr size_t kNewTexts = 64;

std::string NewText(size_t i) {
  return "SELECT name, cat FROM t WHERE id = " + std::to_string(i % kSmallRows) + " AND " +
         std::to_string(i) + " >= 0";
}

void BM_QuerySmallTextNew_nx(benchmark::State& state) {
  TSqlOneStatementBench bench(kSmallRows);
  std::vector<std::u16string> texts;
  for (size_t i = 0; i < kNewTexts; ++i) {
    const std::string text = NewText(i);
    texts.emplace_back(text.begin(), text.end());
  }
  size_t next = 0;
  for (auto _ : state)
    if (bench.RunText(texts[next++ % kNewTexts]) != 1) {
      state.SkipWithError("wrong number of rows");
      break;
    }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_QuerySmallTextNew_nx);

void BM_QuerySmallTextNew_sqlite(benchmark::State& state) {
  TSqliteQueryTable table(kSmallRows);
  std::vector<std::string> texts;
  for (size_t i = 0; i < kNewTexts; ++i) texts.push_back(NewText(i));
  size_t next = 0;
  for (auto _ : state) {
    if (RunSqliteText(table.Db, texts[next++ % kNewTexts].c_str()) != 1) {
      state.SkipWithError("wrong number of rows");
      break;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_QuerySmallTextNew_sqlite);

void BM_LookupSqlParam1M_nx(benchmark::State& state) { RunKeyedNx(state, kQueryRows); }
BENCHMARK(BM_LookupSqlParam1M_nx);

void BM_LookupSqlParam1M_sqlite(benchmark::State& state) { RunKeyedSqlite(state, kQueryRows); }
BENCHMARK(BM_LookupSqlParam1M_sqlite);

}  // namespace
}  // namespace nxbench
