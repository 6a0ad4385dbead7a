#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SqlStatementSupport.h"

namespace nx::test {
namespace {

using TRows = std::vector<std::string>;

// Explicit transactions across statements of one connection.
class nxsqlStatementTransactionTest : public TSqlEngineWorld {
protected:
  TnxSqlDatabaseProxy& Proxy() {
    return nxGetSqlDatabaseProxy(*Db, TnxSqlEngine::kLocale, dmPersistant);
  }
  TnxResult Run(std::u16string_view text) {
    TnxAbstractStatement* statement = Prepared(text);
    if (!statement) return -1;
    const TnxResult code = Execute(statement);
    nxFreeServerObject(statement);
    return code;
  }
  std::string LastMessage() { return Bytes(Reply).substr(4); }
};

TEST_F(nxsqlStatementTransactionTest, RollbackUndoesARowWrittenInTheTransaction) {
  ASSERT_EQ(Run(u"START TRANSACTION"), 0);
  Fill({{1, 1, "ann"}});
  EXPECT_EQ(Query(u"SELECT Name FROM People"), (TRows{"ann"}));
  ASSERT_EQ(Run(u"ROLLBACK"), 0);
  EXPECT_EQ(Query(u"SELECT Name FROM People"), TRows{});
  EXPECT_FALSE(Proxy().InExplicitTransaction());
}

TEST_F(nxsqlStatementTransactionTest, ASnapshotTransactionReadsAndCommits) {
  Fill({{1, 1, "ann"}});
  ASSERT_EQ(Run(u"START TRANSACTION SNAPSHOT"), 0);
  EXPECT_EQ(Query(u"SELECT Name FROM People"), (TRows{"ann"}));
  EXPECT_EQ(Run(u"COMMIT"), 0);
}

TEST_F(nxsqlStatementTransactionTest, AFailingStatementEndsTheExplicitTransaction) {
  ASSERT_EQ(Run(u"START TRANSACTION"), 0);
  EXPECT_NE(Run(u"START TRANSACTION"), 0);
  EXPECT_NE(LastMessage().find("nested transactions are not supported"), std::string::npos);
  // Refusing a nested start is not the statement failing in the user's
  // transaction: it stays.
  EXPECT_TRUE(Proxy().InExplicitTransaction());
  Fill({{1, 1, "ann"}});
  EXPECT_NE(Run(u"SELECT A / 0 FROM People"), 0);
  EXPECT_FALSE(Proxy().InExplicitTransaction());
  EXPECT_EQ(Query(u"SELECT Name FROM People"), TRows{});
  EXPECT_NE(Run(u"COMMIT"), 0);
  EXPECT_NE(LastMessage().find("No explicit transaction is currently in progress"),
            std::string::npos);
}

}  // namespace
}  // namespace nx::test
