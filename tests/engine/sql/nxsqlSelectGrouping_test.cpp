#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SqlStatementSupport.h"

namespace nx::test {
namespace {

using TRows = std::vector<std::string>;

class nxsqlSelectGroupingTest : public TSqlEngineWorld {
protected:
  nxsqlSelectGroupingTest() {
    Fill({{1, 1, "ann"}, {2, 1, "Bob"}, {3, 2, "cy"}, {4, 2, "dee"}, {5, 3, "ed"}});
  }
};

TEST_F(nxsqlSelectGroupingTest, AggregatesWithoutGroupByGiveOneRow) {
  struct TCase {
    std::u16string Text;
    TRows Rows;
  };
  const TCase cases[] = {
      {u"SELECT COUNT(*) FROM People", {"5"}},
      {u"SELECT COUNT(*) FROM People WHERE B = 2", {"2"}},
      {u"SELECT COUNT(*) AS n, SUM(A), MIN(Name), MAX(A) FROM People", {"5|15|Bob|5"}},
      {u"SELECT SUM(A) * 2 + 1, COUNT(DISTINCT B) FROM People", {"31|3"}},
      // Over no rows: one row of aggregates, NULL but for COUNT.
      {u"SELECT COUNT(*), SUM(A), MAX(Name) FROM People WHERE 1 = 0", {"0|NULL|NULL"}},
      {u"SELECT COUNT(A), MIN(A) FROM People WHERE A > 99", {"0|NULL"}},
      {u"SELECT COUNT(*) FROM People HAVING COUNT(*) > 9", {}},
      {u"SELECT COUNT(*) FROM People HAVING COUNT(*) > 4", {"5"}},
      {u"SELECT TOP 0 COUNT(*) FROM People", {}},
      {u"SELECT COUNT(*) FROM People p, People q WHERE p.A = q.B", {"5"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Text.begin(), c.Text.end()));
    EXPECT_EQ(Query(c.Text), c.Rows);
  }
}

TEST_F(nxsqlSelectGroupingTest, CountAllIsNamedCountWithoutItsStar) {
  TnxAbstractStatement* statement = Prepared(u"SELECT COUNT(*) FROM People");
  ASSERT_NE(statement, nullptr);
  TnxAbstractCursor* cursor = nullptr;
  ASSERT_EQ(statement->Execute(cursor, 0, &Reply), 0);
  ASSERT_NE(cursor, nullptr);
  TnxFieldsDescriptor& fields = cursor->GetDataDictionary()->FieldsDescriptor();
  ASSERT_EQ(fields.FieldCount(), 1);
  EXPECT_EQ(fields.Field(0).Name(), "COUNT()");
  nxFreeServerObject(cursor);
  nxFreeServerObject(statement);
}

TEST_F(nxsqlSelectGroupingTest, BadAggregateQueriesAreRefused) {
  struct TCase {
    std::u16string Text;
    std::string Message;
  };
  const TCase cases[] = {
      {u"SELECT Name, COUNT(*) FROM People",
       "Column references must either be in aggregate functions or grouped on: \"Name\""},
      {u"SELECT SUM(Name) FROM People",
       "The SUM aggregate function requires a numeric expression as its argument."},
  };
  for (const TCase& c : cases) ExpectRefused(c.Text, c.Message);
}

// The sync scripts test a global temporary table for rows before they
// act on it.
TEST_F(nxsqlSelectGroupingTest, AnIfOnTheCountOfATemporaryTablePicksItsBranch) {
  const auto script = [](const std::u16string& fill) {
    return u"SELECT A INTO ##Temp FROM People WHERE " + fill +
           u";"
           u"SELECT 'none' AS W INTO ##Pick FROM People WHERE A = 1;"
           u"IF (SELECT COUNT(*) FROM ##Temp) = 0 THEN "
           u"SELECT 'empty' AS W INTO ##Pick FROM People WHERE A = 1;"
           u" ELSE SELECT 'filled' AS W INTO ##Pick FROM People WHERE A = 1; END IF;"
           u"SELECT * FROM ##Pick";
  };
  EXPECT_EQ(Query(script(u"A > 99")), (TRows{"empty"}));
  EXPECT_EQ(Query(script(u"A < 3")), (TRows{"filled"}));
}

}  // namespace
}  // namespace nx::test
