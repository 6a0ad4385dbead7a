#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "IcuCodePages.h"
#include "nxsdDataDictionaryDefaultValue.h"
#include "SqlStatementSupport.h"

namespace nx::test {
namespace {

using TRows = std::vector<std::string>;

class nxsqlUpdateDeleteTest : public TSqlEngineWorld {
protected:
  TnxSqlDatabaseProxy& Proxy() {
    return nxGetSqlDatabaseProxy(*Db, TnxSqlEngine::kLocale, dmPersistant);
  }
  TSqlRun Run(std::u16string_view text) { return RunCounted(text); }
  TRows People() { return Query(u"SELECT A, B, Name FROM People ORDER BY A, B"); }
};

// One statement on the three rows below: rows changed and read, or a part
// of its error text, and the table after it.
struct TChangeCase {
  const char16_t* Text;
  int32_t Affected;  // -1: the statement fails
  int32_t Read;      // -1: not looked at
  const char* Error;
  TRows After;
};

TEST_F(nxsqlUpdateDeleteTest, StatementsChangeTheirRowsOrNothing) {
  const TRows start{"1|10|ann", "2|20|bob", "3|30|cy"};
  const std::vector<TChangeCase> cases = {
      {u"DELETE FROM People", 3, 3, "", {}},
      {u"DELETE FROM People WHERE A = 2", 1, -1, "", {"1|10|ann", "3|30|cy"}},
      {u"DELETE FROM People WHERE Name = 'zed'", 0, -1, "", start},
      {u"UPDATE People SET A = B, B = A", 3, 3, "", {"10|1|ann", "20|2|bob", "30|3|cy"}},
      // The scan may run on the key it changes: every row once.
      {u"UPDATE People SET A = A + 1 WHERE A >= 1", 3, -1, "",
       {"2|10|ann", "3|20|bob", "4|30|cy"}},
      {u"UPDATE People SET Name = DEFAULT WHERE A = 1", 1, -1, "",
       {"1|10|NULL", "2|20|bob", "3|30|cy"}},
      {u"UPDATE People SET Name = NULL, B = B * 2 WHERE A > 1", 2, -1, "",
       {"1|10|ann", "2|40|NULL", "3|60|NULL"}},
      {u"UPDATE People SET A = Name", -1, -1,
       "Type mismatch: The source value type (CHARACTER VARYING) and the target site type (column: "
       "A, [INTEGER]) are not assignment compatible",
       start},
      {u"UPDATE People SET Name = A + 1", -1, -1, "Type mismatch", start},
      {u"UPDATE People SET Zed = 1", -1, -1, "Unknown column Zed", start},
      {u"UPDATE Nobody SET A = 1", -1, -1, "Nobody", start},
      // The second row breaks the unique key after the first was changed.
      {u"UPDATE People SET A = 1, B = 10", -1, -1, "", start},
  };
  for (const TChangeCase& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Text));
    ASSERT_EQ(Run(u"DELETE FROM People").Code, 0);
    Fill({{1, 10, "ann"}, {2, 20, "bob"}, {3, 30, "cy"}});
    const TSqlRun run = Run(c.Text);
    if (c.Affected >= 0) {
      EXPECT_EQ(run.Code, 0) << run.Message;
      EXPECT_EQ(run.Affected, c.Affected);
      if (c.Read >= 0) EXPECT_EQ(run.Read, c.Read);
    } else {
      EXPECT_NE(run.Code, 0);
      EXPECT_NE(run.Message.find(c.Error), std::string::npos) << run.Message;
    }
    EXPECT_EQ(People(), c.After);
  }
}

TEST_F(nxsqlUpdateDeleteTest, DeleteOnAnEmptyTableCommitsNothing) {
  const TSqlRun run = Run(u"DELETE FROM People WHERE Name = 'a'");
  EXPECT_EQ(run.Code, 0) << run.Message;
  EXPECT_EQ(run.Affected, 0);
  EXPECT_EQ(Run(u"INSERT INTO People (A, B) VALUES (1, 1)").Affected, 1);
}

TEST_F(nxsqlUpdateDeleteTest, ChangesInsideAnExplicitTransaction) {
  Fill({{1, 10, "ann"}, {2, 20, "bob"}});
  ASSERT_EQ(Run(u"START TRANSACTION").Code, 0);
  EXPECT_EQ(Run(u"UPDATE People SET Name = 'x' WHERE A = 1").Affected, 1);
  EXPECT_EQ(Run(u"DELETE FROM People WHERE A = 2").Affected, 1);
  ASSERT_EQ(Run(u"ROLLBACK").Code, 0);
  EXPECT_EQ(People(), (TRows{"1|10|ann", "2|20|bob"}));

  ASSERT_EQ(Run(u"START TRANSACTION").Code, 0);
  EXPECT_EQ(Run(u"DELETE FROM People WHERE A = 2").Affected, 1);
  EXPECT_EQ(Run(u"INSERT INTO People (A, B) VALUES (3, 30)").Affected, 1);
  // A failing UPDATE ends the transaction with the changes before it.
  EXPECT_NE(Run(u"UPDATE People SET A = 5, B = 5").Code, 0);
  EXPECT_FALSE(Proxy().InExplicitTransaction());
  EXPECT_EQ(People(), (TRows{"1|10|ann", "2|20|bob"}));
  EXPECT_NE(Run(u"COMMIT").Message.find("No explicit transaction is currently in progress"),
            std::string::npos);

  ASSERT_EQ(Run(u"START TRANSACTION").Code, 0);
  EXPECT_EQ(Run(u"UPDATE People SET B = B + 1").Affected, 2);
  ASSERT_EQ(Run(u"COMMIT").Code, 0);
  EXPECT_EQ(People(), (TRows{"1|11|ann", "2|21|bob"}));
}

TEST_F(nxsqlUpdateDeleteTest, DefaultStoresTheColumnsDefaultValue) {
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  f.AddField("A", "", nxtInt32, 0, 0, false);
  f.AddField("Name", "", nxtNullString, 20, 0, false);
  static_cast<TnxConstDefaultValueDescriptor&>(
      f.Field(1).CreateDefaultValueDescriptor(&TnxConstDefaultValueDescriptor::ClassInfo()))
      .SetValueFromVariant(Variant(std::string("none")));
  d->CheckValid(true);
  ASSERT_EQ(Db->TableCreate(false, "Defaulted", "", *d, 0, false), 0);
  EXPECT_EQ(Run(u"INSERT INTO Defaulted (A) VALUES (1)").Affected, 1);
  EXPECT_EQ(Run(u"INSERT INTO Defaulted (A, Name) VALUES (2, DEFAULT), (3, NULL)").Affected, 2);
  EXPECT_EQ(Run(u"UPDATE Defaulted SET Name = 'x'").Affected, 3);
  EXPECT_EQ(Run(u"UPDATE Defaulted SET Name = DEFAULT WHERE A < 3").Affected, 2);
  EXPECT_EQ(Run(u"UPDATE Defaulted SET Name = NULL WHERE A = 1").Affected, 1);
  EXPECT_EQ(Query(u"SELECT A, Name FROM Defaulted ORDER BY A"),
            (TRows{"1|NULL", "2|none", "3|x"}));
}

TEST_F(nxsqlUpdateDeleteTest, ARowLockedByAnotherSessionUndoesTheStatement) {
  Fill({{1, 10, "ann"}, {2, 20, "bob"}, {3, 30, "cy"}});
  TnxAbstractCursor* opened = nullptr;
  ASSERT_EQ(World.Database()->TableOpen(opened, "People", "", nxomReadWrite, nxsmShared, 0, false),
            0);
  auto* rival = dynamic_cast<TnxServerTableCursor*>(opened);
  ASSERT_NE(rival, nullptr);
  // The other session's thread holds the row A = 2 write-locked.
  TnxResult locked = -1;
  std::thread([&] {
    TnxFieldsDescriptor& f = rival->GetTableDescriptor()->FieldsDescriptor();
    std::vector<uint8_t> record(size_t(f.GetRecordLength()));
    rival->SetToBegin();
    while (rival->RecordGetNext(nxltNoLock, record.data()) == 0) {
      Variant a;
      f.GetFieldValue(record.data(), 1, a);
      if (a.AsInteger() == 2) {
        locked = rival->RecordGet(nxltWriteLock, record.data());
        break;
      }
    }
  }).join();
  ASSERT_EQ(locked, 0);
  const TRows start{"1|10|ann", "2|20|bob", "3|30|cy"};
  for (const char16_t* text : {u"UPDATE People SET Name = 'x'", u"DELETE FROM People"}) {
    SCOPED_TRACE(WideToAnsi(text));
    EXPECT_NE(Run(text).Code, 0);
    EXPECT_EQ(People(), start);
    ASSERT_EQ(Run(u"START TRANSACTION").Code, 0);
    EXPECT_NE(Run(text).Code, 0);
    EXPECT_FALSE(Proxy().InExplicitTransaction());
    EXPECT_EQ(People(), start);
  }
  std::thread([&] { nxFreeServerObject(rival); }).join();
  EXPECT_EQ(Run(u"DELETE FROM People").Affected, 3);
}

}  // namespace
}  // namespace nx::test
