/*
 * Finds the referential-integrity engine for a table: the table's descriptor names a class, the
 * registry supplies the registered engine class for it, and that class creates the engine for the
 * cursor.
 */
#include "nxsrRefIntEngineBase.h"

namespace nx {

TnxClassRegistry* TnxBaseRefIntegrityEngine::GetClassRegistry() noexcept {
  // Built on the first call, so code running during static initialization can already use it.
  static TnxClassRegistry registry;
  return &registry;
}

std::unique_ptr<TnxBaseRefIntegrityEngine> TnxBaseRefIntegrityEngine::CreateForTable(
    const TnxBaseTableDescriptor& table, TnxAbstractCursor* cursor) {
  const TnxRefIntegrityDescriptor* descriptor = nxFindRefIntegrityDescriptor(table);
  if (!descriptor) return nullptr;
  return CreateForDescriptor(*descriptor, cursor);
}

std::unique_ptr<TnxBaseRefIntegrityEngine> TnxBaseRefIntegrityEngine::CreateForDescriptor(
    const TnxRefIntegrityDescriptor& descriptor, TnxAbstractCursor* cursor) {
  const auto& cls = nxGetRegisteredClass<TnxBaseRefIntegrityEngine>(
      nxRefIntegrityEngineWord, nxEngineClassName(descriptor.ClassName()));
  return cls.Create(descriptor, cursor);
}

}  // namespace nx
