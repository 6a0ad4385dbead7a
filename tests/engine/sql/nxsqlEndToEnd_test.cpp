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
    } rows[] = {{1, "EGLL", "G-ABCD"}, {2, "EGKK", "G-WXYZ"}, {3, "", "G-NOPE"},
                {4, "EHAM", "G-ABCD"}, {5, "LFPG", "D-EFGH"}, {20, "EGLL", "G-LATE"}};
    for (const auto& row : rows) {
      table->InitRecordBuffer();
      table->FindField("Date")->SetValue(Variant::FromDateTime(EncodeDate(2026, 1, row.Day)), 0,
                                         false);
      table->FindField("from")->SetValue(Variant(std::string(row.From)), 0, false);
      table->FindField("regist")->SetValue(Variant(std::string(row.Regist)), 0, false);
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

}  // namespace
}  // namespace nx::test
