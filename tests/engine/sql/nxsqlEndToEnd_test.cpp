// The sync program's desktop queries through TnxQuery over the SQL engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DateTime.h"
#include "ProxyTestSupport.h"
#include "engine/dataset/DatasetComponentSupport.h"
#include "nxdbQuery.h"
#include "nxsqlEngine.h"

namespace nx::test {
namespace {

using TRows = std::vector<std::string>;

// Fixture shared by every test here: it opens a database with the SQL engine attached, creates
// Logbook1 and fills it with six flights through the engine's own table proxies. Expected rows in
// the tests are worked out by hand from that data, so adding or changing a flight means rechecking
// each of them.
class nxsqlEndToEndTest : public ::testing::Test {
protected:
  // Checks in here are EXPECT rather than ASSERT because a fatal gtest assertion returns from its
  // function and cannot be used in a constructor. A failed create or insert is therefore recorded,
  // but the test body still runs.
  nxsqlEndToEndTest() {
    M.Engine->SetSqlEngine(Sql.get());
    M.Database->Open();
    // The cast is to a reference, so an engine database of another type throws std::bad_cast
    // instead of yielding null.
    auto& database = dynamic_cast<TnxServerDatabase&>(*M.Database->EngineDatabase());
    auto d = TnxServerDataDict::Create();
    TnxFieldsDescriptor& f = d->FieldsDescriptor();
    f.AddField("Date", "", nxtDate, 0, 0, false);
    f.AddField("from", "", nxtNullString, 15, 0, false);
    f.AddField("regist", "", nxtNullString, 7, 0, false);
    f.AddField("STU", "", nxtNullString, 10, 0, false);
    f.AddField("capt", "", nxtNullString, 10, 0, false);
    f.AddField("copilot", "", nxtNullString, 10, 0, false);
    d->CheckValid(true);
    // The file keeps the case it was made with; the queries say LOGBOOK1.
    EXPECT_EQ(database.TableCreate(false, "Logbook1", "", *d, 0, false), 0);
    TnxSqlDatabaseProxy& proxy =
        nxGetSqlDatabaseProxy(database, TnxSqlEngine::kLocale, dmPersistant);
    std::unique_ptr<TnxSqlTableProxy> table(
        proxy.OpenTable(nullptr, "", "", true, 1, "", "Logbook1"));
    // The gaps and repeats are deliberate. Day 3 has no "from", days 2 and 5 have no student and
    // days 3 and 20 have no captain, which exercises the <>'' filters and the join; G-ABCD with S1
    // appears on days 1 and 4, so DISTINCT has something to fold. Day 20 is the latest flight, so
    // a lookup from day 21 finds nothing.
    const struct {
      int Day;
      const char* From;
      const char* Regist;
      const char* Stu;
      const char* Capt;
    } rows[] = {{1, "EGLL", "G-ABCD", "S1", "SMITH"}, {2, "EGKK", "G-WXYZ", "", "JONES"},
                {3, "", "G-NOPE", "S3", ""},          {4, "EHAM", "G-ABCD", "S1", "SELF"},
                {5, "LFPG", "D-EFGH", "", "SELF"},    {20, "EGLL", "G-LATE", "S2", ""}};
    for (const auto& row : rows) {
      table->InitRecordBuffer();
      table->FindField("Date")->SetValue(Variant::FromDateTime(EncodeDate(2026, 1, row.Day)), 0,
                                         false);
      table->FindField("from")->SetValue(Variant(std::string(row.From)), 0, false);
      table->FindField("regist")->SetValue(Variant(std::string(row.Regist)), 0, false);
      table->FindField("STU")->SetValue(Variant(std::string(row.Stu)), 0, false);
      table->FindField("capt")->SetValue(Variant(std::string(row.Capt)), 0, false);
      // No copilot is ever flown with: that script falls back to its one
      // empty row.
      table->FindField("copilot")->SetValue(Variant(std::string()), 0, false);
      EXPECT_EQ(table->InsertRecord(false), 0);
    }
  }
  // Runs before the members are destroyed, so the database is closed and the engine made inactive
  // while Sql still exists. SetSqlEngine(nullptr) then takes back the raw pointer the constructor
  // handed over.
  ~nxsqlEndToEndTest() override {
    M.Database->Close();
    M.Engine->ChangeState(nxssInactive);
    M.Engine->SetSqlEngine(nullptr);
  }

  // Rewinds first, so it can be called repeatedly on one open query, for different columns. It
  // leaves the cursor at the end; a caller that wants a current row must move there again. An
  // empty result gives an empty vector, which differs from the one empty string of a fallback row.
  static TRows Column(TnxQuery& query, const char* name) {
    TRows values;
    for (query.First(); !query.Eof(); query.Next())
      values.push_back(query.FieldByName(name).AsString());
    return values;
  }

  // Declaration order matters: members are built top down and destroyed bottom up, so M goes
  // before the Sql engine it points to, and Startup outlives both.
  TSqlStartupScope Startup;
  TnxComponentPtr<TnxSqlEngine> Sql = nxCreateComponent<TnxSqlEngine>();
  TDataModule M;
};

TEST_F(nxsqlEndToEndTest, DistinctRegistrationsSinceTheLookupDate) {
  TnxQuery query;
  query.SetName("nxQuery2");
  query.SetDatabase(M.Database.get());
  query.SetSQLText(
      "SELECT DISTINCT \"regist\"\r\n"
      "FROM \"LOGBOOK1\" \r\n"
      "WHERE \"Date\" >= :lookupdate AND \"from\" <>''\r\n"
      "ORDER BY \"regist\" ASC");
  // Nothing here creates the parameter, so the test relies on SetSQLText having made it from
  // :lookupdate.
  query.Params().ParamByName("lookupdate").DataType = ftDate;
  // The same query is closed, given a new date and reopened, so the second pass shows that the
  // changed value is picked up without setting the text again.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    query.Params().ParamByName("lookupdate").SetValue(
        Variant::FromDateTime(EncodeDate(2026, 1, pass == 0 ? 2 : 5)));
    query.Open();
    // Compared unsorted, so the ORDER BY is checked too. From day 2, G-NOPE drops out for its
    // empty "from" and G-ABCD stays through its day 4 flight; from day 5 only D-EFGH and G-LATE
    // remain.
    EXPECT_EQ(Column(query, "regist"),
              pass == 0 ? (TRows{"D-EFGH", "G-ABCD", "G-LATE", "G-WXYZ"})
                        : (TRows{"D-EFGH", "G-LATE"}));
    query.Close();
  }
}

// The sync program's ##Temp scripts whole, built as it builds them: the
// distinct values into ##Temp, one empty row added when there are none,
// then ##Temp's rows; run twice, the second run replacing ##Temp.
std::string DistinctColumnScript(const char* column, const char* table, const char* where) {
  // The names and the condition are pasted in as they are, so the condition must bring its own
  // quoting. VALUES ('') fits because ##Temp has just the one selected column. The last SELECT has
  // no ORDER BY, which is why callers sort the rows before comparing.
  return std::string("SELECT DISTINCT \"") + column + "\"\nINTO ##Temp\nFROM \"" + table +
         "\" \nWHERE " + where + "\nORDER BY \"" + column +
         "\" ASC;\n"
         "IF (SELECT COUNT(*) FROM ##Temp) = 0 THEN\nINSERT INTO ##Temp \nVALUES ('');\n"
         "END IF;  \nSELECT *\nFROM ##Temp;";
}

std::string RecentWhere(const char* column) {
  return std::string("\"Date\" >= :lookupdate AND \"") + column + "\" <>''";
}

TEST_F(nxsqlEndToEndTest, DistinctColumnScriptsThroughADatabaseTemporaryTable) {
  auto& database = dynamic_cast<TnxServerDatabase&>(*M.Database->EngineDatabase());
  auto d = TnxServerDataDict::Create();
  d->FieldsDescriptor().AddField("type", "", nxtNullString, 10, 0, false);
  d->FieldsDescriptor().AddField("CAT", "", nxtNullString, 10, 0, false);
  d->CheckValid(true);
  ASSERT_EQ(database.TableCreate(false, "Logbook2", "", *d, 0, false), 0);
  {
    TnxSqlDatabaseProxy& proxy =
        nxGetSqlDatabaseProxy(database, TnxSqlEngine::kLocale, dmPersistant);
    std::unique_ptr<TnxSqlTableProxy> types(
        proxy.OpenTable(nullptr, "", "", true, 1, "", "Logbook2"));
    // The first element fixes the list's type, letting the rest be bare braces. FNPT is there
    // twice to be folded by DISTINCT, and C172 is the one row the CAT='SIM' filter must drop.
    for (auto [type, cat] : {std::pair{"FNPT", "SIM"}, {"C172", "SEP"}, {"FFS", "SIM"},
                             {"FNPT", "SIM"}}) {
      types->InitRecordBuffer();
      types->FindField("type")->SetValue(Variant(std::string(type)), 0, false);
      types->FindField("CAT")->SetValue(Variant(std::string(cat)), 0, false);
      ASSERT_EQ(types->InsertRecord(false), 0);
    }
  }
  const struct {
    const char* Name;
    const char* Column;
    const char* Table;
    bool Recent;  // filtered by the lookup date, else by CAT
    bool Live;
    TRows First, Second;  // from day 1, from day 4
  } cases[] = {
      {"nxQuery3", "from", "LOGBOOK1", true, false, {"EGKK", "EGLL", "EHAM", "LFPG"},
       {"EGLL", "EHAM", "LFPG"}},
      {"nxQuery4", "capt", "LOGBOOK1", true, false, {"JONES", "SELF", "SMITH"}, {"SELF"}},
      {"nxQuery5", "copilot", "LOGBOOK1", true, true, {""}, {""}},
      {"nxQuery7", "type", "LOGBOOK2", false, false, {"FFS", "FNPT"}, {"FFS", "FNPT"}},
  };
  // Every case uses the same database and the same ##Temp name, but with a different column, so
  // each must replace what the previous one made.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TnxQuery query;
    query.BeginLoading();
    query.SetName(c.Name);
    query.SetDatabase(M.Database.get());
    query.SetRequestLive(c.Live);
    query.SetParamCheck(true);
    // The string from RecentWhere is a temporary that lives until the end of this whole statement,
    // so its c_str() stays valid during the call. Storing that pointer for later use would leave
    // it dangling.
    query.SetSQLText(DistinctColumnScript(c.Column, c.Table,
                                          c.Recent ? RecentWhere(c.Column).c_str()
                                                   : "\"CAT\"='SIM'"));
    query.EndLoading();
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      // The CAT query has no parameter and expects the same rows in both passes; rows left in
      // ##Temp by the first run would show up as duplicates in the second.
      if (c.Recent) {
        // As the sync program sets it: made when loading did not bring it.
        TParam* p = query.Params().FindParam("lookupdate");
        if (!p) p = &query.Params().CreateParam(ftDate, "lookupdate", ptInput);
        p->DataType = ftDate;
        p->SetValue(Variant::FromDateTime(EncodeDate(2026, 1, pass == 0 ? 1 : 4)));
      }
      query.Open();
      TRows values = Column(query, c.Column);
      std::sort(values.begin(), values.end());
      EXPECT_EQ(values, pass == 0 ? c.First : c.Second);
      query.Close();
    }
  }
}

// nxQuery5 asking for a live result: the SELECT ... INTO ##Temp cannot be
// live, so the log says why and the rows are those of the normal run,
// the empty fallback row included when no copilot flew since the date.
TEST_F(nxsqlEndToEndTest, ALiveCopilotScriptIsRefusedAndGivesTheNormalRows) {
  {
    TnxQuery update;
    update.SetDatabase(M.Database.get());
    update.SetSQLText(
        "UPDATE \"LOGBOOK1\" SET \"copilot\" = CASE \"regist\" WHEN 'G-ABCD' THEN 'FO1' "
        "WHEN 'G-WXYZ' THEN 'FO2' ELSE '' END");
    update.ExecSQL();
    // All six rows count, not just those given a name: two for G-ABCD, one for G-WXYZ and three
    // that the ELSE sets to the empty string they already held.
    EXPECT_EQ(update.RowsAffected(), 6);
  }
  // Apart from its first line, this is the same text that nxQuery5 runs in the test above.
  const std::string script =
      "#L+\n" + DistinctColumnScript("copilot", "LOGBOOK1", RecentWhere("copilot").c_str());
  const struct {
    // FO1 flew on days 1 and 4 and FO2 on day 2, so a start at day 4 leaves FO1 alone. Day 21 lies
    // after the last flight and brings the fallback row.
    int Day;
    TRows Rows;
  } passes[] = {{1, {"FO1", "FO2"}}, {4, {"FO1"}}, {21, {""}}};
  // The run without a live request is the control: the rows must match, and the refusal message
  // must be absent there and present in the other.
  for (bool live : {false, true}) {
    SCOPED_TRACE(live);
    TnxQuery query;
    query.BeginLoading();
    query.SetName("nxQuery5");
    query.SetDatabase(M.Database.get());
    query.SetRequestLive(live);
    query.SetParamCheck(true);
    query.SetSQLText(script);
    query.EndLoading();
    for (const auto& pass : passes) {
      SCOPED_TRACE(pass.Day);
      TParam* p = query.Params().FindParam("lookupdate");
      if (!p) p = &query.Params().CreateParam(ftDate, "lookupdate", ptInput);
      p->DataType = ftDate;
      p->SetValue(Variant::FromDateTime(EncodeDate(2026, 1, pass.Day)));
      query.Open();
      TRows values = Column(query, "copilot");
      std::sort(values.begin(), values.end());
      EXPECT_EQ(values, pass.Rows);
      TRows log;
      // Copied into a vector so it can be searched and, on a failure, printed whole.
      for (int32_t i = 0; i < query.StatementLog().Count(); ++i)
        log.push_back(query.StatementLog()[i]);
      const bool refused =
          std::find(log.begin(), log.end(),
                    "Query has INTO clause, live request cannot be satisfied") != log.end();
      EXPECT_EQ(refused, live) << ::testing::PrintToString(log);
      EXPECT_FALSE(query.Live());
      EXPECT_FALSE(query.CanModify());
      query.Close();
    }
  }
}

// Students since the lookup date: an inner join, ORDER BY LOGBOOK6.STU
// finding the column "stu"; built as the form builds it (loading, so the
// reference becomes a marker though ParamCheck is off) and asking for a
// live result.
TEST_F(nxsqlEndToEndTest, StudentsThroughAnInnerJoin) {
  auto& database = dynamic_cast<TnxServerDatabase&>(*M.Database->EngineDatabase());
  auto d = TnxServerDataDict::Create();
  for (const char* name : {"stu", "Last_Name", "First_Name"})
    d->FieldsDescriptor().AddField(name, "", nxtNullString, 20, 0, false);
  d->CheckValid(true);
  ASSERT_EQ(database.TableCreate(false, "logbook6", "", *d, 0, false), 0);
  TnxSqlDatabaseProxy& proxy = nxGetSqlDatabaseProxy(database, TnxSqlEngine::kLocale, dmPersistant);
  {
    std::unique_ptr<TnxSqlTableProxy> students(
        proxy.OpenTable(nullptr, "", "", true, 1, "", "logbook6"));
    // Inserted out of order, so the sorted result has to come from the ORDER BY. First_Name is
    // never set.
    for (const char* stu : {"S2", "S1", "S3"}) {
      students->InitRecordBuffer();
      students->FindField("stu")->SetValue(Variant(std::string(stu)), 0, false);
      students->FindField("Last_Name")->SetValue(Variant("L" + std::string(stu)), 0, false);
      ASSERT_EQ(students->InsertRecord(false), 0);
    }
  }
  TnxQuery query;
  query.BeginLoading();
  query.SetName("nxQuery6");
  query.SetDatabase(M.Database.get());
  query.SetRequestLive(true);
  query.SetParamCheck(false);
  query.SetSQLText(
      "SELECT DISTINCT LOGBOOK6.\"stu\",\"Last_Name\",\"First_Name\"\nFROM LOGBOOK6\n"
      "INNER JOIN LOGBOOK1\nON LOGBOOK6.STU=LOGBOOK1.STU\nWHERE "
      "LOGBOOK1.\"DATE\">=:lookupdate\nORDER BY LOGBOOK6.STU");
  // The form's stored parameters ("ParamData") bring lookupdate.
  query.Params().CreateParam(ftDate, "lookupdate", ptInput);
  query.EndLoading();
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    query.Params().ParamByName("lookupdate").SetValue(
        Variant::FromDateTime(EncodeDate(2026, 1, pass == 0 ? 1 : 4)));
    query.Open();
    // S1 flew twice but is listed once, and flights without a student match nobody in logbook6. S3
    // flew only on day 3, so it is gone from day 4 on, while S2 stays through day 20.
    EXPECT_EQ(Column(query, "stu"), pass == 0 ? (TRows{"S1", "S2", "S3"}) : (TRows{"S1", "S2"}));
    EXPECT_EQ(Column(query, "Last_Name"),
              pass == 0 ? (TRows{"LS1", "LS2", "LS3"}) : (TRows{"LS1", "LS2"}));
    query.Close();
  }
}

}  // namespace
}  // namespace nx::test

namespace nx::test {
namespace {

// A live query's edits go to the table: a later query sees them.
TEST_F(nxsqlEndToEndTest, ALiveQueryWritesThroughToTheTable) {
  TnxQuery live;
  live.SetDatabase(M.Database.get());
  live.SetRequestLive(true);
  live.SetSQLText("SELECT \"regist\", \"capt\" FROM \"LOGBOOK1\" WHERE \"from\" = 'EGLL'");
  live.Open();
  EXPECT_TRUE(live.CanModify());
  TRows regists = Column(live, "regist");
  std::sort(regists.begin(), regists.end());
  EXPECT_EQ(regists, (TRows{"G-ABCD", "G-LATE"}));
  // Column left the cursor at the end, so the search has to start over from the first row.
  live.First();
  while (!live.Eof() && live.FieldByName("regist").AsString() != "G-ABCD") live.Next();
  // Fatal on purpose: without a current G-ABCD row, the edit below would not be changing the
  // intended record.
  ASSERT_FALSE(live.Eof());
  // Within the EGLL rows, G-ABCD is the day 1 flight, so this turns SMITH into BROWN. The day 4
  // flight of the same aircraft came from EHAM and lies outside the live result.
  live.Edit();
  live.FieldByName("capt").SetAsString("BROWN");
  live.Post();
  live.Close();

  TnxQuery copy;
  copy.SetDatabase(M.Database.get());
  copy.SetSQLText("SELECT \"capt\" FROM \"LOGBOOK1\" WHERE \"regist\" = 'G-ABCD'");
  copy.Open();
  // This query never asks for a live result, so it must come back read-only even though it reads a
  // single table, as the live one did.
  EXPECT_FALSE(copy.CanModify());
  TRows capts = Column(copy, "capt");
  std::sort(capts.begin(), capts.end());
  // BROWN is the posted edit read back through a separate query; SELF is the day 4 flight, showing
  // that the other G-ABCD row was left alone.
  EXPECT_EQ(capts, (TRows{"BROWN", "SELF"}));
  copy.Close();
}

}  // namespace
}  // namespace nx::test
