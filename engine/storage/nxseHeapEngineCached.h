// The heap that keeps its map in memory while one transaction uses it:
// entries of data blocks with 40 or more free bytes, found by block number
// or by free space (the most free at the end) without reading a map block.
//
// The cache is keyed on the transaction's number and on its count of
// level rollbacks: a rolled-back level takes map and data blocks away, so
// any rollback, or another transaction, rebuilds the map from the blocks.
// The map chain is bounded by the file's block count, each entry count by
// a block's room, and a data block listed twice is damage (8962).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "nxsrHeapEngineBase.h"

namespace nx {

NX_DECLARE_ENGINE_EXCEPTION(EnxCachedHeapEngineException, EnxBaseHeapEngineException)

class TnxCachedHeapEngine : public TnxBaseHeapEngine {
  NX_SUB_ENGINE_CLASS(TnxCachedHeapEngine, "TnxCachedHeapEngine")

  TnxCachedHeapEngine(TnxBaseHeapDescriptor* descriptor,
                      std::unique_ptr<TnxHeapHeaderHandler> handler, TnxBlockAccess& blockAccess);

  static constexpr uint16_t ListingThreshold = 40;

  void BlockFreeSpaceChanged(uint8_t* block, uint16_t liveCount, uint16_t freeArea,
                             uint16_t reclaimable) override;
  uint64_t AllocateItem(TnxBaseTransaction* transaction, const TnxHeapPiece* pieces,
                        size_t count) override;
  uint64_t AllocatePartialItem(TnxBaseTransaction* transaction, const TnxHeapPiece* pieces,
                               size_t count, uint16_t minimum, uint16_t& size, uint16_t base,
                               uint16_t unit, bool noShrink) override;
  uint64_t AllocatePartialItemNear(TnxBaseTransaction* transaction, uint32_t dataBlock,
                                   const TnxHeapPiece* pieces, size_t count, uint16_t minimum,
                                   uint16_t& size, uint16_t base, uint16_t unit, bool noShrink,
                                   uint16_t segment) override;
  // 15409 for a block number the transaction does not have, 15416 for a
  // block that is not this heap's, the block heap's errors for the
  // segment.
  uint8_t* GetItem(TnxBaseTransaction* transaction, bool forWrite, TnxBlockGuard& guard,
                   uint16_t& length, uint64_t item) override;
  uint8_t* GetDataBlock(TnxBaseTransaction* transaction, uint32_t number, TnxBlockGuard& guard,
                        bool forWrite) override;
  void EndTransaction(TnxBaseTransaction* transaction) override;

  uint16_t EntriesPerMapBlock() const noexcept { return FEntriesPerBlock; }
  // A heap block checked: valid number (15409), the signature and its own
  // number (15416).
  uint8_t* FetchHeapBlock(TnxBaseTransaction* transaction, uint32_t number,
                          std::string_view signature, TnxBlockGuard& guard, bool forWrite) const;

private:
  struct TEntry {
    uint32_t Block;
    uint16_t Free;
  };
  struct TMapBlock {
    uint32_t Number;
    std::vector<TEntry> Entries;
  };
  class TScope;

  TEntry& At(uint32_t handle) noexcept { return FMap[handle >> 16].Entries[handle & 0xFFFF]; }
  void AddHandle(uint32_t handle);
  void RemoveHandle(uint32_t handle);
  void AddToFreeList(uint32_t handle);
  void RemoveFromFreeList(uint32_t handle);
  // The handle of the block's entry; -1 when not listed.
  int64_t FindBlock(uint32_t number);
  void ComputeFirstWithRoom() noexcept;

  void EnsureMap(TnxBaseTransaction* transaction);
  void LoadMap(TnxBaseTransaction* transaction);
  void DropMap() noexcept;
  TnxBaseFileHeaderAccess& Header();
  uint8_t* NewDataBlock(TnxBaseTransaction* transaction, TnxBlockGuard& guard);
  void FreeDataBlock(uint8_t* block);
  void NewMapBlock();
  void FreeTrailingMapBlocks();
  // The data block with the most free space, at least Need, not in
  // Refused; 0 when none.
  uint32_t ChooseBlock(uint32_t need, const std::vector<uint32_t>& refused);
  // A segment for a partial item: the map's best block when it holds
  // Total (or, shrinking, at least Minimum), else a new block; Home (when
  // given) is used as fetched. Nil when no block can hold Minimum.
  uint8_t* AllocatePartialSegment(TnxBaseTransaction* transaction, uint32_t total,
                                  uint16_t minimum, bool noShrink, uint16_t base, uint16_t unit,
                                  uint8_t* home, TnxBlockGuard& guard, uint8_t*& block,
                                  uint16_t& segment, uint32_t& granted);
  [[noreturn]] void RaiseDamagedMap(uint32_t number) const;

  uint16_t FEntriesPerBlock;
  bool FLoaded = false;
  std::vector<TMapBlock> FMap;
  uint16_t FFirstWithRoom = 65535;
  std::vector<uint32_t> FByNumber;
  std::vector<uint32_t> FByFree;
  TnxBaseTransaction* FMapTransaction = nullptr;
  uint64_t FKeyNumber = 0;
  uint32_t FKeyRollbacks = 0;
  std::unique_ptr<TnxBaseFileHeaderAccess> FHeader;
  int FScopeDepth = 0;
};

void nxRegisterHeapEngines();
void nxUnregisterHeapEngines() noexcept;

}  // namespace nx
