#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "IcuCodePages.h"
#include "SqlStatementSupport.h"
#include "nxsdNativeVariantConverter.h"
#include "nxsqlDatabaseProxy.h"
#include "nxsqlFieldDefList.h"
#include "nxsqlValues.h"

namespace nx::test {
namespace {

using TRows = std::vector<std::string>;

class nxsqlInsertTest : public TSqlEngineWorld {
protected:
  TnxSqlDatabaseProxy& Proxy() {
    return nxGetSqlDatabaseProxy(*Db, TnxSqlEngine::kLocale, dmPersistant);
  }
  TSqlRun Run(std::u16string_view text) { return RunCounted(text); }
  TRows People() { return Query(u"SELECT A, B, Name FROM People ORDER BY A, B"); }
};

// One statement on a table holding (1, 10, ann): its count of rows, or a
// part of its error text, and the table after it.
struct TInsertCase {
  const char16_t* Text;
  int32_t Affected;  // -1: the statement fails
  const char* Error;
  TRows After;
};

TEST_F(nxsqlInsertTest, StatementsWriteTheirRowsOrNothing) {
  const TRows start{"1|10|ann"};
  const std::vector<TInsertCase> cases = {
      {u"INSERT INTO People DEFAULT VALUES", 1, "", {"NULL|NULL|NULL", "1|10|ann"}},
      {u"INSERT INTO People (A, B) VALUES (2, 20), (3, 30)", 2, "",
       {"1|10|ann", "2|20|NULL", "3|30|NULL"}},
      {u"INSERT INTO People (A, B, Name) VALUES (2, DEFAULT, NULL)", 1, "",
       {"1|10|ann", "2|NULL|NULL"}},
      {u"INSERT INTO People VALUES (NULL, 2, 20, 'bob', NULL, NULL)", 1, "",
       {"1|10|ann", "2|20|bob"}},
      {u"INSERT INTO People VALUES (1)", -1,
       "Error in INSERT statement:Source table expression's column count does not match target "
       "table",
       start},
      {u"INSERT INTO People (A) VALUES (1, 2)", -1,
       "Column number mismatch. Source has more columns than target (2 vs 1)", start},
      {u"INSERT INTO People (A) VALUES ('x')", -1,
       "Type mismatch: The source value type (CHARACTER) and the target site type "
       "(column: A, [INTEGER]) are not assignment compatible",
       start},
      {u"INSERT INTO People (A, Zed) VALUES (1, 2)", -1, "Unknown column Zed", start},
      {u"INSERT INTO Nobody (A) VALUES (1)", -1, "Nobody", start},
      {u"INSERT INTO People (A, B, Name) SELECT A + 1, B + 1, Name FROM People", 1, "",
       {"1|10|ann", "2|11|ann"}},
      {u"INSERT INTO People (A, B) SELECT A, B, Name FROM People", -1,
       "Error in INSERT statement:Source table expression's column count does not match target "
       "table",
       start},
      {u"INSERT INTO People (A, B) SELECT A, B FROM People WHERE A < 0", 0, "", start},
      {u"INSERT INTO People (A, Name) SELECT Name, Name FROM People", -1,
       "The type for source column 0 (column name \"Name\") is incompatible with the type for "
       "target column 0 (column name \"A\")",
       start},
      // The third row breaks the unique key: the first two go with it.
      {u"INSERT INTO People (A, B) VALUES (5, 5), (6, 6), (1, 10)", -1, "", start},
      // Consecutive INSERTs run merged, as one statement: all or nothing.
      {u"INSERT INTO People (A, B) VALUES (5, 5); INSERT INTO People (A, B) VALUES (6, 6)", 2,
       "", {"1|10|ann", "5|5|NULL", "6|6|NULL"}},
      {u"INSERT INTO People (A, B) VALUES (5, 5); INSERT INTO People (A, B) VALUES (1, 10)", -1,
       "", start},
  };
  for (const TInsertCase& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Text));
    ASSERT_EQ(Run(u"DELETE FROM People").Code, 0);
    Fill({{1, 10, "ann"}});
    const TSqlRun run = Run(c.Text);
    if (c.Affected >= 0) {
      EXPECT_EQ(run.Code, 0) << run.Message;
      EXPECT_EQ(run.Affected, c.Affected);
    } else {
      EXPECT_NE(run.Code, 0);
      EXPECT_NE(run.Message.find(c.Error), std::string::npos) << run.Message;
    }
    EXPECT_EQ(People(), c.After);
  }
}

// A NOT NULL column is checked on every write, also by a cursor that read
// before it wrote; the failing statement leaves the table as it was.
TEST_F(nxsqlInsertTest, ARequiredColumnRefusesANullOnEveryWrite) {
  ASSERT_EQ(Run(u"CREATE TABLE Req (K INT, N INT NOT NULL)").Code, 0);
  ASSERT_EQ(Run(u"INSERT INTO Req (K, N) VALUES (1, 10)").Code, 0);
  const struct {
    const char16_t* Text;
    bool Fails;
  } cases[] = {
      {u"INSERT INTO Req (K) VALUES (2)", true},
      {u"INSERT INTO Req (K, N) VALUES (2, NULL)", true},
      {u"UPDATE Req SET N = NULL WHERE K = 1", true},
      {u"INSERT INTO Req (K, N) SELECT K + 1, N + 1 FROM Req", false},
      {u"UPDATE Req SET N = N + 1 WHERE K = 1", false},
      {u"UPDATE Req SET N = NULLIF(K, 2)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Text));
    const TRows before = Query(u"SELECT K, N FROM Req ORDER BY K");
    const TSqlRun run = Run(c.Text);
    if (c.Fails) {
      EXPECT_EQ(run.Code, 9732) << run.Message;
      EXPECT_NE(run.Message.find("Field value required"), std::string::npos) << run.Message;
      EXPECT_EQ(Query(u"SELECT K, N FROM Req ORDER BY K"), before);
    } else {
      EXPECT_EQ(run.Code, 0) << run.Message;
    }
  }
  EXPECT_EQ(Query(u"SELECT K, N FROM Req ORDER BY K"), (TRows{"1|11", "2|11"}));
}

TEST_F(nxsqlInsertTest, NonStrictAssignmentLetsTheFieldConvert) {
  const char16_t* insert = u"INSERT INTO People (A, B) VALUES ('7', 1)";
  EXPECT_NE(Run(insert).Message.find("Type mismatch"), std::string::npos);
  EXPECT_EQ(Run(u"#OPT::session::nonstrictassignment = '1' "
                u"INSERT INTO People (A, B) VALUES ('7', 1)")
                .Affected,
            1);
  ASSERT_EQ(Db->ServerSession().SetOption("NONSTRICTASSIGNMENT", "1"), 0);
  EXPECT_EQ(Run(u"INSERT INTO People (A, B) VALUES ('8', 1)").Affected, 1);
  EXPECT_EQ(Run(u"UPDATE People SET B = '2' WHERE A = 8").Affected, 1);
  ASSERT_EQ(Db->ServerSession().SetOption("NONSTRICTASSIGNMENT", "0"), 0);
  EXPECT_NE(Run(u"UPDATE People SET B = '3' WHERE A = 8").Message.find("Type mismatch"),
            std::string::npos);
  EXPECT_EQ(People(), (TRows{"7|1|NULL", "8|2|NULL"}));
}

// A text literal is stored whole on every run of a statement: over a
// longer default, in 8-bit and wide columns; and after the column narrows,
// the prepared statement meets the new width instead of storing the bytes
// it wrote before.
TEST_F(nxsqlInsertTest, TextLiteralsAreStoredWholeOnEveryRun) {
  ASSERT_EQ(Run(u"CREATE TABLE Lits (N INTEGER, S VARCHAR(8) DEFAULT 'longdflt', "
                u"W NVARCHAR(8))").Code, 0);
  ASSERT_EQ(Run(u"DECLARE i INT DEFAULT 0; WHILE i < 3 DO "
                u"INSERT INTO Lits (N, S, W) VALUES (i, 'ab', 'wide'); SET i = i + 1; END WHILE")
                .Code, 0);
  EXPECT_EQ(Query(u"SELECT N, S, W FROM Lits ORDER BY N"),
            (TRows{"0|ab|wide", "1|ab|wide", "2|ab|wide"}));

  ASSERT_EQ(Run(u"DELETE FROM Lits").Code, 0);
  TnxAbstractStatement* insert = Prepared(u"INSERT INTO Lits (N, W) VALUES (5, 'loop')");
  ASSERT_NE(insert, nullptr) << Bytes(Messages).substr(4);
  EXPECT_EQ(Execute(insert), 0);
  EXPECT_EQ(Execute(insert), 0);
  ASSERT_EQ(Run(u"DELETE FROM Lits").Code, 0);
  ASSERT_EQ(Run(u"ALTER TABLE Lits ALTER W CAST NVARCHAR(3) IGNORE").Code, 0);
  EXPECT_NE(Execute(insert), 0);
  EXPECT_NE(Bytes(Reply).find("too wide"), std::string::npos) << Bytes(Reply).substr(4);
  nxFreeServerObject(insert);
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM Lits"), TRows{"0"});
}

TEST_F(nxsqlInsertTest, AutoIncrementValuesCountOn) {
  ASSERT_EQ(Run(u"INSERT INTO People DEFAULT VALUES").Code, 0);
  ASSERT_EQ(Run(u"INSERT INTO People (A) VALUES (7), (8)").Code, 0);
  EXPECT_EQ(Query(u"SELECT Id, A FROM People ORDER BY Id"),
            (TRows{"1|NULL", "2|7", "3|8"}));
  Variant last;
  Proxy().GetLastAutoIncValue(last);
  EXPECT_EQ(last.AsString(), "3");
}

TEST_F(nxsqlInsertTest, ExplicitTransactionKeepsOrDropsTheRows) {
  ASSERT_EQ(Run(u"START TRANSACTION").Code, 0);
  EXPECT_EQ(Run(u"INSERT INTO People (A, B) VALUES (1, 1)").Affected, 1);
  ASSERT_EQ(Run(u"ROLLBACK").Code, 0);
  EXPECT_EQ(People(), TRows{});
  ASSERT_EQ(Run(u"START TRANSACTION").Code, 0);
  EXPECT_EQ(Run(u"INSERT INTO People (A, B) VALUES (1, 1)").Affected, 1);
  EXPECT_TRUE(Proxy().InExplicitTransaction());
  ASSERT_EQ(Run(u"COMMIT").Code, 0);
  EXPECT_EQ(People(), TRows{"1|1|NULL"});
}

TEST_F(nxsqlInsertTest, AFailingRowEndsTheExplicitTransaction) {
  // Each failure: a key violation on a later row, a type error on a later
  // row.
  for (const char16_t* failing :
       {u"INSERT INTO People (A, B) VALUES (2, 2), (3, 3), (1, 1)",
        u"INSERT INTO People (A, B) VALUES (2, 2), (3, 3), ('x', 4)"}) {
    SCOPED_TRACE(WideToAnsi(failing));
    ASSERT_EQ(Run(u"DELETE FROM People").Code, 0);
    ASSERT_EQ(Run(u"START TRANSACTION").Code, 0);
    ASSERT_EQ(Run(u"INSERT INTO People (A, B) VALUES (1, 1)").Code, 0);
    const TSqlRun run = Run(failing);
    EXPECT_NE(run.Code, 0);
    EXPECT_FALSE(Proxy().InExplicitTransaction());
    // Nothing of the transaction is left for a COMMIT to store.
    EXPECT_EQ(People(), TRows{});
    const TSqlRun commit = Run(u"COMMIT");
    EXPECT_NE(commit.Message.find("No explicit transaction is currently in progress"),
              std::string::npos)
        << commit.Message;
    EXPECT_EQ(People(), TRows{});
  }
}

// An ATOMIC block whose statement fails: the statement's own message comes
// back, and the block's rows are gone.
TEST_F(nxsqlInsertTest, AFailingRowInAnAtomicBlockKeepsItsMessage) {
  const TSqlRun run = Run(
      u"BEGIN ATOMIC INSERT INTO People (A, B) VALUES (1, 1); "
      u"INSERT INTO People (A, B) VALUES (2, 2), (1, 1); END");
  EXPECT_NE(run.Code, 0);
  EXPECT_EQ(run.Message.find("No explicit transaction"), std::string::npos) << run.Message;
  EXPECT_EQ(run.Message.find("No user transaction"), std::string::npos) << run.Message;
  EXPECT_FALSE(Proxy().InExplicitTransaction());
  EXPECT_EQ(People(), TRows{});
}

// A plain query, a set operation and a grouped query as the source: each
// run reads the rows as they are then.
TEST_F(nxsqlInsertTest, APreparedInsertFromAQueryCopiesTheCurrentRows) {
  ASSERT_EQ(Db->TableCreate(false, "Copy", "", *SqlPeopleDictionary(false), 0, false), 0);
  const struct {
    const char16_t* Text;
    TRows After;
  } cases[] = {
      {u"INSERT INTO Copy (A, B, Name) SELECT A, B, Name FROM People", {"1|ann", "2|bob"}},
      {u"INSERT INTO Copy (A, B, Name) SELECT A, B, Name FROM People WHERE A = 1 "
       u"UNION SELECT A + 10, B, Name FROM People",
       {"1|ann", "11|ann", "12|bob"}},
      {u"INSERT INTO Copy (A, Name) SELECT COUNT(*), MAX(Name) FROM People", {"2|bob"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Text));
    ASSERT_EQ(Run(u"DELETE FROM People").Code, 0);
    TnxAbstractStatement* statement = Prepared(c.Text);
    ASSERT_NE(statement, nullptr);
    Fill({{1, 1, "ann"}});
    EXPECT_EQ(Execute(statement), 0);
    Fill({{2, 2, "bob"}});
    ASSERT_EQ(Run(u"DELETE FROM Copy").Code, 0);
    EXPECT_EQ(Execute(statement), 0);
    nxFreeServerObject(statement);
    EXPECT_EQ(Query(u"SELECT A, Name FROM Copy ORDER BY A"), c.After);
    ASSERT_EQ(Run(u"DELETE FROM Copy").Code, 0);
  }
}

// ------------------------------------------------- lone parameters

// An input parameter of Type holding Value (Null: no bytes).
TnxSqlParamDesc Param(TnxFieldType type, const Variant& value) {
  TnxSqlParamDesc param;
  param.Kind = 1;
  param.FieldType = uint8_t(type);
  if (!value.IsNull()) nxVariantToNativeBytes(uint8_t(type), 0, param.Data, value, 0, 0);
  return param;
}

// A value that is a parameter alone fits where its type alone would not: a
// date-time parameter a DATE or TIME column, a text parameter a GUID
// column, a NULL parameter any column. The same value not as a lone
// parameter keeps the strict rule.
TEST_F(nxsqlInsertTest, ALoneParameterFitsWhereItsValueCan) {
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  f.AddField("I", "", nxtInt32, 0, 0, false);
  f.AddField("D", "", nxtDate, 0, 0, false);
  f.AddField("T", "", nxtTime, 0, 0, false);
  f.AddField("DT", "", nxtDateTime, 0, 0, false);
  f.AddField("G", "", nxtGuid, 0, 0, false);
  d->CheckValid(true);
  ASSERT_EQ(Db->TableCreate(false, "Typed", "", *d, 0, false), 0);

  const Variant when = Variant::FromDateTime(EncodeDate(2024, 2, 29) + 0.5);
  const Variant guid(std::string("{6F9619FF-8B86-D011-B42D-00C04FC964FF}"));
  struct TCase {
    const char16_t* Text;
    std::vector<TnxSqlParamDesc> Params;
    const char* Error;  // empty: accepted
  };
  const std::vector<TCase> cases = {
      {u"INSERT INTO Typed (D) VALUES (?)", {Param(nxtDateTime, when)}, ""},
      {u"INSERT INTO Typed (T) VALUES (?)", {Param(nxtDateTime, when)}, ""},
      {u"INSERT INTO Typed (DT) VALUES (?)", {Param(nxtDateTime, when)}, ""},
      {u"INSERT INTO Typed (G) VALUES (?)", {Param(nxtNullString, guid)}, ""},
      {u"INSERT INTO Typed (D, I) VALUES (?, ?)",
       {Param(nxtInt32, Variant::Null()), Param(nxtDate, Variant::Null())}, ""},
      {u"UPDATE Typed SET D = ?, G = ?", {Param(nxtDateTime, when), Param(nxtNullString, guid)},
       ""},
      {u"UPDATE Typed SET I = ?", {Param(nxtGuid, Variant::Null())}, ""},
      {u"INSERT INTO Typed (I) VALUES (?)", {Param(nxtDateTime, when)},
       "The source value type (TIMESTAMP) and the target site type (column: I, [INTEGER])"},
      {u"INSERT INTO Typed (D) VALUES (?)", {Param(nxtInt32, Variant(5))},
       "The source value type (INTEGER) and the target site type (column: D, [DATE])"},
      {u"UPDATE Typed SET T = ?", {Param(nxtInt32, Variant(5))}, "Type mismatch"},
      {u"INSERT INTO Typed (D) VALUES (TIMESTAMP '2024-02-29 12:00:00')", {},
       "The source value type (TIMESTAMP) and the target site type (column: D, [DATE])"},
      {u"INSERT INTO Typed (G) VALUES ('{6F9619FF-8B86-D011-B42D-00C04FC964FF}')", {},
       "Type mismatch"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Text));
    TnxAbstractStatement* statement = Prepared(c.Text);
    ASSERT_NE(statement, nullptr) << Bytes(Messages).substr(4);
    TnxSqlParamList params = c.Params;
    if (!params.empty()) {
      ASSERT_EQ(statement->SetParams(params, nullptr), 0);
    }
    const TnxResult code = Execute(statement);
    nxFreeServerObject(statement);
    if (*c.Error == 0) {
      EXPECT_EQ(code, 0) << Bytes(Reply).substr(4);
    } else {
      EXPECT_NE(code, 0);
      EXPECT_NE(Bytes(Reply).find(c.Error), std::string::npos) << Bytes(Reply).substr(4);
    }
  }
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM Typed WHERE D = DATE '2024-02-29' AND G IS NOT NULL"),
            TRows{"5"});
}

// A prepared INSERT whose values are parameters alone, run again and again
// with new values: each run stores its own values, and a value that does
// not fit fails with the message the same value gets through SET (the
// general path of an expression's value), leaving nothing behind.
TEST_F(nxsqlInsertTest, ParametersAloneStoreEachRunsValuesAsAssignmentDoes) {
  ASSERT_EQ(Run(u"CREATE TABLE Conv (Id AUTOINC, K INTEGER, I INTEGER, S SMALLINT, "
                u"V VARCHAR(4), D VARCHAR(8) DEFAULT 'dflt', F DOUBLE PRECISION)").Code, 0);
  ASSERT_EQ(Run(u"INSERT INTO Conv (K) VALUES (0)").Code, 0);
  struct TCase {
    const char* Column;
    TnxSqlParamDesc Value;
    const char* Stored;  // nullptr: refused
  };
  const std::vector<TCase> cases = {
      {"I", Param(nxtInt32, Variant(int32_t(-5))), "-5"},
      {"I", Param(nxtInt32, Variant::Null()), "NULL"},
      {"I", Param(nxtNullString, Variant(std::string("7"))), nullptr},  // strict: text
      {"S", Param(nxtInt32, Variant(int32_t(-32768))), "-32768"},
      {"S", Param(nxtInt32, Variant(int32_t(70000))), nullptr},  // out of range
      {"V", Param(nxtNullString, Variant(std::string("ab"))), "ab"},
      {"V", Param(nxtNullString, Variant(std::string("abcd"))), "abcd"},
      {"V", Param(nxtNullString, Variant(std::string("abcdefgh"))), nullptr},  // too long
      {"V", Param(nxtInt32, Variant(int32_t(12))), nullptr},  // strict: a number
      {"D", Param(nxtNullString, Variant::Null()), "NULL"},
      {"F", Param(nxtInt32, Variant(int32_t(3))), "3"},
      {"F", Param(nxtDouble, Variant(2.5)), "2.5"},
  };
  int32_t key = 0;
  for (const TCase& c : cases) {
    ++key;
    const std::string column = c.Column;
    SCOPED_TRACE(column + " " + (c.Stored ? c.Stored : "refused"));
    // Through SET on the row of K = 0: the general path's outcome.
    TnxAbstractStatement* update =
        Prepared(u"UPDATE Conv SET " + AnsiToWide(column) + u" = ? WHERE K = 0");
    ASSERT_NE(update, nullptr) << Bytes(Messages).substr(4);
    TnxSqlParamList updateParams{c.Value};
    ASSERT_EQ(update->SetParams(updateParams, nullptr), 0);
    const TnxResult updateCode = Execute(update);
    const std::string updateReply = Bytes(Reply);
    nxFreeServerObject(update);

    TnxAbstractStatement* insert =
        Prepared(u"INSERT INTO Conv (K, " + AnsiToWide(column) + u") VALUES (?, ?)");
    ASSERT_NE(insert, nullptr) << Bytes(Messages).substr(4);
    // The same statement runs first with a NULL of the case's type (the
    // type a parameter is first set with stays its type), then with the
    // case's value: nothing of the first run's value stays.
    TnxSqlParamList params{Param(nxtInt32, Variant(int32_t(100 + key))),
                           Param(TnxFieldType(c.Value.FieldType), Variant::Null())};
    ASSERT_EQ(insert->SetParams(params, nullptr), 0);
    ASSERT_EQ(Execute(insert), 0) << Bytes(Reply).substr(4);
    params = {Param(nxtInt32, Variant(key)), c.Value};
    ASSERT_EQ(insert->SetParams(params, nullptr), 0);
    const TnxResult insertCode = Execute(insert);
    const std::string insertReply = Bytes(Reply);
    nxFreeServerObject(insert);

    EXPECT_EQ(insertCode == 0, updateCode == 0);
    const std::string select = "SELECT " + column + " FROM Conv WHERE K = ";
    if (c.Stored) {
      EXPECT_EQ(insertCode, 0) << insertReply.substr(4);
      EXPECT_EQ(Query(AnsiToWide(select + std::to_string(key))), TRows{c.Stored});
      EXPECT_EQ(Query(AnsiToWide(select + "0")), TRows{c.Stored});
    } else {
      EXPECT_NE(insertCode, 0);
      EXPECT_EQ(insertReply.substr(4), updateReply.substr(4));
      EXPECT_EQ(Query(AnsiToWide("SELECT COUNT(*) FROM Conv WHERE K = " + std::to_string(key))),
                TRows{"0"});
    }
    EXPECT_EQ(Query(AnsiToWide(select + std::to_string(100 + key))), TRows{"NULL"});
  }
  // The columns a run leaves out keep their defaults; every row took its
  // own auto-increment value.
  // (The first run of the case for D stored NULL there.)
  EXPECT_EQ(Query(u"SELECT COUNT(*) FROM Conv WHERE K > 100 AND D = 'dflt'"), TRows{"11"});
  EXPECT_EQ(Query(u"SELECT COUNT(*), COUNT(DISTINCT Id) FROM Conv"), TRows{"21|21"});
}

// A prepared INSERT run again and again with new values, as a client loads
// a table: text comes as UTF-8 and is stored in the column's code page (a
// character the code page lacks as '?'), NULLs and empty texts come between
// values, a run that fails stores nothing, and a setting of the values that
// fails leaves the values it did not reach as they were.
TEST_F(nxsqlInsertTest, ParametersSetAgainAndAgainStoreEachRunsValues) {
  ASSERT_EQ(Run(u"CREATE TABLE Load (N INTEGER, V VARCHAR(6))").Code, 0);
  TnxAbstractStatement* insert = Prepared(u"INSERT INTO Load VALUES (?, ?)");
  ASSERT_NE(insert, nullptr) << Bytes(Messages).substr(4);
  struct TCase {
    int32_t N;
    const char* Utf8;  // nullptr: NULL
    size_t NumberBytes;
    TnxResult SetCode;
    bool Stored;
  } cases[] = {
      {1, "abc", 4, 0, true},
      {2, "\xC3\xA9\xE2\x82\xACx", 4, 0, true},  // e acute, euro sign, x
      {3, "\xCE\xA9z", 4, 0, true},                // omega: not in code page 1252
      {4, nullptr, 4, 0, true},
      {5, "abcdef", 4, 0, true},
      {6, "", 4, 0, true},
      {7, "q", 4, 0, true},
      {9, "r", 2, DBIERR_INVALIDPARAM, true},  // too few bytes: 7 and q run again
      {9, "abcdefg", 4, 0, false},              // too long for the column
      {8, "\xC3\xBF", 4, 0, true},              // y diaeresis
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.N);
    TnxSqlParamList params(2);
    for (TnxSqlParamDesc& param : params) param.Kind = 1;
    params[0].FieldType = nxtInt32;
    params[0].Data.resize(c.NumberBytes);
    std::memcpy(params[0].Data.data(), &c.N, c.NumberBytes);
    params[1].FieldType = nxtNullString;
    if (c.Utf8) params[1].Data.assign(c.Utf8, c.Utf8 + std::strlen(c.Utf8) + 1);
    EXPECT_EQ(insert->SetParams(params, nullptr), c.SetCode);
    EXPECT_EQ(Execute(insert) == 0, c.Stored) << Bytes(Reply).substr(4);
  }
  nxFreeServerObject(insert);
  EXPECT_EQ(Query(u"SELECT N, V FROM Load ORDER BY N"),
            (TRows{"1|abc", "2|\xE9\x80x", "3|?z", "4|NULL", "5|abcdef", "6|", "7|q", "7|q",
                   "8|\xFF"}));
}

// Whole numbers into a 32-bit integer column through one prepared INSERT,
// its parameter's type changed between runs: each value stored as it is,
// or refused with the value named when the column cannot hold it (nothing
// stored then); a NULL between them stores NULL.
TEST_F(nxsqlInsertTest, WholeNumbersFitAnIntegerColumnOrAreRefusedByValue) {
  ASSERT_EQ(Run(u"CREATE TABLE Whole (N INTEGER, K INTEGER)").Code, 0);
  TnxAbstractStatement* insert = Prepared(u"INSERT INTO Whole VALUES (?, ?)");
  ASSERT_NE(insert, nullptr) << Bytes(Messages).substr(4);
  struct TCase {
    int32_t K;
    TnxFieldType Type;
    Variant Value;
    const char* Refusal;  // empty: stored
  };
  const TCase cases[] = {
      {1, nxtInt32, Variant(7), ""},
      {2, nxtInt64, Variant(int64_t(-2147483648LL)), ""},
      {3, nxtInt64, Variant(int64_t(2147483648LL)), "out of range for the target column type: 2147483648"},
      {4, nxtInt16, Variant(-300), ""},
      {5, nxtInt32, Variant::Null(), ""},
      {6, nxtInt64, Variant(int64_t(-2147483649LL)), "out of range for the target column type: -2147483649"},
      {7, nxtInt32, Variant(2147483647), ""},
      {8, nxtInt64, Variant(int64_t(2147483647LL)), ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.K);
    TnxSqlParamList params = {Param(c.Type, c.Value), Param(nxtInt32, Variant(c.K))};
    ASSERT_EQ(insert->SetParams(params, nullptr), 0);
    const TnxResult code = Execute(insert);
    if (*c.Refusal == 0) {
      EXPECT_EQ(code, 0) << Bytes(Reply).substr(4);
    } else {
      EXPECT_NE(code, 0);
      EXPECT_NE(Bytes(Reply).find(c.Refusal), std::string::npos) << Bytes(Reply).substr(4);
    }
  }
  nxFreeServerObject(insert);
  // Values computed row by row in a loop go the same way: the fourth is
  // refused and ends the loop, the three before it stay.
  EXPECT_NE(Run(u"DECLARE i INT DEFAULT 0; WHILE i < 4 DO "
                u"INSERT INTO Whole VALUES (i * 1000000000, 10 + i); SET i = i + 1; END WHILE")
                .Message.find("out of range for the target column type: 3000000000"),
            std::string::npos);
  EXPECT_EQ(Query(u"SELECT K, N FROM Whole ORDER BY K"),
            (TRows{"1|7", "2|-2147483648", "4|-300", "5|NULL", "7|2147483647", "8|2147483647",
                   "10|0", "11|1000000000", "12|2000000000"}));
}

// Numbers computed row by row in a loop are stored as their Variants
// would be, read in place or not: whole numbers into an integer column,
// NULL, 64-bit numbers and doubles through the column's conversion; the
// counter, SET from its own number and at last to NULL, ends the loop as
// its condition says.
TEST_F(nxsqlInsertTest, NumbersComputedInALoopAreStoredAsTheirVariantsWouldBe) {
  ASSERT_EQ(Run(u"CREATE TABLE Computed (K INTEGER, N INTEGER, M INTEGER, B BIGINT, "
                u"R INTEGER, D DOUBLE PRECISION)")
                .Code,
            0);
  const auto rows = [&](bool inPlace) {
    nxSqlSetNumbersInPlace(inPlace);
    const TSqlRun run = Run(
        u"DECLARE i INT DEFAULT 0; DECLARE x INT; WHILE i < 9 DO "
        u"INSERT INTO Computed VALUES (i, x - i, MOD(i, 3) * 7 - 7, i * 2000000000, "
        u"i / 0.25 - 1.5, i / 2.0); "
        u"SET x = i * 10.0; IF i = 4 THEN SET i = NULL; ELSE SET i = i + 1; END IF; END WHILE");
    nxSqlSetNumbersInPlace(true);
    EXPECT_EQ(run.Code, 0) << run.Message;
    const TRows all = Query(u"SELECT K, N, M, B, R, D FROM Computed ORDER BY K");
    EXPECT_EQ(Run(u"DELETE FROM Computed").Code, 0);
    return all;
  };
  const TRows throughVariants = rows(false);
  EXPECT_EQ(rows(true), throughVariants);
  EXPECT_EQ(throughVariants,
            (TRows{"0|NULL|-7|0|-1|0", "1|-1|0|2000000000|2|0.5", "2|8|7|4000000000|6|1",
                   "3|17|-7|6000000000|10|1.5", "4|26|0|8000000000|14|2"}));
}

// A prepared INSERT keeps what its runs found out about its values: a
// value of a type the column refuses is refused on every run, and a NULL
// of that type that passed once lets no later value of it through.
TEST_F(nxsqlInsertTest, ARefusedTypeIsRefusedOnEveryRun) {
  ASSERT_EQ(Run(u"CREATE TABLE Kept (N INTEGER, K INTEGER)").Code, 0);
  TnxAbstractStatement* insert = Prepared(u"INSERT INTO Kept VALUES (?, ?)");
  ASSERT_NE(insert, nullptr) << Bytes(Messages).substr(4);
  const Variant text(std::string("7"));
  struct TCase {
    int32_t K;
    Variant Value;
    bool Stored;
  };
  const TCase cases[] = {
      {1, text, false}, {2, text, false}, {3, Variant::Null(), true},
      {4, text, false}, {5, Variant::Null(), true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.K);
    TnxSqlParamList params = {Param(nxtNullString, c.Value), Param(nxtInt32, Variant(c.K))};
    ASSERT_EQ(insert->SetParams(params, nullptr), 0);
    const TnxResult code = Execute(insert);
    if (c.Stored) {
      EXPECT_EQ(code, 0) << Bytes(Reply).substr(4);
    } else {
      EXPECT_NE(code, 0);
      EXPECT_NE(Bytes(Reply).find("The source value type (CHARACTER VARYING) and the target site "
                                  "type (column: N, [INTEGER])"),
                std::string::npos)
          << Bytes(Reply).substr(4);
    }
  }
  nxFreeServerObject(insert);
  EXPECT_EQ(Query(u"SELECT K, N FROM Kept ORDER BY K"), (TRows{"3|NULL", "5|NULL"}));
}

// ----------------------------------------------------------- computed tables

// Rows written into a table the engine computes would be lost while
// reported: every change is refused as read-only.
TEST_F(nxsqlInsertTest, AComputedTableRefusesEveryChange) {
  for (const char16_t* text : {u"INSERT INTO #TABLES (TABLE_NAME) VALUES ('x')",
                               u"INSERT INTO #TABLES DEFAULT VALUES",
                               u"UPDATE #TABLES SET TABLE_NAME = 'y'", u"DELETE FROM #TABLES"}) {
    SCOPED_TRACE(WideToAnsi(text));
    EXPECT_EQ(Run(text).Code, DBIERR_TABLEREADONLY);
  }
}

}  // namespace
}  // namespace nx::test
