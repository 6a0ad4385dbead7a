// One million keys (Int32, or 20-byte text) inserted in random order into a
// B*-tree index in one transaction, then deleted again in random order in
// one transaction, against SQLite's WITHOUT ROWID table (key, ref) doing
// the same. Both have 512 MB of cache; neither syncs (the commit is
// measured by the journal benchmark). Building an index from a million
// keys in random order (Build*1M): sorted and loaded bottom-up, against
// SQLite's CREATE UNIQUE INDEX over a table of the same rows.
//
// Reading: the same million rows (int key, 20-byte text, int, real) as an
// index over the key on our side and an indexed SQLite table on the other:
// an ordered scan, a seek plus 100 keys, a record number against a count
// of the smaller keys, point lookups; and the rows sorted by their text
// through the sort engine against SQLite's sorter (ORDER BY the unindexed
// text, and CREATE INDEX over it).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "RecordBenchSupport.h"
#include "StorageBenchSupport.h"
#include "nxsdDataDictionaryRegistration.h"
#include "nxseIndexEngineStaticKeyBstarTree.h"
#include "nxseStreamEngineSimple.h"
#include "nxsrDataDictionary.h"
#include "nxsrFileImplWin32.h"
#include "nxsrStorageRegistration.h"
#include "nxseSortEngineMerge.h"
#include "nxsrThreadContext.h"

namespace {

using namespace nx;
using namespace nxbench;

// The number of keys or rows in each data set here, and the item count per iteration in the
// insert, delete, build and sort benchmarks.
constexpr int kKeys = 1000000;

// The static's initializer runs once however often this is called, so every table constructor and
// the sort benchmark can call it first without registering twice.
void Register() {
  static const bool done = [] {
    nxRegisterDictionary();
    nxRegisterStorage();
    return true;
  }();
  (void)done;
}

std::string TextOf(uint32_t v) {
  // The length is always 4 + 10 + 1 + 5 = 20: a 32-bit number has at most ten digits and the
  // remainder at most five. For v = 100000 the result is "key-0000100000-00009". The full number
  // is in the text, so different values give different texts.
  char buf[32];
  std::snprintf(buf, sizeof buf, "key-%010u-%05u", v, v % 99991);
  return buf;  // 20 bytes
}

std::vector<uint32_t> RandomValues() {
  std::vector<uint32_t> values(kKeys);
  // The multiplier is odd, so multiplying modulo 2^32 maps different i to different values, and
  // the unique index never meets a duplicate. For example 1 gives 2654435761 and 2 wraps round to
  // 1013904226. The fixed shuffle seed makes every run use the same order.
  for (int i = 0; i < kKeys; ++i) values[size_t(i)] = uint32_t(i) * 2654435761u;
  std::shuffle(values.begin(), values.end(), std::mt19937(7));
  return values;
}

// A table file with one unique index over K (Int32 or ShortString(20)).
struct TIndexedTable {
  // Sets up the dictionary, opens a file with the settings the dictionary asks for, and creates
  // everything in it within one transaction. The index is left empty for the caller to fill.
  // Folder is declared before Manager, which needs its path.
  explicit TIndexedTable(bool text) : Folder(std::filesystem::current_path()), Manager(Folder.Path) {
    Register();
    Manager.SetMaxRAM(512);
    Dictionary = TnxServerDataDict::Create();
    Dictionary->FieldsDescriptor().AddField("Id", "", nxtInt32, 0, 0, false);
    Dictionary->FieldsDescriptor().AddField("K", "", text ? nxtShortString : nxtInt32,
                                            text ? 20 : 0, 0, false);
    auto& indices = Dictionary->EnsureIndicesDescriptor();
    static_cast<TnxCompKeyDescriptor&>(
        indices.AddIndex("K", 0, 0, "", &TnxCompKeyDescriptor::ClassInfo()).KeyDescriptor())
        .AddKeyField(1);
    Dictionary->CheckValid(true);
    File.FileName = Folder.Path + "/t.nx1";
    File.BufferManager = &Manager;
    // The stream engine and the block size come from the dictionary and are set before the file is
    // opened and its header is written, so that the file agrees with the dictionary stored in it.
    File.StreamEngineName = Dictionary->StreamDescriptor()->StreamEngine();
    File.BlockSizeCode = Dictionary->FilesDescriptor().File(0).BlockSizeIndex();
    File.Open(nxamReadWrite, nxsmExclusive, true, false);
    Access = std::make_unique<TnxBlockAccess>(File, 0, "t");
    // Header, stream engine, stored dictionary and index engines are all written in this one
    // transaction. The stream engine has to exist before the dictionary can be saved through it.
    TBenchTransaction t(Manager, false, nullptr);
    File.InitNewHeader(&t, nullptr, Dictionary->HeaderSignature().data());
    Stream = TnxBaseStreamEngine::CreateForDictionary(*Dictionary, *Access, &t);
    Dictionary->SaveToStreamEngine(*Stream, &t);
    Indices = TnxBaseIndicesEngine::CreateForDictionary(Dictionary->IndicesDescriptor(),
                                                        {Access.get()}, &t, nullptr);
    t.Commit();
    // K is index 1, not 0, because EnsureIndicesDescriptor already supplies an index in front of
    // it; SortRowsNx removes that one to get its own index at 0.
    Index = &Indices->GetIndexEngine(1);
    Record.resize(size_t(Dictionary->FieldsDescriptor().GetRecordLength()));
  }
  // The engines working on the file go first, then the manager releases it, then it is closed.
  // Index points into Indices and is dead from the first line on.
  ~TIndexedTable() {
    Indices.reset();
    Stream.reset();
    Manager.ReleaseFile(File);
    File.Close();
  }

  // Fills field K of the scratch record and lets the key engine build the key from it. The cast to
  // int32_t wraps: 2654435761 becomes -1640531535. The text flag must match the one given to the
  // constructor. The record is shared, so calls must not overlap.
  std::vector<uint8_t> KeyOf(uint32_t v, bool text) {
    Dictionary->FieldsDescriptor().InitRecord(Record.data());
    Dictionary->FieldsDescriptor().SetFieldValue(
        Record.data(), 1, text ? Variant(TextOf(v)) : Variant(int32_t(v)));
    std::vector<uint8_t> key(Index->KeyEngine->KeyLength());
    Index->KeyEngine->BuildKey(Record.data(), key.data(), true, 0);
    return key;
  }

  TBenchFolder Folder;
  TnxBufferManager Manager;
  std::unique_ptr<TnxServerDataDict> Dictionary;
  TnxDualWin32File File;
  std::unique_ptr<TnxBlockAccess> Access;
  std::unique_ptr<TnxBaseStreamEngine> Stream;
  std::unique_ptr<TnxBaseIndicesEngine> Indices;
  // Not owned: it points to an engine inside Indices and is valid as long as that is.
  TnxBaseIndexEngine* Index = nullptr;
  std::vector<uint8_t> Record;
};

// Key i belongs to values[i], and the callers store it with reference i + 1. Building the keys
// beforehand keeps that work out of the timed insertions.
std::vector<std::vector<uint8_t>> KeysOf(TIndexedTable& table, const std::vector<uint32_t>& values,
                                         bool text) {
  std::vector<std::vector<uint8_t>> keys;
  keys.reserve(values.size());
  for (const uint32_t v : values) keys.push_back(table.KeyOf(v, text));
  return keys;
}

// A new SQLite database in folder, no sync, 512 MB of cache, with the table
// create makes.
sqlite3* OpenSqlite(const TBenchFolder& folder, const char* create) {
  sqlite3* db = nullptr;
  sqlite3_open((folder.Path + "/t.db").c_str(), &db);
  // A negative cache_size counts KiB, and 524288 KiB are 512 MB, the limit set for the buffer
  // manager in TIndexedTable. The caller closes the returned connection.
  sqlite3_exec(db, "PRAGMA synchronous=OFF; PRAGMA cache_size=-524288; PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr);
  sqlite3_exec(db, create, nullptr, nullptr, nullptr);
  return db;
}

// Every (value, i + 1) inserted in one transaction.
void InsertRows(sqlite3* db, const std::vector<uint32_t>& values, bool text) {
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &insert, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  std::string s;
  for (size_t i = 0; i < values.size(); ++i) {
    if (text) {
      // The string is reused for each row. Binding it as SQLITE_STATIC works because it is not
      // changed until the row has been stepped and the statement reset.
      s = TextOf(values[i]);
      sqlite3_bind_text(insert, 1, s.data(), int(s.size()), SQLITE_STATIC);
    } else {
      // The same wrap to a signed number as in KeyOf, so both sides hold the same integers and
      // sort them alike.
      sqlite3_bind_int(insert, 1, int32_t(values[i]));
    }
    sqlite3_bind_int64(insert, 2, int64_t(i + 1));
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(insert);
}

void InsertDeleteNx(benchmark::State& state, bool text, bool deleting) {
  const auto values = RandomValues();
  for (auto _ : state) {
    state.PauseTiming();
    TIndexedTable table(text);
    std::vector<std::vector<uint8_t>> keys = KeysOf(table, values, text);
    // When deletions are measured, the index is first filled in a transaction of its own while the
    // clock is stopped. The timed transaction then holds nothing but deletions.
    if (deleting) {
      TBenchTransaction t(table.Manager, false, nullptr);
      for (size_t i = 0; i < keys.size(); ++i) table.Index->InsertKey(&t, keys[i].data(), nullptr, i + 1);
      t.Commit();
      std::shuffle(keys.begin(), keys.end(), std::mt19937(11));
    }
    state.ResumeTiming();
    TBenchTransaction t(table.Manager, false, nullptr);
    size_t done = 0;
    if (deleting) {
      // The keys were shuffled: find each one's reference again.
      std::vector<std::pair<std::vector<uint8_t>, size_t>> byKey;
      // The clock is stopped again while each key is paired with the reference it was stored
      // under, i + 1. The pairs are shuffled with the seed and length that InsertDeleteSqlite uses
      // for its order, so both sides delete in the same sequence.
      state.PauseTiming();
      for (size_t i = 0; i < values.size(); ++i) byKey.push_back({table.KeyOf(values[i], text), i + 1});
      std::shuffle(byKey.begin(), byKey.end(), std::mt19937(11));
      state.ResumeTiming();
      // DeleteKey is given the reference along with the key. Its result is added up, as
      // InsertKey's is below, so a key that was not handled leaves the total short and the check
      // after the commit reports it.
      for (const auto& [key, ref] : byKey) done += table.Index->DeleteKey(&t, key.data(), nullptr, ref);
    } else {
      for (size_t i = 0; i < keys.size(); ++i)
        done += table.Index->InsertKey(&t, keys[i].data(), nullptr, i + 1);
    }
    t.Commit();
    if (done != values.size()) state.SkipWithError("not every key was handled");
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void InsertDeleteSqlite(benchmark::State& state, bool text, bool deleting) {
  const auto values = RandomValues();
  for (auto _ : state) {
    state.PauseTiming();
    TBenchFolder folder(std::filesystem::current_path());
    // WITHOUT ROWID stores the rows in the primary key's own B-tree. There is one tree to
    // maintain, as on the other side, instead of a table plus an index.
    sqlite3* db = OpenSqlite(folder, text ? "CREATE TABLE t(k TEXT, ref INTEGER, PRIMARY KEY(k)) WITHOUT ROWID"
                                          : "CREATE TABLE t(k INTEGER, ref INTEGER, PRIMARY KEY(k)) WITHOUT ROWID");
    sqlite3_stmt* remove = nullptr;
    sqlite3_prepare_v2(db, "DELETE FROM t WHERE k = ?", -1, &remove, nullptr);
    std::vector<std::string> texts;
    if (text)
      for (const uint32_t v : values) texts.push_back(TextOf(v));
    // The strings are bound in place, which holds because texts is complete before the first call
    // and is not changed afterwards.
    auto bind = [&](sqlite3_stmt* s, size_t i) {
      if (text)
        sqlite3_bind_text(s, 1, texts[i].data(), int(texts[i].size()), SQLITE_STATIC);
      else
        sqlite3_bind_int(s, 1, int32_t(values[i]));
    };
    auto insertAll = [&] { InsertRows(db, values, text); };
    // Shuffles positions instead of the values themselves, so that a position still finds both its
    // number and its prepared text.
    std::vector<size_t> order(values.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(11));
    if (deleting) insertAll();
    state.ResumeTiming();
    if (deleting) {
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      for (const size_t i : order) {
        bind(remove, i);
        sqlite3_step(remove);
        sqlite3_reset(remove);
      }
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    } else {
      insertAll();
    }
    state.PauseTiming();
    // The statement must be finalized before the connection is closed, because sqlite3_close
    // refuses to close while statements are open.
    sqlite3_finalize(remove);
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

// An index built from a million keys in random order: ours sorted in
// memory (TnxIndexKeyBatch) and loaded bottom-up into the empty index in
// one transaction; SQLite's CREATE UNIQUE INDEX over a table of the same
// (key, ref) rows. Neither syncs.
void BuildNx(benchmark::State& state, bool text) {
  const auto values = RandomValues();
  for (auto _ : state) {
    state.PauseTiming();
    TIndexedTable table(text);
    const std::vector<std::vector<uint8_t>> keys = KeysOf(table, values, text);
    state.ResumeTiming();
    TBenchTransaction t(table.Manager, false, nullptr);
    // The batch takes all keys with their references, sorts them, and can then tell whether one
    // was refused. FirstRefused equal to Size means none was; only then is LoadInto tried, thanks
    // to the short-circuiting condition.
    TnxIndexKeyBatch batch(*table.Index);
    batch.Reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) batch.Add(keys[i].data(), i + 1);
    batch.Sort();
    size_t at = 0;
    if (batch.FirstRefused() != batch.Size() || !batch.LoadInto(&t, at))
      state.SkipWithError("a key was refused");
    t.Commit();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BuildSqlite(benchmark::State& state, bool text) {
  const auto values = RandomValues();
  for (auto _ : state) {
    state.PauseTiming();
    TBenchFolder folder(std::filesystem::current_path());
    // An ordinary table without a key, so that filling it builds no index over k. The rows go in
    // while the clock is stopped and only CREATE UNIQUE INDEX is timed.
    sqlite3* db = OpenSqlite(folder, text ? "CREATE TABLE t(k TEXT, ref INTEGER)"
                                          : "CREATE TABLE t(k INTEGER, ref INTEGER)");
    InsertRows(db, values, text);
    state.ResumeTiming();
    if (sqlite3_exec(db, "CREATE UNIQUE INDEX tk ON t(k)", nullptr, nullptr, nullptr) != SQLITE_OK)
      state.SkipWithError(sqlite3_errmsg(db));
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_BuildInt1M_nx(benchmark::State& s) { BuildNx(s, false); }
void BM_BuildInt1M_sqlite(benchmark::State& s) { BuildSqlite(s, false); }
void BM_BuildText1M_nx(benchmark::State& s) { BuildNx(s, true); }
void BM_BuildText1M_sqlite(benchmark::State& s) { BuildSqlite(s, true); }

void BM_InsertInt1M_nx(benchmark::State& s) { InsertDeleteNx(s, false, false); }
void BM_InsertInt1M_sqlite(benchmark::State& s) { InsertDeleteSqlite(s, false, false); }
void BM_InsertText1M_nx(benchmark::State& s) { InsertDeleteNx(s, true, false); }
void BM_InsertText1M_sqlite(benchmark::State& s) { InsertDeleteSqlite(s, true, false); }
void BM_DeleteInt1M_nx(benchmark::State& s) { InsertDeleteNx(s, false, true); }
void BM_DeleteInt1M_sqlite(benchmark::State& s) { InsertDeleteSqlite(s, false, true); }

// ----------------------------------------------------------------- reading

// Row i: a key unique among the rows in a scrambled order, a 20-byte text
// in another order, i * 7, i / 4.
struct TRow {
  int32_t Key;
  // Room for the 20 characters RowOf writes and the terminating zero.
  char Text[24];
  int32_t Qty;
  double Price;
};

TRow RowOf(uint32_t i) {
  TRow row{};
  // Distinct for distinct i, since the odd multiplier loses nothing modulo 2^32. Row 1 has key
  // -1640531535, text "row-0000040503-00001", quantity 7 and price 0.25. The text's multiplier is
  // odd too, so the texts are also unique and their order differs from that of the keys.
  row.Key = int32_t(i * 2654435761u);
  std::snprintf(row.Text, sizeof row.Text, "row-%010u-%05u", i * 40503u, i % 99991);
  row.Qty = int32_t(i * 7);
  row.Price = i / 4.0;
  return row;
}

// Our index over the rows' keys (reference i + 1), built once.
TIndexedTable& KeyIndex() {
  // Filled on first use in one transaction and then only read by the benchmarks below. The key
  // goes to KeyOf as unsigned and is cast back there, so its sign is preserved.
  static std::unique_ptr<TIndexedTable> table = [] {
    auto t = std::make_unique<TIndexedTable>(false);
    TBenchTransaction x(t->Manager, false, nullptr);
    for (uint32_t i = 0; i < kKeys; ++i)
      t->Index->InsertKey(&x, t->KeyOf(uint32_t(RowOf(i).Key), false).data(), nullptr, i + 1);
    x.Commit();
    return t;
  }();
  return *table;
}

// SQLite's table of the same rows with a unique index over the key, built
// once.
TSqliteRowTable& SqliteKeyTable() {
  // The rows are inserted first and the index is created over the full table. Its setup falls
  // outside the timed loops, because callers fetch the table before they start iterating.
  static std::unique_ptr<TSqliteRowTable> table = [] {
    auto t = std::make_unique<TSqliteRowTable>();
    t->Exec("PRAGMA cache_size=-524288");
    t->Fill(RowOf);
    t->Exec("CREATE UNIQUE INDEX tk ON t(k)");
    return t;
  }();
  return *table;
}

// Our keys of some rows, in a fixed random order.
std::vector<std::vector<uint8_t>> SomeKeys(TIndexedTable& table, uint32_t count) {
  // RandomRowOrder supplies row numbers and RowOf recomputes each row's key, so every key returned
  // is one that KeyIndex holds.
  std::vector<std::vector<uint8_t>> keys;
  for (const uint32_t i : RandomRowOrder(count)) keys.push_back(table.KeyOf(uint32_t(RowOf(i).Key), false));
  return keys;
}

// One SQLite statement an item, bound to the key of a random row and
// stepped to its end.
void SqliteKeyStatements(benchmark::State& state, const char* sql, uint32_t keyCount) {
  // The SQL text needs one integer parameter and an integer in its first column. The keys are used
  // in turn and start over after the last. The sum exists only to make sure each result is really
  // read.
  TSqliteRowTable& table = SqliteKeyTable();
  std::vector<int32_t> keys;
  for (const uint32_t i : RandomRowOrder(keyCount)) keys.push_back(RowOf(i).Key);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(table.Db, sql, -1, &select, nullptr);
  size_t next = 0;
  int64_t sum = 0;
  for (auto _ : state) {
    sqlite3_bind_int(select, 1, keys[next++ % keys.size()]);
    while (sqlite3_step(select) == SQLITE_ROW) sum += sqlite3_column_int64(select, 0);
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_ScanOrdered1M_nx(benchmark::State& state) {
  TIndexedTable& table = KeyIndex();
  auto path = table.Index->CreateIndexPath();
  uint64_t rows = 0;
  for (auto _ : state) {
    // Clearing the path makes the next NextKey start at the first key again; without it, the
    // second iteration would go on from the end of the first. The row count runs over all
    // iterations and is checked against their number times a million.
    path->Clear();
    while (table.Index->NextKey(nullptr, path.get(), nullptr)) ++rows;
  }
  if (rows != uint64_t(state.iterations()) * kKeys) state.SkipWithError("rows missing");
  state.SetItemsProcessed(int64_t(rows));
}

void BM_ScanOrdered1M_sqlite(benchmark::State& state) {
  TSqliteRowTable& table = SqliteKeyTable();
  sqlite3_stmt* select = nullptr;
  // Only k is selected, so SQLite can answer from the index tk alone, in order and without a sort,
  // which matches a walk over the index on our side.
  sqlite3_prepare_v2(table.Db, "SELECT k FROM t ORDER BY k", -1, &select, nullptr);
  uint64_t rows = 0;
  int64_t sum = 0;
  for (auto _ : state) {
    while (sqlite3_step(select) == SQLITE_ROW) {
      sum += sqlite3_column_int(select, 0);
      ++rows;
    }
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  benchmark::DoNotOptimize(sum);
  if (rows != uint64_t(state.iterations()) * kKeys) state.SkipWithError("rows missing");
  state.SetItemsProcessed(int64_t(rows));
}

// A seek to a random key, then the 99 keys after it: one range an item.
void BM_LookupRange100_nx(benchmark::State& state) {
  TIndexedTable& table = KeyIndex();
  const auto keys = SomeKeys(table, 10000);
  auto path = table.Index->CreateIndexPath();
  size_t next = 0;
  uint64_t met = 0;
  for (auto _ : state) {
    const auto& key = keys[next++ % keys.size()];
    // Places the path on the key, and NextKey then moves it on from there. The loop starts at 1
    // because the found key counts as the first of the hundred. It ends early if the index runs
    // out, so a key near the end yields a shorter range.
    if (table.Index->FindKey(nullptr, key.data(), nullptr, 1, path.get(), 0, 0, 0)) ++met;
    for (int n = 1; n < 100 && table.Index->NextKey(nullptr, path.get(), nullptr); ++n) ++met;
  }
  benchmark::DoNotOptimize(met);
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_LookupRange100_sqlite(benchmark::State& state) {
  // The bound key exists in the table, so the range starts with that key itself, and the limit of
  // 100 includes it.
  SqliteKeyStatements(state, "SELECT k FROM t WHERE k >= ? ORDER BY k LIMIT 100", 10000);
}

// The position of a random key among all keys.
void BM_QueryRecordNumber_nx(benchmark::State& state) {
  TIndexedTable& table = KeyIndex();
  // Each key is located beforehand and keeps a path of its own, so the loop measures only how a
  // position is turned into a record number, not the search for it.
  std::vector<std::unique_ptr<TnxBaseIndexPath>> paths;
  for (const auto& key : SomeKeys(table, 1000)) {
    paths.push_back(table.Index->CreateIndexPath());
    table.Index->FindKey(nullptr, key.data(), nullptr, 0, paths.back().get(), 0, 0, 0);
  }
  size_t next = 0;
  uint64_t sum = 0;
  for (auto _ : state) {
    uint32_t number = 0;
    table.Index->GetRecordNumber(nullptr, paths[next++ % paths.size()].get(), false, number,
                                 nullptr, nullptr, nullptr, nullptr);
    sum += number;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_QueryRecordNumber_sqlite(benchmark::State& state) {
  // SQLite has to step over every smaller key to count them, which can be close to a million for
  // one item. The 1000 keys are the same rows the other side uses if RandomRowOrder gets the same
  // count.
  SqliteKeyStatements(state, "SELECT count(*) FROM t WHERE k < ?", 1000);
}

// An exact search for one random key.
void BM_LookupKey_nx(benchmark::State& state) {
  TIndexedTable& table = KeyIndex();
  const auto keys = SomeKeys(table, 100000);
  auto path = table.Index->CreateIndexPath();
  size_t next = 0;
  uint64_t sum = 0;
  for (auto _ : state) {
    // The path is reused for every search. After a hit it carries the reference of the key found,
    // i + 1 of its row, and adding that up keeps the result in use.
    if (table.Index->FindKey(nullptr, keys[next++ % keys.size()].data(), nullptr, 0, path.get(), 0, 0, 0))
      sum += path->RefNr;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_LookupKey_sqlite(benchmark::State& state) {
  SqliteKeyStatements(state, "SELECT rowid FROM t WHERE k = ?", 100000);
}

// ----------------------------------------------------------------- sorting

// The rows as records (Id, K, Name ShortString(20), Qty, Price), sorted by
// Name: every record put, then every one read back in order.
void SortRowsNx(benchmark::State& state) {
  Register();
  nxStartOperationTimeout(0, true);
  auto dictionary = TnxDataDictionary::Create();
  auto& fields = dictionary->FieldsDescriptor();
  fields.AddField("Id", "", nxtInt32, 0, 0, false);
  fields.AddField("K", "", nxtInt32, 0, 0, false);
  fields.AddField("Name", "", nxtShortString, 20, 0, false);
  fields.AddField("Qty", "", nxtInt32, 0, 0, false);
  fields.AddField("Price", "", nxtDouble, 0, 0, false);
  auto& indices = dictionary->EnsureIndicesDescriptor();
  // Removes the index that EnsureIndicesDescriptor supplied, so that the one over Name becomes
  // index 0, the one given to the sort engine below. Its key field 2 is Name in the order the
  // fields were added.
  indices.RemoveIndex(0);
  static_cast<TnxCompKeyDescriptor&>(
      indices.AddIndex("Name", 0, 2, "", &TnxCompKeyDescriptor::ClassInfo()).KeyDescriptor())
      .AddKeyField(2);
  const size_t length = size_t(fields.GetRecordLength());
  // All records lie one after another in a single block, record i at i * length. They are complete
  // before the loop, so the timing covers sorting but not the making of records.
  std::vector<uint8_t> records(length * kKeys);
  for (uint32_t i = 0; i < kKeys; ++i) {
    uint8_t* record = records.data() + i * length;
    const TRow row = RowOf(i);
    fields.InitRecord(record);
    fields.SetFieldValue(record, 0, Variant(int32_t(i)));
    fields.SetFieldValue(record, 1, Variant(row.Key));
    fields.SetFieldValue(record, 2, Variant(std::string(row.Text)));
    fields.SetFieldValue(record, 3, Variant(row.Qty));
    fields.SetFieldValue(record, 4, Variant(row.Price));
  }
  std::vector<uint8_t> out(length);
  for (auto _ : state) {
    state.PauseTiming();
    TBenchFolder folder(std::filesystem::current_path());
    // Store and engine are new in each iteration, with a folder of their own. The order of
    // declaration matters: the engine uses the store and the store uses the folder, and they are
    // destroyed the other way round.
    TnxTempStorageSortRunStore store(folder.Path);
    TnxMergeSortEngine engine(store, indices.Index(0), *dictionary);
    state.ResumeTiming();
    for (uint32_t i = 0; i < kKeys; ++i) engine.Put(records.data() + i * length);
    // Reading starts only after the last Put, since the smallest record may be the last to arrive.
    // GetNext returns 0 for each record delivered, and another value ends the loop.
    uint32_t rows = 0;
    while (engine.GetNext(out.data()) == 0) ++rows;
    if (rows != kKeys) state.SkipWithError("rows missing");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kKeys);
}

// SQLite's table of the rows without an index over the text, built once.
TSqliteRowTable& SqliteRowTable() {
  // Kept apart from SqliteKeyTable and left without an index over name, so that ORDER BY name has
  // to sort. BM_BuildSortText1M_sqlite uses the same table and drops its index again each time.
  static std::unique_ptr<TSqliteRowTable> table = [] {
    auto t = std::make_unique<TSqliteRowTable>();
    t->Fill(RowOf);
    return t;
  }();
  return *table;
}

// The same sort runs under two names, here and as BM_BuildSortText1M_nx, so that each of the two
// SQLite ways of sorting has a partner to be compared with.
void BM_QuerySortText1M_nx(benchmark::State& state) { SortRowsNx(state); }

void BM_QuerySortText1M_sqlite(benchmark::State& state) {
  TSqliteRowTable& table = SqliteRowTable();
  sqlite3_stmt* select = nullptr;
  // Selects every column because the sort engine also gives back whole records, not just the
  // sorted text.
  sqlite3_prepare_v2(table.Db, "SELECT * FROM t ORDER BY name", -1, &select, nullptr);
  uint64_t rows = 0;
  int64_t sum = 0;
  for (auto _ : state) {
    while (sqlite3_step(select) == SQLITE_ROW) {
      SqliteReadRow(select, sum);
      ++rows;
    }
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  benchmark::DoNotOptimize(sum);
  if (rows != uint64_t(state.iterations()) * kKeys) state.SkipWithError("rows missing");
  state.SetItemsProcessed(int64_t(rows));
}

void BM_BuildSortText1M_nx(benchmark::State& state) { SortRowsNx(state); }

void BM_BuildSortText1M_sqlite(benchmark::State& state) {
  TSqliteRowTable& table = SqliteRowTable();
  for (auto _ : state) {
    table.Exec("CREATE INDEX tn ON t(name)");
    state.PauseTiming();
    // Without the drop, the next iteration could not create the index, and a later ORDER BY name
    // on this shared table could use it instead of sorting. The clock is stopped, so only the
    // creation counts.
    table.Exec("DROP INDEX tn");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kKeys);
}

// The scans and sorts handle a million rows per iteration, so their iteration counts are fixed.
// The lookups have none and leave the number to the library, which repeats them until the timing
// is steady.
BENCHMARK(BM_ScanOrdered1M_nx)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ScanOrdered1M_sqlite)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LookupRange100_nx)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupRange100_sqlite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryRecordNumber_nx)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryRecordNumber_sqlite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupKey_nx);
BENCHMARK(BM_LookupKey_sqlite);
BENCHMARK(BM_QuerySortText1M_nx)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_QuerySortText1M_sqlite)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_BuildSortText1M_nx)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_BuildSortText1M_sqlite)->Unit(benchmark::kMillisecond)->Iterations(2);

// UseRealTime bases the reported rates on elapsed time instead of the CPU time of the benchmark's
// thread. Every iteration prepares a fresh table of a million keys, hence the small fixed count.
BENCHMARK(BM_BuildInt1M_nx)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BuildInt1M_sqlite)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BuildText1M_nx)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BuildText1M_sqlite)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
// A single iteration already consists of a million insertions or deletions, so the time per key is
// an average over many operations.
BENCHMARK(BM_InsertInt1M_nx)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertInt1M_sqlite)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertText1M_nx)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertText1M_sqlite)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteInt1M_nx)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteInt1M_sqlite)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
