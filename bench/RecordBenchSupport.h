// What the record engine benchmarks share: the SQLite side of their
// workloads over the same rows (int32 key, text, int32, double) and cache
// memory, and the scan callback of the engine side. A row source is any
// callable that gives row i with Key, Text (a string or a NUL-ended
// array), Qty and Price.
#pragma once

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "StorageBenchSupport.h"
#include "nxsrRecordEngineBase.h"

namespace nxbench {

constexpr uint32_t kRecordRows = 1000000;
constexpr int32_t kRecordCacheMB = 256;

// The first count of the row numbers in a fixed random order.
inline std::vector<uint32_t> RandomRowOrder(uint32_t count = kRecordRows) {
  std::vector<uint32_t> order(kRecordRows);
  for (uint32_t i = 0; i < kRecordRows; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  order.resize(count);
  return order;
}

class TSqliteRowTable {
public:
  explicit TSqliteRowTable(const char* journal = "MEMORY", const char* synchronous = "OFF") {
    sqlite3_open((Folder.Path + "/t.db").c_str(), &Db);
    Exec(std::string("PRAGMA journal_mode=") + journal);
    Exec(std::string("PRAGMA synchronous=") + synchronous);
    Exec("PRAGMA cache_size=-" + std::to_string(kRecordCacheMB * 1024));
    Exec("CREATE TABLE t(k INTEGER, name TEXT, qty INTEGER, price REAL)");
    sqlite3_prepare_v2(Db, "INSERT INTO t VALUES(?,?,?,?)", -1, &Insert, nullptr);
  }
  ~TSqliteRowTable() {
    sqlite3_finalize(Insert);
    sqlite3_close(Db);
  }
  void Exec(const std::string& sql) { sqlite3_exec(Db, sql.c_str(), nullptr, nullptr, nullptr); }
  template <class TRow>
  void InsertRow(const TRow& row) {
    const std::string_view text(row.Text);
    sqlite3_bind_int(Insert, 1, row.Key);
    sqlite3_bind_text(Insert, 2, text.data(), int(text.size()), SQLITE_STATIC);
    sqlite3_bind_int(Insert, 3, row.Qty);
    sqlite3_bind_double(Insert, 4, row.Price);
    sqlite3_step(Insert);
    sqlite3_reset(Insert);
  }
  template <class FRow>
  void Fill(FRow rowOf) {
    Exec("BEGIN");
    for (uint32_t i = 0; i < kRecordRows; ++i) InsertRow(rowOf(i));
    Exec("COMMIT");
  }

  TBenchFolder Folder{std::filesystem::current_path()};
  sqlite3* Db = nullptr;
  sqlite3_stmt* Insert = nullptr;
};

// A million rows inserted in one transaction, neither side syncing.
template <class FRow>
void SqliteInsertRows(benchmark::State& state, FRow rowOf) {
  for (auto _ : state) {
    state.PauseTiming();
    auto table = std::make_unique<TSqliteRowTable>();
    state.ResumeTiming();
    table->Fill(rowOf);
    state.PauseTiming();
    table.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}

// A million random reads by rowid in one read transaction.
template <class FRow>
void SqliteLookupRows(benchmark::State& state, FRow rowOf) {
  TSqliteRowTable table;
  table.Fill(rowOf);
  const std::vector<uint32_t> order = RandomRowOrder();
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(table.Db, "SELECT * FROM t WHERE rowid=?", -1, &select, nullptr);
  int64_t sum = 0;
  for (auto _ : state) {
    table.Exec("BEGIN");
    for (uint32_t i : order) {
      sqlite3_bind_int64(select, 1, int64_t(i) + 1);
      if (sqlite3_step(select) == SQLITE_ROW) {
        sum += sqlite3_column_int(select, 0);
        benchmark::DoNotOptimize(sqlite3_column_text(select, 1));
        sum += sqlite3_column_int(select, 2);
        benchmark::DoNotOptimize(sqlite3_column_double(select, 3));
      }
      sqlite3_reset(select);
    }
    table.Exec("COMMIT");
  }
  sqlite3_finalize(select);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}

// SELECT * over every row, reading every column.
template <class FRow>
void SqliteScanRows(benchmark::State& state, FRow rowOf) {
  TSqliteRowTable table;
  table.Fill(rowOf);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(table.Db, "SELECT * FROM t", -1, &select, nullptr);
  int64_t sum = 0;
  uint64_t rows = 0;
  for (auto _ : state) {
    while (sqlite3_step(select) == SQLITE_ROW) {
      ++rows;
      sum += sqlite3_column_int(select, 0);
      benchmark::DoNotOptimize(sqlite3_column_text(select, 1));
      sum += sqlite3_column_int(select, 2);
      benchmark::DoNotOptimize(sqlite3_column_double(select, 3));
    }
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  if (rows != uint64_t(state.iterations()) * kRecordRows) state.SkipWithError("rows missing");
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}

// One-row INSERTs, each its own durable transaction (DELETE journal,
// synchronous=FULL).
template <class FRow>
void SqliteDurableCommits(benchmark::State& state, FRow rowOf) {
  TSqliteRowTable table("DELETE", "FULL");
  uint32_t i = 0;
  for (auto _ : state) table.InsertRow(rowOf(i++));
  state.SetItemsProcessed(state.iterations());
}

// The engine side of a scan: sums two int32 fields of every record.
struct TScanSum {
  uint32_t KeyOffset, QtyOffset;
  int64_t Sum = 0;
  uint64_t Rows = 0;
};

inline uint8_t AddScanRow(void* userData, void*, const uint8_t* record, nx::TnxRefNr) {
  auto& scan = *static_cast<TScanSum*>(userData);
  int32_t key, qty;
  std::memcpy(&key, record + scan.KeyOffset, 4);
  std::memcpy(&qty, record + scan.QtyOffset, 4);
  scan.Sum += key + qty;
  ++scan.Rows;
  return 0;
}

}  // namespace nxbench
