#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "SqlStatementSupport.h"
#include "SqlTestSupport.h"
#include "nxsqlBlock.h"
#include "nxsqlContext.h"
#include "nxsqlSelect.h"
#include "nxsqlSelectExecute.h"
#include "nxsqlStatement.h"
#include "nxsqlTableExp.h"
#include "nxsqlTableProxy.h"

namespace nx::test {
namespace {

using TRows = std::vector<std::string>;

class nxsqlSelectExecuteTest : public TSqlEngineWorld {
protected:
  nxsqlSelectExecuteTest() {
    Fill({{1, 1, "ann"}, {2, 1, "Bob"}, {3, 2, "cy"}, {4, 2, "dee"}, {5, 3, "ed"}});
  }
  // Row (A, 1, Name) added to People through a session of its own.
  void AddFromAnotherSession(int32_t a, const std::string& name) {
    TnxServerDatabase* other = World.Database();
    std::unique_ptr<TnxSqlTableProxy> table(
        nxGetSqlDatabaseProxy(*other, TnxSqlEngine::kLocale, dmPersistant)
            .OpenTable(nullptr, "", "", true, 1, "", "People"));
    table->InitRecordBuffer();
    table->FindField("A")->SetValue(Variant(a), 0, false);
    table->FindField("B")->SetValue(Variant(int32_t(1)), 0, false);
    table->FindField("Name")->SetValue(Variant(name), 0, false);
    ASSERT_EQ(table->InsertRecord(false), 0);
  }
  // A row of a number and a text, either of which may be NULL.
  using TPair = std::pair<std::optional<int>, std::optional<std::string>>;
  // Count rows Row(0) .. Row(Count - 1) into Table (i INT, s VARCHAR),
  // then DISTINCT over them: each different row once, in the distinct
  // copy's order (NULLs first, then ascending), and the copy judging them
  // (a FLOAT added) gives the same. The number of different rows.
  size_t ExpectDistinctInTheCopysOrder(const std::u16string& table, int count,
                                       const std::function<TPair(int)>& row) {
    const auto u16 = [](const std::string& text) {
      return std::u16string(text.begin(), text.end());
    };
    std::set<TPair> distinct;
    std::u16string insert = u"INSERT INTO " + table + u" VALUES ";
    for (int n = 0; n < count; ++n) {
      const auto [i, s] = row(n);
      distinct.insert({i, s});
      insert += std::u16string(n > 0 ? u", (" : u"(") + (i ? u16(std::to_string(*i)) : u"NULL") +
                u", " + (s ? u"'" + u16(*s) + u"'" : std::u16string(u"NULL")) + u")";
    }
    const TSqlRun filled = RunCounted(insert);
    EXPECT_EQ(filled.Code, 0) << filled.Message;
    TRows expected, judged;
    for (const auto& [i, s] : distinct) {
      expected.push_back((i ? std::to_string(*i) : "NULL") + "|" + (s ? *s : "NULL"));
      judged.push_back(expected.back() + "|1.5");
    }
    EXPECT_EQ(Query(u"SELECT DISTINCT i, s FROM " + table), expected);
    EXPECT_EQ(Query(u"SELECT DISTINCT i, s, 1.5 FROM " + table), judged);
    return distinct.size();
  }
  static TRows Sorted(TRows rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

TEST_F(nxsqlSelectExecuteTest, OrderedQueriesAnswerTheirRowsInOrder) {
  struct TCase {
    std::u16string Text;
    TRows Rows;
  };
  const TCase cases[] = {
      {u"SELECT A FROM People WHERE 1 = 0", {}},
      {u"SELECT TOP 0 A FROM People", {}},
      {u"SELECT TOP 10 A FROM People ORDER BY A", {"1", "2", "3", "4", "5"}},
      // 50 percent of 5 rows is 2 (truncated).
      {u"SELECT TOP 50 PERCENT A FROM People ORDER BY A", {"1", "2"}},
      {u"SELECT TOP 2 A FROM People ORDER BY A DESC", {"5", "4"}},
      {u"SELECT TOP 2, 3 A FROM People ORDER BY A DESC", {"3", "2"}},
      {u"SELECT TOP 2, 1 A FROM People ORDER BY A DESC", {"5", "4"}},
      {u"SELECT DISTINCT B FROM People ORDER BY B DESC", {"3", "2", "1"}},
      // TOP after the distinct pass.
      {u"SELECT DISTINCT TOP 2 B FROM People ORDER BY B", {"1", "2"}},
      {u"SELECT A, Name FROM People WHERE B = 2 ORDER BY 2 DESC", {"4|dee", "3|cy"}},
      {u"SELECT SYSTEM_ROW#, Name FROM People WHERE A > 2 ORDER BY Name DESC",
       {"1|ed", "2|dee", "3|cy"}},
      // "t.a" is A, not the Last_Name column that holds an "A".
      {u"SELECT Name AS Last_Name, A FROM People t WHERE A < 4 ORDER BY t.a DESC",
       {"cy|3", "Bob|2", "ann|1"}},
      {u"SELECT A AS x FROM People WHERE A < 3 ORDER BY x DESC", {"2", "1"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Text.begin(), c.Text.end()));
    EXPECT_EQ(Query(c.Text), c.Rows);
  }
}

TEST_F(nxsqlSelectExecuteTest, UnorderedQueriesAnswerTheirRowsAsAMultiset) {
  struct TCase {
    std::u16string Text;
    TRows Rows;
  };
  const TCase cases[] = {
      {u"SELECT * FROM People WHERE A = 3", {"3|3|2|cy|NULL|NULL"}},
      {u"SELECT DISTINCT B FROM People", {"1", "2", "3"}},
      {u"SELECT A + B, Name FROM People WHERE B = 1", {"2|ann", "3|Bob"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Text.begin(), c.Text.end()));
    TRows rows = Query(c.Text);
    std::sort(rows.begin(), rows.end());
    TRows expected = c.Rows;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rows, expected);
  }
  EXPECT_EQ(Query(u"SELECT TOP 3 A FROM People").size(), 3u);
}

TEST_F(nxsqlSelectExecuteTest, BadOrderingIsRefused) {
  struct TCase {
    std::u16string Text;
    std::string Message;
  };
  const TCase cases[] = {
      {u"SELECT A FROM People ORDER BY 0", "Column index in ORDER BY out of range: 0"},
      {u"SELECT A FROM People ORDER BY 99", "Column index in ORDER BY out of range: 99"},
      {u"SELECT DISTINCT B FROM People ORDER BY A",
       "For DISTINCT queries, ORDER BY can list only items present in the selection list"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Message);
    const TRows rows = Query(c.Text);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].starts_with("error: ")) << rows[0];
    EXPECT_NE(rows[0].find(c.Message), std::string::npos) << rows[0];
  }
}

TEST_F(nxsqlSelectExecuteTest, IntoATemporaryTableBeforeAQueryHandsTheResultOver) {
  EXPECT_EQ(Query(u"SELECT A INTO #t FROM People WHERE B = 1; SELECT * FROM #t ORDER BY A"),
            (TRows{"1", "2"}));
  // As the last query the rows come back and the table holds a copy.
  TnxAbstractStatement* statement = Prepared(u"SELECT A INTO #t FROM People WHERE B = 2");
  ASSERT_NE(statement, nullptr);
  Reply.Clear();
  TnxAbstractCursor* cursor = nullptr;
  ASSERT_EQ(statement->Execute(cursor, 0, &Reply), 0);
  ASSERT_NE(cursor, nullptr);
  TRows rows = Rows(*cursor);
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (TRows{"3", "4"}));
  nxFreeServerObject(cursor);
  TnxAbstractStatement* reader = Prepared(u"SELECT * FROM #t ORDER BY A");
  ASSERT_NE(reader, nullptr);
  cursor = nullptr;
  ASSERT_EQ(reader->Execute(cursor, 0, &Reply), 0);
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(Rows(*cursor), (TRows{"3", "4"}));
  nxFreeServerObject(cursor);
  nxFreeServerObject(reader);
  nxFreeServerObject(statement);
}

TEST_F(nxsqlSelectExecuteTest, IntoAPersistentTableReplacesItAndStaysInItsFolder) {
  EXPECT_EQ(Query(u"SELECT A INTO Copy FROM People WHERE B = 3").size(), 1u);
  EXPECT_EQ(Query(u"SELECT A INTO Copy FROM People WHERE B = 1").size(), 2u);
  TRows rows = Query(u"SELECT * FROM Copy ORDER BY A");
  EXPECT_EQ(rows, (TRows{"1", "2"}));
  const TRows refused = Query(u"SELECT A INTO \"../x\" FROM People");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused[0].starts_with("error: ")) << refused[0];
}

TEST_F(nxsqlSelectExecuteTest, TheReplyCarriesTheCursorsHandleAndDictionary) {
  TnxAbstractStatement* statement = Prepared(u"SELECT A FROM People WHERE A = 1");
  ASSERT_NE(statement, nullptr);
  Reply.Clear();
  TnxAbstractCursor* cursor = nullptr;
  ASSERT_EQ(statement->Execute(cursor, 0, &Reply), 0);
  ASSERT_NE(cursor, nullptr);
  const std::string bytes = Bytes(Reply);
  int32_t handle = 0;
  std::memcpy(&handle, bytes.data(), 4);
  EXPECT_NE(handle, 0);
  // Handle, dictionary, then live flag 0, index number, rows read 1 (the
  // key range on A reads the one row), no log lines; the stream is left
  // after the dictionary.
  TnxMemoryStream dictionary;
  cursor->GetDataDictionary()->SaveToStream(dictionary);
  const std::string dictionaryBytes = Bytes(dictionary);
  ASSERT_GE(bytes.size(), 4 + dictionaryBytes.size() + 13);
  EXPECT_EQ(bytes.substr(4, dictionaryBytes.size()), dictionaryBytes);
  EXPECT_EQ(Reply.Seek(0, soFromCurrent), int64_t(4 + dictionaryBytes.size()));
  const std::string tail = bytes.substr(4 + dictionaryBytes.size());
  EXPECT_EQ(tail.size(), 13u);
  EXPECT_EQ(tail[0], '\0');
  EXPECT_EQ(tail.substr(5), Int32Bytes(1) + Int32Bytes(0));
  nxFreeServerObject(cursor);
  nxFreeServerObject(statement);
}

TEST_F(nxsqlSelectExecuteTest, APreparedQueryRunAgainSeesRowsAddedMeanwhile) {
  TnxAbstractStatement* statement = Prepared(u"SELECT Name FROM People WHERE B = 1");
  ASSERT_NE(statement, nullptr);
  const auto run = [&] {
    TRows rows = RunPrepared(statement);
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  EXPECT_EQ(run(), (TRows{"Bob", "ann"}));
  AddFromAnotherSession(9, "zed");
  EXPECT_EQ(run(), (TRows{"Bob", "ann", "zed"}));
  nxFreeServerObject(statement);
}

// A LIKE pattern held in a variable is a prefix range's pattern at each
// run of a prepared script afresh: 't%e' takes the range of 't' and still
// tests each row, after a run of 'o%' that the range alone decided.
TEST_F(nxsqlSelectExecuteTest, AVariableLikePatternIsJudgedAtEachRun) {
  for (const char16_t* text : {u"CREATE TABLE lk (id INT PRIMARY KEY, nm VARCHAR(10))",
                               u"CREATE INDEX lk_nm ON lk (nm)",
                               u"INSERT INTO lk VALUES (1, 'one'), (2, 'two'), (3, 'three'), "
                               u"(4, 'four'), (5, 'tee')"}) {
    const TSqlRun run = RunCounted(text);
    ASSERT_EQ(run.Code, 0) << run.Message;
  }
  // Enough other rows for the index to be worth its search.
  std::u16string more = u"INSERT INTO lk VALUES ";
  for (int i = 0; i < 500; ++i) {
    const std::string row = "(" + std::to_string(100 + i) + ", 'x" + std::to_string(i) + "')";
    more += (i ? u", " : u"") + std::u16string(row.begin(), row.end());
  }
  const TSqlRun filled = RunCounted(more);
  ASSERT_EQ(filled.Code, 0) << filled.Message;
  TnxAbstractStatement* statement = Prepared(
      u"DECLARE p VARCHAR(10); SET p = ?; SELECT id FROM lk WHERE nm LIKE p");
  ASSERT_NE(statement, nullptr) << Bytes(Messages);
  const auto run = [&](const std::string& pattern) {
    TnxSqlParamList params(1);
    params[0].Kind = 1;
    params[0].FieldType = nxtNullString;
    params[0].Data.assign(pattern.begin(), pattern.end());
    params[0].Data.push_back(0);
    EXPECT_EQ(statement->SetParams(params, nullptr), 0);
    return Sorted(RunPrepared(statement));
  };
  EXPECT_EQ(run("o%"), (TRows{"1"}));
  EXPECT_EQ(run("t%e"), (TRows{"3", "5"}));
  EXPECT_EQ(run("t%"), (TRows{"2", "3", "5"}));
  EXPECT_EQ(run("t%o"), (TRows{"2"}));
  nxFreeServerObject(statement);
}

// A prepared query over a key range answers every row of its range at
// each run, whether the range holds a few rows or more than one batch
// holds in memory, and in either order.
TEST_F(nxsqlSelectExecuteTest, APreparedKeyRangeAnswersEveryRowAtEachRun) {
  std::u16string fill = u"INSERT INTO kr VALUES ";
  for (int i = 0; i < 700; ++i) {
    const std::string row = "(" + std::to_string(i) + ", '" + (i % 2 ? "b" : "a") +
                            std::to_string(1000 + i) + "')";
    fill += (i ? u", " : u"") + std::u16string(row.begin(), row.end());
  }
  for (const std::u16string& text :
       {std::u16string(u"CREATE TABLE kr (id INT PRIMARY KEY, nm VARCHAR(10))"),
        std::u16string(u"CREATE INDEX kr_nm ON kr (nm)"), fill}) {
    const TSqlRun run = RunCounted(text);
    ASSERT_EQ(run.Code, 0) << run.Message;
  }
  const auto ids = [](int from, int to, int step) {
    TRows rows;
    for (int i = from; i < to; i += step) rows.push_back(std::to_string(i));
    return Sorted(rows);
  };
  TnxAbstractStatement* range = Prepared(u"SELECT id FROM kr WHERE id >= ? AND id < ?");
  ASSERT_NE(range, nullptr) << Bytes(Messages);
  const auto between = [&](int32_t from, int32_t to) {
    TnxSqlParamList params(2);
    for (TnxSqlParamDesc& param : params) {
      param.Kind = 1;
      param.FieldType = nxtInt32;
    }
    params[0].Data.assign(reinterpret_cast<const uint8_t*>(&from),
                          reinterpret_cast<const uint8_t*>(&from) + 4);
    params[1].Data.assign(reinterpret_cast<const uint8_t*>(&to),
                          reinterpret_cast<const uint8_t*>(&to) + 4);
    EXPECT_EQ(range->SetParams(params, nullptr), 0);
    return Sorted(RunPrepared(range));
  };
  for (const auto& [from, to] : std::vector<std::pair<int, int>>{
           {10, 15}, {20, 25}, {0, 600}, {30, 35}, {100, 356}, {0, 700}, {5, 6}})
    EXPECT_EQ(between(from, to), ids(from, to, 1)) << from << " to " << to;
  nxFreeServerObject(range);

  TnxAbstractStatement* prefix = Prepared(u"SELECT id FROM kr WHERE nm LIKE 'a%'");
  ASSERT_NE(prefix, nullptr) << Bytes(Messages);
  for (int run = 0; run < 3; ++run) EXPECT_EQ(Sorted(RunPrepared(prefix)), ids(0, 700, 2));
  nxFreeServerObject(prefix);
}

// A prepared query that looks rows up by key values answers at each run
// what the same query written with the values answers afresh: a unique
// key, a key of two fields, a key that repeats, a further condition, and
// values the key holds no row for (NULL, a fraction, beyond the type).
TEST_F(nxsqlSelectExecuteTest, APreparedKeyLookupAnswersAsAFreshQueryAtEachRun) {
  std::u16string fill = u"INSERT INTO kl VALUES ";
  std::u16string fillPairs = u"INSERT INTO kc VALUES ";
  std::u16string fillRepeats = u"INSERT INTO kn VALUES ";
  for (int i = 0; i < 300; ++i) {
    const std::string row = "(" + std::to_string(i) + ", " + std::to_string(i % 7) + ", 's" +
                            std::to_string(i) + "')";
    const std::string pair = "(" + std::to_string(i / 10) + ", " + std::to_string(i % 10) +
                             ", " + std::to_string(i) + ")";
    const std::string repeat = "(" + std::to_string(i % 30) + ", " + std::to_string(i) + ")";
    fill += (i ? u", " : u"") + std::u16string(row.begin(), row.end());
    fillPairs += (i ? u", " : u"") + std::u16string(pair.begin(), pair.end());
    fillRepeats += (i ? u", " : u"") + std::u16string(repeat.begin(), repeat.end());
  }
  for (const std::u16string& text :
       {std::u16string(u"CREATE TABLE kl (id INT PRIMARY KEY, v INT, s VARCHAR(10))"),
        std::u16string(u"CREATE TABLE kc (a INT, b SMALLINT, v INT, PRIMARY KEY (a, b))"),
        std::u16string(u"CREATE TABLE kn (k INT, v INT)"),
        std::u16string(u"CREATE INDEX kn_k ON kn (k)"), fill, fillPairs, fillRepeats}) {
    const TSqlRun run = RunCounted(text);
    ASSERT_EQ(run.Code, 0) << run.Message;
  }
  // A parameter's value and the same value as the statement's text.
  struct TValue {
    std::string Text;
    TnxFieldType Type;
    std::vector<uint8_t> Data;
  };
  const auto integer = [](int32_t n) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&n);
    return TValue{std::to_string(n), nxtInt32, {bytes, bytes + 4}};
  };
  const auto wide = [](int64_t n) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&n);
    return TValue{std::to_string(n), nxtInt64, {bytes, bytes + 8}};
  };
  const auto fraction = [](double d, const std::string& text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&d);
    return TValue{text, nxtDouble, {bytes, bytes + 8}};
  };
  const TValue null{"CAST(NULL AS INTEGER)", nxtInt32, {}};
  struct TCase {
    std::u16string Query;  // ?1 and ?2 stand for the values
    std::vector<std::vector<TValue>> Runs;
  };
  const std::vector<TCase> cases = {
      {u"SELECT id, v, s FROM kl WHERE id = ?1",
       {{integer(5)}, {integer(6)}, {integer(400)}, {null}, {integer(-1)}, {fraction(7.5, "7.5")},
        {fraction(8.0, "8.0")}, {wide(int64_t(1) << 33)}, {wide(299)}, {integer(0)}}},
      {u"SELECT s FROM kl WHERE id = ?1 AND v > 2",
       {{integer(3)}, {integer(2)}, {integer(10)}, {integer(7)}, {null}, {integer(11)}}},
      {u"SELECT s FROM kl WHERE ?1 = id",
       {{integer(12)}, {integer(13)}, {integer(1000)}}},
      {u"SELECT v FROM kc WHERE a = ?1 AND b = ?2",
       {{integer(3), integer(4)}, {integer(3), integer(5)}, {integer(29), integer(9)},
        {integer(3), null}, {integer(30), integer(0)}, {integer(1), wide(70000)},
        {integer(0), integer(0)}}},
      {u"SELECT v FROM kn WHERE k = ?1",
       {{integer(4)}, {integer(5)}, {integer(31)}, {null}, {integer(29)}}},
  };
  const auto written = [](std::u16string query, const std::vector<TValue>& values) {
    for (size_t i = values.size(); i-- > 0;) {
      const std::u16string mark = u"?" + std::u16string(1, char16_t(u'1' + i));
      const std::u16string text(values[i].Text.begin(), values[i].Text.end());
      query.replace(query.find(mark), mark.size(), text);
    }
    return query;
  };
  for (const TCase& c : cases) {
    std::u16string marked = c.Query;
    for (const char16_t* mark : {u"?1", u"?2"})
      if (const size_t at = marked.find(mark); at != std::u16string::npos)
        marked.replace(at, 2, u"?");
    TnxAbstractStatement* statement = Prepared(marked);
    ASSERT_NE(statement, nullptr) << Bytes(Messages);
    // Twice over, so that every value also meets a kept plan.
    for (int pass = 0; pass < 2; ++pass)
      for (const std::vector<TValue>& values : c.Runs) {
        TnxSqlParamList params(values.size());
        for (size_t i = 0; i < values.size(); ++i) {
          params[i].Kind = 1;
          params[i].FieldType = uint8_t(values[i].Type);
          params[i].Data.assign(values[i].Data.begin(), values[i].Data.end());
        }
        ASSERT_EQ(statement->SetParams(params, nullptr), 0);
        const std::u16string text = written(c.Query, values);
        EXPECT_EQ(Sorted(RunPrepared(statement)), Sorted(Query(text)))
            << std::string(text.begin(), text.end());
      }
    nxFreeServerObject(statement);
  }
}

TEST_F(nxsqlSelectExecuteTest, APreparedQuerysCachedResultServesOneRun) {
  TnxAbstractStatement* statement = Prepared(u"SELECT Name FROM People WHERE B = 1");
  ASSERT_NE(statement, nullptr);
  auto& query = dynamic_cast<TnxSqlTableExp&>(
      *static_cast<TnxSqlStatement*>(statement)->Script()->GetStatement(0));
  const auto open = [&](TnxSqlContext& context, bool execute) {
    TnxSqlTableProxy* result = query.OpenResult(&context, execute);
    return result ? Sorted(Rows(*result->GetCursor())) : TRows{"no result"};
  };
  TnxSqlContext first(nullptr, Now());
  EXPECT_EQ(open(first, true), (TRows{"Bob", "ann"}));
  AddFromAnotherSession(9, "zed");
  // Within one run the result stays as built; the next run sees the row.
  EXPECT_EQ(open(first, true), (TRows{"Bob", "ann"}));
  TnxSqlContext second(nullptr, Now());
  EXPECT_EQ(open(second, true), (TRows{"Bob", "ann", "zed"}));
  // A result built without execution is built again when execution asks.
  static_cast<TnxSqlStatement*>(statement)->Script()->Unprepare();
  TnxSqlContext third(nullptr, Now());
  EXPECT_EQ(open(third, false), (TRows{"Bob", "ann", "zed"}));
  AddFromAnotherSession(10, "al");
  EXPECT_EQ(open(third, true), (TRows{"Bob", "al", "ann", "zed"}));
  // A filter evaluates per record: nothing is kept within its run.
  TnxSqlContext filter(nullptr, Now());
  filter.IsFilterContext = true;
  EXPECT_EQ(open(filter, true), (TRows{"Bob", "al", "ann", "zed"}));
  AddFromAnotherSession(11, "bo");
  EXPECT_EQ(open(filter, true), (TRows{"Bob", "al", "ann", "bo", "zed"}));
  nxFreeServerObject(statement);
}

// The SELECT of a prepared single-query statement.
TnxSqlSELECT& SelectOf(TnxAbstractStatement* statement) {
  auto& query = dynamic_cast<TnxSqlTableExp&>(
      *static_cast<TnxSqlStatement*>(statement)->Script()->GetStatement(0));
  return *query.SimpleSelect();
}

// A limited result (two rows are enough) serves limited asks only; a full
// one serves both. Built again, the same proxy holds the new rows.
TEST_F(nxsqlSelectExecuteTest, ALimitedResultServesOnlyLimitedAsks) {
  TnxAbstractStatement* statement = Prepared(u"SELECT Name FROM People");
  ASSERT_NE(statement, nullptr);
  TnxSqlSELECT& select = SelectOf(statement);
  TnxSqlContext context(nullptr, Now());
  TnxSqlTableProxy* limited = select.EnsureResult(&context, true, true);
  EXPECT_EQ(limited->GetRecordCount(), 2);
  TnxSqlTableProxy* full = select.EnsureResult(&context, true, false);
  EXPECT_EQ(full, limited);
  EXPECT_EQ(full->GetRecordCount(), 5);
  EXPECT_EQ(select.EnsureResult(&context, true, true)->GetRecordCount(), 5);
  nxFreeServerObject(statement);
}

// What an enclosing query calls to make its entry for this SELECT current:
// outside loops and without correlation, an execution's result, built
// again for a new run only, under the same proxy.
TEST_F(nxsqlSelectExecuteTest, TheRebuildHandlerRefreshesTheResultOncePerRun) {
  TnxAbstractStatement* statement = Prepared(u"SELECT Name FROM People WHERE B = 1");
  ASSERT_NE(statement, nullptr);
  TnxSqlSELECT& select = SelectOf(statement);
  TnxSqlContext first(nullptr, Now());
  select.EnsureBound(&first);
  TnxSqlReopenMethod reopen;
  EXPECT_FALSE(select.GetRebuildHandler(reopen));
  EXPECT_FALSE(select.IsInsideRoutineOrLoop());
  ASSERT_TRUE(reopen);
  reopen(&first);
  TnxSqlTableProxy* result = select.CachedResult();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(Sorted(Rows(*result->GetCursor())), (TRows{"Bob", "ann"}));
  AddFromAnotherSession(9, "zed");
  reopen(&first);
  EXPECT_EQ(Sorted(Rows(*result->GetCursor())), (TRows{"Bob", "ann"}));
  TnxSqlContext second(nullptr, Now());
  reopen(&second);
  EXPECT_EQ(select.CachedResult(), result);
  EXPECT_EQ(Sorted(Rows(*result->GetCursor())), (TRows{"Bob", "ann", "zed"}));
  // RebuildResult builds again within the run.
  AddFromAnotherSession(10, "al");
  select.RebuildResult(&second);
  EXPECT_EQ(select.CachedResult(), result);
  EXPECT_EQ(Sorted(Rows(*result->GetCursor())), (TRows{"Bob", "al", "ann", "zed"}));
  nxFreeServerObject(statement);
}

// Each build of a result first makes every table-list entry current (a
// derived table runs again); a result kept for the run, or a WHERE that is
// constant false, reopens nothing.
TEST_F(nxsqlSelectExecuteTest, EveryBuildReopensTheTableListEntries) {
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "constant false WHERE" : "rows");
    TnxAbstractStatement* statement =
        Prepared(empty ? u"SELECT Name FROM People WHERE 1 = 0" : u"SELECT Name FROM People");
    ASSERT_NE(statement, nullptr);
    TnxSqlSELECT& select = SelectOf(statement);
    TnxSqlContext first(nullptr, Now());
    select.EnsureBound(&first);
    ASSERT_EQ(select.TableList().GetCount(), 1);
    int reopened = 0;
    select.TableList().GetItem(0).SetReopenMethod([&](TnxSqlContext*) { ++reopened; });
    select.EnsureResult(&first, true, false);
    select.EnsureResult(&first, true, false);
    TnxSqlContext second(nullptr, Now());
    select.EnsureResult(&second, true, false);
    EXPECT_EQ(reopened, empty ? 0 : 2);
    nxFreeServerObject(statement);
  }
}

TEST_F(nxsqlSelectExecuteTest, AQueryWithAnIntoTargetCannotBeOpenedAsATable) {
  TnxAbstractStatement* statement = Prepared(u"SELECT Name INTO Copy FROM People");
  ASSERT_NE(statement, nullptr);
  auto& query = dynamic_cast<TnxSqlTableExp&>(
      *static_cast<TnxSqlStatement*>(statement)->Script()->GetStatement(0));
  TnxSqlContext context(nullptr, Now());
  try {
    query.OpenResult(&context, true);
    ADD_FAILURE() << "opened";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "\"INTO\" cannot be used in this context");
  }
  nxFreeServerObject(statement);
}

TEST_F(nxsqlSelectExecuteTest, AnOldClientsReplyHasNoIndexNumber) {
  TnxAbstractSession* session = nullptr;
  ASSERT_EQ(World.Engine->SessionOpenEx(session, "old", "", "old", 0, 206), 0);
  TnxServerDatabase* database = nullptr;
  ASSERT_EQ(TServerWorld::Open(session, database, World.Temp.Path), 0);
  TnxAbstractStatement* statement = nullptr;
  ASSERT_EQ(database->StatementAlloc(statement, 0), 0);
  ASSERT_EQ(statement->Prepare(0, u"SELECT A FROM People WHERE A = 1", &Messages), 0);
  Reply.Clear();
  TnxAbstractCursor* cursor = nullptr;
  ASSERT_EQ(statement->Execute(cursor, 0, &Reply), 0);
  ASSERT_NE(cursor, nullptr);
  TnxMemoryStream dictionary;
  cursor->GetDataDictionary()->SaveToStream(dictionary, 206);
  const std::string bytes = Bytes(Reply);
  const size_t tailAt = 4 + size_t(dictionary.Size());
  ASSERT_EQ(bytes.size(), tailAt + 9);
  EXPECT_EQ(bytes.substr(4, size_t(dictionary.Size())), Bytes(dictionary));
  // Live flag, rows read 1 (through the key range on A), no log lines.
  EXPECT_EQ(bytes.substr(tailAt), std::string(1, '\0') + Int32Bytes(1) + Int32Bytes(0));
  nxFreeServerObject(cursor);
  nxFreeServerObject(statement);
}

// DISTINCT keeps one row of each set of equal ones: repeats, NULLs (equal
// among themselves, first), texts that differ in case or a trailing space
// (told apart), through a join and into a table. Each query is run a second time
// with a FLOAT column added, which the distinct copy has to judge: both
// give the same rows in the same order.
TEST_F(nxsqlSelectExecuteTest, DistinctRowsMatchTheDistinctCopysRowsAndOrder) {
  for (const char16_t* statement :
       {u"CREATE TABLE d (i INT, s VARCHAR(10), w INT)",
        u"INSERT INTO d VALUES (2, 'b', 1), (1, 'a', 1), (2, 'b', 2), (1, 'A', 1), "
        u"(NULL, 'a', 1), (1, NULL, 1), (NULL, NULL, 1), (1, 'a ', 1), (NULL, 'a', 3), "
        u"(3, 'B', 1), (1, 'a', 4), (1, NULL, 2), (-5, 'z', 1), (3, 'B', 5)"}) {
    const TSqlRun run = RunCounted(statement);
    ASSERT_EQ(run.Code, 0) << run.Message;
  }
  struct TCase {
    std::u16string Select, From;
    TRows Rows;
  };
  const TCase cases[] = {
      {u"i", u"d", {"NULL", "-5", "1", "2", "3"}},
      {u"w", u"d WHERE w > 100", {}},
      {u"i, s", u"d WHERE w > 100", {}},
      {u"i, s", u"d",
       {"NULL|NULL", "NULL|a", "-5|z", "1|NULL", "1|A", "1|a", "1|a ", "2|b", "3|B"}},
      {u"s", u"d WHERE i = 1", {"NULL", "A", "a", "a "}},
      {u"x.i, y.w", u"d x, d y WHERE x.w = y.i AND x.i > 1", {"2|1", "2|2", "2|4", "3|1", "3|2", "3|4"}},
  };
  for (const TCase& c : cases) {
    const std::u16string text = u"SELECT DISTINCT " + c.Select + u" FROM " + c.From;
    SCOPED_TRACE(std::string(text.begin(), text.end()));
    EXPECT_EQ(Query(text), c.Rows);
    TRows judged;
    for (const std::string& row : c.Rows) judged.push_back(row + "|1.5");
    EXPECT_EQ(Query(u"SELECT DISTINCT " + c.Select + u", 1.5 FROM " + c.From), judged);
  }
  EXPECT_EQ(Query(u"SELECT DISTINCT i FROM d ORDER BY i DESC"),
            (TRows{"NULL", "3", "2", "1", "-5"}));
  const TSqlRun into = RunCounted(u"SELECT DISTINCT s, i INTO dd FROM d WHERE i > 1");
  ASSERT_EQ(into.Code, 0) << into.Message;
  EXPECT_EQ(Query(u"SELECT * FROM dd"), (TRows{"B|3", "b|2"}));
}

// SELECT DISTINCT ... INTO: the new table holds the rows the query answers,
// in its order, whether they were held and sorted (plain columns), judged
// by the distinct copy (a FLOAT), ordered or cut after; into a global
// temporary table and into a persistent one that replaces a table of the
// name.
TEST_F(nxsqlSelectExecuteTest, DistinctRowsIntoANewTableAreTheQuerysRows) {
  for (const char16_t* statement :
       {u"CREATE TABLE d (i INT, s VARCHAR(10), w INT)",
        u"INSERT INTO d VALUES (2, 'bbbbbbbbb', 1), (1, 'a', 1), (2, 'b', 2), (NULL, 'a', 1), "
        u"(1, NULL, 1), (NULL, NULL, 1), (1, 'a ', 1), (3, 'B', 1), (1, 'a', 4), (-5, '', 1)",
        u"CREATE TABLE t (x INT)", u"INSERT INTO t VALUES (7)"}) {
    const TSqlRun run = RunCounted(statement);
    ASSERT_EQ(run.Code, 0) << run.Message;
  }
  const char16_t* const selects[] = {
      u"DISTINCT s, i", u"DISTINCT i, s, 1.5", u"DISTINCT TOP 3 s, i", u"DISTINCT w, s",
      u"DISTINCT x.s, x.i, y.w"};
  const char16_t* const tails[] = {u"", u" ORDER BY s DESC"};
  for (const char16_t* select : selects)
    for (const char16_t* tail : tails)
      for (const char16_t* target : {u"##n", u"t"}) {
        const std::u16string from = std::u16string(select).find(u"x.") != std::u16string::npos
                                        ? u" FROM d x, d y WHERE x.i = y.w"
                                        : u" FROM d";
        const std::u16string text = u"SELECT " + std::u16string(select) + u" INTO " + target +
                                    from + tail;
        SCOPED_TRACE(std::string(text.begin(), text.end()));
        const TRows expected = Query(u"SELECT " + std::u16string(select) + from + tail);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(Query(text), expected);
        EXPECT_EQ(Query(u"SELECT * FROM " + std::u16string(target)), expected);
        if (target == std::u16string(u"##n")) {
          ASSERT_EQ(RunCounted(u"DROP TABLE ##n").Code, 0);
        }
      }
}

// Hundreds of rows whose keys differ early (negative and positive numbers,
// NULLs) and whose texts share their first thirty characters, so that many
// keys tie on their leading bytes: the rows come in the distinct copy's
// order (NULLs first, then ascending), each once, and the copy judging them
// (a FLOAT added) gives the same rows.
TEST_F(nxsqlSelectExecuteTest, DistinctRowsWithKeysAlikeInTheirLeadingBytes) {
  ASSERT_EQ(RunCounted(u"CREATE TABLE m (i INT, s VARCHAR(40))").Code, 0);
  const size_t distinct = ExpectDistinctInTheCopysOrder(u"m", 600, [](int n) {
    TPair row;
    if (n % 50 != 0) row.first = n * 7919 % 61 - 30;
    if (n % 45 != 0) row.second = std::string(30, 'x') + std::to_string(100 + n * 31 % 97);
    return row;
  });
  EXPECT_LT(distinct, size_t(600));
}

// Thousands of distinct rows, each given twice or once, whose keys differ
// in bits across their bytes (numbers of both signs and of several bytes,
// texts of different lengths): the held rows come in the distinct copy's
// order, each once, as the copy judging them (a FLOAT added) gives them.
TEST_F(nxsqlSelectExecuteTest, ThousandsOfDistinctRowsComeInTheCopysOrder) {
  ASSERT_EQ(RunCounted(u"CREATE TABLE k (i INT, s VARCHAR(12))").Code, 0);
  const size_t distinct = ExpectDistinctInTheCopysOrder(u"k", 6000, [](int n) {
    const int m = n % 4500;
    TPair row;
    if (m % 97 != 0) row.first = m * 7919 % 20011 - 10000;
    if (m % 89 != 0) row.second = "s" + std::to_string(m * 13 % 1000);
    return row;
  });
  EXPECT_GT(distinct, size_t(4096));
}

// Rows that come already in order, wholly or in their later columns (the
// rows of a key join, say, by a text that follows the key), or in order
// but for one row or for NULLs, or again after thousands of different
// ones: whatever order they came in, the held rows come in the distinct
// copy's order, each once.
TEST_F(nxsqlSelectExecuteTest, DistinctRowsThatComeInOrderOfSomeColumns) {
  const auto text = [](int n) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "s%05d", n);
    return std::string(digits);
  };
  struct TCase {
    const char16_t* Table;
    int Count;
    std::function<TPair(int)> Row;
  };
  const TCase cases[] = {
      // In order of the text below a number that jumps about.
      {u"ordBelow", 5000, [&](int n) { return TPair{n * 7 % 100, text(n)}; }},
      // Wholly in order, each row twice in a row.
      {u"ordWhole", 3000, [&](int n) { return TPair{n / 200, text(n / 2)}; }},
      // In order of the number, the text starting again with each number.
      {u"ordTop", 3000, [&](int n) { return TPair{n / 100, text(n % 100)}; }},
      // In order but for the last row.
      {u"ordLast", 3000,
       [&](int n) { return n == 2999 ? TPair{0, "a"} : TPair{n / 100, text(n)}; }},
      // Five thousand different rows in order of the text, then two
      // thousand of them again.
      {u"ordAgain", 7000, [&](int n) {
         const int m = n < 5000 ? n : (n - 5000) * 3 % 5000;
         return TPair{m * 7 % 100, text(m)};
       }},
      // In order of the text, NULL numbers among the others.
      {u"ordNulls", 3000, [&](int n) {
         return TPair{n % 11 == 0 ? std::nullopt : std::optional<int>(n * 7 % 100), text(n)};
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Table, c.Table + std::char_traits<char16_t>::length(c.Table)));
    ASSERT_EQ(RunCounted(u"CREATE TABLE " + std::u16string(c.Table) + u" (i INT, s VARCHAR(12))")
                  .Code,
              0);
    ExpectDistinctInTheCopysOrder(c.Table, c.Count, c.Row);
  }
}

// Rows wider than the seen set holds in all: past its budget the rows are
// left to the distinct copy, which still drops every repeat and keeps the
// copy's order.
TEST_F(nxsqlSelectExecuteTest, DistinctRowsPastTheSeenSetsBudget) {
  constexpr int kValues = 70;
  constexpr size_t kWidth = 4000;
  const TSqlRun create = RunCounted(u"CREATE TABLE wide (s VARCHAR(4000))");
  ASSERT_EQ(create.Code, 0) << create.Message;
  std::vector<std::string> values;
  for (int v = 0; v < kValues; ++v) {
    const std::string number = std::to_string(1000 + v).substr(1);
    values.push_back(std::string(kWidth - number.size(), 'x') + number);
  }
  // Each value twice.
  for (int copy = 0; copy < 2; ++copy)
    for (const std::string& value : values)
      ASSERT_EQ(RunCounted(u"INSERT INTO wide VALUES ('" +
                           std::u16string(value.begin(), value.end()) + u"')")
                    .Code,
                0);
  ASSERT_GT(size_t(kValues) * kValues * 2 * kWidth, TnxSqlSeenRecords::kBudget);
  const TRows rows = Query(u"SELECT DISTINCT a.s, b.s FROM wide a, wide b");
  ASSERT_EQ(rows.size(), size_t(kValues) * kValues);
  size_t at = 0;
  for (const std::string& a : values)
    for (const std::string& b : values) ASSERT_EQ(rows[at++], a + "|" + b) << at;
}

// Texts of 1 to 17 bytes and of 31 to 33 (the byte-wise, word-wise and
// sixteen-byte steps, their edges and an overlapping last step).
constexpr size_t kPrintableLengths[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                        12, 13, 14, 15, 16, 17, 31, 32, 33};

// Every byte value at every place of such texts, among printable
// neighbours: printable exactly when the byte is 0x20 to 0x7E.
TEST(nxsqlSeenRecords, PrintableAsciiIsEveryByteFrom0x20To0x7E) {
  EXPECT_TRUE(nxSqlIsPrintableAscii(nullptr, 0));
  for (const size_t length : kPrintableLengths)
    for (size_t at = 0; at < length; ++at)
      for (int value = 0; value < 256; ++value) {
        std::vector<uint8_t> text(length, uint8_t(at % 2 == 0 ? 0x20 : 0x7E));
        text[at] = uint8_t(value);
        ASSERT_EQ(nxSqlIsPrintableAscii(text.data(), length), value >= 0x20 && value <= 0x7E)
            << length << " " << at << " " << value;
      }
}

// Texts of those lengths with a zero byte at each place or none, and every
// byte value at every place: printable exactly when every byte before the
// first zero is 0x20 to 0x7E, whatever follows that zero.
TEST(nxsqlSeenRecords, PrintableAsciiToZeroStopsAtTheFirstZero) {
  EXPECT_TRUE(nxSqlIsPrintableAsciiToZero(nullptr, 0));
  std::vector<uint8_t> text;
  for (const size_t length : kPrintableLengths)
    for (size_t zero = 0; zero <= length; ++zero)
      for (size_t at = 0; at < length; ++at)
        for (int value = 0; value < 256; ++value) {
          // Past the zero an unprintable byte, which must not count.
          text.assign(length, 0x01);
          for (size_t i = 0; i < std::min(zero, length); ++i)
            text[i] = uint8_t(i % 2 == 0 ? 0x20 : 0x7E);
          if (zero < length) text[zero] = 0;
          text[at] = uint8_t(value);
          const auto end = std::find(text.begin(), text.end(), uint8_t(0));
          const bool expected =
              std::all_of(text.begin(), end, [](uint8_t c) { return c >= 0x20 && c <= 0x7E; });
          ASSERT_EQ(nxSqlIsPrintableAsciiToZero(text.data(), length), expected)
              << length << " " << zero << " " << at << " " << value;
        }
}

// Seeded records appended in runs, repeats and all, each run then indexed
// and followed by a few records added: the set holds each record once, the
// first of it where it came, and answers as a set; an append past the
// budget keeps nothing.
TEST(nxsqlSeenRecords, AppendedRecordsLoseTheirRepeatsWhenIndexed) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  struct TShape {
    size_t Length, Values, Run;
  };
  // Many repeats, few, and none but by chance.
  for (const TShape shape : {TShape{1, 50, 300}, TShape{8, 3000, 1000}, TShape{24, 1 << 30, 2500}}) {
    SCOPED_TRACE(shape.Length);
    TnxSqlSeenRecords seen(shape.Length);
    std::vector<std::string> first;
    std::set<std::string> kept;
    const auto record = [&] {
      std::string bytes(shape.Length, 'r');
      const uint32_t value = uint32_t(random() % shape.Values);
      std::memcpy(bytes.data(), &value, std::min(shape.Length, sizeof value));
      return bytes;
    };
    for (int round = 0; round < 4; ++round) {
      for (size_t i = 0; i < shape.Run; ++i) {
        const std::string bytes = record();
        ASSERT_TRUE(seen.Append(reinterpret_cast<const uint8_t*>(bytes.data())));
        if (kept.insert(bytes).second) first.push_back(bytes);
      }
      seen.Index();
      for (int i = 0; i < 20; ++i) {
        const std::string bytes = record();
        const bool fresh = kept.insert(bytes).second;
        if (fresh) first.push_back(bytes);
        ASSERT_EQ(seen.Add(reinterpret_cast<const uint8_t*>(bytes.data())), fresh);
      }
      ASSERT_EQ(seen.Count(), first.size());
      for (size_t n = 0; n < first.size(); ++n)
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(seen.Record(n)), shape.Length),
                  first[n])
            << n;
    }
  }
  TnxSqlSeenRecords small(4, 8);
  for (const char* bytes : {"abcd", "abcd"})
    EXPECT_TRUE(small.Append(reinterpret_cast<const uint8_t*>(bytes)));
  EXPECT_FALSE(small.Append(reinterpret_cast<const uint8_t*>("efgh")));
  small.Index();
  EXPECT_EQ(small.Count(), size_t(1));
  EXPECT_TRUE(small.Append(reinterpret_cast<const uint8_t*>("efgh")));
  EXPECT_EQ(small.Count(), size_t(2));
}

// Seeded records, most of them repeats, many differing in one byte only,
// enough of them that the set grows: it answers as a set of strings does
// while it holds them all; past its budget a record it kept is still seen,
// any other counts as new every time.
TEST(nxsqlSeenRecords, AnswersAsASetUntilItsBudgetThenCountsOthersAsNew) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  struct TShape {
    size_t Length, Positions, Values;
  };
  // 256, 64 and 10,000 distinct records at most.
  for (const TShape shape : {TShape{1, 1, 256}, TShape{3, 3, 4}, TShape{13, 4, 10}}) {
    SCOPED_TRACE(shape.Length);
    for (const size_t budgetRecords : {size_t(50), size_t(100000)}) {
      SCOPED_TRACE(budgetRecords);
      TnxSqlSeenRecords seen(shape.Length, budgetRecords * shape.Length);
      std::set<std::string> kept;
      for (int i = 0; i < 20000; ++i) {
        std::string record(shape.Length, 'a');
        for (size_t k = 0; k < shape.Positions; ++k)
          record[k * 5 % shape.Length] = char(random() % shape.Values);
        const bool fresh = !kept.contains(record);
        if (fresh && kept.size() < budgetRecords) kept.insert(record);
        ASSERT_EQ(seen.Add(reinterpret_cast<const uint8_t*>(record.data())), fresh) << i;
      }
      EXPECT_EQ(seen.Complete(), budgetRecords == 100000);
    }
  }
}

// Strings of 0 to 5 bytes, one the prefix of another, zero bytes among
// them, enough to grow the table: numbered in the order they came, found
// by their bytes, a refused one left out.
TEST(nxsqlSeenRecords, ByteStringsOfEveryLengthKeepTheirNumbers) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  TnxSqlByteStrings strings;
  std::map<std::string, uint32_t> model;
  for (int i = 0; i < 20000; ++i) {
    std::string bytes(random() % 6, '\0');
    for (char& c : bytes) c = char(random() % 7);
    const bool allow = random() % 8 != 0;
    const auto [number, added] = strings.Insert(bytes, allow);
    const auto known = model.find(bytes);
    if (known != model.end()) {
      EXPECT_EQ(number, known->second) << i;
      EXPECT_FALSE(added) << i;
    } else if (!allow) {
      EXPECT_EQ(number, TnxSqlByteStrings::npos) << i;
      EXPECT_FALSE(added) << i;
    } else {
      EXPECT_EQ(number, uint32_t(model.size())) << i;
      EXPECT_TRUE(added) << i;
      model.emplace(bytes, number);
    }
  }
  ASSERT_GT(model.size(), 1024u);
  for (const auto& [bytes, number] : model) EXPECT_EQ(strings.Find(bytes), number);
  EXPECT_EQ(strings.Find(std::string(6, '\0')), TnxSqlByteStrings::npos);
}

// Strings made after others in the same thread start empty in the buffers
// those left, whichever of them held the strings last (moved or not): no
// earlier string is found or numbered, and the buffers are reused.
TEST(nxsqlSeenRecords, ByteStringsInTheThreadsKeptBuffersHoldOnlyTheirOwn) {
  auto fill = [](TnxSqlByteStrings& strings, char first, int count) {
    for (int i = 0; i < count; ++i) {
      const std::string bytes = first + std::to_string(i);
      ASSERT_EQ(strings.Insert(bytes), std::make_pair(uint32_t(i), true)) << bytes;
    }
  };
  const char* kept = nullptr;
  {
    TnxSqlByteStrings first;
    fill(first, 'a', 5000);
    TnxSqlByteStrings moved(std::move(first));
    EXPECT_EQ(moved.Find("a42"), 42u);
    kept = moved.At(0).data();
  }
  for (const char round : {'b', 'c'}) {
    TnxSqlByteStrings next;
    EXPECT_EQ(next.Count(), 0u);
    EXPECT_EQ(next.Size(), 0u);
    EXPECT_EQ(next.Find("a42"), TnxSqlByteStrings::npos);
    fill(next, round, 5000);
    EXPECT_EQ(next.At(0).data(), kept) << round;
    EXPECT_EQ(next.Find("a42"), TnxSqlByteStrings::npos);
    EXPECT_EQ(next.Find(std::string(1, round) + "4999"), 4999u);
    // Two alive at once: the second starts in buffers of its own.
    TnxSqlByteStrings beside;
    EXPECT_EQ(beside.Count(), 0u);
    EXPECT_EQ(beside.Insert("x"), std::make_pair(0u, true));
  }
}

// Slots grown three times over, each time in the room the thread kept from
// the slots before, which holds their entries: every entry put is found
// with its number, none of the earlier slots' entries shows through, and
// each round reuses the room it was left.
TEST(nxsqlSeenRecords, SlotsInAKeptRoomHoldOnlyTheirOwnEntries) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  size_t roomBefore = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    TnxSqlHashSlots slots;
    slots.Start();
    std::vector<uint32_t> hashes;
    const auto find = [&](uint32_t hash) {
      return slots.Find(hash, [&](uint32_t number) {
        EXPECT_LT(number, hashes.size()) << "an entry of earlier slots";
        return number < hashes.size() && hashes[number] == hash;
      });
    };
    for (int i = 0; i < 30000; ++i) {
      const uint32_t hash = uint32_t(random());
      const size_t slot = find(hash);
      if (slots.At(slot) != TnxSqlHashSlots::npos) continue;
      hashes.push_back(hash);
      slots.Put(slot, hash, uint32_t(hashes.size() - 1), hashes.size());
    }
    ASSERT_GT(slots.Count(), size_t(32768));
    for (size_t n = 0; n < hashes.size(); ++n) ASSERT_EQ(slots.At(find(hashes[n])), n);
    if (round > 0) {
      EXPECT_EQ(slots.RoomCount(), roomBefore);
    }
    roomBefore = slots.RoomCount();
  }
}

// A set made after another of the thread fills the records' room the
// other grew, and answers as a set all the same.
TEST(nxsqlSeenRecords, ALaterSetFillsTheRoomOfTheOneBefore) {
  const uint8_t* room = nullptr;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    TnxSqlSeenRecords seen(8);
    for (uint64_t i = 0; i < 5000; ++i) {
      const uint64_t record = i * 7 % 3000 + uint64_t(round) * 10000;
      ASSERT_EQ(seen.Add(reinterpret_cast<const uint8_t*>(&record)), i < 3000) << i;
    }
    if (round > 0) {
      EXPECT_EQ(seen.Record(0), room);
    }
    room = seen.Record(0);
  }
}

// Records put in an order that keeps all of them, some, one or none,
// numbers in and out of place: each place then holds the record its number
// named, and the rest are gone.
TEST(nxsqlSeenRecords, ArrangedRecordsStandInTheOrderGiven) {
  const uint32_t seed = Seed();
  SCOPED_TRACE("NX_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  constexpr size_t kRecords = 300;
  std::vector<uint32_t> all(kRecords);
  for (size_t i = 0; i < kRecords; ++i) all[i] = uint32_t(i);
  std::vector<uint32_t> shuffled = all;
  std::shuffle(shuffled.begin(), shuffled.end(), random);
  std::vector<uint32_t> some = shuffled;
  some.resize(kRecords / 3);
  const std::vector<uint32_t> orders[] = {
      all, {all.rbegin(), all.rend()}, shuffled, some, {7}, {}};
  for (const std::vector<uint32_t>& order : orders) {
    SCOPED_TRACE(order.size());
    TnxSqlSeenRecords seen(5);
    for (size_t i = 0; i < kRecords; ++i) {
      const std::string record = "r" + std::to_string(1000 + i);
      ASSERT_TRUE(seen.Add(reinterpret_cast<const uint8_t*>(record.data())));
    }
    std::vector<uint32_t> given = order;
    seen.Arrange(given);
    ASSERT_EQ(seen.Count(), order.size());
    for (size_t i = 0; i < order.size(); ++i)
      ASSERT_EQ(std::string(reinterpret_cast<const char*>(seen.Record(i)), 5),
                "r" + std::to_string(1000 + order[i]))
          << i;
  }
}

}  // namespace
}  // namespace nx::test
