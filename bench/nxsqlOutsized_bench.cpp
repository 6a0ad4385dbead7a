// Preparing statements of growing size: a statement allocated, prepared
// (tokenized, parsed, simplified and bound) and freed per iteration,
// against sqlite3_prepare_v2 and finalize of the same text on the same
// one-row table t. Both count the statement's units (select items, terms,
// statements), so a rate that holds as the size grows tenfold shows about
// linear growth; Complexity fits it.
//
// Pair (units per second), one capture per shape:
// - BM_QueryPrepareOutsized_nx / _sqlite: identical select items, distinct
//   aliases, OR terms, an IN list, UNION terms, a script of statements, the
//   WHENs of one CASE; sub-queries nested 10, 20 and 50 deep (units are
//   levels), plainly and with OR and BETWEEN around every other level.
// - BM_BuildWideTable_nx / _sqlite: CREATE TABLE of N integer columns run
//   and freed; a hundred thousand are past the 64 KB a record of ours may
//   hold, so that size measures how soon the statement is refused.
// SQLite stops at 2,000 result columns, 500 compound terms and an
// expression depth of 1,000, so its side of those shapes stops at 1,000
// and 100 units, and its OR chains past 100 terms are refused. Our OR
// chain goes to 100,000 terms, and both IN lists to a million items (two
// million tokens). SQLite's CASE takes the square of its WHENs (28 s for
// 100,000), so its side stops at 10,000.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <string>

#include "SqlBenchSupport.h"
#include "nxllBdeStrings.h"
#include "nxllStreams.h"
#include "nxsqlEngine.h"

namespace nxbench {
namespace {

enum class TShape {
  Items,
  Aliases,
  OrTerms,
  ParenOrTerms,
  AndTerms,
  ParenAndTerms,
  ParenSum,
  InList,
  ParenInList,
  UnionTerms,
  Script,
  Whens,
  Columns,
  NestedIn,
  NestedInOr
};

// Sub-queries nested N deep: each level's WHERE holds the next one's IN.
// Alternating: odd levels as (id IN (...) OR id < 0), even ones as
// id IN (... WHERE (...) AND id BETWEEN 1 AND 5).
std::string NestedText(int64_t depth, bool alternating) {
  std::string condition = "id > 0";
  for (int64_t level = 1; level <= depth; ++level) {
    if (!alternating)
      condition = "id IN (SELECT id FROM t WHERE " + condition + ")";
    else if (level % 2)
      condition = "(id IN (SELECT id FROM t WHERE " + condition + ") OR id < 0)";
    else
      condition = "id IN (SELECT id FROM t WHERE (" + condition + ") AND id BETWEEN 1 AND 5)";
  }
  return "SELECT id FROM t WHERE " + condition;
}

// The statement of N units of the shape, over t (id, name, cat, val).
std::string OutsizedText(TShape shape, int64_t n) {
  std::string text;
  const auto each = [&](const char* first, const char* separator, auto item, const char* last) {
    text = first;
    for (int64_t i = 0; i < n; ++i) {
      if (i) text += separator;
      text += item(std::to_string(i));
    }
    text += last;
  };
  switch (shape) {
    case TShape::Items:
      each("SELECT ", ", ", [](const std::string&) { return std::string("1"); }, " FROM t");
      break;
    case TShape::Aliases:
      each("SELECT ", ", ", [](const std::string& i) { return "id AS c" + i; }, " FROM t");
      break;
    case TShape::OrTerms:
      each("SELECT * FROM t WHERE ", " OR ", [](const std::string& i) { return "id = " + i; },
           "");
      break;
    case TShape::ParenOrTerms:
      each("SELECT * FROM t WHERE ", " OR ", [](const std::string& i) { return "(id = " + i + ")"; },
           "");
      break;
    case TShape::AndTerms:
      each("SELECT * FROM t WHERE ", " AND ", [](const std::string& i) { return "id <> " + i; },
           "");
      break;
    case TShape::ParenAndTerms:
      each("SELECT * FROM t WHERE ", " AND ", [](const std::string& i) { return "id <> (" + i + ")"; },
           "");
      break;
    case TShape::ParenSum:
      each("SELECT ", " + ", [](const std::string& i) { return "(" + i + ")"; }, " FROM t");
      break;
    case TShape::InList:
      each("SELECT * FROM t WHERE id IN (", ", ", [](const std::string& i) { return i; }, ")");
      break;
    case TShape::ParenInList:
      each("SELECT * FROM t WHERE id IN (", ", ", [](const std::string& i) { return "(" + i + ")"; },
           ")");
      break;
    case TShape::UnionTerms:
      each("", " UNION ", [](const std::string& i) { return "SELECT id + " + i + " FROM t"; },
           "");
      break;
    case TShape::Script:
      each("", "; ", [](const std::string& i) { return "SELECT name FROM t WHERE id = " + i; },
           "");
      break;
    case TShape::Whens:
      each("SELECT CASE ", " ",
           [](const std::string& i) { return "WHEN id = " + i + " THEN 'w'"; }, " END FROM t");
      break;
    case TShape::Columns:
      each("CREATE TABLE wide (", ", ", [](const std::string& i) { return "c" + i + " INT"; },
           ")");
      break;
    case TShape::NestedIn:
      text = NestedText(n, false);
      break;
    case TShape::NestedInOr:
      text = NestedText(n, true);
      break;
  }
  return text;
}

void BM_QueryPrepareOutsized_nx(benchmark::State& state, TShape shape) {
  TServerEngineRun engineRun{&nx::nxAddSqlStartupSteps};
  TQueryBenchDatabase database(1);
  nx::TnxComponentPtr<nx::TnxSqlEngine> sql = nx::nxCreateComponent<nx::TnxSqlEngine>();
  const std::string narrow = OutsizedText(shape, state.range(0));
  const std::u16string text(narrow.begin(), narrow.end());
  for (auto _ : state) {
    nx::TnxAbstractStatement* statement = nullptr;
    nx::TnxMemoryStream messages;
    if (sql->AllocStatement(statement, database.Database, 0) != 0 ||
        statement->Prepare(0, text, &messages) != 0)
      state.SkipWithError("not prepared");
    nx::nxFreeServerObject(statement);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}

void BM_QueryPrepareOutsized_sqlite(benchmark::State& state, TShape shape) {
  TSqliteQueryTable table(1);
  const std::string text = OutsizedText(shape, state.range(0));
  for (auto _ : state) {
    // A script is prepared statement by statement.
    const char* tail = text.c_str();
    while (tail && *tail) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(table.Db, tail, -1, &statement, &tail) != SQLITE_OK) {
        state.SkipWithError(sqlite3_errmsg(table.Db));
        break;
      }
      sqlite3_finalize(statement);
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}

// Side is nx or sqlite; Most the largest size that side takes.
#define NX_OUTSIZED(side, name, shape, most)                                             \
  BENCHMARK_CAPTURE(BM_QueryPrepareOutsized_##side, name, shape)                         \
      ->RangeMultiplier(10)                                                              \
      ->Range(100, most)                                                                 \
      ->Complexity(benchmark::oN)                                                        \
      ->Unit(benchmark::kMicrosecond)

NX_OUTSIZED(nx, items, TShape::Items, 100000);
NX_OUTSIZED(sqlite, items, TShape::Items, 1000);
NX_OUTSIZED(nx, aliases, TShape::Aliases, 100000);
NX_OUTSIZED(sqlite, aliases, TShape::Aliases, 1000);
NX_OUTSIZED(nx, or_terms, TShape::OrTerms, 100000);
NX_OUTSIZED(sqlite, or_terms, TShape::OrTerms, 10000);
NX_OUTSIZED(nx, paren_or_terms, TShape::ParenOrTerms, 100000);
NX_OUTSIZED(nx, and_terms, TShape::AndTerms, 100000);
NX_OUTSIZED(nx, paren_and_terms, TShape::ParenAndTerms, 100000);
NX_OUTSIZED(nx, paren_sum, TShape::ParenSum, 100000);
NX_OUTSIZED(nx, in_list, TShape::InList, 1000000);
NX_OUTSIZED(nx, paren_in_list, TShape::ParenInList, 100000);
NX_OUTSIZED(sqlite, in_list, TShape::InList, 1000000);
NX_OUTSIZED(nx, union_terms, TShape::UnionTerms, 10000);
NX_OUTSIZED(sqlite, union_terms, TShape::UnionTerms, 100);
NX_OUTSIZED(nx, script, TShape::Script, 10000);
NX_OUTSIZED(sqlite, script, TShape::Script, 10000);
NX_OUTSIZED(nx, whens, TShape::Whens, 100000);
NX_OUTSIZED(sqlite, whens, TShape::Whens, 10000);

// Nesting depth: the rate per level holds when prepare is linear in it.
#define NX_NESTED(side, name, shape)                                                     \
  BENCHMARK_CAPTURE(BM_QueryPrepareOutsized_##side, name, shape)                         \
      ->Arg(10)                                                                          \
      ->Arg(20)                                                                          \
      ->Arg(50)                                                                          \
      ->Unit(benchmark::kMicrosecond)

// SQLite's parser stack overflows at 20 levels of either shape.
NX_NESTED(nx, nested_in, TShape::NestedIn);
BENCHMARK_CAPTURE(BM_QueryPrepareOutsized_sqlite, nested_in, TShape::NestedIn)
    ->Arg(10)
    ->Unit(benchmark::kMicrosecond);
NX_NESTED(nx, nested_in_or, TShape::NestedInOr);
BENCHMARK_CAPTURE(BM_QueryPrepareOutsized_sqlite, nested_in_or, TShape::NestedInOr)
    ->Arg(10)
    ->Unit(benchmark::kMicrosecond);

// CREATE TABLE of N columns prepared, run and freed per iteration (the
// table dropped between iterations, not timed), against SQLite's.
void BM_BuildWideTable_nx(benchmark::State& state) {
  TServerEngineRun engineRun{&nx::nxAddSqlStartupSteps};
  TQueryBenchDatabase database(1);
  nx::TnxComponentPtr<nx::TnxSqlEngine> sql = nx::nxCreateComponent<nx::TnxSqlEngine>();
  const std::string narrow = OutsizedText(TShape::Columns, state.range(0));
  const std::u16string text(narrow.begin(), narrow.end());
  for (auto _ : state) {
    nx::TnxAbstractStatement* statement = nullptr;
    nx::TnxAbstractCursor* cursor = nullptr;
    nx::TnxMemoryStream messages;
    nx::TnxResult code = sql->AllocStatement(statement, database.Database, 0);
    if (code == 0) code = statement->Prepare(0, text, &messages);
    if (code == 0) code = statement->Execute(cursor, 0, nullptr);
    nx::nxFreeServerObject(cursor);
    nx::nxFreeServerObject(statement);
    // Past the record's size the refusal is what is measured.
    if (code == nx::nxeMaxRecordSize) {
      state.SetLabel("refused");
      continue;
    }
    if (code != 0) {
      state.SkipWithError("not created");
      break;
    }
    state.PauseTiming();
    database.Proxy->DropTableOrRaise("wide");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_BuildWideTable_nx)
    ->RangeMultiplier(10)
    ->Range(100, 100000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

void BM_BuildWideTable_sqlite(benchmark::State& state) {
  TSqliteQueryTable table(1);
  const std::string text = OutsizedText(TShape::Columns, state.range(0));
  for (auto _ : state) {
    if (sqlite3_exec(table.Db, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      state.SkipWithError(sqlite3_errmsg(table.Db));
      break;
    }
    state.PauseTiming();
    sqlite3_exec(table.Db, "DROP TABLE IF EXISTS wide", nullptr, nullptr, nullptr);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_BuildWideTable_sqlite)
    ->RangeMultiplier(10)
    ->Range(100, 1000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nxbench
