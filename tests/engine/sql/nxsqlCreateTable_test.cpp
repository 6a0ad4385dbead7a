// CREATE TABLE through the engine: its refusals, LIKE order, the AS forms,
// the implicit index and CHECK names a reopened folder still shows, names
// that are no plain file names, and the stored form of the nodes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "HexFixture.h"
#include "SqlStatementSupport.h"
#include "SqlTestStreamBytes.h"
#include "SqlTestTreeDump.h"
#include "nxllBdeStrings.h"
#include "nxllWideString.h"
#include "nxsdDataDictionaryDefaultValue.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsdDataDictionaryValidation.h"
#include "nxsqlBlock.h"
#include "nxsqlCreateTable.h"
#include "nxsqlNodeStream.h"
#include "nxsqlParser.h"

namespace nx::test {
namespace {

class nxsqlCreateTableRun : public TSqlEngineWorld {
protected:
  std::unique_ptr<TnxServerDataDict> Dictionary(const std::string& table,
                                                TnxServerDatabase* db = nullptr) {
    auto dictionary = TnxServerDataDict::Create();
    if ((db ? db : Db)->DoGetDataDictionary(table, "", *dictionary) != 0) return nullptr;
    return dictionary;
  }
  // "name:type[:size]" of each column.
  std::vector<std::string> Columns(const std::string& table) {
    std::vector<std::string> columns;
    auto dictionary = Dictionary(table);
    if (!dictionary) return {"no table"};
    const TnxFieldsDescriptor& fields = dictionary->FieldsDescriptor();
    for (int32_t i = 0; i < fields.GetFieldCount(); ++i)
      columns.push_back(fields.Field(i).Name() + ":" +
                        std::to_string(int32_t(fields.Field(i).FieldType())));
    return columns;
  }
  std::vector<std::string> Indexes(const std::string& table, TnxServerDatabase* db = nullptr) {
    std::vector<std::string> names;
    auto dictionary = Dictionary(table, db);
    if (!dictionary || !dictionary->IndicesDescriptor()) return names;
    const TnxMainIndicesDescriptor& indices = *dictionary->IndicesDescriptor();
    for (int32_t i = 0; i < indices.IndexCount(); ++i) names.push_back(indices.Index(i).Name());
    return names;
  }
  void ExpectRan(std::u16string_view text) {
    const TSqlRun run = RunCounted(text);
    EXPECT_EQ(run.Code, 0) << nxWideStringToString(std::u16string(text), 0) << ": "
                           << run.Message;
  }
};

TEST_F(nxsqlCreateTableRun, RefusalsNameTheirFault) {
  struct TCase {
    std::u16string_view Sql;
    std::string Message;
  };
  const TCase cases[] = {
      {u"CREATE TABLE t (a INT PRIMARY KEY, b INT, PRIMARY KEY (b))",
       "Only one primary key definition may exist per table"},
      {u"CREATE TABLE t (a INT, b INT, UNIQUE (a, b), UNIQUE (a, b))",
       "Multiple unique constraints defined for the same set of columns"},
      {u"CREATE TABLE t (a INT UNIQUE, UNIQUE (A))",
       "Multiple unique constraints defined for the same set of columns"},
      {u"CREATE TABLE t (a INT, PRIMARY KEY (a, A))",
       "Compound constraints may refer to the same column only once"},
      {u"CREATE TABLE t BLOCKSIZE 12 (a INT)", "Invalid block size specified for CREATE TABLE"},
      {u"CREATE TABLE t (a INT, UNIQUE (zz))", "Unknown constraint column:\"zz\""},
      {u"CREATE TABLE t (a VARCHAR(10) COLLATE 'no such collation')",
       "Invalid collation name:no such collation"},
      {u"CREATE TABLE t (a VARCHAR(10) CHARACTER SET 'no such set')",
       "Invalid character set:no such set"},
      {u"CREATE TABLE t (a INT, a INT)", "a"},
      {u"CREATE TABLE People (a INT)", "13060"},
      {u"CREATE LOCAL TEMPORARY TABLE x (a INT)",
       "The name of a local temporary table must start with either a # or a ## prefix"},
      {u"CREATE GLOBAL TEMPORARY TABLE ##x (a INT)",
       "The name of a global temporary table must start with a ### prefix"},
      {u"BEGIN ATOMIC CREATE TABLE t (a INT); END", "DDL statements not allowed in ATOMIC blocks"},
      {u"CREATE TABLE t (a INT REFERENCES People (B))",
       "Table \"People\" does not have a unique key, which matches the constraint column list"},
      {u"CREATE TABLE t (LIKE Missing)", "Missing"},
      {u"CREATE TABLE People2 AS (SELECT x FROM People) WITH DATA", "x"},
      {u"CREATE TABLE People AS (SELECT A FROM People) WITH DATA",
       "A table named \"People\" already exists in the target database"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(nxWideStringToString(std::u16string(c.Sql), 0));
    const TSqlRun run = RunCounted(c.Sql);
    EXPECT_NE(run.Code, 0);
    EXPECT_NE(run.Message.find(c.Message), std::string::npos) << run.Message;
  }
  // Nothing of a refused definition stays.
  EXPECT_EQ(Columns("t"), std::vector<std::string>{"no table"});
  EXPECT_EQ(Columns("People2"), std::vector<std::string>{"no table"});
}

TEST_F(nxsqlCreateTableRun, AcceptedVariantsMakeTheirTables) {
  ExpectRan(u"CREATE TABLE u1 (a INT, b INT, UNIQUE (a, b), UNIQUE (b, a))");
  EXPECT_EQ(Indexes("u1"),
            (std::vector<std::string>{"Sequential Access Index", "$SQL$UNIQUE$INDEX#0",
                                      "$SQL$UNIQUE$INDEX#1"}));
  ExpectRan(u"CREATE TABLE u2 BLOCKSIZE 64 (a INT)");
  EXPECT_EQ(Dictionary("u2")->FilesDescriptor().File(0).BlockSizeIndex(), 4);
  ExpectRan(u"CREATE LOCAL TEMPORARY TABLE #x (a INT)");
  ExpectRan(u"CREATE GLOBAL TEMPORARY TABLE ###g (a INT)");
}

TEST_F(nxsqlCreateTableRun, LikeColumnsStandWhereTheItemStood) {
  ExpectRan(u"CREATE TABLE s2 (p INT, q INT)");
  ExpectRan(u"CREATE TABLE t (x INT, LIKE People, y INT, LIKE s2)");
  // People's autoinc stays the one autoinc; the LIKE columns keep types.
  EXPECT_EQ(Columns("t"),
            (std::vector<std::string>{"x:8", "Id:10", "A:8", "B:8", "Name:24", "Note:20",
                                      "Data:19", "y:8", "p:8", "q:8"}));
}

TEST_F(nxsqlCreateTableRun, LikeColumnsKeepTheirDefaultsAndRequiredFlags) {
  ExpectRan(u"CREATE TABLE src (a INT DEFAULT 5, d TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
            u"g GUID DEFAULT NEWGUID, s VARCHAR(4) DEFAULT EMPTY, n INT NOT NULL)");
  ExpectRan(u"CREATE TABLE cp (LIKE src)");
  auto dictionary = Dictionary("cp");
  ASSERT_NE(dictionary, nullptr);
  const TnxFieldsDescriptor& fields = dictionary->FieldsDescriptor();
  ASSERT_EQ(fields.GetFieldCount(), 5);
  EXPECT_NE(dynamic_cast<TnxConstDefaultValueDescriptor*>(fields.Field(0).DefaultValueDescriptor()),
            nullptr);
  EXPECT_NE(dynamic_cast<TnxCurrentDateTimeDefaultValueDescriptor*>(
                fields.Field(1).DefaultValueDescriptor()),
            nullptr);
  EXPECT_NE(
      dynamic_cast<TnxAutoGuidDefaultValueDescriptor*>(fields.Field(2).DefaultValueDescriptor()),
      nullptr);
  EXPECT_NE(
      dynamic_cast<TnxEmptyDefaultValueDescriptor*>(fields.Field(3).DefaultValueDescriptor()),
      nullptr);
  EXPECT_TRUE(fields.Field(4).fdRequired());
  EXPECT_EQ(RunCounted(u"INSERT INTO cp (a) VALUES (1)").Code != 0, true);
  ExpectRan(u"INSERT INTO cp (n) VALUES (1)");
  EXPECT_EQ(Query(u"SELECT a, s, n FROM cp"), std::vector<std::string>{"5||1"});
}

TEST_F(nxsqlCreateTableRun, AsQueryWithAndWithoutData) {
  Fill({{1, 10, "ann"}, {2, 20, "bob"}});
  ExpectRan(u"CREATE TABLE e0 AS (SELECT A, Name FROM People) WITH NO DATA");
  EXPECT_EQ(Columns("e0"), (std::vector<std::string>{"A:8", "Name:24"}));
  EXPECT_EQ(Query(u"SELECT * FROM e0"), std::vector<std::string>{});
  ExpectRan(u"CREATE TABLE f0 (k, n) AS (SELECT A, Name FROM People WHERE A > 1) WITH DATA");
  EXPECT_EQ(Columns("f0"), (std::vector<std::string>{"k:8", "n:24"}));
  EXPECT_EQ(Query(u"SELECT k, n FROM f0"), std::vector<std::string>{"2|bob"});
}

TEST_F(nxsqlCreateTableRun, AsQueryHoldsTheQuerysRowsInItsOrder) {
  // Past one batch of inserts, with NULLs, texts equal but for case and
  // repeated rows.
  std::vector<std::tuple<int32_t, int32_t, std::string>> rows;
  for (int32_t i = 0; i < 700; ++i)
    rows.emplace_back(i % 350, (i * 7) % 40, i % 3 == 0 ? "ann" : (i % 3 == 1 ? "ANN" : "bob"));
  Fill(rows);
  ExpectRan(u"INSERT INTO People (A) VALUES (-1)");
  ExpectRan(u"INSERT INTO People (Name) VALUES ('x')");
  struct TCase {
    std::u16string_view Table;
    std::u16string_view Query;
  };
  const TCase cases[] = {
      {u"c1", u"SELECT A, B, Name FROM People"},
      {u"c2", u"SELECT Name, A FROM People WHERE B > 20 OR B IS NULL"},
      {u"c3", u"SELECT A * 2 AS d, UPPER(Name) AS u, B + A AS s, 'k' AS k FROM People"},
      {u"c4", u"SELECT p.A, q.Name FROM People p, People q WHERE p.A = q.B AND q.A < 30"},
      {u"c5", u"SELECT A, Name FROM People WHERE A IN (SELECT B FROM People WHERE B < 5)"},
      {u"c6", u"SELECT A, Name FROM People WHERE 1 = 0"},
      {u"#c7", u"SELECT B, Name FROM People WHERE A < 100"},
      // An auto-increment column: copied from a filled result instead.
      {u"c8", u"SELECT Id, A FROM People"},
      // Ordered and distinct: from a filled result too.
      {u"c9", u"SELECT DISTINCT Name, B FROM People ORDER BY B, Name"},
  };
  for (const TCase& c : cases) {
    const std::u16string table(c.Table);
    SCOPED_TRACE(nxWideStringToString(table, 0));
    const std::vector<std::string> expected = Query(c.Query);
    ASSERT_FALSE(!expected.empty() && expected[0].starts_with("error")) << expected[0];
    const std::u16string create =
        u"CREATE TABLE " + table + u" AS (" + std::u16string(c.Query) + u") WITH DATA";
    // A local temporary table lives as long as the statement's script.
    if (table[0] == u'#') {
      EXPECT_EQ(Query(create + u"; SELECT * FROM " + table), expected);
      continue;
    }
    ExpectRan(create);
    EXPECT_EQ(Query(u"SELECT * FROM " + table), expected);
  }
  // Named columns, and the statement run again on more rows.
  TnxAbstractStatement* statement =
      Prepared(u"CREATE TABLE n1 (x, y) AS (SELECT B, Name FROM People WHERE A >= 340) WITH DATA");
  ASSERT_NE(statement, nullptr);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    if (run == 1) {
      ExpectRan(u"DROP TABLE n1");
      Fill({{345, 1, "new"}});
    }
    EXPECT_EQ(Execute(statement), 0);
    EXPECT_EQ(Query(u"SELECT * FROM n1"),
              Query(u"SELECT B AS x, Name AS y FROM People WHERE A >= 340"));
  }
  nxFreeServerObject(statement);
  EXPECT_EQ(Columns("n1"), (std::vector<std::string>{"x:8", "y:24"}));
}

TEST_F(nxsqlCreateTableRun, AsQueryThatFailsLeavesNoTable) {
  // The failure comes on the 300th row, past the first batch of inserts.
  std::vector<std::tuple<int32_t, int32_t, std::string>> rows;
  for (int32_t i = 0; i < 400; ++i) rows.emplace_back(i, i, i == 299 ? "x1" : std::to_string(i));
  Fill(rows);
  const std::u16string query = u"SELECT A, CAST(Name AS INTEGER) AS n FROM People";
  const std::vector<std::string> failed = Query(query);
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_TRUE(failed[0].starts_with("error: ")) << failed[0];
  const std::string message = failed[0].substr(7);
  {
    const std::u16string_view table = u"f1";
    const std::u16string create =
        u"CREATE TABLE " + std::u16string(table) + u" AS (" + query + u") WITH DATA";
    SCOPED_TRACE(nxWideStringToString(create, 0));
    const TSqlRun run = RunCounted(create);
    EXPECT_NE(run.Code, 0);
    EXPECT_NE(run.Message.find(message), std::string::npos) << run.Message;
    EXPECT_EQ(Query(u"SELECT * FROM " + std::u16string(table)).at(0).find("error: "), 0u);
    // The name is free again.
    ExpectRan(u"CREATE TABLE " + std::u16string(table) + u" AS (SELECT A FROM People) WITH DATA");
    EXPECT_EQ(Query(u"SELECT COUNT(*) FROM " + std::u16string(table)),
              std::vector<std::string>{"400"});
  }
  EXPECT_EQ(Columns("f1"), std::vector<std::string>{"A:8"});
  // A refused name is told only after the query ran, as ever: the query's
  // failure comes first.
  const TSqlRun both = RunCounted(u"CREATE TABLE \"..\\f3\" AS (" + query + u") WITH DATA");
  EXPECT_NE(both.Code, 0);
  EXPECT_NE(both.Message.find(message), std::string::npos) << both.Message;
  const TSqlRun name = RunCounted(u"CREATE TABLE \"..\\f3\" AS (SELECT A FROM People) WITH DATA");
  EXPECT_EQ(name.Code, DBIERR_INVALIDTABLENAME) << name.Message;
}

TEST_F(nxsqlCreateTableRun, ImplicitNamesSurviveAReopenedFolder) {
  ExpectRan(u"CREATE TABLE k (a INT PRIMARY KEY, b INT CHECK (b > 0), c INT, UNIQUE (c))");
  World.Engine->ChangeState(nxssInactive);
  World.Engine->ChangeState(nxssStarted);
  TnxServerDatabase* db = World.Database();
  EXPECT_EQ(Indexes("k", db),
            (std::vector<std::string>{"Sequential Access Index", "$SQL$PRIMARYKEY$INDEX#0",
                                      "$SQL$UNIQUE$INDEX#0"}));
  auto dictionary = Dictionary("k", db);
  ASSERT_NE(dictionary, nullptr);
  auto* validations = dynamic_cast<TnxFieldValidationsDescriptor*>(
      dictionary->FieldsDescriptor().ValidationsDescriptor());
  ASSERT_NE(validations, nullptr);
  ASSERT_EQ(validations->ValidationCount(), 1);
  EXPECT_EQ(validations->Validation(0).Name(), "$SQL$DEFAULTCHECK0");
  EXPECT_TRUE(dictionary->FieldsDescriptor().Field(0).fdRequired());
}

TEST_F(nxsqlCreateTableRun, PathNamesAreRefusedAndNothingLeavesTheFolder) {
  const std::u16string_view refused[] = {
      u"CREATE TABLE \"..\\nxEscape1\" (a INT)", u"CREATE TABLE \"..:nxEscape2\" (a INT)",
      u"CREATE TABLE \"../nxEscape1\" (a INT)", u"CREATE TABLE \"a/nxEscape2\" (a INT)",
      u"CREATE TABLE db.t (a INT)", u"CREATE TABLE t (LIKE db.People)",
      u"CREATE TABLE \"../nxEscape3\" AS (SELECT A FROM People) WITH DATA"};
  // The engine's own tables are made by the first statement.
  ExpectRan(u"SELECT * FROM People");
  const auto countFiles = [](const std::filesystem::path& folder) {
    return std::distance(std::filesystem::directory_iterator(folder),
                         std::filesystem::directory_iterator());
  };
  const std::filesystem::path folder(World.Temp.Path);
  const auto before = countFiles(folder);
  for (std::u16string_view sql : refused) {
    SCOPED_TRACE(nxWideStringToString(std::u16string(sql), 0));
    const TSqlRun run = RunCounted(sql);
    EXPECT_NE(run.Code, 0);
  }
  // A name the text can carry but that is no plain file name gets the
  // invalid-name code; a slash does not even scan.
  for (std::u16string_view sql : {refused[0], refused[1]}) {
    const TSqlRun run = RunCounted(sql);
    EXPECT_EQ(run.Code, DBIERR_INVALIDTABLENAME) << run.Message;
  }
  EXPECT_EQ(countFiles(folder), before);
  for (const auto& entry : std::filesystem::directory_iterator(folder.parent_path()))
    EXPECT_EQ(entry.path().filename().string().find("nxEscape"), std::string::npos);
}

TEST_F(nxsqlCreateTableRun, ThePassPhraseIsInNoTextLogOrMessage) {
  for (std::u16string_view sql :
       {u"#L+ CREATE TABLE enc ENCRYPTION 'no such engine' ENCRYPT WITH 'sekrit' (a INT)",
        u"#L+ CREATE TABLE enc2 ENCRYPT WITH 'sekrit' (a INT)",
        u"#L+ CREATE TABLE People ENCRYPTION 'x' ENCRYPT WITH 'sekrit' (a INT)"}) {
    SCOPED_TRACE(nxWideStringToString(std::u16string(sql), 0));
    const TSqlRun run = RunCounted(sql);
    EXPECT_EQ(run.Message.find("sekrit"), std::string::npos) << run.Message;
    EXPECT_EQ(Bytes(Reply).find("sekrit"), std::string::npos);
    EXPECT_EQ(Bytes(Messages).find("sekrit"), std::string::npos);
  }
  std::unique_ptr<TTokenList> tokens;
  auto block = nxSqlParseScript(
      u"CREATE TABLE enc ENCRYPTION 'e' ENCRYPT WITH 'sekrit' (a INT)", tokens);
  const std::u16string text = block->GetStatement(0)->GetSqlText();
  EXPECT_EQ(text.find(u"sekrit"), std::u16string::npos);
}

// --------------------------------------------------------- grammar

struct TElementCase {
  std::u16string_view Column;  // the column definition
  TnxFieldType Type;
  int32_t Size, Decimals, DefaultKind;
  std::string Extra;  // flags and names, see ElementFacts
};

std::unique_ptr<TnxSqlBlock> ParseDdl(std::u16string_view text,
                                      std::unique_ptr<TTokenList>& tokens) {
  return nxSqlParseScript(text, tokens);
}

TnxSqlCREATETABLE& CreateOf(TnxSqlBlock& block) {
  return dynamic_cast<TnxSqlCREATETABLE&>(*block.GetStatement(0));
}

std::string ElementFacts(const TnxSqlTableElement& e) {
  std::string facts;
  if (e.NotNull) facts += " notnull";
  if (e.PrimaryKey) facts += " pk=" + e.PrimaryKeyName.Get();
  if (e.Unique) facts += " unique=" + e.UniqueName.Get();
  if (e.CheckCondition()) facts += " check=" + e.CheckName.Get();
  if (e.FieldType == nxtAutoInc)
    facts += " autoinc=" + std::to_string(e.AutoIncStart) + "," + std::to_string(e.AutoIncStep);
  if (!e.Collation.Get().empty()) facts += " collate=" + e.Collation.Get();
  if (e.LocaleNumber) facts += " locale=" + std::to_string(e.LocaleNumber);
  if (!e.CharacterSet.Get().empty()) facts += " set=" + e.CharacterSet.Get();
  if (e.CodePageNumber) facts += " codepage=" + std::to_string(e.CodePageNumber);
  if (e.CompareFlags()) facts += " flags";
  if (!e.Description.Get().empty()) facts += " desc";
  return facts;
}

TEST(nxsqlCreateTableGrammar, ColumnDefinitionsGiveTypeSizeDefaultsAndFlags) {
  const TElementCase cases[] = {
      {u"c TINYINT", nxtByte, 0, 0, 0, ""},
      {u"c BYTE", nxtByte, 0, 0, 0, ""},
      {u"c WORD", nxtWord16, 0, 0, 0, ""},
      {u"c DWORD", nxtWord32, 0, 0, 0, ""},
      {u"c SHORTINT", nxtInt8, 0, 0, 0, ""},
      {u"c SMALLINT", nxtInt16, 0, 0, 0, ""},
      {u"c INTEGER", nxtInt32, 0, 0, 0, ""},
      {u"c BIGINT", nxtInt64, 0, 0, 0, ""},
      {u"c AUTOINC", nxtAutoInc, 0, 0, 0, " autoinc=1,1"},
      {u"c AUTOINC(100, 5)", nxtAutoInc, 0, 0, 0, " autoinc=100,5"},
      {u"c FLOAT", nxtSingle, 0, 0, 0, ""},
      {u"c FLOAT(7)", nxtSingle, 0, 7, 0, ""},
      {u"c DOUBLE PRECISION", nxtDouble, 0, 0, 0, ""},
      {u"c EXTENDED", nxtExtended, 0, 0, 0, ""},
      {u"c MONEY", nxtCurrency, 16, 4, 0, ""},
      {u"c NUMERIC", nxtBCD, 16, 0, 0, ""},
      {u"c DECIMAL(10, 3)", nxtBCD, 10, 3, 0, ""},
      {u"c TEXT(100)", nxtBlobMemo, 0, 0, 0, ""},
      {u"c CHAR LARGE OBJECT", nxtBlobMemo, 0, 0, 0, ""},
      {u"c SHORTSTRING", nxtShortString, 1, 0, 0, ""},
      {u"c CHAR", nxtNullString, 1, 1, 0, ""},
      {u"c CHAR(10)", nxtNullString, 10, 1, 0, ""},
      {u"c VARCHAR", nxtNullString, 1, 0, 0, ""},
      {u"c CHARACTER VARYING(20) CHARACTER SET 'x'", nxtNullString, 20, 0, 0, " set=x"},
      {u"c VARCHAR(5) CODEPAGE 1252", nxtNullString, 5, 0, 0, " codepage=1252"},
      {u"c SINGLECHAR", nxtChar, 1, 1, 0, ""},
      {u"c NCHAR(10)", nxtWideString, 10, 1, 0, ""},
      {u"c NATIONAL CHAR VARYING(8)", nxtWideString, 8, 0, 0, ""},
      {u"c NCHAR LARGE OBJECT", nxtBlobWideMemo, 0, 0, 0, ""},
      {u"c NATIONAL CHARACTER LARGE OBJECT", nxtBlobWideMemo, 0, 0, 0, ""},
      {u"c NSINGLECHAR", nxtWideChar, 1, 1, 0, ""},
      {u"c DATE DEFAULT CURRENT_DATE", nxtDate, 0, 0, 3, ""},
      {u"c TIME DEFAULT LOCALTIME", nxtTime, 0, 0, 4, ""},
      {u"c TIMESTAMP DEFAULT CURRENT_TIMESTAMP", nxtDateTime, 0, 0, 5, ""},
      {u"c BOOLEAN DEFAULT TRUE", nxtBoolean, 0, 0, 1, ""},
      {u"c BLOB(9)", nxtBlob, 0, 0, 0, ""},
      {u"c IMAGE", nxtBlobGraphic, 0, 0, 0, ""},
      {u"c BYTEARRAY(16)", nxtByteArray, 16, 0, 0, ""},
      {u"c RECREV", nxtRecRev, 0, 0, 0, ""},
      {u"c GUID DEFAULT NEWGUID", nxtGuid, 0, 0, 6, ""},
      {u"c VARCHAR(9) DEFAULT EMPTY", nxtNullString, 9, 0, 2, ""},
      {u"c VARCHAR(9) DEFAULT SESSION_USER", nxtNullString, 9, 0, 7, ""},
      {u"c INT DEFAULT -5 NOT NULL", nxtInt32, 0, 0, 1, " notnull"},
      {u"c INT DEFAULT NULL", nxtInt32, 0, 0, 0, ""},
      {u"c INT CONSTRAINT k PRIMARY KEY", nxtInt32, 0, 0, 0, " notnull pk=k"},
      {u"c INT CONSTRAINT u UNIQUE CHECK (c > 1) CONSTRAINT v CHECK (c < 9)", nxtInt32, 0, 0,
       0, " unique=u check=v"},
      {u"c VARCHAR(3) COLLATE 'de' IGNORE WIDTH", nxtNullString, 3, 0, 0,
       " collate=de flags"},
      {u"c NVARCHAR(3) LOCALE 1033", nxtWideString, 3, 0, 0, " locale=1033 flags"},
      {u"c INT DESCRIPTION 'the c'", nxtInt32, 0, 0, 0, " desc"},
  };
  for (const TElementCase& c : cases) {
    const std::u16string sql = u"CREATE TABLE t (" + std::u16string(c.Column) + u")";
    SCOPED_TRACE(nxWideStringToString(sql, 0));
    std::unique_ptr<TTokenList> tokens;
    std::unique_ptr<TnxSqlBlock> block;
    ASSERT_NO_THROW(block = ParseDdl(sql, tokens));
    TnxSqlCREATETABLE& create = CreateOf(*block);
    ASSERT_EQ(create.ColumnCount(), 1);
    const TnxSqlTableElement& e = create.GetColumn(0);
    EXPECT_EQ(e.GetColumnName(), "c");
    EXPECT_EQ(e.FieldType, c.Type);
    EXPECT_EQ(e.Size, c.Size);
    EXPECT_EQ(e.Decimals, c.Decimals);
    EXPECT_EQ(e.DefaultKind, c.DefaultKind);
    EXPECT_EQ(e.DefaultKind == 1, e.DefaultLiteral() != nullptr);
    EXPECT_EQ(ElementFacts(e), c.Extra);
  }
}

TEST(nxsqlCreateTableGrammar, TableOptionsElementsAndForms) {
  std::unique_ptr<TTokenList> tokens;
  auto block = ParseDdl(
      u"CREATE TABLE t BLOCK SIZE 8 (a INT, b VARCHAR(20) NOT NULL, PRIMARY KEY (a))", tokens);
  TnxSqlCREATETABLE& t = CreateOf(*block);
  EXPECT_EQ(t.BlockSize, 8);
  EXPECT_EQ(t.InitialSize, 4);
  EXPECT_EQ(t.GrowSize, 1);
  EXPECT_EQ(t.ColumnCount(), 2);
  ASSERT_EQ(t.ConstraintCount(), 1);
  EXPECT_TRUE(t.GetConstraint(0).PrimaryKey);

  block = ParseDdl(u"CREATE TABLE t2 (LIKE t1, extra INT, LIKE db.t3)", tokens);
  TnxSqlCREATETABLE& t2 = CreateOf(*block);
  ASSERT_EQ(t2.LikeCount(), 2);
  EXPECT_EQ(t2.GetLike(0).Position, 0);
  EXPECT_EQ(t2.GetLike(1).Position, 1);
  EXPECT_EQ(t2.GetLike(1).DatabaseName.Get(), "db");

  block = ParseDdl(
      u"CREATE TABLE t3 (x, y) AS (SELECT a, b FROM s) WITH NO DATA", tokens);
  TnxSqlCREATETABLE& t3 = CreateOf(*block);
  EXPECT_TRUE(t3.WithNoData);
  ASSERT_NE(t3.Query(), nullptr);
  ASSERT_NE(t3.AsColumnNames(), nullptr);
  EXPECT_EQ(t3.AsColumnNames()->GetCount(), 2);

  block = ParseDdl(u"CREATE TABLE ##x (a INT); CREATE LOCAL TEMPORARY TABLE #y (a INT)", tokens);
  EXPECT_EQ(block->StatementCount(), 2);
  EXPECT_THROW(ParseDdl(u"CREATE TABLE t (a INT) BLOCKSIZE 8", tokens), std::exception);
}

TEST(nxsqlCreateTableGrammar, SqlTextShowsEveryDefaultKindAndCopiesAreEqual) {
  struct TCase {
    std::u16string_view Sql, Text;
  };
  const TCase cases[] = {
      {u"CREATE TABLE t (c INT)", u"CREATE TABLE t ( c INT DEFAULT NULL ) "},
      {u"CREATE TABLE t (c VARCHAR(4) DEFAULT EMPTY)",
       u"CREATE TABLE t ( c NULLSTRING(4) DEFAULT EMPTY) "},
      {u"CREATE TABLE t (c DATE DEFAULT CURRENT_DATE NOT NULL)",
       u"CREATE TABLE t ( c DATE DEFAULT CURRENT_DATE NOT NULL) "},
      {u"CREATE TABLE t (c TIME DEFAULT LOCALTIME)", u"CREATE TABLE t ( c TIME DEFAULT CURRENT_TIME) "},
      {u"CREATE TABLE t (c TIMESTAMP DEFAULT LOCALTIMESTAMP)",
       u"CREATE TABLE t ( c DATETIME DEFAULT CURRENT_TIMESTAMP) "},
      {u"CREATE TABLE t (c GUID DEFAULT NEWGUID)", u"CREATE TABLE t ( c GUID DEFAULT NEWGUID) "},
      {u"CREATE TABLE t (c VARCHAR(9) DEFAULT USER)",
       u"CREATE TABLE t ( c NULLSTRING(9) DEFAULT CURRENT_USER) "},
      {u"CREATE TABLE t BLOCKSIZE 8 (c AUTOINC(3, 2) PRIMARY KEY, UNIQUE (c))",
       u"CREATE TABLE t BLOCKSIZE: 8 K ( c AUTOINC(3, 2) DEFAULT NULL  NOT NULL PRIMARY KEY) "
       u"UNIQUE ( c) "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(nxWideStringToString(std::u16string(c.Sql), 0));
    std::unique_ptr<TTokenList> tokens;
    auto block = ParseDdl(c.Sql, tokens);
    TnxSqlNode& create = *block->GetStatement(0);
    EXPECT_EQ(nxWideStringToString(create.GetSqlText(), 0),
              nxWideStringToString(std::u16string(c.Text), 0));
    auto copy = create.Clone(nullptr);
    EXPECT_TRUE(copy->Equals(&create));
    EXPECT_EQ(copy->GetSqlText().substr(13), create.GetSqlText().substr(13));
  }
}

// ---------------------------------------------------- stored form

class nxsqlCreateTableStream : public ::testing::Test {
protected:
  TSqlStartupScope Startup;
};

TEST_F(nxsqlCreateTableStream, GoldenBytesOfAnElementALikeItemAndAConstraint) {
  std::unique_ptr<TTokenList> tokens;
  auto block = ParseDdl(
      u"CREATE TABLE t (c AUTOINC(100, 5) DEFAULT 7 NOT NULL CONSTRAINT k PRIMARY KEY "
      u"DESCRIPTION 'd', LIKE db.s, CONSTRAINT u UNIQUE (c))",
      tokens);
  TnxSqlCREATETABLE& create = CreateOf(*block);

  TSqlStreamBytes element;
  element.Node("TnxSqlTableElement")
      .Column("c")
      .Bool(false)  // no CHECK
      .Bool(false)  // no compare flags
      .Int(nxtAutoInc).Int(0).Int(0).Int(1);  // type, size, decimals, default kind
  // The literal node as its own class writes it.
  std::string expected = element.Get() + SqlStreamOf(*create.GetColumn(0).DefaultLiteral());
  TSqlStreamBytes tail;
  tail.Wide(u"d")
      .Bool(true)            // NOT NULL
      .Int(0).Str("")        // locale, collation
      .Int(0).Str("")        // code page, character set
      .Bool(true).Bool(false).Bool(false)  // PRIMARY KEY, UNIQUE, REFERENCES
      .Str("").Bool(false)   // referenced table and column
      .Int(1).Int(1)         // ON UPDATE, ON DELETE
      .Str("k").Str("").Str("").Str("")
      .Int(100).Int(5);      // AUTOINC start and step, last
  expected += tail.Get();
  EXPECT_EQ(SqlStreamOf(create.GetColumn(0)), expected);

  TSqlStreamBytes like;
  like.Node("TnxSqlCloneName").Str("db").Str("s").Int(1);
  EXPECT_EQ(SqlStreamOf(create.GetLike(0)), like.Get());

  TSqlStreamBytes constraint;
  constraint.Node("TnxSqlTableConstraint", 2)
      .Bool(false)  // no CHECK
      .Str("u")
      .Int(1).Column("c")
      .Bool(false).Bool(true)  // PRIMARY KEY, UNIQUE
      .Str("")                 // referenced table
      .Int(0)                  // referenced columns
      .Int(1).Int(1);          // ON DELETE, ON UPDATE
  EXPECT_EQ(SqlStreamOf(create.GetConstraint(0)), constraint.Get());

  // A version-1 constraint has no tail and reads with RESTRICT actions.
  TSqlStreamBytes v1;
  v1.Node("TnxSqlTableConstraint", 1).Bool(false).Str("p").Int(1).Column("c").Bool(true)
      .Bool(false).Str("");
  auto read = SqlNodeOf(v1.Get());
  auto& old = dynamic_cast<TnxSqlTableConstraint&>(*read);
  EXPECT_TRUE(old.PrimaryKey);
  EXPECT_EQ(old.ConstraintName.Get(), "p");
  EXPECT_EQ(old.OnDelete, 1);
  EXPECT_EQ(old.ReferencedColumnCount(), 0);

  // The statement: no database name; the lists last.
  TSqlStreamBytes head;
  head.Node("TnxSqlCREATETABLE")
      .Str("t").Int(4).Int(1).Int(4)  // name, block, grow, initial size
      .Wide(u"")
      .Str("").Str("").Str("").Str("")  // storage, encryption, pass phrase, character set
      .Int(0).Str("").Int(0)            // code page, collation, locale
      .Bool(false).Bool(false)          // query, AS names
      .Bool(false)                      // WITH NO DATA
      .Int(1);
  const std::string whole = SqlStreamOf(create);
  ASSERT_GE(whole.size(), head.Get().size());
  EXPECT_EQ(whole.substr(0, head.Get().size()), head.Get());
  EXPECT_EQ(whole.substr(head.Get().size()),
            SqlStreamOf(create.GetColumn(0)) + TSqlStreamBytes().Int(1).Get() +
                SqlStreamOf(create.GetConstraint(0)) + TSqlStreamBytes().Int(1).Get() +
                SqlStreamOf(create.GetLike(0)));

  // The fixture that also seeds the stream fuzz target holds these bytes.
  const std::vector<uint8_t> fixture = nxtest::ReadHexFixture(
      nxtest::FixturePath("sql/streams", "create_table_like_constraints.hex"));
  EXPECT_EQ(whole, std::string(fixture.begin(), fixture.end()));

  // Back from the bytes, equal, and the same bytes again.
  auto back = SqlNodeOf(whole);
  EXPECT_TRUE(back->Equals(&create));
  EXPECT_EQ(SqlStreamOf(*back), whole);
}

TEST_F(nxsqlCreateTableStream, DamagedStreamsFailWithTheStreamCode) {
  std::unique_ptr<TTokenList> tokens;
  auto block = ParseDdl(
      u"CREATE TABLE t DESCRIPTION 'x' (c INT DEFAULT 1 CHECK (c > 0), LIKE s, UNIQUE (c))",
      tokens);
  const std::string bytes = SqlStreamOf(CreateOf(*block));
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    try {
      SqlNodeOf(bytes.substr(0, cut));
      ADD_FAILURE() << "cut at " << cut;
    } catch (const EnxBaseException& e) {
      EXPECT_EQ(e.ErrorCode(), nxeIncompatibleStream) << cut;
    } catch (const std::exception& e) {
      ADD_FAILURE() << cut << ": " << e.what();
    }
  }
  // A column count beyond the bytes, and a field type out of range.
  TSqlStreamBytes count;
  count.Node("TnxSqlCREATETABLE").Str("t").Int(4).Int(1).Int(4).Wide(u"").Str("").Str("")
      .Str("").Str("").Int(0).Str("").Int(0).Bool(false).Bool(false).Bool(false)
      .Int(1 << 30);
  EXPECT_THROW(SqlNodeOf(count.Get()), EnxBaseException);
  TSqlStreamBytes type;
  type.Node("TnxSqlTableElement").Column("c").Bool(false).Bool(false).Int(200).Int(0).Int(0)
      .Int(0);
  EXPECT_THROW(SqlNodeOf(type.Get()), EnxBaseException);
}

}  // namespace
}  // namespace nx::test
