// ALTER TABLE, DROP TABLE and DROP INDEX through the engine: each change
// as the dictionary and every row show it afterwards, refusals that leave
// the table as it was, the grammar and the stored form.
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "SqlStatementSupport.h"
#include "SqlTestStreamBytes.h"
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
#include "nxsrThreadContext.h"

namespace nx::test {
namespace {

// Two fixtures split the work. The engine fixture builds a table of kAlterRows rows for each test,
// runs SQL through RunCounted and then reads the dictionary and the rows back, so a test sees both
// the reported result and what the table really became. Refusal tests take a picture of columns,
// indexes or rows and compare it after the failed statement. The grammar fixture needs no table:
// it parses text, checks the node fields, and compares the stored bytes with hand-built ones, in
// both directions. Existing bytes and dictionary type numbers are written out as literals, so a
// change to either shows up as a failing test.
constexpr int kAlterRows = 1000;

// GoogleTest constructs this fixture anew for each TEST_F, so a test may drop, rename or refill t
// without affecting the next one. The helpers below open no table handle of their own that
// outlives the call, which matters because ALTER and DROP are refused while somebody holds the
// table.
class nxsqlAlterTableRun : public TSqlEngineWorld {
protected:
  // Filling happens in the constructor through Ran, so a failing CREATE or INSERT is reported as a
  // fatal failure of Ran, but construction itself carries on.
  nxsqlAlterTableRun() {
    Ran(u"CREATE TABLE t (a INT, s VARCHAR(20), d FLOAT, k INT)");
    // Rows a = 0..999, s = 'abcdef' on even rows, d = a / 2, k = a.
    std::u16string insert = u"INSERT INTO t VALUES ";
    // All rows go into one INSERT, so the table is filled by a single statement. For i = 3 the
    // text is (3, 'x', 3.5, 3) and for i = 4 it is (4, 'abcdef', 4.5, 4); no column holds NULL,
    // and tests that need one add their own row.
    for (int i = 0; i < kAlterRows; ++i) {
      if (i) insert += u", ";
      const std::string row = "(" + std::to_string(i) + ", " +
                              (i % 2 ? std::string("'x'") : std::string("'abcdef'")) + ", " +
                              std::to_string(i) + ".5, " + std::to_string(i) + ")";
      insert += nxStringToWideString(row, 0);
    }
    Ran(insert);
  }
  // Fails, naming its fault.
  void ExpectFails(std::u16string_view text, const std::string& message) {
    // The trace puts the SQL text into the failure output, which is what tells the entries apart
    // when this runs inside a loop over cases.
    SCOPED_TRACE(nxWideStringToString(std::u16string(text), 0));
    const TSqlRun run = RunCounted(text);
    EXPECT_NE(run.Code, 0);
    // Only a part of the message has to match, so a position or other text that the engine adds
    // around it does not break the test. Both checks are EXPECTs, so the remaining cases of a
    // table still run.
    EXPECT_NE(run.Message.find(message), std::string::npos) << run.Message;
  }
  // ASSERT_EQ leaves this helper only, not the test that called it: after a failed statement the
  // test goes on, and later failures may just follow from the first one reported.
  void Ran(std::u16string_view text) {
    const TSqlRun run = RunCounted(text);
    ASSERT_EQ(run.Code, 0) << nxWideStringToString(std::u16string(text), 0) << ": "
                           << run.Message;
  }
  // Each call fills a newly created dictionary, which the caller owns. An object fetched before a
  // change does not show that change, so tests call this again after every statement whose effect
  // they check. A nonzero result from the database, such as for a missing table, gives nullptr.
  std::unique_ptr<TnxServerDataDict> Dictionary(const std::string& table) {
    auto dictionary = TnxServerDataDict::Create();
    if (Db->DoGetDataDictionary(table, "", *dictionary) != 0) return nullptr;
    return dictionary;
  }
  // "name:type" of each column; "no table" when there is none.
  std::vector<std::string> Columns(const std::string& table) {
    // The type is printed as its enum number. With the columns made here INT shows as 8, BIGINT as
    // 9, FLOAT as 11 and VARCHAR as 24, so "k:8" turning into "k:9" is a recast from INT to
    // BIGINT. The order is that of the descriptor, which lets tests pick a column by position.
    auto dictionary = Dictionary(table);
    if (!dictionary) return {"no table"};
    std::vector<std::string> columns;
    const TnxFieldsDescriptor& fields = dictionary->FieldsDescriptor();
    for (int32_t i = 0; i < fields.GetFieldCount(); ++i)
      columns.push_back(fields.Field(i).Name() + ":" +
                        std::to_string(int32_t(fields.Field(i).FieldType())));
    return columns;
  }
  // Names come in descriptor order, and tests rely on a newly added index being last. A table
  // without any index of its own making still lists one, the sequential index, so a count of 1
  // means that nothing was added. A missing table and a missing descriptor both give an empty
  // list.
  std::vector<std::string> Indexes(const std::string& table) {
    std::vector<std::string> names;
    auto dictionary = Dictionary(table);
    if (!dictionary || !dictionary->IndicesDescriptor()) return names;
    const TnxMainIndicesDescriptor& indices = *dictionary->IndicesDescriptor();
    for (int32_t i = 0; i < indices.IndexCount(); ++i) names.push_back(indices.Index(i).Name());
    return names;
  }
  // Ordering by a makes two results comparable element by element, whatever order a rebuilt table
  // stores its rows in. Column a must therefore still exist under that name. Each row is one
  // string with its values separated by "|".
  std::vector<std::string> AllRows(std::u16string_view columns) {
    return Query(u"SELECT " + std::u16string(columns) + u" FROM t ORDER BY a");
  }
  // The pointer refers into the dictionary passed in and is valid only while that dictionary
  // lives, so tests keep the unique_ptr in a local variable. An unknown name gives nullptr, and
  // the callers below dereference without asking, so they name only columns that must exist.
  TnxFieldDescriptor* Field(TnxDataDictionary& dictionary, std::string_view name) {
    TnxFieldsDescriptor& fields = dictionary.FieldsDescriptor();
    const int32_t index = fields.IndexOfField(name);
    return index < 0 ? nullptr : &fields.Field(index);
  }
};

// One picture of the original four columns is taken at the start and compared after each of the
// changes, so a change that moved, lost or altered a value is caught at the step that did it.
TEST_F(nxsqlAlterTableRun, ColumnChangesKeepEveryRow) {
  const std::vector<std::string> before = AllRows(u"a, s, d, k");
  ASSERT_EQ(before.size(), size_t(kAlterRows));

  Ran(u"ALTER TABLE t ADD c INT DEFAULT 7");
  EXPECT_EQ(Columns("t"), (std::vector<std::string>{"a:8", "s:24", "d:11", "k:8", "c:8"}));
  const std::vector<std::string> added = AllRows(u"a, c");
  ASSERT_EQ(added.size(), size_t(kAlterRows)) << added.front();
  // The default has to reach rows that existed before the column did, not only rows inserted
  // later; each must end in the new value.
  for (const std::string& row : added) EXPECT_TRUE(row.ends_with("|7")) << row;
  EXPECT_EQ(AllRows(u"a, s, d, k"), before);

  // Rows carry values without column names, so the picture taken under the name s can be compared
  // with a query that says s2.
  Ran(u"ALTER TABLE t ALTER COLUMN s RENAME TO s2 IGNORE");
  EXPECT_EQ(AllRows(u"a, s2, d, k"), before);

  // Only the type number may change. The values print the same as INT and as BIGINT, so the same
  // picture still fits.
  Ran(u"ALTER TABLE t ALTER k CAST AS BIGINT IGNORE");
  EXPECT_EQ(Columns("t")[3], "k:9");
  EXPECT_EQ(AllRows(u"a, s2, d, k"), before);

  Ran(u"ALTER TABLE t DROP COLUMN c");
  EXPECT_EQ(Columns("t"), (std::vector<std::string>{"a:8", "s2:24", "d:11", "k:9"}));
  EXPECT_EQ(AllRows(u"a, s2, d, k"), before);
  // The column went away two statements earlier, so this succeeds only because IF EXISTS turns the
  // missing column into no error.
  Ran(u"ALTER TABLE t DROP COLUMN IF EXISTS c");
}

// Even rows hold 'abcdef', six characters, which VARCHAR(3) cannot take, while the 'x' of odd rows
// would fit. The statement must fail as a whole, so neither the layout nor any row may show a
// partly done conversion.
TEST_F(nxsqlAlterTableRun, AValueTheNewLayoutCannotHoldLeavesTheTableAsItWas) {
  const std::vector<std::string> before = AllRows(u"a, s, d, k");
  const TSqlRun run = RunCounted(u"ALTER TABLE t ALTER s CAST VARCHAR(3) IGNORE");
  EXPECT_NE(run.Code, 0);
  EXPECT_EQ(Columns("t")[1], "s:24");
  auto dictionary = Dictionary("t");
  // The type number is the same for any VARCHAR length, so the declared length is checked as well:
  // 20 shows that the new layout did not stay behind.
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
  // All cases run against the same table, which works because each is refused; the column list
  // after the loop confirms that none of them got through.
  for (const TCase& c : cases) ExpectFails(c.Sql, c.Message);
  EXPECT_EQ(Columns("t"), (std::vector<std::string>{"a:8", "s:24", "d:11", "k:8"}));
}

// A separate table with one column is used because t has four. The check pins the exact code
// 10003, where most refusals here are recognised by their message.
TEST_F(nxsqlAlterTableRun, TheOnlyColumnCannotBeDropped) {
  Ran(u"CREATE TABLE one (x INT)");
  const TSqlRun run = RunCounted(u"ALTER TABLE one DROP x");
  EXPECT_EQ(run.Code, 10003);
  EXPECT_NE(run.Message.find("The table descriptor requires a minimum of one column definition"),
            std::string::npos)
      << run.Message;
  EXPECT_EQ(Columns("one"), std::vector<std::string>{"x:8"});
}

// A CHECK that names a column ties that column down: dropping, renaming and recasting are each
// refused, and the test then shows the ways past it, by IGNORE or by removing the constraint.
TEST_F(nxsqlAlterTableRun, AColumnInTheTablesOwnCheckStays) {
  Ran(u"ALTER TABLE t ADD CONSTRAINT k_pos CHECK (k >= 0)");
  // The three refusals share one wording and differ only in the verb, so the lambda builds the
  // full text from it.
  const auto refusal = [](const std::string& verb) {
    return "The column \"t.k\" cannot be " + verb + ". It is referred to from the table \"t\"";
  };
  // DROP COLUMN is refused without any RESTRICT written, while rename and recast below state the
  // mode explicitly.
  ExpectFails(u"ALTER TABLE t DROP COLUMN k", refusal("dropped"));
  ExpectFails(u"ALTER TABLE t ALTER k RENAME TO k2 RESTRICT", refusal("renamed"));
  ExpectFails(u"ALTER TABLE t ALTER k CAST AS BIGINT RESTRICT", refusal("recast"));
  EXPECT_EQ(Columns("t"), (std::vector<std::string>{"a:8", "s:24", "d:11", "k:8"}));
  // A column the CHECK does not name drops; IGNORE recasts past the CHECK.
  Ran(u"ALTER TABLE t DROP COLUMN d");
  Ran(u"ALTER TABLE t ALTER k CAST AS BIGINT IGNORE");
  EXPECT_EQ(Columns("t"), (std::vector<std::string>{"a:8", "s:24", "k:9"}));
  // Once the CHECK is gone the column drops and writes go on.
  Ran(u"ALTER TABLE t DROP CONSTRAINT k_pos");
  Ran(u"ALTER TABLE t DROP COLUMN k");
  // With d and k gone only a and s remain, hence two values. The row goes in after the CHECK was
  // removed, and the count becomes 1000 + 1 = 1001.
  Ran(u"INSERT INTO t VALUES (-1, 'z')");
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM t"), std::vector<std::string>{"1001"});
}

// Each property is set and then looked up in a newly fetched dictionary. The descriptor's class
// tells the kinds of default apart: a constant, EMPTY, or nullptr for none.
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
  // This can succeed because every row already has a value in a; the refused counterpart with a
  // NULL present is tested separately.
  Ran(u"ALTER TABLE t ALTER a ADD CONSTRAINT NOT NULL");
  dictionary = Dictionary("t");
  EXPECT_TRUE(Field(*dictionary, "a")->fdRequired());
  Ran(u"ALTER TABLE t ALTER a DROP CONSTRAINT NOT NULL");
  dictionary = Dictionary("t");
  EXPECT_FALSE(Field(*dictionary, "a")->fdRequired());
}

TEST_F(nxsqlAlterTableRun, ANotNullColumnHoldingNullIsRefusedUnchanged) {
  // Naming only a leaves s, d and k NULL in this row, and the NULL in k is what the following
  // constraint must stumble over.
  Ran(u"INSERT INTO t (a) VALUES (5000)");
  const std::vector<std::string> before = AllRows(u"a, s, d, k");
  // A refused constraint must leave three things alone: the required flag, the rows, and the row
  // that holds the NULL, which is part of the picture taken before.
  const TSqlRun run = RunCounted(u"ALTER TABLE t ALTER k ADD CONSTRAINT NOT NULL");
  EXPECT_NE(run.Code, 0);
  auto dictionary = Dictionary("t");
  EXPECT_FALSE(Field(*dictionary, "k")->fdRequired());
  EXPECT_EQ(AllRows(u"a, s, d, k"), before);
  // A new NOT NULL column without default over rows is refused likewise.
  EXPECT_NE(RunCounted(u"ALTER TABLE t ADD n INT NOT NULL").Code, 0);
  EXPECT_EQ(Columns("t").size(), 4u);
}

// UNIQUE on a column creates an index with a generated name, and that index then holds the column
// in place. The test follows the whole chain: refused drop, refused recast, dropping the index by
// name, and finally dropping the column.
TEST_F(nxsqlAlterTableRun, UniqueColumnsGetTheirIndexAndHoldTheirColumn) {
  // There is no DEFAULT, so the thousand existing rows have no value for c, and the statement
  // still succeeds although the column is declared unique.
  Ran(u"ALTER TABLE t ADD c INT UNIQUE");
  EXPECT_EQ(Indexes("t").back(), "$SQL$UNIQUE$INDEX#0");
  // The index's first column is a dependant.
  const TSqlRun run = RunCounted(u"ALTER TABLE t DROP c");
  EXPECT_NE(run.Code, 0);
  EXPECT_NE(run.Message.find("The column \"c\" cannot be dropped. It is referred to from the "
                             "index \"Index: $SQL$UNIQUE$INDEX#0"),
            std::string::npos)
      << run.Message;
  // RESTRICT makes the dependent index count against the recast, in the same way as it counted
  // against the drop.
  const TSqlRun recast = RunCounted(u"ALTER TABLE t ALTER c CAST BIGINT RESTRICT");
  EXPECT_NE(recast.Message.find("cannot be recast"), std::string::npos) << recast.Message;
  // DROP INDEX of a unique constraint index, then the column can go.
  Ran(u"DROP INDEX t.\"$SQL$UNIQUE$INDEX#0\"");
  Ran(u"ALTER TABLE t DROP c");
  EXPECT_EQ(Columns("t").size(), 4u);
}

// Constraints are followed to where they are kept: a primary key as an index with a fixed name, a
// CHECK as an entry in the validations descriptor of the fields.
TEST_F(nxsqlAlterTableRun, TableConstraintsComeAndGo) {
  Ran(u"ALTER TABLE t ADD CONSTRAINT pk PRIMARY KEY (a)");
  auto dictionary = Dictionary("t");
  const TnxIndexDescriptor* primary =
      dictionary->IndicesDescriptor()->GetIndexByName("$SQL$PRIMARYKEY$INDEX#");
  ASSERT_NE(primary, nullptr);
  // The name given by the user is kept as the constraint name, apart from the index's own fixed
  // name. DROP CONSTRAINT further down uses this name, not the index name.
  EXPECT_EQ(primary->ConstraintName(), "pk");
  // The statement did not say NOT NULL; becoming a key column sets the flag.
  EXPECT_TRUE(Field(*dictionary, "a")->fdRequired());

  // Without a name this CHECK is stored as $SQL$DEFAULTCHECK. That is why the second unnamed CHECK
  // in the cases below is refused with this name in its message.
  Ran(u"ALTER TABLE t ADD CHECK (d >= 0)");
  Ran(u"ALTER TABLE t ADD CONSTRAINT k_pos CHECK (k >= 0)");
  struct TCase {
    std::u16string_view Sql;
    std::string Message;
  };
  // UNIQUE (a) is refused because the primary key already covers exactly that set of columns, so
  // these cases depend on pk and the unnamed CHECK still being there. They must run before the
  // DROP CONSTRAINT statements.
  const TCase cases[] = {
      {u"ALTER TABLE t ADD UNIQUE (a)",
       "Table t already has a unique constraint with this set of columns"},
      {u"ALTER TABLE t ADD UNIQUE (zz)",
       "Column zz referenced in table constraint not found in table t"},
      {u"ALTER TABLE t ADD CHECK (a > 1)", "$SQL$DEFAULTCHECK"},
      {u"ALTER TABLE t DROP CONSTRAINT zz", "No such constraint found:\"zz\""},
  };
  for (const TCase& c : cases) ExpectFails(c.Sql, c.Message);
  Ran(u"ALTER TABLE t DROP CONSTRAINT IF EXISTS zz");
  Ran(u"ALTER TABLE t DROP CONSTRAINT k_pos");
  Ran(u"ALTER TABLE t DROP CONSTRAINT pk");
  dictionary = Dictionary("t");
  EXPECT_EQ(dictionary->IndicesDescriptor()->GetIndexByName("$SQL$PRIMARYKEY$INDEX#"), nullptr);
  const auto* validations = dynamic_cast<const TnxFieldValidationsDescriptor*>(
      dictionary->FieldsDescriptor().ValidationsDescriptor());
  ASSERT_NE(validations, nullptr);
  // Here -1 means not found. The unnamed CHECK stands at position 0, which shows that dropping
  // k_pos removed one entry and kept the other.
  EXPECT_EQ(validations->IndexOfValidation("k_pos"), -1);
  EXPECT_EQ(validations->IndexOfValidation("$SQL$DEFAULTCHECK"), 0);
}

// A primary key needs both a NOT NULL flag and an index. When a NULL in k stops it with code 9732,
// neither of the two may remain; the one index left is the sequential one that the table started
// with.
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
  // A table's description is kept on its first file descriptor, a column's on the field
  // descriptor.
  EXPECT_EQ(Dictionary("t")->FilesDescriptor().File(0).Description(), "the rows");
  Ran(u"ALTER TABLE t ALTER a SET DESCRIPTION 'key'");
  auto dictionary = Dictionary("t");
  EXPECT_EQ(Field(*dictionary, "a")->Description(), "key");
  // After the rename the old name must no longer open and the new one must show all four columns,
  // so a copy that left the original behind would fail.
  Ran(u"ALTER TABLE t RENAME TO u IGNORE");
  EXPECT_EQ(Columns("t"), std::vector<std::string>{"no table"});
  EXPECT_EQ(Columns("u").size(), 4u);
  // A new name that contains a path is refused, and the table must still be found under u
  // afterwards.
  EXPECT_NE(RunCounted(u"ALTER TABLE u RENAME TO \"../v\" IGNORE").Code, 0);
  EXPECT_EQ(Columns("u").size(), 4u);
}

// DROP TABLE and DROP INDEX both fail on a missing object unless IF EXISTS is written, so each
// form is run in both ways.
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
  // t has no foreign key and no index of this name, yet the message speaks of an implicit
  // constraint index and not of a missing one. The name alone is enough for this refusal, in
  // contrast to the unique constraint index, which DROP INDEX does accept.
  const TSqlRun implicit = RunCounted(u"DROP INDEX t.\"$SQL$FOREIGNKEY$DETAIL$INDEX#0$u\"");
  EXPECT_NE(implicit.Message.find("Can't drop implicit SQL constraint index with DROP INDEX"),
            std::string::npos)
      << implicit.Message;

  Ran(u"DROP TABLE t");
  EXPECT_EQ(Columns("t"), std::vector<std::string>{"no table"});
  // A "#" table lives as long as its statement's script.
  Ran(u"CREATE LOCAL TEMPORARY TABLE #tmp (a INT); DROP TABLE #tmp");
  // The first DROP inside the script has already removed the table, so the second one is what
  // fails.
  EXPECT_NE(RunCounted(u"CREATE LOCAL TEMPORARY TABLE #tmp (a INT); DROP TABLE #tmp; "
                       u"DROP TABLE #tmp")
                .Code,
            0);
}

// An open table proxy in the same thread is enough to block ALTER and DROP. The two must fail
// without spoiling the open proxy, and the same statements must work once it is released.
TEST_F(nxsqlAlterTableRun, AnotherSessionHoldingTheTableRefusesCleanly) {
  TnxSqlDatabaseProxy& proxy = nxGetSqlDatabaseProxy(*Db, TnxSqlEngine::kLocale, dmPersistant);
  // OpenTable hands back a raw pointer that the unique_ptr takes over; releasing it is what closes
  // the table.
  std::unique_ptr<TnxSqlTableProxy> held(proxy.OpenTable(nullptr, "", "", true, 1, "", "t"));
  ASSERT_NE(held, nullptr);
  EXPECT_NE(RunCounted(u"ALTER TABLE t ADD c INT").Code, 0);
  EXPECT_NE(RunCounted(u"DROP TABLE t").Code, 0);
  EXPECT_EQ(Columns("t").size(), 4u);
  // The proxy must still be able to read after the refused statements. This has to come before the
  // reset, which ends its use.
  ASSERT_TRUE(held->First());
  held.reset();
  Ran(u"ALTER TABLE t ADD c INT");
  Ran(u"DROP TABLE t");
}

// Session B on its thread holds t open and reads; session A, here, tries
// each change while B holds it, then again once B has closed it. The
// latches order the steps; nothing waits on the clock.
TEST_F(nxsqlAlterTableRun, TwoSessionsChangeATableOnlyOnceTheOtherHasClosedIt) {
  // A second database object from the same world gives B a session apart from the Db that
  // RunCounted and the dictionary helpers work with.
  TnxServerDatabase* other = World.Database();
  ASSERT_NE(other, nullptr);
  const std::vector<std::string> indexesBefore = Indexes("t");
  // Each latch hands over one step: holding tells A that the table is open, tried lets B go on
  // reading, and closed tells A that B has let go of the table.
  std::latch holding(1), tried(1), closed(1);
  // The start value -1 cannot come from reading, so if B never gets to its loop the later
  // comparison fails instead of passing by chance. A reads both variables only after join, so they
  // need no lock.
  int32_t readByOther = -1;
  int64_t sumReadByOther = -1;
  std::thread holder([&] {
    struct TSignals {
      std::latch& Holding;
      std::latch& Closed;
      ~TSignals() {
        Holding.count_down();
        Closed.count_down();
      }
    } signals{holding, closed};
    // The thread works the proxy directly, outside any request's deadline.
    nxStartOperationTimeout(0, true);
    // The table proxy is declared inside this block while signals is declared outside it. The
    // proxy is thus destroyed, and the table closed, before the destructor of signals releases the
    // closed latch. Moving the proxy out of the block could let A retry while the table is still
    // held.
    try {
      TnxSqlDatabaseProxy& proxy =
          nxGetSqlDatabaseProxy(*other, TnxSqlEngine::kLocale, dmPersistant);
      std::unique_ptr<TnxSqlTableProxy> held(proxy.OpenTable(nullptr, "", "", true, 0, "", "t"));
      if (!held || !held->First()) return;
      holding.count_down();
      // B stops here with the table open, which keeps it held for the whole time in which A tries
      // its statements.
      tried.wait();
      // B reads on: every row as it was.
      readByOther = 0;
      sumReadByOther = 0;
      TnxSqlFieldProxy& a = *held->FindField("a");
      // First has already placed the proxy on the first row, so the body runs before Next is
      // called; calling Next at the start would lose a row.
      for (bool more = true; more; more = held->Next()) {
        Variant value;
        a.GetValue(nullptr, value);
        ++readByOther;
        sumReadByOther += value.AsInteger();
      }
    } catch (const std::exception& e) {
      // An exception that left the thread function would end the whole program, so it is turned
      // into a test failure here.
      ADD_FAILURE() << e.what();
    }
  });
  holding.wait();
  const struct {
    const char16_t* Text;
    const char* Refusal;
  } changes[] = {
      {u"ALTER TABLE t ADD c INT", "Unable to open table \"t\"  at line 1, pos 13"},
      {u"CREATE INDEX ix ON t (a)", "Unable to open table \"t\"  at line 1, pos 20"},
      {u"DROP TABLE t", "Can't DROP table. Unable to open table for exclusive use:\"t\""}};
  std::vector<TSqlRun> refused;
  // Results are only collected while B waits and are judged after join. An ASSERT that returned
  // from here would destroy a thread that can still be joined, which terminates the process, and B
  // would never be released.
  for (const auto& change : changes) refused.push_back(RunCounted(change.Text));
  // The dictionary can be read while B holds the table; these two pictures show the state right
  // after the refusals and before B closes.
  const std::vector<std::string> columnsWhileHeld = Columns("t");
  const std::vector<std::string> indexesWhileHeld = Indexes("t");
  tried.count_down();
  closed.wait();
  holder.join();

  for (size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(nxWideStringToString(changes[i].Text, 0));
    EXPECT_NE(refused[i].Code, 0);
    EXPECT_NE(refused[i].Message.find(changes[i].Refusal), std::string::npos)
        << refused[i].Message;
  }
  EXPECT_EQ(columnsWhileHeld.size(), 4u);
  EXPECT_EQ(indexesWhileHeld, indexesBefore);
  EXPECT_EQ(readByOther, kAlterRows);
  // The values of a run from 0 to 999, so the sum is 1000 * 999 / 2 = 499500. Together with the
  // row count this catches a row that was read twice in place of another.
  EXPECT_EQ(sumReadByOther, int64_t(kAlterRows) * (kAlterRows - 1) / 2);
  // The same three changes are now run again in the same order, and each must succeed because
  // nobody holds the table any more.
  Ran(u"ALTER TABLE t ADD c INT");
  EXPECT_EQ(Columns("t").size(), 5u);
  Ran(u"CREATE INDEX ix ON t (a)");
  EXPECT_EQ(Indexes("t").back(), "ix");
  Ran(u"DROP TABLE t");
  EXPECT_EQ(Columns("t"), std::vector<std::string>{"no table"});
}

TEST_F(nxsqlAlterTableRun, CreateIndexSegmentsAndRefusals) {
  // The values of a are all different, so the pair (a, s) is unique even though s repeats.
  Ran(u"CREATE UNIQUE INDEX ix ON t (a DESC NULLS LAST, s)");
  auto dictionary = Dictionary("t");
  const TnxIndexDescriptor* index = dictionary->IndicesDescriptor()->GetIndexByName("ix");
  ASSERT_NE(index, nullptr);
  // A unique index made by CREATE INDEX gets the mode that exempts NULL from the uniqueness rule.
  EXPECT_EQ(index->DuplicatesMode(), nxIndexUniqueUnlessNull);
  // The cast to a reference throws if the key is of another kind, so the lines after it can rely
  // on having a composite key.
  const auto& key = dynamic_cast<const TnxCompKeyDescriptor&>(index->KeyDescriptor());
  ASSERT_EQ(key.GetKeyFieldCount(), 2);
  EXPECT_FALSE(key.GetKeyField(0).Ascending());
  // NULLS LAST is kept as nbBottom. The second segment says nothing about order or NULL and shows
  // the defaults, ascending and nbTop.
  EXPECT_EQ(key.GetKeyField(0).NullBehaviour(), nbBottom);
  EXPECT_TRUE(key.GetKeyField(1).Ascending());
  EXPECT_EQ(key.GetKeyField(1).NullBehaviour(), nbTop);

  // Duplicates under a unique index: 9729, and no index stays.
  const TSqlRun dup = RunCounted(u"CREATE UNIQUE INDEX iy ON t (s)");
  EXPECT_EQ(dup.Code, 9729) << dup.Message;
  // Two means the sequential index and ix. The count is checked again after the refused cases and
  // falls to one when ix is dropped.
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
  for (const TCase& c : cases) ExpectFails(c.Sql, c.Message);
  EXPECT_EQ(Indexes("t").size(), 2u);
  Ran(u"DROP INDEX t.ix");
  EXPECT_EQ(Indexes("t").size(), 1u);
}

// A primary index does three things at once: it is created, it makes its column required, and it
// becomes the table's default index. When one of its columns holds NULL, nothing of this may
// remain.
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
  // The position is checked fatally first, because the next line uses it to fetch the index.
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

// Whether an index can be added depends on the kind of temporary table and on whether it has rows:
// an empty "#" table accepts one, a filled one refuses, and a filled "##" table accepts.
TEST_F(nxsqlAlterTableRun, PrivateTemporaryTablesTakeIndexesOnlyWhileEmpty) {
  // A "#" table lives as long as its statement's script.
  Ran(u"CREATE LOCAL TEMPORARY TABLE #p (a INT); CREATE INDEX i0 ON #p (a)");
  // CREATE, INSERT and CREATE INDEX must share one script, since the table would not exist for a
  // statement run separately.
  const TSqlRun run = RunCounted(
      u"CREATE LOCAL TEMPORARY TABLE #p (a INT); INSERT INTO #p VALUES (1); "
      u"CREATE INDEX i1 ON #p (a)");
  EXPECT_NE(run.Message.find("You cannot add an index to a non-empty # table. Use a ## or ### "
                             "table instead"),
            std::string::npos)
      << run.Message;
  // By contrast, the "##" table is still there for the next two statements, although each is run
  // on its own.
  Ran(u"CREATE TABLE ##g (a INT)");
  Ran(u"INSERT INTO ##g VALUES (1)");
  Ran(u"CREATE INDEX i1 ON ##g (a)");
}

// ------------------------------------------------------------ grammar

std::unique_ptr<TnxSqlBlock> AtParse(std::u16string_view text,
                                     std::unique_ptr<TTokenList>& tokens) {
  // The token list goes out through the reference and so lives in the caller's scope. Callers that
  // keep the block declare the list first, so the block is destroyed before it.
  return nxSqlParseScript(text, tokens);
}

// Parsing and streaming need the SQL startup scope but no database, so these tests create no table
// and never execute a statement.
class nxsqlAlterTableGrammar : public ::testing::Test {
protected:
  TSqlStartupScope Startup;
};

// Each statement is boiled down to its action number and a string of facts. Actions run from 0 to
// 7, and one number can cover several forms: every ALTER COLUMN change except the description is
// action 1.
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
    // A fact is added only when its field differs from the empty or zero state. The comparison
    // therefore also fails when the parser sets something that the statement did not ask for. For
    // "ALTER c RENAME TO d IGNORE" the result is "t rename=d mode=1".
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
    // Zero means that no mode was written, 1 is IGNORE and 2 is RESTRICT.
    if (alter->DependencyMode) facts += " mode=" + std::to_string(alter->DependencyMode);
    if (alter->IfExists) facts += " ifexists";
    if (!alter->ConstraintName.Get().empty()) facts += " constraint=" + alter->ConstraintName.Get();
    EXPECT_EQ(facts, c.Facts);
  }
}

TEST_F(nxsqlAlterTableGrammar, IncompleteFormsAreSyntaxErrors) {
  // Renaming a table and casting a column both need IGNORE or RESTRICT at the end, and DROP INDEX
  // needs the table in front of the index name; each entry leaves out just that part.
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
  // The counterpart that must parse: both statements are in one script, so they are fetched as
  // statements 0 and 1, with all parts of the dotted name landing in their own fields.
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

// Parses one statement and reads its stored form back: equal, and writing
// the same bytes. The bytes; empty when the text does not parse.
std::string AtRoundTrip(std::u16string_view sql) {
  std::unique_ptr<TTokenList> tokens;
  std::unique_ptr<TnxSqlBlock> block;
  try {
    block = AtParse(sql, tokens);
  } catch (const std::exception& e) {
    // The failure is recorded here and the empty string returned, so a caller that goes on to
    // compare bytes fails as well and does not touch a missing block.
    ADD_FAILURE() << e.what();
    return "";
  }
  const TnxSqlNode& node = *block->GetStatement(0);
  const std::string bytes = SqlStreamOf(node);
  auto back = SqlNodeOf(bytes);
  // Equality is asked of the node that was read back, and the second writing then compares the
  // bytes too, so a difference that only one of the two checks would notice still fails.
  EXPECT_TRUE(back->Equals(&node));
  EXPECT_EQ(SqlStreamOf(*back), bytes);
  return bytes;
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
  // These forms are checked only for surviving the round trip; the tests further down fix the
  // exact bytes.
  for (std::u16string_view sql : statements) {
    SCOPED_TRACE(nxWideStringToString(std::u16string(sql), 0));
    EXPECT_FALSE(AtRoundTrip(sql).empty());
  }
  // A CAST without compare flags stores an all-off flags node and reads
  // back as none.
  std::unique_ptr<TTokenList> tokens;
  auto block = AtParse(u"ALTER TABLE t ALTER c CAST AS INT IGNORE", tokens);
  const std::string bytes = SqlStreamOf(*block->GetStatement(0));
  EXPECT_NE(bytes.find("TnxSqlCompareFlags"), std::string::npos);
  auto back = SqlNodeOf(bytes);
  EXPECT_EQ(dynamic_cast<TnxSqlALTERTABLE&>(*back).CompareFlags(), nullptr);

  // An index element stores its collation resolved to the locale.
  const std::u16string collation = nxLocaleToName(1033);
  // The name for locale 1033 is looked up at run time and not written into the test. Without a
  // name the statement below would not test a collation at all, hence the fatal check.
  ASSERT_FALSE(collation.empty());
  block = AtParse(u"CREATE INDEX i ON t (s COLLATE '" + collation + u"')", tokens);
  // The element is streamed by itself, without its CREATE INDEX around it, so that its locale can
  // be read directly from the node that comes back.
  auto element = SqlNodeOf(SqlStreamOf(
      dynamic_cast<TnxSqlCREATEINDEX&>(*block->GetStatement(0)).GetElement(0)));
  EXPECT_EQ(dynamic_cast<TnxSqlIndexElement&>(*element).LocaleNumber, 1033);
}

// The head every ALTER TABLE writes, up to the spare name: the column of
// an ALTER COLUMN and the names; no default, definition or constraint.
TSqlStreamBytes AtAlterColumnHead(int32_t version, int32_t action, bool ifExists,
                                  std::string_view table, std::string_view database) {
  // The order of these calls is the order of the bytes. The builder is returned unfinished:
  // callers append the version 2 tail themselves, or take the bytes as they are for version 1.
  TSqlStreamBytes bytes;
  bytes.Node("TnxSqlALTERTABLE", version)
      .Int(action)
      .Bool(ifExists)
      .Bool(true).Column("c")
      .Int(0)                              // default kind
      .Bool(false)                         // default literal
      .Bool(false).Bool(false).Bool(false) // DROP DEFAULT, ADD NOT NULL, DROP NOT NULL
      .Bool(false)                         // column definition
      .Str(table).Str(database)
      .Wide(u"").Wide(u"")                 // table and column descriptions
      .Bool(false)                         // constraint
      .Str("").Str("");                    // constraint name, spare name
  return bytes;
}

// Parses one statement and compares its stored form with the expected
// bytes.
void AtExpectGolden(std::u16string_view sql, const std::string& expected) {
  SCOPED_TRACE(nxWideStringToString(std::u16string(sql), 0));
  // The round trip inside also proves that the expected bytes can be read, so a golden string that
  // matches is known to work in both directions.
  EXPECT_EQ(AtRoundTrip(sql), expected);
}

// The dependency mode opens the tail, followed by the CAST and RENAME flags and the new name,
// which is written even when empty. Type, sizes, character set, collation and compare flags follow
// only when the CAST flag is true, so a reader must look at that flag to know where the node ends.
TEST_F(nxsqlAlterTableGrammar, GoldenBytesOfAlterTable) {
  // No CAST: the version-2 tail stops after the new name.
  AtExpectGolden(u"ALTER TABLE t ALTER c RENAME TO d IGNORE",
                 AtAlterColumnHead(2, 1, false, "t", "")
                     .Int(1)                   // IGNORE
                     .Bool(false).Bool(true)   // CAST, RENAME column
                     .Str("d")
                     .Get());
  // CAST: type, decimals, size, the character set and collation with their
  // resolved numbers, and the compare flags.
  AtExpectGolden(
      u"ALTER TABLE db.t ALTER c CAST AS VARCHAR(10) CODEPAGE 1252 LOCALE 1033 IGNORE WIDTH "
      u"RESTRICT",
      AtAlterColumnHead(2, 1, false, "t", "db")
          .Int(2)                  // RESTRICT
          .Bool(true).Bool(false)  // CAST, RENAME column
          .Str("")
          .Int(nxtNullString).Int(0).Int(10)
          .Str("").Int(1252)       // character set, code page
          .Str("").Int(1033)       // collation, locale
          .CompareFlags(false, false, false, true, false)
          .Get());
  // A CAST without compare flags still writes the node, all five off.
  AtExpectGolden(u"ALTER TABLE t ALTER c CAST AS BIGINT IGNORE",
                 AtAlterColumnHead(2, 1, false, "t", "")
                     .Int(1)
                     .Bool(true).Bool(false)
                     .Str("")
                     .Int(nxtInt64).Int(0).Int(0)
                     .Str("").Int(0).Str("").Int(0)
                     .CompareFlags(false, false, false, false, false)
                     .Get());
}

TEST_F(nxsqlAlterTableGrammar, AVersionOneAlterTableReadsWithoutTheTail) {
  // The head alone is a complete version 1 node. The fields that it lacks must come out as zero,
  // false or empty, the same as for a parsed DROP COLUMN that gives no mode.
  const std::string v1 = AtAlterColumnHead(1, 2, true, "t", "").Get();
  auto read = SqlNodeOf(v1);
  auto& alter = dynamic_cast<TnxSqlALTERTABLE&>(*read);
  EXPECT_EQ(alter.Action, 2);
  EXPECT_TRUE(alter.IfExists);
  EXPECT_EQ(alter.DependencyMode, 0);
  EXPECT_FALSE(alter.Cast);
  EXPECT_FALSE(alter.RenameColumn);
  EXPECT_EQ(alter.NewName.Get(), "");
  std::unique_ptr<TTokenList> tokens;
  auto block = AtParse(u"ALTER TABLE t DROP COLUMN IF EXISTS c", tokens);
  EXPECT_TRUE(read->Equals(block->GetStatement(0)));
  // Written again it takes the current form: version 2 and the tail.
  EXPECT_EQ(SqlStreamOf(*read), AtAlterColumnHead(2, 2, true, "t", "")
                                    .Int(0).Bool(false).Bool(false).Str("")
                                    .Get());
}

TEST_F(nxsqlAlterTableGrammar, GoldenBytesOfCreateIndexDropIndexAndDropTable) {
  // The 2 after the names is the number of elements that follow. IGNORE CASE has its own flag in
  // the element, while IGNORE KANA TYPE goes into the compare flags. Those are written only behind
  // a true flag, so element a has just false there, unlike the CAST of ALTER TABLE, which writes
  // the node in any case.
  AtExpectGolden(
      u"CREATE UNIQUE INDEX i ON db.t (a DESC NULLS LAST, b LOCALE 1033 IGNORE KANA TYPE "
      u"IGNORE CASE NO NULLS)",
      TSqlStreamBytes()
          .Node("TnxSqlCREATEINDEX")
          .Bool(true).Bool(false)  // UNIQUE, PRIMARY
          .Str("i").Str("t").Str("db")
          .Int(2)
          .Node("TnxSqlIndexElement")
          .Column("a")
          .Bool(true).Bool(false)  // DESC, IGNORE CASE
          .Bool(false)             // compare flags
          .Int(0).Int(nbBottom)    // locale, null behaviour
          .Node("TnxSqlIndexElement")
          .Column("b")
          .Bool(false).Bool(true)
          .Bool(true).CompareFlags(true, false, false, false, false)
          .Int(1033).Int(nbFilterNull)
          .Get());
  // With nothing but a column given, the element shows all defaults: ascending, no compare flags,
  // locale 0 and nbTop. The empty database name is still written.
  AtExpectGolden(u"CREATE PRIMARY INDEX p ON t (a)",
                 TSqlStreamBytes()
                     .Node("TnxSqlCREATEINDEX")
                     .Bool(false).Bool(true)
                     .Str("p").Str("t").Str("")
                     .Int(1)
                     .Node("TnxSqlIndexElement")
                     .Column("a")
                     .Bool(false).Bool(false).Bool(false)
                     .Int(0).Int(nbTop)
                     .Get());
  // The database name first, then index and table.
  AtExpectGolden(u"DROP INDEX IF EXISTS db.t.i",
                 TSqlStreamBytes()
                     .Node("TnxSqlDROPINDEX")
                     .Str("db").Str("i").Str("t")
                     .Bool(true)
                     .Get());
  // Without a database the field stays in its place as an empty string, so index and table keep
  // their positions.
  AtExpectGolden(u"DROP INDEX t.i",
                 TSqlStreamBytes().Node("TnxSqlDROPINDEX").Str("").Str("i").Str("t")
                     .Bool(false).Get());
  // DROP TABLE keeps no database name.
  AtExpectGolden(u"DROP TABLE IF EXISTS t",
                 TSqlStreamBytes().Node("TnxSqlDROPTABLE").Str("t").Bool(true).Get());
  AtExpectGolden(u"DROP TABLE t",
                 TSqlStreamBytes().Node("TnxSqlDROPTABLE").Str("t").Bool(false).Get());
}

}  // namespace
}  // namespace nx::test
