#include <string>

#include <gtest/gtest.h>

#include "SqlTestSupport.h"
#include "SqlTestTreeDump.h"

namespace nx {
namespace {

using test::DumpScript;
using test::U16;

TEST(nxsqlParserScriptTrees, TextsToTrees) {
  struct {
    std::string Text, Tree;
  } const cases[] = {
      {"", ""},
      {";", ""},
      {";;", ""},
      {"; COMMIT;; ROLLBACK;", "COMMIT; ROLLBACK"},
      {"START TRANSACTION", "START"},
      {"START TRANSACTION SERIALIZABLE; START TRANSACTION SNAPSHOT", "START; START SNAPSHOT"},
      {"COMMIT WORK; ROLLBACK WORK", "COMMIT; ROLLBACK"},
      // Script directives come before the first statement.
      {"#L+ #V- COMMIT", "#L+ COMMIT"},
      {"#L+ #L- COMMIT", "COMMIT"},
      {"#T 0 COMMIT", "#T0 COMMIT"},
      {"#OPT::session::nonstrictassignment = '1' #OPT::statement::x COMMIT",
       "#OPT session::nonstrictassignment='1' #OPT statement::x COMMIT"},
      // Statement directives: the last of a kind wins.
      {"#B+ #B- COMMIT", "COMMIT"},
      {"#I- #S- #B+ COMMIT; ROLLBACK", "#I- #S- #B+ COMMIT; ROLLBACK"},
      {"#I- #I+ COMMIT", "COMMIT"},
      // Blocks need the ';' after every statement; #B and #I reach the
      // statements inside, #S stays on the block.
      {"BEGIN COMMIT; ROLLBACK; END", "BEGIN(COMMIT; ROLLBACK)"},
      {"BEGIN ATOMIC COMMIT; END", "BEGIN ATOMIC(COMMIT)"},
      {"BEGIN NOT ATOMIC COMMIT; END", "BEGIN(COMMIT)"},
      {"#B+ #I- #S- BEGIN BEGIN COMMIT; END; END",
       "#I- #S- #B+ BEGIN(#I- #B+ BEGIN(#I- #B+ COMMIT))"},
  };
  for (const auto& c : cases) EXPECT_EQ(DumpScript(U16(c.Text)), c.Tree) << c.Text;
}

TEST(nxsqlParserScriptErrors, BadScriptsGetTheirMessages) {
  struct {
    const char* Name;
    std::string Text, Message;
  } const cases[] = {
      {"a script directive after a statement", "COMMIT; #L+ ROLLBACK",
       "Syntax error at line 1 pos 11: '(', '.', <identifier>, <quoted_name>, "
       "<quoted_temp_name>, AS, CROSS, FULL, INNER, JOIN, LEFT, NATURAL or RIGHT expected"},
      {"a block without the last ';'", "BEGIN COMMIT END",
       "Syntax error at line 1 pos 14: ';' expected"},
      {"an empty block", "BEGIN END",
       "Syntax error at line 1 pos 7: '(', <identifier>, <quoted_name>, <quoted_temp_name>, "
       "ALTER, ASSERT, ATOMIC, BEGIN, CALL, COMMIT, CREATE, DECLARE, DELETE, DROP, IF, INSERT, "
       "ITERATE, LEAVE, NOT, REPEAT, RETURN, ROLLBACK, SELECT, SET, SIGNAL, START, TABLE, TRY, UPDATE or "
       "WHILE expected"},
      // A directive word is also a name: "#T x" reads as a table with an
      // alias, which then wants a join.
      {"#T takes an integer", "#T x COMMIT",
       "Syntax error at line 1 pos 6: CROSS, FULL, INNER, JOIN, LEFT, NATURAL or RIGHT expected"},
      {"a switch needs its sign", "#L COMMIT",
       "Syntax error at line 1 pos 4: '(', '+', '-', '.', <identifier>, <quoted_name>, "
       "<quoted_temp_name>, AS, CROSS, FULL, INNER, JOIN, LEFT, NATURAL or RIGHT expected"},
      {"#T beyond 32 bits is read when the script runs", "#T 99999999999 COMMIT",
       "#T99999999999 COMMIT"},
      {"a scan failure", "COMMIT ]", "Invalid token: error at line 1 pos 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(DumpScript(U16(c.Text)), c.Message) << c.Name;
}

}  // namespace
}  // namespace nx
