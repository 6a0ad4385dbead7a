// Table descriptors and the data dictionary. A table descriptor describes
// one table: its fields, how its records, BLOBs and auto-increment value
// are stored, its indexes, its custom descriptors (referential integrity,
// full text) and its nested tables. The data dictionary is the root table
// descriptor of a table file: it adds the files and the stream descriptor,
// the dictionary version and header signature, the encryption engine, the
// table's base name, the item-ID counter and a read-only state, and it is
// what the dictionary stream holds.
//
// A dictionary is built and loaded by one thread; once MakeReadOnly has
// run it may be read by many, since nothing changes it any more.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Classes.h"
#include "nxsdDataDictionaryFieldsDescriptor.h"
#include "nxsdDataDictionaryIndices.h"
#include "nxsdDataDictionaryItem.h"
#include "nxsdDataDictionaryLocale.h"
#include "nxsdDataDictionaryStorage.h"

namespace nx {

class TnxBaseTableDescriptor;
class TnxNestedTableDescriptor;

// The frame of the dictionary stream.
inline constexpr std::string_view nxDictionaryStreamIdent = "RozizAZ";
// Header signatures: they select the table file's header format.
inline constexpr std::string_view nxHeaderSignatureOld = "NX!1";
inline constexpr std::string_view nxHeaderSignatureCurrent = "NX!2";
// The bytes of a bookmark before the key.
inline constexpr int32_t nxBookmarkHeaderSize = 24;
// Name and description of the index of a new dictionary.
inline constexpr std::string_view nxSequentialAccessIndexName = "Sequential Access Index";
inline constexpr std::string_view nxDefaultDataFileDescription = "Data/DataDict File";
// How deep nested tables may nest: every level costs the readers and
// writers of the stream a few frames of stack.
inline constexpr int32_t nxMaxNestedTableDepth = 64;

// ------------------------------------------------------ custom descriptors

// The base of the descriptors other layers hang on a table (referential
// integrity, full text). Its block is the item block; descendants add
// theirs. The name is written by the list, not by the block.
class TnxBaseCustomDescriptor : public TnxDictionaryItem {
  NX_DICTIONARY_ITEM_CLASS(TnxBaseCustomDescriptor, EnxBaseCustomDescriptorException)

public:
  explicit TnxBaseCustomDescriptor(TnxDictionaryItem* owner);
  // The creating operation of the family (TnxBaseCustomDescriptor without
  // Cls). The name must be an identifier (a leading dollar sign allowed);
  // 10068 before anything is created.
  static std::unique_ptr<TnxBaseCustomDescriptor> Create(TnxDictionaryItem* owner,
                                                         std::string_view name,
                                                         const TnxItemClass* cls = nullptr);

  const std::string& Name() const noexcept { return FName; }

  void Validate() override;
  // The name takes part with its case.
  bool IsEqual(const TnxDictionaryItem& other) const override;

protected:
  // Second phase of Create.
  virtual void InitCustomDescriptor(std::string_view name);

private:
  std::string FName;
};

class TnxCustomDescsDescriptor : public TnxDictionaryItem {
  NX_DICTIONARY_ITEM_CLASS(TnxCustomDescsDescriptor, EnxCustomDescsDescriptorException)

public:
  explicit TnxCustomDescsDescriptor(TnxDictionaryItem* owner);
  ~TnxCustomDescsDescriptor() override;
  static std::unique_ptr<TnxCustomDescsDescriptor> Create(TnxDictionaryItem* owner,
                                                          const TnxItemClass* cls = nullptr);

  // 10068 for a name that is not an identifier, 10009 "Duplicated custom
  // descriptor name: %s" for one present without regard to case.
  TnxBaseCustomDescriptor& AddCustomDescriptor(std::string_view name,
                                               const TnxItemClass* cls = nullptr);
  // An index out of range does nothing.
  void RemoveCustomDescriptor(int32_t index);
  // Without regard to case; -1 when none.
  int32_t IndexOfCustomDescriptor(std::string_view name) const noexcept;
  void ClearCustomDescriptors();
  int32_t CustomDescriptorCount() const noexcept {
    return static_cast<int32_t>(FDescriptors.size());
  }
  // 9999 "Index out of bounds: %d".
  TnxBaseCustomDescriptor& CustomDescriptor(int32_t index) const;

  // One member as the lists of both stream layouts hold it: class name,
  // name, then the member's block.
  void WriteCustomEntry(TnxWriter& writer, int32_t index, int32_t targetVersion) const;
  TnxBaseCustomDescriptor& ReadCustomEntry(TnxReader& reader);

  // Refused for older targets (12039).
  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  void Validate() override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

private:
  std::vector<std::unique_ptr<TnxBaseCustomDescriptor>> FDescriptors;
};

// ------------------------------------------------------------ nested tables

class TnxTablesDescriptor : public TnxDictionaryItem {
  NX_DICTIONARY_ITEM_CLASS(TnxTablesDescriptor, EnxTablesDescriptorException)

public:
  explicit TnxTablesDescriptor(TnxDictionaryItem* owner);
  ~TnxTablesDescriptor() override;
  static std::unique_ptr<TnxTablesDescriptor> Create(TnxDictionaryItem* owner,
                                                     const TnxItemClass* cls = nullptr);

  // 10039 "Invalid table name." for a name that is not an identifier (or
  // is "." or "..", which a table path reads as steps), 10009 "Duplicated
  // table name: %s" for one present without regard to case, 10004 for a
  // table nested deeper than nxMaxNestedTableDepth.
  TnxNestedTableDescriptor& AddTable(std::string_view name, const TnxItemClass* cls = nullptr);
  // 10024 "Table does not exist." when absent.
  TnxNestedTableDescriptor& GetTable(std::string_view name) const;
  // Without regard to case; -1 when none.
  int32_t IndexOfTable(std::string_view name) const noexcept;
  // Cleared, then every name with its table as object.
  void GetTableNames(TStringList& list) const;
  void ClearTables();
  int32_t TableCount() const noexcept { return static_cast<int32_t>(FTables.size()); }
  // 9999 "Index out of bounds: %d".
  TnxNestedTableDescriptor& Table(int32_t index) const;

  // Refused for older targets (12039).
  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  void Validate() override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

private:
  std::vector<std::unique_ptr<TnxNestedTableDescriptor>> FTables;
};

// ---------------------------------------------------------------- tables

// A table's own locale, when present, is inherited by its fields and key
// fields. The table keeps the constraint names of all its items.
class TnxBaseTableDescriptor : public TnxLocalizedDictionaryItem,
                               public InxTableStorageDescriptors {
  NX_DICTIONARY_ITEM_CLASS(TnxBaseTableDescriptor, EnxBaseTableDescriptorException)

public:
  ~TnxBaseTableDescriptor() override;

  // --- the virtual operations

  // Frees the custom descriptors, the indices (with index notifications),
  // the fields (without), the record, BLOB, own locale and auto-increment
  // descriptors and the nested tables. The base ignores KeepEmpty.
  virtual void Clear(bool keepEmpty);
  // A dictionary answers its base name, a nested table "<parent>:<name>".
  virtual std::string GetTableName() const;
  // The source's locale, fields (none required) and nested tables, heap
  // records of the "Variable" engine with default compression. Default
  // values, validations, indexes, BLOB and auto-increment descriptors are
  // not copied.
  virtual void InitFromTable(TnxBaseTableDescriptor& source);
  // False when the index carries a constraint name this table already
  // knows; otherwise whether the index suits this table.
  virtual bool CanAcceptItem(TnxIndexDescriptor& item);

  // --- sub-descriptors

  TnxFieldsDescriptor& FieldsDescriptor() const noexcept { return *FFieldsDescriptor; }
  TnxBaseBlobDescriptor* BlobDescriptor() const noexcept { return FBlobDescriptor.get(); }
  TnxBaseRecordDescriptor* RecordDescriptor() const noexcept { return FRecordDescriptor.get(); }
  TnxMainIndicesDescriptor* IndicesDescriptor() const noexcept {
    return FIndicesDescriptor.get();
  }
  TnxBaseAutoIncDescriptor* AutoIncDescriptor() const noexcept {
    return FAutoIncDescriptor.get();
  }
  TnxCustomDescsDescriptor& CustomDescsDescriptor() const noexcept { return *FCustomDescs; }
  TnxTablesDescriptor& TablesDescriptor() const noexcept { return *FTables; }

  // Each replaces the present sub-descriptor with one of Cls (the default
  // class without one) in its header section.
  TnxBaseRecordDescriptor& CreateRecordDescriptor(const TnxItemClass* cls = nullptr);
  TnxBaseBlobDescriptor& CreateBlobDescriptor(const TnxItemClass* cls = nullptr) override;
  TnxBaseAutoIncDescriptor& CreateAutoIncDescriptor(const TnxItemClass* cls = nullptr) override;
  TnxMainIndicesDescriptor& CreateIndicesDescriptor(const TnxItemClass* cls = nullptr);
  void RemoveRecordDescriptor();
  void RemoveBlobDescriptor();
  void RemoveAutoIncDescriptor();
  // Clears the indexes with notifications first.
  void RemoveIndicesDescriptor();
  TnxMainIndicesDescriptor& EnsureIndicesDescriptor();
  // Clear without keeping the table empty.
  void ClearAll();

  TnxBaseBlobDescriptor* GetBlobDescriptor() override { return FBlobDescriptor.get(); }
  TnxBaseAutoIncDescriptor* GetAutoIncDescriptor() override { return FAutoIncDescriptor.get(); }

  // --- look-ups

  // The item registered under Name; nothing when none.
  TnxDictionaryItem* FindConstraint(std::string_view name) const;
  // -1 when absent.
  int32_t GetFieldIndexByName(std::string_view name) const;
  int32_t GetIndexNumberByName(std::string_view name) const;
  // 24 without indexes, else 24 + the index's key length; 9999 "Index out
  // of bounds: %d" for a number the table does not have.
  int32_t GetBookmarkSize(int32_t indexNumber) const;
  // The first table descriptor above this one; nothing for a root.
  TnxBaseTableDescriptor* GetParentTable() const noexcept;
  // Follows a ":"-separated path of nested table names from Table: an
  // empty path is Table itself, "." stays, ".." goes to the parent table.
  // 10024 "Table does not exist." for a step that leads nowhere.
  static TnxBaseTableDescriptor& ResolveTablePath(TnxBaseTableDescriptor& table,
                                                  std::string_view path);

  // --- overrides

  // 10009 "Constraint name already in use: "<name>"".
  void RegisterConstraintName(TnxDictionaryItem& item, const std::string& name) override;
  void UnregisterConstraintName(TnxDictionaryItem& item, const std::string& name) override;
  // The table's own sub-descriptors answer for their classes, True even
  // when absent.
  bool FindRelatedDescriptor(const TnxItemClass& cls, TnxDictionaryItem*& item,
                             TnxDictionaryItem* origin) override;
  // The table block; refused for older targets (12039).
  void WriteToWriter(TnxWriter& writer, int32_t targetVersion) const override;
  void ReadFromReader(TnxReader& reader) override;
  // A record descriptor is required (10004); validating fields may create
  // the BLOB and auto-increment descriptors.
  void Validate() override;
  bool IsEqual(const TnxDictionaryItem& other) const override;

protected:
  explicit TnxBaseTableDescriptor(TnxDictionaryItem* owner);
  // Second phase of every table's creation: the fields descriptor, the
  // custom descriptors and the nested tables, owned by the table.
  void InitTable();
  // Frees everything the table owns without asking whether the dictionary
  // is writable; for destructors.
  void ReleaseTable() noexcept;

private:
  std::unique_ptr<TnxFieldsDescriptor> FFieldsDescriptor;
  std::unique_ptr<TnxBaseBlobDescriptor> FBlobDescriptor;
  std::unique_ptr<TnxBaseRecordDescriptor> FRecordDescriptor;
  std::unique_ptr<TnxMainIndicesDescriptor> FIndicesDescriptor;
  std::unique_ptr<TnxBaseAutoIncDescriptor> FAutoIncDescriptor;
  std::unique_ptr<TnxCustomDescsDescriptor> FCustomDescs;
  std::unique_ptr<TnxTablesDescriptor> FTables;
  // Sorted, without regard to case, the item as object; present while a
  // name is registered.
  std::unique_ptr<TStringList> FConstraintNames;
};

class TnxNestedTableDescriptor : public TnxBaseTableDescriptor {
  NX_DICTIONARY_ITEM_CLASS(TnxNestedTableDescriptor, EnxNestedTableDescriptorException)

public:
  explicit TnxNestedTableDescriptor(TnxDictionaryItem* owner);
  // The creating operation of the family (TnxNestedTableDescriptor without
  // Cls); 10039 "Invalid table name." before anything is created.
  static std::unique_ptr<TnxNestedTableDescriptor> Create(TnxDictionaryItem* owner,
                                                          std::string_view name,
                                                          const TnxItemClass* cls = nullptr);

  const std::string& Name() const noexcept { return FName; }
  std::string GetTableName() const override;
  // Also the name, without regard to case.
  bool IsEqual(const TnxDictionaryItem& other) const override;

protected:
  // Second phase of Create, after the table's own.
  virtual void InitNestedTable(std::string_view name);

private:
  std::string FName;
};

// -------------------------------------------------------- data dictionary

class TnxDataDictionary : public TnxBaseTableDescriptor,
                          public InxDictionaryRoot,
                          public InxDictionaryVersion {
  NX_DICTIONARY_ITEM_CLASS(TnxDataDictionary, EnxDataDictionaryException)

public:
  // A new dictionary of Cls (TnxDataDictionary without one), holding the
  // default dictionary: a stream descriptor, a record descriptor, one data
  // file and the sequential access index.
  static std::unique_ptr<TnxDataDictionary> Create(const TnxItemClass* cls = nullptr);
  template <class T>
  static std::unique_ptr<T> CreateAs() {
    return std::unique_ptr<T>(static_cast<T*>(Create(&T::ClassInfo()).release()));
  }
  ~TnxDataDictionary() override;

  // --- state

  int32_t Version() const noexcept { return FVersion; }
  // 1, 2 or 3; 10004 otherwise.
  void SetVersion(int32_t version);
  uint32_t ItemIDCounter() const noexcept { return FItemIDCounter; }
  const std::string& BaseName() const noexcept { return FBaseName; }
  bool ReadOnly() const noexcept { return FReadOnly; }
  // Read-only for good, its stream saved once: every copy made of it by
  // Assign loads that stream instead of saving the dictionary again.
  void Freeze();
  // Loaded by Assign from Frozen's image and changed by nothing since: equal
  // to it without comparing item by item.
  bool IsUnchangedCopyOf(const TnxDataDictionary& frozen) const noexcept {
    return FLoadedImage && FLoadedImage == frozen.FSavedImage;
  }
  // Four bytes.
  const std::string& HeaderSignature() const noexcept { return FHeaderSignature; }
  // 10004 unless exactly four bytes.
  void SetHeaderSignature(std::string_view signature);
  // Empty when the table is not encrypted.
  const std::string& EncryptionEngine() const noexcept { return FEncryptionEngine; }
  void SetEncryptionEngine(std::string_view name);
  TnxFilesDescriptor& FilesDescriptor() const noexcept { return *FFiles; }
  TnxBaseStreamDescriptor* StreamDescriptor() const noexcept { return FStreamDescriptor.get(); }

  // Section "Stream"; TnxBaseStreamDescriptor without Cls.
  TnxBaseStreamDescriptor& CreateStreamDescriptor(const TnxItemClass* cls = nullptr);
  void RemoveStreamDescriptor();

  // --- the virtual operations

  // Refused while read-only (15500): a dictionary shared between threads
  // stays as it is. Keeps the item-ID counter; without KeepEmpty the
  // default dictionary is made again.
  void Clear(bool keepEmpty) override;
  // 15500 "The data dictionary is read only".
  void CheckWritable() override;
  std::string GetTableName() const override { return FBaseName; }
  // The table's copy without indexes.
  void InitFromTable(TnxBaseTableDescriptor& source) override;
  bool FindRelatedDescriptor(const TnxItemClass& cls, TnxDictionaryItem*& item,
                             TnxDictionaryItem* origin) override;
  // From another dictionary through a stream of the current version, with
  // the source's base name; other sources as the item.
  void Assign(const TnxPersistent* source) override;
  using TnxDictionaryItem::Assign;
  // Also the encryption engine, the stream and the files descriptors;
  // version, signature, base name and counter take no part.
  bool IsEqual(const TnxDictionaryItem& other) const override;
  // With Upgrade, raises version 1 and 2 to 3 and "NX!1" to "NX!2" first.
  // A stream descriptor is required (10004); then the stream, the files
  // and the table are validated.
  virtual void CheckValid(bool upgrade);
  // The bytes of a block of the size code; the storage's dictionary
  // subtracts its per-block overheads.
  int32_t GetUsableBlockSize(uint8_t blockSizeCode) override;
  uint32_t NextItemID() override;
  int32_t GetDictionaryVersion() const override { return FVersion; }

  // --- sharing and streams

  // Read-only from now on, with the cached values of the whole tree.
  void MakeReadOnly();
  // Reads the whole stream into the dictionary and checks it (without
  // upgrading). A failure leaves the default dictionary, never a partly
  // read one; a stream that ends inside a value or holds a value of the
  // wrong kind raises 15498.
  void LoadFromStream(TStream& stream, std::string_view baseName);
  void SaveToStream(TStream& stream, int32_t targetVersion = nxDictionaryTargetCurrent) const;
  // The current layout for a version-3 dictionary and a target of 20000
  // or later, else the older layout. What the older layout cannot hold is
  // refused: a table locale and the newer field types with 15498 "Higher
  // dictionary version required", nested tables, record validations and
  // the contents of descriptors it writes no block for with 12039.
  void WriteDictionaryStream(TnxWriter& writer, int32_t targetVersion) const;
  // Either layout.
  void ReadDictionaryStream(TnxReader& reader);

protected:
  explicit TnxDataDictionary(TnxDictionaryItem* owner);
  // For the storage's dictionary, which is made writable again before it
  // is changed.
  void SetReadOnly(bool readOnly) noexcept {
    FReadOnly = readOnly;
    if (!readOnly) {
      FSavedImage.reset();
      FLoadedImage.reset();
      ForgetWrittenImage();
    }
  }
  // The storage's dictionary takes the base name of its table file.
  void SetBaseName(std::string_view name) { FBaseName = name; }
  // Second phase of Create: the table's parts, the files, the default
  // dictionary.
  virtual void InitDictionary();

private:
  void MakeDefaultContents();
  void WriteCurrentLayout(TnxWriter& writer, int32_t targetVersion) const;
  void WriteOlderLayout(TnxWriter& writer, int32_t targetVersion) const;
  void CheckOlderLayoutCanHold() const;
  void ReadCurrentLayout(TnxReader& reader);
  void ReadOlderLayout(TnxReader& reader);
  void ReadOlderFiles(TnxReader& reader);
  void ReadOlderIndexes(TnxReader& reader);

  int32_t FVersion = nxDictionaryVersionCurrent;
  uint32_t FItemIDCounter = 0;
  std::string FBaseName;
  bool FReadOnly = false;
  // Kept by Freeze while the dictionary stays read-only.
  std::shared_ptr<const std::vector<uint8_t>> FSavedImage;
  // The frozen image Assign loaded, until anything asks to change this
  // dictionary (every change asks CheckWritable first).
  std::shared_ptr<const std::vector<uint8_t>> FLoadedImage;
  // The stream last written while read-only, for its target version: a
  // reply names the same result table's dictionary on every run. Readers
  // of a read-only dictionary may be on several threads.
  struct TWrittenImage {
    int32_t TargetVersion;
    std::vector<uint8_t> Bytes;
  };
  void ForgetWrittenImage() noexcept;
  mutable std::mutex FWrittenImageLock;
  mutable std::shared_ptr<const TWrittenImage> FWrittenImage;
  std::unique_ptr<TnxFilesDescriptor> FFiles;
  std::unique_ptr<TnxBaseStreamDescriptor> FStreamDescriptor;
  std::string FHeaderSignature{nxHeaderSignatureCurrent};
  std::string FEncryptionEngine;
};

}  // namespace nx
