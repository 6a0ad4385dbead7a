#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "IcuCodePages.h"
#include "nxsdDataDictionaryDefaultValue.h"
#include "SqlStatementSupport.h"
#include "engine/server/ServerDoubles.h"
#include "nxsqlValues.h"
#include "nxsrThreadContext.h"

namespace nx::test {
namespace {

using TRows = std::vector<std::string>;

class nxsqlUpdateDeleteTest : public TSqlEngineWorld {
protected:
  TnxSqlDatabaseProxy& Proxy() {
    return nxGetSqlDatabaseProxy(*Db, TnxSqlEngine::kLocale, dmPersistant);
  }
  TSqlRun Run(std::u16string_view text) { return RunCounted(text); }
  TRows People() { return Query(u"SELECT A, B, Name FROM People ORDER BY A, B"); }
  // A cursor of another session whose thread holds the row A = 2 of People
  // write-locked; nil when that failed. Free it from a thread of its own.
  TnxServerTableCursor* LockRowInAnotherSession() {
    TnxAbstractCursor* opened = nullptr;
    if (World.Database()->TableOpen(opened, "People", "", nxomReadWrite, nxsmShared, 0, false))
      return nullptr;
    auto* rival = dynamic_cast<TnxServerTableCursor*>(opened);
    TnxResult locked = -1;
    if (rival) std::thread([&] {
      TnxFieldsDescriptor& f = rival->GetTableDescriptor()->FieldsDescriptor();
      std::vector<uint8_t> record(size_t(f.GetRecordLength()));
      rival->SetToBegin();
      while (rival->RecordGetNext(nxltNoLock, record.data()) == 0) {
        Variant a;
        f.GetFieldValue(record.data(), 1, a);
        if (a.AsInteger() == 2) {
          locked = rival->RecordGet(nxltWriteLock, record.data());
          break;
        }
      }
    }).join();
    if (locked == 0) return rival;
    std::thread([&] { nxFreeServerObject(opened); }).join();
    return nullptr;
  }
};

// One statement on the three rows below: rows changed and read, or a part
// of its error text, and the table after it.
struct TChangeCase {
  const char16_t* Text;
  int32_t Affected;  // -1: the statement fails
  int32_t Read;      // -1: not looked at
  const char* Error;
  TRows After;
};

TEST_F(nxsqlUpdateDeleteTest, StatementsChangeTheirRowsOrNothing) {
  const TRows start{"1|10|ann", "2|20|bob", "3|30|cy"};
  const std::vector<TChangeCase> cases = {
      {u"DELETE FROM People", 3, 3, "", {}},
      {u"DELETE FROM People WHERE A = 2", 1, -1, "", {"1|10|ann", "3|30|cy"}},
      {u"DELETE FROM People WHERE Name = 'zed'", 0, -1, "", start},
      {u"UPDATE People SET A = B, B = A", 3, 3, "", {"10|1|ann", "20|2|bob", "30|3|cy"}},
      // The scan may run on the key it changes: every row once.
      {u"UPDATE People SET A = A + 1 WHERE A >= 1", 3, -1, "",
       {"2|10|ann", "3|20|bob", "4|30|cy"}},
      {u"UPDATE People SET Name = DEFAULT WHERE A = 1", 1, -1, "",
       {"1|10|NULL", "2|20|bob", "3|30|cy"}},
      {u"UPDATE People SET Name = NULL, B = B * 2 WHERE A > 1", 2, -1, "",
       {"1|10|ann", "2|40|NULL", "3|60|NULL"}},
      {u"UPDATE People SET A = Name", -1, -1,
       "Type mismatch: The source value type (CHARACTER VARYING) and the target site type (column: "
       "A, [INTEGER]) are not assignment compatible",
       start},
      {u"UPDATE People SET Name = A + 1", -1, -1, "Type mismatch", start},
      {u"UPDATE People SET Zed = 1", -1, -1, "Unknown column Zed", start},
      {u"UPDATE Nobody SET A = 1", -1, -1, "Nobody", start},
      // The second row breaks the unique key after the first was changed.
      {u"UPDATE People SET A = 1, B = 10", -1, -1, "", start},
  };
  for (const TChangeCase& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Text));
    ASSERT_EQ(Run(u"DELETE FROM People").Code, 0);
    Fill({{1, 10, "ann"}, {2, 20, "bob"}, {3, 30, "cy"}});
    const TSqlRun run = Run(c.Text);
    if (c.Affected >= 0) {
      EXPECT_EQ(run.Code, 0) << run.Message;
      EXPECT_EQ(run.Affected, c.Affected);
      if (c.Read >= 0) {
        EXPECT_EQ(run.Read, c.Read);
      }
    } else {
      EXPECT_NE(run.Code, 0);
      EXPECT_NE(run.Message.find(c.Error), std::string::npos) << run.Message;
    }
    EXPECT_EQ(People(), c.After);
  }
}

// The numeric conditions below read their columns in place; each answers
// the rows and changes it answers through Variants, also when a prepared
// statement runs again over its reopened table.
TEST_F(nxsqlUpdateDeleteTest, NumbersReadInPlaceChangeTheRowsTheirVariantsDo) {
  const std::vector<const char16_t*> queries = {
      u"SELECT Name FROM People WHERE A * 2 + B > 20 ORDER BY Name",
      u"SELECT Name FROM People WHERE CASE WHEN A > 5 THEN B ELSE - B END < 0 ORDER BY Name",
      u"SELECT Name FROM People WHERE - CASE WHEN A > B THEN A END = -7 ORDER BY Name",
      u"SELECT Name FROM People WHERE A BETWEEN B AND 600 ORDER BY Name",
      u"SELECT Name FROM People WHERE NOT (A <> 2 AND B >= 0) ORDER BY Name",
  };
  // 600^7 does not fit in 64 bits: the same error both ways.
  const char16_t* const overflow = u"SELECT Name FROM People WHERE A * A * A * A * A * A * A > 0";
  const std::vector<const char16_t*> changes = {
      u"UPDATE People SET B = B + 1 WHERE A * 2 < B",
      u"DELETE FROM People WHERE CASE WHEN B > 0 THEN A ELSE B END < 7",
      // Each value read before any is stored; NULLs, a fraction and a
      // number too large for the column as their Variants go.
      u"UPDATE People SET A = B - 1, B = A * 3 WHERE A < 100",
      u"UPDATE People SET B = B * 1.5 + A",
      u"UPDATE People SET B = A * 10000000",
  };
  const auto refill = [&] {
    ASSERT_EQ(Run(u"DELETE FROM People").Code, 0);
    Fill({{1, 10, "ann"}, {2, 20, "bob"}, {7, -3, "cy"}, {600, 0, "dan"}, {-4, 2, "eve"}});
    ASSERT_EQ(Run(u"INSERT INTO People (A, B, Name) VALUES (NULL, 5, 'nil')").Code, 0);
    ASSERT_EQ(Run(u"INSERT INTO People (A, B, Name) VALUES (3, NULL, 'nob')").Code, 0);
  };
  refill();
  for (const char16_t* text : queries) {
    SCOPED_TRACE(WideToAnsi(text));
    nxSqlSetNumbersInPlace(false);
    const TRows expected = Query(text);
    nxSqlSetNumbersInPlace(true);
    EXPECT_EQ(Query(text), expected);
    TnxAbstractStatement* prepared = Prepared(text);
    ASSERT_NE(prepared, nullptr);
    EXPECT_EQ(RunPrepared(prepared), expected);
    EXPECT_EQ(RunPrepared(prepared), expected);
    nxFreeServerObject(prepared);
  }
  nxSqlSetNumbersInPlace(false);
  const TRows failed = Query(overflow);
  nxSqlSetNumbersInPlace(true);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].rfind("error: ", 0), 0u) << failed[0];
  EXPECT_EQ(Query(overflow), failed);
  for (const char16_t* text : changes) {
    SCOPED_TRACE(WideToAnsi(text));
    refill();
    nxSqlSetNumbersInPlace(false);
    const TSqlRun viaVariants = Run(text);
    const TRows expected = People();
    nxSqlSetNumbersInPlace(true);
    refill();
    const TSqlRun inPlace = Run(text);
    EXPECT_EQ(inPlace.Code, viaVariants.Code) << inPlace.Message;
    EXPECT_EQ(inPlace.Affected, viaVariants.Affected);
    EXPECT_EQ(People(), expected);
  }
}

// One comparison of the 32-bit column A with an integer, tested on each
// row as the scan reads it: at the column's and the 64-bit integers'
// extremes, each operator, either side, under NOT, with a NULL row, it
// deletes and selects the rows its Variants do.
TEST_F(nxsqlUpdateDeleteTest, OneIntegerComparisonTestsTheRowsItsVariantsDo) {
  const auto refill = [&] {
    ASSERT_EQ(Run(u"DELETE FROM People").Code, 0);
    Fill({{0, 1, "a"}, {-2147483647 - 1, 2, "b"}, {-1, 3, "c"}, {2147483647, 4, "d"},
          {1, 5, "e"}, {7, 6, "f"}, {2147483646, 7, "g"}, {-2147483647, 8, "h"}});
    ASSERT_EQ(Run(u"INSERT INTO People (A, B, Name) VALUES (NULL, 9, 'nil')").Code, 0);
  };
  const std::vector<std::u16string> constants = {
      u"0", u"7", u"-1", u"2147483647", u"2147483648", u"-2147483648", u"-2147483649",
      u"9223372036854775807", u"-9223372036854775807", u"(-9223372036854775807 - 1)"};
  const std::vector<std::u16string> ops = {u"=", u"<", u"<=", u">", u">=", u"<>"};
  std::vector<std::u16string> conditions;
  for (const std::u16string& c : constants)
    for (const std::u16string& op : ops) {
      conditions.push_back(u"A " + op + u" " + c);
      conditions.push_back(c + u" " + op + u" A");
      conditions.push_back(u"NOT (A " + op + u" " + c + u")");
    }
  refill();
  for (const std::u16string& condition : conditions) {
    SCOPED_TRACE(WideToAnsi(condition));
    const std::u16string select = u"SELECT Name FROM People WHERE " + condition + u" ORDER BY Name";
    nxSqlSetNumbersInPlace(false);
    const TRows expected = Query(select);
    nxSqlSetNumbersInPlace(true);
    EXPECT_EQ(Query(select), expected);
    const std::u16string remove = u"DELETE FROM People WHERE " + condition;
    nxSqlSetNumbersInPlace(false);
    const TSqlRun viaVariants = Run(remove);
    const TRows left = People();
    refill();
    nxSqlSetNumbersInPlace(true);
    const TSqlRun inPlace = Run(remove);
    EXPECT_EQ(inPlace.Code, viaVariants.Code) << inPlace.Message;
    EXPECT_EQ(inPlace.Affected, viaVariants.Affected);
    EXPECT_EQ(People(), left);
    refill();
  }
}

// Over enough rows for several time-out checks, with NULLs every seventh
// row: a comparison the record engine tests while it scans (B leads no
// index, so every row is read) reads, changes and leaves the rows its
// Variants do, the rows read counted alike.
TEST_F(nxsqlUpdateDeleteTest, AComparisonTestedInTheScanCountsAndChangesTheRowsItsVariantsDo) {
  std::vector<std::tuple<int32_t, int32_t, std::string>> rows;
  for (int32_t i = 0; i < 2100; ++i) rows.emplace_back(i, i % 1000, "r" + std::to_string(i));
  const auto refill = [&] {
    ASSERT_EQ(Run(u"DELETE FROM People").Code, 0);
    Fill(rows);
    ASSERT_EQ(Run(u"UPDATE People SET B = NULL WHERE MOD(A, 7) = 3").Code, 0);
  };
  const std::vector<std::u16string> conditions = {u"B = 7", u"B < 100", u"NOT (B < 100)",
                                                  u"B > 2147483647", u"B <> 7"};
  const std::vector<std::u16string> statements = {u"DELETE FROM People WHERE ",
                                                  u"UPDATE People SET Name = 'u' WHERE "};
  for (const std::u16string& condition : conditions)
    for (const std::u16string& statement : statements) {
      SCOPED_TRACE(WideToAnsi(statement + condition));
      refill();
      nxSqlSetNumbersInPlace(false);
      const TSqlRun viaVariants = Run(statement + condition);
      const TRows left = People();
      refill();
      nxSqlSetNumbersInPlace(true);
      const TSqlRun inPlace = Run(statement + condition);
      EXPECT_EQ(inPlace.Code, viaVariants.Code) << inPlace.Message;
      EXPECT_EQ(inPlace.Affected, viaVariants.Affected);
      EXPECT_EQ(inPlace.Read, viaVariants.Read);
      EXPECT_EQ(People(), left);
    }
}

// A key range that yields exactly the rows of its condition gathers the
// rows' references without reading their records; a condition left to
// test per row, an OR, a bound that is no whole number, or a NOT reads
// them. Either way the statement changes and counts the rows it should.
TEST_F(nxsqlUpdateDeleteTest, AKeyRangeChangesAndCountsTheRowsOfItsCondition) {
  struct TCase {
    const char16_t* Condition;
    bool (*Holds)(int32_t a, int32_t b);
    int32_t Read;  // rows read: the range's, or every row
  };
  const TCase cases[] = {
      {u"A >= 50 AND A < 120", [](int32_t a, int32_t) { return a >= 50 && a < 120; }, 70},
      {u"A BETWEEN 50 AND 119", [](int32_t a, int32_t) { return a >= 50 && a <= 119; }, 70},
      {u"A >= 50 AND A < 120 AND B = 3",
       [](int32_t a, int32_t b) { return a >= 50 && a < 120 && b == 3; }, 70},
      {u"A > 49.5 AND A < 120", [](int32_t a, int32_t) { return a > 49 && a < 120; }, -1},
      {u"A >= 50 AND A < 120 OR A = 5",
       [](int32_t a, int32_t) { return (a >= 50 && a < 120) || a == 5; }, -1},
      {u"NOT (A < 50) AND A < 120", [](int32_t a, int32_t) { return a >= 50 && a < 120; }, -1},
      {u"A < 0", [](int32_t, int32_t) { return false; }, 0},
  };
  std::vector<std::tuple<int32_t, int32_t, std::string>> rows;
  for (int32_t a = 0; a < 200; ++a) rows.emplace_back(a, a % 7, "n" + std::to_string(a));
  for (const TCase& c : cases)
    for (const bool remove : {true, false}) {
      const std::u16string text =
          std::u16string(remove ? u"DELETE FROM People WHERE " : u"UPDATE People SET Name = 'u' WHERE ") +
          c.Condition;
      SCOPED_TRACE(WideToAnsi(text));
      ASSERT_EQ(Run(u"DELETE FROM People").Code, 0);
      Fill(rows);
      TRows expected;
      int32_t affected = 0;
      for (const auto& [a, b, name] : rows) {
        const bool holds = c.Holds(a, b);
        affected += holds ? 1 : 0;
        if (!holds || !remove)
          expected.push_back(std::to_string(a) + "|" + std::to_string(b) + "|" +
                             (holds ? "u" : name));
      }
      const TSqlRun run = Run(text);
      ASSERT_EQ(run.Code, 0) << run.Message;
      EXPECT_EQ(run.Affected, affected);
      if (c.Read >= 0) EXPECT_EQ(run.Read, c.Read);
      EXPECT_EQ(People(), expected);
    }
}

// A prepared change runs on the plan of its last run while that plan
// serves: each run finds its own rows by the key, and a dropped or a new
// index is followed.
TEST_F(nxsqlUpdateDeleteTest, APreparedChangeFollowsItsKeyFromRunToRun) {
  Fill({{1, 10, "ann"}, {2, 20, "bob"}, {3, 30, "cy"}});
  TnxAbstractStatement* statement = Prepared(u"UPDATE People SET B = B + 1 WHERE A = ?");
  ASSERT_NE(statement, nullptr) << Bytes(Messages);
  const auto runWith = [&](int32_t a) {
    TnxSqlParamList params(1);
    params[0].Kind = 1;
    params[0].FieldType = nxtInt32;
    params[0].Data.resize(4);
    std::memcpy(params[0].Data.data(), &a, 4);
    ASSERT_EQ(statement->SetParams(params, nullptr), 0);
    TnxAbstractCursor* cursor = nullptr;
    Reply.Clear();
    EXPECT_EQ(statement->Execute(cursor, 0, &Reply), 0) << Bytes(Reply);
    nxFreeServerObject(cursor);
  };
  runWith(1);
  runWith(3);
  runWith(3);
  EXPECT_EQ(People(), (TRows{"1|11|ann", "2|20|bob", "3|32|cy"}));
  EXPECT_EQ(Query(u"DROP INDEX People.ByAB"), TRows{"no cursor"});
  runWith(2);
  EXPECT_EQ(People(), (TRows{"1|11|ann", "2|21|bob", "3|32|cy"}));
  EXPECT_EQ(Query(u"CREATE INDEX ByA ON People (A)"), TRows{"no cursor"});
  runWith(2);
  runWith(1);
  EXPECT_EQ(People(), (TRows{"1|12|ann", "2|22|bob", "3|32|cy"}));
  nxFreeServerObject(statement);
}

TEST_F(nxsqlUpdateDeleteTest, DeleteOnAnEmptyTableCommitsNothing) {
  const TSqlRun run = Run(u"DELETE FROM People WHERE Name = 'a'");
  EXPECT_EQ(run.Code, 0) << run.Message;
  EXPECT_EQ(run.Affected, 0);
  EXPECT_EQ(Run(u"INSERT INTO People (A, B) VALUES (1, 1)").Affected, 1);
}

TEST_F(nxsqlUpdateDeleteTest, ChangesInsideAnExplicitTransaction) {
  Fill({{1, 10, "ann"}, {2, 20, "bob"}});
  ASSERT_EQ(Run(u"START TRANSACTION").Code, 0);
  EXPECT_EQ(Run(u"UPDATE People SET Name = 'x' WHERE A = 1").Affected, 1);
  EXPECT_EQ(Run(u"DELETE FROM People WHERE A = 2").Affected, 1);
  ASSERT_EQ(Run(u"ROLLBACK").Code, 0);
  EXPECT_EQ(People(), (TRows{"1|10|ann", "2|20|bob"}));

  ASSERT_EQ(Run(u"START TRANSACTION").Code, 0);
  EXPECT_EQ(Run(u"DELETE FROM People WHERE A = 2").Affected, 1);
  EXPECT_EQ(Run(u"INSERT INTO People (A, B) VALUES (3, 30)").Affected, 1);
  // A failing UPDATE ends the transaction with the changes before it.
  EXPECT_NE(Run(u"UPDATE People SET A = 5, B = 5").Code, 0);
  EXPECT_FALSE(Proxy().InExplicitTransaction());
  EXPECT_EQ(People(), (TRows{"1|10|ann", "2|20|bob"}));
  EXPECT_NE(Run(u"COMMIT").Message.find("No explicit transaction is currently in progress"),
            std::string::npos);

  ASSERT_EQ(Run(u"START TRANSACTION").Code, 0);
  EXPECT_EQ(Run(u"UPDATE People SET B = B + 1").Affected, 2);
  ASSERT_EQ(Run(u"COMMIT").Code, 0);
  EXPECT_EQ(People(), (TRows{"1|11|ann", "2|21|bob"}));
}

// The A of every row People holds in one of its orders ("" the table's
// own), sorted: what that index knows of the rows.
std::vector<int32_t> AValuesThrough(TnxServerDatabase& database, const std::string& index) {
  std::vector<int32_t> values;
  TnxAbstractCursor* cursor = nullptr;
  EXPECT_EQ(database.TableOpen(cursor, "People", "", nxomReadWrite, nxsmShared, 0, false), 0);
  if (!cursor) return values;
  if (!index.empty()) {
    EXPECT_EQ(cursor->SwitchToIndex(index, 0, false), 0);
  }
  TnxFieldsDescriptor& fields = cursor->GetDataDictionary()->FieldsDescriptor();
  std::vector<uint8_t> record(size_t(fields.GetRecordLength()));
  EXPECT_EQ(cursor->SetToBegin(), 0);
  while (cursor->RecordGetNext(nxltNoLock, record.data()) == 0) {
    Variant a;
    fields.GetFieldValue(record.data(), 1, a);
    values.push_back(a.AsInteger());
  }
  nxFreeServerObject(cursor);
  std::sort(values.begin(), values.end());
  return values;
}

// Deletes in one transaction: a run of rows that empties whole leaves of
// both indexes, rows scattered over every leaf, rows found by name, then
// every row. After each, every order of the table holds exactly the rows
// left; a rollback brings all back, and a commit keeps what is left.
TEST_F(nxsqlUpdateDeleteTest, DeletesInOneTransactionLeaveEveryIndexWithTheRowsLeft) {
  constexpr int32_t kRows = 1500;
  std::vector<std::tuple<int32_t, int32_t, std::string>> rows;
  for (int32_t i = 0; i < kRows; ++i) rows.emplace_back(i, i % 5, "n" + std::to_string(i % 40));
  Fill(rows);
  struct TCase {
    const char16_t* Text;
    bool (*Gone)(int32_t a);
  };
  const TCase cases[] = {
      {u"DELETE FROM People WHERE A BETWEEN 200 AND 1099",
       [](int32_t a) { return a >= 200 && a <= 1099; }},
      {u"DELETE FROM People WHERE B = 1", [](int32_t a) { return a % 5 == 1; }},
      {u"DELETE FROM People WHERE Name = 'n7'", [](int32_t a) { return a % 40 == 7; }},
      {u"DELETE FROM People WHERE A >= 0", [](int32_t) { return true; }},
  };
  std::vector<int32_t> all(kRows);
  for (int32_t i = 0; i < kRows; ++i) all[size_t(i)] = i;
  const auto expectInEveryOrder = [&](const std::vector<int32_t>& expected) {
    for (const char* index : {"", "ByAB", "ByName"}) {
      SCOPED_TRACE(std::string("order ") + index);
      EXPECT_EQ(AValuesThrough(*Db, index), expected);
    }
  };
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    ASSERT_EQ(Run(u"START TRANSACTION").Code, 0);
    std::vector<int32_t> left = all;
    for (const TCase& c : commit ? std::span(cases, 3) : std::span(cases)) {
      SCOPED_TRACE(WideToAnsi(c.Text));
      const auto gone = std::ranges::count_if(left, c.Gone);
      EXPECT_EQ(Run(c.Text).Affected, int32_t(gone));
      std::erase_if(left, c.Gone);
      expectInEveryOrder(left);
    }
    ASSERT_EQ(Run(commit ? u"COMMIT" : u"ROLLBACK").Code, 0);
    expectInEveryOrder(commit ? left : all);
  }
}

// Deletes over a table with a BLOB column (CLOB) and an index of duplicate and
// NULL keys, inside START TRANSACTION: after each, the table and every
// key of the index hold exactly the rows left; a rollback brings every row
// back with its BLOB, a commit keeps what is left.
TEST_F(nxsqlUpdateDeleteTest, DeletesOverDuplicateAndNullKeysWithABlobColumn) {
  ASSERT_EQ(Run(u"CREATE TABLE bk (id INT NOT NULL PRIMARY KEY, k INT, note CLOB)").Code, 0);
  ASSERT_EQ(Run(u"CREATE INDEX ByK ON bk (k)").Code, 0);
  constexpr int32_t kRows = 400;
  const auto keyOf = [](int32_t id) { return id % 9 == 0 ? -1 : id % 6; };  // -1: NULL
  for (int32_t id = 0; id < kRows; ++id) {
    const std::string k = keyOf(id) < 0 ? "NULL" : std::to_string(keyOf(id));
    const TSqlRun run = Run(AnsiToWide("INSERT INTO bk VALUES (" + std::to_string(id) + ", " + k +
                                       ", 'note " + std::to_string(id) + "')"));
    ASSERT_EQ(run.Affected, 1) << run.Message;
  }
  const TRows blobs = Query(u"SELECT id, note FROM bk ORDER BY id");
  ASSERT_EQ(blobs.size(), size_t(kRows));
  struct TCase {
    const char16_t* Text;
    bool (*Gone)(int32_t id);
  };
  const TCase cases[] = {
      {u"DELETE FROM bk WHERE k = 3", [](int32_t id) { return id % 9 != 0 && id % 6 == 3; }},
      {u"DELETE FROM bk WHERE k IS NULL", [](int32_t id) { return id % 9 == 0; }},
      {u"DELETE FROM bk WHERE id >= 300", [](int32_t id) { return id >= 300; }},
      {u"DELETE FROM bk WHERE k < 2", [](int32_t id) { return id % 9 != 0 && id % 6 < 2; }},
  };
  const auto ids = [&](const std::u16string& text) {
    std::vector<int32_t> values;
    for (const std::string& row : Query(text)) values.push_back(std::stoi(row));
    std::sort(values.begin(), values.end());
    return values;
  };
  const auto expectLeft = [&](const std::vector<int32_t>& left) {
    EXPECT_EQ(ids(u"SELECT id FROM bk"), left);
    for (int32_t key = -1; key < 6; ++key) {
      std::vector<int32_t> expected;
      for (const int32_t id : left)
        if (keyOf(id) == key) expected.push_back(id);
      const std::u16string where =
          key < 0 ? u"k IS NULL" : u"k = " + AnsiToWide(std::to_string(key));
      EXPECT_EQ(ids(u"SELECT id FROM bk WHERE " + where), expected) << key;
    }
  };
  std::vector<int32_t> all(kRows);
  for (int32_t i = 0; i < kRows; ++i) all[size_t(i)] = i;
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    ASSERT_EQ(Run(u"START TRANSACTION").Code, 0);
    std::vector<int32_t> left = all;
    for (const TCase& c : cases) {
      SCOPED_TRACE(WideToAnsi(c.Text));
      const auto gone = std::ranges::count_if(left, c.Gone);
      EXPECT_EQ(Run(c.Text).Affected, int32_t(gone));
      std::erase_if(left, c.Gone);
      expectLeft(left);
    }
    ASSERT_EQ(Run(commit ? u"COMMIT" : u"ROLLBACK").Code, 0);
    expectLeft(commit ? left : all);
    if (!commit) {
      EXPECT_EQ(Query(u"SELECT id, note FROM bk ORDER BY id"), blobs);
    }
  }
}

TEST_F(nxsqlUpdateDeleteTest, DefaultStoresTheColumnsDefaultValue) {
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  f.AddField("A", "", nxtInt32, 0, 0, false);
  f.AddField("Name", "", nxtNullString, 20, 0, false);
  static_cast<TnxConstDefaultValueDescriptor&>(
      f.Field(1).CreateDefaultValueDescriptor(&TnxConstDefaultValueDescriptor::ClassInfo()))
      .SetValueFromVariant(Variant(std::string("none")));
  d->CheckValid(true);
  ASSERT_EQ(Db->TableCreate(false, "Defaulted", "", *d, 0, false), 0);
  EXPECT_EQ(Run(u"INSERT INTO Defaulted (A) VALUES (1)").Affected, 1);
  EXPECT_EQ(Run(u"INSERT INTO Defaulted (A, Name) VALUES (2, DEFAULT), (3, NULL)").Affected, 2);
  EXPECT_EQ(Run(u"UPDATE Defaulted SET Name = 'x'").Affected, 3);
  EXPECT_EQ(Run(u"UPDATE Defaulted SET Name = DEFAULT WHERE A < 3").Affected, 2);
  EXPECT_EQ(Run(u"UPDATE Defaulted SET Name = NULL WHERE A = 1").Affected, 1);
  EXPECT_EQ(Query(u"SELECT A, Name FROM Defaulted ORDER BY A"),
            (TRows{"1|NULL", "2|none", "3|x"}));
}

TEST_F(nxsqlUpdateDeleteTest, ARowLockedByAnotherSessionUndoesTheStatement) {
  Fill({{1, 10, "ann"}, {2, 20, "bob"}, {3, 30, "cy"}});
  TnxServerTableCursor* rival = LockRowInAnotherSession();
  ASSERT_NE(rival, nullptr);
  const TRows start{"1|10|ann", "2|20|bob", "3|30|cy"};
  for (const char16_t* text : {u"UPDATE People SET Name = 'x'", u"DELETE FROM People"}) {
    SCOPED_TRACE(WideToAnsi(text));
    EXPECT_NE(Run(text).Code, 0);
    EXPECT_EQ(People(), start);
    ASSERT_EQ(Run(u"START TRANSACTION").Code, 0);
    EXPECT_NE(Run(text).Code, 0);
    EXPECT_FALSE(Proxy().InExplicitTransaction());
    EXPECT_EQ(People(), start);
  }
  std::thread([&] { nxFreeServerObject(rival); }).join();
  EXPECT_EQ(Run(u"DELETE FROM People").Affected, 3);
}

// ------------------------------------------------- time-outs and lock waits

// Calls OnRow before each row the statements of the test delete or change,
// through an extender on every cursor the database opens from now on.
class TRowWatch {
public:
  explicit TRowWatch(TnxServerDatabase& database) {
    auto* watch = TnxBaseEngineExtender::Create<TRecordingExtender>(
        &Owner, static_cast<TnxExtendableServerObject*>(&database), "db", nullptr);
    watch->OnNotify = [this](uint8_t action, bool before, TnxExtenderArgs args) {
      if (action != nxeaChildCreated || before || args.empty()) return TnxResult(0);
      auto* object = std::get_if<TnxObject*>(&args[0]);
      auto* cursor = object ? dynamic_cast<TnxServerTableCursor*>(*object) : nullptr;
      if (!cursor) return TnxResult(0);
      TnxBaseEngineExtender::Create<TRecordingExtender>(&Owner, cursor, "cursor", nullptr)
          ->OnNotify = [this](uint8_t rowAction, bool rowBefore, TnxExtenderArgs) {
        if (rowBefore && (rowAction == nxeaRecordDelete || rowAction == nxeaRecordModify)) {
          ++Rows;
          if (OnRow) OnRow(Rows);
        }
        return TnxResult(0);
      };
      return TnxResult(0);
    };
  }

  int Rows = 0;
  std::function<void(int)> OnRow;

private:
  TnxEngineExtenderOwner Owner;
};

// A statement run with a deadline of Timeout ms: its code.
TnxResult RunWithTimeout(TnxServerDatabase& database, std::u16string_view text, int32_t timeout) {
  TnxAbstractStatement* statement = nullptr;
  if (database.StatementAlloc(statement, timeout) != 0) return -1;
  TnxMemoryStream messages, reply;
  TnxAbstractCursor* cursor = nullptr;
  TnxResult code = statement->Prepare(0, text, &messages);
  if (code == 0) code = statement->Execute(cursor, 0, &reply);
  nxFreeServerObject(cursor);
  nxFreeServerObject(statement);
  return code;
}

// Where each statement looks at the clock: DELETE after its 2nd, 102nd ...
// row, UPDATE before its 1st, 129th ... row. The clock jumps past the
// deadline before row Jump; the statement stops at the next check, undone.
TEST_F(nxsqlUpdateDeleteTest, TimeOutChecksComeAtTheirRows) {
  struct TCase {
    const char16_t* Text;
    int Rows;
    int Jump;
    int Seen;  // rows handled when the statement ends
    bool TimesOut;
  };
  const TCase cases[] = {
      {u"DELETE FROM People", 110, 1, 2, true},
      {u"DELETE FROM People", 110, 2, 2, true},
      {u"DELETE FROM People", 110, 3, 102, true},
      {u"DELETE FROM People", 101, 3, 101, false},
      {u"UPDATE People SET Name = 'x'", 130, 1, 128, true},
      {u"UPDATE People SET Name = 'x'", 128, 1, 128, false},
  };
  TManualClock clock(1000);
  IClock* previous = nxSetEngineClock(&clock);
  for (const TCase& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Text) + " over " + std::to_string(c.Rows) + " rows, jump at " +
                 std::to_string(c.Jump));
    ASSERT_EQ(Run(u"DELETE FROM People").Code, 0);
    std::vector<std::tuple<int32_t, int32_t, std::string>> rows;
    for (int i = 0; i < c.Rows; ++i) rows.emplace_back(i, i, "n");
    Fill(rows);
    TRowWatch watch(*Db);
    watch.OnRow = [&](int row) {
      if (row == c.Jump) clock.Advance(60000);
    };
    const TnxResult code = RunWithTimeout(*Db, c.Text, 30000);
    EXPECT_EQ(watch.Rows, c.Seen);
    EXPECT_EQ(code, c.TimesOut ? nxeTimeOut : 0);
    const TRows count = Query(u"SELECT COUNT(*) FROM People WHERE Name = 'n'");
    EXPECT_EQ(count, TRows{std::to_string(c.TimesOut ? c.Rows : 0)});
  }
  nxStartOperationTimeout(0, true);
  nxSetEngineClock(previous);
}

// A row another session holds write-locked: the statement waits for it on
// the engine's clock until its deadline, then fails undone; freed in time,
// the row is changed.
TEST_F(nxsqlUpdateDeleteTest, ALockedRowIsWaitedForUntilTheDeadline) {
  Fill({{1, 10, "ann"}, {2, 20, "bob"}, {3, 30, "cy"}});
  TWaitableClock clock(1000);
  IClock* previous = nxSetEngineClock(&clock);
  const TRows start{"1|10|ann", "2|20|bob", "3|30|cy"};
  for (const bool freed : {false, true}) {
    SCOPED_TRACE(freed ? "the lock is freed" : "the deadline passes");
    TnxServerTableCursor* rival = LockRowInAnotherSession();
    ASSERT_NE(rival, nullptr);
    TnxResult code = -1;
    std::thread statement([&] { code = RunWithTimeout(*Db, u"UPDATE People SET B = B + 1", 5000); });
    clock.AwaitWaiters(1);
    if (freed)
      std::thread([&] { nxFreeServerObject(rival); }).join();
    else
      clock.Advance(5000);
    statement.join();
    if (freed) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(People(), (TRows{"1|11|ann", "2|21|bob", "3|31|cy"}));
      ASSERT_EQ(Run(u"UPDATE People SET B = B - 1").Affected, 3);
    } else {
      EXPECT_EQ(code, DBIERR_LOCKED);
      EXPECT_EQ(People(), start);
      std::thread([&] { nxFreeServerObject(rival); }).join();
    }
  }
  nxStartOperationTimeout(0, true);
  nxSetEngineClock(previous);
}

// ------------------------------------------------------------ close requests

// Another session wants People exclusively: prepared statements that are
// idle let it go and open it again on their next run; one that is running
// keeps it.
TEST_F(nxsqlUpdateDeleteTest, AnIdleStatementLetsItsTableGoARunningOneKeepsIt) {
  Fill({{1, 10, "ann"}, {2, 20, "bob"}});
  TnxServerDatabase* other = World.Database();
  const auto openExclusively = [&] {
    TnxResult code = -1;
    std::thread([&] {
      TnxAbstractCursor* cursor = nullptr;
      code = other->TableOpen(cursor, "People", "", nxomReadWrite, nxsmExclusive, 0, false);
      nxFreeServerObject(cursor);
    }).join();
    return code;
  };
  // Each statement, run, then run again after the exclusive open and the
  // statement between.
  const std::pair<const char16_t*, const char16_t*> runs[] = {
      {u"UPDATE People SET B = B + 1", u""},
      {u"INSERT INTO People (A, B) VALUES (9, 9)", u"DELETE FROM People WHERE A = 9"},
      {u"DELETE FROM People WHERE A = 9", u""},
  };
  for (const auto& [text, between] : runs) {
    SCOPED_TRACE(WideToAnsi(text));
    TnxAbstractStatement* statement = Prepared(text);
    ASSERT_NE(statement, nullptr);
    ASSERT_EQ(Execute(statement), 0);
    EXPECT_EQ(openExclusively(), 0);
    if (*between) {
      ASSERT_EQ(Run(between).Code, 0);
    }
    EXPECT_EQ(Execute(statement), 0) << Bytes(Reply);
    nxFreeServerObject(statement);
  }
  EXPECT_EQ(People(), (TRows{"1|12|ann", "2|22|bob"}));

  TRowWatch watch(*Db);
  TnxResult refused = 0;
  watch.OnRow = [&](int row) {
    if (row == 1) refused = openExclusively();
  };
  EXPECT_EQ(Run(u"UPDATE People SET B = B - 2").Affected, 2);
  EXPECT_NE(refused, 0);
  EXPECT_EQ(People(), (TRows{"1|10|ann", "2|20|bob"}));
}

}  // namespace
}  // namespace nx::test
