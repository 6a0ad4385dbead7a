#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "SqlStatementSupport.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsqlBlock.h"
#include "nxsqlContext.h"
#include "nxsqlSelect.h"
#include "nxsqlSelectExecute.h"
#include "nxsqlStatement.h"
#include "nxsqlTableExp.h"
#include "nxsqlTableProxy.h"
#include "nxsqlValues.h"

namespace nx::test {
namespace {

using TRows = std::vector<std::string>;

class nxsqlSelectGroupingTest : public TSqlEngineWorld {
protected:
  nxsqlSelectGroupingTest() {
    Fill({{1, 1, "ann"}, {2, 1, "Bob"}, {3, 2, "cy"}, {4, 2, "dee"}, {5, 3, "ed"}});
  }

  // The statement's rows read, from its log line.
  int32_t RowsRead(std::u16string_view text) {
    TnxAbstractStatement* statement = Prepared(text);
    EXPECT_NE(statement, nullptr);
    if (!statement) return -1;
    TnxSqlBlock* script = dynamic_cast<TnxSqlStatement&>(*statement).Script();
    script->SetLogging(true);
    TnxAbstractCursor* cursor = nullptr;
    EXPECT_EQ(statement->Execute(cursor, 0, nullptr), 0);
    int32_t read = -1;
    for (const std::string& line : script->LogLines())
      if (line.starts_with("Rows read:")) read = std::stoi(line.substr(10));
    nxFreeServerObject(cursor);
    nxFreeServerObject(statement);
    return read;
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

// Two rows of B NULL join the fixture: NULLs form one group, listed first.
TEST_F(nxsqlSelectGroupingTest, GroupByGivesOneRowPerGroupInGroupOrder) {
  ASSERT_EQ(RunCounted(u"INSERT INTO People (A, B, Name) VALUES (6, NULL, 'bob')").Code, 0);
  ASSERT_EQ(RunCounted(u"INSERT INTO People (A, B, Name) VALUES (7, NULL, NULL)").Code, 0);
  struct TCase {
    std::u16string Text;
    TRows Rows;
  };
  const TCase cases[] = {
      {u"SELECT B, COUNT(*), SUM(A) FROM People GROUP BY B",
       {"NULL|2|13", "1|2|3", "2|2|7", "3|1|5"}},
      {u"SELECT COUNT(Name), B FROM People GROUP BY B", {"1|NULL", "2|1", "2|2", "1|3"}},
      {u"SELECT p.B, MIN(p.Name), MAX(p.A) FROM People p GROUP BY p.B",
       {"NULL|bob|7", "1|Bob|2", "2|cy|4", "3|ed|5"}},
      {u"SELECT B * 10 + 1 AS k, COUNT(DISTINCT A) FROM People WHERE A > 1 GROUP BY B",
       {"NULL|2", "11|1", "21|2", "31|1"}},
      // Text groups are case-sensitive.
      {u"SELECT Name, COUNT(*) FROM People WHERE Name IS NOT NULL AND A > 1 GROUP BY Name",
       {"Bob|1", "bob|1", "cy|1", "dee|1", "ed|1"}},
      {u"SELECT B, A FROM People WHERE A < 5 GROUP BY B, A", {"1|1", "1|2", "2|3", "2|4"}},
      {u"SELECT B FROM People GROUP BY B HAVING COUNT(*) > 1", {"NULL", "1", "2"}},
      // WHERE reads the rows before grouping: any column of them.
      {u"SELECT B, COUNT(*) FROM People p WHERE EXISTS (SELECT A FROM People q "
       u"WHERE q.A = p.A + 1) GROUP BY B",
       {"NULL|1", "1|2", "2|2", "3|1"}},
      {u"SELECT B, SUM(A) FROM People GROUP BY B HAVING SUM(A) > 100", {}},
      {u"SELECT B, COUNT(*) FROM People WHERE 1 = 0 GROUP BY B", {}},
      // NULLs sort first either way.
      {u"SELECT B, COUNT(*) FROM People GROUP BY B ORDER BY B DESC",
       {"NULL|2", "3|1", "2|2", "1|2"}},
      {u"SELECT TOP 2, 2 B FROM People GROUP BY B", {"1", "2"}},
      {u"SELECT B, AVG(A) FROM People WHERE B IS NOT NULL GROUP BY B HAVING MAX(A) >= B * 2",
       {"1|1", "2|3"}},
      // A sub-query reads the group's row.
      {u"SELECT p.B, (SELECT COUNT(*) FROM People q WHERE q.A = p.B) FROM People p "
       u"WHERE p.B IS NOT NULL GROUP BY p.B",
       {"1|1", "2|1", "3|1"}},
      {u"SELECT B FROM People p GROUP BY B HAVING EXISTS (SELECT A FROM People q "
       u"WHERE q.A = p.B + 2)",
       {"1", "2", "3"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Text.begin(), c.Text.end()));
    EXPECT_EQ(Query(c.Text), c.Rows);
  }
}

TEST_F(nxsqlSelectGroupingTest, BadGroupedQueriesAreRefused) {
  struct TCase {
    std::u16string Text;
    std::string Message;
  };
  const TCase cases[] = {
      {u"SELECT Name, COUNT(*) FROM People GROUP BY B",
       "Column references must either be in aggregate functions or grouped on: \"Name\""},
      {u"SELECT B + A, COUNT(*) FROM People GROUP BY B",
       "Column references must either be in aggregate functions or grouped on: \"( B +  A)\""},
      {u"SELECT B, A + COUNT(*) FROM People GROUP BY B",
       "The column reference \"A\" must either appear in the grouping list or in an aggregate "
       "expression"},
      {u"SELECT B FROM People GROUP BY B HAVING A > 1",
       "The column reference \"A\" must either appear in the grouping list or in an aggregate "
       "expression"},
      {u"SELECT B FROM People GROUP BY B, B", "Duplicate Group by item: B"},
      {u"SELECT B FROM People p GROUP BY B, p.B", "Duplicate Group by item: p.B"},
      {u"SELECT B FROM People GROUP BY x.B",
       "Grouping field \" x.B\" references a table that is not valid in this context."},
      {u"SELECT COUNT(*) FROM People GROUP BY Data",
       "Not all columns specified in GROUP BY clause are sortable"},
      {u"SELECT B, SUM(Name) FROM People GROUP BY B",
       "The SUM aggregate function requires a numeric expression as its argument."},
      {u"SELECT B FROM People p GROUP BY B HAVING EXISTS (SELECT * FROM People q "
       u"WHERE q.A = p.A)",
       "Correlated column referenced must appear in the grouping list"},
  };
  for (const TCase& c : cases) ExpectRefused(c.Text, c.Message);
}

// An ORDER BY column the select list leaves out travels in a hidden result
// column: the rows come in its order, the client sees only the list.
TEST_F(nxsqlSelectGroupingTest, AnOrderByColumnOutsideTheSelectListOrdersTheRows) {
  struct TCase {
    std::u16string Text;
    TRows Rows;
  };
  const TCase cases[] = {
      {u"SELECT Name FROM People ORDER BY A DESC", {"ed", "dee", "cy", "Bob", "ann"}},
      {u"SELECT Name FROM People ORDER BY B DESC, A", {"ed", "cy", "dee", "ann", "Bob"}},
      {u"SELECT p.Name FROM People p WHERE p.A > 1 ORDER BY p.A DESC", {"ed", "dee", "cy", "Bob"}},
      {u"SELECT TOP 2 Name FROM People ORDER BY B, A DESC", {"Bob", "ann"}},
      // A grouping column left out of the select list.
      {u"SELECT SUM(A) FROM People GROUP BY B ORDER BY B DESC", {"5", "7", "3"}},
      {u"SELECT SUM(A) AS s, COUNT(*) FROM People GROUP BY B ORDER BY B", {"3|2", "7|2", "5|1"}},
      {u"SELECT TOP 2 SUM(A) FROM People p GROUP BY p.B ORDER BY p.B DESC", {"5", "7"}},
      {u"SELECT SUM(A) FROM People GROUP BY B HAVING COUNT(*) > 1 ORDER BY B DESC", {"7", "3"}},
      // A derived table's star leaves the hidden column out.
      {u"SELECT * FROM (SELECT TOP 2 Name FROM People ORDER BY A DESC) AS d", {"ed", "dee"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Text.begin(), c.Text.end()));
    EXPECT_EQ(Query(c.Text, true), c.Rows);
  }
  // The hidden column is in the result, marked hidden.
  EXPECT_EQ(Query(u"SELECT Name FROM People ORDER BY A DESC"),
            (TRows{"ed|5", "dee|4", "cy|3", "Bob|2", "ann|1"}));
  const struct {
    std::u16string Text;
    std::string Message;
  } refusals[] = {
      {u"SELECT SUM(A) FROM People GROUP BY B ORDER BY A",
       "The column reference \"A\" must either appear in the grouping list or in an aggregate "
       "expression"},
      {u"SELECT DISTINCT Name FROM People ORDER BY A",
       "For DISTINCT queries, ORDER BY can list only items present in the selection list"},
      {u"SELECT DISTINCT SUM(A) FROM People GROUP BY B ORDER BY B",
       "For DISTINCT queries, ORDER BY can list only items present in the selection list"},
      {u"SELECT Name FROM People ORDER BY NoSuch", "NoSuch"},
  };
  for (const auto& c : refusals) ExpectRefused(c.Text, c.Message);
}

// MIN or MAX of a plain column as the only aggregate asks the row builder
// for the order whose first row answers: NULLs last, as MIN and MAX pass
// over them.
TEST_F(nxsqlSelectGroupingTest, MinAndMaxAskForTheOrderWhoseFirstRowAnswers) {
  ASSERT_EQ(RunCounted(u"INSERT INTO People (A, B, Name) VALUES (NULL, NULL, NULL)").Code, 0);
  const struct {
    std::u16string Text;
    const char* Field;  // nullptr: no order asked
    bool Ascending;
    TRows Rows;
  } cases[] = {
      {u"SELECT MIN(A) FROM People", "A", true, {"1"}},
      {u"SELECT MAX(Name) FROM People WHERE B < 3", "Name", false, {"dee"}},
      {u"SELECT MAX(p.B) AS m FROM People p", "B", false, {"3"}},
      {u"SELECT MIN(A) + 1 FROM People", "A", true, {"2"}},
      {u"SELECT MIN(A + 1) FROM People", nullptr, true, {"2"}},
      {u"SELECT MIN(A), MAX(A) FROM People", nullptr, true, {"1|5"}},
      {u"SELECT COUNT(A) FROM People", nullptr, true, {"5"}},
      {u"SELECT MIN(p.A) FROM People p, People q WHERE p.A = q.B", nullptr, true, {"1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Text.begin(), c.Text.end()));
    EXPECT_EQ(Query(c.Text), c.Rows);
    TnxAbstractStatement* statement = Prepared(c.Text);
    ASSERT_NE(statement, nullptr);
    TnxSqlSELECT* select = dynamic_cast<TnxSqlTableExp&>(
                               *static_cast<TnxSqlStatement*>(statement)->Script()->GetStatement(0))
                               .SimpleSelect();
    ASSERT_NE(select, nullptr);
    TnxSqlContext context(nullptr, 0.0);
    select->EnsureBound(&context);
    const std::unique_ptr<TnxIndexDescriptor> order = nxSqlMinMaxOrder(*select, &context);
    if (!c.Field) {
      EXPECT_EQ(order, nullptr);
    } else {
      ASSERT_NE(order, nullptr);
      EXPECT_EQ(order->Name(), "singlecolumnindex");
      auto& key = static_cast<TnxCompKeyDescriptor&>(order->KeyDescriptor());
      ASSERT_EQ(key.GetKeyFieldCount(), 1);
      TnxKeyFieldDescriptor& field = key.GetKeyField(0);
      TnxSqlTableProxy* table = select->GetTableProxy(&context, 0);
      EXPECT_EQ(table->GetField(field.FieldNumber()).GetName(), c.Field);
      EXPECT_EQ(field.Ascending(), c.Ascending);
      EXPECT_EQ(field.NullBehaviour(), nbBottom);
    }
    nxFreeServerObject(statement);
  }
}

// An aggregate inside a sub-query whose argument reads only the enclosing
// query's columns aggregates the enclosing query's rows (per group).
TEST_F(nxsqlSelectGroupingTest, AnOuterAggregateInASubqueryRunsOverTheOuterRows) {
  struct TCase {
    std::u16string Text;
    TRows Rows;
  };
  const TCase cases[] = {
      // Sums per B: 3, 7, 5.
      {u"SELECT p.B, (SELECT COUNT(*) FROM People q WHERE q.A < SUM(p.A)) FROM People p "
       u"GROUP BY p.B",
       {"1|2", "2|5", "3|4"}},
      // Largest A per B plus one: 3, 5, 6.
      {u"SELECT p.B FROM People p GROUP BY p.B HAVING EXISTS (SELECT * FROM People q "
       u"WHERE q.A = MAX(p.A) + 1)",
       {"1", "2"}},
      // No GROUP BY: one row over all of them.
      {u"SELECT (SELECT COUNT(*) FROM People q WHERE q.A <= MIN(p.A) + 1) FROM People p",
       {"2"}},
      // The sub-query's own aggregate stays its own; so does one in a
      // sub-query of WHERE (over its rows, the outer value the same in each).
      {u"SELECT p.A, (SELECT MAX(q.A) FROM People q WHERE q.B = p.B) FROM People p "
       u"WHERE p.A > 3",
       {"4|4", "5|5"}},
      {u"SELECT p.A FROM People p WHERE p.A IN (SELECT MAX(p.B) FROM People q)", {"1"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Text.begin(), c.Text.end()));
    EXPECT_EQ(Query(c.Text), c.Rows);
  }
}

// Rows that sub-queries and derived tables read count in the statement's
// rows read (its log line).
TEST_F(nxsqlSelectGroupingTest, SubqueryRowsCountInTheRowsRead) {
  const auto rowsRead = [&](std::u16string_view text) { return RowsRead(text); };
  const int32_t plain = rowsRead(u"SELECT Name FROM People");
  EXPECT_EQ(plain, 5);
  for (const char16_t* text : {u"SELECT Name FROM People WHERE A IN (SELECT B FROM People)",
                               u"SELECT Name FROM People WHERE A > (SELECT MIN(B) FROM People)",
                               u"SELECT d.Name FROM (SELECT Name FROM People) AS d"}) {
    SCOPED_TRACE(std::string(text, text + std::char_traits<char16_t>::length(text)));
    EXPECT_EQ(rowsRead(text), plain * 2);
  }
}

// COUNTs grouped on the leading columns of an index (People's ByAB is on
// A, B), and DISTINCT over them, come from its keys; anything else from
// the sorted grouping table or the distinct copy.
// Both give the same rows; the log tells which ran. A NULL key's COUNT of
// that column is 0.
TEST_F(nxsqlSelectGroupingTest, IndexKeysCountGroupsWhereAnIndexLeadsWithThem) {
  ASSERT_EQ(RunCounted(u"INSERT INTO People (A, B, Name) VALUES (NULL, 7, 'x')").Code, 0);
  ASSERT_EQ(RunCounted(u"INSERT INTO People (A, B, Name) VALUES (NULL, 8, 'y')").Code, 0);
  ASSERT_EQ(RunCounted(u"INSERT INTO People (A, B, Name) VALUES (2, 9, 'z')").Code, 0);
  const std::string keys = "Using index \"ByAB\" to iterate.";
  const std::string sorted = "Building sorted intermediate result";
  struct TCase {
    std::u16string Text;
    TRows Rows;
    std::string Path;
  };
  const TCase cases[] = {
      {u"SELECT A, COUNT(*), COUNT(A) FROM People GROUP BY A",
       {"NULL|2|0", "1|1|1", "2|2|2", "3|1|1", "4|1|1", "5|1|1"}, keys},
      {u"SELECT COUNT(B), A, B FROM People WHERE A < 3 GROUP BY A, B",
       {"1|1|1", "1|2|1", "1|2|9"}, sorted},
      {u"SELECT A, B, COUNT(B) FROM People GROUP BY A, B",
       {"NULL|7|1", "NULL|8|1", "1|1|1", "2|1|1", "2|9|1", "3|2|1", "4|2|1", "5|3|1"}, keys},
      {u"SELECT TOP 2 A, COUNT(*) FROM People GROUP BY A ORDER BY A DESC", {"NULL|2", "5|1"},
       keys},
      // Expressions over the group columns are worked out from the keys.
      {u"SELECT A * 10 + 1, COUNT(*) FROM People GROUP BY A",
       {"NULL|2", "11|1", "21|2", "31|1", "41|1", "51|1"}, keys},
      {u"SELECT A, B, CASE WHEN B > 5 THEN 'big' ELSE 'small' END, COUNT(A) FROM People "
       u"GROUP BY A, B",
       {"NULL|7|big|0", "NULL|8|big|0", "1|1|small|1", "2|1|small|1", "2|9|big|1",
        "3|2|small|1", "4|2|small|1", "5|3|small|1"},
       keys},
      // An aggregate inside an expression is no count of the keys.
      {u"SELECT A, COUNT(*) + 1 FROM People GROUP BY A",
       {"NULL|3", "1|2", "2|3", "3|2", "4|2", "5|2"}, sorted},
      // Not the index's leading column, not a COUNT, not case-sensitive.
      {u"SELECT B, COUNT(*) FROM People WHERE B < 3 GROUP BY B", {"1|2", "2|2"}, sorted},
      {u"SELECT A, SUM(B) FROM People GROUP BY A",
       {"NULL|15", "1|1", "2|10", "3|2", "4|2", "5|3"}, sorted},
      {u"SELECT Name, COUNT(*) FROM People WHERE A = 2 GROUP BY Name", {"Bob|1", "z|1"}, sorted},
      // DISTINCT over the same columns.
      {u"SELECT DISTINCT A FROM People", {"NULL", "1", "2", "3", "4", "5"}, keys},
      {u"SELECT DISTINCT B FROM People", {"1", "2", "3", "7", "8", "9"},
       "No current index found"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Text.begin(), c.Text.end()));
    EXPECT_EQ(Query(u"#L+ #V+ " + c.Text), c.Rows);
    EXPECT_NE(Bytes(Reply).find(c.Path), std::string::npos);
  }
  // Limited to two groups, a scalar sub-query still sees the second one.
  ExpectRefused(u"SELECT A FROM People WHERE A = (SELECT COUNT(*) FROM People GROUP BY A)",
                "Scalar sub-query expected");
}

// Each group keeps accumulators of its own while the rows come in any
// order; the groups still come out in group order. Zero and minus zero
// are one group; a DECIMAL key groups by value too.
TEST_F(nxsqlSelectGroupingTest, GroupsKeepTheirOwnAccumulatorsWhateverTheRowOrder) {
  ASSERT_EQ(RunCounted(u"CREATE TABLE Nums (k INTEGER, d DOUBLE PRECISION, m DECIMAL(8, 2), s VARCHAR(10))")
                .Message,
            "");
  ASSERT_EQ(RunCounted(u"INSERT INTO Nums VALUES (2, 0.0, 1.5, 'b'), (1, -1.25, 2.25, 'a'), "
                       u"(2, 1.5, 1.5, 'B'), (1, -0.0, NULL, 'a'), (NULL, 1.5, 2.25, NULL), "
                       u"(2, -1.25, 1.5, 'b'), (NULL, NULL, NULL, 'c')")
                .Code,
            0);
  struct TCase {
    std::u16string Text;
    TRows Rows;
  };
  const TCase cases[] = {
      {u"SELECT k, COUNT(*), COUNT(DISTINCT s), MIN(d), MAX(s), LIST(s) FROM Nums GROUP BY k",
       {"NULL|2|1|1.5|c|c", "1|2|1|-1.25|a|a", "2|3|2|-1.25|b|b"}},
      {u"SELECT d, COUNT(*), SUM(k) FROM Nums GROUP BY d",
       {"NULL|1|NULL", "-1.25|2|3", "0|2|3", "1.5|2|2"}},
      {u"SELECT m, COUNT(*), MAX(k) FROM Nums GROUP BY m", {"NULL|2|1", "1.5|3|2", "2.25|2|1"}},
      {u"SELECT k, s, SUM(d) FROM Nums GROUP BY k, s HAVING COUNT(*) > 1", {"1|a|-1.25", "2|b|-1.25"}},
      {u"SELECT k, AVG(d / 8), SUM(d / 8) FROM Nums WHERE k IS NOT NULL GROUP BY k",
       {"1|-0.078125|-0.15625", "2|0.0104166666666667|0.03125"}},
  };
  // More groups than memory may hold: the sorted grouping table gives the
  // same rows, and reads each row once.
  const size_t formerLimit = nxSqlGroupHashMaxGroups();
  struct TRestoreLimit {
    size_t Former;
    ~TRestoreLimit() { nxSqlGroupHashMaxGroups() = Former; }
  } restoreLimit{formerLimit};
  for (const size_t limit : {formerLimit, size_t(1)}) {
    nxSqlGroupHashMaxGroups() = limit;
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.Text.begin(), c.Text.end()) + " limit " + std::to_string(limit));
      EXPECT_EQ(Query(c.Text), c.Rows);
      EXPECT_EQ(RowsRead(c.Text), 7);
    }
  }
}

// SUM, AVG and COUNT of numbers read from the record answer as through
// Variants: every integer width, unsigned values from 2^31 up (doubles),
// floating values, NULLs, no rows, sums of integers and doubles, the
// overflow of a 64-bit sum, and arguments that stay on the Variant path
// (money, DISTINCT, text).
TEST_F(nxsqlSelectGroupingTest, SumAvgAndCountOfNumbersInPlaceAnswerAsThroughVariants) {
  ASSERT_EQ(RunCounted(u"CREATE TABLE Nums (k INTEGER, y BYTE, w WORD, u DWORD, h SHORTINT, "
                       u"sm SMALLINT, b BIGINT, f FLOAT, d DOUBLE PRECISION, m MONEY, "
                       u"s VARCHAR(10))")
                .Message,
            "");
  ASSERT_EQ(RunCounted(u"INSERT INTO Nums VALUES "
                       u"(7, 200, 65535, 4294967295, -128, -32768, 9223372036854775807, 0.5, "
                       u"-1.25, 2.5, 'x'), "
                       u"(-2, 1, 1, 2147483648, 127, 32767, 1, -0.25, 3.0, NULL, 'y'), "
                       u"(NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL), "
                       u"(4, 0, 0, 5, 0, 0, -9223372036854775807, 1.5, 0.0, 1.25, 'x')")
                .Code,
            0);
  struct TCase {
    std::u16string Text;
    TRows Rows;
  };
  const TCase cases[] = {
      {u"SELECT COUNT(*), COUNT(k), SUM(k), AVG(k) FROM Nums", {"4|3|9|3"}},
      {u"SELECT SUM(y), AVG(y), SUM(w), AVG(w), SUM(h), AVG(h), SUM(sm), AVG(sm) FROM Nums",
       {"201|67|65536|21845|-1|0|-1|0"}},
      {u"SELECT SUM(u), AVG(u), COUNT(u) FROM Nums", {"6442450948|2147483649|3"}},
      {u"SELECT SUM(f), SUM(d), AVG(d) FROM Nums", {"1.75|1.75|0.583333333333333"}},
      {u"SELECT SUM(k * 2 + y), AVG(-k), SUM(k + d), COUNT(k - 1) FROM Nums",
       {"219|-3|10.75|3"}},
      {u"SELECT SUM(b) FROM Nums WHERE k > 0", {"0"}},
      {u"SELECT COUNT(k), SUM(k), AVG(d) FROM Nums WHERE k > 99", {"0|NULL|NULL"}},
      {u"SELECT SUM(m), AVG(m), COUNT(m) FROM Nums", {"3.75|1.875|2"}},
      {u"SELECT SUM(DISTINCT y), COUNT(DISTINCT s), SUM(1), COUNT(2) FROM Nums", {"201|2|4|4"}},
      {u"SELECT s, SUM(k), AVG(d), COUNT(u) FROM Nums GROUP BY s",
       {"NULL|NULL|NULL|0", "x|11|-0.625|2", "y|-2|3|1"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Text.begin(), c.Text.end()));
    nxSqlSetNumbersInPlace(false);
    const TRows throughVariants = Query(c.Text);
    nxSqlSetNumbersInPlace(true);
    EXPECT_EQ(Query(c.Text), throughVariants);
    EXPECT_EQ(throughVariants, c.Rows);
  }
  // A 64-bit sum that overflows fails, whichever way its values are read.
  nxSqlSetNumbersInPlace(false);
  const TRows throughVariants = Query(u"SELECT SUM(b) FROM Nums");
  nxSqlSetNumbersInPlace(true);
  EXPECT_EQ(Query(u"SELECT SUM(b) FROM Nums"), throughVariants);
  ASSERT_EQ(throughVariants.size(), 1u);
  EXPECT_NE(throughVariants[0].find("overflow"), std::string::npos) << throughVariants[0];
}

// A group scan that fails gives the column references their fields back:
// the prepared query runs again, and twice, once the data allows it.
TEST_F(nxsqlSelectGroupingTest, AFailedGroupScanLeavesThePreparedQueryWhole) {
  TnxAbstractStatement* statement =
      Prepared(u"SELECT B, COUNT(*) FROM People GROUP BY B HAVING 10 / (MAX(A) - 5) > 0");
  ASSERT_NE(statement, nullptr);
  TnxAbstractCursor* cursor = nullptr;
  EXPECT_NE(statement->Execute(cursor, 0, &Reply), 0);
  EXPECT_EQ(cursor, nullptr);
  Fill({{6, 3, "fay"}});
  EXPECT_EQ(RunPrepared(statement), (TRows{"3|2"}));
  EXPECT_EQ(RunPrepared(statement), (TRows{"3|2"}));
  nxFreeServerObject(statement);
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
