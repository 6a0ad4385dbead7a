// Sorted and derived tables of the table proxy against SQLite's statements
// over the same rows: DISTINCT, ORDER BY every column, LIMIT/OFFSET, the
// UNIQUE predicate; and the copies' column definitions.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "ProxyTestSupport.h"
#include "nxsqlFieldDefList.h"
#include "nxsrServerEngineBaseCursor.h"

namespace nx::test {
namespace {

// Folds byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative values, which a plain char above 0x7F can be.
std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Rows rendered as "v|v|…", NULL as "<null>".
using TRows = std::vector<std::string>;

// Holds the two sides the tests compare. Project loads the fixture into a proxy table and Rows
// reads it back; SqliteRows asks the same question of an SQLite copy. Both sides render a row as
// the same text, so a test compares two TRows and a mismatch prints readably.
class nxsqlTableProxyIndexesWorld : public ::testing::Test {
protected:
  void SetUp() override {
    Fixture = ReadTsvFixture("people.tsv");
    ASSERT_FALSE(Fixture.Rows.empty());
  }
  // Runs after the test body's locals are destroyed, so table proxies held there are gone before
  // the temporary tables are freed. A derived fixture that keeps a proxy as a member has to
  // release it before calling this. FDb is null when a test never asked SQLite anything.
  void TearDown() override {
    World.Proxy().FreeTemporaryTables();
    if (FDb) sqlite3_close(FDb);
  }

  // The name has to be one of the fixture's columns: an unknown one yields Names.size(), and the
  // callers use the result as an index without a check.
  int32_t FixtureColumn(const std::string& name) const {
    return int32_t(std::find(Fixture.Names.begin(), Fixture.Names.end(), name) -
                   Fixture.Names.begin());
  }

  // A result table holding the fixture's rows in the given columns; an
  // empty memo is no value (NULL), as a BLOB of no bytes is.
  std::unique_ptr<TnxSqlTableProxy> Project(const std::vector<std::string>& columns) {
    TnxSqlFieldDefList defs;
    for (const std::string& c : columns) {
      const std::string& type = Fixture.Types[size_t(FixtureColumn(c))];
      // Field order follows the columns argument, not the fixture, so field i of the result is
      // columns[i]. A text column gets room for 20 characters; the other types pass size 0.
      defs.AddField(c, type == "int" ? nxtInt32 : type == "memo" ? nxtBlobMemo : nxtNullString,
                    type == "text" ? 20 : 0);
    }
    std::unique_ptr<TnxSqlTableProxy> table(World.Proxy().CreateTemporaryTable(nullptr, defs));
    for (const TRow& row : Fixture.Rows) {
      table->InitRecordBuffer();
      for (size_t i = 0; i < columns.size(); ++i) {
        const TCell& cell = row[size_t(FixtureColumn(columns[i]))];
        TnxSqlFieldProxy& field = table->GetField(int32_t(i));
        // This maps an empty cell of any type to NULL, while Select does so for memos alone. The
        // two sides therefore agree as long as the fixture has no present but empty text in its
        // other columns.
        if (!cell || cell->empty())
          field.SetValue(Variant::Null(), 0, false);
        else if (field.FieldType() == nxtInt32)
          field.SetValue(Variant(int32_t(std::stoi(*cell))), 0, false);
        else
          field.SetValue(Variant(*cell), 0, false);
      }
      // EXPECT rather than ASSERT, since the fatal macros return without a value and so can't be
      // used in a function that returns one.
      EXPECT_EQ(table->InsertRecord(false), 0);
    }
    return table;
  }

  // Joins the first columns of the current row, so an int 3 followed by NULL gives "3|<null>".
  // With fold the whole line is lowercased, the "<null>" marker being lowercase already.
  static std::string Render(TnxSqlTableProxy& table, int32_t columns, bool fold) {
    std::string line;
    for (int32_t i = 0; i < columns; ++i) {
      Variant value;
      table.GetField(i).GetValue(nullptr, value);
      line += (i ? "|" : "") + (value.IsNull() ? std::string("<null>") : value.AsString());
    }
    return fold ? Lower(line) : line;
  }
  // Every row in the table's order; KeyColumns limits the columns shown.
  static TRows Rows(TnxSqlTableProxy& table, bool fold, int32_t keyColumns = -1) {
    TRows rows;
    const int32_t shown = keyColumns < 0 ? table.GetFieldCount() : keyColumns;
    // The walk starts at the first row wherever the table stood, and leaves the table past its
    // last row. The order is that of the active index, so callers that compare sets pass the
    // result through Sorted.
    for (bool more = table.First(); more; more = table.Next())
      rows.push_back(Render(table, shown, fold));
    return rows;
  }
  TRows SqliteRows(const std::string& sql, bool fold) {
    TRows rows;
    sqlite3* db = SqliteHandle();
    sqlite3_stmt* statement = nullptr;
    // If the statement doesn't compile, it stays null: the step below then returns an error
    // instead of a row, finalize does nothing, and the caller gets an empty list next to the
    // failure that names the SQL.
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        // SQLite converts integers to text here and returns a null pointer for NULL, which gives
        // the same rendering as Render. The buffer lasts only until the next step, so it is copied
        // into the line at once.
        const auto* text = sqlite3_column_text(statement, i);
        line += (i ? "|" : "") + (text ? std::string(reinterpret_cast<const char*>(text))
                                       : std::string("<null>"));
      }
      rows.push_back(fold ? Lower(line) : line);
    }
    sqlite3_finalize(statement);
    return rows;
  }
  // The columns as SQLite selects them: an empty memo as NULL.
  std::string Select(const std::vector<std::string>& columns, const char* collate) {
    // The list serves both as a select list and as GROUP BY terms. For an int a and a memo note
    // under NOCASE it reads "a, NULLIF(note, '') COLLATE NOCASE". The collation is attached to
    // each expression because that is what DISTINCT and GROUP BY compare by.
    std::string list;
    for (const std::string& c : columns) {
      const std::string& type = Fixture.Types[size_t(FixtureColumn(c))];
      std::string column = type == "memo" ? "NULLIF(" + c + ", '')" : c;
      if (type != "int") column += std::string(" COLLATE ") + collate;
      list += (list.empty() ? "" : ", ") + column;
    }
    return list;
  }
  // Puts rows into byte order so that two results can be compared as multisets: repeated rows
  // still count, their order does not.
  static TRows Sorted(TRows rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  sqlite3* SqliteHandle();

  TProxyWorld World;
  TTsvTable Fixture;
  sqlite3* FDb = nullptr;
};

// The fixture once more in an SQLite database of this test's own, with the
// same table "t" (the shared helper keeps its handle to itself).
sqlite3* nxsqlTableProxyIndexesWorld::SqliteHandle() {
  // The database is built on first use and kept for the rest of the test, so later statements see
  // the same rows. Tests that never call SqliteRows don't pay for it.
  if (FDb) return FDb;
  EXPECT_EQ(sqlite3_open(":memory:", &FDb), SQLITE_OK);
  std::string create = "CREATE TABLE t(";
  for (size_t i = 0; i < Fixture.Names.size(); ++i)
    create += (i ? ", " : "") + Fixture.Names[i] +
              (Fixture.Types[i] == "int" ? " INTEGER" : " TEXT");
  sqlite3_exec(FDb, (create + ")").c_str(), nullptr, nullptr, nullptr);
  for (const TRow& row : Fixture.Rows) {
    std::string insert = "INSERT INTO t VALUES(";
    for (size_t i = 0; i < row.size(); ++i) {
      std::string value = "NULL";
      if (row[i]) {
        // %Q adds the quotes and doubles those inside, so O'Neil becomes 'O''Neil'; the buffer
        // belongs to SQLite's allocator and goes back through sqlite3_free. Numbers are quoted
        // too: the INTEGER affinity of the column turns '7' into 7, so ORDER BY compares them as
        // numbers.
        char* quoted = sqlite3_mprintf("%Q", row[i]->c_str());
        value = quoted;
        sqlite3_free(quoted);
      }
      insert += (i ? ", " : "") + value;
    }
    EXPECT_EQ(sqlite3_exec(FDb, (insert + ")").c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  return FDb;
}

// Single columns and combinations, so that rows equal in one column but not in another occur as
// well. The test of duplicates skips the lists that contain note.
const std::vector<std::vector<std::string>> kProjections = {
    {"a"}, {"b"}, {"name"}, {"note"}, {"a", "name"}, {"name", "note"}, {"b", "name", "note"},
    {"a", "b"},
};

// For each projection and case rule, two distinct copies are taken from one table and the first is
// checked against SELECT DISTINCT. The second call depends on the first having run on the same
// table.
TEST_F(nxsqlTableProxyIndexesWorld, DistinctSelectsWhatSelectDistinctSelects) {
  for (const bool caseSensitive : {true, false}) {
    for (const auto& columns : kProjections) {
      SCOPED_TRACE(::testing::PrintToString(columns) + (caseSensitive ? " BINARY" : " NOCASE"));
      auto table = Project(columns);
      std::unique_ptr<TnxSqlTableProxy> distinct(
          table->CopyDistinct(nullptr, false, 0, true, false, caseSensitive));
      // Without case sensitivity, one of several spellings stands for the group, and the two
      // engines may keep different ones: of "Ann" and "ANN" either may remain. Folding both sides
      // makes the choice invisible.
      const bool fold = !caseSensitive;
      // Sorted already, and standing at its end after a walk: the same rows.
      Rows(*table, false);
      std::unique_ptr<TnxSqlTableProxy> again(
          table->CopyDistinct(nullptr, true, 0, true, false, caseSensitive));
      // Compared without sorting, so the second copy has to match in order and in the spelling
      // kept, not just in content.
      EXPECT_EQ(Rows(*again, false), Rows(*distinct, false));
      // SELECT DISTINCT promises no order, so both sides are sorted before they are compared.
      EXPECT_EQ(Sorted(Rows(*distinct, fold)),
                Sorted(SqliteRows("SELECT DISTINCT " +
                                      Select(columns, caseSensitive ? "BINARY" : "NOCASE") +
                                      " FROM t",
                                  fold)));
    }
  }
}

// Texts the collation finds equal though their bytes differ (a control
// character weighs nothing) make one row wherever their copies fall among
// rows of printable text or NULLs after the sort.
TEST_F(nxsqlTableProxyIndexesWorld, NeighboursOfPrintableAndOtherTextsMeetAsTheCollationSays) {
  // Twelve rows collapse to five. Key 1 has "a" and "a\x01" as one value and "A" as another, the
  // call being case sensitive; key 2 has "b" with "b\x02", and two NULLs that count as one; key 3
  // keeps its own "b", since the first column differs.
  TnxSqlFieldDefList defs;
  defs.AddField("k", nxtInt32);
  defs.AddField("s", nxtNullString, 10);
  std::unique_ptr<TnxSqlTableProxy> table(World.Proxy().CreateTemporaryTable(nullptr, defs));
  const struct {
    int32_t K;
    const char* S;
  } rows[] = {{1, "a"},     {1, "a\x01"},  {1, "a"}, {1, "a\x01"}, {1, "A"},
              {2, "b"},     {2, nullptr}, {1, "a"}, {2, nullptr}, {2, "b\x02"},
              {3, "b"},     {2, "b"}};
  for (const auto& row : rows) {
    table->InitRecordBuffer();
    table->GetField(0).SetValue(Variant(row.K), 0, false);
    table->GetField(1).SetValue(row.S ? Variant(std::string(row.S)) : Variant::Null(), 0, false);
    ASSERT_EQ(table->InsertRecord(false), 0);
  }
  std::unique_ptr<TnxSqlTableProxy> distinct(
      table->CopyDistinct(nullptr, false, 0, false, false, true));
  TRows got = Rows(*distinct, false);
  // Which of the equal texts survives is left open, so "a\x01" is reduced to "a" before the
  // comparison. The test c > 0 spares bytes above 0x7F, which are negative where char is signed.
  for (std::string& row : got)
    row.erase(std::remove_if(row.begin(), row.end(), [](char c) { return c > 0 && c < 0x20; }),
              row.end());
  // The expected rows are written in byte order to match Sorted: "A" comes before "a", and "<"
  // before "b".
  EXPECT_EQ(Sorted(got), (TRows{"1|A", "1|a", "2|<null>", "2|b", "3|b"}));
}

TEST_F(nxsqlTableProxyIndexesWorld, SortedRowsAndRangesFollowOrderByEveryColumn) {
  const std::vector<std::string> columns = {"b", "name", "a", "note"};
  // The index covers b, name and a in the order of the projection, which is why the ORDER BY below
  // lists them in that order and not alphabetically.
  auto table = Project(columns);
  // The memo is outside the key: rows are compared on the three others.
  ASSERT_EQ(table->SortRecords(&TnxSqlTableProxy::BuildIndexOnAllFields, nullptr, false, true),
            0);
  const std::string order = " FROM t ORDER BY b, name COLLATE NOCASE, a";
  // Folded, because names that differ just in case are ties under NOCASE. Rows tied on all three
  // columns then render alike, so their relative order can't make the comparison fail.
  const TRows expected = SqliteRows("SELECT b, name, a" + order, true);
  EXPECT_EQ(Rows(*table, true, 3), expected);
  const int64_t n = int64_t(expected.size());
  // The offsets reach the first row, the last one (n - 1), the end and beyond it. With skip n - 1
  // and count 3 a single row comes back; with skip n or n + 5 none does. SetUp guarantees at least
  // one row, so n - 1 is never negative.
  for (const int64_t skip : {int64_t(0), int64_t(1), n - 1, n, n + 5}) {
    for (const int64_t count : {int64_t(0), int64_t(3), n + 1}) {
      SCOPED_TRACE("skip " + std::to_string(skip) + " count " + std::to_string(count));
      // The count comes before the offset in this call, the reverse of how the loops nest.
      std::unique_ptr<TnxSqlTableProxy> range(table->CopyRowRange(nullptr, count, skip, false, 0));
      EXPECT_EQ(Rows(*range, true, 3),
                SqliteRows("SELECT b, name, a" + order + " LIMIT " + std::to_string(count) +
                               " OFFSET " + std::to_string(skip),
                           true));
    }
  }
}

TEST_F(nxsqlTableProxyIndexesWorld, DuplicateRowsAreThoseGroupByFindsAmongRowsWithoutNull) {
  for (const bool caseSensitive : {true, false}) {
    for (const auto& columns : kProjections) {
      // A memo column makes HasDuplicateRows throw instead of answering, as the next test shows.
      if (std::find(columns.begin(), columns.end(), "note") != columns.end()) continue;
      SCOPED_TRACE(::testing::PrintToString(columns) + (caseSensitive ? " BINARY" : " NOCASE"));
      std::string notNull;
      // For a and name this builds "a IS NOT NULL AND name IS NOT NULL". One NULL in any column
      // takes the row out of the count, as the UNIQUE predicate requires, whereas GROUP BY alone
      // would put NULLs into one group.
      for (const std::string& c : columns) notNull += (notNull.empty() ? "" : " AND ") + c + " IS NOT NULL";
      const std::string groups = Select(columns, caseSensitive ? "BINARY" : "NOCASE");
      const bool expected =
          !SqliteRows("SELECT 1 FROM t WHERE " + notNull + " GROUP BY " + groups +
                          " HAVING count(*) > 1",
                      false)
               .empty();
      // The temporary table lives until the end of this statement, which is long enough for the
      // call on it.
      EXPECT_EQ(Project(columns)->HasDuplicateRows(caseSensitive), expected);
    }
  }
}

TEST_F(nxsqlTableProxyIndexesWorld, RowsWithNullAreNeverDuplicatesAndLargeObjectsAreRefused) {
  TnxSqlFieldDefList defs;
  defs.AddField("A", nxtInt32);
  defs.AddField("B", nxtInt32);
  std::unique_ptr<TnxSqlTableProxy> table(World.Proxy().CreateTemporaryTable(nullptr, defs));
  // Both rows have A = 1 and leave B as InitRecordBuffer set it, that is NULL. They agree in each
  // column, yet the NULL keeps them from being duplicates.
  for (int i = 0; i < 2; ++i) {
    table->InitRecordBuffer();
    table->GetField(0).SetValue(Variant(1), 0, false);
    ASSERT_EQ(table->InsertRecord(false), 0);
  }
  EXPECT_FALSE(table->HasDuplicateRows(true));
  auto memo = Project({"a", "note"});
  try {
    memo->HasDuplicateRows(true);
    ADD_FAILURE() << "no exception";
  } catch (const EnxSqlTableProxyException& e) {
    // The message names the memo alone and not a, so the check picks out the columns that can't be
    // ordered.
    EXPECT_NE(std::string(e.what()).find("Columns of large object type are not allowed in "
                                         "contexts where ordering is required: note."),
              std::string::npos)
        << e.what();
  }
}

TEST_F(nxsqlTableProxyIndexesWorld, CopiesKeepColumnsAndRowsUnderTheirNewNames) {
  auto people = World.Open("People");
  ASSERT_NO_FATAL_FAILURE(LoadFixture(*people, Fixture));
  const std::unique_ptr<TnxSqlFieldDefList> defs = people->GetFieldDefList();
  ASSERT_EQ(defs->GetCount(), 6);
  EXPECT_EQ(defs->GetFieldDef(0).FieldType, nxtWord32);  // autoinc as SQL sees it
  EXPECT_EQ(defs->GetFieldDef(3).Size, 20);
  EXPECT_FALSE(defs->GetFieldDef(1).Required);

  // Two names for a table of more columns: they replace the leading ones, and the third column
  // keeps its own name B.
  const std::string names[] = {"X", "Y"};
  std::unique_ptr<TnxSqlTableProxy> renamed(people->CopyWithColumnNames(names, 0));
  EXPECT_EQ(renamed->GetField(0).GetName(), "X");
  EXPECT_EQ(renamed->GetField(1).GetName(), "Y");
  EXPECT_EQ(renamed->GetField(2).GetName(), "B");
  EXPECT_EQ(Rows(*renamed, false), Rows(*people, false));

  std::unique_ptr<TnxSqlTableProxy> sortTable(renamed->CopyToSortTable(nullptr));
  EXPECT_EQ(sortTable->ActiveIndexName(), "#SORTINDEX");
  TRows byAll = Rows(*sortTable, false);
  // std::stoi stops at the first "|", so the rows are compared by the number in their first
  // column. Comparing the rendered text would put "10" before "9".
  EXPECT_TRUE(std::is_sorted(byAll.begin(), byAll.end(), [](const std::string& a, const std::string& b) {
    return std::stoi(a) < std::stoi(b);  // the first segment: the old Id
  }));
  EXPECT_EQ(Sorted(byAll), Sorted(Rows(*people, false)));
}

TEST_F(nxsqlTableProxyIndexesWorld, SelectIntoMakesATableOfTheSameRowsWithoutConstraints) {
  auto people = World.Open("People");
  ASSERT_NO_FATAL_FAILURE(LoadFixture(*people, Fixture));
  // Read once before any copy is made, so each round is also measured against the rows as they
  // were at the start.
  const TRows source = Rows(*people, false);
  TnxSqlDatabaseProxy& proxy = World.Proxy();
  const std::string names[] = {"Key"};
  for (const std::string name : {"##Temp", "Copy", "#Local"}) {
    SCOPED_TRACE(name);
    // The second round finds the table of the first one already there. The proxy that had it open
    // is released at the end of each round, before the name is used again.
    for (int round = 0; round < 2; ++round) {  // the second replaces the first
      people->CopyToNewTable("", name, true, names, true);
      std::unique_ptr<TnxSqlTableProxy> copy(proxy.OpenTable(nullptr, "", "", true, 1, "", name));
      ASSERT_NE(copy, nullptr);
      EXPECT_EQ(copy->GetField(0).GetName(), "Key");
      EXPECT_EQ(copy->GetField(1).GetName(), "A");
      EXPECT_EQ(Sorted(Rows(*copy, false)), Sorted(source));
      // The dictionary and its descriptor are borrowed from the copy's cursor, so they are used
      // here while copy is still open.
      const TnxDataDictionary* d = copy->GetCursor()->GetDataDictionary();
      const TnxMainIndicesDescriptor* indices = d->IndicesDescriptor();
      if (name[0] == '#') {  // "#" and "##" tables get no index
        EXPECT_TRUE(!indices || indices->IndexCount() == 0);
      } else {
        ASSERT_NE(indices, nullptr);
        ASSERT_EQ(indices->IndexCount(), 1);
        // A plain table ends up with this one index, so none of the indexes of People, such as
        // ByAB, has come along.
        EXPECT_EQ(indices->Index(0).Name(), "Sequential Access Index");
      }
    }
  }
  // Without stripping, the indexes come along.
  people->CopyToNewTable("", "Kept", false, {}, false);
  std::unique_ptr<TnxSqlTableProxy> kept(proxy.OpenTable(nullptr, "", "", true, 1, "", "Kept"));
  ASSERT_NE(kept, nullptr);
  EXPECT_NE(kept->GetCursor()->GetDataDictionary()->IndicesDescriptor()->GetIndexByName("ByAB"),
            nullptr);
  EXPECT_FALSE(kept->First());
  // A name that contains a path is refused with an error code rather than creating a table in
  // another directory.
  for (const char* bad : {"../Evil", "sub/Evil"}) {
    try {
      people->CopyToNewTable("", bad, true, {}, true);
      ADD_FAILURE() << bad;
    } catch (const EnxSqlDatabaseProxyException& e) {
      EXPECT_EQ(e.ErrorCode(), DBIERR_INVALIDTABLENAME) << bad;
    }
  }
}

// The memo is field 0, so column Cn is field n + 1: C0 to C63 are the 64 key segments, and C64 to
// C69 are left out of the key.
TEST_F(nxsqlTableProxyIndexesWorld, ASortTableKeysAtMost64Columns) {
  TnxSqlFieldDefList defs;
  defs.AddField("Memo", nxtBlobMemo);  // not orderable: no segment
  for (int i = 0; i < 70; ++i) defs.AddField("C" + std::to_string(i), nxtInt32);
  std::unique_ptr<TnxSqlTableProxy> table(World.Proxy().CreateTemporaryTable(nullptr, defs));
  // Rows go in with C63 = 3, 2, 1 and C69 = -3, -2, -1, while the columns before C63 are unset and
  // so equal. Only the last segment can bring about the order 1, 2, 3: insertion order and an
  // order by C69 would both give 3, 2, 1.
  for (int row = 3; row > 0; --row) {
    table->InitRecordBuffer();
    table->GetField(64).SetValue(Variant(row), 0, false);   // C63: keyed
    table->GetField(70).SetValue(Variant(-row), 0, false);  // C69: not keyed
    ASSERT_EQ(table->InsertRecord(false), 0);
  }
  std::unique_ptr<TnxSqlTableProxy> sorted(table->CopyToSortTable(nullptr));
  EXPECT_EQ(sorted->GetKeyFieldCount(), 64);
  std::vector<int32_t> keyed;
  for (bool more = sorted->First(); more; more = sorted->Next())
    keyed.push_back(IntOf(*sorted, "C63"));
  EXPECT_EQ(keyed, (std::vector<int32_t>{1, 2, 3}));
}

// --------------------------------------------------- constraint indexes

TnxIndexFieldDef Segment(int32_t field, bool ignoreCase = false) {
  // The field number counts from zero: in People, 0 is Id, 1 is A, 2 is B, 3 is Name and 4 is the
  // memo. Case is respected unless the caller asks otherwise.
  return TnxIndexFieldDef::CreateFromFlags(field, nbTop, 0, ignoreCase, true, 0);
}

TEST_F(nxsqlTableProxyIndexesWorld, ConstraintIndexesRefuseRepeatsNamesInUseAndASecondKey) {
  auto people = World.Open("People");
  ASSERT_NO_FATAL_FAILURE(LoadFixture(*people, Fixture));
  // The baseline for the whole test: a refused index must leave this count unchanged, and dropping
  // the one that was added must restore it.
  const int32_t before = people->GetIndexCount();
  // Names repeat (ignoring case even more so): nothing stays behind.
  const TnxIndexFieldDef name[] = {Segment(3, true)};
  try {
    people->AddConstraintIndex("UName", nxIndexUnique, false, name, "CName");
    ADD_FAILURE() << "no exception";
  } catch (const EnxSqlTableProxyException& e) {
    EXPECT_EQ(e.ErrorCode(), DBIERR_KEYVIOL);
  }
  EXPECT_EQ(people->GetIndexCount(), before);

  EXPECT_FALSE(people->HasPrimaryKey());
  // Without a primary key the name of the sequential index is returned, so a caller can't tell
  // from the name alone and has to ask HasPrimaryKey.
  EXPECT_EQ(people->GetPrimaryKeyIndexName(), "Sequential Access Index");
  const TnxIndexFieldDef key[] = {Segment(2), Segment(1)};
  // The pair (B, A) can serve as a key because ByAB is unique over the same two columns, and
  // reversing them changes the order but not what repeats.
  people->AddConstraintIndex("PK", nxIndexUniqueUnlessNull, true, key, "CKey");
  EXPECT_TRUE(people->HasPrimaryKey());
  EXPECT_EQ(people->GetPrimaryKeyIndexName(), "PK");
  EXPECT_EQ(people->GetIndexCount(), before + 1);
  const TnxIndexFieldDef id[] = {Segment(0)};
  // Id has no repeats, so the only ground for refusal is that the table already has a primary key.
  // The same holds below, where the constraint name CKey is taken by that key although the index
  // name U2 is free.
  EXPECT_THROW(people->AddConstraintIndex("PK2", nxIndexUnique, true, id, "Other"), Exception);
  try {
    people->AddConstraintIndex("U2", nxIndexUnique, false, id, "CKey");
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Constraint name already in use: \"CKey\""),
              std::string::npos);
  }
  // A memo can't be a key segment, whatever its values are.
  const TnxIndexFieldDef memo[] = {Segment(4)};
  EXPECT_THROW(people->AddConstraintIndex("UM", nxIndexUnique, false, memo, "CM"),
               EnxSqlTableProxyException);
  people->DropIndex("PK");
  EXPECT_EQ(people->GetIndexCount(), before);
  // Dropping the same name twice shows that an unknown index is reported and not ignored.
  EXPECT_THROW(people->DropIndex("PK"), EnxSqlTableProxyException);
}

TEST_F(nxsqlTableProxyIndexesWorld, AWideKeyFitsOnlyLargerPages) {
  TnxSqlFieldDefList columns;
  columns.AddField("Wide", nxtNullString, 3000);
  // The page size is 4096 shifted by the code: 4096, 8192, 16384, 32768 and 65536 bytes.
  for (uint8_t code = 0; code <= 4; ++code) {
    SCOPED_TRACE(4096 << code);
    TnxSqlCreateTableArgs args;
    args.TableName = "#W" + std::to_string(code);
    args.BlockSizeIndex = code;
    args.Columns = &columns;
    World.Proxy().CreateTable(args);
    std::unique_ptr<TnxSqlTableProxy> table(
        World.Proxy().OpenTable(nullptr, "", "", true, 1, "", args.TableName));
    const TnxIndexFieldDef wide[] = {Segment(0)};
    // 3000 bytes of key: four to a page need more than 12 KB.
    if (code < 2) {
      try {
        table->AddConstraintIndex("IWide", nxIndexDuplicates, false, wide, "");
        ADD_FAILURE() << "no exception";
      } catch (const EnxSqlProxyException& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to add index. The key definition is too "
                                             "wide to fit in the current table page size"),
                  std::string::npos);
      }
      // The one index left is the table's own, so the refused index has not been half added.
      EXPECT_EQ(table->GetIndexCount(), 1);
    } else {
      table->AddConstraintIndex("IWide", nxIndexDuplicates, false, wide, "");
      EXPECT_EQ(table->GetIndexCount(), 2);
    }
  }
}

// ---------------------------------------------------------- extra indexes

class nxsqlTableProxyExtraIndex : public nxsqlTableProxyIndexesWorld {
protected:
  void SetUp() override {
    // The base goes first because it reads the fixture that LoadFixture then puts into People.
    nxsqlTableProxyIndexesWorld::SetUp();
    People = World.Open("People");
    ASSERT_NO_FATAL_FAILURE(LoadFixture(*People, Fixture));
  }
  void TearDown() override {
    // Released before the base frees the temporary tables, since as a member it would otherwise
    // outlive that call.
    People.reset();
    nxsqlTableProxyIndexesWorld::TearDown();
  }
  // Ids and B of the rows a scan of People visits.
  std::vector<std::pair<int32_t, int32_t>> Scan() {
    std::vector<std::pair<int32_t, int32_t>> rows;
    // The callback takes a plain pointer for its data and the lambda captures nothing, so the
    // result vector is handed over through void*. The scan follows the active index and range;
    // returning true asks for the next row. Each row visited must also have a record reference
    // other than 0.
    People->ScanRecords(&rows, false, false, [](TnxSqlTableProxy& t, void* data) {
      static_cast<std::vector<std::pair<int32_t, int32_t>>*>(data)->emplace_back(
          IntOf(t, "Id"), IntOf(t, "B"));
      EXPECT_NE(t.GetRecordRef(), 0u);
      return true;
    });
    return rows;
  }
  std::unique_ptr<TnxSqlTableProxy> People;
};

TEST_F(nxsqlTableProxyExtraIndex, DeclinesWhatAnIndexServesAndBuildsTheRest) {
  struct TCase {
    std::vector<std::string> Columns;
    bool Built;
  };
  const TCase cases[] = {
      {{"A", "B", "Name", "Id"}, false},  // four columns
      {{"A"}, false},                     // ByAB starts with it
      {{"A", "B", "Name"}, false},        // ByAB starts with the first two
      {{"Name"}, false},                  // ByName
      {{"B"}, true},
      {{"Name", "B"}, true},              // ByName has one segment only
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Columns));
    // The counter advances for declined cases too, so the two indexes that get built are X4 and
    // X5.
    const std::string name = "X" + std::to_string(n++);
    EXPECT_EQ(People->CreateExtraIndex(name, c.Columns), c.Built);
    EXPECT_EQ(People->FindExtraIndex(name) != nullptr, c.Built);
  }
  EXPECT_EQ(People->ExtraIndexCount(), 2);
  EXPECT_EQ(People->GetIndexCount(), 3 + 2);  // sequential, ByAB, ByName
  // The planner sees them after the dictionary's, over this table's columns.
  std::string name;
  // Positions 0 to 2 belong to the dictionary, 3 and 4 to the extra indexes in the order they were
  // created. Position 5 is past the end and gives a placeholder name instead of an error.
  People->GetIndexName(3, name);
  EXPECT_EQ(name, "X4");
  People->GetIndexName(4, name);
  EXPECT_EQ(name, "X5");
  People->GetIndexName(5, name);
  EXPECT_EQ(name, "$$$UnKnOwN$$$");
  uint8_t mode = 0;
  std::string constraint;
  TnxSqlIndexSegmentInfoArray segments;
  int32_t segmentCount = 0;
  // Starts as true so that the false expected below has to come from the call.
  bool filtered = true;
  // The lookup ignores case: "x5" finds X5.
  People->GetIndexInfo("x5", mode, constraint, segments, segmentCount, filtered);
  EXPECT_EQ(mode, nxIndexDuplicates);
  EXPECT_FALSE(filtered);
  ASSERT_EQ(segmentCount, 2);
  EXPECT_EQ(segments[0].FieldNumber, 3);  // Name
  EXPECT_EQ(segments[1].FieldNumber, 2);  // B
  TnxSqlStringArray names;
  // ByAB contains B too, but as its second segment, so it isn't offered; X4 starts with B and is.
  EXPECT_EQ(People->GetIndicesForField(*People->FindField("B"), false, false, false, names), 1);
  EXPECT_EQ(names, (TnxSqlStringArray{"X4"}));
  names.clear();
  People->GetIndicesForField(*People->FindField("Name"), false, false, false, names);
  // The order of the names is part of the check: X5 stands before ByName here, although ByName has
  // the lower index number.
  EXPECT_EQ(names, (TnxSqlStringArray{"X5", "ByName"}));
  // A name is taken whether it belongs to an extra index, even in another case, or to the
  // dictionary. Id alone is served by no index checked above, so the name is what gets refused.
  for (const char* taken : {"x4", "ByAB"}) {
    try {
      People->CreateExtraIndex(taken, std::vector<std::string>{"Id"});
      ADD_FAILURE() << taken;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("already exists on this table"), std::string::npos);
    }
  }
  People->FreeExtraIndices();
  EXPECT_EQ(People->GetIndexCount(), 3);
}

// Through the index, a key's rows come in the order a scan of the table
// gives them, and the whole index in the key's order, equal keys so too:
// with every key a number, and with a NULL among them.
TEST_F(nxsqlTableProxyExtraIndex, EachKeysRowsComeInTheTablesOrder) {
  for (const bool withNull : {false, true}) {
    SCOPED_TRACE(withNull ? "with a NULL" : "numbers only");
    // The second pass changes a row, so the index of the first pass has to go: its keys would be
    // out of date, and the name XB would still be taken. The empty index name then returns the
    // table to its own order.
    People->FreeExtraIndices();
    People->SetActiveIndex("");
    if (withNull) {
      ASSERT_TRUE(People->First());
      ASSERT_TRUE(People->Next());
      People->FindField("B")->SetNull();
      ASSERT_EQ(People->ModifyRecord(), 0);
    }
    // Taken before XB is made active, so it records the table's own order, from which the expected
    // results are derived.
    const std::vector<std::pair<int32_t, int32_t>> table = Scan();
    ASSERT_TRUE(People->CreateExtraIndex("XB", std::vector<std::string>{"B"}));
    People->SetActiveIndex("XB");
    // Values that no row has are welcome here: expected is then empty, and so must be the scan.
    for (int32_t b = 0; b <= 8; ++b) {
      SCOPED_TRACE(b);
      std::vector<std::pair<int32_t, int32_t>> expected;
      for (const auto& row : table)
        if (row.second == b) expected.push_back(row);
      People->FindKey(Variant(b));
      EXPECT_EQ(Scan(), expected);
    }
    // Lifts the single key left by the last FindKey; otherwise the scan below would return that
    // key's rows alone.
    People->ResetRange();
    std::vector<std::pair<int32_t, int32_t>> all = Scan(), expected = table;
    // The sort must be stable: rows with equal B keep the table's order, and that is the property
    // under test.
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& x, const auto& y) { return x.second < y.second; });
    // A NULL B shows up as a negative number in the scan. Where NULLs sort is left open: the test
    // checks that the row is visited once, then removes it from both lists and compares the rest.
    const auto isNull = [](const auto& row) { return row.second < 0; };
    EXPECT_EQ(std::count_if(all.begin(), all.end(), isNull), withNull ? 1 : 0);
    all.erase(std::remove_if(all.begin(), all.end(), isNull), all.end());
    expected.erase(std::remove_if(expected.begin(), expected.end(), isNull), expected.end());
    EXPECT_EQ(all, expected);
  }
}

// Keys far apart, below zero and at the type's ends keep their order and
// each key its rows' order, as small ones do.
TEST_F(nxsqlTableProxyExtraIndex, KeysOfEveryMagnitudeKeepTheirOrder) {
  // 0 and INT32_MIN appear twice to make repeated keys more likely. The list mixes both ends of
  // the type with neighbours such as 2047 and 2048, and is out of order so that the rows don't
  // arrive sorted.
  const int32_t values[] = {INT32_MAX, -70000, 0,    INT32_MIN, 2048, -1,
                            2047,      70000,  1,    0,         INT32_MIN, 4095};
  // The walk below changes B, so it must not run along an index that contains B: a changed row
  // would move within the order being walked.
  People->SetActiveIndex("");
  size_t n = 0;
  ASSERT_TRUE(People->First());
  do {
    // ByAB is unique: a value that row's A already has takes the next one.
    TnxResult code = 0;
    // n advances on each attempt, refused ones included, so the next row continues where this one
    // stopped. Any result other than a key violation ends the loop, and the assertion after it
    // requires that result to be success.
    for (size_t tries = 0; tries < std::size(values); ++tries) {
      People->FindField("B")->SetValue(Variant(values[n++ % std::size(values)]), 0, false);
      if ((code = People->ModifyRecord()) != DBIERR_KEYVIOL) break;
    }
    ASSERT_EQ(code, 0);
  } while (People->Next());
  // n counts attempts; exceeding the length of the list means that each value was tried at least
  // once and the list began to repeat.
  ASSERT_GT(n, std::size(values));
  const std::vector<std::pair<int32_t, int32_t>> table = Scan();
  ASSERT_TRUE(People->CreateExtraIndex("XB", std::vector<std::string>{"B"}));
  People->SetActiveIndex("XB");
  std::vector<std::pair<int32_t, int32_t>> expected = table;
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& x, const auto& y) { return x.second < y.second; });
  EXPECT_EQ(Scan(), expected);
  for (const int32_t b : values) {
    SCOPED_TRACE(b);
    std::vector<std::pair<int32_t, int32_t>> rows;
    for (const auto& row : table)
      if (row.second == b) rows.push_back(row);
    People->FindKey(Variant(b));
    EXPECT_EQ(Scan(), rows);
  }
}

TEST_F(nxsqlTableProxyExtraIndex, ARangeThroughItIsAFilteredScanAndSkipsDeletedRows) {
  ASSERT_TRUE(People->CreateExtraIndex("XB", std::vector<std::string>{"B"}));
  People->SetActiveIndex("XB");
  const Variant low[] = {Variant(2)}, high[] = {Variant(4)};
  // Both ends are included, which is what BETWEEN means in the statement it is checked against.
  People->SetRange(low, high, 1, 1, true, true, 0);
  std::vector<std::pair<int32_t, int32_t>> rows = Scan();
  std::vector<int32_t> ids;
  for (const auto& [id, b] : rows) ids.push_back(id);
  // The order by B is checked on the rows as scanned, before their ids are sorted for the
  // comparison with SQLite.
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(),
                             [](const auto& x, const auto& y) { return x.second < y.second; }));
  TSqliteTable sqlite(Fixture);
  std::vector<int32_t> expected = sqlite.Ids("SELECT id FROM t WHERE b BETWEEN 2 AND 4");
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, expected);

  // Another session deletes a row of the range: the scan passes over it.
  TnxServerDatabase* other = World.Database();
  auto theirs = World.Open("People", 1, other);
  // First has already placed the cursor on a row, so the loop starts with more = true and looks at
  // that row before moving on. B = 3 lies inside the range 2 to 4, so the deleted row is one that
  // the earlier scan returned.
  ASSERT_TRUE(theirs->First());
  int32_t gone = -1;
  for (bool more = true; more; more = theirs->Next())
    if (IntOf(*theirs, "B") == 3) {
      gone = IntOf(*theirs, "Id");
      ASSERT_EQ(theirs->DeleteRecord(), 0);
      break;
    }
  ASSERT_NE(gone, -1);
  theirs.reset();
  // The same index and range are scanned again without a rebuild, so the index still has an entry
  // for the deleted row and the scan itself has to skip it.
  rows = Scan();
  EXPECT_EQ(rows.size(), expected.size() - 1);
  for (const auto& [id, b] : rows) EXPECT_NE(id, gone);

  // Back on a dictionary index, the base cursor serves again.
  People->ResetRange();
  People->SetActiveIndex("ByAB");
  EXPECT_EQ(People->ActiveExtraIndex(), nullptr);
  EXPECT_EQ(Scan().size(), Fixture.Rows.size() - 1);
}

// A key found by FindKey (or a range of one key) answers as the extra
// table's own range of that key does, forwards and backwards, over leaves
// of equal keys, for whole numbers of each width and sign, and with NULLs
// among them; a range or a reset set afterwards takes over, a value that
// fails to convert leaves the key before it in force, and a row deleted
// since the build is passed over.
TEST_F(nxsqlTableProxyExtraIndex, FindKeyAnswersAsTheKeysRangeDoes) {
  // 3000 rows over 500 keys give six rows per key when there are no NULLs.
  constexpr int32_t kRows = 3000, kKeys = 500;
  struct TCase {
    TnxFieldType Type;
    bool WithNulls;
  };
  for (const TCase c : {TCase{nxtInt32, false}, TCase{nxtInt64, false},
                        TCase{nxtWord16, false}, TCase{nxtInt32, true}}) {
    SCOPED_TRACE(::testing::Message() << int(c.Type) << (c.WithNulls ? " with NULLs" : ""));
    // True for rows 500, 1497 and 2494. They would have had the keys 0, 243 and 486, so in that
    // case key 0 has five rows instead of six.
    const auto isNull = [&](int32_t i) { return c.WithNulls && i % 997 == 500; };
    const auto keyOf = [&](int32_t i) {
      // 7919 shares no factor with 500, so any 500 consecutive rows take each key once, in
      // scattered order: row 0 has key 0, row 1 key 419. The largest product, 2999 * 7919, fits in
      // 32 bits. The -1 stands for NULL and is never stored.
      return isNull(i) ? -1 : int32_t((uint32_t(i) * 7919u) % kKeys);
    };
    TnxSqlFieldDefList defs;
    defs.AddField("Id", nxtInt32);
    defs.AddField("K", c.Type);
    std::unique_ptr<TnxSqlTableProxy> table(World.Proxy().CreateTemporaryTable(nullptr, defs));
    for (int32_t i = 0; i < kRows; ++i) {
      table->InitRecordBuffer();
      table->GetField(0).SetValue(Variant(i), 0, false);
      table->GetField(1).SetValue(isNull(i) ? Variant::Null() : Variant(keyOf(i)), 0, false);
      ASSERT_EQ(table->InsertRecord(false), 0);
    }
    const auto ids = [&](bool backward, size_t stopAfter = SIZE_MAX) {
      struct TSeen {
        std::vector<int32_t> Ids;
        size_t StopAfter;
      } seen{{}, stopAfter};
      // The row limit travels with the result through the one data pointer. The callback returns
      // false once enough rows are in, which ends the scan; with SIZE_MAX that doesn't happen.
      table->ScanRecords(&seen, backward, false, [](TnxSqlTableProxy& t, void* data) {
        auto& s = *static_cast<TSeen*>(data);
        s.Ids.push_back(IntOf(t, "Id"));
        EXPECT_NE(t.GetRecordRef(), 0u);
        return s.Ids.size() < s.StopAfter;
      });
      return seen.Ids;
    };
    // Computes the answer from the key formula without touching the table. Ids rise in the order
    // of insertion, so the list is also in the order the index must give. For k = -1 it lists the
    // NULL rows.
    const auto withKey = [&](int32_t k) {
      std::vector<int32_t> rows;
      for (int32_t i = 0; i < kRows; ++i)
        if (keyOf(i) == k) rows.push_back(i);
      return rows;
    };
    const auto reversed = [](std::vector<int32_t> v) {
      std::reverse(v.begin(), v.end());
      return v;
    };
    ASSERT_TRUE(table->CreateExtraIndex("XK", std::vector<std::string>{"K"}));
    table->SetActiveIndex("XK");
    // The first and last keys, two between them, and 500, which no row has and whose scans must be
    // empty.
    for (const int32_t k : {0, 1, 137, kKeys - 1, kKeys}) {
      SCOPED_TRACE(k);
      const std::vector<int32_t> expected = withKey(k);
      // From the key to the next one left out: the extra table's range.
      const Variant from[] = {Variant(k)}, to[] = {Variant(k + 1)};
      // The upper end is excluded, so for k = 137 this is 137 up to but not including 138. It
      // selects the same rows as FindKey by another route, and both directions are kept as the
      // yardstick.
      table->SetRange(from, to, 1, 1, true, false, 0);
      const std::vector<int32_t> forwards = ids(false), backwards = ids(true);
      EXPECT_EQ(forwards, expected);
      EXPECT_EQ(backwards, reversed(expected));
      table->FindKey(Variant(k));
      EXPECT_EQ(ids(false), forwards);
      EXPECT_EQ(ids(true), backwards);
      if (!expected.empty()) {
        // Stopping after one row must give the first row of the key, not just any of them.
        EXPECT_EQ(ids(false, 1), std::vector<int32_t>{expected[0]});
      }
      // The same number as a 64-bit value: the two ends differ in type but still describe one key.
      const Variant same[] = {Variant(int64_t(k))};
      table->SetRange(from, same, 1, 1, true, true, 0);
      EXPECT_EQ(ids(false), forwards);
      EXPECT_EQ(ids(true), backwards);
    }
    table->FindKey(Variant(int64_t(137)));
    EXPECT_EQ(ids(false), withKey(137));
    // NULL can be searched for like a value: three rows in the case with NULLs, none in the
    // others.
    table->FindKey(Variant::Null());
    EXPECT_EQ(ids(false), withKey(-1));

    const std::vector<int32_t> fives = withKey(5);
    ASSERT_FALSE(fives.empty());
    table->FindKey(Variant(5));
    // The text can't become a number, so the call throws; the scan after it must still answer for
    // key 5, not for the whole table or for nothing.
    EXPECT_ANY_THROW(table->FindKey(Variant(std::string("five"))));
    EXPECT_EQ(ids(false), fives);
    const Variant low[] = {Variant(2)}, high[] = {Variant(4)};
    table->SetRange(low, high, 1, 1, true, true, 0);
    EXPECT_EQ(ids(false).size(), withKey(2).size() + withKey(3).size() + withKey(4).size());
    table->FindKey(Variant(5));
    // Here the lower end converts and the upper one fails, so a range that is valid in part must
    // not replace the key already set.
    EXPECT_ANY_THROW(table->SetRange(low, std::vector<Variant>{Variant(std::string("four"))}, 1, 1,
                                     true, true, 0));
    EXPECT_EQ(ids(false), fives);
    table->ResetRange();
    EXPECT_EQ(ids(false).size(), size_t(kRows));

    // The first row of key 5 goes; the index, built before, still has it.
    table->SetActiveIndex("");
    ASSERT_TRUE(table->First());
    while (IntOf(*table, "Id") != fives[0]) ASSERT_TRUE(table->Next());
    ASSERT_EQ(table->DeleteRecord(), 0);
    table->SetActiveIndex("XK");
    table->FindKey(Variant(5));
    // Key 5 loses no row to NULL in any of the cases, so five of its six rows remain, in unchanged
    // order.
    EXPECT_EQ(ids(false), std::vector<int32_t>(fives.begin() + 1, fives.end()));
    table.reset();
  }
}

}  // namespace
}  // namespace nx::test
