/*
 * Turns a record mapper descriptor into a working engine that fills a target record field by
 * field. A factory looks up the engine class registered for the descriptor's class, so
 * registration has to come before the first creation. The constructor builds the whole list of
 * field engines, first for the explicit mappings, then for unmapped target fields that need a
 * value; beginning, mapping and ending a run then just walk that list in order.
 */
#include "nxsrRecordMapperEngine.h"

#include "Classes.h"
#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"

namespace nx {

TnxClassRegistry* TnxBaseRecordMapperEngine::GetClassRegistry() noexcept {
  static TnxClassRegistry registry;
  return &registry;
}

std::unique_ptr<TnxBaseRecordMapperEngine> TnxBaseRecordMapperEngine::CreateForDescriptor(
    const TnxBaseRecordMapperDescriptor& descriptor, InxFieldMapperCursor* sourceCursor,
    InxFieldMapperCursor* targetCursor) {
  const TClass& cls = nxGetRegisteredClass<TnxBaseRecordMapperEngine>(
      nxRecordMapperEngineWord, nxEngineClassName(descriptor.ClassName()));
  return cls.Create(descriptor, sourceCursor, targetCursor);
}

TnxRecordMapperEngine::TnxRecordMapperEngine(const TnxBaseRecordMapperDescriptor& descriptor,
                                             InxFieldMapperCursor* sourceCursor,
                                             InxFieldMapperCursor* targetCursor)
    : TnxBaseRecordMapperEngine(descriptor, sourceCursor, targetCursor) {
  // The target's table descriptor is read below, so a null target is refused; a null source is
  // passed on to the field engines unchecked.
  if (!targetCursor) throw TException::CreateByCode(DBIERR_INVALIDPARAM);
  const auto* records = dynamic_cast<const TnxRecordMapperDescriptor*>(&descriptor);
  if (!records) throw TException::CreateByCode(DBIERR_INVALIDPARAM);

  // The same comparison as the fields descriptor's name look-up, so that
  // no field is missed by a sort of another order.
  TStringList mapped;
  mapped.SetSorted(true);
  mapped.SetDuplicates(dupIgnore);
  for (int32_t i = 0; i < records->GetFieldMappingCount(); ++i) {
    const TnxFieldMapperDescriptor& mapping = records->GetFieldMapping(i);
    FEngines.push_back(
        TnxBaseFieldMapperEngine::CreateForDescriptor(mapping, sourceCursor, targetCursor));
    // A mapping without a target name still gets its engine, but covers no field in the merge
    // below.
    if (!mapping.TargetFieldName().empty()) mapped.Add(mapping.TargetFieldName());
  }

  TnxFieldsDescriptor& fields = targetCursor->GetTableDescriptor().FieldsDescriptor();
  TStringList names;
  fields.GetFieldNames(names);
  names.Sort();
  const bool applyDefaults = records->ApplyDefaultsToUnmapped();
  auto handleUnmapped = [&](int32_t index) {
    const auto* field = static_cast<const TnxFieldDescriptor*>(names.Objects(index));
    // A field type with a special engine gets one even when defaults are not applied.
    if (!((applyDefaults && field->DefaultValueDescriptor()) ||
          TnxBaseFieldMapperEngine::HasSpecialEngine(field->FieldType())))
      return;
    auto generated = std::make_unique<TnxFieldMapperDescriptor>("", field->Name(), dlaFail);
    generated->SetApplyDefaults(applyDefaults);
    // The vector owns a pointer, so the descriptor's address holds while the vector grows.
    FGenerated.push_back(std::move(generated));
    FEngines.push_back(TnxBaseFieldMapperEngine::CreateForDescriptor(*FGenerated.back(),
                                                                     sourceCursor, targetCursor));
  };
  int32_t i = 0, j = 0;
  while (i < names.Count()) {
    // Merge of two sorted lists. With names A, B, C and mapped B, A compares below B and is
    // unmapped, B matches and both advance, and C meets the exhausted list, where -1 makes it
    // unmapped too.
    const int c = j < mapped.Count() ? TStringList::CompareOrdinal(names[i], mapped[j], false) : -1;
    if (c < 0) {
      handleUnmapped(i++);
    } else if (c > 0) {
      ++j;
    } else {
      ++i;
      ++j;
    }
  }
}

TnxRecordMapperEngine::~TnxRecordMapperEngine() {
  // Members would otherwise be destroyed in reverse order, the generated descriptors before the
  // engines created from them.
  FEngines.clear();
  FGenerated.clear();
}

void TnxRecordMapperEngine::BeginMapping() {
  for (const auto& engine : FEngines) engine->BeginMapping();
}

void TnxRecordMapperEngine::EndMapping() {
  for (const auto& engine : FEngines) engine->EndMapping();
}

TnxResult TnxRecordMapperEngine::MapRecord(const void* sourceRecord, void* targetRecord) {
  for (const auto& engine : FEngines)
    if (const TnxResult result = engine->MapField(sourceRecord, targetRecord)) return result;
  return 0;
}

void nxRegisterRecordMapperEngines() {
  TnxBaseRecordMapperEngine::RegisterClass<TnxRecordMapperEngine>();
}

void nxUnregisterRecordMapperEngines() noexcept {
  TnxBaseRecordMapperEngine::UnregisterClass<TnxRecordMapperEngine>();
}

}  // namespace nx
