// Joined tables through SQL text: the result columns the join lists, the
// clause rules and their messages, and the joins' rows where the dialect
// is our own (the rows shared with SQLite are in joins.sql).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "IcuCodePages.h"
#include "SqlStatementSupport.h"

namespace nx::test {
namespace {

using TRows = std::vector<std::string>;

class nxsqlJoinTableExpTest : public TSqlEngineWorld {
protected:
  nxsqlJoinTableExpTest() {
    Fill({{1, 1, "x"}, {1, 2, "x"}, {2, 1, "y"}, {3, 3, "z"}});
  }

  // The result's column names, or the error row.
  std::vector<std::string> Columns(std::u16string_view text) {
    TnxAbstractStatement* statement = Prepared(text);
    if (!statement) return {"error: " + Bytes(Messages).substr(4)};
    TnxAbstractCursor* cursor = nullptr;
    Reply.Clear();
    std::vector<std::string> names;
    if (statement->Execute(cursor, 0, &Reply) != 0) {
      names = {"error: " + Bytes(Reply).substr(4)};
    } else if (cursor) {
      TnxFieldsDescriptor& fields = cursor->GetDataDictionary()->FieldsDescriptor();
      for (int32_t i = 0; i < fields.FieldCount(); ++i) names.push_back(fields.Field(i).Name());
    }
    nxFreeServerObject(cursor);
    nxFreeServerObject(statement);
    return names;
  }

  TRows Sorted(std::u16string_view text) {
    TRows rows = Query(text);
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

TEST_F(nxsqlJoinTableExpTest, AJoinAsAQueryListsItsColumnsByTheKindOfJoin) {
  struct TCase {
    const char16_t* Text;
    std::vector<std::string> Names;
  };
  const TCase cases[] = {
      // USING: one A, and the right's clashing columns numbered.
      {u"People p JOIN People q USING (A)",
       {"A", "Id", "B", "Name", "Note", "Data", "Id_2", "B_2", "Name_2", "Note_2", "Data_2"}},
      // NATURAL: every common column once; none left over here.
      {u"People p NATURAL JOIN People q", {"Id", "A", "B", "Name", "Note", "Data"}},
      // ON: the right's clashing columns under its table's name.
      {u"People p LEFT JOIN People q ON p.A = q.B",
       {"Id", "A", "B", "Name", "Note", "Data", "People.Id", "People.A", "People.B",
        "People.Name", "People.Note", "People.Data"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Text));
    EXPECT_EQ(Columns(c.Text), c.Names);
  }
}

TEST_F(nxsqlJoinTableExpTest, AMergedColumnTakesThePreservedSidesValue) {
  // p.A = 3 has no q row with B = 3 ... but the USING column is A itself:
  // unmatched left rows keep their A, unmatched right rows theirs.
  EXPECT_EQ(Sorted(u"SELECT A, p.Name, q.Name FROM People p LEFT JOIN "
                   u"(SELECT A, Name FROM People WHERE A < 3) q USING (A)"),
            (TRows{"1|x|x", "1|x|x", "1|x|x", "1|x|x", "2|y|y", "3|z|NULL"}));
  // The right side's type is the wider one; the left rows keep their key.
  EXPECT_EQ(Sorted(u"SELECT A FROM People p LEFT JOIN (SELECT CAST(A AS DOUBLE PRECISION) AS A "
                   u"FROM People WHERE A = 1) q USING (A)"),
            (TRows{"1", "1", "1", "1", "2", "3"}));
  EXPECT_EQ(Sorted(u"SELECT A FROM (SELECT A FROM People WHERE A = 1) p RIGHT JOIN "
                   u"(SELECT A FROM People WHERE A > 1) q USING (A)"),
            (TRows{"2", "3"}));
  EXPECT_EQ(Sorted(u"SELECT A FROM (SELECT A FROM People WHERE A < 3) p FULL JOIN "
                   u"(SELECT A FROM People WHERE A > 1) q USING (A)"),
            (TRows{"1", "1", "2", "3"}));
}

TEST_F(nxsqlJoinTableExpTest, ANaturalJoinWithoutCommonColumnsIsACrossJoin) {
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM (SELECT A FROM People) p NATURAL JOIN "
                  u"(SELECT B AS C FROM People) q"),
            TRows{"16"});
}

TEST_F(nxsqlJoinTableExpTest, TheClauseRulesAreRefusedWithTheirMessages) {
  struct TCase {
    const char16_t* Text;
    const char* Message;
  };
  const TCase cases[] = {
      {u"SELECT * FROM People p NATURAL JOIN People q ON p.A = q.A",
       "Error in statement: ON clause on natural joins not allowed"},
      {u"SELECT * FROM People p NATURAL JOIN People q USING (A)",
       "Error in statement: USING clause on natural joins not allowed"},
      {u"SELECT * FROM People p JOIN People q", "Error in statement: ON or USING clause expected"},
      {u"SELECT * FROM People LEFT JOIN People ON People.A = People.B",
       "Error in statement: Ambiguous table reference:People"},
      {u"SELECT * FROM People p LEFT JOIN People q ON p.A",
       "An ON condition of a JOIN must be an expression of Boolean type: \"p.A\""},
      {u"SELECT p.A FROM People p JOIN People q USING (A)",
       "Qualified selection reference of field used in using clause is not allowed (p.A)!"},
      {u"SELECT COUNT(*) FROM People JOIN People q USING (A) GROUP BY People.A",
       "Qualified grouping reference of field used in using clause is not allowed (People.A)!"},
      {u"SELECT B FROM People p LEFT JOIN People q ON p.A = q.A",
       "Ambiguous column reference in selection list: Field \"B\" in (B)"},
      {u"SELECT * FROM People p JOIN People q USING (Missing)", "Missing"},
      {u"SELECT * FROM People p LEFT JOIN Nowhere q ON p.A = q.A", "Nowhere"},
  };
  for (const TCase& c : cases) ExpectRefused(c.Text, c.Message);
}

TEST_F(nxsqlJoinTableExpTest, QualifiedColumnsReachEachSideOfTheJoin) {
  EXPECT_EQ(Sorted(u"SELECT p.Name, q.Name FROM People p LEFT JOIN People q "
                   u"ON p.A = q.B AND q.A = 1"),
            (TRows{"x|x", "x|x", "y|x", "z|NULL"}));
  // A join inside a join: the inner tables stay reachable by name.
  EXPECT_EQ(Sorted(u"SELECT p.Name, r.B FROM People p LEFT JOIN People q ON p.A = q.B "
                   u"LEFT JOIN People r ON q.A = r.A AND r.B = 3"),
            (TRows{"x|NULL", "x|NULL", "x|NULL", "x|NULL", "y|NULL", "z|3"}));
}

TEST_F(nxsqlJoinTableExpTest, APreparedJoinSeesRowsAddedBetweenRuns) {
  const std::u16string text = u"SELECT p.Name, q.B FROM People p LEFT JOIN "
                              u"(SELECT A, B FROM People WHERE B = 3) q ON p.A = q.A";
  const std::vector<TRows> answers = RunPreparedTimes(text, 2, [&](int) { Fill({{2, 3, "w"}}); });
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], (TRows{"x|NULL", "x|NULL", "y|NULL", "z|3"}));
  EXPECT_EQ(answers[1], (TRows{"w|3", "x|NULL", "x|NULL", "y|3", "z|3"}));
}

// No index serves this join: its plan makes one from the rows of the
// moment. A later run of the statement reads the table as it is by then,
// whoever changed it and whether the change stayed; an unchanged table
// keeps the index made before.
TEST_F(nxsqlJoinTableExpTest, APreparedJoinsOwnIndexFollowsTheTable) {
  ASSERT_EQ(RunCounted(u"CREATE TABLE t (a INT, s VARCHAR(20))").Code, 0);
  const std::u16string join = u"#L+ SELECT x.a, y.s FROM t x JOIN t y ON x.a = y.a "
                              u"WHERE x.s = 'b' OR x.s = 'ab'";
  TnxServerDatabase* other = World.Database();
  ASSERT_NE(other, nullptr);
  // Who makes the change before the second run, and how its transaction
  // ends (this session's before the third run): which runs see it, and
  // which of them build the index (after a change, and without one).
  struct TMode {
    const char* Name;
    TnxServerDatabase* By;
    bool InTransaction;
    bool Commit;
    std::vector<bool> Sees;
    std::vector<bool> BuildsAfterChange;
    std::vector<bool> BuildsUnchanged;
  };
  const TMode modes[] = {
      {"this session", Db, false, false, {false, true, true}, {true, true, false},
       {true, false, false}},
      // The index's own rows go with the rollback too.
      {"own transaction rolled back", Db, true, false, {false, true, false}, {true, true, true},
       {true, false, true}},
      {"other session", other, false, false, {false, true, true}, {true, true, false},
       {true, false, false}},
      {"other session's transaction", other, true, true, {false, true, true},
       {true, true, false}, {true, false, false}},
  };
  struct TChange {
    const char16_t* Text;
    TRows Changed;
  };
  const TRows before{"1|ab", "3|b", "3|c"};
  const TChange changes[] = {
      {u"INSERT INTO t VALUES (1, 'b')", {"1|ab", "1|ab", "1|b", "1|b", "3|b", "3|c"}},
      {u"UPDATE t SET s = 'b' WHERE s = 'c'", {"1|ab", "3|b", "3|b", "3|b", "3|b"}},
      {u"UPDATE t SET a = 1 WHERE s = 'b'", {"1|ab", "1|ab", "1|b", "1|b"}},
      {u"DELETE FROM t WHERE s = 'ab'", {"3|b", "3|c"}},
      {nullptr, before},
  };
  for (const TMode& mode : modes) {
    for (const TChange& change : changes) {
      SCOPED_TRACE(std::string(mode.Name) + ": " + (change.Text ? WideToAnsi(change.Text) : "-"));
      ASSERT_EQ(RunCounted(u"DELETE FROM t").Code, 0);
      ASSERT_EQ(RunCounted(u"INSERT INTO t VALUES (1, 'ab'), (3, 'b'), (3, 'c')").Code, 0);
      if (mode.InTransaction && mode.By == Db) {
        ASSERT_EQ(Db->TransactionStart(false, false), 0);
      }
      std::vector<bool> builds;
      const auto traced = [&] {
        builds.push_back(Bytes(Reply).find("Adding index to table") != std::string::npos);
      };
      const std::vector<TRows> answers = RunPreparedTimes(join, 3, [&](int run) {
        traced();
        const bool own = mode.By == Db;
        if (run == 1 && mode.InTransaction && !own) {
          ASSERT_EQ(other->TransactionStart(false, false), 0);
        }
        if (run == 1 && change.Text) RunOn(*mode.By, change.Text);
        if (mode.InTransaction && run == (own ? 2 : 1)) {
          EXPECT_EQ(mode.Commit ? mode.By->TransactionCommit() : mode.By->TransactionRollback(),
                    0);
        }
      });
      traced();
      ASSERT_EQ(answers.size(), 3u);
      for (size_t run = 0; run < answers.size(); ++run)
        EXPECT_EQ(answers[run], mode.Sees[run] ? change.Changed : before) << "run " << run;
      EXPECT_EQ(builds, change.Text ? mode.BuildsAfterChange : mode.BuildsUnchanged);
    }
  }
}

// A script that changes the table before its join, run again, and a loop
// that does the same within one run.
TEST_F(nxsqlJoinTableExpTest, AJoinsOwnIndexSeesTheChangesOfItsScript) {
  ASSERT_EQ(RunCounted(u"CREATE TABLE t (a INT, s VARCHAR(20))").Code, 0);
  const std::vector<TRows> answers =
      RunPreparedTimes(u"INSERT INTO t VALUES (1, 'ab'), (3, 'b'); SELECT x.a FROM t x JOIN t y "
                       u"ON x.a = y.a WHERE x.s = 'b' OR x.s = 'ab'",
                       2, [](int) {});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], (TRows{"1", "3"}));
  EXPECT_EQ(answers[1], (TRows{"1", "1", "1", "1", "3", "3", "3", "3"}));
  EXPECT_EQ(Query(u"DECLARE i INT DEFAULT 0; DECLARE r VARCHAR(40) DEFAULT ''; "
                  u"WHILE i < 3 DO INSERT INTO t VALUES (3, 'c'); "
                  u"SET r = r || '/' || CAST((SELECT COUNT(*) FROM t x, t y "
                  u"WHERE x.a = y.a AND (x.s = 'b' OR x.s = 'ab')) AS VARCHAR(5)); "
                  u"SET i = i + 1; END WHILE; SELECT r FROM t WHERE s = 'ab' AND a = 1"),
            TRows(2, "/10/12/14"));
}

}  // namespace
}  // namespace nx::test
