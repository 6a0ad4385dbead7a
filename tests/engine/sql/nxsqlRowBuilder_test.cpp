/*
 * Checks what the row builder's join loop delivers: the combinations it joins, the rows it stores,
 * its counters, its stop at a deadline and the trace it writes. A TBuilderWorld holds the tables;
 * a query is bound to a tree, a builder is made from it, and BuildRows passes rows to a callback
 * or stores them in an output table. The random test judges the result by a small three-valued
 * logic of its own, independent of the engine. Tests that swap the engine clock put the former one
 * back after the run.
 */
#include "nxsqlRowBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "Clock.h"
#include "SqlTestRowBuilder.h"
#include "nxsqlContext.h"
#include "nxsqlFieldDefList.h"
#include "nxsqlRowBuilderJoins.h"
#include "nxsqlSelect.h"
#include "nxsrThreadContext.h"

namespace nx::test {
namespace {

// Three-valued logic of the brute-force filter: 0 unknown, 1 false, 2 true.
using TTruth = int;
// A NULL on either side makes the outcome unknown, whatever the operator, and the operator is not
// called.
TTruth Cmp(TValue a, TValue b, const std::function<bool(int, int)>& op) {
  if (!a || !b) return 0;
  return op(*a, *b) ? 2 : 1;
}
TTruth Eq(TValue a, TValue b) { return Cmp(a, b, std::equal_to<int>()); }
TTruth Ne(TValue a, TValue b) { return Cmp(a, b, std::not_equal_to<int>()); }
TTruth Lt(TValue a, TValue b) { return Cmp(a, b, std::less<int>()); }
TTruth Ge(TValue a, TValue b) { return Cmp(a, b, std::greater_equal<int>()); }
// One false side settles it even if the other is unknown: And(1, 0) is 1, while And(2, 0) stays 0.
TTruth And(TTruth a, TTruth b) { return a == 1 || b == 1 ? 1 : a == 2 && b == 2 ? 2 : 0; }
// The mirror image: one true side is enough, so Or(2, 0) is 2 and Or(1, 0) is 0.
TTruth Or(TTruth a, TTruth b) { return a == 2 || b == 2 ? 2 : a == 1 && b == 1 ? 1 : 0; }
// 3 - a swaps false and true. Unknown stays unknown, so NOT does not let a comparison with NULL
// through.
TTruth Not(TTruth a) { return a == 0 ? 0 : 3 - a; }

// NX_SEED is read as a decimal number and repeats an earlier run; without it each run draws a new
// seed.
uint64_t BuilderSeed() {
  if (const char* seed = std::getenv("NX_SEED")) return std::strtoull(seed, nullptr, 10);
  return std::random_device{}();
}

using TTriple = std::tuple<int32_t, int32_t, int32_t>;

// Compares the builder with a filter over all combinations of three small random tables. The seed
// is part of the failure message, so a failing run can be repeated.
TEST(nxsqlRowBuilderLoop, RowsEqualABruteForceFilterOfTheCrossProduct) {
  const uint64_t seed = BuilderSeed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  // NX_LONG only adds rounds. With the same seed the first six are the same in both lengths, as
  // the generator is drawn from in the same order.
  const int rounds = std::getenv("NX_LONG") ? 60 : 6;
  using TRowValues = std::array<TValue, 3>;
  // Each text is paired with a hand-written truth function over the three V values, v[0] being
  // T1's. The two have to be changed together.
  const struct {
    const char* Where;
    std::function<TTruth(const TRowValues&)> Truth;
  } cases[] = {
      {"T1.V = T2.V", [](const TRowValues& v) { return Eq(v[0], v[1]); }},
      {"T1.V < 2 AND T3.V = T1.V",
       [](const TRowValues& v) { return And(Lt(v[0], 2), Eq(v[2], v[0])); }},
      {"T1.V = 1 OR T2.V <> T3.V",
       [](const TRowValues& v) { return Or(Eq(v[0], 1), Ne(v[1], v[2])); }},
      {"NOT T1.V = T2.V AND T3.V >= 1",
       [](const TRowValues& v) { return And(Not(Eq(v[0], v[1])), Ge(v[2], 1)); }},
      {"T3.V = 0 OR (T2.V = 1 AND T1.V = T3.V)",
       [](const TRowValues& v) { return Or(Eq(v[2], 0), And(Eq(v[1], 1), Eq(v[0], v[2]))); }},
      {"T2.V = 2", [](const TRowValues& v) { return Eq(v[1], 2); }},
      {"NOT (T1.V = 0 OR T2.V = 0)",
       [](const TRowValues& v) { return Not(Or(Eq(v[0], 0), Eq(v[1], 0))); }},
  };
  // The same tables joined in the FROM list: binding flattens the join, so
  // its ON condition filters like a WHERE.
  const struct {
    const char* From;
    std::function<TTruth(const TRowValues&)> Truth;
  } joins[] = {
      {"T1 INNER JOIN T2 ON T1.V = T2.V, T3",
       [](const TRowValues& v) { return Eq(v[0], v[1]); }},
      {"T1 JOIN T2 ON T1.V < T2.V CROSS JOIN T3",
       [](const TRowValues& v) { return Lt(v[0], v[1]); }},
  };
  for (int round = 0; round < rounds; ++round) {
    TBuilderWorld world;
    std::vector<std::vector<TValue>> values(3);
    for (int t = 0; t < 3; ++t) {
      const std::string name = "T" + std::to_string(t + 1);
      world.Create(name, {"Id", "V"});
      // Between 0 and 5 rows, so empty tables turn up as well, and with them an empty cross
      // product.
      const int count = int(random() % 6);
      std::vector<std::vector<TValue>> rows;
      for (int r = 0; r < count; ++r) {
        // Draws 0 to 4, where 4 stands for NULL. The small range makes equal values and NULLs
        // frequent even in tables this short.
        const int v = int(random() % 5);
        values[size_t(t)].push_back(v == 4 ? TValue() : TValue(v));
        // Id is the row's position in the values vector; the expected tuples further down are
        // built from those positions.
        rows.push_back({TValue(r), values[size_t(t)].back()});
      }
      world.Fill(name, rows);
    }
    std::vector<std::pair<std::string, std::function<TTruth(const TRowValues&)>>> queries;
    for (const auto& c : cases)
      queries.emplace_back(std::string("SELECT T1.Id FROM T1, T2, T3 WHERE ") + c.Where, c.Truth);
    for (const auto& j : joins)
      queries.emplace_back(std::string("SELECT T1.Id FROM ") + j.From, j.Truth);
    // Every other round reads the queries with the SQL parser.
    const bool parsed = round % 2 == 1;
    for (const auto& [sql, truth] : queries) {
      SCOPED_TRACE(sql + (parsed ? " (parsed)" : ""));
      TQueryTree tree = world.Bound(sql, parsed);
      // The collecting callback reads tables 0 to 2, so a join that was not flattened into three
      // entries has to stop the test here.
      ASSERT_EQ(tree.Select->TableList().GetCount(), 3);
      auto builder = world.Builder(tree);
      std::vector<TTriple> got;
      const auto collect = [](TnxSqlRowBuilder& b, void* data) {
        static_cast<std::vector<TTriple>*>(data)->emplace_back(
            *ValueOf(*b.Table(0), "Id"), *ValueOf(*b.Table(1), "Id"), *ValueOf(*b.Table(2), "Id"));
        return true;
      };
      int32_t rowsRead = 0;
      builder->BuildRows(&world.Context, true, rowsRead, &got, 0, collect);
      // Only rows whose truth is 2 are kept; unknown drops out just as false does. The nested
      // loops produce the tuples in ascending order, so only the builder's rows need sorting.
      std::vector<TTriple> expected;
      for (size_t a = 0; a < values[0].size(); ++a)
        for (size_t b = 0; b < values[1].size(); ++b)
          for (size_t d = 0; d < values[2].size(); ++d)
            if (truth({values[0][a], values[1][b], values[2][d]}) == 2)
              expected.emplace_back(int32_t(a), int32_t(b), int32_t(d));
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, expected);
      EXPECT_EQ(builder->RowsWritten(), int64_t(expected.size()));
      // The count handed back through the parameter must be the builder's own.
      EXPECT_EQ(rowsRead, builder->RowsRead());
    }
  }
}

// Ids stored in table Out, in insertion order.
std::vector<TValue> OutColumn(TBuilderWorld& world, const char* column) {
  // A NULL is returned as an empty value. The callers drop their own handle on Out before they
  // read it back here.
  std::vector<TValue> ids;
  auto out = world.Open("Out", 0);
  for (bool more = out->First(); more; more = out->Next()) ids.push_back(ValueOf(*out, column));
  return ids;
}

TEST(nxsqlRowBuilderLoop, TopAndStartStoreTheirRowsOnly) {
  const struct {
    // A Limit of -1 means no limit. START counts from 1, so START 3 is a Skip of 2. With limit 10
    // and skip 4 the six rows run out first: Ids 4 and 5 are stored, and all six count as written.
    int64_t Limit, Skip;
    std::vector<TValue> Stored;
    int64_t Read, Written;
  } cases[] = {
      // TOP 0: nothing stored, and the first row ends the scan.
      {0, 0, {}, 1, 1},
      {3, 0, {0, 1, 2}, 3, 3},
      // TOP 2 START 3: rows 3 and 4 (from 1) stored, the skipped ones
      // counted as written.
      {2, 2, {2, 3}, 4, 4},
      {-1, 0, {0, 1, 2, 3, 4, 5}, 6, 6},
      {10, 4, {4, 5}, 6, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Limit) + "/" + std::to_string(c.Skip));
    TBuilderWorld world;
    world.Create("T1", {"Id"});
    world.Create("Out", {"Id"});
    world.Fill("T1", {{0}, {1}, {2}, {3}, {4}, {5}});
    TQueryTree tree = world.Bound("SELECT Id FROM T1");
    auto builder = world.Builder(tree);
    auto out = world.Open("Out");
    // The builder gets a bare pointer, so the handle has to stay open until BuildRows has
    // returned.
    builder->OutputTable = out.get();
    builder->AddFieldMapping(*builder->Table(0)->FindField("Id"), *out->FindField("Id"));
    builder->RowLimit = c.Limit;
    builder->SkipCount = c.Skip;
    int32_t rowsRead = 0;
    // No callback is given here; the rows reach Out through the field mapping alone.
    builder->BuildRows(&world.Context, true, rowsRead, nullptr, 0, nullptr);
    out.reset();
    EXPECT_EQ(OutColumn(world, "Id"), c.Stored);
    EXPECT_EQ(builder->RowsRead(), c.Read);
    EXPECT_EQ(builder->RowsWritten(), c.Written);
  }
}

TEST(nxsqlRowBuilderLoop, OutputExpressionsAreEvaluatedPerRow) {
  TBuilderWorld world;
  world.Create("T1", {"Id", "V"});
  world.Create("Out", {"LId", "RId"});
  // V and Id share no value in any row, so an expression taken from the wrong select column would
  // show. The NULL must arrive as NULL.
  world.Fill("T1", {{3, 1}, {4, {}}, {5, 2}});
  TQueryTree tree = world.Bound("SELECT V, Id FROM T1");
  auto builder = world.Builder(tree);
  auto out = world.Open("Out");
  builder->OutputTable = out.get();
  // The select list's V into LId; no expression stores the integer 1.
  builder->AddOutputExpression(tree.Select->GetSelectionList()->GetSelection(0)->GetExpression(),
                               out->FindField("LId"));
  builder->AddOutputExpression(nullptr, out->FindField("RId"));
  int32_t rowsRead = 0;
  builder->BuildRows(&world.Context, true, rowsRead, nullptr, 0, nullptr);
  out.reset();
  EXPECT_EQ(OutColumn(world, "LId"), (std::vector<TValue>{1, {}, 2}));
  EXPECT_EQ(OutColumn(world, "RId"), (std::vector<TValue>{1, 1, 1}));
}

TEST(nxsqlRowBuilderLoop, OuterKindsWriteEachUnmatchedRowOnceWithANullPartner) {
  using TPair = std::pair<TValue, TValue>;
  // Kind 1 keeps unmatched rows of L, kind 2 those of R, and kind 3 both. L 1 matches R 10 and R
  // 11, so two joined rows appear under each kind; a NULL key matches nothing.
  const struct {
    uint8_t Kind;
    std::vector<TPair> Expected;
  } cases[] = {
      {1, {{1, 10}, {1, 11}, {2, {}}, {3, {}}}},
      {2, {{1, 10}, {1, 11}, {{}, 12}}},
      {3, {{1, 10}, {1, 11}, {2, {}}, {3, {}}, {{}, 12}}},
  };
  // The nested loop's own outer passes.
  const TnxSqlJoinMethodsScope standard(TnxSqlJoinMethods::StandardOnly);
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.Kind));
    TBuilderWorld world;
    world.Create("L", {"Id", "V"});
    world.Create("R", {"Id", "V"});
    world.Create("Out", {"LId", "RId"});
    // L 2 has a NULL key; L 3 and R 12 have no partner.
    world.Fill("L", {{1, 5}, {2, {}}, {3, 6}});
    world.Fill("R", {{10, 5}, {11, 5}, {12, 7}});
    TQueryTree tree = world.Bound("SELECT L.Id FROM L, R WHERE L.V = R.V");
    auto builder = world.Builder(tree);
    auto out = world.Open("Out");
    builder->OutputTable = out.get();
    builder->AddFieldMapping(*builder->Table(0)->FindField("Id"), *out->FindField("LId"));
    builder->AddFieldMapping(*builder->Table(1)->FindField("Id"), *out->FindField("RId"));
    int32_t rowsRead = 0;
    builder->BuildRows(&world.Context, true, rowsRead, nullptr, c.Kind, nullptr);
    out.reset();
    const std::vector<TValue> left = OutColumn(world, "LId");
    const std::vector<TValue> right = OutColumn(world, "RId");
    std::vector<TPair> got;
    // The two columns are read in separate scans and paired by position, which relies on both
    // scans giving the same row order.
    for (size_t i = 0; i < left.size(); ++i) got.emplace_back(left[i], right[i]);
    std::sort(got.begin(), got.end());
    std::vector<TPair> expected = c.Expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    // The outer rows go past the count of rows written.
    EXPECT_EQ(builder->RowsWritten(), 2);
  }
}

// Two tables of 40 rows without a condition give 41 visits per outer row. After 24 outer rows that
// is 984, the 25th makes 985, and 39 inner rows more reach 1024.
TEST(nxsqlRowBuilderLoop, APassedDeadlineEndsALongScan) {
  TBuilderWorld world;
  world.Create("T1", {"Id"});
  world.Create("T2", {"Id"});
  std::vector<std::vector<TValue>> rows;
  for (int i = 0; i < 40; ++i) rows.push_back({i});
  world.Fill("T1", rows);
  world.Fill("T2", rows);
  TQueryTree tree = world.Bound("SELECT T1.Id FROM T1, T2");
  auto builder = world.Builder(tree);
  // The deadline is 100 from a start at 1000, and the clock then jumps by 500, so it has passed
  // before the scan starts and no real waiting is needed.
  TManualClock clock(1000);
  IClock* previous = nxSetEngineClock(&clock);
  nxStartOperationTimeout(100, true);
  clock.Advance(500);
  int calls = 0;
  int32_t rowsRead = 0;
  try {
    builder->BuildRows(&world.Context, true, rowsRead, &calls, 0,
                       [](TnxSqlRowBuilder&, void* data) {
                         ++*static_cast<int*>(data);
                         return true;
                       });
    ADD_FAILURE() << "the scan went on past its deadline";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), 15461);
  }
  nxStartOperationTimeout(0, true);
  // The manual clock is a local object, so the engine must have its former clock back before this
  // function ends.
  nxSetEngineClock(previous);
  // The check runs at the 1024th row visited: the 25th outer row's 39th
  // inner row, which is never joined.
  EXPECT_EQ(builder->RowsRead(), 1024);
  EXPECT_EQ(calls, 24 * 40 + 38);
}

TEST(nxsqlRowBuilderTrace, TwoTableRunUnderLogAndVerbose) {
  // The standard join's trace.
  const TnxSqlJoinMethodsScope standard(TnxSqlJoinMethods::StandardOnly);
  for (const bool verbose : {false, true}) {
    TBuilderWorld world;
    world.Create("T1", {"Id", "V"});
    world.Create("T2", {"Id", "V"});
    std::vector<std::vector<TValue>> rows;
    // V is 1 in 500 rows and 2 in another 500, each matching one row of T2. That makes the 1,000
    // rows written at the end of the trace.
    for (int i = 0; i < 1500; ++i) rows.push_back({i, i % 3});
    world.Fill("T1", rows);
    world.Fill("T2", {{1, 1}, {2, 2}});
    TQueryTree tree = world.Bound("SELECT T1.Id FROM T1, T2 AS b WHERE T1.V = b.V");
    tree.Script->SetLogging(true);
    if (verbose) tree.Script->SetVerbose(true);
    // Remembers where the log stood, so lines from binding the query are left out of the
    // comparison.
    const size_t before = tree.Script->LogLines().size();
    auto builder = world.Builder(tree);
    int32_t rowsRead = 0;
    // The elapsed time is read from the engine's clock.
    TManualClock clock(5000);
    IClock* previous = nxSetEngineClock(&clock);
    builder->BuildRows(&world.Context, true, rowsRead, nullptr, 0,
                       [](TnxSqlRowBuilder&, void*) { return true; });
    nxSetEngineClock(previous);
    std::vector<std::string> lines = tree.Script->LogLines();
    lines.erase(lines.begin(), lines.begin() + long(before));
    std::vector<std::string> expected = {
        " ",
        "Processing row build on behalf of",
        "  SELECT T1.Id FROM T1, T2 AS b WHERE T1.V = b.V",
        " ",
        "  Participating tables:"};
    if (verbose) {
      expected.push_back("  T1 - Rows in table: 1,500");
      expected.push_back("  T2 (b) - Rows in table: 2");
    }
    for (const char* line : {"  T1, T2 (b), ", " "}) expected.push_back(line);
    if (verbose)
      for (const char* line : {" ", " ", "Considering hash join", "Hash join switched off"})
        expected.push_back(line);
    for (const char* line :
         {"Hash join deemed unsuitable", "Merge join deemed unsuitable", "Using standard join"})
      expected.push_back(line);
    if (verbose) {
      // The planner's reasoning: no index serves the join, so both tables
      // are scanned, and one-column suggestions add no index.
      const std::vector<std::string> reasons = {
          "Scanning for indexed relations", "  Relation term 1 of 1 :  T1.V = b.V",
          "Looking for relations on T1", "none found", "Looking for possible index additions",
          "Table:T1", "Suggested key:", "Was not optimized"};
      // The search goes forward only, so the reasons must appear in this order, though other lines
      // may stand between them. It does not step past a hit, so one line may serve two reasons.
      size_t at = expected.size();
      for (const std::string& reason : reasons) {
        while (at < lines.size() && lines[at].find(reason) == std::string::npos) ++at;
        EXPECT_LT(at, lines.size()) << reason;
      }
      // The three closing lines are kept and what lies between them and the expected head is cut
      // out. With fewer lines than this the erase below would get a reversed range.
      ASSERT_GE(lines.size(), expected.size() + 3);
      lines.erase(lines.begin() + long(expected.size()), lines.end() - 3);
    } else {
      // The plan, made twice: once more after the index suggestions.
      const std::vector<std::string> plan = {
          " ",
          "Analyzing relation  T1.V = b.V;",
          " ",
          "  Using access path:",
          " ",
          "      Table:T1 (Estimated records: 0)",
          "      no relation",
          " ",
          "        Table:T2 (b) (Estimated records: 0)",
          "        no relation",
          " ",
          " "};
      expected.insert(expected.end(), plan.begin(), plan.end());
      expected.push_back(" elapsed:0");
      expected.push_back(" elapsed:0");
      expected.insert(expected.end(), plan.begin(), plan.end());
    }
    for (const char* line : {"Rows written: 1,000", "Elapsed in rowbuilder: 0", " "})
      expected.push_back(line);
    EXPECT_EQ(lines, expected) << "verbose " << verbose;
  }
}

TEST(nxsqlRowBuilderTrace, ASubQueryRowsetTracesItsFirstRunOnly) {
  TBuilderWorld world;
  world.Create("T1", {"Id"});
  TQueryTree tree = world.Bound("SELECT Id FROM T1");
  tree.Script->SetVerbose(true);
  // Verbose alone is set on the script, not logging, and the first run must still leave a trace.
  // The builder is set up by hand here and given its table explicitly.
  TnxSqlRowBuilder builder(&world.Context, true, false, nullptr, tree.Script.get(),
                           &world.Proxy(), nullptr, tree.Select);
  builder.AddTable(tree.Select->TableList().GetItem(0).TableProxy());
  // Returns how many lines one run added to the log, so the two runs can be judged separately.
  const auto run = [&] {
    const size_t before = tree.Script->LogLines().size();
    int32_t rowsRead = 0;
    builder.BuildRows(&world.Context, true, rowsRead, nullptr, 0,
                      [](TnxSqlRowBuilder&, void*) { return true; });
    return tree.Script->LogLines().size() - before;
  };
  const size_t first = run();
  EXPECT_GT(first, 0u);
  const std::vector<std::string> lines = tree.Script->LogLines();
  EXPECT_EQ(lines[lines.size() - 2],
            "Rowset used as column sub-query - only this first pass is logged");
  // The same builder runs again; it must remember that its first pass has been traced.
  EXPECT_EQ(run(), 0u);
}

TEST(nxsqlRowBuilderTrace, AResultWithoutANameIsTracedByItsIdentity) {
  TBuilderWorld world;
  TnxSqlFieldDefList defs;
  defs.AddField("A", nxtInt32);
  // The null name is the point of the test. The caller owns the returned proxy, hence the
  // unique_ptr.
  std::unique_ptr<TnxSqlTableProxy> result(world.Proxy().CreateTemporaryTable(nullptr, defs));
  const std::string name = TnxSqlSELECT::TableTraceName(*result);
  EXPECT_EQ(name.rfind("#INTERNAL_", 0), 0u) << name;
  // Something has to follow the prefix, but its form is left open.
  EXPECT_GT(name.size(), std::string("#INTERNAL_").size());
}

TEST(nxsqlRowBuilderTrace, NothingWithoutTheLog) {
  TBuilderWorld world;
  world.Create("T1", {"Id"});
  TQueryTree tree = world.Bound("SELECT Id FROM T1");
  auto builder = world.Builder(tree);
  int32_t rowsRead = 0;
  builder->BuildRows(&world.Context, true, rowsRead, nullptr, 0,
                     [](TnxSqlRowBuilder&, void*) { return true; });
  // Neither logging nor verbose was set, so binding and running together must leave the log empty.
  EXPECT_TRUE(tree.Script->LogLines().empty());
}

}  // namespace
}  // namespace nx::test
