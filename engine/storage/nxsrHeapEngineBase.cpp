/*
 * Builds a heap engine from its descriptor and joins it to a header handler and a block heap. The
 * factory chooses the engine class from the descriptor and hands over the handler; the constructor
 * then points the handler back at the engine and routes the block heap's free-space reports to it.
 */
#include "nxsrHeapEngineBase.h"

namespace nx {

// The base is initialised before the body can check the descriptor, so a null one gives ID 0 there
// and raises only afterwards.
TnxBaseHeapEngine::TnxBaseHeapEngine(TnxBaseHeapDescriptor* descriptor,
                                     std::unique_ptr<TnxHeapHeaderHandler> handler,
                                     TnxBlockAccess& blockAccess)
    : TnxBaseSubEngine(descriptor ? descriptor->ItemID() : 0),
      BlockAccess(blockAccess),
      FHandler(std::move(handler)) {
  if (!descriptor || !descriptor->BlockHeapDescriptor())
    throw EnxBaseHeapEngineException::CreateByCodeMsg(DBIERR_INVALIDDESC,
                                                      "A block heap descriptor is required");
  FHandler->Heap = this;
  FBlockHeap = TnxBaseBlockHeapEngine::CreateForDescriptor(descriptor->BlockHeapDescriptor(),
                                                           blockAccess.GetUsableBlockSize(),
                                                           FHandler->DataBlockHeaderSize());
  // The callback captures a bare pointer to this engine, so it must not run once the engine is
  // gone.
  FBlockHeap->FreeSpaceCallback = [this](uint8_t* block, uint16_t live, uint16_t freeArea,
                                         uint16_t reclaimable) {
    BlockFreeSpaceChanged(block, live, freeArea, reclaimable);
  };
}

TnxClassRegistry* TnxBaseHeapEngine::GetClassRegistry() noexcept {
  static TnxClassRegistry registry;
  return &registry;
}

void TnxBaseHeapEngine::AdjustDescriptor(TnxBaseHeapDescriptor& descriptor) {
  if (!descriptor.BlockHeapDescriptor())
    throw EnxBaseHeapEngineException::CreateByCodeMsg(DBIERR_INVALIDDESC,
                                                      "A block heap descriptor is required");
  TnxBaseBlockHeapEngine::PrepareDescriptorByName(*descriptor.BlockHeapDescriptor());
}

std::unique_ptr<TnxBaseHeapEngine> TnxBaseHeapEngine::CreateForDescriptor(
    TnxBaseHeapDescriptor* descriptor, TnxBlockAccess& blockAccess,
    std::unique_ptr<TnxHeapHeaderHandler> handler) {
  // A null descriptor yields no engine, and the handler passed in is destroyed on return.
  if (!descriptor) return nullptr;
  return GetEngineClass<TnxBaseHeapEngine>(descriptor->HeapEngine())
      .Create(descriptor, std::move(handler), blockAccess);
}

}  // namespace nx
