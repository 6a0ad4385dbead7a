// ASSERT TABLE a = TABLE b [IGNORE ORDER] over real tables: the message of
// the first difference, and a pass.
#include <gtest/gtest.h>

#include <string>

#include "SqlStatementSupport.h"
#include "SqlTestSupport.h"
#include "nxsqlAssertion.h"

namespace nx::test {
namespace {

// A (Int32), Name (NullString(Size)), in that order; the names as given.
std::unique_ptr<TnxServerDataDict> AssertionDictionary(const char* a = "A",
                                                       const char* name = "Name",
                                                       TnxFieldType nameType = nxtNullString,
                                                       int32_t size = 10, bool extra = false) {
  auto d = TnxServerDataDict::Create();
  TnxFieldsDescriptor& f = d->FieldsDescriptor();
  f.AddField(a, "", nxtInt32, 0, 0, false);
  f.AddField(name, "", nameType, nameType == nxtNullString ? size : 0, 0, false);
  if (extra) f.AddField("Extra", "", nxtInt32, 0, 0, false);
  d->CheckValid(true);
  return d;
}

class nxsqlAssertionTest : public TSqlEngineWorld {
protected:
  nxsqlAssertionTest() {
    Create("Cased", *AssertionDictionary("a"));
    Create("Typed", *AssertionDictionary("A", "Name", nxtInt32));
    Create("Sized", *AssertionDictionary("A", "Name", nxtNullString, 12));
    Create("Wider", *AssertionDictionary("A", "Name", nxtNullString, 10, true));
  }
  void Create(const std::string& name, TnxServerDataDict& d) {
    EXPECT_EQ(Db->TableCreate(false, name, "", d, 0, false), 0);
  }
  // A new table of AssertionDictionary's layout holding Values in order.
  void Rows(const std::string& table, const char* values) {
    Create(table, *AssertionDictionary());
    if (*values) {
      ASSERT_EQ(RunCounted(U16("INSERT INTO " + table + " (A, Name) VALUES " + values)).Code, 0);
    }
  }
};

TEST_F(nxsqlAssertionTest, TheFirstDifferenceNamesItself) {
  const struct {
    const char* Name;
    const char* First;   // rows of the first table, F<case>
    const char* Second;  // rows of the second, S<case>, unless Other
    const char* Other;   // a table of another layout as the second
    bool IgnoreOrder;
    const char* Message;  // empty: passes; {F} and {S} stand for the names
  } cases[] = {
      {"equal", "(1, 'a'), (2, NULL)", "(1, 'a'), (2, NULL)", nullptr, false, ""},
      {"both empty", "", "", nullptr, false, ""},
      {"another order", "(1, 'a'), (2, 'b')", "(2, 'b'), (1, 'a')", nullptr, false,
       "Value of field 0 (A) differs in row 1 (1 vs 2)"},
      {"another order, ignored", "(1, 'a'), (2, 'b')", "(2, 'b'), (1, 'a')", nullptr, true, ""},
      {"common rows first, then the counts", "(1, 'a'), (2, 'b'), (3, 'c')",
       "(1, 'a'), (2, 'b'), (3, 'c'), (4, 'd'), (5, 'e')", nullptr, false,
       "Number of rows differ. Table {F} has 3 rows whereas table {S} has 5 rows"},
      {"a NULL against a value", "(1, 'a'), (2, NULL)", "(1, 'a'), (2, 'b')", nullptr, false,
       "Value of field 1 (Name) differs in row 2 (<null> vs b)"},
      {"a value against a NULL, ignoring order", "(2, 'b'), (1, 'a')", "(1, NULL), (2, 'b')",
       nullptr, true, "Value of field 1 (Name) differs in row 1 (a vs <null>)"},
      {"names differing in case", "", "", "Cased", false,
       "The names of column #0 differs (A <> a)"},
      {"types", "", "", "Typed", false, "The type of column #1 (Name) differs"},
      {"sizes", "", "", "Sized", false, "The size of column #1 (Name) differs"},
      {"column counts", "", "", "Wider", false, "Column counts differ"},
      {"a missing table", "", "", "Missing", false, "Unable to open table: \"Missing\""},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string first = "F" + std::to_string(++number);
    const std::string second = c.Other ? c.Other : "S" + std::to_string(number);
    Rows(first, c.First);
    if (!c.Other) Rows(second, c.Second);
    const TSqlRun run = RunCounted(U16("ASSERT TABLE " + first + " = TABLE " + second +
                                       (c.IgnoreOrder ? " IGNORE ORDER" : "")));
    std::string message = c.Message;
    if (const size_t at = message.find("{F}"); at != std::string::npos)
      message.replace(at, 3, first);
    if (const size_t at = message.find("{S}"); at != std::string::npos)
      message.replace(at, 3, second);
    if (message.empty()) {
      EXPECT_EQ(run.Code, 0) << run.Message;
      continue;
    }
    EXPECT_NE(run.Code, 0);
    EXPECT_NE(run.Message.find(message), std::string::npos) << run.Message;
    // Test failures carry no code; a missing table is the statement's error.
    if (!c.Other || std::string(c.Other) != "Missing") {
      EXPECT_NE(run.Message.find("[no error code]"), std::string::npos) << run.Message;
    }
  }
}

// A failed assertion is a test failure: TRY can catch it by its text.
TEST_F(nxsqlAssertionTest, TryCatchesAFailedAssertion) {
  Rows("T1", "(1, 'a')");
  Rows("T2", "(1, 'b')");
  const TSqlRun run = RunCounted(
      u"TRY ASSERT TABLE T1 = TABLE T2; CATCH ERROR_MESSAGE LIKE '%Value of field 1 (Name) differs in row 1 (a vs b)%' "
      u"INSERT INTO T2 (A, Name) VALUES (9, 'caught'); END");
  EXPECT_EQ(run.Code, 0) << run.Message;
  EXPECT_EQ(Query(u"SELECT Name FROM T2 WHERE A = 9"), (std::vector<std::string>{"caught"}));
}

}  // namespace
}  // namespace nx::test
