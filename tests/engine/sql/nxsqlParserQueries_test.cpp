/*
 * Checks SELECT parsing from text to tree, the messages for bad queries, and the work and state of
 * the recogniser behind them. The work tests run a reference parser with a shortcut switched off,
 * or a thread with no earlier parse, beside the normal one and require the same outcome, furthest
 * failure, expected tokens, decisions and token tests. Nested texts drive the recogniser up to and
 * past its depth limit. A last group builds whole multi-line scripts with markers and temporary
 * tables.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "SqlTestNodes.h"
#include "SqlTestSupport.h"
#include "SqlTestTreeDump.h"

namespace nx {
namespace {

using test::DumpScript;
using test::U16;

// Text is a whole script and Tree its expected dump; both tests over kQueryCases use Text, the
// second ignores Tree.
struct TTreeCase {
  std::string Text, Tree;
};

// Two tests share this table, so a query added here must also clone, and store and read back as an
// equal tree. Joins nest to the left, each in its own ([ ]): a JOIN b JOIN c is the join of a and
// b, joined with c. Defaults are written out, as ASC and NULLS FIRST for a bare ORDER BY item, and
// SOME prints as ANY. Set operations are dumped flat, without showing how they group.
const TTreeCase kQueryCases[] = {
      {"SELECT * FROM t", "SELECT col:* FROM t"},
      {"SELECT t.*, a b, c AS d FROM db.t x", "SELECT col:t.*, col:a AS b, col:c AS d FROM db.t x"},
      {"SELECT top FROM t", "SELECT col:top FROM t"},
      {"SELECT TOP 10 PERCENT * FROM t", "SELECT TOP 10% col:* FROM t"},
      {"SELECT TOP 5, 10 * FROM t", "SELECT TOP 5,10 col:* FROM t"},
      {"SELECT DISTINCT TOP 1 a FROM t", "SELECT DISTINCT TOP 1 col:a FROM t"},
      {"SELECT ALL a FROM t", "SELECT col:a FROM t"},
      {"SELECT a + b FROM t", "SELECT [col:a +col:b] FROM t"},
      {"SELECT a INTO db.#x FROM t", "SELECT col:a INTO db.#x FROM t"},
      {"SELECT * FROM t x WHERE a = 1", "SELECT col:* FROM t x WHERE col:a = int:1"},
      // Joins: left-deep, kinds, NATURAL, OUTER changing nothing.
      {"SELECT * FROM a JOIN b ON a.x = b.x JOIN c USING (y, z)",
       "SELECT col:* FROM ([([a INNER b ON col:a.x = col:b.x]) INNER c USING(y,z)])"},
      {"SELECT * FROM a NATURAL JOIN b", "SELECT col:* FROM ([a NATURAL INNER b])"},
      {"SELECT * FROM a LEFT OUTER JOIN b ON 1 = 1", "SELECT col:* FROM ([a LEFT b ON int:1 = int:1])"},
      {"SELECT * FROM a LEFT JOIN b ON 1 = 1", "SELECT col:* FROM ([a LEFT b ON int:1 = int:1])"},
      {"SELECT * FROM a RIGHT JOIN b USING (k) FULL OUTER JOIN c ON 1 = 1 CROSS JOIN d",
       "SELECT col:* FROM ([([([a RIGHT b USING(k)]) FULL c ON int:1 = int:1]) CROSS d])"},
      {"SELECT * FROM (a JOIN b ON 1 = 1) j", "SELECT col:* FROM (([a INNER b ON int:1 = int:1])) j"},
      {"SELECT * FROM a JOIN b ON 1 = 1 j", "SELECT col:* FROM ([a INNER b ON int:1 = int:1]) j"},
      {"SELECT * FROM (SELECT * FROM t) x (a, b)", "SELECT col:* FROM ((SELECT col:* FROM t)) x (a, b)"},
      {"SELECT * FROM TABLE(f(1, 2)) AS r", "SELECT col:* FROM TABLE f(int:1, int:2) r"},
      // Set operations: INTERSECT binds tighter than UNION and EXCEPT.
      {"SELECT a FROM t UNION SELECT b FROM u INTERSECT SELECT c FROM v",
       "SELECT col:a FROM t UNION SELECT col:b FROM u INTERSECT SELECT col:c FROM v"},
      {"SELECT a FROM t UNION ALL SELECT b FROM u EXCEPT DISTINCT SELECT c FROM v",
       "SELECT col:a FROM t UNION ALL SELECT col:b FROM u EXCEPT SELECT col:c FROM v"},
      {"SELECT a FROM t INTERSECT ALL (SELECT b FROM u)",
       "SELECT col:a FROM t INTERSECT ALL (SELECT col:b FROM u)"},
      {"(SELECT a FROM t) UNION SELECT b FROM u", "(SELECT col:a FROM t) UNION SELECT col:b FROM u"},
      // GROUP BY, HAVING, ORDER BY with their options.
      {"SELECT a FROM t GROUP BY t.a, b COLLATE 'de' IGNORE WIDTH HAVING a > 1",
       "SELECT col:a FROM t GROUP BY t.a, b coll de<w> HAVING col:a > int:1"},
      {"SELECT x FROM t ORDER BY 2 DESC NULLS LAST",
       "SELECT col:x FROM t ORDER BY 2 DESC NULLS LAST"},
      {"SELECT x FROM t ORDER BY t.x IGNORE CASE ASC NO NULLS, y LOCALE 1031 NULLS ONLY, z NULLS FIRST",
       "SELECT col:x FROM t ORDER BY t.x ASC IGNORE CASE NO NULLS, y ASC LOCALE 1031 NULLS ONLY, "
       "z ASC NULLS FIRST"},
      // Conditions: precedence, NOT, the predicates.
      {"SELECT * FROM t WHERE a = 1 OR b = 2 AND c = 3",
       "SELECT col:* FROM t WHERE <col:a = int:1 OR <col:b = int:2 AND col:c = int:3>>"},
      {"SELECT * FROM t WHERE NOT a = 1 AND (b OR c)",
       "SELECT col:* FROM t WHERE <NOT col:a = int:1 AND (<col:b OR col:c>)>"},
      {"SELECT * FROM t WHERE a NOT BETWEEN 1 AND 2 AND b NOT LIKE 'x%' AND c NOT IN (1, 2)",
       "SELECT col:* FROM t WHERE <col:a NOT BETWEEN int:1 AND int:2 AND col:b NOT LIKE "
       "str:'x%' AND col:c NOT IN (int:1, int:2)>"},
      {"SELECT * FROM t WHERE a LIKE 'A%' ESCAPE '\\' IGNORE CASE",
       "SELECT col:* FROM t WHERE col:a LIKE str:'A%' ESCAPE str:'\\' IGNORE CASE"},
      {"SELECT * FROM t WHERE x = ANY (SELECT a FROM u) AND x > ALL (SELECT a FROM u) AND "
       "x = SOME (SELECT a FROM u)",
       "SELECT col:* FROM t WHERE <col:x = ANY(SELECT col:a FROM u) AND col:x > ALL(SELECT "
       "col:a FROM u) AND col:x = ANY(SELECT col:a FROM u)>"},
      {"SELECT * FROM t WHERE name % 'abc' OR name %% 'abc'",
       "SELECT col:* FROM t WHERE <col:name % str:'abc' OR col:name %% str:'abc'>"},
      {"SELECT * FROM t WHERE x IS NULL AND y IS NOT TRUE AND z IS UNKNOWN",
       "SELECT col:* FROM t WHERE <col:x IS NULL AND col:y IS NOT TRUE AND col:z IS UNKNOWN>"},
      {"SELECT * FROM t WHERE x = (NULL)", "SELECT col:* FROM t WHERE col:x = (null)"},
      {"SELECT * FROM t WHERE NULL = x", "SELECT col:* FROM t WHERE null = col:x"},
      {"SELECT * FROM t WHERE EXISTS (SELECT * FROM u) AND UNIQUE (SELECT a FROM u)",
       "SELECT col:* FROM t WHERE <EXISTS(SELECT col:* FROM u) AND UNIQUE(SELECT col:a FROM u)>"},
      {"SELECT * FROM t WHERE a IN (SELECT b FROM u) AND a MATCH UNIQUE FULL (SELECT b FROM u)",
       "SELECT col:* FROM t WHERE <col:a IN (SELECT col:b FROM u) AND col:a MATCH UNIQUE 2 "
       "(SELECT col:b FROM u)>"},
      {"SELECT * FROM t WHERE CONTAINS(idx, 'red' AND NOT 'blue' OR 'green')",
       "SELECT col:* FROM t WHERE CONTAINS(idx, str:'red' AND NOT str:'blue' OR str:'green')"},
      {"SELECT * FROM t WHERE x", "SELECT col:* FROM t WHERE col:x"},
      {"SELECT a = 1, NOT b FROM t", "SELECT col:a = int:1, NOT col:b FROM t"},
      // Aggregates and the searched CASE.
      {"SELECT COUNT(*), COUNT(DISTINCT a), SUM(ALL b) + MAX(c) FROM t",
       "SELECT COUNT(*), COUNT(DISTINCT col:a), [SUM(col:b) +MAX(col:c)] FROM t"},
      {"SELECT COUNT(MAX(x)), MIN(a), AVG(a), MED(a), STD(a), LIST(a) FROM t",
       "SELECT COUNT(MAX(col:x)), MIN(col:a), AVG(col:a), MED(col:a), STD(col:a), LIST(col:a) "
       "FROM t"},
      {"SELECT CASE WHEN a = 1 THEN 'x' WHEN b THEN NULL ELSE 'z' END FROM t",
       "SELECT CASE(- WHEN col:a = int:1 THEN str:'x' WHEN col:b THEN - ELSE str:'z') FROM t"},
};

// The SQL text is printed on a mismatch, and the remaining queries are still compared.
TEST(nxsqlParserQueriesTrees, TextsToTrees) {
  for (const auto& c : kQueryCases) EXPECT_EQ(DumpScript(U16(c.Text)), c.Tree) << c.Text;
}

// The trees the grammar builds copy, compare and store like any node tree.
TEST(nxsqlParserQueriesTrees, BuiltTreesCloneAndStream) {
  // Kept for the whole test, since each pass of the loop may read a tree back from its stream.
  test::TSqlNodeClassesScope classes;
  for (const auto& c : kQueryCases) {
    SCOPED_TRACE(c.Text);
    std::unique_ptr<TTokenList> list;
    std::unique_ptr<TnxSqlBlock> block = nxSqlParseScript(U16(c.Text), list);
    // One statement per text is enough here, as each entry of the table holds a single query. The
    // pointer is good while block lives, which is to the end of the pass.
    const TnxSqlNode* statement = block->GetStatement(0);
    std::unique_ptr<TnxSqlNode> copy = statement->Clone(nullptr);
    EXPECT_TRUE(statement->Equals(copy.get()));
    // A position in ORDER BY has no stored form.
    if (c.Text.find("ORDER BY 2") != std::string::npos) {
      // The case is picked by its text, so a query added with ORDER BY 2 must throw here too. The
      // clone has already been compared; the rest of the pass needs a stored form and is skipped.
      EXPECT_THROW(test::WriteTree(*statement), Exception);
      continue;
    }
    // Writing and reading make a tree that shares nothing with the first but its content, so a
    // field missing from the stream shows as inequality.
    std::unique_ptr<TnxSqlNode> read = test::ReadTree(test::WriteTree(*statement));
    EXPECT_TRUE(statement->Equals(read.get()));
  }
}


// Syntax errors point at the first token that does not fit, range errors at the number and NULL
// comparisons at the operator: in WHERE abc = NULL the = is character 27. Some aggregate nesting
// is refused by a message without a position, as for SUM(MAX(x)), while COUNT(MAX(x)) is accepted
// in the table above. TOP 4294967296 is 2 to the power of 32 and does not fit 32 bits.
TEST(nxsqlParserQueriesErrors, BadQueriesGetTheirMessages) {
  struct {
    const char* Name;
    std::string Text, Message;
  } const cases[] = {
      {"a named parameter", "SELECT :p FROM t", "Invalid factor"},
      {"nested aggregates", "SELECT SUM(MAX(x)) FROM t", "Aggregate functions may not be nested"},
      {"nested aggregates deeper", "SELECT AVG(1 + COUNT(*)) FROM t",
       "Aggregate functions may not be nested"},
      {"NULL after THEN in a searched CASE", "SELECT CASE WHEN a = 1 THEN NULL + 1 END FROM t",
       "Syntax error at line 1 pos 34: ELSE, END or WHEN expected"},
      {"comparing with the literal NULL", "SELECT * FROM t WHERE abc = NULL",
       "Comparing against literal NULL is not allowed ( at line 1, pos 27). Use an IS NULL "
       "test instead"},
      {"comparing with the literal NULL by <>", "SELECT * FROM t WHERE a <> NULL",
       "Comparing against literal NULL is not allowed ( at line 1, pos 25). Use an IS NULL "
       "test instead"},
      {"TOP beyond 32 bits", "SELECT TOP 4294967296 * FROM t",
       "Integer literal out of range at line 1, pos 12"},
      {"ORDER BY position beyond 32 bits", "SELECT a FROM t ORDER BY 2147483648",
       "Integer literal out of range at line 1, pos 26"},
      {"LOCALE beyond 32 bits", "SELECT a FROM t ORDER BY a LOCALE 99999999999",
       "Integer literal out of range at line 1, pos 35"},
      // The query in parentheses is taken as a non-join expression first;
      // that choice is final, so the alias is left over.
      {"an alias of a parenthesised query outside FROM", "(SELECT * FROM a) x",
       "Syntax error at line 1 pos 20: CROSS, FULL, INNER, JOIN, LEFT, NATURAL or RIGHT "
       "expected"},
      {"an alias of a join used as a statement", "a JOIN b ON 1 = 1 x", "Invalid class typecast"},
      {"TOP after DISTINCT only", "SELECT TOP 1 DISTINCT a FROM t",
       "Syntax error at line 1 pos 14: '(', '*', ',', '-', ':', '?', "
       "<bracketed_binary_string_literal>, <character_string_literal>, <float_literal>, "
       "<identifier>, <integer_literal>, <quoted_name>, <quoted_temp_name>, AVG, CASE, CAST, "
       "CHARACTER_LENGTH, CHAR_LENGTH, COALESCE, CONTAINS, COUNT, DATE, EXISTS, EXTRACT, "
       "FALSE, GUID, INTERVAL, LIST, MAX, MED, MIN, NOT, NULL, NULLIF, OCTET_LENGTH, POSITION, "
       "STD, SUBSTRING, SUM, SYSTEM_ROW#, TIME, TIMESTAMP, TRIM, TRUE, UNIQUE or UNKNOWN "
       "expected"},
      {"NOT before the operator", "SELECT * FROM t WHERE a NOT = 1",
       "Syntax error at line 1 pos 29: BETWEEN, IN or LIKE expected"},
      {"a table function without alias", "SELECT * FROM TABLE(f(1, 2))",
       "Syntax error at line 1 pos 29: <identifier>, <quoted_name>, <quoted_temp_name> or AS "
       "expected"},
      {"a reserved word as a table", "SELECT * FROM ORDER",
       "Syntax error at line 1 pos 15: '(', <identifier>, <quoted_name>, <quoted_temp_name> "
       "or TABLE expected"},
      {"a statement of a later grammar", "DROP ASSEMBLY a",
       "Syntax error at line 1 pos 6: FUNCTION, INDEX, PROCEDURE, TABLE or TRIGGER expected"},
  };
  for (const auto& c : cases) EXPECT_EQ(DumpScript(U16(c.Text)), c.Message) << c.Name;
}

}  // namespace
}  // namespace nx

namespace nx {
namespace {

// The defaults describe a text that could not be scanned: not recognised, with no tokens, tests or
// message.
struct TDepthRun {
  bool Recognized = false;
  int64_t TokenTests = 0;
  int32_t Tokens = 0;
  std::string Message;
};

// Recognises without building a tree, so the counters measure the grammar alone. After a failed
// scan Tokens stays 0, so callers have to check Recognized before dividing by it.
TDepthRun RecognizeText(const std::string& text) {
  TDepthRun run;
  auto scan = test::ScanSql(U16(text));
  if (!scan.Ok) return run;
  TnxSQLParser parser(scan.List.get());
  run.Recognized = parser.Recognize();
  run.TokenTests = parser.TokenTestCount();
  run.Tokens = scan.List->Count();
  // A message exists only for a failure; on success the string stays empty.
  if (!run.Recognized) run.Message = nxSqlSyntaxErrorText(parser);
  return run;
}

// Depth 2 gives SELECT * FROM (SELECT * FROM (SELECT * FROM t) x0) x1. Aliases are numbered from
// the inside out, and each derived table gets one.
std::string NestedFromItems(int depth) {
  std::string text = "SELECT * FROM ";
  for (int i = 0; i < depth; ++i) text += "(SELECT * FROM ";
  text += "t";
  for (int i = 0; i < depth; ++i) text += ") x" + std::to_string(i);
  return text;
}

// Depth 2 gives ((SELECT a FROM t)), which stays valid at any depth the recogniser can hold.
std::string NestedQueries(int depth) {
  return std::string(size_t(depth), '(') + "SELECT a FROM t" + std::string(size_t(depth), ')');
}

// The rules that fail at once on a token none of their alternatives
// starts with leave what trying them all leaves: outcome, furthest failure,
// expected tokens, decisions and token tests, also where the frames run
// out at every depth around the limit.
TEST(nxsqlParserQueriesWork, SkippedAlternativesLeaveWhatTryingThemLeaves) {
  // The reference parser: the same grammar with the start checks off, set in the constructor so
  // that it is in force before the first rule runs.
  struct TAllAlternatives : TnxSQLParser {
    explicit TAllAlternatives(const TTokenList* list) : TnxSQLParser(list) {
      SetStartChecks(false);
    }
  };
  // Valid and broken texts are mixed, because a skipped alternative could change the list of
  // expected tokens without changing whether the text is accepted.
  std::vector<std::string> texts = {
      "SELECT name, cat FROM t WHERE id = 3",
      "SELECT a FROM t WHERE a = ,",
      "SELECT , a FROM t",
      "SELECT a b c FROM t",
      "SELECT a FROM t WHERE a b",
      "SELECT a FROM t WHERE a NOT 1",
      "SELECT a FROM t WHERE a IS 1",
      "SELECT a FROM t WHERE a NOT BETWEEN 1 AND x'0' AND b NOT IN (1, N'x') OR c LIKE 'a%'",
      "SELECT -a, TRUE, DATE '2020-01-01', INTERVAL '1' DAY, NULL FROM t WHERE a IS NOT NULL",
      "SELECT COUNT(*), CASE WHEN a < 1 THEN U&'x' END FROM t WHERE a >= ALL (SELECT b FROM u)",
      "FOO",
      "SELEC a FROM t",
      "3 FROM t",
      "SELECT a FROM t WHERE a <",
      std::string(120, '(') + "SELECT a FROM t WHERE a = 1" + std::string(120, ')'),
  };
  // Adds two texts for each of 51 depths. The first is well formed, so it fails only where the
  // frames run out; the second lacks the operand after 1 + and fails at each depth.
  for (int depth = 100; depth <= 150; ++depth) {
    texts.push_back("SELECT a FROM t WHERE " + std::string(size_t(depth), '(') + "a" +
                    std::string(size_t(depth), ')') + " = 1");
    texts.push_back("SELECT " + std::string(size_t(depth), '(') + "1 +" +
                    std::string(size_t(depth), ')') + " FROM t");
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto scan = test::ScanSql(U16(text));
    ASSERT_TRUE(scan.Ok);
    // Both parsers read the same token list, so positions and counts can be compared directly.
    TnxSQLParser checked(scan.List.get());
    TAllAlternatives all(scan.List.get());
    const bool recognized = checked.Recognize();
    // Stops the test here, since the comparisons below say little once the outcomes differ.
    ASSERT_EQ(all.Recognize(), recognized);
    EXPECT_EQ(checked.FurthestFailure(), all.FurthestFailure());
    EXPECT_EQ(checked.GetExpectedTokensText(), all.GetExpectedTokensText());
    // The builder works from the decisions, so equal decisions mean that both parsers would build
    // the same tree.
    EXPECT_EQ(checked.Decisions(), all.Decisions());
    EXPECT_EQ(checked.TokenTestCount(), all.TokenTestCount());
  }
}

// A select item's or a WHERE's condition recognised again from the kinds
// of its tokens leaves what recognising it leaves: outcome, furthest
// failure, expected tokens, decisions (so the same tree) and token tests,
// whether the kept recognition came from the same text, from another with
// the same kinds, or from one at another frame depth; errors right after
// an item or inside a short condition are worded alike.
TEST(nxsqlParserQueriesWork, ReplayedConditionsLeaveWhatRecognisingThemLeaves) {
  // Serves as the reference here as well: the results of a normal parser are held against those of
  // one without the start checks.
  struct TAllAlternatives : TnxSQLParser {
    explicit TAllAlternatives(const TTokenList* list) : TnxSQLParser(list) {
      SetStartChecks(false);
    }
  };
  // The first two texts differ in names and numbers but have the same sequence of token kinds, so
  // what was kept from one can serve the other. Others break off right after an item or inside a
  // condition, where a replay must still report the same expected tokens.
  std::vector<std::string> texts = {
      "SELECT name, cat FROM t WHERE id = 3",
      "SELECT x, y FROM u WHERE z = 4",
      "SELECT name, cat FROM t WHERE id = 3 ORDER BY name",
      "SELECT a, FROM t",
      "SELECT a FROM",
      "SELECT a, b",
      "SELECT a b c FROM t",
      "SELECT a, b FROM t WHERE",
      "SELECT a, b FROM t WHERE a =",
      "SELECT a, b FROM t WHERE a = 1 b",
      "SELECT a, b FROM t WHERE a = 1 AND",
      "SELECT 1, 'x', a FROM t WHERE a IN (SELECT b, c FROM u WHERE c = 2)",
      "SELECT a, (SELECT b FROM u WHERE u.c = t.a) FROM t WHERE EXISTS (SELECT c, d FROM u)",
      "SELECT a.b, c FROM t a WHERE a.b = 1; SELECT a.b, c FROM t a WHERE a.b = 1",
  };
  // Items kept at one depth and met at others, both ways round, up to
  // where the frames run out.
  for (int depth : {130, 5, 140, 100, 0, 150, 120}) {
    // Two strings of equal length keep the parentheses balanced; depth 0 leaves them empty and
    // gives the plain text.
    const std::string open(size_t(depth), '('), close(size_t(depth), ')');
    texts.push_back(open + "SELECT a, b FROM t WHERE a = 1" + close);
    // Here the parentheses are around the column inside the condition, while the text above wraps
    // the whole statement. One varies the depth within a condition, the other the depth at which
    // the condition starts.
    texts.push_back("SELECT a FROM t WHERE " + open + "a" + close + " = 1");
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto scan = test::ScanSql(U16(text));
    ASSERT_TRUE(scan.Ok);
    TAllAlternatives all(scan.List.get());
    const bool recognized = all.Recognize();
    // The first round may have to recognise a text for the first time; the second meets it again
    // after that.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      // A new parser for each round shows that what is replayed outlives the parser that
      // recognised it.
      TnxSQLParser replayed(scan.List.get());
      ASSERT_EQ(replayed.Recognize(), recognized);
      EXPECT_EQ(replayed.FurthestFailure(), all.FurthestFailure());
      EXPECT_EQ(replayed.GetExpectedTokensText(), all.GetExpectedTokensText());
      EXPECT_EQ(replayed.Decisions(), all.Decisions());
      EXPECT_EQ(replayed.TokenTestCount(), all.TokenTestCount());
    }
  }
  // The path compared above is the replay's: a second recognition of a
  // statement makes one per item and one for its WHERE.
  auto scan = test::ScanSql(u"SELECT name, cat FROM t WHERE id = 3");
  ASSERT_TRUE(scan.Ok);
  // Recognised here once more, so that the count below does not depend on what the loop happened
  // to leave behind.
  TnxSQLParser first(scan.List.get());
  ASSERT_TRUE(first.Recognize());
  TnxSQLParser second(scan.List.get());
  ASSERT_TRUE(second.Recognize());
  // Two select items and one WHERE condition make 2 + 1 = 3 replays. Without this check the
  // comparisons above could pass with no replay having taken place.
  EXPECT_EQ(second.ReplayCount(), 3);
}

// What one recognition leaves that the builder and a message read.
struct TRecognition {
  // The members are in the order in which Recognition lists its values; the braced return depends
  // on it.
  bool Recognized = false;
  int32_t FurthestFailure = 0;
  // Empty after a success, which the tests below rely on.
  std::string Expected;
  std::vector<int32_t> Decisions;
  int64_t TokenTests = 0;
  // Compares the members one by one, so a result differs if only the token tests or a single
  // decision do.
  bool operator==(const TRecognition&) const = default;
};

// The outcome is a parameter because the two parsers start differently. An argument is evaluated
// before the body runs, so in Recognition(parser, parser.Recognize()) the getters already see the
// finished recognition.
template <class TParser>
TRecognition Recognition(TParser& parser, bool recognized) {
  // A braced list is evaluated from left to right, so the expected tokens are asked for before the
  // decisions and the token tests are read. After a failure that request is what brings on the
  // second recognition.
  return {recognized, parser.FurthestFailure(), parser.GetExpectedTokensText(),
          parser.Decisions(), parser.TokenTestCount()};
}

const std::vector<std::string>& RecognitionTexts() {
  // Built once, on the first call, and handed out as a const reference. Threads may read it at the
  // same time, and the index of a text stays the same between calls.
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> list = {
        "SELECT name, cat FROM t WHERE id = 3",
        "SELECT * FROM (SELECT * FROM (SELECT a FROM u) x) y WHERE a IN (SELECT b FROM v)",
        "SELECT a FROM t WHERE a = ,",
        "SELECT a FROM (SELECT b FROM u) x WHERE",
        "SELECT a, FROM t",
        "INSERT INTO t VALUES (1, 'a'); SELECT a FROM t",
        "UPDATE t SET a = 1 WHERE",
        "FOO",
        "",
        "SELECT a FROM t WHERE a = 1 b",
        "SELECT a FROM t UNION SELECT b FROM u ORDER",
        std::string(60, '(') + "SELECT a FROM t" + std::string(60, ')'),
        std::string(60, '(') + "SELECT a FROM t" + std::string(59, ')'),
        "SELECT a FROM t WHERE " + std::string(200, '(') + "a" + std::string(200, ')') + " = 1",
    };
    // Enough remembered outcomes to outgrow the first table of them.
    std::string joins = "SELECT * FROM t0";
    // Adds 39 joins to t0, each with a derived table of its own, such as JOIN (SELECT * FROM t1)
    // x1 ON 1 = 1.
    for (int i = 1; i < 40; ++i)
      joins += " JOIN (SELECT * FROM t" + std::to_string(i) + ") x" + std::to_string(i) + " ON 1 = 1";
    list.push_back(joins);
    // The same long text with nothing after WHERE fails at its very end, when as much as possible
    // has been remembered.
    list.push_back(joins + " WHERE");
    return list;
  }();
  return texts;
}

// A failure's expected tokens come from a second recognition: the first
// leaves the outcome, furthest failure, decisions and token tests of one
// that names them, and the failure is named as that one names it.
TEST(nxsqlParserQueriesWork, AFailureIsNamedAsARecognitionNamingItsKinds) {
  // Gives the test access to the parser's inner steps, so that a single recognition can name its
  // token kinds from the start.
  struct TNamingKinds : TnxSQLParser {
    using TnxSQLParser::TnxSQLParser;
    bool RecognizeNamingKinds() {
      // The reset comes before the start rule runs, and its argument switches the naming on for
      // this recognition.
      ResetForRecognize(true);
      try {
        return SqlScript();
      } catch (const EnxSqlParseStackOverflow&) {
        // Running out of frames counts as an ordinary failure here. The text with 200 parentheses
        // lies well above the depths of 100 to 150 tried around the limit and takes this path.
        AbandonRecognize();
        return false;
      }
    }
  };
  for (const std::string& text : RecognitionTexts()) {
    // The trace is cut to 80 characters because the joined text runs to more than a thousand.
    SCOPED_TRACE(text.substr(0, 80));
    auto scan = test::ScanSql(U16(text));
    ASSERT_TRUE(scan.Ok);
    TnxSQLParser parser(scan.List.get());
    TNamingKinds naming(scan.List.get());
    // Each parser is recognised inside the call, before its results are read.
    const TRecognition named = Recognition(naming, naming.RecognizeNamingKinds());
    TRecognition got = Recognition(parser, parser.Recognize());
    EXPECT_EQ(got.Recognized, named.Recognized);
    EXPECT_EQ(got.FurthestFailure, named.FurthestFailure);
    EXPECT_EQ(got.TokenTests, named.TokenTests);
    // Decisions are compared for accepted texts only, since no tree is built from a failed
    // recognition.
    if (named.Recognized) {
      EXPECT_EQ(got.Decisions, named.Decisions);
      EXPECT_EQ(got.Expected, "");
    } else {
      // Rules out that the next comparison passes merely because both lists are empty.
      EXPECT_FALSE(named.Expected.empty());
      EXPECT_EQ(got.Expected, named.Expected);
      EXPECT_EQ(nxSqlSyntaxErrorText(parser), nxSqlSyntaxErrorText(naming));
    }
  }
}

// A thread keeps the room of its last parse's remembered outcomes and
// decisions: a recognition after others on one thread leaves what it
// leaves on a new thread, in either order of the texts.
TEST(nxsqlParserQueriesWork, ARecognitionDoesNotDependOnTheThreadsEarlierOnes) {
  const std::vector<std::string>& texts = RecognitionTexts();
  // Everything a parse needs is local to the call, so whatever carries over to the next call must
  // belong to the thread. The results are copied before BuildTree, which then completes the parse
  // for texts that were accepted.
  const auto recognize = [](const std::string& text) {
    auto scan = test::ScanSql(U16(text));
    TnxSQLParser parser(scan.List.get());
    const bool recognized = parser.Recognize();
    TRecognition result = Recognition(parser, recognized);
    if (recognized) parser.BuildTree();
    return result;
  };
  std::vector<TRecognition> alone;
  for (const std::string& text : texts) {
    // Each text gets a thread that has parsed nothing before. Joining at once keeps push_back free
    // of races and puts the result for texts[k] at alone[k].
    std::thread worker([&] { alone.push_back(recognize(text)); });
    worker.join();
  }
  // One thread now takes the whole list twice, so each text meets the leftovers of different
  // neighbours.
  std::thread worker([&] {
    for (int round = 0; round < 2; ++round) {
      for (size_t i = 0; i < texts.size(); ++i) {
        // The second round runs backwards: with 16 texts, i = 0 gives k = 15 and i = 15 gives k =
        // 0. The subtraction cannot wrap, because i is below the size.
        const size_t k = round == 0 ? i : texts.size() - 1 - i;
        EXPECT_EQ(recognize(texts[k]), alone[k]) << texts[k].substr(0, 80);
      }
    }
  });
  // The lambda refers to the local vectors, so the thread has to end before they go out of scope.
  worker.join();
}

// Cost is measured in token tests, not in time, so the result is the same on a slow or busy
// machine.
TEST(nxsqlParserQueriesWork, NestingCostsTokenTestsInProportion) {
  // Both generators have the same signature, so the loop goes over two function pointers and
  // applies the same limits to each.
  for (auto* make : {&NestedFromItems, &NestedQueries}) {
    const TDepthRun shallow = RecognizeText(make(5));
    const TDepthRun deep = RecognizeText(make(25));
    // Also keeps the divisions below from a token count of zero, which a failed scan would leave.
    ASSERT_TRUE(shallow.Recognized) << shallow.Message;
    ASSERT_TRUE(deep.Recognized) << deep.Message;
    // Dividing by the tokens takes out the growth of the text itself. If each level recognised its
    // inner query twice, the cost would double per level, and 20 more levels would exceed the
    // factor 1.5 by far.
    const double perTokenShallow = double(shallow.TokenTests) / shallow.Tokens;
    const double perTokenDeep = double(deep.TokenTests) / deep.Tokens;
    EXPECT_LT(perTokenDeep, perTokenShallow * 1.5) << make(25);
    // Deeper than the frames allow: a syntax error, never a crash. A
    // parenthesised query holds fewer frames per level than a FROM item,
    // so 1,000 levels are needed to reach the limit with both.
    const TDepthRun tooDeep = RecognizeText(make(1000));
    EXPECT_FALSE(tooDeep.Recognized);
    // rfind with start 0 can match only at index 0, so this tests how the message begins. The
    // exact position is left open because it depends on where the frames run out.
    EXPECT_EQ(tooDeep.Message.rfind("Syntax error at line 1 pos ", 0), 0u) << tooDeep.Message;
  }
}

}  // namespace
}  // namespace nx

namespace nx {
namespace {

// The desktop queries of the sync program, as the query component sends
// them: lines joined by CR LF, the date parameter as a marker.
std::string SyncText(std::initializer_list<const char*> lines) {
  std::string text;
  // The last line gets its CR LF as well, so a script ends with white space after its final
  // semicolon.
  for (const char* line : lines) text += std::string(line) + "\r\n";
  return text;
}

// Gives two statements: a SELECT DISTINCT that fills ##Temp, sorted by the same column, and a
// SELECT * that reads it. With "type" and "LOGBOOK2" the script starts with SELECT DISTINCT
// "type", then INTO ##Temp, then FROM "LOGBOOK2".
std::string TempScript(const char* column, const char* table, const char* where) {
  // Named strings, not temporaries inside the call, own the characters behind the c_str() pointers
  // that SyncText reads.
  const std::string select = std::string("SELECT DISTINCT \"") + column + "\"";
  const std::string order = std::string("ORDER BY \"") + column + "\" ASC;";
  const std::string from = std::string("FROM \"") + table + "\" ";
  // The IF lines of the script wait for the procedural grammar.
  return SyncText({select.c_str(), "INTO ##Temp", from.c_str(), where, order.c_str(),
                   "SELECT *", "FROM ##Temp;"});
}

// The quotes let words such as from and Date serve as column names, and the dumps show them
// without quotes. Names keep their spelling: LOGBOOK6."stu" in the select list and LOGBOOK6.STU in
// the join stay different. The line break after the last semicolon adds no statement.
TEST(nxsqlParserQueriesSync, TheDesktopQueriesBuild) {
  // Shared by the first two cases. Its single marker prints as ?0, and the empty literal after <>
  // as str:''.
  const char* const lookup = "WHERE \"Date\" >= ? AND \"from\" <>''";
  struct {
    std::string Text, Tree;
  } const cases[] = {
      {SyncText({"SELECT DISTINCT \"regist\"", "FROM \"LOGBOOK1\" ", lookup,
                 "ORDER BY \"regist\" ASC"}),
       "SELECT DISTINCT col:regist FROM LOGBOOK1 WHERE <col:Date >= ?0 AND col:from <> str:''> "
       "ORDER BY regist ASC NULLS FIRST"},
      {TempScript("from", "LOGBOOK1", lookup),
       "SELECT DISTINCT col:from INTO ##Temp FROM LOGBOOK1 WHERE <col:Date >= ?0 AND col:from "
       "<> str:''> ORDER BY from ASC NULLS FIRST; SELECT col:* FROM ##Temp"},
      {TempScript("capt", "LOGBOOK1", "WHERE \"Date\" >= ? AND \"capt\" <>''"),
       "SELECT DISTINCT col:capt INTO ##Temp FROM LOGBOOK1 WHERE <col:Date >= ?0 AND col:capt "
       "<> str:''> ORDER BY capt ASC NULLS FIRST; SELECT col:* FROM ##Temp"},
      {TempScript("copilot", "LOGBOOK1", "WHERE \"Date\" >= ? AND \"copilot\" <>''"),
       "SELECT DISTINCT col:copilot INTO ##Temp FROM LOGBOOK1 WHERE <col:Date >= ?0 AND "
       "col:copilot <> str:''> ORDER BY copilot ASC NULLS FIRST; SELECT col:* FROM ##Temp"},
      {SyncText({"SELECT DISTINCT LOGBOOK6.\"stu\",\"Last_Name\",\"First_Name\"", "FROM LOGBOOK6",
                 "INNER JOIN LOGBOOK1", "ON LOGBOOK6.STU=LOGBOOK1.STU",
                 "WHERE LOGBOOK1.\"DATE\">=?", "ORDER BY LOGBOOK6.STU"}),
       "SELECT DISTINCT col:LOGBOOK6.stu, col:Last_Name, col:First_Name FROM ([LOGBOOK6 INNER "
       "LOGBOOK1 ON col:LOGBOOK6.STU = col:LOGBOOK1.STU]) WHERE col:LOGBOOK1.DATE >= ?0 ORDER "
       "BY LOGBOOK6.STU ASC NULLS FIRST"},
      {TempScript("type", "LOGBOOK2", "WHERE \"CAT\"='SIM'"),
       "SELECT DISTINCT col:type INTO ##Temp FROM LOGBOOK2 WHERE col:CAT = str:'SIM' ORDER BY "
       "type ASC NULLS FIRST; SELECT col:* FROM ##Temp"},
  };
  // DumpScript takes the script as a whole, so the two statements of a TempScript text are
  // compared as one string, joined by a semicolon.
  for (const auto& c : cases) EXPECT_EQ(DumpScript(U16(c.Text)), c.Tree) << c.Text;
}

}  // namespace
}  // namespace nx
