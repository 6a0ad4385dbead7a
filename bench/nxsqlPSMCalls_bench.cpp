// A stored function called once per row through the SQL engine's
// statement API, against SQLite with an application-defined function.
//
// Pair (rows of t per second):
// - BM_QueryUserFunction1M_nx / _sqlite: SELECT COUNT(*) FROM t WHERE
//   f(id) = 0 over the million rows of t, f answering 0 below half a
//   million and 1 above. Ours gives every call a context of its own (its
//   variables declared, its argument bound); SQLite calls a C function.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "SqlBenchSupport.h"
#include "nxsqlBlock.h"
#include "nxsqlContext.h"
#include "nxsqlParser.h"

namespace nxbench {
namespace {

constexpr const char16_t* kUserFunction =
    u"CREATE FUNCTION f(x INT) RETURNS INT RETURN CASE WHEN x < 500000 THEN 0 ELSE 1 END";
constexpr const char16_t* kUserFunctionQuery = u"SELECT COUNT(*) FROM t WHERE f(id) = 0";

// t of the query benchmarks, and the function f stored beside it.
class TUserFunctionBenchDatabase : public TQueryBenchDatabase {
public:
  TUserFunctionBenchDatabase() {
    std::unique_ptr<nx::TTokenList> tokens;
    std::unique_ptr<nx::TnxSqlBlock> script = nx::nxSqlParseScript(kUserFunction, tokens);
    script->Bind(Proxy, nullptr);
    nx::TnxSqlContext context(nullptr, nx::Now());
    bool live = false;
    nx::TnxAbstractCursor* cursor = nullptr;
    int32_t read = 0, affected = 0;
    if (script->Execute(&context, live, cursor, affected, read) != 0)
      throw std::runtime_error("no function f");
    nx::nxFreeServerObject(cursor);
  }
};

void BM_QueryUserFunction1M_nx(benchmark::State& state) {
  TSqlStatementBenchOf<TUserFunctionBenchDatabase> bench(kUserFunctionQuery);
  for (auto _ : state)
    if (bench.Run() != 1) state.SkipWithError("wrong number of rows");
  state.SetItemsProcessed(int64_t(state.iterations()) * kQueryRows);
}
BENCHMARK(BM_QueryUserFunction1M_nx)->Unit(benchmark::kMillisecond);

void SqliteUserFunction(sqlite3_context* context, int, sqlite3_value** arguments) {
  sqlite3_result_int(context, sqlite3_value_int(arguments[0]) < 500000 ? 0 : 1);
}

void BM_QueryUserFunction1M_sqlite(benchmark::State& state) {
  TSqliteQueryTable table;
  sqlite3_create_function(table.Db, "f", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                          &SqliteUserFunction, nullptr, nullptr);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(table.Db, "SELECT COUNT(*) FROM t WHERE f(id) = 0", -1, &statement, nullptr);
  for (auto _ : state)
    if (StepSqliteStatement(statement) != 1) state.SkipWithError("wrong number of rows");
  sqlite3_finalize(statement);
  state.SetItemsProcessed(int64_t(state.iterations()) * kQueryRows);
}
BENCHMARK(BM_QueryUserFunction1M_sqlite)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nxbench
