// The abstract block encryption engine and its two registries (user side
// and server side). A table file whose data dictionary names an engine owns
// one instance; every block but block 0 passes through it on its way to and
// from the disk.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "Classes.h"
#include "nxllClasses.h"
#include "nxllException.h"

namespace nx {

NX_DECLARE_ENGINE_EXCEPTION(EnxBaseEncryptionEngineException, EnxBaseException)

inline constexpr uint8_t nxEncryptionUserSide = 0;
inline constexpr uint8_t nxEncryptionServerSide = 1;

class TnxBaseEncryptionEngine;

// The class object of an engine class: its constructor and its class
// operations.
class TnxEncryptionEngineClass : public TnxClass {
public:
  // (name, key list, encryption header area of block 0 or empty, new
  // file, side)
  virtual std::unique_ptr<TnxBaseEncryptionEngine> Create(const std::string& name,
                                                          const TStringList* keys,
                                                          std::span<uint8_t> headerArea,
                                                          bool newFile, uint8_t side) const = 0;
  // Bytes reserved at the end of every encrypted block.
  virtual int32_t GetBlockOverhead(uint8_t blockSizeCode) const = 0;
  // Bytes a version-2 file header reserves for the engine's header area.
  virtual int32_t GetHeaderOverhead() const = 0;

  template <class T>
  class Of final : public TnxClassImpl<T, TnxEncryptionEngineClass> {
  public:
    std::unique_ptr<TnxBaseEncryptionEngine> Create(const std::string& name,
                                                    const TStringList* keys,
                                                    std::span<uint8_t> headerArea, bool newFile,
                                                    uint8_t side) const override {
      return std::make_unique<T>(name, keys, headerArea, newFile, side);
    }
    int32_t GetBlockOverhead(uint8_t blockSizeCode) const override {
      return T::GetBlockOverhead(blockSizeCode);
    }
    int32_t GetHeaderOverhead() const override { return T::GetHeaderOverhead(); }
  };
};

// Declares an engine class's persisted name; leaves the access at public.
#define NX_ENCRYPTION_ENGINE_CLASS(Self, PersistedName)              \
public:                                                              \
  using TnxSelf = Self;                                              \
  static constexpr std::string_view StaticClassName = PersistedName; \
  std::string ClassName() const override { return std::string(StaticClassName); }

class TnxBaseEncryptionEngine : public TnxObject {
public:
  using TClass = TnxEncryptionEngineClass;

  TnxBaseEncryptionEngine(const std::string& name, const TStringList* keys,
                          std::span<uint8_t> headerArea, bool newFile, uint8_t side);

  virtual std::string ClassName() const = 0;

  static int32_t GetBlockOverhead(uint8_t blockSizeCode) {
    (void)blockSizeCode;
    return 0;
  }
  static int32_t GetHeaderOverhead() { return 0; }

  // Encrypts source into dest (both blockSize bytes); the offset is the low
  // 32 bits of the block's file offset.
  virtual void EncryptBlock(const uint8_t* source, uint8_t* dest, uint32_t offset,
                            uint32_t blockSize) = 0;
  // Decrypts in place.
  virtual void DecryptBlock(uint8_t* buffer, uint32_t blockSize, uint32_t offset) = 0;
  // 0 when the key in use is in the list, else 10015.
  virtual int32_t CheckKeyInList(const TStringList* keys);
  // The pass phrase in use; empty for the default one.
  virtual std::string GetUsedKey();
  // 12289 unless the engine can change its key. The change counts once
  // block 0 holding the new area is committed.
  virtual void ChangeKey(std::span<uint8_t> headerArea, const std::string& newKey);
  // The area as block 0 now holds it committed (a top-level commit that
  // touched the file); a pending key change it carries takes effect.
  virtual void HeaderAreaCommitted(std::span<const uint8_t> headerArea) noexcept {
    (void)headerArea;
  }

  // Registries (class operations).
  static void RegisterEngine(const TnxEncryptionEngineClass& cls, std::string_view name,
                             uint8_t side);
  static void UnregisterEngine(const TnxEncryptionEngineClass& cls) noexcept;
  // An empty first entry (not encrypted), then the side's names sorted.
  static void GetEngineNames(TStringList& names, uint8_t side);
  static std::unique_ptr<TnxBaseEncryptionEngine> CreateEngine(const std::string& name,
                                                               const TStringList* keys,
                                                               std::span<uint8_t> headerArea,
                                                               bool newFile, uint8_t side);
  // Both 0 for an empty name (no engine).
  static int32_t GetHeaderOverheadByName(std::string_view name, uint8_t side);
  static int32_t GetBlockOverheadByName(std::string_view name, uint8_t side,
                                        uint8_t blockSizeCode);
  // Frees both registries (the storage shutdown, after every engine class
  // is unregistered).
  static void FreeRegistries() noexcept;
};

template <class T>
void nxRegisterEncryptionEngine(std::string_view name, uint8_t side) {
  TnxBaseEncryptionEngine::RegisterEngine(nxClassOf<T>(), name, side);
}

}  // namespace nx
