// The base of the referential-integrity engines: a table cursor whose table
// declares references (its "RefIntegrity" descriptor) owns one engine and
// tells it of every record insert, modification and deletion, before and
// after the change; a non-zero answer fails the change.
#pragma once

#include <memory>

#include "nxllRegisterableEngine.h"
#include "nxsdDataDictionaryRefInt.h"
#include "nxsdServerEngine.h"

namespace nx {

NX_DECLARE_ENGINE_EXCEPTION(EnxBaseRefIntegrityEngineException,
                            EnxBaseRegisterableEngineException)

// The word of message 15503 for the engine family.
inline constexpr std::string_view nxRefIntegrityEngineWord = "RefIntegrity";

class TnxBaseRefIntegrityEngine : public TnxBaseRegisterableEngine {
  NX_PERSISTENT_CLASS(TnxBaseRefIntegrityEngine, "TnxBaseRefIntegrityEngine")
  using TException = EnxBaseRefIntegrityEngineException;
  using TClass = TnxFactoryClass<TnxBaseRefIntegrityEngine, const TnxRefIntegrityDescriptor&,
                                 TnxAbstractCursor*>;

  TnxBaseRefIntegrityEngine(const TnxRefIntegrityDescriptor& descriptor,
                            TnxAbstractCursor* cursor)
      : FDescriptor(&descriptor), FCursor(cursor) {}

  static TnxClassRegistry* GetClassRegistry() noexcept;
  // Nil when the table declares no references.
  static std::unique_ptr<TnxBaseRefIntegrityEngine> CreateForTable(
      const TnxBaseTableDescriptor& table, TnxAbstractCursor* cursor);
  // The engine named after the descriptor's class; 15503 "Unknown
  // RefIntegrity engine: ..." when none is registered.
  static std::unique_ptr<TnxBaseRefIntegrityEngine> CreateForDescriptor(
      const TnxRefIntegrityDescriptor& descriptor, TnxAbstractCursor* cursor);

  // Action 33 insert (lock type, record, reference), 34 modify (new
  // record, old record, release-lock flag, reference), 35 delete (record,
  // reference); Before tells the phase. 0 lets the change go on.
  virtual TnxResult Notify(uint8_t action, bool before, TnxExtenderArgs args) = 0;

  const TnxRefIntegrityDescriptor& Descriptor() const noexcept { return *FDescriptor; }
  TnxAbstractCursor* Cursor() const noexcept { return FCursor; }

private:
  const TnxRefIntegrityDescriptor* FDescriptor;
  TnxAbstractCursor* FCursor;
};

}  // namespace nx
