// The row builder against SQLite.
//
// Pairs (rows per second on both sides):
// - BM_ScanFilter1M: the nested loop over one table of a million rows with
//   a WHERE that no row passes (val < 0): every row is visited in the
//   engine's buffer and the condition evaluated, nothing is written.
//   SQLite runs the same query over the same rows (no index on val).
// - BM_QueryIndexedJoin: 10,000 rows of s joined to the million rows of t
//   through t's key (t.id = s.k): the planner keys t and drives the loop
//   from s; rows of s per second.
// - BM_QueryFilteredJoin1M: the million rows of t as orders of 10,000
//   customers c, joined on t's indexed cat with a filter on c's region
//   (10,000 answers); rows answered per second.
// - BM_QueryExistsCorrelated: the customers with an order, a correlated
//   EXISTS into t through its index on cat; customers per second.
// - BM_QueryExistsCorrelatedSmall: the same query over small tables, 100
//   customers (ids 0, 20, .. 1980) and a t of 1,000 rows (cat 0 .. 999,
//   indexed), the 50 customers with an order answered: statements per
//   second, where the set-up of each run counts.
// - BM_QueryKeyJoinDistinctInto100k: SELECT DISTINCT ... INTO a temporary
//   table through a key join of l and r (100,000 rows each, half of the
//   keys shared), the sync program's shape; rows of l per second.
// - BM_QueryKeyChain20, BM_QueryKeyChain24: a chain of 20 or 24 tables
//   tN (aN INTEGER PRIMARY KEY, bN INTEGER, xN VARCHAR(40)) of ten rows
//   each, bN of one table equal to the next one's key, the first fixed by
//   a constant; the tables and the conditions listed in no helpful order,
//   one text column of each selected (one row answers). Each iteration
//   prepares, runs and reads the query on both sides: queries per second.
#include <benchmark/benchmark.h>

#include "SqlBenchSupport.h"
#include "nxsqlRowBuilder.h"
#include "nxsqlRowBuilderJoins.h"

namespace nxbench {
namespace {

void BM_ScanFilter1M_nx(benchmark::State& state) {
  TServerEngineRun run(&nx::nxAddSqlStartupSteps);
  TQueryBenchDatabase database;
  TBenchQuery query(*database.Proxy, "id", "t", "val", 3, 0);
  int64_t visited = 0;
  for (auto _ : state) {
    nx::TnxSqlRowBuilder builder(&query.Context, false, false, query.Select->GetWhere(),
                                 query.Script.get(), database.Proxy, nullptr, query.Select);
    builder.AddTable(query.Select->TableList().GetItem(0).TableProxy());
    int32_t rowsRead = 0;
    builder.BuildRows(&query.Context, true, rowsRead, nullptr, 0,
                      [](nx::TnxSqlRowBuilder&, void*) { return true; });
    if (builder.RowsWritten() != 0) state.SkipWithError("a row passed val < 0");
    visited += builder.RowsRead();
  }
  state.SetItemsProcessed(visited);
}
BENCHMARK(BM_ScanFilter1M_nx)->Unit(benchmark::kMillisecond);

void BM_ScanFilter1M_sqlite(benchmark::State& state) {
  TSqliteQueryTable table;
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(table.Db, "SELECT id FROM t WHERE val < 0", -1, &query, nullptr);
  int64_t rows = 0;
  for (auto _ : state) {
    while (sqlite3_step(query) == SQLITE_ROW) ++rows;
    sqlite3_reset(query);
    if (rows != 0) state.SkipWithError("a row passed val < 0");
  }
  sqlite3_finalize(query);
  state.SetItemsProcessed(int64_t(state.iterations()) * kQueryRows);
}
BENCHMARK(BM_ScanFilter1M_sqlite)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------- indexed join

// A table of two int32 columns beside t, on both sides: row i holds
// First(i) and Second(i); Keyed makes the first a unique key.
struct TPairTable {
  const char* Name;
  const char* First;
  const char* Second;
  uint32_t Rows;
  int32_t (*FirstOf)(uint32_t);
  int32_t (*SecondOf)(uint32_t);
  bool Keyed;

  void AddTo(TQueryBenchDatabase& db) const {
    auto d = nx::TnxServerDataDict::Create();
    d->FieldsDescriptor().AddField(First, "", nx::nxtInt32, 0, 0, Keyed);
    d->FieldsDescriptor().AddField(Second, "", nx::nxtInt32, 0, 0, false);
    if (Keyed)
      static_cast<nx::TnxCompKeyDescriptor&>(
          d->EnsureIndicesDescriptor()
              .AddIndex("ByFirst", 0, nx::nxIndexUnique, "",
                        &nx::TnxCompKeyDescriptor::ClassInfo())
              .KeyDescriptor())
          .AddKeyField(0);
    d->CheckValid(true);
    if (db.Database->TableCreate(false, Name, "", *d, 0, false) != 0)
      throw std::runtime_error(std::string("no table ") + Name);
    std::unique_ptr<nx::TnxSqlTableProxy> table(
        db.Proxy->OpenTable(nullptr, "", "", true, 1, "", Name));
    nx::TnxSqlBatchInsertGuard batch(*table);
    for (uint32_t i = 0; i < Rows; ++i) {
      table->InitRecordBuffer();
      table->GetField(0).SetValue(nx::Variant(FirstOf(i)), 0, false);
      table->GetField(1).SetValue(nx::Variant(SecondOf(i)), 0, false);
      table->InsertRecord(false);
    }
  }

  void AddTo(TSqliteQueryTable& table) const {
    table.Exec(std::string("CREATE TABLE ") + Name + "(" + First +
               (Keyed ? " INTEGER PRIMARY KEY, " : " INTEGER, ") + Second + " INTEGER)");
    table.Exec("BEGIN");
    for (uint32_t i = 0; i < Rows; ++i)
      table.Exec(std::string("INSERT INTO ") + Name + " VALUES(" + std::to_string(FirstOf(i)) +
                 ", " + std::to_string(SecondOf(i)) + ")");
    table.Exec("COMMIT");
  }
};

// Each iteration runs Text over t and Pair, reading its Expected rows;
// Items per iteration.
template <class TDatabase>
void RunPairNx(benchmark::State& state, const char* text, int64_t expected, int64_t items) {
  const std::string ascii = text;
  TSqlStatementBenchOf<TDatabase> bench(std::u16string(ascii.begin(), ascii.end()));
  for (auto _ : state)
    if (bench.Run() != expected) state.SkipWithError("wrong number of rows");
  state.SetItemsProcessed(int64_t(state.iterations()) * items);
}

void RunPairSqlite(benchmark::State& state, const TPairTable& pair, bool indexCat,
                   const char* text, int64_t expected, int64_t items) {
  TSqliteQueryTable table(kQueryRows, indexCat);
  pair.AddTo(table);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(table.Db, text, -1, &statement, nullptr);
  for (auto _ : state)
    if (StepSqliteStatement(statement) != expected) state.SkipWithError("wrong number of rows");
  sqlite3_finalize(statement);
  state.SetItemsProcessed(int64_t(state.iterations()) * items);
}

constexpr uint32_t kDriverRows = 10000;

// s (k, v), no index: row i's key k = i * 97 (an id of t), and a value.
constexpr TPairTable kDriver{
    "s", "k", "v", kDriverRows, [](uint32_t i) { return int32_t((i * 97u) % kQueryRows); },
    [](uint32_t i) { return int32_t(i); }, false};

class TIndexedJoinDatabase : public TQueryBenchDatabase {
public:
  TIndexedJoinDatabase() { kDriver.AddTo(*this); }
};

constexpr const char* kIndexedJoin = "SELECT s.v, t.name, t.val FROM s, t WHERE t.id = s.k";

void BM_QueryIndexedJoin_nx(benchmark::State& state) {
  RunPairNx<TIndexedJoinDatabase>(state, kIndexedJoin, kDriverRows, kDriverRows);
}
BENCHMARK(BM_QueryIndexedJoin_nx)->Unit(benchmark::kMillisecond);

void BM_QueryIndexedJoin_sqlite(benchmark::State& state) {
  RunPairSqlite(state, kDriver, false, kIndexedJoin, kDriverRows, kDriverRows);
}
BENCHMARK(BM_QueryIndexedJoin_sqlite)->Unit(benchmark::kMillisecond);

// ------------------------------------- customers: a filtered join, EXISTS
//
// c (id, region): 10,000 customers keyed by id, region = id mod 100; t's
// cat (0 .. 999, indexed) names the customer of each of the million rows.

constexpr uint32_t kCustomers = 10000;

constexpr TPairTable kCustomerTable{"c", "id", "region", kCustomers,
                                    [](uint32_t i) { return int32_t(i); },
                                    [](uint32_t i) { return int32_t(i % 100); }, true};

class TCustomerDatabase : public TQueryBenchDatabase {
public:
  TCustomerDatabase() : TQueryBenchDatabase(kQueryRows, true) { kCustomerTable.AddTo(*this); }
};

// The ten customers of region 7 that have orders (ids 7, 107, .. 907) and
// their 10,000 orders, found through t's index on cat; rows answered per
// second.
constexpr const char* kFilteredJoin =
    "SELECT t.id, t.val, c.id FROM t, c WHERE t.cat = c.id AND c.region = 7";

void BM_QueryFilteredJoin1M_nx(benchmark::State& state) {
  RunPairNx<TCustomerDatabase>(state, kFilteredJoin, 10000, 10000);
}
BENCHMARK(BM_QueryFilteredJoin1M_nx)->Unit(benchmark::kMillisecond);

void BM_QueryFilteredJoin1M_sqlite(benchmark::State& state) {
  RunPairSqlite(state, kCustomerTable, true, kFilteredJoin, 10000, 10000);
}
BENCHMARK(BM_QueryFilteredJoin1M_sqlite)->Unit(benchmark::kMillisecond);

// Each customer probes t's index on cat once; the 1,000 with orders
// answer. Customers per second.
constexpr const char* kExistsCorrelated =
    "SELECT c.id FROM c WHERE EXISTS (SELECT t.id FROM t WHERE t.cat = c.id)";

void BM_QueryExistsCorrelated_nx(benchmark::State& state) {
  RunPairNx<TCustomerDatabase>(state, kExistsCorrelated, 1000, kCustomers);
}
BENCHMARK(BM_QueryExistsCorrelated_nx)->Unit(benchmark::kMillisecond);

void BM_QueryExistsCorrelated_sqlite(benchmark::State& state) {
  RunPairSqlite(state, kCustomerTable, true, kExistsCorrelated, 1000, kCustomers);
}
BENCHMARK(BM_QueryExistsCorrelated_sqlite)->Unit(benchmark::kMillisecond);

constexpr uint32_t kSmallCustomers = 100;
constexpr uint32_t kSmallOrders = 1000;

constexpr TPairTable kSmallCustomerTable{"c", "id", "region", kSmallCustomers,
                                         [](uint32_t i) { return int32_t(i * 20); },
                                         [](uint32_t i) { return int32_t(i % 100); }, true};

class TSmallCustomerDatabase : public TQueryBenchDatabase {
public:
  TSmallCustomerDatabase() : TQueryBenchDatabase(kSmallOrders, true) {
    kSmallCustomerTable.AddTo(*this);
  }
};

void BM_QueryExistsCorrelatedSmall_nx(benchmark::State& state) {
  RunPairNx<TSmallCustomerDatabase>(state, kExistsCorrelated, kSmallCustomers / 2, 1);
}
BENCHMARK(BM_QueryExistsCorrelatedSmall_nx);

void BM_QueryExistsCorrelatedSmall_sqlite(benchmark::State& state) {
  TSqliteQueryTable table(kSmallOrders, true);
  kSmallCustomerTable.AddTo(table);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(table.Db, kExistsCorrelated, -1, &statement, nullptr);
  for (auto _ : state)
    if (StepSqliteStatement(statement) != kSmallCustomers / 2)
      state.SkipWithError("wrong number of rows");
  sqlite3_finalize(statement);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_QueryExistsCorrelatedSmall_sqlite);

// ------------------------------------------- distinct key join into a table

void BM_QueryKeyJoinDistinctInto100k_nx(benchmark::State& state) {
  TSqlStatementBenchOf<TPairBenchDatabase> bench(
      u"SELECT DISTINCT l.v, r.s INTO ##Pairs FROM l, r WHERE l.k = r.k");
  for (auto _ : state) {
    if (!bench.Execute()) state.SkipWithError("the query failed");
    state.PauseTiming();
    if (!bench.ExecuteOnce(u"DROP TABLE ##Pairs")) state.SkipWithError("no drop");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kPairRows);
}
BENCHMARK(BM_QueryKeyJoinDistinctInto100k_nx)->Unit(benchmark::kMillisecond);

void BM_QueryKeyJoinDistinctInto100k_sqlite(benchmark::State& state) {
  TSqlitePairTables tables;
  for (auto _ : state) {
    if (sqlite3_exec(tables.Db,
                     "CREATE TEMP TABLE pairs AS SELECT DISTINCT l.v, r.s FROM l, r "
                     "WHERE l.k = r.k",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
      state.SkipWithError("the query failed");
    state.PauseTiming();
    tables.Exec("DROP TABLE pairs");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kPairRows);
}
BENCHMARK(BM_QueryKeyJoinDistinctInto100k_sqlite)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nxbench

// ------------------------------------------------------------- joins
//
// Two tables l and r of Rows rows each: id, k, v. l holds the keys
// 0 .. Rows - 1 in order; r holds either the same keys shuffled (every l
// row has one partner) or, shifted, Rows / 2 .. Rows * 3 / 2 - 1 in order
// (half of l without a partner).
//
// Pair: BM_QueryEquiJoin100k_nx / _sqlite: an inner join of 100k x 100k
// rows on an unindexed int column (the hash join; the hash table's memory
// need is reported as hash_bytes). Pair: BM_QueryLargeJoin1M_nx / _sqlite:
// a LEFT JOIN of 1.2M x 1.2M rows on indexed int columns, beyond the hash
// join's limit (the merge join, both sides in place). Rows of both tables
// read per second. Pair: BM_QueryMergeJoin100k_nx / _sqlite: the same LEFT
// JOIN at 100k x 100k with the merge join forced.

namespace nxbench {
namespace {

constexpr uint32_t kEquiJoinRows = 100000;
constexpr uint32_t kLargeJoinRows = 1200000;

int32_t JoinBenchKey(bool right, bool shifted, uint32_t rows, uint32_t i) {
  if (!right) return int32_t(i);
  // 7919 is prime to every row count used here: a permutation.
  return shifted ? int32_t(i + rows / 2) : int32_t((uint64_t(i) * 7919u) % rows);
}

class TJoinBenchDatabase : public TBenchServerDatabase {
public:
  TJoinBenchDatabase(uint32_t rows, bool indexed, bool shifted) {
    Proxy = &nx::nxGetSqlDatabaseProxy(*Database, nx::nxSqlDefaultLocale, nx::dmPersistant);
    for (bool right : {false, true}) {
      const char* const name = right ? "r" : "l";
      auto d = nx::TnxServerDataDict::Create();
      nx::TnxFieldsDescriptor& fields = d->FieldsDescriptor();
      fields.AddField("id", "", nx::nxtInt32, 0, 0, true);
      fields.AddField("k", "", nx::nxtInt32, 0, 0, true);
      fields.AddField("v", "", nx::nxtInt32, 0, 0, false);
      if (indexed)
        static_cast<nx::TnxCompKeyDescriptor&>(
            d->EnsureIndicesDescriptor()
                .AddIndex("ByK", 0, nx::nxIndexUnique, "", &nx::TnxCompKeyDescriptor::ClassInfo())
                .KeyDescriptor())
            .AddKeyField(1);
      d->CheckValid(true);
      if (Database->TableCreate(false, name, "", *d, 0, false) != 0)
        throw std::runtime_error("no table");
      std::unique_ptr<nx::TnxSqlTableProxy> t(Proxy->OpenTable(nullptr, "", "", true, 1, "", name));
      RecordLength = t->RecordLength();
      nx::TnxSqlBatchInsertGuard batch(*t);
      for (uint32_t i = 0; i < rows; ++i) {
        t->InitRecordBuffer();
        t->GetField(0).SetValue(nx::Variant(int32_t(i)), 0, false);
        t->GetField(1).SetValue(nx::Variant(JoinBenchKey(right, shifted, rows, i)), 0, false);
        t->GetField(2).SetValue(nx::Variant(int32_t(i % 1000)), 0, false);
        t->InsertRecord(false);
      }
    }
  }

  nx::TnxSqlDatabaseProxy* Proxy = nullptr;
  int32_t RecordLength = 0;
};

class TSqliteJoinTables {
public:
  TSqliteJoinTables(uint32_t rows, bool indexed, bool shifted) {
    sqlite3_open((Folder.Path + "/join.db").c_str(), &Db);
    SetSqliteCommitsLikeOurs(Db);
    Exec("PRAGMA temp_store=MEMORY");
    Exec("PRAGMA cache_size=-" + std::to_string(kRecordCacheMB * 1024));
    Exec("BEGIN");
    for (bool right : {false, true}) {
      const std::string name = right ? "r" : "l";
      Exec("CREATE TABLE " + name + "(id INTEGER PRIMARY KEY, k INTEGER NOT NULL, v INTEGER)");
      sqlite3_stmt* insert = nullptr;
      sqlite3_prepare_v2(Db, ("INSERT INTO " + name + " VALUES(?,?,?)").c_str(), -1, &insert,
                         nullptr);
      for (uint32_t i = 0; i < rows; ++i) {
        sqlite3_bind_int(insert, 1, int32_t(i));
        sqlite3_bind_int(insert, 2, JoinBenchKey(right, shifted, rows, i));
        sqlite3_bind_int(insert, 3, int32_t(i % 1000));
        sqlite3_step(insert);
        sqlite3_reset(insert);
      }
      sqlite3_finalize(insert);
      if (indexed) Exec("CREATE UNIQUE INDEX " + name + "ByK ON " + name + "(k)");
    }
    Exec("COMMIT");
  }
  ~TSqliteJoinTables() { sqlite3_close(Db); }
  void Exec(const std::string& sql) { sqlite3_exec(Db, sql.c_str(), nullptr, nullptr, nullptr); }

  TBenchFolder Folder{std::filesystem::current_path()};
  sqlite3* Db = nullptr;
};

template <uint32_t Rows, bool Indexed, bool Shifted>
class TJoinBenchDatabaseOf : public TJoinBenchDatabase {
public:
  TJoinBenchDatabaseOf() : TJoinBenchDatabase(Rows, Indexed, Shifted) {}
};

constexpr char16_t kEquiJoinText[] = u"SELECT l.id, r.id FROM l, r WHERE l.k = r.k";
constexpr char kEquiJoinTextSqlite[] = "SELECT l.id, r.id FROM l, r WHERE l.k = r.k";
constexpr char16_t kLargeJoinText[] = u"SELECT l.id, r.id FROM l LEFT JOIN r ON l.k = r.k";
constexpr char kLargeJoinTextSqlite[] = "SELECT l.id, r.id FROM l LEFT JOIN r ON l.k = r.k";

void BM_QueryEquiJoin100k_nx(benchmark::State& state) {
  TSqlStatementBenchOf<TJoinBenchDatabaseOf<kEquiJoinRows, false, false>> bench(kEquiJoinText);
  for (auto _ : state)
    if (bench.Run() != kEquiJoinRows) state.SkipWithError("wrong number of rows");
  state.SetItemsProcessed(int64_t(state.iterations()) * 2 * kEquiJoinRows);
  TJoinBenchDatabase layout(1, false, false);
  state.counters["hash_bytes"] =
      double(nx::nxSqlHashJoinMemoryNeed(kEquiJoinRows, layout.RecordLength, 1).Total);
}
BENCHMARK(BM_QueryEquiJoin100k_nx)->Unit(benchmark::kMillisecond);

void BM_QueryEquiJoin100k_sqlite(benchmark::State& state) {
  TSqliteJoinTables tables(kEquiJoinRows, false, false);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(tables.Db, kEquiJoinTextSqlite, -1, &statement, nullptr);
  for (auto _ : state)
    if (StepSqliteStatement(statement) != kEquiJoinRows) state.SkipWithError("wrong number of rows");
  sqlite3_finalize(statement);
  state.SetItemsProcessed(int64_t(state.iterations()) * 2 * kEquiJoinRows);
}
BENCHMARK(BM_QueryEquiJoin100k_sqlite)->Unit(benchmark::kMillisecond);

// The LEFT JOIN of Rows x Rows (shifted keys, both indexed), Methods
// forced where it is not Chosen.
template <uint32_t Rows>
void RunLeftJoinNx(benchmark::State& state, nx::TnxSqlJoinMethods methods) {
  TSqlStatementBenchOf<TJoinBenchDatabaseOf<Rows, true, true>> bench(kLargeJoinText);
  const nx::TnxSqlJoinMethodsScope scope(methods);
  for (auto _ : state)
    if (bench.Run() != Rows) state.SkipWithError("wrong number of rows");
  state.SetItemsProcessed(int64_t(state.iterations()) * 2 * Rows);
}

void RunLeftJoinSqlite(benchmark::State& state, uint32_t rows) {
  TSqliteJoinTables tables(rows, true, true);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(tables.Db, kLargeJoinTextSqlite, -1, &statement, nullptr);
  for (auto _ : state)
    if (StepSqliteStatement(statement) != rows) state.SkipWithError("wrong number of rows");
  sqlite3_finalize(statement);
  state.SetItemsProcessed(int64_t(state.iterations()) * 2 * rows);
}

void BM_QueryLargeJoin1M_nx(benchmark::State& state) {
  RunLeftJoinNx<kLargeJoinRows>(state, nx::TnxSqlJoinMethods::Chosen);
  state.counters["hash_bytes"] = 0;
}
BENCHMARK(BM_QueryLargeJoin1M_nx)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_QueryLargeJoin1M_sqlite(benchmark::State& state) {
  RunLeftJoinSqlite(state, kLargeJoinRows);
}
BENCHMARK(BM_QueryLargeJoin1M_sqlite)->Unit(benchmark::kMillisecond)->Iterations(3);

// The large join's walk at a size callgrind can set up: the same LEFT JOIN
// of 100k x 100k with the merge join forced (the hash join would take it).
constexpr uint32_t kMergeJoinRows = 100000;

void BM_QueryMergeJoin100k_nx(benchmark::State& state) {
  RunLeftJoinNx<kMergeJoinRows>(state, nx::TnxSqlJoinMethods::MergeOnly);
}
BENCHMARK(BM_QueryMergeJoin100k_nx)->Unit(benchmark::kMillisecond);

void BM_QueryMergeJoin100k_sqlite(benchmark::State& state) {
  RunLeftJoinSqlite(state, kMergeJoinRows);
}
BENCHMARK(BM_QueryMergeJoin100k_sqlite)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nxbench

// ------------------------------------------------------ chains of key joins

namespace nxbench {
namespace {

constexpr int kChainTables = 24;
constexpr int kChainRows = 10;

// Table n's b of row a: a key of the next table, so every row starts a
// whole chain.
int32_t ChainNext(int n, int a) { return (a * 7 + n) % kChainRows + 1; }

// Column or table Letter of table n ("a3", "t3").
std::string ChainName(char letter, int n) {
  std::string name(1, letter);
  name += std::to_string(n);
  return name;
}

std::string ChainText(int n, int a) {
  std::string text = ChainName('x', n);
  text += '_';
  text += std::to_string(a);
  return text;
}

// The chain over t1 .. tCount: the FROM list and the conditions in a
// scrambled order (7 and 11 are prime to 20 and 24: each steps through
// every table once).
std::string ChainQuery(int count) {
  std::vector<std::string> conditions{"a1 = 3"};
  for (int n = 2; n <= count; ++n) {
    const std::string key = ChainName('a', n);
    const std::string next = ChainName('b', n - 1);
    conditions.push_back(n % 3 ? next + " = " + key : key + " = " + next);
  }
  std::string text = "SELECT ";
  for (int n = 1; n <= count; ++n) {
    if (n > 1) text += ", ";
    text += ChainName('x', n);
  }
  text += " FROM ";
  for (int i = 0; i < count; ++i) {
    if (i) text += ", ";
    text += ChainName('t', (i * 7) % count + 1);
  }
  for (int i = 0; i < count; ++i) {
    text += i ? " AND " : " WHERE ";
    text += conditions[size_t((i * 11) % count)];
  }
  return text;
}

class TChainDatabase : public TBenchServerDatabase {
public:
  TChainDatabase() {
    nx::TnxSqlDatabaseProxy* proxy =
        &nx::nxGetSqlDatabaseProxy(*Database, nx::nxSqlDefaultLocale, nx::dmPersistant);
    for (int n = 1; n <= kChainTables; ++n) {
      const std::string name = ChainName('t', n);
      auto d = nx::TnxServerDataDict::Create();
      nx::TnxFieldsDescriptor& fields = d->FieldsDescriptor();
      fields.AddField(ChainName('a', n), "", nx::nxtInt32, 0, 0, true);
      fields.AddField(ChainName('b', n), "", nx::nxtInt32, 0, 0, false);
      fields.AddField(ChainName('x', n), "", nx::nxtNullString, 40, 0, false);
      static_cast<nx::TnxCompKeyDescriptor&>(
          d->EnsureIndicesDescriptor()
              .AddIndex("Key", 0, nx::nxIndexUnique, "", &nx::TnxCompKeyDescriptor::ClassInfo())
              .KeyDescriptor())
          .AddKeyField(0);
      d->CheckValid(true);
      if (Database->TableCreate(false, name, "", *d, 0, false) != 0)
        throw std::runtime_error("no table " + name);
      std::unique_ptr<nx::TnxSqlTableProxy> table(
          proxy->OpenTable(nullptr, "", "", true, 1, "", name));
      for (int a = 1; a <= kChainRows; ++a) {
        table->InitRecordBuffer();
        table->GetField(0).SetValue(nx::Variant(int32_t(a)), 0, false);
        table->GetField(1).SetValue(nx::Variant(ChainNext(n, a)), 0, false);
        table->GetField(2).SetValue(nx::Variant(ChainText(n, a)), 0, false);
        if (table->InsertRecord(false) != 0) throw std::runtime_error("no row");
      }
    }
  }
};

void RunChainNx(benchmark::State& state, int count) {
  const std::string text = ChainQuery(count);
  const std::u16string wide(text.begin(), text.end());
  TSqlStatementBenchOf<TChainDatabase> bench(wide);
  for (auto _ : state)
    if (bench.RunOnce(wide) != 1) state.SkipWithError("wrong number of rows");
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void RunChainSqlite(benchmark::State& state, int count) {
  TBenchFolder folder{std::filesystem::current_path()};
  sqlite3* db = nullptr;
  sqlite3_open((folder.Path + "/chain.db").c_str(), &db);
  const auto exec = [db](const std::string& sql) {
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  };
  SetSqliteCommitsLikeOurs(db);
  exec("PRAGMA cache_size=-" + std::to_string(kRecordCacheMB * 1024));
  exec("BEGIN");
  for (int n = 1; n <= kChainTables; ++n) {
    exec("CREATE TABLE " + ChainName('t', n) + " (" + ChainName('a', n) + " INTEGER PRIMARY KEY, " +
         ChainName('b', n) + " INTEGER, " + ChainName('x', n) + " VARCHAR(40))");
    for (int a = 1; a <= kChainRows; ++a)
      exec("INSERT INTO " + ChainName('t', n) + " VALUES (" + std::to_string(a) + ", " +
           std::to_string(ChainNext(n, a)) + ", '" + ChainText(n, a) + "')");
  }
  exec("COMMIT");
  const std::string text = ChainQuery(count);
  for (auto _ : state) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, text.c_str(), -1, &statement, nullptr);
    if (StepSqliteStatement(statement) != 1) state.SkipWithError("wrong number of rows");
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_QueryKeyChain20_nx(benchmark::State& state) { RunChainNx(state, 20); }
BENCHMARK(BM_QueryKeyChain20_nx)->Unit(benchmark::kMillisecond);

void BM_QueryKeyChain20_sqlite(benchmark::State& state) { RunChainSqlite(state, 20); }
BENCHMARK(BM_QueryKeyChain20_sqlite)->Unit(benchmark::kMillisecond);

void BM_QueryKeyChain24_nx(benchmark::State& state) { RunChainNx(state, 24); }
BENCHMARK(BM_QueryKeyChain24_nx)->Unit(benchmark::kMillisecond);

void BM_QueryKeyChain24_sqlite(benchmark::State& state) { RunChainSqlite(state, 24); }
BENCHMARK(BM_QueryKeyChain24_sqlite)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nxbench
