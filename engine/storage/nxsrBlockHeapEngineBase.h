// Block heaps: numbered variable-size segments inside one heap data block.
// A segment keeps its number for its life while the engine may move it
// inside the block; after every change the engine reports the block's free
// space to its owner (the heap) through a callback. The engine works on a
// block image the caller has fetched for write and touches nothing else.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "nxsrSubEngineBase.h"

namespace nx {

class TnxBaseBlockHeapEngine : public TnxBaseSubEngine {
public:
  using TClass = TnxSubEngineClass<TnxBaseBlockHeapEngine, TnxBaseBlockHeapDescriptor,
                                   TnxBaseBlockHeapDescriptor*, uint16_t, uint32_t>;
  using TException = EnxBaseBlockHeapEngineException;
  static constexpr std::string_view KindWord = "BlockHeap";

  // (block, live segment count, free area bytes, reclaimable bytes).
  using TFreeSpaceCallback = std::function<void(uint8_t*, uint16_t, uint16_t, uint16_t)>;

  // The owner ID becomes the descriptor's item ID (0 without one).
  TnxBaseBlockHeapEngine(TnxBaseBlockHeapDescriptor* descriptor, uint16_t startOffset,
                         uint32_t usableBlockSize) noexcept
      : TnxBaseSubEngine(descriptor ? descriptor->ItemID() : 0),
        UsableBlockSize(usableBlockSize),
        StartOffset(startOffset) {}

  static TnxClassRegistry* GetClassRegistry() noexcept;
  static void AdjustDescriptor(TnxBaseBlockHeapDescriptor& descriptor) { (void)descriptor; }
  // The named engine's adjustment; 15503 for an unknown name.
  static void PrepareDescriptorByName(TnxBaseBlockHeapDescriptor& descriptor) {
    TnxBaseSubEngine::PrepareDescriptorByName<TnxBaseBlockHeapEngine>(&descriptor);
  }
  // The engine named in the descriptor; nil for nil.
  static std::unique_ptr<TnxBaseBlockHeapEngine> CreateForDescriptor(
      TnxBaseBlockHeapDescriptor* descriptor, uint32_t usableBlockSize, uint16_t startOffset);

  // Calls the callback when one is set.
  virtual void NotifyFreeSpaceChanged(uint8_t* block, uint16_t liveCount, uint16_t freeArea,
                                      uint16_t reclaimable);
  virtual void InitBlock(uint8_t* block) = 0;
  // Nil when the segment cannot fit.
  virtual uint8_t* AllocSegment(uint8_t* block, uint16_t size, uint16_t& segment) = 0;
  // Nil when the segment cannot grow (the block may have been compacted).
  virtual uint8_t* ResizeSegment(uint8_t* block, uint16_t segment, uint16_t newSize) = 0;
  virtual void FreeSegment(uint8_t* block, uint16_t segment) = 0;
  virtual uint8_t* GetSegment(uint8_t* block, uint16_t segment, uint16_t& length) const = 0;
  // The next (prior) live segment after (before) the number, which it
  // receives; nil at the end. Start with 0 (above the count).
  virtual uint8_t* NextSegment(uint8_t* block, uint32_t& segment, uint16_t& length) const = 0;
  virtual uint8_t* PriorSegment(uint8_t* block, uint32_t& segment, uint16_t& length) const = 0;
  virtual uint32_t GetFreeSpace(const uint8_t* block) const = 0;
  // Reports the block's free space as it is now (for an owner whose
  // record of it is out of step).
  virtual void ReportFreeSpace(uint8_t* block) = 0;

  uint16_t GetLargestSegment() const noexcept { return LargestSegment; }

  const uint32_t UsableBlockSize;
  const uint16_t StartOffset;
  TFreeSpaceCallback FreeSpaceCallback;

protected:
  uint16_t LargestSegment = 0;
};

}  // namespace nx
