// Page-aligned block buffers by size code (4 KB << code, codes 0..4),
// recycled instead of going back to the heap: scratch buffers for encrypted
// writes and whole-file scans.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nxsdDataDictionaryStorage.h"  // nxMaxBlockSizeCode

namespace nx {

constexpr uint32_t nxBlockSizeOfCode(uint8_t sizeCode) noexcept { return 4096u << sizeCode; }
constexpr uint32_t nxBlockShiftOfCode(uint8_t sizeCode) noexcept { return 12u + sizeCode; }

uint8_t* nxAllocBlockBuffer(uint8_t sizeCode);
void nxFreeBlockBuffer(uint8_t sizeCode, uint8_t* buffer) noexcept;

// A scratch buffer held for one scope.
class TnxScratchBlock {
public:
  explicit TnxScratchBlock(uint8_t sizeCode)
      : FSizeCode(sizeCode), FBuffer(nxAllocBlockBuffer(sizeCode)) {}
  ~TnxScratchBlock() { nxFreeBlockBuffer(FSizeCode, FBuffer); }
  TnxScratchBlock(const TnxScratchBlock&) = delete;
  TnxScratchBlock& operator=(const TnxScratchBlock&) = delete;

  uint8_t* Data() const noexcept { return FBuffer; }

private:
  uint8_t FSizeCode;
  uint8_t* FBuffer;
};

}  // namespace nx
