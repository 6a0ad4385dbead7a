/*
 * Keeps the encryption engine classes by name in two registries, one per side, and answers
 * creation and overhead requests from them. Each registry access takes one shared mutex, and
 * look-ups by name go through FindClass, which throws for an unknown name. The instance methods
 * are defaults for engines that have no key handling of their own.
 */
#include "nxsrEncryptionEngineBase.h"

#include <strings.h>

#include <algorithm>
#include <mutex>

#include "nxllBdeStrings.h"

namespace nx {

namespace {

struct TRegistries {
  std::mutex Mutex;
  TnxClassRegistry Sides[2];
};

// Built on first use, so a registration made during static initialization finds it ready.
TRegistries& Registries() {
  static TRegistries registries;
  return registries;
}

// Any non-zero side selects the second registry: side 2 gives Sides[1], just as side 1 does.
TnxClassRegistry& Side(TRegistries& r, uint8_t side) { return r.Sides[side ? 1 : 0]; }

// The lock ends on return, so callers use the class object outside it; that object must outlive
// the call even if it is unregistered meanwhile. The downcast holds because RegisterEngine accepts
// only engine classes.
const TnxEncryptionEngineClass& FindClass(std::string_view name, uint8_t side) {
  TRegistries& r = Registries();
  std::lock_guard lock(r.Mutex);
  if (const TnxClass* cls = Side(r, side).Find(name))
    return static_cast<const TnxEncryptionEngineClass&>(*cls);
  throw EnxBaseEncryptionEngineException::CreateByCodeFmt(
      nxeUnknownSubEngine, "Unknown encryption engine: \"%s\"", name);
}

}  // namespace

TnxBaseEncryptionEngine::TnxBaseEncryptionEngine(const std::string& name, const TStringList* keys,
                                                 std::span<uint8_t> headerArea, bool newFile,
                                                 uint8_t side) {
  // The base keeps nothing.
  (void)name, (void)keys, (void)headerArea, (void)newFile, (void)side;
}

// Without an override, every key list is accepted, null included.
int32_t TnxBaseEncryptionEngine::CheckKeyInList(const TStringList* keys) {
  (void)keys;
  return 0;
}

std::string TnxBaseEncryptionEngine::GetUsedKey() { return {}; }

void TnxBaseEncryptionEngine::ChangeKey(std::span<uint8_t> headerArea, const std::string& newKey) {
  (void)headerArea, (void)newKey;
  throw EnxBaseEncryptionEngineException::CreateByCode(DBIERR_NOTSUPPORTED);
}

void TnxBaseEncryptionEngine::RegisterEngine(const TnxEncryptionEngineClass& cls,
                                             std::string_view name, uint8_t side) {
  TRegistries& r = Registries();
  std::lock_guard lock(r.Mutex);
  Side(r, side).Register(name, cls);
}

void TnxBaseEncryptionEngine::UnregisterEngine(const TnxEncryptionEngineClass& cls) noexcept {
  TRegistries& r = Registries();
  std::lock_guard lock(r.Mutex);
  // The caller gives no side, so the class is removed from both.
  for (TnxClassRegistry& registry : r.Sides) registry.Unregister(cls);
}

void TnxBaseEncryptionEngine::GetEngineNames(TStringList& names, uint8_t side) {
  std::vector<std::string> list;
  {
    TRegistries& r = Registries();
    std::lock_guard lock(r.Mutex);
    // Copying under the lock lets the sort and the filling of the caller's list run without it.
    list = Side(r, side).Names();
  }
  // Case is ignored: "b" and "A" come out as "", "A", "b".
  std::sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  });
  names.Clear();
  names.Add("");
  for (const std::string& name : list) names.Add(name);
}

std::unique_ptr<TnxBaseEncryptionEngine> TnxBaseEncryptionEngine::CreateEngine(
    const std::string& name, const TStringList* keys, std::span<uint8_t> headerArea, bool newFile,
    uint8_t side) {
  return FindClass(name, side).Create(name, keys, headerArea, newFile, side);
}

int32_t TnxBaseEncryptionEngine::GetHeaderOverheadByName(std::string_view name, uint8_t side) {
  // An empty name returns before FindClass, which would otherwise throw for it unless it were
  // registered.
  return name.empty() ? 0 : FindClass(name, side).GetHeaderOverhead();
}

int32_t TnxBaseEncryptionEngine::GetBlockOverheadByName(std::string_view name, uint8_t side,
                                                        uint8_t blockSizeCode) {
  return name.empty() ? 0 : FindClass(name, side).GetBlockOverhead(blockSizeCode);
}

void TnxBaseEncryptionEngine::FreeRegistries() noexcept {
  TRegistries& r = Registries();
  std::lock_guard lock(r.Mutex);
  // Only the entries go; the registries themselves remain and can be filled again.
  for (TnxClassRegistry& registry : r.Sides) registry.Clear();
}

}  // namespace nx
