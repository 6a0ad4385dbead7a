// System tables read through SQL: routines and constraints made by SQL
// statements, as a client sees them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SqlStatementSupport.h"

namespace nx::test {
namespace {

// The world's folder opened again through an alias, so that schema
// columns have a name to show.
class DicTablesSql2 : public TSqlEngineWorld {
protected:
  // EXPECT is used rather than ASSERT because a fatal assertion returns from its function, which a
  // constructor does not allow. A failed step is therefore recorded and the test body still runs.
  DicTablesSql2() {
    TnxServerSession& session = *World.Session();
    EXPECT_EQ(session.AliasAdd("DicMain", World.Temp.Path), 0);
    TnxAbstractDatabase* opened = nullptr;
    EXPECT_EQ(session.DatabaseOpen(opened, "Name", "DicMain", nullptr, nxomReadWrite,
                                   nxsmShared, 0),
              0);
    // A failed open leaves a null pointer here and dynamic_cast of null is null, so Db keeps the
    // base fixture's database unless a server database was really opened.
    if (auto* database = dynamic_cast<TnxServerDatabase*>(opened)) Db = database;
  }
  // A fatal assertion leaves only this helper, not the calling test. When a setup statement fails,
  // the test goes on and its later comparisons are likely to fail too, so look at the first
  // message.
  void Ran(std::u16string_view text) {
    const TSqlRun run = RunCounted(text);
    ASSERT_EQ(run.Code, 0) << run.Message;
  }
};

using DicTablesSql2Routines = DicTablesSql2;
using DicTablesSql2Constraints = DicTablesSql2;
using DicTablesSql2Structure = DicTablesSql2;

// The event list puts a blank after each event, the last one included, hence "INSERT DELETE " with
// its trailing space. The absent WHEN part reads as NULL, not as empty text.
TEST_F(DicTablesSql2Routines, ATriggerWithoutConditionShowsItsEventsAndNullCondition) {
  Ran(u"CREATE TABLE t (a INT)");
  Ran(u"CREATE TABLE log (n INT)");
  Ran(u"CREATE TRIGGER pair AFTER INSERT, DELETE ON t INSERT INTO log VALUES (1)");
  EXPECT_EQ(Query(u"SELECT TRIGGER_NAME, TRIGGER_TARGET, TRIGGER_TIMING, TRIGGER_EVENTS, "
                  u"TRIGGER_CONDITION FROM #TRIGGERS"),
            std::vector<std::string>{"pair|t|AFTER|INSERT DELETE |NULL"});
}

// The views are created as zeta, then alpha, yet alpha is number 0 and zeta number 1: numbering
// follows the names, not the order of creation. The procedure and the function lie between them in
// name order and use up no view number.
TEST_F(DicTablesSql2Routines, ViewsListsViewsOnlyUnderTheAlias) {
  Ran(u"CREATE VIEW zeta AS SELECT A FROM People");
  Ran(u"CREATE PROCEDURE middle(IN a INT) SET a = 1");
  Ran(u"CREATE FUNCTION beta() RETURNS INT RETURN 1");
  Ran(u"CREATE VIEW alpha AS SELECT Name FROM People WHERE A > 1");
  const std::string alias = Db->AliasName();
  EXPECT_EQ(Query(u"SELECT VIEW_INDEX, VIEW_NAME, TABLE_SCHEMA FROM #VIEWS"),
            (std::vector<std::string>{"0|alpha|" + alias, "1|zeta|" + alias}));
  EXPECT_EQ(Query(u"SELECT PROCEDURE_NAME FROM #PROCEDURES"),
            std::vector<std::string>{"middle"});
}

TEST_F(DicTablesSql2Constraints, CheckClausesOfColumnsAndTable) {
  Ran(u"CREATE TABLE K (a INT CHECK (a > 0), b INT, "
      u"CONSTRAINT ordered CHECK (a < b OR b IS NULL))");
  const std::string alias = Db->AliasName();
  // Without this check the rows below would match under whatever name the database had, even an
  // empty one, since the expected text is built from the same alias.
  ASSERT_EQ(alias, "DicMain");
  // An unnamed check takes a generated name; a table check reads as written.
  EXPECT_EQ(Query(u"SELECT * FROM #CHECK_CONSTRAINTS"),
            (std::vector<std::string>{"$SQL$DEFAULTCHECK0|K|a > 0|" + alias,
                                      "ordered|K|a < b OR b IS NULL|" + alias}));
}

// ToB names no column of m and gives no update rule. The rows show what is filled in: the primary
// key's column id, and RESTRICT for the update.
TEST_F(DicTablesSql2Constraints, TwoForeignKeysToOneMaster) {
  Ran(u"CREATE TABLE m (id INT PRIMARY KEY)");
  Ran(u"CREATE TABLE d (n INT, a INT, b INT, "
      u"CONSTRAINT ToA FOREIGN KEY (a) REFERENCES m (id) ON DELETE CASCADE ON UPDATE RESTRICT, "
      u"CONSTRAINT ToB FOREIGN KEY (b) REFERENCES m ON DELETE SET NULL)");
  // Both keys sit in one descriptor on each side: the detail's requires
  // its master, the master's acts on the detail.
  EXPECT_EQ(Query(u"SELECT REFERENCING_TABLE, REFERENCE_COUNT FROM #REFERENCES"),
            (std::vector<std::string>{"d|2", "m|2"}));
  // Update rule before delete rule.
  EXPECT_EQ(Query(u"SELECT * FROM #FOREIGNKEY_CONSTRAINTS"),
            (std::vector<std::string>{"d|ToA|m|$SQL$PRIMARYKEY$INDEX#0|RESTRICT|CASCADE",
                                      "d|ToB|m|$SQL$PRIMARYKEY$INDEX#0|RESTRICT|SET NULL"}));
  // The third column is the column's place within its own key, so it starts again at 0 for ToB
  // instead of running on from ToA.
  EXPECT_EQ(Query(u"SELECT * FROM #FOREIGNKEY_CONSTRAINTS_REFERENCING_COLUMNS"),
            (std::vector<std::string>{"d|ToA|0|a", "d|ToB|0|b"}));
  EXPECT_EQ(Query(u"SELECT * FROM #FOREIGNKEY_CONSTRAINTS_REFERENCED_COLUMNS"),
            (std::vector<std::string>{"d|ToA|0|id", "d|ToB|0|id"}));
}

TEST_F(DicTablesSql2Structure, IndexesBuiltBySql) {
  Ran(u"CREATE TABLE Orders (id INT, who VARCHAR(20), code NVARCHAR(8), amount FLOAT)");
  // Both options show in the segment row: DESC turns the ascending flag to False, and NULLS LAST
  // gives NULLS AT BOTTOM where the other indexes have NULLS AT TOP.
  Ran(u"CREATE UNIQUE INDEX oid ON Orders (id DESC NULLS LAST)");
  // IGNORE CASE belongs to its own segment: the flag after the null placement is True for who and
  // False for amount.
  Ran(u"CREATE INDEX owho ON Orders (who IGNORE CASE, amount)");
  // A locale on the segment itself fills the columns that are NULL for the other indexes. IGNORE
  // WIDTH is the single True among the five flags, and INDEXSEGMENT says where the locale was set.
  Ran(u"CREATE INDEX ocode ON Orders (code LOCALE 1033 IGNORE WIDTH)");
  const std::string alias = Db->AliasName();
  // Orders sorts before the fixture's People in the table list.
  EXPECT_EQ(Query(u"SELECT * FROM #INDICES WHERE TABLE_NAME = 'Orders'"),
            (std::vector<std::string>{
                "0|Orders|0|Sequential Access Index|NO|0|nx1xDefault|TnxRefKeyDescriptor|" +
                    alias + "|True|",
                // A unique index made by SQL lets nulls repeat.
                "0|Orders|1|oid|NO (NULLS IGNORED)|0|nx1xDefault|TnxCompKeyDescriptor|" +
                    alias + "|False|",
                "0|Orders|2|owho|YES|0|nx1xDefault|TnxCompKeyDescriptor|" + alias + "|False|",
                "0|Orders|3|ocode|YES|0|nx1xDefault|TnxCompKeyDescriptor|" + alias +
                    "|False|"}));
  EXPECT_EQ(Query(u"SELECT * FROM #INDEXFIELDS WHERE TABLE_NAME = 'Orders'"),
            (std::vector<std::string>{
                "0|Orders|1|oid|0|id|False|NULLS AT BOTTOM|False|NULL|NULL|NULL|NULL|NULL|NULL|"
                "NULL|NULL",
                "0|Orders|2|owho|0|who|True|NULLS AT TOP|True|NULL|NULL|NULL|NULL|NULL|NULL|"
                "NULL|NULL",
                "0|Orders|2|owho|1|amount|True|NULLS AT TOP|False|NULL|NULL|NULL|NULL|NULL|NULL|"
                "NULL|NULL",
                // Kana type, non-space, symbols, width, string sort.
                "0|Orders|3|ocode|0|code|True|NULLS AT TOP|False|1033|English (United States)|"
                "False|False|False|True|False|INDEXSEGMENT"}));
  EXPECT_EQ(Query(u"SELECT * FROM #FILES WHERE TABLE_NAME = 'Orders'"),
            std::vector<std::string>{"0|Orders|0|nx1|4096"});
}

// The number signs in the name count as well as the keywords: ##x is made by a plain CREATE TABLE
// and still listed as LOCAL TEMPORARY. Temporary tables report PRESERVE as commit action, base
// tables NULL.
TEST_F(DicTablesSql2Structure, TemporaryNamesAndLocales) {
  Ran(u"CREATE TABLE Loc DEFAULT LOCALE 1031 (a VARCHAR(5), b VARCHAR(5) LOCALE 1033, n INT)");
  Ran(u"CREATE GLOBAL TEMPORARY TABLE ###mem (a INT)");
  Ran(u"CREATE TABLE ##x (a INT)");
  Ran(u"CREATE LOCAL TEMPORARY TABLE #x (a INT)");
  // The session's own #x is no table of the database, so it is not listed.
  EXPECT_EQ(Query(u"SELECT TABLE_NAME, TABLE_TYPE, COMMIT_ACTION, DEFAULT_LOCALE FROM #TABLES"),
            (std::vector<std::string>{"###mem|GLOBAL TEMPORARY|PRESERVE|0",
                                      "##x|LOCAL TEMPORARY|PRESERVE|0", "Loc|BASE TABLE|NULL|1031",
                                      "People|BASE TABLE|NULL|0"}));
  // Column b overrides the table's locale and says COLUMN. The integer n has no text to collate
  // but still reports the table's 1031.
  EXPECT_EQ(Query(u"SELECT FIELD_NAME, FIELD_LOCALE, LOCALE_DEFINED_AT FROM #FIELDS "
                  u"WHERE TABLE_NAME = 'Loc'"),
            (std::vector<std::string>{"a|1031|TABLE", "b|1033|COLUMN", "n|1031|TABLE"}));
}

// String lengths are in bytes and count a terminator: CHAR(4) takes 4 + 1 = 5, NCHAR(3) takes (3 +
// 1) * 2 = 8 and NVARCHAR(7) takes (7 + 1) * 2 = 16. REAL is stored as an eight-byte double and so
// reads back as DOUBLE PRECISION, while FLOAT is the four-byte single.
TEST_F(DicTablesSql2Structure, FieldTypesMadeBySql) {
  Ran(u"CREATE TABLE Ty (b BOOLEAN, c CHAR(4), v VARCHAR(6), nc NCHAR(3), nv NVARCHAR(7), "
      u"si SMALLINT, i INT, bi BIGINT, r REAL, f FLOAT, dc DECIMAL(10, 2), "
      u"d DATE, t TIME, ts TIMESTAMP, cl CLOB, nl NCLOB, bl BLOB, ai AUTOINC)");
  EXPECT_EQ(Query(u"SELECT FIELD_NAME, FIELD_TYPE_SQL, FIELD_TYPE_ZAVAZ, FIELD_LENGTH, "
                  u"FIELD_UNITS, FIELD_DECIMALS FROM #FIELDS WHERE TABLE_NAME = 'Ty'"),
            (std::vector<std::string>{
                "b|BOOLEAN|nxtBoolean|1|0|0",
                // A fixed-width string keeps its width as decimals.
                "c|CHARACTER|nxtNullString|5|4|4",
                "v|CHARACTER VARYING|nxtNullString|7|6|0",
                "nc|NATIONAL CHARACTER|nxtWideString|8|3|3",
                "nv|NATIONAL CHARACTER VARYING|nxtWideString|16|7|0",
                "si|SMALLINT|nxtInt16|2|5|0",
                "i|INTEGER|nxtInt32|4|10|0",
                "bi|BIGINT|nxtInt64|8|20|0",
                "r|DOUBLE PRECISION|nxtDouble|8|0|0",
                "f|FLOAT|nxtSingle|4|0|0",
                "dc|DECIMAL|nxtBCD|8|10|2",
                "d|DATE|nxtDate|4|0|0",
                "t|TIME|nxtTime|4|0|0",
                "ts|TIMESTAMP|nxtDateTime|8|0|0",
                "cl|CHARACTER LARGE OBJECT|nxtBLOBMemo|8|0|0",
                "nl|NATIONAL CHARACTER LARGE OBJECT|nxtBLOBWideMemo|8|0|0",
                "bl|BINARY LARGE OBJECT|nxtBLOB|8|0|0",
                "ai|AUTOINC|nxtAutoInc|4|10|0"}));
}

}  // namespace
}  // namespace nx::test
