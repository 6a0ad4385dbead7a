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
#include <string_view>
#include <vector>

#include "IcuCodePages.h"
#include "SqlDifferentialSupport.h"
#include "SqlTestSupport.h"
#include "nxsqlRowBuilderJoins.h"
#include "nxsqlSelect.h"

namespace nx::test {
namespace {

class nxsqlDifferentialTest : public TSqlDifferentialWorld {
protected:
  // Text (ours with Flags before it) gives the same rows, in any order.
  void ExpectSameRows(sqlite3* db, const std::string& text, const std::string& flags = "") {
    SCOPED_TRACE(text);
    TRows theirs = Theirs(db, text);
    std::sort(theirs.begin(), theirs.end());
    TRows ours = Ours(flags + text);
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, theirs);
  }
};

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
           // Long runs of one key, passed in one search each: a leading
           // part of an index, and the distinct keys behind an EXISTS.
           "SELECT DISTINCT g FROM t",
           "SELECT k, s FROM u WHERE EXISTS (SELECT h FROM t WHERE t.g = u.k)",
           // Whole numbers probed in a sub-query's result that holds
           // duplicates and NULLs, beside probes of other types.
           "SELECT v, g FROM t WHERE v IN (SELECT g FROM t)",
           "SELECT COUNT(*) FROM t WHERE v NOT IN (SELECT k FROM u)",
           "SELECT COUNT(*) FROM t WHERE h NOT IN (SELECT g FROM t WHERE g IS NOT NULL)",
           "SELECT k FROM u WHERE k IN (SELECT v FROM t WHERE v > 0)",
           "SELECT COUNT(*) FROM t WHERE g - 1 IN (SELECT k FROM u)",
           "SELECT g, d FROM t WHERE d IN (SELECT k FROM u)",
           "SELECT COUNT(*) FROM t WHERE v IN (SELECT d FROM t)",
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
                                    std::pair{"SELECT s, COUNT(s) FROM t GROUP BY s", "ByS"},
                                    std::pair{"SELECT DISTINCT g FROM t", "ByGH"},
                                    std::pair{"SELECT DISTINCT s FROM t", "ByS"}}) {
    Ours(std::string("#L+ #V+ ") + text);
    EXPECT_NE(Bytes(Reply).find("Using index \"" + std::string(index) + "\" to iterate."),
              std::string::npos)
        << text;
  }
}

// TOP with an ORDER BY no index serves, over seeded rows of NULLs and
// duplicate keys: the rows and their order agree with SQLite's LIMIT and
// OFFSET, and where rows tie on the key the cut keeps exactly the rows
// the full sort puts there.
TEST_F(nxsqlDifferentialTest, TopWithOrderAgreesWithSqliteAndTheFullSort) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  const auto chance = [&](int percent) { return int(random() % 100) < percent; };
  const char* const texts[] = {"a", "ab", "abc", "b", "ba"};
  TSqlFixtureScript fixture;
  TSqlFixtureScript::TTable& t = fixture.Tables.emplace_back();
  t.Name = "t";
  t.Names = {"i", "g", "s", "v"};
  t.Types = {"int", "int", "text", "int"};
  const int rows = std::getenv("NX_LONG") ? 5000 : 300;
  for (int i = 0; i < rows; ++i)
    t.Rows.push_back({std::to_string(i), chance(10) ? TCell() : std::to_string(random() % 12),
                      chance(10) ? TCell() : std::string(texts[random() % 5]),
                      chance(15) ? TCell() : std::to_string(int(random() % 41) - 20)});
  TSqlFixtureScript::TTable& u = fixture.Tables.emplace_back();
  u.Name = "u";
  u.Names = {"k"};
  u.Types = {"int"};
  for (int k = 0; k < 8; ++k) u.Rows.push_back({std::to_string(k)});
  sqlite3* db = LoadFixture(fixture);
  ASSERT_NE(db, nullptr);
  // Every ORDER BY covers the selected columns: rows tied on it are equal.
  for (const auto& [ours, theirs] : {
           std::pair{"SELECT TOP 7 v, g FROM t ORDER BY v, g",
                     "SELECT v, g FROM t ORDER BY v NULLS FIRST, g NULLS FIRST LIMIT 7"},
           {"SELECT TOP 7 v, g FROM t ORDER BY v DESC NULLS FIRST, g NULLS LAST",
            "SELECT v, g FROM t ORDER BY v DESC NULLS FIRST, g NULLS LAST LIMIT 7"},
           {"SELECT TOP 5, 4 v, g FROM t ORDER BY v NULLS LAST, g DESC NULLS LAST",
            "SELECT v, g FROM t ORDER BY v NULLS LAST, g DESC NULLS LAST LIMIT 5 OFFSET 3"},
           {"SELECT TOP 6 s, g FROM t WHERE v > 0 ORDER BY s, g",
            "SELECT s, g FROM t WHERE v > 0 ORDER BY s NULLS FIRST, g NULLS FIRST LIMIT 6"},
           {"SELECT TOP 4 v * 2, g FROM t ORDER BY 1 DESC NULLS LAST, 2",
            "SELECT v * 2, g FROM t ORDER BY 1 DESC NULLS LAST, 2 NULLS FIRST LIMIT 4"},
           {"SELECT TOP 3 v, g FROM t ORDER BY v NO NULLS, g",
            "SELECT v, g FROM t WHERE v IS NOT NULL ORDER BY v, g NULLS FIRST LIMIT 3"},
           {"SELECT TOP 5 t.v, u.k FROM t, u WHERE t.g = u.k ORDER BY t.v DESC NULLS LAST, u.k",
            "SELECT t.v, u.k FROM t, u WHERE t.g = u.k ORDER BY t.v DESC NULLS LAST, u.k LIMIT 5"},
           {"SELECT TOP 0 v FROM t ORDER BY v", "SELECT v FROM t ORDER BY v LIMIT 0"},
           {"SELECT TOP 1000 v, g FROM t ORDER BY v, g",
            "SELECT v, g FROM t ORDER BY v NULLS FIRST, g NULLS FIRST LIMIT 1000"},
           {"SELECT TOP 1000, 290 v, g FROM t ORDER BY v, g",
            "SELECT v, g FROM t ORDER BY v NULLS FIRST, g NULLS FIRST LIMIT 1000 OFFSET 289"},
       }) {
    SCOPED_TRACE(ours);
    EXPECT_EQ(Ours(ours), Theirs(db, theirs));
  }
  sqlite3_close(db);
  // Rows tied on the key: each cut holds the full sort's keys, and a series
  // of pages gives every row once.
  const auto keyOf = [](const std::string& row, const std::vector<int>& fields) {
    std::vector<std::string> cells(1);
    for (const char c : row) {
      if (c == '|')
        cells.emplace_back();
      else
        cells.back().push_back(c);
    }
    std::string key;
    for (const int field : fields) key += cells[size_t(field)] + "|";
    return key;
  };
  for (const auto& [order, fields] :
       {std::pair{"g", std::vector<int>{1}}, {"g DESC", {1}}, {"g NULLS LAST", {1}},
        {"s DESC NULLS LAST, g", {2, 1}}}) {
    SCOPED_TRACE(order);
    const std::string select = std::string(" i, g, s FROM t ORDER BY ") + order;
    const auto top = [&](int count, int start) {
      return Ours("SELECT TOP " + std::to_string(count) + ", " + std::to_string(start) + select);
    };
    const TRows all = Ours("SELECT" + select);
    ASSERT_EQ(all.size(), size_t(rows));
    for (const auto& [count, start] : {std::pair{1, 1}, {10, 1}, {25, 7}, {40, rows - 20}}) {
      SCOPED_TRACE(std::to_string(count) + ", " + std::to_string(start));
      const TRows cut = top(count, start);
      ASSERT_EQ(cut.size(), size_t(std::min(count, rows - start + 1)));
      for (size_t k = 0; k < cut.size(); ++k)
        EXPECT_EQ(keyOf(cut[k], fields), keyOf(all[size_t(start - 1) + k], fields)) << k;
    }
    TRows pages;
    for (int start = 1; start <= rows; start += 25) {
      const TRows page = top(25, start);
      pages.insert(pages.end(), page.begin(), page.end());
    }
    EXPECT_EQ(pages, top(rows, 1));
    std::sort(pages.begin(), pages.end());
    TRows sorted = all;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(pages, sorted);
  }
}

// DISTINCT over seeded rows full of repeats, NULLs and text differing only
// in case: the same distinct rows as SQLite through a plain scan, a join,
// an outer join, a derived table, an IN list and chains of UNION, UNION
// ALL and EXCEPT, and in order where an ORDER BY fixes it.
TEST_F(nxsqlDifferentialTest, SeededDistinctAndUnionsAgreeWithSqlite) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  const auto chance = [&](int percent) { return int(random() % 100) < percent; };
  const char* const texts[] = {"a", "A", "ab", "aB", "b"};
  TSqlFixtureScript fixture;
  TSqlFixtureScript::TTable& t = fixture.Tables.emplace_back();
  t.Name = "t";
  t.Names = {"g", "s", "d", "v"};
  t.Types = {"int", "text", "double", "int"};
  const int rows = std::getenv("NX_LONG") ? 5000 : 400;
  for (int i = 0; i < rows; ++i)
    t.Rows.push_back({chance(10) ? TCell() : std::to_string(random() % 6),
                      chance(10) ? TCell() : std::string(texts[random() % 5]),
                      chance(10) ? TCell() : std::to_string(int(random() % 5) - 2) + ".5",
                      chance(10) ? TCell() : std::to_string(random() % 40)});
  TSqlFixtureScript::TTable& u = fixture.Tables.emplace_back();
  u.Name = "u";
  u.Names = {"k", "s"};
  u.Types = {"int", "text"};
  for (int i = 0; i < 12; ++i)
    u.Rows.push_back({chance(10) ? TCell() : std::to_string(random() % 8),
                      chance(10) ? TCell() : std::string(texts[random() % 5])});
  sqlite3* db = LoadFixture(fixture);
  ASSERT_NE(db, nullptr);
  for (const char* text : {
           "SELECT DISTINCT g FROM t",
           "SELECT DISTINCT s FROM t",
           "SELECT DISTINCT g, s, d FROM t",
           "SELECT DISTINCT v + 1, s FROM t WHERE g > 2",
           "SELECT DISTINCT t.g, u.s FROM t, u WHERE t.g = u.k",
           "SELECT DISTINCT t.s, u.k FROM t LEFT JOIN u ON t.g = u.k",
           "SELECT COUNT(*) FROM (SELECT DISTINCT g, s FROM t) x",
           "SELECT v FROM t WHERE g IN (SELECT DISTINCT k FROM u)",
           "SELECT g, s FROM t UNION SELECT k, s FROM u",
           "SELECT g FROM t UNION ALL SELECT k FROM u",
           "SELECT g, s FROM t UNION SELECT k, s FROM u UNION ALL SELECT k, s FROM u",
           "SELECT g FROM t UNION ALL SELECT k FROM u UNION SELECT v FROM t",
           "SELECT g, s FROM t EXCEPT SELECT k, s FROM u UNION SELECT k, s FROM u",
           "SELECT g, v FROM t UNION SELECT k, k FROM u UNION SELECT v, g FROM t",
           "SELECT d, s FROM t UNION SELECT k, s FROM u",
           "SELECT DISTINCT g, v FROM t EXCEPT SELECT k, k FROM u",
           // Operands with a WHERE, computed columns, a join, an outer join,
           // none, a DISTINCT one, and the set operation as a derived table.
           "SELECT g, s FROM t WHERE v > 20 UNION SELECT k, s FROM u WHERE k < 5",
           "SELECT v + 1, s FROM t UNION SELECT k * 2, s FROM u",
           "SELECT t.g, u.s FROM t, u WHERE t.g = u.k UNION SELECT k, s FROM u",
           "SELECT t.s, u.k FROM t LEFT JOIN u ON t.g = u.k UNION SELECT s, g FROM t",
           "SELECT g FROM t WHERE 1 = 0 UNION SELECT k FROM u",
           "SELECT g, s FROM t UNION ALL SELECT k, s FROM u WHERE 1 = 0",
           "SELECT DISTINCT g FROM t UNION ALL SELECT k FROM u UNION ALL SELECT g FROM t",
           "SELECT COUNT(*) FROM (SELECT g, s FROM t UNION SELECT k, s FROM u) x",
           "SELECT COUNT(*) FROM (SELECT g, s FROM t UNION ALL SELECT k, s FROM u) x",
       }) {
    SCOPED_TRACE(text);
    TRows ours = Ours(text), theirs = Theirs(db, text);
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_FALSE(theirs.empty());
    EXPECT_EQ(ours, theirs);
  }
  for (const auto& [ours, theirs] : {
           std::pair{"SELECT DISTINCT g, d FROM t ORDER BY g DESC, d",
                     "SELECT DISTINCT g, d FROM t ORDER BY g DESC NULLS FIRST, d NULLS FIRST"},
           {"SELECT DISTINCT TOP 4, 2 v, g FROM t ORDER BY v NULLS LAST, g DESC",
            "SELECT DISTINCT v, g FROM t ORDER BY v NULLS LAST, g DESC NULLS FIRST LIMIT 4 "
            "OFFSET 1"},
       }) {
    SCOPED_TRACE(ours);
    EXPECT_EQ(Ours(ours), Theirs(db, theirs));
  }
  // EXCEPT without ALL keeps the first operand's repeats.
  for (const auto& [ours, theirs] : {
           std::pair{"SELECT g, s FROM t EXCEPT SELECT k, s FROM u",
                     "SELECT g, s FROM t WHERE NOT EXISTS (SELECT 1 FROM u WHERE u.k IS t.g AND "
                     "u.s IS t.s)"},
           {"SELECT v, s FROM t WHERE g < 3 EXCEPT SELECT k + 1, s FROM u",
            "SELECT v, s FROM t WHERE g < 3 AND NOT EXISTS (SELECT 1 FROM u WHERE u.k + 1 IS t.v "
            "AND u.s IS t.s)"},
       }) {
    SCOPED_TRACE(ours);
    TRows mine = Ours(ours), reference = Theirs(db, theirs);
    std::sort(mine.begin(), mine.end());
    std::sort(reference.begin(), reference.end());
    EXPECT_GT(reference.size(), 20u);
    EXPECT_EQ(mine, reference);
  }
  sqlite3_close(db);
}

// Indexes on the fixture tables (name, columns; a text column ignoring
// case when its name is "s"): the planner keys the joins through them.
void AddFixtureIndexes(TnxServerDatabase& db,
                       const std::vector<std::pair<std::string, std::vector<std::string>>>& indexes,
                       uint8_t duplicatesMode = nxIndexDuplicates,
                       const std::string& namePrefix = "Ix") {
  TnxSqlDatabaseProxy& proxy = nxGetSqlDatabaseProxy(db, TnxSqlEngine::kLocale, dmPersistant);
  int number = 0;
  for (const auto& [tableName, columns] : indexes) {
    std::unique_ptr<TnxSqlTableProxy> table(proxy.OpenTable(nullptr, "", "", true, 1, "", tableName));
    const bool ignoreCase = std::find(columns.begin(), columns.end(), "s") != columns.end();
    const std::string name = namePrefix + std::to_string(++number);
    table->AddIndex(name, columns, duplicatesMode, false, ignoreCase);
    EXPECT_GE(table->GetIndexNumber(name), 0) << tableName;
  }
}

// Key joins whose values are columns of the key's own whole-number type
// and of other types, with NULLs, values past a narrow type's range,
// unique and repeated keys, composite keys, OR terms, an outer join and a
// correlated EXISTS: the standard join through the planner's keys, the
// nested loop and SQLite give the same rows.
TEST_F(nxsqlDifferentialTest, KeyJoinsOverWholeNumberColumnsAgreeWithSqlite) {
  const auto row = [](std::initializer_list<const char*> cells) {
    TRow r;
    for (const char* cell : cells) r.push_back(cell ? TCell(cell) : TCell());
    return r;
  };
  TSqlFixtureScript fixture;
  for (const char* name : {"ka", "kb"}) {
    TSqlFixtureScript::TTable& table = fixture.Tables.emplace_back();
    table.Name = name;
    table.Names = {"id", "k", "w", "g"};
    table.Types = {"int", "int", "int16", "int64"};
  }
  fixture.Tables[0].Rows = {row({"1", "1", "1", "1"}),          row({"2", "2", "2", "2"}),
                            row({"3", "7", "-3", "7"}),         row({"4", nullptr, nullptr, nullptr}),
                            row({"5", "70000", "32767", "70000"}), row({"6", "-32768", "-32768", "-5"}),
                            row({"7", "3", "1", "4"}),          row({"8", "8", "2", "-1"})};
  fixture.Tables[1].Rows = {row({"1", "1", "1", "1"}),        row({"2", "1", "2", "2"}),
                            row({"3", "2", "2", "3"}),        row({"4", "7", "-3", "7"}),
                            row({"5", nullptr, nullptr, nullptr}), row({"6", "70000", "32767", "70000"}),
                            row({"7", "3", "-32768", "-5"}), row({"8", "2", "1", "4"})};
  // Zeros, which a NULL's bytes may hold, and more rows than ka: the
  // planner keys kb inside the loop over ka.
  fixture.Tables[1].Rows.push_back(row({"0", "0", "0", "0"}));
  for (int32_t id = 9; id <= 60; ++id) {
    const std::string w = std::to_string(id % 3 - 1), g = std::to_string(id * 3);
    fixture.Tables[1].Rows.push_back(
        row({std::to_string(id).c_str(), std::to_string(id % 5).c_str(), w.c_str(), g.c_str()}));
  }
  sqlite3* db = LoadFixture(fixture);
  ASSERT_NE(db, nullptr);
  AddFixtureIndexes(*Db, {{"kb", {"id"}}, {"kb", {"g"}}}, nxIndexUnique, "Ux");
  AddFixtureIndexes(*Db, {{"kb", {"w"}}, {"kb", {"k", "id"}}});
  const char* const queries[] = {
      "SELECT ka.id, kb.id FROM ka, kb WHERE kb.id = ka.k",
      "SELECT ka.id, kb.id FROM ka, kb WHERE kb.w = ka.w",
      "SELECT ka.id, kb.id FROM ka, kb WHERE kb.g = ka.g",
      "SELECT ka.id, kb.id FROM ka, kb WHERE kb.w = ka.k",
      "SELECT ka.id, kb.id FROM ka, kb WHERE kb.g = ka.k",
      "SELECT ka.id, kb.id FROM ka, kb WHERE kb.id = ka.g",
      "SELECT ka.id, kb.id FROM ka, kb WHERE kb.id = ka.k + 0",
      "SELECT ka.id, kb.id FROM ka, kb WHERE kb.k = ka.k AND kb.id = ka.id",
      "SELECT ka.id, kb.id FROM ka, kb WHERE kb.k = ka.k",
      "SELECT ka.id, kb.id FROM ka LEFT JOIN kb ON kb.k = ka.k AND kb.id = ka.id",
      "SELECT ka.id, kb.id FROM ka, kb WHERE kb.k = ka.k AND kb.id = ka.w",
      "SELECT ka.id, kb.id FROM ka, kb WHERE kb.id = ka.k AND kb.w > 0",
      "SELECT ka.id, kb.id FROM ka, kb WHERE kb.id = ka.k OR kb.g = ka.g",
      "SELECT ka.id, kb.id FROM ka LEFT JOIN kb ON kb.id = ka.k",
      "SELECT b1.id, b2.id FROM kb b1, kb b2 WHERE b2.id = b1.k",
      "SELECT ka.id FROM ka WHERE EXISTS (SELECT kb.id FROM kb WHERE kb.w = ka.w)",
      "SELECT ka.id FROM ka WHERE EXISTS (SELECT kb.id FROM kb WHERE kb.g = ka.g AND kb.id > 2)",
  };
  const TnxSqlJoinMethodsScope scope(TnxSqlJoinMethods::StandardOnly);
  for (const char* text : queries) {
    SCOPED_TRACE(text);
    TRows theirs = Theirs(db, text);
    std::sort(theirs.begin(), theirs.end());
    TRows planned = Ours(std::string("#L+ ") + text);
    // An EXISTS goes by the distinct keys of kb's index instead.
    if (std::string_view(text).find("EXISTS") == std::string_view::npos) {
      EXPECT_NE(Bytes(Reply).find("Index name:"), std::string::npos) << "no key used";
    }
    std::sort(planned.begin(), planned.end());
    TRows loop = Ours(std::string("#I- ") + text);
    std::sort(loop.begin(), loop.end());
    EXPECT_EQ(planned, theirs);
    EXPECT_EQ(loop, theirs);
  }
  sqlite3_close(db);
}

// A range closed on both sides over a whole-number key yields exactly the
// rows its two comparisons hold for, which the scan then takes untested:
// bounds with fractions, beyond the column's type, reversed, or from an
// outer row (NULL there); NULL keys; the same ranges in UPDATE and DELETE.
TEST_F(nxsqlDifferentialTest, ClosedKeyRangesOverWholeNumberColumnsAgreeWithSqlite) {
  TSqlFixtureScript fixture;
  TSqlFixtureScript::TTable& table = fixture.Tables.emplace_back();
  table.Name = "kr";
  table.Names = {"id", "w", "g", "v"};
  table.Types = {"int", "int16", "int64", "int"};
  for (int32_t id = 1; id <= 40; ++id) {
    const bool nulls = id % 7 == 0;
    table.Rows.push_back({std::to_string(id), nulls ? TCell() : std::to_string(id % 9 - 4),
                          nulls ? TCell() : std::to_string(int64_t(id) * 5000000000),
                          std::to_string(id * 10)});
  }
  TSqlFixtureScript::TTable& outer = fixture.Tables.emplace_back();
  outer.Name = "ko";
  outer.Names = {"lo", "hi"};
  outer.Types = {"int", "int"};
  outer.Rows = {{"3", "6"}, {"-2", "1"}, {TCell(), "4"}, {"30", "20"}, {"38", "50"}};
  sqlite3* db = LoadFixture(fixture);
  ASSERT_NE(db, nullptr);
  AddFixtureIndexes(*Db, {{"kr", {"id"}}}, nxIndexUnique, "Ux");
  AddFixtureIndexes(*Db, {{"kr", {"w"}}, {"kr", {"g"}}});
  const char* const conditions[] = {
      "id >= 5 AND id < 12",
      "id > 4.5 AND id <= 11.5",
      "id BETWEEN 30 AND 35",
      "NOT (id < 5) AND id < 12",
      "id >= 12 AND id < 5",
      "id > -5000000000 AND id < 4",
      "w >= -2 AND w < 2",
      "w > -100000 AND w <= 0",
      "g >= 10000000000 AND g < 60000000000",
      "id >= 5 AND id < 20 AND v > 100",
      "id >= 5 AND id < 9 OR id > 35 AND id <= 38",
      "id >= 5 AND id < 12 AND w >= 0 AND w <= 3",
  };
  const auto agree = [&](const std::string& query) { ExpectSameRows(db, query, "#L+ "); };
  for (const char* condition : conditions)
    agree(std::string("SELECT id, w, g, v FROM kr WHERE ") + condition);
  agree("SELECT ko.lo, kr.id FROM ko, kr WHERE kr.id >= ko.lo AND kr.id < ko.hi");
  agree("SELECT ko.lo, kr.id FROM ko, kr WHERE kr.w > ko.lo AND kr.w <= ko.hi");
  for (const char* condition : conditions) {
    for (const char* change : {"UPDATE kr SET v = v + 1, w = w - 1 WHERE ",
                               "DELETE FROM kr WHERE "}) {
      const std::string text = std::string(change) + condition;
      SCOPED_TRACE(text);
      EXPECT_EQ(Ours(text), TRows());
      EXPECT_EQ(Theirs(db, text), TRows());
      agree("SELECT id, w, g, v FROM kr");
      if (change[0] == 'D') {
        agree("SELECT id FROM kr WHERE id >= 1 AND id < 100");
        agree("SELECT id FROM kr WHERE w >= -10 AND w <= 10");
      }
    }
  }
  sqlite3_close(db);
}

// x IN (SELECT k FROM u) over an index of u led by k answers by searching
// it, value by value, up to a number of values per run, then from the
// built result: both give SQLite's rows, with NULLs among the values and
// the keys (unknown, not false, for a value not found), values beyond the
// key's type, fractions, NOT IN, and EXISTS turned into IN, over a few
// outer rows and over more than the searches a run makes.
TEST_F(nxsqlDifferentialTest, InBySearchesOfAnIndexAgreesWithSqlite) {
  TSqlFixtureScript fixture;
  TSqlFixtureScript::TTable& u = fixture.Tables.emplace_back();
  u.Name = "u";
  u.Names = {"id", "k", "g", "n"};
  u.Types = {"int", "int16", "int64", "int"};
  for (int32_t i = 0; i < 200; ++i)
    u.Rows.push_back({std::to_string(i), i % 50 == 7 ? TCell() : std::to_string(i % 90 - 30),
                      std::to_string(int64_t(i) * 3000000000), std::to_string(i % 13)});
  const auto outer = [&](const char* name, int32_t rows) {
    TSqlFixtureScript::TTable& table = fixture.Tables.emplace_back();
    table.Name = name;
    table.Names = {"x", "y"};
    table.Types = {"int", "int64"};
    for (int32_t i = 0; i < rows; ++i) {
      const int32_t x = i % 11 == 3 ? 70000 : i % 11 == 4 ? -40000 : i % 97 - 40;
      table.Rows.push_back({i % 17 == 5 ? TCell() : std::to_string(x),
                            i % 19 == 2 ? TCell() : std::to_string(int64_t(i % 70) * 3000000000)});
    }
  };
  outer("few", 40);
  outer("many", TnxSqlSELECT::kKeyProbesPerRun + 500);
  sqlite3* db = LoadFixture(fixture);
  ASSERT_NE(db, nullptr);
  AddFixtureIndexes(*Db, {{"u", {"g"}}}, nxIndexUnique, "Ux");
  AddFixtureIndexes(*Db, {{"u", {"k"}}, {"few", {"x"}}, {"many", {"x"}}});
  for (const char* table : {"few", "many"}) {
    for (const char* condition :
         {"x IN (SELECT k FROM u)", "x NOT IN (SELECT k FROM u)", "y IN (SELECT g FROM u)",
          "y NOT IN (SELECT g FROM u)", "x IN (SELECT DISTINCT k FROM u) AND y > 0",
          "x IN (SELECT n FROM u)", "x IN (SELECT g FROM u)",
          "EXISTS (SELECT u.id FROM u WHERE u.k = T.x)",
          "NOT EXISTS (SELECT u.id FROM u WHERE u.k = T.x)",
          "EXISTS (SELECT u.id FROM u WHERE u.g = T.y)", "y IN (SELECT k FROM u)",
          "x + 1 IN (SELECT k FROM u)", "x + 0.0 IN (SELECT k FROM u)",
          "x / 2.0 NOT IN (SELECT k FROM u)"})
      ExpectSameRows(db, "SELECT x, y FROM " + std::string(table) + " T WHERE " + condition);
    // Unknown, false and true told apart.
    ExpectSameRows(db, "SELECT x, CASE WHEN x IN (SELECT k FROM u) THEN 1 WHEN NOT (x IN "
                       "(SELECT k FROM u)) THEN 0 ELSE 2 END FROM " + std::string(table));
  }
  sqlite3_close(db);
}

// An inner table of many leaves read by key per outer row, the outer keys
// coming up, down and at random (a search then often starts in the leaf
// the one before ended in): present and absent keys, NULLs, the edges of
// the inner keys, and runs of equal keys through a duplicates index; the
// planner's keyed join and SQLite give the same rows.
TEST_F(nxsqlDifferentialTest, SeededKeyJoinsInKeyOrderAgreeWithSqlite) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  const int innerRows = std::getenv("NX_LONG") ? 20000 : 2500;
  const int outerRows = std::getenv("NX_LONG") ? 3000 : 300;
  TSqlFixtureScript fixture;
  TSqlFixtureScript::TTable& inner = fixture.Tables.emplace_back();
  inner.Name = "kin";
  inner.Names = {"id", "g"};
  inner.Types = {"int", "int"};
  // Every key but a few, one in three skipped: g in runs of about five.
  int32_t key = 0;
  for (int r = 0; r < innerRows; ++r) {
    key += 1 + int32_t(random() % 3 == 0);
    inner.Rows.push_back({std::to_string(key), std::to_string(key / 5)});
  }
  const int32_t topKey = key;
  const char* const orders[] = {"kup", "kdown", "kany"};
  for (const char* name : orders) {
    TSqlFixtureScript::TTable& outer = fixture.Tables.emplace_back();
    outer.Name = name;
    outer.Names = {"id", "k"};
    outer.Types = {"int", "int"};
    std::vector<int32_t> keys;
    for (int r = 0; r < outerRows; ++r)
      keys.push_back(int32_t(random() % uint32_t(topKey + 4)) - 2);
    if (std::string_view(name) != "kany") std::sort(keys.begin(), keys.end());
    if (std::string_view(name) == "kdown") std::reverse(keys.begin(), keys.end());
    for (int r = 0; r < outerRows; ++r)
      outer.Rows.push_back({std::to_string(r), random() % 20 == 0 ? TCell()
                                                                  : std::to_string(keys[size_t(r)])});
  }
  sqlite3* db = LoadFixture(fixture);
  ASSERT_NE(db, nullptr);
  AddFixtureIndexes(*Db, {{"kin", {"id"}}}, nxIndexUnique, "Uk");
  AddFixtureIndexes(*Db, {{"kin", {"g"}}});
  const TnxSqlJoinMethodsScope scope(TnxSqlJoinMethods::StandardOnly);
  for (const char* outer : orders) {
    const std::string o = outer;
    const std::string queries[] = {
        "SELECT " + o + ".id, kin.id, kin.g FROM " + o + ", kin WHERE kin.id = " + o + ".k",
        "SELECT " + o + ".id, kin.id FROM " + o + ", kin WHERE kin.g = " + o + ".k",
        "SELECT " + o + ".id, kin.g FROM " + o + " LEFT JOIN kin ON kin.id = " + o + ".k",
    };
    for (const std::string& text : queries) {
      SCOPED_TRACE(text);
      TRows theirs = Theirs(db, text.c_str());
      std::sort(theirs.begin(), theirs.end());
      TRows ours = Ours("#L+ " + text);
      EXPECT_NE(Bytes(Reply).find("Index name:"), std::string::npos) << "no key used";
      std::sort(ours.begin(), ours.end());
      EXPECT_EQ(ours, theirs);
    }
  }
  sqlite3_close(db);
}

// A LIKE prefix over a case-sensitive index reads the index as a key range
// where the index compares bytes (text without a locale), and scans where
// a collation orders it ("abca" < "Abca" < "abcz": the rows of one prefix
// need not lie together); either way SQLite's case-sensitive rows. A
// pattern with '_' or ESCAPE scans; one with more after its prefix, or a
// prefix ending in a blank, is still matched on every row of the range.
// The last byte of the code page (0xFF, which SQLite reads as one
// replacement character in data and pattern alike) closes the key order.
TEST_F(nxsqlDifferentialTest, APrefixLikeReadsAByteOrderedIndexAsAKeyRange) {
  TSqlFixtureScript fixture;
  TSqlFixtureScript::TTable& table = fixture.Tables.emplace_back();
  table.Name = "pl";
  table.Names = {"id", "s"};
  table.Types = {"int", "text"};
  const char* const texts[] = {"ab",   "abc",  "Abc",  "aBc", "abca", "Abca", "abcz", "ABC",
                               "abd",  "a",    "abz",  "ac",  "b",    "",     "ab c", "abc%",
                               "aab",  "ab_x", "abcabc", "zab", "ab",  "Ab",
                               "ab%c", "ab%",  "a_c",  "abc ", "\xff", ("\xff" "a"), "\xff\xff",
                               "y\xff"};
  int32_t id = 0;
  for (const char* text : texts) table.Rows.push_back({std::to_string(id++), text});
  table.Rows.push_back({std::to_string(id++), TCell()});
  sqlite3* db = LoadFixture(fixture);
  ASSERT_NE(db, nullptr);
  sqlite3_exec(db, "PRAGMA case_sensitive_like=ON", nullptr, nullptr, nullptr);
  // The same rows under a collation.
  ASSERT_EQ(RunCounted(u"CREATE TABLE plc (id INT, s VARCHAR(20) LOCALE 1033)").Code, 0);
  ASSERT_EQ(RunCounted(u"INSERT INTO plc SELECT id, s FROM pl").Code, 0);
  TnxSqlDatabaseProxy& proxy = nxGetSqlDatabaseProxy(*Db, TnxSqlEngine::kLocale, dmPersistant);
  for (const char* name : {"pl", "plc"}) {
    std::unique_ptr<TnxSqlTableProxy> indexed(proxy.OpenTable(nullptr, "", "", true, 1, "", name));
    const std::string columns[] = {"s"};
    indexed->AddIndex(std::string(name) + "ByS", columns, nxIndexDuplicates, false, false);
    ASSERT_GE(indexed->GetIndexNumber(std::string(name) + "ByS"), 0);
  }
  // Each condition, and whether pl's index serves it.
  const std::pair<const char*, bool> conditions[] = {
      {"s LIKE 'ab%'", true},        {"s LIKE 'abc%'", true},
      {"s LIKE 'Ab%'", true},        {"s LIKE 'a%'", true},
      {"s LIKE 'ab%c'", true},       {"s LIKE 'abc%z'", true},
      {"s LIKE 'zz%'", true},        {"s LIKE 'ab%' AND id > 3", true},
      {"s LIKE 'ab%' OR s LIKE 'b%'", true},
      {"s LIKE 'ab%%'", true},       {"s LIKE 'ab%c%'", true},
      {"s LIKE 'abc %'", true},      {"s LIKE '\xff%'", true},
      {"s LIKE '\xff\xff%'", true}, {"s LIKE 'a_c%'", false},
      {"s LIKE 'ab\\_%' ESCAPE '\\'", false}, {"s LIKE 'ab\\%%' ESCAPE '\\'", false},
      {"s NOT LIKE 'ab%'", false}};
  for (const auto& [condition, rangedOnPl] : conditions) {
    TRows theirs = Theirs(db, std::string("SELECT id, s FROM pl WHERE ") + condition);
    std::sort(theirs.begin(), theirs.end());
    for (const auto& [name, ranged] : {std::pair{"pl", rangedOnPl}, std::pair{"plc", false}}) {
      const std::string query = std::string("SELECT id, s FROM ") + name + " WHERE " + condition;
      SCOPED_TRACE(query);
      TRows ours = Ours("#L+ #V+ " + query);
      EXPECT_EQ(Bytes(Reply).find("Index name:" + std::string(name) + "ByS") != std::string::npos,
                ranged);
      std::sort(ours.begin(), ours.end());
      EXPECT_EQ(ours, theirs);
    }
  }
  sqlite3_close(db);
}

TEST_F(nxsqlDifferentialTest, JoinsAndSubqueriesWithIndexesAgreeWithSqlite) {
  CompareFixture(ReadSqlFixtureScript("joins.sql"), [&] {
    AddFixtureIndexes(*Db, {{"a", {"id"}}, {"b", {"id"}}, {"b", {"y", "id"}}, {"c", {"id"}},
                            {"a", {"s"}}});
  });
}

TEST_F(nxsqlDifferentialTest, SubqueriesWithIndexesAgreeWithSqlite) {
  CompareFixture(ReadSqlFixtureScript("subquery.sql"), [&] {
    AddFixtureIndexes(*Db, {{"t", {"a"}}, {"t", {"b", "a"}}, {"u", {"k"}}, {"u", {"s"}}});
  });
}

// Seeded tables of NULLs, duplicates and mixed-case text, joined two to four
// at a time with =, ranges, IN and LIKE prefixes, some tables indexed: the
// planner (#I+), the plain nested loop (#I-) and SQLite give the same rows,
// and the same order under ORDER BY.
const std::pair<TnxSqlJoinMethods, const char*> kDifferentialJoinMethods[] = {
    {TnxSqlJoinMethods::Chosen, "chosen methods"},
    {TnxSqlJoinMethods::HashOnly, "hash join only"},
    {TnxSqlJoinMethods::MergeOnly, "merge join only"},
    {TnxSqlJoinMethods::StandardOnly, "standard join only"}};

// The hash join keys whole-number columns by their integers and every other
// column by its value: both give SQLite's rows, across integer widths,
// NULLs (never matched, kept once by an outer join), zeros, runs of one key
// and large values that hash alike through a double but differ.
TEST_F(nxsqlDifferentialTest, HashJoinsOverWholeNumberKeysAgreeWithSqlite) {
  TSqlFixtureScript fixture;
  const std::vector<std::vector<TCell>> cells[2] = {
      {{"1", "1", "1", "1", "1.0", "a"},
       {"2", "2", "-2", "-2", "2.5", "b"},
       {"3", TCell(), TCell(), TCell(), TCell(), TCell()},
       {"4", "0", "0", "0", "0.0", "d"},
       {"5", "2", "32767", "9007199254740993", "2.5", "B"},
       {"6", "70000", "-32768", "9007199254740992", "-1.0", "a"},
       {"7", "-5", "7", "-4294967296", "7.0", "c"}},
      {{"1", "1", "1", "1", "1.0", "a"},
       {"2", "2", "2", "9007199254740992", "2.5", "a"},
       {"3", "2", "-2", "-2", "2.5", "b"},
       {"4", TCell(), TCell(), TCell(), TCell(), TCell()},
       {"5", "0", "0", "0", "0.0", "B"},
       {"6", "70000", "32767", "-4294967296", "-1.0", "d"},
       {"7", TCell(), "-32768", "9007199254740993", "8.0", "c"},
       {"8", "-5", "0", "70000", "7.0", "b"}}};
  for (int t = 0; t < 2; ++t) {
    TSqlFixtureScript::TTable& table = fixture.Tables.emplace_back();
    table.Name = t == 0 ? "ha" : "hb";
    table.Names = {"id", "k", "w", "g", "r", "s"};
    table.Types = {"int", "int", "int16", "int64", "double", "text"};
    for (const std::vector<TCell>& row : cells[t]) table.Rows.push_back(row);
  }
  sqlite3* db = LoadFixture(fixture);
  ASSERT_NE(db, nullptr);
  // Columns of different types decline to the standard join.
  const std::pair<const char*, bool> queries[] = {
      {"SELECT ha.id, hb.id FROM ha, hb WHERE ha.k = hb.k", true},
      {"SELECT ha.id, hb.id FROM ha, hb WHERE ha.w = hb.w", true},
      {"SELECT ha.id, hb.id FROM ha, hb WHERE ha.g = hb.g", true},
      {"SELECT ha.id, hb.id FROM ha, hb WHERE ha.k = hb.k AND ha.g = hb.g", true},
      {"SELECT ha.id, hb.id FROM ha, hb WHERE ha.s = hb.s", true},
      {"SELECT ha.id, hb.id FROM ha, hb WHERE ha.k = hb.k AND ha.s = hb.s", true},
      {"SELECT ha.id, hb.id FROM ha LEFT JOIN hb ON ha.g = hb.g", true},
      {"SELECT ha.id, hb.id FROM ha RIGHT JOIN hb ON ha.w = hb.w", true},
      {"SELECT ha.id, hb.id FROM ha FULL JOIN hb ON ha.k = hb.k", true},
      {"SELECT DISTINCT ha.w, hb.s FROM ha, hb WHERE ha.k = hb.k", true},
      {"SELECT ha.id, hb.id FROM ha, hb WHERE ha.k = hb.w", false},
      {"SELECT ha.id, hb.id FROM ha, hb WHERE ha.g = hb.k", false},
      {"SELECT ha.id, hb.id FROM ha, hb WHERE ha.r = hb.r", false},
  };
  const TnxSqlJoinMethodsScope scope(TnxSqlJoinMethods::HashOnly);
  for (const auto& [text, hashes] : queries) {
    SCOPED_TRACE(text);
    TRows theirs = Theirs(db, text);
    std::sort(theirs.begin(), theirs.end());
    TRows ours = Ours(std::string("#L+ ") + text);
    EXPECT_EQ(Bytes(Reply).find("Driving table:") != std::string::npos, hashes);
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, theirs);
  }
  sqlite3_close(db);
}

TEST_F(nxsqlDifferentialTest, SeededJoinsAgreeWithAndWithoutThePlanner) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  const auto pick = [&](int n) { return int(random() % uint32_t(n)); };
  const auto chance = [&](int percent) { return pick(100) < percent; };
  const char* const texts[] = {"a", "A", "ab", "aB", "Ab", "b", "B", "ba"};
  const int rounds = std::getenv("NX_LONG") ? 40 : 3;
  const int queriesPerRound = std::getenv("NX_LONG") ? 60 : 25;
  // Queries whose plan keyed some table through an index, and runs that
  // hashed or merged.
  int keyed = 0;
  int hashed = 0;
  int merged = 0;
  // A seed whose rounds let no query take one of the three goes on for a
  // few rounds more: whatever the seed, each of them is checked.
  const auto covered = [&] { return keyed > 0 && hashed > 0 && merged > 0; };
  for (int round = 0; round < rounds || (!covered() && round < rounds + 10); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TSqlFixtureScript fixture;
    const int tableCount = 2 + pick(3);
    for (int t = 0; t < tableCount; ++t) {
      TSqlFixtureScript::TTable& table = fixture.Tables.emplace_back();
      table.Name = "t" + std::to_string(t + 1) + "_" + std::to_string(round);
      table.Names = {"id", "k", "s"};
      table.Types = {"int", "int", "text"};
      const int rows = pick(13);
      for (int r = 0; r < rows; ++r)
        table.Rows.push_back({chance(10) ? TCell() : std::to_string(pick(8)),
                              chance(15) ? TCell() : std::to_string(pick(5)),
                              chance(10) ? TCell() : std::string(texts[pick(8)])});
    }
    sqlite3* db = LoadFixture(fixture);
    ASSERT_NE(db, nullptr);
    sqlite3_exec(db, "PRAGMA case_sensitive_like=ON", nullptr, nullptr, nullptr);
    std::vector<std::pair<std::string, std::vector<std::string>>> indexes;
    const std::vector<std::string> shapes[] = {{"k"}, {"id"}, {"k", "id"}, {"s"}, {"id", "k"}};
    for (const auto& table : fixture.Tables)
      for (const auto& shape : shapes)
        if (chance(35)) indexes.push_back({table.Name, shape});
    AddFixtureIndexes(*Db, indexes);

    for (int q = 0; q < queriesPerRound; ++q) {
      const int joined = 2 + pick(std::min(tableCount, 3) - 1);
      std::vector<std::string> names;
      for (int t = 0; t < joined; ++t) names.push_back(fixture.Tables[size_t(t)].Name);
      std::shuffle(names.begin(), names.end(), random);
      const auto column = [&](int t) {
        static const char* const columns[] = {"id", "k"};
        return names[size_t(t)] + "." + columns[pick(2)];
      };
      std::string select, from;
      for (int t = 0; t < joined; ++t) {
        for (const char* c : {"id", "k", "s"}) select += (select.empty() ? "" : ", ") + names[size_t(t)] + "." + c;
        from += (t ? ", " : "") + names[size_t(t)];
      }
      // Every table joined to an earlier one, then filters.
      std::vector<std::string> factors;
      for (int t = 1; t < joined; ++t) {
        const int other = pick(t);
        factors.push_back(chance(80) ? column(t) + " = " + column(other)
                                     : column(t) + " < " + column(other));
      }
      const int filters = pick(3);
      for (int f = 0; f < filters; ++f) {
        const int t = pick(joined);
        switch (pick(6)) {
          case 0: factors.push_back(column(t) + " = " + std::to_string(pick(6))); break;
          case 1: factors.push_back(column(t) + (chance(50) ? " > " : " <= ") + std::to_string(pick(6))); break;
          case 2: factors.push_back(column(t) + " BETWEEN 1 AND " + std::to_string(1 + pick(5))); break;
          case 3: factors.push_back(column(t) + " IN (3, 1, " + std::to_string(pick(8)) + ")"); break;
          case 4: factors.push_back(names[size_t(t)] + ".s LIKE '" + (chance(50) ? "a" : "A") + "%'"); break;
          default: factors.push_back(names[size_t(t)] + ".s = '" + texts[pick(8)] + "'"); break;
        }
      }
      std::string where;
      for (const std::string& factor : factors) where += (where.empty() ? "" : " AND ") + factor;
      if (chance(20)) where = "(" + where + ") OR " + column(0) + " = " + std::to_string(pick(5));
      // An outer join of two tables on a range (an equality goes to the
      // join's own hash), with a WHERE over its result, the null rows'
      // among them.
      if (chance(25)) {
        static const char* const kinds[] = {" LEFT JOIN ", " RIGHT JOIN ", " FULL JOIN ",
                                            " INNER JOIN "};
        // A range ON goes to the standard join only; an equality lets the
        // hash and merge joins take it.
        from = names[0] + kinds[pick(4)] + names[1] + " ON " + names[0] +
               (chance(50) ? ".k < " : ".k = ") + names[1] + "." + (chance(50) ? "k" : "id");
        select.clear();
        for (int t = 0; t < 2; ++t)
          for (const char* c : {"id", "k", "s"})
            select += (select.empty() ? "" : ", ") + names[size_t(t)] + "." + c;
        const int t = pick(2);
        where = chance(30) ? names[size_t(t)] + ".k IS NULL"
                           : names[size_t(t)] + ".id " + (chance(50) ? ">" : "<=") + " " +
                                 std::to_string(pick(6));
      }
      const bool ordered = chance(30);
      // Ordered on every column: rows that tie are equal rows.
      const std::string text = "SELECT " + select + " FROM " + from + " WHERE " + where +
                               (ordered ? " ORDER BY " + select : "");
      SCOPED_TRACE(text);
      TRows loop = Ours("#I- " + text);
      TRows theirs = Theirs(db, text);
      std::sort(theirs.begin(), theirs.end());
      // Each join method the query allows, alone: a method that cannot
      // serve it declines to the standard join.
      for (const auto& [methods, name] : kDifferentialJoinMethods) {
        SCOPED_TRACE(name);
        const TnxSqlJoinMethodsScope scope(methods);
        TRows planned = Ours("#L+ " + text);
        const std::string log = Bytes(Reply);
        if (log.find("Index name:") != std::string::npos) ++keyed;
        if (log.find("Driving table:") != std::string::npos) ++hashed;
        if (log.find("Prep-time:") != std::string::npos) ++merged;
        if (ordered) {
          EXPECT_EQ(planned, loop);
        }
        std::sort(planned.begin(), planned.end());
        TRows sortedLoop = loop;
        std::sort(sortedLoop.begin(), sortedLoop.end());
        EXPECT_EQ(planned, sortedLoop);
        EXPECT_EQ(planned, theirs);
      }
      if (::testing::Test::HasFailure()) break;
    }
    sqlite3_close(db);
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(keyed, 0);
  EXPECT_GT(hashed, 0);
  EXPECT_GT(merged, 0);
}

// One seeded table with indexes on k, (k, id) and n (never NULL): ORDER BY
// over them, ascending and descending, with and without a key range or an
// IN list, gives the rows of SQLite in the engine's order of the sort keys
// (NULL first either way), whether an index delivered it or the result
// was sorted.
TEST_F(nxsqlDifferentialTest, SeededOrderedScansKeepTheSortOrder) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  const auto pick = [&](int n) { return int(random() % uint32_t(n)); };
  TSqlFixtureScript fixture;
  TSqlFixtureScript::TTable& t = fixture.Tables.emplace_back();
  t.Name = "ot";
  t.Names = {"k", "id", "n"};
  t.Types = {"int", "int", "int!"};
  const int rows = std::getenv("NX_LONG") ? 2000 : 60;
  for (int i = 0; i < rows; ++i)
    t.Rows.push_back({pick(8) == 0 ? TCell() : std::to_string(pick(12)),
                      pick(10) == 0 ? TCell() : std::to_string(pick(50)),
                      std::to_string(pick(30))});
  sqlite3* db = LoadFixture(fixture);
  ASSERT_NE(db, nullptr);
  AddFixtureIndexes(*Db, {{"ot", {"k"}}, {"ot", {"k", "id"}}, {"ot", {"n"}}});
  const char* const wheres[] = {"", " WHERE k = 3", " WHERE k > 4", " WHERE k BETWEEN 2 AND 6",
                                " WHERE k IN (7, 1, 4)", " WHERE n < 20", " WHERE n IN (9, 2)",
                                " WHERE id > 10"};
  // Column positions and directions of each ORDER BY.
  const struct {
    const char* Text;
    std::vector<std::pair<size_t, bool>> Keys;
  } orders[] = {{"k", {{0, false}}},
                {"k DESC", {{0, true}}},
                {"k, id", {{0, false}, {1, false}}},
                {"k DESC, id DESC", {{0, true}, {1, true}}},
                {"k, id DESC", {{0, false}, {1, true}}},
                {"n", {{2, false}}},
                {"n DESC", {{2, true}}},
                {"id", {{1, false}}}};
  const auto field = [](const std::string& row, size_t column) {
    size_t from = 0;
    for (size_t c = 0; c < column; ++c) from = row.find('|', from) + 1;
    return row.substr(from, row.find('|', from) - from);
  };
  int delivered = 0;
  int backward = 0;
  for (const char* where : wheres) {
    for (const auto& order : orders) {
      const std::string text =
          std::string("SELECT k, id, n FROM ot") + where + " ORDER BY " + order.Text;
      SCOPED_TRACE(text);
      TRows ours = Ours("#L+ " + text);
      if (Bytes(Reply).find("Applying manual ordering") == std::string::npos) ++delivered;
      if (Bytes(Reply).find("Reverse match! :") != std::string::npos) ++backward;
      const auto keys = [&](const TRows& all) {
        TRows out;
        for (const std::string& row : all) {
          std::string key;
          for (const auto& [column, descending] : order.Keys) key += field(row, column) + "|";
          out.push_back(key);
        }
        return out;
      };
      // The engine's order: NULL first, then by value each way.
      TRows expected = ours;
      std::stable_sort(expected.begin(), expected.end(), [&](const std::string& a, const std::string& b) {
        for (const auto& [column, descending] : order.Keys) {
          const std::string x = field(a, column), y = field(b, column);
          if (x == y) continue;
          if (x == "NULL" || y == "NULL") return x == "NULL";
          return descending ? std::stol(x) > std::stol(y) : std::stol(x) < std::stol(y);
        }
        return false;
      });
      EXPECT_EQ(keys(ours), keys(expected));
      TRows theirs = Theirs(db, text);
      std::sort(ours.begin(), ours.end());
      std::sort(theirs.begin(), theirs.end());
      EXPECT_EQ(ours, theirs);
    }
  }
  // Some came in an index's order, not sorted afterwards; n DESC through a
  // backward scan.
  EXPECT_GT(delivered, 0);
  EXPECT_GT(backward, 0);
  sqlite3_close(db);
}

// Joins over two equality columns without an index: automatic join
// indexes, added to a derived table's own result and beside a stored table
// as extra indexes, give the rows SQLite gives.
TEST_F(nxsqlDifferentialTest, AutomaticJoinIndexesAgreeWithSqlite) {
  // The nested loop's automatic indexes: the hash join stays out.
  const TnxSqlJoinMethodsScope standard(TnxSqlJoinMethods::StandardOnly);
  TSqlFixtureScript fixture;
  for (const char* name : {"p", "q"}) {
    TSqlFixtureScript::TTable& table = fixture.Tables.emplace_back();
    table.Name = name;
    table.Names = {"x", "y", "v"};
    table.Types = {"int", "int", "int"};
    for (int i = 0; i < 30; ++i)
      table.Rows.push_back({std::to_string(i % 4), i % 7 == 0 ? TCell() : std::to_string(i % 5),
                            std::to_string(i)});
  }
  sqlite3* db = LoadFixture(fixture);
  ASSERT_NE(db, nullptr);
  const struct {
    const char* Text;
    const char* Table;  // the table the log names as getting an index
  } cases[] = {
      {"SELECT p.v, q.v FROM p, q WHERE p.x = q.x AND p.y = q.y", "p"},
      {"SELECT d.v, q.v FROM (SELECT x, y, v FROM p WHERE v > 3) AS d, q "
       "WHERE d.x = q.x AND d.y = q.y",
       "q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    TRows ours = Ours(std::string("#L+ ") + c.Text);
    const std::string log = Bytes(Reply);
    EXPECT_NE(log.find(std::string(" Adding index to table ") + c.Table), std::string::npos);
    // Both tables get their two indexes before the second plan.
    size_t added = 0;
    for (size_t at = log.find(" Adding index to table "); at != std::string::npos;
         at = log.find(" Adding index to table ", at + 1))
      ++added;
    EXPECT_EQ(added, 4u);
    TRows theirs = Theirs(db, c.Text);
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs);
    EXPECT_FALSE(ours.empty());
  }
  // The stored tables kept their own indexes.
  TnxSqlDatabaseProxy& proxy = nxGetSqlDatabaseProxy(*Db, TnxSqlEngine::kLocale, dmPersistant);
  for (const char* name : {"p", "q"}) {
    std::unique_ptr<TnxSqlTableProxy> table(proxy.OpenTable(nullptr, "", "", true, 1, "", name));
    EXPECT_EQ(table->GetIndexCount(), 1) << name;
  }
  sqlite3_close(db);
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


// Table "t" of Rows seeded rows: id, then a (int), b (int16), c (int64,
// now and then beyond 32 bits) and d (double), each NULL now and then.
void AddSeededNumberTable(TSqlFixtureScript& fixture, std::mt19937& random, int rows) {
  const auto chance = [&](int percent) { return int(random() % 100) < percent; };
  const auto cell = [&](int nullPercent, const std::string& text) {
    return chance(nullPercent) ? TCell() : TCell(text);
  };
  TSqlFixtureScript::TTable& t = fixture.Tables.emplace_back();
  t.Name = "t";
  t.Names = {"id", "a", "b", "c", "d"};
  t.Types = {"int", "int", "int16", "int64", "double"};
  const int64_t wide[] = {3000000000, -3000000000, 2147483647, -2147483648};
  for (int i = 0; i < rows; ++i) {
    TRow row;
    row.push_back(std::to_string(i));
    row.push_back(cell(12, std::to_string(int(random() % 12) - 2)));
    row.push_back(cell(12, std::to_string(int(random() % 16) - 5)));
    row.push_back(cell(12, std::to_string(chance(10) ? wide[random() % 4]
                                                     : int64_t(random() % 300) - 100)));
    row.push_back(cell(12, std::to_string(int(random() % 41) - 20) + ".25"));
    t.Rows.push_back(row);
  }
}

// Conditions over a scan of seeded rows with NULLs in every column, of
// each whole-number width and doubles: comparisons, BETWEEN and IN lists
// (a NULL among the values, as a typed NULL: a bare NULL has no type
// there; NOT IN, a computed tested value, doubles in the list) under AND, OR and NOT, nested and repeated. The rows agree
// with SQLite's, with numbers read in place and through Variants alike.
TEST_F(nxsqlDifferentialTest, SeededConditionsOverAScanAgreeWithSqlite) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  TSqlFixtureScript fixture;
  AddSeededNumberTable(fixture, random, 300);
  const char* const conditions[] = {
      "a IN (1, 3, 5)",
      "a NOT IN (1, 3, 5)",
      "a IN (1, CAST(NULL AS INTEGER), 5)",
      "a NOT IN (2, CAST(NULL AS INTEGER))",
      "NOT (a IN (1, 2))",
      "NOT a IN (1, 2) AND b > 0",
      "b IN (-1, 0, 7)",
      "c IN (70, -5, 3000000000, -2147483648)",
      "c NOT IN (3000000000)",
      "a + 1 IN (2, 4)",
      "a * b IN (0, 4, -6)",
      "d IN (1.25, -3.75)",
      "a IN (1.0, 2)",
      "a IN (1, 2) AND d > 0",
      "a IN (1, 2) OR b NOT IN (3, 4)",
      "d > a AND a IN (1, 2, 3, CAST(NULL AS INTEGER))",
      "a > 3 AND b < 5 AND d <> 0",
      "a > 3 AND (b < 5 OR d > 10)",
      "(a > 3 OR b < 0) AND (c > 100 OR d < 0)",
      "NOT (a > 3 AND b < 5)",
      "NOT (a > 3 OR b < 5) AND c > 0",
      "a BETWEEN 2 AND 8 AND NOT b BETWEEN 0 AND 3",
      "a NOT BETWEEN b AND 5 OR d BETWEEN -1 AND 1",
      "a > b AND b > -5",
      "a = b OR a IS NULL",
      "a > 3 AND a > 3 AND b < 5",
      "(a > 3 AND b < 0) OR (a > 3 AND c > 10)",
      "(a > 3 AND b < 0 AND d > 0) OR (a > 3 AND c > 10 AND d > 0)",
      "a * 2 + d > 10 AND c <> 0",
      "c > 2147483647 OR c < -100",
      "c >= -2147483648 AND c <= 2147483647 AND a <> 0",
      "b < 0 AND b > 0",
      "a > 100000",
      "a IS NOT NULL AND b IS NULL OR d IS NULL",
      "(a < 0 OR (b > 2 AND (c < 0 OR d > 5))) AND NOT a = 1",
  };
  sqlite3* db = LoadFixture(fixture);
  ASSERT_NE(db, nullptr);
  size_t rowsCompared = 0;
  for (const char* condition : conditions) {
    const std::string text = std::string("SELECT id, a, b, c, d FROM t WHERE ") + condition;
    SCOPED_TRACE(text);
    TRows theirs = Theirs(db, text);
    std::sort(theirs.begin(), theirs.end());
    for (const bool inPlace : {true, false}) {
      nxSqlSetNumbersInPlace(inPlace);
      TRows ours = Ours(text);
      nxSqlSetNumbersInPlace(true);
      std::sort(ours.begin(), ours.end());
      EXPECT_EQ(ours, theirs) << (inPlace ? "numbers in place" : "numbers through Variants");
    }
    rowsCompared += theirs.size();
  }
  EXPECT_GT(rowsCompared, 1000u);
  sqlite3_close(db);
}

// Aggregates without a grouping over stored numbers of every width, with
// NULLs: COUNT and SUM agree with SQLite, and every aggregate (AVG and
// DISTINCT too, and an aggregate beside one that is read through its
// Variant) agrees with the path that reads each row's numbers through
// Variants, overflow included.
TEST_F(nxsqlDifferentialTest, ScalarAggregatesOfStoredNumbersAgreeWithSqlite) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  TSqlFixtureScript fixture;
  AddSeededNumberTable(fixture, random, 300);
  TSqlFixtureScript::TTable& big = fixture.Tables.emplace_back();
  big.Name = "big";
  big.Names = {"v"};
  big.Types = {"int64"};
  big.Rows = {{"9223372036854775807"}, {"1"}};
  sqlite3* db = LoadFixture(fixture);
  ASSERT_NE(db, nullptr);
  const auto bothPaths = [&](const std::string& text) {
    SCOPED_TRACE(text);
    nxSqlSetNumbersInPlace(false);
    const TRows throughVariants = Ours(text);
    nxSqlSetNumbersInPlace(true);
    const TRows inPlace = Ours(text);
    EXPECT_EQ(inPlace, throughVariants);
    return inPlace;
  };
  for (const char* text : {
           "SELECT COUNT(*), COUNT(a), SUM(a), SUM(b), SUM(c), COUNT(d), SUM(d) FROM t",
           "SELECT COUNT(*), SUM(a), SUM(c) FROM t WHERE b > 2",
           "SELECT COUNT(*), SUM(a), COUNT(c) FROM t WHERE id < 0",
           "SELECT SUM(b), MIN(b), COUNT(*), MAX(c), SUM(c) FROM t",
           "SELECT SUM(a) + COUNT(*), COUNT(*) - COUNT(c) FROM t",
           "SELECT COUNT(*), SUM(t.c), SUM(t.a) FROM big, t WHERE big.v = 1",
       }) {
    const TRows ours = bothPaths(text);
    EXPECT_EQ(ours, Theirs(db, text)) << text;
  }
  for (const char* text : {
           "SELECT AVG(a), AVG(b), AVG(c), AVG(d), COUNT(*) FROM t",
           "SELECT COUNT(DISTINCT a), SUM(DISTINCT b), SUM(a) FROM t",
       })
    EXPECT_EQ(bothPaths(text).size(), 1u) << text;
  const TRows overflow = bothPaths("SELECT COUNT(*), SUM(v) FROM big");
  ASSERT_EQ(overflow.size(), 1u);
  EXPECT_TRUE(overflow[0].starts_with("error: ")) << overflow[0];
  sqlite3_close(db);
}

// A condition of one comparison between a stored number column and a
// constant, on either side, under NOT, at every width, with NULLs and
// constants beyond the column's range or between its integers: the scan
// tests each row's bytes before the row is read as current. The rows agree
// with SQLite's and with the Variant path's, and every row scanned is
// counted as read either way; joins and a DELETE run on the same shapes.
TEST_F(nxsqlDifferentialTest, OneComparisonWithAConstantOverAScanAgreesWithSqlite) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  constexpr int kRows = 300;
  TSqlFixtureScript fixture;
  AddSeededNumberTable(fixture, random, kRows);
  TSqlFixtureScript::TTable& u = fixture.Tables.emplace_back();
  u.Name = "u";
  u.Names = {"k"};
  u.Types = {"int"};
  for (int i = 0; i < 4; ++i) u.Rows.push_back({std::to_string(i)});
  const char* const conditions[] = {
      "a < 3", "a <= 3", "a = 3", "a <> 3", "a > 3", "a >= 3",
      "3 > a", "3 <= a", "-2 = a", "NOT a < 3", "NOT (a <> 0)", "NOT 4 >= a",
      "a < 2.5", "a > -1.5", "1.5 = a", "a <> 2.0",
      "b < 0", "b >= -5", "NOT b > 4", "b = 40000", "b > -40000",
      "c > 2147483647", "c <= -2147483648", "c = 3000000000", "NOT c < 3000000000",
      "c < 2.5", "2147483648 <= c",
      "d < 1.25", "d >= -3.75", "d = 0.25", "NOT d > 5", "-20 < d", "d > 3",
      "id < 100", "id >= 150",
  };
  sqlite3* db = LoadFixture(fixture);
  ASSERT_NE(db, nullptr);
  size_t rowsCompared = 0;
  for (const char* condition : conditions) {
    for (const std::string& text :
         {std::string("SELECT id, a, b, c, d FROM t WHERE ") + condition,
          std::string("SELECT t.id, u.k FROM t, u WHERE ") + condition}) {
      SCOPED_TRACE(text);
      TRows theirs = Theirs(db, text);
      std::sort(theirs.begin(), theirs.end());
      int32_t read[2] = {-1, -1};
      for (const bool inPlace : {true, false}) {
        nxSqlSetNumbersInPlace(inPlace);
        TRows ours = Ours(text);
        const TSqlRun run = RunCounted(AnsiToWide(text));
        nxSqlSetNumbersInPlace(true);
        ASSERT_EQ(run.Code, 0) << run.Message;
        read[inPlace ? 0 : 1] = run.Read;
        std::sort(ours.begin(), ours.end());
        EXPECT_EQ(ours, theirs) << (inPlace ? "numbers in place" : "numbers through Variants");
      }
      EXPECT_EQ(read[0], read[1]);
      rowsCompared += theirs.size();
    }
    // Counted by a DELETE that is rolled back.
    const std::string remove = std::string("DELETE FROM t WHERE ") + condition;
    SCOPED_TRACE(remove);
    const TRows count = Theirs(db, std::string("SELECT COUNT(*) FROM t WHERE ") + condition);
    ASSERT_EQ(count.size(), 1u);
    ASSERT_EQ(RunCounted(u"START TRANSACTION").Code, 0);
    const TSqlRun removed = RunCounted(AnsiToWide(remove));
    EXPECT_EQ(removed.Code, 0) << removed.Message;
    EXPECT_EQ(std::to_string(removed.Affected), count[0]) << removed.Message;
    EXPECT_EQ(RunCounted(u"ROLLBACK").Code, 0);
    EXPECT_EQ(Ours("SELECT id FROM t").size(), size_t(kRows));
  }
  EXPECT_GT(rowsCompared, 3000u);
  sqlite3_close(db);
}

}  // namespace
}  // namespace nx::test
