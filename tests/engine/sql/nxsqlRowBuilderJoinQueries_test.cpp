// The hash and merge joins through SQL: which method the row builder
// picks (read from the script log), and the rows every method gives
// against the nested loop (#I-).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "IcuCodePages.h"
#include "LongRun.h"
#include "SysUtils.h"
#include "SqlDifferentialSupport.h"
#include "SqlTestSupport.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsqlPoolManager.h"
#include "nxsqlRowBuilderJoins.h"
#include "nxsrMemoryInfo.h"

namespace nx::test {
namespace {

struct TJoinTableSpec {
  int Rows = 0;
  // K of row i is i % Modulo.
  int Modulo = 1;
  // A unique (Modulo >= Rows) or duplicates index on K.
  bool Indexed = false;
  // The table's locale (0: the default).
  uint32_t Locale = 0;
  // The size of S.
  int32_t TextSize = 20;
};

class nxsqlJoinQueryTest : public TSqlDifferentialWorld {
protected:
  nxsqlJoinQueryTest() { nxStartOperationTimeout(0, true); }

  // Id, K (ints) and S (varchar, "s" + K).
  void MakeTable(const std::string& name, const TJoinTableSpec& spec) {
    auto d = TnxServerDataDict::Create();
    TnxFieldsDescriptor& f = d->FieldsDescriptor();
    f.AddField("Id", "", nxtInt32, 0, 0, false);
    f.AddField("K", "", nxtInt32, 0, 0, false);
    f.AddField("S", "", nxtNullString, spec.TextSize, 0, false);
    if (spec.Locale) d->CreateLocaleDescriptor().SetLocale(spec.Locale);
    if (spec.Indexed) {
      auto& key = static_cast<TnxCompKeyDescriptor&>(
          d->EnsureIndicesDescriptor()
              .AddIndex(name + "ByK", 0, spec.Modulo >= spec.Rows ? nxIndexUnique : nxIndexDuplicates,
                        "", &TnxCompKeyDescriptor::ClassInfo())
              .KeyDescriptor());
      key.AddKeyField(1);
    }
    d->CheckValid(true);
    ASSERT_EQ(Db->TableCreate(false, name, "", *d, 0, false), 0);
    TnxSqlDatabaseProxy& proxy = nxGetSqlDatabaseProxy(*Db, TnxSqlEngine::kLocale, dmPersistant);
    std::unique_ptr<TnxSqlTableProxy> table(proxy.OpenTable(nullptr, "", "", true, 1, "", name));
    TnxSqlBatchInsertGuard batch(*table);
    for (int i = 0; i < spec.Rows; ++i) {
      table->InitRecordBuffer();
      table->GetField(0).SetValue(Variant(int32_t(i)), 0, false);
      table->GetField(1).SetValue(Variant(int32_t(i % spec.Modulo)), 0, false);
      table->GetField(2).SetValue(Variant("s" + std::to_string(i % spec.Modulo)), 0, false);
      ASSERT_EQ(table->InsertRecord(false), 0);
    }
  }

  // The lines of the script log in the last reply.
  std::vector<std::string> LogLines() {
    const std::string reply = Bytes(Reply);
    std::vector<std::string> lines;
    // Each line is its length (32 bits) and its text; the log is the
    // longest run of such lines that ends the reply.
    for (size_t start = 0; start < reply.size(); ++start) {
      std::vector<std::string> run;
      size_t at = start;
      while (at + 4 <= reply.size()) {
        int32_t length = 0;
        std::memcpy(&length, reply.data() + at, 4);
        if (length < 0 || at + 4 + size_t(length) > reply.size()) break;
        run.push_back(reply.substr(at + 4, size_t(length)));
        at += 4 + size_t(length);
      }
      if (at == reply.size() && run.size() > lines.size()) lines = run;
    }
    return lines;
  }

  // The method the log names for the query: "hash <driving table>",
  // "merge" or "standard" ("none" without a join condition); its rows in
  // Rows.
  std::string Method(const std::string& text, std::vector<std::string>* rows = nullptr) {
    std::vector<std::string> result = Query(AnsiToWide("#L+ " + text));
    if (rows) *rows = result;
    std::string method = LoggedMethod();
    if (!result.empty() && result[0].starts_with("error")) method += " " + result[0];
    return method;
  }

  // The method the last reply's log names, as Method answers it.
  std::string LoggedMethod() {
    std::string method = "none";
    for (const std::string& line : LogLines()) {
      const std::string_view trimmed = Trim(line);
      if (trimmed.starts_with("Driving table:"))
        method = "hash " + std::string(trimmed.substr(14));
      else if (trimmed.starts_with("Prep-time:"))
        method = "merge";
      else if (trimmed == "Using standard join")
        method = "standard";
    }
    return method;
  }
};

// The methods chosen for JOIN ... ON under #S- (the inner join stays a
// join): by the sizes of the tables, their join indexes and the join.
TEST_F(nxsqlJoinQueryTest, TheMethodFollowsSizesIndexesAndTheKindOfJoin) {
  MakeTable("a1000", {1000, 1000});
  MakeTable("b3000", {3000, 1000});
  MakeTable("p5000", {5000, 5000, true});
  MakeTable("d20", {20, 20});
  MakeTable("e60", {60, 20});
  MakeTable("p1020", {1020, 1020, true});
  MakeTable("c100", {100, 100, false, 1049});
  MakeTable("r250", {250, 250, true});
  struct TCase {
    const char* Query;
    const char* Method;
  } const cases[] = {
      {"SELECT a.Id FROM a1000 a JOIN b3000 b ON a.K = b.K", "hash a1000 (a)"},
      // The probe has a join index and over four times the driver's rows.
      {"SELECT a.Id FROM a1000 a JOIN p5000 p ON a.K = p.K", "merge"},
      // The same over fifty times, or with another code page.
      {"SELECT d.Id FROM d20 d JOIN p1020 p ON d.K = p.K", "standard"},
      {"SELECT c.Id FROM c100 c JOIN p1020 p ON c.K = p.K", "standard"},
      {"SELECT d.Id FROM d20 d JOIN e60 e USING (K)", "standard"},
      {"SELECT d.Id FROM d20 d NATURAL JOIN e60 e", "standard"},
      // In place, the indexed right table is over ten times the left one.
      {"SELECT d.Id FROM d20 d LEFT JOIN r250 r ON d.K = r.K", "standard"},
      {"SELECT a.Id FROM a1000 a LEFT JOIN b3000 b ON a.K = b.K", "hash a1000 (a)"},
      {"SELECT a.Id FROM a1000 a LEFT JOIN p5000 p ON a.K = p.K", "merge"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Query);
    EXPECT_EQ(Method(std::string("#S- ") + c.Query), c.Method);
  }
}

const TnxSqlJoinMethods kEveryJoinMethod[] = {TnxSqlJoinMethods::Chosen, TnxSqlJoinMethods::HashOnly,
                                              TnxSqlJoinMethods::MergeOnly,
                                              TnxSqlJoinMethods::StandardOnly};

// The join corpus gives SQLite's rows whichever method runs its joins,
// flattened or kept as joins (#S-).
TEST_F(nxsqlJoinQueryTest, TheJoinCorpusAgreesWithSqliteThroughEveryMethod) {
  const TSqlFixtureScript fixture = ReadSqlFixtureScript("joins.sql");
  for (const TnxSqlJoinMethods methods : kEveryJoinMethod) {
    SCOPED_TRACE(int(methods));
    const TnxSqlJoinMethodsScope scope(methods);
    for (const char* prefix : {"", "#S- "}) {
      SCOPED_TRACE(prefix);
      // Fresh tables for each run.
      for (const auto& table : fixture.Tables) Db->TableDelete(table.Name, "");
      CompareFixture(fixture, nullptr, prefix);
      // The method asked for ran where it applies.
      int ran = 0;
      for (const auto& query : fixture.Queries) {
        const std::string method = Method(prefix + query.Text);
        ran += methods == TnxSqlJoinMethods::HashOnly    ? method.starts_with("hash")
               : methods == TnxSqlJoinMethods::MergeOnly ? method == "merge"
                                                         : 0;
      }
      if (methods == TnxSqlJoinMethods::HashOnly || methods == TnxSqlJoinMethods::MergeOnly) {
        EXPECT_GT(ran, 10);
      }
    }
  }
}

// TOP n START m over a hashed join stores rows m to m + n - 1 of the
// unlimited result, and a second run of the statement does the same.
TEST_F(nxsqlJoinQueryTest, TopAndStartCountTheRowsOfAHashedJoin) {
  MakeTable("a", {300, 100});
  MakeTable("b", {200, 100});
  const std::u16string join = u"a.Id, b.Id FROM a, b WHERE a.K = b.K";
  std::vector<std::string> all;
  ASSERT_TRUE(Method("SELECT " + WideToAnsi(join), &all).starts_with("hash"));
  ASSERT_EQ(all.size(), 600u);
  TnxAbstractStatement* statement = Prepared(u"#L+ SELECT TOP 2, 3 " + join);
  ASSERT_NE(statement, nullptr);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(RunPrepared(statement), (std::vector<std::string>{all[2], all[3]}));
  }
  nxFreeServerObject(statement);
}

// Text that the columns' locale calls equal (accents ignored) meets in
// the hash table and in the merge walk as in the nested loop.
TEST_F(nxsqlJoinQueryTest, TextEqualUnderTheColumnsLocaleJoinsInEveryMethod) {
  for (const char* table : {"la", "lb"}) {
    ASSERT_EQ(RunCounted(AnsiToWide(std::string("CREATE TABLE ") + table +
                                    " (Id INT, S VARCHAR(10) LOCALE 1033 IGNORE NONSPACE)"))
                  .Code,
              0);
    int id = 0;
    for (const char* text : {"cote", "c\xF4te", "cot\xE9", "C\xF4t\xE9", "COTE", "x", "y"})
      ASSERT_EQ(RunCounted(AnsiToWide(std::string("INSERT INTO ") + table + " VALUES (" +
                                      std::to_string(id++) + ", '" + text + "')"))
                    .Code,
                0);
    ASSERT_EQ(RunCounted(AnsiToWide(std::string("INSERT INTO ") + table + " VALUES (99, NULL)")).Code, 0);
  }
  const std::string query = "SELECT la.Id, lb.Id FROM la LEFT JOIN lb ON la.S = lb.S";
  std::vector<std::string> expected = Query(AnsiToWide("#I- " + query));
  std::sort(expected.begin(), expected.end());
  // cote, côte and coté meet each other (9 rows); Côté, COTE, x and y
  // themselves; the NULL row none.
  ASSERT_EQ(expected.size(), 14u);
  const struct {
    TnxSqlJoinMethods Methods;
    const char* Method;
  } runs[] = {{TnxSqlJoinMethods::HashOnly, "hash la"},
              {TnxSqlJoinMethods::MergeOnly, "merge"},
              {TnxSqlJoinMethods::StandardOnly, "standard"}};
  for (const auto& run : runs) {
    SCOPED_TRACE(run.Method);
    const TnxSqlJoinMethodsScope scope(run.Methods);
    std::vector<std::string> rows;
    EXPECT_EQ(Method(query, &rows), run.Method);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, expected);
  }
}

// The hash table's order (partners in the probe's order, then the
// unmatched rows bucket by bucket) is the same whether the keys are read
// as whole numbers from the records (BIGINT) or as values (MONEY, whose
// whole values hash as the integers do): keys in one bucket, beyond 32
// bits, negative, NULL and repeated on both sides.
TEST_F(nxsqlJoinQueryTest, AHashedLeftJoinKeepsItsOrderWhateverTheKeysAreReadAs) {
  const char* const outer = "(1, 5), (2, 1026), (3, 2047), (4, NULL), (5, 5), (6, -7), "
                            "(7, 3000000000), (8, 9), (9, -3000000000), (10, 1026), (11, 12), "
                            "(12, 341), (13, 700), (14, 340)";
  const char* const inner = "(20, 1026), (21, NULL), (22, 5), (23, 3000000000), (24, 1026), "
                            "(25, -7), (26, 77), (27, 100), (28, 101), (29, 102), (30, 103), "
                            "(31, 104), (32, 105), (33, 106)";
  const struct {
    const char* Name;
    const char* Type;
    const char* Rows;
  } tables[] = {{"oa", "BIGINT", outer}, {"ob", "BIGINT", inner},
                {"fa", "MONEY", outer},  {"fb", "MONEY", inner}};
  for (const auto& t : tables) {
    ASSERT_EQ(RunCounted(AnsiToWide(std::string("CREATE TABLE ") + t.Name + " (Id INTEGER, K " +
                                    t.Type + ")"))
                  .Code,
              0);
    ASSERT_EQ(RunCounted(AnsiToWide(std::string("INSERT INTO ") + t.Name + " VALUES " + t.Rows))
                  .Code,
              0);
  }
  const TnxSqlJoinMethodsScope scope(TnxSqlJoinMethods::HashOnly);
  std::vector<std::string> whole, values;
  ASSERT_EQ(Method("SELECT oa.Id, ob.Id FROM oa LEFT JOIN ob ON oa.K = ob.K", &whole), "hash oa");
  ASSERT_EQ(Method("SELECT fa.Id, fb.Id FROM fa LEFT JOIN fb ON fa.K = fb.K", &values), "hash fa");
  EXPECT_EQ(whole, values);
  // 5 and 1026 twice on the left meet one and two partners, -7 and 3e9
  // one each; eight rows have none.
  EXPECT_EQ(whole.size(), 16u);
}

// 32-bit keys read straight from the scanned records (INTEGER, no filter)
// and the same keys read as values (MONEY) give the same rows in the same
// order: keys in one bucket (5, 1026, 2047), negative, NULL on both sides
// and repeated on both sides; a filter on either side, which takes the
// keys through the general read, changes nothing either.
TEST_F(nxsqlJoinQueryTest, AHashJoinOfIntegerKeysKeepsTheOrderOfTheKeysReadAsValues) {
  const char* const outer = "(1, 5), (2, 1026), (3, 2047), (4, NULL), (5, 5), (6, -7), "
                            "(7, 9), (8, 1026), (9, 12), (10, 341), (11, -2147483648)";
  const char* const inner = "(20, 1026), (21, NULL), (22, 5), (23, 2047), (24, 1026), "
                            "(25, -7), (26, 77), (27, 100), (28, -2147483648)";
  for (const auto& [name, type, rows] :
       {std::tuple{"ia", "INTEGER", outer}, {"ib", "INTEGER", inner}, {"ma", "MONEY", outer},
        {"mb", "MONEY", inner}}) {
    ASSERT_EQ(RunCounted(AnsiToWide(std::string("CREATE TABLE ") + name + " (Id INTEGER, K " +
                                    type + ")"))
                  .Code,
              0);
    ASSERT_EQ(RunCounted(AnsiToWide(std::string("INSERT INTO ") + name + " VALUES " + rows)).Code,
              0);
  }
  const TnxSqlJoinMethodsScope scope(TnxSqlJoinMethods::HashOnly);
  // @ and # stand for the outer and the inner table of each type.
  const struct {
    const char* Query;
    size_t Rows;
  } cases[] = {
      {"SELECT @.Id, #.Id FROM @ LEFT JOIN # ON @.K = #.K", 13},
      {"SELECT @.Id, #.Id FROM @, # WHERE @.K = #.K", 9},
      {"SELECT @.Id, #.Id FROM @ LEFT JOIN # ON @.K = #.K AND #.Id > 21", 11},
      {"SELECT @.Id, #.Id FROM @, # WHERE @.K = #.K AND @.Id > 2", 6},
      {"SELECT @.Id, #.Id FROM @, # WHERE @.K = #.K AND #.Id > 21", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Query);
    std::vector<std::string> read[2];
    for (int money = 0; money < 2; ++money) {
      std::string query;
      for (const char ch : std::string_view(c.Query))
        query += ch == '@'   ? (money ? "ma" : "ia")
                 : ch == '#' ? (money ? "mb" : "ib")
                             : std::string(1, ch);
      const std::string method = Method(query, &read[money]);
      EXPECT_TRUE(method.starts_with("hash")) << query << ": " << method;
    }
    EXPECT_EQ(read[0], read[1]);
    EXPECT_EQ(read[0].size(), c.Rows);
  }
}

// Both sides walked in place through their join indexes: groups of one
// and of several records, keys on one side only, NULL keys at the start
// of the index; every kind of join gives SQLite's rows, each column
// from the record it belongs to (a group's rows, a partner's row and an
// unmatched row's NULLs are each written from their own record).
TEST_F(nxsqlJoinQueryTest, AMergeJoinInPlaceWritesEachRowFromItsRecords) {
  TSqlFixtureScript fixture;
  for (const char* name : {"ma", "mb"}) {
    TSqlFixtureScript::TTable& table = fixture.Tables.emplace_back();
    table.Name = name;
    table.Names = {"id", "k", "s"};
    table.Types = {"int", "int", "text"};
  }
  // ma: keys 0 .. 6, key 3 seven times, two NULL keys; mb: keys 2 .. 9
  // (2 and 3 once, then runs of three), one NULL key.
  for (int i = 0; i < 24; ++i)
    fixture.Tables[0].Rows.push_back({std::to_string(i),
                                      i % 11 == 5 ? TCell() : std::to_string(i < 5 ? 3 : i % 7),
                                      "a" + std::to_string(i)});
  for (int i = 0; i < 20; ++i)
    fixture.Tables[1].Rows.push_back({std::to_string(100 + i),
                                      i == 7 ? TCell() : std::to_string(i < 3 ? i + 2 : 3 + i / 3),
                                      "b" + std::to_string(i)});
  sqlite3* db = LoadFixture(fixture);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(RunCounted(u"CREATE INDEX MaByK ON ma (k)").Code, 0);
  ASSERT_EQ(RunCounted(u"CREATE INDEX MbByK ON mb (k)").Code, 0);
  const TnxSqlJoinMethodsScope merge(TnxSqlJoinMethods::MergeOnly);
  for (const char* join : {"JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN"}) {
    for (const char* tables : {"ma %s mb ON ma.k = mb.k", "mb %s ma ON mb.k = ma.k"}) {
      const std::string query =
          "SELECT ma.id, ma.k, ma.s, mb.id, mb.k, mb.s FROM " + Format(tables, join);
      SCOPED_TRACE(query);
      // #S- keeps the inner join a join.
      TRows ours = Ours(std::string("#L+ #V+ #S- ") + query);
      const std::vector<std::string> log = LogLines();
      EXPECT_EQ(LoggedMethod(), "merge");
      EXPECT_EQ(std::count_if(log.begin(), log.end(),
                              [](const std::string& line) {
                                return Trim(line) == "Table has a join index";
                              }),
                2);
      TRows theirs = Theirs(db, query);
      std::sort(ours.begin(), ours.end());
      std::sort(theirs.begin(), theirs.end());
      EXPECT_GT(theirs.size(), 20u);
      EXPECT_EQ(ours, theirs);
    }
  }
  sqlite3_close(db);
}

// Keys of either sign and at the ends of the range, NULLs, duplicates on
// both sides and runs of keys without a partner at the start, in the
// middle and at the end of either side, or an empty side: the merge walk,
// in place and through indirection tables, gives SQLite's rows for every
// kind of join, and TOP n START m cut anywhere (inside a run without
// partners too) gives that slice of the whole result.
TEST_F(nxsqlJoinQueryTest, AMergeJoinWalksSignedKeysAndRunsWithoutPartners) {
  TSqlFixtureScript fixture;
  // qa: -2147483648, -40 .. -31, -3 x3, -1, 5 x2, 12 .. 19, 2147483647, NULL x2
  // qb: -40 .. -36, -3 x2, 5, 7 .. 11, 19, 2147483647 x2, NULL
  // qe: no rows
  // (qa's -1 meets qb's 5: the walk compares keys of either sign.)
  const std::vector<std::vector<const char*>> keys = {
      {"-2147483648", "-40", "-39", "-38", "-37", "-36", "-35", "-34", "-33", "-32", "-31", "-3",
       "-3", "-3", "-1", "5", "5", "12", "13", "14", "15", "16", "17", "18", "19", "2147483647",
       nullptr, nullptr},
      {"-40", "-39", "-38", "-37", "-36", "-3", "-3", "5", "7", "8", "9", "10", "11", "19",
       "2147483647", "2147483647", nullptr},
      {}};
  for (size_t side = 0; side < keys.size(); ++side) {
    TSqlFixtureScript::TTable& table = fixture.Tables.emplace_back();
    table.Name = side == 0 ? "qa" : side == 1 ? "qb" : "qe";
    table.Names = {"id", "k"};
    table.Types = {"int", "int"};
    // Shuffled, so that neither the table's order nor its ids follow the key.
    std::vector<const char*> shuffled = keys[side];
    std::mt19937 random(uint32_t(7 + side));
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    for (size_t i = 0; i < shuffled.size(); ++i)
      table.Rows.push_back({std::to_string(side * 100 + i),
                            shuffled[i] ? TCell(shuffled[i]) : TCell()});
  }
  sqlite3* db = LoadFixture(fixture);
  ASSERT_NE(db, nullptr);
  const TnxSqlJoinMethodsScope merge(TnxSqlJoinMethods::MergeOnly);
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "in place" : "indirection tables");
    if (indexed) {
      for (const char16_t* index : {u"CREATE INDEX QaByK ON qa (k)", u"CREATE INDEX QbByK ON qb (k)",
                                    u"CREATE INDEX QeByK ON qe (k)"})
        ASSERT_EQ(RunCounted(index).Code, 0);
    }
    for (const char* other : {"qb", "qe"}) {
      for (const char* join : {"JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN"}) {
        for (const bool swapped : {false, true}) {
          const std::string sides = swapped ? Format("%s %s qa", other, join) + " ON " + other + ".k = qa.k"
                                            : Format("qa %s %s", join, other) + " ON qa.k = " + other + ".k";
          const std::string query = Format("SELECT qa.id, qa.k, %s.id, %s.k FROM ", other, other) + sides;
          SCOPED_TRACE(query);
          TRows ours = Ours("#L+ #S- " + query);
          EXPECT_EQ(LoggedMethod(), "merge");
          TRows sorted = ours;
          TRows theirs = Theirs(db, query);
          std::sort(sorted.begin(), sorted.end());
          std::sort(theirs.begin(), theirs.end());
          EXPECT_EQ(sorted, theirs);
          for (const size_t start : {size_t(0), size_t(3), size_t(12), size_t(28)}) {
            if (start >= ours.size()) continue;
            const size_t count = std::min<size_t>(4, ours.size() - start);
            const TRows cut = Ours("#S- SELECT TOP " + std::to_string(count) + ", " +
                                   std::to_string(start + 1) + query.substr(6));
            EXPECT_EQ(cut, TRows(ours.begin() + std::ptrdiff_t(start),
                                 ours.begin() + std::ptrdiff_t(start + count)))
                << "TOP " << count << " from row " << start;
          }
        }
      }
    }
  }
  sqlite3_close(db);
}

// A driving side that a filter cuts down looks its partners up through
// the other table's join index instead of hashing and reading all of it,
// unless that table is preserved by an outer join or filtered itself; the
// rows stay SQLite's.
TEST_F(nxsqlJoinQueryTest, AFilteredDriverLooksThePartnersUpByKey) {
  TSqlFixtureScript fixture;
  TSqlFixtureScript::TTable& orders = fixture.Tables.emplace_back();
  orders.Name = "o";
  orders.Names = {"id", "k", "s"};
  orders.Types = {"int", "int", "text"};
  // Customers 0 .. 59 have orders (some twice over), NULL keys among them.
  for (int i = 0; i < 400; ++i)
    orders.Rows.push_back({std::to_string(i), i % 9 == 0 ? TCell() : std::to_string(i % 60),
                           "s" + std::to_string(i % 3)});
  TSqlFixtureScript::TTable& customers = fixture.Tables.emplace_back();
  customers.Name = "c";
  customers.Names = {"id", "k", "s"};
  customers.Types = {"int", "int", "text"};
  // Ids 0 .. 79 (the last twenty without orders, one NULL), k their region.
  for (int i = 0; i < 80; ++i)
    customers.Rows.push_back({i == 33 ? TCell() : std::to_string(i), std::to_string(i % 4),
                              "s" + std::to_string(i % 3)});
  sqlite3* db = LoadFixture(fixture);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(RunCounted(u"CREATE INDEX ByK ON o (k)").Code, 0);
  const std::string declined =
      "Outer table is filtered and inner table has a join index and is more than four times its "
      "estimated size";
  const struct {
    const char* Query;
    const char* Method;
    bool Declined;
  } cases[] = {
      {"SELECT o.id, c.id FROM o, c WHERE o.k = c.id AND c.k = 2", "standard", true},
      {"SELECT o.id, c.id FROM c JOIN o ON c.id = o.k WHERE c.s = 's1' AND c.k < 3", "standard",
       true},
      {"SELECT c.id, o.id FROM c LEFT JOIN o ON c.id = o.k WHERE c.k = 1", "standard", true},
      {"SELECT c.id, o.id FROM o RIGHT JOIN c ON c.id = o.k WHERE c.k = 1", "standard", true},
      // The probe preserved, or filtered through the join column, or
      // without an index on its join column: hashed as before.
      {"SELECT c.id, o.id FROM o LEFT JOIN c ON c.id = o.k AND c.k = 1", "hash c", false},
      {"SELECT o.id, c.id FROM o, c WHERE o.k = c.id AND c.k = 2 AND c.id > 40", "hash c", false},
      {"SELECT o.id, c.id FROM o, c WHERE o.s = c.s AND c.k = 2", "hash c", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Query);
    TRows ours = Ours(std::string("#L+ #V+ ") + c.Query);
    const std::vector<std::string> log = LogLines();
    EXPECT_EQ(LoggedMethod(), c.Method);
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [&](const std::string& line) { return Trim(line) == declined; }),
              c.Declined ? 1 : 0);
    TRows theirs = Theirs(db, c.Query);
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_GT(theirs.size(), 10u);
    EXPECT_EQ(ours, theirs);
  }
  sqlite3_close(db);
}

// Keys looked up per outer row and per IN value, through a unique index
// (one column, and two columns with a descending one, looked up whole and
// by their first), and a duplicates index: NULL outer keys, outer keys
// without partner, repeated and mixed IN values give SQLite's rows.
TEST_F(nxsqlJoinQueryTest, KeysLookedUpPerOuterRowOrInValueAgreeWithSqlite) {
  TSqlFixtureScript fixture;
  TSqlFixtureScript::TTable& inner = fixture.Tables.emplace_back();
  inner.Name = "t";
  inner.Names = {"id", "a", "b", "k", "s"};
  inner.Types = {"int", "int16", "int64", "int", "text"};
  // (a, b) unique; k repeats, NULL now and then.
  for (int i = 0; i < 200; ++i)
    inner.Rows.push_back({std::to_string(i), std::to_string(i % 20), std::to_string(i / 20 - 3),
                          i % 23 == 0 ? TCell() : std::to_string(i % 50),
                          "s" + std::to_string(i % 7)});
  TSqlFixtureScript::TTable& outer = fixture.Tables.emplace_back();
  outer.Name = "o";
  outer.Names = {"id", "x", "a", "b", "k"};
  outer.Types = {"int", "int", "int16", "int64", "int"};
  // Keys past t's, below them and NULL among the rest.
  for (int j = 0; j < 60; ++j)
    outer.Rows.push_back({std::to_string(j),
                          j % 11 == 0 ? TCell() : std::to_string((j * 7) % 260 - 30),
                          j % 17 == 0 ? TCell() : std::to_string(j % 25),
                          std::to_string(j % 12 - 3),
                          j % 13 == 0 ? TCell() : std::to_string(j % 60)});
  for (const char* query : {
           "SELECT o.id, t.id, t.s FROM o, t WHERE t.id = o.x",
           "SELECT o.id, t.id FROM o JOIN t ON t.id = o.x",
           "SELECT o.id, t.id FROM o LEFT JOIN t ON t.id = o.x",
           "SELECT o.id, t.id, t.s FROM o, t WHERE t.id = o.x AND t.s <> 's3'",
           "SELECT o.id, t.id FROM o, t WHERE t.k = o.k",
           "SELECT o.id, t.id FROM o, t WHERE t.a = o.a AND t.b = o.b",
           "SELECT o.id, t.id FROM o, t WHERE t.a = o.a",
           "SELECT o.id FROM o WHERE EXISTS (SELECT t.id FROM t WHERE t.k = o.k)",
           "SELECT o.id FROM o WHERE EXISTS (SELECT t.id FROM t WHERE t.id = o.x)",
           "SELECT t.id, t.s FROM t WHERE t.id IN (5, 5, 7.0, 199, 200, -1, 3, 2.5)",
           "SELECT t.id FROM t WHERE t.a IN (1, 1.0, 19, 25, 70000, -4)",
           "SELECT t.id FROM t WHERE t.k IN (3, 49, 3, NULL)",
           "SELECT t.id FROM t WHERE t.id IN (SELECT o.x FROM o)",
           "SELECT t.id FROM t WHERE t.a IN (SELECT o.a FROM o) AND t.b < 2",
       }) {
    TSqlFixtureScript::TQuery& item = fixture.Queries.emplace_back();
    item.Text = query;
  }
  for (const TnxSqlJoinMethods methods :
       {TnxSqlJoinMethods::Chosen, TnxSqlJoinMethods::StandardOnly}) {
    SCOPED_TRACE(int(methods));
    const TnxSqlJoinMethodsScope scope(methods);
    for (const auto& table : fixture.Tables) Db->TableDelete(table.Name, "");
    CompareFixture(fixture, [&] {
      ASSERT_EQ(RunCounted(u"CREATE UNIQUE INDEX TById ON t (id)").Code, 0);
      ASSERT_EQ(RunCounted(u"CREATE UNIQUE INDEX TByAB ON t (a, b DESC)").Code, 0);
      ASSERT_EQ(RunCounted(u"CREATE INDEX TByK ON t (k)").Code, 0);
    });
  }
}

// Reports Available bytes of physical and virtual memory.
class TJoinMemory final : public InxMemoryInfo {
public:
  explicit TJoinMemory(uint64_t available) : FAvailable(available) {}
  bool GetStatus(TnxMemoryStatus& status) override {
    status.TotalPhysical = std::max<uint64_t>(FAvailable, 1);
    status.AvailablePhysical = status.AvailableVirtual = FAvailable;
    return true;
  }

private:
  uint64_t FAvailable;
};

// A hash table over more than 64 MiB does not fit a headroom below its
// need: the standard join gives the rows.
TEST_F(nxsqlJoinQueryTest, AHashTableAboveTheHeadroomLeavesTheJoinToTheStandardJoin) {
  // Records of some 4 KB: a little over 64 MiB of hash table.
  MakeTable("w1", {8500, 8500, false, 0, 4000});
  MakeTable("w2", {8500, 8500, false, 0, 4000});
  const std::string query = "SELECT w1.Id FROM w1, w2 WHERE w1.K = w2.K AND w2.Id < 5";
  TJoinMemory none(0), plenty(uint64_t(8) << 30);
  InxMemoryInfo* previous = nxSetMemoryInfo(&none);
  std::vector<std::string> rows;
  const std::string method = Method(query, &rows);
  EXPECT_EQ(method, "standard");
  bool refused = false;
  for (const std::string& line : LogLines())
    refused = refused || Trim(line) == "Not enough memory is available to perform hash join";
  EXPECT_TRUE(refused);
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  // With room for it the join is hashed.
  nxSetMemoryInfo(&plenty);
  EXPECT_TRUE(Method(query, &rows).starts_with("hash"));
  nxSetMemoryInfo(previous);
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

// Pools whose memory cannot be committed.
const TnxSqlAddressSpace& JoinQueryNoCommits() {
  static const TnxSqlAddressSpace space{nxSqlSystemAddressSpace().Reserve,
                                        [](void*, size_t) { return false; },
                                        nxSqlSystemAddressSpace().Release};
  return space;
}

// A pool that runs dry while the driving rows are read fails the hash
// join before a row went out; the standard join gives the rows.
TEST_F(nxsqlJoinQueryTest, AnExhaustedPoolLeavesTheJoinToTheStandardJoin) {
  MakeTable("a", {300, 100});
  MakeTable("b", {200, 100});
  const std::string query = "SELECT a.Id, b.Id FROM a, b WHERE a.K = b.K";
  std::vector<std::string> hashed, standard;
  ASSERT_TRUE(Method(query, &hashed).starts_with("hash"));
  const TnxSqlAddressSpace* previous = nxSqlSetHashJoinAddressSpace(&JoinQueryNoCommits());
  EXPECT_EQ(Method(query, &standard), "standard");
  nxSqlSetHashJoinAddressSpace(previous);
  bool failed = false;
  for (const std::string& line : LogLines())
    failed = failed || Trim(line) == "Hash join failed - most likely due to a low-memory condition";
  EXPECT_TRUE(failed);
  std::sort(hashed.begin(), hashed.end());
  std::sort(standard.begin(), standard.end());
  EXPECT_EQ(standard, hashed);
  EXPECT_EQ(standard.size(), 600u);
}

void JoinQueryFailingInsert(int64_t row) {
  if (row == 5) throw EnxSqlException::CreateByCode(DBIERR_NOTSUPPORTED);
}

// An indirection table that cannot be filled fails the statement; its
// transaction is rolled back and the next run is right.
TEST_F(nxsqlJoinQueryTest, AFailingIndirectionInsertFailsTheStatementAndLeavesNothing) {
  MakeTable("a", {30, 10});
  MakeTable("b", {20, 10});
  const TnxSqlJoinMethodsScope merge(TnxSqlJoinMethods::MergeOnly);
  const std::string query = "SELECT a.Id, b.Id FROM a LEFT JOIN b ON a.K = b.K";
  nxSqlSetIndirectionInsertHook(&JoinQueryFailingInsert);
  std::vector<std::string> rows;
  Method(query, &rows);
  nxSqlSetIndirectionInsertHook(nullptr);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].starts_with("error")) << rows[0];
  EXPECT_EQ(Method(query, &rows), "merge");
  EXPECT_EQ(rows.size(), 60u);
}

constexpr std::string_view kReadAsMade = "Reading the joined rows as they are made";

// A query over one join reads the join's rows as the join makes them; its
// trace reads as if the join had been built first: the join's lines, then
// the query's header with the join's row count, its plan and the line of
// the new choice, and the rows it wrote. A sub-query's lines written while
// a row is read stay with the query's.
TEST_F(nxsqlJoinQueryTest, AJoinReadAsItsRowsAreMadeTracesTheJoinFirst) {
  MakeTable("tl", {30, 10});
  MakeTable("tr", {20, 10});
  // A WHERE on the preserved side keeps the outer join a join.
  const std::string join = "FROM tl LEFT JOIN tr ON tl.K = tr.K WHERE tl.Id > 3";
  struct TCase {
    TnxSqlJoinMethods Method;
    // The hash join ends its lines with a count of its own, of the rows
    // left after it applied the query's filter on tl.
    const char* JoinWritten;
    const char* JoinCount;
    bool SubQuery;
  } const cases[] = {
      {TnxSqlJoinMethods::StandardOnly, "Rows written: 60", " - Rows in table: 60", false},
      {TnxSqlJoinMethods::StandardOnly, "Rows written: 60", " - Rows in table: 60", true},
      {TnxSqlJoinMethods::HashOnly, "Records written:52", " - Rows in table: 52", false},
      {TnxSqlJoinMethods::HashOnly, "Records written:52", " - Rows in table: 52", true}};
  for (const auto& [method, joinWritten, joinCount, subQuery] : cases) {
    SCOPED_TRACE(std::string(joinWritten) + (subQuery ? ", a sub-query per row" : ""));
    const TnxSqlJoinMethodsScope scope(method);
    const std::string select = subQuery ? "SELECT tl.Id, (SELECT COUNT(*) FROM tr t2 WHERE t2.K = tl.K) "
                                        : "SELECT tl.Id, tr.S ";
    // Verbose, the sub-query's every run would be traced in full.
    const std::string trace = subQuery ? "#L+ " : "#L+ #V+ ";
    const std::vector<std::string> rows = Query(AnsiToWide(trace + select + join));
    // Each of tl's keys is on two rows of tr; 26 rows of tl pass.
    ASSERT_EQ(rows.size(), 52u) << rows[0];
    const std::vector<std::string> log = LogLines();
    const auto find = [&](size_t from, const auto& matches) {
      for (size_t i = from; i < log.size(); ++i)
        if (matches(Trim(log[i]))) return i;
      return log.size();
    };
    const auto is = [](std::string_view text) {
      return [text](std::string_view line) { return line == text; };
    };
    const auto starts = [](std::string_view text) {
      return [text](std::string_view line) { return line.starts_with(text); };
    };
    const auto holds = [](std::string_view text) {
      return [text](std::string_view line) { return line.find(text) != std::string_view::npos; };
    };
    const size_t joinHeader = find(0, is("Processing row build on behalf of"));
    ASSERT_LT(joinHeader + 1, log.size());
    EXPECT_NE(log[joinHeader + 1].find("LEFT OUTER JOIN"), std::string::npos) << log[joinHeader + 1];
    const size_t joinRows = subQuery ? joinHeader : find(joinHeader, holds("tl - Rows in table: 30"));
    const size_t joinFooter = find(joinHeader, is(joinWritten));
    const size_t header = find(joinFooter, is("Processing row build on behalf of"));
    ASSERT_LT(header + 1, log.size());
    EXPECT_TRUE(Trim(log[header + 1]).starts_with("SELECT tl.Id")) << log[header + 1];
    const size_t tables = find(header, is("Participating tables:"));
    const size_t count =
        subQuery ? tables + 1 : find(tables, [&joinCount = joinCount](std::string_view line) {
          return line.ends_with(joinCount);
        });
    const size_t plan = find(count, starts("Analyzing relation"));
    const size_t choice = find(plan, is(kReadAsMade));
    const size_t written = find(choice, is("Rows written: 52"));
    EXPECT_LT(joinRows, joinFooter);
    EXPECT_LT(joinFooter, header);
    EXPECT_EQ(tables, header + 3);
    EXPECT_EQ(count, tables + 1);
    EXPECT_LT(plan, choice);
    EXPECT_LT(written, log.size());
    // The sub-query's runs come after the query's header, not inside the
    // join's lines.
    const size_t subQueryRun = find(0, starts("SELECT COUNT(*)"));
    EXPECT_EQ(subQueryRun < log.size(), subQuery);
    if (subQuery) {
      EXPECT_GT(subQueryRun, header);
    }
  }
}

// Queries over one join of two seeded tables (NULL and repeated keys, an
// empty side now and then), read as the join makes its rows or from its
// result where they need it, give SQLite's rows whichever join method
// runs: every kind of join, ON with one or more terms, WHERE on either
// side, ORDER BY, DISTINCT, GROUP BY, aggregates, expressions, and the
// join inside a derived table, an IN sub-query and a view.
TEST_F(nxsqlJoinQueryTest, SeededQueriesOverOneJoinAgreeWithSqlite) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  const auto pick = [&](int n) { return int(random() % uint32_t(n)); };
  const auto chance = [&](int percent) { return pick(100) < percent; };
  const char* const texts[] = {"a", "b", "ab", "B"};
  const int rounds = std::getenv("NX_LONG") ? 30 : 2;
  const int queriesPerRound = std::getenv("NX_LONG") ? 60 : 16;
  int streamed = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string suffix = "_" + std::to_string(round);
    TSqlFixtureScript fixture;
    for (const char* name : {"ja", "jb", "jc"}) {
      TSqlFixtureScript::TTable& table = fixture.Tables.emplace_back();
      table.Name = name + suffix;
      table.Names = {"id", "k", "s"};
      table.Types = {"int", "int", "text"};
      const int rows = chance(10) ? 0 : 1 + pick(12);
      for (int r = 0; r < rows; ++r)
        table.Rows.push_back({std::to_string(r), chance(15) ? TCell() : std::to_string(pick(5)),
                              chance(10) ? TCell() : std::string(texts[pick(4)])});
    }
    sqlite3* db = LoadFixture(fixture);
    ASSERT_NE(db, nullptr);
    const std::string a = "ja" + suffix + " a", b = "jb" + suffix + " b", c = "jc" + suffix;
    const std::string view = "jv" + suffix;
    const std::string viewText = "CREATE VIEW " + view + " AS SELECT a.id AS ai, a.k AS ak, b.k AS bk, "
                                 "b.s AS bs FROM " + a + " LEFT JOIN " + b + " ON a.k = b.k";
    ASSERT_EQ(Ours(viewText), TRows{}) << viewText;
    ASSERT_EQ(sqlite3_exec(db, viewText.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    for (int q = 0; q < queriesPerRound; ++q) {
      static const char* const kinds[] = {" LEFT JOIN ", " RIGHT JOIN ", " FULL JOIN ",
                                          " JOIN "};
      static const char* const ons[] = {"a.k = b.k", "a.k = b.k AND a.id <= b.id",
                                        "a.k = b.k AND b.s = 'a'", "a.k < b.k",
                                        "a.k = b.id AND b.k = a.id", "a.s = b.s"};
      const std::string join = a + kinds[pick(4)] + b + " ON " + ons[pick(6)];
      static const char* const wheres[] = {"a.id > 2", "b.k IS NULL", "a.s = 'a' OR b.id < 3",
                                           "b.s IS NOT NULL AND a.k >= 1"};
      const std::string where = chance(40) ? std::string(" WHERE ") + wheres[pick(4)] : "";
      const std::string columns = "a.id, a.k, a.s, b.id, b.k, b.s";
      const int shape = pick(10);
      std::string text;
      switch (shape) {
        case 0: text = "SELECT " + columns + " FROM " + join + where; break;
        case 1: text = "SELECT a.id + 1, b.s FROM " + join + where + " ORDER BY 1, 2"; break;
        case 2: text = "SELECT DISTINCT a.k, b.s FROM " + join + where; break;
        case 3: text = "SELECT COUNT(*), COUNT(b.id) FROM " + join + where; break;
        case 4: text = "SELECT a.k, COUNT(*) FROM " + join + where + " GROUP BY a.k"; break;
        case 5: text = "SELECT a.id * 10 + b.id, a.s FROM " + join + where; break;
        case 6:
          text = "SELECT d.i, d.j FROM (SELECT a.id AS i, b.id AS j FROM " + join + where +
                 ") d WHERE d.j IS NULL OR d.i > 1";
          break;
        case 7:
          text = "SELECT " + c + ".id FROM " + c + " WHERE " + c + ".k IN (SELECT b.k FROM " +
                 join + where + ")";
          break;
        case 8: text = "SELECT ai, bk, bs FROM " + view + " WHERE ai > 0 OR bk IS NULL"; break;
        default: text = "SELECT b.id, a.id FROM " + join + " WHERE a.k = b.k OR b.id IS NULL"; break;
      }
      SCOPED_TRACE(text);
      TRows theirs = Theirs(db, text);
      std::sort(theirs.begin(), theirs.end());
      for (const TnxSqlJoinMethods methods : kEveryJoinMethod) {
        SCOPED_TRACE(int(methods));
        const TnxSqlJoinMethodsScope scope(methods);
        // #S- keeps an inner join a join.
        TRows ours = Ours("#L+ #S- " + text);
        const std::vector<std::string> log = LogLines();
        const bool readAsMade = std::any_of(log.begin(), log.end(), [](const std::string& line) {
          return Trim(line) == kReadAsMade;
        });
        // A grouped query reads the join's result.
        if (shape == 4) {
          EXPECT_FALSE(readAsMade);
        }
        streamed += readAsMade;
        std::sort(ours.begin(), ours.end());
        EXPECT_EQ(ours, theirs);
      }
      if (::testing::Test::HasFailure()) break;
    }
    sqlite3_close(db);
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(streamed, 0);
}

// A query of plain columns over one join and no WHERE reads each value
// from the side's field as the join makes the row, the join's own row left
// unmade: columns of one side, of both, without the join columns, every
// column, through USING and a derived side, with DISTINCT, over NULL and
// repeated keys and a key of each side that the other lacks, give SQLite's
// rows for every kind of join, whichever method runs.
TEST_F(nxsqlJoinQueryTest, PlainColumnsOfAJoinReadAsItsRowsAreMadeAgreeWithSqlite) {
  TSqlFixtureScript fixture;
  for (const char* name : {"pa", "pb"}) {
    TSqlFixtureScript::TTable& table = fixture.Tables.emplace_back();
    table.Name = name;
    table.Names = {"id", "k", "s"};
    table.Types = {"int", "int", "text"};
    for (int r = 0; r < 10; ++r)
      table.Rows.push_back(
          {std::to_string(r), r == 3 ? TCell() : std::to_string(r == 9 ? 20 + name[1] : r % 4),
           r == 5 ? TCell() : std::string(1, char('a' + (r + name[1]) % 3))});
  }
  sqlite3* db = LoadFixture(fixture);
  ASSERT_NE(db, nullptr);
  struct TShape {
    const char* Select;
    const char* From;
    // USING leaves the column to the left side only where that side is
    // kept: not for RIGHT or FULL.
    bool LeftKept;
  } const shapes[] = {
      {"SELECT a.id, b.id", "pa a %s pb b ON a.k = b.k", false},
      {"SELECT b.s, a.s, b.k", "pa a %s pb b ON a.k = b.k", false},
      {"SELECT a.s", "pa a %s pb b ON a.k = b.k", false},
      {"SELECT b.id", "pa a %s pb b ON a.k = b.k", false},
      {"SELECT a.id, a.k, a.s, b.id, b.k, b.s", "pa a %s pb b ON a.k = b.k", false},
      {"SELECT *", "pa a %s pb b ON a.k = b.k", false},
      {"SELECT DISTINCT b.s, a.k", "pa a %s pb b ON a.k = b.k", false},
      {"SELECT a.id, b.s", "pa a %s pb b ON a.k = b.k AND a.id <= b.id", false},
      {"SELECT a.id, d.s, d.id", "pa a %s (SELECT id, k, s FROM pb) d ON a.k = d.k", false},
      {"SELECT k, a.id, b.s", "pa a %s pb b USING (k)", true},
  };
  int readAsMade = 0;
  for (const char* kind : {"LEFT JOIN", "RIGHT JOIN", "FULL JOIN", "JOIN"})
    for (const TShape& shape : shapes) {
      if (shape.LeftKept && (kind[0] == 'R' || kind[0] == 'F')) continue;
      const std::string query = std::string(shape.Select) + " FROM " + Format(shape.From, kind);
      SCOPED_TRACE(query);
      TRows theirs = Theirs(db, query);
      std::sort(theirs.begin(), theirs.end());
      ASSERT_GT(theirs.size(), 3u);
      for (const TnxSqlJoinMethods methods : kEveryJoinMethod) {
        SCOPED_TRACE(int(methods));
        const TnxSqlJoinMethodsScope scope(methods);
        TRows ours = Ours("#L+ #S- " + query);
        const std::vector<std::string> log = LogLines();
        readAsMade += std::any_of(log.begin(), log.end(), [](const std::string& line) {
          return Trim(line) == kReadAsMade;
        });
        std::sort(ours.begin(), ours.end());
        EXPECT_EQ(ours, theirs);
      }
    }
  sqlite3_close(db);
  EXPECT_GT(readAsMade, 100);
}

// A sub-query in the select list correlated with a side of the one join
// the query reads, through the side's alias or its table name, reading a
// third table or one of the join's own, gives SQLite's rows for every kind
// of join, whichever join method runs; so does one over a single table.
// Under #S- the parenthesised sub-query is unwrapped while the statement
// binds, after the script was given its database.
TEST_F(nxsqlJoinQueryTest, ASubQueryCorrelatedWithASideOfTheJoinAgreesWithSqlite) {
  TSqlFixtureScript fixture;
  for (const char* name : {"qa", "qb", "qc"}) {
    TSqlFixtureScript::TTable& table = fixture.Tables.emplace_back();
    table.Name = name;
    table.Names = {"id", "k", "s"};
    table.Types = {"int", "int", "text"};
    // Keys 0 .. 3 repeated, a NULL key, a key of its own per table.
    for (int r = 0; r < 9; ++r)
      table.Rows.push_back({std::to_string(r),
                            r == 4 ? TCell() : std::to_string(r == 8 ? 10 + name[1] - 'a' : r % 4),
                            std::string(1, char('a' + r % 3))});
  }
  sqlite3* db = LoadFixture(fixture);
  ASSERT_NE(db, nullptr);
  struct TNaming {
    // The join with %s for its kind; the names the sub-query correlates
    // with.
    const char* From;
    const char* Left;
    const char* Right;
  } const namings[] = {{"qa a %s qb b ON a.k = b.k", "a", "b"},
                       {"qa %s qb ON qa.k = qb.k", "qa", "qb"}};
  const struct {
    // The sub-query's table; the side (0 left, 1 right) it correlates with.
    const char* Table;
    int Side;
  } subQueries[] = {{"qc", 0}, {"qc", 1}, {"qb", 0}, {"qa", 1}};
  std::vector<std::string> queries = {
      "SELECT a.id, (SELECT COUNT(*) FROM qc c WHERE c.k = a.k) FROM qa a",
      "SELECT qa.id, (SELECT COUNT(*) FROM qa c WHERE c.k = qa.k) FROM qa"};
  for (const char* join : {"LEFT JOIN", "RIGHT JOIN", "FULL JOIN", "JOIN"})
    for (const TNaming& naming : namings)
      for (const auto& sub : subQueries)
        queries.push_back("SELECT " + std::string(naming.Left) + ".id, " + naming.Right +
                          ".id, (SELECT COUNT(*) FROM " + sub.Table + " c WHERE c.k = " +
                          (sub.Side ? naming.Right : naming.Left) + ".k) FROM " +
                          Format(naming.From, join));
  for (const std::string& query : queries) {
    SCOPED_TRACE(query);
    TRows theirs = Theirs(db, query);
    std::sort(theirs.begin(), theirs.end());
    ASSERT_GT(theirs.size(), 8u);
    for (const TnxSqlJoinMethods methods : kEveryJoinMethod) {
      SCOPED_TRACE(int(methods));
      const TnxSqlJoinMethodsScope scope(methods);
      // #S- keeps the join a join and leaves the statement unsimplified.
      for (const char* prefix : {"", "#S- "}) {
        SCOPED_TRACE(prefix);
        TRows ours = Ours(prefix + query);
        std::sort(ours.begin(), ours.end());
        EXPECT_EQ(ours, theirs);
      }
    }
  }
  sqlite3_close(db);
}

// Joins of many small tables tN (aN key, bN, xN) whose conditions relate
// one table's b to another's key, in a chain or a star, written with the
// tables and the conditions in random order.
class nxsqlKeyJoinTest : public nxsqlJoinQueryTest {
protected:
  struct TKeyJoin {
    std::string Text;
    // Table numbers in key order: the first one fixed by the constant
    // (when there is one), each later one reached through its key from
    // one before it.
    std::vector<int> Path;
    // The table the constant fixes; 0 without a constant.
    int Fixed = 0;
  };

  // Tables t<number> of ten rows in both engines: aN 1 .. 10, bN mostly
  // another key (now and then NULL or a key no table has).
  void MakeKeyTables(sqlite3* db, const std::vector<int>& numbers, std::mt19937& random) {
    for (const int n : numbers) {
      const std::string t = std::to_string(n);
      const std::string create = "CREATE TABLE t" + t + " (a" + t + " INTEGER PRIMARY KEY, b" +
                                 t + " INTEGER, x" + t + " VARCHAR(40))";
      std::string insert = "INSERT INTO t" + t + " VALUES ";
      for (int a = 1; a <= 10; ++a) {
        const uint32_t roll = random() % 20;
        const std::string b =
            roll == 0 ? "NULL" : roll == 1 ? "11" : std::to_string(1 + random() % 10);
        insert += (a > 1 ? ", (" : "(") + std::to_string(a) + ", " + b + ", 'x" + t + "_" +
                  std::to_string(a) + "')";
      }
      for (const std::string& text : {create, insert}) {
        ASSERT_EQ(RunCounted(AnsiToWide(text)).Code, 0) << text;
        ASSERT_EQ(sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << text;
      }
    }
  }

  // A chain (each table's b the next one's key) or a star (the centre's b
  // the key of every other table) over Count of the numbers. The constant
  // fixes the first table's key most often, another table's now and then
  // (the joins are then also followed from a key to the b that names
  // it), or none.
  static TKeyJoin RandomKeyJoin(const std::vector<int>& numbers, int count, bool star,
                                std::mt19937& random) {
    const auto pick = [&](int n) { return int(random() % uint32_t(n)); };
    TKeyJoin join;
    join.Path = numbers;
    std::shuffle(join.Path.begin(), join.Path.end(), random);
    join.Path.resize(size_t(count));
    std::vector<std::string> conditions;
    for (int i = 1; i < count; ++i) {
      const std::string b = "b" + std::to_string(join.Path[size_t(star ? 0 : i - 1)]);
      const std::string a = "a" + std::to_string(join.Path[size_t(i)]);
      conditions.push_back(pick(2) ? b + " = " + a : a + " = " + b);
    }
    const int roll = pick(10);
    if (roll < 8) {
      join.Fixed = join.Path[size_t(roll < 6 ? 0 : pick(count))];
      conditions.push_back("a" + std::to_string(join.Fixed) + " = " + std::to_string(1 + pick(10)));
    }
    std::shuffle(conditions.begin(), conditions.end(), random);
    std::vector<int> from = join.Path;
    std::shuffle(from.begin(), from.end(), random);
    join.Text = "SELECT ";
    for (int i = 0; i < count; ++i)
      join.Text += (i ? ", x" : "x") + std::to_string(join.Path[size_t(i)]);
    join.Text += " FROM ";
    for (int i = 0; i < count; ++i) join.Text += (i ? ", t" : "t") + std::to_string(from[size_t(i)]);
    for (size_t i = 0; i < conditions.size(); ++i)
      join.Text += (i ? " AND " : " WHERE ") + conditions[i];
    return join;
  }

  // The access path of the last plan in the log, outermost table first:
  // "tN aN = <key value>" for a keyed table, "tN -" for a scanned one.
  std::vector<std::string> AccessPath() {
    std::vector<std::string> path;
    const std::vector<std::string> log = LogLines();
    for (const std::string& line : log) {
      const std::string_view text = Trim(line);
      if (text == "Using access path:") {
        path.clear();
      } else if (text.starts_with("Table:")) {
        path.push_back(std::string(text.substr(6, text.find(' ') - 6)));
      } else if (!path.empty() && text == "no relation") {
        path.back() += " -";
      } else if (!path.empty() && text.starts_with("Primary relation:")) {
        path.back() += " " + std::string(text.substr(17));
      }
    }
    return path;
  }
};

// Chains and stars of up to 24 tables joined through their keys give
// SQLite's rows whatever order the FROM list and the conditions take; a
// chain fixed at its first table reads every table through its key.
TEST_F(nxsqlKeyJoinTest, ChainsAndStarsOfKeyJoinsAgreeWithSqlite) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  std::vector<int> numbers(24);
  for (int& n : numbers) {
    do n = 1 + int(random() % 99);
    while (std::count(numbers.begin(), numbers.end(), n) > 1);
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  MakeKeyTables(db, numbers, random);
  const int queries = nxtest::LongRun() ? 600 : 30;
  for (int q = 0; q < queries && !HasFailure(); ++q) {
    const bool star = random() % 3 == 0;
    const TKeyJoin join = RandomKeyJoin(numbers, 2 + int(random() % 23), star, random);
    SCOPED_TRACE(join.Text);
    TRows theirs = Theirs(db, join.Text);
    TRows ours = Ours("#L+ " + join.Text);
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs);
    if (join.Fixed == join.Path[0]) {
      const std::vector<std::string> path = AccessPath();
      EXPECT_EQ(path.size(), join.Path.size());
      EXPECT_EQ(std::count_if(path.begin(), path.end(),
                              [](const std::string& table) { return table.ends_with(" -"); }),
                0);
    }
  }
  sqlite3_close(db);
}

// A chain of 24 tables listed in no helpful order is read from the table
// the constant fixes, each next one through its key from the one before.
TEST_F(nxsqlKeyJoinTest, AChainIsReadKeyByKeyFromItsFixedTable) {
  std::mt19937 random(24);
  std::vector<int> numbers;
  for (int n = 40; n < 64; ++n) numbers.push_back(n);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  MakeKeyTables(db, numbers, random);
  // Chain order 40 .. 63, the FROM list and the conditions shuffled.
  std::vector<std::string> conditions{"a40 = 3"};
  for (int n = 41; n < 64; ++n)
    conditions.push_back(n % 2 ? "b" + std::to_string(n - 1) + " = a" + std::to_string(n)
                               : "a" + std::to_string(n) + " = b" + std::to_string(n - 1));
  std::shuffle(conditions.begin(), conditions.end(), random);
  std::vector<int> from = numbers;
  std::shuffle(from.begin(), from.end(), random);
  std::string text = "SELECT ";
  for (int n = 40; n < 64; ++n) text += (n > 40 ? ", x" : "x") + std::to_string(n);
  text += " FROM ";
  for (size_t i = 0; i < from.size(); ++i) text += (i ? ", t" : "t") + std::to_string(from[i]);
  for (size_t i = 0; i < conditions.size(); ++i) text += (i ? " AND " : " WHERE ") + conditions[i];
  SCOPED_TRACE(text);
  TRows ours = Ours("#L+ " + text);
  EXPECT_EQ(ours, Theirs(db, text));
  std::vector<std::string> expected{"t40 a40 =  3"};
  for (int n = 41; n < 64; ++n)
    expected.push_back("t" + std::to_string(n) + " a" + std::to_string(n) + " =  b" +
                       std::to_string(n - 1));
  EXPECT_EQ(AccessPath(), expected);
  sqlite3_close(db);
}

// A key whose first segment a constant fixes and whose second one reads a
// table placed before it: the table is read inside that one, whichever
// order the FROM list gives.
TEST_F(nxsqlKeyJoinTest, AKeyReadingAPlacedTableInALaterSegmentIsReadInsideIt) {
  std::mt19937 random(5);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  MakeKeyTables(db, {71, 72}, random);
  ASSERT_EQ(RunCounted(u"CREATE INDEX ByAB ON t72 (a72, b72)").Code, 0);
  const TRows b72 = Theirs(db, "SELECT b72 FROM t72 WHERE a72 = 3");
  ASSERT_EQ(b72.size(), 1u);
  for (const char* from : {"t71, t72", "t72, t71"}) {
    const std::string text = std::string("SELECT x71, x72 FROM ") + from +
                             " WHERE b72 = a71 AND a72 = 3 AND a71 = " + b72[0];
    SCOPED_TRACE(text);
    const TRows theirs = Theirs(db, text);
    EXPECT_EQ(theirs.size(), b72[0] == "NULL" || b72[0] == "11" ? 0u : 1u);
    EXPECT_EQ(Ours(text), theirs);
  }
  sqlite3_close(db);
}

}  // namespace
}  // namespace nx::test
