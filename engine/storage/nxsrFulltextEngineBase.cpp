#include "nxsrFulltextEngineBase.h"

namespace nx {

TnxClassRegistry* TnxBaseFulltextTableEngine::GetClassRegistry() noexcept {
  static TnxClassRegistry registry;
  return &registry;
}

std::unique_ptr<TnxBaseFulltextTableEngine> TnxBaseFulltextTableEngine::CreateForDictionary(
    const TnxBaseTableDescriptor& table, const TnxBlockAccessList& accesses,
    TnxBaseTransaction* transaction, TnxBaseIndicesEngine* mainIndices) {
  TnxFulltextDescriptor* descriptor = nxFindFulltextDescriptor(table);
  if (!descriptor) return nullptr;
  return CreateForDescriptor(*descriptor, transaction, mainIndices, accesses);
}

std::unique_ptr<TnxBaseFulltextTableEngine> TnxBaseFulltextTableEngine::CreateForDescriptor(
    TnxFulltextDescriptor& descriptor, TnxBaseTransaction* transaction,
    TnxBaseIndicesEngine* mainIndices, const TnxBlockAccessList& accesses) {
  return nxGetRegisteredClass<TnxBaseFulltextTableEngine>(
             nxFulltextEngineWord, nxFulltextTableEngineName(descriptor.ClassName()))
      .Create(descriptor, transaction, mainIndices, accesses);
}

TnxClassRegistry* TnxBaseFulltextCursorEngine::GetClassRegistry() noexcept {
  static TnxClassRegistry registry;
  return &registry;
}

std::unique_ptr<TnxBaseFulltextCursorEngine> TnxBaseFulltextCursorEngine::CreateForTableEngine(
    TnxBaseFulltextTableEngine* tableEngine, InxFulltextBlobCursor* cursor) {
  if (!tableEngine) return nullptr;
  return nxGetRegisteredClass<TnxBaseFulltextCursorEngine>(
             nxFulltextEngineWord, nxFulltextCursorEngineName(tableEngine->ClassName()))
      .Create(*tableEngine, cursor);
}

}  // namespace nx
