/*
 * Tests a SQLite wrapper in both directions: opening and reading a phone's database file, and
 * writing datasets into it as tables. The fixtures build a real file in a temporary folder with
 * plain SQLite calls, then open it through the shared Db, so the wrapper meets a file it did not
 * make itself. Queries and importers borrow Db and need it open first. Text in the file is UTF-8
 * while the program's side uses code page 1252, so several expected strings differ between the two
 * ends. Export results are mostly read back with the raw SQLite API, which keeps the wrapper's own
 * conversions out of the check.
 */
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ClientDataSet.h"
#include "DISQLite3.h"
#include "DateTime.h"
#include "IcuCodePages.h"
#include "platform/TempFolder.h"

namespace nx {
namespace {

namespace fs = std::filesystem;
using TKind = TExportValue::TKind;

// Runs SQL on a file with SQLite directly, as the phone would.
void RawExec(const fs::path& file, const std::string& sql) {
  // sqlite3_open creates the file when it is missing, so this function both makes new databases
  // and changes existing ones. A failed ASSERT returns from this function but does not stop the
  // calling test.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // The message is copied first because sqlite3_free releases the buffer it lives in. On success
  // err stays null, which sqlite3_free accepts.
  const std::string msg = err ? err : "";
  sqlite3_free(err);
  // Closing comes before the check of rc, since a failed ASSERT would return and leave the handle
  // open on the file.
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// GoogleTest builds a new fixture object for each test, so no test sees a file or connection left
// by another.
class PhoneDatabase : public ::testing::Test {
protected:
  // Runs after the test body has ended, so queries declared in the body are already destroyed when
  // the connection closes.
  void TearDown() override { Db.Close(); }

  // A phone database as the phone leaves it: the tables this system made.
  void MakePhoneFile() {
    // The three rows feed the conversion tests: a midnight date with a numeric text, a later hour
    // of the same day with the non-numeric text 'x', and a row of NULLs. Column names such as FROM
    // are SQL keywords and need the double quotes.
    RawExec(File,
            "CREATE TABLE \"FR\"(\"DATE\" REAL, \"FROM\" TEXT, \"S_CREW\" INTEGER, "
            "\"READONLY\" INTEGER, \"COST\" TEXT);"
            "INSERT INTO FR VALUES (2457754.5, 'EGLL', 1, 0, '12');"
            "INSERT INTO FR VALUES (2457754.9, 'EDDF', 0, 1, 'x');"
            "INSERT INTO FR VALUES (NULL, NULL, NULL, NULL, NULL);");
  }

  // The message of the ESQLiteError that opening File raises.
  std::string OpenError() {
    // Other exception types pass through and fail the test. A failed Open must also leave the
    // database disconnected.
    Db.SetDatabaseName(File.string());
    try {
      Db.Open();
    } catch (const ESQLiteError& e) {
      EXPECT_FALSE(Db.Connected());
      return e.Message;
    }
    // ADD_FAILURE does not return, so an empty message follows, in which the callers' searches
    // find nothing.
    ADD_FAILURE() << "opened";
    return {};
  }

  void OpenPhoneFile() {
    Db.SetDatabaseName(File.string());
    Db.Open();
  }

  std::string ScalarText(const std::string& sql) {
    TDISQLite3UniDirQuery q(&Db);
    q.Open(sql);
    return q.Eof() ? std::string("<none>") : q.Fields(0).AsString();
  }

  // The order of these members matters: Dir and File are initialised from Temp, and destruction
  // runs in reverse, so Db goes before the folder that holds its file.
  nxtest::TTempFolder Temp{"nx-disqlite3"};
  fs::path Dir = Temp.Path;
  fs::path File = Dir / "tarvekpro.db";
  TDISQLite3Database Db;
};

// ---------------------------------------------------------------------------
// Opening

TEST_F(PhoneDatabase, OpeningAMissingFileFailsAndCreatesNothing) {
  // Plain sqlite3_open would create an empty database here, which is why the absence of the file
  // is checked after the failure.
  const std::string msg = OpenError();
  EXPECT_NE(msg.find("Cannot open the phone database"), std::string::npos) << msg;
  EXPECT_NE(msg.find(File.string()), std::string::npos) << msg;
  EXPECT_FALSE(fs::exists(File));
}

TEST_F(PhoneDatabase, DamagedFilesGiveAClearError) {
  // The fixed seed gives the same garbage on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string garbage(8192, '\0');
  for (char& c : garbage) c = static_cast<char>(rng());
  struct TCase { std::string Bytes; const char* Why; };
  // Each case gets further than the one before: no bytes, 15 bytes, a full-sized file with a wrong
  // header, and a right 16-byte header followed by garbage. The explicit length 16 keeps the
  // header's closing zero byte, which the string constructor would otherwise drop.
  const std::vector<TCase> cases = {
      {"", "the file is empty"},
      {"SQLite format 3", "too short"},
      {garbage, "not a database"},
      {std::string("SQLite format 3\0", 16) + garbage.substr(16), "damaged"},
  };
  for (const auto& c : cases) {
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // the file is opened.
    std::ofstream(File, std::ios::binary | std::ios::trunc) << c.Bytes;
    const std::string msg = OpenError();
    EXPECT_NE(msg.find(c.Why), std::string::npos) << msg;
  }
}

TEST_F(PhoneDatabase, TruncatedFilesAreRefused) {
  // The page size must be set before the first table is created. 300 rows of 200 characters make
  // at least 60,000 bytes, so the table spreads over many 1024-byte pages.
  RawExec(File, "PRAGMA page_size=1024; CREATE TABLE T(a TEXT);"
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                "WHERE i<300) INSERT INTO T SELECT printf('%0200d', i) FROM n;");
  const auto size = fs::file_size(File);
  const std::string whole = [&] {
    std::ifstream in(File, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // The cuts fall on different places: size - 1024 loses just the last page, 1024 keeps just the
  // first, and 1500 ends inside the second.
  for (size_t cut : {size / 2, size / 2 + 100, size - 1024, size_t{1024}, size_t{1500}}) {
    std::ofstream(File, std::ios::binary | std::ios::trunc) << whole.substr(0, cut);
    const std::string msg = OpenError();
    EXPECT_NE(msg.find("truncated"), std::string::npos) << cut << ": " << msg;
  }
  // Without a trusted page count in the header SQLite's own check finds
  // the pages that are gone.
  std::string stale = whole.substr(0, size - 10 * 1024);
  // Byte 92 starts the header's version-valid-for number. SQLite trusts the stored page count only
  // while that number equals the change counter, so changing it makes SQLite take the count from
  // the file's length. The cut above removes ten whole pages, leaving a length that looks regular.
  stale[92] = static_cast<char>(stale[92] + 1);
  std::ofstream(File, std::ios::binary | std::ios::trunc) << stale;
  const std::string msg = OpenError();
  EXPECT_NE(msg.find("damaged"), std::string::npos) << msg;
}

TEST_F(PhoneDatabase, DamageInsideATableIsFoundBeforeReading) {
  RawExec(File, "PRAGMA page_size=1024; CREATE TABLE T(a TEXT);"
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                "WHERE i<300) INSERT INTO T SELECT printf('%0200d', i) FROM n;");
  std::fstream f(File, std::ios::binary | std::ios::in | std::ios::out);
  // Scribble over the table's interior pages, keeping the file's length.
  f.seekp(2 * 1024);
  f << std::string(3 * 1024, '\xA5');
  f.close();
  const std::string msg = OpenError();
  EXPECT_NE(msg.find("damaged"), std::string::npos) << msg;
}

TEST_F(PhoneDatabase, OpensDefensivelyWithARollbackJournal) {
  MakePhoneFile();
  // WAL mode is recorded in the file and outlasts this connection, so opening has to switch it
  // back for the journal check below to give "delete".
  RawExec(File, "PRAGMA journal_mode=WAL;");
  OpenPhoneFile();
  int value = -1;
  // A value of -1 asks for the current setting without changing it.
  sqlite3_db_config(Db.Handle(), SQLITE_DBCONFIG_DEFENSIVE, -1, &value);
  EXPECT_EQ(value, 1);
  sqlite3_db_config(Db.Handle(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, -1, &value);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(ScalarText("PRAGMA journal_mode"), "delete");
  // Defensive mode: the schema cannot be written around SQLite.
  EXPECT_THROW(Db.Execute("PRAGMA writable_schema=ON; "
                          "UPDATE sqlite_master SET sql='x' WHERE name='FR';"),
               ESQLiteError);
}

TEST_F(PhoneDatabase, TheFileNameIsMatchedWithoutRegardToCase) {
  MakePhoneFile();
  // The file on disk is tarvekpro.db. On a case-sensitive file system the open succeeds only if
  // the name is looked up without case, and the count of 3 shows that the existing file was found.
  Db.SetDatabaseName((Dir / "TarvekPro.db").string());
  Db.Open();
  EXPECT_TRUE(Db.Connected());
  EXPECT_EQ(ScalarText("SELECT COUNT(*) FROM FR"), "3");
}

// ---------------------------------------------------------------------------
// Reading

TEST_F(PhoneDatabase, ReaderStepsForwardAndReadsThePhoneEncodings) {
  MakePhoneFile();
  OpenPhoneFile();
  TDISQLite3UniDirQuery q(&Db);
  q.Open("Select * FROM FR");
  ASSERT_EQ(q.FieldCount(), 5);
  EXPECT_EQ(q.Fields(1).FieldName(), "FROM");
  // Comparing addresses proves that lookup by name in any case gives the very same field object as
  // lookup by index. For an unknown name FindField returns null while FieldByName throws.
  EXPECT_EQ(&q.FieldByName("from"), &q.Fields(1));
  EXPECT_EQ(&q.FieldByName("ReadOnly"), &q.Fields(3));
  EXPECT_EQ(q.FindField("nothing"), nullptr);
  EXPECT_THROW(q.FieldByName("nothing"), EDatabaseError);

  const TDateTime newYear2017 = EncodeDate(2017, 1, 1);
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.FieldByName("DATE").AsDate(), newYear2017);
  EXPECT_EQ(q.FieldByName("FROM").AsString(), "EGLL");
  EXPECT_TRUE(q.FieldByName("S_CREW").AsBoolean());
  EXPECT_EQ(q.FieldByName("READONLY").AsInteger(), 0);
  // COST is a TEXT column, so '12' is parsed on reading; the 'x' in the next row makes the same
  // call throw.
  EXPECT_EQ(q.FieldByName("COST").AsInteger(), 12);
  EXPECT_DOUBLE_EQ(q.FieldByName("COST").AsFloat(), 12.0);

  q.Next();
  ASSERT_FALSE(q.Eof());
  // 2457754.9 is 0.4 of a day after midnight, and AsDate drops that part, giving the same day as
  // 2457754.5.
  EXPECT_EQ(q.FieldByName("DATE").AsDate(), newYear2017);  // 2457754.9
  EXPECT_FALSE(q.FieldByName("S_CREW").AsBoolean());
  EXPECT_EQ(q.FieldByName("READONLY").AsInteger(), 1);
  EXPECT_THROW(q.FieldByName("COST").AsInteger(), EConvertError);

  q.Next();
  ASSERT_FALSE(q.Eof());
  // NULL is treated differently by each accessor: AsString gives "" and AsInteger gives 0, but
  // AsBoolean and AsDate throw, so callers must test IsNull before those two.
  EXPECT_TRUE(q.FieldByName("FROM").IsNull());
  EXPECT_EQ(q.FieldByName("FROM").AsString(), "");
  EXPECT_EQ(q.FieldByName("READONLY").AsInteger(), 0);
  EXPECT_THROW(q.FieldByName("S_CREW").AsBoolean(), EConvertError);
  EXPECT_THROW(q.FieldByName("DATE").AsDate(), EConvertError);

  // Beyond the last row fields read as NULL and a further Next changes nothing, but Next on a
  // closed query throws, as the end of this test shows.
  q.Next();
  EXPECT_TRUE(q.Eof());
  EXPECT_TRUE(q.Fields(0).IsNull());
  q.Next();
  EXPECT_TRUE(q.Eof());

  // First works even after the end was reached and starts again at the first row.
  q.First();
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.FieldByName("FROM").AsString(), "EGLL");
  q.Close();
  EXPECT_FALSE(q.Active());
  EXPECT_THROW(q.Next(), EDatabaseError);
}

TEST_F(PhoneDatabase, ReaderConvertsTextToTheCodePage) {
  MakePhoneFile();
  // Raw SQLite takes UTF-8, where ü is the two bytes C3 BC; the reader must hand it back as the
  // single byte FC, in values and in field names.
  RawExec(File, "INSERT INTO FR(\"FROM\") VALUES ('Z\xC3\xBCrich');"
                "CREATE TABLE \"Z\xC3\xBC\"(\"K\xC3\xBC\" TEXT);");
  OpenPhoneFile();
  TDISQLite3UniDirQuery q(&Db);
  q.Open("SELECT \"FROM\" FROM FR WHERE \"FROM\" LIKE 'Z%'");
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.Fields(0).AsString(), "Z\xFCrich");  // code page 1252
  q.Open("SELECT * FROM \"Z\xFC\"");                // the SQL is 1252 too
  EXPECT_EQ(q.Fields(0).FieldName(), "K\xFC");
}

TEST_F(PhoneDatabase, ReaderValuesOfEveryStorageClass) {
  MakePhoneFile();
  OpenPhoneFile();
  TDISQLite3UniDirQuery q(&Db);
  // 3000000000 is above 2147483647, the largest 32-bit integer, so AsInteger must throw instead of
  // wrapping while AsLargeInt succeeds. The same limit stops the real 2.5e10. Numeric texts are
  // parsed, but a blob is refused as a number.
  q.Open("SELECT 2.5, 7, '-3', 'True', 3000000000, 2.5e10, '1.5', x'00ff'");
  EXPECT_EQ(q.Fields(0).AsString(), "2.5");
  EXPECT_EQ(q.Fields(0).AsInteger(), 2);  // halves to even
  EXPECT_EQ(q.Fields(1).AsString(), "7");
  EXPECT_TRUE(q.Fields(1).AsBoolean());
  EXPECT_EQ(q.Fields(2).AsInteger(), -3);
  EXPECT_TRUE(q.Fields(3).AsBoolean());
  EXPECT_THROW(q.Fields(4).AsInteger(), EConvertError);
  EXPECT_EQ(q.Fields(4).AsLargeInt(), 3000000000);
  EXPECT_THROW(q.Fields(5).AsInteger(), EConvertError);
  EXPECT_DOUBLE_EQ(q.Fields(6).AsFloat(), 1.5);
  // The length is given because the value begins with a zero byte, which would otherwise end the
  // literal at once.
  EXPECT_EQ(q.Fields(7).AsString(), std::string("\0\xFF", 2));
  EXPECT_THROW(q.Fields(7).AsInteger(), EConvertError);
}

TEST_F(PhoneDatabase, ExecuteRunsEveryStatementAndReportsErrors) {
  MakePhoneFile();
  OpenPhoneFile();
  // The UPDATE needs the column added by the statement before it, so it shows that statements run
  // one after another in order.
  Db.Execute("ALTER TABLE FR ADD COLUMN X TEXT; UPDATE FR SET X='a';");
  EXPECT_EQ(ScalarText("SELECT X FROM FR"), "a");
  try {
    Db.Execute("SELECT * FROM NoSuchTable");
    FAIL() << "no error";
  } catch (const ESQLiteError& e) {
    EXPECT_NE(e.Message.find("no such table: NoSuchTable"), std::string::npos);
  }
}

TEST_F(PhoneDatabase, ClosingTheDatabaseClosesItsQueries) {
  MakePhoneFile();
  OpenPhoneFile();
  TDISQLite3UniDirQuery q(&Db);
  q.Open("SELECT * FROM FR");
  // The query is still open and outlives the connection here, so the database must close it;
  // opening it again then reports an error.
  Db.Close();
  EXPECT_FALSE(q.Active());
  EXPECT_THROW(q.Open(), ESQLiteError);
}

TEST(JulianDays, MidnightIsHalfADay) {
  const TDateTime day = EncodeDate(2017, 1, 1);
  // Julian days begin at noon, so midnight ends in .5. Day 0 of TDateTime, 1899-12-30, is
  // 2415018.5, and 1 January 2017 is day 42736, which adds up to 2457754.5.
  EXPECT_EQ(DateTimeToJulianDay(day), 2457754.5);
  EXPECT_EQ(DateTimeToJulianDay(day + 0.25), 2457754.75);
  EXPECT_EQ(JulianDayToDate(2457754.5), day);
  EXPECT_EQ(JulianDayToDate(2457754.9), day);
  EXPECT_EQ(JulianDayToDate(2457755.4999), day);
  EXPECT_EQ(JulianDayToDate(2457755.5), day + 1);
  // 1899-12-29 06:00 is day -1 with a quarter day forward.
  EXPECT_EQ(DateTimeToJulianDay(-1.25), 2415017.75);
  // Values that cannot be a date throw instead of being converted: not a number, far too large, or
  // negative.
  EXPECT_THROW(JulianDayToDate(std::nan("")), EConvertError);
  EXPECT_THROW(JulianDayToDate(1e300), EConvertError);
  EXPECT_THROW(JulianDayToDate(-5), EConvertError);
}

TEST(Utf8Left, CutsOnCharacters) {
  EXPECT_EQ(Utf8Left("abc", 2), "ab");
  EXPECT_EQ(Utf8Left("abc", 5), "abc");
  EXPECT_EQ(Utf8Left("Z\xC3\xBCrich", 2), "Z\xC3\xBC");
  // The euro sign takes three bytes and the emoji four, yet each counts as one character, so a
  // limit of 2 keeps seven bytes.
  EXPECT_EQ(Utf8Left("\xE2\x82\xAC\xF0\x9F\x98\x80x", 2), "\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf8Left("", 3), "");
}

// ---------------------------------------------------------------------------
// Table export

// A dataset of fixed rows; a row may be set to fail while it is read.
class TRowsSource final : public TExportSource {
public:
  std::vector<TExportField> Fields;
  std::vector<std::vector<TExportValue>> Rows;
  int FailAtRow = -1;
  // Counted so that tests can check that EndExport is called once, after a failed import as well.
  int Begun = 0, Ended = 0;

  void BeginExport() override { ++Begun; }
  void EndExport() override { ++Ended; }
  std::vector<TExportField> ExportFields() override { return Fields; }
  void First() override { FRow = 0; }
  bool Eof() override { return FRow >= static_cast<int>(Rows.size()); }
  void Next() override { ++FRow; }
  TExportValue FieldValue(int index) override {
    // The exception is not an ESQLiteError, so a test can tell a failing source from a failing
    // database. With -1 this never fires, since FRow starts at 0 and only grows between calls to
    // First.
    if (FRow == FailAtRow) throw std::runtime_error("row cannot be read");
    return Rows[static_cast<size_t>(FRow)][static_cast<size_t>(index)];
  }

private:
  int FRow = 0;
};

// The bytes are in code page 1252, as the program holds them. A default-constructed TExportValue,
// used in the rows below, is written as NULL.
TExportValue Text(std::string s) {
  TExportValue v;
  v.Kind = TKind::Text;
  v.Bytes = std::move(s);
  return v;
}
TExportValue Int(int64_t n) {
  TExportValue v;
  v.Kind = TKind::Integer;
  v.Int = n;
  return v;
}
TExportValue Real(double d) {
  TExportValue v;
  v.Kind = TKind::Float;
  v.Float = d;
  return v;
}

TEST(TableExportSQL, StatementTexts) {
  // The braces give name, type, size and whether a value is required; the last one turns into NOT
  // NULL for N.
  const std::vector<TExportField> fields = {
      {"REGIST", ftString, 10, false}, {"PT", ftBoolean, 0, false},
      {"DATE", ftDate, 0, false},      {"N", ftSmallint, 0, true},
      {"ID", ftAutoInc, 0, false},     {"B", ftBlob, 0, false},
  };
  EXPECT_EQ(DropTableSQL("AC"), "DROP TABLE IF EXISTS \"AC\";");
  EXPECT_EQ(CreateTableSQL("AC", fields),
            "CREATE TABLE \"AC\"(\"REGIST\" TEXT, \"PT\" INTEGER, \"DATE\" REAL, "
            "\"N\" INTEGER NOT NULL, \"ID\" INTEGER PRIMARY KEY, \"B\" BLOB);");
  EXPECT_EQ(InsertSQL("AC", fields.size()), "INSERT INTO \"AC\" VALUES (?,?,?,?,?,?);");
  // A double quote inside a name is doubled, so it stays part of the quoted identifier.
  EXPECT_EQ(DropTableSQL("a\"b"), "DROP TABLE IF EXISTS \"a\"\"b\";");

  const std::vector<std::pair<TFieldType, const char*>> types = {
      {ftString, "TEXT"},     {ftFixedChar, "TEXT"},   {ftWideString, "TEXT"},
      {ftMemo, "TEXT"},       {ftSmallint, "INTEGER"}, {ftInteger, "INTEGER"},
      {ftWord, "INTEGER"},    {ftLargeint, "INTEGER"}, {ftBoolean, "INTEGER"},
      {ftFloat, "REAL"},      {ftCurrency, "REAL"},    {ftBCD, "REAL"},
      {ftFMTBcd, "REAL"},     {ftDate, "REAL"},        {ftTime, "REAL"},
      {ftDateTime, "REAL"},   {ftTimeStamp, "REAL"},
      {ftAutoInc, "INTEGER PRIMARY KEY"},              {ftBlob, "BLOB"},
      {ftBytes, "BLOB"},      {ftGuid, "BLOB"},
  };
  for (const auto& [type, name] : types) EXPECT_EQ(SQLiteColumnType(type), name) << int(type);
}

// Starts each export test with an open database that already holds the phone's FR table, so
// importing into FR tests replacement and importing into AC or DH tests creation.
class TableExport : public PhoneDatabase {
protected:
  void SetUp() override {
    PhoneDatabase::SetUp();
    MakePhoneFile();
    OpenPhoneFile();
  }
  // Rows of a table as "|"-joined values with their SQLite types.
  std::vector<std::string> Dump(const std::string& table) {
    std::vector<std::string> rows;
    sqlite3_stmt* stmt = nullptr;
    // Ordering by rowid gives the rows in the order they were inserted.
    const std::string sql = "SELECT * FROM \"" + table + "\" ORDER BY rowid";
    EXPECT_EQ(sqlite3_prepare_v2(Db.Handle(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i) row += '|';
        // The prefix keeps the storage class visible: the integer 1 becomes "i:1", the text '1'
        // becomes "t:1". Blobs would fall under the default branch and look like text.
        switch (sqlite3_column_type(stmt, i)) {
          case SQLITE_NULL: row += "NULL"; break;
          case SQLITE_INTEGER: row += "i:" + std::to_string(sqlite3_column_int64(stmt, i)); break;
          case SQLITE_FLOAT: {
            char buf[64];
            // 17 significant digits are enough to tell any two doubles apart, while 2457754.5
            // still prints in its short form.
            snprintf(buf, sizeof buf, "r:%.17g", sqlite3_column_double(stmt, i));
            row += buf;
            break;
          }
          default:
            row += "t:" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)));
        }
      }
      rows.push_back(row);
    }
    // A statement left unfinalized would keep sqlite3_close from closing the connection.
    sqlite3_finalize(stmt);
    return rows;
  }
  std::string StoredCreate(const std::string& table) {
    // SQLite keeps the CREATE text without its final semicolon, so the expected texts here end at
    // the bracket.
    return ScalarText("SELECT sql FROM sqlite_master WHERE name='" + table + "'");
  }
};

TEST_F(TableExport, WritesTheColumnsAndEncodings) {
  TRowsSource src;
  src.Fields = {{"REGIST", ftString, 10, false}, {"PT", ftBoolean, 0, false},
                {"DATE", ftDate, 0, false},      {"COST", ftFloat, 0, false}};
  src.Rows = {
      {Text("G-ABCDEFGHIJK"), Int(1), Real(DateTimeToJulianDay(EncodeDate(2017, 1, 1))), Real(1.5)},
      {Text("Z\xFCrich-Kloten"), Int(0), TExportValue(), TExportValue()},
  };
  TDISQLite3DataSetImporter importer(&Db);
  importer.Import(src, "AC");
  EXPECT_EQ(src.Begun, 1);
  EXPECT_EQ(src.Ended, 1);
  EXPECT_EQ(StoredCreate("AC"),
            "CREATE TABLE \"AC\"(\"REGIST\" TEXT, \"PT\" INTEGER, \"DATE\" REAL, \"COST\" REAL)");
  // Cut to ten characters, not bytes: ü takes two bytes in UTF-8.
  EXPECT_EQ(Dump("AC"), (std::vector<std::string>{
                            "t:G-ABCDEFGH|i:1|r:2457754.5|r:1.5",
                            "t:Z\xC3\xBCrich-Klo|i:0|NULL|NULL",
                        }));
}

TEST_F(TableExport, CutsTextsToTheirSizeInCharacters) {
  TRowsSource src;
  // A size of 0 means no limit, so all 300 characters survive. The first text has nine characters
  // and is cut to seven, which take ten bytes in UTF-8 because Ä, Ö and Ü need two each.
  src.Fields = {{"REGIST", ftString, 7, false}, {"LONG", ftString, 0, false}};
  src.Rows = {{Text("\xC4\xD6\xDC-ABCDE"), Text(std::string(300, 'x'))}};
  TDISQLite3DataSetImporter importer(&Db);
  importer.Import(src, "FR");
  EXPECT_EQ(Dump("FR"), (std::vector<std::string>{
                            "t:\xC3\x84\xC3\x96\xC3\x9C-ABC|t:" + std::string(300, 'x')}));
}

TEST_F(TableExport, AnEmptyDataSetLeavesAnEmptyTableWithAllColumns) {
  TRowsSource src;
  src.Fields = {{"REGIST", ftString, 10, false}, {"PT", ftBoolean, 0, false}};
  TDISQLite3DataSetImporter importer(&Db);
  importer.Import(src, "FR");  // replaces the phone's flight table
  EXPECT_TRUE(Dump("FR").empty());
  EXPECT_EQ(StoredCreate("FR"), "CREATE TABLE \"FR\"(\"REGIST\" TEXT, \"PT\" INTEGER)");
}

TEST_F(TableExport, AFailureLeavesTheOldTable) {
  const std::vector<std::string> before = Dump("FR");
  const std::string createBefore = StoredCreate("FR");
  ASSERT_EQ(before.size(), 3u);

  TRowsSource src;
  src.Fields = {{"REGIST", ftString, 10, true}};
  // The second row fails after the first was accepted, so the import has to undo its finished work
  // too, bringing back both the old rows and the old column layout.
  src.Rows = {{Text("A")}, {TExportValue()}, {Text("C")}};  // NULL into NOT NULL
  TDISQLite3DataSetImporter importer(&Db);
  EXPECT_THROW(importer.Import(src, "FR"), ESQLiteError);
  EXPECT_EQ(Dump("FR"), before);
  EXPECT_EQ(StoredCreate("FR"), createBefore);
  EXPECT_EQ(src.Ended, 1);

  src.Fields[0].Required = false;
  src.Rows[1] = {Text("B")};
  // Rows count from 0, so this fails on the third row after two good ones, and the source's own
  // exception must reach the caller.
  src.FailAtRow = 2;  // the dataset fails while its rows are read
  EXPECT_THROW(importer.Import(src, "FR"), std::runtime_error);
  EXPECT_EQ(Dump("FR"), before);

  // The connection is usable afterwards and the export then succeeds.
  src.FailAtRow = -1;
  importer.Import(src, "FR");
  EXPECT_EQ(Dump("FR"), (std::vector<std::string>{"t:A", "t:B", "t:C"}));
}

TEST_F(TableExport, ExportedDatesReadBackAsTheSameDay) {
  TRowsSource src;
  src.Fields = {{"DATE", ftDate, 0, false}};
  const TDateTime day = EncodeDate(2017, 1, 1);
  src.Rows = {{Real(DateTimeToJulianDay(day))}};
  TDISQLite3DataSetImporter(&Db).Import(src, "DH");
  // Adds a time later on the same day, as the phone may store it; both rows must read back as 1
  // January 2017.
  Db.Execute("INSERT INTO DH VALUES (2457754.9)");
  TDISQLite3UniDirQuery q(&Db);
  int rows = 0;
  for (q.Open("Select * FROM DH WHERE DATE>0"); !q.Eof(); q.Next()) {
    EXPECT_EQ(q.FieldByName("date").AsDate(), day);
    ++rows;
  }
  EXPECT_EQ(rows, 2);
}

TEST_F(TableExport, AClientDataSetIsWrittenAndLeftWhereItWas) {
  TClientDataSet ac;
  ac.FieldDefs().Add("REGIST", ftString, 10);
  ac.FieldDefs().Add("PT", ftBoolean);
  ac.CreateDataSet();
  for (const char* regist : {"G-ABCDEFGHIJKL", "D-EFGH", "F-GHIJ"}) {
    ac.Append();
    ac.FieldByName("REGIST").SetAsString(regist);
    // Gives true, false, true for the three rows, matching the i:1, i:0, i:1 expected below.
    ac.FieldByName("PT").SetAsBoolean(regist[0] != 'D');
    ac.Post();
  }
  // The middle record is chosen because an export that simply walked the rows would leave the
  // dataset at an end, not at 2.
  ac.SetRecNo(2);
  TDISQLite3DataSetImporter importer(&Db);
  importer.Import(ac, "AC");
  EXPECT_EQ(StoredCreate("AC"), "CREATE TABLE \"AC\"(\"REGIST\" TEXT, \"PT\" INTEGER)");
  EXPECT_EQ(Dump("AC"), (std::vector<std::string>{
                            "t:G-ABCDEFGH|i:1", "t:D-EFGH|i:0", "t:F-GHIJ|i:1"}));
  EXPECT_EQ(ac.RecNo(), 2);

  // A closed dataset is opened for the export and closed again.
  TClientDataSet dh;
  dh.FieldDefs().Add("DATE", ftDate);
  dh.FieldDefs().Add("DAY", ftString, 1);
  dh.FieldDefs().Add("READONLY", ftBoolean);
  dh.CreateDataSet();
  dh.Append();
  dh.FieldByName("DATE").SetAsDateTime(EncodeDate(2017, 1, 1));
  dh.FieldByName("DAY").SetAsString("0");
  dh.Post();
  dh.Close();
  // READONLY was never set in the posted row, so it arrives as NULL and not as 0.
  importer.Import(dh, "DH");
  EXPECT_FALSE(dh.Active());
  EXPECT_EQ(Dump("DH"), (std::vector<std::string>{"r:2457754.5|t:0|NULL"}));
}

}  // namespace
}  // namespace nx
