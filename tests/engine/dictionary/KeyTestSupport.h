// Helpers of the key engine tests: a table whose fields and key are
// declared in a few lines, records filled through its fields descriptor,
// golden bytes as hex text, and the environment with the dictionary's and
// the filters' classes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "TableTestSupport.h"
#include "nxsdFilterEngineBase.h"
#include "nxsdKeyEngineBase.h"

namespace nx::test {

inline std::string Hex(const uint8_t* bytes, size_t n) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
    s += buf;
  }
  return s;
}
inline std::string Hex(const std::vector<uint8_t>& bytes) {
  return Hex(bytes.data(), bytes.size());
}

// The folder's classes with the filters.
class TKeyEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    nxRegisterDictionary();
    nxRegisterFilterClasses();
  }
  void TearDown() override {
    nxUnregisterFilterClasses();
    nxUnregisterDictionary();
  }
};

struct TKeyFieldSpec {
  int32_t Field;
  bool Ascending = true;
  TnxNullBehaviour Nulls = nbTop;
  bool IgnoreCase = false;
  const char* Engine = "";
  int32_t OverrideChars = 0;
  uint32_t KeyLocale = 0;  // the key field's own locale
};

// A table, one index over it and the index's key engine.
class TKeyTable {
public:
  TKeyTable() : Dict(TTableDictionary::Make()) {}

  TnxFieldDescriptor& AddField(std::string_view name, TnxFieldType type, int32_t units = 0,
                               bool required = false) {
    return Dict->Fields->AddField(name, "", type, units, 0, required);
  }
  // The index "K" with a key of KeyClass (TnxCompKeyDescriptor without
  // one) and these key fields.
  TnxBaseKeyDescriptor& AddKey(const std::vector<TKeyFieldSpec>& fields,
                               const TnxItemClass* keyClass = nullptr) {
    TnxIndexDescriptor& index = Dict->Indices->AddIndex("K", 0, 0, "", keyClass);
    Key = &index.KeyDescriptor();
    if (auto* comp = dynamic_cast<TnxCompKeyDescriptor*>(Key))
      for (const TKeyFieldSpec& f : fields) {
        TnxKeyFieldDescriptor& k = comp->AddKeyField(
            f.Field, f.IgnoreCase ? &TnxTextKeyFieldDescriptor::ClassInfo() : nullptr);
        k.SetAscending(f.Ascending);
        k.SetNullBehaviour(f.Nulls);
        k.SetKeyFieldEngine(f.Engine);
        k.SetOverrideLengthChars(f.OverrideChars);
        if (f.IgnoreCase) static_cast<TnxTextKeyFieldDescriptor&>(k).SetIgnoreCase(true);
        if (f.KeyLocale) k.CreateLocaleDescriptor().SetLocale(f.KeyLocale);
      }
    return *Key;
  }
  TnxBaseKeyEngine& Engine() {
    if (!FEngine) FEngine = TnxBaseKeyEngine::CreateForDescriptor(*Key);
    return *FEngine;
  }

  std::vector<uint8_t> NewRecord() const {
    std::vector<uint8_t> record(static_cast<size_t>(Dict->Fields->GetRecordLength()));
    Dict->Fields->InitRecord(record.data());
    return record;
  }
  // A record with the values in field order; Null leaves a field null.
  std::vector<uint8_t> Record(const std::vector<Variant>& values) const {
    std::vector<uint8_t> record = NewRecord();
    for (size_t i = 0; i < values.size(); ++i)
      Dict->Fields->SetFieldValue(record.data(), static_cast<int32_t>(i), values[i]);
    return record;
  }
  std::vector<uint8_t> KeyOf(const std::vector<uint8_t>& record, bool ignoreFilters = false,
                             TnxResult expected = 0) {
    std::vector<uint8_t> key(Engine().KeyLength());
    EXPECT_EQ(Engine().BuildKey(record.data(), key.data(), ignoreFilters, 0), expected);
    return key;
  }

  std::unique_ptr<TTableDictionary> Dict;
  TnxBaseKeyDescriptor* Key = nullptr;

private:
  std::unique_ptr<TnxBaseKeyEngine> FEngine;
};

}  // namespace nx::test
