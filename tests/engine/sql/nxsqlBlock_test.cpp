// Statement blocks and the script on a real server database with stand-in
// statements: ATOMIC transactions, the nested BEGIN TRANSACTION rule, the
// DDL check before anything runs, the log, counts, failures that drop
// temporary tables and roll back, and the block's stream.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ProxyTestSupport.h"
#include "SqlTestTrees.h"
#include "nxsrServerEngine.h"
#include "nxsrThreadContext.h"

namespace nx::test {
namespace {

// Stand-ins known to the script by their persisted names.
class TnxTestBeginTransaction : public TnxTestExprStatement {
  NX_SQL_NODE_CLASS(TnxTestBeginTransaction, "TnxSqlBeginTransaction")
  using TnxTestExprStatement::TnxTestExprStatement;
};
class TnxTestCommitTransaction : public TnxTestExprStatement {
  NX_SQL_NODE_CLASS(TnxTestCommitTransaction, "TnxSqlCommitTransaction")
  using TnxTestExprStatement::TnxTestExprStatement;
};

class nxsqlBlockRun : public ::testing::Test {
protected:
  void SetUp() override { nxStartOperationTimeout(0, true); }

  TnxSqlDatabaseProxy& Proxy() { return World.Proxy(); }
  int32_t PlainRows() { return World.Open("Plain")->GetRecordCount(); }

  // A statement running Action under Block.
  template <class T = TnxTestExprStatement>
  T& Add(TnxSqlStatementBlock& block, std::function<TnxResult(TnxSqlContext*, int32_t&, int32_t&)> action,
         std::u16string text = u"TEST") {
    auto statement = std::make_unique<T>(&block);
    statement->Action = std::move(action);
    statement->Text = std::move(text);
    T& added = *statement;
    block.AddStatement(std::move(statement));
    return added;
  }
  // Inserts one row into Plain through a table proxy of the block's
  // connection.
  std::function<TnxResult(TnxSqlContext*, int32_t&, int32_t&)> InsertRow() {
    return [this](TnxSqlContext*, int32_t&, int32_t& affected) {
      auto table = World.Open("Plain");
      table->InitRecordBuffer();
      table->FindField("A")->SetValue(Variant(int32_t(++FNextA)), 0, false);
      table->FindField("B")->SetValue(Variant(int32_t(0)), 0, false);
      affected = 1;
      return table->InsertRecord(false);
    };
  }
  static TnxResult Raise(TnxSqlContext*, int32_t&, int32_t&) {
    throw Exception("statement failed");
  }
  TnxResult Run(TnxSqlRootNode& root, int32_t& first, int32_t& second) {
    TnxSqlContext context(nullptr, 0.0);
    bool live = false;
    TnxAbstractCursor* cursor = nullptr;
    root.SetDatabaseProxy(&Proxy());
    return root.Execute(&context, live, cursor, first, second);
  }
  TnxResult Run(TnxSqlRootNode& root) {
    int32_t a = 0, b = 0;
    return Run(root, a, b);
  }

  TProxyWorld World;
  int32_t FNextA = 0;
};

TEST_F(nxsqlBlockRun, AtomicBlockCommitsOnce) {
  TnxSqlStatementBlock block(nullptr);
  block.Atomic = true;
  Add(block, InsertRow());
  Add(block, [this](TnxSqlContext*, int32_t&, int32_t&) {
    EXPECT_TRUE(Proxy().InExplicitTransaction());
    EXPECT_NE(Proxy().TransContext().Transaction(), nullptr);
    return TnxResult(0);
  });
  Add(block, InsertRow());
  EXPECT_EQ(Run(block), 0);
  EXPECT_FALSE(Proxy().InExplicitTransaction());
  EXPECT_EQ(Proxy().TransContext().Transaction(), nullptr);
  EXPECT_EQ(PlainRows(), 2);
}

TEST_F(nxsqlBlockRun, AtomicBlockRollsBackAndRaises) {
  TnxSqlStatementBlock block(nullptr);
  block.Atomic = true;
  Add(block, InsertRow());
  Add(block, Raise);
  Add(block, InsertRow());
  EXPECT_EQ(ErrorText([&] { Run(block); }), "statement failed");
  EXPECT_FALSE(Proxy().InExplicitTransaction());
  EXPECT_EQ(Proxy().TransContext().Transaction(), nullptr);
  EXPECT_EQ(PlainRows(), 0);
  EXPECT_EQ(FNextA, 1);
}

TEST_F(nxsqlBlockRun, AtomicBlockInsideATransactionRefuses) {
  TnxSqlStatementBlock block(nullptr);
  block.Atomic = true;
  int ran = 0;
  Add(block, [&](TnxSqlContext*, int32_t&, int32_t&) { return TnxResult(++ran * 0); });
  ASSERT_EQ(Proxy().TryStartTransaction(false, false), 0);
  Proxy().SetInExplicitTransaction(true);
  EXPECT_EQ(ErrorText([&] { Run(block); }),
            "Error on ATOMIC request. Explicit transaction already in progress - nested "
            "transactions are not supported");
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(Proxy().InExplicitTransaction());
  Proxy().RollbackTransaction();
  Proxy().SetInExplicitTransaction(false);
}

TEST_F(nxsqlBlockRun, AtomicBlockReturnsTheCodeOfAFailedStart) {
  TnxSqlStatementBlock block(nullptr);
  block.Atomic = true;
  int ran = 0;
  Add(block, [&](TnxSqlContext*, int32_t&, int32_t&) { return TnxResult(++ran * 0); });
  // A running transaction that failed refuses every new level.
  ASSERT_EQ(Proxy().TryStartTransaction(false, false), 0);
  Proxy().TransContext().Transaction()->MarkFailed();
  EXPECT_EQ(Run(block), 15443);
  EXPECT_EQ(ran, 0);
  EXPECT_FALSE(Proxy().InExplicitTransaction());
  Proxy().RollbackTransaction();
}

TEST_F(nxsqlBlockRun, NestedBlockMustNotLeaveABeganTransaction) {
  TnxSqlStatementBlock outer(nullptr);
  auto inner = std::make_unique<TnxSqlStatementBlock>(&outer);
  Add(*inner, [this](TnxSqlContext*, int32_t&, int32_t&) {
    Proxy().TryStartTransaction(false, false);
    Proxy().SetInExplicitTransaction(true);
    return TnxResult(0);
  });
  outer.AddStatement(std::move(inner));
  EXPECT_EQ(ErrorText([&] { Run(outer); }),
            "A transaction started with BEGIN TRANSACTION must be explicitly committed or "
            "rolled back");
  Proxy().RollbackTransaction();
  Proxy().SetInExplicitTransaction(false);
}

TEST_F(nxsqlBlockRun, StopsAtTheFirstResultAndKeepsItsCounts) {
  TnxSqlStatementBlock block(nullptr);
  int ran = 0;
  Add(block, [&](TnxSqlContext*, int32_t& read, int32_t& affected) {
    ++ran;
    read = 5;
    affected = 2;
    return TnxResult(0);
  });
  Add(block, [&](TnxSqlContext*, int32_t& read, int32_t&) {
    ++ran;
    read = 7;
    return TnxResult(8712);
  });
  Add(block, [&](TnxSqlContext*, int32_t&, int32_t&) { return TnxResult(++ran); });
  int32_t read = 0, affected = 0;
  EXPECT_EQ(Run(block, read, affected), 8712);
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(read, 7);
  EXPECT_EQ(affected, 0);
}

TEST_F(nxsqlBlockRun, ReturnEndsTheOutermostBlockQuietly) {
  TnxSqlStatementBlock block(nullptr);
  int ran = 0;
  Add(block, [&](TnxSqlContext* context, int32_t&, int32_t&) {
    ++ran;
    context->ReturnFromRoutine();
    return TnxResult(0);
  });
  Add(block, [&](TnxSqlContext*, int32_t&, int32_t&) { return TnxResult(++ran * 0); });
  EXPECT_EQ(Run(block), 0);
  EXPECT_EQ(ran, 1);
}

TEST_F(nxsqlBlockRun, ScriptRefusesDdlInsideATransactionBeforeRunning) {
  TnxSqlBlock script(nullptr);
  int ran = 0;
  Add<TnxTestBeginTransaction>(script, [&](TnxSqlContext*, int32_t&, int32_t&) {
    return TnxResult(++ran * 0);
  });
  Add(script, [&](TnxSqlContext*, int32_t&, int32_t&) { return TnxResult(++ran * 0); }).DDL = true;
  EXPECT_EQ(ErrorText([&] { Run(script); }),
            "DDL statements cannot execute while a transaction is active");
  EXPECT_EQ(ran, 0);

  // COMMIT first: the check passes.
  TnxSqlBlock committing(nullptr);
  Add<TnxTestCommitTransaction>(committing, [&](TnxSqlContext*, int32_t&, int32_t&) {
    Proxy().CommitTransaction();
    return TnxResult(++ran * 0);
  });
  Add(committing, [&](TnxSqlContext*, int32_t&, int32_t&) { return TnxResult(++ran * 0); }).DDL =
      true;
  ASSERT_EQ(Proxy().TryStartTransaction(false, false), 0);
  EXPECT_EQ(Run(committing), 0);
  EXPECT_EQ(ran, 2);
}

TEST_F(nxsqlBlockRun, ScriptCountsComeAffectedFirst) {
  TnxSqlBlock script(nullptr);
  Add(script, [](TnxSqlContext* context, int32_t& read, int32_t& affected) {
    EXPECT_EQ(context->RowsRead, 0);
    read = 10;
    affected = 3;
    return TnxResult(0);
  });
  int32_t affected = -1, read = -1;
  TnxSqlContext context(nullptr, 0.0);
  bool live = false;
  TnxAbstractCursor* cursor = nullptr;
  script.SetDatabaseProxy(&Proxy());
  EXPECT_EQ(script.Execute(&context, live, cursor, affected, read), 0);
  EXPECT_EQ(affected, 3);
  EXPECT_EQ(read, 10);
  EXPECT_EQ(context.RowsAffected, 3);
  EXPECT_EQ(context.RowsRead, 10);
}

TEST_F(nxsqlBlockRun, ScriptFailureDropsTemporaryTablesAndRollsBack) {
  TnxSqlBlock script(nullptr);
  Add(script, InsertRow());
  Add(script, Raise);
  ASSERT_EQ(Proxy().TryStartTransaction(false, false), 0);
  Proxy().SetInExplicitTransaction(true);
  // A local temporary table of the connection.
  TnxServerTableCursor* temporary = Proxy().TemporaryTableCursor("#none");
  EXPECT_EQ(temporary, nullptr);
  EXPECT_EQ(ErrorText([&] { Run(script); }), "statement failed");
  EXPECT_FALSE(Proxy().InExplicitTransaction());
  EXPECT_EQ(Proxy().TransContext().Transaction(), nullptr);
  EXPECT_EQ(Proxy().TemporaryTableCount(), 0);
  EXPECT_EQ(PlainRows(), 0);
}

TEST_F(nxsqlBlockRun, ScriptLogLines) {
  TnxSqlBlock script(nullptr);
  script.SetLogging(true);
  Add(script, [](TnxSqlContext*, int32_t& read, int32_t& affected) {
    read = 4;
    affected = 1;
    return TnxResult(0);
  }, u"UPDATE x");
  Add(script, [](TnxSqlContext*, int32_t&, int32_t&) { return TnxResult(0); }, u"SELECT y");
  TManualClock clock;
  IClock* previous = nxSetEngineClock(&clock);
  EXPECT_EQ(Run(script), 0);
  nxSetEngineClock(previous);
  const std::string rule(62, '=');
  EXPECT_EQ(script.LogLines(),
            (std::vector<std::string>{"Engine version: 2.0706 Release (D11)", rule,
                                      "Executing UPDATE x;", "Rows read:4 Affected:1",
                                      "Elapsed time (ms):0", rule, "Executing SELECT y;",
                                      "Rows read:0 Affected:0", "Elapsed time (ms):0"}));
  script.SetVerbose(true);
  script.IncLogIndent();
  script.AddVerboseLogLine("deep");
  script.DecLogIndent();
  script.DecLogIndent();
  script.AddLogLine("");
  const auto lines = script.LogLines();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"Verbose=ON", "  deep", " "}));
  script.SetLogging(false);
  EXPECT_TRUE(script.LogLines().empty());
}

TEST_F(nxsqlBlockRun, ScriptAsFilterNeedsOneStatement) {
  TnxSqlBlock script(nullptr);
  Add(script, nullptr);
  Add(script, nullptr);
  TnxSqlContext context(nullptr, 0.0);
  EXPECT_EQ(ErrorText([&] { script.EvaluateFilter(&context); }),
            "Stand-alone SQL statement expected");
  EXPECT_FALSE(script.CanBeFilter());
}

// ------------------------------------------------------------- streams

class nxsqlBlockStream : public ::testing::Test {
protected:
  TSqlTreeClassesScope Classes;
};

TEST_F(nxsqlBlockStream, RoundTripEqualityAndDamage) {
  TnxSqlStatementBlock block(nullptr);
  block.Atomic = true;
  for (int i = 0; i < 2; ++i) block.AddStatement(std::make_unique<TnxTestExprStatement>(&block));
  const TBytes bytes = WriteTree(block);
  // Count 2, two statements, then ATOMIC.
  EXPECT_EQ(bytes.back(), 1);
  EXPECT_EQ(bytes[1 + 4 + 1 + 20], 2);
  const auto read = ReadTree(bytes);
  auto& copy = static_cast<TnxSqlStatementBlock&>(*read);
  EXPECT_TRUE(copy.Atomic);
  EXPECT_TRUE(copy.Equals(&block));
  EXPECT_EQ(copy.GetStatement(1)->Root(), &copy);
  // ATOMIC is neither compared nor copied; one statement more is unequal.
  auto clone = block.Clone(nullptr);
  EXPECT_FALSE(static_cast<TnxSqlStatementBlock&>(*clone).Atomic);
  EXPECT_TRUE(clone->Equals(&block));
  copy.AddStatement(std::make_unique<TnxTestExprStatement>(&copy));
  EXPECT_FALSE(copy.Equals(&block));
  // A statement that is no statement root.
  TnxSqlNullLiteral literal(nullptr);
  TnxMemoryStream out;
  TnxSqlPSMWriter writer(out);
  writer.WriteByte(0xFF);
  writer.WriteInteger(1);
  writer.WriteShortString("TnxSqlStatementBlock");
  writer.WriteInteger(1);
  writer.WriteNode(literal);
  writer.WriteBoolean(false);
  EXPECT_EQ(ErrorText([&] { ReadTree(TBytes(out.Memory(), out.Memory() + out.Size())); }),
            ErrorText([] { TnxSqlPSMReader::RaiseIncompatible(); }));
  for (size_t n = 0; n < bytes.size(); ++n)
    EXPECT_FALSE(ErrorText([&] { ReadTree(TBytes(bytes.begin(), bytes.begin() + long(n))); })
                     .empty());
  EXPECT_EQ(block.GetSqlText(), u"TEST; TEST; ");
  TnxSqlBlock script(nullptr);
  script.AddStatement(std::make_unique<TnxTestExprStatement>(&script));
  EXPECT_EQ(script.GetSqlText(), u"TEST;");
}

}  // namespace
}  // namespace nx::test
