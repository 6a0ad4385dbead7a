// Key and index descriptors. A table's indexes are the main indices
// descriptor's ordered index descriptors; each names the file that holds
// it, the engine that keeps it, its duplicates rule and a key descriptor
// that says what a key is: the record reference alone, or a composite of
// key fields (with or without per-field null flags). Key fields name a
// field, its direction, its null ordering, the engine that compares it and
// how much of the field the key keeps. The key and index engines are
// chosen and sized from these descriptors.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nxsdDataDictionaryField.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsdDataDictionaryItem.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsdDataDictionaryStorage.h"

namespace nx {

class TnxBaseFilterDescriptor;
class TnxCompKeyDescriptor;
class TnxTextKeyFieldDescriptor;

// Where nulls sort in a key, or which keys a null field keeps out.
enum TnxNullBehaviour : uint8_t {
  nbTop = 0,
  nbBottom = 1,
  nbAsAscend = 2,
  nbFilterNull = 3,
  nbFilterNonNull = 4,
};
// The names the stream holds, by value.
inline constexpr std::array<std::string_view, 5> nxNullBehaviourNames = {
    "nbTop", "nbBottom", "nbAsAscend", "nbFilterNull", "nbFilterNonNull"};

// The field number of a key field that stands for the field descriptor it
// belongs to (through its parents): the key field of a min/max or
// no-change validation.
inline constexpr int32_t nxOwningFieldNumber = std::numeric_limits<int32_t>::min();

// Duplicates modes of an index.
inline constexpr uint8_t nxIndexUnique = 0;
// Unique, except that keys holding a null may repeat.
inline constexpr uint8_t nxIndexUniqueUnlessNull = 1;
inline constexpr uint8_t nxIndexDuplicates = 2;

// ------------------------------------------------------------ key fields

class TnxKeyFieldDescriptor : public TnxLocalizedDictionaryItem, public TnxFieldBoundDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxKeyFieldDescriptor, EnxKeyFieldDescriptorException)

public:
  explicit TnxKeyFieldDescriptor(TnxDictionaryItem* owner);
  ~TnxKeyFieldDescriptor() override;
  // The creating operation of the family (TnxKeyFieldDescriptor without
  // Cls): the item under Owner, ascending, listening to the fields unless
  // FieldNumber is nxOwningFieldNumber.
  static std::unique_ptr<TnxKeyFieldDescriptor> Create(TnxDictionaryItem* owner,
                                                       int32_t fieldNumber,
                                                       const TnxItemClass* cls = nullptr);

  const std::string& Description() const noexcept { return FDescription; }
  const std::string& KeyFieldEngine() const noexcept { return FKeyFieldEngine; }
  bool Ascending() const noexcept { return FAscending; }
  int32_t OverrideLengthBytes() const noexcept { return FOverrideLengthBytes; }
  int32_t OverrideLengthChars() const noexcept { return FOverrideLengthChars; }
  TnxNullBehaviour NullBehaviour() const noexcept { return FNullBehaviour; }
  void SetDescription(std::string_view description);
  void SetKeyFieldEngine(std::string_view name);
  void SetAscending(bool ascending);
  void SetOverrideLengthBytes(int32_t bytes);
  void SetOverrideLengthChars(int32_t chars);
  void SetNullBehaviour(TnxNullBehaviour behaviour);

  // Whether the field number lies inside the table's fields.
  virtual bool IsValidForTable(TnxDictionaryItem& table);
  // True unless nulls are filtered out or the field is required.
  virtual bool MayBeNull();
  // The key field as a text key field, else nil: planning a query asks it
  // of every segment.
  virtual TnxTextKeyFieldDescriptor* AsTextKeyField() noexcept { return nullptr; }

  // The field the key field stands for; nothing when it cannot be found.
  TnxFieldDescriptor* GetFieldDescriptor();
  // Characters of the string types the key keeps; 0 for other types.
  int32_t GetKeyLengthChars();
  // Bytes of the field the key keeps.
  int32_t GetKeyLengthBytes();

  // The locale of the field when it is found.
  TnxLocaleDescriptor* GetInheritedLocaleDescriptor() override;
  void FieldNumberChanged(int32_t phase, int32_t oldNumber, int32_t newNumber) override;
  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  void Validate() override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

protected:
  // Second phase of Create.
  virtual void InitKeyField(int32_t fieldNumber);
  // Whether the older block may carry an own locale (written in a part of
  // the descendant's own).
  virtual bool KeepsLocaleInOlderBlock() const noexcept { return false; }

private:
  std::string FDescription;
  std::string FKeyFieldEngine;
  bool FAscending = true;
  int32_t FOverrideLengthBytes = 0;
  int32_t FOverrideLengthChars = 0;
  TnxNullBehaviour FNullBehaviour = nbTop;
};

class TnxTextKeyFieldDescriptor : public TnxKeyFieldDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxTextKeyFieldDescriptor, EnxTextKeyFieldDescriptorException)

public:
  explicit TnxTextKeyFieldDescriptor(TnxDictionaryItem* owner);

  TnxTextKeyFieldDescriptor* AsTextKeyField() noexcept override { return this; }
  bool IgnoreCase() const noexcept { return FIgnoreCase; }
  void SetIgnoreCase(bool ignoreCase);

  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

private:
  bool FIgnoreCase = false;
};

// A text key field whose locale is written even for older targets.
class TnxExtTextKeyFieldDescriptor : public TnxTextKeyFieldDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxExtTextKeyFieldDescriptor, EnxExtTextKeyFieldDescriptorException)

public:
  explicit TnxExtTextKeyFieldDescriptor(TnxDictionaryItem* owner);

  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;

protected:
  bool KeepsLocaleInOlderBlock() const noexcept override { return true; }
};

// ------------------------------------------------------------------ keys

class TnxBaseKeyDescriptor : public TnxDictionaryItem {
  NX_DICTIONARY_ITEM_CLASS(TnxBaseKeyDescriptor, EnxBaseKeyDescriptorException)

public:
  explicit TnxBaseKeyDescriptor(TnxDictionaryItem* owner);
  ~TnxBaseKeyDescriptor() override;
  // The creating operation of the family; Cls is required (the base is
  // abstract).
  static std::unique_ptr<TnxBaseKeyDescriptor> Create(TnxDictionaryItem* owner,
                                                      const TnxItemClass& cls);

  virtual bool IsValidForTable(TnxDictionaryItem& table);
  // Bytes of one key.
  virtual int32_t GetKeyLength();
  virtual bool MayContainNulls();
  // The key as one of key fields, else nil: planning a query asks it of
  // every index.
  virtual TnxCompKeyDescriptor* AsCompKey() noexcept { return nullptr; }

  // The filter that restricts which records the index holds.
  TnxBaseFilterDescriptor* Filter() const noexcept { return FFilter.get(); }
  // Takes the descriptor over; nothing removes the filter.
  void SetFilter(std::unique_ptr<TnxBaseFilterDescriptor> filter);

  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;

private:
  std::unique_ptr<TnxBaseFilterDescriptor> FFilter;
};

// The key is the 8-byte record reference.
class TnxRefKeyDescriptor : public TnxBaseKeyDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxRefKeyDescriptor, EnxRefKeyDescriptorException)

public:
  explicit TnxRefKeyDescriptor(TnxDictionaryItem* owner);

  int32_t GetKeyLength() override { return 8; }
  bool MayContainNulls() override { return false; }

  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
};

// The key fields' bytes followed by one null flag per key field.
class TnxCompKeyDescriptor : public TnxBaseKeyDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxCompKeyDescriptor, EnxCompKeyDescriptorException)

public:
  explicit TnxCompKeyDescriptor(TnxDictionaryItem* owner);
  ~TnxCompKeyDescriptor() override;

  TnxCompKeyDescriptor* AsCompKey() noexcept override { return this; }

  // A key field of Cls (GetKeyFieldClass without one) appended, or
  // inserted at Position (9999 "Index out of bounds: %d" outside
  // 0..count).
  virtual TnxKeyFieldDescriptor& AddKeyField(int32_t fieldNumber,
                                             const TnxItemClass* cls = nullptr);
  virtual TnxKeyFieldDescriptor& InsertKeyField(int32_t position, int32_t fieldNumber,
                                                const TnxItemClass* cls = nullptr);
  virtual const TnxItemClass& GetKeyFieldClass() const;
  // 9999 "Index out of bounds: %d".
  TnxKeyFieldDescriptor& GetKeyField(int32_t position) const;
  int32_t GetKeyFieldCount() const noexcept { return static_cast<int32_t>(FKeyFields.size()); }
  void ClearKeyFields();

  bool IsValidForTable(TnxDictionaryItem& table) override;
  // Computed each time while the dictionary can change; kept while it is
  // read-only and cached.
  int32_t GetKeyLength() override;
  bool MayContainNulls() override;

  void BeginCache() override;
  void EndCache() override;
  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  void Validate() override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

protected:
  // The bytes of the key fields, saturated at the largest 32-bit value.
  int64_t KeyFieldsLength();
  // The key length as the class computes it.
  virtual int64_t ComputeKeyLength();

private:
  std::vector<std::unique_ptr<TnxKeyFieldDescriptor>> FKeyFields;
  int32_t FKeyLength = -1;
};

// The key fields' bytes alone; every key field's field must be required.
class TnxNoNullCompKeyDescriptor : public TnxCompKeyDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxNoNullCompKeyDescriptor, EnxNoNullCompKeyDescriptorException)

public:
  explicit TnxNoNullCompKeyDescriptor(TnxDictionaryItem* owner);

  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  void Validate() override;

protected:
  int64_t ComputeKeyLength() override { return KeyFieldsLength(); }
};

// --------------------------------------------------------------- indexes

class TnxIndexDescriptor : public TnxDictionaryItem, public TnxFileBoundDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxIndexDescriptor, EnxIndexDescriptorException)

public:
  explicit TnxIndexDescriptor(TnxDictionaryItem* owner);
  ~TnxIndexDescriptor() override;
  // The creating operation of the family (TnxIndexDescriptor without Cls):
  // the name checked (10022), listening to the files, a key descriptor of
  // KeyClass (TnxCompKeyDescriptor without one), engine "nx1xDefault".
  static std::unique_ptr<TnxIndexDescriptor> Create(TnxDictionaryItem* owner,
                                                    std::string_view name, int32_t fileNumber,
                                                    const TnxItemClass* keyClass = nullptr,
                                                    const TnxItemClass* cls = nullptr);
  // Without an owner.
  static std::unique_ptr<TnxIndexDescriptor> CreateDetached(int32_t indexNumber,
                                                            const TnxItemClass* keyClass,
                                                            int32_t fileNumber,
                                                            std::string_view name,
                                                            const TnxItemClass* cls = nullptr);

  const std::string& Name() const noexcept { return FName; }
  const std::string& IndexEngine() const noexcept { return FIndexEngine; }
  const std::string& Description() const noexcept { return FDescription; }
  uint8_t DuplicatesMode() const noexcept { return FDuplicatesMode; }
  int32_t IndexNumber() const noexcept { return FIndexNumber; }
  TnxBaseKeyDescriptor& KeyDescriptor() const noexcept { return *FKeyDescriptor; }
  void SetIndexEngine(std::string_view name);
  void SetDescription(std::string_view description);
  // 0 unique, 1 unique unless a key holds a null, 2 duplicates; other
  // values raise 10004.
  void SetDuplicatesMode(uint8_t mode);
  // Kept by the indices descriptor.
  void SetIndexNumber(int32_t number) noexcept { FIndexNumber = number; }

  // The file number inside the table's files (8712 without them) and a
  // key that suits the table.
  virtual bool IsValidForTable(TnxDictionaryItem& table);
  // The file at the index's number; nothing when none is reachable.
  TnxFileDescriptor* GetFileDescriptor();

  void FileNumberChanged(int32_t phase, int32_t oldNumber, int32_t newNumber) override;
  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  void Validate() override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

protected:
  // Second phase of Create.
  virtual void InitIndex(std::string_view name, int32_t fileNumber, const TnxItemClass* keyClass);

private:
  std::string FName;
  std::string FIndexEngine;
  std::string FDescription;
  std::unique_ptr<TnxBaseKeyDescriptor> FKeyDescriptor;
  uint8_t FDuplicatesMode = nxIndexUnique;
  int32_t FIndexNumber = 0;
};

class TnxBaseIndicesDescriptor : public TnxDictionaryItem, public TnxSectionedDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxBaseIndicesDescriptor, EnxBaseIndicesDescriptorException)

public:
  explicit TnxBaseIndicesDescriptor(TnxDictionaryItem* owner);
  ~TnxBaseIndicesDescriptor() override;
  // The creating operation of the family (the class itself without Cls).
  static std::unique_ptr<TnxBaseIndicesDescriptor> Create(TnxDictionaryItem* owner,
                                                          std::string_view headerSection,
                                                          const TnxItemClass* cls = nullptr);

  virtual const TnxItemClass& GetKeyDescriptorClass() const;
  virtual const TnxItemClass& GetIndexDescriptorClass() const;
  virtual void NotifyIndexListeners(int32_t phase, int32_t oldNumber, int32_t newNumber);
  // Frees every index; with Notify, listeners hear phase 1 for every index
  // from the last to the first before and phase 0 after.
  virtual void Clear(bool notify);
  // 10022 for a name that is not an identifier, 10027 "Duplicated index
  // name: %s" for a name present without regard to case, 9999 "Invalid
  // file number: %d" for a file the table does not have.
  virtual TnxIndexDescriptor& AddIndex(std::string_view name, int32_t fileNumber,
                                       uint8_t duplicatesMode, std::string_view description,
                                       const TnxItemClass* keyClass = nullptr,
                                       const TnxItemClass* indexClass = nullptr);
  TnxIndexDescriptor& AddIndexByFlag(std::string_view name, int32_t fileNumber,
                                     bool allowDuplicates, std::string_view description,
                                     const TnxItemClass* keyClass = nullptr,
                                     const TnxItemClass* indexClass = nullptr);

  int32_t IndexCount() const noexcept { return static_cast<int32_t>(FIndexes.size()); }
  // 9999 "Index out of bounds: %d".
  TnxIndexDescriptor& Index(int32_t number) const;
  // Without regard to case; nothing or -1 when none.
  TnxIndexDescriptor* GetIndexByName(std::string_view name) const noexcept;
  int32_t GetIndexNumberByName(std::string_view name) const noexcept;
  // A number out of range does nothing; a listener may refuse (15502).
  void RemoveIndex(int32_t number);
  void RemoveIndexByName(std::string_view name);
  // RemoveIndex that hands the index back instead of freeing it, and its
  // inverse, which puts such an index back at Number (listeners hear an
  // insertion there).
  std::unique_ptr<TnxIndexDescriptor> TakeIndex(int32_t number);
  void RestoreIndex(int32_t number, std::unique_ptr<TnxIndexDescriptor> index);

  const std::string& IndicesEngine() const noexcept { return FIndicesEngine; }
  void SetIndicesEngine(std::string_view name);

  // One index as the indices block lists it: index class name, key class
  // name, name, file number, then the index block. The older dictionary
  // layout lists its indexes the same way.
  void WriteIndexEntry(TnxWriter& writer, int32_t number, int32_t targetVersion) const;
  // Creates the index from its entry with the next number and lets it read
  // its block.
  TnxIndexDescriptor& ReadIndexEntry(TnxReader& reader);

  TnxNumberListeners* GetNumberListeners() noexcept override { return &FListeners; }
  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  void Validate() override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

private:
  void FreeIndexes() noexcept;
  void Renumber(int32_t from) noexcept;

  std::string FIndicesEngine;
  TnxNumberListeners FListeners{TnxNumberKind::nkIndex};
  std::vector<std::unique_ptr<TnxIndexDescriptor>> FIndexes;
};

// The table's indices, with its default index (-1 exactly when there are
// no indexes).
class TnxMainIndicesDescriptor : public TnxBaseIndicesDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxMainIndicesDescriptor, EnxMainIndicesDescriptorException)

public:
  explicit TnxMainIndicesDescriptor(TnxDictionaryItem* owner);

  int32_t DefaultIndex() const noexcept { return FDefaultIndex; }
  // -1 without indexes, a negative number gives 0, a number beyond the
  // last index raises 9999 "Invalid default index number: %d".
  void SetDefaultIndex(int32_t number);
  // A copy of an index of another dictionary (or of this one) under the
  // source's name; the source is left as it is. When the copy fails the
  // new index is removed again.
  TnxIndexDescriptor& AddIndexFrom(const TnxIndexDescriptor& source);
  // The same, in the file FileNumber of this dictionary.
  TnxIndexDescriptor& AddIndexFrom(const TnxIndexDescriptor& source, int32_t fileNumber);

  void NotifyIndexListeners(int32_t phase, int32_t oldNumber, int32_t newNumber) override;
  void Clear(bool notify) override;
  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  void Validate() override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

private:
  int32_t FDefaultIndex = -1;
};

}  // namespace nx
