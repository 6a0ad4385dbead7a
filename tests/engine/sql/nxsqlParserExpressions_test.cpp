/*
 * Checks how SQL expressions, type phrases and signed integers are parsed. Most cases go from text
 * to a dump of the tree or to an error message; others run a parser step by step, scanning the
 * text, recognising it and then building, and read fields that the dump leaves out. Two small
 * parser classes replace the start rule so that a single type or a single signed integer can be
 * parsed alone. A tree exists only after a successful Recognize followed by BuildTree, and it
 * belongs to the parser object.
 */
#include <string>

#include <gtest/gtest.h>

#include "SqlTestSupport.h"
#include "SqlTestTreeDump.h"
#include "nxsqlParser.h"
#include "SqlTestTrees.h"
#include "nxsqlContext.h"
#include "nxsqlsfCast.h"

namespace nx {
namespace {

using test::DumpExpression;
using test::U16;

// Sums, differences and concatenations share one level in square brackets, products and quotients
// another in braces. So a || b + c is one list of three operands, while in a + b * c / d - e the
// middle part is a nested list. A leading minus belongs to its factor: -2 * 3 is {-int:2 *int:3}.
// Dividing by zero is no parse error, and x / 0 gives an ordinary tree.
TEST(nxsqlParserExpressionsTrees, TextsToTrees) {
  // A dash in a dump stands for an absent operand. TRIM shows BOTH, also when left out, as 0,
  // LEADING as 1 and TRAILING as 2; a bare TRIM(s) has s as its first operand, whereas the FROM
  // form puts it second. Collation flags print in a fixed order: IGNORE WIDTH IGNORE KANA TYPE
  // reads <kw>.
  struct {
    std::string Text, Tree;
  } const cases[] = {
      // Precedence and associativity: one list per level, operands in order.
      {"1 - 2 - 3", "[int:1 -int:2 -int:3]"},
      {"a || b + c", "[col:a ||col:b +col:c]"},
      {"-2 * 3", "{-int:2 *int:3}"},
      {"a + b * c / d - e", "[col:a +{col:b *col:c /col:d} -col:e]"},
      {"x / 0", "{col:x /int:0}"},
      // Names: three parts, all columns, calls, non-reserved words.
      {"db.t.c", "col:db.t.c"},
      {"t.c", "col:t.c"},
      {"t.*", "col:t.*"},
      {"f(1, x + 1)", "col:f(int:1, [col:x +int:1])"},
      {"f()", "col:f()"},
      {"\"my col\"", "col:my col"},
      {"top", "col:top"},
      {"CURRENT_DATE", "col:CURRENT_DATE"},
      {"N", "col:N"},
      // Parameters are numbered in source order.
      {"? + ?", "[?0 +?1]"},
      // Literals.
      {"9223372036854775807", "int:9223372036854775807"},
      {"1.5e3", "float:1.5e3"},
      {"'ab' 'cd'", "str:'ab''cd'"},
      {"N'ab' 'cd'", "nstr:'ab''cd'"},
      {"'It''s'", "str:'It''s'"},
      {"U&'\\0041' UESCAPE '!'", "uni:'\\0041' esc '!'"},
      {"TRUE", "bool:TRUE"},
      {"FALSE", "bool:FALSE"},
      {"UNKNOWN", "bool:NULL"},
      {"NULL", "null"},
      {"DATE '2020-01-02'", "date:'2020-01-02'"},
      {"TIME '10:11:12'", "time:'10:11:12'"},
      {"TIMESTAMP '2020-01-02 10:11:12'", "timestamp:'2020-01-02 10:11:12'"},
      {"GUID '{00000000-0000-0000-0000-000000000000}'",
       "guid:'{00000000-0000-0000-0000-000000000000}'"},
      {"INTERVAL -'2 3' DAY TO HOUR", "interval:-'2 3' 3-4"},
      {"INTERVAL '5' MINUTE", "interval:'5' 5-0"},
      {"X'0A' 'FF'", "blob:'0A''FF'"},
      {"[0AFF]", "blob:[0AFF]"},
      // Built-in functions.
      {"CASE x WHEN 1 THEN 'a' WHEN 2 THEN NULL ELSE 'b' END",
       "CASE(col:x WHEN int:1 THEN str:'a' WHEN int:2 THEN - ELSE str:'b')"},
      {"CASE x WHEN 1 THEN 'a' ELSE NULL END", "CASE(col:x WHEN int:1 THEN str:'a' ELSE -)"},
      {"CAST(NULL AS INTEGER)", "CAST(- AS 8/0/0 at ()"},
      {"CAST(a + 1 AS VARCHAR(10) CODEPAGE 1252 COLLATE 'de' IGNORE WIDTH IGNORE KANA TYPE)",
       "CAST([col:a +int:1] AS 24/10/0 cp1252 coll de<kw> at ()"},
      {"CHAR_LENGTH(s)", "CHAR_LENGTH(col:s)"},
      {"CHARACTER_LENGTH(s USING OCTETS)", "CHAR_LENGTH(col:s octets)"},
      {"OCTET_LENGTH(s)", "OCTET_LENGTH(col:s)"},
      {"COALESCE(a, b, 1)", "COALESCE(col:a, col:b, int:1)"},
      {"EXTRACT(MONTH FROM d)", "EXTRACT(2, col:d)"},
      {"NULLIF(a, 0)", "NULLIF(col:a, int:0)"},
      {"POSITION('x' IN s USING CHARACTERS)", "POSITION(str:'x', col:s)"},
      {"SUBSTRING(s FROM 2 FOR 3 USING OCTETS)", "SUBSTRING(col:s, int:2, int:3 octets)"},
      {"SUBSTRING(s FROM 2)", "SUBSTRING(col:s, int:2, -)"},
      {"SYSTEM_ROW#", "SYSTEM_ROW#"},
      {"TRIM(LEADING 'x' FROM s)", "TRIM(1, str:'x', col:s)"},
      {"TRIM(TRAILING FROM s)", "TRIM(2, -, col:s)"},
      {"TRIM(s)", "TRIM(0, col:s, -)"},
      {"-TRIM(BOTH ' ' FROM s)", "-TRIM(0, str:' ', col:s)"},
  };
  for (const auto& c : cases) EXPECT_EQ(DumpExpression(U16(c.Text)), c.Tree) << c.Text;
}

// Some messages come from the grammar and list the expected tokens; others concern text the
// grammar lets through. The colon is among the expected tokens after a +, yet :p still ends in
// Invalid factor. The range cases are one above the largest value: 9223372036854775808 for 64 bits
// and 2147483648 for a CAST size.
TEST(nxsqlParserExpressionsErrors, BadExpressionsGetTheirMessages) {
  struct {
    const char* Name;
    std::string Text, Message;
  } const cases[] = {
      {"a named parameter", ":p", "Invalid factor"},
      {"a named parameter after others", "1 + :p", "Invalid factor"},
      {"an integer beyond 64 bits", "1 + 9223372036854775808",
       "Integer literal out of range at line 1, pos 5"},
      {"a CAST size beyond 32 bits", "CAST(a AS CHAR(2147483648))",
       "Integer literal out of range at line 1, pos 16"},
      {"a reserved word as a name", "a + SELECT",
       "Syntax error at line 1 pos 5: '(', '-', ':', '?', <bracketed_binary_string_literal>, "
       "<character_string_literal>, <float_literal>, <identifier>, <integer_literal>, "
       "<quoted_name>, <quoted_temp_name>, AVG, CASE, CAST, CHARACTER_LENGTH, CHAR_LENGTH, "
       "COALESCE, COUNT, DATE, EXTRACT, FALSE, GUID, INTERVAL, LIST, MAX, MED, MIN, NULL, NULLIF, OCTET_LENGTH, "
       "POSITION, STD, SUBSTRING, SUM, SYSTEM_ROW#, TIME, TIMESTAMP, TRIM, TRUE or UNKNOWN expected"},
      {"NULL after THEN is the whole operand", "CASE x WHEN 1 THEN NULL + 1 END",
       "Syntax error at line 1 pos 25: ELSE, END or WHEN expected"},
      {"NULL in CAST is the whole operand", "CAST(NULL + 1 AS INT)",
       "Syntax error at line 1 pos 11: AS expected"},
      {"BYTEARRAY needs its length", "CAST(a AS BYTEARRAY)",
       "Syntax error at line 1 pos 20: '(' expected"},
      {"a national type takes no character set", "CAST(a AS NCHAR(2) CODEPAGE 1252)",
       "Syntax error at line 1 pos 20: ')', COLLATE or LOCALE expected"},
  };
  for (const auto& c : cases) EXPECT_EQ(DumpExpression(U16(c.Text)), c.Message) << c.Name;
}

// CAST(NULL AS <type>) for each type phrase: the values the type stores.
TEST(nxsqlParserExpressionsTypes, TypePhrasesGiveTheirValues) {
  // For character types Decimals tells fixed from varying length: CHAR(5) gives 5 and 1, CHAR
  // VARYING(5) gives 5 and 0. A character type without a length gets 1. Lengths of large objects
  // are dropped, so TEXT(100) stores 0, and FLOAT(7) keeps its 7 in Decimals. NUMERIC without
  // arguments has size 16.
  struct {
    std::string Type;
    TnxFieldType FieldType;
    int32_t Size, Decimals;
  } const cases[] = {
      {"TINYINT", nxtByte, 0, 0},
      {"BYTE", nxtByte, 0, 0},
      {"WORD", nxtWord16, 0, 0},
      {"DWORD", nxtWord32, 0, 0},
      {"SHORTINT", nxtInt8, 0, 0},
      {"SMALLINT", nxtInt16, 0, 0},
      {"INT", nxtInt32, 0, 0},
      {"INTEGER", nxtInt32, 0, 0},
      {"LARGEINT", nxtInt64, 0, 0},
      {"BIGINT", nxtInt64, 0, 0},
      {"AUTOINC(5, 2)", nxtAutoInc, 0, 0},
      {"FLOAT", nxtSingle, 0, 0},
      {"FLOAT(7)", nxtSingle, 0, 7},
      {"REAL", nxtDouble, 0, 0},
      {"DOUBLE PRECISION", nxtDouble, 0, 0},
      {"EXTENDED", nxtExtended, 0, 0},
      {"MONEY", nxtCurrency, 16, 4},
      {"NUMERIC", nxtBCD, 16, 0},
      {"DECIMAL(10, 2)", nxtBCD, 10, 2},
      {"DEC(8)", nxtBCD, 8, 0},
      {"TEXT(100)", nxtBlobMemo, 0, 0},
      {"CHARACTER LARGE OBJECT", nxtBlobMemo, 0, 0},
      {"CHAR LARGE OBJECT(9)", nxtBlobMemo, 0, 0},
      {"CLOB", nxtBlobMemo, 0, 0},
      {"SHORTSTRING", nxtShortString, 1, 0},
      {"SHORTSTRING(20)", nxtShortString, 20, 0},
      {"CHAR", nxtNullString, 1, 1},
      {"CHARACTER(5)", nxtNullString, 5, 1},
      {"CHAR VARYING(5)", nxtNullString, 5, 0},
      {"CHARACTER VARYING", nxtNullString, 1, 0},
      {"VARCHAR(30)", nxtNullString, 30, 0},
      {"NULLSTRING(3)", nxtNullString, 3, 0},
      {"SINGLECHAR", nxtChar, 1, 1},
      {"NCHAR(4)", nxtWideString, 4, 1},
      {"NATIONAL CHARACTER(4)", nxtWideString, 4, 1},
      {"NATIONAL CHAR", nxtWideString, 1, 1},
      {"NCHAR VARYING(6)", nxtWideString, 6, 0},
      {"NVARCHAR(6)", nxtWideString, 6, 0},
      {"NATIONAL CHARACTER VARYING(6)", nxtWideString, 6, 0},
      {"NATIONAL CHAR VARYING", nxtWideString, 1, 0},
      {"NTEXT", nxtBlobWideMemo, 0, 0},
      {"NATIONAL CHARACTER LARGE OBJECT", nxtBlobWideMemo, 0, 0},
      {"NCHAR LARGE OBJECT(3)", nxtBlobWideMemo, 0, 0},
      {"NCLOB", nxtBlobWideMemo, 0, 0},
      {"NSINGLECHAR", nxtWideChar, 1, 1},
      {"DATE", nxtDate, 0, 0},
      {"TIME", nxtTime, 0, 0},
      {"DATETIME", nxtDateTime, 0, 0},
      {"TIMESTAMP", nxtDateTime, 0, 0},
      {"BOOL", nxtBoolean, 0, 0},
      {"BOOLEAN", nxtBoolean, 0, 0},
      {"BLOB(10)", nxtBlob, 0, 0},
      {"BINARY LARGE OBJECT", nxtBlob, 0, 0},
      {"IMAGE", nxtBlobGraphic, 0, 0},
      {"BYTEARRAY(16)", nxtByteArray, 16, 0},
      {"RECREV", nxtRecRev, 0, 0},
      {"GUID", nxtGuid, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Type);
    auto scan = test::ScanSql(U16("CAST(NULL AS " + c.Type + ")"));
    ASSERT_TRUE(scan.Ok);
    test::TExpressionParser parser(scan.List.get());
    // Recognize has to succeed before BuildTree may run. The assertion also prints the syntax
    // error, which names the phrase the grammar refused.
    ASSERT_TRUE(parser.Recognize()) << nxSqlSyntaxErrorText(parser);
    parser.BuildTree();
    // The whole text is one CAST, so it is the first factor of the first term. The casts are
    // checked for null because another kind of factor would make the reads below invalid.
    const auto* factor = dynamic_cast<const TnxSqlFacFunc*>(parser.Expression->GetTerm(0)->GetFactor(0));
    ASSERT_NE(factor, nullptr);
    const auto* cast = dynamic_cast<const TnxSqlsfCast*>(factor->Func.get());
    ASSERT_NE(cast, nullptr);
    EXPECT_EQ(cast->TargetType, c.FieldType);
    EXPECT_EQ(cast->Size, c.Size);
    EXPECT_EQ(cast->Decimals, c.Decimals);
  }
}

// The values CAST does not keep, read through a parser of one type.
class TTypeParser : public TnxSQLParser {
public:
  using TnxSQLParser::TnxSQLParser;
  // Filled by DataTypeSpec during BuildTree; until then it has its default values.
  TnxSqlDataType Type;
  std::unique_ptr<TnxSqlBlock> Holder;

protected:
  // Act stands first because DataTypeSpec is handed Holder.get(), which is null until the action
  // has created the block. The closing tkEof refuses a text that goes on after a complete type.
  bool SqlScript() override {
    return Act([&] { Holder = std::make_unique<TnxSqlBlock>(nullptr); }) &&
           DataTypeSpec(Holder.get(), Type) && Tok(tkEof);
  }
};

// A missing AUTOINC start or step is 1, so AUTOINC(100) counts from 100 by 1. Character set and
// collation stay tokens, shown with their quotes, or as a dash when absent. LOCALE alone is enough
// to create CompareFlags, as the fourth case shows.
TEST(nxsqlParserExpressionsTypes, AutoIncCharacterSetAndLocaleAreKept) {
  struct {
    std::string Text;
    int32_t Start, Step, CodePage, Locale;
    std::string CharacterSet, Collation;
    bool Flags;
  } const cases[] = {
      {"AUTOINC", 1, 1, 0, 0, "-", "-", false},
      {"AUTOINC(100)", 100, 1, 0, 0, "-", "-", false},
      {"AUTOINC(100, 5)", 100, 5, 0, 0, "-", "-", false},
      {"CHAR(3) CHARACTER SET 'WIN1252' LOCALE 1031", 1, 1, 0, 1031, "'WIN1252'", "-", true},
      {"NVARCHAR(3) COLLATE 'en_US' USE STRING SORT", 1, 1, 0, 0, "-", "'en_US'", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    auto scan = test::ScanSql(U16(c.Text));
    ASSERT_TRUE(scan.Ok);
    TTypeParser parser(scan.List.get());
    ASSERT_TRUE(parser.Recognize()) << nxSqlSyntaxErrorText(parser);
    parser.BuildTree();
    EXPECT_EQ(parser.Type.AutoIncStart, c.Start);
    EXPECT_EQ(parser.Type.AutoIncStep, c.Step);
    EXPECT_EQ(parser.Type.CodePage, c.CodePage);
    EXPECT_EQ(parser.Type.Locale, c.Locale);
    EXPECT_EQ(test::DumpToken(parser.Type.CharacterSet), c.CharacterSet);
    EXPECT_EQ(test::DumpToken(parser.Type.Collation), c.Collation);
    EXPECT_EQ(parser.Type.CompareFlags != nullptr, c.Flags);
  }
}

}  // namespace
}  // namespace nx

namespace nx {
namespace {

// CAST keeps its '(' so that a value it cannot convert is placed there.
TEST(nxsqlParserExpressionsErrors, TheInvalidCastNamesTheParenthesis) {
  // The parenthesis after CAST is the 9th character of this text, the position the message must
  // name.
  auto scan = test::ScanSql(u"1 + CAST('maybe' AS BOOLEAN)");
  ASSERT_TRUE(scan.Ok);
  test::TExpressionParser parser(scan.List.get());
  ASSERT_TRUE(parser.Recognize());
  parser.BuildTree();
  TnxSqlContext context(nullptr, 0.0);
  Variant value;
  // Building succeeds; the text 'maybe' is converted, and refused, only when the value is asked
  // for.
  EXPECT_EQ(test::ErrorText([&] { parser.Expression->GetValue(&context, value); }),
            "Error in statement: Invalid cast at line 1, pos 9");
}

}  // namespace
}  // namespace nx

namespace nx {
namespace {

// A default value's integer: the minus belongs to the literal, so the
// 64-bit minimum is within reach.
class TSignedParser : public TnxSQLParser {
public:
  using TnxSQLParser::TnxSQLParser;
  std::unique_ptr<TnxSqlBlock> Holder;
  // Declared after Holder, the block it is built under, so it is destroyed before that block.
  std::unique_ptr<TnxSqlLiteral> Literal;

protected:
  // As in TTypeParser, the block must exist before the rule that builds under it, and tkEof
  // rejects trailing text.
  bool SqlScript() override {
    return Act([&] { Holder = std::make_unique<TnxSqlBlock>(nullptr); }) &&
           SignedIntegerLiteral(Holder.get(), Literal) && Tok(tkEof);
  }
};

// The sign is taken into account before the range check, so -9223372036854775808 is accepted while
// the same digits without the minus are one too large. For a negative number the position is that
// of the digits: -9223372036854775809 is reported at 2, not 1.
TEST(nxsqlParserExpressionsTypes, SignedIntegersReachTheMinimum) {
  struct {
    std::string Text, Result;
  } const cases[] = {
      {"-9223372036854775808", "int:-9223372036854775808"},
      {"9223372036854775807", "int:9223372036854775807"},
      {"-12", "int:-12"},
      {"-9223372036854775809", "Integer literal out of range at line 1, pos 2"},
      {"9223372036854775808", "Integer literal out of range at line 1, pos 1"},
      {"-99999999999999999999999", "Integer literal out of range at line 1, pos 2"},
  };
  for (const auto& c : cases) {
    auto scan = test::ScanSql(U16(c.Text));
    ASSERT_TRUE(scan.Ok);
    TSignedParser parser(scan.List.get());
    ASSERT_TRUE(parser.Recognize()) << c.Text;
    std::string result;
    // Each text is recognised, so a range error can only come from building. Storing its message
    // in the same string lets one comparison serve both outcomes.
    try {
      parser.BuildTree();
      result = test::DumpLiteral(parser.Literal.get());
    } catch (const Exception& e) {
      result = e.Message;
    }
    EXPECT_EQ(result, c.Result) << c.Text;
  }
}

}  // namespace
}  // namespace nx
