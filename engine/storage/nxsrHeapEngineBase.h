// Heaps: variable-size items in heap data blocks ("NXHD"), each block's
// space kept by a block heap, and a chain of map blocks ("NXHM") listing
// how much room each data block has. An item reference is (data block
// number shl 32) or segment number; 0 means none. The heap's owner keeps
// its anchor (the first map block) in its own header section through a
// header handler.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "nxsrBlockHeapEngineBase.h"

namespace nx {

class TnxBaseHeapEngine;
class TnxBaseFileHeaderAccess;

inline constexpr std::string_view nxHeapDataBlockSignature = "NXHD";
inline constexpr std::string_view nxHeapMapBlockSignature = "NXHM";

// Where a heap's owner keeps the heap's anchor and how it links data
// blocks.
class TnxHeapHeaderHandler : public TnxObject {
public:
  // Called for every new heap data block.
  virtual void LinkDataBlock(TnxBaseTransaction* transaction, TnxBaseFileHeaderAccess& header,
                             uint8_t* block) = 0;
  // Called before a heap data block is freed.
  virtual void UnlinkDataBlock(TnxBaseTransaction* transaction, TnxBaseFileHeaderAccess& header,
                               uint8_t* block) = 0;
  // H: where the block heap's area begins in a data block.
  virtual uint16_t DataBlockHeaderSize() const { return 16; }
  virtual uint32_t GetMapHint(TnxBaseFileHeaderAccess& header) = 0;
  virtual void SetMapHint(TnxBaseFileHeaderAccess& header, uint32_t block) = 0;

  // Set by the heap's constructor.
  TnxBaseHeapEngine* Heap = nullptr;
};

// One piece of an item: Data nil leaves its bytes as they are.
struct TnxHeapPiece {
  const void* Data;
  uint32_t Length;
};

class TnxBaseHeapEngine : public TnxBaseSubEngine {
public:
  using TClass =
      TnxSubEngineClass<TnxBaseHeapEngine, TnxBaseHeapDescriptor, TnxBaseHeapDescriptor*,
                        std::unique_ptr<TnxHeapHeaderHandler>, TnxBlockAccess&>;
  using TException = EnxBaseHeapEngineException;
  static constexpr std::string_view KindWord = "Heap";

  // The block heap comes from the descriptor's block heap descriptor
  // (10004 without one) and reports to BlockFreeSpaceChanged.
  TnxBaseHeapEngine(TnxBaseHeapDescriptor* descriptor,
                    std::unique_ptr<TnxHeapHeaderHandler> handler, TnxBlockAccess& blockAccess);

  static TnxClassRegistry* GetClassRegistry() noexcept;
  // 10004 "A block heap descriptor is required" without one; else the
  // block heap's lookup.
  static void AdjustDescriptor(TnxBaseHeapDescriptor& descriptor);
  static void PrepareDescriptorByName(TnxBaseHeapDescriptor& descriptor) {
    TnxBaseSubEngine::PrepareDescriptorByName<TnxBaseHeapEngine>(&descriptor);
  }
  // The engine named in the descriptor; nil for nil.
  static std::unique_ptr<TnxBaseHeapEngine> CreateForDescriptor(
      TnxBaseHeapDescriptor* descriptor, TnxBlockAccess& blockAccess,
      std::unique_ptr<TnxHeapHeaderHandler> handler);

  virtual void BlockFreeSpaceChanged(uint8_t* block, uint16_t liveCount, uint16_t freeArea,
                                     uint16_t reclaimable) = 0;
  void LinkDataBlock(TnxBaseTransaction* transaction, TnxBaseFileHeaderAccess& header,
                     uint8_t* block) {
    FHandler->LinkDataBlock(transaction, header, block);
  }
  void UnlinkDataBlock(TnxBaseTransaction* transaction, TnxBaseFileHeaderAccess& header,
                       uint8_t* block) {
    FHandler->UnlinkDataBlock(transaction, header, block);
  }
  uint32_t GetMapHint(TnxBaseFileHeaderAccess& header) { return FHandler->GetMapHint(header); }
  void SetMapHint(TnxBaseFileHeaderAccess& header, uint32_t block) {
    FHandler->SetMapHint(header, block);
  }

  // 0 when the item does not fit an empty data block (nothing changes).
  virtual uint64_t AllocateItem(TnxBaseTransaction* transaction, const TnxHeapPiece* pieces,
                                size_t count) = 0;
  // May grant fewer bytes than asked (base + unit × k, at least the
  // minimum); the granted size in Size.
  virtual uint64_t AllocatePartialItem(TnxBaseTransaction* transaction, const TnxHeapPiece* pieces,
                                       size_t count, uint16_t minimum, uint16_t& size,
                                       uint16_t base, uint16_t unit, bool noShrink) = 0;
  // Resizes the item (segment in data block), in place when its block has
  // room; answers its (new) reference.
  virtual uint64_t AllocatePartialItemNear(TnxBaseTransaction* transaction, uint32_t dataBlock,
                                           const TnxHeapPiece* pieces, size_t count,
                                           uint16_t minimum, uint16_t& size, uint16_t base,
                                           uint16_t unit, bool noShrink, uint16_t segment) = 0;
  // The item's bytes, valid while Guard holds its data block.
  virtual uint8_t* GetItem(TnxBaseTransaction* transaction, bool forWrite, TnxBlockGuard& guard,
                           uint16_t& length, uint64_t item) = 0;
  virtual uint8_t* GetDataBlock(TnxBaseTransaction* transaction, uint32_t number,
                                TnxBlockGuard& guard, bool forWrite) = 0;
  // Drops what the heap cached for the transaction.
  virtual void EndTransaction(TnxBaseTransaction* transaction) = 0;

  static constexpr std::string_view DataBlockSignature() noexcept {
    return nxHeapDataBlockSignature;
  }

  TnxBaseBlockHeapEngine& BlockHeap() const noexcept { return *FBlockHeap; }
  TnxHeapHeaderHandler& HeaderHandler() const noexcept { return *FHandler; }
  // The longest item an empty data block holds.
  uint16_t LargestItem() const noexcept { return FBlockHeap->GetLargestSegment(); }

  TnxBlockAccess& BlockAccess;

protected:
  std::unique_ptr<TnxHeapHeaderHandler> FHandler;
  std::unique_ptr<TnxBaseBlockHeapEngine> FBlockHeap;
};

}  // namespace nx
