// SQL filters on server cursors and on a TnxTable: which records a
// condition lets through, its compile messages, and conditions that are
// not one WHERE clause.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "SqlFilterTestSupport.h"
#include "SqlTestSupport.h"
#include "engine/dictionary/FilterTestSupport.h"
#include "nxdbTable.h"
#include "nxsdFilterEngineSQL.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsqlFilterStatement.h"
#include "nxsqlValues.h"
#include "nxsrThreadContext.h"

namespace nx::test {
namespace {

class nxsqlFilterStatementTest : public TSqlFilterWorld {
protected:
  nxsqlFilterStatementTest() {
    auto d = SqlItemsDictionary();
    CreateTable("Items", *d);
    const TSqlFilterRun fill = Run(
        u"INSERT INTO Items (K, N, S, D) VALUES (1, 10, 'apple', DATE '2026-01-01');"
        u"INSERT INTO Items (K, N, S, D) VALUES (2, NULL, 'banana', DATE '2026-01-02');"
        u"INSERT INTO Items (K, N, S, D) VALUES (3, 30, NULL, NULL);"
        u"INSERT INTO Items (K, N, S, D) VALUES (4, 40, 'avocado', DATE '2026-01-04');"
        u"INSERT INTO Items (K, N, S, D) VALUES (5, -5, 'Cherry', DATE '2026-01-05')");
    EXPECT_EQ(fill.Code, 0) << fill.Message;
  }

  // The keys a server cursor shows under the filter; "error: " and the
  // message as the only key text when the filter is refused.
  std::string CursorKeys(const std::u16string& condition) {
    TnxServerObjectPtr<TnxAbstractCursor> cursor = Open("Items");
    TnxFilterHandle handle = nullptr;
    const TnxResult code = cursor->AddFilter(TnxSqlFilterDescriptor(condition), handle);
    if (code != 0) return "error " + std::to_string(code) + ": " + LastMessage();
    EXPECT_EQ(cursor->ActivateFilter(handle), 0);
    return Joined(Keys(*cursor));
  }
  std::string TableKeys(const std::string& condition) {
    TnxTable table;
    table.SetDatabase(M.Database.get());
    table.SetTableName("Items");
    table.SetFilterType(ftSqlWhere);
    table.SetFilterText(condition);
    table.SetFiltered(true);
    table.Open();
    std::vector<int32_t> keys;
    for (table.First(); !table.Eof(); table.Next())
      keys.push_back(table.FieldByName("K").AsInteger());
    table.Close();
    return Joined(keys);
  }
  static std::string Joined(const std::vector<int32_t>& keys) {
    std::string text;
    for (int32_t key : keys) text += (text.empty() ? "" : ",") + std::to_string(key);
    return text;
  }
};

TEST_F(nxsqlFilterStatementTest, TheConditionChoosesTheRecordsNullsNeverMatch) {
  const struct {
    const char* Condition;
    const char* Keys;
  } cases[] = {
      {"N > 10", "3,4"},
      {"N >= 10 AND S LIKE 'a%'", "1,4"},
      {"S = 'banana' OR N < 0", "2,5"},
      {"NOT (N > 0)", "5"},
      {"N <> 10", "3,4,5"},
      {"D >= DATE '2026-01-02'", "2,4,5"},
      {"D < DATE '2026-01-02' OR D IS NULL", "1,3"},
      {"N IN (10, 30)", "1,3"},
      {"S NOT IN ('apple', 'banana')", "4,5"},
      {"N BETWEEN 0 AND 35", "1,3"},
      {"S IS NULL", "3"},
      {"N IS NOT NULL AND D IS NULL", "3"},
      {"UPPER(S) = 'CHERRY'", "5"},
      {"S LIKE '%an%'", "2"},
      {"k > 3", "4,5"},
      {"K IN (SELECT K FROM Items WHERE N >= 30)", "3,4"},
      {"EXISTS (SELECT * FROM Items i WHERE i.N = 40)", "1,2,3,4,5"},
      {"N > (SELECT MIN(N) FROM Items) + 15", "3,4"},
      {"N + 1 > 11", "3,4"},
      {"FALSE", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Condition);
    EXPECT_EQ(CursorKeys(U16(c.Condition)), c.Keys);
    EXPECT_EQ(TableKeys(c.Condition), c.Keys);
  }
}

TEST_F(nxsqlFilterStatementTest, ACompileFailureRefusesTheFilterWithItsMessage) {
  const struct {
    const char* Condition;
    const char* Message;  // the start of the message
  } cases[] = {
      // The condition's first character is column 23 of the wrapped text.
      {"N > ", "Syntax error at line 1 pos 27: "},
      {"N = 1 AND", "Syntax error at line 1 pos 32: "},
      {"CONTAINS(S, 'a')",
       "The statement \"CONTAINS(S, 'a')\" cannot be used as a stand-alone SQL filter "
       "statement"},
      {"N > 0; DELETE FROM Items", "Syntax error at line 1 pos 28"},
      // Beyond one condition: the last token of the text is named.
      {"N > 0 UNION SELECT * FROM Items", "Syntax error at line 1 pos 54"},
      {"N > 0 ORDER BY K", "Syntax error at line 1 pos 39"},
      {"N > 1 \x01", "Invalid token: error at line 1 pos 29"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Condition);
    const std::string keys = CursorKeys(U16(c.Condition));
    EXPECT_TRUE(keys.starts_with("error ")) << keys;
    EXPECT_NE(keys.find(c.Message), std::string::npos) << keys;
  }
  // Nothing of a refused text ran: every row is still there.
  TnxServerObjectPtr<TnxAbstractCursor> cursor = Open("Items");
  EXPECT_EQ(Joined(Keys(*cursor)), "1,2,3,4,5");
}

// Each reading of the clock moves it on by Step milliseconds.
class TFilterStepClock final : public IClock {
public:
  explicit TFilterStepClock(int64_t step) : FStep(step) {}
  int64_t NowMs() override { return FNow += FStep; }
  void Sleep(int64_t ms) override { FNow += ms; }

private:
  const int64_t FStep;
  std::atomic<int64_t> FNow{1000};
};

// A deadline that passes while the filter's sub-query runs ends the scan
// with the time-out: the record is neither dropped nor kept.
TEST_F(nxsqlFilterStatementTest, ADeadlineInsideTheFilterEndsTheScan) {
  auto d = TnxServerDataDict::Create();
  d->FieldsDescriptor().AddField("V", "", nxtInt32, 0, 0, false);
  CreateTable("Big", *d);
  {
    TnxSqlDatabaseProxy& proxy = nxGetSqlDatabaseProxy(*Db, TnxSqlEngine::kLocale, dmPersistant);
    std::unique_ptr<TnxSqlTableProxy> big(proxy.OpenTable(nullptr, "", "", true, 1, "", "Big"));
    // More rows than four of the sub-query's deadline checks apart.
    for (int32_t v = 0; v < 4200; ++v) {
      big->InitRecordBuffer();
      big->FindField("V")->SetValue(Variant(v), 0, false);
      ASSERT_EQ(big->InsertRecord(false), 0);
    }
  }
  TnxServerObjectPtr<TnxAbstractCursor> cursor = Open("Items", nullptr, 1000);
  TnxFilterHandle handle = nullptr;
  ASSERT_EQ(cursor->AddFilter(TnxSqlFilterDescriptor(u"EXISTS (SELECT * FROM Big WHERE V < 0) "
                                                     u"OR N IS NULL OR N IS NOT NULL"),
                              handle),
            0);
  ASSERT_EQ(cursor->ActivateFilter(handle), 0);
  EXPECT_EQ(Joined(Keys(*cursor)), "1,2,3,4,5");

  TFilterStepClock clock(400);
  IClock* previous = nxSetEngineClock(&clock);
  TnxResult endCode = 0;
  const std::vector<int32_t> keys = Keys(*cursor, &endCode);
  nxSetEngineClock(previous);
  EXPECT_EQ(endCode, nxeTimeOut);
  EXPECT_TRUE(keys.empty()) << Joined(keys);
}

// A filter made without a server cursor has no database: a sub-query is
// refused or cannot open its table, never reaching a missing proxy.
TEST_F(nxsqlFilterStatementTest, WithoutACursorASubqueryCannotOpenItsTable) {
  TTestFieldsSource source;
  source.Add("K", nxtInt32, 0, 4);
  TBytes record = source.NewRecord();
  std::string failure;
  try {
    TnxSqlFilterStatement statement(&source, u"K IN (SELECT K FROM Items)");
    statement.Evaluate(record.data());
  } catch (const std::exception& e) {
    failure = e.what();
  }
  EXPECT_FALSE(failure.empty());
  EXPECT_EQ(source.Refs, 0);
}

// Host fields read where the record stores them answer as their Variants
// do: each numeric and text kind, NULL, limits, a padded CHAR, a short and
// a wide string and a field of another code page, and the error a sum
// overflowing 64 bits raises.
TEST_F(nxsqlFilterStatementTest, HostFieldsReadInPlaceAnswerAsTheirVariants) {
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  f.AddField("B", "", nxtByte, 0, 0, false);
  f.AddField("T", "", nxtInt8, 0, 0, false);
  f.AddField("V", "", nxtWord16, 0, 0, false);
  f.AddField("I", "", nxtInt32, 0, 0, false);
  f.AddField("U", "", nxtWord32, 0, 0, false);
  f.AddField("L", "", nxtInt64, 0, 0, false);
  f.AddField("G", "", nxtSingle, 0, 0, false);
  f.AddField("R", "", nxtDouble, 0, 0, false);
  f.AddField("S", "", nxtNullString, 10, 0, false);
  f.AddField("P", "", nxtNullString, 6, 6, false);
  f.AddField("H", "", nxtShortString, 10, 0, false);
  f.AddField("W", "", nxtWideString, 10, 0, false);
  f.AddField("Y", "", nxtNullString, 10, 0, false);
  f.Field(12).CreateLocaleDescriptor().SetOverrideStorageCodePage(1251);
  d->CheckValid(true);
  const Variant n = Variant::Null();
  const auto text = [](const char16_t* t) { return Variant(std::u16string(t)); };
  const std::vector<std::vector<Variant>> rows = {
      {Variant(int32_t(200)), Variant(int32_t(-5)), Variant(int32_t(65535)), Variant(int32_t(7)),
       Variant(int64_t(4294967295)), Variant(int64_t(INT64_MAX)), Variant(0.5), Variant(0.5),
       text(u"abc"), text(u"ab"), text(u"xabc"), text(u"abc"), text(u"ABC")},
      {n, n, n, n, n, n, n, n, n, n, n, n, n},
      {Variant(int32_t(0)), Variant(int32_t(127)), Variant(int32_t(0)), Variant(int32_t(-7)),
       Variant(int64_t(2147483648)), Variant(int64_t(-3)), Variant(1e30), Variant(1e30 + 1),
       text(u""), text(u" ab"), text(u""), text(u"\u00e9b\u00e9"), text(u"\u0430bc")},
      {Variant(int32_t(1)), Variant(int32_t(1)), Variant(int32_t(1)), Variant(int32_t(1)),
       Variant(int64_t(1)), Variant(int64_t(1)), Variant(1.0), Variant(1.0 + 1e-12),
       text(u"a%b "), text(u"abcdef"), text(u"ab "), text(u"_b"), text(u"ab")},
  };
  const char* const conditions[] = {
      "I > 5",           "U > 2147483647",     "L + I < 0",          "R = G",
      "B + V < 300",     "T BETWEEN -5 AND 5", "L + 1 > 0",          "R * 2 > L",
      "S LIKE 'a%'",     "P LIKE 'ab'",        "P LIKE ' ab'",       "H LIKE '%c'",
      "H LIKE 'ab'",     "W LIKE '_b%'",       "Y LIKE 'a%' IGNORE CASE",
      "Y LIKE '%bc'",    "I > 0 AND S LIKE '%b%'", "S NOT LIKE '%!%%' ESCAPE '!'",
      // A 32-bit integer against an integer bound under each operator, a
      // bound on the left, and against bounds that are not integers.
      "I = 7",           "I <> 7",             "I <= -7",            "I >= 1",
      "I < 1",           "5 < I",              "-7 >= I",            "I > 0.5",
      "I = 7.0",         "I < -2147483649",    "I <> 1e10",          "I BETWEEN -7 AND 1",
      // Conjunctions of such comparisons with each other and with other
      // factors, NULLs among the fields.
      "I > 0 AND U > 2147483647",              "T BETWEEN -5 AND 5 AND NOT (R = G)",
      "L > 0 AND I <> 7 AND B < 100",          "NOT (I BETWEEN -7 AND 1) AND R > 0",
      "I >= 1 AND S LIKE 'a%' AND G < 1",      "S LIKE 'a%' AND 0.5 <= G AND V <> 0",
      "S LIKE 'ab%'",                          "NOT (S LIKE 'ab%') AND I <> 0",
      "S NOT LIKE 'a%' AND B >= 0",            "NOT (S NOT LIKE 'a%%') AND T > -9",
      "Y LIKE 'a%' AND I > -100",              "P LIKE 'abcdef%' AND I > -100",
      "P LIKE 'abcdefg%' AND I > -100",        "H LIKE 'ab%' AND I > -100",
      "S LIKE 'a%b%' AND I > -100",            "S LIKE 'a_%' AND I > -100",
      "W LIKE 'ab%' AND I > -100",
      // Ranges of one field side by side, tested as their overlap: empty,
      // a single value, reversed bounds, NOT and another field between.
      "I BETWEEN -7 AND 7 AND I BETWEEN 1 AND 9", "I >= 1 AND I <= 1",
      "I > 1 AND I < 1",                       "I BETWEEN 7 AND -7",
      "I BETWEEN -7 AND 7 AND I <> 1",         "I BETWEEN -7 AND 7 AND NOT (I > 1)",
      "I >= -7 AND U > 0 AND I <= 1",          "I BETWEEN -7 AND 1 AND I > -2147483649",
      "NOT (I BETWEEN -7 AND 7 AND I BETWEEN 1 AND 9)",
  };
  std::vector<uint8_t> record(size_t(f.GetRecordLength()));
  const auto fill = [&](const std::vector<Variant>& row) {
    f.InitRecord(record.data());
    for (size_t i = 0; i < row.size(); ++i) f.SetFieldValue(record.data(), int32_t(i), row[i]);
  };
  // TRUE, FALSE or NULL as the condition and its negation pass, or the
  // error.
  const auto answer = [&](TnxSqlFilterStatement& holds, TnxSqlFilterStatement& fails) {
    std::string shown;
    try {
      shown = holds.Evaluate(record.data()) ? "TRUE" : fails.Evaluate(record.data()) ? "FALSE" : "NULL";
    } catch (const std::exception& e) {
      shown = e.what();
    }
    return shown;
  };
  for (const char* condition : conditions) {
    SCOPED_TRACE(condition);
    const std::u16string holds = U16(condition), fails = u"NOT (" + U16(condition) + u")";
    nxSqlSetNumbersInPlace(false);
    nxSqlSetTextInPlace(false);
    TnxSqlFilterStatement viaVariants(&f, holds), viaVariantsNot(&f, fails);
    nxSqlSetNumbersInPlace(true);
    nxSqlSetTextInPlace(true);
    TnxSqlFilterStatement inPlace(&f, holds), inPlaceNot(&f, fails);
    for (size_t r = 0; r < rows.size(); ++r) {
      fill(rows[r]);
      EXPECT_EQ(answer(inPlace, inPlaceNot), answer(viaVariants, viaVariantsNot)) << "row " << r;
    }
  }
}

// After its first truth a filter goes straight to its WHERE clause: every
// later truth, and every error, is what a first evaluation gives.
TEST_F(nxsqlFilterStatementTest, LaterTruthsAnswerAsFirstOnes) {
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  f.AddField("I", "", nxtInt32, 0, 0, false);
  f.AddField("S", "", nxtNullString, 10, 0, false);
  d->CheckValid(true);
  const std::vector<std::pair<Variant, Variant>> rows = {
      {Variant(int32_t(7)), Variant(std::string("abc"))},
      {Variant::Null(), Variant::Null()},
      {Variant(int32_t(3)), Variant(std::string("xbc"))},
      {Variant(int32_t(9)), Variant::Null()},
      {Variant(int32_t(9)), Variant(std::string("abd"))},
      {Variant(int32_t(10)), Variant(std::string("xab"))},
  };
  const char* const conditions[] = {
      "I > 5",          "(I > 5)",       "NOT (I > 5)",         "I > 5 OR S IS NULL",
      "I > 5 AND S LIKE 'a%'", "I IN (3, 7)", "1 = 1", "FALSE",
      "10 / (I - 3) > 1",
      // Comparisons with constants among other factors, in either order,
      // one of them raising for I = 3.
      "I > 5 AND I < 8", "NOT (I > 5) AND S LIKE 'a%'", "I BETWEEN 3 AND 7 AND S IS NULL",
      "I > 5 AND 10 / (I - 3) > 1", "10 / (I - 3) > 1 AND I > 5",
      "I NOT BETWEEN 4 AND 8 AND I > 0", "S LIKE '%c' AND I >= 7 AND 9 >= I",
      // A LIKE that the first rows do not reach.
      "I > 8 AND S LIKE 'ab%'", "I > 8 AND NOT (S LIKE 'ab%')", "I > 8 AND S NOT LIKE 'x%'",
  };
  std::vector<uint8_t> record(size_t(f.GetRecordLength()));
  const auto answer = [&](TnxSqlFilterStatement& statement) {
    try {
      return std::string(statement.Evaluate(record.data()) ? "TRUE" : "not TRUE");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  for (const char* condition : conditions) {
    SCOPED_TRACE(condition);
    TnxSqlFilterStatement kept(&f, U16(condition));
    for (size_t r = 0; r < rows.size(); ++r) {
      f.InitRecord(record.data());
      f.SetFieldValue(record.data(), 0, rows[r].first);
      f.SetFieldValue(record.data(), 1, rows[r].second);
      TnxSqlFilterStatement first(&f, U16(condition));
      EXPECT_EQ(answer(kept), answer(first)) << "row " << r;
    }
  }
}

}  // namespace
}  // namespace nx::test
