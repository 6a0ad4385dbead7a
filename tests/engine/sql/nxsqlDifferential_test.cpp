// Whole queries against SQLite: tests/fixtures/sql/select.sql's tables in
// both engines, each query's rows compared as multisets.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "IcuCodePages.h"
#include "SqlDifferentialSupport.h"
#include "SqlTestSupport.h"

namespace nx::test {
namespace {

class nxsqlDifferentialTest : public TSqlDifferentialWorld {};

TEST_F(nxsqlDifferentialTest, SelectFixtureAgreesWithSqlite) {
  CompareFixture(ReadSqlFixtureScript("select.sql"));
}

TEST_F(nxsqlDifferentialTest, GroupingFixtureAgreesWithSqlite) {
  CompareFixture(ReadSqlFixtureScript("grouping.sql"));
}

TEST_F(nxsqlDifferentialTest, SubqueryFixtureAgreesWithSqlite) {
  CompareFixture(ReadSqlFixtureScript("subquery.sql"));
}

TEST_F(nxsqlDifferentialTest, JoinsFixtureAgreesWithSqlite) {
  CompareFixture(ReadSqlFixtureScript("joins.sql"));
}

TEST_F(nxsqlDifferentialTest, SetOperationsFixtureAgreesWithSqlite) {
  CompareFixture(ReadSqlFixtureScript("setops.sql"));
}

// Seeded tables with NULLs and text of mixed case, grouped every way.
TEST_F(nxsqlDifferentialTest, SeededGroupsAgreeWithSqlite) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  const auto chance = [&](int percent) { return int(random() % 100) < percent; };
  const char* const texts[] = {"a", "A", "b", "B", "ab", "aB", "Ab"};
  TSqlFixtureScript fixture;
  TSqlFixtureScript::TTable& t = fixture.Tables.emplace_back();
  t.Name = "t";
  t.Names = {"g", "h", "s", "v", "d"};
  t.Types = {"int", "int", "text", "int", "double"};
  const int rows = std::getenv("NX_LONG") ? 5000 : 300;
  for (int i = 0; i < rows; ++i) {
    TRow row;
    row.push_back(chance(10) ? TCell() : std::to_string(random() % 12));
    row.push_back(chance(10) ? TCell() : std::to_string(random() % 3));
    row.push_back(chance(10) ? TCell() : std::string(texts[random() % 7]));
    row.push_back(chance(15) ? TCell() : std::to_string(int(random() % 201) - 100));
    row.push_back(chance(15) ? TCell() : std::to_string(int(random() % 401) - 200) + ".25");
    t.Rows.push_back(row);
  }
  TSqlFixtureScript::TTable& u = fixture.Tables.emplace_back();
  u.Name = "u";
  u.Names = {"k", "s"};
  u.Types = {"int", "text"};
  for (int i = 0; i < 20; ++i)
    u.Rows.push_back({chance(10) ? TCell() : std::to_string(random() % 15),
                      chance(10) ? TCell() : std::string(texts[random() % 7])});
  for (const char* text : {
           "SELECT g, COUNT(*), COUNT(v), SUM(v), MIN(v), MAX(v) FROM t GROUP BY g",
           "SELECT s, COUNT(*), SUM(d) FROM t GROUP BY s",
           "SELECT g, h, s, COUNT(*) FROM t GROUP BY g, h, s",
           "SELECT h, COUNT(DISTINCT s), COUNT(DISTINCT g) FROM t GROUP BY h",
           "SELECT g, SUM(v) FROM t WHERE d > 0 GROUP BY g HAVING COUNT(*) > 3",
           "SELECT g, MIN(d), MAX(d) FROM t GROUP BY g HAVING MIN(d) < 0 AND MAX(v) > 50",
           "SELECT s, COUNT(*) FROM t WHERE g IN (SELECT k FROM u) GROUP BY s",
           "SELECT g FROM t WHERE s IN (SELECT s FROM u WHERE k > 5) GROUP BY g",
           "SELECT g, (SELECT COUNT(*) FROM u WHERE u.k = t.g) FROM t GROUP BY g",
           "SELECT COUNT(*) FROM t WHERE v NOT IN (SELECT k FROM u WHERE k IS NOT NULL)",
           "SELECT COUNT(*), SUM(v) FROM t WHERE EXISTS (SELECT k FROM u WHERE u.k = t.g)",
           // Counted from the keys of the indexes added below.
           "SELECT g, COUNT(*), COUNT(g) FROM t GROUP BY g",
           "SELECT g, h, COUNT(h) FROM t GROUP BY g, h",
           "SELECT s, COUNT(s) FROM t GROUP BY s",
           "SELECT DISTINCT g, h FROM t",
           "SELECT DISTINCT s FROM t",
       })
    fixture.Queries.push_back({text, ""});
  CompareFixture(fixture, [&] {
    TnxSqlDatabaseProxy& proxy = nxGetSqlDatabaseProxy(*Db, TnxSqlEngine::kLocale, dmPersistant);
    std::unique_ptr<TnxSqlTableProxy> table(proxy.OpenTable(nullptr, "", "", true, 1, "", "t"));
    const std::string gh[] = {"g", "h"}, s[] = {"s"};
    table->AddIndex("ByGH", gh, nxIndexDuplicates, false, false);
    table->AddIndex("ByS", s, nxIndexDuplicates, false, false);
    ASSERT_EQ(table->GetIndexNumber("ByS") >= 0 && table->GetIndexNumber("ByGH") >= 0, true);
  });
  // The keys did the counting.
  for (const auto& [text, index] : {std::pair{"SELECT g, COUNT(*), COUNT(g) FROM t GROUP BY g", "ByGH"},
                                    std::pair{"SELECT s, COUNT(s) FROM t GROUP BY s", "ByS"}}) {
    Ours(std::string("#L+ #V+ ") + text);
    EXPECT_NE(Bytes(Reply).find("Using index \"" + std::string(index) + "\" to iterate."),
              std::string::npos)
        << text;
  }
}

TEST_F(nxsqlDifferentialTest, ChangesAgreeWithSqlite) {
  const TSqlFixtureScript fixture = ReadSqlFixtureScript("dml.sql");
  ASSERT_FALSE(fixture.Queries.empty());
  sqlite3* db = LoadFixture(fixture);
  ASSERT_NE(db, nullptr);
  for (const auto& change : fixture.Queries) {
    SCOPED_TRACE(change.Text);
    const TSqlRun ours = RunCounted(AnsiToWide(change.Text));
    ASSERT_EQ(sqlite3_exec(db, change.Text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    EXPECT_EQ(ours.Affected, sqlite3_changes(db)) << ours.Message;
    for (const auto& table : fixture.Tables) {
      TRows mine = Ours("SELECT * FROM " + table.Name);
      TRows theirs = Theirs(db, "SELECT * FROM " + table.Name);
      std::sort(mine.begin(), mine.end());
      std::sort(theirs.begin(), theirs.end());
      EXPECT_EQ(mine, theirs) << table.Name;
    }
  }
  sqlite3_close(db);
}

}  // namespace
}  // namespace nx::test
