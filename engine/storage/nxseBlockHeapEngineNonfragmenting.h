// The block heap that never stays fragmented: segments lie from D up, the
// free area follows them, and a directory of one word per segment number
// grows down from the block's end. Freed space is counted as reclaimable
// and regained by compacting the block through a scratch image when the
// free area alone is too small.
//
// Every value read from the block is checked where it is used (count,
// directory entries, segment lengths, free area, free-slot links, the
// reclaimable count): a damaged block raises 8962 and is never read or
// written outside its usable bytes.
#pragma once

#include <cstdint>

#include "nxsrBlockHeapEngineBase.h"

namespace nx {

NX_DECLARE_ENGINE_EXCEPTION(EnxNonfragmentingBlockHeapEngineException,
                            EnxBaseBlockHeapEngineException)

class TnxNonfragmentingBlockHeapEngine : public TnxBaseBlockHeapEngine {
  NX_SUB_ENGINE_CLASS(TnxNonfragmentingBlockHeapEngine, "TnxNonfragmentingBlockHeapEngine")

  // An odd usable size, one above 65536 or one without room for a
  // segment raises 10004.
  TnxNonfragmentingBlockHeapEngine(TnxBaseBlockHeapDescriptor* descriptor, uint16_t startOffset,
                                   uint32_t usableBlockSize);
  ~TnxNonfragmentingBlockHeapEngine() override;

  // Reclaimable bytes are reported less the 8 a compaction cannot regain.
  void NotifyFreeSpaceChanged(uint8_t* block, uint16_t liveCount, uint16_t freeArea,
                              uint16_t reclaimable) override;
  void InitBlock(uint8_t* block) override;
  uint8_t* AllocSegment(uint8_t* block, uint16_t size, uint16_t& segment) override;
  uint8_t* ResizeSegment(uint8_t* block, uint16_t segment, uint16_t newSize) override;
  // 15492 for a number outside the directory or a free slot, 15493 for a
  // deleted segment.
  void FreeSegment(uint8_t* block, uint16_t segment) override;
  uint8_t* GetSegment(uint8_t* block, uint16_t segment, uint16_t& length) const override;
  uint8_t* NextSegment(uint8_t* block, uint32_t& segment, uint16_t& length) const override;
  uint8_t* PriorSegment(uint8_t* block, uint32_t& segment, uint16_t& length) const override;
  uint32_t GetFreeSpace(const uint8_t* block) const override;
  void ReportFreeSpace(uint8_t* block) override { Report(block); }

  uint16_t DataStart() const noexcept { return FDataStart; }

private:
  // The block's directory size and the offset of its free-area word.
  struct TLayout {
    uint32_t Count;
    uint32_t Word;
    uint32_t FreeOffset;  // 0 = no free area
    uint32_t FreeSize;
    uint32_t Reclaimable;
  };

  TLayout ReadLayout(const uint8_t* block) const;
  // Offset of live segment k, checked; its length word in Length.
  uint32_t LiveOffset(const uint8_t* block, const TLayout& layout, uint32_t k,
                      const char* deletedText, uint16_t& length) const;
  uint32_t Entry(const uint8_t* block, uint32_t k) const noexcept;
  void SetEntry(uint8_t* block, uint32_t k, uint32_t value) const noexcept;
  void Report(uint8_t* block);
  // Compacts the block, giving segment k (when not 0) the new size; false
  // (block unchanged) when that size does not fit.
  bool Compact(uint8_t* block, uint32_t k, uint16_t newSize);
  [[noreturn]] void RaiseDamaged(const uint8_t* block) const;
  [[noreturn]] static void RaiseBadNumber(uint32_t k);

  uint16_t FDataStart;
  uint8_t FScratchCode = 0;
  uint8_t* FScratch = nullptr;
};

void nxRegisterBlockHeapEngines();
void nxUnregisterBlockHeapEngines() noexcept;

}  // namespace nx
