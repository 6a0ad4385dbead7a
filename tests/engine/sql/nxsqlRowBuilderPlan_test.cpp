/*
 * Checks how the SQL row builder orders the tables of a join and picks an index for each, from
 * bare decision functions up to whole runs. The rule tests feed plain values to those functions.
 * The others fill small tables through TPlanWorld, whose column values are remainders of the row
 * number, so rows per key can be worked out by hand. Each query is bound to a tree and given to a
 * builder, and the plan, the added indexes, the trace or the rows are compared. Where a trace is
 * read, logging is switched on before the run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "IcuCodePages.h"
#include "SqlTestRowBuilder.h"
#include "nxsqlBlock.h"
#include "nxsqlRowBuilder.h"
#include "nxsqlRowBuilderJoins.h"

namespace nx::test {
namespace {

// ------------------------------------------------------- decision rules

TEST(nxsqlRowBuilderPlanRules, CompareRelationsEachRuleDecidesOnce) {
  // Closed, leading equalities, entries, equality-ended, constant, unique.
  const auto traits = [](bool closed, int32_t equalities, int32_t entries, bool equality,
                         bool constant, bool unique) {
    return TnxSqlRelationTraits{closed, equalities, entries, equality, constant, unique};
  };
  // Closed, one leading equality, one entry, neither constant nor unique. The cases set it against
  // variants that tie on the earlier rules, so the rule under test is the first that can decide.
  const TnxSqlRelationTraits base = traits(true, 1, 1, true, false, false);
  // The first rule that sees a difference ends the comparison. In the first rule 2 case two
  // leading equalities beat one, although the newer relation is also constant, which would lose
  // under rule 5. When nothing differs, rule 7 keeps the older relation.
  const struct {
    TnxSqlRelationTraits Newer, Older;
    int32_t Rule;
    bool NewWins;
    const char* Reason;
  } cases[] = {
      {base, traits(false, 0, 1, false, false, true), 1, true, "new is closed"},
      {traits(false, 0, 1, false, false, true), base, 1, false, "old is closed"},
      {traits(true, 2, 2, true, true, false), base, 2, true, "new has deeper equal depth"},
      {base, traits(true, 2, 2, true, false, true), 2, false, "old has deeper equal depth"},
      {traits(true, 1, 2, false, false, false), base, 3, true, "new is deeper"},
      {base, traits(true, 1, 3, true, false, false), 3, false, "old is deeper"},
      // Open relations skip rules 2 and 3: depth does not count.
      {traits(false, 0, 1, false, false, false), traits(false, 3, 4, false, false, true), 6,
       false, "old is unique relation key"},
      {traits(false, 0, 1, true, false, false), traits(false, 0, 1, false, false, true), 4, true,
       "new is unique value"},
      {traits(false, 0, 1, false, false, true), traits(false, 0, 1, true, false, false), 4,
       false, "new is not unique value but best is"},
      {traits(true, 1, 1, true, true, true), base, 5, false, "new is literal"},
      {base, traits(true, 1, 1, true, true, true), 5, true, "old is literal"},
      {traits(true, 1, 1, true, false, true), base, 6, true, "new is unique relation key"},
      {base, traits(true, 1, 1, true, false, true), 6, false, "old is unique relation key"},
      {base, base, 7, false, "relations have similar properties"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Reason);
    // No case expects rule 0, so a call that leaves the number unset fails.
    int32_t rule = 0;
    std::string reason;
    EXPECT_EQ(nxSqlPreferRelation(c.Newer, c.Older, rule, reason), c.NewWins);
    EXPECT_EQ(rule, c.Rule);
    EXPECT_EQ(reason, c.Reason);
  }
}

// The candidate wins with the larger estimate, because the larger table gains more from being
// keyed inside. Uniqueness takes over only when both tables are keyed, just one side is unique and
// (smaller + 1) / (larger + 1) is above 0.1. For 10 against 100 that is 11 / 101, about 0.109. The
// added ones also give two empty tables a ratio of 1.
TEST(nxsqlRowBuilderPlanRules, CompareTablesLargerEstimateUnlessUniqueDecidesNearTies) {
  const struct {
    int64_t Candidate, Best;
    bool BothKeyed, CandidateUnique, BestUnique;
    bool Wins, UniqueDecided;
  } cases[] = {
      {200, 10, true, false, false, true, false},
      {10, 200, true, false, false, false, false},
      {50, 50, true, false, false, false, false},   // a tie keeps the best
      // (10 + 1) / (200 + 1) is below 0.1: the estimate decides.
      {10, 200, true, true, false, false, false},
      // (10 + 1) / (100 + 1) is above 0.1: uniqueness decides, both ways.
      {10, 100, true, true, false, true, true},
      {100, 10, true, false, true, false, true},
      {21, 20, true, false, false, true, false},
      // Without both key relations the estimate stays.
      {10, 20, false, true, false, false, false},
      {0, 0, true, true, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Candidate) + " against " + std::to_string(c.Best));
    bool uniqueDecided = false;
    EXPECT_EQ(nxSqlPreferTable(c.Candidate, c.Best, c.BothKeyed, c.CandidateUnique, c.BestUnique,
                               uniqueDecided),
              c.Wins);
    EXPECT_EQ(uniqueDecided, c.UniqueDecided);
  }
}

// A lone column yields nothing. Two or three columns yield each ordered pair, so that either
// column can lead; three give six indexes. Four columns switch to one index per column, and the
// list of eight stops after its first six.
TEST(nxsqlRowBuilderPlanRules, SuggestionListsBecomeIndexes) {
  using TIndexes = std::vector<std::vector<std::string>>;
  EXPECT_EQ(nxSqlAutoIndexColumns({}), TIndexes{});
  EXPECT_EQ(nxSqlAutoIndexColumns({"a"}), TIndexes{});
  EXPECT_EQ(nxSqlAutoIndexColumns({"a", "b"}), (TIndexes{{"a", "b"}, {"b", "a"}}));
  EXPECT_EQ(nxSqlAutoIndexColumns({"a", "b", "c"}),
            (TIndexes{{"a", "b"}, {"a", "c"}, {"b", "a"}, {"b", "c"}, {"c", "a"}, {"c", "b"}}));
  EXPECT_EQ(nxSqlAutoIndexColumns({"a", "b", "c", "d"}), (TIndexes{{"a"}, {"b"}, {"c"}, {"d"}}));
  EXPECT_EQ(nxSqlAutoIndexColumns({"a", "b", "c", "d", "e", "f", "g", "h"}),
            (TIndexes{{"a"}, {"b"}, {"c"}, {"d"}, {"e"}, {"f"}}));
}

// -------------------------------------------------------------- plans

// A table of columns Id, K, X, Y, Z: Id the row number, K = Id mod KeyMod,
// X = Id mod 3, Y = Id mod 5, Z = Id mod 7.
struct TPlanTable {
  std::string Name;
  int Rows = 0;
  // A divisor, so it must not be 0. With 200 rows and 50 each key occurs four times; a value not
  // below Rows makes K distinct, as a "!" index needs.
  int KeyMod = 1;
  // "name:K" (duplicates allowed) or "name:K!" (unique).
  std::vector<std::string> Indexes;
};

struct TPlanWorld : TBuilderWorld {
  // The planner's plans: the hash and merge joins stay out.
  TnxSqlJoinMethodsScope StandardOnly{TnxSqlJoinMethods::StandardOnly};
  // Fills the table before adding the indexes. A failed assertion here leaves only Make, and the
  // calling test carries on.
  void Make(const TPlanTable& spec) {
    Create(spec.Name, {"Id", "K", "X", "Y", "Z"});
    std::vector<std::vector<TValue>> rows;
    for (int i = 0; i < spec.Rows; ++i)
      rows.push_back({i, i % spec.KeyMod, i % 3, i % 5, i % 7});
    Fill(spec.Name, rows);
    auto table = Open(spec.Name);
    for (const std::string& index : spec.Indexes) {
      // For "AK:K!" the colon is at 2 and the size is 5, so the column starts at 3 and has 5 - 2 -
      // 1 - 1 = 1 character: the bool counts as 1 and cuts off the mark.
      const size_t colon = index.find(':');
      const bool unique = index.back() == '!';
      const std::string column = index.substr(colon + 1, index.size() - colon - 1 - unique);
      const std::string columns[] = {column};
      table->AddIndex(index.substr(0, colon), columns, unique ? nxIndexUnique : nxIndexDuplicates,
                      false, false);
      ASSERT_GE(table->GetIndexNumber(index.substr(0, colon)), 0) << index;
    }
  }
};

// The first term's plan, outermost table first: "name:index" or "name:-".
std::vector<std::string> PlanOf(const TnxSqlRowBuilder& builder) {
  std::vector<std::string> tables;
  // A missing plan becomes a text, so the comparison fails with a readable message instead of a
  // null access.
  const TnxSqlRowRangeList* plan = builder.TermPlan(0);
  if (!plan) return {"no plan"};
  // The range list holds the innermost table first, hence the walk from its end.
  for (int32_t r = plan->GetCount() - 1; r >= 0; --r) {
    const TnxSqlRowRange& range = *plan->GetRange(r);
    tables.push_back(range.Table->TableName() + ":" +
                     (range.KeyRelation ? range.KeyRelation->IndexName : "-"));
  }
  return tables;
}

// Each table's automatic indexes: "name:index(columns)".
std::vector<std::string> AutoIndexesOf(TQueryTree& tree) {
  // Looks at the proxies bound to this query tree, since the planner adds its indexes there and
  // not to the stored tables. Tables come in FROM order and indexes in the order of their numbers.
  std::vector<std::string> found;
  for (int32_t i = 0; i < tree.Select->TableList().GetCount(); ++i) {
    TnxSqlTableProxy& table = *tree.Select->TableList().GetItem(i).TableProxy();
    std::vector<std::string> names;
    for (int32_t n = 0; n < table.GetIndexCount(); ++n) {
      std::string name;
      table.GetIndexName(n, name);
      // The prefix sets the planner's own indexes apart from those made by TPlanWorld::Make.
      if (name.starts_with("$AUTO")) names.push_back(name);
    }
    for (const std::string& name : names) {
      uint8_t duplicates = 0;
      std::string constraint;
      TnxSqlIndexSegmentInfoArray segments;
      int32_t count = 0;
      bool filtered = false;
      table.GetIndexInfo(name, duplicates, constraint, segments, count, filtered);
      std::string columns;
      for (const TnxSqlIndexSegmentInfo& segment : segments)
        columns += (columns.empty() ? "" : ",") + table.GetField(segment.FieldNumber).GetName();
      found.push_back(table.TableName() + ":" + name + "(" + columns + ")");
    }
  }
  return found;
}

size_t CountLines(const std::vector<std::string>& lines, const std::string& text) {
  return size_t(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(text) != std::string::npos;
  }));
}

// Runs each query planned and then as a plain nested loop. For A and B with 20 and 22 rows the
// table rule gives 21 / 23, about 0.91, so the unique index on A wins although B is larger. The
// LEFT JOIN must scan Big, the preserved side, even though Big is the larger table and has an
// index.
TEST(nxsqlRowBuilderPlanTable, TablesIndexesAndAutomaticIndexes) {
  // Automatic index numbers run against the WHERE order here: X and Y give #1(Y,X) and #2(X,Y),
  // and X, Y, Z, K give #1(K) up to #4(X). In these cases the plan takes the highest number, which
  // leads with X. The one-row table A gets no index of its own but B still does.
  const struct {
    const char* Name;
    std::vector<TPlanTable> Tables;
    const char* Sql;
    uint8_t OuterJoin;
    std::vector<std::string> Plan;
    std::vector<std::string> AutoIndexes;
    size_t Plans;
  } cases[] = {
      {"the larger of two indexed tables is keyed inside",
       {{"Big", 200, 50, {"BigK:K"}}, {"Small", 10, 10, {"SmallK:K"}}},
       "SELECT Big.Id FROM Big, Small WHERE Big.K = Small.K",
       0,
       {"Small:-", "Big:BigK"},
       {},
       2},
      {"the same in the other FROM order",
       {{"Big", 200, 50, {"BigK:K"}}, {"Small", 10, 10, {"SmallK:K"}}},
       "SELECT Big.Id FROM Small, Big WHERE Small.K = Big.K",
       0,
       {"Small:-", "Big:BigK"},
       {},
       2},
      {"near-equal sizes: the unique index is keyed inside",
       {{"A", 20, 1000, {"AK:K!"}}, {"B", 22, 11, {"BK:K"}}},
       "SELECT A.Id FROM A, B WHERE A.K = B.K",
       0,
       {"B:-", "A:AK"},
       {},
       2},
      {"near-equal sizes in the other FROM order",
       {{"A", 20, 1000, {"AK:K!"}}, {"B", 22, 11, {"BK:K"}}},
       "SELECT A.Id FROM B, A WHERE B.K = A.K",
       0,
       {"B:-", "A:AK"},
       {},
       2},
      {"a LEFT JOIN's preserved side is never keyed",
       {{"Big", 200, 50, {"BigK:K"}}, {"Small", 10, 10, {"SmallK:K"}}},
       "SELECT Big.Id FROM Big, Small WHERE Big.K = Small.K",
       nxSqlOuterJoinLeft,
       {"Big:-", "Small:SmallK"},
       {},
       1},
      {"a constant key keys the outer table too",
       {{"Big", 200, 50, {"BigK:K", "BigX:X"}}, {"Small", 10, 10, {"SmallK:K", "SmallX:X"}}},
       "SELECT Big.Id FROM Big, Small WHERE Big.K = Small.K AND Small.X = 1",
       0,
       {"Small:SmallX", "Big:BigK"},
       {},
       1},
      {"two equality columns without index: two automatic indexes each, planned twice",
       {{"A", 10, 10, {}}, {"B", 12, 12, {}}},
       "SELECT A.Id FROM A, B WHERE A.X = B.X AND A.Y = B.Y",
       0,
       {"A:-", "B:$AUTO_JOIN_INDEX#2"},
       {"A:$AUTO_JOIN_INDEX#1(Y,X)", "A:$AUTO_JOIN_INDEX#2(X,Y)", "B:$AUTO_JOIN_INDEX#1(Y,X)",
        "B:$AUTO_JOIN_INDEX#2(X,Y)"},
       2},
      {"one equality column: no automatic index, still planned twice",
       {{"A", 10, 10, {}}, {"B", 12, 12, {}}},
       "SELECT A.Id FROM A, B WHERE A.X = B.X",
       0,
       {"A:-", "B:-"},
       {},
       2},
      {"a one-row table gets no automatic index",
       {{"A", 1, 1, {}}, {"B", 12, 12, {}}},
       "SELECT A.Id FROM A, B WHERE A.X = B.X AND A.Y = B.Y",
       0,
       {"A:-", "B:$AUTO_JOIN_INDEX#2"},
       {"B:$AUTO_JOIN_INDEX#1(Y,X)", "B:$AUTO_JOIN_INDEX#2(X,Y)"},
       2},
      {"four equality columns: one single-column index per column",
       {{"A", 10, 10, {}}, {"B", 12, 12, {}}},
       "SELECT A.Id FROM A, B WHERE A.X = B.X AND A.Y = B.Y AND A.Z = B.Z AND A.K = B.K",
       0,
       {"A:-", "B:$AUTO_JOIN_INDEX#4"},
       {"A:$AUTO_JOIN_INDEX#1(K)", "A:$AUTO_JOIN_INDEX#2(Z)", "A:$AUTO_JOIN_INDEX#3(Y)",
        "A:$AUTO_JOIN_INDEX#4(X)", "B:$AUTO_JOIN_INDEX#1(K)", "B:$AUTO_JOIN_INDEX#2(Z)",
        "B:$AUTO_JOIN_INDEX#3(Y)", "B:$AUTO_JOIN_INDEX#4(X)"},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case needs its own world, because the cases reuse table names with other sizes and
    // indexes.
    TPlanWorld world;
    for (const TPlanTable& table : c.Tables) world.Make(table);
    TQueryTree tree = world.Bound(c.Sql, true);
    // The number of plannings is read from the log further down, so logging must be on before the
    // builder runs.
    tree.Script->SetLogging(true);
    auto builder = world.Builder(tree);
    int32_t rowsRead = 0;
    int64_t rows = 0;
    builder->BuildRows(&world.Context, true, rowsRead, &rows, c.OuterJoin,
                       [](TnxSqlRowBuilder&, void* data) {
                         ++*static_cast<int64_t*>(data);
                         return true;
                       });
    EXPECT_EQ(PlanOf(*builder), c.Plan);
    EXPECT_EQ(AutoIndexesOf(tree), c.AutoIndexes);
    // One such line is written per planning. Inner joins that leave a table without a key are
    // planned a second time after index suggestions; the LEFT JOIN and the fully keyed plan are
    // planned once. The stored tables below have one index more than the case lists, as sequential
    // access counts as index 0.
    const std::vector<std::string> lines = tree.Script->LogLines();
    EXPECT_EQ(CountLines(lines, "Analyzing relation"), c.Plans);
    // Automatic indexes never touch the stored tables.
    for (const TPlanTable& table : c.Tables)
      EXPECT_EQ(world.Open(table.Name)->GetIndexCount(),
                int32_t(table.Indexes.size()) + 1)
          << table.Name;

    // The rows are those of the plain nested loop.
    TQueryTree plain = world.Bound(c.Sql, true);
    // Works on a newly bound tree, so the automatic indexes added to the first tree's proxies play
    // no part in the reference run.
    auto loop = world.Builder(plain);
    int64_t loopRows = 0;
    rowsRead = 0;
    loop->BuildRows(&world.Context, false, rowsRead, &loopRows, c.OuterJoin,
                    [](TnxSqlRowBuilder&, void* data) {
                      ++*static_cast<int64_t*>(data);
                      return true;
                    });
    // Without this check the reference run could itself have been planned, and the two counts
    // would agree for no good reason.
    EXPECT_FALSE(loop->Optimized());
    EXPECT_EQ(rows, loopRows);
  }
}

// Keying both tables of a join would put each inside the other: a key
// may read only tables placed outside it, so neither is keyed until the
// smaller one, Small, is scanned; Big is then keyed by Small.K and
// Small's relation on Big.X is never taken. The verbose trace says why.
TEST(nxsqlRowBuilderPlanTable, ACycleIsRefused) {
  TPlanWorld world;
  world.Make({"Big", 200, 50, {"BigK:K"}});
  world.Make({"Small", 10, 10, {"SmallK:K", "SmallX:X"}});
  TQueryTree tree = world.Bound(
      "SELECT Big.Id FROM Big, Small WHERE Big.K = Small.K AND Small.X = Big.X", true);
  // The refusal messages are looked up in the trace, so both logging and verbose are set before
  // the run.
  tree.Script->SetLogging(true);
  tree.Script->SetVerbose(true);
  auto builder = world.Builder(tree);
  int32_t rowsRead = 0;
  builder->BuildRows(&world.Context, true, rowsRead, nullptr, 0,
                     [](TnxSqlRowBuilder&, void*) { return true; });
  EXPECT_EQ(PlanOf(*builder), (std::vector<std::string>{"Small:-", "Big:BigK"}));
  const std::vector<std::string> lines = tree.Script->LogLines();
  // Only the presence of the messages is required, which leaves the number of planning passes
  // open.
  EXPECT_GT(CountLines(lines, "Reads a table not placed yet - left for a later pass"), 0u);
  EXPECT_GT(CountLines(lines, "Scanning Small next"), 0u);
}

// The keyed join visits far fewer rows than the cross product.
TEST(nxsqlRowBuilderPlanTable, AKeyedJoinReadsOnlyMatchingRows) {
  // K equals Id in both tables. Small has no index and is scanned for ten reads, and each of its
  // rows finds one row of Big through BigK, so 20 rows are read. The nested loop with Small
  // outside would read 10 + 10 * 400 = 4010.
  TPlanWorld world;
  world.Make({"Big", 400, 400, {"BigK:K!"}});
  world.Make({"Small", 10, 10, {}});
  TQueryTree tree = world.Bound("SELECT Big.Id FROM Big, Small WHERE Big.K = Small.K", true);
  auto builder = world.Builder(tree);
  int32_t rowsRead = 0;
  builder->BuildRows(&world.Context, true, rowsRead, nullptr, 0,
                     [](TnxSqlRowBuilder&, void*) { return true; });
  EXPECT_TRUE(builder->Optimized());
  EXPECT_EQ(builder->RowsWritten(), 10);
  EXPECT_EQ(builder->RowsRead(), 10 + 10);
}

}  // namespace
}  // namespace nx::test

namespace nx::test {
namespace {

// The SELECT's WHERE factors on one table, as texts.
std::vector<std::string> FilterTexts(const TnxSqlFactorList& filters) {
  // The texts keep the blank that GetSqlText puts in front, so the expected strings start with a
  // space.
  std::vector<std::string> texts;
  for (const auto& factor : filters) texts.push_back(WideToAnsi(factor->GetSqlText()));
  return texts;
}

TEST(nxsqlRowBuilderPlanFilters, RowIndependentFactorsOfEachTableAndTheirJoinPartners) {
  TPlanWorld world;
  world.Make({"A", 20, 20, {"AK:K"}});
  world.Make({"B", 20, 20, {"BK:K"}});
  // The parser refuses "= NULL" in a query's text; conditions the engine
  // builds itself may hold one.
  world.Context.SetNullLiteralAllowed(true);
  TQueryTree tree = world.Bound(
      "SELECT A.Id FROM A, B WHERE A.K = B.K AND A.K > 3 AND B.X = 2 AND NULL = B.Y AND "
      "A.Z < B.Z",
      true);
  auto builder = world.Builder(tree);
  TnxSqlTableProxy* a = builder->Table(0);
  TnxSqlTableProxy* b = builder->Table(1);
  // The WHERE is a single AND term, and its factor 0 is A.K = B.K. The join condition has to stay
  // first in the query text for this lookup to hold.
  TnxSqlCondTerm& term = *tree.Select->GetWhere()->GetTerm(0);
  TnxSqlCondFactor* join = term.GetFactor(0);
  TnxSqlFactorList aFilters, bFilters;
  // Fills both lists in one call. The join factor lets A.K > 3 pass to B as B.K > 3, listed ahead
  // of B's own factor. The join itself and A.Z < B.Z need a row of each table, so neither list has
  // them.
  builder->CollectFilters(a, b, aFilters, &bFilters, std::span(&join, 1));
  // A.K > 3 restricts B.K through the join; NULL = B.Y holds for an outer
  // join's null row and so stays with the SELECT.
  EXPECT_EQ(FilterTexts(aFilters), (std::vector<std::string>{" A.K > 3"}));
  EXPECT_EQ(FilterTexts(bFilters), (std::vector<std::string>{" B.K > 3", " B.X = 2"}));

  // Without the other table only its own (B.K > 3 is implied by the
  // condition itself).
  TnxSqlFactorList own;
  // With no partner and no join factors the implied B.K > 3 still turns up, but now after the
  // table's own factor.
  builder->CollectFilters(b, nullptr, own, nullptr, {});
  EXPECT_EQ(FilterTexts(own), (std::vector<std::string>{" B.X = 2", " B.K > 3"}));
}

TEST(nxsqlRowBuilderPlanFilters, EstimatesCountTheKeysInTheFiltersRange) {
  TPlanWorld world;
  world.Make({"Big", 200, 50, {"BigK:K"}});
  // K is Id mod 50 over 200 rows, so each key has four rows. K < 10 covers ten keys and 40 rows; K
  // > 10 AND K <= 12 leaves keys 11 and 12, which is 8 rows.
  const struct {
    const char* Where;
    int32_t Estimate;
  } cases[] = {
      {"Big.Id >= 0", 200},           // no index serves it: the whole table
      {"Big.K = 3", 4},
      {"Big.K < 10", 40},
      {"Big.K > 10 AND Big.K <= 12", 8},
      {"Big.K = 1.5", 0},             // no integer key holds it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Where);
    TQueryTree tree = world.Bound(std::string("SELECT Id FROM Big WHERE ") + c.Where, true);
    auto builder = world.Builder(tree);
    TnxSqlFactorList filters;
    builder->CollectFilters(builder->Table(0), nullptr, filters, nullptr, {});
    TnxSqlRowRange& range = builder->Range(0);
    builder->EstimateRecords(range, &filters);
    EXPECT_EQ(range.EstimatedRecords, c.Estimate);
    // The table is left without a range: a later whole scan sees every row.
    int rows = 0;
    // Scans the very table the estimate worked on, so a range left behind by EstimateRecords would
    // show as fewer than 200 rows.
    range.Table->ScanRecords(&rows, false, false, [](TnxSqlTableProxy&, void* data) {
      ++*static_cast<int*>(data);
      return true;
    });
    EXPECT_EQ(rows, 200);
    // ApplyFilterRange leaves the range on.
    if (c.Estimate > 0 && c.Estimate < 200) {
      // The scan after this call must return exactly the estimated number, which ties the estimate
      // to the rows actually in range.
      EXPECT_TRUE(builder->ApplyFilterRange(range.Table, filters));
      rows = 0;
      range.Table->ScanRecords(&rows, false, false, [](TnxSqlTableProxy&, void* data) {
        ++*static_cast<int*>(data);
        return true;
      });
      EXPECT_EQ(rows, c.Estimate);
    } else {
      // False comes back in two situations here: no index serves Id, and no integer key equals
      // 1.5.
      EXPECT_FALSE(builder->ApplyFilterRange(range.Table, filters));
    }
  }
}

TEST(nxsqlRowBuilderPlanFilters, AFilterRangeTracesEveryCandidateKeyAndTheRangeSet) {
  TPlanWorld world;
  world.Make({"Big", 200, 50, {"BigK:K"}});
  {
    // Opened in a block of its own, so the handle is gone before the query is bound. BigKX shares
    // its first column with BigK, which makes both candidates for a condition on K.
    auto table = world.Open("Big");
    const std::string columns[] = {"K", "X"};
    table->AddIndex("BigKX", columns, nxIndexDuplicates, false, false);
  }
  // K = 3 bounds both ends of the range, while X > 1 adds a second segment to the low end alone.
  // That gives low depth 2, exclusive because of the ">", and high depth 1, inclusive. BigKX wins
  // as it uses two segments where BigK uses one.
  const struct {
    const char* Where;
    bool Applied;
    std::vector<std::string> Lines;
  } cases[] = {
      {"Big.K = 3 AND Big.X > 1",
       true,
       {"  possible candidate key:BigK", " ( K [nulls at top])",
        "  Found equal expression for field K :  Big.K = 3",
        "  possible candidate key:BigKX", " ( K [nulls at top]X [nulls at top])",
        "  Found equal expression for field K :  Big.K = 3",
        "  Found non-equal expression for field X :  Big.X > 1", "Best key:BigKX depth:2",
        "Applying filter index range using indexBigKX range - low depth:2 high depth:1 ilo:No ihi:Yes"}},
      {"Big.Y = 3",
       false,
       {"  possible candidate key:BigK", " ( K [nulls at top])",
        "  possible candidate key:BigKX", " ( K [nulls at top]X [nulls at top])",
        "No suitable index found"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Where);
    TQueryTree tree = world.Bound(std::string("SELECT Id FROM Big WHERE ") + c.Where, true);
    tree.Script->SetLogging(true);
    tree.Script->SetVerbose(true);
    auto builder = world.Builder(tree);
    TnxSqlFactorList filters;
    builder->CollectFilters(builder->Table(0), nullptr, filters, nullptr, {});
    // Binding and collecting may have written lines already; only those of ApplyFilterRange are
    // compared.
    const size_t before = tree.Script->LogLines().size();
    EXPECT_EQ(builder->ApplyFilterRange(builder->Table(0), filters), c.Applied);
    std::vector<std::string> lines = tree.Script->LogLines();
    lines.erase(lines.begin(), lines.begin() + long(before));
    std::vector<std::string> expected = {" ", "Applying join filter range for Big"};
    expected.insert(expected.end(), c.Lines.begin(), c.Lines.end());
    // The match is exact, blanks and missing blanks included, so a change to the trace wording has
    // to be made here as well.
    EXPECT_EQ(lines, expected);
  }
}

// The output-order choice of a one-table scan: each index and its
// segments, why a segment does not follow the order, and the index that
// follows it furthest when none follows it all.
TEST(nxsqlRowBuilderPlanOrder, TheOutputOrderChoiceTracesEachIndex) {
  TPlanWorld world;
  world.Make({"Big", 30, 7, {"BigK:K"}});
  {
    auto table = world.Open("Big");
    const std::string columns[] = {"K", "X"};
    table->AddIndex("BigKX", columns, nxIndexDuplicates, false, false);
  }
  const std::string seq[] = {"Index 0 name:Sequential Access Index Dups?:0 Segments:0", "()"};
  const std::string k[] = {"Index 1 name:BigK Dups?:2 Segments:1",
                           "(seg#:0 column#:1: K nulls at top)"};
  const std::string kx[] = {"Index 2 name:BigKX Dups?:2 Segments:2",
                            "(seg#:0 column#:1: K nulls at topseg#:1 column#:2: X nulls at top)"};
  // Lines holds what follows the heading of the index search. BigK has one segment for two order
  // keys and is passed over without a mismatch line. For "K, Id" BigKX agrees on K, then has X
  // where Id is wanted. For "X" both indexes fail at their first segment, so no candidate is named
  // and the next line is already the row count.
  const struct {
    const char* Order;
    std::vector<std::string> Lines;
  } cases[] = {
      // BigK is too short for two keys; BigKX follows K only.
      {"K, Id",
       {seq[0], seq[1], k[0], k[1], kx[0], kx[1], "Column name mismatch",
        "No match. Best candidate:BigKX"}},
      {"K, X", {seq[0], seq[1], k[0], k[1], kx[0], kx[1], "Match! :2: BigKX"}},
      // No index starts with X: nothing to prefer.
      {"X",
       {seq[0], seq[1], k[0], k[1], "Column name mismatch", kx[0], kx[1], "Column name mismatch",
        "Rows written: 30"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Order);
    TQueryTree tree =
        world.Bound(std::string("SELECT K, X, Id FROM Big ORDER BY ") + c.Order, true);
    tree.Script->SetLogging(true);
    tree.Script->SetVerbose(true);
    TnxSqlTableProxy* result = tree.Select->OpenAsTable(&world.Context, true);
    ASSERT_NE(result, nullptr);
    const std::vector<std::string> lines = tree.Script->LogLines();
    const auto from = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("Looking for index that matches requested output order") !=
             std::string::npos;
    });
    ASSERT_NE(from, lines.end());
    const std::vector<std::string>& expected = c.Lines;
    // Takes as many lines as expected, or fewer if the trace ends early; the comparison then fails
    // without reading past the end.
    const std::vector<std::string> got(from + 1,
                                       from + 1 + long(std::min(expected.size(),
                                                                size_t(lines.end() - from - 1))));
    EXPECT_EQ(got, expected);
    // Sorted however the rows were read.
    std::vector<std::tuple<int64_t, int64_t, int64_t>> rows;
    result->ResetRange();
    for (bool more = result->First(); more; more = result->Next())
      rows.emplace_back(*ValueOf(*result, "K"), *ValueOf(*result, "X"), *ValueOf(*result, "Id"));
    ASSERT_EQ(rows.size(), 30u);
    // Cuts a (K, X, Id) row down to the columns of the ORDER BY, so rows that tie may come in any
    // order. The constant 0 for "X" gives all the returns the same tuple type, which the deduced
    // return type requires.
    const auto key = [&](const std::tuple<int64_t, int64_t, int64_t>& row) {
      const std::string order = c.Order;
      if (order == "K, Id") return std::tuple(std::get<0>(row), std::get<2>(row));
      if (order == "K, X") return std::tuple(std::get<0>(row), std::get<1>(row));
      return std::tuple(std::get<1>(row), int64_t(0));
    };
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(),
                               [&](const auto& a, const auto& b) { return key(a) < key(b); }));
  }
}

}  // namespace
}  // namespace nx::test

namespace nx::test {
namespace {

// The combinations a builder writes: each table's Id, outermost... in FROM
// order, sorted.
std::vector<std::string> JoinedIds(TnxSqlRowBuilder& builder, TnxSqlContext& context,
                                   bool optimize) {
  // Handed to the callback through its untyped data pointer, since the callback captures nothing.
  struct TCollect {
    TnxSqlRowBuilder* Builder;
    std::vector<std::string> Rows;
  } collect{&builder, {}};
  int32_t rowsRead = 0;
  builder.BuildRows(&context, optimize, rowsRead, &collect, 0,
                    [](TnxSqlRowBuilder& b, void* data) {
                      auto& c = *static_cast<TCollect*>(data);
                      std::string row;
                      // Each Id is dereferenced, so it must not be NULL. The run passes 0 as outer
                      // join kind, and no null partner rows arise.
                      for (int32_t t = 0; t < b.TableCount(); ++t)
                        row += (t ? "|" : "") + std::to_string(*ValueOf(*b.Table(t), "Id"));
                      c.Rows.push_back(row);
                      return true;
                    });
  // The planned run and the nested loop visit rows in different orders, so both results are sorted
  // as text before they are compared.
  std::sort(collect.Rows.begin(), collect.Rows.end());
  return collect.Rows;
}

// A plan is made once and kept: run again with another parameter value, its
// key ranges take the new value.
TEST(nxsqlRowBuilderPlanTable, AParameterisedJoinRunTwiceIsRightBothTimes) {
  // For each parameter value used, four rows of B match. With 1 they are Ids 1, 4, 7 and 10 with K
  // 1, 4, 1 and 4; each K occurs three times in A, so 12 combinations come out.
  TPlanWorld world;
  world.Make({"A", 30, 10, {"AK:K"}});
  world.Make({"B", 12, 6, {"BX:X", "BK:K"}});
  TQueryTree tree = world.Bound("SELECT A.Id FROM A, B WHERE A.K = B.K AND B.X = ?", true);
  auto planned = world.Builder(tree);
  // Both builders share one tree and its script, so a single SetParam serves the planned run and
  // the reference run.
  auto loop = world.Builder(tree);
  // The value 1 comes back after 2, so key ranges kept from an earlier run would give wrong rows.
  for (const int32_t x : {1, 2, 1, 0}) {
    SCOPED_TRACE(x);
    tree.Script->SetParam(0, Variant(x), 0, nullptr, nxtInt32);
    const std::vector<std::string> rows = JoinedIds(*planned, world.Context, true);
    EXPECT_TRUE(planned->Optimized());
    EXPECT_EQ(PlanOf(*planned), (std::vector<std::string>{"B:BX", "A:AK"}));
    EXPECT_EQ(rows, JoinedIds(*loop, world.Context, false));
    // Two empty results would also be equal, so the comparison needs at least one row to mean
    // anything.
    EXPECT_FALSE(rows.empty());
  }
}

}  // namespace
}  // namespace nx::test
