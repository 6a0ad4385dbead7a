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

}  // namespace
}  // namespace nx::test
