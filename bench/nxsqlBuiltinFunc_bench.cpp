// The built-in scalar functions against SQLite's over the server
// benchmarks' million rows (int key, 20-character text, int, double), the
// same cache memory, scratch folders under the current one.
//
// Workload (pair BM_ScanFunctions1M_nx / _sqlite): every row visited and
// ABS(i), ROUND(r), UPPER(s) computed and read (ours: ScanRecords through
// the table proxy, the three calls resolved through the process-wide hub
// over the row's field proxies, as a select list evaluates them; SQLite:
// SELECT ABS(i), ROUND(r), UPPER(s) FROM t).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "RecordBenchSupport.h"
#include "ServerBenchSupport.h"
#include "SqlBenchSupport.h"
#include "nxsqlContext.h"
#include "nxsqlFac.h"
#include "nxsqlFieldRef.h"
#include "nxsqlRegistration.h"
#include "nxsqlSimpleExpression.h"

namespace nxbench {
namespace {

// Resolves the table's columns for the calls under it, as a query does.
class TFunctionBenchQuery : public nx::TnxSqlRootNode {
  NX_SQL_NODE_CLASS(TFunctionBenchQuery, "TFunctionBenchQuery")
  using nx::TnxSqlRootNode::TnxSqlRootNode;

  // Borrowed, not owned. It must be set before the first GetValue, because ResolveColumn
  // dereferences it without a check.
  nx::TnxSqlTableProxy* Table = nullptr;
  // Position is the only link between a call and its reader: the scan callback takes 0 as ABS, 1
  // as ROUND and 2 as UPPER, so the AddCall order must match it.
  std::vector<std::unique_ptr<nx::TnxSqlSimpleExpression>> Calls;

  // Looks at the column name alone and ignores the other arguments, so every name resolves against
  // the single Table.
  nx::TnxSqlFieldProxy* ResolveColumn(nx::TnxSqlContext*, bool, std::string_view,
                                      std::string_view columnName, std::string_view,
                                      nx::TnxSqlFieldRef*, uint8_t, bool&, bool) override {
    return Table->FindField(columnName);
  }
  // The overrides from here to Assign do nothing or answer with a fixed value, since the benchmark
  // evaluates the entries of Calls directly and never executes this node as a query.
  void Prepare(bool, nx::TnxSqlContext*) override {}
  nx::TnxResult Execute(nx::TnxSqlContext*, bool&, nx::TnxAbstractCursor*&, int32_t&,
                        int32_t&) override {
    return 0;
  }
  bool ReferencesTable(std::string_view) override { return false; }
  bool ReferencesColumn(std::string_view, std::string_view) override { return false; }
  bool Simplify() override { return false; }
  void Unprepare() override {}
  void Assign(const nx::TnxSqlNode&) override {}
  bool Equals(const nx::TnxSqlNode*) const override { return false; }
  std::u16string GetSqlText() const override { return u"QUERY"; }
  void EnumNodes(nx::TnxSqlEnumNodesCallback callback, void* userData, void* data,
                 bool) override {
    callback(userData, this, data);
  }

  // NAME(column) as the lone factor of an expression.
  void AddCall(const std::string& name, const std::string& columnName) {
    // The tree is built from the outside in, because each node's constructor takes a raw pointer
    // to its parent. AddCall("ABS", "Qty") gives expression, term, factor and a reference named
    // ABS, whose one argument repeats the same chain down to a reference named Qty.
    auto expression = std::make_unique<nx::TnxSqlSimpleExpression>(this);
    auto* term = expression->AddTerm(std::make_unique<nx::TnxSqlTerm>(expression.get()));
    auto* factor = static_cast<nx::TnxSqlFacColumn*>(
        term->AddFactor(std::make_unique<nx::TnxSqlFacColumn>(term)));
    auto ref = std::make_unique<nx::TnxSqlFieldRef>(factor);
    ref->SetFieldName(name);
    auto argument = std::make_unique<nx::TnxSqlSimpleExpression>(ref.get());
    auto* argumentTerm = argument->AddTerm(std::make_unique<nx::TnxSqlTerm>(argument.get()));
    auto* column = static_cast<nx::TnxSqlFacColumn*>(
        argumentTerm->AddFactor(std::make_unique<nx::TnxSqlFacColumn>(argumentTerm)));
    auto columnRef = std::make_unique<nx::TnxSqlFieldRef>(column);
    columnRef->SetFieldName(columnName);
    column->SetFieldRef(std::move(columnRef));
    // Moving the unique_ptr hands over ownership but leaves the node at its address, so the parent
    // pointers taken with get() above still hold.
    ref->AddArgument(std::move(argument));
    factor->SetFieldRef(std::move(ref));
    Calls.push_back(std::move(expression));
  }
};

// Everything the row callback needs, passed through its void* argument because the lambda captures
// nothing.
struct TFunctionScan {
  TFunctionBenchQuery* Query;
  nx::TnxSqlContext* Context;
  // One result slot, overwritten by each call on each row, so a result must be consumed before the
  // next GetValue.
  nx::Variant Value;
  int64_t Sum = 0;
  uint64_t Rows = 0;
};

void BM_ScanFunctions1M_nx(benchmark::State& state) {
  // Declared first and so destroyed last, after the table, query and context that are used under
  // it.
  TServerEngineRun run(&nx::nxAddSqlStartupSteps);
  TProxyBenchTable table;
  table.Fill();
  table.Table->SetActiveIndex("ByKey");
  TFunctionBenchQuery query(nullptr);
  query.Table = table.Table.get();
  query.SetDatabaseProxy(table.Proxy);
  query.AddCall("ABS", "Qty");
  query.AddCall("ROUND", "Price");
  query.AddCall("UPPER", "Text");
  nx::TnxSqlContext context(nullptr, 0.0);
  TFunctionScan scan{&query, &context, {}, 0, 0};
  for (auto _ : state) {
    // Puts the cursor back at the start for each iteration; the row check after the loop counts on
    // every pass visiting the whole table.
    table.Table->GetCursor()->DoSetToBegin();
    table.Table->ScanRecords(&scan, false, false, [](nx::TnxSqlTableProxy&, void* data) {
      auto& s = *static_cast<TFunctionScan*>(data);
      s.Query->Calls[0]->GetValue(s.Context, s.Value);
      s.Sum += s.Value.AsInt64();
      s.Query->Calls[1]->GetValue(s.Context, s.Value);
      s.Sum += int64_t(s.Value.AsDouble());
      s.Query->Calls[2]->GetValue(s.Context, s.Value);
      // The text result does not enter Sum, so this keeps its computation from being optimized
      // away.
      benchmark::DoNotOptimize(s.Value);
      ++s.Rows;
      return true;
    });
  }
  // Rows adds up over all iterations: three iterations must have visited three times kRecordRows.
  if (scan.Rows != uint64_t(state.iterations()) * kRecordRows) state.SkipWithError("rows missing");
  benchmark::DoNotOptimize(scan.Sum);
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}
BENCHMARK(BM_ScanFunctions1M_nx)->Unit(benchmark::kMillisecond);

void BM_ScanFunctions1M_sqlite(benchmark::State& state) {
  TSqliteRowTable table(kSqliteServerRows);
  table.Fill(FixedRowOf);
  sqlite3_stmt* select = nullptr;
  // Prepared once outside the loop, so parsing and planning are not timed.
  sqlite3_prepare_v2(table.Db, "SELECT ABS(i), ROUND(r), UPPER(s) FROM t", -1, &select, nullptr);
  int64_t sum = 0;
  uint64_t rows = 0;
  for (auto _ : state) {
    while (sqlite3_step(select) == SQLITE_ROW) {
      sum += sqlite3_column_int64(select, 0) + int64_t(sqlite3_column_double(select, 1));
      benchmark::DoNotOptimize(sqlite3_column_text(select, 2));
      ++rows;
    }
    // Rewinds the statement for the next iteration while keeping it prepared.
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  // Also catches a failed prepare: select is then null, sqlite3_step never returns SQLITE_ROW and
  // rows stays 0.
  if (rows != uint64_t(state.iterations()) * kRecordRows) state.SkipWithError("rows missing");
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}
BENCHMARK(BM_ScanFunctions1M_sqlite)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nxbench
