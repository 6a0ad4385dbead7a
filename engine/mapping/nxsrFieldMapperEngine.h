// The field mapper engine of one mapping: the converter between the two
// fields, the target field's default-value engine and the special engine
// of its type.
#pragma once

#include <cstdint>
#include <memory>

#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsdDefaultValueEngine.h"
#include "nxsdFieldMapperEngineBase.h"

namespace nx {

class TnxFieldMapperEngine : public TnxBaseFieldMapperEngine {
  NX_PERSISTENT_CLASS(TnxFieldMapperEngine, "TnxFieldMapperEngine")
  using TException = EnxFieldMapperEngineException;

  // 10038 for a field missing in either table (" Field "x" not in target
  // dictionary", "... source ..."), 10002 when the two types do not map.
  TnxFieldMapperEngine(const TnxFieldMapperDescriptor& descriptor,
                       InxFieldMapperCursor* sourceCursor, InxFieldMapperCursor* targetCursor);
  ~TnxFieldMapperEngine() override;

  void BeginMapping() override;
  void EndMapping() override;
  // 0, or the converter's refusal under dlaFail or dlaBestFit (10002), or
  // any other code it met (an I/O error), which no action turns into null.
  TnxResult MapField(const void* sourceRecord, void* targetRecord) override;

  int32_t TargetFieldNo() const noexcept { return FTargetFieldNo; }

private:
  // The default when there is an engine that writes one, else null.
  void FillDefault(void* targetRecord) const;

  TnxFieldsDescriptor* FSourceFields = nullptr;
  int32_t FSourceFieldNo = -1;
  int32_t FSourceOffset = 0;
  TnxFieldsDescriptor* FTargetFields = nullptr;
  int32_t FTargetFieldNo = -1;
  int32_t FTargetOffset = 0;
  TnxDataLossAction FDataLossAction = dlaFail;
  TnxFieldConverter FConverter;
  std::unique_ptr<TnxBaseFieldMapper> FMapper;
  std::unique_ptr<TnxBaseDefaultValueEngine> FDefault;
  std::unique_ptr<TnxBaseFieldMapperEngine> FSpecial;
};

// Raises TException 10038 "<code's text> Field "Name" not in <Side>
// dictionary" unless Fields holds Name; answers its index.
int32_t nxFindMappedField(TnxFieldsDescriptor& fields, std::string_view name,
                          std::string_view side);

// The registrations of the field mapper engines (the family registry and
// the special engine of nxtAutoInc); the mapping start-up step runs them.
void nxRegisterFieldMapperEngines();
void nxUnregisterFieldMapperEngines() noexcept;

}  // namespace nx
