/*
 * Feeds script texts to DumpScript and compares the one string it returns: a compact rendering of
 * the tree when the text parses, or the error message when it does not. Both tests walk a table of
 * rows, so a new case is one more row. The first table fixes how directives, transaction
 * statements and blocks appear in the dump. The second fixes error positions and the full list of
 * expected tokens, so a grammar change that adds or removes an alternative at one of those points
 * changes the text compared here.
 */
#include <string>

#include <gtest/gtest.h>

#include "SqlTestSupport.h"
#include "SqlTestTreeDump.h"

namespace nx {
namespace {

using test::DumpScript;
using test::U16;

// The dump is normalised, so several spellings share one result. Empty statements vanish, which
// makes ";;" equal to no text at all. An optional WORK is dropped, START TRANSACTION SERIALIZABLE
// prints as plain START, and BEGIN NOT ATOMIC prints as plain BEGIN.
TEST(nxsqlParserScriptTrees, TextsToTrees) {
  struct {
    // A switch shows up only where it differs from the state that prints nothing: "#L+ #L-" ends
    // switched off and leaves no trace, and neither does "#I- #I+". #T is printed even for 0.
    // Statement directives come out in a fixed order, not the source order: "#B+ #I- #S-" is
    // dumped as "#I- #S- #B+". In the nested block row the outer BEGIN carries all three, while
    // the inner BEGIN and its COMMIT carry only "#I- #B+".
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
  // EXPECT lets the remaining rows run after a mismatch, and the streamed text tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(DumpScript(U16(c.Text)), c.Tree) << c.Text;
}

// Positions count from 1 and name the token that could not be accepted, which may lie well after
// the actual mistake. "SELEC a FROM t" reads as a table SELEC with alias a, so the complaint falls
// on FROM at pos 9. When the text simply ends, the position is one past its last character: FOO
// gives pos 4.
TEST(nxsqlParserScriptErrors, BadScriptsGetTheirMessages) {
  struct {
    const char* Name;
    // Expected tokens are listed in character code order of their displayed form, so '#' words
    // precede quoted symbols, then the bracketed classes, then keywords; CHARACTER_LENGTH precedes
    // CHAR_LENGTH because 'A' sorts before '_'. The last entry is joined with "or". Message may
    // also hold a tree: the oversized #T row parses and keeps its digits. In the nested operand
    // row the prefix takes 22 characters, so pos 277 is the 255th parenthesis, far short of the
    // 1500 written.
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
      // Where no literal, no predicate and no statement can start, every
      // one of them is still named.
      {"a word that starts nothing", "FOO",
       "Syntax error at line 1 pos 4: '(', '.', <identifier>, <quoted_name>, "
       "<quoted_temp_name>, AS, CROSS, FULL, INNER, JOIN, LEFT, NATURAL or RIGHT expected"},
      {"a misspelt first word", "SELEC a FROM t",
       "Syntax error at line 1 pos 9: CROSS, FULL, INNER, JOIN, LEFT, NATURAL or RIGHT "
       "expected"},
      {"a number first", "3 FROM t",
       "Syntax error at line 1 pos 1: #B, #I, #L, #OPT, #S, #T, #V, '(', ';', <eof>, "
       "<identifier>, <quoted_name>, <quoted_temp_name>, ALTER, ASSERT, BEGIN, CALL, COMMIT, "
       "CREATE, DECLARE, DELETE, DROP, IF, INSERT, ITERATE, LEAVE, REPEAT, RETURN, ROLLBACK, "
       "SELECT, SET, SIGNAL, START, TABLE, TRY, UPDATE or WHILE expected"},
      {"no select item", "SELECT , a FROM t",
       "Syntax error at line 1 pos 8: '(', '*', '-', ':', '?', "
       "<bracketed_binary_string_literal>, <character_string_literal>, <float_literal>, "
       "<identifier>, <integer_literal>, <quoted_name>, <quoted_temp_name>, ALL, AVG, CASE, "
       "CAST, CHARACTER_LENGTH, CHAR_LENGTH, COALESCE, CONTAINS, COUNT, DATE, DISTINCT, "
       "EXISTS, EXTRACT, FALSE, GUID, INTERVAL, LIST, MAX, MED, MIN, NOT, NULL, NULLIF, "
       "OCTET_LENGTH, POSITION, STD, SUBSTRING, SUM, SYSTEM_ROW#, TIME, TIMESTAMP, TRIM, "
       "TRUE, UNIQUE or UNKNOWN expected"},
      {"no right operand", "SELECT a FROM t WHERE a = ,",
       "Syntax error at line 1 pos 27: '(', '-', ':', '?', "
       "<bracketed_binary_string_literal>, <character_string_literal>, <float_literal>, "
       "<identifier>, <integer_literal>, <quoted_name>, <quoted_temp_name>, ALL, ANY, AVG, "
       "CASE, CAST, CHARACTER_LENGTH, CHAR_LENGTH, COALESCE, COUNT, DATE, EXTRACT, FALSE, "
       "GUID, INTERVAL, LIST, MAX, MED, MIN, NULL, NULLIF, OCTET_LENGTH, POSITION, SOME, "
       "STD, SUBSTRING, SUM, SYSTEM_ROW#, TIME, TIMESTAMP, TRIM, TRUE or UNKNOWN expected"},
      {"a name after a select item's alias", "SELECT a b c FROM t",
       "Syntax error at line 1 pos 12: ',', FROM or INTO expected"},
      {"a name after a condition's operand", "SELECT a FROM t WHERE a b",
       "Syntax error at line 1 pos 25: %%, '%', '(', '*', '+', '-', '.', '/', ';', '<', '=', "
       "'>', <=, <>, <eof>, >=, AND, BETWEEN, EXCEPT, GROUP, HAVING, IN, INTERSECT, IS, "
       "LIKE, MATCH, NOT, OR, ORDER, UNION or || expected"},
      {"NOT before no predicate", "SELECT a FROM t WHERE a NOT 1",
       "Syntax error at line 1 pos 29: BETWEEN, IN or LIKE expected"},
      {"IS before no truth value", "SELECT a FROM t WHERE a IS 1",
       "Syntax error at line 1 pos 28: FALSE, NOT, NULL, TRUE or UNKNOWN expected"},
      {"nothing after a comparison", "SELECT a FROM t WHERE a <",
       "Syntax error at line 1 pos 26: '(', '-', ':', '?', "
       "<bracketed_binary_string_literal>, <character_string_literal>, <float_literal>, "
       "<identifier>, <integer_literal>, <quoted_name>, <quoted_temp_name>, ALL, ANY, AVG, "
       "CASE, CAST, CHARACTER_LENGTH, CHAR_LENGTH, COALESCE, COUNT, DATE, EXTRACT, FALSE, "
       "GUID, INTERVAL, LIST, MAX, MED, MIN, NULL, NULLIF, OCTET_LENGTH, POSITION, SOME, "
       "STD, SUBSTRING, SUM, SYSTEM_ROW#, TIME, TIMESTAMP, TRIM, TRUE or UNKNOWN expected"},
      // Past the parser's frames: the error stands where the frames ran out.
      {"a query nested too deep",
       std::string(1200, '(') + "SELECT a FROM t WHERE a = 1" + std::string(1200, ')'),
       "Syntax error at line 1 pos 510: <identifier>, <quoted_name>, <quoted_temp_name> or "
       "TABLE expected"},
      {"an operand nested too deep",
       "SELECT a FROM t WHERE " + std::string(1500, '(') + "a" + std::string(1500, ')') + " = 1",
       "Syntax error at line 1 pos 277: CONTAINS, EXISTS, NOT or UNIQUE expected"},
  };
  // The row's name is streamed instead of its text because the nested rows run to thousands of
  // characters.
  for (const auto& c : cases) EXPECT_EQ(DumpScript(U16(c.Text)), c.Message) << c.Name;
}

}  // namespace
}  // namespace nx
