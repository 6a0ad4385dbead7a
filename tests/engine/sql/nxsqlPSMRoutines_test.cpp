// Stored functions and procedures on a real folder: their grammar, the
// checks CREATE makes before it stores, the stored rows and their exact
// bytes, reading them back by name, DROP ROUTINE and the refusals of
// schema changes that would break a stored routine.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "HexFixture.h"
#include "SqlStatementSupport.h"
#include "SqlTestStreamBytes.h"
#include "nxllComponent.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsqlBlock.h"
#include "nxsqlContext.h"
#include "nxsqlPSMDictionary.h"
#include "nxsqlPSMRoutines.h"
#include "nxsqlPSMStatements.h"
#include "nxsqlParser.h"
#include "nxsqlTableExp.h"

namespace nx::test {
namespace {

// Widens byte by byte, which is right for the ASCII statements used here; other characters would
// need a real conversion.
std::u16string RtnWide(std::string_view text) { return std::u16string(text.begin(), text.end()); }

// ------------------------------------------------------------------ grammar

class nxsqlPSMRoutinesGrammar : public ::testing::Test {
protected:
  // Each script gets a token list of its own. Both vectors hold pointers, so a reference returned
  // earlier stays valid when later calls make them grow.
  TnxSqlBlock& ParseScript(std::string_view text) {
    Scripts.push_back(nxSqlParseScript(RtnWide(text), Lists.emplace_back()));
    return *Scripts.back();
  }
  // Expects a script of exactly one statement of class T. The node stays owned by the script in
  // the fixture, so the reference is good until the test ends.
  template <class T>
  T& Parse(std::string_view text) {
    TnxSqlBlock& script = ParseScript(text);
    EXPECT_EQ(script.StatementCount(), 1);
    auto* node = dynamic_cast<T*>(script.GetStatement(0));
    EXPECT_NE(node, nullptr) << text;
    return *node;
  }

  TSqlStartupScope Startup;
  // Declared before Scripts, so the trees are destroyed before the tokens they were parsed from.
  std::vector<std::unique_ptr<TTokenList>> Lists;
  std::vector<std::unique_ptr<TnxSqlBlock>> Scripts;
};

TEST_F(nxsqlPSMRoutinesGrammar, FunctionsKeepParametersResultBodyAndText) {
  // Source can be shorter than Text: a definition that is followed by another statement stops
  // after its own semicolon, and one with a BEGIN body stops at END.
  const struct {
    const char* Text;
    const char* Source;  // the stored definition text
    size_t Params;
    char Body;  // 'B' block, 'E' expression, 'Q' query, '-' none
    bool ReturnsTable;
  } cases[] = {
      {"CREATE FUNCTION f() RETURNS INT RETURN 1", "CREATE FUNCTION f() RETURNS INT RETURN 1", 0,
       'E', false},
      {"CREATE FUNCTION f(a INT) RETURNS TABLE RETURN SELECT * FROM t;",
       "CREATE FUNCTION f(a INT) RETURNS TABLE RETURN SELECT * FROM t;", 1, 'Q', true},
      // The query is tried first, its parentheses dropped.
      {"CREATE FUNCTION f(a INT) RETURNS TABLE RETURN ((SELECT a FROM t))",
       "CREATE FUNCTION f(a INT) RETURNS TABLE RETURN ((SELECT a FROM t))", 1, 'Q', true},
      // A BEGIN body's text ends at its END.
      {"CREATE FUNCTION f(a INT) RETURNS INT BEGIN RETURN a; END;",
       "CREATE FUNCTION f(a INT) RETURNS INT BEGIN RETURN a; END", 1, 'B', false},
      {"CREATE FUNCTION db.f(a AS INT, b VARCHAR(4)) RETURNS INT AS RETURN a + 1 ; SELECT 1 FROM t",
       "CREATE FUNCTION db.f(a AS INT, b VARCHAR(4)) RETURNS INT AS RETURN a + 1 ;", 2, 'E',
       false},
      {"CREATE FUNCTION f(a INT) RETURNS INT EXTERNAL NAME x.y.z",
       "CREATE FUNCTION f(a INT) RETURNS INT EXTERNAL NAME x.y.z", 1, '-', false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    TnxSqlBlock& script = ParseScript(c.Text);
    auto* node = dynamic_cast<TnxSqlCREATEFUNC*>(script.GetStatement(0));
    ASSERT_NE(node, nullptr);
    // Also holds for "db.f", because the database part is split off and kept in a field of its
    // own.
    EXPECT_EQ(node->FunctionName.Get(), "f");
    EXPECT_EQ(node->Source, RtnWide(c.Source));
    EXPECT_EQ(node->Params.size(), c.Params);
    // Reduces the three possible body members to one letter for the comparison; '-' means that
    // none is set, as for an EXTERNAL function.
    const char body = node->Body ? 'B' : node->ReturnExpression ? 'E' : node->ReturnQuery ? 'Q' : '-';
    EXPECT_EQ(body, c.Body);
    EXPECT_EQ(node->ReturnsTableDeclared, c.ReturnsTable);
    EXPECT_TRUE(node->IsDDL());
    for (const auto& param : node->Params) {
      // Functions give no mode in their text, so their parameters are plain input, with NULL as
      // the kind of default.
      EXPECT_EQ(param->Mode, nxSqlParmIn);
      EXPECT_EQ(param->DefaultKind, nxSqlDefaultNull);
    }
  }
  // AS before a parameter's type is optional: "a AS INT" and "b VARCHAR(4)" are accepted side by
  // side.
  auto& qualified = Parse<TnxSqlCREATEFUNC>(
      "CREATE FUNCTION db.g(a AS INT, b VARCHAR(4)) RETURNS DECIMAL(10, 2) RETURN a");
  EXPECT_EQ(qualified.DatabaseName.Get(), "db");
  EXPECT_EQ(qualified.Params[1]->Name, "b");
  EXPECT_EQ(qualified.Params[1]->Size, 4);
  EXPECT_EQ(qualified.ResultSize(), 10);
  EXPECT_EQ(qualified.ResultDecimals, 2);
  // This node does not rebuild its text. The definition has to be taken from Source.
  EXPECT_EQ(qualified.GetSqlText(), u"TnxSqlCREATEFUNC.ToString - not impl");
}

TEST_F(nxsqlPSMRoutinesGrammar, ACharacteristicGivenTwiceKeepsTheLast) {
  // Two clauses are given twice: NO SQL is replaced by READS SQL DATA, and DETERMINISTIC by NOT
  // DETERMINISTIC.
  auto& function = Parse<TnxSqlCREATEFUNC>(
      "CREATE FUNCTION f(a INT) RETURNS VARCHAR(10) LANGUAGE CLR NO SQL DETERMINISTIC "
      "NOT DETERMINISTIC RETURNS NULL ON NULL INPUT READS SQL DATA DESCRIPTION 'about f' "
      "AS RETURN 'x'");
  EXPECT_EQ(function.Characteristics.Language, nxSqlLanguageClr);
  EXPECT_EQ(function.Characteristics.DataAccess, nxSqlReadsSqlData);
  EXPECT_FALSE(function.Characteristics.Deterministic);
  EXPECT_EQ(function.Characteristics.NullCall, nxSqlReturnsNullOnNullInput);
  EXPECT_EQ(function.Description.Get(), u"about f");
  // Nothing given: CONTAINS SQL, language SQL, not deterministic, no clause.
  const TnxSqlRoutineCharacteristics plain =
      Parse<TnxSqlCREATEFUNC>("CREATE FUNCTION f() RETURNS INT DETERMINISTIC RETURN 1")
          .Characteristics;
  // These are the defaults that the checks of CREATE start from when a clause is left out.
  EXPECT_EQ(plain.DataAccess, nxSqlContainsSql);
  EXPECT_EQ(plain.Language, nxSqlLanguageSql);
  // Not a default: DETERMINISTIC is the one clause that this statement gives.
  EXPECT_TRUE(plain.Deterministic);
  EXPECT_EQ(plain.NullCall, nxSqlNullCallNone);
}

TEST_F(nxsqlPSMRoutinesGrammar, ProceduresKeepModesBodyAndTextThroughTheNextToken) {
  auto& proc = Parse<TnxSqlCREATEPROC>(
      "CREATE PROCEDURE p(IN a INT, OUT b INT, INOUT c INT, d INT) BEGIN SET b = a; END;");
  ASSERT_EQ(proc.GetParamCount(), 4);
  const uint8_t modes[] = {nxSqlParmIn, nxSqlParmOut, nxSqlParmInOut, nxSqlParmIn};
  // d is written without a mode and counts as IN, like a.
  for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(proc.GetParam(i)->Mode, modes[i]) << i;
  // The semicolon after END belongs to a procedure's text, whereas a function with a BEGIN body
  // leaves it out.
  EXPECT_EQ(proc.Source,
            u"CREATE PROCEDURE p(IN a INT, OUT b INT, INOUT c INT, d INT) BEGIN SET b = a; END;");
  ASSERT_NE(proc.Body, nullptr);
  EXPECT_EQ(proc.Body->StatementCount(), 1);
  // A text rebuilt from the tree: parameters keep their names but lose types and modes, and the
  // body's statements follow AS. It is no substitute for Source.
  EXPECT_EQ(proc.GetSqlText(), u"CREATE PROCEDURE p(a, b, c, d) AS SET b =  a; ");

  // One statement is a body of its own.
  auto& single = Parse<TnxSqlCREATEPROC>(
      "CREATE PROCEDURE p(x INT) MODIFIES SQL DATA CALLED ON NULL INPUT "
      "INSERT INTO People (A) VALUES (x)");
  ASSERT_NE(single.Body, nullptr);
  // The lone statement is wrapped in a block, so code that runs or stores a procedure can treat
  // both forms alike.
  EXPECT_EQ(single.Body->StatementCount(), 1);
  // The grammar accepts the clause; it is CREATE that refuses it for procedures, when the
  // statement runs.
  EXPECT_EQ(single.Characteristics.NullCall, nxSqlCalledOnNullInput);
  EXPECT_EQ(single.Source,
            u"CREATE PROCEDURE p(x INT) MODIFIES SQL DATA CALLED ON NULL INPUT "
            u"INSERT INTO People (A) VALUES (x)");
  // An EXTERNAL procedure gives no statement.
  EXPECT_EQ(ParseScript("CREATE PROCEDURE p(x INT) EXTERNAL NAME a.b").StatementCount(), 0);
}

TEST_F(nxsqlPSMRoutinesGrammar, DropRoutineKeepsKindExistenceAndRestrict) {
  // Each row combines a kind with the optional words, so that one flag cannot be mistaken for
  // another.
  const struct {
    const char* Text;
    uint8_t Kind;
    bool IfExists;
    bool Restrict;
    const char* Database;
  } cases[] = {
      {"DROP ROUTINE IF EXISTS f NORESTRICT", nxSqlDropRoutine, true, false, ""},
      {"DROP PROCEDURE db.p RESTRICT", nxSqlDropProcedure, false, true, "db"},
      {"DROP FUNCTION f RESTRICT NORESTRICT", nxSqlDropFunction, false, false, ""},
      {"DROP FUNCTION f", nxSqlDropFunction, false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    auto& node = Parse<TnxSqlDROPROUTINE>(c.Text);
    EXPECT_EQ(node.Kind, c.Kind);
    EXPECT_EQ(node.IfExists, c.IfExists);
    // RESTRICT is the default when neither word is given. With "RESTRICT NORESTRICT" the second
    // word decides; the opposite order does not parse.
    EXPECT_EQ(node.Restrict, c.Restrict);
    EXPECT_EQ(node.DatabaseName.Get(), c.Database);
  }
  // The rebuilt text says ROUTINE although the statement said PROCEDURE, and puts IF EXISTS behind
  // the name.
  EXPECT_EQ(Parse<TnxSqlDROPROUTINE>("DROP PROCEDURE IF EXISTS db.p").GetSqlText(),
            u"DROP ROUTINE db.p IF EXISTS");
}

TEST_F(nxsqlPSMRoutinesGrammar, WhatTheRulesDoNotAllowIsRefused) {
  // Each of these texts has to fail in the parser itself, before any check against the dictionary
  // could run.
  for (const char* text : {
           // A procedure needs a parameter, a statement list a statement.
           "CREATE PROCEDURE p() BEGIN END",
           "CREATE PROCEDURE p(a INT) BEGIN END",
           "CREATE PROCEDURE p() SET x = 1",
           // Parameters of functions have no mode.
           "CREATE FUNCTION f(IN a INT) RETURNS INT RETURN 1",
           "CREATE FUNCTION f(a INT) RETURN 1",
           // The query alternative takes the parenthesis first.
           "CREATE FUNCTION f() RETURNS INT RETURN (SELECT a FROM t) + 1",
           "DROP ROUTINE",
           "DROP FUNCTION f NORESTRICT RESTRICT",
       }) {
    SCOPED_TRACE(text);
    std::unique_ptr<TTokenList> tokens;
    EXPECT_THROW(nxSqlParseScript(RtnWide(text), tokens), std::exception);
  }
  // A parameter named twice stops the building, at the function's name.
  for (const char* text : {"CREATE FUNCTION f(a INT, A INT) RETURNS INT RETURN 1",
                           "CREATE PROCEDURE  f(a INT, OUT A INT) SET a = 1"}) {
    SCOPED_TRACE(text);
    std::unique_ptr<TTokenList> tokens;
    // Caught by hand and not with EXPECT_THROW because the text of the message is checked as well.
    try {
      nxSqlParseScript(RtnWide(text), tokens);
      ADD_FAILURE() << "parsed";
    } catch (const std::exception& e) {
      const std::string message = e.what();
      // "a" and "A" are one name, and the message shows the second spelling. The number after
      // "pos" is left open since the texts differ: f is the 17th character of the first and the
      // 19th of the second.
      EXPECT_NE(message.find("Duplicate name in parameter list:\"A\"  at line 1, pos "),
                std::string::npos)
          << message;
    }
  }
}

TEST_F(nxsqlPSMRoutinesGrammar, VariableListsAreBuiltOnceFromParametersAndDeclarations) {
  // Five names are introduced, the parameter a, a again, x, x again in the loop, and y; the first
  // of each name is to be kept.
  auto& proc = Parse<TnxSqlCREATEPROC>(
      "CREATE PROCEDURE p(a INT) BEGIN DECLARE a VARCHAR(5); DECLARE x INT DEFAULT 5; "
      "WHILE a < 3 DO DECLARE x INT DEFAULT 9; DECLARE y INT; SET a = a + 1; END WHILE; END");
  // a is the parameter and not the later VARCHAR(5), x is the outer one with default 5 and not the
  // inner one with 9, and y is found although it sits inside the loop.
  const auto& list = proc.BuildVariableList();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].first, "a");
  EXPECT_EQ(list[0].second, proc.GetParam(0));
  EXPECT_EQ(list[1].first, "x");
  ASSERT_NE(list[1].second->DefaultLiteral, nullptr);
  // The blank in front is part of the text that a literal gives for itself.
  EXPECT_EQ(list[1].second->DefaultLiteral->GetSqlText(), u" 5");
  EXPECT_EQ(list[2].first, "y");
  // The same address shows that the second call returned the stored list and did not build
  // another.
  EXPECT_EQ(&proc.BuildVariableList(), &list);

  auto& function = Parse<TnxSqlCREATEFUNC>(
      "CREATE FUNCTION f(n INT) RETURNS VARCHAR(12) BEGIN DECLARE s VARCHAR(3); RETURN s; END");
  const auto& variables = function.BuildVariableList();
  // The parameter n, the local s and the entry for the result, in that order. The result is an OUT
  // variable with the function's own type and size, so RETURN has a place to put its value.
  ASSERT_EQ(variables.size(), 3u);
  EXPECT_EQ(variables[1].first, "s");
  EXPECT_EQ(variables[2].first, "$$RESULT$$");
  EXPECT_EQ(variables[2].second->Mode, nxSqlParmOut);
  EXPECT_EQ(variables[2].second->Size, 12);
  EXPECT_EQ(variables[2].second->FieldType, function.ResultType);

  // A script that creates a routine does not declare the routine's
  // variables itself.
  TnxSqlBlock& script = ParseScript(
      "DECLARE top INT; CREATE PROCEDURE q(a INT) BEGIN DECLARE deep INT; SET a = 1; END");
  // a and deep belong to the procedure that the script creates; only top is the script's own.
  const auto declared = nxSqlGatherDeclarations(script);
  ASSERT_EQ(declared.size(), 1u);
  EXPECT_EQ(declared[0].first, "top");
}

// ------------------------------------------------------------ stored forms

class nxsqlPSMRoutinesStream : public nxsqlPSMRoutinesGrammar {
protected:
  // Checks three things: the node writes the expected bytes, those bytes can be read, and what was
  // read writes them again. The last step shows that reading drops nothing that is stored.
  void ExpectGolden(const TnxSqlNode& node, const std::string& golden) {
    EXPECT_EQ(SqlStreamOf(node), golden);
    std::unique_ptr<TnxSqlNode> loaded = SqlNodeOf(golden);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(SqlStreamOf(*loaded), golden);
  }
};

TEST_F(nxsqlPSMRoutinesStream, CreateFunctionStoresFifteenItems) {
  // Each clause that has a place in the stream is given a value other than its default, and a
  // database and a language are added because they are not stored.
  auto& node = Parse<TnxSqlCREATEFUNC>(
      "CREATE FUNCTION db.Twice(a INT, b VARCHAR(10) COLLATE 'de_DE') RETURNS DECIMAL(10, 2) "
      "DETERMINISTIC READS SQL DATA CALLED ON NULL INPUT LANGUAGE CLR DESCRIPTION 'two' "
      "RETURN a * 2");
  // Type codes and the locale are taken from the parsed parameters, so the expected bytes fix the
  // place of each item and not the values of those codes.
  const TnxSqlParmDef& a = *node.Params[0];
  const TnxSqlParmDef& b = *node.Params[1];
  ASSERT_NE(node.ReturnExpression, nullptr);
  // Items carry no labels in the stream; the reader knows them by their order. Adding, removing or
  // moving one breaks routines that are already stored, unless the node's version is raised as it
  // was for procedures.
  const std::string golden =
      TSqlStreamBytes()
          .Node("TnxSqlCREATEFUNC")
          .Int(20706)                          // 1 engine version
          .Str("Twice")                        // 2 name; the database is not stored
          .Wide(u"two")                        // 3 description
          .Int(2)                              // 4 parameter count
          .Str("a").Int(int32_t(a.FieldType)).Int(0).Int(0).Str("").Str("").Int(0).Int(0)
          .Str("b").Int(int32_t(b.FieldType)).Int(10).Int(b.Decimals).Str("").Str("de_DE")
          .Int(b.Locale).Int(0)                // 5 parameters, no mode
          .Int(int32_t(node.ResultType))       // 6 result type
          .Int(10)                             // 7 result size
          .Int(2)                              // 8 result decimals
          .Bool(false)                         // 9 no body
          .Bool(true).Raw(SqlStreamOf(*node.ReturnExpression))  // 10 expression
          .Bool(false)                         // 11 no query
          .Wide(node.Source)                   // 12 source
          .Int(nxSqlCalledOnNullInput)         // 13 null call
          .Int(nxSqlReadsSqlData)              // 14 data access
          .Bool(true)                          // 15 deterministic; no language
          .Get();
  // Run while the node still has its database name, which shows that the name does not reach the
  // bytes.
  ExpectGolden(node, golden);
  // release() passes the ownership on through the cast, so the node is then held under its own
  // class.
  auto loaded = std::unique_ptr<TnxSqlCREATEFUNC>(
      dynamic_cast<TnxSqlCREATEFUNC*>(SqlNodeOf(golden).release()));
  ASSERT_NE(loaded, nullptr);
  // Equal to the parsed one but for the database name, which is not stored.
  node.DatabaseName.Set("");
  EXPECT_TRUE(loaded->Equals(&node));
  // The expected bytes spell the version out as 20706. When nxVersionNumber changes, this check
  // and the comparison of the bytes fail together, and the literals have to follow.
  EXPECT_EQ(loaded->StoredVersion, nxVersionNumber);
  EXPECT_EQ(loaded->ResultKind, nxSqlResultDeclared);
  // CLR was given, but the language is not stored and reads back as SQL. The comparison above
  // still held, so Equals does not look at the language.
  EXPECT_EQ(loaded->Characteristics.Language, nxSqlLanguageSql);
  EXPECT_EQ(loaded->Params[1]->CollationName, "de_DE");

  // RETURNS TABLE is not stored either: the returns tell it.
  auto& table = Parse<TnxSqlCREATEFUNC>(
      "CREATE FUNCTION t() RETURNS TABLE READS SQL DATA BEGIN RETURN SELECT A FROM People; END");
  auto tableLoaded = SqlNodeOf(SqlStreamOf(table));
  EXPECT_TRUE(tableLoaded->Equals(&table));
  EXPECT_TRUE(dynamic_cast<TnxSqlCREATEFUNC&>(*tableLoaded).ReturnsTableDeclared);
  // The copy is made from the parsed node and not from its stream, so this compares a path that
  // the stream checks do not cover.
  EXPECT_TRUE(table.Clone(nullptr)->Equals(&table));
}

TEST_F(nxsqlPSMRoutinesStream, CreateProcedureStoresItsLocaleAboveVersionOne) {
  auto& node = Parse<TnxSqlCREATEPROC>(
      "CREATE PROCEDURE Fill(IN a INT, OUT b VARCHAR(3)) MODIFIES SQL DATA DESCRIPTION 'f' "
      "BEGIN SET b = 'x'; END");
  // Parsing does not supply the locale that this record needs, so it is set by hand here. When
  // CREATE runs, it comes from the session.
  node.SetLocaleId(1031);
  const TnxSqlParmDef& b = *node.Params[1];
  // Builds everything behind the header. The header is passed in by value, so the same rest can be
  // put behind a version 1 record, a version 2 record with a locale and one without.
  const auto fields = [&](TSqlStreamBytes bytes) {
    return bytes.Str("Fill").Wide(u"f").Int(2)
        .Str("a").Int(int32_t(node.Params[0]->FieldType)).Int(0).Int(0).Int(nxSqlParmIn)
        .Str("").Str("").Int(0).Int(0)
        .Str("b").Int(int32_t(b.FieldType)).Int(3).Int(b.Decimals).Int(nxSqlParmOut)
        .Str("").Str("").Int(0).Int(0)
        .Raw(SqlStreamOf(*node.Body))   // the body, always there
        .Wide(node.Source)
        .Int(nxSqlNullCallNone)
        .Int(nxSqlModifiesSqlData)      // no language, no deterministic
        .Get();
  };
  // In version 2 the locale follows the engine version directly, before the name.
  ExpectGolden(node, fields(TSqlStreamBytes().Node("TnxSqlCREATEPROC", 2).Int(20706).Int(1031)));

  // A version 1 record has no locale.
  auto old = SqlNodeOf(fields(TSqlStreamBytes().Node("TnxSqlCREATEPROC", 1).Int(20600)));
  auto& proc = dynamic_cast<TnxSqlCREATEPROC&>(*old);
  // A missing locale reads as a null pointer, so code that uses a loaded procedure has to allow
  // for it.
  EXPECT_EQ(proc.Locale(), nullptr);
  // The version kept is the one found in the record, 20600, and not that of the running engine.
  EXPECT_EQ(proc.StoredVersion, 20600);
  EXPECT_EQ(proc.GetParam(1)->Mode, nxSqlParmOut);
  EXPECT_EQ(proc.GetParam(1)->Size, 3);
  EXPECT_EQ(proc.Source, node.Source);
  // Written again, it is a version 2 record without a locale.
  EXPECT_EQ(SqlStreamOf(proc),
            fields(TSqlStreamBytes().Node("TnxSqlCREATEPROC", 2).Int(20706).Int(0)));
  // Procedures are neither copied nor compared.
  EXPECT_THROW(node.Clone(nullptr), std::exception);
  // Unlike functions, which the test above copies and compares. Comparisons of procedures have to
  // go through their bytes, as done here.
  EXPECT_THROW(node.Equals(&proc), std::exception);
}

TEST_F(nxsqlPSMRoutinesStream, DropRoutineStoresNamesAndFlagsButNotTheKind) {
  auto& node = Parse<TnxSqlDROPROUTINE>("DROP FUNCTION IF EXISTS db.f NORESTRICT");
  // The first flag is IfExists and the second Restrict, which NORESTRICT turned off.
  const std::string golden =
      TSqlStreamBytes().Node("TnxSqlDROPROUTINE").Str("db").Str("f").Bool(true).Bool(false).Get();
  ExpectGolden(node, golden);
  auto loaded = SqlNodeOf(golden);
  // Parsed as DROP FUNCTION but read back as DROP ROUTINE, because the record has no place for the
  // kind.
  EXPECT_EQ(dynamic_cast<TnxSqlDROPROUTINE&>(*loaded).Kind, nxSqlDropRoutine);
}

TEST_F(nxsqlPSMRoutinesStream, DamagedRecordsAreRefused) {
  auto& function = Parse<TnxSqlCREATEFUNC>("CREATE FUNCTION f(a INT) RETURNS INT RETURN a");
  auto& proc = Parse<TnxSqlCREATEPROC>("CREATE PROCEDURE p(a INT) SET a = 1");
  // Cuts each record at every length from 0 to one byte short of the whole. Each of these must
  // throw, so no item may be read as optional at the end of the stream.
  for (const std::string& bytes : {SqlStreamOf(function), SqlStreamOf(proc)})
    for (size_t cut = 0; cut < bytes.size(); ++cut)
      EXPECT_THROW(SqlNodeOf(bytes.substr(0, cut)), std::exception) << cut;
  // A parameter stored twice is damage, as are codes outside their ranges.
  auto& twoParams = Parse<TnxSqlCREATEFUNC>("CREATE FUNCTION f(a INT, b INT) RETURNS INT RETURN a");
  std::string twice = SqlStreamOf(twoParams);
  // A name is stored as its length in four bytes followed by its characters, so this is the
  // pattern of the one-letter name b.
  const std::string second = Int32Bytes(1) + "b";
  // The search starts at the first parameter, so an earlier run of the same bytes cannot be taken
  // for the second one.
  const size_t at = twice.find(second, twice.find(Int32Bytes(1) + "a"));
  ASSERT_NE(at, std::string::npos);
  // "b" becomes "A", which repeats "a" when case is ignored. The length stays the same, so nothing
  // else in the record moves and the repeated name is the only damage.
  twice.replace(at, second.size(), Int32Bytes(1) + "A");
  try {
    SqlNodeOf(twice);
    ADD_FAILURE() << "read";
  } catch (const EnxBaseException& e) {
    // The code tells damaged data apart from other errors, which a check for just any exception
    // would not.
    EXPECT_EQ(e.ErrorCode(), nxeIncompatibleStream);
  }
  const std::string bytes = SqlStreamOf(function);
  // The last three items take 4 + 4 + 1 = 9 bytes, so tail is where the null-call code begins and
  // tail + 4 is the data access code.
  const size_t tail = bytes.size() - 9;  // null call, data access, deterministic
  for (const size_t at : {tail, tail + 4}) {
    // Each round starts from the whole record again, so just one of the two codes is wrong at a
    // time.
    std::string damaged = bytes;
    // 7 lies outside the range of both codes.
    damaged.replace(at, 4, Int32Bytes(7));
    EXPECT_THROW(SqlNodeOf(damaged), EnxBaseException) << at;
  }
}

TEST_F(nxsqlPSMRoutinesStream, TheStreamFixturesHoldTheseBytes) {
  // The fixtures also seed the stream fuzz target.
  const struct {
    // Text and fixture belong together: a change in what is stored requires new fixture files as
    // well as new expected bytes in the tests above.
    const char* Text;
    const char* Fixture;
  } cases[] = {
      {"CREATE FUNCTION Twice(a INT) RETURNS INT RETURN a * 2",
       "create_function_return_expression.hex"},
      {"CREATE PROCEDURE Keep(IN a INT) SET a = 1", "create_procedure_locale.hex"},
      {"DROP ROUTINE IF EXISTS db.f NORESTRICT", "drop_routine_if_exists.hex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Fixture);
    TnxSqlRootNode& node = *ParseScript(c.Text).GetStatement(0);
    // The procedure's fixture holds a locale, so the parsed node needs the same one before the
    // bytes can agree.
    if (auto* proc = dynamic_cast<TnxSqlCREATEPROC*>(&node)) proc->SetLocaleId(1031);
    const std::vector<uint8_t> fixture =
        nxtest::ReadHexFixture(nxtest::FixturePath("sql/streams", c.Fixture));
    const std::string bytes = SqlStreamOf(node);
    // Compared with bytes kept in a file, so a mistake made in both the writer and the reader
    // still shows.
    EXPECT_EQ(bytes, std::string(fixture.begin(), fixture.end()));
    // Reading and writing again must not change the record.
    EXPECT_EQ(SqlStreamOf(*SqlNodeOf(bytes)), bytes);
  }
}

// ------------------------------------------------------------ on a folder

class nxsqlPSMRoutinesWorld : public TSqlEngineWorld {
protected:
  // Fetched anew on each call and for whichever database Db points to at that moment, which
  // matters in tests that switch Db.
  TnxSqlDatabaseProxy& Proxy() {
    return nxGetSqlDatabaseProxy(*Db, TnxSqlEngine::kLocale, dmPersistant);
  }
  TnxSqlPSMDictionary& Dictionary() { return *nxSqlPSMDictionaryOf(Proxy()); }
  // The names of the stored functions, then "/" and the procedures'.
  std::string Stored() {
    // Functions are followed by a blank and procedures preceded by one: "fx / px" is one of each,
    // "/ p" a lone procedure, and "/" alone means that nothing is stored.
    std::string text;
    for (const auto& name : Dictionary().GetNames(TnxSqlPSMKind::Function)) text += name + " ";
    text += "/";
    for (const auto& name : Dictionary().GetNames(TnxSqlPSMKind::Procedure)) text += " " + name;
    return text;
  }
  // A failing ASSERT leaves this helper and not the test, so the statements after it still run.
  void Run(std::string_view text) {
    const TSqlRun run = RunCounted(RtnWide(text));
    ASSERT_EQ(run.Code, 0) << text << ": " << run.Message;
  }
  // Stores the statement of Text under Kind without CREATE's checks.
  void StoreRaw(TnxSqlPSMKind kind, const std::string& name, std::string_view text) {
    std::unique_ptr<TTokenList> tokens;
    auto script = nxSqlParseScript(RtnWide(text), tokens);
    // AddBegin refuses a taken name within its own kind only, which lets a test store a function
    // and a procedure under one name.
    auto stream = Dictionary().AddBegin(kind, name);
    {
      // The writer has to be gone before its stream is moved away.
      TnxSqlPSMWriter writer(*stream);
      writer.WriteNode(*script->GetStatement(0));
    }
    Dictionary().AddEnd(kind, name, u"", RtnWide(text), std::move(stream));
  }
  // "loaded" means that nothing was thrown. With mayBeMissing set it would also be the answer for
  // a routine that does not exist.
  std::string LoadMessage(const std::string& name, bool mayBeMissing = false) {
    try {
      nxSqlLoadRoutine(Proxy(), name, mayBeMissing);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "loaded";
  }
};

TEST_F(nxsqlPSMRoutinesWorld, RefusedCreatesLeaveTheDictionaryAsItWas) {
  // One routine of each kind, so that the name clashes below can be tried within a kind and across
  // the two.
  Run("CREATE FUNCTION fx() RETURNS INT RETURN 1");
  Run("CREATE PROCEDURE px(a INT) SET a = 1");
  const std::string before = Stored();
  EXPECT_EQ(before, "fx / px");
  // Message may be just a part of the full text, as in the rows that repeat a rule already quoted
  // in full. In the first rows NO SQL needs CLR; with CLR given, the SELECT in the body is refused
  // by the next rule.
  const struct {
    const char* Text;
    const char* Message;
  } cases[] = {
      {"CREATE FUNCTION f() RETURNS INT NO SQL RETURN 1",
       "Only CLR routines may specify NO SQL as SQL-data access indication"},
      {"CREATE FUNCTION f() RETURNS INT NO SQL RETURN (SELECT COUNT(*) FROM People)",
       "Only CLR routines may specify NO SQL as SQL-data access indication"},
      {"CREATE FUNCTION f() RETURNS INT LANGUAGE CLR NO SQL RETURN (SELECT COUNT(*) FROM People)",
       "Only routines with READS or MODIFIES SQL DATA in their SQL-data access indicator may "
       "invoke SELECT"},
      {"CREATE FUNCTION f() RETURNS INT BEGIN RETURN (SELECT COUNT(*) FROM People); END",
       "may invoke SELECT"},
      {"CREATE PROCEDURE p(a INT) NO SQL SET a = 1", "Only CLR routines may specify NO SQL"},
      {"CREATE PROCEDURE p(a INT) CONTAINS SQL SELECT A FROM People", "may invoke SELECT"},
      {"CREATE PROCEDURE p(a INT) READS SQL DATA INSERT INTO People (A) VALUES (a)",
       "Only routines with MODIFIES SQL DATA in their SQL-data access indicator may invoke "
       "INSERT, UPDATE or DELETE"},
      {"CREATE PROCEDURE p(a INT) READS SQL DATA UPDATE People SET A = a",
       "may invoke INSERT, UPDATE or DELETE"},
      {"CREATE FUNCTION f() RETURNS INT READS SQL DATA BEGIN DELETE FROM People; RETURN 1; END",
       "may invoke INSERT, UPDATE or DELETE"},
      {"CREATE PROCEDURE p(a INT) RETURNS NULL ON NULL INPUT SET a = 1",
       "Procedures may not specify a Null-call clause"},
      {"CREATE PROCEDURE p(a INT) CALLED ON NULL INPUT SET a = 1",
       "Procedures may not specify a Null-call clause"},
      {"CREATE FUNCTION px() RETURNS INT RETURN 1", "A procedure with the name px already exists"},
      {"CREATE FUNCTION fx() RETURNS INT RETURN 2", "A function with the name fx already exists"},
      {"CREATE PROCEDURE fx(a INT) SET a = 1", "A function with the name fx already exists"},
      {"CREATE PROCEDURE px(a INT) SET a = 2", "A procedure with the name px already exists"},
      {"CREATE FUNCTION g(a INT) RETURNS INT BEGIN SET a = 1; END",
       "Semantic error: Function \"g\" must return a value"},
      {"CREATE FUNCTION g() RETURNS TABLE READS SQL DATA BEGIN RETURN SELECT A FROM People; "
       "RETURN 1; END",
       "Semantic error on function \"g\" : Type mismatch between RETURNS and RETURN statement"},
      {"CREATE FUNCTION g() RETURNS INT READS SQL DATA BEGIN RETURN SELECT A FROM People; END",
       "Type mismatch between RETURNS and RETURN statement"},
      {"CREATE FUNCTION g() RETURNS INT READS SQL DATA RETURN SELECT A FROM People",
       "Type mismatch between RETURNS and RETURN statement"},
      {"CREATE FUNCTION g() RETURNS TABLE RETURN 1",
       "Type mismatch between RETURNS and RETURN statement"},
      {"CREATE FUNCTION g() RETURNS TABLE EXTERNAL NAME a.b",
       "Type mismatch between RETURNS and RETURN statement"},
      {"CREATE FUNCTION g() RETURNS INT READS SQL DATA BEGIN SELECT A FROM People; RETURN 1; END",
       "Semantic error on function \"g\" : Stand-alone table expressions cannot appear in "
       "functions"},
      {"CREATE FUNCTION g(a INT, b INT, A VARCHAR(2)) RETURNS INT RETURN 1",
       "Duplicate name in parameter list:\"A\"  at line 1, pos 17"},
      {"CREATE FUNCTION nosuchdb.g() RETURNS INT RETURN 1", "Unknown database."},
      {"CREATE PROCEDURE nosuchdb.g(a INT) SET a = 1", "Unknown database."},
      {"DROP ROUTINE nosuchdb.fx", "Unknown database."},
  };
  for (const auto& c : cases) {
    // The stored names are compared after each refusal and not once at the end, so the statement
    // that left something behind is the one reported.
    ExpectRefused(RtnWide(c.Text), c.Message);
    EXPECT_EQ(Stored(), before) << c.Text;
  }
  // Reads allow a SELECT, modifications both; a SELECT with an INTO target
  // is no stand-alone table expression.
  Run("CREATE PROCEDURE ok1(a INT) MODIFIES SQL DATA SELECT A FROM People");
  // Without INTO the same SELECT in a function body is refused above as a stand-alone table
  // expression.
  Run("CREATE FUNCTION ok2() RETURNS INT READS SQL DATA BEGIN SELECT A INTO t FROM People; "
      "RETURN 1; END");
  // The counterpart of the first refused row: NO SQL is accepted once the language is CLR and the
  // body reads no table.
  Run("CREATE FUNCTION ok3() RETURNS INT LANGUAGE CLR NO SQL RETURN 1");
  // An external function is stored without code of its own.
  Run("CREATE FUNCTION ok4(a INT) RETURNS INT EXTERNAL NAME lib.ok4");
  // The names come out sorted: px was stored before ok1 but is listed after it.
  EXPECT_EQ(Stored(), "fx ok2 ok3 ok4 / ok1 px");
  // The pointer owns the node, and ok4 is a reference into it, so it has to stay in scope for the
  // check below.
  auto external = nxSqlLoadRoutine(Proxy(), "ok4", false);
  auto& ok4 = dynamic_cast<TnxSqlCREATEFUNC&>(*external);
  // With all three body members empty, code that calls a function must expect that there is
  // nothing to run.
  EXPECT_TRUE(!ok4.Body && !ok4.ReturnExpression && !ok4.ReturnQuery);
}

TEST_F(nxsqlPSMRoutinesWorld, TheStoredRowsHoldNameDescriptionSourceAndCode) {
  const std::string function =
      "CREATE FUNCTION Twice(a INT) RETURNS INT LANGUAGE CLR DESCRIPTION 'doubles' RETURN a * 2";
  const std::string procedure =
      "CREATE PROCEDURE Keep(IN a INT, INOUT b VARCHAR(5)) BEGIN SET b = 'k'; END";
  // Set before the routines are created, since a procedure keeps the locale of its session from
  // that moment on.
  ASSERT_EQ(Db->ServerSession().SetOption("SQL_DEFAULT_LOCALE", "1031"), 0);
  // Both definitions are sent as one script, which checks that each row gets the text of its own
  // statement and not that of the whole script.
  Run(function + "; " + procedure + ";");
  std::u16string description, source;
  ASSERT_TRUE(Dictionary().GetInfo(TnxSqlPSMKind::Function, "Twice", description, source));
  EXPECT_EQ(description, u"doubles");
  // The semicolon that ends the statement is kept as part of the source.
  EXPECT_EQ(source, RtnWide(function + ";"));
  ASSERT_TRUE(Dictionary().GetInfo(TnxSqlPSMKind::Procedure, "Keep", description, source));
  // No DESCRIPTION was given, so the text is empty, also where the variable still held "doubles"
  // from the call before.
  EXPECT_EQ(description, u"");
  EXPECT_EQ(source, RtnWide(procedure + ";"));

  // The system tables list them.
  EXPECT_EQ(Query(u"SELECT FUNCTION_NAME, FUNCTION_DESCRIPTION FROM #FUNCTIONS"),
            std::vector<std::string>{"Twice|doubles"});
  EXPECT_EQ(Query(u"SELECT PROCEDURE_NAME FROM #PROCEDURES"), std::vector<std::string>{"Keep"});

  auto loaded = nxSqlLoadRoutine(Proxy(), "Twice", false);
  auto& twice = dynamic_cast<TnxSqlCREATEFUNC&>(*loaded);
  EXPECT_EQ(twice.ResultKind, nxSqlResultDeclared);
  // CLR was asked for, but the language is not part of the stored code. The source text still
  // shows it.
  EXPECT_EQ(twice.Characteristics.Language, nxSqlLanguageSql);
  EXPECT_EQ(twice.DatabaseName.Get(), "");
  ASSERT_EQ(twice.ParamCount(), 1);
  EXPECT_EQ(twice.GetParam(0)->Mode, nxSqlParmIn);
  // Neither the mode nor the kind of default is stored for a function's parameter; reading sets
  // both to the values that the parser gives.
  EXPECT_EQ(twice.GetParam(0)->DefaultKind, nxSqlDefaultNull);
  EXPECT_EQ(twice.Source, RtnWide(function + ";"));
  // The Code is the node's own stream.
  const std::unique_ptr<TnxMemoryStream> code = Dictionary().LoadFunction("Twice");
  // Code holds the node's bytes with nothing before or after them, so the loaded tree written
  // again has to match it exactly.
  EXPECT_EQ(Bytes(*code), SqlStreamOf(twice));

  auto keep = nxSqlLoadRoutine(Proxy(), "Keep", false);
  auto& proc = dynamic_cast<TnxSqlCREATEPROC&>(*keep);
  ASSERT_EQ(proc.GetParamCount(), 2);
  EXPECT_EQ(proc.GetParam(1)->Mode, nxSqlParmInOut);
  // The locale of the session that created it.
  ASSERT_NE(proc.Locale(), nullptr);
  EXPECT_EQ(proc.Locale()->GetLocale(), 1031u);
}

TEST_F(nxsqlPSMRoutinesWorld, LoadRoutinePrefersProceduresAndNamesWhatItCannotRead) {
  Run("CREATE FUNCTION twin() RETURNS INT RETURN 1");
  // The CREATE statements refuse a taken name; the dictionary does not.
  StoreRaw(TnxSqlPSMKind::Procedure, "twin", "CREATE PROCEDURE twin(a INT) SET a = 1");
  // Where both kinds have the name, the procedure is returned. The node lives until the end of
  // this statement, which is enough to check its class.
  EXPECT_NE(dynamic_cast<TnxSqlCREATEPROC*>(nxSqlLoadRoutine(Proxy(), "twin", false).get()),
            nullptr);
  // The last argument decides about a missing name: true gives a null pointer, false throws the
  // message checked next.
  EXPECT_EQ(nxSqlLoadRoutine(Proxy(), "nosuch", true), nullptr);
  EXPECT_EQ(LoadMessage("nosuch"), "A stored procedure with the name nosuch does not exist");

  // A row of another class, and rows cut short.
  StoreRaw(TnxSqlPSMKind::Procedure, "wrong", "DROP ROUTINE x");
  // DROP ROUTINE is a valid node, so the bytes can be read and it is the check of the class that
  // fails. The message names the kind and the routine, which the bare cast error does not.
  EXPECT_EQ(LoadMessage("wrong"), "Procedure wrong cannot be read: Invalid class typecast");
  StoreRaw(TnxSqlPSMKind::Function, "wrongfn", "CREATE PROCEDURE w(a INT) SET a = 1");
  EXPECT_EQ(LoadMessage("wrongfn"), "Function wrongfn cannot be read: Invalid class typecast");
  std::unique_ptr<TTokenList> tokens;
  auto script = nxSqlParseScript(u"CREATE FUNCTION cut(a INT) RETURNS INT RETURN a", tokens);
  // The real bytes of a function, so that each cut below begins with a valid record and is damaged
  // by its length alone.
  const std::string whole = SqlStreamOf(*script->GetStatement(0));
  // Nothing at all, three bytes, half of the record, and everything but the last byte.
  for (const size_t keep : {size_t(0), size_t(3), whole.size() / 2, whole.size() - 1}) {
    SCOPED_TRACE(keep);
    // The row from the round before has to go first, because FunctionAddBegin refuses a name that
    // is taken.
    if (Dictionary().FunctionExists("cut")) Dictionary().DeleteFunction("cut");
    auto stream = Dictionary().FunctionAddBegin("cut");
    stream->Write(whole.data(), int64_t(keep));
    Dictionary().AddEnd(TnxSqlPSMKind::Function, "cut", u"", u"", std::move(stream));
    // Only the start is compared, since the reason that follows may differ with the place of the
    // cut.
    EXPECT_TRUE(LoadMessage("cut").starts_with("Function cut cannot be read: ")) << LoadMessage("cut");
  }
}

TEST_F(nxsqlPSMRoutinesWorld, TheDatabaseHubFindsStoredFunctionsAfterTheBuiltIns) {
  // A is -3, so the built-in ABS gives 3 while the stored function of that name would give 42.
  Fill({{-3, 1, "x"}});
  Run("CREATE FUNCTION ABS(a INT) RETURNS INT RETURN 42");
  Run("CREATE FUNCTION Mine(a INT) RETURNS VARCHAR(7) RETURN 'm'");
  Run("CREATE PROCEDURE Name(a INT) SET a = 1");
  const TnxSqlFunctionHub* hub = Proxy().FunctionHub();
  ASSERT_NE(hub, nullptr);
  // The built-in hides the stored function of its name.
  TnxSqlRoutineObject* abs = hub->FindFunction(u"ABS");
  ASSERT_NE(abs, nullptr);
  // The object found must not be the stored node, which is how a built-in is told from a stored
  // function here.
  EXPECT_EQ(dynamic_cast<TnxSqlCREATEFUNC*>(abs), nullptr);
  // FindFunction hands out an object that the caller has to release; this test does so after each
  // use.
  abs->Release();
  EXPECT_EQ(Query(u"SELECT ABS(A) FROM People"), std::vector<std::string>{"3"});
  // Stored as "Mine" and found as "mine", as with the names in the dictionary.
  TnxSqlRoutineObject* mine = hub->FindFunction(u"mine");
  ASSERT_NE(dynamic_cast<TnxSqlCREATEFUNC*>(mine), nullptr);
  // The size comes from RETURNS VARCHAR(7), so the declared result is known without running the
  // function.
  EXPECT_EQ(dynamic_cast<TnxSqlAbstractFunc*>(mine)->ResultSize(), 7);
  mine->Release();
  // A procedure is found too, but does not hide a column of its name.
  TnxSqlRoutineObject* name = hub->FindFunction(u"Name");
  ASSERT_NE(dynamic_cast<TnxSqlCREATEPROC*>(name), nullptr);
  name->Release();
  EXPECT_EQ(Query(u"SELECT Name FROM People"), std::vector<std::string>{"x"});
  // Written as a call, the same name can no longer be the column, so the procedure is found and
  // refused.
  ExpectRefused(u"SELECT Name(1) FROM People", "Stored procedures can not be called this way");
}

// A name once found to be no routine is looked up again after any change
// to the routine tables: made or dropped by this session or another, stored
// inside a transaction and taken back by its rollback, or hidden from a
// snapshot read before it was made.
TEST_F(nxsqlPSMRoutinesWorld, AColumnNameSeesEveryChangeOfTheRoutinesOfItsName) {
  Fill({{1, 2, "x"}});
  // Two connections to the same folder: what one changes, the other has to notice without being
  // told.
  TnxServerDatabase* const mine = Db;
  TnxServerDatabase* const other = World.Database();
  const char* const create = "CREATE FUNCTION Name() RETURNS VARCHAR(5) RETURN 'fn'";
  // The steps build on one another and cannot be reordered. The answer "x" means the name was read
  // as the column, "fn" that it was read as the stored function.
  const struct {
    char Who;  // 'm' this session, 'o' the second one, 's' stored straight by this one
    const char* Text;
    const char* Answer;  // the only row, or "error: " and a part of the message
  } steps[] = {
      {'m', "SELECT Name FROM People", "x"},
      {'o', create, "no cursor"},
      {'m', "SELECT Name FROM People", "fn"},
      {'o', "DROP FUNCTION Name", "no cursor"},
      {'m', "SELECT Name FROM People", "x"},
      {'m', "START TRANSACTION", "no cursor"},
      {'s', create, ""},
      {'m', "SELECT Name FROM People", "fn"},
      {'m', "ROLLBACK", "no cursor"},
      {'m', "SELECT Name FROM People", "x"},
      {'m', "START TRANSACTION SNAPSHOT", "no cursor"},
      {'m', "SELECT Name FROM People", "x"},
      {'o', create, "no cursor"},
      {'m', "SELECT Name FROM People", "x"},
      {'m', "COMMIT", "no cursor"},
      {'m', "SELECT Name FROM People", "fn"},
      {'m', "DROP FUNCTION Name", "no cursor"},
      // The procedure table's misses as well.
      {'m', "SELECT Name(1) FROM People", "error: Unknown function:Name"},
      {'o', "CREATE PROCEDURE Name(a INT) SET a = 1", "no cursor"},
      {'m', "SELECT Name(1) FROM People", "error: Stored procedures can not be called this way"},
      {'m', "SELECT Name FROM People", "x"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(1, step.Who) + ": " + step.Text);
    // Stored straight through the dictionary while the transaction of this session is open, so the
    // ROLLBACK that follows takes the row back and the name must mean the column again.
    if (step.Who == 's') {
      StoreRaw(TnxSqlPSMKind::Function, "Name", step.Text);
      continue;
    }
    // Query works on Db, so it is switched for this one call and set back before the ASSERT, which
    // could leave the test.
    Db = step.Who == 'o' ? other : mine;
    const std::vector<std::string> rows = Query(RtnWide(step.Text));
    Db = mine;
    // A statement without a result still gives one row, with the text "no cursor", and so does an
    // error.
    ASSERT_EQ(rows.size(), 1u);
    const std::string_view answer = step.Answer;
    // The prefix "error: " is 7 characters long; what follows it is searched for within the
    // message.
    if (answer.starts_with("error: "))
      EXPECT_NE(rows[0].find(answer.substr(7)), std::string::npos) << rows[0];
    else
      EXPECT_EQ(rows[0], answer);
  }
}

TEST_F(nxsqlPSMRoutinesWorld, DropRoutineRemovesTheKindAskedFor) {
  Run("CREATE FUNCTION f() RETURNS INT RETURN 1; CREATE PROCEDURE p(a INT) SET a = 1");
  // Gives f a second row, as a procedure, which CREATE would refuse because the name is taken.
  StoreRaw(TnxSqlPSMKind::Procedure, "f", "CREATE PROCEDURE f(a INT) SET a = 1");
  EXPECT_EQ(Stored(), "f / f p");
  const struct {
    const char* Text;
    const char* Message;
  } refused[] = {
      {"DROP FUNCTION nosuch", "No function found with the name \"nosuch\""},
      {"DROP PROCEDURE nosuch", "No procedure found with the name \"nosuch\""},
      {"DROP ROUTINE nosuch", "No routine found with the name \"nosuch\""},
      {"DROP FUNCTION p", "No function found with the name \"p\""},
  };
  // "DROP FUNCTION p" is the telling row: p exists, but as a procedure, and the kind asked for has
  // to match.
  for (const auto& c : refused) {
    ExpectRefused(RtnWide(c.Text), c.Message);
    EXPECT_EQ(Stored(), "f / f p");
  }
  // IF EXISTS turns a missing routine into success for each of the three forms, and the rows stay
  // as they were.
  for (const char* text : {"DROP FUNCTION IF EXISTS nosuch", "DROP PROCEDURE IF EXISTS nosuch",
                           "DROP ROUTINE IF EXISTS nosuch"})
    Run(text);
  EXPECT_EQ(Stored(), "f / f p");
  // ROUTINE takes the function first, then the procedure.
  Run("DROP ROUTINE f");
  // The first drop took one row, the function, and left the procedure of the same name for a
  // second statement.
  EXPECT_EQ(Stored(), "/ f p");
  Run("DROP ROUTINE f");
  EXPECT_EQ(Stored(), "/ p");
  Run("DROP PROCEDURE p");
  EXPECT_EQ(Stored(), "/");
}

TEST_F(nxsqlPSMRoutinesWorld, RoutinesInUseAreNotDropped) {
  Run("CREATE FUNCTION f(a INT) RETURNS INT RETURN a + 1");
  // user1 calls f inside the values of an INSERT, so the search has to look into the expressions
  // of a statement and not just at RETURN.
  Run("CREATE PROCEDURE user1(a INT) MODIFIES SQL DATA INSERT INTO People (A) VALUES (f(a))");
  Run("CREATE FUNCTION g(a INT) RETURNS INT RETURN f(a) * 2");
  // Calling itself does not hold a routine.
  Run("CREATE PROCEDURE self(a INT) MODIFIES SQL DATA INSERT INTO People (A) VALUES (self(a))");
  // Both g and user1 use f. The function is the one reported, so it is dropped first to bring out
  // the procedure.
  ExpectRefused(u"DROP FUNCTION f",
                "The routine \"f\" cannot be dropped. It is referred to from the user-defined "
                "function \"g\"");
  Run("DROP FUNCTION g");
  ExpectRefused(u"DROP ROUTINE f",
                "The routine \"f\" cannot be dropped. It is referred to from the stored "
                "procedure \"user1\"");
  // With DROP FUNCTION the word NORESTRICT does not lift the refusal, while the DROP ROUTINE below
  // succeeds although user1 still calls f.
  ExpectRefused(u"DROP FUNCTION f NORESTRICT", "referred to from the stored procedure \"user1\"");
  // Its body calls self, and that reference is left out of the search for users.
  Run("DROP PROCEDURE self");
  Run("DROP ROUTINE f NORESTRICT");
  // user1 stays stored although the function that it calls is gone.
  EXPECT_EQ(Stored(), "/ user1");
}

TEST_F(nxsqlPSMRoutinesWorld, SchemaChangesAreRefusedWhileARoutineUsesTheTable) {
  Run("CREATE TABLE Other (X INT, Y INT)");
  // Y is used in the INSERT and in the DELETE, so dropping that column has to be refused just like
  // dropping or renaming the table.
  Run("CREATE PROCEDURE fillOther(a INT) MODIFIES SQL DATA BEGIN "
      "INSERT INTO Other (X, Y) VALUES (a, a); DELETE FROM Other WHERE Y < a; END");
  // In CREATE FUNCTION a parenthesised query after RETURN is the
  // returned table: the value needs something around it.
  ExpectRefused(u"CREATE FUNCTION countPeople() RETURNS INT READS SQL DATA "
                u"RETURN (SELECT COUNT(*) FROM People)",
                "Type mismatch between RETURNS and RETURN statement");
  // An added column that the function reads, so that its removal can be tried further down.
  Run("ALTER TABLE People ADD COLUMN Extra INT");
  // Adding 0 makes the query a part of an expression, so it counts as a value and fits RETURNS
  // INT.
  Run("CREATE FUNCTION countPeople() RETURNS INT READS SQL DATA "
      "RETURN 0 + (SELECT COUNT(People.Extra) FROM People)");
  // Covers dropping, renaming and losing a column, against a procedure and against a function; the
  // message tells which kind holds the table.
  const struct {
    const char* Text;
    const char* Message;
  } cases[] = {
      {"DROP TABLE Other",
       "The table \"Other\" cannot be dropped. It is referred to from the stored procedure "
       "\"fillOther\""},
      {"ALTER TABLE Other RENAME TO Other2 RESTRICT",
       "The table \"Other\" cannot be renamed. It is referred to from the stored procedure "
       "\"fillOther\""},
      {"ALTER TABLE Other DROP COLUMN Y",
       "The column \"Other.Y\" cannot be dropped. It is referred to from the stored procedure "
       "\"fillOther\""},
      {"DROP TABLE People",
       "The table \"People\" cannot be dropped. It is referred to from the user-defined function "
       "\"countPeople\""},
      {"ALTER TABLE People RENAME TO P2 RESTRICT",
       "It is referred to from the user-defined function \"countPeople\""},
  };
  for (const auto& c : cases) ExpectRefused(RtnWide(c.Text), c.Message);
  // A function never answers for a column, even one it reads.
  Run("ALTER TABLE People DROP COLUMN Extra");
  // With its one user gone, the table that was refused above can be dropped.
  Run("DROP ROUTINE fillOther");
  Run("DROP TABLE Other");
}

TEST_F(nxsqlPSMRoutinesWorld, AnInsertFromAQueryHoldsTheTablesItReads) {
  Run("CREATE TABLE Src (X INT, Y INT)");
  // Src appears just in the query that feeds the INSERT: X is selected and Y stands in the
  // condition alone.
  Run("CREATE PROCEDURE copySrc(a INT) MODIFIES SQL DATA "
      "INSERT INTO People (A) SELECT Src.X FROM Src WHERE Src.Y = a");
  const struct {
    const char* Text;
    const char* Message;
  } cases[] = {
      {"DROP TABLE Src",
       "The table \"Src\" cannot be dropped. It is referred to from the stored procedure "
       "\"copySrc\""},
      {"ALTER TABLE Src RENAME TO Src2 RESTRICT",
       "The table \"Src\" cannot be renamed. It is referred to from the stored procedure "
       "\"copySrc\""},
      {"ALTER TABLE Src DROP COLUMN X",
       "The column \"Src.X\" cannot be dropped. It is referred to from the stored procedure "
       "\"copySrc\""},
      {"ALTER TABLE Src DROP COLUMN Y", "It is referred to from the stored procedure \"copySrc\""},
  };
  // X and Y are both refused, so a column in a condition holds the table as firmly as a selected
  // one.
  for (const auto& c : cases) ExpectRefused(RtnWide(c.Text), c.Message);
  Run("DROP PROCEDURE copySrc");
  // Succeeds now, which shows that the refusals came from the procedure and from nothing else.
  Run("DROP TABLE Src");
}

// An alias that repeats the table's name, written or given to a nested
// query's table by the rewrites, still reads that table.
TEST_F(nxsqlPSMRoutinesWorld, ATableUnderItsOwnNameAsAliasStaysReferenced) {
  Run("CREATE TABLE Src (X INT, Y INT)");
  // The first body writes the table's own name as its alias. The second uses the alias s outside
  // and reads Src again in a nested query that refers to s.
  for (const char* body :
       {"INSERT INTO People (A) SELECT Src.X FROM Src AS Src WHERE Src.Y = a",
        "INSERT INTO People (A) SELECT s.X FROM Src s WHERE s.X = (SELECT MAX(X) FROM Src "
        "WHERE Src.Y = s.Y) AND s.Y = a"}) {
    SCOPED_TRACE(body);
    // The same name is used in both rounds, so the procedure has to be dropped at the end of each
    // one.
    Run(std::string("CREATE PROCEDURE copySrc(a INT) MODIFIES SQL DATA ") + body);
    ExpectRefused(u"DROP TABLE Src",
                  "The table \"Src\" cannot be dropped. It is referred to from the stored "
                  "procedure \"copySrc\"");
    Run("DROP PROCEDURE copySrc");
  }
  // The tables are free again once the last procedure is gone.
  Run("DROP TABLE Src");
}

TEST_F(nxsqlPSMRoutinesWorld, TwoSessionsCreatingOneNameStoreOneRow) {
  // One entry per thread. Which of the two fails is left open; the sum has to be 1, so exactly one
  // CREATE went through.
  const std::vector<int> failures =
      RunOnTwoThreads(1, u"CREATE FUNCTION same(a INT) RETURNS INT RETURN a");
  EXPECT_EQ(failures[0] + failures[1], 1);
  EXPECT_EQ(Stored(), "same /");
}

// A stored routine's body run the way a call will run it: its variables
// declared in a fresh context, the body in a routine scope.
class nxsqlPSMRoutinesRun : public nxsqlPSMRoutinesWorld {
protected:
  // Loads the function, fills its parameters in order, runs its body and gives the result as text:
  // "NULL" for a null value, "error: " and the message for an exception.
  std::string RunFunction(const std::string& name, const std::vector<Variant>& arguments) {
    // Holds the tree for the whole call. The context is declared after it and so is destroyed
    // first, while the variables' definitions still exist.
    std::unique_ptr<TnxSqlRootNode> node = nxSqlLoadRoutine(Proxy(), name, false);
    auto& function = dynamic_cast<TnxSqlCREATEFUNC&>(*node);
    // A loaded tree does not know its database yet, so it is told before the body runs.
    function.SetDatabaseProxy(&Proxy());
    TnxSqlContext context(nullptr, Now());
    // The list has the parameters, the local variables and the entry for the result, so this has
    // to come before any of them is set or read.
    context.DeclareVariables(function.BuildVariableList());
    for (size_t i = 0; i < arguments.size(); ++i)
      context.SetVariable(function.GetParam(int32_t(i))->Name, arguments[i], nullptr);
    // Just the body runs under the try, so a failure in loading or in setting the arguments is not
    // reported as an error of the function.
    try {
      bool live = false;
      TnxAbstractCursor* cursor = nullptr;
      int32_t read = 0, affected = 0;
      function.Body->Execute(&context, live, cursor, read, affected);
      nxFreeServerObject(cursor);
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
    Variant result;
    // RETURN leaves its value in the result variable, and it is read from there once the body has
    // ended.
    context.GetVariable(nxSqlResultVariable, result);
    return result.IsNull() ? "NULL" : result.AsString();
  }
};

TEST_F(nxsqlPSMRoutinesRun, ReturnEndsTheBodyWithTheResult) {
  // For 4 the condition holds and 4 * 10 = 40 is returned from inside the IF; the RETURN -1 behind
  // it must not overwrite that.
  Run("CREATE FUNCTION early(a INT) RETURNS INT BEGIN IF a > 0 THEN RETURN a * 10; END IF; "
      "RETURN -1; END");
  Run("CREATE FUNCTION nothing(a INT) RETURNS INT BEGIN RETURN NULL; END");
  // The loop has no other end than RETURN: i becomes 1, 2 and 3, and with an argument of 3 the
  // third pass returns 3.
  Run("CREATE FUNCTION looped(a INT) RETURNS INT BEGIN DECLARE i INT DEFAULT 0; "
      "WHILE TRUE DO SET i = i + 1; IF i = a THEN RETURN i; END IF; END WHILE; END");
  // CREATE accepts RETURN inside TRY; it is refused when the body runs.
  Run("CREATE FUNCTION tried(a INT) RETURNS INT BEGIN TRY RETURN 1; CATCH FALSE END; END");
  EXPECT_EQ(RunFunction("early", {Variant(int32_t(4))}), "40");
  // 0 is not greater than 0, so the IF is passed over and the last RETURN gives -1.
  EXPECT_EQ(RunFunction("early", {Variant(int32_t(0))}), "-1");
  EXPECT_EQ(RunFunction("nothing", {Variant(int32_t(1))}), "NULL");
  EXPECT_EQ(RunFunction("looped", {Variant(int32_t(3))}), "3");
  EXPECT_EQ(RunFunction("tried", {Variant(int32_t(1))}),
            "error: RozizAZ: Calling RETURN from within a TRY..CATCH..END block is not "
            "supported [no error code]");

  // RETURN belongs to functions.
  Run("CREATE PROCEDURE back(a INT) BEGIN RETURN; END");
  // Creating the procedure succeeded, so the refusal has to come from running it. RunFunction
  // casts to a function, so the steps are repeated here for a procedure.
  std::unique_ptr<TnxSqlRootNode> node = nxSqlLoadRoutine(Proxy(), "back", false);
  auto& proc = dynamic_cast<TnxSqlCREATEPROC&>(*node);
  TnxSqlContext context(nullptr, Now());
  context.DeclareVariables(proc.BuildVariableList());
  bool live = false;
  TnxAbstractCursor* cursor = nullptr;
  int32_t read = 0, affected = 0;
  try {
    proc.Body->Execute(&context, live, cursor, read, affected);
    // Reached when RETURN was accepted, which is the failure.
    ADD_FAILURE() << "returned";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Calling RETURN from a procedure is not allowed"),
              std::string::npos)
        << e.what();
  }
  // The scopes that the body opened must be closed again even though it ended with an exception.
  EXPECT_EQ(context.ScopeDepth(), 0);
}

}  // namespace
}  // namespace nx::test
