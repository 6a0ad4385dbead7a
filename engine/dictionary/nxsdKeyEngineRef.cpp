/*
 * Makes, compares and reads keys that are nothing but a record's reference number. BuildKey copies
 * the reference into the key, going through BuildFilteredKey when a key filter applies, and the
 * compare and read methods load it back with LoadRef. Record contents matter only to the filter,
 * and the engine also serves as the description of its single field.
 */
#include "nxsdKeyEngineRef.h"

#include <cstring>

#include "Classes.h"
#include "SysUtils.h"
#include "nxllUtils.h"

namespace nx {

namespace {

// Copied bytewise because a key inside a block need not be aligned for an int64_t.
int64_t LoadRef(const void* key) noexcept {
  int64_t v;
  std::memcpy(&v, key, sizeof v);
  return v;
}

}  // namespace

TnxRefKeyEngine::TnxRefKeyEngine(TnxBaseKeyDescriptor& descriptor)
    : TnxBaseKeyEngine(descriptor, sizeof(int64_t)) {}

void TnxRefKeyEngine::PrepareDescriptor(TnxBaseKeyDescriptor& descriptor) {
  if (!dynamic_cast<TnxRefKeyDescriptor*>(&descriptor))
    throw EConvertError("Invalid class typecast");
}

void TnxRefKeyEngine::InitKey(void* key) const { std::memset(key, 0, sizeof(int64_t)); }

TnxResult TnxRefKeyEngine::BuildKey(const void* record, void* key, bool ignoreFilters,
                                    TnxRefNr refNr) {
  if (!key) return DBIERR_INVALIDPARAM;
  if (!ignoreFilters && KeyFilter()) return BuildFilteredKey(record, key, refNr);
  std::memcpy(key, &refNr, sizeof refNr);
  return 0;
}

// Both failing paths return before the copy, so a refused record leaves the key buffer as it was.
TnxResult TnxRefKeyEngine::BuildFilteredKey(const void* record, void* key, TnxRefNr refNr) {
  if (!record) return DBIERR_INVALIDPARAM;
  if (!FilterAccepts(record)) return nxKeyFiltered;
  std::memcpy(key, &refNr, sizeof refNr);
  return 0;
}

int32_t TnxRefKeyEngine::CompareKeys(const void* key1, const void* key2, int32_t, int32_t) const {
  return nxCompareInt64(LoadRef(key1), LoadRef(key2));
}

// Gives the order CompareKeys would give for the keys built from both references, without building
// them; the records may be null here.
int32_t TnxRefKeyEngine::CompareRecordKeysPartial(const void*, const void*, int32_t, int32_t,
                                                  TnxRefNr refNr1, TnxRefNr refNr2) {
  return nxCompareInt64(static_cast<int64_t>(refNr1), static_cast<int64_t>(refNr2));
}

void TnxRefKeyEngine::KeyToVariants(const void* key, int32_t fieldIndex,
                                    std::vector<Variant>& values) {
  values.clear();
  if (fieldIndex != -1 && fieldIndex != 0) RaiseInvalidFieldIndex(fieldIndex);
  values.push_back(key ? Variant(LoadRef(key)) : Variant::Null());
}

// A non-empty name overrides the index, and an unknown name ends as -1 and returns false with the
// outputs untouched. A null key still reports the type, with isNull set.
bool TnxRefKeyEngine::GetKeyFieldInfo(int32_t fieldIndex, std::string_view fieldName,
                                      const void* key, const uint8_t*& data, bool& isNull,
                                      uint16_t& units, uint16_t& fieldType) {
  if (!fieldName.empty()) fieldIndex = FindKeyField(fieldName);
  if (fieldIndex != 0) return false;
  fieldType = nxtInt64;
  units = 0;
  isNull = key == nullptr;
  data = static_cast<const uint8_t*>(key);
  return true;
}

int32_t TnxRefKeyEngine::FindKeyField(std::string_view name) {
  return TStringList::CompareOrdinal(name, FieldName, false) == 0 ? 0 : -1;
}

InxFieldInfo* TnxRefKeyEngine::GetKeyFieldEngineIntf(int32_t fieldIndex) {
  return fieldIndex == 0 ? this : nullptr;
}

}  // namespace nx
