// Foreign keys from SQL text to real rows: CREATE TABLE and ALTER TABLE
// make both sides of a key, the referential-integrity engines enforce them
// on inserts, updates and deletes, and DROP CONSTRAINT, DROP TABLE and a
// failed change leave no master acting on a table without its key.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "SqlStatementSupport.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlTableProxy.h"
#include "nxllWideString.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsdDataDictionaryRefInt.h"
#include "nxsrDataDictionary.h"
#include "nxsrFileSystemDoubles.h"

namespace nx::test {
namespace {

class nxsqlTableProxyRefIntRun : public TSqlEngineWorld {
public:
  // Sql run with Fault injected: its code.
  TnxResult RunFaulted(std::u16string_view sql, const TnxFsFault& fault);

protected:
  std::unique_ptr<TnxServerDataDict> Dictionary(const std::string& table) {
    auto dictionary = TnxServerDataDict::Create();
    if (Db->DoGetDataDictionary(table, "", *dictionary) != 0) return nullptr;
    return dictionary;
  }
  // Each reference of the table: "target|target index|source fields|action
  // classes".
  std::vector<std::string> References(const std::string& table) {
    auto dictionary = Dictionary(table);
    if (!dictionary) return {"no table"};
    std::vector<std::string> references;
    const TnxRefIntegrityDescriptor* refInt = nxFindRefIntegrityDescriptor(*dictionary);
    for (int32_t r = 0; refInt && r < refInt->ReferenceCount(); ++r) {
      const TnxReferenceDescriptor& reference = refInt->Reference(r);
      std::string text;
      const TnxBaseTargetCursorDescriptor& target = reference.TargetCursor();
      if (auto* named = dynamic_cast<const TnxTableTargetCursorDescriptor*>(&target))
        text = named->TableName();
      else if (dynamic_cast<const TnxCloneTargetCursorDescriptor*>(&target))
        text = "(self)";
      text += "|" + reference.TargetIndex() + "|";
      for (int32_t s = 0; s < reference.SourceCount(); ++s) {
        auto& source = static_cast<const TnxFieldSourceDescriptor&>(reference.Source(s));
        text += (s ? "," : "") + std::to_string(source.FieldNumber()) +
                (source.SkipOnNull() ? "" : "!");
      }
      text += "|";
      for (int32_t a = 0; a < reference.ActionCount(); ++a) {
        std::string name(reference.Action(a).ClassType().ClassName());
        // "TnxCascadeDeleteActionDescriptor" -> "CascadeDelete"
        name = name.substr(3, name.find("ActionDescriptor") - 3);
        text += (a ? "," : "") + name;
      }
      references.push_back(text);
    }
    return references;
  }
  std::vector<std::string> Indexes(const std::string& table) {
    std::vector<std::string> names;
    auto dictionary = Dictionary(table);
    if (!dictionary || !dictionary->IndicesDescriptor()) return names;
    const TnxMainIndicesDescriptor& indices = *dictionary->IndicesDescriptor();
    for (int32_t i = 0; i < indices.IndexCount(); ++i)
      names.push_back(indices.Index(i).Name() + "/" + indices.Index(i).ConstraintName());
    return names;
  }
  void Ran(std::u16string_view text) {
    const TSqlRun run = RunCounted(text);
    EXPECT_EQ(run.Code, 0) << nxWideStringToString(std::u16string(text), 0) << ": "
                           << run.Message;
  }
  // A connection's "#" tables live as long as the statement object that
  // made them: each step runs on this one, made on first use.
  TnxAbstractStatement* Temporary = nullptr;
  ~nxsqlTableProxyRefIntRun() override { FreeTemporary(); }
  // The statement object goes, and its "#" tables with it.
  void FreeTemporary() { nxFreeServerObject(std::exchange(Temporary, nullptr)); }
  // "" on success, else the error text.
  std::string Step(std::u16string_view text) {
    if (!Temporary) Temporary = Alloc();
    Messages.Clear();
    if (Temporary->Prepare(0, text, &Messages) != 0) return "prepare: " + Bytes(Messages);
    return Execute(Temporary) == 0 ? std::string() : Bytes(Reply) + " ";
  }
  std::vector<std::string> StepRows(std::u16string_view text) {
    if (!Temporary) Temporary = Alloc();
    EXPECT_EQ(Temporary->Prepare(0, text, &Messages), 0);
    TnxAbstractCursor* cursor = nullptr;
    Reply.Clear();
    EXPECT_EQ(Temporary->Execute(cursor, 0, &Reply), 0) << Bytes(Reply);
    std::vector<std::string> rows = cursor ? Rows(*cursor) : std::vector<std::string>{};
    nxFreeServerObject(cursor);
    return rows;
  }
  // The master m (id, code) with rows 1, 2 and 3.
  void MakeMaster() {
    Ran(u"CREATE TABLE m (id INT PRIMARY KEY, code VARCHAR(5))");
    Ran(u"INSERT INTO m (id, code) VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  }
};

constexpr std::string_view kViolation = "Referential Integrity Violation";

// Files opened while faults are injected keep the file system they were
// opened with (the server may hold them after the statement): one for the
// whole program, passing everything through once its faults are cleared.
TnxFaultFileSystem& RiFaults() {
  static TnxFaultFileSystem faults(nxFileSystem());
  return faults;
}


TnxResult nxsqlTableProxyRefIntRun::RunFaulted(std::u16string_view sql, const TnxFsFault& fault) {
  TnxFaultFileSystem& faults = RiFaults();
  faults.AddFault(fault);
  InxFileSystem* saved = nxSetFileSystem(&faults);
  const TnxResult code = RunCounted(sql).Code;
  nxSetFileSystem(saved);
  faults.ClearFaults();
  return code;
}

TEST_F(nxsqlTableProxyRefIntRun, ColumnReferenceCascadesDeletesAndClearsOnUpdate) {
  MakeMaster();
  Ran(u"CREATE TABLE d (n INT PRIMARY KEY, mid INT REFERENCES m ON DELETE CASCADE "
      u"ON UPDATE SET NULL)");
  Ran(u"INSERT INTO d (n, mid) VALUES (10, 1), (11, 1), (20, 2), (30, 3), (40, NULL)");
  ExpectRefused(u"INSERT INTO d (n, mid) VALUES (50, 9)", std::string(kViolation));
  ExpectRefused(u"UPDATE d SET mid = 9 WHERE n = 30", std::string(kViolation));

  Ran(u"DELETE FROM m WHERE id = 1");
  Ran(u"UPDATE m SET id = 5 WHERE id = 2");
  EXPECT_EQ(Query(u"SELECT n, mid FROM d ORDER BY n"),
            (std::vector<std::string>{"20|NULL", "30|3", "40|NULL"}));
  EXPECT_EQ(Query(u"SELECT id FROM m ORDER BY id"), (std::vector<std::string>{"3", "5"}));

  // Both sides: the detail requires its master through the primary key,
  // the master acts on the detail through the detail index.
  EXPECT_EQ(References("d"),
            std::vector<std::string>{"m|$SQL$PRIMARYKEY$INDEX#0|1|TargetRequired"});
  EXPECT_EQ(References("m"),
            std::vector<std::string>{"d|$SQL$FOREIGNKEY$DETAIL$INDEX#0$m|0|ClearModify,"
                                     "CascadeDelete"});
  // The system tables read the key from both sides.
  EXPECT_EQ(Query(u"SELECT * FROM #FOREIGNKEY_CONSTRAINTS"),
            std::vector<std::string>{"d|$SQL$FOREIGNKEY$DETAIL$INDEX#0$m|m|"
                                     "$SQL$PRIMARYKEY$INDEX#0|SET NULL|CASCADE"});
  EXPECT_EQ(Query(u"SELECT * FROM #FOREIGNKEY_CONSTRAINTS_REFERENCING_COLUMNS"),
            std::vector<std::string>{"d|$SQL$FOREIGNKEY$DETAIL$INDEX#0$m|0|mid"});
}

TEST_F(nxsqlTableProxyRefIntRun, RestrictIsTheDefaultOnBothRules) {
  MakeMaster();
  Ran(u"CREATE TABLE d (n INT, mid INT, CONSTRAINT ToM FOREIGN KEY (mid) REFERENCES m (id))");
  Ran(u"INSERT INTO d (n, mid) VALUES (1, 1)");
  ExpectRefused(u"DELETE FROM m WHERE id = 1", std::string(kViolation));
  ExpectRefused(u"UPDATE m SET id = 7 WHERE id = 1", std::string(kViolation));
  Ran(u"DELETE FROM m WHERE id = 2");
  Ran(u"UPDATE m SET id = 8 WHERE id = 3");
  EXPECT_EQ(Query(u"SELECT id FROM m ORDER BY id"), (std::vector<std::string>{"1", "8"}));
  EXPECT_EQ(References("m"),
            std::vector<std::string>{"d|$SQL$FOREIGNKEY$DETAIL$INDEX#0$m|0|BlockModify,"
                                     "BlockDelete"});
  // The constraint name goes to the detail index.
  EXPECT_EQ(Indexes("d").back(), "$SQL$FOREIGNKEY$DETAIL$INDEX#0$m/ToM");
}

TEST_F(nxsqlTableProxyRefIntRun, ARowRefusedInTheMiddleOfADeleteLeavesEveryRow) {
  MakeMaster();
  Ran(u"INSERT INTO m (id, code) VALUES (4, 'd'), (5, 'e')");
  Ran(u"CREATE TABLE d (n INT, mid INT REFERENCES m (id))");
  Ran(u"INSERT INTO d (n, mid) VALUES (1, 3)");
  const std::vector<std::string> all{"1", "2", "3", "4", "5"};
  // Rows 1 and 2 go before 3 is refused: the statement takes them back.
  for (const char16_t* text : {u"DELETE FROM m WHERE id < 5", u"DELETE FROM m"}) {
    ExpectRefused(text, std::string(kViolation));
    EXPECT_EQ(Query(u"SELECT id FROM m ORDER BY id"), all);
  }
  Ran(u"DELETE FROM d");
  Ran(u"DELETE FROM m WHERE id < 5");
  EXPECT_EQ(Query(u"SELECT id FROM m ORDER BY id"), std::vector<std::string>{"5"});
}

TEST_F(nxsqlTableProxyRefIntRun, TwoColumnKeysWithAndWithoutReferencedColumns) {
  Ran(u"CREATE TABLE m2 (a INT, b INT, v INT, PRIMARY KEY (a, b), UNIQUE (b, v))");
  Ran(u"INSERT INTO m2 (a, b, v) VALUES (1, 1, 1), (1, 2, 2), (7, 1, 2)");
  const std::u16string_view details[] = {
      u"CREATE TABLE d (p INT, q INT, FOREIGN KEY (p, q) REFERENCES m2 ON DELETE CASCADE)",
      u"CREATE TABLE d (p INT, q INT, FOREIGN KEY (p, q) REFERENCES m2 (b, v) "
      u"ON DELETE CASCADE)"};
  for (const std::u16string_view create : details) {
    SCOPED_TRACE(nxWideStringToString(std::u16string(create), 0));
    Ran(create);
    Ran(u"INSERT INTO d (p, q) VALUES (1, 2), (1, NULL)");
    // A null part skips the check.
    ExpectRefused(u"INSERT INTO d (p, q) VALUES (5, 5)", std::string(kViolation));
    // (1, 2) is the key (a, b) of one row and (b, v) of another.
    Ran(u"DELETE FROM m2 WHERE a = 1 AND b = 2");
    Ran(u"DELETE FROM m2 WHERE a = 7");
    EXPECT_EQ(Query(u"SELECT p, q FROM d"), std::vector<std::string>{"1|NULL"});
    Ran(u"DROP TABLE d");
    EXPECT_EQ(References("m2"), std::vector<std::string>{});
    Ran(u"INSERT INTO m2 (a, b, v) VALUES (1, 2, 2), (7, 1, 2)");
  }
}

TEST_F(nxsqlTableProxyRefIntRun, ASelfReferenceCascadesThroughItsOwnRows) {
  Ran(u"CREATE TABLE emp (id INT PRIMARY KEY, boss INT REFERENCES emp (id) ON DELETE CASCADE)");
  EXPECT_EQ(References("emp"),
            (std::vector<std::string>{"(self)|$SQL$PRIMARYKEY$INDEX#0|1|TargetRequired",
                                      "(self)|$SQL$FOREIGNKEY$DETAIL$INDEX#0$emp|0|"
                                      "BlockModify,CascadeDelete"}));
  Ran(u"INSERT INTO emp (id, boss) VALUES (1, NULL)");
  Ran(u"INSERT INTO emp (id, boss) VALUES (2, 1)");
  Ran(u"INSERT INTO emp (id, boss) VALUES (3, 2)");
  Ran(u"INSERT INTO emp (id, boss) VALUES (4, NULL)");
  ExpectRefused(u"INSERT INTO emp (id, boss) VALUES (5, 9)", std::string(kViolation));
  Ran(u"DELETE FROM emp WHERE id = 1");
  EXPECT_EQ(Query(u"SELECT id FROM emp"), std::vector<std::string>{"4"});

  Ran(u"ALTER TABLE emp DROP CONSTRAINT \"$SQL$FOREIGNKEY$DETAIL$INDEX#0$emp\"");
  EXPECT_EQ(References("emp"), std::vector<std::string>{});
  Ran(u"INSERT INTO emp (id, boss) VALUES (5, 9)");

  // Without a column the key refers to boss itself, which has no unique
  // key: the table stays made, without the key.
  ExpectRefused(u"CREATE TABLE emp2 (id INT PRIMARY KEY, boss INT REFERENCES emp2)",
                "Table \"emp2\" does not have a unique key, which matches the constraint column "
                "list. Referring table:emp2. Column(s):boss");
  EXPECT_EQ(References("emp2"), std::vector<std::string>{});
}

TEST_F(nxsqlTableProxyRefIntRun, TargetKeysAreSoughtAndRefusedByName) {
  Ran(u"CREATE TABLE m (id INT PRIMARY KEY, code VARCHAR(5), n INT)");
  Ran(u"CREATE TABLE nokey (id INT)");
  Ran(u"CREATE TABLE src (p INT, s VARCHAR(5))");
  struct TCase {
    std::u16string_view Sql;
    std::string Message;
  };
  const TCase cases[] = {
      {u"CREATE TABLE d (x VARCHAR(5) REFERENCES m)",
       "Type mismatch on foreign reference key. Column:\"id\" (Column type: INT - "
       "referring type: NULLSTRING)"},
      {u"CREATE TABLE d (x INT REFERENCES m (n))",
       "Table \"m\" does not have a unique key, which matches the constraint column list. "
       "Referring table:d. Column(s):x. Constraint name:"},
      {u"CREATE TABLE d (x INT, CONSTRAINT k FOREIGN KEY (x) REFERENCES nokey)",
       "Error: Table nokey does not have a primary key, which matches the requested implicit "
       "foreign key reference. Referring table:d. Constraint name:k"},
      {u"CREATE TABLE d (x INT REFERENCES m (zz))",
       "Error: Table \"m\" does not contain a column named \"zz\""},
      {u"CREATE TABLE d (x INT REFERENCES nosuch)", "Table \"nosuch\" could not be opened"},
      {u"CREATE TABLE d (LIKE src, FOREIGN KEY (zz) REFERENCES m)",
       "Unknown constraint column:\"zz\""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Message);
    ExpectRefused(c.Sql, c.Message);
    EXPECT_EQ(References("m"), std::vector<std::string>{});
  }
  // A LIKE column serves a table-level key.
  Ran(u"CREATE TABLE d (LIKE src, FOREIGN KEY (p) REFERENCES m)");
  EXPECT_EQ(References("d"),
            std::vector<std::string>{"m|$SQL$PRIMARYKEY$INDEX#0|0|TargetRequired"});
}

TEST_F(nxsqlTableProxyRefIntRun, DropConstraintAndDropTableUnlinkBothSides) {
  MakeMaster();
  Ran(u"CREATE TABLE d (n INT, mid INT, CONSTRAINT ToM FOREIGN KEY (mid) REFERENCES m "
      u"ON DELETE CASCADE)");
  Ran(u"INSERT INTO d (n, mid) VALUES (1, 1), (2, 2)");
  ExpectRefused(u"DROP TABLE m",
                "The table \"m\" cannot be dropped. It is referred to from the table \"d\"");
  ExpectRefused(u"DROP INDEX m.\"$SQL$PRIMARYKEY$INDEX#0\"",
                "Index \"m\".\"$SQL$PRIMARYKEY$INDEX#0\" cannot be dropped. It is being "
                "referenced from table \"d\"");
  ExpectRefused(u"ALTER TABLE m DROP CONSTRAINT \"$SQL$PRIMARYKEY$INDEX#0\"",
                "It is being referenced from table \"d\"");

  Ran(u"ALTER TABLE d DROP CONSTRAINT ToM");
  EXPECT_EQ(References("d"), std::vector<std::string>{});
  EXPECT_EQ(References("m"), std::vector<std::string>{});
  EXPECT_EQ(Indexes("d"), std::vector<std::string>{"Sequential Access Index/"});
  // The master no longer cascades.
  Ran(u"DELETE FROM m WHERE id = 1");
  EXPECT_EQ(Query(u"SELECT n FROM d ORDER BY n"), (std::vector<std::string>{"1", "2"}));
  Ran(u"INSERT INTO d (n, mid) VALUES (3, 99)");

  Ran(u"DELETE FROM d WHERE n <> 2");
  Ran(u"ALTER TABLE d ADD CONSTRAINT Again FOREIGN KEY (mid) REFERENCES m ON DELETE CASCADE");
  EXPECT_EQ(References("m").size(), 1u);
  Ran(u"DROP TABLE d");
  EXPECT_EQ(References("m"), std::vector<std::string>{});
  Ran(u"DELETE FROM m");
  Ran(u"DROP TABLE m");
}

// Foreign keys on "#" tables: between two of them, and from one to a stored
// table. The reference acts both ways and goes with the tables. (A statement
// that raises frees the connection's "#" tables: they are made again after
// each such refusal.)
TEST_F(nxsqlTableProxyRefIntRun, TemporaryTablesKeepTheirForeignKeysBothWays) {
  const auto ran = [&](std::u16string_view text) {
    EXPECT_EQ(Step(text), "") << nxWideStringToString(std::u16string(text), 0);
  };
  const auto refused = [&](std::u16string_view text, std::string_view message) {
    const std::string error = Step(text);
    EXPECT_NE(error.find(message), std::string::npos)
        << nxWideStringToString(std::u16string(text), 0) << ": " << error;
  };
  const auto makeMaster = [&] {
    ran(u"CREATE TABLE #m (id INT PRIMARY KEY, code VARCHAR(5))");
    ran(u"INSERT INTO #m (id, code) VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  };
  const std::u16string_view detail =
      u"CREATE TABLE #d (n INT, mid INT, FOREIGN KEY (mid) REFERENCES #m (id) "
      u"ON DELETE CASCADE)";
  makeMaster();
  ran(detail);
  ran(u"INSERT INTO #d (n, mid) VALUES (10, 1), (11, 1), (20, 2), (30, NULL)");
  refused(u"INSERT INTO #d (n, mid) VALUES (40, 9)", kViolation);
  refused(u"UPDATE #d SET mid = 9 WHERE n = 20", kViolation);
  refused(u"UPDATE #m SET id = 7 WHERE id = 2", kViolation);
  ran(u"DELETE FROM #m WHERE id = 1");
  EXPECT_EQ(StepRows(u"SELECT n, mid FROM #d ORDER BY n"),
            (std::vector<std::string>{"20|2", "30|NULL"}));
  ran(u"DROP TABLE #d");
  // The master's side went with the detail.
  ran(u"UPDATE #m SET id = 7 WHERE id = 2");
  ran(detail);
  ran(u"INSERT INTO #d (n, mid) VALUES (1, 3)");
  refused(u"DROP TABLE #m", "The table \"#m\" cannot be dropped. It is referred to from the "
                            "table \"#d\"");
  // A stored table cannot name a table of one connection.
  makeMaster();
  refused(u"CREATE TABLE p (x INT REFERENCES #m)", "not supported on # tables");

  // To a stored master: its side is stored with it while the "#" table lives.
  MakeMaster();
  ran(u"CREATE TABLE #d (n INT, mid INT REFERENCES m)");
  EXPECT_EQ(References("m"),
            std::vector<std::string>{"#d|$SQL$FOREIGNKEY$DETAIL$INDEX#0$m|0|BlockModify,"
                                     "BlockDelete"});
  ran(u"INSERT INTO #d (n, mid) VALUES (1, 1), (2, NULL)");
  refused(u"INSERT INTO #d (n, mid) VALUES (3, 9)", kViolation);
  refused(u"DELETE FROM m WHERE id = 1", kViolation);
  ran(u"DELETE FROM m WHERE id = 2");
  {
    // Another connection has no "#d": the stored master's rows change there
    // as if it had no such detail.
    TnxServerDatabase* other = World.Database();
    ASSERT_NE(other, nullptr);
    TnxAbstractStatement* statement = nullptr;
    ASSERT_EQ(other->StatementAlloc(statement, 0), 0);
    Messages.Clear();
    ASSERT_EQ(statement->Prepare(0, u"DELETE FROM m WHERE id = 3", &Messages), 0);
    EXPECT_EQ(Execute(statement), 0) << Bytes(Reply);
    nxFreeServerObject(statement);
  }
  EXPECT_EQ(StepRows(u"SELECT id FROM m"), std::vector<std::string>{"1"});
  ran(u"DROP TABLE #d");
  EXPECT_EQ(References("m"), std::vector<std::string>{});
  ran(u"DELETE FROM m WHERE id = 1");
  // Freed by a statement that raises, or with their statement object: the
  // key goes along.
  ran(u"INSERT INTO m (id, code) VALUES (4, 'd')");
  ran(u"CREATE TABLE #d (n INT, mid INT REFERENCES m)");
  ran(u"INSERT INTO #d (n, mid) VALUES (1, 4)");
  refused(u"DROP TABLE m", "It is referred to from the table \"#d\"");
  EXPECT_EQ(References("m"), std::vector<std::string>{});
  ran(u"CREATE TABLE #d (n INT, mid INT REFERENCES m)");
  EXPECT_EQ(References("m").size(), 1u);
  FreeTemporary();
  EXPECT_EQ(References("m"), std::vector<std::string>{});
  Ran(u"DELETE FROM m");
}

TEST_F(nxsqlTableProxyRefIntRun, AddForeignKeyOverOrphanRowsChangesNothing) {
  MakeMaster();
  Ran(u"CREATE TABLE d (n INT, mid INT)");
  Ran(u"INSERT INTO d (n, mid) VALUES (1, 1), (2, NULL), (3, 7)");
  ExpectRefused(u"ALTER TABLE d ADD CONSTRAINT k FOREIGN KEY (mid) REFERENCES m",
                "Referential Integrity Violation. d(mid) -> m(id)");
  EXPECT_EQ(References("d"), std::vector<std::string>{});
  EXPECT_EQ(References("m"), std::vector<std::string>{});
  EXPECT_EQ(Indexes("d"), std::vector<std::string>{"Sequential Access Index/"});
  Ran(u"UPDATE d SET mid = 3 WHERE n = 3");
  Ran(u"ALTER TABLE d ADD CONSTRAINT k FOREIGN KEY (mid) REFERENCES m");
  EXPECT_EQ(References("m").size(), 1u);
  ExpectRefused(u"ALTER TABLE d ADD CONSTRAINT k FOREIGN KEY (mid) REFERENCES m",
                "Duplicate constraint name:k");
  EXPECT_EQ(References("m").size(), 1u);
}

TEST_F(nxsqlTableProxyRefIntRun, AFailedCreateLeavesTheMasterAsItWas) {
  MakeMaster();
  // The second CHECK of one name fails the table after its keys are known.
  ExpectRefused(u"CREATE TABLE d (mid INT REFERENCES m ON DELETE CASCADE, "
                u"CONSTRAINT c CHECK (mid > 0), CONSTRAINT c CHECK (mid < 9))",
                "Duplicate");
  EXPECT_FALSE(Db->DoTableExists("d", "") == 0);
  EXPECT_EQ(References("m"), std::vector<std::string>{});
  // The detail's file cannot be made: the master changed before.
  EXPECT_NE(RunFaulted(u"CREATE TABLE Dtl (mid INT REFERENCES m ON DELETE CASCADE)",
                       {TnxFsCall::Open, "Dtl", 1, true}),
            0);
  EXPECT_EQ(References("m"), std::vector<std::string>{});
  Ran(u"DELETE FROM m WHERE id = 1");
}

TEST_F(nxsqlTableProxyRefIntRun, AFailedDetailRestructureTakesTheMastersReferenceBack) {
  MakeMaster();
  Ran(u"CREATE TABLE Dtl (n INT, mid INT)");
  Ran(u"INSERT INTO Dtl (n, mid) VALUES (1, 1)");
  const std::vector<std::string> indexes = Indexes("Dtl");
  // The restructured detail cannot take the table's place.
  EXPECT_NE(RunFaulted(u"ALTER TABLE Dtl ADD CONSTRAINT k FOREIGN KEY (mid) REFERENCES m "
                       u"ON DELETE CASCADE",
                       {TnxFsCall::Rename, "Dtl", 1, true}),
            0);
  EXPECT_EQ(References("m"), std::vector<std::string>{});
  EXPECT_EQ(References("Dtl"), std::vector<std::string>{});
  EXPECT_EQ(Indexes("Dtl"), indexes);
  Ran(u"DELETE FROM m WHERE id = 1");
  EXPECT_EQ(Query(u"SELECT n, mid FROM Dtl"), std::vector<std::string>{"1|1"});
}

TEST_F(nxsqlTableProxyRefIntRun, AFailedUnlinkPutsTheMastersReferenceBack) {
  MakeMaster();
  Ran(u"CREATE TABLE Dtl (n INT, mid INT, CONSTRAINT k FOREIGN KEY (mid) REFERENCES m "
      u"ON DELETE CASCADE)");
  Ran(u"INSERT INTO Dtl (n, mid) VALUES (1, 1), (2, 2)");
  const std::vector<std::string> masterSide = References("m");
  const std::vector<std::string> detailSide = References("Dtl");
  struct TCase {
    std::u16string_view Sql;
    TnxFsCall Failing;
  };
  // The detail's restructure cannot take the table's place; the detail's
  // file cannot go.
  const TCase cases[] = {{u"ALTER TABLE Dtl DROP CONSTRAINT k", TnxFsCall::Rename},
                         {u"DROP TABLE Dtl", TnxFsCall::Unlink}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(nxWideStringToString(std::u16string(c.Sql), 0));
    EXPECT_NE(RunFaulted(c.Sql, {c.Failing, "Dtl", 1, true}), 0);
    EXPECT_EQ(References("m"), masterSide);
    EXPECT_EQ(References("Dtl"), detailSide);
  }
  // The master still cascades into the detail.
  Ran(u"DELETE FROM m WHERE id = 1");
  EXPECT_EQ(Query(u"SELECT n FROM Dtl"), std::vector<std::string>{"2"});
}

TEST_F(nxsqlTableProxyRefIntRun, RenameAndDropColumnSeeBothSides) {
  Ran(u"CREATE TABLE m (a INT, b INT, UNIQUE (a, b))");
  Ran(u"CREATE TABLE d (p INT, q INT, FOREIGN KEY (p, q) REFERENCES m (a, b))");
  ExpectRefused(u"ALTER TABLE d RENAME TO d2 RESTRICT",
                "The table \"d\" cannot be renamed. It is referred to from the table \"m\"");
  ExpectRefused(u"ALTER TABLE m RENAME TO m2 RESTRICT",
                "The table \"m\" cannot be renamed. It is referred to from the table \"d\"");
  // b is no index's first column: the detail's key keeps it.
  ExpectRefused(u"ALTER TABLE m DROP COLUMN b",
                "The column \"m.b\" cannot be dropped. It is referred to from the table \"d\"");
  EXPECT_EQ(References("d").size(), 1u);
  // Renamed with IGNORE, the master no longer holds the detail back.
  Ran(u"ALTER TABLE m RENAME TO m2 IGNORE");
  Ran(u"DROP TABLE d");
}

TEST_F(nxsqlTableProxyRefIntRun, AHeldMasterStopsTheUnlinkBeforeAnythingChanges) {
  MakeMaster();
  Ran(u"CREATE TABLE d (n INT, mid INT, CONSTRAINT ToM FOREIGN KEY (mid) REFERENCES m "
      u"ON DELETE CASCADE)");
  const std::vector<std::string> masterSide = References("m");
  const std::vector<std::string> detailSide = References("d");
  const std::vector<std::string> detailIndexes = Indexes("d");
  TnxSqlDatabaseProxy& proxy = nxGetSqlDatabaseProxy(*Db, TnxSqlEngine::kLocale, dmPersistant);
  std::unique_ptr<TnxSqlTableProxy> held(proxy.OpenTable(nullptr, "", "", true, 1, "", "m"));
  ASSERT_NE(held, nullptr);
  ExpectRefused(u"ALTER TABLE d DROP CONSTRAINT ToM", "\"m\"");
  ExpectRefused(u"DROP TABLE d", "\"m\"");
  EXPECT_EQ(References("m"), masterSide);
  EXPECT_EQ(References("d"), detailSide);
  EXPECT_EQ(Indexes("d"), detailIndexes);
  held.reset();
  Ran(u"DROP TABLE d");
  EXPECT_EQ(References("m"), std::vector<std::string>{});
}

TEST_F(nxsqlTableProxyRefIntRun, ASelfReferenceRestructuresItsTableOnce) {
  Ran(u"CREATE TABLE emp (id INT PRIMARY KEY, boss INT)");
  Ran(u"INSERT INTO emp (id, boss) VALUES (1, NULL), (2, 1)");
  TnxFaultFileSystem& watch = RiFaults();
  InxFileSystem* saved = nxSetFileSystem(&watch);
  const auto renames = [&](std::u16string_view sql) {
    watch.ClearLog();
    Ran(sql);
    int32_t count = 0;
    for (const TnxFsLogEntry& entry : watch.Log())
      count += entry.Call == TnxFsCall::Rename ? 1 : 0;
    return count;
  };
  // A CHECK is one restructure; the key's both sides are one as well.
  const int32_t once = renames(u"ALTER TABLE emp ADD CONSTRAINT pos CHECK (id > 0)");
  const int32_t key =
      renames(u"ALTER TABLE emp ADD CONSTRAINT boss FOREIGN KEY (boss) REFERENCES emp (id)");
  nxSetFileSystem(saved);
  EXPECT_GT(once, 0);
  EXPECT_EQ(key, once);
  EXPECT_EQ(References("emp").size(), 2u);
  // Its own key does not hold a table back.
  Ran(u"DROP TABLE emp");
  EXPECT_NE(Db->DoTableExists("emp", ""), 0);
}

}  // namespace
}  // namespace nx::test
