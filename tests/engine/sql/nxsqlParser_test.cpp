/*
 * Drives TTestSqlParser, a parser for a small test grammar, through its stages: ScanSql makes a
 * token list, Recognize checks it and records decisions, and BuildTree turns them into a tree that
 * Script dumps. A failure in scanning or recognition yields a message instead of a tree. Beyond
 * the text tables, the tests cover nesting that is too deep, a builder that raises midway, reuse
 * of a parser after that, and the token names used in messages.
 */
#include <string>

#include <gtest/gtest.h>

#include "SqlTestGrammar.h"
#include "SqlTestSupport.h"
#include "nxsqlParser.h"
#include "platform/ExceptionText.h"

namespace nx {
namespace {

using test::ScanSql;
using test::TTestSqlParser;
using test::U16;

// The tree of a text, or the message a statement would give for it.
std::string Parse(std::u16string_view text) {
  // scan stays in scope to the end because the parser is handed only a raw pointer to its list.
  // The list is read on failure too, since the invalid token message is made from it.
  auto scan = ScanSql(text);
  if (!scan.Ok) return nxSqlInvalidTokenText(*scan.List);
  TTestSqlParser parser(scan.List.get());
  if (!parser.Recognize()) return nxSqlSyntaxErrorText(parser);
  // BuildTree comes only after a successful Recognize, as it works from what that call decided.
  parser.BuildTree();
  return parser.Script->Dump();
}

TEST(nxsqlParserTrees, TextsToTrees) {
  struct {
    // Operators print in prefix form, which makes grouping visible: "1 + 2 * 3 - b" becomes -(+(1
    // *(2 3)) b), so '*' binds tighter and '+' and '-' group from the left. Parentheses shape the
    // tree but leave no node. 9223372036854775807 is the largest signed 64-bit value and must
    // still pass.
    std::string Text, Tree;
  } const cases[] = {
      {"", "script"},
      {";", "script"},
      {"SELECT a FROM t", "script(select(name:a name:t))"},
      {"select a, 1 + 2 * 3 - b from t where a = (1 - b) * 2",
       "script(select(name:a -(+(int:1 *(int:2 int:3)) name:b) name:t "
       "=(name:a *(-(int:1 name:b) int:2))))"},
      {"DELETE FROM \"my t\"; SELECT type, #opt FROM \"<#x>\";;",
       "script(delete(name:my t) select(name:type name:#opt name:<#x>))"},
      {"SELECT ((((a)))) FROM t", "script(select(name:a name:t))"},
      {"SELECT 9223372036854775807 FROM t", "script(select(int:9223372036854775807 name:t))"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(U16(c.Text)), c.Tree) << c.Text;
}

TEST(nxsqlParserErrors, BadSqlGetsItsMessage) {
  struct {
    const char* Name;
    std::string Text, Message;
  } const cases[] = {
      {"a character that starts no token", "SELECT a FROM t WHERE a = ]",
       "Invalid token: error at line 1 pos 27"},
      {"an unterminated string", "SELECT 'abc FROM t", "Invalid token: error at line 1 pos 8"},
      {"a reserved word as a name after CR LF lines", "SELECT a\r\nFROM\r\n  TABLE",
       "Syntax error at line 3 pos 3: <identifier>, <quoted_name> or <quoted_temp_name> "
       "expected"},
      {"trailing tokens", "SELECT a FROM t t2",
       "Syntax error at line 1 pos 17: ';', <eof>, DELETE, SELECT or WHERE expected"},
      {"alternatives failing at one token", "SELECT a FROM t WHERE a = ",
       "Syntax error at line 1 pos 27: '(', <identifier>, <integer_literal>, <quoted_name> "
       "or <quoted_temp_name> expected"},
      {"a missing list element", "SELECT a, FROM t",
       "Syntax error at line 1 pos 11: '(', <identifier>, <integer_literal>, <quoted_name> "
       "or <quoted_temp_name> expected"},
      {"an unclosed parenthesis", "SELECT (a FROM t",
       "Syntax error at line 1 pos 11: ')', '*', '+' or '-' expected"},
      {"a statement that starts wrong", "UPDATE t",
       "Syntax error at line 1 pos 1: ';', <eof>, DELETE or SELECT expected"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(U16(c.Text)), c.Message) << c.Name;
}

TEST(nxsqlParserErrors, DeepNestingIsASyntaxError) {
  const std::string text =
      "SELECT " + std::string(10000, '(') + "1" + std::string(10000, ')') + " FROM t";
  auto scan = ScanSql(U16(text));
  ASSERT_TRUE(scan.Ok);
  TTestSqlParser parser(scan.List.get());
  EXPECT_FALSE(parser.Recognize());
  // A failed Recognize must leave no decisions that a later build could pick up.
  EXPECT_TRUE(parser.Decisions().empty());
  const std::string message = nxSqlSyntaxErrorText(parser);
  // rfind with start 0 tests for a prefix only; the position is left open because it depends on
  // how many frames the parser has.
  EXPECT_EQ(message.rfind("Syntax error at line 1 pos ", 0), 0u) << message;
  // The same parser recognises a fitting text afterwards.
  auto shallow = ScanSql(U16("SELECT " + std::string(20, '(') + "1" + std::string(20, ')') +
                             " FROM t"));
  // A parser takes its token list at construction, so the second text gets its own parser.
  TTestSqlParser again(shallow.List.get());
  EXPECT_TRUE(again.Recognize());
}

TEST(nxsqlParserBuild, ARaisingBuilderLeavesNothingBehind) {
  // Recognised, but the literal does not fit: the builder raises halfway
  // through the tree; the sanitizer's leak check sees what is left.
  auto scan = ScanSql(u"SELECT a, (1 + b) * 99999999999999999999 FROM t WHERE a = 1");
  ASSERT_TRUE(scan.Ok);
  TTestSqlParser parser(scan.List.get());
  // Recognition must succeed here: it does not check a literal's size, so the range error can only
  // come from BuildTree. By then the builder has passed a and (1 + b); the twenty nines start at
  // pos 21.
  ASSERT_TRUE(parser.Recognize());
  EXPECT_EQ(ExceptionText<EnxSqlIntegerRangeError>([&] { parser.BuildTree(); }),
            "Integer literal out of range at line 1, pos 21");
  // Recognize again on the same parser: the decisions start afresh.
  ASSERT_TRUE(parser.Recognize());
  // No frame may remain on the parser's stack once recognition has finished.
  EXPECT_EQ(parser.FrameCount(), 0);
}

TEST(nxsqlParserBuild, TokenNamesComeFromTheTable) {
  // An empty text is enough, since names are looked up by token kind and not taken from the
  // scanned list.
  auto scan = ScanSql(u"");
  TTestSqlParser parser(scan.List.get());
  EXPECT_EQ(parser.GetTokenName(tkSELECT), u"SELECT");
  EXPECT_EQ(parser.GetTokenName(tkQuotedTempName), u"<quoted_temp_name>");
}

}  // namespace
}  // namespace nx
