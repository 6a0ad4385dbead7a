// The record mapper engine: one field mapper engine per mapping, plus
// engines for target fields no mapping names that need a default or an
// auto-increment number; maps a record field by field. Lives for one
// mapping run of one table and is used by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "nxsdFieldMapperEngineBase.h"
#include "nxsdRecordMapperDescriptor.h"

namespace nx {

NX_DECLARE_ENGINE_EXCEPTION(EnxBaseRecordMapperEngineException,
                            EnxBaseRegisterableEngineException)

inline constexpr std::string_view nxRecordMapperEngineWord = "RecordMapper";

class TnxBaseRecordMapperEngine : public TnxBaseRegisterableEngine {
  NX_PERSISTENT_CLASS(TnxBaseRecordMapperEngine, "TnxBaseRecordMapperEngine")
  using TException = EnxBaseRecordMapperEngineException;
  using TClass = TnxFactoryClass<TnxBaseRecordMapperEngine, const TnxBaseRecordMapperDescriptor&,
                                 InxFieldMapperCursor*, InxFieldMapperCursor*>;

  static TnxClassRegistry* GetClassRegistry() noexcept;
  // 15503 "Unknown RecordMapper engine: ..." when the descriptor's class
  // has no engine.
  static std::unique_ptr<TnxBaseRecordMapperEngine> CreateForDescriptor(
      const TnxBaseRecordMapperDescriptor& descriptor, InxFieldMapperCursor* sourceCursor,
      InxFieldMapperCursor* targetCursor);

  TnxBaseRecordMapperEngine(const TnxBaseRecordMapperDescriptor&, InxFieldMapperCursor*,
                            InxFieldMapperCursor*) {}

  virtual void BeginMapping() = 0;
  virtual void EndMapping() = 0;
  // Target: initialised by the caller. The first field's failure is
  // answered at once; later fields stay as initialised.
  virtual TnxResult MapRecord(const void* sourceRecord, void* targetRecord) = 0;
};

class TnxRecordMapperEngine : public TnxBaseRecordMapperEngine {
  NX_PERSISTENT_CLASS(TnxRecordMapperEngine, "TnxRecordMapperEngine")

  // Passes on the field engines' errors (10038, 10002, 15503).
  TnxRecordMapperEngine(const TnxBaseRecordMapperDescriptor& descriptor,
                        InxFieldMapperCursor* sourceCursor, InxFieldMapperCursor* targetCursor);
  ~TnxRecordMapperEngine() override;

  void BeginMapping() override;
  void EndMapping() override;
  TnxResult MapRecord(const void* sourceRecord, void* targetRecord) override;

  // Mapped fields in ascending target name order, then the generated ones.
  int32_t FieldEngineCount() const noexcept { return int32_t(FEngines.size()); }

private:
  std::vector<std::unique_ptr<TnxBaseFieldMapperEngine>> FEngines;
  std::vector<std::unique_ptr<TnxFieldMapperDescriptor>> FGenerated;
};

void nxRegisterRecordMapperEngines();
void nxUnregisterRecordMapperEngines() noexcept;

}  // namespace nx
