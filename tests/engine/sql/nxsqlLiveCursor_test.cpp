// Live SELECT results: the cursor reads and writes the base table, the
// refusals fall back to the normal result with their log line, and live
// and copied results show the same rows.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "HexFixture.h"
#include "IcuCodePages.h"
#include "SqlStatementSupport.h"
#include "nxllUtils.h"
#include "nxsqlBlock.h"
#include "nxsqlStatement.h"
#include "nxsqlValues.h"
#include "nxsrMappingCursor.h"

namespace nx::test {
namespace {

// Open passes this as the second argument of Execute to ask for a live result, and 0 for the
// copied one.
constexpr uint8_t kLiveCursorLiveKind = 2;

// What one Open gives back. An empty Error means that every step went through. When preparing or
// setting parameters fails, Open returns early, so Cursor stays null and Log stays empty, and
// tests check Error and Cursor before they read rows.
struct TLiveRun {
  TnxAbstractCursor* Cursor = nullptr;
  std::vector<std::string> Log;
  std::string Error;
};

// Runs queries against the five People rows filled in below. Most tests open the same text twice,
// live and copied, and compare the rows, so the copied run serves as the expected answer. Cursors
// are freed by each test, statements by the destructor.
class nxsqlLiveCursorTest : public TSqlEngineWorld {
protected:
  nxsqlLiveCursorTest() {
    // The values are A, B and Name; Note is left NULL. Expected rows and key ranges throughout the
    // tests are worked out from these numbers, so a change here reaches almost every test.
    Fill({{1, 10, "ann"}, {2, 20, "bob"}, {3, 30, "cid"}, {4, 40, "dan"}, {5, 50, "eve"}});
  }
  ~nxsqlLiveCursorTest() override {
    // This body runs before the base class is torn down, so the statements go while the fixture's
    // database still exists. A test that frees the statements itself has to clear the vector, or
    // they would be freed a second time here.
    for (TnxAbstractStatement* statement : Statements) nxFreeServerObject(statement);
  }

  // Runs Text asking for a live result (or not); the cursor stays the
  // caller's, the statement the fixture's.
  TLiveRun Open(std::u16string_view text, bool live = true, TnxServerDatabase* database = nullptr,
               TnxSqlParamList* params = nullptr) {
    TLiveRun run;
    TnxAbstractStatement* statement = nullptr;
    // A null database means the fixture's own Db. The check is an EXPECT because ASSERT macros
    // need a function that returns void.
    EXPECT_EQ((database ? database : Db)->StatementAlloc(statement, 0), 0);
    // Recorded before Prepare, so that a statement which fails to prepare is still freed by the
    // destructor.
    Statements.push_back(statement);
    // Messages is shared by all runs of the fixture; clearing it keeps an earlier statement's text
    // out of this run's Error.
    Messages.Clear();
    if (statement->Prepare(0, text, &Messages) != 0) {
      run.Error = Bytes(Messages);
      return run;
    }
    TnxSqlBlock* script = dynamic_cast<TnxSqlStatement&>(*statement).Script();
    // Logging has to be on before Execute, since the refusal reasons and range lines that the
    // tests look for are written during that call.
    script->SetLogging(true);
    if (params && statement->SetParams(*params, nullptr) != 0) {
      run.Error = "set params failed";
      return run;
    }
    // Any nonzero code is a failure and goes into Error as a number. The log is still copied
    // afterwards, so a failed execution keeps its lines.
    if (const TnxResult code =
            statement->Execute(run.Cursor, live ? kLiveCursorLiveKind : 0, nullptr))
      run.Error = "code " + std::to_string(code);
    run.Log = script->LogLines();
    return run;
  }

  // Every row of any cursor, values joined by "|", sorted unless asked
  // for the cursor's order.
  // Booleans as SQLite writes them (1, 0) when asked.
  static std::vector<std::string> AllRows(TnxAbstractCursor& cursor, bool sorted = true,
                                          bool booleansAsNumbers = false) {
    // Field layout and record length come from the cursor itself, so the same reader serves live
    // cursors, copies and cursors of another database.
    TnxFieldsDescriptor& fields = cursor.GetDataDictionary()->FieldsDescriptor();
    std::vector<uint8_t> record(size_t(fields.GetRecordLength()));
    std::vector<std::string> rows;
    // Going back to the start on each call lets a test read one cursor twice, as the test of later
    // table changes does to see the new rows.
    EXPECT_EQ(cursor.SetToBegin(), 0);
    // Any nonzero code ends the loop, the end of the rows included.
    while (cursor.RecordGetNext(nxltNoLock, record.data()) == 0) {
      std::string row;
      bool first = true;
      for (int32_t i = 0; i < fields.GetFieldCount(); ++i) {
        // A live cursor may present key columns of its index as hidden fields. Showing them would
        // make its rows differ from those of the copy, which is compared by visible columns alone.
        if (fields.Field(i).Hidden()) continue;
        Variant value;
        cursor.GetFieldValue(record.data(), i, value);
        if (booleansAsNumbers && value.VarType() == varBoolean)
          value = Variant(int32_t(value.AsBoolean()));
        // With B = 20, the list Name, B * 2, Note, A, B gives "bob|40|NULL|2|20". The separator
        // depends on the first visible field and not on index 0, so a hidden field never leaves a
        // stray bar.
        row += (first ? "" : "|") + (value.IsNull() ? std::string("NULL") : value.AsString());
        first = false;
      }
      rows.push_back(row);
    }
    // The sort compares whole strings, not numbers, and expected lists must follow it:
    // "2147483647|1|0" comes before "2|-2|3" because '1' is below '|', and "NULL" comes before
    // "bob" because capitals come before small letters.
    if (sorted) std::sort(rows.begin(), rows.end());
    return rows;
  }

  // Field Name of Record set to Value.
  static void SetField(TnxFieldsDescriptor& fields, std::vector<uint8_t>& record,
                       std::string_view name, const Variant& value) {
    // A name that is not found gives a negative index. The ASSERT leaves only this helper, so the
    // calling test goes on after the failure is recorded.
    const int32_t index = fields.GetFieldIndexByName(name);
    ASSERT_GE(index, 0) << name;
    // Value and null mark are kept apart in the record, so both have to be set. Without the second
    // call, a field that was null, as after InitRecord, would still count as null although its
    // bytes are filled in.
    fields.Field(index).SetValueToBuffer(record.data() + fields.Field(index).fdOffset(), value);
    fields.SetFieldNull(index, record.data(), false);
  }
  // The live run's first record, read with a write lock.
  static void LockFirst(TLiveRun& live, std::vector<uint8_t>& record) {
    // The checks come before the read because a refused request answers with the normal result,
    // and edits made there would say nothing about the live path. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE, since an ASSERT in here ends only this helper.
    ASSERT_EQ(live.Error, "");
    ASSERT_FALSE(Refused(live));
    ASSERT_NE(live.Cursor, nullptr);
    TnxFieldsDescriptor& fields = live.Cursor->GetDataDictionary()->FieldsDescriptor();
    record.assign(size_t(fields.GetRecordLength()), 0);
    ASSERT_EQ(live.Cursor->SetToBegin(), 0);
    // The write lock is taken with the read, so the RecordModify that follows in the tests works
    // on a row already held for writing.
    ASSERT_EQ(live.Cursor->RecordGetNext(nxltWriteLock, record.data()), 0);
  }
  // An ordered query answered live or refused for its order; either way
  // the rows of the copy in the copy's order.
  void ExpectOrderedLive(std::u16string_view query, bool expectLive) {
    SCOPED_TRACE(WideToAnsi(query));
    TLiveRun copy = Open(query, false);
    TLiveRun live = Open(query);
    ASSERT_EQ(copy.Error, "");
    ASSERT_EQ(live.Error, "");
    ASSERT_TRUE(live.Cursor && copy.Cursor);
    // Checked in both directions: an unexpected refusal fails, and so does a live answer where no
    // index should fit the order.
    EXPECT_EQ(Refused(live), !expectLive) << ::testing::PrintToString(live.Log);
    if (!expectLive) {
      // The whole line is required, so a refusal for some other reason does not pass as one for
      // the order.
      EXPECT_TRUE(Logged(live, "Query is ordered in a way that does not match an existing index, "
                               "live request cannot be satisfied"));
    }
    // Passing false keeps the order in which the cursor yields its rows; sorting them would hide
    // the very thing that is tested.
    EXPECT_EQ(AllRows(*live.Cursor, false), AllRows(*copy.Cursor, false));
    nxFreeServerObject(copy.Cursor);
    nxFreeServerObject(live.Cursor);
  }
  // Cp: Greek text in a column that takes the table's locale, Russian in
  // one with its own; neither fits the default code page.
  static constexpr const char16_t* kGreek = u"\u03A9\u03BC\u03AD\u03B3\u03B1";
  static constexpr const char16_t* kRussian = u"\u0416\u0443\u043A";
  void CreateLocaleTable() {
    // Locale 1032 is the table's default and g takes it, while r names 1049 for itself, so a
    // single row holds text of two code pages. Query answers "no cursor" for a statement that has
    // no result set, which is how set-up statements are checked here and below.
    ASSERT_EQ(Query(u"CREATE TABLE Cp DEFAULT LOCALE 1032 (k INT, g VARCHAR(10), "
                    u"r VARCHAR(10) LOCALE 1049)"),
              (std::vector<std::string>{"no cursor"}));
    ASSERT_EQ(Query(u"INSERT INTO Cp VALUES (1, '" + std::u16string(kGreek) + u"', '" +
                    kRussian + u"')"),
              (std::vector<std::string>{"no cursor"}));
  }
  // Looks for the ending shared by the refusal lines expected in these tests, so it answers
  // whether the request was refused but not why.
  static bool Refused(const TLiveRun& run) {
    return std::any_of(run.Log.begin(), run.Log.end(), [](const std::string& line) {
      return line.find("live request cannot be satisfied") != std::string::npos;
    });
  }
  // Compares whole lines, unlike Refused, so a test can pin down one exact reason.
  static bool Logged(const TLiveRun& run, const std::string& text) {
    return std::find(run.Log.begin(), run.Log.end(), text) != run.Log.end();
  }

  // Statements that Open allocated and nobody has freed yet, whichever database they came from.
  std::vector<TnxAbstractStatement*> Statements;
};

// Covers the shapes that must be answered live: plain and calculated columns, ranges, OR, LIKE, an
// alias, CASE and a NULL test. None of them may fall back to the normal result.
TEST_F(nxsqlLiveCursorTest, LiveAndCopiedResultsShowTheSameRows) {
  const char16_t* const queries[] = {
      u"SELECT * FROM People",
      u"SELECT * FROM People WHERE A = 3",
      u"SELECT A, Name FROM People WHERE A < 3",
      u"SELECT A, Name FROM People WHERE A <= 3 OR B > 40",
      u"SELECT Name, B FROM People WHERE A BETWEEN 2 AND 4",
      u"SELECT Name FROM People WHERE Name LIKE 'b%'",
      u"SELECT A, A + B AS S FROM People WHERE A >= 4",
      u"SELECT A, Name || '!' AS X FROM People",
      u"SELECT p.A, p.A + p.B AS T FROM People p WHERE A > 2",
      u"SELECT p.A, Name FROM People p WHERE p.A > 2 AND p.Name LIKE 'd%'",
      u"SELECT A, CASE WHEN B > 25 THEN 'big' ELSE 'small' END AS Size FROM People",
      u"SELECT Name FROM People WHERE Note IS NULL",
  };
  for (const char16_t* query : queries) {
    SCOPED_TRACE(WideToAnsi(query));
    TLiveRun copy = Open(query, false);
    TLiveRun live = Open(query, true);
    ASSERT_EQ(copy.Error, "");
    ASSERT_EQ(live.Error, "");
    ASSERT_TRUE(copy.Cursor && live.Cursor);
    EXPECT_FALSE(Refused(live)) << (live.Log.empty() ? "" : live.Log.back());
    // The missing refusal line alone would not prove much, because a run that never saw the
    // request would lack it too. This line shows that the live request reached the execution.
    EXPECT_TRUE(Logged(live, "Live result requested"));
    EXPECT_EQ(AllRows(*live.Cursor), AllRows(*copy.Cursor));
    nxFreeServerObject(copy.Cursor);
    nxFreeServerObject(live.Cursor);
  }
}

// A calculated number is stored into its presented field as the Variant
// path stores it: each width and kind, NULL, a value past the field's
// range (the Variant path's error), kinds that differ from the field's.
TEST_F(nxsqlLiveCursorTest, CalculatedNumbersInPlaceAnswerAsThroughVariants) {
  // One column for each number kind that the calculations below mix, from BYTE to DOUBLE
  // PRECISION.
  ASSERT_EQ(Query(u"CREATE TABLE Nums (k INT, y BYTE, b BIGINT, d DOUBLE PRECISION, f FLOAT)"),
            (std::vector<std::string>{"no cursor"}));
  // The values sit at the edges: b is one below the largest 64-bit integer, so b + 1 still fits,
  // and the last k is the largest 32-bit integer, so k + 1 = 2147483648 and 7 * k = 15032385529
  // need a wider result. NULL appears in every column, k included.
  ASSERT_EQ(Query(u"INSERT INTO Nums VALUES (1, 200, 9223372036854775806, -1.25, 0.5), "
                  u"(2, NULL, -3, NULL, 1.5), (NULL, 0, NULL, 2.5, NULL), "
                  u"(2147483647, 7, 0, 0.0, -0.25)"),
            (std::vector<std::string>{"no cursor"}));
  struct TCase {
    const char16_t* Query;
    std::vector<std::string> Rows;
  };
  // Rows are listed in the string order of AllRows. In the first case the filter k < 100 drops
  // both 2147483647 and the NULL key, since a comparison with NULL is not true, which leaves "1|2"
  // and "2|4".
  const TCase cases[] = {
      {u"SELECT k, k * 2 AS x FROM Nums WHERE k < 100",
       {"1|2", "2|4"}},
      {u"SELECT k, b + 1 AS x, -b AS z FROM Nums",
       {"1|9223372036854775807|-9223372036854775806", "2147483647|1|0", "2|-2|3", "NULL|NULL|NULL"}},
      {u"SELECT k, d * 2 AS x, k + d AS z, f * 2 AS w FROM Nums",
       {"1|-2.5|-0.25|1", "2147483647|0|2147483647|-0.5", "2|NULL|NULL|3", "NULL|5|NULL|NULL"}},
      {u"SELECT k, y + 1 AS x, y * k AS z FROM Nums",
       {"1|201|200", "2147483647|8|15032385529", "2|NULL|NULL", "NULL|1|NULL"}},
      {u"SELECT k, k + 1 AS x FROM Nums", {"1|2", "2147483647|2147483648", "2|3", "NULL|NULL"}},
  };
  const auto rows = [&](const char16_t* query, bool inPlace) {
    // The switch is not tied to one run, so it is set just before Open and put back to true
    // straight after, before any row is read. Only what Open does sees the chosen setting, and
    // later runs find the usual one.
    nxSqlSetNumbersInPlace(inPlace);
    TLiveRun live = Open(query);
    nxSqlSetNumbersInPlace(true);
    // EXPECT and not ASSERT, because the lambda returns the rows; a run without a cursor yields an
    // empty list, which then fails against the expected rows.
    EXPECT_EQ(live.Error, "");
    EXPECT_FALSE(Refused(live));
    std::vector<std::string> all = live.Cursor ? AllRows(*live.Cursor) : std::vector<std::string>{};
    nxFreeServerObject(live.Cursor);
    return all;
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Query));
    // The two paths are compared with each other and then with fixed rows, so an error that both
    // share is still noticed.
    const std::vector<std::string> throughVariants = rows(c.Query, false);
    EXPECT_EQ(rows(c.Query, true), throughVariants);
    EXPECT_EQ(throughVariants, c.Rows);
  }
}

// A plain column is copied into the presented record at its own width:
// texts of every length up to past 32 bytes, full, shorter, empty and
// NULL, and numbers of each width, live as in the copy.
TEST_F(nxsqlLiveCursorTest, PlainColumnsOfEveryWidthAnswerAsTheCopy) {
  std::u16string create = u"CREATE TABLE Widths (k INT, y BYTE, h SMALLINT, b BIGINT, "
                          u"d DOUBLE PRECISION";
  std::u16string columns = u"k, y, h, b, d";
  // Adds columns t1 VARCHAR(1) to t40 VARCHAR(40), with the same names in the same order in the
  // select list, so each text width in that range is presented once.
  for (int width = 1; width <= 40; ++width) {
    const std::u16string n = AnsiToWide(std::to_string(width), 0);
    create += u", t" + n + u" VARCHAR(" + n + u")";
    columns += u", t" + n;
  }
  ASSERT_EQ(Query(create + u")"), (std::vector<std::string>{"no cursor"}));
  // Row 0 holds full texts, row 1 texts one character short, row 2 empty ones and row 3 NULL in
  // everything but k. In row 1 the column t1 is empty as well, because 1 - 1 = 0.
  for (int row = 0; row < 4; ++row) {
    std::u16string insert = u"INSERT INTO Widths VALUES (" +
                            AnsiToWide(std::to_string(row), 0) +
                            (row == 3 ? u", NULL, NULL, NULL, NULL"
                                      : u", 200, -3000, -9223372036854775807, 0.125");
    for (int width = 1; width <= 40; ++width) {
      // Full, one short of it, empty, NULL.
      const int length = row == 0 ? width : row == 1 ? width - 1 : 0;
      std::string text;
      // The first letter shifts with the width: t3 holds "def" in row 0 and "de" in row 1, while
      // t4 holds "efgh". A copy taken from a neighbouring column's place therefore shows up as
      // wrong text.
      for (int i = 0; i < length; ++i) text += char('a' + (i + width) % 26);
      insert += row == 3 ? u", NULL" : u", '" + AnsiToWide(text, 0) + u"'";
    }
    ASSERT_EQ(Query(insert + u")"), (std::vector<std::string>{"no cursor"}));
  }
  const std::u16string query = u"SELECT " + columns + u" FROM Widths";
  TLiveRun copy = Open(query, false);
  TLiveRun live = Open(query);
  ASSERT_EQ(copy.Error, "");
  ASSERT_EQ(live.Error, "");
  ASSERT_TRUE(copy.Cursor && live.Cursor);
  EXPECT_FALSE(Refused(live));
  const std::vector<std::string> rows = AllRows(*copy.Cursor);
  // Guards the comparison below, which two empty results would also pass.
  EXPECT_EQ(rows.size(), 4u);
  EXPECT_EQ(AllRows(*live.Cursor), rows);
  nxFreeServerObject(copy.Cursor);
  nxFreeServerObject(live.Cursor);
}

// Text keeps its code page through the presented fields, whether the
// column has its own locale or takes the table's.
TEST_F(nxsqlLiveCursorTest, PresentedTextKeepsItsColumnsCodePage) {
  ASSERT_NO_FATAL_FAILURE(CreateLocaleTable());
  const std::u16string greek = kGreek, russian = kRussian;
  // The calculated k + 1 stands beside the plain columns, so the record mixes copied text with a
  // value worked out for each row.
  TLiveRun run = Open(u"SELECT k, g, r, k + 1 AS n FROM Cp");
  ASSERT_EQ(run.Error, "");
  ASSERT_NE(run.Cursor, nullptr);
  EXPECT_FALSE(Refused(run));
  TnxFieldsDescriptor& fields = run.Cursor->GetDataDictionary()->FieldsDescriptor();
  std::vector<uint8_t> record(size_t(fields.GetRecordLength()));
  // Twice: the second read finds what the first one did.
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(run.Cursor->SetToBegin(), 0);
    ASSERT_EQ(run.Cursor->RecordGetNext(nxltNoLock, record.data()), 0);
    const std::u16string expected[] = {u"1", greek, russian, u"2"};
    // The four selected columns come first in the record in select order, so the indexes match the
    // expected values directly.
    for (int32_t i = 0; i < 4; ++i) {
      Variant value;
      run.Cursor->GetFieldValue(record.data(), i, value);
      // Compared as wide text, because neither string fits the default code page and a narrow
      // comparison could lose the difference.
      EXPECT_EQ(value.AsWideString(), expected[i]) << i;
    }
  }
  nxFreeServerObject(run.Cursor);
}

// Text in a locale whose code page is not the default one: a result
// column keeps its operands' locale, or its characters would turn into '?'.
TEST_F(nxsqlLiveCursorTest, ResultColumnsKeepTheirOperandsLocale) {
  ASSERT_NO_FATAL_FAILURE(CreateLocaleTable());
  const std::u16string greek = kGreek, russian = kRussian;
  struct TCase {
    const char16_t* Text;
    std::vector<std::u16string> Values;
  };
  // The table has one row, so each case lists the values of a single record. Some of these queries
  // are refused live, such as the DISTINCT and GROUP BY ones, and the test therefore checks values
  // in both modes without asking whether the request was refused.
  const TCase cases[] = {
      {u"SELECT k, g, r FROM Cp", {u"1", greek, russian}},
      {u"SELECT g || 'x' AS c, r || '' AS d FROM Cp", {greek + u"x", russian}},
      {u"SELECT UPPER(g) AS u FROM Cp", {u"\u03A9\u039C\u0388\u0393\u0391"}},
      {u"SELECT DISTINCT g, r FROM Cp ORDER BY g", {greek, russian}},
      {u"SELECT MIN(g) AS m, MAX(r) AS n FROM Cp", {greek, russian}},
      {u"SELECT MIN(k) AS m, COUNT(*) AS n FROM Cp", {u"1", u"1"}},
      {u"SELECT MIN(k) + 1 AS m FROM Cp", {u"2"}},
      {u"SELECT k, MIN(g) AS m, MAX(r) AS n FROM Cp GROUP BY k", {u"1", greek, russian}},
  };
  for (const TCase& c : cases) {
    for (const bool live : {false, true}) {
      SCOPED_TRACE(WideToAnsi(c.Text) + (live ? " live" : " copied"));
      TLiveRun run = Open(c.Text, live);
      ASSERT_EQ(run.Error, "");
      ASSERT_NE(run.Cursor, nullptr);
      TnxFieldsDescriptor& fields = run.Cursor->GetDataDictionary()->FieldsDescriptor();
      std::vector<uint8_t> record(size_t(fields.GetRecordLength()));
      ASSERT_EQ(run.Cursor->SetToBegin(), 0);
      ASSERT_EQ(run.Cursor->RecordGetNext(nxltNoLock, record.data()), 0);
      // Bounded by the expected values and not by the field count, so further hidden fields of a
      // live record are left unread.
      for (size_t i = 0; i < c.Values.size(); ++i) {
        Variant value;
        run.Cursor->GetFieldValue(record.data(), int32_t(i), value);
        EXPECT_EQ(value.AsWideString(), c.Values[i]) << i;
      }
      nxFreeServerObject(run.Cursor);
    }
  }
}

// The corpus of tests/fixtures/sql/live.sql: set-up statements, then one
// query a line; a line after a query may mark it "--> refused" (not
// answered live) or "--> not in sqlite" (a dialect of our own).
struct TLiveCorpus {
  struct TQuery {
    std::string Text;
    // Must match the outcome exactly in the comparison with the copy; the SQLite comparison leaves
    // such queries out.
    bool Refused = false;
    // Read only by the SQLite comparison. The query still has to answer the same live and copied.
    bool OursOnly = false;
  };
  std::vector<std::string> SetUp;
  std::vector<TQuery> Queries;
};

// Reads line by line with one piece of state, setUp, which starts true and turns false for good at
// the "--! queries" line. Until then statements go to SetUp, afterwards to Queries.
TLiveCorpus ReadLiveCorpus() {
  TLiveCorpus corpus;
  std::ifstream in(nxtest::FixturePath("sql", "live.sql"));
  EXPECT_TRUE(in);
  bool setUp = true;
  std::string line;
  while (std::getline(in, line)) {
    // The marker lines also begin with "--", so they have to be matched before the last branch
    // skips such lines as comments. The match is exact: a marker with a trailing blank would be
    // skipped as a comment.
    if (line == "--! queries") {
      setUp = false;
    } else if (line == "--> refused" || line == "--> not in sqlite") {
      EXPECT_FALSE(corpus.Queries.empty()) << line;
      // A mark belongs to the query before it. With none read yet, back() on the empty vector
      // would be undefined, so the line is reported and passed over.
      if (corpus.Queries.empty()) continue;
      (line == "--> refused" ? corpus.Queries.back().Refused : corpus.Queries.back().OursOnly) =
          true;
    } else if (!line.empty() && !line.starts_with("--")) {
      // A statement must fit on one line and end with its semicolon, which is then cut off, so
      // "SELECT a FROM t;" is stored as "SELECT a FROM t".
      EXPECT_TRUE(line.ends_with(";")) << line;
      line.pop_back();
      if (setUp)
        corpus.SetUp.push_back(line);
      else
        corpus.Queries.push_back({line});
    }
  }
  EXPECT_FALSE(corpus.Queries.empty());
  return corpus;
}

// Queries over tables each under one kind of index; a query answered live
// and copied shows the same rows, and is not refused unless marked so.
TEST_F(nxsqlLiveCursorTest, TheLiveCorpusAnswersAsTheCopy) {
  const TLiveCorpus corpus = ReadLiveCorpus();
  for (const std::string& statement : corpus.SetUp)
    ASSERT_EQ(Query(AnsiToWide(statement)), (std::vector<std::string>{"no cursor"})) << statement;
  const auto& queries = corpus.Queries;
  ASSERT_FALSE(queries.empty());
  for (const TLiveCorpus::TQuery& q : queries) {
    SCOPED_TRACE(q.Text);
    const std::u16string text = AnsiToWide(q.Text);
    TLiveRun copy = Open(text, false);
    TLiveRun live = Open(text, true);
    ASSERT_EQ(copy.Error, "");
    ASSERT_EQ(live.Error, "");
    ASSERT_TRUE(copy.Cursor && live.Cursor);
    // Equality works both ways: a query marked as refused that is now answered live fails too, so
    // the mark in the corpus has to be updated along with the engine.
    EXPECT_EQ(Refused(live), q.Refused) << ::testing::PrintToString(live.Log);
    // The search is case-sensitive, so the corpus has to write ORDER BY in capitals for the row
    // order to be compared. Other queries promise no order and are sorted first.
    const bool ordered = q.Text.find("ORDER BY") != std::string::npos;
    EXPECT_EQ(AllRows(*live.Cursor, !ordered), AllRows(*copy.Cursor, !ordered));
    nxFreeServerObject(copy.Cursor);
    nxFreeServerObject(live.Cursor);
  }
}

// SQLite's rows of a query: values joined by "|", NULL as "NULL", sorted.
std::vector<std::string> LiveCorpusSqliteRows(sqlite3* db, const std::string& text) {
  sqlite3_stmt* statement = nullptr;
  // A text that SQLite cannot prepare comes back as a single row holding its message, so the
  // mismatch in the calling test shows the reason.
  if (sqlite3_prepare_v2(db, text.c_str(), -1, &statement, nullptr) != SQLITE_OK)
    return {std::string("sqlite error: ") + sqlite3_errmsg(db)};
  std::vector<std::string> rows;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      // SQLite returns a null pointer for NULL, and the text is valid only until the next step or
      // finalize, so it is copied into the row at once.
      const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
      row += (i ? "|" : "") + (value ? std::string(value) : std::string("NULL"));
    }
    rows.push_back(row);
  }
  // Each statement is finalized before the test closes the database, because sqlite3_close refuses
  // to close while one is still open.
  sqlite3_finalize(statement);
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The same corpus on SQLite: the live rows are SQLite's rows (as
// multisets). Index options are ours, and indexes change no rows: SQLite
// makes the tables without them; LIKE tells letter cases apart in both.
TEST_F(nxsqlLiveCursorTest, TheLiveCorpusAgreesWithSqlite) {
  const TLiveCorpus corpus = ReadLiveCorpus();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  const auto exec = [&](const std::string& sql) {
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db);
  };
  // By default SQLite's LIKE ignores the case of ASCII letters, which would give other rows than
  // the engine.
  exec("PRAGMA case_sensitive_like=ON");
  for (const std::string& statement : corpus.SetUp) {
    ASSERT_EQ(Query(AnsiToWide(statement)), (std::vector<std::string>{"no cursor"})) << statement;
    // The blanks around the word catch both CREATE INDEX and CREATE UNIQUE INDEX. Those statements
    // run in the engine alone; all other set-up statements run on both sides, so the tables hold
    // the same data.
    if (statement.find(" INDEX ") == std::string::npos) exec(statement);
  }
  size_t compared = 0;
  for (const TLiveCorpus::TQuery& q : corpus.Queries) {
    if (q.OursOnly || q.Refused) continue;
    SCOPED_TRACE(q.Text);
    TLiveRun live = Open(AnsiToWide(q.Text), true);
    ASSERT_EQ(live.Error, "");
    ASSERT_NE(live.Cursor, nullptr);
    EXPECT_FALSE(Refused(live));
    // The last argument turns booleans into 1 and 0, the form in which SQLite reports them.
    EXPECT_EQ(AllRows(*live.Cursor, true, true), LiveCorpusSqliteRows(db, q.Text));
    nxFreeServerObject(live.Cursor);
    ++compared;
  }
  // Keeps the marks from hollowing out the test: of 10 queries at least 6 must have been compared,
  // since 10 / 2 = 5 and the count has to be greater.
  EXPECT_GT(compared, corpus.Queries.size() / 2);
  sqlite3_close(db);
}

TEST_F(nxsqlLiveCursorTest, TheWhereClauseGivesTheDeepestKeyRange) {
  // T: a CHAR column's keys are stored without trailing blanks, which its
  // comparison drops from a literal too; a padded value loses them against
  // an ordinary column.
  for (const char16_t* text :
       {u"CREATE TABLE T (id INT, c CHAR(8), v VARCHAR(8))",
        u"INSERT INTO T VALUES (1, 'abc', 'abc')", u"INSERT INTO T VALUES (2, 'abc  ', 'abc  ')",
        u"CREATE INDEX kc ON T (c IGNORE CASE)", u"CREATE INDEX kv ON T (v IGNORE CASE)"})
    ASSERT_EQ(Query(text), (std::vector<std::string>{"no cursor"})) << WideToAnsi(text);
  // Depth counts the leading key columns that the filter bounds. A = 2 fixes the first, so B > 10
  // can bound the second and gives 2, while A >= 3 is itself a range and B = 30 behind it adds
  // nothing, giving 1. B > 25 alone skips the leading column, and '_o%' has no fixed beginning to
  // search for.
  const struct {
    const char16_t* Query;
    const char* Range;  // the last range line, "" for none
  } cases[] = {
      {u"SELECT Name FROM People WHERE A = 2 AND B > 10", "Found range. Depth:2"},
      {u"SELECT Name FROM People WHERE A = 2 AND B = 20", "Found range. Depth:2"},
      {u"SELECT Name FROM People WHERE A > 2 AND A < 5", "Found range. Depth:1"},
      {u"SELECT Name FROM People WHERE A <= 2", "Found range. Depth:1"},
      {u"SELECT Name FROM People WHERE B = 30 AND A >= 3", "Found range. Depth:1"},
      {u"SELECT A FROM People WHERE Name LIKE 'B%'", "Found range. Depth:1"},
      {u"SELECT A FROM People WHERE Name = 'DAN'", "Found range. Depth:1"},
      {u"SELECT A FROM People WHERE Name LIKE '_o%'", ""},
      {u"SELECT A FROM People WHERE Name > 'B'", ""},
      {u"SELECT A FROM People WHERE A = 1 OR A = 5", ""},
      {u"SELECT A FROM People WHERE B > 25", ""},
      {u"SELECT id FROM T WHERE c = 'abc  '", "Found range. Depth:1"},
      {u"SELECT id FROM T WHERE v = 'abc  '", "Found range. Depth:1"},
      {u"SELECT id FROM T WHERE v = (SELECT c FROM T WHERE id = 1)", "Found range. Depth:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Query));
    TLiveRun copy = Open(c.Query, false);
    TLiveRun live = Open(c.Query);
    ASSERT_EQ(live.Error, "");
    ASSERT_TRUE(live.Cursor && copy.Cursor);
    EXPECT_FALSE(Refused(live));
    // Each later range line replaces the earlier one, so the last one counts. An empty string
    // means that none was logged; the query is still answered live, only without a key range.
    std::string range;
    for (const std::string& line : live.Log)
      if (line.rfind("Found range", 0) == 0) range = line;
    EXPECT_EQ(range, c.Range);
    EXPECT_EQ(AllRows(*live.Cursor), AllRows(*copy.Cursor));
    nxFreeServerObject(copy.Cursor);
    nxFreeServerObject(live.Cursor);
  }
}

TEST_F(nxsqlLiveCursorTest, AnOrderByNeedsAnIndexOfTheSameOrder) {
  // The third case shows that order and range are separate matters: its OR gives no key range, yet
  // the index on A still supplies the order. DESC runs against the index, and B is not its leading
  // column.
  const struct {
    const char16_t* Query;
    bool Live;
  } cases[] = {
      {u"SELECT A, Name FROM People ORDER BY A", true},
      {u"SELECT A, B, Name FROM People WHERE A > 1 ORDER BY A, B", true},
      {u"SELECT A, Name FROM People WHERE A > 1 OR B = 10 ORDER BY A", true},
      {u"SELECT A, Name FROM People ORDER BY A DESC", false},
      {u"SELECT A, B FROM People ORDER BY B", false},
      {u"SELECT A, Name FROM People ORDER BY Name", false},
  };
  for (const auto& c : cases) ExpectOrderedLive(c.Query, c.Live);
}

// An ORDER BY item orders text by its LOCALE or COLLATE name, else by its
// column's locale; a text segment by its own locale, else its column's.
TEST_F(nxsqlLiveCursorTest, AnOrderByMatchesAnIndexOfTheSameLocale) {
  // The ASSERT inside ends only this lambda, so after a failed statement the test still goes on to
  // the next one.
  const auto run = [&](const std::u16string& statement) {
    ASSERT_EQ(Query(statement), (std::vector<std::string>{"no cursor"})) << WideToAnsi(statement);
  };
  // Both tables have the same columns and rows and differ only in the locale of the index on s, so
  // the outcome of each case depends on the locales alone.
  run(u"CREATE TABLE Loc (k INT, s VARCHAR(10))");
  run(u"CREATE TABLE Plain (k INT, s VARCHAR(10))");
  // The columns' own locale, and two others.
  std::unique_ptr<TnxSqlTableProxy> plain(
      nxGetSqlDatabaseProxy(*Db, TnxSqlEngine::kLocale, dmPersistant)
          .OpenTable(nullptr, "", "", false, 0, "", "Plain"));
  ASSERT_NE(plain, nullptr);
  // The column's locale is read from the table and not assumed, so the choices below hold whatever
  // the default is.
  const uint32_t own = plain->FindField("s")->GetLocaleId();
  plain.reset();
  // Picks two locales that differ from the column's own and from each other. An own locale of 1033
  // gives 1031 and 3082, one of 1031 gives 1053 and 1033, so the variable german need not hold a
  // German locale.
  const uint32_t german = own == 1031 ? 1053 : 1031;
  const uint32_t other = own == 1033 || german == 1033 ? 3082 : 1033;
  const auto number = [](uint32_t locale) { return AnsiToWide(std::to_string(locale)); };
  run(u"CREATE INDEX ByGerman ON Loc (s LOCALE " + number(german) + u")");
  run(u"CREATE INDEX ByS ON Plain (s)");
  // 'A' and 'a' differ only in case and one value is NULL, so the comparison of row order also
  // covers near-equal texts and the place of NULL.
  for (const char16_t* table : {u"Loc", u"Plain"})
    for (const char16_t* values : {u"(1, 'b')", u"(2, 'A')", u"(3, 'a')", u"(4, NULL)"})
      run(u"INSERT INTO " + std::u16string(table) + u" VALUES " + values);
  // A live answer needs the locale of the ORDER BY item to equal that of the index, however it is
  // given: by number, by COLLATE name or through the column. Naming the column's own locale
  // outright therefore still fits the index on Plain.
  const struct {
    std::u16string Query;
    bool Live;
  } cases[] = {
      {u"SELECT k, s FROM Loc ORDER BY s LOCALE " + number(german), true},
      {u"SELECT k, s FROM Loc ORDER BY s COLLATE '" + nxLocaleToName(german) + u"'", true},
      {u"SELECT k, s FROM Loc ORDER BY s", false},
      {u"SELECT k, s FROM Loc ORDER BY s LOCALE " + number(other), false},
      {u"SELECT k, s FROM Plain ORDER BY s", true},
      {u"SELECT k, s FROM Plain ORDER BY s LOCALE " + number(own), true},
      {u"SELECT k, s FROM Plain ORDER BY s LOCALE " + number(german), false},
  };
  for (const auto& c : cases) ExpectOrderedLive(c.Query, c.Live);
}

TEST_F(nxsqlLiveCursorTest, RefusalsLogTheirReasonAndGiveTheNormalRows) {
  // Each query breaks one rule for live results. The expected lines quote a column expression as
  // the engine writes it back, with a leading blank and added brackets, so they differ from the
  // query's spelling. MIN(A) + 1 is reported as grouping and not as a function expression.
  const struct {
    const char16_t* Query;
    const char* Line;
  } cases[] = {
      {u"SELECT DISTINCT B FROM People",
       "Request is for distinct values, live request cannot be satisfied"},
      {u"SELECT TOP 2 A FROM People", "Request is limited, live request cannot be satisfied"},
      {u"SELECT B, COUNT(*) AS N FROM People GROUP BY B",
       "Query is grouped, live request cannot be satisfied"},
      {u"SELECT p.A FROM People p, People q WHERE p.A = q.A",
       "Request is for multi-table query, live request cannot be satisfied"},
      {u"SELECT A FROM People WHERE A IN (SELECT B / 10 FROM People)",
       "Query has sub query, live request cannot be satisfied"},
      {u"SELECT COUNT(*) AS N FROM People",
       "Column expression \" COUNT(*)\" is a function expression, live request cannot be "
       "satisfied"},
      {u"SELECT UPPER(B) AS U FROM People",
       "Column expression \" UPPER(B)\" is a function expression, live request cannot be "
       "satisfied"},
      {u"SELECT MIN(A) + 1 AS M FROM People", "Query is grouped, live request cannot be satisfied"},
      {u"SELECT Note || 'x' AS N FROM People",
       "Column expression \" ( Note || 'x')\" is a BLOB expression, live request cannot be "
       "satisfied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Query));
    TLiveRun copy = Open(c.Query, false);
    TLiveRun live = Open(c.Query, true);
    if (!copy.Error.empty()) continue;  // the normal run does not run it either
    ASSERT_EQ(live.Error, "");
    // A refusal is not an error: the run succeeds, logs this exact reason and still has to deliver
    // the rows of the copy.
    EXPECT_TRUE(Logged(live, c.Line)) << ::testing::PrintToString(live.Log);
    ASSERT_TRUE(copy.Cursor && live.Cursor);
    EXPECT_EQ(AllRows(*live.Cursor), AllRows(*copy.Cursor));
    nxFreeServerObject(copy.Cursor);
    nxFreeServerObject(live.Cursor);
  }
}

// The live filter is rebuilt from SQL text, which would carry a value as
// SQL: a parameter refuses the live request and the normal run answers.
TEST_F(nxsqlLiveCursorTest, ParametersAreNeverSplicedIntoTheLiveFilter) {
  // Put into the filter as text, this would read Name = 'ann' OR 'a'='a', which is true for all
  // five rows. Taken as a value it equals no name, so the expected result is empty.
  const std::string injected("ann' OR 'a'='a", 15);  // with its terminating zero
  const int32_t three = 3;
  const struct {
    const char16_t* Query;
    uint8_t Type;
    std::vector<uint8_t> Bytes;
    std::vector<std::string> Rows;
  } cases[] = {
      {u"SELECT A FROM People WHERE A > ?", nxtInt32,
       std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&three),
                            reinterpret_cast<const uint8_t*>(&three) + 4),
       {"4", "5"}},
      {u"SELECT A FROM People WHERE Name = ?", nxtNullString,
       std::vector<uint8_t>(injected.begin(), injected.end()), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Query));
    // One parameter for the single question mark. Its value is passed as raw bytes along with a
    // field type: the four bytes of the integer 3, or the text with its zero. The list is handed
    // to Open by pointer and outlives the call.
    TnxSqlParamList params(1);
    params[0].Kind = 1;
    params[0].FieldType = c.Type;
    params[0].Data = c.Bytes;
    TLiveRun live = Open(c.Query, true, nullptr, &params);
    ASSERT_EQ(live.Error, "");
    ASSERT_NE(live.Cursor, nullptr);
    EXPECT_TRUE(Logged(live, "Query has parameters, live request cannot be satisfied"));
    // The normal run has to apply the parameter, so A > 3 gives "4" and "5".
    EXPECT_EQ(AllRows(*live.Cursor), c.Rows);
    nxFreeServerObject(live.Cursor);
  }
}

TEST_F(nxsqlLiveCursorTest, EditsThroughTheLiveCursorReachTheTableForOtherSessions) {
  TLiveRun live = Open(u"SELECT A, Name FROM People WHERE A >= 2");
  std::vector<uint8_t> record;
  ASSERT_NO_FATAL_FAILURE(LockFirst(live, record));
  TnxAbstractCursor& cursor = *live.Cursor;
  TnxFieldsDescriptor& fields = cursor.GetDataDictionary()->FieldsDescriptor();
  // Row 2 is the first that fits A >= 2. B is not selected, so the edit must leave its 20 in
  // place.
  SetField(fields, record, "Name", Variant(std::string("zed")));
  ASSERT_EQ(cursor.RecordModify(record.data(), true), 0);
  // A row inserted through the cursor: what it leaves unset stays null.
  fields.InitRecord(record.data());
  SetField(fields, record, "A", Variant(9));
  SetField(fields, record, "Name", Variant(std::string("new")));
  ASSERT_EQ(cursor.RecordInsert(nxltNoLock, record.data()), 0);
  nxFreeServerObject(live.Cursor);

  // A second database object reads the table after the live cursor is gone, so what it sees must
  // have reached the table and not just the cursor's own buffers.
  TnxServerDatabase* other = World.Database();
  TLiveRun seen = Open(u"SELECT A, B, Name FROM People", false, other);
  ASSERT_EQ(seen.Error, "");
  EXPECT_EQ(AllRows(*seen.Cursor),
            (std::vector<std::string>{"1|10|ann", "2|20|zed", "3|30|cid", "4|40|dan",
                                      "5|50|eve", "9|NULL|new"}));
  nxFreeServerObject(seen.Cursor);
}

// The live cursor reads the table at each step: rows changed, emptied,
// added and deleted since it opened show as a new copy of the query shows
// them, NULLs and a memo column included, with the columns in another
// order than the table's.
TEST_F(nxsqlLiveCursorTest, ALiveResultShowsTheTableAsItIsAfterChanges) {
  const std::u16string query = u"SELECT Name, B * 2 AS D, Note, A, B FROM People WHERE A >= 2";
  TLiveRun live = Open(query);
  ASSERT_EQ(live.Error, "");
  ASSERT_NE(live.Cursor, nullptr);
  ASSERT_FALSE(Refused(live));
  EXPECT_EQ(AllRows(*live.Cursor),
            (std::vector<std::string>{"bob|40|NULL|2|20", "cid|60|NULL|3|30", "dan|80|NULL|4|40",
                                      "eve|100|NULL|5|50"}));
  // Each change tests one effect on the open cursor: a NULL that also empties the calculated D, a
  // cleared name, a new row inside the filter, a deleted row, and an edit of row 1, which lies
  // outside A >= 2 and must not appear.
  for (const char16_t* change :
       {u"UPDATE People SET B = NULL, Note = 'memo of cid' WHERE A = 3",
        u"UPDATE People SET Name = NULL WHERE A = 4",
        u"INSERT INTO People (A, Name) VALUES (7, 'gus')", u"DELETE FROM People WHERE A = 5",
        u"UPDATE People SET Name = 'al', B = 11 WHERE A = 1"})
    ASSERT_EQ(Query(change), (std::vector<std::string>{"no cursor"})) << WideToAnsi(change);
  const std::vector<std::string> expected = {"NULL|80|NULL|4|40", "bob|40|NULL|2|20",
                                             "cid|NULL|memo of cid|3|NULL",
                                             "gus|NULL|NULL|7|NULL"};
  // The cursor opened before the changes is read again from its start, without running the query a
  // second time.
  EXPECT_EQ(AllRows(*live.Cursor), expected);
  TLiveRun copy = Open(query, false);
  ASSERT_EQ(copy.Error, "");
  EXPECT_EQ(AllRows(*copy.Cursor), expected);
  nxFreeServerObject(copy.Cursor);
  nxFreeServerObject(live.Cursor);
}

TEST_F(nxsqlLiveCursorTest, AnEditLeavesASameNamedCalculatedColumnsBaseValueAlone) {
  // The calculated column takes the name of a base column, so a write-back that matches fields by
  // name alone would store the calculated value in the table.
  TLiveRun live = Open(u"SELECT Name, B + 1 AS B FROM People WHERE A = 1");
  std::vector<uint8_t> record;
  ASSERT_NO_FATAL_FAILURE(LockFirst(live, record));
  TnxAbstractCursor& cursor = *live.Cursor;
  TnxFieldsDescriptor& fields = cursor.GetDataDictionary()->FieldsDescriptor();
  Variant shown;
  cursor.GetFieldValue(record.data(), fields.GetFieldIndexByName("B"), shown);
  // The record shows 10 + 1 = 11, and the same buffer goes to RecordModify with that 11 still in
  // it. The table must keep 10.
  EXPECT_EQ(shown.AsInteger(), 11);
  SetField(fields, record, "Name", Variant(std::string("amy")));
  ASSERT_EQ(cursor.RecordModify(record.data(), true), 0);
  nxFreeServerObject(live.Cursor);
  EXPECT_EQ(Query(u"SELECT B, Name FROM People WHERE A = 1"),
            (std::vector<std::string>{"10|amy"}));
}

TEST_F(nxsqlLiveCursorTest, AnEditOfTheColumnACalculationReadsLeavesItsTargetAlone) {
  // B is shown as 2 + 100 = 102 while the table holds 20. Neither 102 nor a recalculated 107 may
  // be written when A changes to 7.
  TLiveRun live = Open(u"SELECT A, A + 100 AS B FROM People WHERE A = 2");
  std::vector<uint8_t> record;
  ASSERT_NO_FATAL_FAILURE(LockFirst(live, record));
  TnxFieldsDescriptor& fields = live.Cursor->GetDataDictionary()->FieldsDescriptor();
  SetField(fields, record, "A", Variant(7));
  ASSERT_EQ(live.Cursor->RecordModify(record.data(), true), 0);
  nxFreeServerObject(live.Cursor);
  EXPECT_EQ(Query(u"SELECT A, B FROM People WHERE A = 7"), (std::vector<std::string>{"7|20"}));
}

TEST_F(nxsqlLiveCursorTest, KeyColumnsOfTheActiveIndexArePresentedHidden) {
  TLiveRun live = Open(u"SELECT Name FROM People WHERE A > 3");
  ASSERT_EQ(live.Error, "");
  ASSERT_FALSE(Refused(live));
  // The cast shows that the result is a mapping cursor, which presents the fields of another
  // cursor, and not some other kind.
  auto* mapping = dynamic_cast<TnxServerMappingCursor*>(live.Cursor);
  ASSERT_NE(mapping, nullptr);
  TnxFieldsDescriptor& fields = live.Cursor->GetDataDictionary()->FieldsDescriptor();
  ASSERT_GE(fields.GetFieldCount(), 1);
  EXPECT_EQ(fields.Field(0).Name(), "Name");
  EXPECT_FALSE(fields.Field(0).Hidden());
  // Whatever follows the one selected column must be hidden, so that a caller who skips hidden
  // fields sees just Name.
  for (int32_t i = 1; i < fields.GetFieldCount(); ++i)
    EXPECT_TRUE(fields.Field(i).Hidden()) << fields.Field(i).Name();
  EXPECT_EQ(AllRows(*live.Cursor), (std::vector<std::string>{"dan", "eve"}));
  nxFreeServerObject(live.Cursor);
}

TEST_F(nxsqlLiveCursorTest, ClosingTheDatabaseFreesAnOpenLiveCursor) {
  TnxServerDatabase* other = World.Database();
  TLiveRun live = Open(u"SELECT A, B * 2 AS D FROM People WHERE A > 3", true, other);
  ASSERT_EQ(live.Error, "");
  ASSERT_NE(live.Cursor, nullptr);
  // The statements go first, as two of the objects belong to the database that is closed next.
  // Clearing the vector keeps the destructor from freeing them again. The live cursor is left open
  // on purpose and must not be touched or freed after the database is gone.
  for (TnxAbstractStatement* statement : Statements) nxFreeServerObject(statement);
  Statements.clear();
  // The database takes its cursors with it; the sanitizers watch the order.
  nxFreeServerObject(other);
  // The fixture's own database must still read the table after the other one has closed with a
  // cursor open on it.
  EXPECT_EQ(Query(u"SELECT A FROM People WHERE A > 3"), (std::vector<std::string>{"4", "5"}));
}

TEST_F(nxsqlLiveCursorTest, TheLiveCursorOutlivesItsStatement) {
  TLiveRun live = Open(u"SELECT A, A * 2 AS D FROM People WHERE A < 3");
  ASSERT_EQ(live.Error, "");
  // Freed before the first row is read, so the cursor has to keep whatever it needs for the filter
  // and for A * 2 without its statement.
  for (TnxAbstractStatement* statement : Statements) nxFreeServerObject(statement);
  Statements.clear();
  EXPECT_EQ(AllRows(*live.Cursor), (std::vector<std::string>{"1|2", "2|4"}));
  nxFreeServerObject(live.Cursor);
}

}  // namespace
}  // namespace nx::test
