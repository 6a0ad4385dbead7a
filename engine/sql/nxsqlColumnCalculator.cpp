/*
 * Computes an SQL expression over one table record at a time. The constructor compiles the
 * expression, with ResolveHostField to find its columns and ReadHostField to fetch their values,
 * and prepares it. Evaluate then sets FRecord, which the callbacks read, and runs the script.
 * FRecord is shared by all these calls, so one calculator serves one evaluation at a time.
 */
#include "nxsqlColumnCalculator.h"

#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsdServerEngine.h"
#include "nxsqlCheckStatement.h"

namespace nx {

TnxSqlColumnCalculator::TnxSqlColumnCalculator(TnxFieldsDescriptor& fields,
                                               const TnxWideString& expression,
                                               TnxAbstractCursor* cursor)
    : FFields(fields), FCursor(cursor) {
  // The callbacks get this object's address as user data, so it must stay where it is while the
  // condition lives.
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
  // Clears FRecord on an exception as well, so that no pointer to a past record remains.
  struct TCurrentRecord {
    const void*& Slot;
    ~TCurrentRecord() { Slot = nullptr; }
  } current{FRecord};
  FRecord = record;
  FCondition->Script().GetFilterValue(&FCondition->Context(), value);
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
  // BLOB values are read through the cursor alone, so without one such a column counts as not
  // found.
  if (nxSqlIsBlobFieldType(field.FieldType()) && !self.FCursor) return -1;
  fieldType = field.FieldType();
  size = field.fdUnits();
  decimals = field.fdDecPl();
  locale = field.GetLocale();
  return index;
}

void TnxSqlColumnCalculator::ReadHostField(void* userData, int32_t index, Variant& value) {
  auto& self = *static_cast<TnxSqlColumnCalculator*>(userData);
  // Outside Evaluate there is no record, and a field reads as NULL.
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
    // Other engine errors go on as a check statement exception with the same error code.
    throw EnxSqlCheckStatementException::CreateByCode(e.ErrorCode());
  }
}

}  // namespace nx
