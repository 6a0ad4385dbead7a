// Calculated columns of live results: values per record, compile messages
// with positions in the wrapped text, and BLOB reads.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "SqlFilterTestSupport.h"
#include "IcuCodePages.h"
#include "SqlTestSupport.h"
#include "nxsqlCheckStatement.h"
#include "nxsqlColumnCalculator.h"
#include "nxsqlValues.h"

namespace nx::test {
namespace {

class nxsqlColumnCalculatorTest : public TSqlFilterWorld {
protected:
  nxsqlColumnCalculatorTest() {
    auto d = SqlItemsDictionary();
    CreateTable("Items", *d);
    const TSqlFilterRun fill = Run(
        u"INSERT INTO Items (K, N, S, M) VALUES (1, 10, 'apple', 'memo one');"
        u"INSERT INTO Items (K, N, S) VALUES (2, NULL, 'fig');"
        u"INSERT INTO Items (K, N, S) VALUES (3, -4, NULL)");
    EXPECT_EQ(fill.Code, 0) << fill.Message;
  }

  // The expression's value on every record of Items, in key order, as text
  // (with its Variant type code when asked). A fresh calculator per record
  // when asked: each value is then its first.
  std::vector<std::string> Values(const std::u16string& expression, bool withTypes = false,
                                  bool freshPerRecord = false) {
    TnxServerObjectPtr<TnxAbstractCursor> cursor = Open("Items");
    TnxFieldsDescriptor& fields = cursor->GetDataDictionary()->FieldsDescriptor();
    auto calculator = std::make_unique<TnxSqlColumnCalculator>(fields, expression, cursor.get());
    std::vector<uint8_t> record(size_t(fields.GetRecordLength()));
    std::vector<std::string> values;
    EXPECT_EQ(cursor->SetToBegin(), 0);
    while (cursor->RecordGetNext(nxltNoLock, record.data()) == 0) {
      if (freshPerRecord)
        calculator = std::make_unique<TnxSqlColumnCalculator>(fields, expression, cursor.get());
      Variant value;
      calculator->Evaluate(record.data(), value);
      values.push_back((value.IsNull() ? "null" : value.AsString()) +
                       (withTypes ? "/" + std::to_string(value.VarType()) : ""));
    }
    return values;
  }
};

TEST_F(nxsqlColumnCalculatorTest, EvaluatesTheExpressionOnEachRecord) {
  const struct {
    const char16_t* Expression;
    std::vector<std::string> Values;
  } cases[] = {
      {u"N + K", {"11", "null", "-1"}},
      {u"N * 2", {"20", "null", "-8"}},
      {u"S || '!'", {"apple!", "fig!", "null"}},
      {u"CASE WHEN N > 0 THEN 'pos' ELSE 'other' END", {"pos", "other", "other"}},
      {u"M", {"memo one", "null", "null"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Values(c.Expression), c.Values) << WideToAnsi(c.Expression);
}

// Numbers read where the record stores them give the values and kinds
// of the Variant path, NULL and overflow into 64 bits included.
TEST_F(nxsqlColumnCalculatorTest, NumbersInPlaceAnswerAsTheVariantPath) {
  const struct {
    const char16_t* Expression;
    std::vector<std::string> Values;
  } cases[] = {
      {u"N * 2", {"20", "null", "-8"}},
      {u"K - N * 3", {"-29", "null", "15"}},
      {u"-N + K", {"-9", "null", "7"}},
      {u"N * 2147483647", {"21474836470", "null", "-8589934588"}},
      {u"N * 1.5 + K", {"16", "null", "-3"}},
      {u"K + 0.25", {"1.25", "2.25", "3.25"}},
      {u"N", {"10", "null", "-4"}},
      {u"(N + 1) * (K - 1)", {"0", "null", "-6"}},
      {u"CAST(N * 1.5 AS INTEGER) - K", {"14", "null", "-9"}},
      {u"CAST(K AS DWORD) + N", {"11", "null", "-1"}},
      {u"CAST(N AS REAL) / 4", {"2.5", "null", "-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToAnsi(c.Expression));
    nxSqlSetNumbersInPlace(false);
    const std::vector<std::string> throughVariants = Values(c.Expression, true);
    nxSqlSetNumbersInPlace(true);
    EXPECT_EQ(Values(c.Expression, true), throughVariants);
    EXPECT_EQ(Values(c.Expression), c.Values);
  }
}

// After its first value a calculator goes straight to the expression
// under the layers that hand it on; every later value, and its kind, is
// what a first evaluation gives.
TEST_F(nxsqlColumnCalculatorTest, LaterValuesAnswerAsFirstOnes) {
  const char16_t* const expressions[] = {
      u"N",
      u"(N)",
      u"((N * 2))",
      u"-(N + 1)",
      u"(S)",
      u"N > 5",
      u"NOT (N > 5)",
      u"N > 5 AND K < 3",
      u"N > 5 OR K = 2",
      u"(N > 5)",
      u"1 + 2",
      u"N IS NULL",
      u"CASE WHEN N IS NULL THEN K END",
      u"M",
  };
  for (const char16_t* expression : expressions) {
    SCOPED_TRACE(WideToAnsi(expression));
    EXPECT_EQ(Values(expression, true), Values(expression, true, true));
  }
}

TEST_F(nxsqlColumnCalculatorTest, CompileErrorsNameThePositionInTheWrappedText) {
  TnxServerObjectPtr<TnxAbstractCursor> cursor = Open("Items");
  TnxFieldsDescriptor& fields = cursor->GetDataDictionary()->FieldsDescriptor();
  try {
    TnxSqlColumnCalculator calculator(fields, u"N + * 2", cursor.get());
    FAIL() << "compiled";
  } catch (const std::exception& e) {
    // "SELECT * FROM x WHERE N + " is 26 characters: the star is at 27.
    EXPECT_NE(std::string(e.what()).find("line 1 pos 27"), std::string::npos) << e.what();
  }
}

TEST_F(nxsqlColumnCalculatorTest, BlobFieldsNeedACursor) {
  TnxServerObjectPtr<TnxAbstractCursor> cursor = Open("Items");
  TnxFieldsDescriptor& fields = cursor->GetDataDictionary()->FieldsDescriptor();
  // Without a cursor the memo is no field of the record.
  EXPECT_ANY_THROW(TnxSqlColumnCalculator(fields, u"M", nullptr));
}

}  // namespace
}  // namespace nx::test
