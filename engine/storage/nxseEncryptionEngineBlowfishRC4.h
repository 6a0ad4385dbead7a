// The block encryption engine "nx1xDefault": every block but block 0 is
// encrypted with the Blowfish/RC4 cipher (nxllBlowfishRC4.h, whose comment
// says plainly how weak it is) under a random 16-byte data key, with a
// random IV and a check value in its last 16 bytes. A version-2 file keeps
// the data key in block 0, wrapped with salt + pass phrase (48 bytes:
// salt, IV, wrapped key, check value).
//
// There is no built-in pass phrase: the default one is a per-side setting,
// empty unless the program sets it, and while it is empty a file can only
// be made or opened with a key of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "nxllBlowfishRC4.h"
#include "nxllSync.h"
#include "nxsrEncryptionEngineBase.h"

namespace nx {

NX_DECLARE_ENGINE_EXCEPTION(EnxBlowfishRC4EncryptionEngineException,
                            EnxBaseEncryptionEngineException)

inline constexpr std::string_view nxDefaultEncryptionEngineName = "nx1xDefault";
inline constexpr uint32_t nxBlowfishRC4BlockOverhead = 16;
inline constexpr uint32_t nxBlowfishRC4HeaderOverhead = 48;

class TnxBlowfishRC4EncryptionEngine;

// A pooled cipher keyed with its engine's block key.
class TnxOwnedBlowFishRC4 : public TnxBlowFishRC4 {
public:
  explicit TnxOwnedBlowFishRC4(TnxBlowfishRC4EncryptionEngine& owner);
  // Back onto the owner's pool; freed when the pool cannot take it.
  void ReturnToPool() noexcept;

private:
  TnxBlowfishRC4EncryptionEngine& FOwner;
};

class TnxBlowfishRC4EncryptionEngine : public TnxBaseEncryptionEngine {
public:
  ~TnxBlowfishRC4EncryptionEngine() override;

  static int32_t GetBlockOverhead(uint8_t blockSizeCode) {
    (void)blockSizeCode;
    return nxBlowfishRC4BlockOverhead;
  }
  static int32_t GetHeaderOverhead() { return nxBlowfishRC4HeaderOverhead; }

  void EncryptBlock(const uint8_t* source, uint8_t* dest, uint32_t offset,
                    uint32_t blockSize) override;
  void DecryptBlock(uint8_t* buffer, uint32_t blockSize, uint32_t offset) override;
  int32_t CheckKeyInList(const TStringList* keys) override;
  std::string GetUsedKey() override;
  void ChangeKey(std::span<uint8_t> headerArea, const std::string& newKey) override;
  void HeaderAreaCommitted(std::span<const uint8_t> headerArea) noexcept override;

  // The side's default pass phrase (empty: none); empty unless set.
  virtual void GetDefaultKey(TnxSecretBytes& key) const = 0;
  // Sets the default pass phrase of one side (0 user, 1 server); empty
  // clears it. Files made with one default open only with the same one.
  static void SetDefaultKey(uint8_t side, std::string_view passPhrase);

  // Number of ciphers made so far (the pool grows to the most calls at
  // once).
  int32_t CipherCount() const noexcept { return FCipherCount.load(); }

protected:
  TnxBlowfishRC4EncryptionEngine(const std::string& name, const TStringList* keys,
                                 std::span<uint8_t> headerArea, bool newFile, uint8_t side);
  // Second phase, from the final class's constructor: GetDefaultKey
  // dispatches only once the object is complete.
  void Initialize(const TStringList* keys, std::span<uint8_t> headerArea, bool newFile);
  static void GetDefaultKeyOfSide(uint8_t side, TnxSecretBytes& key);

private:
  friend class TnxOwnedBlowFishRC4;
  class TLease;

  // The area for the data key wrapped with the pass phrase; every random
  // value is drawn before the area is touched.
  void WrapDataKey(std::string_view passPhrase, std::span<uint8_t> area);
  // Whether the pass phrase unwraps the area; the data key when it does.
  bool UnwrapDataKey(std::string_view passPhrase, std::span<const uint8_t> area);

  TnxSecretBytes FDataKey;
  TnxSecretBytes FBlockKey;
  TnxThreadSafeStack FCiphers;
  std::atomic<int32_t> FCipherCount{0};
  // The used key and key changes waiting for their commit.
  struct TPendingKey {
    uint8_t Area[nxBlowfishRC4HeaderOverhead];
    TnxSecretBytes UsedKey;
  };
  std::mutex FKeyLock;
  TnxSecretBytes FUsedKey;
  std::vector<TPendingKey> FPending;
};

class TnxUserBlowfishRC4EncryptionEngine final : public TnxBlowfishRC4EncryptionEngine {
  NX_ENCRYPTION_ENGINE_CLASS(TnxUserBlowfishRC4EncryptionEngine,
                             "TnxUserBlowfishRC4EncryptionEngine")
  TnxUserBlowfishRC4EncryptionEngine(const std::string& name, const TStringList* keys,
                                     std::span<uint8_t> headerArea, bool newFile, uint8_t side);
  void GetDefaultKey(TnxSecretBytes& key) const override;
};

class TnxServerBlowfishRC4EncryptionEngine final : public TnxBlowfishRC4EncryptionEngine {
  NX_ENCRYPTION_ENGINE_CLASS(TnxServerBlowfishRC4EncryptionEngine,
                             "TnxServerBlowfishRC4EncryptionEngine")
  TnxServerBlowfishRC4EncryptionEngine(const std::string& name, const TStringList* keys,
                                       std::span<uint8_t> headerArea, bool newFile, uint8_t side);
  void GetDefaultKey(TnxSecretBytes& key) const override;
};

// "nx1xDefault" on both sides (the storage start-up step).
void nxRegisterEncryptionEngines();
void nxUnregisterEncryptionEngines() noexcept;

}  // namespace nx
