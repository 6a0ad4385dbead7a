// The SELECT as a sub-query: what EXISTS, IN, ANY/ALL, MATCH and the
// scalar sub-query factor ask of it. The questions read the cached result
// (built once per statement run unless the query must be evaluated
// again) and its first visible column; IN and MATCH probe an indexed copy.
#include <algorithm>
#include <memory>
#include <string>

#include "IcuCodePages.h"
#include "SysUtils.h"
#include "nxllException.h"
#include "nxsqlContext.h"
#include "nxsqlFieldDefList.h"
#include "nxsqlFieldProxy.h"
#include "nxsqlSelect.h"
#include "nxsqlSelectExecute.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlTableProxy.h"
#include "nxsqlValues.h"

namespace nx {

namespace {

int32_t VisibleColumnCount(TnxSqlTableProxy& table) {
  int32_t count = 0;
  for (int32_t i = 0; i < table.GetFieldCount(); ++i)
    if (!table.GetField(i).IsHidden()) ++count;
  return count;
}

std::string ValueText(const Variant& value) {
  return value.IsNullOrEmpty() ? std::string("<null>") : value.AsString();
}

// Row value op x as the comparison x op' row value reads it.
bool Holds(TnxSqlRelOp op, const Variant& x, const Variant& rowValue) {
  return nxSqlCompareValues(op, x, rowValue, nullptr, nullptr, false, false, true);
}

}  // namespace

TnxSqlTableProxy* TnxSqlSELECT::SubqueryRows(TnxSqlContext* context, bool limited,
                                            int32_t& column) {
  EnsureBound(context);
  if (!GetIntoTableName().empty()) throw Exception("\"INTO\" cannot be used in this context");
  TnxSqlTableProxy* result = EnsureResult(context, true, limited);
  // A probe of the indexed copy may have left a range on it.
  if (FResultProbed) result->ResetRange();
  column = -1;
  for (int32_t i = 0; i < result->GetFieldCount() && column < 0; ++i)
    if (!result->GetField(i).IsHidden()) column = i;
  if (column < 0) throw Exception("Query has no result columns.");
  return result;
}

namespace {

// 0 other, 1 number, 2 text: a key of one kind finds values of that kind.
int SubqueryValueKind(const Variant& value) {
  if (value.IsNumeric()) return 1;
  if (value.IsString()) return 2;
  return 0;
}

int SubqueryFieldKind(TnxFieldType type) {
  switch (type) {
    case nxtByte: case nxtWord16: case nxtWord32: case nxtInt8: case nxtInt16: case nxtInt32:
    case nxtInt64: case nxtAutoInc: case nxtSingle: case nxtDouble: case nxtExtended:
    case nxtCurrency: case nxtBCD: case nxtFmtBCD:
      return 1;
    case nxtChar: case nxtWideChar: case nxtShortString: case nxtNullString: case nxtWideString:
      return 2;
    default:
      return 0;
  }
}

}  // namespace

bool TnxSqlSELECT::ProbeResult(const Variant& value, int32_t column, bool countAll,
                               int32_t& count) {
  count = 0;
  if (!FResultProbed || column != 0) return false;
  TnxSqlFieldProxy& field = FResult->GetField(column);
  const int kind = SubqueryFieldKind(field.FieldType());
  if (kind == 0 || kind != SubqueryValueKind(value)) return false;
  // The key holds the value converted to the column's type, and text keys
  // may ignore case: the rows in the key's range are compared exactly.
  FResult->FindKey(value);
  Variant rowValue;
  for (bool more = FResult->First(); more; more = FResult->Next()) {
    field.GetValue(nullptr, rowValue);
    if (nxSqlCompareValues(nxSqlRelEqual, value, rowValue, nullptr, nullptr, false, false,
                           true) &&
        (++count, !countAll))
      break;
  }
  FResult->ResetRange();
  return true;
}

TnxSqlFieldProxy* TnxSqlSELECT::GetResultFieldForColumn(TnxSqlContext* context,
                                                        const TnxSqlFieldProxy* field) {
  if (!field) return nullptr;
  // The result an enclosing query already reads, else one without rows.
  TnxSqlTableProxy* const result = FResult ? FResult.get() : OpenAsTable(context, false);
  TnxSqlUseBracket use(*this);
  const int32_t count = std::min(Columns().GetCount(), result->GetFieldCount());
  for (int32_t i = 0; i < count; ++i) {
    auto* expression = dynamic_cast<TnxSqlSimpleExpression*>(Columns().GetItem(i).Node());
    TnxSqlFieldProxy* source = nullptr;
    if (expression && expression->IsPlainColumn(context, source) && source == field)
      return &result->GetField(i);
  }
  return nullptr;
}

void TnxSqlSELECT::OpenAsSubquery(TnxSqlContext* context, bool multiColumn) {
  TnxSqlUseBracket use(*this);
  EnsureBound(context);
  if (!multiColumn && FSelectionList && FSelectionList->GetCount() != 1)
    RaiseStatementError("Single-column sub-query expected");
}

TnxFieldType TnxSqlSELECT::GetResultFieldType(TnxSqlContext* context) {
  TnxSqlUseBracket use(*this);
  return GetFieldType(context);
}

const TnxLocaleDescriptor* TnxSqlSELECT::GetResultLocale(TnxSqlContext* context) {
  TnxSqlUseBracket use(*this);
  EnsureBound(context);
  if (Columns().GetCount() == 0) return nullptr;
  auto* expression = dynamic_cast<TnxSqlSimpleExpression*>(Columns().GetItem(0).Node());
  return expression ? expression->GetLocale(context) : nullptr;
}

bool TnxSqlSELECT::IsCorrelated(TnxSqlContext* context) {
  TnxSqlUseBracket use(*this);
  EnsureBound(context);
  return FCorrelated;
}

bool TnxSqlSELECT::EvaluateExists(TnxSqlContext* context) {
  TnxSqlUseBracket use(*this);
  int32_t column = 0;
  return SubqueryRows(context, true, column)->First();
}

void TnxSqlSELECT::GetScalarValue(TnxSqlContext* context, Variant& value) {
  TnxSqlUseBracket use(*this);
  int32_t column = 0;
  TnxSqlTableProxy* result = SubqueryRows(context, true, column);
  if (!result->First()) {
    value = Variant::Null();
    return;
  }
  TnxSqlFieldProxy& field = result->GetField(column);
  field.GetValue(nullptr, value);
  if (result->Next()) {
    Variant second;
    field.GetValue(nullptr, second);
    throw Exception("Scalar sub-query expected:\"" + WideToAnsi(GetSqlText()) +
                    "\". First two row values in sub-query result were: (" + ValueText(value) +
                    "),(" + ValueText(second) + ")");
  }
  if (VisibleColumnCount(*result) > 1)
    throw Exception("Single-value query expected:\"" + WideToAnsi(GetSqlText()) + "\"");
}

// ALL: false as soon as some row fails, else NULL when some value was
// NULL, else true. ANY: true as soon as some row holds, else NULL when
// some value was NULL, else false. The order of the rows does not change
// the answer.
void TnxSqlSELECT::EvaluateAll(TnxSqlContext* context, TnxSqlRelOp op, Variant& result,
                               const Variant& value) {
  result = EvaluateQuantified(context, op, value, false);
}

void TnxSqlSELECT::EvaluateAny(TnxSqlContext* context, TnxSqlRelOp op, Variant& result,
                               const Variant& value) {
  result = EvaluateQuantified(context, op, value, true);
}

Variant TnxSqlSELECT::EvaluateQuantified(TnxSqlContext* context, TnxSqlRelOp op,
                                         const Variant& value, bool any) {
  TnxSqlUseBracket use(*this);
  int32_t column = 0;
  TnxSqlTableProxy* rows = SubqueryRows(context, false, column);
  bool sawNull = false;
  Variant rowValue;
  for (bool more = rows->First(); more; more = rows->Next()) {
    rows->GetField(column).GetValue(nullptr, rowValue);
    if (rowValue.IsNullOrEmpty()) sawNull = true;
    else if (Holds(op, value, rowValue) == any) return Variant(any);
  }
  return sawNull ? Variant::Null() : Variant(!any);
}

TnxSqlTruth TnxSqlSELECT::EvaluateIn(TnxSqlContext* context, const Variant& value, bool trim) {
  TnxSqlUseBracket use(*this);
  EnsureBound(context);
  if (FSelectionList && FSelectionList->GetCount() != 1)
    throw Exception("Error in IN clause: Single-column query expected");
  if (value.IsNullOrEmpty()) return nxSqlTruthUnknown;
  int32_t column = 0;
  TnxSqlTableProxy* rows = SubqueryRows(context, false, column);
  if (VisibleColumnCount(*rows) != 1)
    throw Exception("Error in IN clause: Single-column query expected");
  TnxSqlFieldProxy& field = rows->GetField(column);
  const bool trimRows = trim || (field.FieldType() == nxtNullString && field.GetDecimals() != 0);
  if (int32_t found = 0; !trimRows && ProbeResult(value, column, false, found))
    return found > 0 ? nxSqlTruthTrue : FResultHasNull ? nxSqlTruthUnknown : nxSqlTruthFalse;
  bool sawNull = false;
  Variant rowValue;
  for (bool more = rows->First(); more; more = rows->Next()) {
    field.GetValue(nullptr, rowValue);
    if (rowValue.IsNullOrEmpty()) {
      sawNull = true;
      continue;
    }
    if (nxSqlCompareValues(nxSqlRelEqual, value, rowValue, nullptr, nullptr, trim, trimRows,
                           true))
      return nxSqlTruthTrue;
  }
  return sawNull ? nxSqlTruthUnknown : nxSqlTruthFalse;
}

bool TnxSqlSELECT::MatchValue(TnxSqlContext* context, const Variant& value, bool unique) {
  TnxSqlUseBracket use(*this);
  if (value.IsNullOrEmpty()) return true;
  int32_t column = 0;
  TnxSqlTableProxy* rows = SubqueryRows(context, false, column);
  int32_t matches = 0;
  if (!ProbeResult(value, column, true, matches)) {
    Variant rowValue;
    for (bool more = rows->First(); more; more = rows->Next()) {
      rows->GetField(column).GetValue(nullptr, rowValue);
      if (nxSqlCompareValues(nxSqlRelEqual, value, rowValue, nullptr, nullptr, false, false,
                             true))
        ++matches;
    }
  }
  return unique ? matches == 1 : matches > 0;
}

// UNIQUE: no two rows without NULL are equal.
bool TnxSqlSELECT::EvaluateUnique(TnxSqlContext* context) {
  TnxSqlUseBracket use(*this);
  int32_t column = 0;
  return !SubqueryRows(context, false, column)->HasDuplicateRows(true);
}

}  // namespace nx
