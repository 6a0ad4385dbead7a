// The special engine of auto-increment target fields: numbers the records
// whose field stays null after mapping and keeps the target table's
// auto-increment value at the largest value written or seen.
#pragma once

#include <cstdint>

#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsdFieldMapperEngineBase.h"

namespace nx {

class TnxFieldMapperEngineAutoInc : public TnxBaseFieldMapperEngine {
  NX_PERSISTENT_CLASS(TnxFieldMapperEngineAutoInc, "TnxFieldMapperEngineAutoInc")
  using TException = EnxFieldMapperEngineException;

  // The source cursor is kept only when the mapping names a source field.
  TnxFieldMapperEngineAutoInc(const TnxFieldMapperDescriptor& descriptor,
                              InxFieldMapperCursor* sourceCursor,
                              InxFieldMapperCursor* targetCursor);

  // Begin and end raise the code of a counter that cannot be read or
  // written: the run must not go on with a table whose counter lags.
  void BeginMapping() override;
  void EndMapping() override;
  // 9731 "Maximum AutoInc value has been reached" instead of wrapping to
  // 0; the code of a failed counter write.
  TnxResult MapField(const void* sourceRecord, void* targetRecord) override;

  uint32_t CurrentValue() const noexcept { return FCurrent; }

private:
  void Check(TnxResult code) const;

  InxFieldMapperCursor* FSourceCursor = nullptr;
  InxFieldMapperCursor* FTargetCursor = nullptr;
  TnxFieldsDescriptor* FTargetFields = nullptr;
  int32_t FTargetFieldNo = -1;
  bool FGenerate = false;
  uint32_t FCurrent = 0;
};

}  // namespace nx
