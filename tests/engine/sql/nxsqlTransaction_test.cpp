/*
 * Executes parsed transaction statements one at a time against a test connection and checks the
 * proxy's explicit-transaction state between them. The fixture parses a whole script first and
 * then runs its statements by index; each run gets a fresh context, so a transaction carries from
 * one step to the next through the world's proxy alone. The last test executes nothing: it checks
 * the nodes' text, equality and stored form.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ProxyTestSupport.h"
#include "SqlTestNodes.h"
#include "SqlTestTrees.h"
#include "nxsqlBlock.h"
#include "nxsqlContext.h"
#include "nxsqlParser.h"
#include "nxsqlTransaction.h"

namespace nx::test {
namespace {

class nxsqlTransactionRun : public ::testing::Test {
protected:
  // Runs the script's statement Index on the world's connection.
  TnxResult Run(TnxSqlBlock& script, int32_t index) {
    TnxSqlContext context(nullptr, 0.0);
    bool live = false;
    TnxAbstractCursor* cursor = nullptr;
    int32_t read = 0, affected = 0;
    TnxSqlRootNode& statement = *script.GetStatement(index);
    // The statement reaches the connection through this proxy, so it must be set before Execute.
    statement.SetDatabaseProxy(&World.Proxy());
    return statement.Execute(&context, live, cursor, read, affected);
  }
  std::unique_ptr<TnxSqlBlock> Parse(std::u16string_view text) {
    return nxSqlParseScript(text, FList);
  }

  TProxyWorld World;
  std::unique_ptr<TTokenList> FList;
};

TEST_F(nxsqlTransactionRun, ExplicitTransactionsDoNotNest) {
  auto script = Parse(u"START TRANSACTION; START TRANSACTION SNAPSHOT; COMMIT WORK; COMMIT");
  EXPECT_EQ(Run(*script, 0), 0);
  EXPECT_TRUE(World.Proxy().InExplicitTransaction());
  // The refused second START must leave the first transaction open, otherwise the COMMIT WORK at
  // index 2 would have nothing to end.
  EXPECT_EQ(ErrorText([&] { Run(*script, 1); }),
            "Explicit transaction already in progress - nested transactions are not supported");
  EXPECT_TRUE(World.Proxy().InExplicitTransaction());
  EXPECT_EQ(Run(*script, 2), 0);
  EXPECT_FALSE(World.Proxy().InExplicitTransaction());
  EXPECT_EQ(World.Proxy().TransContext().Transaction(), nullptr);
  EXPECT_EQ(ErrorText([&] { Run(*script, 3); }),
            "No explicit transaction is currently in progress");
}

TEST_F(nxsqlTransactionRun, RollbackEndsTheTransactionAndNeedsOne) {
  auto script = Parse(u"ROLLBACK; START TRANSACTION; ROLLBACK WORK");
  EXPECT_EQ(ErrorText([&] { Run(*script, 0); }),
            "No explicit transaction is currently in progress");
  EXPECT_EQ(Run(*script, 1), 0);
  EXPECT_NE(World.Proxy().TransContext().Transaction(), nullptr);
  EXPECT_EQ(Run(*script, 2), 0);
  EXPECT_FALSE(World.Proxy().InExplicitTransaction());
  EXPECT_EQ(World.Proxy().TransContext().Transaction(), nullptr);
}

TEST(nxsqlTransactionNodes, TextsEqualityAndStoredForm) {
  TSqlNodeClassesScope classes;
  std::unique_ptr<TTokenList> list;
  auto script = nxSqlParseScript(u"START TRANSACTION SNAPSHOT; START TRANSACTION; COMMIT; ROLLBACK", list);
  EXPECT_EQ(script->GetSqlText(), u" BEGIN TRANSACTION; BEGIN TRANSACTION; COMMIT WORK; ROLLBACK WORK;");
  // The snapshot flag is stored but not compared.
  EXPECT_TRUE(script->GetStatement(0)->Equals(script->GetStatement(1)));
  EXPECT_FALSE(script->GetStatement(2)->Equals(script->GetStatement(3)));
  // Equals ignores the snapshot flag, so a flag lost in storing would go unnoticed there; the tree
  // is read back and the field checked directly.
  std::unique_ptr<TnxSqlNode> read = ReadTree(WriteTree(*script->GetStatement(0)));
  const auto* begin = dynamic_cast<const TnxSqlBeginTransaction*>(read.get());
  ASSERT_NE(begin, nullptr);
  EXPECT_TRUE(begin->Snapshot);
  EXPECT_EQ(begin->GetStreamVersion(), 2);
}

}  // namespace
}  // namespace nx::test
