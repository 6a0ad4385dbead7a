// Views through the engine: CREATE VIEW stores, SELECT reads the view's
// rows afresh each run, DROP VIEW and its refusals, nesting bounded, the
// grammar's definition text and the stored forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SqlStoredObjectSupport.h"
#include "nxllWideString.h"
#include "nxsqlBlock.h"
#include "nxsqlContext.h"
#include "nxsqlNesting.h"
#include "nxsqlNodeStream.h"
#include "nxsqlPSMDictionary.h"
#include "nxsqlParser.h"
#include "nxsqlTableExp.h"
#include "nxsqlViews.h"

namespace nx::test {
namespace {

using TViewRows = std::vector<std::string>;

std::u16string ViewWide(const std::string& text) { return nxStringToWideString(text, 0); }
std::string ViewWideText(std::u16string_view text) {
  return nxWideStringToString(std::u16string(text), 0);
}

// Gives each test its own two tables and the helpers for reading logs and changing rows through a
// cursor. Expected rows throughout the tests are derived from the data inserted in the
// constructor.
class nxsqlViewsRun : public TSqlStoredObjectWorld {
protected:
  nxsqlViewsRun() {
    Ran(u"CREATE TABLE t (i INT, g INT, s VARCHAR(10))");
    // The groups are uneven on purpose: g = 10 occurs twice, and g = 30 has no partner in names,
    // so an inner join loses the row 'd'.
    Ran(u"INSERT INTO t VALUES (1, 10, 'a'), (2, 10, 'b'), (3, 20, 'c'), (4, 30, 'd')");
    Ran(u"CREATE TABLE names (g INT, title VARCHAR(10))");
    Ran(u"INSERT INTO names VALUES (10, 'ten'), (20, 'twenty')");
  }
  bool ViewStored(const std::string& name) { return Stored(TnxSqlPSMKind::View, name); }
  // The script run once with logging and verbose output on: its rows
  // and its log.
  struct TLoggedRun {
    // Rows stays empty when the script returns no cursor.
    TViewRows Rows;
    std::vector<std::string> Log;
    // The last line holding Text; past the end when none does.
    size_t Find(std::string_view text) const {
      // Searches from the end, so when nested views log the same line more than once, the
      // outermost query's late one is found. The count runs down to 0 without an unsigned index
      // wrapping.
      for (size_t i = Log.size(); i-- > 0;)
        if (Log[i].find(text) != std::string::npos) return i;
      return Log.size();
    }
  };
  // Runs the block directly instead of through a statement, because only the block gives access to
  // its log lines.
  TLoggedRun LoggedRun(std::u16string_view text) {
    // Declared before the script, so the tokens are destroyed after it.
    std::unique_ptr<TTokenList> tokens;
    std::unique_ptr<TnxSqlBlock> script = nxSqlParseScript(text, tokens);
    // Both switches are set before Bind, so that binding is covered by the log as well as
    // execution.
    script->SetLogging(true);
    script->SetVerbose(true);
    script->Bind(&Proxy(), nullptr);
    TnxSqlContext context(nullptr, Now());
    bool live = false;
    TnxAbstractCursor* cursor = nullptr;
    int32_t read = 0, affected = 0;
    EXPECT_EQ(script->Execute(&context, live, cursor, affected, read), 0);
    TLoggedRun run;
    if (cursor) run.Rows = Rows(*cursor);
    // The rows have been copied out by now; the cursor is the caller's to free.
    nxFreeServerObject(cursor);
    run.Log = script->LogLines();
    return run;
  }
  std::vector<std::string> VerboseLog(std::u16string_view text) { return LoggedRun(text).Log; }
  // The first row of the cursor read with a write lock.
  static void LockFirst(TnxAbstractCursor& cursor, std::vector<uint8_t>& record) {
    record.assign(size_t(cursor.GetDataDictionary()->FieldsDescriptor().GetRecordLength()), 0);
    ASSERT_EQ(cursor.SetToBegin(), 0);
    // The write lock is taken with the read, as the caller goes on to modify this record.
    ASSERT_EQ(cursor.RecordGetNext(nxltWriteLock, record.data()), 0);
  }
  // Changes the record buffer only; nothing reaches the cursor until the record is modified or
  // inserted.
  static void SetField(TnxAbstractCursor& cursor, std::vector<uint8_t>& record, int32_t index,
                       const Variant& value) {
    TnxFieldsDescriptor& fields = cursor.GetDataDictionary()->FieldsDescriptor();
    fields.Field(index).SetValueToBuffer(record.data() + fields.Field(index).fdOffset(), value);
    // The null mark is kept apart from the value, so it has to be cleared or the field would still
    // read as NULL.
    fields.SetFieldNull(index, record.data(), false);
  }
};

// Goes through the kinds of query a view may hold, then the places a view may stand in, and
// compares with what the underlying query would give.
TEST_F(nxsqlViewsRun, SelectThroughAViewGivesTheQueryRows) {
  Ran(u"CREATE VIEW big AS SELECT i, s FROM t WHERE i > 1");
  Ran(u"CREATE VIEW joined AS SELECT t.s, n.title FROM t JOIN names n ON t.g = n.g");
  Ran(u"CREATE VIEW grouped AS SELECT g, COUNT(*) AS c FROM t GROUP BY g");
  Ran(u"CREATE VIEW renamed (x, y) AS SELECT i, s FROM t WHERE i < 3");
  EXPECT_EQ(Query(u"SELECT * FROM big ORDER BY i"), (TViewRows{"2|b", "3|c", "4|d"}));
  // Row 'd' has g = 30, which names does not know, so three rows remain.
  EXPECT_EQ(Query(u"SELECT * FROM joined ORDER BY s"),
            (TViewRows{"a|ten", "b|ten", "c|twenty"}));
  EXPECT_EQ(Query(u"SELECT g, c FROM grouped ORDER BY g"), (TViewRows{"10|2", "20|1", "30|1"}));
  // The outer query sees only the names from the view's column list; x stands for i.
  EXPECT_EQ(Query(u"SELECT y FROM renamed WHERE x = 2"), (TViewRows{"b"}));
  // A view inside a join, under an alias, and a view of a view.
  EXPECT_EQ(Query(u"SELECT b.s, n.title FROM big b JOIN names n ON b.i * 10 = n.g ORDER BY 1"),
            (TViewRows{"b|twenty"}));
  Ran(u"CREATE VIEW bigger AS SELECT s FROM big WHERE i > 2");
  EXPECT_EQ(Query(u"SELECT * FROM bigger ORDER BY s"), (TViewRows{"c", "d"}));
  // Inside a sub-query and a set operation.
  EXPECT_EQ(Query(u"SELECT s FROM t WHERE i NOT IN (SELECT i FROM big)"), (TViewRows{"a"}));
  EXPECT_EQ(Query(u"SELECT s FROM bigger UNION SELECT title FROM names ORDER BY 1"),
            (TViewRows{"c", "d", "ten", "twenty"}));
}

TEST_F(nxsqlViewsRun, NamesTheQueryCannotResolveGoToTheCallingScript) {
  // Creation succeeds although limit is no column of t, because the name is looked up only when
  // the view is read.
  Ran(u"CREATE VIEW above AS SELECT i FROM t WHERE i > limit");
  // The variable of the calling script is visible inside the view's query: with limit = 2 the rows
  // 3 and 4 pass.
  EXPECT_EQ(Query(u"DECLARE limit INT; SET limit = 2; SELECT * FROM above ORDER BY i"),
            (TViewRows{"3", "4"}));
  ExpectRefused(u"SELECT * FROM above", "limit");
}

TEST_F(nxsqlViewsRun, AViewIsReadOnlyAndServesTheScriptThatMadeIt) {
  // The view is created and read in one script, so the second statement has to find what the first
  // has just stored.
  EXPECT_EQ(Query(u"CREATE VIEW big AS SELECT i FROM t WHERE i > 3; SELECT * FROM big"),
            (TViewRows{"4"}));
  Refused(u"UPDATE big SET i = 0", "");
  Refused(u"DELETE FROM big", "");
  Refused(u"INSERT INTO big VALUES (5)", "Unable to open table");
  // The refused statements must not have reached the table under the view: all four rows are still
  // there.
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM t"), (TViewRows{"4"}));
}

// A prepared query must not keep the view's rows from its first run. The callback changes t
// between runs: first it adds 9, then it removes 3, so the answers go from 3, 4 to 3, 4, 9 and
// then to 4, 9.
TEST_F(nxsqlViewsRun, EachRunOfAPreparedQueryReadsTheViewAgain) {
  Ran(u"CREATE VIEW big AS SELECT i FROM t WHERE i > 2");
  const auto answers = RunPreparedTimes(u"SELECT * FROM big", 3, [&](int run) {
    Ran(run == 1 ? u"INSERT INTO t VALUES (9, 0, 'z')" : u"DELETE FROM t WHERE i = 3");
  });
  EXPECT_EQ(answers, (std::vector<TViewRows>{{"3", "4"}, {"3", "4", "9"}, {"4", "9"}}));
}

TEST_F(nxsqlViewsRun, ColumnCountMismatchFailsWhenOpened) {
  // One column name for a query of two columns is accepted and stored; the counts are compared
  // only when the view is opened.
  Ran(u"CREATE VIEW narrow (x) AS SELECT i, s FROM t");
  EXPECT_TRUE(ViewStored("narrow"));
  ExpectRefused(u"SELECT * FROM narrow",
                "Mismatch between the number of column in the view definition and in the "
                "source table expression");
}

TEST_F(nxsqlViewsRun, CreateViewRefusals) {
  // Needed for the last case below, where creating V has to collide with v: view names do not
  // depend on case.
  Ran(u"CREATE VIEW v AS SELECT * FROM t");
  // Temporary tables are refused wherever they stand: directly, in a join, in a derived table and
  // in the second half of a union. The other cases are a parameter in the query and a name already
  // taken by a table or a view.
  const struct {
    const char16_t* Text;
    const char* Message;
  } cases[] = {
      {u"CREATE VIEW w AS SELECT * FROM #tmp", "Views on temporary tables are not supported"},
      {u"CREATE VIEW w AS SELECT * FROM ##tmp", "Views on temporary tables are not supported"},
      {u"CREATE VIEW w AS SELECT * FROM t JOIN #tmp x ON t.i = x.i",
       "Views on temporary tables are not supported"},
      {u"CREATE VIEW w AS SELECT * FROM (SELECT * FROM ##tmp) d",
       "Views on temporary tables are not supported"},
      {u"CREATE VIEW w AS SELECT i FROM t UNION SELECT i FROM #tmp",
       "Views on temporary tables are not supported"},
      {u"CREATE VIEW w AS SELECT * FROM t WHERE i = ?", "View definition can not have parameters."},
      {u"CREATE VIEW t AS SELECT * FROM names",
       "Error at line 1, pos 13: A table named \"t\" already exists in this database"},
      {u"CREATE VIEW V AS SELECT * FROM names", "Error in ViewAddBegin: View already exists: V"},
  };
  for (const auto& c : cases) Refused(c.Text, c.Message);
  // The refusals must leave nothing in the dictionary under the name they tried.
  EXPECT_FALSE(ViewStored("w"));
  // A virtual system table is no temporary table.
  Ran(u"CREATE VIEW tables AS SELECT * FROM #TABLES");
  EXPECT_TRUE(ViewStored("tables"));
  // Only a nonempty result is asked for, since the number of system rows is no concern of this
  // test.
  EXPECT_NE(Query(u"SELECT * FROM tables").size(), 0u);
}

TEST_F(nxsqlViewsRun, AViewThatFailsToSaveStoresNothing) {
  // A name that resolves to nothing, and a tree whose writing fails after
  // its first nodes are written.
  Refused(u"CREATE VIEW sorted AS SELECT s FROM t ORDER BY s COLLATE 'nosuch'",
          "Invalid collation name:nosuch");
  // Here the bad collation sits after COUNT(*) and the grouping column, so part of the tree has
  // been written when the error comes.
  Refused(u"CREATE VIEW sorted AS SELECT g, COUNT(*) FROM t GROUP BY g COLLATE 'nosuch'",
          "Invalid collation name:nosuch");
  Refused(u"CREATE VIEW sorted AS SELECT s FROM t ORDER BY 1",
          "An ORDER BY column position cannot be stored");
  // A half-written definition would show up here as a stored view.
  EXPECT_FALSE(ViewStored("sorted"));
  // The name stays free.
  Ran(u"CREATE VIEW sorted AS SELECT s FROM t");
  EXPECT_TRUE(ViewStored("sorted"));
}

TEST_F(nxsqlViewsRun, DropView) {
  // Builds the chain t, base, upper, in which a thing can be dropped only after whatever reads it
  // is gone.
  Ran(u"CREATE VIEW base AS SELECT * FROM t");
  Ran(u"CREATE VIEW upper AS SELECT i FROM base");
  Refused(u"DROP VIEW base",
          "The view \"base\" cannot be dropped. It is referred to from the view \"upper\"");
  // Tables are protected in the same way as views: base still reads t.
  Refused(u"DROP TABLE t",
          "The table \"t\" cannot be dropped. It is referred to from the view \"base\"");
  Refused(u"DROP VIEW nosuch", "Unknown view:\"nosuch\"");
  Ran(u"DROP VIEW IF EXISTS nosuch");
  Ran(u"DROP VIEW upper RESTRICT");
  // The name is found regardless of case, and the drop works now that upper is gone.
  Ran(u"DROP VIEW BASE");
  EXPECT_FALSE(ViewStored("upper"));
  EXPECT_FALSE(ViewStored("base"));
  ExpectRefused(u"SELECT * FROM base", "Unable to open table");
  // With no view left on it, the table can be dropped too, so dropping base also removed its hold
  // on t.
  Ran(u"DROP TABLE t");
}

// Three kinds of routine read the same view: a procedure, a scalar function and a table function.
// The refusal names one holder at a time.
TEST_F(nxsqlViewsRun, DropViewIsRefusedWhileARoutineReadsIt) {
  Ran(u"CREATE VIEW base AS SELECT * FROM t");
  Ran(u"CREATE PROCEDURE copyBase(a INT) MODIFIES SQL DATA BEGIN "
      u"INSERT INTO names (g) SELECT i FROM base WHERE i = a; END");
  Ran(u"CREATE FUNCTION countBase() RETURNS INT READS SQL DATA "
      u"RETURN 0 + (SELECT COUNT(*) FROM base)");
  Ran(u"CREATE FUNCTION rowsOfBase() RETURNS TABLE READS SQL DATA RETURN SELECT i FROM base");
  // Functions are asked before procedures; each holds the view until it goes.
  const struct {
    const char16_t* Drop;
    const char* Holder;
  } holders[] = {{u"DROP FUNCTION countBase", "user-defined function \"countBase\""},
                 {u"DROP FUNCTION rowsOfBase", "user-defined function \"rowsOfBase\""},
                 {u"DROP PROCEDURE copyBase", "stored procedure \"copyBase\""}};
  for (const auto& h : holders) {
    // The plain form refuses just as the one with RESTRICT does; neither takes the routines along.
    for (const char16_t* drop : {u"DROP VIEW base RESTRICT", u"DROP VIEW base"})
      Refused(drop, std::string("The view \"base\" cannot be dropped. It is referred to from "
                                "the ") + h.Holder);
    // A refused drop must not have removed the view before finding the holder.
    EXPECT_TRUE(ViewStored("base"));
    Ran(h.Drop);
  }
  Ran(u"DROP VIEW base RESTRICT");
  EXPECT_FALSE(ViewStored("base"));
}

TEST_F(nxsqlViewsRun, AViewReadingItselfFailsWithTheNestingError) {
  // Creation does not open the query, so a view may name itself, or one that does not exist yet,
  // as ping does with pong.
  Ran(u"CREATE VIEW self AS SELECT * FROM self");
  Ran(u"CREATE VIEW ping AS SELECT * FROM pong");
  Ran(u"CREATE VIEW pong AS SELECT * FROM ping");
  const std::string message = "Routine calls and views nested more than 64 levels deep";
  ExpectRefused(u"SELECT * FROM self", message);
  ExpectRefused(u"SELECT * FROM ping", message);
  // The failure happens deep inside nested opens. The depth must be back at 0 afterwards, or later
  // queries would start with part of the limit already used.
  EXPECT_EQ(nxSqlRoutineNestingDepth(), 0);
  // The connection goes on; a view on itself may still be dropped.
  EXPECT_EQ(Query(u"SELECT i FROM t WHERE i = 1"), (TViewRows{"1"}));
  // A view's reference to itself does not count as another object holding it.
  Ran(u"DROP VIEW self");
}

TEST_F(nxsqlViewsRun, SixtyFourNestedViewsOpenAndOneMoreFails) {
  Ran(u"CREATE VIEW v1 AS SELECT i FROM t WHERE i = 4");
  // Makes v2 to v65, each reading the one before, so opening v with number k nests k views. v64
  // just fits the limit of 64 and v65 passes it.
  for (int k = 2; k <= nxSqlMaxRoutineNesting + 1; ++k)
    Ran(ViewWide("CREATE VIEW v" + std::to_string(k) + " AS SELECT * FROM v" +
                 std::to_string(k - 1)));
  EXPECT_EQ(Query(ViewWide("SELECT * FROM v" + std::to_string(nxSqlMaxRoutineNesting))),
            (TViewRows{"4"}));
  ExpectRefused(ViewWide("SELECT * FROM v" + std::to_string(nxSqlMaxRoutineNesting + 1)),
                "nested more than 64 levels deep");
}

// A query that would only copy its lone view or derived table whole reads
// that table's rows instead; anything more and the rows are copied.
TEST_F(nxsqlViewsRun, AQueryThatOnlyCopiesItsLoneViewReadsTheViewsRows) {
  // A row with NULLs, so that handing rows on is checked for null marks as well as for values.
  Ran(u"INSERT INTO t VALUES (5, NULL, NULL)");
  // The views differ in how their rows come about: filter, order, DISTINCT, TOP, grouping, a view
  // of a view, a column list and a cast. None of this matters for handing on; only the outer query
  // decides.
  Ran(u"CREATE VIEW big AS SELECT i, s FROM t WHERE i > 1");
  Ran(u"CREATE VIEW down AS SELECT i, s FROM t ORDER BY i DESC");
  Ran(u"CREATE VIEW tens AS SELECT DISTINCT g FROM t");
  Ran(u"CREATE VIEW top2 AS SELECT TOP 2 i FROM t ORDER BY i DESC");
  Ran(u"CREATE VIEW grouped AS SELECT g, COUNT(*) AS c FROM t GROUP BY g");
  Ran(u"CREATE VIEW bigger AS SELECT * FROM big WHERE i > 2");
  Ran(u"CREATE VIEW renamed (x, y) AS SELECT i, s FROM t WHERE i < 3");
  Ran(u"CREATE VIEW wide AS SELECT i, CAST(s AS NVARCHAR(5)) AS w FROM t");
  // HandedOn says whether the outer query may take the rows as they are. SELECT i, s from big
  // qualifies because it names the same columns in the same order; s, i does not, nor does an
  // alias, a condition, an ORDER BY, TOP or DISTINCT in the outer query.
  const struct {
    const char16_t* Text;
    bool HandedOn;
    TViewRows Rows;
  } cases[] = {
      {u"SELECT * FROM big", true, {"2|b", "3|c", "4|d", "5|NULL"}},
      {u"SELECT i, s FROM big", true, {"2|b", "3|c", "4|d", "5|NULL"}},
      {u"SELECT * FROM down", true, {"5|NULL", "4|d", "3|c", "2|b", "1|a"}},
      {u"SELECT * FROM tens", true, {"NULL", "10", "20", "30"}},
      {u"SELECT * FROM top2", true, {"5", "4"}},
      {u"SELECT * FROM grouped", true, {"NULL|1", "10|2", "20|1", "30|1"}},
      {u"SELECT * FROM bigger", true, {"3|c", "4|d", "5|NULL"}},
      {u"SELECT * FROM renamed", true, {"1|a", "2|b"}},
      {u"SELECT * FROM wide", true, {"1|a", "2|b", "3|c", "4|d", "5|NULL"}},
      {u"SELECT * FROM (SELECT i, s FROM t WHERE i > 3) d", true, {"4|d", "5|NULL"}},
      {u"SELECT d.* FROM (SELECT s FROM t WHERE i < 3) AS d", true, {"a", "b"}},
      // Other columns, other names, a condition, an order, fewer rows.
      {u"SELECT s, i FROM big", false, {"b|2", "c|3", "d|4", "NULL|5"}},
      {u"SELECT i FROM big", false, {"2", "3", "4", "5"}},
      {u"SELECT i AS n, s FROM big", false, {"2|b", "3|c", "4|d", "5|NULL"}},
      {u"SELECT i, s, i FROM big", false, {"2|b|2", "3|c|3", "4|d|4", "5|NULL|5"}},
      {u"SELECT * FROM big WHERE i < 4", false, {"2|b", "3|c"}},
      {u"SELECT * FROM big ORDER BY i DESC", false, {"5|NULL", "4|d", "3|c", "2|b"}},
      {u"SELECT TOP 1 * FROM big", false, {"2|b"}},
      {u"SELECT DISTINCT * FROM bigger", false, {"3|c", "4|d", "5|NULL"}},
      {u"SELECT COUNT(*) FROM big", false, {"4"}},
      {u"SELECT * FROM (SELECT i FROM t WHERE i < 3 UNION SELECT g FROM names) d", false,
       {"1", "2", "10", "20"}},
      {u"SELECT * FROM big, names WHERE big.i * 10 = names.g", false, {"2|b|20|twenty"}},
      {u"SELECT * FROM t WHERE i < 3", false, {"1|10|a", "2|10|b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ViewWideText(c.Text));
    // The rows are checked without logging first and with logging below, so that the trace has no
    // influence on the result.
    EXPECT_EQ(Query(c.Text), c.Rows);
    const TLoggedRun run = LoggedRun(c.Text);
    EXPECT_EQ(run.Rows, c.Rows);
    // This log line is the only outward sign of the shortcut, as the rows are the same either way.
    // Changing its wording breaks the check for all cases.
    const size_t line = run.Find("Rows of the lone result read as they stand");
    EXPECT_EQ(line < run.Log.size(), c.HandedOn);
    // The row build's trace stands around it as it would for the copy.
    if (c.HandedOn && line < run.Log.size()) {
      EXPECT_LT(run.Find("Participating tables:"), line);
      // Stops before the index below could run past the end of the log.
      ASSERT_LT(line + 1, run.Log.size());
      EXPECT_NE(run.Log[line + 1].find("Rows written: " + std::to_string(c.Rows.size())),
                std::string::npos);
    }
  }
  // The rows read are the view's, as the copy's scan counts them.
  EXPECT_EQ(RunCounted(u"SELECT * FROM big").Read, RunCounted(u"SELECT * FROM big WHERE i > 0").Read);
}

// The reader of a view's rows may change them: the change stays in its
// own rows, while the next run reads the view again from its tables.
TEST_F(nxsqlViewsRun, AReaderChangesOnlyItsOwnRowsOfAView) {
  Ran(u"CREATE VIEW big AS SELECT i, s FROM t WHERE i > 2");
  // The view and the derived table with the same query have to behave alike.
  for (const char16_t* text :
       {u"SELECT * FROM big", u"SELECT * FROM (SELECT i, s FROM t WHERE i > 2) d"}) {
    SCOPED_TRACE(ViewWideText(text));
    // Removes the row 9 that the previous pass added, so both passes start from rows 3 and 4.
    Ran(u"DELETE FROM t WHERE i > 4");
    std::unique_ptr<TTokenList> tokens;
    std::unique_ptr<TnxSqlBlock> script = nxSqlParseScript(text, tokens);
    script->Bind(&Proxy(), nullptr);
    // Each run in a context of its own, as each execution of a statement.
    const auto run = [&script] {
      TnxSqlContext context(nullptr, Now());
      bool live = false;
      TnxAbstractCursor* cursor = nullptr;
      int32_t read = 0, affected = 0;
      EXPECT_EQ(script->Execute(&context, live, cursor, affected, read), 0);
      return cursor;
    };
    TnxAbstractCursor* first = run();
    ASSERT_NE(first, nullptr);
    std::vector<uint8_t> record;
    ASSERT_NO_FATAL_FAILURE(LockFirst(*first, record));
    // Turns 3|c into 3|x in the buffer; the modify on the next line writes it to the reader's
    // rows.
    SetField(*first, record, 1, Variant(std::string("x")));
    ASSERT_EQ(first->RecordModify(record.data(), true), 0);
    // The same buffer is reused for a new row, so both fields are set again before the insert.
    SetField(*first, record, 0, Variant(7));
    SetField(*first, record, 1, Variant(std::string("new")));
    ASSERT_EQ(first->RecordInsert(nxltNoLock, record.data()), 0);
    EXPECT_EQ(Rows(*first), (TViewRows{"3|x", "4|d", "7|new"}));
    // The table changes between the runs; the first reader keeps its rows.
    Ran(u"INSERT INTO t VALUES (9, 0, 'z')");
    TnxAbstractCursor* second = run();
    ASSERT_NE(second, nullptr);
    // The second run sees the 9 added to t, but neither the x nor the row 7, which belong to the
    // first reader.
    EXPECT_EQ(Rows(*second), (TViewRows{"3|c", "4|d", "9|z"}));
    EXPECT_EQ(Rows(*first), (TViewRows{"3|x", "4|d", "7|new"}));
    // A reader outlives the script that made its rows.
    script.reset();
    EXPECT_EQ(Rows(*second), (TViewRows{"3|c", "4|d", "9|z"}));
    nxFreeServerObject(second);
    nxFreeServerObject(first);
    // The table itself has kept 3|c and has no row 7.
    EXPECT_EQ(Query(u"SELECT i, s FROM t WHERE i > 2"), (TViewRows{"3|c", "4|d", "9|z"}));
    // A statement's reader may only read, as before.
    TnxAbstractStatement* statement = Prepared(text);
    ASSERT_NE(statement, nullptr);
    TnxAbstractCursor* cursor = nullptr;
    ASSERT_EQ(statement->Execute(cursor, 0, &Reply), 0);
    ASSERT_NE(cursor, nullptr);
    ASSERT_EQ(cursor->SetToBegin(), 0);
    // No lock is taken, as this cursor is only expected to read. The record buffer from above fits
    // because the columns are the same.
    ASSERT_EQ(cursor->RecordGetNext(nxltNoLock, record.data()), 0);
    // Through a statement the same rows refuse the change, although the block's own cursor above
    // allowed it.
    EXPECT_EQ(cursor->RecordModify(record.data(), true), DBIERR_TABLEREADONLY);
    EXPECT_EQ(RunPrepared(statement), (TViewRows{"3|c", "4|d", "9|z"}));
    // The statement is freed first on purpose; its cursor must still deliver the rows afterwards.
    nxFreeServerObject(statement);
    EXPECT_EQ(Rows(*cursor), (TViewRows{"3|c", "4|d", "9|z"}));
    nxFreeServerObject(cursor);
  }
}

TEST_F(nxsqlViewsRun, OpeningWritesTheViewDefinitionToTheVerboseLog) {
  Ran(u"CREATE VIEW big AS SELECT i FROM t WHERE i > 3");
  const std::vector<std::string> log = VerboseLog(u"SELECT * FROM big");
  // The definition may stand anywhere in the log, so all lines are searched. The logged text is
  // the view's generated text, which starts at VIEW and not at CREATE.
  bool found = false;
  for (const std::string& line : log)
    found = found || line.find("View definition:VIEW big AS SELECT") != std::string::npos;
  EXPECT_TRUE(found);
}

TEST_F(nxsqlViewsRun, TheStoredRowKeepsTheStatementText) {
  Ran(u"CREATE VIEW  big DESCRIPTION 'large i'  AS SELECT i FROM t WHERE i > 3 ;");
  // The dictionary is read directly here and not through a statement, so the test takes the lock
  // itself.
  TnxSqlPSMLock lock(&Dictionary());
  std::u16string description, source;
  ASSERT_TRUE(Dictionary().GetInfo(TnxSqlPSMKind::View, "big", description, source));
  EXPECT_EQ(description, u"large i");
  // The text is kept as typed, double blanks and the blank before the semicolon included; it is
  // not rebuilt from the tree.
  EXPECT_EQ(source, u"CREATE VIEW  big DESCRIPTION 'large i'  AS SELECT i FROM t WHERE i > 3 ;");
}

// ----------------------------------------------------------- grammar

std::unique_ptr<TnxSqlBlock> ViewParse(std::u16string_view text,
                                       std::unique_ptr<TTokenList>& tokens) {
  return nxSqlParseScript(text, tokens);
}

TEST(nxsqlViewsGrammar, DefinitionTextRunsThroughTheTokenAfterTheQuery) {
  // The text ends with the semicolon if there is one and otherwise with the last token, so blanks
  // at the end are dropped and a following statement is not taken in. Blanks between the tokens
  // stay.
  const struct {
    const char16_t* Text;
    const char* Source;
  } cases[] = {
      {u"CREATE VIEW v AS SELECT * FROM t;", "CREATE VIEW v AS SELECT * FROM t;"},
      {u"CREATE VIEW v AS SELECT * FROM t", "CREATE VIEW v AS SELECT * FROM t"},
      {u"CREATE VIEW v AS SELECT * FROM t  ", "CREATE VIEW v AS SELECT * FROM t"},
      {u"CREATE  VIEW v AS SELECT * FROM t ; SELECT 1 FROM t",
       "CREATE  VIEW v AS SELECT * FROM t ;"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<TTokenList> tokens;
    auto script = ViewParse(c.Text, tokens);
    // The cast to a reference throws if the parser built another kind of node, so the test fails
    // instead of reading a null pointer.
    auto& view = dynamic_cast<TnxSqlCREATEVIEW&>(*script->GetStatement(0));
    EXPECT_EQ(view.SourceText, c.Source);
  }
}

TEST(nxsqlViewsGrammar, NamesColumnsDescriptionAndDrop) {
  std::unique_ptr<TTokenList> tokens;
  auto script = ViewParse(
      u"CREATE VIEW db.v (a, b) DESCRIPTION 'about v' AS SELECT x, y FROM t; "
      u"DROP VIEW IF EXISTS db.v RESTRICT; DROP VIEW w",
      tokens);
  auto& view = dynamic_cast<TnxSqlCREATEVIEW&>(*script->GetStatement(0));
  EXPECT_EQ(view.ViewName.Get(), "v");
  EXPECT_EQ(view.DatabaseName.Get(), "db");
  EXPECT_EQ(view.Description.Get(), u"about v");
  // Must stop the test when there is no column list, as the next line follows the pointer.
  ASSERT_NE(view.ColumnNames(), nullptr);
  EXPECT_EQ(view.ColumnNames()->GetCount(), 2);
  // The generated text leaves out the database name and the description, which were both in the
  // statement.
  EXPECT_EQ(view.GetSqlText(), u"VIEW v(a, b) AS " + view.Query()->GetSqlText());
  auto& drop = dynamic_cast<TnxSqlDROPVIEW&>(*script->GetStatement(1));
  EXPECT_TRUE(drop.IfExists);
  EXPECT_EQ(drop.DatabaseName.Get(), "db");
  // IF EXISTS comes after the name in the generated text, unlike in the statement, and RESTRICT is
  // not shown.
  EXPECT_EQ(drop.GetSqlText(), u"DROP VIEW v IF EXISTS");
  auto& plain = dynamic_cast<TnxSqlDROPVIEW&>(*script->GetStatement(2));
  EXPECT_FALSE(plain.IfExists);
  EXPECT_EQ(plain.GetSqlText(), u"DROP VIEW w");
}

// ------------------------------------------------------------ streams

// The node classes are registered while the engine is started.
class nxsqlViewsStream : public ::testing::Test {
protected:
  TSqlStartupScope Startup;
};


// Pins the stored bytes of a view definition, then reads them back. Existing databases depend on
// this order of fields: view name, database name, column list, query, description.
TEST_F(nxsqlViewsStream, CreateViewStoredForm) {
  std::unique_ptr<TTokenList> tokens;
  auto script = ViewParse(u"CREATE VIEW v (a) DESCRIPTION 'd' AS SELECT i FROM t;", tokens);
  auto& view = dynamic_cast<TnxSqlCREATEVIEW&>(*script->GetStatement(0));
  TSqlStreamBytes expected;
  expected.Node("TnxSqlCREATEVIEW").Str("v").Str("");
  // The flag says that a column list follows, so a reader knows whether to expect one.
  expected.Bool(true).Raw(SqlStreamOf(*view.ColumnNames()));
  expected.Raw(SqlStreamOf(*view.Query())).Wide(u"d");
  const std::string bytes = SqlStreamOf(view);
  // The expected bytes take the column list and the query from the nodes' own streams, so a change
  // in those nodes would pass here. The fixture on the next line is fixed and would catch it.
  EXPECT_EQ(bytes, expected.Get());
  EXPECT_EQ(bytes, SqlStreamFixture("create_view"));
  // Back equal, the same bytes again; the source text is no part of it.
  auto back = SqlNodeOf(bytes);
  // The node read back has no source text while the original has, and they are still equal: Equals
  // does not look at the source text.
  EXPECT_TRUE(back->Equals(&view));
  EXPECT_TRUE(dynamic_cast<TnxSqlCREATEVIEW&>(*back).SourceText.empty());
  EXPECT_EQ(SqlStreamOf(*back), bytes);
  ExpectEveryCutRefused(bytes);
}

TEST_F(nxsqlViewsStream, DropViewStoredForm) {
  std::unique_ptr<TTokenList> tokens;
  auto script = ViewParse(u"DROP VIEW IF EXISTS db.v", tokens);
  const std::string bytes = SqlStreamOf(*script->GetStatement(0));
  // The stored form is the view name, the database name and the IF EXISTS flag, in that order.
  EXPECT_EQ(bytes, TSqlStreamBytes().Node("TnxSqlDROPVIEW").Str("v").Str("db").Bool(true).Get());
  EXPECT_EQ(bytes, SqlStreamFixture("drop_view"));
  auto back = SqlNodeOf(bytes);
  // Reading back has to restore all that Equals compares for a drop, not merely bytes of the right
  // length.
  EXPECT_TRUE(back->Equals(script->GetStatement(0)));
}

}  // namespace
}  // namespace nx::test
