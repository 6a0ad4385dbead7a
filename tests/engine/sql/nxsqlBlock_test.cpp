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
  // The string is what sets this class apart from its base: it gives the statement the kind that
  // the script's DDL check looks for. Change it and the script in
  // ScriptRefusesDdlInsideATransactionBeforeRunning would hold an ordinary statement and a DDL
  // statement, with nothing to refuse.
  NX_SQL_NODE_CLASS(TnxTestBeginTransaction, "TnxSqlBeginTransaction")
  using TnxTestExprStatement::TnxTestExprStatement;
};
class TnxTestCommitTransaction : public TnxTestExprStatement {
  NX_SQL_NODE_CLASS(TnxTestCommitTransaction, "TnxSqlCommitTransaction")
  using TnxTestExprStatement::TnxTestExprStatement;
};

// Each test builds its own block or script, fills it through Add and executes it through Run on
// the connection of World. The actions are lambdas, so a test sees both what the block did
// afterwards and what the connection looked like while a statement was running.
class nxsqlBlockRun : public ::testing::Test {
protected:
  // The deadline is set by a free function and is not part of the fixture, so one left by an
  // earlier test would still be in force here. Zero is the value that sets none.
  void SetUp() override { nxStartOperationTimeout(0, true); }

  TnxSqlDatabaseProxy& Proxy() { return World.Proxy(); }
  // A new table proxy is opened for each count, so the number does not depend on a proxy that took
  // part in the inserts or was open across a rollback.
  int32_t PlainRows() { return World.Open("Plain")->GetRecordCount(); }

  // A statement running Action under Block.
  template <class T = TnxTestExprStatement>
  T& Add(TnxSqlStatementBlock& block, std::function<TnxResult(TnxSqlContext*, int32_t&, int32_t&)> action,
         std::u16string text = u"TEST") {
    // The block is passed as the parent as well as being given the ownership below; the two must
    // be the same block, or the statement would look for its root in another tree.
    auto statement = std::make_unique<T>(&block);
    statement->Action = std::move(action);
    statement->Text = std::move(text);
    // Taken before the move empties the pointer. The object itself stays where it is, so the
    // reference holds as long as the block keeps the statement, and callers use it to set DDL or
    // Steps after the statement was added.
    T& added = *statement;
    block.AddStatement(std::move(statement));
    return added;
  }
  // Inserts one row into Plain through a table proxy of the block's
  // connection.
  std::function<TnxResult(TnxSqlContext*, int32_t&, int32_t&)> InsertRow() {
    // The lambda captures the fixture and runs later, from within Execute. What InsertRecord
    // returns becomes the statement's result, so an insert that fails with a code ends the block
    // like any other nonzero result.
    return [this](TnxSqlContext*, int32_t&, int32_t& affected) {
      auto table = World.Open("Plain");
      table->InitRecordBuffer();
      // Each run takes the next number, 1, 2 and so on, which keeps A distinct between rows. The
      // number is not given back by a rollback, so FNextA also tells how many inserts were
      // attempted.
      table->FindField("A")->SetValue(Variant(int32_t(++FNextA)), 0, false);
      table->FindField("B")->SetValue(Variant(int32_t(0)), 0, false);
      affected = 1;
      return table->InsertRecord(false);
    };
  }
  static TnxResult Raise(TnxSqlContext*, int32_t&, int32_t&) {
    // Failure by exception, as opposed to a statement that returns a nonzero code: the block lets
    // the first out to the caller, while the second comes back as the result of Execute.
    throw Exception("statement failed");
  }
  // The counts have neutral names because their order depends on the root: a TnxSqlStatementBlock
  // fills read and then affected, a TnxSqlBlock affected and then read. They are handed on in the
  // order given.
  TnxResult Run(TnxSqlRootNode& root, int32_t& first, int32_t& second) {
    TnxSqlContext context(nullptr, 0.0);
    bool live = false;
    TnxAbstractCursor* cursor = nullptr;
    // Must come before Execute: the transaction handling of the block works on this connection,
    // and the tests look at the same one afterwards.
    root.SetDatabaseProxy(&Proxy());
    return root.Execute(&context, live, cursor, first, second);
  }
  TnxResult Run(TnxSqlRootNode& root) {
    int32_t a = 0, b = 0;
    return Run(root, a, b);
  }

  TProxyWorld World;
  // Counts the runs of InsertRow actions, also those whose rows were rolled back.
  // AtomicBlockRollsBackAndRaises relies on that.
  int32_t FNextA = 0;
};

TEST_F(nxsqlBlockRun, AtomicBlockCommitsOnce) {
  TnxSqlStatementBlock block(nullptr);
  block.Atomic = true;
  Add(block, InsertRow());
  // The state can be observed only while the block runs, so a statement between the two inserts
  // does the looking. After Run the flag and the transaction must both be gone, and the two rows
  // must have stayed.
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
  // The first insert took number 1 and the third statement would have taken 2, so a 1 here shows
  // that nothing ran after the exception. The row count alone could not tell, as the rollback
  // removes the rows either way.
  EXPECT_EQ(FNextA, 1);
}

TEST_F(nxsqlBlockRun, AtomicBlockInsideATransactionRefuses) {
  TnxSqlStatementBlock block(nullptr);
  block.Atomic = true;
  int ran = 0;
  // Counts the call and still reports success: the first run makes ran 1 and returns 1 * 0 = 0.
  // The same form is used in the tests below wherever a statement must be counted but must not
  // stop the block.
  Add(block, [&](TnxSqlContext*, int32_t&, int32_t&) { return TnxResult(++ran * 0); });
  ASSERT_EQ(Proxy().TryStartTransaction(false, false), 0);
  // Starting a transaction and marking it as explicit are two separate steps. With the mark,
  // ATOMIC is refused by an exception; the next test leaves the mark out and gets a code back
  // instead.
  Proxy().SetInExplicitTransaction(true);
  EXPECT_EQ(ErrorText([&] { Run(block); }),
            "Error on ATOMIC request. Explicit transaction already in progress - nested "
            "transactions are not supported");
  EXPECT_EQ(ran, 0);
  // The refusal must leave the caller's transaction as it was. That is why the test ends it and
  // takes the mark away itself.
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
  // The code of the failed start is the block's result; no exception is raised, the statement has
  // not run, and the explicit mark was not set for a transaction that never came about.
  EXPECT_EQ(Run(block), 15443);
  EXPECT_EQ(ran, 0);
  EXPECT_FALSE(Proxy().InExplicitTransaction());
  Proxy().RollbackTransaction();
}

TEST_F(nxsqlBlockRun, NestedBlockMustNotLeaveABeganTransaction) {
  TnxSqlStatementBlock outer(nullptr);
  auto inner = std::make_unique<TnxSqlStatementBlock>(&outer);
  Add(*inner, [this](TnxSqlContext*, int32_t&, int32_t&) {
    // The inner block ends with the transaction open and marked as explicit, though it held none
    // when it began. Neither block is ATOMIC, so the error comes from the rule for nested blocks
    // and not from the ATOMIC handling.
    Proxy().TryStartTransaction(false, false);
    Proxy().SetInExplicitTransaction(true);
    return TnxResult(0);
  });
  outer.AddStatement(std::move(inner));
  EXPECT_EQ(ErrorText([&] { Run(outer); }),
            "A transaction started with BEGIN TRANSACTION must be explicitly committed or "
            "rolled back");
  // The transaction begun by the inner statement is closed here, so that the connection is left
  // with neither an open transaction nor the mark.
  Proxy().RollbackTransaction();
  Proxy().SetInExplicitTransaction(false);
}

TEST_F(nxsqlBlockRun, StopsAtTheFirstResultAndKeepsItsCounts) {
  TnxSqlStatementBlock block(nullptr);
  int ran = 0;
  // Leaves both counts nonzero on purpose: a block that failed to clear them before the next
  // statement would report affected 2 at the end.
  Add(block, [&](TnxSqlContext*, int32_t& read, int32_t& affected) {
    ++ran;
    read = 5;
    affected = 2;
    return TnxResult(0);
  });
  // Sets read but not affected, and returns a nonzero code. The block must hand out that code with
  // read 7 and affected 0, the counts of this statement alone and neither a sum such as 12 nor the
  // 2 from before.
  Add(block, [&](TnxSqlContext*, int32_t& read, int32_t&) {
    ++ran;
    read = 7;
    return TnxResult(8712);
  });
  // Would return 3 if it ran, which differs from 8712, so running on past the second statement
  // would show in the result as well as in ran.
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
    // The request to stop travels through the context, not through the result: the statement
    // returns 0 as any successful one does, and the outermost block turns the request into a plain
    // 0 for its caller.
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
  // This action starts nothing, and no transaction is running. The refusal therefore has to come
  // from the kinds and the order of the statements in the script, which is how it can happen while
  // ran is still 0.
  Add<TnxTestBeginTransaction>(script, [&](TnxSqlContext*, int32_t&, int32_t&) {
    return TnxResult(++ran * 0);
  });
  // Add returns the statement itself, so the mark can be set in the same expression. It must be
  // there before Run, because the check looks at it ahead of the first statement.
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
  // Both statements of the second script ran. The counter was still 0 from the refused script, so
  // the sum is 2.
  EXPECT_EQ(ran, 2);
}

TEST_F(nxsqlBlockRun, ScriptCountsComeAffectedFirst) {
  TnxSqlBlock script(nullptr);
  Add(script, [](TnxSqlContext* context, int32_t& read, int32_t& affected) {
    // The context still holds no rows when the first statement starts; the 10 checked after
    // Execute must have been put there by the script from the statement's counts.
    EXPECT_EQ(context->RowsRead, 0);
    read = 10;
    affected = 3;
    return TnxResult(0);
  });
  // Starting from -1 shows that the script writes both counts. Execute is called directly rather
  // than through Run because the context is needed afterwards and because the order of the two
  // variables is the point of the test.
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
  // The script is not ATOMIC and did not start this transaction, yet its failure must roll it back
  // and take the mark away. The row inserted by the first statement goes with it.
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
  // With a clock that moves only when told to, the elapsed time in the log is 0 for each
  // statement. The real clock could give any small number and the exact comparison would fail now
  // and then.
  TManualClock clock;
  IClock* previous = nxSetEngineClock(&clock);
  EXPECT_EQ(Run(script), 0);
  // Put back before anything is compared: the clock is a local object, and the engine must not
  // keep a pointer to it past the end of the test.
  nxSetEngineClock(previous);
  const std::string rule(62, '=');
  EXPECT_EQ(script.LogLines(),
            (std::vector<std::string>{"Engine version: 2.0706 Release (D11)", rule,
                                      "Executing UPDATE x;", "Rows read:4 Affected:1",
                                      "Elapsed time (ms):0", rule, "Executing SELECT y;",
                                      "Rows read:0 Affected:0", "Elapsed time (ms):0"}));
  script.SetVerbose(true);
  // One step of indent is two blanks, which gives "  deep". The second DecLogIndent has no
  // matching IncLogIndent, so the indent has to stop at zero; the empty line then follows as the
  // single blank that stands for an empty line in this log.
  script.IncLogIndent();
  script.AddVerboseLogLine("deep");
  script.DecLogIndent();
  script.DecLogIndent();
  script.AddLogLine("");
  const auto lines = script.LogLines();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"Verbose=ON", "  deep", " "}));
  // Switching the log off also throws away the lines gathered so far.
  script.SetLogging(false);
  EXPECT_TRUE(script.LogLines().empty());
}

TEST_F(nxsqlBlockRun, ScriptAsFilterNeedsOneStatement) {
  TnxSqlBlock script(nullptr);
  // No action is needed, as the script must refuse before it evaluates a statement. Two statements
  // are the smallest number that is not one.
  Add(script, nullptr);
  Add(script, nullptr);
  TnxSqlContext context(nullptr, 0.0);
  EXPECT_EQ(ErrorText([&] { script.EvaluateFilter(&context); }),
            "Stand-alone SQL statement expected");
  EXPECT_FALSE(script.CanBeFilter());
}

// ------------------------------------------------------------- options

// The error code and message of what Action raises; 0 and "" when it
// passes.
std::pair<TnxErrorCode, std::string> CodeAndText(const std::function<void()>& action) {
  // The engine's own exceptions are caught first because they carry a code; the general handler
  // would lose it. An exception without a code gives -1, so it cannot be taken for the 0 of an
  // action that passed.
  try {
    action();
  } catch (const EnxBaseException& e) {
    return {e.ErrorCode(), e.what()};
  } catch (const std::exception& e) {
    return {-1, e.what()};
  }
  return {0, ""};
}

class nxsqlBlockOptions : public nxsqlBlockRun {
protected:
  // The tokens of Text, kept for the test.
  PTokenEntry Token(int32_t index) const { return Tokens->GetToken(index); }
  void Scan(std::u16string_view text) {
    // A failed ASSERT leaves Scan but not the test that called it. Tokens is then not replaced,
    // and the failure is already recorded.
    TScan scan = ScanSql(text);
    ASSERT_TRUE(scan.Ok);
    Tokens = std::move(scan.List);
  }

  // The switches and the #T directive are given entries of this list, so it has to stay alive for
  // as long as a script may still read them.
  std::unique_ptr<TTokenList> Tokens;
  // Made from World, which belongs to the base class and is therefore constructed earlier and
  // destroyed later than this statement.
  TSqlOwningStatementPtr Statement = World.NewStatement();
};

TEST_F(nxsqlBlockOptions, EachOwnerGetsItsOptionAndAnAbsentValueRemoves) {
  TnxServerDatabase& database = *World.Db;
  // Set beforehand so that the removal at the end of the test has something to remove; on a
  // statement without the option the last check would pass for nothing.
  ASSERT_EQ(Statement->DoSetOption("Gone", "y"), 0);
  Scan(u"statement A '1' Database B 2 TRANSCONTEXT C x Session D 'it''s' STATEMENT Gone");
  TnxSqlBlock script(nullptr);
  script.SetOwningStatement(Statement.get());
  // The text has 14 tokens. Those at 0 to 11 are four groups of owner, option and value, hence the
  // step of 3; 12 and 13 are an owner and an option without a value, passed as nullptr below,
  // which means removal.
  for (int32_t i = 0; i < 12; i += 3) script.AddCustomSwitch(Token(i), Token(i + 1), Token(i + 2));
  script.AddCustomSwitch(Token(12), Token(13), nullptr);
  int ran = 0;
  Add(script, [&](TnxSqlContext*, int32_t&, int32_t&) { return TnxResult(++ran * 0); });
  EXPECT_EQ(Run(script), 0);
  EXPECT_EQ(ran, 1);

  // A quoted value reads as the literal it is.
  struct TCase {
    TnxExtendableServerObject* Owner;
    const char* Option;
    const char* Value;
  };
  const TCase cases[] = {{Statement.get(), "A", "1"},
                         {&database, "B", "2"},
                         {database.TransContext(), "C", "x"},
                         {database.Session(), "D", "it's"}};
  for (const TCase& c : cases) {
    std::string value;
    // A result of 0 means that the object holds the option itself. The lookup that goes on to the
    // parents would not do here, because it could find the option on another object of the chain.
    EXPECT_EQ(c.Owner->DoGetOwnOption(c.Option, value), 0) << c.Option;
    EXPECT_EQ(value, c.Value) << c.Option;
    // Only the named owner holds it: the others see it, if at all, through
    // their parents.
    for (const TCase& other : cases) {
      if (other.Owner != c.Owner) {
        EXPECT_NE(other.Owner->DoGetOwnOption(c.Option, value), 0) << c.Option;
      }
    }
  }
  std::string value;
  EXPECT_NE(Statement->DoGetOwnOption("Gone", value), 0);
  // Owner words are matched without regard to case, as the mixed spelling in the scanned text
  // already needed. An unknown word gives nullptr here and becomes an error when the script runs.
  EXPECT_EQ(script.FindOptionOwner("sTaTeMeNt"), Statement.get());
  EXPECT_EQ(script.FindOptionOwner("table"), nullptr);
}

TEST_F(nxsqlBlockOptions, AnUnknownOwnerRaises8712BeforeAnythingRuns) {
  Scan(u"table A '1' statement B '2'");
  struct TCase {
    bool Owned;
    int32_t OwnerToken;
    const char* Text;
  };
  // Without an owning statement no owner is known.
  const TCase cases[] = {{true, 0, "\"table\" is not a valid option owner"},
                         {false, 3, "\"statement\" is not a valid option owner"}};
  for (const TCase& c : cases) {
    TnxSqlBlock script(nullptr);
    if (c.Owned) script.SetOwningStatement(Statement.get());
    // Six tokens form two groups, so OwnerToken 0 takes table A '1' and 3 takes statement B '2'.
    // The second word is a proper owner, but it is refused as this script has no owning statement.
    script.AddCustomSwitch(Token(c.OwnerToken), Token(c.OwnerToken + 1), Token(c.OwnerToken + 2));
    int ran = 0;
    Add(script, [&](TnxSqlContext*, int32_t&, int32_t&) { return TnxResult(++ran * 0); });
    const auto [code, text] = CodeAndText([&] { Run(script); });
    EXPECT_EQ(code, DBIERR_OBJNOTFOUND) << c.Text;
    // Looks for the text within the message rather than comparing the whole, so words added around
    // it do not matter. The code is compared exactly.
    EXPECT_NE(text.find(c.Text), std::string::npos) << text;
    EXPECT_EQ(ran, 0);
  }
}

TEST_F(nxsqlBlockOptions, AutoCommitOnDdlIsReadThroughTheStatementsParents) {
  struct TCase {
    const char* Value;  // nullptr: the option is absent
    bool On;
  };
  const TCase cases[] = {{"1", true}, {"yes", true}, {"0", false}, {"00", false}, {nullptr, false}};
  for (const TCase& c : cases) {
    // The option stays on the database from one case to the next, so each case has to set it anew
    // or, for the absent one, remove it. "0" and "00" both count as off, other values here as on.
    SCOPED_TRACE(c.Value ? c.Value : "(absent)");
    // Set on the database: the statement finds it through its parents.
    if (c.Value)
      ASSERT_EQ(World.Db->DoSetOption("AUTOCOMMITONDDL", c.Value), 0);
    else
      World.Db->DoRemoveOption("AUTOCOMMITONDDL");
    TnxSqlBlock script(nullptr);
    script.SetOwningStatement(Statement.get());
    // Rows add up over the cases, since each one with the option on leaves one row committed.
    // Comparing with the count at the start keeps a case independent of those before it.
    const int32_t rowsBefore = PlainRows();
    std::vector<std::string> seen;
    Add(script, InsertRow());
    Add(script, [&](TnxSqlContext*, int32_t&, int32_t&) {
      // The row before is committed, no transaction runs.
      seen.push_back(Proxy().TransContext().Transaction() ? "in" : "out");
      return TnxResult(0);
    }).DDL = true;
    Add(script, [&](TnxSqlContext*, int32_t&, int32_t&) {
      seen.push_back(Proxy().TransContext().Transaction() ? "in" : "out");
      return TnxResult(0);
    });
    Add(script, InsertRow());
    // Without a running transaction there would be nothing for the DDL statement to collide with.
    // With the option on, the script commits this one before the DDL statement and starts another
    // after it.
    ASSERT_EQ(Proxy().TryStartTransaction(false, false), 0);
    if (c.On) {
      EXPECT_EQ(Run(script), 0);
      EXPECT_EQ(seen, (std::vector<std::string>{"out", "in"}));
      // The row after the DDL statement is in the new transaction.
      ASSERT_NE(Proxy().TransContext().Transaction(), nullptr);
      Proxy().RollbackTransaction();
      // Of the two inserts the first was committed ahead of the DDL statement and the second went
      // into the new transaction that was just rolled back, so exactly one row is added.
      EXPECT_EQ(PlainRows(), rowsBefore + 1);
    } else {
      EXPECT_EQ(ErrorText([&] { Run(script); }),
                "DDL statements cannot execute while a transaction is active");
      // With the option off, the check comes before the first statement: no statement noted
      // anything, and the insert left no row.
      EXPECT_TRUE(seen.empty());
      Proxy().RollbackTransaction();
      EXPECT_EQ(PlainRows(), rowsBefore);
    }
  }
}

// ------------------------------------------------------ #T, Bind, Simplify

TEST_F(nxsqlBlockRun, TimeoutDirectiveStartsTheDeadlineBeforeTheStatements) {
  TManualClock clock;
  IClock* previous = nxSetEngineClock(&clock);
  struct TCase {
    std::u16string Timeout;  // empty: no #T
    int Ran;
    bool TimesOut;
  };
  const TCase cases[] = {{u"50", 1, true}, {u"0", 2, false}, {u"", 2, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Timeout.begin(), c.Timeout.end()));
    // A deadline outlives the script that set it, so the case without #T would otherwise inherit
    // one from the case before.
    nxStartOperationTimeout(0, true);
    TScan scan = ScanSql(c.Timeout.empty() ? u"1" : c.Timeout);
    ASSERT_TRUE(scan.Ok);
    TnxSqlBlock script(nullptr);
    if (!c.Timeout.empty()) script.SetTimeoutToken(scan.List->GetToken(0));
    int ran = 0;
    const auto step = [&](TnxSqlContext*, int32_t&, int32_t&) {
      ++ran;
      // Each statement takes 100 on the manual clock. With a timeout of 50 the deadline has passed
      // once the first statement is done, so the second does not start and ran stays 1; with 0 or
      // no directive both run.
      clock.Advance(100);
      return TnxResult(0);
    };
    Add(script, step);
    Add(script, step);
    const auto [code, text] = CodeAndText([&] { Run(script); });
    EXPECT_EQ(code, c.TimesOut ? nxeTimeOut : 0) << text;
    EXPECT_EQ(ran, c.Ran);
  }
  // The deadline is cleared while the manual clock is still in place, so none measured on that
  // clock remains when the engine gets its former one back.
  nxStartOperationTimeout(0, true);
  nxSetEngineClock(previous);
}

// Notes how it was prepared and simplifies a given number of times, each
// time changing its text.
class TnxTestSimplifyingStatement : public TnxTestExprStatement {
  NX_SQL_NODE_CLASS(TnxTestSimplifyingStatement, "TnxTestSimplifyingStatement")
  using TnxTestExprStatement::TnxTestExprStatement;

  // Each successful Simplify uses up one step, so the number left shows afterwards whether the
  // script went on until nothing changed.
  int Steps = 0;
  std::vector<std::string> Prepared;
  const TnxLocaleDescriptor* ExpectedLocale = nullptr;

  bool Simplify() override {
    if (Steps == 0) return false;
    --Steps;
    // One mark is added for each step: a statement A with two steps becomes A' and then A'', and
    // the third call returns false, which ends the loop.
    Text += u"'";
    return true;
  }
  void Prepare(bool initial, TnxSqlContext* context) override {
    // Four facts are packed into one text, so a single comparison covers the initial flag, the
    // locale, the statement time and whether the proxy was already reachable at the moment of
    // preparation.
    Prepared.push_back(std::string(initial ? "initial" : "again") +
                       (context->DefaultLocale() == ExpectedLocale ? " locale" : " other") +
                       (context->StatementTime() == 45000.5 ? " now" : " then") +
                       (DatabaseProxy() ? " proxy" : " none"));
  }
};

TEST_F(nxsqlBlockRun, BindPreparesEachStatementOnceWithTheProxy) {
  TnxSqlBlock script(nullptr);
  auto& first = Add<TnxTestSimplifyingStatement>(script, nullptr);
  auto& second = Add<TnxTestSimplifyingStatement>(script, nullptr);
  const auto locale = TnxLocaleDescriptor::Create();
  first.ExpectedLocale = second.ExpectedLocale = locale.get();
  // Fixes the time that Bind gives its context, so that Prepare can recognise it. The function is
  // replaced for the whole program and has to be reset as soon as Bind returns.
  SetNowFunction([] { return TDateTime(45000.5); });
  script.Bind(&Proxy(), locale.get());
  SetNowFunction(nullptr);
  EXPECT_EQ(script.DatabaseProxy(), &Proxy());
  for (auto* statement : {&first, &second})
    EXPECT_EQ(statement->Prepared, (std::vector<std::string>{"initial locale now proxy"}));
}

TEST_F(nxsqlBlockRun, ScriptSimplifiesEachSwitchedStatementUntilStable) {
  struct TCase {
    bool Verbose;
    int FirstSteps, SecondSteps;
    bool Changed;
    std::vector<std::string> Lines;  // after "Verbose=ON"
  };
  const TCase cases[] = {
      {true, 2, 0, true,
       {" ", "Simplifying: A;", "Simplification Loop 1", "New form:A';", " ",
        "Simplification Loop 2", "New form:A'';", " ", " ", "Simplifying: C;", "  no change", " ",
        " "}},
      // The counter runs on over the statements of one call.
      {true, 1, 1, true,
       {" ", "Simplifying: A;", "Simplification Loop 1", "New form:A';", " ", " ",
        "Simplifying: C;", "Simplification Loop 2", "New form:C';", " ", " "}},
      {true, 0, 0, false,
       {" ", "Simplifying: A;", "  no change", " ", " ", "Simplifying: C;", "  no change", " ",
        " "}},
      // Not verbose: the log keeps only its version line.
      {false, 2, 1, true, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.FirstSteps << " " << c.SecondSteps);
    TnxSqlBlock script(nullptr);
    // SetVerbose alone is enough to get a log, and it adds a line of its own; SetLogging gives
    // just the version line. This is why the expected size below starts from 2 or from 1.
    if (c.Verbose)
      script.SetVerbose(true);
    else
      script.SetLogging(true);
    auto& first = Add<TnxTestSimplifyingStatement>(script, nullptr, u"A");
    first.Steps = c.FirstSteps;
    // Without #S a statement is left alone.
    auto& skipped = Add<TnxTestSimplifyingStatement>(script, nullptr, u"B");
    // Steps are left over on purpose: had the script touched this statement, the number would drop
    // below 5 and a line for B would appear in the log.
    skipped.Steps = 5;
    skipped.SetDirectiveS(false);
    auto& second = Add<TnxTestSimplifyingStatement>(script, nullptr, u"C");
    second.Steps = c.SecondSteps;
    EXPECT_EQ(script.Simplify(), c.Changed);
    EXPECT_EQ(first.Steps, 0);
    EXPECT_EQ(second.Steps, 0);
    EXPECT_EQ(skipped.Steps, 5);
    const auto lines = script.LogLines();
    ASSERT_EQ(lines.size(), (c.Verbose ? 2 : 1) + c.Lines.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - long(c.Lines.size()), lines.end()), c.Lines);
    // A second call finds nothing more to do and reports no change, although the skipped statement
    // could still be simplified.
    EXPECT_FALSE(script.Simplify());
  }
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
  // The offset steps over a marker byte, a four-byte integer, the length byte and the 20
  // characters of TnxSqlStatementBlock. Byte 26 is thus the low byte of the statement count, the
  // same layout that is written by hand further down.
  EXPECT_EQ(bytes[1 + 4 + 1 + 20], 2);
  const auto read = ReadTree(bytes);
  auto& copy = static_cast<TnxSqlStatementBlock&>(*read);
  EXPECT_TRUE(copy.Atomic);
  EXPECT_TRUE(copy.Equals(&block));
  // The statements that were read must hang below the new block and not below the one written; the
  // second is checked, as its index is 1.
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
  // Follows the layout of a block with one statement up to the place of that statement, where a
  // literal is put. The node itself is readable, so the error must come from the block's check of
  // what it was given.
  writer.WriteByte(0xFF);
  writer.WriteInteger(1);
  writer.WriteShortString("TnxSqlStatementBlock");
  writer.WriteInteger(1);
  writer.WriteNode(literal);
  writer.WriteBoolean(false);
  EXPECT_EQ(ErrorText([&] { ReadTree(TBytes(out.Memory(), out.Memory() + out.Size())); }),
            ErrorText([] { TnxSqlPSMReader::RaiseIncompatible(); }));
  // Cuts the stream at each possible length, from nothing up to one byte short. Each of these
  // pieces has to raise an error instead of giving a block with parts left out.
  for (size_t n = 0; n < bytes.size(); ++n)
    EXPECT_FALSE(ErrorText([&] { ReadTree(TBytes(bytes.begin(), bytes.begin() + long(n))); })
                     .empty());
  // A block puts a semicolon and a blank after each statement, also the last; the script with its
  // single statement ends with the semicolon.
  EXPECT_EQ(block.GetSqlText(), u"TEST; TEST; ");
  TnxSqlBlock script(nullptr);
  script.AddStatement(std::make_unique<TnxTestExprStatement>(&script));
  EXPECT_EQ(script.GetSqlText(), u"TEST;");
}

}  // namespace
}  // namespace nx::test
