// The filter byte code as the parser and the builder write it: its layout,
// the options, the refusals with their texts. What the byte code selects
// is tested against the engine's interpreter in the dictionary's tests.
#include "DBCommon.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ClientDataSet.h"
#include "platform/MemDataSet.h"

namespace nx {
namespace {

using TBytes = std::vector<uint8_t>;

// Reads through memcpy because the offsets in the byte code need not be aligned. The value comes
// in the machine's own byte order, and the caller must make sure that two bytes exist at the
// offset.
uint16_t Word(const TBytes& b, size_t at) {
  uint16_t v;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}
// The four-byte counterpart of Word, used for the node class and the operator, which lead each
// node that has them.
uint32_t Long(const TBytes& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

class FilterParser : public ::testing::Test {
protected:
  // The order of the definitions matters: field nodes store a field's number counted from 1, and
  // the tests expect A to be field 1. The other fields give each test a type or a name it needs,
  // such as one with a space or one that cannot be filtered.
  void SetUp() override {
    Data.FieldDefs().Add("A", ftInteger);
    Data.FieldDefs().Add("Name", ftString, 20);
    Data.FieldDefs().Add("Memo", ftMemo);
    Data.FieldDefs().Add("Full Name", ftString, 20);
    Data.FieldDefs().Add("Flag", ftBoolean);
    Data.FieldDefs().Add("Small", ftSmallint);
    Data.FieldDefs().Add("Day", ftDate);
    Data.CreateDataSet();
  }
  TBytes Parse(std::string_view text, TFilterOptions options = 0) {
    return TExprParser(Data, text, options).FilterData();
  }
  // The root compare node's words: case flag, partial length.
  std::pair<uint16_t, uint16_t> RootCompareWords(const TBytes& b) {
    // A compare node starts with its class and operator, four bytes each, so the case flag is at
    // 8, the partial length at 10 and the two operand offsets at 12 and 14. EXPECT does not stop
    // the test, so the words are returned even when the root is another node.
    EXPECT_EQ(Long(b, nxCANHeaderSize), nxCANNodeCompare);
    return {Word(b, nxCANHeaderSize + 8), Word(b, nxCANHeaderSize + 10)};
  }

  TClientDataSet Data;
};

TEST_F(FilterParser, WritesTheByteCodeLayout) {
  // The sizes add up from the parts: the header takes 10 bytes, the nodes 16 + 12 + 14 = 42, so
  // the literals begin at 52, and their 2 + 4 bytes bring the total to 58. Operand offsets count
  // from the node area: 16 is just past the compare node, and 28 is 16 plus the 12 bytes of the
  // field node.
  const TBytes expected = {
      // header: version, total, node count, node area, literal area
      1, 0, 58, 0, 3, 0, 10, 0, 52, 0,
      // compare "=": case 0, partial 0, operands at 16 and 28
      3, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 16, 0, 28, 0,
      // field 1, name at literal 0
      4, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
      // constant: 32-bit integer, 4 bytes at literal 2
      5, 0, 0, 0, 0, 0, 0, 0, 6, 0, 4, 0, 2, 0,
      // literals: "A\0" and 7
      'A', 0, 7, 0, 0, 0};
  // The three spellings must give identical bytes. For the lower-case one this means that the name
  // is written as the dataset spells it, not as the filter text does.
  EXPECT_EQ(Parse("A = 7"), expected);
  EXPECT_EQ(Parse("[A]=7"), expected);
  EXPECT_EQ(Parse(" a = 7 "), expected);  // names without regard to case
}

TEST_F(FilterParser, AnEmptyTextGivesNoByteCode) {
  EXPECT_TRUE(Parse("").empty());
  EXPECT_TRUE(Parse("   ").empty());
}

TEST_F(FilterParser, OptionsAndTheTrailingStarMarkTheComparison) {
  struct TCase {
    const char* Text;
    TFilterOptions Options;
    uint16_t CaseFlag;
    uint16_t Partial;
  };
  // The partial length is the count of characters before the star, 3 for 'abc*'. It is set for =
  // and <> but not for >, and foNoPartialCompare turns the star back into plain text.
  const TCase cases[] = {
      {"Name = 'abc'", 0, 0, 0},
      {"Name = 'abc'", foCaseInsensitive, 1, 0},
      {"Name = 'abc*'", 0, 0, 3},
      {"Name <> 'abc*'", foCaseInsensitive, 1, 3},
      {"Name = 'abc*'", foNoPartialCompare, 0, 0},
      {"Name > 'abc*'", 0, 0, 0},
      {"Name LIKE '%b%'", foCaseInsensitive, 1, 0},
  };
  for (const TCase& c : cases) {
    const TBytes b = Parse(c.Text, c.Options);
    EXPECT_EQ(RootCompareWords(b), std::make_pair(c.CaseFlag, c.Partial)) << c.Text;
  }
  // The star goes with the partial match and stays without it.
  const TBytes partial = Parse("Name = 'abc*'");
  // The constant is the second operand, so its text ends the literal area: four bytes with the
  // terminator when the star is dropped, five when it is kept.
  EXPECT_EQ(std::string(partial.end() - 4, partial.end()), std::string("abc\0", 4));
  const TBytes literal = Parse("Name = 'abc*'", foNoPartialCompare);
  EXPECT_EQ(std::string(literal.end() - 5, literal.end()), std::string("abc*\0", 5));
}

TEST_F(FilterParser, ConstantsTakeTheFieldsType) {
  struct TCase {
    const char* Text;
    uint16_t DataType;
    TBytes Value;
  };
  // The expected date bytes come from the same conversion that fills native field buffers, so the
  // constant can be compared with a stored field directly.
  const int32_t day = DateTimeToNativeDate(EncodeDate(2024, 1, 15));
  TBytes dayBytes(4);
  std::memcpy(dayBytes.data(), &day, 4);
  // The type follows the field on the other side, not the way the constant is written: '12' in
  // quotes becomes an integer against A, and the bare 12 becomes text against Name. 70000 is
  // 0x11170, hence the bytes 0x70, 0x11, 1, 0 with the lowest first.
  const TCase cases[] = {
      {"Small = 7", nxCANInt16, {7, 0}},
      {"A = 70000", nxCANInt32, {0x70, 0x11, 1, 0}},
      {"A = '12'", nxCANInt32, {12, 0, 0, 0}},
      {"Flag = TRUE", nxCANBoolean, {1, 0}},
      {"Flag = 'False'", nxCANBoolean, {0, 0}},
      {"Name = 12", nxCANZString, {'1', '2', 0}},
      {"Day = '1/15/2024'", nxCANDate, dayBytes},
      {"7 = A", nxCANInt32, {7, 0, 0, 0}},
  };
  // The date case is written as month/day/year. The format settings are shared by the process, so
  // they are set to the defaults for the loop and put back for later tests.
  const TFormatSettings saved = FormatSettings();
  FormatSettings() = DefaultFormatSettings();
  for (const TCase& c : cases) {
    const TBytes b = Parse(c.Text);
    // The header's word at 8 is the start of the literal area; the offsets held in constant nodes
    // count from there.
    const size_t literals = Word(b, 8);
    // The constant is the last literal unless it comes first.
    const bool constantFirst = c.Text[0] == '7';
    // The first operand follows the 16-byte compare node. A field in that place takes 12 bytes
    // more, which puts a constant on the right at 28.
    const size_t constNode = nxCANHeaderSize + (constantFirst ? 16 : 28);
    EXPECT_EQ(Long(b, constNode), nxCANNodeConst) << c.Text;
    EXPECT_EQ(Word(b, constNode + 8), c.DataType) << c.Text;
    // A constant node holds its type at 8, its length at 10 and its literal offset at 12.
    const size_t at = literals + Word(b, constNode + 12);
    EXPECT_EQ(TBytes(b.begin() + long(at), b.begin() + long(at + Word(b, constNode + 10))), c.Value)
        << c.Text;
  }
  FormatSettings() = saved;
}

TEST_F(FilterParser, RefusesWhatItCannotEvaluateNamingThePlace) {
  struct TCase {
    std::string Text;
    const char* Message;
  };
  // Positions count from 1 and name the start of the offending token. Where the text ends too
  // early, the position is one past its end: "A = " has four characters and reports 5. The
  // position in the nesting message is fixed text, so it has to change together with
  // nxCANMaxDepth.
  const TCase cases[] = {
      {"A + 1 = 2", "Arithmetic in filter expressions not supported at position 3"},
      {"A = Small * 2", "Arithmetic in filter expressions not supported at position 11"},
      {"A = 1 - 2", "Arithmetic in filter expressions not supported at position 7"},
      {"UPPER(Name) = 'X'", "Function 'UPPER' in filter expressions not supported at position 1"},
      {"A IN (1, 2)", "IN in filter expressions not supported at position 3"},
      {"Name LIKE 'ab%'", "LIKE supports only a pattern of the form '%text%' at position 11"},
      {"Name LIKE '%a_b%'", "LIKE supports only a pattern of the form '%text%' at position 11"},
      {"Name LIKE Name", "LIKE supports only a pattern of the form '%text%' at position 11"},
      {"Name = 'abc", "Unterminated string constant at position 8"},
      {"[Name = 'x'", "Unterminated field name at position 1"},
      {"Nope = 1", "Field 'Nope' not found at position 1"},
      {"A = 1 Name", "Filter expression incorrectly terminated at position 7"},
      {"(A = 1", "')' expected but nothing found at position 7"},
      {"A = ", "Expression expected but nothing found at position 5"},
      {"A = 1 AND", "Expression expected but nothing found at position 10"},
      {"A = AND", "Expression expected but 'AND' found at position 5"},
      {"A > NULL", "NULL only allowed with '=', '<>' and IS at position 5"},
      {"A", "Comparison expected but nothing found at position 2"},
      {"A IS 1", "Expression expected but '1' found at position 6"},
      {"A = 'x'", "Constant 'x' is not a valid value for field 'A' at position 5"},
      {"Day = 'someday'", "Constant 'someday' is not a valid value for field 'Day' at position 7"},
      {"Memo = 'x'", "Field 'Memo' cannot be used in a filter expression at position 1"},
      {"A = 1; ", "Invalid filter expression character: ';' at position 6"},
      {"Name = \"x\"", "Invalid filter expression character: '\"' at position 8"},
      {std::string(nxCANMaxDepth + 1, '(') + "A = 1" + std::string(nxCANMaxDepth + 1, ')'),
       "Filter expression nested too deeply at position 1001"},
  };
  for (const TCase& c : cases) {
    try {
      // Parse must throw. Coming back normally is reported here, and the loop goes on, so one
      // wrong case does not hide the others.
      Parse(c.Text);
      ADD_FAILURE() << c.Text << ": accepted";
    } catch (const EDatabaseError& e) {
      EXPECT_EQ(e.Message, c.Message) << c.Text;
    }
  }
}

// NOT adds a level of nodes; the deepest tree the interpreter accepts has
// its root nxCANMaxDepth levels above its leaves.
TEST_F(FilterParser, NestingStopsAtTheInterpretersDepth) {
  std::string text;
  // The comparison is itself one level above its operands, so nxCANMaxDepth - 1 NOTs put the root
  // exactly at the limit. The one added below is too many.
  for (int i = 0; i < nxCANMaxDepth - 1; ++i) text += "NOT ";
  EXPECT_NO_THROW(Parse(text + "A = 1"));
  EXPECT_THROW(Parse("NOT " + text + "A = 1"), EDatabaseError);
  // Brackets have a limit of their own: nxCANMaxDepth of them pass here, while one more is among
  // the refusals tested above.
  std::string brackets = std::string(nxCANMaxDepth, '(') + "A = 1" + std::string(nxCANMaxDepth, ')');
  EXPECT_NO_THROW(Parse(brackets));
}

TEST_F(FilterParser, TooLongForSixteenBitOffsetsIsRefused) {
  // The text alone has 70000 bytes, more than the 65535 that a 16-bit length or offset can
  // express.
  std::string text = "Name = '" + std::string(70000, 'x') + "'";
  try {
    Parse(text);
    FAIL() << "accepted";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message, SExprTooLong);
  }
}

TEST_F(FilterParser, SearchExpressionJoinsOneComparisonPerField) {
  const TField* day = Data.FindField("Day");
  const TField* name = Data.FindField("Name");
  const TField* a = Data.FindField("A");
  const Variant values =
      VarArrayOf({Variant::FromDateTime(EncodeDate(2024, 1, 15)), Variant("x"), Variant(3)});
  // Values are matched to fields by position in the two lists. The fields are deliberately given
  // in another order than the dataset's, so the field number read back below shows that the number
  // comes from the field and not from its place in the list.
  const TBytes b = BuildSearchExpression({day, name, a}, values, loCaseInsensitive | loPartialKey);
  // AND(A = 3, AND(Name = 'x', Day = ...)): the last field's comparison
  // on the left of the root; it is the partial one.
  const size_t root = nxCANHeaderSize;
  EXPECT_EQ(Long(b, root), nxCANNodeBinary);
  EXPECT_EQ(Long(b, root + 4), nxCANAnd);
  // A binary node keeps its left operand's offset at 8, counted from the node area, which starts
  // at root.
  const size_t left = root + Word(b, root + 8);
  EXPECT_EQ(Long(b, left), nxCANNodeCompare);
  EXPECT_EQ(Word(b, left + 8), 1);   // case flag
  EXPECT_EQ(Word(b, left + 10), 0);  // an integer has no partial length
  const size_t field = root + Word(b, left + 12);
  EXPECT_EQ(Word(b, field + 8), 1);  // field A
  EXPECT_EQ(Word(b, 4), 11);         // 3 comparisons of 2 operands, 2 ANDs

  // A Null value tests for blank; a single value serves one field.
  const TBytes blank = BuildSearchExpression({name}, Variant::Null(), 0);
  EXPECT_EQ(Long(blank, root), nxCANNodeUnary);
  EXPECT_EQ(Long(blank, root + 4), nxCANIsBlank);
  // Unlike in a filter text, the star is no marker here: loPartialKey alone asks for a partial
  // match, and "ab*" counts as three characters.
  const TBytes partial = BuildSearchExpression({name}, VarArrayOf({Variant("ab*")}), loPartialKey);
  EXPECT_EQ(RootCompareWords(partial), std::make_pair(uint16_t(0), uint16_t(3)));
  // Two fields need an array with two values. A plain value and an array that is too short are
  // both refused with the same error.
  EXPECT_THROW(BuildSearchExpression({name, a}, Variant("x"), 0), EVariantBadIndexError);
  EXPECT_THROW(BuildSearchExpression({name, a}, VarArrayOf({Variant("x")}), 0),
               EVariantBadIndexError);
}

// ------------------------------------------------ statement texts for providers

TEST(ProviderSql, TableNameOfAStatement) {
  struct TCase {
    const char* Sql;
    const char* Table;
  };
  // A name comes back only when the statement works on a single table; a comma list, a join or a
  // derived table gives an empty string. The FROM that counts is the outermost one, so those in
  // subqueries, comments and string constants are passed over. Quotes and brackets are taken off
  // the name, and an alias is ignored.
  const TCase cases[] = {
      {"SELECT * FROM Logbook19", "Logbook19"},
      {"select a, b from Orders o where a = 1", "Orders"},
      {"SELECT * FROM \"My Table\" AS t ORDER BY 1", "My Table"},
      {"SELECT * FROM [Other] WHERE x = 'FROM y'", "Other"},
      {"SELECT (SELECT 1 FROM Inner1) FROM Outer1", "Outer1"},
      {"SELECT * /* FROM c */ FROM T1 -- , T2\n WHERE 1=1", "T1"},
      {"SELECT * FROM A, B", ""},
      {"SELECT * FROM A a JOIN B b ON a.x = b.x", ""},
      {"SELECT * FROM A INNER JOIN B ON 1=1", ""},
      {"SELECT * FROM (SELECT 1) x", ""},
      {"SELECT 1", ""},
      {"UPDATE Orders SET a = 1", "Orders"},
      {"DELETE FROM Orders WHERE a = 1", "Orders"},
      {"INSERT INTO Orders VALUES (1)", "Orders"},
      {"CREATE TABLE x (a INT)", ""},
      {"", ""},
  };
  for (const TCase& c : cases) EXPECT_EQ(GetTableNameFromSQL(c.Sql), c.Table) << c.Sql;
}

TEST(ProviderSql, OrderByGivesAnIndexDefinition) {
  test::TMemDataSet ds;
  ds.FieldDefs().Add("ID", ftInteger, 0, true);
  ds.FieldDefs().Add("NAME", ftString, 10);
  // The dataset must have its fields, because an ORDER BY number is resolved through them: 1
  // stands for ID here.
  ds.Open();
  struct TCase {
    const char* Sql;
    const char* Fields;  // nullptr: none
    const char* Desc;
  };
  // A table prefix is dropped, and descending columns appear in both lists. In the second case
  // t.NAME DESC, 1 ASC gives the fields NAME;ID with NAME alone as descending. A number beyond the
  // two fields, or an expression, gives no definition, and an ORDER BY inside a subquery or a
  // comment does not count.
  const TCase cases[] = {
      {"SELECT * FROM T ORDER BY NAME", "NAME", ""},
      {"SELECT * FROM T ORDER BY t.NAME DESC, 1 ASC", "NAME;ID", "NAME"},
      {"SELECT * FROM T ORDER BY \"Odd Name\"", "Odd Name", ""},
      {"SELECT (SELECT 1 FROM U ORDER BY X) FROM T", nullptr, ""},
      {"SELECT * FROM T", nullptr, ""},
      {"SELECT * FROM T ORDER BY 3", nullptr, ""},
      {"SELECT * FROM T ORDER BY UPPER(NAME)", nullptr, ""},
      {"SELECT * FROM T -- ORDER BY NAME", nullptr, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Sql);
    auto def = GetIndexForOrderBy(c.Sql, ds);
    // No definition is a valid answer, so those cases end here, before def is dereferenced.
    if (!c.Fields) {
      EXPECT_EQ(def, nullptr);
      continue;
    }
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->Name, "");
    EXPECT_EQ(def->Fields, c.Fields);
    EXPECT_EQ(def->DescFields, c.Desc);
  }
}

}  // namespace
}  // namespace nx
