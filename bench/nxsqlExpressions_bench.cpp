// Expressions and conditions over a scan, against SQLite's
// SELECT count(*) FROM t WHERE ... over the server benchmarks' million rows
// t(k, s, i, r) (int key, 20-character text, int, double), no index on the
// columns tested, SQLite with case_sensitive_like=ON.
//
// Ours: the condition tree the parser would build, built by hand under a
// statement that resolves the table's columns, simplified as preparing a
// statement does, and evaluated for every row of a table-proxy scan;
// the rows whose condition is TRUE are counted.
//
// Workloads (pairs BM_<Workload>_nx / BM_<Workload>_sqlite):
// - ScanExpr: i * 2 + r > 1000;
// - ScanCase: CASE WHEN i > 500000 THEN r ELSE -r END > 0;
// - ScanCast: CAST(r AS INTEGER) = i;
// - ScanWhere: i BETWEEN 1000 AND 900000 AND (r > 0.5 OR s LIKE 'ab%');
// - ScanLike: s LIKE '%abc%';
// - ScanIn: i IN (20 constants).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RecordBenchSupport.h"
#include "ServerBenchSupport.h"
#include "SqlBenchSupport.h"
#include "nxsqlCP.h"
#include "nxsqlCPIn.h"
#include "nxsqlCPLike.h"
#include "nxsqlCondExp.h"
#include "nxsqlContext.h"
#include "nxsqlFac.h"
#include "nxsqlFieldRef.h"
#include "nxsqlLiterals.h"
#include "nxsqlRegistration.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlSimpleFunc.h"
#include "nxsqlsfCast.h"
#include "nxsrServerEngineBaseCursor.h"

namespace nxbench {
namespace {

using namespace nx;

// SQLite's column names as the engine's table has them.
const char* ColumnName(const char* sqliteName) {
  const std::string name = sqliteName;
  // Any name other than k, s and i falls through to Price, so r needs no test of its own.
  return name == "k" ? "Key" : name == "s" ? "Text" : name == "i" ? "Qty" : "Price";
}

// The statement that owns a condition over the table: it resolves the
// table's columns and runs nothing itself.
class TScanStatement : public TnxSqlRootNode {
  NX_SQL_NODE_CLASS(TScanStatement, "TScanStatement")
  using TnxSqlRootNode::TnxSqlRootNode;

  // Borrowed from the benchmark's table, which has to outlive the statement. It must be set before
  // any column is resolved, since ResolveColumn uses it without a null test.
  TnxSqlTableProxy* Table = nullptr;
  // Owned here, while the tree's top node has this statement as its parent. Simplify and
  // GetSqlText dereference it, so it must be set before either is called.
  std::unique_ptr<TnxSqlCondExp> Cond;

  // Looks the column up by name alone in the one table. The qualifiers and the context are
  // ignored, and the bool& is left as the caller had it, so this serves conditions over a single
  // table only.
  TnxSqlFieldProxy* ResolveColumn(TnxSqlContext*, bool, std::string_view,
                                  std::string_view columnName, std::string_view, TnxSqlFieldRef*,
                                  uint8_t, bool&, bool) override {
    return Table->FindField(columnName);
  }
  void Prepare(bool, TnxSqlContext*) override {}
  // Reports success without opening a cursor or touching the output arguments; ScanNx evaluates
  // Cond itself instead of executing the statement.
  TnxResult Execute(TnxSqlContext*, bool&, TnxAbstractCursor*&, int32_t&, int32_t&) override {
    return 0;
  }
  bool ReferencesTable(std::string_view) override { return false; }
  bool ReferencesColumn(std::string_view, std::string_view) override { return false; }
  bool Simplify() override { return Cond->Simplify(); }
  void Unprepare() override {}
  void Assign(const TnxSqlNode&) override {}
  bool Equals(const TnxSqlNode*) const override { return false; }
  std::u16string GetSqlText() const override { return Cond->GetSqlText(); }
  void EnumNodes(TnxSqlEnumNodesCallback, void*, void*, bool) override {}
};

// Makers of the tree's parts, each under the parent it is given.
using TFacMaker = std::function<std::unique_ptr<TnxSqlFac>(TnxSqlNode*)>;
using TExprMaker = std::function<std::unique_ptr<TnxSqlSimpleExpression>(TnxSqlNode*)>;
using TPredMaker = std::function<std::unique_ptr<TnxSqlCP>(TnxSqlNode*)>;
using TCondMaker = std::function<std::unique_ptr<TnxSqlCondExp>(TnxSqlNode*)>;

// The maker keeps the pointer and not the characters, and reads the name only when a tree is
// built. The workloads are static and outlive their callers, so the name must be a string literal
// or live as long.
TFacMaker Col(const char* name) {
  return [name](TnxSqlNode* parent) -> std::unique_ptr<TnxSqlFac> {
    auto factor = std::make_unique<TnxSqlFacColumn>(parent);
    // The reference is created under the factor before being handed to it. Moving a unique_ptr
    // leaves the object where it is, so the parent pointer given here stays valid; the other
    // makers rely on the same thing.
    auto ref = std::make_unique<TnxSqlFieldRef>(factor.get());
    ref->SetFieldName(ColumnName(name));
    factor->SetFieldRef(std::move(ref));
    return factor;
  };
}

// A literal of the class, set up by Set.
template <class TLiteral, class FSet>
TFacMaker Literal(FSet set) {
  // The setter is copied into the maker, so one maker can build any number of separate literals,
  // each under its own parent.
  return [set](TnxSqlNode* parent) -> std::unique_ptr<TnxSqlFac> {
    auto factor = std::make_unique<TnxSqlFacLit>(parent);
    auto literal = std::make_unique<TLiteral>(factor.get());
    set(*literal);
    factor->SetLiteral(std::move(literal));
    return factor;
  };
}

TFacMaker Int(int64_t value) {
  return Literal<TnxSqlIntegerLiteral>([value](auto& literal) { literal.Value = value; });
}

// Takes the number as text, such as u"0.5", and hands it to the literal unconverted. As with Col,
// only the pointer is kept, so pass a string literal.
TFacMaker Flt(const char16_t* text) {
  return Literal<TnxSqlFloatLiteral>([text](auto& literal) { literal.SetText(text); });
}

// The text as a literal without tokens keeps it: quotes doubled, none
// around.
TFacMaker Str(const char16_t* text) {
  return Literal<TnxSqlStringLiteral>([text](auto& literal) { literal.SetText(text); });
}

// Terms joined by +, each the factors joined by *.
TExprMaker Sum(std::vector<std::vector<TFacMaker>> terms) {
  // The makers are copied into the closure, so the expression can be built again under another
  // parent. For i * 2 + r the outer list has two entries: {i, 2} becomes a term of two factors and
  // {r} a term of one.
  return [terms](TnxSqlNode* parent) {
    auto expression = std::make_unique<TnxSqlSimpleExpression>(parent);
    for (const auto& factors : terms) {
      auto term = std::make_unique<TnxSqlTerm>(expression.get());
      for (const auto& make : factors) term->AddFactor(make(term.get()));
      expression->AddTerm(std::move(term));
    }
    return expression;
  };
}

// Wraps a lone factor as one term of one factor, the form that comparisons, casts and CASE results
// take their operands in.
TExprMaker Expr(TFacMaker factor) { return Sum({{std::move(factor)}}); }

TFacMaker CastToInteger(TExprMaker argument) {
  return [argument](TnxSqlNode* parent) -> std::unique_ptr<TnxSqlFac> {
    auto factor = std::make_unique<TnxSqlFacFunc>(parent);
    auto cast = std::make_unique<TnxSqlsfCast>(factor.get());
    cast->SetArg(0, argument(cast.get()));
    // The SQL text says INTEGER; here that is the 32-bit type.
    cast->TargetType = nxtInt32;
    factor->SetFunc(std::move(cast));
    return factor;
  };
}

// -Factor.
TFacMaker Neg(TFacMaker factor) {
  return [factor](TnxSqlNode* parent) {
    std::unique_ptr<TnxSqlFac> made = factor(parent);
    // The minus is a flag on the finished factor, not a node of its own, so it works on whatever
    // kind of factor the maker returns.
    made->Signed = true;
    return made;
  };
}

// Each operand is built under the comparison it will belong to, which is why makers are passed in
// rather than finished expressions: the parent has to exist first.
TPredMaker Compare(TExprMaker left, TnxSqlRelOp op, TExprMaker right) {
  return [=](TnxSqlNode* parent) -> std::unique_ptr<TnxSqlCP> {
    auto compare = std::make_unique<TnxSqlCPSimple>(parent);
    compare->SetLeft(left(compare.get()));
    compare->Operator = op;
    compare->SetRight(right(compare.get()));
    return compare;
  };
}

TPredMaker Between(TExprMaker tested, TExprMaker low, TExprMaker high) {
  return [=](TnxSqlNode* parent) -> std::unique_ptr<TnxSqlCP> {
    auto between = std::make_unique<TnxSqlCPBetween>(parent);
    between->SetTested(tested(between.get()));
    between->SetLow(low(between.get()));
    between->SetHigh(high(between.get()));
    return between;
  };
}

TPredMaker Like(TExprMaker tested, TExprMaker pattern) {
  return [=](TnxSqlNode* parent) -> std::unique_ptr<TnxSqlCP> {
    auto like = std::make_unique<TnxSqlCPLike>(parent);
    like->SetTested(tested(like.get()));
    like->SetPattern(pattern(like.get()));
    return like;
  };
}

TPredMaker In(TExprMaker tested, std::vector<int64_t> values) {
  return [=](TnxSqlNode* parent) -> std::unique_ptr<TnxSqlCP> {
    auto in = std::make_unique<TnxSqlCPIn>(parent);
    in->SetTested(tested(in.get()));
    auto list = std::make_unique<TnxSqlInSimple>(in.get());
    // The values are parented to the operand's inner List, not to the operand itself. Each
    // constant is a full expression, so twenty values give twenty small trees.
    for (const int64_t value : values) list->AddValue(Expr(Int(value))(list->List.get()));
    in->SetOperand(std::move(list));
    return in;
  };
}

// CASE WHEN condition THEN result ELSE otherwise END.
TFacMaker CaseWhen(TCondMaker when, TExprMaker then, TExprMaker otherwise) {
  return [=](TnxSqlNode* parent) -> std::unique_ptr<TnxSqlFac> {
    auto factor = std::make_unique<TnxSqlFacFunc>(parent);
    auto kase = std::make_unique<TnxSqlsfCase>(factor.get());
    // The clause needs the searched list as its parent, so the list must exist before the clause
    // is made; the clause is then added to that list.
    auto clause = std::make_unique<TnxSqlWhenClause>(&kase->EnsureSearchedList());
    clause->SetCond(when(clause.get()));
    clause->SetResult(then(clause.get()));
    kase->EnsureSearchedList().Add(std::move(clause));
    // The ELSE result goes in as argument 1, while the WHEN condition and its result live in the
    // searched list.
    kase->SetArg(1, otherwise(kase.get()));
    factor->SetFunc(std::move(kase));
    return factor;
  };
}

// ( condition ) standing as a predicate.
TPredMaker Paren(TCondMaker cond) {
  // Builds a comparison with a left side only: no operator and no right side are set. The
  // condition sits inside it as the single factor of a single term, which lets an OR group stand
  // where an AND list expects a predicate.
  return [cond](TnxSqlNode* parent) -> std::unique_ptr<TnxSqlCP> {
    auto bare = std::make_unique<TnxSqlCPSimple>(parent);
    auto expression = std::make_unique<TnxSqlSimpleExpression>(bare.get());
    auto term = std::make_unique<TnxSqlTerm>(expression.get());
    auto factor = std::make_unique<TnxSqlFacCond>(term.get());
    factor->SetCond(cond(factor.get()));
    term->AddFactor(std::move(factor));
    expression->AddTerm(std::move(term));
    bare->SetLeft(std::move(expression));
    return bare;
  };
}

// Terms joined by OR, each the predicates joined by AND.
TCondMaker Cond(std::vector<std::vector<TPredMaker>> terms) {
  // The outer list is OR and the inner one AND, so {{a, b}} means a AND b, while {{a}, {b}} means
  // a OR b. An OR inside an AND has to go through Paren.
  return [terms](TnxSqlNode* parent) {
    auto cond = std::make_unique<TnxSqlCondExp>(parent);
    for (const auto& factors : terms) {
      auto term = std::make_unique<TnxSqlCondTerm>(cond.get());
      for (const auto& make : factors) {
        auto factor = std::make_unique<TnxSqlCondFactor>(term.get());
        factor->SetPredicate(make(factor.get()));
        term->AddFactor(std::move(factor));
      }
      cond->AddTerm(std::move(term));
    }
    return cond;
  };
}

// Carried through the scan callback's void* argument, because that lambda captures nothing. Both
// pointers are borrowed, and the two counts run on over all iterations without being reset.
struct TCount {
  TnxSqlCondExp* Cond;
  TnxSqlContext* Context;
  uint64_t Rows = 0;
  uint64_t Passed = 0;
};

// Builds, simplifies and prepares the condition once, outside the timed loop, so that only the
// scan and the evaluation are measured. The locals are destroyed in reverse order: the statement
// goes before the table it points to, and the table before the engine run.
void ScanNx(benchmark::State& state, const TCondMaker& condition, uint64_t expected) {
  TServerEngineRun run(&nxAddSqlStartupSteps);
  TProxyBenchTable table;
  table.Fill();
  table.Table->SetActiveIndex("ByKey");
  TScanStatement statement(nullptr);
  statement.SetDatabaseProxy(table.Proxy);
  statement.Table = table.Table.get();
  statement.Cond = condition(&statement);
  statement.Cond->SetFiltersRows(true);
  // Repeats while a pass returns true. The limit is tested after the call, so a tree that never
  // settles stops after 101 passes.
  for (int steps = 0; statement.Cond->Simplify() && steps < 100; ++steps) {
  }
  TnxSqlContext context(nullptr, 0.0);
  // Comes after the simplification, so that the tree prepared is the one the scan evaluates.
  statement.Cond->PrepareFilter(&context);
  TCount count{statement.Cond.get(), &context};
  for (auto _ : state) {
    // The previous iteration left the cursor at the end of the table; without this rewind later
    // iterations would find no rows and the Rows check would fail.
    table.Table->GetCursor()->DoSetToBegin();
    table.Table->ScanRecords(&count, false, false, [](TnxSqlTableProxy&, void* data) {
      auto& c = *static_cast<TCount*>(data);
      ++c.Rows;
      // Only TRUE counts. A condition that comes out unknown is not passed, just as a WHERE clause
      // drops such rows.
      if (c.Cond->EvaluateTruth(c.Context) == nxSqlTruthTrue) ++c.Passed;
      return true;
    });
  }
  // The counts are totals, so the expected numbers are multiplied by the iterations: three
  // iterations over a million rows must have seen 3,000,000.
  if (count.Rows != uint64_t(state.iterations()) * kRecordRows) state.SkipWithError("rows missing");
  if (count.Passed != uint64_t(state.iterations()) * expected)
    state.SkipWithError(("counted " + std::to_string(count.Passed / state.iterations()) +
                         ", SQLite " + std::to_string(expected))
                            .c_str());
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}

// SQLite's count for the same condition (also the check of ours).
uint64_t SqliteCount(TSqliteRowTable& table, const std::string& where) {
  // If the text does not compile, select stays null, the step returns no row and the result is 0;
  // finalizing a null statement does nothing.
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(table.Db, ("SELECT count(*) FROM t WHERE " + where).c_str(), -1, &select,
                     nullptr);
  uint64_t count = 0;
  if (sqlite3_step(select) == SQLITE_ROW) count = uint64_t(sqlite3_column_int64(select, 0));
  sqlite3_finalize(select);
  return count;
}

uint64_t SqliteCountOnce(const std::string& where) {
  TSqliteRowTable table(kSqliteServerRows);
  table.Fill(FixedRowOf);
  table.Exec("PRAGMA case_sensitive_like=ON");
  return SqliteCount(table, where);
}

void ScanSqlite(benchmark::State& state, const std::string& where) {
  TSqliteRowTable table(kSqliteServerRows);
  table.Fill(FixedRowOf);
  table.Exec("PRAGMA case_sensitive_like=ON");
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(table.Db, ("SELECT count(*) FROM t WHERE " + where).c_str(), -1, &select,
                     nullptr);
  int64_t sum = 0;
  for (auto _ : state) {
    // An aggregate without GROUP BY gives exactly one row, so this single step runs the whole
    // scan. The reset after it makes the statement ready to run again.
    if (sqlite3_step(select) == SQLITE_ROW) sum += sqlite3_column_int64(select, 0);
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(int64_t(state.iterations()) * kRecordRows);
}

// ------------------------------------------------------------- workloads

struct TWorkload {
  // Must state the same condition as Ours, since RunNx takes the expected count from this text.
  // Change both together.
  std::string Where;  // SQLite's text
  TCondMaker Ours;
};

// The absent values each lie one above a multiple of 7, such as 701 = 7 * 100 + 1, so they fall
// between keys that exist rather than outside the range.
const std::vector<int64_t>& InValues() {
  // Twenty values of i (= 7 * k), half of them present.
  static const std::vector<int64_t> values = {
      7,      700,    7007,    70000,  700007, 1400000, 2100000, 3500000, 4900000, 6999993,
      1,      701,    7008,    70001,  700008, 1400001, 2100001, 3500001, 4900001, 6999994};
  return values;
}

// Writes the list from InValues, the same source the hand-built tree uses, so the two sides cannot
// drift apart. The separator is left out before the first value: "i IN (7, 700, ...".
std::string InText() {
  std::string text = "i IN (";
  for (size_t n = 0; n < InValues().size(); ++n)
    text += (n ? ", " : "") + std::to_string(InValues()[n]);
  return text + ")";
}

// Built on the first call and then shared by both benchmarks of the pair, as are the workloads
// below. A row with i = 700 compares 1400 + r with 1000.
const TWorkload& ScanExpr() {
  static const TWorkload w{"i * 2 + r > 1000",
                           Cond({{Compare(Sum({{Col("i"), Int(2)}, {Col("r")}}), nxSqlRelGreater,
                                          Expr(Int(1000)))}})};
  return w;
}

// The inner Cond is the WHEN test, the outer one the comparison with 0. A row with i = 7 takes the
// ELSE branch and passes only if r is negative.
const TWorkload& ScanCase() {
  static const TWorkload w{
      "CASE WHEN i > 500000 THEN r ELSE -r END > 0",
      Cond({{Compare(Expr(CaseWhen(Cond({{Compare(Expr(Col("i")), nxSqlRelGreater,
                                                   Expr(Int(500000)))}}),
                                   Expr(Col("r")), Expr(Neg(Col("r"))))),
                     nxSqlRelGreater, Expr(Int(0)))}})};
  return w;
}

const TWorkload& ScanCast() {
  static const TWorkload w{
      "CAST(r AS INTEGER) = i",
      Cond({{Compare(Expr(CastToInteger(Expr(Col("r")))), nxSqlRelEqual, Expr(Col("i")))}})};
  return w;
}

// The parentheses matter: AND binds tighter than OR, so without Paren a matching s would pass
// whatever i is. Both BETWEEN bounds are inclusive.
const TWorkload& ScanWhere() {
  static const TWorkload w{
      "i BETWEEN 1000 AND 900000 AND (r > 0.5 OR s LIKE 'ab%')",
      Cond({{Between(Expr(Col("i")), Expr(Int(1000)), Expr(Int(900000))),
             Paren(Cond({{Compare(Expr(Col("r")), nxSqlRelGreater, Expr(Flt(u"0.5")))},
                         {Like(Expr(Col("s")), Expr(Str(u"ab%")))}}))}})};
  return w;
}

// The leading % rules out a plain prefix comparison, so the pattern has to be looked for
// throughout the text.
const TWorkload& ScanLike() {
  static const TWorkload w{"s LIKE '%abc%'",
                           Cond({{Like(Expr(Col("s")), Expr(Str(u"%abc%")))}})};
  return w;
}

const TWorkload& ScanIn() {
  static const TWorkload w{InText(), Cond({{In(Expr(Col("i")), InValues())}})};
  return w;
}

// SQLite's count is an argument, so its table is filled, queried and destroyed before ScanNx
// starts the server engine, and none of that is timed.
void RunNx(benchmark::State& state, const TWorkload& w) {
  ScanNx(state, w.Ours, SqliteCountOnce(w.Where));
}

void BM_ScanExpr_nx(benchmark::State& state) { RunNx(state, ScanExpr()); }
// The SQLite half uses only the text, and its result is not compared with anything; the check sits
// in the nx half.
void BM_ScanExpr_sqlite(benchmark::State& state) { ScanSqlite(state, ScanExpr().Where); }
void BM_ScanCase_nx(benchmark::State& state) { RunNx(state, ScanCase()); }
void BM_ScanCase_sqlite(benchmark::State& state) { ScanSqlite(state, ScanCase().Where); }
void BM_ScanCast_nx(benchmark::State& state) { RunNx(state, ScanCast()); }
void BM_ScanCast_sqlite(benchmark::State& state) { ScanSqlite(state, ScanCast().Where); }
void BM_ScanWhere_nx(benchmark::State& state) { RunNx(state, ScanWhere()); }
void BM_ScanWhere_sqlite(benchmark::State& state) { ScanSqlite(state, ScanWhere().Where); }
void BM_ScanLike_nx(benchmark::State& state) { RunNx(state, ScanLike()); }
void BM_ScanLike_sqlite(benchmark::State& state) { ScanSqlite(state, ScanLike().Where); }
void BM_ScanIn_nx(benchmark::State& state) { RunNx(state, ScanIn()); }
void BM_ScanIn_sqlite(benchmark::State& state) { ScanSqlite(state, ScanIn().Where); }

}  // namespace

BENCHMARK(BM_ScanExpr_nx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanExpr_sqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanCase_nx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanCase_sqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanCast_nx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanCast_sqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanWhere_nx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanWhere_sqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanLike_nx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanLike_sqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanIn_nx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanIn_sqlite)->Unit(benchmark::kMillisecond);

}  // namespace nxbench
