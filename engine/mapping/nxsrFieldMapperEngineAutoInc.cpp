/*
 * Numbers null auto-increment fields and keeps the target table's counter in step, with FCurrent
 * as the highest value known so far. BeginMapping seeds it from the source table if there is one,
 * MapField raises it as records pass, and EndMapping settles it against the source once more, so
 * they must run in that order. MapField expects the field's bytes and null flag to be final
 * already.
 */
#include "nxsrFieldMapperEngineAutoInc.h"

#include <algorithm>
#include <cstring>

#include "nxsdDataDictionary.h"
#include "nxsrFieldMapperEngine.h"

namespace nx {

TnxFieldMapperEngineAutoInc::TnxFieldMapperEngineAutoInc(
    const TnxFieldMapperDescriptor& descriptor, InxFieldMapperCursor* sourceCursor,
    InxFieldMapperCursor* targetCursor)
    : TnxBaseFieldMapperEngine(descriptor, sourceCursor, targetCursor) {
  if (!targetCursor) throw TException::CreateByCode(DBIERR_INVALIDPARAM);
  FTargetCursor = targetCursor;
  if (!descriptor.SourceFieldName().empty()) FSourceCursor = sourceCursor;
  FTargetFields = &targetCursor->GetTableDescriptor().FieldsDescriptor();
  FTargetFieldNo = nxFindMappedField(*FTargetFields, descriptor.TargetFieldName(), "target");
  FGenerate = descriptor.ApplyDefaults();
}

void TnxFieldMapperEngineAutoInc::Check(TnxResult code) const {
  if (code != 0) throw TException::CreateByCode(code);
}

void TnxFieldMapperEngineAutoInc::BeginMapping() {
  if (FSourceCursor) Check(FSourceCursor->DoGetAutoIncValue(FCurrent));
  Check(FTargetCursor->SetAutoIncValueUnlocked(FCurrent));
}

void TnxFieldMapperEngineAutoInc::EndMapping() {
  if (FSourceCursor) {
    uint32_t source = 0;
    Check(FSourceCursor->DoGetAutoIncValue(source));
    // The source counter is read anew and the larger value wins: with FCurrent at 120 and the
    // source at 100, the target ends at 120.
    FCurrent = std::max(FCurrent, source);
  }
  Check(FTargetCursor->SetAutoIncValueUnlocked(FCurrent));
}

TnxResult TnxFieldMapperEngineAutoInc::MapField(const void*, void* targetRecord) {
  if (FTargetFields->TestNullFlag(FTargetFieldNo, targetRecord)) {
    if (!FGenerate) return 0;
    if (FCurrent == UINT32_MAX)
      return EnxBaseException::ReturnThreadError(DBIERR_MAXVALERR,
                                                 "Maximum AutoInc value has been reached");
    const uint32_t next = FCurrent + 1;
    FTargetFields->WriteFieldData(FTargetFieldNo, targetRecord, &next);
    FCurrent = next;
    return FTargetCursor->SetAutoIncValueUnlocked(FCurrent);
  }
  uint32_t value = 0;
  // Copied bytewise because the field's offset in the record need not be aligned for a uint32_t.
  std::memcpy(&value,
              static_cast<const uint8_t*>(targetRecord) +
                  FTargetFields->Field(FTargetFieldNo).fdOffset(),
              sizeof value);
  // A value of 50 over an FCurrent of 10 lifts the counter, so the next generated number is 51; a
  // value of 7 changes nothing.
  if (value > FCurrent) {
    FCurrent = value;
    return FTargetCursor->SetAutoIncValueUnlocked(FCurrent);
  }
  return 0;
}

}  // namespace nx
