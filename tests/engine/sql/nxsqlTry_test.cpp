// TRY ... CATCH and SIGNAL through the engine's statements, their stored
// forms and their text.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Clock.h"
#include "SqlStatementSupport.h"
#include "SqlTestStreamBytes.h"
#include "SqlTestSupport.h"
#include "SqlTestTrees.h"
#include "nxllStreams.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlEngine.h"
#include "nxsqlNodeStream.h"
#include "nxsqlParser.h"
#include "nxsqlTry.h"
#include "nxsrThreadContext.h"

namespace nx::test {
namespace {

using nxsqlTryWorld = TSqlEngineWorld;

// Each case runs a script on an empty People table and compares three things: the result code, a
// part of the message and the names left in the table. The names show which phrase ran and whether
// the script went on after the TRY.
TEST_F(nxsqlTryWorld, CatchPhrasesHandleTheFailuresTheyMatch) {
  const struct {
    const char* Name;
    const char* Script;
    // A value of -2 stands for "any failure" and is used where only the message is checked.
    TnxResult Code;
    const char* Message;     // part of the failure's message
    const char* PeopleRows;  // the names in People afterwards, by A
  } cases[] = {
      {"the phrase sees the bare SIGNAL text",
       "TRY SIGNAL 'x'; CATCH ERROR_MESSAGE = 'x' "
       "INSERT INTO People (A, B, Name) VALUES (1, 1, 'caught'); END",
       0, "", "caught"},
      {"ERROR_MESSAGE with an empty argument list",
       "TRY SIGNAL 'x'; CATCH ERROR_MESSAGE() = 'x' "
       "INSERT INTO People (A, B, Name) VALUES (1, 1, 'caught'); END",
       0, "", "caught"},
      {"a computed message",
       "TRY SIGNAL 'n' || CAST(2 + 3 AS VARCHAR(5)); CATCH ERROR_MESSAGE = 'n5' "
       "INSERT INTO People (A, B, Name) VALUES (1, 1, 'n5'); END",
       0, "", "n5"},
      {"the first true phrase runs",
       "TRY SIGNAL 'x'; CATCH FALSE INSERT INTO People (A, B, Name) VALUES (1, 1, 'first'); "
       "CATCH TRUE INSERT INTO People (A, B, Name) VALUES (2, 2, 'second'); "
       "CATCH TRUE INSERT INTO People (A, B, Name) VALUES (3, 3, 'third'); END",
       0, "", "second"},
      {"a phrase without statements handles the failure; the script goes on",
       "INSERT INTO People (A, B, Name) VALUES (1, 1, 'one'); "
       "TRY INSERT INTO People (A, B, Name) VALUES (1, 1, 'twice'); CATCH TRUE END; "
       "INSERT INTO People (A, B, Name) VALUES (2, 2, 'after')",
       0, "", "one,after"},
      {"an engine failure's whole message",
       "TRY INSERT INTO Nowhere (A) VALUES (1); CATCH ERROR_MESSAGE LIKE '%Nowhere%' "
       "INSERT INTO People (A, B, Name) VALUES (1, 1, 'seen'); END",
       0, "", "seen"},
      {"no phrase holds: the failure goes on",
       "TRY SIGNAL 'a'; CATCH ERROR_MESSAGE = 'b' END; "
       "INSERT INTO People (A, B, Name) VALUES (1, 1, 'never')",
       nxeSignalRaised, "a", ""},
      {"a failure inside a phrase leaves the TRY",
       "TRY SIGNAL 'a'; CATCH TRUE SIGNAL 'inner'; "
       "CATCH TRUE INSERT INTO People (A, B, Name) VALUES (1, 1, 'later'); END",
       nxeSignalRaised, "inner", ""},
      {"SIGNAL outside a TRY", "SIGNAL 'plain'", nxeSignalRaised, "plain", ""},
      {"ERROR_MESSAGE outside a phrase",
       "TRY SIGNAL 'a'; CATCH TRUE END; SIGNAL ERROR_MESSAGE", -2,
       "The ERROR_MESSAGE function may only be called from within a CATCH phrase", ""},
      {"a caught failure inside START TRANSACTION has ended it",
       "START TRANSACTION; INSERT INTO People (A, B, Name) VALUES (1, 1, 'one'); "
       "TRY INSERT INTO People (A, B, Name) VALUES (1, 1, 'twice'); CATCH TRUE END; COMMIT",
       -2, "No explicit transaction is currently in progress", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Emptying the table keeps the cases independent; several insert the key 1, which would
    // collide with rows left by an earlier case.
    ASSERT_EQ(RunCounted(u"DELETE FROM People").Code, 0);
    const TSqlRun run = RunCounted(U16(c.Script));
    if (c.Code == -2)
      EXPECT_NE(run.Code, 0);
    else
      EXPECT_EQ(run.Code, c.Code) << run.Message;
    // An empty expected message is found in any text, so the successful cases pass this check
    // whatever the message is.
    EXPECT_NE(run.Message.find(c.Message), std::string::npos) << run.Message;
    std::string names;
    // Keeps what follows the first "|" of each row: "1|one" and "2|after" become "one,after". No
    // rows give an empty string, which is what the failing cases expect.
    for (const std::string& row : Query(u"SELECT A, Name FROM People ORDER BY A"))
      names += (names.empty() ? "" : ",") + row.substr(row.find('|') + 1);
    EXPECT_EQ(names, c.PeopleRows);
  }
}

// The body's result goes with its failure; a phrase's own result stands;
// no cursor is left behind. The cursors the database keeps with its pooled
// result tables for later statements are nobody's result: counted apart.
TEST_F(nxsqlTryWorld, AFailedBodyLeavesNoResult) {
  Fill({{1, 1, "one"}});
  TnxSqlDatabaseProxy& proxy = nxGetSqlDatabaseProxy(*Db, TnxSqlEngine::kLocale, dmPersistant);
  // Cursors in the proxy's pool are subtracted, as statements may leave more of them there without
  // leaking a result.
  const auto heldCursors = [&] {
    return World.Engine->LiveCount(nxokCursor) - proxy.PooledCursorCount();
  };
  // Taken after the table is filled and before the first query, so that the final count reflects
  // the four scripts alone.
  const int32_t cursors = heldCursors();
  // The SELECT has produced a cursor by the time SIGNAL fails. The empty phrase handles the
  // failure but yields nothing of its own, so the script must end without a cursor rather than
  // with the body's.
  EXPECT_EQ(Query(u"TRY SELECT A FROM People; SIGNAL 'x'; CATCH TRUE END"),
            (std::vector<std::string>{"no cursor"}));
  EXPECT_EQ(Query(u"TRY SELECT A FROM People; SIGNAL 'x'; CATCH TRUE SELECT Name FROM People; END"),
            (std::vector<std::string>{"one"}));
  // Nothing fails here, so the phrase is skipped and the body's result stands: the value 1 of
  // column A, not the name "one".
  EXPECT_EQ(Query(u"TRY SELECT A FROM People; CATCH TRUE SELECT Name FROM People; END"),
            (std::vector<std::string>{"1"}));
  // The rule is not limited to TRY: a later ASSERT in the same script also leaves the earlier
  // SELECT without a result.
  EXPECT_EQ(Query(u"SELECT A FROM People; ASSERT TABLE People = TABLE People"),
            (std::vector<std::string>{"no cursor"}));
  EXPECT_EQ(heldCursors(), cursors);
}

TEST_F(nxsqlTryWorld, ACatchConditionMustBeBoolean) {
  // The second script puts the faulty phrase behind CATCH TRUE, which would handle the failure
  // first. It is refused all the same, so conditions are checked for type even when they would not
  // be reached.
  ExpectRefused(u"TRY SIGNAL 'x'; CATCH 1 END", "CATCH phrases must be Boolean expressions");
  ExpectRefused(u"TRY SIGNAL 'x'; CATCH TRUE CATCH 'y' END",
                "CATCH phrases must be Boolean expressions");
}

// A deadline passes every CATCH: «CATCH TRUE» must not keep a cancelled
// script running.
TEST(nxsqlTryAlone, ADeadlineIsNeverCaught) {
  TSqlStartupScope startup;
  TManualClock clock(1000);
  // The previous clock is remembered because the engine holds only a pointer to this local one; it
  // is put back before the test returns.
  IClock* previous = nxSetEngineClock(&clock);
  std::unique_ptr<TTokenList> list;
  std::unique_ptr<TnxSqlBlock> script =
      nxSqlParseScript(u"TRY SIGNAL 'x'; CATCH TRUE END", list);
  auto& tryNode = dynamic_cast<TnxSqlTRY&>(*script->GetStatement(0));
  // The round without a timeout comes first as a control: it shows that the same CATCH TRUE does
  // handle the ordinary SIGNAL failure, so the second round differs only by the deadline.
  for (const bool cutByDeadline : {false, true}) {
    SCOPED_TRACE(cutByDeadline);
    // The parsed SIGNAL is replaced by a step that can move the clock in the middle of the body,
    // which a script could not do.
    tryNode.Body->Clear();
    auto step = std::make_unique<TnxTestExprStatement>(tryNode.Body.get());
    step->Action = [&](TnxSqlContext*, int32_t&, int32_t&) -> TnxResult {
      // The deadline starts at 1000 with a limit of 50, so moving the clock to 2000 puts it well
      // past. The check on the next line then throws before the signal is reached.
      if (cutByDeadline) clock.Advance(1000);
      nxCheckOperationTimeout();
      throw EnxSqlSignalException::CreateByCodeMsg(nxeSignalRaised, "ran");
    };
    tryNode.Body->AddStatement(std::move(step));
    nxStartOperationTimeout(50, true);
    TnxSqlContext context(nullptr, 0.0);
    bool live = false;
    TnxAbstractCursor* cursor = nullptr;
    int32_t read = 0, affected = 0;
    TnxErrorCode code = 0;
    try {
      code = tryNode.Execute(&context, live, cursor, read, affected);
    } catch (const EnxBaseException& e) {
      code = e.ErrorCode();
    }
    // In the control round the phrase swallows the failure and Execute returns 0, with "ran"
    // recorded in the context. With the deadline, the timeout code comes out and the message stays
    // empty, so no phrase was even offered it.
    EXPECT_EQ(code, cutByDeadline ? nxeTimeOut : 0);
    EXPECT_EQ(context.ExceptionMessage, cutByDeadline ? "" : "ran");
  }
  // Resets the timeout before the clock goes back, so that neither setting carries over into later
  // tests.
  nxStartOperationTimeout(0, true);
  nxSetEngineClock(previous);
}

// ------------------------------------------------------------ stored forms

class nxsqlTryStream : public ::testing::Test {
protected:
  // The one statement of Text.
  TnxSqlRootNode& Parse(const std::u16string& text) {
    // Every script gets a token list of its own. The returned reference stays valid when more
    // texts are parsed, because the vectors hold pointers and growing them does not move the
    // nodes.
    Scripts.push_back(nxSqlParseScript(text, Lists.emplace_back()));
    return *Scripts.back()->GetStatement(0);
  }
  std::unique_ptr<TnxSqlNode> Load(const std::string& bytes) {
    return SqlNodeOf(bytes);
  }

  // Members are destroyed in reverse order, so the scripts go first, then their token lists, and
  // the engine is shut down last.
  TSqlStartupScope Startup;
  std::vector<std::unique_ptr<TTokenList>> Lists;
  std::vector<std::unique_ptr<TnxSqlBlock>> Scripts;
};

TEST_F(nxsqlTryStream, ATryWithTwoPhrasesIsStoredByteForByte) {
  auto& node = dynamic_cast<TnxSqlTRY&>(
      Parse(u"TRY SIGNAL 'x'; CATCH FALSE CATCH ERROR_MESSAGE = 'x' SIGNAL 'y'; END"));
  ASSERT_EQ(node.Catches.size(), 2u);
  // The count of phrases follows the body. Each phrase is its condition and then one byte telling
  // whether statements follow: 0 for the empty CATCH FALSE, 1 and a statement block for the
  // second.
  const std::string golden =
      SqlNodeHeader("TnxSqlTRY") + SqlStreamOf(*node.Body) + Int32Bytes(2) +
      SqlNodeHeader("TnxSqlCatchBlock") + SqlStreamOf(*node.Catches[0]->Condition) + '\0' +
      SqlNodeHeader("TnxSqlCatchBlock") + SqlStreamOf(*node.Catches[1]->Condition) + '\1' +
      SqlStreamOf(*node.Catches[1]->Statements);
  EXPECT_EQ(SqlStreamOf(node), golden);
  // The closing zero byte belongs to the statement block, not to SIGNAL, whose own form ends with
  // its expression.
  EXPECT_EQ(SqlStreamOf(*node.Body),
            SqlNodeHeader("TnxSqlStatementBlock") + Int32Bytes(1) +
                SqlNodeHeader("TnxSqlTHROW") +
                SqlStreamOf(*dynamic_cast<TnxSqlTHROW&>(*node.Body->GetStatement(0))
                                    .Expression) +
                '\0');

  std::unique_ptr<TnxSqlNode> loaded = Load(golden);
  ASSERT_NE(loaded, nullptr);
  EXPECT_TRUE(loaded->Equals(&node));
  EXPECT_EQ(SqlStreamOf(*loaded), golden);
  const std::unique_ptr<TnxSqlNode> copy = node.Clone(nullptr);
  EXPECT_TRUE(copy->Equals(&node));
}

TEST_F(nxsqlTryStream, AssertAndSignalAreStoredByteForByte) {
  auto& assertion =
      dynamic_cast<TnxSqlAssertion&>(Parse(u"ASSERT TABLE \"First\" = TABLE b IGNORE ORDER"));
  // Names are stored as a length and their characters, without quotes: 5 and "First", then 1 and
  // "b". The last byte is the IGNORE ORDER flag.
  const std::string golden = SqlNodeHeader("TnxSqlAssertion") + Int32Bytes(5) + "First" +
                             Int32Bytes(1) + "b" + '\1';
  EXPECT_EQ(SqlStreamOf(assertion), golden);
  std::unique_ptr<TnxSqlNode> loaded = Load(golden);
  EXPECT_TRUE(loaded->Equals(&assertion));
  EXPECT_EQ(loaded->GetSqlText(), u"ASSERT TABLE First = TABLE b IGNORE ORDER");
  // Names compare without regard to case; the flag counts.
  EXPECT_TRUE(Parse(u"ASSERT TABLE first = TABLE B IGNORE ORDER").Equals(&assertion));
  EXPECT_FALSE(Parse(u"ASSERT TABLE First = TABLE b").Equals(&assertion));
  EXPECT_TRUE(assertion.ReferencesTable("FIRST"));
  EXPECT_FALSE(assertion.ReferencesTable("c"));

  auto& signal = dynamic_cast<TnxSqlTHROW&>(Parse(u"SIGNAL 'a' || 'b'"));
  EXPECT_EQ(SqlStreamOf(signal),
            SqlNodeHeader("TnxSqlTHROW") + SqlStreamOf(*signal.Expression));
  EXPECT_EQ(signal.GetSqlText(), u"SIGNAL 'a' || 'b'");
}

TEST_F(nxsqlTryStream, ADamagedCatchCountIsRefused) {
  auto& node = dynamic_cast<TnxSqlTRY&>(Parse(u"TRY SIGNAL 'x'; CATCH TRUE END"));
  const std::string bytes = SqlStreamOf(node);
  // The count lies directly behind the node header and the body, so its offset is the sum of their
  // sizes.
  const size_t countAt = SqlNodeHeader("TnxSqlTRY").size() + SqlStreamOf(*node.Body).size();
  // One phrase is stored, so even 2 is too many: the reader runs out of data looking for the
  // second. The large values must end in the same error, as must the negative one.
  for (const int32_t count : {-1, 2, 1000000, INT32_MAX}) {
    SCOPED_TRACE(count);
    std::string damaged = bytes;
    damaged.replace(countAt, 4, Int32Bytes(count));
    try {
      Load(damaged);
      ADD_FAILURE() << "loaded";
    } catch (const EnxBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), 15498);
    }
  }
  // Cut anywhere: refused, never read beyond the end.
  for (size_t length = 0; length < bytes.size(); ++length) {
    try {
      Load(bytes.substr(0, length));
      ADD_FAILURE() << "loaded " << length;
    } catch (const EnxBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), 15498);
    }
  }
}

TEST_F(nxsqlTryStream, TheTextsParseBackEqual) {
  const char* const texts[] = {
      "TRY SIGNAL 'x'; CATCH TRUE END",
      ("TRY SIGNAL 'x'; INSERT INTO People (A) VALUES (1); CATCH ERROR_MESSAGE = 'x' "
       "SIGNAL 'y'; CATCH FALSE END"),
      "SIGNAL 'a' || 'b'",
      "ASSERT TABLE a = TABLE b",
      "ASSERT TABLE \"select\" = TABLE \"two words\" IGNORE ORDER",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    TnxSqlRootNode& first = Parse(U16(text));
    // Names such as "select" and "two words" need their quotes to be parsed again, so the
    // regenerated text has to put them back.
    const std::u16string regenerated = first.GetSqlText();
    TnxSqlRootNode& second = Parse(regenerated);
    EXPECT_TRUE(second.Equals(&first)) << std::string(regenerated.begin(), regenerated.end());
    // The stored bytes are compared as well, since they also show differences that Equals may
    // disregard, such as the case of a name.
    EXPECT_EQ(SqlStreamOf(second), SqlStreamOf(first));
  }
}

}  // namespace
}  // namespace nx::test
