// ALTER TABLE, DROP TABLE and DROP INDEX through the engine: each change
// as the dictionary and every row show it afterwards, refusals that leave
// the table as it was, the grammar and the stored form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SqlStatementSupport.h"
#include "nxllWideString.h"
#include "nxsdDataDictionaryDefaultValue.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsdDataDictionaryValidation.h"
#include "nxsqlAlterTable.h"
#include "nxllUtils.h"
#include "nxsqlBlock.h"
#include "nxsqlCreateIndex.h"
#include "nxsqlDropStatements.h"
#include "nxsqlNodeStream.h"
#include "nxsqlParser.h"

namespace nx::test {
namespace {

constexpr int kAlterRows = 1000;

class nxsqlAlterTableRun : public TSqlEngineWorld {
protected:
  nxsqlAlterTableRun() {
    Ran(u"CREATE TABLE t (a INT, s VARCHAR(20), d FLOAT, k INT)");
    // Rows a = 0..999, s = 'abcdef' on even rows, d = a / 2, k = a.
    std::u16string insert = u"INSERT INTO t VALUES ";
    for (int i = 0; i < kAlterRows; ++i) {
      if (i) insert += u", ";
      const std::string row = "(" + std::to_string(i) + ", " +
                              (i % 2 ? std::string("'x'") : std::string("'abcdef'")) + ", " +
                              std::to_string(i) + ".5, " + std::to_string(i) + ")";
      insert += nxStringToWideString(row, 0);
    }
    Ran(insert);
  }
  void Ran(std::u16string_view text) {
    const TSqlRun run = RunCounted(text);
    ASSERT_EQ(run.Code, 0) << nxWideStringToString(std::u16string(text), 0) << ": "
                           << run.Message;
  }
  std::unique_ptr<TnxServerDataDict> Dictionary(const std::string& table) {
    auto dictionary = TnxServerDataDict::Create();
    if (Db->DoGetDataDictionary(table, "", *dictionary) != 0) return nullptr;
    return dictionary;
  }
  // "name:type" of each column; "no table" when there is none.
  std::vector<std::string> Columns(const std::string& table) {
    auto dictionary = Dictionary(table);
    if (!dictionary) return {"no table"};
    std::vector<std::string> columns;
    const TnxFieldsDescriptor& fields = dictionary->FieldsDescriptor();
    for (int32_t i = 0; i < fields.GetFieldCount(); ++i)
      columns.push_back(fields.Field(i).Name() + ":" +
                        std::to_string(int32_t(fields.Field(i).FieldType())));
    return columns;
  }
  std::vector<std::string> Indexes(const std::string& table) {
    std::vector<std::string> names;
    auto dictionary = Dictionary(table);
    if (!dictionary || !dictionary->IndicesDescriptor()) return names;
    const TnxMainIndicesDescriptor& indices = *dictionary->IndicesDescriptor();
    for (int32_t i = 0; i < indices.IndexCount(); ++i) names.push_back(indices.Index(i).Name());
    return names;
  }
  std::vector<std::string> AllRows(std::u16string_view columns) {
    return Query(u"SELECT " + std::u16string(columns) + u" FROM t ORDER BY a");
  }
  TnxFieldDescriptor* Field(TnxDataDictionary& dictionary, std::string_view name) {
    TnxFieldsDescriptor& fields = dictionary.FieldsDescriptor();
    const int32_t index = fields.IndexOfField(name);
    return index < 0 ? nullptr : &fields.Field(index);
  }
};

TEST_F(nxsqlAlterTableRun, ColumnChangesKeepEveryRow) {
  const std::vector<std::string> before = AllRows(u"a, s, d, k");
  ASSERT_EQ(before.size(), size_t(kAlterRows));

  Ran(u"ALTER TABLE t ADD c INT DEFAULT 7");
  EXPECT_EQ(Columns("t"), (std::vector<std::string>{"a:8", "s:24", "d:11", "k:8", "c:8"}));
  const std::vector<std::string> added = AllRows(u"a, c");
  ASSERT_EQ(added.size(), size_t(kAlterRows)) << added.front();
  for (const std::string& row : added) EXPECT_TRUE(row.ends_with("|7")) << row;
  EXPECT_EQ(AllRows(u"a, s, d, k"), before);

  Ran(u"ALTER TABLE t ALTER COLUMN s RENAME TO s2 IGNORE");
  EXPECT_EQ(AllRows(u"a, s2, d, k"), before);

  Ran(u"ALTER TABLE t ALTER k CAST AS BIGINT IGNORE");
  EXPECT_EQ(Columns("t")[3], "k:9");
  EXPECT_EQ(AllRows(u"a, s2, d, k"), before);

  Ran(u"ALTER TABLE t DROP COLUMN c");
  EXPECT_EQ(Columns("t"), (std::vector<std::string>{"a:8", "s2:24", "d:11", "k:9"}));
  EXPECT_EQ(AllRows(u"a, s2, d, k"), before);
  Ran(u"ALTER TABLE t DROP COLUMN IF EXISTS c");
}

TEST_F(nxsqlAlterTableRun, AValueTheNewLayoutCannotHoldLeavesTheTableAsItWas) {
  const std::vector<std::string> before = AllRows(u"a, s, d, k");
  const TSqlRun run = RunCounted(u"ALTER TABLE t ALTER s CAST VARCHAR(3) IGNORE");
  EXPECT_NE(run.Code, 0);
  EXPECT_EQ(Columns("t")[1], "s:24");
  auto dictionary = Dictionary("t");
  EXPECT_EQ(Field(*dictionary, "s")->fdUnits(), 20);
  EXPECT_EQ(AllRows(u"a, s, d, k"), before);
}

TEST_F(nxsqlAlterTableRun, RefusalsNameTheirFault) {
  struct TCase {
    std::u16string_view Sql;
    std::string Message;
  };
  const TCase cases[] = {
      {u"ALTER TABLE t DROP COLUMN zz", "Column \"t\".\"zz\" not found"},
      {u"ALTER TABLE nosuch DROP COLUMN a", "Unable to open table \"nosuch\""},
      {u"ALTER TABLE t ALTER zz SET DEFAULT 1", "Column zz not found in table"},
      {u"ALTER TABLE t ALTER s CAST VARCHAR(9) COLLATE 'no such' IGNORE",
       "Invalid collation name:no such"},
      {u"ALTER TABLE t ALTER s CAST VARCHAR(9) CHARACTER SET 'no such' IGNORE",
       "Invalid character set:no such"},
      {u"BEGIN ATOMIC ALTER TABLE t DROP COLUMN a; END",
       "DDL statements not allowed in ATOMIC blocks"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(nxWideStringToString(std::u16string(c.Sql), 0));
    const TSqlRun run = RunCounted(c.Sql);
    EXPECT_NE(run.Code, 0);
    EXPECT_NE(run.Message.find(c.Message), std::string::npos) << run.Message;
  }
  EXPECT_EQ(Columns("t"), (std::vector<std::string>{"a:8", "s:24", "d:11", "k:8"}));
}

TEST_F(nxsqlAlterTableRun, TheOnlyColumnCannotBeDropped) {
  Ran(u"CREATE TABLE one (x INT)");
  const TSqlRun run = RunCounted(u"ALTER TABLE one DROP x");
  EXPECT_EQ(run.Code, 10003);
  EXPECT_NE(run.Message.find("The table descriptor requires a minimum of one column definition"),
            std::string::npos)
      << run.Message;
  EXPECT_EQ(Columns("one"), std::vector<std::string>{"x:8"});
}

TEST_F(nxsqlAlterTableRun, DefaultsAndRequiredFlagsChangeInTheDictionary) {
  Ran(u"ALTER TABLE t ALTER a SET DEFAULT 5");
  auto dictionary = Dictionary("t");
  EXPECT_NE(dynamic_cast<TnxConstDefaultValueDescriptor*>(
                Field(*dictionary, "a")->DefaultValueDescriptor()),
            nullptr);
  Ran(u"ALTER TABLE t ALTER a DROP DEFAULT");
  dictionary = Dictionary("t");
  EXPECT_EQ(Field(*dictionary, "a")->DefaultValueDescriptor(), nullptr);
  Ran(u"ALTER TABLE t ALTER s SET DEFAULT EMPTY");
  dictionary = Dictionary("t");
  EXPECT_NE(dynamic_cast<TnxEmptyDefaultValueDescriptor*>(
                Field(*dictionary, "s")->DefaultValueDescriptor()),
            nullptr);
  Ran(u"ALTER TABLE t ALTER a ADD CONSTRAINT NOT NULL");
  dictionary = Dictionary("t");
  EXPECT_TRUE(Field(*dictionary, "a")->fdRequired());
  Ran(u"ALTER TABLE t ALTER a DROP CONSTRAINT NOT NULL");
  dictionary = Dictionary("t");
  EXPECT_FALSE(Field(*dictionary, "a")->fdRequired());
}

TEST_F(nxsqlAlterTableRun, ANotNullColumnHoldingNullIsRefusedUnchanged) {
  Ran(u"INSERT INTO t (a) VALUES (5000)");
  const std::vector<std::string> before = AllRows(u"a, s, d, k");
  const TSqlRun run = RunCounted(u"ALTER TABLE t ALTER k ADD CONSTRAINT NOT NULL");
  EXPECT_NE(run.Code, 0);
  auto dictionary = Dictionary("t");
  EXPECT_FALSE(Field(*dictionary, "k")->fdRequired());
  EXPECT_EQ(AllRows(u"a, s, d, k"), before);
  // A new NOT NULL column without default over rows is refused likewise.
  EXPECT_NE(RunCounted(u"ALTER TABLE t ADD n INT NOT NULL").Code, 0);
  EXPECT_EQ(Columns("t").size(), 4u);
}

TEST_F(nxsqlAlterTableRun, UniqueColumnsGetTheirIndexAndHoldTheirColumn) {
  Ran(u"ALTER TABLE t ADD c INT UNIQUE");
  EXPECT_EQ(Indexes("t").back(), "$SQL$UNIQUE$INDEX#0");
  // The index's first column is a dependant.
  const TSqlRun run = RunCounted(u"ALTER TABLE t DROP c");
  EXPECT_NE(run.Code, 0);
  EXPECT_NE(run.Message.find("The column \"c\" cannot be dropped. It is referred to from the "
                             "index \"Index: $SQL$UNIQUE$INDEX#0"),
            std::string::npos)
      << run.Message;
  const TSqlRun recast = RunCounted(u"ALTER TABLE t ALTER c CAST BIGINT RESTRICT");
  EXPECT_NE(recast.Message.find("cannot be recast"), std::string::npos) << recast.Message;
  // DROP INDEX of a unique constraint index, then the column can go.
  Ran(u"DROP INDEX t.\"$SQL$UNIQUE$INDEX#0\"");
  Ran(u"ALTER TABLE t DROP c");
  EXPECT_EQ(Columns("t").size(), 4u);
}

TEST_F(nxsqlAlterTableRun, TableConstraintsComeAndGo) {
  Ran(u"ALTER TABLE t ADD CONSTRAINT pk PRIMARY KEY (a)");
  auto dictionary = Dictionary("t");
  const TnxIndexDescriptor* primary =
      dictionary->IndicesDescriptor()->GetIndexByName("$SQL$PRIMARYKEY$INDEX#");
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(primary->ConstraintName(), "pk");
  EXPECT_TRUE(Field(*dictionary, "a")->fdRequired());

  Ran(u"ALTER TABLE t ADD CHECK (d >= 0)");
  Ran(u"ALTER TABLE t ADD CONSTRAINT k_pos CHECK (k >= 0)");
  struct TCase {
    std::u16string_view Sql;
    std::string Message;
  };
  const TCase cases[] = {
      {u"ALTER TABLE t ADD UNIQUE (a)",
       "Table t already has a unique constraint with this set of columns"},
      {u"ALTER TABLE t ADD UNIQUE (zz)",
       "Column zz referenced in table constraint not found in table t"},
      {u"ALTER TABLE t ADD CHECK (a > 1)", "$SQL$DEFAULTCHECK"},
      {u"ALTER TABLE t DROP CONSTRAINT zz", "No such constraint found:\"zz\""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(nxWideStringToString(std::u16string(c.Sql), 0));
    const TSqlRun run = RunCounted(c.Sql);
    EXPECT_NE(run.Code, 0);
    EXPECT_NE(run.Message.find(c.Message), std::string::npos) << run.Message;
  }
  Ran(u"ALTER TABLE t DROP CONSTRAINT IF EXISTS zz");
  Ran(u"ALTER TABLE t DROP CONSTRAINT k_pos");
  Ran(u"ALTER TABLE t DROP CONSTRAINT pk");
  dictionary = Dictionary("t");
  EXPECT_EQ(dictionary->IndicesDescriptor()->GetIndexByName("$SQL$PRIMARYKEY$INDEX#"), nullptr);
  const auto* validations = dynamic_cast<const TnxFieldValidationsDescriptor*>(
      dictionary->FieldsDescriptor().ValidationsDescriptor());
  ASSERT_NE(validations, nullptr);
  EXPECT_EQ(validations->IndexOfValidation("k_pos"), -1);
  EXPECT_EQ(validations->IndexOfValidation("$SQL$DEFAULTCHECK"), 0);
}

TEST_F(nxsqlAlterTableRun, APrimaryKeyOverANullLeavesNoIndex) {
  Ran(u"INSERT INTO t (a) VALUES (5000)");
  const TSqlRun run = RunCounted(u"ALTER TABLE t ADD PRIMARY KEY (k)");
  EXPECT_EQ(run.Code, 9732) << run.Message;
  auto dictionary = Dictionary("t");
  EXPECT_FALSE(Field(*dictionary, "k")->fdRequired());
  EXPECT_EQ(Indexes("t").size(), 1u);
}

TEST_F(nxsqlAlterTableRun, RenameTableAndDescriptions) {
  Ran(u"ALTER TABLE t SET DESCRIPTION 'the rows'");
  EXPECT_EQ(Dictionary("t")->FilesDescriptor().File(0).Description(), "the rows");
  Ran(u"ALTER TABLE t ALTER a SET DESCRIPTION 'key'");
  auto dictionary = Dictionary("t");
  EXPECT_EQ(Field(*dictionary, "a")->Description(), "key");
  Ran(u"ALTER TABLE t RENAME TO u IGNORE");
  EXPECT_EQ(Columns("t"), std::vector<std::string>{"no table"});
  EXPECT_EQ(Columns("u").size(), 4u);
  EXPECT_NE(RunCounted(u"ALTER TABLE u RENAME TO \"../v\" IGNORE").Code, 0);
  EXPECT_EQ(Columns("u").size(), 4u);
}

TEST_F(nxsqlAlterTableRun, DropTableAndDropIndex) {
  Ran(u"DROP TABLE IF EXISTS nosuch");
  const TSqlRun missing = RunCounted(u"DROP TABLE nosuch");
  EXPECT_NE(missing.Code, 0);
  EXPECT_NE(missing.Message.find("Can't DROP table. No such table:\"nosuch\" "),
            std::string::npos)
      << missing.Message;
  EXPECT_NE(missing.Message.find("line 1"), std::string::npos) << missing.Message;

  Ran(u"ALTER TABLE t ADD c INT UNIQUE");
  Ran(u"DROP INDEX IF EXISTS t.nosuch");
  EXPECT_NE(RunCounted(u"DROP INDEX t.nosuch").Code, 0);
  const TSqlRun implicit = RunCounted(u"DROP INDEX t.\"$SQL$FOREIGNKEY$DETAIL$INDEX#0$u\"");
  EXPECT_NE(implicit.Message.find("Can't drop implicit SQL constraint index with DROP INDEX"),
            std::string::npos)
      << implicit.Message;

  Ran(u"DROP TABLE t");
  EXPECT_EQ(Columns("t"), std::vector<std::string>{"no table"});
  // A "#" table lives as long as its statement's script.
  Ran(u"CREATE LOCAL TEMPORARY TABLE #tmp (a INT); DROP TABLE #tmp");
  EXPECT_NE(RunCounted(u"CREATE LOCAL TEMPORARY TABLE #tmp (a INT); DROP TABLE #tmp; "
                       u"DROP TABLE #tmp")
                .Code,
            0);
}

TEST_F(nxsqlAlterTableRun, AnotherSessionHoldingTheTableRefusesCleanly) {
  TnxSqlDatabaseProxy& proxy = nxGetSqlDatabaseProxy(*Db, TnxSqlEngine::kLocale, dmPersistant);
  std::unique_ptr<TnxSqlTableProxy> held(proxy.OpenTable(nullptr, "", "", true, 1, "", "t"));
  ASSERT_NE(held, nullptr);
  EXPECT_NE(RunCounted(u"ALTER TABLE t ADD c INT").Code, 0);
  EXPECT_NE(RunCounted(u"DROP TABLE t").Code, 0);
  EXPECT_EQ(Columns("t").size(), 4u);
  ASSERT_TRUE(held->First());
  held.reset();
  Ran(u"ALTER TABLE t ADD c INT");
  Ran(u"DROP TABLE t");
}

TEST_F(nxsqlAlterTableRun, CreateIndexSegmentsAndRefusals) {
  Ran(u"CREATE UNIQUE INDEX ix ON t (a DESC NULLS LAST, s)");
  auto dictionary = Dictionary("t");
  const TnxIndexDescriptor* index = dictionary->IndicesDescriptor()->GetIndexByName("ix");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->DuplicatesMode(), nxIndexUniqueUnlessNull);
  const auto& key = dynamic_cast<const TnxCompKeyDescriptor&>(index->KeyDescriptor());
  ASSERT_EQ(key.GetKeyFieldCount(), 2);
  EXPECT_FALSE(key.GetKeyField(0).Ascending());
  EXPECT_EQ(key.GetKeyField(0).NullBehaviour(), nbBottom);
  EXPECT_TRUE(key.GetKeyField(1).Ascending());
  EXPECT_EQ(key.GetKeyField(1).NullBehaviour(), nbTop);

  // Duplicates under a unique index: 9729, and no index stays.
  const TSqlRun dup = RunCounted(u"CREATE UNIQUE INDEX iy ON t (s)");
  EXPECT_EQ(dup.Code, 9729) << dup.Message;
  EXPECT_EQ(Indexes("t").size(), 2u);
  struct TCase {
    std::u16string_view Sql;
    std::string Message;
  };
  const TCase cases[] = {
      {u"CREATE INDEX iz ON t (zz)", "Column zz referenced in CREATE INDEX not found in table t"},
      {u"CREATE INDEX iz ON t (s COLLATE 'no such')", "Unknown collation:no such"},
      {u"CREATE INDEX iz ON nosuch (a)", "Unable to open table \"nosuch\""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(nxWideStringToString(std::u16string(c.Sql), 0));
    const TSqlRun run = RunCounted(c.Sql);
    EXPECT_NE(run.Code, 0);
    EXPECT_NE(run.Message.find(c.Message), std::string::npos) << run.Message;
  }
  EXPECT_EQ(Indexes("t").size(), 2u);
  Ran(u"DROP INDEX t.ix");
  EXPECT_EQ(Indexes("t").size(), 1u);
}

TEST_F(nxsqlAlterTableRun, PrimaryIndexMakesItsColumnsNotNullOrNothing) {
  Ran(u"CREATE PRIMARY INDEX px ON t (a)");
  auto dictionary = Dictionary("t");
  EXPECT_TRUE(Field(*dictionary, "a")->fdRequired());
  EXPECT_EQ(Indexes("t").back(), "px");
  const TnxMainIndicesDescriptor* indices = dictionary->IndicesDescriptor();
  EXPECT_EQ(indices->Index(indices->DefaultIndex()).Name(), "px");
  // Without its default index the table falls back on the sequential one.
  Ran(u"DROP INDEX t.px");
  dictionary = Dictionary("t");
  indices = dictionary->IndicesDescriptor();
  ASSERT_GE(indices->DefaultIndex(), 0);
  EXPECT_EQ(indices->Index(indices->DefaultIndex()).Name(), "Sequential Access Index");
  // A key column holding NULL: refused, no index, the flag unchanged.
  Ran(u"INSERT INTO t (a) VALUES (5000)");
  const TSqlRun run = RunCounted(u"CREATE PRIMARY INDEX py ON t (k)");
  EXPECT_EQ(run.Code, 9732) << run.Message;
  dictionary = Dictionary("t");
  EXPECT_FALSE(Field(*dictionary, "k")->fdRequired());
  EXPECT_EQ(dictionary->IndicesDescriptor()->GetIndexByName("py"), nullptr);
}

TEST_F(nxsqlAlterTableRun, PrivateTemporaryTablesTakeIndexesOnlyWhileEmpty) {
  // A "#" table lives as long as its statement's script.
  Ran(u"CREATE LOCAL TEMPORARY TABLE #p (a INT); CREATE INDEX i0 ON #p (a)");
  const TSqlRun run = RunCounted(
      u"CREATE LOCAL TEMPORARY TABLE #p (a INT); INSERT INTO #p VALUES (1); "
      u"CREATE INDEX i1 ON #p (a)");
  EXPECT_NE(run.Message.find("You cannot add an index to a non-empty # table. Use a ## or ### "
                             "table instead"),
            std::string::npos)
      << run.Message;
  Ran(u"CREATE TABLE ##g (a INT)");
  Ran(u"INSERT INTO ##g VALUES (1)");
  Ran(u"CREATE INDEX i1 ON ##g (a)");
}

// ------------------------------------------------------------ grammar

std::unique_ptr<TnxSqlBlock> AtParse(std::u16string_view text,
                                     std::unique_ptr<TTokenList>& tokens) {
  return nxSqlParseScript(text, tokens);
}

class nxsqlAlterTableGrammar : public ::testing::Test {
protected:
  TSqlStartupScope Startup;
};

TEST_F(nxsqlAlterTableGrammar, ActionsAndTheirValues) {
  struct TCase {
    std::u16string_view Sql;
    int32_t Action;
    std::string Facts;
  };
  const TCase cases[] = {
      {u"ALTER TABLE db.t ADD COLUMN c INT", 0, "db.t column=c"},
      {u"ALTER TABLE t ALTER c SET DEFAULT 3", 1, "t kind=1"},
      {u"ALTER TABLE t ALTER COLUMN c DROP DEFAULT", 1, "t dropdefault"},
      {u"ALTER TABLE t ALTER c DROP CONSTRAINT NOT NULL", 1, "t dropnotnull"},
      {u"ALTER TABLE t ALTER c ADD CONSTRAINT NOT NULL", 1, "t addnotnull"},
      {u"ALTER TABLE t ALTER c CAST AS BIGINT RESTRICT", 1, "t cast=9 mode=2"},
      {u"ALTER TABLE t ALTER c RENAME TO d IGNORE", 1, "t rename=d mode=1"},
      {u"ALTER TABLE t DROP COLUMN IF EXISTS c RESTRICT", 2, "t ifexists"},
      {u"ALTER TABLE t DROP c", 2, "t"},
      {u"ALTER TABLE t ADD CONSTRAINT pk PRIMARY KEY (a)", 3, "t"},
      {u"ALTER TABLE t DROP CONSTRAINT IF EXISTS k", 4, "t ifexists constraint=k"},
      {u"ALTER TABLE t ALTER c SET DESCRIPTION 'x'", 5, "t"},
      {u"ALTER TABLE t SET DESCRIPTION 'x'", 6, "t"},
      {u"ALTER TABLE t RENAME u RESTRICT", 7, "t rename=u mode=2"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(nxWideStringToString(std::u16string(c.Sql), 0));
    std::unique_ptr<TTokenList> tokens;
    std::unique_ptr<TnxSqlBlock> block;
    ASSERT_NO_THROW(block = AtParse(c.Sql, tokens));
    auto* alter = dynamic_cast<TnxSqlALTERTABLE*>(block->GetStatement(0));
    ASSERT_NE(alter, nullptr);
    EXPECT_EQ(alter->Action, c.Action);
    std::string facts = alter->DatabaseName.Get().empty() ? "" : alter->DatabaseName.Get() + ".";
    facts += alter->TableName.Get();
    if (alter->ColumnDefinition())
      facts += " column=" + alter->ColumnDefinition()->GetColumnName();
    if (alter->DefaultKind) facts += " kind=" + std::to_string(alter->DefaultKind);
    if (alter->DropDefault) facts += " dropdefault";
    if (alter->DropNotNull) facts += " dropnotnull";
    if (alter->AddNotNull) facts += " addnotnull";
    if (alter->Cast) facts += " cast=" + std::to_string(int32_t(alter->NewType));
    if (!alter->NewName.Get().empty()) facts += " rename=" + alter->NewName.Get();
    if (alter->DependencyMode) facts += " mode=" + std::to_string(alter->DependencyMode);
    if (alter->IfExists) facts += " ifexists";
    if (!alter->ConstraintName.Get().empty()) facts += " constraint=" + alter->ConstraintName.Get();
    EXPECT_EQ(facts, c.Facts);
  }
}

TEST_F(nxsqlAlterTableGrammar, IncompleteFormsAreSyntaxErrors) {
  const std::u16string_view bad[] = {
      u"ALTER TABLE t RENAME TO u",
      u"ALTER TABLE t ALTER c CAST INT",
      u"DROP INDEX i",
  };
  for (std::u16string_view sql : bad) {
    SCOPED_TRACE(nxWideStringToString(std::u16string(sql), 0));
    std::unique_ptr<TTokenList> tokens;
    EXPECT_THROW(AtParse(sql, tokens), std::exception);
  }
  std::unique_ptr<TTokenList> tokens;
  auto block = AtParse(u"DROP INDEX IF EXISTS db.t.i; DROP TABLE IF EXISTS d.t RESTRICT", tokens);
  auto* index = dynamic_cast<TnxSqlDROPINDEX*>(block->GetStatement(0));
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->DatabaseName.Get() + "." + index->TableName.Get() + "." +
                index->IndexName.Get(),
            "db.t.i");
  EXPECT_TRUE(index->IfExists);
  auto* table = dynamic_cast<TnxSqlDROPTABLE*>(block->GetStatement(1));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->DatabaseName.Get() + "." + table->TableName.Get(), "d.t");
}

std::string AtStreamOf(const TnxSqlNode& node) {
  TnxMemoryStream stream;
  TnxSqlPSMWriter writer(stream);
  writer.WriteNode(node);
  return Bytes(stream);
}

std::unique_ptr<TnxSqlNode> AtNodeOf(const std::string& bytes) {
  TnxMemoryStream stream;
  stream.Write(bytes.data(), int64_t(bytes.size()));
  stream.SetPosition(0);
  TnxSqlPSMReader reader(stream);
  return reader.ReadNode(nullptr);
}

TEST_F(nxsqlAlterTableGrammar, StoredFormsReadBackEqual) {
  const std::u16string_view statements[] = {
      u"ALTER TABLE t ALTER c CAST AS VARCHAR(10) IGNORE",
      u"ALTER TABLE t ALTER c CAST AS NVARCHAR(10) LOCALE 1033 IGNORE",
      u"ALTER TABLE db.t ADD c INT DEFAULT 4 NOT NULL",
      u"ALTER TABLE t ALTER c RENAME TO d RESTRICT",
      u"ALTER TABLE t DROP CONSTRAINT k",
      u"DROP INDEX db.t.i",
      u"CREATE UNIQUE INDEX i ON db.t (a DESC NULLS LAST, b LOCALE 1033 NO NULLS)",
      u"CREATE PRIMARY INDEX i ON t (a IGNORE CASE NULLS ONLY)",
      u"DROP TABLE IF EXISTS t",
  };
  for (std::u16string_view sql : statements) {
    SCOPED_TRACE(nxWideStringToString(std::u16string(sql), 0));
    std::unique_ptr<TTokenList> tokens;
    std::unique_ptr<TnxSqlBlock> block;
    ASSERT_NO_THROW(block = AtParse(sql, tokens));
    const TnxSqlNode& node = *block->GetStatement(0);
    const std::string bytes = AtStreamOf(node);
    auto back = AtNodeOf(bytes);
    EXPECT_TRUE(back->Equals(&node));
    EXPECT_EQ(AtStreamOf(*back), bytes);
  }
  // A CAST without compare flags stores an all-off flags node and reads
  // back as none.
  std::unique_ptr<TTokenList> tokens;
  auto block = AtParse(u"ALTER TABLE t ALTER c CAST AS INT IGNORE", tokens);
  const std::string bytes = AtStreamOf(*block->GetStatement(0));
  EXPECT_NE(bytes.find("TnxSqlCompareFlags"), std::string::npos);
  auto back = AtNodeOf(bytes);
  EXPECT_EQ(dynamic_cast<TnxSqlALTERTABLE&>(*back).CompareFlags(), nullptr);

  // An index element stores its collation resolved to the locale.
  const std::u16string collation = nxLocaleToName(1033);
  ASSERT_FALSE(collation.empty());
  block = AtParse(u"CREATE INDEX i ON t (s COLLATE '" + collation + u"')", tokens);
  auto element = AtNodeOf(AtStreamOf(
      dynamic_cast<TnxSqlCREATEINDEX&>(*block->GetStatement(0)).GetElement(0)));
  EXPECT_EQ(dynamic_cast<TnxSqlIndexElement&>(*element).LocaleNumber, 1033);
}

}  // namespace
}  // namespace nx::test
