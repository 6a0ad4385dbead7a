// The chained BLOB engine: each BLOB is a chain of whole "NXBH" blocks of
// the BLOB descriptor's file, the first carrying the kind and the length;
// the BLOB number is the first block's number. Every block of stored data
// but the last is full.
//
// Chains come from the file and are bounded: a walk over stored data
// follows no more blocks than the length needs, a delete no more than the
// file has, and every block must carry "NXBH" and its own number. Damage
// is found before the first change; a failure after it marks the
// transaction corrupt.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nxsrBlobEngineBase.h"

namespace nx {

NX_DECLARE_ENGINE_EXCEPTION(EnxSimpleBlobEngineException, EnxBaseBlobEngineException)

// BLOB block layout.
inline constexpr uint32_t nxbbKind = 16;
inline constexpr uint32_t nxbbNext = 17;
inline constexpr uint32_t nxbbLength = 21;
inline constexpr uint32_t nxbbDataBytes = 25;
inline constexpr uint32_t nxbbData = 27;

inline constexpr uint8_t nxbkData = 0;
inline constexpr uint8_t nxbkFile = 1;
inline constexpr uint8_t nxbkLink = 2;

class TnxSimpleBlobEngine : public TnxBaseBlobEngine {
  NX_SUB_ENGINE_CLASS(TnxSimpleBlobEngine, "TnxSimpleBlobEngine")

  TnxSimpleBlobEngine(TnxBaseBlobDescriptor* descriptor, TnxBaseTransaction* transaction,
                      const TnxBlockAccessList& accesses);

  void CreateBlob(TnxBaseTransaction* transaction, TnxBlobNr& blobNr) override;
  void CreateBlobLink(TnxBaseTransaction* transaction, const std::string& tableName,
                      TnxBlobNr& blobNr, TnxBlobNr linked) override;
  void CreateFileBlob(TnxBaseTransaction* transaction, const std::string& fileName,
                      TnxBlobNr& blobNr) override;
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
  // Links and file BLOBs refuse with 10502.
  void TruncateBlob(TnxBaseTransaction* transaction, TnxBlobNr blobNr,
                    uint64_t newLength) override;
  // Links and file BLOBs refuse with 10502; an end past 2^31 - 1 with 15490.
  void WriteBlob(TnxBaseTransaction* transaction, TnxBlobNr blobNr, uint64_t offset,
                 uint64_t count, const void* buffer) override;

  // Data bytes one block holds.
  uint32_t DataPerBlock() const noexcept { return BlockAccess.GetUsableBlockSize() - nxbbData; }
  // The block, checked: a valid BLOB number (10030), a valid block (15409),
  // "NXBH" and its own number (11896).
  uint8_t* GetBlobBlock(TnxBaseTransaction* transaction, TnxBlobNr number, bool forWrite,
                        TnxBlockGuard& guard) const;

private:
  struct TFirst {
    uint8_t Kind;
    uint32_t Length;
    int32_t Next;
    uint16_t DataBytes;
  };
  // The first block's fields, checked against the block.
  TFirst ReadFirst(const uint8_t* image, TnxBlobNr blobNr) const;
  // The blocks of the chain from first, each checked; at most limit blocks
  // (11896 beyond).
  std::vector<uint32_t> CollectChain(TnxBaseTransaction* transaction, uint32_t first,
                                     uint64_t limit) const;
  uint64_t FileBlockLimit() const noexcept;
  uint64_t BlocksFor(uint64_t length) const noexcept;
  uint8_t* NewBlobBlock(TnxBaseFileHeaderAccess& header, TnxBaseTransaction* transaction,
                        TnxBlockGuard& guard) const;
  [[noreturn]] void RaiseDamaged(uint32_t number) const;
  [[noreturn]] void RaiseReadOnly(TnxBlobNr blobNr) const;
  void FreeChain(TnxBaseTransaction* transaction, const std::vector<uint32_t>& chain,
                 size_t from);
};

void nxRegisterBlobEnginesSimple();
void nxUnregisterBlobEnginesSimple() noexcept;

}  // namespace nx
