#include "nxsqlColumnCalculator.h"

#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsdServerEngine.h"
#include "nxsqlCP.h"
#include "nxsqlCheckStatement.h"
#include "nxsqlCondExp.h"
#include "nxsqlSelect.h"
#include "nxsqlSimpleExpression.h"
#include "nxsqlValues.h"

namespace nx {

TnxSqlColumnCalculator::TnxSqlColumnCalculator(TnxFieldsDescriptor& fields,
                                               const TnxWideString& expression,
                                               TnxAbstractCursor* cursor)
    : FFields(fields), FCursor(cursor) {
  FCondition = std::make_unique<TnxSqlCompiledCondition>(expression, cursor, &ResolveHostField,
                                                         &ReadHostField, this);
  TnxSqlContext& context = FCondition->Context();
  context.IsFilterContext = true;
  // ReadHostField reads every field but a BLOB as FFields does: the
  // expression may read them where they are stored.
  context.SetHostRecord(&FFields, &CurrentRecord, this);
  FCondition->Script().PrepareFilter(&context);
}

const void* TnxSqlColumnCalculator::CurrentRecord(void* userData) {
  return static_cast<TnxSqlColumnCalculator*>(userData)->FRecord;
}

TnxSqlColumnCalculator::~TnxSqlColumnCalculator() = default;

void TnxSqlColumnCalculator::Evaluate(const void* record, Variant& value) {
  struct TCurrentRecord {
    const void*& Slot;
    ~TCurrentRecord() { Slot = nullptr; }
  } current{FRecord};
  FRecord = record;
  if (FValueExpression) {
    FValueExpression->GetValue(&FCondition->Context(), value);
    return;
  }
  FCondition->Script().GetFilterValue(&FCondition->Context(), value);
  // The first value has bound every layer: the later ones go to the
  // expression under the layers that only hand its value on.
  if (!FValueExpressionTried) {
    FValueExpressionTried = true;
    FValueExpression = FindValueExpression();
  }
}

bool TnxSqlColumnCalculator::EvaluateNumber(const void* record, TnxSqlNumber& number,
                                            bool& isNull) {
  TnxSqlContext* context = &FCondition->Context();
  if (!FNumberTried) {
    // Bound on the expression the first value found under the layers.
    if (!FValueExpressionTried) return false;
    FNumberTried = true;
    if (FValueExpression && nxSqlNumbersInPlace()) {
      try {
        FNumber = FValueExpression->BindNumeric(context);
      } catch (const std::exception&) {
        // An operand the rows may never reach fails there, if at all.
        FNumber.reset();
      }
    }
  }
  if (!FNumber) return false;
  struct TCurrentRecord {
    const void*& Slot;
    ~TCurrentRecord() { Slot = nullptr; }
  } current{FRecord};
  FRecord = record;
  if (!FNumber->Ready(context)) return false;
  isNull = !FNumber->Get(context, number);
  return true;
}

TnxSqlSimpleExpression* TnxSqlColumnCalculator::FindValueExpression() const {
  // The first value found the wrapping statement's one SELECT, so its
  // table expression has no joins, nesting or set operations.
  TnxSqlSELECT* select = FCondition->FilterSelect();
  if (!select) return nullptr;
  TnxSqlContext* context = &FCondition->Context();
  TnxSqlCondExp* condition = select->GetWhere();
  // Each layer of "(x)": one term of one factor without NOT, a predicate
  // without an operator over one unsigned parenthesised condition; a
  // constant layer answers its cached value and is kept.
  while (condition) {
    TnxSqlSimpleExpression* expression = condition->BareValue(context);
    if (!expression) return nullptr;
    TnxSqlFac* single = expression->TermCount() == 1 ? expression->GetTerm(0)->Single() : nullptr;
    TnxSqlFacCond* inner = single ? single->AsFacCond() : nullptr;
    if (!inner || inner->Signed || !inner->Cond || expression->IsConstant(context) ||
        expression->GetTerm(0)->IsConstant(context) || inner->IsConstant(context))
      return expression;
    condition = inner->Cond.get();
  }
  return nullptr;
}

int32_t TnxSqlColumnCalculator::ResolveHostField(void* userData, std::string_view name,
                                                 TnxFieldType& fieldType,
                                                 const TnxLocaleDescriptor*& locale,
                                                 int32_t& size, int32_t& decimals) {
  auto& self = *static_cast<TnxSqlColumnCalculator*>(userData);
  int32_t index = self.FFields.GetFieldIndexByName(name);
  // A column the query qualified with its table or alias.
  if (const size_t point = name.rfind('.'); index < 0 && point != std::string_view::npos)
    index = self.FFields.GetFieldIndexByName(name.substr(point + 1));
  if (index < 0) return index;
  TnxFieldDescriptor& field = self.FFields.Field(index);
  if (nxSqlIsBlobFieldType(field.FieldType()) && !self.FCursor) return -1;
  fieldType = field.FieldType();
  size = field.fdUnits();
  decimals = field.fdDecPl();
  locale = field.GetLocale();
  return index;
}

void TnxSqlColumnCalculator::ReadHostField(void* userData, int32_t index, Variant& value) {
  auto& self = *static_cast<TnxSqlColumnCalculator*>(userData);
  if (!self.FRecord) {
    value = Variant::Null();
    return;
  }
  if (!nxSqlIsBlobFieldType(self.FFields.Field(index).FieldType())) {
    self.FFields.GetFieldValue(self.FRecord, index, value);
    return;
  }
  try {
    self.FCursor->GetFieldValue(self.FRecord, index, value);
  } catch (const EnxSqlCheckStatementException&) {
    throw;
  } catch (const EnxBaseException& e) {
    throw EnxSqlCheckStatementException::CreateByCode(e.ErrorCode());
  }
}

}  // namespace nx
