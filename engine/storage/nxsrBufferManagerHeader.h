// The abstract header formats of table files: the factory that serves one
// header version (chosen by the 4-byte signature of block 0 from a
// registry) and checks every block read or written, and the header access
// through which the storage engines allocate blocks and find sections.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Classes.h"
#include "nxllClasses.h"
#include "nxsrBufferManagerFile.h"

namespace nx {

NX_DECLARE_ENGINE_EXCEPTION(EnxFileHeaderAccessException, EnxServerException)

// Owner numbers of the file's own structures.
inline constexpr uint32_t nxFreeBlockMapOwner = 0x7FFFFFFF;
inline constexpr uint32_t nxHeaderOverflowOwner = 0x7FFFFFFE;
// The version this engine stamps on the files it creates; newer ones are
// refused.
inline constexpr int32_t nxEngineFileVersion = 20706;

class TnxBaseFileHeaderAccessFactory;

// Class object of a factory class: its constructor and class operations.
class TnxFileHeaderAccessFactoryClass : public TnxClass {
public:
  virtual std::unique_ptr<TnxBaseFileHeaderAccessFactory> Create(TnxBaseFile& file) const = 0;
  virtual int32_t PerBlockOverhead() const = 0;

  template <class T>
  class Of final : public TnxClassImpl<T, TnxFileHeaderAccessFactoryClass> {
  public:
    std::unique_ptr<TnxBaseFileHeaderAccessFactory> Create(TnxBaseFile& file) const override {
      return std::make_unique<T>(file);
    }
    int32_t PerBlockOverhead() const override { return T::PerBlockOverhead(); }
  };
};

class TnxBaseFileHeaderAccessFactory : public TnxObject {
public:
  using TClass = TnxFileHeaderAccessFactoryClass;

  explicit TnxBaseFileHeaderAccessFactory(TnxBaseFile& file) : FFile(file) {}

  // Loads the file's fields (block size code, usable block size, used
  // block count, engine names, version) from an existing header.
  virtual void LoadFromHeader(const uint8_t* image) = 0;
  // Writes a new header into the zeroed image of block 0.
  virtual void InitNewHeader(uint8_t* image, const char* signature) = 0;

  // Offset 4 must hold number (or 0 when no owner is expected); with an
  // expected owner the version may check the block's owner too. 8962.
  virtual void VerifyBlock(const uint8_t* image, uint32_t number, uint32_t expectedOwner);
  // Run before every block write, so a damaged image never reaches the
  // disk. 8962.
  virtual void VerifyLoadedBlock(const uint8_t* image, uint32_t number);
  virtual uint32_t GetBlockOwnerID(const uint8_t* image);
  virtual uint32_t GetNextBlockNumber(const uint8_t* headerImage);
  virtual uint8_t* EncryptionHeaderArea(uint8_t* headerImage);
  static int32_t PerBlockOverhead() { return 0; }

  // Registry by signature (filled at start-up, then only read).
  static void RegisterFactory(const TnxFileHeaderAccessFactoryClass& cls, std::string_view signature);
  static void UnregisterFactory(const TnxFileHeaderAccessFactoryClass& cls) noexcept;
  // The factory of the signature (or, without one, of the image's first 4
  // bytes) for the file; 9992 for an unknown signature, 15414 without any
  // factory.
  static std::unique_ptr<TnxBaseFileHeaderAccessFactory> CreateForFile(const char* signature,
                                                                       const uint8_t* image,
                                                                       TnxBaseFile& file);
  static int32_t GetPerBlockOverheadForSignature(std::string_view signature);

protected:
  TnxBaseFile& FFile;
};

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
