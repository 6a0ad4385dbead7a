// One million keys (Int32, or 20-byte text) inserted in random order into a
// B*-tree index in one transaction, then deleted again in random order in
// one transaction, against SQLite's WITHOUT ROWID table (key, ref) doing
// the same. Both have 512 MB of cache; neither syncs (the commit is
// measured by the journal benchmark). Building an index from records goes
// key by key through the same insert.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "StorageBenchSupport.h"
#include "nxsdDataDictionaryRegistration.h"
#include "nxseIndexEngineStaticKeyBstarTree.h"
#include "nxseStreamEngineSimple.h"
#include "nxsrDataDictionary.h"
#include "nxsrFileImplWin32.h"
#include "nxsrStorageRegistration.h"

namespace {

using namespace nx;
using namespace nxbench;

constexpr int kKeys = 1000000;

void Register() {
  static const bool done = [] {
    nxRegisterDictionary();
    nxRegisterStorage();
    return true;
  }();
  (void)done;
}

std::string TextOf(uint32_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "key-%010u-%05u", v, v % 99991);
  return buf;  // 20 bytes
}

std::vector<uint32_t> RandomValues() {
  std::vector<uint32_t> values(kKeys);
  for (int i = 0; i < kKeys; ++i) values[size_t(i)] = uint32_t(i) * 2654435761u;
  std::shuffle(values.begin(), values.end(), std::mt19937(7));
  return values;
}

// A table file with one unique index over K (Int32 or ShortString(20)).
struct TIndexedTable {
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
    File.StreamEngineName = Dictionary->StreamDescriptor()->StreamEngine();
    File.BlockSizeCode = Dictionary->FilesDescriptor().File(0).BlockSizeIndex();
    File.Open(nxamReadWrite, nxsmExclusive, true, false);
    Access = std::make_unique<TnxBlockAccess>(File, 0, "t");
    TBenchTransaction t(Manager, false, nullptr);
    File.InitNewHeader(&t, nullptr, Dictionary->HeaderSignature().data());
    Stream = TnxBaseStreamEngine::CreateForDictionary(*Dictionary, *Access, &t);
    Dictionary->SaveToStreamEngine(*Stream, &t);
    Indices = TnxBaseIndicesEngine::CreateForDictionary(Dictionary->IndicesDescriptor(),
                                                        {Access.get()}, &t, nullptr);
    t.Commit();
    Index = &Indices->GetIndexEngine(1);
    Record.resize(size_t(Dictionary->FieldsDescriptor().GetRecordLength()));
  }
  ~TIndexedTable() {
    Indices.reset();
    Stream.reset();
    Manager.ReleaseFile(File);
    File.Close();
  }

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
  TnxBaseIndexEngine* Index = nullptr;
  std::vector<uint8_t> Record;
};

void InsertDeleteNx(benchmark::State& state, bool text, bool deleting) {
  const auto values = RandomValues();
  for (auto _ : state) {
    state.PauseTiming();
    TIndexedTable table(text);
    std::vector<std::vector<uint8_t>> keys;
    keys.reserve(values.size());
    for (const uint32_t v : values) keys.push_back(table.KeyOf(v, text));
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
      state.PauseTiming();
      for (size_t i = 0; i < values.size(); ++i) byKey.push_back({table.KeyOf(values[i], text), i + 1});
      std::shuffle(byKey.begin(), byKey.end(), std::mt19937(11));
      state.ResumeTiming();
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
    sqlite3* db = nullptr;
    sqlite3_open((folder.Path + "/t.db").c_str(), &db);
    sqlite3_exec(db, "PRAGMA synchronous=OFF; PRAGMA cache_size=-524288", nullptr, nullptr, nullptr);
    sqlite3_exec(db,
                 text ? "CREATE TABLE t(k TEXT, ref INTEGER, PRIMARY KEY(k)) WITHOUT ROWID"
                      : "CREATE TABLE t(k INTEGER, ref INTEGER, PRIMARY KEY(k)) WITHOUT ROWID",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?, ?)", -1, &insert, nullptr);
    sqlite3_stmt* remove = nullptr;
    sqlite3_prepare_v2(db, "DELETE FROM t WHERE k = ?", -1, &remove, nullptr);
    std::vector<std::string> texts;
    if (text)
      for (const uint32_t v : values) texts.push_back(TextOf(v));
    auto bind = [&](sqlite3_stmt* s, size_t i) {
      if (text)
        sqlite3_bind_text(s, 1, texts[i].data(), int(texts[i].size()), SQLITE_STATIC);
      else
        sqlite3_bind_int(s, 1, int32_t(values[i]));
    };
    auto insertAll = [&] {
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      for (size_t i = 0; i < values.size(); ++i) {
        bind(insert, i);
        sqlite3_bind_int64(insert, 2, int64_t(i + 1));
        sqlite3_step(insert);
        sqlite3_reset(insert);
      }
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    };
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
    sqlite3_finalize(insert);
    sqlite3_finalize(remove);
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_InsertInt1M_nx(benchmark::State& s) { InsertDeleteNx(s, false, false); }
void BM_InsertInt1M_sqlite(benchmark::State& s) { InsertDeleteSqlite(s, false, false); }
void BM_InsertText1M_nx(benchmark::State& s) { InsertDeleteNx(s, true, false); }
void BM_InsertText1M_sqlite(benchmark::State& s) { InsertDeleteSqlite(s, true, false); }
void BM_DeleteInt1M_nx(benchmark::State& s) { InsertDeleteNx(s, false, true); }
void BM_DeleteInt1M_sqlite(benchmark::State& s) { InsertDeleteSqlite(s, false, true); }

BENCHMARK(BM_InsertInt1M_nx)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertInt1M_sqlite)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertText1M_nx)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertText1M_sqlite)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteInt1M_nx)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteInt1M_sqlite)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
