// Test doubles for the parts of a dictionary that live in later units: a
// root that hands out item IDs, keeps constraint names, can be made read
// only and owns files, fields and the storage descriptors; a fields list
// that answers name look-ups and keeps field listeners. Also byte helpers
// for golden stream images.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nxllBdeStrings.h"
#include "nxllStreams.h"
#include "nxsdDataDictionaryField.h"
#include "nxsdDataDictionaryRegistration.h"
#include "nxsdDataDictionaryStorage.h"

namespace nx::test {

using TBytes = std::vector<uint8_t>;

// Bytes of the value encoding, assembled by hand.
struct TBytesBuilder {
  TBytes Bytes;
  // Returns the builder itself, so calls can be chained; the other methods append through it and
  // do the same.
  TBytesBuilder& Raw(std::initializer_list<uint8_t> bytes) {
    Bytes.insert(Bytes.end(), bytes);
    return *this;
  }
  // Takes the shortest form that holds the value, low byte first. 100 becomes vaInt8 64, 200 is
  // past 127 and becomes vaInt16 C8 00, and 40000 becomes vaInt32 40 9C 00 00.
  TBytesBuilder& Int(int32_t v) {
    if (v >= -128 && v <= 127) return Raw({vaInt8, static_cast<uint8_t>(v)});
    if (v >= -32768 && v <= 32767)
      return Raw({vaInt16, static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
    return Raw({vaInt32, static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)});
  }
  // The length is a single byte, so the text may have at most 255 bytes; LStr takes longer ones.
  TBytesBuilder& Str(std::string_view s) {
    Raw({vaString, static_cast<uint8_t>(s.size())});
    Bytes.insert(Bytes.end(), s.begin(), s.end());
    return *this;
  }
  // Tag 12: a four-byte length.
  TBytesBuilder& LStr(std::string_view s) {
    const auto n = static_cast<uint32_t>(s.size());
    Raw({vaLString, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
         static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)});
    Bytes.insert(Bytes.end(), s.begin(), s.end());
    return *this;
  }
  TBytesBuilder& Ident(std::string_view s) {
    Raw({vaIdent, static_cast<uint8_t>(s.size())});
    Bytes.insert(Bytes.end(), s.begin(), s.end());
    return *this;
  }
  // The tag itself is the value; no byte follows it.
  TBytesBuilder& Bool(bool b) { return Raw({b ? uint8_t(vaTrue) : uint8_t(vaFalse)}); }
  TBytesBuilder& ListBegin() { return Raw({vaList}); }
  TBytesBuilder& ListEnd() { return Raw({vaNull}); }
  // The item block of an item without custom strings.
  TBytesBuilder& Item(int32_t target, uint32_t id = 0, std::string_view constraint = {}) {
    // Older targets get a 1 and an empty list. From the current layout on it is a 3, an empty
    // list, the ID and the constraint name: ID 5 with "CK" gives Int(3), the list, Int(5),
    // Str("CK"). An empty constraint still writes its tag and a zero length.
    if (target < nxDictionaryTargetCurrentLayout) return Int(1).ListBegin().ListEnd();
    return Int(3).ListBegin().ListEnd().Int(static_cast<int32_t>(id)).Str(constraint);
  }
};

// The first argument is taken by value, so the caller's array stays as it was.
inline TBytes Concat(TBytes a, const TBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline TBytes WriteBlock(const TnxDictionaryItem& item, int32_t target) {
  TnxMemoryStream stream;
  {
    // The writer lives in its own block so that it is destroyed, and anything it still buffers
    // written out, before the bytes are copied from the stream.
    TnxWriter writer(stream);
    item.WriteToWriter(writer, target);
  }
  const auto* p = stream.Memory();
  return TBytes(p, p + stream.Size());
}

// Exceptions raised while reading are not caught here, so a test can wrap the call in CaughtError
// to check a damaged image.
inline void ReadBlock(TnxDictionaryItem& item, const TBytes& bytes) {
  TnxStaticMemoryStream stream(static_cast<const void*>(bytes.data()),
                               static_cast<int64_t>(bytes.size()));
  TnxReader reader(stream);
  item.ReadFromReader(reader);
}

// The code of an engine exception raised by Fn, and its message.
template <class TFn>
std::pair<TnxErrorCode, std::string> CaughtError(TFn&& fn) {
  try {
    fn();
  } catch (const EnxBaseException& e) {
    return {e.ErrorCode(), e.GetDisplayMessage()};
  }
  // Reached when Fn returns normally. The failure is not fatal, so the caller goes on with code 0
  // and an empty message. Exceptions of other types are not caught and leave the function.
  ADD_FAILURE() << "no engine exception";
  return {0, {}};
}

// The fields list: name look-ups and the field listeners.
class TTestFields : public TnxDictionaryItem, public InxFieldNames {
  NX_DICTIONARY_ITEM_CLASS(TTestFields, EnxFieldsDescriptorException)

public:
  explicit TTestFields(TnxDictionaryItem* owner) : TnxDictionaryItem(owner) {}

  // The field number is the position in the list, so the first field gets 0. The list holds
  // pointers, so the returned reference stays valid when later calls make the vector grow.
  TnxFieldDescriptor& Add(std::string_view name, TnxFieldType type, int32_t units = 0) {
    Fields.push_back(TnxFieldDescriptor::Create(this, name, "", type, units, 0, false));
    Fields.back()->SetFieldNumber(static_cast<int32_t>(Fields.size()) - 1);
    return *Fields.back();
  }
  // Searches from the front and gives the first match, or -1 when there is none. The index equals
  // the field number set by Add as long as the list is not reordered.
  int32_t GetFieldIndexByName(std::string_view name) override {
    for (size_t i = 0; i < Fields.size(); ++i)
      if (TStringList::CompareOrdinal(Fields[i]->Name(), name, false) == 0)
        return static_cast<int32_t>(i);
    return -1;
  }
  TnxNumberListeners* GetNumberListeners() noexcept override { return &Listeners; }

  std::vector<std::unique_ptr<TnxFieldDescriptor>> Fields;
  TnxNumberListeners Listeners{TnxNumberKind::nkField};
};
inline NX_DEFINE_ITEM_CLASS(TTestFields, TnxDictionaryItem, "TTestFields",
                     &nxDescriptorRegistry(TnxDescriptorFamily::dfFields))

// The dictionary root; also the table that owns the storage descriptors.
class TTestDictionary : public TnxLocalizedDictionaryItem,
                        public InxDictionaryRoot,
                        public InxTableStorageDescriptors {
  NX_DICTIONARY_ITEM_CLASS(TTestDictionary, EnxDataDictionaryException)

public:
  explicit TTestDictionary(TnxDictionaryItem* owner = nullptr)
      : TnxLocalizedDictionaryItem(owner) {}
  // The sub-descriptors, once the root is complete.
  static std::unique_ptr<TTestDictionary> Make() {
    std::unique_ptr<TTestDictionary> d(new TTestDictionary(nullptr));
    // Both take the root as their owner, so it has to be fully constructed first: calls made on it
    // from their constructors then reach the overrides below. The storage descriptors stay null
    // until a test creates them.
    d->Files = TnxFilesDescriptor::Create(d.get());
    d->FieldList = std::make_unique<TTestFields>(d.get());
    return d;
  }
  // Releases the storage descriptors before the fields and files. Doing it in the body matters:
  // the object is still a TTestDictionary here, so a descriptor that unregisters its constraint
  // name finds this class's override and a live Constraints map.
  ~TTestDictionary() override {
    Blob.reset();
    AutoInc.reset();
    Record.reset();
    FieldList.reset();
    Files.reset();
  }

  // Counts up before returning, so the first ID is 1 and a Counter preset by a test is the last ID
  // taken, not the next.
  uint32_t NextItemID() override { return ++Counter; }
  // Keeps 32 bytes of each block back: a block of 4096 bytes leaves 4064.
  int32_t GetUsableBlockSize(uint8_t code) override { return nxBlockSizeBytes(code) - 32; }
  // The flag is read on each call, so a test can build a dictionary first and set ReadOnly
  // afterwards.
  void CheckWritable() override {
    if (ReadOnly) RaiseCode(nxeDictionaryReadOnly);
  }
  // Names are kept in upper case, so "ck1" and "CK1" collide; the message shows the name as it was
  // given. A collision raises before the map is touched, so the first owner keeps the name.
  void RegisterConstraintName(TnxDictionaryItem& item, const std::string& name) override {
    std::string key = name;
    // toupper is undefined for negative values, hence the step through unsigned char for bytes
    // above 127.
    for (char& c : key) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (Constraints.count(key))
      RaiseMsg(DBIERR_NAMENOTUNIQUE, "Constraint name already in use: \"" + name + "\"");
    Constraints[key] = &item;
  }
  // Must fold the name just as registration does, or the entry would stay behind and block the
  // name. An unknown name is ignored.
  void UnregisterConstraintName(TnxDictionaryItem&, const std::string& name) override {
    std::string key = name;
    for (char& c : key) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    Constraints.erase(key);
  }
  // Answers for the files and fields classes and their descendants from the members here; other
  // classes go on to the base class with the same origin.
  bool FindRelatedDescriptor(const TnxItemClass& cls, TnxDictionaryItem*& item,
                             TnxDictionaryItem* origin) override {
    if (cls.InheritsFrom(TnxFilesDescriptor::ClassInfo())) {
      item = Files.get();
      return true;
    }
    if (cls.InheritsFrom(TTestFields::ClassInfo())) {
      item = FieldList.get();
      return true;
    }
    return TnxLocalizedDictionaryItem::FindRelatedDescriptor(cls, item, origin);
  }

  TnxBaseBlobDescriptor* GetBlobDescriptor() override { return Blob.get(); }
  // Without a class the heap blob descriptor is used. A second call replaces the descriptor, so
  // references from an earlier call are dead afterwards.
  TnxBaseBlobDescriptor& CreateBlobDescriptor(const TnxItemClass* cls) override {
    Blob = TnxBaseBlobDescriptor::Create(
        this, "Blob", cls ? cls : &TnxHeapBlobDescriptor::ClassInfo());
    return *Blob;
  }
  TnxBaseAutoIncDescriptor* GetAutoIncDescriptor() override { return AutoInc.get(); }
  // Unlike the blob case, a null class is passed on as it is.
  TnxBaseAutoIncDescriptor& CreateAutoIncDescriptor(const TnxItemClass* cls) override {
    AutoInc = TnxBaseAutoIncDescriptor::Create(this, "AutoInc", cls);
    return *AutoInc;
  }

  uint32_t Counter = 0;
  bool ReadOnly = false;
  // Keyed by the upper-case name. The items are not owned here.
  std::map<std::string, TnxDictionaryItem*> Constraints;
  std::unique_ptr<TnxFilesDescriptor> Files;
  std::unique_ptr<TTestFields> FieldList;
  // No method here creates this one; it stays null until a test assigns it.
  std::unique_ptr<TnxBaseRecordDescriptor> Record;
  std::unique_ptr<TnxBaseBlobDescriptor> Blob;
  std::unique_ptr<TnxBaseAutoIncDescriptor> AutoInc;
};
inline NX_DEFINE_ITEM_CLASS(TTestDictionary, TnxLocalizedDictionaryItem, "TTestDictionary", nullptr)

// Registers the folder's classes (and the test fields list under the
// fields descriptor's name) for the whole test program.
class TDictionaryEnvironment : public ::testing::Environment {
public:
  // The order matters: the folder's classes are registered first, then the name is freed if one of
  // them holds it, and then the double takes it. Look-ups of "TnxFieldsDescriptor" find
  // TTestFields from then on.
  void SetUp() override {
    nxRegisterDictionary();
    // The double stands in for the fields descriptor of the folder.
    const TnxItemClass& own = TTestFields::ClassInfo();
    if (const TnxItemClass* fields = own.FindRegisteredClass("TnxFieldsDescriptor"))
      fields->UnregisterClass();
    TTestFields::ClassInfo().RegisterClass("TnxFieldsDescriptor");
  }
  void TearDown() override {
    // The double gives up the name before the folder's own classes are unregistered, the reverse
    // of SetUp.
    TTestFields::ClassInfo().UnregisterClass();
    nxUnregisterDictionary();
  }
};

}  // namespace nx::test
