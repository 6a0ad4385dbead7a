/*
 * Lets a block heap be opened by the engine name stored in its descriptor, and passes free-space
 * reports on to the owner's callback.
 */
#include "nxsrBlockHeapEngineBase.h"

namespace nx {

TnxClassRegistry* TnxBaseBlockHeapEngine::GetClassRegistry() noexcept {
  static TnxClassRegistry registry;
  return &registry;
}

std::unique_ptr<TnxBaseBlockHeapEngine> TnxBaseBlockHeapEngine::CreateForDescriptor(
    TnxBaseBlockHeapDescriptor* descriptor, uint32_t usableBlockSize, uint16_t startOffset) {
  if (!descriptor) return nullptr;
  // Create takes the start offset before the block size, the reverse of this function's
  // parameters; both are integers, so a swap would still compile.
  return GetEngineClass<TnxBaseBlockHeapEngine>(descriptor->BlockHeapEngine())
      .Create(descriptor, startOffset, usableBlockSize);
}

void TnxBaseBlockHeapEngine::NotifyFreeSpaceChanged(uint8_t* block, uint16_t liveCount,
                                                    uint16_t freeArea, uint16_t reclaimable) {
  if (FreeSpaceCallback) FreeSpaceCallback(block, liveCount, freeArea, reclaimable);
}

}  // namespace nx
