/*
 * Parses INSERT, UPDATE, DELETE and SET PASSWORDS texts and compares a compact dump of the
 * resulting tree, or the error message, with a fixed string. Further tests look inside the tree:
 * how neighbouring constant INSERTs become one, where the moved rows belong afterwards, and
 * whether text, stream and clone give back an equal tree. Statements are reached through raw
 * pointers into the block that the parse returns, so the block has to stay alive while they are
 * used.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SqlTestNodes.h"
#include "SqlTestSupport.h"
#include "SqlTestTreeDump.h"

namespace nx {
namespace {

using test::DumpNode;
using test::DumpScript;
using test::U16;

// Tree holds either the expected dump or, for a text that fails, the expected message, since
// DumpScript returns both as plain text.
struct TTextCase {
  std::string Text, Tree;
};

// A mismatch is reported with its SQL text and the loop goes on, so one run shows each failing
// case of a table.
void ExpectTrees(const std::vector<TTextCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(DumpScript(U16(c.Text)), c.Tree) << c.Text;
}

// The token list comes back through the second parameter and stays with the caller. Callers
// declare it before the block, so at scope end the block is destroyed first and the tokens after
// it. Unlike DumpScript, nothing here turns a failure into text.
std::unique_ptr<TnxSqlBlock> Parse(std::string_view text, std::unique_ptr<TTokenList>& list) {
  return nxSqlParseScript(U16(text), list);
}

// In the dumps, square brackets enclose a sum, angle brackets an AND or OR chain, and an
// arithmetic operator stands directly before its right operand: 1 + x becomes [int:1 +col:x].
// Markers carry a number counted from 0, so a single ? reads ?0. The qualifier in SET t.a = 1 is
// absent from the dump, which reads a = int:1.
TEST(nxsqlParserDMLTrees, StatementShapes) {
  // The number after PASSWORDS tells the forms apart: 0 has no list, 1 is ADD, 2 is REMOVE and 3 a
  // bare list, with the values kept in source order.
  ExpectTrees({
      {"INSERT INTO t DEFAULT VALUES", "INSERT t DEFAULT VALUES"},
      {"INSERT INTO db.t DEFAULT VALUES", "INSERT db.t DEFAULT VALUES"},
      {"INSERT INTO t (a, b) SELECT x, y FROM u",
       "INSERT t (a, b) SELECT col:x, col:y FROM u"},
      {"INSERT INTO t SELECT * FROM u WHERE x = 1",
       "INSERT t SELECT col:* FROM u WHERE col:x = int:1"},
      {"INSERT INTO t (a, b, c) VALUES (DEFAULT, NULL, 1 + x), ('s', -2, ?)",
       "INSERT t (a, b, c) VALUES (DEFAULT, NULL, [int:1 +col:x]) (str:'s', -int:2, ?0)"},
      // A non-reserved word serves as a table or column name.
      {"INSERT INTO \"my t\" (name) VALUES (1)", "INSERT my t (name) VALUES (int:1)"},
      {"UPDATE t SET t.a = 1, b = DEFAULT, c = NULL WHERE c IS NULL",
       "UPDATE t SET a = int:1, b = DEFAULT, c = NULL WHERE col:c IS NULL"},
      {"UPDATE db.t x SET a = a + 1", "UPDATE db.t x SET a = [col:a +int:1]"},
      {"DELETE FROM t", "DELETE t"},
      {"DELETE FROM db.t AS x WHERE x.a > 2 AND b <> 'q'",
       "DELETE db.t x WHERE <col:x.a > int:2 AND col:b <> str:'q'>"},
      {"SET PASSWORDS", "PASSWORDS 0"},
      {"SET PASSWORDS ADD 'a'", "PASSWORDS 1 [a]"},
      {"SET PASSWORDS REMOVE 'b', 'a'", "PASSWORDS 2 [b] [a]"},
      {"SET PASSWORDS 'z', 'y', 'x'", "PASSWORDS 3 [z] [y] [x]"},
      // The literal's value, as a table password is written.
      {"SET PASSWORDS 'it''s', ''''", "PASSWORDS 3 [it's] [']"},
      {"#I- DELETE FROM t; UPDATE t SET a = 1", "#I- DELETE t; UPDATE t SET a = int:1"},
  });
}

// Positions count from 1. In INSERT INTO t VALUES (NULL + 1) the plus sign is the 28th character,
// and a text that ends too early is reported one past its end: INSERT INTO t DEFAULT has 21
// characters and fails at 22. Comparing with NULL gets a message of its own, placed at the
// operator (23 in the last case) and not at NULL.
TEST(nxsqlParserDMLErrors, BadStatementsGetTheirMessages) {
  ExpectTrees({
      // A value that starts with NULL is NULL alone.
      {"INSERT INTO t VALUES (NULL + 1)", "Syntax error at line 1 pos 28: ')' or ',' expected"},
      {"UPDATE t SET a = NULL || 'x'",
       "Syntax error at line 1 pos 23: ',', ';', <eof> or WHERE expected"},
      {"INSERT INTO t DEFAULT", "Syntax error at line 1 pos 22: VALUES expected"},
      {"INSERT INTO t",
       "Syntax error at line 1 pos 14: '(', '.', <identifier>, <quoted_name>, <quoted_temp_name>, "
       "DEFAULT, SELECT, TABLE or VALUES expected"},
      {"UPDATE t WHERE a = 1",
       "Syntax error at line 1 pos 10: '.', <identifier>, <quoted_name>, <quoted_temp_name>, AS "
       "or SET expected"},
      {"DELETE t", "Syntax error at line 1 pos 8: FROM expected"},
      {"SET PASSWORDS ADD", "Syntax error at line 1 pos 18: <character_string_literal> expected"},
      {"SET PASSWORDS 'a' 'b'", "Syntax error at line 1 pos 19: ',', ';' or <eof> expected"},
      {"DELETE FROM t WHERE a = NULL",
       "Comparing against literal NULL is not allowed ( at line 1, pos 23). Use an IS NULL test "
       "instead"},
  });
}

// The script's statements after building, one line each.
TEST(nxsqlParserDMLMerge, ConsecutiveConstantInsertsBecomeOne) {
  // Two INSERTs merge when they follow one another, both have VALUES, database and table are
  // spelled alike, the column lists match and the rows on both sides are constant. The later rows
  // are appended to the earlier statement, so three single-row INSERTs leave one statement with
  // three rows. A refused merge shows as two dumps joined by a semicolon. An empty statement
  // between two INSERTs does not part them, whereas COMMIT does; t and "t" stay apart although
  // their dumps look the same.
  ExpectTrees({
      {"INSERT INTO t VALUES (1); INSERT INTO t VALUES (2), (3)",
       "INSERT t VALUES (int:1) (int:2) (int:3)"},
      {"INSERT INTO t VALUES (1); INSERT INTO t VALUES (2); INSERT INTO t VALUES (DEFAULT, NULL);",
       "INSERT t VALUES (int:1) (int:2) (DEFAULT, NULL)"},
      {"INSERT INTO t VALUES (1 + 2 * 3); INSERT INTO t VALUES ('a' || 'b')",
       "INSERT t VALUES ([int:1 +{int:2 *int:3}]) ([str:'a' ||str:'b'])"},
      // Names are compared as written.
      {"INSERT INTO t VALUES (1); INSERT INTO T VALUES (2)",
       "INSERT t VALUES (int:1); INSERT T VALUES (int:2)"},
      {"INSERT INTO t VALUES (1); INSERT INTO \"t\" VALUES (2)",
       "INSERT t VALUES (int:1); INSERT t VALUES (int:2)"},
      {"INSERT INTO a.t VALUES (1); INSERT INTO b.t VALUES (2)",
       "INSERT a.t VALUES (int:1); INSERT b.t VALUES (int:2)"},
      {"INSERT INTO a.t VALUES (1); INSERT INTO t VALUES (2)",
       "INSERT a.t VALUES (int:1); INSERT t VALUES (int:2)"},
      {"INSERT INTO a.t VALUES (1); INSERT INTO a.t VALUES (2)",
       "INSERT a.t VALUES (int:1) (int:2)"},
      // A marker takes its own value; a column needs a row.
      {"INSERT INTO t VALUES (1); INSERT INTO t VALUES (?)",
       "INSERT t VALUES (int:1); INSERT t VALUES (?0)"},
      {"INSERT INTO t VALUES (?); INSERT INTO t VALUES (1)",
       "INSERT t VALUES (?0); INSERT t VALUES (int:1)"},
      {"INSERT INTO t VALUES (1); INSERT INTO t VALUES (x)",
       "INSERT t VALUES (int:1); INSERT t VALUES (col:x)"},
      // Rows are constant as the expressions answer it: an IN sub-query
      // needs no row, EXISTS asks its query. Either way each row sees the
      // rows inserted before it when the statement runs them in order.
      {"INSERT INTO t VALUES (CASE WHEN 1 IN (SELECT a FROM t) THEN 1 ELSE 0 END); "
       "INSERT INTO t VALUES (CASE WHEN 2 IN (SELECT a FROM t) THEN 1 ELSE 0 END)",
       "INSERT t VALUES (CASE(- WHEN int:1 IN (SELECT col:a FROM t) THEN int:1 ELSE int:0)) "
       "(CASE(- WHEN int:2 IN (SELECT col:a FROM t) THEN int:1 ELSE int:0))"},
      {"INSERT INTO t VALUES (1); "
       "INSERT INTO t VALUES (CASE WHEN EXISTS (SELECT a FROM t) THEN 1 END)",
       "INSERT t VALUES (int:1); "
       "INSERT t VALUES (CASE(- WHEN EXISTS(SELECT col:a FROM t) THEN int:1 ELSE -))"},
      // Column lists must be equal (names ignoring case) or both absent.
      {"INSERT INTO t (a) VALUES (1); INSERT INTO t (b) VALUES (2)",
       "INSERT t (a) VALUES (int:1); INSERT t (b) VALUES (int:2)"},
      {"INSERT INTO t (a) VALUES (1); INSERT INTO t VALUES (2)",
       "INSERT t (a) VALUES (int:1); INSERT t VALUES (int:2)"},
      {"INSERT INTO t VALUES (1); INSERT INTO t (a) VALUES (2)",
       "INSERT t VALUES (int:1); INSERT t (a) VALUES (int:2)"},
      {"INSERT INTO t (a, b) VALUES (1, 2); INSERT INTO t (A, B) VALUES (3, 4)",
       "INSERT t (a, b) VALUES (int:1, int:2) (int:3, int:4)"},
      // Only VALUES inserts merge, and only one after another.
      {"INSERT INTO t DEFAULT VALUES; INSERT INTO t VALUES (1)",
       "INSERT t DEFAULT VALUES; INSERT t VALUES (int:1)"},
      {"INSERT INTO t VALUES (1); INSERT INTO t DEFAULT VALUES",
       "INSERT t VALUES (int:1); INSERT t DEFAULT VALUES"},
      {"INSERT INTO t SELECT a FROM u; INSERT INTO t VALUES (1)",
       "INSERT t SELECT col:a FROM u; INSERT t VALUES (int:1)"},
      {"INSERT INTO t VALUES (1); COMMIT; INSERT INTO t VALUES (2)",
       "INSERT t VALUES (int:1); COMMIT; INSERT t VALUES (int:2)"},
      {"INSERT INTO t VALUES (1);; INSERT INTO t VALUES (2)", "INSERT t VALUES (int:1) (int:2)"},
      // Inside a block the statements stay as written.
      {"BEGIN INSERT INTO t VALUES (1); INSERT INTO t VALUES (2); END",
       "BEGIN(INSERT t VALUES (int:1); INSERT t VALUES (int:2))"},
      {"BEGIN INSERT INTO t VALUES (1); END; INSERT INTO t VALUES (2)",
       "BEGIN(INSERT t VALUES (int:1)); INSERT t VALUES (int:2)"},
      // The absorbed statement's directives go with it.
      {"#I- INSERT INTO t VALUES (1); #B+ #S- INSERT INTO t VALUES (2)",
       "#I- INSERT t VALUES (int:1) (int:2)"},
  });
}

// Collects every node below a statement with the statement root it answers.
void NoteNode(void* userData, TnxSqlNode* node, void*) {
  // userData has to point to a vector of exactly this type, because the cast from void* checks
  // nothing. The stored pointers are not owned and are good for as long as the tree is.
  static_cast<std::vector<TnxSqlNode*>*>(userData)->push_back(node);
}

// One row from the first INSERT and two from the second give the three rows counted below. They
// mix literals, a sum, CAST, CASE and NULL, so nodes at several depths are moved.
TEST(nxsqlParserDMLMerge, MovedRowsBelongToTheSurvivingInsert) {
  std::unique_ptr<TTokenList> list;
  std::unique_ptr<TnxSqlBlock> block = Parse(
      "INSERT INTO t VALUES (1, 'a'); INSERT INTO t VALUES (2 + 3, CAST(4 AS INTEGER)), "
      "(CASE WHEN 1 = 1 THEN 5 END, NULL)",
      list);
  ASSERT_EQ(block->StatementCount(), 1);
  auto* insert = dynamic_cast<TnxSqlINSERT*>(block->GetStatement(0));
  ASSERT_NE(insert, nullptr);
  ASSERT_EQ(insert->ValueRows()->GetCount(), 3);
  EXPECT_TRUE(insert->ValueRows()->AllConstant());
  // The absorbed statement is gone from the script's statement roots.
  EXPECT_EQ(block->ChildRootCount(), 1);
  // The count alone would also accept the wrong root; the pointer comparison ties it to the
  // surviving statement.
  EXPECT_EQ(block->ChildRoot(0), insert);

  std::vector<TnxSqlNode*> nodes;
  insert->ValueRows()->EnumNodes(NoteNode, &nodes, nullptr, true);
  // Guards the loop below, which would pass without checking anything if the enumeration visited
  // no nodes.
  EXPECT_GT(nodes.size(), 10u);
  for (TnxSqlNode* node : nodes) {
    // The rows of the second INSERT were built under another statement, so a node that still
    // answered its old root would be caught here.
    EXPECT_EQ(node->Root(), insert) << node->ClassName();
    EXPECT_TRUE(insert->IsAncestorOf(node)) << node->ClassName();
    // Owner searches run up the new parents and find no SELECT.
    EXPECT_EQ(node->GetOwnerSelect(), nullptr) << node->ClassName();
  }
  // Being somewhere below the INSERT is not enough for a row: its direct parent must be the row
  // list that now holds it.
  for (int32_t r = 0; r < 3; ++r)
    EXPECT_EQ(insert->ValueRows()->Row(r)->Parent(), insert->ValueRows());
}

TEST(nxsqlParserDMLMerge, AMovedSubqueryIsAStatementRootOfTheSurvivingInsert) {
  std::unique_ptr<TTokenList> list;
  std::unique_ptr<TnxSqlBlock> block =
      Parse("INSERT INTO t VALUES (0); "
            "INSERT INTO t VALUES (CASE WHEN 1 IN (SELECT a FROM u WHERE b = 2) THEN 1 END)",
            list);
  ASSERT_EQ(block->StatementCount(), 1);
  auto* insert = static_cast<TnxSqlINSERT*>(block->GetStatement(0));
  // The query's own root entry moved along with its row.
  ASSERT_EQ(insert->ChildRootCount(), 1);
  TnxSqlRootNode* query = insert->ChildRoot(0);
  // A sub-query is a root for the nodes inside it, yet its own Root() is the statement that
  // contains it, here the INSERT that took over the row.
  EXPECT_EQ(query->Root(), insert);
  EXPECT_TRUE(insert->ValueRows()->Row(1)->IsAncestorOf(query));
  std::vector<TnxSqlNode*> nodes;
  query->EnumNodes(NoteNode, &nodes, nullptr, true);
  for (TnxSqlNode* node : nodes) {
    EXPECT_TRUE(insert->IsAncestorOf(node)) << node->ClassName();
    // Three answers are valid: the INSERT, which the query node itself gives, the query for nodes
    // directly under it, or a root nested deeper inside the query. The absorbed INSERT is none of
    // these.
    EXPECT_TRUE(node->Root() == insert || query == node->Root() ||
                query->IsAncestorOf(node->Root()))
        << node->ClassName();
  }
}

// The position counts through the whole script: the first two statements with their trailing
// spaces take 26 + 35 = 61 characters, and the = is the 23rd character of the DELETE, hence 84. By
// then rows have changed owner, so the half-built tree is destroyed in its merged state.
TEST(nxsqlParserDMLMerge, AFailingLaterStatementFreesTheMergedTree) {
  // The merge has happened when the third statement's builder raises.
  EXPECT_EQ(DumpScript(U16("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2), (3 + 4); "
                           "DELETE FROM t WHERE a = NULL")),
            "Comparing against literal NULL is not allowed ( at line 1, pos 84). Use an IS NULL test "
            "instead");
}

// One column or marker anywhere in any row makes the whole list non-constant: (1), (x) fails
// through its second row and (2 + ?) through a nested operand. DEFAULT, NULL, and functions over
// literals count as constant.
TEST(nxsqlParserDMLValues, RowsAreConstantWithoutColumnsOrMarkers) {
  struct {
    std::string Values;
    bool Constant;
  } const cases[] = {
      {"(1, 'a', NULL, DEFAULT)", true},
      {"(1 + 2 * 3, -4, 'a' || 'b')", true},
      {"(CAST('1' AS INTEGER), CASE WHEN 1 = 2 THEN 1 ELSE 2 END)", true},
      {"(1), (x)", false},
      {"(t.x + 1)", false},
      {"(?)", false},
      {"(1), (2 + ?)", false},
      {"(SUBSTRING('abc' FROM 2))", true},
  };
  for (const auto& c : cases) {
    std::unique_ptr<TTokenList> list;
    std::unique_ptr<TnxSqlBlock> block = Parse("INSERT INTO t VALUES " + c.Values, list);
    auto* insert = static_cast<TnxSqlINSERT*>(block->GetStatement(0));
    EXPECT_EQ(insert->ValueRows()->AllConstant(), c.Constant) << c.Values;
  }
}

// The table names differ, so the parse leaves two statements and the move can be made by hand.
TEST(nxsqlParserDMLValues, MoveRowsEmptiesTheSource) {
  std::unique_ptr<TTokenList> list;
  std::unique_ptr<TnxSqlBlock> block =
      Parse("INSERT INTO t VALUES (1); INSERT INTO u VALUES (2), (3)", list);
  auto* first = static_cast<TnxSqlINSERT*>(block->GetStatement(0));
  auto* second = static_cast<TnxSqlINSERT*>(block->GetStatement(1));
  // The first argument receives the rows and the second gives them up. Names are not compared at
  // this level, so rows written for u end up under t: 1 + 2 = 3 rows there and 0 left behind.
  TnxSqlValueListList::MoveRows(*first->ValueRows(), *second->ValueRows());
  EXPECT_EQ(second->ValueRows()->GetCount(), 0);
  EXPECT_EQ(DumpNode(first), "INSERT t VALUES (int:1) (int:2) (int:3)");
  EXPECT_EQ(first->ValueRows()->Row(2)->Item(0)->Root(), first);
  // The emptied statement goes first; the moved rows must not go with it.
  block.reset();
}

// Statement text parsed again gives an equal tree; a stream copy too.
TEST(nxsqlParserDMLRoundTrips, TextAndStreamGiveEqualTrees) {
  // Declared first so that it covers each ReadTree call of the test; a stored record names its
  // node class as text.
  test::TSqlNodeClassesScope classes;
  const std::string texts[] = {
      "INSERT INTO t DEFAULT VALUES",
      "INSERT INTO db.t (a, b) VALUES (1, DEFAULT), (NULL, 'x''y')",
      "INSERT INTO t (a) SELECT x FROM u WHERE x > 1",
      "UPDATE db.t SET a = 1, b = DEFAULT, c = NULL WHERE d IS NOT NULL",
      "UPDATE t SET a = a + 1",
      "DELETE FROM t WHERE a = 1 OR b LIKE 'x%'",
      "DELETE FROM db.t x",
  };
  for (const std::string& text : texts) {
    std::unique_ptr<TTokenList> list;
    std::unique_ptr<TnxSqlBlock> block = Parse(text, list);
    ASSERT_EQ(block->StatementCount(), 1) << text;
    TnxSqlRootNode* statement = block->GetStatement(0);

    const std::string regenerated = test::DumpText(statement->GetSqlText());
    std::unique_ptr<TTokenList> list2;
    // Declared outside the macro because ASSERT_NO_THROW runs its statement in a block of its own,
    // where a new variable would be gone before the checks below. A second token list keeps the
    // first tree's tokens untouched.
    std::unique_ptr<TnxSqlBlock> again;
    ASSERT_NO_THROW(again = nxSqlParseScript(statement->GetSqlText(), list2))
        << text << " -> " << regenerated;
    ASSERT_EQ(again->StatementCount(), 1) << regenerated;
    EXPECT_TRUE(statement->Equals(again->GetStatement(0))) << text << " -> " << regenerated;

    std::unique_ptr<TnxSqlNode> copy = test::ReadTree(test::WriteTree(*statement));
    EXPECT_TRUE(statement->Equals(copy.get())) << text;
    // Equals ignores the letter case of names, so the regenerated text is compared as well to
    // catch a changed spelling.
    EXPECT_EQ(copy->GetSqlText(), statement->GetSqlText()) << text;

    std::unique_ptr<TnxSqlNode> clone = statement->Clone(nullptr);
    EXPECT_TRUE(statement->Equals(clone.get())) << text;
  }
}

// A record written before the database name existed starts with the
// table name.
TEST(nxsqlParserDMLRoundTrips, AnInsertOfStreamVersionOneHasNoDatabase) {
  test::TSqlNodeClassesScope classes;
  for (const int32_t version : {1, 2}) {
    TnxMemoryStream stream;
    TnxSqlPSMWriter writer(stream);
    // The record is written by hand: a 0xFF byte, the version, the class name, then the fields.
    // Version 2 puts the database name before the table name. A reader that ignored the version
    // would take the "t" of a version 1 record for the database.
    writer.WriteByte(0xFF);
    writer.WriteInteger(version);
    writer.WriteShortString("TnxSqlINSERT");
    if (version == 2) writer.WriteString("d");
    writer.WriteString("t");
    // This flag marks DEFAULT VALUES, as the expected dumps show, and nothing follows it in the
    // record.
    writer.WriteBoolean(true);
    const auto* data = stream.Memory();
    std::unique_ptr<TnxSqlNode> node =
        test::ReadTree(test::TBytes(data, data + stream.Size()));
    EXPECT_EQ(DumpNode(node.get()), version == 1 ? "INSERT t DEFAULT VALUES"
                                                 : "INSERT d.t DEFAULT VALUES");
  }
}

// Each of the other texts departs from the base in its table, database, column list or source of
// values.
TEST(nxsqlParserDMLRoundTrips, EqualsSeesEveryPart) {
  const std::string base = "INSERT INTO t (a) VALUES (1)";
  const std::string others[] = {
      "INSERT INTO u (a) VALUES (1)", "INSERT INTO d.t (a) VALUES (1)",
      "INSERT INTO t (b) VALUES (1)", "INSERT INTO t VALUES (1)",
      "INSERT INTO t (a) VALUES (2)", "INSERT INTO t (a) VALUES (DEFAULT)",
      "INSERT INTO t (a) VALUES (NULL)", "INSERT INTO t DEFAULT VALUES",
      "INSERT INTO t (a) SELECT a FROM t",
  };
  std::unique_ptr<TTokenList> list;
  std::unique_ptr<TnxSqlBlock> block = Parse(base, list);
  std::unique_ptr<TTokenList> upperList;
  std::unique_ptr<TnxSqlBlock> upper = Parse("INSERT INTO T (A) VALUES (1)", upperList);
  // Equality ignores the case of table and column names, while merging INSERTs compares table
  // names as written. So t and T are equal here but never merged.
  EXPECT_TRUE(block->GetStatement(0)->Equals(upper->GetStatement(0)));
  for (const std::string& other : others) {
    std::unique_ptr<TTokenList> otherList;
    std::unique_ptr<TnxSqlBlock> otherBlock = Parse(other, otherList);
    EXPECT_FALSE(block->GetStatement(0)->Equals(otherBlock->GetStatement(0))) << other;
  }
}

// The generated text is compared to the last space, such as the two spaces after UPDATE or the one
// before the comma in (NULL ,  2). Any change to the spacing of the text writer shows up here.
TEST(nxsqlParserDMLTexts, StatementTexts) {
  struct {
    std::string Text, Sql;
  } const cases[] = {
      {"INSERT INTO t DEFAULT VALUES", "INSERT INTO t DEFAULT VALUES"},
      // Rows on lines of their own.
      {"INSERT INTO d.t (a, b) VALUES (1, DEFAULT), (NULL, 2)",
       "INSERT INTO d.t (a, b) VALUES ( 1, DEFAULT ),\r\n(NULL ,  2)"},
      {"INSERT INTO t SELECT a FROM u", "INSERT INTO t SELECT a FROM u"},
      {"UPDATE t SET a = NULL, b = DEFAULT WHERE c = 1",
       "UPDATE  t SET a = NULL , b = DEFAULT  WHERE  c = 1"},
      {"DELETE FROM t", "DELETE FROM  t"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<TTokenList> list;
    std::unique_ptr<TnxSqlBlock> block = Parse(c.Text, list);
    EXPECT_EQ(test::DumpText(block->GetStatement(0)->GetSqlText()), c.Sql) << c.Text;
  }
}

}  // namespace
}  // namespace nx
