// The two header versions of table files. "NX!1" is read and written in
// place (fixed sections, a chain of freed blocks) but never created; "NX!2"
// carries an owner number in every block, a section directory, sub-headers
// per owner and free-block maps with a small cache of free numbers in
// block 0.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "nxsrBufferManagerHeader.h"

namespace nx {

// Offsets in block 0.
inline constexpr uint32_t nxhoSizeCode = 16;
inline constexpr uint32_t nxhoEncryptionHeaderSize = 17;
inline constexpr uint32_t nxhoUsableBlockSize = 20;
inline constexpr uint32_t nxhoFreeChainHead = 24;
inline constexpr uint32_t nxhoFreeCount = 28;
inline constexpr uint32_t nxhoNextNewBlock = 32;
inline constexpr uint32_t nxhoFileVersion = 36;
inline constexpr uint32_t nxhoEncryptionEngineName = 40;
inline constexpr uint32_t nxhoStreamEngineName = 72;
inline constexpr uint32_t nxhoFreeCache = 104;
inline constexpr uint32_t nxhoSectionAreaEnd = 256;
inline constexpr uint32_t nxhoDirectory = 258;

inline constexpr uint32_t nxMaxCachedFreeBlocks = 20;
inline constexpr uint32_t nxSubHeaderSectionSize = 253;
inline constexpr uint32_t nxSubHeaderSectionPairs = 31;

// The start of the named section in a version-2 header image of the file
// (block 0 or a sub-header), added when create is set; the caller checks
// that the image is writable. A damaged directory is 9992; an existing
// name without allowExisting 10009, a missing one 8712, a wrong size 8961,
// no room 9473 (the image unchanged).
uint32_t nxFindOrAddSection2x(const TnxBaseFile& file, uint8_t* image, std::string_view name,
                              uint32_t size, bool allowExisting, bool create);

class TnxCommonFileHeaderAccess : public TnxBaseFileHeaderAccess {
public:
  using TnxBaseFileHeaderAccess::TnxBaseFileHeaderAccess;
  // Of the file's own header.
  uint32_t GetNextBlockNumber() override;

protected:
  // 8961 unless number is a block in use other than block 0.
  void CheckUsedNumber(int64_t number) const;
  // Zero-fills a block handed out, keeping the transaction number, and
  // stamps its number.
  void ClearNewBlock(uint8_t* image, uint32_t number) const;
  // A file without an operating-system file grows in memory: each block
  // added at its end counts against the running statement's budget.
  void ChargeNewBlock() const;
};

class Tnx1xFileHeaderAccess : public TnxCommonFileHeaderAccess {
public:
  using TnxCommonFileHeaderAccess::TnxCommonFileHeaderAccess;
  uint8_t* AllocateBlock(TnxBaseTransaction* transaction, uint32_t ownerID,
                         TnxReleaseRecord& release, TnxBlockSpan written = {}) override;
  void FreeBlock(TnxBaseTransaction* transaction, uint8_t* image) override;
  uint32_t FindOrAddSection(std::string_view name, uint32_t size, bool allowExisting,
                            bool create) override;
  void ChangeEncryptionKey(const std::string& newKey) override;

protected:
  std::unique_ptr<TnxBaseFileHeaderAccess> CreateSibling(bool fileHeader) override;
};

class Tnx2xFileHeaderAccess : public TnxCommonFileHeaderAccess {
public:
  using TnxCommonFileHeaderAccess::TnxCommonFileHeaderAccess;
  uint8_t* AllocateBlock(TnxBaseTransaction* transaction, uint32_t ownerID,
                         TnxReleaseRecord& release, TnxBlockSpan written = {}) override;
  void FreeBlock(TnxBaseTransaction* transaction, uint8_t* image) override;
  uint32_t FindOrAddSection(std::string_view name, uint32_t size, bool allowExisting,
                            bool create) override;
  void ChangeEncryptionKey(const std::string& newKey) override;
  // A sub-header must carry the header signature (8961).
  void AcquireHeader(TnxBaseTransaction* transaction) override;

  // On the file's own header: the sub-header block of the owner; with
  // create a missing one is made (created answers whether it was).
  uint32_t LookupSubHeader(TnxBaseTransaction* transaction, uint32_t ownerID, bool create,
                           bool& created);

protected:
  std::unique_ptr<TnxBaseFileHeaderAccess> CreateSibling(bool fileHeader) override;
  uint32_t FindOwnerHeader(TnxBaseTransaction* transaction) override;

private:
  void InsertSubHeader(TnxBaseTransaction* transaction, int32_t ownerID, int32_t blockNumber,
                       uint8_t* section);
  // Fetches and checks a free-block map block.
  uint8_t* GetMapBlock(TnxBaseTransaction* transaction, uint32_t number, TnxBlockGuard& guard);
  // Fetches and checks a sub-header overflow block.
  uint8_t* GetOverflowBlock(TnxBaseTransaction* transaction, uint32_t number, bool forWrite,
                            TnxBlockGuard& guard);
};

// Loading and making the fields both versions share.
class TnxCommonFileHeaderAccessFactory : public TnxBaseFileHeaderAccessFactory {
public:
  using TnxBaseFileHeaderAccessFactory::TnxBaseFileHeaderAccessFactory;

protected:
  // Checks and loads the common fields; answers the block size.
  uint32_t LoadCommon(const uint8_t* image, int32_t perBlockOverhead);
  void InitCommon(uint8_t* image, const char* signature, int32_t perBlockOverhead);
  template <class TAccess>
  std::unique_ptr<TnxBaseFileHeaderAccess> MakeAccess(TnxBaseTransaction* transaction,
                                                      bool writable, TnxBlockAccess& blockAccess) {
    auto access = std::make_unique<TAccess>(blockAccess, false);
    access->Create(transaction, writable);
    return access;
  }
};

class Tnx1xFileHeaderAccessFactory : public TnxCommonFileHeaderAccessFactory {
  NX_HEADER_ACCESS_FACTORY_CLASS(Tnx1xFileHeaderAccessFactory, "Tnx1xFileHeaderAccessFactory")
  using TnxCommonFileHeaderAccessFactory::TnxCommonFileHeaderAccessFactory;

  void LoadFromHeader(const uint8_t* image) override;
  // 12289: files are created with the version-2 header only.
  void InitNewHeader(uint8_t* image, const char* signature) override;
  static void AdjustDictionary(TnxDataDictionary& dictionary, bool creating);
  std::unique_ptr<TnxBaseFileHeaderAccess> CreateHeaderAccess(TnxBaseTransaction* transaction,
                                                              bool writable,
                                                              TnxBlockAccess& blockAccess) override;
};

class Tnx2xFileHeaderAccessFactory : public TnxCommonFileHeaderAccessFactory {
  NX_HEADER_ACCESS_FACTORY_CLASS(Tnx2xFileHeaderAccessFactory, "Tnx2xFileHeaderAccessFactory")
  explicit Tnx2xFileHeaderAccessFactory(TnxBaseFile& file) : TnxCommonFileHeaderAccessFactory(file) {
    FOwnerAtBlockEnd = true;
  }

  void LoadFromHeader(const uint8_t* image) override;
  void InitNewHeader(uint8_t* image, const char* signature) override;
  std::unique_ptr<TnxBaseFileHeaderAccess> CreateHeaderAccess(TnxBaseTransaction* transaction,
                                                              bool writable,
                                                              TnxBlockAccess& blockAccess) override;
  void VerifyBlock(const uint8_t* image, uint32_t number, uint32_t expectedOwner) override;
  void VerifyLoadedBlock(const uint8_t* image, uint32_t number) override;
  uint32_t GetBlockOwnerID(const uint8_t* image) override;
  std::span<uint8_t> EncryptionHeaderArea(uint8_t* headerImage) override;
  static int32_t PerBlockOverhead() { return 4; }
};

// The storage start-up registers both versions; shutdown removes them.
void nxRegisterHeaderAccesses();
void nxUnregisterHeaderAccesses() noexcept;

}  // namespace nx
