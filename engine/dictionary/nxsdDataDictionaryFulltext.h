// Full-text descriptors: what a table indexes for full-text search, how text
// is cut into tokens and where the tokens go. The tree hangs in the table's
// custom descriptor "Fulltext":
//
//   TnxFulltextDescriptor
//     full-text indexes (TnxFulltextIndexDescriptor), each with a location
//     index (a unique main index on one Word32 or AutoInc field that numbers
//     the records) and three hubs:
//       token extractors (the sources of text, normally one per field),
//       token filters (applied in order to every token),
//       token indexes (which receive the tokens);
//     "Fulltext$Blob": the BLOB storage of the bit arrays (optional);
//     "Fulltext$Indices": the token indexes' own indices (optional).
//
// Every extractor and token index owns a filter hub of its own, applied to
// its tokens only. Items that refer to a field or index by number follow
// its renumbering and refuse its removal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nxllWideStringCategories.h"
#include "nxsdDataDictionary.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsdDataDictionaryItem.h"
#include "nxsdDataDictionaryLocale.h"

namespace nx {

// X(Name, Base), bases first.
#define NX_FULLTEXT_EXCEPTIONS(X)                                                 \
  X(EnxFulltextDescriptorException, EnxBaseCustomDescriptorException)             \
  X(EnxTokenIndicesDescriptorException, EnxBaseIndicesDescriptorException)        \
  X(EnxBaseFulltextDictionaryItemException, EnxDictionaryItemException)           \
  X(EnxFulltextIndexDescriptorException, EnxBaseFulltextDictionaryItemException)  \
  X(EnxBaseFulltextIndexDictionaryItemException,                                  \
    EnxBaseFulltextDictionaryItemException)                                       \
  X(EnxNumberedFulltextIndexDictionaryItemException,                              \
    EnxBaseFulltextIndexDictionaryItemException)                                  \
  X(EnxBaseTokenSourceDescriptorException,                                        \
    EnxNumberedFulltextIndexDictionaryItemException)                              \
  X(EnxBaseTokenExtractorDescriptorException, EnxBaseTokenSourceDescriptorException) \
  X(EnxTokenExtractorHubDescriptorException, EnxBaseTokenExtractorDescriptorException) \
  X(EnxFieldTokenExtractorDescriptorException,                                    \
    EnxBaseTokenExtractorDescriptorException)                                     \
  X(EnxBaseTokenFilterDescriptorException, EnxBaseTokenSourceDescriptorException) \
  X(EnxTokenFilterHubDescriptorException, EnxBaseTokenFilterDescriptorException)  \
  X(EnxBaseSeparatorTokenFilterDescriptorException,                               \
    EnxBaseTokenFilterDescriptorException)                                        \
  X(EnxWideCharSeparatorTokenFilterDescriptorException,                           \
    EnxBaseSeparatorTokenFilterDescriptorException)                               \
  X(EnxCategorySeparatorTokenFilterDescriptorException,                           \
    EnxBaseSeparatorTokenFilterDescriptorException)                               \
  X(EnxBaseLocaleMappingTokenFilterDescriptorException,                           \
    EnxBaseTokenFilterDescriptorException)                                        \
  X(EnxLowercaseLocaleMappingTokenFilterDescriptorException,                      \
    EnxBaseLocaleMappingTokenFilterDescriptorException)                           \
  X(EnxUppercaseLocaleMappingTokenFilterDescriptorException,                      \
    EnxBaseLocaleMappingTokenFilterDescriptorException)                           \
  X(EnxCustomLocaleMappingTokenFilterDescriptorException,                         \
    EnxBaseLocaleMappingTokenFilterDescriptorException)                           \
  X(EnxBaseFoldStringTokenFilterDescriptorException,                              \
    EnxBaseTokenFilterDescriptorException)                                        \
  X(EnxPreComposeFoldStringTokenFilterDescriptorException,                        \
    EnxBaseFoldStringTokenFilterDescriptorException)                              \
  X(EnxDecomposeFoldStringTokenFilterDescriptorException,                         \
    EnxBaseFoldStringTokenFilterDescriptorException)                              \
  X(EnxCustomFoldStringTokenFilterDescriptorException,                            \
    EnxBaseFoldStringTokenFilterDescriptorException)                              \
  X(EnxBaseTokenIndexDescriptorException,                                         \
    EnxNumberedFulltextIndexDictionaryItemException)                              \
  X(EnxTokenIndexHubDescriptorException, EnxBaseTokenIndexDescriptorException)    \
  X(EnxBitArrayTokenIndexDescriptorException, EnxBaseTokenIndexDescriptorException) \
  X(EnxMainIndexTokenIndexDescriptorException, EnxBaseTokenIndexDescriptorException) \
  X(EnxBaseBitArrayStorageHandlerDescriptorException,                             \
    EnxBaseFulltextIndexDictionaryItemException)                                  \
  X(EnxSimpleBitArrayStorageHandlerDescriptorException,                           \
    EnxBaseBitArrayStorageHandlerDescriptorException)                             \
  X(EnxBitArrayTokenKeyDescriptorException, EnxBaseKeyDescriptorException)        \
  X(EnxMainIndexTokenKeyDescriptorException, EnxBaseKeyDescriptorException)

NX_FULLTEXT_EXCEPTIONS(NX_DECLARE_ENGINE_EXCEPTION)

// Names inside a table.
inline constexpr std::string_view nxFulltextDescriptorName = "Fulltext";
inline constexpr std::string_view nxFulltextBlobName = "Fulltext$Blob";
inline constexpr std::string_view nxFulltextIndicesName = "Fulltext$Indices";
// The name of a full-text index or hub entry added without one.
inline constexpr std::string_view nxDefaultFulltextEntryName = "Default";
// The suffix of a bit-array token index's reverse index.
inline constexpr std::string_view nxReverseIndexSuffix = "Reverse";
// Characters (UTF-16 code units) of a token.
inline constexpr int32_t nxDefaultMaxTokenSize = 20;
// The first engine version that reads a main-index token key with its
// location.
inline constexpr int32_t nxTargetTokenKeyLocation = 20700;

class TnxFulltextDescriptor;
class TnxFulltextIndexDescriptor;
class TnxTokenExtractorHubDescriptor;
class TnxTokenFilterHubDescriptor;
class TnxTokenIndexHubDescriptor;
class TnxBaseBitArrayStorageHandlerDescriptor;

// ------------------------------------------------------------ the custom one

class TnxFulltextDescriptor : public TnxBaseCustomDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxFulltextDescriptor, EnxFulltextDescriptorException)

public:
  explicit TnxFulltextDescriptor(TnxDictionaryItem* owner);
  // The full-text indexes go before the storage they take their indexes
  // out of.
  ~TnxFulltextDescriptor() override;

  // Replaces the BLOB descriptor with one of Cls (TnxHeapBlobDescriptor
  // without one) named "Fulltext$Blob".
  TnxBaseBlobDescriptor& CreateBlobDescriptor(const TnxItemClass* cls = nullptr);
  // Replaces the token indices with one of Cls (TnxTokenIndicesDescriptor
  // without one) named "Fulltext$Indices".
  TnxBaseIndicesDescriptor& CreateIndicesDescriptor(const TnxItemClass* cls = nullptr);
  TnxBaseBlobDescriptor* BlobDescriptor() const noexcept { return FBlob.get(); }
  TnxBaseIndicesDescriptor* IndicesDescriptor() const noexcept { return FIndices.get(); }

  // Appends a full-text index of Cls (TnxFulltextIndexDescriptor without
  // one) named Name ("Default" when empty); 10009 for a name present
  // without regard to case. A negative location index picks the default.
  TnxFulltextIndexDescriptor& AddFulltextIndex(std::string_view name,
                                               const TnxItemClass* cls = nullptr,
                                               int32_t locationIndex = -1);
  int32_t FulltextIndexCount() const noexcept { return static_cast<int32_t>(FIndexes.size()); }
  // 9999 "Index out of bounds: %d".
  TnxFulltextIndexDescriptor& FulltextIndex(int32_t index) const;
  // Without regard to case; -1 when none.
  int32_t IndexOfFulltextIndex(std::string_view name) const noexcept;

  // TnxTokenIndicesDescriptor requests get the token indices, BLOB
  // descriptor requests the "Fulltext$Blob" (True even when absent).
  bool FindRelatedDescriptor(const TnxItemClass& cls, TnxDictionaryItem*& item,
                             TnxDictionaryItem* origin) override;
  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  // The full-text indexes, then the BLOB and the token indices.
  void Validate() override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

private:
  void FreeIndexes() noexcept;

  std::vector<std::unique_ptr<TnxFulltextIndexDescriptor>> FIndexes;
  std::unique_ptr<TnxBaseBlobDescriptor> FBlob;
  std::unique_ptr<TnxBaseIndicesDescriptor> FIndices;
};

// The table's "Fulltext" descriptor as Cls (TnxFulltextDescriptor without
// one); nothing when the table has none. One of another class raises
// EConvertError "Invalid class typecast".
TnxFulltextDescriptor* nxFindFulltextDescriptor(const TnxBaseTableDescriptor& table,
                                                const TnxItemClass* cls = nullptr);

// The token indexes' own indices, told apart from the main indices by
// class.
class TnxTokenIndicesDescriptor : public TnxBaseIndicesDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxTokenIndicesDescriptor, EnxTokenIndicesDescriptorException)

public:
  explicit TnxTokenIndicesDescriptor(TnxDictionaryItem* owner);
};

// -------------------------------------------------------- the tree's items

class TnxBaseFulltextDictionaryItem : public TnxLocalizedDictionaryItem {
  NX_DICTIONARY_ITEM_CLASS(TnxBaseFulltextDictionaryItem,
                           EnxBaseFulltextDictionaryItemException)

public:
  explicit TnxBaseFulltextDictionaryItem(TnxDictionaryItem* owner);

  // The full-text descriptor above; nothing outside one.
  TnxFulltextDescriptor* GetFulltextDescriptor() const noexcept;
  // The table's main indices; nothing when none are reachable.
  TnxMainIndicesDescriptor* GetMainIndices();
  // The effective locale's identifier and compare flags; both 0 without
  // a locale.
  void GetLocaleAndFlags(int32_t& locale, int32_t& flags);

  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;

  // Runs the class's constructor, then its second phase, which creates the
  // items it owns (the parent is complete by then).
  template <class T>
  static std::unique_ptr<T> CreateItem(const TnxItemClass* cls, TnxDictionaryItem* owner) {
    auto item = nxNewItemOf<T>(cls, owner);
    static_cast<TnxBaseFulltextDictionaryItem&>(*item).InitFulltextItem();
    return item;
  }

protected:
  // Second phase of creation; descendants call their base first.
  virtual void InitFulltextItem() {}
};

class TnxFulltextIndexDescriptor : public TnxBaseFulltextDictionaryItem {
  NX_DICTIONARY_ITEM_CLASS(TnxFulltextIndexDescriptor, EnxFulltextIndexDescriptorException)

public:
  explicit TnxFulltextIndexDescriptor(TnxDictionaryItem* owner);
  ~TnxFulltextIndexDescriptor() override;
  // The creating operation of the family: the name must be an identifier
  // (10068); a negative location index is replaced by the default one,
  // which must be usable (10004 "Invalid location index (%d)").
  static std::unique_ptr<TnxFulltextIndexDescriptor> Create(TnxDictionaryItem* owner,
                                                            int32_t locationIndex,
                                                            std::string_view name,
                                                            const TnxItemClass* cls = nullptr);

  const std::string& Name() const noexcept { return FName; }
  int32_t LocationIndexNumber() const noexcept { return FLocationIndex; }
  // 10004 "Invalid location index (%d)" for one that is not usable.
  void SetLocationIndexNumber(int32_t number);
  TnxTokenExtractorHubDescriptor& TokenExtractorHub() const noexcept { return *FExtractors; }
  TnxTokenFilterHubDescriptor& TokenFilterHub() const noexcept { return *FFilters; }
  TnxTokenIndexHubDescriptor& TokenIndexHub() const noexcept { return *FTokenIndexes; }

  // A main index that numbers records: unique (or unique unless null),
  // with a composite key of exactly one Word32 or AutoInc field.
  bool IsValidLocationIndex(int32_t number);
  // The main indices' default index when usable, else the first usable
  // one, else -1.
  int32_t FindDefaultLocationIndex();
  // 10004 "Invalid location index (%d)".
  void CheckLocationIndex(int32_t number);
  TnxIndexDescriptor& GetLocationIndex();

  void IndexNumberChanged(int32_t phase, int32_t oldNumber, int32_t newNumber) override;
  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  void Validate() override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

protected:
  // Second phase of Create.
  virtual void InitFulltextIndex(int32_t locationIndex, std::string_view name);

private:
  std::string FName;
  int32_t FLocationIndex = -1;
  std::unique_ptr<TnxTokenExtractorHubDescriptor> FExtractors;
  std::unique_ptr<TnxTokenFilterHubDescriptor> FFilters;
  std::unique_ptr<TnxTokenIndexHubDescriptor> FTokenIndexes;
};

class TnxBaseFulltextIndexDictionaryItem : public TnxBaseFulltextDictionaryItem {
  NX_DICTIONARY_ITEM_CLASS(TnxBaseFulltextIndexDictionaryItem,
                           EnxBaseFulltextIndexDictionaryItemException)

public:
  explicit TnxBaseFulltextIndexDictionaryItem(TnxDictionaryItem* owner);

  // The full-text index above; nothing outside one.
  TnxFulltextIndexDescriptor* GetFulltextIndex() const noexcept;

  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
};

// An item kept in a hub; its number is its position there (0 for items no
// hub holds, such as the hubs themselves).
class TnxNumberedFulltextIndexDictionaryItem : public TnxBaseFulltextIndexDictionaryItem {
  NX_DICTIONARY_ITEM_CLASS(TnxNumberedFulltextIndexDictionaryItem,
                           EnxNumberedFulltextIndexDictionaryItemException)

public:
  explicit TnxNumberedFulltextIndexDictionaryItem(TnxDictionaryItem* owner);

  int32_t Number() const noexcept { return FNumber; }
  // Kept by the hub.
  void SetNumber(int32_t number) noexcept { FNumber = number; }

  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  // The stored number must be the item's own (15498).
  void ReadFromReader(TnxReader& reader) override;

private:
  int32_t FNumber = 0;
};

class TnxBaseTokenSourceDescriptor : public TnxNumberedFulltextIndexDictionaryItem {
  NX_DICTIONARY_ITEM_CLASS(TnxBaseTokenSourceDescriptor, EnxBaseTokenSourceDescriptorException)

public:
  explicit TnxBaseTokenSourceDescriptor(TnxDictionaryItem* owner);

  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
};

// ------------------------------------------------------------------ hubs

// The entries of a hub: names (unique without regard to case, in the order
// added) with the items they own. An entry's number is its position.
// Every change asks the dictionary whether it is writable.
template <class TEntry>
class TnxHubEntries {
public:
  TnxHubEntries() = default;
  TnxHubEntries(const TnxHubEntries&) = delete;
  TnxHubEntries& operator=(const TnxHubEntries&) = delete;
  ~TnxHubEntries() { Free(); }

  int32_t Count() const noexcept { return static_cast<int32_t>(FEntries.size()); }
  // 9999 "Index out of bounds: %d" (raised by Hub).
  TEntry& Entry(const TnxDictionaryItem& hub, int32_t position) const;
  const std::string& Name(const TnxDictionaryItem& hub, int32_t position) const;
  // Without regard to case; -1 when none.
  int32_t IndexOf(std::string_view name) const noexcept;

  // Name must be an identifier (10068) not in the hub yet (10009).
  TEntry& Add(TnxDictionaryItem& hub, std::string_view name, const TnxItemClass& cls);
  // A position outside the entries does nothing; later entries move down.
  void Delete(TnxDictionaryItem& hub, int32_t position);
  // From the last entry down.
  void Clear(TnxDictionaryItem& hub);

  // Integer 1 (written by the hub); list of entry name, class name, block.
  void Write(TnxWriter& writer, int32_t targetVersion) const;
  // Replaces the entries with the list the stream holds; a class the
  // entries' family does not know raises 15499, hubs nested more than 32
  // deep raise 15498.
  void Read(TnxDictionaryItem& hub, TnxReader& reader);
  void Validate(const TnxDictionaryItem& hub) const;
  bool IsEqual(const TnxHubEntries& other) const;

  // Frees from the last entry down; an entry is still in the list while it
  // goes, so that it can find its own name.
  void Free() noexcept;

private:
  void CheckPosition(const TnxDictionaryItem& hub, int32_t position) const;

  std::vector<std::pair<std::string, std::unique_ptr<TEntry>>> FEntries;
};

class TnxBaseTokenExtractorDescriptor : public TnxBaseTokenSourceDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxBaseTokenExtractorDescriptor,
                           EnxBaseTokenExtractorDescriptorException)

public:
  explicit TnxBaseTokenExtractorDescriptor(TnxDictionaryItem* owner);
  ~TnxBaseTokenExtractorDescriptor() override;

  // Applied to this extractor's tokens only.
  TnxTokenFilterHubDescriptor& TokenFilterHub() const noexcept { return *FFilters; }

  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  void Validate() override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

protected:
  void InitFulltextItem() override;

private:
  std::unique_ptr<TnxTokenFilterHubDescriptor> FFilters;
};

class TnxBaseTokenFilterDescriptor : public TnxBaseTokenSourceDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxBaseTokenFilterDescriptor, EnxBaseTokenFilterDescriptorException)

public:
  explicit TnxBaseTokenFilterDescriptor(TnxDictionaryItem* owner);

  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
};

class TnxBaseTokenIndexDescriptor : public TnxNumberedFulltextIndexDictionaryItem {
  NX_DICTIONARY_ITEM_CLASS(TnxBaseTokenIndexDescriptor, EnxBaseTokenIndexDescriptorException)

public:
  explicit TnxBaseTokenIndexDescriptor(TnxDictionaryItem* owner);
  ~TnxBaseTokenIndexDescriptor() override;

  TnxTokenFilterHubDescriptor& TokenFilterHub() const noexcept { return *FFilters; }
  // The name the token index hub above keeps this item under; empty when
  // no token index hub holds it.
  std::string GetNameInHub() const;

  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  void Validate() override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

protected:
  void InitFulltextItem() override;

private:
  std::unique_ptr<TnxTokenFilterHubDescriptor> FFilters;
};

// What the three hubs share around their entries: Base is the class the
// hub descends from, TEntry the family of its entries. The hub frees its
// entries in its own destructor, while it is still wholly a hub.
template <class TBase, class TEntry>
class TnxHubDescriptor : public TBase {
public:
  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override {
    TBase::WriteToWriter(writer, targetVersion);
    writer.WriteInteger(1);
    FEntries.Write(writer, targetVersion);
  }
  void ReadFromReader(TnxReader& reader) override {
    TBase::ReadFromReader(reader);
    this->ReadBlockVersion(reader, 1, 1);
    FEntries.Read(*this, reader);
  }
  // Each entry's name must be an identifier (10068); then the entry.
  void Validate() override {
    TBase::Validate();
    FEntries.Validate(*this);
  }
  // Entry names take no part.
  bool IsEqual(const TnxDictionaryItem& other) const override {
    return TBase::IsEqual(other) &&
           FEntries.IsEqual(static_cast<const TnxHubDescriptor&>(other).FEntries);
  }

protected:
  explicit TnxHubDescriptor(TnxDictionaryItem* owner) : TBase(owner) {}

  TnxHubEntries<TEntry> FEntries;
};

class TnxTokenExtractorHubDescriptor
    : public TnxHubDescriptor<TnxBaseTokenExtractorDescriptor, TnxBaseTokenExtractorDescriptor> {
  NX_DICTIONARY_ITEM_CLASS(TnxTokenExtractorHubDescriptor,
                           EnxTokenExtractorHubDescriptorException)

public:
  explicit TnxTokenExtractorHubDescriptor(TnxDictionaryItem* owner);
  ~TnxTokenExtractorHubDescriptor() override { FEntries.Free(); }

  // The name is required; TnxFieldTokenExtractorDescriptor without Cls.
  TnxBaseTokenExtractorDescriptor& AddTokenExtractor(std::string_view name,
                                                     const TnxItemClass* cls = nullptr);
  void DeleteTokenExtractor(int32_t position) { FEntries.Delete(*this, position); }
  void ClearTokenExtractors() { FEntries.Clear(*this); }
  TnxBaseTokenExtractorDescriptor& GetTokenExtractor(int32_t position) const {
    return FEntries.Entry(*this, position);
  }
  int32_t GetTokenExtractorCount() const noexcept { return FEntries.Count(); }
  const std::string& GetTokenExtractorName(int32_t position) const {
    return FEntries.Name(*this, position);
  }
  int32_t IndexOfTokenExtractor(std::string_view name) const noexcept {
    return FEntries.IndexOf(name);
  }
};

class TnxTokenFilterHubDescriptor
    : public TnxHubDescriptor<TnxBaseTokenFilterDescriptor, TnxBaseTokenFilterDescriptor> {
  NX_DICTIONARY_ITEM_CLASS(TnxTokenFilterHubDescriptor, EnxTokenFilterHubDescriptorException)

public:
  explicit TnxTokenFilterHubDescriptor(TnxDictionaryItem* owner);
  ~TnxTokenFilterHubDescriptor() override { FEntries.Free(); }

  // "Default" without a name; TnxWideCharSeparatorTokenFilterDescriptor
  // without Cls.
  TnxBaseTokenFilterDescriptor& AddTokenFilter(std::string_view name = {},
                                               const TnxItemClass* cls = nullptr);
  void DeleteTokenFilter(int32_t position) { FEntries.Delete(*this, position); }
  void ClearTokenFilters() { FEntries.Clear(*this); }
  TnxBaseTokenFilterDescriptor& GetTokenFilter(int32_t position) const {
    return FEntries.Entry(*this, position);
  }
  int32_t GetTokenFilterCount() const noexcept { return FEntries.Count(); }
  const std::string& GetTokenFilterName(int32_t position) const {
    return FEntries.Name(*this, position);
  }
  int32_t IndexOfTokenFilter(std::string_view name) const noexcept {
    return FEntries.IndexOf(name);
  }
};

class TnxTokenIndexHubDescriptor
    : public TnxHubDescriptor<TnxBaseTokenIndexDescriptor, TnxBaseTokenIndexDescriptor> {
  NX_DICTIONARY_ITEM_CLASS(TnxTokenIndexHubDescriptor, EnxTokenIndexHubDescriptorException)

public:
  explicit TnxTokenIndexHubDescriptor(TnxDictionaryItem* owner);
  // A token index finds its name here as it goes.
  ~TnxTokenIndexHubDescriptor() override { FEntries.Free(); }

  // "Default" without a name; TnxBitArrayTokenIndexDescriptor without Cls.
  TnxBaseTokenIndexDescriptor& AddTokenIndex(std::string_view name = {},
                                             const TnxItemClass* cls = nullptr);
  void DeleteTokenIndex(int32_t position) { FEntries.Delete(*this, position); }
  void ClearTokenIndexes() { FEntries.Clear(*this); }
  TnxBaseTokenIndexDescriptor& GetTokenIndex(int32_t position) const {
    return FEntries.Entry(*this, position);
  }
  int32_t GetTokenIndexCount() const noexcept { return FEntries.Count(); }
  const std::string& GetTokenIndexName(int32_t position) const {
    return FEntries.Name(*this, position);
  }
  int32_t IndexOfTokenIndex(std::string_view name) const noexcept {
    return FEntries.IndexOf(name);
  }
};

// ------------------------------------------------------------ extractors

// The text of one field of the table. Follows the fields' renumbering and
// refuses the removal of its field.
class TnxFieldTokenExtractorDescriptor : public TnxBaseTokenExtractorDescriptor,
                                         public TnxFieldBoundDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxFieldTokenExtractorDescriptor,
                           EnxFieldTokenExtractorDescriptorException)

public:
  // Listens to the table's fields.
  explicit TnxFieldTokenExtractorDescriptor(TnxDictionaryItem* owner);

  void SetFieldNumber(int32_t number);
  // Nothing for a number outside the fields or when none are reachable.
  TnxFieldDescriptor* GetFieldDescriptor() { return FindFieldOf(*this); }

  void FieldNumberChanged(int32_t phase, int32_t oldNumber, int32_t newNumber) override;
  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  // 9999 "Invalid field number: %d" outside the table's fields.
  void Validate() override;
  bool IsEqual(const TnxDictionaryItem& other) const override;
};

// --------------------------------------------------------------- filters

// Splits tokens at separators.
class TnxBaseSeparatorTokenFilterDescriptor : public TnxBaseTokenFilterDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxBaseSeparatorTokenFilterDescriptor,
                           EnxBaseSeparatorTokenFilterDescriptorException)

public:
  explicit TnxBaseSeparatorTokenFilterDescriptor(TnxDictionaryItem* owner);

  int32_t SeparatorDistance() const noexcept { return FSeparatorDistance; }
  void SetSeparatorDistance(int32_t distance);

  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;

private:
  int32_t FSeparatorDistance = 1;
};

// One UTF-16 code unit separates (a space by default).
class TnxWideCharSeparatorTokenFilterDescriptor : public TnxBaseSeparatorTokenFilterDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxWideCharSeparatorTokenFilterDescriptor,
                           EnxWideCharSeparatorTokenFilterDescriptorException)

public:
  explicit TnxWideCharSeparatorTokenFilterDescriptor(TnxDictionaryItem* owner);

  char16_t SeparatorChar() const noexcept { return FSeparatorChar; }
  void SetSeparatorChar(char16_t c);

  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  // A stored value that is no code unit raises 15498.
  void ReadFromReader(TnxReader& reader) override;

private:
  char16_t FSeparatorChar = u' ';
};

// Characters of the given categories separate: by default spaces, line and
// paragraph separators, brackets, quotes, other punctuation, segment
// separators and white space.
inline constexpr TnxCharacterCategories nxDefaultSeparatorCategories{
    ccSeparatorSpace,          ccSeparatorLine,         ccSeparatorParagraph,
    ccPunctuationOpen,         ccPunctuationClose,      ccPunctuationInitialQuote,
    ccPunctuationFinalQuote,   ccPunctuationOther,      ccSegmentSeparator,
    ccWhiteSpace,              ccSpaceOther};

class TnxCategorySeparatorTokenFilterDescriptor : public TnxBaseSeparatorTokenFilterDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxCategorySeparatorTokenFilterDescriptor,
                           EnxCategorySeparatorTokenFilterDescriptorException)

public:
  explicit TnxCategorySeparatorTokenFilterDescriptor(TnxDictionaryItem* owner);

  const TnxCharacterCategories& SeparatorCategories() const noexcept { return FCategories; }
  void SetSeparatorCategories(const TnxCharacterCategories& categories);

  // The set as its 7 stored bytes, without a value tag.
  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;

private:
  TnxCharacterCategories FCategories = nxDefaultSeparatorCategories;
};

// Maps tokens through the locale (the platform's string-map flags).
class TnxBaseLocaleMappingTokenFilterDescriptor : public TnxBaseTokenFilterDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxBaseLocaleMappingTokenFilterDescriptor,
                           EnxBaseLocaleMappingTokenFilterDescriptorException)

public:
  explicit TnxBaseLocaleMappingTokenFilterDescriptor(TnxDictionaryItem* owner);

  // The map flags; abstract here.
  virtual int32_t GetMappingFlags() const;

  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
};

class TnxLowercaseLocaleMappingTokenFilterDescriptor
    : public TnxBaseLocaleMappingTokenFilterDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxLowercaseLocaleMappingTokenFilterDescriptor,
                           EnxLowercaseLocaleMappingTokenFilterDescriptorException)

public:
  explicit TnxLowercaseLocaleMappingTokenFilterDescriptor(TnxDictionaryItem* owner);
  int32_t GetMappingFlags() const override;
};

class TnxUppercaseLocaleMappingTokenFilterDescriptor
    : public TnxBaseLocaleMappingTokenFilterDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxUppercaseLocaleMappingTokenFilterDescriptor,
                           EnxUppercaseLocaleMappingTokenFilterDescriptorException)

public:
  explicit TnxUppercaseLocaleMappingTokenFilterDescriptor(TnxDictionaryItem* owner);
  int32_t GetMappingFlags() const override;
};

class TnxCustomLocaleMappingTokenFilterDescriptor
    : public TnxBaseLocaleMappingTokenFilterDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxCustomLocaleMappingTokenFilterDescriptor,
                           EnxCustomLocaleMappingTokenFilterDescriptorException)

public:
  explicit TnxCustomLocaleMappingTokenFilterDescriptor(TnxDictionaryItem* owner);
  int32_t GetMappingFlags() const override { return FFlags; }
  void SetMappingFlags(int32_t flags);

  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;

private:
  int32_t FFlags = 0;
};

// Folds tokens (the platform's fold flags).
class TnxBaseFoldStringTokenFilterDescriptor : public TnxBaseTokenFilterDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxBaseFoldStringTokenFilterDescriptor,
                           EnxBaseFoldStringTokenFilterDescriptorException)

public:
  explicit TnxBaseFoldStringTokenFilterDescriptor(TnxDictionaryItem* owner);

  // The fold flags; abstract here.
  virtual int32_t GetFoldFlags() const;

  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
};

class TnxPreComposeFoldStringTokenFilterDescriptor : public TnxBaseFoldStringTokenFilterDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxPreComposeFoldStringTokenFilterDescriptor,
                           EnxPreComposeFoldStringTokenFilterDescriptorException)

public:
  explicit TnxPreComposeFoldStringTokenFilterDescriptor(TnxDictionaryItem* owner);
  int32_t GetFoldFlags() const override;
};

class TnxDecomposeFoldStringTokenFilterDescriptor : public TnxBaseFoldStringTokenFilterDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxDecomposeFoldStringTokenFilterDescriptor,
                           EnxDecomposeFoldStringTokenFilterDescriptorException)

public:
  explicit TnxDecomposeFoldStringTokenFilterDescriptor(TnxDictionaryItem* owner);
  int32_t GetFoldFlags() const override;
};

class TnxCustomFoldStringTokenFilterDescriptor : public TnxBaseFoldStringTokenFilterDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxCustomFoldStringTokenFilterDescriptor,
                           EnxCustomFoldStringTokenFilterDescriptorException)

public:
  explicit TnxCustomFoldStringTokenFilterDescriptor(TnxDictionaryItem* owner);
  int32_t GetFoldFlags() const override { return FFlags; }
  void SetFoldFlags(int32_t flags);

  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;

private:
  int32_t FFlags = 0;
};

// ------------------------------------------------------------ token indexes

// Where a bit-array token index keeps its bit arrays. Not streamed: the
// token index makes its default handler again when it is validated.
class TnxBaseBitArrayStorageHandlerDescriptor : public TnxBaseFulltextIndexDictionaryItem {
  NX_DICTIONARY_ITEM_CLASS(TnxBaseBitArrayStorageHandlerDescriptor,
                           EnxBaseBitArrayStorageHandlerDescriptorException)

public:
  explicit TnxBaseBitArrayStorageHandlerDescriptor(TnxDictionaryItem* owner);
};

// Keeps the bit arrays in "Fulltext$Blob", created when validated.
class TnxSimpleBitArrayStorageHandlerDescriptor : public TnxBaseBitArrayStorageHandlerDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxSimpleBitArrayStorageHandlerDescriptor,
                           EnxSimpleBitArrayStorageHandlerDescriptorException)

public:
  explicit TnxSimpleBitArrayStorageHandlerDescriptor(TnxDictionaryItem* owner);

  void Validate() override;
};

// Tokens kept as keys of "<full-text index>$<name in hub>" (and its
// "...$Reverse") in "Fulltext$Indices", with a bit array of the records
// per token.
class TnxBitArrayTokenIndexDescriptor : public TnxBaseTokenIndexDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxBitArrayTokenIndexDescriptor,
                           EnxBitArrayTokenIndexDescriptorException)

public:
  explicit TnxBitArrayTokenIndexDescriptor(TnxDictionaryItem* owner);
  // Takes its two indexes out of "Fulltext$Indices".
  ~TnxBitArrayTokenIndexDescriptor() override;

  int32_t MaxTokenSize() const noexcept { return FMaxTokenSize; }
  bool PerField() const noexcept { return FPerField; }
  bool AllFields() const noexcept { return FAllFields; }
  bool SegmentMap() const noexcept { return FSegmentMap; }
  void SetMaxTokenSize(int32_t size);
  void SetPerField(bool value);
  void SetAllFields(bool value);
  void SetSegmentMap(bool value);

  // "<full-text index>$<name in hub>", and "$<suffix>" when one is given.
  std::string BuildIndexName(std::string_view suffix = {}) const;
  // The index of that name in "Fulltext$Indices"; nothing when either is
  // missing.
  TnxIndexDescriptor* FindIndexDescriptor(std::string_view suffix);
  TnxIndexDescriptor* GetIndexDescriptor() { return FindIndexDescriptor({}); }
  TnxIndexDescriptor* GetReverseIndexDescriptor() {
    return FindIndexDescriptor(nxReverseIndexSuffix);
  }
  void RemoveIndexDescriptor(std::string_view suffix);

  TnxBaseBitArrayStorageHandlerDescriptor* StorageHandler() const noexcept {
    return FStorageHandler.get();
  }
  // Replaces the handler with one of Cls
  // (TnxSimpleBitArrayStorageHandlerDescriptor without one).
  TnxBaseBitArrayStorageHandlerDescriptor& CreateStorageHandler(
      const TnxItemClass* cls = nullptr);
  void FreeStorageHandler();

  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  // Brings the keys of its indexes in line (10004 for another key class),
  // then makes and validates the storage handler.
  void Validate() override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

private:
  void AlignKey(TnxIndexDescriptor* index, bool reverse, int32_t locale, int32_t flags);

  std::unique_ptr<TnxBaseBitArrayStorageHandlerDescriptor> FStorageHandler;
  int32_t FMaxTokenSize = nxDefaultMaxTokenSize;
  bool FPerField = false;
  bool FAllFields = true;
  bool FSegmentMap = false;
};

// Tokens kept as keys of a main index of the table (whose key descriptor is
// a TnxMainIndexTokenKeyDescriptor). Follows the index's renumbering and
// refuses its removal.
class TnxMainIndexTokenIndexDescriptor : public TnxBaseTokenIndexDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxMainIndexTokenIndexDescriptor,
                           EnxMainIndexTokenIndexDescriptorException)

public:
  // Listens to the main indices.
  explicit TnxMainIndexTokenIndexDescriptor(TnxDictionaryItem* owner);

  int32_t MainIndexNumber() const noexcept { return FMainIndex; }
  void SetMainIndexNumber(int32_t number);
  bool IgnoreCase() const noexcept { return FIgnoreCase; }
  void SetIgnoreCase(bool value);

  // When the main indices are reachable: 9997 outside them, 10004 "Index
  // must use a TnxMainIndexTokenIndexKeyDescriptor" for another key class.
  void CheckMainIndex(int32_t number);
  // Nothing when the main indices are not reachable.
  TnxIndexDescriptor* GetMainIndex();

  void IndexNumberChanged(int32_t phase, int32_t oldNumber, int32_t newNumber) override;
  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  // Checks the index and gives its key the locale and compare flags.
  void Validate() override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

private:
  int32_t FMainIndex = -1;
  bool FIgnoreCase = true;
};

// ------------------------------------------------------------- token keys

// A token key of "Fulltext$Indices": 16-bit prefix, 16-bit length, the
// token, and the 16-bit field when per field.
class TnxBitArrayTokenKeyDescriptor : public TnxBaseKeyDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxBitArrayTokenKeyDescriptor, EnxBitArrayTokenKeyDescriptorException)

public:
  explicit TnxBitArrayTokenKeyDescriptor(TnxDictionaryItem* owner);

  int32_t MaxTokenSize() const noexcept { return FMaxTokenSize; }
  bool PerField() const noexcept { return FPerField; }
  bool Reverse() const noexcept { return FReverse; }
  int32_t Locale() const noexcept { return FLocale; }
  int32_t CompareFlags() const noexcept { return FCompareFlags; }
  void SetMaxTokenSize(int32_t size);
  void SetPerField(bool value);
  void SetReverse(bool value);
  void SetLocale(int32_t locale);
  void SetCompareFlags(int32_t flags);

  // 2 x maximum token size + 6, less 2 without the field.
  int32_t GetKeyLength() override;
  bool MayContainNulls() override { return false; }

  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;

private:
  int32_t FMaxTokenSize = nxDefaultMaxTokenSize;
  bool FPerField = false;
  bool FReverse = false;
  int32_t FLocale = 0;
  int32_t FCompareFlags = 0;
};

// A token key of a main index: 16-bit length, the token, and the 32-bit
// location when it includes it.
class TnxMainIndexTokenKeyDescriptor : public TnxBaseKeyDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxMainIndexTokenKeyDescriptor,
                           EnxMainIndexTokenKeyDescriptorException)

public:
  explicit TnxMainIndexTokenKeyDescriptor(TnxDictionaryItem* owner);

  int32_t MaxTokenSize() const noexcept { return FMaxTokenSize; }
  bool IncludeLocation() const noexcept { return FIncludeLocation; }
  int32_t Locale() const noexcept { return FLocale; }
  int32_t CompareFlags() const noexcept { return FCompareFlags; }
  void SetMaxTokenSize(int32_t size);
  void SetIncludeLocation(bool value);
  void SetLocale(int32_t locale);
  void SetCompareFlags(int32_t flags);

  // 2 x maximum token size + 6, less 4 without the location.
  int32_t GetKeyLength() override;
  bool MayContainNulls() override { return false; }

  // Version 2 when it includes the location, which engines before 20700
  // cannot read (12039).
  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;

private:
  int32_t FMaxTokenSize = nxDefaultMaxTokenSize;
  bool FIncludeLocation = false;
  int32_t FLocale = 0;
  int32_t FCompareFlags = 0;
};

}  // namespace nx
