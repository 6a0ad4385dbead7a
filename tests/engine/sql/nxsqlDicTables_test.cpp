/*
 * Checks the SQL engine's system tables, whose names start with #, through text helpers, through
 * queries and through table proxies opened directly. DicTablesSql supplies the proxy and prints a
 * row as text joined by bars. DicTablesRestriction adds tables with known indexes, so that the
 * rows a condition answers can be set against the rows the scan really read. DicTablesArguments
 * writes routine code straight into the PSM dictionary, which lets it store forms that CREATE
 * would not. Many literals rest on the fixture starting with the one empty table People, so a
 * change there shows up in many tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "SqlStatementSupport.h"
#include "SqlTestStreamBytes.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlDicTables.h"
#include "nxsqlFieldProxy.h"
#include "IcuCodePages.h"
#include "nxsqlPSMDictionary.h"
#include "nxsqlPSMRoutines.h"
#include "nxsqlParser.h"
#include "nxsdDataDictionaryRefInt.h"
#include "nxsdNativeVariantConverter.h"
#include "nxsqlPSMDictionary.h"
#include "nxsqlRowBuilderJoins.h"

namespace nx::test {
namespace {

// The mantissa has one digit before the point and loses its trailing zeros, and then the point
// itself when nothing follows: 150 gives 1.5E2, 100 gives 1E2. The exponent has neither a plus
// sign nor leading zeros. 1/3 shows that the number of digits is limited.
TEST(DicTablesText, FloatTextDropsRedundantExponentParts) {
  const struct {
    double Value;
    const char* Text;
  } cases[] = {{150, "1.5E2"},         {100, "1E2"},    {2.5, "2.5E0"},
               {0, "0E0"},             {0.001, "1E-3"}, {-12345.5, "-1.23455E4"},
               {1.0 / 3, "3.33333333333333E-1"}, {1e300, "1E300"}};
  for (const auto& c : cases) EXPECT_EQ(nxSqlDicFloatText(c.Value), c.Text) << c.Value;
}

// For the two string types decimals above zero mark a fixed width, so the same field type gives
// CHARACTER VARYING at 0 and CHARACTER at 1. SHORTSTRING has no such pair, and a type without an
// SQL name gives empty text.
TEST(DicTablesText, SqlTypeNameUsesVaryingFormOnlyForStringsWithoutDecimals) {
  const struct {
    TnxFieldType Type;
    int32_t Decimals;
    const char* Name;
  } cases[] = {{nxtNullString, 0, "CHARACTER VARYING"},
               {nxtNullString, 1, "CHARACTER"},
               {nxtWideString, 0, "NATIONAL CHARACTER VARYING"},
               {nxtWideString, 2, "NATIONAL CHARACTER"},
               {nxtShortString, 0, "SHORTSTRING"},
               {nxtInt32, 0, "INTEGER"},
               {nxtDouble, 0, "DOUBLE PRECISION"},
               {nxtBlobWideMemo, 0, "NATIONAL CHARACTER LARGE OBJECT"},
               {nxtInterval, 0, ""}};
  for (const auto& c : cases) EXPECT_EQ(nxSqlDicSqlTypeName(c.Type, c.Decimals), c.Name);
}

// Base of the fixtures below: it reaches system tables both by query and by proxy. A proxy opened
// directly shows cursor behaviour, such as the row after the end, that a query result hides.
class DicTablesSql : public TSqlEngineWorld {
protected:
  // The persistent dictionary mode is what lets stored routines show up in the listings. Tests
  // that want the opposite build their own proxy over the same Db with dmDisabled.
  TnxSqlDatabaseProxy& Proxy() {
    return nxGetSqlDatabaseProxy(*Db, TnxSqlEngine::kLocale, dmPersistant);
  }
  // The raw pointer becomes the caller's to free. A name that is no system table gives null and no
  // exception, so callers that need the table assert on the pointer first.
  std::unique_ptr<TnxSqlTableProxy> OpenSystem(std::string_view name) {
    return std::unique_ptr<TnxSqlTableProxy>(Proxy().OpenSystemTable(nullptr, name));
  }
  // The current row of Table as text joined by "|".
  static std::string Row(TnxSqlTableProxy& table) {
    // Values are computed for the row the proxy stands on, so this also works after SetEof, where
    // each column reads as NULL.
    std::string row;
    for (int32_t i = 0; i < table.GetFieldCount(); ++i) {
      Variant value;
      table.GetField(i).GetValue(nullptr, value);
      row += (i ? "|" : "") + (value.IsNull() ? std::string("NULL") : value.AsString());
    }
    return row;
  }
};

TEST_F(DicTablesSql, NamesOpenInAnyCaseAndOthersAreNoSystemTables) {
  EXPECT_EQ(Query(u"SELECT * FROM #DUMMY"), std::vector<std::string>{"NULL"});
  const std::vector<std::string> tables = Query(u"SELECT TABLE_NAME FROM #TABLES");
  EXPECT_EQ(tables, std::vector<std::string>{"People"});
  EXPECT_EQ(Query(u"SELECT TABLE_NAME FROM #tables"), tables);
  EXPECT_EQ(Query(u"SELECT TABLE_NAME FROM #Tables"), tables);
  EXPECT_EQ(Query(u"SELECT * FROM #INDEXES"), Query(u"SELECT * FROM #INDICES"));
  for (const char16_t* text :
       {u"SELECT * FROM ##TABLES", u"SELECT * FROM #NOSUCH", u"SELECT * FROM \"#\""}) {
    // Query reports a refused statement as one row starting with "error: ", so a failure cannot
    // pass for an empty result. rfind with position 0 tests just the start of the text.
    const std::vector<std::string> rows = Query(text);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].rfind("error: ", 0), 0u) << rows[0];
  }
  // The same names at proxy level: a doubled sign or a lone # gives null, while the alias #indexes
  // opens in lower case as well.
  EXPECT_EQ(OpenSystem("##TABLES"), nullptr);
  EXPECT_EQ(OpenSystem("#"), nullptr);
  EXPECT_NE(OpenSystem("#indexes"), nullptr);
}

// The first column is the place in the registry, so the last of 22 rows is number 21. Adding or
// moving a system table changes the literals here and the count of 22 used by several later tests.
TEST_F(DicTablesSql, MetaListsTheRegistryInOrder) {
  const std::vector<std::string> rows = Query(u"SELECT * FROM #META");
  ASSERT_EQ(rows.size(), 22u);
  EXPECT_EQ(rows[0], "0|#META|This table");
  EXPECT_EQ(rows[3], "3|#INDICES|Indices");
  EXPECT_EQ(rows[4], "4|#INDEXES|Indexes");
  EXPECT_EQ(rows[7], "7|#DUMMY|Virtual test table with NULL as only row/column");
  EXPECT_EQ(rows[21],
            "21|#FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS|Foreign Key Constraints Referenced "
            "Columns");
}

TEST_F(DicTablesSql, StructureOfTheFixtureTable) {
  const std::string alias = Db->AliasName();
  EXPECT_EQ(Query(u"SELECT * FROM #TABLES"),
            std::vector<std::string>{
                "0|People|56|1|6|3||nx1xDefault|nx1xDefault|Static|nx1xDefault|Data/DataDict "
                "File|" + alias + "|BASE TABLE|YES|NULL|4096|16384|4096|0|<Default>|0|<Default>|1|"
                "1|NULL|NULL|NULL|NULL|NULL"});
  // Each offset is the previous offset plus the previous length: 0, 4, 8, 12, then 12 + 21 = 33
  // and 33 + 8 = 41. Name holds 20 characters in 21 bytes because of its terminator. The BLOB
  // columns take 8 bytes in the record.
  EXPECT_EQ(Query(u"SELECT TABLE_INDEX, FIELD_INDEX, FIELD_NAME, FIELD_TYPE_SQL, "
                  u"FIELD_TYPE_ZAVAZ, FIELD_LENGTH, FIELD_UNITS, FIELD_OFFSET, FIELD_REQUIRED, "
                  u"FIELD_HASDEFAULT, FIELD_DEFAULTVALUE, LOCALE_DEFINED_AT FROM #FIELDS"),
            (std::vector<std::string>{
                "0|0|Id|AUTOINC|nxtAutoInc|4|10|0|False|False|NULL|TABLE",
                "0|1|A|INTEGER|nxtInt32|4|10|4|False|False|NULL|TABLE",
                "0|2|B|INTEGER|nxtInt32|4|10|8|False|False|NULL|TABLE",
                "0|3|Name|CHARACTER VARYING|nxtNullString|21|20|12|False|False|NULL|TABLE",
                "0|4|Note|CHARACTER LARGE OBJECT|nxtBLOBMemo|8|0|33|False|False|NULL|TABLE",
                "0|5|Data|BINARY LARGE OBJECT|nxtBLOB|8|0|41|False|False|NULL|TABLE"}));
  // YES and NO tell whether the index lets a key repeat. Number 0 is the sequential access index,
  // which each table has before its own indexes.
  EXPECT_EQ(Query(u"SELECT * FROM #INDICES"),
            (std::vector<std::string>{
                "0|People|0|Sequential Access Index|NO|0|nx1xDefault|TnxRefKeyDescriptor|" +
                    alias + "|True|",
                "0|People|1|ByAB|NO|0|nx1xDefault|TnxCompKeyDescriptor|" + alias + "|False|",
                "0|People|2|ByName|YES|0|nx1xDefault|TnxCompKeyDescriptor|" + alias +
                    "|False|"}));
  EXPECT_EQ(Query(u"SELECT * FROM #FILES"), std::vector<std::string>{"0|People|0|nx1|4096"});
  // The sequential access index has no composite key, so no segments.
  EXPECT_EQ(Query(u"SELECT * FROM #INDEXFIELDS"),
            (std::vector<std::string>{
                "0|People|1|ByAB|0|A|True|NULLS AT TOP|False|NULL|NULL|NULL|NULL|NULL|NULL|NULL|"
                "NULL",
                "0|People|1|ByAB|1|B|True|NULLS AT TOP|False|NULL|NULL|NULL|NULL|NULL|NULL|NULL|"
                "NULL",
                "0|People|2|ByName|0|Name|True|NULLS AT TOP|True|NULL|NULL|NULL|NULL|NULL|NULL|"
                "NULL|NULL"}));
}

TEST_F(DicTablesSql, DefaultValuesAsSqlText) {
  // The message is compared instead of the code, so a refused statement prints its reason in the
  // failure.
  ASSERT_EQ(RunCounted(u"CREATE TABLE D (s VARCHAR(10) DEFAULT 'O''Brien', "
                       u"f FLOAT DEFAULT 2.5, g FLOAT DEFAULT 150, h FLOAT DEFAULT 100, "
                       u"d DATE DEFAULT DATE'2024-01-31', b BOOLEAN DEFAULT TRUE, "
                       u"n INTEGER DEFAULT 42, t TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
                       u"c CHAR(3) DEFAULT 'ab', w INTEGER)")
                .Message,
            "");
  // A default reads back as SQL that could be typed again: the quote in O'Brien is doubled, the
  // date keeps its DATE prefix and floats take the exponent form. CURRENT_TIMESTAMP stays a
  // keyword and is not evaluated. A column without a default gives NULL.
  EXPECT_EQ(Query(u"SELECT FIELD_NAME, FIELD_TYPE_SQL, FIELD_DEFAULTVALUE FROM #FIELDS "
                  u"WHERE TABLE_NAME = 'D'"),
            (std::vector<std::string>{"s|CHARACTER VARYING|'O''Brien'",
                                      "f|FLOAT|2.5E0",
                                      "g|FLOAT|1.5E2",
                                      "h|FLOAT|1E2",
                                      "d|DATE|DATE'2024-01-31'",
                                      "b|BOOLEAN|TRUE",
                                      "n|INTEGER|42",
                                      "t|TIMESTAMP|CURRENT_TIMESTAMP",
                                      // A fixed-width column keeps its default padded.
                                      "c|CHARACTER|'ab '",
                                      "w|INTEGER|NULL"}));
}

// A table of Id and MId, indexed (allowing duplicates) on MId as IndexName.
std::unique_ptr<TnxServerDataDict> DicDetailDictionary(const char* indexName) {
  // Builds the dictionary by hand instead of through SQL, so the detail table carries no reference
  // of its own and the index name is the caller's choice.
  auto d = TnxServerDataDict::Create();
  d->FieldsDescriptor().AddField("Id", "", nxtInt32, 0, 0, false);
  d->FieldsDescriptor().AddField("MId", "", nxtInt32, 0, 0, false);
  // The cast holds because the index is added with the class info of TnxCompKeyDescriptor. Field
  // numbers count from zero, so AddKeyField(1) picks MId.
  static_cast<TnxCompKeyDescriptor&>(d->EnsureIndicesDescriptor()
                                         .AddIndex(indexName, 0, nxIndexDuplicates, "",
                                                   &TnxCompKeyDescriptor::ClassInfo())
                                         .KeyDescriptor())
      .AddKeyField(1);
  d->CheckValid(true);
  return d;
}

void DicAddReference(TnxDataDictionary& master, const char* detail, const char* index,
                     std::vector<const TnxItemClass*> actions) {
  // References keep the order in which they are added, and the foreign key tables list them in
  // that order. The two casts below are unchecked and rely on the kinds of descriptor that
  // TargetCursor and AddSource hand out. Field 0 is the master's first field, its key.
  TnxReferenceDescriptor& ref = nxEnsureRefIntegrityDescriptor(master).AddReference();
  static_cast<TnxTableTargetCursorDescriptor&>(ref.TargetCursor()).SetTableName(detail);
  ref.SetTargetIndex(index);
  static_cast<TnxFieldSourceDescriptor&>(ref.AddSource()).SetFieldNumber(0);
  for (const TnxItemClass* cls : actions) ref.AddAction(cls);
}

// The references are stored in the master M alone, so #REFERENCES lists M with a count of 2 and
// neither detail. When SQL makes the keys, both sides carry a descriptor and both are listed.
TEST_F(DicTablesSql, ForeignKeysOfOneMaster) {
  ASSERT_EQ(Db->TableCreate(false, "C1", "", *DicDetailDictionary("ByMId"), 0, false), 0);
  ASSERT_EQ(Db->TableCreate(false, "C2", "", *DicDetailDictionary("ByMId"), 0, false), 0);
  auto m = TnxServerDataDict::Create();
  m->FieldsDescriptor().AddField("K", "", nxtInt32, 0, 0, false);
  static_cast<TnxCompKeyDescriptor&>(
      m->EnsureIndicesDescriptor()
          .AddIndex("ByK", 0, nxIndexUnique, "", &TnxCompKeyDescriptor::ClassInfo())
          .KeyDescriptor())
      .AddKeyField(0);
  // The detail index this one names is not there.
  DicAddReference(*m, "C2", "Gone", {&TnxClearDeleteActionDescriptor::ClassInfo()});
  // The actions turn into rules: cascade delete reads as CASCADE, block modify as RESTRICT, and
  // the clear action of the C2 reference as SET NULL. C2 has no modify action, so its update rule
  // is NULL.
  DicAddReference(*m, "C1", "ByMId",
                  {&TnxCascadeDeleteActionDescriptor::ClassInfo(),
                   &TnxBlockModifyActionDescriptor::ClassInfo()});
  m->CheckValid(true);
  ASSERT_EQ(Db->TableCreate(false, "M", "", *m, 0, false), 0);
  // C2 comes first because its reference was added first, not because of its name. Its constraint
  // name is NULL, since that name is taken from the detail's index and there is no index Gone.
  EXPECT_EQ(Query(u"SELECT REFERENCING_TABLE, REFERENCE_COUNT FROM #REFERENCES"),
            std::vector<std::string>{"M|2"});
  EXPECT_EQ(Query(u"SELECT * FROM #FOREIGNKEY_CONSTRAINTS"),
            (std::vector<std::string>{"C2|NULL|M|ByK|NULL|SET NULL",
                                      "C1|ByMId|M|ByK|RESTRICT|CASCADE"}));
  // A key without referencing columns does not hide the master's next key.
  EXPECT_EQ(Query(u"SELECT * FROM #FOREIGNKEY_CONSTRAINTS_REFERENCING_COLUMNS"),
            std::vector<std::string>{"C1|ByMId|0|MId"});
  // Referenced columns come from the master's side, so C2 has a row here although the missing
  // index leaves it without referencing columns.
  EXPECT_EQ(Query(u"SELECT * FROM #FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS"),
            (std::vector<std::string>{"C2|NULL|0|K", "C1|ByMId|0|K"}));
}

// The clause is shown without the parentheses that CHECK needs, so CHECK (a > 0) reads as a > 0.
TEST_F(DicTablesSql, CheckConstraintsInValidationOrder) {
  ASSERT_EQ(RunCounted(u"CREATE TABLE K (a INT CONSTRAINT pos CHECK (a > 0), "
                       u"b INT CONSTRAINT small CHECK (b < 9))")
                .Message,
            "");
  const std::string alias = Db->AliasName();
  EXPECT_EQ(Query(u"SELECT * FROM #CHECK_CONSTRAINTS"),
            (std::vector<std::string>{"pos|K|a > 0|" + alias, "small|K|b < 9|" + alias}));
}

// The expected names are asked of the session itself, in its own order, so the test depends on no
// fixed alias.
TEST_F(DicTablesSql, SchemasListTheSessionsAliases) {
  const std::vector<std::string> rows = Query(u"SELECT SCHEMA_NAME FROM #SCHEMAS");
  TnxAliasDescriptorList aliases;
  ASSERT_EQ(Proxy().ServerSession().GetAliasNames(aliases), 0);
  std::vector<std::string> names;
  for (const TnxAliasDescriptor& alias : aliases) names.push_back(alias.Alias);
  EXPECT_EQ(rows, names);
}

// The number of locales is taken from the list the table is built on, because a fixed figure would
// tie the test to one system. One well-known code page stands for the names.
TEST_F(DicTablesSql, CollationsAndCodePagesFollowTheSystemLists) {
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM #COLLATIONS"),
            std::vector<std::string>{std::to_string(nxGetLocaleList().Count())});
  const std::vector<std::string> rows =
      Query(u"SELECT CODEPAGE_ID, CODEPAGE_NAME FROM #CODEPAGES WHERE CODEPAGE_ID = 1252");
  EXPECT_EQ(rows, std::vector<std::string>{"1252|ANSI - Latin I"});
}

// An error would come back as a row, so an empty result also proves that the query ran.
TEST_F(DicTablesSql, RoutineTablesAreEmptyWithoutRoutines) {
  for (const char16_t* text : {u"SELECT * FROM #FUNCTIONS", u"SELECT * FROM #PROCEDURES",
                               u"SELECT * FROM #VIEWS"})
    EXPECT_TRUE(Query(text).empty()) << std::string(text, text + 5);
}

TEST_F(DicTablesSql, ProxyRowsNullRowAndRefusals) {
  std::unique_ptr<TnxSqlTableProxy> meta = OpenSystem("#meta");
  ASSERT_NE(meta, nullptr);
  EXPECT_TRUE(meta->IsVirtualTable());
  EXPECT_EQ(meta->GetIndexCount(), 0);
  // First and Next must succeed before a row can be read. The record reference is simply the row's
  // number, 0 and then 1.
  ASSERT_TRUE(meta->First());
  EXPECT_EQ(meta->GetRecordRef(), 0u);
  ASSERT_TRUE(meta->Next());
  EXPECT_EQ(meta->GetRecordRef(), 1u);
  EXPECT_EQ(Row(*meta), "1|#TABLES|Base tables");
  // After SetEof the proxy serves the null row: each of the three columns is NULL, as an outer
  // join needs for its unmatched side. Counting the rows still gives 22 from this position.
  meta->SetEof();
  EXPECT_EQ(Row(*meta), "NULL|NULL|NULL");
  EXPECT_EQ(meta->GetRecordCount(), 22);
  // The exception is caught by hand because EXPECT_THROW would not let the text be compared.
  // ADD_FAILURE marks the case where the call returns normally.
  try {
    meta->GetRecordByID(0, 1);
    ADD_FAILURE() << "GetRecordByID answered";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "GetRecordByID is not supported on virtual meta-tables");
  }
  try {
    // The second argument asks for the backward direction; the forward scans in the other tests
    // pass false. Virtual tables refuse it with an error code, so the handler needs the engine's
    // own exception type.
    meta->ScanRecords(nullptr, true, false, [](TnxSqlTableProxy&, void*) { return true; });
    ADD_FAILURE() << "a backward scan ran";
  } catch (const EnxBaseException& e) {
    EXPECT_EQ(e.ErrorCode(), 12289);
  }
}

// The first ScanRecords copies the computed rows and switches the proxy to the copy; the second
// reads that copy. Equal lists show that the switch loses, repeats or reorders nothing.
TEST_F(DicTablesSql, MaterialisedProxyGivesTheSameRowsAgain) {
  std::unique_ptr<TnxSqlTableProxy> meta = OpenSystem("#META");
  ASSERT_NE(meta, nullptr);
  struct TSeen {
    std::vector<std::string> Rows;
  } first, second;
  // The data pointer is handed through ScanRecords untouched, so it must point to a TSeen that
  // outlives the scan. Returning true lets the scan go on to the next row.
  auto collect = [](TnxSqlTableProxy& table, void* data) {
    static_cast<TSeen*>(data)->Rows.push_back(Row(table));
    return true;
  };
  meta->ScanRecords(&first, false, false, collect);
  EXPECT_TRUE(static_cast<TnxSqlDicTable&>(*meta).Materialised());
  meta->ScanRecords(&second, false, false, collect);
  ASSERT_EQ(first.Rows.size(), 22u);
  EXPECT_EQ(first.Rows, second.Rows);
  EXPECT_EQ(first.Rows[21].substr(0, 3), "21|");
  EXPECT_EQ(meta->GetRecordCount(), 22);
}

// Three computed rows 0, 1, 2 whose producer raises at row FailAt.
constexpr TnxSqlDicColumn kDicFailingColumns[] = {{"N", nxtInt32, 4}};
// A minimal system table: the base class steps with MoveFirst and MoveNext and asks ComputeValue
// for the column of the current row. FRow is the only state, so the rows are the same on every
// pass until FailAt is changed.
class TDicFailingTable : public TnxSqlDicTable {
public:
  explicit TDicFailingTable(TnxSqlDatabaseProxy& proxy)
      : TnxSqlDicTable(nullptr, proxy, "#FAILING", kDicFailingColumns) {}
  // Rows count from 0, so -1 matches none of them and switches the failure off.
  int32_t FailAt = -1;
  void ComputeValue(int32_t, Variant& value) override {
    if (FRow == FailAt) throw std::runtime_error("row producer failed");
    value = Variant(FRow);
  }

protected:
  bool MoveFirst() override {
    FRow = 0;
    return true;
  }
  // The increment comes before the test: from row 0 the calls reach 1 and 2 and answer true, then
  // reach 3 and answer false, which makes three rows.
  bool MoveNext() override { return ++FRow < 3; }

private:
  int32_t FRow = 0;
};

// Collects the first column of the rows through ScanRecords, and so makes a system table proxy
// copy itself as a side effect. An exception from the row producer passes through, and the rows
// gathered so far are lost with the local vector.
std::vector<std::string> DicScannedRows(TnxSqlTableProxy& table) {
  std::vector<std::string> rows;
  table.ScanRecords(&rows, false, false, [](TnxSqlTableProxy& t, void* data) {
    Variant value;
    t.GetField(0).GetValue(nullptr, value);
    static_cast<std::vector<std::string>*>(data)->push_back(value.AsString());
    return true;
  });
  return rows;
}

TEST_F(DicTablesSql, FailedCopyLeavesTheProxyAsItWas) {
  TDicFailingTable table(Proxy());
  // Failing at row 2 means that rows 0 and 1 have already been produced, so there is a partial
  // copy to give up. A failure at row 0 would not test that.
  table.FailAt = 2;
  EXPECT_THROW(DicScannedRows(table), std::runtime_error);
  EXPECT_FALSE(table.Materialised());
  EXPECT_EQ(table.GetIndexCount(), 0);
  // Still computed row by row.
  table.FailAt = -1;
  // The proxy must still work in its computed form: it can be positioned, read and counted without
  // a copy having been made.
  ASSERT_TRUE(table.First());
  EXPECT_EQ(Row(table), "0");
  EXPECT_EQ(table.GetRecordCount(), 3);
  // The rows copied before the failure are gone, and the next copy commits.
  EXPECT_EQ(DicScannedRows(table), (std::vector<std::string>{"0", "1", "2"}));
  // The result above has three rows, not five, which shows that rows 0 and 1 of the failed attempt
  // did not stay behind. The query after this shows that the database still answers.
  EXPECT_TRUE(table.Materialised());
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM People"), std::vector<std::string>{"0"});
}

// The order of calls is the point: one alias is added, a proxy opened, then a second alias added.
// A new query opens the table afresh and sees both, while the open proxy still counts one.
TEST_F(DicTablesSql, SchemasTakeTheAliasesAtOpening) {
  TnxServerSession& session = Proxy().ServerSession();
  EXPECT_TRUE(Query(u"SELECT SCHEMA_NAME FROM #SCHEMAS").empty());
  ASSERT_EQ(session.AliasAdd("DicFirst", World.Temp.Path), 0);
  std::unique_ptr<TnxSqlTableProxy> opened = OpenSystem("#SCHEMAS");
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(Query(u"SELECT SCHEMA_NAME FROM #SCHEMAS"), std::vector<std::string>{"DicFirst"});
  ASSERT_EQ(session.AliasAdd("DicSecond", World.Temp.Path), 0);
  EXPECT_EQ(Query(u"SELECT SCHEMA_NAME FROM #SCHEMAS"),
            (std::vector<std::string>{"DicFirst", "DicSecond"}));
  // A table opened before the alias came keeps the list it took.
  EXPECT_EQ(opened->GetRecordCount(), 1);
  ASSERT_TRUE(opened->First());
  // The name with its bar is nine characters. Comparing that much leaves the columns after it out
  // of the test.
  EXPECT_EQ(Row(*opened).substr(0, 9), "DicFirst|");
}

// One routine of each kind is stored first, so that an empty listing can come from the disabled
// mode alone and not from a lack of routines.
TEST_F(DicTablesSql, RoutineTablesAreEmptyUnderADisabledDictionary) {
  const struct {
    TnxSqlPSMKind Kind;
    const char* Table;
  } kinds[] = {{TnxSqlPSMKind::Function, "#FUNCTIONS"},
               {TnxSqlPSMKind::Procedure, "#PROCEDURES"},
               {TnxSqlPSMKind::View, "#VIEWS"}};
  TnxSqlPSMDictionary* stored = nxSqlPSMDictionaryOf(Proxy());
  ASSERT_NE(stored, nullptr);
  for (const auto& k : kinds) {
    // The lock covers AddBegin and AddEnd together and is released at the end of each pass, before
    // the listing tables are opened below. AddBegin is called as an argument, and its stream goes
    // straight into AddEnd.
    TnxSqlPSMLock lock(stored);
    // The listing tables never read the node stream, so it stays empty.
    stored->AddEnd(k.Kind, "r", u"about r", u"source r", stored->AddBegin(k.Kind, "r"));
  }
  TnxSqlDatabaseProxy disabled(*Db, nxSqlDefaultLocale, dmDisabled);
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.Table);
    // The control: the same table opened through the persistent proxy lists the stored routine.
    // The disabled proxy over the same database must then open the table but find no first row, no
    // scanned row and a count of zero.
    std::unique_ptr<TnxSqlTableProxy> listed(Proxy().OpenSystemTable(nullptr, k.Table));
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->GetRecordCount(), 1);
    std::unique_ptr<TnxSqlTableProxy> table(disabled.OpenSystemTable(nullptr, k.Table));
    ASSERT_NE(table, nullptr);
    EXPECT_FALSE(table->First());
    EXPECT_TRUE(DicScannedRows(*table).empty());
    EXPECT_EQ(table->GetRecordCount(), 0);
  }
}


// ------------------------------------------------------------ restriction

// The system tables listing rows per table; TABLE_NAME is their second
// column.
const char* const kDicTableFamilies[] = {"#TABLES",     "#FIELDS", "#INDICES",
                                         "#INDEXES",    "#INDEXFIELDS", "#FILES"};

// Conditions that restrict the scan to Orders, with %s standing for the
// table reference's qualifier ("" or "x.").
const char* const kDicRestrictingConditions[] = {
    "%sTABLE_NAME = 'Orders'",
    "UPPER(%sTABLE_NAME) = 'ORDERS'",
    "'orders' = LOWER(%sTABLE_NAME)",
    "%sTABLE_NAME = 'Orders' AND %sTABLE_INDEX >= 0",
    // The same name twice is one restriction.
    "%sTABLE_NAME = 'Orders' AND UPPER(%sTABLE_NAME) = 'ORDERS'",
};

// Conditions that leave every table to the scan, and the tables whose
// rows they keep.
const struct {
  // Text after WHERE, always without a qualifier. A condition belongs here if it cannot pin the
  // scan to one name: OR, NOT, <>, LIKE, two different names, or a comparison of the column with
  // itself. Ord% after an equals sign is a plain name, not a pattern.
  const char* Where;
  // Tables whose rows remain in the answer; their order does not matter. An empty list means no
  // rows are answered, although the scan still reads them all.
  std::vector<std::string> Tables;
} kDicUnrestrictedConditions[] = {
    {"TABLE_NAME = 'Orders' OR TABLE_NAME = 'Alpha'", {"Alpha", "Orders"}},
    {"TABLE_NAME = 'Orders' AND TABLE_NAME = 'Alpha'", {}},
    {"TABLE_NAME = 'Ord%'", {}},
    {"NOT TABLE_NAME = 'Orders'", {"Alpha", "People"}},
    {"NOT (TABLE_NAME = 'Orders')", {"Alpha", "People"}},
    {"TABLE_NAME <> 'Orders'", {"Alpha", "People"}},
    {"TABLE_NAME LIKE 'Orders'", {"Orders"}},
    {"TABLE_NAME = TABLE_NAME", {"Alpha", "Orders", "People"}},
};

// Puts the qualifier in place of each %s, however many the pattern has, where printf would need
// one argument for each. With "x." the pattern "%sTABLE_NAME = 'Orders'" becomes "x.TABLE_NAME =
// 'Orders'". Other percent signs are copied as they are, and looking one character ahead reaches
// the terminating zero at most.
std::string DicFormat(const char* pattern, const std::string& qualifier) {
  std::string text;
  for (const char* p = pattern; *p; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      text += qualifier;
      ++p;
    } else {
      text += *p;
    }
  }
  return text;
}

// Orders, Alpha and People, each with indexes.
class DicTablesRestriction : public DicTablesSql {
protected:
  // The indexes give Orders three segments, id in oid plus note and id in onote, and Alpha a
  // single one on x. Later tests count on these figures. EXPECT is used because a fatal assertion
  // cannot return from a constructor.
  DicTablesRestriction() {
    for (const char16_t* text :
         {u"CREATE TABLE Alpha (x INT, y VARCHAR(5))", u"CREATE INDEX ax ON Alpha (x)",
          u"CREATE TABLE Orders (id INT, total FLOAT, note VARCHAR(10))",
          u"CREATE UNIQUE INDEX oid ON Orders (id)",
          u"CREATE INDEX onote ON Orders (note DESC, id)"})
      EXPECT_EQ(RunCounted(text).Message, "") << WideToAnsi(text);
  }
  // Cuts out the second column. In "0|Orders|1|oid" the bars are at 1 and 8, so it takes 8 - 1 - 1
  // = 6 characters from position 2: Orders.
  static std::string TableOf(const std::string& row) {
    const size_t first = row.find('|');
    return row.substr(first + 1, row.find('|', first + 1) - first - 1);
  }
  // The rows of Rows whose TABLE_NAME is among Tables.
  static std::vector<std::string> RowsOf(const std::vector<std::string>& rows,
                                         const std::vector<std::string>& tables) {
    // Rows keep their order and their table number, so the result can be compared directly with
    // what a restricted query answers.
    std::vector<std::string> kept;
    for (const std::string& row : rows)
      if (std::find(tables.begin(), tables.end(), TableOf(row)) != tables.end())
        kept.push_back(row);
    return kept;
  }
  // The rows a query read from its tables, as its reply reports them.
  int32_t RowsRead(const std::string& text) {
    // Runs the statement without fetching from it: the figure comes out of the reply to Execute.
    // The result -1 stands for any failure on the way and can never equal a number of rows.
    TnxAbstractStatement* statement = Prepared(AnsiToWide(text));
    EXPECT_NE(statement, nullptr) << Bytes(Messages);
    if (!statement) return -1;
    Reply.Clear();
    TnxAbstractCursor* cursor = nullptr;
    int32_t read = -1;
    if (statement->Execute(cursor, 0, &Reply) == 0 && cursor) {
      // Handle, dictionary, live flag, index number, then rows read.
      TnxMemoryStream dictionary;
      // The dictionary has no fixed size in the reply, so it is saved once more here just to learn
      // how many bytes to step over.
      cursor->GetDataDictionary()->SaveToStream(dictionary);
      const std::string bytes = Bytes(Reply);
      // Four bytes of handle, the dictionary, then five bytes for the live flag and the index
      // number together. A change in the reply's layout has to be followed here, or the count is
      // read from the wrong place.
      const size_t at = 4 + size_t(dictionary.Size()) + 5;
      // A reply too short to hold the count leaves read at -1. memcpy is used because the
      // dictionary's length can put the number at an unaligned position.
      if (bytes.size() >= at + 4) std::memcpy(&read, bytes.data() + at, 4);
    }
    // The cursor is released before the statement that produced it.
    nxFreeServerObject(cursor);
    nxFreeServerObject(statement);
    return read;
  }
};

TEST_F(DicTablesRestriction, ARestrictedScanReadsOnlyTheNamedTable) {
  for (const char* family : kDicTableFamilies) {
    const std::vector<std::string> all = Query(AnsiToWide(std::string("SELECT * FROM ") + family));
    // The expected rows are cut from the full listing, so they carry the table numbers of an
    // unrestricted scan. A restricted scan that numbered Orders as 0 would fail the comparison.
    const std::vector<std::string> orders = RowsOf(all, {"Orders"});
    ASSERT_FALSE(orders.empty()) << family;
    // There must be rows of other tables to leave out, or reading everything would look the same
    // as reading Orders alone.
    ASSERT_LT(orders.size(), all.size()) << family;
    for (const char* pattern : kDicRestrictingConditions) {
      for (const bool aliased : {false, true}) {
        const std::string text = std::string("SELECT * FROM ") + family + (aliased ? " x" : "") +
                                 " WHERE " + DicFormat(pattern, aliased ? "x." : "");
        SCOPED_TRACE(text);
        // TABLE_INDEX is the table's place among all of them.
        EXPECT_EQ(Query(AnsiToWide(text)), orders);
        // This is the real test of the restriction. Reading all tables and filtering afterwards
        // would give the right answer above, but a larger number here.
        EXPECT_EQ(RowsRead(text), int32_t(orders.size()));
      }
    }
  }
}

TEST_F(DicTablesRestriction, OtherConditionsLeaveEveryTableToTheScan) {
  for (const char* family : kDicTableFamilies) {
    const std::string from = std::string("SELECT * FROM ") + family;
    const std::vector<std::string> all = Query(AnsiToWide(from));
    for (const auto& c : kDicUnrestrictedConditions) {
      const std::string text = from + " WHERE " + c.Where;
      SCOPED_TRACE(text);
      EXPECT_EQ(Query(AnsiToWide(text)), RowsOf(all, c.Tables));
      // The count equals the full listing even where the answer is empty: the condition is applied
      // to the rows and not used to choose tables. Taking one name from the OR case would lose
      // rows of the other table.
      EXPECT_EQ(RowsRead(text), int32_t(all.size()));
    }
  }
}

TEST_F(DicTablesRestriction, OnlyTheQualifiedTableIsRestricted) {
  // The condition names the first table: the second is read in full.
  const std::vector<std::string> fields = Query(u"SELECT * FROM #FIELDS");
  const std::vector<std::string> ordersFields = RowsOf(fields, {"Orders"});
  // Each reference has its own restriction, Alpha for i and Orders for f. Index ax gives one row
  // on the left, so the join has as many rows as Orders has fields, three.
  const std::vector<std::string> joined =
      Query(u"SELECT i.INDEX_NAME, f.FIELD_NAME FROM #INDICES i, #FIELDS f "
            u"WHERE i.TABLE_NAME = 'Alpha' AND f.TABLE_NAME = 'Orders' "
            u"AND i.INDEX_NAME = 'ax'");
  EXPECT_EQ(joined.size(), ordersFields.size());
  // A restriction that leaked to f would shrink the product. Orders has three index rows, the
  // sequential index included, and the three tables have 2 + 3 + 6 = 11 fields, which makes 33.
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM #INDICES i, #FIELDS f WHERE i.TABLE_NAME = 'Orders'"),
            std::vector<std::string>{std::to_string(
                RowsOf(Query(u"SELECT * FROM #INDICES"), {"Orders"}).size() * fields.size())});
  // A column of another table, and a system table without TABLE_NAME.
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM #META m, #TABLES t WHERE t.TABLE_NAME = 'Orders'"),
            std::vector<std::string>{"22"});
  // Here f is tied to the other table's column and not to a literal. The answer must still be the
  // fields of Orders.
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM #FIELDS f, #TABLES t "
                  u"WHERE t.TABLE_NAME = 'Orders' AND f.TABLE_NAME = t.TABLE_NAME"),
            std::vector<std::string>{std::to_string(ordersFields.size())});
}

TEST_F(DicTablesRestriction, AParameterRestrictsNothingAndEachRunSeesItsValue) {
  TnxAbstractStatement* statement = Prepared(u"SELECT FIELD_NAME FROM #FIELDS WHERE TABLE_NAME = ?");
  ASSERT_NE(statement, nullptr) << Bytes(Messages);
  // Sets a new value on the same prepared statement and runs it again. The value has to be turned
  // into native bytes first, with the name's length as its size.
  const auto runWith = [&](const std::string& name) {
    TnxSqlParamDesc param;
    param.Kind = 1;
    param.FieldType = uint8_t(nxtNullString);
    nxVariantToNativeBytes(uint8_t(nxtNullString), 0, param.Data, Variant(name), 0,
                           int32_t(name.size()));
    TnxSqlParamList params{param};
    EXPECT_EQ(statement->SetParams(params, nullptr), 0);
    return RunPrepared(statement);
  };
  EXPECT_EQ(runWith("Alpha"), (std::vector<std::string>{"x", "y"}));
  // The second run is the telling one: a scan that had kept Alpha from the first run would find no
  // field of Orders.
  EXPECT_EQ(runWith("Orders"), (std::vector<std::string>{"id", "total", "note"}));
  nxFreeServerObject(statement);
}


TEST_F(DicTablesRestriction, ADamagedTableIsListedWithNullsAndSkippedByTheOthers) {
  ASSERT_EQ(RunCounted(u"CREATE TABLE Broken (z INT)").Message, "");
  {
    // Opening for both reading and writing neither creates nor empties the file, so the assertion
    // below also proves that the table lies where expected. The junk replaces the first 4096 bytes
    // and leaves anything after them. The inner block closes the stream, which writes the junk out
    // before the next query.
    std::fstream file(World.Temp.Path + "/Broken.nx1",
                      std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(file.is_open());
    const std::string junk(4096, '\xA5');
    file.write(junk.data(), std::streamsize(junk.size()));
  }
  const std::vector<std::string> tables = Query(u"SELECT * FROM #TABLES");
  const std::vector<std::string> broken = RowsOf(tables, {"Broken"});
  ASSERT_EQ(broken.size(), 1u);
  std::string nulls;
  // #TABLES has 30 columns. Number and name are known without opening the table, which leaves
  // columns 2 to 29, so 28 NULLs.
  for (size_t i = 2; i < 30; ++i) nulls += "|NULL";
  // Cutting at the first bar drops the table number, so the check does not depend on where Broken
  // falls in the list.
  EXPECT_EQ(broken[0].substr(broken[0].find('|')), "|Broken" + nulls);
  EXPECT_EQ(Query(u"SELECT TABLE_NAME FROM #TABLES WHERE TABLE_NAME = 'Broken'"),
            std::vector<std::string>{"Broken"});
  for (const char* family : kDicTableFamilies) {
    if (std::string_view(family) == "#TABLES") continue;
    SCOPED_TRACE(family);
    EXPECT_TRUE(RowsOf(Query(AnsiToWide(std::string("SELECT * FROM ") + family)), {"Broken"}).empty());
    // Naming the damaged table in the condition must give an empty answer as well, not an error
    // row.
    EXPECT_TRUE(
        Query(AnsiToWide(std::string("SELECT * FROM ") + family + " WHERE TABLE_NAME = 'Broken'"))
            .empty());
    // Orders comes after Broken in the list, so finding it shows that the scan steps over the
    // damaged table and does not stop there.
    EXPECT_FALSE(RowsOf(Query(AnsiToWide(std::string("SELECT * FROM ") + family)), {"Orders"}).empty());
  }
}


TEST_F(DicTablesRestriction, RestrictedQueriesOfOtherShapesKeepTheirAnswers) {
  // The answers follow from the fixture: Orders has three fields and three index segments, and x
  // is the one indexed column of Alpha. The shapes cover grouping, ordering, DISTINCT, a
  // correlated EXISTS, IN with a subquery and a join, where a restriction must not reach the wrong
  // table reference.
  const struct {
    const char16_t* Text;
    std::vector<std::string> Rows;
  } cases[] = {
      {u"SELECT COUNT(*) FROM #FIELDS WHERE TABLE_NAME = 'Orders'", {"3"}},
      {u"SELECT TABLE_NAME, COUNT(*) FROM #INDEXFIELDS WHERE TABLE_NAME = 'Orders' "
       u"GROUP BY TABLE_NAME",
       {"Orders|3"}},
      {u"SELECT FIELD_NAME FROM #FIELDS WHERE TABLE_NAME = 'Orders' ORDER BY FIELD_NAME DESC",
       {"total", "note", "id"}},
      {u"SELECT DISTINCT TABLE_NAME FROM #INDICES WHERE UPPER(TABLE_NAME) = 'ORDERS'",
       {"Orders"}},
      {u"SELECT TABLE_NAME FROM #TABLES t WHERE EXISTS (SELECT * FROM #FIELDS f "
       u"WHERE f.TABLE_NAME = t.TABLE_NAME AND f.FIELD_NAME = 'note')",
       {"Orders"}},
      {u"SELECT FIELD_NAME FROM #FIELDS WHERE TABLE_NAME = 'Alpha' AND FIELD_NAME IN "
       u"(SELECT SEGMENT_FIELD FROM #INDEXFIELDS WHERE TABLE_NAME = 'Alpha')",
       {"x"}},
      {u"SELECT x.FIELD_NAME FROM #FIELDS x JOIN #INDEXFIELDS s "
       u"ON s.TABLE_NAME = x.TABLE_NAME AND s.SEGMENT_FIELD = x.FIELD_NAME "
       u"WHERE x.TABLE_NAME = 'Orders' AND s.INDEX_NAME = 'oid'",
       {"id"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Text));
    EXPECT_EQ(Query(c.Text), c.Rows);
  }
  // Run again, a prepared restricted query answers the same.
  const auto runs = RunPreparedTimes(
      u"SELECT FIELD_NAME FROM #FIELDS WHERE TABLE_NAME = 'Alpha'", 2, [](int) {});
  // The size is checked fatally because the next lines index into the vector.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(runs[1], runs[0]);
}

// Fixture for the argument tables, which must read the stored code of a routine to find its
// parameters. StoreCode and CodeOf work together to put code there that no CREATE statement would
// leave.
class DicTablesArguments : public DicTablesSql {
protected:
  void Ran(std::u16string_view text) {
    const TSqlRun run = RunCounted(text);
    ASSERT_EQ(run.Code, 0) << run.Message;
  }
  // Stores Bytes as the code of a routine, bypassing CREATE's checks.
  void StoreCode(TnxSqlPSMKind kind, const std::string& name, const std::string& bytes) {
    TnxSqlPSMDictionary& dictionary = *nxSqlPSMDictionaryOf(Proxy());
    // Held until the function returns, so nothing else can use the dictionary between AddBegin and
    // AddEnd. The bytes must be written before AddEnd, which takes over the stream.
    TnxSqlPSMLock lock(&dictionary);
    std::unique_ptr<TnxMemoryStream> stream = dictionary.AddBegin(kind, name);
    stream->Write(bytes.data(), int64_t(bytes.size()));
    dictionary.AddEnd(kind, name, u"", u"", std::move(stream));
  }
  // The stored form of the first statement of Text, its parameters
  // dropped when Bare (the grammar wants a procedure to have some).
  static std::string CodeOf(std::u16string_view text, bool bare = false) {
    std::unique_ptr<TTokenList> tokens;
    std::unique_ptr<TnxSqlBlock> script = nxSqlParseScript(text, tokens);
    TnxSqlNode& node = *script->GetStatement(0);
    // The cast is to a reference, so asking for the bare form of anything but CREATE PROCEDURE
    // throws std::bad_cast instead of storing a wrong node.
    if (bare) dynamic_cast<TnxSqlCREATEPROC&>(node).Params.clear();
    return SqlStreamOf(node);
  }
  std::vector<std::string> ArgumentRows(const char16_t* table) {
    return Query(std::u16string(u"SELECT * FROM ") + table);
  }
};

TEST_F(DicTablesArguments, ParametersOfProceduresAndFunctions) {
  Ran(u"CREATE PROCEDURE keep(IN a INT, OUT b VARCHAR(10), INOUT c CHAR(3), d NCHAR(4)) "
      u"BEGIN SET b = 'x'; END");
  // Between the two in name order, without parameters: no rows, but it
  // keeps its place in the numbering.
  StoreCode(TnxSqlPSMKind::Procedure, "middle",
            CodeOf(u"CREATE PROCEDURE middle(a INT) SET a = 1", true));
  Ran(u"CREATE PROCEDURE zed(n DECIMAL(10, 2)) SET n = 1");
  // zed is number 2, because the bare procedure middle has used up 1. A parameter without a mode,
  // such as d, reads as IN. The last two columns are length and decimals: 10 and 2 for the
  // DECIMAL, while 1 as decimals marks the fixed-width strings.
  EXPECT_EQ(ArgumentRows(u"#PROCEDURE_ARGUMENTS"),
            (std::vector<std::string>{"0|keep|0|a|INTEGER|IN|0|0",
                                      "0|keep|1|b|CHARACTER VARYING|OUT|10|0",
                                      "0|keep|2|c|CHARACTER|INOUT|3|1",
                                      "0|keep|3|d|NATIONAL CHARACTER|IN|4|1",
                                      "2|zed|0|n|DECIMAL|IN|10|2"}));

  Ran(u"CREATE FUNCTION fixed() RETURNS INT RETURN 1");
  Ran(u"CREATE FUNCTION named(a INT, b NVARCHAR(20), c FLOAT) RETURNS VARCHAR(12) RETURN b");
  Ran(u"CREATE FUNCTION rows(a INT) RETURNS TABLE READS SQL DATA "
      u"RETURN SELECT A FROM People WHERE A = a");
  // The result comes before the parameters and has NULL as both position and name, so parameter
  // numbers still start at 0. A function returning a table shows <TABLE> in place of a type.
  EXPECT_EQ(ArgumentRows(u"#FUNCTION_ARGUMENTS"),
            (std::vector<std::string>{
                // A function without parameters has its result row alone.
                "0|fixed|NULL|NULL|INTEGER|RESULT|0|0",
                "1|named|NULL|NULL|CHARACTER VARYING|RESULT|12|0",
                "1|named|0|a|INTEGER|IN|0|0",
                "1|named|1|b|NATIONAL CHARACTER VARYING|IN|20|0",
                "1|named|2|c|FLOAT|IN|0|0",
                "2|rows|NULL|NULL|<TABLE>|RESULT|0|0",
                "2|rows|0|a|INTEGER|IN|0|0"}));
  // Counted row by row, as a restricted scan reads them.
  std::unique_ptr<TnxSqlTableProxy> table = OpenSystem("#FUNCTION_ARGUMENTS");
  ASSERT_NE(table, nullptr);
  // One row for fixed, four for named and two for rows. The second row read below is the result of
  // named, so Next has to pass from one routine to the following one.
  EXPECT_EQ(table->GetRecordCount(), 7);
  ASSERT_TRUE(table->First());
  ASSERT_TRUE(table->Next());
  EXPECT_EQ(Row(*table), "1|named|NULL|NULL|CHARACTER VARYING|RESULT|12|0");
  table->SetEof();
  EXPECT_EQ(Row(*table), "NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL");
}

TEST_F(DicTablesArguments, NoRowsWithoutRoutinesOrUnderADisabledDictionary) {
  EXPECT_TRUE(ArgumentRows(u"#PROCEDURE_ARGUMENTS").empty());
  EXPECT_TRUE(ArgumentRows(u"#FUNCTION_ARGUMENTS").empty());
  // A stored procedure without parameters must give no row at all, unlike a function, which would
  // still show its result.
  StoreCode(TnxSqlPSMKind::Procedure, "bare",
            CodeOf(u"CREATE PROCEDURE bare(a INT) SET a = 1", true));
  EXPECT_TRUE(ArgumentRows(u"#PROCEDURE_ARGUMENTS").empty());
  Ran(u"CREATE FUNCTION f(a INT) RETURNS INT RETURN a");
  Ran(u"CREATE PROCEDURE p(a INT) SET a = 1");
  TnxSqlDatabaseProxy disabled(*Db, nxSqlDefaultLocale, dmDisabled);
  for (const char* name : {"#PROCEDURE_ARGUMENTS", "#FUNCTION_ARGUMENTS"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<TnxSqlTableProxy> listed(Proxy().OpenSystemTable(nullptr, name));
    ASSERT_NE(listed, nullptr);
    // The control for the disabled proxy: with the same routines stored, the persistent proxy
    // finds rows.
    EXPECT_GT(listed->GetRecordCount(), 0);
    std::unique_ptr<TnxSqlTableProxy> table(disabled.OpenSystemTable(nullptr, name));
    ASSERT_NE(table, nullptr);
    EXPECT_FALSE(table->First());
    EXPECT_TRUE(DicScannedRows(*table).empty());
  }
}

TEST_F(DicTablesArguments, AnUnreadableRoutineFailsTheScanNamingIt) {
  Ran(u"CREATE PROCEDURE p(a INT) SET a = 1");
  // The code starts as a valid function and is then cut in half, so the failure comes from reading
  // the stream and not from parsing SQL.
  const std::string whole = CodeOf(u"CREATE FUNCTION cut(a INT) RETURNS INT RETURN a");
  StoreCode(TnxSqlPSMKind::Function, "cut", whole.substr(0, whole.size() / 2));
  // The listing table does not read the code; the argument table must.
  EXPECT_EQ(Query(u"SELECT FUNCTION_NAME FROM #FUNCTIONS"), std::vector<std::string>{"cut"});
  // The error names the routine, since the user asked for a whole table and could not otherwise
  // tell which entry is damaged.
  ExpectRefused(u"SELECT * FROM #FUNCTION_ARGUMENTS", "Function cut cannot be read: ");
  // A row of another kind of node.
  StoreCode(TnxSqlPSMKind::Procedure, "wrong", CodeOf(u"DROP ROUTINE x"));
  // This code is complete and readable, but it holds a DROP statement where a procedure is
  // expected, so the failure comes at the cast and not in the stream.
  ExpectRefused(u"SELECT * FROM #PROCEDURE_ARGUMENTS",
                "Procedure wrong cannot be read: Invalid class typecast");
  // The connection goes on.
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM #FUNCTIONS"), std::vector<std::string>{"1"});
}

// The two routines differ in the number, names, types and modes of their parameters. A lookup by
// name without the kind would show one routine's parameters under the other.
TEST_F(DicTablesArguments, AFunctionSharingAProcedureNameShowsItsOwnParameters) {
  // CREATE refuses a name taken by the other kind; the dictionary does not.
  Ran(u"CREATE FUNCTION twin(x DOUBLE PRECISION) RETURNS INT RETURN 1");
  StoreCode(TnxSqlPSMKind::Procedure, "twin",
            CodeOf(u"CREATE PROCEDURE twin(OUT a INT, b INT) SET a = 1"));
  EXPECT_EQ(ArgumentRows(u"#FUNCTION_ARGUMENTS"),
            (std::vector<std::string>{"0|twin|NULL|NULL|INTEGER|RESULT|0|0",
                                      "0|twin|0|x|DOUBLE PRECISION|IN|0|0"}));
  EXPECT_EQ(ArgumentRows(u"#PROCEDURE_ARGUMENTS"),
            (std::vector<std::string>{"0|twin|0|a|INTEGER|OUT|0|0", "0|twin|1|b|INTEGER|IN|0|0"}));
}

// Inside an outer join a system table is read from its copy, and the copy
// takes the automatic join indexes a stored table would get.
TEST_F(DicTablesRestriction, AnOuterJoinedSystemTableIsCopiedAndKeyed) {
  // The object must stay in scope for both queries, which is why it is a named local of the test.
  const TnxSqlJoinMethodsScope standard(TnxSqlJoinMethods::StandardOnly);
  for (const char16_t* text :
       {u"CREATE TABLE Pairs (tn VARCHAR(20), fn VARCHAR(20))",
        u"INSERT INTO Pairs VALUES ('Alpha', 'x'), ('Orders', 'note'), ('Orders', 'nope'), "
        u"('Gone', 'x')"})
    EXPECT_EQ(RunCounted(text).Message, "") << WideToAnsi(text);
  // Both join conditions compare #FIELDS with the outer row. Two pairs find a field; Orders with
  // nope fails on the field and Gone on the table, so both come back with NULL.
  const std::string query =
      "SELECT p.tn, p.fn, f.FIELD_NAME FROM Pairs p LEFT JOIN #FIELDS f "
      "ON f.TABLE_NAME = p.tn AND f.FIELD_NAME = p.fn";
  const std::vector<std::string> expected = {"Alpha|x|x", "Gone|x|NULL", "Orders|nope|NULL",
                                             "Orders|note|note"};
  std::vector<std::string> planned = Query(AnsiToWide("#L+ " + query));
  // The log arrives in the reply together with the rows, so it is taken right after the query that
  // wrote it.
  const std::string log = Bytes(Reply);
  // Equal rows alone would not show how the join was done. The log proves that an index was added
  // to the copy of #FIELDS, and the next check that none was turned down as redundant.
  EXPECT_NE(log.find(" Adding index to table #FIELDS"), std::string::npos);
  EXPECT_EQ(log.find(" rejected as redundant"), std::string::npos);
  // Without ORDER BY the join may return its rows in any order, so both answers are sorted before
  // they are compared.
  std::sort(planned.begin(), planned.end());
  EXPECT_EQ(planned, expected);
  std::vector<std::string> loop = Query(AnsiToWide("#I- " + query));
  std::sort(loop.begin(), loop.end());
  EXPECT_EQ(loop, expected);
}

}  // namespace
}  // namespace nx::test
