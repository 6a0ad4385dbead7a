/*
 * Picks and creates field mapper engines in two ways: by the descriptor's class name through the
 * family registry, or by field type through a table of class pointers. The table's slots are
 * atomic and change only by compare-and-exchange, so look-ups take no lock. The table stores plain
 * pointers, so a class object must live until it is unregistered.
 */
#include "nxsdFieldMapperEngineBase.h"

#include <array>
#include <atomic>

namespace nx {

namespace {

using TSpecialTable =
    std::array<std::atomic<const TnxBaseFieldMapperEngine::TClass*>, nxFieldTypeCount>;

TSpecialTable& SpecialEngines() {
  static TSpecialTable table{};
  return table;
}

// Guards the table index: the enumeration is stored in a byte, so values from 31 to 255 can be
// passed in.
bool InRange(TnxFieldType type) noexcept { return size_t(type) < nxFieldTypeCount; }

}  // namespace

TnxClassRegistry* TnxBaseFieldMapperEngine::GetClassRegistry() noexcept {
  static TnxClassRegistry registry;
  return &registry;
}

std::unique_ptr<TnxBaseFieldMapperEngine> TnxBaseFieldMapperEngine::CreateForDescriptor(
    const TnxFieldMapperDescriptor& descriptor, InxFieldMapperCursor* sourceCursor,
    InxFieldMapperCursor* targetCursor) {
  const TClass& cls = nxGetRegisteredClass<TnxBaseFieldMapperEngine>(
      nxFieldMapperEngineWord, nxEngineClassName(descriptor.ClassName()));
  return cls.Create(descriptor, sourceCursor, targetCursor);
}

std::unique_ptr<TnxBaseFieldMapperEngine> TnxBaseFieldMapperEngine::CreateSpecialEngine(
    TnxFieldType fieldType, const TnxFieldMapperDescriptor& descriptor,
    InxFieldMapperCursor* sourceCursor, InxFieldMapperCursor* targetCursor) {
  if (!InRange(fieldType)) return nullptr;
  // Loaded once, so the null test and the call see the same class even if the slot changes in
  // between.
  const TClass* cls = SpecialEngines()[size_t(fieldType)].load();
  return cls ? cls->Create(descriptor, sourceCursor, targetCursor) : nullptr;
}

bool TnxBaseFieldMapperEngine::HasSpecialEngine(TnxFieldType fieldType) noexcept {
  return InRange(fieldType) && SpecialEngines()[size_t(fieldType)].load() != nullptr;
}

void TnxBaseFieldMapperEngine::RegisterSpecialEngine(const TClass& cls, TnxFieldType fieldType) {
  if (!InRange(fieldType)) throw EnxBaseFieldMapperEngineException::CreateByCode(DBIERR_INVALIDPARAM);
  const TClass* expected = nullptr;
  // When the exchange fails, expected receives what the slot holds. Finding the same class there
  // counts as success, so registering it twice does no harm.
  if (!SpecialEngines()[size_t(fieldType)].compare_exchange_strong(expected, &cls) &&
      expected != &cls)
    throw EnxBaseFieldMapperEngineException::CreateNoCodeMsg(rsnxSpecialFieldMapperRegistered);
}

void TnxBaseFieldMapperEngine::UnregisterSpecialEngine(const TClass& cls,
                                                       TnxFieldType fieldType) noexcept {
  if (!InRange(fieldType)) return;
  const TClass* expected = &cls;
  // The exchange fails when the slot holds another class, which then stays registered.
  SpecialEngines()[size_t(fieldType)].compare_exchange_strong(expected, nullptr);
}

}  // namespace nx
