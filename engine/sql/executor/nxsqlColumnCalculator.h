// Evaluates one calculated column of a live result: the expression is
// compiled once, then evaluated on each base record with the record's
// fields as host fields.
#pragma once

#include <memory>

#include "Variant.h"
#include "nxsqlFilterStatement.h"

namespace nx {

class TnxAbstractCursor;
class TnxFieldsDescriptor;
class TnxSqlNumericEval;
class TnxSqlSimpleExpression;
struct TnxSqlNumber;

// The types whose values live in BLOBs, read through a cursor.
inline bool nxSqlIsBlobFieldType(TnxFieldType type) noexcept {
  return type == nxtBlob || type == nxtBlobMemo || type == nxtBlobGraphic ||
         type == nxtBlobWideMemo;
}

class TnxSqlColumnCalculator : public TnxObject {
public:
  // Raises the token and syntax messages of the condition parser, with
  // positions in "SELECT * FROM x WHERE <expression>;". BLOB fields are
  // readable only with a cursor.
  TnxSqlColumnCalculator(TnxFieldsDescriptor& fields, const TnxWideString& expression,
                         TnxAbstractCursor* cursor);
  ~TnxSqlColumnCalculator() override;

  // The expression's value on Record. A failed BLOB read raises
  // EnxSqlCheckStatementException with the cursor's code.
  void Evaluate(const void* record, Variant& value);
  // The expression's number on Record read in place (see
  // TnxSqlNumericEval), IsNull for NULL; false where it has no such
  // reading (before the first Evaluate too): Evaluate answers then.
  bool EvaluateNumber(const void* record, TnxSqlNumber& number, bool& isNull);

  const std::u16string& WrappedText() const noexcept { return FCondition->WrappedText(); }

private:
  static int32_t ResolveHostField(void* userData, std::string_view name, TnxFieldType& fieldType,
                                  const TnxLocaleDescriptor*& locale, int32_t& size,
                                  int32_t& decimals);
  static void ReadHostField(void* userData, int32_t index, Variant& value);
  static const void* CurrentRecord(void* userData);
  // The expression whose value the wrapped condition hands on unchanged;
  // nil when some layer does more.
  TnxSqlSimpleExpression* FindValueExpression() const;

  TnxFieldsDescriptor& FFields;
  TnxAbstractCursor* FCursor;
  const void* FRecord = nullptr;
  std::unique_ptr<TnxSqlCompiledCondition> FCondition;
  TnxSqlSimpleExpression* FValueExpression = nullptr;
  bool FValueExpressionTried = false;
  std::unique_ptr<TnxSqlNumericEval> FNumber;
  bool FNumberTried = false;
};

}  // namespace nx
