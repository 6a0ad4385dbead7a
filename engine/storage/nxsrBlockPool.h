// Page-aligned block buffers by size code (4 KB << code, codes 0..4),
// recycled instead of going back to the heap: cache images, scratch buffers
// for encrypted writes and whole-file scans. Idle buffers keep their pages
// while they fit the block caches' budget; beyond it their pages go back to
// the system in batches.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nxsdDataDictionaryStorage.h"  // nxMaxBlockSizeCode

namespace nx {

constexpr uint32_t nxBlockSizeOfCode(uint8_t sizeCode) noexcept { return 4096u << sizeCode; }
constexpr uint32_t nxBlockShiftOfCode(uint8_t sizeCode) noexcept { return 12u + sizeCode; }

uint8_t* nxAllocBlockBuffer(uint8_t sizeCode);
void nxFreeBlockBuffer(uint8_t sizeCode, uint8_t* buffer) noexcept;

// A block cache adds its memory limit when it is sized and takes it away
// when it shrinks or goes; a decrease gives back idle pages beyond the rest.
void nxBlockPoolAdjustBudget(int64_t deltaBytes) noexcept;

struct TnxBlockPoolStats {
  int64_t Budget = 0;      // the caches' limits together
  int64_t IdleBytes = 0;   // idle buffers with their pages
  int64_t BareBytes = 0;   // idle buffers whose pages went back
  uint64_t ReleaseCalls = 0;  // page releases asked of the system so far
};
TnxBlockPoolStats nxBlockPoolStats() noexcept;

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
