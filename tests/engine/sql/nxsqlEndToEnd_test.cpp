// The sync program's desktop queries through TnxQuery over the SQL engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "DateTime.h"
#include "ProxyTestSupport.h"
#include "engine/dataset/DatasetComponentSupport.h"
#include "nxdbQuery.h"
#include "nxsqlEngine.h"

namespace nx::test {
namespace {

using TRows = std::vector<std::string>;

class nxsqlEndToEndTest : public ::testing::Test {
protected:
  nxsqlEndToEndTest() {
    M.Engine->SetSqlEngine(Sql.get());
    M.Database->Open();
    auto& database = dynamic_cast<TnxServerDatabase&>(*M.Database->EngineDatabase());
    auto d = TnxServerDataDict::Create();
    TnxFieldsDescriptor& f = d->FieldsDescriptor();
    f.AddField("Date", "", nxtDate, 0, 0, false);
    f.AddField("from", "", nxtNullString, 15, 0, false);
    f.AddField("regist", "", nxtNullString, 7, 0, false);
    f.AddField("STU", "", nxtNullString, 10, 0, false);
    d->CheckValid(true);
    // The file keeps the case it was made with; the queries say LOGBOOK1.
    EXPECT_EQ(database.TableCreate(false, "Logbook1", "", *d, 0, false), 0);
    TnxSqlDatabaseProxy& proxy =
        nxGetSqlDatabaseProxy(database, TnxSqlEngine::kLocale, dmPersistant);
    std::unique_ptr<TnxSqlTableProxy> table(
        proxy.OpenTable(nullptr, "", "", true, 1, "", "Logbook1"));
    const struct {
      int Day;
      const char* From;
      const char* Regist;
      const char* Stu;
    } rows[] = {{1, "EGLL", "G-ABCD", "S1"}, {2, "EGKK", "G-WXYZ", ""},
                {3, "", "G-NOPE", "S3"},     {4, "EHAM", "G-ABCD", "S1"},
                {5, "LFPG", "D-EFGH", ""},   {20, "EGLL", "G-LATE", "S2"}};
    for (const auto& row : rows) {
      table->InitRecordBuffer();
      table->FindField("Date")->SetValue(Variant::FromDateTime(EncodeDate(2026, 1, row.Day)), 0,
                                         false);
      table->FindField("from")->SetValue(Variant(std::string(row.From)), 0, false);
      table->FindField("regist")->SetValue(Variant(std::string(row.Regist)), 0, false);
      table->FindField("STU")->SetValue(Variant(std::string(row.Stu)), 0, false);
      EXPECT_EQ(table->InsertRecord(false), 0);
    }
  }
  ~nxsqlEndToEndTest() override {
    M.Database->Close();
    M.Engine->ChangeState(nxssInactive);
    M.Engine->SetSqlEngine(nullptr);
  }

  static TRows Column(TnxQuery& query, const char* name) {
    TRows values;
    for (query.First(); !query.Eof(); query.Next())
      values.push_back(query.FieldByName(name).AsString());
    return values;
  }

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
  query.Params().ParamByName("lookupdate").DataType = ftDate;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    query.Params().ParamByName("lookupdate").SetValue(
        Variant::FromDateTime(EncodeDate(2026, 1, pass == 0 ? 2 : 5)));
    query.Open();
    EXPECT_EQ(Column(query, "regist"),
              pass == 0 ? (TRows{"D-EFGH", "G-ABCD", "G-LATE", "G-WXYZ"})
                        : (TRows{"D-EFGH", "G-LATE"}));
    query.Close();
  }
}

// The departure places script up to its IF (COUNT and INSERT come with
// their units): the distinct places into ##Temp, then ##Temp's rows; run
// twice, the second run replacing ##Temp; a live request gets the rows.
TEST_F(nxsqlEndToEndTest, DistinctPlacesThroughADatabaseTemporaryTable) {
  TnxQuery query;
  query.SetName("nxQuery3");
  query.SetDatabase(M.Database.get());
  query.SetRequestLive(true);
  query.SetSQLText(
      "SELECT DISTINCT \"from\"\r\n"
      "INTO ##Temp\r\n"
      "FROM \"LOGBOOK1\" \r\n"
      "WHERE \"Date\" >= :lookupdate AND \"from\" <>''\r\n"
      "ORDER BY \"from\" ASC;\r\n"
      "SELECT *\r\n"
      "FROM ##Temp;");
  query.Params().ParamByName("lookupdate").DataType = ftDate;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    query.Params().ParamByName("lookupdate").SetValue(
        Variant::FromDateTime(EncodeDate(2026, 1, pass == 0 ? 1 : 4)));
    query.Open();
    TRows places = Column(query, "from");
    std::sort(places.begin(), places.end());
    EXPECT_EQ(places, pass == 0 ? (TRows{"EGKK", "EGLL", "EHAM", "LFPG"})
                                : (TRows{"EGLL", "EHAM", "LFPG"}));
    query.Close();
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
    EXPECT_EQ(Column(query, "stu"), pass == 0 ? (TRows{"S1", "S2", "S3"}) : (TRows{"S1", "S2"}));
    EXPECT_EQ(Column(query, "Last_Name"),
              pass == 0 ? (TRows{"LS1", "LS2", "LS3"}) : (TRows{"LS1", "LS2"}));
    query.Close();
  }
}

}  // namespace
}  // namespace nx::test
