// A stand-in for the data dictionary at the root of a table: the
// dictionary double of DictionaryTestSupport.h with a version, a real
// fields descriptor and main indices.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "DictionaryTestSupport.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsdDataDictionaryRegistration.h"

namespace nx::test {

class TTableDictionary : public TTestDictionary, public InxDictionaryVersion {
  NX_DICTIONARY_ITEM_CLASS(TTableDictionary, EnxDataDictionaryException)

public:
  explicit TTableDictionary(TnxDictionaryItem* owner) : TTestDictionary(owner) {}
  // Children are made once the root is complete; FileCount files.
  static std::unique_ptr<TTableDictionary> Make(int32_t version = nxDictionaryVersionCurrent,
                                                int32_t fileCount = 1) {
    std::unique_ptr<TTableDictionary> d(new TTableDictionary(nullptr));
    d->Version = version;
    d->Files = TnxFilesDescriptor::Create(d.get());
    for (int32_t i = 0; i < fileCount; ++i)
      d->Files->AddFile(i == 0 ? std::string() : "x" + std::to_string(i));
    d->Fields = TnxFieldsDescriptor::Create(d.get());
    d->Indices.reset(static_cast<TnxMainIndicesDescriptor*>(
        TnxBaseIndicesDescriptor::Create(d.get(), "Indices", &TnxMainIndicesDescriptor::ClassInfo())
            .release()));
    return d;
  }
  ~TTableDictionary() override {
    // Indexes listen to the files and their key fields to the fields.
    Indices.reset();
    Fields.reset();
  }

  int32_t GetDictionaryVersion() const override { return Version; }
  bool FindRelatedDescriptor(const TnxItemClass& cls, TnxDictionaryItem*& item,
                             TnxDictionaryItem* origin) override {
    if (cls.InheritsFrom(TnxFieldsDescriptor::ClassInfo())) {
      item = Fields.get();
      return true;
    }
    if (cls.InheritsFrom(TnxMainIndicesDescriptor::ClassInfo())) {
      item = Indices.get();
      return true;
    }
    return TTestDictionary::FindRelatedDescriptor(cls, item, origin);
  }

  int32_t Version = nxDictionaryVersionCurrent;
  std::unique_ptr<TnxFieldsDescriptor> Fields;
  std::unique_ptr<TnxMainIndicesDescriptor> Indices;
};
inline NX_DEFINE_ITEM_CLASS(TTableDictionary, TTestDictionary, "TTableDictionary", nullptr)

// An item under the table that records the number changes it hears.
class TNumberProbe : public TnxDictionaryItem {
  NX_DICTIONARY_ITEM_CLASS(TNumberProbe, EnxDictionaryItemException)

public:
  explicit TNumberProbe(TnxDictionaryItem* owner) : TnxDictionaryItem(owner) {}
  void FieldNumberChanged(int32_t phase, int32_t oldNumber, int32_t newNumber) override {
    Heard.push_back({phase, oldNumber, newNumber});
  }
  void IndexNumberChanged(int32_t phase, int32_t oldNumber, int32_t newNumber) override {
    Heard.push_back({phase, oldNumber, newNumber});
  }
  std::vector<std::vector<int32_t>> Heard;
};
inline NX_DEFINE_ITEM_CLASS(TNumberProbe, TnxDictionaryItem, "TNumberProbe", nullptr)

// The folder's classes, the real fields descriptor among them.
class TTableEnvironment : public ::testing::Environment {
public:
  void SetUp() override { nxRegisterDictionary(); }
  void TearDown() override { nxUnregisterDictionary(); }
};

}  // namespace nx::test
