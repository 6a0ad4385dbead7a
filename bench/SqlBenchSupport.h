// What the SQL layer's benchmarks share: the server benchmarks' rows in a
// table reached through its SQL proxy; and, for the query benchmarks, one
// generator of the rows of table t for both engines, the table on each
// side, and query trees built by hand until the grammar reads queries.
//
// t: id (the key), name (11 characters), cat = id mod 1000, val = id / 2.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ServerBenchSupport.h"
#include "nxllStreams.h"
#include "nxsqlBlock.h"
#include "nxsqlCP.h"
#include "nxsqlCondExp.h"
#include "nxsqlContext.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlEngine.h"
#include "nxsqlFac.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlFieldRef.h"
#include "nxsqlLiterals.h"
#include "nxsqlRegistration.h"
#include "nxsqlSelect.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlTableProxy.h"
#include "nxsqlTableRef.h"
#include "nxsrServerEngine.h"
#include "nxsrServerEngineBaseCursor.h"
#include "nxsrServerEngineTableCursor.h"

namespace nxbench {

// A server database on a new folder with the rows' table "t" (unique index
// "ByKey", unless another dictionary is given), reached through its SQL
// proxy.
class TProxyBenchTable : public TBenchServerDatabase {
public:
  explicit TProxyBenchTable(std::unique_ptr<nx::TnxServerDataDict> d = KeyedRowsDictionary()) {
    if (Database->TableCreate(false, "t", "", *d, 0, false) != 0)
      throw std::runtime_error("no table");
    // The statements' own transactions are implicit; a user's is fail-safe.
    static_cast<nx::TnxServerTransContext*>(Database->TransContext())->FailSafeDefault = true;
    Proxy = &nx::nxGetSqlDatabaseProxy(*Database, nx::nxSqlDefaultLocale, nx::dmPersistant);
    Table.reset(Proxy->OpenTable(nullptr, "", "", true, 1, "", "t"));
    for (int i = 0; i < 4; ++i) Fields[i] = &Table->GetField(i);
  }
  ~TProxyBenchTable() { Table.reset(); }

  void Fill() {
    if (Proxy->TryStartTransaction(false, false) != 0) throw std::runtime_error("no transaction");
    {
      nx::TnxSqlBatchInsertGuard batch(*Table);
      for (uint32_t i = 0; i < kRecordRows; ++i) {
        const TFixedRow row = FixedRowOf(i);
        Table->InitRecordBuffer();
        Fields[0]->SetValue(nx::Variant(row.Key), 0, false);
        Fields[1]->SetValue(nx::Variant(std::string(row.Text)), 0, false);
        Fields[2]->SetValue(nx::Variant(row.Qty), 0, false);
        Fields[3]->SetValue(nx::Variant(row.Price), 0, false);
        Table->InsertRecord(false);
      }
    }
    Proxy->CommitTransaction();
  }

  nx::TnxSqlDatabaseProxy* Proxy = nullptr;
  std::unique_ptr<nx::TnxSqlTableProxy> Table;
  nx::TnxSqlFieldProxy* Fields[4] = {};
};


inline constexpr uint32_t kQueryRows = 1000000;

struct TQueryRow {
  int32_t Id;
  char Name[12];
  int32_t Cat;
  int32_t Val;
};

inline TQueryRow QueryRow(uint32_t i) {
  TQueryRow row{int32_t(i), {}, int32_t(i % 1000), int32_t(i / 2)};
  std::snprintf(row.Name, sizeof row.Name, "name%07u", i % 10000000u);
  return row;
}

// Our side: t in a database on a new folder, reached through its proxy.
class TQueryBenchDatabase : public TBenchServerDatabase {
public:
  // IndexCat adds the index "ByCat" on cat.
  explicit TQueryBenchDatabase(uint32_t rows = kQueryRows, bool indexCat = false) {
    auto d = nx::TnxServerDataDict::Create();
    nx::TnxFieldsDescriptor& fields = d->FieldsDescriptor();
    fields.AddField("id", "", nx::nxtInt32, 0, 0, true);
    fields.AddField("name", "", nx::nxtNullString, 11, 0, false);
    fields.AddField("cat", "", nx::nxtInt32, 0, 0, false);
    fields.AddField("val", "", nx::nxtInt32, 0, 0, false);
    static_cast<nx::TnxCompKeyDescriptor&>(
        d->EnsureIndicesDescriptor()
            .AddIndex("ById", 0, nx::nxIndexUnique, "", &nx::TnxCompKeyDescriptor::ClassInfo())
            .KeyDescriptor())
        .AddKeyField(0);
    if (indexCat)
      static_cast<nx::TnxCompKeyDescriptor&>(
          d->EnsureIndicesDescriptor()
              .AddIndex("ByCat", 0, nx::nxIndexDuplicates, "",
                        &nx::TnxCompKeyDescriptor::ClassInfo())
              .KeyDescriptor())
          .AddKeyField(2);
    d->CheckValid(true);
    if (Database->TableCreate(false, "t", "", *d, 0, false) != 0)
      throw std::runtime_error("no table t");
    Proxy = &nx::nxGetSqlDatabaseProxy(*Database, nx::nxSqlDefaultLocale, nx::dmPersistant);
    InsertRows(rows);
  }

  // Rows 0 to Rows - 1 of the generator, those that Keep accepts.
  void InsertRows(uint32_t rows, bool (*keep)(uint32_t) = nullptr) {
    std::unique_ptr<nx::TnxSqlTableProxy> t(Proxy->OpenTable(nullptr, "", "", true, 1, "", "t"));
    nx::TnxSqlBatchInsertGuard batch(*t);
    for (uint32_t i = 0; i < rows; ++i) {
      if (keep && !keep(i)) continue;
      const TQueryRow row = QueryRow(i);
      t->InitRecordBuffer();
      t->GetField(0).SetValue(nx::Variant(row.Id), 0, false);
      t->GetField(1).SetValue(nx::Variant(std::string(row.Name)), 0, false);
      t->GetField(2).SetValue(nx::Variant(row.Cat), 0, false);
      t->GetField(3).SetValue(nx::Variant(row.Val), 0, false);
      t->InsertRecord(false);
    }
  }

  nx::TnxSqlDatabaseProxy* Proxy = nullptr;
};

// SQLite set to commit as our SQL pairs do: each commit keeps a journal
// file, so a killed process leaves the tables whole, and nothing is synced.
// A journal held in memory would leave SQLite's file torn instead.
inline void SetSqliteCommitsLikeOurs(sqlite3* db) {
  sqlite3_exec(db,
               "PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF; "
               "PRAGMA locking_mode=EXCLUSIVE",
               nullptr, nullptr, nullptr);
}

// SQLite's side: the same rows, id as the rowid.
class TSqliteQueryTable {
public:
  // IndexCat adds an index on cat.
  explicit TSqliteQueryTable(uint32_t rows = kQueryRows, bool indexCat = false) {
    sqlite3_open((Folder.Path + "/t.db").c_str(), &Db);
    SetSqliteCommitsLikeOurs(Db);
    Exec("PRAGMA cache_size=-" + std::to_string(kRecordCacheMB * 1024));
    Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, cat INTEGER, val INTEGER)");
    InsertRows(rows);
    if (indexCat) Exec("CREATE INDEX ByCat ON t(cat)");
  }
  ~TSqliteQueryTable() { sqlite3_close(Db); }
  void Exec(const std::string& sql) { sqlite3_exec(Db, sql.c_str(), nullptr, nullptr, nullptr); }

  // As TQueryBenchDatabase::InsertRows.
  void InsertRows(uint32_t rows, bool (*keep)(uint32_t) = nullptr) {
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(Db, "INSERT INTO t VALUES(?,?,?,?)", -1, &insert, nullptr);
    Exec("BEGIN");
    for (uint32_t i = 0; i < rows; ++i) {
      if (keep && !keep(i)) continue;
      const TQueryRow row = QueryRow(i);
      sqlite3_bind_int(insert, 1, row.Id);
      sqlite3_bind_text(insert, 2, row.Name, -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(insert, 3, row.Cat);
      sqlite3_bind_int(insert, 4, row.Val);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    Exec("COMMIT");
    sqlite3_finalize(insert);
  }

  TBenchFolder Folder{std::filesystem::current_path()};
  sqlite3* Db = nullptr;
};

// ------------------------------------------------------ two tables l and r

// l and r: k (the key, indexed), s (20 characters), v; l holds keys
// 0 .. 100k - 1 and r the keys 50k .. 150k - 1, the shared half with
// equal rows on both sides.
inline constexpr uint32_t kPairRows = 100000;

struct TPairRow {
  int32_t Key;
  char Text[21];
  int32_t Val;
};

// Row i of l (Right false) or r.
inline TPairRow PairTableRow(bool right, uint32_t i) {
  const uint32_t key = right ? i + kPairRows / 2 : i;
  TPairRow row{int32_t(key), {}, int32_t((key * 7u) % 1000u)};
  std::snprintf(row.Text, sizeof row.Text, "row-%016u", key);
  return row;
}

// Our side: l and r in a database on a new folder.
class TPairBenchDatabase : public TBenchServerDatabase {
public:
  TPairBenchDatabase() {
    Proxy = &nx::nxGetSqlDatabaseProxy(*Database, nx::nxSqlDefaultLocale, nx::dmPersistant);
    for (bool right : {false, true}) {
      const char* const name = right ? "r" : "l";
      auto d = nx::TnxServerDataDict::Create();
      nx::TnxFieldsDescriptor& fields = d->FieldsDescriptor();
      fields.AddField("k", "", nx::nxtInt32, 0, 0, true);
      fields.AddField("s", "", nx::nxtNullString, 20, 0, false);
      fields.AddField("v", "", nx::nxtInt32, 0, 0, false);
      static_cast<nx::TnxCompKeyDescriptor&>(
          d->EnsureIndicesDescriptor()
              .AddIndex("ByK", 0, nx::nxIndexUnique, "", &nx::TnxCompKeyDescriptor::ClassInfo())
              .KeyDescriptor())
          .AddKeyField(0);
      d->CheckValid(true);
      if (Database->TableCreate(false, name, "", *d, 0, false) != 0)
        throw std::runtime_error("no table");
      std::unique_ptr<nx::TnxSqlTableProxy> t(Proxy->OpenTable(nullptr, "", "", true, 1, "", name));
      nx::TnxSqlBatchInsertGuard batch(*t);
      for (uint32_t i = 0; i < kPairRows; ++i) {
        const TPairRow row = PairTableRow(right, i);
        t->InitRecordBuffer();
        t->GetField(0).SetValue(nx::Variant(row.Key), 0, false);
        t->GetField(1).SetValue(nx::Variant(std::string(row.Text)), 0, false);
        t->GetField(2).SetValue(nx::Variant(row.Val), 0, false);
        t->InsertRecord(false);
      }
    }
  }

  nx::TnxSqlDatabaseProxy* Proxy = nullptr;
};

// SQLite's side: the same l and r, k as the rowid.
class TSqlitePairTables {
public:
  TSqlitePairTables() {
    sqlite3_open((Folder.Path + "/lr.db").c_str(), &Db);
    SetSqliteCommitsLikeOurs(Db);
    Exec("PRAGMA temp_store=MEMORY");
    Exec("PRAGMA cache_size=-" + std::to_string(kRecordCacheMB * 1024));
    Exec("BEGIN");
    for (bool right : {false, true}) {
      const std::string name = right ? "r" : "l";
      Exec("CREATE TABLE " + name + "(k INTEGER PRIMARY KEY, s TEXT, v INTEGER)");
      sqlite3_stmt* insert = nullptr;
      sqlite3_prepare_v2(Db, ("INSERT INTO " + name + " VALUES(?,?,?)").c_str(), -1, &insert,
                         nullptr);
      for (uint32_t i = 0; i < kPairRows; ++i) {
        const TPairRow row = PairTableRow(right, i);
        sqlite3_bind_int(insert, 1, row.Key);
        sqlite3_bind_text(insert, 2, row.Text, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 3, row.Val);
        sqlite3_step(insert);
        sqlite3_reset(insert);
      }
      sqlite3_finalize(insert);
    }
    Exec("COMMIT");
  }
  ~TSqlitePairTables() { sqlite3_close(Db); }
  void Exec(const std::string& sql) { sqlite3_exec(Db, sql.c_str(), nullptr, nullptr, nullptr); }

  TBenchFolder Folder{std::filesystem::current_path()};
  sqlite3* Db = nullptr;
};

// ------------------------------------------------------ whole statements

// A database of TDatabase with the SQL engine: one statement prepared on
// it.
template <class TDatabase>
class TSqlStatementBenchOf {
public:
  template <class... TArgs>
  explicit TSqlStatementBenchOf(std::u16string_view text, TArgs... databaseArgs)
      : Database(databaseArgs...) {
    if (Sql->AllocStatement(Statement, Database.Database, 0) != 0)
      throw std::runtime_error("no statement");
    nx::TnxMemoryStream messages;
    if (Statement->Prepare(0, text, &messages) != 0) throw std::runtime_error("no prepare");
  }
  ~TSqlStatementBenchOf() { nx::nxFreeServerObject(Statement); }

  // RunStatement on the statement prepared at construction.
  int64_t Run() { return RunStatement(*Statement); }

  // Prepares Text on a new statement and runs it through RunStatement: the
  // number of rows, -1 when it fails.
  int64_t RunOnce(std::u16string_view text) {
    nx::TnxAbstractStatement* statement = nullptr;
    if (Sql->AllocStatement(statement, Database.Database, 0) != 0) return -1;
    nx::TnxMemoryStream messages;
    const int64_t rows = statement->Prepare(0, text, &messages) == 0 ? RunStatement(*statement) : -1;
    nx::nxFreeServerObject(statement);
    return rows;
  }

  // Runs Statement and reads every field of every result row: the number
  // of rows, -1 when it fails. Not inlined, as StepSqliteStatement:
  // callgrind counts a statement on either side by these names.
  [[gnu::noinline]] int64_t RunStatement(nx::TnxAbstractStatement& statement) {
    nx::TnxAbstractCursor* cursor = nullptr;
    if (statement.Execute(cursor, 0, nullptr) != 0 || !cursor) return -1;
    nx::TnxFieldsDescriptor& descriptor = cursor->GetDataDictionary()->FieldsDescriptor();
    Record.resize(size_t(descriptor.GetRecordLength()));
    const int32_t fields = descriptor.FieldCount();
    int64_t rows = 0;
    cursor->SetToBegin();
    nx::Variant value;
    while (cursor->RecordGetNext(nx::nxltNoLock, Record.data()) == 0) {
      for (int32_t i = 0; i < fields; ++i) cursor->GetFieldValue(Record.data(), i, value);
      benchmark::DoNotOptimize(value);
      ++rows;
    }
    nx::nxFreeServerObject(cursor);
    return rows;
  }

  // Runs the statement for its effect (a cursor it answers is freed):
  // false when it fails.
  bool Execute() {
    nx::TnxAbstractCursor* cursor = nullptr;
    const bool ok = Statement->Execute(cursor, 0, nullptr) == 0;
    nx::nxFreeServerObject(cursor);
    return ok;
  }
  // Prepares and runs another statement once on the same database.
  bool ExecuteOnce(std::u16string_view text) {
    nx::TnxAbstractStatement* statement = nullptr;
    if (Sql->AllocStatement(statement, Database.Database, 0) != 0) return false;
    nx::TnxMemoryStream messages;
    nx::TnxAbstractCursor* cursor = nullptr;
    const bool ok = statement->Prepare(0, text, &messages) == 0 &&
                    statement->Execute(cursor, 0, nullptr) == 0;
    nx::nxFreeServerObject(cursor);
    nx::nxFreeServerObject(statement);
    return ok;
  }

private:
  TServerEngineRun EngineRun{&nx::nxAddSqlStartupSteps};
  TDatabase Database;
  nx::TnxComponentPtr<nx::TnxSqlEngine> Sql = nx::nxCreateComponent<nx::TnxSqlEngine>();
  nx::TnxAbstractStatement* Statement = nullptr;
  std::vector<uint8_t> Record;
};

// T with the SQL engine: one statement prepared on its database.
class TSqlStatementBench : public TSqlStatementBenchOf<TQueryBenchDatabase> {
public:
  explicit TSqlStatementBench(std::u16string_view text, bool indexCat = false)
      : TSqlStatementBenchOf(text, kQueryRows, indexCat) {}
};

// SQLite's side: the statement stepped to its end, every column read.
[[gnu::noinline]] inline int64_t StepSqliteStatement(sqlite3_stmt* statement) {
  const int columns = sqlite3_column_count(statement);
  int64_t rows = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    for (int i = 0; i < columns; ++i) {
      if (sqlite3_column_type(statement, i) == SQLITE_TEXT)
        benchmark::DoNotOptimize(sqlite3_column_text(statement, i));
      else
        benchmark::DoNotOptimize(sqlite3_column_int(statement, i));
    }
    ++rows;
  }
  sqlite3_reset(statement);
  return rows;
}

// Each iteration runs the statement over the million rows of t and reads
// its Expected result rows.
inline void RunStatementNx(benchmark::State& state, std::u16string_view text, int64_t expected,
                           bool indexCat = false) {
  TSqlStatementBench bench(text, indexCat);
  for (auto _ : state)
    if (bench.Run() != expected) state.SkipWithError("wrong number of rows");
  state.SetItemsProcessed(int64_t(state.iterations()) * kQueryRows);
}

inline void RunStatementSqlite(benchmark::State& state, const char* text, int64_t expected,
                               bool indexCat = false) {
  TSqliteQueryTable table(kQueryRows, indexCat);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(table.Db, text, -1, &statement, nullptr);
  for (auto _ : state)
    if (StepSqliteStatement(statement) != expected) state.SkipWithError("wrong number of rows");
  sqlite3_finalize(statement);
  state.SetItemsProcessed(int64_t(state.iterations()) * kQueryRows);
}

// ------------------------------------------------------------ query trees

// A lone column reference as an expression.
inline std::unique_ptr<nx::TnxSqlSimpleExpression> ColumnExpression(nx::TnxSqlNode* parent,
                                                                    const std::string& column) {
  auto expression = std::make_unique<nx::TnxSqlSimpleExpression>(parent);
  auto term = std::make_unique<nx::TnxSqlTerm>(expression.get());
  auto factor = std::make_unique<nx::TnxSqlFacColumn>(term.get());
  auto ref = std::make_unique<nx::TnxSqlFieldRef>(factor.get());
  ref->SetFieldName(column);
  factor->SetFieldRef(std::move(ref));
  term->AddFactor(std::move(factor));
  expression->AddTerm(std::move(term));
  return expression;
}

inline std::unique_ptr<nx::TnxSqlSimpleExpression> IntegerExpression(nx::TnxSqlNode* parent,
                                                                     int64_t value) {
  auto expression = std::make_unique<nx::TnxSqlSimpleExpression>(parent);
  auto term = std::make_unique<nx::TnxSqlTerm>(expression.get());
  auto factor = std::make_unique<nx::TnxSqlFacLit>(term.get());
  auto literal = std::make_unique<nx::TnxSqlIntegerLiteral>(factor.get());
  literal->Value = value;
  factor->Literal = std::move(literal);
  term->AddFactor(std::move(factor));
  expression->AddTerm(std::move(term));
  return expression;
}

// SELECT Column FROM Table WHERE Filter Op Value, in a script of its own,
// bound to the proxy. Op is a comparison code (1 =, 3 <, 4 >, ...).
struct TBenchQuery {
  TBenchQuery(nx::TnxSqlDatabaseProxy& proxy, const std::string& column, const std::string& table,
              const std::string& filter, nx::TnxSqlRelOp op, int64_t value) {
    Script = std::make_unique<nx::TnxSqlBlock>(nullptr);
    auto select = std::make_unique<nx::TnxSqlSELECT>(Script.get());
    auto list = std::make_unique<nx::TnxSqlSelectionList>(select.get());
    auto selection = std::make_unique<nx::TnxSqlSelection>(list.get());
    selection->SetExpression(ColumnExpression(selection.get(), column));
    list->Add(std::move(selection));
    select->SetSelectionList(std::move(list));
    auto from = std::make_unique<nx::TnxSqlTableRefList>(select.get());
    auto ref = std::make_unique<nx::TnxSqlTableRef>(from.get());
    ref->SetTableName(table);
    from->Add(std::move(ref));
    select->SetTableRefList(std::move(from));
    auto where = std::make_unique<nx::TnxSqlCondExp>(select.get());
    auto term = std::make_unique<nx::TnxSqlCondTerm>(where.get());
    auto factor = std::make_unique<nx::TnxSqlCondFactor>(term.get());
    auto predicate = std::make_unique<nx::TnxSqlCPSimple>(factor.get());
    predicate->SetLeft(ColumnExpression(predicate.get(), filter));
    predicate->Operator = op;
    predicate->SetRight(IntegerExpression(predicate.get(), value));
    factor->SetPredicate(std::move(predicate));
    term->AddFactor(std::move(factor));
    where->AddTerm(std::move(term));
    select->SetWhere(std::move(where));
    Select = select.get();
    Script->AddStatement(std::move(select));
    Select->SetDatabaseProxy(&proxy);
    Select->Prepare(true, &Context);
  }

  nx::TnxSqlContext Context{nullptr, 0};
  std::unique_ptr<nx::TnxSqlBlock> Script;
  nx::TnxSqlSELECT* Select = nullptr;
};

}  // namespace nxbench
