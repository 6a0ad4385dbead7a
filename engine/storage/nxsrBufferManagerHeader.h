// The abstract header formats of table files: the factory that serves one
// header version (chosen by the 4-byte signature of block 0 from a
// registry) and checks every block read or written, and the header access
// through which the storage engines allocate blocks and find sections.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "Classes.h"
#include "nxllClasses.h"
#include "nxsrBufferManager.h"
#include "nxsrBufferManagerFile.h"

namespace nx {

static_assert(std::endian::native == std::endian::little, "block formats are little-endian");

// Fields of block images, unaligned.
inline uint16_t nxGetU16(const uint8_t* p) noexcept {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint32_t nxGetU32(const uint8_t* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t nxGetU64(const uint8_t* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void nxPutU16(uint8_t* p, uint16_t v) noexcept { std::memcpy(p, &v, 2); }
inline void nxPutU32(uint8_t* p, uint32_t v) noexcept { std::memcpy(p, &v, 4); }
inline void nxPutU64(uint8_t* p, uint64_t v) noexcept { std::memcpy(p, &v, 8); }

NX_DECLARE_ENGINE_EXCEPTION(EnxFileHeaderAccessException, EnxServerException)

// Owner numbers of the file's own structures.
inline constexpr uint32_t nxFreeBlockMapOwner = 0x7FFFFFFF;
inline constexpr uint32_t nxHeaderOverflowOwner = 0x7FFFFFFE;
// The version this engine stamps on the files it creates; newer ones are
// refused.
inline constexpr int32_t nxEngineFileVersion = 20706;

class TnxBaseFileHeaderAccessFactory;
class TnxBaseTransaction;
class TnxDataDictionary;

// Access to one header block (block 0, or an owner's sub-header) for the
// time of one operation: holds the block pinned (writable in the
// transaction when asked) until it is destroyed. Made by the file's
// factory (CreateHeaderAccess), then Create.
class TnxBaseFileHeaderAccess : public TnxObject {
public:
  // fileHeader: the file's own header even when the block access belongs
  // to an owner.
  TnxBaseFileHeaderAccess(TnxBlockAccess& blockAccess, bool fileHeader);
  ~TnxBaseFileHeaderAccess() override;

  virtual uint32_t GetNextBlockNumber() = 0;
  // For an owner access first the file's own header (same class), then
  // AcquireHeader.
  virtual void Create(TnxBaseTransaction* transaction, bool writable);
  // Fetches the header block (for writing when writable).
  virtual void AcquireHeader(TnxBaseTransaction* transaction);
  // A block to use, zero-filled but for its number and owner; pinned in
  // release. Written: bytes the caller copies in at once, which a block new
  // to the file may hand out as they are (see TnxBlockSpan).
  virtual uint8_t* AllocateBlock(TnxBaseTransaction* transaction, uint32_t ownerID,
                                 TnxReleaseRecord& release, TnxBlockSpan written = {}) = 0;
  // image: the block, fetched for writing by the caller.
  virtual void FreeBlock(TnxBaseTransaction* transaction, uint8_t* image) = 0;
  // Offset of the section in HeaderImage().
  virtual uint32_t FindOrAddSection(std::string_view name, uint32_t size, bool allowExisting,
                                    bool create) = 0;
  virtual void ChangeEncryptionKey(const std::string& newKey) = 0;
  // A read-only access fetches its block again, for writing.
  void MakeWritable(TnxBaseTransaction* transaction);

  uint8_t* HeaderImage() const noexcept { return FHeaderImage; }
  uint32_t HeaderBlockNumber() const noexcept { return FHeaderBlockNumber; }
  bool IsWritable() const noexcept { return FWritable; }
  bool IsFileHeader() const noexcept { return FIsFileHeader; }

protected:
  // A new access of the same class on the same block access.
  virtual std::unique_ptr<TnxBaseFileHeaderAccess> CreateSibling(bool fileHeader) = 0;
  // The block number of the owner's sub-header (owner accesses).
  virtual uint32_t FindOwnerHeader(TnxBaseTransaction* transaction);
  // 9218 unless writable.
  void CheckWritable() const;

  TnxBaseFile& FFile;
  bool FWritable = false;
  TnxReleaseRecord FRelease;
  TnxBlockAccess& FBlockAccess;
  std::unique_ptr<TnxBaseFileHeaderAccess> FFileHeaderAccess;
  uint8_t* FHeaderImage = nullptr;
  uint32_t FHeaderBlockNumber = 0;
  const bool FIsFileHeader;
};

// Class object of a factory class: its constructor and class operations.
class TnxFileHeaderAccessFactoryClass : public TnxClass {
public:
  virtual std::unique_ptr<TnxBaseFileHeaderAccessFactory> Create(TnxBaseFile& file) const = 0;
  virtual int32_t PerBlockOverhead() const = 0;
  virtual void AdjustDictionary(TnxDataDictionary& dictionary, bool creating) const = 0;

  template <class T>
  class Of final : public TnxClassImpl<T, TnxFileHeaderAccessFactoryClass> {
  public:
    std::unique_ptr<TnxBaseFileHeaderAccessFactory> Create(TnxBaseFile& file) const override {
      return std::make_unique<T>(file);
    }
    int32_t PerBlockOverhead() const override { return T::PerBlockOverhead(); }
    void AdjustDictionary(TnxDataDictionary& dictionary, bool creating) const override {
      T::AdjustDictionary(dictionary, creating);
    }
  };
};

class TnxBaseFileHeaderAccessFactory : public TnxObject {
public:
  using TClass = TnxFileHeaderAccessFactoryClass;

  explicit TnxBaseFileHeaderAccessFactory(TnxBaseFile& file) : FFile(file) {}

  // Loads the file's fields (block size code, usable block size, used
  // block count, engine names, version) from an existing header: the
  // whole block 0, whose size its own byte 16 gives. Every field is
  // checked against the bytes first (9992).
  virtual void LoadFromHeader(const uint8_t* image) = 0;
  // Writes a new header for the file into the image of block 0.
  virtual void InitNewHeader(uint8_t* image, const char* signature) = 0;
  // An access to the header of the block access (its owner's sub-header,
  // or block 0), fetched; the base has none (12289).
  virtual std::unique_ptr<TnxBaseFileHeaderAccess> CreateHeaderAccess(
      TnxBaseTransaction* transaction, bool writable, TnxBlockAccess& blockAccess);

  // Offset 4 must hold number (or 0 when no owner is expected); with an
  // expected owner the version may check the block's owner too. 8962.
  virtual void VerifyBlock(const uint8_t* image, uint32_t number, uint32_t expectedOwner);
  // True when VerifyBlock would pass the block, seen without a call (every
  // cached fetch asks); false when VerifyBlock is to decide.
  bool PassesVerifyBlock(const uint8_t* image, uint32_t number,
                         uint32_t expectedOwner) const noexcept {
    if (!FOwnerAtBlockEnd || nxGetU32(image + 4) != number) return false;
    return expectedOwner == 0 || nxGetU32(image + FFile.UsableBlockSize) == expectedOwner;
  }
  // Run before every block write, so a damaged image never reaches the
  // disk. 8962.
  virtual void VerifyLoadedBlock(const uint8_t* image, uint32_t number);
  virtual uint32_t GetBlockOwnerID(const uint8_t* image);
  virtual uint32_t GetNextBlockNumber(const uint8_t* headerImage);
  // The encryption header area of a header image, empty when it has none;
  // never reaches outside the image (8961).
  virtual std::span<uint8_t> EncryptionHeaderArea(uint8_t* headerImage);
  static int32_t PerBlockOverhead() { return 0; }
  // A dictionary about to create (or open) files of this format; the base
  // has nothing to change.
  static void AdjustDictionary(TnxDataDictionary& dictionary, bool creating) {
    (void)dictionary, (void)creating;
  }

  // Registry by signature (filled at start-up, then only read).
  static void RegisterFactory(const TnxFileHeaderAccessFactoryClass& cls, std::string_view signature);
  static void UnregisterFactory(const TnxFileHeaderAccessFactoryClass& cls) noexcept;
  // The factory of the signature (or, without one, of the image's first 4
  // bytes) for the file; 9992 for an unknown signature, 15414 without any
  // factory.
  static std::unique_ptr<TnxBaseFileHeaderAccessFactory> CreateForFile(const char* signature,
                                                                       const uint8_t* image,
                                                                       TnxBaseFile& file);
  // The factory of the signature, having written a new header into image.
  static std::unique_ptr<TnxBaseFileHeaderAccessFactory> CreateForNewFile(const char* signature,
                                                                          uint8_t* image,
                                                                          TnxBaseFile& file);
  // 15414 without any factory, 15504 for an unknown signature.
  static int32_t GetPerBlockOverheadForSignature(std::string_view signature);
  static void AdjustDictionaryForSignature(TnxDataDictionary& dictionary, bool creating);

  TnxBaseFile& File() const noexcept { return FFile; }

protected:
  TnxBaseFile& FFile;
  // Set by a version whose VerifyBlock checks the number and the owner
  // word after the usable bytes and nothing else: PassesVerifyBlock
  // answers for it.
  bool FOwnerAtBlockEnd = false;
};

// 9992: ""%s" is not a RozizAZ formatted file, or its file header is
// corrupt".
[[noreturn]] void nxRaiseHeaderCorrupt(const TnxBaseFile& file);

template <class T>
void nxRegisterHeaderAccessFactory(std::string_view signature) {
  TnxBaseFileHeaderAccessFactory::RegisterFactory(nxClassOf<T>(), signature);
}

// Declares a factory class's persisted name; leaves the access at public.
#define NX_HEADER_ACCESS_FACTORY_CLASS(Self, PersistedName)          \
public:                                                              \
  using TnxSelf = Self;                                              \
  static constexpr std::string_view StaticClassName = PersistedName;

}  // namespace nx
