/*
 * Runs IF / ELSEIF / ELSE scripts through the statement API and checks which branch ran by what it
 * left behind. Each branch writes one word into a temporary table that an earlier statement of the
 * script has already filled with 'none', so the closing SELECT names the branch taken, or shows
 * that none was. The last test works on the parsed tree instead: it sends one IF statement through
 * the stream, its own SQL text and a copy, and expects an equal statement back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SqlStatementSupport.h"
#include "SqlTestNodes.h"
#include "nxsqlIfStatement.h"
#include "nxsqlParser.h"

namespace nx::test {
namespace {

using TRows = std::vector<std::string>;

// The two markers are separate parameters, one for the IF and one for the ELSEIF. Each SELECT INTO
// replaces what ##X held, so the answer stays a single row.
constexpr char16_t kScript[] =
    u"SELECT 'none' AS W INTO ##X FROM People WHERE A = 1;"
    u"IF ? = 1 THEN SELECT 'then' AS W INTO ##X FROM People WHERE A = 1;"
    u" ELSEIF ? = 2 THEN SELECT 'elseif' AS W INTO ##X FROM People WHERE A = 1;"
    u" ELSE SELECT 'else' AS W INTO ##X FROM People WHERE A = 1; END IF;"
    u"SELECT * FROM ##X";

class nxsqlIfStatementTest : public TSqlEngineWorld {
protected:
  // The one row has A = 1, which every SELECT INTO filters on, so each yields exactly one word.
  nxsqlIfStatementTest() { Fill({{1, 1, "ann"}}); }

  // The script's answer with both markers set to Value (nil: NULL).
  TRows RunWith(const std::optional<int32_t>& value) {
    TnxAbstractStatement* statement = Prepared(kScript);
    // The message stream begins with a four-byte length; the text follows it.
    if (!statement) return {"error: " + Bytes(Messages).substr(4)};
    TnxSqlParamList params(2);
    for (TnxSqlParamDesc& param : params) {
      param.Kind = 1;
      param.FieldType = nxtInt32;
      // Without a value Data stays empty, which is how a parameter carries NULL.
      if (value) param.Data.assign(reinterpret_cast<const uint8_t*>(&*value),
                                   reinterpret_cast<const uint8_t*>(&*value) + 4);
    }
    TRows rows;
    TnxAbstractCursor* cursor = nullptr;
    Reply.Clear();
    if (statement->SetParams(params, nullptr) != 0)
      rows = {"set params failed"};
    else if (statement->Execute(cursor, 0, &Reply) != 0)
      rows = {"error: " + Bytes(Reply).substr(4)};
    else if (cursor)
      rows = Rows(*cursor);
    nxFreeServerObject(cursor);
    nxFreeServerObject(statement);
    return rows;
  }
};

TEST_F(nxsqlIfStatementTest, TheFirstTrueBranchRunsAndUnknownIsNotTrue) {
  EXPECT_EQ(RunWith(1), (TRows{"then"}));
  EXPECT_EQ(RunWith(2), (TRows{"elseif"}));
  EXPECT_EQ(RunWith(3), (TRows{"else"}));
  // NULL = 1 and NULL = 2 are unknown: the ELSE branch.
  EXPECT_EQ(RunWith(std::nullopt), (TRows{"else"}));
}

// 1 = 2 is false and there is nothing to fall back on, so the script goes on without an error and
// ##Y keeps 'none'.
TEST_F(nxsqlIfStatementTest, WithoutElseNoBranchAnswersZero) {
  EXPECT_EQ(Query(u"SELECT 'none' AS W INTO ##Y FROM People WHERE A = 1;"
                  u"IF 1 = 2 THEN SELECT 'then' AS W INTO ##Y FROM People; END IF;"
                  u"SELECT * FROM ##Y"),
            (TRows{"none"}));
}

TEST_F(nxsqlIfStatementTest, StreamAndTextGiveTheSameStatementBack) {
  std::unique_ptr<TTokenList> tokens;
  // Parameter markers have no stored form: literals stand in for them.
  std::unique_ptr<TnxSqlBlock> script = nxSqlParseScript(
      u"IF 1 = 1 THEN SELECT 'then' AS W INTO ##X FROM People WHERE A = 1;"
      u" ELSEIF 2 = 2 THEN SELECT 'elseif' AS W INTO ##X FROM People WHERE A = 1;"
      u" ELSE SELECT 'else' AS W INTO ##X FROM People WHERE A = 1; END IF",
      tokens);
  auto* statement = dynamic_cast<TnxSqlIfStatement*>(script->GetStatement(0));
  ASSERT_NE(statement, nullptr);
  ASSERT_EQ(statement->ElseIfs.size(), 1u);
  ASSERT_NE(statement->ElseBlock, nullptr);

  ExpectStreamRoundTrip(*statement);

  const std::u16string text = statement->GetSqlText();
  EXPECT_TRUE(text.starts_with(u"IF ")) << std::string(text.begin(), text.end());
  EXPECT_TRUE(text.ends_with(u" END IF")) << std::string(text.begin(), text.end());
  std::unique_ptr<TTokenList> again;
  std::unique_ptr<TnxSqlBlock> reparsed = nxSqlParseScript(text, again);
  // The inner semicolons belong to the branches: the text must parse back as one statement, not
  // several.
  ASSERT_EQ(reparsed->StatementCount(), 1);
  EXPECT_TRUE(statement->Equals(reparsed->GetStatement(0)));

  // A copy is equal; another condition is not.
  std::unique_ptr<TnxSqlNode> copy = statement->Clone(nullptr);
  EXPECT_TRUE(statement->Equals(copy.get()));
  std::unique_ptr<TnxSqlBlock> other = nxSqlParseScript(
      u"IF 1 = 9 THEN SELECT 'then' AS W INTO ##X FROM People WHERE A = 1; END IF", again);
  EXPECT_FALSE(statement->Equals(other->GetStatement(0)));
}

}  // namespace
}  // namespace nx::test
