// The default BLOB engine: each BLOB is a tree of heap items whose root's
// reference is the BLOB number for the BLOB's life. Small BLOBs live in
// the root (tags 0 to 4); larger ones as data segments (tag 4) under index
// segments (tag 5) of 12-byte links (child reference, end offset).
//
// Any allocation or resize in a heap block may compact it, so items are
// fetched again after each step that can allocate. Trees come from the
// file: items are checked against their layouts, link ends must ascend
// inside their parent's range, data segments must cover their range,
// reads must make progress and a tree deeper than 64 levels is damage
// (11896).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nxsrBlobEngineBase.h"
#include "nxsrHeapEngineBase.h"

namespace nx {

NX_DECLARE_ENGINE_EXCEPTION(EnxSegmentedBlobEngineException, EnxBaseBlobEngineException)

inline constexpr uint8_t nxsbtEmpty = 0;
inline constexpr uint8_t nxsbtFile = 1;
inline constexpr uint8_t nxsbtLink = 2;
inline constexpr uint8_t nxsbtShort = 3;
inline constexpr uint8_t nxsbtData = 4;
inline constexpr uint8_t nxsbtIndex = 5;

// One link of an index segment: 8 bytes of reference, 4 of end offset.
struct TnxBlobSegmentLink {
  uint64_t Ref;
  uint32_t End;
};
using TnxDynBlobSegmentLinkItems = std::vector<TnxBlobSegmentLink>;

// Keeps the BLOB heap's map hint in the engine's 4-byte header section;
// the BLOB heap keeps no chain of data blocks.
class TnxSegmentedBlobHeapHeaderHandler : public TnxHeapHeaderHandler {
public:
  explicit TnxSegmentedBlobHeapHeaderHandler(uint16_t sectionOffset)
      : SectionOffset(sectionOffset) {}
  void LinkDataBlock(TnxBaseTransaction*, TnxBaseFileHeaderAccess&, uint8_t*) override {}
  void UnlinkDataBlock(TnxBaseTransaction*, TnxBaseFileHeaderAccess&, uint8_t*) override {}
  uint32_t GetMapHint(TnxBaseFileHeaderAccess& header) override;
  void SetMapHint(TnxBaseFileHeaderAccess& header, uint32_t block) override;

  const uint16_t SectionOffset;
};

class TnxSegmentedBlobEngine : public TnxBaseBlobEngine {
  NX_SUB_ENGINE_CLASS(TnxSegmentedBlobEngine, "TnxSegmentedBlobEngine")

  // With a transaction the section is made (or taken) and cleared; without
  // one it is located. 10004 for a descriptor that is no heap BLOB
  // descriptor or has no heap descriptor.
  TnxSegmentedBlobEngine(TnxBaseBlobDescriptor* descriptor, TnxBaseTransaction* transaction,
                         const TnxBlockAccessList& accesses);

  static void AdjustDescriptor(TnxBaseBlobDescriptor& descriptor);

  void CreateBlob(TnxBaseTransaction* transaction, TnxBlobNr& blobNr) override;
  void CreateBlobLink(TnxBaseTransaction* transaction, const std::string& tableName,
                      TnxBlobNr& blobNr, TnxBlobNr linked) override;
  void CreateFileBlob(TnxBaseTransaction* transaction, const std::string& fileName,
                      TnxBlobNr& blobNr) override;
  // A root of an unknown tag is 11896.
  void DeleteBlob(TnxBaseTransaction* transaction, TnxBlobNr blobNr) override;
  bool FreeBlobIfEmpty(TnxBaseTransaction* transaction, TnxBlobNr blobNr) override;
  TnxResult GetBlobLength(TnxBaseTransaction* transaction, TnxBlobNr blobNr, uint64_t& length,
                          TnxBlobLinkLengthResolver resolver, void* resolverData) override;
  bool GetFileBlobName(TnxBaseTransaction* transaction, TnxBlobNr blobNr,
                       std::string& fileName) override;
  bool GetBlobLinkInfo(TnxBaseTransaction* transaction, TnxBlobNr blobNr,
                       std::string& tableName, TnxBlobNr& linked) override;
  TnxResult ReadBlob(TnxBaseTransaction* transaction, TnxBlobNr blobNr, uint64_t offset,
                     uint64_t count, TStream& stream, TnxBlobLinkReader reader,
                     void* readerData) override;
  void TruncateBlob(TnxBaseTransaction* transaction, TnxBlobNr blobNr,
                    uint64_t newLength) override;
  // An end past 2^32 - 1 (link ends are 32-bit) is refused with 15490
  // before anything changes.
  void WriteBlob(TnxBaseTransaction* transaction, TnxBlobNr blobNr, uint64_t offset,
                 uint64_t count, const void* buffer) override;
  void EndTransaction(TnxBaseTransaction* transaction) override;

  static std::unique_ptr<TnxHeapHeaderHandler> CreateHeapHeaderHandler(uint16_t sectionOffset) {
    return std::make_unique<TnxSegmentedBlobHeapHeaderHandler>(sectionOffset);
  }

  uint16_t SectionOffset() const noexcept { return FSectionOffset; }
  TnxBaseHeapEngine& Heap() const noexcept { return *FHeap; }

  // The deepest tree a read or write follows.
  static constexpr int MaxDepth = 64;

private:
  struct TWrite;

  uint8_t* GetRoot(TnxBaseTransaction* transaction, bool forWrite, TnxBlockGuard& guard,
                   uint16_t& length, TnxBlobNr blobNr) const;
  // The BLOB's length from a root item of tag 0, 3, 4 or 5 (checked).
  uint64_t StoredLength(const uint8_t* root, uint16_t length) const;
  // The links of an index item, checked: whole links, ascending ends
  // above start, the last one at end (when end is given).
  TnxDynBlobSegmentLinkItems ParseLinks(const uint8_t* item, uint16_t length, uint64_t start,
                                        int64_t end) const;
  static void PutLinks(uint8_t* target, const TnxDynBlobSegmentLinkItems& links, size_t from = 0);
  static size_t FindLink(const TnxDynBlobSegmentLinkItems& links, uint64_t position);

  void ReadSubtree(TnxBaseTransaction* transaction, uint64_t ref, uint64_t start, uint64_t end,
                   uint64_t& position, uint64_t& remaining, TStream& stream, int depth) const;

  void WriteSubtree(TWrite& w, TnxBlobSegmentLink& link, uint64_t start, bool rightEdge,
                    TnxDynBlobSegmentLinkItems& newLinks, int depth);
  void MakeDataSegments(TnxBaseTransaction* transaction, const uint8_t* a, uint64_t aCount,
                        const uint8_t* b, uint64_t bCount, uint64_t end,
                        TnxDynBlobSegmentLinkItems& links);
  TnxDynBlobSegmentLinkItems PackLevel(TnxBaseTransaction* transaction,
                                       const TnxDynBlobSegmentLinkItems& links);
  // Makes the root an index of the links, packing them level by level
  // until they fit in its block.
  void StoreRootLinks(TnxBaseTransaction* transaction, TnxBlobNr blobNr,
                      TnxDynBlobSegmentLinkItems links);
  // Resizes the item in its block; false when it cannot be.
  bool ResizeItem(TnxBaseTransaction* transaction, uint64_t ref, uint64_t newSize);
  bool CanResizeInPlace(TnxBaseTransaction* transaction, uint64_t ref, uint64_t newSize);
  void FreeItem(TnxBaseTransaction* transaction, uint64_t ref);
  void FreeSubtree(TnxBaseTransaction* transaction, uint64_t ref, int depth);
  // False when the subtree is gone.
  bool TruncateSubtree(TnxBaseTransaction* transaction, TnxBlobSegmentLink& link, uint64_t start,
                       uint64_t newLength, int depth);
  void TruncateTree(TnxBaseTransaction* transaction, TnxBlobNr blobNr, uint64_t newLength);

  [[noreturn]] void RaiseDamaged() const;
  [[noreturn]] void RaiseReadOnly() const;

  uint16_t FSectionOffset = 0;
  std::unique_ptr<TnxBaseHeapEngine> FHeap;
};

void nxRegisterBlobEnginesSegmented();
void nxUnregisterBlobEnginesSegmented() noexcept;

}  // namespace nx
