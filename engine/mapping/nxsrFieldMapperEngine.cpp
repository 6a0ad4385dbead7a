/*
 * Carries one field from a source record to a target record: null test, conversion, null flag,
 * default value, then the special engine of the target type. The constructor turns names into
 * indexes, offsets and a converter once, so that MapField only has to work on the two records.
 * BeginMapping and EndMapping serve the special engine and frame the run of MapField calls. The
 * registration functions at the end make this engine and the auto-increment one known to the base
 * class.
 */
#include "nxsrFieldMapperEngine.h"

#include <string>

#include "nxsdDataDictionary.h"
#include "nxsrFieldMapperEngineAutoInc.h"

namespace nx {

int32_t nxFindMappedField(TnxFieldsDescriptor& fields, std::string_view name,
                          std::string_view side) {
  const int32_t index = fields.GetFieldIndexByName(name);
  if (index < 0)
    throw EnxFieldMapperEngineException::CreateByCodeMsg(
        DBIERR_INVALIDFIELDNAME, std::string(nxOriginMarker) + " Field \"" + std::string(name) +
                                     "\" not in " + std::string(side) + " dictionary");
  return index;
}

TnxFieldMapperEngine::TnxFieldMapperEngine(const TnxFieldMapperDescriptor& descriptor,
                                           InxFieldMapperCursor* sourceCursor,
                                           InxFieldMapperCursor* targetCursor)
    : TnxBaseFieldMapperEngine(descriptor, sourceCursor, targetCursor) {
  if (!targetCursor) throw TException::CreateByCode(DBIERR_INVALIDPARAM);
  // Borrowed from the cursor's table, and the offsets below are copied from it: the cursor must
  // outlive the engine and the field layout must not change meanwhile.
  FTargetFields = &targetCursor->GetTableDescriptor().FieldsDescriptor();
  FDataLossAction = descriptor.DataLossAction();
  FTargetFieldNo = nxFindMappedField(*FTargetFields, descriptor.TargetFieldName(), "target");
  TnxFieldDescriptor& targetField = FTargetFields->Field(FTargetFieldNo);
  FTargetOffset = targetField.fdOffset();

  if (!descriptor.SourceFieldName().empty()) {
    if (!sourceCursor) throw TException::CreateByCode(DBIERR_INVALIDPARAM);
    FSourceFields = &sourceCursor->GetTableDescriptor().FieldsDescriptor();
    FSourceFieldNo = nxFindMappedField(*FSourceFields, descriptor.SourceFieldName(), "source");
    TnxFieldDescriptor& sourceField = FSourceFields->Field(FSourceFieldNo);
    FSourceOffset = sourceField.fdOffset();
    // FConverter.Data may point to the mapper instance, so FMapper holds it as long as the engine
    // lives. A null FMapper is no failure; only an empty converter means that the types do not
    // map.
    FMapper = TnxBaseFieldMapper::FindConverter(sourceField, sourceCursor, targetField,
                                                targetCursor, &descriptor, FConverter);
    if (!FConverter) throw TException::CreateByCode(DBIERR_INVALIDFLDXFORM);
  }

  if (descriptor.ApplyDefaults())
    if (const auto* d = dynamic_cast<const TnxBaseDefaultValueDescriptor*>(
            targetField.DefaultValueDescriptor()))
      FDefault = TnxBaseDefaultValueEngine::CreateForDescriptor(
          *d, dynamic_cast<TnxObject*>(targetCursor));

  FSpecial = CreateSpecialEngine(targetField.FieldType(), descriptor, sourceCursor, targetCursor);
}

TnxFieldMapperEngine::~TnxFieldMapperEngine() = default;

void TnxFieldMapperEngine::BeginMapping() {
  if (FSpecial) FSpecial->BeginMapping();
}

void TnxFieldMapperEngine::EndMapping() {
  if (FSpecial) FSpecial->EndMapping();
}

void TnxFieldMapperEngine::FillDefault(void* targetRecord) const {
  // With no default engine the record stays untouched, null flag included. MapField therefore sets
  // the flag itself before it calls here for a value that did not convert.
  if (!FDefault) return;
  const bool written = FDefault->GetDefaultValue(static_cast<uint8_t*>(targetRecord) + FTargetOffset);
  FTargetFields->SetFieldNull(FTargetFieldNo, targetRecord, !written);
}

TnxResult TnxFieldMapperEngine::MapField(const void* sourceRecord, void* targetRecord) {
  TnxResult result = 0;
  // FSourceFields is null when the mapping names no source field. FConverter is empty then too,
  // and testing it first keeps the null pointer from being used.
  if (!FConverter || FSourceFields->TestNullFlag(FSourceFieldNo, sourceRecord)) {
    FillDefault(targetRecord);
  } else {
    result = FConverter(static_cast<const uint8_t*>(sourceRecord) + FSourceOffset,
                        static_cast<uint8_t*>(targetRecord) + FTargetOffset);
    if (result == 0) {
      FTargetFields->SetFieldNull(FTargetFieldNo, targetRecord, false);
    } else if (result == nxFieldConvertNoValue ||
               (result == DBIERR_INVALIDFLDXFORM && FDataLossAction == dlaNull)) {
      // Only "does not fit" becomes null under dlaNull: any other code (a
      // BLOB that cannot be read) would lose the value unnoticed.
      FTargetFields->SetFieldNull(FTargetFieldNo, targetRecord, true);
      FillDefault(targetRecord);
      result = 0;
    } else {
      // A refused record leaves before the special engine runs, so it cannot move the
      // auto-increment counter.
      return result;
    }
  }
  // Comes last because the special engine judges the finished field: a null flag still set here is
  // what makes the auto-increment engine generate a number.
  return FSpecial ? FSpecial->MapField(sourceRecord, targetRecord) : 0;
}

void nxRegisterFieldMapperEngines() {
  TnxBaseFieldMapperEngine::RegisterClass<TnxFieldMapperEngine>();
  try {
    TnxBaseFieldMapperEngine::RegisterSpecialEngine(nxClassOf<TnxFieldMapperEngineAutoInc>(),
                                                    nxtAutoInc);
  } catch (...) {
    // Undoes the first registration, so that a failed start-up step leaves neither engine behind.
    TnxBaseFieldMapperEngine::UnregisterClass<TnxFieldMapperEngine>();
    throw;
  }
}

void nxUnregisterFieldMapperEngines() noexcept {
  TnxBaseFieldMapperEngine::UnregisterSpecialEngine(nxClassOf<TnxFieldMapperEngineAutoInc>(),
                                                    nxtAutoInc);
  TnxBaseFieldMapperEngine::UnregisterClass<TnxFieldMapperEngine>();
}

}  // namespace nx
