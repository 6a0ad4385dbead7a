/*
 * Supplies what key engines share, whatever their keys contain. An engine class is looked up in
 * one registry by a name derived from the descriptor's class, so nxRegisterKeyEngines has to run
 * before an engine is created. The constructor fixes the key length, which then sizes the pooled
 * buffers, and activates an optional record filter. Comparing records and turning keys into values
 * or text work here only through virtual methods such as BuildKey, CompareKeys and KeyToVariants,
 * which derived engines supply.
 */
#include "nxsdKeyEngineBase.h"

#include <cstring>

#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsdKeyEngineComp.h"
#include "nxsdKeyEngineRef.h"
#include "nxsdKeyEngineToken.h"

namespace nx {

// ---------------------------------------------------------------- pool

TnxKeyPool::~TnxKeyPool() {
  while (void* item = FFree.Pop()) delete[] static_cast<uint8_t*>(item);
}

// A reused buffer still holds the bytes of its last key; AllocKey runs InitKey over it before
// handing it out.
uint8_t* TnxKeyPool::Alloc() {
  if (void* item = FFree.Pop()) return static_cast<uint8_t*>(item);
  return new uint8_t[FItemSize];
}

void TnxKeyPool::Free(uint8_t* item) noexcept {
  if (!item) return;
  // Push may throw, and an exception leaving a noexcept function would end the program, so the
  // buffer is given up instead.
  try {
    FFree.Push(item);
  } catch (...) {
    delete[] item;  // no room to keep it
  }
}

// -------------------------------------------------------------- registry

TnxClassRegistry* TnxBaseKeyEngine::GetClassRegistry() noexcept {
  // Built on the first call, so registration works however static objects of other units are
  // ordered.
  static TnxClassRegistry registry;
  return &registry;
}

const TnxBaseKeyEngine::TClass& TnxBaseKeyEngine::FindEngineClass(
    const TnxBaseKeyDescriptor& descriptor) {
  return nxGetRegisteredClass<TnxBaseKeyEngine>(nxKeyEngineWord,
                                                nxEngineClassName(descriptor.ClassName()));
}

std::unique_ptr<TnxBaseKeyEngine> TnxBaseKeyEngine::CreateForDescriptor(
    TnxBaseKeyDescriptor& descriptor) {
  return FindEngineClass(descriptor).Create(descriptor);
}

void TnxBaseKeyEngine::PrepareDescriptorByClass(TnxBaseKeyDescriptor& descriptor) {
  FindEngineClass(descriptor).PrepareDescriptor(descriptor);
}

namespace {

// In registration order; shutdown walks it backwards.
const TnxClassRegistration kKeyEngineRegistrations[] = {
    nxClassRegistration<TnxRefKeyEngine>(),
    nxClassRegistration<TnxCompKeyEngine>(),
    nxClassRegistration<TnxNoNullCompKeyEngine>(),
    nxClassRegistration<TnxBitArrayTokenKeyEngine>(),
    nxClassRegistration<TnxMainIndexTokenKeyEngine>(),
};

}  // namespace

void nxRegisterKeyEngines() { nxRunClassRegistrations(kKeyEngineRegistrations); }

void nxUnregisterKeyEngines() noexcept { nxUndoClassRegistrations(kKeyEngineRegistrations); }

// ------------------------------------------------------------------ engine

namespace {

// Takes 64 bits so that the range is tested before narrowing: 65535 passes, while 65536 would
// otherwise wrap to 0. A negative length, such as the -1 CompKeyLength returns for a field without
// a usable size, is refused too.
uint16_t CheckedKeyLength(int64_t keyLength) {
  if (keyLength < 0 || keyLength > nxMaxKeyLength)
    throw EnxBaseKeyEngineException::CreateByCode(nxeMaxKeySize);
  return static_cast<uint16_t>(keyLength);
}

}  // namespace

// FKeyLength is declared before FPool, so it is checked and set by the time the pool takes its
// item size from it. Swapping the members would size the pool from an unset value.
TnxBaseKeyEngine::TnxBaseKeyEngine(TnxBaseKeyDescriptor& descriptor, int64_t keyLength)
    : FKeyDescriptor(descriptor), FKeyLength(CheckedKeyLength(keyLength)), FPool(FKeyLength) {
  if (const TnxBaseFilterDescriptor* filter = descriptor.Filter()) {
    TnxFieldsDescriptor* fields = nullptr;
    descriptor.FindRelated(fields);
    FKeyFilter = TnxBaseFilterEngine::CreateForDescriptor(*filter, fields);
    FKeyFilter->Activate(nullptr);
  }
}

TnxBaseKeyEngine::~TnxBaseKeyEngine() = default;

uint8_t* TnxBaseKeyEngine::AllocKey() {
  uint8_t* key = FPool.Alloc();
  // InitKey belongs to the derived engine and may throw; the buffer then goes back to the pool
  // instead of leaking.
  try {
    InitKey(key);
  } catch (...) {
    FPool.Free(key);
    throw;
  }
  return key;
}

void TnxBaseKeyEngine::FreeKey(uint8_t*& key) noexcept {
  FPool.Free(key);
  // Clearing the caller's variable makes a second call harmless; the same buffer pushed twice
  // would later be given to two takers.
  key = nullptr;
}

// Both buffers must hold the full key length and must not overlap.
void TnxBaseKeyEngine::CopyKey(const void* source, void* dest) const noexcept {
  std::memcpy(dest, source, FKeyLength);
}

bool TnxBaseKeyEngine::FilterAccepts(const void* record) const {
  return !FKeyFilter || FKeyFilter->Evaluate(record);
}

namespace {

// A key of the engine's pool, returned however the scope is left.
class TKeyHolder {
public:
  explicit TKeyHolder(TnxBaseKeyEngine& engine) : FEngine(engine), FKey(engine.AllocKey()) {}
  ~TKeyHolder() { FEngine.FreeKey(FKey); }
  TKeyHolder(const TKeyHolder&) = delete;
  TKeyHolder& operator=(const TKeyHolder&) = delete;
  uint8_t* Key() const noexcept { return FKey; }

private:
  TnxBaseKeyEngine& FEngine;
  uint8_t* FKey;
};

}  // namespace

int32_t TnxBaseKeyEngine::CompareRecordKeysPartial(const void* record1, const void* record2,
                                                   int32_t fieldCount, int32_t partialLength,
                                                   TnxRefNr refNr1, TnxRefNr refNr2) {
  // Both buffers belong to this call, so concurrent compares share no scratch. If taking the
  // second one throws, the first is still returned.
  TKeyHolder key1(*this), key2(*this);
  if (const TnxResult r = BuildKey(record1, key1.Key(), true, refNr1); r != 0)
    throw TException::CreateByCode(r);
  if (const TnxResult r = BuildKey(record2, key2.Key(), true, refNr2); r != 0)
    throw TException::CreateByCode(r);
  return CompareKeys(key1.Key(), key2.Key(), fieldCount, partialLength);
}

void TnxBaseKeyEngine::KeyToVariant(const void* key, int32_t fieldIndex, Variant& value) {
  std::vector<Variant> values;
  KeyToVariants(key, fieldIndex, values);
  // Index -1 on a key of several fields ends here, with the caller's value left untouched.
  if (values.size() != 1) RaiseNotSupported();
  value = std::move(values.front());
}

namespace {

std::string ValueText(const Variant& value) {
  if (value.IsNull()) return "NULL";
  if (value.IsEmpty()) return "EMPTY";
  if (!value.IsString()) return VarToStr(value);
  std::string quoted = "'";
  for (const char c : value.AsString()) {
    quoted += c;
    // An inner quote is doubled: O'Neil becomes 'O''Neil'.
    if (c == '\'') quoted += c;
  }
  return quoted + "'";
}

std::string ValueTextOrError(const Variant& value) {
  try {
    return ValueText(value);
  } catch (const std::exception& e) {
    return std::string("[Error: ") + e.what() + "]";
  }
}

}  // namespace

// Tries all fields in one call first, and goes field by field only if that throws. Failures end as
// text, never as an exception, so building an error message cannot raise another error.
std::string TnxBaseKeyEngine::KeyToText(const void* key) {
  try {
    std::vector<Variant> values;
    std::string text;
    try {
      KeyToVariants(key, -1, values);
      for (size_t i = 0; i < values.size(); ++i) {
        if (i) text += ", ";
        text += ValueTextOrError(values[i]);
      }
      return text;
    } catch (const std::exception&) {
      // A value that cannot be read: the others still show.
    }
    text.clear();
    const int32_t count = GetKeyFieldCount();
    for (int32_t i = 0; i < count; ++i) {
      std::string one;
      try {
        KeyToVariants(key, i, values);
        one = values.empty() ? "EMPTY" : ValueTextOrError(values.front());
      } catch (const std::exception& e) {
        one = std::string("[Error: ") + e.what() + "]";
      }
      // The separator is added for a failed field too, so positions still match the key's fields:
      // 5, an unreadable value and a null give "5, [Error: ...], NULL".
      text += (i ? ", " : "") + one;
    }
    return text;
  } catch (...) {
    return std::string();
  }
}

void TnxBaseKeyEngine::RaiseInvalidFieldIndex(int32_t) {
  throw TException::CreateByCode(DBIERR_INVALIDDESCNUM);
}

void TnxBaseKeyEngine::RaiseNotSupported() { throw TException::CreateByCode(DBIERR_NOTSUPPORTED); }

}  // namespace nx
