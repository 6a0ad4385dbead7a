// A stand-in for the data dictionary at the root of a table: it hands out
// item IDs, tells its version, can be made read only, and owns the files,
// the fields descriptor, the main indices and the storage descriptors that
// fields create on demand. Also the test program's registration of the
// fields, key and index classes.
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

class TTableDictionary : public TnxLocalizedDictionaryItem,
                         public InxDictionaryRoot,
                         public InxDictionaryVersion,
                         public InxTableStorageDescriptors {
  NX_DICTIONARY_ITEM_CLASS(TTableDictionary, EnxDataDictionaryException)

public:
  explicit TTableDictionary(TnxDictionaryItem* owner) : TnxLocalizedDictionaryItem(owner) {}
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
    Indices.reset();
    Blob.reset();
    AutoInc.reset();
    Fields.reset();
    Files.reset();
  }

  uint32_t NextItemID() override { return ++Counter; }
  int32_t GetUsableBlockSize(uint8_t code) override { return nxBlockSizeBytes(code); }
  int32_t GetDictionaryVersion() const override { return Version; }
  void CheckWritable() override {
    if (ReadOnly) RaiseCode(nxeDictionaryReadOnly);
  }
  bool FindRelatedDescriptor(const TnxItemClass& cls, TnxDictionaryItem*& item,
                             TnxDictionaryItem* origin) override {
    TnxDictionaryItem* const own[] = {Files.get(), Fields.get(), Indices.get(), Blob.get(),
                                      AutoInc.get()};
    const TnxItemClass* const classes[] = {
        &TnxFilesDescriptor::ClassInfo(), &TnxFieldsDescriptor::ClassInfo(),
        &TnxMainIndicesDescriptor::ClassInfo(), &TnxBaseBlobDescriptor::ClassInfo(),
        &TnxBaseAutoIncDescriptor::ClassInfo()};
    for (size_t i = 0; i < std::size(own); ++i)
      if (cls.InheritsFrom(*classes[i])) {
        item = own[i];
        return true;
      }
    return TnxLocalizedDictionaryItem::FindRelatedDescriptor(cls, item, origin);
  }

  TnxBaseBlobDescriptor* GetBlobDescriptor() override { return Blob.get(); }
  TnxBaseBlobDescriptor& CreateBlobDescriptor(const TnxItemClass* cls) override {
    Blob = TnxBaseBlobDescriptor::Create(this, "Blob",
                                         cls ? cls : &TnxHeapBlobDescriptor::ClassInfo());
    return *Blob;
  }
  TnxBaseAutoIncDescriptor* GetAutoIncDescriptor() override { return AutoInc.get(); }
  TnxBaseAutoIncDescriptor& CreateAutoIncDescriptor(const TnxItemClass* cls) override {
    AutoInc = TnxBaseAutoIncDescriptor::Create(this, "AutoInc", cls);
    return *AutoInc;
  }

  uint32_t Counter = 0;
  int32_t Version = nxDictionaryVersionCurrent;
  bool ReadOnly = false;
  std::unique_ptr<TnxFilesDescriptor> Files;
  std::unique_ptr<TnxFieldsDescriptor> Fields;
  std::unique_ptr<TnxMainIndicesDescriptor> Indices;
  std::unique_ptr<TnxBaseBlobDescriptor> Blob;
  std::unique_ptr<TnxBaseAutoIncDescriptor> AutoInc;
};
NX_DEFINE_ITEM_CLASS(TTableDictionary, TnxLocalizedDictionaryItem, "TTableDictionary", nullptr)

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
NX_DEFINE_ITEM_CLASS(TNumberProbe, TnxDictionaryItem, "TNumberProbe", nullptr)

// The folder's classes, with the fields, key and index classes added when
// the folder's registration does not hold them yet.
class TTableEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    nxRegisterDictionary();
    const TnxItemClass* const own[] = {
        &TnxFieldsDescriptor::ClassInfo(),        &TnxKeyFieldDescriptor::ClassInfo(),
        &TnxTextKeyFieldDescriptor::ClassInfo(),  &TnxExtTextKeyFieldDescriptor::ClassInfo(),
        &TnxRefKeyDescriptor::ClassInfo(),        &TnxCompKeyDescriptor::ClassInfo(),
        &TnxNoNullCompKeyDescriptor::ClassInfo(), &TnxIndexDescriptor::ClassInfo(),
        &TnxBaseIndicesDescriptor::ClassInfo(),   &TnxMainIndicesDescriptor::ClassInfo()};
    for (const TnxItemClass* cls : own)
      if (cls->FindRegisteredClass(cls->ClassName()) != cls) {
        cls->RegisterClass();
        Added.push_back(cls);
      }
  }
  void TearDown() override {
    for (auto it = Added.rbegin(); it != Added.rend(); ++it) (*it)->UnregisterClass();
    nxUnregisterDictionary();
  }

private:
  std::vector<const TnxItemClass*> Added;
};

inline TBytes WriteFieldsEntry(const TnxFieldsDescriptor& fields, int32_t index, int32_t target) {
  TnxMemoryStream stream;
  {
    TnxWriter writer(stream);
    fields.WriteFieldEntry(writer, index, target);
  }
  return TBytes(stream.Memory(), stream.Memory() + stream.Size());
}

}  // namespace nx::test
