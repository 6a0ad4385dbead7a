// Field mapper engines: each carries one field of a source record image
// into one field of a target record image while the records of a table
// travel into another layout. An engine is made from a field mapper
// descriptor and the two cursors, lives for one mapping run and is used by
// one thread.
//
// Besides the family registry (found by name, "Descriptor" turned into
// "Engine") there is a table of special engines by target field type: an
// engine that works on the target record after the field's value was
// mapped (the auto-increment numbering). Both are filled at start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "nxllRegisterableEngine.h"
#include "nxsdFieldMapperDescriptor.h"
#include "nxsdTypes.h"
#include "nxsrFieldMapper.h"

namespace nx {

NX_DECLARE_ENGINE_EXCEPTION(EnxBaseFieldMapperEngineException, EnxBaseRegisterableEngineException)
NX_DECLARE_ENGINE_EXCEPTION(EnxFieldMapperEngineException, EnxBaseFieldMapperEngineException)

inline constexpr std::string_view nxFieldMapperEngineWord = "FieldMapper";
inline constexpr char rsnxSpecialFieldMapperRegistered[] =
    "A special Field Mapper has already been registered for this FieldType";

class TnxBaseFieldMapperEngine : public TnxBaseRegisterableEngine {
  NX_PERSISTENT_CLASS(TnxBaseFieldMapperEngine, "TnxBaseFieldMapperEngine")
  using TException = EnxBaseFieldMapperEngineException;
  // The virtual constructor: (descriptor, source cursor, target cursor).
  using TClass = TnxFactoryClass<TnxBaseFieldMapperEngine, const TnxFieldMapperDescriptor&,
                                 InxFieldMapperCursor*, InxFieldMapperCursor*>;

  static TnxClassRegistry* GetClassRegistry() noexcept;

  // The engine class named after the descriptor's class; 15503 "Unknown
  // FieldMapper engine: ..." when none is registered.
  static std::unique_ptr<TnxBaseFieldMapperEngine> CreateForDescriptor(
      const TnxFieldMapperDescriptor& descriptor, InxFieldMapperCursor* sourceCursor,
      InxFieldMapperCursor* targetCursor);
  // The special engine of FieldType; nothing when the slot is empty.
  static std::unique_ptr<TnxBaseFieldMapperEngine> CreateSpecialEngine(
      TnxFieldType fieldType, const TnxFieldMapperDescriptor& descriptor,
      InxFieldMapperCursor* sourceCursor, InxFieldMapperCursor* targetCursor);
  static bool HasSpecialEngine(TnxFieldType fieldType) noexcept;
  // Set only when empty or when it holds Cls already; another class raises
  // "A special Field Mapper has already been registered for this
  // FieldType" (no result code).
  static void RegisterSpecialEngine(const TClass& cls, TnxFieldType fieldType);
  // Empties the slot when it holds Cls.
  static void UnregisterSpecialEngine(const TClass& cls, TnxFieldType fieldType) noexcept;

  TnxBaseFieldMapperEngine(const TnxFieldMapperDescriptor&, InxFieldMapperCursor*,
                           InxFieldMapperCursor*) {}

  // Once before the first record, once after the last.
  virtual void BeginMapping() = 0;
  virtual void EndMapping() = 0;
  // Target: initialised by the caller (every field null, all bytes zero).
  virtual TnxResult MapField(const void* sourceRecord, void* targetRecord) = 0;
};

}  // namespace nx
