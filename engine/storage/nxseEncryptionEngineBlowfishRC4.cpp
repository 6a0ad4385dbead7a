/*
 * Encrypts and decrypts file blocks and keeps the key that does so wrapped in the file's header
 * area. A concrete engine's constructor runs Initialize, which draws a fresh data key and wraps
 * it, or unwraps the stored one with a listed key or the side's default. The result becomes
 * FBlockKey, which keys the ciphers that EncryptBlock and DecryptBlock lease from a pool.
 * ChangeKey wraps the same data key anew, so blocks stay readable, and queues the new pass phrase
 * until HeaderAreaCommitted sees that area written. FKeyLock guards the used key and that queue;
 * the default pass phrases are process-wide under a lock of their own.
 */
#include "nxseEncryptionEngineBlowfishRC4.h"

#include <cstring>
#include <new>

#include "nxllBdeStrings.h"
#include "nxsrBufferManagerHeader.h"

namespace nx {

namespace {

// Filled by two 8-byte random draws in Initialize, so another size needs other draws there.
constexpr size_t kDataKeySize = 16;
constexpr size_t kSaltSize = 16;
// Offsets in the header area.
constexpr size_t kAreaIV = 16;
constexpr size_t kAreaKey = 24;
// The salt starts at 0, so the area runs salt 0-15, IV 16-23, wrapped key 24-39, check value
// 40-47: exactly the 48 bytes Initialize insists on.
constexpr size_t kAreaCheck = 40;


// Slot 0 is the user side, slot 1 the server side.
struct TDefaultKeys {
  std::mutex Lock;
  TnxSecretBytes Keys[2];
};

// The local static is built on first use, so a default can be set even while other statics are
// being initialized.
TDefaultKeys& DefaultKeys() {
  static TDefaultKeys keys;
  return keys;
}

[[noreturn]] void RaiseInvalidPassword() {
  throw EnxBlowfishRC4EncryptionEngineException::CreateByCode(DBIERR_INVALIDPASSWORD);
}

// The keys of a list that count: an empty entry is no key, else it would
// make a table that any password opens while it reports one in use.
std::vector<std::string_view> KeysOf(const TStringList* keys) {
  // Holds views, not copies: the list must stay unchanged while the result is in use.
  std::vector<std::string_view> result;
  if (keys)
    for (int32_t i = 0; i < keys->Count(); ++i)
      if (!keys->Strings(i).empty()) result.push_back(keys->Strings(i));
  return result;
}

// salt + pass phrase, the key of a wrapping run.
TnxSecretBytes SaltedKey(const uint8_t* salt, std::string_view passPhrase) {
  TnxSecretBytes key;
  key.Resize(kSaltSize + passPhrase.size());
  std::memcpy(key.Data(), salt, kSaltSize);
  // An empty view may carry a null pointer, which memcpy must not get even for zero bytes.
  if (!passPhrase.empty()) std::memcpy(key.Data() + kSaltSize, passPhrase.data(), passPhrase.size());
  return key;
}

// At least 32 bytes, so the payload is never below 16 and the subtraction in the callers cannot
// wrap. A block of 4096 leaves a payload of 4080, again a multiple of 8.
void CheckBlockSize(uint32_t blockSize) {
  if (blockSize < 2 * nxBlowfishRC4BlockOverhead || blockSize % 8 != 0)
    throw EnxBlowfishRC4EncryptionEngineException::CreateByCode(DBIERR_FILECORRUPT);
}

}  // namespace

// ---------------------------------------------------------------------------
// Pooled ciphers

TnxOwnedBlowFishRC4::TnxOwnedBlowFishRC4(TnxBlowfishRC4EncryptionEngine& owner)
    : TnxBlowFishRC4(owner.FBlockKey.View()), FOwner(owner) {}

// Push may have to allocate, and this runs from a destructor, so the failure ends here by giving
// the cipher up. Nothing may touch the object after this call.
void TnxOwnedBlowFishRC4::ReturnToPool() noexcept {
  try {
    FOwner.FCiphers.Push(this);
  } catch (const std::bad_alloc&) {
    delete this;
  }
}

// A cipher of the pool for one call, back on every path.
class TnxBlowfishRC4EncryptionEngine::TLease {
public:
  explicit TLease(TnxBlowfishRC4EncryptionEngine& engine)
      : FCipher(static_cast<TnxOwnedBlowFishRC4*>(engine.FCiphers.Pop())) {
    // An empty pool means that the ciphers made so far are all in use. The count goes up after the
    // construction, so a throwing one is not counted.
    if (!FCipher) {
      FCipher = new TnxOwnedBlowFishRC4(engine);
      engine.FCipherCount.fetch_add(1);
    }
  }
  ~TLease() { FCipher->ReturnToPool(); }
  // A copy would hand the same cipher back twice, and two calls could then share it.
  TLease(const TLease&) = delete;
  TLease& operator=(const TLease&) = delete;
  TnxBlowFishRC4* operator->() const noexcept { return FCipher; }

private:
  TnxOwnedBlowFishRC4* FCipher;
};

// ---------------------------------------------------------------------------
// Engine

TnxBlowfishRC4EncryptionEngine::TnxBlowfishRC4EncryptionEngine(const std::string& name,
                                                               const TStringList* keys,
                                                               std::span<uint8_t> headerArea,
                                                               bool newFile, uint8_t side)
    : TnxBaseEncryptionEngine(name, keys, headerArea, newFile, side) {}

// Frees what lies in the pool; a cipher still leased would be missed and keep a dangling owner, so
// no block call may be running.
TnxBlowfishRC4EncryptionEngine::~TnxBlowfishRC4EncryptionEngine() {
  while (void* cipher = FCiphers.Pop()) delete static_cast<TnxOwnedBlowFishRC4*>(cipher);
}

void TnxBlowfishRC4EncryptionEngine::Initialize(const TStringList* keys,
                                                std::span<uint8_t> headerArea, bool newFile) {
  const std::vector<std::string_view> list = KeysOf(keys);
  if (headerArea.empty()) {
    // A version-1 file: keyed with the default pass phrase itself. It has
    // nowhere to keep a pass phrase, so creating one with a key is refused
    // rather than the key ignored.
    if (newFile && !list.empty())
      throw EnxBlowfishRC4EncryptionEngineException::CreateByCode(DBIERR_NOTSUPPORTED);
    // The pass phrase itself is the block key here, and FUsedKey stays empty.
    GetDefaultKey(FBlockKey);
    if (FBlockKey.Empty()) RaiseInvalidPassword();
    return;
  }
  // Only an area of exactly its own size: a damaged block 0 must not steer
  // the engine outside it.
  if (headerArea.size() != nxBlowfishRC4HeaderOverhead)
    throw EnxBlowfishRC4EncryptionEngineException::CreateByCode(DBIERR_HEADERCORRUPT);
  if (newFile) {
    if (list.size() > 1)
      throw EnxBlowfishRC4EncryptionEngineException::CreateByCodeMsg(
          DBIERR_INVALIDPARAM, "More then one key specified when creating new table");
    TnxSecretBytes passPhrase;
    if (list.size() == 1)
      passPhrase.Assign(list[0]);
    else
      GetDefaultKey(passPhrase);
    if (passPhrase.Empty()) RaiseInvalidPassword();
    FDataKey.Resize(kDataKeySize);
    nxRandomBytes8(FDataKey.Data());
    nxRandomBytes8(FDataKey.Data() + 8);
    WrapDataKey(passPhrase.View(), headerArea);
    // Set for a caller's key alone. With the default it stays empty, which CheckKeyInList takes as
    // no key needed.
    if (list.size() == 1) FUsedKey = std::move(passPhrase);
  } else {
    bool opened = false;
    // The first key that fits wins; a failed attempt leaves FDataKey as it was, so the next one
    // starts clean.
    for (std::string_view key : list)
      if (UnwrapDataKey(key, headerArea)) {
        FUsedKey.Assign(key);
        opened = true;
        break;
      }
    if (!opened) {
      TnxSecretBytes defaultKey;
      GetDefaultKey(defaultKey);
      if (defaultKey.Empty() || !UnwrapDataKey(defaultKey.View(), headerArea))
        RaiseInvalidPassword();
    }
  }
  // Ciphers copy nothing later: they are keyed from FBlockKey when made, so it must be set before
  // the first lease. FDataKey stays for ChangeKey to wrap again.
  FBlockKey = FDataKey;
}

void TnxBlowfishRC4EncryptionEngine::WrapDataKey(std::string_view passPhrase,
                                                 std::span<uint8_t> area) {
  // Built aside and copied over in one step, so an exception on the way leaves the old wrapping
  // intact.
  TnxSecretBox<uint8_t[nxBlowfishRC4HeaderOverhead]> wrapped;
  uint8_t* w = *wrapped;
  nxRandomBytes8(w);
  nxRandomBytes8(w + 8);
  TnxBlowFishRC4 cipher(SaltedKey(w, passPhrase).View());
  uint32_t iv0, iv1;
  cipher.StartRandom(iv0, iv1);
  nxPutU32(w + kAreaIV, iv0);
  nxPutU32(w + kAreaIV + 4, iv1);
  std::memcpy(w + kAreaKey, FDataKey.Data(), kDataKeySize);
  cipher.EncryptBuffer(w + kAreaKey, kDataKeySize);
  // Finish comes after the encryption, as its check value closes the run that StartRandom began.
  cipher.Finish(w + kAreaCheck);
  std::memcpy(area.data(), w, nxBlowfishRC4HeaderOverhead);
}

bool TnxBlowfishRC4EncryptionEngine::UnwrapDataKey(std::string_view passPhrase,
                                                   std::span<const uint8_t> area) {
  TnxBlowFishRC4 cipher(SaltedKey(area.data(), passPhrase).View());
  cipher.StartWithIV(nxGetU32(area.data() + kAreaIV), nxGetU32(area.data() + kAreaIV + 4));
  TnxSecretBytes key;
  // Works on a copy: the area must stay wrapped for the next key to be tried.
  key.Assign(area.data() + kAreaKey, kDataKeySize);
  cipher.DecryptBuffer(key.Data(), kDataKeySize);
  uint8_t check[8];
  cipher.Finish(check);
  if (std::memcmp(check, area.data() + kAreaCheck, 8) != 0) return false;
  FDataKey = std::move(key);
  return true;
}

// The last 16 bytes of the source are not carried over; their place takes the trailer. For 4096
// bytes the payload ends at 4080, the IV lies at 4080 and the check value at 4088.
void TnxBlowfishRC4EncryptionEngine::EncryptBlock(const uint8_t* source, uint8_t* dest,
                                                  uint32_t offset, uint32_t blockSize) {
  (void)offset;
  CheckBlockSize(blockSize);
  const uint32_t payload = blockSize - nxBlowfishRC4BlockOverhead;
  std::memcpy(dest, source, payload);
  TLease cipher(*this);
  uint32_t iv0, iv1;
  cipher->StartRandom(iv0, iv1);
  nxPutU32(dest + payload, iv0);
  nxPutU32(dest + payload + 4, iv1);
  cipher->EncryptBuffer(dest, payload);
  cipher->Finish(dest + payload + 8);
}

void TnxBlowfishRC4EncryptionEngine::DecryptBlock(uint8_t* buffer, uint32_t blockSize,
                                                  uint32_t offset) {
  (void)offset;
  CheckBlockSize(blockSize);
  const uint32_t payload = blockSize - nxBlowfishRC4BlockOverhead;
  uint8_t check[8];
  {
    // The inner scope returns the cipher before the comparison below can throw.
    TLease cipher(*this);
    cipher->StartWithIV(nxGetU32(buffer + payload), nxGetU32(buffer + payload + 4));
    cipher->DecryptBuffer(buffer, payload);
    cipher->Finish(check);
  }
  // The buffer is already overwritten by now, so after this exception its content must be
  // discarded.
  if (std::memcmp(check, buffer + payload + 8, 8) != 0)
    throw EnxBlowfishRC4EncryptionEngineException::CreateByCode(DBIERR_FILECORRUPT);
}

int32_t TnxBlowfishRC4EncryptionEngine::CheckKeyInList(const TStringList* keys) {
  std::lock_guard lock(FKeyLock);
  if (FUsedKey.Empty()) return 0;
  if (keys)
    for (int32_t i = 0; i < keys->Count(); ++i)
      if (FUsedKey == keys->Strings(i)) return 0;
  return DBIERR_INVALIDPASSWORD;
}

std::string TnxBlowfishRC4EncryptionEngine::GetUsedKey() {
  std::lock_guard lock(FKeyLock);
  return std::string(FUsedKey.View());
}

void TnxBlowfishRC4EncryptionEngine::ChangeKey(std::span<uint8_t> headerArea,
                                               const std::string& newKey) {
  // Without an area the base class answers first; should it return, the size check below still
  // throws, as 0 is not 48.
  if (headerArea.empty()) TnxBaseEncryptionEngine::ChangeKey(headerArea, newKey);
  if (headerArea.size() != nxBlowfishRC4HeaderOverhead)
    throw EnxBlowfishRC4EncryptionEngineException::CreateByCode(DBIERR_HEADERCORRUPT);
  TnxSecretBytes passPhrase(newKey);
  if (passPhrase.Empty()) {
    GetDefaultKey(passPhrase);
    if (passPhrase.Empty()) RaiseInvalidPassword();
  }
  TPendingKey pending;
  // Takes newKey, not passPhrase: after a change to the default the used key must become empty.
  pending.UsedKey.Assign(newKey);
  {
    // Room first: nothing may fail once the area holds the new wrapping.
    std::lock_guard lock(FKeyLock);
    FPending.reserve(FPending.size() + 1);
  }
  WrapDataKey(passPhrase.View(), headerArea);
  // The copy of the area is how the commit recognizes this change; its random salt tells it from
  // other wrappings.
  std::memcpy(pending.Area, headerArea.data(), nxBlowfishRC4HeaderOverhead);
  std::lock_guard lock(FKeyLock);
  FPending.push_back(std::move(pending));
}

// Searches from the newest change back. Swap hands the old key to the entry, which the clear then
// destroys. An area of another size matches nothing, yet still empties the queue.
void TnxBlowfishRC4EncryptionEngine::HeaderAreaCommitted(
    std::span<const uint8_t> headerArea) noexcept {
  std::lock_guard lock(FKeyLock);
  if (FPending.empty()) return;
  if (headerArea.size() == nxBlowfishRC4HeaderOverhead)
    for (auto it = FPending.rbegin(); it != FPending.rend(); ++it)
      if (std::memcmp(it->Area, headerArea.data(), nxBlowfishRC4HeaderOverhead) == 0) {
        FUsedKey.Swap(it->UsedKey);
        break;
      }
  // Only one transaction at a time writes block 0: changes this commit
  // did not carry were rolled back.
  FPending.clear();
}

// A nonzero side counts as 1. Engines already open keep their data key; the new default matters
// for later opens and key changes.
void TnxBlowfishRC4EncryptionEngine::SetDefaultKey(uint8_t side, std::string_view passPhrase) {
  TDefaultKeys& keys = DefaultKeys();
  std::lock_guard lock(keys.Lock);
  keys.Keys[side ? 1 : 0].Assign(passPhrase);
}

void TnxBlowfishRC4EncryptionEngine::GetDefaultKeyOfSide(uint8_t side, TnxSecretBytes& key) {
  TDefaultKeys& keys = DefaultKeys();
  std::lock_guard lock(keys.Lock);
  key = keys.Keys[side ? 1 : 0];
}

TnxUserBlowfishRC4EncryptionEngine::TnxUserBlowfishRC4EncryptionEngine(
    const std::string& name, const TStringList* keys, std::span<uint8_t> headerArea,
    bool newFile, uint8_t side)
    : TnxBlowfishRC4EncryptionEngine(name, keys, headerArea, newFile, side) {
  Initialize(keys, headerArea, newFile);
}

void TnxUserBlowfishRC4EncryptionEngine::GetDefaultKey(TnxSecretBytes& key) const {
  GetDefaultKeyOfSide(nxEncryptionUserSide, key);
}

TnxServerBlowfishRC4EncryptionEngine::TnxServerBlowfishRC4EncryptionEngine(
    const std::string& name, const TStringList* keys, std::span<uint8_t> headerArea,
    bool newFile, uint8_t side)
    : TnxBlowfishRC4EncryptionEngine(name, keys, headerArea, newFile, side) {
  Initialize(keys, headerArea, newFile);
}

void TnxServerBlowfishRC4EncryptionEngine::GetDefaultKey(TnxSecretBytes& key) const {
  GetDefaultKeyOfSide(nxEncryptionServerSide, key);
}

// One name, registered once per side, so the side decides which default pass phrase applies.
void nxRegisterEncryptionEngines() {
  nxRegisterEncryptionEngine<TnxUserBlowfishRC4EncryptionEngine>(nxDefaultEncryptionEngineName,
                                                                 nxEncryptionUserSide);
  nxRegisterEncryptionEngine<TnxServerBlowfishRC4EncryptionEngine>(
      nxDefaultEncryptionEngineName, nxEncryptionServerSide);
}

void nxUnregisterEncryptionEngines() noexcept {
  TnxBaseEncryptionEngine::UnregisterEngine(nxClassOf<TnxServerBlowfishRC4EncryptionEngine>());
  TnxBaseEncryptionEngine::UnregisterEngine(nxClassOf<TnxUserBlowfishRC4EncryptionEngine>());
}

}  // namespace nx
